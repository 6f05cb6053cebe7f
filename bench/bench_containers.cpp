// One million random insertions, then one million lookups of the same keys
// in another order, for each container beside the standard container and
// the absl B-tree it is measured against. Each container runs several times
// (the B-trees five); the table after the runs gives the medians and their
// ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>

#include "KSDiagnostics.h"
#include "KSIntBTree.h"
#include "KSSparseArray.h"
#include "KSThread.h"
#include "KSVoidBTree.h"
#include "KSZone.h"

namespace {

// Times filling and then searching containers with shuffled 32-bit keys, so that the project's own
// trees and sparse array can be set against standard and absl ones. Small adapter structs give the
// containers one static interface, and the Measure template drives it with a key set built once
// and shared by the runs. Measure leaves its medians in the map behind Figures under a text name.
// After the benchmarks have run, main looks up those names pair by pair and prints the ratios, so
// the names given to Measure and those in kPairs must agree exactly.
constexpr size_t kCount = 1000000;

struct Keys {
  std::vector<uint32_t> insert;  // in insertion order
  std::vector<uint32_t> lookup;  // the same keys, shuffled again
};

// The seeds are fixed, so a rerun gets the same keys in the same order. Dense keys are 0 to 999999
// without repeats. Random keys are the low 32 bits of 64-bit draws and may repeat: a million draws
// from 2^32 values give about 116 equal pairs on average.
Keys MakeKeys(bool dense) {
  std::mt19937_64 rng(dense ? 0xd0e5e : 0x5b4ead);
  Keys keys;
  keys.insert.resize(kCount);
  if (dense) {
    std::iota(keys.insert.begin(), keys.insert.end(), 0u);
    std::shuffle(keys.insert.begin(), keys.insert.end(), rng);
  } else {
    for (uint32_t& k : keys.insert) k = static_cast<uint32_t>(rng());
  }
  // Copying before the second shuffle keeps repeated keys in both lists, so the number of
  // successful lookups can be compared with kCount.
  keys.lookup = keys.insert;
  std::shuffle(keys.lookup.begin(), keys.lookup.end(), rng);
  return keys;
}

// Built on the first call and shared afterwards. The call is an argument of Measure, so generating
// the keys falls outside the timed loop.
const Keys& RandomKeys() {
  static const Keys keys = MakeKeys(false);
  return keys;
}

const Keys& DenseKeys() {
  static const Keys keys = MakeKeys(true);
  return keys;
}

struct Figure {
  double insertNs = 0, lookupNs = 0;
};
// A function-local static, so the results outlive the benchmark functions and main can still read
// them after Shutdown.
std::map<std::string, Figure>& Figures() {
  static std::map<std::string, Figure> figures;
  return figures;
}

// Divides the time of a whole pass by kCount, so a pass of 50 ms reads as 50 ns per operation.
// Reading the clock once per pass keeps its cost out of the figure.
double NsPerOp(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - from).count() /
         static_cast<double>(kCount);
}

// Runs insert-all then look-up-all for one container; C supplies Make,
// Insert, Find and Release.
double Median(std::vector<double> values) {
  // The vector is taken by value, so sorting leaves the caller's order alone. At least one value
  // is required. Five values give index 2 and three give index 1; an even count gives the upper of
  // the two middle values.
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs insert-all then look-up-all for one container; C supplies Make,
// Insert, Find and Release.
template <class C>
void Measure(benchmark::State& state, const char* name, const Keys& keys) {
  std::vector<double> inserts, lookups;
  for (auto _ : state) {
    auto container = C::Make();
    auto start = std::chrono::steady_clock::now();
    for (uint32_t k : keys.insert) C::Insert(container, k);
    inserts.push_back(NsPerOp(start));
    start = std::chrono::steady_clock::now();
    size_t found = 0;
    for (uint32_t k : keys.lookup) found += C::Find(container, k) ? 1 : 0;
    lookups.push_back(NsPerOp(start));
    // The count includes repeated keys, so it must reach kCount even where the container holds
    // fewer distinct ones. Using it here also keeps the compiler from dropping the lookups as
    // unused work.
    if (found != kCount) state.SkipWithError("a key was not found");
    // Keeps the release out of the framework's own time. The insert and lookup figures come from
    // separate clock readings and are not affected by it.
    state.PauseTiming();
    C::Release(container);
    state.ResumeTiming();
  }
  // A second run under the same name overwrites the earlier figures.
  Figure& figure = Figures()[name];
  figure.insertNs = Median(inserts);
  figure.lookupNs = Median(lookups);
  state.counters["insert_ns"] = figure.insertNs;
  state.counters["lookup_ns"] = figure.lookupNs;
}

// Carries the number in the pointer itself. The result is not an address and must not be
// dereferenced; key 0 becomes a null pointer.
void* Word(uint32_t k) { return reinterpret_cast<void*>(static_cast<uintptr_t>(k)); }

// Compares as unsigned words, the order std::set<uintptr_t> uses too. A subtraction cut to 32 bits
// would get the sign wrong: 4294967295 against 1 would give -2 instead of a positive result.
int32_t CompareWords(void*, const void* key, const void* element) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(key), b = reinterpret_cast<uintptr_t>(element);
  return a < b ? -1 : a > b ? 1 : 0;
}

