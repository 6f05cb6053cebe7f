/*
 * Runs an agent connection from its acceptance to its teardown. A thread per connection secures
 * the socket, reads requests that each follow a length word, passes them to the command dispatcher
 * and ends once the closing flag is set or a frame cannot be served. It then ends leftover
 * transactions, closes the socket, unlists the record and frees it, in that order. The server's
 * mutex keeps other threads from using a socket or current session that is being taken away; the
 * closing and stop flags are atomic. Internal connections use the same record without a socket or
 * a thread.
 */
#include "QVAgentConnection.h"
#include "QVDeferredChecks.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "KSByteOrder.h"
#include "KSCipher.h"
#include "KSDiagnostics.h"
#include "KSSecureSocket.h"
#include "KSThread.h"
#include "KSTimeZone.h"
#include "KSUtilities.h"
#include "QVCommonAlloc.h"
#include "QVExtractWriters.h"
#include "QVHost.h"
#include "QVLogText.h"
#include "QVPrint.h"
#include "QVServer.h"
#include "QVServerConnections.h"
#include "QVServerSettings.h"
#include "QVSQLLog.h"
#include "QVSession.h"
#include "QVTDatabase.h"
#include "QVTLockListing.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

constexpr uint32_t kLoopback = 0x7f000001;
// A length word we take whole and judge ourselves, so that the refusal can
// name the length.
constexpr uint32_t kAnyLength = 0xfffffffeu;

