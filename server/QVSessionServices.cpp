// The connection layer's functions as the layers below reach them through
// their seams (each a process-wide record of function pointers, set once
// before the accept loop): the executor's and the checker's services, the
// session error list, the privilege cache and the server's setters. Every
// session, connection and server pointer they get is the server's own
// record (QVSession, QVAgentConnection, QVServer).
#include <cstring>
#include <string>

#include "QVAgentConnection.h"
#include "QVBootstrapScripts.h"
#include "QVBuildTableAlgorithms.h"
#include "QVCommonAlloc.h"
#include "QVDeferredChecks.h"
#include "QVDirectSQL.h"
#include "QVBaseTableInfo.h"
#include "QVCheckStatement.h"
#include "QVDataChangeHooks.h"
#include "QVDefinitionRows.h"
#include "QVEvalFunctions.h"
#include "QVInlineObjects.h"
#include "QVTBlobs.h"
#include "QVTTransaction.h"
#include "QVEvaluate.h"
#include "QVExecuteStatement.h"
#include "QVIntegrityChecks.h"
#include "QVTRowSet.h"
#include "QVTableInterface.h"
#include "QVServerStatements.h"
#include "QVServerStatementServices.h"
#include "QVSessionStatements.h"
#include "IL2Kinds.h"
#include "QVExecContext.h"
#include "QVPrivilegeCache.h"
#include "QVServer.h"
#include "QVServerConnections.h"
#include "QVServerSettings.h"
#include "QVSQLLog.h"
#include "QVPasswordDigest.h"
#include "QVStoredPassword.h"
#include "QVUsers.h"
#include "QVRowLevelPrivileges.h"
#include "QVSession.h"
#include "QVSessionTemporaryTables.h"
#include "QVSessionFetches.h"
#include "QVSessionErrors.h"

