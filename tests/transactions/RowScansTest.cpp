// The reverse scan against the forward scan, the row sample, and the delete
// by a 32-bit column value, over stored and in-core temporary tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "KSByteOrder.h"
#include "QVTRowScans.h"
#include "QVTRowSet.h"
#include "StoredTable.h"
#include "TemporaryTable.h"

namespace {

using qvttest::StoredDatabase;
using qvttest::TemporaryTable;

// Each row handed out by the scan is released before the next one is asked for; the scan keeps its
// own place and needs only itself to go on.
std::vector<uint32_t> forwardIds(QVTTableHandle* h) {
  std::vector<uint32_t> ids;
  QVTScan scan;
  for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
    ids.push_back(qvtRowId(row));
    qvtReleaseRow(row);
  }
  return ids;
}

std::vector<uint32_t> reverseIds(QVTTableHandle* h) {
  std::vector<uint32_t> ids;
  QVTScan scan;
  for (QVTRow* row = qvtLastRow(&scan, h); row; row = qvtPreviousRow(&scan)) {
    ids.push_back(qvtRowId(row));
    qvtReleaseRow(row);
  }
  return ids;
}

// Returns the ids in the set's own order without sorting, so a comparison with forwardIds also
// checks that order. The rows stay with the set, which the caller releases.
std::vector<uint32_t> setIds(QVTRowSet* set) {
  std::vector<uint32_t> ids;
  for (bool more = qvtrsFirst(set); more; more = qvtrsNext(set)) ids.push_back(qvtRowId(qvtrsCurrent(set)));
  return ids;
}

constexpr auto removeRow = qvttest::deleteRow;

// A failed ASSERT leaves only this function, not the calling test, which carries on with the
// failure recorded.
void setInt(QVTRow* row, uint32_t column, uint32_t value) {
  uint8_t bytes[4];
  store_be32(bytes, value);
  ASSERT_TRUE(qvtSetColumnValue(row, column, bytes, 4));
}

// Stored rows, rows the transaction inserted, deleted and changed, and
// slots freed by an earlier transaction: the reverse scan hands out exactly
// the forward scan's rows, highest id first.
TEST(ReverseScan, IsTheForwardScanReversed) {
  struct Case {
    const char* name;
    bool stored;
    uint32_t isolation, discipline;
  };
  const Case cases[] = {
      {"stored, locking", true, 3, QVTDisciplineLocking},
      {"stored, optimistic", true, 2, QVTDisciplineOptimistic},
      {"temporary, mode 2", false, 1, 0},
      {"temporary, mode 3", false, 3, QVTDisciplineLocking},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only one of the two owners is filled in each case. They are declared outside the branches
    // because t and h are plain pointers that must stay valid until the end of the loop body.
    std::unique_ptr<StoredDatabase> db;
    std::unique_ptr<TemporaryTable> temporary;
    QVTTransaction* t = nullptr;
    QVTTableHandle* h = nullptr;
    if (c.stored) {
      db = std::make_unique<StoredDatabase>();
      const uint32_t id = db->createTable(60);
      QVTTransaction* earlier = db->begin(3, QVTDisciplineLocking);
      QVTTableHandle* e = qvtOpenTable(earlier, id, 1);
      ASSERT_NE(e, nullptr);
      // These ten deletions are committed before the tested transaction begins, so the scans meet
      // a gap of free slots, ids 30 to 39, that is not part of their own changes.
      for (uint32_t r = 30; r < 40; ++r) removeRow(e, r);
      ASSERT_EQ(qvtCommitTransaction(earlier), 0u);
      t = db->begin(c.isolation, c.discipline);
      h = qvtOpenTable(t, id, 1);
    } else {
      temporary = std::make_unique<TemporaryTable>(c.isolation, c.discipline);
      t = temporary->transaction;
      h = temporary->table;
      for (QVTRow* row : temporary->rows(60)) qvtReleaseRow(row);
    }
    ASSERT_NE(h, nullptr);
    const std::vector<uint32_t> untouched = forwardIds(h);
    EXPECT_EQ(reverseIds(h), std::vector<uint32_t>(untouched.rbegin(), untouched.rend()));

    // The first row, one in the middle and the last one: the two ends are where a reverse scan
    // starts and stops, and so where it could most easily go one row wrong.
    for (uint32_t r : {0u, 13u, 59u}) removeRow(h, r);
    for (uint32_t i = 0; i < 5; ++i) {
      QVTRow* row = qvtInsertRow(h);
      ASSERT_NE(row, nullptr);
      setInt(row, 0, 1000 + i);
      qvtReleaseRow(row);
    }
    // A changed row must still be handed out once and in its old place, not a second time as a new
    // version.
    QVTRow* changed = qvtFetchRow(h, 20);
    ASSERT_NE(changed, nullptr);
    setInt(changed, 0, 77);
    qvtReleaseRow(changed);

    const std::vector<uint32_t> forward = forwardIds(h);
    // Guards against both scans being wrong in the same way. The stored table goes from 50 rows to
    // 52, the temporary one from 60 to 62.
    EXPECT_EQ(forward.size(), untouched.size() - 3 + 5);
    EXPECT_EQ(reverseIds(h), std::vector<uint32_t>(forward.rbegin(), forward.rend()));
    EXPECT_TRUE(qvtTransactionOk(t));
    // The temporary table's transaction was taken from its owner object, so only the stored case
    // ends its transaction here.
    if (c.stored) qvtRollbackTransaction(t);
  }
}

