/*
 * Makes, changes and ends the state one session keeps for its connection: user, catalog, current
 * schema, character set, time zone, stored trees and the copy of its SQL text. Creation fills the
 * session, makes its execute context, finds or makes the user, checks the password, then finds or
 * makes the user's schema; a failure on the way destroys the half-made session. Schema, catalog
 * and character set keys are held twice, in the session and in its context, so the setters write
 * both. Rows got from the catalogue are released by the code that asked for them, while the texts
 * taken from them are copies the session owns. The flags other threads look at, such as busy and
 * the interrupt request, go through atomic operations, and the SQL copy is guarded by a mutex.
 */
#include "QVSession.h"

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSTimeZone.h"
#include "KSZone.h"
#include "QVAgentConnection.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVSQLLog.h"
#include "IL1PackedTree.h"
#include "IL2Atom.h"
#include "QVCommonAlloc.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVKeptFetch.h"
#include "QVPrint.h"
#include "QVPreparedStatements.h"
#include "QVResolvedTables.h"
#include "QVServer.h"
#include "QVServerSettings.h"
#include "QVSessionFetches.h"
#include "QVSessionTemporaryTables.h"
#include "QVSessionVariables.h"
#include "QVStoredPassword.h"
#include "QVTTransaction.h"
#include "QVTRow.h"

