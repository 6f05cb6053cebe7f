/*
 * Checks a sparse array that maps 32-bit keys to pointers through a tree of 64-slot nodes, where
 * each level decides six bits of the key. A long random run drives the array beside a std::map,
 * and a tree walker compares the node structure with the same map. Shorter tests pin down single
 * behaviours with chosen keys. The array remembers a current position between calls, which
 * stepping and kssaRemoveCurrent depend on, so the order of calls matters throughout.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "KSSparseArray.h"
#include "QVTestSupport.h"

using qvtest::ChildResult;
using qvtest::RunInChild;

namespace {

// Values are never dereferenced: distinct non-NULL words stand for them.
void* Value(uint64_t n) { return reinterpret_cast<void*>(static_cast<uintptr_t>(8 * n + 8)); }

// Masks the key bits that a node at this level leaves fixed: level 1 gives 0xffffffc0, level 2
// gives 0xfffff000. Level 6 would need a shift by 36, undefined for a 32-bit value, so it returns
// 0: such a node covers every key.
uint32_t Above(uint32_t level) { return level * 6 >= 32 ? 0 : ~0u << (6 * level); }

// Node fill and base rules; collects the stored pairs in slot order.
std::string CheckNode(const KSSparseArrayNode* node, const KSSparseArrayNode* parent, int slotInParent,
                      std::vector<std::pair<const uint32_t, void*>>* pairs) {
  const std::string where = "node at level " + std::to_string(node->level) + ": ";
  if (node->level < 1 || node->level > 6) return where + "bad level";
  if ((node->base & ~Above(node->level)) != 0) return where + "base has bits below its span";
  if (parent) {
    // Levels may be skipped: a level-3 root can sit directly above level-1 nodes, so a child need
    // only be lower, not one lower.
    if (node->level >= parent->level) return where + "not below its parent";
    if ((node->base & Above(parent->level)) != parent->base) return where + "outside its parent's span";
    // The slot index is the six key bits the parent decides. Base 4096 under a level-3 parent
    // gives 4096 >> 12 = 1, so the node must hang in slot 1.
    if (static_cast<int>((node->base >> (6 * (parent->level - 1))) & 63) != slotInParent) {
      return where + "in the wrong slot";
    }
  }
  uint32_t filled = 0;
  for (int i = 0; i < 64; i++) {
    if (!node->slot[i]) continue;
    filled++;
    if (node->level == 1) {
      // On level 1 the slots hold values, and the key is rebuilt from base and index. Taking slots
      // upwards yields ascending keys, the order CheckArray needs for its comparison with the map.
      pairs->emplace_back(node->base + static_cast<uint32_t>(i), node->slot[i]);
    } else {
      std::string error = CheckNode(static_cast<const KSSparseArrayNode*>(node->slot[i]), node, i, pairs);
      if (!error.empty()) return error;
    }
  }
  // A node must go when its last value does; kssaFirst aborts on one that stays.
  if (filled == 0) return where + "empty node kept";
  if (filled != node->count) return where + "count differs from its filled slots";
  return "";
}

std::string CheckArray(const KSSparseArray* array, const std::map<uint32_t, void*>& model) {
  if (kssaCount(array) != model.size()) return "count differs";
  // Static so that repeated calls reuse its storage, hence the clear on each call.
  static std::vector<std::pair<const uint32_t, void*>> pairs;
  pairs.clear();
  if (array->root) {
    std::string error = CheckNode(array->root, nullptr, 0, &pairs);
    if (!error.empty()) return error;
  } else if (array->top != -1) {
    // Without a root there are no nodes for a path to hold, so top must be -1.
    return "a path without a root";
  }
  if (!std::equal(pairs.begin(), pairs.end(), model.begin(), model.end()))
    return "pairs differ from the model";
  return "";
}

// Applies random operations to the array and the map alike. The variables walk, walkKey, current
// and removable model what the array should remember between calls; a branch that forgets to
// update one makes a later, unrelated step fail.
TEST(SparseArray, DifferentialAgainstStdMap) {
  const char* override = getenv("QV_FUZZ_SEED");
  const uint32_t seed = override ? static_cast<uint32_t>(strtoul(override, nullptr, 0)) : 0x5a5a0001u;
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with QV_FUZZ_SEED)");
  std::mt19937 rng(seed);
  uint32_t clusters[8];
  for (uint32_t& c : clusters) c = static_cast<uint32_t>(rng());
  std::map<uint32_t, void*> model;
  // The walk position: none (no walk to continue), at a key, or at the end.
  enum { kNone, kAt, kEnd } walk = kNone;
  uint32_t walkKey = 0;
  void* current = nullptr;
  // What kssaRemoveCurrent may take: nothing, the walk's key, or (right
  // after a set) possibly the value just stored.
  enum { kNothing, kWalkKey, kMaybeSetKey } removable = kNothing;
  uint32_t setKey = 0;
  uint64_t values = 0;
  // Mixes dense small keys, keys near eight fixed points and keys from the full range. Cases 3 and
  // 4 pick a stored key, so removals and finds often hit; an empty model must be caught first, as
  // the modulo would divide by zero.
  auto randomKey = [&]() -> uint32_t {
    switch (rng() % 5) {
      case 0:
        return static_cast<uint32_t>(rng() % 5000);
      case 1:
        return clusters[rng() % 8] + static_cast<uint32_t>(rng() % 300);
      case 2:
        return static_cast<uint32_t>(rng());
      default:
        if (model.empty()) return static_cast<uint32_t>(rng());
        return std::next(model.begin(), static_cast<long>(rng() % model.size()))->first;
    }
  };
  auto landOn = [&](std::map<uint32_t, void*>::iterator it) {
    walk = it == model.end() ? kEnd : kAt;
    if (it != model.end()) walkKey = it->first;
    removable = it == model.end() ? kNothing : kWalkKey;
    current = it == model.end() ? nullptr : it->second;
    return current;
  };
  KSSparseArray* array = kssaCreate();
  bool grow = true;
  for (int step = 0; step < 40000; step++) {
    // The direction flips only at the two limits, which pushes the size up past 2000 and then back
    // to empty. Sets are four operations in ten while growing, two while shrinking.
    if (model.size() > 2000) grow = false;
    if (model.empty()) grow = true;
    const uint32_t op = rng() % 10;
    const char* what = "";
    if (op < (grow ? 4u : 2u)) {
      what = "set";
      const uint32_t key = randomKey();
      void* value = Value(values++);
      const bool fresh = model.emplace(key, value).second;
      ASSERT_EQ(kssaSet(array, key, value), fresh ? value : nullptr) << step;
      walk = kNone;  // a walk does not continue across a set
      current = fresh ? value : nullptr;
      removable = fresh ? kMaybeSetKey : kNothing;
      setKey = key;
    } else if (op < 5) {
      what = "find";
      const uint32_t key = randomKey();
      auto it = model.find(key);
      ASSERT_EQ(kssaFind(array, key), it == model.end() ? nullptr : it->second) << step;
      if (it != model.end()) {
        landOn(it);
      } else {
        walk = kNone;
        removable = kNothing;
        current = nullptr;
      }
    } else if (op < (grow ? 6u : 7u)) {
      what = "remove";
      const uint32_t key = randomKey();
      auto it = model.find(key);
      void* expected = it == model.end() ? nullptr : it->second;
      ASSERT_EQ(kssaRemove(array, key), expected) << step;
      // After a successful removal the walk still stands at the vanished key, so the next step
      // goes to the first key above it. A miss ends the walk.
      walk = expected ? kAt : kNone;
      walkKey = key;
      if (expected) model.erase(it);
      removable = kNothing;
      current = nullptr;
    } else if (op < 8) {
      what = "removeCurrent";
      void* removed = kssaRemoveCurrent(array);
      // A walk position guarantees a removal. Right after a set, null is accepted too, but
      // anything returned must be the value just stored.
      if (removable == kWalkKey) {
        ASSERT_EQ(removed, model.at(walkKey)) << step;
        model.erase(walkKey);
      } else if (removable == kMaybeSetKey && removed) {
        ASSERT_EQ(removed, model.at(setKey)) << step;
        model.erase(setKey);
      } else {
        ASSERT_EQ(removed, nullptr) << step;
      }
      if (removed) current = nullptr;
      removable = kNothing;
    } else if (op < 9) {
      what = "first";
      ASSERT_EQ(kssaFirst(array), landOn(model.begin())) << step;
    } else if (walk != kNone) {
      what = "next";
      // Now and then a run of steps, removing some values on the way.
      for (int n = rng() % 16 == 0 ? 200 : 1; n > 0; n--) {
        // upper_bound finds the following key even when walkKey itself has been erased. Once at
        // the end, further steps must keep returning null.
        auto it = walk == kEnd ? model.end() : model.upper_bound(walkKey);
        ASSERT_EQ(kssaNext(array), landOn(it)) << step;
        if (it != model.end() && rng() % 4 == 0) {
          ASSERT_EQ(kssaRemoveCurrent(array), it->second) << step;
          model.erase(it);
          removable = kNothing;
          current = nullptr;
        }
      }
    }
    ASSERT_EQ(kssaCurrent(array), current) << "step " << step << " " << what;
    ASSERT_EQ(kssaCount(array), model.size()) << "step " << step << " " << what;
    // Nodes of spread keys hold few values each, so the whole walk is costly.
    if (step % 64 == 0) {
      ASSERT_EQ(CheckArray(array, model), "") << "step " << step << " " << what;
    }
  }
  // Step 39999 is not a multiple of 64, so the last changes need this check.
  ASSERT_EQ(CheckArray(array, model), "");
  kssaRelease(array);
}

// Owns an array filled with the given keys. They must be distinct, since setting one twice returns
// null and fails the check. EXPECT is used because ASSERT returns from the function, which a
// constructor does not allow.
struct Filled {
  KSSparseArray* array = kssaCreate();
  explicit Filled(const std::vector<uint32_t>& keys) {
    for (uint32_t k : keys) EXPECT_EQ(kssaSet(array, k, Value(k)), Value(k));
  }
  ~Filled() { kssaRelease(array); }
};

// The root gets the lowest level whose span holds all keys, whatever their order. 0 and 4096
// differ in bit 12, in the third group of six, hence level 3. At level 6 only bits 30 and 31
// remain, so 2^31 lands in slot 2.
TEST(SparseArray, RootLevels) {
  struct Case {
    const char* what;
    std::vector<uint32_t> keys;
    uint32_t rootLevel;
    std::vector<int> filledSlots;  // the root's, each holding a level-1 node
  };
  const Case cases[] = {
      {"keys in one block of 64", {5, 6}, 1, {5, 6}},
      {"0 and 64", {0, 64}, 2, {0, 1}},
      {"64 then 0", {64, 0}, 2, {0, 1}},
      {"0 and 4096", {0, 4096}, 3, {0, 1}},
      {"0 and 2^31", {0, 0x80000000u}, 6, {0, 2}},
      {"2^32 - 1 and 0", {0xffffffffu, 0}, 6, {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Filled f(c.keys);
    ASSERT_NE(f.array->root, nullptr);
    EXPECT_EQ(f.array->root->level, c.rootLevel);
    std::vector<int> filled;
    for (int i = 0; i < 64; i++) {
      if (!f.array->root->slot[i]) continue;
      filled.push_back(i);
      // A level-1 root has values in its slots, which must not be read as nodes.
      if (c.rootLevel > 1) {
        EXPECT_EQ(static_cast<KSSparseArrayNode*>(f.array->root->slot[i])->level, 1u);
      }
    }
    EXPECT_EQ(filled, c.filledSlots);
    for (uint32_t k : c.keys) EXPECT_EQ(kssaFind(f.array, k), Value(k));
  }
}

TEST(SparseArray, WalkInKeyOrder) {
  Filled f({5, 4096, 70, 0xffffffffu});
  std::vector<void*> walked;
  for (void* v = kssaFirst(f.array); v; v = kssaNext(f.array)) walked.push_back(v);
  EXPECT_EQ(walked, (std::vector<void*>{Value(5), Value(70), Value(4096), Value(0xffffffffu)}));
  EXPECT_EQ(kssaNext(f.array), nullptr);
  // A walk continues from a found key.
  EXPECT_EQ(kssaFind(f.array, 70), Value(70));
  EXPECT_EQ(kssaNext(f.array), Value(4096));
}

TEST(SparseArray, SetTwiceKeepsTheFirst) {
  Filled f({77});
  EXPECT_EQ(kssaSet(f.array, 77, Value(1000)), nullptr);
  // The refused set also clears the current value that the first one left.
  EXPECT_EQ(kssaCurrent(f.array), nullptr);
  EXPECT_EQ(kssaCount(f.array), 1u);
  EXPECT_EQ(kssaFind(f.array, 77), Value(77));
}

TEST(SparseArray, Removals) {
  {
    Filled f({1234567});
    EXPECT_EQ(kssaRemove(f.array, 1234567), Value(1234567));
    EXPECT_EQ(f.array->root, nullptr);
    EXPECT_EQ(kssaCount(f.array), 0u);
    EXPECT_EQ(f.array->top, -1);
    EXPECT_EQ(kssaFirst(f.array), nullptr);
  }
  {
    Filled f({1, 2, 100, 5000});
    EXPECT_EQ(kssaFind(f.array, 100), Value(100));
    EXPECT_EQ(kssaRemoveCurrent(f.array), Value(100));
    EXPECT_EQ(kssaFind(f.array, 100), nullptr);
    EXPECT_EQ(kssaCount(f.array), 3u);
    EXPECT_EQ(kssaRemove(f.array, 2), Value(2));
    // Removal by key leaves no current value, so nothing more may go.
    EXPECT_EQ(kssaRemoveCurrent(f.array), nullptr);
    EXPECT_EQ(kssaCount(f.array), 2u);
  }
  {
    // Removing during a walk: the next step continues with the following key.
    Filled f({3, 64, 65, 4096, 70000, 0x80000000u});
    std::vector<void*> kept;
    int i = 0;
    for (void* v = kssaFirst(f.array); v; v = kssaNext(f.array), i++) {
      // Even steps remove 3, 65 and 70000. 3 and 70000 are alone in their blocks of 64, so their
      // nodes empty under the walk, while 65 leaves 64 behind.
      if (i % 2 == 0) {
        EXPECT_EQ(kssaRemoveCurrent(f.array), v);
      } else {
        kept.push_back(v);
      }
    }
    EXPECT_EQ(kept, (std::vector<void*>{Value(64), Value(4096), Value(0x80000000u)}));
    EXPECT_EQ(kssaCount(f.array), 3u);
  }
  {
    // A set that puts a node above the found one leaves nothing for
    // kssaRemoveCurrent to take.
    Filled f({10});
    EXPECT_EQ(kssaFind(f.array, 10), Value(10));
    // Key 10 needs only a level-1 root; adding 2^30 forces a level-6 root above it.
    EXPECT_EQ(kssaSet(f.array, 0x40000000u, Value(1)), Value(1));
    EXPECT_EQ(kssaRemoveCurrent(f.array), nullptr);
    EXPECT_EQ(kssaCount(f.array), 2u);
    EXPECT_EQ(kssaFind(f.array, 10), Value(10));
    EXPECT_EQ(kssaFind(f.array, 0x40000000u), Value(1));
  }
}

std::string Hex(const void* pointer) {
  char text[32];
  snprintf(text, sizeof text, "0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
  return text;
}

TEST(SparseArray, DumpAndEmptyNode) {
  // Key 66 lies in the block with base 64, at slot 66 - 64 = 2.
  Filled f({66});
  std::string expected = "Sparce Array " + Hex(f.array) + "\n   Count         1\n   Top           -1\n" +
                         "      Node " + Hex(f.array->root) + ". Base 64. Count 1. Level 1\n";
  for (int i = 0; i < 64; i++) {
    char line[80];
    snprintf(line, sizeof line, "         %6d %6d %s\n", i, 64 + i,
             Hex(i == 2 ? Value(66) : nullptr).c_str());
    expected += line;
  }
  EXPECT_EQ(RunInChild([&] { kssaDump(f.array); }).out, expected);

  // The abort happens in the child, so the test can go on to inspect its signal and error output.
  ChildResult result = RunInChild([&] {
    f.array->root->slot[2] = nullptr;  // a node that lost its only value but was kept
    kssaFirst(f.array);
  });
  EXPECT_TRUE(result.killedBy(SIGABRT));
  EXPECT_NE(result.err.find("Bug check: kssaFirst: empty node\n"), std::string::npos) << result.err;
}

}  // namespace
