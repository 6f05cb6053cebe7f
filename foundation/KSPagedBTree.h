// An ordered set of fixed-size elements kept in a file, one tree node per
// page of a KSPageAccess.
//
// Pages are arrays of big-endian 32-bit words; word 0 counts the words in use
// after it. With P the page size, S the element size and W = (S + 3) / 4:
//   leaf:  word 0 = elements * W (at most Cl * W), then the elements in order;
//   node:  word 0 = 1 + k (W + 1), then child 0, key 0, child 1, ..., child k,
//          a child being the position of a page.
//   Cl = (P - 4) / 4W elements, Cn = (P - 8) / (4W + 4) keys.
// The algorithm lives in KSPagedBTreeCore.h; this file binds it to 32-bit
// words and positions and to KSPageAccess.
//
// The durable state outside the pages is the four-word handle, which the
// owner stores with its own header (kspbStoreHandle gives the byte image).
// The owner's order of calls: kspbCreate or kspbOpen; cursors as needed; at
// commit kspbCommitHandle, then kspaFlush; at rollback kspbRollbackHandle,
// then kspaDiscard; kspbReleaseCursor for every cursor, kspbRelease last.
//
// Ownership: the tree retains its page access and every cursor retains its
// tree. Element pointers point into cached pages and stay valid while the
// cursor that returned them keeps its page (until it is moved, positioned
// again or released). The owner may change an element in place if its order
// does not change, and then calls kspbCursorDirty.
//
// After any insertion or removal (through any cursor) other cursors may stand
// on split, merged or freed pages: kspbCursorIsValid tells, and the owner
// positions such a cursor again (find, first or last) before using it.
// Stepping or removing through such a stale cursor ends the process through
// ksBugCheck. A removal keeps its own cursor valid.
//
// Pages come from a file: a page whose count of words does not fit its
// level, a child position off the page grid or past the pages in use, or a
// free-list link that names no page ends the process through ksBugCheck,
// unless the owner set a damage hook (kspbSetDamageHook). The hook is told
// what is wrong and the tree goes on: the page reads, in memory only, as an
// empty leaf or a node with one child, a bad position as page 0, and the
// free list as empty. Answers are then cut short but never read past a
// page; the owner must write nothing of the tree from then on (no
// kspbCommitHandle and kspaFlush).
//
// Concurrency: none inside; the owner serialises every call on a tree, its
// cursors and its page access.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KSPageAccess.h"
#include "KSPagedBTreeCore.h"

// compare(context, key, element, mode): -1, 0 or +1 as key orders before,
// equal to or after element; mode is the search mode (0 or 1) of the call.
typedef int (*KSPagedBTreeCompare)(void* context, const void* key, const void* element, int mode);
typedef void (*KSPagedBTreePrintElement)(void* context, const void* element);
// damaged(context, what): what says which page or position and why.
typedef void (*KSPagedBTreeDamaged)(void* context, const char* what);

struct KSPagedBTreeHandle {
  uint32_t elementSize;  // S, bytes
  uint32_t depth;        // 0 for an empty tree, 1 when the root is a leaf
  uint32_t root;         // position of the root page; 0 for an empty tree
  uint32_t count;        // elements
};

constexpr size_t kKSPagedBTreeHandleBytes = 16;

struct KSPagedBTree {
  int32_t retainCount;
  int32_t timeStamp;  // grows with every insertion and removal; never stored
  KSPagedBTreeHandle saved;  // as of opening or the last kspbCommitHandle
  uint32_t units;     // W
  uint32_t root;
  uint32_t depth;
  uint32_t count;
  uint32_t nodeCapacity;
  uint32_t leafCapacity;
  void* context;
  KSPagedBTreeCompare compare;
  KSPageAccess* access;
  KSPagedBTreeDamaged damaged;  // null: damage is fatal
};

struct KSPagedBTreeCursor {
  KSPagedBTree* tree;
  int32_t timeStamp;     // the tree's, when last positioned
  uint32_t atEnd;        // past the last element, or a search ended after it
  uint32_t atBeginning;  // before the first, or a search key ordered before it
  uint32_t sequential;   // stepping: descents hint read-ahead of leaves
  int32_t freeSlot;
  int32_t stackDepth;
  int32_t stackTop;      // the deepest level; -1 when empty
  int32_t stackBottom;   // the root level; -1 when empty
  KSPagedBTreeSlot slots[kKSPagedBTreeStackSlots];
};

// The page size must hold three keys per node: 8 + 12 (W + 1) bytes at least.
KSPagedBTree* kspbCreate(KSPageAccess* access, uint32_t elementSize, void* context, KSPagedBTreeCompare compare);
KSPagedBTree* kspbOpen(KSPageAccess* access, const KSPagedBTreeHandle* handle, void* context,
                       KSPagedBTreeCompare compare);
void kspbRelease(KSPagedBTree* tree);
// Called with the tree's context for every damage met from now on; null
// makes damage fatal again.
void kspbSetDamageHook(KSPagedBTree* tree, KSPagedBTreeDamaged damaged);
uint32_t kspbCount(const KSPagedBTree* tree);
// 1 when added (S bytes of element copied), 0 when an element equal to key
// (search mode 0) is present.
int kspbInsert(KSPagedBTree* tree, const void* key, const void* element);
void kspbCommitHandle(KSPagedBTree* tree, KSPagedBTreeHandle* handleOut);
// Back to the saved handle; the time stamp stays, so older cursors stay invalid.
void kspbRollbackHandle(KSPagedBTree* tree);
// 1 when consistent; prints a line per fault on standard output. A NULL
// compare uses the tree's own. A page named twice (or an ancestor named as
// a child) is reported and walked once.
int kspbCheck(KSPagedBTree* tree, KSPagedBTreeCompare compare);
void kspbDump(KSPagedBTree* tree, void* context, KSPagedBTreePrintElement printElement);

KSPagedBTreeCursor* kspbCreateCursor(KSPagedBTree* tree);
// releasePages non-zero: the pages on the cursor's path are released too.
void kspbReleaseCursor(KSPagedBTreeCursor* cursor, int releasePages);
// mode 0 finds the first of equal elements, mode 1 the last. Without a match
// the cursor stands on the first element after key, or after the last one.
int kspbCursorFind(KSPagedBTreeCursor* cursor, const void* key, int mode);
void* kspbCursorCurrent(KSPagedBTreeCursor* cursor);
void* kspbCursorFirst(KSPagedBTreeCursor* cursor);
void* kspbCursorLast(KSPagedBTreeCursor* cursor);
void* kspbCursorNext(KSPagedBTreeCursor* cursor);
void* kspbCursorPrevious(KSPagedBTreeCursor* cursor);
void kspbCursorDirty(KSPagedBTreeCursor* cursor);
// 1 after removing the current element (the cursor then stands on the one
// that followed), 0 when there is none.
int kspbCursorRemove(KSPagedBTreeCursor* cursor);
int kspbCursorIsValid(const KSPagedBTreeCursor* cursor);
void kspbDumpCursor(KSPagedBTreeCursor* cursor);

// The handle as stored: four big-endian 32-bit words in field order. Loading
// refuses another length, an element size that gives no usable tree for the
// page size (fewer than 3 elements per leaf or keys per node), a depth above
// the 12 levels a cursor can walk, a root off the page grid and an empty
// tree with a root or a count.
void kspbStoreHandle(const KSPagedBTreeHandle* handle, uint8_t bytes[kKSPagedBTreeHandleBytes]);
int kspbLoadHandle(const uint8_t* bytes, size_t length, uint32_t pageSize, KSPagedBTreeHandle* handle);
