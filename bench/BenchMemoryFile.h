// A file for page caches kept in a byte vector: both sides of a benchmark
// then keep their pages in memory and none pays for disk writes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "QVPagesAccess.h"

namespace qvbench {

struct MemoryPagesFile {
  std::vector<uint8_t> bytes;
  static MemoryPagesFile* self(void* f) { return static_cast<MemoryPagesFile*>(f); }
  static uint64_t size(void* f) { return self(f)->bytes.size(); }
  static bool read(void* f, uint64_t p, void* b, uint64_t n) {
    if (p + n > self(f)->bytes.size()) return false;
    std::memcpy(b, self(f)->bytes.data() + p, n);
    return true;
  }
  static bool write(void* f, uint64_t p, const void* b, uint64_t n) {
    auto& v = self(f)->bytes;
    if (v.size() < p + n) v.resize(p + n);
    std::memcpy(v.data() + p, b, n);
    return true;
  }
  static bool setSize(void* f, uint64_t n) {
    self(f)->bytes.resize(n);
    return true;
  }
  static bool hint(void*, uint64_t, uint64_t) { return true; }
  static int32_t number(void*) { return 1; }
  QVPagesFile pagesFile() { return {this, size, read, write, setSize, hint, number}; }
};

}  // namespace qvbench
