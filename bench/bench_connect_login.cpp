// Connections per second over loopback, one and eight clients at once:
//
//   quernvale:  connect, the plain handshake, `S` (the database password),
//               `2` (a session of _SYSTEM with its password), `4$1`, `0`;
//               the server in this process (a thread per connection), both
//               passwords stored as PBKDF2-HMAC-SHA256 with 4096 iterations,
//               the client sending their digests.
//   postgres:   PostgreSQL 15 through libpq over TCP 127.0.0.1: connect,
//               scram-sha-256 login (4096 iterations), disconnect; a
//               throwaway cluster (initdb and pg_ctl as the user postgres
//               when run as root), a process per connection.
// Goal: at least PostgreSQL's rate. Rounds interleaved; medians; the load is
// printed beside the figures.
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchInProcessServer.h"
#include "BenchTiming.h"
#include "KSDiagnostics.h"
#include "KSSecureSocket.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVAgentConnection.h"
#include "QVBaseTableInfo.h"
#include "QVBootstrap.h"
#include "QVBootstrapScripts.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueSchema.h"
#include "QVCommonDefs.h"
#include "QVExecContext.h"
#include "QVPasswordDigest.h"
#include "QVServer.h"
#include "QVServerConnections.h"
#include "QVServerRun.h"
#include "QVServerSettings.h"
#include "QVStoredPassword.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

constexpr int kRounds = 3;
constexpr double kSeconds = 2.0;
const char* const kPgBin = "/usr/lib/postgresql/15/bin/";
const char* const kPassword = "bench password";

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string digestOf(const char* user) {
  char digest[kscPasswordDigestSize];
  return qvDigestUserPassword(user, kPassword, digest);
}

// ---- The database and its server ----


// Stores the password (as its digest, the client library's form) in the
// root row (rowName null) or the named USERS row.
void storePassword(QVServer* server, const char* rowName, uint32_t column) {
  QVTTransaction* transaction =
      qvtBeginTransaction(server->database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVExecuteContext* context = qvsrvStartupContext(server, transaction);
  QVTRow* row = nullptr;
  if (rowName) {
    row = qvcatRowByName(context, qvcatTableId(context, QVBT_USERS), rowName, 1);
  } else if (QVTTableHandle* root = qvtOpenTable(transaction, 0, 1)) {
    QVTScan scan{};
    row = qvtFirstRow(&scan, root);
  }
  char stored[QVSRV_STORED_PASSWORD_SIZE];
  if (!row || !qvsrvMakeStoredPassword(digestOf(rowName ? rowName : "_SYSTEM").c_str(), 0, stored) ||
      !qvtBeginRowUpdate(row) || !qvtSetColumnValue(row, column, stored, uint32_t(strlen(stored))) ||
      !qvtEndRowUpdate(row))
    abort();
  qvtReleaseRow(row);
  qvecDestroyContext(context);
  if (qvtCommitTransaction(transaction) != 0) abort();
}

void makeDatabase(const std::string& path) {
  auto* server = new QVServer{};
  if (!qvsrvInitRecord(server, path.c_str()) || !qvsrvMakeNewDatabase(server)) abort();
  storePassword(server, nullptr, 4);
  storePassword(server, "_SYSTEM", 2);
  qvsrvReleaseDatabase(server);
  delete server;
}

// ---- The clients ----

bool quernvaleRound(int port, const std::string& login, const std::string& session) {
  KSSecureSocket* socket = ksssSocket();
  bool ok = socket && ksssConnect(socket, 0x7f000001, port) && ksssSecureSocket(socket);
  char reply[256];
  auto ask = [&](const std::string& frame) {
    if (!ok || !ksssSendLength(socket, frame.data(), frame.size())) return false;
    const int64_t length = ksssReceiveLength(socket, sizeof reply);
    return length >= 5 && ksssReceive(socket, reply, size_t(length)) && memcmp(reply, "00000", 5) == 0;
  };
  ok = ask(login) && ask(session) && ask("4$1");
  if (ok) ksssSendLength(socket, "0", 1);
  ksssClose(socket);
  return ok;
}

bool postgresRound(const std::string& conninfo) {
  PGconn* connection = PQconnectdb(conninfo.c_str());
  const bool ok = PQstatus(connection) == CONNECTION_OK;
  PQfinish(connection);
  return ok;
}

// Rounds per second of clients threads running round for kSeconds.
template <typename Round>
double rate(int clients, Round round) {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  const double until = now() + kSeconds;
  const double begin = now();
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; t++)
    threads.emplace_back([&] {
      while (now() < until) (round() ? done : failed)++;
    });
  for (auto& thread : threads) thread.join();
  const double seconds = now() - begin;
  if (failed) fprintf(stderr, "  (%ld rounds failed)\n", failed.load());
  return double(done) / seconds;
}

