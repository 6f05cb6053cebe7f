// A file for page caches kept in a byte vector, with the storage system's
// rules (a write may start at most at the file's end) and a log of what
// reached it, so that tests see writes, hints and size changes in order.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "QVPagesAccess.h"

namespace qvtest {

struct FakePagesFile {
  std::vector<uint8_t> bytes;
  std::vector<std::string> log;  // "write 4096", "hint 0 262144", "size 8192"
  bool logging = true;
  bool failWrites = false;

  void note(const std::string& line) {
    if (logging) log.push_back(line);
  }
  static FakePagesFile* self(void* f) { return static_cast<FakePagesFile*>(f); }
  static uint64_t size(void* f) { return self(f)->bytes.size(); }
  static bool read(void* f, uint64_t position, void* buffer, uint64_t length) {
    auto& b = self(f)->bytes;
    if (position + length > b.size()) return false;
    std::memcpy(buffer, b.data() + position, length);
    return true;
  }
  static bool write(void* f, uint64_t position, const void* data, uint64_t length) {
    FakePagesFile* file = self(f);
    if (file->failWrites || position > file->bytes.size()) return false;
    file->note("write " + std::to_string(position));
    if (file->bytes.size() < position + length) file->bytes.resize(position + length);
    std::memcpy(file->bytes.data() + position, data, length);
    return true;
  }
  static bool setSize(void* f, uint64_t n) {
    self(f)->note("size " + std::to_string(n));
    self(f)->bytes.resize(n);
    return true;
  }
  static bool hint(void* f, uint64_t position, uint64_t length) {
    self(f)->note("hint " + std::to_string(position) + " " + std::to_string(length));
    return true;
  }
  static int32_t number(void*) { return 7; }

  QVPagesFile pagesFile() { return QVPagesFile{this, size, read, write, setSize, hint, number}; }
};

inline std::vector<uint8_t> HeaderImage(uint64_t freeList, uint64_t pageEnd, uint32_t pageSize, uint32_t minimum,
                                        uint32_t percent, uint32_t maximum, uint32_t load = 0,
                                        uint32_t reserved = 0) {
  QVPagesAccessHeader h{freeList, pageEnd, pageSize, minimum, percent, maximum, load, reserved};
  std::vector<uint8_t> out(kQVPagesAccessHeaderBytes);
  qvtpaStoreHeader(&h, out.data());
  return out;
}

}  // namespace qvtest
