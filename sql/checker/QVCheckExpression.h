// Value expressions: the entry that turns a parsed expression into its
// compiled node, and the typing rules every check shares.
//
// Every compiled value expression carries its data-type node (kind 51) in
// slot 1 (IL2SlotType): slot 1 the code, then, by code, precision, radix and
// scale (numbers), length, character-set node, collation node and
// coercibility (character strings), fraction digits (times), leading
// precision, start and end field and fraction digits (intervals). A node
// without a type (NULL, a CASE of NULLs) has nothing there.
//
// Dispatch. qviswCheckValueExpression checks literals, placeholders, NULLIF,
// COALESCE, COUNT, MIN and MAX, COLLATE and unary minus itself; operators,
// CAST, CASE, EXTRACT, SUM and AVG go to QVCheckOperators.h, predicates to
// the search-condition check (QVCheckCondition.h). A kind neither names is
// passed from one to the other once; the second to see it answers
// exception 123 with the parse kind's name, so the exchange never loops.
// The other built-in functions answer exception 123 until their checks
// are built.
//
// Placeholders take the values EXECUTE supplies: the context's
// executeArgumentValues (a QVArray of compiled nodes, each used once) and
// executeArgumentNodes (a QVArray of the parse nodes shown in their place).
//
// Column references and query expressions are resolved by the query
// checks (QVCheckSelect.h, QVCheckJoins.h), reached through QVQueryChecks
// so that tests of expressions can install small fakes; null restores the
// query checks. A member left null answers exception 123.
//
// Checks report and go on: each refusal adds a semantic error and the node
// is still built where one can be, so one statement reports several
// problems; the statement fails afterwards by its error count. Nodes live
// in the context's IL2 zone. One context, one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "QVNodeZones.h"

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_NOT_COMPARABLE = 217,   // semantic
  QVERR_AMBIGUOUS_COLUMN = 227, // semantic, the column name
  QVERR_NO_SUCH_PARAMETER = 444,// semantic
  QVERR_CHECK_TOO_DEEP = 487,   // semantic: an expression nested beyond the checker's bound
  QVERR_UNREADABLE_HANDLE = 51, // exception: a large-object handle that names no value
};

// Deepest nesting of operands the checker follows; a deeper tree (a chain
// of a few thousand operators, which the parser builds without recursion)
// is refused rather than run the session's stack out. AND chains are
// checked without recursion and do not count.
constexpr int32_t QVCHECK_MAX_DEPTH = 1000;

struct QVQueryChecks {
  IL2Atom* (*qviswCheckColumnReference)(QVExecuteContext* context, IL1Atom* reference);
  IL2Atom* (*qviswCheckQueryExpression)(QVExecuteContext* context, IL1Atom* query);
};
void qviswSetQueryChecks(const QVQueryChecks* checks);  // null: the query checks

IL2Atom* qviswCheckValueExpression(QVExecuteContext* context, IL1Atom* expression);
// A query expression through the query checks (exception 123 without one).
IL2Atom* qviswCheckQueryExpression(QVExecuteContext* context, IL1Atom* query);

// Slot 1 of an expression, or null; for a query used as a value (a row
// subquery, whose slot 1 is the row type) the type of its first column.
IL2Atom* qviswExpressionType(QVExecuteContext* context, const IL2Atom* expression);
// The types of every column of a row subquery's result tables, in order.
std::vector<IL2Atom*> qviswRowColumnTypes(QVExecuteContext* context, const IL2Atom* query);
// Whether values of the two types may be compared, unioned or assigned.
int qviswTypesComparable(QVExecuteContext* context, const IL2Atom* a, const IL2Atom* b);
int qviswSameCharacterSet(QVExecuteContext* context, const IL2Atom* a, const IL2Atom* b);
int qviswSameDataType(QVExecuteContext* context, const IL2Atom* a, const IL2Atom* b);
// Items of a list, the columns of a row subquery, 1 for a scalar, 0 for
// null.
int qviswDegree(const IL2Atom* node);
int qviswHasValueType(QVExecuteContext* context, const IL2Atom* node);
int qviswIsCharacterTypeNode(const IL2Atom* type);
int qviswIsCharacterExpression(QVExecuteContext* context, const IL2Atom* expression);

// Conjuncts of a chain of IL2And nodes (anything else counts as one), and
// their collection into list from index on, left subtree first; returns the
// next free index.
int qviswAndCount(const IL2Atom* node);
int qviswFlattenAnd(QVExecuteContext* context, IL2Atom* list, int index, IL2Atom* node);

// The one maker of data-type nodes: code and the parameter slots 2 to 5
// (numbers, references or zero).
IL2Atom* qviswMakeType(QVExecuteContext* context, int code, QVNodeValue p2, QVNodeValue p3, QVNodeValue p4,
                       QVNodeValue p5);
IL2Atom* qviswNumericType(QVExecuteContext* context, int code, int32_t precision, int32_t scale);
// A new CHARACTER type of length bytes in the session's SQL_TEXT character
// set with its default collation, coercible.
IL2Atom* qviswTextType(QVExecuteContext* context, int32_t length);

// Internal to the checker: the two dispatchers hand each other the kinds
// they do not name. fromOther is true when the other one sent the node.
IL2Atom* qviswCheckValueFrom(QVExecuteContext* context, IL1Atom* expression, bool fromOther);
IL2Atom* qviswCheckConditionFrom(QVExecuteContext* context, IL1Atom* condition, bool fromOther);
// Exception 123 naming what is not built yet.
void qviswNotBuilt(QVExecuteContext* context, const char* what);