TEST(ReverseScan, FindsNothingInATableWithoutLiveRows) {
  TemporaryTable table;
  QVTScan scan;
  EXPECT_EQ(qvtLastRow(&scan, table.table), nullptr);
  for (QVTRow* row : table.rows(3)) qvtReleaseRow(row);
  for (uint32_t r = 0; r < 3; ++r) removeRow(table.table, r);
  // The ids still exist but none is live, so the scan has to walk back through all of them and
  // find nothing. Asking the ended scan for one more row must give null again.
  EXPECT_EQ(qvtLastRow(&scan, table.table), nullptr);
  EXPECT_EQ(qvtPreviousRow(&scan), nullptr);
}

// ---- Sampling -------------------------------------------------------------------

TEST(SampleRows, TakesTheWantedShareOfTheLiveRows) {
  struct Case {
    uint32_t rowsPerBlock;
    double percentage;
    size_t least, most;  // of 37 live rows
  };
  // The share is taken of the 37 live rows and rounded to whole rows: 50 percent is 18.5, so 19,
  // and 10 percent is 3.7, so 4. With blocks of one id, up to three of the 19 picks can hit
  // deleted rows, which leaves at least 16. Percentages above 100 give all rows, while zero,
  // negative and NaN give none; NaN needs its own care because every ordered comparison with it is
  // false.
  const Case cases[] = {
      {0, 0, 0, 0},
      {5, -20, 0, 0},
      {1, std::nan(""), 0, 0},
      {0, 100, 37, 37},
      {1, 150, 37, 37},  // every block is picked, then the picking ends
      {7, 1000, 37, 37},
      {0, 50, 19, 19},   // one block of 512 bytes holds every row
      {1, 50, 16, 19},   // picked ids may be deleted ones
      {4, 10, 3, 4},      // one block of 4 ids; each block holds at most one deleted
  };
  for (const Case& c : cases) {
    TemporaryTable table;
    for (QVTRow* row : table.rows(40)) qvtReleaseRow(row);
    for (uint32_t r : {3u, 17u, 39u}) removeRow(table.table, r);
    QVTRowSet* set = qvtSampleRows(table.table, c.rowsPerBlock, c.percentage);
    // A sample of no rows is still a set, an empty one. Null is the answer to a cancelled
    // transaction.
    ASSERT_NE(set, nullptr);
    const std::vector<uint32_t> ids = setIds(set);
    EXPECT_GE(ids.size(), c.least) << c.rowsPerBlock << " " << c.percentage;
    EXPECT_LE(ids.size(), c.most) << c.rowsPerBlock << " " << c.percentage;
    for (uint32_t id : ids) {
      EXPECT_LT(id, table.table->nextIncoreRowId);
      EXPECT_TRUE(id != 3 && id != 17 && id != 39) << id;
    }
    qvtrsRelease(set);
  }
}

TEST(SampleRows, OfAStoredTableLeavesOutTheRowsTheTransactionDeleted) {
  StoredDatabase db;
  const uint32_t id = db.createTable(50);
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_NE(h, nullptr);
  for (uint32_t r : {0u, 24u, 49u}) removeRow(h, r);
  QVTRowSet* set = qvtSampleRows(h, 0, 150);
  // At 150 percent the sample is every live row, so it can be compared with the forward scan
  // directly, order included.
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(setIds(set), forwardIds(h));
  qvtrsRelease(set);
  qvtRollbackTransaction(t);
}