namespace {

// Positions in a USERS or SCHEMATA row, counted from 0. Column 0 is read as the row's key in both
// tables and column 1 of a user row as its name; the code below gives those two as plain numbers.
constexpr uint32_t kUserPasswordColumn = 2;
constexpr uint32_t kUserDefaultSchemaColumn = 3;
constexpr uint32_t kUserFlagsColumn = 4;
constexpr uint32_t kSchemaNameColumn = 3;
constexpr uint32_t kSchemaCharacterSetColumn = 4;

// The copy lives in the null zone, so it must be given back with ksZoneFree(nullptr, ...), as
// replaceText and qvsesDestroySession do.
char* copyText(const char* text) { return text ? ksZoneStrdup(nullptr, text) : nullptr; }

// The old text is freed before the new one is copied, so text must not point into *slot.
void replaceText(char** slot, const char* text) {
  ksZoneFree(nullptr, *slot);
  *slot = copyText(text);
}

// A row's text column as a new text (null for NULL).
char* textColumn(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const uint8_t* value = qvtGetColumnValue(row, column, &length);
  if (!value) return nullptr;
  // The column value comes with a length, so the terminator needs a byte of its own: a value of 3
  // bytes takes 4. The copy does not depend on the row and outlasts qvtReleaseRow.
  char* text = static_cast<char*>(ksZoneMalloc(nullptr, length + 1));
  memcpy(text, value, length);
  text[length] = '\0';
  return text;
}

QVSession* sessionOf(QVExecuteContext* context) { return static_cast<QVSession*>(context->session); }

// The user's default schema, else the schema named like the user, in the
// session's catalog; null when neither exists.
QVTRow* schemaOfUser(QVSession* session, QVExecuteContext* context, int32_t defaultSchema, const char* userName) {
  const int32_t schemata = qvcatTableId(context, QVBT_SCHEMATA);
  // A default schema key that finds no row is treated like no default at all: the search by name
  // still follows. A row that is returned belongs to the caller, who must release it.
  QVTRow* schema = defaultSchema != QVSES_NO_KEY ? qvcatRowByKey(context, schemata, defaultSchema) : nullptr;
  if (!schema) schema = qvcatRowByKeyAndName(context, schemata, session->catalogKey, userName);
  return schema;
}

// Steps 5 and 6 of the creation after the password was accepted: the
// user's schema, made when missing (not while other sessions' work is open:
// qvsesCreateSession). 0, or an error number.
int32_t makeUserSchema(QVSession* session, const char* userName, bool othersWork) {
  QVAgentConnection* connection = session->connection;
  QVExecuteContext* context = session->context;
  // The transaction is taken afresh from the connection, because makeMissingUser or another step
  // may have ended the one the context pointed to.
  context->transaction = qvacCurrentTransaction(connection);
  QVTRow* user = qvcatRowByName(context, qvcatTableId(context, QVBT_USERS), userName, 0);
  if (!user) return QVAC_ERR_NO_SUCH_USER;
  // Read before the release: the row may not be touched after qvtReleaseRow.
  const int32_t defaultSchema = qvcatIntColumn(user, kUserDefaultSchemaColumn);
  qvtReleaseRow(user);
  // The usual case: the schema exists and the function ends without having written anything.
  if (QVTRow* schema = schemaOfUser(session, context, defaultSchema, userName)) {
    qvsesSetCurrentSchema(session, schema);
    qvtReleaseRow(schema);
    return 0;
  }
  if (othersWork) return QVAC_ERR_DEFINITION_TABLE;
  // The schema gets a transaction of its own, committed below, so it stays even if the session's
  // later work is rolled back.
  context->transaction = qvacBeginTransaction(connection, session);
  int32_t error = 0;
  QVTRow* schema = context->transaction ? qvcatInsertSchemaRow(context, userName, &error) : nullptr;
  // A schema that cannot be made or committed is the definition tables'
  // failure: the password was accepted.
  if (!schema) {
    // Reached both when no transaction could be begun and when the insert failed; the error number
    // of the insert is replaced by the general one.
    qvacRollbackTransaction(connection);
    return QVAC_ERR_DEFINITION_TABLE;
  }
  // Set before the commit, while the row is at hand. If the commit then fails, the error makes
  // qvsesCreateSession destroy the session, so the key of a schema that was not kept is not used
  // further.
  qvsesSetCurrentSchema(session, schema);
  qvtReleaseRow(schema);
  const int committed = qvacCommitTransaction(connection, &error);
  // Done whether or not the commit succeeded; only after it is the connection's current
  // transaction read again.
  if (connection->isolationLevel == QVAC_CLUSTER_MEMBER) qvacEndPreparedClusterTransaction(connection, 1);
  // The committed transaction is over, so the context must not keep pointing to it.
  context->transaction = qvacCurrentTransaction(connection);
  return committed ? 0 : QVAC_ERR_DEFINITION_TABLE;
}

// Whether the explicit transaction holds changes of the connection's
// sessions (busy ones; an internal connection's own work is no session's).
bool othersHaveChanges(QVAgentConnection* connection) {
  // Three things must hold together: an explicit transaction is open, it has changed something,
  // and at least one session is busy. An open transaction that has only read gives false, and the
  // creation may then end it.
  const QVTTransaction* transaction = connection->explicitTransaction;
  if (!transaction || !transaction->changed) return false;
  for (auto& entry : *connection->sessions)
    if (qvsesIsBusy(entry.second)) return true;
  return false;
}

// Step 5 when the user is missing: 0 with the user made, or an error.
int32_t makeMissingUser(QVSession* session, const char* userName, bool othersWork) {
  // The order of the tests decides the answer: with autoCreate off even an empty name gives
  // QVAC_ERR_NO_SUCH_USER, and QVAC_ERR_EMPTY_USER appears only when users may be made.
  if (!qvsrvSettings.autoCreate) return QVAC_ERR_NO_SUCH_USER;
  if (!userName[0]) return QVAC_ERR_EMPTY_USER;
  if (othersWork) return QVAC_ERR_DEFINITION_TABLE;
  QVExecuteContext* context = session->context;
  context->transaction = qvacBeginTransaction(session->connection, session);
  int32_t error = 0;
  QVTRow* user = context->transaction ? qvcatInsertUserRow(context, userName, &error) : nullptr;
  if (!user) {
    qvacRollbackTransaction(session->connection);
    return QVAC_ERR_DEFINITION_TABLE;
  }
  // Only the existence of the row matters here; qvsesSetUser looks the user up again by name,
  // which is why the row is committed first.
  qvtReleaseRow(user);
  int32_t commitError = 0;
  if (!qvacCommitTransaction(session->connection, &commitError)) return QVAC_ERR_DEFINITION_TABLE;
  context->transaction = qvacCurrentTransaction(session->connection);
  return 0;
}

}  // namespace

