// The round trip of one statement that does nothing: "AROLLBACK;" outside a
// transaction (read, parse, check, dispatch, reply), p50 and p99 over
// loopback with one and eight clients, each on a connection of its own:
//
//   quernvale:  the server in this process (a thread per connection) on a
//               new database; each client logs in, opens a session and
//               sends "AROLLBACK;" frames, one at a time.
//   postgres:   PostgreSQL 15 through libpq over TCP 127.0.0.1, PQexec of
//               "ROLLBACK" outside a transaction (it answers a warning);
//               a throwaway cluster, fsync off (nothing is written).
//   echo:       a raw loopback server that answers each 4-byte-length frame
//               with a frame as long as Quernvale's reply: the floor of any
//               round trip on this machine.
// Goal: our p50 within 1.5x of the raw echo's and at most PostgreSQL's.
// Rounds interleaved; the load is printed beside the figures. CPU per round
// trip counts every thread of this process (server and clients) for
// Quernvale and the echo, and the PostgreSQL backends' own time
// (/proc/<pid>/stat) plus this process's for PostgreSQL.
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchClientServer.h"
#include "BenchInProcessServer.h"
#include "BenchTiming.h"
#include "KSDiagnostics.h"
#include "KSSecureSocket.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVAgentConnection.h"
#include "QVBootstrap.h"
#include "QVBootstrapScripts.h"
#include "QVCatalogueSchema.h"
#include "QVCommonDefs.h"
#include "QVExecContext.h"
#include "QVServer.h"
#include "QVServerConnections.h"
#include "QVServerRun.h"
#include "QVTTransaction.h"

namespace {

constexpr int kRounds = 3;
constexpr int kTripsPerClient = 3000;

// ---- Latencies ----

struct Latencies {
  std::mutex mutex;
  std::vector<double> micros;
  long failed = 0;
  void add(const std::vector<double>& some, long failures) {
    std::lock_guard<std::mutex> hold(mutex);
    micros.insert(micros.end(), some.begin(), some.end());
    failed += failures;
  }
  double percentile(double p) {
    if (micros.empty()) return -1;
    std::sort(micros.begin(), micros.end());
    return micros[std::min(micros.size() - 1, size_t(p * double(micros.size())))];
  }
};

struct Figures {
  double p50 = -1, p99 = -1, cpuMicros = -1;
};

// Runs clients threads, each opening its connection with open(), then
// timing kTripsPerClient calls of trip(connection), then closing it.
// cpuOf(connections) is extra CPU seconds spent outside this process.
template <typename Connection, typename Open, typename Trip, typename Close, typename Outside>
Figures measure(int clients, Open open, Trip trip, Close close, Outside outsideCpu) {
  Latencies latencies;
  std::vector<Connection> connections(size_t(clients), Connection{});
  for (auto& connection : connections) connection = open();
  const double outsideBefore = outsideCpu(connections);
  const double cpuBefore = qvbench::processCpuSeconds();
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; t++)
    threads.emplace_back([&, t] {
      std::vector<double> mine;
      mine.reserve(kTripsPerClient);
      long failures = 0;
      for (int i = 0; i < kTripsPerClient; i++) {
        const double begin = qvbench::now();
        if (!trip(connections[size_t(t)])) {
          failures++;
          break;
        }
        mine.push_back((qvbench::now() - begin) * 1e6);
      }
      latencies.add(mine, failures);
    });
  for (auto& thread : threads) thread.join();
  const double cpu = qvbench::processCpuSeconds() - cpuBefore + outsideCpu(connections) - outsideBefore;
  for (auto& connection : connections) close(connection);
  if (latencies.failed) fprintf(stderr, "  (%ld clients failed)\n", latencies.failed);
  Figures figures;
  figures.p50 = latencies.percentile(0.50);
  figures.p99 = latencies.percentile(0.99);
  if (!latencies.micros.empty()) figures.cpuMicros = cpu * 1e6 / double(latencies.micros.size());
  return figures;
}

// ---- Quernvale ----

// A new database's _SYSTEM has no password, which admits an empty one from
// this host.

