// Built-in functions, niladic functions and special operators: their
// argument rules, result types and compiled nodes. qviswCheckValueExpression
// hands every such parse kind to qviswCheckFunction.
//
// Each check checks its operands as value expressions, tests their types,
// reports a refusal as a semantic error and still builds its node (only
// SUBSTRING of an operand that is neither character nor bit string returns
// none), so one statement reports every problem.
//
// Niladic user and date-time functions are refused inside a stored check
// constraint (an enclosing context of the check-definition kind): their
// value would differ between the rows a constraint tests.
//
// INDEX, INDEX = and INDEX IN name a table reference of the query
// (qviswRowIndexTable): its place in the current query's FROM list, found
// by correlation name or table name; 0 when the query has one table and no
// name is given.
//
// Completion conditions (351, 309) are reported by statement execution, a
// layer above: it installs its reporter with qviswSetCompletionReporter when
// it installs the evaluator; without one they go unreported.
//
// One context, one thread; nodes live in the context's IL2 zone.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_FUNCTION_NOT_CHARACTER = 62,   // "CHARACTER"
  QVERR_ZONE_OPERAND = 69,
  QVERR_ZONE_INTERVAL = 70,
  QVERR_ZONE_NAME = 164,
  QVERR_INDEX_VALUE = 173,
  QVERR_INDEX_IN_COLUMNS = 202,  // INDEX IN over a query of more than one column
  QVERR_ROW_INDEX_NAMED = 480,   // a table named where the scope is one table, the name
  QVERR_ROW_INDEX_TABLE = 481,   // no one FROM reference of that name
  QVERR_FUNCTION_ARGUMENT = 208,
  QVERR_NIL_USER_IN_CHECK = 270,
  QVERR_NIL_DATETIME_IN_CHECK = 271,
  QVERR_TRANSLATE_OPERAND = 307,
  QVERR_TRANSLATE_CHARACTER_SET = 308,
  QVERR_NO_UPPER_TRANSLATION = 309,   // completion
  QVERR_NO_LOWER_TRANSLATION = 351,   // completion
  QVERR_SUBSTRING_OPERAND = 352,
  QVERR_POSITION_CHARACTER_SET = 367,
  QVERR_FUNCTION_OPERAND = 368,
  QVERR_FULLTEXT_LITERAL = 454,
  QVERR_RANK_CONTEXT = 460,
  QVERR_DETAILS_CONTEXT = 461,
};

using QVCompletionReporter = void (*)(QVExecuteContext* context, int32_t number);
// Set before sessions run.
void qviswSetCompletionReporter(QVCompletionReporter reporter);

// 1 for the parse kinds qviswCheckFunction checks.
int qviswIsFunctionKind(int parseKind);
IL2Atom* qviswCheckFunction(QVExecuteContext* context, IL1Atom* node);
// An UPPER parse node (its operand in child 2); the user checks wrap a
// name's expression in one and check it here.
IL2Atom* qviswCheckUpper(QVExecuteContext* context, IL1Atom* node);
// The table reference INDEX names, as a member number of the query's
// table interface; none (0x7FFFFFFF) while the query checks are not built.
int32_t qviswRowIndexTable(QVExecuteContext* context, IL1Atom* name);
// INDEX [(name)] IN (query or values): an IL2RowIndexIn of the reference's
// number, the query (one column comparable with INT, else 202 or 173) and
// the INT type its values are taken as.
IL2Atom* qviswCheckRowIndexIn(QVExecuteContext* context, IL1Atom* node);
