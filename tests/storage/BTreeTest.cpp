// The disk B-tree of B-tree files: size codes, the copy-on-write commit
// order, the shapes of insertion and removal, cursors, a differential fuzz
// against an ordered model with commits, rollbacks and a reopen, the
// page-size change, enciphered pages and a crash during a commit.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "IOBTree.h"
#include "IOBTreeCursor.h"
#include "IOBTreePages.h"
#include "DriverFixture.h"
#include "IODriver.h"
#include "IOPlainDriver.h"
#include "IOPartition.h"
#include "IOStorage.h"
#include "IOTestDriver.h"
#include "KSByteOrder.h"
#include "KSThread.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Values start with an 8-byte big-endian key; the rest is payload.
int compareKeys(void*, const void* key, const void* value) {
  return std::memcmp(key, value, 8);
}

Bytes makeValue(uint32_t valueSize, uint64_t key, uint32_t salt = 0) {
  Bytes value(valueSize);
  uint8_t full[8];
  store_be64(full, key);
  std::memcpy(value.data(), full, std::min<uint32_t>(8, valueSize));
  for (uint32_t i = 8; i < valueSize; ++i) value[i] = uint8_t(key * 31 + i + salt);
  return value;
}

uint64_t keyOf(const uint8_t* value) { return load_be64(value); }

class BTreeDatabase {
 public:
  explicit BTreeDatabase(IODriverMaker maker = IOPlainDriverCreate, const char* keyText = nullptr)
      : path_(dir_.path() + "/db"), keyText_(keyText) {
    char* m = nullptr;
    system_ = ioCreateSystemWithDriver(path_.c_str(), IOServerUserMagic, keyText, maker, &m);
    EXPECT_NE(system_, nullptr) << iotest::takeMessage(m);
  }
  ~BTreeDatabase() {
    if (system_) IOReleaseSystem(system_);
  }
  BTreeDatabase(const BTreeDatabase&) = delete;
  BTreeDatabase& operator=(const BTreeDatabase&) = delete;

  IOSystem* system() const { return system_; }
  void reopen() {
    IOReleaseSystem(system_);
    char* m = nullptr;
    system_ = ioOpenSystem(path_.c_str(), 2, keyText_, IOPlainDriverCreate, -1, &m);
    ASSERT_NE(system_, nullptr) << iotest::takeMessage(m);
  }
  // A new committed B-tree file; its number.
  int32_t createTree(uint32_t valueSize, uint32_t pageSize) {
    IOTransaction* t = IONewTransaction(system_);
    IOFile* file = IOCreateBTreeFile(t, 6, valueSize, nullptr, compareKeys, 0);
    EXPECT_NE(file, nullptr);
    EXPECT_TRUE(IOBTSetPageSize(file, pageSize));
    const int32_t number = IOFileNumber(file);
    IOCloseFile(file);
    IOCommitTransaction(t, 1);
    return number;
  }
  IOFile* open(int32_t number) { return IOOpenFileWithCallbacks(system_, number, nullptr, compareKeys); }

 private:
  qvtest::TempDir dir_;
  std::string path_;
  const char* keyText_;
  IOSystem* system_ = nullptr;
};

// A file opened and connected to a new transaction for the scope of a change.
struct Change {
  Change(BTreeDatabase& db, int32_t number) : transaction(IONewTransaction(db.system())), file(db.open(number)) {
    EXPECT_EQ(IOConnect(transaction, file), 1);
  }
  void end(bool commit) {
    IOCloseFile(file);
    IOCommitTransaction(transaction, commit ? 1 : 0);
  }
  IOTransaction* transaction;
  IOFile* file;
};

// Walks a tree and checks its shape: every leaf on one level, node flags,
// values in ascending order, no page over its capacity, every non-root page
// holding a value, and the value count. Gives the keys in order.
struct Walker {
  IOFile* file = nullptr;
  std::vector<uint64_t> keys;
  int leafLevel = -1;

  void walk(IOBTPage* page, int level) {
    IOBTree* tree = file->tree;
    const uint32_t used = pageUsed(page);
    EXPECT_EQ(page->node, level < file->depth);
    if (level > 1) {
      EXPECT_GT(valuesIn(tree, page, used), 0u);
    }
    EXPECT_LE(valuesIn(tree, page, used), pageCapacity(tree, page));
    if (!page->node) {
      if (leafLevel == -1) leafLevel = level;
      EXPECT_EQ(level, leafLevel);
      for (uint32_t at = 0; at < used; at += tree->valueSize) add(pageEntries(page) + at);
      return;
    }
    const uint32_t step = tree->valueSize + 8;
    const uint32_t values = (used - 8) / step;
    for (uint32_t i = 0; i <= values; ++i) {
      IOBTPage* son = pageSonAt(file, page, i);
      walk(son, level + 1);
      cacheReleasePage(&tree->cache, son);
      if (i < values) add(pageEntries(page) + 8 + i * step);
    }
  }
  void add(const uint8_t* value) {
    const uint64_t key = keyOf(value);
    if (!keys.empty()) {
      EXPECT_LT(keys.back(), key);
    }
    keys.push_back(key);
  }
  std::vector<uint64_t> run() {
    if (file->depth != 0) {
      IOBTPage* root = pageRoot(file);
      walk(root, 1);
      cacheReleasePage(&file->tree->cache, root);
    }
    EXPECT_EQ(keys.size(), iobtCount(file));
    return keys;
  }
};

std::vector<uint64_t> walk(IOFile* file) {
  Walker walker;
  walker.file = file;
  return walker.run();
}

