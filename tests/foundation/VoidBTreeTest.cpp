/*
 * Tests a B-tree of pointers that keeps a cursor, in three ways. Random operations run on the tree
 * and on a sorted vector, Model, and the two are compared after each step. Trees built node by
 * node check which leaves and inner nodes merge, borrow, rotate or split. Trees of small integers
 * stored as pointers check shapes, printed text, cursor rules and fatal states. Nodes have 31
 * slots; in an inner node the even slots hold children and the odd ones the separators, which are
 * elements too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BTreeShape.h"
#include "KSVoidBTree.h"
#include "KSZone.h"
#include "QVTestSupport.h"

using qvtest::ChildResult;
using qvtest::RunInChild;

namespace {

// Elements carry a key and an identity, so that equal elements stored at
// the cursor can be told apart.
struct Item {
  int32_t key;
  int32_t id;
};

// Only the key takes part, so two items with the same key are equal to the tree whatever their
// identities. Comparing instead of subtracting cannot overflow.
int32_t CompareItems(void*, const void* key, const void* element) {
  const int32_t a = static_cast<const Item*>(key)->key;
  const int32_t b = static_cast<const Item*>(element)->key;
  return a < b ? -1 : a > b ? 1 : 0;
}

// An ordered multiset with a cursor: on element pos, after the last element
// (pos == size) or without a position (beforeFirst).
struct Model {
  // Sorted by key. The pointers are borrowed; the items live in a deque owned by the test.
  std::vector<Item*> v;
  size_t pos = 0;
  bool beforeFirst = false;
  // Tells whether the saved position may be restored. Insertions and removals clear it, including
  // those that change nothing, because the tree drops its saved cursor in those cases too.
  bool savedValid = false;
  size_t savedPos = 0;
  bool savedBeforeFirst = false;

  // Index of the first element not below the key. In keys 1 3 3 5, key 3 gives 1 here and 3 from
  // UpperBound, so the equal elements are the range between the two, empty when the key is absent.
  size_t LowerBound(int32_t key) const {
    return static_cast<size_t>(
        std::lower_bound(v.begin(), v.end(), key, [](Item* e, int32_t k) { return e->key < k; }) - v.begin());
  }
  size_t UpperBound(int32_t key) const {
    return static_cast<size_t>(
        std::upper_bound(v.begin(), v.end(), key, [](int32_t k, Item* e) { return k < e->key; }) - v.begin());
  }
  // Null both before the first and after the last element; beforeFirst is what tells the two
  // apart.
  Item* Current() const { return beforeFirst || pos >= v.size() ? nullptr : v[pos]; }
  // Mode 1 goes to the last equal element, other modes to the first. In keys 1 3 3 5, key 3 gives
  // position 2 in mode 1 and 1 in mode 0. An absent key returns 0 and leaves the cursor where the
  // key would be stored: key 4 gives position 3, on the 5, and key 9 gives position 4, after the
  // last element.
  int Seek(int32_t key, int mode) {
    beforeFirst = false;
    const size_t lo = LowerBound(key), hi = UpperBound(key);
    pos = mode == 1 && hi > lo ? hi - 1 : lo;
    return hi > lo ? 1 : 0;
  }
  // Stores the item before the cursor and keeps the cursor on the element it stood on, so a series
  // of insertions ends up in the order it was made. At position 2 the item gets index 2 and the
  // position becomes 3. Without a position it goes to the front.
  void InsertAtCursor(Item* item) {
    const size_t at = beforeFirst ? 0 : pos;
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), item);
    pos = at + 1;
    beforeFirst = false;
    savedValid = false;
  }
  // The position stays the same number, so the successor becomes current, or the cursor is after
  // the last element if there is none.
  Item* RemoveCurrent() {
    savedValid = false;
    Item* current = Current();
    if (current) v.erase(v.begin() + static_cast<std::ptrdiff_t>(pos));
    return current;
  }
  int First() {
    beforeFirst = false;
    pos = 0;
    return v.empty() ? 0 : 1;
  }
  // On an empty list the position is 0, which equals the size and so counts as after the last
  // element.
  int Last() {
    beforeFirst = false;
    pos = v.empty() ? 0 : v.size() - 1;
    return v.empty() ? 0 : 1;
  }
  // From before the first element a step goes to the first one. From the last element or beyond,
  // the cursor ends after the last and the result is 0. Testing pos + 1 rather than size - 1 keeps
  // the unsigned arithmetic right on an empty list.
  int Next() {
    if (beforeFirst) return First();
    if (pos + 1 < v.size()) {
      pos++;
      return 1;
    }
    pos = v.size();
    return 0;
  }
  // The reverse of Next: from after the last element it goes to the last one, and from the first
  // it leaves the cursor without a position. On an empty list it returns 0 through Last and does
  // not set beforeFirst.
  int Previous() {
    if (beforeFirst) return 0;
    if (pos >= v.size()) return Last();
    if (pos > 0) {
      pos--;
      return 1;
    }
    beforeFirst = true;
    return 0;
  }
  // Keys that may be stored right before the cursor's position.
  std::pair<int32_t, int32_t> KeysFittingCursor(int32_t keyRange) const {
    if (v.empty()) return {0, keyRange - 1};
    if (beforeFirst) return {0, v[0]->key};
    // The neighbours on both sides bound the key. With keys 2 5 9 and the cursor on 5, keys 2 to 5
    // fit; between two equal keys only that key does.
    const int32_t low = pos == 0 ? 0 : v[pos - 1]->key;
    const int32_t high = pos < v.size() ? v[pos]->key : keyRange - 1;
    return {low, std::max(low, high)};
  }
};

// Returns the first difference found as text, or an empty string when tree and model agree. The
// simple cursor and count checks come first, then the cursor's path through the nodes, then a walk
// of the whole tree.
std::string CheckAgainstModel(const KSVoidBTree* tree, const Model& model) {
  if (ksvbCount(tree) != static_cast<int32_t>(model.v.size())) return "count differs";
  // Compares pointers, not keys, so landing on the wrong one of several equal elements is noticed.
  if (ksvbCurrent(tree) != model.Current()) return "current differs";
  // The tree reports at-end whenever there is no current element, which includes standing before
  // the first.
  if (ksvbAtEnd(tree) != (model.Current() ? 0 : 1)) return "at-end differs";
  std::string error =
      btreeshape::CheckPath(tree->root, tree->depth, tree->cursor.entry, tree->cursor.entryCount);
  if (!error.empty()) return error;
  static std::vector<void*> elements;  // reused: the check runs after every step
  error = btreeshape::CheckTree(tree->root, tree->depth, &elements);
  if (!error.empty()) return error;
  // The sizes are compared first because std::equal reads as many model entries as the tree has
  // elements.
  if (elements.size() != model.v.size() || !std::equal(elements.begin(), elements.end(), model.v.begin())) {
    return "elements differ from the model";
  }
  return "";
}

// The values index kOpNames and the two weight tables in RunFuzz, so a new operation needs an
// entry at the same place in all three.
enum Op {
  kInsert,
  kInsertAtCursor,
  kFind,
  kSeekLast,
  kRemove,
  kRemoveCurrent,
  kNext,
  kPrevious,
  kFirst,
  kLast,
  kSave,
  kRestore,
  kOpCount
};
const char* const kOpNames[kOpCount] = {"insert", "insertAtCursor", "find", "seek1",
                                        "remove", "removeCurrent",  "next", "previous",
                                        "first",  "last",           "save", "restore"};

struct FuzzConfig {
  const char* name;
  uint32_t seed;
  int32_t keyRange;  // small ranges make many equal elements
  size_t prefill;
  size_t maxSize;  // the walk shrinks once it gets there, and grows again when empty
  int operations;
  int minDepth;  // the run must reach it to cover what it is meant for
};

// The environment variable replaces the seed of each configuration. Base 0 lets it be written in
// decimal or with a 0x prefix.
uint32_t SeedFor(const FuzzConfig& config) {
  const char* text = getenv("QV_FUZZ_SEED");
  return text ? static_cast<uint32_t>(strtoul(text, nullptr, 0)) : config.seed;
}

// Applies the same weighted random operations to a tree and a model and stops at the first
// difference. All random choices come from one generator, so a seed repeats the whole run.
void RunFuzz(const FuzzConfig& config) {
  const uint32_t seed = SeedFor(config);
  SCOPED_TRACE(std::string(config.name) + " seed " + std::to_string(seed) + " (rerun with QV_FUZZ_SEED)");
  std::mt19937 rng(seed);
  // Tree and model both hold pointers to these items, and a deque does not move its elements on
  // push_back; a vector would leave dangling pointers when it grows. Removed items stay here too.
  std::deque<Item> items;
  auto newItem = [&](int32_t key) {
    items.push_back(Item{key, static_cast<int32_t>(items.size())});
    return &items.back();
  };
  // About half of the keys repeat one made earlier. With a range of 1 << 30, purely random keys
  // would hardly ever hit an element in searches and removals.
  auto randomKey = [&]() {
    if (!items.empty() && rng() % 2 == 0) return items[rng() % items.size()].key;
    return static_cast<int32_t>(rng() % static_cast<uint32_t>(config.keyRange));
  };
  KSVoidBTree* tree = ksvbCreate(nullptr, CompareItems);
  Model model;
  for (size_t i = 0; i < config.prefill; i++) {
    // Searching first puts the cursor before any equal elements, so inserting there keeps the
    // order and still lets duplicates in, which ksvbInsert would refuse.
    Item* item = newItem(randomKey());
    ASSERT_EQ(ksvbFind(tree, item), model.Seek(item->key, 0));
    model.InsertAtCursor(item);
    ksvbInsertAtCursor(tree, item);
  }
  ASSERT_EQ(CheckAgainstModel(tree, model), "");

  // Relative weights in the order of Op. Growing gives insertions 34 of 96 against 12 for
  // removals; shrinking gives them 10 of 98 against 38.
  const int growing[kOpCount] = {20, 14, 8, 8, 6, 6, 12, 12, 2, 2, 3, 3};
  const int shrinking[kOpCount] = {6, 4, 8, 8, 18, 20, 12, 12, 2, 2, 3, 3};
  bool grow = true;
  int maxDepth = 0;
  int step = 0;
  int op = 0;
  auto where = [&] { return "step " + std::to_string(step) + " " + kOpNames[op]; };
  // A failed ASSERT leaves only this lambda, so the main loop has to look for a fatal failure
  // after each call.
  auto apply = [&] {
    switch (op) {
      case kInsert: {
        Item* item = newItem(randomKey());
        // An equal element makes the tree refuse the insertion, but the cursor still moves to it
        // and the saved cursor is lost, so the model does both before looking at the result.
        const int expected = model.Seek(item->key, 0) ? 0 : 1;
        model.savedValid = false;
        if (expected) model.InsertAtCursor(item);
        ASSERT_EQ(ksvbInsert(tree, item, item), expected) << where();
        break;
      }
      case kInsertAtCursor: {
        // The tree is given no chance to choose the place here, so the key has to fit between the
        // neighbours. The + 1 makes the upper bound reachable: 2 to 5 is four keys.
        const auto [low, high] = model.KeysFittingCursor(config.keyRange);
        Item* item = newItem(low + static_cast<int32_t>(rng() % static_cast<uint32_t>(high - low + 1)));
        model.InsertAtCursor(item);
        ksvbInsertAtCursor(tree, item);
        break;
      }
      case kFind:
      case kSeekLast: {
        // The identity -1 is never looked at, since the comparison reads only the key.
        Item probe{randomKey(), -1};
        const int mode = op == kFind ? 0 : 1;
        const int expected = model.Seek(probe.key, mode);
        ASSERT_EQ(mode == 0 ? ksvbFind(tree, &probe) : ksvbSeek(tree, &probe, mode), expected) << where();
        break;
      }
      case kRemove: {
        Item probe{randomKey(), -1};
        // The first of several equal elements is removed and the cursor ends on its successor.
        // With nothing to remove, the cursor still moves and the saved one is dropped.
        const int expected = model.Seek(probe.key, 0);
        if (expected) model.RemoveCurrent();
        model.savedValid = false;
        ASSERT_EQ(ksvbRemove(tree, &probe), expected) << where();
        break;
      }
      case kRemoveCurrent: {
        Item* expected = model.RemoveCurrent();
        ASSERT_EQ(ksvbRemoveCurrent(tree), expected) << where();
        break;
      }
      case kNext:
        ASSERT_EQ(ksvbNext(tree), model.Next()) << where();
        break;
      case kPrevious:
        ASSERT_EQ(ksvbPrevious(tree), model.Previous()) << where();
        break;
      case kFirst:
        ASSERT_EQ(ksvbFirst(tree), model.First()) << where();
        break;
      case kLast:
        ASSERT_EQ(ksvbLast(tree), model.Last()) << where();
        break;
      case kSave:
        ksvbSaveCursor(tree);
        model.savedValid = true;
        model.savedPos = model.pos;
        model.savedBeforeFirst = model.beforeFirst;
        break;
      // savedValid stays set, as one saved cursor may be restored repeatedly until the tree
      // changes.
      case kRestore:
        ksvbRestoreCursor(tree);
        model.pos = model.savedPos;
        model.beforeFirst = model.savedBeforeFirst;
        break;
    }
  };
  while (step < config.operations) {
    // The direction turns only at the two ends, so the size swings between maxSize and empty
    // instead of hovering around one value, and the tree passes through its depths both ways.
    if (model.v.size() >= config.maxSize) grow = false;
    if (model.v.empty()) grow = true;
    const int* weights = grow ? growing : shrinking;
    int total = 0;
    for (int i = 0; i < kOpCount; i++) total += weights[i];
    // Walks the weights until the number falls inside one. When growing, 25 is past the 20 of
    // insert, leaves 5, and 5 is below 14, so insertAtCursor is chosen.
    int pick = static_cast<int>(rng() % static_cast<uint32_t>(total));
    op = 0;
    while (pick >= weights[op]) pick -= weights[op++];
    // Restoring with nothing saved aborts the process, so a save is done instead.
    if (op == kRestore && !model.savedValid) op = kSave;
    // Now and then a run of one step: contiguous removals and insertions
    // empty or fill whole nodes, which is what makes nodes borrow.
    int repeat = 1;
    if (rng() % 32 == 0 &&
        (op == kRemoveCurrent || op == kInsertAtCursor || op == kNext || op == kPrevious)) {
      // Gives 20 to 419 steps. The direction is not looked at again during a run, so the size can
      // pass maxSize for a while.
      repeat = 20 + static_cast<int>(rng() % 400);
    }
    for (; repeat > 0 && step < config.operations; repeat--, step++) {
      apply();
      if (testing::Test::HasFatalFailure()) return;
      maxDepth = std::max(maxDepth, static_cast<int>(tree->depth));
      ASSERT_EQ(CheckAgainstModel(tree, model), "") << where();
    }
  }
  ASSERT_EQ(CheckAgainstModel(tree, model), "");
  // A run that stayed too shallow would pass without having touched the inner nodes it is meant to
  // cover.
  EXPECT_GE(maxDepth, config.minDepth);
  ksvbRelease(tree);
}

TEST(VoidBTree, DifferentialAgainstOrderedMultiset) {
  const FuzzConfig configs[] = {
      // Many equal elements: first/last-equal searches across leaves and separators.
      {"few keys", 0x5eed0001u, 40, 600, 900, 40000, 3},
      {"wide keys", 0x5eed0002u, 1 << 30, 0, 1200, 40000, 3},
      // Splits, merges and borrows of inner nodes below the root.
      {"deep", 0x5eed0003u, 1 << 30, 6000, 7000, 20000, 4},
  };
  // A fatal failure returns only from RunFuzz, so the loop checks for it before starting the next
  // configuration.
  for (const FuzzConfig& config : configs) {
    RunFuzz(config);
    if (HasFatalFailure()) return;
  }
}

template <class T>
std::vector<T> Concat(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds a tree of the given shape directly: one group gives a root over
// leaves of the given sizes, several groups a root over one inner node per
// group. Keys run 0, 1, 2, ... in order.
KSVoidBTree* BuildTree(const std::vector<std::vector<int>>& groups, std::deque<Item>* items, Model* model) {
  // Numbers the items in the order of the calls, so the builders below must ask for them strictly
  // from left to right, separators included.
  auto next = [&]() {
    items->push_back(Item{static_cast<int32_t>(items->size()), static_cast<int32_t>(items->size())});
    model->v.push_back(&items->back());
    return &items->back();
  };
  // Zeroed memory gives a node with count 0, which the builders rely on when they append with
  // count++.
  auto newNode = [] {
    return static_cast<KSVoidBTreeNode*>(ksZoneCalloc(nullptr, 1, sizeof(KSVoidBTreeNode)));
  };
  auto inner = [&](const std::vector<int>& leafSizes) {
    KSVoidBTreeNode* node = newNode();
    for (size_t j = 0; j < leafSizes.size(); j++) {
      // The separator goes in before each child but the first, which puts children in even slots.
      // Sizes {10, 10} give keys 0 to 9, separator 10 and keys 11 to 20, with a count of 3.
      if (j > 0) node->slot[node->count++] = next();
      KSVoidBTreeNode* leaf = newNode();
      for (int e = 0; e < leafSizes[j]; e++) leaf->slot[leaf->count++] = next();
      node->slot[node->count++] = leaf;
    }
    return node;
  };
  KSVoidBTree* tree = ksvbCreate(nullptr, CompareItems);
  if (groups.size() == 1) {
    tree->root = inner(groups[0]);
    tree->depth = 2;
  } else {
    KSVoidBTreeNode* root = newNode();
    for (size_t i = 0; i < groups.size(); i++) {
      if (i > 0) root->slot[root->count++] = next();
      root->slot[root->count++] = inner(groups[i]);
    }
    tree->root = root;
    tree->depth = 3;
  }
  // No insertion has run, so the element count is set by hand; it includes the separators.
  tree->count = static_cast<int32_t>(model->v.size());
  model->beforeFirst = true;  // the cursor has no position yet
  return tree;
}

std::vector<int> Leaves(int n, int size) { return std::vector<int>(static_cast<size_t>(n), size); }

TEST(VoidBTree, MergesAndBorrows) {
  struct Case {
    const char* what;
    std::vector<std::vector<int>> groups;
    int32_t removeKey;             // one removal that reshapes the tree
    // Slots in use, so for an inner node children and separators together: 8 children make 15.
    // Empty when the root itself ends up as a leaf.
    std::vector<int> countsAfter;  // the root's children, left to right
    int depthAfter;
  };
  // In the first case the leaves hold 0-30, 32 and 34-64. Removing 32 leaves nothing, and 31 +
  // separator + 0 is 32, one too many for a leaf, so the elements are shared out as 16 + separator
  // + 15. In the third, 20 + separator + 9 fits as 30. In the last, the right group becomes one
  // leaf of 10 + separator + 9 = 20, its inner node joins the left one, and the root, down to one
  // child, gives way, so the depth drops to 2.
  const Case cases[] = {
      {"a leaf emptied between full leaves borrows from the left", {{31, 1, 31}}, 32, {16, 15, 31}, 2},
      {"a first leaf emptied borrows from the right", {{1, 31}}, 0, {15, 16}, 2},
      {"a leaf merges into its left sibling", {{20, 10, 31}}, 25, {30, 31}, 2},
      {"a leaf takes its right sibling in", {{31, 10, 20}}, 35, {31, 30}, 2},
      {"a root left with one leaf gives way to it", {{10, 10}}, 3, {}, 1},
      {"an inner node down to one child borrows from the left", {Leaves(16, 31), {10, 10}}, 520, {15, 17}, 3},
      {"an inner node down to one child borrows from the right", {{10, 10}, Leaves(16, 31)}, 0, {17, 15}, 3},
      {"an inner node merges into its left sibling",
       {Leaves(8, 31), {10, 10}},
       270,
       Concat(Leaves(8, 31), std::vector<int>{20}),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<Item> items;
    Model model;
    KSVoidBTree* tree = BuildTree(c.groups, &items, &model);
    ASSERT_EQ(CheckAgainstModel(tree, model), "");
    Item probe{c.removeKey, -1};
    model.Seek(c.removeKey, 0);
    model.RemoveCurrent();
    ASSERT_EQ(ksvbRemove(tree, &probe), 1);
    ASSERT_EQ(CheckAgainstModel(tree, model), "");
    EXPECT_EQ(tree->depth, c.depthAfter);
    // Children are in the even slots, so child i is at slot 2 * i.
    for (size_t i = 0; i < c.countsAfter.size(); i++) {
      EXPECT_EQ(static_cast<const KSVoidBTreeNode*>(tree->root->slot[2 * i])->count, c.countsAfter[i]) << i;
    }
    // Emptying the rest from the front keeps every step consistent.
    while (ksvbFirst(tree)) {
      model.First();
      ASSERT_EQ(ksvbRemoveCurrent(tree), model.RemoveCurrent());
      ASSERT_EQ(CheckAgainstModel(tree, model), "");
    }
    // An emptied tree gives up its last node and goes back to depth 0.
    EXPECT_EQ(tree->root, nullptr);
    EXPECT_EQ(tree->depth, 0);
    EXPECT_EQ(ksvbCount(tree), 0);
    ksvbRelease(tree);
  }
}

TEST(VoidBTree, FullLeafRotatesBeforeItSplits) {
  struct Case {
    const char* what;
    std::vector<int> leaves;
    int32_t before;  // an equal element is stored right before this key
    std::vector<int> countsAfter;
  };
  // Keys of {30, 31}: 0..29, separator 30, 31..61.
  const Case cases[] = {
      {"into a left sibling with one slot free", {30, 31}, 40, {31, 31}},
      {"at index 0 the leaf splits instead", {30, 31}, 31, {30, 16, 15}},
      {"into a right sibling with one slot free", {31, 30}, 5, {31, 31}},
      {"both siblings full: the leaf splits", {31, 31, 31}, 40, {31, 16, 15, 31}},
      {"at a separator: the separator moves down to the right", {31, 30}, 31, {31, 31}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<Item> items;
    Model model;
    KSVoidBTree* tree = BuildTree({c.leaves}, &items, &model);
    Item probe{c.before, -1};
    ASSERT_EQ(ksvbFind(tree, &probe), model.Seek(c.before, 0));
    // The same key with another identity, so the check against the model shows whether it was
    // stored before the old element and not after it.
    Item* item = &items.emplace_back(Item{c.before, -1});
    model.InsertAtCursor(item);
    ksvbInsertAtCursor(tree, item);
    ASSERT_EQ(CheckAgainstModel(tree, model), "");
    // A root with n children has n - 1 separators, so 2n - 1 slots in use.
    ASSERT_EQ(tree->root->count, static_cast<int32_t>(2 * c.countsAfter.size() - 1));
    for (size_t i = 0; i < c.countsAfter.size(); i++) {
      EXPECT_EQ(static_cast<const KSVoidBTreeNode*>(tree->root->slot[2 * i])->count, c.countsAfter[i]) << i;
    }
    ksvbRelease(tree);
  }
}

// Keys given as small integers stored directly in the pointer values.
int32_t CompareWords(void*, const void* key, const void* element) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(key), b = reinterpret_cast<uintptr_t>(element);
  return a < b ? -1 : a > b ? 1 : 0;
}

void* Word(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Inserts in the order given, which decides the shape. The words must be distinct, because an
// equal one is refused with 0. EXPECT is used because ASSERT cannot stand in a function that
// returns a value.
KSVoidBTree* TreeOf(const std::vector<uintptr_t>& words) {
  KSVoidBTree* tree = ksvbCreate(nullptr, CompareWords);
  for (uintptr_t w : words) EXPECT_EQ(ksvbInsert(tree, Word(w), Word(w)), 1);
  return tree;
}

// The end is tested after the push, so it is included and a range of one word works. Adding -1 to
// the unsigned word wraps around to a step down.
std::vector<uintptr_t> Range(uintptr_t from, uintptr_t to) {  // inclusive, either direction
  std::vector<uintptr_t> words;
  for (uintptr_t w = from;; w += from <= to ? 1 : -1) {
    words.push_back(w);
    if (w == to) break;
  }
  return words;
}

const KSVoidBTreeNode* ChildOf(const KSVoidBTreeNode* node, int child) {
  return static_cast<const KSVoidBTreeNode*>(node->slot[2 * child]);
}

std::vector<uintptr_t> Tens(int n) {  // 10, 20, ..., 10n
  std::vector<uintptr_t> words;
  for (int i = 1; i <= n; i++) words.push_back(static_cast<uintptr_t>(10 * i));
  return words;
}

TEST(VoidBTree, LeafShapes) {
  struct Case {
    const char* what;
    std::vector<uintptr_t> words;
    std::vector<int> leafCounts;  // one entry: a root leaf
  };
  // When a full leaf of 31 splits, the element at index 15 becomes the separator. With tens that
  // is 160: 165 falls to its right and gives 15 and 16, 155 to its left and gives 16 and 15. In
  // the last case the tens leave leaves of 15 and 16; 1 to 9 and 11 to 17 fill the first to 31,
  // and 18 pushes one element over, giving 31 and 17.
  const Case cases[] = {
      {"31 ascending stay in one leaf", Range(1, 31), {31}},
      {"the 32nd ascending splits 15 + separator + 16", Range(1, 32), {15, 16}},
      {"the 32nd descending splits 16 + separator + 15", Range(32, 1), {16, 15}},
      {"a 32nd above element 15 follows into the new leaf",
       Concat(Tens(31), std::vector<uintptr_t>{165}),
       {15, 16}},
      {"a 32nd right after element 14 stays in the old leaf",
       Concat(Tens(31), std::vector<uintptr_t>{155}),
       {16, 15}},
      {"a full last leaf rotates into its left sibling", Range(1, 48), {16, 31}},
      {"two full leaves", Range(1, 63), {31, 31}},
      {"then the last leaf splits", Range(1, 64), {31, 15, 16}},
      {"a full first leaf rotates into its right sibling",
       Concat(Concat(Tens(32), Range(1, 9)), Range(11, 18)),
       {31, 17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KSVoidBTree* tree = TreeOf(c.words);
    std::vector<void*> elements;
    ASSERT_EQ(btreeshape::CheckTree(tree->root, tree->depth, &elements), "");
    std::vector<uintptr_t> sorted = c.words;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(elements.size(), sorted.size());
    for (size_t i = 0; i < sorted.size(); i++) EXPECT_EQ(elements[i], Word(sorted[i]));
    // With one leaf the root is that leaf, so its count is a number of elements and not of
    // children and separators.
    if (c.leafCounts.size() == 1) {
      EXPECT_EQ(tree->depth, 1);
      EXPECT_EQ(tree->root->count, c.leafCounts[0]);
    } else {
      EXPECT_EQ(tree->depth, 2);
      ASSERT_EQ(tree->root->count, static_cast<int32_t>(2 * c.leafCounts.size() - 1));
      for (size_t i = 0; i < c.leafCounts.size(); i++) {
        EXPECT_EQ(ChildOf(tree->root, static_cast<int>(i))->count, c.leafCounts[i]) << "leaf " << i;
      }
    }
    ksvbRelease(tree);
  }
}

}  // namespace

namespace {

TEST(VoidBTree, StatisticsText) {
  // Taken from the real structures, so the expected text follows the sizes of the platform.
  const size_t record = sizeof(KSVoidBTree), node = sizeof(KSVoidBTreeNode);
  struct Case {
    const char* what;
    std::vector<uintptr_t> words;
    std::string expected;
  };
  auto ratios = [](double utilization, double perElement) {
    char text[128];
    snprintf(text, sizeof text, "   Utilization       %5.1f%%\n   Bytes per element %5.1f\n", utilization,
             perElement);
    return std::string(text);
  };
  // Two leaves of 15 and 16 under a root of 3 slots: 28 + 16 + 15 unused slots.
  const size_t total = record + 3 * node, unused = 59 * sizeof(void*);
  // The node count covers inner nodes only and leaves are counted separately, but the bytes
  // include both. An empty tree reports 100.0% and has no line for bytes per element, as there is
  // nothing to divide by.
  const Case cases[] = {
      {"empty",
       {},
       "KSVoidBTree memory statistics\n"
       "   Element count     0\n"
       "   Node count        0\n"
       "   Leaf count        0\n"
       "   Total bytes       " +
           std::to_string(record) +
           "\n"
           "   Unused bytes      0\n"
           "   Utilization       100.0%\n"},
      {"two leaves", Range(1, 32),
       "KSVoidBTree memory statistics\n"
       "   Element count     32\n"
       "   Node count        1\n"
       "   Leaf count        2\n"
       "   Total bytes       " +
           std::to_string(total) +
           "\n"
           "   Unused bytes      " +
           std::to_string(unused) + "\n" +
           ratios(static_cast<double>(total - unused) * 100.0 / static_cast<double>(total),
                  static_cast<double>(total) / 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KSVoidBTree* tree = TreeOf(c.words);
    ChildResult result = RunInChild([&] { ksvbPrintStatistics(tree); });
    EXPECT_EQ(result.out, c.expected);
    ksvbRelease(tree);
  }
}

// Sixteen digits with leading zeros, the form in which the dump prints both addresses and
// elements.
std::string Hex(const void* pointer) {
  char text[32];
  snprintf(text, sizeof text, "0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
  return text;
}

TEST(VoidBTree, DumpText) {
  KSVoidBTree* tree = TreeOf(Range(1, 9));
  std::string expected = "\n\nInt B-tree\n   Depth : 1\n   Root  : " + Hex(tree->root) +
                         "\n   Count : 9\nLeaf page at level 1. Count 9. Address: " + Hex(tree->root) + ".";
  // The dump puts eight elements on a line and starts each line with the level and the index of
  // its first element, so word 9, at index 8, opens the line marked 1.8.
  for (uintptr_t w = 1; w <= 9; w++) {
    if (w == 1) expected += "\n   1.0   ";
    if (w == 9) expected += "\n   1.8   ";
    expected += " " + Hex(Word(w));
  }
  expected += "\n\n\n";
  EXPECT_EQ(RunInChild([&] { ksvbDump(tree); }).out, expected);
  ksvbRelease(tree);

  tree = TreeOf(Range(1, 32));
  const std::string out = RunInChild([&] { ksvbDump(tree); }).out;
  const std::string root = "Node page at level 1. Count 3. Address: " + Hex(tree->root) + ".";
  const std::string left = "Leaf page at level 2. Count 15. Address: " + Hex(tree->root->slot[0]) + ".";
  const std::string right = "Leaf page at level 2. Count 16. Address: " + Hex(tree->root->slot[2]) + ".";
  EXPECT_LT(out.find(root), out.find(left));  // the parent first, then its children in order
  EXPECT_LT(out.find(left), out.find(right));
  // Needed because find returns the largest size_t for absent text, which would satisfy the
  // comparison before it.
  EXPECT_NE(out.find(right), std::string::npos);
  ksvbRelease(tree);
}

TEST(VoidBTree, FatalStates) {
  struct Case {
    const char* what;
    // Runs in a child process, since the state it reaches ends in an abort. The tree it changes is
    // the child's copy, so the parent can release its own afterwards, even where the body sets the
    // retain count to 0.
    std::function<void(KSVoidBTree*)> body;
    const char* message;
  };
  const Case cases[] = {
      {"restore with nothing saved", [](KSVoidBTree* t) { ksvbRestoreCursor(t); },
       "Setting to undefined position"},
      {"restore after a refused insert",
       [](KSVoidBTree* t) {
         ksvbFirst(t);
         ksvbSaveCursor(t);
         ksvbInsert(t, Word(3), Word(3));  // present: nothing stored, the saved cursor is gone all the same
         ksvbRestoreCursor(t);
       },
       "Setting to undefined position"},
      {"restore after an insertion at the cursor",
       [](KSVoidBTree* t) {
         ksvbFind(t, Word(20));
         ksvbSaveCursor(t);
         ksvbInsertAtCursor(t, Word(20));
         ksvbRestoreCursor(t);
       },
       "Setting to undefined position"},
      {"restore after removing the current element",
       [](KSVoidBTree* t) {
         ksvbLast(t);
         ksvbSaveCursor(t);
         ksvbRemoveCurrent(t);
         ksvbRestoreCursor(t);
       },
       "Setting to undefined position"},
      {"restore after removing nothing",
       [](KSVoidBTree* t) {
         ksvbSaveCursor(t);
         // The word 99 is not in the tree of 1 to 40, yet the attempt alone drops the saved
         // cursor.
         ksvbRemove(t, Word(99));
         ksvbRestoreCursor(t);
       },
       "Setting to undefined position"},
      {"retain at zero",
       [](KSVoidBTree* t) {
         t->retainCount = 0;
         ksvbRetain(t);
       },
       "ksvbRetain illegal retain count"},
      {"release at zero",
       [](KSVoidBTree* t) {
         t->retainCount = 0;
         ksvbRelease(t);
       },
       "ksvbRelease illegal retain count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KSVoidBTree* tree = TreeOf(Range(1, 40));
    ChildResult result = RunInChild([&] { c.body(tree); });
    EXPECT_TRUE(result.killedBy(SIGABRT));
    EXPECT_NE(result.err.find(std::string("Bug check: ") + c.message + "\n"), std::string::npos)
        << result.err;
    ksvbRelease(tree);
  }
}

// A cursor left after the last element or before the first by a step, a
// removal or a fresh tree still inserts where it stands.
TEST(VoidBTree, InsertAtCursorAtTheEnds) {
  struct Case {
    const char* what;
    std::vector<uintptr_t> words;
    std::function<void(KSVoidBTree*)> position;
    std::vector<uintptr_t> inserted;
    std::vector<uintptr_t> expected;
  };
  const Case cases[] = {
      {"a fresh tree", {}, [](KSVoidBTree*) {}, {1, 2, 3}, {1, 2, 3}},
      {"stepped past the last element",
       Range(1, 40),
       [](KSVoidBTree* t) {
         ksvbLast(t);
         ksvbNext(t);
       },
       {41, 42},
       Range(1, 42)},
      {"stepped back before the first element",
       Range(3, 40),
       [](KSVoidBTree* t) {
         ksvbFirst(t);
         ksvbPrevious(t);
       },
       {1, 2},
       Range(1, 40)},
      {"removed the last element of a root leaf",
       Range(1, 10),
       [](KSVoidBTree* t) {
         ksvbLast(t);
         ksvbRemoveCurrent(t);
       },
       {10, 11},
       Range(1, 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KSVoidBTree* tree = TreeOf(c.words);
    c.position(tree);
    // Each word goes in before the cursor, which stays where it was, so 1 and then 2 put before 3
    // come out in ascending order.
    for (uintptr_t w : c.inserted) ksvbInsertAtCursor(tree, Word(w));
    std::vector<void*> elements;
    ASSERT_EQ(btreeshape::CheckTree(tree->root, tree->depth, &elements), "");
    std::vector<void*> expected;
    for (uintptr_t w : c.expected) expected.push_back(Word(w));
    EXPECT_EQ(elements, expected);
    ksvbRelease(tree);
  }
}

TEST(VoidBTree, SaveStepRestore) {
  KSVoidBTree* tree = TreeOf(Range(1, 100));
  ASSERT_EQ(ksvbFind(tree, Word(40)), 1);
  ksvbSaveCursor(tree);
  // Thirty steps from 40 reach 70, so the restore has real ground to cover.
  for (int i = 0; i < 30; i++) ksvbNext(tree);
  ksvbRestoreCursor(tree);
  EXPECT_EQ(ksvbCurrent(tree), Word(40));
  // A step after the restore shows that the whole path came back and not just the current element.
  EXPECT_EQ(ksvbNext(tree), 1);
  EXPECT_EQ(ksvbCurrent(tree), Word(41));
  ksvbRestoreCursor(tree);  // still valid: nothing changed
  EXPECT_EQ(ksvbCurrent(tree), Word(40));
  ksvbRelease(tree);
}

TEST(VoidBTree, MemorySizeAndCount) {
  struct Case {
    const char* what;
    std::vector<uintptr_t> words;
    size_t nodes;
  };
  // The 32nd element splits the single leaf, which adds two nodes at once: a second leaf and a
  // root above them.
  const Case cases[] = {
      {"empty", {}, 0},
      {"one leaf", Range(1, 31), 1},
      {"root over two leaves", Range(1, 32), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KSVoidBTree* tree = TreeOf(c.words);
    EXPECT_EQ(ksvbMemorySize(tree), sizeof(KSVoidBTree) + c.nodes * sizeof(KSVoidBTreeNode));
    EXPECT_EQ(ksvbCount(tree), static_cast<int32_t>(c.words.size()));
    ksvbRelease(tree);
  }
  EXPECT_EQ(ksvbCount(nullptr), 0);
  KSVoidBTree* tree = TreeOf(Range(1, 5));
  EXPECT_EQ(ksvbRetain(tree), tree);
  // Takes back only the reference added by ksvbRetain; the last release below frees the tree.
  ksvbRelease(tree);
  EXPECT_EQ(ksvbCount(tree), 5);  // one reference still holds it
  ksvbRelease(tree);
}

TEST(VoidBTree, CheckNodesLogsEvenInnerCounts) {
  KSVoidBTree* tree = TreeOf(Range(1, 40));
  EXPECT_EQ(RunInChild([&] { ksvbCheckNodes(tree); }).err, "");
  ChildResult result = RunInChild([&] {
    // Two children and a separator make 3 slots, so 4 is an even count no inner node can have. The
    // change stays in the child, and the parent releases an unchanged tree.
    tree->root->count = 4;
    ksvbCheckNodes(tree);
  });
  // The two leaves are left as they were, so only the root is reported, in a single line.
  ASSERT_EQ(result.errLines().size(), 1u) << result.err;
  EXPECT_NE(result.err.find("] Odd node count"), std::string::npos) << result.err;
  ksvbRelease(tree);
}

}  // namespace