// The monotonic clock is not moved by setting the system time, so such a change neither shortens
// nor stretches the login time.
double monotonicSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The acquire load pairs with the release store in storeFlag: a thread that sees a stored value
// also sees what the storing thread wrote before it.
int32_t loadFlag(const int32_t* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
void storeFlag(int32_t* flag, int32_t value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

void writeStandard(const char* text) {
  if (QVPrint* standard = qvprStandardLog()) qvprWrite(standard, text);
}

void logNoEcho(QVAgentConnection* connection, const char* text) {
  // The text goes in as an argument, so percent signs in it are not taken as a format.
  if (connection->log) qvprPrintfNoEcho(connection->log, "%s", text);
}

// The receive time-out of the socket: the rest of the login time, or none
// (0) once logged in. False when the login time is up.
bool setReceiveLimit(QVAgentConnection* connection, bool loggingIn) {
  struct timeval limit = {0, 0};
  if (loggingIn) {
    // Worked out from a fixed deadline, so the time the handshake used is taken off what the first
    // request gets. With 2.25 s left the limit is 2 s and 250000 microseconds.
    const double left = connection->loginDeadline - monotonicSeconds();
    if (left <= 0) return false;
    limit.tv_sec = time_t(left);
    limit.tv_usec = suseconds_t((left - double(limit.tv_sec)) * 1e6);
    // Less than a microsecond left would round to 0 and 0, which SO_RCVTIMEO takes as no time-out
    // at all.
    if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1;
  }
  setsockopt(connection->socket->descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return true;
}

// Reply, then end (the Part's "end").
void replyAndEnd(QVAgentConnection* connection, const char* text) {
  qvacReplyToAgent(connection, text);
  // This only ends the request loop; the connection's thread shuts the socket down later, after
  // the reply has had its turn.
  storeFlag(&connection->closing, 1);
}

// One request: its length word, the refusals that come before its body,
// the body, and the command. False when the loop is to end.
bool serveOneFrame(QVAgentConnection* connection, bool limitReached) {
  QVServer* server = connection->server;
  // Remembered for the whole frame, because the dispatched command may clear awaitingLogin. As
  // long as the login has not succeeded, every further frame counts as a first one, with the same
  // limits.
  const bool firstFrame = connection->awaitingLogin != 0;
  if (firstFrame && !setReceiveLimit(connection, true)) {
    qvsrvLogLine(server, "No login within %d s: connection closed", qvsrvSettings.loginTimeoutSeconds);
    storeFlag(&connection->closing, 1);
    return false;
  }
  errno = 0;
  const int64_t length = ksssReceiveLength(connection->socket, kAnyLength);
  if (length < 0) {
    // A receive that timed out and a peer that went away both end here; the deadline decides which
    // message is written.
    if (firstFrame && monotonicSeconds() >= connection->loginDeadline)
      qvsrvLogLine(server, "No login within %d s: connection closed", qvsrvSettings.loginTimeoutSeconds);
    else
      logNoEcho(connection, "Agent connection became invalid");
    storeFlag(&connection->closing, 1);
    return false;
  }
  // Judged before the buffer grows, so a length word alone cannot make the server set memory aside
  // for a peer that has not logged in.
  if (firstFrame && length > int64_t(QVAC_FIRST_FRAME_LIMIT)) {
    // 11 fixed characters, at most 11 for the number and the NUL make 23 bytes, so the reply
    // always fits.
    char reply[32];
    snprintf(reply, sizeof reply, "00001$emsg=%d", QVAC_ERR_FIRST_FRAME);
    replyAndEnd(connection, reply);
    return false;
  }
  // The setting is compared as an unsigned 32-bit number: -1 would allow 4294967295 bytes. The
  // body stays unread after a refusal, so the connection has to end; otherwise the next length
  // word would be taken from the middle of that body.
  if (!firstFrame && length > int64_t(uint32_t(qvsrvSettings.requestLimit))) {
    qvsrvLogLine(server, "Request of %u bytes refused", unsigned(length));
    storeFlag(&connection->closing, 1);
    return false;
  }
  std::vector<char>& buffer = *connection->commandBuffer;
  // The buffer only grows and serves every later request.
  if (buffer.size() < size_t(length) + 1) buffer.resize(size_t(length) + 1);
  // A request of length 0 has no body to wait for and becomes an empty text.
  const bool read = length == 0 || ksssReceive(connection->socket, buffer.data(), size_t(length));
  // The extra byte holds a NUL, so the command can be read as a C string as well as by its length.
  // It is not counted in the length given to the dispatcher.
  buffer[size_t(length)] = '\0';
  // Answered after the body has been taken in: closing a TCP socket with unread input can send a
  // reset, and the peer might then lose the reply.
  if (limitReached) {
    char reply[32];
    snprintf(reply, sizeof reply, "00001$emsg=%d", QVAC_ERR_CONNECTION_LIMIT);
    replyAndEnd(connection, reply);
    return false;
  }
  // Until the login succeeds, only a request that begins with 'S' gets to the dispatcher.
  if (firstFrame && (length == 0 || buffer[0] != 'S')) {
    char reply[32];
    snprintf(reply, sizeof reply, "00001$emsg=%d", QVAC_ERR_FIRST_FRAME);
    replyAndEnd(connection, reply);
    return false;
  }
  if (!read) {
    qvsrvLogLine(server, "Error during read of incoming data");
    qvsrvLogLine(server, "Closing connection");
    storeFlag(&connection->closing, 1);
    return false;
  }
  qvacDispatchCommand(connection, buffer.data(), uint32_t(length));
  // The receive limit is lifted only when this command really completed the login. Otherwise it
  // stays, and the next frame is measured against the same deadline.
  if (firstFrame && !connection->awaitingLogin) setReceiveLimit(connection, false);
  // The command itself may have asked for the end by setting the flag.
  return !loadFlag(&connection->closing);
}

// Step 7: whatever transaction is left.
void endLeftTransactions(QVAgentConnection* connection) {
  // An idle transaction is committed, while an explicit one that was never committed is rolled
  // back. Pointers still set after this function stop the process's normal course in the bug check
  // of qvacRunAgentConnection.
  if (connection->idleTransaction) {
    const uint32_t failure = qvtCommitTransaction(connection->idleTransaction);
    connection->idleTransaction = nullptr;
    if (failure != 0) ksLogMessage("Idle transaction ended with code %u", failure);
  } else if (connection->explicitTransaction) {
    if (connection->sessions)
      for (auto& entry : *connection->sessions) qvsesSetBusy(entry.second, 0);
    qvacRollbackTransaction(connection);
  }
  if (connection->preparedClusterTransaction) qvacEndPreparedClusterTransaction(connection, 0);
}

void* runConnection(void* argument) { return qvacRunAgentConnection(argument); }

void newConnection(QVServer* server, KSSecureSocket* socket, uint32_t peer, int32_t secured) {
  qvacNewAgentConnection(server, socket, peer, secured);
}

void closeSocket(void* record) {
  auto* connection = static_cast<QVAgentConnection*>(record);
  // Only shuts the socket down, which wakes a receive that the connection's thread is blocked in;
  // that thread does the closing. The pointer is NULL once teardown has taken the socket away.
  if (connection->socket) ksssShutdown(connection->socket, 2);
}

const QVServerConnectionHandler kHandler = {newConnection, closeSocket};

// Fields every connection starts with (agent and internal alike).
QVAgentConnection* makeRecord(QVServer* server) {
  auto* connection = new (std::nothrow) QVAgentConnection{};
  if (!connection) return nullptr;
  connection->sessions = new (std::nothrow) std::vector<std::pair<std::string, QVSession*>>();
  connection->privilegeNotes = new (std::nothrow) std::vector<std::pair<int32_t, int32_t>>();
  connection->commandBuffer = new (std::nothrow) std::vector<char>();
  // If any of the three allocations failed, all are deleted, which does nothing for a null
  // pointer, so no partly built record gets out.
  if (!connection->sessions || !connection->privilegeNotes || !connection->commandBuffer) {
    delete connection->sessions;
    delete connection->privilegeNotes;
    delete connection->commandBuffer;
    delete connection;
    return nullptr;
  }
  connection->server = server;
  connection->log = server->log;
  // Each record holds its own reference to the database, given back in qvacDestroyAgentConnection.
  connection->database = server->database ? qvtRetainDatabase(server->database) : nullptr;
  connection->connectTime = ksWallTime();
  connection->rollbackAfterError = 1;
  connection->allConstraintsMode = -1;
  // Two sets of settings that start out equal: these three are for the idle transaction the
  // connection's thread begins, the next three for explicit transactions.
  connection->idleIsolation = QVAC_SERIALIZABLE;
  connection->idleAccess = QVAC_READ_WRITE;
  connection->idleLocking = QVAC_PESSIMISTIC;
  connection->isolationLevel = QVAC_SERIALIZABLE;
  connection->accessMode = QVAC_READ_WRITE;
  connection->lockingDiscipline = QVAC_PESSIMISTIC;
  int32_t key;
  kscRandomBytes(&key, sizeof key);
  connection->connectionKey = key;
  // -1 until the record is listed with the server; an internal connection keeps it.
  connection->connectionId = -1;
  return connection;
}

int interruptHandler(void* argument, int byte) {
  if (byte != 1) return 0;
  auto* connection = static_cast<QVAgentConnection*>(argument);
  // Changes of the current session take the same mutex, so the session cannot be replaced and
  // destroyed while it is being interrupted. The stop flag is set even when there is no current
  // session.
  qvsrvLock(connection->server);
  if (connection->currentSession) qvsesInterrupt(connection->currentSession);
  storeFlag(&connection->stopRequest, 1);
  qvsrvUnlock(connection->server);
  return 0;
}

}  // namespace

const QVServerConnectionHandler* qvacConnectionHandler() { return &kHandler; }

int qvacInstallInterruptHandler(QVAgentConnection* connection) {
  if (!connection->socket) return 0;
  return ksssSetInterruptHandler(connection->socket, interruptHandler, connection);
}

// Takes the socket over: whichever step fails, it is closed here and the caller has nothing to
// clean up. After a successful thread start the record belongs to that thread, which may free it
// at any moment, so nothing may touch it afterwards.
void qvacNewAgentConnection(QVServer* server, KSSecureSocket* socket, uint32_t peerAddress, int32_t secure) {
  QVAgentConnection* connection = makeRecord(server);
  if (!connection) {
    qvsrvLogLine(server, "Cannot start a thread for a new connection");
    ksssClose(socket);
    return;
  }
  ksssSetKeepAlive(socket);
  connection->socket = socket;
  connection->peerAddress = peerAddress;
  connection->secure = secure;
  connection->logSQL = qvsrvSettings.logSQL;
  connection->awaitingLogin = 1;
  connection->loginDeadline = monotonicSeconds() + qvsrvSettings.loginTimeoutSeconds;
  // Comes after the fields above are filled in, because other threads can reach the record as soon
  // as it is listed.
  connection->connectionId = qvsrvAddConnection(server, connection);
  // Listed after the stop walked the list: nobody else closes it.
  if (qvsrvIsStopping(server)) ksssShutdown(socket, 2);
  if (!ksthCreate(runConnection, connection)) {
    qvsrvLogLine(server, "Cannot start a thread for a new connection");
    qvsrvLock(server);
    // Cleared under the mutex and before the close, so a server walking its list finds NULL rather
    // than a closed socket. It also keeps qvacDestroyAgentConnection from closing the socket a
    // second time.
    connection->socket = nullptr;
    qvsrvUnlock(server);
    qvsrvRemoveConnection(server, connection);
    ksssClose(socket);
    qvacDestroyAgentConnection(connection, 0);
  }
}

// Makes a connection for the server's own work, with an explicit transaction already begun. It is
// not listed and has no thread, so the caller must end it with qvacDestroyAgentConnection. NULL
// when the record cannot be allocated.
QVAgentConnection* qvacNewInternalConnection(QVServer* server, int32_t writeSQLLog) {
  QVAgentConnection* connection = makeRecord(server);
  if (!connection) return nullptr;
  if (writeSQLLog) connection->logSQL = qvsrvSettings.logSQL;
  // The transaction is given the addresses of the record and of its stop flag, so it has to end
  // before the record is freed; qvacDestroyAgentConnection keeps that order.
  connection->explicitTransaction =
      qvtBeginTransaction(connection->database, uint32_t(connection->isolationLevel),
                          uint32_t(connection->accessMode), uint32_t(connection->lockingDiscipline),
                          &connection->stopRequest, connection);
  connection->transactionStart = ksWallTime();
  connection->transactionCount = 1;
  return connection;
}

// Releases everything the record holds and, unless keepRecord is set, the record too. The
// connection's thread calls it twice, first keeping the record while it is still listed and then
// freeing it. That works because the first call leaves the socket and database NULL and the
// session list empty, so the second finds nothing there to release again.
void qvacDestroyAgentConnection(QVAgentConnection* connection, int32_t keepRecord) {
  if (!connection) return;
  if (KSSecureSocket* socket = connection->socket) {
    connection->socket = nullptr;
    ksssShutdown(socket, 2);
    ksssClose(socket);
  }
  // Transactions are ended while the database reference is still held; it is released further
  // down.
  if (connection->explicitTransaction) qvacRollbackTransaction(connection);
  if (connection->sessions) {
    // Comes before the sessions are destroyed, so an interrupt arriving now finds no current
    // session instead of a freed one.
    qvacSetCurrentSessionRecord(connection, nullptr);
    for (auto& entry : *connection->sessions) qvsesDestroySession(entry.second);
    connection->sessions->clear();
  }
  if (connection->idleTransaction) {
    (void)qvtCommitTransaction(connection->idleTransaction);
    connection->idleTransaction = nullptr;
  }
  if (connection->preparedClusterTransaction) qvacEndPreparedClusterTransaction(connection, 0);
  if (connection->database) qvtReleaseDatabase(connection->database);
  connection->database = nullptr;
  qvacFreeDeferredStore(connection);
  if (keepRecord) return;
  delete connection->sessions;
  delete connection->privilegeNotes;
  delete connection->commandBuffer;
  delete connection;
}

void* qvacRunAgentConnection(void* argument) {
  auto* connection = static_cast<QVAgentConnection*>(argument);
  QVServer* server = connection->server;
  const int32_t debug = qvsrvSettings.debugLevel;
  if (debug > 0) writeStandard("Now running an agent connection");
  // This thread alone sends the connection's replies, and settles its
  // reads before each: they need not wait for pending commits.
  qvtDeferPendingWaits(true);
  // Step 2.
  connection->idleTransaction =
      qvtBeginTransaction(connection->database, uint32_t(connection->idleIsolation),
                          uint32_t(connection->idleAccess), uint32_t(connection->idleLocking), nullptr, connection);
  // Step 3: the handshake is part of the login time.
  bool limitReached = false;
  // With the login time already used up the handshake is not even tried. Either failure sets the
  // closing flag, so the loop below serves no frame but the teardown still runs in full.
  if (!setReceiveLimit(connection, true) || !ksssSecureServerSocket(connection->socket, connection->secure)) {
    storeFlag(&connection->closing, 1);
  } else if (qvsrvIsOverConnectionMax(server)) {
    // Step 4.
    qvsrvLogLine(server, "Max connections (= %d) has been reached", qvsrvConnectionMax(server));
    // The refusal is not sent yet: serveOneFrame takes in the first request and answers that with
    // the limit error, then ends the loop.
    limitReached = true;
  }
  // Step 5.
  qvacWriteLogSQLOpen(connection);
  // Requests are served strictly one after another; the flag is looked at before the first one
  // because a failed handshake sets it.
  while (!loadFlag(&connection->closing) && serveOneFrame(connection, limitReached)) {
  }
  // Step 6.
  std::vector<char>().swap(*connection->commandBuffer);
  if (debug > 0) writeStandard("Agent connection is about to go away");
  connection->closed = 1;
  qvsrvLock(server);
  // Kept in a local variable, since the field is cleared under the mutex before the socket is
  // closed. Here the socket is only shut down, so the peer gets no further while the session and
  // the transactions are wound up.
  KSSecureSocket* socket = connection->socket;
  if (socket) ksssShutdown(socket, 2);
  qvsrvUnlock(server);
  qvacDisconnectSession(connection, "$2");
  logNoEcho(connection, "Agent is disconnected");
  qvacWriteLogSQLClose(connection);
  // Step 7.
  endLeftTransactions(connection);
  QVCommonAllocationSnapshot("Agent connection is about to go away");
  qvacSetCurrentSessionRecord(connection, nullptr);
  qvtDeferPendingWaits(false);
  qvtForgetDeferredReads();  // nothing of them goes out any more
  // Step 8.
  if (connection->idleTransaction || connection->explicitTransaction || connection->preparedClusterTransaction)
    ksBugCheck("Dangling transactions");
  // The socket goes before the record leaves the list: once it is closed no
  // urgent byte reaches the handler, which locks the server's mutex.
  qvsrvLock(server);
  connection->socket = nullptr;
  qvsrvUnlock(server);
  ksssClose(socket);
  // Steps 10 and 9 while still listed: the server record outlives the
  // stop, and the database reference goes before the server's final wait
  // can end. Only the record's own memory is freed after unlisting.
  if (connection->stopServer) qvsrvStopAccepting(server);
  qvacDestroyAgentConnection(connection, 1);
  qvsrvRemoveConnection(server, connection);
  qvacDestroyAgentConnection(connection, 0);
  return nullptr;
}

// Tells whether the reads that the coming reply rests on are good. The first failure code is kept
// in readsLost, and later calls report the loss again without asking anew, until the field is
// cleared. Without a connection there is no place to keep it, so each call asks afresh.
bool qvacSettleReads(QVAgentConnection* connection) {
  if (!connection) return qvtSettleDeferredReads() == 0;
  if (connection->readsLost == 0) connection->readsLost = qvtSettleDeferredReads();
  return connection->readsLost == 0;
}

// For a caller that reports the loss in its own way: it clears both the pending reads and the kept
// code, so that the next reply is not replaced by the error as well.
void qvacAnswerLostReads(QVAgentConnection* connection) {
  qvtForgetDeferredReads();
  if (connection) connection->readsLost = 0;
}

// Sends one reply, or the commit error in its place when reads were lost. The kept code is not
// cleared here, so the replies that follow are replaced too until something such as
// qvacAnswerLostReads clears it. Without a connection or a socket the text is at most logged.
void qvacReplyToAgent(QVAgentConnection* connection, const char* text) {
  if (!text) ksBugCheck("qvacReplyToAgent: Unexpected NULL msg");
  // The paths that build replies from rows settle first and answer the
  // loss as an error of their own; any other frame is replaced here.
  char lost[32];
  if (!qvacSettleReads(connection)) {
    snprintf(lost, sizeof lost, "00001$emsg=%d", int(QVTErrorCommitRefused));
    // The buffer is declared outside this block because the text is still used for the logging and
    // sending below.
    text = lost;
  }
  if (qvsrvSettings.debugLevel > 0) writeStandard(qvsrvLogText(text, false).c_str());
  if (!connection || !connection->socket) return;
  const size_t length = strlen(text);
  // While replies are being held, each is appended as a 4-byte big-endian length and its text, so
  // several can stand end to end and still be told apart: "AB" becomes the bytes 00 00 00 02 41
  // 42.
  if (std::string* held = connection->heldReplies) {
    char word[4];
    store_be32(word, uint32_t(length));
    held->append(word, 4).append(text, length);
    return;
  }
  // A failed send is only reported; it does not set the closing flag.
  if (!ksssSendLength(connection->socket, text, length)) writeStandard("Failed to send message to agent");
}

void qvacReplyWithTransactionInfo(QVAgentConnection* connection, const char* text) {
  QVSession* session = connection ? connection->currentSession : nullptr;
  // A text that already carries the information is sent as it is, so it never appears twice in one
  // reply.
  if (!session || !qvsesReturnsTransactionInfo(session) || strstr(text, "$tinfo=")) {
    qvacReplyToAgent(connection, text);
    return;
  }
  const char* zone = qvsesTimeZone(session) ? kstzName(qvsesTimeZone(session)) : "";
  // A text X goes out as X$tinfo={ HAST = ... }$tz=zone, with nothing after the last equals sign
  // when the session has no time zone.
  const std::string whole = std::string(text) + "$tinfo=" + qvacTransactionInfo(connection) + "$tz=" + zone;
  qvacReplyToAgent(connection, whole.c_str());
}

std::string qvacTransactionInfo(QVAgentConnection* connection) {
  static const char* const kLevels[] = {"READ UNCOMMITTED", "READ COMMITTED", "REPEATABLE READ", "SERIALIZABLE",
                                        "VERSIONED"};
  static const char* const kModes[] = {"READ ONLY", "READ WRITE"};
  static const char* const kDisciplines[] = {"OPTIMISTIC", "REALISTIC", "PESSIMISTIC", "DEFERRED"};
  // A user or schema name may hold a quote or a backslash.
  auto quoted = [](const char* value) { return qvacQuotedEntry(value ? value : "???"); };
  auto yesNo = [](bool on) { return std::string(on ? "YES; " : "NO; "); };
  QVSession* session = connection->currentSession;
  const int32_t level = connection->isolationLevel;
  const int32_t mode = connection->accessMode;
  const int32_t discipline = connection->lockingDiscipline;
  std::string info = "{ HAST = " + yesNo(connection->explicitTransaction != nullptr);
  info += "ISOLATION = " + quoted(level >= 0 && level <= 4 ? kLevels[level] : nullptr);
  // Access modes count from 1, unlike the other two settings: 1 gives "READ ONLY" from index 0 and
  // 2 gives "READ WRITE" from index 1.
  info += "ACCESS = " + quoted(mode >= 1 && mode <= 2 ? kModes[mode - 1] : nullptr);
  info += "LOCKING = " + quoted(discipline >= 0 && discipline <= 3 ? kDisciplines[discipline] : nullptr);
  const char* user = session ? session->userName : nullptr;
  info += "USER = " + quoted(user && user[0] ? user : nullptr);
  const char* schema = session ? session->currentSchemaName : nullptr;
  info += "SCHEMA = " + quoted(schema && schema[0] ? schema : nullptr);
  info += "\"AUTO COMMIT\" = " + yesNo(session && session->autoCommit);
  info += "\"SQL IN USAGE\" = " + yesNo(session && session->keepSQL);
  info += "\"LOG SQL\" = " + yesNo(connection->logSQL != 0);
  info += "\"SHOW PLAN\" = " + yesNo(session && session->describeSelect);
  info += "SECURE = " + yesNo(connection->secure != 0);
  info += "}";
  return info;
}

std::string qvacQuotedEntry(const std::string& text) {
  // Leaves room for every byte to turn into two, plus one: a text of 3 bytes gets 7. The string is
  // then cut to the length the escaping returns.
  std::string escaped(text.size() * 2 + 1, '\0');
  escaped.resize(qvexecEscapeDoubleQuotes(text.data(), text.size(), escaped.data()));
  return "\"" + escaped + "\"; ";
}

const char* qvacTimeText(QVAgentConnection* connection) {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // The text lives in the record, so the next call for the same connection overwrites it; a caller
  // that needs it longer must copy it.
  strftime(connection->timeText, sizeof connection->timeText, "%Y-%m-%d %H:%M:%S", &local);
  return connection->timeText;
}

uint32_t qvacPeerAddress(QVAgentConnection* connection) { return connection->peerAddress; }
int32_t qvacIsolationLevel(QVAgentConnection* connection) { return connection->isolationLevel; }
int32_t qvacConnectionId(QVAgentConnection* connection) { return connection->connectionId; }
int32_t qvacConnectionKey(QVAgentConnection* connection) { return connection->connectionKey; }
KSSecureSocket* qvacSocket(QVAgentConnection* connection) { return connection->socket; }
int32_t qvacRollbackAfterError(QVAgentConnection* connection) { return connection->rollbackAfterError; }
QVSession* qvacCurrentSession(QVAgentConnection* connection) { return connection->currentSession; }
int32_t qvacLogsSQL(QVAgentConnection* connection) { return connection->logSQL; }
void qvacSetStopFlag(QVAgentConnection* connection, int32_t on) { storeFlag(&connection->stopRequest, on); }
// Gives out the flag itself and not a copy, so the pointer is good only as long as the record
// exists.
int32_t* qvacStopFlag(QVAgentConnection* connection) { return &connection->stopRequest; }
void qvacSetLogSQL(QVAgentConnection* connection, int32_t on) {
  if (!on) {
    connection->logSQL = 0;
    return;
  }
  // Without an SQL log in the server the request is dropped and the setting stays as it was.
  if (!connection->server || !qvsrvSQLLog(connection->server)) return;
  connection->logSQL = 1;
  // A connection switched on late still names itself and its session.
  if (connection->sqlLogOpened) return;
  qvacWriteLogSQLOpen(connection);
  if (QVSession* session = connection->currentSession)
    qvsesWriteLogSQLSession(session, session->userName, session->name);
}

void qvacSetSQLInUse(QVAgentConnection* connection, int32_t on) {
  // Applies to every session of the connection, not just the current one.
  for (auto& entry : *connection->sessions) qvsesSetSQLInUse(entry.second, on);
}

void qvacAddSession(QVAgentConnection* connection, QVSession* session) {
  // The list takes the session over, and qvacDestroyAgentConnection destroys it. A session without
  // a name is listed under an empty one, and equal names are not looked for.
  connection->sessions->emplace_back(session->name ? session->name : "", session);
  qvacSetCurrentSessionRecord(connection, session);
}

void qvacSetCurrentSessionRecord(QVAgentConnection* connection, QVSession* session) {
  // This look is made without the mutex, which holds good as long as only the connection's own
  // thread changes the field. The change itself is locked because the interrupt handler reads the
  // field from outside.
  if (connection->currentSession == session) return;
  // An internal connection of a record without its mutex has no other
  // thread to fear.
  QVServer* server = connection->server;
  if (server->mutex) qvsrvLock(server);
  connection->currentSession = session;
  if (server->mutex) qvsrvUnlock(server);
}

QVConnectionUsage qvacConnectionInfo(QVAgentConnection* connection) {
  QVConnectionUsage usage{};
  const double now = ksWallTime();
  usage.sinceConnect = now - connection->connectTime;
  // 0 when no explicit transaction is open; the idle transaction does not count.
  usage.sinceTransaction = connection->explicitTransaction ? now - connection->transactionStart : 0;
  usage.transactionCount = connection->transactionCount;
  const uint32_t a = connection->peerAddress;
  // Takes the address apart from the top byte down: 0x7f000001 prints as 127.0.0.1.
  snprintf(usage.peerAddress, sizeof usage.peerAddress, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
           a & 255);
  return usage;
}

std::string qvacPeerHostName(QVAgentConnection* connection) {
  struct sockaddr_in peer {};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(connection->peerAddress);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes the call fail when the address has no name, instead of giving back numeric
  // text, so the dotted form below comes from one place. The lookup may wait for the resolver.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), sizeof peer, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
    return host;
  return qvacConnectionInfo(connection).peerAddress;
}

bool qvacPeerIsLocal(QVAgentConnection* connection) {
  const uint32_t peer = connection->peerAddress;
  // The test for 0 matters because qvhostAddress gives 0 for a missing host entry: an internal
  // connection, whose peer address is 0, would otherwise match it and count as local.
  return peer == kLoopback || (peer != 0 && peer == qvhostAddress(qvhostThisHost()));
}
