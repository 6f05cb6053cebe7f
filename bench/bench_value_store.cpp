// The value store against its baselines, in one run, timed in thread CPU
// time (the machine is shared), rounds alternating between the sides and
// each side reporting its median:
//   - store 1M values of 100 bytes in one storage transaction with the store
//     connected, commit (synced), then fetch each by its index, against
//     SQLite in a file inserting the same values as blobs into a (rowid,
//     blob) table in one transaction (synced at commit) and reading each back
//     by rowid, each through one prepared statement;
//   - allocation after scattered frees: 100,000 values of 100 bytes stored
//     into a store whose free space is 100,000 scattered extents of the same
//     size (released every other value), against the same stores into a
//     store without free extents;
//   - the same after 20,000 scattered small extents (24 bytes) that no
//     100-byte value fits, against no free extents (20,000 values stored): a
//     first-fit walk from the lowest extent would pass every small one;
//   - the first of these with the store not connected, so that the values
//     wait in the cache: allocation without the data writes.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "IOStorage.h"
#include "IOSystemDescr.h"
#include "QVValueStore.h"
#include "BenchTiming.h"

namespace {

constexpr int kValues = 1000000;
constexpr uint32_t kLength = 100;
constexpr int kRounds = 3;

using qvbench::median;
constexpr auto cpuSeconds = &qvbench::threadCpuSeconds;

std::string tempDir() {
  return qvbench::makeWorkFolder("bench_value_store");
}

void removeDir(const std::string& dir) {
  std::string command = "rm -rf '" + dir + "'";
  if (std::system(command.c_str()) != 0) std::abort();
}

uint8_t* valueBytes(int i) {
  static uint8_t bytes[kLength];
  for (uint32_t b = 0; b < kLength; ++b) bytes[b] = uint8_t(i * 31 + b);
  return bytes;
}

// A database with one store, connected to an open storage transaction.
struct StoreDb {
  std::string dir = tempDir();
  IOSystem* system = nullptr;
  IOTransaction* io = nullptr;
  QVCompactDope* store = nullptr;
  StoreDb() {
    char* m = nullptr;
    system = ioCreateSystem((dir + "/db").c_str(), IOServerUserMagic, nullptr, 0, &m);
    if (!system) std::abort();
    io = IONewTransaction(system);
    store = qvtdCreate(io, 0);
    qvtdConnect(store, io);
  }
  ~StoreDb() {
    qvtdRelease(store);
    IOCommitTransaction(io, 0);
    IOReleaseSystem(system);
    removeDir(dir);
  }
  void commit(bool connect = true) {
    qvtdCommit(store);
    IOCommitTransaction(io, 1);
    io = IONewTransaction(system);
    if (connect) qvtdConnect(store, io);
  }
  QVValueIndex put(const uint8_t* bytes, uint32_t length) {
    uint8_t* v = qvtdNewValue(store, bytes, length);
    QVValueIndex i = qvtdIndex(store, v, false);
    qvtdReleaseValue(store, v);
    return i;
  }
};

struct Phases {
  double store = 0, fetch = 0;
};

Phases runStore() {
  StoreDb db;
  std::vector<QVValueIndex> indexes(kValues);
  Phases p;
  double start = cpuSeconds();
  for (int i = 0; i < kValues; ++i) indexes[i] = db.put(valueBytes(i), kLength);
  db.commit();
  p.store = cpuSeconds() - start;
  uint64_t sum = 0;
  start = cpuSeconds();
  for (QVValueIndex index : indexes) {
    uint8_t* v = qvtdGetValue(db.store, index);
    sum += v[7];
    qvtdReleaseValue(db.store, v);
  }
  p.fetch = cpuSeconds() - start;
  benchmark::DoNotOptimize(sum);
  return p;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

Phases runSqlite() {
  std::string dir = tempDir();
  sqlite3* db = nullptr;
  check(sqlite3_open((dir + "/db").c_str(), &db), db);
  check(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr, nullptr), db);
  sqlite3_stmt *insert = nullptr, *read = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t(id, v) VALUES(?, ?)", -1, &insert, nullptr), db);
  check(sqlite3_prepare_v2(db, "SELECT v FROM t WHERE id=?", -1, &read, nullptr), db);
  Phases p;
  double start = cpuSeconds();
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  for (int i = 0; i < kValues; ++i) {
    sqlite3_bind_int64(insert, 1, i + 1);
    sqlite3_bind_blob(insert, 2, valueBytes(i), kLength, SQLITE_TRANSIENT);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  p.store = cpuSeconds() - start;
  uint64_t sum = 0;
  start = cpuSeconds();
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  for (int i = 0; i < kValues; ++i) {
    sqlite3_bind_int64(read, 1, i + 1);
    if (sqlite3_step(read) != SQLITE_ROW) std::abort();
    sum += static_cast<const uint8_t*>(sqlite3_column_blob(read, 0))[7];
    sqlite3_reset(read);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  p.fetch = cpuSeconds() - start;
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(insert);
  sqlite3_finalize(read);
  sqlite3_close(db);
  removeDir(dir);
  return p;
}

// Seconds to store count values of 100 bytes after `holes` values of
// holeLength bytes were released every other one (0 holes: none). Not
// connected, the values wait in the cache: the time is the allocation's
// without the writes.
double allocation(int holes, uint32_t holeLength, int count, bool connected = true) {
  StoreDb db;
  std::vector<QVValueIndex> made;
  for (int i = 0; i < 2 * holes; ++i) made.push_back(db.put(valueBytes(i), holeLength));
  for (int i = 0; i < 2 * holes; i += 2) qvtdReleaseIndex(db.store, made[i]);
  db.commit(connected);
  double start = cpuSeconds();
  for (int i = 0; i < count; ++i) db.put(valueBytes(i), kLength);
  double seconds = cpuSeconds() - start;
  qvtdConnect(db.store, db.io);
  return seconds;
}

struct Timings {
  std::vector<double> store[2], fetch[2], scattered[2], small[2], cached[2];
};

const Timings& timings() {
  static const Timings made = [] {
    Timings t;
    for (int round = 0; round < kRounds; ++round) {
      Phases a = runStore(), b = runSqlite();
      t.store[0].push_back(a.store);
      t.fetch[0].push_back(a.fetch);
      t.store[1].push_back(b.store);
      t.fetch[1].push_back(b.fetch);
      t.scattered[0].push_back(allocation(100000, kLength, 100000));
      t.scattered[1].push_back(allocation(0, kLength, 100000));
      t.small[0].push_back(allocation(20000, 20, 20000));
      t.small[1].push_back(allocation(0, kLength, 20000));
      t.cached[0].push_back(allocation(100000, kLength, 100000, false));
      t.cached[1].push_back(allocation(0, kLength, 100000, false));
    }
    return t;
  }();
  return made;
}

void Figure(benchmark::State& state, int which, int side, int items) {
  const Timings& t = timings();
  const std::vector<double>* sets[] = {t.store, t.fetch, t.scattered, t.small, t.cached};
  for (auto _ : state) state.SetIterationTime(median(sets[which][side]));
  state.SetItemsProcessed(state.iterations() * items);
}

BENCHMARK_CAPTURE(Figure, a, 0, 0, kValues)->Name("Store1M/value_store")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Figure, b, 0, 1, kValues)->Name("Store1M/sqlite")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Figure, c, 1, 0, kValues)->Name("Fetch1M/value_store")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Figure, d, 1, 1, kValues)->Name("Fetch1M/sqlite")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Figure, e, 2, 0, 100000)->Name("Alloc100k/after_frees")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Figure, f, 2, 1, 100000)->Name("Alloc100k/unfragmented")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Figure, g, 3, 0, 20000)->Name("Alloc20k/after_small_frees")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Figure, h, 3, 1, 20000)->Name("Alloc20k/unfragmented")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Figure, i, 4, 0, 100000)->Name("Alloc100kCached/after_frees")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Figure, j, 4, 1, 100000)->Name("Alloc100kCached/unfragmented")->UseManualTime()->Iterations(1);

std::string figure(const char* name) { return std::string(name) + "/iterations:1/manual_time"; }

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(
      argc, argv,
      {{"store 1M x 100 B, value store vs SQLite", figure("Store1M/value_store"), figure("Store1M/sqlite")},
       {"fetch 1M, value store vs SQLite", figure("Fetch1M/value_store"), figure("Fetch1M/sqlite")},
       {"alloc after 100k scattered frees vs none", figure("Alloc100k/after_frees"),
        figure("Alloc100k/unfragmented")},
       {"alloc after 20k small frees vs none", figure("Alloc20k/after_small_frees"),
        figure("Alloc20k/unfragmented")},
       {"alloc unwritten after 100k frees vs none", figure("Alloc100kCached/after_frees"),
        figure("Alloc100kCached/unfragmented")}});
}
