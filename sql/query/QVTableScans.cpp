// Scans of a member's table: the row scan or the stepper scan (contract in
// QVTableScans.h).
#include "QVTableScans.h"

#include <atomic>

#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVEvaluate.h"
#include "QVExecuteContext.h"
#include "QVRowPrivileges.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

// Read with relaxed order because no other data is published through the flag. A running scan
// keeps its kind whatever the switch says: only scanFirst consults it, while scanNext goes by
// whether the member has a stepper.
std::atomic<bool> gStepperScans{true};

QVTableInterface* memberAt(QVArray* list, int32_t i) {
  return static_cast<QVTableInterface*>(qvaObjectAtIndex(list, i));
}

// Row privileges need every delivered row's record, which the row scan
// has at hand.
bool usesStepper(const QVTableInterface* t) {
  const QVTTableHandle* h = t->table;
  return t->stepInPlace && !t->keepRows && h && h->physical && t->metapk != IL2NoKey &&
         gStepperScans.load(std::memory_order_relaxed) && !qvtinfRowPrivilegesOn();
}

// The record made from the stepper's row given back; crow no longer names it.
void dropStepperRow(QVTableInterface* t) {
  if (!t->stepperRow) return;
  // A caller may have pointed crow at another row for a while; that pointer is left alone, and
  // only the record made here is released.
  if (t->crow == t->stepperRow) t->crow = nullptr;
  qvtReleaseRow(t->stepperRow);
  t->stepperRow = nullptr;
}

void endStepper(QVTableInterface* t) {
  dropStepperRow(t);
  if (!t->stepper) return;
  qvtEndRowStepper(t->stepper);
  t->stepper = nullptr;
}

}  // namespace

namespace qvtinf {

bool scanFirst(QVTableInterface* t) {
  // A restart may find the member still on a row or in a stepper, so both are given back before
  // the new scan overwrites the fields.
  leaveScan(t);
  if (usesStepper(t)) {
    t->stepper = qvtBeginRowStepper(t->table);
    if (qvtStepRow(t->stepper)) return true;
    endStepper(t);
    return false;
  }
  t->crow = qvtFirstRow(&t->scan, t->table);
  return t->crow != nullptr;
}

bool scanNext(QVTableInterface* t) {
  if (t->stepper) {
    dropStepperRow(t);
    // Column reads prefer crow to the stepper, so any row left here would hide the values of the
    // row stepped to.
    t->crow = nullptr;
    if (qvtStepRow(t->stepper)) return true;
    endStepper(t);
    return false;
  }
  // A null crow means the scan has run out or was left, so qvtNextRow is not called again. The old
  // row is released only after the next one is read.
  QVTRow* previous = t->crow;
  t->crow = previous ? qvtNextRow(&t->scan) : nullptr;
  if (previous && !t->keepRows) qvtReleaseRow(previous);
  return t->crow != nullptr;
}

void leaveScan(QVTableInterface* t) {
  if (t->stepper) {
    // Releases the stepper's own record at most; a crow set by a caller is merely cleared below.
    endStepper(t);
  } else if (t->crow && !t->keepRows) {
    qvtReleaseRow(t->crow);
  }
  t->crow = nullptr;
}

void resumeScanAfter(QVTableInterface* t, QVTRow* row) {
  endStepper(t);
  t->crow = row;
  t->scan.handle = t->table;
  // After row 41 the scan goes on at id 42. With a null row the position stays, and scanNext
  // reports the end because crow is null.
  if (row) t->scan.nextRowId = qvtRowId(row) + 1;
}

}  // namespace qvtinf

// The mark is read when a member's scan starts, so a scan already under way is not switched.
void qvtinfStepGroupsInPlace(const QVFetchGroups* s, int32_t on) {
  for (int32_t g = 0; g < s->groupCount; g++) {
    QVArray* group = static_cast<QVArray*>(qvaObjectAtIndex(s->ag, g));
    for (int32_t j = 0; j < qvaCount(group); j++)
      if (QVTableInterface* m = memberAt(group, j)) m->stepInPlace = on;
  }
}

void qvtinfStepInPlace(QVTableInterface* t) { qvtinfStepGroupsInPlace(&t->sinfo, 1); }

QVTRow* qvtinfMemberRow(QVTableInterface* t) {
  // A second request for the same row returns the record already made.
  if (t->crow || !t->stepper) return t->crow;
  t->stepperRow = qvtStepperRow(t->stepper);
  t->crow = t->stepperRow;
  return t->crow;
}

QVTRow* qvtinfReadMemberRow(QVTableInterface* t) {
  if (t->crow || !t->stepper) return t->crow;
  // Stored as stepperRow, the record is released on the next step like one made by
  // qvtinfMemberRow.
  t->stepperRow = qvtFetchRow(t->table, qvtStepperRowId(t->stepper));
  t->crow = t->stepperRow;
  return t->crow;
}

uint32_t qvtinfMemberRowId(const QVTableInterface* t) {
  if (t->crow) return qvtRowId(t->crow);
  return t->stepper ? qvtStepperRowId(t->stepper) : QVTNoRow;
}

QVTRowSet* qvtinfCollectStepperRows(QVTableInterface* t, QVTRowStepper* stepper, QVArray* where, QVTRowSet* rows) {
  if (!rows) rows = qvtrsNew(t->table);
  QVTTransaction* transaction = t->table->transaction;
  // A transaction that had already failed on entry must not make this walk look cancelled.
  const bool wasOk = qvtTransactionOk(transaction);
  QVTRow* const crow = t->crow;
  QVTRowStepper* const own = t->stepper;
  QVTRow* const ownRow = t->stepperRow;
  // The member's own record is set aside, so that dropStepperRow in the loop cannot release it.
  t->crow = t->stepperRow = nullptr;
  t->stepper = stepper;
  bool refused = false;
  while (!refused && qvtStepRow(stepper)) {
    if (qvaCount(where) > 0) {
      QVExpr result;
      qvexecWhereClause(t->context, where, &result, t);
      // Only a definite true keeps the row: false, unknown, NULL and a failed conversion all pass
      // over it.
      if (result.convStatus != 0 || result.isNull || result.truth != QVTruthTrue) continue;
    }
    QVTRow* row = qvtinfMemberRow(t);
    if (row) {
      qvtrsAddRowWithId(rows, row, qvtRowId(row));
    } else {
      refused = true;
    }
    // Clears crow too, so the WHERE list reads the next row from the stepper and not from this
    // record.
    dropStepperRow(t);
  }
  qvtEndRowStepper(stepper);
  t->stepper = own;
  t->stepperRow = ownRow;
  t->crow = crow;
  // A cancelled walk dooms the transaction (477) as a refused record does.
  if (refused || (wasOk && !qvtTransactionOk(transaction))) {
    qvtrsRelease(rows);
    return nullptr;
  }
  return rows;
}

void qvtinfSetStepperScans(bool on) { gStepperScans.store(on, std::memory_order_relaxed); }

bool qvtinfStepperScansOn() { return gStepperScans.load(std::memory_order_relaxed); }
