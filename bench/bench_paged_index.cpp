// Building a paged index over 1M rows, against SQLite building an index of
// the same 1M (key, row) pairs from the same memory, in one run. Rounds
// alternate between the sides; each side reports its median CPU time of
// every thread of the process and its wall time:
//   - bulk: as the table's sort does, each row read once into a key record
//     (row index, key), the records sorted with the key-compare function,
//     qvciLoadSorted of them, commit (header and pages written, storage
//     transaction committed and synced);
//   - inserts: qvixInsertRow of every row in row order (each comparison
//     reads a row), then the same commit;
//   - sqlite: the pairs sorted by key the same way, then inserted in that
//     order into a table that is an index and nothing else
//     (i(k, r, PRIMARY KEY(k, r)) WITHOUT ROWID) in one transaction,
//     committed (default journal, synchronous FULL).
// Both sides take their keys from memory and write one durable index, so
// neither reads a table: the whole-table builds are bench_index_build.
#include <sqlite3.h>

#include <cinttypes>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
#include "KSVoidBTree.h"
#include "QVPagedIndex.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTRowLayout.h"

namespace {

constexpr uint32_t kRows = 1000000;
constexpr int kRounds = 3;

struct Rows {
  std::vector<uint8_t> bytes;  // 16 per row: word 1 the row index, word 2 the key
  std::vector<QVPhysicalRow*> rows;
  uint64_t fetches = 0;
} rows;

QVPhysicalRow* fetch(void*, QVPhysicalTable*, uint32_t index, int) {
  rows.fetches++;
  return rows.rows[index];
}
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
int32_t byRow(void*, const void* key, const void* element) {
  return int32_t(*static_cast<const uint32_t*>(key)) - int32_t(*static_cast<const uint32_t*>(element));
}

struct KeyRecord {
  uint32_t row;
  uint8_t key[4];
};

struct Figure {
  std::vector<double> cpu, wall, load;
  double comparisons = 0;
};

double wallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

class Database {
 public:
  explicit Database(const std::string& folder) {
    char* message = nullptr;
    system_ = ioCreateSystem((folder + "/Bench").c_str(), IOServerUserMagic, nullptr, 0, &message);
    if (!system_) {
      fprintf(stderr, "cannot create the database: %s\n", message ? message : "");
      exit(1);
    }
    QVTRowLayout* l = qvtNewRowLayout(1, 0);
    qvtSetLayoutColumn(l, 0, 4, 0, 0, 2);
    IOTransaction* io = IONewTransaction(system_);
    table_ = qvptCreate(io, l, compareInts, 0, 0, 0, 0);
    QVFreeIndexTransaction f{0, &table_->freeRows, {}, {}};
    qvptCommit(table_, &f);
    IOCommitTransaction(io, 1);
  }
  ~Database() {
    table_->keepOpen = 0;
    while (!qvptReleaseTable(table_)) {
    }
    IOReleaseSystem(system_);
  }
  // One index built by bulk or by inserts, committed, dropped again.
  void build(bool bulk, Figure& figure, const std::vector<uint32_t>& order) {
    double cpu = qvbench::processCpuSeconds(), wall = wallSeconds();
    IOTransaction* io = IONewTransaction(system_);
    QVTableIndex* set = qvixCreate(io, 0, table_, 0);
    uint32_t column = 0;
    QVIndexMember* m = qvixAddIndex(io, 0, set, 1, 1, &column, 0);
    uint64_t fetches = rows.fetches;
    if (bulk) {
      // As the table's sort does: one read of each row into a key record
      // (row index first), the records sorted with the key-compare function.
      std::vector<KeyRecord> records(kRows);
      for (uint32_t r = 0; r < kRows; ++r) {
        QVPhysicalRow* row = fetch(nullptr, nullptr, order[r], 0);
        uint32_t length;
        records[r].row = order[r];
        memcpy(records[r].key, value(nullptr, row, 0, &length), 4);
      }
      QVTCompareFunction compare = reinterpret_cast<QVPagedIndexMember*>(m)->compare;
      std::sort(records.begin(), records.end(), [compare](const KeyRecord& a, const KeyRecord& b) {
        int32_t c = compare(2, -1, a.key, 4, b.key, 4);
        return c ? c < 0 : a.row < b.row;
      });
      double loadCpu = qvbench::processCpuSeconds();
      KSVoidBTree* tree = ksvbCreate(nullptr, byRow);
      ksvbFirst(tree);
      for (KeyRecord& r : records) {
        ksvbInsertAtCursor(tree, &r);
        ksvbNext(tree);
      }
      uint32_t counts[1] = {kRows};
      qvixLoadSorted(m, tree, counts, nullptr);
      ksvbRelease(tree);
      figure.load.push_back(qvbench::processCpuSeconds() - loadCpu);
    } else {
      for (uint32_t r = 0; r < kRows; ++r) qvixInsertRow(set, rows.rows[r], nullptr);
    }
    figure.comparisons = double(rows.fetches - fetches) / kRows;
    qvixCommit(set);
    IOCommitTransaction(io, 1);
    figure.cpu.push_back(qvbench::processCpuSeconds() - cpu);
    figure.wall.push_back(wallSeconds() - wall);
    check(set);
    io = IONewTransaction(system_);
    qvixConnect(set, io);
    qvixUnlink(set);
    qvixRelease(set);
    IOCommitTransaction(io, 1);
  }

