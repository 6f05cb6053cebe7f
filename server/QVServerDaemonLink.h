// The server's link to the per-host daemon and the replication-server
// launcher, as the rest of the server calls them.
//
// Neither is built yet. Until they are, the link is a narrow seam: the
// program (and tests) may install functions; without them the daemon is
// absent: the "already running" question answers "no daemon", messages are
// dropped, draining returns at once. The launcher only writes that it is
// not built: it never runs a command, so no option or database text ever
// reaches a shell.
//
// The services pointer is set before other threads run and only read
// afterwards.
#pragma once

#include <cstdint>

// What the daemon answers about a database: -1 when no daemon answers.
constexpr int32_t QVSRV_NO_DAEMON = -1;

struct QVServerDaemonServices {
  // The local daemon's state of the database (daemon command 6), asked as
  // client "QVServer"; QVSRV_NO_DAEMON when none answers.
  int32_t (*qvcehStatusForDatabaseNamed)(const char* databaseName);
  // Queues a message for the daemon and returns at once.
  void (*qvsrvDaemonSend)(const char* message);
  void (*qvsrvDaemonLinkInitialize)();
  void (*qvsrvDaemonDrain)();
};
// Installs the services (null: none); the caller keeps the record alive.
void qvsrvSetDaemonServices(const QVServerDaemonServices* services);

void qvsrvDaemonLinkInitialize();
void qvsrvDaemonDrain();
void qvsrvDaemonSend(const char* message);
int32_t qvsrvDaemonDatabaseState(const char* databaseName);

// -replicator: would launch the replication server; not built, so it logs
// that and returns.
void qvsrvStartReplicator(const char* options, const char* databaseName);
