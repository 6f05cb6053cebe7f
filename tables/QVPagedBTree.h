// The paged B-tree of table storage: an ordered set of fixed-size entries
// whose nodes and leaves are pages of a QVPagesAccess cache, in 8-byte units
// with 64-bit page positions.
//
// Layout (docs/formats/table-page-cache-and-tree.md). An entry of E bytes takes
// U = (E + 7) / 8 units. Every page starts with a big-endian u32 count of
// units in use, units from byte 4:
//   leaf:  count = U * entries, then the entries in key order;
//   node:  count = k (U + 1) + 1, then child 0, key 0, child 1, ..., child k,
//          a child being the big-endian u64 position of a page.
//   leaf capacity L = (P - 4) / 8U, node capacity N = (P - 12) / (8U + 8).
// Entries live in nodes too (an in-order walk visits each once). Pages at
// level depth are leaves; the root is level 1. The algorithm is the one of
// KSPagedBTreeCore.h, bound here to 8-byte units and this cache; the
// foundation's tree keeps its own 32-bit layout over its own cache.
//
// Durable state outside the pages: the 24-byte handle (root u64, count u64,
// entry size u32, depth u32), stored by the owner in its file header next
// to the cache's record. The owner's order of calls: at commit
// qvtpbCommitHandle with qvtpaCommit, at rollback qvtpbRollbackHandle with
// qvtpaRollback.
//
// Cursors. A positioned cursor holds the path from the root to its entry,
// each page retained once, on a stack of 12 levels (a 13th is fatal
// "Cursor stack overflow", so trees stop at 12 levels). Every insertion and
// deletion raises the tree's time stamp; a cursor positioned before it is
// no longer valid (qvtpbCursorValid) and must be positioned again (seek,
// first, last) before it is stepped or deleted through: a step or deletion
// through a stale cursor is fatal. qvtpbDeleteAtCursor keeps its own cursor
// valid, on the entry that followed; qvtpbInsertAtCursor leaves it stale.
//
// Entry pointers point into cached pages; they stay valid while the cursor
// stays on the entry's page and the tree is not changed. The owner may
// change an entry's bytes in place, never its key, and then calls
// qvtpbCurrentChanged.
//
// A handle whose root is not among the cache's pages, or whose count passes
// what the pages could hold, is refused (qvtpbOpen answers null). A page
// whose count does not fit its level marks the cache damaged
// (qvtpaMarkDamaged) and reads as an empty leaf or a node with one child.
//
// Concurrency: none inside. The owning table's lock serialises every call
// on a tree, its cursors and its cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KSPagedBTreeCore.h"
#include "QVPagesAccess.h"

constexpr size_t kQVPagedBTreeHandleBytes = 24;

// Negative when key sorts before the entry, 0 when they match, positive
// after. Bit 0 of flags asks a search for the last match instead of the
// first; the other bits are the owner's.
typedef int (*QVPagedBTreeCompare)(void* argument, const void* key, const void* entry, uint32_t flags);

struct QVPagedBTreeHandle {
  uint64_t root;  // 0 for an empty tree
  uint64_t count;
  uint32_t entrySize;
  uint32_t depth;  // 0 empty, 1 when the root is a leaf
};

struct QVPagedBTree {
  int32_t retainCount;
  int32_t timeStamp;
  QVPagedBTreeHandle committed;
  uint32_t units;  // U
  uint64_t root;   // current, with uncommitted changes
  uint32_t depth;
  uint64_t count;
  uint32_t nodeCapacity;  // N
  uint32_t leafCapacity;  // L
  void* compareArgument;
  QVPagedBTreeCompare compare;
  QVPagesAccess* access;  // retained
};

struct QVPagedBTreeCursor {
  QVPagedBTree* tree;  // retained
  int32_t timeStamp;
  uint32_t atEnd;        // after the last entry
  uint32_t atBeginning;  // before the first entry
  uint32_t sequential;   // read-ahead of leaves while stepping
  int32_t freeSlot;
  int32_t stackDepth;
  int32_t stackTop;     // the deepest level, -1 when empty
  int32_t stackBottom;  // the root level, -1 when empty
  KSPagedBTreeSlot slots[kKSPagedBTreeStackSlots];
};

void qvtpbStoreHandle(const QVPagedBTreeHandle* handle, uint8_t bytes[kQVPagedBTreeHandleBytes]);
// Null when the image is a handle a tree over pages of pageSize bytes could
// have written; otherwise what is wrong (a length other than 24, an entry
// size of 0 or one leaving fewer than 3 entries per leaf or keys per node,
// a depth above 12, a root off the page grid or inside page 0, an empty
// tree with a root or count, a tree with entries but no root).
const char* qvtpbLoadHandle(const uint8_t* bytes, size_t length, uint32_t pageSize, QVPagedBTreeHandle* handle);

// Null when the stored handle is refused. Retains the cache.
QVPagedBTree* qvtpbOpen(QVPagesAccess* access, const uint8_t* handle, size_t length, void* compareArgument,
                        QVPagedBTreeCompare compare);
void qvtpbRelease(QVPagedBTree* tree);
// The handle's stored image as it now stands; it becomes the committed one.
void qvtpbCommitHandle(QVPagedBTree* tree, uint8_t handle[kQVPagedBTreeHandleBytes]);
void qvtpbRollbackHandle(QVPagedBTree* tree);
uint64_t qvtpbCount(const QVPagedBTree* tree);

QVPagedBTreeCursor* qvtpbNewCursor(QVPagedBTree* tree);
// A cursor in the caller's storage (a stack frame), for searches of one
// call that allocate nothing: begun on a tree, which it retains, and ended
// with its pages released.
void qvtpbBeginCursor(QVPagedBTreeCursor* cursor, QVPagedBTree* tree);
void qvtpbEndCursor(QVPagedBTreeCursor* cursor);
// releasePages: the pages on the path are released too.
void qvtpbFreeCursor(QVPagedBTreeCursor* cursor, bool releasePages);
void qvtpbResetCursor(QVPagedBTreeCursor* cursor);
// True when an entry matched. Without a match the cursor stands on the
// next entry in key order, or after the last (atEnd) or before the first
// (atBeginning, and also on the first entry).
bool qvtpbSeek(QVPagedBTreeCursor* cursor, const void* key, uint32_t flags);
uint8_t* qvtpbFirst(QVPagedBTreeCursor* cursor);
uint8_t* qvtpbLast(QVPagedBTreeCursor* cursor);
uint8_t* qvtpbNext(QVPagedBTreeCursor* cursor);
uint8_t* qvtpbPrevious(QVPagedBTreeCursor* cursor);
uint8_t* qvtpbCurrent(QVPagedBTreeCursor* cursor);
void qvtpbCurrentChanged(QVPagedBTreeCursor* cursor);
bool qvtpbCursorValid(const QVPagedBTreeCursor* cursor);
// Entries before the cursor, estimated from its path.
uint32_t qvtpbEstimatePosition(const QVPagedBTreeCursor* cursor);
// The page size for an entry size: ((E rounded up to 4) * 31 + 2299)
// rounded down to a multiple of 2048.
uint32_t qvtpbPageSizeFor(uint32_t entrySize);

// 1 when inserted, 0 when an entry matches key (nothing changes).
int qvtpbInsert(QVPagedBTree* tree, const void* key, const void* entry);
// At a cursor that an unsuccessful qvtpbSeek for the entry's key left.
void qvtpbInsertAtCursor(QVPagedBTreeCursor* cursor, const void* entry);
// 1 when the cursor stood on an entry, which is removed.
int qvtpbDeleteAtCursor(QVPagedBTreeCursor* cursor);
