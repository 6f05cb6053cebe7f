#include "QVTTableHandle.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "IOStorage.h"
#include "KSDiagnostics.h"
#include "KSHashTable.h"
#include "KSSparseArray.h"
#include "KSZone.h"
#include "QVPhysicalTable.h"
#include "QVRowWrite.h"
#include "QVTableSettings.h"
#include "QVTIncoreIndex.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTStoredRows.h"
#include "QVTTableAttributes.h"
#include "QVTTransaction.h"
#include "QVTableLocks.h"

struct QVTRowArena {
  QVTRowArena* next;
  size_t used;
  size_t size;
};

namespace {

constexpr size_t kArenaBytes = 1024 * 1024;
constexpr size_t kArenaHeader = (sizeof(QVTRowArena) + 15) & ~size_t(15);

// Links the handle into the transaction's list in ascending id order.
void linkHandle(QVTTransaction* transaction, QVTTableHandle* handle) {
  QVTDatabase* database = transaction->database;
  LockSystems(&database->systemsLock);
  QVTTableHandle** at = &transaction->firstHandle;
  while (*at && (*at)->tableId < handle->tableId) at = &(*at)->next;
  handle->next = *at;
  *at = handle;
  UnlockSystems(&database->systemsLock);
}

QVTTableHandle* findHandle(QVTTransaction* transaction, uint32_t tableId) {
  for (QVTTableHandle* h = transaction->firstHandle; h && h->tableId <= tableId; h = h->next)
    if (h->tableId == tableId) return h;
  return nullptr;
}

// Forgets every row of the map at once: in-core rows and their buffers
// live in the handle's arena, their out-of-line values outside it.
void discardRows(QVTTableHandle* handle) {
  if (!handle->physical && handle->layout && handle->layout->outOfLineCount)
    for (void* row = kssaFirst(handle->rows); row; row = kssaNext(handle->rows))
      qvtReleaseIncoreValues(static_cast<QVTRow*>(row));
  kssaRelease(handle->rows);
  handle->rows = kssaCreate();
  for (QVTRowArena *arena = handle->rowArena, *next; arena; arena = next) {
    next = arena->next;
    ksZoneFree(nullptr, arena);
  }
  handle->rowArena = nullptr;
}

}  // namespace

void* qvtAllocIncoreRow(QVTTableHandle* handle, size_t bytes) {
  bytes = (bytes + 7) & ~size_t(7);
  QVTRowArena* arena = handle->rowArena;
  if (!arena || arena->size - arena->used < bytes) {
    const size_t size = std::max(kArenaBytes, kArenaHeader + bytes);
    arena = static_cast<QVTRowArena*>(ksZoneMalloc(nullptr, size));
    arena->next = handle->rowArena;
    arena->used = kArenaHeader;
    arena->size = size;
    handle->rowArena = arena;
  }
  void* room = reinterpret_cast<uint8_t*>(arena) + arena->used;
  arena->used += bytes;
  return room;
}

QVTTableHandle* qvtOpenTable(QVTTransaction* transaction, uint32_t tableId, int write) {
  qvtClearErrorCode(transaction);
  if (QVTTableHandle* handle = findHandle(transaction, tableId)) {
    if (write && !qvtGetWriteAccess(handle)) {
      if (transaction->access != QVTAccessReadWrite) qvtSetErrorCode(transaction, QVTErrorReadOnly);
      return nullptr;
    }
    return handle;
  }
  // A table that is not in the transaction yet is a stored one.
  if (write && transaction->access != QVTAccessReadWrite) {
    qvtSetErrorCode(transaction, QVTErrorReadOnly);
    return nullptr;
  }
  QVTTableHandle* handle = transaction->mode == QVTModeSnapshot ? qvtOpenSnapshotTable(transaction, tableId)
                                                                : qvtOpenTableHandle(transaction, tableId, write);
  // A refused lock has set its own code.
  if (!handle && qvtErrorCode(transaction) == 0) qvtSetErrorCode(transaction, QVTErrorTableNotOpened);
  return handle;
}

