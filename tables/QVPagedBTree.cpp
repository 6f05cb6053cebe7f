/*
 * Binds the shared B-tree core to 8-byte units, 64-bit page positions and one page cache, and adds
 * what surrounds it: storing, checking and committing the handle, retain counts and a position
 * estimate. Searches, steps, insertions and deletions pass straight to the core, with the entry
 * size taken from the committed handle. A tree holds its current root, depth and count beside the
 * committed ones, so a commit copies one way and a rollback the other. A cursor retains its tree
 * and a tree its cache, so an owner may let go of a tree while cursors still use it.
 */
#include "QVPagedBTree.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSZone.h"

namespace {

// 8-byte units and 64-bit positions over QVPagesAccess.
struct UnitLayout {
  using Tree = QVPagedBTree;
  using Cursor = QVPagedBTreeCursor;
  using Access = QVPagesAccess;
  using Position = uint64_t;
  static constexpr uint32_t kUnitSize = 8;
  static constexpr uint32_t kHeaderSize = 4;

  static Position loadPosition(const uint8_t* unit) { return load_be64(unit); }
  static void storePosition(uint8_t* unit, Position p) { store_be64(unit, p); }
  static int compare(Tree* t, const void* key, const void* entry, uint32_t flags) {
    return t->compare(t->compareArgument, key, entry, flags);
  }
  static uint8_t* getPage(Access* a, Position p) { return qvtpaGetPage(a, p); }
  static uint8_t* newPage(Access* a) { return qvtpaNewPage(a); }
  static uint8_t* retainPage(Access* a, uint8_t* page) { return qvtpaRetainPage(a, page); }
  static void releasePage(Access* a, uint8_t* page) { qvtpaReleasePage(a, page); }
  static void pageDirty(Access* a, uint8_t* page) { qvtpaMakeDirty(a, page); }
  static void freePage(Access* a, uint8_t* page) { qvtpaFreePage(a, page); }
  static Position pagePosition(const uint8_t* page) { return qvtpaPagePosition(page); }
  static int32_t pageRetainCount(const uint8_t* page) { return qvtpaPageRetainCount(page); }
  static uint32_t pageSize(Access* a) { return qvtpaPageSize(a); }
  static void hintPages(Access* a, Position p, uint32_t length) { qvtpaHintPages(a, p, length); }
  // Reports and returns, leaving the core to go on. The longest text, with a 20-digit position and
  // a 10-digit count, fits the 96 bytes.
  static void pageDamaged(Tree* t, Position p, uint32_t units) {
    char what[96];
    snprintf(what, sizeof what, "tree page at %" PRIu64 ": %" PRIu32 " units in use do not fit its level", p, units);
    qvtpaMarkDamaged(t->access, what);
  }
};

using Core = KSPagedBTreeCore<UnitLayout>;

// Rounds up in 64 bits, so that an entry size close to 2^32 does not wrap to a tiny unit count. 20
// bytes take (20 + 7) / 8 = 3 units.
uint32_t unitsFor(uint32_t entrySize) { return uint32_t((uint64_t{entrySize} + 7) / 8); }

}  // namespace

void qvtpbStoreHandle(const QVPagedBTreeHandle* h, uint8_t bytes[kQVPagedBTreeHandleBytes]) {
  store_be64(bytes, h->root);
  store_be64(bytes + 8, h->count);
  store_be32(bytes + 16, h->entrySize);
  store_be32(bytes + 20, h->depth);
}

// Fills a local handle and copies it out only when every check has passed, so a refused image
// leaves the caller's handle untouched.
const char* qvtpbLoadHandle(const uint8_t* bytes, size_t length, uint32_t pageSize, QVPagedBTreeHandle* handle) {
  if (length != kQVPagedBTreeHandleBytes) return "tree handle: bad length";
  QVPagedBTreeHandle h{load_be64(bytes), load_be64(bytes + 8), load_be32(bytes + 16), load_be32(bytes + 20)};
  if (h.entrySize == 0) return "tree handle: entry size 0";
  // Splits need three keys a node and three entries a leaf: smaller ones
  // would split into a page without any.
  uint32_t u = unitsFor(h.entrySize);
  // 12 bytes are the unit count and the first child; each key with its next child takes 8 (U + 1).
  // For 20-byte entries U is 3 and a page needs 12 + 3 * 8 * 4 = 108 bytes. Three leaf entries
  // need less, so one test covers both. A page size of 0 fails here too, which keeps the remainder
  // below defined.
  if (uint64_t{pageSize} < 12 + 3 * 8 * (uint64_t{u} + 1)) return "tree handle: entry size too large for the page size";
  if (h.depth > uint32_t(kKSPagedBTreeStackSlots)) return "tree handle: depth above 12";
  if (h.depth == 0) {
    if (h.root || h.count) return "tree handle: empty tree with a root or entries";
  } else if (h.root == 0 || h.root % pageSize || h.count == 0) {
    return "tree handle: bad root or count";
  }
  *handle = h;
  return nullptr;
}

