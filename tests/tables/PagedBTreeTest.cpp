// The paged B-tree over a fake file: the stored handle, search, shapes of
// splits and rotations, cursors, and a differential run against an
// ordered model with commits, rollbacks and reopening.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>
#include <unordered_set>
#include <vector>

#include "FakePagesFile.h"
#include "QVPagedBTree.h"

namespace {

using qvtest::FakePagesFile;
using qvtest::HeaderImage;

// Entries of 8 bytes hold a big-endian number; wider ones compare bytewise.
int CompareNumbers(void*, const void* key, const void* entry, uint32_t) {
  uint64_t a = load_be64(key), b = load_be64(entry);
  return a < b ? -1 : a > b ? 1 : 0;
}
int CompareBytes(void* width, const void* key, const void* entry, uint32_t) {
  return std::memcmp(key, entry, *static_cast<size_t*>(width));
}

std::array<uint8_t, 8> Key(uint64_t v) {
  std::array<uint8_t, 8> k;
  store_be64(k.data(), v);
  return k;
}
uint64_t Number(const uint8_t* entry) { return entry ? load_be64(entry) : UINT64_MAX; }

// A tree in a cache in a fake file; page 0 is the owner's header.
struct Tree {
  FakePagesFile file;
  uint32_t pageSize;
  size_t width;
  std::vector<uint8_t> header, handle;
  QVPagesAccess* cache = nullptr;
  QVPagedBTree* tree = nullptr;

  Tree(uint32_t pageSize_, uint32_t entrySize, uint32_t cachePages = 1000)
      : pageSize(pageSize_), width(entrySize) {
    file.logging = false;
    file.bytes.resize(pageSize);
    header = HeaderImage(kQVPagesNoPage, pageSize, pageSize, cachePages / 4, 100, cachePages);
    QVPagedBTreeHandle h{0, 0, entrySize, 0};
    handle.resize(kQVPagedBTreeHandleBytes);
    qvtpbStoreHandle(&h, handle.data());
    open();
  }
  ~Tree() { close(); }
  void open() {
    cache = qvtpaOpenFile(header.data(), header.size(), file.pagesFile());
    ASSERT_NE(cache, nullptr);
    tree = qvtpbOpen(cache, handle.data(), handle.size(), &width, width == 8 ? CompareNumbers : CompareBytes);
    ASSERT_NE(tree, nullptr);
  }
  void close() {
    if (tree) qvtpbRelease(tree);
    if (cache) qvtpaRelease(cache);
    tree = nullptr;
    cache = nullptr;
  }
  void commit() {
    qvtpbCommitHandle(tree, handle.data());
    qvtpaCommit(cache, header.data());
  }
  void rollback() {
    qvtpbRollbackHandle(tree);
    qvtpaRollback(cache);
  }
  void reopen() {
    close();
    open();
  }
  void insert(uint64_t v) { ASSERT_EQ(qvtpbInsert(tree, Key(v).data(), Key(v).data()), 1) << v; }
  uint32_t leafCapacity() const { return tree->leafCapacity; }

  // Units in use of the page at a position.
  uint32_t used(uint64_t position) {
    uint8_t* page = qvtpaGetPage(cache, position);
    uint32_t n = load_be32(page);
    qvtpaReleasePage(cache, page);
    return n;
  }
  uint64_t child(uint64_t node, uint32_t i) {
    uint8_t* page = qvtpaGetPage(cache, node);
    uint64_t p = load_be64(page + 4 + 8 * size_t(i) * (tree->units + 1));
    qvtpaReleasePage(cache, page);
    return p;
  }
  uint64_t nodeKey(uint64_t node, uint32_t i) {
    uint8_t* page = qvtpaGetPage(cache, node);
    uint64_t k = load_be64(page + 4 + 8 * (size_t(i) * (tree->units + 1) + 1));
    qvtpaReleasePage(cache, page);
    return k;
  }

