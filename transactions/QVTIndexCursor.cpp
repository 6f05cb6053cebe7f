// The merging index cursor (see the header).
#include "QVTIndexCursor.h"

#include "KSDiagnostics.h"
#include "KSZone.h"
#include "QVTDatabase.h"
#include "QVTIncoreIndex.h"
#include "QVTIndexWalk.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

bool cancelled(const QVTIndexCursor* c) { return c->cancel && *c->cancel; }

// From this row of the in-core index on, the first that qualifies, or null.
QVTRow* nextIncore(QVTIndexCursor* c, QVTRow* row) {
  for (; row && !cancelled(c); row = qvtiNextRow(c->index)) {
    const int32_t verdict = qvtIncoreRelationVerdict(row, c->code, c->count, c->keyColumns, c->keys);
    if (verdict > 0) return row;
    if (verdict < 0) return nullptr;
  }
  return nullptr;
}

// The stored side's next candidate, from the entry at the cursor (or the
// one after it when step is set); the side ends, its cursor closed under
// the same hold, when there is none.
void advanceStored(QVTIndexCursor* c, bool step) {
  QVTTableHandle* handle = c->handle;
  const uint32_t n = c->count;
  QVTRow* found = nullptr;
  QVTHandleMutex mutex(handle);
  uint32_t at = step ? qvptIndexCursorNext(c->stored) : qvptIndexCursorCurrent(c->stored, 0);
  while (at != kQVIndexNoRow && !cancelled(c)) {
    uint32_t rowId = kQVIndexNoRow;
    const int32_t verdict = qvtStoredRelationVerdict(c->stored, c->code, n, c->items, &rowId);
    if (verdict < 0) break;
    if (verdict > 0 && qvtStoredEntryCounts(handle, c->index, rowId)) {
      if ((found = qvtLoadStoredEntry(handle, rowId))) break;
    }
    mutex.step();
    at = qvptIndexCursorNext(c->stored);
  }
  c->storedCandidate = found;
  if (!found) {
    qvtCloseStoredCursor(handle, c->stored);
    c->stored = nullptr;
  }
}

// Candidates in merge order: key columns, then row id; 0 for one row.
int32_t order(const QVTIndexCursor* c, QVTRow* incore, QVTRow* stored) {
  const QVTRowLayout* layout = c->handle->layout;
  QVTCompareFunction compare = c->handle->transaction->database->compare;
  for (uint32_t i = 0; i < c->count; i++) {
    const uint32_t column = c->keyColumns[i];
    const QVTLayoutColumn& col = layout->columns[column];
    uint32_t la = 0, lb = 0;
    const uint8_t* a = qvtPeekColumnValue(incore, column, &la);
    const uint8_t* b = qvtPeekColumnValue(stored, column, &lb);
    if (int32_t r = compare(col.type, col.collation, a, la, b, lb)) return r;
  }
  const uint32_t a = qvtRowId(incore), b = qvtRowId(stored);
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

QVTIndexCursor* qvtIndexCursor(QVTTableHandle* handle, uint32_t code, uint32_t indexId, uint32_t count,
                               const QVTKeyItem* keys) {
  qvtClearErrorCode(handle->transaction);
  QVTIncoreIndex* index = qvtiFindIndex(handle, indexId);
  if (!index) ksBugCheck("qvtIndexCursor: Unknown index id");
  if (code > QVTGreater) ksBugCheck("Undefine relational operator");
  // Every row test needs a key item, whether or not a row meets one.
  if (count == 0) ksBugCheck("Zero count in qvtCompareRow");
  static_assert(sizeof(QVTIndexCursor) % alignof(QVIndexKeyItem) == 0);
  auto* c = static_cast<QVTIndexCursor*>(
      ksZoneCalloc(nullptr, 1, sizeof(QVTIndexCursor) + sizeof(QVIndexKeyItem) * size_t(count)));
  c->handle = handle;
  c->code = code;
  c->index = index;
  c->keyColumns = qvtiKeyColumns(index, nullptr);
  c->count = count;
  c->cancel = handle->transaction->cancel;
  c->keys = keys;
  c->items = reinterpret_cast<QVIndexKeyItem*>(c + 1);
  qvtConvertKey(count, keys, c->items);
  const uint32_t leading = qvtRelationLeadingCount(code, count);

  qvtiSeekKey(index, leading, keys);
  c->incoreCandidate = nextIncore(c, qvtiCurrentRow(index));

  // The open, the first step and (when the side is empty) the close under
  // one hold of the table mutex.
  QVTHandleMutex mutex(handle);
  c->stored = qvtOpenStoredCursor(handle, indexId);
  if (!c->stored) return c;
  // A NULL leading item: every entry it meets holds a NULL in a compared
  // column, which codes 0 and 1 leave out, as the in-core side does.
  if (qvtRelationSkipsNulls(code) && qvtKeyHasNull(leading, keys)) {
    qvtCloseStoredCursor(handle, c->stored);
    c->stored = nullptr;
    return c;
  }
  qvptPositionIndexCursor(c->stored, leading, c->items, 0);
  advanceStored(c, false);
  return c;
}

QVTRow* qvtIndexCursorNext(QVTIndexCursor* c) {
  if (c->storedReturned) {
    c->storedReturned = 0;
    c->storedCandidate = nullptr;
    if (c->stored) advanceStored(c, true);
  }
  if (c->incoreReturned) {
    c->incoreReturned = 0;
    QVTRow* last = c->incoreCandidate;
    c->incoreCandidate = nullptr;
    qvtiSeekAfterRow(c->index, last);
    c->incoreCandidate = nextIncore(c, qvtiCurrentRow(c->index));
  }
  if (cancelled(c)) {
    qvtSetError(c->handle->transaction, QVTErrorCancelled);
    return nullptr;
  }
  QVTRow* incore = c->incoreCandidate;
  QVTRow* stored = c->storedCandidate;
  if (!incore && !stored) return nullptr;
  const int32_t first = !stored ? -1 : !incore ? 1 : order(c, incore, stored);
  if (first <= 0) c->incoreReturned = 1;
  if (first >= 0) c->storedReturned = 1;
  return first <= 0 ? incore : stored;
}

void qvtIndexCursorClose(QVTIndexCursor* c) {
  {
    QVTHandleMutex mutex(c->handle);
    if (c->storedCandidate && !c->storedReturned) qvtReleaseRow(c->storedCandidate);
    qvtCloseStoredCursor(c->handle, c->stored);
  }
  ksZoneFree(nullptr, c);
}
