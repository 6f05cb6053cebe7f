#include "QVHandshakeConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <new>

#include "KSSecureSocket.h"
#include "KSThread.h"
#include "QVPrint.h"
#include "QVServer.h"
#include "QVServerConnections.h"

namespace {

// A peer that has not logged in gets bounded time: for its handshake, and
// then of silence (no command can log it in yet).
constexpr int kHandshakeSeconds = 30;
constexpr int kSilenceMilliseconds = 10 * 60 * 1000;

struct HandshakeConnection {
  QVServer* server;
  KSSecureSocket* socket;
  int32_t secured;
};

void* run(void* argument) {
  auto* connection = static_cast<HandshakeConnection*>(argument);
  QVServer* server = connection->server;
  struct timeval limit = {kHandshakeSeconds, 0};
  setsockopt(connection->socket->descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (ksssSecureServerSocket(connection->socket, connection->secured)) {
    struct pollfd wait = {connection->socket->descriptor, POLLIN, 0};
    int ready;
    do ready = poll(&wait, 1, kSilenceMilliseconds);
    while (ready < 0 && errno == EINTR);
    if (ready > 0 && (wait.revents & POLLIN) && ksssMessagePending(connection->socket) &&
        !qvsrvIsStopping(server)) {
      char probe;
      if (recv(connection->socket->descriptor, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 1)
        qvsrvLogLine(server, "Agent connections cannot run commands yet: connection closed");
    }
  }
  // Unlisted first: the stop walks the list under the mutex and may still
  // shut this socket down until then.
  qvsrvRemoveConnection(server, connection);
  ksssClose(connection->socket);
  delete connection;
  return nullptr;
}

void newConnection(QVServer* server, KSSecureSocket* socket, uint32_t, int32_t secured) {
  auto* connection = new (std::nothrow) HandshakeConnection{server, socket, secured};
  if (!connection) {
    qvsrvLogLine(server, "Cannot start a thread for a new connection");
    ksssClose(socket);
    return;
  }
  qvsrvAddConnection(server, connection);
  if (qvsrvIsStopping(server)) ksssShutdown(socket, 2);
  ksthCreate(run, connection);
}

void closeSocket(void* connection) {
  ksssShutdown(static_cast<HandshakeConnection*>(connection)->socket, 2);
}

const QVServerConnectionHandler kHandler = {newConnection, closeSocket};

}  // namespace

const QVServerConnectionHandler* qvsrvHandshakeConnectionHandler() { return &kHandler; }
