// Value expressions, search conditions and query expressions: the
// productions every statement production reaches for a value, a condition
// or a query. Conventions are those of QVParseNames.h: each takes the
// execution context, reads its tokens, builds IL1 nodes in its zone, reports
// errors in the context and goes on with what it has; nothing is freed.
//
// Binding, loosest first: OR (one kind 287 node over a list of operands);
// AND (kind 43, left-associative); NOT and IS [NOT] TRUE|FALSE|UNKNOWN;
// predicates (comparisons with list operands, BETWEEN and IN rewritten,
// LIKE, IS [NOT] NULL, MATCH, OVERLAPS, EXISTS, UNIQUE, SATISFIES); + - || |;
// * / % &; a sign; COLLATE or AT; a primary. A parenthesised row of two or
// more values is a List and stops an expression before its next operator.
// On the right of a comparison, as a BETWEEN bound or an OVERLAPS operand, a
// parenthesised value of one element (not a subquery) that an operator or a
// predicate follows is the first primary of the boolean factor read there,
// so "x = (a) + 1" reads as "x = a + 1" does.
//
// Query nodes carry a level tag instead of a type in slot 1: 61 for query
// specifications, set operations and VALUES, 60 for joins and for the SELECT
// node an inner join with ON becomes. qvparseQueryTag reads it only from
// the kinds that carry it, so a name node's pointer slot never passes for one.
//
// Clause markers (QVContextNesting.h): a query specification pushes 166, its
// select list 179, its HAVING condition 134, a set function's operand 67 and
// a CONNECT BY condition 322; set functions are placed by them (errors 223,
// 224 and 267), and PRIOR is read only under 322.
//
// The IS tests are coded 1 TRUE, 0 FALSE, 2 UNKNOWN, 3 NOT UNKNOWN, 4 NULL,
// 5 NOT NULL and, because they differ from FALSE and TRUE for an UNKNOWN
// operand, 6 NOT TRUE and 7 NOT FALSE.
//
// Recursion: each row value, predicate and table reference counts one
// nesting level (QVParseSupport.h), so deep parentheses are refused with
// error 487 (a parenthesised value costs two levels); operator chains are
// loops and build left-deep trees without recursion.
//
// A signed zero is not a valid NUMERIC, so "-0" stays the literal 0.
#pragma once

#include <cstdint>

#include "QVExecuteContext.h"

struct IL1Atom;

