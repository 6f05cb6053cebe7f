// Parse-tree node allocation and packed trees.
//
// Nodes: one million 4-word nodes from the IL1 zone followed by a zone
// reset, against one million 32-byte malloc calls and their frees; once with
// the zone's own growth (1024-word blocks from the common allocator, freed
// by the reset) and once within one first block large enough for all. Packed
// trees: packing and unpacking a statement-sized forest of expression trees
// (lists, identifiers, literals and texts, as a view or routine body holds),
// against a memcpy of the packed bytes, all counted in packed bytes.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Atom.h"
#include "QVDecimal.h"

namespace {

constexpr int kNodes = 1000000;

// firstBlock 0: the default 2048-word block, then 1024-word blocks chained
// and freed by every reset; else one block that holds all the nodes.
void ZoneNodes(benchmark::State& state) {
  QVNodeZones zones;
  zones.il1Zone = il1AllocZone(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    for (int i = 0; i < kNodes; ++i) {
      uint64_t* node = static_cast<uint64_t*>(il1AllocWords(&zones, 4));
      node[0] = 4;
      benchmark::DoNotOptimize(node);
    }
    il1ResetZone(&zones);
  }
  il1ReleaseZone(zones.il1Zone, nullptr);
  state.SetItemsProcessed(state.iterations() * kNodes);
}

void MallocNodes(benchmark::State& state) {
  std::vector<void*> blocks(kNodes);
  for (auto _ : state) {
    for (int i = 0; i < kNodes; ++i) {
      uint64_t* node = static_cast<uint64_t*>(malloc(4 * sizeof(uint64_t)));
      node[0] = 4;
      blocks[i] = node;
    }
    for (void* block : blocks) free(block);
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}

// A list of n comparisons "COL_i = 123.45 + i" with qualified names.
IL1Atom* makeForest(QVNodeZones* zones, int n) {
  QVDecimal value{};
  int digits = 0;
  qvdecConvertFromString(&value, "123.45", &digits);
  IL1Atom* list = nullptr;
  for (int i = n; i-- > 0;) {
    std::string name = "COLUMN_" + std::to_string(i);
    IL1Atom* column = il1Make2(zones, 170, il1MakeIdentifier(zones, nullptr, "T"),
                               il1MakeString(zones, nullptr, name.c_str()));
    IL1Atom* sum = il1Make3(zones, 39, 8, il1MakeValueLiteral(zones, 4, 8, 3, &value), il1Make2(zones, 3, 2, i));
    IL1Atom* cell = il1MakeList(zones, il1Make3(zones, 51, 1, column, sum));
    il1SetNext(cell, list);
    list = cell;
  }
  return list;
}

struct Forest {
  QVNodeZones zones;
  IL1Atom* root;
  std::vector<uint8_t> packed;
  Forest() {
    // One block that holds every packed and unpacked copy: the figures are
    // the walks, not the allocator's large-block path.
    zones.il2Zone = il2AllocZone(1u << 20);
    il2SetMark(&zones);
    root = makeForest(&zones, 2000);
    const uint8_t* block = il1PackTree(&zones, root);
    packed.assign(block, block + il1PackedSize(block));
    il2ResetZone(&zones);
  }
};

Forest& forest() {
  static Forest made;
  return made;
}

void Pack(benchmark::State& state) {
  Forest& f = forest();
  for (auto _ : state) {
    benchmark::DoNotOptimize(il1PackTree(&f.zones, f.root));
    il2ResetZone(&f.zones);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(f.packed.size()));
}

void Unpack(benchmark::State& state) {
  Forest& f = forest();
  for (auto _ : state) {
    benchmark::DoNotOptimize(il1UnpackTree(&f.zones, f.packed.data()));
    il2ResetZone(&f.zones);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(f.packed.size()));
}

void Memcpy(benchmark::State& state) {
  Forest& f = forest();
  std::vector<uint8_t> target(f.packed.size());
  for (auto _ : state) {
    std::memcpy(target.data(), f.packed.data(), f.packed.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(f.packed.size()));
}

BENCHMARK(ZoneNodes)->Name("Nodes/il1AllocWords+reset")->Arg(0)->Arg(4 * kNodes)->Unit(benchmark::kMillisecond);
BENCHMARK(MallocNodes)->Name("Nodes/malloc+free")->Unit(benchmark::kMillisecond);
BENCHMARK(Pack)->Name("Packed/pack");
BENCHMARK(Unpack)->Name("Packed/unpack");
BENCHMARK(Memcpy)->Name("Packed/memcpy");

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(argc, argv,
                       {{"1M nodes, chained blocks vs malloc/free", "Nodes/il1AllocWords+reset/0", "Nodes/malloc+free"},
                        {"1M nodes, one block vs malloc/free", "Nodes/il1AllocWords+reset/4000000", "Nodes/malloc+free"},
                        {"pack vs memcpy of the packed bytes", "Packed/pack", "Packed/memcpy"},
                        {"unpack vs memcpy of the packed bytes", "Packed/unpack", "Packed/memcpy"}});
}
