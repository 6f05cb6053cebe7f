// Disk B-tree files against SQLite and std::set, in one run: 1M random
// 16-byte keys inserted in one storage transaction and committed, then 1M
// random lookups of those keys. SQLite gets a WITHOUT ROWID table with a
// 16-byte blob key, filled in one transaction and read in one, and a cache
// that holds the whole table, as the B-tree file's cache does; std::set is
// the in-memory floor. Both databases live in a temporary folder ($TMPDIR or /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "IOBTree.h"
#include "IOPlainDriver.h"
#include "IOStorage.h"

namespace {

constexpr size_t kCount = 1000000;
constexpr uint32_t kPageSize = 4096;
using Key = std::array<uint8_t, 16>;

// The fixed seed gives the same keys in every run. They are built once and live until exit, so
// pointers into them stay valid for all sides.
const std::vector<Key>& keys() {
  static const std::vector<Key> all = [] {
    std::vector<Key> k(kCount);
    std::mt19937_64 random(2024);
    for (Key& key : k)
      for (size_t i = 0; i < 16; i += 8) {
        const uint64_t r = random();
        std::memcpy(key.data() + i, &r, 8);
      }
    return k;
  }();
  return all;
}

// The lookup order: the same keys, shuffled.
const std::vector<uint32_t>& probes() {
  static const std::vector<uint32_t> order = [] {
    std::vector<uint32_t> o(kCount);
    for (uint32_t i = 0; i < kCount; ++i) o[i] = i;
    std::shuffle(o.begin(), o.end(), std::mt19937(7));
    return o;
  }();
  return order;
}

// Both databases and the final rmdir call this separately and must get the same path. An empty
// TMPDIR counts as unset.
std::string folder() {
  const char* dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/qv_bench_disk_btree_" + std::to_string(getpid());
}

// Given as both minimum and maximum when the tree is created; TreeLookup compares the reopened
// file's settings with it.
constexpr uint32_t kCachePages = 1u << 20;

// Unsigned byte order, the same order std::array and SQLite blobs compare by, so all three sides
// sort the keys alike. The tree needs this function again when it is reopened.
int compareKeys(void*, const void* key, const void* value) { return std::memcmp(key, value, 16); }

// Owns one tree file on disk and the storage system over it. load() fills it once and keeps the
// file number, through which TreeLookup reopens the tree.
struct TreeDatabase {
  std::string path;
  IOSystem* system = nullptr;
  int32_t number = -1;
  IOFile* file = nullptr;  // open for lookups

  TreeDatabase() {
    std::string dir = folder();
    mkdir(dir.c_str(), 0700);
    path = dir + "/tree.db";
    unlink(path.c_str());
    char* message = nullptr;
    system = ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 0, &message);
    if (!system) abort();
  }
  ~TreeDatabase() {
    // The open file belongs to the system, so it is closed before the system is released.
    if (file) IOCloseFile(file);
    IOReleaseSystem(system);
    unlink(path.c_str());
  }
  void load() {
    IOTransaction* transaction = IONewTransaction(system);
    IOFile* tree = IOCreateBTreeFile(transaction, 6, 16, nullptr, compareKeys, 0);
    if (!tree || !IOBTSetPageSize(tree, kPageSize)) abort();
    // A cache that holds the whole tree (blocks), like SQLite's below.
    IOBTSetCacheParameters(tree, kCachePages, kCachePages, 100);
    // Read while the handle is still open; after the close below, the number is the way back to
    // the tree.
    number = IOFileNumber(tree);
    // The key is passed twice, as search key and as stored value, because compareKeys matches a
    // key against the first 16 bytes of a value.
    for (const Key& key : keys())
      if (!IOBTInsert(tree, nullptr, key.data(), key.data())) abort();
    IOCloseFile(tree);
    IOCommitTransaction(transaction, 1);
  }
};

// Returns a reference to the pointer, so the benchmarks can replace the database and main can
// delete it. It stays null until a benchmark needs one.
TreeDatabase*& tree() {
  static TreeDatabase* db = nullptr;
  return db;
}

void TreeInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // The old database goes first: both use the same path, and its destructor would otherwise
    // unlink the new file. This and the creation are untimed; the commit inside load() is timed.
    delete tree();
    tree() = new TreeDatabase;
    state.ResumeTiming();
    tree()->load();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kCount));
}

void TreeLookup(benchmark::State& state) {
  // Normally the tree left by the last insert pass is reused. When a filter runs the lookups
  // alone, it is built here, outside the timed loop.
  if (!tree()) {
    tree() = new TreeDatabase;
    tree()->load();
  }
  TreeDatabase& db = *tree();
  if (!db.file) db.file = IOOpenFileWithCallbacks(db.system, db.number, nullptr, compareKeys);
  // The lookups must meet the cache the inserts were given.
  uint32_t minimum = 0, maximum = 0, percent = 0;
  IOBTCacheParameters(db.file, &minimum, &maximum, &percent);
  if (minimum != kCachePages || maximum != kCachePages || percent != 100) {
    state.SkipWithError("the reopened tree lost its cache setting");
    return;
  }
  IOBTCursor* cursor = IOBTNewCursor(db.file);
  const std::vector<Key>& k = keys();
  for (auto _ : state) {
    // One iteration is a full pass over the million keys, hence the kCount factor in the item
    // count. Every probe was inserted, so a miss aborts.
    for (uint32_t i : probes())
      if (!IOBTSearch(cursor, nullptr, k[i].data())) abort();
  }
  IOBTFreeCursor(cursor);
  state.SetItemsProcessed(int64_t(state.iterations() * kCount));
}

