#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KSSocket.h"
#include "KSThread.h"
#include "QVTestSupport.h"

using namespace std::chrono;
using qvtest::ChildResult;

namespace {

constexpr uint32_t kLoopback = 0x7f000001;

int listenOnLoopbackPort() {
  kssInitialize();
  int listener = kssSocket();
  EXPECT_GE(listener, 0);
  EXPECT_EQ(kssBind(listener, 0), 1);
  EXPECT_EQ(kssListen(listener, 8), 1);
  EXPECT_NE(kssLocalPort(listener), 0);
  return listener;
}

int connectTo(int port) {
  int descriptor = kssSocket();
  EXPECT_EQ(kssConnect(descriptor, kLoopback, port), 1) << strerror(errno);
  return descriptor;
}

// Two ends of one loopback TCP connection, closed through kssClose.
struct Connection {
  int client = -1;
  int server = -1;
  uint32_t peer = 0;
  Connection() {
    int listener = listenOnLoopbackPort();
    client = connectTo(kssLocalPort(listener));
    server = kssAccept(listener, &peer);
    EXPECT_GE(server, 0);
    kssClose(listener);
  }
  ~Connection() {
    if (client >= 0) kssClose(client);
    if (server >= 0) kssClose(server);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

bool hasCloseOnExecAndNoDelay(int descriptor) {
  int on = 0;
  socklen_t length = sizeof on;
  getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, &length);
  return (fcntl(descriptor, F_GETFD) & FD_CLOEXEC) && on;
}

std::vector<unsigned char> pattern(size_t size, unsigned seed) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
  return bytes;
}

// Everything the peer sends in the ordinary stream until it shuts down.
std::string readToEnd(int descriptor) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = recv(descriptor, buffer, sizeof buffer, 0)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Reads until the peer shuts down, taking each urgent byte as it comes
// (once the ordinary stream is read past an urgent byte, it is gone).
struct PeerOutput {
  std::string ordinary;
  std::vector<int> urgent;
};

PeerOutput readAllWithUrgent(int descriptor) {
  PeerOutput output;
  for (;;) {
    struct pollfd wait = {descriptor, POLLIN | POLLPRI, 0};
    if (poll(&wait, 1, 10000) <= 0) break;
    if (wait.revents & POLLPRI) {
      unsigned char byte;
      if (recv(descriptor, &byte, 1, MSG_OOB) == 1) output.urgent.push_back(byte);
      continue;
    }
    char buffer[256];
    ssize_t n = recv(descriptor, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    output.ordinary.append(buffer, static_cast<size_t>(n));
  }
  return output;
}

// The urgent byte waiting on a plain socket, or -1.
int pendingUrgentByte(int descriptor) {
  unsigned char byte;
  return recv(descriptor, &byte, 1, MSG_OOB | MSG_DONTWAIT) == 1 ? byte : -1;
}

TEST(Sockets, MadeAndAcceptedSocketsAreConfigured) {
  Connection connection;
  EXPECT_TRUE(hasCloseOnExecAndNoDelay(connection.client));
  EXPECT_TRUE(hasCloseOnExecAndNoDelay(connection.server));
  EXPECT_EQ(connection.peer, kLoopback);
  EXPECT_EQ(kssLocalAddress(connection.client), kLoopback);
  EXPECT_EQ(kssMessagePending(connection.server), 0);
  ASSERT_EQ(kssSendAll(connection.client, "x", 1), 1);
  EXPECT_TRUE(qvtest::WaitUntil([&] { return kssMessagePending(connection.server) == 1; }));

  // A port that nobody listens on refuses the connection.
  int unused = kssSocket();
  ASSERT_EQ(kssBind(unused, 0), 1);
  int refused = kssSocket();
  EXPECT_EQ(kssConnect(refused, kLoopback, kssLocalPort(unused)), 0);
  kssClose(refused);
  kssClose(unused);
}

TEST(Frames, ExchangeBetweenProcesses) {
  const size_t sizes[] = {0, 1, 4095, 1u << 20, 16u << 20};
  int listener = listenOnLoopbackPort();
  int port = kssLocalPort(listener);
  ChildResult echo;
  // The child echoes every frame until the parent closes the connection.
  std::thread forker([&] {
    echo = qvtest::RunInChild([port] {
      int descriptor = connectTo(port);
      std::vector<unsigned char> buffer;
      int64_t length;
      while ((length = kssReceiveLength(descriptor, 16u << 20)) >= 0) {
        buffer.resize(static_cast<size_t>(length));
        if (!kssReceiveAll(descriptor, buffer.data(), buffer.size())) _exit(3);
        if (!kssSendFrame(descriptor, buffer.data(), buffer.size())) _exit(4);
      }
      _exit(0);
    });
  });
  int descriptor = kssAccept(listener, nullptr);
  ASSERT_GE(descriptor, 0);
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> sent = pattern(size, static_cast<unsigned>(size));
    ASSERT_EQ(kssSendFrame(descriptor, sent.data(), sent.size()), 1);
    int64_t length = kssReceiveLength(descriptor, 16u << 20);
    ASSERT_EQ(length, static_cast<int64_t>(size));
    std::vector<unsigned char> back(size);
    ASSERT_EQ(kssReceiveAll(descriptor, back.data(), back.size()), 1);
    EXPECT_TRUE(back == sent);
  }
  kssClose(descriptor);
  forker.join();
  kssClose(listener);
  EXPECT_TRUE(echo.exitedWith(0)) << echo.status << echo.err;
}

TEST(Frames, EmptyFrameIsFourZeroBytes) {
  Connection connection;
  ASSERT_EQ(kssSendFrame(connection.client, nullptr, 0), 1);
  ASSERT_EQ(kssShutdown(connection.client, kssShutdownWrite), 1);
  EXPECT_EQ(readToEnd(connection.server), std::string(4, '\0'));
  // A count of 0 makes no system call, so even a descriptor that is not
  // open succeeds.
  char byte;
  EXPECT_EQ(kssSendAll(-1, &byte, 0), 1);
  EXPECT_EQ(kssReceiveAll(-1, &byte, 0), 1);
}

TEST(Frames, LengthWordEdges) {
  struct Case {
    const char* what;
    std::string wire;  // bytes the peer sends before closing
    uint32_t maximum;
    int64_t length;    // what kssReceiveLength gives
    size_t payload;    // bytes then asked of kssReceiveAll
    int payloadResult;
  };
  const std::string five("abcde");
  const Case cases[] = {
      {"empty frame", std::string(4, '\0'), 1000, 0, 0, 1},
      {"exactly the maximum", std::string("\0\0\x03\xe8", 4), 1000, 1000, 0, 1},
      {"one over the maximum", std::string("\0\0\x03\xe9", 4), 1000, -1, 0, 1},
      {"all bits set", std::string("\xff\xff\xff\xff", 4), 0xffffffffu, -1, 0, 1},
      {"length cut short", std::string("\0\0", 2), 1000, -1, 0, 1},
      {"payload whole", std::string("\0\0\0\x05", 4) + five, 1000, 5, 5, 1},
      {"payload one short", std::string("\0\0\0\x05", 4) + "abcd", 1000, 5, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(write(pair[1], c.wire.data(), c.wire.size()), static_cast<ssize_t>(c.wire.size()));
    close(pair[1]);
    errno = 0;
    EXPECT_EQ(kssReceiveLength(pair[0], c.maximum), c.length);
    if (c.length < 0 && c.maximum < 0xffffffffu && c.wire.size() == 4) {
      EXPECT_EQ(errno, EMSGSIZE);
    }
    std::vector<char> payload(c.payload);
    if (c.payload) {
      EXPECT_EQ(kssReceiveAll(pair[0], payload.data(), c.payload), c.payloadResult);
    }
    // A refused frame leaves the descriptor to its owner.
    EXPECT_NE(fcntl(pair[0], F_GETFD), -1);
    kssClose(pair[0]);
  }
}

TEST(Frames, LengthThatNoWordHoldsIsNotSent) {
  Connection connection;
  char byte = 0;
  EXPECT_EQ(kssSendFrame(connection.client, &byte, 0xffffffffu), 0);
  EXPECT_EQ(kssSendFrame(connection.client, &byte, 1), 1);
  unsigned char wire[5];
  ASSERT_EQ(recv(connection.server, wire, sizeof wire, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(wire), 5), std::string("\0\0\0\x01\0", 5));
}

TEST(Sockets, PeerClosingMidReceiveFails) {
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered" : "plain");
    Connection connection;
    if (registered) kssSetInterruptHandler(connection.server, nullptr, nullptr);
    ASSERT_EQ(kssSendAll(connection.client, "ab", 2), 1);
    kssClose(connection.client);
    connection.client = -1;
    char buffer[4];
    EXPECT_EQ(kssReceiveAll(connection.server, buffer, 4), 0);
  }
}

struct HandlerLog {
  std::vector<int> bytes;
};

int logByte(void* argument, int byte) {
  static_cast<HandlerLog*>(argument)->bytes.push_back(byte);
  return 0;
}

TEST(OutOfBand, UrgentBytesOnARegisteredSocket) {
  struct Case {
    int byte;
    bool throughDispatch;  // else met by a waiting receive
    std::vector<int> echo;  // urgent bytes the sender gets back
    std::vector<int> handled;
  };
  const Case cases[] = {
      {255, false, {254}, {}},
      {254, false, {}, {}},
      {1, false, {}, {1}},
      {255, true, {254}, {}},
      {7, true, {}, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.byte << (c.throughDispatch ? " dispatched" : " received"));
    Connection connection;
    HandlerLog log;
    ASSERT_EQ(kssSetInterruptHandler(connection.server, logByte, &log), 1);
    ASSERT_EQ(kssSendInterrupt(connection.client, c.byte), 1);
    if (c.throughDispatch) {
      EXPECT_EQ(kssDispatchUrgent(connection.server, 10000), c.byte);
    } else {
      ASSERT_EQ(kssSendAll(connection.client, "m", 1), 1);
      char byte = 0;
      ASSERT_EQ(kssReceiveAll(connection.server, &byte, 1), 1);
      EXPECT_EQ(byte, 'm');
    }
    // Handled before the dispatch or receive returned, on whichever thread
    // took the byte first.
    EXPECT_EQ(log.bytes, c.handled);
    // Whatever the reaction sent lies before this marker.
    ASSERT_EQ(kssSendAll(connection.server, "k", 1), 1);
    ASSERT_EQ(kssShutdown(connection.server, kssShutdownWrite), 1);
    PeerOutput output = readAllWithUrgent(connection.client);
    EXPECT_EQ(output.ordinary, "k");
    EXPECT_EQ(output.urgent, c.echo);
  }
}

// Counts urgent bytes from whichever thread takes them.
struct UrgentCount {
  std::mutex mutex;
  std::vector<int> bytes;
  size_t size() {
    std::lock_guard<std::mutex> guard(mutex);
    return bytes.size();
  }
};

int countByte(void* argument, int byte) {
  auto* count = static_cast<UrgentCount*>(argument);
  std::lock_guard<std::mutex> guard(count->mutex);
  count->bytes.push_back(byte);
  return 0;
}

// Frames and urgent bytes interleaved while the receiving thread reads
// nothing: each urgent byte is taken while the frames before it are still
// unread, and the frames then arrive whole and in step.
TEST(OutOfBand, UrgentBytesBetweenUnreadFrames) {
  Connection connection;
  UrgentCount count;
  ASSERT_EQ(kssSetInterruptHandler(connection.server, countByte, &count), 1);
  constexpr int kFrames = 6;
  std::vector<std::vector<unsigned char>> frames;
  for (int i = 0; i < kFrames; i++) {
    frames.push_back(pattern(1000 + 100 * i, static_cast<unsigned>(i)));
    ASSERT_EQ(kssSendFrame(connection.client, frames.back().data(), frames.back().size()), 1);
    ASSERT_EQ(kssSendInterrupt(connection.client, 10 + i), 1);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return count.size() == static_cast<size_t>(i + 1); })) << i;
  }
  for (int i = 0; i < kFrames; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(kssReceiveLength(connection.server, 1u << 20), static_cast<int64_t>(frames[i].size()));
    std::vector<unsigned char> payload(frames[i].size());
    ASSERT_EQ(kssReceiveAll(connection.server, payload.data(), payload.size()), 1);
    EXPECT_TRUE(payload == frames[i]);
    EXPECT_EQ(count.bytes[static_cast<size_t>(i)], 10 + i);
  }
  EXPECT_EQ(kssMessagePending(connection.server), 0);
}

