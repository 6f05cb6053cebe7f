// Begin and commit of transactions that change nothing, from 1, 2, 4 and 8
// threads at once.
//
//   ours:     qvtBeginTransaction (level 1, read-write, optimistic) and
//             qvtCommitTransaction on one database object over a database
//             file, which every thread shares (its lists of open
//             transactions and its counter of transaction numbers).
//   logged:   the same on a second database object that keeps a
//             transaction log, as a server's does: a read-write
//             transaction gets its log text at begin.
//   baseline: SQLite's prepared BEGIN and COMMIT on an in-memory database
//             holding one table, a connection per thread (opened without
//             SQLite's own mutexes, as each is used by one thread).
//   snapshot: qvtBeginTransaction at the snapshot level (read-only, sees the
//             committed state as of its begin) and qvtCommitTransaction on
//             the first database object.
//   sqlite read: SQLite's read transaction beside it: BEGIN, a prepared
//             SELECT of the (empty) table, which is what makes SQLite take
//             its read snapshot, and COMMIT.
// Neither side writes anything. Runs alternate between the sides and the
// thread counts, so a change of the machine's load falls on both alike;
// each figure is the median of its runs. The rate is of the clock (pairs a
// second over all threads), the CPU figure is the threads' own time per
// pair. Run on an idle machine where possible and report `uptime` beside it:
// on a busy one the threads wait for cores and the rate cannot scale, while
// the CPU a pair still shows whether threads slow each other down.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <string>
#include <vector>

#include "BenchDatabase.h"
#include "KSThread.h"
#include "KSZone.h"
#include "KSFile.h"
#include "QVTDatabase.h"
#include "QVTLogWriter.h"
#include "QVTTransaction.h"

namespace {

constexpr int kPairsPerThread = 200000;
constexpr int kRuns = 7;
constexpr int kThreadCounts[] = {1, 2, 4, 8};

int64_t threadCpuNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What a thread's loop runs.
enum class Loop { kOurs, kSnapshot, kSqlite, kSqliteRead };

struct Run {
  Loop loop;
  QVTDatabase* database;
  std::latch* ready;
  std::latch* start;
  std::latch* done;
  std::latch* finished;
  std::atomic<int64_t> cpuNanoseconds{0};
  std::atomic<int> failures{0};
};

void oursLoop(Run* run) {
  const bool snapshot = run->loop == Loop::kSnapshot;
  const uint32_t isolation = snapshot ? QVTIsolationSnapshot : 1;
  const uint32_t access = snapshot ? QVTAccessReadOnly : QVTAccessReadWrite;
  run->ready->count_down();
  run->start->wait();
  const int64_t began = threadCpuNanoseconds();
  for (int i = 0; i < kPairsPerThread; i++) {
    QVTTransaction* t = qvtBeginTransaction(run->database, isolation, access, 0, nullptr, nullptr);
    if (!t || qvtCommitTransaction(t) != 0) run->failures++;
  }
  run->cpuNanoseconds += threadCpuNanoseconds() - began;
  run->done->count_down();
}

void sqliteLoop(Run* run) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(a INTEGER, b TEXT)", nullptr, nullptr, nullptr);
  sqlite3_stmt *begin = nullptr, *commit = nullptr, *read = nullptr;
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  if (run->loop == Loop::kSqliteRead) sqlite3_prepare_v2(db, "SELECT a FROM t", -1, &read, nullptr);
  run->ready->count_down();
  run->start->wait();
  const int64_t began = threadCpuNanoseconds();
  for (int i = 0; i < kPairsPerThread; i++) {
    if (sqlite3_step(begin) != SQLITE_DONE) run->failures++;
    sqlite3_reset(begin);
    if (read) {
      if (sqlite3_step(read) != SQLITE_DONE) run->failures++;
      sqlite3_reset(read);
    }
    if (sqlite3_step(commit) != SQLITE_DONE) run->failures++;
    sqlite3_reset(commit);
  }
  run->cpuNanoseconds += threadCpuNanoseconds() - began;
  run->done->count_down();
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  sqlite3_finalize(read);
  sqlite3_close(db);
}

void* worker(void* argument) {
  auto* run = static_cast<Run*>(argument);
  if (run->loop == Loop::kOurs || run->loop == Loop::kSnapshot)
    oursLoop(run);
  else
    sqliteLoop(run);
  run->finished->count_down();
  return nullptr;
}

struct Figure {
  double rate;        // pairs a second, all threads together
  double cpuPerPair;  // nanoseconds of the threads' own time
};