  // Every page reachable from the root, each once; false when one is
  // reached twice.
  bool pagesOfTree(uint64_t position, uint32_t level, std::unordered_set<uint64_t>& seen) {
    if (!seen.insert(position).second) return false;
    if (level == tree->depth) return true;
    uint32_t n = used(position);
    for (uint32_t x = 0; x < n; x += tree->units + 1)
      if (!pagesOfTree(child(position, x / (tree->units + 1)), level + 1, seen)) return false;
    return true;
  }
  std::vector<uint64_t> freeList() {
    std::vector<uint64_t> out;
    for (uint64_t p = load_be64(header.data()); p != kQVPagesNoPage && out.size() < 1000000;) {
      out.push_back(p);
      uint8_t* page = qvtpaGetPage(cache, p);
      p = load_be64(page);
      qvtpaReleasePage(cache, page);
    }
    return out;
  }
};

TEST(PagedBTreeHandle, EdgesOfTheStoredHandle) {
  struct Case {
    const char* name;
    QVPagedBTreeHandle handle;
    size_t length;
    bool accepted;
  };
  const uint32_t p = 2048;
  std::vector<Case> cases = {
      {"empty tree", {0, 0, 16, 0}, 24, true},
      {"one leaf", {p, 3, 16, 1}, 24, true},
      {"truncated", {0, 0, 16, 0}, 23, false},
      {"no bytes", {0, 0, 16, 0}, 0, false},
      {"entry size 0", {0, 0, 0, 0}, 24, false},
      {"entry too wide for three keys a node", {0, 0, 665, 0}, 24, false},
      {"widest entry", {0, 0, 664, 0}, 24, true},
      {"depth 12", {p, 1, 16, 12}, 24, true},
      {"depth 13", {p, 1, 16, 13}, 24, false},
      {"root off the page grid", {p + 8, 1, 16, 1}, 24, false},
      {"root in page 0", {0, 1, 16, 1}, 24, false},
      {"empty tree with a root", {p, 0, 16, 0}, 24, false},
      {"empty tree with a count", {0, 5, 16, 0}, 24, false},
      {"entries but count 0", {p, 0, 16, 1}, 24, false},
  };
  for (const Case& c : cases) {
    uint8_t bytes[kQVPagedBTreeHandleBytes];
    qvtpbStoreHandle(&c.handle, bytes);
    QVPagedBTreeHandle out;
    EXPECT_EQ(qvtpbLoadHandle(bytes, c.length, p, &out) == nullptr, c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(std::memcmp(&out, &c.handle, sizeof out), 0) << c.name;
    }
  }
  // The stored image is big-endian in field order.
  QVPagedBTreeHandle h{0x0102030405060708, 0x1112131415161718, 0x21222324, 0x31323334};
  uint8_t bytes[kQVPagedBTreeHandleBytes];
  qvtpbStoreHandle(&h, bytes);
  const uint8_t expected[] = {1,    2,    3,    4,    5,    6,    7,    8,    0x11, 0x12, 0x13, 0x14,
                              0x15, 0x16, 0x17, 0x18, 0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof expected), 0);
}

TEST(PagedBTree, PageSizeForEntrySize) {
  struct Case {
    uint32_t entry, page;
  };
  for (Case c : std::vector<Case>{{1, 2048}, {4, 2048}, {16, 2048}, {60, 4096}, {57, 4096}, {56, 2048},
                                   {200, 8192}, {1000, 32768}})
    EXPECT_EQ(qvtpbPageSizeFor(c.entry), c.page) << c.entry;
}

TEST(PagedBTree, SearchInOneLeaf) {
  Tree t(2048, 8);
  QVPagedBTreeCursor* c = qvtpbNewCursor(t.tree);
  // Empty tree: nothing anywhere.
  EXPECT_FALSE(qvtpbSeek(c, Key(5).data(), 0));
  EXPECT_TRUE(c->atEnd && c->atBeginning);
  EXPECT_EQ(qvtpbFirst(c), nullptr);
  EXPECT_EQ(qvtpbLast(c), nullptr);
  EXPECT_EQ(qvtpbNext(c), nullptr);
  EXPECT_EQ(qvtpbPrevious(c), nullptr);

  for (uint64_t v : {10, 20, 30}) t.insert(v);
  struct Case {
    uint64_t key;
    bool found;
    uint64_t current;  // UINT64_MAX: none
    bool atEnd, atBeginning;
    uint64_t next, previous;
  };
  const uint64_t none = UINT64_MAX;
  for (Case k : std::vector<Case>{{20, true, 20, false, false, 30, 10},
                                  {25, false, 30, false, false, none, 20},
                                  {35, false, none, true, false, none, 30},
                                  {5, false, 10, false, true, 10, none},
                                  {10, true, 10, false, false, 20, none},
                                  {30, true, 30, false, false, none, 20}}) {
    EXPECT_EQ(qvtpbSeek(c, Key(k.key).data(), 0), k.found) << k.key;
    EXPECT_EQ(Number(qvtpbCurrent(c)), k.current) << k.key;
    EXPECT_EQ(bool(c->atEnd), k.atEnd) << k.key;
    EXPECT_EQ(bool(c->atBeginning), k.atBeginning) << k.key;
    EXPECT_TRUE(qvtpbCursorValid(c));
    EXPECT_EQ(Number(qvtpbNext(c)), k.next) << k.key;
    qvtpbSeek(c, Key(k.key).data(), 0);
    EXPECT_EQ(Number(qvtpbPrevious(c)), k.previous) << k.key;
  }

  // The estimate: 0 for the first entry, 2 for the third of four.
  t.insert(40);
  EXPECT_EQ(Number(qvtpbFirst(c)), 10u);
  EXPECT_EQ(qvtpbEstimatePosition(c), 0u);
  qvtpbSeek(c, Key(30).data(), 0);
  EXPECT_EQ(qvtpbEstimatePosition(c), 2u);
  qvtpbResetCursor(c);
  EXPECT_EQ(qvtpbEstimatePosition(c), 0u);
  // A matching key is refused and changes nothing.
  int32_t stamp = t.tree->timeStamp;
  EXPECT_EQ(qvtpbInsert(t.tree, Key(20).data(), Key(20).data()), 0);
  EXPECT_EQ(t.tree->timeStamp, stamp);
  EXPECT_EQ(qvtpbCount(t.tree), 4u);
  qvtpbFreeCursor(c, true);
}

