// The statement dispatcher: runs one compiled statement by its kind.
//
// qvexecExecuteStatement stores the kind in the context, decides whether the
// statement's text goes to the transaction log (the log flag, 0 while the
// server bootstraps a new catalogue and for the kinds marked "cleared"),
// counts the statement in the server's activity table, calls the executor
// of its kind and, after a success, turns a failure that another thread
// has meanwhile set on the transaction into one exception of that code
// (never for COMMIT and ROLLBACK, which report it themselves).
//
// The table of kinds 49 to 376 in the source file is the one place that
// maps a compiled kind to its executor, activity class and log rule. A kind
// whose executor comes with a later part of statement execution answers
// exception 123 naming the statement; kinds outside the table run nothing,
// count as class 4 and fail without a condition.
//
// Executors return 1 for success and 0 for failure (a few pass a storage
// operation's number through: anything but 1 is a failure); the reasons are
// in the session's condition lists. The dispatcher keeps no state; it runs
// on the session's thread and takes no lock.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL2Atom;

// Classes of the server's per-minute activity table.
enum QVActivityClass : int32_t {
  QVActivitySelect = 0,
  QVActivityUpdate = 1,
  QVActivityDelete = 2,
  QVActivityInsert = 3,
  QVActivityOther = 4,
};

using QVExecutor = int (*)(QVExecuteContext* context, IL2Atom* statement);

int qvexecExecuteStatement(QVExecuteContext* context, IL2Atom* statement);
// The items of a compiled list in order: 0 at the first failure, 1 after
// an item that left the statement kind at RETURN, else 1 at the end.
int qvexecExecuteStatementList(QVExecuteContext* context, IL2Atom* list);

// SET POSITION OF ERRORS TRUE|FALSE: the token parser keeps or drops its
// token positions (the excerpt and caret tuples of a syntax error) and the
// context's detailedErrors adds or drops the detail tuples of conversion
// errors. Always 1.
int qvexecSetPositionOfErrors(QVExecuteContext* context, IL2Atom* statement);

// Puts an executor in place of the table's for a kind the table holds (null
// restores the table's); called before sessions run. False for other kinds.
bool qvexecInstallExecutor(int kind, QVExecutor executor);

// What the table says of a kind: false for a kind it does not hold.
bool qvexecStatementKindInfo(int kind, QVActivityClass* activityClass, bool* clearsLog, bool* hasExecutor);
