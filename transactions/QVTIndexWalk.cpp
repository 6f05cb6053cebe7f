#include "QVTIndexWalk.h"

#include "KSSparseArray.h"
#include "QVTIncoreIndex.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

void qvtConvertKey(uint32_t count, const QVTKeyItem* keys, QVIndexKeyItem* items) {
  for (uint32_t i = 0; i < count; i++) items[i] = {static_cast<const uint8_t*>(keys[i].value), keys[i].length};
}

QVTIndexKey::QVTIndexKey(uint32_t count, const QVTKeyItem* keys) : items_(inline_) {
  if (count > kInline) {
    heap_.resize(count);
    items_ = heap_.data();
  }
  qvtConvertKey(count, keys, items_);
}

QVTHandleMutex::QVTHandleMutex(QVTTableHandle* handle) : handle_(handle) { qvtLockHandle(handle_); }
QVTHandleMutex::~QVTHandleMutex() { qvtUnlockHandle(handle_); }
void QVTHandleMutex::yield() {
  qvtUnlockHandle(handle_);
  qvtLockHandle(handle_);
}

QVIndexCursor* qvtOpenStoredCursor(QVTTableHandle* handle, uint32_t indexId) {
  if (!handle->physical) return nullptr;
  // With a lock record the cursor keeps its key and finds its place again
  // after other transactions changed the index between two entries.
  return qvptOpenIndexCursor(handle->lockRecord, handle->physical, int32_t(indexId), handle->mutexCount == 0);
}

void qvtCloseStoredCursor(QVTTableHandle* handle, QVIndexCursor* cursor) {
  if (cursor) qvptCloseIndexCursor(cursor, handle->mutexCount == 0);
}

bool qvtStoredEntryCounts(QVTTableHandle* handle, const QVTIncoreIndex* index, uint32_t rowId) {
  const auto* row = static_cast<const QVTRow*>(kssaFind(handle->rows, rowId));
  if (!row) return true;
  if (row->flags & (QVTRowDeleted | QVTRowNew)) return false;
  return !qvtiKeyColumnsModified(index, row);
}

QVTRow* qvtLoadStoredEntry(QVTTableHandle* handle, uint32_t rowId) { return qvtRowWithId(handle, rowId, 0); }

bool qvtCancelRequested(const QVTTransaction* transaction) { return transaction->cancel && *transaction->cancel; }

bool qvtKeyHasNull(uint32_t count, const QVTKeyItem* keys) {
  for (uint32_t i = 0; i < count; i++)
    if (!keys[i].value) return true;
  return false;
}