// Page size 64 with 8-byte entries: leaves of L = 7 entries, nodes of 3 keys.
constexpr uint32_t kSmall = 64;

TEST(PagedBTree, SplitOfAFullRootLeaf) {
  for (uint64_t added : {1, 99}) {
    Tree t(kSmall, 8);
    uint32_t l = t.leafCapacity();
    ASSERT_EQ(l, 7u);
    for (uint64_t v = 1; v <= l; ++v) t.insert(10 * v);
    EXPECT_EQ(t.tree->depth, 1u);
    t.insert(added);
    ASSERT_EQ(t.tree->depth, 2u) << added;
    uint64_t root = t.tree->root;
    EXPECT_EQ(t.used(root), 3u);  // one key, two children
    EXPECT_EQ(t.nodeKey(root, 0), 10 * (l / 2 + 1));
    uint32_t left = l / 2 + (added < 40), right = l - l / 2 - 1 + (added > 40);
    EXPECT_EQ(t.used(t.child(root, 0)), left) << added;
    EXPECT_EQ(t.used(t.child(root, 1)), right) << added;
  }
}

TEST(PagedBTree, RotationsBeforeSplits) {
  // After the root split: left 10 20 30 | 40 | right 50 60 70 80. (The
  // end of a leaf that has a right sibling is never an insertion point:
  // there the entry takes the place of the parent's key instead.)
  struct Case {
    const char* name;
    std::vector<uint64_t> fill;  // makes one leaf full
    uint64_t added;
    uint32_t rootKeys, firstLeaf, lastLeaf;  // entries of the outer leaves
  };
  std::vector<Case> cases = {
      {"index 0 of a full right leaf: no left rotation, a split", {90, 100, 110}, 45, 2, 3, 3},
      {"index 1 of a full right leaf: rotates left", {90, 100, 110}, 55, 1, 4, 7},
      {"inside a full left leaf: rotates right", {11, 12, 13, 14}, 15, 1, 7, 5},
      {"both leaves full: a split", {11, 12, 13, 14, 90, 100, 110}, 15, 2, 3, 7},
  };
  for (const Case& k : cases) {
    Tree t(kSmall, 8);
    for (uint64_t v = 1; v <= 8; ++v) t.insert(10 * v);
    for (uint64_t v : k.fill) t.insert(v);
    t.insert(k.added);
    uint64_t root = t.tree->root;
    uint32_t keys = (t.used(root) - 1) / 2;
    EXPECT_EQ(keys, k.rootKeys) << k.name;
    EXPECT_EQ(t.used(t.child(root, 0)), k.firstLeaf) << k.name;
    EXPECT_EQ(t.used(t.child(root, keys)), k.lastLeaf) << k.name;
    // Whatever the shape, the walk is the sorted set.
    std::vector<uint64_t> model;
    for (uint64_t v = 1; v <= 8; ++v) model.push_back(10 * v);
    model.insert(model.end(), k.fill.begin(), k.fill.end());
    model.push_back(k.added);
    std::sort(model.begin(), model.end());
    QVPagedBTreeCursor* c = qvtpbNewCursor(t.tree);
    std::vector<uint64_t> walk;
    for (uint8_t* e = qvtpbFirst(c); e; e = qvtpbNext(c)) walk.push_back(Number(e));
    EXPECT_EQ(walk, model) << k.name;
    qvtpbFreeCursor(c, true);
  }
}