// A receive that waits for the stream does not hold an urgent byte back, and
// the stream read around it stays whole.
TEST(OutOfBand, UrgentByteWhileAReceiveWaits) {
  for (bool ping : {false, true}) {
    SCOPED_TRACE(ping ? "peer ping on" : "no ping");
    Connection connection;
    UrgentCount count;
    ASSERT_EQ(kssSetInterruptHandler(connection.server, countByte, &count), 1);
    if (ping) {
      ASSERT_EQ(kssEnablePeerPing(connection.server, 100, 1), 1);
    }
    std::atomic<bool> received{false};
    std::string text(3, '\0');
    std::thread reader([&] {
      received = kssReceiveAll(connection.server, text.data(), text.size()) == 1;
    });
    ASSERT_EQ(kssSendAll(connection.client, "a", 1), 1);
    ASSERT_EQ(kssSendInterrupt(connection.client, 9), 1);
    EXPECT_TRUE(qvtest::WaitUntil([&] { return count.size() == 1; }));
    EXPECT_FALSE(received.load());
    ASSERT_EQ(kssSendAll(connection.client, "bc", 2), 1);
    reader.join();
    EXPECT_TRUE(received.load());
    EXPECT_EQ(text, "abc");
  }
}

// Holds the thread that calls it until released (or ten seconds passed).
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  bool left = false;
};

