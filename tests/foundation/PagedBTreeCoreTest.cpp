// The paged B-tree algorithm under a second page layout: 8-byte units,
// 64-bit child positions and a page store that keeps everything in memory.
// The word-layout binding over the page cache is tested in PagedBTreeTest.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "KSPagedBTreeCore.h"

namespace {

// Pages live in memory for good; a 16-byte header in front of each holds its
// position and retain count. Free pages chain through their first 8 bytes.
struct MemStore {
  explicit MemStore(uint32_t size) : pageSize(size) {}
  uint32_t pageSize;
  uint64_t freeHead = ~uint64_t(0);
  uint64_t end = 0;
  std::map<uint64_t, std::unique_ptr<uint8_t[]>> pages;
  int64_t retains = 0;
  uint64_t gets = 0;
  std::vector<std::pair<uint64_t, uint32_t>> hints;

  static constexpr size_t kHeader = 16;
  static uint64_t positionOf(const uint8_t* data) { return load_be64(data - kHeader); }
  static int32_t retainOf(const uint8_t* data) { return int32_t(load_be32(data - kHeader + 8)); }
  void addRetain(uint8_t* data, int32_t delta) {
    EXPECT_GE(retainOf(data) + delta, 0);
    store_be32(data - kHeader + 8, uint32_t(retainOf(data) + delta));
    retains += delta;
  }
  uint8_t* get(uint64_t position) {
    EXPECT_EQ(position % pageSize, 0u);
    ++gets;
    auto& slot = pages[position];
    if (!slot) {
      slot.reset(new uint8_t[kHeader + pageSize]());
      store_be64(slot.get(), position);
    }
    uint8_t* data = slot.get() + kHeader;
    addRetain(data, 1);
    return data;
  }
  uint8_t* fresh() {
    if (freeHead != ~uint64_t(0)) {
      uint8_t* data = get(freeHead);
      freeHead = load_be64(data);
      return data;
    }
    end += pageSize;
    return get(end - pageSize);
  }
  void free(uint8_t* data) {
    store_be64(data, freeHead);
    freeHead = positionOf(data);
  }
  size_t freeCount() const {
    size_t n = 0;
    for (uint64_t p = freeHead; p != ~uint64_t(0); p = load_be64(pages.at(p).get() + kHeader)) ++n;
    return n;
  }
};

struct WideTree;
struct WideCursor;

struct WideLayout {
  using Tree = WideTree;
  using Cursor = WideCursor;
  using Access = MemStore;
  using Position = uint64_t;
  static constexpr uint32_t kUnitSize = 8;
  static constexpr uint32_t kHeaderSize = 4;
  static Position loadPosition(const uint8_t* unit) { return load_be64(unit); }
  static void storePosition(uint8_t* unit, Position p) { store_be64(unit, p); }
  static int compare(Tree* t, const void* key, const void* element, uint32_t mode);
  static uint8_t* getPage(Access* a, Position p) { return a->get(p); }
  static uint8_t* newPage(Access* a) { return a->fresh(); }
  static uint8_t* retainPage(Access* a, uint8_t* page) {
    a->addRetain(page, 1);
    return page;
  }
  static void releasePage(Access* a, uint8_t* page) { a->addRetain(page, -1); }
  static void pageDirty(Access*, uint8_t*) {}
  static void freePage(Access* a, uint8_t* page) { a->free(page); }
  static Position pagePosition(const uint8_t* page) { return MemStore::positionOf(page); }
  static int32_t pageRetainCount(const uint8_t* page) { return MemStore::retainOf(page); }
  static uint32_t pageSize(Access* a) { return a->pageSize; }
  static void hintPages(Access* a, Position p, uint32_t length) { a->hints.push_back({p, length}); }
};

struct WideTree {
  int32_t timeStamp = 1;
  uint32_t units;
  uint64_t root = 0;
  uint32_t depth = 0;
  uint64_t count = 0;
  uint32_t nodeCapacity;
  uint32_t leafCapacity;
  MemStore* access;
  int compares = 0;
};

struct WideCursor {
  WideTree* tree;
  int32_t timeStamp;
  uint32_t atEnd, atBeginning, sequential;
  int32_t freeSlot, stackDepth, stackTop, stackBottom;
  KSPagedBTreeSlot slots[kKSPagedBTreeStackSlots];
};

using Core = KSPagedBTreeCore<WideLayout>;

// Elements: a big-endian 64-bit key and a 32-bit payload (12 bytes, two
// units). The key alone is the search key; a search key with its top bit set
// names a group instead, the sixteen keys that differ only in their low four
// bits, all of which compare equal to it. The comparison answers with
// magnitudes other than 1, which the algorithm must read only by sign.
constexpr size_t kElementSize = 12;
constexpr uint64_t kGroup = uint64_t(1) << 63;

int WideLayout::compare(Tree* t, const void* key, const void* element, uint32_t) {
  t->compares++;
  uint64_t a = load_be64(key), b = load_be64(element);
  if (a & kGroup) {
    a &= ~kGroup;
    b >>= 4;
  }
  return a < b ? -5 : a > b ? 7 : 0;
}

int checkCompare(WideTree* t, void*, const void* previous, const void* element) {
  int r = WideLayout::compare(t, previous, element, 0);
  return (r > 0) - (r < 0);
}

struct Fixture {
  MemStore store;
  WideTree tree;
  explicit Fixture(uint32_t pageSize) : store(pageSize) {
    tree.units = (kElementSize + 7) / 8;
    tree.leafCapacity = Core::leafCapacityFor(pageSize, tree.units);
    tree.nodeCapacity = Core::nodeCapacityFor(pageSize, tree.units);
    tree.access = &store;
  }
  bool insert(uint64_t k) {
    uint8_t element[kElementSize];
    store_be64(element, k);
    store_be32(element + 8, uint32_t(k * 3));
    return Core::insert(&tree, element, element, kElementSize) == 1;
  }
  bool check() {
    testing::internal::CaptureStdout();
    int ok = Core::check(&tree, tree.root, tree.depth, kElementSize, tree.units, checkCompare, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    return ok == 1;
  }
};

uint64_t keyAt(const uint8_t* element) { return element ? load_be64(element) : ~uint64_t(0); }

TEST(PagedBTreeCore, CapacitiesOfTheWideLayout) {
  struct Case {
    uint32_t pageSize, leaf, node;
  };
  // leaf (P - 4) / 16, node (P - 12) / 24 for two-unit elements
  const Case cases[] = {{100, 6, 3}, {2048, 127, 84}, {4096, 255, 170}};
  for (const Case& c : cases) {
    EXPECT_EQ(Core::leafCapacityFor(c.pageSize, 2), c.leaf) << c.pageSize;
    EXPECT_EQ(Core::nodeCapacityFor(c.pageSize, 2), c.node) << c.pageSize;
  }
}

// Random insertions, finds, removals and steps against an ordered set, with
// the structure checked after every change and every retain given back.
TEST(PagedBTreeCore, MatchesAnOrderedSet) {
  for (uint32_t pageSize : {100u, 160u}) {
    SCOPED_TRACE(pageSize);
    Fixture f(pageSize);
    std::set<uint64_t> model;
    std::mt19937_64 rng(pageSize);
    WideCursor c;
    Core::initCursor(&c, &f.tree);
    uint32_t deepest = 0;
    for (int step = 0; step < 6000; ++step) {
      uint64_t k = rng() % 700;
      uint8_t key[8];
      store_be64(key, k);
      int op = int(rng() % 10);
      if (op < 5 - (step / 2000)) {
        ASSERT_EQ(f.insert(k), model.insert(k).second) << k;
      } else if (op < 8) {
        int found = Core::find(&c, key, 0);
        auto it = model.lower_bound(k);
        ASSERT_EQ(found, it != model.end() && *it == k);
        ASSERT_EQ(keyAt(Core::current(&c)), it == model.end() ? ~uint64_t(0) : *it);
        if (found) {
          ASSERT_EQ(Core::remove(&c), 1);
          it = model.erase(it);
          ASSERT_EQ(keyAt(Core::current(&c)), it == model.end() ? ~uint64_t(0) : *it) << "after removing " << k;
        }
      } else {
        Core::find(&c, key, 0);
        auto it = model.lower_bound(k);
        bool forward = op == 8;
        // A key before every element leaves the cursor on the first one, and
        // the first step forward returns that same element.
        bool beforeAll = it == model.begin();
        for (int s = 0; s < 5; ++s) {
          uint64_t got = keyAt(forward ? Core::next(&c) : Core::previous(&c));
          if (forward) {
            if (beforeAll && s == 0 && it != model.end() && *it != k)
              ;
            else if (it != model.end())
              ++it;
            ASSERT_EQ(got, it == model.end() ? ~uint64_t(0) : *it);
            if (it == model.end()) break;
          } else {
            if (it == model.begin()) {
              ASSERT_EQ(got, ~uint64_t(0));
              break;
            }
            --it;
            ASSERT_EQ(got, *it);
          }
        }
      }
      Core::releaseStack(&c);
      ASSERT_EQ(f.store.retains, 0);
      ASSERT_EQ(f.tree.count, model.size());
      ASSERT_TRUE(f.check()) << "after step " << step;
      deepest = std::max(deepest, f.tree.depth);
    }
    EXPECT_GE(deepest, 4u);
    // Every page is in the tree or on the free list.
    WideCursor all;
    Core::initCursor(&all, &f.tree);
    std::vector<uint64_t> keys;
    for (uint8_t* e = Core::edge(&all, false); e; e = Core::next(&all)) keys.push_back(keyAt(e));
    EXPECT_EQ(keys, std::vector<uint64_t>(model.begin(), model.end()));
    while (Core::edge(&all, false)) ASSERT_EQ(Core::remove(&all), 1);
    Core::releaseStack(&all);
    EXPECT_EQ(f.tree.depth, 0u);
    EXPECT_EQ(f.store.freeCount(), f.store.end / pageSize);
    EXPECT_EQ(f.store.retains, 0);
  }
}

// A removal from a leaf that stays more than half full gets no page besides
// its own path (its neighbours could neither take it in nor give to it);
// one that leaves it at half or below looks at them, merges or borrows, and
// so the tree empties down to no page at all.
TEST(PagedBTreeCore, OnlyLeavesAtHalfOrBelowLookAtTheirNeighbours) {
  Fixture f(160);  // leaves of 9 elements
  ASSERT_EQ(f.tree.leafCapacity, 9u);
  std::vector<uint64_t> keys(400);
  for (uint64_t k = 0; k < keys.size(); ++k) keys[k] = k * 2;
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(4));
  for (uint64_t k : keys) ASSERT_TRUE(f.insert(k));
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(5));
  WideCursor c;
  Core::initCursor(&c, &f.tree);
  int quiet = 0, looked = 0;
  for (uint64_t k : keys) {
    uint8_t key[8];
    store_be64(key, k);
    ASSERT_EQ(Core::find(&c, key, 0), 1) << k;
    const bool inLeaf = Core::levels(&c) == f.tree.depth && f.tree.depth > 1;
    const uint32_t left = Core::used(c.slots[c.stackTop].page) / f.tree.units - 1;
    const uint64_t before = f.store.gets;
    ASSERT_EQ(Core::remove(&c), 1);
    if (inLeaf) {
      const bool over = 2 * left > f.tree.leafCapacity;
      EXPECT_EQ(f.store.gets == before, over) << "removing " << k << " left " << left;
      ++(over ? quiet : looked);
    }
    Core::releaseStack(&c);
    ASSERT_TRUE(f.check()) << "after removing " << k;
  }
  EXPECT_GT(quiet, 0) << "no leaf stayed over half full";
  EXPECT_GT(looked, 0) << "no leaf went down to half";
  EXPECT_EQ(f.tree.depth, 0u);
  EXPECT_EQ(f.store.freeCount(), f.store.end / 160);
  EXPECT_EQ(f.store.retains, 0);
}

