// The address of one 512-byte block: which partition, which block of it,
// whether the block holds further addresses (an access block of a file map)
// and, for disk B-tree pages, a size code giving the page length.
//
// An IOBlockIndex is a plain 64-bit value; its high word is bits 32-63:
//   high bits 0-6   block number bits 32-38 (the block number is 39 bits)
//   high bit 7      access flag (1 = access block, 0 = data block)
//   high bits 8-23  partition number
//   high bits 24-31 size code
// The stored form is the same value, 8 bytes big-endian (ioStoreIndex /
// ioLoadIndex). No other module takes the bits apart.
//
// The make and test operations treat index 0 (the first block of the first
// system description) and, for the tests, the nil index as programming
// errors: they end the process through ksBugCheck. The one exception is
// isAccessIndex(0), which logs a line and answers false.
//
// Every function here is pure and may be called from any thread.
#pragma once

#include <cstdint>

#include "KSByteOrder.h"

using IOBlockIndex = uint64_t;

// Block number with all 39 bits set, partition 0, no flag, no size code.
// Nil tests compare the whole value: nil with the access flag is not nil.
inline constexpr IOBlockIndex IONilIndex = 0x0000007FFFFFFFFFull;

inline constexpr uint32_t IOBlockSize = 512;
inline constexpr int IOBlockShift = 9;
// Blocks 0 to 7 of partition 0 hold the two system descriptions.
inline constexpr uint32_t IOSuperblockCount = 8;
// Block numbers of a partition stay below this.
inline constexpr uint64_t IOMaxBlockNumber = 1ull << 39;

inline constexpr bool isNilIndex(IOBlockIndex index) { return index == IONilIndex; }
inline constexpr uint32_t indexHighWord(IOBlockIndex index) { return static_cast<uint32_t>(index >> 32); }
inline constexpr uint32_t indexLowWord(IOBlockIndex index) { return static_cast<uint32_t>(index); }
inline constexpr IOBlockIndex indexFromWords(uint32_t high, uint32_t low) {
  return (static_cast<uint64_t>(high) << 32) | low;
}

inline constexpr IOBlockIndex IOAccessFlag = 1ull << 39;

// The refusals, out of line: the tests below are on every map entry a
// commit and the flusher go through.
[[noreturn]] void ioBadIndex(const char* what);
bool ioAccessIndexOfZero();

inline IOBlockIndex makeDataIndex(IOBlockIndex index) {
  if (index == 0) ioBadIndex("makeDataIndex(0)");
  return isNilIndex(index) ? index : index & ~IOAccessFlag;
}
inline IOBlockIndex makeAccessIndex(IOBlockIndex index) {
  if (index == 0) ioBadIndex("makeAccessIndex(0)");
  return isNilIndex(index) ? index : index | IOAccessFlag;
}
inline bool isAccessIndex(IOBlockIndex index) {
  if (index == 0) return ioAccessIndexOfZero();
  if (isNilIndex(index)) ioBadIndex("isAccessIndex(IONilIndex)");
  return (index & IOAccessFlag) != 0;
}
inline bool isDataIndex(IOBlockIndex index) {
  if (index == 0) ioBadIndex("isDataIndex(0)");
  if (isNilIndex(index)) ioBadIndex("isDataIndex(IONilIndex)");
  return (index & IOAccessFlag) == 0;
}

// The block number is not masked: callers keep it below IOMaxBlockNumber.
inline constexpr IOBlockIndex makeIndex(uint16_t partition, uint64_t block) {
  return indexFromWords((static_cast<uint32_t>(partition) << 8) | static_cast<uint32_t>(block >> 32),
                        static_cast<uint32_t>(block));
}
inline constexpr uint16_t indexPartition(IOBlockIndex index) {
  return static_cast<uint16_t>((indexHighWord(index) >> 8) & 0xFFFF);
}
inline constexpr uint64_t indexBlock(IOBlockIndex index) {
  return (static_cast<uint64_t>(indexHighWord(index) & 0x7F) << 32) | indexLowWord(index);
}
inline constexpr uint8_t indexSizeCode(IOBlockIndex index) {
  return static_cast<uint8_t>(indexHighWord(index) >> 24);
}
// The caller passes an index whose size code is 0.
inline constexpr IOBlockIndex setIndexSizeCode(IOBlockIndex index, uint8_t sizeCode) {
  return index | (static_cast<uint64_t>(sizeCode) << 56);
}
// The plain address of the block, for comparisons and driver calls.
inline constexpr IOBlockIndex stripIndex(IOBlockIndex index) {
  return indexFromWords(indexHighWord(index) & 0xFFFF7F, indexLowWord(index));
}

// Blocks 0-7 of partition 0, whatever the access flag and size code.
inline constexpr bool isSuperblockIndex(IOBlockIndex index) {
  return (indexHighWord(index) & 0xFFFF7F) == 0 && indexLowWord(index) < IOSuperblockCount;
}

// (length + 511) >> 9 without losing the carry of the addition.
inline constexpr uint64_t blockCountForSize(uint64_t length) {
  return (length >> IOBlockShift) + ((length & (IOBlockSize - 1)) != 0 ? 1 : 0);
}

inline void ioStoreIndex(void* at, IOBlockIndex index) { store_be64(at, index); }
inline IOBlockIndex ioLoadIndex(const void* at) { return load_be64(at); }
