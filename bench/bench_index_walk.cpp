// A full walk of a 1M-row stored table through its index on k, against a
// full scan of the same rows and against SQLite walking the same table
// shape through its index, one run, rounds interleaved, median CPU time of
// the process (wall time beside it) of each side. The table is
// t(k INT, n INT), k a shuffled permutation, n the row's number; every side
// reads both columns of every row, so each must go from the index to the
// row (SQLite's index on k does not cover n):
//   - walk/<kind>: a cursor (qvtIndexCursor, k >= the smallest INT) from
//     the first entry to the end, in one read transaction; every row's k
//     must follow the last one's;
//   - step/<kind>: the same walk through an index stepper, which takes
//     entries in batches and reads their rows in file order;
//   - scan: every row in row order (qvtFirstRow/qvtNextRow), one read
//     transaction; scan/stepper the same through a row stepper;
//   - sqlite: SELECT k, n FROM t ORDER BY k, answered through the index on
//     k, in one read transaction.
// Both our index kinds are walked; each side's caches hold the whole table
// (SQLite's cache_size, our row and index caches), so the figures compare
// the walks, not file reads. Every side must visit every row once and give
// the same sums.
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "BenchDatabase.h"
#include "BenchSqlite.h"
#include "BenchTiming.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSFile.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVIndexBuild.h"
#include "QVTIncoreIndex.h"
#include "QVTIndexCursor.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTRowStepper.h"
#include "QVTTableAttributes.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

constexpr uint32_t kRows = 1000000;
constexpr int kRounds = 5;
constexpr uint32_t kIntType = 2;

int32_t compareInts(uint32_t, int32_t, const void* a, uint32_t, const void* b, uint32_t) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  const auto x = int32_t(load_be32(static_cast<const uint8_t*>(a)));
  const auto y = int32_t(load_be32(static_cast<const uint8_t*>(b)));
  return x < y ? -1 : x > y ? 1 : 0;
}

double wallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

QVTTransaction* begin(QVTDatabase* database, uint32_t access) {
  QVTTransaction* t = qvtBeginTransaction(database, 3, access, QVTDisciplineLocking, nullptr, nullptr);
  if (!t) ksBugCheck("bench: no transaction");
  return t;
}

int32_t intOf(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const uint8_t* value = qvtGetColumnValue(row, column, &length);
  if (!value || length != 4) ksBugCheck("bench: a NULL value");
  return int32_t(load_be32(value));
}

struct Visit {
  uint64_t count = 0, sumK = 0, sumN = 0;
  bool ordered = true;
};

struct Timing {
  std::vector<double> cpu, wall;
};

template <typename Body>
Visit timed(Timing& timing, Body body) {
  const double cpu = qvbench::processCpuSeconds(), wall = wallSeconds();
  Visit v = body();
  timing.cpu.push_back(qvbench::processCpuSeconds() - cpu);
  timing.wall.push_back(wallSeconds() - wall);
  return v;
}

// One stored table of the rows with an index on k of one kind.
uint32_t makeTable(QVTDatabase* database, const std::vector<int32_t>& keys, uint32_t kind) {
  QVTRowLayout* layout = qvtNewRowLayout(2, 0);
  qvtSetLayoutColumn(layout, 0, 4, 0, QVTStorageInRow, kIntType);
  qvtSetLayoutColumn(layout, 1, 4, 0, QVTStorageInRow, kIntType);
  QVTTransaction* t = begin(database, QVTAccessReadWrite);
  QVTTableHandle* h = qvtCreateTable(t, layout, 0, 0, 0, 0, 0);
  if (!h) ksBugCheck("bench: no table");
  const uint32_t id = h->tableId;
  if (!qvtSetTableKeepOpen(h, 1) || !qvtSetTableCacheMinimum(h, 2 * kRows) || !qvtSetTableCachePercent(h, 100) ||
      !qvtSetTableCacheMaximum(h, 2 * kRows))
    ksBugCheck("bench: cannot size the row cache");
  for (uint32_t i = 0; i < kRows; ++i) {
    QVTRow* row = qvtInsertRow(h);
    uint8_t k[4], n[4];
    store_be32(k, uint32_t(keys[i]));
    store_be32(n, i);
    if (!row || !qvtSetColumnValue(row, 0, k, 4) || !qvtSetColumnValue(row, 1, n, 4))
      ksBugCheck("bench: row not inserted");
    qvtReleaseRow(row);
  }
  if (qvtCommitTransaction(t) != 0) ksBugCheck("bench: rows not committed");
  t = begin(database, QVTAccessReadWrite);
  h = qvtOpenTable(t, id, 1);
  const uint32_t column = 0;
  // Load on open, and room for every page of the index.
  const uint32_t pages[4] = {1, 1u << 20, 100, 1u << 20};
  if (!h || qvtCreateIndex(h, 1, 1, &column, 0, 0, kind, kQVIndexCheckUnique, nullptr, nullptr, pages) != 1)
    ksBugCheck("bench: the index was not built");
  if (qvtCommitTransaction(t) != 0) ksBugCheck("bench: the index was not committed");
  return id;
}

