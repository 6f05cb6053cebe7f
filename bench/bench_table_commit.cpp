// One-row insert transactions into 1,000-row tables, every commit durable,
// against SQLite doing the same on the same disk, in one run:
//   quernvale:     begin (level 2, optimistic), open the table, insert one
//                  row (INT, VARCHAR(100) kept out of the row, CHAR(20)
//                  NORMALIZE), commit; without the transaction log, and with
//                  it (the statement text logged, "transactions.log" synced
//                  before the commit is reported), with sync-commit on
//                  (every description synced) and off (as the server sets
//                  it with the log: the log is the commit point);
//   cached:        the same three on the caching driver the server opens its
//                  database with by default (the plain driver above is what
//                  a program of the table layer gets unless it asks).
//   sqlite:        WAL mode, synchronous=FULL, a connection per thread (busy
//                  timeout 10 s), one INSERT of the same three values per
//                  transaction (autocommit).
// Cases: 1 thread; 8 threads each into a table of its own; 8 threads into
// one shared table. Tables start with 1,000 rows.
// fsync and fdatasync are interposed and counted for every side, and so
// are the calls that move a file's bytes or ask for room (pread, pwrite,
// pwritev, write, fstatfs and fstatvfs, each form): "calls/commit" is those
// and the syncs. CPU is the process's (every thread's) per commit. The
// sides alternate in rounds (the order turns each round); figures are the
// medians of the rounds. The load
// average is printed before and after. Files are made in TMPDIR (or /tmp).
// BENCH_ROUNDS and BENCH_SECONDS change the rounds (3) and the seconds a
// side runs in each (1); BENCH_ONLY="c,s" runs case c and side s alone
// (digits, from 0: for a profiler).
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSalesRows.h"
#include "BenchSyncCount.h"
#include "BenchTiming.h"
#include "IOStorage.h"
#include "IOSystemDescr.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSFile.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTKinds.h"
#include "QVTLogWriter.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVServerSettings.h"

using qvbench::syncCalls;

// The calls counted beside the syncs, interposed as BenchSyncCount.h does.
std::atomic<uint64_t> fileCalls{0};

template <typename Real>
Real realCall(const char* name) {
  return reinterpret_cast<Real>(dlsym(RTLD_NEXT, name));
}

