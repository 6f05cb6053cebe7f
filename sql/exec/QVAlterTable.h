// ALTER TABLE on an existing base table: ADD COLUMN, ALTER COLUMN (a new
// data type, domain or collation), SET DEFAULT and DROP DEFAULT; and the
// index bookkeeping that changes of columns share with DROP COLUMN.
//
// ADD COLUMN appends the column to the catalogue and to the storage table,
// fills every row with the default, gives every holder of a table privilege
// other than DELETE the same privilege on the new column, and adds the
// column's constraints.
//
// ALTER COLUMN keeps the rows. In place when the new type fits the stored
// column (same storage, width not larger; a VARCHAR stored outside the row
// may shrink, every longer value cut to whole characters of at most the
// new width in bytes, so no UTF-8 character is split). Otherwise every
// value is converted into a new physical column appended at the end, the
// column moves to the last position, and the old physical column goes.
// All or nothing: the conversion runs first and touches nothing else; at
// the first value that cannot be converted (310) the new physical column is
// removed again and the table, its indexes and its catalogue rows stay as
// they were, whatever the session's rollback-after-error setting. When the
// old and the new column are both kept in the row (no large object), the
// check and the conversion read the stored rows straight, and the new
// column replaces the old one in one rewrite of the table (qvtReplaceColumn);
// otherwise the new column is added, filled row by row, and the old one
// dropped.
// A conversion drops the column's default (completion 437). Stored indexes
// over the column or columns after it are dropped and built again from
// their catalogue rows, which keep naming the same columns.
//
// Conversion ranges are this system's own: SMALLINT takes -32766 to 32766,
// TINYINT -126 to 126; BOOLEAN from text takes 'TRUE' and 'FALSE' as they
// stand (case matters) and any other text as UNKNOWN (127).
//
// Everything is written in the statement's transaction. One context, one
// thread; nothing here locks (the table layer takes the table exclusively).
#pragma once

#include <cstdint>
#include <vector>

struct IL2Atom;
struct QVExecuteContext;
struct QVExpr;
struct QVTTableHandle;

enum : int32_t {
  QVERR_ALTER_CONVERSION = 310,   // semantic: a value the new type cannot take
  QVCOND_DEFAULT_DROPPED = 437,   // completion: a conversion dropped the default
};

int qvexecAddColumn(QVExecuteContext* context, IL2Atom* statement);
int qvexecAlterColumn(QVExecuteContext* context, IL2Atom* statement);
int qvexecSetColumnDefault(QVExecuteContext* context, IL2Atom* statement);
int qvexecDropColumnDefault(QVExecuteContext* context, IL2Atom* statement);

// Storage width of a column of the type (a data-type node): bytes.
uint32_t qvexecColumnStorageWidth(const IL2Atom* type);
// Whether the types are the same (codes), the new one fits the old storage
// (inPlace) and whether the column shrinks.
void qvexecCompareColumnTypes(QVExecuteContext* context, const IL2Atom* oldType, const IL2Atom* newType, int* same,
                              int* inPlace, int* shrink);
// value, of the old type, converted in place to the new type: 1, or 0 when
// the new type cannot take it.
int qvexecConvertColumnValue(QVExecuteContext* context, QVExpr* value, const IL2Atom* newType);

// The INDEXES keys of the table's indexes with a column numbered at least
// column (from 0).
std::vector<int32_t> qvexecIndexesFromColumn(QVExecuteContext* context, int32_t tableKey, uint32_t column);
// Their stored indexes dropped (stops at the first refusal, with its
// exception), and built again from the catalogue rows.
int qvexecDropStoredIndexes(QVExecuteContext* context, QVTTableHandle* handle, const std::vector<int32_t>& indexes);
int qvexecRecreateIndexes(QVExecuteContext* context, const std::vector<int32_t>& indexes);
// In the INDEXES rows: the column number oldColumn becomes newColumn
// (none: the column is gone) and every number above oldColumn is one less.
int qvexecRenumberIndexColumns(QVExecuteContext* context, const std::vector<int32_t>& indexes, uint32_t oldColumn,
                               int64_t newColumn);
