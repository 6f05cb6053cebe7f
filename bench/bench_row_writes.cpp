// Rows written to a stored table through transactions, against SQLite
// doing the same on the same disk:
//   (a) one-row insert transactions, each durable when its commit returns:
//       quernvale: begin (level 2, optimistic), open the table, insert one
//                  row (INT, VARCHAR(100) kept out of the row, CHAR(20)
//                  NORMALIZE), commit; the database keeps no transaction log;
//       sqlite:    WAL mode, synchronous=FULL, one INSERT of the same three
//                  values per transaction (autocommit).
//   (b) 1,000,000 inserts in one transaction, not synced:
//       quernvale: one level-3 transaction of discipline 2 (rows written
//                  through as they are released), then commit;
//       sqlite:    synchronous=OFF, BEGIN, 1,000,000 INSERTs through one
//                  prepared statement, COMMIT.
// Sides alternate in rounds (the order turns each round); figures are the
// medians of the rounds, by wall clock and by the process's CPU time (the
// machine is shared). fsync and fdatasync are interposed and counted for
// both sides, so (a) shows that both sync each commit. The load average is
// printed before and after. Files are made in TMPDIR (or /tmp).
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BenchSalesRows.h"
#include "BenchSyncCount.h"
#include "IOStorage.h"
#include "IOSystemDescr.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVTDatabase.h"
#include "QVTKinds.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

using qvbench::syncCalls;

