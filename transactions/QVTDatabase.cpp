#include "QVTDatabase.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "IOStorage.h"
#include "KSDiagnostics.h"
#include "KSHashTable.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVExpandedIndex.h"
#include "QVPagedIndex.h"
#include "QVPhysicalTable.h"
#include "QVTTransaction.h"

namespace {

// Bucket counts and multipliers of the three maps.
constexpr uint32_t kTableBuckets = 513, kTableMultiplier = 257;
constexpr uint32_t kSnapshotBuckets = 253, kSnapshotMultiplier = 127;
constexpr uint32_t kSnapshotTableBuckets = 213, kSnapshotTableMultiplier = 253;

QVTDatabase* gDatabase = nullptr;

// Closes the physical tables (those a keep-open flag kept in the map) and
// frees everything.
void freeDatabase(QVTDatabase* database) {
  for (void* item = kshtFirst(database->tables); item; item = kshtNext(item))
    qvptClose(*static_cast<QVPhysicalTable**>(item));
  if (kshtCount(database->snapshots) != 0) ksBugCheck("Table not removed from snapshot");
  kshtRelease(database->tables);
  kshtRelease(database->snapshots);
  for (QVTTransactionShard& shard : database->lists->shards) pthread_mutex_destroy(&shard.mutex);
  delete database->lists;
  IOReleaseSystem(database->system);
  DestroySystemsLock(&database->systemsLock);
  ksMutexDestroy(nullptr, database->clusterMutex);
  ksCondDestroy(nullptr, database->clusterCondition);
  ksMutexDestroy(nullptr, database->lockWaitMutex);
  ksZoneFree(nullptr, database->cluster.directory);
  ksZoneFree(nullptr, database->cluster.name);
  if (gDatabase == database) gDatabase = nullptr;
  ksZoneFree(nullptr, database);
}

// Drops one reference; true when it was the last.
bool dropReference(QVTDatabase* database) {
  const int32_t before = std::atomic_ref<int32_t>(database->retainCount).fetch_sub(1, std::memory_order_acq_rel);
  if (before <= 0) ksBugCheck("qvtReleaseDatabase: retain count at zero");
  return before == 1;
}

void retain(QVTDatabase* database) {
  std::atomic_ref<int32_t>(database->retainCount).fetch_add(1, std::memory_order_relaxed);
}

// Each thread links into one list, chosen in turn when it first begins.
std::atomic<uint32_t> gNextShard{0};
thread_local uint32_t tShard = UINT32_MAX;

uint32_t threadShard() {
  if (tShard == UINT32_MAX) tShard = gNextShard.fetch_add(1, std::memory_order_relaxed) % kTransactionShards;
  return tShard;
}

}  // namespace

QVTDatabase* qvtNewDatabase(IOSystem* system, uint32_t maximumAccess) {
  if (!system) return nullptr;
  // Tables opened through a database find their index sets of both kinds.
  qvciRegisterKind();
  qveiRegisterKind();
  auto* database = static_cast<QVTDatabase*>(ksZoneCalloc(nullptr, 1, sizeof(QVTDatabase)));
  InitSystemsLock(&database->systemsLock);
  database->retainCount = 1;
  database->system = system;
  database->maximumAccess = maximumAccess;
  database->tables = kshtCreate(sizeof(void*), kTableBuckets, kTableMultiplier);
  database->snapshots = kshtCreate(sizeof(QVTSnapshotRef), kSnapshotBuckets, kSnapshotMultiplier);
  database->lists = new QVTTransactionLists{};
  database->lists->transactionCounter = 1;
  for (QVTTransactionShard& shard : database->lists->shards) pthread_mutex_init(&shard.mutex, nullptr);
  database->clusterMutex = ksMutexCreate(nullptr);
  database->clusterCondition = ksCondCreate(nullptr);
  database->lockWaitMutex = ksMutexCreate(nullptr);
  static std::atomic<uint64_t> generations{0};
  database->generation = generations.fetch_add(1, std::memory_order_relaxed) + 1;
  gDatabase = database;
  return database;
}

void qvtReleaseDatabase(QVTDatabase* database) {
  if (!database) return;
  // When only the lists' references would be left, a list gives its
  // reference back from now on when it empties; empty lists give theirs
  // back here. (Closing early costs only speed, never a reference.)
  int32_t dropped = 1;
  qvtdbLockTransactions(database);
  int32_t listed = 0;
  for (uint32_t i = 0; i < kTransactionShards; i++) listed += int32_t(database->lists->shards[i].holdsReference);
  if (std::atomic_ref<int32_t>(database->retainCount).load() - 1 <= listed) {
    database->closing = 1;
    for (uint32_t i = 0; i < kTransactionShards; i++) {
      QVTTransactionShard& shard = database->lists->shards[i];
      if (shard.holdsReference && shard.count == 0) {
        shard.holdsReference = 0;
        dropped++;
      }
    }
  }
  qvtdbUnlockTransactions(database);
  bool last = false;
  while (dropped-- > 0) last = dropReference(database);
  if (last) freeDatabase(database);
}

