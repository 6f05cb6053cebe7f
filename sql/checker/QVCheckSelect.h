// Query specifications (SELECT with TOP/LIMIT, select list, FROM, WHERE,
// GROUP BY, HAVING, START WITH ... CONNECT BY) and the resolution of column
// references against the tables in scope, outer references included.
//
// Markers. While a SELECT is checked, IL2SelectStart (slot 1 the FROM
// descriptors, slot 2 the dependency flags), IL2ItemStart (slot 1 the
// item's mark) / IL2ItemEnd around each select item and the HAVING
// condition, and IL2SelectEnd are appended to the statement's referenced
// objects, between the columns, set functions and outer references the
// checks record there. Marks: 1 a plain column, 2 an expression without set
// function, 4 a set function, 8 an expression over set functions. The
// summary (slot 4 of the SELECT) ORs the marks with the dependency flags:
// 0x20 the query encloses an outer reference, a routine parameter or a
// session variable; 0x40 its own FROM holds the table such a reference names.
//
// Grouping. A GROUP BY item names a select-list column; a repeated item
// counts once. With GROUP BY, every column reference of the select list
// and of HAVING outside a set function must be a grouping column, or stand
// for one (semantic error 293, once). Without GROUP BY, set functions
// beside plain items are 294.
//
// Reports go on as in QVCheckExpression.h. Nodes live in the context's IL2
// zone; the parse tree of a view or CHECK definition is rewritten in place
// where `*` stands. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_CONDITION_NOT_BOOLEAN_73 = 73,  // semantic: START WITH or CONNECT BY
  QVERR_NO_VALUE_TYPE = 106,            // semantic
  QVERR_QUALIFIER_STAR = 212,           // semantic
  QVERR_CORRELATED_TABLE = 225,         // semantic, the name
  QVERR_UNKNOWN_COLUMN = 226,           // semantic, the column name
  QVERR_NOT_GROUPED = 293,              // semantic
  QVERR_SET_FUNCTIONS_MIXED = 294,      // semantic
  QVERR_FULL_TEXT_UNPARSED = 455,       // semantic, the label
  QVERR_PRIOR_MISSING = 512,            // semantic, "PRIOR"
  QVERR_LIMIT_NOT_PAIR = 8888,          // semantic
};

// Item marks and dependency flags.
enum : int32_t {
  QVMARK_ITEM_COLUMN = 1,
  QVMARK_ITEM_EXPRESSION = 2,
  QVMARK_ITEM_SET_FUNCTION = 4,
  QVMARK_ITEM_OVER_SET_FUNCTIONS = 8,
  QVSELECT_OWN_TABLE_FLAG = 0x40,
};

// kind: IL2KindSelect or IL2KindSelectDistinct.
IL2Atom* qviswCheckQuerySpecification(QVExecuteContext* context, IL1Atom* node, int kind);
IL2Atom* qviswCheckSelectList(QVExecuteContext* context, IL2Atom* fromTables, IL1Atom* node);
IL2Atom* qviswCheckSelectItem(QVExecuteContext* context, IL2Atom* tables, IL1Atom* item, int32_t position);
IL2Atom* qviswCheckGroupBy(QVExecuteContext* context, IL1Atom* items, IL2Atom* fromClause, IL2Atom* selectList,
                           int32_t markerIndex);
IL2Atom* qviswCheckHaving(QVExecuteContext* context, IL1Atom* condition, IL2Atom* selectList);
// The columns of the table a qualifier names in the current or an enclosing
// query; outer set when it is an enclosing one's. Null when none.
IL2Atom* qviswFindQualifiedColumns(QVExecuteContext* context, IL1Atom* qualifier, bool* outer, IL2Atom** table);
// A column descriptor, an IL2OuterReference, or null (nothing reported but
// 225 and 227).
IL2Atom* qviswFindColumnReference(QVExecuteContext* context, IL2Atom* tables, IL1Atom* reference, IL2Atom** table);
// Installed behind the value-expression checks: 226 when not found; records
// the column and checks the SELECT privileges.
IL2Atom* qviswCheckColumnReference(QVExecuteContext* context, IL1Atom* reference);
// Rewrites the select list of node into qualified column references of the
// FROM descriptors (nothing when the context has errors).
void qviswExpandStarInDefinition(QVExecuteContext* context, IL1Atom* node, IL2Atom* fromTables);
void qviswMarkOuterReferences(QVExecuteContext* context, int32_t lastIndex);
IL2Atom* qviswCheckConnectBy(QVExecuteContext* context, IL1Atom* node);
