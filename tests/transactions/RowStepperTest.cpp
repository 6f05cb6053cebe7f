// Row steppers against the row-by-row calls: scans across batches and the
// holes deletes leave, the walking transaction's own changes ahead of the
// stepper, a row another transaction holds locked when the batch is read,
// an out-of-line value of a row changed since its batch, a walk that takes
// its key columns from the index, cancellation, and readers at every level
// stepping while writers commit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QVTRowStepper.h"
#include "QVTSelectViaIndex.h"
#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;

// The current row as rowText writes a QVTRow.
std::string stepperText(QVTRowStepper* s) {
  return qvttest::textFrom([s](uint32_t column, uint32_t* length) { return qvtStepperValue(s, column, length); });
}

// Every row a stepper scan hands out, as "id:values"; the stepper is ended.
std::vector<std::string> stepAll(QVTRowStepper* s) {
  std::vector<std::string> rows;
  while (qvtStepRow(s)) rows.push_back(std::to_string(qvtStepperRowId(s)) + ":" + stepperText(s));
  qvtEndRowStepper(s);
  return rows;
}

std::vector<std::string> scanRows(QVTTableHandle* h) {
  std::vector<std::string> rows;
  QVTScan scan;
  for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
    rows.push_back(std::to_string(qvtRowId(row)) + ":" + qvttest::rowText(row));
    qvtReleaseRow(row);
  }
  return rows;
}

void setNumber(QVTRow* row, uint32_t value) {
  uint8_t bytes[4];
  store_be32(bytes, value);
  const std::string name = qvttest::nameOf(value), group = qvttest::groupOf(value);
  ASSERT_TRUE(qvtBeginRowUpdate(row));
  ASSERT_TRUE(qvtSetColumnValue(row, 0, bytes, 4));
  ASSERT_TRUE(qvtSetColumnValue(row, 1, name.data(), uint32_t(name.size())));
  ASSERT_TRUE(qvtSetColumnValue(row, 2, group.data(), uint32_t(group.size())));
  ASSERT_TRUE(qvtEndRowUpdate(row));
}

// A sales row is whole when its name and group belong to its number.
bool whole(const std::string& text) {
  const size_t bar = text.find('|');
  if (bar == std::string::npos) return false;
  const uint32_t n = uint32_t(std::stoul(text.substr(0, bar)));
  return text.substr(bar + 1) == qvttest::expectedText(n).substr(qvttest::expectedText(n).find('|') + 1);
}

// A table of rows 0 to count - 1 with index 1 on its INT column, the
// index made first so that every row enters it.
uint32_t indexedTable(StoredDatabase& db, uint32_t count) {
  qvtSetCompareFunction(db.database, qvttest::compareTestValues);
  const uint32_t id = db.createTable(0);
  EXPECT_TRUE(qvttest::addIndexSet(db, id, 0, {{1, {0}}}));
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  for (uint32_t i = 0; i < count; ++i) {
    QVTRow* row = qvtInsertRow(h);
    qvttest::fillRow(row, i);
    EXPECT_TRUE(qvtEndRowUpdate(row));
    qvtReleaseRow(row);
  }
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  return id;
}

TEST(RowStepper, ScansAcrossBatchesAndHoles) {
  // A sales row is about 60 bytes, so 64 KiB holds about a thousand slots:
  // the larger tables cross batches, and deletes leave holes and a shorter
  // file.
  struct Case {
    uint32_t rows;
    uint32_t deleteEvery;  // 0: none
    bool deleteTail;       // the last hundred rows too
  } cases[] = {{0, 0, false}, {1, 0, false}, {1, 1, false}, {1200, 0, false},
               {3000, 3, false}, {3000, 0, true}, {2500, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, every " + std::to_string(c.deleteEvery) + " deleted" +
                 (c.deleteTail ? ", tail deleted" : ""));
    StoredDatabase db;
    const uint32_t id = db.createTable(c.rows);
    QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    ASSERT_NE(h, nullptr);
    for (uint32_t i = 0; i < c.rows; ++i)
      if ((c.deleteEvery && i % c.deleteEvery == 0) || (c.deleteTail && i + 100 >= c.rows)) qvttest::deleteRow(h, i);
    ASSERT_EQ(qvtCommitTransaction(t), 0u);

    for (uint32_t isolation : {1u, 3u, 4u}) {
      SCOPED_TRACE("level " + std::to_string(isolation));
      QVTTransaction* r = db.begin(isolation, QVTDisciplineLocking, nullptr, QVTAccessReadOnly);
      QVTTableHandle* rh = qvtOpenTable(r, id, 0);
      ASSERT_NE(rh, nullptr);
      const std::vector<std::string> expected = scanRows(rh);
      EXPECT_EQ(stepAll(qvtBeginRowStepper(rh)), expected);
      EXPECT_TRUE(qvtTransactionOk(r));
      qvtRollbackTransaction(r);
    }
  }
}

