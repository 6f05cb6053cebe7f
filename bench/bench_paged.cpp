// The paged B-tree and its page cache against their baselines, in one run:
//   - one million random insertions into a paged B-tree (512-byte pages,
//     8-byte elements, the free-row handler's shape, file kept in memory)
//     against std::set<uint32_t> with the same keys;
//   - a page-cache hit (get and release a cached 512-byte page) against
//     pread of the same page from the OS file cache;
//   - a page-cache hit among 20,000 cached 4 KiB pages read at random
//     against std::unordered_map::find of the same pages (both read a word
//     of the page found);
//   - 200,000 random 16-byte keys inserted into a paged B-tree over a real
//     file, flushed and synced once (one fdatasync), then each looked up at
//     random, against SQLite with a WITHOUT ROWID table keyed by a 16-byte
//     BLOB (the insertions in one transaction, the lookups in one read
//     transaction through one prepared statement), at 512-byte and 4 KiB
//     pages, both caches holding the same number of pages. The baseline is
//     SQLite in WAL mode with synchronous FULL, which a user picks for
//     speed and which syncs its log once per commit, as durable as ours;
//     SQLite's default rollback journal (synchronous FULL, several syncs per
//     commit) is printed beside it.
// Workloads on files run five times and the hits at random nine, in rounds
// in which every side runs once, in turn; each reports the median. The last
// lines print each figure as a multiple of its baseline.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <unordered_map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "KSPageAccess.h"
#include "KSPagedBTree.h"
#include "KSThread.h"
#include "KSZone.h"
#include "BenchTiming.h"

