#include "QVTTableHandle.h"

#include <algorithm>
#include <cstring>

#include "KSDiagnostics.h"
#include "KSSparseArray.h"
#include "KSZone.h"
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
// live in the handle's arena.
void discardRows(QVTTableHandle* handle) {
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
  // A table that is not in the transaction is a stored one, and no stored
  // table can be opened before the table layer exists.
  if (write && transaction->access != QVTAccessReadWrite) {
    qvtSetErrorCode(transaction, QVTErrorReadOnly);
    return nullptr;
  }
  qvtSetErrorCode(transaction, QVTErrorTableNotOpened);
  return nullptr;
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

bool qvtConnectTable(QVTTableHandle* handle, int) {
  if (handle->physical) ksBugCheck("qvtConnectTable: stored table without a table layer");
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

void qvtCloseTableHandle(QVTTableHandle* handle) {
  // Cached sets hold rows, so the indexes go before the rows.
  qvtiFreeIndexes(handle);
  qvtReleaseRows(handle->transaction->storageTransaction, handle, 1, 0);
  qvtFreeRowLayout(handle->layout);
  handle->layout = nullptr;
  kssaRelease(handle->rows);
  handle->rows = nullptr;
}

void qvtRollbackTableHandle(QVTTableHandle* handle) {
  qvtiFreeIndexes(handle);
  discardRows(handle);
  qvtFreeRowLayout(handle->layout);
  handle->layout = nullptr;
  kssaRelease(handle->rows);
  handle->rows = nullptr;
}

void qvtFreeTable(QVTTableHandle* handle) {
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