int holdAtGate(void* argument, int) {
  auto* gate = static_cast<Gate*>(argument);
  std::unique_lock<std::mutex> lock(gate->mutex);
  gate->entered = true;
  gate->changed.notify_all();
  gate->changed.wait_for(lock, seconds(10), [&] { return gate->released; });
  gate->left = true;
  gate->changed.notify_all();
  return 0;
}

// True once the thread sleeps in the kernel (here: the receive's wait).
bool threadSleeps(pid_t thread) {
  std::string path = "/proc/self/task/" + std::to_string(thread) + "/stat";
  FILE* file = fopen(path.c_str(), "re");
  if (!file) return false;
  char line[512] = {};
  bool sleeping = fgets(line, sizeof line, file) != nullptr;
  fclose(file);
  const char* end = strrchr(line, ')');
  return sleeping && end && end[1] == ' ' && end[2] == 'S';
}

// Holds the urgent thread in the handler of a connection of its own, so
// that urgent bytes elsewhere are taken only by the receives themselves.
struct BusyUrgentThread {
  Connection busy;
  Gate gate;
  BusyUrgentThread() {
    EXPECT_EQ(kssSetInterruptHandler(busy.server, holdAtGate, &gate), 1);
    EXPECT_EQ(kssSendInterrupt(busy.client, 1), 1);
    std::unique_lock<std::mutex> lock(gate.mutex);
    EXPECT_TRUE(gate.changed.wait_for(lock, seconds(10), [&] { return gate.entered; }));
  }
  ~BusyUrgentThread() {
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.released = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return gate.left; });
  }
};

