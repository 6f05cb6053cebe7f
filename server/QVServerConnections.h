// The connection list, the connection limit, the per-minute activity
// counters and the stop of the accept loop.
//
// The list (QVServer::connectionList) holds the live agent connections in
// order of entry; the connection layer owns each connection record, the
// list only points at it. The server mutex guards the list, the connection
// ids and every walk of the list; it is never held while waiting for a
// client. The condition is signalled when the list becomes empty and is
// waited on only by the main thread at the end of the run.
//
// Connection ids come from one process-wide counter, from 0, never reused.
//
// The limit: a connection is refused when, after it was listed, the listed
// count exceeds the limit. Every listed connection is counted before it
// asks, so however many connect at once, no more than the limit are ever
// admitted together.
//
// Activity counters: 1440 minutes x 5 statement classes, counted in UTC,
// incremented atomically (relaxed) without the mutex; never reset.
//
// The stop (qvsrvStopAccepting) may run on any thread (a connection's
// stop command or the signal watcher) and runs its work once: it sets the
// stop flag, wakes the accept loop and closes the socket of every listed
// connection; the accept loop closes the listening socket itself, so no
// descriptor is closed while another thread polls it.
#pragma once

#include <cstdint>
#include <ctime>

struct QVServer;
struct QVArray;
struct QVTTransaction;
struct KSSecureSocket;

// Statement classes of the activity counters.
enum QVStatementClass : int32_t {
  QVSRV_CLASS_SELECT = 0,
  QVSRV_CLASS_UPDATE = 1,
  QVSRV_CLASS_DELETE = 2,
  QVSRV_CLASS_INSERT = 3,
  QVSRV_CLASS_OTHER = 4,
};

// The daemon's state of a stopping database.
constexpr int32_t QVSRV_STATE_STOPPING = 3;
constexpr int32_t QVSRV_STATE_STOPPED = 0;

// Tells the daemon the database's state ("100$<host>$<path>$<state>").
void qvsrvSendState(QVServer* server, int32_t state);

// The connection layer, as the accept loop and the stop call it: the agent
// connection (QVAgentConnection.h) unless a test installs another.
struct QVServerConnectionHandler {
  // Takes the accepted socket (always: also on failure it closes it) and
  // starts the connection's thread; the loop does not wait.
  void (*qvacNewAgentConnection)(QVServer* server, KSSecureSocket* socket, uint32_t peerAddress, int32_t secured);
  // Closes a listed connection's socket so that its thread ends; called
  // under the server mutex.
  void (*qvacCloseSocket)(void* connection);
};
// Null restores the agent connection. Set before the accept loop.
void qvsrvSetConnectionHandler(const QVServerConnectionHandler* handler);
const QVServerConnectionHandler* qvsrvConnectionHandler();

// Lists the connection and returns its id; logs "Agent connection
// established" without echo. Called by qvacNewAgentConnection on the
// accept loop's thread, before the connection's thread starts, so that the
// stop and the final wait always see it. A connection listed after the
// stop walked the list must close itself: it asks qvsrvIsStopping after
// listing (the flag is set before the walk takes the mutex).
int32_t qvsrvAddConnection(QVServer* server, void* connection);
// 1 once the stop flag is set.
int qvsrvIsStopping(QVServer* server);
// Unlists the connection (by identity); signals the condition when the
// list becomes empty.
void qvsrvRemoveConnection(QVServer* server, void* connection);
// Walk only under qvsrvLock.
QVArray* qvsrvConnectionList(QVServer* server);
int32_t qvsrvConnectionCount(QVServer* server);
int32_t qvsrvConnectionMax(QVServer* server);
void qvsrvSetConnectionMax(QVServer* server, int32_t limit);
// 1 when the listed count exceeds the limit (-1: no limit).
int qvsrvIsOverConnectionMax(QVServer* server);

// The clock of the counters (seconds since 1970); null restores time().
using QVServerClock = time_t (*)();
void qvsrvSetActivityClock(QVServerClock clock);
// Counts one statement of the class in the current minute; always 1.
int qvsrvCountStatement(QVServer* server, int32_t statementClass);
uint32_t qvsrvActivityCount(QVServer* server, int32_t minute, int32_t statementClass);
// The report tables over the counters: QVServerReports.h.

// Makes the stop's wake-up descriptor; 0 when none can be made.
int qvsrvPrepareStop(QVServer* server);
// The descriptor the accept loop polls beside the listening socket.
int qvsrvStopDescriptor(QVServer* server);
// The stop (above). A second call does nothing.
void qvsrvStopAccepting(QVServer* server);
// Closes the stop's wake-up descriptor (after the accept loop).
void qvsrvReleaseStop(QVServer* server);
