// Table and row locks of the lock manager against std::shared_mutex: one
// lock/unlock pair without contention, the throughput of 16 threads that
// contend for one lock, and 1 and 8 threads each locking rows of its own
// (row locks against a std::shared_mutex per row; 8 threads also against 1).
// Both sides run in the same process; the summary at the end gives each
// figure beside its baseline (the uncontended pairs: medians of five runs;
// the threads on own rows: medians of nine runs that alternate between the
// sides), then each side's scaling from 1 to 8 threads on own rows.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <latch>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "KSLockManager.h"
#include "KSThread.h"
#include "KSZone.h"
#include "BenchTiming.h"

namespace {

KSSharedLock* tableLock() {
  static KSSharedLock lock;
  static bool made = (ksslInit(&lock), true);
  (void)made;
  return &lock;
}

KSSimpleLock* rowLock() {
  static KSSimpleLock* lock = kssllCreateLock();
  return lock;
}

std::shared_mutex gSharedMutex;

// --- Uncontended pairs -------------------------------------------------------

void BM_SharedMutexShared(benchmark::State& state) {
  for (auto _ : state) {
    gSharedMutex.lock_shared();
    gSharedMutex.unlock_shared();
  }
}

void BM_SharedMutexExclusive(benchmark::State& state) {
  for (auto _ : state) {
    gSharedMutex.lock();
    gSharedMutex.unlock();
  }
}

void BM_TableLockShared(benchmark::State& state) {
  for (auto _ : state) {
    ksslLock(tableLock(), nullptr, kKSSharedLockShared, 0, nullptr);
    ksslUnlock(tableLock(), kKSSharedLockShared);
  }
}

void BM_TableLockExclusive(benchmark::State& state) {
  for (auto _ : state) {
    ksslLock(tableLock(), nullptr, kKSSharedLockExclusive, 0, nullptr);
    ksslUnlock(tableLock(), kKSSharedLockExclusive);
  }
}

void BM_RowLockRead(benchmark::State& state) {
  for (auto _ : state) {
    kssllLockRead(rowLock(), nullptr);
    kssllUnlockOwner(rowLock());
  }
}

void BM_RowLockWrite(benchmark::State& state) {
  for (auto _ : state) {
    kssllLockWrite(rowLock(), nullptr);
    kssllUnlockOwner(rowLock());
  }
}

BENCHMARK(BM_SharedMutexShared)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SharedMutexExclusive)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TableLockShared)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TableLockExclusive)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RowLockRead)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RowLockWrite)->Repetitions(5)->ReportAggregatesOnly(true);

// --- 16 contending threads ---------------------------------------------------

constexpr int kThreads = 16;
constexpr int kPairsPerThread = 20000;

// One pair by a thread: i counts the thread's pairs, so every eighth pair of
// the mixed loads is exclusive.
using Pair = void (*)(int i);

struct Run {
  Pair pair;
  std::latch* start;
  std::latch* done;
};

void* contender(void* argument) {
  auto* run = static_cast<Run*>(argument);
  run->start->wait();
  for (int i = 0; i < kPairsPerThread; i++) run->pair(i);
  run->done->count_down();
  return nullptr;
}

// Threads of the system (with their records), started before the clock runs.
void contend(benchmark::State& state, Pair pair) {
  for (auto _ : state) {
    std::latch start(1), done(kThreads);
    Run run{pair, &start, &done};
    for (int t = 0; t < kThreads; t++) ksthCreate(contender, &run);
    auto began = std::chrono::steady_clock::now();
    start.count_down();
    done.wait();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kPairsPerThread);
}

void sharedMutexRead(int) {
  gSharedMutex.lock_shared();
  gSharedMutex.unlock_shared();
}

void sharedMutexMixed(int i) {
  if (i % 8 == 0) {
    gSharedMutex.lock();
    gSharedMutex.unlock();
  } else {
    sharedMutexRead(i);
  }
}

void tableRead(int) {
  ksslLock(tableLock(), nullptr, kKSSharedLockShared, 0, nullptr);
  ksslUnlock(tableLock(), kKSSharedLockShared);
}

void tableMixed(int i) {
  int kind = i % 8 == 0 ? kKSSharedLockExclusive : kKSSharedLockShared;
  ksslLock(tableLock(), nullptr, kind, 0, nullptr);  // holding nothing else, never refused
  ksslUnlock(tableLock(), kind);
}

void rowRead(int) {
  kssllLockRead(rowLock(), nullptr);
  kssllUnlockOwner(rowLock());
}

void rowMixed(int i) {
  if (i % 8 == 0) {
    kssllLockWrite(rowLock(), nullptr);
    kssllUnlockOwner(rowLock());
  } else {
    rowRead(i);
  }
}

