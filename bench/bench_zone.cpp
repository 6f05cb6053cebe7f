// Random 16-512 byte malloc/free pairs in the default zone (which every
// thread shares), against the C library's malloc in the same run,
// single-threaded and with eight threads. Each pair frees a random block of
// a window of live blocks and puts a new one of random size in its place.
// The last lines print the zone's time per pair as a multiple of the C
// library's, and eight threads' time per pair as a multiple of one thread's
// (0.25 or less: eight threads do at least four times the work).
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "KSThread.h"
#include "KSZone.h"

namespace {

constexpr size_t kWindow = 256;  // live blocks per thread
constexpr size_t kSteps = 8192;  // length of the precomputed random sequence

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

KSZone* gBenchZone;  // NULL: the default zone

struct LibraryMalloc {
  static void* get(size_t size) { return malloc(size); }
  static void put(void* block) { free(block); }
};

struct ZoneMalloc {
  static void* get(size_t size) { return ksZoneMalloc(gBenchZone, size); }
  static void put(void* block) { ksZoneFree(gBenchZone, block); }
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
BENCHMARK_TEMPLATE(Pairs, ZoneMalloc)->Name("Pairs/zone")->UseRealTime()->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  std::vector<qvbench::Comparison> pairs;
  for (const char* threads : {"1", "8"})
    pairs.push_back({std::string("zone vs glibc malloc, threads: ") + threads,
                     std::string("Pairs/zone/real_time/threads:") + threads,
                     std::string("Pairs/glibc/real_time/threads:") + threads});
  pairs.push_back({"zone, 8 threads vs 1 thread", "Pairs/zone/real_time/threads:8", "Pairs/zone/real_time/threads:1"});
  pairs.push_back({"glibc, 8 threads vs 1 thread", "Pairs/glibc/real_time/threads:8", "Pairs/glibc/real_time/threads:1"});
  return qvbench::Main(argc, argv, pairs);
}
