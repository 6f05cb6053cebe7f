// Selection through an index on a 1M-row stored table, warm, against
// SQLite on the same rows and against our own full scan, in one run:
//   - point/<kind>: qvtSelectViaIndex with code 2 on the unique INT key,
//     every column of the one row read, the set released;
//   - point/sqlite: a prepared SELECT * FROM t WHERE k = ?, every column read;
//   - range/<kind>: qvtSelectRangeViaIndex of 1% of the rows (10,000 keys,
//     both bounds inclusive), every column of each row read;
//   - range/sqlite: a prepared SELECT * FROM t WHERE k BETWEEN ? AND ?;
//   - range/full scan: the same rows found by qvtFirstRow/qvtNextRow over
//     the whole table and a test of the key.
// Each side reads committed rows in one read-only transaction per
// benchmark run that keeps no rows it has handed back (ours: level 3,
// locking; SQLite: BEGIN ... COMMIT around the run); SQLite reads a
// database file whose pages are all in its cache. Keys are a permutation
// of 0..1M-1; the point lookups visit every key once in a random order (the
// same on every side), the ranges start at the same random keys. Every
// result is checked: a lookup gives exactly its row (n is the row's number),
// a range exactly its 10,000 rows with the sum of their n.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchCompare.h"
#include "BenchDatabase.h"
#include "BenchMain.h"
#include "BenchSqlite.h"
#include "KSByteOrder.h"
#include "QVIndexAccess.h"
#include "QVIndexCache.h"
#include "QVIndexSet.h"
#include "QVPhysicalTable.h"
#include "QVTIncoreIndex.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTRowSet.h"
#include "QVTSelectViaIndex.h"
#include "QVTTableAttributes.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTableSettings.h"

namespace {

constexpr uint32_t kRows = 1000000;
constexpr uint32_t kRangeRows = kRows / 100;
constexpr uint32_t kIndexId = 1;
using qvbench::kIntType;
using qvbench::kVarcharType;

std::vector<int32_t> keys;       // key of row i
std::vector<int32_t> rowOfKey;   // i of key k
std::vector<int32_t> lookups;    // every key once, in a random order
std::vector<int32_t> rangeFrom;  // the first keys of the ranges
std::vector<int64_t> nBefore;    // sum of n over the keys below k
std::string nameOf(uint32_t i) { return "customer " + std::to_string(i); }

void fail(const char* what) {
  fprintf(stderr, "bench_index_select: %s\n", what);
  exit(1);
}

// What a lookup of k, or the range from k, must read (see readRow).
int64_t pointSum(int32_t k) {
  const int32_t i = rowOfKey[size_t(k)];
  return int64_t(k) + i + int64_t(nameOf(uint32_t(i)).size());
}
int64_t rangeNSum(int32_t from) { return nBefore[size_t(from) + kRangeRows] - nBefore[size_t(from)]; }

// k INT, n INT, name VARCHAR(20) in the row; one index on k.
class Table {
 public:
  Table(QVTDatabase* database, int kindFlag) : database_(database) {
    QVTTransaction* t = begin(QVTAccessReadWrite);
    QVTRowLayout* l = qvtNewRowLayout(3, 0);
    qvtSetLayoutColumn(l, 0, 4, 0, QVTStorageInRow, kIntType);
    qvtSetLayoutColumn(l, 1, 4, 0, QVTStorageInRow, kIntType);
    qvtSetLayoutColumn(l, 2, 20, 1, QVTStorageInRow, kVarcharType);
    QVTTableHandle* h = qvtCreateTable(t, l, 0, 0, 0, 0, 0);
    if (!h || !qvtConnectTable(h, 1)) fail("cannot create the table");
    id_ = h->tableId;
    IOTransaction* io = qvtStorageTransaction(t);
    QVPhysicalTable* p = h->physical;
    qvptLock(p);
    QVTableIndex* set = qvixCreate(io, 0, p, kindFlag);
    if (!set) {
      qvptUnlock(p);
      qvtRollbackTransaction(t);
      return;  // the kind is not built
    }
    const uint32_t column = 0;
    qvixAddIndex(io, 0, set, kIndexId, 1, &column, 0);
    p->indexSet = set;
    p->indexFile = qvixFileNumber(set);
    qvptMarkStructureChanged(p);
    qvptUnlock(p);
    // Warm means every row and every index page in memory, as SQLite's
    // cache holds its whole file below. Through the handle: a new table's
    // commit writes the handle's attributes over the physical table's.
    if (!qvtSetTableKeepOpen(h, 1) || !qvtSetTableCacheMinimum(h, kRows) || !qvtSetTableCachePercent(h, 100) ||
        !qvtSetTableCacheMaximum(h, kRows))
      fail("cannot set the row cache");
    QVIndexCacheParameters pages{1, 1u << 20, 100, 1u << 20};
    qvptSetIndexCacheParameters(p, kIndexId, &pages);
    for (uint32_t i = 0; i < kRows; ++i) {
      QVTRow* row = qvtInsertRow(h);
      uint8_t k[4], n[4];
      store_be32(k, uint32_t(keys[i]));
      store_be32(n, i);
      const std::string name = nameOf(i);
      if (!row || !qvtSetColumnValue(row, 0, k, 4) || !qvtSetColumnValue(row, 1, n, 4) ||
          !qvtSetColumnValue(row, 2, name.data(), uint32_t(name.size())))
        fail("cannot insert");
      qvtReleaseRow(row);
    }
    h->changed = 1;
    t->changed = 1;
    if (qvtCommitTransaction(t) != 0) fail("cannot commit the rows");
    built_ = true;
    warm();
  }
  bool built() const { return built_; }