enum : int32_t {
  QVNODE_NULL = 0,
  QVNODE_VALUE = 1,
  QVNODE_PLUS = 39,
  QVNODE_MINUS = 40,
  QVNODE_TIMES = 41,
  QVNODE_DIVIDE = 42,
  QVNODE_AND = 43,
  QVNODE_BINARY_OR = 44,
  QVNODE_NOT = 45,
  QVNODE_CONCAT = 46,
  QVNODE_LESS = 47,
  QVNODE_GREATER = 48,
  QVNODE_LESS_EQUAL = 49,
  QVNODE_GREATER_EQUAL = 50,
  QVNODE_EQUAL = 51,
  QVNODE_NOT_EQUAL = 52,
  QVNODE_IS = 55,
  QVNODE_ALL_OR_ANY = 56,
  QVNODE_COLLATE = 28,
  QVNODE_NEGATE = 126,
  QVNODE_DEFAULT = 154,
  QVNODE_VALUES = 155,
  QVNODE_CROSS_JOIN = 157,
  QVNODE_JOIN = 158,
  QVNODE_NATURAL_JOIN = 159,
  QVNODE_UNION = 160,
  QVNODE_EXCEPT = 161,
  QVNODE_INTERSECT = 162,
  QVNODE_TABLE_REFERENCE = 163,
  QVNODE_SELECT_MULTIPLE_ROWS = 164,
  QVNODE_SORT_SPECIFICATION = 165,
  QVNODE_SELECT_ALL = 166,
  QVNODE_SELECT_DISTINCT = 167,
  QVNODE_COLUMN_REFERENCE = 170,
  QVNODE_SELECT_INTO = 231,
  QVNODE_OR = 287,
  QVNODE_PRIOR = 321,
  QVNODE_HIERARCHY = 322,
  // Functions, predicates and set functions.
  QVNODE_BIT_LENGTH = 18,
  QVNODE_CHARACTER_LENGTH = 19,
  QVNODE_OCTET_LENGTH = 20,
  QVNODE_LOWER = 21,
  QVNODE_UPPER = 22,
  QVNODE_POSITION = 23,
  QVNODE_TRANSLATE = 24,
  QVNODE_CONVERT = 25,  // no production makes it
  QVNODE_TRIM = 26,
  QVNODE_SUBSTRING = 27,
  QVNODE_CAST = 29,
  QVNODE_EXISTS = 53,
  QVNODE_UNIQUE_PREDICATE = 54,
  QVNODE_MATCH = 57,
  QVNODE_LIKE = 58,
  QVNODE_IN_VALUE_LIST = 59,  // no production makes it: IN is written as = ANY
  QVNODE_OVERLAPS = 60,
  QVNODE_WHEN = 61,
  QVNODE_SIMPLE_CASE = 62,
  QVNODE_SEARCHED_CASE = 63,
  QVNODE_NULLIF = 64,
  QVNODE_COALESCE = 65,
  QVNODE_COUNT_ALL = 66,
  QVNODE_COUNT = 67,  // AVG, SUM, MIN and MAX follow in that order
  QVNODE_AVG = 68,
  QVNODE_SUM = 69,
  QVNODE_MIN = 70,
  QVNODE_MAX = 71,
  QVNODE_TIME_WITH_ZONE = 81,
  QVNODE_CURRENT_USER = 127,
  QVNODE_SESSION_USER = 128,
  QVNODE_SYSTEM_USER = 129,
  QVNODE_CURRENT_CATALOG = 130,
  QVNODE_CURRENT_DATE = 131,
  QVNODE_CURRENT_SCHEMA = 132,
  QVNODE_CURRENT_TIME = 133,
  QVNODE_CURRENT_TIMESTAMP = 134,
  QVNODE_EXTRACT = 135,
  QVNODE_SERVER_NAME = 186,
  QVNODE_USER_VALUE = 197,
  QVNODE_GROUP_VALUE = 198,
  QVNODE_PRIVILEGES = 199,
  QVNODE_BIT_AND = 208,
  QVNODE_PASSWD = 209,
  QVNODE_STAR_EQUALS = 233,
  QVNODE_EQUALS_STAR = 234,
  QVNODE_STAR_EQUALS_STAR = 235,
  QVNODE_INDEX_EQUALS = 240,
  QVNODE_INDEX = 241,
  QVNODE_SATISFIES = 263,
  QVNODE_RANK = 264,
  QVNODE_DETAILS = 265,
  QVNODE_INDEX_IN = 268,
  QVNODE_ABS = 289,
  QVNODE_SIGN = 290,
  QVNODE_TZ_DATA = 291,
  QVNODE_MOD = 302,
  QVNODE_BAR = 311,
  QVNODE_BACKUP_SIZE = 316,
  QVNODE_IDENTITY = 318,
};

// IS test codes (slot 2 of kind 55).
enum : int32_t {
  QVIS_FALSE = 0,
  QVIS_TRUE = 1,
  QVIS_UNKNOWN = 2,
  QVIS_NOT_UNKNOWN = 3,
  QVIS_NULL = 4,
  QVIS_NOT_NULL = 5,
  QVIS_NOT_TRUE = 6,
  QVIS_NOT_FALSE = 7,
};

// Level tags of query nodes.
enum : int32_t {
  QVQUERY_TABLE_LEVEL = 60,
  QVQUERY_QUERY_LEVEL = 61,
};

// Clause markers pushed or read here.
enum : int32_t {
  QVMARK_SET_FUNCTION = 67,
  QVMARK_DOMAIN = 88,
  QVMARK_HAVING = 134,
  QVMARK_INSERT_SOURCE = 136,
  QVMARK_QUERY_SPECIFICATION = 166,
  QVMARK_SELECT_LIST = 179,
  QVMARK_CONNECT_BY = 322,
};

