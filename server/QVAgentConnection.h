// The agent connection: the server's side of one client connection (the
// accepted socket, the transactions its sessions share, its named sessions)
// and the thread that reads the client's requests and answers them. The
// command letters are dispatched in QVClientCommands.cpp, the sessions live
// in QVSession.h, the transaction operations in QVConnectionTransactions.cpp.
//
// States of a connection (qvacRunAgentConnection):
//   handshake  --ksssSecureServerSocket--> first frame   (failure: ending)
//   first frame --a correct S--> serving; a wrong S stays in first frame;
//                any other first frame, a frame over 17 bytes, the limit,
//                silence past the login time-out: ending
//   serving    --closing set (peer gone, 0, 1, a stop)--> ending
//   ending     --sessions disconnected, transactions ended--> closed
//   closed     --unlisted, socket closed--> freed
// "Dangling transactions" (a transaction left after the clean-up) is the
// only fatal end. A request after login longer than the request limit ends
// the connection ("Request of %u bytes refused").
//
// Threads and locks: each connection belongs to its own detached thread,
// which alone reads and writes its fields, with these exceptions, all under
// the server mutex (qvsrvLock): the stop and other connections shut its
// socket down (qvacCloseSocket); the urgent-byte handler installed by `z`
// (on the socket layer's urgent thread) reads the current session and sets
// the interrupt flag of its execution context and the stop request (both
// written with atomics). The connection thread therefore changes the
// current session and creates or destroys a session's context only under
// the server mutex, and never holds that mutex while it receives. Lock
// order: the socket's read mutex, then the server mutex.
//
// The connection's thread reads tables without waiting for commits whose
// log sync is pending and settles those reads before anything leaves
// (qvacSettleReads; docs/isolation.md, "Waiting before the reply"): every
// send of a request, frame or raw bytes, settles first.
//
// The record stays listed until its thread has ended every transaction;
// the stop (QVServerConnections.h) may shut its socket down until then. A
// connection that accepted the stop command stops the server before it
// unlists itself, so the server record outlives that call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct QVServer;
struct QVPrint;
struct QVSession;
struct QVTDatabase;
struct QVTTransaction;
struct KSSecureSocket;
struct QVServerConnectionHandler;

// Isolation levels, access modes and locking disciplines of the next
// explicit transaction.
enum : int32_t {
  QVAC_READ_UNCOMMITTED = 0,
  QVAC_READ_COMMITTED = 1,
  QVAC_REPEATABLE_READ = 2,
  QVAC_SERIALIZABLE = 3,
  QVAC_VERSIONED = 4,
  QVAC_CLUSTER_MEMBER = 5,
};
enum : int32_t { QVAC_READ_ONLY = 1, QVAC_READ_WRITE = 2 };
enum : int32_t { QVAC_OPTIMISTIC = 0, QVAC_REALISTIC = 1, QVAC_PESSIMISTIC = 2, QVAC_DEFERRED = 3 };

// Error numbers of the connection and its commands.
enum : int32_t {
  QVAC_ERR_EMPTY_USER = 17,
  QVAC_ERR_PASSWORD = 326,
  QVAC_ERR_SESSION_IN_USE = 327,
  QVAC_ERR_ESTABLISH = 328,
  QVAC_ERR_NO_SESSION_TO_SWITCH = 329,
  QVAC_ERR_SWITCH = 330,
  QVAC_ERR_NO_SUCH_SESSION = 331,
  QVAC_ERR_DISCONNECT = 332,
  QVAC_ERR_NO_SESSIONS = 333,
  QVAC_ERR_DEFAULT_NOT_CURRENT = 334,
  QVAC_ERR_NO_CURRENT_SESSION = 335,
  QVAC_ERR_DISCONNECT_ALL = 337,
  QVAC_ERR_SESSION_BUSY = 338,
  QVAC_ERR_NOT_PERMITTED = 355,
  QVAC_ERR_NO_SUCH_USER = 376,
  QVAC_ERR_NOT_BUILT = 377,
  QVAC_ERR_DEFINITION_TABLE = 382,
  QVAC_ERR_REQUEST_FAILED = 405,  // a malformed transfer, a failed one, no interrupt handler
  QVAC_ERR_REPLICATION_SESSION = 504,
  QVAC_ERR_CONNECTION_LIMIT = 506,
  QVAC_ERR_FIRST_FRAME = 514,
};