TEST(PagedBTree, CursorsOnNodeKeysAndStaleCursors) {
  Tree t(kSmall, 8);
  for (uint64_t v = 1; v <= 8; ++v) t.insert(10 * v);  // root key 40
  QVPagedBTreeCursor* c = qvtpbNewCursor(t.tree);
  QVPagedBTreeCursor* older = qvtpbNewCursor(t.tree);
  qvtpbFirst(older);
  // A key held in the node: found there, and next goes into the right subtree.
  EXPECT_TRUE(qvtpbSeek(c, Key(40).data(), 0));
  EXPECT_EQ(c->stackDepth, 1);
  EXPECT_EQ(Number(qvtpbCurrent(c)), 40u);
  EXPECT_EQ(Number(qvtpbNext(c)), 50u);
  EXPECT_EQ(c->stackDepth, 2);
  // Next from a leaf's last entry returns the parent's key, leaf released.
  qvtpbSeek(c, Key(30).data(), 0);
  uint8_t* leaf = c->slots[c->stackTop].page;
  int32_t retains = qvtpaPageRetainCount(leaf);
  EXPECT_EQ(Number(qvtpbNext(c)), 40u);
  EXPECT_EQ(qvtpaPageRetainCount(leaf), retains - 1);
  EXPECT_EQ(Number(qvtpbPrevious(c)), 30u);
  // Last and previous walk back through the node key.
  std::vector<uint64_t> back;
  for (uint8_t* e = qvtpbLast(c); e; e = qvtpbPrevious(c)) back.push_back(Number(e));
  EXPECT_EQ(back, (std::vector<uint64_t>{80, 70, 60, 50, 40, 30, 20, 10}));
  // Searching for the last match (bit 0) on a node key stands on it too.
  EXPECT_TRUE(qvtpbSeek(c, Key(40).data(), 1));
  EXPECT_EQ(Number(qvtpbCurrent(c)), 40u);

  // An insertion through another cursor makes older cursors invalid.
  EXPECT_TRUE(qvtpbCursorValid(older));
  EXPECT_FALSE(qvtpbSeek(c, Key(45).data(), 0));
  qvtpbInsertAtCursor(c, Key(45).data());
  EXPECT_FALSE(qvtpbCursorValid(older));
  EXPECT_FALSE(qvtpbCursorValid(c));
  EXPECT_TRUE(qvtpbSeek(c, Key(45).data(), 0));
  EXPECT_TRUE(qvtpbCursorValid(c));

  // Deleting a node key: its successor takes its place and the cursor stays on it.
  EXPECT_TRUE(qvtpbSeek(c, Key(40).data(), 0));
  ASSERT_EQ(c->stackDepth, 1);
  EXPECT_EQ(qvtpbDeleteAtCursor(c), 1);
  EXPECT_EQ(Number(qvtpbCurrent(c)), 45u);
  EXPECT_TRUE(qvtpbCursorValid(c));
  EXPECT_EQ(qvtpbCount(t.tree), 8u);
  qvtpbFreeCursor(older, true);
  qvtpbFreeCursor(c, true);
}

TEST(PagedBTree, EmptyingTheTreeFreesEveryPage) {
  Tree t(kSmall, 8);
  std::vector<uint64_t> values(600);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 7 * i + 1;
  std::shuffle(values.begin(), values.end(), std::mt19937(5));
  for (uint64_t v : values) t.insert(v);
  t.commit();
  EXPECT_GE(t.tree->depth, 4u);
  uint64_t pages = load_be64(t.header.data() + 8) / kSmall - 1;
  QVPagedBTreeCursor* c = qvtpbNewCursor(t.tree);
  std::shuffle(values.begin(), values.end(), std::mt19937(6));
  for (uint64_t v : values) {
    ASSERT_TRUE(qvtpbSeek(c, Key(v).data(), 0)) << v;
    ASSERT_EQ(qvtpbDeleteAtCursor(c), 1);
  }
  EXPECT_EQ(qvtpbDeleteAtCursor(c), 0);
  qvtpbFreeCursor(c, true);
  t.commit();
  EXPECT_EQ(load_be64(t.handle.data()), 0u);       // root
  EXPECT_EQ(load_be64(t.handle.data() + 8), 0u);   // count
  EXPECT_EQ(load_be32(t.handle.data() + 20), 0u);  // depth
  std::vector<uint64_t> free = t.freeList();
  EXPECT_EQ(free.size(), pages);
  EXPECT_EQ(std::set<uint64_t>(free.begin(), free.end()).size(), pages);
  // The next insertion takes the first page of the free list.
  uint64_t head = free.front();
  t.insert(3);
  EXPECT_EQ(t.tree->root, head);
  EXPECT_EQ(t.tree->depth, 1u);
}

