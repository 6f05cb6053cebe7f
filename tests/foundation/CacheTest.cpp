#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <utility>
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
            sizeof(KSCache) + 2 * (sizeof(KSCacheEntry) + sizeof(Item)) + shrunk.bucketCount * sizeof(KSCacheBucket));
  for (uint32_t key = 4998; key < 5000; key++) {
    Item* item = find(key);
    kscacheRemove(cache, item);
    kscacheRelease(cache, item);
  }
  EXPECT_EQ(statistics().bucketCount, 13u) << "the smallest size";
  EXPECT_EQ(statistics().bytesHeld, sizeof(KSCache) + 13 * sizeof(KSCacheBucket));
}

// Most finds of absent keys stop at their bucket's filter: far fewer entries
// are walked than non-empty buckets met (walking every chain would step on
// one or more each).
TEST_F(Cache, MissesSkipTheirChains) {
  for (uint32_t key = 0; key < 5000; key++) kscacheRelease(cache, add(key));
  // Entries walked by a round of 20,000 finds of absent keys, and the
  // non-empty buckets they met.
  auto missRound = [&] {
    KSCacheStatistics before = statistics();
    for (uint32_t key = 1000000; key < 1020000; key++) EXPECT_FALSE(touch(key)) << key;
    KSCacheStatistics after = statistics();
    return std::pair{after.entriesWalked - before.entriesWalked, after.nonEmptyLookups - before.nonEmptyLookups};
  };
  auto [walked, met] = missRound();
  EXPECT_GT(met, 5000u);
  EXPECT_LT(walked, met / 8);
  for (uint32_t key = 0; key < 5000; key++) ASSERT_TRUE(touch(key)) << key;
}

// A removal leaves its bit set (another entry may share it); the first miss
// that walks the chain clears the bits of the entries gone. With the hash
// the key itself, keys k * buckets + 5 share bucket 5.
uint32_t keyHash(const void* key) { return *static_cast<const uint32_t*>(key); }

TEST(CacheFilter, AWalkedMissClearsTheBitsOfRemovedEntries) {
  KSCache* cache = kscacheCreate(nullptr, keyHash, sameKey);
  auto add = [&](uint32_t key) {
    auto* item = static_cast<Item*>(kscacheAdd(cache, &key, sizeof(Item)));
    item->key = key;
    kscacheRelease(cache, item);
  };
  auto walks = [&](uint32_t from, uint32_t to, uint32_t buckets) {
    KSCacheStatistics before, after;
    kscacheStatistics(cache, &before);
    for (uint32_t k = from; k < to; k++) {
      const uint32_t key = k * buckets + 5;
      EXPECT_EQ(kscacheFind(cache, &key), nullptr) << key;
    }
    kscacheStatistics(cache, &after);
    return after.entriesWalked - before.entriesWalked;
  };
  for (uint32_t key = 0; key < 100; key++) add(key);
  KSCacheStatistics s;
  kscacheStatistics(cache, &s);
  const uint32_t buckets = s.bucketCount;
  for (uint32_t k = 1; k <= 40; k++) add(k * buckets + 5);
  for (uint32_t k = 1; k <= 40; k++) {
    const uint32_t key = k * buckets + 5;
    void* item = kscacheFind(cache, &key);
    ASSERT_NE(item, nullptr);
    kscacheRemove(cache, item);
    kscacheRelease(cache, item);
  }
  kscacheStatistics(cache, &s);
  ASSERT_EQ(s.bucketCount, buckets) << "no resize between";
  // One entry (key 5) is left in the bucket: after the first walked miss,
  // hardly any of a thousand misses walks it.
  walks(100, 200, buckets);
  EXPECT_LT(walks(200, 1200, buckets), 100u);
  kscacheDestroy(cache);
}

// Keys whose hashes are equal share a bucket and its filter bit: removing
// one must leave the others findable, whatever the order of removal.
uint32_t pairHash(const void* key) { return *static_cast<const uint32_t*>(key) / 2; }

TEST(CacheFilter, RemovalKeepsTheBitsOfTheEntriesLeft) {
  for (const bool evensFirst : {true, false}) {
    KSCache* cache = kscacheCreate(nullptr, pairHash, sameKey);
    for (uint32_t key = 0; key < 600; key++) {
      auto* item = static_cast<Item*>(kscacheAdd(cache, &key, sizeof(Item)));
      item->key = key;
      kscacheRelease(cache, item);
    }
    for (uint32_t key = evensFirst ? 0 : 1; key < 600; key += 2) {
      void* item = kscacheFind(cache, &key);
      ASSERT_NE(item, nullptr);
      kscacheRemove(cache, item);
      kscacheRelease(cache, item);
    }
    for (uint32_t key = evensFirst ? 1 : 0; key < 600; key += 2) {
      void* item = kscacheFind(cache, &key);
      ASSERT_NE(item, nullptr) << key << (evensFirst ? " evens removed" : " odds removed");
      EXPECT_EQ(static_cast<Item*>(item)->key, key);
      kscacheRelease(cache, item);
    }
    kscacheDestroy(cache);
  }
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
  EXPECT_GE(s.entriesWalked, s.comparisons);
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