void BM_Contended_SharedMutexRead(benchmark::State& s) { contend(s, sharedMutexRead); }
void BM_Contended_SharedMutexMixed(benchmark::State& s) { contend(s, sharedMutexMixed); }
void BM_Contended_TableLockRead(benchmark::State& s) { contend(s, tableRead); }
void BM_Contended_TableLockMixed(benchmark::State& s) { contend(s, tableMixed); }
void BM_Contended_RowLockRead(benchmark::State& s) { contend(s, rowRead); }
void BM_Contended_RowLockMixed(benchmark::State& s) { contend(s, rowMixed); }

BENCHMARK(BM_Contended_SharedMutexRead)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contended_SharedMutexMixed)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contended_TableLockRead)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contended_TableLockMixed)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contended_RowLockRead)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contended_RowLockMixed)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- Threads on rows of their own ---------------------------------------------

// Each thread locks 64 rows of its own, every eighth pair a write, so nothing
// conflicts. Both sides give each row two cache lines of its own (a row lock
// made by kssllCreateLock is placed so; the baseline pads its mutexes), so
// that no line is written by two threads; threads are started together by a
// latch and the clock runs from their start until the last has finished.
// The two sides' runs alternate, so that a change of the machine's load
// falls on both alike, and each figure is the median of its runs.
constexpr int kOwnRows = 64;
constexpr int kOwnPairs = 2000000;
constexpr int kOwnRowsRuns = 9;

struct alignas(128) PaddedSharedMutex {
  std::shared_mutex mutex;
};

struct OwnRowsRun {
  bool lockManager;
  std::latch* ready;
  std::latch* start;
  std::latch* done;
  std::latch* finished;  // after the thread's clean-up, so runs do not overlap
  std::atomic<int64_t> cpuNanoseconds{0};  // the threads' own time in their loops
};

int64_t threadCpuNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void* ownRowsWorker(void* argument) {
  auto* run = static_cast<OwnRowsRun*>(argument);
  if (run->lockManager) {
    KSSimpleLock* rows[kOwnRows];
    for (KSSimpleLock*& row : rows) row = kssllCreateLock();
    run->ready->count_down();
    run->start->wait();
    int64_t began = threadCpuNanoseconds();
    for (int i = 0; i < kOwnPairs; i++) {
      KSSimpleLock* row = rows[i % kOwnRows];
      if (i % 8 == 0)
        kssllLockWrite(row, nullptr);
      else
        kssllLockRead(row, nullptr);
      kssllUnlockOwner(row);
    }
    run->cpuNanoseconds += threadCpuNanoseconds() - began;
    run->done->count_down();
    for (KSSimpleLock* row : rows) kssllFreeLock(row);
  } else {
    auto* rows = new PaddedSharedMutex[kOwnRows];
    run->ready->count_down();
    run->start->wait();
    int64_t began = threadCpuNanoseconds();
    for (int i = 0; i < kOwnPairs; i++) {
      std::shared_mutex& row = rows[i % kOwnRows].mutex;
      if (i % 8 == 0) {
        row.lock();
        row.unlock();
      } else {
        row.lock_shared();
        row.unlock_shared();
      }
    }
    run->cpuNanoseconds += threadCpuNanoseconds() - began;
    run->done->count_down();
    delete[] rows;
  }
  run->finished->count_down();
  return nullptr;
}

struct OwnRowsResult {
  double perPair;     // seconds of the run per pair
  double cpuPerPair;  // seconds of the threads' own time per pair
};

// One run: threads of the system (with their records), each ready with its
// rows before the clock starts.
OwnRowsResult ownRowsRun(bool lockManager, int threads) {
  std::latch ready(threads), start(1), done(threads), finished(threads);
  OwnRowsRun run{lockManager, &ready, &start, &done, &finished};
  for (int t = 0; t < threads; t++) ksthCreate(ownRowsWorker, &run);
  ready.wait();
  auto began = std::chrono::steady_clock::now();
  start.count_down();
  done.wait();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  finished.wait();
  double pairs = double(threads) * kOwnPairs;
  return {seconds / pairs, double(run.cpuNanoseconds.load()) * 1e-9 / pairs};
}

// Seconds per pair, by side (0 the lock manager, 1 the baseline) and thread
// count (0 one thread, 1 eight), run by run: of the clock, and of the
// threads' own time (which a loaded machine hardly changes; it grows with
// eight threads when they share cache lines).
struct OwnRowsFigures {
  std::vector<double> perPair[2][2];
  std::vector<double> cpuPerPair[2][2];
};

using qvbench::median;

bool ownRowsMeasured = false;

// All runs of both sides, interleaved, made by whichever benchmark asks first.
const OwnRowsFigures& ownRowsFigures() {
  static const OwnRowsFigures figures = [] {
    ownRowsMeasured = true;
    OwnRowsFigures f;
    for (int r = 0; r < kOwnRowsRuns; r++)
      for (int t = 0; t < 2; t++)
        for (int i = 0; i < 2; i++) {
          int side = (i + r) % 2;  // the side that goes first alternates
          OwnRowsResult result = ownRowsRun(side == 0, t ? 8 : 1);
          f.perPair[side][t].push_back(result.perPair);
          f.cpuPerPair[side][t].push_back(result.cpuPerPair);
        }
    return f;
  }();
  return figures;
}