namespace {

QVTTableHandle* newStoredHandle(QVTTransaction* transaction, uint32_t tableId, QVPhysicalTable* table,
                                uint32_t access, QVTableLockRecord* record) {
  auto* handle = static_cast<QVTTableHandle*>(ksZoneCalloc(nullptr, 1, sizeof(QVTTableHandle)));
  handle->transaction = transaction;
  handle->access = access;
  handle->mode = transaction->mode;
  handle->discipline = transaction->discipline;
  handle->lockRecord = record;
  if (record) {
    handle->access = uint32_t(record->access);
    handle->mode = uint32_t(record->isolation);
    handle->discipline = uint32_t(record->discipline);
  }
  qvptInitFreeIndexTransaction(table, &handle->freeIndexes);
  // Writers change these under the table mutex. A writer's open reads no
  // row: the count and version it takes are for its own commit's checks,
  // so it does not wait for a commit pending on the table (its reads do).
  // The index definitions are loaded under the same hold (counted as the
  // handle's, so the load's own taking nests): one taking an open.
  if (access == QVTHandleWrite) qvptLockForCommit(table);
  else qvtLockPhysicalForRead(transaction, table, tableId);
  handle->mutexCount = 1;
  handle->liveRows = int32_t(qvptRowCount(table));
  handle->tableVersion = int32_t(qvptVersion(table));
  handle->physical = table;
  qvtReadTableAttributes(handle);
  handle->tableId = tableId;
  handle->layout = qvptRowLayout(table);
  handle->rows = kssaCreate();
  handle->pendingRowId = QVTNoRow;
  handle->highestRowId = QVTNoRow;
  qvtiLoadIndexes(handle);
  // As the load's own let-go did: a damaged table fails the transaction.
  qvtUnlockHandle(handle);
  linkHandle(transaction, handle);
  return handle;
}

// The table of a map under the systems lock, opened on first use. Every
// handle holds one reference; a keep-open table stays in the map at 0.
QVPhysicalTable* retainFromMap(KSHashTable* map, uint32_t tableId, QVPhysicalTable* (*open)(void*, int32_t),
                               void* source) {
  if (auto* item = static_cast<QVPhysicalTable**>(kshtFind(map, tableId))) {
    // A dropped table that a reader still holds is gone for everybody else.
    if (qvptIsDropped(*item)) return nullptr;
    return qvptRetainTable(*item);
  }
  QVPhysicalTable* table = open(source, int32_t(tableId));
  if (table) *static_cast<QVPhysicalTable**>(kshtAdd(map, tableId)) = table;
  return table;
}

// Makes table one of the retained: the oldest retained table beyond
// kRetainedTables is let go (closed now if nobody holds it, else at its
// last release). Systems lock held.
void retainRecent(QVTDatabase* database, uint32_t tableId, QVPhysicalTable* table) {
  if (table->retained || table->snapshot) return;
  uint32_t* ids = database->retainedIds;
  uint32_t& count = database->retainedCount;
  // An id left behind by a record that closed (dropped, damaged) goes.
  count = uint32_t(std::remove(ids, ids + count, tableId) - ids);
  if (count == kRetainedTables) {
    const uint32_t oldest = ids[0];
    std::copy(ids + 1, ids + count, ids);
    count--;
    if (auto* item = static_cast<QVPhysicalTable**>(kshtFind(database->tables, oldest))) {
      QVPhysicalTable* old = *item;
      old->retained = 0;
      if (old->retainCount == 0 && !old->keepOpen) {
        kshtRemoveItem(item);
        qvptClose(old);
      }
    }
  }
  ids[count++] = tableId;
  table->retained = 1;
}

QVPhysicalTable* openCurrent(void* database, int32_t number) {
  auto* d = static_cast<QVTDatabase*>(database);
  return qvptOpen(d->system, number, d->compare);
}

QVPhysicalTable* openInSnapshot(void* ref, int32_t number) {
  auto* r = static_cast<QVTSnapshotRef*>(ref);
  return qvptRead(r->snapshot, number, r->database->compare);
}

// A record that closed leaves the map. A dropped table's record may still
// sit under its id beside the newer table that took the freed number
// (finds reach the newer one), so the item holding this record is the one
// taken. Systems lock held.
void releaseFromMap(KSHashTable* map, uint32_t tableId, QVPhysicalTable* table) {
  void* item = kshtFind(map, tableId);
  if (item && *static_cast<QVPhysicalTable**>(item) != table) {
    item = nullptr;
    for (void* d = kshtFirst(map); d && !item; d = kshtNext(d))
      if (kshtKey(d) == tableId && *static_cast<QVPhysicalTable**>(d) == table) item = d;
  }
  if (qvptReleaseTable(table) && item) kshtRemoveItem(item);
}

// Gives back the handle's reference; a table that closes leaves its map.
void releaseStored(QVTTableHandle* handle) {
  QVTTransaction* transaction = handle->transaction;
  QVTDatabase* database = transaction->database;
  KSHashTable* map = handle->access == QVTHandleSnapshot ? transaction->snapshot->tables : database->tables;
  LockSystems(&database->systemsLock);
  releaseFromMap(map, handle->tableId, handle->physical);
  UnlockSystems(&database->systemsLock);
  handle->physical = nullptr;
  handle->layout = nullptr;
}

}  // namespace

