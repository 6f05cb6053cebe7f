// The table layer's page cache and paged B-tree against their baselines, in
// one run, timed in thread CPU time (the machine is shared):
//   - a page-cache hit: get, read a byte and release one of 64 cached 2 KiB
//     pages in turn, against pread of the same 2 KiB page from the OS file
//     cache;
//   - one million random 16-byte keys inserted into a paged B-tree (2 KiB
//     pages, the file kept in memory, the pages committed to it at the end),
//     then each key sought once in another random order, against
//     std::map<std::array<uint8_t, 16>, uint8_t> (insert, find) and SQLite
//     in memory with a WITHOUT ROWID table keyed by a 16-byte BLOB (the
//     insertions in one transaction, the seeks in one read transaction, each
//     through one prepared statement).
// Each workload runs in rounds alternating with its baselines, and each
// side reports the median of its rounds.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "QVPagedBTree.h"
#include "QVPagesAccess.h"
#include "BenchMemoryFile.h"
#include "BenchTiming.h"

namespace {

constexpr uint32_t kPage = 2048;
constexpr int kKeys = 1000000;
// Both round counts are odd, so a median can be a measured round and not a mean of two.
constexpr int kTreeRounds = 3;
constexpr int kHitRounds = 9;
constexpr int kHits = 2000000;

using Key = std::array<uint8_t, 16>;

using qvbench::median;
constexpr auto cpuSeconds = &qvbench::threadCpuSeconds;

// An in-memory file for the page cache. It must outlive every cache or tree opened on it, so the
// callers below declare it first and it is destroyed last.
struct MemoryFile : qvbench::MemoryPagesFile {
  QVPagesAccess* open(uint32_t cachePages) {
    // The file starts as one zeroed page. A caller that wants more content replaces the bytes
    // after opening, as the page-hit benchmark does.
    bytes.assign(kPage, 0);
    QVPagesAccessHeader h{kQVPagesNoPage, kPage, kPage, cachePages, 100, cachePages, 0, 0};
    uint8_t image[kQVPagesAccessHeaderBytes];
    qvtpaStoreHeader(&h, image);
    return qvtpaOpenFile(image, sizeof image, pagesFile());
  }
};

struct Keys {
  std::vector<Key> insert, seek;
};

// Built once from a fixed seed, so every side and every run works on the same keys in the same two
// orders.
const Keys& keys() {
  static const Keys made = [] {
    std::mt19937_64 random(35);
    Keys k;
    k.insert.resize(kKeys);
    for (Key& key : k.insert) {
      store_be64(key.data(), random());
      store_be64(key.data() + 8, random());
    }
    // The seek list is a permutation of the inserted keys, so each seek has to hit. The runs rely
    // on this when they compare their count with kKeys.
    k.seek = k.insert;
    std::shuffle(k.seek.begin(), k.seek.end(), random);
    return k;
  }();
  return made;
}

// Ignores the length argument and compares 16 bytes, so keys and entries must both hold at least
// that many.
int compareKeys(void*, const void* key, const void* entry, uint32_t) { return std::memcmp(key, entry, 16); }

struct Phases {
  double insert = 0, seek = 0;
};

Phases runTree() {
  MemoryFile file;
  // 4,194,304 pages is far beyond what the tree needs: a million 16-byte keys fill about 7,800
  // pages of 2 KiB before any overhead.
  QVPagesAccess* cache = file.open(1u << 22);
  QVPagedBTreeHandle h{0, 0, 16, 0};
  uint8_t handle[kQVPagedBTreeHandleBytes];
  qvtpbStoreHandle(&h, handle);
  QVPagedBTree* tree = qvtpbOpen(cache, handle, sizeof handle, nullptr, compareKeys);
  // The tree goes on using the cache through tree->access, so only the opener's own reference is
  // given up here.
  qvtpaRelease(cache);
  Phases p;
  double start = cpuSeconds();
  // The entry stored is the key itself, which is why the same pointer is passed twice.
  for (const Key& k : keys().insert) qvtpbInsert(tree, k.data(), k.data());
  uint8_t header[kQVPagesAccessHeaderBytes];
  // The commit belongs to the timed insert phase, as SQLite's COMMIT does below. The handle is
  // committed before the pages. Neither the handle nor the header is read again, because the tree
  // is never reopened.
  qvtpbCommitHandle(tree, handle);
  qvtpaCommit(tree->access, header);
  p.insert = cpuSeconds() - start;
  QVPagedBTreeCursor* c = qvtpbNewCursor(tree);
  uint64_t found = 0;
  start = cpuSeconds();
  for (const Key& k : keys().seek) found += qvtpbSeek(c, k.data(), 0);
  p.seek = cpuSeconds() - start;
  // A missed key stops the whole program, so no figure is reported for a tree that lost entries.
  // The count also keeps the seek results in use.
  if (found != uint64_t(kKeys)) std::abort();
  qvtpbFreeCursor(c, true);
  qvtpbRelease(tree);
  return p;
}

// The map is destroyed after both phases are timed, so freeing its nodes is not in the figures.
Phases runMap() {
  std::map<Key, uint8_t> map;
  Phases p;
  double start = cpuSeconds();
  for (const Key& k : keys().insert) map.emplace(k, 1);
  p.insert = cpuSeconds() - start;
  uint64_t found = 0;
  start = cpuSeconds();
  for (const Key& k : keys().seek) found += map.find(k) != map.end();
  p.seek = cpuSeconds() - start;
  if (found != uint64_t(kKeys)) std::abort();
  return p;
}

// Accepts DONE and ROW beside OK because sqlite3_step reports success with those codes.
void sqliteCheck(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

Phases runSqlite() {
  sqlite3* db = nullptr;
  sqliteCheck(sqlite3_open(":memory:", &db), db);
  // Enough cache for every page, like the tree's.
  sqliteCheck(sqlite3_exec(db, "PRAGMA cache_size=-1000000; CREATE TABLE t(k BLOB PRIMARY KEY) WITHOUT ROWID;",
                           nullptr, nullptr, nullptr),
              db);
  sqlite3_stmt *insert = nullptr, *seek = nullptr;
  sqliteCheck(sqlite3_prepare_v2(db, "INSERT INTO t(k) VALUES(?)", -1, &insert, nullptr), db);
  sqliteCheck(sqlite3_prepare_v2(db, "SELECT 1 FROM t WHERE k=?", -1, &seek, nullptr), db);
  Phases p;
  double start = cpuSeconds();
  // Without an explicit transaction each insert would commit on its own, and the figure would
  // mostly show commit cost.
  sqliteCheck(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  for (const Key& k : keys().insert) {
    // SQLITE_STATIC makes SQLite use the bytes in place without copying. That holds because the
    // key vectors are static and never change.
    sqlite3_bind_blob(insert, 1, k.data(), 16, SQLITE_STATIC);
    sqliteCheck(sqlite3_step(insert), db);
    // A statement that has been stepped must be reset before it can be bound again for the next
    // key.
    sqlite3_reset(insert);
  }
  sqliteCheck(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  p.insert = cpuSeconds() - start;
  uint64_t found = 0;
  start = cpuSeconds();
  sqliteCheck(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  for (const Key& k : keys().seek) {
    sqlite3_bind_blob(seek, 1, k.data(), 16, SQLITE_STATIC);
    // The result code is not checked here: an error simply is not counted, and the comparison with
    // kKeys below then aborts.
    found += sqlite3_step(seek) == SQLITE_ROW;
    sqlite3_reset(seek);
  }
  sqliteCheck(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  p.seek = cpuSeconds() - start;
  if (found != uint64_t(kKeys)) std::abort();
  // Statements are finalized first, since sqlite3_close refuses to close a connection that still
  // has some.
  sqlite3_finalize(insert);
  sqlite3_finalize(seek);
  sqlite3_close(db);
  return p;
}

struct TreeTimings {
  std::vector<double> insert[3], seek[3];  // tree, map, sqlite
};

// Measured once, on first use, and shared by the six tree benchmarks.
const TreeTimings& treeTimings() {
  static const TreeTimings made = [] {
    TreeTimings t;
    // Builds the keys before any clock starts. Otherwise the first insert phase, the tree's, would
    // also pay for generating and shuffling a million keys.
    keys();
    for (int round = 0; round < kTreeRounds; ++round) {
      // This order gives the index into TreeTimings and the side number in the registrations
      // below, so all three must change together.
      Phases (*sides[3])() = {runTree, runMap, runSqlite};
      for (int s = 0; s < 3; ++s) {
        Phases p = sides[s]();
        t.insert[s].push_back(p.insert);
        t.seek[s].push_back(p.seek);
      }
    }
    return t;
  }();
  return made;
}

// Does no work of its own: it reports the stored median as the iteration's time. A median of 0.5 s
// would show as 2,000,000 items per second.
void Tree(benchmark::State& state, int side, bool seek) {
  const TreeTimings& t = treeTimings();
  for (auto _ : state) state.SetIterationTime(median(seek ? t.seek[side] : t.insert[side]));
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// One iteration is enough because more would only report the same median again. Iterations and
// manual time also add a suffix to the reported name, which figure() has to match.
BENCHMARK_CAPTURE(Tree, insert_tree, 0, false)->Name("Insert1M/paged_btree")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Tree, insert_map, 1, false)->Name("Insert1M/std_map")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Tree, insert_sqlite, 2, false)->Name("Insert1M/sqlite")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Tree, seek_tree, 0, true)->Name("Seek1M/paged_btree")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Tree, seek_map, 1, true)->Name("Seek1M/std_map")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Tree, seek_sqlite, 2, true)->Name("Seek1M/sqlite")->UseManualTime()->Iterations(1);

// --- Page hits ---------------------------------------------------------------

struct HitTimings {
  std::vector<double> cache, pread;
};

const HitTimings& hitTimings() {
  static const HitTimings made = [] {
    HitTimings t;
    MemoryFile file;
    // Room for 1,000 pages, so the 64 pages used here all stay cached.
    QVPagesAccess* cache = file.open(1000);
    // Page 0 plus pages 1 to 64. The last starts at 64 * 2048 = 131072 and ends exactly at the
    // file's end, 133120.
    file.bytes.assign(65 * kPage, 7);
    // Loads each page once, so the timed loop measures hits and not first reads.
    for (uint32_t i = 1; i <= 64; ++i) qvtpaReleasePage(cache, qvtpaGetPage(cache, uint64_t(i) * kPage));
    char path[] = "/tmp/bench_table_btreeXXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) std::abort();
    // The open descriptor keeps the unlinked file usable, and it disappears on close or if the
    // program aborts.
    unlink(path);
    if (pwrite(fd, file.bytes.data(), file.bytes.size(), 0) != ssize_t(file.bytes.size())) std::abort();
    uint8_t page[kPage];
    uint64_t sum = 0;
    for (int round = 0; round < kHitRounds; ++round) {
      double start = cpuSeconds();
      for (int i = 0; i < kHits; ++i) {
        // Cycles through the pages: i = 0 gives offset 2048, i = 63 gives 131072, and i = 64 is
        // back at 2048.
        uint8_t* p = qvtpaGetPage(cache, uint64_t((i & 63) + 1) * kPage);
        // Both loops read one byte of the page into the sum, which is handed to DoNotOptimize so
        // the reads are not removed.
        sum += p[100];
        qvtpaReleasePage(cache, p);
      }
      t.cache.push_back(cpuSeconds() - start);
      start = cpuSeconds();
      for (int i = 0; i < kHits; ++i) {
        if (pread(fd, page, kPage, off_t((i & 63) + 1) * kPage) != ssize_t(kPage)) std::abort();
        sum += page[100];
      }
      t.pread.push_back(cpuSeconds() - start);
    }
    benchmark::DoNotOptimize(sum);
    close(fd);
    qvtpaRelease(cache);
    return t;
  }();
  return made;
}

void Hit(benchmark::State& state, bool pread) {
  // The first call runs all the rounds inside this loop, but with manual time only the median
  // passed here counts.
  for (auto _ : state) state.SetIterationTime(median(pread ? hitTimings().pread : hitTimings().cache));
  state.SetItemsProcessed(state.iterations() * kHits);
}

BENCHMARK_CAPTURE(Hit, cache, false)->Name("PageHit/page_cache")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Hit, pread, true)->Name("PageHit/pread")->UseManualTime()->Iterations(1);

// Builds the full name the library reports for these registrations, for example
// "PageHit/pread/iterations:1/manual_time". It must follow any change to their Iterations or
// UseManualTime.
std::string figure(const char* name) { return std::string(name) + "/iterations:1/manual_time"; }

}  // namespace

int main(int argc, char** argv) {
  // Each row holds a title, the measured side and its baseline. The names must equal the
  // registered ones once figure() has added the suffix.
  return qvbench::Main(
      argc, argv,
      {{"page-cache hit vs pread of 2 KiB", figure("PageHit/page_cache"), figure("PageHit/pread")},
       {"1M inserts, paged B-tree vs std::map", figure("Insert1M/paged_btree"), figure("Insert1M/std_map")},
       {"1M inserts, paged B-tree vs SQLite", figure("Insert1M/paged_btree"), figure("Insert1M/sqlite")},
       {"1M seeks, paged B-tree vs std::map", figure("Seek1M/paged_btree"), figure("Seek1M/std_map")},
       {"1M seeks, paged B-tree vs SQLite", figure("Seek1M/paged_btree"), figure("Seek1M/sqlite")}});
}