  // Every row once, in key order.
  static void check(QVTableIndex* set) {
    QVIndexSetCursor* c = qvixOpenCursor(nullptr, set, 1);
    qvixPosition(c, 0, nullptr, 0);
    uint32_t count = 0;
    int64_t last = INT64_MIN;
    bool ordered = true;
    for (uint32_t r = qvixCurrentRowIndex(c, 0); r != kQVIndexNoRow; r = qvixNextRow(c)) {
      uint32_t length;
      const int32_t k = int32_t(load_be32(value(nullptr, rows.rows[r], 0, &length)));
      ordered = ordered && k >= last;
      last = k;
      count++;
    }
    qvixCloseCursor(c);
    if (count != kRows || !ordered) {
      fprintf(stderr, "bench_paged_index: the index holds %u rows%s\n", count, ordered ? "" : " out of order");
      exit(1);
    }
  }

 private:
  IOSystem* system_ = nullptr;
  QVPhysicalTable* table_ = nullptr;
};

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  KSDebug();
  std::string folder = qvbench::makeWorkFolder("bench_paged_index.");
  std::mt19937 random(1);
  rows.bytes.resize(size_t(kRows) * 16);
  std::vector<uint32_t> order(kRows);
  for (uint32_t r = 0; r < kRows; ++r) {
    uint8_t* d = rows.bytes.data() + size_t(r) * 16;
    memcpy(d + 4, &r, 4);
    store_be32(d + 8, uint32_t(random() % 100000000));
    auto* row = static_cast<QVPhysicalRow*>(calloc(1, sizeof(QVPhysicalRow) + 8));
    row->data = d;
    rows.rows.push_back(row);
    order[r] = r;
  }
  qvciSetRowAccess(&memoryRows);
  qvciRegisterKind();
  Database database(folder);
  std::vector<double> peerCpu, peerWall;

  sqlite3* db = nullptr;
  if (sqlite3_open((folder + "/peer.db").c_str(), &db) != SQLITE_OK) return 1;
  qvbench::sqliteExec(db, "PRAGMA synchronous=FULL");
  sqlite3_stmt* insert = nullptr;
  auto sqliteBuild = [&] {
    qvbench::sqliteExec(db, "CREATE TABLE i(k INTEGER, r INTEGER, PRIMARY KEY(k, r)) WITHOUT ROWID");
    sqlite3_prepare_v2(db, "INSERT INTO i VALUES(?, ?)", -1, &insert, nullptr);
    const double cpu = qvbench::processCpuSeconds(), wall = wallSeconds();
    std::vector<std::pair<int32_t, uint32_t>> pairs(kRows);
    for (uint32_t r = 0; r < kRows; ++r) pairs[r] = {int32_t(load_be32(rows.bytes.data() + size_t(r) * 16 + 8)), r};
    std::sort(pairs.begin(), pairs.end());
    qvbench::sqliteExec(db, "BEGIN");
    for (const auto& [k, r] : pairs) {
      sqlite3_bind_int(insert, 1, k);
      sqlite3_bind_int(insert, 2, int32_t(r));
      if (sqlite3_step(insert) != SQLITE_DONE) abort();
      sqlite3_reset(insert);
    }
    qvbench::sqliteExec(db, "COMMIT");
    peerCpu.push_back(qvbench::processCpuSeconds() - cpu);
    peerWall.push_back(wallSeconds() - wall);
    sqlite3_finalize(insert);
    qvbench::sqliteExec(db, "DROP TABLE i");
  };

  Figure bulk, inserts;
  for (int round = 0; round < kRounds; ++round) {
    database.build(true, bulk, order);
    sqliteBuild();
    database.build(false, inserts, order);
  }
  sqlite3_close(db);

  printf("paged index build over %u rows, median of %d rounds (load %s)\n", kRows, kRounds,
         qvbench::machineLoad().c_str());
  printf("  bulk load   cpu %.3f s  wall %.3f s  (of which tree of rows + qvciLoadSorted %.3f s cpu)\n",
         qvbench::median(bulk.cpu), qvbench::median(bulk.wall), qvbench::median(bulk.load));
  printf("  inserts     cpu %.3f s  wall %.3f s  comparisons per insert %.1f\n", qvbench::median(inserts.cpu),
         qvbench::median(inserts.wall), inserts.comparisons);
  printf("  sqlite      cpu %.3f s  wall %.3f s  (sorted pairs into a WITHOUT ROWID index, committed)\n",
         qvbench::median(peerCpu), qvbench::median(peerWall));
  printf("  inserts / bulk %.1fx cpu;  bulk / sqlite %.2fx cpu, %.2fx wall\n",
         qvbench::median(inserts.cpu) / qvbench::median(bulk.cpu),
         qvbench::median(bulk.cpu) / qvbench::median(peerCpu), qvbench::median(bulk.wall) / qvbench::median(peerWall));
  for (QVPhysicalRow* r : rows.rows) free(r);
  ksfRemoveDirectory(folder.c_str(), 1, 1);
  return 0;
}