// Seeds drawn in one clock tick, from several threads, are all distinct,
// and a sample draws one: otherwise two samples started together would
// pick the same rows.
TEST(SampleRows, NeverReusesASeed) {
  constexpr int kThreads = 4, kDraws = 2000;
  // Sized before the threads start, so each thread appends only to its own vector and needs no
  // lock. The vectors are read only after the join.
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&drawn, i] {
      for (int d = 0; d < kDraws; ++d) drawn[i].push_back(qvtSampleSeed());
    });
  for (std::thread& thread : threads) thread.join();
  std::set<uint64_t> all;
  for (const auto& seeds : drawn) {
    // This check lets equal neighbours pass; repeats are caught below, where the set must hold all
    // 4 * 2000 = 8000 seeds.
    EXPECT_TRUE(std::is_sorted(seeds.begin(), seeds.end()));
    all.insert(seeds.begin(), seeds.end());
  }
  EXPECT_EQ(all.size(), size_t(kThreads) * kDraws);

  TemporaryTable table;
  for (QVTRow* row : table.rows(200)) qvtReleaseRow(row);
  std::set<std::vector<uint32_t>> samples;
  const uint64_t before = qvtSampleSeed();
  for (int i = 0; i < 10; ++i) {
    QVTRowSet* set = qvtSampleRows(table.table, 1, 10);
    ASSERT_NE(set, nullptr);
    // No row was deleted, so with one id per block the count is exact: 10 percent of 200.
    EXPECT_EQ(qvtrsCount(set), 20);
    samples.insert(setIds(set));
    qvtrsRelease(set);
  }
  // Ten samples and this call itself draw at least 11 seeds after the first one. It is a lower
  // bound, since seeds may advance by more than one.
  EXPECT_GE(qvtSampleSeed(), before + 11);
  EXPECT_GT(samples.size(), 1u);
}

TEST(SampleRows, CancelledYieldsNullAnd477) {
  TemporaryTable table;
  for (QVTRow* row : table.rows(20)) qvtReleaseRow(row);
  // Raised only after the rows are in, so that the sampling call is the one that meets the cancel.
  table.cancel = 1;
  EXPECT_EQ(qvtSampleRows(table.table, 0, 100), nullptr);
  EXPECT_EQ(qvtErrorCode(table.transaction), int32_t(QVTErrorCancelled));
  EXPECT_FALSE(qvtTransactionOk(table.transaction));
}

// ---- Delete by value ------------------------------------------------------------

// Column values are big-endian in the row on every host: 0x01020304 and
// 0x04030201 are each other's native reading on a little-endian one.
TEST(DeleteRowsWithValue, MatchesTheBigEndianValue) {
  struct Case {
    uint32_t value;
    std::vector<uint32_t> left;  // column 0 of the rows that stay, in row order
  };
  const Case cases[] = {
      {0x01020304, {0x04030201, 7}},
      {0x04030201, {0x01020304, 7, 0x01020304}},
      {7, {0x01020304, 0x04030201, 0x01020304}},
      {99, {0x01020304, 0x04030201, 7, 0x01020304}},
  };
  for (const Case& c : cases) {
    TemporaryTable table;
    for (uint32_t v : {0x01020304u, 0x04030201u, 7u, 0x01020304u}) qvtReleaseRow(table.insert({v, 5}));
    QVTRow* noValue = qvtInsertRow(table.table);  // column 0 NULL
    // The searched value sits in column 1 of a row whose column 0 is NULL. The row must survive,
    // which shows that only the named column is compared and that NULL matches no value.
    setInt(noValue, 1, c.value);
    qvtReleaseRow(noValue);
    // The answer tells success, not how many rows went: it is 1 for two matches, for one, and for
    // none with 99.
    EXPECT_EQ(qvtDeleteRowsWithValue(table.table, 0, int32_t(c.value)), 1) << c.value;
    std::vector<uint32_t> left;
    QVTScan scan;
    for (QVTRow* row = qvtFirstRow(&scan, table.table); row; row = qvtNextRow(&scan)) {
      if (const uint8_t* v = qvtColumnValue(row, 0)) left.push_back(load_be32(v));
      qvtReleaseRow(row);
    }
    EXPECT_EQ(left, c.left) << c.value;
    // The NULL row was skipped when collecting the values, so it is counted here as the extra 1.
    EXPECT_EQ(qvtRowCount(table.table), int32_t(c.left.size() + 1)) << "the NULL row stays";
  }
}

TEST(DeleteRowsWithValue, DeletesStoredRowsForGood) {
  StoredDatabase db;
  const uint32_t id = db.createTable(20);
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(qvtDeleteRowsWithValue(h, 0, 11), 1);
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  std::vector<std::string> expected;
  for (uint32_t i = 0; i < 20; ++i)
    if (i != 11) expected.push_back(qvttest::expectedEntry(i));
  EXPECT_EQ(db.scanCommitted(id), expected);
}

TEST(DeleteRowsWithValue, CancelledAnswers0And477) {
  TemporaryTable table;
  for (QVTRow* row : table.rows(10)) qvtReleaseRow(row);
  table.cancel = 1;
  // The 0 sets a cancel apart from a search without matches, which answers 1.
  EXPECT_EQ(qvtDeleteRowsWithValue(table.table, 0, 4), 0);
  EXPECT_EQ(qvtErrorCode(table.transaction), int32_t(QVTErrorCancelled));
  EXPECT_FALSE(qvtTransactionOk(table.transaction));
}

}  // namespace