// The four fields are session name, user name, password and operating system user, in that order;
// each may be null. Returns the session with *error 0, or null with *error set. The caller owns
// the session and ends it with qvsesDestroySession.
QVSession* qvsesCreateSession(QVServer* server, QVAgentConnection* connection, char** fields, int32_t* error) {
  *error = 0;
  auto* session = new (std::nothrow) QVSession{};
  if (!session) {
    *error = QVAC_ERR_DEFINITION_TABLE;
    return nullptr;
  }
  // Step 1.
  session->name = fields[0] && fields[0][0] ? copyText(fields[0]) : nullptr;
  session->connection = connection;
  static std::atomic<uint32_t> logKeys{0};
  // Keys start at 1 and are drawn from one counter for the whole process, so sessions made at the
  // same time on different connections get different ones. Relaxed order is enough, since only the
  // number itself matters and no other data is published with it.
  session->logKey = logKeys.fetch_add(1, std::memory_order_relaxed) + 1;
  session->server = server;
  session->log = server->log;
  session->database = connection->database;
  session->fetchSize = server->maxFetchSize;
  session->checkOnAddConstraint = 1;
  session->returnCompletionConditions = 1;
  session->lastRowIndex = -1;
  session->separator = '.';
  // The three keys need QVSES_NO_KEY explicitly: the value-initialised session would hold 0, which
  // the code does not treat as "none".
  session->savedSchemaKey = QVSES_NO_KEY;
  session->userKey = QVSES_NO_KEY;
  session->currentSchemaKey = QVSES_NO_KEY;
  session->errorTuples = new (std::nothrow) std::vector<std::string>();
  // Step 2.
  char zoneName[128];
  qvctzLocalTimeZoneName(zoneName, sizeof zoneName);
  session->defaultTimeZone = kstzZoneNamed(zoneName, 1);
  if (!session->defaultTimeZone) ksBugCheck("Assert failure: No default time zone");
  // Until SET TIME ZONE-like calls change it, this is the local zone too. Code that releases
  // timeZone first compares it with defaultTimeZone, because the two may be the same object.
  session->timeZone = kstzZoneNamed(zoneName, 1);
  if (qvsrvSettings.debugLevel > 0 && strcmp(kstzName(session->defaultTimeZone), zoneName) != 0 && server->log)
    qvprPrintfToLog(server->log, "Local time zone name is not known: '%s'. Session uses default: '%s'", zoneName,
                    kstzName(session->defaultTimeZone));
  // Steps 3 and 4: the context lives as long as the session.
  session->catalogKey = server->defaultCatalogKey;
  session->informationSchemaKey = server->informationSchemaKey;
  session->sqlTextKey = server->characterSetKey;
  session->characterSetKey = server->characterSetKey;
  session->context = qvecCreateContext(session, 0);
  // The same fields whether or not the layers' seams are installed yet.
  QVExecuteContext* made = session->context;
  made->connection = connection;
  made->server = server;
  made->database = connection->database;
  made->baseTableHandler = server->baseTableHandler;
  made->baseTableInfo = server->baseTableHandler ? qvcatBaseTableInfo(server->baseTableHandler) : nullptr;
  made->definitionSchemaKey = server->definitionSchemaKey;
  made->catalogKey = session->catalogKey;
  made->characterSetKey = session->characterSetKey;
  // No schema yet: qvsesSetCurrentSchema fills this in, along with the session's own key, once the
  // user is accepted.
  made->schemaKey = QVSES_NO_KEY;
  // Before its first read: catalogue rows are never read deferred.
  if (made->baseTableInfo && made->database) qviswNoteCatalogueTables(made, made->database);
  qvsesSetOSUserName(session, fields[3]);
  const char* userName = fields[1] ? fields[1] : "";
  // Step 5. The password is checked before anything is written for the
  // user: a peer that does not know it makes no schema.
  QVExecuteContext* context = session->context;
  // Changes the connection's other sessions have open are theirs to commit
  // or roll back: the creation reads in that transaction, and neither ends
  // it (which committed them unchecked, their deferred checks left to
  // release rows of a transaction gone) nor writes into it (a user or a
  // schema made there would go with a rollback): it refuses instead.
  // Reads alone end as before.
  const bool othersWork = othersHaveChanges(connection);
  // The catalogue reads below run in whatever transaction the connection has now; makeMissingUser
  // and makeUserSchema replace this pointer when they commit one of their own.
  context->transaction = qvacCurrentTransaction(connection);
  QVTRow* user = qvcatRowByName(context, qvcatTableId(context, QVBT_USERS), userName, 0);
  if (user) {
    qvtReleaseRow(user);
  } else {
    *error = makeMissingUser(session, userName, othersWork);
  }
  // Steps 7 and 6.
  if (*error == 0 && !qvsesSetUser(context, userName, fields[2])) *error = QVAC_ERR_PASSWORD;
  // Only after the password was accepted. qvsesSetUser may already have set the schema; this call
  // makes one when it found none.
  if (*error == 0) *error = makeUserSchema(session, userName, othersWork);
  // Forced, so that the schema the session starts with becomes the one qvsesRevertCurrentSchema
  // goes back to.
  if (*error == 0) qvsesSaveCurrentSchema(session, 1);
  // Step 8.
  if (qvsrvSQLInUse(server)) qvsesSetSQLInUse(session, 1);
  if (!othersWork) qvacFinishInternalTransaction(connection);
  // The transaction used for the creation may just have been ended, so the context must not carry
  // it into the first statement.
  context->transaction = nullptr;
  // The session is not current while it is made, so the commit that ended
  // its work cleared another session's mark: no work of it is left.
  qvsesSetBusy(session, 0);
  // Step 10.
  if (*error == 0 && session->name && strcmp(session->name, QVSES_REPLICATOR_SESSION) == 0 &&
      qvsrvSettings.replicationRole != QVSRV_ROLE_CLIENT)
    *error = QVAC_ERR_REPLICATION_SESSION;
  // On a replication client an ordinary session makes its connection read-only. Only a session
  // with both the replicator's name and the system user may write; the name alone is not enough.
  // While the server is bootstrapping neither branch runs and the access mode is left as it is.
  if (*error == 0 && qvsrvSettings.replicationRole == QVSRV_ROLE_CLIENT && !qvsrvIsBootstrapping(server)) {
    const bool replicator = session->name && strcmp(session->name, QVSES_REPLICATOR_SESSION) == 0 &&
                            strcmp(session->userName, QVSES_SYSTEM_USER) == 0;
    if (replicator) {
      __atomic_store_n(&connection->accessMode, QVAC_READ_WRITE, __ATOMIC_RELAXED);
      connection->forcedReadOnly = 0;
    } else {
      qvacSetAccessMode(connection, QVAC_READ_ONLY);
    }
  }
  // Step 11: the trigger cache comes with triggers.
  if (*error != 0) {
    // Works on a partly filled session too, and it also writes the session's end to the SQL log.
    qvsesDestroySession(session);
    return nullptr;
  }
  return session;
}