// One read transaction over the table: rows(handle, from, take) hands each
// row's k and n to take; the keys must ascend for an ordered visit.
template <typename Rows>
Visit visitRows(QVTDatabase* database, uint32_t id, Rows rows) {
  QVTTransaction* t = begin(database, QVTAccessReadOnly);
  QVTTableHandle* h = qvtOpenTable(t, id, 0);
  if (!h) ksBugCheck("bench: cannot open the table");
  uint8_t low[4];
  store_be32(low, uint32_t(INT32_MIN));
  const QVTKeyItem from{low, 4};
  Visit v;
  int64_t last = INT64_MIN;
  rows(h, &from, [&](int32_t k, int32_t n) {
    if (k <= last) v.ordered = false;
    last = k;
    v.sumK += uint64_t(k);
    v.sumN += uint64_t(n);
    v.count++;
  });
  if (!qvtTransactionOk(t)) ksBugCheck("bench: the walk failed");
  qvtRollbackTransaction(t);
  return v;
}

Visit walk(QVTDatabase* database, uint32_t id) {
  return visitRows(database, id, [](QVTTableHandle* h, const QVTKeyItem* from, auto take) {
    QVTIndexCursor* cursor = qvtIndexCursor(h, QVTGreaterOrEqual, 1, 1, from);
    for (QVTRow* row = qvtIndexCursorNext(cursor); row; row = qvtIndexCursorNext(cursor))
      take(intOf(row, 0), intOf(row, 1));
    qvtIndexCursorClose(cursor);
  });
}

int32_t stepperInt(QVTRowStepper* s, uint32_t column) {
  uint32_t length = 0;
  const uint8_t* value = qvtStepperValue(s, column, &length);
  if (!value || length != 4) ksBugCheck("bench: a NULL value");
  return int32_t(load_be32(value));
}

// Every row of the stepper (begun by beginStepper on the handle), k and n read.
template <typename Begin>
Visit step(QVTDatabase* database, uint32_t id, Begin beginStepper) {
  return visitRows(database, id, [&](QVTTableHandle* h, const QVTKeyItem* from, auto take) {
    QVTRowStepper* s = beginStepper(h, from);
    while (qvtStepRow(s)) take(stepperInt(s, 0), stepperInt(s, 1));
    qvtEndRowStepper(s);
  });
}

QVTRowStepper* indexStepper(QVTTableHandle* h, const QVTKeyItem* from) {
  return qvtBeginIndexStepper(h, 1, QVTGreaterOrEqual, 1, from);
}
QVTRowStepper* rowStepper(QVTTableHandle* h, const QVTKeyItem*) { return qvtBeginRowStepper(h); }