#define BENCH_COUNTED(ret, name, params, args)                                     \
  extern "C" ret name params {                                                   \
    static auto real = realCall<ret(*) params>(#name);                            \
    fileCalls.fetch_add(1, std::memory_order_relaxed);                           \
    return real args;                                                            \
  }
BENCH_COUNTED(ssize_t, pread, (int f, void* b, size_t n, off_t o), (f, b, n, o))
BENCH_COUNTED(ssize_t, pread64, (int f, void* b, size_t n, off64_t o), (f, b, n, o))
BENCH_COUNTED(ssize_t, pwrite, (int f, const void* b, size_t n, off_t o), (f, b, n, o))
BENCH_COUNTED(ssize_t, pwrite64, (int f, const void* b, size_t n, off64_t o), (f, b, n, o))
BENCH_COUNTED(ssize_t, pwritev, (int f, const struct iovec* v, int n, off_t o), (f, v, n, o))
BENCH_COUNTED(ssize_t, pwritev64, (int f, const struct iovec* v, int n, off64_t o), (f, v, n, o))
BENCH_COUNTED(ssize_t, write, (int f, const void* b, size_t n), (f, b, n))
BENCH_COUNTED(int, fstatfs, (int f, struct statfs* s), (f, s))
BENCH_COUNTED(int, fstatfs64, (int f, struct statfs64* s), (f, s))
BENCH_COUNTED(int, fstatvfs, (int f, struct statvfs* s), (f, s))
BENCH_COUNTED(int, fstatvfs64, (int f, struct statvfs64* s), (f, s))
#undef BENCH_COUNTED

namespace {

constexpr int kThreads = 8;
constexpr uint32_t kTableRows = 1000;
constexpr int kSharedTable = kThreads;  // tables 0-7 are the threads' own
const uint32_t kId[3] = {1, 2, 3};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_table_commit: %s\n", what.c_str());
  std::exit(1);
}

double processCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int envInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

class Quernvale {
 public:
  // driver: 0 the plain file driver (a table-layer program's default), else
  // the caching driver with that many MB (the server's default).
  Quernvale(const std::string& folder, int driver) : logs_(folder + "/logs") {
    char* message = nullptr;
    ksfMakeDirectory(folder.c_str());
    system_ = ioCreateSystem((folder + "/Sales").c_str(), IOServerUserMagic, nullptr, driver, &message);
    if (!system_) die(message ? message : "cannot create the database");
    database_ = qvtNewDatabase(system_, QVTAccessReadWrite);
    for (uint32_t& table : tables_) {
      QVTTransaction* t = begin(3, QVTDisciplineLocking);
      QVTTableHandle* h = qvtCreateTable(t, qvbench::salesLayout(), 0, 0, 0, 0, 0);
      if (!h) die("cannot create a table");
      table = h->tableId;
      for (uint32_t i = 0; i < kTableRows; ++i) qvbench::insertSalesRow(h, i);
      if (qvtCommitTransaction(t) != 0) die("create commit failed");
    }
    ksfMakeDirectory(logs_.c_str());
    log_ = qvttlOpenLog(kId, "Sales.qv", "host", "7.2", uint32_t(IOTransactionVersion(system_)),
                        IOPhaseContext(system_), 32, nullptr, logs_.c_str(), 1, ~uint64_t(0));
    if (!log_) die("cannot open the transaction log");
  }
  ~Quernvale() {
    database_->log = nullptr;
    qvttlCloseLog(log_);
    qvtReleaseDatabase(database_);
  }
  // Between rounds only: no transaction is running. syncCommitOff: the
  // server's setting with the log, the log the commit point.
  void setLog(bool on, bool syncCommitOff) {
    database_->log = on ? log_ : nullptr;
    qvtSetSyncCommit(database_, syncCommitOff ? 0 : 1);
  }

  // One durable one-row transaction into table k; false when it was refused
  // (the caller retries).
  bool oneRowTransaction(int k, uint32_t i) {
    QVTTransaction* t = begin(2, QVTDisciplineOptimistic);
    QVTTableHandle* h = qvtOpenTable(t, tables_[k], 1);
    if (!h) die("cannot open the table");
    qvbench::insertSalesRow(h, i);
    char text[96];
    const int length = std::snprintf(text, sizeof text, "INSERT INTO T%d VALUES (%u, 'customer number %u', 'group %u')",
                                     k, i, i, i % 5);
    qvtLogStatement(t, text, uint32_t(length));
    return qvtCommitTransaction(t) == 0;
  }

 private:
  QVTTransaction* begin(uint32_t isolation, uint32_t discipline) {
    QVTTransaction* t = qvtBeginTransaction(database_, isolation, QVTAccessReadWrite, discipline, nullptr, nullptr);
    if (!t) die("cannot begin");
    return t;
  }

  std::string logs_;
  IOSystem* system_ = nullptr;
  QVTDatabase* database_ = nullptr;
  QVTTransactionLog* log_ = nullptr;
  uint32_t tables_[kThreads + 1] = {};
};

class Sqlite {
 public:
  explicit Sqlite(const std::string& folder) {
    const std::string path = folder + "/sqlite.db";
    for (int t = 0; t < kThreads; ++t) {
      if (sqlite3_open(path.c_str(), &connections_[t]) != SQLITE_OK) die("cannot open SQLite");
      sqlite3_busy_timeout(connections_[t], 10000);
      exec(t, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
      if (t == 0) {
        exec(0, "BEGIN");
        for (int k = 0; k <= kThreads; ++k) {
          exec(0, ("CREATE TABLE t" + std::to_string(k) + "(a INTEGER, b VARCHAR(100), c CHAR(20))").c_str());
          for (uint32_t i = 0; i < kTableRows; ++i) {
            const qvbench::SalesValues v(i);
            exec(0, ("INSERT INTO t" + std::to_string(k) + " VALUES(" + std::to_string(i) + ", '" + v.name +
                     "', '" + v.group + "')")
                        .c_str());
          }
        }
        exec(0, "COMMIT");
      }
      for (int k = 0; k <= kThreads; ++k)
        if (sqlite3_prepare_v2(connections_[t], ("INSERT INTO t" + std::to_string(k) + " VALUES(?, ?, ?)").c_str(),
                               -1, &inserts_[t][k], nullptr) != SQLITE_OK)
          die("SQLite prepare failed");
    }
  }
  ~Sqlite() {
    for (int t = 0; t < kThreads; ++t) {
      for (sqlite3_stmt* insert : inserts_[t]) sqlite3_finalize(insert);
      sqlite3_close(connections_[t]);
    }
  }
  bool insert(int thread, int k, uint32_t i) {
    const qvbench::SalesValues v(i);
    sqlite3_stmt* insert = inserts_[thread][k];
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_text(insert, 2, v.name, int(v.nameLength), SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, v.group, int(v.groupLength), SQLITE_STATIC);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (rc != SQLITE_DONE && rc != SQLITE_BUSY) die(std::string("SQLite insert: ") + sqlite3_errmsg(connections_[thread]));
    return rc == SQLITE_DONE;
  }

 private:
  void exec(int t, const char* sql) {
    if (sqlite3_exec(connections_[t], sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      die(std::string("SQLite: ") + sqlite3_errmsg(connections_[t]));
  }
  sqlite3* connections_[kThreads] = {};
  sqlite3_stmt* inserts_[kThreads][kThreads + 1] = {};
};

struct Figure {
  double commitsPerSecond = 0, syncsPerCommit = 0, cpuMicrosPerCommit = 0, refusedPerCommit = 0, callsPerCommit = 0;
};

// threads threads commit for seconds; commit(thread, i) returns false when
// the commit was refused (it is retried with the next i).
Figure run(const std::function<bool(int, uint32_t)>& commit, int threads, double seconds) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<uint64_t> commits{0}, refused{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      if (!ksthCurrent()) ksthInitializeMain();
      uint64_t made = 0, failed = 0;
      uint32_t i = kTableRows + uint32_t(t) * 10000000u;
      while (!go) std::this_thread::yield();
      while (!stop) (commit(t, i++) ? made : failed)++;
      commits += made;
      refused += failed;
    });
  const uint64_t syncs = syncCalls.load(), calls = fileCalls.load();
  const double cpu = processCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& w : workers) w.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double made = double(commits.load());
  if (made == 0) return {};
  const double synced = double(syncCalls.load() - syncs);
  return {made / wall, synced / made, (processCpuSeconds() - cpu) * 1e6 / made, double(refused.load()) / made,
          (synced + double(fileCalls.load() - calls)) / made};
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  const int rounds = envInt("BENCH_ROUNDS", 3);
  const double seconds = envInt("BENCH_SECONDS", 1);
  const std::string folder = qvbench::makeWorkFolder("bench_table_commit.");
  std::printf("One-row insert transactions into 1,000-row tables, every commit durable; %d rounds of %.0f s a side,\n"
              "sides interleaved, medians. Load before: %s\n\n",
              rounds, seconds, qvbench::machineLoad().c_str());
  {
    Quernvale ours(folder + "/plain", 0), served(folder + "/cached", QVSRV_DEFAULT_STORAGE_DRIVER);
    Sqlite sqlite(folder);
    struct Side {
      const char* name;
      std::function<bool(int, int, uint32_t)> commit;  // thread, table, row number
    };
    const Side sides[] = {
        {"quernvale, no log", [&](int, int k, uint32_t i) { return ours.oneRowTransaction(k, i); }},
        {"quernvale, log", [&](int, int k, uint32_t i) { return ours.oneRowTransaction(k, i); }},
        {"qv, log, sync off", [&](int, int k, uint32_t i) { return ours.oneRowTransaction(k, i); }},
        {"cached, no log", [&](int, int k, uint32_t i) { return served.oneRowTransaction(k, i); }},
        {"cached, log", [&](int, int k, uint32_t i) { return served.oneRowTransaction(k, i); }},
        {"cached, sync off", [&](int, int k, uint32_t i) { return served.oneRowTransaction(k, i); }},
        {"sqlite WAL FULL", [&](int t, int k, uint32_t i) { return sqlite.insert(t, k, i); }},
    };
    constexpr int kSides = 7, kSqlite = 6;
    struct Case {
      const char* name;
      int threads;
      bool shared;
    } cases[] = {{"1 thread", 1, false}, {"8 threads, own tables", 8, false}, {"8 threads, one table", 8, true}};
    std::printf("%-22s %-18s %11s %13s %13s %13s %9s %12s\n", "case", "side", "commits/s", "syncs/commit",
                "calls/commit", "CPU us/commit", "refused", "time/sqlite");
    double single[kSides] = {};
    const char* only = std::getenv("BENCH_ONLY");
    if (only && std::strlen(only) != 3) die("BENCH_ONLY: \"case,side\", e.g. 2,2");
    for (const Case& c : cases) {
      if (only && int(&c - cases) != only[0] - '0') continue;
      std::vector<double> rate[kSides], syncs[kSides], calls[kSides], cpu[kSides], refused[kSides];
      for (int round = 0; round < rounds; ++round)
        for (int j = 0; j < kSides; ++j) {
          const int s = (j + round) % kSides;
          if (only && s != only[2] - '0') continue;
          (s < 3 ? ours : served).setLog(s % 3 != 0, s % 3 == 2);
          const Figure f = run(
              [&](int t, uint32_t i) { return sides[s].commit(t, c.shared ? kSharedTable : t, i); }, c.threads,
              seconds);
          rate[s].push_back(f.commitsPerSecond);
          syncs[s].push_back(f.syncsPerCommit);
          calls[s].push_back(f.callsPerCommit);
          cpu[s].push_back(f.cpuMicrosPerCommit);
          refused[s].push_back(f.refusedPerCommit);
        }
      const double theirs = qvbench::median(rate[kSqlite]);
      for (int s = 0; s < kSides; ++s) {
        const double r = qvbench::median(rate[s]);
        if (c.threads == 1) single[s] = r;
        std::printf("%-22s %-18s %11.0f %13.2f %13.2f %13.0f %9.3f %11.2fx\n", c.name, sides[s].name, r,
                    qvbench::median(syncs[s]), qvbench::median(calls[s]), qvbench::median(cpu[s]),
                    qvbench::median(refused[s]), r > 0 ? theirs / r : 0.0);
      }
      if (c.threads > 1)
        for (int s = 0; s < kSides; ++s)
          std::printf("%-22s %-18s %d threads / 1 thread: %.2fx\n", "", sides[s].name, c.threads,
                      single[s] > 0 ? qvbench::median(rate[s]) / single[s] : 0.0);
    }
  }
  std::printf("\nLoad after: %s\n", qvbench::machineLoad().c_str());
  ksfRemoveDirectory(folder.c_str(), 1, 1);
  return 0;
}