QVPagedBTree* qvtpbOpen(QVPagesAccess* access, const uint8_t* handle, size_t length, void* compareArgument,
                        QVPagedBTreeCompare compare) {
  QVPagedBTreeHandle h;
  uint32_t pageSize = qvtpaPageSize(access);
  // The reason for the refusal is dropped here; a caller that wants it calls qvtpbLoadHandle
  // itself.
  if (qvtpbLoadHandle(handle, length, pageSize, &h)) return nullptr;
  // The handle against its cache: a root among the pages, and no more
  // entries than the pages could hold.
  const uint64_t pages = access->pageEnd / pageSize;
  const uint32_t u = unitsFor(h.entrySize);
  // Nodes hold entries as well as leaves do, so the larger capacity bounds any mix of the two.
  const uint64_t perPage = std::max(Core::leafCapacityFor(pageSize, u), Core::nodeCapacityFor(pageSize, u));
  // Nothing is allocated or retained yet, so a refusal has nothing to undo.
  if (h.depth && (h.root >= access->pageEnd || h.count > pages * perPage)) return nullptr;
  auto* t = static_cast<QVPagedBTree*>(ksZoneMalloc(nullptr, sizeof(QVPagedBTree)));
  t->retainCount = 1;
  t->timeStamp = 1;
  t->committed = h;
  t->units = unitsFor(h.entrySize);
  t->root = h.root;
  t->depth = h.depth;
  t->count = h.count;
  t->nodeCapacity = Core::nodeCapacityFor(pageSize, t->units);
  t->leafCapacity = Core::leafCapacityFor(pageSize, t->units);
  t->compareArgument = compareArgument;
  t->compare = compare;
  t->access = access;
  qvtpaRetain(access);
  return t;
}

// Only the last release frees the tree. No handle is stored on the way, so a root, depth or count
// not yet committed is lost with it.
void qvtpbRelease(QVPagedBTree* t) {
  if (--t->retainCount > 0) return;
  qvtpaRelease(t->access);
  ksZoneFree(nullptr, t);
}

void qvtpbCommitHandle(QVPagedBTree* t, uint8_t handle[kQVPagedBTreeHandleBytes]) {
  // The entry size is carried over because the tree keeps it nowhere else; the new handle is
  // complete before it replaces the old one.
  t->committed = QVPagedBTreeHandle{t->root, t->count, t->committed.entrySize, t->depth};
  qvtpbStoreHandle(&t->committed, handle);
}

// Units and capacities need no restoring, since they follow from the entry size and page size,
// which stay as opened.
void qvtpbRollbackHandle(QVPagedBTree* t) {
  t->root = t->committed.root;
  t->count = t->committed.count;
  t->depth = t->committed.depth;
}

uint64_t qvtpbCount(const QVPagedBTree* t) { return t->count; }

// ---- Cursors ------------------------------------------------------------

QVPagedBTreeCursor* qvtpbNewCursor(QVPagedBTree* t) {
  auto* c = static_cast<QVPagedBTreeCursor*>(ksZoneMalloc(nullptr, sizeof(QVPagedBTreeCursor)));
  Core::initCursor(c, t);
  t->retainCount++;
  return c;
}

void qvtpbBeginCursor(QVPagedBTreeCursor* c, QVPagedBTree* t) {
  Core::initCursor(c, t);
  t->retainCount++;
}

void qvtpbEndCursor(QVPagedBTreeCursor* c) {
  // The path's pages go first: releasing the tree may release the cache they live in.
  Core::releaseStack(c);
  qvtpbRelease(c->tree);
}

