// Queries over the wire against the running server, beside their baselines
// in one run:
//   point: SELECT * FROM p WHERE k = <key> over a committed table of 100,000
//          rows p(k INTEGER PRIMARY KEY, v INTEGER, name VARCHAR(20),
//          amount NUMERIC(12,2)), one row each, sent with D (the statement
//          and its first batch in one exchange) by 1 and by 8 clients at
//          once; p50 and p99 of the round trips, beside a raw loopback
//          ping-pong of the same byte counts (a server thread that answers
//          each request frame with the same reply bytes in one send) and
//          PostgreSQL 15 over TCP 127.0.0.1 through libpq (the same query
//          text). Goal: p50 within 1.5x of the raw round trip and at most
//          PostgreSQL's. p is read through its primary key; the same
//          exchange over a table of one row shows the wire path alone.
//   scan:  SELECT * FROM big over 1,000,000 rows (INTEGER, INTEGER,
//          VARCHAR(20), NUMERIC(12,2)) fetched in batches at the default
//          fetch size (D, then B until done), against psql's COPY big TO
//          STDOUT into /dev/null. Goal: at most PostgreSQL's time.
// The server runs in this process on its own threads (accept loop and one
// thread per connection) and is reached over TCP 127.0.0.1 with the
// client protocol's plain frames; every reply and row count is checked.
// Rows are loaded through the table layer and into PostgreSQL with INSERT
// ... SELECT; loading is not measured. Rounds alternate the sides; figures
// are medians, with the load average and this process's CPU (server and
// clients) beside them.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchLocalServer.h"
#include "BenchPostgres.h"
#include "BenchTiming.h"
#include "KSByteOrder.h"
#include "KSSecureSocket.h"
#include "KSSocket.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVAgentConnection.h"
#include "QVDecimal.h"
#include "QVServerRun.h"

