// Begin and commit of transactions that change nothing, from 1, 2, 4 and 8
// threads at once.
//
//   ours:     qvtBeginTransaction (level 1, read-write, optimistic) and
//             qvtCommitTransaction on one database object over a database
//             file, which every thread shares (its lists of open
//             transactions and its counter of transaction numbers).
//   baseline: SQLite's prepared BEGIN and COMMIT on an in-memory database
//             holding one table, a connection per thread (opened without
//             SQLite's own mutexes, as each is used by one thread).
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
#include "QVTDatabase.h"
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

struct Run {
  bool ours;
  QVTDatabase* database;
  std::latch* ready;
  std::latch* start;
  std::latch* done;
  std::latch* finished;
  std::atomic<int64_t> cpuNanoseconds{0};
  std::atomic<int> failures{0};
};

void oursLoop(Run* run) {
  run->ready->count_down();
  run->start->wait();
  const int64_t began = threadCpuNanoseconds();
  for (int i = 0; i < kPairsPerThread; i++) {
    QVTTransaction* t = qvtBeginTransaction(run->database, 1, QVTAccessReadWrite, 0, nullptr, nullptr);
    if (!t || qvtCommitTransaction(t) != 0) run->failures++;
  }
  run->cpuNanoseconds += threadCpuNanoseconds() - began;
  run->done->count_down();
}

void sqliteLoop(Run* run) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(a INTEGER, b TEXT)", nullptr, nullptr, nullptr);
  sqlite3_stmt *begin = nullptr, *commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  run->ready->count_down();
  run->start->wait();
  const int64_t began = threadCpuNanoseconds();
  for (int i = 0; i < kPairsPerThread; i++) {
    if (sqlite3_step(begin) != SQLITE_DONE) run->failures++;
    sqlite3_reset(begin);
    if (sqlite3_step(commit) != SQLITE_DONE) run->failures++;
    sqlite3_reset(commit);
  }
  run->cpuNanoseconds += threadCpuNanoseconds() - began;
  run->done->count_down();
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  sqlite3_close(db);
}

void* worker(void* argument) {
  auto* run = static_cast<Run*>(argument);
  if (run->ours)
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

Figure measure(bool ours, QVTDatabase* database, int threads) {
  std::latch ready(threads), start(1), done(threads), finished(threads);
  Run run{ours, database, &ready, &start, &done, &finished};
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

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  qvbench::BenchDatabase bench;
  QVTDatabase* database = bench.database;

  constexpr int kCounts = sizeof kThreadCounts / sizeof kThreadCounts[0];
  std::vector<double> rate[2][kCounts], cpu[2][kCounts];
  for (int r = 0; r < kRuns; r++)
    for (int c = 0; c < kCounts; c++)
      for (int side = 0; side < 2; side++) {
        // Alternate which side goes first, so neither always runs warm.
        const bool ours = (side == 0) == (r % 2 == 0);
        const Figure f = measure(ours, database, kThreadCounts[c]);
        rate[ours ? 0 : 1][c].push_back(f.rate);
        cpu[ours ? 0 : 1][c].push_back(f.cpuPerPair);
      }

  printf("Begin + commit of an unchanged transaction, %d pairs a thread, medians of %d interleaved runs\n",
         kPairsPerThread, kRuns);
  printf("%7s  %14s %14s %7s   %12s %12s %7s\n", "threads", "ours pairs/s", "sqlite pairs/s", "ratio",
         "ours cpu ns", "sqlite cpu ns", "ratio");
  for (int c = 0; c < kCounts; c++) {
    const double ourRate = median(rate[0][c]), theirRate = median(rate[1][c]);
    const double ourCpu = median(cpu[0][c]), theirCpu = median(cpu[1][c]);
    printf("%7d  %14.0f %14.0f %7.2f   %12.1f %12.1f %7.2f\n", kThreadCounts[c], ourRate, theirRate,
           ourRate / theirRate, ourCpu, theirCpu, ourCpu / theirCpu);
  }
  printf("(rate ratio: ours over SQLite, above 1 is faster; cpu ratio: ours over SQLite, below 1 is cheaper)\n");
  printf("Scaling of the total rate over one thread's:");
  for (int c = 0; c < kCounts; c++)
    printf("  %d: ours %.2f sqlite %.2f", kThreadCounts[c], median(rate[0][c]) / median(rate[0][0]),
           median(rate[1][c]) / median(rate[1][0]));
  printf("\nCPU a pair over one thread's:");
  for (int c = 0; c < kCounts; c++)
    printf("  %d: ours %.2f sqlite %.2f", kThreadCounts[c], median(cpu[0][c]) / median(cpu[0][0]),
           median(cpu[1][c]) / median(cpu[1][0]));
  printf("\n");

  return 0;
}
