// The blocks allocated since the last description image was cut (the
// system's born blocks, IOSystem::bornBlocks): noted at every allocation,
// asked at every free, emptied at every cut. A table of 64-block chunks,
// each with a bit a block, open-addressed, so that a note or a question
// costs a probe or two instead of a search through an ordered tree.
//
// Bounded: past kIOMostBornChunks chunks nothing more is noted until the
// next clear, so fewer copies are dropped (never more). The caller
// serialises every call (the system mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "IOBlockIndex.h"

constexpr size_t kIOMostBornChunks = 32768;

class IOBornBlocks {
 public:
  // Notes the plain run [first, first + count): whole, or not at all once
  // the table is full.
  void note(IOBlockIndex first, uint64_t count);
  // The noted parts of [first, first + count), each maximal, appended to
  // out in block order.
  void parts(IOBlockIndex first, uint64_t count, std::vector<std::pair<IOBlockIndex, uint64_t>>& out) const;
  void clear();
  bool empty() const { return used_ == 0; }
  size_t chunks() const { return used_; }

 private:
  struct Slot {
    uint64_t key;   // the chunk's number plus one; 0 while free
    uint64_t bits;  // block i of the chunk noted: bit i
  };
  const Slot* find(uint64_t chunk) const;
  Slot& take(uint64_t chunk);
  void grow();

  std::vector<Slot> slots_;  // a power of two, at most half used
  size_t used_ = 0;
};
