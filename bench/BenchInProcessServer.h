// A server in the benchmark's own process, for benchmarks that measure the
// server rather than its scripts: an installation in a new temporary folder
// whose bootstrap scripts do nothing (a new database gets its definition
// schema and nothing else; a script connection is a transaction), and the
// accept loop on a thread of its own with real agent connections.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "BenchTiming.h"
#include "KSThread.h"
#include "QVAgentConnection.h"
#include "QVBootstrap.h"
#include "QVBootstrapScripts.h"
#include "QVCatalogueSchema.h"
#include "QVCommonDefs.h"
#include "QVServerConnections.h"
#include "QVServerRun.h"
#include "QVExecContext.h"
#include "QVServer.h"
#include "QVTTransaction.h"

namespace qvbench {

inline void* noScriptsNewConnection(QVServer* server, int32_t) {
  return qvtBeginTransaction(server->database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
}
inline void* noScriptsCreateSession(QVServer*, void* connection, char**, char**) { return connection; }
inline QVExecuteContext* noScriptsContext(void*) {
  static QVExecuteContext* context = qvecCreateContext(nullptr, 2);
  return context;
}
inline int noScriptsDirectSQL(void*, const char*, uint32_t, int32_t) { return 1; }
inline QVTTransaction* noScriptsTransaction(void* connection) { return static_cast<QVTTransaction*>(connection); }
inline int noScriptsFinish(void* connection) {
  return qvtCommitTransaction(static_cast<QVTTransaction*>(connection)) == 0;
}
inline void noScriptsPrintErrors(void*) {}
inline void noScriptsDestroySession(void*) {}
inline void noScriptsDestroyConnection(void*, int32_t) {}

inline const QVBootstrapSQLServices kNoScripts = {
    noScriptsNewConnection, noScriptsCreateSession, noScriptsContext,        noScriptsDirectSQL,
    noScriptsTransaction,   noScriptsFinish,        noScriptsPrintErrors,    noScriptsDestroySession,
    noScriptsDestroyConnection};

// A new installation folder (made world-writable so that a peer run as
// another user may use it), with the scripts above; its path.
inline std::string makeInstallation(const char* prefix) {
  const std::string root = makeWorkFolder(prefix);
  chmod(root.c_str(), 0777);
  for (const char* sub : {"/Library", "/bin", "/Databases", "/Backups", "/TransactionLogs"})
    mkdir((root + sub).c_str(), 0755);
  std::ofstream(root + "/Library/DefinitionSchema.sql") << qvcatDefinitionSchemaText();
  std::ofstream(root + "/Library/InformationSchema.sql") << "-- nothing yet\n";
  QVCommonDefs(root.c_str());
  qvsrvSetBootstrapSQLServices(&kNoScripts);
  return root;
}

// The server of the database "<installation>/Databases/<name>.qv" (made
// beforehand) serving on a free port until stop().
class InProcessServer {
 public:
  explicit InProcessServer(const char* name) : name_(name) {
    qvacInstallServices();
    qvsrvSetRunFunction(run);
    thread_ = std::thread([this] {
      ksthInitializeMain();
      QVServer* record = qvsrvOpen(name_.c_str(), 0, "", "", -1, 0, 0, nullptr);
      qvsrvDestroy(record);
    });
    while (!running().load() || running().load()->port == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int port() const { return running().load()->port; }
  void stop() {
    qvsrvStopAccepting(running().load());
    thread_.join();
  }

 private:
  static std::atomic<QVServer*>& running() {
    static std::atomic<QVServer*> server{nullptr};
    return server;
  }
  static int run(QVServer* server) {
    running() = server;
    const int result = qvsrvRun(server);
    running() = nullptr;
    return result;
  }
  std::string name_;
  std::thread thread_;
};

}  // namespace qvbench
