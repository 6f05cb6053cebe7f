// Node steps shared by KSVoidBTree and KSIntBTree (internal to those two
// modules): making room in a leaf (rotations before splits), putting a split
// node into its parent, removing from a leaf, and merging or borrowing after
// a removal. Both trees keep the same node layout and the same level stack in
// their cursor (`cursor.entry`, `cursor.entryCount`, whose capacity bounds the
// number of levels), and the fields `zone`, `root` and `depth`.
//
// Positions in the stack: entry[0] is the root level, entry[entryCount - 1]
// the top. The top is a leaf exactly when entryCount equals the depth.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>

#include "KSDiagnostics.h"
#include "KSVoidBTree.h"
#include "KSZone.h"

namespace ksbtnode {

using Node = KSVoidBTreeNode;
using Entry = KSVoidBTreeEntry;

constexpr int32_t kSlots = 31;
// Leaves split into 15 + separator + 15, inner nodes into 15 + separator + 15 slots.
constexpr int32_t kSplitAt = 15;

inline Node* NewNode(KSZone* zone) { return static_cast<Node*>(ksZoneCalloc(zone, 1, sizeof(Node))); }

inline void MoveSlots(Node* node, int32_t to, int32_t from, int32_t n) {
  if (n > 0) memmove(node->slot + to, node->slot + from, sizeof(void*) * static_cast<size_t>(n));
}

inline void CopySlots(Node* to, int32_t at, const Node* from, int32_t first, int32_t n) {
  if (n > 0) memcpy(to->slot + at, from->slot + first, sizeof(void*) * static_cast<size_t>(n));
}

inline void ClearSlots(Node* node, int32_t first, int32_t n) {
  if (n > 0) memset(node->slot + first, 0, sizeof(void*) * static_cast<size_t>(n));
}

inline Node* Child(const Node* node, int32_t index) { return static_cast<Node*>(node->slot[index]); }

// Splits a full node: it keeps slots 0..14, a new node takes slots 16..30,
// and slot 15 is returned to go up as the separator between them.
inline void* SplitFull(KSZone* zone, Node* full, Node** right) {
  *right = NewNode(zone);
  CopySlots(*right, 0, full, kSplitAt + 1, kSplitAt);
  (*right)->count = kSplitAt;
  void* up = full->slot[kSplitAt];
  ClearSlots(full, kSplitAt, kSlots - kSplitAt);
  full->count = kSplitAt;
  return up;
}

template <class Tree>
inline Entry& Top(Tree* tree) {
  return tree->cursor.entry[tree->cursor.entryCount - 1];
}

template <class Tree>
inline bool TopIsLeaf(const Tree* tree) {
  return tree->cursor.entryCount == tree->depth;
}

// The element at the cursor, NULL when the stack is empty or the top index
// is past its node's count.
template <class Tree>
inline void* Current(const Tree* tree) {
  const auto& cursor = tree->cursor;
  if (cursor.entryCount == 0) return nullptr;
  const Entry& top = cursor.entry[cursor.entryCount - 1];
  return top.index < top.node->count ? top.node->slot[top.index] : nullptr;
}

template <class Tree>
inline void Push(Tree* tree, Node* node, int32_t index) {
  auto& cursor = tree->cursor;
  if (cursor.entryCount == static_cast<int32_t>(std::size(cursor.entry))) ksBugCheck("Stack overflow");
  cursor.entry[cursor.entryCount++] = Entry{node, index};
}

// Pushes node and its first children down to a leaf, each at index 0.
template <class Tree>
inline void DescendFirst(Tree* tree, Node* node) {
  for (;;) {
    Push(tree, node, 0);
    if (TopIsLeaf(tree)) return;
    node = Child(node, 0);
  }
}

// Pushes node and its last children down to a leaf, each at index count - 1.
template <class Tree>
inline void DescendLast(Tree* tree, Node* node) {
  for (;;) {
    Push(tree, node, node->count - 1);
    if (TopIsLeaf(tree)) return;
    node = Child(node, node->count - 1);
  }
}

// Puts separator and newChild into the inner node at stack position level,
// right after the entry's child; level -1 means the root itself was split.
// follow: the cursor went into newChild, so the entry moves onto it.
template <class Tree>
void InsertNode(Tree* tree, int32_t level, void* separator, Node* newChild, bool follow) {
  auto& cursor = tree->cursor;
  if (level < 0) {
    Node* root = NewNode(tree->zone);
    root->count = 3;
    root->slot[0] = tree->root;
    root->slot[1] = separator;
    root->slot[2] = newChild;
    tree->root = root;
    tree->depth++;
    if (cursor.entryCount == static_cast<int32_t>(std::size(cursor.entry))) ksBugCheck("Stack overflow");
    memmove(cursor.entry + 1, cursor.entry, sizeof(Entry) * static_cast<size_t>(cursor.entryCount));
    cursor.entryCount++;
    cursor.entry[0] = Entry{root, follow ? 2 : 0};
    return;
  }
  // Counted from the top, the level stays put when a new root joins below.
  const int32_t fromTop = cursor.entryCount - 1 - level;
  Entry* entry = &cursor.entry[level];
  if (entry->node->count == kSlots) {
    Node* right;
    void* up = SplitFull(tree->zone, entry->node, &right);
    const bool upFollow = entry->index > kSplitAt;
    if (upFollow) {
      entry->node = right;
      entry->index -= kSplitAt + 1;
    }
    InsertNode(tree, level - 1, up, right, upFollow);
    entry = &cursor.entry[cursor.entryCount - 1 - fromTop];
  }
  Node* node = entry->node;
  const int32_t at = entry->index;
  MoveSlots(node, at + 3, at + 1, node->count - at - 1);
  node->slot[at + 1] = separator;
  node->slot[at + 2] = newChild;
  node->count += 2;
  if (follow) entry->index += 2;
}

// Makes a free slot at the top leaf entry's index, rotating into a sibling or
// splitting when the leaf is full. Afterwards the top entry names the free
// slot (possibly in another leaf) and that leaf's count includes it.
template <class Tree>
void OpenLeafSlot(Tree* tree) {
  auto& cursor = tree->cursor;
  const int32_t level = cursor.entryCount - 1;
  Entry* entry = &cursor.entry[level];
  Node* leaf = entry->node;
  const int32_t at = entry->index;
  if (leaf->count == kSlots) {
    Entry* parentEntry = level > 0 ? &cursor.entry[level - 1] : nullptr;
    Node* parent = parentEntry ? parentEntry->node : nullptr;
    const int32_t p = parentEntry ? parentEntry->index : 0;
    Node* left = parent && p >= 2 ? Child(parent, p - 2) : nullptr;
    if (at != 0 && left && left->count < kSlots) {
      left->slot[left->count++] = parent->slot[p - 1];
      parent->slot[p - 1] = leaf->slot[0];
      MoveSlots(leaf, 0, 1, at - 1);
      entry->index = at - 1;
      return;
    }
    Node* right = parent && p < parent->count - 2 ? Child(parent, p + 2) : nullptr;
    if (at < kSlots && right && right->count < kSlots) {
      MoveSlots(right, 1, 0, right->count);
      right->count++;
      right->slot[0] = parent->slot[p + 1];
      parent->slot[p + 1] = leaf->slot[kSlots - 1];
      MoveSlots(leaf, at + 1, at, kSlots - 1 - at);
      return;
    }
    Node* fresh;
    void* up = SplitFull(tree->zone, leaf, &fresh);
    const bool follow = at > kSplitAt;
    if (follow) {
      entry->node = fresh;
      entry->index = at - (kSplitAt + 1);
    }
    InsertNode(tree, level - 1, up, fresh, follow);
    entry = &Top(tree);
    leaf = entry->node;
  }
  MoveSlots(leaf, entry->index + 1, entry->index, leaf->count - entry->index);
  leaf->count++;
}

template <class Tree>
void RemoveNode(Tree* tree, int32_t level);

// After a removal from the node at stack position level (not the root):
// merge with a sibling, or borrow from one when the node is down to one slot.
template <class Tree>
void Rebalance(Tree* tree, int32_t level, bool leaf) {
  auto& cursor = tree->cursor;
  Entry* entry = &cursor.entry[level];
  Entry* parentEntry = &cursor.entry[level - 1];
  Node* node = entry->node;
  Node* parent = parentEntry->node;
  const int32_t p = parentEntry->index;
  Node* left = p >= 2 ? Child(parent, p - 2) : nullptr;
  Node* right = p < parent->count - 2 ? Child(parent, p + 2) : nullptr;
  if (left && left->count + node->count + 1 <= kSlots) {
    const int32_t base = left->count + 1;
    left->slot[left->count] = parent->slot[p - 1];
    CopySlots(left, base, node, 0, node->count);
    left->count = base + node->count;
    entry->node = left;
    entry->index += base;
    parentEntry->index -= 2;
    ksZoneFree(tree->zone, node);
    RemoveNode(tree, level - 1);
    return;
  }
  if (right && node->count + right->count + 1 <= kSlots) {
    node->slot[node->count] = parent->slot[p + 1];
    CopySlots(node, node->count + 1, right, 0, right->count);
    node->count += right->count + 1;
    ksZoneFree(tree->zone, right);
    RemoveNode(tree, level - 1);
    return;
  }
  if (node->count > 1) return;  // underfull nodes are allowed
  if (left && left->count > 2) {
    int32_t total = (node->count + left->count) / 2;
    if (!leaf) total |= 1;  // inner nodes keep an odd count
    const int32_t added = total - node->count;
    MoveSlots(node, added, 0, node->count);
    node->slot[added - 1] = parent->slot[p - 1];
    CopySlots(node, 0, left, left->count - (added - 1), added - 1);
    parent->slot[p - 1] = left->slot[left->count - added];
    ClearSlots(left, left->count - added, added);
    left->count -= added;
    node->count = total;
    entry->index += added;
    return;
  }
  if (right && right->count > 2) {
    int32_t total = (node->count + right->count) / 2;
    if (!leaf) total |= 1;
    const int32_t added = total - node->count;
    node->slot[node->count] = parent->slot[p + 1];
    CopySlots(node, node->count + 1, right, 0, added - 1);
    parent->slot[p + 1] = right->slot[added - 1];
    MoveSlots(right, 0, added, right->count - added);
    ClearSlots(right, right->count - added, added);
    right->count -= added;
    node->count = total;
  }
}

// Removes the separator and child that follow the entry's child from the
// inner node at stack position level; a root left with one child gives way
// to it.
template <class Tree>
void RemoveNode(Tree* tree, int32_t level) {
  auto& cursor = tree->cursor;
  Entry* entry = &cursor.entry[level];
  Node* node = entry->node;
  const int32_t at = entry->index;
  MoveSlots(node, at + 1, at + 3, node->count - at - 3);
  ClearSlots(node, node->count - 2, 2);
  node->count -= 2;
  if (level > 0) {
    Rebalance(tree, level, false);
    return;
  }
  if (node->count != 1) return;
  if (cursor.entryCount < 2) ksBugCheck("ksvbRemoveNode: Cannot find bottom element");
  tree->root = Child(node, 0);
  tree->depth--;
  ksZoneFree(tree->zone, node);
  memmove(cursor.entry, cursor.entry + 1, sizeof(Entry) * static_cast<size_t>(cursor.entryCount - 1));
  cursor.entryCount--;
}

// Removes the element at the top leaf entry's index. A root leaf that
// empties is freed and the cursor loses its entries; returns whether the
// leaf was the root.
template <class Tree>
bool RemoveFromLeaf(Tree* tree) {
  auto& cursor = tree->cursor;
  const int32_t level = cursor.entryCount - 1;
  Entry* entry = &cursor.entry[level];
  Node* leaf = entry->node;
  MoveSlots(leaf, entry->index, entry->index + 1, leaf->count - entry->index - 1);
  leaf->slot[--leaf->count] = nullptr;
  if (level > 0) {
    Rebalance(tree, level, true);
    return false;
  }
  if (leaf->count == 0) {
    ksZoneFree(tree->zone, leaf);
    tree->root = nullptr;
    tree->depth = 0;
    cursor.entryCount = 0;
  }
  return true;
}

// Children before their parent.
void FreeNodes(KSZone* zone, Node* node, int32_t level, int32_t depth);
size_t NodeCount(const Node* node, int32_t level, int32_t depth);
// The text both trees write for their dump and statistics.
void Dump(const Node* root, int32_t depth, int32_t count);
void PrintStatistics(const char* title, const Node* root, int32_t depth, int32_t count, size_t recordSize);

}  // namespace ksbtnode
