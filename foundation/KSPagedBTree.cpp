/*
 * Gives the kspb calls their bodies by instantiating the algorithm of KSPagedBTreeCore with
 * WordLayout, which passes page requests on to KSPageAccess. A tree record keeps working root,
 * depth and count beside a saved handle: insertions and removals change the working values, commit
 * copies them into the handle and rollback copies them back. Tree and cursors compare time stamps
 * to tell whether a cursor's path still fits the pages. Damage met on the way goes through
 * WordLayout to the owner's hook, or to ksBugCheck without one.
 */
#include "KSPagedBTree.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSZone.h"

namespace {

// 32-bit words and positions over KSPageAccess.
struct WordLayout {
  using Tree = KSPagedBTree;
  using Cursor = KSPagedBTreeCursor;
  using Access = KSPageAccess;
  using Position = uint32_t;
  static constexpr uint32_t kUnitSize = 4;
  static constexpr uint32_t kHeaderSize = 4;

  static Position loadPosition(const uint8_t* unit) { return load_be32(unit); }
  static void storePosition(uint8_t* unit, Position p) { store_be32(unit, p); }
  static int compare(Tree* t, const void* key, const void* element, uint32_t mode) {
    return t->compare(t->context, key, element, int(mode));
  }
  static uint8_t* getPage(Access* a, Position p) { return kspaGetPage(a, p); }
  static uint8_t* newPage(Access* a) { return kspaNewPage(a); }
  static uint8_t* retainPage(Access* a, uint8_t* page) { return kspaRetainPage(a, page); }
  static void releasePage(Access* a, uint8_t* page) { kspaReleasePage(a, page); }
  static void pageDirty(Access* a, uint8_t* page) { kspaPageDirty(a, page); }
  static void freePage(Access* a, uint8_t* page) { kspaFreePage(a, page); }
  static Position pagePosition(const uint8_t* page) { return kspaPagePosition(page); }
  static int32_t pageRetainCount(const uint8_t* page) { return kspaPageRetainCount(page); }
  static uint32_t pageSize(Access* a) { return kspaPageSize(a); }
  // A child position off the grid is damage that its fetch meets; a hint
  // is only advice.
  static void hintPages(Access* a, Position p, uint32_t length) {
    if (p % kspaPageSize(a) == 0) kspaHintPages(a, p, length);
  }

