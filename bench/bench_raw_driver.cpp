// The cached raw-device driver against its baselines, in one run:
// - read hits: random 8 KiB reads through IODriverRead of a region that the
//   driver's cache holds, against pread of the same positions of a file the
//   OS cache holds;
// - commits: four 8 KiB page writes and a sync of the 2048-byte system
//   description, through the raw driver with sync-commit on, against the
//   plain file driver doing the same on its own file; both are on disk when
//   the sync returns, and are compared by wall time, which the syncs take.
// With sync-commit off a raw commit returns once queued, not on disk: its
// figures are printed on lines of their own, against nothing. In a long run
// the I/O thread's pace limits it once the cache is full of pages waiting to
// be written, so a short burst is measured as well.
// Database files live in a fresh folder under $TMPDIR (or /tmp).
#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include "BenchStorage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "IODriver.h"
#include "IOPlainDriver.h"
#include "IORawDriver.h"

namespace {

constexpr uint64_t kPage = 8192;
constexpr uint64_t kBlocksPerPage = kPage / IOBlockSize;
constexpr uint64_t kPages = 2048;         // 16 MiB database file
constexpr uint64_t kHotPages = 1024;      // 8 MiB read region
constexpr uint32_t kCacheMegabytes = 32;  // holds the region and the commits' pages
constexpr uint64_t kCommitPages = 4;

std::string folder() {
  static std::string made = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_raw_driverXXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    return pattern;
  }();
  return made;
}

struct Database {
  std::string path;
  IODriver* driver = nullptr;
  int file = -1;  // a second descriptor, for the baseline

  Database(const char* name, bool raw) : path(folder() + "/" + name) {
    file = qvbench::makeFilledFile(path, kPage, kPages);
    driver = qvbench::openBenchDriver(path, name, kPages * kBlocksPerPage, [&](const char* at, IODescrBuffer* d, char** message) {
      return raw ? IORawDriverCreate(nullptr, nullptr, at, d, kCacheMegabytes, message)
                 : IOPlainDriverCreate(nullptr, nullptr, at, d, message);
    });
  }
  ~Database() {
    IODriverRelease(driver);
    close(file);
    unlink(path.c_str());
  }
};

Database& rawDatabase() {
  static Database made("Raw", true);
  return made;
}
Database& plainDatabase() {
  static Database made("Plain", false);
  return made;
}

std::vector<uint64_t> hotPages() {
  std::mt19937_64 random(19);
  std::vector<uint64_t> pages(1 << 16);
  for (uint64_t& p : pages) p = 1 + random() % kHotPages;  // page 0 holds the descriptions
  return pages;
}

template <bool kDriver>
void ReadHit(benchmark::State& state) {
  Database& db = rawDatabase();
  static const std::vector<uint64_t> pages = hotPages();
  std::vector<char> page(kPage);
  // Warm both caches with the whole region.
  for (uint64_t p = 1; p <= kHotPages; ++p) {
    IODriverRead(db.driver, page.data(), kPage, makeIndex(0, p * kBlocksPerPage));
    if (pread(db.file, page.data(), kPage, static_cast<off_t>(p * kPage)) != static_cast<ssize_t>(kPage)) abort();
  }
  size_t i = 0;
  for (auto _ : state) {
    const uint64_t p = pages[i++ & (pages.size() - 1)];
    if constexpr (kDriver) {
      if (IODriverRead(db.driver, page.data(), kPage, makeIndex(0, p * kBlocksPerPage)) != 1)
        state.SkipWithError("driver read failed");
    } else {
      if (pread(db.file, page.data(), kPage, static_cast<off_t>(p * kPage)) != static_cast<ssize_t>(kPage))
        state.SkipWithError("short read");
    }
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}

// kind: 0 plain driver, 1 raw with sync-commit on, 2 raw with sync-commit off.
template <int kKind>
void Commit(benchmark::State& state) {
  Database& db = kKind == 0 ? plainDatabase() : rawDatabase();
  IODriverSetSyncCommit(db.driver, kKind == 2 ? 0 : 1);
  std::vector<char> page(kPage, 'c');
  std::vector<char> description(2048, 'd');
  uint64_t commit = 0;
  for (auto _ : state) {
    for (uint64_t k = 0; k < kCommitPages; ++k) {
      const uint64_t p = 1 + (commit * kCommitPages + k) % (kPages - 1);
      IODriverWrite(db.driver, page.data(), kPage, makeIndex(0, p * kBlocksPerPage));
    }
    // The two copies of the system description, in turn.
    if (IODriverSync(db.driver, description.data(), 2048, makeIndex(0, (commit & 1) * 4), nullptr) != 1)
      state.SkipWithError("sync failed");
    ++commit;
  }
  // Nothing queued is left for the next benchmark to wait for.
  IODriverSetSyncCommit(db.driver, 1);
  IODriverSync(db.driver, description.data(), 2048, makeIndex(0, 0), nullptr);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(ReadHit<true>)->Name("ReadHit8K/raw");
BENCHMARK(ReadHit<false>)->Name("ReadHit8K/pread");
BENCHMARK(Commit<0>)->Name("Commit/plain")->UseRealTime();
BENCHMARK(Commit<1>)->Name("Commit/raw-sync-commit-on")->UseRealTime();
BENCHMARK(Commit<2>)->Name("Commit/raw-sync-commit-off")->UseRealTime();
// A burst short enough for the cache: what a commit waits for while the
// I/O thread keeps up behind it.
BENCHMARK(Commit<2>)->Name("Commit/raw-sync-commit-off-burst")->Iterations(200)->UseRealTime();

void removeFolder() { rmdir(folder().c_str()); }

}  // namespace

int main(int argc, char** argv) {
  std::atexit(removeFolder);
  return qvbench::Main(argc, argv,
                       {{"8 KiB read hit: raw cache vs pread", "ReadHit8K/raw", "ReadHit8K/pread"},
                        {"durable commit: raw (sync-commit on) vs plain", "Commit/raw-sync-commit-on/real_time",
                         "Commit/plain/real_time", true},
                        {"raw commit, sync-commit off (not durable)", "Commit/raw-sync-commit-off/real_time", ""},
                        {"raw commit burst of 200, sync-commit off (not durable)",
                         "Commit/raw-sync-commit-off-burst/iterations:200/real_time", ""}});
}