// The fields are writable char pointers, so literals and the const name are first put into local
// storage. That storage may end with this call, because the session keeps copies of its texts.
QVSession* qvsesCreateSystemSession(QVServer* server, QVAgentConnection* connection, const char* name,
                                    int32_t* error) {
  std::string sessionName = name;
  char user[] = "_SYSTEM";
  char password[] = "";
  char osUser[] = "root";
  char* fields[4] = {sessionName.data(), user, password, osUser};
  return qvsesCreateSession(server, connection, fields, error);
}

// Returns 1 when the session now has the user, 0 when the user is unknown or the password is
// wrong; on 0 the former user, flags and schema are untouched, since nothing is stored before
// acceptance. A null name clears the user and leaves the current schema alone.
int qvsesSetUser(QVExecuteContext* context, const char* userName, const char* password) {
  QVSession* session = sessionOf(context);
  if (!userName) {
    replaceText(&session->userName, nullptr);
    session->userKey = QVSES_NO_KEY;
    session->userFlags = 0;
    return 1;
  }
  QVTRow* user = qvcatRowByName(context, qvcatTableId(context, QVBT_USERS), userName, 0);
  if (!user) return 0;
  uint32_t length = 0;
  const char* stored = reinterpret_cast<const char*>(qvtGetColumnValue(user, kUserPasswordColumn, &length));
  const char* given = password ? password : "";
  // The time-based access code is not built: a "*" text is a wrong password.
  const bool trusted = !session->connection->socket || qvacPeerIsLocal(session->connection);
  bool accepted = given[0] != '*' && qvsrvStoredPasswordMatches(userName, given, stored, length, trusted);
  // A session that already runs as the system user may change to another user without that user's
  // password. This cannot apply during creation, when userName is still null.
  if (!accepted && session->userName && strcmp(session->userName, QVSES_SYSTEM_USER) == 0) accepted = true;
  if (!accepted) {
    qvtReleaseRow(user);
    return 0;
  }
  session->userKey = qvcatIntColumn(user, 0);
  const int32_t defaultSchema = qvcatIntColumn(user, kUserDefaultSchemaColumn);
  // When the user has no schema the current one stays; in a creation makeUserSchema then takes
  // care of it.
  if (QVTRow* schema = schemaOfUser(session, context, defaultSchema, userName)) {
    qvsesSetCurrentSchema(session, schema);
    qvtReleaseRow(schema);
  }
  // The name as the row stores it is preferred to the one given, which serves only when the column
  // is NULL.
  char* name = textColumn(user, 1);
  ksZoneFree(nullptr, session->userName);
  session->userName = name ? name : copyText(userName);
  const int32_t flags = qvcatIntColumn(user, kUserFlagsColumn);
  // QVSES_NO_KEY stands for a missing value here, and must not be kept as if it were a set of flag
  // bits.
  session->userFlags = flags == QVSES_NO_KEY ? 0 : flags;
  qvtReleaseRow(user);
  return 1;
}

