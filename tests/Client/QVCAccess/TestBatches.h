// Batches handed to a row handler in the tests are made as a fetch makes
// them: a block of the system allocator whose size the library remembers.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "QVCRowHandler.h"

namespace qvctest {

inline void* heapBatch(const std::string& bytes) {
  void* block = malloc(bytes.size() ? bytes.size() : 1);
  memcpy(block, bytes.data(), bytes.size());
  qvcrhRememberBatch(block, static_cast<uint32_t>(bytes.size()));
  return block;
}

}  // namespace qvctest
