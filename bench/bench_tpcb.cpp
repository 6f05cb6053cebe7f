// A TPC-B-like load against the server beside pgbench on PostgreSQL 15, in
// one run, rounds interleaved:
//
//   data:       pgbench's tables at scale 10 (1,000,000 accounts, 100
//               tellers, 10 branches, history), primary keys on the ids;
//               ours loaded through the table layer, PostgreSQL's by
//               pgbench -i. Loading is not measured.
//   work:       pgbench's tpcb-like transaction with literal values: aid,
//               tid, bid and delta drawn uniformly as pgbench draws them;
//               UPDATE accounts, SELECT abalance, UPDATE tellers, UPDATE
//               branches, INSERT INTO history, then COMMIT. Durable
//               commits on both sides (our transaction log and data syncs
//               on; fsync and synchronous_commit on).
//   quernvale:  the server in this process (a thread per connection) over
//               TCP 127.0.0.1, each client a connection of its own; a
//               transaction sent as one A request (the five statements and
//               COMMIT in one text), or as five requests in a session
//               without auto commit (the SELECT with D and its row read;
//               the last request carries the COMMIT).
//   postgresql: pgbench -M simple -n -c <clients> -j <clients> -T <s> over
//               the cluster's Unix socket (BEGIN, the five, END: seven
//               round trips a transaction).
// Both sides run READ COMMITTED with the writer waiting for a row's writer:
// PostgreSQL's default, and ours set once per connection by SET
// TRANSACTION (pessimistic locking). A transaction refused for a lock
// conflict or a deadlock (ours: 380, 379; PostgreSQL's: 40P01, 40001) is
// rolled back and tried again with the same values until it commits or the
// run ends (pgbench --max-tries=0); the retries are counted and printed.
// With 1 and 8 clients. Goal: at least 0.5x PostgreSQL's tps with one
// client and 1x with eight. Results are checked on both sides at the end:
// the balances of accounts, tellers and branches each sum to the sum of
// the committed deltas, and history holds one row per committed
// transaction. CPU per transaction: this whole process (server and
// clients) for ours; the cluster's processes and pgbench for PostgreSQL.
// Waits a commit (ours): the waits readers made for the log sync of a
// commit pending on a table they read (at the read, or once before the
// reply on the server's connection threads), per committed transaction;
// the commit's own wait for its sync is not counted.
// Arguments: [seconds a run] [rounds] [scale]. QV_TPCB_ONLY=one or five
// runs that side of ours alone (no pgbench), for a profiler;
// QV_TPCB_FIVE_AUTO_COMMIT=1 sends the five requests in an auto-commit
// session, each its own transaction, as this benchmark once did.
// QV_TPCB_CLIENTS=1 or 8 runs that number of clients alone.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchClientServer.h"
#include "BenchPostgres.h"
#include "BenchTerminal.h"
#include "BenchTiming.h"
#include "BenchTpcb.h"
#include "KSSocket.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVAgentConnection.h"
#include "QVPhysicalTable.h"
#include "QVServerRun.h"

namespace {

const char* const kProgram = "bench_tpcb";
constexpr int kClientCounts[] = {1, 8};

[[noreturn]] void die(const std::string& why) { qvbench::die(kProgram, why); }

// ---- Our side ----

struct Tally {
  long committed = 0;
  long failed = 0;
  long retries = 0;
  int64_t deltas = 0;
  std::string firstError;
};

// pgbench's draws for one transaction.
struct Draw {
  int32_t aid, bid, tid, delta;
};

Draw draw(std::mt19937_64& random, int32_t scale) {
  auto uniform = [&random](int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random);
  };
  Draw d;
  d.aid = uniform(1, scale * qvbench::kAccountsPerScale);
  d.bid = uniform(1, scale);
  d.tid = uniform(1, scale * qvbench::kTellersPerScale);
  d.delta = uniform(-5000, 5000);
  return d;
}