  // The read transaction of one benchmark; the handle loads the table's in-core index.
  QVTTableHandle* open() {
    reader_ = begin(QVTAccessReadOnly);
    QVTTableHandle* h = qvtOpenTable(reader_, id_, 0);
    if (!h) fail("cannot open the table");
    if (!qvtiFindIndex(h, kIndexId)) fail("the handle did not load its index");
    return h;
  }
  void close() { qvtRollbackTransaction(reader_); }

  // Every row and every index entry read once.
  void warm() {
    QVTTableHandle* h = open();
    QVTScan scan;
    for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) qvtReleaseRow(row);
    uint8_t low[4], high[4];
    store_be32(low, 0);
    store_be32(high, kRows);
    const QVTKeyItem lower{low, 4}, upper{high, 4};
    qvtrsRelease(qvtSelectRangeViaIndex(h, kIndexId, QVTGreaterOrEqual, 1, 1, &lower, &upper, nullptr));
    const bool cached = h->physical->cachedRows >= kRows;
    close();
    if (!cached) fail("the row cache does not hold every row: not warm");
  }

 private:
  QVTTransaction* begin(uint32_t access) {
    QVTTransaction* t = qvtBeginTransaction(database_, 3, access, QVTDisciplineLocking, nullptr, nullptr);
    if (!t) fail("cannot begin");
    return t;
  }
  QVTDatabase* database_;
  QVTTransaction* reader_ = nullptr;
  uint32_t id_ = 0;
  bool built_ = false;
};

// Every column of the row, as a client's fetch would read them.
int64_t readRow(QVTRow* row) {
  uint32_t length = 0;
  int64_t sum = int32_t(load_be32(qvtGetColumnValue(row, 0, &length)));
  sum += int32_t(load_be32(qvtGetColumnValue(row, 1, &length)));
  qvtGetColumnValue(row, 2, &length);
  return sum + length;
}

// Every column of every row of the set; the rows counted, their n summed.
struct Read {
  int64_t sum = 0, count = 0, nSum = 0;
};

Read readSet(QVTRowSet* set) {
  Read r;
  if (!set) fail("no set");
  for (bool at = qvtrsFirst(set); at; at = qvtrsNext(set)) {
    QVTRow* row = qvtrsCurrent(set);
    r.sum += readRow(row);
    r.nSum += int32_t(load_be32(qvtPeekColumnValue(row, 1, nullptr)));
    r.count++;
  }
  qvtrsRelease(set);
  return r;
}

