// The execution context's per-statement costs.
//
// Reset: qvecResetForStatement of a base context whose caches, replies and
// zones are empty (what every statement pays before it starts). Push and
// pop: one nested context pushed and popped (a routine call, a view's
// query). Baseline for both: malloc and free of a record of the context's
// size, the cheapest way to get a fresh record. Each side is timed in
// batches of thread CPU time (the machine is shared); run with
// --benchmark_repetitions and --benchmark_enable_random_interleaving for
// medians of interleaved runs.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <time.h>

#include <cstdlib>
#include <cstring>

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVExecContext.h"
#include "BenchTiming.h"

namespace {

constexpr int kBatch = 1000;

using qvbench::threadCpuSeconds;

void Reset(benchmark::State& state) {
  QVExecuteContext* context = qvecCreateContext(nullptr, 0);
  qvecResetForStatement(context, 0);
  for (auto _ : state) {
    double start = threadCpuSeconds();
    for (int i = 0; i < kBatch; ++i) {
      qvecResetForStatement(context, 0);
      benchmark::DoNotOptimize(context);
    }
    state.SetIterationTime(threadCpuSeconds() - start);
  }
  qvecDestroyContext(context);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void PushPop(benchmark::State& state) {
  QVExecuteContext* context = qvecCreateContext(nullptr, 0);
  qvecResetForStatement(context, 0);
  for (auto _ : state) {
    double start = threadCpuSeconds();
    for (int i = 0; i < kBatch; ++i) {
      QVExecuteContext* child = qvecPushStatementContext(context, IL2KindCallProcedure);
      benchmark::DoNotOptimize(child);
      qvecPopStatementContext(child);
    }
    state.SetIterationTime(threadCpuSeconds() - start);
    // Nested records live in the parse zone until the statement ends.
    qvecResetForStatement(context, 0);
  }
  qvecDestroyContext(context);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    double start = threadCpuSeconds();
    for (int i = 0; i < kBatch; ++i) {
      void* record = std::malloc(sizeof(QVExecuteContext));
      benchmark::DoNotOptimize(record);
      std::free(record);
    }
    state.SetIterationTime(threadCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(MallocFree)->UseManualTime();
BENCHMARK(Reset)->UseManualTime();
BENCHMARK(PushPop)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(argc, argv,
                       {{"reset for a statement (empty caches)", "Reset/manual_time", "MallocFree/manual_time"},
                        {"push and pop of a nested context", "PushPop/manual_time", "MallocFree/manual_time"}});
}