void expectClean(IOFile* file) {
  EXPECT_EQ(file->tree->dirtyCount, 0u);
  EXPECT_EQ(file->tree->dirtyHead, nullptr);
}

TEST(BTreeSizeCodes, CodesAndCounts) {
  struct Case {
    uint64_t bytes;
    uint8_t code;
    uint32_t pageBytes;
  };
  const Case cases[] = {
      {0, 1, 512},           {512, 1, 512},         {513, 2, 1024},       {4096, 8, 4096},
      {15872, 31, 15872},    {16384, 32, 16384},    {16385, 33, 17408},   {17408, 33, 17408},
      {33280, 49, 34816},    {1048576, 128, 1048576},
      {uint64_t(507904) * 512, 255, 507904u * 512}, {uint64_t(600000) * 512, 255, 507904u * 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(iobtSizeCode(c.bytes), c.code);
    EXPECT_EQ(uint64_t(iobtSizeCodeBlocks(c.code)) * 512, c.pageBytes);
  }
  // Every code above 31 names more blocks than the one before it.
  for (int code = 32; code < 256; ++code) EXPECT_GT(iobtSizeCodeBlocks(uint8_t(code)), iobtSizeCodeBlocks(uint8_t(code - 1)));
}

TEST(BTreeSizeCodes, PageTooSmallForTheReserveIsRefused) {
  BTreeDatabase db;
  IOTransaction* t = IONewTransaction(db.system());
  IOFile* file = IOCreateBTreeFile(t, 6, 100, nullptr, compareKeys, 0);
  ASSERT_NE(file, nullptr);
  // A 512-byte node holds 4 values of 100 bytes: 1 + 5 >= 4 refuses it;
  // 1024 bytes hold 9: 1 + 5 < 9.
  EXPECT_FALSE(IOBTSetPageSize(file, 512));
  EXPECT_EQ(file->tree->pageSize, 512u);
  EXPECT_TRUE(IOBTSetPageSize(file, 1024));
  EXPECT_TRUE(IOBTSetPageSize(file, 4096));
  EXPECT_EQ(file->tree->pageSize, 4096u);
  // A request is rounded up to a size-code length.
  EXPECT_TRUE(IOBTSetPageSize(file, 33280));
  EXPECT_EQ(file->tree->pageSize, 34816u);
  IOCloseFile(file);
  IOCommitTransaction(t, 0);
}

TEST(BTreeSizeCodes, PlainFilesRefuseTreeOperations) {
  BTreeDatabase db;
  IOTransaction* t = IONewTransaction(db.system());
  IOFile* plain = IOCreateFile(t, 1, 0);
  Bytes v = makeValue(16, 1);
  EXPECT_FALSE(IOBTInsert(plain, nullptr, v.data(), v.data()));
  EXPECT_EQ(IOBTCount(plain), 0u);
  EXPECT_EQ(IOBTNewCursor(plain), nullptr);
  IOCloseFile(plain);
  IOCommitTransaction(t, 1);
  // A tree file that is not connected refuses changes.
  const int32_t number = db.createTree(16, 512);
  IOFile* file = db.open(number);
  EXPECT_FALSE(IOBTInsert(file, nullptr, v.data(), v.data()));
  EXPECT_EQ(IOBTCount(file), 0u);
  IOCloseFile(file);
}

// Differential fuzz against std::map with commits, rollbacks and a reopen.
struct FuzzCase {
  uint32_t valueSize;
  uint32_t pageSize;
  int operations;
  uint64_t keySpace;
};

void fuzz(const FuzzCase& c, uint32_t seed) {
  BTreeDatabase db;
  const int32_t number = db.createTree(c.valueSize, c.pageSize);
  std::map<uint64_t, Bytes> committed, model;
  std::mt19937_64 random(seed);
  Change change(db, number);
  IOBTCursor* cursor = IOBTNewCursor(change.file);
  auto finish = [&](bool commit) {
    IOBTFreeCursor(cursor);
    change.end(commit);
    if (commit) committed = model;
    else model = committed;
    change = Change(db, number);
    cursor = IOBTNewCursor(change.file);
    expectClean(change.file);
    EXPECT_EQ(walk(change.file).size(), model.size());
  };
  for (int op = 0; op < c.operations; ++op) {
    IOFile* file = change.file;
    const uint64_t key = random() % c.keySpace;
    const Bytes value = makeValue(c.valueSize, key, uint32_t(op));
    const int kind = int(random() % 100);
    if (kind < 45) {
      const bool fresh = !model.count(key);
      EXPECT_EQ(iobtInsertKey(file, nullptr, value.data(), value.data()), fresh);
      if (fresh) model[key] = value;
    } else if (kind < 75) {
      EXPECT_EQ(iobtRemoveKey(file, nullptr, value.data()), model.erase(key) == 1);
    } else if (kind < 90) {
      // Search, then a few steps either way.
      const bool found = iobtSearch(cursor, nullptr, value.data());
      auto it = model.lower_bound(key);
      EXPECT_EQ(found, it != model.end() && it->first == key);
      const uint8_t* at = iobtCurrent(cursor);
      if (it == model.end()) {
        EXPECT_EQ(at, nullptr);
        EXPECT_EQ(iobtPrev(cursor) == nullptr, model.empty());
        continue;
      }
      ASSERT_NE(at, nullptr);
      EXPECT_EQ(Bytes(at, at + c.valueSize), it->second);
      const bool forward = random() % 2;
      for (int s = 0; s < 3; ++s) {
        const uint8_t* next = forward ? iobtNext(cursor) : iobtPrev(cursor);
        if (forward) ++it;
        else if (it == model.begin()) it = model.end();
        else --it;
        if (it == model.end()) {
          EXPECT_EQ(next, nullptr);
          break;
        }
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(keyOf(next), it->first);
      }
    } else if (kind < 95) {
      // Remove at a cursor: it then stands on the following value.
      if (!iobtSearch(cursor, nullptr, value.data())) continue;
      EXPECT_TRUE(iobtRemoveCurrent(cursor));
      auto it = model.upper_bound(key);
      model.erase(key);
      const uint8_t* at = iobtCurrent(cursor);
      if (it == model.end()) {
        EXPECT_EQ(at, nullptr);
      } else if (at) {
        EXPECT_EQ(keyOf(at), it->first);
      } else {
        ADD_FAILURE() << "no value after a removal";
      }
    } else if (kind < 98) {
      finish(true);
    } else {
      finish(false);
    }
  }
  std::vector<uint64_t> keys = walk(change.file);
  std::vector<uint64_t> expected;
  for (auto& entry : model) expected.push_back(entry.first);
  EXPECT_EQ(keys, expected);
  IOBTFreeCursor(cursor);
  change.end(true);
  db.reopen();
  IOFile* file = db.open(number);
  EXPECT_EQ(walk(file), expected);
  // Every value reads back whole, in order.
  IOBTCursor* reader = IOBTNewCursor(file);
  auto it = model.begin();
  for (const uint8_t* at = iobtFirst(reader); at; at = iobtNext(reader), ++it) {
    ASSERT_NE(it, model.end());
    EXPECT_EQ(Bytes(at, at + c.valueSize), it->second);
  }
  EXPECT_EQ(it, model.end());
  IOBTFreeCursor(reader);
  IOCloseFile(file);
}

TEST(BTreeFuzz, AgainstAnOrderedModel) {
  const FuzzCase cases[] = {
      {16, 512, 6000, 3000}, {12, 512, 6000, 1500}, {100, 4096, 4000, 2000},
      {16, 4096, 8000, 6000}, {100, 16384, 4000, 3000}, {12, 16384, 5000, 100000},
  };
  uint32_t seed = 1;
  for (const FuzzCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "value " << c.valueSize << " page " << c.pageSize);
    fuzz(c, seed++);
  }
}

