// SELECT ... INTO (compiled kind 306): the first row of a query assigned to
// routine parameters or session variables.
//
// Without a row every target becomes NULL and completion condition 250 is
// added; with more than one the first row's values are kept and exception
// 303 is added. A value that cannot be converted to its target's type adds
// its exception (230 and the like) and leaves that target as it was. The
// targets' value records belong to the routine call or to the context's
// variable array. One context, one thread.
#pragma once

struct QVExecuteContext;
struct QVExpr;
struct IL2Atom;

// 1, or 0 when the query's interface cannot be made or prepared.
int qvexecSelectInto(QVExecuteContext* context, IL2Atom* statement);
// A target's value record: a routine parameter's (kind 292, slot 7), else
// the session variable named by slot 4 in the context's variable array;
// null when it has none.
QVExpr* qvexecTargetValue(QVExecuteContext* context, IL2Atom* target);