namespace {

constexpr uint32_t kPage = 512;
constexpr int kInsertions = 1000000;

using qvbench::median;
constexpr auto threadSeconds = &qvbench::threadCpuSeconds;

double secondsSince(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// This thread's CPU time, for work that waits for nothing but the CPU.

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

// --- 20,000 cached 4 KiB pages read at random --------------------------------

constexpr uint32_t kBigPage = 4096;
constexpr uint32_t kCachedPages = 20000;

const std::vector<uint32_t>& randomPages() {
  static const std::vector<uint32_t> made = [] {
    std::mt19937 random(77);
    std::vector<uint32_t> out(1 << 20);
    for (uint32_t& p : out) p = random() % kCachedPages;
    return out;
  }();
  return made;
}

// Both sides are timed in alternating rounds, so that a change of load on
// the shared machine falls on both, by this thread's CPU time; each reports
// the median of its rounds.
constexpr int kHitRounds = 9;

struct HitTimings {
  std::vector<double> pageAccess, map;  // seconds per round of every lookup
};

const HitTimings& hitTimings() {
  static const HitTimings made = [] {
    MemoryFile file;
    file.bytes.assign(size_t(kCachedPages) * kBigPage, 7);
    KSPageAccessParameters s{kBigPage, 0, kCachedPages, 100, kCachedPages, kKSPageAccessNoPage, 0};
    KSPageAccess* access = kspaCreate(&s, &file, MemoryFile::read, MemoryFile::write, nullptr, MemoryFile::size,
                                      MemoryFile::setSize);
    for (uint32_t i = 0; i < kCachedPages; ++i) kspaReleasePage(access, kspaGetPage(access, i * kBigPage));
    std::vector<std::unique_ptr<uint8_t[]>> storage;
    std::unordered_map<uint32_t, uint8_t*> map;
    for (uint32_t i = 0; i < kCachedPages; ++i) {
      storage.emplace_back(new uint8_t[kBigPage]);
      std::memset(storage.back().get(), 7, kBigPage);
      map.emplace(i * kBigPage, storage.back().get());
    }
    const std::vector<uint32_t>& pages = randomPages();
    HitTimings t;
    uint64_t sum = 0;
    for (int round = 0; round < kHitRounds; ++round) {
      double start = threadSeconds();
      for (uint32_t p : pages) {
        uint8_t* page = kspaGetPage(access, p * kBigPage);
        sum += page[100];
        kspaReleasePage(access, page);
      }
      t.pageAccess.push_back(threadSeconds() - start);
      start = threadSeconds();
      for (uint32_t p : pages) {
        auto it = map.find(p * kBigPage);
        sum += it->second[100];
      }
      t.map.push_back(threadSeconds() - start);
    }
    benchmark::DoNotOptimize(sum);
    kspaRelease(access);
    return t;
  }();
  return made;
}

// Get, read a byte and release a cached page; find in the map and read the
// same byte.
void HitRandom(benchmark::State& state, bool map) {
  for (auto _ : state) state.SetIterationTime(median(map ? hitTimings().map : hitTimings().pageAccess));
  state.SetItemsProcessed(state.iterations() * int64_t(randomPages().size()));
}
void CacheHitRandom(benchmark::State& s) { HitRandom(s, false); }
void UnorderedMapHitRandom(benchmark::State& s) { HitRandom(s, true); }

BENCHMARK(CacheHitRandom)->Name("PageHit20k/page_access")->UseManualTime()->Iterations(1);
BENCHMARK(UnorderedMapHitRandom)->Name("PageHit20k/unordered_map")->UseManualTime()->Iterations(1);

// --- Over a real file, against SQLite ------------------------------------------

constexpr int kFileKeys = 200000;
constexpr int kRepetitions = 5;

const std::vector<std::array<uint8_t, 16>>& fileKeys() {
  static const std::vector<std::array<uint8_t, 16>> made = [] {
    std::mt19937_64 random(4242);
    std::vector<std::array<uint8_t, 16>> out(kFileKeys);
    for (auto& k : out) {
      store_be64(k.data(), random());
      store_be64(k.data() + 8, random());
    }
    return out;
  }();
  return made;
}

const std::vector<int>& lookupOrder() {
  static const std::vector<int> made = [] {
    std::vector<int> out(kFileKeys);
    for (int i = 0; i < kFileKeys; ++i) out[size_t(i)] = i;
    std::shuffle(out.begin(), out.end(), std::mt19937(99));
    return out;
  }();
  return made;
}

std::string tempPath(const char* what) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/qv_bench_" + what + "_" + std::to_string(getpid());
}

struct RealFile {
  int fd;
  static int read(void* c, uint64_t position, void* buffer, uint64_t length) {
    ssize_t got = pread(static_cast<RealFile*>(c)->fd, buffer, length, off_t(position));
    if (got < 0) return 0;
    std::memset(static_cast<uint8_t*>(buffer) + got, 0, length - uint64_t(got));
    return 1;
  }
  static int write(void* c, uint64_t position, const void* data, uint64_t length) {
    return pwrite(static_cast<RealFile*>(c)->fd, data, length, off_t(position)) == ssize_t(length);
  }
  static uint64_t size(void* c) {
    off_t end = lseek(static_cast<RealFile*>(c)->fd, 0, SEEK_END);
    return end < 0 ? 0 : uint64_t(end);
  }
  static void setSize(void* c, uint64_t size) {
    if (ftruncate(static_cast<RealFile*>(c)->fd, off_t(size)) != 0) std::abort();
  }
};

int compareKeys16(void*, const void* key, const void* element, int) {
  int r = std::memcmp(key, element, 16);
  return (r > 0) - (r < 0);
}

// The cache holds the whole tree on both sides.
uint32_t cachePagesFor(uint32_t pageSize) { return uint32_t(64u * 1024 * 1024 / pageSize); }

struct Timings {
  std::vector<double> insert, lookup;  // seconds per run
};

// One run of each workload on the paged B-tree over a fresh file.
void pagedRun(uint32_t pageSize, Timings& t) {
  std::string path = tempPath("paged");
  RealFile file{open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (file.fd < 0) std::abort();
  uint32_t cache = cachePagesFor(pageSize);
  KSPageAccessParameters s{pageSize, 0, cache, 100, cache, kKSPageAccessNoPage, 0};
  KSPageAccess* access =
      kspaCreate(&s, &file, RealFile::read, RealFile::write, nullptr, RealFile::size, RealFile::setSize);
  KSPagedBTree* tree = kspbCreate(access, 16, nullptr, compareKeys16);
  kspaRelease(access);
  auto start = std::chrono::steady_clock::now();
  for (const auto& k : fileKeys()) kspbInsert(tree, k.data(), k.data());
  KSPagedBTreeHandle handle;
  kspbCommitHandle(tree, &handle);
  kspaFlush(access, nullptr);
  fdatasync(file.fd);
  t.insert.push_back(secondsSince(start));
  KSPagedBTreeCursor* cursor = kspbCreateCursor(tree);
  int found = 0;
  double lookupStart = threadSeconds();
  for (int i : lookupOrder()) found += kspbCursorFind(cursor, fileKeys()[size_t(i)].data(), 0);
  t.lookup.push_back(threadSeconds() - lookupStart);
  if (found != kFileKeys) std::abort();
  kspbReleaseCursor(cursor, 1);
  kspbRelease(tree);
  close(file.fd);
  unlink(path.c_str());
}

void sqliteRun(uint32_t pageSize, bool wal, Timings& t) {
  std::string path = tempPath("sqlite");
  unlink(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  std::string setup = "PRAGMA page_size=" + std::to_string(pageSize) +
                      (wal ? "; PRAGMA journal_mode=WAL" : "; PRAGMA journal_mode=DELETE") +
                      "; PRAGMA synchronous=FULL" +
                      "; PRAGMA cache_size=" + std::to_string(cachePagesFor(pageSize)) +
                      "; CREATE TABLE t(k BLOB PRIMARY KEY) WITHOUT ROWID;";
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(k) VALUES(?1)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "SELECT 1 FROM t WHERE k = ?1", -1, &select, nullptr);
  auto start = std::chrono::steady_clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const auto& k : fileKeys()) {
    sqlite3_bind_blob(insert, 1, k.data(), 16, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  t.insert.push_back(secondsSince(start));
  int found = 0;
  double lookupStart = threadSeconds();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i : lookupOrder()) {
    sqlite3_bind_blob(select, 1, fileKeys()[size_t(i)].data(), 16, SQLITE_STATIC);
    found += sqlite3_step(select) == SQLITE_ROW;
    sqlite3_reset(select);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  t.lookup.push_back(threadSeconds() - lookupStart);
  if (found != kFileKeys) std::abort();
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_close(db);
  unlink(path.c_str());
  unlink((path + "-journal").c_str());
  unlink((path + "-wal").c_str());
  unlink((path + "-shm").c_str());
}

enum FileSide { kPaged, kSqliteWal, kSqliteJournal, kFileSides };

// Five rounds per page size, each running every side once in turn; the
// benchmarks report the median of one phase of one side.
const Timings& timingsOf(FileSide side, uint32_t pageSize) {
  static std::map<uint32_t, std::array<Timings, kFileSides>> done;
  auto it = done.find(pageSize);
  if (it == done.end()) {
    std::array<Timings, kFileSides>& t = done[pageSize];
    for (int r = 0; r < kRepetitions; ++r) {
      pagedRun(pageSize, t[kPaged]);
      sqliteRun(pageSize, true, t[kSqliteWal]);
      sqliteRun(pageSize, false, t[kSqliteJournal]);
    }
    it = done.find(pageSize);
  }
  return it->second[side];
}

void FileWorkload(benchmark::State& state, FileSide side, bool lookup) {
  uint32_t pageSize = uint32_t(state.range(0));
  for (auto _ : state) {
    const Timings& t = timingsOf(side, pageSize);
    state.SetIterationTime(median(lookup ? t.lookup : t.insert));
  }
  state.SetItemsProcessed(state.iterations() * kFileKeys);
}

void FileInsertPaged(benchmark::State& s) { FileWorkload(s, kPaged, false); }
void FileInsertSqlite(benchmark::State& s) { FileWorkload(s, kSqliteWal, false); }
void FileInsertSqliteJournal(benchmark::State& s) { FileWorkload(s, kSqliteJournal, false); }
void FileLookupPaged(benchmark::State& s) { FileWorkload(s, kPaged, true); }
void FileLookupSqlite(benchmark::State& s) { FileWorkload(s, kSqliteWal, true); }
void FileLookupSqliteJournal(benchmark::State& s) { FileWorkload(s, kSqliteJournal, true); }

// Each registration runs once; the time it reports is the median of five runs.
void fileRuns(benchmark::internal::Benchmark* b) {
  b->Arg(512)->Arg(4096)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(FileInsertPaged)->Name("FileInsert/paged_btree")->Apply(fileRuns);
BENCHMARK(FileInsertSqlite)->Name("FileInsert/sqlite")->Apply(fileRuns);
BENCHMARK(FileInsertSqliteJournal)->Name("FileInsert/sqlite_journal")->Apply(fileRuns);
BENCHMARK(FileLookupPaged)->Name("FileLookup/paged_btree")->Apply(fileRuns);
BENCHMARK(FileLookupSqlite)->Name("FileLookup/sqlite")->Apply(fileRuns);
BENCHMARK(FileLookupSqliteJournal)->Name("FileLookup/sqlite_journal")->Apply(fileRuns);

// The name of a file workload's figure.
std::string fileFigure(const char* workload, const char* side, int pageSize) {
  return std::string(workload) + "/" + side + "/" + std::to_string(pageSize) + "/iterations:1/manual_time";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<qvbench::Comparison> comparisons{
      {"paged B-tree insertion vs std::set", "Insert1M/paged_btree/iterations:3",
       "Insert1M/std_set/iterations:3"},
      {"page-cache hit vs pread of the same page", "PageHit/page_access", "PageHit/pread"},
      {"hit, 20,000 4 KiB pages at random (thread CPU)", "PageHit20k/page_access/iterations:1/manual_time",
       "PageHit20k/unordered_map/iterations:1/manual_time", true}};
  for (int pageSize : {512, 4096}) {
    std::string size = pageSize == 512 ? "512 B" : "4 KiB";
    // Timed by hand: the inserts by wall time, as they wait for the disk,
    // the lookups (all in the caches) by this thread's CPU time.
    comparisons.push_back({"file, 200k inserts + sync, " + size + " pages, vs SQLite WAL",
                           fileFigure("FileInsert", "paged_btree", pageSize),
                           fileFigure("FileInsert", "sqlite", pageSize), true});
    comparisons.push_back({"file, 200k inserts + sync, " + size + " pages, vs SQLite journal",
                           fileFigure("FileInsert", "paged_btree", pageSize),
                           fileFigure("FileInsert", "sqlite_journal", pageSize), true});
    comparisons.push_back({"file, 200k lookups (thread CPU), " + size + " pages, vs SQLite WAL",
                           fileFigure("FileLookup", "paged_btree", pageSize),
                           fileFigure("FileLookup", "sqlite", pageSize), true});
    comparisons.push_back({"file, 200k lookups (thread CPU), " + size + " pages, vs SQLite journal",
                           fileFigure("FileLookup", "paged_btree", pageSize),
                           fileFigure("FileLookup", "sqlite_journal", pageSize), true});
  }
  return qvbench::Main(argc, argv, comparisons);
}
