// The execution context's life cycle: create, per-statement reset, push and
// pop of nested contexts, destroy; its two caches, the statement replies and
// their joining, cursors, referenced objects and the statement's time.
//
// Life cycle:
//   qvecCreateContext          -> base context (session's first statement,
//                                 internal work, EXECUTE IMMEDIATE)
//   qvecResetForStatement      before every statement: per-statement fields
//                                 cleared, caches, referenced objects and
//                                 the reply list (kept) emptied, zones cut
//                                 back to their marks (the marks stay only
//                                 while the session keeps something
//                                 compiled alive)
//   qvecPushStatementContext   nested context for a routine call, a view's
//   qvecPopStatementContext    query, PREPARE, a trigger ...: a copy of the
//                                 parent; pop reconciles what the child made
//   qvecDestroyContext         frees everything the base context owns
// Every push is paired with one pop by the same caller, before the next
// reset: a nested record lives in the parse zone (sql/language's push).
//
// Sharing: a pushed context shares its parent's caches, reply list, zones
// and SQL text buffer (the same objects) until it replaces one; pop gives the
// parent what the child created and appends the child's cache entries and
// replies to the parent's when both had their own.
//
// Ownership: the context owns its reply texts, the scalar-subquery cache's
// value copies, its cursors and their buffers, and one retain of each cached
// table interface.
//
// Neighbours: the session, its connection and server, table interfaces and
// cursors belong to layers built later. They are reached through
// QVExecServices, which the program sets at start-up and tests fill with
// fakes. A missing function reads as "nothing there" (no notes, no open
// fetches, UTC, no keys); the table interfaces are retained and released
// by their own functions unless the record names others.
//
// One context, one thread (its session's); nothing is locked. The services
// record is set before sessions run and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVExecuteContext.h"

struct QVDecimal;
struct QVExpr;
struct QVTableInterface;
struct QVTRow;
struct IL2Atom;

// A cursor: its name first, its state word (QVCursorOpen while open) and
// its buffer (the DECLARE statement, packed), which the context frees with
// the record. What an open cursor holds (its interface, a SCROLL cursor's
// rows, the reply texts) is released by the close service first
// (qvexecCloseCursorRecord, QVCursors.h).
constexpr uint32_t QVCursorNameSize = 256;
constexpr int32_t QVCursorOpen = 1;
struct QVCursor {
  char name[QVCursorNameSize];
  int32_t state;
  void* buffer;
  // 1 while no positioned row waits for delivery (a FETCH found none, or
  // the result batch took the one it positioned); 0 while one waits.
  int32_t offRows;
  size_t bufferLength;
  int32_t insensitive;  // 1, or -1 when not written
  int32_t scroll;       // 1, or -1 when not written
  int32_t forUpdate;
  int32_t updatable;
  int32_t position;     // index of the current row; -1 before the first
  int32_t singleTable;
  int32_t columnCount;  // while open: the columns of its query
  IL2Atom* query;       // while open: its checked query (kept by the zone marks)
  int32_t tableKey;  // while open: the one table of an updatable cursor, else IL2NoKey
  QVTableInterface* tableInterface;  // while open: one retain
  QVTRow** rows;                     // SCROLL: the rows, one retain each
  int32_t rowCount;
  int32_t rowCapacity;
  char* metadata;  // the "meta=" field of the first FETCH reply; owned
  char* zone;      // its "tz=" field; owned
  // What follows the status in every FETCH reply of this opening (handle,
  // zone and metadata stay while it is open); owned.
  char* replyTail;
};

// Construct kinds that count in routineDepth: creating a function or a
// procedure, calling a stored function or a stored procedure.
bool qvecCountsAsRoutine(int32_t contextKind);

// Server option bits (noopt) that turn the caches and index choice off.
enum : int32_t {
  QVNooptNoTableInterfaceCache = 2,
  QVNooptNoScalarSubqueryCache = 4,
  QVNooptNoIndexLists = 8,  // queries read no index: every condition row by row
};