QVTTableHandle* qvtOpenTableHandle(QVTTransaction* transaction, uint32_t tableId, int write) {
  QVTDatabase* database = transaction->database;
  LockSystems(&database->systemsLock);
  QVPhysicalTable* table = retainFromMap(database->tables, tableId, openCurrent, database);
  if (table) retainRecent(database, tableId, table);
  UnlockSystems(&database->systemsLock);
  // Once a write failed the database, its files may hold what the disk does
  // not and a table may no longer open: the transaction fails as on any
  // damaged table, not as if the table were not there.
  if (!table && IOWriteFailure(database->system) != 0) qvtSetError(transaction, QVTErrorTableDamaged);
  if (!table) return nullptr;
  int ok = 0;
  QVTableLockRecord* record = qvtLockPhysicalTable(transaction, table, write, &ok);
  // A drop that committed while this opener waited for the lock: the
  // committer marked it before it let the table lock go (qvtLetTableGo).
  if (ok && qvptIsDropped(table)) {
    qvptUnlockTable(record, table);
    ok = 0;
  }
  if (!ok) {
    LockSystems(&database->systemsLock);
    releaseFromMap(database->tables, tableId, table);
    UnlockSystems(&database->systemsLock);
    return nullptr;
  }
  return newStoredHandle(transaction, tableId, table, write ? QVTHandleWrite : QVTHandleRead, record);
}

QVTTableHandle* qvtOpenSnapshotTable(QVTTransaction* transaction, uint32_t tableId) {
  QVTDatabase* database = transaction->database;
  QVTSnapshotRef* ref = transaction->snapshot;
  if (!ref) return nullptr;
  LockSystems(&database->systemsLock);
  QVPhysicalTable* table = retainFromMap(ref->tables, tableId, openInSnapshot, ref);
  UnlockSystems(&database->systemsLock);
  if (!table) return nullptr;
  return newStoredHandle(transaction, tableId, table, QVTHandleSnapshot, nullptr);
}

