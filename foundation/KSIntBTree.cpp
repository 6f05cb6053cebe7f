/*
 * Keeps elements with unique keys in a B-tree and steps through them in key order. Lookup,
 * insertion and removal by key first empty the cursor and run Search, which pushes one entry per
 * level from the root down; the ksbtnode helpers then work from that path. In an inner node the
 * even slots are children and the odd slots are separators, which are elements themselves. The
 * tree has a single cursor, so a find or an insertion during a ksibNext walk moves the walk.
 */
#include "KSIntBTree.h"

#include "KSBTreeNode.h"
#include "KSDiagnostics.h"
#include "KSZone.h"

using ksbtnode::Child;
using ksbtnode::Entry;
using ksbtnode::Node;
using ksbtnode::Top;
using ksbtnode::TopIsLeaf;

namespace {

inline int32_t KeyAt(const KSIntBTree* tree, const Node* node, int32_t slot) {
  return tree->keyOf(node->slot[slot]);
}

// The caller has reset the cursor. A hit on a separator returns at once with
// the separator mark set; a miss ends in a leaf at the key's insertion point.
int Search(KSIntBTree* tree, int32_t key) {
  auto& cursor = tree->cursor;
  cursor.separatorMark = 1;
  Node* node = tree->root;
  if (!node) return 0;
  for (int32_t level = 0; level < tree->depth - 1; level++) {
    ksbtnode::Push(tree, node, 0);
    Entry& top = Top(tree);
    // Separator number mid sits in slot 2 * mid + 1. With count 5 there are two, in slots 1 and 3,
    // so hi and the first mid are both 1. If slot 3 is smaller than key, top.index becomes child
    // 4; if larger, child 2, and the search goes on to slot 1.
    int32_t lo = 0, hi = (node->count - 1) / 2 - 1;
    while (lo <= hi) {
      const int32_t mid = (lo + hi + 1) / 2;
      const int32_t k = KeyAt(tree, node, 2 * mid + 1);
      if (k == key) {
        top.index = 2 * mid + 1;
        return 1;
      }
      if (k < key) {
        top.index = 2 * mid + 2;
        lo = mid + 1;
      } else {
        top.index = 2 * mid;
        hi = mid - 1;
      }
    }
    node = Child(node, top.index);
  }
  cursor.separatorMark = 0;
  ksbtnode::Push(tree, node, 0);
  Entry& top = Top(tree);
  int32_t lo = 0, hi = node->count - 1;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const int32_t k = KeyAt(tree, node, mid);
    if (k == key) {
      top.index = mid;
      return 1;
    }
    if (k < key) {
      // top.index follows lo, so a miss leaves it on the first larger element, or on count when
      // there is none.
      top.index = lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return 0;
}

int Reset(KSIntBTree* tree, int32_t key) {
  tree->cursor.entryCount = 0;
  return Search(tree, key);
}

}  // namespace

KSIntBTree* ksibCreateInZone(KSZone* zone, KSIntBTreeKey keyOf) {
  auto* tree = static_cast<KSIntBTree*>(ksZoneCalloc(zone, 1, sizeof(KSIntBTree)));
  if (!tree) return nullptr;
  tree->keyOf = keyOf;
  tree->zone = zone;
  tree->cursor.tree = tree;
  return tree;
}

KSIntBTree* ksibCreate(KSIntBTreeKey keyOf) { return ksibCreateInZone(nullptr, keyOf); }

void ksibRelease(KSIntBTree* tree) {
  if (tree->root) ksbtnode::FreeNodes(tree->zone, tree->root, 1, tree->depth);
  ksZoneFree(tree->zone, tree);
}

int32_t ksibCount(const KSIntBTree* tree) { return tree ? tree->count : 0; }

int ksibFind(KSIntBTree* tree, int32_t key) {
  if (!tree) ksBugCheck("tree is zero");
  return Reset(tree, key);
}

int ksibInsert(KSIntBTree* tree, void* element) {
  if (Reset(tree, tree->keyOf(element))) return 0;
  if (!tree->root) {
    Node* leaf = ksbtnode::NewNode(tree->zone);
    leaf->count = 1;
    leaf->slot[0] = element;
    tree->root = leaf;
    tree->depth = 1;
    // Search left the mark at 1 when it found no root, but the new element lies in a leaf.
    tree->cursor.separatorMark = 0;
    ksbtnode::Push(tree, leaf, 0);
  } else {
    ksbtnode::OpenLeafSlot(tree);
    Entry& top = Top(tree);
    top.node->slot[top.index] = element;
  }
  tree->count++;
  return 1;
}

int ksibRemove(KSIntBTree* tree, int32_t key) {
  if (!Reset(tree, key)) return 0;
  ksibRemoveCurrent(tree);
  return 1;
}

void ksibRemoveCurrent(KSIntBTree* tree) {
  void* current = ksbtnode::Current(tree);
  if (!current) return;
  const int32_t key = tree->keyOf(current);
  const bool fromLeaf = TopIsLeaf(tree);
  if (!fromLeaf) {
    // The separator takes the element that follows it, which then leaves its leaf.
    Entry separator = Top(tree);
    if (!ksibNext(tree)) ksBugCheck("No next found");
    Entry& next = Top(tree);
    separator.node->slot[separator.index] = next.node->slot[next.index];
  }
  ksbtnode::RemoveFromLeaf(tree);
  tree->count--;
  if (tree->count == 0) return;
  // After a leaf removal, an index still below the count already names the follower. Otherwise the
  // path is rebuilt by searching for the removed key, which now misses and gives its insertion
  // point.
  if (fromLeaf && Top(tree).index < Top(tree).node->count) return;
  Reset(tree, key);
}

void* ksibCurrent(const KSIntBTree* tree) { return ksbtnode::Current(tree); }

// Elements are never NULL, so "no current element" is the end test.
int ksibAtEnd(const KSIntBTree* tree) { return ksbtnode::Current(tree) ? 0 : 1; }

int ksibFirst(KSIntBTree* tree) {
  tree->cursor.entryCount = 0;
  tree->cursor.separatorMark = 0;
  if (!tree->root) return 0;
  ksbtnode::DescendFirst(tree, tree->root);
  return 1;
}

int ksibNext(KSIntBTree* tree) {
  auto& cursor = tree->cursor;
  if (cursor.entryCount > 0 && TopIsLeaf(tree)) {
    Entry& leaf = Top(tree);
    if (leaf.index >= leaf.node->count - 1) {
      // At the tree's last element the path is kept and the leaf index set to count, so that no
      // element is current. The loop below would instead pop the cursor empty.
      bool last = true;
      for (int32_t level = 0; level < cursor.entryCount - 1 && last; level++) {
        last = cursor.entry[level].index >= cursor.entry[level].node->count - 1;
      }
      if (last) {
        if (leaf.index == leaf.node->count - 1) leaf.index = leaf.node->count;
        return 0;
      }
    }
  }
  while (cursor.entryCount > 0) {
    Entry& top = Top(tree);
    // Climbing out of a leaf moves the parent's index from a child to the separator after it, say
    // 0 to 1, and sets the mark; the next call moves 1 to 2 and descends into that child.
    if (++top.index < top.node->count) {
      if (cursor.separatorMark) {
        ksbtnode::DescendFirst(tree, Child(top.node, top.index));
        cursor.separatorMark = 0;
      } else {
        cursor.separatorMark = TopIsLeaf(tree) ? 0 : 1;
      }
      return 1;
    }
    cursor.entryCount--;
  }
  return 0;
}

size_t ksibMemorySize(const KSIntBTree* tree) {
  return sizeof(KSIntBTree) + sizeof(Node) * ksbtnode::NodeCount(tree->root, 1, tree->depth);
}

void ksibDump(const KSIntBTree* tree) { ksbtnode::Dump(tree->root, tree->depth, tree->count); }

void ksibPrintStatistics(const KSIntBTree* tree) {
  ksbtnode::PrintStatistics("KSIntBTree memory statistics", tree->root, tree->depth, tree->count,
                            sizeof(KSIntBTree));
}