void ownRows(benchmark::State& state, int side) {
  int t = state.range(0) == 1 ? 0 : 1;
  double perPair = median(ownRowsFigures().perPair[side][t]);
  for (auto _ : state) state.SetIterationTime(perPair * double(state.range(0)) * kOwnPairs);
  state.SetItemsProcessed(state.iterations() * state.range(0) * kOwnPairs);
}

void BM_OwnRows_RowLock(benchmark::State& s) { ownRows(s, 0); }
void BM_OwnRows_SharedMutex(benchmark::State& s) { ownRows(s, 1); }

void ownRowsRuns(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_OwnRows_RowLock)->Apply(ownRowsRuns);
BENCHMARK(BM_OwnRows_SharedMutex)->Apply(ownRowsRuns);

// The scaling of each side: eight threads' throughput over one thread's,
// from the medians and run by run (runs of one side and thread count are
// paired in the order they were made).
void printOwnRowsScaling() {
  const OwnRowsFigures& f = ownRowsFigures();
  double scaling[2];
  for (int side = 0; side < 2; side++)
    scaling[side] = median(f.perPair[side][0]) / median(f.perPair[side][1]);
  printf("\nOwn rows, 8 threads' throughput over 1 thread's (medians of %d interleaved runs):\n",
         kOwnRowsRuns);
  printf("  row locks                   %5.2fx\n", scaling[0]);
  printf("  std::shared_mutex per row   %5.2fx   (baseline)\n", scaling[1]);
  printf("  row locks' scaling over the baseline's: %.2f\n", scaling[0] / scaling[1]);
  for (int side = 0; side < 2; side++) {
    printf("  run by run, %s:", side ? "baseline " : "row locks");
    for (size_t r = 0; r < f.perPair[side][0].size(); r++)
      printf(" %.2f", f.perPair[side][0][r] / f.perPair[side][1][r]);
    printf("\n");
  }
  printf("Threads' own time per pair, 1 thread and 8 threads (medians):\n");
  for (int side = 0; side < 2; side++) {
    double one = median(f.cpuPerPair[side][0]) * 1e9, eight = median(f.cpuPerPair[side][1]) * 1e9;
    printf("  %-27s %6.1f ns  %6.1f ns  (8 over 1: %.2fx)\n",
           side ? "std::shared_mutex per row" : "row locks", one, eight, eight / one);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int result = qvbench::Main(
      argc, argv,
      {{"uncontended table lock, shared", "BM_TableLockShared/repeats:5", "BM_SharedMutexShared/repeats:5"},
       {"uncontended table lock, exclusive", "BM_TableLockExclusive/repeats:5",
        "BM_SharedMutexExclusive/repeats:5"},
       {"uncontended row lock, read", "BM_RowLockRead/repeats:5", "BM_SharedMutexShared/repeats:5"},
       {"uncontended row lock, write", "BM_RowLockWrite/repeats:5", "BM_SharedMutexExclusive/repeats:5"},
       {"16 threads, table lock, all shared", "BM_Contended_TableLockRead/manual_time",
        "BM_Contended_SharedMutexRead/manual_time"},
       {"16 threads, table lock, 1 in 8 exclusive", "BM_Contended_TableLockMixed/manual_time",
        "BM_Contended_SharedMutexMixed/manual_time"},
       {"16 threads, row lock, all read", "BM_Contended_RowLockRead/manual_time",
        "BM_Contended_SharedMutexRead/manual_time"},
       {"16 threads, row lock, 1 in 8 write", "BM_Contended_RowLockMixed/manual_time",
        "BM_Contended_SharedMutexMixed/manual_time"},
       {"1 thread, own rows, row locks", "BM_OwnRows_RowLock/1/iterations:1/manual_time",
        "BM_OwnRows_SharedMutex/1/iterations:1/manual_time"},
       {"8 threads, own rows, row locks", "BM_OwnRows_RowLock/8/iterations:1/manual_time",
        "BM_OwnRows_SharedMutex/8/iterations:1/manual_time"},
       {"own rows, 8 threads over 1 thread, row locks", "BM_OwnRows_RowLock/8/iterations:1/manual_time",
        "BM_OwnRows_RowLock/1/iterations:1/manual_time"},
       {"own rows, 8 threads over 1 thread, baseline", "BM_OwnRows_SharedMutex/8/iterations:1/manual_time",
        "BM_OwnRows_SharedMutex/1/iterations:1/manual_time"}});
  // Only when the own-rows benchmarks ran (a filter may leave them out).
  if (ownRowsMeasured) printOwnRowsScaling();
  return result;
}