// The differential run: random 16-byte entries against std::set, with a
// commit every 10,000 operations, random rollbacks and reopening from the
// stored records.
TEST(PagedBTree, DifferentialAgainstAnOrderedModel) {
  using Entry = std::array<uint8_t, 16>;
  const uint32_t page = qvtpbPageSizeFor(16);
  ASSERT_EQ(page, 2048u);
  Tree t(page, 16, 256);
  std::mt19937_64 random(35);
  std::set<Entry> model, committed;
  std::vector<Entry> undoInsert, undoRemove;
  auto randomEntry = [&random] {
    Entry e;
    uint64_t a = random(), b = random();
    store_be64(e.data(), a);
    store_be64(e.data() + 8, b);
    return e;
  };
  QVPagedBTreeCursor* c = nullptr;
  auto check = [&](const char* when) {
    if (c) qvtpbFreeCursor(c, true);
    t.reopen();
    c = qvtpbNewCursor(t.tree);
    ASSERT_EQ(qvtpbCount(t.tree), model.size()) << when;
    auto m = model.begin();
    size_t walked = 0;
    for (uint8_t* e = qvtpbFirst(c); e; e = qvtpbNext(c), ++m, ++walked) {
      ASSERT_NE(m, model.end()) << when;
      ASSERT_EQ(std::memcmp(e, m->data(), 16), 0) << when << " at " << walked;
    }
    EXPECT_EQ(m, model.end()) << when;
    qvtpbResetCursor(c);
    // Tree pages, free pages and page 0 make up the file, each once.
    std::unordered_set<uint64_t> seen;
    if (t.tree->depth) {
      ASSERT_TRUE(t.pagesOfTree(t.tree->root, 1, seen)) << when;
    }
    for (uint64_t p : t.freeList()) {
      ASSERT_TRUE(seen.insert(p).second) << when << " free page " << p;
    }
    EXPECT_EQ(seen.size() + 1, load_be64(t.header.data() + 8) / page) << when;
  };
  uint64_t operations = 0;
  bool insertsOnly = true;
  uint64_t lastEnd = load_be64(t.header.data() + 8);
  std::vector<Entry> order;  // removals to come
  auto step = [&] {
    if (++operations % 10000) return;
    if (random() % 5 == 0) {
      t.rollback();
      for (const Entry& e : undoInsert) model.erase(e);
      for (const Entry& e : undoRemove) model.insert(e);
      order.insert(order.end(), undoRemove.begin(), undoRemove.end());
    } else {
      t.commit();
      // Pages are taken from the free list before the file grows.
      uint64_t end = load_be64(t.header.data() + 8);
      if (insertsOnly && end > lastEnd) {
        EXPECT_EQ(load_be64(t.header.data()), kQVPagesNoPage);
      }
      lastEnd = end;
    }
    undoInsert.clear();
    undoRemove.clear();
    if (operations % 50000 == 0) check("reopen");
  };

  c = qvtpbNewCursor(t.tree);
  for (int i = 0; i < 200000; ++i) {
    Entry e = randomEntry();
    bool added;
    if (i % 2) {
      added = qvtpbInsert(t.tree, e.data(), e.data()) == 1;
    } else {
      added = !qvtpbSeek(c, e.data(), 0);
      if (added) qvtpbInsertAtCursor(c, e.data());
    }
    ASSERT_EQ(added, model.insert(e).second);
    if (added) undoInsert.push_back(e);
    qvtpbResetCursor(c);
    step();
  }
  check("after insertions");

  insertsOnly = false;
  order.assign(model.begin(), model.end());
  std::shuffle(order.begin(), order.end(), random);
  for (int i = 0; i < 150000 && !order.empty(); ++i) {
    Entry e = order.back();
    order.pop_back();
    ASSERT_TRUE(qvtpbSeek(c, e.data(), 0));
    ASSERT_EQ(qvtpbDeleteAtCursor(c), 1);
    auto next = model.upper_bound(e);
    uint8_t* at = qvtpbCurrent(c);
    if (next == model.end()) {
      ASSERT_EQ(at, nullptr);
    } else {
      ASSERT_TRUE(at && std::memcmp(at, next->data(), 16) == 0);
    }
    model.erase(e);
    undoRemove.push_back(e);
    qvtpbResetCursor(c);
    step();
  }
  t.commit();
  check("after removals");

  // Freed pages come back before the file grows.
  insertsOnly = true;
  uint64_t endBefore = lastEnd = load_be64(t.header.data() + 8);
  ASSERT_NE(load_be64(t.header.data()), kQVPagesNoPage);
  for (int i = 0; i < 20000; ++i) {
    Entry e = randomEntry();
    qvtpbInsert(t.tree, e.data(), e.data());
    model.insert(e);
    undoInsert.push_back(e);
    step();
  }
  t.commit();
  if (load_be64(t.header.data()) != kQVPagesNoPage) {
    EXPECT_EQ(load_be64(t.header.data() + 8), endBefore);
  }
  check("after reuse");
  qvtpbFreeCursor(c, true);
}