struct QVExecServices {
  // Session: its connection and server, name-resolution keys, the key of its
  // SQL_TEXT character set, the context it runs now, the displacement of its
  // time zone at a Unix time, and what keeps compiled nodes alive.
  void* (*qvsesConnection)(void* session);
  void* (*qvsesServer)(void* session);
  void (*qvsesNameKeys)(void* session, int32_t* catalogKey, int32_t* schemaKey, int32_t* characterSetKey);
  int32_t (*qvsesSQLTextCharacterSetKey)(void* session);
  void (*qvsesSetCurrentContext)(void* session, QVExecuteContext* context);
  int32_t (*qvsesZoneDisplacement)(void* session, int64_t unixSeconds);
  int (*qvsesHasTemporaryTableNotes)(void* session);
  int (*qvsesHasOpenFetches)(void* session);
  int (*qvsesReturnsCompletionConditions)(void* session);
  // Connection: its pending deferred checks, its per-statement word;
  // whether it has an explicit transaction, the commit of that transaction
  // (1, or 0 with its failure code through error; 0 when already reported)
  // and its rollback (which also restores the session's saved current
  // schema). Its current transaction is the checker's service
  // (QVCheckStatement.h), so the two layers ask one function.
  int (*qvconHasDeferredChecks)(void* connection);
  void (*qvconClearStatementWord)(void* connection);
  int (*qvconInTransaction)(void* connection);
  int (*qvconCommitTransaction)(void* connection, int32_t* error);
  int (*qvconRollbackTransaction)(void* connection);
  // Connection: its deferred constraint checks (QVIntegrityChecks.h):
  // whether a constraint is tested now, the isolation level of its
  // transactions, and the recording of a check of one row (kind 'C', 'P',
  // 'U' or 'F'; the index list is a QVKeyIndex) and of a NO ACTION check
  // (kind 1 removed keys, 0 changed keys; first a QVKeyIndex, second the
  // QVReferencedKeys). Without them a constraint goes by its own modes, a
  // deferred one cannot be recorded (exception 123, the statement fails),
  // and the level reads as SERIALIZABLE.
  int (*qvconConstraintCheckIsImmediate)(void* connection, intptr_t constraintKey, int initiallyDeferred,
                                         int deferrable);
  int32_t (*qvconIsolationLevel)(void* connection);
  void (*qvconAddDeferredConstraintCheck)(void* connection, QVExecuteContext* context,
                                          QVTableInterface* tableInterface, void* indexList, QVTRow* row,
                                          IL2Atom* constraint, char kind, QVTableInterface* secondTableInterface);
  void (*qvconAddDeferredForeignKeyOnActionCheck)(void* connection, QVExecuteContext* context, int32_t kind,
                                                  void* table, intptr_t constraintKey, void* first, void* second,
                                                  void* rowSet);
  // SET CONSTRAINTS: the mode (0 immediate, 1 deferred) of one constraint
  // or, for the key 0x7FFFFFFF, of all; immediate inside a transaction runs
  // the pending checks concerned in the session's context. 1 when set.
  int (*qvconSetConstraintsMode)(void* connection, intptr_t constraintKey, int32_t mode);
  // Session: its descriptor cache released; its current schema unset.
  void (*qvsesReleaseDescrCache)(void* session);
  void (*qvsesUnsetCurrentSchema)(void* session);
  // Server: whether it is bootstrapping a new catalogue; one statement
  // counted in the activity table under its class (QVActivityClass).
  int (*qvsrvBootstrapping)(void* server);
  void (*qvsrvCountStatement)(void* server, int32_t activityClass);
  // Server: its database, base-table handler and info, the DEFINITION_SCHEMA
  // key, the privilege-check setting and the noopt option bits.
  QVTDatabase* (*qvsrvDatabase)(void* server);
  void* (*qvsrvBaseTableHandler)(void* server);
  void* (*qvsrvBaseTableInfo)(void* server);
  int32_t (*qvsrvDefinitionSchemaKey)(void* server);
  int32_t (*qvsrvSkipPrivilegeChecks)(void* server);
  int32_t (*qvsrvNoopt)(void* server);
  // Table interfaces: one more retain, one release.
  void (*qvtiRetain)(QVTableInterface* tableInterface);
  void (*qvtiRelease)(QVTableInterface* tableInterface);
  // Closes an open cursor's query.
  void (*qvcurCloseCursor)(QVExecuteContext* context, QVCursor* cursor);
  // The session's SET DESCRIBE SELECT switch: 1 when a SELECT writes its
  // plan text (QVPlanText.h); without the function no plan is written.
  int32_t (*qvsesDescribeSelect)(void* session);
  // Session: one header line of the kind and text in the SQL log, written
  // only while its connection logs SQL; without the function none is.
  void (*qvsesWriteLogSQLHeader)(void* session, const char* kind, const char* text);
};