KSSecureSocket* quernvaleOpen(int port) {
  KSSecureSocket* socket = ksssSocket();
  if (!socket || !ksssConnect(socket, 0x7f000001, port) || !ksssSecureSocket(socket)) return nullptr;
  char reply[512];
  for (const std::string& frame : {std::string("S"), std::string("2$B$_SYSTEM$$bench")}) {
    if (!ksssSendLength(socket, frame.data(), frame.size())) return nullptr;
    const int64_t length = ksssReceiveLength(socket, sizeof reply);
    if (length < 5 || !ksssReceive(socket, reply, size_t(length)) || memcmp(reply, "00000", 5) != 0) return nullptr;
  }
  return socket;
}

size_t gReplyLength = 0;

bool quernvaleTrip(KSSecureSocket* socket) {
  static const char kRequest[] = "AROLLBACK;";
  char reply[512];
  if (!socket || !ksssSendLength(socket, kRequest, sizeof kRequest - 1)) return false;
  const int64_t length = ksssReceiveLength(socket, sizeof reply - 1);
  if (length < 5 || !ksssReceive(socket, reply, size_t(length))) return false;
  reply[length] = 0;
  // "00000$time=<s>.<mmm>$stmt=ROLLBACK"
  return memcmp(reply, "00000", 5) == 0 && strstr(reply, "stmt=ROLLBACK") != nullptr;
}

void quernvaleClose(KSSecureSocket* socket) {
  if (!socket) return;
  ksssSendLength(socket, "0", 1);
  ksssClose(socket);
}

// ---- PostgreSQL ----

double backendCpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is 3rd, utime 14th, stime 15th.
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size()) {
    const size_t space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return 0;
  return double(std::stoll(fields[11]) + std::stoll(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

int startPostgres(const std::string& folder, const std::string& as) {
  const std::string data = folder + "/pg";
  std::string command = as + std::string(qvbench::kPostgres) + "/initdb -D " + data +
                        " -U bench --auth=trust --no-locale -E UTF8 >/dev/null 2>&1";
  if (system(command.c_str()) != 0) return 0;
  KSSecureSocket* probe = ksssSocket();
  if (!probe || !ksssBind(probe, 0)) return 0;
  const int port = ksssLocalPort(probe);
  ksssClose(probe);
  command = as + std::string(qvbench::kPostgres) + "/pg_ctl -D " + data + " -w -l " + folder + "/pg.log -o \"-p " +
            std::to_string(port) + " -k " + folder +
            " -c listen_addresses=127.0.0.1 -c max_connections=100 -c fsync=off\" start >/dev/null";
  if (system(command.c_str()) != 0) return 0;
  return port;
}

void stopPostgres(const std::string& folder, const std::string& as) {
  const std::string command = as + std::string(qvbench::kPostgres) + "/pg_ctl -D " + folder + "/pg -m fast -w stop >/dev/null";
  if (system(command.c_str()) != 0) fprintf(stderr, "pg_ctl stop failed\n");
}

void quietNotices(void*, const char*) {}

PGconn* postgresOpen(const std::string& conninfo) {
  PGconn* connection = PQconnectdb(conninfo.c_str());
  if (PQstatus(connection) != CONNECTION_OK) {
    PQfinish(connection);
    return nullptr;
  }
  PQsetNoticeProcessor(connection, quietNotices, nullptr);
  return connection;
}

bool postgresTrip(PGconn* connection) {
  if (!connection) return false;
  PGresult* result = PQexec(connection, "ROLLBACK");
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  PQclear(result);
  return ok;
}

// ---- The raw echo ----

std::atomic<bool> gEchoStopping{false};

void echoConnection(int fd) {
  const std::string answer(gReplyLength, 'x');
  std::string frame;
  while (qvbench::receiveFrame(fd, &frame))
    if (!qvbench::sendFrame(fd, answer)) break;
  close(fd);
}

int startEcho(int* listener) {
  *listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(*listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(*listener, 64) != 0 ||
      getsockname(*listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 0;
  std::thread([fd = *listener] {
    while (!gEchoStopping) {
      const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) break;
      int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread(echoConnection, client).detach();
    }
  }).detach();
  return ntohs(address.sin_port);
}

int echoOpen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(port));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool echoTrip(int fd) {
  static const std::string kRequest = "AROLLBACK;";
  std::string reply;
  return fd >= 0 && qvbench::sendFrame(fd, kRequest) && qvbench::receiveFrame(fd, &reply) &&
         reply.size() == gReplyLength;
}

void print(const char* name, int clients, const std::vector<Figures>& rounds) {
  std::vector<double> p50, p99, cpu;
  for (const Figures& figures : rounds) {
    p50.push_back(figures.p50);
    p99.push_back(figures.p99);
    cpu.push_back(figures.cpuMicros);
  }
  fprintf(stderr, "  %-10s %d client%s  p50 %7.1f us  p99 %7.1f us  CPU %6.1f us/trip\n", name, clients,
          clients == 1 ? " " : "s", qvbench::median(p50), qvbench::median(p99), qvbench::median(cpu));
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  qvsrvBlockStopSignals();
  const std::string root = qvbench::makeInstallation("qvbench-rollback-");
  // The server's progress lines are not what is measured.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  {
    auto* server = new QVServer{};
    if (!qvsrvInitRecord(server, (root + "/Databases/bench.qv").c_str()) || !qvsrvMakeNewDatabase(server)) abort();
    qvsrvReleaseDatabase(server);
    delete server;
  }
  qvbench::InProcessServer server("bench");
  const int port = server.port();
  KSSecureSocket* first = nullptr;
  while (!(first = quernvaleOpen(port))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    // The echo answers as many bytes as the server does.
    static const char kRequest[] = "AROLLBACK;";
    char reply[512];
    if (!ksssSendLength(first, kRequest, sizeof kRequest - 1)) return 1;
    const int64_t length = ksssReceiveLength(first, sizeof reply);
    if (length < 5 || !ksssReceive(first, reply, size_t(length))) return 1;
    gReplyLength = size_t(length);
    quernvaleClose(first);
  }

  const std::string as = geteuid() == 0 ? "runuser -u postgres -- " : "";
  const int pgPort = startPostgres(root, as);
  if (!pgPort) fprintf(stderr, "PostgreSQL could not be started: its side is left out\n");
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(pgPort) +
                               " user=bench dbname=postgres sslmode=disable gssencmode=disable";
  int listener = -1;
  const int echoPort = startEcho(&listener);

  auto noOutside = [](auto&) { return 0.0; };
  auto backends = [](std::vector<PGconn*>& connections) {
    double seconds = 0;
    for (PGconn* connection : connections)
      if (connection) seconds += backendCpuSeconds(PQbackendPID(connection));
    return seconds;
  };
  const std::string load = qvbench::machineLoad();
  std::vector<Figures> qv[2], pg[2], echo[2];
  const int kClients[2] = {1, 8};
  for (int round = 0; round < kRounds; round++)
    for (int c = 0; c < 2; c++) {
      qv[c].push_back(measure<KSSecureSocket*>(
          kClients[c], [&] { return quernvaleOpen(port); }, quernvaleTrip, quernvaleClose, noOutside));
      if (pgPort)
        pg[c].push_back(measure<PGconn*>(
            kClients[c], [&] { return postgresOpen(conninfo); }, postgresTrip, [](PGconn* c) { PQfinish(c); },
            backends));
      echo[c].push_back(measure<int>(
          kClients[c], [&] { return echoOpen(echoPort); }, echoTrip, [](int fd) { close(fd); }, noOutside));
    }
  fprintf(stderr, "AROLLBACK; round trips, %d per client, medians of %d rounds (load before: %s  after: %s)\n",
          kTripsPerClient, kRounds, load.c_str(), qvbench::machineLoad().c_str());
  for (int c = 0; c < 2; c++) {
    print("quernvale", kClients[c], qv[c]);
    if (pgPort) print("postgresql", kClients[c], pg[c]);
    print("raw echo", kClients[c], echo[c]);
    std::vector<double> a, e, p;
    for (const Figures& f : qv[c]) a.push_back(f.p50);
    for (const Figures& f : echo[c]) e.push_back(f.p50);
    for (const Figures& f : pg[c]) p.push_back(f.p50);
    fprintf(stderr, "  p50 ratio: %.2f of the raw echo (goal <= 1.5), %.2f of PostgreSQL (goal <= 1)\n",
            qvbench::median(a) / qvbench::median(e), pgPort ? qvbench::median(a) / qvbench::median(p) : -1.0);
  }

  gEchoStopping = true;
  shutdown(listener, SHUT_RDWR);
  close(listener);
  if (pgPort) stopPostgres(root, as);
  server.stop();
  std::filesystem::remove_all(root);
  return 0;
}