// Loads keys 0, 2, 4, ... in order into a new tree and commits.
int32_t loadedTree(BTreeDatabase& db, uint32_t valueSize, uint32_t pageSize, uint64_t count) {
  const int32_t number = db.createTree(valueSize, pageSize);
  Change change(db, number);
  IOBTCursor* cursor = IOBTNewCursor(change.file);
  iobtRevalidate(cursor);
  for (uint64_t k = 0; k < count; ++k) IOBTInsertNext(cursor, makeValue(valueSize, 2 * k).data());
  IOBTFreeCursor(cursor);
  change.end(true);
  return number;
}

TEST(BTreeShapes, InOrderLoadingLeavesTwoShort) {
  BTreeDatabase db;
  const uint32_t c = (512 - 8) / 16;  // 31 values a leaf
  const int32_t one = loadedTree(db, 16, 512, c);
  IOFile* file = db.open(one);
  EXPECT_EQ(file->depth, 1);
  IOCloseFile(file);
  const int32_t two = loadedTree(db, 16, 512, c + 1);
  file = db.open(two);
  ASSERT_EQ(file->depth, 2);
  IOBTPage* root = pageRoot(file);
  EXPECT_EQ(pageUsed(root), 8 + 24u);
  IOBTPage* left = pageSonAt(file, root, 0);
  IOBTPage* right = pageSonAt(file, root, 1);
  EXPECT_EQ(pageUsed(left), (c - 2) * 16);
  EXPECT_EQ(pageUsed(right), 2 * 16u);
  EXPECT_EQ(keyOf(pageEntries(root) + 8), 2 * (c - 2));
  for (IOBTPage* page : {left, right, root}) cacheReleasePage(&file->tree->cache, page);
  EXPECT_EQ(walk(file).size(), c + 1);
  IOCloseFile(file);
}

TEST(BTreeShapes, FullLeafRotatesIntoItsLeftNeighbour) {
  BTreeDatabase db;
  const uint32_t c = 31;
  // Leaves of 29 and 2 values: fill the right one, then insert inside it.
  const int32_t number = loadedTree(db, 16, 512, c + 1);
  Change change(db, number);
  IOFile* file = change.file;
  for (uint64_t k = 2 * (c + 1); change.file->tree->valueCount < 29 + 1 + 31; k += 2)
    ASSERT_TRUE(iobtInsertKey(file, nullptr, makeValue(16, k).data(), makeValue(16, k).data()));
  EXPECT_EQ(file->depth, 2);
  // Both leaves are full apart from the left one's two places.
  const Bytes inside = makeValue(16, 2 * (c + 10) + 1);
  ASSERT_TRUE(iobtInsertKey(file, nullptr, inside.data(), inside.data()));
  IOBTPage* root = pageRoot(file);
  EXPECT_EQ(pageUsed(root), 8 + 24u);  // no split: still two leaves
  IOBTPage* left = pageSonAt(file, root, 0);
  EXPECT_GT(pageUsed(left), 29u * 16);
  cacheReleasePage(&file->tree->cache, left);
  cacheReleasePage(&file->tree->cache, root);
  EXPECT_EQ(walk(file).size(), 62u);
  // The cursor stands on the value after the inserted one.
  IOBTCursor* cursor = IOBTNewCursor(file);
  const Bytes another = makeValue(16, 2 * (c + 12) + 1);
  iobtSearch(cursor, nullptr, another.data());
  ASSERT_TRUE(iobtInsert(cursor, another.data()));
  ASSERT_NE(iobtCurrent(cursor), nullptr);
  EXPECT_EQ(keyOf(iobtCurrent(cursor)), 2 * (c + 13));
  IOBTFreeCursor(cursor);
  change.end(true);
}