void qvtSetCompareFunction(QVTDatabase* database, QVTCompareFunction compare) { database->compare = compare; }

QVTDatabase* qvtTheDatabase() { return gDatabase; }

namespace {

// Gives back a snapshot reader's reference; the storage snapshot to release
// (outside the systems lock), or null.
IOSnapshot* dropSnapshotReference(QVTDatabase* database, QVTTransaction* transaction) {
  QVTSnapshotRef* ref = transaction->snapshot;
  if (!ref) return nullptr;
  LockSystems(&database->systemsLock);
  // Each reader holds a storage retain of its own, given back here.
  transaction->snapshot = nullptr;
  IOSnapshot* release = ref->snapshot;
  if (--ref->count == 0) {
    if (kshtCount(ref->tables) != 0) ksBugCheck("Table not removed from snapshot");
    kshtRelease(ref->tables);
    kshtRemoveItem(ref);
  }
  UnlockSystems(&database->systemsLock);
  return release;
}

std::atomic_ref<QVTTransaction*> restoringOf(QVTDatabase* database) {
  return std::atomic_ref<QVTTransaction*>(database->restoring);
}

}  // namespace

bool qvtdbAddTransaction(QVTDatabase* database, QVTTransaction* transaction, bool snapshot) {
  if (snapshot) {
    // Readers that begin with no commit between them share one reference.
    LockSystems(&database->systemsLock);
    IOSnapshot* newest = IORetainSnapshot(database->system);
    const uint32_t key = uint32_t(IOSnapshotVersion(newest));
    auto* ref = static_cast<QVTSnapshotRef*>(kshtFind(database->snapshots, key));
    if (!ref) {
      ref = static_cast<QVTSnapshotRef*>(kshtAdd(database->snapshots, key));
      *ref = QVTSnapshotRef{0, newest, database,
                            kshtCreate(sizeof(void*), kSnapshotTableBuckets, kSnapshotTableMultiplier)};
    }
    ref->count++;
    transaction->snapshot = ref;
    UnlockSystems(&database->systemsLock);
  }
  transaction->shard = threadShard();
  QVTTransactionShard& shard = database->lists->shards[transaction->shard];
  pthread_mutex_lock(&shard.mutex);
  // Read under a list's mutex: a restore sets it holding every list's.
  if (restoringOf(database).load() != nullptr) {
    pthread_mutex_unlock(&shard.mutex);
    if (IOSnapshot* release = dropSnapshotReference(database, transaction)) IOReleaseSnapshot(release);
    return false;
  }
  if (!shard.holdsReference) {
    retain(database);
    shard.holdsReference = 1;
  }
  shard.count++;
  // Numbered under the list's mutex, so each list stays in number order;
  // the shared counter is touched once a block.
  if (shard.numbersLeft == 0) {
    shard.nextNumber = std::atomic_ref<int32_t>(database->lists->transactionCounter)
                           .fetch_add(kTransactionNumberBlock, std::memory_order_relaxed);
    shard.numbersLeft = kTransactionNumberBlock;
  }
  transaction->number = shard.nextNumber++;
  shard.numbersLeft--;
  transaction->previous = shard.last;
  transaction->next = nullptr;
  if (shard.last)
    shard.last->next = transaction;
  else
    shard.first = transaction;
  shard.last = transaction;
  pthread_mutex_unlock(&shard.mutex);
  return true;
}

void qvtdbRemoveTransaction(QVTDatabase* database, QVTTransaction* transaction) {
  IOSnapshot* release = dropSnapshotReference(database, transaction);
  qvtdbEndExclusive(database, transaction);
  QVTTransactionShard& shard = database->lists->shards[transaction->shard];
  pthread_mutex_lock(&shard.mutex);
  if (transaction->previous)
    transaction->previous->next = transaction->next;
  else
    shard.first = transaction->next;
  if (transaction->next)
    transaction->next->previous = transaction->previous;
  else
    shard.last = transaction->previous;
  const bool drop = --shard.count == 0 && database->closing && shard.holdsReference;
  if (drop) shard.holdsReference = 0;
  pthread_mutex_unlock(&shard.mutex);
  transaction->next = transaction->previous = nullptr;
  // The storage snapshot is released outside the systems lock: its release
  // may write the system state and wait for a commit in progress.
  if (release) IOReleaseSnapshot(release);
  if (drop && dropReference(database)) freeDatabase(database);
}

void qvtdbLockTransactions(QVTDatabase* database) {
  for (uint32_t i = 0; i < kTransactionShards; i++) pthread_mutex_lock(&database->lists->shards[i].mutex);
}

