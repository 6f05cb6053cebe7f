/*
 * Runs the server from its pid file to the "Stopped" line, with the helpers for listening,
 * restoring a backup and shutting down. qvsrvRun fixes the order: stop descriptor, listening
 * socket, signal watcher, database, transaction log, preload, accept loop, then the wait for the
 * connections to leave. Once the watcher exists, a failing step sets server->stop through fail()
 * and later steps test it, so failure and ordinary stop meet in the same shutdown. The stop
 * signals must have been blocked before any thread starts, because the watcher reads them from a
 * descriptor.
 */
#include "QVServerRun.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "IOStorage.h"
#include "KSFile.h"
#include "KSSecureSocket.h"
#include "KSThread.h"
#include "KSTimeZone.h"
#include "KSZone.h"
#include "QVArray.h"
#include "QVBootstrap.h"
#include "QVBootstrapScripts.h"
#include "QVCollations.h"
#include "QVCommonDefs.h"
#include "QVHost.h"
#include "QVPrint.h"
#include "QVPrivilegeCache.h"
#include "QVSessionTemporaryTables.h"
#include "QVServer.h"
#include "QVServerConnections.h"
#include "QVServerDaemonLink.h"
#include "QVServerLogStart.h"
#include "QVServerPreload.h"
#include "QVServerSettings.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTLogWriter.h"
#include "QVTranslations.h"

namespace {

constexpr uint32_t kLoopback = 0x7f000001;
int gWatchSignals = 0;

// The acquire load pairs with the release store in fail(), so a thread that sees the stop also
// sees what was written before it.
bool stopped(QVServer* server) { return __atomic_load_n(&server->stop, __ATOMIC_ACQUIRE) != 0; }
// Only sets the flag and wakes nobody, which is enough for the start-up steps that test it before
// the accept loop is entered.
void fail(QVServer* server) { __atomic_store_n(&server->stop, 1, __ATOMIC_RELEASE); }

// Step 1; a pid file that cannot be written is no reason not to serve.
void writePidFile(QVServer* server) {
  // A configuration entry "<name>.pid" gives the file's path; without one it lies beside the
  // database as "<path>.pid".
  std::string key = std::string(server->name) + ".pid";
  char value[QVSRV_PATH_SIZE];
  const std::string path =
      QVCommonConfigValue(key.c_str(), value, sizeof value) ? std::string(value) : std::string(server->path) + ".pid";
  const int descriptor = ksfOpen(path.c_str(), 0, 1);
  if (descriptor < 0) return;
  const std::string pid = std::to_string(ksProcessId());
  // A short write counts as a failure too, but is only logged.
  if (ksfWrite(descriptor, pid.data(), int64_t(pid.size())) != int64_t(pid.size()))
    qvsrvLogLine(server, "Could not write the pid file %s", path.c_str());
  ksfClose(descriptor);
}

// SIGTERM and SIGINT read from a signalfd on an ordinary thread.
class SignalWatcher {
 public:
  explicit SignalWatcher(QVServer* server) : server_(server) {
    if (!gWatchSignals) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    signals_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    // On failure both ends are set to -1, so the destructor closes nothing that was never opened.
    if (pipe2(quit_, O_CLOEXEC) != 0) quit_[0] = quit_[1] = -1;
    if (signals_ < 0 || quit_[0] < 0) {
      qvsrvLogLine(server, "Cannot watch the stop signals: %s", strerror(errno));
      return;
    }
    // Started last, when the descriptors it polls are in place. After the early returns above
    // there is no thread and the server runs on without a watcher.
    thread_ = std::thread([this] { watch(); });
  }
  ~SignalWatcher() {
    if (thread_.joinable()) {
      const char byte = 0;
      while (write(quit_[1], &byte, 1) < 0 && errno == EINTR) {
      }
      // Joined before the descriptors are closed; otherwise the thread could poll a closed number,
      // or one already reused for another file.
      thread_.join();
    }
    for (int descriptor : {signals_, quit_[0], quit_[1]})
      if (descriptor >= 0) close(descriptor);
  }

