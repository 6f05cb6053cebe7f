// Clients of the agent connection in tests: frames sent and read on the
// foundation's client socket, and the passwords a fixture stores in a
// database before its server starts.
#pragma once

#include <poll.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KSByteOrder.h"
#include "KSSecureSocket.h"
#include "QVAgentConnection.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVPasswordDigest.h"
#include "QVStoredPassword.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "ServerRunSupport.h"

namespace qvsrvtest {

// Few iterations keep the many logins of the tests fast; the form is the same.
constexpr int32_t kTestIterations = 16;
inline const char* kDatabasePassword = "open sesame";
inline const char* kClerkPassword = "clerk's secret";

inline std::string digestOf(const char* user, const char* password) {
  char digest[kscPasswordDigestSize];
  return qvDigestUserPassword(user, password, digest);
}

// Sets a text column of the first row (ROOT_ROOT) or of a row found by name
// (USERS) to the stored form of password in its own transaction, as the
// client library gives it: its digest with the user name (_SYSTEM for the
// database). Clients may then send the digest or the text. A null password
// leaves none stored: an empty one is taken from a local peer.
inline bool storePassword(QVServer* server, int32_t tableId, const char* rowName, uint32_t column,
                          const char* password) {
  QVTTransaction* transaction =
      qvtBeginTransaction(server->database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVExecuteContext* context = qvsrvStartupContext(server, transaction);
  QVTRow* row = nullptr;
  if (rowName) {
    int32_t error = 0;
    row = qvcatRowByName(context, tableId, rowName, 1);
    if (!row) row = qvcatInsertUserRow(context, rowName, &error);
  } else if (QVTTableHandle* root = qvtOpenTable(transaction, 0, 1)) {
    QVTScan scan{};
    row = qvtFirstRow(&scan, root);
  }
  char stored[QVSRV_STORED_PASSWORD_SIZE];
  const std::string given = password ? digestOf(rowName ? rowName : "_SYSTEM", password) : std::string();
  bool done = row && (!password || qvsrvMakeStoredPassword(given.c_str(), kTestIterations, stored)) &&
              qvtBeginRowUpdate(row);
  if (done) {
    done = qvtSetColumnValue(row, column, password ? stored : nullptr, password ? uint32_t(strlen(stored)) : 0);
    done = qvtEndRowUpdate(row) && done;
  }
  if (row) qvtReleaseRow(row);
  qvecDestroyContext(context);
  return done && qvtCommitTransaction(transaction) == 0;
}

// A client connected and through its handshake.
class Client {
 public:
  explicit Client(int port, bool requireSecure = false) {
    socket_ = ksssSocket();
    if (!socket_) return;
    if (requireSecure) ksssRequireSecure(socket_, nullptr);
    if (!ksssConnect(socket_, 0x7f000001, port) || !ksssSecureSocket(socket_)) {
      ksssClose(socket_);
      socket_ = nullptr;
    }
  }
  ~Client() { ksssClose(socket_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return socket_ != nullptr; }
  KSSecureSocket* socket() const { return socket_; }
  int descriptor() const { return socket_ ? socket_->descriptor : -1; }
  bool send(const std::string& frame) { return ok() && ksssSendLength(socket_, frame.data(), frame.size()); }
  // The next reply frame; "<none>" when nothing came within the time,
  // "<closed>" when the connection ended.
  std::string receive(int milliseconds = 5000) {
    if (!ok()) return "<closed>";
    struct pollfd wait = {socket_->descriptor, POLLIN, 0};
    if (poll(&wait, 1, milliseconds) <= 0) return "<none>";
    const int64_t length = ksssReceiveLength(socket_, 1u << 20);
    if (length < 0) return "<closed>";
    std::string text(size_t(length), '\0');
    if (length > 0 && !ksssReceive(socket_, text.data(), size_t(length))) return "<closed>";
    return text;
  }
  std::string ask(const std::string& frame, int milliseconds = 5000) {
    return send(frame) ? receive(milliseconds) : "<closed>";
  }
  bool login() { return ask(std::string("S") + digestOf("_SYSTEM", kDatabasePassword)) == "00000$sales.qv"; }
  // A logged-in client with an auto-commit _SYSTEM session.
  bool loginWithSession(const char* name = "S1") {
    return login() && ask(std::string("Z$") + name + "$_SYSTEM$$tester").rfind("00000$msg=CONNECT OK", 0) == 0;
  }

 private:
  KSSecureSocket* socket_ = nullptr;
};

// A server with a database password and the user CLERK, its agent
// connections installed.
class AgentServer : public RunningServer {
 protected:
  void SetUp() override {
    qvacInstallServices();
    qvsrvSetBootstrapSQLServices(&kNoOpSQL);
    makeExisting();
    ASSERT_TRUE(reopen());
    ASSERT_TRUE(storePassword(server_, 0, nullptr, 4, kDatabasePassword));
    QVExecuteContext* c = context();
    const int32_t users = qvcatTableId(c, QVBT_USERS);
    endContext(c);
    ASSERT_TRUE(storePassword(server_, users, "CLERK", 2, kClerkPassword));
    release();
  }
  // Starts the server and opens the first _SYSTEM session once, so that the
  // user's schema exists before clients race to make it.
  bool startServing(int secure = 0) {
    if (!start("", "", secure) || !waitServing()) return false;
    Client first(portFromLog());
    const std::string login = first.ask(std::string("S") + digestOf("_SYSTEM", kDatabasePassword));
    const std::string session = first.ask("Z$FIRST$_SYSTEM$$tester");
    EXPECT_EQ(login, "00000$sales.qv") << log();
    EXPECT_EQ(session.substr(0, 20), "00000$msg=CONNECT OK") << session;
    return login == "00000$sales.qv" && session.rfind("00000$msg=CONNECT OK", 0) == 0;
  }
  // A statement list ("A...") run by a _SYSTEM session of its own; its reply,
  // or "" when no session could be had.
  std::string runAsSystem(int port, const std::string& list) {
    Client setup(port);
    if (!setup.login() || setup.ask("2$SETUP$_SYSTEM$$").rfind("00000$msg=CONNECT OK", 0) != 0) return "";
    return setup.ask(list);
  }
  // n clients at once, each run(port, number from 1, &its outcome) on a
  // thread of its own; their outcomes once all ended.
  template <typename Outcome, typename Run>
  static std::vector<Outcome> runClients(int n, int port, Run run) {
    std::vector<Outcome> outcomes(static_cast<size_t>(n));
    std::vector<std::thread> clients;
    for (int i = 0; i < n; i++) clients.emplace_back(run, port, i + 1, &outcomes[size_t(i)]);
    for (std::thread& client : clients) client.join();
    return outcomes;
  }
  // The integer columns 0 and 1 of every row of the _SYSTEM table, read in a
  // transaction of the test's own.
  std::vector<std::pair<int, int>> committedRows(const char* name) {
    std::vector<std::pair<int, int>> rows;
    withServer([&](QVServer* server) {
      QVTTransaction* transaction =
          qvtBeginTransaction(server->database, 3, QVTAccessReadOnly, QVTDisciplineLocking, nullptr, nullptr);
      QVExecuteContext* c = qvsrvStartupContext(server, transaction);
      QVTRow* schema = qvcatRowByKeyAndName(c, qvcatTableId(c, QVBT_SCHEMATA), server->defaultCatalogKey, "_SYSTEM");
      QVTRow* table =
          schema ? qvcatRowByKeyAndName(c, qvcatTableId(c, QVBT_TABLES), qvcatIntColumn(schema, 0), name) : nullptr;
      QVTTableHandle* handle = table ? qvtOpenTable(transaction, uint32_t(qvcatIntColumn(table, 7)), 0) : nullptr;
      QVTScan scan{};
      for (QVTRow* row = handle ? qvtFirstRow(&scan, handle) : nullptr; row; row = qvtNextRow(&scan)) {
        uint32_t length = 0;
        const uint8_t* first = qvtGetColumnValue(row, 0, &length);
        const uint8_t* second = qvtGetColumnValue(row, 1, &length);
        rows.emplace_back(first ? int32_t(load_be32(first)) : -1, second ? int32_t(load_be32(second)) : -1);
        qvtReleaseRow(row);
      }
      if (table) qvtReleaseRow(table);
      if (schema) qvtReleaseRow(schema);
      qvecDestroyContext(c);
      qvtRollbackTransaction(transaction);
    });
    return rows;
  }
  // Runs fn on the live connection with the id under the server mutex.
  template <typename F>
  bool withConnection(int32_t id, F fn) {
    bool found = false;
    withServer([&](QVServer* server) {
      qvsrvLock(server);
      for (int32_t i = 0; i < qvaCount(server->connectionList); i++) {
        auto* connection = static_cast<QVAgentConnection*>(qvaObjectAtIndex(server->connectionList, i));
        if (connection->connectionId == id) {
          fn(connection);
          found = true;
        }
      }
      qvsrvUnlock(server);
    });
    return found;
  }
};

// The connection id a CONNECT OK reply names ("...$ACID=<id>,<key>$...").
inline int32_t acidOf(const std::string& reply) {
  const size_t at = reply.find("$ACID=");
  return at == std::string::npos ? -1 : atoi(reply.c_str() + at + 6);
}

}  // namespace qvsrvtest
