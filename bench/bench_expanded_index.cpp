// Point lookups and inserts of 1M INT keys in an expanded column index,
// against the paged kind's index and SQLite's index on the same keys, in
// one run. Rounds alternate between the sides; each reports its median
// CPU time of every thread of the process:
//   - expanded: qveiInsertRowInColumnIndex of every row (key records copy
//     the key, so no row is read), then qveiPosition on each key in a
//     shuffled order, reading the row index from the cursor;
//   - paged: qvixInsertRow of every row into a paged index of a table in a
//     database folder, then qvixPosition on the same keys in the same
//     order; each comparison reads the key from a row, here from rows held
//     in memory (a row source of the index, no row cache and no file
//     read), so the figure is the paged kind's best case;
//   - sqlite: INSERT INTO i(k, r) of every (key, row) pair into a table
//     that is an index and nothing else (PRIMARY KEY(k, r) WITHOUT ROWID;
//     prepared, one transaction), then SELECT r FROM i WHERE k = ?
//     (prepared, one read transaction) on the same keys in the same order,
//     so SQLite, like our sides, keeps no table beside its index.
// Every side keeps its pages in memory (an in-memory file beneath the
// expanded index's page cache, the paged index's pages uncommitted in its
// cache, an in-memory SQLite database): none writes to disk, so the
// figures compare the searches, not durability.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchMemoryFile.h"
#include "BenchTiming.h"
#include "IOStorage.h"
#include "IOSystemDescr.h"
#include "KSByteOrder.h"
#include "KSFile.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVExpandedIndex.h"
#include "QVPagedIndex.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTRowLayout.h"

