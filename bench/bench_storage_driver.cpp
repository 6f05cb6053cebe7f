// The plain file driver against the system calls under it, in one run:
// random 8 KiB reads and writes of a 64 MiB database file through
// IODriverRead / IODriverWrite, and pread / pwrite of the same file at the
// same positions. The file stays in the OS cache, so the figures show what
// the driver adds to each transfer (look-ups, counters, locks).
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

namespace {

constexpr uint64_t kPage = 8192;
constexpr uint64_t kPages = 8192;  // 64 MiB
constexpr uint64_t kBlocksPerPage = kPage / IOBlockSize;

struct Database {
  std::string folder;
  std::string path;
  IODriver* driver = nullptr;
  int file = -1;  // a second descriptor for the baseline
  std::vector<uint64_t> pages;

  Database() {
    folder = qvbench::makeWorkFolder("bench_storage_driver");
    path = folder + "/Sales";
    file = qvbench::makeFilledFile(path, kPage, kPages);
    driver = qvbench::openBenchDriver(path, "Sales", kPages * kBlocksPerPage, [](const char* at, IODescrBuffer* d, char** message) {
      return IOPlainDriverCreate(nullptr, nullptr, at, d, message);
    });
    std::mt19937_64 random(14);
    pages.resize(1 << 16);
    for (uint64_t& p : pages) p = random() % kPages;
  }
  ~Database() {
    IODriverRelease(driver);
    close(file);
    unlink(path.c_str());
    rmdir(folder.c_str());
  }
};

Database& database() {
  static Database made;
  return made;
}

template <bool kWrite, bool kDriver>
void Transfer(benchmark::State& state) {
  Database& db = database();
  std::vector<char> page(kPage, 'y');
  size_t i = 0;
  for (auto _ : state) {
    const uint64_t p = db.pages[i++ & (db.pages.size() - 1)];
    if constexpr (kDriver) {
      const IOBlockIndex index = makeIndex(0, p * kBlocksPerPage);
      int ok = kWrite ? IODriverWrite(db.driver, page.data(), kPage, index)
                      : IODriverRead(db.driver, page.data(), kPage, index);
      if (ok != 1) state.SkipWithError("driver transfer failed");
    } else {
      const off_t position = static_cast<off_t>(p * kPage);
      ssize_t done = kWrite ? pwrite(db.file, page.data(), kPage, position) : pread(db.file, page.data(), kPage, position);
      if (done != static_cast<ssize_t>(kPage)) state.SkipWithError("short transfer");
    }
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}

BENCHMARK(Transfer<false, true>)->Name("Read8K/driver");
BENCHMARK(Transfer<false, false>)->Name("Read8K/pread");
BENCHMARK(Transfer<true, true>)->Name("Write8K/driver");
BENCHMARK(Transfer<true, false>)->Name("Write8K/pwrite");

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(argc, argv,
                       {{"random 8 KiB read: driver vs pread", "Read8K/driver", "Read8K/pread"},
                        {"random 8 KiB write: driver vs pwrite", "Write8K/driver", "Write8K/pwrite"}});
}
