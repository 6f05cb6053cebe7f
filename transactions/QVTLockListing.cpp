/*
 * Builds the lock listing in two passes over the open transactions: the first adds up the bytes,
 * the second lays the records into one block of that size. Both passes must count the same locks,
 * so the systems lock, the transaction list's lock and the wait mutex stay held from the first
 * count to the last copy. The remaining functions hand out storage figures and references to the
 * database.
 */
#include "QVTLockListing.h"

#include <pthread.h>
#include <atomic>
#include <cstddef>

#include "IODriver.h"
#include "IOStorage.h"
#include "KSZone.h"
#include "QVPhysicalTable.h"
#include "QVTDatabase.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

constexpr size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

// Room for one transaction's record, its pointer array and its entries, in the order the fill pass
// lays them out. Each part is rounded up to 8 bytes, so one 20-byte entry takes 24 and two take
// 40.
size_t transactionBytes(uint32_t locks) {
  return align8(sizeof(QVTTransactionLocks)) + align8(sizeof(QVTLockEntry*) * locks) +
         align8(sizeof(QVTLockEntry) * locks);
}

// Skips handles without a physical table, as the fill loop does; if the two tests differed,
// entries would run past the space counted for them.
uint32_t heldCount(const QVTTransaction* t) {
  uint32_t n = 0;
  for (const QVTTableHandle* h = t->firstHandle; h; h = h->next) n += h->physical != nullptr;
  return n;
}

// A table's id is its table file's number; a waiter may await a table it
// holds no handle on, so the id is read from the table itself.
int32_t awaitedTableId(const QVTTransaction* t) {
  return static_cast<const QVPhysicalTable*>(t->lockWaitTable)->fileNumber;
}

}  // namespace

QVTLockListing* qvtLockListing(QVTDatabase* database) {
  LockSystems(&database->systemsLock);
  qvtdbLockTransactions(database);
  pthread_mutex_lock(database->lockWaitMutex);

  // In begin order, as the listing shows them.
  uint32_t count = qvtdbTransactions(database, nullptr, 0);
  // The extra slot keeps the request above zero bytes when no transaction is open.
  auto** open = static_cast<QVTTransaction**>(ksZoneMalloc(nullptr, sizeof(QVTTransaction*) * (count + 1)));
  qvtdbTransactions(database, open, count);
  size_t bytes = align8(sizeof(QVTLockListing));
  for (uint32_t i = 0; i < count; i++) {
    const QVTTransaction* t = open[i];
    bytes += sizeof(QVTTransactionLocks*) + transactionBytes(heldCount(t) + (t->lockWaitTable != nullptr));
  }
  // Adds the padding after the pointer array: nothing with 8-byte pointers, but 4 bytes for three
  // 4-byte ones (12 rounded up to 16).
  bytes += align8(sizeof(QVTTransactionLocks*) * count) - sizeof(QVTTransactionLocks*) * count;

  char* block = static_cast<char*>(ksZoneMalloc(nullptr, bytes));
  auto* listing = reinterpret_cast<QVTLockListing*>(block);
  listing->count = count;
  listing->transactions = reinterpret_cast<QVTTransactionLocks**>(block + align8(sizeof(QVTLockListing)));
  char* next = reinterpret_cast<char*>(listing->transactions) + align8(sizeof(QVTTransactionLocks*) * count);

  uint32_t index = 0;
  for (uint32_t at = 0; at < count; at++) {
    const QVTTransaction* t = open[at];
    const bool waiting = t->lockWaitTable != nullptr;
    const uint32_t locks = heldCount(t) + waiting;
    auto* entry = reinterpret_cast<QVTTransactionLocks*>(next);
    entry->count = locks;
    entry->owner = t->owner;
    entry->locks = reinterpret_cast<QVTLockEntry**>(next + align8(sizeof(QVTTransactionLocks)));
    auto* items = reinterpret_cast<QVTLockEntry*>(reinterpret_cast<char*>(entry->locks) +
                                                  align8(sizeof(QVTLockEntry*) * locks));
    uint32_t i = 0;
    for (const QVTTableHandle* h = t->firstHandle; h; h = h->next) {
      if (!h->physical) continue;
      items[i] = {int32_t(h->tableId), -1, h->mode, h->discipline, h->access};
      entry->locks[i] = &items[i];
      i++;
    }
    // i now equals the number of held locks, so the awaited lock fills the one slot left.
    if (waiting) {
      items[i] = {awaitedTableId(t), t->lockWaitRow, t->lockWaitMode, t->lockWaitDiscipline, t->lockWaitKind};
      entry->locks[i] = &items[i];
    }
    listing->transactions[index++] = entry;
    next += transactionBytes(locks);
  }

  pthread_mutex_unlock(database->lockWaitMutex);
  qvtdbUnlockTransactions(database);
  UnlockSystems(&database->systemsLock);
  // The array held only borrowed pointers to transactions, so it can be freed after the locks are
  // released.
  ksZoneFree(nullptr, open);
  return listing;
}

void qvtFreeListing(void* record) { ksZoneFree(nullptr, record); }

IOStorageStatistics* qvtDriverStatistics(QVTDatabase* database) {
  auto* record = static_cast<IOStorageStatistics*>(ksZoneCalloc(nullptr, 1, sizeof(IOStorageStatistics)));
  IOSystemStatistics(database->system, record);
  return record;
}

uint32_t qvtDatabaseFileCount(QVTDatabase* database) { return IOFileCount(database->system); }

QVTDatabase* qvtRetainDatabase(QVTDatabase* database) {
  // Relaxed order is enough for an increment, which publishes no other data.
  std::atomic_ref<int32_t>(database->retainCount).fetch_add(1, std::memory_order_relaxed);
  return database;
}
