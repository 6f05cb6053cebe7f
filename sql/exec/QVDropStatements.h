// DROP TABLE, ALTER TABLE ... DROP COLUMN and DROP CONSTRAINT with what
// depends on them, and the table and column renames.
//
// Dependents go without asking (the checker refused RESTRICT already:
// 258, 278, 100 "DROP COLUMN"): views that use the table or column, and
// the views that use those, in turn; triggers of the table and triggers
// that use it; CHECK constraints that use it; the table's constraints, and
// every FOREIGN KEY that references a dropped primary or unique key;
// indexes; privileges. Views are dropped over a work list, not by
// recursion. A dropped base table's storage table is dropped with the
// statement's transaction (qvtDropTable): its files go in the same storage
// commit as its catalogue rows. A temporary table takes the instances of
// every session with it (QVTemporaryTables.h).
//
// DROP COLUMN renumbers what names columns by position: the COLUMNS
// positions after it, and the column numbers of the INDEXES rows; stored
// indexes over later columns are dropped before the physical column goes
// and built again from their catalogue rows afterwards, so they key the
// same columns under their new numbers.
//
// A rename changes only the name column: views, triggers and defaults that
// name the old name keep their stored text.
//
// Everything is written in the statement's transaction; a failure part-way
// leaves the rows deleted so far to the statement's rollback. One context,
// one thread; the privilege cache entries of the table are flushed (the
// cache's own mutex).
#pragma once

#include <cstdint>

struct IL2Atom;
struct QVExecuteContext;
struct QVTRow;

int qvexecDropTable(QVExecuteContext* context, IL2Atom* statement);
int qvexecDropTableByKey(QVExecuteContext* context, int32_t tableKey);
int qvexecDropColumn(QVExecuteContext* context, IL2Atom* statement);
int qvexecDropTableConstraint(QVExecuteContext* context, IL2Atom* statement);
int qvexecRenameTable(QVExecuteContext* context, IL2Atom* statement);
int qvexecRenameColumn(QVExecuteContext* context, IL2Atom* statement);
// A view (by its TABLES key) and every view that uses it, with their rows.
int qvexecDropViewCascade(QVExecuteContext* context, int32_t viewTableKey);
// A trigger's rows (TRIGGERS and its usage rows).
int qvexecDropTriggerByKey(QVExecuteContext* context, int32_t triggerKey);
// The live catalogue row of the slot's table with that key, fetched with
// write access (released by the caller); null when missing or after the
// exception of a refused access.
QVTRow* qvexecCatalogueRowForUpdate(QVExecuteContext* context, int32_t slot, int32_t key);
