// Rows of stored tables as one transaction sees them: the branches of the
// row and handle operations (QVTRow.h, QVTTableHandle.h) for a handle with
// a physical table.
//
// A stored row is read into the handle's row map from the physical table's
// row cache: its value and old buffers are the physical row's data buffer,
// retained twice, and its version is the physical row's stamp when read.
// The first change copies the buffer (with its loaded out-of-line values)
// into a private value buffer; the old buffer keeps the values as read.
// A new row has only a private buffer and no physical row until it is
// written: through at its last release when the handle is connected for
// writing (mode 3 with a pessimistic discipline), else when the
// transaction commits (qvtWriteBackRow).
//
// A row only read leaves the row map at its last release, except at level 2
// (REPEATABLE READ): there it stays, with its row lock, until the
// transaction ends, so that it cannot change unseen; a long scan at level 2
// holds what it read.
//
// Rows and their QVTRow records belong to the transaction's thread; every
// touch of the physical table goes through the handle's mutex count
// (qvtLockHandle), since the table, its cache and its buffers are shared.
// One exception: once a row's shared buffer was seen wholly loaded under
// the mutex (the steady flag, QVTRow.h), its in-row values are read without
// it, since a loaded image is never written again (writers and deletes give
// the physical row a new buffer, a reload after a rollback too); its
// out-of-line values are still loaded under the mutex. A stored row's
// record is kept as the handle's spare at its release and reused by the
// next row read, so a scan allocates no record per row.
// Row locks: see QVTableLocks.h.
//
// Damaged tables: the last qvtUnlockHandle of a handle whose physical table
// is damaged (QVPhysicalTable.h) dooms the transaction with 537, so that
// every statement that touched the table fails with a number while other
// tables read on. Column values are cut to what the row or the value store
// holds (qvtsColumnValue), never past it.
#pragma once

#include <cstdint>

struct QVTRow;
struct QVTRowData;
struct QVTScan;
struct QVTTableHandle;

// The handle has write access and is connected when asked; null with 379
// when the row id is taken already.
QVTRow* qvtsInsertRow(QVTTableHandle* handle);
// A row not in the map, read from the table (with its row lock as the lock
// record asks); null when there is none or its lock was refused.
QVTRow* qvtsReadRow(QVTTableHandle* handle, uint32_t rowId, int takeMutex);
QVTRow* qvtsNextRow(QVTScan* scan);
uint32_t qvtsTestAndSetRow(QVTTableHandle* handle, uint32_t rowId);
// The retain count has reached 0.
void qvtsReleaseRow(QVTRow* row);
// Null for NULL; an out-of-line value is loaded on first use (379 when the
// row changed since it was read).
const uint8_t* qvtsColumnValue(QVTRow* row, QVTRowData* buffer, uint32_t column, uint32_t* length);
// The first change of a row read from the table: its private buffer.
void qvtsBeginChange(QVTRow* row);
bool qvtsSetOutOfLineValue(QVTRow* row, uint32_t column, const void* value, uint32_t length);
// A large-object reference of a stored table names an existing file of its
// length and creation stamp.
bool qvtsLargeObjectValid(QVTTableHandle* handle, const void* value, uint32_t length);
// The row lock taken for writing when the row does not hold it.
bool qvtsLockRowForWrite(QVTRow* row);
void qvtsMarkDeleted(QVTRow* row);
// Every row of the map leaves it (written back first unless discarding).
void qvtsReleaseRows(QVTTableHandle* handle, int dropAll, int writeBack);
// Whether every new row of the handle still has a free slot; false, the
// table marked damaged, when one shows a row in use (qvptNewRowSlotFree).
// The caller holds the table mutex, and keeps it until the rows are
// written, so that the write meets the slots as checked.
bool qvtsNewRowSlotsFree(QVTTableHandle* handle);