struct SqliteDatabase {
  std::string path;
  sqlite3* db = nullptr;
  SqliteDatabase() {
    std::string dir = folder();
    mkdir(dir.c_str(), 0700);
    path = dir + "/sqlite.db";
    unlink(path.c_str());
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
    // A negative cache size is in KiB, so this allows about 1 GB, far above the 16 MB of keys.
    exec("PRAGMA cache_size=-1000000");
    // Without a rowid the primary key is the table's own B-tree, so each insert maintains one
    // tree, not a table plus an index.
    exec("CREATE TABLE t(k BLOB PRIMARY KEY) WITHOUT ROWID");
  }
  ~SqliteDatabase() {
    sqlite3_close(db);
    unlink(path.c_str());
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) abort();
  }
  void load() {
    exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?)", -1, &insert, nullptr);
    for (const Key& key : keys()) {
      // SQLITE_STATIC lets SQLite read the key in place without a copy, which holds because keys()
      // outlives the statement.
      sqlite3_bind_blob(insert, 1, key.data(), 16, SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) abort();
      // A stepped statement must be reset before it accepts the next binding.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
  }
};

SqliteDatabase*& sqlite() {
  static SqliteDatabase* db = nullptr;
  return db;
}

void SqliteInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // As with the tree, the old database is deleted before a new one opens on the same path.
    delete sqlite();
    sqlite() = new SqliteDatabase;
    state.ResumeTiming();
    sqlite()->load();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kCount));
}

void SqliteLookup(benchmark::State& state) {
  if (!sqlite()) {
    sqlite() = new SqliteDatabase;
    sqlite()->load();
  }
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(sqlite()->db, "SELECT 1 FROM t WHERE k=?", -1, &select, nullptr);
  const std::vector<Key>& k = keys();
  // One read transaction, so that no lookup pays for taking the file lock.
  sqlite()->exec("BEGIN");
  for (auto _ : state) {
    for (uint32_t i : probes()) {
      sqlite3_bind_blob(select, 1, k[i].data(), 16, SQLITE_STATIC);
      if (sqlite3_step(select) != SQLITE_ROW) abort();
      sqlite3_reset(select);
    }
  }
  sqlite()->exec("COMMIT");
  // Finalized here because sqlite3_close refuses to close a connection that still has statements.
  sqlite3_finalize(select);
  state.SetItemsProcessed(int64_t(state.iterations() * kCount));
}

// Shared by both set benchmarks, so SetLookup finds the keys SetInsert left and fills the set
// itself only when it is empty.
std::set<Key>& memorySet() {
  static std::set<Key> set;
  return set;
}

void SetInsert(benchmark::State& state) {
  for (auto _ : state) {
    memorySet().clear();
    for (const Key& key : keys()) memorySet().insert(key);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kCount));
}

void SetLookup(benchmark::State& state) {
  if (memorySet().empty())
    for (const Key& key : keys()) memorySet().insert(key);
  const std::vector<Key>& k = keys();
  for (auto _ : state) {
    for (uint32_t i : probes())
      if (memorySet().find(k[i]) == memorySet().end()) abort();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kCount));
}

// Inserts are registered before lookups so that the lookups can reuse their data. The fixed count
// also adds "/iterations:3" to each reported name, which the pairs in main must repeat.
BENCHMARK(TreeInsert)->Name("Insert/btree")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SqliteInsert)->Name("Insert/sqlite")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SetInsert)->Name("Insert/set")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(TreeLookup)->Name("Lookup/btree")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SqliteLookup)->Name("Lookup/sqlite")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SetLookup)->Name("Lookup/set")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  const int result = qvbench::Main(
      argc, argv,
      {{"1M inserts + commit: B-tree file vs SQLite", "Insert/btree/iterations:3", "Insert/sqlite/iterations:3"},
       {"1M inserts: B-tree file vs std::set", "Insert/btree/iterations:3", "Insert/set/iterations:3"},
       {"1M lookups: B-tree file vs SQLite", "Lookup/btree/iterations:3", "Lookup/sqlite/iterations:3"},
       {"1M lookups: B-tree file vs std::set", "Lookup/btree/iterations:3", "Lookup/set/iterations:3"}});
  // The destructors unlink the database files, and rmdir removes only an empty folder, so both
  // deletes come first. Deleting a null pointer, when a filter skipped a side, does nothing.
  delete tree();
  delete sqlite();
  rmdir(folder().c_str());
  return result;
}
