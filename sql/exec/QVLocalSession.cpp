/*
 * Runs lists of SQL statements in process for one user and answers the calls that the checking,
 * execution and catalogue layers make back to their session, connection and server. Opening fills
 * those layers' function records, then finds the user's row and current schema; each run parses a
 * list, checks and executes its statements in turn, reads their result sets and settles the
 * transaction. The session object carries the state between these steps, and its context points
 * back to it, so a callback reaches the same transactions, schema and deferred checks. Table
 * interfaces and cached rows belong to a transaction, so they are released before it ends.
 */
#include "QVRowLevelPrivileges.h"
#include "QVLocalSession.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVBatchRows.h"
#include "QVResultBatches.h"
#include "KSDiagnostics.h"
#include "QVCheckTableDefinition.h"
#include "QVDefinitionRows.h"
#include "QVStorageTable.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVBuildTableAlgorithms.h"
#include "QVCatalogueAccess.h"
#include "QVCheckStatement.h"
#include "QVCommitRollback.h"
#include "QVEvaluate.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVExecuteStatement.h"
#include "QVKeptFetch.h"
#include "QVLocalDeferredChecks.h"
#include "QVOpenFetch.h"
#include "QVParseStatements.h"
#include "QVPreparedStatements.h"
#include "QVPrivilegeCache.h"
#include "QVRowText.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTableInterface.h"
#include "QVTTransaction.h"
#include "QVTokenParser.h"