QVTTableHandle* qvtCreateTable(QVTTransaction* transaction, QVTRowLayout* layout, int temporary, uint16_t tableZone,
                               uint16_t valueZone, int32_t blobZone, int32_t indexZone) {
  qvtClearErrorCode(transaction);
  if (!qvtComputeLayoutOffsets(layout)) return nullptr;
  QVTTableHandle* handle;
  if (temporary) {
    handle = static_cast<QVTTableHandle*>(ksZoneCalloc(nullptr, 1, sizeof(QVTTableHandle)));
    handle->transaction = transaction;
    handle->access = QVTHandleWrite;
    handle->mode = transaction->mode;
    handle->discipline = transaction->discipline;
    handle->tableId = uint32_t(transaction->nextTemporaryId--);
    handle->layout = layout;
    handle->rows = kssaCreate();
  } else {
    if (transaction->access != QVTAccessReadWrite) return nullptr;
    QVPhysicalTable* table = qvptCreate(qvtStorageTransaction(transaction), layout, transaction->database->compare,
                                        tableZone, valueZone, uint16_t(blobZone), uint16_t(indexZone));
    if (!table) {
      // A full disk is the transaction's failure: it can only roll back.
      if (IOTransactionDiskFull(transaction->storageTransaction)) qvtSetError(transaction, QVTErrorDiskFull);
      return nullptr;
    }
    int ok = 0;
    QVTableLockRecord* record = qvtLockPhysicalTable(transaction, table, 1, &ok);
    if (!ok) ksBugCheck("Could not lock newly created table");
    handle = static_cast<QVTTableHandle*>(ksZoneCalloc(nullptr, 1, sizeof(QVTTableHandle)));
    handle->transaction = transaction;
    handle->access = QVTHandleWrite;
    handle->mode = record ? uint32_t(record->isolation) : transaction->mode;
    handle->discipline = record ? uint32_t(record->discipline) : transaction->discipline;
    handle->lockRecord = record;
    handle->tableId = uint32_t(qvptFileNumber(table));
    handle->layout = qvptRowLayout(table);
    handle->physical = table;
    handle->connected = 1;
    handle->rows = kssaCreate();
    qvptInitFreeIndexTransaction(table, &handle->freeIndexes);
  }
  handle->changed = 1;
  handle->newTable = 1;
  handle->tableVersion = handle->physical ? int32_t(qvptVersion(handle->physical)) : 1;
  handle->pendingRowId = QVTNoRow;
  handle->highestRowId = QVTNoRow;
  handle->pendingAttributes = QVTAllAttributesPending;
  handle->attributes[QVTAttributeCacheMinimum] = QVTNewTableCacheMinimum;
  handle->attributes[QVTAttributeCacheMaximum] = QVTNewTableCacheMaximum;
  handle->attributes[QVTAttributeCachePercent] = QVTNewTableCachePercent;
  linkHandle(transaction, handle);
  transaction->changed = 1;
  return handle;
}

int32_t qvtRowCount(QVTTableHandle* handle) {
  qvtClearErrorCode(handle->transaction);
  if (!handle->physical) return handle->liveRows;
  qvtLockHandle(handle);
  const bool same = int32_t(qvptVersion(handle->physical)) == handle->tableVersion;
  // Rows written through are in the table's own count already; the change
  // counts only the rows not yet written.
  const int64_t count = same ? handle->liveRows : int64_t(qvptRowCount(handle->physical)) + handle->rowCountChange;
  qvtUnlockHandle(handle);
  return count < 0 ? 0 : int32_t(count);
}

QVTableLockRecord* qvtLockPhysicalTable(QVTTransaction* transaction, QVPhysicalTable* table, int write, int* ok) {
  uint32_t mode = transaction->mode;
  uint32_t discipline = transaction->discipline;
  if (mode == QVTModeSnapshot) {
    *ok = 1;
    return nullptr;
  }
  // The table's minimum isolation makes a level-3 table of any reader.
  // Read without the table mutex (restoreWords stores them alike).
  const uint32_t minimumIsolation = std::atomic_ref<uint32_t>(table->minimumIsolation).load(std::memory_order_relaxed);
  const uint32_t minimumLocking = std::atomic_ref<uint32_t>(table->minimumLocking).load(std::memory_order_relaxed);
  if (minimumIsolation >= 3 && mode < QVTModeTableCheck) mode = QVTModeTableCheck;
  if (minimumLocking > discipline && minimumLocking <= QVTDisciplineNoRowLocks) discipline = minimumLocking;
  pthread_mutex_t* waitMutex = transaction->database->lockWaitMutex;
  pthread_mutex_lock(waitMutex);
  transaction->lockWaitTable = table;
  transaction->lockWaitRow = kQVWholeTableRow;
  transaction->lockWaitMode = mode;
  transaction->lockWaitKind = write ? 2 : 1;
  transaction->lockWaitDiscipline = discipline;
  pthread_mutex_unlock(waitMutex);
  QVTableLockRecord* record = qvptLockTable(transaction, table, mode, discipline, write, ok);
  pthread_mutex_lock(waitMutex);
  transaction->lockWaitTable = nullptr;
  transaction->lockWaitRow = -1;
  pthread_mutex_unlock(waitMutex);
  return record;
}