namespace {

constexpr int kRounds = 5;
constexpr int kBulkRounds = 3;
constexpr double kSeconds = 1.0;
constexpr uint32_t kBulkRows = 1000000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_row_writes: %s\n", what.c_str());
  std::exit(1);
}

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class Quernvale {
 public:
  explicit Quernvale(const std::string& folder) {
    char* message = nullptr;
    IOSystem* system = ioCreateSystem((folder + "/Sales").c_str(), IOServerUserMagic, nullptr, 0, &message);
    if (!system) die(message ? message : "cannot create the database");
    database_ = qvtNewDatabase(system, QVTAccessReadWrite);
    QVTTransaction* t = qvtBeginTransaction(database_, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    QVTTableHandle* h = qvtCreateTable(t, qvbench::salesLayout(), 0, 0, 0, 0, 0);
    if (!h) die("cannot create the table");
    table_ = h->tableId;
    if (qvtCommitTransaction(t) != 0) die("create commit failed");
  }
  ~Quernvale() { qvtReleaseDatabase(database_); }

  void oneRowTransaction(uint32_t i) {
    QVTTransaction* t = qvtBeginTransaction(database_, 2, QVTAccessReadWrite, QVTDisciplineOptimistic, nullptr,
                                            nullptr);
    qvbench::insertSalesRow(qvtOpenTable(t, table_, 1), i);
    if (qvtCommitTransaction(t) != 0) die("commit failed");
  }
  void bulk(uint32_t count) {
    QVTTransaction* t = qvtBeginTransaction(database_, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    QVTTableHandle* h = qvtOpenTable(t, table_, 1);
    for (uint32_t i = 0; i < count; ++i) qvbench::insertSalesRow(h, i);
    if (qvtCommitTransaction(t) != 0) die("bulk commit failed");
  }

 private:
  QVTDatabase* database_ = nullptr;
  uint32_t table_ = 0;
};

class Sqlite {
 public:
  Sqlite(const std::string& folder, const char* settings) {
    if (sqlite3_open((folder + "/sqlite.db").c_str(), &db_) != SQLITE_OK) die("cannot open SQLite");
    exec(settings);
    exec("CREATE TABLE t(a INTEGER, b VARCHAR(100), c CHAR(20))");
    if (sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?, ?, ?)", -1, &insert_, nullptr) != SQLITE_OK)
      die("SQLite prepare failed");
  }
  ~Sqlite() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      die(std::string("SQLite: ") + sqlite3_errmsg(db_));
  }
  void insert(uint32_t i) {
    const qvbench::SalesValues v(i);
    sqlite3_bind_int64(insert_, 1, i);
    sqlite3_bind_text(insert_, 2, v.name, int(v.nameLength), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 3, v.group, int(v.groupLength), SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) die(std::string("SQLite insert: ") + sqlite3_errmsg(db_));
    sqlite3_reset(insert_);
  }
  void bulk(uint32_t count) {
    exec("BEGIN");
    for (uint32_t i = 0; i < count; ++i) insert(i);
    exec("COMMIT");
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

struct Figure {
  double perSecondWall = 0, perSecondCpu = 0, syncsPerUnit = 0;
};

// Runs work(i) for kSeconds of wall time; work counts units of itself.
Figure timed(const std::function<void(uint32_t)>& work, double seconds, uint32_t unitsPerCall) {
  const uint64_t syncs = syncCalls.load();
  const double cpu = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  uint32_t calls = 0;
  double wall = 0;
  do {
    work(calls++);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (wall < seconds);
  const double units = double(calls) * unitsPerCall;
  return {units / wall, units / (cpuSeconds() - cpu), double(syncCalls.load() - syncs) / units};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void printLoad(const char* when) {
  double load[3] = {};
  if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

void report(const char* what, const char* unit, const std::vector<Figure>& ours, const std::vector<Figure>& theirs) {
  auto pick = [](const std::vector<Figure>& f, double Figure::*m) {
    std::vector<double> v;
    for (const Figure& x : f) v.push_back(x.*m);
    return median(v);
  };
  const double ow = pick(ours, &Figure::perSecondWall), tw = pick(theirs, &Figure::perSecondWall);
  const double oc = pick(ours, &Figure::perSecondCpu), tc = pick(theirs, &Figure::perSecondCpu);
  std::printf("%s\n  wall: quernvale %10.0f %s/s  sqlite %10.0f %s/s  ratio %.2fx\n", what, ow, unit, tw, unit, ow / tw);
  std::printf("  cpu:  quernvale %10.0f %s/s  sqlite %10.0f %s/s  ratio %.2fx\n", oc, unit, tc, unit, oc / tc);
  std::printf("  syncs per %s: quernvale %.2f  sqlite %.2f\n", unit, pick(ours, &Figure::syncsPerUnit),
              pick(theirs, &Figure::syncsPerUnit));
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_row_writes." + std::to_string(getpid());
  std::filesystem::create_directories(base);
  printLoad("before");
  std::printf("(ratios: quernvale's rate over sqlite's; above 1 is ahead)\n");

  std::vector<Figure> ours, theirs;
  {
    std::filesystem::create_directories(base + "/q");
    std::filesystem::create_directories(base + "/s");
    Quernvale q(base + "/q");
    Sqlite s(base + "/s", "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    uint32_t next = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto a = [&] { ours.push_back(timed([&](uint32_t) { q.oneRowTransaction(next++); }, kSeconds, 1)); };
      auto b = [&] { theirs.push_back(timed([&](uint32_t i) { s.insert(i); }, kSeconds, 1)); };
      if (round % 2) { b(); a(); } else { a(); b(); }
    }
  }
  report("(a) one-row insert transactions, durable commits", "commit", ours, theirs);

  ours.clear();
  theirs.clear();
  for (int round = 0; round < kBulkRounds; ++round) {
    const std::string folder = base + "/bulk" + std::to_string(round);
    std::filesystem::create_directories(folder + "/q");
    std::filesystem::create_directories(folder + "/s");
    auto a = [&] {
      Quernvale q(folder + "/q");
      ours.push_back(timed([&](uint32_t) { q.bulk(kBulkRows); }, 0, kBulkRows));
    };
    auto b = [&] {
      Sqlite s(folder + "/s", "PRAGMA synchronous=OFF;");
      theirs.push_back(timed([&](uint32_t) { s.bulk(kBulkRows); }, 0, kBulkRows));
    };
    if (round % 2) { b(); a(); } else { a(); b(); }
    std::filesystem::remove_all(folder);
  }
  report("(b) 1,000,000 inserts in one transaction", "row", ours, theirs);
  printLoad("after");
  std::filesystem::remove_all(base);
  return 0;
}