TEST(BTreeShapes, InnerInsertRemoveAndCollapse) {
  BTreeDatabase db;
  const int32_t number = loadedTree(db, 16, 512, 32);  // root separator 58
  Change change(db, number);
  IOFile* file = change.file;
  IOBTCursor* cursor = IOBTNewCursor(file);
  // 57 sorts after every value of the left leaf: it takes the node's place
  // and 58 moves to the front of the right leaf.
  const Bytes v57 = makeValue(16, 57);
  EXPECT_FALSE(iobtSearch(cursor, nullptr, v57.data()));
  ASSERT_TRUE(iobtInsert(cursor, v57.data()));
  IOBTPage* root = pageRoot(file);
  EXPECT_EQ(keyOf(pageEntries(root) + 8), 57u);
  cacheReleasePage(&file->tree->cache, root);
  EXPECT_EQ(walk(file).size(), 33u);
  // A search for a node value lands on the node; removing it leaves the
  // cursor on its successor, now in the node.
  EXPECT_TRUE(iobtSearch(cursor, nullptr, v57.data()));
  EXPECT_TRUE(cursor->slots[cursor->depth - 1].page->node);
  ASSERT_TRUE(iobtRemoveCurrent(cursor));
  ASSERT_NE(iobtCurrent(cursor), nullptr);
  EXPECT_EQ(keyOf(iobtCurrent(cursor)), 58u);
  // Removing values down to one leaf drops the root: depth 1.
  while (iobtCount(file) > 20) {
    iobtFirst(cursor);
    ASSERT_TRUE(iobtRemoveCurrent(cursor));
  }
  EXPECT_EQ(file->depth, 1);
  EXPECT_EQ(walk(file).size(), 20u);
  // Removing the last value empties the tree and resets the cursor.
  while (iobtCount(file) > 0) {
    ASSERT_NE(iobtFirst(cursor), nullptr);
    ASSERT_TRUE(iobtRemoveCurrent(cursor));
  }
  EXPECT_EQ(file->depth, 0);
  EXPECT_EQ(file->tree->rootPage, nullptr);
  EXPECT_EQ(cursor->depth, 0);
  EXPECT_EQ(iobtFirst(cursor), nullptr);
  IOBTFreeCursor(cursor);
  change.end(true);
  IOFile* reopened = db.open(number);
  EXPECT_EQ(reopened->depth, 0);
  EXPECT_EQ(reopened->size, 0u);
  IOCloseFile(reopened);
}

TEST(BTreeShapes, MergeOnlyWithinTheReserve) {
  // Value size 100 on 4096-byte pages: 40 values a leaf, merged pages hold
  // at most 40 - ceil(2% of 40) = 39.
  BTreeDatabase db;
  const int32_t number = db.createTree(100, 4096);
  Change change(db, number);
  IOFile* file = change.file;
  for (uint64_t k = 0; k < 81; ++k) ASSERT_TRUE(iobtInsertKey(file, nullptr, makeValue(100, k).data(), makeValue(100, k).data()));
  // Remove from the front until two leaves could merge: left n + 1 + right.
  auto leaves = [&] {
    IOBTPage* root = pageRoot(file);
    const uint32_t n = root->node ? (pageUsed(root) - 8) / 108 + 1 : 1;
    cacheReleasePage(&file->tree->cache, root);
    return n;
  };
  const uint32_t before = leaves();
  ASSERT_GE(before, 2u);
  uint64_t next = 0;
  while (leaves() == before && iobtCount(file) > 0) {
    const uint32_t count = uint32_t(iobtCount(file));
    ASSERT_TRUE(iobtRemoveKey(file, nullptr, makeValue(100, next++).data()));
    // Never more than the limit in one page after a merge.
    if (leaves() < before) {
      EXPECT_LE(count - 1 - (leaves() - 1), 39u * leaves());
    }
  }
  walk(file);
  change.end(true);
}

