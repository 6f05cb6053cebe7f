// The paged B-tree and its page cache against their baselines, in one run:
//   - one million random insertions into a paged B-tree (512-byte pages,
//     8-byte elements, the free-row handler's shape, file kept in memory)
//     against std::set<uint32_t> with the same keys;
//   - a page-cache hit (get and release a cached 512-byte page) against
//     pread of the same page from the OS file cache.
// The last lines print each figure as a multiple of its baseline.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "KSPageAccess.h"
#include "KSPagedBTree.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

constexpr uint32_t kPage = 512;
constexpr int kInsertions = 1000000;

struct MemoryFile {
  std::vector<uint8_t> bytes;
  static int read(void* c, uint64_t position, void* buffer, uint64_t length) {
    auto* f = static_cast<MemoryFile*>(c);
    std::memset(buffer, 0, length);
    if (position < f->bytes.size())
      std::memcpy(buffer, f->bytes.data() + position, std::min<uint64_t>(length, f->bytes.size() - position));
    return 1;
  }
  static int write(void* c, uint64_t position, const void* data, uint64_t length) {
    auto* f = static_cast<MemoryFile*>(c);
    if (f->bytes.size() < position + length) f->bytes.resize(position + length);
    std::memcpy(f->bytes.data() + position, data, length);
    return 1;
  }
  static uint64_t size(void* c) { return static_cast<MemoryFile*>(c)->bytes.size(); }
  static void setSize(void* c, uint64_t size) { static_cast<MemoryFile*>(c)->bytes.resize(size); }
  KSPageAccess* open(uint32_t cachePages) {
    KSPageAccessParameters s{kPage, 0, cachePages, 100, cachePages, kKSPageAccessNoPage, 0};
    return kspaCreate(&s, this, read, write, nullptr, size, setSize);
  }
};

const std::vector<uint32_t>& keys() {
  static const std::vector<uint32_t> made = [] {
    std::mt19937 random(20240611);
    std::vector<uint32_t> out(kInsertions);
    for (uint32_t& k : out) k = random();
    return out;
  }();
  return made;
}

int compareKeys(void*, const void* key, const void* element, int) {
  uint32_t a = load_be32(key), b = load_be32(element);
  return a < b ? -1 : a > b ? 1 : 0;
}

void InsertPagedBTree(benchmark::State& state) {
  for (auto _ : state) {
    MemoryFile file;
    KSPageAccess* access = file.open(4000000);
    KSPagedBTree* tree = kspbCreate(access, 8, nullptr, compareKeys);
    kspaRelease(access);
    uint8_t element[8];
    for (uint32_t k : keys()) {
      store_be32(element, k);
      store_be32(element + 4, 1);
      kspbInsert(tree, element, element);
    }
    benchmark::DoNotOptimize(kspbCount(tree));
    state.PauseTiming();
    kspbRelease(tree);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInsertions);
}

void InsertStdSet(benchmark::State& state) {
  for (auto _ : state) {
    std::set<uint32_t> set;
    for (uint32_t k : keys()) set.insert(k);
    benchmark::DoNotOptimize(set.size());
    state.PauseTiming();
    set.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInsertions);
}

BENCHMARK(InsertPagedBTree)->Name("Insert1M/paged_btree")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(InsertStdSet)->Name("Insert1M/std_set")->Unit(benchmark::kMillisecond)->Iterations(3);

// 64 pages, touched in turn, all cached.
void CacheHit(benchmark::State& state) {
  MemoryFile file;
  file.bytes.assign(64 * kPage, 7);
  KSPageAccess* access = file.open(1000);
  for (uint32_t i = 0; i < 64; ++i) kspaReleasePage(access, kspaGetPage(access, i * kPage));
  uint32_t i = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    uint8_t* page = kspaGetPage(access, (i++ & 63) * kPage);
    sum += page[100];
    kspaReleasePage(access, page);
  }
  benchmark::DoNotOptimize(sum);
  kspaRelease(access);
  state.SetItemsProcessed(state.iterations());
}

void PreadFromOsCache(benchmark::State& state) {
  char path[] = "/tmp/bench_pagedXXXXXX";
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  unlink(path);
  std::vector<uint8_t> contents(64 * kPage, 7);
  if (pwrite(fd, contents.data(), contents.size(), 0) != ssize_t(contents.size())) {
    state.SkipWithError("cannot write the temporary file");
    close(fd);
    return;
  }
  uint8_t page[kPage];
  uint32_t i = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    if (pread(fd, page, kPage, off_t(i++ & 63) * kPage) != ssize_t(kPage)) state.SkipWithError("short read");
    sum += page[100];
  }
  benchmark::DoNotOptimize(sum);
  close(fd);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(CacheHit)->Name("PageHit/page_access");
BENCHMARK(PreadFromOsCache)->Name("PageHit/pread");

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(argc, argv,
                       {{"paged B-tree insertion vs std::set", "Insert1M/paged_btree/iterations:3",
                         "Insert1M/std_set/iterations:3"},
                        {"page-cache hit vs pread of the same page", "PageHit/page_access", "PageHit/pread"}});
}
