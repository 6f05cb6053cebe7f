/*
 * Checks the hash table by its two views of the same items: look-up by key, where the newest of
 * equal keys wins, and the walk in order of insertion from either end. Most tests store an int tag
 * in each item, and Oldest and Newest turn a walk into a vector of tags that can be compared.
 * Fixed cases remove items from chosen places, and a long random run holds the table against a
 * simple list. The last test covers the primes used as bucket counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "KSHashTable.h"
#include "KSPrimes.h"
#include "KSZone.h"

namespace {

// Items carry an int naming them, so that orders can be compared.
int& Tag(void* data) { return *static_cast<int*>(data); }

// The tag is written straight into the item's data area, so the table must have been created with
// at least sizeof(int) bytes of data.
void* Add(KSHashTable* table, uint32_t key, int tag) {
  void* data = kshtAdd(table, key);
  Tag(data) = tag;
  return data;
}

std::vector<int> Oldest(const KSHashTable* table) {
  std::vector<int> tags;
  for (void* d = kshtFirst(table); d; d = kshtNext(d)) tags.push_back(Tag(d));
  return tags;
}

std::vector<int> Newest(const KSHashTable* table) {
  std::vector<int> tags;
  for (void* d = kshtLast(table); d; d = kshtPrevious(d)) tags.push_back(Tag(d));
  return tags;
}

TEST(HashTable, EqualKeysNewestFirst) {
  KSHashTable* table = kshtCreate(sizeof(int), 13, 7);
  Add(table, 42, 1);
  void* second = Add(table, 42, 2);
  EXPECT_EQ(kshtCount(table), 2u);
  EXPECT_EQ(kshtFind(table, 42), second);
  // Removal by key takes the newest of the equal keys, so the older item, tag 1, comes into view
  // again.
  EXPECT_EQ(kshtRemove(table, 42), 1);
  ASSERT_NE(kshtFind(table, 42), nullptr);
  EXPECT_EQ(Tag(kshtFind(table, 42)), 1);
  EXPECT_EQ(kshtRemove(table, 42), 1);
  EXPECT_EQ(kshtRemove(table, 42), 0);
  EXPECT_EQ(kshtFind(table, 42), nullptr);
  EXPECT_EQ(kshtCount(table), 0u);
  kshtRelease(table);
}

TEST(HashTable, OrdersSurviveRemovals) {
  // Keys 1 and 14 share bucket 1 of 13 buckets (multiplier 1), so the
  // removals also take items from the head, middle and tail of a chain.
  const uint32_t keys[] = {1, 14, 27, 2, 40};
  struct Case {
    const char* what;
    std::function<void(KSHashTable*, std::vector<void*>&)> remove;
    std::vector<int> left;
  };
  // 27 and 40 also leave 1 when divided by 13, so four of the five items share one chain and only
  // key 2 stands apart. The numbers in the last column are positions in keys. An unlinked block
  // belongs to the caller, which is why that case frees it.
  const Case cases[] = {
      {"middle by key", [](KSHashTable* t, auto&) { kshtRemove(t, 27); }, {0, 1, 3, 4}},
      {"oldest by item", [](KSHashTable*, auto& d) { kshtRemoveItem(d[0]); }, {1, 2, 3, 4}},
      {"newest by item", [](KSHashTable*, auto& d) { kshtRemoveItem(d[4]); }, {0, 1, 2, 3}},
      {"chain middle unlinked",
       [](KSHashTable*, auto& d) { ksZoneFree(nullptr, kshtUnlinkItem(d[1])); },
       {0, 2, 3, 4}},
      {"two in a row",
       [](KSHashTable* t, auto& d) {
         kshtRemoveItem(d[2]);
         kshtRemove(t, 2);
       },
       {0, 1, 4}},
      {"all", [](KSHashTable*, auto& d) { std::for_each(d.begin(), d.end(), kshtRemoveItem); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KSHashTable* table = kshtCreate(sizeof(int), 13, 1);
    std::vector<void*> data;
    for (int i = 0; i < 5; i++) data.push_back(Add(table, keys[i], i));
    c.remove(table, data);
    EXPECT_EQ(Oldest(table), c.left);
    std::vector<int> reversed(c.left.rbegin(), c.left.rend());
    EXPECT_EQ(Newest(table), reversed);
    EXPECT_EQ(kshtCount(table), c.left.size());
    for (int tag : c.left) {
      // A tag is also the index into keys and data, so the surviving items must still be found at
      // their old addresses.
      EXPECT_EQ(kshtFind(table, keys[tag]), data[static_cast<size_t>(tag)]) << tag;
      EXPECT_EQ(kshtKey(data[static_cast<size_t>(tag)]), keys[tag]);
    }
    kshtRelease(table);
  }
}

TEST(HashTable, BucketsAndUnlinkedItems) {
  // 100 is rounded up to 2017 buckets, the first table entry that is large enough.
  KSHashTable* table = kshtCreate(24, ksPrimeAtLeast(100), 2654435761u);
  void* zero = kshtAdd(table, 0);
  EXPECT_EQ(table->buckets[0], static_cast<KSHashItem*>(zero) - 1);  // 0 * anything lands in bucket 0
  // The product wraps: 0x80000000 * 2 is 0 in 32 bits.
  KSHashTable* wrapping = kshtCreate(4, 13, 2);
  void* wrapped = kshtAdd(wrapping, 0x80000000u);
  EXPECT_EQ(wrapping->buckets[0], static_cast<KSHashItem*>(wrapped) - 1);
  kshtRelease(wrapping);

  // The data area follows the six-word header and may use all its bytes.
  void* data = kshtAdd(table, 9);
  memset(data, 0xab, 24);
  void* block = kshtUnlinkItem(data);
  EXPECT_EQ(static_cast<char*>(data) - static_cast<char*>(block), static_cast<ptrdiff_t>(6 * sizeof(void*)));
  // The null table pointer marks the item as unlinked. Its memory is still to be freed, which
  // kshtRemoveItem does below.
  EXPECT_EQ(static_cast<KSHashItem*>(block)->table, nullptr);
  EXPECT_EQ(kshtCount(table), 1u);
  EXPECT_EQ(kshtFind(table, 9), nullptr);
  EXPECT_EQ(kshtUnlinkItem(data), block);  // a second unlink changes nothing
  EXPECT_EQ(kshtCount(table), 1u);
  kshtRemoveItem(data);  // frees without touching the table
  EXPECT_EQ(Oldest(table).size(), 1u);
  kshtRelease(table);
}

TEST(HashTable, DifferentialAgainstList) {
  // The seed is fixed, so a failing step number can be reproduced.
  std::mt19937 rng(0x4a5b0001u);
  // Few buckets and keys make long chains with equal keys.
  KSHashTable* table = kshtCreate(sizeof(int), 7, 3);
  std::list<std::pair<uint32_t, void*>> model;  // oldest first
  int tag = 0;
  for (int step = 0; step < 20000; step++) {
    const uint32_t key = rng() % 30;
    switch (rng() % 4) {
      case 0:
      case 1:
        model.emplace_back(key, Add(table, key, tag++));
        break;
      case 2: {
        // The model is ordered from oldest to newest, so a search from the back meets the newest
        // entry for the key first.
        auto newest = std::find_if(model.rbegin(), model.rend(), [&](auto& e) { return e.first == key; });
        ASSERT_EQ(kshtRemove(table, key), newest != model.rend() ? 1 : 0) << step;
        // The base of a reverse iterator points one element behind the one it stands for, so it is
        // advanced once before the conversion.
        if (newest != model.rend()) model.erase(std::next(newest).base());
        break;
      }
      case 3:
        // Without this check the modulo below would divide by zero.
        if (model.empty()) break;
        auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
        kshtRemoveItem(it->second);
        model.erase(it);
        break;
    }
    ASSERT_EQ(kshtCount(table), model.size()) << step;
    // The search is repeated because the step may have erased or added the entry that counts as
    // newest.
    auto newest = std::find_if(model.rbegin(), model.rend(), [&](auto& e) { return e.first == key; });
    ASSERT_EQ(kshtFind(table, key), newest != model.rend() ? newest->second : nullptr) << step;
  }
  std::vector<int> expected;
  for (auto& e : model) expected.push_back(Tag(e.second));
  EXPECT_EQ(Oldest(table), expected);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(Newest(table), expected);
  kshtRelease(table);
}

TEST(Primes, TableBoundaries) {
  struct Case {
    uint32_t n;
    uint32_t expected;
  };
  // The result is the smallest entry that is not below n, so 14 jumps from 13 to 2017. Past the
  // last entry that entry comes back, and the result is then smaller than n.
  const Case cases[] = {
      {0, 13},
      {1, 13},
      {13, 13},
      {14, 2017},
      {2017, 2017},
      {2018, 4457},
      {30649, 30649},
      {2702348, 2706799},
      {2715599, 2715599},
      {2715600, 2715599},
      {UINT32_MAX, 2715599},
  };
  for (const Case& c : cases) EXPECT_EQ(ksPrimeAtLeast(c.n), c.expected) << c.n;

  // Every entry is a prime, and the gaps stay in the table's pattern.
  auto prime = [](uint32_t p) {
    for (uint32_t d = 2; d * d <= p; d++) {
      if (p % d == 0) return false;
    }
    return p > 1;
  };
  int entries = 1;
  // Each round asks for the entry after the last one found. At the end of the table p + 1 gives p
  // again, which stops the loop. The walk starts behind 13, so entries begins at 1 to count it.
  for (uint32_t p = ksPrimeAtLeast(14), previous = 0; p != previous;
       previous = p, p = ksPrimeAtLeast(p + 1)) {
    entries += 1;
    ASSERT_TRUE(prime(p)) << p;
    if (previous) {
      EXPECT_GE(p - previous, 2400u) << p;
      EXPECT_LE(p - previous, 4900u) << p;
    }
  }
  EXPECT_EQ(entries, 660);
}

}  // namespace
