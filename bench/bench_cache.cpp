// kscacheFind on its hit path, and on keys it lacks, beside
// std::unordered_map::find on the same keys, both holding 1000 or 4000 entries (below the cache's capacity; at
// 4000 the cache's chains are at their longest, two entries on average);
// each size is compared with the map of the same size. The held find is the
// same work as the map's find; find and release also gives the reference
// back (the map has nothing to give back).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchMain.h"
#include "KSCache.h"

namespace {

struct Item {
  uint32_t key;
  uint32_t value;
};

uint32_t hashKey(const void* key) { return *static_cast<const uint32_t*>(key) * 2654435761u; }
int sameKey(const void* key, const void* data) {
  return static_cast<const Item*>(data)->key == *static_cast<const uint32_t*>(key);
}

std::vector<uint32_t> makeKeys(const benchmark::State& state) {
  std::mt19937 random(11);
  std::vector<uint32_t> keys(static_cast<size_t>(state.range(0)));
  for (uint32_t& key : keys) key = random();
  return keys;
}

// A cache holding an entry for each key, referenced or not.
KSCache* makeCache(const std::vector<uint32_t>& keys, bool referenced) {
  KSCache* cache = kscacheCreate(nullptr, hashKey, sameKey);
  for (uint32_t key : keys) {
    auto* item = static_cast<Item*>(kscacheAdd(cache, &key, sizeof(Item)));
    item->key = key;
    item->value = key ^ 1;
    if (!referenced) kscacheRelease(cache, item);
  }
  return cache;
}

// A find that hits, then its release: the whole use of a cached entry.
void BM_KSCacheFindRelease(benchmark::State& state) {
  std::vector<uint32_t> keys = makeKeys(state);
  KSCache* cache = makeCache(keys, false);
  size_t i = 0;
  for (auto _ : state) {
    auto* item = static_cast<Item*>(kscacheFind(cache, &keys[i]));
    benchmark::DoNotOptimize(item->value);
    kscacheRelease(cache, item);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  kscacheDestroy(cache);
}

// A find that hits an entry already referenced (no list to leave).
void BM_KSCacheFindHeld(benchmark::State& state) {
  std::vector<uint32_t> keys = makeKeys(state);
  KSCache* cache = makeCache(keys, true);
  size_t i = 0;
  for (auto _ : state) {
    auto* item = static_cast<Item*>(kscacheFind(cache, &keys[i]));
    benchmark::DoNotOptimize(item->value);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  kscacheDestroy(cache);
}

void BM_UnorderedMapFind(benchmark::State& state) {
  std::vector<uint32_t> keys = makeKeys(state);
  std::unordered_map<uint32_t, Item> map;
  for (uint32_t key : keys) map[key] = Item{key, key ^ 1};
  size_t i = 0;
  for (auto _ : state) {
    auto found = map.find(keys[i]);
    benchmark::DoNotOptimize(found->second.value);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// Finds of keys neither holds (the descriptor store's usual case: most
// blocks written or dropped have no descriptor cached).
std::vector<uint32_t> absentKeys(const std::vector<uint32_t>& keys) {
  std::mt19937 random(12);
  std::unordered_map<uint32_t, bool> held;
  for (uint32_t key : keys) held[key] = true;
  std::vector<uint32_t> absent;
  while (absent.size() < keys.size())
    if (uint32_t key = random(); !held.count(key)) absent.push_back(key);
  return absent;
}

void BM_KSCacheFindAbsent(benchmark::State& state) {
  std::vector<uint32_t> keys = makeKeys(state);
  KSCache* cache = makeCache(keys, false);
  std::vector<uint32_t> absent = absentKeys(keys);
  size_t i = 0;
  for (auto _ : state) {
    void* item = kscacheFind(cache, &absent[i]);
    if (item) state.SkipWithError("found an absent key");
    benchmark::DoNotOptimize(item);
    if (++i == absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  kscacheDestroy(cache);
}

void BM_UnorderedMapFindAbsent(benchmark::State& state) {
  std::vector<uint32_t> keys = makeKeys(state);
  std::unordered_map<uint32_t, Item> map;
  for (uint32_t key : keys) map[key] = Item{key, key ^ 1};
  std::vector<uint32_t> absent = absentKeys(keys);
  size_t i = 0;
  for (auto _ : state) {
    auto found = map.find(absent[i]);
    if (found != map.end()) state.SkipWithError("found an absent key");
    benchmark::DoNotOptimize(found);
    if (++i == absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_UnorderedMapFind)->Arg(1000)->Arg(4000);
BENCHMARK(BM_UnorderedMapFindAbsent)->Arg(1000)->Arg(4000);
BENCHMARK(BM_KSCacheFindAbsent)->Arg(1000)->Arg(4000);
BENCHMARK(BM_KSCacheFindHeld)->Arg(1000)->Arg(4000);
BENCHMARK(BM_KSCacheFindRelease)->Arg(1000)->Arg(4000);

}  // namespace

int main(int argc, char** argv) {
  std::vector<qvbench::Comparison> pairs;
  for (const char* entries : {"1000", "4000"}) {
    std::string map = std::string("BM_UnorderedMapFind/") + entries;
    pairs.push_back({std::string("find, entry held, ") + entries + " entries vs map find",
                     std::string("BM_KSCacheFindHeld/") + entries, map});
    pairs.push_back({std::string("find and release, ") + entries + " entries vs map find",
                     std::string("BM_KSCacheFindRelease/") + entries, map});
    pairs.push_back({std::string("find of an absent key, ") + entries + " entries vs map find",
                     std::string("BM_KSCacheFindAbsent/") + entries, std::string("BM_UnorderedMapFindAbsent/") + entries});
  }
  return qvbench::Main(argc, argv, pairs);
}