namespace {

// Stands for no key, in catalogue columns as well as in the session's own fields, so both can be
// compared with it directly.
constexpr int32_t kNone = 0x7FFFFFFF;
// Column numbers as qvcatIntColumn takes them, where column 0 holds the row's key. They must agree
// with the layout of the users and schemata tables.
constexpr uint32_t kUserDefaultSchemaColumn = 3;
constexpr uint32_t kSchemaCharacterSetColumn = 4;
// Errors without a tuple still tell the client something.
constexpr int32_t kErrorsWithoutTuple = 305;
// The fixed mode of idle and explicit transactions.
constexpr uint32_t kIsolation = 3;

// The seams pass untyped pointers. Since self() answers for connection and server alike, each of
// them is the session and this one cast serves them all.
QVLocalSession* from(void* pointer) { return static_cast<QVLocalSession*>(pointer); }

QVTTransaction* begin(QVLocalSession* s) {
  return qvtBeginTransaction(s->db.database, kIsolation, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, s);
}

// A schema row without a character set of its own takes the database's.
int32_t characterSetOf(QVLocalSession* s, QVTRow* schema) {
  const int32_t key = qvcatIntColumn(schema, kSchemaCharacterSetColumn);
  return key == kNone ? s->db.characterSetKey : key;
}

// Sets both keys together, so the character set follows the schema. A null row leaves no current
// schema and the database's character set. The row is only read here; the caller still releases
// it.
void setCurrentSchema(QVLocalSession* s, QVTRow* schema) {
  s->schemaKey = schema ? qvcatIntColumn(schema, 0) : kNone;
  s->characterSetKey = schema ? characterSetOf(s, schema) : s->db.characterSetKey;
}

// The interfaces the context's cache keeps read the transaction's rows:
// they go before it ends.
void releaseCaches(QVLocalSession* s) {
  if (s->context) qvecReleaseTransactionCaches(s->context);
}

// So do the result sets not read yet when a COMMIT or ROLLBACK ends the
// explicit transaction inside a compound statement, after its SELECT, as
// the server closes its open fetches there.
void closeFetches(QVLocalSession* s) {
  // Gives back the retain insertFetch took. Result sets dropped here do not reach the report.
  for (QVTableInterface* fetched : s->fetches) qvtinfRelease(fetched, 1);
  s->fetches.clear();
}

// The connection's commit: 1, or 0 with the transaction's failure code
// (0 after violations of deferred checks, which the context reports). The
// transaction is gone either way.
int commitExplicit(QVLocalSession* s, int32_t* error) {
  // Kept in a local because the session's field is cleared before the transaction ends on either
  // path.
  QVTTransaction* transaction = s->explicitTransaction;
  *error = 0;
  // Committing with no explicit transaction succeeds and leaves the idle one alone.
  if (!transaction) return 1;
  closeFetches(s);
  qvlocalResetConstraintModes(s->deferred);
  if (qvlocalDeferredCheckCount(s->deferred) > 0) {
    QVExecuteContext* context = s->context;
    QVTTransaction* saved = context->transaction;
    // The checks read through the context, so it must point at the ending transaction while they
    // run; whatever it held before is put back afterwards.
    context->transaction = transaction;
    const int passed = qvlocalRunDeferredChecks(s->deferred, context);
    // Whatever the checks kept read this transaction's rows.
    qvecReleaseTransactionCaches(context);
    context->transaction = saved;
    if (!passed) {
      s->explicitTransaction = nullptr;
      qvtRollbackTransaction(transaction);
      return 0;
    }
  }
  s->explicitTransaction = nullptr;
  releaseCaches(s);
  const uint32_t failure = qvtCommitTransaction(transaction);
  *error = static_cast<int32_t>(failure);
  if (failure != 0) return 0;
  // Moves the point a rollback returns to, only after a successful commit. With schema 7 committed
  // and 9 chosen in the next transaction, a rollback returns to 7; had that transaction committed,
  // later rollbacks would return to 9.
  s->savedSchemaKey = s->schemaKey;
  return 1;
}

int rollbackExplicit(QVLocalSession* s) {
  // The store retains rows and table interfaces of this transaction, so they are let go before it
  // is rolled back. This and the schema's return below also happen when no explicit transaction is
  // open.
  qvlocalDiscardDeferredChecks(s->deferred);
  qvlocalResetConstraintModes(s->deferred);
  if (s->explicitTransaction) {
    closeFetches(s);
    releaseCaches(s);
    qvtRollbackTransaction(s->explicitTransaction);
  }
  s->explicitTransaction = nullptr;
  // The current schema reverts to the one the transaction began with.
  if (s->savedSchemaKey != s->schemaKey) {
    s->schemaKey = s->savedSchemaKey;
    s->characterSetKey = s->db.characterSetKey;
  }
  return 1;
}

// The idle transaction only read: its commit writes nothing, and a failure
// (a cancelled read) leaves nothing to undo, so it is only logged.
void commitIdle(QVLocalSession* s) {
  if (!s->idle) return;
  // The caches go first because their interfaces read rows of the transaction that the next line
  // ends.
  releaseCaches(s);
  const uint32_t failure = qvtCommitTransaction(s->idle);
  s->idle = nullptr;
  if (failure != 0) ksLogMessage("Idle transaction ended with code %u", failure);
}

// Unlike commitIdle, this gives no failure code to log. qvlocalRun uses it when a list has set the
// context's endIdleTransaction flag.
void rollbackIdle(QVLocalSession* s) {
  if (s->idle) {
    releaseCaches(s);
    qvtRollbackTransaction(s->idle);
  }
  s->idle = nullptr;
}

// ---- The seams' functions: the session is also its connection and server.
void addTuple(void* session, const char* tuple) { from(session)->tuples.emplace_back(tuple); }
void* self(void* session) { return session; }
// Makes the store on first use, so a session that prepares nothing allocates none; qvlocalClose
// frees it.
QVPreparedStatements* preparedOf(void* session) {
  QVLocalSession* s = from(session);
  if (!s->prepared) s->prepared = qvpsAlloc();
  return s->prepared;
}
void nameKeys(void* session, int32_t* catalogKey, int32_t* schemaKey, int32_t* characterSetKey) {
  QVLocalSession* s = from(session);
  *catalogKey = s->db.catalogKey;
  *schemaKey = s->schemaKey;
  *characterSetKey = s->characterSetKey;
}
int32_t sqlTextKey(void* session) { return from(session)->db.characterSetKey; }
QVTDatabase* databaseOf(void* server) { return from(server)->db.database; }
void* handlerOf(void* server) { return from(server)->db.baseTableHandler; }
void* infoOf(void* server) {
  QVBaseTableHandler* handler = from(server)->db.baseTableHandler;
  return handler ? qvcatBaseTableInfo(handler) : nullptr;
}
int32_t definitionSchemaOf(void* server) { return from(server)->db.definitionSchemaKey; }
// Only the explicit transaction counts. While the idle one is serving reads, the answer is still
// 0.
int inTransaction(void* connection) { return from(connection)->explicitTransaction != nullptr; }
int commitConnection(void* connection, int32_t* error) { return commitExplicit(from(connection), error); }
int rollbackConnection(void* connection) { return rollbackExplicit(from(connection)); }
void unsetSchema(void* session) { setCurrentSchema(from(session), nullptr); }
int bootstrapping(void* server) { return from(server)->db.bootstrapping; }
// A class outside 0 to QVActivityOther is ignored, which keeps the index from running below the
// array or past that last class.
void countStatement(void* server, int32_t activityClass) {
  if (activityClass >= 0 && activityClass <= QVActivityOther) from(server)->activity[activityClass]++;
}
// A constraint goes by SET CONSTRAINTS and its own modes; the session's
// transactions are SERIALIZABLE.
int checkedNow(void* connection, intptr_t key, int initiallyDeferred, int deferrable) {
  return qvlocalConstraintIsImmediate(from(connection)->deferred, key, initiallyDeferred, deferrable);
}
// Passes on whether an explicit transaction is open, since a change to immediate inside one runs
// the pending checks at once, in the session's context.
int setConstraintsMode(void* connection, intptr_t key, int32_t mode) {
  QVLocalSession* s = from(connection);
  return qvlocalSetConstraintsMode(s->deferred, s->context, key, mode, s->explicitTransaction != nullptr);
}
int32_t isolationOf(void*) { return int32_t(kIsolation); }
void retainInterface(QVTableInterface* tableInterface) { qvtinfRetain(tableInterface); }
void releaseInterface(QVTableInterface* tableInterface) { qvtinfRelease(tableInterface, 1); }
int hasDeferredChecks(void* connection) { return qvlocalDeferredCheckCount(from(connection)->deferred) > 0 ? 1 : 0; }
void addDeferredCheck(void* connection, QVExecuteContext* context, QVTableInterface* tableInterface, void* indexList,
                      QVTRow* row, IL2Atom* constraint, char kind, QVTableInterface* second) {
  qvlocalAddDeferredCheck(from(connection)->deferred, context, tableInterface, indexList, row, constraint, kind, second);
}
void addDeferredAction(void* connection, QVExecuteContext* context, int32_t kind, void* table, intptr_t key,
                       void* first, void* second, void* rowSet) {
  qvlocalAddDeferredAction(from(connection)->deferred, context, kind, table, key, first, second, rowSet);
}
// This may begin the idle transaction as a side effect, while beginOf ends the idle one and leaves
// an explicit transaction open.
QVTTransaction* currentOf(void* connection) { return qvlocalCurrentTransaction(from(connection)); }
QVTTransaction* beginOf(void* connection, void*) { return qvlocalBeginTransaction(from(connection)); }
int32_t systemUserOf(void* server) { return from(server)->db.systemUserKey; }
int32_t userOf(void* session) { return from(session)->userKey; }
int32_t publicUserOf(void* server) { return from(server)->db.publicUserKey; }
int returnsCompletions(void*) { return 1; }

// The catalogue services were set for the server record: they get it
// instead of the session that stands in the context's server field.
QVCatalogueServer gServerCatalogue{};
void storageKindOf(const void* session, uint32_t type, uint32_t width, uint32_t* varying, uint32_t* storage) {
  gServerCatalogue.qvsrvColumnStorageKind(from(const_cast<void*>(session))->db.server, type, width, varying, storage);
}
// Answers 0 when the server's record has no such function, so callers need not test for it.
int32_t rowPrivilegesOf(const void* session) {
  const void* server = from(const_cast<void*>(session))->db.server;
  return gServerCatalogue.qvsrvRowPrivileges ? gServerCatalogue.qvsrvRowPrivileges(server) : 0;
}

void installCatalogueServer(const QVLocalDatabase& db) {
  const QVCatalogueServer current = qvcatServer();
  // The last test keeps a second call from copying the forwarding record into gServerCatalogue;
  // storageKindOf would then call itself without end. With no server record, or no catalogue
  // functions set, the catalogue services stay as they are.
  if (!db.server || !current.qvsrvColumnStorageKind || current.qvsrvColumnStorageKind == storageKindOf) return;
  gServerCatalogue = current;
  static const QVCatalogueServer kForwarding = {storageKindOf, rowPrivilegesOf};
  qvcatSetServer(&kForwarding);
}

void restoreCatalogueServer() {
  // Acts only while the forwarding functions are in place, so a close without a matching install,
  // or after another record was set, changes nothing.
  if (qvcatServer().qvsrvColumnStorageKind != storageKindOf) return;
  qvcatSetServer(&gServerCatalogue);
  gServerCatalogue = {};
}

// The open-fetch seam: a result set is kept until its statement ran.
// A cursor keeps its own interface, whose rows FETCH positions one at a
// time: it gets a handle and is read only after a FETCH.
constexpr int32_t kCursorHandle = 1000;
// An ordinary result set is retained here, and its handle is its position from 1: the first SELECT
// of a statement gets 1, the second 2. A cursor gets the fixed handle and no retain, and is not
// queued for reading.
int32_t insertFetch(void* session, QVTableInterface* tableInterface) {
  QVLocalSession* s = from(session);
  if (qvtinfCursor(tableInterface)) return kCursorHandle;
  s->fetches.push_back(qvtinfRetain(tableInterface));
  return static_cast<int32_t>(s->fetches.size());
}

char* resultSetReply(QVExecuteContext* context, QVTableInterface* tableInterface, const char* kind) {
  // Long enough for the FETCH form at its widest: 25 fixed characters between two numbers of at
  // most 11, with 8 before and 1 after, make 56 and the terminator.
  char text[64];
  const int32_t columns = qvtinfColumnCount(tableInterface);
  snprintf(text, sizeof text, "columns=%d$stmt=%s", columns, kind);
  // The FETCH text is returned in malloc'd memory for the caller to free; other kinds go to the
  // context's replies and yield null. Three columns give "columns=3$stmt=FETCH$tz=UTC$meta=(3)",
  // or "columns=3$stmt=SELECT" for a SELECT.
  if (strcmp(kind, "FETCH") == 0) {
    snprintf(text, sizeof text, "columns=%d$stmt=FETCH$tz=UTC$meta=(%d)", columns, columns);
    return strdup(text);
  }
  qvecAddStmtReply(context, text);
  return nullptr;
}

// The rows of one result set (or the one row a FETCH positioned), read in
// the statement's transaction as a client reads it: in row batches, decoded
// by the column types. An exception while reading ends that result set.
std::vector<std::string> readRows(QVLocalSession* s, QVTableInterface* fetched) {
  constexpr int32_t kBatchRows = 1000;
  constexpr int32_t kBatchBytes = 1 << 20;
  std::vector<std::string> rows;
  // The context may already hold exceptions from the statement itself, so the loop looks for a
  // change from this count and not for zero.
  const int32_t exceptions = s->context->exceptionCount;
  QVBatchRows& batch = s->rowBatch;
  for (;;) {
    qvbrReset(&batch, kBatchRows, QVBR_MINIMUM_ROWS, kBatchBytes);
    qvtinfNextBatch(fetched, s->context, kBatchRows, &batch);
    const uint32_t count = qvbrRowCount(&batch);
    // A batch of one chunk (a cursor's row) is read where it lies.
    std::vector<uint8_t> joined;
    const uint8_t* bytes = batch.firstChunk->bytes;
    // The decoder takes one contiguous run of bytes, so a batch spread over several chunks is
    // copied together first. The copy lives for this pass of the loop, long enough because rows
    // come out as strings of their own.
    if (batch.firstChunk != batch.lastChunk) {
      joined.resize(qvbrByteCount(&batch));
      qvbrCopyBytes(&batch, joined.data());
      bytes = joined.data();
    }
    const int read = qvtinfBatchRowTexts(fetched, bytes, qvbrByteCount(&batch), &rows);
    if (!read) break;
    // Tested after decoding, so rows that arrived before an exception are kept. A cursor stops
    // after one batch, since only FETCH moves it. With 2500 short rows the limit of 1000 gives
    // batches of 1000, 1000 and 500; reaching the byte limit first gives more.
    if (count == 0 || qvtinfIsDone(fetched) || qvtinfCursor(fetched) || s->context->exceptionCount != exceptions)
      break;
  }
  // Only the first chunk stays for the next read.
  qvbrReset(&batch, kBatchRows, QVBR_MINIMUM_ROWS, kBatchBytes);
  return rows;
}

// Runs after each executed statement, even a failed one, so no retained interface is left over for
// the next statement. Results therefore stand in statement order.
void readResultSets(QVLocalSession* s) {
  for (QVTableInterface* fetched : s->fetches) {
    s->results.push_back(readRows(s, fetched));
    qvtinfRelease(fetched, 1);
  }
  s->fetches.clear();
  QVExecuteContext* context = s->context;
  // A FETCH queues nothing in fetches; its row is found through the context. The pointer is
  // cleared so that the row is not read a second time, and it is not released because no retain
  // was taken here.
  if (context->statementKind == IL2KindFetch && context->positionedTable) {
    s->results.push_back(readRows(s, static_cast<QVTableInterface*>(context->positionedTable)));
    context->positionedTable = nullptr;
  }
}

// Called at each open, because qvlocalClose sets most of these records back to none. The records
// are static, so their addresses stay valid after this returns, and they hold no session: the
// session comes in with each call.
void installServices() {
  static const QVSessionServices kSession = {addTuple, nullptr, qviswCurrentStatementText, nullptr};
  static QVExecServices exec = [] {
    // Value-initialised, so a service not assigned below stays null.
    QVExecServices s{};
    s.qvsesConnection = self;
    s.qvsesServer = self;
    s.qvsesNameKeys = nameKeys;
    s.qvsesSQLTextCharacterSetKey = sqlTextKey;
    s.qvsesReturnsCompletionConditions = returnsCompletions;
    s.qvsrvDatabase = databaseOf;
    s.qvsrvBaseTableHandler = handlerOf;
    s.qvsrvBaseTableInfo = infoOf;
    s.qvsrvDefinitionSchemaKey = definitionSchemaOf;
    s.qvconInTransaction = inTransaction;
    s.qvconCommitTransaction = commitConnection;
    s.qvconRollbackTransaction = rollbackConnection;
    s.qvconHasDeferredChecks = hasDeferredChecks;
    s.qvtiRetain = retainInterface;
    s.qvtiRelease = releaseInterface;
    s.qvconConstraintCheckIsImmediate = checkedNow;
    s.qvconSetConstraintsMode = setConstraintsMode;
    s.qvconIsolationLevel = isolationOf;
    s.qvconAddDeferredConstraintCheck = addDeferredCheck;
    s.qvconAddDeferredForeignKeyOnActionCheck = addDeferredAction;
    s.qvsesUnsetCurrentSchema = unsetSchema;
    s.qvsrvBootstrapping = bootstrapping;
    s.qvsrvCountStatement = countStatement;
    return s;
  }();
  static const QVCheckServices kCheck = {currentOf, beginOf, systemUserOf, bootstrapping};
  static const QVPrivilegeServices kPrivileges = {userOf, publicUserOf, nullptr, nullptr};
  qvsesSetServices(&kSession);
  qvecSetServices(&exec);
  qviswSetServices(&kCheck);
  qvpchkSetServices(&kPrivileges);
  qvexecInstallDefinitionServices();
  qvexecInstallRowPrivileges();
  static const QVOpenFetchServices kFetches = {insertFetch, resultSetReply};
  qvexecSetOpenFetchServices(&kFetches);
  static const QVPreparedServices kPrepared = {preparedOf};
  qvpsSetServices(&kPrepared);
  qvtinfInstallBuildTableWork();
}

// Returns false so that a caller can report and leave in one statement; why may be null.
bool fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

// The user's key and current schema, as a session finds them when it opens.
bool findUserAndSchema(QVLocalSession* s, const char* userName, std::string* why) {
  QVExecuteContext* context = s->context;
  // The lookups read through the context's transaction, here the idle one, which this call begins.
  context->transaction = qvlocalCurrentTransaction(s);
  QVTRow* user = qvcatRowByName(context, qvcatTableId(context, QVBT_USERS), userName, 0);
  if (!user) return fail(why, "no such user");
  s->userKey = qvcatIntColumn(user, 0);
  const int32_t defaultSchema = qvcatIntColumn(user, kUserDefaultSchemaColumn);
  qvtReleaseRow(user);
  const int32_t schemata = qvcatTableId(context, QVBT_SCHEMATA);
  QVTRow* schema = defaultSchema != kNone ? qvcatRowByKey(context, schemata, defaultSchema) : nullptr;
  // Reached when the user has no default schema and also when the default key finds no row. Only
  // if this lookup fails too is a schema made.
  if (!schema) schema = qvcatRowByKeyAndName(context, schemata, s->db.catalogKey, userName);
  if (!schema) {
    // Writing needs an explicit transaction. Beginning it ends the idle one the lookups used, so
    // the context must be given the new pointer.
    context->transaction = qvlocalBeginTransaction(s);
    int32_t error = 0;
    schema = context->transaction ? qvcatInsertSchemaRow(context, userName, &error) : nullptr;
    if (!schema) return fail(why, "the user's schema cannot be made");
    // Set before the commit, because commitExplicit copies schemaKey into savedSchemaKey.
    setCurrentSchema(s, schema);
    qvtReleaseRow(schema);
    const int committed = commitExplicit(s, &error);
    // The commit has ended the transaction the context pointed to, so a new idle one takes its
    // place, whether the commit succeeded or not.
    context->transaction = qvlocalCurrentTransaction(s);
    if (!committed) return fail(why, "the user's schema cannot be committed");
  } else {
    setCurrentSchema(s, schema);
    qvtReleaseRow(schema);
  }
  s->savedSchemaKey = s->schemaKey;
  return true;
}

}  // namespace

