/*
 * Remembers a set of blocks as bits, 64 neighbours to a slot, in a hash table with linear probing.
 * Runs are added by note, and parts gives back the stretches of a run that are in the set until
 * clear empties it. A run that might take the table past its limit is not recorded, so a block
 * missing from the set may still have been noted. No lock is taken here.
 */
#include "IOBornBlocks.h"

#include <algorithm>

namespace {

constexpr unsigned kChunkShift = 6;  // 64 blocks a chunk, one bit each
constexpr uint64_t kChunkBlocks = uint64_t{1} << kChunkShift;
constexpr size_t kFirstSlots = 256;

// The mask needs slotCount to be a power of two: the table starts at 256, doubles, and shrinks to
// a quarter but not below 256.
size_t slotOf(uint64_t chunk, size_t slotCount) {
  return static_cast<size_t>((chunk * 0x9E3779B97F4A7C15ull) >> 32) & (slotCount - 1);
}

// Blocks [low, high) of a chunk, 0 <= low < high <= 64, as bits.
uint64_t bitsOf(uint64_t low, uint64_t high) {
  // A shift by 64 is undefined, hence the full chunk apart. For low 2 and high 5, 31 without 3
  // leaves 28, bits 2 to 4.
  const uint64_t upTo = high == kChunkBlocks ? ~uint64_t{0} : (uint64_t{1} << high) - 1;
  return upTo & ~((uint64_t{1} << low) - 1);
}

}  // namespace

const IOBornBlocks::Slot* IOBornBlocks::find(uint64_t chunk) const {
  if (used_ == 0) return nullptr;
  const size_t mask = slots_.size() - 1;
  // Ends because take keeps at least half the slots free; keys are chunk + 1 so that 0 can mark a
  // free one.
  for (size_t at = slotOf(chunk, slots_.size());; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.key == chunk + 1) return &slot;
    if (slot.key == 0) return nullptr;
  }
}

IOBornBlocks::Slot& IOBornBlocks::take(uint64_t chunk) {
  // A table of size 0 also grows here. Growing moves the slots, so the reference given out holds
  // only until the next take.
  if (2 * used_ >= slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  for (size_t at = slotOf(chunk, slots_.size());; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.key == chunk + 1) return slot;
    if (slot.key == 0) {
      slot.key = chunk + 1;
      used_++;
      return slot;
    }
  }
}

void IOBornBlocks::grow() {
  std::vector<Slot> old(std::max(kFirstSlots, 2 * slots_.size()), Slot{0, 0});
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.key == 0) continue;
    size_t at = slotOf(slot.key - 1, slots_.size());
    while (slots_[at].key != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

void IOBornBlocks::note(IOBlockIndex first, uint64_t count) {
  if (count == 0) return;
  const uint64_t end = first + count;
  const uint64_t firstChunk = first >> kChunkShift, lastChunk = (end - 1) >> kChunkShift;
  if (used_ + (lastChunk - firstChunk + 1) > kIOMostBornChunks) return;
  for (uint64_t chunk = firstChunk; chunk <= lastChunk; chunk++) {
    const uint64_t base = chunk << kChunkShift;
    take(chunk).bits |= bitsOf(std::max(first, base) - base, std::min(end, base + kChunkBlocks) - base);
  }
}

void IOBornBlocks::parts(IOBlockIndex first, uint64_t count,
                         std::vector<std::pair<IOBlockIndex, uint64_t>>& out) const {
  if (count == 0 || used_ == 0) return;
  const uint64_t end = first + count;
  // The part being built: [partFirst, partEnd), open while partEnd is the
  // next block looked at.
  uint64_t partFirst = 0, partEnd = 0;
  bool open = false;
  // With 60 to 69 noted, a call for 50 to 79 finds bits 60 to 63 in chunk 0 and leaves the part
  // open at the edge; chunk 1 has bit 0 set, extends the part to 70 and gives out (60, 10).
  for (uint64_t chunk = first >> kChunkShift, last = (end - 1) >> kChunkShift; chunk <= last; chunk++) {
    const uint64_t base = chunk << kChunkShift;
    const uint64_t low = std::max(first, base) - base, high = std::min(end, base + kChunkBlocks) - base;
    const Slot* slot = find(chunk);
    uint64_t bits = slot ? slot->bits & bitsOf(low, high) : 0;
    if (open && !(bits & (uint64_t{1} << low))) {
      out.emplace_back(partFirst, partEnd - partFirst);
      open = false;
    }
    while (bits) {
      const unsigned start = static_cast<unsigned>(__builtin_ctzll(bits));
      const uint64_t rest = ~bits & ~((uint64_t{1} << start) - 1);
      const unsigned stop = rest ? static_cast<unsigned>(__builtin_ctzll(rest)) : 64;
      if (!open) partFirst = base + start;
      open = true;
      partEnd = base + stop;
      bits &= stop == 64 ? 0 : ~((uint64_t{1} << stop) - 1);
      if (stop < high) {
        out.emplace_back(partFirst, partEnd - partFirst);
        open = false;
      }
    }
  }
  if (open) out.emplace_back(partFirst, partEnd - partFirst);
}

// For example, 1024 slots with fewer than 128 used go back to 256.
void IOBornBlocks::clear() {
  if (used_ == 0) return;
  // A table grown for a burst goes back to a size the usual load needs.
  if (slots_.size() > kFirstSlots && 8 * used_ < slots_.size())
    slots_.assign(std::max(kFirstSlots, slots_.size() / 4), Slot{0, 0});
  else
    std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
  used_ = 0;
}
