/*
 * Drives the paged B-tree with 32-bit big-endian words over the page cache, and checks it through
 * its cursors, its raw page words and the printed output of kspbCheck. A Fixture builds a tree on
 * an in-memory file; a test inserts keys, positions a cursor to find, step or remove, then reads
 * pages back as words to see what a split or merge left. Damage tests write into cached pages
 * directly, and cases that must abort run in a child process whose output and signal are examined.
 * The last part replays random operations against a std::set, with commits, rollbacks and reopens
 * mixed in. Cursors are released before a discard or before their tree goes, since a page they
 * still hold would get in the way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "KSPageAccess.h"
#include "KSPagedBTree.h"
#include "PageFileOwner.h"
#include "QVTestSupport.h"

using qvtest::PageFile;

namespace {

// Elements: a big-endian 32-bit key and a payload word (S = 8, W = 2); the
// search key is the key word alone.
int compareKeys(void*, const void* key, const void* element, int) {
  // Compared, not subtracted: keys use the full 32 bits, so 0 minus 0xFFFFFFFF would wrap to 1 and
  // read as greater.
  uint32_t a = load_be32(key), b = load_be32(element);
  return a < b ? -1 : a > b ? 1 : 0;
}

// The key word comes first, so the same bytes can be handed over both as a search key and as a
// whole element.
struct Element {
  uint8_t bytes[8];
  explicit Element(uint32_t key, uint32_t payload) {
    store_be32(bytes, key);
    store_be32(bytes + 4, payload);
  }
  // The payload follows from the key, so a test can tell from the key alone which payload belongs
  // to it: key 5 carries 35, key 64 carries 448.
  explicit Element(uint32_t key) : Element(key, key * 7) {}
};

// A null element, which is what a cursor past either end gives, becomes UINT32_MAX, so end
// positions compare like ordinary keys. No test here may therefore insert that key.
uint32_t keyOf(const void* element) { return element ? load_be32(element) : UINT32_MAX; }

// The file starts empty with no free page, so a tree's first page lies at position 0 unless a test
// moves endPosition. The default cache is far larger than the small trees need; the differential
// run passes small ones to force pages out.
KSPageAccessParameters settingsFor(uint32_t pageSize, uint32_t cachePages = 100000) {
  return {pageSize, 0, cachePages, 100, cachePages, kKSPageAccessNoPage, 0};
}

// A tree over an in-memory file, with write-back closed.
struct Fixture {
  // The destructor body runs before the members are destroyed, so the tree is released while the
  // file under it still exists.
  PageFile file;
  // Borrowed once the constructor has run: it gives up its own reference, so this pointer is good
  // only as long as the tree lives.
  KSPageAccess* access;
  KSPagedBTree* tree;
  explicit Fixture(uint32_t pageSize, uint32_t elementSize = 8) {
    access = file.open(settingsFor(pageSize));
    tree = kspbCreate(access, elementSize, nullptr, compareKeys);
    kspaRelease(access);  // the tree holds it
  }
  ~Fixture() { kspbRelease(tree); }
  bool insert(uint32_t key) {
    Element e(key);
    // A result of 0 means an equal key was already there, so false stands for a refused duplicate.
    return kspbInsert(tree, e.bytes, e.bytes) == 1;
  }
  // Every element in order, by a walk of a fresh cursor.
  std::vector<uint32_t> keys() {
    std::vector<uint32_t> out;
    KSPagedBTreeCursor* c = kspbCreateCursor(tree);
    for (void* e = kspbCursorFirst(c); e; e = kspbCursorNext(c)) out.push_back(keyOf(e));
    kspbReleaseCursor(c, 1);
    return out;
  }
  // The words of a cached page, decoded.
  std::vector<uint32_t> words(uint32_t position) {
    // Word 0 of a page is the number of words in use after it, and the result keeps the page's own
    // indexes. With two-word elements, leaf element i starts at index 1 + 2i; a node has its
    // children at 1, 4, 7 and its keys at 2, 5. The count must fit the page, so call this before
    // damaging it. The result is a copy, and no page stays retained.
    uint8_t* page = kspaGetPage(access, position);
    uint32_t n = load_be32(page);
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i <= n; ++i) out.push_back(load_be32(page + 4 * i));
    kspaReleasePage(access, page);
    return out;
  }
  // On a free page the first word is the link to the next free page, which is how the tests walk
  // the free list.
  uint32_t firstWord(uint32_t position) {
    uint8_t* page = kspaGetPage(access, position);
    uint32_t w = load_be32(page);
    kspaReleasePage(access, page);
    return w;
  }
  // Elements in the subtree of the page at a level (the root is level 1).
  uint32_t elementsUnder(uint32_t position, uint32_t level) {
    // Each child is followed by a key except the last, so the loop adds one per child and takes
    // one back at the end. For a root with count 4, x is 0 and 3; leaves of 32 and 31 elements
    // give 32 + 1 + 31 + 1 - 1 = 64.
    std::vector<uint32_t> w = words(position);
    if (level == tree->depth) return w[0] / tree->units;
    uint32_t n = 0;
    for (uint32_t x = 0; x < w[0]; x += tree->units + 1) n += elementsUnder(w[1 + x], level + 1) + 1;
    return n - 1;
  }
  std::string check() {
    // kspbCheck prints its faults to stdout, and gtest allows one stdout capture at a time, so
    // this must not be called inside another one. A sound tree gives an empty string; text printed
    // by a passing check would still show up in the comparison.
    testing::internal::CaptureStdout();
    int ok = kspbCheck(tree, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    return ok ? out : "FAILED " + out;
  }
};

// Both ends are included when the step lands on them: range(2, 126, 2) gives 63 keys.
std::vector<uint32_t> range(uint32_t from, uint32_t to, uint32_t step = 1) {
  std::vector<uint32_t> out;
  for (uint32_t k = from; k <= to; k += step) out.push_back(k);
  return out;
}

TEST(PagedBTree, CapacitiesFollowPageAndElementSize) {
  struct Case {
    uint32_t pageSize, elementSize, leaf, node;
  };
  // After the count word a leaf has P - 4 bytes for elements of W words, and a node also gives 4
  // bytes to its first child. For 512 and 8, W is 2: 508 / 8 = 63 and 504 / 12 = 42. Size 5 rounds
  // up to the same two words; size 12 gives 508 / 12 = 42 and 504 / 16 = 31.
  const Case cases[] = {{512, 8, 63, 42}, {512, 5, 63, 42}, {512, 12, 42, 31}, {512, 4, 127, 63}, {64, 8, 7, 4}, {4096, 12, 341, 255}};
  for (const Case& c : cases) {
    Fixture f(c.pageSize, c.elementSize);
    EXPECT_EQ(f.tree->units, (c.elementSize + 3) / 4);
    EXPECT_EQ(f.tree->leafCapacity, c.leaf) << c.pageSize << "/" << c.elementSize;
    EXPECT_EQ(f.tree->nodeCapacity, c.node) << c.pageSize << "/" << c.elementSize;
  }
}

// A full root leaf of 63 elements (2, 4, ..., 126) splits at the 64th
// insertion into 31 + 31 around element 31 (key 64), the new element joining
// its side.
TEST(PagedBTree, SixtyFourthInsertionSplitsTheRootLeaf) {
  struct Case {
    uint32_t key;
    uint32_t leftSize, rightSize;
  };
  // Elements 0 to 30 hold keys 2 to 62, element 31 holds 64 and the rest 66 to 126. Keys 1 and 63
  // join the left half at its two ends, 65 and 127 the right half at its two ends, so each edge of
  // both leaves is tried.
  const Case cases[] = {{1, 32, 31}, {63, 32, 31}, {65, 31, 32}, {127, 31, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Fixture f(512);
    for (uint32_t k = 2; k <= 126; k += 2) ASSERT_TRUE(f.insert(k));
    EXPECT_EQ(f.tree->depth, 1u);
    // 63 elements of two words each; the count is in words, not elements.
    EXPECT_EQ(f.words(f.tree->root)[0], 126u);
    ASSERT_TRUE(f.insert(c.key));
    EXPECT_EQ(f.tree->depth, 2u);
    EXPECT_EQ(f.tree->count, 64u);
    std::vector<uint32_t> root = f.words(f.tree->root);
    // The count, the left child, the key's two words and the right child.
    ASSERT_EQ(root.size(), 5u);
    EXPECT_EQ(root[0], 4u) << "one key: W + 2 words";
    EXPECT_EQ(root[2], 64u);
    EXPECT_EQ(root[3], 64u * 7);
    std::vector<uint32_t> left = f.words(root[1]), right = f.words(root[4]);
    EXPECT_EQ(left[0], 2 * c.leftSize);
    EXPECT_EQ(right[0], 2 * c.rightSize);
    EXPECT_EQ(left[1], c.key == 1 ? 1u : 2u);
    // The last word of a leaf is the payload of its last element, so the key is the one before it.
    EXPECT_EQ(right[right.size() - 2], c.key == 127 ? 127u : 126u);
    EXPECT_EQ(f.check(), "");
  }
}

TEST(PagedBTree, PagesReachTheFileAsBigEndianWords) {
  Fixture f(64);
  // The payloads are the keys times 7, 0x070E151C and 0x232A3138; all their bytes differ, so a
  // swapped byte order could not go unnoticed.
  for (uint32_t k : {0x01020304u, 0x05060708u}) ASSERT_TRUE(f.insert(k));
  KSPagedBTreeHandle h;
  kspbCommitHandle(f.tree, &h);
  kspaFlush(f.access, nullptr);
  // One leaf is the whole tree, and the file grows by just that page.
  ASSERT_EQ(f.file.bytes.size(), 64u);
  const uint8_t expected[] = {0, 0, 0, 4,  1, 2, 3, 4,  0x07, 0x0e, 0x15, 0x1c,
                              5, 6, 7, 8,  0x23, 0x2a, 0x31, 0x38};
  std::vector<uint8_t> head(f.file.bytes.begin(), f.file.bytes.begin() + sizeof expected);
  EXPECT_EQ(head, std::vector<uint8_t>(expected, expected + sizeof expected));
  EXPECT_EQ(std::vector<uint8_t>(f.file.bytes.begin() + sizeof expected, f.file.bytes.end()),
            std::vector<uint8_t>(64 - sizeof expected, 0))
      << "words past n are clear";
}

TEST(PagedBTree, EmptyTreeAndFirstInsertion) {
  Fixture f(512);
  // An empty tree also has root 0, so the first page is moved away from position 0 to let the root
  // checks below tell a real page from no page.
  f.access->endPosition = 3 * 512;  // the first page the tree gets
  KSPagedBTreeCursor* c = kspbCreateCursor(f.tree);
  Element e(5);
  EXPECT_EQ(kspbCursorFind(c, e.bytes, 0), 0);
  EXPECT_EQ(kspbCursorCurrent(c), nullptr);
  EXPECT_EQ(kspbCursorFirst(c), nullptr);
  EXPECT_EQ(kspbCursorLast(c), nullptr);
  EXPECT_EQ(kspbCursorNext(c), nullptr);
  EXPECT_EQ(kspbCursorPrevious(c), nullptr);
  // With no element under the cursor a removal answers 0 and changes nothing; it is not an error.
  EXPECT_EQ(kspbCursorRemove(c), 0);
  EXPECT_EQ(kspbCount(f.tree), 0u);
  EXPECT_EQ(f.check(), "");
  ASSERT_TRUE(f.insert(5));
  EXPECT_EQ(f.tree->depth, 1u);
  EXPECT_EQ(f.tree->root, 3u * 512);
  EXPECT_EQ(kspbCount(f.tree), 1u);
  EXPECT_FALSE(kspbCursorIsValid(c));
  // A refused duplicate must leave the time stamp alone, because a new stamp would make cursors
  // stale although nothing moved.
  int32_t stamp = f.tree->timeStamp;
  Element same(5, 999);
  EXPECT_EQ(kspbInsert(f.tree, same.bytes, same.bytes), 0);
  EXPECT_EQ(f.tree->timeStamp, stamp);
  EXPECT_EQ(kspbCount(f.tree), 1u);
  // A find may start from a stale cursor, since it searches from the root again. Stepping or
  // removing through one is fatal, as StaleCursorIsFatal shows.
  EXPECT_EQ(kspbCursorFind(c, e.bytes, 0), 1);
  EXPECT_EQ(load_be32(static_cast<uint8_t*>(kspbCursorCurrent(c)) + 4), 35u) << "the first element stays";
  ASSERT_EQ(kspbCursorRemove(c), 1);
  EXPECT_EQ(f.tree->depth, 0u);
  EXPECT_EQ(f.tree->root, 0u);
  // In an empty tree the cursor is at both ends at once and holds no page.
  EXPECT_EQ(c->atEnd, 1u);
  EXPECT_EQ(c->atBeginning, 1u);
  EXPECT_EQ(c->stackDepth, 0);
  EXPECT_EQ(f.access->freeListHead, 3u * 512) << "the last page went to the free list";
  kspbReleaseCursor(c, 1);
  EXPECT_EQ(f.check(), "");
}

// Inserting after the last element of a leaf that is not the rightmost puts
// the new element into the inner node; the key it replaced moves to the front
// of the leftmost leaf right of it.
TEST(PagedBTree, InsertionAtAnInnerPosition) {
  Fixture f(512);
  for (uint32_t k = 2; k <= 126; k += 2) ASSERT_TRUE(f.insert(k));
  // The 64th element splits the leaf: 1, 2, 4, ..., 62 go left, 64 moves up to the root, and 66 to
  // 126 stay right.
  ASSERT_TRUE(f.insert(1));
  // Key 63 falls between 62 and the inner key 64, so the find stops at the inner key. 63 takes its
  // place there, and 64 goes to the front of the right leaf, which grows from 31 to 32 elements.
  ASSERT_TRUE(f.insert(63));
  std::vector<uint32_t> root = f.words(f.tree->root);
  EXPECT_EQ(root[2], 63u);
  EXPECT_EQ(f.words(root[1]).back(), 62u * 7) << "the left leaf is unchanged";
  std::vector<uint32_t> right = f.words(root[4]);
  EXPECT_EQ(right[1], 64u);
  EXPECT_EQ(right[0], 2u * 32);
  EXPECT_EQ(f.check(), "");
}

// From the split state (1, 2, 4, ..., 126 with 64 in the root) any removal
// lets the two leaves merge, whether the element lay in a leaf or was the
// inner key; the cursor then stands on the element that followed.
TEST(PagedBTree, RemovalMergesLeavesAndCollapsesTheRoot) {
  struct Case {
    uint32_t key, follower;
  };
  // Each removal leaves 64 - 1 = 63 elements, exactly one full leaf, so the two leaves and the key
  // between them fit in a single page.
  const Case cases[] = {{1, 2}, {62, 64}, {64, 66}, {66, 68}, {126, UINT32_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Fixture f(512);
    std::vector<uint32_t> model = range(2, 126, 2);
    model.insert(model.begin(), 1);
    for (uint32_t k : model) ASSERT_TRUE(f.insert(k));
    ASSERT_EQ(f.tree->depth, 2u);
    // Read before the removal, because the merge empties this root. Word 4 is the right child: the
    // merge keeps the left page and frees the right one.
    uint32_t freedPage = f.words(f.tree->root)[4];
    KSPagedBTreeCursor* cur = kspbCreateCursor(f.tree);
    Element e(c.key);
    ASSERT_EQ(kspbCursorFind(cur, e.bytes, 0), 1);
    ASSERT_EQ(kspbCursorRemove(cur), 1);
    EXPECT_EQ(keyOf(kspbCursorCurrent(cur)), c.follower);
    if (c.follower == UINT32_MAX) {
      // From past the end, a step back gives the new last element.
      EXPECT_EQ(keyOf(kspbCursorPrevious(cur)), 124u);
    }
    kspbReleaseCursor(cur, 1);
    model.erase(std::find(model.begin(), model.end(), c.key));
    EXPECT_EQ(f.tree->depth, 1u);
    EXPECT_EQ(f.keys(), model);
    EXPECT_EQ(f.check(), "");
    // The right leaf and the old root went to the free list.
    std::set<uint32_t> freed;
    // The list ends at kKSPageAccessNoPage and not at 0, since 0 is the position of a real page
    // here.
    for (uint32_t p = f.access->freeListHead; p != kKSPageAccessNoPage; p = f.firstWord(p)) freed.insert(p);
    EXPECT_EQ(freed.size(), 2u);
    EXPECT_TRUE(freed.count(freedPage));
  }
}

TEST(PagedBTree, FindAtTheEdges) {
  Fixture f(64);
  for (uint32_t k = 10; k <= 600; k += 10) ASSERT_TRUE(f.insert(k));
  // At least three levels, so that steps cross inner nodes as well as leaf borders.
  ASSERT_GE(f.tree->depth, 3u);
  struct Case {
    uint32_t key;
    int found;
    uint32_t current, next, previous;
    uint32_t atBeginning, atEnd;
  };
  // After a miss the cursor stands on the next larger element: 155 finds nothing and stands on
  // 160. A key before them all sets atBeginning, one after them all sets atEnd and leaves no
  // current element.
  const Case cases[] = {
      {5, 0, 10, 10, UINT32_MAX, 1, 0},  // before all: next gives the first again
      {10, 1, 10, 20, UINT32_MAX, 0, 0},
      {155, 0, 160, 170, 150, 0, 0},
      {600, 1, 600, UINT32_MAX, 590, 0, 0},
      {605, 0, UINT32_MAX, UINT32_MAX, 600, 0, 1},  // after all: previous gives the last
  };
  KSPagedBTreeCursor* c = kspbCreateCursor(f.tree);
  for (const Case& t : cases) {
    SCOPED_TRACE(t.key);
    Element e(t.key);
    EXPECT_EQ(kspbCursorFind(c, e.bytes, 0), t.found);
    EXPECT_EQ(keyOf(kspbCursorCurrent(c)), t.current);
    EXPECT_EQ(c->atBeginning, t.atBeginning);
    EXPECT_EQ(c->atEnd, t.atEnd);
    EXPECT_EQ(kspbCursorIsValid(c), 1);
    EXPECT_EQ(keyOf(kspbCursorNext(c)), t.next);
    // The step forward moved the cursor, so it is placed again before the step back is tried.
    kspbCursorFind(c, e.bytes, 0);
    EXPECT_EQ(keyOf(kspbCursorPrevious(c)), t.previous);
  }
  // Walks in both directions.
  std::vector<uint32_t> backwards, forwards = f.keys();
  for (void* e = kspbCursorLast(c); e; e = kspbCursorPrevious(c)) backwards.push_back(keyOf(e));
  EXPECT_EQ(forwards, range(10, 600, 10));
  EXPECT_EQ(backwards, std::vector<uint32_t>(forwards.rbegin(), forwards.rend()));
  EXPECT_EQ(c->atBeginning, 1u);
  // Walking back past the first element leaves the cursor before it, so the next step forward
  // returns the first element again.
  EXPECT_EQ(keyOf(kspbCursorNext(c)), 10u);
  kspbReleaseCursor(c, 1);
}

TEST(PagedBTree, ChangesInPlaceReachTheFileWhenMarkedDirty) {
  Fixture f(64);
  for (uint32_t k = 1; k <= 40; ++k) ASSERT_TRUE(f.insert(k));
  KSPagedBTreeHandle h;
  kspbCommitHandle(f.tree, &h);
  // This flush leaves the cached pages clean. Whatever the second flush writes is then owed to
  // kspbCursorDirty and not to the insertions.
  kspaFlush(f.access, nullptr);
  KSPagedBTreeCursor* c = kspbCreateCursor(f.tree);
  for (uint32_t k : {7u, 20u}) {
    Element e(k);
    ASSERT_EQ(kspbCursorFind(c, e.bytes, 0), 1);
    // Just the payload is changed in place; changing the key word could break the order that
    // searches rely on.
    store_be32(static_cast<uint8_t*>(kspbCursorCurrent(c)) + 4, 1000 + k);
    kspbCursorDirty(c);
  }
  kspbReleaseCursor(c, 1);
  kspbCommitHandle(f.tree, &h);
  EXPECT_EQ(kspaFlush(f.access, nullptr), 1);
  EXPECT_EQ(kspaDiscard(f.access), 1);
  // Read the pages back from the file alone.
  KSPageAccess* again = f.file.open(settingsFor(64));
  // The second tree has a page cache of its own, so what it finds has come from the file and not
  // from the pages edited above.
  KSPagedBTree* t = kspbOpen(again, &h, nullptr, compareKeys);
  kspaRelease(again);
  c = kspbCreateCursor(t);
  for (uint32_t k : {6u, 7u, 20u}) {
    Element e(k);
    ASSERT_EQ(kspbCursorFind(c, e.bytes, 0), 1);
    // Key 6 was not touched and keeps 6 * 7 = 42; keys 7 and 20 carry 1007 and 1020.
    EXPECT_EQ(load_be32(static_cast<uint8_t*>(kspbCursorCurrent(c)) + 4), k == 6 ? 42u : 1000 + k);
  }
  kspbReleaseCursor(c, 1);
  kspbRelease(t);
}

TEST(PagedBTree, RollbackRestoresTheHandleButNotTheTimeStamp) {
  Fixture f(64);
  for (uint32_t k = 1; k <= 20; ++k) ASSERT_TRUE(f.insert(k));
  KSPagedBTreeHandle h;
  kspbCommitHandle(f.tree, &h);
  kspaFlush(f.access, nullptr);
  KSPagedBTreeCursor* old = kspbCreateCursor(f.tree);
  kspbCursorFirst(old);
  int32_t stamp = f.tree->timeStamp;
  // Each of these 40 insertions adds one to the time stamp, which the check for stamp + 40 counts
  // on.
  for (uint32_t k = 21; k <= 60; ++k) ASSERT_TRUE(f.insert(k));
  // Makes sure the rollback has a changed depth to restore.
  ASSERT_NE(f.tree->depth, h.depth);
  // The handle goes back first and the changed pages are dropped after it. Between the two, the
  // old cursor has to give up its pages, or the discard could not succeed.
  kspbRollbackHandle(f.tree);
  EXPECT_FALSE(kspbCursorIsValid(old));
  kspbReleaseCursor(old, 1);  // no dirty page may stay retained
  EXPECT_EQ(kspaDiscard(f.access), 1);
  EXPECT_EQ(f.tree->root, h.root);
  EXPECT_EQ(f.tree->depth, h.depth);
  EXPECT_EQ(f.tree->count, 20u);
  // Were the stamp wound back too, later changes would reach the same numbers again, and a cursor
  // from before the rollback could pass for valid.
  EXPECT_EQ(f.tree->timeStamp, stamp + 40);
  EXPECT_EQ(f.keys(), range(1, 20));
  EXPECT_EQ(f.check(), "");
}

TEST(PagedBTree, ThirteenthLevelIsFatal) {
  // The overflow aborts the process, so the tree is built in a child and judged by its signal and
  // output.
  qvtest::ChildResult r = qvtest::RunInChild([] {
    // Four-byte elements in 32-byte pages: 7 per leaf, 3 keys per node.
    Fixture f(32, 4);
    uint32_t deepest = 0;
    // Just an upper bound that ends the loop should the abort never come.
    for (uint32_t k = 0; k < 10000000; ++k) {
      uint8_t e[4];
      store_be32(e, k);
      if (f.tree->depth > deepest) {
        deepest = f.tree->depth;
        std::printf("depth %u\n", deepest);
        // An abort does not write out buffered stdio, so without the flush the depth lines could
        // be lost.
        std::fflush(stdout);
      }
      kspbInsert(f.tree, e, e);
    }
  });
  EXPECT_TRUE(r.killedBy(SIGABRT));
  EXPECT_NE(r.out.find("depth 12\n"), std::string::npos) << r.out;
  // The depth is printed before the next insertion, and the insertion that would add level 13
  // aborts, so that line must not appear.
  EXPECT_EQ(r.out.find("depth 13"), std::string::npos) << r.out;
  EXPECT_TRUE(qvtest::EndsAnErrorLine(r, "Bug check: Cursor stack overflow")) << r.err;
}

// A page whose count of units does not fit its level (from a damaged file)
// ends the process with a clear message before any index goes past the page.
TEST(PagedBTree, DamagedPageCountIsFatal) {
  struct Case {
    const char* what;
    bool leaf;  // damage the first leaf, else the root node
    uint32_t count;
  };
  // After its count a 64-byte page has 15 words. A leaf uses a multiple of 2 and at least one
  // element; a node with k keys uses 3k + 1 words, so 4, 7, 10 or 13. That rules out 1000, 3 and 0
  // for a leaf and 5 for a node.
  const Case cases[] = {
      {"leaf count beyond the page", true, 1000},
      {"leaf count not whole elements", true, 3},
      {"empty leaf", true, 0},
      {"node count off the child-key pattern", false, 5},
      {"node count beyond the page", false, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t damaged = 0;
    qvtest::ChildResult r = qvtest::RunInChild([&] {
      Fixture f(64);
      for (uint32_t k = 0; k < 40; ++k) f.insert(k);
      uint32_t position = c.leaf ? f.words(f.tree->root)[1] : f.tree->root;
      uint8_t* page = kspaGetPage(f.access, position);
      // The count is overwritten in the cached page, which the find below gets back from the
      // cache.
      store_be32(page, c.count);
      kspaReleasePage(f.access, page);
      // Printed and flushed before the abort, because the parent needs the position to build the
      // message it expects.
      printf("%u\n", position);
      fflush(stdout);
      KSPagedBTreeCursor* cursor = kspbCreateCursor(f.tree);
      uint8_t key[4];
      // Key 0 is the smallest, so the search goes down through the first children and meets the
      // damaged page.
      store_be32(key, 0);
      kspbCursorFind(cursor, key, 0);
    });
    damaged = static_cast<uint32_t>(std::stoul(r.out));
    EXPECT_TRUE(r.killedBy(SIGABRT));
    std::string message = "Bug check: Damaged tree page at " + std::to_string(damaged) + ": " +
                          std::to_string(c.count) + " units in use";
    EXPECT_TRUE(qvtest::EndsAnErrorLine(r, message)) << r.err;
  }
}

// The context must point to a vector of strings, so a test sets the tree's context before it
// installs this hook.
void noteDamage(void* context, const char* what) { static_cast<std::vector<std::string>*>(context)->push_back(what); }

// With a damage hook the same pages are reported and gone past: finds and
// walks both ways answer (cut short, never past a page, as the address
// sanitizer sees), and an insertion and a removal through the damage end.
TEST(PagedBTree, HookedTreeReportsDamagedPagesAndGoesOn) {
  struct Case {
    const char* what;
    bool leaf;        // the first leaf, else the root node
    uint32_t word;    // 0 the count, 1 the first child
    uint32_t value;   // stored there; the first child's is added to it
    const char* said;
  };
  const Case cases[] = {
      {"leaf count beyond the page", true, 0, 1000, "1000 units in use do not fit its level"},
      {"leaf count not whole elements", true, 0, 3, "3 units in use do not fit its level"},
      {"empty leaf", true, 0, 0, "0 units in use do not fit its level"},
      {"node count off the child-key pattern", false, 0, 5, "5 units in use do not fit its level"},
      {"node count beyond the page", false, 0, 0xFFFFFFFFu, "4294967295 units in use do not fit its level"},
      {"child off the grid", false, 1, 4, "is off the grid or past the end"},
      {"child past the end", false, 1, 64 * 1000, "is off the grid or past the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(64);
    for (uint32_t k = 0; k < 40; ++k) ASSERT_TRUE(f.insert(k));
    ASSERT_GE(f.tree->depth, 2u);
    uint32_t position = f.tree->root;
    // Follows the first child down to the leaf level; when the root is to be damaged the loop does
    // not run at all.
    for (uint32_t level = 1; c.leaf && level < f.tree->depth; ++level) position = f.words(position)[1];
    uint8_t* page = kspaGetPage(f.access, position);
    // A count is replaced outright, hence the 0, while the value for a child is added to the
    // position already there.
    const uint32_t old = c.word ? load_be32(page + 4 * c.word) : 0;
    store_be32(page + 4 * c.word, old + c.value);
    kspaReleasePage(f.access, page);
    std::vector<std::string> said;
    // compareKeys ignores its first argument, so the context can be changed after the tree was
    // made.
    f.tree->context = &said;
    kspbSetDamageHook(f.tree, noteDamage);

    KSPagedBTreeCursor* cursor = kspbCreateCursor(f.tree);
    Element key(0);
    kspbCursorFind(cursor, key.bytes, 0);
    ASSERT_FALSE(said.empty());
    EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
    if (c.word == 0) EXPECT_NE(said[0].find("at " + std::to_string(position) + ":"), std::string::npos) << said[0];
    for (bool forward : {true, false}) {
      uint32_t steps = 0;
      void* e = forward ? kspbCursorFirst(cursor) : kspbCursorLast(cursor);
      // The bound of 100 ends a walk that damage might otherwise send round in circles.
      for (; e && steps < 100; ++steps) {
        // Keys 0 to 39 were inserted, so a larger one would mean that bytes which are no element
        // were read as one.
        EXPECT_LT(keyOf(e), 40u);
        e = forward ? kspbCursorNext(cursor) : kspbCursorPrevious(cursor);
      }
      // The damaged page hides some elements, so a walk must come out shorter than the full 40.
      EXPECT_LT(steps, 40u) << forward;
    }
    kspbReleaseCursor(cursor, 1);
    // Whether the key gets in is left open; what counts is that the insertion ends. The same holds
    // for the removal below, which is tried just when its key can still be found.
    f.insert(1000);
    cursor = kspbCreateCursor(f.tree);
    Element inner(3);
    if (kspbCursorFind(cursor, inner.bytes, 0)) kspbCursorRemove(cursor);
    kspbReleaseCursor(cursor, 1);
  }
}

// A free page's link names the next free page: a damaged one is reported,
// the free list dropped, and new pages come from the end.
TEST(PagedBTree, HookedTreeDropsADamagedFreeList) {
  Fixture f(512);
  std::vector<uint32_t> model = range(1, 126);
  for (uint32_t k : model) ASSERT_TRUE(f.insert(k));
  KSPagedBTreeCursor* cursor = kspbCreateCursor(f.tree);
  // Removing the lowest 100 keys lets leaves merge and puts their pages on the free list; two
  // assertions below make sure that at least two are there.
  for (uint32_t k = 1; k <= 100; ++k) {
    Element e(k);
    ASSERT_EQ(kspbCursorFind(cursor, e.bytes, 0), 1);
    ASSERT_EQ(kspbCursorRemove(cursor), 1);
  }
  kspbReleaseCursor(cursor, 1);
  model.erase(model.begin(), model.begin() + 100);
  const uint32_t head = f.access->freeListHead;
  ASSERT_NE(head, kKSPageAccessNoPage);
  ASSERT_NE(f.firstWord(head), kKSPageAccessNoPage);  // a second free page follows
  uint8_t* page = kspaGetPage(f.access, head);
  // The first free page itself stays usable. Its link is what breaks: 100 is no multiple of 512.
  store_be32(page, 100);
  kspaReleasePage(f.access, page);
  std::vector<std::string> said;
  f.tree->context = &said;
  kspbSetDamageHook(f.tree, noteDamage);
  // Taken before the insertions, since the report names the end of the file as it was when the bad
  // link was met.
  const uint32_t end = f.access->endPosition;
  for (uint32_t k = 1000; k < 1200; ++k) {
    ASSERT_TRUE(f.insert(k));
    model.push_back(k);
  }
  // One report and no more: the list is dropped at once, so later pages come from the end without
  // meeting the link again.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "free page link 100 is off the grid or past the end at " + std::to_string(end));
  EXPECT_GT(f.access->endPosition, end);
  EXPECT_EQ(f.keys(), model);
  EXPECT_EQ(f.check(), "");
}

// Splitting needs three keys per node: element sizes that leave one or two
// are refused when the tree is made, as they are when a handle is loaded.
TEST(PagedBTree, CreateRefusesFewerThanThreeKeysPerNode) {
  struct Case {
    uint32_t pageSize, elementSize;  // node capacity
  };
  // The node capacity is (P - 8) / (4 * (W + 1)): 56 / 20 and 56 / 28 give 2, 24 / 12 gives 2 and
  // 24 / 16 gives 1. The smallest accepted case below is 24 / 8 = 3.
  const Case cases[] = {{64, 16}, {64, 24}, {32, 8}, {32, 12}};  // 2, 2, 2, 1
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pageSize) + "/" + std::to_string(c.elementSize));
    // Making the Fixture is enough to abort, so the body needs nothing else.
    qvtest::ChildResult r = qvtest::RunInChild([&] { Fixture f(c.pageSize, c.elementSize); });
    EXPECT_TRUE(r.killedBy(SIGABRT));
    EXPECT_NE(r.err.find("kspbCreate: page size " + std::to_string(c.pageSize) + " too small for element size " +
                         std::to_string(c.elementSize)),
              std::string::npos)
        << r.err;
  }
  Fixture smallest(32, 4);  // three keys per node
  EXPECT_EQ(smallest.tree->nodeCapacity, 3u);
}

// A cursor positioned before an insertion may stand on pages that were split
// since: stepping or removing through it ends the process clearly.
TEST(PagedBTree, StaleCursorIsFatal) {
  const std::pair<const char*, std::function<void(KSPagedBTreeCursor*)>> cases[] = {
      {"next", [](KSPagedBTreeCursor* c) { kspbCursorNext(c); }},
      {"previous", [](KSPagedBTreeCursor* c) { kspbCursorPrevious(c); }},
      {"remove", [](KSPagedBTreeCursor* c) { kspbCursorRemove(c); }},
  };
  for (const auto& stale : cases) {
    SCOPED_TRACE(stale.first);
    const auto& use = stale.second;
    qvtest::ChildResult r = qvtest::RunInChild([&] {
      Fixture f(64);
      for (uint32_t k = 0; k < 40; ++k) f.insert(2 * k);
      KSPagedBTreeCursor* c = kspbCreateCursor(f.tree);
      Element e(40);
      kspbCursorFind(c, e.bytes, 0);
      // The change alone makes the cursor stale, through the time stamp; it does not matter
      // whether a page was split.
      f.insert(41);
      use(c);
    });
    EXPECT_TRUE(r.killedBy(SIGABRT)) << r.status;
    EXPECT_NE(r.err.find("Bug check: Stale cursor"), std::string::npos) << r.err;
  }
  // Removals through one cursor keep it usable for the next step.
  Fixture f(64);
  for (uint32_t k = 0; k < 40; ++k) f.insert(k);
  KSPagedBTreeCursor* c = kspbCreateCursor(f.tree);
  Element e(10);
  ASSERT_EQ(kspbCursorFind(c, e.bytes, 0), 1);
  // A removal leaves its own cursor valid and on the element that followed, so the loop needs no
  // new find.
  for (uint32_t k = 10; k < 20; ++k) {
    ASSERT_EQ(keyOf(kspbCursorCurrent(c)), k);
    ASSERT_EQ(kspbCursorRemove(c), 1);
  }
  // Keys 10 to 19 are gone and the cursor stands on 20: forward gives 21, and back gives 20 and
  // then 9, across the gap.
  EXPECT_EQ(keyOf(kspbCursorNext(c)), 21u);
  EXPECT_EQ(keyOf(kspbCursorPrevious(c)), 20u);
  EXPECT_EQ(keyOf(kspbCursorPrevious(c)), 9u);
  kspbReleaseCursor(c, 1);
  EXPECT_EQ(f.check(), "");
}

// Each fault found by the check, on a tree of 40 elements in 64-byte pages.
TEST(PagedBTree, CheckReportsEachFault) {
  // corrupt damages the tree and returns the exact text the check must print for it, spelling and
  // missing line ends included.
  struct Case {
    const char* what;
    std::function<std::string(Fixture&)> corrupt;  // returns the expected output
  };
  auto leftmostLeaf = [](Fixture& f) {
    uint32_t p = f.tree->root;
    for (uint32_t level = 1; level < f.tree->depth; ++level) p = f.words(p)[1];
    return p;
  };
  // The page is changed in the cache and not marked dirty, which is enough because the check reads
  // it from there.
  auto poke = [](Fixture& f, uint32_t position, uint32_t word, uint32_t value) {
    uint8_t* page = kspaGetPage(f.access, position);
    store_be32(page + 4 * word, value);
    kspaReleasePage(f.access, page);
  };
  const Case cases[] = {
      {"elements out of order",
       [&](Fixture& f) {
         uint32_t leaf = leftmostLeaf(f);
         std::vector<uint32_t> w = f.words(leaf);
         // Words 1 and 3 are the keys of the first two elements. Once they are swapped, the second
         // element, at word offset 2, is the one out of order.
         poke(f, leaf, 1, w[3]);
         poke(f, leaf, 3, w[1]);
         return "Illegal ordering for leaf " + std::to_string(leaf) + " offset 2\n";
       }},
      {"leaf count too high",
       [&](Fixture& f) {
         uint32_t leaf = leftmostLeaf(f);
         // 16 words are 8 whole elements, one more than the 7 a leaf holds, so the size is at
         // fault and not the pattern.
         poke(f, leaf, 0, 16);
         return "Illegal count 16 for leaf " + std::to_string(leaf) + "\n";
       }},
      {"node count not ending with a child",
       [&](Fixture& f) {
         std::vector<uint32_t> root = f.words(f.tree->root);
         // Counted before the page is changed, because elementsUnder reads the same page. One word
         // less cuts off the last child, so the check misses that child's elements but still
         // counts the key before it.
         uint32_t lost = f.elementsUnder(root.back(), 2);
         poke(f, f.tree->root, 0, root[0] - 1);
         return "Illegal count " + std::to_string(root[0] - 1) + " for node " + std::to_string(f.tree->root) +
                "\nMismatched counts Tree 40 Leafs and nodes " + std::to_string(40 - lost) + "\n";
       }},
      {"misaligned child",
       [&](Fixture& f) {
         std::vector<uint32_t> root = f.words(f.tree->root);
         uint32_t lost = f.elementsUnder(root[1], 2);
         poke(f, f.tree->root, 1, root[1] + 4);
         return "Misalligned position at node " + std::to_string(f.tree->root) +
                " offset 0\nMismatched counts Tree 40 Leafs and nodes " + std::to_string(40 - lost) + "\n";
       }},
      {"node naming one page as two children",
       [&](Fixture& f) {
         std::vector<uint32_t> root = f.words(f.tree->root);
         // Word 4 is the second child, at offset 3 when the count word is left out. Its elements
         // drop out of the total because its page is no longer named by the root.
         uint32_t lost = f.elementsUnder(root[4], 2);
         poke(f, f.tree->root, 4, root[1]);
         return "Repeated page " + std::to_string(root[1]) + " at node " + std::to_string(f.tree->root) +
                " offset 3\nMismatched counts Tree 40 Leafs and nodes " + std::to_string(40 - lost) + "\n";
       }},
      {"node naming the root as a child",
       [&](Fixture& f) {
         std::vector<uint32_t> root = f.words(f.tree->root);
         uint32_t lost = f.elementsUnder(root[1], 2);
         // The root is already in use when its own first child names it, so it is reported as
         // repeated and the elements of the lost child are missing from the total.
         poke(f, f.tree->root, 1, f.tree->root);
         return "Repeated page " + std::to_string(f.tree->root) + " at node " + std::to_string(f.tree->root) +
                " offset 0\nMismatched counts Tree 40 Leafs and nodes " + std::to_string(40 - lost) + "\n";
       }},
      {"count",
       [](Fixture& f) {
         f.tree->count = 41;
         return std::string("Mismatched counts Tree 41 Leafs and nodes 40\n");
       }},
      {"misaligned root",
       [](Fixture& f) {
         f.tree->root += 8;
         // The committed handle is checked apart from the live tree: 72 is off the 64-byte grid
         // just as the shifted root is.
         f.tree->saved.root = 72;
         return "Misalligned root " + std::to_string(f.tree->root) + "Misalligned handle,root 72";
       }},
      {"depth",
       [](Fixture& f) {
         f.tree->depth = 21;
         f.tree->saved.depth = 22;
         return std::string("Depth value too large 21\nHandle.depth value too large 22\n");
       }},
      {"size and capacities",
       [](Fixture& f) {
         // Elements of 8 bytes need 2 words, so 3 does not match the size. The stored capacities 7
         // and 4 are wrong for it as well: three words would give 60 / 12 = 5 and 56 / 16 = 3.
         f.tree->units = 3;
         return std::string(
             "Illegal tree size 3 8\n"
             "Illegal leaf capacity 7 for page size 64 and node size 3 \n"
             "Illegal node capacity 4 for page size 64 and node size 3 \n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(64);
    for (uint32_t k = 1; k <= 40; ++k) ASSERT_TRUE(f.insert(k));
    // Shows that the tree is sound first, so that the faults found afterwards come from corrupt
    // alone.
    ASSERT_EQ(f.check(), "");
    std::string expected = c.corrupt(f);
    EXPECT_EQ(f.check(), "FAILED " + expected);
  }
}

void printKey(void* context, const void* element) {
  std::printf("<%s %u>", static_cast<const char*>(context), load_be32(element));
}

TEST(PagedBTree, DumpShowsRecordPagesAndCursor) {
  Fixture f(64);
  // The eighth key splits the first leaf: 1 to 3 stay in the page at 0, 5 to 8 go to the page at
  // 64, and 4 goes up to a new root at 128.
  for (uint32_t k = 1; k <= 8; ++k) ASSERT_TRUE(f.insert(k));
  testing::internal::CaptureStdout();
  kspbDump(f.tree, const_cast<char*>("k"), printKey);
  std::string out = testing::internal::GetCapturedStdout();
  // The time stamp starts at 1 and grew by 8 insertions. The handle's depth, root and count are
  // still 0 because nothing was committed. An entry is placed by page position and word offset,
  // and its words are in hex: key 4 has the payload 0x1c, which is 28.
  EXPECT_EQ(out,
            "Dump of paged B-tree\n"
            "   Retain count  1\n"
            "   Time stamp    9\n"
            "\n"
            "   Handle.Size   8\n"
            "   Handle.Depth  0\n"
            "   Handle.Root   0\n"
            "   Handle.Count  0\n"
            "\n"
            "   Size          2\n"
            "   Depth         2\n"
            "   Root          128\n"
            "   Count         8\n"
            "\n"
            "   Node capacity 4\n"
            "   Leaf capacity 7\n"
            "\n"
            "Pages\n"
            "Pages at 128 count 4 Retains count 0\n"
            "\n"
            " 1        128.0              0\n"
            " 1        128.1     [ 00000004 0000001c] <k 4>\n"
            " 1        128.3             64\n"
            "Pages at 0 count 6 Retains count 0\n"
            " 0          0.0     [ 00000001 00000007] <k 1>\n"
            " 0          0.2     [ 00000002 0000000e] <k 2>\n"
            " 0          0.4     [ 00000003 00000015] <k 3>\n"
            "Pages at 64 count 8 Retains count 0\n"
            " 0         64.0     [ 00000005 00000023] <k 5>\n"
            " 0         64.2     [ 00000006 0000002a] <k 6>\n"
            " 0         64.4     [ 00000007 00000031] <k 7>\n"
            " 0         64.6     [ 00000008 00000038] <k 8>\n");
  KSPagedBTreeCursor* c = kspbCreateCursor(f.tree);
  kspbCursorLast(c);
  testing::internal::CaptureStdout();
  kspbDumpCursor(c);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("   STack depth  2\n   Stack top    1\n   Stack bottom 0\n"), std::string::npos) << out;
  // Slot 1 is the leaf at 64 with 8 words in use, the cursor standing on its fourth element at
  // offset 6; slot 0 is the root, left through the child at offset 3.
  EXPECT_NE(out.find("Stack elements:\n    1:    6         64    8\n    0:    3        128    4\n"),
            std::string::npos)
      << out;
  kspbReleaseCursor(c, 1);
}

TEST(PagedBTree, HandleImage) {
  KSPagedBTreeHandle h{8, 3, 1536, 70000};
  uint8_t bytes[kKSPagedBTreeHandleBytes];
  kspbStoreHandle(&h, bytes);
  // Four big-endian words: size, depth, root and count. 1536 is 0x600 and 70000 is 0x11170.
  const uint8_t expected[] = {0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 6, 0, 0, 1, 0x11, 0x70};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
  struct Case {
    const char* what;
    size_t length;
    KSPagedBTreeHandle handle;
    int loads;
    uint32_t pageSize = 512;
  };
  // At page size 512 three keys need 4 * (W + 1) <= 504 / 3 = 168, so W is at most 41 and the size
  // at most 164. In 32 bits 0xFFFFFFFF + 3 wraps to 2, which would come to 0 words; 0xFFFFFFFC
  // comes to 0x3FFFFFFF words, and a child with its key would then take 2^32 bytes, which wraps to
  // 0.
  const Case cases[] = {
      {"as stored", 16, h, 1},
      {"empty", 0, h, 0},
      {"truncated", 15, h, 0},
      {"too long", 17, h, 0},
      {"new tree", 16, {8, 0, 0, 0}, 1},
      {"element size 0", 16, {0, 0, 0, 0}, 0},
      {"largest element: three keys per node", 16, {164, 1, 0, 1}, 1},
      {"one byte larger", 16, {165, 1, 0, 1}, 0},
      {"depth 12", 16, {8, 12, 512, 9}, 1},
      {"depth 13", 16, {8, 13, 512, 9}, 0},
      {"root off the grid", 16, {8, 1, 100, 1}, 0},
      {"empty with a root", 16, {8, 0, 512, 0}, 0},
      {"empty with a count", 16, {8, 0, 0, 3}, 0},
      {"depth without a count", 16, {8, 1, 512, 0}, 0},
      {"largest page size", 16, {8, 0, 0, 0}, 1, 0xFFFFFFFF},
      {"element size whose word count wraps", 16, {0xFFFFFFFF, 1, 0, 1}, 0, 0xFFFFFFFF},
      {"element size whose node bytes wrap", 16, {0xFFFFFFFC, 1, 0, 1}, 0, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    // One byte longer than the image, so that the case with length 17 stays inside the array.
    uint8_t image[17] = {};
    kspbStoreHandle(&c.handle, image);
    KSPagedBTreeHandle out{};
    EXPECT_EQ(kspbLoadHandle(image, c.length, c.pageSize, &out), c.loads) << c.what;
    if (c.loads) {
      EXPECT_EQ(0, std::memcmp(&out, &c.handle, sizeof out)) << c.what;
    }
  }
}

// ---- Differential run against an ordered set ------------------------------

// The owner's durable header: the byte images of the settings record and the
// handle, written at every commit.
struct Owner {
  PageFile file;
  uint8_t settings[kKSPageAccessParametersBytes];
  uint8_t handle[kKSPagedBTreeHandleBytes];
  KSPagedBTree* tree = nullptr;
  bool writeBack;

  Owner(uint32_t pageSize, uint32_t cachePages, bool writeBack_) : writeBack(writeBack_) {
    KSPageAccessParameters s = settingsFor(pageSize, cachePages);
    // With page 0 set aside, no page of the tree lies at position 0, which is also the root value
    // of an empty tree.
    s.endPosition = pageSize;  // page 0 is the owner's header
    KSPageAccess* a = file.open(s);
    tree = kspbCreate(a, 8, nullptr, compareKeys);
    kspaRelease(a);
    // Fills both images at once, so that a reopen before the first commit of the run has something
    // to load.
    commit();
  }
  ~Owner() { kspbRelease(tree); }
  void commit() {
    KSPagedBTreeHandle h;
    KSPageAccessParameters s;
    kspbCommitHandle(tree, &h);
    // The flush comes between the handle and the images: it fills the settings record stored
    // below, and the header must not name pages that have not reached the file.
    kspaFlush(tree->access, &s);
    kspbStoreHandle(&h, handle);
    kspaStoreParameters(&s, settings);
    if (writeBack) kspaAllowWriteBack(tree->access);
  }
  void rollback() {
    // The caller has to release its cursors first; the discard is expected to return 1, which a
    // page still held would prevent.
    kspbRollbackHandle(tree);
    EXPECT_EQ(kspaDiscard(tree->access), 1);
  }
  // Everything uncommitted is lost, as after a crash.
  void reopen() {
    kspbRelease(tree);
    KSPageAccessParameters s;
    KSPagedBTreeHandle h;
    // The settings are loaded first because the handle can be judged only against their page size.
    ASSERT_EQ(kspaLoadParameters(settings, sizeof settings, &s), 1);
    ASSERT_EQ(kspbLoadHandle(handle, sizeof handle, s.pageSize, &h), 1);
    KSPageAccess* a = file.open(s);
    tree = kspbOpen(a, &h, nullptr, compareKeys);
    kspaRelease(a);
    if (writeBack) kspaAllowWriteBack(tree->access);
  }
};

// Uses the same end value as keyOf, so that a cursor past the end and an iterator at the end
// compare equal.
uint32_t modelKey(const std::set<uint32_t>::iterator& it, const std::set<uint32_t>& model) {
  return it == model.end() ? UINT32_MAX : *it;
}

// The seed fixes the whole sequence, so a failing step comes up again at the same number. depth is
// a level the tree must have reached at some point, or the run would have proved too little.
void differentialRun(uint32_t pageSize, uint32_t keyRange, uint32_t cachePages, bool writeBack, int steps,
                     uint32_t depth, uint64_t seed) {
  Owner o(pageSize, cachePages, writeBack);
  o.file.logging = false;
  std::set<uint32_t> model, committed;
  std::mt19937_64 rng(seed);
  uint32_t deepest = 0;
  int commits = 0, rollbacks = 0, reopens = 0;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE(step);
    // The range is small compared with the number of steps, so duplicates and hits turn up as well
    // as misses.
    uint32_t k = uint32_t(rng() % keyRange);
    Element e(k);
    // Out of 100, 45 insert, 35 find and remove, 10 step, 5 commit and 3 roll back; 2 reopen, or 5
    // when write-back is on and rollbacks are left out.
    int op = int(rng() % 100);
    // A cursor positioned before the operation must report itself invalid
    // after any change.
    KSPagedBTreeCursor* old = kspbCreateCursor(o.tree);
    kspbCursorFirst(old);
    bool changed = false;
    if (op < 45) {
      bool added = model.insert(k).second;
      ASSERT_EQ(kspbInsert(o.tree, e.bytes, e.bytes), added ? 1 : 0);
      changed = added;
    } else if (op < 80) {
      KSPagedBTreeCursor* c = kspbCreateCursor(o.tree);
      auto it = model.lower_bound(k);
      ASSERT_EQ(kspbCursorFind(c, e.bytes, 0), it != model.end() && *it == k);
      ASSERT_EQ(keyOf(kspbCursorCurrent(c)), modelKey(it, model));
      if (it != model.end() && *it == k) {
        ASSERT_EQ(kspbCursorRemove(c), 1);
        it = model.erase(it);
        // The set's erase returns the following element, and the cursor must stand on that same
        // one.
        ASSERT_EQ(keyOf(kspbCursorCurrent(c)), modelKey(it, model));
        changed = true;
      }
      kspbReleaseCursor(c, 1);
    } else if (op < 90) {
      // Find, then step a few elements; a key before every element leaves
      // the cursor on the first one, which the first step forward returns.
      KSPagedBTreeCursor* c = kspbCreateCursor(o.tree);
      bool forward = op < 85;
      kspbCursorFind(c, e.bytes, 0);
      auto it = model.lower_bound(k);
      // Also true for an empty model, where the first step forward must give null.
      bool beforeAll = it == model.begin() && !(it != model.end() && *it == k);
      for (int s = 0; s < 6; ++s) {
        void* got = forward ? kspbCursorNext(c) : kspbCursorPrevious(c);
        if (forward) {
          // Past the end the iterator stays where it is, since it must not be moved beyond end().
          if (!(s == 0 && beforeAll) && it != model.end()) ++it;
          ASSERT_EQ(keyOf(got), modelKey(it, model)) << "forward from " << k;
          if (it == model.end()) break;
        } else {
          if (it == model.begin()) {
            ASSERT_EQ(got, nullptr);
            break;
          }
          --it;
          ASSERT_EQ(keyOf(got), *it) << "backward from " << k;
        }
      }
      kspbReleaseCursor(c, 1);
    } else if (op < 95) {
      // Released before the commit, rollback or reopen: a page it holds would stop a discard, and
      // a reopen replaces the tree it belongs to. The null skips the validity check further down.
      kspbReleaseCursor(old, 1);
      old = nullptr;
      o.commit();
      committed = model;
      ++commits;
    } else if (op < 98 && !writeBack) {
      kspbReleaseCursor(old, 1);
      old = nullptr;
      o.rollback();
      changed = model != committed;
      model = committed;
      ++rollbacks;
    } else {
      kspbReleaseCursor(old, 1);
      old = nullptr;
      // With write-back on, changed pages may already have overwritten the committed ones in the
      // file, so the last commit cannot be returned to. The run commits before it reopens, and it
      // does not roll back.
      if (writeBack) {
        o.commit();
        committed = model;
      }
      o.reopen();
      model = committed;
      ++reopens;
    }
    if (old) {
      ASSERT_EQ(kspbCursorIsValid(old), changed ? 0 : 1);
      kspbReleaseCursor(old, 1);
    }
    // By now the cursors of this step are gone, so each cached page must have a retain count of 0;
    // a forgotten one would keep its page from leaving the cache. The page bytes start
    // kKSPageAccessPageHeader bytes after the record.
    for (KSPageAccessPage* p = o.tree->access->first; p; p = kspaNextPage(o.tree->access, p))
      ASSERT_EQ(kspaPageRetainCount(reinterpret_cast<uint8_t*>(p) + kKSPageAccessPageHeader), 0);
    ASSERT_EQ(kspbCount(o.tree), model.size());
    testing::internal::CaptureStdout();
    int ok = kspbCheck(o.tree, nullptr);
    std::string faults = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ok, 1) << faults;
    deepest = std::max(deepest, o.tree->depth);
  }
  KSPagedBTreeCursor* c = kspbCreateCursor(o.tree);
  std::vector<uint32_t> all;
  for (void* e = kspbCursorFirst(c); e; e = kspbCursorNext(c)) all.push_back(keyOf(e));
  kspbReleaseCursor(c, 1);
  EXPECT_EQ(all, std::vector<uint32_t>(model.begin(), model.end()));
  EXPECT_GE(deepest, depth);
  // Guards against a seed or a step count with which these paths would never be taken.
  EXPECT_GT(commits, 0);
  EXPECT_GT(reopens, 0);
  if (!writeBack) {
    EXPECT_GT(rollbacks, 0);
  }
}

TEST(PagedBTree, MatchesAnOrderedSetThroughCommitsRollbacksAndReopens) {
  struct Case {
    uint32_t pageSize, keyRange, cachePages;
    bool writeBack;
    int steps;
    uint32_t depth;  // reached at least once
  };
  const Case cases[] = {
      {64, 600, 8, false, 4000, 4},     // deep tree, small cache: pages leave and come back
      {128, 2000, 1000, false, 2000, 3},
      {64, 600, 4, true, 3000, 4},      // dirty pages written back early
      {512, 6000, 64, false, 1500, 2},  // the size the free-row handler uses
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pageSize << (c.writeBack ? " write-back" : ""));
    // Adding writeBack to the page size gives the two 64-byte runs different seeds, 64 and 65.
    differentialRun(c.pageSize, c.keyRange, c.cachePages, c.writeBack, c.steps, c.depth, c.pageSize + c.writeBack);
  }
}

}  // namespace