// The explicit transaction has precedence, and an idle one is begun only without it. Since
// qvlocalBeginTransaction commits the idle one first, the two do not exist side by side.
QVTTransaction* qvlocalCurrentTransaction(QVLocalSession* s) {
  if (s->explicitTransaction) return s->explicitTransaction;
  if (!s->idle) s->idle = begin(s);
  return s->idle;
}

QVTTransaction* qvlocalBeginTransaction(QVLocalSession* s) {
  // Beginning again inside an explicit transaction returns the same one; transactions do not nest.
  if (s->explicitTransaction) return s->explicitTransaction;
  commitIdle(s);
  s->explicitTransaction = begin(s);
  // Fills the saved schema only when none is recorded. Otherwise it keeps the value of the last
  // commit, or the one found at opening.
  if (s->savedSchemaKey == kNone) s->savedSchemaKey = s->schemaKey;
  return s->explicitTransaction;
}

QVLocalSession* qvlocalOpen(const QVLocalDatabase* db, const char* userName, std::string* why) {
  installServices();
  installCatalogueServer(*db);
  qvexecInstallEvaluator();
  // Value-initialised, so the pointers start null and qvlocalClose can also clean up a session
  // that failed to open fully.
  auto* s = new (std::nothrow) QVLocalSession{};
  if (!s) return nullptr;
  s->db = *db;
  s->userKey = kNone;
  s->schemaKey = s->savedSchemaKey = kNone;
  s->characterSetKey = db->characterSetKey;
  s->context = qvecCreateContext(s, 0);
  s->deferred = qvlocalNewDeferredChecks();
  if (!findUserAndSchema(s, userName, why)) {
    qvlocalClose(s);
    return nullptr;
  }
  return s;
}