TEST(BTreeCursors, PastTheEndStaleAndRemoved) {
  BTreeDatabase db;
  const int32_t number = loadedTree(db, 16, 512, 200);  // keys 0..398 even
  Change change(db, number);
  IOFile* file = change.file;
  IOBTCursor* a = IOBTNewCursor(file);
  IOBTCursor* b = IOBTNewCursor(file);
  // A key above every value: past the end, false; prev gives the last value.
  EXPECT_FALSE(iobtSearch(a, nullptr, makeValue(16, 1000).data()));
  EXPECT_TRUE(a->afterLast);
  EXPECT_EQ(iobtCurrent(a), nullptr);
  ASSERT_NE(iobtPrev(a), nullptr);
  EXPECT_EQ(keyOf(iobtCurrent(a)), 398u);
  // The first value estimates 0; a one-leaf tree's last estimates n - 1.
  iobtFirst(a);
  EXPECT_EQ(iobtEstimatePosition(a), 0u);
  // A new cursor steps to the first value while the stamps agree.
  ASSERT_NE(iobtNext(b), nullptr);
  EXPECT_EQ(keyOf(iobtCurrent(b)), 0u);
  // b stands on 100; another change makes it stale but 100 is still there.
  iobtSearch(b, nullptr, makeValue(16, 100).data());
  ASSERT_TRUE(iobtInsertKey(file, nullptr, makeValue(16, 101).data(), makeValue(16, 101).data()));
  ASSERT_NE(iobtNext(b), nullptr);
  EXPECT_EQ(keyOf(iobtCurrent(b)), 101u);
  // a removes b's value: b's next gives null once and then stands on 102.
  iobtSearch(a, nullptr, makeValue(16, 101).data());
  ASSERT_TRUE(iobtRemoveCurrent(a));
  EXPECT_EQ(keyOf(iobtCurrent(a)), 102u);
  EXPECT_EQ(iobtNext(b), nullptr);
  EXPECT_EQ(keyOf(iobtCurrent(b)), 102u);
  ASSERT_NE(iobtNext(b), nullptr);
  EXPECT_EQ(keyOf(iobtCurrent(b)), 104u);
  // A never-positioned cursor counts as past the end once the stamp moved.
  IOBTCursor* c = IOBTNewCursor(file);
  ASSERT_TRUE(iobtRemoveKey(file, nullptr, makeValue(16, 0).data()));
  EXPECT_EQ(iobtNext(c), nullptr);
  // Runs hand out values in place up to the end of their leaf.
  uint32_t bytes = 0;
  const uint8_t* run = iobtFirstRun(a, &bytes);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(bytes % 16, 0u);
  EXPECT_GT(bytes, 0u);
  uint64_t seen = bytes / 16;
  for (;;) {
    run = iobtNextRun(a, &bytes);
    if (!run) break;
    seen += bytes / 16;
  }
  EXPECT_EQ(seen, iobtCount(file));
  // Estimates grow along the tree.
  iobtSearch(a, nullptr, makeValue(16, 200).data());
  const uint64_t middle = iobtEstimatePosition(a);
  EXPECT_GT(middle, 60u);
  EXPECT_LT(middle, 140u);
  for (IOBTCursor* cursor : {a, b, c}) IOBTFreeCursor(cursor);
  change.end(true);
}

// Copy-on-write: one changed leaf of a depth-3 tree writes the leaf, then
// its father, then the root, each to new blocks.
TEST(BTreeCommit, SonsBeforeFathers) {
  BTreeDatabase db(iotest::IOTestDriverCreate);
  const int32_t number = loadedTree(db, 16, 512, 2000);
  Change change(db, number);
  IOFile* file = change.file;
  ASSERT_EQ(file->depth, 3);
  const IOBlockIndex oldRoot = stripIndex(file->root);
  iotest::IOTestDriver& driver = iotest::testDriverOf(db.system()->driver);
  const size_t before = driver.events().size();
  ASSERT_TRUE(iobtRemoveKey(file, nullptr, makeValue(16, 2000).data()));
  EXPECT_EQ(file->tree->dirtyCount, 3u);
  IOBTCursor* cursor = IOBTNewCursor(file);
  iobtSearch(cursor, nullptr, makeValue(16, 2002).data());
  ASSERT_EQ(cursor->depth, 3);
  IOBTPage* path[3] = {cursor->slots[0].page, cursor->slots[1].page, cursor->slots[2].page};
  for (IOBTPage* page : path) cacheRetainPage(&file->tree->cache, page);
  IOBTFreeCursor(cursor);
  // The commit writes the three pages through the file's transaction.
  pthread_mutex_lock(file->mutex);
  pthread_mutex_lock(db.system()->mutex);
  EXPECT_TRUE(IOBTCommitPages(file));
  pthread_mutex_unlock(db.system()->mutex);
  pthread_mutex_unlock(file->mutex);
  std::vector<IOBlockIndex> written;
  const auto events = driver.events();
  for (size_t i = before; i < events.size(); ++i)
    if (events[i].kind == iotest::EventKind::Write) written.push_back(stripIndex(events[i].index));
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], path[2]->index);
  EXPECT_EQ(written[1], path[1]->index);
  EXPECT_EQ(written[2], path[0]->index);
  EXPECT_NE(path[0]->index, oldRoot);
  EXPECT_EQ(stripIndex(file->root), path[0]->index);
  for (IOBTPage* page : path) cacheReleasePage(&file->tree->cache, page);
  expectClean(file);
  change.end(true);
}

TEST(BTreeCommit, RollbackReadsTheCommittedTreeAgain) {
  BTreeDatabase db;
  const int32_t number = loadedTree(db, 16, 512, 1000);
  Change change(db, number);
  for (uint64_t k = 0; k < 300; ++k) ASSERT_TRUE(iobtRemoveKey(change.file, nullptr, makeValue(16, 6 * k).data()));
  for (uint64_t k = 0; k < 300; ++k) iobtInsertKey(change.file, nullptr, makeValue(16, 6 * k + 1).data(), makeValue(16, 6 * k + 1).data());
  // A small cache writes dirty pages early.
  cacheSetParameters(change.file, 2, 4, 10);
  EXPECT_GT(change.file->tree->cache.writes, 0u);
  // With buffers dropped, neighbours are looked at before they are read.
  for (uint64_t k = 300; k < 333; ++k) ASSERT_TRUE(iobtRemoveKey(change.file, nullptr, makeValue(16, 6 * k).data()));
  const IOBTCache& cache = change.file->tree->cache;
  EXPECT_GT(cache.lookats + cache.accesses, 0u);
  change.end(false);
  IOFile* file = db.open(number);
  std::vector<uint64_t> keys = walk(file);
  ASSERT_EQ(keys.size(), 1000u);
  for (uint64_t k = 0; k < 1000; ++k) EXPECT_EQ(keys[k], 2 * k);
  expectClean(file);
  IOCloseFile(file);
}

