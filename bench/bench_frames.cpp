// Frames over loopback TCP against plain send/recv of the same bytes, in the
// same run: round-trip latency of 64-byte frames on one and four connections
// and one-way throughput of 64 KiB and 1 MiB frames. The "Plain" benchmarks
// are the baselines: one send of the length word with the payload, two
// blocking receives. Run with --benchmark_repetitions=N for medians; on a
// shared machine add --benchmark_min_time=0.1
// --benchmark_enable_random_interleaving=true, so that a change of load
// falls on figure and baseline alike.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSSocket.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint32_t kLargest = 1u << 20;

struct Link {
  int client = -1;
  int server = -1;
  Link() {
    int listener = kssSocket();
    kssBind(listener, 0);
    kssListen(listener, 1);
    client = kssSocket();
    kssConnect(client, kLoopback, kssLocalPort(listener));
    server = kssAccept(listener, nullptr);
    kssClose(listener);
  }
  ~Link() {
    kssClose(client);
    kssClose(server);
  }
};

bool plainSend(int descriptor, const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t n = send(descriptor, p, count, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool plainReceive(int descriptor, void* buffer, size_t count) {
  char* p = static_cast<char*>(buffer);
  while (count > 0) {
    ssize_t n = recv(descriptor, p, count, 0);
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Reads one frame either way; its length, or -1 at the end.
int64_t receiveFrame(bool plain, int descriptor, std::vector<char>& buffer) {
  int64_t length;
  if (plain) {
    unsigned char word[4];
    if (!plainReceive(descriptor, word, 4)) return -1;
    length = load_be32(word);
  } else {
    length = kssReceiveLength(descriptor, kLargest);
  }
  if (length <= 0) return -1;
  buffer.resize(static_cast<size_t>(length));
  bool ok = plain ? plainReceive(descriptor, buffer.data(), buffer.size())
                  : kssReceiveAll(descriptor, buffer.data(), buffer.size());
  return ok ? length : -1;
}

// The peer: echoes every frame (echo) or only takes them in (sink), until an
// empty frame; a sink then answers one byte.
void peer(bool plain, bool echo, int descriptor) {
  std::vector<char> buffer;
  std::vector<char> wire;
  int64_t length;
  while ((length = receiveFrame(plain, descriptor, buffer)) > 0) {
    if (!echo) continue;
    if (plain) {
      wire.resize(4 + buffer.size());
      store_be32(wire.data(), static_cast<uint32_t>(buffer.size()));
      memcpy(wire.data() + 4, buffer.data(), buffer.size());
      plainSend(descriptor, wire.data(), wire.size());
    } else {
      kssSendFrame(descriptor, buffer.data(), buffer.size());
    }
  }
  if (!echo) plainSend(descriptor, "a", 1);
}

void stopPeer(int descriptor, bool sink) {
  plainSend(descriptor, "\0\0\0\0", 4);
  char byte;
  if (sink) plainReceive(descriptor, &byte, 1);
}

void roundTrip(benchmark::State& state, bool plain, bool registered) {
  Link link;
  if (registered) {
    kssSetInterruptHandler(link.client, nullptr, nullptr);
    kssSetInterruptHandler(link.server, nullptr, nullptr);
  }
  std::thread echo(peer, plain, true, link.server);
  const size_t size = 64;
  std::vector<char> wire(4 + size, 'p');
  store_be32(wire.data(), size);
  std::vector<char> buffer;
  for (auto _ : state) {
    bool ok = plain ? plainSend(link.client, wire.data(), wire.size())
                    : kssSendFrame(link.client, wire.data() + 4, size);
    if (!ok || receiveFrame(plain, link.client, buffer) != static_cast<int64_t>(size)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  stopPeer(link.client, false);
  echo.join();
  state.SetItemsProcessed(state.iterations());
}

void throughput(benchmark::State& state, bool plain) {
  const size_t size = static_cast<size_t>(state.range(0));
  Link link;
  std::thread sink(peer, plain, false, link.server);
  std::vector<char> payload(size, 'q');
  unsigned char word[4];
  store_be32(word, static_cast<uint32_t>(size));
  for (auto _ : state) {
    bool ok = plain ? plainSend(link.client, word, 4) && plainSend(link.client, payload.data(), size)
                    : kssSendFrame(link.client, payload.data(), size);
    if (!ok) {
      state.SkipWithError("send failed");
      break;
    }
  }
  stopPeer(link.client, true);
  sink.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (size + 4)));
}

void BM_PlainRoundTrip64(benchmark::State& state) { roundTrip(state, true, false); }
void BM_FrameRoundTrip64(benchmark::State& state) { roundTrip(state, false, false); }
void BM_FrameRoundTrip64Registered(benchmark::State& state) { roundTrip(state, false, true); }
void BM_PlainThroughput(benchmark::State& state) { throughput(state, true); }
void BM_FrameThroughput(benchmark::State& state) { throughput(state, false); }

// One and four connections at once, each with its own echoing peer thread.
BENCHMARK(BM_PlainRoundTrip64)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_FrameRoundTrip64)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_FrameRoundTrip64Registered)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_PlainThroughput)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_FrameThroughput)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(argc, argv,
                       {{"64-byte frame round trip, 1 connection", "BM_FrameRoundTrip64/real_time/threads:1",
                         "BM_PlainRoundTrip64/real_time/threads:1"},
                        {"64-byte frame round trip, 4 connections", "BM_FrameRoundTrip64/real_time/threads:4",
                         "BM_PlainRoundTrip64/real_time/threads:4"},
                        {"64-byte round trip, registered, 1 connection",
                         "BM_FrameRoundTrip64Registered/real_time/threads:1", "BM_PlainRoundTrip64/real_time/threads:1"},
                        {"64-byte round trip, registered, 4 connections",
                         "BM_FrameRoundTrip64Registered/real_time/threads:4", "BM_PlainRoundTrip64/real_time/threads:4"},
                        {"64 KiB frames", "BM_FrameThroughput/65536/real_time", "BM_PlainThroughput/65536/real_time"},
                        {"1 MiB frames", "BM_FrameThroughput/1048576/real_time",
                         "BM_PlainThroughput/1048576/real_time"}},
                       [] { kssInitialize(); });
}
