// CREATE VIEW checked: the new view's name, its query (checked in a nested
// context of kind 104, whose reports count for the statement), its column
// names, and whether the view can be updated through.
//
// Node 104 (slots from 1): the name (kind 90: catalog key, schema key,
// INT_MAX, the name); the view's column descriptors (copies of the query's
// result descriptors, renamed by the column list when there is one); the
// query's parse tree packed for storage; the check option (-1 none); 1 when
// the view is updatable; the checked query. While CREATE SCHEMA checks its
// elements the view is only deferred: node 104 (0, the statement's parse
// tree), checked again when the schema's elements run.
//
// A view is updatable when its query is a table name or a SELECT without
// DISTINCT whose select list holds only columns, whose FROM clause has one
// reference (a base table outside DEFINITION_SCHEMA, an updatable view, or
// a query updatable by these rules) and that has neither GROUP BY nor
// HAVING. Anything else (DISTINCT, joins, set operations, VALUES) is not.
//
// Reports: 85 a table or view of the name exists, 194 a schema the session
// user does not own, 350 a column list whose length is not the query's
// degree (no node), 241 duplicate or generated column names without a
// column list, 238 a check option on a query that cannot be updated, 273 a
// derived column set or declared local temporary table in the query, 274 a
// character column without collating sequence. Reports go on as in
// QVCheckExpression.h; nodes live in the context's IL2 zone; rows read are
// released. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_VIEW_COLUMN_NAMES = 241,      // semantic
  QVERR_VIEW_OF_TEMPORARY = 273,      // semantic, the view name
  QVERR_VIEW_NO_COLLATION = 274,      // semantic, the column name
  QVERR_VIEW_COLUMN_COUNT = 350,      // semantic
};

IL2Atom* qviswCheckCreateView(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
// The kind-90 node of a view about to be made.
IL2Atom* qviswNewViewName(QVExecuteContext* context, IL1Atom* name);
// Node 104 of the statement for the name node, or null when its query or
// its column list fails.
IL2Atom* qviswCheckViewDefinition(QVExecuteContext* context, IL1Atom* statement, IL2Atom* name);
// 1 when a view over the checked query can be updated through, else 0.
int qviswViewIsUpdatable(QVExecuteContext* context, const IL2Atom* query);
