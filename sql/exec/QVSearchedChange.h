// The searched UPDATE (compiled kind 132) and DELETE (kind 131): the rows
// the statement's table interface qualifies are collected first and then
// changed or removed, so a change never makes a row qualify again or lose
// its place among the rows still to come.
//
// UPDATE evaluates the new values with each row current, converts them to
// their columns' types (a value that cannot be converted fails the
// statement: its exception and 485 "Column = <name>", and that row keeps
// its values), stores them, checks the constraints the bundle kept for the
// changed columns, tests a view's check option against the UPDATE's
// interface made again, and applies the update rules of the foreign keys
// that reference the keys the rows held before (QVReferentialActions.h). Reply "<status>$rows=<n>$stmt=UPDATE"; no row:
// completion condition 250.
//
// DELETE of a base table without WHERE that no foreign key references
// removes every row at once (the row count of the table is the reply's);
// otherwise the qualifying rows are removed and the delete rules of the
// foreign keys that reference the keys they held are applied. Reply "<status>$rows=<n>$stmt=DELETE"; no row:
// completion condition 250 and no reply.
//
// A row lock refused (or any doom of the transaction) while the rows are
// collected or changed fails the statement with that exception alone: no
// row count and no 250, which would read as a statement that ran. The
// rows changed before a failure stay in the transaction, which the
// session rolls back after a failed list. Triggers, full-text indexes and
// literal log statements go through QVDataChangeHooks.h. One context, one
// thread; the rows belong to the context's transaction.
#pragma once

struct QVExecuteContext;
struct IL2Atom;
struct QVTRow;

int qvexecSearchedUpdate(QVExecuteContext* context, IL2Atom* statement);
int qvexecSearchedDelete(QVExecuteContext* context, IL2Atom* statement);
// The same for one given row of the statement's table (a cursor's current
// row) in place of the rows the statement's WHERE qualifies: the same
// privileges, constraints, NO ACTION tests and referential actions. The
// DELETE of one row adds no reply.
int qvexecUpdateRows(QVExecuteContext* context, IL2Atom* statement, QVTRow* only);
int qvexecDeleteRows(QVExecuteContext* context, IL2Atom* statement, QVTRow* only);