bool qvtConnectTable(QVTTableHandle* handle, int write) {
  if (!handle->physical) return true;
  // The version, for the commit's own check, is read under the connect's
  // own taking of the table mutex: a second taking would wait again behind
  // the committer before, whose let-go the connect has just waited for.
  // Connected already, the caller may hold the mutex: the taking nests.
  int64_t version = -1;
  if (!qvptConnect(handle->physical, qvtStorageTransaction(handle->transaction), write, write ? &version : nullptr))
    return false;
  handle->connected = 1;
  if (write && version >= 0) {
    handle->tableVersion = int32_t(version);
    if (handle->transaction->ok && qvptDamaged(handle->physical)) qvtSetError(handle->transaction, QVTErrorTableDamaged);
  } else if (write) {
    qvtLockHandleForCommit(handle);
    handle->tableVersion = int32_t(qvptVersion(handle->physical));
    qvtUnlockHandle(handle);
  }
  return true;
}

bool qvtGetWriteAccess(QVTTableHandle* handle) {
  if (handle->access == QVTHandleWrite) return true;
  if (handle->access != QVTHandleRead || !handle->physical) return false;
  if (handle->transaction->access != QVTAccessReadWrite) return false;
  if (!qvptLockForWrite(handle->lockRecord, handle->physical)) return false;
  // The lock listing reads the access of every transaction's handles under
  // this mutex.
  pthread_mutex_t* listed = handle->transaction->database->lockWaitMutex;
  pthread_mutex_lock(listed);
  handle->access = QVTHandleWrite;
  pthread_mutex_unlock(listed);
  return true;
}

bool qvtHasExclusiveUse(const QVTTransaction* t) {
  return t->mode == QVTModeTableCheck &&
         (t->discipline == QVTDisciplineExclusive || t->discipline == QVTDisciplineLocking);
}

bool qvtCheckExclusiveUse(QVTTableHandle* handle) {
  if (qvtHasExclusiveUse(handle->transaction)) return true;
  qvtSetError(handle->transaction, QVTErrorNotExclusive);
  return false;
}

bool qvtCheckRowsReleased(QVTTableHandle* handle) {
  if (kssaCount(handle->rows) == 0) return true;
  qvtSetError(handle->transaction, QVTErrorRowsHeld);
  return false;
}

uint16_t qvtTableBlobZone(QVTTableHandle* handle) {
  return handle->physical ? qvptBlobZone(handle->physical) : uint16_t(0xFFFF);
}

void qvtReleaseRows(IOTransaction*, QVTTableHandle* handle, int dropAll, int lock) {
  if (!handle->physical) {
    // An in-core table's rows live only in the map: releasing them frees them.
    discardRows(handle);
    return;
  }
  if (lock) qvtLockHandle(handle);
  qvtWritePendingAttributes(handle);
  if (handle->headerDirty) qvptMarkHeaderDirty(handle->physical);
  qvtsReleaseRows(handle, dropAll, 1);
  if (lock) qvtUnlockHandle(handle);
}

void qvtCloseTableHandle(QVTTableHandle* handle) {
  // Cached sets hold rows, so the indexes go before the rows.
  qvtiFreeIndexes(handle);
  qvtReleaseRows(handle->transaction->storageTransaction, handle, 1, 0);
  if (QVPhysicalTable* table = handle->physical) {
    if (handle->changed) {
      // A new table enters the database's map once the storage commit holds
      // it (qvtPublishNewTable).
      // The files of a dropped table go in this storage commit, with the
      // catalogue rows that named it.
      if (handle->dropped && !qvptDrop(table))
        ksLogMessage("Table file %u could not be unlinked: it stays, unnamed", handle->tableId);
      qvptCommit(table, &handle->freeIndexes);
    }
    kssaRelease(handle->rows);
    handle->rows = nullptr;
    return;
  }
  qvtFreeRowLayout(handle->layout);
  handle->layout = nullptr;
  kssaRelease(handle->rows);
  handle->rows = nullptr;
}