  // Calls the hook without a null test, so each caller first makes sure that one is set. Text
  // beyond 127 characters is cut, and the hook must copy what it wants to keep, since the buffer
  // lives on this stack frame.
  KS_PRINTF(2, 3) static void report(Tree* t, const char* format, ...) {
    char what[128];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(what, sizeof what, format, arguments);
    va_end(arguments);
    t->damaged(t->context, what);
  }
  static bool reportsDamage(const Tree* t) { return t->damaged != nullptr; }
  // When this returns, treePage overwrites the page's count with 0 or 1 but does not mark the page
  // dirty.
  static void pageDamaged(Tree* t, Position p, uint32_t units) {
    if (!t->damaged) ksBugCheck("Damaged tree page at %" PRIu32 ": %" PRIu32 " units in use", p, units);
    report(t, "tree page at %" PRIu32 ": %" PRIu32 " units in use do not fit its level", p, units);
  }
  // Every page of the tree lies on the grid below the end position; page 0
  // stands in for a position that does not, its count checked as any.
  // Without a hook the fetch keeps its own fatal check.
  static Position checkedPosition(Tree* t, Position p) {
    // The working end position counts, so pages appended since the last flush pass too. With
    // 4096-byte pages and an end of 12288, position 8192 passes, while 5000 and 12288 are
    // reported.
    const uint32_t size = kspaPageSize(t->access), end = t->access->endPosition;
    if (!t->damaged || (p % size == 0 && p < end)) [[likely]]
      return p;
    report(t, "tree page position %" PRIu32 " is off the grid or past the end at %" PRIu32, p, end);
    return 0;
  }
  // The link a free page held: a damaged one would hand out a page off the
  // grid next. The free list is then dropped; new pages come from the end.
  static void checkFreeList(Tree* t) {
    // Runs right after newPage, when the list head is already the link taken from the page just
    // handed out, and before allocPage clears that page.
    KSPageAccess* a = t->access;
    const uint32_t next = a->freeListHead;
    if (!t->damaged || next == kKSPageAccessNoPage || (next % kspaPageSize(a) == 0 && next < a->endPosition))
      return;
    a->freeListHead = kKSPageAccessNoPage;
    report(t, "free page link %" PRIu32 " is off the grid or past the end at %" PRIu32, next, a->endPosition);
  }
};

using Core = KSPagedBTreeCore<WordLayout>;

// Rounds up to whole words: 10 bytes take 3. The sum needs 64 bits, because 0xFFFFFFFD + 3 would
// wrap to 0 in 32.
uint32_t unitsFor(uint32_t elementSize) { return static_cast<uint32_t>((uint64_t{elementSize} + 3) / 4); }

// Reads no page, so a damage hook set right after opening still hears of everything found later.
// Root, depth and count are taken as given; kspbLoadHandle is where a stored handle is tested.
KSPagedBTree* makeTree(KSPageAccess* access, const KSPagedBTreeHandle& handle, void* context,
                       KSPagedBTreeCompare compare) {
  ksAssert(handle.elementSize > 0, "kspbCreate: element size 0");
  auto* t = static_cast<KSPagedBTree*>(ksZoneMalloc(nullptr, sizeof(KSPagedBTree)));
  uint32_t pageSize = kspaPageSize(access);
  t->retainCount = 1;
  // New cursors start at stamp 0, so starting at 1 makes them invalid until they are first
  // positioned.
  t->timeStamp = 1;
  t->saved = handle;
  t->units = unitsFor(handle.elementSize);
  // Splits need three keys per node (and so three elements per leaf): a
  // node of one or two keys would split into a page without a key.
  ksAssert(pageSize >= 8 + 3 * 4 * (uint64_t{t->units} + 1),
           "kspbCreate: page size %u too small for element size %u", pageSize, handle.elementSize);
  t->root = handle.root;
  t->depth = handle.depth;
  t->count = handle.count;
  // For 4096-byte pages and 10-byte elements (3 words) a node holds 4088 / 16 = 255 keys and a
  // leaf 4092 / 12 = 341 elements.
  t->nodeCapacity = Core::nodeCapacityFor(pageSize, t->units);
  t->leafCapacity = Core::leafCapacityFor(pageSize, t->units);
  t->context = context;
  t->compare = compare;
  t->access = access;
  t->damaged = nullptr;
  kspaRetain(access);
  return t;
}

// The walk accepts nothing but -1 here, so equal neighbours are faults, and so is a comparison
// that answers with another negative number. Searches are more lenient and use only the sign.
int checkCompare(KSPagedBTree*, void* with, const void* previous, const void* element) {
  auto* pair = static_cast<std::pair<KSPagedBTree*, KSPagedBTreeCompare>*>(with);
  return pair->second(pair->first->context, previous, element, 0);
}

void printElement(void* with, const void* element) {
  auto* pair = static_cast<std::pair<void*, KSPagedBTreePrintElement>*>(with);
  pair->second(pair->first, element);
}

}  // namespace

// No page is allocated yet; the first insertion makes the root leaf.
KSPagedBTree* kspbCreate(KSPageAccess* access, uint32_t elementSize, void* context, KSPagedBTreeCompare compare) {
  return makeTree(access, KSPagedBTreeHandle{elementSize, 0, 0, 0}, context, compare);
}

KSPagedBTree* kspbOpen(KSPageAccess* access, const KSPagedBTreeHandle* handle, void* context,
                       KSPagedBTreeCompare compare) {
  return makeTree(access, *handle, context, compare);
}

