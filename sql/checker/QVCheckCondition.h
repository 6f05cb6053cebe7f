// Search conditions: AND, OR, NOT, comparisons (also of rows and with the
// outer-join operators), IS, EXISTS, UNIQUE, quantified comparisons, MATCH,
// OVERLAPS, LIKE, IN and PRIOR, and the collation rules of comparisons and
// of || that the other checks share.
//
// Every node built here has the context's shared BOOLEAN type in slot 1.
// Comparison operators are coded 0 <, 1 <=, 2 =, 3 <>, 4 >=, 5 >, 6 *=,
// 7 =*, 8 *=* (IL2Op*). A scalar comparison's kind follows the left
// operand's type: 21 numbers (with the common integer type when there is
// one), 23 character strings (with the comparison collation), 24 CIRCA
// DATE, 18 BOOLEAN, 19 bit strings, 25 ANY TYPE; large objects have no
// comparison and give no node.
//
// OR lists. A flat OR (parse kind 287) is checked item by item; then every
// run of equality comparisons of one left operand node (the same node, not
// an equal one) against operands of other kinds, of one kind and collation,
// becomes one quantified comparison "= ANY" over a VALUES table of the
// right operands, so x = 1 OR x = 2 OR x = 3 is tested as x IN (1, 2, 3).
// A list left with one item gives that item.
//
// AND chains, which the parser builds left-deep, are checked with a loop
// rather than recursion, so a WHERE of thousands of conjuncts costs no
// stack. Outer-joined tables of one statement are collected in the
// context's seenObjects; a third table is semantic error 507.
//
// Reports go on as in QVCheckExpression.h. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_NOT_OPERAND_BOOLEAN = 21,
  QVERR_AND_LEFT_BOOLEAN = 24,
  QVERR_AND_RIGHT_BOOLEAN = 25,
  QVERR_OVERLAPS_PAIR = 29,
  QVERR_BOOLEAN_OPERATOR = 56,
  QVERR_IS_WITHOUT_TYPE = 106,
  QVERR_NO_COLLATION = 201,
  QVERR_DEGREES_DIFFER = 202,
  QVERR_OVERLAPS_DEGREE = 203,
  QVERR_OVERLAPS_NOT_DATETIME = 204,
  QVERR_OVERLAPS_KINDS = 205,
  QVERR_LIKE_NOT_CHARACTER = 208,  // "LIKE"
  QVERR_CONDITION_NOT_BOOLEAN = 209,
  QVERR_NOT_DEGREE_ONE = 216,
  QVERR_COLLATIONS_DIFFER = 232,
  QVERR_OUTER_JOIN_OPERANDS = 423,
  QVERR_OUTER_JOIN_TABLES = 507,
  QVERR_SATISFIES_PLACE = 512,  // "SATISFIES"
};

// Quantifiers of IL2QuantifiedComparison as the parser writes them.
enum : int32_t {
  QVQuantifierAny = 6,
  QVQuantifierSome = 7,
  QVQuantifierAll = 8,
};

IL2Atom* qviswCheckSearchCondition(QVExecuteContext* context, IL1Atom* condition);
// A comparison of parse kind 47 to 52 or 233 to 235.
IL2Atom* qviswCheckComparison(QVExecuteContext* context, int parseKind, IL1Atom* node);
// A scalar comparison, or null for a left type without one.
IL2Atom* qviswMakeComparison(QVExecuteContext* context, int op, IL2Atom* left, IL2Atom* right, IL2Atom* collation,
                             IL1Atom* parseNode);
// The collation of a comparison of two row values (degree 1), a list of
// them, or null; reports 202 and 217.
IL2Atom* qviswComparisonCollations(QVExecuteContext* context, IL2Atom* left, IL2Atom* right);
IL2Atom* qviswComparisonCollation(QVExecuteContext* context, const IL2Atom* a, const IL2Atom* b);
// The collation of a || result; its coercibility through coercibility
// (left unchanged where the rules say so).
IL2Atom* qviswDyadicCollation(QVExecuteContext* context, const IL2Atom* a, const IL2Atom* b, int32_t* coercibility);
IL2Atom* qviswIntegerComparisonType(QVExecuteContext* context, int leftCode, IL2Atom* leftType, IL2Atom* right);
// For execution: x = ANY (SELECT c ...) with x a numeric table or view
// column becomes an existence test (kind 12) whose SELECT tests c = x (x as
// an outer reference) first; any other quantified comparison is left as
// it is. The row-stepping code of the planner calls it.
void qvexecQuantifiedToExists(QVExecuteContext* context, IL2Atom* node);
// The SELECT depends on a row of an enclosing query (its summary flags).
constexpr int32_t QVSELECT_OUTER_ROW_FLAG = 0x20;

// The context's shared BOOLEAN type node, made when missing.
IL2Atom* qviswBooleanType(QVExecuteContext* context);
