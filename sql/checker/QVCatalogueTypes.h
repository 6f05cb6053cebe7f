// Data types, defaults and index columns as the catalogue holds them: the
// data-type descriptor rows of an object, the type node of a descriptor, a
// column's checked default and the column lists of a table's indexes.
//
// Rows and row sets returned are retained for the caller (qvtReleaseRow,
// qvtrsRelease). Nodes live in the context's IL2 zone. One context, one
// thread; nothing is locked.
#pragma once

#include <cstdint>

struct IL1Atom;
struct IL2Atom;
struct QVArray;
struct QVExecuteContext;
struct QVTRow;
struct QVTRowSet;

enum : int32_t {
  QVERR_UNKNOWN_TYPE_CODE = 370,  // exception: a descriptor's code is none of 0 to 25
  QVERR_COLUMN_ROW_MISSING = 373, // exception
};

// The first descriptor of an object in index 0 order (a NULL second key
// first, then ascending), or null.
QVTRow* qvcatDataTypeDescriptorOf(QVExecuteContext* context, int32_t objectKey);
// The descriptor whose key is descriptorKey; the table opened for writing
// with update.
QVTRow* qvcatDataTypeDescriptorRow(QVExecuteContext* context, int32_t descriptorKey, int update);
// Every descriptor of an object (a table's: one per column), or null.
QVTRowSet* qvcatDataTypeDescriptorsOf(QVExecuteContext* context, int32_t objectKey);
// The type of the descriptor that column 4 of row names (a column's or a
// routine parameter's).
IL2Atom* qvcatDataTypeOfRow(QVExecuteContext* context, QVTRow* row);

// The type node of a descriptor row; null without a row and, after
// exception 370, for a code outside 0 to 25. A character type without a
// collation gets its character set's default collation.
IL2Atom* qviswDataTypeFromDescriptor(QVExecuteContext* context, QVTRow* descriptor);

// The collation a CHARACTER or VARCHAR column of a new storage table sorts
// by: the type's collation (slot 4), else the default collation of its
// character set (slot 3); INT_MAX for other types or when neither is found.
int32_t qvcatStorageCollation(QVExecuteContext* context, const IL2Atom* type);

// A column's stored default, or its domain's, unpacked into the context's
// zone and checked; the parse tree through parseTree when given. Null
// without one (no condition), and after exception 373 when the column's row
// is missing. A stored tree that does not unpack is refused with the
// message "Damaged default of column <key>" logged and null.
IL2Atom* qvcatColumnDefault(QVExecuteContext* context, int32_t columnKey, IL1Atom** parseTree);

// One array per index of the table (rows of the indexes table in row order),
// each holding the column keys of the index at position - 1 as value slots
// (qvaValueAtIndex; INT_MAX for a position no row fills). The outer array
// owns the inner ones. Null when the table has no index.
QVArray* qvcatIndexColumnLists(QVExecuteContext* context, int32_t tableKey);
