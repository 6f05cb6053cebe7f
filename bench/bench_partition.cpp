// Partition block allocation against its baselines, in one run:
//   - one million mixed operations on a partition of ten million blocks:
//     allocations of 1 to 16 blocks (best fit) and frees of earlier runs,
//     against the same best-fit allocator written on std::map (areas by
//     first block) and std::set (areas by size), fed the same sequence;
//   - committing both free-space trees after 100,000 such changes (page
//     writes into memory), against writing every area of the std::map
//     allocator out as 512-byte pages of the same layout.
// The last lines print each figure as a multiple of its baseline.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "IOPartition.h"
#include "KSByteOrder.h"

namespace {

constexpr uint64_t kCapacity = 10'000'000;
constexpr int kOperations = 1'000'000;
constexpr int kChanges = 100'000;

// One operation: allocate count blocks, or free the run at pick (modulo the
// runs held then).
struct Op {
  bool allocate;
  uint32_t count;
  uint32_t pick;
};

const std::vector<Op>& ops() {
  static const std::vector<Op> made = [] {
    std::mt19937_64 random(1213);
    std::vector<Op> v;
    v.reserve(kOperations);
    size_t held = 0;
    for (int i = 0; i < kOperations; ++i) {
      bool allocate = held == 0 || random() % 100 < 55;
      v.push_back(Op{allocate, 1 + uint32_t(random() % 16), uint32_t(random())});
      held += allocate ? 1 : -1;
    }
    return v;
  }();
  return made;
}

// The best-fit allocator on standard containers, same rules: the smallest
// area that fits, the lowest first block among equal sizes, cut from the
// front; frees merge with both neighbours.
struct MapAllocator {
  std::map<uint64_t, uint64_t> byFirst{{0, kCapacity}};
  std::set<std::pair<uint64_t, uint64_t>> bySize{{kCapacity, 0}};

  uint64_t allocate(uint64_t count) {
    auto best = bySize.lower_bound({count, 0});
    if (best == bySize.end()) return ~0ull;
    auto [size, first] = *best;
    bySize.erase(best);
    auto at = byFirst.find(first);
    if (size == count) {
      byFirst.erase(at);
    } else {
      byFirst.erase(at);
      byFirst.emplace(first + count, size - count);
      bySize.emplace(size - count, first + count);
    }
    return first;
  }
  void free(uint64_t first, uint64_t count) {
    auto next = byFirst.lower_bound(first);
    if (next != byFirst.end() && next->first == first + count) {
      count += next->second;
      bySize.erase({next->second, next->first});
      next = byFirst.erase(next);
    }
    if (next != byFirst.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == first) {
        bySize.erase({prev->second, prev->first});
        prev->second += count;
        bySize.emplace(prev->second, prev->first);
        return;
      }
    }
    byFirst.emplace(first, count);
    bySize.emplace(count, first);
  }
};

struct MemoryPages {
  std::vector<uint8_t> pages;
  uint64_t written = 0;
  IOPartitionSystem services{this, nullptr, read, write, put, find};
  static int read(IOPartitionSystem*, void*, uint64_t, IOBlockIndex) { return 0; }
  static int write(IOPartitionSystem* s, const void* source, uint64_t length, IOBlockIndex index) {
    auto* m = static_cast<MemoryPages*>(s->context);
    uint64_t at = (indexBlock(index) % 4096) * 512;
    if (m->pages.size() < at + length) m->pages.resize(at + length);
    std::memcpy(m->pages.data() + at, source, length);
    m->written++;
    return 1;
  }
  static void put(IOPartitionSystem*, IOBlockIndex, uint64_t) {}
  static IOPartition* find(IOPartitionSystem* s, uint16_t) { return static_cast<MemoryPages*>(s->context)->system; }
  IOPartition* system = nullptr;
};

IOPartition* openFresh(IOPartitionSystem* services, uint16_t number, uint64_t firstFree, uint64_t capacity) {
  uint8_t record[IOPartitionRecordSize] = {};
  IOPInitPartitionRecord(record, firstFree, capacity, number, 0, IOPDefaultTreePageSize);
  return IOPOpenPartition(services, record);
}