// Stores the name in upper case: "root" becomes "ROOT". Null or empty text becomes "<N/A>", so
// osUserName can be printed without a test.
void qvsesSetOSUserName(QVSession* session, const char* text) {
  if (!text || !text[0]) {
    replaceText(&session->osUserName, "<N/A>");
    return;
  }
  replaceText(&session->osUserName, text);
  // The cast matters: toupper is undefined for negative values, which a plain char above 127 may
  // have.
  for (char* c = session->osUserName; *c; c++) *c = char(toupper(static_cast<unsigned char>(*c)));
}

// The order is the point of this function: what runs in the context or refers to it ends before
// qvecDestroyContext, and what the context refers to is released after it. A null session is
// ignored.
void qvsesDestroySession(QVSession* session) {
  if (!session) return;
  qvsesWriteLogSQLSessionEnd(session);
  // Frees the SQL copy under its mutex; the mutex itself is destroyed only near the end.
  qvsesSetSQLInUse(session, 0);
  // Before the context: the interfaces run in it.
  qvsesCloseAllFetches(session);
  // Its temporary tables' instances end in its context, while it is whole.
  if (session->connection) qvsesEndSessionTemporaryTables(session);
  delete session->openFetches;
  ksZoneFree(nullptr, session->name);
  ksZoneFree(nullptr, session->userName);
  ksZoneFree(nullptr, session->osUserName);
  ksZoneFree(nullptr, session->currentSchemaName);
  ksZoneFree(nullptr, session->savedSchemaName);
  delete session->errorTuples;
  qvsesReleaseDescrCache(session);
  if (session->storedTrees)
    for (uint8_t* block : *session->storedTrees) QVCommonFree(block);
  delete session->storedTrees;
  qvpsFree(session->prepared);
  if (session->keptFetch) qvkfRelease(session->keptFetch);
  delete session->keptFetch;
  qvecDestroyContext(session->context);
  // After the context: its variables point into what is kept.
  qvsesReleaseVariableTypes(session);
  if (session->sqlCopyMutex) ksMutexDestroy(nullptr, session->sqlCopyMutex);
  // When both pointers are equal, only the release of defaultTimeZone below may happen, or the
  // zone would be released twice.
  if (session->timeZone && session->timeZone != session->defaultTimeZone) kstzRelease(session->timeZone);
  if (session->defaultTimeZone) kstzRelease(session->defaultTimeZone);
  delete session;
}

// ---- Current schema ----

void qvsesSetCurrentSchema(QVSession* session, QVTRow* schema) {
  // Takes key, name and character set from the row but not the row itself, which the caller still
  // releases. A null row means no current schema and also no character set.
  ksZoneFree(nullptr, session->currentSchemaName);
  session->currentSchemaName = nullptr;
  if (!schema) {
    session->currentSchemaKey = QVSES_NO_KEY;
    session->characterSetKey = QVSES_NO_KEY;
  } else {
    session->currentSchemaKey = qvcatIntColumn(schema, 0);
    session->currentSchemaName = textColumn(schema, kSchemaNameColumn);
    const int32_t characterSet = qvcatIntColumn(schema, kSchemaCharacterSetColumn);
    // A schema without a character set of its own falls back to that of the SQL text.
    session->characterSetKey = characterSet == QVSES_NO_KEY ? session->sqlTextKey : characterSet;
  }
  // Statements work with the context's keys, so both must change together with the session's.
  if (QVExecuteContext* context = session->context) {
    context->schemaKey = session->currentSchemaKey;
    context->characterSetKey = session->characterSetKey;
  }
}

// Without force only the first schema is remembered. With nothing saved and schema 7 current, 7 is
// saved; after a change to 9 a call with force 0 keeps 7, and one with force 1 saves 9.
void qvsesSaveCurrentSchema(QVSession* session, int force) {
  if (session->savedSchemaKey == session->currentSchemaKey) return;
  if (!force && session->savedSchemaKey != QVSES_NO_KEY) return;
  session->savedSchemaKey = session->currentSchemaKey;
  replaceText(&session->savedSchemaName, session->currentSchemaName);
}