Figure measure(Loop loop, QVTDatabase* database, int threads) {
  std::latch ready(threads), start(1), done(threads), finished(threads);
  Run run{loop, database, &ready, &start, &done, &finished};
  for (int t = 0; t < threads; t++) ksthCreate(worker, &run);
  ready.wait();
  const auto began = std::chrono::steady_clock::now();
  start.count_down();
  done.wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  finished.wait();
  if (run.failures) {
    fprintf(stderr, "%d pairs failed\n", run.failures.load());
    exit(1);
  }
  const double pairs = double(threads) * kPairsPerThread;
  return {pairs / seconds, double(run.cpuNanoseconds.load()) / pairs};
}

using qvbench::median;

// The sides in the order of the figures' arrays.
enum Side { kOurs, kLogged, kSqlite, kSnapshot, kSqliteRead, kSides };
const char* const kSideNames[kSides] = {"ours", "logged", "sqlite", "snapshot", "sqlite read"};
constexpr Loop kSideLoops[kSides] = {Loop::kOurs, Loop::kOurs, Loop::kSqlite, Loop::kSnapshot, Loop::kSqliteRead};

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  qvbench::BenchDatabase bench, loggedBench;
  const std::string logFolder = qvbench::makeWorkFolder("bench_transactions_log.");
  uint8_t phaseContext[32] = {};
  const uint32_t identifier[3] = {1, 2, 3};
  QVTDatabase* logged = loggedBench.database;
  logged->log = qvttlOpenLog(identifier, (logFolder + "/Bench").c_str(), "bench", "bench", 0, phaseContext,
                             sizeof phaseContext, nullptr, logFolder.c_str(), 1, ~uint64_t(0));
  if (!logged->log) {
    fprintf(stderr, "cannot open the transaction log in %s\n", logFolder.c_str());
    return 1;
  }

  constexpr int kCounts = sizeof kThreadCounts / sizeof kThreadCounts[0];
  std::vector<double> rate[kSides][kCounts], cpu[kSides][kCounts];
  for (int r = 0; r < kRuns; r++)
    for (int c = 0; c < kCounts; c++)
      for (int turn = 0; turn < kSides; turn++) {
        // Rotate which side goes first, so none always runs warm.
        const auto side = Side((turn + r) % kSides);
        const Figure f = measure(kSideLoops[side], side == kLogged ? logged : bench.database, kThreadCounts[c]);
        rate[side][c].push_back(f.rate);
        cpu[side][c].push_back(f.cpuPerPair);
      }

  printf("Begin + commit of an unchanged transaction, %d pairs a thread, medians of %d interleaved runs\n",
         kPairsPerThread, kRuns);
  struct Table {
    Side side, baseline;
    const char* title;
  };
  for (const Table& table : {Table{kOurs, kSqlite, "ours, no transaction log"},
                             Table{kLogged, kSqlite, "ours with a transaction log (logged)"},
                             Table{kSnapshot, kSqliteRead, "snapshot readers beside SQLite's read transaction"}}) {
    printf("%s:\n", table.title);
    printf("%7s  %14s %14s %7s   %12s %12s %7s\n", "threads", "ours pairs/s", "sqlite pairs/s", "ratio",
           "ours cpu ns", "sqlite cpu ns", "ratio");
    for (int c = 0; c < kCounts; c++) {
      const double ourRate = median(rate[table.side][c]), theirRate = median(rate[table.baseline][c]);
      const double ourCpu = median(cpu[table.side][c]), theirCpu = median(cpu[table.baseline][c]);
      printf("%7d  %14.0f %14.0f %7.2f   %12.1f %12.1f %7.2f\n", kThreadCounts[c], ourRate, theirRate,
             ourRate / theirRate, ourCpu, theirCpu, ourCpu / theirCpu);
    }
  }
  printf("(rate ratio: ours over SQLite, above 1 is faster; cpu ratio: ours over SQLite, below 1 is cheaper)\n");
  const auto printOverOneThread = [&](const char* title, std::vector<double> (&figures)[kSides][kCounts]) {
    printf("%s over one thread's:\n", title);
    for (int side = 0; side < kSides; side++) {
      printf("  %-11s", kSideNames[side]);
      for (int c = 0; c < kCounts; c++)
        printf("  %d: %.2f", kThreadCounts[c], median(figures[side][c]) / median(figures[side][0]));
      printf("\n");
    }
  };
  printOverOneThread("Scaling of the total rate", rate);
  printOverOneThread("CPU a pair", cpu);

  qvttlStopLog(logged->log);
  qvttlCloseLog(logged->log);
  logged->log = nullptr;
  ksfRemoveDirectory(logFolder.c_str(), 1, 1);
  return 0;
}