void qvtPublishNewTable(QVTTableHandle* handle) {
  // Made and dropped in one transaction: nothing of it is left to find.
  if (handle->dropped) return;
  // The handle's reference is the one the map shares from now on.
  QVTDatabase* database = handle->transaction->database;
  LockSystems(&database->systemsLock);
  *static_cast<QVPhysicalTable**>(kshtAdd(database->tables, handle->tableId)) = handle->physical;
  retainRecent(database, handle->tableId, handle->physical);
  UnlockSystems(&database->systemsLock);
}

void qvtRollbackTableHandle(QVTTableHandle* handle) {
  qvtiFreeIndexes(handle);
  if (handle->physical) {
    qvtLockHandle(handle);
    qvtsReleaseRows(handle, 1, 0);
    if (handle->changed) qvptRollback(handle->physical, &handle->freeIndexes);
    qvtUnlockHandle(handle);
    kssaRelease(handle->rows);
    handle->rows = nullptr;
    return;
  }
  discardRows(handle);
  qvtFreeRowLayout(handle->layout);
  handle->layout = nullptr;
  kssaRelease(handle->rows);
  handle->rows = nullptr;
}

void qvtLetReadTableGo(QVTTableHandle* handle) {
  qvtRollbackTableHandle(handle);
  // No damage check on the way out: a table read before the commit is not
  // read again, as when the end lets it go.
  for (; handle->mutexCount > 0; handle->mutexCount--) qvptUnlock(handle->physical);
  handle->letGo = 1;
}

bool qvtLetTableMutexGo(QVTTableHandle* handle) {
  if (!handle->physical || handle->mutexCount <= 0) return false;
  for (; handle->mutexCount > 1; handle->mutexCount--) qvptUnlock(handle->physical);
  handle->mutexCount = 0;
  return qvptUnlockOwingWake(handle->physical);
}

void qvtLetTableGo(QVTTableHandle* handle) {
  if (!handle->physical) return;
  if (qvtLetTableMutexGo(handle)) qvptWakeWaiter(handle->physical);
  // Only now: a waiter granted the table lock must find this transaction's
  // commit whole (a drop marked, rows and header settled or restored).
  qvptUnlockTable(handle->lockRecord, handle->physical);
  handle->lockRecord = nullptr;
}

void qvtFreeTable(QVTTableHandle* handle) {
  if (handle->physical) {
    qvtLetTableGo(handle);
    releaseStored(handle);
  }
  QVTTransaction* transaction = handle->transaction;
  QVTDatabase* database = transaction->database;
  LockSystems(&database->systemsLock);
  QVTTableHandle** at = &transaction->firstHandle;
  while (*at && *at != handle) at = &(*at)->next;
  if (!*at) ksBugCheck("qvtFreeTable: Table not found in transaction");
  *at = handle->next;
  UnlockSystems(&database->systemsLock);
  ksZoneFree(nullptr, handle);
}

bool qvtDropTemporaryTable(QVTTransaction* transaction, QVTTableHandle* handle) {
  if (!transaction || !handle) return false;
  LockSystems(&transaction->database->systemsLock);
  QVTTableHandle* h = transaction->firstHandle;
  while (h && h != handle) h = h->next;
  UnlockSystems(&transaction->database->systemsLock);
  if (!h || handle->physical) return false;
  // Cached sets hold rows, so the indexes go before the rows.
  qvtiFreeIndexes(handle);
  discardRows(handle);
  qvtFreeRowLayout(handle->layout);
  handle->layout = nullptr;
  kssaRelease(handle->rows);
  handle->rows = nullptr;
  qvtFreeTable(handle);
  return true;
}

bool qvtDropTable(QVTTableHandle* handle) {
  if (!handle) return false;
  QVTTransaction* transaction = handle->transaction;
  qvtClearErrorCode(transaction);
  if (!handle->physical) return qvtDropTemporaryTable(transaction, handle);
  if (handle->access == QVTHandleSnapshot || !qvtGetWriteAccess(handle)) {
    qvtSetErrorCode(transaction, QVTErrorReadOnly);
    return false;
  }
  // Its files go with the commit: no other transaction may still read
  // them then, so the drop waits for every holder and keeps newcomers out
  // until it ends.
  if (!qvptLockForDrop(handle->lockRecord, handle->physical)) return false;
  handle->dropped = 1;
  handle->changed = 1;
  transaction->changed = 1;
  return true;
}
