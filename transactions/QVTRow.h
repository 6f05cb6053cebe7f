// Rows: one row of a table as one transaction sees it.
//
// A transaction holds at most one QVTRow per row id of a table, in its
// handle's row map. Every getter returns the row retained; the caller gives
// it back with qvtReleaseRow, after which the pointer is invalid. A new,
// deleted or changed row stays in the map (count 0) until the transaction
// ends; an unchanged one leaves at its last release.
//
// Data buffer of a row (in memory only): a retain count and the row id as
// native 32-bit words, one native pointer slot per out-of-line column, then
// the physical row image, whose numbers are big-endian like the table file
// (column values, length words, extra words). Null bits are bit c + 1 of
// the image's big-endian bitmap.
//
// An in-core row, its modified bitmap and its data buffer are one piece of
// the handle's row arena, freed with the handle's rows.
//
// An in-core table has no value store: an out-of-line value of an in-core
// row is a loose value (the value store's form without a store) in the
// row's slot, owned by the row; its length word stays in the image.
// qvtReleaseIncoreValues gives them back when the table's rows go.
//
// Flags move one way in a transaction (loaded, locked, new, deleted,
// changed are set; only a write-back clears new, deleted and changed;
// steady goes with the buffer it describes).
#pragma once

#include <cstdint>

#include "QVTKinds.h"

struct QVPhysicalRow;
struct QVTRowSet;
struct QVTTableHandle;

enum : uint32_t {
  QVTRowLoaded = 1u << 0,
  QVTRowLocked = 1u << 1,  // the row lock is held for writing, or the row needs none
  QVTRowNew = 1u << 2,
  QVTRowDeleted = 1u << 3,
  QVTRowExtraChanged = 1u << 4,
  QVTRowValueChanged = 1u << 5,
  // The value buffer is a stored row's shared image, wholly loaded: its
  // in-row bytes no longer change, so they are read without the table
  // mutex (QVTStoredRows.h). Cleared when the row gets a private buffer.
  QVTRowSteady = 1u << 6,
  QVTRowRetainShift = 8,  // bits 8 to 31: retain count
};

struct QVTRowData {
  uint32_t retainCount;
  uint32_t rowId;
  // then the out-of-line slots and the physical image
};

struct QVTRow {
  uint32_t flags;
  uint32_t version;
  QVTTableHandle* handle;
  QVPhysicalRow* physical;  // null for an in-core row
  QVTRowData* value;
  QVTRowData* old;     // as read; null for a new row
  uint32_t* modified;  // ceil(columns / 32) words, bit c from the most significant bit
};

// The caller's cursor of a table scan.
struct QVTScan {
  QVTTableHandle* handle;
  uint32_t nextRowId;
};

// A key item: a value's bytes (null for NULL) and their length.
struct QVTKeyItem {
  const void* value;
  uint32_t length;
};

QVTRow* qvtInsertRow(QVTTableHandle* handle);
QVTRow* qvtRowWithId(QVTTableHandle* handle, uint32_t rowId, int takeMutex);
QVTRow* qvtFetchRow(QVTTableHandle* handle, uint32_t rowId);
// False, with 379 (doomed), when the transaction checks the table's
// version optimistically (level 3, discipline 0) and another transaction
// changed the table since it was opened: such a reader reads no more.
bool qvtTableReadsValid(QVTTableHandle* handle);
QVTRow* qvtLookupRow(QVTTableHandle* handle, uint32_t rowId);
QVTRow* qvtFirstRow(QVTScan* scan, QVTTableHandle* handle);
QVTRow* qvtNextRow(QVTScan* scan);
uint32_t qvtTestAndSetRow(QVTTableHandle* handle, uint32_t rowId);
void qvtRetainRow(QVTRow* row);
void qvtReleaseRow(QVTRow* row);

// Null for NULL (length 0) and for no row. Numbers are big-endian bytes.
const uint8_t* qvtGetColumnValue(QVTRow* row, uint32_t column, uint32_t* length);
const uint8_t* qvtColumnValue(QVTRow* row, uint32_t column);
// qvtGetColumnValue without clearing the error code, for the comparisons of
// in-core indexes, which run many times a lookup.
const uint8_t* qvtPeekColumnValue(QVTRow* row, uint32_t column, uint32_t* length);
uint32_t qvtColumnLength(QVTRow* row, uint32_t column);
const uint8_t* qvtOldColumnValue(QVTRow* row, uint32_t column);
uint32_t qvtOldColumnLength(QVTRow* row, uint32_t column);
uint32_t qvtRowId(const QVTRow* row);
QVTTableHandle* qvtRowTable(const QVTRow* row);
bool qvtRowIsDeleted(const QVTRow* row);
uint32_t qvtRowExtra(const QVTRow* row, uint32_t index);

// Null value: NULL. Values are cut to the declared size; fixed columns are
// padded with zero bytes.
bool qvtSetColumnValue(QVTRow* row, uint32_t column, const void* value, uint32_t length);
bool qvtSetRowExtra(QVTRow* row, uint32_t index, uint32_t value);
void qvtReleaseIncoreValues(QVTRow* row);
// A row leaves the handle's in-core indexes while it changes; the Columns
// forms name the columns that will change, so that only the indexes keyed
// on one of them move the row.
bool qvtBeginRowUpdate(QVTRow* row);
bool qvtBeginRowUpdateColumns(QVTRow* row, uint32_t count, const uint32_t* columns);
bool qvtEndRowUpdate(QVTRow* row);
bool qvtEndRowUpdateColumns(QVTRow* row, uint32_t count, const uint32_t* columns);
bool qvtMarkRowDeleted(QVTRow* row);
// Every row of the set, or of the table when the set is null; stops at the
// first row that fails.
bool qvtDeleteRows(QVTTableHandle* handle, QVTRowSet* set);
// A row of the handle's in-core indexes with the row's key (retained, as
// every getter's), or null; with enter, a row without an equal one enters
// the indexes. Null without write access; a raised cancel flag dooms the
// transaction with 477.
QVTRow* qvtFindEqualRow(QVTRow* row, int enter);

// Whether the row's first count key columns stand in the relation (codes 0
// to 5) to the key items: the first count - 1 equal, the code on the last.
bool qvtCompareRow(QVTRow* row, uint32_t code, uint32_t count, const uint32_t* columns, const QVTKeyItem* keys,
                   int* sawNull);