// Cursors hold retains too, so the record outlives the owner's release until the last cursor is
// gone. Nothing is committed or flushed here.
void kspbRelease(KSPagedBTree* tree) {
  if (--tree->retainCount > 0) return;
  kspaRelease(tree->access);
  ksZoneFree(nullptr, tree);
}

void kspbSetDamageHook(KSPagedBTree* tree, KSPagedBTreeDamaged damaged) { tree->damaged = damaged; }

uint32_t kspbCount(const KSPagedBTree* tree) { return tree->count; }

// Works through a temporary cursor, which leaves no page retained. A duplicate changes nothing,
// not even the time stamp, so other cursors stay valid then.
int kspbInsert(KSPagedBTree* tree, const void* key, const void* element) {
  return Core::insert(tree, key, element, tree->saved.elementSize);
}

void kspbCommitHandle(KSPagedBTree* tree, KSPagedBTreeHandle* handleOut) {
  tree->saved = KSPagedBTreeHandle{tree->saved.elementSize, tree->depth, tree->root, tree->count};
  *handleOut = tree->saved;
}

// The element size is fixed at creation, so units and capacities need no restoring. Cursors
// standing on dirty pages must let go of them before the kspaDiscard that follows, which allows no
// dirty page to be retained.
void kspbRollbackHandle(KSPagedBTree* tree) {
  tree->root = tree->saved.root;
  tree->depth = tree->saved.depth;
  tree->count = tree->saved.count;
}

// Walks the working tree, uncommitted changes included; the saved root and depth are only tested
// for grid and range. Pages are fetched without treePage, so faults are printed and the damage
// hook is not called.
int kspbCheck(KSPagedBTree* tree, KSPagedBTreeCompare compare) {
  std::pair<KSPagedBTree*, KSPagedBTreeCompare> with{tree, compare ? compare : tree->compare};
  return Core::check(tree, tree->saved.root, tree->saved.depth, tree->saved.elementSize,
                     unitsFor(tree->saved.elementSize), checkCompare, &with);
}

void kspbDump(KSPagedBTree* tree, void* context, KSPagedBTreePrintElement print) {
  std::printf("Dump of paged B-tree\n");
  std::printf("   Retain count  %d\n", tree->retainCount);
  std::printf("   Time stamp    %d\n", tree->timeStamp);
  std::printf("\n");
  std::printf("   Handle.Size   %d\n", int(tree->saved.elementSize));
  std::printf("   Handle.Depth  %d\n", int(tree->saved.depth));
  std::printf("   Handle.Root   %d\n", int(tree->saved.root));
  std::printf("   Handle.Count  %d\n", int(tree->saved.count));
  std::printf("\n");
  std::printf("   Size          %d\n", int(tree->units));
  std::printf("   Depth         %d\n", int(tree->depth));
  std::printf("   Root          %d\n", int(tree->root));
  std::printf("   Count         %d\n", int(tree->count));
  std::printf("\n");
  std::printf("   Node capacity %d\n", int(tree->nodeCapacity));
  std::printf("   Leaf capacity %d\n", int(tree->leafCapacity));
  std::printf("\n");
  std::printf("Pages\n");
  std::pair<void*, KSPagedBTreePrintElement> with{context, print};
  // An empty tree has root 0, which is also a real page position, so the depth decides whether
  // there is anything to print.
  if (tree->depth) Core::dumpPage(tree, tree->root, 1, &with, print ? printElement : nullptr);
}

// A new cursor counts as both before the first and past the last element: next gives the first
// element, previous the last.
KSPagedBTreeCursor* kspbCreateCursor(KSPagedBTree* tree) {
  auto* c = static_cast<KSPagedBTreeCursor*>(ksZoneMalloc(nullptr, sizeof(KSPagedBTreeCursor)));
  Core::initCursor(c, tree);
  tree->retainCount++;
  return c;
}

