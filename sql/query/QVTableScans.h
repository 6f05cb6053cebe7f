// Scans of a member's table, and the current row of a member whatever it
// steps over: its column values and, when asked for, its row record.
//
// Two scans. The row scan (qvtFirstRow, qvtNextRow) hands out a QVTRow per
// row: crow holds it with one reference, given back when the scan moves on
// unless the keep-rows mark is set. The stepper scan (QVTRowStepper.h)
// reads the table's rows in batches and their values in place: while the
// member stands on a stepper row, crow stays null until something asks for
// the row record (qvtinfMemberRow: a row set, row privileges, an outer-join
// row, a data change); the record made then is crow, with one reference
// kept in stepperRow and given back when the stepper moves on. Column
// values come from crow when it is set (a caller may point crow at another
// row for a while: qvtinfSetCurrentRow), else from the stepper.
//
// When the stepper scan is used. A value read in place lives only until
// the member steps on, and a row the stepper read is not held by the
// transaction afterwards unless a record of it is asked for (a result
// batch retains every row it sends: qvtinfRetainCurrentRows asks). So a
// member steps over a stepper only when the consumer of its interface said
// that it takes each combination's values before the next step and keeps
// none of them (qvtinfStepInPlace, called after preparation: the result
// batches of a fetch that is no cursor's, QVFetchBatch.cpp, and a forward
// cursor that changes nothing, QVCursors.cpp), when it reads a
// stored base table, and when it does not keep its rows (the keep-rows mark
// of a cached interface, whose values a scalar subquery's cache may point
// at), or when the build of a table takes its input (QVFetchPreparation.cpp:
// values are copied into build rows; not for outer joins and set
// operations). Everything else keeps the row scan: subqueries' own
// fetches, sorts of a single table (they keep row records), view checks, data changes and their own reads (INSERT …
// SELECT from the target included), the static filter of fetch
// preparation. A process-wide switch turns the stepper scan off, for tests
// that compare the two.
//
// What the stepper hands out is what the row scan hands out (QVTRowStepper.h
// says how, for the transaction's own new, changed and deleted rows and
// every level and discipline). One difference a consumer can meet: a row
// record asked for a row that another transaction changed after the
// stepper's batch was read is refused and dooms the transaction (379);
// the row scan would have read the newer row. A result batch holds every
// row it sends (qvtinfRetainCurrentRows): it reads the row anew instead
// (qvtinfReadMemberRow), so a writer that changed a row of the reader's
// current stepper batch does not doom the reader; the values sent are the
// row as committed when the batch was read. Consumers that need records of
// most rows (row privileges on) keep the row scan.
//
// Life: a member's stepper is begun when its scan (re)starts and ended when
// the scan runs out, when the member leaves its scan (a restriction, a
// group reset, the empty mark) and when the interface is released, which
// comes before its transaction ends (QVTableInterface.h).
//
// One context, one thread; nothing is locked here (the table layer locks
// inside itself).
#pragma once

#include <cstdint>

#include "QVTRow.h"
#include "QVTRowStepper.h"
#include "QVTableInterface.h"

struct QVArray;

namespace qvtinf {

// The member on the first row of its table; false when there is none.
bool scanFirst(QVTableInterface* member);
// The member on its scan's next row; false at the end (the stepper ended).
bool scanNext(QVTableInterface* member);
// The member leaves its scan: the row it holds given back (unless it keeps
// its rows), the stepper ended, crow cleared.
void leaveScan(QVTableInterface* member);
// The row scan resumes after the row (held by crow with one reference),
// as after _popCurrentState.
void resumeScanAfter(QVTableInterface* member, QVTRow* row);
// Whether the member stands on a row of its table, a row set or an array.
inline bool standsOnRow(const QVTableInterface* member) { return member->crow || member->stepper; }

}  // namespace qvtinf

// The consumer of the interface reads each row combination's values before
// it steps on and keeps none of them: its members' table scans may read
// their values in place. Call after qvtinfPrepareTableForFetch.
void qvtinfStepInPlace(QVTableInterface* tableInterface);
// The same (on 1) for the members of fetch groups stepped by their own
// consumer (a build table's input: every value is copied into the build
// row), and the leave taken back (on 0) when that consumer is done.
void qvtinfStepGroupsInPlace(const QVFetchGroups* groups, int32_t on);

// The current row of the member as a row record, made from the stepper's
// row when there is none yet; null without a row, and when the row changed
// since the stepper read it (the transaction then is doomed with 379).
QVTRow* qvtinfMemberRow(QVTableInterface* member);
// The current row as a read of its id now finds it (as a row scan would
// read it, with its row lock where the transaction takes one), for holding
// a row already read: never refused for a change since the stepper's batch.
// Null without a row and when the row is gone.
QVTRow* qvtinfReadMemberRow(QVTableInterface* member);
// The current row's id; QVTNoRow without one.
uint32_t qvtinfMemberRowId(const QVTableInterface* member);

// Column (from 0) of the member's current row: null for NULL and without a
// row. Numbers are big-endian bytes; valid until the member steps on.
inline const uint8_t* qvtinfMemberValue(QVTableInterface* member, uint32_t column, uint32_t* length) {
  if (member->crow) return qvtGetColumnValue(member->crow, column, length);
  if (member->stepper) return qvtStepperValue(member->stepper, column, length);
  *length = 0;
  return nullptr;
}
// The same without clearing the transaction's error code (qvtPeekColumnValue).
inline const uint8_t* qvtinfPeekMemberValue(QVTableInterface* member, uint32_t column, uint32_t* length) {
  if (member->crow) return qvtPeekColumnValue(member->crow, column, length);
  if (member->stepper) return qvtStepperValue(member->stepper, column, length);
  *length = 0;
  return nullptr;
}

// Index walks through steppers, for selection through an index: steps the
// stepper (begun by the caller on the member's table, for example with
// qvtBeginRangeStepper) to its end and adds to rows (a new set when null)
// the row record of every row for which the WHERE list holds (every row
// when where is null), the list reading the member's values in place; a
// record is made only for a row kept. The stepper is ended; the member's
// own position is left as it was. Null, with rows released, when the walk
// was cancelled (477) or a record was refused (379).
QVTRowSet* qvtinfCollectStepperRows(QVTableInterface* member, QVTRowStepper* stepper, QVArray* where, QVTRowSet* rows);

// The test switch: false makes every scan a row scan (on at start).
void qvtinfSetStepperScans(bool on);
bool qvtinfStepperScansOn();
