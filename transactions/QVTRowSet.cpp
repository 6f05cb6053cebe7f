#include "QVTRowSet.h"

#include <utility>

#include "KSDiagnostics.h"
#include "KSVoidBTree.h"
#include "KSZone.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

uint32_t idOf(const void* row) { return static_cast<const QVTRow*>(row)->value->rowId; }

int32_t compareRowIds(void*, const void* key, const void* element) {
  const uint32_t a = idOf(key), b = idOf(element);
  return a < b ? -1 : a > b ? 1 : 0;
}

QVTRow* current(const QVTRowSet* set) { return static_cast<QVTRow*>(ksvbCurrent(set->rows)); }

// Dooms the transaction when the set's cancel flag is up.
bool cancelled(const QVTRowSet* set) {
  if (!set->cancel || !*set->cancel) return false;
  qvtSetError(set->handle->transaction, QVTErrorCancelled);
  return true;
}

// Steps a's cursor to the first row at or after row's id; that row, or null.
QVTRow* seekForward(QVTRowSet* a, const QVTRow* row) {
  QVTRow* at;
  while ((at = current(a)) && idOf(at) < idOf(row)) ksvbNext(a->rows);
  return at;
}

bool sameId(const QVTRow* at, const QVTRow* row) { return at && idOf(at) == idOf(row); }

// Whether walking `walked` is cheaper with a search of `other` per row than
// with other's cursor stepping along: so a small set never walks a large one.
bool searchEach(const QVTRowSet* walked, const QVTRowSet* other) {
  return int64_t(ksvbCount(walked->rows)) * 16 < int64_t(ksvbCount(other->rows));
}

// Positions other's cursor at or after row: a search, or steps forward.
QVTRow* seek(QVTRowSet* other, const QVTRow* row, bool search) {
  if (!search) return seekForward(other, row);
  ksvbFind(other->rows, row);
  return current(other);
}

// Selections hand rows over in ascending row id: a row above the last one
// goes to the end without a search, which leaves the cursor past the end
// as an insertion by search there would.
bool appendAfterLast(QVTRowSet* set, QVTRow* row, uint32_t rowId) {
  if (!ksvbLast(set->rows) || idOf(current(set)) >= rowId) return false;
  ksvbNext(set->rows);
  ksvbInsertAtCursor(set->rows, row);
  return true;
}

bool addUnretained(QVTRowSet* set, QVTRow* row, uint32_t rowId) {
  if (!appendAfterLast(set, row, rowId) && !ksvbInsert(set->rows, row, row)) return false;
  set->changed = 1;
  return true;
}

// Gives back every row of a set that is going away. Rows in id order lie
// scattered in memory, so they are taken out of the tree a batch at a time
// and each row, then its value buffer (where the id lies), is fetched a few
// steps before it is released.
void releaseAll(QVTRowSet* set) {
  constexpr size_t kBatch = 256, kRowAhead = 16, kValueAhead = 8;
  QVTRow* batch[kBatch];
  ksvbFirst(set->rows);
  for (;;) {
    size_t n = 0;
    for (QVTRow* row; n < kBatch && (row = current(set)); ksvbNext(set->rows)) batch[n++] = row;
    if (n == 0) return;
    for (size_t i = 0; i < n; i++) {
      if (i + kRowAhead < n) __builtin_prefetch(batch[i + kRowAhead]);
      if (i + kValueAhead < n) __builtin_prefetch(batch[i + kValueAhead]->value);
      qvtReleaseRow(batch[i]);
    }
  }
}

// Whether the last reference to a set gives its rows back: only where the
// transaction would not keep read rows anyway.
bool releasesRows(const QVTTransaction* t) {
  return t->mode == QVTModeSnapshot ||
         (t->mode == QVTModeTableCheck &&
          (t->discipline == QVTDisciplineExclusive || t->discipline == QVTDisciplineLocking));
}

}  // namespace

QVTRowSet* qvtrsNew(QVTTableHandle* handle) {
  auto* set = static_cast<QVTRowSet*>(ksZoneCalloc(nullptr, 1, sizeof(QVTRowSet)));
  set->retainCount = 1;
  set->handle = handle;
  set->rows = ksvbCreate(nullptr, compareRowIds);
  set->cancel = handle->transaction->cancel;
  ksvbFirst(set->rows);
  return set;
}

QVTRowSet* qvtrsCopy(QVTRowSet* set) {
  QVTRowSet* copy = qvtrsNew(set->handle);
  // Another holder may be stepping the set: its cursor stays where it was.
  ksvbSaveCursor(set->rows);
  for (ksvbFirst(set->rows); QVTRow* row = current(set); ksvbNext(set->rows)) qvtrsAddRow(copy, row);
  ksvbRestoreCursor(set->rows);
  return copy;
}

QVTRowSet* qvtrsRetain(QVTRowSet* set) {
  if (set) set->retainCount++;
  return set;
}

void qvtrsRelease(QVTRowSet* set) {
  if (!set) return;
  if (set->retainCount == 0) ksBugCheck("qvtrsRelease: Unexpected retainCount");
  if (--set->retainCount > 0) return;
  if (releasesRows(set->handle->transaction)) releaseAll(set);
  ksvbRelease(set->rows);
  ksZoneFree(nullptr, set);
}

uint32_t qvtrsRetainCount(const QVTRowSet* set) { return set ? set->retainCount : 0; }
int32_t qvtrsCount(const QVTRowSet* set) { return set ? ksvbCount(set->rows) : 0; }

