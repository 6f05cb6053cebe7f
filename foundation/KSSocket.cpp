#include "KSSocket.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <deque>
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
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSUtilities.h"
#include "KSZone.h"

struct KSSocketRecord {
  std::atomic<int32_t> references{1};  // the table's own and one per user
  std::atomic<int32_t> pingEnabled{0};
  std::atomic<double> lastContact{0};  // wall-clock seconds of the peer's last sign of life
  std::atomic<double> lastPing{0};
  std::atomic<double> timeout{0};
  std::atomic<double> pingInterval{0};
  std::atomic<double> waitSlice{0};
  KSOutOfBandHandler handler = nullptr;  // guarded by the table mutex
  void* handlerArgument = nullptr;       // guarded by the table mutex

  // Held around every receive from the descriptor (ordinary or urgent) and
  // every reaction to an urgent byte, never across a wait.
  std::mutex readMutex;
  // Stream bytes read before their owner asked for them (to reach an urgent
  // mark, or a small receive reading what is there): ahead[aheadStart,
  // aheadEnd). readMutex.
  std::vector<char> ahead;
  size_t aheadStart = 0;
  size_t aheadEnd = 0;
  int waitingReaders = 0;   // receives waiting for the stream; readMutex
  uint64_t reads = 0;       // reads from the stream so far; readMutex
  bool closed = false;      // kssClose has closed the descriptor; readMutex

  // Urgent bytes handled but not yet reported by kssDispatchUrgent.
  std::mutex reportMutex;
  std::condition_variable reportChanged;
  std::deque<unsigned char> handled;  // reportMutex
};

namespace {

// The table is made of chunks of slots, made as descriptors need them and
// kept for the life of the process, so that a descriptor of any number a
// process may have gets a record.
constexpr int kChunkSlots = 1024;
constexpr int kChunks = 1 << 14;
constexpr int kTableSize = kChunkSlots * kChunks;
constexpr unsigned char kPingByte = 255;
constexpr unsigned char kEchoByte = 254;
// Stream bytes read ahead to reach urgent marks, per descriptor; past this
// the owner has to read on before further urgent bytes are taken.
constexpr size_t kAheadLimit = 8u << 20;
constexpr size_t kAheadChunk = 64u << 10;
// A receive of fewer bytes reads up to this many at once, so a frame's
// length word and a short payload take one system call.
constexpr size_t kReadAhead = 16u << 10;
// Handled urgent bytes kept for kssDispatchUrgent.
constexpr size_t kReportLimit = 64;

// A slot's record is set and cleared under the table mutex and the slot's
// own mutex; a transfer looks at it without a lock (no record: nothing to
// take) and takes a reference under the slot's mutex alone, so transfers
// on different descriptors share no mutex. A slot fills its own cache line:
// the two ends of a connection are usually neighbouring descriptors, used
// by different threads.
struct alignas(64) Slot {
  std::mutex mutex;
  std::atomic<KSSocketRecord*> record{nullptr};
};

struct SocketTable {
  std::mutex mutex;
  std::atomic<Slot*> chunks[kChunks];  // made under the mutex, never freed
  int highWater;
};

constinit SocketTable gTable{};
std::once_flag gInitialized;

void destroyRecord(KSSocketRecord* record) {
  record->~KSSocketRecord();
  ksZoneFree(nullptr, record);
}

// Drops one reference; the last frees the record.
void release(KSSocketRecord* record) {
  if (record->references.fetch_sub(1, std::memory_order_acq_rel) == 1) destroyRecord(record);
}

// The descriptor's slot, or NULL when its chunk was never made.
Slot* slotAt(int descriptor) {
  if (descriptor < 0 || descriptor >= kTableSize) return nullptr;
  Slot* chunk = gTable.chunks[descriptor / kChunkSlots].load(std::memory_order_acquire);
  return chunk ? &chunk[descriptor % kChunkSlots] : nullptr;
}

// The descriptor's slot, making its chunk; expects the table mutex held.
Slot* makeSlotLocked(int descriptor) {
  std::atomic<Slot*>& chunk = gTable.chunks[descriptor / kChunkSlots];
  if (!chunk.load(std::memory_order_relaxed)) chunk.store(new Slot[kChunkSlots], std::memory_order_release);
  return slotAt(descriptor);
}

bool hasRecord(int descriptor) {
  Slot* slot = slotAt(descriptor);
  return slot && slot->record.load(std::memory_order_relaxed) != nullptr;
}

// A new reference to the descriptor's record, or NULL when it has none.
KSSocketRecord* acquire(int descriptor) {
  Slot* found = slotAt(descriptor);
  if (!found || !found->record.load(std::memory_order_acquire)) return nullptr;
  Slot& slot = *found;
  std::lock_guard<std::mutex> guard(slot.mutex);
  KSSocketRecord* record = slot.record.load(std::memory_order_relaxed);
  if (record) record->references.fetch_add(1, std::memory_order_relaxed);
  return record;
}

// Holds a reference to a descriptor's record, if it has one, for a scope.
class RecordReference {
 public:
  explicit RecordReference(int descriptor) { record_ = acquire(descriptor); }
  ~RecordReference() {
    if (record_) release(record_);
  }
  RecordReference(const RecordReference&) = delete;
  RecordReference& operator=(const RecordReference&) = delete;
  KSSocketRecord* get() const { return record_; }

