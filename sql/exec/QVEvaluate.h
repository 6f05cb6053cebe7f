// Expression evaluation: one compiled node into one value record.
//
// qvexecEvaluateExpression clears the record, dispatches on the node's kind
// through one table (QVEvalDispatch.cpp) and hands the node to its handler;
// a kind without a handler adds exception 123 and leaves a non-null FALSE
// value with convStatus 123. Handlers evaluate their operands through the
// same entry, so evaluation recurses down the compiled tree.
//
// Modules: QVEvalDispatch (the table, literals, lists, column references),
// QVEvalArithmetic (+ - * / %, ABS, negation, & |, interval * and /),
// QVEvalCompare (comparisons, rows, IS NULL, LIKE), QVEvalLogic (AND, OR,
// NOT, IS, CASE, NULLIF, COALESCE), QVEvalStrings (||, SUBSTRING, POSITION,
// TRIM), QVEvalConvert (qvexecConvertValue and CAST), QVEvalDateTime (date
// arithmetic, EXTRACT, AT TIME ZONE, TZ_DATA, CIRCA), QVEvalFunctions
// (lengths, translations, SIGN, COLLATE, set functions, AVG) and
// QVEvalSessionValues (current date and time, session names, row values,
// NEW_UID, DEFAULT, VALUE, variables).
//
// Truth values follow Kleene's logic: a null BOOLEAN value is UNKNOWN; FALSE
// AND x is FALSE and TRUE OR x is TRUE whichever side comes first. Predicate
// results are not null; their truth says UNKNOWN.
//
// Errors are exception conditions on the context; evaluation never stops a
// statement. A failed handler leaves a null value whose convStatus holds
// the error number. Results that need new bytes (a concatenation, a
// converted text) are allocated in the context's IL2 zone, released with the
// statement. Column references and subqueries reach rows through the table
// interfaces; while those are not built they answer exception 123 (values
// of the current row go through QVEvalFunctions.h's services).
//
// One context, one thread; nothing is locked.
#pragma once

#include <cstdint>

#include "QVExecValues.h"

struct IL2Atom;
struct QVArray;
struct QVExecuteContext;
struct QVTableInterface;

enum : int32_t {
  QVERR_NOT_EVALUABLE = 123,
  QVERR_OUT_OF_RANGE = 230,
  QVERR_DIVISION_BY_ZERO = 237,
  QVERR_STRING_TRUNCATED = 239,
  QVERR_CHARACTER_TOO_LONG = 240,
  QVERR_BITS_PADDED = 245,
  QVERR_LIKE_ESCAPE = 290,
  QVERR_LIKE_PATTERN = 291,
  QVERR_ROW_SUBQUERY_ROWS = 303,
  QVERR_DATETIME_VALUE = 311,
  QVERR_DATETIME_TRUNCATED = 312,
  QVERR_DOMAIN_CHECK = 313,
  QVERR_SUBSTRING_LENGTH = 353,
  QVERR_TRIM_CHARACTER = 365,
};

// Leaves the value in result (cleared first); errors go to the context.
void qvexecEvaluateExpression(QVExecuteContext* context, IL2Atom* node, QVExpr* result);
// The same, as the evaluator seam of QVExecValues.h wants it: 0, or the
// result's convStatus.
int qvexecEvaluateNode(QVExecuteContext* context, IL2Atom* node, QVExpr* result);
// Installs qvexecEvaluateNode as the evaluator of the literal handlers.
void qvexecInstallEvaluator();

// Converts value to the type node's type into result (cleared first).
// assignment 1 applies the storing rules (CHARACTER trimmed of blanks,
// NUMERIC rounded), 0 those of CAST. Returns result->convStatus: 0, or the
// error added (230 out of range, 239 truncated, 311 a bad date or time
// text, 3 a bad bit text, 6 an empty one, 240 bits too short for BIT); a
// completion (312 a text kept longer than the target, 245 bits padded) keeps
// the value, goes to the session's list and leaves convStatus 0. A
// number that does not fit an integer type leaves the decimal status (3)
// in convStatus as well as exception 230.
// ANY TYPE targets keep the value with its actual type and parameters; an
// ANY TYPE value goes as its actual type when qvexecIsAssignable allows,
// else the result is null with convStatus 5.
int qvexecConvertValue(QVExecuteContext* context, QVExpr* value, const IL2Atom* targetType, QVExpr* result,
                       int assignment);
// 1 when a value of the actual type may be assigned to the target type.
int qvexecIsAssignable(int32_t actual, int32_t target);

// Three-way comparison of two loaded, non-null values under a collation id
// (-1: collation 0). Returns 0 with the order in cmp, or -1 when the two
// cannot be compared.
int qvexecCompareValues(QVExecuteContext* context, QVExpr* left, QVExpr* right, int32_t collationId, int32_t* cmp);
// The collation id of a collation node (kind 54), -1 for none.
int32_t qvexecCollationId(const IL2Atom* collation);
// The WHERE components of a table interface, AND-ed in array order (null
// entries skipped), each evaluated while the interface is the context's
// whereTableInterface: the result is BOOLEAN, TRUE for an empty or null
// array, FALSE or UNKNOWN (a null value counts as UNKNOWN) from the first
// component that is not TRUE. An evaluation error stops there and leaves a
// null result whose convStatus holds the error.
void qvexecWhereClause(QVExecuteContext* context, const QVArray* predicates, QVExpr* result,
                       QVTableInterface* tableInterface);
// UNKNOWN for a null value, else its truth.
uint8_t qvexecTruthOf(const QVExpr* value);