TEST(RowStepper, OwnChangesAheadOfTheStepper) {
  // Changes the walking transaction makes after the batch was read, to rows
  // the stepper has not reached, are what it hands out when it gets there.
  StoredDatabase db;
  const uint32_t id = db.createTable(2000);
  {
    QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    for (uint32_t i = 100; i < 200; ++i) qvttest::deleteRow(h, i);  // free slots to reuse
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
  }
  for (uint32_t isolation : {1u, 2u, 3u}) {
    for (uint32_t discipline : {QVTDisciplineOptimistic, QVTDisciplineLocking}) {
      SCOPED_TRACE("level " + std::to_string(isolation) + " discipline " + std::to_string(discipline));
      QVTTransaction* t = db.begin(isolation, discipline);
      QVTTableHandle* h = qvtOpenTable(t, id, 1);
      ASSERT_NE(h, nullptr);
      QVTRowStepper* s = qvtBeginRowStepper(h);
      ASSERT_TRUE(qvtStepRow(s));
      ASSERT_EQ(qvtStepperRowId(s), 0u);
      std::map<uint32_t, std::string> expected;
      for (const std::string& row : scanRows(h)) expected[uint32_t(std::stoul(row))] = row.substr(row.find(':') + 1);
      expected.erase(0);
      // Ahead of the stepper, in its batch and past it: an update, a delete,
      // new rows (into freed slots and past the last one).
      for (uint32_t rowId : {5u, 1500u}) {
        QVTRow* row = qvtFetchRow(h, rowId);
        setNumber(row, 7000 + rowId);
        qvtReleaseRow(row);
        expected[rowId] = qvttest::expectedText(7000 + rowId);
      }
      for (uint32_t rowId : {6u, 1600u}) {
        qvttest::deleteRow(h, rowId);
        expected.erase(rowId);
      }
      for (int i = 0; i < 3; ++i) {
        QVTRow* row = qvtInsertRow(h);
        ASSERT_NE(row, nullptr);
        qvttest::fillRow(row, 9000 + i);
        ASSERT_TRUE(qvtEndRowUpdate(row));
        expected[qvtRowId(row)] = qvttest::expectedText(9000 + i);
        qvtReleaseRow(row);
      }
      std::map<uint32_t, std::string> seen;
      while (qvtStepRow(s)) seen[qvtStepperRowId(s)] = stepperText(s);
      qvtEndRowStepper(s);
      EXPECT_TRUE(qvtTransactionOk(t)) << qvtTransactionFailure(t);
      for (const auto& [rowId, text] : expected) {
        auto at = seen.find(rowId);
        if (at == seen.end()) ADD_FAILURE() << "row " << rowId << " missing";
        else EXPECT_EQ(at->second, text) << "row " << rowId;
      }
      for (const auto& [rowId, text] : seen)
        if (!expected.count(rowId)) ADD_FAILURE() << "row " << rowId << " handed out: " << text;
      qvtRollbackTransaction(t);
    }
  }
}

