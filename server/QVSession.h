// Sessions: one SQL session of an agent connection, with its user, current
// catalog and schema, time zones, error tuples and execution context; and
// the commands that establish (`2`, `Z`), switch (`3`), disconnect (`4`)
// them and take the replication server's defaults (`X`).
//
// States: created by `2`/`Z` (or by the server for internal work) -->
// current or not (`3`) --> busy while it has work in the connection's
// explicit transaction --> destroyed by `4`, by the end of the connection,
// or right after a failed creation. A name is unique within its connection.
// Neither a creation nor a destruction ends changes other sessions have
// open in the explicit transaction; a creation that would have to make the
// user or its schema then is refused (382).
//
// Threads: a session belongs to its connection's thread. The execution
// context is made when the session is made (before it can become current)
// and freed after it stopped being current, so the urgent-byte handler,
// which reads the current session's context under the server mutex, never
// meets one half made or freed. The interrupt flag is written with atomics.
// The SQL copy has its own mutex (other threads read it for EXTRACT USAGE).
//
// Passwords: the check (qvsesSetUser) compares with the stored form of
// QVStoredPassword.h; a password is never logged, and the debug trace of an
// establish request shows its password field as "*". Creation checks the
// password before it makes the user's missing schema, so a peer whose
// password is refused writes nothing. A session that ends closes its open
// fetches, then ends its temporary tables' instances (their notes:
// QVSessionTemporaryTables.h). Not built yet: the SQL log's session lines,
// the trigger cache and the descriptor cache (their parts of the server
// come later).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

struct QVServer;
struct QVPrint;
struct QVTDatabase;
struct QVTRow;
struct QVExecuteContext;
struct QVAgentConnection;
struct KSTimeZone;
struct IL1Atom;
struct QVTableInterface;
struct QVTempTableInfo;
struct QVPreparedStatements;
struct QVKeptVariableTypes;
struct QVKeptFetch;

constexpr int32_t QVSES_NO_KEY = 0x7FFFFFFF;
constexpr const char* QVSES_REPLICATOR_SESSION = "** REPLICATOR **";
constexpr const char* QVSES_CLUSTER_SESSION = "** CLUSTER **";
constexpr const char* QVSES_SYSTEM_USER = "_SYSTEM";

struct QVSession {
  char* name;  // null for an empty name
  char* userName;
  char* osUserName;
  char separator;
  KSTimeZone* defaultTimeZone;
  KSTimeZone* timeZone;
  int32_t catalogKey;
  int32_t informationSchemaKey;
  int32_t currentSchemaKey;
  char* currentSchemaName;
  int32_t savedSchemaKey;
  char* savedSchemaName;
  int32_t characterSetKey;
  int32_t userKey;
  int32_t userFlags;
  int32_t sqlTextKey;
  int32_t lastRowIndex;
  std::vector<std::string>* errorTuples;
  // Conditions of the context's latest request whose transaction already
  // ended (committed or rolled back): they no longer stop a commit of the
  // connection's sessions (qvacCommitTransaction). Cleared with the context.
  int32_t conditionsRolledBack;
  int32_t busy;       // read by other threads under the server mutex: atomics
  int32_t executing;  // likewise
  QVExecuteContext* context;
  int32_t statementCount;  // written with atomics: EXTRACT USAGE reads it on other threads
  int32_t autoCommit;      // likewise
  int32_t describeSelect;
  int32_t fetchSize;
  std::vector<uint8_t*>* storedTrees;  // packed copies, owned; null slots for removed ones
  char* sqlCopy;
  pthread_mutex_t* sqlCopyMutex;
  int32_t keepSQL;
  int32_t describeTransaction;
  int32_t checkOnAddConstraint;
  int32_t returnCompletionConditions;
  void* replaySource;          // set only while the server replays logged SQL
  void* transactionLogRecord;  // likewise
  QVAgentConnection* connection;
  QVServer* server;
  QVPrint* log;
  QVTDatabase* database;
  std::vector<void*>* descriptorCache;  // descriptors of the execution; made by its users
  void* triggerCache;                   // loaded when the server runs triggers
  // Open fetches (QVSessionFetches.h): the fetch handle is the index; a
  // null slot is free. One retain of each interface; made on first use.
  std::vector<QVTableInterface*>* openFetches;
  int32_t openFetchCount;
  uint32_t logKey;  // names the session in the SQL log; never repeats in the process
  std::vector<QVTempTableInfo>* temporaryTables;  // notes, made on first use (QVSessionTemporaryTables.h)
  // PREPARE's statements (QVPreparedStatements.h); made on first use, owned.
  QVPreparedStatements* prepared;
  // What the declared variables' types point at, kept past the request
  // that declared them (QVSessionVariables.h); owned.
  QVKeptVariableTypes* keptVariableTypes;
  // The latest FETCH read clean, checked again from its copy when the same
  // text comes again (QVKeptFetch.h); made on first use, owned.
  QVKeptFetch* keptFetch;
};

// fields: session name, user name, password, operating-system user. Null
// with the error number in *error.
QVSession* qvsesCreateSession(QVServer* server, QVAgentConnection* connection, char** fields, int32_t* error);
// Makes the user the session user when the password matches (1), else 0; a
// null name clears the user. A _SYSTEM session may become any user.
int qvsesSetUser(QVExecuteContext* context, const char* userName, const char* password);
void qvsesSetOSUserName(QVSession* session, const char* text);
// A _SYSTEM session of the server's own work (operating-system user
// "root"), named name, on an internal connection.
QVSession* qvsesCreateSystemSession(QVServer* server, QVAgentConnection* connection, const char* name,
                                    int32_t* error);
