// Servers run in the test process on a thread of their own, over an
// installation in a temporary folder (ServerFixture.h), with a no-op runner
// of direct SQL so that a new database can be made whole; and clients that
// connect to them on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "KSSecureSocket.h"
#include "KSThread.h"
#include "QVBootstrapScripts.h"
#include "QVServerConnections.h"
#include "QVServerRun.h"
#include "ServerFixture.h"

namespace qvsrvtest {

// Direct SQL that runs nothing and commits the connection's transaction.
struct NoOpConnection {
  QVServer* server;
  QVTTransaction* transaction;
  QVExecuteContext* context = nullptr;
};

inline void* noOpConnection(QVServer* server, int32_t) {
  return new NoOpConnection{
      server, qvtBeginTransaction(server->database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr)};
}
inline void* noOpSession(QVServer*, void* connection, char**, char**) { return connection; }
inline QVExecuteContext* noOpContext(void* session) {
  auto* c = static_cast<NoOpConnection*>(session);
  if (!c->context) {
    c->context = qvecCreateContext(nullptr, 2);
    c->context->server = c->server;
    c->context->database = c->server->database;
  }
  return c->context;
}
inline int noOpSQL(void*, const char*, uint32_t, int32_t) { return 1; }
inline QVTTransaction* noOpTransaction(void* connection) { return static_cast<NoOpConnection*>(connection)->transaction; }
inline int noOpFinish(void* connection) {
  auto* c = static_cast<NoOpConnection*>(connection);
  const bool committed = c->transaction && qvtCommitTransaction(c->transaction) == 0;
  c->transaction = nullptr;
  return committed ? 1 : 0;
}
inline void noOpErrors(void*) {}
inline void noOpDestroySession(void*) {}
inline void noOpDestroyConnection(void* connection, int32_t) {
  auto* c = static_cast<NoOpConnection*>(connection);
  if (c->context) qvecDestroyContext(c->context);
  if (c->transaction) qvtRollbackTransaction(c->transaction);
  delete c;
}
inline const QVBootstrapSQLServices kNoOpSQL = {noOpConnection, noOpSession,        noOpContext,
                                                noOpSQL,        noOpTransaction,    noOpFinish,
                                                noOpErrors,     noOpDestroySession, noOpDestroyConnection};

// A plain client after its handshake; null when either failed.
inline KSSecureSocket* connectClient(int port) {
  KSSecureSocket* socket = ksssSocket();
  if (!socket) return nullptr;
  if (!ksssConnect(socket, 0x7f000001, port) || !ksssSecureSocket(socket)) {
    ksssClose(socket);
    return nullptr;
  }
  return socket;
}

// Whether the server closed the descriptor's connection within the time.
inline bool closedByPeer(int descriptor, int milliseconds = 5000) {
  struct pollfd wait = {descriptor, POLLIN, 0};
  if (poll(&wait, 1, milliseconds) <= 0) return false;
  char byte;
  return recv(descriptor, &byte, 1, MSG_DONTWAIT) <= 0;
}

class RunningServer : public Installation {
 protected:
  RunningServer() {
    for (const char* folder : {"Backups", "Backups/sales.qv", "TransactionLogs"}) mkdir(dir_.file(folder).c_str(), 0755);
    std::ofstream(dir_.file("Library/InformationSchema.sql")) << "-- nothing\n";
    release();
  }
  ~RunningServer() override {
    stop();
    qvsrvSetRunFunction(nullptr);
    qvsrvSetBootstrapSQLServices(nullptr);
    qvsrvSetConnectionHandler(nullptr);
    qvsrvResetSettings();
  }

  // A database made whole (the no-op runner), released again.
  void makeExisting() {
    newRecord();
    ASSERT_TRUE(makeDatabase());
    release();
  }

  // The running record, cleared under the mutex before it is destroyed.
  struct Current {
    std::mutex mutex;
    QVServer* server = nullptr;
  };
  static Current& current() {
    static Current c;
    return c;
  }
  static int run(QVServer* server) {
    {
      std::lock_guard<std::mutex> guard(current().mutex);
      current().server = server;
    }
    const int result = qvsrvRun(server);
    std::lock_guard<std::mutex> guard(current().mutex);
    current().server = nullptr;
    return result;
  }
  // Runs fn on the running record, when there is one.
  template <typename F>
  bool withServer(F fn) {
    std::lock_guard<std::mutex> guard(current().mutex);
    if (!current().server) return false;
    fn(current().server);
    return true;
  }

  // Starts qvsrvOpen on a thread; true once it listens (port_ set).
  bool start(const char* restore = "", const char* init = "", int secure = 0) {
    qvsrvSetRunFunction(run);
    finished_ = false;
    thread_ = std::thread([this, restore, init, secure] {
      // The lock manager knows threads by their record.
      ksthInitializeMain();
      QVServer* server = qvsrvOpen("sales", 0, restore, init, -1, secure, 0, nullptr);
      qvsrvDestroy(server);
      finished_ = true;
    });
    return qvtest::WaitUntil([&] { return finished_ || portFromLog() > 0; }) && portFromLog() > 0;
  }
  // True once a client's handshake succeeds (the accept loop runs).
  bool waitServing() {
    bool served = false;
    qvtest::WaitUntil([&] {
      if (finished_) return true;
      KSSecureSocket* client = connectClient(portFromLog());
      ksssClose(client);
      served = client != nullptr;
      return served;
    });
    return served;
  }
  // Stops the server (when it still runs, once it accepts: a stop during
  // the start-up skips the rest of it) and waits for its end.
  void stop() {
    if (!thread_.joinable()) return;
    waitServing();
    withServer([](QVServer* server) { qvsrvStopAccepting(server); });
    thread_.join();
  }
  // Runs the whole start in this thread (for starts that end by themselves).
  void runToEnd(const char* restore = "", const char* init = "") {
    qvsrvSetRunFunction(run);
    QVServer* server = qvsrvOpen("sales", 0, restore, init, -1, 0, 0, nullptr);
    ASSERT_NE(server, nullptr);
    qvsrvDestroy(server);
  }
  std::string log() const { return readFile(path() + ".log"); }
  int portFromLog() const {
    const std::string text = log();
    // The latest start's line: a fixture may start the server again.
    const size_t at = text.rfind("Listening on port ");
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + 18);
  }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  // The last line's text after its time stamp.
  std::string lastLine() const {
    std::string text = log();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t start = text.rfind('\n');
    const std::string line = text.substr(start == std::string::npos ? 0 : start + 1);
    return line.size() > 20 ? line.substr(20) : line;
  }

  std::thread thread_;
  std::atomic<bool> finished_{false};
};

}  // namespace qvsrvtest
