#include "QVServerEntry.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KSDiagnostics.h"
#include "KSSocket.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVAgentConnection.h"
#include "QVCommonAlloc.h"
#include "QVCommonDefs.h"
#include "QVHost.h"
#include "QVPrint.h"
#include "QVServer.h"
#include "QVServerDaemonLink.h"
#include "QVServerOptions.h"
#include "QVServerRun.h"
#include "QVSessionErrors.h"

namespace {

// Inherited descriptors would stay open in the server for its whole life
// (and be handed on to what it starts).
void closeInheritedDescriptors() {
  if (close_range(3, ~0U, 0) == 0) return;
  const long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < limit; fd++) close(int(fd));
}

void setLimit(int resource, rlim_t value, const char* failure) {
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = value;
  if (setrlimit(resource, &limit) != 0) perror(failure);
}

// The settings become the process's, with the foundation's debug level and
// classes.
void publish(QVServerStartup* startup) {
  if (startup->foundationDebugLevel >= 0) ksb_level = startup->foundationDebugLevel;
  for (const std::string& name : startup->debugClasses) KSDebugSet(name.c_str());
  QVCommonSetDebug(startup->settings.debugLevel > 0 ? 1 : 0);
  qvsrvPublishSettings(&startup->settings);
}

}  // namespace

uint64_t qvsrvCoreLimitBytes(const QVServerStartup& startup) { return uint64_t(startup.coreLimit) * 1048576u; }

int32_t qvsrvDescriptorLimit(const QVServerStartup& startup) {
  return startup.descriptorLimit > QVSRV_DESCRIPTOR_LIMIT_MAX ? QVSRV_DESCRIPTOR_LIMIT_MAX : startup.descriptorLimit;
}

QVServeResult qvsrvServeDatabase(const char* databaseName, int32_t port, const char* restoreName,
                                 const char* initFileName, int32_t rollForwardLimit, int32_t secureCommunication,
                                 int32_t encipheredDisk, char* keyText) {
  const bool canRun = qvsrvCanRun() != 0;
  QVServer* server = qvsrvOpen(databaseName, port, restoreName, initFileName, rollForwardLimit, secureCommunication,
                               encipheredDisk, keyText);
  const QVServeResult result = !server ? QVSRV_NOT_OPENED : canRun ? QVSRV_SERVED : QVSRV_NOT_BUILT;
  qvsrvDestroy(server);
  qvsrvDaemonDrain();
  return result;
}

int qvsrvMain(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  closeInheritedDescriptors();
  QVServerStartup startup;
  ksInitialize();
  ksthInitializeMain();
  if (!QVCommonFindInstallRoot(argv[0])) {
    qvprWriteStandard("Could not determine base directory");
    return 1;
  }
  startup.nameFromProgram =
      qvsrvServiceDatabaseName(argv[0], startup.databaseName, sizeof startup.databaseName) ? 1 : 0;
  if (argc == 2) qvsrvMergeOptionsFile(&argc, &argv);
  startup.settings.argc = argc;
  startup.settings.argv = argv;
  if (qvsrvPrescanDebugLevel(argc, argv)) {
    qvsrvDebugLevel = 1;
    QVCommonSetDebug(1);
  }
  kssInitialize();
  QVCommonOpenAllocationTrace("Databases/Alloc.Stuff");
  qvhostInitialize();
  KSDebug();
  // The document-type table and the error-text lock belong to layers not
  // built yet (text extraction, the client modules); they add their set-up
  // here when they land.
  int status = qvsrvReadCommandLine(argc, argv, &startup);
  fputs(startup.out.c_str(), stdout);
  fflush(stdout);
  if (startup.version) qvprWriteStandard(QVSRV_VERSION_TEXT);
  if (status != QVSRV_GO_ON) return status;
  status = qvsrvReadKey(&startup, stdin);
  if (status != QVSRV_GO_ON) {
    fputs(startup.err.c_str(), stderr);
    return status;
  }
  publish(&startup);
  // Detached, the parent stays until the server says it is ready
  // (ksDaemonReady, at the end of start-up) or ends, and ends with it.
  if (qvsrvSettings.detach && ksDaemonStart() < 0) {
    qvprWriteStandard("Could not detach: the signal handlers could not be restored");
    return 1;
  }
  // From here every thread the server starts blocks the stop signals; one
  // watcher reads them (QVServerRun.h).
  qvsrvBlockStopSignals();
  qvsrvSetWatchStopSignals(1);
  qvsrvSetRunFunction(qvsrvRun);
  qvacInstallServices();
  if (startup.vmLimit > 0) ksvmSetLimit(uint64_t(startup.vmLimit) * 1048576u);
  if (qvsrvSettings.daemonLink) qvsrvDaemonLinkInitialize();
  qvprInitialize();
  if (startup.replicatorGiven) qvsrvStartReplicator(startup.replicatorOptions.c_str(), startup.databaseName);
  setLimit(RLIMIT_CORE, rlim_t(qvsrvCoreLimitBytes(startup)), "Set core dump size failed");
  if (const int32_t descriptors = qvsrvDescriptorLimit(startup))
    setLimit(RLIMIT_NOFILE, rlim_t(descriptors), "Setting client limit failed");
  // The key passes to the server record, which wipes it.
  char* keyText = startup.keyText;
  startup.keyText = nullptr;
  const QVServeResult served =
      qvsrvServeDatabase(startup.databaseName, qvsrvSettings.port, startup.restoreName.c_str(),
                         startup.initFileName.c_str(), startup.rollForward, startup.secureCommunication,
                         startup.encipheredDisk, keyText);
  if (qvsrvSettings.debugLevel > 0) qvprWriteStandard("Done");
  // A failed start is reported in the log and still ends with 0; a server
  // without a run function could not serve and must not report success.
  return served == QVSRV_NOT_BUILT ? 1 : 0;
}
