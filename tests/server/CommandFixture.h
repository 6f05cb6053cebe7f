// The command set driven on the test's own thread: a connection record
// whose socket is one end of a socket pair, its replies read from the other
// end. No connection thread runs, so a test may reach into the connection
// without a race.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "AgentSupport.h"
#include "KSSocket.h"
#include "QVSession.h"

namespace qvsrvtest {

class ClientCommandsBase : public qvsrvtest::Installation {
 protected:
  void SetUp() override {
    qvacInstallServices();
    ASSERT_TRUE(makeDatabase());
    ASSERT_TRUE(reopen());
    QVExecuteContext* c = context();
    const int32_t users = qvcatTableId(c, QVBT_USERS);
    endContext(c);
    ASSERT_TRUE(qvsrvtest::storePassword(server_, users, "CLERK", 2, kClerkPassword));
    ASSERT_TRUE(reopenConnection());
  }
  // A new connection record on a new socket pair (the old one destroyed by
  // the caller).
  bool reopenConnection() {
    if (peer_ >= 0) close(peer_);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    peer_ = pair[1];
    connection_ = qvacNewInternalConnection(server_, 0);
    if (!connection_ || qvacFinishInternalTransaction(connection_) != 1) return false;
    KSSecureSocket* socket = ksssSocket();
    close(socket->descriptor);
    socket->descriptor = pair[0];
    connection_->socket = socket;
    connection_->peerAddress = 0x7f000001;
    connection_->connectionId = 7;
    return true;
  }
  void TearDown() override {
    if (connection_) qvacDestroyAgentConnection(connection_, 0);
    if (peer_ >= 0) close(peer_);
  }
  // Runs one request; its reply, or "<none>".
  std::string run(const std::string& request) {
    std::vector<char> frame(request.begin(), request.end());
    frame.push_back('\0');
    qvacDispatchCommand(connection_, frame.data(), uint32_t(request.size()));
    return reply();
  }
  // The reply frame already sent, or "<none>".
  std::string reply() {
    struct pollfd wait = {peer_, POLLIN, 0};
    if (poll(&wait, 1, 0) <= 0) return "<none>";
    const int64_t length = kssReceiveLength(peer_, 1u << 16);
    std::string reply(size_t(length > 0 ? length : 0), '\0');
    if (length > 0) kssReceiveAll(peer_, reply.data(), size_t(length));
    return reply;
  }
  // Drops whatever the server has sent and nobody read (a batch's bytes).
  void drain() {
    char bytes[4096];
    struct pollfd wait = {peer_, POLLIN, 0};
    while (poll(&wait, 1, 0) > 0 && read(peer_, bytes, sizeof bytes) > 0) {
    }
  }
  // The number of rows "SELECT * FROM table" gives in the connection's
  // work: the header, then one batch of them all, its bytes dropped.
  std::string rowsOf(const std::string& table) {
    const std::string header = run("ASELECT * FROM " + table + ";");
    std::smatch handle;
    if (!std::regex_search(header, handle, std::regex(R"(\$fhandle=(\d+))"))) return "<" + header + ">";
    const std::string line = run("B" + handle[1].str() + "$100000");
    drain();
    run("C" + handle[1].str());
    std::smatch rows;
    if (!std::regex_search(line, rows, std::regex(R"(\$rows=(\d+))"))) return "<" + line + ">";
    return rows[1].str();
  }
  std::string current() {
    QVSession* session = connection_->currentSession;
    return session ? (session->name ? session->name : "") : "<none>";
  }

  QVAgentConnection* connection_ = nullptr;
  int peer_ = -1;
};

}  // namespace qvsrvtest