// The saved name is copied rather than moved, so the same schema can be reverted to repeatedly.
void qvsesRevertCurrentSchema(QVSession* session) {
  if (session->savedSchemaKey == session->currentSchemaKey) return;
  session->currentSchemaKey = session->savedSchemaKey;
  replaceText(&session->currentSchemaName, session->savedSchemaName);
  if (session->currentSchemaKey == QVSES_NO_KEY) session->characterSetKey = QVSES_NO_KEY;
  if (QVExecuteContext* context = session->context) {
    context->schemaKey = session->currentSchemaKey;
    context->characterSetKey = session->characterSetKey;
  }
}

// ---- Time zones ----

void qvsesSetLocalTimeZone(QVSession* session) {
  // The default zone must survive, as the session still holds it and falls back on it; only a zone
  // set in its place is released.
  if (session->timeZone && session->timeZone != session->defaultTimeZone) kstzRelease(session->timeZone);
  session->timeZone = session->defaultTimeZone;
}

bool qvsesSetTimeZoneNamed(QVSession* session, const char* text, uint32_t length) {
  // The text comes with a length and need not be terminated, while the lookup wants a C string.
  std::string name(text, length);
  KSTimeZone* zone = kstzZoneNamed(name.c_str(), 0);
  // The lookup comes before the release, so an unknown name leaves the session's zone as it was.
  if (!zone) return false;
  if (session->timeZone && session->timeZone != session->defaultTimeZone) kstzRelease(session->timeZone);
  session->timeZone = zone;
  return true;
}

// The sign comes separately, so seconds is the size of the offset: negative 1 and 19800 seconds
// give 19800 / 3600 = 5 and 1800 / 60 = 30, thus "-05:30". Seconds below a full minute are
// dropped.
void qvsesSetTimeZoneOffset(QVSession* session, int negative, int32_t seconds) {
  char name[32];
  snprintf(name, sizeof name, "%c%02d:%02d", negative ? '-' : '+', int(seconds / 3600), int(seconds % 3600 / 60));
  qvsesSetTimeZoneNamed(session, name, uint32_t(strlen(name)));
}

// ---- Execution context ----

QVExecuteContext* qvsesExecuteContext(QVSession* session) { return session->context; }

// Resets the session's one context for the next statement and returns it; the second argument is
// not used.
QVExecuteContext* qvsesResetExecuteContext(QVSession* session, QVExecuteContext*) {
  qvecResetForStatement(session->context, 0);
  session->conditionsRolledBack = 0;
  return session->context;
}

// ---- Stored trees ----

int32_t qvsesAddStoredTree(QVSession* session, const IL1Atom* tree) {
  // Packs the tree into a block the session owns and returns its index, the handle for
  // qvsesStoredTree and qvsesRemoveStoredTree, or -1 when no block could be had. The context's
  // zone is made at the first need.
  QVExecuteContext* context = session->context;
  if (!context->il2Zone) context->il2Zone = il2AllocZone(0);
  uint8_t* block = il2MallocZone(context, il1PackTree(context, tree));
  if (!block) return -1;
  if (!session->storedTrees) session->storedTrees = new std::vector<uint8_t*>();
  session->storedTrees->push_back(block);
  return int32_t(session->storedTrees->size() - 1);
}

const uint8_t* qvsesStoredTree(QVSession* session, int32_t index) {
  // Null for an index out of range and also for a tree already removed, whose slot holds null.
  if (!session->storedTrees || index < 0 || size_t(index) >= session->storedTrees->size()) return nullptr;
  return (*session->storedTrees)[size_t(index)];
}

void qvsesRemoveStoredTree(QVSession* session, int32_t index) {
  if (!qvsesStoredTree(session, index)) return;
  auto& trees = *session->storedTrees;
  QVCommonFree(trees[size_t(index)]);
  // The slot is emptied, not erased, so the other handles stay valid: of trees 0, 1 and 2,
  // removing 1 leaves 2 at index 2. Once all slots are empty the list goes, and the next tree
  // added gets index 0 again.
  trees[size_t(index)] = nullptr;
  for (uint8_t* block : trees)
    if (block) return;
  delete session->storedTrees;
  session->storedTrees = nullptr;
}