// An urgent byte that reaches a receive waiting at a frame boundary is
// handled before the frame sent after it is returned, even while the
// urgent thread is held elsewhere: the receive takes it itself.
TEST(OutOfBand, WaitingReceiveTakesAnUrgentByteBeforeTheFrameAfterIt) {
  for (bool ping : {false, true}) {
    SCOPED_TRACE(ping ? "peer ping on" : "no ping");
    size_t handledBeforeFrame = 0;
    std::string frame(5, '\0');
    UrgentCount count;
    {
      BusyUrgentThread urgentThread;
      Connection connection;
      ASSERT_EQ(kssSetInterruptHandler(connection.server, countByte, &count), 1);
      if (ping) {
        ASSERT_EQ(kssEnablePeerPing(connection.server, 100, 1), 1);
      }
      std::atomic<pid_t> readerThread{0};
      std::thread reader([&] {
        readerThread = gettid();
        if (kssReceiveLength(connection.server, 100) != 5) return;
        handledBeforeFrame = count.size();
        kssReceiveAll(connection.server, frame.data(), frame.size());
      });
      EXPECT_TRUE(qvtest::WaitUntil([&] { return readerThread != 0 && threadSleeps(readerThread); }));
      ASSERT_EQ(kssSendInterrupt(connection.client, 9), 1);
      ASSERT_EQ(kssSendFrame(connection.client, "after", 5), 1);
      reader.join();
    }
    EXPECT_EQ(handledBeforeFrame, 1u);
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(count.bytes.front(), 9);
    EXPECT_EQ(frame, "after");
  }
}

// The peer sends a second urgent byte and a frame while the receive reacts
// to the first: on its next read the stream stands at the second byte's
// mark, which a read from there would skip.
struct ReactionLog {
  int peer;
  UrgentCount count;
};

int logAndSendMore(void* argument, int byte) {
  auto* log = static_cast<ReactionLog*>(argument);
  countByte(&log->count, byte);
  if (byte == 1) {
    kssSendInterrupt(log->peer, 2);
    kssSendFrame(log->peer, "after", 5);
  }
  return 0;
}

