// Random 16-512 byte malloc/free pairs against the C library's malloc, in
// the default zone and in a zone made with ksZoneCreate (as the storage
// system and the SQL layers make theirs), one thread and eight threads
// sharing the zone. Each pair frees a random block of a window of live
// blocks and puts a new one of random size in its place. A second workload
// stands for one statement: a fresh zone, 100 blocks taken, the zone
// released, against the same 100 blocks taken and freed one by one from the
// C library.
//
// The last lines print each zone's time per pair as a multiple of the C
// library's, and eight threads' time per pair as a multiple of one thread's
// by wall time (0.25 or less: eight threads do at least four times the
// work; on a loaded machine eight threads cannot show it).
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "KSThread.h"
#include "KSZone.h"

namespace {

constexpr size_t kWindow = 256;  // live blocks per thread
constexpr size_t kSteps = 8192;  // length of the precomputed random sequence
constexpr size_t kStatementBlocks = 100;

struct Step {
  uint32_t slot;
  uint32_t size;
};

const std::vector<Step>& steps() {
  static const std::vector<Step> table = [] {
    std::mt19937 random(20240611);
    std::vector<Step> made(kSteps);
    for (Step& step : made) {
      step.slot = static_cast<uint32_t>(random() % kWindow);
      step.size = 16 + static_cast<uint32_t>(random() % 497);
    }
    return made;
  }();
  return table;
}

KSZone* gMadeZone;  // made before the benchmarks, shared by their threads

struct LibraryMalloc {
  static void* get(size_t size) { return malloc(size); }
  static void put(void* block) { free(block); }
};

struct DefaultZoneMalloc {
  static void* get(size_t size) { return ksZoneMalloc(nullptr, size); }
  static void put(void* block) { ksZoneFree(nullptr, block); }
};

struct MadeZoneMalloc {
  static void* get(size_t size) { return ksZoneMalloc(gMadeZone, size); }
  static void put(void* block) { ksZoneFree(gMadeZone, block); }
};

template <typename Allocator>
void Pairs(benchmark::State& state) {
  const std::vector<Step>& table = steps();
  std::vector<void*> live(kWindow);
  size_t at = static_cast<size_t>(state.thread_index()) * 977;
  for (void*& block : live) block = Allocator::get(table[at++ % kSteps].size);
  for (auto _ : state) {
    const Step& step = table[at++ % kSteps];
    Allocator::put(live[step.slot]);
    char* block = static_cast<char*>(Allocator::get(step.size));
    block[0] = 1;
    live[step.slot] = block;
  }
  for (void* block : live) Allocator::put(block);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(Pairs, LibraryMalloc)->Name("Pairs/glibc")->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK_TEMPLATE(Pairs, DefaultZoneMalloc)->Name("Pairs/zone")->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK_TEMPLATE(Pairs, MadeZoneMalloc)->Name("Pairs/made")->UseRealTime()->Threads(1)->Threads(8);

void StatementGlibc(benchmark::State& state) {
  const std::vector<Step>& table = steps();
  void* blocks[kStatementBlocks];
  size_t at = 0;
  for (auto _ : state) {
    for (void*& block : blocks) {
      block = malloc(table[at++ % kSteps].size);
      static_cast<char*>(block)[0] = 1;
    }
    for (void* block : blocks) free(block);
  }
  state.SetItemsProcessed(state.iterations());
}

void StatementZone(benchmark::State& state) {
  const std::vector<Step>& table = steps();
  size_t at = 0;
  for (auto _ : state) {
    KSZone* zone = ksZoneCreate("Statement", 65536, 65536, 16384);
    for (size_t i = 0; i < kStatementBlocks; i++)
      static_cast<char*>(ksZoneMalloc(zone, table[at++ % kSteps].size))[0] = 1;
    ksZoneRelease(zone);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(StatementGlibc)->Name("Statement/glibc")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(StatementZone)->Name("Statement/zone")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<qvbench::Comparison> pairs;
  for (const char* threads : {"1", "8"}) {
    std::string suffix = std::string("/real_time/threads:") + threads;
    pairs.push_back({std::string("default zone vs glibc, threads: ") + threads, "Pairs/zone" + suffix,
                     "Pairs/glibc" + suffix});
    pairs.push_back({std::string("made zone vs glibc, threads: ") + threads, "Pairs/made" + suffix,
                     "Pairs/glibc" + suffix});
  }
  for (const char* side : {"made", "zone", "glibc"})
    pairs.push_back({std::string(side) + ", 8 threads vs 1 thread", std::string("Pairs/") + side + "/real_time/threads:8",
                     std::string("Pairs/") + side + "/real_time/threads:1", true});
  for (const char* threads : {"1", "8"})
    pairs.push_back({std::string("statement: zone made, 100 blocks, released vs glibc, threads: ") + threads,
                     std::string("Statement/zone/real_time/threads:") + threads,
                     std::string("Statement/glibc/real_time/threads:") + threads});
  return qvbench::Main(argc, argv, pairs, [] { gMadeZone = ksZoneCreate("BenchZone", 1048576, 2097152, 32768); });
}