std::vector<std::string> statements(const Draw& d) {
  const std::string aid = std::to_string(d.aid), bid = std::to_string(d.bid), tid = std::to_string(d.tid),
                    delta = std::to_string(d.delta);
  return {"UPDATE accounts SET abalance = abalance + " + delta + " WHERE aid = " + aid + ";",
          "SELECT abalance FROM accounts WHERE aid = " + aid + ";",
          "UPDATE tellers SET tbalance = tbalance + " + delta + " WHERE tid = " + tid + ";",
          "UPDATE branches SET bbalance = bbalance + " + delta + " WHERE bid = " + bid + ";",
          "INSERT INTO history (tid, bid, aid, delta, mtime) VALUES (" + tid + ", " + bid + ", " + aid + ", " + delta +
              ", CURRENT_TIMESTAMP);"};
}

bool listSucceeded(const std::string& reply) {
  return (reply.rfind("00000", 0) == 0 || reply.rfind("~", 0) == 0) && reply.find("$errors=") == std::string::npos;
}

// The level both sides run at, set once per connection.
const char* const kReadCommitted = "ASET TRANSACTION ISOLATION LEVEL READ COMMITTED, LOCKING PESSIMISTIC;";

enum class Outcome { kCommitted, kConflict, kFailed };

// The five requests are one transaction, as pgbench's BEGIN ... END: their
// session has no auto commit (it logs in with 2). An auto-commit session
// (Z) made each request a transaction of its own, four durable commits.
bool fiveInOne = true;

// Whether the error tuples ("(<code>, <class>, ...)") name a refused lock
// (a deadlock among them) or a read another transaction changed: the
// failures a client retries.
bool conflict(const std::string& messages) {
  return messages.find("(380, ") != std::string::npos || messages.find("(379, ") != std::string::npos;
}

// One transaction; unless committed, rolled back and the error kept.
Outcome transaction(qvbench::Wire& wire, const Draw& d, bool oneRequest, std::string* error) {
  const std::vector<std::string> text = statements(d);
  std::string reply;
  bool ok = true;
  if (oneRequest) {
    std::string all = "A";
    for (const std::string& statement : text) all += statement + " ";
    reply = wire.ask(all + "COMMIT;");
    ok = listSucceeded(reply);
  } else {
    for (size_t i = 0; ok && i < text.size(); i++) {
      if (i == 1) {
        std::string value, why;
        ok = wire.queryOneValue(text[i], &value, &why);
        if (!ok) reply = why;
      } else {
        reply = wire.ask("A" + text[i] + (i + 1 == text.size() ? " COMMIT;" : ""));
        ok = listSucceeded(reply);
      }
    }
  }
  if (ok) return Outcome::kCommitted;
  *error = reply + " " + wire.ask("9");
  wire.ask("AROLLBACK;");
  return conflict(*error) ? Outcome::kConflict : Outcome::kFailed;
}

struct Run {
  double tps = 0, cpuPerTransaction = 0, waitsPerCommit = 0;
  long committed = 0, failed = 0, retries = 0;
  int64_t deltas = 0;
};

