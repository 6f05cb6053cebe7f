// Table and row locks of the lock manager against std::shared_mutex: one
// lock/unlock pair without contention, and the throughput of 16 threads that
// contend for one lock. Both sides run in the same process; the summary at
// the end gives each figure beside its baseline.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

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

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(
      argc, argv,
      {{"uncontended table lock, shared", "BM_TableLockShared", "BM_SharedMutexShared"},
       {"uncontended table lock, exclusive", "BM_TableLockExclusive", "BM_SharedMutexExclusive"},
       {"uncontended row lock, read", "BM_RowLockRead", "BM_SharedMutexShared"},
       {"uncontended row lock, write", "BM_RowLockWrite", "BM_SharedMutexExclusive"},
       {"16 threads, table lock, all shared", "BM_Contended_TableLockRead/manual_time",
        "BM_Contended_SharedMutexRead/manual_time"},
       {"16 threads, table lock, 1 in 8 exclusive", "BM_Contended_TableLockMixed/manual_time",
        "BM_Contended_SharedMutexMixed/manual_time"},
       {"16 threads, row lock, all read", "BM_Contended_RowLockRead/manual_time",
        "BM_Contended_SharedMutexRead/manual_time"},
       {"16 threads, row lock, 1 in 8 write", "BM_Contended_RowLockMixed/manual_time",
        "BM_Contended_SharedMutexMixed/manual_time"}});
}
