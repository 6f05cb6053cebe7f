// Column changes through a table handle: ALTER TABLE's ADD and DROP
// COLUMN, the storage kind, collation, type and declared size of a column,
// and the check of a large-object default.
//
// Each needs the table for itself ("exclusive use"): write access, and the
// transaction in mode 3 with locking discipline 1 or 2, so that its table
// lock is exclusive and no other transaction reads the table meanwhile
// (384 otherwise). ADD and DROP COLUMN also write back the transaction's
// own rows of the table first; a row that another statement of the same
// transaction still retains would keep the old row shape, so the change is
// refused with 513 instead (qvtCheckExclusiveUse, qvtCheckRowsReleased of
// the handle module). The handle's in-core
// indexes are freed before the rows are written back, as at a commit: a
// selection their cache keeps holds rows for no statement.
//
// On any refusal nothing of the table changed. A change that ran and was
// cancelled (477) dooms the transaction, whose rollback restores the table.
//
// Threads: a handle belongs to its transaction's thread; the physical
// table's mutex is taken through the handle's nesting count around each
// physical-table call.
#pragma once

#include <cstdint>

#include "QVColumnChange.h"

struct QVTTableHandle;

// True when no value is given or the type is not CLOB or BLOB; otherwise
// the value must be a 12-byte reference to a large-object file of its
// length and stamp that a stored row links or this transaction made. For
// a stored table the file then moves into the given disk zone when it lies
// elsewhere, and takes the table file's own cipher when the table has one
// and the file has none; a refused move or cipher answers false.
bool qvtCheckBlobDefault(QVTTableHandle* handle, uint32_t type, uint16_t zone, const void* reference,
                         uint32_t length);

// The new column's number (the last), or -1: no write access, 384, a
// large-object default that fails the check (445), 513, a row too large,
// or cancelled (477).
int32_t qvtAddColumn(QVTTableHandle* handle, uint32_t size, uint32_t varying, uint32_t storage, uint32_t type,
                     const void* defaultValue, uint32_t defaultLength);
bool qvtDropColumn(QVTTableHandle* handle, uint32_t column);

// A column's values converted into a new column of another shape that ends
// last, the old column gone: ADD, fill and DROP COLUMN as one rewrite (see
// QVColumnChange.h for the converter). Only for columns kept in the row
// and no large object on either side (qvtCanReplaceColumn); callers take
// the three steps otherwise.
bool qvtCanReplaceColumn(QVTTableHandle* handle, uint32_t column, uint32_t size, uint32_t varying, uint32_t storage,
                         uint32_t type);
// Every value through the converter with nothing changed (the transaction's
// rows of the table are written back first, so the stored rows are what it
// sees): 1 when each converted, 0 at the first refusal (no error code), -1
// on the refusals of a change (no write access, 384, 513).
int qvtCheckColumnValues(QVTTableHandle* handle, uint32_t column, const QVColumnConverter& converter);
// The new column's number, or -1 as qvtAddColumn (a converter refusal
// half-way is a cancel: 477 and the transaction must roll back).
int32_t qvtReplaceColumn(QVTTableHandle* handle, uint32_t column, uint32_t size, uint32_t varying, uint32_t storage,
                         uint32_t type, const QVColumnConverter& converter);
// 381 when the table cannot be connected, 447 when the column is kept in
// the row.
bool qvtSetColumnNormalize(QVTTableHandle* handle, uint32_t column, int normalize);
bool qvtSetColumnCollation(QVTTableHandle* handle, uint32_t column, int32_t collation);
bool qvtSetColumnType(QVTTableHandle* handle, uint32_t column, uint32_t type);
// Varying out-of-line columns only.
bool qvtSetColumnSize(QVTTableHandle* handle, uint32_t column, uint32_t size);