TEST(BTreeCommit, CacheFlushAndPreload) {
  BTreeDatabase db;
  const int32_t number = loadedTree(db, 16, 512, 3000);
  Change change(db, number);
  IOFile* file = change.file;
  cacheSetParameters(file, 8, 40, 50);
  for (uint64_t k = 0; k < 50; ++k) iobtInsertKey(file, nullptr, makeValue(16, 82 * k + 1).data(), makeValue(16, 82 * k + 1).data());
  cacheFlushPages(file);
  IOBTStatistics s{};
  cacheStatistics(file, &s);
  EXPECT_EQ(s.allocatedBlocks, 0u);
  EXPECT_EQ(s.cleanPages + s.dirtyPages + s.detachedPages, 0u);
  EXPECT_GT(s.writes, 0u);
  change.end(true);
  IOFile* reopened = db.open(number);
  const uint32_t loaded = cachePreload(reopened);
  EXPECT_GE(loaded, 8u);
  EXPECT_LE(loaded, 40u + 1);
  EXPECT_EQ(walk(reopened).size(), 3050u);
  IOCloseFile(reopened);
}

TEST(BTreePageSize, ChangeKeepsEveryValueAndCancelKeepsTheOldTree) {
  BTreeDatabase db;
  const uint64_t count = 100000;
  const int32_t number = loadedTree(db, 16, 512, count);
  {
    // Cancelled midway by the flag, read after each value.
    Change change(db, number);
    struct Flag {
      static int compare(void* argument, const void* key, const void* value) {
        auto* calls = static_cast<int*>(argument);
        if (++calls[0] > 200) calls[1] = 1;
        return compareKeys(nullptr, key, value);
      }
    };
    int state[2] = {0, 0};
    change.file->tree->compare = Flag::compare;
    change.file->tree->compareArgument = state;
    EXPECT_FALSE(ioChangePageSize(change.file, 16384, &state[1]));
    EXPECT_EQ(change.file->tree->pageSize, 512u);
    change.file->tree->compare = compareKeys;
    change.file->tree->compareArgument = nullptr;
    EXPECT_EQ(walk(change.file).size(), count);
    change.end(true);
  }
  Change change(db, number);
  EXPECT_TRUE(ioChangePageSize(change.file, 512, nullptr));  // the current size
  EXPECT_TRUE(ioChangePageSize(change.file, 16384, nullptr));
  EXPECT_EQ(change.file->tree->pageSize, 16384u);
  change.end(true);
  db.reopen();
  IOFile* file = db.open(number);
  EXPECT_EQ(file->depth, 2);
  IOBTPage* root = pageRoot(file);
  EXPECT_EQ(root->size, 16384u);
  cacheReleasePage(&file->tree->cache, root);
  std::vector<uint64_t> keys = walk(file);
  ASSERT_EQ(keys.size(), count);
  for (uint64_t k = 0; k < count; k += 997) EXPECT_EQ(keys[k], 2 * k);
  IOCloseFile(file);
}

TEST(BTreeCipher, PagesAreEncipheredValueByValue) {
  const char* key = "XOR 00000a1b 00112233445566778899aabbccddeeff";
  BTreeDatabase db(IOPlainDriverCreate, key);
  const int32_t number = loadedTree(db, 16, 512, 100);
  IOFile* file = db.open(number);
  ASSERT_EQ(file->depth, 2);
  // Raw root page: plain header and son references, enciphered values.
  uint8_t raw[512];
  ASSERT_EQ(IODriverRead(db.system()->driver, raw, 512, stripIndex(file->root)), 1);
  IOBTPage* root = pageRoot(file);
  EXPECT_EQ(std::memcmp(raw, root->buffer, 8), 0);
  const uint32_t values = (pageUsed(root) - 8) / 24;
  for (uint32_t i = 0; i <= values; ++i) EXPECT_EQ(std::memcmp(raw + 8 + 24 * i, root->buffer + 8 + 24 * i, 8), 0);
  EXPECT_NE(std::memcmp(raw + 16, root->buffer + 16, 16), 0);
  IOBTPage* leaf = pageSonAt(file, root, 0);
  uint8_t rawLeaf[512];
  ASSERT_EQ(IODriverRead(db.system()->driver, rawLeaf, 512, leaf->index), 1);
  EXPECT_EQ(std::memcmp(rawLeaf, leaf->buffer, 8), 0);
  EXPECT_NE(std::memcmp(rawLeaf + 8, leaf->buffer + 8, 16), 0);
  cacheReleasePage(&file->tree->cache, leaf);
  cacheReleasePage(&file->tree->cache, root);
  IOCloseFile(file);
  // A fresh file object after a reopen reads the same values.
  db.reopen();
  file = db.open(number);
  std::vector<uint64_t> keys = walk(file);
  ASSERT_EQ(keys.size(), 100u);
  for (uint64_t k = 0; k < 100; ++k) EXPECT_EQ(keys[k], 2 * k);
  IOCloseFile(file);
}

