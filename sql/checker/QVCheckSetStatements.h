// The SET statements of sessions, transactions and the server checked: the
// session's catalog, names and schema, transaction modes, the reply
// settings, the server-wide limits and logs that only _SYSTEM changes, the
// per-table cache settings and TEST AND SET LOCKING ON. (SET TIME ZONE, SET
// COMMIT, SET POSITION OF ERRORS and SET CONSTRAINTS are checked at the
// entry, QVCheckStatement.cpp and QVCheckSetConstraints.h.)
//
// Every check builds its node, also after a report: the reports stop the
// statement (the caller looks at the context's counts). Order of tests, so
// that a statement with several faults reports them in one order: the value
// expression, then its type, then the _SYSTEM test; SET COPY SQL LOG TO
// CONSOLE makes the _SYSTEM test before its condition.
//
// Nodes (slots from 1): 133 SET CATALOG, 200 SET NAMES, 202 SET TIME ZONE,
// 321 SET MAX FETCH SIZE, 341 SET CONNECTION MAX TO, 277 SET PASSWD, 278 SET
// DATABASE ID, 279 SET DATABASE TRANSACTION: the checked value. 137 SET
// SCHEMA: the value (none for a schema name) and the schema key (INT_MAX
// when the executor evaluates the value). 140 SET TRANSACTION: the three
// mode words and the diagnostics size or none. 342 SET COPY SQL LOG TO
// CONSOLE: the checked condition. 322 SET SQL IN USAGE: the flag and 1 for
// GLOBAL. The flags of the other settings pass through as slot 1 (141 SET
// WRITE SQL: two). 138 and 139 (cache), 136 and 135 (PRESERVE, PREPARE): a
// table node (kind 90: catalog, schema and table keys, the name) or none,
// then the parser's numbers. 339 TEST AND SET LOCKING: the table key and
// the checked value or none.
//
// SET PASSWD's node marks its secret (IL2SecretSlot of IL2Kinds.h says
// which slot holds it), and the statement text writer never writes it.
//
// Neighbour: whether the server is bootstrapping a new catalogue (the
// cache settings of DEFINITION_SCHEMA tables are then open to anyone) comes
// through QVSettingCheckServices; without it the server is not. Reports go
// on as in QVCheckExpression.h; nodes live in the context's IL2 zone; rows
// read are released. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;
struct QVResolvedName;

enum : int32_t {
  QVERR_SETTING_NOT_CHARACTER = 248,  // semantic: SET CATALOG, NAMES, SCHEMA
};

struct QVSettingCheckServices {
  int (*qvsrvIsBootstrapping)(void* server);
};
void qviswSetSettingCheckServices(const QVSettingCheckServices* services);  // null: none

// The statement checks of the dispatch table: (context, statement, the
// compiled kind of the row).
IL2Atom* qviswCheckSetCatalog(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetNames(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetSchema(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetTransaction(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
// SET CHECK ON ADD CONSTRAINT, SET DESCRIBE TRANSACTION and SELECT, SET
// RETURN COMPLETION CONDITION and META_DATA: the flag passes through.
IL2Atom* qviswCheckSetFlag(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetWriteSQL(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetSQLInUsage(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetMaxFetchSize(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
// SET CONNECTION MAX TO and SET DATABASE TRANSACTION: numeric, _SYSTEM only.
IL2Atom* qviswCheckSetSystemNumber(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetCopySQLLogToConsole(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetPasswd(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetDatabaseId(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
// SET TABLE CACHE, SET DOPE CACHE, SET PRESERVE TABLE, SET PREPARE TABLE.
IL2Atom* qviswCheckTableSetting(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckTestAndSetLocking(QVExecuteContext* context, IL1Atom* statement, int compiledKind);

// The table of a table setting: the kind-90 node, or null when the name
// does not resolve. 244 for a view or another non-base table, 194 for a
// schema the session user does not own, 355 for a DEFINITION_SCHEMA table
// unless the user is _SYSTEM or the server is bootstrapping.
IL2Atom* qviswCheckSettingTable(QVExecuteContext* context, IL1Atom* name);
