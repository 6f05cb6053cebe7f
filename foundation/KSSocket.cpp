#include "KSSocket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSUtilities.h"
#include "KSZone.h"

struct KSSocketRecord {
  int32_t references = 1;  // the table's own; guarded by the table mutex
  std::atomic<int32_t> pingEnabled{0};
  std::atomic<double> lastContact{0};  // wall-clock seconds of the peer's last sign of life
  std::atomic<double> lastPing{0};
  std::atomic<double> timeout{0};
  std::atomic<double> pingInterval{0};
  std::atomic<double> waitSlice{0};
  KSOutOfBandHandler handler = nullptr;  // guarded by the table mutex
  void* handlerArgument = nullptr;       // guarded by the table mutex
};

namespace {

constexpr int kTableSize = 1024;
constexpr unsigned char kPingByte = 255;
constexpr unsigned char kEchoByte = 254;

struct SocketTable {
  std::mutex mutex;
  KSSocketRecord* slots[kTableSize];
  int highWater;
};

constinit SocketTable gTable{};
std::once_flag gInitialized;

void destroyRecord(KSSocketRecord* record) {
  record->~KSSocketRecord();
  ksZoneFree(nullptr, record);
}

// Holds a reference to a descriptor's record, if it has one, for a scope.
class RecordReference {
 public:
  explicit RecordReference(int descriptor) {
    if (descriptor < 0 || descriptor >= kTableSize) return;
    std::lock_guard<std::mutex> guard(gTable.mutex);
    record_ = gTable.slots[descriptor];
    if (record_) record_->references++;
  }
  ~RecordReference() {
    if (!record_) return;
    bool last;
    {
      std::lock_guard<std::mutex> guard(gTable.mutex);
      last = --record_->references == 0;
    }
    if (last) destroyRecord(record_);
  }
  RecordReference(const RecordReference&) = delete;
  RecordReference& operator=(const RecordReference&) = delete;
  KSSocketRecord* get() const { return record_; }

