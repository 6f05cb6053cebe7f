// Executors of stored routines: CREATE FUNCTION and CREATE PROCEDURE (the
// catalogue rows and the packed body), CALL, a function called in an
// expression (the evaluator's handler of kind 293), RETURN, and DROP
// FUNCTION and DROP PROCEDURE.
//
// A call evaluates its IN and INOUT arguments into value records of its
// own, points the parameters at them, pushes a routine context (kind 294
// for CALL, 293 for a function; it raises routineDepth) with the routine's
// schema and parameters, and checks and runs the body one statement at a
// time, so each sees the catalogue as the previous one left it. It stops at
// a failure (result 0) or after RETURN. OUT and INOUT values go back to the
// argument variables; the records are freed before the call returns. A
// function's value is what RETURN left in the caller's record (NULL when
// none ran). Calls nest at most 32 deep (exception 487 beyond). When the
// body of an outermost CALL logged rows one by one, the CALL's own text is
// not logged.
//
// CREATE writes a row of the table of routine uses for each routine its
// body's check chose (QVCheckRoutines.h); DROP deletes the routine's own
// rows and those that name it as used. Check constraints keep theirs
// through the same two functions.
//
// One context, one thread: nothing here locks.
#pragma once

#include <cstdint>
#include <vector>

struct QVExecuteContext;
struct IL2Atom;
struct QVExpr;

int qvexecCreateFunction(QVExecuteContext* context, IL2Atom* statement);
int qvexecCreateProcedure(QVExecuteContext* context, IL2Atom* statement);
int qvexecCallStoredProcedure(QVExecuteContext* context, IL2Atom* statement);
void qvexecCallStoredFunction(QVExecuteContext* context, IL2Atom* call, QVExpr* result);
int qvexecReturn(QVExecuteContext* context, IL2Atom* statement);
int qvexecDropFunction(QVExecuteContext* context, IL2Atom* statement);
int qvexecDropProcedure(QVExecuteContext* context, IL2Atom* statement);

// The rows of the table of routine uses of one user (its key and kind
// word, QVRoutineUseWord or QVRoutineUserConstraint): one per routine it
// calls, written; all of them deleted (a null kind: the rows without one,
// a trigger's). False when a row cannot be written or deleted, and, with
// exception 123, when uses are to be written to a table of uses without
// the column of the kind (a database no server has upgraded yet).
bool qvexecInsertRoutineUses(QVExecuteContext* context, int32_t userKey, const char* userKind,
                             const std::vector<int32_t>& routines);
bool qvexecDeleteRoutineUses(QVExecuteContext* context, int32_t userKey, const char* userKind);