void kspbReleaseCursor(KSPagedBTreeCursor* cursor, int releasePages) {
  // The pages must go back before kspbRelease, which may free the tree through which they are
  // released. With releasePages 0 their retains stay in the cache.
  if (releasePages) Core::releaseStack(cursor);
  kspbRelease(cursor->tree);
  ksZoneFree(nullptr, cursor);
}

// Drops the old path first, so pointers the cursor gave earlier end here. A miss can stop in an
// inner node: with a leaf 10, 20 below the parent key 30, searching 25 runs off the leaf and
// climbs to 30.
int kspbCursorFind(KSPagedBTreeCursor* cursor, const void* key, int mode) {
  return Core::find(cursor, key, uint32_t(mode));
}

// Compares no time stamps, unlike stepping and removing, so the cursor must be valid. Null after a
// search that ended past the last element.
void* kspbCursorCurrent(KSPagedBTreeCursor* cursor) { return Core::current(cursor); }
void* kspbCursorFirst(KSPagedBTreeCursor* cursor) { return Core::edge(cursor, false); }
void* kspbCursorLast(KSPagedBTreeCursor* cursor) { return Core::edge(cursor, true); }
// Stepping off the end empties the path and sets atEnd; a further next stays null, while previous
// starts again from the last element.
void* kspbCursorNext(KSPagedBTreeCursor* cursor) { return Core::next(cursor); }
void* kspbCursorPrevious(KSPagedBTreeCursor* cursor) { return Core::previous(cursor); }
void kspbCursorDirty(KSPagedBTreeCursor* cursor) { Core::cursorDirty(cursor); }
// To remove a run, call this repeatedly without next: after removing 5 from 5, 6, 7 the cursor is
// on 6, and next would skip it.
int kspbCursorRemove(KSPagedBTreeCursor* cursor) { return Core::remove(cursor); }

int kspbCursorIsValid(const KSPagedBTreeCursor* cursor) {
  return cursor->timeStamp == cursor->tree->timeStamp;
}

void kspbDumpCursor(KSPagedBTreeCursor* cursor) { Core::dumpCursor(cursor); }

void kspbStoreHandle(const KSPagedBTreeHandle* handle, uint8_t bytes[kKSPagedBTreeHandleBytes]) {
  store_be32(bytes, handle->elementSize);
  store_be32(bytes + 4, handle->depth);
  store_be32(bytes + 8, handle->root);
  store_be32(bytes + 12, handle->count);
}

// The output is written only after all tests pass, so a refused record leaves it untouched.
int kspbLoadHandle(const uint8_t* bytes, size_t length, uint32_t pageSize, KSPagedBTreeHandle* handle) {
  if (length != kKSPagedBTreeHandleBytes || pageSize < 16) return 0;
  KSPagedBTreeHandle h{load_be32(bytes), load_be32(bytes + 4), load_be32(bytes + 8), load_be32(bytes + 12)};
  if (h.elementSize == 0 || h.elementSize > pageSize) return 0;
  // Three keys per node, counted in 64 bits: near 4 GB the word count and
  // the byte counts of the capacities would wrap in 32.
  uint64_t words = (uint64_t{h.elementSize} + 3) / 4;
  // The same bound that makeTree asserts, so an accepted handle does not fail there with this page
  // size. Elements of 10 bytes need 8 + 3 * 16 = 56 bytes.
  if (8 + 3 * (4 * words + 4) > pageSize) return 0;
  uint32_t w = unitsFor(h.elementSize);
  if (Core::leafCapacityFor(pageSize, w) < 3 || Core::nodeCapacityFor(pageSize, w) < 3) return 0;
  // A deeper tree would run a cursor out of slots, which is fatal.
  if (h.depth > uint32_t(kKSPagedBTreeStackSlots) || h.root % pageSize != 0) return 0;
  // Root 0 with a non-zero depth is accepted, because the file's first page can be the root.
  if ((h.depth == 0) != (h.count == 0) || (h.depth == 0 && h.root != 0)) return 0;
  *handle = h;
  return 1;
}
