/*
 * Keeps the list of live agent connections, counts statements by minute of the day and carries out
 * the server's stop. A connection enters through qvsrvAddConnection, is then measured against the
 * limit, and leaves through qvsrvRemoveConnection, all under the server mutex. The limit, the stop
 * flags and the counters are atomics used without that mutex. The wake-up descriptor must be made
 * by qvsrvPrepareStop before qvsrvStopAccepting can use it, and qvsrvReleaseStop comes last.
 */
#include "QVServerConnections.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KSSecureSocket.h"
#include "KSThread.h"
#include "QVArray.h"
#include "QVAgentConnection.h"
#include "QVPrint.h"
#include "QVServer.h"
#include "QVServerDaemonLink.h"

namespace {

const QVServerConnectionHandler* gHandler = nullptr;
QVServerClock gClock = nullptr;
// Connection ids of the process; taken under the server mutex.
int32_t gNextConnectionId = 0;



}  // namespace

void qvsrvSendState(QVServer* server, int32_t state) {
  // The 32 spare bytes hold the code, three separators, a state of up to 11 characters and the
  // terminator, so a full-length host name and path still fit.
  char message[QVSRV_PATH_SIZE + QVSRV_HOST_NAME_SIZE + 32];
  snprintf(message, sizeof message, "%d$%s$%s$%d", 100, server->hostName, server->path, state);
  qvsrvDaemonSend(message);
}

void qvsrvSetConnectionHandler(const QVServerConnectionHandler* handler) { gHandler = handler; }

const QVServerConnectionHandler* qvsrvConnectionHandler() {
  return gHandler ? gHandler : qvacConnectionHandler();
}

int32_t qvsrvAddConnection(QVServer* server, void* connection) {
  if (server->log) qvprPrintfNoEcho(server->log, "%s", "Agent connection established");
  qvsrvLock(server);
  qvaAddObject(server->connectionList, connection);
  const int32_t id = gNextConnectionId++;
  qvsrvUnlock(server);
  return id;
}

int qvsrvIsStopping(QVServer* server) { return __atomic_load_n(&server->stop, __ATOMIC_ACQUIRE) ? 1 : 0; }

void qvsrvRemoveConnection(QVServer* server, void* connection) {
  qvsrvLock(server);
  qvaRemoveObjectIdenticalTo(server->connectionList, connection);
  // Broadcasting with the mutex held means a waiter that tests the count under the same mutex
  // cannot miss the change to empty.
  if (qvaCount(server->connectionList) == 0) pthread_cond_broadcast(server->condition);
  qvsrvUnlock(server);
}

QVArray* qvsrvConnectionList(QVServer* server) { return server->connectionList; }

int32_t qvsrvConnectionCount(QVServer* server) {
  qvsrvLock(server);
  const int32_t count = qvaCount(server->connectionList);
  qvsrvUnlock(server);
  return count;
}

int32_t qvsrvConnectionMax(QVServer* server) { return __atomic_load_n(&server->connectionLimit, __ATOMIC_RELAXED); }

void qvsrvSetConnectionMax(QVServer* server, int32_t limit) {
  __atomic_store_n(&server->connectionLimit, limit, __ATOMIC_RELAXED);
}

// The connection asking is already in the count, hence the strict comparison: with a limit of 2
// the third connection sees 3 > 2 and gets 1.
int qvsrvIsOverConnectionMax(QVServer* server) {
  const int32_t limit = qvsrvConnectionMax(server);
  if (limit < 0) return 0;
  return qvsrvConnectionCount(server) > limit ? 1 : 0;
}

void qvsrvSetActivityClock(QVServerClock clock) { gClock = clock; }

int qvsrvCountStatement(QVServer* server, int32_t statementClass) {
  // An unknown class is counted as other, which also keeps the column index inside the table.
  if (statementClass < 0 || statementClass >= QVSRV_ACTIVITY_CLASSES) statementClass = QVSRV_CLASS_OTHER;
  const time_t now = gClock ? gClock() : time(nullptr);
  // Seconds since 1970 in UTC: the minute of the day needs no zone.
  int64_t minute = (int64_t(now) / 60) % QVSRV_ACTIVITY_MINUTES;
  // The remainder keeps the sign of a time before 1970: -60 seconds gives minute -1, which becomes
  // 1439. A time of 90061 seconds is minute 1501, so row 61.
  if (minute < 0) minute += QVSRV_ACTIVITY_MINUTES;
  __atomic_add_fetch(&server->activity[minute][statementClass], 1u, __ATOMIC_RELAXED);
  return 1;
}

uint32_t qvsrvActivityCount(QVServer* server, int32_t minute, int32_t statementClass) {
  if (minute < 0 || minute >= QVSRV_ACTIVITY_MINUTES || statementClass < 0 ||
      statementClass >= QVSRV_ACTIVITY_CLASSES)
    return 0;
  return __atomic_load_n(&server->activity[minute][statementClass], __ATOMIC_RELAXED);
}

int qvsrvPrepareStop(QVServer* server) {
  // Zero counts as an open descriptor, so the field must hold -1 before the first call; a repeated
  // call keeps the existing one.
  if (server->stopDescriptor >= 0) return 1;
  server->stopDescriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return server->stopDescriptor >= 0 ? 1 : 0;
}

int qvsrvStopDescriptor(QVServer* server) { return server->stopDescriptor; }

void qvsrvStopAccepting(QVServer* server) {
  int32_t expected = 0;
  // The exchange lets exactly one caller go from 0 to 1; the others return at once, perhaps before
  // the winner has finished.
  if (!__atomic_compare_exchange_n(&server->stopping, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return;
  qvsrvSendState(server, QVSRV_STATE_STOPPING);
  __atomic_store_n(&server->stop, 1, __ATOMIC_RELEASE);
  // The accept loop wakes on the descriptor; the listening socket is shut
  // down as well so that an accept already under way returns at once.
  if (server->stopDescriptor >= 0) {
    const uint64_t one = 1;
    ssize_t written;
    // A write interrupted by a signal is repeated, since otherwise the wake-up would be lost.
    do written = write(server->stopDescriptor, &one, sizeof one);
    while (written < 0 && errno == EINTR);
  }
  const QVServerConnectionHandler* handler = qvsrvConnectionHandler();
  // The accept loop's thread closes the listening socket under the mutex.
  qvsrvLock(server);
  if (server->listeningSocket) ksssShutdown(server->listeningSocket, 2);
  const int32_t count = qvaCount(server->connectionList);
  for (int32_t i = 0; i < count; i++) handler->qvacCloseSocket(qvaObjectAtIndex(server->connectionList, i));
  qvsrvUnlock(server);
}

void qvsrvReleaseStop(QVServer* server) {
  if (server->stopDescriptor >= 0) close(server->stopDescriptor);
  // With -1 stored, a second release does nothing and a late stop skips the write.
  server->stopDescriptor = -1;
}
