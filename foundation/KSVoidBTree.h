// Ordered in-memory container of untyped pointer values: a B-tree kept in the
// order of a caller-supplied compare function, with one cursor built into the
// tree.
//
// Contract:
// - The tree never interprets a value: it stores, orders, finds and walks
//   pointers. The values stay the caller's; releasing the tree frees only its
//   nodes and its record.
// - The tree record and every node come from the tree's zone (NULL: the
//   default zone).
// - No locks. Every operation, searches included, moves the tree's one cursor,
//   so the owner serialises every use of a tree, and a walk must not be
//   interleaved with another user's search.
// - The cursor must be positioned (a search, ksvbFirst, ksvbLast or
//   ksvbRestoreCursor) before ksvbNext, ksvbPrevious, ksvbCurrent,
//   ksvbAtEnd, ksvbInsertAtCursor or ksvbRemoveCurrent is used on a new tree.
// - Insertions and removals leave the cursor on the element that follows the
//   inserted or removed one (or after the last element), and make a saved
//   cursor invalid whether or not they changed the tree.
//
// Layout: a node is a count word followed by 31 pointer-sized slots. Slots are
// native pointers here, so a node is 8 + 31 * 8 = 256 bytes on a 64-bit host
// (128 bytes where pointers are 32 bits); ksvbMemorySize and the statistics
// count sizeof(KSVoidBTreeNode) per node and sizeof(void*) per unused slot.
// A leaf holds up to 31 elements in ascending order in slot[0..count-1]. An
// inner node holds 2m+1 used slots: children at even positions, separator
// elements at odd ones (slot[2j] child j, slot[2j+1] separator j), at most 16
// children. Separators are elements in their own right: every element lives
// in exactly one node. Unused slots hold NULL. Nodes have no parent links;
// the path from the root lives in the cursor.
//
// The cursor's level stack holds one (node, index) entry per level from the
// root (entry[0]) down to the cursor's node; a tree has at most 10 levels and
// needing an eleventh entry ends the process with "Stack overflow". In a leaf
// the index is the element number (equal to the count after the leaf's last
// element); in an inner node an even index 2j means "inside child j" and an
// odd index 2j+1 "at separator j". The current element is always
// slot[index] of the top entry's node.
#pragma once

#include <cstddef>
#include <cstdint>

struct KSZone;
struct KSVoidBTree;

// Negative when key sorts before element, 0 when equal, positive when after.
typedef int32_t (*KSVoidBTreeCompare)(void* argument, const void* key, const void* element);

struct KSVoidBTreeNode {
  int32_t count;
  void* slot[31];
};

struct KSVoidBTreeEntry {
  KSVoidBTreeNode* node;
  int32_t index;
};

enum { KSVoidBTreeMaxLevels = 10 };

struct KSVoidBTreeCursor {
  KSVoidBTree* tree;
  int32_t pastEnd;      // after the last element
  int32_t beforeFirst;  // no position; the next forward step starts at the first element
  int32_t entryCount;   // entries in use; entry[0] is the root level
  KSVoidBTreeEntry entry[KSVoidBTreeMaxLevels];
};

struct KSVoidBTree {
  int32_t retainCount;
  KSZone* zone;
  KSVoidBTreeCompare compare;
  int32_t savedMark;  // 1 while savedCursor is a valid copy
  int32_t count;
  int32_t depth;  // 0 when empty, 1 when the root is a leaf
  KSVoidBTreeNode* root;
  KSVoidBTreeCursor cursor;
  KSVoidBTreeCursor savedCursor;
  void* compareArgument;
};

KSVoidBTree* ksvbCreateInZone(KSZone* zone, void* compareArgument, KSVoidBTreeCompare compare);
KSVoidBTree* ksvbCreate(void* compareArgument, KSVoidBTreeCompare compare);
// A count of 0 before the call is fatal. The last release frees every node.
KSVoidBTree* ksvbRetain(KSVoidBTree* tree);
void ksvbRelease(KSVoidBTree* tree);
// 0 for a NULL tree.
int32_t ksvbCount(const KSVoidBTree* tree);

// Searches with mode 0 (first equal element); 1 when one compares equal.
// A failed search leaves the cursor on the first element after the key, or
// after the last element.
int ksvbFind(KSVoidBTree* tree, const void* key);
// The same with mode 0 (first equal) or 1 (last equal); only the low bit counts.
int ksvbSeek(KSVoidBTree* tree, const void* key, int mode);
// 0 and nothing stored when an element compares equal (the cursor stays on
// it); else stores value where key sorts and returns 1. The value must sort
// where the key does.
int ksvbInsert(KSVoidBTree* tree, const void* key, void* value);
// Stores value immediately before the current element (at the end when the
// cursor is past the end) without comparing.
void ksvbInsertAtCursor(KSVoidBTree* tree, void* value);
// Whether an element equal to key was found (and removed).
int ksvbRemove(KSVoidBTree* tree, const void* key);
// The removed value; NULL, and nothing changes, when the cursor is on none.
void* ksvbRemoveCurrent(KSVoidBTree* tree);

void* ksvbCurrent(const KSVoidBTree* tree);
int ksvbFirst(KSVoidBTree* tree);
int ksvbLast(KSVoidBTree* tree);
int ksvbNext(KSVoidBTree* tree);
int ksvbPrevious(KSVoidBTree* tree);
int ksvbAtEnd(const KSVoidBTree* tree);

void ksvbSaveCursor(KSVoidBTree* tree);
// Fatal when nothing was saved or the tree changed since.
void ksvbRestoreCursor(KSVoidBTree* tree);

size_t ksvbMemorySize(const KSVoidBTree* tree);

// Debugging output on standard output; ksvbCheckNodes logs "Odd node count"
// for every inner node whose count is even.
void ksvbDump(const KSVoidBTree* tree);
void ksvbPrintStatistics(const KSVoidBTree* tree);
void ksvbCheckNodes(const KSVoidBTree* tree);
