// The checker's entry: one parsed statement in, its compiled node out.
//
// qviswCheckStatement records the statement in the context, refuses most
// statements while the current schema is unset (exception 288: the state of
// a session bootstrapping a new catalogue), chooses the transaction the
// statement is checked and run in, sets the end-idle-transaction flag, and
// hands the statement to the check of its kind. The dispatch table in the
// source file is the one place that maps a parse kind (QVNODE_*, the
// parser's headers) to its compiled kind (IL2Kind*, IL2Kinds.h), its
// transaction choice, its flag and its check; a kind whose check comes with
// a later part of the checker answers exception 123 naming the statement.
// A kind the table does not hold gives null and no condition.
//
// Checks report and go on: a node returned while the context counts errors
// or exceptions is not to be executed (the caller looks at both counts).
// Compiled nodes live in the context's IL2 zone; nothing is freed on
// failure. The checker keeps no state of its own between calls.
//
// Neighbours: the session's connection (its current and explicit
// transactions) and the server (the _SYSTEM user's key) belong to the
// session layer, reached through QVCheckServices, which the program sets
// before sessions run and tests set to fakes. The session user's key comes
// from the privilege cache's services (QVPrivilegeCache.h). Without a
// function the transaction is left as it is and the user is taken as not
// _SYSTEM.
//
// One context, one thread: nothing here locks.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;
struct QVTTransaction;

struct QVCheckServices {
  // The connection's explicit transaction, else its idle one, begun on
  // first use.
  QVTTransaction* (*qvconCurrentTransaction)(void* connection);
  // The connection's explicit transaction, begun (ending the idle one) when
  // there is none; null when it cannot be begun.
  QVTTransaction* (*qvconBeginTransaction)(void* connection, void* session);
  int32_t (*qvsrvSystemUserKey)(void* server);
  // Non-zero while the server bootstraps a new database.
  int (*qvsrvIsBootstrapping)(void* server);
};
void qviswSetServices(const QVCheckServices* services);  // null: none
const QVCheckServices* qviswServices();                   // never null

// Conditions of the entry and of the statements checked here, besides 288
// (QVNameResolution.h), 355 (QVParseSupport.h), 116 (QVResolveTable.h), and
// 70 and 208 of SET TIME ZONE (QVCheckFunctions.h, shared with AT TIME ZONE).
enum : int32_t {
  QVERR_VALUE_NOT_NUMERIC = 57,     // semantic
  QVERR_VALUE_NOT_TYPE = 62,        // semantic, the type's name
  QVERR_KEY_NOT_BITS = 217,         // semantic (also: types not comparable)
  QVERR_KEY_IS_NULL = 218,          // semantic
  QVERR_NOT_A_BASE_TABLE = 257,     // semantic, the table name
  QVERR_NOT_SCHEMA_OWNER = 194,     // semantic
};

// How a statement kind chooses its transaction.
enum class QVTransactionChoice : uint8_t {
  Explicit,  // the connection's explicit transaction, begun when missing
  Current,   // the explicit one when there is one, else the idle one
  Unchanged,
};

IL2Atom* qviswCheckStatement(QVExecuteContext* context, IL1Atom* statement);
// One element of CREATE SCHEMA by the check of its kind, made the current
// statement; no transaction is chosen. A kind without a check: exception
// 123 and null.
IL2Atom* qviswCheckElement(QVExecuteContext* context, IL1Atom* statement);
// An IL2List with one item per statement of the parse list (null items
// stay); null for an empty list. The block depth is one higher meanwhile.
IL2Atom* qviswCheckStatementList(QVExecuteContext* context, IL1Atom* list);

// What the dispatch table says of a parse kind: false for a kind it does
// not hold. compiledKind is the kind the check makes (the first of several
// for GRANT and REVOKE).
bool qviswStatementKindInfo(int parseKind, int* compiledKind, QVTransactionChoice* choice, bool* endsIdle);

// The regenerated SQL text of the context's current statement for the 485
// tuple of a semantic error; null when there is none or it cannot be
// written. Points into the context's SQL text buffer.
const char* qviswCurrentStatementText(QVExecuteContext* context);

// The catalogue row of the base table a name denotes (retained; the caller
// releases it), or null. Unknown names are semantic error 116, a schema the
// session user does not own (when mustOwn) 194, and a table that is not a
// base table 257 (the row is returned all the same). The resolved keys go
// to keys when given.
struct QVResolvedName;
struct QVTRow;
QVTRow* qviswBaseTableRow(QVExecuteContext* context, const IL1Atom* name, QVResolvedName* keys, bool mustOwn);
// True when the session user owns the schema; semantic error 194 when the
// row exists and the owner differs. No row: false, nothing reported.
bool qviswCheckSchemaOwner(QVExecuteContext* context, int32_t schemaKey);
// The session user's key (INT_MAX without one).
int32_t qviswSessionUserKey(QVExecuteContext* context);
// Whether the session user is _SYSTEM.
bool qviswIsSystemUser(QVExecuteContext* context);
