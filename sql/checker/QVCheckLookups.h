// Look-ups the query, definition and EXTRACT checks share: a column by name
// among descriptors, table and view names, the catalog and schema of a
// name, and the walk over the statement's referenced objects that skips nested query scopes. (The key
// columns of an index row wait for the index statements, which lay down how
// a row holds its column list.)
//
// Names compare under the identifier rule. Unknown names are semantic
// errors with the name as text; keys that are not found are INT_MAX.
// Rows read are released before returning unless a result says it hands
// one over. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;
struct QVResolvedName;

enum : int32_t {
  QVERR_UNKNOWN_LOCAL_TABLE = 210,  // semantic, the name
  QVERR_UNKNOWN_VIEW = 347,         // semantic, the name
  QVERR_NOT_A_VIEW = 406,           // semantic, the name
};

// The column descriptor of the list (items may be null) whose name (slot 4)
// is name; with several, the last and semantic error 227.
IL2Atom* qviswFindColumn(QVExecuteContext* context, const IL2Atom* columns, const char* name);
// Columns of all the table descriptors of a list.
int qviswColumnCount(const IL2Atom* tables);
// 1 when the name resolves to a table or view: a qualified name in the
// tables table (else 116), a local temporary table under the session's
// pseudo schema (else 210). The row in resolved is retained for the caller.
int qviswResolveTableName(QVExecuteContext* context, const IL1Atom* name, QVResolvedName* resolved);
// 1 when a qualified name resolves to a view (347 unknown, 406 not a view);
// other name kinds are 347.
int qviswResolveViewName(QVExecuteContext* context, const IL1Atom* name, QVResolvedName* resolved);
// The index of the first referenced object of the kind from from up to to
// (not included), skipping nested SELECT scopes; to when there is none.
int qviswSkipNestedScope(QVExecuteContext* context, int from, int to, int kind);
// The catalog a name gives, or the session's without one; unknown: 63 and
// INT_MAX.
int32_t qviswCatalogKey(QVExecuteContext* context, const IL1Atom* catalogName);
// The schema of that name in the catalog; INT_MAX without a report when the
// catalog is INT_MAX, the name is null or there is no such schema.
int32_t qviswSchemaKey(QVExecuteContext* context, int32_t catalogKey, const IL1Atom* schemaName);
// The IL2ObjectName of a table GRANT and REVOKE name, or null when the name
// does not resolve.
IL2Atom* qviswCheckGrantTableName(QVExecuteContext* context, const IL1Atom* name);
