#include "QVTTableHandle.h"

#include <algorithm>
#include <cstring>

#include "KSDiagnostics.h"
#include "KSHashTable.h"
#include "KSSparseArray.h"
#include "KSZone.h"
#include "QVPhysicalTable.h"
#include "QVTIncoreIndex.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTransaction.h"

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
  if (!handle) qvtSetErrorCode(transaction, QVTErrorTableNotOpened);
  return handle;
}

namespace {

QVTTableHandle* newStoredHandle(QVTTransaction* transaction, uint32_t tableId, QVPhysicalTable* table,
                                uint32_t access) {
  auto* handle = static_cast<QVTTableHandle*>(ksZoneCalloc(nullptr, 1, sizeof(QVTTableHandle)));
  handle->transaction = transaction;
  handle->access = access;
  handle->mode = transaction->mode;
  handle->discipline = transaction->discipline;
  handle->tableId = tableId;
  handle->layout = qvptRowLayout(table);
  handle->physical = table;
  handle->rows = kssaCreate();
  handle->tableVersion = int32_t(qvptVersion(table));
  handle->pendingRowId = QVTNoRow;
  handle->highestRowId = QVTNoRow;
  linkHandle(transaction, handle);
  return handle;
}

// The table of a map under the systems lock, opened on first use. Every
// handle holds one reference; a keep-open table stays in the map at 0.
QVPhysicalTable* retainFromMap(KSHashTable* map, uint32_t tableId, QVPhysicalTable* (*open)(void*, int32_t),
                               void* source) {
  if (auto* item = static_cast<QVPhysicalTable**>(kshtFind(map, tableId))) return qvptRetainTable(*item);
  QVPhysicalTable* table = open(source, int32_t(tableId));
  if (table) *static_cast<QVPhysicalTable**>(kshtAdd(map, tableId)) = table;
  return table;
}

QVPhysicalTable* openCurrent(void* database, int32_t number) {
  auto* d = static_cast<QVTDatabase*>(database);
  return qvptOpen(d->system, number, d->compare);
}

QVPhysicalTable* openInSnapshot(void* ref, int32_t number) {
  auto* r = static_cast<QVTSnapshotRef*>(ref);
  return qvptRead(r->snapshot, number, r->database->compare);
}

// Gives back the handle's reference; a table that closes leaves its map.
void releaseStored(QVTTableHandle* handle) {
  QVTTransaction* transaction = handle->transaction;
  QVTDatabase* database = transaction->database;
  KSHashTable* map = handle->access == QVTHandleSnapshot ? transaction->snapshot->tables : database->tables;
  LockSystems(&database->systemsLock);
  if (qvptReleaseTable(handle->physical)) kshtRemove(map, handle->tableId);
  UnlockSystems(&database->systemsLock);
  handle->physical = nullptr;
  handle->layout = nullptr;
}

}  // namespace

QVTTableHandle* qvtOpenTableHandle(QVTTransaction* transaction, uint32_t tableId, int write) {
  QVTDatabase* database = transaction->database;
  LockSystems(&database->systemsLock);
  QVPhysicalTable* table = retainFromMap(database->tables, tableId, openCurrent, database);
  UnlockSystems(&database->systemsLock);
  if (!table) return nullptr;
  return newStoredHandle(transaction, tableId, table, write ? QVTHandleWrite : QVTHandleRead);
}

QVTTableHandle* qvtOpenSnapshotTable(QVTTransaction* transaction, uint32_t tableId) {
  QVTDatabase* database = transaction->database;
  QVTSnapshotRef* ref = transaction->snapshot;
  if (!ref) return nullptr;
  LockSystems(&database->systemsLock);
  QVPhysicalTable* table = retainFromMap(ref->tables, tableId, openInSnapshot, ref);
  UnlockSystems(&database->systemsLock);
  if (!table) return nullptr;
  return newStoredHandle(transaction, tableId, table, QVTHandleSnapshot);
}

