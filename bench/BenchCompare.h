// The key-compare function the table benchmarks install: NULL first, INT
// (type 2) as signed big-endian numbers, every other type bytewise and then
// the shorter first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "KSByteOrder.h"

namespace qvbench {

constexpr uint32_t kIntType = 2, kVarcharType = 10, kDoubleType = 6;

inline int32_t compareValues(uint32_t type, int32_t, const void* a, uint32_t aLength, const void* b,
                             uint32_t bLength) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  if (type == kIntType) {
    const auto x = int32_t(load_be32(static_cast<const uint8_t*>(a)));
    const auto y = int32_t(load_be32(static_cast<const uint8_t*>(b)));
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const int c = memcmp(a, b, std::min(aLength, bLength));
  if (c != 0) return c < 0 ? -1 : 1;
  return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

}  // namespace qvbench
