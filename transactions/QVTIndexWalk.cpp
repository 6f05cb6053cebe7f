/*
 * Holds the steps that walks over a handle's indexes share: converting the key, holding the table
 * mutex, opening and closing the stored cursor, and judging the row or entry a walk stands on. On
 * the stored side a verdict yields a row id, which must still be tested against the handle's own
 * rows before the row is loaded. The in-core verdict answers with the same three values, so both
 * sides can be walked alike.
 */
#include "QVTIndexWalk.h"

#include "KSSparseArray.h"
#include "QVTDatabase.h"
#include "QVTIncoreIndex.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

void qvtConvertKey(uint32_t count, const QVTKeyItem* keys, QVIndexKeyItem* items) {
  for (uint32_t i = 0; i < count; i++) items[i] = {static_cast<const uint8_t*>(keys[i].value), keys[i].length};
}

QVTIndexKey::QVTIndexKey(uint32_t count, const QVTKeyItem* keys) : items_(inline_) {
  // items_ points into this object, at inline_ or at heap_'s buffer, so a copied key would point
  // into its source. Eight items stay inline; with nine, all go to the heap.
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
void QVTHandleMutex::step() {
  if (++steps_ % kStepsPerHold == 0) yield();
}

// Member order matters: mutex_ is built before cursor_ and released after the destructor body has
// closed the cursor, so the holds taken inside open and close only nest.
QVTStoredWalk::QVTStoredWalk(QVTTableHandle* handle, uint32_t indexId)
    : mutex_(handle), handle_(handle), cursor_(qvtOpenStoredCursor(handle, indexId)) {}
QVTStoredWalk::~QVTStoredWalk() { qvtCloseStoredCursor(handle_, cursor_); }

QVIndexCursor* qvtOpenStoredCursor(QVTTableHandle* handle, uint32_t indexId) {
  if (!handle->physical) return nullptr;
  // With a lock record the cursor keeps its key and finds its place again
  // after other transactions changed the index between two entries. The
  // handle's mutex is a read's (it may defer the pending-commit wait).
  QVTHandleMutex mutex(handle);
  return qvptOpenIndexCursor(handle->lockRecord, handle->physical, int32_t(indexId), 0);
}

void qvtCloseStoredCursor(QVTTableHandle* handle, QVIndexCursor* cursor) {
  if (!cursor) return;
  QVTHandleMutex mutex(handle);
  qvptCloseIndexCursor(cursor, 0);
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

// For codes 0, 1 and 3 the count must be at least 1, as 0 would wrap to 0xFFFFFFFF.
uint32_t qvtRelationLeadingCount(uint32_t code, uint32_t count) {
  return code == QVTLess || code == QVTLessOrEqual || code == QVTNotEqual ? count - 1 : count;
}

bool qvtRelationSkipsNulls(uint32_t code) { return code == QVTLess || code == QVTLessOrEqual; }

int32_t qvtIncoreRelationVerdict(QVTRow* row, uint32_t code, uint32_t count, const uint32_t* columns,
                                 const QVTKeyItem* keys) {
  int sawNull = 0;
  if (qvtCompareRow(row, code, count, columns, keys, &sawNull))
    return qvtRelationSkipsNulls(code) && sawNull ? 0 : 1;
  // Greater: the rows equal to the key come first and are passed over;
  // not-equal goes on within the leading key.
  if (code == QVTGreater && qvtCompareRow(row, QVTEqual, count, columns, keys, nullptr)) return 0;
  // With keys (4, 9), the row (4, 9) fails not-equal but keeps the leading 4, so it is passed
  // over. A single key has no leading part to bound the walk, so no row ends it here.
  if (code == QVTNotEqual && (count < 2 || qvtCompareRow(row, QVTEqual, count - 1, columns, keys, nullptr)))
    return 0;
  return -1;
}

int32_t qvtStoredRelationVerdict(QVIndexCursor* c, uint32_t code, uint32_t n, const QVIndexKeyItem* items,
                                 uint32_t* rowId) {
  // Ending the walk here, once the leading key is left, lets a later failure of code 3 simply mean
  // pass over.
  if (code == QVTNotEqual && n >= 2 && qvptIndexCursorCompare(c, QVTEqual, n - 1, items, nullptr) == kQVIndexNoRow)
    return -1;
  int32_t isNull = 0;
  const uint32_t id = qvptIndexCursorCompare(c, int32_t(code), n, items, &isNull);
  if (id == kQVIndexNoRow) {
    const bool passOver =
        code == QVTNotEqual ||
        (code == QVTGreater && qvptIndexCursorCompare(c, QVTEqual, n, items, nullptr) != kQVIndexNoRow);
    return passOver ? 0 : -1;
  }
  if (qvtRelationSkipsNulls(code) && isNull) return 0;
  *rowId = id;
  return 1;
}
