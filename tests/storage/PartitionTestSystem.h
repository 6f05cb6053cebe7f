// A small open database for the free-space tests: blocks kept in a map,
// the freed-block list as a vector, and a list of partitions by number.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "IOPartition.h"
#include "IOPartitionSystem.h"
#include "QVTestSupport.h"

namespace partitiontest {

struct MemorySystem {
  std::map<IOBlockIndex, std::vector<uint8_t>> blocks;
  std::vector<IOBlockIndex> freed;
  std::map<uint16_t, IOPartition*> partitions;
  uint64_t reads = 0, writes = 0;
  IOPartitionSystem services{this, nullptr, read, write, put, find};

  static int read(IOPartitionSystem* c, void* destination, uint64_t length, IOBlockIndex index) {
    auto* s = static_cast<MemorySystem*>(c->context);
    auto it = s->blocks.find(index);
    if (it == s->blocks.end() || it->second.size() != length) return 0;
    std::memcpy(destination, it->second.data(), length);
    s->reads++;
    return 1;
  }
  static int write(IOPartitionSystem* c, const void* source, uint64_t length, IOBlockIndex index) {
    auto* s = static_cast<MemorySystem*>(c->context);
    auto p = static_cast<const uint8_t*>(source);
    s->blocks[index].assign(p, p + length);
    s->writes++;
    return 1;
  }
  static void put(IOPartitionSystem* c, IOBlockIndex index, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) static_cast<MemorySystem*>(c->context)->freed.push_back(index + i);
  }
  static IOPartition* find(IOPartitionSystem* c, uint16_t number) {
    auto* s = static_cast<MemorySystem*>(c->context);
    auto it = s->partitions.find(number);
    return it == s->partitions.end() ? nullptr : it->second;
  }
  const std::vector<uint8_t>& page(IOBlockIndex index) { return blocks.at(index); }
};

// The text after the time stamp and pid of a diagnostic line.
inline std::string afterPid(const std::string& line) {
  size_t close = line.find("] ");
  return close == std::string::npos ? line : line.substr(close + 2);
}

// The first diagnostic line of a child that is expected to end through ksBugCheck.
inline std::string bugCheckText(const std::function<void()>& body) {
  qvtest::ChildResult result = qvtest::RunInChild(body);
  if (!result.killedBy(SIGABRT)) return "(child did not abort)";
  std::vector<std::string> lines = result.errLines();
  return lines.empty() ? "(no line)" : afterPid(lines[0]);
}

}  // namespace partitiontest