namespace {

using qvbench::PgCluster;

constexpr int32_t kPointRows = 100000;
constexpr int32_t kScanRows = 1000000;
constexpr int kRounds = 3;
constexpr int kClientCounts[] = {1, 8};
constexpr uint32_t kLoopback = 0x7f000001;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

[[noreturn]] void die(const std::string& why) { qvbench::die("bench_server_fetch", why); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// --- The client side of the protocol ------------------------------------------------------

struct Frames {
  KSSecureSocket* socket = nullptr;
  Frames() = default;
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;
  ~Frames() { ksssClose(socket); }
  bool open(int port) {
    socket = ksssSocket();
    return socket && ksssConnect(socket, kLoopback, port) && ksssSecureSocket(socket);
  }
  bool send(const std::string& text) { return ksssSendLength(socket, text.data(), text.size()); }
  bool receive(std::string* text) {
    const int64_t n = ksssReceiveLength(socket, 1u << 30);
    if (n < 0) return false;
    text->resize(size_t(n));
    return n == 0 || ksssReceive(socket, text->data(), size_t(n));
  }
  std::string ask(const std::string& text) {
    std::string reply;
    return send(text) && receive(&reply) ? reply : "<failed>";
  }
};

// The batch a batch line announces, read whole; its rows and done mark.
bool readBatch(Frames& c, const std::string& line, std::string* batch, uint32_t* rows, bool* done) {
  const size_t at = line.find("$rows="), finished = line.find("$done=");
  if (line.rfind("00000", 0) != 0 || at == std::string::npos || finished == std::string::npos) return false;
  *rows = uint32_t(atoi(line.c_str() + at + 6));
  *done = line[finished + 6] == '1';
  batch->clear();
  if (*rows == 0) return true;
  return c.receive(batch) && batch->size() >= 4 && load_be32(batch->data()) == *rows;
}

bool login(Frames& c, int port, const std::string& session) {
  return c.open(port) && c.ask("S").rfind("00000$", 0) == 0 &&
         c.ask("Z$" + session + "$_SYSTEM$$bench").rfind("00000$msg=CONNECT OK", 0) == 0;
}

std::string withRows(char letter, int32_t rows, const std::string& sql) {
  char prefix[16];
  snprintf(prefix, sizeof prefix, "%c%010d", letter, rows);
  return prefix + sql;
}

// A point workload: its table and how many keys it holds.
struct PointTable {
  const char* name;
  int32_t rows;
  int queries;  // a client's round trips in a round
};
// p, as the workload asks; and a table of one row, the same exchange
// without the scan that a missing index choice costs p.
constexpr PointTable kPointTables[] = {{"p", kPointRows, 20}, {"one", 1, 200}};

std::string pointQuery(const PointTable& table, int32_t key) {
  return std::string("SELECT * FROM ") + table.name + " WHERE k = " + std::to_string(key);
}

// --- Quernvale ------------------------------------------------------------------------------

void load(qvbench::LocalServer& q) {
  qvbench::runSql(q, "CREATE TABLE p (k INTEGER PRIMARY KEY, v INTEGER, name VARCHAR(20), amount NUMERIC(12,2)); "
                     "CREATE TABLE one (k INTEGER PRIMARY KEY, v INTEGER, name VARCHAR(20), amount NUMERIC(12,2)); "
                     "CREATE TABLE big (a INTEGER, b INTEGER, name VARCHAR(20), amount NUMERIC(12,2)); COMMIT");
  QVTTransaction* t =
      qvtBeginTransaction(q.server.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  uint8_t amount[QVDecImageSize];
  char name[24];
  for (const auto& [table, count] : {std::pair{"P", kPointRows}, std::pair{"ONE", 1}, std::pair{"BIG", kScanRows}}) {
    QVTTableHandle* handle = qvbench::openTableForLoad(q, t, table);
    for (int32_t i = 0; i < count; i++) {
      QVTRow* row = qvtInsertRow(handle);
      qvbench::setIntColumn(row, 0, i);
      qvbench::setIntColumn(row, 1, i % 1000);
      const int n = snprintf(name, sizeof name, "name %d", i);
      qvtSetColumnValue(row, 2, name, uint32_t(n));
      // i * 1.25 at the column's scale of 2, as PostgreSQL keeps it.
      char digits[24];
      snprintf(digits, sizeof digits, "%d.%02d", i * 5 / 4, i * 125 % 100);
      QVDecimal value;
      qvdecConvertFromString(&value, digits, nullptr);
      qvdecRoundToScale(&value, -2, 1);
      qvdecToBytes(&value, amount);
      qvtSetColumnValue(row, 3, amount, 12);
      qvtEndRowUpdate(row);
      qvtReleaseRow(row);
    }
  }
  if (qvtCommitTransaction(t) != 0) die("the rows cannot be committed");
}

struct RunningServer {
  std::string logPath;
  std::thread thread;
  int port = 0;
};

void startServer(RunningServer& s, const std::string& root) {
  s.logPath = root + "/Databases/bench.qv.log";
  qvsrvSetRunFunction(qvsrvRun);
  qvacInstallServices();
  s.thread = std::thread([] {
    ksthInitializeMain();
    qvsrvDestroy(qvsrvOpen("bench", 0, "", "", -1, 0, 0, nullptr));
  });
  for (int i = 0; i < 6000 && !s.port; i++) {
    const std::string log = readFile(s.logPath);
    const size_t at = log.find("Listening on port ");
    if (at != std::string::npos) s.port = atoi(log.c_str() + at + 18);
    if (!s.port) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!s.port) die("the server does not listen: " + readFile(s.logPath));
}

void stopServer(RunningServer& s) {
  Frames c;
  if (!login(c, s.port, "STOP") || c.ask("1") != "00000") die("the server does not stop");
  s.thread.join();
}

// One point query; false when a reply is not what it must be.
bool oursPoint(Frames& c, const PointTable& table, int32_t key, std::string* scratch) {
  std::string header, line;
  uint32_t rows = 0;
  bool done = false;
  return c.send(withRows('D', 10, pointQuery(table, key) + ";")) && c.receive(&header) &&
         header.rfind("00000$rows=", 0) == 0 && c.receive(&line) && readBatch(c, line, scratch, &rows, &done) &&
         rows == 1 && done && scratch->find("name " + std::to_string(key)) != std::string::npos;
}

// --- Raw loopback ping-pong ----------------------------------------------------------------

// Answers every request frame with the reply bytes of one real exchange,
// in one send; ends when its client goes.
struct Echo {
  int listener = -1;
  int port = 0;
  std::string reply;
  std::thread acceptor;
};

void startEcho(Echo& e, const std::string& reply) {
  e.reply = reply;
  e.listener = kssSocket();
  if (e.listener < 0 || !kssBind(e.listener, 0) || !kssListen(e.listener, 64)) die("no echo listener");
  e.port = kssLocalPort(e.listener);
}

// A thread that takes the round's clients and answers each on a thread of
// its own until it goes.
void serveEcho(Echo& e, int clients) {
  e.acceptor = std::thread([&e, clients] {
    std::vector<std::thread> answering;
    for (int i = 0; i < clients; i++) {
      const int connection = kssAccept(e.listener, nullptr);
      answering.emplace_back([&e, connection] {
        const uint8_t plain[4] = {0, 0, 0, 0};  // the plain channel's handshake
        kssSendAll(connection, plain, 4);
        std::string request;
        for (;;) {
          const int64_t n = kssReceiveLength(connection, 1u << 20);
          request.resize(size_t(n > 0 ? n : 0));
          if (n < 0 || (n > 0 && !kssReceiveAll(connection, request.data(), size_t(n)))) break;
          if (!kssSendAll(connection, e.reply.data(), e.reply.size())) break;
        }
        kssClose(connection);
      });
    }
    for (std::thread& t : answering) t.join();
  });
}

// --- PostgreSQL ----------------------------------------------------------------------------

const char* const kPgSetup =
    "CREATE TABLE p (k INTEGER PRIMARY KEY, v INTEGER, name VARCHAR(20), amount NUMERIC(12,2));\n"
    "INSERT INTO p SELECT i, i % 1000, 'name ' || i, i * 1.25 FROM generate_series(0, 99999) i;\n"
    "CREATE TABLE one (k INTEGER PRIMARY KEY, v INTEGER, name VARCHAR(20), amount NUMERIC(12,2));\n"
    "INSERT INTO one VALUES (0, 0, 'name 0', 0);\n"
    "CREATE TABLE big (a INTEGER, b INTEGER, name VARCHAR(20), amount NUMERIC(12,2));\n"
    "INSERT INTO big SELECT i, i % 1000, 'name ' || i, i * 1.25 FROM generate_series(0, 999999) i;\n"
    "VACUUM ANALYZE;\n";

bool pgPoint(PGconn* pg, const PointTable& table, int32_t key) {
  PGresult* result = PQexec(pg, pointQuery(table, key).c_str());
  const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 &&
                  ("name " + std::to_string(key)) == PQgetvalue(result, 0, 2);
  PQclear(result);
  return ok;
}

// --- The point workload --------------------------------------------------------------------

enum Side { kOurs, kRaw, kPostgres };
const char* const kSideNames[] = {"Quernvale", "raw loopback", "PostgreSQL"};

struct PointRun {
  std::vector<double> latencies[3];
  std::atomic<int> failures{0};
};

// clients threads, each kQueriesPerClient round trips on its own
// connection of the side.
void pointRound(const PointTable& table, Side side, int clients, int serverPort, Echo* echo, const PgCluster& pg,
                PointRun* run, uint32_t seed) {
  std::vector<std::vector<double>> measured(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  if (side == kRaw) serveEcho(*echo, clients);
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      uint32_t state = seed * 7919u + uint32_t(c) * 104729u + 1;
      auto nextKey = [&] {
        state = state * 1103515245u + 12345u;
        return int32_t((state >> 8) % uint32_t(table.rows));
      };
      Frames frames;
      PGconn* conn = nullptr;
      bool ok = true;
      if (side == kOurs) ok = login(frames, serverPort, "C" + std::to_string(c));
      if (side == kRaw) ok = frames.open(echo->port);
      if (side == kPostgres) {
        conn = PQconnectdb(("host=127.0.0.1 port=" + pg.port + " user=bench dbname=postgres").c_str());
        ok = PQstatus(conn) == CONNECTION_OK;
      }
      std::string scratch, request = withRows('D', 10, pointQuery(table, 0) + ";");
      ready++;
      while (ready < clients) std::this_thread::yield();
      for (int i = 0; ok && i < table.queries; i++) {
        const int32_t key = nextKey();
        const double start = now();
        if (side == kOurs) {
          ok = oursPoint(frames, table, key, &scratch);
        } else if (side == kRaw) {
          std::string header, line;
          uint32_t rows = 0;
          bool done = false;
          ok = frames.send(request) && frames.receive(&header) && frames.receive(&line) &&
               readBatch(frames, line, &scratch, &rows, &done);
        } else {
          ok = pgPoint(conn, table, key);
        }
        measured[size_t(c)].push_back(now() - start);
      }
      if (!ok) run->failures++;
      if (conn) PQfinish(conn);
    });
  }
  for (std::thread& t : threads) t.join();
  if (side == kRaw) echo->acceptor.join();
  for (const auto& m : measured) run->latencies[side].insert(run->latencies[side].end(), m.begin(), m.end());
}

// The reply bytes of one real point exchange, for the raw side: header
// frame, batch line frame and the batch, as they come.
std::string oneExchange(int port, const PointTable& table) {
  Frames c;
  if (!login(c, port, "SAMPLE")) die("no session for the sample exchange");
  std::string header, line, batch;
  uint32_t rows = 0;
  bool done = false;
  if (!c.send(withRows('D', 10, pointQuery(table, 0) + ";")) || !c.receive(&header) || !c.receive(&line) ||
      !readBatch(c, line, &batch, &rows, &done) || rows != 1)
    die("the sample exchange failed: " + header + " " + line);
  std::string bytes;
  for (const std::string* frame : {&header, &line, &batch}) {
    uint8_t word[4];
    store_be32(word, uint32_t(frame->size()));
    bytes.append(reinterpret_cast<char*>(word), 4).append(*frame);
  }
  return bytes;
}

// --- The scan workload ---------------------------------------------------------------------

// Seconds of one full fetch; the rows are counted.
double oursScan(int port) {
  Frames c;
  if (!login(c, port, "SCAN")) die("no session for the scan");
  const double start = now();
  std::string header, line, batch;
  uint32_t rows = 0, total = 0;
  bool done = false;
  if (!c.send(withRows('D', kScanRows, "SELECT * FROM big;")) || !c.receive(&header) ||
      header.rfind("00000$rows=", 0) != 0 || !c.receive(&line) || !readBatch(c, line, &batch, &rows, &done))
    die("the scan failed: " + header + " " + line);
  total += rows;
  while (!done) {
    if (!c.send("B0$" + std::to_string(kScanRows)) || !c.receive(&line) || !readBatch(c, line, &batch, &rows, &done))
      die("a batch of the scan failed: " + line);
    total += rows;
  }
  const double seconds = now() - start;
  if (total != uint32_t(kScanRows)) die("the scan gave " + std::to_string(total) + " rows");
  return seconds;
}

double pgScan(const PgCluster& pg) {
  const double start = now();
  const std::string out = qvbench::shellOutput(pg.user + qvbench::kPgBin + "psql -X -q -h " + pg.folder + " -p " +
                                               pg.port + " -U bench -d postgres -c 'COPY big TO STDOUT' >/dev/null");
  const double seconds = now() - start;
  if (!out.empty()) die("psql: " + out);
  return seconds;
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  kssInitialize();
  const std::string root = qvbench::makeInstallRoot("bench_server_fetch");
  for (const char* folder : {"/Backups", "/Backups/bench.qv", "/TransactionLogs"}) mkdir((root + folder).c_str(), 0755);
  {
    qvbench::LocalServer q{"bench_server_fetch"};
    qvbench::openLocalServer(q, root);
    load(q);
    qvbench::closeLocalServer(q);
  }
  RunningServer server;
  startServer(server, root);
  const PgCluster pg = qvbench::startCluster(root, kPgSetup, "127.0.0.1");
  if (!pg.up) die("PostgreSQL 15 could not be started");
  const std::string count = qvbench::psqlScript(pg, "SELECT count(*) FROM big;", "-q -t");
  if (count.find(std::to_string(kScanRows)) == std::string::npos) die("PostgreSQL's table: " + count);

  printf("bench_server_fetch, load before: %s\n", qvbench::machineLoad().c_str());
  for (const PointTable& table : kPointTables) {
    Echo echo;
    startEcho(echo, oneExchange(server.port, table));
    for (int clients : kClientCounts) {
      PointRun run;
      const double cpuBefore = qvbench::processCpuSeconds();
      for (int round = 0; round < kRounds; round++)
        for (int s = 0; s < 3; s++)
          pointRound(table, Side((s + round) % 3), clients, server.port, &echo, pg, &run, uint32_t(round * 3 + s));
      if (run.failures) die("a point query failed");
      printf("point SELECT by key over %d row%s (%s), %d client%s, %d round trips a side:\n", table.rows,
             table.rows > 1 ? "s" : "", pointQuery(table, 0).c_str(), clients, clients > 1 ? "s" : "",
             kRounds * clients * table.queries);
      const double ours = percentile(run.latencies[kOurs], 0.5);
      for (int s = 0; s < 3; s++) {
        const double p50 = percentile(run.latencies[s], 0.5);
        printf("  %-13s p50 %8.3f ms  p99 %8.3f ms", kSideNames[s], p50 * 1e3,
               percentile(run.latencies[s], 0.99) * 1e3);
        if (s != kOurs) printf("  (Quernvale's p50 is %.2fx)", ours / p50);
        printf("\n");
      }
      printf("  process CPU (server and clients, all sides): %.2f s; load %s\n",
             qvbench::processCpuSeconds() - cpuBefore, qvbench::machineLoad().c_str());
    }
    kssClose(echo.listener);
  }

  std::vector<double> ours, theirs;
  double oursCpu = 0;
  for (int round = 0; round < kRounds; round++) {
    const double cpu = qvbench::processCpuSeconds();
    if (round % 2) theirs.push_back(pgScan(pg));
    ours.push_back(oursScan(server.port));
    oursCpu += qvbench::processCpuSeconds() - cpu;
    if (round % 2 == 0) theirs.push_back(pgScan(pg));
  }
  printf("SELECT * of %d rows in batches at the default fetch size: Quernvale %.3f s (median of %d; CPU of "
         "server and client %.3f s a run), psql COPY TO STDOUT > /dev/null %.3f s: %.2fx; load %s\n",
         kScanRows, qvbench::median(ours), kRounds, oursCpu / kRounds, qvbench::median(theirs),
         qvbench::median(ours) / qvbench::median(theirs), qvbench::machineLoad().c_str());
  stopServer(server);
  qvbench::stopCluster(pg);
  std::filesystem::remove_all(root);
  return 0;
}