bool qvtrsFirst(QVTRowSet* set) {
  if (!set || cancelled(set)) return false;
  ksvbFirst(set->rows);
  return current(set) != nullptr;
}

bool qvtrsNext(QVTRowSet* set) {
  if (!set || cancelled(set)) return false;
  ksvbNext(set->rows);
  return current(set) != nullptr;
}

QVTRow* qvtrsCurrent(const QVTRowSet* set) { return set ? current(set) : nullptr; }

bool qvtrsAtEnd(QVTRowSet* set) {
  if (!set || cancelled(set)) return true;
  return ksvbAtEnd(set->rows) != 0;
}

bool qvtrsContains(QVTRowSet* set, QVTRow* row) { return ksvbFind(set->rows, row) != 0; }

bool qvtrsAddRow(QVTRowSet* set, QVTRow* row) { return row && qvtrsAddRowWithId(set, row, idOf(row)); }

bool qvtrsAddRowUnretained(QVTRowSet* set, QVTRow* row) { return row && addUnretained(set, row, idOf(row)); }

bool qvtrsAddRowWithId(QVTRowSet* set, QVTRow* row, uint32_t rowId) {
  if (!row || !addUnretained(set, row, rowId)) return false;
  qvtRetainRow(row);
  return true;
}

void qvtrsInsertAtCursor(QVTRowSet* set, QVTRow* row) {
  if (!row) return;
  ksvbInsertAtCursor(set->rows, row);
  set->changed = 1;
}

void qvtrsRemoveCurrent(QVTRowSet* set) {
  auto* row = static_cast<QVTRow*>(ksvbRemoveCurrent(set->rows));
  if (!row) return;
  set->changed = 1;
  qvtReleaseRow(row);
}

bool qvtrsRemoveRowId(QVTRowSet* set, uint32_t rowId) {
  // A probe needs only the row id in its value buffer.
  QVTRowData data{};
  data.rowId = rowId;
  QVTRow probe{};
  probe.value = &data;
  set->changed = 1;
  return ksvbRemove(set->rows, &probe) != 0;
}

bool qvtrsSkipBelow(QVTRowSet* set, uint32_t rowId) {
  QVTRow* row;
  while ((row = current(set)) && idOf(row) < rowId) qvtrsRemoveCurrent(set);
  if (!row) return false;
  if (idOf(row) != rowId) return true;
  ksvbNext(set->rows);
  return current(set) != nullptr;
}

void qvtrsRemoveAll(QVTRowSet* set) {
  ksvbFirst(set->rows);
  while (current(set)) {
    qvtrsRemoveCurrent(set);
    if (cancelled(set)) return;
  }
}

void qvtrsSavePosition(QVTRowSet* set) {
  if (set) ksvbSaveCursor(set->rows);
}

void qvtrsRestorePosition(QVTRowSet* set) {
  if (set) ksvbRestoreCursor(set->rows);
}

// The algebra walks one set in row-id order. The other set is searched per
// row when it is much larger; otherwise its cursor steps along with the
// walk, so both are visited once in order and nothing is searched.

QVTRowSet* qvtrsUnion(QVTRowSet* a, QVTRowSet* b) {
  if (ksvbCount(b->rows) > ksvbCount(a->rows)) std::swap(a, b);
  if (a == b) {
    if (ksvbCount(a->rows) > 0) a->changed = 1;
    return qvtrsRetain(a);
  }
  const bool search = searchEach(b, a);
  ksvbFirst(a->rows);
  for (ksvbFirst(b->rows); QVTRow* row = current(b); ksvbNext(b->rows)) {
    a->changed = 1;
    if (!sameId(seek(a, row, search), row)) {
      // The cursor stays on the row after the inserted one.
      ksvbInsertAtCursor(a->rows, row);
      qvtRetainRow(row);
    }
    if (cancelled(a)) break;
  }
  return qvtrsRetain(a);
}

QVTRowSet* qvtrsIntersect(QVTRowSet* a, QVTRowSet* b) {
  if (a == b) return qvtrsRetain(b);
  const bool search = searchEach(b, a);
  ksvbFirst(a->rows);
  ksvbFirst(b->rows);
  while (QVTRow* row = current(b)) {
    if (sameId(seek(a, row, search), row)) {
      ksvbNext(b->rows);
    } else {
      ksvbRemoveCurrent(b->rows);
      b->changed = 1;
    }
    if (cancelled(a)) break;
  }
  return qvtrsRetain(b);
}

QVTRowSet* qvtrsIntersectSmaller(QVTRowSet* a, QVTRowSet* b) {
  if (ksvbCount(a->rows) > ksvbCount(b->rows)) std::swap(a, b);
  return qvtrsIntersect(b, a);
}

QVTRowSet* qvtrsSubtract(QVTRowSet* a, QVTRowSet* b) {
  if (a == b) {
    for (ksvbFirst(a->rows); ksvbRemoveCurrent(a->rows);) {
      a->changed = 1;
      if (cancelled(a)) break;
    }
    return qvtrsRetain(a);
  }
  const bool search = searchEach(b, a);
  ksvbFirst(a->rows);
  for (ksvbFirst(b->rows); QVTRow* row = current(b); ksvbNext(b->rows)) {
    a->changed = 1;
    // Removing leaves the cursor on the row that followed.
    if (sameId(seek(a, row, search), row)) ksvbRemoveCurrent(a->rows);
    if (cancelled(a)) break;
  }
  return qvtrsRetain(a);
}