struct VoidBTree {
  static KSVoidBTree* Make() { return ksvbCreate(nullptr, CompareWords); }
  // The same word serves as search key and as stored element, which is why CompareWords can treat
  // both arguments alike.
  static void Insert(KSVoidBTree* t, uint32_t k) { ksvbInsert(t, Word(k), Word(k)); }
  static bool Find(KSVoidBTree* t, uint32_t k) { return ksvbFind(t, Word(k)) != 0; }
  static void Release(KSVoidBTree* t) { ksvbRelease(t); }
};

struct StdSet {
  static std::set<uintptr_t>* Make() { return new std::set<uintptr_t>; }
  static void Insert(std::set<uintptr_t>* s, uint32_t k) { s->insert(k); }
  static bool Find(std::set<uintptr_t>* s, uint32_t k) { return s->find(k) != s->end(); }
  static void Release(std::set<uintptr_t>* s) { delete s; }
};

struct AbslBTreeSet {
  static absl::btree_set<uintptr_t>* Make() { return new absl::btree_set<uintptr_t>; }
  static void Insert(absl::btree_set<uintptr_t>* s, uint32_t k) { s->insert(k); }
  static bool Find(absl::btree_set<uintptr_t>* s, uint32_t k) { return s->find(k) != s->end(); }
  static void Release(absl::btree_set<uintptr_t>* s) { delete s; }
};

// Elements of the integer tree: the keys themselves, read through the key
// function.
struct IntTree {
  KSIntBTree* tree;
  // The tree is handed pointers into this vector, so its storage must not move while the tree is
  // in use.
  std::vector<int32_t> elements;
};

int32_t KeyOf(const void* element) { return *static_cast<const int32_t*>(element); }

struct IntBTree {
  static IntTree* Make() {
    auto* t = new IntTree{ksibCreate(KeyOf), {}};
    // Room for all kCount insertions, repeats included, since Insert appends before the tree sees
    // the key. Without it a growing vector would move its elements and leave the tree with
    // dangling pointers.
    t->elements.reserve(kCount);
    return t;
  }
  static void Insert(IntTree* t, uint32_t k) {
    // Keys from 2^31 up turn negative, 4294967295 becoming -1. Find converts the same way, so they
    // still match.
    t->elements.push_back(static_cast<int32_t>(k));
    ksibInsert(t->tree, &t->elements.back());
  }
  static bool Find(IntTree* t, uint32_t k) { return ksibFind(t->tree, static_cast<int32_t>(k)) != 0; }
  static void Release(IntTree* t) {
    // The tree goes first, while the elements it points to still exist.
    ksibRelease(t->tree);
    delete t;
  }
};

struct StdMap {
  static std::map<int32_t, void*>* Make() { return new std::map<int32_t, void*>; }
  static void Insert(std::map<int32_t, void*>* m, uint32_t k) {
    // Setting the low bit changes the stored value but not the key: key 6 stores 7. A repeated key
    // leaves the first entry in place.
    m->emplace(static_cast<int32_t>(k), Word(k | 1));
  }
  static bool Find(std::map<int32_t, void*>* m, uint32_t k) {
    return m->find(static_cast<int32_t>(k)) != m->end();
  }
  static void Release(std::map<int32_t, void*>* m) { delete m; }
};

struct AbslBTreeMap {
  static absl::btree_map<int32_t, void*>* Make() { return new absl::btree_map<int32_t, void*>; }
  static void Insert(absl::btree_map<int32_t, void*>* m, uint32_t k) {
    m->emplace(static_cast<int32_t>(k), Word(k | 1));
  }
  static bool Find(absl::btree_map<int32_t, void*>* m, uint32_t k) {
    return m->find(static_cast<int32_t>(k)) != m->end();
  }
  static void Release(absl::btree_map<int32_t, void*>* m) { delete m; }
};

