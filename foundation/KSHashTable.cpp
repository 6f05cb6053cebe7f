/*
 * Keeps each item in two doubly linked lists at once: one for its hash bucket and one for the
 * whole table in order of insertion. Lookup walks a bucket, while iteration and release follow the
 * insertion order. An item's header lies directly before the data given to callers, so the calls
 * step between the two by pointer arithmetic. Nothing here locks.
 */
#include "KSHashTable.h"

#include "KSZone.h"

namespace {

// data must be a non-null pointer obtained from this table code; the header is found one
// KSHashItem before it.
inline KSHashItem* ItemOf(const void* data) {
  return const_cast<KSHashItem*>(static_cast<const KSHashItem*>(data) - 1);
}

inline void* DataOf(KSHashItem* item) { return item ? item + 1 : nullptr; }

// The product wraps in 32 bits.
inline uint32_t BucketOf(const KSHashTable* table, uint32_t key) {
  // Key 3000000000 with multiplier 2 wraps to 1705032704, which falls in bucket 4 of 10.
  // bucketCount must not be 0.
  return (key * table->multiplier) % table->bucketCount;
}

void Unlink(KSHashItem* item) {
  KSHashTable* table = item->table;
  // An item already taken out has no table, so unlinking it again changes nothing.
  if (!table) return;
  if (item->previousInOrder) {
    item->previousInOrder->nextInOrder = item->nextInOrder;
  } else {
    table->first = item->nextInOrder;
  }
  if (item->nextInOrder) {
    item->nextInOrder->previousInOrder = item->previousInOrder;
  } else {
    table->last = item->previousInOrder;
  }
  if (item->previousInBucket) {
    item->previousInBucket->nextInBucket = item->nextInBucket;
  } else {
    // An item without a predecessor is its bucket's head, so the bucket is worked out again from
    // the stored key.
    table->buckets[BucketOf(table, static_cast<uint32_t>(item->key))] = item->nextInBucket;
  }
  if (item->nextInBucket) item->nextInBucket->previousInBucket = item->previousInBucket;
  item->table = nullptr;
  table->itemCount--;
}

}  // namespace

KSHashTable* kshtCreate(uint32_t itemSize, uint32_t bucketCount, uint32_t multiplier) {
  // The bucket array shares the table's zeroed block, so the buckets start empty and one free
  // releases both.
  auto* table = static_cast<KSHashTable*>(
      ksZoneCalloc(nullptr, 1, sizeof(KSHashTable) + sizeof(KSHashItem*) * bucketCount));
  if (!table) return nullptr;
  table->itemSize = itemSize;
  table->bucketCount = bucketCount;
  table->multiplier = multiplier;
  table->buckets = reinterpret_cast<KSHashItem**>(table + 1);
  return table;
}

void* kshtAdd(KSHashTable* table, uint32_t key) {
  // Only the header is filled in here; the caller sets the itemSize bytes behind it.
  auto* item = static_cast<KSHashItem*>(ksZoneMalloc(nullptr, sizeof(KSHashItem) + table->itemSize));
  KSHashItem** head = &table->buckets[BucketOf(table, key)];
  item->table = table;
  item->key = key;
  // Equal keys are not rejected. The newest goes to the front, so kshtFind and kshtRemove meet it
  // first, and removing it uncovers the older one.
  item->nextInBucket = *head;
  item->previousInBucket = nullptr;
  if (*head) (*head)->previousInBucket = item;
  *head = item;
  item->nextInOrder = nullptr;
  item->previousInOrder = table->last;
  if (table->last) {
    table->last->nextInOrder = item;
  } else {
    table->first = item;
  }
  table->last = item;
  table->itemCount++;
  return DataOf(item);
}

void* kshtFind(const KSHashTable* table, uint32_t key) {
  for (KSHashItem* item = table->buckets[BucketOf(table, key)]; item; item = item->nextInBucket) {
    if (item->key == key) return DataOf(item);
  }
  return nullptr;
}

void kshtRemoveItem(void* data) { ksZoneFree(nullptr, kshtUnlinkItem(data)); }

void* kshtUnlinkItem(void* data) {
  KSHashItem* item = ItemOf(data);
  Unlink(item);
  // Returns the header, not the data, because the header is the start of the allocation and the
  // pointer to free.
  return item;
}

int kshtRemove(KSHashTable* table, uint32_t key) {
  void* data = kshtFind(table, key);
  if (!data) return 0;
  kshtRemoveItem(data);
  return 1;
}

void* kshtFirst(const KSHashTable* table) { return DataOf(table->first); }

void* kshtLast(const KSHashTable* table) { return DataOf(table->last); }

// When removing during a walk, fetch the next item before the current one is freed.
void* kshtNext(const void* data) { return DataOf(ItemOf(data)->nextInOrder); }

void* kshtPrevious(const void* data) { return DataOf(ItemOf(data)->previousInOrder); }

uint32_t kshtCount(const KSHashTable* table) { return table->itemCount; }

uint32_t kshtKey(const void* data) { return static_cast<uint32_t>(ItemOf(data)->key); }

void kshtRelease(KSHashTable* table) {
  // Items unlinked earlier are not in this list, so whoever unlinked them must free them.
  KSHashItem* item = table->first;
  while (item) {
    KSHashItem* next = item->nextInOrder;
    ksZoneFree(nullptr, item);
    item = next;
  }
  ksZoneFree(nullptr, table);
}