 private:
  KSSocketRecord* record_ = nullptr;
};

// --- The urgent-byte thread ---------------------------------------------------
//
// One thread per process waits for SIGURG (directed to it alone with
// F_SETOWN_EX) and, for every registered descriptor, reads the ordinary
// stream up to the urgent mark into the record's read-ahead bytes, takes the
// urgent byte and reacts to it. Reading up to the mark is what keeps the
// stream in step: TCP remembers only the newest mark, so an urgent byte whose
// mark the reader has not reached when the next one arrives stays in the
// stream as an ordinary byte, even if it was taken out of band. A mark that
// the reader has reached is skipped by the kernel.

struct UrgentThread {
  std::mutex mutex;
  pid_t process = 0;  // the process that started it (a forked child starts its own)
  pid_t thread = 0;   // its kernel thread id, the owner of registered descriptors
  std::condition_variable started;
};

// Never destroyed: the thread outlives static destruction at exit.
UrgentThread& gUrgent = *new UrgentThread;

void* urgentLoop(void*);

// The urgent thread's id, started in this process when needed.
pid_t urgentThread() {
  std::unique_lock<std::mutex> lock(gUrgent.mutex);
  if (gUrgent.process != getpid()) {
    gUrgent.process = getpid();
    gUrgent.thread = 0;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t handle;
    if (pthread_create(&handle, &attributes, urgentLoop, nullptr) != 0) {
      pthread_attr_destroy(&attributes);
      gUrgent.process = 0;
      return 0;
    }
    pthread_attr_destroy(&attributes);
    gUrgent.started.wait(lock, [] { return gUrgent.thread != 0; });
  }
  return gUrgent.thread;
}

// The descriptor's record, made when it has none; NULL for descriptors
// outside the table. Expects the table mutex held.
KSSocketRecord* registerLocked(int descriptor) {
  if (descriptor < 0 || descriptor >= kTableSize) return nullptr;
  Slot& slot = *makeSlotLocked(descriptor);
  KSSocketRecord* record = slot.record.load(std::memory_order_relaxed);
  if (!record) {
    record = new (ksZoneMalloc(nullptr, sizeof(KSSocketRecord))) KSSocketRecord;
    {
      std::lock_guard<std::mutex> guard(slot.mutex);
      slot.record.store(record, std::memory_order_release);
    }
    if (descriptor >= gTable.highWater) gTable.highWater = descriptor + 1;
    struct f_owner_ex owner = {F_OWNER_TID, urgentThread()};
    if (owner.pid == 0 || fcntl(descriptor, F_SETOWN_EX, &owner) != 0) perror("Fcntl2");
  }
  return record;
}

// 1 when the next stream byte is the urgent mark, 0 when not, -1 on failure.
int atMark(int descriptor) {
  int mark = 0;
  return ioctl(descriptor, SIOCATMARK, &mark) == 0 ? (mark ? 1 : 0) : -1;
}

ssize_t receiveUrgent(int descriptor, unsigned char* byte, int flags) {
  ssize_t received;
  do received = recv(descriptor, byte, 1, MSG_OOB | MSG_DONTWAIT | flags);
  while (received < 0 && errno == EINTR);
  return received;
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Reads up to room more stream bytes behind the read-ahead bytes; what recv
// gave. Expects the read mutex held.
ssize_t readAhead(int descriptor, KSSocketRecord* record, size_t room) {
  if (record->ahead.size() < record->aheadEnd + room) record->ahead.resize(record->aheadEnd + room);
  ssize_t got;
  do got = recv(descriptor, record->ahead.data() + record->aheadEnd, room, MSG_DONTWAIT);
  while (got < 0 && errno == EINTR);
  record->reads++;
  if (got > 0) record->aheadEnd += static_cast<size_t>(got);
  return got;
}

// Moves up to count read-ahead bytes to bytes; how many. Expects the read
// mutex held.
size_t takeAhead(KSSocketRecord* record, char* bytes, size_t count) {
  size_t moved = std::min(record->aheadEnd - record->aheadStart, count);
  memcpy(bytes, record->ahead.data() + record->aheadStart, moved);
  record->aheadStart += moved;
  if (record->aheadStart == record->aheadEnd) {
    record->aheadStart = record->aheadEnd = 0;
    if (record->ahead.size() > kAheadChunk) {
      record->ahead.clear();
      record->ahead.shrink_to_fit();
    }
  }
  return moved;
}

// Takes the urgent byte that waits on the descriptor, first reading the
// stream up to its mark into the read-ahead bytes (unless !mayRead). The
// byte, or -1 when none waits or it cannot be reached yet (*pending then
// says whether it is still to come). Expects the record's read mutex held.
int takeUrgentLocked(int descriptor, KSSocketRecord* record, bool* pending, bool mayRead = true) {
  *pending = false;
  unsigned char byte;
  if (receiveUrgent(descriptor, &byte, MSG_PEEK) != 1) {
    // EINVAL: no urgent byte (or taken already); EAGAIN: its mark came first.
    if (wouldBlock()) *pending = true;
    return -1;
  }
  for (;;) {
    int mark = atMark(descriptor);
    if (mark < 0) return -1;
    if (mark) break;
    if (!mayRead) {
      *pending = true;  // a waiting receive reads up to the mark; look again soon
      return -1;
    }
    if (record->aheadEnd - record->aheadStart >= kAheadLimit) return -1;
    ssize_t got = readAhead(descriptor, record, kAheadChunk);
    if (got <= 0) {
      if (got < 0 && wouldBlock()) *pending = true;  // the bytes before the mark are on their way
      return -1;
    }
  }
  if (receiveUrgent(descriptor, &byte, 0) != 1) return -1;
  return byte;
}

// Records contact and answers, echoes or hands on one urgent byte, then
// reports it to kssDispatchUrgent. Called with the read mutex held (when
// there is a record), so every stream byte sent after the urgent byte is
// received only after the reaction.
void reactToUrgent(int descriptor, KSSocketRecord* record, unsigned char byte) {
  if (record) record->lastContact = ksWallTime();
  if (byte == kPingByte) {
    ssize_t sent;
    do sent = send(descriptor, &kEchoByte, 1, MSG_OOB | MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0 && !wouldBlock()) perror("Returning echo");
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
  if (!record) return;
  {
    std::lock_guard<std::mutex> guard(record->reportMutex);
    if (record->handled.size() == kReportLimit) record->handled.pop_front();
    record->handled.push_back(byte);
  }
  record->reportChanged.notify_all();
}

// One look at a registered descriptor by the urgent thread. True when an
// urgent byte is still on its way, so the thread looks again soon.
bool serviceRecord(int descriptor, KSSocketRecord* record) {
  std::lock_guard<std::mutex> guard(record->readMutex);
  if (record->closed) return false;
  // While a receive waits for the stream, reading it here would leave that
  // receive waiting for bytes already taken: only a byte at the mark is
  // taken then (the waiting receive reads up to a mark further on).
  bool pending;
  int byte = takeUrgentLocked(descriptor, record, &pending, record->waitingReaders == 0);
  if (byte >= 0) reactToUrgent(descriptor, record, static_cast<unsigned char>(byte));
  return pending;
}

void* urgentLoop(void*) {
  sigset_t urgent;
  sigemptyset(&urgent);
  sigaddset(&urgent, SIGURG);
  pthread_sigmask(SIG_BLOCK, &urgent, nullptr);
  {
    std::lock_guard<std::mutex> guard(gUrgent.mutex);
    gUrgent.thread = gettid();
  }
  gUrgent.started.notify_all();
  bool pending = false;
  std::vector<std::pair<int, KSSocketRecord*>> records;
  for (;;) {
    if (pending) {
      struct timespec slice = {0, 10000000};
      sigtimedwait(&urgent, nullptr, &slice);
    } else if (sigwaitinfo(&urgent, nullptr) < 0) {
      continue;
    }
    records.clear();
    {
      std::lock_guard<std::mutex> guard(gTable.mutex);
      for (int descriptor = 0; descriptor < gTable.highWater; descriptor++)
        if (KSSocketRecord* record = acquire(descriptor)) records.emplace_back(descriptor, record);
    }
    pending = false;
    for (auto& [descriptor, record] : records) {
      if (serviceRecord(descriptor, record)) pending = true;
      release(record);
    }
  }
  return nullptr;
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

// Waits on a registered descriptor for events (POLLIN or POLLOUT, with
// POLLPRI for an urgent byte), sending pings and giving up after the
// time-out of peer silence when the ping is on. What poll reported (0 after
// a slice without news or an interruption), or -1: give up.
int waitRegistered(int descriptor, KSSocketRecord* record, short events) {
  bool ping = record->pingEnabled.load(std::memory_order_relaxed) != 0;
  struct pollfd wait = {descriptor, events, 0};
  int ready = poll(&wait, 1, ping ? sliceMilliseconds(record) : -1);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) {
    double now = ksWallTime();
    if (now - record->lastContact > record->timeout) return -1;
    if (now - record->lastPing > record->pingInterval) {
      if (sendUrgentNow(descriptor, kPingByte) < 0 && errno == EINTR) return 0;
      record->lastPing = now;
    }
    return 0;
  }
  if (wait.revents & POLLNVAL) return -1;
  return wait.revents;
}

// Sends the parts in order with one system call each time the socket takes
// them all (a frame's length word and payload go out together). On a
// registered descriptor the send never blocks, so the ping's time-out holds:
// it waits only when the socket's buffer is full, and only then takes a
// reference to the record.
int sendParts(int descriptor, struct iovec* parts, int partCount) {
  struct msghdr message {};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(partCount);
  const bool registered = hasRecord(descriptor);
  const int flags = MSG_NOSIGNAL | (registered ? MSG_DONTWAIT : 0);
  while (message.msg_iovlen > 0) {
    ssize_t moved = sendmsg(descriptor, &message, flags);
    if (moved < 0) {
      if (errno == EINTR) continue;
      if (!registered || !wouldBlock()) return 0;
      RecordReference reference(descriptor);
      KSSocketRecord* record = reference.get();
      if (!record) return 0;  // closed meanwhile
      int seen = waitRegistered(descriptor, record, POLLOUT | POLLPRI);
      if (seen < 0) return 0;
      if (seen & POLLPRI) kssHandleUrgentByte(descriptor, record);
      continue;
    }
    size_t left = static_cast<size_t>(moved);
    while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
      left -= message.msg_iov->iov_len;
      message.msg_iov++;
      message.msg_iovlen--;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + left;
      message.msg_iov->iov_len -= left;
    }
  }
  return 1;
}

// Receives on a registered descriptor. Read-ahead bytes come first. A
// receive from the kernel must not start at the mark of an urgent byte not
// yet taken: with nothing copied yet, Linux skips the urgent byte's place
// and reads on past it, so the byte would be lost and the bytes sent after
// it returned before its reaction. So every read from the stream follows a
// look at the mark, and that look is the wait: poll reports POLLPRI while
// an urgent byte is there and untaken, and then the byte is taken (reading
// up to its mark) before the read. Without POLLPRI the stream is not at
// such a mark, as long as nobody has read from it since the poll (counted
// in reads): a mark that arrives later lies past the bytes poll saw, and a
// read that has copied something stops before a mark. Two system calls per
// read from the stream, the same as a blocking receive of the length word
// and one of the payload.
int receiveRegistered(int descriptor, KSSocketRecord* record, char* bytes, size_t count) {
  int seen = 0;              // what the last wait reported
  uint64_t seenAtReads = 0;  // record->reads when it was reported
  short watched = POLLIN | POLLPRI;
  bool waiting = false;
  while (count > 0) {
    ssize_t moved = 0;
    int error = 0;
    {
      std::lock_guard<std::mutex> guard(record->readMutex);
      if (waiting) {
        record->waitingReaders--;
        waiting = false;
      }
      if (record->closed) return 0;
      bool looked = seen != 0 && record->reads == seenAtReads;
      if (looked && (seen & POLLPRI)) {
        bool pending;
        int byte = takeUrgentLocked(descriptor, record, &pending);
        if (byte >= 0) reactToUrgent(descriptor, record, static_cast<unsigned char>(byte));
        // An urgent byte whose mark cannot be reached yet (the bytes before
        // it are on their way) keeps poll reporting it: wait for those
        // bytes alone then, and look at the mark again before reading.
        watched = byte < 0 && pending ? POLLIN : POLLIN | POLLPRI;
        // The look went to the mark. The bytes poll saw may all have lain
        // before it, and a further urgent byte (sent while the reaction
        // ran) may now have its mark where the stream stands: the read
        // waits for a look of its own.
        looked = false;
        seen = 0;
      }
      if (record->aheadEnd > record->aheadStart) {
        moved = static_cast<ssize_t>(takeAhead(record, bytes, count));
      } else if (looked) {
        if (count < kReadAhead) {
          moved = readAhead(descriptor, record, kReadAhead);
          error = errno;
          if (moved > 0) moved = static_cast<ssize_t>(takeAhead(record, bytes, count));
        } else {
          do moved = recv(descriptor, bytes, count, MSG_DONTWAIT);
          while (moved < 0 && errno == EINTR);
          error = errno;
          record->reads++;
        }
        waiting = moved < 0 && (error == EAGAIN || error == EWOULDBLOCK);
      } else {
        waiting = true;
      }
      if (waiting) {
        record->waitingReaders++;
        seenAtReads = record->reads;
      }
    }
    if (waiting) {
      // The urgent thread meanwhile takes only a byte at the mark and reads
      // nothing, so this receive finds the stream where poll saw it.
      seen = waitRegistered(descriptor, record, watched);
      if (seen > 0 && !(watched & POLLPRI)) seen |= POLLPRI;
      if (seen < 0) {
        std::lock_guard<std::mutex> guard(record->readMutex);
        record->waitingReaders--;
        return 0;
      }
      continue;
    }
    if (moved < 0) {
      errno = error;
      return 0;
    }
    if (moved == 0) return 0;  // the peer closed
    if (record->pingEnabled.load(std::memory_order_relaxed)) record->lastContact = ksWallTime();
    bytes += moved;
    count -= static_cast<size_t>(moved);
  }
  return 1;
}

// Whole-count receive on a descriptor without a record: plain blocking calls.
int receivePlain(int descriptor, char* bytes, size_t count) {
  while (count > 0) {
    ssize_t moved = recv(descriptor, bytes, count, 0);
    if (moved < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (moved == 0) return 0;
    bytes += moved;
    count -= static_cast<size_t>(moved);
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

int kssSetCork(int descriptor, int on) {
  const int value = on ? 1 : 0;
  return setsockopt(descriptor, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0 ? 1 : 0;
}

int kssListen(int descriptor, int backlog) { return listen(descriptor, backlog) == 0 ? 1 : 0; }

#if QV_CLIENT_LIBRARY
namespace {
std::atomic<double> gDefaultTimeout{0};
std::atomic<int> gDefaultPingCount{0};

int connected(int descriptor) {
  int pings = gDefaultPingCount.load();
  if (pings != 0) kssEnablePeerPing(descriptor, gDefaultTimeout.load(), pings);
  return 1;
}
}  // namespace

void kssSetDefaults(double timeoutSeconds, int pingCount) {
  gDefaultTimeout = timeoutSeconds;
  gDefaultPingCount = pingCount;
}
#else
namespace {
int connected(int) { return 1; }
}  // namespace
#endif

int kssConnect(int descriptor, uint32_t address, int port) {
  struct sockaddr_in peer {};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(address);
  peer.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(descriptor, reinterpret_cast<struct sockaddr*>(&peer), sizeof peer) == 0) return connected(descriptor);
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
    return error == 0 ? connected(descriptor) : 0;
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
  KSSocketRecord* taken = nullptr;  // the table's reference, dropped after closing
  if (descriptor >= 0 && descriptor < kTableSize) {
    std::lock_guard<std::mutex> guard(gTable.mutex);
    Slot* found = slotAt(descriptor);
    KSSocketRecord* record = found ? found->record.load(std::memory_order_relaxed) : nullptr;
    if (record) {
      Slot& slot = *found;
      {
        std::lock_guard<std::mutex> slotGuard(slot.mutex);
        slot.record.store(nullptr, std::memory_order_relaxed);
      }
      taken = record;
      if (descriptor + 1 == gTable.highWater) {
        int mark = descriptor;
        while (mark > 0 && !hasRecord(mark - 1)) mark--;
        gTable.highWater = mark;
      }
    }
  }
  if (!taken) return close(descriptor) == 0 ? 1 : 0;
  // The urgent thread and receives use the descriptor only under the read
  // mutex and look at the closed mark first.
  int closed;
  {
    std::lock_guard<std::mutex> guard(taken->readMutex);
    taken->closed = true;
    closed = close(descriptor) == 0 ? 1 : 0;
  }
  release(taken);
  return closed;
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
  {
    RecordReference reference(descriptor);
    if (KSSocketRecord* record = reference.get()) {
      std::lock_guard<std::mutex> guard(record->readMutex);
      if (record->aheadEnd > record->aheadStart) return 1;
    }
  }
  struct pollfd wait = {descriptor, POLLIN, 0};
  int ready;
  do ready = poll(&wait, 1, 0);
  while (ready < 0 && errno == EINTR);
  return ready > 0 && (wait.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

int kssSendAll(int descriptor, const void* bytes, size_t count) {
  if (count == 0) return 1;
  struct iovec part = {const_cast<void*>(bytes), count};
  return sendParts(descriptor, &part, 1);
}

int kssReceiveAll(int descriptor, void* buffer, size_t count) {
  if (count == 0) return 1;
  RecordReference reference(descriptor);
  KSSocketRecord* record = reference.get();
  char* bytes = static_cast<char*>(buffer);
#if QV_CLIENT_LIBRARY
  if (record && record->pingEnabled.load(std::memory_order_relaxed)) record->lastContact = ksWallTime();
#endif
  return record ? receiveRegistered(descriptor, record, bytes, count) : receivePlain(descriptor, bytes, count);
}

int kssSendFrame(int descriptor, const void* bytes, size_t count) {
  if (count >= kssNoLength) return 0;
  unsigned char length[4];
  store_be32(length, static_cast<uint32_t>(count));
  struct iovec parts[2] = {{length, sizeof length}, {const_cast<void*>(bytes), count}};
  return sendParts(descriptor, parts, count ? 2 : 1);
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
  if (!record) {
    if (receiveUrgent(descriptor, &byte, 0) != 1) return -1;
    reactToUrgent(descriptor, nullptr, byte);
    return byte;
  }
  std::lock_guard<std::mutex> guard(record->readMutex);
  if (record->closed) return -1;
  bool pending;
  int taken = takeUrgentLocked(descriptor, record, &pending, record->waitingReaders == 0);
  if (taken >= 0) reactToUrgent(descriptor, record, static_cast<unsigned char>(taken));
  return taken;
}

int kssDispatchUrgent(int descriptor, int milliseconds) {
  RecordReference reference(descriptor);
  KSSocketRecord* record = reference.get();
  if (!record) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(record->reportMutex);
      if (!record->handled.empty()) {
        int byte = record->handled.front();
        record->handled.pop_front();
        return byte;
      }
    }
    // Takes a byte itself where the urgent thread has not yet.
    kssHandleUrgentByte(descriptor, record);
    std::unique_lock<std::mutex> lock(record->reportMutex);
    if (record->handled.empty()) {
      auto now = std::chrono::steady_clock::now();
      if (milliseconds >= 0 && now >= deadline) return -1;
      auto slice = std::chrono::milliseconds(10);
      if (milliseconds >= 0 && deadline - now < slice) slice = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      record->reportChanged.wait_for(lock, slice);
    }
  }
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
  Slot* slot = slotAt(descriptor);
  if (KSSocketRecord* record = slot ? slot->record.load() : nullptr) setTimes(record, timeoutSeconds, pingCount);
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