namespace {

// These casts are unchecked, so a pointer of the wrong kind compiles and reads another record's
// bytes. The parameter letters mostly tell the kinds apart, `s` for a session and `c` for a
// connection, but `s` is a server in bootstrapping, countStatement, databaseOf, handlerOf, infoOf,
// definitionSchemaOf, systemUserOf and publicUserOf. Check which cast the body uses before putting
// an adapter in another slot.
QVSession* session(void* pointer) { return static_cast<QVSession*>(pointer); }
QVAgentConnection* connection(void* pointer) { return static_cast<QVAgentConnection*>(pointer); }
QVServer* server(void* pointer) { return static_cast<QVServer*>(pointer); }

void addTuple(void* s, const char* tuple) {
  // With no errorTuples list in the session the tuple is dropped silently, so a caller need not
  // test for the list first.
  if (session(s)->errorTuples) session(s)->errorTuples->emplace_back(tuple);
}
// Conditions go to the SQL log under the fixed header kind "9", while logHeader leaves the kind to
// its caller.
void logCondition(void* s, const char* tuple) { qvsesWriteLogSQLHeader(session(s), "9", tuple); }
void logHeader(void* s, const char* kind, const char* text) { qvsesWriteLogSQLHeader(session(s), kind, text); }
void* connectionOf(void* s) { return session(s)->connection; }
void* serverOf(void* s) { return session(s)->server; }
// All three keys are written unconditionally, so each out pointer must be valid even if the caller
// wants one key only.
void nameKeys(void* s, int32_t* catalogKey, int32_t* schemaKey, int32_t* characterSetKey) {
  *catalogKey = session(s)->catalogKey;
  *schemaKey = session(s)->currentSchemaKey;
  *characterSetKey = session(s)->characterSetKey;
}
int32_t sqlTextKey(void* s) { return qvsesSQLTextCharacterSetKey(session(s)); }
int returnsCompletions(void* s) { return qvsesReturnsCompletionConditions(session(s)); }
int hasDeferred(void* c) { return qvacHasDeferredChecks(connection(c)); }
int inTransaction(void* c) { return qvacInTransaction(connection(c)); }
int commitConnection(void* c, int32_t* error) { return qvacCommitTransaction(connection(c), error); }
int rollbackConnection(void* c) { return qvacRollbackTransaction(connection(c)); }
void releaseDescriptors(void* s) { qvsesReleaseDescrCache(session(s)); }
// The count is reduced to a flag: three open fetches answer 1, none answers 0.
int hasOpenFetches(void* s) { return qvsesOpenFetchCount(session(s)) > 0 ? 1 : 0; }
// A null name is how the session's current schema is cleared.
void unsetSchema(void* s) { qvsesSetCurrentSchema(session(s), nullptr); }
int bootstrapping(void* s) { return qvsrvIsBootstrapping(server(s)); }
// A text already in the stored form (a replayed ALTER USER) is kept as it is.
// A digest (what command 5 carries from a client) is stored as it is given,
// so that it and the password it was made from both log in; any other text
// is stored from its digest, for the same reason.
bool isDigest(const char* text, size_t length) {
  // kscPasswordDigestSize counts the terminating NUL, so the text itself must be one character
  // shorter.
  if (length + 1 != size_t(kscPasswordDigestSize)) return false;
  // Lower-case hex only: a single "A" to "F" makes the whole text count as an ordinary password,
  // which is then digested like any other.
  for (size_t i = 0; i < length; i++)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  return true;
}
// Sorts the text into one of three forms, tried in order: already stored, digest, plain password.
// The user name enters only the plain form, through qvDigestUserPassword, so the same password
// gives its result for that user name. `out` must have room for QVSRV_STORED_PASSWORD_SIZE bytes,
// and false means no stored form could be made.
bool storedPasswordOf(void*, const char* userName, const char* text, char* out) {
  // Callers size `out` by the executor's constant while this layer fills it by the server's; if
  // the two ever drift apart the build stops here instead of the copy overrunning the buffer.
  static_assert(QVEXEC_STORED_PASSWORD_SIZE >= QVSRV_STORED_PASSWORD_SIZE);
  const size_t length = strlen(text);
  // The strict comparison leaves room for the NUL that the copy of length + 1 bytes includes. A
  // text with the prefix that is too long falls through, and since "$" is no hex digit it ends up
  // being digested as a plain password.
  if (strncmp(text, "$qv1$", 5) == 0 && length < QVSRV_STORED_PASSWORD_SIZE) {
    memcpy(out, text, length + 1);
    return true;
  }
  if (isDigest(text, length)) return qvsrvMakeStoredPassword(text, qvsrvSettings.passwordIterations, out);
  char digest[kscPasswordDigestSize] = {};
  qvDigestUserPassword(userName, text, digest);
  const bool made = qvsrvMakeStoredPassword(digest, qvsrvSettings.passwordIterations, out);
  memset(digest, 0, sizeof digest);
  return made;
}
bool setUserOf(QVExecuteContext* context, const char* name, const char* digest) {
  // Only the result 1 counts as success; every other code becomes false.
  return qvsesSetUser(context, name, digest) == 1;
}
void saveSchemaOf(void* s) { qvsesSaveCurrentSchema(session(s), 1); }
void countStatement(void* s, int32_t activityClass) { qvsrvCountStatement(server(s), activityClass); }
QVTDatabase* databaseOf(void* s) { return server(s)->database; }
// The transaction travels through the seam as a plain void pointer, and logInlineObject casts it
// back to QVTTransaction, so the two adapters must keep agreeing on that type.
void* beginForInlineObjects(void* s) { return qvacBeginTransaction(session(s)->connection, session(s)); }
void logInlineObject(void* transaction, const char* text, uint32_t length) {
  qvtLogStatement(static_cast<QVTTransaction*>(transaction), text, length);
}
void setLastRowIndex(void* s, int32_t index) { qvsesSetLastRowIndex(session(s), index); }
int32_t lastRowIndex(void* s) { return qvsesLastRowIndex(session(s)); }
int32_t describeSelect(void* s) { return qvsesDescribeSelect(session(s)); }
void* handlerOf(void* s) { return server(s)->baseTableHandler; }
void* infoOf(void* s) {
  // Without a base table handler the answer is null, and qvcatBaseTableInfo is not called.
  return server(s)->baseTableHandler ? qvcatBaseTableInfo(server(s)->baseTableHandler) : nullptr;
}
int32_t definitionSchemaOf(void* s) { return server(s)->definitionSchemaKey; }
// This is a process-wide setting, so the pointer argument is ignored and the answer is the same
// for all sessions.
int32_t nooptOf(void*) { return qvsrvSettings.noopt; }
// Shared by the checker's, the server's and the bootstrap's records below, so a change of its
// signature or result reaches all three.
QVTTransaction* currentOf(void* c) { return qvacCurrentTransaction(connection(c)); }
QVTTransaction* beginOf(void* c, void* s) { return qvacBeginTransaction(connection(c), session(s)); }
int32_t systemUserOf(void* s) { return server(s)->systemUserKey; }
int32_t userOf(void* s) { return qvsesUserKey(session(s)); }
int32_t publicUserOf(void* s) { return server(s)->publicUserKey; }
void notePrivilege(void* c, int32_t grantee, int32_t table) {
  qvacNotePrivilegeCacheEntry(connection(c), grantee, table);
}
int finishInternal(void* c) { return qvacFinishInternalTransaction(connection(c)); }

// Deferred constraint checks: recorded in the connection's store, run there
// by the integrity checks.
int checkedNow(void* c, intptr_t key, int initiallyDeferred, int deferrable) {
  return qvacConstraintCheckIsImmediate(connection(c), key, initiallyDeferred, deferrable);
}
int32_t isolationOf(void* c) { return qvacIsolationLevel(connection(c)); }
int setConstraintsMode(void* c, intptr_t key, int32_t mode) { return qvacSetConstraintsMode(connection(c), key, mode); }
void addDeferredCheck(void* c, QVExecuteContext* context, QVTableInterface* tableInterface, void* indexList,
                      QVTRow* row, IL2Atom* constraint, char kind, QVTableInterface* second) {
  qvacAddDeferredConstraintCheck(connection(c), context, tableInterface, indexList, row, constraint, kind, second);
}
void addDeferredAction(void* c, QVExecuteContext* context, int32_t kind, void* table, intptr_t key, void* first,
                       void* second, void* rowSet) {
  qvacAddDeferredForeignKeyOnActionCheck(connection(c), context, kind, table, key, first, second, rowSet);
}
int referencedRowExists(QVExecuteContext* context, void* index, QVTRow* row, intptr_t key) {
  // Constraint keys cross the seam as intptr_t but the executor's checks take 32 bits, so a key
  // must fit int32_t; above 2147483647 its high bits would be lost. The next two adapters narrow
  // the same way.
  return qvexecCheckReferencedRowExists(context, static_cast<QVKeyIndex*>(index), row, int32_t(key));
}
int rowIsUnique(QVExecuteContext* context, void* index, QVTRow* row, intptr_t key) {
  return qvexecCheckRowIsUnique(context, static_cast<QVKeyIndex*>(index), row, int32_t(key));
}
int constraintRow(QVExecuteContext* context, IL2Atom* condition, QVTRow* row, QVTableInterface* tableInterface,
                  intptr_t key) {
  return qvexecCheckConstraintRow(context, condition, row, tableInterface, int32_t(key));
}
int removedKeys(QVExecuteContext* context, void* table, intptr_t key, void* first, void* second, void*) {
  // Removed and changed keys share one runner and differ only in the kind passed here. The unnamed
  // last pointer is accepted to fit the record's signature and goes no further.
  return qvexecRunDeferredAction(context, QVDeferredRemovedKeys, table, key, first, second);
}
int changedKeys(QVExecuteContext* context, void* table, intptr_t key, void* first, void* second, void*) {
  return qvexecRunDeferredAction(context, QVDeferredChangedKeys, table, key, first, second);
}
void retainInterface(QVTableInterface* tableInterface) { qvtinfRetain(tableInterface); }
void releaseInterface(QVTableInterface* tableInterface) { qvtinfRelease(tableInterface, 1); }
void retainRowSet(void* rows) { qvtrsRetain(static_cast<QVTRowSet*>(rows)); }
void releaseRowSet(void* rows) { qvtrsRelease(static_cast<QVTRowSet*>(rows)); }
void sqlInUse(void* c, int32_t on) { qvacSetSQLInUse(connection(c), on); }
void logSQL(void* c, int32_t on) { qvacSetLogSQL(connection(c), on); }

// The bootstrap's scripts run through direct SQL on internal connections.
void* newInternal(QVServer* s, int32_t writeSQLLog) { return qvacNewInternalConnection(s, writeSQLLog); }
// On failure the result is null and, if the caller passed `error`, it receives an allocated text
// that is then the caller's to free. On success `*error` is left untouched, so a caller that reads
// it must set it beforehand.
void* createSession(QVServer* s, void* c, char** fields, char** error) {
  int32_t number = 0;
  QVSession* made = qvsesCreateSession(s, connection(c), fields, &number);
  if (!made && error) {
    // The session's failure number becomes readable text: 13 gives "error 13", eight characters,
    // so nine bytes are allocated to hold the NUL.
    const std::string text = "error " + std::to_string(number);
    // The assignment inside the condition is intended: when the allocation fails `*error` becomes
    // null and the copy is skipped, leaving the null session as the only sign of failure.
    if ((*error = static_cast<char*>(QVCommonMalloc(text.size() + 1, "session error"))))
      memcpy(*error, text.c_str(), text.size() + 1);
  }
  return made;
}
QVExecuteContext* contextOf(void* s) { return qvsesExecuteContext(session(s)); }
int directSQL(void* s, const char* text, uint32_t length, int32_t fetch) {
  return qvsesDirectSQL(session(s), text, length, fetch);
}
void printErrors(void* s) { qvsesPrintErrors(session(s)); }
void destroySession(void* s) { qvsesDestroySession(session(s)); }
void destroyConnection(void* c, int32_t keep) { qvacDestroyAgentConnection(connection(c), keep); }

}  // namespace

