// The checks of the statements that change table data: INSERT (a VALUES
// list, a query or DEFAULT VALUES), the searched UPDATE and DELETE, and
// the two bulk-load forms whose work the import does: INSERT ... FROM
// '<kind>' INPUT (files) and INSERT ... FROM INPUT (options).
//
// Compiled nodes (slots in IL2Kinds.h): IL2Insert (87), IL2Update (132),
// IL2Delete (131), IL2InsertFromFile (243), IL2InsertFromInput (244) with
// its IL2ImportOption items (233). Each carries the target's table node
// (a view's when the target is an updatable view), the base table under
// it and the IL2TableConstraints bundle (QVTableConstraints.h); UPDATE's
// bundle is pruned to the keys an updated column belongs to, while its
// slot 7 keeps the primary key taken before pruning.
//
// INSERT defaults. When the insert-column list is shorter (or longer)
// than the base table's column list, slot 6 of every base column holds
// that column's checked default, or none when the column is given or has
// no default; with a list of every column no default is computed and
// slot 6 is none throughout. A DEFAULT item of a VALUES source takes its
// column's type and default (slot 2 of the IL2Default). Defaults are
// checked under the target table's own schema. A view column leads to its
// base column through slot 8 (a renamed select item is a table-column copy
// whose slot 8 leads on; the walk follows it too).
//
// The executors test the INSERT, UPDATE and DELETE privileges when they
// run; column references met here are privilege-checked where column
// references are checked. INSERT ... FROM '<kind>' INPUT and the FILE
// option of FROM INPUT name files of the server's machine: they are for
// _SYSTEM only (semantic error 355), until the import confines its paths.
//
// The context's checkList (the table scope) is set while FROM INPUT's
// options are checked and cleared afterwards; insertColumnList is set
// while a VALUES source is checked and cleared by that check. UPDATE and
// DELETE check their SET values and WHERE clause in a nested context of
// kind 132 whose scope is the target. Checks report and go on (as in
// QVCheckExpression.h); nodes live in the context's IL2 zone; the parse
// tree changes only where DEFAULT VALUES is replaced by its VALUES node.
// One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;
struct QVResolvedName;

enum : int32_t {
  QVERR_NOT_A_LIST = 101,                // semantic: COLUMNS or POSITIONS without a list
  QVERR_INSERT_COLUMN_COUNT = 124,       // semantic, the table name
  QVERR_IMPORT_VALUE_TYPE = 173,         // semantic: a column option's value of another type
  QVERR_NOT_A_COLUMN_REFERENCE = 229,    // semantic
  QVERR_INSERT_TYPE = 231,               // semantic, the column name
  QVERR_VIEW_NOT_UPDATABLE = 238,        // semantic, the table name
  QVERR_UNIQUE_NOT_INTEGER = 300,        // semantic, the column name
  QVERR_INPUT_FILE_COUNT = 385,          // semantic
  QVERR_INPUT_TARGET = 390,              // semantic
  QVERR_NO_PRIMARY_KEY_IN_ROUTINE = 469, // semantic, "UPDATE" or "DELETE"
};

// Resolves the name of a table that is to be changed: false after an
// unresolved name, an unknown table (116, not reported inside a function
// or procedure definition) or a view whose row says it is not updatable
// (238). The row in resolved is retained for the caller either way.
bool qviswResolveUpdatableTable(QVExecuteContext* context, const IL1Atom* name, QVResolvedName* resolved);

// Each: the compiled node, or null when the target cannot be resolved
// (INSERT also after errors counted before its source is checked).
IL2Atom* qviswCheckInsert(QVExecuteContext* context, IL1Atom* statement);
IL2Atom* qviswCheckSearchedUpdate(QVExecuteContext* context, IL1Atom* statement);
IL2Atom* qviswCheckSearchedDelete(QVExecuteContext* context, IL1Atom* statement);
IL2Atom* qviswCheckInsertFromFile(QVExecuteContext* context, IL1Atom* statement);
IL2Atom* qviswCheckInsertFromInput(QVExecuteContext* context, IL1Atom* statement);

// Empties the primary key, the unique keys and the foreign keys of the
// bundle that no column of targets (column descriptors, none items
// skipped) belongs to; a list whose keys all went becomes none.
void qviswPruneConstraintsForUpdate(QVExecuteContext* context, IL2Atom* constraints, const IL2Atom* targets);

// The column a view column (or a renamed copy) stands for at the end of
// its slot-8 chain: the base table's own descriptor.
IL2Atom* qviswBaseColumn(IL2Atom* column);
