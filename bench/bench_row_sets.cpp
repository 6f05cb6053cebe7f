// Row set algebra and DISTINCT through an in-core index, each beside a
// standard peer doing the same work, from the same run.
//
//   union:      qvtrsUnion of two row sets of 1M rows each (drawn from
//               1.5M rows of a temporary table), growing one set in place;
//               baseline std::set_union of the same rows as sorted vectors
//               of row pointers into a reserved vector.
//   intersect:  qvtrsIntersect of the same two sets, shrinking one in
//               place; baseline std::set_intersection of the sorted vectors.
//   DISTINCT:   1M rows of a temporary table with 1,000 distinct INT keys:
//               a scan of the table, each key set into one probe row and
//               looked up with qvtFindEqualRow; a key not found yet gets a
//               row of a result table entered through qvtFindEqualRow.
//               Baseline SQLite's SELECT DISTINCT over the same keys in a
//               TEMP table of an in-memory database, stepping every result.
// Each run does every side in turn, the order rotating between runs; the
// figures are medians of the runs in CPU time of the (single) thread.
// Building the sets and filling the tables are outside the clock.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "BenchDatabase.h"
#include "KSByteOrder.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVTDatabase.h"
#include "QVTIncoreIndex.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "BenchTiming.h"

namespace {

constexpr uint32_t kTableRows = 1500000, kSetRows = 1000000;
constexpr uint32_t kDistinctRows = 1000000, kKeys = 1000;
constexpr int kRuns = 5;
constexpr uint32_t kInt = 2;

constexpr auto cpuSeconds = &qvbench::threadCpuSeconds;

volatile uint64_t gSink;

QVTTableHandle* intTable(QVTTransaction* t) {
  QVTRowLayout* layout = qvtNewRowLayout(1, 0);
  qvtSetLayoutColumn(layout, 0, 4, 0, QVTStorageInRow, kInt);
  return qvtCreateTable(t, layout, 1, 0xFFFF, 0xFFFF, -1, -1);
}

void setKey(QVTRow* row, uint32_t key) {
  uint8_t bytes[4];
  store_be32(bytes, key);
  qvtSetColumnValue(row, 0, bytes, 4);
}

// Two random halves-and-more of the table's rows, ascending.
struct Sets {
  std::vector<QVTRow*> rows;
  std::vector<uint32_t> a, b;
};

Sets drawSets(QVTTableHandle* table) {
  Sets s;
  for (uint32_t i = 0; i < kTableRows; i++) {
    QVTRow* row = qvtInsertRow(table);
    setKey(row, i);
    s.rows.push_back(row);
  }
  std::mt19937 random(11);
  for (std::vector<uint32_t>* ids : {&s.a, &s.b}) {
    std::vector<uint32_t> all(kTableRows);
    for (uint32_t i = 0; i < kTableRows; i++) all[i] = i;
    std::shuffle(all.begin(), all.end(), random);
    ids->assign(all.begin(), all.begin() + kSetRows);
    std::sort(ids->begin(), ids->end());
  }
  return s;
}

QVTRowSet* setOf(QVTTableHandle* table, const Sets& s, const std::vector<uint32_t>& ids) {
  QVTRowSet* set = qvtrsNew(table);
  for (uint32_t id : ids) qvtrsAddRow(set, s.rows[id]);
  return set;
}

std::vector<QVTRow*> vectorOf(const Sets& s, const std::vector<uint32_t>& ids) {
  std::vector<QVTRow*> v;
  for (uint32_t id : ids) v.push_back(s.rows[id]);
  std::sort(v.begin(), v.end());  // by pointer, as the algorithms compare
  return v;
}

double runOursAlgebra(QVTTableHandle* table, const Sets& s, bool unite) {
  QVTRowSet* a = setOf(table, s, s.a);
  QVTRowSet* b = setOf(table, s, s.b);
  const double began = cpuSeconds();
  QVTRowSet* result = unite ? qvtrsUnion(a, b) : qvtrsIntersect(a, b);
  const double spent = cpuSeconds() - began;
  gSink = uint64_t(qvtrsCount(result));
  qvtrsRelease(result);
  qvtrsRelease(a);
  qvtrsRelease(b);
  return spent;
}

double runStdAlgebra(const Sets& s, bool unite) {
  const std::vector<QVTRow*> a = vectorOf(s, s.a), b = vectorOf(s, s.b);
  const double began = cpuSeconds();
  std::vector<QVTRow*> out;
  out.reserve(unite ? a.size() + b.size() : std::min(a.size(), b.size()));
  if (unite)
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  else
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  const double spent = cpuSeconds() - began;
  gSink = out.size();
  return spent;
}

// The database's key comparison as far as the keys here need it: NULL
// first, INT as a signed number, other values by their bytes.
int32_t compareKeys(uint32_t type, int32_t, const void* a, uint32_t aLength, const void* b, uint32_t bLength) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  if (type == kInt && aLength == 4 && bLength == 4) {
    const int32_t x = int32_t(load_be32(a)), y = int32_t(load_be32(b));
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const int c = memcmp(a, b, std::min(aLength, bLength));
  if (c != 0) return c < 0 ? -1 : 1;
  return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

uint32_t keyOf(uint32_t i) { return (i * 7919u) % kKeys; }

double runOursDistinct(QVTDatabase* database) {
  QVTTransaction* t = qvtBeginTransaction(database, 1, QVTAccessReadWrite, 0, nullptr, nullptr);
  QVTTableHandle* source = intTable(t);
  for (uint32_t i = 0; i < kDistinctRows; i++) {
    QVTRow* row = qvtInsertRow(source);
    setKey(row, keyOf(i));
    qvtReleaseRow(row);
  }
  const double began = cpuSeconds();
  QVTTableHandle* result = intTable(t);
  const uint32_t column = 0;
  qvtCreateIndex(result, 1, 1, &column, 0, 0, 0, 0, nullptr, nullptr, nullptr);
  QVTRow* probe = qvtInsertRow(result);  // never entered: it only carries the key
  uint32_t distinct = 0;
  QVTScan scan;
  for (QVTRow* row = qvtFirstRow(&scan, source); row; row = qvtNextRow(&scan)) {
    uint32_t length = 0;
    const uint8_t* key = qvtGetColumnValue(row, 0, &length);
    qvtSetColumnValue(probe, 0, key, length);
    if (QVTRow* equal = qvtFindEqualRow(probe, 0)) {
      qvtReleaseRow(equal);
    } else {
      QVTRow* fresh = qvtInsertRow(result);
      qvtSetColumnValue(fresh, 0, key, length);
      if (QVTRow* entered = qvtFindEqualRow(fresh, 1)) qvtReleaseRow(entered);
      qvtReleaseRow(fresh);
      distinct++;
    }
    qvtReleaseRow(row);
  }
  const double spent = cpuSeconds() - began;
  if (distinct != kKeys) abort();
  gSink = distinct;
  qvtRollbackTransaction(t);
  return spent;
}

double runSqliteDistinct() {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TEMP TABLE t(a INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?)", -1, &insert, nullptr);
  for (uint32_t i = 0; i < kDistinctRows; i++) {
    sqlite3_bind_int(insert, 1, int(keyOf(i)));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double began = cpuSeconds();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT DISTINCT a FROM t", -1, &select, nullptr);
  uint32_t distinct = 0;
  while (sqlite3_step(select) == SQLITE_ROW) distinct++;
  sqlite3_finalize(select);
  const double spent = cpuSeconds() - began;
  if (distinct != kKeys) abort();
  gSink = distinct;
  sqlite3_close(db);
  return spent;
}

using qvbench::median;

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  qvbench::BenchDatabase bench;
  QVTDatabase* database = bench.database;
  qvtSetCompareFunction(database, compareKeys);
  QVTTransaction* t = qvtBeginTransaction(database, 1, QVTAccessReadWrite, 0, nullptr, nullptr);
  QVTTableHandle* table = intTable(t);
  const Sets sets = drawSets(table);

  enum { kUnion, kStdUnion, kIntersect, kStdIntersect, kDistinct, kSqlite, kSides };
  std::vector<double> figures[kSides];
  for (int r = 0; r < kRuns; r++)
    for (int k = 0; k < kSides; k++) {
      const int side = (r + k) % kSides;
      double spent = 0;
      switch (side) {
        case kUnion: spent = runOursAlgebra(table, sets, true); break;
        case kStdUnion: spent = runStdAlgebra(sets, true); break;
        case kIntersect: spent = runOursAlgebra(table, sets, false); break;
        case kStdIntersect: spent = runStdAlgebra(sets, false); break;
        case kDistinct: spent = runOursDistinct(database); break;
        default: spent = runSqliteDistinct(); break;
      }
      figures[side].push_back(spent);
    }
  qvtRollbackTransaction(t);

  double m[kSides];
  for (int i = 0; i < kSides; i++) m[i] = median(figures[i]);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("CPU seconds, medians of %d rotating runs (load average %.2f %.2f %.2f)\n", kRuns, load[0], load[1],
         load[2]);
  printf("  union of two 1M-row sets       row sets %8.4f   std::set_union        %8.4f   ratio %.2fx\n",
         m[kUnion], m[kStdUnion], m[kUnion] / m[kStdUnion]);
  printf("  intersection of two 1M-row sets row sets %8.4f   std::set_intersection %8.4f   ratio %.2fx\n",
         m[kIntersect], m[kStdIntersect], m[kIntersect] / m[kStdIntersect]);
  printf("  DISTINCT of 1M rows, 1000 keys in-core   %8.4f   SQLite SELECT DISTINCT %7.4f   ratio %.2fx\n",
         m[kDistinct], m[kSqlite], m[kDistinct] / m[kSqlite]);
  return 0;
}
