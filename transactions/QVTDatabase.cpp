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
#include "QVTLogWriter.h"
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
  for (uint32_t i = 0; i < database->stoppedLogCount; i++) qvttlCloseLog(database->stoppedLogs[i]);
  ksZoneFree(nullptr, database->stoppedLogs);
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

// Drops one count of a snapshot reference (systemsLock held); each count
// holds a storage retain, whose snapshot the caller releases outside the
// systems lock.
IOSnapshot* dropCount(QVTSnapshotRef* ref) {
  IOSnapshot* release = ref->snapshot;
  if (--ref->count == 0) {
    if (kshtCount(ref->tables) != 0) ksBugCheck("Table not removed from snapshot");
    kshtRelease(ref->tables);
    kshtRemoveItem(ref);
  }
  return release;
}

std::atomic_ref<uint32_t> pinnedListsOf(QVTDatabase* database) {
  return std::atomic_ref<uint32_t>(database->lists->pinnedLists);
}

// Gives up a list's pin that no reader uses (systemsLock and the list's
// mutex held); the storage snapshot to release, or null.
IOSnapshot* dropIdlePin(QVTDatabase* database, QVTTransactionShard& shard) {
  QVTSnapshotRef* ref = shard.pinned;
  if (!ref || shard.pinnedReaders != 0) return nullptr;
  shard.pinned = nullptr;
  pinnedListsOf(database).fetch_sub(1);
  return dropCount(ref);
}

// Every list's idle pin (systemsLock and every list's mutex held).
std::vector<IOSnapshot*> dropIdlePins(QVTDatabase* database) {
  std::vector<IOSnapshot*> released;
  for (QVTTransactionShard& shard : database->lists->shards)
    if (IOSnapshot* snapshot = dropIdlePin(database, shard)) released.push_back(snapshot);
  return released;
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
  std::vector<IOSnapshot*> unpinned;
  LockSystems(&database->systemsLock);
  qvtdbLockTransactions(database);
  int32_t listed = 0;
  for (uint32_t i = 0; i < kTransactionShards; i++) listed += int32_t(database->lists->shards[i].holdsReference);
  if (std::atomic_ref<int32_t>(database->retainCount).load() - 1 <= listed) {
    database->closing = 1;
    unpinned = dropIdlePins(database);
    for (uint32_t i = 0; i < kTransactionShards; i++) {
      QVTTransactionShard& shard = database->lists->shards[i];
      if (shard.holdsReference && shard.count == 0) {
        shard.holdsReference = 0;
        dropped++;
      }
    }
  }
  qvtdbUnlockTransactions(database);
  UnlockSystems(&database->systemsLock);
  for (IOSnapshot* snapshot : unpinned) IOReleaseSnapshot(snapshot);
  bool last = false;
  while (dropped-- > 0) last = dropReference(database);
  if (last) freeDatabase(database);
}

void qvtSetCompareFunction(QVTDatabase* database, QVTCompareFunction compare) { database->compare = compare; }

QVTDatabase* qvtTheDatabase() { return gDatabase; }

namespace {

// Gives back the reference of a snapshot reader that no list's pin
// counts; the storage snapshot to release (outside the systems lock), or null.
IOSnapshot* dropSnapshotReference(QVTDatabase* database, QVTTransaction* transaction) {
  QVTSnapshotRef* ref = transaction->snapshot;
  if (!ref || transaction->snapshotPinned) return nullptr;
  LockSystems(&database->systemsLock);
  transaction->snapshot = nullptr;
  IOSnapshot* release = dropCount(ref);
  UnlockSystems(&database->systemsLock);
  return release;
}

// A count of the newest snapshot's reference, with a storage retain of its
// own (systemsLock held). Readers that begin with no commit between them
// share one reference.
QVTSnapshotRef* retainNewest(QVTDatabase* database) {
  IOSnapshot* newest = IORetainSnapshot(database->system);
  const uint32_t key = uint32_t(IOSnapshotVersion(newest));
  auto* ref = static_cast<QVTSnapshotRef*>(kshtFind(database->snapshots, key));
  if (!ref) {
    ref = static_cast<QVTSnapshotRef*>(kshtAdd(database->snapshots, key));
    *ref = QVTSnapshotRef{0, newest, database,
                          kshtCreate(sizeof(void*), kSnapshotTableBuckets, kSnapshotTableMultiplier)};
  }
  ref->count++;
  return ref;
}

std::atomic_ref<QVTTransaction*> restoringOf(QVTDatabase* database) {
  return std::atomic_ref<QVTTransaction*>(database->restoring);
}

}  // namespace

