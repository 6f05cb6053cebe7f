// The cost of lock listings to committing transactions: 8 threads begin and
// commit transactions, with and without a lock listing taken every 10 ms.
//
//   with:     8 threads run qvtBeginTransaction (level 1, read-write) and
//             qvtCommitTransaction on one database object while the main
//             thread takes qvtLockListing every 10 ms (under the systems
//             lock and the lock-wait mutex) and frees it.
//   baseline: the same 8 threads and commits, no listing.
// Neither side writes to the database file. Runs alternate between the
// sides; each figure is the median of its runs. The rate is of the clock
// (commits a second over all threads), the CPU figure the committing
// threads' own time per commit. Report `uptime` beside the figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <thread>
#include <vector>

#include "BenchDatabase.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVTDatabase.h"
#include "QVTLockListing.h"
#include "QVTTransaction.h"

namespace {

constexpr int kThreads = 8;
constexpr int kCommitsPerThread = 200000;
constexpr int kRuns = 9;

int64_t threadCpuNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Run {
  QVTDatabase* database;
  std::latch* ready;
  std::latch* start;
  std::latch* finished;
  std::atomic<int> done{0};
  std::atomic<int64_t> cpuNanoseconds{0};
  std::atomic<int> failures{0};
};

void* committer(void* argument) {
  auto* run = static_cast<Run*>(argument);
  run->ready->count_down();
  run->start->wait();
  const int64_t began = threadCpuNanoseconds();
  for (int i = 0; i < kCommitsPerThread; i++) {
    QVTTransaction* t = qvtBeginTransaction(run->database, 1, QVTAccessReadWrite, 0, nullptr, nullptr);
    if (!t || qvtCommitTransaction(t) != 0) run->failures++;
  }
  run->cpuNanoseconds += threadCpuNanoseconds() - began;
  run->done++;
  run->finished->count_down();
  return nullptr;
}

struct Figure {
  double rate;          // commits a second, all threads together
  double cpuPerCommit;  // nanoseconds of the committing threads' own time
  int listings;
};

Figure measure(QVTDatabase* database, bool listing) {
  std::latch ready(kThreads), start(1), finished(kThreads);
  Run run{database, &ready, &start, &finished};
  for (int t = 0; t < kThreads; t++) ksthCreate(committer, &run);
  ready.wait();
  const auto began = std::chrono::steady_clock::now();
  start.count_down();
  int listings = 0;
  while (run.done < kThreads) {
    if (listing) {
      qvtFreeListing(qvtLockListing(database));
      listings++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  finished.wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (run.failures) {
    fprintf(stderr, "%d commits failed\n", run.failures.load());
    exit(1);
  }
  const double commits = double(kThreads) * kCommitsPerThread;
  return {commits / seconds, double(run.cpuNanoseconds.load()) / commits, listings};
}

using qvbench::median;

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  qvbench::BenchDatabase bench;
  std::vector<double> rate[2], cpu[2];
  int listings = 0;
  for (int r = 0; r < kRuns; r++)
    for (int side = 0; side < 2; side++) {
      const bool listing = (side == 0) == (r % 2 == 0);
      const Figure f = measure(bench.database, listing);
      rate[listing ? 0 : 1].push_back(f.rate);
      cpu[listing ? 0 : 1].push_back(f.cpuPerCommit);
      listings += f.listings;
    }
  printf("%d threads, %d commits a thread, medians of %d interleaved runs (%d listings in all)\n", kThreads,
         kCommitsPerThread, kRuns, listings);
  printf("%-26s %14s %14s\n", "", "commits/s", "cpu ns/commit");
  printf("%-26s %14.0f %14.1f\n", "listing every 10 ms", median(rate[0]), median(cpu[0]));
  printf("%-26s %14.0f %14.1f\n", "no listing (baseline)", median(rate[1]), median(cpu[1]));
  printf("ratio (with / without)     %14.3f %14.3f\n", median(rate[0]) / median(rate[1]),
         median(cpu[0]) / median(cpu[1]));
  return 0;
}
