// Point lookups and inserts of 1M INT keys in an expanded column index,
// against SQLite's index on the same keys, in one run. Rounds alternate
// between the sides; each reports its median thread CPU time:
//   - expanded: qveiInsertRowInColumnIndex of every row (key records copy
//     the key, so no row is read), then qveiPosition on each key in a
//     shuffled order, reading the row index from the cursor;
//   - sqlite: INSERT INTO t(rowid, k) of every row with an index on k
//     (prepared, one transaction), then SELECT rowid FROM t WHERE k = ?
//     (prepared) on the same keys in the same order.
// Both sides keep their pages in memory (an in-memory file beneath the
// expanded index's page cache, an in-memory SQLite database): neither
// writes to disk, so the figures compare the searches, not durability.
// The paged kind's side is left out while its cursors are not built.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "BenchMemoryFile.h"
#include "BenchTiming.h"
#include "KSByteOrder.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVExpandedIndex.h"

namespace {

constexpr uint32_t kRows = 1000000;
constexpr int kRounds = 3;

using MemoryFile = qvbench::MemoryPagesFile;

int32_t unused(uint32_t, int32_t, const void*, uint32_t, const void*, uint32_t) { return 0; }

struct Times {
  std::vector<double> insert, lookup;
};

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
  double start = qvbench::threadCpuSeconds();
  uint8_t bytes[4];
  QVIndexKeyItem item{bytes, 4};
  for (uint32_t r = 0; r < kRows; ++r) {
    store_be32(bytes, uint32_t(keys[r]));
    qveiInsertRowInColumnIndex(m, {r, &item}, nullptr, 0, nullptr, nullptr);
  }
  t.insert.push_back(qvbench::threadCpuSeconds() - start);
  QVExpandedCursor* c = qveiOpenCursorOn(m, false);
  uint64_t found = 0;
  start = qvbench::threadCpuSeconds();
  for (uint32_t r : order) {
    store_be32(bytes, uint32_t(keys[r]));
    if (qveiPosition(c, 1, &item, 0) && qveiCurrentRowIndex(c) == r) ++found;
  }
  t.lookup.push_back(qvbench::threadCpuSeconds() - start);
  if (found != kRows) std::printf("expanded: %llu of %u found\n", (unsigned long long)found, kRows);
  qveiCloseCursor(c);
  qveiFreeColumnIndex(m);
}

void sqlite(const std::vector<int32_t>& keys, const std::vector<uint32_t>& order, Times& t) {
  sqlite3* db;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t(k INTEGER); CREATE INDEX tk ON t(k);", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins;
  sqlite3_prepare_v2(db, "INSERT INTO t(rowid, k) VALUES(?, ?)", -1, &ins, nullptr);
  double start = qvbench::threadCpuSeconds();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (uint32_t r = 0; r < kRows; ++r) {
    sqlite3_bind_int64(ins, 1, r + 1);
    sqlite3_bind_int(ins, 2, keys[r]);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  t.insert.push_back(qvbench::threadCpuSeconds() - start);
  sqlite3_finalize(ins);
  sqlite3_stmt* sel;
  sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE k = ?", -1, &sel, nullptr);
  uint64_t found = 0;
  start = qvbench::threadCpuSeconds();
  for (uint32_t r : order) {
    sqlite3_bind_int(sel, 1, keys[r]);
    if (sqlite3_step(sel) == SQLITE_ROW && sqlite3_column_int64(sel, 0) == r + 1) ++found;
    sqlite3_reset(sel);
  }
  t.lookup.push_back(qvbench::threadCpuSeconds() - start);
  if (found != kRows) std::printf("sqlite: %llu of %u found\n", (unsigned long long)found, kRows);
  sqlite3_finalize(sel);
  sqlite3_close(db);
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  std::mt19937 random(7);
  std::vector<int32_t> keys(kRows);
  for (uint32_t r = 0; r < kRows; ++r) keys[r] = int32_t(r) * 2 - int32_t(kRows);  // distinct, both signs
  std::shuffle(keys.begin(), keys.end(), random);
  std::vector<uint32_t> order(kRows);
  for (uint32_t r = 0; r < kRows; ++r) order[r] = r;
  std::shuffle(order.begin(), order.end(), random);
  Times e, s;
  for (int round = 0; round < kRounds; ++round) {
    expanded(keys, order, e);
    sqlite(keys, order, s);
  }
  std::printf("1M INT keys, median thread CPU of %d rounds, load %s\n", kRounds, qvbench::machineLoad().c_str());
  double ei = qvbench::median(e.insert), si = qvbench::median(s.insert);
  double el = qvbench::median(e.lookup), sl = qvbench::median(s.lookup);
  std::printf("inserts: expanded %.3f s, sqlite %.3f s, sqlite/expanded %.2f\n", ei, si, si / ei);
  std::printf("lookups: expanded %.3f s (%.0f ns each), sqlite %.3f s (%.0f ns each), sqlite/expanded %.2f\n", el,
              el * 1e9 / kRows, sl, sl * 1e9 / kRows, sl / el);
  return 0;
}
