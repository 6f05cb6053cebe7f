// Table and row locks of the lock manager against std::shared_mutex: one
// lock/unlock pair without contention, and the throughput of 16 threads that
// contend for one lock. Both sides run in the same process; the summary at
// the end gives each figure beside its baseline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <map>
#include <shared_mutex>
#include <string>

#include "KSLockManager.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

KSSharedLock* tableLock() {
  static KSSharedLock lock = [] {
    KSSharedLock made;
    ksslInit(&made);
    return made;
  }();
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

BENCHMARK(BM_SharedMutexShared);
BENCHMARK(BM_SharedMutexExclusive);
BENCHMARK(BM_TableLockShared);
BENCHMARK(BM_TableLockExclusive);
BENCHMARK(BM_RowLockRead);
BENCHMARK(BM_RowLockWrite);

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

// Keeps each run's figure for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find('/'));
      nanosPerPair_[name] = run.GetAdjustedRealTime();
      auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) pairsPerSecond_[name] = items->second;
    }
    ConsoleReporter::ReportRuns(reports);
  }

  void printSummary() const {
    printf("\nUncontended lock/unlock pair (ns), against std::shared_mutex:\n");
    compare("table lock, shared", nanosPerPair_, "BM_TableLockShared", "BM_SharedMutexShared");
    compare("table lock, exclusive", nanosPerPair_, "BM_TableLockExclusive",
            "BM_SharedMutexExclusive");
    compare("row lock, read", nanosPerPair_, "BM_RowLockRead", "BM_SharedMutexShared");
    compare("row lock, write", nanosPerPair_, "BM_RowLockWrite", "BM_SharedMutexExclusive");
    printf("\n16 contending threads on one lock (pairs per second), against std::shared_mutex:\n");
    compare("table lock, all shared", pairsPerSecond_, "BM_Contended_TableLockRead",
            "BM_Contended_SharedMutexRead");
    compare("table lock, 1 in 8 exclusive", pairsPerSecond_, "BM_Contended_TableLockMixed",
            "BM_Contended_SharedMutexMixed");
    compare("row lock, all read", pairsPerSecond_, "BM_Contended_RowLockRead",
            "BM_Contended_SharedMutexRead");
    compare("row lock, 1 in 8 write", pairsPerSecond_, "BM_Contended_RowLockMixed",
            "BM_Contended_SharedMutexMixed");
  }

 private:
  static void compare(const char* what, const std::map<std::string, double>& figures,
                      const char* ours, const char* baseline) {
    auto a = figures.find(ours), b = figures.find(baseline);
    if (a == figures.end() || b == figures.end()) return;
    printf("  %-30s %14.1f  baseline %14.1f  ratio %.2f\n", what, a->second, b->second,
           a->second / b->second);
  }

  std::map<std::string, double> nanosPerPair_;
  std::map<std::string, double> pairsPerSecond_;
};

}  // namespace

int main(int argc, char** argv) {
  ksInitialize();
  ksthInitializeMain();
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printSummary();
  benchmark::Shutdown();
  return 0;
}
