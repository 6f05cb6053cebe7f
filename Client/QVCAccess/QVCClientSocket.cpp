#include "QVCClientSocket.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "KSHostAddress.h"
#include "KSSecureSocket.h"

namespace {

constexpr const char* kLoopbackHost = "localhost";
constexpr size_t kFilePiece = 8192;
// What a received block starts with before its bytes arrive.
constexpr size_t kFirstPiece = 64 * 1024;

// Break rule: a failed transfer on a connected socket ends the connection.
int broken(QVCClientSocket* socket) {
  if (socket->connected) {
    socket->connected = 0;
    ksssClose(socket->socket);
    socket->socket = nullptr;
  }
  return 0;
}

bool usable(const QVCClientSocket* socket) { return socket && socket->connected && socket->socket; }

// The single-quoted literals of an SQL text, quotes undoubled. Double-quoted
// names are skipped so that a quote inside one starts no literal.
bool namesLiteral(const char* text, size_t length, const char* path) {
  size_t i = 0;
  while (i < length) {
    char c = text[i];
    if (c == '"') {
      i++;
      while (i < length && text[i] != '"') i++;
      i++;
      continue;
    }
    if (c != '\'') {
      i++;
      continue;
    }
    std::string literal;
    i++;
    while (i < length) {
      if (text[i] == '\'') {
        if (i + 1 < length && text[i + 1] == '\'') {
          literal.push_back('\'');
          i += 2;
          continue;
        }
        break;
      }
      literal.push_back(text[i++]);
    }
    i++;
    if (literal == path) return true;
  }
  return false;
}

}  // namespace

