// Building a unique index on 1M INT keys of a stored table, against SQLite
// building the same index on the same rows, one run, rounds interleaved,
// median thread CPU time (wall time beside it) of each side:
//   - build: one transaction (level 3, locking) opens the table, creates a
//     unique paged index on its INT column (qvtCreateIndex: every row read
//     from the table, sorted in memory, loaded into the index in one pass)
//     and commits durably;
//   - sqlite: CREATE UNIQUE INDEX i ON t(k) on a table of the same keys in
//     the same order, committed durably (journal DELETE, synchronous FULL).
// Each round drops the index again on both sides outside the timing. The
// keys are a shuffled permutation, so both sides really sort.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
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
#include "QVPagedIndex.h"
#include "QVTIncoreIndex.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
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
  qvciRegisterKind();
  std::vector<int32_t> keys(kRows);
  std::iota(keys.begin(), keys.end(), 0);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(1));

  qvbench::BenchDatabase db;
  qvtSetCompareFunction(db.database, compareInts);
  QVTRowLayout* layout = qvtNewRowLayout(1, 0);
  qvtSetLayoutColumn(layout, 0, 4, 0, QVTStorageInRow, kIntType);
  QVTTransaction* t = exclusive(db.database);
  QVTTableHandle* h = qvtCreateTable(t, layout, 0, 0, 0, 0, 0);
  if (!h) ksBugCheck("bench: no table");
  const uint32_t tableId = h->tableId;
  for (int32_t k : keys) {
    QVTRow* row = qvtInsertRow(h);
    uint8_t bytes[4];
    store_be32(bytes, uint32_t(k));
    qvtSetColumnValue(row, 0, bytes, 4);
    qvtReleaseRow(row);
  }
  if (qvtCommitTransaction(t) != 0) ksBugCheck("bench: rows not committed");

  const std::string folder = qvbench::makeWorkFolder("bench_index_build.");
  sqlite3* peer = nullptr;
  if (sqlite3_open((folder + "/peer.db").c_str(), &peer) != SQLITE_OK) return 1;
  qvbench::sqliteExec(peer, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA cache_size=-200000;"
                            "CREATE TABLE t(k INTEGER); BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(peer, "INSERT INTO t VALUES(?)", -1, &insert, nullptr);
  for (int32_t k : keys) {
    sqlite3_bind_int(insert, 1, k);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  qvbench::sqliteExec(peer, "COMMIT");

  Timing ours, theirs;
  const uint32_t column = 0;
  for (int round = 0; round < kRounds; ++round) {
    double cpu = qvbench::threadCpuSeconds(), wall = wallSeconds();
    t = exclusive(db.database);
    h = qvtOpenTable(t, tableId, 1);
    if (!h || qvtCreateIndex(h, 1, 1, &column, 0, 0, 0, kQVIndexCheckUnique, nullptr, nullptr, nullptr) != 1)
      ksBugCheck("bench: the index was not built");
    if (qvtCommitTransaction(t) != 0) ksBugCheck("bench: the index was not committed");
    ours.add(qvbench::threadCpuSeconds() - cpu, wallSeconds() - wall);

    cpu = qvbench::threadCpuSeconds(), wall = wallSeconds();
    qvbench::sqliteExec(peer, "CREATE UNIQUE INDEX i ON t(k)");
    theirs.add(qvbench::threadCpuSeconds() - cpu, wallSeconds() - wall);

    t = exclusive(db.database);
    h = qvtOpenTable(t, tableId, 1);
    if (!h || !qvtDropIndex(h, 1) || qvtCommitTransaction(t) != 0) ksBugCheck("bench: the index was not dropped");
    qvbench::sqliteExec(peer, "DROP INDEX i");
  }
  sqlite3_close(peer);

  printf("unique index on %u shuffled INT keys, median of %d rounds (load %s)\n", kRows, kRounds,
         qvbench::machineLoad().c_str());
  printf("  build   cpu %.3f s  wall %.3f s  (qvtCreateIndex, paged kind, committed)\n", qvbench::median(ours.cpu),
         qvbench::median(ours.wall));
  printf("  sqlite  cpu %.3f s  wall %.3f s  (CREATE UNIQUE INDEX, committed)\n", qvbench::median(theirs.cpu),
         qvbench::median(theirs.wall));
  printf("  build / sqlite: cpu %.2fx, wall %.2fx\n", qvbench::median(ours.cpu) / qvbench::median(theirs.cpu),
         qvbench::median(ours.wall) / qvbench::median(theirs.wall));
  ksfRemoveDirectory(folder.c_str(), 1, 1);
  return 0;
}