// Twelve levels by hand, every page full and every child of a node the
// same page below it: an entry before all splits every level and then needs
// a new root.
void InsertIntoTwelveFullLevels() {
  Tree t(kSmall, 8);
  t.close();
  t.file.bytes.resize(13 * kSmall);
  for (uint32_t level = 1; level <= 12; ++level) {
    uint8_t* page = t.file.bytes.data() + size_t(level) * kSmall;
    store_be32(page, 7);
    if (level < 12) {
      for (uint32_t i = 0; i < 4; ++i) store_be64(page + 4 + 16 * i, uint64_t(level + 1) * kSmall);
      for (uint32_t i = 0; i < 3; ++i) store_be64(page + 12 + 16 * i, 100 + 10 * i);
    } else {
      for (uint32_t i = 0; i < 7; ++i) store_be64(page + 4 + 8 * i, 10 + i);
    }
  }
  t.header = HeaderImage(kQVPagesNoPage, 13 * kSmall, kSmall, 100, 100, 1000);
  QVPagedBTreeHandle h{kSmall, 40, 8, 12};
  qvtpbStoreHandle(&h, t.handle.data());
  t.open();
  t.insert(1);
}

TEST(PagedBTreeDeathTest, FatalTexts) {
  EXPECT_DEATH(InsertIntoTwelveFullLevels(), "Cursor stack overflow");
}

// A leaf whose count is more than a leaf holds, and a handle that names
// more entries than the pages hold: the first marks the cache damaged and
// reads as an empty leaf, the second is refused at the open.
TEST(PagedBTree, DamagedPagesAndHandles) {
  Tree t(kSmall, 8);
  t.close();
  t.file.bytes.resize(2 * kSmall);
  store_be32(t.file.bytes.data() + kSmall, 9);
  t.header = HeaderImage(kQVPagesNoPage, 2 * kSmall, kSmall, 100, 100, 1000);
  QVPagedBTreeHandle h{kSmall, 9, 8, 1};
  qvtpbStoreHandle(&h, t.handle.data());
  t.open();
  testing::internal::CaptureStderr();
  QVPagedBTreeCursor* c = qvtpbNewCursor(t.tree);
  EXPECT_EQ(qvtpbFirst(c), nullptr);
  EXPECT_EQ(qvtpbEstimatePosition(c), 0u);
  qvtpbFreeCursor(c, true);
  EXPECT_TRUE(t.cache->damaged);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("tree page at 64: 9 units in use"), std::string::npos);

  for (uint64_t count : {uint64_t{1} << 63, uint64_t{1000}}) {
    QVPagedBTreeHandle big{kSmall, count, 8, 1};
    uint8_t image[kQVPagedBTreeHandleBytes];
    qvtpbStoreHandle(&big, image);
    EXPECT_EQ(qvtpbOpen(t.cache, image, sizeof image, nullptr, nullptr), nullptr) << count;
  }
  QVPagedBTreeHandle past{2 * kSmall, 1, 8, 1};
  uint8_t image[kQVPagedBTreeHandleBytes];
  qvtpbStoreHandle(&past, image);
  EXPECT_EQ(qvtpbOpen(t.cache, image, sizeof image, nullptr, nullptr), nullptr);
}

}  // namespace
