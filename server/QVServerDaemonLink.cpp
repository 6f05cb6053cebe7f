/*
 * Forwards calls for the daemon to whichever functions are installed in one process-wide table,
 * and does without them when there are none. The table and each entry are tested separately, so a
 * partly filled table is allowed.
 */
#include "QVServerDaemonLink.h"

#include "QVPrint.h"

namespace {
const QVServerDaemonServices* gServices = nullptr;
}

void qvsrvSetDaemonServices(const QVServerDaemonServices* services) { gServices = services; }

void qvsrvDaemonLinkInitialize() {
  if (gServices && gServices->qvsrvDaemonLinkInitialize) gServices->qvsrvDaemonLinkInitialize();
}

void qvsrvDaemonDrain() {
  if (gServices && gServices->qvsrvDaemonDrain) gServices->qvsrvDaemonDrain();
}

void qvsrvDaemonSend(const char* message) {
  if (gServices && gServices->qvsrvDaemonSend) gServices->qvsrvDaemonSend(message);
}

int32_t qvsrvDaemonDatabaseState(const char* databaseName) {
  if (gServices && gServices->qvcehStatusForDatabaseNamed) return gServices->qvcehStatusForDatabaseNamed(databaseName);
  // A missing function gives the same answer as a daemon that does not reply.
  return QVSRV_NO_DAEMON;
}

void qvsrvStartReplicator(const char*, const char*) {
  qvprWriteStandard("The replication server launcher is not built yet: -replicator starts no replication server");
}