Run runOurs(int port, int clients, double seconds, bool oneRequest, int32_t scale, uint64_t seed) {
  std::vector<Tally> tallies(static_cast<size_t>(clients));
  std::vector<std::unique_ptr<qvbench::Wire>> wires;
  for (int c = 0; c < clients; c++) {
    wires.push_back(std::make_unique<qvbench::Wire>());
    if (!wires.back()->login(port, "TPCB" + std::to_string(c), oneRequest || !fiveInOne))
      die("a client cannot log in");
    const std::string reply = wires.back()->ask(kReadCommitted);
    if (!listSucceeded(reply)) die("SET TRANSACTION failed: " + reply + " " + wires.back()->ask("9"));
  }
  std::atomic<bool> stop{false};
  const double cpuBefore = qvbench::processCpuSeconds(), start = qvbench::now();
  const uint64_t waitsBefore = qvptPendingWaits();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++)
    threads.emplace_back([&, c] {
      std::mt19937_64 random(seed * 1000 + uint64_t(c));
      Tally& tally = tallies[size_t(c)];
      while (!stop.load(std::memory_order_relaxed)) {
        const Draw d = draw(random, scale);
        std::string error;
        Outcome outcome = transaction(*wires[size_t(c)], d, oneRequest, &error);
        while (outcome == Outcome::kConflict && !stop.load(std::memory_order_relaxed)) {
          tally.retries++;
          outcome = transaction(*wires[size_t(c)], d, oneRequest, &error);
        }
        if (outcome == Outcome::kCommitted) {
          tally.committed++;
          tally.deltas += d.delta;
        } else if (tally.failed++ == 0) {
          tally.firstError = error;
        }
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  const double wall = qvbench::now() - start, cpu = qvbench::processCpuSeconds() - cpuBefore;
  const uint64_t waits = qvptPendingWaits() - waitsBefore;
  Run run;
  for (const Tally& tally : tallies) {
    run.committed += tally.committed;
    run.failed += tally.failed;
    run.retries += tally.retries;
    run.deltas += tally.deltas;
    if (tally.failed) fprintf(stderr, "  a transaction failed (%ld of them): %s\n", tally.failed, tally.firstError.c_str());
  }
  run.tps = double(run.committed) / wall;
  run.cpuPerTransaction = run.committed ? cpu / double(run.committed) : 0;
  run.waitsPerCommit = run.committed ? double(waits) / double(run.committed) : 0;
  return run;
}

int64_t oursValue(qvbench::Wire& wire, const std::string& sql, bool decimal) {
  std::string value, why;
  int64_t number = 0;
  if (!wire.queryOneValue(sql, &value, &why)) die(sql + " failed: " + why);
  if (!qvbench::batchWholeNumber(value, decimal, &number)) {
    std::string hex;
    for (unsigned char byte : value) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
    die(sql + " gave a value not read as an integer: " + hex);
  }
  return number;
}

void checkOurs(int port, long committed, int64_t deltas) {
  qvbench::Wire wire;
  if (!wire.login(port, "CHECK")) die("the checking client cannot log in");
  // Sums and COUNT(*) are DECIMAL: read as integers they were right only
  // below 65,536 (one digit word), until history grew past that.
  const int64_t accounts = oursValue(wire, "SELECT SUM(abalance) FROM accounts;", true),
                tellers = oursValue(wire, "SELECT SUM(tbalance) FROM tellers;", true),
                branches = oursValue(wire, "SELECT SUM(bbalance) FROM branches;", true),
                history = oursValue(wire, "SELECT COUNT(*) FROM history;", true);
  printf("check quernvale: sums of balances %lld / %lld / %lld (committed deltas %lld), history %lld rows "
         "(committed %ld): %s\n",
         (long long)accounts, (long long)tellers, (long long)branches, (long long)deltas, (long long)history,
         committed,
         accounts == deltas && tellers == deltas && branches == deltas && history == committed ? "right" : "WRONG");
}

// ---- The in-process server ----

struct Server {
  std::thread thread;
  int port = 0;
};

void startServer(Server& s, const std::string& root) {
  const std::string logPath = root + "/Databases/bench.qv.log";
  qvsrvSetRunFunction(qvsrvRun);
  qvacInstallServices();
  s.thread = std::thread([] {
    ksthInitializeMain();
    qvsrvDestroy(qvsrvOpen("bench", 0, "", "", -1, 0, 0, nullptr));
  });
  for (int i = 0; i < 60000 && !s.port; i++) {
    const std::string log = qvbench::readText(logPath);
    const size_t at = log.find("Listening on port ");
    if (at != std::string::npos) s.port = atoi(log.c_str() + at + 18);
    if (!s.port) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!s.port) die("the server does not listen: " + qvbench::readText(logPath));
}

void stopServer(Server& s) {
  qvbench::Wire wire;
  if (!wire.login(s.port, "STOP") || wire.ask("1") != "00000") die("the server does not stop");
  s.thread.join();
}

// ---- PostgreSQL ----

std::string pgbench(const qvbench::Cluster& pg, const std::string& arguments) {
  return qvbench::asOwner(std::string(qvbench::kPostgres) + "/pgbench -h " + pg.folder + " -U bench " + arguments +
                          " postgres");
}

long numberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? -1 : atol(text.c_str() + at + label.size());
}

Run runPostgres(const qvbench::Cluster& pg, const std::string& folder, int clients, double seconds) {
  const std::string out = folder + "/pgbench.out";
  const double clusterBefore = qvbench::clusterCpuSeconds(qvbench::PgCluster{pg.folder, "", ""});
  const qvbench::Ran ran = qvbench::runProgram(
      {"/bin/sh", "-c",
       pgbench(pg, "-M simple -n --max-tries=0 -c " + std::to_string(clients) + " -j " + std::to_string(clients) +
                       " -T " + std::to_string(int(seconds)))},
      out);
  const double clusterCpu = qvbench::clusterCpuSeconds(qvbench::PgCluster{pg.folder, "", ""}) - clusterBefore;
  const std::string text = qvbench::readText(out);
  Run run;
  run.committed = numberAfter(text, "number of transactions actually processed: ");
  run.failed = std::max(0L, numberAfter(text, "number of failed transactions: "));
  run.retries = std::max(0L, numberAfter(text, "total number of retries: "));
  const size_t tps = text.find("tps = ");
  if (ran.status != 0 || run.committed < 0 || tps == std::string::npos) die("pgbench: " + text);
  run.tps = atof(text.c_str() + tps + 6);
  run.cpuPerTransaction = run.committed ? (clusterCpu + ran.cpu) / double(run.committed) : 0;
  return run;
}

std::string psqlValue(const qvbench::Cluster& pg, const std::string& sql) {
  return qvbench::shellOutput(qvbench::asOwner(std::string(qvbench::kPostgres) + "/psql -X -A -t -h " + pg.folder +
                                               " -U bench -d postgres -c \"" + sql + "\" 2>&1"));
}

void checkPostgres(const qvbench::Cluster& pg, long committed) {
  const long long accounts = atoll(psqlValue(pg, "SELECT SUM(abalance) FROM pgbench_accounts").c_str()),
                  tellers = atoll(psqlValue(pg, "SELECT SUM(tbalance) FROM pgbench_tellers").c_str()),
                  branches = atoll(psqlValue(pg, "SELECT SUM(bbalance) FROM pgbench_branches").c_str()),
                  deltas = atoll(psqlValue(pg, "SELECT COALESCE(SUM(delta), 0) FROM pgbench_history").c_str()),
                  history = atoll(psqlValue(pg, "SELECT COUNT(*) FROM pgbench_history").c_str());
  printf("check postgresql: sums of balances %lld / %lld / %lld (deltas in history %lld), history %lld rows "
         "(committed %ld): %s\n",
         accounts, tellers, branches, deltas, history, committed,
         accounts == deltas && tellers == deltas && branches == deltas && history == committed ? "right" : "WRONG");
}

// ---- Report ----

// The run's folder goes at any exit, failures too (it is held statically).
struct FolderRemover {
  std::string path;
  ~FolderRemover() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

struct Side {
  const char* name;
  std::vector<Run> runs;
};

double medianOf(const Side& side, double Run::*field) {
  std::vector<double> values;
  for (const Run& run : side.runs) values.push_back(run.*field);
  return qvbench::median(values);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : 10;
  const int rounds = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 3;
  const int32_t scale = argc > 3 && atoi(argv[3]) > 0 ? atoi(argv[3]) : 10;
  if (getenv("QV_TEST_NO_DATA_SYNC")) die("QV_TEST_NO_DATA_SYNC is set: commits would not be durable");
  ksInitialize();
  ksthInitializeMain();
  kssInitialize();
  static const FolderRemover remover{qvbench::makeInstallRoot("qvbench-tpcb-")};
  const std::string& root = remover.path;
  for (const char* folder : {"/Backups", "/Backups/bench.qv", "/TransactionLogs"}) mkdir((root + folder).c_str(), 0755);
  printf("%s: scale %d, %.0f s a run, %d rounds; load before: %s\n", kProgram, scale, seconds, rounds,
         qvbench::machineLoad().c_str());
  fflush(stdout);
  qvbench::loadTpcbDatabase(kProgram, root, scale);
  Server server;
  startServer(server, root);

  enum { kOne, kFive, kPg, kSides };
  const char* only = getenv("QV_TPCB_ONLY");
  const int onlySide = !only ? -1 : std::string(only) == "one" ? kOne : std::string(only) == "five" ? kFive : -2;
  if (onlySide == -2) die("QV_TPCB_ONLY is one or five");
  // Static, so that a failure's exit() stops the cluster too. Not started
  // for one side of ours alone. The load is checkpointed before any run, so
  // that its writes do not land behind whichever run comes first.
  static std::optional<qvbench::Cluster> cluster;
  if (onlySide < 0) {
    cluster.emplace(true);
    if (!cluster->up) die("PostgreSQL 15 could not be started");
    const std::string init = qvbench::shellOutput(pgbench(*cluster, "-i -q -s " + std::to_string(scale)) + " 2>&1");
    if (init.find("done") == std::string::npos) die("pgbench -i: " + init);
    psqlValue(*cluster, "CHECKPOINT");
  }
  fiveInOne = getenv("QV_TPCB_FIVE_AUTO_COMMIT") == nullptr;
  long committed[kSides] = {0, 0, 0};
  int64_t deltas = 0;
  for (int clients : kClientCounts) {
    if (getenv("QV_TPCB_CLIENTS") && atoi(getenv("QV_TPCB_CLIENTS")) != clients) continue;
    Side sides[kSides] = {{"quernvale, one A request", {}},
                          {fiveInOne ? "quernvale, five requests" : "quernvale, five, auto commit", {}},
                          {"pgbench -M simple", {}}};
    for (int round = 0; round < rounds; round++)
      for (int s = 0; s < kSides; s++) {
        const int side = (s + round) % kSides;
        if (onlySide >= 0 && side != onlySide) continue;
        const uint64_t seed = uint64_t(clients * 100 + round * kSides + side);
        Run run = side == kPg ? runPostgres(*cluster, root, clients, seconds)
                              : runOurs(server.port, clients, seconds, side == kOne, scale, seed);
        committed[side] += run.committed;
        if (side != kPg) deltas += run.deltas;
        sides[side].runs.push_back(run);
      }
    if (onlySide >= 0) {
      const Side& side = sides[onlySide];
      printf("%d client%s, %s alone, median of %d runs of %.0f s (load %s): %.1f tps  CPU %.1f us a transaction\n",
             clients, clients > 1 ? "s" : "", side.name, rounds, seconds, qvbench::machineLoad().c_str(),
             medianOf(side, &Run::tps), medianOf(side, &Run::cpuPerTransaction) * 1e6);
      continue;
    }
    const double pgTps = medianOf(sides[kPg], &Run::tps);
    printf("%d client%s, medians of %d runs of %.0f s (load %s):\n", clients, clients > 1 ? "s" : "", rounds, seconds,
           qvbench::machineLoad().c_str());
    for (const Side& side : sides) {
      long failed = 0, retries = 0;
      for (const Run& run : side.runs) failed += run.failed, retries += run.retries;
      printf("  %-26s %8.1f tps  CPU %7.1f us a transaction  failed %ld  retries %ld", side.name,
             medianOf(side, &Run::tps), medianOf(side, &Run::cpuPerTransaction) * 1e6, failed, retries);
      if (&side != &sides[kPg])
        printf("  waits %.2f a commit  (%.2fx PostgreSQL's tps)", medianOf(side, &Run::waitsPerCommit),
               medianOf(side, &Run::tps) / pgTps);
      printf("\n");
    }
    fflush(stdout);
  }
  checkOurs(server.port, committed[kOne] + committed[kFive], deltas);
  if (onlySide < 0) checkPostgres(*cluster, committed[kPg]);
  printf("load after: %s\n", qvbench::machineLoad().c_str());
  stopServer(server);
  return 0;
}
