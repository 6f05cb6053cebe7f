/*
 * Stores pointers under 32-bit keys in a tree that has nodes only where stored keys part.
 * Insertion descends from the root and splices in a node where a key leaves the existing prefixes;
 * lookup descends the same way and records each step in the array's path. kssaNext and
 * kssaRemoveCurrent work from that recorded path instead of searching again, so they need an
 * earlier kssaFind or kssaFirst. Removal frees nodes as they empty, up to the root, which the
 * walks rely on.
 */
#include "KSSparseArray.h"

#include <cinttypes>
#include <cstdio>

#include "KSDiagnostics.h"
#include "KSZone.h"

namespace {

using Node = KSSparseArrayNode;

// The key bits above a node of the level; level 6 spans all 32 bits.
inline uint32_t BaseMask(uint32_t level) { return level * 6 >= 32 ? 0 : ~0u << (level * 6); }

// Key 5000 gets slot 8 at level 1, slot 14 at level 2 and slot 1 at level 3. At level 6 the shift
// is 30, so only slots 0 to 3 occur.
inline uint32_t SlotOf(uint32_t key, uint32_t level) { return (key >> (6 * (level - 1))) & 63; }

inline Node* NewNode(uint32_t base, uint32_t level) {
  auto* node = static_cast<Node*>(ksZoneCalloc(nullptr, 1, sizeof(Node)));
  node->base = base;
  node->level = level;
  return node;
}

Node* NewLeaf(uint32_t key, void* value) {
  Node* leaf = NewNode(key & ~63u, 1);
  leaf->slot[key & 63] = value;
  leaf->count = 1;
  return leaf;
}

// Levels fall strictly on the way down from 6 at most, so a path never needs more than 6 of its 8
// entries.
inline void Push(KSSparseArray* array, int32_t slot, Node* node) {
  array->path[++array->top] = KSSparseArrayPathEntry{slot, node};
}

// Clears the path's top slot and frees the nodes that it empties, from the
// top entry down.
void RemoveAlongPath(KSSparseArray* array) {
  array->count--;
  while (array->top >= 0) {
    KSSparseArrayPathEntry& entry = array->path[array->top];
    entry.node->slot[entry.slot] = nullptr;
    // A surviving node keeps its path entry with the slot just cleared, so kssaNext can carry on
    // behind the removed key. A node left with a single child stays in place.
    if (--entry.node->count > 0) return;
    ksZoneFree(nullptr, entry.node);
    if (--array->top < 0) array->root = nullptr;
  }
}

void FreeNode(Node* node) {
  // Level-1 slots hold the caller's values, which must not be followed as nodes.
  if (node->level > 1) {
    for (void* child : node->slot) {
      if (child) FreeNode(static_cast<Node*>(child));
    }
  }
  ksZoneFree(nullptr, node);
}

void DumpNode(const Node* node) {
  printf("      Node 0x%016" PRIxPTR ". Base %d. Count %d. Level %d\n", reinterpret_cast<uintptr_t>(node),
         static_cast<int>(node->base), static_cast<int>(node->count), static_cast<int>(node->level));
  for (int i = 0; i < 64; i++) {
    printf("         %6d %6d 0x%016" PRIxPTR "\n", i, static_cast<int>(node->base + static_cast<uint32_t>(i)),
           reinterpret_cast<uintptr_t>(node->slot[i]));
  }
  if (node->level > 1) {
    for (void* child : node->slot) {
      if (child) DumpNode(static_cast<const Node*>(child));
    }
  }
}

}  // namespace

KSSparseArray* kssaCreate() {
  auto* array = static_cast<KSSparseArray*>(ksZoneCalloc(nullptr, 1, sizeof(KSSparseArray)));
  array->top = -1;
  return array;
}