// Mode 0 lands on the first of equal elements, mode 1 on the last, at every
// level of the tree (the last of a group is often an inner key).
TEST(PagedBTreeCore, SearchModesOverEqualElements) {
  Fixture f(100);
  std::set<uint64_t> model;
  std::mt19937_64 rng(5);
  for (uint64_t k = 0; k < 16 * 40; ++k)
    if (rng() % 3) {
      ASSERT_TRUE(f.insert(k));
      model.insert(k);
    }
  ASSERT_GE(f.tree.depth, 4u);
  WideCursor c;
  Core::initCursor(&c, &f.tree);
  for (uint64_t g = 0; g <= 41; ++g) {
    uint8_t key[8];
    store_be64(key, g | kGroup);
    auto lo = model.lower_bound(g * 16), hi = model.lower_bound(g * 16 + 16);
    bool present = lo != hi;
    EXPECT_EQ(Core::find(&c, key, 0), present) << g;
    EXPECT_EQ(keyAt(Core::current(&c)), lo == model.end() ? ~uint64_t(0) : *lo) << "mode 0, group " << g;
    EXPECT_EQ(Core::find(&c, key, 1), present) << g;
    uint64_t last = present ? *std::prev(hi) : hi == model.end() ? ~uint64_t(0) : *hi;
    EXPECT_EQ(keyAt(Core::current(&c)), last) << "mode 1, group " << g;
  }
  Core::releaseStack(&c);
  EXPECT_EQ(f.store.retains, 0);
}

TEST(PagedBTreeCore, SequentialStepsHintRunsOfLeaves) {
  Fixture f(100);
  for (uint64_t k = 0; k < 400; ++k) ASSERT_TRUE(f.insert(k));
  ASSERT_GE(f.tree.depth, 3u);
  WideCursor c;
  Core::initCursor(&c, &f.tree);
  uint8_t key[8];
  store_be64(key, 200);
  Core::find(&c, key, 0);
  EXPECT_TRUE(f.store.hints.empty()) << "a find never hints";
  Core::edge(&c, false);
  ASSERT_FALSE(f.store.hints.empty());
  uint64_t hinted = 0;
  for (auto& h : f.store.hints) {
    EXPECT_EQ(h.first % 100, 0u);
    EXPECT_EQ(h.second % 100, 0u);
    hinted += h.second / 100;
  }
  // The hints of the first descent cover exactly the children of one node.
  uint8_t* node = c.slots[c.slots[c.stackTop].link].page;
  EXPECT_EQ(hinted, (Core::used(node) - 1) / (f.tree.units + 1) + 1);
  Core::releaseStack(&c);
}

}  // namespace
