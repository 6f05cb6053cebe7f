#include "QVTDatabase.h"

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

// Drops one reference; true when it was the last. Caller holds systemsLock.
bool dropReference(QVTDatabase* database) {
  if (database->retainCount <= 0) ksBugCheck("qvtReleaseDatabase: retain count at zero");
  return --database->retainCount == 0;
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
  database->transactionCounter = 1;
  database->clusterMutex = ksMutexCreate(nullptr);
  database->clusterCondition = ksCondCreate(nullptr);
  database->lockWaitMutex = ksMutexCreate(nullptr);
  gDatabase = database;
  return database;
}

void qvtReleaseDatabase(QVTDatabase* database) {
  if (!database) return;
  LockSystems(&database->systemsLock);
  const bool last = dropReference(database);
  UnlockSystems(&database->systemsLock);
  if (last) freeDatabase(database);
}

void qvtSetCompareFunction(QVTDatabase* database, QVTCompareFunction compare) { database->compare = compare; }

QVTDatabase* qvtTheDatabase() { return gDatabase; }

void qvtdbAddTransaction(QVTDatabase* database, QVTTransaction* transaction, bool snapshot) {
  LockSystems(&database->systemsLock);
  transaction->previous = database->lastTransaction;
  transaction->next = nullptr;
  if (database->lastTransaction)
    database->lastTransaction->next = transaction;
  else
    database->firstTransaction = transaction;
  database->lastTransaction = transaction;
  if (snapshot) {
    // Readers that begin with no commit between them share one reference.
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
  }
  transaction->number = database->transactionCounter++;
  database->retainCount++;
  UnlockSystems(&database->systemsLock);
}

void qvtdbRemoveTransaction(QVTDatabase* database, QVTTransaction* transaction) {
  IOSnapshot* release = nullptr;
  LockSystems(&database->systemsLock);
  if (QVTSnapshotRef* ref = transaction->snapshot) {
    // Each reader holds a storage retain of its own, given back here.
    transaction->snapshot = nullptr;
    release = ref->snapshot;
    if (--ref->count == 0) {
      if (kshtCount(ref->tables) != 0) ksBugCheck("Table not removed from snapshot");
      kshtRelease(ref->tables);
      kshtRemoveItem(ref);
    }
  }
  if (transaction->previous)
    transaction->previous->next = transaction->next;
  else
    database->firstTransaction = transaction->next;
  if (transaction->next)
    transaction->next->previous = transaction->previous;
  else
    database->lastTransaction = transaction->previous;
  transaction->next = transaction->previous = nullptr;
  const bool last = dropReference(database);
  UnlockSystems(&database->systemsLock);
  // The storage snapshot is released outside the lock: its release may
  // write the system state and wait for a commit in progress.
  if (release) IOReleaseSnapshot(release);
  if (last) freeDatabase(database);
}
