// Structure checks shared by the KSVoidBTree and KSIntBTree tests: every leaf
// at one depth, node fill rules, zeroed unused slots, and a cursor stack that
// is a path from the root.
#pragma once

#include <string>
#include <vector>

#include "KSVoidBTree.h"

namespace btreeshape {

inline std::string CheckNode(const KSVoidBTreeNode* node, int level, int depth,
                             std::vector<void*>* elements) {
  const std::string where = "level " + std::to_string(level) + ": ";
  if (node->count < 1 || node->count > 31) return where + "count " + std::to_string(node->count);
  for (int i = node->count; i < 31; i++) {
    if (node->slot[i]) return where + "unused slot " + std::to_string(i) + " not zero";
  }
  if (level == depth) {
    elements->insert(elements->end(), node->slot, node->slot + node->count);
    return "";
  }
  if (node->count % 2 == 0) return where + "even inner count";
  if (node->count < 3) return where + "inner node with one child";
  for (int i = 0; i < node->count; i++) {
    if (i % 2 == 1) {
      elements->push_back(node->slot[i]);
      continue;
    }
    if (!node->slot[i]) return where + "missing child";
    std::string error =
        CheckNode(static_cast<const KSVoidBTreeNode*>(node->slot[i]), level + 1, depth, elements);
    if (!error.empty()) return error;
  }
  return "";
}

// The elements in order, or an error text.
inline std::string CheckTree(const KSVoidBTreeNode* root, int depth, std::vector<void*>* elements) {
  elements->clear();
  if (!root) return depth == 0 ? "" : "no root at depth " + std::to_string(depth);
  if (depth < 1) return "root at depth 0";
  return CheckNode(root, 1, depth, elements);
}

// The stack must run from the root down: even indexes below the top, the top
// a leaf (index up to its count) or an inner node at a separator.
inline std::string CheckPath(const KSVoidBTreeNode* root, int depth, const KSVoidBTreeEntry* entry,
                             int entryCount) {
  if (entryCount == 0) return "";
  if (entryCount > depth) return "stack deeper than the tree";
  if (entry[0].node != root) return "stack does not start at the root";
  for (int p = 0; p + 1 < entryCount; p++) {
    const KSVoidBTreeEntry& e = entry[p];
    if (e.index % 2 != 0 || e.index >= e.node->count) return "bad inner index below the top";
    if (e.node->slot[e.index] != entry[p + 1].node) return "stack is not a path";
  }
  const KSVoidBTreeEntry& top = entry[entryCount - 1];
  if (entryCount == depth) {
    if (top.index < 0 || top.index > top.node->count) return "leaf index out of range";
  } else if (top.index % 2 != 1 || top.index >= top.node->count) {
    return "inner top not at a separator";
  }
  return "";
}

}  // namespace btreeshape
