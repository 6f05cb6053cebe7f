// Table and row locks of the lock manager against std::shared_mutex: one
// lock/unlock pair without contention, the throughput of 16 threads that
// contend for one lock, and 1 and 8 threads each locking rows of its own
// (row locks against a std::shared_mutex per row; 8 threads also against 1).
// Both sides run in the same process; the summary at the end gives each
// figure beside its baseline (the uncontended pairs and the threads on own
// rows: medians of five runs).
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "KSLockManager.h"
#include "KSThread.h"
#include "KSZone.h"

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

constexpr int kOwnRows = 64;
constexpr int kOwnPairs = 2000000;

struct OwnRowsRun {
  bool lockManager;
  std::latch* start;
  std::latch* done;
};

// Every eighth pair writes; the rows are the thread's own, so nothing conflicts.
void* ownRowsWorker(void* argument) {
  auto* run = static_cast<OwnRowsRun*>(argument);
  if (run->lockManager) {
    KSSimpleLock* rows[kOwnRows];
    for (KSSimpleLock*& row : rows) row = kssllCreateLock();
    run->start->wait();
    for (int i = 0; i < kOwnPairs; i++) {
      KSSimpleLock* row = rows[i % kOwnRows];
      if (i % 8 == 0)
        kssllLockWrite(row, nullptr);
      else
        kssllLockRead(row, nullptr);
      kssllUnlockOwner(row);
    }
    run->done->count_down();
    for (KSSimpleLock* row : rows) kssllFreeLock(row);
  } else {
    std::vector<std::shared_mutex> rows(kOwnRows);
    run->start->wait();
    for (int i = 0; i < kOwnPairs; i++) {
      std::shared_mutex& row = rows[size_t(i % kOwnRows)];
      if (i % 8 == 0) {
        row.lock();
        row.unlock();
      } else {
        row.lock_shared();
        row.unlock_shared();
      }
    }
    run->done->count_down();
  }
  return nullptr;
}

// Five runs per iteration; the iteration's time is their median.
void ownRows(benchmark::State& state, bool lockManager) {
  int threads = int(state.range(0));
  for (auto _ : state) {
    std::vector<double> seconds;
    for (int r = 0; r < 5; r++) {
      std::latch start(1), done(threads);
      OwnRowsRun run{lockManager, &start, &done};
      for (int t = 0; t < threads; t++) ksthCreate(ownRowsWorker, &run);
      auto began = std::chrono::steady_clock::now();
      start.count_down();
      done.wait();
      seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    std::sort(seconds.begin(), seconds.end());
    state.SetIterationTime(seconds[2]);
  }
  state.SetItemsProcessed(state.iterations() * threads * kOwnPairs);
}

void BM_OwnRows_RowLock(benchmark::State& s) { ownRows(s, true); }
void BM_OwnRows_SharedMutex(benchmark::State& s) { ownRows(s, false); }

void ownRowsRuns(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_OwnRows_RowLock)->Apply(ownRowsRuns);
BENCHMARK(BM_OwnRows_SharedMutex)->Apply(ownRowsRuns);

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(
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
       {"own rows, 8 threads over 1 thread (time/pair)", "BM_OwnRows_RowLock/8/iterations:1/manual_time",
        "BM_OwnRows_RowLock/1/iterations:1/manual_time"}});
}
