// Checks of the compound statements (BEGIN ... END, IF, WHILE) and of the
// dynamic ones (PREPARE, EXECUTE, DROP STATEMENT).
//
// A block whose body holds schema or transaction statements is not checked
// here: its node keeps the parse list, and the executor checks and runs its
// statements one at a time, so each sees the catalogue the previous one
// left. Otherwise the body is checked as a statement list one nesting level
// lower, so that the block adds no level of its own.
//
// PREPARE checks only a leading query with ORDER BY (for its result
// description, with WHERE, ON, GROUP BY and HAVING skipped); the executor
// stores the parse list. EXECUTE unpacks the stored list, checks its
// arguments into the context's placeholder lists, checks the statements
// (each "?" takes the next argument once) and clears the lists again.
//
// Reports go to the session's lists and the node is built unless said
// otherwise; nothing is allocated outside the context's zones. One context,
// one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_DYNAMIC_INSIDE_DYNAMIC = 12,  // semantic: PREPARE, EXECUTE or EXECUTE IMMEDIATE inside EXECUTE IMMEDIATE
  QVERR_ARGUMENTS_UNUSED = 26,        // semantic, "used/given"
  QVERR_UNKNOWN_HANDLE = 443,         // semantic: no prepared statement of that handle
};

// Whether a statement list holds, at any depth of IF, WHILE and BEGIN ...
// END, a statement that defines schema objects or ends the transaction.
bool qviswSchemaStatementsIn(const IL1Atom* list);

IL2Atom* qviswCheckBlock(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckIf(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckWhile(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckPrepare(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
// Null for an unknown handle (443).
IL2Atom* qviswCheckExecute(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckDropStatement(QVExecuteContext* context, IL1Atom* statement, int compiledKind);

// Whether the statement is checked inside a statement text that EXECUTE
// IMMEDIATE runs.
bool qviswInsideExecuteImmediate(QVExecuteContext* context);