// The records are static so that the addresses handed to the setters stay valid after this
// function returns. Most are filled by position, so their entries must follow the member order of
// their structs; swapping two adapters of the same signature would still compile.
void qvacInstallServices() {
  static const QVSessionServices kSession = {addTuple, logCondition, qviswCurrentStatementText, nullptr};
  // This record is filled by member name, so adding or reordering members in QVExecServices does
  // not shift the others.
  static const QVExecServices kExec = [] {
    // The empty braces null the whole record first, so a member not assigned below is a null
    // pointer rather than garbage.
    QVExecServices s{};
    s.qvsesConnection = connectionOf;
    s.qvsesWriteLogSQLHeader = logHeader;
    s.qvsesServer = serverOf;
    s.qvsesNameKeys = nameKeys;
    s.qvsesSQLTextCharacterSetKey = sqlTextKey;
    s.qvsesReturnsCompletionConditions = returnsCompletions;
    s.qvconInTransaction = inTransaction;
    s.qvconHasDeferredChecks = hasDeferred;
    s.qvconCommitTransaction = commitConnection;
    s.qvconRollbackTransaction = rollbackConnection;
    s.qvconConstraintCheckIsImmediate = checkedNow;
    s.qvconIsolationLevel = isolationOf;
    s.qvconSetConstraintsMode = setConstraintsMode;
    s.qvconAddDeferredConstraintCheck = addDeferredCheck;
    s.qvconAddDeferredForeignKeyOnActionCheck = addDeferredAction;
    s.qvtiRetain = retainInterface;
    s.qvtiRelease = releaseInterface;
    s.qvsesUnsetCurrentSchema = unsetSchema;
    s.qvsesReleaseDescrCache = releaseDescriptors;
    s.qvsrvBootstrapping = bootstrapping;
    s.qvsrvCountStatement = countStatement;
    s.qvsrvDatabase = databaseOf;
    s.qvsrvBaseTableHandler = handlerOf;
    s.qvsrvBaseTableInfo = infoOf;
    s.qvsrvDefinitionSchemaKey = definitionSchemaOf;
    s.qvsrvNoopt = nooptOf;
    s.qvsesHasOpenFetches = hasOpenFetches;
    s.qvsesDescribeSelect = describeSelect;
    return s;
  }();
  // The same bootstrapping adapter also sits in the executor's record above; in both places its
  // argument must be the server.
  static const QVCheckServices kCheck = {currentOf, beginOf, systemUserOf, bootstrapping};
  // The entries take different pointers: userOf a session, publicUserOf the server and
  // notePrivilege a connection.
  static const QVPrivilegeServices kPrivileges = {userOf, publicUserOf, nullptr, notePrivilege};
  static const QVServerConnectionServices kServer = {currentOf, finishInternal, sqlInUse, logSQL};
  qvsesSetServices(&kSession);
  qvecSetServices(&kExec);
  qviswSetServices(&kCheck);
  qvpchkSetServices(&kPrivileges);
  qvsrvSetConnectionServices(&kServer);
  static const QVUserServices kUsers = {storedPasswordOf, setUserOf, saveSchemaOf};
  qvexecSetUserServices(&kUsers);
  qvsrvSetConnectionHandler(qvacConnectionHandler());
  static const QVBootstrapSQLServices kScripts = {newInternal,   createSession, contextOf,
                                                  directSQL,     currentOf,     finishInternal,
                                                  printErrors,   destroySession, destroyConnection};
  qvsrvSetBootstrapSQLServices(&kScripts);
  // Key indexes and copied keys live in the context's zone: nothing to
  // retain; row sets are retained.
  static const QVDeferredCheckServices kDeferred = {referencedRowExists, rowIsUnique,  constraintRow,
                                                    qvexecCheckForeignKeyRow, removedKeys, changedKeys,
                                                    nullptr, nullptr, nullptr, nullptr, retainRowSet,
                                                    releaseRowSet};
  qvacSetDeferredCheckServices(&kDeferred);
  qvexecInstallDefinitionServices();
  qvexecInstallRowPrivileges();
  qvsesInstallTemporaryTableServices();
  qvexecInstallEvaluator();
  // Inline large objects of a request (and of a replayed log record) are
  // written in the session's explicit transaction and logged there.
  static const QVStorageServices kInlineObjects = {beginForInlineObjects, qvtWriteBlobService, logInlineObject};
  qvtpSetStorageServices(&kInlineObjects);
  // Rows logged as literal statements; the unique number an INSERT or
  // SELECT UNIQUE draws becomes the session's last, which IDENTITY reads.
  qvexecInstallLiteralLogging(setLastRowIndex);
  // lastRowIndex reads the session value that setLastRowIndex, installed just above, writes; the
  // two must stay on the same session field for IDENTITY to see the drawn number.
  static const QVEvalServices kEval = {nullptr, nullptr, nullptr, lastRowIndex, nullptr, nullptr, nullptr};
  qvexecSetEvalServices(&kEval);
  qvtinfInstallBuildTableWork();
  // qvexecSetCommit raises condition 246 while the connection is in a transaction, so the commit
  // mode cannot change halfway through one.
  qvexecInstallExecutor(IL2KindSetCommit, qvexecSetCommit);
  // Unlike its two neighbours, this executor has no transaction test. An offset is passed on as a
  // sign flag and a magnitude: -3600 seconds becomes 1 and 3600.
  qvexecInstallExecutor(IL2KindSetTimeZone, qvexecSetTimeZone);
  // After a successful mode change this executor nulls the context's transaction, without which
  // the next statement could go on with one in the old mode.
  qvexecInstallExecutor(IL2KindSetTransaction, qvexecSetTransaction);
  qvsrvInstallServerStatements();
  qvsrvInstallStatementServices();
  // The hasOpenFetches adapter in the executor's record counts the same session fetches that these
  // services register and remove.
  qvsesInstallFetchServices();
}