// The longest first frame ("S" and a 16-digit digest).
constexpr uint32_t QVAC_FIRST_FRAME_LIMIT = 17;
constexpr uint32_t QVAC_TIME_TEXT_SIZE = 32;

struct QVAgentConnection {
  KSSecureSocket* socket;  // null for an internal connection and after close
  uint32_t peerAddress;
  int32_t closing;  // written by other threads under the server mutex too: atomics
  QVServer* server;
  QVPrint* log;
  QVTDatabase* database;  // one reference, released at destruction
  QVTTransaction* idleTransaction;
  int32_t idleIsolation, idleAccess, idleLocking;
  QVTTransaction* explicitTransaction;
  int32_t isolationLevel;
  int32_t accessMode;
  int32_t forcedReadOnly;
  int32_t lockingDiscipline;
  QVTTransaction* preparedClusterTransaction;
  int32_t allConstraintsMode;  // -1 none
  int32_t earlyPrepare;
  // Deferred checks and per-constraint modes (QVDeferredChecks.h); made on
  // first use.
  struct QVDeferredStore* deferredStore;
  QVSession* currentSession;  // written under the server mutex
  // The sessions by name, in order of creation (index 0 the default one).
  std::vector<std::pair<std::string, QVSession*>>* sessions;
  std::vector<std::pair<int32_t, int32_t>>* privilegeNotes;  // (grantee, table)
  int32_t rollbackAfterError;
  int32_t closed;
  char timeText[QVAC_TIME_TEXT_SIZE];
  int32_t logSQL;
  int32_t sqlLogOpened;
  double connectTime;
  double transactionStart;
  int32_t transactionCount;
  int32_t secure;
  int32_t connectionId;
  int32_t connectionKey;  // 32 random bits; with the id it names the connection
  int32_t stopRequest;    // atomics: set by other threads and the urgent handler
  // Set by the command that accepted the stop (`1` from _SYSTEM).
  int32_t stopServer;
  // The first-frame state: 1 until an `S` succeeded.
  int32_t awaitingLogin;
  double loginDeadline;  // monotonic seconds
  std::vector<char>* commandBuffer;
  // The errno of the log sync that lost a commit this request read, once a
  // settle failed (qvacSettleReads); cleared when the next request begins.
  int32_t readsLost;
  // While set, replies are appended here as frames instead of sent: a
  // reply of several frames leaves in one send (QVSessionFetches.cpp).
  std::string* heldReplies;
};

// The connection layer as the accept loop and the stop call it.
const QVServerConnectionHandler* qvacConnectionHandler();
// Installs the connection layer's functions into the seams of the layers
// below (the server's setters, the checker, the executor, the privilege
// cache, the session error list). Once, before the accept loop.
void qvacInstallServices();

// Takes the socket (closing it on failure), lists the connection and starts
// its thread.
void qvacNewAgentConnection(QVServer* server, KSSecureSocket* socket, uint32_t peerAddress, int32_t secure);
// A connection without socket and thread, not listed, its explicit
// transaction begun.
QVAgentConnection* qvacNewInternalConnection(QVServer* server, int32_t writeSQLLog);
// Closes the socket, rolls back, destroys every session, ends the idle
// transaction, releases the database; frees the record unless keepRecord.
void qvacDestroyAgentConnection(QVAgentConnection* connection, int32_t keepRecord);
// The thread (argument: the connection).
void* qvacRunAgentConnection(void* argument);

// One reply frame; nothing without a socket; a failed send is logged only.
// The frame waits for the reads it may rest on (qvacSettleReads); when
// their sync failed, "00001$emsg=591" goes instead.
void qvacReplyToAgent(QVAgentConnection* connection, const char* text);
// The connection's thread reads tables without waiting for commits whose
// log sync is pending (docs/isolation.md, "Waiting before the reply"):
// before anything of a request leaves, this waits until a sync covers
// every such commit the thread read. False when that sync failed (the
// database failed with it): nothing read may go out, the answer is 591
// (QVTErrorCommitRefused), and every later settle of the request fails too
// (so a frame sent in its place is followed by none of the raw bytes the
// client would not expect), unless the caller answers the loss itself.
bool qvacSettleReads(QVAgentConnection* connection);
// After a failed settle, by a path that answers the loss with an error
// reply of its own (which then goes out as it is): the note is dropped.
void qvacAnswerLostReads(QVAgentConnection* connection);
void qvacReplyWithTransactionInfo(QVAgentConnection* connection, const char* text);
std::string qvacTransactionInfo(QVAgentConnection* connection);
// One string entry of such a description: text between quotes with '"' and
// '\' escaped, then "; ".
std::string qvacQuotedEntry(const std::string& text);
const char* qvacTimeText(QVAgentConnection* connection);