bool qvtdbAddTransaction(QVTDatabase* database, QVTTransaction* transaction, bool snapshot) {
  transaction->snapshot = nullptr;
  transaction->snapshotPinned = 0;
  transaction->shard = threadShard();
  QVTTransactionShard& shard = database->lists->shards[transaction->shard];
  IOSnapshot* release = nullptr;
  bool systems = false;
  pthread_mutex_lock(&shard.mutex);
  // The pin stays retained while the list's mutex is held, so its snapshot
  // cannot be freed and another take its address.
  if (snapshot && !(shard.pinned && IOSnapshotIsNewest(shard.pinned->snapshot))) {
    pthread_mutex_unlock(&shard.mutex);
    LockSystems(&database->systemsLock);
    systems = true;
    transaction->snapshot = retainNewest(database);
    pthread_mutex_lock(&shard.mutex);
  }
  // Read under a list's mutex: a restore sets it holding every list's.
  if (restoringOf(database).load() != nullptr) {
    pthread_mutex_unlock(&shard.mutex);
    if (transaction->snapshot) release = dropCount(transaction->snapshot);
    transaction->snapshot = nullptr;
    if (systems) UnlockSystems(&database->systemsLock);
    if (release) IOReleaseSnapshot(release);
    return false;
  }
  if (snapshot && !systems) {
    transaction->snapshot = shard.pinned;
    transaction->snapshotPinned = 1;
    shard.pinnedReaders++;
  } else if (snapshot && !database->closing && shard.pinnedReaders == 0 && shard.pinned != transaction->snapshot) {
    // The reader's count becomes the list's pin of the newer version.
    release = dropIdlePin(database, shard);
    pinnedListsOf(database).fetch_add(1);
    shard.pinned = transaction->snapshot;
    shard.pinnedReaders = 1;
    transaction->snapshotPinned = 1;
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
  if (systems) UnlockSystems(&database->systemsLock);
  if (release) IOReleaseSnapshot(release);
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
  bool unpin = false;
  if (transaction->snapshotPinned) {
    transaction->snapshotPinned = 0;
    transaction->snapshot = nullptr;
    unpin = --shard.pinnedReaders == 0 && (database->closing || !IOSnapshotIsNewest(shard.pinned->snapshot));
  }
  const bool drop = --shard.count == 0 && database->closing && shard.holdsReference;
  if (drop) shard.holdsReference = 0;
  pthread_mutex_unlock(&shard.mutex);
  transaction->next = transaction->previous = nullptr;
  IOSnapshot* unpinned = nullptr;
  if (unpin) {
    // Unless a reader of this list pinned again meanwhile.
    LockSystems(&database->systemsLock);
    pthread_mutex_lock(&shard.mutex);
    unpinned = dropIdlePin(database, shard);
    pthread_mutex_unlock(&shard.mutex);
    UnlockSystems(&database->systemsLock);
  }
  // The storage snapshots are released outside the systems lock: a release
  // may write the system state and wait for a commit in progress.
  if (release) IOReleaseSnapshot(release);
  if (unpinned) IOReleaseSnapshot(unpinned);
  if (drop && dropReference(database)) freeDatabase(database);
}

void qvtdbDropOldPins(QVTDatabase* database) {
  if (pinnedListsOf(database).load() == 0) return;
  std::vector<IOSnapshot*> unpinned;
  LockSystems(&database->systemsLock);
  for (QVTTransactionShard& shard : database->lists->shards) {
    pthread_mutex_lock(&shard.mutex);
    if (shard.pinned && !IOSnapshotIsNewest(shard.pinned->snapshot))
      if (IOSnapshot* snapshot = dropIdlePin(database, shard)) unpinned.push_back(snapshot);
    pthread_mutex_unlock(&shard.mutex);
  }
  UnlockSystems(&database->systemsLock);
  for (IOSnapshot* snapshot : unpinned) IOReleaseSnapshot(snapshot);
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
  std::vector<IOSnapshot*> unpinned;
  LockSystems(&database->systemsLock);
  qvtdbLockTransactions(database);
  QVTTransaction* only = nullptr;
  const bool alone = qvtdbTransactions(database, &only, 1) == 1 && only == transaction;
  if (alone) {
    restoringOf(database).store(transaction);
    // No version stays kept for a list's pin alone while the files change.
    unpinned = dropIdlePins(database);
  }
  qvtdbUnlockTransactions(database);
  UnlockSystems(&database->systemsLock);
  for (IOSnapshot* snapshot : unpinned) IOReleaseSnapshot(snapshot);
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