namespace {

constexpr uint32_t kRows = 1000000;
constexpr int kRounds = 3;

using MemoryFile = qvbench::MemoryPagesFile;

int32_t unused(uint32_t, int32_t, const void*, uint32_t, const void*, uint32_t) { return 0; }

struct Times {
  std::vector<double> insert, lookup;
};

// The paged kind's rows: 16 bytes each, word 1 the row index (host order,
// as a row buffer holds it), word 2 the key.
struct MemoryRows {
  std::vector<uint8_t> bytes;
  std::vector<QVPhysicalRow*> rows;
} memoryRows;

QVPhysicalRow* fetchRow(void*, QVPhysicalTable*, uint32_t index, int) { return memoryRows.rows[index]; }
const uint8_t* keyOf(QVPhysicalTable*, QVPhysicalRow* row, uint32_t, uint32_t* length) {
  *length = 4;
  return row->data + 8;
}
void keepRow(QVPhysicalTable*, QVPhysicalRow*, int) {}
const QVPagedIndexRowAccess rowSource = {fetchRow, keyOf, keepRow};

int32_t compareInts(uint32_t, int32_t, const void* a, uint32_t, const void* b, uint32_t) {
  int32_t x = int32_t(load_be32(static_cast<const uint8_t*>(a)));
  int32_t y = int32_t(load_be32(static_cast<const uint8_t*>(b)));
  return x < y ? -1 : x > y ? 1 : 0;
}

// A database folder with a one-column INT table for the paged kind.
struct PagedDatabase {
  IOSystem* system = nullptr;
  QVPhysicalTable* table = nullptr;
  explicit PagedDatabase(const std::string& folder) {
    char* message = nullptr;
    system = ioCreateSystem((folder + "/Bench").c_str(), IOServerUserMagic, nullptr, 0, &message);
    if (!system) {
      std::fprintf(stderr, "cannot create the database: %s\n", message ? message : "");
      std::exit(1);
    }
    QVTRowLayout* l = qvtNewRowLayout(1, 0);
    qvtSetLayoutColumn(l, 0, 4, 0, 0, kQVTypeInt);
    IOTransaction* io = IONewTransaction(system);
    table = qvptCreate(io, l, compareInts, 0, 0, 0, 0);
    QVFreeIndexTransaction f{0, &table->freeRows, {}, {}};
    qvptCommit(table, &f);
    IOCommitTransaction(io, 1);
  }
  ~PagedDatabase() {
    table->keepOpen = 0;
    while (!qvptReleaseTable(table)) {
    }
    IOReleaseSystem(system);
  }
};

void paged(PagedDatabase& database, const std::vector<int32_t>& keys, const std::vector<uint32_t>& order, Times& t) {
  for (uint32_t r = 0; r < kRows; ++r) store_be32(memoryRows.bytes.data() + size_t(r) * 16 + 8, uint32_t(keys[r]));
  IOTransaction* io = IONewTransaction(database.system);
  QVTableIndex* set = qvixCreate(io, 0, database.table, 0);
  const uint32_t column = 0;
  QVIndexMember* m = qvixAddIndex(io, 0, set, 1, 1, &column, 0);
  // A cache for the whole index, as the expanded side's default maximum.
  QVIndexCacheParameters whole{0, 1u << 20, 100, 0};
  qvixSetCacheParameters(m, &whole);
  double start = qvbench::processCpuSeconds();
  for (uint32_t r = 0; r < kRows; ++r) qvixInsertRow(set, memoryRows.rows[r], nullptr);
  t.insert.push_back(qvbench::processCpuSeconds() - start);
  QVIndexSetCursor* c = qvixOpenCursor(nullptr, set, 1);
  uint8_t bytes[4];
  QVIndexKeyItem item{bytes, 4};
  uint64_t found = 0;
  start = qvbench::processCpuSeconds();
  for (uint32_t r : order) {
    store_be32(bytes, uint32_t(keys[r]));
    if (qvixPosition(c, 1, &item, 0) && qvixCurrentRowIndex(c, 0) == r) ++found;
  }
  t.lookup.push_back(qvbench::processCpuSeconds() - start);
  if (found != kRows) {
    std::printf("paged: %llu of %u found\n", (unsigned long long)found, kRows);
    std::exit(1);
  }
  qvixCloseCursor(c);
  qvixUnlink(set);
  qvixRelease(set);
  IOCommitTransaction(io, 0);
}

void expanded(const std::vector<int32_t>& keys, const std::vector<uint32_t>& order, Times& t) {
  QVExpandedKeyColumn column{0, kQVTypeInt, 0, 4, false, false};
  QVExpandedLayout layout;
  qveiComputeLayout(&column, 1, &layout);
  std::vector<uint8_t> header = qveiNewHeader(1, 1, &column, 1, layout);
  MemoryFile file;
  file.bytes.assign(layout.pageEnd, 0);
  // A cache that holds the whole index, as the default maximum gives it.
  QVPagesAccessHeader cache{kQVPagesNoPage, layout.pageEnd, layout.pageSize, 500, 100,
                            qveiDefaultCacheMaximumFor(kRows, layout.entrySize, layout.pageSize), 0, 0};
  qvtpaStoreHeader(&cache, header.data() + kQVExpandedHeaderCache);
  QVExpandedColumnIndex* m =
      qveiOpenColumnIndexFile(header.data(), header.size(), file.pagesFile(), &column, unused, nullptr, nullptr);
  double start = qvbench::processCpuSeconds();
  uint8_t bytes[4];
  QVIndexKeyItem item{bytes, 4};
  for (uint32_t r = 0; r < kRows; ++r) {
    store_be32(bytes, uint32_t(keys[r]));
    qveiInsertRowInColumnIndex(m, {r, &item}, nullptr, 0, nullptr, nullptr);
  }
  t.insert.push_back(qvbench::processCpuSeconds() - start);
  QVExpandedCursor* c = qveiOpenCursorOn(m, false);
  uint64_t found = 0;
  start = qvbench::processCpuSeconds();
  for (uint32_t r : order) {
    store_be32(bytes, uint32_t(keys[r]));
    if (qveiPosition(c, 1, &item, 0) && qveiCurrentRowIndex(c) == r) ++found;
  }
  t.lookup.push_back(qvbench::processCpuSeconds() - start);
  if (found != kRows) {
    std::printf("expanded: %llu of %u found\n", (unsigned long long)found, kRows);
    std::exit(1);
  }
  qveiCloseCursor(c);
  qveiFreeColumnIndex(m);
}

void sqlite(const std::vector<int32_t>& keys, const std::vector<uint32_t>& order, Times& t) {
  sqlite3* db;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE i(k INTEGER, r INTEGER, PRIMARY KEY(k, r)) WITHOUT ROWID", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* ins;
  sqlite3_prepare_v2(db, "INSERT INTO i(r, k) VALUES(?, ?)", -1, &ins, nullptr);
  double start = qvbench::processCpuSeconds();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (uint32_t r = 0; r < kRows; ++r) {
    sqlite3_bind_int64(ins, 1, r + 1);
    sqlite3_bind_int(ins, 2, keys[r]);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  t.insert.push_back(qvbench::processCpuSeconds() - start);
  sqlite3_finalize(ins);
  sqlite3_stmt* sel;
  sqlite3_prepare_v2(db, "SELECT r FROM i WHERE k = ?", -1, &sel, nullptr);
  uint64_t found = 0;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  start = qvbench::processCpuSeconds();
  for (uint32_t r : order) {
    sqlite3_bind_int(sel, 1, keys[r]);
    if (sqlite3_step(sel) == SQLITE_ROW && sqlite3_column_int64(sel, 0) == r + 1) ++found;
    sqlite3_reset(sel);
  }
  t.lookup.push_back(qvbench::processCpuSeconds() - start);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (found != kRows) {
    std::printf("sqlite: %llu of %u found\n", (unsigned long long)found, kRows);
    std::exit(1);
  }
  sqlite3_finalize(sel);
  sqlite3_close(db);
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  std::string folder = qvbench::makeWorkFolder("bench_expanded_index.");
  memoryRows.bytes.resize(size_t(kRows) * 16);
  for (uint32_t r = 0; r < kRows; ++r) {
    uint8_t* d = memoryRows.bytes.data() + size_t(r) * 16;
    std::memcpy(d + 4, &r, 4);
    auto* row = static_cast<QVPhysicalRow*>(std::calloc(1, sizeof(QVPhysicalRow) + 8));
    row->data = d;
    memoryRows.rows.push_back(row);
  }
  qvciSetRowAccess(&rowSource);
  qvciRegisterKind();
  std::mt19937 random(7);
  std::vector<int32_t> keys(kRows);
  for (uint32_t r = 0; r < kRows; ++r) keys[r] = int32_t(r) * 2 - int32_t(kRows);  // distinct, both signs
  std::shuffle(keys.begin(), keys.end(), random);
  std::vector<uint32_t> order(kRows);
  for (uint32_t r = 0; r < kRows; ++r) order[r] = r;
  std::shuffle(order.begin(), order.end(), random);
  Times e, p, s;
  {
    PagedDatabase database(folder);
    for (int round = 0; round < kRounds; ++round) {
      expanded(keys, order, e);
      paged(database, keys, order, p);
      sqlite(keys, order, s);
    }
  }
  std::printf("1M INT keys, median process CPU of %d rounds, load %s\n", kRounds, qvbench::machineLoad().c_str());
  double ei = qvbench::median(e.insert), pi = qvbench::median(p.insert), si = qvbench::median(s.insert);
  double el = qvbench::median(e.lookup), pl = qvbench::median(p.lookup), sl = qvbench::median(s.lookup);
  std::printf("inserts: expanded %.3f s, paged %.3f s, sqlite %.3f s; paged/expanded %.2f, sqlite/expanded %.2f\n",
              ei, pi, si, pi / ei, si / ei);
  std::printf("lookups: expanded %.3f s (%.0f ns each), paged %.3f s (%.0f ns each), sqlite %.3f s (%.0f ns each);"
              " paged/expanded %.2f, sqlite/expanded %.2f\n",
              el, el * 1e9 / kRows, pl, pl * 1e9 / kRows, sl, sl * 1e9 / kRows, pl / el, sl / el);
  for (QVPhysicalRow* r : memoryRows.rows) std::free(r);
  ksfRemoveDirectory(folder.c_str(), 1, 1);
  return 0;
}
