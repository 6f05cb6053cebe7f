// A full walk of a 1M-entry paged index against a full scan of the same
// rows and against SQLite walking its rows in index order, one run, rounds
// interleaved, median thread CPU time of each side:
//   - walk: a cursor from the first entry to the end; every step fetches
//     its row (as the cursor does) and reads the key;
//   - scan: every row in row order fetched through the same row access and
//     its key read;
//   - sqlite: SELECT k FROM t ORDER BY k, answered from the index on k,
//     every row stepped and its key read.
// Rows come from an in-memory row source (one INT key a row), so neither
// our side pays for a row cache; SQLite reads from its page cache.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchSqlite.h"
#include "BenchTiming.h"
#include "IOStorage.h"
#include "IOSystemDescr.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSFile.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVPagedIndex.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTRowLayout.h"

namespace {

constexpr uint32_t kRows = 1000000;
constexpr int kRounds = 5;

std::vector<uint8_t> bytes;  // 16 per row: word 1 the row index, word 2 the key
std::vector<QVPhysicalRow*> rowList;

QVPhysicalRow* fetch(void*, QVPhysicalTable*, uint32_t index, int) { return rowList[index]; }
const uint8_t* value(QVPhysicalTable*, QVPhysicalRow* row, uint32_t, uint32_t* length) {
  *length = 4;
  return row->data + 8;
}
void release(QVPhysicalTable*, QVPhysicalRow*, int) {}
const QVPagedIndexRowAccess memoryRows = {fetch, value, release};

int32_t compareInts(uint32_t, int32_t, const void* a, uint32_t, const void* b, uint32_t) {
  int32_t x = int32_t(load_be32(static_cast<const uint8_t*>(a)));
  int32_t y = int32_t(load_be32(static_cast<const uint8_t*>(b)));
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  KSDebug();
  std::string folder = qvbench::makeWorkFolder("bench_index_walk.");
  std::mt19937 random(1);
  bytes.resize(size_t(kRows) * 16);
  for (uint32_t r = 0; r < kRows; ++r) {
    uint8_t* d = bytes.data() + size_t(r) * 16;
    memcpy(d + 4, &r, 4);
    store_be32(d + 8, uint32_t(random() % 100000000));
    auto* row = static_cast<QVPhysicalRow*>(calloc(1, sizeof(QVPhysicalRow) + 8));
    row->data = d;
    rowList.push_back(row);
  }
  qvciSetRowAccess(&memoryRows);
  qvciRegisterKind();

  char* message = nullptr;
  IOSystem* system = ioCreateSystem((folder + "/Bench").c_str(), IOServerUserMagic, nullptr, 0, &message);
  if (!system) return 1;
  QVTRowLayout* l = qvtNewRowLayout(1, 0);
  qvtSetLayoutColumn(l, 0, 4, 0, 0, 2);
  IOTransaction* io = IONewTransaction(system);
  QVPhysicalTable* table = qvptCreate(io, l, compareInts, 0, 0, 0, 0);
  QVFreeIndexTransaction f{0, &table->freeRows, {}, {}};
  qvptCommit(table, &f);
  QVTableIndex* set = qvixCreate(io, 0, table, 0);
  uint32_t column = 0;
  qvixAddIndex(io, 0, set, 1, 1, &column, 0);
  for (uint32_t r = 0; r < kRows; ++r) qvixInsertRow(set, rowList[r], nullptr);
  qvixCommit(set);
  IOCommitTransaction(io, 1);

  sqlite3* db = nullptr;
  if (sqlite3_open((folder + "/peer.db").c_str(), &db) != SQLITE_OK) return 1;
  qvbench::sqliteExec(db, "PRAGMA cache_size=-200000; CREATE TABLE t(k INTEGER); BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?)", -1, &insert, nullptr);
  for (uint32_t r = 0; r < kRows; ++r) {
    sqlite3_bind_int(insert, 1, int32_t(load_be32(bytes.data() + size_t(r) * 16 + 8)));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  qvbench::sqliteExec(db, "COMMIT; CREATE INDEX i ON t(k)");
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT k FROM t ORDER BY k", -1, &select, nullptr);

  std::vector<double> walk, scan, peer;
  uint64_t sums[3] = {0, 0, 0};
  uint32_t counts[3] = {0, 0, 0};
  for (int round = 0; round < kRounds; ++round) {
    double cpu = qvbench::threadCpuSeconds();
    QVIndexSetCursor* c = qvixOpenCursor(nullptr, set, 1);
    qvixPosition(c, 0, nullptr, 0);
    counts[0] = 0;
    for (uint32_t r = qvixCurrentRowIndex(c, 0); r != kQVIndexNoRow; r = qvixNextRow(c)) {
      uint32_t length;
      sums[0] += load_be32(value(table, rowList[r], 0, &length));
      counts[0]++;
    }
    qvixCloseCursor(c);
    walk.push_back(qvbench::threadCpuSeconds() - cpu);

    cpu = qvbench::threadCpuSeconds();
    counts[1] = 0;
    for (uint32_t r = 0; r < kRows; ++r) {
      QVPhysicalRow* row = memoryRows.fetchRowUnlocked(nullptr, table, r, 1);
      uint32_t length;
      sums[1] += load_be32(memoryRows.columnValue(table, row, 0, &length));
      memoryRows.releasePhysicalRow(table, row, 0);
      counts[1]++;
    }
    scan.push_back(qvbench::threadCpuSeconds() - cpu);

    cpu = qvbench::threadCpuSeconds();
    counts[2] = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      sums[2] += uint32_t(sqlite3_column_int(select, 0));
      counts[2]++;
    }
    sqlite3_reset(select);
    peer.push_back(qvbench::threadCpuSeconds() - cpu);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);

  printf("full walk of a %u-entry paged index, median cpu of %d rounds (load %s)\n", kRows, kRounds,
         qvbench::machineLoad().c_str());
  printf("  walk    %.3f s  (%u rows)\n", qvbench::median(walk), counts[0]);
  printf("  scan    %.3f s  (%u rows)\n", qvbench::median(scan), counts[1]);
  printf("  sqlite  %.3f s  (%u rows, SELECT k FROM t ORDER BY k)\n", qvbench::median(peer), counts[2]);
  printf("  walk / scan %.2fx;  walk / sqlite %.2fx;  sums %s\n", qvbench::median(walk) / qvbench::median(scan),
         qvbench::median(walk) / qvbench::median(peer),
         sums[0] == sums[1] && sums[1] == sums[2] ? "agree" : "DIFFER");

  qvixRelease(set);
  table->keepOpen = 0;
  while (!qvptReleaseTable(table)) {
  }
  IOReleaseSystem(system);
  for (QVPhysicalRow* r : rowList) free(r);
  ksfRemoveDirectory(folder.c_str(), 1, 1);
  return 0;
}
