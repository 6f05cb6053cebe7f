/*
 * Checks the integer-keyed B-tree against a plain sorted vector and through hand-built cases.
 * RunFuzz applies one random operation at a time to the tree and to a Model, then Check compares
 * count, cursor and contents and has the node structure verified. The elements live in a
 * std::deque beside the tree, because the tree hands back the very addresses it was given and
 * growth at the end of a deque moves no element. The remaining tests use key sets with a known
 * node layout and probe the cursor at leaf ends, past the last element and after removals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "BTreeShape.h"
#include "KSIntBTree.h"
#include "QVTestSupport.h"

using qvtest::ChildResult;
using qvtest::RunInChild;

namespace {

struct Element {
  int32_t key;
};

// Handed to ksibCreate so that the tree can read keys; the tree deals in untyped pointers, so
// whatever is inserted must really be an Element.
int32_t KeyOf(const void* element) { return static_cast<const Element*>(element)->key; }

// Elements in key order with a forward cursor: on element pos, or in the gap
// before element pos (pos == size: after the last element).
struct Model {
  // Strictly ascending by key, without duplicates, and holding the same addresses as the tree, so
  // comparisons test identity and not just equal keys.
  std::vector<Element*> v;
  size_t pos = 0;
  bool on = false;

  // Index of the first element whose key is not below key, or v.size() if there is none: with keys
  // 10, 20, 30, key 15 gives 1, key 20 gives 1 and key 31 gives 3.
  size_t LowerBound(int32_t key) const {
    return static_cast<size_t>(
        std::lower_bound(v.begin(), v.end(), key, [](Element* e, int32_t k) { return e->key < k; }) -
        v.begin());
  }
  bool Has(int32_t key) const {
    const size_t at = LowerBound(key);
    return at < v.size() && v[at]->key == key;
  }
  Element* Current() const { return on ? v[pos] : nullptr; }
  // After a miss or a removal the tree stands either on the element that
  // follows or in the gap before it; the tree's current element tells which.
  std::string Adopt(size_t at, const void* treeCurrent) {
    // Takes the tree's choice between the two allowed positions but still rejects a wrong one: a
    // non-null current must be exactly v[at], and at the end it must be null.
    pos = at;
    on = treeCurrent != nullptr;
    if (on && (at >= v.size() || treeCurrent != v[at])) return "cursor not at the following element";
    return "";
  }
  int Next() {
    // From a gap the cursor lands on element pos without advancing, since that element has not
    // been visited yet. Past the end pos stays at size, so repeated calls keep returning 0.
    if (on) pos++;
    on = pos < v.size();
    return on ? 1 : 0;
  }
};

// Returns an empty string on agreement and otherwise the first difference found, so callers can
// compare with "" and have the reason printed.
std::string Check(const KSIntBTree* tree, const Model& model) {
  if (ksibCount(tree) != static_cast<int32_t>(model.v.size())) return "count differs";
  if (ksibCurrent(tree) != model.Current()) return "current differs";
  // At-end means "on no element": it is also 1 in a gap in the middle of the tree.
  if (ksibAtEnd(tree) != (model.on ? 0 : 1)) return "at-end differs";
  std::string error =
      btreeshape::CheckPath(tree->root, tree->depth, tree->cursor.entry, tree->cursor.entryCount);
  if (!error.empty()) return error;
  static std::vector<void*> elements;
  error = btreeshape::CheckTree(tree->root, tree->depth, &elements);
  if (!error.empty()) return error;
  // The four-iterator form also fails when the lengths differ.
  if (!std::equal(elements.begin(), elements.end(), model.v.begin(), model.v.end())) {
    return "elements differ from the model";
  }
  return "";
}

struct FuzzConfig {
  const char* name;
  uint32_t seed;
  // 64 bits wide because the full int32_t range has 4294967296 keys, a count that 32 bits cannot
  // hold.
  int64_t lowKey, highKey;  // inclusive
  // Number of attempts; repeated keys are skipped, so the starting size may be smaller.
  size_t prefill;
  // Where the mix turns from growing to shrinking. Inserts still occur afterwards, so the size can
  // go somewhat above it.
  size_t maxSize;
  int operations;
  int minDepth;
};

void RunFuzz(const FuzzConfig& config) {
  const char* override = getenv("QV_FUZZ_SEED");
  // Base 0 accepts decimal as well as 0x-prefixed seeds. An override replaces the seed of every
  // configuration.
  const uint32_t seed = override ? static_cast<uint32_t>(strtoul(override, nullptr, 0)) : config.seed;
  SCOPED_TRACE(std::string(config.name) + " seed " + std::to_string(seed) + " (rerun with QV_FUZZ_SEED)");
  std::mt19937_64 rng(seed);
  std::deque<Element> elements;
  Model model;
  auto randomKey = [&]() {
    // Half the draws reuse a present key; over the whole int32_t range uniform draws alone would
    // hardly ever hit one.
    if (!model.v.empty() && rng() % 2 == 0) return model.v[rng() % model.v.size()]->key;
    const uint64_t span = static_cast<uint64_t>(config.highKey - config.lowKey) + 1;
    return static_cast<int32_t>(config.lowKey + static_cast<int64_t>(rng() % span));
  };
  KSIntBTree* tree = ksibCreate(KeyOf);
  for (size_t i = 0; i < config.prefill; i++) {
    Element* e = &elements.emplace_back(Element{randomKey()});
    if (model.Has(e->key)) continue;
    // The model's cursor follows the prefill too, because the first Check after it expects both
    // cursors on the last inserted element.
    model.pos = model.LowerBound(e->key);
    model.on = true;
    model.v.insert(model.v.begin() + static_cast<std::ptrdiff_t>(model.pos), e);
    ASSERT_EQ(ksibInsert(tree, e), 1);
  }
  enum { kInsert, kFind, kRemove, kRemoveCurrent, kNext, kFirst, kOps };
  const char* const names[kOps] = {"insert", "find", "remove", "removeCurrent", "next", "first"};
  const int growing[kOps] = {30, 14, 8, 6, 30, 4};
  const int shrinking[kOps] = {8, 14, 20, 20, 30, 4};
  bool grow = true;
  int maxDepth = 0;
  // The inner loop advances step, so each repeat of an operation counts towards the total.
  for (int step = 0; step < config.operations;) {
    // The direction holds until the opposite limit is reached, so the tree repeatedly fills up and
    // drains to empty, splitting and merging its levels on the way.
    if (model.v.size() >= config.maxSize) grow = false;
    if (model.v.empty()) grow = true;
    const int* weights = grow ? growing : shrinking;
    int total = 0;
    for (int i = 0; i < kOps; i++) total += weights[i];
    // Weighted choice: the growing weights add up to 92, and a pick of 50 loses 30 for insert and
    // 14 for find, leaving 6, which is below 8 and selects remove.
    int pick = static_cast<int>(rng() % static_cast<uint64_t>(total));
    int op = 0;
    while (pick >= weights[op]) pick -= weights[op++];
    // Runs of steps and removals walk and empty whole nodes.
    int repeat =
        (op == kNext || op == kRemoveCurrent) && rng() % 32 == 0 ? 20 + static_cast<int>(rng() % 300) : 1;
    for (; repeat > 0 && step < config.operations; repeat--, step++) {
      auto where = [&] { return "step " + std::to_string(step) + " " + names[op]; };
      switch (op) {
        case kInsert: {
          Element* e = &elements.emplace_back(Element{randomKey()});
          // Taken before the model changes: it is the index of the present element or the place
          // for the new one, and in both cases where the cursor must stand afterwards.
          const size_t at = model.LowerBound(e->key);
          const bool present = model.Has(e->key);
          if (!present) model.v.insert(model.v.begin() + static_cast<std::ptrdiff_t>(at), e);
          ASSERT_EQ(ksibInsert(tree, e), present ? 0 : 1) << where();
          model.pos = at;
          model.on = true;
          break;
        }
        case kFind: {
          const int32_t key = randomKey();
          const bool present = model.Has(key);
          ASSERT_EQ(ksibFind(tree, key), present ? 1 : 0) << where();
          if (present) {
            model.pos = model.LowerBound(key);
            model.on = true;
          } else {
            ASSERT_EQ(model.Adopt(model.LowerBound(key), ksibCurrent(tree)), "") << where();
          }
          break;
        }
        case kRemove: {
          const int32_t key = randomKey();
          const bool present = model.Has(key);
          const size_t at = model.LowerBound(key);
          // After the erase, index at names the element that followed the removed one, which is
          // what Adopt compares with.
          if (present) model.v.erase(model.v.begin() + static_cast<std::ptrdiff_t>(at));
          ASSERT_EQ(ksibRemove(tree, key), present ? 1 : 0) << where();
          ASSERT_EQ(model.Adopt(at, ksibCurrent(tree)), "") << where();
          break;
        }
        case kRemoveCurrent: {
          const bool on = model.on;
          if (on) model.v.erase(model.v.begin() + static_cast<std::ptrdiff_t>(model.pos));
          ksibRemoveCurrent(tree);
          // With the cursor on no element the model stays as it is, and the Check below then
          // requires that the tree did too.
          if (on) {
            ASSERT_EQ(model.Adopt(model.pos, ksibCurrent(tree)), "") << where();
          }
          break;
        }
        case kNext:
          ASSERT_EQ(ksibNext(tree), model.Next()) << where();
          break;
        case kFirst:
          ASSERT_EQ(ksibFirst(tree), model.v.empty() ? 0 : 1) << where();
          model.pos = 0;
          model.on = !model.v.empty();
          break;
      }
      maxDepth = std::max(maxDepth, static_cast<int>(tree->depth));
      ASSERT_EQ(Check(tree, model), "") << where();
    }
  }
  // Guards the test itself: a run that never grew this deep would leave the inner-node paths
  // untested.
  EXPECT_GE(maxDepth, config.minDepth);
  ksibRelease(tree);
}

TEST(IntBTree, DifferentialAgainstStdMap) {
  const FuzzConfig configs[] = {
      {"around zero", 0x1b7e0001u, -3000, 3000, 1000, 1800, 40000, 3},
      {"whole range", 0x1b7e0002u, INT32_MIN, INT32_MAX, 800, 1500, 40000, 3},
  };
  for (const FuzzConfig& config : configs) {
    RunFuzz(config);
    // A failed ASSERT only returns from RunFuzz, so the test has to stop here by itself.
    if (HasFatalFailure()) return;
  }
}

struct Fixture {
  std::deque<Element> elements;
  KSIntBTree* tree = ksibCreate(KeyOf);
  // Keys may come in any order but must be distinct, since each insert is expected to succeed.
  explicit Fixture(const std::vector<int32_t>& keys) {
    for (int32_t k : keys) EXPECT_EQ(ksibInsert(tree, &elements.emplace_back(Element{k})), 1);
  }
  ~Fixture() { ksibRelease(tree); }
  std::vector<int32_t> Walk() {
    std::vector<int32_t> keys;
    for (int more = ksibFirst(tree); more; more = ksibNext(tree)) keys.push_back(KeyOf(ksibCurrent(tree)));
    return keys;
  }
};

// Both ends are inclusive. by must be positive, and to + by must still fit in int32_t.
std::vector<int32_t> Range(int32_t from, int32_t to, int32_t by = 1) {
  std::vector<int32_t> keys;
  for (int32_t k = from; k <= to; k += by) keys.push_back(k);
  return keys;
}

TEST(IntBTree, WalkIsInSignedOrder) {
  // Comparing keys as unsigned would put -1 after INT32_MAX, and comparing by subtraction would
  // overflow between the two extremes.
  Fixture f({5, INT32_MAX, -1, 0, INT32_MIN, -70000, 1});
  EXPECT_EQ(f.Walk(), (std::vector<int32_t>{INT32_MIN, -70000, -1, 0, 1, 5, INT32_MAX}));
}

TEST(IntBTree, PresentKeyIsRefused) {
  Fixture f(Range(1, 100));
  Element again{50};
  const size_t size = ksibMemorySize(f.tree);
  EXPECT_EQ(ksibInsert(f.tree, &again), 0);
  EXPECT_EQ(ksibCount(f.tree), 100);
  // An unchanged size shows that the refused insert allocated no node.
  EXPECT_EQ(ksibMemorySize(f.tree), size);
  EXPECT_EQ(KeyOf(ksibCurrent(f.tree)), 50);
  EXPECT_NE(ksibCurrent(f.tree), &again);
}

TEST(IntBTree, MissBetweenLeafEndAndSeparator) {
  // Keys 0, 10, ..., 310: leaves 0..140 and 160..310 under separator 150.
  Fixture f(Range(0, 310, 10));
  ASSERT_EQ(f.tree->depth, 2);
  ASSERT_EQ(KeyOf(f.tree->root->slot[1]), 150);
  // 145 lies above the left leaf's last key, 140, but below 150, which is in the root. The cursor
  // therefore rests past the leaf's end, and the next step must climb to the separator before
  // descending to 160.
  EXPECT_EQ(ksibFind(f.tree, 145), 0);
  EXPECT_EQ(ksibCurrent(f.tree), nullptr);
  EXPECT_EQ(ksibAtEnd(f.tree), 1);
  EXPECT_EQ(ksibNext(f.tree), 1);
  EXPECT_EQ(KeyOf(ksibCurrent(f.tree)), 150);
  EXPECT_EQ(ksibNext(f.tree), 1);
  EXPECT_EQ(KeyOf(ksibCurrent(f.tree)), 160);
  // A miss inside a leaf stands on the following element.
  EXPECT_EQ(ksibFind(f.tree, 5), 0);
  EXPECT_EQ(KeyOf(ksibCurrent(f.tree)), 10);
}

TEST(IntBTree, NextAfterTheLast) {
  struct Case {
    const char* what;
    std::vector<int32_t> keys;
  };
  const Case cases[] = {{"one leaf", Range(1, 20)}, {"three levels", Range(1, 2000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(c.keys);
    ASSERT_EQ(ksibFind(f.tree, c.keys.back()), 1);
    // The second round shows that stepping on from past the end changes nothing.
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(ksibNext(f.tree), 0);
      EXPECT_EQ(ksibAtEnd(f.tree), 1);
      EXPECT_EQ(ksibCurrent(f.tree), nullptr);
    }
    EXPECT_EQ(ksibFind(f.tree, c.keys.back() + 1), 0);  // a miss after the last element
    EXPECT_EQ(ksibNext(f.tree), 0);
  }
}

TEST(IntBTree, RemovingFromTheFrontEmptiesThreeLevels) {
  Fixture f(Range(-1000, 999));
  ASSERT_EQ(f.tree->depth, 3);
  Model model;
  // The keys were inserted in ascending order, so the deque is already sorted as the model
  // requires.
  for (Element& e : f.elements) model.v.push_back(&e);
  while (ksibFirst(f.tree)) {
    ksibRemoveCurrent(f.tree);
    model.v.erase(model.v.begin());
    ASSERT_EQ(model.Adopt(0, ksibCurrent(f.tree)), "");
    ASSERT_EQ(Check(f.tree, model), "");
  }
  EXPECT_EQ(f.tree->depth, 0);
  EXPECT_EQ(f.tree->root, nullptr);
  EXPECT_EQ(ksibCount(f.tree), 0);
  EXPECT_EQ(ksibNext(f.tree), 0);
  ksibRemoveCurrent(f.tree);  // on nothing: nothing happens
  EXPECT_EQ(ksibRemove(f.tree, 3), 0);
}

TEST(IntBTree, FatalAndDebugText) {
  // The bug check aborts the process, so it must happen in a child.
  ChildResult result = RunInChild([] { ksibFind(nullptr, 1); });
  EXPECT_TRUE(result.killedBy(SIGABRT));
  EXPECT_NE(result.err.find("Bug check: tree is zero\n"), std::string::npos) << result.err;

  Fixture f(Range(1, 32));
  const std::string statistics = RunInChild([&] { ksibPrintStatistics(f.tree); }).out;
  // rfind with position 0 matches only at the start, making this a prefix test. The 32 keys fill a
  // root and two leaves, the three nodes counted in the memory size below.
  EXPECT_EQ(statistics.rfind("KSIntBTree memory statistics\n   Element count     32\n   Node count        1\n"
                             "   Leaf count        2\n",
                             0),
            0u)
      << statistics;
  EXPECT_EQ(ksibMemorySize(f.tree), sizeof(KSIntBTree) + 3 * sizeof(KSVoidBTreeNode));
  const std::string dump = RunInChild([&] { ksibDump(f.tree); }).out;
  EXPECT_EQ(dump.rfind("\n\nInt B-tree\n   Depth : 2\n", 0), 0u) << dump;
}

}  // namespace