TEST(RowStepper, ARowLockedWhenTheBatchIsReadIsReadAfterItsHolder) {
  // A pessimistic reader below level 3 waits for a row another transaction
  // holds, as qvtNextRow does, and then reads it as committed.
  StoredDatabase db;
  const uint32_t id = db.createTable(50);
  std::atomic<bool> batchRead{false};
  qvttest::Helper writer([&](qvttest::Helper& self) {
    QVTTransaction* t = db.begin(1, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    QVTRow* row = qvtFetchRow(h, 30);
    setNumber(row, 4242);
    self.ready();
    qvttest::waitUntil([&] { return batchRead.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    qvtReleaseRow(row);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
  });
  writer.waitReady();
  QVTTransaction* r = db.begin(1, QVTDisciplineLocking, nullptr, QVTAccessReadOnly);
  QVTTableHandle* h = qvtOpenTable(r, id, 0);
  QVTRowStepper* s = qvtBeginRowStepper(h);
  ASSERT_TRUE(qvtStepRow(s));
  batchRead = true;
  std::string row30;
  while (qvtStepRow(s))
    if (qvtStepperRowId(s) == 30) row30 = stepperText(s);
  qvtEndRowStepper(s);
  EXPECT_EQ(row30, qvttest::expectedText(4242));
  qvtRollbackTransaction(r);
  writer.join();
}

TEST(RowStepper, AnOutOfLineValueOfARowChangedSinceItsBatch) {
  // In-row values come from the image the batch read; an out-of-line one
  // read after another transaction rewrote the row fails with 379.
  StoredDatabase db;
  const uint32_t id = db.createTable(10);
  QVTTransaction* r = db.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  QVTTableHandle* h = qvtOpenTable(r, id, 0);
  QVTRowStepper* s = qvtBeginRowStepper(h);
  ASSERT_TRUE(qvtStepRow(s));
  ASSERT_TRUE(qvtStepRow(s));
  ASSERT_EQ(qvtStepperRowId(s), 1u);
  qvttest::Helper writer([&](qvttest::Helper&) {
    QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
    QVTTableHandle* wh = qvtOpenTable(t, id, 1);
    for (uint32_t rowId : {1u, 2u}) {
      QVTRow* row = qvtFetchRow(wh, rowId);
      setNumber(row, 500 + rowId);
      qvtReleaseRow(row);
    }
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
  });
  writer.join();
  uint32_t length = 0;
  const uint8_t* number = qvtStepperValue(s, 0, &length);
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(load_be32(number), 1u) << "the in-row value as the batch read it";
  EXPECT_EQ(qvtStepperValue(s, 1, &length), nullptr);
  EXPECT_EQ(qvtTransactionFailure(r), QVTErrorReadChanged);
  qvtEndRowStepper(s);
  qvtRollbackTransaction(r);

  // A new batch reads the rows as committed now.
  QVTTransaction* again = db.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  std::vector<std::string> rows = stepAll(qvtBeginRowStepper(qvtOpenTable(again, id, 0)));
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[2], "2:" + qvttest::expectedText(502));
  EXPECT_TRUE(qvtTransactionOk(again));
  qvtRollbackTransaction(again);
}

TEST(RowStepper, AKeysOnlyWalkReadsOtherColumnsThroughTheRow) {
  // The key column comes from the index as the batch read it; another
  // column comes from the row, which must still hold that key (else 379).
  StoredDatabase db;
  const uint32_t id = indexedTable(db, 10);
  QVTTransaction* r = db.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  QVTTableHandle* h = qvtOpenTable(r, id, 0);
  uint8_t zero[4] = {};
  const QVTKeyItem key{zero, 4};
  QVTRowStepper* s = qvtBeginIndexStepper(h, 1, QVTGreaterOrEqual, 1, &key);
  qvtStepperKeysOnly(s);
  ASSERT_TRUE(qvtStepRow(s));
  EXPECT_EQ(stepperText(s), qvttest::expectedText(0)) << "a column outside the key, through an unchanged row";
  ASSERT_TRUE(qvtStepRow(s));
  ASSERT_EQ(qvtStepperRowId(s), 1u);
  qvttest::Helper writer([&](qvttest::Helper&) {
    QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
    QVTRow* row = qvtFetchRow(qvtOpenTable(t, id, 1), 1);
    setNumber(row, 501);
    qvtReleaseRow(row);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
  });
  writer.join();
  uint32_t length = 0;
  const uint8_t* number = qvtStepperValue(s, 0, &length);
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(load_be32(number), 1u) << "the key as the index held it";
  EXPECT_EQ(qvtStepperValue(s, 1, &length), nullptr);
  EXPECT_EQ(qvtTransactionFailure(r), QVTErrorReadChanged);
  qvtEndRowStepper(s);
  qvtRollbackTransaction(r);
}

TEST(RowStepper, CancelEndsTheWalk) {
  StoredDatabase db;
  const uint32_t id = indexedTable(db, 3000);
  int32_t cancel = 0;
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "scan" : "index walk");
    cancel = 0;
    QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic, &cancel, QVTAccessReadOnly);
    QVTTableHandle* h = qvtOpenTable(t, id, 0);
    uint8_t zero[4] = {};
    const QVTKeyItem key{zero, 4};
    QVTRowStepper* s = kind == 0 ? qvtBeginRowStepper(h) : qvtBeginIndexStepper(h, 1, QVTGreaterOrEqual, 1, &key);
    uint32_t rows = 0;
    while (qvtStepRow(s))
      if (++rows == 1500) cancel = 1;
    qvtEndRowStepper(s);
    EXPECT_LE(rows, 1500u + 256u);
    EXPECT_EQ(qvtTransactionFailure(t), QVTErrorCancelled);
    qvtRollbackTransaction(t);
  }
}

