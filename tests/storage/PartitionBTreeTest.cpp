/*
 * Exercises a partition B-tree from the outside: its page bytes, splits, merges, cursors, commits,
 * statistics and the bug checks that end the process. The trees hold 16-byte values, and the tests
 * that inspect pages or reopen a tree give it a MemorySystem, which keeps blocks in a map. Changes
 * reach that map through commit, which numbers pages from a Blocks counter, writes them and
 * returns a handle from which a second tree can be opened. Changing a committed page gives up its
 * block, so a long run of changes has to collect the numbers with takeFreed as it goes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "IOPartitionBTree.h"
#include "KSByteOrder.h"
#include "PartitionTestSystem.h"

using partitiontest::bugCheckText;
using partitiontest::MemorySystem;

namespace {

// Values: a 64-bit key and a payload that echoes it, ordered by the key.
int compareKey(void*, const void* key, const void* value) {
  // Just the leading eight bytes are read, so the payload plays no part in the order and a whole
  // value can serve as its own search key.
  uint64_t a = load_be64(key), b = load_be64(value);
  // Two comparisons rather than a subtraction, because the difference of two 64-bit keys does not
  // fit an int and could come out with the wrong sign.
  return (a > b) - (a < b);
}

// Sixteen bytes, matching the value size passed to IOPBTCreate: the key in big-endian order, then
// its complement, so a value copied short or shifted shows up in the page checks.
struct Value {
  uint8_t bytes[16];
  explicit Value(uint64_t key) {
    store_be64(bytes, key);
    store_be64(bytes + 8, ~key);
  }
};

uint64_t keyOf(const uint8_t* v) { return load_be64(v); }

// Hands out consecutive blocks of partition 0 from a start.
struct Blocks {
  uint64_t next;
  // The context is the Blocks object handed to getIndex, so the counter carries on over several
  // commits and no block number is given out twice.
  static IOBlockIndex allocate(void* c) { return makeIndex(0, static_cast<Blocks*>(c)->next++); }
};

// Block numbers are assigned before the pages are written, since a node page stores the numbers of
// its children. The handle is taken last and describes the tree just written.
IOPBTHandle commit(IOPartitionBTree* tree, Blocks& blocks) {
  getIndex(tree, Blocks::allocate, &blocks);
  IOPBTCommitPages(tree);
  IOPBTHandle handle;
  IOPBTCommitHandle(tree, &handle);
  return handle;
}

// Every key in order, walked from the first value or (back) from the last.
std::vector<uint64_t> walk(IOPartitionBTree* tree, bool back) {
  std::vector<uint64_t> keys;
  IOPBTCursor* c = IOPBTCreateCursor(tree);
  for (const uint8_t* v = back ? IOPBTLast(c) : IOPBTFirst(c); v; v = back ? IOPBTPrevious(c) : IOPBTNext(c))
    keys.push_back(keyOf(v));
  IOPBTReleaseCursor(c);
  // Turning the backward walk round lets both directions be compared with the same ascending list.
  if (back) std::reverse(keys.begin(), keys.end());
  return keys;
}
std::vector<uint64_t> forward(IOPartitionBTree* tree) { return walk(tree, false); }
std::vector<uint64_t> backward(IOPartitionBTree* tree) { return walk(tree, true); }

// Empties the tree's list of given-up blocks into a local array of the list's full size, and
// appends them to the caller's vector if there is one. Returns how many there were.
uint32_t takeFreed(IOPartitionBTree* tree, std::vector<IOBlockIndex>* into = nullptr) {
  IOBlockIndex freed[IOPBTFreeIndexLimit];
  uint32_t n = IOPBTTakeFreeIndices(tree, freed);
  if (into) into->insert(into->end(), freed, freed + n);
  return n;
}

TEST(PartitionBTree, LeafPageBytesAndTheFirstSplit) {
  MemorySystem sys;
  IOPartitionBTree* tree = IOPBTCreate(&sys.services, 512, 16, nullptr, compareKey);
  EXPECT_EQ(tree->depth, 0u);
  // A node page has 8 bytes of count, 8 for the first child, then 24 per key (16-byte value and
  // 8-byte child): (512 - 16) / 24 gives 20. A leaf has just the count before its values: (512 -
  // 8) / 16 gives 31.
  EXPECT_EQ(tree->nodeCapacity, 20u);
  EXPECT_EQ(tree->leafCapacity, 31u);
  // Thirty-one values fill the root leaf exactly, so the depth is still 1 afterwards and the next
  // insertion must split.
  for (uint64_t k = 10; k <= 310; k += 10) ASSERT_EQ(IOPBTInsert(tree, Value(k).bytes, Value(k).bytes), 1);
  EXPECT_EQ(IOPBTInsert(tree, Value(10).bytes, Value(10).bytes), 0) << "a present value is refused";
  EXPECT_EQ(tree->depth, 1u);
  EXPECT_EQ(sys.reads, 0u) << "a new tree reads nothing";

  Blocks blocks{100};
  IOPBTHandle handle = commit(tree, blocks);
  EXPECT_EQ(handle.root, makeIndex(0, 100));
  EXPECT_EQ(handle.depth, 1u);
  EXPECT_EQ(handle.count, 31u);
  const std::vector<uint8_t>& leaf = sys.page(makeIndex(0, 100));
  ASSERT_EQ(leaf.size(), 512u);
  // The leading count is in bytes, not values: 31 * 16 = 496.
  EXPECT_EQ(load_be64(leaf.data()), 31u * 16);
  for (int i = 0; i < 31; ++i) {
    EXPECT_EQ(load_be64(&leaf[8 + 16 * i]), 10u * (i + 1));
    EXPECT_EQ(load_be64(&leaf[16 + 16 * i]), ~(10ull * (i + 1)));
  }
  EXPECT_FALSE(IOPBTIsDirty(tree));

  // The 32nd value splits the root leaf: 15 values each side of the
  // separator, the new value joining its side.
  ASSERT_EQ(IOPBTInsert(tree, Value(5).bytes, Value(5).bytes), 1);
  EXPECT_EQ(tree->depth, 2u);
  std::vector<IOBlockIndex> freed;
  // One block, because the old root leaf was the only page with a number. The new right leaf and
  // the new root have not been committed yet, though all three pages count as dirty.
  EXPECT_EQ(takeFreed(tree, &freed), 1u);
  EXPECT_EQ(freed, std::vector<IOBlockIndex>{makeIndex(0, 100)}) << "the changed leaf gave up its block";
  EXPECT_EQ(IOPBTDirtyCount(tree), 3u);

  handle = commit(tree, blocks);
  EXPECT_EQ(handle.depth, 2u);
  EXPECT_EQ(handle.count, 32u);
  const std::vector<uint8_t>& root = sys.page(handle.root);
  EXPECT_EQ(load_be64(root.data()), 8u + 24u) << "one key: n = 8 + (V + 8)";
  // In a node the first child is at offset 8, the first key at 16 and, after its 16 bytes, the
  // second child at 32.
  IOBlockIndex left = load_be64(&root[8]), right = load_be64(&root[32]);
  EXPECT_EQ(load_be64(&root[16]), 160u) << "the original 16th value is the separator";
  EXPECT_EQ(load_be64(sys.page(left).data()), 16u * 16) << "15 values and the new one";
  EXPECT_EQ(load_be64(&sys.page(left)[8]), 5u);
  EXPECT_EQ(load_be64(sys.page(right).data()), 15u * 16);
  EXPECT_EQ(load_be64(&sys.page(right)[8]), 170u);
  // The right leaf's 15 values end at 8 + 240 = 248. The rest of the page must be zero, so values
  // that moved elsewhere in a split leave no remains in the block.
  for (size_t i = 8 + 15 * 16; i < 512; ++i) ASSERT_EQ(sys.page(right)[i], 0) << i;

  // A tree opened from the handle reads its pages only when first used.
  uint64_t readsBefore = sys.reads;
  IOPartitionBTree* again = IOPBTOpen(&sys.services, 512, 16, nullptr, compareKey, handle);
  EXPECT_EQ(sys.reads, readsBefore);
  std::vector<uint64_t> expected{5};
  for (uint64_t k = 10; k <= 310; k += 10) expected.push_back(k);
  EXPECT_EQ(forward(again), expected);
  EXPECT_EQ(backward(again), expected);
  // Three pages, the root and two leaves, are read once each. The second walk adds no reads
  // because the pages stay in memory after the first.
  EXPECT_EQ(sys.reads, readsBefore + 3);
  IOPBTRelease(again);
  IOPBTRelease(tree);
}

// A root node of 20 keys that takes a 21st splits 10 / key / 9 and the key
// that caused it joins the right half: the new root has one key over two
// nodes of 10 keys each.
TEST(PartitionBTree, NodeSplitShape) {
  MemorySystem sys;
  IOPartitionBTree* tree = IOPBTCreate(&sys.services, 512, 16, nullptr, compareKey);
  uint64_t k = 0;
  // Ascending keys split the last leaf at 32 and then at every 16th key. The root has 20 keys
  // after 336 and takes its 21st at 352, which is where this loop ends.
  while (tree->depth < 3) {
    ++k;
    IOPBTInsert(tree, Value(k).bytes, Value(k).bytes);
  }
  Blocks blocks{10};
  IOPBTHandle handle = commit(tree, blocks);
  const std::vector<uint8_t>& root = sys.page(handle.root);
  EXPECT_EQ(load_be64(root.data()), 8u + 24u);
  for (IOBlockIndex child : {load_be64(&root[8]), load_be64(&root[32])}) {
    const std::vector<uint8_t>& node = sys.page(child);
    EXPECT_EQ(load_be64(node.data()), 8u + 10u * 24u) << "10 keys";
    // Ten keys separate eleven children, hence the inclusive bound. The last child number is at 8
    // + 240 = 248, and each one must name a block that was written.
    for (int j = 0; j <= 10; ++j) EXPECT_TRUE(sys.blocks.count(load_be64(&node[8 + 24 * j]))) << "child " << j;
  }
  EXPECT_EQ(forward(tree).size(), k);
  IOPBTRelease(tree);
}

TEST(PartitionBTree, LeavesMergeOnlyWithTwoPlacesToSpare) {
  IOPartitionBTree* tree = IOPBTCreate(nullptr, 512, 16, nullptr, compareKey);
  for (uint64_t k = 1; k <= 32; ++k) IOPBTInsert(tree, Value(k).bytes, Value(k).bytes);
  ASSERT_EQ(tree->depth, 2u);  // 1..15, separator 16, 17..32 after an ascending fill
  // Left 15 values, separator, right 16: the merge needs left + right + 1 <= 29.
  uint64_t removed = 32;
  // Removing from the top shrinks the right leaf alone. After 32, 31 and 30 are gone it has 13
  // values, and 15 + 13 + 1 = 29 meets the limit, two below the leaf's 31. That leaves 29 in
  // removed, the highest key still present.
  while (tree->depth == 2) {
    ASSERT_EQ(IOPBTRemove(tree, Value(removed).bytes), 1);
    --removed;
  }
  EXPECT_EQ(tree->count, 29u) << "merged into one leaf of 29 values";
  EXPECT_EQ(forward(tree).size(), 29u);
  while (tree->count > 0) IOPBTRemove(tree, Value(removed--).bytes);
  EXPECT_EQ(tree->depth, 0u);
  IOPBTRelease(tree);
}

TEST(PartitionBTree, OneLevelCursorSteps) {
  IOPartitionBTree* tree = IOPBTCreate(nullptr, 512, 16, nullptr, compareKey);
  for (uint64_t k : {10, 20, 30}) IOPBTInsert(tree, Value(k).bytes, Value(k).bytes);
  IOPBTCursor* c = IOPBTCreateCursor(tree);

  // A search that misses returns 0 and leaves the cursor on the next larger value, here 20.
  EXPECT_EQ(IOPBTFind(c, Value(15).bytes), 0);
  EXPECT_EQ(keyOf(IOPBTCurrent(c)), 20u);
  ASSERT_NE(IOPBTNext(c), nullptr);
  EXPECT_EQ(keyOf(IOPBTCurrent(c)), 30u) << "Next after a search steps on, not back to the first value";

  EXPECT_EQ(IOPBTFind(c, Value(30).bytes), 1);
  EXPECT_TRUE(IOPBTAtLast(c));
  EXPECT_EQ(IOPBTFind(c, Value(25).bytes), 0);
  EXPECT_TRUE(IOPBTAtLast(c));
  // With no larger value the cursor stands past the end: there is no current value, yet Previous
  // still reaches the last one.
  EXPECT_EQ(IOPBTFind(c, Value(35).bytes), 0);
  EXPECT_EQ(IOPBTCurrent(c), nullptr);
  EXPECT_TRUE(IOPBTAtEnd(c));
  EXPECT_EQ(keyOf(IOPBTPrevious(c)), 30u);

  EXPECT_EQ(IOPBTFind(c, Value(1).bytes), 0);
  EXPECT_EQ(keyOf(IOPBTCurrent(c)), 10u);
  // Stepping back from the first value leaves the cursor before the beginning, from where Next
  // returns 10 again rather than 20.
  EXPECT_EQ(IOPBTPrevious(c), nullptr);
  EXPECT_TRUE(IOPBTAtBeginning(c));
  EXPECT_EQ(keyOf(IOPBTNext(c)), 10u);
  EXPECT_TRUE(IOPBTCursorIsValid(c));
  IOPBTInsert(tree, Value(40).bytes, Value(40).bytes);
  // An insertion makes existing cursors invalid, so they need a new search before further use.
  EXPECT_FALSE(IOPBTCursorIsValid(c));
  IOPBTReleaseCursor(c);
  IOPBTRelease(tree);
}

TEST(PartitionBTree, EmptyingTheTreeIsAChange) {
  MemorySystem sys;
  IOPartitionBTree* tree = IOPBTCreate(&sys.services, 512, 16, nullptr, compareKey);
  IOPBTInsert(tree, Value(7).bytes, Value(7).bytes);
  Blocks blocks{50};
  commit(tree, blocks);
  ASSERT_EQ(IOPBTRemove(tree, Value(7).bytes), 1);
  EXPECT_EQ(IOPBTRemove(tree, Value(7).bytes), 0);
  EXPECT_EQ(tree->depth, 0u);
  // The tree is dirty although it has no dirty page left. Without this a caller could skip the
  // commit and keep a handle whose root is the block just given up.
  EXPECT_TRUE(IOPBTIsDirty(tree));
  EXPECT_EQ(IOPBTDirtyCount(tree), 0u);
  std::vector<IOBlockIndex> freed;
  takeFreed(tree, &freed);
  EXPECT_EQ(freed, std::vector<IOBlockIndex>{makeIndex(0, 50)});
  IOPBTHandle handle = commit(tree, blocks);
  EXPECT_EQ(handle.root, IONilIndex);
  EXPECT_EQ(handle.depth, 0u);
  EXPECT_EQ(handle.count, 0u);
  EXPECT_FALSE(IOPBTIsDirty(tree));
  IOPBTRelease(tree);
}

// Small pages make deep trees: Cl = 10, Cn = 6. A tree of more than six
// levels stays searchable and walkable both ways, and shrinks back to empty.
TEST(PartitionBTree, DeepTreesNeedMoreThanSixCursorLevels) {
  // The same layout in 168 bytes: (168 - 8) / 16 = 10 values in a leaf and (168 - 16) / 24 = 6
  // keys in a node.
  IOPartitionBTree* tree = IOPBTCreate(nullptr, 168, 16, nullptr, compareKey);
  ASSERT_EQ(tree->leafCapacity, 10u);
  ASSERT_EQ(tree->nodeCapacity, 6u);
  std::mt19937_64 random(7);
  std::vector<uint64_t> keys;
  while (tree->depth < 7) {
    uint64_t k = random() >> 8;
    // A repeated random key is refused and not recorded, so keys holds exactly what the tree holds
    // and each later removal must return 1.
    if (IOPBTInsert(tree, Value(k).bytes, Value(k).bytes)) keys.push_back(k);
  }
  std::vector<uint64_t> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(forward(tree), sorted);
  EXPECT_EQ(backward(tree), sorted);
  IOPBTCursor* c = IOPBTCreateCursor(tree);
  for (size_t i = 0; i < sorted.size(); i += 97) {
    ASSERT_EQ(IOPBTFind(c, Value(sorted[i]).bytes), 1);
    ASSERT_EQ(keyOf(IOPBTCurrent(c)), sorted[i]);
  }
  IOPBTReleaseCursor(c);
  std::shuffle(keys.begin(), keys.end(), random);
  std::set<uint64_t> left(keys.begin(), keys.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(IOPBTRemove(tree, Value(keys[i]).bytes), 1);
    left.erase(keys[i]);
    // A full walk after every removal would be slow, so the remaining order is compared at
    // intervals.
    if (i % 3000 == 0) {
      ASSERT_EQ(forward(tree), std::vector<uint64_t>(left.begin(), left.end()));
    }
  }
  EXPECT_EQ(tree->depth, 0u);
  IOPBTRelease(tree);
}

// Random insertions and removals against std::set, committing now and then
// and reading the committed tree back from its handle.
TEST(PartitionBTree, MatchesASetAcrossCommits) {
  MemorySystem sys;
  IOPartitionBTree* tree = IOPBTCreate(&sys.services, 512, 16, nullptr, compareKey);
  std::set<uint64_t> model;
  std::set<IOBlockIndex> live;  // blocks the committed tree may still name
  std::mt19937_64 random(11);
  Blocks blocks{1000};
  IOPBTCursor* c = IOPBTCreateCursor(tree);
  for (int op = 1; op <= 60000; ++op) {
    uint64_t k = random() % 6000;
    // Insertions outweigh removals in the first half and removals outweigh insertions in the
    // second, so the tree tends to grow and then shrink, passing through both splits and merges.
    bool insert = random() % 100 < (op < 30000 ? 60 : 40);
    if (insert) {
      ASSERT_EQ(IOPBTInsert(tree, Value(k).bytes, Value(k).bytes), model.insert(k).second ? 1 : 0);
    } else {
      // The cursor outlives many insertions that invalidate it. This search places it afresh
      // before it is used.
      int found = IOPBTFind(c, Value(k).bytes);
      ASSERT_EQ(found, model.count(k) ? 1 : 0);
      if (found) {
        ASSERT_EQ(IOPBTRemoveCurrent(c), 1);
        auto following = model.upper_bound(k);
        const uint8_t* now = IOPBTCurrent(c);
        if (following == model.end()) {
          ASSERT_EQ(now, nullptr);
        } else {
          ASSERT_EQ(keyOf(now), *following) << "the cursor stands on the value that followed";
        }
        model.erase(k);
      }
    }
    std::vector<IOBlockIndex> freed;
    // Collected after every operation because the tree's list has a fixed size and overrunning it
    // is a bug check.
    takeFreed(tree, &freed);
    for (IOBlockIndex b : freed) ASSERT_EQ(live.erase(b), 1u) << "only committed blocks are given up, once";
    ASSERT_EQ(tree->count, model.size());
    if (op % 5000 == 0) {
      uint64_t first = blocks.next;
      IOPBTHandle handle = commit(tree, blocks);
      // The numbers handed out during this commit, from first up to but not including blocks.next,
      // now belong to the committed tree. Unchanged pages keep their older numbers, which are
      // still in live.
      for (uint64_t b = first; b < blocks.next; ++b) live.insert(makeIndex(0, b));
      IOPartitionBTree* again = IOPBTOpen(&sys.services, 512, 16, nullptr, compareKey, handle);
      ASSERT_EQ(forward(again), std::vector<uint64_t>(model.begin(), model.end()));
      uint32_t count = 0, pages = 0, maximum = 0, current = 0;
      IOPBTStatistics(again, &count, &pages, &maximum, &current);
      EXPECT_EQ(current, model.size());
      // A page dropped without giving up its block would leave live larger than the tree, so this
      // finds leaks that the erase check above cannot.
      EXPECT_EQ(pages, live.size()) << "every page of the committed tree is a live block";
      IOPBTRelease(again);
    }
  }
  EXPECT_EQ(backward(tree), std::vector<uint64_t>(model.begin(), model.end()));
  IOPBTReleaseCursor(c);
  IOPBTRelease(tree);
}

TEST(PartitionBTree, Statistics) {
  // Printing goes to the process's output, so it is done in a child whose output can be captured.
  qvtest::ChildResult printed = qvtest::RunInChild([] {
    IOPartitionBTree* tree = IOPBTCreate(nullptr, 512, 16, nullptr, compareKey);
    for (uint64_t k = 1; k <= 3; ++k) IOPBTInsert(tree, Value(k).bytes, Value(k).bytes);
    IOPBTPrintStatistics(tree, 0);
    for (uint64_t k = 4; k <= 32; ++k) IOPBTInsert(tree, Value(k).bytes, Value(k).bytes);
    IOPBTPrintStatistics(tree, 1);
  });
  ASSERT_TRUE(printed.exitedWith(0));
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = printed.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(printed.out.substr(at, end - at));
  // One summary line from the first call, then a line for the root, one for each of two leaves and
  // a summary from the second.
  ASSERT_EQ(lines.size(), 5u) << printed.out;
  // 3 of 31 is 9.67 percent, cut to 9 rather than rounded.
  EXPECT_EQ(lines[0], "Pages: 1. Maximum: 31 values. Current: 3 values. Exploitation: 9%.");
  EXPECT_EQ(lines[1].substr(lines[1].size() - 12), ":   1 values") << "the root, not indented";
  EXPECT_EQ(lines[2].substr(0, 13), std::string(11, ' ') + "0x") << "a leaf, one level down";
  // Room is counted in nodes as well as leaves: 20 + 2 * 31 = 82, and 32 of 82 is 39 percent.
  EXPECT_EQ(lines[4], "Pages: 3. Maximum: 82 values. Current: 32 values. Exploitation: 39%.");

  IOPartitionBTree* tree = IOPBTCreate(nullptr, 512, 16, nullptr, compareKey);
  // count starts at 9 so that the zero checked below must have been written by the call.
  uint32_t count = 9, pages = 0, maximum = 0, current = 0;
  IOPBTStatistics(tree, &count, &pages, &maximum, &current);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(pages, 0u);
  IOPBTRelease(tree);
}

// Each body runs in a child process, since a bug check aborts. The expected text is the first
// diagnostic line without its time stamp and pid.
TEST(PartitionBTree, FatalStates) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* text;
  };
  const Case cases[] = {
      {"value size 12", [] { IOPBTCreate(nullptr, 512, 12, nullptr, compareKey); },
       "IOPBTOpen: Unexpected valueSize in IOPartitionBTree"},
      {"leaf capacity 9", [] { IOPBTCreate(nullptr, 152, 16, nullptr, compareKey); },
       "IOPBTOpen: leafCapacity (9) too small, or SLACK (2) too large"},
      {"rollback", [] { IOPBTRollbackPages(IOPBTCreate(nullptr, 512, 16, nullptr, compareKey)); },
       "IOPBTRollbackPages: Not implemented"},
      {"missing block",
       [] {
         MemorySystem sys;
         IOPartitionBTree* t =
             IOPBTOpen(&sys.services, 512, 16, nullptr, compareKey, IOPBTHandle{makeIndex(0, 77), 1, 3});
         // Opening reads nothing, so the absent block is noticed at this first use.
         IOPBTInsert(t, Value(1).bytes, Value(1).bytes);
       },
       "iopaPageAccess: cannot read block 77"},
      {"damaged count",
       [] {
         MemorySystem sys;
         // The block has the full page length because MemorySystem refuses a read of any other
         // length, which would give the missing-block message instead.
         sys.blocks[makeIndex(0, 9)].assign(512, 0);
         // A count of 32 values is 512 bytes, one value more than the 496 a leaf can hold.
         store_be64(sys.blocks[makeIndex(0, 9)].data(), 32 * 16);
         IOPartitionBTree* t =
             IOPBTOpen(&sys.services, 512, 16, nullptr, compareKey, IOPBTHandle{makeIndex(0, 9), 1, 32});
         IOPBTInsert(t, Value(1).bytes, Value(1).bytes);
       },
       "iopaPageAccess: Unexpected count 512 in block 9"},
      {"freed blocks not taken",
       [] {
         MemorySystem sys;
         IOPartitionBTree* t = IOPBTCreate(&sys.services, 512, 16, nullptr, compareKey);
         for (uint64_t k = 0; k < 2000; ++k) IOPBTInsert(t, Value(k).bytes, Value(k).bytes);
         Blocks blocks{10};
         IOPBTHandle h = commit(t, blocks);
         IOPartitionBTree* again = IOPBTOpen(&sys.services, 512, 16, nullptr, compareKey, h);
         IOPBTCursor* c = IOPBTCreateCursor(again);
         // After an ascending fill a leaf and its separator cover 16 keys, so steps of 20 land in
         // a different leaf each time. Each replacement gives up another committed block, and
         // nothing takes them.
         for (uint64_t k = 0; k < 2000; k += 20) {
           IOPBTFind(c, Value(k).bytes);
           IOPBTReplaceCurrent(c, Value(k).bytes);
         }
       },
       "iopaPageDirty: freeIndices overrun"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bugCheckText(c.body), std::string("Bug check: ") + c.text);
  }
}

}  // namespace