extern "C" {

QVCClientSocket* qvccsAllocInit(int port, const char* hostName) {
  auto* socket = static_cast<QVCClientSocket*>(calloc(1, sizeof(QVCClientSocket)));
  if (!socket) return nullptr;
  // A name that does not fit is not cut: it would name another host.
  const char* name = hostName && *hostName ? hostName : kLoopbackHost;
  if (strlen(name) < sizeof socket->hostName) {
    snprintf(socket->hostName, sizeof socket->hostName, "%s", name);
    socket->hostAddress = ksipGetHostAddress(name);
  }
  socket->port = port;
  socket->socket = ksssSocket();
  if (!socket->socket) {
    free(socket);
    return nullptr;
  }
  return socket;
}

int qvccsConnected(const QVCClientSocket* socket) { return socket ? socket->connected : 0; }

int qvccsConnect(QVCClientSocket* socket) {
  if (!socket) return 0;
  if (socket->connected) return 1;
  if (!socket->socket) socket->socket = ksssSocket();
  if (!socket->socket) return 0;
  if (socket->hostAddress != 0 && ksssConnect(socket->socket, socket->hostAddress, socket->port)) {
    socket->connected = 1;
    return 1;
  }
  ksssClose(socket->socket);
  socket->socket = nullptr;
  return 0;
}

int qvccsReconnect(QVCClientSocket* socket) { return qvccsConnect(socket); }

int qvccsSecureCommunication(QVCClientSocket* socket) {
  if (!usable(socket)) return 0;
  return ksssSecureSocket(socket->socket);
}

int qvccsDisconnect(QVCClientSocket* socket) {
  if (socket && socket->connected) {
    socket->connected = 0;
    ksssClose(socket->socket);
    socket->socket = nullptr;
  }
  return 1;
}

int qvccsPort(const QVCClientSocket* socket) { return socket && socket->connected ? socket->port : 0; }

uint32_t qvccsLocalAddress(const QVCClientSocket* socket) {
  return usable(socket) ? ksssLocalAddress(socket->socket) : 0;
}

int qvccsMessagePending(const QVCClientSocket* socket) {
  return usable(socket) ? ksssMessagePending(socket->socket) : 0;
}

int qvccsWriteMessage(QVCClientSocket* socket, const char* text) {
  if (!usable(socket) || !text) return 0;
  if (ksssSendLength(socket->socket, text, strlen(text))) return 1;
  return broken(socket);
}

int qvccsWriteFrame(QVCClientSocket* socket, const void* bytes, size_t count) {
  if (!usable(socket) || (!bytes && count)) return 0;
  if (ksssSendLength(socket->socket, bytes, count)) return 1;
  return broken(socket);
}

int qvccsWriteLength(QVCClientSocket* socket, uint32_t length) {
  if (!usable(socket)) return 0;
  if (ksssSendInt(socket->socket, length)) return 1;
  return broken(socket);
}

int qvccsWriteRawData(QVCClientSocket* socket, const void* bytes, size_t count) {
  if (!usable(socket)) return 0;
  if (ksssSend(socket->socket, bytes, count)) return 1;
  return broken(socket);
}

int64_t qvccsReadLength(QVCClientSocket* socket) {
  if (!usable(socket)) return -1;
  int64_t length = ksssReceiveLength(socket->socket, QVC_MAXIMUM_FRAME);
  if (length < 0) broken(socket);
  return length;
}

void* qvccsReadBytes(QVCClientSocket* socket, void* buffer, size_t count) {
  if (!usable(socket) || (!buffer && count)) return nullptr;
  if (ksssReceive(socket->socket, buffer, count)) return buffer;
  broken(socket);
  return nullptr;
}

void* qvccsReceiveBlock(QVCClientSocket* socket, size_t count, size_t extra) {
  if (!usable(socket)) return nullptr;
  // The block grows with what arrives (doubling, so copies stay linear): a
  // length nobody follows costs only the bytes that did come.
  size_t room = count < kFirstPiece ? count : kFirstPiece;
  auto* block = static_cast<char*>(malloc(room + extra ? room + extra : 1));
  size_t have = 0;
  while (block) {
    if (!ksssReceive(socket->socket, block + have, room - have)) break;
    have = room;
    if (have == count) return block;
    room = have * 2 < count ? have * 2 : count;
    auto* larger = static_cast<char*>(realloc(block, room + extra));
    if (!larger) break;
    block = larger;
  }
  free(block);
  broken(socket);
  return nullptr;
}

static char* readFrame(QVCClientSocket* socket) {
  int64_t length = qvccsReadLength(socket);
  if (length < 0) return nullptr;
  auto* text = static_cast<char*>(qvccsReceiveBlock(socket, static_cast<size_t>(length), 1));
  if (text) text[length] = 0;
  return text;
}

char* qvccsReadMessage(QVCClientSocket* socket) {
  for (;;) {
    char* text = readFrame(socket);
    if (!text || strncmp(text, "0000A", 5) != 0) return text;
    // A request without its separator names nothing; it is refused like any
    // request this socket does not allow.
    const char* path = text[5] ? text + 6 : "";
    int answered = qvccsSendFile(socket, path);
    free(text);
    if (!answered) return nullptr;
  }
}

void* qvccsReadRawData(QVCClientSocket* socket, uint32_t expected, uint32_t* size) {
  if (size) *size = 0;
  if (!usable(socket)) return nullptr;
  // A batch may be larger than a text frame, but never larger than what its
  // reply announced; without an announcement the text limit holds.
  uint32_t maximum = expected ? expected : QVC_MAXIMUM_FRAME;
  int64_t length = ksssReceiveLength(socket->socket, maximum);
  if (length < 0 || (expected && length != expected)) {
    broken(socket);
    return nullptr;
  }
  void* block = qvccsReceiveBlock(socket, static_cast<size_t>(length), 0);
  if (block && size) *size = static_cast<uint32_t>(length);
  return block;
}

int qvccsSendInterrupt(QVCClientSocket* socket, int byte) {
  if (!usable(socket)) return 0;
  return ksssSendInterrupt(socket->socket, byte);
}

void qvccsSetPendingStatement(QVCClientSocket* socket, const char* text, size_t length) {
  if (!socket) return;
  socket->pendingStatement = text;
  socket->pendingLength = text ? length : 0;
}

int qvccsSendFile(QVCClientSocket* socket, const char* request) {
  if (!usable(socket)) return 0;
  bool allowed = socket->pendingStatement && *request &&
                 namesLiteral(socket->pendingStatement, socket->pendingLength, request);
  int descriptor = allowed ? open(request, O_RDONLY | O_CLOEXEC) : -1;
  struct stat status {};
  if (descriptor >= 0 && (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > INT_MAX)) {
    close(descriptor);
    descriptor = -1;
  }
  if (descriptor < 0) return qvccsWriteMessage(socket, "1");
  char header[32];
  snprintf(header, sizeof header, "0$%d", static_cast<int>(status.st_size));
  int ok = qvccsWriteMessage(socket, header);
  // Exactly the announced bytes go out: a file that grew meanwhile is cut,
  // one that shrank ends early and the server sees the short count.
  int64_t left = status.st_size;
  char piece[kFilePiece];
  while (ok && left > 0) {
    ssize_t got = read(descriptor, piece, left < static_cast<int64_t>(sizeof piece) ? static_cast<size_t>(left) : sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    ok = qvccsWriteRawData(socket, piece, static_cast<size_t>(got));
    left -= got;
  }
  close(descriptor);
  return ok;
}

void qvccsRelease(QVCClientSocket* socket) {
  if (!socket) return;
  if (socket->socket) {
    if (socket->connected) ksssShutdown(socket->socket, kssShutdownBoth);
    ksssClose(socket->socket);
  }
  free(socket);
}

}  // extern "C"
