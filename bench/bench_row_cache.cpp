// The row cache of a physical table against its baselines, in one run,
// timed in thread CPU time (the machine is shared), rounds alternating
// between the sides and each side reporting its median. A table of 100,000
// rows (24-byte slots), all cached; 1M lookups at the same random row
// indexes on every side:
//   - hit: qvptLoadRow of a cached row and its release, the table mutex
//     held by the caller for the round, as a scan holds it;
//   - miss: what a load that misses reads, one IORead of the row's slot
//     from the table file (the storage system's cache holds the file);
//   - map: an std::unordered_map<uint32_t, void*> lookup of the row index.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "IOStorage.h"
#include "IOSystemDescr.h"
#include "KSByteOrder.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTRowLayout.h"
#include "BenchTiming.h"

namespace {

constexpr uint32_t kRows = 100000;
constexpr int kLookups = 1000000;
constexpr int kRounds = 5;

using qvbench::median;
constexpr auto cpuSeconds = &qvbench::threadCpuSeconds;

struct Table {
  std::string dir;
  IOSystem* system = nullptr;
  QVPhysicalTable* table = nullptr;
  Table() {
    dir = qvbench::makeWorkFolder("bench_row_cache");
    char* m = nullptr;
    system = ioCreateSystem((dir + "/db").c_str(), IOServerUserMagic, nullptr, 0, &m);
    if (!system) std::abort();
    IOTransaction* io = IONewTransaction(system);
    QVTRowLayout* l = qvtNewRowLayout(2, 0);
    qvtSetLayoutColumn(l, 0, 4, 0, 0, 2);
    qvtSetLayoutColumn(l, 1, 10, 1, 0, 10);
    QVPhysicalTable* t = qvptCreate(io, l, nullptr, 0, 0, 0, 0);
    std::vector<uint8_t> slots(size_t(kRows) * t->rowLength);
    for (uint32_t i = 0; i < kRows; ++i) {
      store_be32(&slots[size_t(i) * t->rowLength], 0x80000000u);
      store_be32(&slots[size_t(i) * t->rowLength + 4], i);
    }
    if (!IOWrite(t->file, t->rowStart, slots.data(), slots.size())) std::abort();
    t->rowCount = kRows;
    t->cacheMinimum = t->cacheMaximum = 2 * kRows;
    t->cachePercent = 100;
    qvptMarkHeaderDirty(t);
    QVFreeIndexTransaction f{0, &t->freeRows, {}, {}};
    qvptCommit(t, &f);
    if (!IOCommitTransaction(io, 1)) std::abort();
    const int32_t number = qvptFileNumber(t);
    qvptReleaseTable(t);
    table = qvptOpen(system, number, nullptr);
    for (uint32_t i = 0; i < kRows; ++i) qvptReleasePhysicalRow(table, qvptLoadRow(table, i, 1), 0);
  }
  ~Table() {
    qvptReleaseTable(table);
    IOReleaseSystem(system);
    std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) std::abort();
  }
};

struct Timings {
  std::vector<double> hit, miss, map;
};

const Timings& timings() {
  static const Timings made = [] {
    Timings t;
    Table table;
    std::mt19937 random(7);
    std::vector<uint32_t> indexes(kLookups);
    for (uint32_t& i : indexes) i = random() % kRows;
    std::unordered_map<uint32_t, void*> map;
    for (uint32_t i = 0; i < kRows; ++i) map[i] = &map;
    QVPhysicalTable* p = table.table;
    uint8_t slot[64];
    uint64_t sum = 0;
    for (int round = 0; round < kRounds; ++round) {
      double start = cpuSeconds();
      qvptLock(p);
      for (uint32_t i : indexes) {
        QVPhysicalRow* row = qvptLoadRow(p, i, 1);
        sum += row->version;
        qvptReleasePhysicalRow(p, row, 0);
      }
      qvptUnlock(p);
      t.hit.push_back(cpuSeconds() - start);

      start = cpuSeconds();
      for (uint32_t i : indexes) {
        if (!IORead(p->file, p->rowStart + uint64_t(i) * p->rowLength, slot, p->rowLength)) std::abort();
        sum += slot[7];
      }
      t.miss.push_back(cpuSeconds() - start);

      start = cpuSeconds();
      for (uint32_t i : indexes) sum += map.find(i)->second != nullptr;
      t.map.push_back(cpuSeconds() - start);
    }
    if (p->cachedRows != kRows || p->loads != kRows) std::abort();  // every lookup was a hit
    benchmark::DoNotOptimize(sum);
    return t;
  }();
  return made;
}

void Figure(benchmark::State& state, int side) {
  const Timings& t = timings();
  const std::vector<double>* sides[] = {&t.hit, &t.miss, &t.map};
  for (auto _ : state) state.SetIterationTime(median(*sides[side]));
  state.SetItemsProcessed(state.iterations() * kLookups);
}

BENCHMARK_CAPTURE(Figure, a, 0)->Name("Lookup1M/cache_hit")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Figure, b, 1)->Name("Lookup1M/slot_read")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Figure, c, 2)->Name("Lookup1M/unordered_map")->UseManualTime()->Iterations(1);

std::string figure(const char* name) { return std::string(name) + "/iterations:1/manual_time"; }

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(argc, argv,
                       {{"row cache hit vs one IORead of the slot", figure("Lookup1M/cache_hit"),
                         figure("Lookup1M/slot_read")},
                        {"row cache hit vs unordered_map lookup", figure("Lookup1M/cache_hit"),
                         figure("Lookup1M/unordered_map")}});
}