// Urgent bytes that follow one another closely are handled in order, each
// before the frame sent after it.
TEST(OutOfBand, UrgentByteArrivingDuringAReactionComesBeforeTheFrameAfterIt) {
  for (bool ping : {false, true}) {
    SCOPED_TRACE(ping ? "peer ping on" : "no ping");
    size_t handledBeforeFrame = 0;
    std::string frame(5, '\0');
    std::vector<int> handled;
    {
      BusyUrgentThread urgentThread;
      Connection connection;
      ReactionLog log{connection.client, {}};
      ASSERT_EQ(kssSetInterruptHandler(connection.server, logAndSendMore, &log), 1);
      if (ping) {
        ASSERT_EQ(kssEnablePeerPing(connection.server, 100, 1), 1);
      }
      std::thread reader([&] {
        if (kssReceiveLength(connection.server, 100) != 5) return;
        handledBeforeFrame = log.count.size();
        kssReceiveAll(connection.server, frame.data(), frame.size());
      });
      ASSERT_EQ(kssSendInterrupt(connection.client, 1), 1);
      reader.join();
      handled = log.count.bytes;
      ASSERT_EQ(kssSetInterruptHandler(connection.server, nullptr, nullptr), 1);
    }
    EXPECT_EQ(handledBeforeFrame, 2u);
    EXPECT_EQ(handled, (std::vector<int>{1, 2}));
    EXPECT_EQ(frame, "after");
  }
}

TEST(OutOfBand, UnregisteredDescriptorsGetNoCallbacks) {
  Connection connection;
  EXPECT_EQ(kssSendInterrupt(connection.client, 1), 1);
  EXPECT_EQ(kssDispatchUrgent(connection.server, 0), -1);
  EXPECT_EQ(pendingUrgentByte(connection.server), 1);  // left where it was
}

// A server with thousands of clients: descriptors far above the first
// chunk of the table get their records, urgent bytes and pings too.
TEST(OutOfBand, DescriptorsBeyondTheFirstThousandAreRegistered) {
  ChildResult result = qvtest::RunInChild([] {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 12000 && limit.rlim_max >= 12000) {
      limit.rlim_cur = 12000;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    Connection connection;
    for (int wanted : {1500, 10300}) {
      int high = fcntl(connection.server, F_DUPFD_CLOEXEC, wanted);
      if (high < wanted) _exit(wanted == 1500 ? 2 : 0);  // the limit allows no more
      HandlerLog log;
      if (kssSetInterruptHandler(high, logByte, &log) != 1) _exit(3);
      if (kssHighWaterMark() != high + 1) _exit(4);
      kssSendInterrupt(connection.client, 1);
      kssSendAll(connection.client, "m", 1);
      char byte;
      if (!kssReceiveAll(high, &byte, 1) || byte != 'm') _exit(5);
      if (kssDispatchUrgent(high, 2000) != 1) _exit(6);
      if (log.bytes.size() != 1 || log.bytes[0] != 1) _exit(7);
      if (kssClose(high) != 1 || fcntl(high, F_GETFD) != -1) _exit(8);
      if (kssHighWaterMark() != 0) _exit(9);
    }
    _exit(0);
  });
  EXPECT_TRUE(result.exitedWith(0)) << result.status << result.err;
}

TEST(OutOfBand, HighWaterMarkFollowsRegistrations) {
  ASSERT_EQ(kssHighWaterMark(), 0) << "an earlier test left a descriptor registered";
  Connection connection;
  int low = fcntl(connection.server, F_DUPFD_CLOEXEC, 500);
  int middle = fcntl(connection.server, F_DUPFD_CLOEXEC, 700);
  int high = fcntl(connection.server, F_DUPFD_CLOEXEC, 900);
  ASSERT_TRUE(low < middle && middle < high && high < 1024);
  struct Step {
    bool registering;
    int descriptor;
    int mark;
  };
  const Step steps[] = {
      {true, low, low + 1},     {true, high, high + 1},  {true, middle, high + 1},
      {false, high, middle + 1}, {false, middle, low + 1}, {false, low, 0},
  };
  for (const Step& step : steps) {
    if (step.registering) {
      kssSetInterruptHandler(step.descriptor, nullptr, nullptr);
    } else {
      EXPECT_EQ(kssClose(step.descriptor), 1);
    }
    EXPECT_EQ(kssHighWaterMark(), step.mark) << step.descriptor;
  }
}