int freePort() {
  KSSecureSocket* socket = ksssSocket();
  if (!socket || !ksssBind(socket, 0)) return 0;
  const int port = ksssLocalPort(socket);
  ksssClose(socket);
  return port;
}

// A throwaway PostgreSQL cluster with scram-sha-256 logins on 127.0.0.1;
// its port, or 0 when it could not be started.
int startPostgres(const std::string& folder, const std::string& as) {
  std::ofstream(folder + "/pwfile") << kPassword << "\n";
  chmod((folder + "/pwfile").c_str(), 0644);
  const std::string data = folder + "/pg";
  std::string command = as + kPgBin + "initdb -D " + data + " -U bench --pwfile=" + folder +
                        "/pwfile --auth=scram-sha-256 --no-locale -E UTF8 >/dev/null 2>&1";
  if (system(command.c_str()) != 0) return 0;
  const int port = freePort();
  command = as + kPgBin + "pg_ctl -D " + data + " -w -l " + folder + "/pg.log -o \"-p " + std::to_string(port) +
            " -k " + folder + " -c listen_addresses=127.0.0.1 -c max_connections=100 -c fsync=off\" start >/dev/null";
  if (system(command.c_str()) != 0) return 0;
  return port;
}

void stopPostgres(const std::string& folder, const std::string& as) {
  const std::string command = as + kPgBin + "pg_ctl -D " + folder + "/pg -m fast -w stop >/dev/null";
  if (system(command.c_str()) != 0) fprintf(stderr, "pg_ctl stop failed\n");
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  qvsrvBlockStopSignals();
  const std::string root = qvbench::makeInstallation("qvbench-connect-");
  // The server's progress lines are not what is measured.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  makeDatabase(root + "/Databases/bench.qv");
  qvbench::InProcessServer server("bench");
  const int port = server.port();
  // Wait until the accept loop serves.
  while (!quernvaleRound(port, "S" + digestOf("_SYSTEM"), "2$W$_SYSTEM$" + digestOf("_SYSTEM") + "$bench"))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const std::string as = geteuid() == 0 ? "runuser -u postgres -- " : "";
  const int pgPort = startPostgres(root, as);
  if (!pgPort) fprintf(stderr, "PostgreSQL could not be started: its side is left out\n");
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(pgPort) +
                               " user=bench dbname=postgres sslmode=disable gssencmode=disable password='" + kPassword + "'";
  const std::string login = "S" + digestOf("_SYSTEM");
  const std::string session = "2$B$_SYSTEM$" + digestOf("_SYSTEM") + "$bench";

  const std::string load = qvbench::machineLoad();
  std::vector<double> qv1, qv8, pg1, pg8;
  for (int round = 0; round < kRounds; round++) {
    qv1.push_back(rate(1, [&] { return quernvaleRound(port, login, session); }));
    if (pgPort) pg1.push_back(rate(1, [&] { return postgresRound(conninfo); }));
    qv8.push_back(rate(8, [&] { return quernvaleRound(port, login, session); }));
    if (pgPort) pg8.push_back(rate(8, [&] { return postgresRound(conninfo); }));
  }
  fprintf(stderr, "load before: %s  after: %s\n", load.c_str(), qvbench::machineLoad().c_str());
  const struct {
    int clients;
    double quernvale, postgres;
  } kRows[] = {{1, qvbench::median(qv1), qvbench::median(pg1)}, {8, qvbench::median(qv8), qvbench::median(pg8)}};
  for (const auto& row : kRows)
    fprintf(stderr,
            "%d client%s: connect+handshake+S+2+4$1+0 %8.0f /s   PostgreSQL 15 connect+scram+disconnect %8.0f /s"
            "   ratio %.2f (goal >= 1)\n",
            row.clients, row.clients == 1 ? " " : "s", row.quernvale, row.postgres,
            row.postgres > 0 ? row.quernvale / row.postgres : -1);

  if (pgPort) stopPostgres(root, as);
  server.stop();
  std::filesystem::remove_all(root);
  return 0;
}