// ---- Keeping SQL texts ----

void qvsesSetSQLInUse(QVSession* session, int32_t on) {
  if (on) {
    // Made before keepSQL is set and kept when keeping is switched off, so a reader that has
    // already seen keepSQL set can still lock it. It lasts until the session is destroyed.
    if (!session->sqlCopyMutex) session->sqlCopyMutex = ksMutexCreate(nullptr);
    session->keepSQL = 1;
    return;
  }
  if (session->sqlCopyMutex) {
    pthread_mutex_lock(session->sqlCopyMutex);
    ksZoneFree(nullptr, session->sqlCopy);
    session->sqlCopy = nullptr;
    pthread_mutex_unlock(session->sqlCopyMutex);
  }
  session->keepSQL = 0;
}

// Appends to what text already holds; with a kept COMMIT it adds SQL = "COMMIT"; and a blank.
// Nothing is added when texts are not kept. The lock stops qvsesSetSQLInUse from freeing the copy
// while it is read.
void qvsesKeepSQLText(QVSession* session, std::string* text) {
  if (!session || !session->keepSQL || !session->sqlCopyMutex) return;
  pthread_mutex_lock(session->sqlCopyMutex);
  *text += "SQL = \"";
  if (session->sqlCopy) *text += session->sqlCopy;
  *text += "\"; ";
  pthread_mutex_unlock(session->sqlCopyMutex);
}

// ---- Accessors ----