Visit scan(QVTDatabase* database, uint32_t id) {
  QVTTransaction* t = begin(database, QVTAccessReadOnly);
  QVTTableHandle* h = qvtOpenTable(t, id, 0);
  if (!h) ksBugCheck("bench: cannot open the table");
  Visit v;
  QVTScan s;
  for (QVTRow* row = qvtFirstRow(&s, h); row; row = qvtNextRow(&s)) {
    v.sumK += uint64_t(intOf(row, 0));
    v.sumN += uint64_t(intOf(row, 1));
    v.count++;
    qvtReleaseRow(row);
  }
  qvtRollbackTransaction(t);
  return v;
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  KSDebug();
  std::vector<int32_t> keys(kRows);
  std::iota(keys.begin(), keys.end(), 0);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(1));

  qvbench::BenchDatabase db;
  qvtSetCompareFunction(db.database, compareInts);
  const uint32_t pagedTable = makeTable(db.database, keys, 0);
  const uint32_t expandedTable = makeTable(db.database, keys, 1);

  const std::string folder = qvbench::makeWorkFolder("bench_index_walk.");
  sqlite3* peer = nullptr;
  if (sqlite3_open((folder + "/peer.db").c_str(), &peer) != SQLITE_OK) return 1;
  qvbench::sqliteExec(peer, "PRAGMA cache_size=-400000; CREATE TABLE t(k INTEGER, n INTEGER); BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(peer, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
  for (uint32_t i = 0; i < kRows; ++i) {
    sqlite3_bind_int(insert, 1, keys[i]);
    sqlite3_bind_int(insert, 2, int32_t(i));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  qvbench::sqliteExec(peer, "COMMIT; CREATE INDEX i ON t(k)");
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(peer, "SELECT k, n FROM t ORDER BY k", -1, &select, nullptr);
  auto sqliteWalk = [&] {
    Visit v;
    int64_t last = INT64_MIN;
    qvbench::sqliteExec(peer, "BEGIN");
    while (sqlite3_step(select) == SQLITE_ROW) {
      const int32_t k = sqlite3_column_int(select, 0);
      if (k <= last) v.ordered = false;
      last = k;
      v.sumK += uint64_t(k);
      v.sumN += uint64_t(sqlite3_column_int(select, 1));
      v.count++;
    }
    sqlite3_reset(select);
    qvbench::sqliteExec(peer, "COMMIT");
    return v;
  };

  // Warm every side once: rows and pages in the caches.
  walk(db.database, pagedTable);
  walk(db.database, expandedTable);
  sqliteWalk();

  const uint64_t sumK = uint64_t(kRows) * (kRows - 1) / 2;
  auto check = [&](const Visit& v, const char* side) {
    if (v.count != kRows || v.sumK != sumK || v.sumN != sumK || !v.ordered) {
      fprintf(stderr, "bench_index_walk: %s visited wrong rows (%llu)\n", side,
              static_cast<unsigned long long>(v.count));
      exit(1);
    }
  };
  Timing paged, expanded, rows, theirs, pagedSteps, expandedSteps, rowSteps;
  for (int round = 0; round < kRounds; ++round) {
    check(timed(paged, [&] { return walk(db.database, pagedTable); }), "the paged walk");
    check(timed(expanded, [&] { return walk(db.database, expandedTable); }), "the expanded walk");
    check(timed(pagedSteps, [&] { return step(db.database, pagedTable, indexStepper); }), "the paged stepper");
    check(timed(expandedSteps, [&] { return step(db.database, expandedTable, indexStepper); }),
          "the expanded stepper");
    Visit s = timed(rows, [&] { return scan(db.database, pagedTable); });
    s.ordered = true;
    check(s, "the scan");
    s = timed(rowSteps, [&] { return step(db.database, pagedTable, rowStepper); });
    s.ordered = true;
    check(s, "the row stepper");
    check(timed(theirs, sqliteWalk), "sqlite");
  }
  sqlite3_finalize(select);
  sqlite3_close(peer);

  auto line = [](const char* name, const Timing& t, const char* what) {
    printf("  %-14s cpu %.3f s  wall %.3f s  (%s)\n", name, qvbench::median(t.cpu), qvbench::median(t.wall), what);
  };
  printf("walk of %u rows t(k INT, n INT) in key order, median of %d rounds, CPU of all threads (load %s)\n", kRows,
         kRounds, qvbench::machineLoad().c_str());
  line("walk/paged", paged, "qvtIndexCursor over the paged index, k and n read");
  line("walk/expanded", expanded, "qvtIndexCursor over the expanded index, k and n read");
  line("step/paged", pagedSteps, "index stepper over the paged index, k and n read");
  line("step/expanded", expandedSteps, "index stepper over the expanded index, k and n read");
  line("scan", rows, "qvtFirstRow/qvtNextRow in row order, k and n read");
  line("scan/stepper", rowSteps, "row stepper in row order, k and n read");
  line("sqlite", theirs, "SELECT k, n FROM t ORDER BY k");
  const double s = qvbench::median(theirs.cpu);
  printf("  paged / sqlite %.2fx;  expanded / sqlite %.2fx;  scan / sqlite %.2fx (cpu)\n",
         qvbench::median(paged.cpu) / s, qvbench::median(expanded.cpu) / s, qvbench::median(rows.cpu) / s);
  printf("  steppers: paged / sqlite %.2fx;  expanded / sqlite %.2fx;  scan / sqlite %.2fx (cpu)\n",
         qvbench::median(pagedSteps.cpu) / s, qvbench::median(expandedSteps.cpu) / s,
         qvbench::median(rowSteps.cpu) / s);
  ksfRemoveDirectory(folder.c_str(), 1, 1);
  return 0;
}
