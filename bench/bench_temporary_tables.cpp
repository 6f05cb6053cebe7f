// Inserting 1M rows of (INT, CHAR(20)) into a temporary table and scanning
// them back, reading both columns of every row.
//
//   ours:    an in-core temporary table of one transaction: qvtInsertRow,
//            two qvtSetColumnValue calls and qvtReleaseRow a row, then a
//            qvtFirstRow / qvtNextRow scan reading both values.
//   vector:  a std::vector of equivalent structs (int32 and char[20])
//            filled with push_back and walked, summing the same bytes.
//   SQLite:  a TEMP table of an in-memory database filled through one
//            prepared INSERT inside one transaction, then read back through
//            a prepared SELECT.
// Each run does all three in turn, the order rotating between runs; each
// figure is the median of the runs, in CPU time of the (single) thread.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "BenchDatabase.h"
#include "KSByteOrder.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVTDatabase.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "BenchTiming.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kRuns = 5;
constexpr uint32_t kInt = 2, kChar = 9;

constexpr auto cpuSeconds = &qvbench::threadCpuSeconds;

// The texts are made before the clock runs, so that every side measures
// only its own work.
std::vector<std::array<char, 20>> gTexts;

void makeTexts() {
  gTexts.resize(kRows);
  for (int i = 0; i < kRows; i++) {
    memset(gTexts[i].data(), 0, 20);
    snprintf(gTexts[i].data(), 20, "row %d", i);
  }
}

volatile uint64_t gSink;

double runOurs(QVTDatabase* database) {
  const double began = cpuSeconds();
  QVTTransaction* t = qvtBeginTransaction(database, 1, QVTAccessReadWrite, 0, nullptr, nullptr);
  QVTRowLayout* layout = qvtNewRowLayout(2, 0);
  qvtSetLayoutColumn(layout, 0, 4, 0, QVTStorageInRow, kInt);
  qvtSetLayoutColumn(layout, 1, 20, 0, QVTStorageInRow, kChar);
  QVTTableHandle* table = qvtCreateTable(t, layout, 1, 0xFFFF, 0xFFFF, -1, -1);
  uint8_t number[4];
  for (int i = 0; i < kRows; i++) {
    QVTRow* row = qvtInsertRow(table);
    store_be32(number, uint32_t(i));
    qvtSetColumnValue(row, 0, number, 4);
    qvtSetColumnValue(row, 1, gTexts[i].data(), 20);
    qvtReleaseRow(row);
  }
  uint64_t sum = 0;
  QVTScan scan;
  for (QVTRow* row = qvtFirstRow(&scan, table); row; row = qvtNextRow(&scan)) {
    sum += load_be32(qvtColumnValue(row, 0));
    sum += uint8_t(qvtColumnValue(row, 1)[4]);
    qvtReleaseRow(row);
  }
  qvtCommitTransaction(t);
  gSink = sum;
  return cpuSeconds() - began;
}

struct Pair {
  int32_t number;
  char text[20];
};

double runVector() {
  const double began = cpuSeconds();
  std::vector<Pair> rows;
  for (int i = 0; i < kRows; i++) {
    Pair p;
    p.number = i;
    memcpy(p.text, gTexts[i].data(), 20);
    rows.push_back(p);
  }
  uint64_t sum = 0;
  for (const Pair& p : rows) sum += uint32_t(p.number) + uint8_t(p.text[4]);
  gSink = sum;
  return cpuSeconds() - began;
}

double runSqlite() {
  const double began = cpuSeconds();
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TEMP TABLE t(a INTEGER, b CHAR(20))", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
  for (int i = 0; i < kRows; i++) {
    sqlite3_bind_int(insert, 1, i);
    sqlite3_bind_blob(insert, 2, gTexts[i].data(), 20, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT a, b FROM t", -1, &select, nullptr);
  uint64_t sum = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    sum += uint32_t(sqlite3_column_int(select, 0));
    sum += static_cast<const uint8_t*>(sqlite3_column_blob(select, 1))[4];
  }
  sqlite3_finalize(select);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  gSink = sum;
  return cpuSeconds() - began;
}

using qvbench::median;

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  qvbench::BenchDatabase bench;
  QVTDatabase* database = bench.database;
  makeTexts();

  std::vector<double> ours, vector, sqlite;
  for (int r = 0; r < kRuns; r++)
    for (int k = 0; k < 3; k++) switch ((r + k) % 3) {
        case 0: ours.push_back(runOurs(database)); break;
        case 1: vector.push_back(runVector()); break;
        default: sqlite.push_back(runSqlite()); break;
      }
  const double o = median(ours), v = median(vector), s = median(sqlite);
  printf("Insert %d rows of (INT, CHAR(20)) and scan them, CPU seconds, medians of %d rotating runs\n", kRows,
         kRuns);
  printf("  temporary table %8.3f\n  std::vector     %8.3f   ours / vector = %.2f\n  SQLite TEMP     %8.3f   "
         "ours / SQLite = %.2f\n",
         o, v, o / v, s, o / s);
  return 0;
}
