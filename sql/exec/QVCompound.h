// Executors of PREPARE, EXECUTE and DROP STATEMENT, of the compound
// statements BEGIN ... END, IF and WHILE, and of DECLARE VARIABLES, SET of a
// variable and EXECUTE IMMEDIATE.
//
// Each returns 1 when it ran (the conditions it met are counted in the
// context) and 0 when a statement it ran failed. A statement list stops at
// its first failure and after a RETURN.
//
// Prepared statements live in the session's store (QVPreparedStatements.h)
// as packed parse lists; PREPARE adds one, DROP STATEMENT empties one.
//
// EXECUTE IMMEDIATE makes a context of its own for the session (kind
// EXECUTE IMMEDIATE, which the checks of PREPARE, EXECUTE and EXECUTE
// IMMEDIATE refuse inside), hands it the caller's declared variables for
// the time of the run and takes them back (with any it declared), adds its
// condition counts and replies to the caller's, destroys it and makes the
// caller the session's current context again. A failure inside leaves the
// caller's counts raised; EXECUTE IMMEDIATE itself fails only for a null
// or empty text (exception 475). Each OUT or INOUT argument is a record of
// the run's own for the text's placeholder (INOUT starting with the
// variable's value); when the text ran without a condition, the records
// are copied back into the caller's variables before the run's zones go.
// PREPARE writes its handle to the SQL log (line "C").
//
// One context, one thread: nothing here locks.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL2Atom;

enum : int32_t {
  QVERR_EMPTY_STATEMENT_TEXT = 475,  // exception, "EXECUTE IMMEDIATE"
};

int qvexecPrepare(QVExecuteContext* context, IL2Atom* statement);
int qvexecExecutePrepared(QVExecuteContext* context, IL2Atom* statement);
int qvexecDropStatement(QVExecuteContext* context, IL2Atom* statement);
int qvexecBlock(QVExecuteContext* context, IL2Atom* statement);
int qvexecIf(QVExecuteContext* context, IL2Atom* statement);
int qvexecWhile(QVExecuteContext* context, IL2Atom* statement);
int qvexecDeclareVariables(QVExecuteContext* context, IL2Atom* statement);
int qvexecSetVariable(QVExecuteContext* context, IL2Atom* statement);
int qvexecExecuteImmediate(QVExecuteContext* context, IL2Atom* statement);

// The value record a variable node names: a routine parameter's while its
// call runs, a declared variable's entry; null when gone.
struct QVExpr;
QVExpr* qvexecVariableRecord(QVExecuteContext* context, IL2Atom* variable);
// value converted to the variable's type and copied into its record, which
// keeps its type; 0, or the conversion's error (exception 230 added).
int qvexecAssignToVariable(QVExecuteContext* context, IL2Atom* variable, QVExpr* record, QVExpr* value);
