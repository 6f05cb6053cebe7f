#include "KSCache.h"

#include <bit>

#include "KSDiagnostics.h"
#include "KSPrimes.h"
#include "KSZone.h"

namespace {

constexpr uint32_t kCapacity = 5000;
constexpr uint32_t kUseFactor = 10;
constexpr uint32_t kAgeFactor = 1;
constexpr int kEvictionLooks = 5;

KSCacheEntry* entryOf(void* data) { return reinterpret_cast<KSCacheEntry*>(static_cast<char*>(data) - sizeof(KSCacheEntry)); }
void* dataOf(KSCacheEntry* entry) { return reinterpret_cast<char*>(entry) + sizeof(KSCacheEntry); }
bool inTable(const KSCacheEntry* entry) { return (entry->size & KSCACHE_IN_TABLE) != 0; }
size_t entrySize(const KSCacheEntry* entry) { return entry->size & ~KSCACHE_IN_TABLE; }

// hash % bucketCount without a division: with M = 2^64 / count rounded up,
// the high word of (M * hash mod 2^64) * count is exactly the remainder for
// every 32-bit hash and count.
uint32_t bucketOf(const KSCache* cache, uint32_t hash) {
  uint64_t low = cache->bucketMultiplier * hash;
  return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * cache->bucketCount) >> 64);
}

// The entry's bit in its bucket's filter: the hash's top bits after a
// multiply, since callers' hashes may leave their high bits zero and the
// bucket already takes the remainder.
uint64_t filterBit(uint32_t hash) { return uint64_t{1} << ((hash * 0x9E3779B1u) >> 26); }

void linkInChain(KSCache* cache, KSCacheEntry* entry) {
  KSCacheBucket& bucket = cache->buckets[bucketOf(cache, entry->hash)];
  entry->previous = nullptr;
  entry->next = bucket.head;
  if (bucket.head) bucket.head->previous = entry;
  bucket.head = entry;
  bucket.filter |= filterBit(entry->hash);
}

void unlinkFromChain(KSCache* cache, KSCacheEntry* entry) {
  KSCacheBucket& bucket = cache->buckets[bucketOf(cache, entry->hash)];
  if (entry->previous)
    entry->previous->next = entry->next;
  else
    bucket.head = entry->next;
  if (entry->next) entry->next->previous = entry->previous;
  entry->next = entry->previous = nullptr;
  // Another entry may share its bit, so the bit stays (walking the chain
  // here to know would cost what the filter saves); a find that walks the
  // whole chain sets the filter to the chain's bits again.
  if (!bucket.head) bucket.filter = 0;
}

void appendUnused(KSCache* cache, KSCacheEntry* entry) {
  entry->nextUnused = nullptr;
  entry->previousUnused = cache->unusedTail;
  if (cache->unusedTail)
    cache->unusedTail->nextUnused = entry;
  else
    cache->unusedHead = entry;
  cache->unusedTail = entry;
  cache->unusedCount++;
  cache->unusedUseSum += entry->useCount;
}

void takeOffUnused(KSCache* cache, KSCacheEntry* entry) {
  if (entry->previousUnused)
    entry->previousUnused->nextUnused = entry->nextUnused;
  else
    cache->unusedHead = entry->nextUnused;
  if (entry->nextUnused)
    entry->nextUnused->previousUnused = entry->previousUnused;
  else
    cache->unusedTail = entry->previousUnused;
  entry->previousUnused = entry->nextUnused = nullptr;
  cache->unusedCount--;
  cache->unusedUseSum -= entry->useCount;
}

void freeEntry(KSCache* cache, KSCacheEntry* entry) {
  cache->bytesHeld -= entrySize(entry);
  ksZoneFree(cache->zone, entry);
}

void resize(KSCache* cache) {
  uint32_t count = ksPrimeAtLeast(2 * cache->entryCount + 7);
  if (count != cache->bucketCount) {
    auto* buckets = static_cast<KSCacheBucket*>(ksZoneCalloc(cache->zone, count, sizeof(KSCacheBucket)));
    KSCacheBucket* old = cache->buckets;
    uint32_t oldCount = cache->bucketCount;
    cache->buckets = buckets;
    cache->bucketCount = count;
    cache->bucketMultiplier = UINT64_MAX / count + 1;
    for (uint32_t b = 0; b < oldCount; b++) {
      for (KSCacheEntry* entry = old[b].head; entry;) {
        KSCacheEntry* next = entry->next;
        linkInChain(cache, entry);
        entry = next;
      }
    }
    if (old) ksZoneFree(cache->zone, old);
    cache->bytesHeld += (static_cast<int64_t>(count) - oldCount) * static_cast<int64_t>(sizeof(KSCacheBucket));
    cache->resizes++;
    cache->growThreshold = 2 * count;
  }
  cache->shrinkThreshold = cache->entryCount / 2;
}

// Takes an entry out of the table (the caller deals with its memory).
void leaveTable(KSCache* cache, KSCacheEntry* entry) {
  unlinkFromChain(cache, entry);
  entry->size &= ~KSCACHE_IN_TABLE;
  cache->entryCount--;
  if (cache->entryCount < cache->shrinkThreshold) resize(cache);
}

// Entries used often relative to the others, and recently relative to their
// use, survive one more round; rarely or long unused ones go first.
bool keep(const KSCache* cache, const KSCacheEntry* entry) {
  uint64_t length = cache->unusedCount;
  uint64_t uses = entry->useCount;
  uint64_t age = cache->clock - entry->stamp;
  return cache->unusedUseSum < cache->useFactor * uses * length &&
         age <= cache->ageFactor * (1 + static_cast<uint64_t>(std::bit_width(uses))) * length;
}