 private:
  KSSocketRecord* record_ = nullptr;
};

// The descriptor's record, made when it has none; NULL for descriptors
// outside the table. Expects the table mutex held.
KSSocketRecord* registerLocked(int descriptor) {
  if (descriptor < 0 || descriptor >= kTableSize) return nullptr;
  KSSocketRecord*& slot = gTable.slots[descriptor];
  if (!slot) {
    slot = new (ksZoneMalloc(nullptr, sizeof(KSSocketRecord))) KSSocketRecord;
    if (descriptor >= gTable.highWater) gTable.highWater = descriptor + 1;
  }
  return slot;
}

void setTimes(KSSocketRecord* record, double timeoutSeconds, int pingCount) {
  if (pingCount < 1) pingCount = 1;
  record->timeout = timeoutSeconds;
  record->pingInterval = timeoutSeconds / pingCount;
  record->waitSlice = timeoutSeconds / pingCount;
}

int sliceMilliseconds(const KSSocketRecord* record) {
  double milliseconds = std::ceil(record->waitSlice.load() * 1000.0);
  if (!(milliseconds >= 1)) return 1;
  return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

// One urgent byte without waiting for buffer space: a ping or an echo that
// does not fit now is simply not sent.
ssize_t sendUrgentNow(int descriptor, unsigned char byte) {
  return send(descriptor, &byte, 1, MSG_OOB | MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool setNoDelay(int descriptor) {
  int on = 1;
  return setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool setCloseOnExec(int descriptor) {
  int flags = fcntl(descriptor, F_GETFD);
  return flags >= 0 && fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// The loop shared by kssSendAll and kssReceiveAll. On a registered
// descriptor the transfer itself never blocks, so the ping's time-out holds,
// and every wait also watches for urgent bytes. A receive always looks for
// urgent data first: reading the ordinary stream past an urgent byte that
// was not taken discards it. A send tries at once and waits only when the
// socket's buffer is full.
int transfer(int descriptor, char* bytes, size_t count, bool receiving, int extraSendFlags) {
  if (count == 0) return 1;
  RecordReference reference(descriptor);
  KSSocketRecord* record = reference.get();
  const short direction = receiving ? POLLIN : POLLOUT;
  const int flags = record ? MSG_DONTWAIT : 0;
  bool mustWait = receiving;
  while (count > 0) {
    if (record && mustWait) {
      bool ping = record->pingEnabled.load() != 0;
      struct pollfd wait = {descriptor, static_cast<short>(direction | POLLPRI), 0};
      int ready = poll(&wait, 1, ping ? sliceMilliseconds(record) : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if (ready == 0) {
        double now = ksWallTime();
        if (now - record->lastContact > record->timeout) return 0;
        if (now - record->lastPing > record->pingInterval) {
          if (sendUrgentNow(descriptor, kPingByte) < 0 && errno == EINTR) continue;
          record->lastPing = now;
        }
        continue;
      }
      if (wait.revents & POLLNVAL) return 0;
      if (wait.revents & POLLPRI) kssHandleUrgentByte(descriptor, record);
      if (!(wait.revents & (direction | POLLERR | POLLHUP))) continue;
    }
    ssize_t moved = receiving ? recv(descriptor, bytes, count, flags)
                              : send(descriptor, bytes, count, flags | extraSendFlags | MSG_NOSIGNAL);
    if (receiving && record && record->pingEnabled.load()) record->lastContact = ksWallTime();
    if (moved < 0) {
      if (errno == EINTR) continue;
      if (flags && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        mustWait = true;
        continue;
      }
      return 0;
    }
    if (moved == 0) return 0;
    bytes += moved;
    count -= static_cast<size_t>(moved);
    mustWait = receiving;
  }
  return 1;
}

}  // namespace

void kssInitialize() { std::call_once(gInitialized, kssInstallUrgentHandler); }

void kssInstallUrgentHandler() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGURG, &ignore, nullptr) != 0) perror("SIGURG");
  if (sigaction(SIGIO, &ignore, nullptr) != 0) perror("SIGURG");
}

int kssSocket() {
  std::lock_guard<std::mutex> guard(gTable.mutex);
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return -1;
  if (!setNoDelay(descriptor)) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

int kssPrepareDescriptor(int descriptor) {
  setCloseOnExec(descriptor);
  if (!setNoDelay(descriptor)) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

int kssSetReuseAddress(int descriptor) {
  int on = 1;
  if (setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    ksLogMessage("Could not reuse local address");
  return descriptor;
}

int kssBind(int descriptor, int port) {
  kssSetReuseAddress(descriptor);
  struct sockaddr_in local {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(static_cast<uint16_t>(port));
  return bind(descriptor, reinterpret_cast<struct sockaddr*>(&local), sizeof local) == 0 ? 1 : 0;
}

int kssSetKeepAlive(int descriptor) {
  int on = 1;
  return setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 ? 1 : 0;
}

int kssListen(int descriptor, int backlog) { return listen(descriptor, backlog) == 0 ? 1 : 0; }

int kssConnect(int descriptor, uint32_t address, int port) {
  struct sockaddr_in peer {};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(address);
  peer.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(descriptor, reinterpret_cast<struct sockaddr*>(&peer), sizeof peer) == 0) return 1;
  if (errno != EINTR) return 0;
  // An interrupted connect goes on in the background: wait for its outcome.
  for (;;) {
    struct pollfd wait = {descriptor, POLLOUT, 0};
    int ready = poll(&wait, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return 0;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return 0;
    return error == 0 ? 1 : 0;
  }
}

int kssAccept(int descriptor, uint32_t* peerAddress) {
  for (;;) {
    struct pollfd wait = {descriptor, POLLIN, 0};
    if (poll(&wait, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    struct sockaddr_in peer {};
    socklen_t length = sizeof peer;
    int accepted = accept4(descriptor, reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (accepted < 0) {
      int error = errno;
      if (error == EINTR) continue;
      if (error == EMFILE || error == ENFILE) {
        char text[128];
        ksLogMessage("kssAccept: Accept failed (%d): %s", error, strerror_r(error, text, sizeof text));
        ksSleepMilliseconds(10);
        continue;
      }
      return -1;
    }
    if (!setNoDelay(accepted)) {
      close(accepted);
      return -1;
    }
    if (peerAddress) *peerAddress = ntohl(peer.sin_addr.s_addr);
    return accepted;
  }
}

int kssShutdown(int descriptor, int direction) {
  int how;
  switch (direction) {
    case kssShutdownRead: how = SHUT_RD; break;
    case kssShutdownWrite: how = SHUT_WR; break;
    case kssShutdownBoth: how = SHUT_RDWR; break;
    default: return 0;
  }
  return shutdown(descriptor, how) == 0 ? 1 : 0;
}

int kssClose(int descriptor) {
  KSSocketRecord* dropped = nullptr;
  if (descriptor >= 0 && descriptor < kTableSize) {
    std::lock_guard<std::mutex> guard(gTable.mutex);
    KSSocketRecord* record = gTable.slots[descriptor];
    if (record) {
      gTable.slots[descriptor] = nullptr;
      if (--record->references == 0) dropped = record;
      if (descriptor + 1 == gTable.highWater) {
        int mark = descriptor;
        while (mark > 0 && !gTable.slots[mark - 1]) mark--;
        gTable.highWater = mark;
      }
    }
  }
  if (dropped) destroyRecord(dropped);
  return close(descriptor) == 0 ? 1 : 0;
}

int kssLocalPort(int descriptor) {
  struct sockaddr_in local {};
  socklen_t length = sizeof local;
  if (getsockname(descriptor, reinterpret_cast<struct sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

uint32_t kssLocalAddress(int descriptor) {
  struct sockaddr_in local {};
  socklen_t length = sizeof local;
  if (getsockname(descriptor, reinterpret_cast<struct sockaddr*>(&local), &length) != 0) return 0;
  return ntohl(local.sin_addr.s_addr);
}

int kssMessagePending(int descriptor) {
  struct pollfd wait = {descriptor, POLLIN, 0};
  int ready;
  do ready = poll(&wait, 1, 0);
  while (ready < 0 && errno == EINTR);
  return ready > 0 && (wait.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

int kssSendAll(int descriptor, const void* bytes, size_t count) {
  return transfer(descriptor, static_cast<char*>(const_cast<void*>(bytes)), count, false, 0);
}

int kssReceiveAll(int descriptor, void* buffer, size_t count) {
  return transfer(descriptor, static_cast<char*>(buffer), count, true, 0);
}

int kssSendFrame(int descriptor, const void* bytes, size_t count) {
  if (count >= kssNoLength) return 0;
  unsigned char length[4];
  store_be32(length, static_cast<uint32_t>(count));
  // MSG_MORE lets the length word leave in the same segment as the payload
  // that follows at once; an empty frame's length goes out alone.
  if (!transfer(descriptor, reinterpret_cast<char*>(length), sizeof length, false, count ? MSG_MORE : 0))
    return 0;
  return kssSendAll(descriptor, bytes, count);
}

int64_t kssFrameLength(const void* word, uint32_t maximum) {
  uint32_t length = load_be32(word);
  if (length == kssNoLength) return -1;
  if (length > maximum) {
    errno = EMSGSIZE;
    return -1;
  }
  return length;
}

int64_t kssReceiveLength(int descriptor, uint32_t maximum) {
  unsigned char word[4];
  if (!kssReceiveAll(descriptor, word, sizeof word)) return -1;
  return kssFrameLength(word, maximum);
}

int kssSetInterruptHandler(int descriptor, KSOutOfBandHandler handler, void* argument) {
  std::lock_guard<std::mutex> guard(gTable.mutex);
  KSSocketRecord* record = registerLocked(descriptor);
  if (record) {
    record->handler = handler;
    record->handlerArgument = argument;
  }
  return 1;
}

int kssSendInterrupt(int descriptor, int byte) {
  unsigned char value = static_cast<unsigned char>(byte);
  ssize_t sent;
  do sent = send(descriptor, &value, 1, MSG_OOB | MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent == 1 ? 1 : 0;
}

int kssHandleUrgentByte(int descriptor, KSSocketRecord* record) {
  unsigned char byte;
  ssize_t received;
  do received = recv(descriptor, &byte, 1, MSG_OOB | MSG_DONTWAIT);
  while (received < 0 && errno == EINTR);
  if (received != 1) {
    // EINVAL and EAGAIN: no urgent byte waits (another thread may have taken it).
    if (received < 0 && errno != EINVAL && errno != EAGAIN && errno != EWOULDBLOCK)
      perror("SIGURG receive");
    return -1;
  }
  if (record) record->lastContact = ksWallTime();
  if (byte == kPingByte) {
    ssize_t sent;
    do sent = sendUrgentNow(descriptor, kEchoByte);
    while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) perror("Returning echo");
  } else if (byte != kEchoByte && record) {
    KSOutOfBandHandler handler;
    void* argument;
    {
      std::lock_guard<std::mutex> guard(gTable.mutex);
      handler = record->handler;
      argument = record->handlerArgument;
    }
    if (handler) handler(argument, byte);
  }
  return byte;
}

int kssDispatchUrgent(int descriptor, int milliseconds) {
  RecordReference reference(descriptor);
  if (!reference.get()) return -1;
  struct pollfd wait = {descriptor, POLLPRI, 0};
  int ready;
  do ready = poll(&wait, 1, milliseconds);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0 || !(wait.revents & POLLPRI)) return -1;
  return kssHandleUrgentByte(descriptor, reference.get());
}

int kssEnablePeerPing(int descriptor, double timeoutSeconds, int pingCount) {
  std::lock_guard<std::mutex> guard(gTable.mutex);
  KSSocketRecord* record = registerLocked(descriptor);
  if (!record) return 1;
  double now = ksWallTime();
  record->lastContact = now;
  record->lastPing = now;
  setTimes(record, timeoutSeconds, pingCount);
  record->pingEnabled = 1;
  return 1;
}

int kssSetTimeout(int descriptor, double timeoutSeconds, int pingCount) {
  if (descriptor < 0 || descriptor >= kTableSize) return 1;
  std::lock_guard<std::mutex> guard(gTable.mutex);
  if (KSSocketRecord* record = gTable.slots[descriptor]) setTimes(record, timeoutSeconds, pingCount);
  return 1;
}

int kssHighWaterMark() {
  std::lock_guard<std::mutex> guard(gTable.mutex);
  return gTable.highWater;
}

void ksSleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) return;
  struct timespec remaining = {milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}
