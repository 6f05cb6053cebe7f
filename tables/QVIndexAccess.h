// Index access through the physical table: a cursor on one index of the
// table's set, paired with its table, and the statistics and upkeep calls
// the selection code makes on the set. Every call forwards to the set's
// operation of the same role (QVIndexSet.h), whichever kind the set is.
//
// Locking. Opening and closing a cursor take the table mutex when the
// take-mutex flag is set; pass it clear when the caller already holds the
// mutex (the mutex is not recursive). The other cursor calls take no lock:
// their callers serialise them under the table mutex. The set operations
// below take the mutex themselves, except qvptFirstIndex.
//
// Lock records. A cursor opened with a table-lock record keeps a copy of
// its current key and finds its place again after other callers changed
// the index. One opened without a record keeps no copy: only callers that
// never change the index while it is open may pass none, and a change
// meanwhile makes its next step fatal.
#pragma once

#include <cstdint>

#include "QVIndexSet.h"

struct QVIndexCacheParameters;
struct QVPhysicalRow;
struct QVPhysicalTable;

struct QVIndexCursor {
  QVPhysicalTable* table;
  QVIndexSetCursor* cursor;
};

// Null when the table has no index set or the set no index with that id.
QVIndexCursor* qvptOpenIndexCursor(void* lockRecord, QVPhysicalTable* table, int32_t id, int takeMutex);
void qvptCloseIndexCursor(QVIndexCursor* cursor, int takeMutex);
bool qvptPositionIndexCursor(QVIndexCursor* cursor, uint32_t n, const QVIndexKeyItem* values, uint32_t mode);
uint32_t qvptIndexCursorNext(QVIndexCursor* cursor);
uint32_t qvptIndexCursorCompare(QVIndexCursor* cursor, int32_t code, uint32_t n, const QVIndexKeyItem* values,
                                int32_t* nullFlag);
uint32_t qvptIndexCursorBelow(QVIndexCursor* cursor, int32_t inclusive, uint32_t n, const QVIndexKeyItem* values,
                              const QVIndexKeyItem* bound);
uint32_t qvptIndexCursorMatches(QVIndexCursor* cursor, QVIndexTestFunction test, void* word1, void* word2);
uint32_t qvptIndexCursorPrefixMatches(QVIndexCursor* cursor, uint32_t n, const QVIndexKeyItem* values,
                                      QVIndexTestFunction test, void* word1, void* word2);
uint32_t qvptIndexCursorLast(QVIndexCursor* cursor);
uint32_t qvptIndexCursorCurrent(QVIndexCursor* cursor, uint32_t ignored);
uint32_t qvptIndexCursorEstimate(QVIndexCursor* cursor, uint32_t ignored);
// Retained once more for the caller.
QVPhysicalRow* qvptIndexCursorRow(QVIndexCursor* cursor);
// Key column i (in key order) of the entry at the cursor, read from the
// index where the kind keeps it, without the row: null for NULL or without
// a current entry. Only for key columns held in the row image.
const uint8_t* qvptIndexCursorKeyValue(QVIndexCursor* cursor, uint32_t key, uint32_t* length);

// Nothing without an index set or such an index.
void qvptSetIndexCacheParameters(QVPhysicalTable* table, int32_t id, QVIndexCacheParameters* parameters);
// The row count over the distinct values of the index's first n key
// columns (0: all of them), rounded up; the row count without a set, such
// an index or a count.
uint32_t qvptRowsPerKey(QVPhysicalTable* table, int32_t id, uint32_t n);
QVIndexMember* qvptFirstIndex(QVPhysicalTable* table);
// True without an index set.
bool qvptCheckIndexes(QVPhysicalTable* table);
