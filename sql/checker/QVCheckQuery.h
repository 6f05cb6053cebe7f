// Query statements: a query sent as a statement with its ORDER BY
// (IL2SelectRows) and SELECT ... INTO with its targets (IL2SelectInto).
//
// Sort keys (IL2SortKey): slot 1 the 1-based ordinal of the sort column
// among the query's result columns, slot 2 the collation node (kind 54) or
// none, slot 3 the direction as parsed, slot 4 the column's descriptor,
// slot 5 zero. An expression key of a SELECT adds a hidden expression
// column to the query specification's extra sort columns (slot 6 of
// IL2QuerySpec), numbered after the select list in the order written.
// ORDER BY 0 and ORDER BY n past the column count are 301.
//
// INTO targets are the routine's variables (parameters first) or the
// session's declared variables (IL2SessionVariable: slot 1 the value
// record, 3 its index, 4 its name).
//
// Reports go on as in QVCheckExpression.h. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_ORDER_BY_POSITION = 301,  // semantic
  QVERR_ORDER_BY_TWICE = 302,     // semantic
  QVERR_UNKNOWN_VARIABLE = 430,   // semantic, the name
  QVERR_INTO_COUNT = 433,         // semantic
};

IL2Atom* qviswCheckSelectRows(QVExecuteContext* context, IL1Atom* node);
IL2Atom* qviswCheckSortSpecifications(QVExecuteContext* context, IL1Atom* list, IL2Atom* query);
// targets: the names EXECUTE IMMEDIATE gives, or null for the node's own.
IL2Atom* qviswCheckSelectInto(QVExecuteContext* context, IL1Atom* node, IL1Atom* targets);
IL2Atom* qviswCheckIntoTargets(QVExecuteContext* context, IL1Atom* names);
IL2Atom* qviswFindRoutineVariable(QVExecuteContext* context, IL1Atom* name);
IL2Atom* qviswFindSessionVariable(QVExecuteContext* context, IL1Atom* name, QVExecuteContext* allocation);