void qvsesDestroySession(QVSession* session);

// Commands.
void qvacEstablishNewSession(QVAgentConnection* connection, const char* frame, uint32_t length);
void qvacSetCurrentSession(QVAgentConnection* connection, const char* argument);
// mode 2 without replies also when the connection has ended.
void qvacDisconnectSession(QVAgentConnection* connection, const char* argument);
void qvsesSetSessionDefaultsFromReplicator(QVSession* session, const char* argument);
// The defaults that command carries (catalog key, and with complete set the
// current schema, the user and the time zone), as the replay of the
// transaction log also takes them from each logged transaction. With
// inTransaction a missing schema is made in the connection's explicit
// transaction (begun when none) and nothing is committed or rolled back
// here. 0 when a missing schema could not be made.
struct QVSessionDefaults {
  int32_t catalog = 0;
  int32_t complete = 0;
  std::string schema, user, zone;
};
int qvsesApplySessionDefaults(QVSession* session, const QVSessionDefaults& defaults, int inTransaction);

// Current schema.
void qvsesSetCurrentSchema(QVSession* session, QVTRow* schema);
void qvsesSaveCurrentSchema(QVSession* session, int force);
void qvsesRevertCurrentSchema(QVSession* session);

// Time zones.
void qvsesSetLocalTimeZone(QVSession* session);
bool qvsesSetTimeZoneNamed(QVSession* session, const char* text, uint32_t length);
void qvsesSetTimeZoneOffset(QVSession* session, int negative, int32_t seconds);

// Execution context.
QVExecuteContext* qvsesExecuteContext(QVSession* session);
QVExecuteContext* qvsesResetExecuteContext(QVSession* session, QVExecuteContext* parent);

// Stored trees of prepared statements: a packed copy the session owns
// (IL1PackedTree.h), by index; the index, or -1 when the tree cannot be
// packed. The getter gives the packed block (null for an empty or unknown
// slot); removing the last one frees the list.
int32_t qvsesAddStoredTree(QVSession* session, const IL1Atom* tree);
const uint8_t* qvsesStoredTree(QVSession* session, int32_t index);
void qvsesRemoveStoredTree(QVSession* session, int32_t index);

// Keeping SQL texts.
void qvsesSetSQLInUse(QVSession* session, int32_t on);
void qvsesKeepSQLText(QVSession* session, std::string* text);

// Accessors (null session: the value the getter documents).
const char* qvsesName(QVSession* session);
const char* qvsesUserName(QVSession* session);  // "<NULL session>"
const char* qvsesOSUserName(QVSession* session);
KSTimeZone* qvsesTimeZone(QVSession* session);
int32_t qvsesCatalogKey(QVSession* session);
int32_t qvsesCurrentSchemaKey(QVSession* session);
int32_t qvsesInformationSchemaKey(QVSession* session);
int32_t qvsesSQLTextCharacterSetKey(QVSession* session);
int32_t qvsesUserKey(QVSession* session);  // 0x7FFFFFFF
int32_t qvsesAutoCommit(QVSession* session);
void qvsesSetAutoCommit(QVSession* session, int32_t on);
int32_t qvsesFetchBatchSize(QVSession* session);
void qvsesSetFetchBatchSize(QVSession* session, int32_t size);
int32_t qvsesIsBusy(QVSession* session);
void qvsesSetBusy(QVSession* session, int32_t busy);
int32_t qvsesIsExecuting(QVSession* session);
// Sets the interrupted flag of the session's context (atomic).
void qvsesInterrupt(QVSession* session);
void qvsesSetReturnCompletionConditions(QVSession* session, int32_t on);
int32_t qvsesReturnsCompletionConditions(QVSession* session);
int32_t qvsesReturnsTransactionInfo(QVSession* session);
void qvsesSetDescribeTransaction(QVSession* session, int32_t on);
const char* qvsesCurrentSchemaName(QVSession* session);  // "<NULL session>"
void qvsesSetCatalog(QVSession* session, int32_t catalogKey);
void qvsesSetCharacterSet(QVSession* session, int32_t key);
int32_t qvsesCharacterSetKey(QVSession* session);
void qvsesSetCurrentUserPK(QVSession* session, QVTRow* user);
int32_t qvsesUserFlags(QVSession* session);
void qvsesSetDescribeSelect(QVSession* session, int32_t on);
int32_t qvsesDescribeSelect(QVSession* session);
int32_t qvsesKeepsSQL(QVSession* session);
int32_t qvsesLastRowIndex(QVSession* session);
void qvsesSetLastRowIndex(QVSession* session, int32_t index);
void qvsesSetCheckOnAddConstraint(QVSession* session, int32_t on);
int32_t qvsesCheckOnAddConstraint(QVSession* session);
QVAgentConnection* qvsesConnection(QVSession* session);
QVServer* qvsesServer(QVSession* session);
int32_t qvsesStatementCount(QVSession* session);
char qvsesSeparatorCharacter(QVSession* session);
void qvsesSetExecuteContext(QVSession* session, QVExecuteContext* context);
void* qvsesTriggerCache(QVSession* session);
void qvsesSetTriggerCache(QVSession* session, void* cache);
void* qvsesReplaySource(QVSession* session);
void* qvsesTransactionLogRecord(QVSession* session);
// Frees the descriptor cache (traced at debug level 1 and above).
void qvsesReleaseDescrCache(QVSession* session);
int qvsesHasDescrCache(QVSession* session);
// Hands a database identity to the server (qvsrvSetDatabaseIdentity).
void qvsesSetDatabaseIdentity(QVSession* session, const uint8_t identity[12]);
