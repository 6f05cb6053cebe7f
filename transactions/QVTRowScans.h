// Scans of a table handle other than the forward scan of QVTRow.h: the
// reverse scan, a random sample of rows, and the delete of every row whose
// 32-bit column holds a value (catalogue rows that name a dropped object).
//
// All of them visit rows by row id through qvtRowWithId, so they see the
// table as the transaction does: its new rows, not the rows it deleted.
//
// Reverse scan. qvtLastRow starts at the bound of the forward scan (the
// physical table's row index limit, or the handle's next in-core row id,
// raised past the handle's highest inserted row id) and hands out the live
// row with the highest id; qvtPreviousRow the next live row below the last
// one handed out. The scan's next-row-id word counts down: it holds the id
// just above the next one to try. Both stop at row id 0 and as soon as the
// transaction is doomed. Rows come retained; release them.
//
// Sampling picks blocks of rowsPerBlock consecutive row ids below the row
// index limit (for an in-core table: its next in-core row id) at random,
// each at most once, and takes the live rows of the picked blocks in
// ascending order until ceil(live rows x percentage / 100) were taken.
// rowsPerBlock 0 means the rows of one 512-byte block of the table file.
// The generator runs through every block number, so a percentage above 100
// ends once every block was picked. Each sample draws its own seed: the
// clock ticks plus the seconds of the wall time, raised above every seed the
// process drew before (a process-wide atomic), so two samples never share
// one even within one clock tick.
//
// Cancellation: the sample and the delete test the transaction's cancel
// flag after each row; a raised flag dooms the transaction with 477 (the
// sample then releases its set and answers null, the delete answers 0).
//
// Transaction thread only; the table mutex is taken per row through the
// handle's nesting count, so callers may hold it or not.
#pragma once

#include <cstdint>

#include "QVTRow.h"

struct QVTRowSet;
struct QVTTableHandle;

QVTRow* qvtLastRow(QVTScan* scan, QVTTableHandle* handle);
QVTRow* qvtPreviousRow(QVTScan* scan);

// A new set (one reference) of sampled rows; null after cancellation.
QVTRowSet* qvtSampleRows(QVTTableHandle* handle, uint32_t rowsPerBlock, double percentage);
// The seed the next sample starts from; larger than every one drawn before
// in the process, from any thread.
uint64_t qvtSampleSeed();

// 1 when every live row whose column holds value (its first four bytes,
// big-endian) was deleted, also when there is none; 0 when a delete was
// refused or the transaction was cancelled (477).
int32_t qvtDeleteRowsWithValue(QVTTableHandle* handle, uint32_t column, int32_t value);
