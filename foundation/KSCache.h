// A hash table of reference-counted entries under 32-bit keys. Entries stay
// after their last release, on a list of unreferenced entries (oldest first),
// for reuse; once the table holds more than its capacity, unreferenced
// entries are evicted by a use-and-age rule after every add and release.
//
// Ownership: the cache, its entries and its bucket table live in the cache's
// zone. kscacheFind and kscacheAdd hand out one reference to an entry's data;
// each is given back with kscacheRelease. A removed entry leaves the table
// but stays valid until its last reference is released, which frees it.
//
// Nothing here locks: the owner serialises every call, finds included (a
// find moves entries between lists and changes counters).
//
// Sizes: a bucket slot is a chain head and a filter word (KSCacheBucket),
// so the bytes held grow by sizeof(KSCacheBucket) per bucket.
#pragma once

#include <cstddef>
#include <cstdint>

struct KSZone;

// Key -> 32-bit hash; (key, entry data) -> non-zero when the entry is the
// key's. Entries whose stored hash differs from the key's are passed over
// without a call (and without counting a comparison).
typedef uint32_t (*KSCacheHash)(const void* key);
typedef int (*KSCacheCompare)(const void* key, const void* data);

// Entry header; the caller's data follows it (16-byte aligned).
struct alignas(16) KSCacheEntry {
  uint32_t referenceCount;
  uint32_t useCount;  // successful finds
  uint32_t hash;
  size_t size;        // header and data; KSCACHE_IN_TABLE set while in the table
  uint64_t stamp;     // clock value of the last use
  KSCacheEntry* next;  // bucket chain
  KSCacheEntry* previous;
  KSCacheEntry* previousUnused;  // unreferenced list
  KSCacheEntry* nextUnused;
};

// A chain's head and one bit for each of its entries, picked by the entry's
// hash: a find whose bit is clear misses without walking the chain (most
// finds miss, and each entry walked is a cache line).
struct KSCacheBucket {
  KSCacheEntry* head;
  uint64_t filter;
};

constexpr size_t KSCACHE_IN_TABLE = static_cast<size_t>(1) << (sizeof(size_t) * 8 - 1);

struct KSCache {
  KSZone* zone;
  uint32_t capacity;   // entries above which unreferenced ones are evicted
  uint32_t useFactor;
  uint32_t ageFactor;
  uint64_t clock;      // advanced by every add and every successful find
  uint32_t entryCount;
  KSCacheCompare compare;
  KSCacheHash hash;
  KSCacheEntry* unusedHead;  // oldest
  KSCacheEntry* unusedTail;
  uint32_t unusedCount;
  uint64_t unusedUseSum;
  uint32_t shrinkThreshold;  // half the entries at the last resize
  uint32_t growThreshold;    // twice the bucket count
  uint32_t bucketCount;
  KSCacheBucket* buckets;    // NULL until the first add
  uint64_t bucketMultiplier;  // for the remainder by bucketCount
  uint64_t bytesHeld;        // the record, the entries and the bucket table
  uint64_t lookups, hits, adds, evictions, removals, resizes, comparisons, nonEmptyLookups;
  uint64_t entriesWalked;  // chain entries a find stepped on
};

struct KSCacheStatistics {
  uint64_t bytesHeld;
  uint32_t entryCount;
  uint32_t bucketCount;
  uint32_t shrinkThreshold;
  uint32_t growThreshold;
  uint32_t capacity;
  uint32_t useFactor;
  uint32_t ageFactor;
  uint64_t lookups, hits, adds, evictions, removals, resizes, comparisons, nonEmptyLookups;
  uint64_t entriesWalked;
  uint32_t unusedCount;
  uint64_t unusedUseSum;
  uint64_t unusedTotal;  // unusedCount + unusedUseSum
};

// Capacity 5000, use factor 10, age factor 1. A NULL zone is the default zone.
KSCache* kscacheCreate(KSZone* zone, KSCacheHash hash, KSCacheCompare compare);
// The data of the key's entry with one more reference, or NULL.
void* kscacheFind(KSCache* cache, const void* key);
// A new entry of size data bytes with one reference, for a key that has no
// entry yet; the caller fills the data.
void* kscacheAdd(KSCache* cache, const void* key, size_t size);
void kscacheRelease(KSCache* cache, void* data);
void kscacheRemove(KSCache* cache, void* data);
// Frees the entries in the table, the bucket table and the cache.
void kscacheDestroy(KSCache* cache);
void kscacheStatistics(const KSCache* cache, KSCacheStatistics* statistics);
