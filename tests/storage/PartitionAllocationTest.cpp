/*
 * Checks how an IOPartition hands out and takes back runs of blocks, and how it keeps its free
 * areas in two trees, one ordered by position and one by size. Tables of small cases build a
 * partition with known free areas, run one call or a few, and compare both trees and the allocated
 * count with what is expected. Longer runs commit a partition into a record and open that record
 * again, which must give back the same areas. Tree pages take blocks from partition 0, so tests
 * that commit another partition need partition 0 open with free blocks as well.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "IOPartition.h"
#include "KSByteOrder.h"
#include "DriverFixture.h"
#include "PartitionTestSystem.h"

using partitiontest::bugCheckText;
using partitiontest::MemorySystem;

namespace {

using Areas = std::vector<std::pair<uint64_t, uint64_t>>;

// Opens a partition from a new record and registers it under its number, where a commit looks for
// partition 0 when it needs blocks for tree pages. The capacity is the block number where the
// partition ends, not a count: firstFree 10 with capacity 20000 leaves 19990 free blocks. The
// caller releases the partition.
IOPartition* openFresh(MemorySystem& sys, uint16_t number, uint64_t firstFree, uint64_t capacity) {
  uint8_t record[IOPartitionRecordSize] = {};
  IOPInitPartitionRecord(record, firstFree, capacity, number, 0, IOPDefaultTreePageSize);
  IOPartition* p = IOPOpenPartition(&sys.services, record);
  sys.partitions[number] = p;
  return p;
}

// A partition of the given capacity whose only free areas are the given ones.
IOPartition* withAreas(MemorySystem& sys, const Areas& areas, uint64_t capacity) {
  // Everything is taken as one run first, then the wanted areas are freed one by one. Areas that
  // touch would merge on the way, so the list must keep at least one allocated block between
  // neighbours; an empty list leaves a full partition.
  IOPartition* p = openFresh(sys, 1, 0, capacity);
  EXPECT_EQ(IOPBlockAlloc(p, capacity), makeIndex(1, 0));
  for (auto [first, count] : areas) IOPBlocksFree(p, makeIndex(1, first), count);
  return p;
}

// The areas of the position tree, after checking that the size tree holds
// the same set in its own order and that no two areas touch.
Areas areasOf(IOPartition* p) {
  // The rest of an area that runs are being cut from can wait outside the size tree, which would
  // make the two trees differ here. Holding is therefore off while they are compared and on again
  // before returning.
  IOPHoldSizes(p, false);
  Areas byPosition, bySize;
  IOPBTCursor* c = IOPBTCreateCursor(p->positionTree);
  for (const uint8_t* v = IOPBTFirst(c); v; v = IOPBTNext(c)) {
    IOPArea a = IOPLoadArea(v);
    if (!byPosition.empty()) {
      // Strictly greater, because equal would mean two touching areas that should have been
      // merged: after {100, 5} the next area may start at 106 but not at 105.
      EXPECT_GT(a.first, byPosition.back().first + byPosition.back().second) << "areas touch or overlap";
    }
    byPosition.emplace_back(a.first, a.count);
  }
  IOPBTReleaseCursor(c);
  c = IOPBTCreateCursor(p->sizeTree);
  std::set<std::pair<uint64_t, uint64_t>> sizeOrder;
  for (const uint8_t* v = IOPBTFirst(c); v; v = IOPBTNext(c)) {
    IOPArea a = IOPLoadArea(v);
    if (!sizeOrder.empty()) {
      // The set's last element is the largest pair so far, so each new pair must exceed it: by
      // size first, then by block, as (4, 50) before (4, 100).
      EXPECT_LT(*sizeOrder.rbegin(), std::make_pair(a.count, a.first)) << "size order";
    }
    sizeOrder.emplace(a.count, a.first);
    bySize.emplace_back(a.first, a.count);
  }
  IOPBTReleaseCursor(c);
  // The size tree yields its areas by size, so they are put into position order before the two
  // lists are compared.
  std::sort(bySize.begin(), bySize.end());
  EXPECT_EQ(bySize, byPosition) << "both trees hold the same areas";
  IOPHoldSizes(p, true);
  return byPosition;
}

TEST(PartitionAllocation, AllocationCases) {
  enum Op { Alloc, CloseTo };
  struct Step {
    Op op;
    // Used by CloseTo alone; Alloc steps carry 0 here.
    IOBlockIndex hint;
    uint64_t count;
    IOBlockIndex result;
    // The complete free list once the step is done. Steps of a case share one partition, so each
    // starts from the list the step before it left.
    Areas after;
  };
  struct Case {
    const char* name;
    Areas areas;
    std::vector<Step> steps;
  };
  const IOBlockIndex nil = IONilIndex;
  // A hint selects the first area that starts at or after it. Hint 102 therefore passes over {100,
  // 5}, though block 102 is free in it, and gets 302. If that area is too small, the search does
  // not go on to the next one but falls back to best fit: hint 100 for 3 blocks meets {100, 2} and
  // ends at {300, 3}, not at {200, 6}. The area reaching the capacity is skipped unless the hint
  // is its first block, though best fit may still choose it, as for 4 blocks with hint 200.
  const Case cases[] = {
      {"best fit",
       {{100, 5}, {200, 3}, {300, 8}},
       {{Alloc, 0, 3, makeIndex(1, 200), {{100, 5}, {300, 8}}},
        {Alloc, 0, 4, makeIndex(1, 100), {{104, 1}, {300, 8}}},
        {Alloc, 0, 9, nil, {{104, 1}, {300, 8}}},
        {Alloc, 0, 8, makeIndex(1, 300), {{104, 1}}}}},
      {"equal sizes take the lowest block",
       {{100, 4}, {50, 4}, {300, 4}},
       {{Alloc, 0, 4, makeIndex(1, 50), {{100, 4}, {300, 4}}},
        {Alloc, 0, 2, makeIndex(1, 100), {{102, 2}, {300, 4}}}}},
      {"close to a hint",
       {{100, 5}, {300, 8}},
       {{CloseTo, makeIndex(1, 250), 2, makeIndex(1, 300), {{100, 5}, {302, 6}}},
        {CloseTo, makeIndex(1, 102), 2, makeIndex(1, 302), {{100, 5}, {304, 4}}},
        {CloseTo, makeIndex(1, 100), 2, makeIndex(1, 100), {{102, 3}, {304, 4}}},
        {CloseTo, makeIndex(5, 250), 4, makeIndex(1, 304), {{102, 3}}}}},
      {"the area ending the partition only where the hint continues into it",
       {{100, 5}, {300, 700}},
       {{CloseTo, makeIndex(1, 250), 2, makeIndex(1, 100), {{102, 3}, {300, 700}}},
        {CloseTo, makeIndex(1, 300), 2, makeIndex(1, 300), {{102, 3}, {302, 698}}},
        {CloseTo, makeIndex(1, 200), 4, makeIndex(1, 302), {{102, 3}, {306, 694}}}}},
      {"a hint whose area is too small falls back to best fit",
       {{100, 2}, {200, 6}, {300, 3}},
       {{CloseTo, makeIndex(1, 100), 3, makeIndex(1, 300), {{100, 2}, {200, 6}}},
        {CloseTo, makeIndex(1, 250), 1, makeIndex(1, 100), {{101, 1}, {200, 6}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySystem sys;
    IOPartition* p = withAreas(sys, c.areas, 1000);
    for (const Step& s : c.steps) {
      uint64_t before = IOPAllocatedBlocks(p);
      IOBlockIndex got = s.op == Alloc ? IOPBlockAlloc(p, s.count) : IOPBlockAllocCloseTo(p, s.hint, s.count);
      EXPECT_EQ(got, s.result) << s.count;
      EXPECT_EQ(areasOf(p), s.after);
      // The allocated count is checked apart from the trees, and a request that returns nil must
      // leave it as it was.
      EXPECT_EQ(IOPAllocatedBlocks(p), before + (got == nil ? 0 : s.count));
    }
    IOPReleasePartition(p);
  }
}

TEST(PartitionAllocation, FreeingMerges) {
  struct Case {
    const char* name;
    Areas areas;
    uint64_t first, count;
    Areas after;
  };
  // Freeing block 105 closes the gap between 100 to 104 and 106 to 109, so three pieces become
  // {100, 10}. In the one-sided cases the freed run touches just one neighbour, as 107 to 109
  // touches 110.
  const Case cases[] = {
      {"both neighbours", {{100, 5}, {106, 4}}, 105, 1, {{100, 10}}},
      {"following only", {{100, 5}, {110, 4}}, 107, 3, {{100, 5}, {107, 7}}},
      {"preceding only", {{100, 5}, {110, 4}}, 105, 2, {{100, 7}, {110, 4}}},
      {"neither", {{100, 5}, {110, 4}}, 106, 2, {{100, 5}, {106, 2}, {110, 4}}},
      {"before all", {{100, 5}}, 10, 2, {{10, 2}, {100, 5}}},
      {"after all", {{100, 5}}, 500, 2, {{100, 5}, {500, 2}}},
      {"into an empty partition", {}, 0, 1, {{0, 1}}},
  };
  // Each case runs once through the plain frees and once through the checked one, which must merge
  // in the same way.
  for (const Case& c : cases)
    for (bool checked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (checked ? ", checked" : ""));
      MemorySystem sys;
      IOPartition* p = withAreas(sys, c.areas, 1000);
      uint64_t before = IOPAllocatedBlocks(p);
      // The checked free takes a bare area without a partition number and reports by its result
      // whether it freed the blocks.
      if (checked) EXPECT_TRUE(IOPFreeAllocated(p, IOPArea{c.first, c.count}));
      else if (c.count == 1) IOPBlockFree(p, makeIndex(1, c.first));
      else IOPBlocksFree(p, makeIndex(1, c.first), c.count);
      EXPECT_EQ(areasOf(p), c.after);
      EXPECT_EQ(IOPAllocatedBlocks(p), before - c.count);
      IOPReleasePartition(p);
    }

  // What a damaged list of blocks to free may name: the checked free
  // refuses it and changes nothing.
  const struct {
    const char* name;
    uint64_t first, count;
  } refused[] = {
      {"a free area", 100, 5},
      {"inside a free area", 101, 2},
      {"into a free area's front", 98, 3},
      {"over a free area's end", 104, 2},
      {"across a free area", 99, 8},
      {"past the capacity", 998, 3},
      {"at the capacity", 1000, 1},
      {"a count that wraps", 200, ~uint64_t(0)},
      {"no blocks", 200, 0},
  };
  // Each refused area fails for one reason, such as 104 with 2 blocks, where 104 is free already
  // and 105 is not. The wrapping count makes first plus count come out as 199 in 64 bits, so a
  // test of that sum against the capacity alone would let it through.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    MemorySystem sys;
    IOPartition* p = withAreas(sys, {{100, 5}, {300, 2}}, 1000);
    EXPECT_FALSE(IOPFreeAllocated(p, IOPArea{c.first, c.count}));
    EXPECT_EQ(areasOf(p), (Areas{{100, 5}, {300, 2}}));
    // 1000 blocks less the 5 and the 2 that are free.
    EXPECT_EQ(IOPAllocatedBlocks(p), 993u);
    IOPReleasePartition(p);
  }
}

TEST(PartitionAllocation, CapacityChanges) {
  struct Case {
    const char* name;
    Areas areas;
    // The new capacity; each partition starts with 1000.
    uint64_t capacity;
    bool changed;
    bool freeAbove;
    Areas after;
  };
  // Shrinking may remove only free blocks at the end: with {900, 100} free, 900 is the lowest
  // capacity possible, and 899 is refused because block 899 is allocated. Growing extends a free
  // area that reaches the old end, or else adds a new one from block 1000. Setting the same
  // capacity again counts as success.
  const Case cases[] = {
      {"shrink the last area", {{900, 100}}, 950, true, true, {{900, 50}}},
      {"remove the last area", {{900, 100}}, 900, true, true, {}},
      {"cut into allocated blocks", {{900, 100}}, 899, false, false, {{900, 100}}},
      {"grow the last area", {{900, 100}}, 1100, true, true, {{900, 200}}},
      {"unchanged", {{900, 100}}, 1000, true, true, {{900, 100}}},
      {"grow with the last block allocated", {{100, 5}}, 1200, true, true, {{100, 5}, {1000, 200}}},
      {"shrink with the last block allocated", {{100, 5}}, 999, false, false, {{100, 5}}},
      {"grow a full partition", {}, 1200, true, true, {{1000, 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySystem sys;
    IOPartition* p = withAreas(sys, c.areas, 1000);
    // Asked before the capacity is set, since the answer depends on the areas and the capacity as
    // they stand; a refused change must leave both alone.
    EXPECT_EQ(IOPIsFreeAbove(p, c.capacity), c.freeAbove);
    EXPECT_EQ(IOPSetCapacity(p, c.capacity), c.changed);
    EXPECT_EQ(IOPCapacity(p), c.changed ? c.capacity : 1000);
    EXPECT_EQ(areasOf(p), c.after);
    IOPReleasePartition(p);
  }
}

TEST(PartitionAllocation, FreshRecordAndFlags) {
  MemorySystem sys;
  uint8_t record[IOPartitionRecordSize] = {};
  IOPInitPartitionRecord(record, 0, 1000, 3, 0, 512);
  // A fresh record has no tree pages yet. Both depth fields, at 8 and at 24, carry this mark
  // instead of a depth, and opening the record replaces it with real trees.
  EXPECT_EQ(load_be32(record + 8), 0xFFFFFFFFu);
  EXPECT_EQ(load_be32(record + 24), 0xFFFFFFFFu);
  EXPECT_EQ(load_be64(record + 40), 1000u);
  EXPECT_EQ(load_be16(record + 64), 3);
  EXPECT_EQ(load_be16(record + 68), 512);
  EXPECT_EQ(load_be16(record + 70), 1);
  IOPartition* p = IOPOpenPartition(&sys.services, record);
  EXPECT_EQ(areasOf(p), (Areas{{0, 1000}}));
  EXPECT_TRUE(IOPIsEmpty(p));
  EXPECT_EQ(IOPUsedEnd(p), 0u);
  // The trees made by opening have not been committed, so a new partition counts as changed before
  // anything is allocated.
  EXPECT_TRUE(IOPIsChanged(p));
  EXPECT_EQ(IOPBTLoadHandle(p->record).depth, 1u) << "opening clears the fresh mark";

  // A hint reserves nothing: the allocation that follows still gets block 0. With 1000 blocks
  // free, a request for 5000 is answered with the largest area rather than null.
  IOPArea hinted = IOPLoadArea(IOPBlockHint(p, 5000));
  EXPECT_EQ(hinted.first, 0u) << "no area is large enough: the largest";
  EXPECT_EQ(IOPBlockAlloc(p, 10), makeIndex(3, 0));
  EXPECT_EQ(IOPUsedEnd(p), 10u);
  EXPECT_FALSE(IOPIsEmpty(p));

  // The result is the setting before the call, so this gives true and the call that switches it
  // back gives false. In between, both kinds of allocation return nil and the hint is null.
  EXPECT_TRUE(IOPSetAllocationAllowed(p, false));
  EXPECT_EQ(IOPBlockAlloc(p, 1), IONilIndex);
  EXPECT_EQ(IOPBlockAllocCloseTo(p, makeIndex(3, 500), 1), IONilIndex);
  EXPECT_EQ(IOPBlockHint(p, 1), nullptr);
  EXPECT_FALSE(IOPSetAllocationAllowed(p, true));
  EXPECT_EQ(IOPBlockAlloc(nullptr, 1), IONilIndex);
  IOPReleasePartition(p);
}

// Records as the partition table stores them, each with one field damaged.
TEST(PartitionAllocation, RecordChecks) {
  MemorySystem sys;
  // Number 0, so that the commit below can take the blocks for the tree pages from this same
  // partition. The allocation gives the committed record a used end to damage.
  IOPartition* p = openFresh(sys, 0, 10, 1000);
  IOPBlockAlloc(p, 5);
  uint8_t committed[IOPartitionRecordSize];
  IOPBlockReservoir reservoir;
  IOPInitBlockReservoir(&reservoir, nullptr);
  IOPCommitPartition(p, committed, &reservoir);
  IOPReleasePartition(p);
  uint8_t fresh[IOPartitionRecordSize] = {};
  IOPInitPartitionRecord(fresh, 10, 1000, 0, 0, 512);

  struct Case {
    const char* name;
    const uint8_t* base;
    std::function<void(uint8_t*)> damage;
    bool valid;
  };
  // Each damage changes a single field, so a refusal can be traced to it. The two fresh marks are
  // valid only together, which is why replacing the one at 24 is enough. Limits are tried one step
  // past the end: 1001 against a capacity of 1000, and 1 << 39 as the first number that needs a
  // 40th bit.
  const Case cases[] = {
      {"committed", committed, [](uint8_t*) {}, true},
      {"fresh", fresh, [](uint8_t*) {}, true},
      {"one fresh mark", fresh, [](uint8_t* r) { store_be32(r + 24, 1); }, false},
      {"depth 17", committed, [](uint8_t* r) { store_be32(r + 8, 17); }, false},
      {"values without a root", committed, [](uint8_t* r) { store_be64(r, IONilIndex); }, false},
      {"depth 0 with values", committed, [](uint8_t* r) { store_be32(r + 24, 0); }, false},
      {"first free past the capacity", fresh, [](uint8_t* r) { store_be64(r + 32, 1001); }, false},
      {"used end past the capacity", committed, [](uint8_t* r) { store_be64(r + 48, 1001); }, false},
      {"capacity past 39 bits", fresh, [](uint8_t* r) { store_be64(r + 40, 1ull << 39); }, false},
      {"page size 0", fresh, [](uint8_t* r) { store_be16(r + 68, 0); }, false},
      {"page size 1000", fresh, [](uint8_t* r) { store_be16(r + 68, 1000); }, false},
      {"page size 1024", fresh, [](uint8_t* r) { store_be16(r + 68, 1024); }, true},
      {"allowed 2", fresh, [](uint8_t* r) { store_be16(r + 70, 2); }, false},
      {"another number", fresh, [](uint8_t* r) { store_be16(r + 64, 1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t record[IOPartitionRecordSize];
    // The damage works on a copy, as several cases share the same base record.
    std::memcpy(record, c.base, sizeof record);
    c.damage(record);
    // The second argument is the number the record must carry; the case with another number stores
    // 1 where 0 is asked for.
    EXPECT_EQ(IOPCheckPartitionRecord(record, 0), c.valid);
  }
}

// Calls that break a precondition end in a bug check, unlike the checked free, which returns false
// for the same overlaps. The whole text is compared, including which area is named first: in both
// overlap cases it is the one that starts lower.
TEST(PartitionAllocation, FatalStates) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* text;
  };
  const Case cases[] = {
      {"double free",
       [] {
         MemorySystem sys;
         IOPBlockFree(withAreas(sys, {{100, 5}}, 1000), makeIndex(1, 100));
       },
       "areaFree: Found in freeTree: Index: 100. Size: 1"},
      {"overlap with the preceding area",
       [] {
         MemorySystem sys;
         IOPBlocksFree(withAreas(sys, {{100, 5}}, 1000), makeIndex(1, 103), 4);
       },
       "areaFree: Index: 100. Size: 5 overlaps with Index: 103. Size: 4"},
      {"overlap with the following area",
       [] {
         MemorySystem sys;
         IOPBlocksFree(withAreas(sys, {{100, 5}}, 1000), makeIndex(1, 98), 4);
       },
       "areaFree: Index: 98. Size: 4 overlaps with Index: 100. Size: 5"},
      {"allocate 0",
       [] {
         MemorySystem sys;
         IOPBlockAlloc(openFresh(sys, 1, 0, 100), 0);
       },
       "IOPBlockAlloc: Allocating 0 blocks!"},
      {"allocate 0 close to",
       [] {
         MemorySystem sys;
         IOPBlockAllocCloseTo(openFresh(sys, 1, 0, 100), makeIndex(1, 5), 0);
       },
       "IOPBlockAllocCloseTo: Allocating 0 blocks!"},
      {"free 0",
       [] {
         MemorySystem sys;
         IOPBlocksFree(openFresh(sys, 1, 0, 100), makeIndex(1, 5), 0);
       },
       "IOPBlocksFree: Freeing 0 blocks!"},
      {"hint 0",
       [] {
         MemorySystem sys;
         IOPBlockHint(openFresh(sys, 1, 0, 100), 0);
       },
       "IOPBlockHint: Hinting 0 blocks!"},
      {"null partition", [] { areaFree(nullptr, IOPArea{1, 1}); }, "areaFree: Null partition"},
      {"release twice",
       [] {
         MemorySystem sys;
         IOPartition* p = openFresh(sys, 1, 0, 100);
         p->retainCount = 0;
         IOPReleasePartition(p);
       },
       "IOPReleasePartition: retainCount == 0"},
      {"no tree partition",
       [] {
         MemorySystem sys;
         IOPartition* p = openFresh(sys, 1, 0, 100);
         // With no partition registered, the commit cannot find partition 0 to take tree blocks
         // from.
         sys.partitions.clear();
         uint8_t out[IOPartitionRecordSize];
         IOPBlockReservoir r;
         IOPInitBlockReservoir(&r, nullptr);
         IOPCommitPartition(p, out, &r);
       },
       "allocateBlocks: No descriptor partition"},
      {"no blocks for the trees",
       [] {
         MemorySystem sys;
         // First free block and capacity are both 10, so partition 0 exists but has nothing to
         // give to the trees of partition 1.
         openFresh(sys, 0, 10, 10);
         IOPartition* p = openFresh(sys, 1, 0, 100);
         uint8_t out[IOPartitionRecordSize];
         IOPBlockReservoir r;
         IOPInitBlockReservoir(&r, nullptr);
         IOPCommitPartition(p, out, &r);
       },
       "allocateBlocks: No more blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bugCheckText(c.body), std::string("Bug check: ") + c.text);
  }
}

// The system partition holds its own trees: reserving blocks for them
// changes them again, and one commit still leaves nothing unwritten.
TEST(PartitionAllocation, SystemPartitionCommitsItsOwnTrees) {
  MemorySystem sys;
  IOPartition* p = openFresh(sys, 0, 20, 200000);
  std::mt19937_64 random(3);
  std::vector<IOBlockIndex> runs;
  for (int i = 0; i < 3000; ++i) runs.push_back(IOPBlockAlloc(p, 1 + random() % 4));
  // Frees one block of every second run, whatever the run's length, which scatters small areas and
  // spreads the trees over many pages.
  for (size_t i = 0; i < runs.size(); i += 2) IOPBlockFree(p, runs[i]);
  // Runs placed one after another last: the rest of their area waits
  // outside the size tree until the commit.
  const uint64_t end = IOPUsedEnd(p);
  // The hint is the used end, where the last free area starts, so the run is cut from its front.
  // Each later hint is the end of the run before; after ten more runs of 3 the last one starts at
  // end + 30.
  IOBlockIndex placed = IOPBlockAllocCloseTo(p, makeIndex(0, end), 3);
  for (int i = 0; i < 10; ++i) placed = IOPBlockAllocCloseTo(p, placed + 3, 3);
  ASSERT_EQ(indexBlock(placed), end + 30);
  IOPBlockReservoir reservoir;
  IOPInitBlockReservoir(&reservoir, nullptr);
  uint8_t stored[IOPartitionRecordSize];
  uint64_t allocatedBefore = IOPAllocatedBlocks(p);
  IOPCommitPartition(p, stored, &reservoir);
  EXPECT_FALSE(IOPIsChanged(p));
  // Reserving too few blocks would leave pages without a place, and reserving too many would leave
  // blocks allocated that nothing uses, so the two counts must agree exactly.
  EXPECT_EQ(reservoir.handedOut, reservoir.reserved);
  EXPECT_EQ(IOPGetBlock(&reservoir), IONilIndex) << "every reserved block was used";
  EXPECT_GT(IOPAllocatedBlocks(p), allocatedBefore) << "the tree pages took blocks of the partition";
  IOPFreeBlockReservoir(&reservoir);
  EXPECT_EQ(load_be64(stored + IOPRecordUsedEnd), IOPUsedEnd(p));

  Areas live = areasOf(p);
  // Opened next to the live partition, so that the areas read from the committed pages can be
  // compared with those in memory.
  IOPartition* again = IOPOpenPartition(&sys.services, stored);
  EXPECT_EQ(areasOf(again), live);
  EXPECT_EQ(IOPAllocatedBlocks(again), IOPAllocatedBlocks(p));
  IOPReleasePartition(again);
  IOPReleasePartition(p);
}

// With no run of 16 left in the tree partition, the trees' pages are
// reserved one block at a time: hundreds of reservations over several
// reservoir chunks, all handed out, and the pages read back from them.
TEST(PartitionAllocation, FragmentedTreePartitionReservesSingleBlocks) {
  MemorySystem sys;
  IOPartition* system = openFresh(sys, 0, 10, 20000);
  // Takes all 19990 free blocks, then gives back every second one. No two free blocks are
  // neighbours afterwards, so a reservation can never get more than one block at a time.
  IOPBlockAlloc(system, 19990);
  for (uint64_t b = 10; b < 20000; b += 2) IOPBlockFree(system, makeIndex(0, b));
  IOPartition* p = openFresh(sys, 1, 0, 100000);
  for (uint64_t b = 0; b < 4000; ++b) IOPBlockAlloc(p, 1);
  // Leaves 2000 free areas of one block each, none touching another, besides the large one from
  // 4000 on. That makes enough changed tree pages to need more than two reservoir chunks.
  for (uint64_t b = 0; b < 4000; b += 2) IOPBlockFree(p, makeIndex(1, b));
  uint64_t pages = IOPBTDirtyCount(p->sizeTree) + IOPBTDirtyCount(p->positionTree);
  ASSERT_GT(pages, 2u * IOPReservoirChunkEntries);

  IOPBlockReservoir reservoir;
  IOPInitBlockReservoir(&reservoir, nullptr);
  uint8_t stored[IOPartitionRecordSize];
  uint64_t before = IOPAllocatedBlocks(system);
  IOPCommitPartition(p, stored, &reservoir);
  // Exact here, because the blocks come from another partition: reserving them does not change the
  // trees being written, as it does when partition 0 commits itself.
  EXPECT_EQ(IOPAllocatedBlocks(system), before + pages);
  EXPECT_EQ(reservoir.reserved, pages);
  EXPECT_EQ(IOPGetBlock(&reservoir), IONilIndex);
  EXPECT_EQ(reservoir.current, &reservoir.first) << "the added chunks were used up and freed";
  IOPFreeBlockReservoir(&reservoir);

  Areas live = areasOf(p);
  IOPartition* again = IOPOpenPartition(&sys.services, stored);
  EXPECT_EQ(areasOf(again), live);
  IOPReleasePartition(again);
  IOPReleasePartition(p);
  IOPReleasePartition(system);
}

// Random allocations (best fit and near a hint) and frees on a partition of
// ten million blocks against a plain interval model; the free space is
// compared throughout, and after a commit a fresh open from the stored
// record reads the same areas back.
TEST(PartitionAllocation, MatchesAnIntervalModel) {
  constexpr uint64_t kCapacity = 10'000'000;
  constexpr int kOperations = 300'000;  // fixed seed; a million take ~25 s under ASan
  MemorySystem sys;
  IOPartition* system = openFresh(sys, 0, 10, 1'000'000);
  IOPartition* p = openFresh(sys, 1, 0, kCapacity);
  // The model keeps the free areas twice, like the partition: by first block, and as (count,
  // first) pairs for best fit. Every change must go to both.
  std::map<uint64_t, uint64_t> byFirst{{0, kCapacity}};
  std::set<std::pair<uint64_t, uint64_t>> bySize{{kCapacity, 0}};
  std::vector<std::pair<uint64_t, uint64_t>> used;
  uint64_t lastEnd = 0;
  // Cuts a run out of the free area that holds it, which is the last one starting at or before
  // first. Whatever remains on either side stays free: taking 2 blocks at 102 from {100, 5} keeps
  // {100, 2} and {104, 1}.
  auto take = [&](uint64_t first, uint64_t count) {
    auto it = std::prev(byFirst.upper_bound(first));
    uint64_t start = it->first, size = it->second;
    ASSERT_LE(first + count, start + size);
    // The old entry goes before the remainders are added, since the front one has the same start
    // and would otherwise be erased with it.
    byFirst.erase(it);
    bySize.erase({size, start});
    auto keep = [&](uint64_t from, uint64_t n) {
      if (n == 0) return;
      byFirst[from] = n;
      bySize.insert({n, from});
    };
    keep(start, first - start);
    keep(first + count, start + size - first - count);
  };
  // Returns a run and merges it with its neighbours, the following one first. Erasing that one
  // moves next past it, so the element before next is still the preceding area. With {100, 5} and
  // {106, 4}, giving back 105 first makes 5 blocks from 105, then 10 from 100.
  auto give = [&](uint64_t first, uint64_t count) {
    auto next = byFirst.lower_bound(first);
    if (next != byFirst.end() && next->first == first + count) {
      count += next->second;
      bySize.erase({next->second, next->first});
      next = byFirst.erase(next);
    }
    if (next != byFirst.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == first) {
        bySize.erase({prev->second, prev->first});
        first = prev->first;
        count += prev->second;
      }
    }
    byFirst[first] = count;
    bySize.insert({count, first});
  };
  std::mt19937_64 random(20261213);
  for (int op = 1; op <= kOperations; ++op) {
    uint64_t r = random();
    // Slightly more allocations than frees, so the used runs pile up and the free space breaks
    // into pieces. Separate bits of r decide the kind of operation, the length and the hint.
    if (used.empty() || r % 100 < 55) {
      uint64_t count = 1 + (r >> 8) % 16;
      IOBlockIndex got;
      // The block part of the nil index stands for no choice yet. Even if every operation
      // allocated 16 blocks, that would be 4.8 of the ten million, so a fitting area is there each
      // time and this value never reaches take.
      uint64_t expected = indexBlock(IONilIndex);
      if ((r >> 20) % 4 <= 1) {
        // Half of these continue the last run, as copies placed one after
        // another do: the cursor often stands on the area already.
        uint64_t hint = (r >> 20) % 4 == 0 ? (r >> 24) % kCapacity : lastEnd;
        got = IOPBlockAllocCloseTo(p, makeIndex(1, hint), count);
        // The model's form of the hint rule: just the first area at or after the hint is
        // considered, and if it does not qualify, expected stays nil and best fit decides below.
        auto at = byFirst.lower_bound(hint);
        // The area ending the partition only where the hint continues into it.
        if (at != byFirst.end() && at->second >= count &&
            (at->first + at->second != kCapacity || at->first == hint))
          expected = at->first;
      } else {
        got = IOPBlockAlloc(p, count);
      }
      if (expected == indexBlock(IONilIndex)) {
        // Pairs order by size and then by block, so the first one not below {count, 0} is the
        // smallest area that fits, and the lowest of several equal ones.
        auto best = bySize.lower_bound({count, 0});
        if (best != bySize.end()) expected = best->second;
      }
      ASSERT_EQ(indexBlock(got), expected) << "operation " << op;
      take(expected, count);
      used.emplace_back(expected, count);
      lastEnd = expected + count;
    } else {
      size_t i = (r >> 8) % used.size();
      auto [first, count] = used[i];
      // Give back the whole run or its front part.
      uint64_t part = (r >> 40) % 3 == 0 && count > 1 ? 1 + (r >> 44) % (count - 1) : count;
      // About one free in three returns only the front of a run longer than one block. Giving back
      // 2 blocks of {100, 5} leaves {102, 3} in use, to be freed later.
      IOPBlocksFree(p, makeIndex(1, first), part);
      give(first, part);
      if (part == count) {
        // The order of the used runs does not matter, so the last one fills the gap instead of
        // shifting the rest.
        used[i] = used.back();
        used.pop_back();
      } else {
        used[i] = {first + part, count - part};
      }
    }
    // Walking both trees is slow beside a single operation, so the full comparison is made six
    // times in the whole run; the block returned is checked at every allocation.
    if (op % 50'000 == 0) {
      ASSERT_EQ(areasOf(p), Areas(byFirst.begin(), byFirst.end())) << "operation " << op;
    }
  }
  // Runs placed one after another from the area that ends the partition:
  // its rest waits outside the size tree until the commit.
  const uint64_t tail = std::prev(byFirst.end())->first;
  // The hints below have to meet the area that reaches the capacity, since only there does a hint
  // need to be the exact first block.
  ASSERT_EQ(tail + std::prev(byFirst.end())->second, kCapacity);
  for (uint64_t i = 0; i < 5; ++i) {
    // Each hint is the area's new first block after the run before it, so the five runs lie end to
    // end from tail to tail + 9.
    ASSERT_EQ(indexBlock(IOPBlockAllocCloseTo(p, makeIndex(1, tail + 2 * i), 2)), tail + 2 * i);
    take(tail + 2 * i, 2);
    used.emplace_back(tail + 2 * i, 2);
  }
  uint64_t inUse = 0;
  for (auto [first, count] : used) inUse += count;
  EXPECT_EQ(IOPAllocatedBlocks(p), inUse);

  IOPBlockReservoir reservoir;
  IOPInitBlockReservoir(&reservoir, nullptr);
  uint8_t stored[IOPartitionRecordSize], systemStored[IOPartitionRecordSize];
  // This order matters: writing the trees of p takes blocks from the system partition and so
  // changes it, and its own commit has to come after that to record them.
  IOPCommitPartition(p, stored, &reservoir);
  IOPCommitPartition(system, systemStored, &reservoir);
  IOPFreeBlockReservoir(&reservoir);
  EXPECT_FALSE(IOPIsChanged(p));
  IOPartition* again = IOPOpenPartition(&sys.services, stored);
  EXPECT_EQ(areasOf(again), Areas(byFirst.begin(), byFirst.end()));
  EXPECT_EQ(IOPAllocatedBlocks(again), inUse);
  IOPReleasePartition(again);
  IOPReleasePartition(p);
  IOPReleasePartition(system);
}

}  // namespace

namespace {

// The trees' pages through the plain file driver: committed into the
// database file, read back by a partition opened from the stored record
// after the driver was closed and opened again.
TEST(PartitionAllocation, TreesLiveInTheDatabaseFile) {
  iotest::DriverFixture fixture(100000);
  MemorySystem sys;
  // From here on tree pages go through the fixture's driver instead of staying in memory.
  IOPartitionSystemUseDriver(&sys.services, fixture.driver());
  IOPartition* p = openFresh(sys, 0, 10, 100000);
  std::vector<IOBlockIndex> runs;
  for (int i = 0; i < 2000; ++i) runs.push_back(IOPBlockAlloc(p, 1 + i % 7));
  for (size_t i = 0; i < runs.size(); i += 3) IOPBlockFree(p, runs[i]);
  IOPBlockReservoir reservoir;
  IOPInitBlockReservoir(&reservoir, nullptr);
  uint8_t stored[IOPartitionRecordSize];
  IOPCommitPartition(p, stored, &reservoir);
  IOPFreeBlockReservoir(&reservoir);
  // Noted while the partition is still open, as it is released before the driver it uses is
  // closed.
  Areas live = areasOf(p);
  IOPReleasePartition(p);

  fixture.reopen();
  // The services must be given the driver again after the reopening, or they would go on using the
  // closed one. The record itself was kept in stored; only the tree pages have to come back from
  // the file.
  IOPartitionSystemUseDriver(&sys.services, fixture.driver());
  IOPartition* again = IOPOpenPartition(&sys.services, stored);
  EXPECT_EQ(areasOf(again), live);
  IOPReleasePartition(again);
}

}  // namespace