// Runs the first n operations through allocate and free callables.
template <class Allocate, class Free>
void run(int n, Allocate allocate, Free free) {
  std::vector<std::pair<uint64_t, uint64_t>> held;
  held.reserve(n);
  const std::vector<Op>& v = ops();
  for (int i = 0; i < n; ++i) {
    const Op& op = v[i];
    if (op.allocate) {
      held.emplace_back(allocate(op.count), op.count);
    } else {
      size_t k = op.pick % held.size();
      free(held[k].first, held[k].second);
      held[k] = held.back();
      held.pop_back();
    }
  }
}

void MixedPartition(benchmark::State& state) {
  for (auto _ : state) {
    MemoryPages memory;
    IOPartition* p = openFresh(&memory.services, 1, 0, kCapacity);
    run(kOperations, [&](uint64_t n) { return indexBlock(IOPBlockAlloc(p, n)); },
        [&](uint64_t first, uint64_t n) { IOPBlocksFree(p, makeIndex(1, first), n); });
    benchmark::DoNotOptimize(IOPAllocatedBlocks(p));
    state.PauseTiming();
    IOPReleasePartition(p);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}

void MixedStdMap(benchmark::State& state) {
  for (auto _ : state) {
    auto* a = new MapAllocator;
    run(kOperations, [&](uint64_t n) { return a->allocate(n); }, [&](uint64_t first, uint64_t n) { a->free(first, n); });
    benchmark::DoNotOptimize(a->byFirst.size());
    state.PauseTiming();
    delete a;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}

BENCHMARK(MixedPartition)->Name("Mixed1M/partition")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(MixedStdMap)->Name("Mixed1M/std_map")->Unit(benchmark::kMillisecond)->Iterations(3);

void CommitPartition(benchmark::State& state) {
  uint64_t pages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MemoryPages memory;
    memory.system = openFresh(&memory.services, 0, 10, 1'000'000);
    IOPartition* p = openFresh(&memory.services, 1, 0, kCapacity);
    run(kChanges, [&](uint64_t n) { return indexBlock(IOPBlockAlloc(p, n)); },
        [&](uint64_t first, uint64_t n) { IOPBlocksFree(p, makeIndex(1, first), n); });
    IOPBlockReservoir reservoir;
    IOPInitBlockReservoir(&reservoir, nullptr);
    uint8_t stored[IOPartitionRecordSize];
    state.ResumeTiming();
    IOPCommitPartition(p, stored, &reservoir);
    state.PauseTiming();
    pages = memory.written;
    IOPFreeBlockReservoir(&reservoir);
    IOPReleasePartition(p);
    IOPReleasePartition(memory.system);
    state.ResumeTiming();
  }
  state.counters["pages"] = double(pages);
}

// The map allocator's areas written out as pages: 31 areas of 16 bytes per
// 512-byte page, by position and again by size.
void CommitStdMap(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    MapAllocator a;
    run(kChanges, [&](uint64_t n) { return a.allocate(n); }, [&](uint64_t first, uint64_t n) { a.free(first, n); });
    MemoryPages memory;
    state.ResumeTiming();
    uint8_t page[512];
    auto dump = [&](auto begin, auto end, bool sizeFirst) {
      uint32_t n = 0;
      uint64_t block = 0;
      for (auto it = begin; it != end; ++it) {
        store_be64(page + 8 + 16 * n, sizeFirst ? it->second : it->first);
        store_be64(page + 16 + 16 * n, sizeFirst ? it->first : it->second);
        if (++n == 31) {
          store_be64(page, 31 * 16);
          MemoryPages::write(&memory.services, page, 512, makeIndex(0, block++));
          n = 0;
        }
      }
    };
    dump(a.byFirst.begin(), a.byFirst.end(), false);
    dump(a.bySize.begin(), a.bySize.end(), true);
    benchmark::DoNotOptimize(memory.written);
  }
}

BENCHMARK(CommitPartition)->Name("Commit100k/partition_trees")->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(CommitStdMap)->Name("Commit100k/std_map_dump")->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(argc, argv,
                       {{"1M mixed allocations and frees vs std::map best fit", "Mixed1M/partition/iterations:3",
                         "Mixed1M/std_map/iterations:3"},
                        {"commit of both trees after 100k changes vs a full dump",
                         "Commit100k/partition_trees/iterations:5", "Commit100k/std_map_dump/iterations:5"}});
}
