#include "KSVoidBTree.h"

#include <cinttypes>
#include <cstdio>

#include "KSBTreeNode.h"
#include "KSDiagnostics.h"
#include "KSZone.h"

using ksbtnode::Child;
using ksbtnode::Entry;
using ksbtnode::Node;
using ksbtnode::Top;
using ksbtnode::TopIsLeaf;

namespace ksbtnode {

void FreeNodes(KSZone* zone, Node* node, int32_t level, int32_t depth) {
  if (level < depth) {
    for (int32_t i = 0; i < node->count; i += 2) FreeNodes(zone, Child(node, i), level + 1, depth);
  }
  ksZoneFree(zone, node);
}

size_t NodeCount(const Node* node, int32_t level, int32_t depth) {
  if (!node) return 0;
  size_t n = 1;
  if (level < depth) {
    for (int32_t i = 0; i < node->count; i += 2) n += NodeCount(Child(node, i), level + 1, depth);
  }
  return n;
}

namespace {

void DumpNode(const Node* node, int32_t level, int32_t depth) {
  printf("%s page at level %d. Count %d. Address: 0x%016" PRIxPTR ".", level == depth ? "Leaf" : "Node",
         level, node->count, reinterpret_cast<uintptr_t>(node));
  for (int32_t i = 0; i < node->count; i++) {
    if (i % 8 == 0) printf("\n%4d.%-4d", level, i);
    printf(" 0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(node->slot[i]));
  }
  printf("\n\n");
  if (level < depth) {
    for (int32_t i = 0; i < node->count; i += 2) DumpNode(Child(node, i), level + 1, depth);
  }
}

struct Usage {
  int32_t inner = 0;
  int32_t leaves = 0;
  size_t unusedSlots = 0;
};

void Measure(const Node* node, int32_t level, int32_t depth, Usage* usage) {
  usage->unusedSlots += static_cast<size_t>(kSlots - node->count);
  if (level == depth) {
    usage->leaves++;
    return;
  }
  usage->inner++;
  for (int32_t i = 0; i < node->count; i += 2) Measure(Child(node, i), level + 1, depth, usage);
}

}  // namespace

void Dump(const Node* root, int32_t depth, int32_t count) {
  printf("\n\nInt B-tree\n");
  printf("   Depth : %d\n", depth);
  printf("   Root  : 0x%016" PRIxPTR "\n", reinterpret_cast<uintptr_t>(root));
  printf("   Count : %d\n", count);
  if (root) DumpNode(root, 1, depth);
  printf("\n");
}

void PrintStatistics(const char* title, const Node* root, int32_t depth, int32_t count, size_t recordSize) {
  Usage usage;
  if (root) Measure(root, 1, depth, &usage);
  const size_t total = recordSize + sizeof(Node) * static_cast<size_t>(usage.inner + usage.leaves);
  const size_t unused = sizeof(void*) * usage.unusedSlots;
  printf("%s\n", title);
  printf("   Element count     %d\n", count);
  printf("   Node count        %d\n", usage.inner);
  printf("   Leaf count        %d\n", usage.leaves);
  printf("   Total bytes       %d\n", static_cast<int>(total));
  printf("   Unused bytes      %d\n", static_cast<int>(unused));
  printf("   Utilization       %5.1f%%\n",
         static_cast<double>(total - unused) * 100.0 / static_cast<double>(total));
  if (count > 0) printf("   Bytes per element %5.1f\n", static_cast<double>(total) / count);
}

}  // namespace ksbtnode

namespace {

void ResetCursor(KSVoidBTree* tree) { tree->cursor.entryCount = 0; }

// Drops entries until one whose index + 1 is below its node's count and
// takes that index + 1 (a separator, or the next element of a leaf).
bool Climb(KSVoidBTree* tree) {
  auto& cursor = tree->cursor;
  while (cursor.entryCount > 0) {
    Entry& top = Top(tree);
    if (top.index + 1 < top.node->count) {
      top.index++;
      return true;
    }
    cursor.entryCount--;
  }
  return false;
}

// Binary search over the elements at node slots first, first + stride, ...:
// mid = (lo + hi + mode) / 2, stopping when lo equals hi or the comparison
// points out of [lo, hi]. Gives the last mid and its comparison result.
struct Probe {
  int32_t mid;
  int32_t result;
};

Probe BinarySearch(const KSVoidBTree* tree, const Node* node, int32_t first, int32_t stride, int32_t n,
                   const void* key, int mode) {
  int32_t lo = 0, hi = n - 1;
  for (;;) {
    const int32_t mid = (lo + hi + mode) / 2;
    const int32_t r = tree->compare(tree->compareArgument, key, node->slot[first + stride * mid]);
    if (lo == hi || (r < 0 && mid == lo) || (r > 0 && mid == hi)) return Probe{mid, r};
    if (r < 0) {
      hi = mid - 1;
    } else if (r > 0) {
      lo = mid + 1;
    } else if (mode == 0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
}

// The caller has reset the cursor. Mode 0 lands on the first equal element,
// mode 1 on the last; a miss lands on the first element after the key or
// after the last element.
int Search(KSVoidBTree* tree, const void* key, int mode) {
  auto& cursor = tree->cursor;
  cursor.beforeFirst = 1;
  cursor.pastEnd = 1;
  Node* node = tree->root;
  if (!node) return 0;
  int32_t equalLevel = -1, equalSeparator = 0;
  for (int32_t level = 0; level < tree->depth - 1; level++) {
    ksbtnode::Push(tree, node, 0);
    const int32_t separators = (node->count - 1) / 2;
    const Probe probe = BinarySearch(tree, node, 1, 2, separators, key, mode);
    int32_t child = probe.result < 0 ? probe.mid : probe.mid + 1;
    if (probe.result == 0) {
      child = probe.mid + mode;
      equalLevel = level;
      equalSeparator = probe.mid;
    }
    Top(tree).index = 2 * child;
    if (child != separators) cursor.pastEnd = 0;
    node = Child(node, 2 * child);
  }
  ksbtnode::Push(tree, node, 0);
  const Probe probe = BinarySearch(tree, node, 0, 1, node->count, key, mode);
  const int32_t index = probe.result > 0 ? probe.mid + 1 : probe.mid;
  Top(tree).index = index;
  if (index != node->count) cursor.pastEnd = 0;
  cursor.beforeFirst = 0;
  if (probe.result == 0) return 1;
  if (equalLevel >= 0) {
    cursor.entryCount = equalLevel + 1;
    cursor.entry[equalLevel].index = 2 * equalSeparator + 1;
    return 1;
  }
  if (cursor.pastEnd || index < node->count) return 0;
  Climb(tree);
  return 0;
}

// ksvbFirst and ksvbLast.
int Descend(KSVoidBTree* tree, bool last) {
  auto& cursor = tree->cursor;
  ResetCursor(tree);
  const int found = tree->root ? 1 : 0;
  cursor.beforeFirst = cursor.pastEnd = found ? 0 : 1;
  if (!found) return 0;
  if (last) {
    ksbtnode::DescendLast(tree, tree->root);
  } else {
    ksbtnode::DescendFirst(tree, tree->root);
  }
  return 1;
}

int StepForward(KSVoidBTree* tree) {
  auto& cursor = tree->cursor;
  if (cursor.beforeFirst) return Descend(tree, false);
  if (cursor.entryCount == 0) return 0;
  Entry& top = Top(tree);
  if (top.index + 1 < top.node->count) {
    top.index++;
    if (!TopIsLeaf(tree)) ksbtnode::DescendFirst(tree, Child(top.node, top.index));
    return 1;
  }
  cursor.entryCount--;
  if (Climb(tree)) return 1;
  cursor.pastEnd = 1;
  return 0;
}

int StepBack(KSVoidBTree* tree) {
  auto& cursor = tree->cursor;
  if (cursor.pastEnd) return Descend(tree, true);
  if (cursor.entryCount == 0) return 0;
  Entry& top = Top(tree);
  if (top.index > 0) {
    top.index--;
    if (!TopIsLeaf(tree)) ksbtnode::DescendLast(tree, Child(top.node, top.index));
    return 1;
  }
  while (--cursor.entryCount > 0) {
    Entry& below = Top(tree);
    if (below.index > 0) {
      below.index--;
      return 1;
    }
  }
  cursor.beforeFirst = 1;
  return 0;
}

// Removes the element at the top leaf entry and leaves the cursor on the
// element that followed it.
void RemoveLeaf(KSVoidBTree* tree) {
  auto& cursor = tree->cursor;
  const bool wasRoot = ksbtnode::RemoveFromLeaf(tree);
  if (cursor.entryCount == 0) {
    cursor.beforeFirst = 1;
    cursor.pastEnd = 1;
    return;
  }
  Entry& top = Top(tree);
  if (top.index < top.node->count) return;
  // After the last element of a root leaf: mark it, so that an insertion at
  // the cursor appends there.
  if (wasRoot) {
    cursor.pastEnd = 1;
    return;
  }
  StepForward(tree);
}

// Gives a cursor without entries in a non-empty tree the position it stands
// for: after the last element, or before the first.
void PositionEmptyStack(KSVoidBTree* tree) {
  auto& cursor = tree->cursor;
  if (cursor.pastEnd) {
    ksbtnode::DescendLast(tree, tree->root);
    Top(tree).index = Top(tree).node->count;
  } else {
    ksbtnode::DescendFirst(tree, tree->root);
    cursor.beforeFirst = 0;
  }
}

void InsertAtCursor(KSVoidBTree* tree, void* value) {
  auto& cursor = tree->cursor;
  if (cursor.entryCount == 0) {
    if (!tree->root) {
      Node* leaf = ksbtnode::NewNode(tree->zone);
      leaf->count = 1;
      leaf->slot[0] = value;
      tree->root = leaf;
      tree->depth = 1;
      tree->count++;
      // The cursor stands after the new element, the last one.
      ksbtnode::Push(tree, leaf, 1);
      cursor.beforeFirst = 0;
      cursor.pastEnd = 1;
      return;
    }
    PositionEmptyStack(tree);
  }
  // At a separator the value takes its place and the separator moves down
  // to the front of the subtree on its right. The cursor then stays on the
  // displaced separator, the element that follows the new one.
  const bool atSeparator = !TopIsLeaf(tree);
  if (atSeparator) {
    Entry& top = Top(tree);
    void* displaced = top.node->slot[top.index];
    top.node->slot[top.index] = value;
    top.index++;
    ksbtnode::DescendFirst(tree, Child(top.node, top.index));
    value = displaced;
  }
  ksbtnode::OpenLeafSlot(tree);
  Entry& top = Top(tree);
  top.node->slot[top.index] = value;
  tree->count++;
  if (atSeparator) return;
  top.index++;
  if (!cursor.pastEnd && top.index == top.node->count && !Climb(tree)) {
    ksBugCheck("ksvbInsertLeaf: Was at end");
  }
}

}  // namespace

KSVoidBTree* ksvbCreateInZone(KSZone* zone, void* compareArgument, KSVoidBTreeCompare compare) {
  auto* tree = static_cast<KSVoidBTree*>(ksZoneCalloc(zone, 1, sizeof(KSVoidBTree)));
  if (!tree) return nullptr;
  tree->retainCount = 1;
  tree->zone = zone;
  tree->compare = compare;
  tree->compareArgument = compareArgument;
  tree->cursor.tree = tree;
  tree->savedCursor.tree = tree;
  return tree;
}

KSVoidBTree* ksvbCreate(void* compareArgument, KSVoidBTreeCompare compare) {
  return ksvbCreateInZone(nullptr, compareArgument, compare);
}

KSVoidBTree* ksvbRetain(KSVoidBTree* tree) {
  if (tree->retainCount == 0) ksBugCheck("ksvbRetain illegal retain count");
  tree->retainCount++;
  return tree;
}

void ksvbRelease(KSVoidBTree* tree) {
  if (tree->retainCount == 0) ksBugCheck("ksvbRelease illegal retain count");
  if (--tree->retainCount > 0) return;
  if (tree->root) ksbtnode::FreeNodes(tree->zone, tree->root, 1, tree->depth);
  ksZoneFree(tree->zone, tree);
}

int32_t ksvbCount(const KSVoidBTree* tree) { return tree ? tree->count : 0; }

int ksvbFind(KSVoidBTree* tree, const void* key) { return ksvbSeek(tree, key, 0); }

int ksvbSeek(KSVoidBTree* tree, const void* key, int mode) {
  ResetCursor(tree);
  return Search(tree, key, mode & 1);
}

int ksvbInsert(KSVoidBTree* tree, const void* key, void* value) {
  tree->savedMark = 0;
  ResetCursor(tree);
  if (Search(tree, key, 0)) return 0;
  InsertAtCursor(tree, value);
  return 1;
}

void ksvbInsertAtCursor(KSVoidBTree* tree, void* value) {
  tree->savedMark = 0;
  InsertAtCursor(tree, value);
}

int ksvbRemove(KSVoidBTree* tree, const void* key) {
  tree->savedMark = 0;
  ResetCursor(tree);
  if (!Search(tree, key, 0)) return 0;
  ksvbRemoveCurrent(tree);
  return 1;
}

void* ksvbRemoveCurrent(KSVoidBTree* tree) {
  tree->savedMark = 0;
  void* value = ksbtnode::Current(tree);
  if (!value) return nullptr;
  if (TopIsLeaf(tree)) {
    RemoveLeaf(tree);
  } else {
    // A separator is replaced by the element that follows it, which then
    // leaves its leaf; stepping back lands on it in the separator's slot.
    Entry separator = Top(tree);
    if (!StepForward(tree)) ksBugCheck("No next found");
    Entry& next = Top(tree);
    separator.node->slot[separator.index] = next.node->slot[next.index];
    RemoveLeaf(tree);
    StepBack(tree);
  }
  tree->count--;
  return value;
}

void* ksvbCurrent(const KSVoidBTree* tree) { return ksbtnode::Current(tree); }

// Values are never NULL, so "no current element" is the end test.
int ksvbAtEnd(const KSVoidBTree* tree) { return ksbtnode::Current(tree) ? 0 : 1; }

int ksvbFirst(KSVoidBTree* tree) { return Descend(tree, false); }

int ksvbLast(KSVoidBTree* tree) { return Descend(tree, true); }

int ksvbNext(KSVoidBTree* tree) { return StepForward(tree); }

int ksvbPrevious(KSVoidBTree* tree) { return StepBack(tree); }

void ksvbSaveCursor(KSVoidBTree* tree) {
  tree->savedCursor = tree->cursor;
  tree->savedMark = 1;
}

void ksvbRestoreCursor(KSVoidBTree* tree) {
  if (!tree->savedMark) ksBugCheck("Setting to undefined position");
  tree->cursor = tree->savedCursor;
}

size_t ksvbMemorySize(const KSVoidBTree* tree) {
  return sizeof(KSVoidBTree) + sizeof(Node) * ksbtnode::NodeCount(tree->root, 1, tree->depth);
}

void ksvbDump(const KSVoidBTree* tree) { ksbtnode::Dump(tree->root, tree->depth, tree->count); }

void ksvbPrintStatistics(const KSVoidBTree* tree) {
  ksbtnode::PrintStatistics("KSVoidBTree memory statistics", tree->root, tree->depth, tree->count,
                            sizeof(KSVoidBTree));
}

namespace {
void CheckNodes(const Node* node, int32_t level, int32_t depth) {
  if (level == depth) return;
  if (node->count % 2 == 0) ksLogMessage("Odd node count");
  for (int32_t i = 0; i < node->count; i += 2) CheckNodes(Child(node, i), level + 1, depth);
}
}  // namespace

void ksvbCheckNodes(const KSVoidBTree* tree) {
  if (tree->root) CheckNodes(tree->root, 1, tree->depth);
}