 private:
  void watch() {
    for (;;) {
      struct pollfd wait[2] = {{signals_, POLLIN, 0}, {quit_[0], POLLIN, 0}};
      if (poll(wait, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The quit pipe is looked at before the signals, so the destructor's byte ends the thread
      // even with a signal pending.
      if (wait[1].revents) return;
      struct signalfd_siginfo info {};
      // Empties the queue until a read would block. This relies on SFD_NONBLOCK: a blocking read
      // would hang after the last signal, the quit byte would go unseen and the join would never
      // return.
      while (read(signals_, &info, sizeof info) == ssize_t(sizeof info)) {
        // The stop runs once; a second signal while stopping changes nothing.
        qvsrvStopAccepting(server_);
      }
    }
  }
  QVServer* server_;
  int signals_ = -1;
  int quit_[2] = {-1, -1};
  std::thread thread_;
};

bool allowedLocally(uint32_t peer) {
  // The test for 0 keeps an unknown peer from matching should the host's own address also come out
  // as 0.
  return peer == kLoopback || (peer != 0 && peer == qvhostAddress(qvhostThisHost()));
}

// Step 24.
void acceptLoop(QVServer* server) {
  const QVServerConnectionHandler* handler = qvsrvConnectionHandler();
  while (!stopped(server)) {
    // Polling the stop descriptor beside the listening socket lets a stop end the loop even when
    // no client ever connects.
    struct pollfd wait[2] = {{server->listeningSocket->descriptor, POLLIN, 0},
                             {qvsrvStopDescriptor(server), POLLIN, 0}};
    if (poll(wait, 2, -1) < 0) {
      if (errno == EINTR) continue;
      qvsrvLogLine(server, "Accept failed, stop=%d", int(stopped(server)));
      continue;
    }
    // A stop wins over a connection that is ready at the same moment.
    if (stopped(server) || wait[1].revents) break;
    uint32_t peer = 0;
    KSSecureSocket* socket = ksssAccept(server->listeningSocket, &peer);
    if (!socket) {
      // While stopping, a failed accept is expected and not logged.
      if (!stopped(server)) {
        qvsrvLogLine(server, "Accept failed, stop=%d", 0);
        // A listening socket that keeps failing must not spin the loop.
        ksSleepMilliseconds(10);
      }
      continue;
    }
    // The host filter is not built: every peer is allowed unless the
    // server serves this host only.
    if (qvsrvSettings.localOnly && !allowedLocally(peer)) {
      qvsrvLogLine(server, "Connection from 0x%x refused", peer);
      ksssClose(socket);
      continue;
    }
    // The socket passes to the handler here; the loop closes only those it refuses.
    handler->qvacNewAgentConnection(server, socket, peer, server->secureCommunication ? 1 : 0);
  }
  qvsrvLogLine(server, "Accept of new agent connections is disabled");
}

// The restore's read callback: userData points to the caller's descriptor, which must stay open
// until qvtRestoreDatabase returns.
int64_t readBackup(void* userData, void* buffer, int64_t length) {
  return ksfRead(*static_cast<int*>(userData), buffer, length);
}

// Steps 7 to 12: 1 with the database open and verified.
int bringUpDatabase(QVServer* server) {
  // The result is 0 when the server has to stop, 1 for an existing or restored database and 2 for
  // one made new; qvsrvRun uses the 2 to treat the transaction log differently.
  const bool exists = ksfExists(server->path) != 0;
  bool isNew;
  // Without the create setting a database file is kept and any other file is refused. With it,
  // either is overwritten. A path that does not exist means a new database in both cases.
  if (exists && qvtIsDatabaseFile(server->path) && !qvsrvSettings.create) {
    isNew = false;
  } else if (exists && ksfIsFileOrBlockDevice(server->path)) {
    if (!qvsrvSettings.create) {
      qvsrvLogLine(server, "Improper contents of the database");
      return 0;
    }
    qvsrvLogLine(server, "Overwriting existing database file");
    isNew = true;
  } else {
    isNew = true;
  }
  const bool restore = server->restoreName && server->restoreName[0];
  const bool init = server->initFileName && server->initFileName[0];
  if (!isNew) {
    // A restore reaches an existing file only with the create setting, which has made isNew true
    // above.
    if (restore) {
      qvsrvLogLine(server, "Cannot do restore into an existing database, stopping");
      return 0;
    }
    if (init) {
      qvsrvLogLine(server, "Cannot initialize an existing database from file, stopping");
      return 0;
    }
    if (qvsrvVerifyDatabase(server) != 1) {
      qvsrvLogLine(server, "The database could not be verified, stopping");
      return 0;
    }
    // Leftover session temporary tables belong to the session layer, which
    // drops them when it lands.
    return 1;
  }
  if (restore) {
    if (!qvsrvRestoreFromBackup(server)) {
      qvsrvLogLine(server, "Failed to restore database from the backup");
      return 0;
    }
    if (strcmp(server->restoreName, "*") == 0)
      qvsrvLogLine(server, "Restore from the latest backup is completed");
    else
      qvsrvLogLine(server, "Restore from backup (\"%s\") is completed", server->restoreName);
    if (qvsrvVerifyDatabase(server) != 1) {
      qvsrvLogLine(server, "The database could not be verified, stopping");
      return 0;
    }
    // A restored database counts as an existing one: bootstrapping is not set here, so leftover
    // temporary tables are dropped and caches preloaded later.
    return 1;
  }
  // Set before the work begins: if it is still set at the end, qvsrvReportStopped removes a file
  // that did not exist before.
  server->bootstrapping = 1;
  // The whole path of a new database: bootstrap, verification, the
  // INFORMATION_SCHEMA script and the init file, then its place.
  if (!qvsrvMakeNewDatabase(server)) {
    qvsrvLogLine(server, "The new database could not be bootstrapped, stopping");
    return 0;
  }
  IOSetUnlinkLimit(server->database->system, IOFileCount(server->database->system));
  return 2;
}

// A check for the log only. The looked-up zone is released at once, and an unknown name does not
// stop the server.
void checkTimeZone(QVServer* server) {
  char name[128];
  qvctzLocalTimeZoneName(name, sizeof name);
  KSTimeZone* zone = kstzZoneNamed(name, 0);
  if (zone)
    kstzRelease(zone);
  else
    qvsrvLogLine(server, "Local time zone name is not known: '%s'. Server uses default: 'UTC'", name);
}

}  // namespace

// Call this before any other thread is created, since threads inherit the mask. A thread with the
// signals unblocked could receive one with its default action, which ends the process before the
// signalfd is read.
void qvsrvBlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Takes effect only when called before qvsrvRun, whose SignalWatcher reads the value once while
// being built.
void qvsrvSetWatchStopSignals(int on) { gWatchSignals = on; }

int qvsrvListen(QVServer* server) {
  KSSecureSocket* socket = ksssSocket();
  if (!socket) {
    char line[QVSRV_NAME_SIZE + 64];
    snprintf(line, sizeof line, "Cannot create listen socket for %s", server->name);
    qvprWriteStandard(line);
    return 0;
  }
  if (!ksssBind(socket, server->port)) {
    qvsrvLogLine(server, "Cannot bind server address to server socket");
    ksssClose(socket);
    return 0;
  }
  if (!ksssListen(socket, SOMAXCONN, server->secureCommunication)) {
    qvsrvLogLine(server, server->secureCommunication ? "Could not generate key for securing communication"
                                                     : "Cannot listen to accept socket");
    ksssShutdown(socket, 2);
    ksssClose(socket);
    return 0;
  }
  // Port 0 lets the system choose; the real number is read back so that the "Listening on port"
  // line shows it.
  if (server->port == 0) server->port = ksssLocalPort(socket);
  // The pointer is published under the lock because qvsrvReportStopped takes it away under the
  // same lock. From here on the socket is the server's; the failure paths above close it
  // themselves.
  qvsrvLock(server);
  server->listeningSocket = socket;
  qvsrvUnlock(server);
  return 1;
}

// Picks the "B_*" entry modified last. On 0 *message holds a text the caller must free with
// ksZoneFree(nullptr, ...); on 1 it is null.
int qvsrvLatestBackup(const char* folder, char* path, uint32_t size, char** message) {
  *message = nullptr;
  KSFDirectory* listing = ksfOpenDirectory(folder);
  if (!listing) {
    const std::string text = std::string("Cannot open directory ") + folder + ": " + strerror(errno);
    *message = ksZoneStrdup(nullptr, text.c_str());
    return 0;
  }
  std::string best;
  int64_t bestTime = 0;
  while (ksfNextEntry(listing, "B_*")) {
    char name[KSF_PATH_MAX + 256];
    // The length excludes the terminator, so a name exactly as long as the buffer is skipped too.
    if (ksfEntryNameLength(listing, 1) >= sizeof name) continue;
    ksfEntryName(listing, 1, name);
    const int64_t modified = ksfModificationTime(name);
    // The first entry is taken whatever its time, and equal times keep the earlier find: with 50,
    // 70, 70 the second entry wins.
    if (best.empty() || modified > bestTime) {
      best = name;
      bestTime = modified;
    }
  }
  ksfCloseDirectory(listing);
  if (best.empty()) {
    *message = ksZoneStrdup(nullptr, (std::string("No backup file in directory ") + folder).c_str());
    return 0;
  }
  // A path of size - 1 bytes still fits, as the copy below adds the terminator.
  if (best.size() >= size) {
    *message = ksZoneStrdup(nullptr, (std::string("Backup path too long in ") + folder).c_str());
    return 0;
  }
  memcpy(path, best.c_str(), best.size() + 1);
  return 1;
}

int qvsrvRestoreFromBackup(QVServer* server) {
  const char* backups = QVCommonPath(QVPathBackups);
  const std::string folder = std::string(backups ? backups : "") + "/" + server->name;
  std::string path;
  // The name has three forms: "*" for the latest backup, a path beginning with "/" used as it is,
  // and a plain file name inside the backup folder.
  if (strcmp(server->restoreName, "*") == 0) {
    char latest[QVSRV_PATH_SIZE];
    char* message = nullptr;
    if (!qvsrvLatestBackup(folder.c_str(), latest, sizeof latest, &message)) {
      qvsrvLogLine(server, "%s", message ? message : "No backup found");
      ksZoneFree(nullptr, message);
      return 0;
    }
    path = latest;
  } else if (server->restoreName[0] == '/') {
    path = server->restoreName;
  } else {
    // A backup name is a file of the database's backup folder, never a path
    // out of it.
    if (strchr(server->restoreName, '/')) {
      qvsrvLogLine(server, "Cannot open file %s: %s", server->restoreName, "not a name in the backup folder");
      return 0;
    }
    path = folder + "/" + server->restoreName;
  }
  int descriptor = ksfOpen(path.c_str(), 1, 0);
  if (descriptor < 0) {
    qvsrvLogLine(server, "Cannot open file %s: %s", path.c_str(), strerror(errno));
    return 0;
  }
  char* message = nullptr;
  QVTDatabase* database = qvtRestoreDatabase(server->path, &descriptor, readBackup, server->keyText, 0, &message);
  // Closed on success and failure alike, now that the callback is no longer called.
  ksfClose(descriptor);
  if (!database) {
    qvsrvLogLine(server, "%s", message ? message : "The backup could not be restored");
    ksZoneFree(nullptr, message);
    return 0;
  }
  ksZoneFree(nullptr, message);
  // The verification opens the restored file itself.
  qvtReleaseDatabase(database);
  return 1;
}

void qvsrvReportStopped(QVServer* server) {
  qvsrvLock(server);
  KSSecureSocket* listener = server->listeningSocket;
  // The pointer is cleared under the lock and the socket closed outside it, so no other thread can
  // pick up a closed socket from the server.
  server->listeningSocket = nullptr;
  qvsrvUnlock(server);
  if (listener) {
    ksssShutdown(listener, 2);
    ksssClose(listener);
  }
  qvsrvSendState(server, QVSRV_STATE_STOPPED);
  qvpchkReleaseCache();
  qvcolmShutdown();
  qvtrnmShutdown();
  // There may be no database if bringing it up failed. The log writer is detached and closed
  // first, while the database it belongs to still exists.
  if (server->database) {
    if (QVTTransactionLog* writer = qvtDetachTransactionLog(server->database, nullptr, 1)) qvttlCloseLog(writer);
    qvsrvReleaseDatabase(server);
  }
  // Only an unfinished new database is removed, and only after its release; a file that was there
  // before is left in place.
  if (server->bootstrapping && !server->fileExisted) ksfRemoveFile(server->path);
  qvsrvLogLine(server, "Stopped");
  qvsrvLock(server);
  // Wakes threads waiting for the connection list to become empty, after the last log line is
  // written.
  if (qvaCount(server->connectionList) == 0) pthread_cond_broadcast(server->condition);
  qvsrvUnlock(server);
}

// Returns 0 only for failures up to listening; a later failure goes through the full shutdown and
// returns 1.
int qvsrvRun(QVServer* server) {
  writePidFile(server);
  // Must precede the watcher, whose first signal may ask for a stop at once, and the accept loop,
  // which polls this descriptor.
  if (!qvsrvPrepareStop(server)) {
    qvsrvLogLine(server, "Cannot make the stop's wake-up descriptor");
    return 0;
  }
  if (!qvsrvListen(server)) return 0;
  // Lives until qvsrvRun returns, so signals are still taken during the shutdown.
  SignalWatcher watcher(server);
  if (qvsrvSettings.logSQL && !server->sqlLog) qvsrvOpenSQLLog(server);
  qvsrvSendState(server, QVSRV_STATE_STARTING);
  qvsrvLogLine(server, "%s", QVSRV_VERSION_TEXT);
  qvsrvLogLine(server, "Listening on port %d", server->port);

  const int upResult = bringUpDatabase(server);
  const bool bootstrapped = upResult == 2;
  if (!upResult) fail(server);
  if (!stopped(server)) {
    if (qvsrvSettings.transactionLogGiven) server->transactionLogging = qvsrvSettings.noTransactionLog ? 0 : 1;
    // Placed after the command line's choice so that these two roles have logging on even when it
    // was turned off there.
    if (qvsrvSettings.replicationRole == QVSRV_ROLE_MASTER || qvsrvSettings.replicationRole == QVSRV_ROLE_CLUSTER)
      server->transactionLogging = 1;
    // Set before the log starts, because a roll-forward runs statements that may compare values.
    qvtSetCompareFunction(server->database, qvsrvCompareValues);
    // The second argument is true only for a database made new in this run without
    // keepTransactionLog; a restored one passes false.
    if (qvsrvStartTransactionLog(server, bootstrapped && !qvsrvSettings.keepTransactionLog) != 1) fail(server);
  }
  // Runs on the failure path too, so the key text does not outlive start-up.
  qvsrvDropKeyText(server);
  // Leaves with the database open and without the shutdown below.
  if (qvsrvSettings.noClients && !stopped(server)) return 1;
  if (!stopped(server)) {
    if (server->sqlLog && (bootstrapped || qvsrvSettings.create)) {
      char moved[QVSRV_PATH_SIZE];
      qvprStartNewFile(server->sqlLog, moved, sizeof moved);
    }
    // Instances of sessions alive at a crash or a kill; after the log has
    // started, so that the replay of the log never sees this commit ahead
    // of its own. A failure is logged and the rows wait for the next start.
    if (!server->bootstrapping) (void)qvsesDropLeftoverTemporaryTables(server);
    // Unlike the clean-up above, a preload whose transaction fails stops the server. A database
    // still bootstrapping skips both.
    if (!server->bootstrapping && qvsrvPreloadTableCaches(server) != 1) fail(server);
  }
  if (!stopped(server)) {
    if (qvsrvSettings.replicationRole == QVSRV_ROLE_CLUSTER) {
      qvsrvLogLine(server, "Cluster members cannot be served yet, stopping");
      fail(server);
    } else {
      qvsrvSendState(server, QVSRV_STATE_RUNNING);
    }
  }
  if (!stopped(server)) {
    checkTimeZone(server);
    if (qvsrvSettings.debugLevel > 0) server->trace = 1;
    // Reached only when every start-up step has succeeded, just before clients are accepted.
    if (qvsrvSettings.detach) ksDaemonReady();
    acceptLoop(server);
  }
  // The stop shut every connection's socket down; each ends its
  // transactions and leaves the list, so "Stopped" is the last line.
  qvsrvLock(server);
  while (qvaCount(server->connectionList) != 0) pthread_cond_wait(server->condition, server->mutex);
  // The list is empty now; the lock has to be given up because qvsrvReportStopped takes it itself.
  qvsrvUnlock(server);
  qvsrvReportStopped(server);
  return 1;
}
