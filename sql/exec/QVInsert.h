// INSERT (compiled kind 87): new rows of the target table from a VALUES
// list or a query, the named columns from the source and the others from
// their defaults, the constraints checked, the view's check option tested,
// the statement reply.
//
// The source is read whole before the first row is made: its values are
// converted to their columns' types and copied, so a query over the target
// table reads only the rows it had, and a value that cannot be converted
// fails the statement (its exception and 485 "Column = <name>") before any
// row of it is stored. A row that cannot be made, a value that cannot be
// stored (its exception and 485) and a violated constraint fail the
// statement; the rows made before stay in the transaction, which the
// session rolls back after a failed list.
//
// Reply: "<status>$rows=1$rindex=<row id>$stmt=INSERT" for one row,
// "<status>$rows=<n>$stmt=INSERT" otherwise (also for none). Triggers,
// full-text indexes and literal log statements go through the hooks of
// QVDataChangeHooks.h. One context, one thread; the rows belong to the
// context's transaction.
#pragma once

struct QVExecuteContext;
struct IL2Atom;

// 1 on success; 0 on failure; -1 when a new row could not be made.
int qvexecInsert(QVExecuteContext* context, IL2Atom* statement);