// The server's noopt bits (0 without a server or the service).
int32_t qvecNoopt(const QVExecuteContext* context);

// Installs the services (NULL: none); the caller keeps the record alive.
void qvecSetServices(const QVExecServices* services);
const QVExecServices* qvecServices();  // never NULL

QVExecuteContext* qvecCreateContext(void* session, int32_t prepareMode);
void qvecResetForStatement(QVExecuteContext* context, int32_t prepareMode);
void qvecDestroyContext(QVExecuteContext* context);  // NULL is ignored

// The nested context's kind is its marker; qvecFindContext and
// qvecFindContextUntil (QVContextNesting.h) find it.
QVExecuteContext* qvecPushStatementContext(QVExecuteContext* context, int32_t kind);
QVExecuteContext* qvecPopStatementContext(QVExecuteContext* child);

// Index of the object in referencedObjects.
int32_t qvecAddReferencedObject(QVExecuteContext* context, void* object);
// Empties referencedObjects between statements and keeps the array, so its
// storage (thousands of entries for a query over views, past 32 KB a
// mapping of its own) is not given back and taken again at every statement.
// The elements are compiled nodes the array does not own. A nested context
// shares its parent's array, so a child's statements empty the one array
// and never leave the parent holding a freed one. An array grown past
// QVReferencedObjectsKept entries is released instead.
constexpr int32_t QVReferencedObjectsKept = 1 << 16;
void qvecClearReferencedObjects(QVExecuteContext* context);

// Both zone marks at the current fill: what is allocated so far survives the
// next reset.
void qvecSetZoneMarks(QVExecuteContext* context);

void qvecInsertInTableInterfaceCache(QVExecuteContext* context, QVTableInterface* tableInterface,
                                     const void* queryNode);
// One more retain for the caller, or NULL.
QVTableInterface* qvecLookupInTableInterfaceCache(QVExecuteContext* context, const void* queryNode);
void qvecRemoveFromTableInterfaceCache(QVExecuteContext* context, QVTableInterface* tableInterface);

void qvecInsertInScalarSubqueryCache(QVExecuteContext* context, const void* subqueryNode, const QVExpr* value);
// 1 with the cached value copied into value, 0 when not cached.
int qvecLookupInScalarSubqueryCache(QVExecuteContext* context, const void* subqueryNode, QVExpr* value);

// COMMIT and ROLLBACK: open cursors closed, marks cleared, update buffer and cached interfaces
// released. Fired triggers go back through the trigger layer, not built yet:
// their array is only emptied.
void qvecReleaseTransactionCaches(QVExecuteContext* context);

// Statement replies. qvecAddToLatestStmtReply expects a reply to exist.
void qvecAddStmtReply(QVExecuteContext* context, const char* text);
const char* qvecLatestStmtReply(const QVExecuteContext* context);
void qvecAddToLatestStmtReply(QVExecuteContext* context, const char* text);
// NULL for none; the one reply itself; for n >= 2 "~n~r1~r2...", kept in the
// context until the next reset.
const char* qvecAllStmtReplies(QVExecuteContext* context);

// Cursors. The context takes the record (allocated with QVCommonMalloc).
int32_t qvecAddCursor(QVExecuteContext* context, QVCursor* cursor);
// This context's cursors first, then each parent's; names compare without
// regard to ASCII case.
QVCursor* qvecFindCursor(const QVExecuteContext* context, const char* name);
void qvecRemoveCursor(QVExecuteContext* context, QVCursor* cursor);
void qvecCloseCursorIfOpen(QVExecuteContext* context, QVCursor* cursor);
void qvecCloseAllCursors(QVExecuteContext* context);
int qvecHasOpenCursor(const QVExecuteContext* context);

// Kind-53 node naming the session's SQL_TEXT character set, made once per
// statement.
IL2Atom* qvecSQLTextCharacterSetNode(QVExecuteContext* context);

// The statement's time (one instant per statement) with the session zone's
// displacement in the flags word; fractionDigits > 0 keeps that many
// decimals, rounded half up.
void qvecCurrentTimestamp(QVExecuteContext* context, QVDecimal* result, int fractionDigits);