// A crash while a large tree commits reopens as the previous committed tree.
// (20k values on 512-byte pages stand for a million: the same depth-3 tree
// shape and commit path, fast under the sanitizers.)
TEST(BTreeCrash, CommitInterruptedKeepsThePreviousTree) {
  qvtest::TempDir dir;
  const std::string path = dir.path() + "/db";
  int32_t number = 0;
  {
    char* m = nullptr;
    IOSystem* system = ioCreateSystemWithDriver(path.c_str(), IOServerUserMagic, nullptr, iotest::IOTestDriverCreate, &m);
    ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOCreateBTreeFile(t, 6, 16, nullptr, compareKeys, 0);
    number = IOFileNumber(file);
    IOBTCursor* cursor = IOBTNewCursor(file);
    iobtRevalidate(cursor);
    for (uint64_t k = 0; k < 10000; ++k) IOBTInsertNext(cursor, makeValue(16, 2 * k).data());
    IOBTFreeCursor(cursor);
    IOCloseFile(file);
    IOCommitTransaction(t, 1);
    // The second commit crashes half-way through its page writes.
    t = IONewTransaction(system);
    file = IOOpenFileWithCallbacks(system, number, nullptr, compareKeys);
    IOConnect(t, file);
    // A cache that holds every page: the commit writes them all.
    cacheSetParameters(file, 1 << 20, 1 << 20, 100);
    for (uint64_t k = 0; k < 10000; ++k) iobtInsertKey(file, nullptr, makeValue(16, 2 * k + 1).data(), makeValue(16, 2 * k + 1).data());
    iotest::IOTestDriver& driver = iotest::testDriverOf(system->driver);
    driver.crashAt(driver.eventCount() + 300, iotest::CrashPlan::powerLoss(7));
    IOCloseFile(file);
    IOCommitTransaction(t, 1);
    EXPECT_TRUE(driver.crashed());
    IOReleaseSystem(system);
  }
  char* m = nullptr;
  IOSystem* system = ioOpenSystem(path.c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m);
  ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
  IOFile* file = IOOpenFileWithCallbacks(system, number, nullptr, compareKeys);
  ASSERT_NE(file, nullptr);
  std::vector<uint64_t> keys = walk(file);
  ASSERT_EQ(keys.size(), 10000u);
  for (uint64_t k = 0; k < 10000; ++k) EXPECT_EQ(keys[k], 2 * k);
  IOCloseFile(file);
  IOReleaseSystem(system);
}

}  // namespace

namespace {

TEST(BTreeWholeTree, RewriteMarksEveryPageAndCommitsItAgain) {
  BTreeDatabase db;
  const int32_t number = loadedTree(db, 16, 512, 2000);
  Change change(db, number);
  IOFile* file = change.file;
  ASSERT_EQ(file->depth, 3);
  // An empty tree's moves and a tree all in its zone move nothing.
  EXPECT_EQ(IOBTMovePages(file), 0u);
  EXPECT_EQ(file->tree->dirtyCount, 0u);
  const IOBlockIndex oldRoot = stripIndex(file->root);
  // A cache that keeps every page (a smaller one writes dropped pages early).
  cacheSetParameters(file, 1 << 20, 1 << 20, 100);
  EXPECT_TRUE(IOBTRewritePages(file, nullptr));
  // Every page dirty, every node counting all its sons, only leaves queued.
  uint64_t pages = 0;
  std::vector<IOBTPage*> stack{pageRoot(file)};
  while (!stack.empty()) {
    IOBTPage* page = stack.back();
    stack.pop_back();
    ++pages;
    EXPECT_TRUE(page->dirty);
    EXPECT_TRUE(isNilIndex(page->index));
    if (page->node) {
      const uint32_t sons = (pageUsed(page) - 8) / 24 + 1;
      EXPECT_EQ(page->dirtySons, sons);
      EXPECT_EQ(page->dirtyNext, nullptr);
      for (uint32_t i = 0; i < sons; ++i) stack.push_back(pageSonAt(file, page, i));
    } else {
      EXPECT_NE(page->dirtyNext, nullptr);
    }
    cacheReleasePage(&file->tree->cache, page);
  }
  EXPECT_EQ(file->tree->dirtyCount, pages);
  change.end(true);
  IOFile* reopened = db.open(number);
  EXPECT_NE(stripIndex(reopened->root), oldRoot);
  EXPECT_EQ(walk(reopened).size(), 2000u);
  IOCloseFile(reopened);
}

TEST(BTreeWholeTree, RewriteStopsAtTheCancelFlag) {
  BTreeDatabase db;
  const int32_t number = loadedTree(db, 16, 512, 2000);
  Change change(db, number);
  const int cancel = 1;
  EXPECT_FALSE(IOBTRewritePages(change.file, &cancel));
  change.end(false);
  IOFile* file = db.open(number);
  EXPECT_EQ(walk(file).size(), 2000u);
  IOCloseFile(file);
}

TEST(BTreeWholeTree, DeletedTreeGivesItsBlocksBack) {
  BTreeDatabase db;
  IOSystem* system = db.system();
  const int32_t number = loadedTree(db, 16, 512, 3000);
  IOFile* file = db.open(number);
  const uint64_t treeBytes = file->size;
  EXPECT_GT(treeBytes, 3000u * 16);
  IOCloseFile(file);
  const uint64_t before = IOPAllocatedBlocks(ioSystemPartition(system, 0));
  Change change(db, number);
  EXPECT_TRUE(IOUnlinkFile(change.file));
  change.end(true);
  // Freed blocks reach the partition once no version can read them.
  for (int i = 0; i < 3; ++i) {
    IOTransaction* t = IONewTransaction(system);
    IOFile* plain = IOCreateFile(t, 1, 0);
    IOCloseFile(plain);
    IOCommitTransaction(t, 1);
    IOWaitFlusherIdle(system);
  }
  const uint64_t after = IOPAllocatedBlocks(ioSystemPartition(system, 0));
  EXPECT_LT(after + treeBytes / 512 - 16, before + 1) << before << " " << after;
}

TEST(BTreeCacheDeathTest, PageWithAnotherUsedCountEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BTreeDatabase db;
  const int32_t number = loadedTree(db, 16, 512, 200);
  IOFile* file = db.open(number);
  IOBTPage* root = pageRoot(file);
  IOBTPage* leaf = pageSonAt(file, root, 0);
  cacheReleasePage(&file->tree->cache, leaf);
  cacheFlushPages(file);
  ASSERT_EQ(leaf->buffer, nullptr);
  leaf->knownUsed += 16;
  EXPECT_DEATH(cacheRetainPage(&file->tree->cache, leaf), "cacheReadPage: Unexpected count");
  leaf->knownUsed -= 16;
  cacheReleasePage(&file->tree->cache, root);
  IOCloseFile(file);
}

TEST(BTreeCommit, DirtyLeafDroppedEarlyIsWrittenOnce) {
  BTreeDatabase db;
  const int32_t number = loadedTree(db, 16, 512, 2000);
  Change change(db, number);
  IOFile* file = change.file;
  ASSERT_TRUE(iobtRemoveKey(file, nullptr, makeValue(16, 1000).data()));
  IOBTCursor* cursor = IOBTNewCursor(file);
  iobtSearch(cursor, nullptr, makeValue(16, 1002).data());
  IOBTPage* leaf = cursor->slots[cursor->depth - 1].page;
  cacheRetainPage(&file->tree->cache, leaf);
  IOBTFreeCursor(cursor);
  cacheReleasePage(&file->tree->cache, leaf);
  // Dropping every buffer writes the dirty leaf now, to new blocks.
  const uint64_t writes = file->tree->cache.writes;
  cacheFlushPages(file);
  EXPECT_TRUE(leaf->written);
  EXPECT_FALSE(isNilIndex(leaf->index));
  const IOBlockIndex early = leaf->index;
  EXPECT_GT(file->tree->cache.writes, writes);
  // Changed again: written again to the same blocks at commit; its father
  // and the root, written by the flush and unchanged since, are not.
  ASSERT_TRUE(iobtRemoveKey(file, nullptr, makeValue(16, 1002).data()));
  EXPECT_FALSE(leaf->written);
  const uint64_t beforeCommit = file->tree->cache.writes;
  {
    KSMutexGuard fileGuard(file->mutex);
    KSMutexGuard guard(db.system()->mutex);
    EXPECT_TRUE(IOBTCommitPages(file));
  }
  EXPECT_EQ(leaf->index, early);
  EXPECT_EQ(file->tree->cache.writes - beforeCommit, 1u);
  change.end(true);
}

}  // namespace

