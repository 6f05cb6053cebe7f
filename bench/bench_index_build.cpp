// Building a unique index on 1M keys of a stored table, against SQLite
// building the same index on the same rows, one run, rounds interleaved,
// median CPU time of every thread of the process (wall time beside it) of
// each side, for two keys of the same table t(k INT, name VARCHAR(20)):
// k (an INT) and name ("name <k>", a text of up to 11 characters):
//   - build: one transaction (level 3, locking) opens the table, creates a
//     unique paged index on the column (qvtCreateIndex: every row read
//     from the table, sorted in memory, loaded into the index in one pass)
//     and commits durably;
//   - expanded: the same build into the expanded kind (every row entered
//     into the index's own file one by one, its cache sized for the whole
//     index), for comparison with the paged build;
//   - sqlite: CREATE UNIQUE INDEX i ON t(<column>) on a table of the same
//     rows in the same order, committed durably (journal DELETE,
//     synchronous FULL).
// Each round drops the index again on both sides outside the timing. The
// keys are a shuffled permutation, so both sides really sort.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "BenchCompare.h"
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
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

constexpr uint32_t kRows = 1000000;
constexpr int kRounds = 5;
using qvbench::kIntType;
using qvbench::kVarcharType;

std::string nameOf(int32_t k) { return "name " + std::to_string(k); }

double wallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

QVTTransaction* exclusive(QVTDatabase* database) {
  QVTTransaction* t = qvtBeginTransaction(database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  if (!t) ksBugCheck("bench: no transaction");
  return t;
}

struct Timing {
  std::vector<double> cpu, wall;
  void add(double c, double w) {
    cpu.push_back(c);
    wall.push_back(w);
  }
};

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  KSDebug();
  std::vector<int32_t> keys(kRows);
  std::iota(keys.begin(), keys.end(), 0);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(1));

  qvbench::BenchDatabase db;
  qvtSetCompareFunction(db.database, qvbench::compareValues);
  QVTRowLayout* layout = qvtNewRowLayout(2, 0);
  qvtSetLayoutColumn(layout, 0, 4, 0, QVTStorageInRow, kIntType);
  qvtSetLayoutColumn(layout, 1, 20, 1, QVTStorageInRow, kVarcharType);
  QVTTransaction* t = exclusive(db.database);
  QVTTableHandle* h = qvtCreateTable(t, layout, 0, 0, 0, 0, 0);
  if (!h) ksBugCheck("bench: no table");
  const uint32_t tableId = h->tableId;
  for (int32_t k : keys) {
    QVTRow* row = qvtInsertRow(h);
    uint8_t bytes[4];
    store_be32(bytes, uint32_t(k));
    const std::string name = nameOf(k);
    if (!row || !qvtSetColumnValue(row, 0, bytes, 4) || !qvtSetColumnValue(row, 1, name.data(), uint32_t(name.size())))
      ksBugCheck("bench: row not inserted");
    qvtReleaseRow(row);
  }
  if (qvtCommitTransaction(t) != 0) ksBugCheck("bench: rows not committed");

  const std::string folder = qvbench::makeWorkFolder("bench_index_build.");
  sqlite3* peer = nullptr;
  if (sqlite3_open((folder + "/peer.db").c_str(), &peer) != SQLITE_OK) return 1;
  qvbench::sqliteExec(peer, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA cache_size=-200000;"
                            "CREATE TABLE t(k INTEGER, name TEXT); BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(peer, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
  for (int32_t k : keys) {
    const std::string name = nameOf(k);
    sqlite3_bind_int(insert, 1, k);
    sqlite3_bind_text(insert, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  qvbench::sqliteExec(peer, "COMMIT");

  auto build = [&](uint32_t column, uint32_t kind, Timing& timing) {
    const double cpu = qvbench::processCpuSeconds(), wall = wallSeconds();
    QVTTransaction* b = exclusive(db.database);
    QVTTableHandle* bh = qvtOpenTable(b, tableId, 1);
    if (!bh || qvtCreateIndex(bh, 1, 1, &column, 0, 0, kind, kQVIndexCheckUnique, nullptr, nullptr, nullptr) != 1)
      ksBugCheck("bench: the index was not built");
    if (qvtCommitTransaction(b) != 0) ksBugCheck("bench: the index was not committed");
    timing.add(qvbench::processCpuSeconds() - cpu, wallSeconds() - wall);
    b = exclusive(db.database);
    bh = qvtOpenTable(b, tableId, 1);
    if (!bh || !qvtDropIndex(bh, 1) || qvtCommitTransaction(b) != 0) ksBugCheck("bench: the index was not dropped");
  };
  const char* const columnNames[2] = {"k", "name"};
  Timing ours[2], expanded[2], theirs[2];
  for (int round = 0; round < kRounds; ++round) {
    for (uint32_t column = 0; column < 2; ++column) {
      build(column, 0, ours[column]);
      build(column, 1, expanded[column]);
      const double cpu = qvbench::processCpuSeconds(), wall = wallSeconds();
      const std::string create = std::string("CREATE UNIQUE INDEX i ON t(") + columnNames[column] + ")";
      qvbench::sqliteExec(peer, create.c_str());
      theirs[column].add(qvbench::processCpuSeconds() - cpu, wallSeconds() - wall);
      qvbench::sqliteExec(peer, "DROP INDEX i");
    }
  }
  sqlite3_close(peer);

  printf("unique index on %u shuffled keys, median of %d rounds, CPU of all threads (load %s)\n", kRows, kRounds,
         qvbench::machineLoad().c_str());
  for (uint32_t column = 0; column < 2; ++column) {
    const double oc = qvbench::median(ours[column].cpu), ow = qvbench::median(ours[column].wall);
    const double ec = qvbench::median(expanded[column].cpu), ew = qvbench::median(expanded[column].wall);
    const double sc = qvbench::median(theirs[column].cpu), sw = qvbench::median(theirs[column].wall);
    printf("key %s (%s):\n", columnNames[column], column == 0 ? "INT" : "VARCHAR(20)");
    printf("  build    cpu %.3f s  wall %.3f s  (qvtCreateIndex, paged kind, committed)\n", oc, ow);
    printf("  expanded cpu %.3f s  wall %.3f s  (qvtCreateIndex, expanded kind, committed)\n", ec, ew);
    printf("  sqlite   cpu %.3f s  wall %.3f s  (CREATE UNIQUE INDEX, committed)\n", sc, sw);
    printf("  build / sqlite: cpu %.2fx, wall %.2fx;  expanded / sqlite: cpu %.2fx, wall %.2fx\n", oc / sc, ow / sw,
           ec / sc, ew / sw);
  }
  ksfRemoveDirectory(folder.c_str(), 1, 1);
  return 0;
}