QVTTableHandle* qvtCreateTable(QVTTransaction* transaction, QVTRowLayout* layout, int temporary, uint16_t,
                               uint16_t, int32_t, int32_t) {
  qvtClearErrorCode(transaction);
  if (!qvtComputeLayoutOffsets(layout)) return nullptr;
  if (!temporary) {
    if (transaction->access != QVTAccessReadWrite) return nullptr;
    ksLogMessage("%s", "qvtCreateTable: stored tables cannot be created before the table layer exists");
    qvtSetErrorCode(transaction, QVTErrorTableNotOpened);
    return nullptr;
  }
  auto* handle = static_cast<QVTTableHandle*>(ksZoneCalloc(nullptr, 1, sizeof(QVTTableHandle)));
  handle->transaction = transaction;
  handle->access = QVTHandleWrite;
  handle->mode = transaction->mode;
  handle->discipline = transaction->discipline;
  handle->tableId = uint32_t(transaction->nextTemporaryId--);
  handle->layout = layout;
  handle->rows = kssaCreate();
  handle->changed = 1;
  handle->newTable = 1;
  handle->tableVersion = 1;
  handle->pendingRowId = QVTNoRow;
  handle->highestRowId = QVTNoRow;
  handle->pendingAttributes = 0xFE000000;  // bits 31 to 25: all seven pending
  handle->attributes[0] = QVTNewTableCacheMinimum;
  handle->attributes[1] = QVTNewTableCacheMaximum;
  handle->attributes[2] = QVTNewTableCachePercent;
  linkHandle(transaction, handle);
  transaction->changed = 1;
  return handle;
}

int32_t qvtRowCount(QVTTableHandle* handle) {
  qvtClearErrorCode(handle->transaction);
  return handle->liveRows;
}

bool qvtConnectTable(QVTTableHandle* handle, int write) {
  if (!handle->physical) return true;
  if (!qvptConnect(handle->physical, qvtStorageTransaction(handle->transaction), write)) return false;
  handle->connected = 1;
  if (write) handle->tableVersion = int32_t(qvptVersion(handle->physical));
  return true;
}

bool qvtGetWriteAccess(QVTTableHandle* handle) {
  // In-core handles are made writable; read handles of stored tables are
  // upgraded through their table lock once stored tables exist.
  return handle->access == QVTHandleWrite;
}

uint16_t qvtTableBlobZone(QVTTableHandle*) { return 0xFFFF; }

void qvtReleaseRows(IOTransaction*, QVTTableHandle* handle, int, int) {
  // An in-core table's rows live only in the map: releasing them frees them.
  discardRows(handle);
}

// A stored table's own transaction record of row indexes comes with row
// writing; until then each end of a transaction gives it an empty one.
static QVFreeIndexTransaction freeIndexes(QVTTableHandle* handle) {
  return QVFreeIndexTransaction{0, &handle->physical->freeRows, {}, {}};
}

void qvtCloseTableHandle(QVTTableHandle* handle) {
  // Cached sets hold rows, so the indexes go before the rows.
  qvtiFreeIndexes(handle);
  qvtReleaseRows(handle->transaction->storageTransaction, handle, 1, 0);
  if (handle->physical) {
    QVFreeIndexTransaction f = freeIndexes(handle);
    qvptCommit(handle->physical, &f);
    kssaRelease(handle->rows);
    handle->rows = nullptr;
    return;
  }
  qvtFreeRowLayout(handle->layout);
  handle->layout = nullptr;
  kssaRelease(handle->rows);
  handle->rows = nullptr;
}

void qvtRollbackTableHandle(QVTTableHandle* handle) {
  qvtiFreeIndexes(handle);
  discardRows(handle);
  if (handle->physical) {
    if (handle->changed) {
      QVFreeIndexTransaction f = freeIndexes(handle);
      qvptRollback(handle->physical, &f);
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

void qvtFreeTable(QVTTableHandle* handle) {
  if (handle->physical) {
    while (handle->mutexCount > 0) {
      qvptUnlock(handle->physical);
      handle->mutexCount--;
    }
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