void qvlocalClose(QVLocalSession* s) {
  if (!s) return;
  // The order matters: ending the transactions releases caches through the context, and the
  // deferred checks point into the context's zone, so the context is destroyed only after both are
  // gone.
  rollbackExplicit(s);
  commitIdle(s);
  qvlocalFreeDeferredChecks(s->deferred);
  qvecDestroyContext(s->context);
  qvpsFree(s->prepared);
  qvbrFree(&s->rowBatch);
  qvkfRelease(&s->keptFetch);
  delete s;
  // The seams point at this session no longer.
  qvsesSetServices(nullptr);
  qvecSetServices(nullptr);
  qviswSetServices(nullptr);
  qvpchkSetServices(nullptr);
  qviswSetDefinitionServices(nullptr);
  qvexecSetOpenFetchServices(nullptr);
  qvpsSetServices(nullptr);
  restoreCatalogueServer();
}

// Parses the whole list before running any of it, so a syntax error in the third statement keeps
// the first two from running. Returns 1 only if the list, and the commit under autocommit, left no
// error or exception.
int qvlocalRun(QVLocalSession* s, const char* text, size_t length, QVLocalReport* report) {
  QVExecuteContext* context = s->context;
  s->tuples.clear();
  s->results.clear();
  qvecResetForStatement(context, 0);
  qvaRelease(context->declaredVariables);
  context->declaredVariables = nullptr;
  int result = 0;
  int ran = 0;
  // A repeated FETCH text yields its kept parse tree and skips tokenizing and parsing, but is
  // still checked and executed below.
  IL1Atom* list = qvkfReused(&s->keptFetch, context, text, length);
  if (list) {
    result = 1;
  } else if (qvtpTokenize(context, text, length)) {
    if (!context->il1Zone) context->il1Zone = il1AllocZone(0);
    list = qvparseStatements(context);
    result = context->errorCount == 0 && context->exceptionCount == 0 ? 1 : 0;
    // Passes null for a list that did not parse, and also tells whether reading left any condition
    // tuples.
    qvkfRemember(&s->keptFetch, context, text, length, result ? list : nullptr, s->tuples.empty());
  }
  if (result && !context->il2Zone) context->il2Zone = il2AllocZone(0);
  for (IL1Atom* cell = list; result && cell; cell = il1ListNext(cell)) {
    qvecClearReferencedObjects(context);
    // Each statement is checked just before it runs, after the earlier ones have run, so an INSERT
    // can name a table that a CREATE TABLE in the same list has made.
    IL2Atom* compiled = qviswCheckStatement(context, il1ListItem(cell));
    if (!compiled || context->errorCount || context->exceptionCount) {
      result = 0;
      break;
    }
    result = qvexecExecuteStatement(context, compiled) == 1 ? 1 : 0;
    readResultSets(s);
    // Reading the rows can itself raise an exception, so a statement that executed well may still
    // fail here and is then not counted in ran.
    if (result && (context->errorCount || context->exceptionCount)) result = 0;
    if (result) ran++;
    // A RETURN ends the list; the statements after it are neither checked nor run.
    if (context->statementKind == IL2KindReturn) break;
  }
  if (result == 1 && context->endIdleTransaction) {
    rollbackIdle(s);
    // The idle transaction may be the one the context points to, so the pointer must not outlive
    // it.
    context->transaction = nullptr;
    context->endIdleTransaction = 0;
  }
  if (result == 1 && s->autocommit && s->explicitTransaction && !context->errorCount && !context->exceptionCount)
    result = qvexecCommit(context) == 1 ? 1 : 0;
  const bool failed = result == 0 || context->errorCount || context->exceptionCount;
  // Added only when the failure left no tuple of its own, so that a report of failure carries at
  // least one.
  if (failed && s->tuples.empty()) qvsesExceptionCondition(context, kErrorsWithoutTuple);
  bool rolledBack = false;
  // Undoes the whole explicit transaction, not just the failed statement. If the second of three
  // statements fails, ranStatements is 1 although the first one's changes in that transaction are
  // gone too.
  if (failed && s->explicitTransaction) {
    rolledBack = true;
    (void)qvexecRollback(context);
  }
  if (report) {
    // Taken after the commit or rollback above, so the status reflects them as well. The tuples
    // and results are moved out; without a report they stay in the session until the next run
    // clears them.
    report->status = qvsesStatusCode(context);
    const char* replies = qvecAllStmtReplies(context);
    report->replies = replies ? replies : "";
    report->tuples = std::move(s->tuples);
    report->results = std::move(s->results);
    report->ranStatements = ran;
    report->rolledBack = rolledBack;
  }
  return failed ? 0 : 1;
}
