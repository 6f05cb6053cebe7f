// Chained hash table of fixed-size items under unsigned 32-bit keys that also
// keeps its items in insertion order.
//
// Contract:
// - Each item is one block of the default zone: a six-word header (owning
//   table or NULL once unlinked, next and previous in insertion order, next
//   and previous in its bucket chain, key) directly followed by itemSize
//   bytes of caller data. Callers only see the data pointer. With native
//   pointers the header is 6 * sizeof(void*) = 48 bytes.
// - Equal keys may coexist: a new item heads its bucket chain, so finds and
//   removals by key reach the most recently added item with that key.
// - kshtAdd does not clear the data area.
// - The bucket count must be at least 1 (callers take it from
//   ksPrimeAtLeast). The bucket heads follow the record in its allocation.
// - No locks; callers serialise every use.
#pragma once

#include <cstdint>

struct KSHashTable;

struct KSHashItem {
  KSHashTable* table;  // NULL once unlinked
  KSHashItem* nextInOrder;
  KSHashItem* previousInOrder;
  KSHashItem* nextInBucket;
  KSHashItem* previousInBucket;
  uintptr_t key;  // a whole word, as in the header layout
};

struct KSHashTable {
  uint32_t itemSize;
  uint32_t bucketCount;
  uint32_t multiplier;
  uint32_t itemCount;
  KSHashItem* first;  // oldest
  KSHashItem* last;   // newest
  KSHashItem** buckets;
};

KSHashTable* kshtCreate(uint32_t itemSize, uint32_t bucketCount, uint32_t multiplier);
// A new item under key; its data area is not cleared.
void* kshtAdd(KSHashTable* table, uint32_t key);
// The most recently added item with key, NULL when none.
void* kshtFind(const KSHashTable* table, uint32_t key);
// Unlinks (when still linked) and frees the item.
void kshtRemoveItem(void* data);
// Unlinks (when still linked) without freeing; returns the item's block
// (header first), which the caller frees with ksZoneFree(NULL, ...).
void* kshtUnlinkItem(void* data);
// Removes the most recently added item with key; whether there was one.
int kshtRemove(KSHashTable* table, uint32_t key);
void* kshtFirst(const KSHashTable* table);
void* kshtLast(const KSHashTable* table);
// Next newer / next older item, NULL at the end.
void* kshtNext(const void* data);
void* kshtPrevious(const void* data);
uint32_t kshtCount(const KSHashTable* table);
uint32_t kshtKey(const void* data);
// Frees every item (oldest first) and the table.
void kshtRelease(KSHashTable* table);