void qvtdbUnlockTransactions(QVTDatabase* database) {
  for (uint32_t i = kTransactionShards; i-- > 0;) pthread_mutex_unlock(&database->lists->shards[i].mutex);
}

uint32_t qvtdbTransactions(QVTDatabase* database, QVTTransaction** list, uint32_t room) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < kTransactionShards; i++)
    for (QVTTransaction* t = database->lists->shards[i].first; t; t = t->next) {
      if (count < room) list[count] = t;
      count++;
    }
  std::sort(list, list + std::min(count, room),
            [](const QVTTransaction* a, const QVTTransaction* b) { return a->number < b->number; });
  return count;
}

// Sequentially consistent throughout: a reader's marking and counter read
// and a writer's mark test and raise must fall in one order (see the
// header).
void qvtdbNoteCatalogueTable(QVTDatabase* database, uint32_t tableId) {
  if (tableId >= kCatalogueIdBound) {
    std::atomic_ref<uint32_t>(database->catalogueAll).store(1);
    return;
  }
  std::atomic_ref<uint64_t> word(database->catalogueIds[tableId / 64]);
  const uint64_t bit = uint64_t{1} << (tableId % 64);
  if (!(word.load() & bit)) word.fetch_or(bit);
}

bool qvtdbIsCatalogueTable(QVTDatabase* database, uint32_t tableId) {
  if (tableId >= kCatalogueIdBound) return std::atomic_ref<uint32_t>(database->catalogueAll).load() != 0;
  return (std::atomic_ref<uint64_t>(database->catalogueIds[tableId / 64]).load() >> (tableId % 64)) & 1;
}

uint64_t qvtdbCatalogueChanges(QVTDatabase* database) {
  return std::atomic_ref<uint64_t>(database->catalogueChanges).load();
}

void qvtdbCatalogueChanged(QVTDatabase* database) {
  std::atomic_ref<uint64_t>(database->catalogueChanges).fetch_add(1);
}

void qvtdbCloseUnusedTables(QVTDatabase* database) {
  LockSystems(&database->systemsLock);
  for (uint32_t i = 0; i < database->retainedCount; i++) {
    auto* item = static_cast<QVPhysicalTable**>(kshtFind(database->tables, database->retainedIds[i]));
    if (!item) continue;
    QVPhysicalTable* table = *item;
    table->retained = 0;
    if (table->retainCount == 0 && !table->keepOpen) {
      kshtRemoveItem(item);
      qvptClose(table);
    }
  }
  database->retainedCount = 0;
  UnlockSystems(&database->systemsLock);
}

bool qvtdbBeginExclusive(QVTDatabase* database, QVTTransaction* transaction) {
  qvtdbLockTransactions(database);
  QVTTransaction* only = nullptr;
  const bool alone = qvtdbTransactions(database, &only, 1) == 1 && only == transaction;
  if (alone) restoringOf(database).store(transaction);
  qvtdbUnlockTransactions(database);
  return alone;
}

void qvtdbEndExclusive(QVTDatabase* database, QVTTransaction* transaction) {
  // Read first: a compare-exchange would take the line from every other
  // thread at each end, though only a restore ever holds it.
  QVTTransaction* expected = transaction;
  if (restoringOf(database).load(std::memory_order_relaxed) != transaction) return;
  restoringOf(database).compare_exchange_strong(expected, nullptr);
}

bool qvtdbCloseAllTables(QVTDatabase* database) {
  LockSystems(&database->systemsLock);
  std::vector<void*> unused;
  bool all = true;
  for (void* item = kshtFirst(database->tables); item; item = kshtNext(item)) {
    QVPhysicalTable* table = *static_cast<QVPhysicalTable**>(item);
    table->retained = 0;
    if (table->retainCount == 0) unused.push_back(item);
    else all = false;
  }
  for (void* item : unused) {
    QVPhysicalTable* table = *static_cast<QVPhysicalTable**>(item);
    kshtRemoveItem(item);
    qvptClose(table);
  }
  database->retainedCount = 0;
  UnlockSystems(&database->systemsLock);
  return all;
}

uint32_t qvtdbTransactionCount(QVTDatabase* database) {
  qvtdbLockTransactions(database);
  const uint32_t count = qvtdbTransactions(database, nullptr, 0);
  qvtdbUnlockTransactions(database);
  return count;
}

int32_t qvtdbRetainCount(QVTDatabase* database) {
  qvtdbLockTransactions(database);
  int32_t count = std::atomic_ref<int32_t>(database->retainCount).load();
  for (uint32_t i = 0; i < kTransactionShards; i++)
    count += int32_t(database->lists->shards[i].count) - int32_t(database->lists->shards[i].holdsReference);
  qvtdbUnlockTransactions(database);
  return count;
}