struct SparseArray {
  static KSSparseArray* Make() { return kssaCreate(); }
  // The low bit keeps the stored pointer from being null. Find takes null to mean absent, so dense
  // key 0 would otherwise count as missing.
  static void Insert(KSSparseArray* a, uint32_t k) { kssaSet(a, k, Word(k | 1)); }
  static bool Find(KSSparseArray* a, uint32_t k) { return kssaFind(a, k) != nullptr; }
  static void Release(KSSparseArray* a) { kssaRelease(a); }
};

struct StdUnorderedMap {
  static std::unordered_map<uint32_t, void*>* Make() { return new std::unordered_map<uint32_t, void*>; }
  static void Insert(std::unordered_map<uint32_t, void*>* m, uint32_t k) { m->emplace(k, Word(k | 1)); }
  static bool Find(std::unordered_map<uint32_t, void*>* m, uint32_t k) { return m->find(k) != m->end(); }
  static void Release(std::unordered_map<uint32_t, void*>* m) { delete m; }
};

// The pairs compared in the table: container, baseline.
const char* const kPairs[][2] = {
    {"KSVoidBTree", "std::set"},
    {"KSVoidBTree", "absl::btree_set"},
    {"KSIntBTree", "std::map"},
    {"KSIntBTree", "absl::btree_map"},
    {"KSSparseArray random", "std::unordered_map random"},
    {"KSSparseArray dense", "std::unordered_map dense"},
};

void BM_VoidBTree(benchmark::State& s) { Measure<VoidBTree>(s, "KSVoidBTree", RandomKeys()); }
void BM_StdSet(benchmark::State& s) { Measure<StdSet>(s, "std::set", RandomKeys()); }
void BM_AbslBTreeSet(benchmark::State& s) { Measure<AbslBTreeSet>(s, "absl::btree_set", RandomKeys()); }
void BM_AbslBTreeMap(benchmark::State& s) { Measure<AbslBTreeMap>(s, "absl::btree_map", RandomKeys()); }
void BM_IntBTree(benchmark::State& s) { Measure<IntBTree>(s, "KSIntBTree", RandomKeys()); }
void BM_StdMap(benchmark::State& s) { Measure<StdMap>(s, "std::map", RandomKeys()); }
// The suffix in the name keeps the random and dense results apart in Figures, as both use the same
// adapter.
void BM_SparseArrayRandom(benchmark::State& s) {
  Measure<SparseArray>(s, "KSSparseArray random", RandomKeys());
}
void BM_UnorderedMapRandom(benchmark::State& s) {
  Measure<StdUnorderedMap>(s, "std::unordered_map random", RandomKeys());
}
void BM_SparseArrayDense(benchmark::State& s) { Measure<SparseArray>(s, "KSSparseArray dense", DenseKeys()); }
void BM_UnorderedMapDense(benchmark::State& s) {
  Measure<StdUnorderedMap>(s, "std::unordered_map dense", DenseKeys());
}

// Random keys may repeat; the containers that refuse a present key and the
// ones that ignore it both end with every key findable.
BENCHMARK(BM_VoidBTree)->Unit(benchmark::kMillisecond)->Iterations(5);
// A fixed iteration count stops the framework from choosing its own, and so sets how many samples
// Median gets.
BENCHMARK(BM_StdSet)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AbslBTreeSet)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_IntBTree)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StdMap)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AbslBTreeMap)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SparseArrayRandom)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnorderedMapRandom)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SparseArrayDense)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnorderedMapDense)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  ksInitialize();
  ksthInitializeMain();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so anything left is a mistyped or unknown one and
  // ends the program before the long runs start.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\nMedians of 5 runs, ns per operation:");
  printf("\n%-22s %-26s %12s %12s %12s %12s %8s %8s\n", "container", "baseline", "insert ns", "baseline ns",
         "lookup ns", "baseline ns", "insert", "lookup");
  for (const auto& pair : kPairs) {
    auto mine = Figures().find(pair[0]), base = Figures().find(pair[1]);
    // A benchmark filter on the command line can leave one side unmeasured, and that pair is then
    // left out. Using find rather than indexing avoids creating a zero figure that would end up as
    // a divisor.
    if (mine == Figures().end() || base == Figures().end()) continue;
    // The last two columns are container time over baseline time, so below 1 means the container
    // was faster: 80 ns against 100 ns prints 0.80x.
    printf("%-22s %-26s %12.1f %12.1f %12.1f %12.1f %7.2fx %7.2fx\n", pair[0], pair[1], mine->second.insertNs,
           base->second.insertNs, mine->second.lookupNs, base->second.lookupNs,
           mine->second.insertNs / base->second.insertNs, mine->second.lookupNs / base->second.lookupNs);
  }
  return 0;
}