namespace {

// Pages of another size than the file's: grown when entries are added,
// shrunk when their entries fit after a removal.
TEST(BTreePageSize, OldPagesGrowAndShrinkInPlace) {
  BTreeDatabase db;
  const int32_t number = loadedTree(db, 16, 512, 2000);
  std::set<uint64_t> model;
  for (uint64_t k = 0; k < 2000; ++k) model.insert(2 * k);
  std::mt19937_64 random(5);
  auto sizes = [](IOFile* file) {
    std::set<uint32_t> seen;
    std::vector<IOBTPage*> stack{pageRoot(file)};
    while (!stack.empty()) {
      IOBTPage* page = stack.back();
      stack.pop_back();
      seen.insert(page->size);
      if (page->node)
        for (uint32_t i = 0; i <= (pageUsed(page) - 8) / 24; ++i) stack.push_back(pageSonAt(file, page, i));
      cacheReleasePage(&file->tree->cache, page);
    }
    return seen;
  };
  for (uint32_t size : {4096u, 512u}) {
    Change change(db, number);
    ASSERT_TRUE(ioSetPageSize(change.file, size));
    for (int i = 0; i < 3000; ++i) {
      const uint64_t key = random() % 8000;
      const Bytes v = makeValue(16, key);
      if (random() % 2) {
        EXPECT_EQ(iobtInsertKey(change.file, nullptr, v.data(), v.data()), model.insert(key).second);
      } else {
        EXPECT_EQ(iobtRemoveKey(change.file, nullptr, v.data()), model.erase(key) == 1);
      }
    }
    EXPECT_EQ(walk(change.file), std::vector<uint64_t>(model.begin(), model.end()));
    EXPECT_TRUE(sizes(change.file).count(size));
    change.end(true);
  }
  IOFile* file = db.open(number);
  EXPECT_EQ(walk(file), std::vector<uint64_t>(model.begin(), model.end()));
  IOCloseFile(file);
}

}  // namespace

namespace {

// Clean pages under a rolled-back node wait detached with their buffers and
// are taken over when the committed node is read again.
TEST(BTreeCommit, RollbackKeepsCleanSonsAsDetachedTwins) {
  BTreeDatabase db;
  const int32_t number = loadedTree(db, 16, 512, 800);
  Change parameters(db, number);
  cacheSetParameters(parameters.file, 1 << 20, 1 << 20, 100);
  parameters.end(true);
  Change change(db, number);
  IOFile* file = change.file;
  ASSERT_EQ(walk(file).size(), 800u);  // every page loaded
  ASSERT_TRUE(iobtRemoveKey(file, nullptr, makeValue(16, 700).data()));
  IOFile* again = db.open(number);  // keeps the object past the rollback
  ASSERT_EQ(again, file);
  change.end(false);
  IOBTStatistics s{};
  cacheStatistics(file, &s);
  EXPECT_GT(s.detachedCached, 10u);
  EXPECT_EQ(s.dirtyPages, 0u);
  const uint64_t reads = s.reads;
  // The committed root is read again; its sons come back from the twins.
  EXPECT_EQ(walk(again).size(), 800u);
  cacheStatistics(again, &s);
  EXPECT_GT(s.pageHits, 10u);
  EXPECT_GT(s.nodeHits, 10u);
  EXPECT_LT(s.reads - reads, 5u);
  IOCloseFile(again);
}

}  // namespace
