// Ordered in-memory container of elements that carry a signed 32-bit key:
// the sibling of KSVoidBTree with integer comparison, unique keys and a
// cursor that walks forward only.
//
// Contract:
// - The tree asks the key function for the key of each element; keys are
//   compared as signed 32-bit integers and are unique within a tree.
// - The elements stay the caller's; ksibRelease frees only the nodes and the
//   record, which come from the tree's zone (NULL: the default zone). There
//   is no retain count.
// - No locks. Searches move the cursor, so the owner serialises every use.
//
// Nodes are KSVoidBTreeNode (a count word and 31 native pointer slots, 256
// bytes on a 64-bit host) with the same leaf and inner layouts, split,
// rotation, merge and borrow rules as KSVoidBTree; ksibMemorySize and the
// statistics count node and slot sizes as KSVoidBTree does. The cursor's
// level stack has room for 20 levels; needing a twenty-first entry ends the
// process with "Stack overflow".
//
// Cursor positions: on an element (a leaf element, or a separator of an inner
// node with the separator mark set, so that the next step descends), at an
// insertion point inside a leaf (after a failed search; ksibCurrent is NULL
// when that point is after the leaf's last element, and ksibNext then gives
// the separator that follows), or after the last element.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KSVoidBTree.h"

struct KSZone;
struct KSIntBTree;

typedef int32_t (*KSIntBTreeKey)(const void* element);

enum { KSIntBTreeMaxLevels = 20 };

struct KSIntBTreeCursor {
  KSIntBTree* tree;
  int32_t entryCount;     // entries in use; entry[0] is the root level
  int32_t separatorMark;  // on a separator: the next forward step descends
  KSVoidBTreeEntry entry[KSIntBTreeMaxLevels];
};

struct KSIntBTree {
  KSIntBTreeKey keyOf;
  KSZone* zone;
  int32_t count;
  int32_t depth;  // 0 when empty
  KSVoidBTreeNode* root;
  KSIntBTreeCursor cursor;
};

KSIntBTree* ksibCreateInZone(KSZone* zone, KSIntBTreeKey keyOf);
KSIntBTree* ksibCreate(KSIntBTreeKey keyOf);
void ksibRelease(KSIntBTree* tree);
int32_t ksibCount(const KSIntBTree* tree);

// 1 with the cursor on the element with key; else 0 with the cursor at the
// insertion point. A NULL tree is fatal ("tree is zero").
int ksibFind(KSIntBTree* tree, int32_t key);
// 0 when the element's key is present (nothing stored); else stores it and
// returns 1 with the cursor on the new element.
int ksibInsert(KSIntBTree* tree, void* element);
// Whether the key was found and removed.
int ksibRemove(KSIntBTree* tree, int32_t key);
// Removes the current element (nothing when the cursor is on none); the
// cursor then stands on the element that followed, or at the insertion point
// of the removed key.
void ksibRemoveCurrent(KSIntBTree* tree);
void* ksibCurrent(const KSIntBTree* tree);
int ksibFirst(KSIntBTree* tree);
int ksibNext(KSIntBTree* tree);
int ksibAtEnd(const KSIntBTree* tree);
size_t ksibMemorySize(const KSIntBTree* tree);

// Debugging output on standard output.
void ksibDump(const KSIntBTree* tree);
void ksibPrintStatistics(const KSIntBTree* tree);