// Without releasePages the retains on the path's pages stay in the cache, while the cursor's
// record of them is freed.
void qvtpbFreeCursor(QVPagedBTreeCursor* c, bool releasePages) {
  if (releasePages) Core::releaseStack(c);
  qvtpbRelease(c->tree);
  ksZoneFree(nullptr, c);
}

void qvtpbResetCursor(QVPagedBTreeCursor* c) {
  Core::releaseStack(c);
  // Both flags together mean that the cursor stands on no entry; it stays bound to its tree and
  // can be positioned again.
  c->atEnd = 1;
  c->atBeginning = 1;
}

bool qvtpbSeek(QVPagedBTreeCursor* c, const void* key, uint32_t flags) { return Core::find(c, key, flags) != 0; }
uint8_t* qvtpbFirst(QVPagedBTreeCursor* c) { return Core::edge(c, false); }
uint8_t* qvtpbLast(QVPagedBTreeCursor* c) { return Core::edge(c, true); }
uint8_t* qvtpbNext(QVPagedBTreeCursor* c) { return Core::next(c); }
uint8_t* qvtpbPrevious(QVPagedBTreeCursor* c) { return Core::previous(c); }
uint8_t* qvtpbCurrent(QVPagedBTreeCursor* c) { return Core::current(c); }
void qvtpbCurrentChanged(QVPagedBTreeCursor* c) { Core::cursorDirty(c); }
bool qvtpbCursorValid(const QVPagedBTreeCursor* c) { return c->timeStamp == c->tree->timeStamp; }

// Walks down the cursor's path, with f the fraction of entries known to lie before it and w the
// fraction below the current page. Sibling subtrees are taken as equally full, and only pages the
// cursor already holds are read.
uint32_t qvtpbEstimatePosition(const QVPagedBTreeCursor* c) {
  if (c->stackDepth == 0) return 0;
  const QVPagedBTree* t = c->tree;
  uint32_t u = t->units;
  // The path from the root: levels walk down from the bottom slot, so
  // collect them top-down first.
  int32_t path[kKSPagedBTreeStackSlots];
  int n = 0;
  for (int32_t s = c->stackTop; s >= 0; s = c->slots[s].link) path[n++] = s;
  double f = 0, w = 1;
  for (int level = n - 1; level >= 0; --level) {
    const KSPagedBTreeSlot& slot = c->slots[path[level]];
    uint32_t count = load_be32(slot.page);
    // The root is level 1. A cursor on a node's entry has a path shorter than the depth, so no
    // page of it counts as a leaf.
    bool leaf = uint32_t(n - level) == t->depth;
    if (!leaf) {
      // With U = 3, 13 units in use are 13 / 4 = 3 keys and so 4 children. At unit 8, child 2, f
      // becomes 2 / 4 = 0.5 and w 0.25.
      double children = count / (u + 1) + 1;
      f += (slot.index / (u + 1)) / children * w;
      w /= children;
    } else if (count >= u) {
      // Continuing that example, 30 units are 10 entries and unit 15 is entry 5: f grows by 5 / 10
      // * 0.25 to 0.625, or 625 of 1000 entries. A leaf with less than one entry adds nothing,
      // which avoids dividing by zero.
      f += double(slot.index / u) / double(count / u) * w;
    }
  }
  // The count comes from a file: a product past 32 bits answers the largest
  // estimate instead of overflowing the conversion.
  const double estimate = f * double(t->count);
  return estimate < 4294967295.0 ? uint32_t(estimate) : UINT32_MAX;
}

uint32_t qvtpbPageSizeFor(uint32_t entrySize) {
  uint64_t e = (uint64_t{entrySize} + 3) / 4 * 4;
  // 2299 is more than 2048, so the smallest entry still gets one step of 2048. 20-byte entries
  // give 2919 and so 2048; 100-byte entries give 5399 and so 4096.
  return uint32_t((e * 31 + 2299) / 2048 * 2048);
}

// ---- Changes ------------------------------------------------------------

int qvtpbInsert(QVPagedBTree* t, const void* key, const void* entry) {
  return Core::insert(t, key, entry, t->committed.entrySize);
}

void qvtpbInsertAtCursor(QVPagedBTreeCursor* c, const void* entry) {
  Core::insertAtCursor(c, entry, c->tree->committed.entrySize);
}

int qvtpbDeleteAtCursor(QVPagedBTreeCursor* c) { return Core::remove(c); }