TEST(RowStepper, ReadersAtEveryLevelWhileWritersCommit) {
  // Writers move amounts between two rows of their own (the total stays)
  // and replace a row by a new one with the same number (the count stays),
  // one commit each time. Stepping readers at every level see each row
  // whole, ids ascending; at levels 3 and 4 also the count and the total.
  constexpr uint32_t kRows = 1500, kWriters = 2, kCommits = 40;
  StoredDatabase db;
  const uint32_t id = indexedTable(db, kRows);
  uint64_t total = 0;
  for (uint32_t i = 0; i < kRows; ++i) total += i;
  std::atomic<uint32_t> writersLeft{kWriters};
  std::vector<std::unique_ptr<qvttest::Helper>> threads;
  for (uint32_t w = 0; w < kWriters; ++w) {
    threads.push_back(std::make_unique<qvttest::Helper>([&, w](qvttest::Helper&) {
      std::mt19937 random(w + 1);
      std::vector<uint32_t> own;
      for (uint32_t i = w; i < kRows; i += kWriters) own.push_back(i);
      for (uint32_t c = 0; c < kCommits; ++c) {
        QVTTransaction* t = db.begin(1, QVTDisciplineLocking);
        QVTTableHandle* h = qvtOpenTable(t, id, 1);
        const size_t x = random() % own.size(), y = random() % own.size();
        QVTRow* a = qvtFetchRow(h, own[x]);
        QVTRow* b = x == y ? nullptr : qvtFetchRow(h, own[y]);
        if (a && b) {
          const uint32_t va = load_be32(qvtColumnValue(a, 0)), vb = load_be32(qvtColumnValue(b, 0));
          const uint32_t d = va > 0 ? 1 + random() % va : 0;
          setNumber(a, va - d);
          setNumber(b, vb + d);
        }
        if (a) qvtReleaseRow(a);
        if (b) qvtReleaseRow(b);
        // One of its rows goes, a new one takes its number.
        const size_t z = random() % own.size();
        QVTRow* old = qvtFetchRow(h, own[z]);
        if (old) {
          const uint32_t v = load_be32(qvtColumnValue(old, 0));
          EXPECT_TRUE(qvtMarkRowDeleted(old));
          qvtReleaseRow(old);
          QVTRow* fresh = qvtInsertRow(h);
          qvttest::fillRow(fresh, v);
          EXPECT_TRUE(qvtEndRowUpdate(fresh));
          own[z] = qvtRowId(fresh);
          qvtReleaseRow(fresh);
        }
        EXPECT_EQ(qvtCommitTransaction(t), 0u);
      }
      --writersLeft;
    }));
  }
  struct Reader {
    uint32_t isolation, discipline;
    bool index, keysOnly;
  };
  const Reader readers[] = {{1, QVTDisciplineOptimistic, false, false}, {1, QVTDisciplineLocking, false, false},
                            {3, QVTDisciplineLocking, false, false},    {4, QVTDisciplineLocking, false, false},
                            {1, QVTDisciplineLocking, true, false},     {3, QVTDisciplineOptimistic, true, false},
                            {1, QVTDisciplineLocking, true, true},      {3, QVTDisciplineOptimistic, true, true}};
  for (const Reader& k : readers) {
    threads.push_back(std::make_unique<qvttest::Helper>([&, k](qvttest::Helper&) {
      const bool exact = k.isolation >= 3;
      uint32_t passes = 0;
      while (writersLeft.load() > 0 || passes < 2) {
        ++passes;
        QVTTransaction* t = db.begin(k.isolation, k.discipline, nullptr, QVTAccessReadOnly);
        QVTTableHandle* h = qvtOpenTable(t, id, 0);
        ASSERT_NE(h, nullptr);
        uint8_t zero[4] = {};
        const QVTKeyItem key{zero, 4};
        QVTRowStepper* s = k.index ? qvtBeginIndexStepper(h, 1, QVTGreaterOrEqual, 1, &key) : qvtBeginRowStepper(h);
        if (k.keysOnly) qvtStepperKeysOnly(s);
        uint32_t count = 0, lastId = 0, lastKey = 0;
        uint64_t sum = 0;
        while (qvtStepRow(s)) {
          const std::string text = stepperText(s);
          const uint32_t rowId = qvtStepperRowId(s);
          if (!qvtTransactionOk(t)) break;  // a row changed since its batch: 379
          EXPECT_TRUE(whole(text)) << "row " << rowId << ": " << text;
          const uint32_t number = uint32_t(std::stoul(text));
          if (k.index) {
            // Below level 3 a row read after its holder committed may
            // carry a new key.
            if (exact) EXPECT_LE(lastKey, number) << "out of key order at row " << rowId;
            lastKey = number;
          } else if (count > 0) {
            EXPECT_LT(lastId, rowId);
          }
          lastId = rowId;
          ++count;
          sum += number;
        }
        qvtEndRowStepper(s);
        const uint32_t failure = qvtTransactionFailure(t);
        EXPECT_TRUE(failure == 0 || failure == QVTErrorReadChanged) << failure;
        if (exact && failure == 0) {
          EXPECT_EQ(count, kRows) << "level " << k.isolation;
          EXPECT_EQ(sum, total) << "level " << k.isolation;
        }
        qvtRollbackTransaction(t);
      }
    }));
  }
  threads.clear();  // joins
}

}  // namespace