TEST(PeerPing, SilentPeerMakesAWaitingReceiveGiveUp) {
  struct Case {
    const char* what;
    double enabledWith;
    double changedTo;  // 0: not changed
    double timeout;
  };
  const Case cases[] = {
      {"time-out set when enabled", 0.4, 0, 0.4},
      {"time-out shortened later", 100, 0.3, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection;
    ASSERT_EQ(kssEnablePeerPing(connection.server, c.enabledWith, 4), 1);
    if (c.changedTo > 0) {
      ASSERT_EQ(kssSetTimeout(connection.server, c.changedTo, 3), 1);
    }
    auto start = steady_clock::now();
    char byte;
    EXPECT_EQ(kssReceiveAll(connection.server, &byte, 1), 0);
    auto waited = duration<double>(steady_clock::now() - start).count();
    EXPECT_GE(waited, c.timeout);
    EXPECT_LT(waited, c.timeout + 3);
    EXPECT_EQ(pendingUrgentByte(connection.client), 255);  // the pings went out
  }
}

TEST(PeerPing, EchoingPeerKeepsTheConnectionUp) {
  Connection connection;
  // The peer answers pings while it waits for its own data.
  ASSERT_EQ(kssSetInterruptHandler(connection.client, nullptr, nullptr), 1);
  std::atomic<int> peerResult{-1};
  std::thread peer([&] {
    char byte = 0;
    int ok = kssReceiveAll(connection.client, &byte, 1) && byte == 'g' && kssSendAll(connection.client, "r", 1);
    peerResult = ok;
  });
  const double timeout = 0.3;
  ASSERT_EQ(kssEnablePeerPing(connection.server, timeout, 3), 1);
  auto start = steady_clock::now();  // before the silence begins
  std::thread starter([&] {
    std::this_thread::sleep_for(duration<double>(4 * timeout));  // the silence being survived
    kssSendAll(connection.server, "g", 1);
  });
  char byte = 0;
  EXPECT_EQ(kssReceiveAll(connection.server, &byte, 1), 1);
  EXPECT_EQ(byte, 'r');
  EXPECT_GE(duration<double>(steady_clock::now() - start).count(), 4 * timeout);
  starter.join();
  peer.join();
  EXPECT_EQ(peerResult.load(), 1);
}

// Reads the log until kssAccept says it has no descriptor left, then frees one.
struct ExhaustionWatch {
  int logPipe;
  std::vector<int> fillers;
  std::string seen;
  std::atomic<bool> done{false};
};

void* watchForExhaustion(void* argument) {
  // A plain thread function: under exhaustion the sanitizers cannot check
  // a virtual call (they need a pipe for that).
  auto* watch = static_cast<ExhaustionWatch*>(argument);
  char buffer[512];
  ssize_t n;
  while ((n = read(watch->logPipe, buffer, sizeof buffer)) > 0) {
    watch->seen.append(buffer, static_cast<size_t>(n));
    if (watch->seen.find("kssAccept: Accept failed (24): Too many open files\n") != std::string::npos) break;
  }
  close(watch->fillers.back());
  watch->fillers.pop_back();
  watch->done = true;
  return nullptr;
}

TEST(Accept, SurvivesDescriptorExhaustion) {
  ChildResult result = qvtest::RunInChild([] {
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0) _exit(2);
    int listener = listenOnLoopbackPort();
    int client = connectTo(kssLocalPort(listener));  // waits in the backlog
    ExhaustionWatch watch;
    watch.logPipe = errors[0];
    int savedError = dup(2);
    dup2(errors[1], 2);
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &limit);
    watch.fillers.reserve(256);
    int filler;
    while ((filler = dup(0)) >= 0) watch.fillers.push_back(filler);
    ksthCreate(watchForExhaustion, &watch);
    int accepted = kssAccept(listener, nullptr);
    while (!watch.done) usleep(1000);
    for (int descriptor : watch.fillers) close(descriptor);
    dup2(savedError, 2);
    printf("%s", watch.seen.c_str());
    fflush(stdout);
    _exit(accepted >= 0 && client >= 0 ? 0 : 3);
  });
  EXPECT_TRUE(result.exitedWith(0)) << result.status << result.err;
  EXPECT_NE(result.out.find("] kssAccept: Accept failed (24): Too many open files\n"), std::string::npos)
      << result.out;
}

TEST(Sleep, LastsAtLeastTheTimeAsked) {
  for (int milliseconds : {0, 1, 30}) {
    auto start = steady_clock::now();
    ksSleepMilliseconds(milliseconds);
    EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(milliseconds));
  }
}

}  // namespace