void evict(KSCache* cache) {
  for (int look = 0; look < kEvictionLooks && cache->entryCount > cache->capacity && cache->unusedHead; look++) {
    KSCacheEntry* entry = cache->unusedHead;
    bool kept = keep(cache, entry);  // judged while it is on the list
    takeOffUnused(cache, entry);
    if (kept) {
      appendUnused(cache, entry);
      continue;
    }
    leaveTable(cache, entry);
    freeEntry(cache, entry);
    cache->evictions++;
  }
}

}  // namespace

KSCache* kscacheCreate(KSZone* zone, KSCacheHash hash, KSCacheCompare compare) {
  auto* cache = static_cast<KSCache*>(ksZoneCalloc(zone, 1, sizeof(KSCache)));
  cache->zone = zone;
  cache->capacity = kCapacity;
  cache->useFactor = kUseFactor;
  cache->ageFactor = kAgeFactor;
  cache->hash = hash;
  cache->compare = compare;
  cache->bytesHeld = sizeof(KSCache);
  return cache;
}

void* kscacheFind(KSCache* cache, const void* key) {
  cache->lookups++;
  if (!cache->buckets) return nullptr;
  uint32_t hash = cache->hash(key);
  KSCacheBucket& bucket = cache->buckets[bucketOf(cache, hash)];
  if (!bucket.head) return nullptr;
  cache->nonEmptyLookups++;
  if (!(bucket.filter & filterBit(hash))) return nullptr;
  // Counted locally: the compare calls could otherwise force a store each.
  uint64_t comparisons = 0, walked = 0;
  KSCacheEntry* entry = bucket.head;
  for (; entry; entry = entry->next) {
    walked++;
    if (entry->hash != hash) continue;  // cannot be the key's: spare the call
    comparisons++;
    if (cache->compare(key, dataOf(entry))) break;
  }
  cache->comparisons += comparisons;
  cache->entriesWalked += walked;
  if (!entry) {
    // A false pass: the chain's bits alone, the removed ones' gone (its
    // entries are in the cache now, walked just before).
    uint64_t filter = 0;
    for (const KSCacheEntry* other = bucket.head; other; other = other->next) filter |= filterBit(other->hash);
    bucket.filter = filter;
    return nullptr;
  }
  cache->clock++;
  if (entry->referenceCount == 0) takeOffUnused(cache, entry);
  entry->referenceCount++;
  entry->useCount++;
  cache->hits++;
  entry->stamp = cache->clock;
  return dataOf(entry);
}

void* kscacheAdd(KSCache* cache, const void* key, size_t size) {
  size_t total = sizeof(KSCacheEntry) + size;
  auto* entry = static_cast<KSCacheEntry*>(ksZoneMalloc(cache->zone, total));
  cache->bytesHeld += total;
  cache->adds++;
  cache->clock++;
  cache->entryCount++;
  if (cache->entryCount > cache->growThreshold) resize(cache);
  entry->referenceCount = 1;
  entry->useCount = 0;
  entry->hash = cache->hash(key);
  entry->size = total | KSCACHE_IN_TABLE;
  entry->stamp = cache->clock;
  entry->previousUnused = entry->nextUnused = nullptr;
  linkInChain(cache, entry);
  evict(cache);
  return dataOf(entry);
}

void kscacheRelease(KSCache* cache, void* data) {
  KSCacheEntry* entry = entryOf(data);
  ksAssert(entry->referenceCount > 0, "kscacheRelease: Unexpected count");
  if (--entry->referenceCount == 0) {
    if (inTable(entry))
      appendUnused(cache, entry);
    else
      freeEntry(cache, entry);
  }
  evict(cache);
}

void kscacheRemove(KSCache* cache, void* data) {
  KSCacheEntry* entry = entryOf(data);
  if (!inTable(entry)) return;  // removed before
  cache->removals++;
  leaveTable(cache, entry);
  // Nobody holds it: nobody would release it, so it goes now.
  if (entry->referenceCount == 0) {
    takeOffUnused(cache, entry);
    freeEntry(cache, entry);
  }
}

void kscacheDestroy(KSCache* cache) {
  for (uint32_t b = 0; b < cache->bucketCount; b++) {
    for (KSCacheEntry* entry = cache->buckets[b].head; entry;) {
      KSCacheEntry* next = entry->next;
      ksZoneFree(cache->zone, entry);
      entry = next;
    }
  }
  if (cache->buckets) ksZoneFree(cache->zone, cache->buckets);
  ksZoneFree(cache->zone, cache);
}

void kscacheStatistics(const KSCache* cache, KSCacheStatistics* statistics) {
  statistics->bytesHeld = cache->bytesHeld;
  statistics->entryCount = cache->entryCount;
  statistics->bucketCount = cache->bucketCount;
  statistics->shrinkThreshold = cache->shrinkThreshold;
  statistics->growThreshold = cache->growThreshold;
  statistics->capacity = cache->capacity;
  statistics->useFactor = cache->useFactor;
  statistics->ageFactor = cache->ageFactor;
  statistics->lookups = cache->lookups;
  statistics->hits = cache->hits;
  statistics->adds = cache->adds;
  statistics->evictions = cache->evictions;
  statistics->removals = cache->removals;
  statistics->resizes = cache->resizes;
  statistics->comparisons = cache->comparisons;
  statistics->nonEmptyLookups = cache->nonEmptyLookups;
  statistics->entriesWalked = cache->entriesWalked;
  statistics->unusedCount = cache->unusedCount;
  statistics->unusedUseSum = cache->unusedUseSum;
  statistics->unusedTotal = cache->unusedCount + cache->unusedUseSum;
}