void* kssaSet(KSSparseArray* array, uint32_t key, void* value) {
  if (!array->root) {
    array->root = NewLeaf(key, value);
    array->count = 1;
    array->current = value;
    return value;
  }
  // Points at the link being followed, the root or a parent's slot, so a joint node can be put in
  // either place by the same assignment.
  void** place = reinterpret_cast<void**>(&array->root);
  for (;;) {
    Node* node = static_cast<Node*>(*place);
    const uint32_t level = node->level;
    if (node->base != (key & BaseMask(level))) {
      // The key parts from this node's keys above it: a node at the level
      // where they agree again takes this node's place.
      uint32_t joint = level + 1;
      while (joint < 6 && (node->base & BaseMask(joint)) != (key & BaseMask(joint))) joint++;
      // With a leaf of base 0 and key 70, the bits above level 2 agree, so joint is 2 and the
      // children go to slots 0 and 1. Key 5000 differs there as well and gets a level-3 joint.
      Node* parent = NewNode(key & BaseMask(joint), joint);
      parent->slot[SlotOf(node->base, joint)] = node;
      parent->slot[SlotOf(key, joint)] = NewLeaf(key, value);
      parent->count = 2;
      *place = parent;
      // A recorded path through this place no longer matches the tree.
      array->top = -1;
      break;
    }
    void** slot = &node->slot[SlotOf(key, level)];
    // An empty slot above level 1 takes a leaf directly, without nodes for the levels between.
    if (!*slot) {
      *slot = level == 1 ? value : NewLeaf(key, value);
      node->count++;
      break;
    }
    if (level == 1) {
      array->current = nullptr;
      return nullptr;
    }
    place = slot;
  }
  array->count++;
  array->current = value;
  return value;
}

void* kssaFind(KSSparseArray* array, uint32_t key) {
  array->top = -1;
  void* result = nullptr;
  Node* node = array->root;
  while (node && node->base == (key & BaseMask(node->level))) {
    const uint32_t slot = SlotOf(key, node->level);
    Push(array, static_cast<int32_t>(slot), node);
    if (node->level == 1) {
      result = node->slot[slot];
      break;
    }
    node = static_cast<Node*>(node->slot[slot]);
  }
  array->current = result;
  return result;
}

void* kssaRemove(KSSparseArray* array, uint32_t key) {
  void* value = kssaFind(array, key);
  if (value) RemoveAlongPath(array);
  array->current = nullptr;
  return value;
}

void* kssaRemoveCurrent(KSSparseArray* array) {
  void* value = array->current;
  if (!value || array->top < 0) return nullptr;
  // Only a path that ends on current may be walked back.
  const KSSparseArrayPathEntry& top = array->path[array->top];
  // kssaSet changes current but can leave an older path standing; the comparison then fails and
  // nothing is removed.
  if (top.node->level != 1 || top.node->slot[top.slot] != value) return nullptr;
  RemoveAlongPath(array);
  array->current = nullptr;
  return value;
}

void* kssaFirst(KSSparseArray* array) {
  array->top = -1;
  array->current = nullptr;
  Node* node = array->root;
  while (node) {
    int32_t slot = 0;
    while (slot < 64 && !node->slot[slot]) slot++;
    // Removal frees emptied nodes, so a node without content means a damaged tree.
    if (slot == 64) ksBugCheck("kssaFirst: empty node");
    Push(array, slot, node);
    if (node->level == 1) {
      array->current = node->slot[slot];
      break;
    }
    node = static_cast<Node*>(node->slot[slot]);
  }
  return array->current;
}

void* kssaNext(KSSparseArray* array) {
  array->current = nullptr;
  while (array->top >= 0) {
    KSSparseArrayPathEntry& entry = array->path[array->top];
    if (++entry.slot > 63) {
      array->top--;
      continue;
    }
    void* content = entry.node->slot[entry.slot];
    if (!content) continue;
    if (entry.node->level == 1) {
      array->current = content;
      break;
    }
    // Slot -1 makes the increment at the top of the loop begin at slot 0 of the child.
    Push(array, -1, static_cast<Node*>(content));
  }
  return array->current;
}

void* kssaCurrent(const KSSparseArray* array) { return array->current; }

uint32_t kssaCount(const KSSparseArray* array) { return array->count; }

void kssaRelease(KSSparseArray* array) {
  if (array->root) FreeNode(array->root);
  ksZoneFree(nullptr, array);
}

void kssaDump(const KSSparseArray* array) {
  printf("Sparce Array 0x%016" PRIxPTR "\n", reinterpret_cast<uintptr_t>(array));
  printf("   Count         %d\n", static_cast<int>(array->count));
  printf("   Top           %d\n", array->top);
  if (array->root) DumpNode(array->root);
}
