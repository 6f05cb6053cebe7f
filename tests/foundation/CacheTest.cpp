#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "KSCache.h"

namespace {

// Entries hold their key followed by a fill pattern.
struct Item {
  uint32_t key;
  uint32_t fill[7];
};

uint32_t hashKey(const void* key) { return *static_cast<const uint32_t*>(key) * 2654435761u; }
int sameKey(const void* key, const void* data) {
  return static_cast<const Item*>(data)->key == *static_cast<const uint32_t*>(key);
}

class Cache : public testing::Test {
 protected:
  KSCache* cache = kscacheCreate(nullptr, hashKey, sameKey);
  ~Cache() override { kscacheDestroy(cache); }

  Item* add(uint32_t key) {
    auto* item = static_cast<Item*>(kscacheAdd(cache, &key, sizeof(Item)));
    item->key = key;
    for (uint32_t& word : item->fill) word = ~key;
    return item;
  }
  Item* find(uint32_t key) { return static_cast<Item*>(kscacheFind(cache, &key)); }
  // Finds and releases at once; whether the key was there.
  bool touch(uint32_t key) {
    Item* item = find(key);
    if (item) kscacheRelease(cache, item);
    return item != nullptr;
  }
  KSCacheStatistics statistics() {
    KSCacheStatistics s;
    kscacheStatistics(cache, &s);
    return s;
  }
};

TEST_F(Cache, EmptyCacheFindsNothing) {
  EXPECT_EQ(find(1), nullptr);
  KSCacheStatistics s = statistics();
  EXPECT_EQ(s.lookups, 1u);
  EXPECT_EQ(s.bucketCount, 0u);
  EXPECT_EQ(s.capacity, 5000u);
  EXPECT_EQ(s.useFactor, 10u);
  EXPECT_EQ(s.ageFactor, 1u);
  EXPECT_EQ(s.bytesHeld, sizeof(KSCache));
}

TEST_F(Cache, EvictionStartsAboveCapacity) {
  for (uint32_t key = 0; key < 5000; key++) kscacheRelease(cache, add(key));
  EXPECT_EQ(statistics().entryCount, 5000u);
  EXPECT_EQ(statistics().evictions, 0u);
  EXPECT_EQ(statistics().unusedCount, 5000u);

  Item* held = add(5000);
  EXPECT_EQ(statistics().evictions, 1u);
  EXPECT_EQ(statistics().entryCount, 5000u);
  EXPECT_FALSE(touch(0)) << "the oldest unused entry goes first";
  EXPECT_TRUE(touch(1));
  EXPECT_EQ(held->key, 5000u);
  kscacheRelease(cache, held);
}

TEST_F(Cache, ReferencedEntriesAreNeverEvicted) {
  cache->capacity = 3;
  std::vector<Item*> held;
  for (uint32_t key = 0; key < 10; key++) held.push_back(add(key));
  EXPECT_EQ(statistics().entryCount, 10u);
  EXPECT_EQ(statistics().evictions, 0u);
  for (Item* item : held) kscacheRelease(cache, item);
  EXPECT_EQ(statistics().entryCount, 3u);
  EXPECT_EQ(statistics().evictions, 7u);
  for (uint32_t key = 7; key < 10; key++) EXPECT_TRUE(touch(key)) << key;
}

TEST_F(Cache, OftenAndRecentlyUsedEntriesSurvive) {
  cache->capacity = 2;
  kscacheRelease(cache, add(1));
  for (int i = 0; i < 5; i++) ASSERT_TRUE(touch(1));
  kscacheRelease(cache, add(2));
  Item* third = add(3);  // above capacity: 1 is kept, 2 (never found) goes
  EXPECT_EQ(statistics().evictions, 1u);
  EXPECT_FALSE(touch(2));
  EXPECT_TRUE(touch(1));
  // Long unused relative to its use: many finds of another entry age 1.
  for (int i = 0; i < 100; i++) kscacheRelease(cache, find(3));
  Item* fourth = add(4);
  EXPECT_EQ(third->key, 3u);
  EXPECT_FALSE(touch(1)) << "aged out";
  kscacheRelease(cache, third);
  kscacheRelease(cache, fourth);
}

TEST_F(Cache, RemovedWhileReferencedStaysReadable) {
  Item* item = add(42);
  uint64_t withItem = statistics().bytesHeld;
  Item* again = find(42);
  ASSERT_EQ(again, item);
  kscacheRemove(cache, item);
  EXPECT_EQ(find(42), nullptr);
  EXPECT_EQ(statistics().entryCount, 0u);
  EXPECT_EQ(statistics().removals, 1u);
  EXPECT_EQ(statistics().bytesHeld, withItem) << "still held by its references";
  kscacheRelease(cache, item);
  EXPECT_EQ(item->key, 42u);
  EXPECT_EQ(item->fill[6], ~42u);
  kscacheRelease(cache, again);  // the last release frees it
  EXPECT_LT(statistics().bytesHeld, withItem);
  EXPECT_EQ(statistics().unusedCount, 0u);

  // A new entry under the same key is a different one.
  Item* fresh = add(42);
  kscacheRelease(cache, fresh);
  EXPECT_TRUE(touch(42));
  // An unreferenced entry removed through a stale pointer is freed at once.
  kscacheRemove(cache, fresh);
  EXPECT_EQ(statistics().entryCount, 0u);
  EXPECT_EQ(statistics().unusedCount, 0u);
}

TEST_F(Cache, GrowsAndShrinksItsTable) {
  for (uint32_t key = 0; key < 5000; key++) kscacheRelease(cache, add(key));
  KSCacheStatistics grown = statistics();
  EXPECT_GE(grown.bucketCount, 5000u);
  EXPECT_EQ(grown.growThreshold, 2 * grown.bucketCount);
  std::vector<Item*> gone;
  for (uint32_t key = 0; key < 4998; key++) gone.push_back(find(key));
  for (Item* item : gone) {
    kscacheRemove(cache, item);
    kscacheRelease(cache, item);
  }
  KSCacheStatistics shrunk = statistics();
  EXPECT_LT(shrunk.bucketCount, grown.bucketCount);
  EXPECT_GT(shrunk.resizes, grown.resizes);
  for (uint32_t key = 4998; key < 5000; key++) EXPECT_TRUE(touch(key)) << key;
  EXPECT_EQ(shrunk.bytesHeld,
            sizeof(KSCache) + 2 * (sizeof(KSCacheEntry) + sizeof(Item)) + shrunk.bucketCount * sizeof(void*));
  for (uint32_t key = 4998; key < 5000; key++) {
    Item* item = find(key);
    kscacheRemove(cache, item);
    kscacheRelease(cache, item);
  }
  EXPECT_EQ(statistics().bucketCount, 13u) << "the smallest size";
  EXPECT_EQ(statistics().bytesHeld, sizeof(KSCache) + 13 * sizeof(void*));
}

// A random workload against a model of what the cache must hold.
TEST_F(Cache, StatisticsAddUpUnderAMixedWorkload) {
  cache->capacity = 300;
  std::mt19937 random(7);
  std::map<uint32_t, std::vector<Item*>> references;  // what this test holds
  uint64_t finds = 0, found = 0;
  for (int step = 0; step < 20000; step++) {
    uint32_t key = random() % 1000;
    switch (random() % 4) {
      case 0:
      case 1: {
        finds++;
        Item* item = find(key);
        if (item) {
          found++;
          ASSERT_EQ(item->key, key);
          ASSERT_EQ(item->fill[3], ~key);
          references[key].push_back(item);
        } else {
          references[key].push_back(add(key));
        }
        break;
      }
      case 2: {
        auto& held = references[key];
        if (!held.empty()) {
          kscacheRelease(cache, held.back());
          held.pop_back();
        }
        break;
      }
      default: {
        auto& held = references[key];
        if (!held.empty() && find(key) == held.back()) {
          finds++;
          found++;
          kscacheRelease(cache, held.back());
          kscacheRemove(cache, held.back());
        } else if (!held.empty()) {
          finds++;
        }
        break;
      }
    }
  }
  KSCacheStatistics s = statistics();
  EXPECT_EQ(s.lookups, finds);
  EXPECT_EQ(s.hits, found);
  EXPECT_EQ(s.adds - s.evictions - s.removals, s.entryCount);
  EXPECT_GE(s.comparisons, s.hits);
  EXPECT_LE(s.nonEmptyLookups, s.lookups);
  EXPECT_EQ(s.unusedTotal, s.unusedCount + s.unusedUseSum);
  uint32_t referencedInTable = 0;
  for (auto& [key, held] : references) {
    if (held.empty()) continue;
    Item* item = find(key);
    if (item) {
      EXPECT_EQ(item, held.back()) << "one entry per key";
      referencedInTable++;
      kscacheRelease(cache, item);
    }
  }
  EXPECT_EQ(s.entryCount, referencedInTable + s.unusedCount);
  for (auto& [key, held] : references)
    for (Item* item : held) kscacheRelease(cache, item);
  s = statistics();
  EXPECT_LE(s.entryCount, 300u + 5u);
}

}  // namespace
