// Row sets: rows of one table handle, ordered by row id, each at most once,
// with one cursor and a retain count.
//
// Ownership. Whoever holds a reference owns the set; a new set starts with
// one. Operations that return a set they were given (the algebra) return it
// with one more reference, so the caller releases argument and result.
// A set belongs to one transaction and must not outlive its end.
//
// Row references (the retain count in the row's flags word):
//   qvtrsAddRow, qvtrsAddRowWithId,
//   qvtrsUnion                       add one when the row was not there yet
//   qvtrsAddRowUnretained,
//   qvtrsInsertAtCursor              add none
//   qvtrsRemoveCurrent, qvtrsRemoveAll,
//   qvtrsSkipBelow                   release the rows they take out
//   qvtrsIntersect, qvtrsIntersectSmaller,
//   qvtrsSubtract, qvtrsRemoveRowId  take rows out without releasing them
// The last qvtrsRelease releases every row only in mode 4, or in mode 3
// with locking discipline 1 or 2; otherwise the rows stay held until the
// transaction ends and releases all its rows.
//
// Changed flag: set by every operation that adds or removes rows; the
// selection cache of an in-core index serves a set only while it is clear.
//
// Cancellation: qvtrsFirst, qvtrsNext and qvtrsAtEnd test the transaction's
// cancel flag before they move, the algebra and qvtrsRemoveAll after each
// row; on a set flag they doom the transaction with 477 and report no row.
// The set stays valid and must still be released.
//
// Threads: a set belongs to its transaction's thread and has no lock; the
// cancel flag is written by another thread and only read here.
//
// Fatal: "qvtrsRelease: Unexpected retainCount" (release at count 0),
// "Setting to undefined position" (restore without a saved position).
#pragma once

#include <cstdint>

struct KSVoidBTree;
struct QVTRow;
struct QVTTableHandle;

struct QVTRowSet {
  uint32_t retainCount;
  QVTTableHandle* handle;
  KSVoidBTree* rows;  // the rows themselves, ascending row id; its cursor is the set's
  uint32_t changed;
  const int32_t* cancel;  // the transaction's; may be null
};

QVTRowSet* qvtrsNew(QVTTableHandle* handle);
QVTRowSet* qvtrsRetain(QVTRowSet* set);
// A new set of the same rows (each retained); the set's cursor is left
// where it was.
QVTRowSet* qvtrsCopy(QVTRowSet* set);
void qvtrsRelease(QVTRowSet* set);
uint32_t qvtrsRetainCount(const QVTRowSet* set);
int32_t qvtrsCount(const QVTRowSet* set);

bool qvtrsFirst(QVTRowSet* set);
bool qvtrsNext(QVTRowSet* set);
QVTRow* qvtrsCurrent(const QVTRowSet* set);
bool qvtrsAtEnd(QVTRowSet* set);
// Positions the cursor at the row when present.
bool qvtrsContains(QVTRowSet* set, QVTRow* row);

bool qvtrsAddRow(QVTRowSet* set, QVTRow* row);
bool qvtrsAddRowUnretained(QVTRowSet* set, QVTRow* row);
// qvtrsAddRow for a caller that knows the row's id, which must be the row's
// own: the set then reads nothing of a row it appends.
bool qvtrsAddRowWithId(QVTRowSet* set, QVTRow* row, uint32_t rowId);
// At the position a failed qvtrsContains left; the row must sort there.
void qvtrsInsertAtCursor(QVTRowSet* set, QVTRow* row);
void qvtrsRemoveCurrent(QVTRowSet* set);
bool qvtrsRemoveRowId(QVTRowSet* set, uint32_t rowId);
// From the cursor on, releases every row below rowId; then steps past a row
// of exactly rowId. Whether a row remains at the cursor.
bool qvtrsSkipBelow(QVTRowSet* set, uint32_t rowId);
void qvtrsRemoveAll(QVTRowSet* set);
void qvtrsSavePosition(QVTRowSet* set);
void qvtrsRestorePosition(QVTRowSet* set);

// a with every row of b added (the larger set grows).
QVTRowSet* qvtrsUnion(QVTRowSet* a, QVTRowSet* b);
// b with every row that a does not hold taken out.
QVTRowSet* qvtrsIntersect(QVTRowSet* a, QVTRowSet* b);
// The smaller set with every row the other does not hold taken out.
QVTRowSet* qvtrsIntersectSmaller(QVTRowSet* a, QVTRowSet* b);
// a with every row of b taken out.
QVTRowSet* qvtrsSubtract(QVTRowSet* a, QVTRowSet* b);