// ---- Value expressions
IL1Atom* qvparseValueFactor(QVExecuteContext* context);
// A value expression whose first primary is read already: its COLLATE or AT
// suffix, then the operators that follow. The primary itself when none does.
IL1Atom* qvparseValueExpressionAfter(QVExecuteContext* context, IL1Atom* primary);
IL1Atom* qvparseNameOrCall(QVExecuteContext* context);
IL1Atom* qvparseRowValueList(QVExecuteContext* context);
IL1Atom* qvparseCase(QVExecuteContext* context);
IL1Atom* qvparseTrim(QVExecuteContext* context);
IL1Atom* qvparseExtract(QVExecuteContext* context);
IL1Atom* qvparseSetFunction(QVExecuteContext* context, uint16_t token);
IL1Atom* qvparseIndexIn(QVExecuteContext* context, IL1Atom* indexName);
IL1Atom* qvparseTimeZone(QVExecuteContext* context);
IL1Atom* qvparseRowValue(QVExecuteContext* context);
IL1Atom* qvparseConstantValue(QVExecuteContext* context);
IL1Atom* qvparseLiteralValue(QVExecuteContext* context);
// Entered at the "(" of a call: the arguments, kind 221.
IL1Atom* qvparseRoutineCall(QVExecuteContext* context, IL1Atom* name, IL1Atom* specificName);
// After the word NEW_UID: kind 280.
IL1Atom* qvparseNewUid(QVExecuteContext* context);

// ---- Full-text predicates and functions, entered with "(" next.
IL1Atom* qvcmplSatisfies(QVExecuteContext* context);
IL1Atom* qvcmplRank(QVExecuteContext* context);
IL1Atom* qvcmplDetails(QVExecuteContext* context);

// ---- Search conditions (qvparseSearchCondition is in QVParseSupport.h)
IL1Atom* qvparseBooleanFactor(QVExecuteContext* context);
IL1Atom* qvparsePredicate(QVExecuteContext* context);
IL1Atom* qvparseInPredicate(QVExecuteContext* context, IL1Atom* left, int negated);

// A VALUES node (tag 61) whose rows are one-item lists of the list's values;
// each dynamic parameter among them is semantic error 222.
IL1Atom* qvparseValuesOfList(QVExecuteContext* context, IL1Atom* list);

// ---- Query expressions
IL1Atom* qvparseQueryExpression(QVExecuteContext* context);
IL1Atom* qvparseIntersectChain(QVExecuteContext* context, IL1Atom* left);
// The set operations that follow a query expression's first operand, read
// already as left: its INTERSECT chain, then UNION and EXCEPT.
IL1Atom* qvparseSetOperations(QVExecuteContext* context, IL1Atom* left);
// The joins that follow a parenthesised joined table, read already as table
// (what a table reference makes of it, then its joins).
IL1Atom* qvparseJoinsAfterTable(QVExecuteContext* context, IL1Atom* table);
IL1Atom* qvparseQueryPrimary(QVExecuteContext* context);
IL1Atom* qvparseQuerySpecification(QVExecuteContext* context);
IL1Atom* qvparseSelectList(QVExecuteContext* context);
IL1Atom* qvparseTableValueConstructor(QVExecuteContext* context);
IL1Atom* qvparseTableReference(QVExecuteContext* context);
IL1Atom* qvparseJoinedTable(QVExecuteContext* context, IL1Atom* left);
IL1Atom* qvparseQualifiedJoin(QVExecuteContext* context, IL1Atom* left);
IL1Atom* qvparseCorresponding(QVExecuteContext* context);
// After INTO: ":" name targets (kind 224), null when no ":" follows.
IL1Atom* qvparseIntoList(QVExecuteContext* context);
// After SELECT UNIQUE: kind 96.
IL1Atom* qvparseSelectUnique(QVExecuteContext* context);
// After SELECT PRIMARY: KEY FROM table, kind 187.
IL1Atom* qvparseSelectPrimaryKey(QVExecuteContext* context);
IL1Atom* qvparseSortSpecificationList(QVExecuteContext* context, IL1Atom* query);

// ---- Node helpers
// The level tag of a query node (kinds 155, 157-162, 166, 167), else 0.
int32_t qvparseQueryTag(const IL1Atom* node);
// The type slot of a value node, -1 for a kind without one.
int32_t qvparseTypeSlot(const IL1Atom* node);
