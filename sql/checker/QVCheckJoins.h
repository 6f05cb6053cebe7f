// Query expressions: the check of every parse kind a query can take (a
// table name, VALUES, the joins, UNION, EXCEPT and INTERSECT, and through
// QVCheckSelect.h a SELECT), the FROM clause, and the helpers every query
// node relies on: flattening and copying table descriptors, the common type
// of two columns, conjuncts, and the pairing of columns by USING, NATURAL,
// CORRESPONDING and position.
//
// Every query node keeps a row type (kind 51, code 62) in slot 1 and its
// result as a list of table descriptors in slot 2 (IL2Kinds.h names the
// other slots). Merged columns of USING and NATURAL joins are copies of
// the left column (kind 32) with the common type, slot 8 the left and slot
// 9 the right column. Descriptors of the two sides are copied before a join
// changes their column lists, so a table node is never changed by a join.
//
// Paired columns take the common type of QVCheckOperators.h.
//
// Checks report and go on (QVCheckExpression.h); a FROM entry whose check
// added an error or an exception is dropped from the clause. Nodes live in
// the context's IL2 zone. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_CORRESPONDING_NONE = 100,  // semantic, "UNION|EXCEPT|INTERSECT"
  QVERR_NOT_A_QUERY = 131,         // semantic
  QVERR_VALUES_DEGREE = 211,       // semantic, "VALUES"
  QVERR_USING_COLUMN = 215,        // semantic, the column name
};

// Queries nested deeper than this (joins of joins, views of views,
// subqueries) are semantic error 487, as deep expressions are.
constexpr int32_t QVCHECK_MAX_QUERY_DEPTH = 100;

// The query checks' entry (installed behind qviswCheckQueryExpression,
// QVCheckExpression.h): the compiled node of a query expression, or null.
IL2Atom* qviswQueryExpressionCheck(QVExecuteContext* context, IL1Atom* query);
IL2Atom* qviswCheckFromClause(QVExecuteContext* context, IL1Atom* references);
IL2Atom* qviswCheckJoinOn(QVExecuteContext* context, IL2Atom* left, int32_t joinType, IL2Atom* right,
                          IL1Atom* condition);
// For a list node the list of its checked items, else the checked query.
IL2Atom* qviswCheckValuesOrQuery(QVExecuteContext* context, IL1Atom* node);

// One list of the columns of all descriptors (a copy of the only list when
// there is one).
IL2Atom* qviswFlattenColumns(QVExecuteContext* context, const IL2Atom* tables);
// A copy of the descriptor whose columns are kind-32 copies standing for
// the originals (slot 8), slot 9 empty.
IL2Atom* qviswCopyTableDescr(QVExecuteContext* context, const IL2Atom* table);
// A derived table descriptor (class 1) over columns, with an optional
// correlation name node.
IL2Atom* qviswDerivedTable(QVExecuteContext* context, IL2Atom* columns, IL2Atom* correlationName);
// A new row type node (kind 51, code 62).
IL2Atom* qviswRowType(QVExecuteContext* context);
// The leaves of a tree of IL2And nodes, a one-item list otherwise; null for
// null.
IL2Atom* qviswConjuncts(QVExecuteContext* context, IL2Atom* condition);
// The type of a value: its expression type, or for a query standing as a
// value (a scalar subquery) the type of its first result column.
IL2Atom* qviswScalarType(QVExecuteContext* context, const IL2Atom* value);
// Columns of a query node's result descriptors (slot 2), counted table after
// table; for lists their items, for other nodes 1.
int qviswQueryDegree(const IL2Atom* node);

// Pairing (USING, CORRESPONDING, position). Condition, when given, receives
// the conjuncts of the equalities built.
IL2Atom* qviswJoinUsingColumns(QVExecuteContext* context, IL2Atom* left, IL2Atom* right, IL1Atom* names,
                               IL2Atom** condition);
IL2Atom* qviswCorrespondingByColumns(QVExecuteContext* context, IL2Atom* left, IL2Atom* right, IL1Atom* names,
                                     IL2Atom** condition);
IL2Atom* qviswCorrespondingColumns(QVExecuteContext* context, IL2Atom* left, IL2Atom* right);
IL2Atom* qviswSetOperationColumns(QVExecuteContext* context, IL2Atom* left, IL2Atom* right, int count);
void qviswDumpTableDescriptors(const char* title, const IL2Atom* tables);