const char* qvsesName(QVSession* session) { return session ? session->name : nullptr; }
// The getters here accept a null session and answer with a substitute; setters such as
// qvsesSetAutoCommit need a real one.
const char* qvsesUserName(QVSession* session) { return session ? session->userName : "<NULL session>"; }
const char* qvsesOSUserName(QVSession* session) { return session ? session->osUserName : nullptr; }
KSTimeZone* qvsesTimeZone(QVSession* session) { return session ? session->timeZone : nullptr; }
int32_t qvsesCatalogKey(QVSession* session) { return session ? session->catalogKey : QVSES_NO_KEY; }
int32_t qvsesCurrentSchemaKey(QVSession* session) { return session ? session->currentSchemaKey : QVSES_NO_KEY; }
int32_t qvsesInformationSchemaKey(QVSession* session) {
  return session ? session->informationSchemaKey : QVSES_NO_KEY;
}
int32_t qvsesSQLTextCharacterSetKey(QVSession* session) { return session ? session->sqlTextKey : QVSES_NO_KEY; }
int32_t qvsesUserKey(QVSession* session) { return session ? session->userKey : QVSES_NO_KEY; }
int32_t qvsesAutoCommit(QVSession* session) { return session ? session->autoCommit : 0; }
void qvsesSetAutoCommit(QVSession* session, int32_t on) {
  __atomic_store_n(&session->autoCommit, on, __ATOMIC_RELAXED);  // EXTRACT USAGE reads it elsewhere
}
int32_t qvsesFetchBatchSize(QVSession* session) { return session ? session->fetchSize : 0; }
void qvsesSetFetchBatchSize(QVSession* session, int32_t size) { session->fetchSize = size; }
// The acquire load pairs with the release store in qvsesSetBusy: whoever sees the new mark also
// sees what was written before it.
int32_t qvsesIsBusy(QVSession* session) { return session ? __atomic_load_n(&session->busy, __ATOMIC_ACQUIRE) : 0; }
void qvsesSetBusy(QVSession* session, int32_t busy) {
  if (session) __atomic_store_n(&session->busy, busy, __ATOMIC_RELEASE);
}
int32_t qvsesIsExecuting(QVSession* session) {
  return session ? __atomic_load_n(&session->executing, __ATOMIC_ACQUIRE) : 0;
}
void qvsesInterrupt(QVSession* session) {
  // Only leaves a request in the context; the statement running there has to notice it, so it may
  // go on for a while after this returns.
  if (session && session->context) __atomic_store_n(&session->context->interruptRequest, 1, __ATOMIC_RELEASE);
}
void qvsesSetReturnCompletionConditions(QVSession* session, int32_t on) {
  if (session) session->returnCompletionConditions = on;
}
int32_t qvsesReturnsCompletionConditions(QVSession* session) {
  return session ? session->returnCompletionConditions : 0;
}
int32_t qvsesReturnsTransactionInfo(QVSession* session) { return session ? session->describeTransaction : 0; }
void qvsesSetDescribeTransaction(QVSession* session, int32_t on) { session->describeTransaction = on; }
const char* qvsesCurrentSchemaName(QVSession* session) {
  return session ? session->currentSchemaName : "<NULL session>";
}
void qvsesSetCatalog(QVSession* session, int32_t catalogKey) {
  if (session->catalogKey != catalogKey) {
    session->catalogKey = catalogKey;
    // A schema belongs to a catalog, so a change of catalog leaves no current schema, and with it
    // no character set. Setting the same catalog again keeps both.
    qvsesSetCurrentSchema(session, nullptr);
  }
  if (session->context) session->context->catalogKey = catalogKey;
}
void qvsesSetCharacterSet(QVSession* session, int32_t key) {
  // Holds until the next qvsesSetCurrentSchema, which sets the character set anew from the schema.
  session->characterSetKey = key;
  if (session->context) session->context->characterSetKey = key;
}
int32_t qvsesCharacterSetKey(QVSession* session) { return session ? session->characterSetKey : QVSES_NO_KEY; }
// Takes the user from a row already found: unlike qvsesSetUser it checks no password and leaves
// the current schema alone.
void qvsesSetCurrentUserPK(QVSession* session, QVTRow* user) {
  session->userKey = qvcatIntColumn(user, 0);
  ksZoneFree(nullptr, session->userName);
  session->userName = textColumn(user, 1);
  const int32_t flags = qvcatIntColumn(user, kUserFlagsColumn);
  session->userFlags = flags == QVSES_NO_KEY ? 0 : flags;
}
int32_t qvsesUserFlags(QVSession* session) { return session ? session->userFlags : 0; }
void qvsesSetDescribeSelect(QVSession* session, int32_t on) { session->describeSelect = on; }
int32_t qvsesDescribeSelect(QVSession* session) { return session ? session->describeSelect : 0; }
int32_t qvsesKeepsSQL(QVSession* session) { return session ? session->keepSQL : 0; }
int32_t qvsesLastRowIndex(QVSession* session) { return session ? session->lastRowIndex : -1; }
void qvsesSetLastRowIndex(QVSession* session, int32_t index) { session->lastRowIndex = index; }
void qvsesSetCheckOnAddConstraint(QVSession* session, int32_t on) { session->checkOnAddConstraint = on; }
int32_t qvsesCheckOnAddConstraint(QVSession* session) { return session ? session->checkOnAddConstraint : 1; }
QVAgentConnection* qvsesConnection(QVSession* session) { return session ? session->connection : nullptr; }
QVServer* qvsesServer(QVSession* session) { return session ? session->server : nullptr; }
int32_t qvsesStatementCount(QVSession* session) { return session ? session->statementCount : 0; }
char qvsesSeparatorCharacter(QVSession* session) { return session ? session->separator : '.'; }
// Only swaps the pointer: the former context is not destroyed here, and qvsesDestroySession will
// destroy whichever one is set at that time.
void qvsesSetExecuteContext(QVSession* session, QVExecuteContext* context) { session->context = context; }
void* qvsesTriggerCache(QVSession* session) { return session ? session->triggerCache : nullptr; }
void qvsesSetTriggerCache(QVSession* session, void* cache) { session->triggerCache = cache; }
void* qvsesReplaySource(QVSession* session) { return session ? session->replaySource : nullptr; }
void* qvsesTransactionLogRecord(QVSession* session) { return session ? session->transactionLogRecord : nullptr; }

void qvsesReleaseDescrCache(QVSession* session) {
  if (!session || !session->descriptorCache) return;
  if (qvsrvSettings.debugLevel > 0) {
    char line[128];
    snprintf(line, sizeof line, "qvsesReleaseDescrCache, descrCacheArray=0x%016" PRIxPTR ", entryCount=%d",
             reinterpret_cast<uintptr_t>(session->descriptorCache), int(session->descriptorCache->size()));
    if (QVPrint* standard = qvprStandardLog()) qvprWrite(standard, line);
  }
  delete session->descriptorCache;
  // Cleared so that a second call, such as the one at the session's end, finds nothing to release.
  session->descriptorCache = nullptr;
}

int qvsesHasDescrCache(QVSession* session) {
  return session && session->descriptorCache && !session->descriptorCache->empty() ? 1 : 0;
}

void qvsesSetDatabaseIdentity(QVSession* session, const uint8_t identity[12]) {
  qvsrvSetDatabaseIdentity(session->server, identity);
}