// Accessors.
uint32_t qvacPeerAddress(QVAgentConnection* connection);
int32_t qvacIsolationLevel(QVAgentConnection* connection);
int32_t qvacConnectionId(QVAgentConnection* connection);
int32_t qvacConnectionKey(QVAgentConnection* connection);
KSSecureSocket* qvacSocket(QVAgentConnection* connection);
int32_t qvacRollbackAfterError(QVAgentConnection* connection);
QVSession* qvacCurrentSession(QVAgentConnection* connection);
int32_t qvacLogsSQL(QVAgentConnection* connection);
void qvacSetStopFlag(QVAgentConnection* connection, int32_t on);
int32_t* qvacStopFlag(QVAgentConnection* connection);
void qvacSetLogSQL(QVAgentConnection* connection, int32_t on);
void qvacSetSQLInUse(QVAgentConnection* connection, int32_t on);
// Enters the session under its name and makes it current.
void qvacAddSession(QVAgentConnection* connection, QVSession* session);
// Makes session (or null) current, under the server mutex.
void qvacSetCurrentSessionRecord(QVAgentConnection* connection, QVSession* session);
// `z`: the urgent-byte handler on the connection's socket; 1 when set.
int qvacInstallInterruptHandler(QVAgentConnection* connection);
// Whether the peer is this host (loopback or the host's own address).
bool qvacPeerIsLocal(QVAgentConnection* connection);

// EXTRACT USAGE: seconds since connect and since the explicit transaction
// began (0 without one), explicit transactions so far, the peer as dotted
// text; and the peer's host name (the dotted address when none is found).
struct QVConnectionUsage {
  double sinceConnect;
  double sinceTransaction;
  int32_t transactionCount;
  char peerAddress[16];
};
QVConnectionUsage qvacConnectionInfo(QVAgentConnection* connection);
std::string qvacPeerHostName(QVAgentConnection* connection);

// ---- Transactions (QVConnectionTransactions.cpp) ----
QVTTransaction* qvacCurrentTransaction(QVAgentConnection* connection);
int qvacInTransaction(QVAgentConnection* connection);
QVTTransaction* qvacBeginTransaction(QVAgentConnection* connection, QVSession* session);
// 1 committed; 0 with the transaction's failure code in *error (the
// transaction is gone either way, or kept prepared for a cluster
// coordinator). Runs the deferred checks first.
int qvacCommitTransaction(QVAgentConnection* connection, int32_t* error);
int qvacRollbackTransaction(QVAgentConnection* connection);
// Ends the explicit transaction (commit), else the idle one; 1 when what
// was ended committed (or nothing was open).
int qvacFinishInternalTransaction(QVAgentConnection* connection);
int qvacRollbackIdleTransaction(QVAgentConnection* connection);
int qvacSetTransactionMode(QVAgentConnection* connection, int32_t isolation, int32_t access, int32_t locking);
void qvacSetAccessMode(QVAgentConnection* connection, int32_t access);
QVTTransaction* qvacPreparedClusterTransaction(QVAgentConnection* connection, int take);
int qvacEndPreparedClusterTransaction(QVAgentConnection* connection, int commit);
void qvacNotePrivilegeCacheEntry(QVAgentConnection* connection, int32_t grantee, int32_t table);
void qvacForgetPrivilegeCacheEntries(QVAgentConnection* connection);
void qvacFlushPrivilegeCacheEntries(QVAgentConnection* connection);
void qvacDiscardDeferredChecks(QVAgentConnection* connection);

// ---- Commands (QVClientCommands.cpp) ----
// Runs one request (frame bytes, NUL after them) of a logged-in connection,
// or the first frame; sets closing where the command ends the connection.
void qvacDispatchCommand(QVAgentConnection* connection, char* frame, uint32_t length);
// `S`: 1 when the text is the database password.
int qvacCheckDatabasePassword(QVAgentConnection* connection, const char* text);
