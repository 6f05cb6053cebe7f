// Row steppers: the rows of a table handle handed out one at a time with
// their column values read in place, for the statements that walk many rows
// (full scans, walks of an index or of a key range). They hand out the same
// rows as the row-by-row calls (qvtFirstRow/qvtNextRow, QVTIndexCursor.h,
// qvtSelectRangeViaIndex) at a fraction of the cost: no row record, map
// entry or mutex round trip per row where the transaction does not need
// one.
//
// Kinds.
//   qvtBeginRowStepper    every row in row-id order.
//   qvtBeginIndexStepper  the rows whose key stands in a relation (codes 0
//                         to 5) to n key items, in key order, then row id.
//   qvtBeginRangeStepper  the rows of a key range (qvtSelectRangeViaIndex's
//                         bounds), in key order, then row id.
// Each begin answers a stepper standing before its first row; qvtStepRow
// moves to the next row (false at the end, or when the transaction was
// doomed on the way: 379, 380, 477 or 537); qvtStepperValue reads a column
// of the current row; qvtStepperRow gives the current row as a QVTRow for
// changing it; qvtEndRowStepper frees the stepper.
//
// Batches. A scan reads a run of row slots (about 64 KiB) straight from the
// table file into the stepper under one hold of the table mutex; an index
// walk takes up to 256 entries of the stored index under one hold and
// copies their rows' images in file order, from the row cache or the file.
// Values are then read from those images without any lock: they are the
// stepper's own bytes.
//
// Which rows count, as the row-by-row calls decide it:
// - Rows the transaction holds in its row map (new, changed, deleted, and
//   at level 2 every row it read) are looked up when the stepper reaches
//   their id or index entry, not when the batch was read: the stepper then
//   hands out the transaction's own row (a deleted one not at all). Its new
//   rows past the table file's slots come after the file's rows. A
//   transaction connected for writing writes its new rows through at their
//   last release, so a slot its batch read as free is read again, through
//   qvtRowWithId, when reached.
// - The in-core side of an index walk (the transaction's new rows and rows
//   with changed key columns) is taken when the stepper begins and merged
//   in key order; a row found on both sides goes out once. A row whose key
//   the walker changes during the walk is not handed out again.
// - Level 2 (rows read stay in the row map) and pessimistic writers whose
//   row locks are exclusive (disciplines 1 and 2 of a read-write
//   transaction below level 3) read every row through qvtRowWithId, with
//   its row lock, as before: the stepper then only batches index entries.
// - Below level 3 a pessimistic reader takes row locks: a row whose lock
//   another transaction holds when the batch is read is read through
//   qvtRowWithId when reached, which waits for the holder as the row-by-row
//   calls do. Other rows are read without a lock.
// - A level-3 optimistic reader is checked against the table's version at
//   every batch (379 when another transaction changed the table).
// - Out-of-line values (the value store) are read through the row's QVTRow,
//   made when such a column is first asked for; when that row no longer has
//   the image the batch read, the transaction is doomed with 379 ("the row
//   changed since it was read"), as qvtsColumnValue does.
//
// What a concurrent writer sees, and what the stepper sees of one. The
// table mutex is held only inside qvtBegin*Stepper and qvtStepRow while a
// batch is read. Between steps a stepper holds: its images, the rows it
// handed out as QVTRows (retained: the current one and the in-core side's),
// and an open cursor on the stored index (which finds its place again
// after other transactions changed the index). It holds no row lock of
// its own and no physical row, so writers are never held up by a stepper
// between steps. A change another transaction commits before a batch is
// read is seen by that batch; one committed later is not seen in the rows
// already read (they are as committed when read) and is seen in later
// batches. A pessimistic writer holds its rows' locks until it commits and
// writes its changes only at commit, under the table mutex, so a batch
// never sees a change that is not committed, except a level-3 writer's new
// rows written through, which the row-by-row calls see alike.
//
// Ownership. A stepper belongs to its transaction's thread and must be
// ended before the transaction ends. The caller's key items must stay
// valid while the stepper lives. A value pointer is valid until the next
// qvtStepRow or qvtEndRowStepper. qvtStepperRow's row is retained for the
// caller, who releases it (qvtReleaseRow).
//
// Fatal: an index id the handle has no index for ("Select via unknown
// index" / "Range via unknown index"), a code outside 0 to 5 ("Undefine
// relational operator"), n of 0.
#pragma once

#include <cstdint>

#include "QVTRow.h"

struct QVTRowStepper;
struct QVTTableHandle;

QVTRowStepper* qvtBeginRowStepper(QVTTableHandle* handle);
QVTRowStepper* qvtBeginIndexStepper(QVTTableHandle* handle, uint32_t indexId, uint32_t code, uint32_t count,
                                    const QVTKeyItem* keys);
// Key columns 1 to n - 1 equal the items; column n lies above item n (lower
// code 4: at or above; 5: strictly) and below upper (at or below when
// upperInclusive is 1).
QVTRowStepper* qvtBeginRangeStepper(QVTTableHandle* handle, uint32_t indexId, uint32_t lowerCode,
                                    int32_t upperInclusive, uint32_t count, const QVTKeyItem* keys,
                                    const QVTKeyItem* upper);
// For a walk whose caller reads only the index's key columns: the stored
// entries' key values are read from the index (the expanded kind's key
// records, the paged kind's key cache or the row its search read) and
// their rows are not read. Call before the first qvtStepRow. A column
// outside the key is still answered, through the row, which must then
// hold the key handed out (else 379, as a changed row). Without effect on
// a scan, on an index with a key column held out of line, and where rows
// are read one by one (see above).
void qvtStepperKeysOnly(QVTRowStepper* stepper);
bool qvtStepRow(QVTRowStepper* stepper);
// The current row's id; QVTNoRow before the first step and at the end.
uint32_t qvtStepperRowId(const QVTRowStepper* stepper);
// Null for NULL, for a column past the layout and when there is no current
// row (length 0). Numbers are big-endian bytes, as in the row image.
const uint8_t* qvtStepperValue(QVTRowStepper* stepper, uint32_t column, uint32_t* length);
// The current row, retained for the caller; null with 379 (doomed) when it
// changed or went since its batch was read, null without a current row.
QVTRow* qvtStepperRow(QVTRowStepper* stepper);
void qvtEndRowStepper(QVTRowStepper* stepper);