// Every column of every row the statement gives, then reset for the next.
Read readRows(sqlite3_stmt* select) {
  Read r;
  while (sqlite3_step(select) == SQLITE_ROW) {
    r.sum += sqlite3_column_int(select, 0) + sqlite3_column_int(select, 1) + sqlite3_column_bytes(select, 2);
    r.nSum += sqlite3_column_int(select, 1);
    r.count++;
  }
  sqlite3_reset(select);
  return r;
}

void checkPoint(const Read& r, int32_t k) {
  if (r.count != 1 || r.sum != pointSum(k)) fail("a lookup gave a wrong row");
}
void checkRange(const Read& r, int32_t from) {
  if (r.count != kRangeRows || r.nSum != rangeNSum(from)) fail("a range gave wrong rows");
}

std::unique_ptr<qvbench::BenchDatabase> ours;
std::unique_ptr<Table> paged, expanded;
sqlite3* peer = nullptr;
std::string peerFolder;

void setup() {
  std::mt19937 random(46);
  keys.resize(kRows);
  for (uint32_t i = 0; i < kRows; ++i) keys[i] = int32_t(i);
  std::shuffle(keys.begin(), keys.end(), random);
  rowOfKey.resize(kRows);
  for (uint32_t i = 0; i < kRows; ++i) rowOfKey[size_t(keys[i])] = int32_t(i);
  lookups = keys;
  std::shuffle(lookups.begin(), lookups.end(), random);
  for (uint32_t i = 0; i < 4096; ++i) rangeFrom.push_back(int32_t(random() % (kRows - kRangeRows)));
  nBefore.resize(size_t(kRows) + 1);
  for (uint32_t k = 0; k < kRows; ++k) nBefore[k + 1] = nBefore[k] + rowOfKey[k];

  ours = std::make_unique<qvbench::BenchDatabase>();
  qvtSetCompareFunction(ours->database, qvbench::compareValues);
  paged = std::make_unique<Table>(ours->database, 0);
  expanded = std::make_unique<Table>(ours->database, 1);

  peerFolder = qvbench::makeWorkFolder("bench_index_select.");
  if (sqlite3_open((peerFolder + "/peer.db").c_str(), &peer) != SQLITE_OK) fail("cannot open sqlite");
  qvbench::sqliteExec(peer, "PRAGMA cache_size=-400000; CREATE TABLE t(k INTEGER, n INTEGER, name TEXT)");
  qvbench::sqliteExec(peer, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(peer, "INSERT INTO t VALUES(?, ?, ?)", -1, &insert, nullptr);
  for (uint32_t i = 0; i < kRows; ++i) {
    const std::string name = nameOf(i);
    sqlite3_bind_int(insert, 1, keys[i]);
    sqlite3_bind_int(insert, 2, int32_t(i));
    sqlite3_bind_text(insert, 3, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  qvbench::sqliteExec(peer, "CREATE INDEX tk ON t(k); COMMIT");
  // Warm: every page read once.
  qvbench::sqliteExec(peer, "SELECT count(*), sum(n) FROM t; SELECT count(*) FROM t INDEXED BY tk WHERE k >= 0");
}

// The table of the benchmark's index kind (argument 0 paged, 1 expanded),
// or null when that kind is not built.
Table* tableOf(benchmark::State& state) {
  Table* table = state.range(0) == 0 ? paged.get() : expanded.get();
  if (table->built()) return table;
  state.SkipWithError("index kind not built");
  return nullptr;
}

void BM_PointOurs(benchmark::State& state) {
  Table* table = tableOf(state);
  if (!table) return;
  QVTTableHandle* h = table->open();
  size_t next = 0;
  for (auto _ : state) {
    const int32_t k = lookups[next++ % lookups.size()];
    uint8_t bytes[4];
    store_be32(bytes, uint32_t(k));
    const QVTKeyItem key{bytes, 4};
    checkPoint(readSet(qvtSelectViaIndex(h, QVTEqual, kIndexId, 1, &key, nullptr)), k);
  }
  table->close();
}

void BM_RangeOurs(benchmark::State& state) {
  Table* table = tableOf(state);
  if (!table) return;
  QVTTableHandle* h = table->open();
  size_t next = 0;
  for (auto _ : state) {
    uint8_t low[4], high[4];
    const int32_t from = rangeFrom[next++ % rangeFrom.size()];
    store_be32(low, uint32_t(from));
    store_be32(high, uint32_t(from + int32_t(kRangeRows) - 1));
    const QVTKeyItem lower{low, 4}, upper{high, 4};
    checkRange(readSet(qvtSelectRangeViaIndex(h, kIndexId, QVTGreaterOrEqual, 1, 1, &lower, &upper, nullptr)),
               from);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRangeRows);
  table->close();
}

// A prepared point (one parameter) or range (two) statement of SQLite, the
// run in one read transaction as ours.
void BM_Sqlite(benchmark::State& state, const char* sql, bool range) {
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(peer, sql, -1, &select, nullptr);
  qvbench::sqliteExec(peer, "BEGIN");
  size_t next = 0;
  for (auto _ : state) {
    const int32_t from = range ? rangeFrom[next++ % rangeFrom.size()] : lookups[next++ % lookups.size()];
    sqlite3_bind_int(select, 1, from);
    if (range) {
      sqlite3_bind_int(select, 2, from + int32_t(kRangeRows) - 1);
      checkRange(readRows(select), from);
    } else {
      checkPoint(readRows(select), from);
    }
  }
  qvbench::sqliteExec(peer, "COMMIT");
  if (range) state.SetItemsProcessed(int64_t(state.iterations()) * kRangeRows);
  sqlite3_finalize(select);
}

void BM_RangeFullScan(benchmark::State& state) {
  QVTTableHandle* h = paged->open();
  size_t next = 0;
  for (auto _ : state) {
    const int32_t from = rangeFrom[next++ % rangeFrom.size()], to = from + int32_t(kRangeRows) - 1;
    QVTScan scan;
    Read r;
    for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
      const auto k = int32_t(load_be32(qvtPeekColumnValue(row, 0, nullptr)));
      if (k >= from && k <= to) {
        r.sum += readRow(row);
        r.nSum += int32_t(load_be32(qvtPeekColumnValue(row, 1, nullptr)));
        r.count++;
      }
      qvtReleaseRow(row);
    }
    checkRange(r, from);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRangeRows);
  paged->close();
}

BENCHMARK(BM_PointOurs)->Name("point/paged")->Arg(0);
BENCHMARK(BM_PointOurs)->Name("point/expanded")->Arg(1);
BENCHMARK_CAPTURE(BM_Sqlite, point, "SELECT * FROM t WHERE k = ?", false)->Name("point/sqlite");
BENCHMARK(BM_RangeOurs)->Name("range/paged")->Arg(0);
BENCHMARK(BM_RangeOurs)->Name("range/expanded")->Arg(1);
BENCHMARK_CAPTURE(BM_Sqlite, range, "SELECT * FROM t WHERE k BETWEEN ? AND ?", true)->Name("range/sqlite");
BENCHMARK(BM_RangeFullScan)->Name("range/full scan")->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  const int result = qvbench::Main(argc, argv,
                                   {{"point lookup, paged vs sqlite", "point/paged/0", "point/sqlite"},
                                    {"point lookup, expanded vs sqlite", "point/expanded/1", "point/sqlite"},
                                    {"range 1%, paged vs sqlite", "range/paged/0", "range/sqlite"},
                                    {"range 1%, expanded vs sqlite", "range/expanded/1", "range/sqlite"},
                                    {"range 1%, full scan vs paged", "range/full scan/iterations:2", "range/paged/0"}},
                                   setup);
  paged.reset();
  expanded.reset();
  ours.reset();
  sqlite3_close(peer);
  ksfRemoveDirectory(peerFolder.c_str(), 1, 1);
  return result;
}
