// Reading and changing one big-endian word of a database file, as damage
// would change it: the damage tests of the storage and table layers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "IOStorage.h"
#include "KSByteOrder.h"

namespace iotest {

// Changes a word of a file in a storage transaction of its own.
inline void writeFileWord(IOSystem* system, int32_t number, uint64_t position, uint32_t value) {
  IOTransaction* io = IONewTransaction(system);
  IOFile* f = IOOpenFile(system, number);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(IOConnect(io, f));
  uint8_t b[4];
  store_be32(b, value);
  ASSERT_TRUE(IOWrite(f, position, b, 4));
  IOCloseFile(f);
  ASSERT_NE(IOCommitTransaction(io, 1), 0u);
}

inline uint32_t readFileWord(IOSystem* system, int32_t number, uint64_t position) {
  uint8_t b[4] = {};
  IOFile* f = IOOpenFile(system, number);
  EXPECT_NE(f, nullptr);
  EXPECT_TRUE(f && IORead(f, position, b, 4));
  if (f) IOCloseFile(f);
  return load_be32(b);
}

}  // namespace iotest
