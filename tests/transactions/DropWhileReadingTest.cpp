// DROP TABLE against readers on other threads: a drop waits for every
// transaction that holds the table (readers at every level and discipline
// that lock, optimistic ones too) and its commit comes only after they
// ended; a snapshot reader reads on in its own version after the commit;
// openers that come while the drop holds the table wait and are then
// refused. No reader ever sees a row other than those it began with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sessions.h"
#include "StoredTable.h"

namespace {

using qvttest::kPatient;
using qvttest::Session;
using qvttest::StoredDatabase;

constexpr uint32_t kRows = 300;

std::vector<std::string> expectedRows() {
  std::vector<std::string> rows;
  for (uint32_t i = 0; i < kRows; ++i) rows.push_back(qvttest::expectedEntry(i));
  return rows;
}

// A reader's walk over the table, a part at a time.
struct Walk {
  QVTTransaction* transaction = nullptr;
  QVTScan scan{};
  bool started = false;
  bool ended = false;  // the last row was passed
  std::vector<std::string> rows;

  void step(QVTTableHandle* h, size_t count) {
    for (size_t n = 0; n < count && !ended; ++n) {
      QVTRow* row = started ? qvtNextRow(&scan) : qvtFirstRow(&scan, h);
      started = true;
      if (!row) {
        ended = true;
        break;
      }
      rows.push_back(std::to_string(qvtRowId(row)) + ":" + qvttest::rowText(row));
      qvtReleaseRow(row);
    }
  }
};

struct ReaderPair {
  uint32_t level, discipline, access;
};

// Every pair begin accepts, read-only and read-write (begin forces some).
std::vector<ReaderPair> readerPairs(StoredDatabase& db) {
  std::vector<ReaderPair> pairs;
  for (uint32_t level = 0; level <= QVTIsolationHighest; ++level)
    for (uint32_t discipline = 0; discipline <= QVTDisciplineNoRowLocks; ++discipline)
      for (uint32_t access : {uint32_t(QVTAccessReadOnly), uint32_t(QVTAccessReadWrite)}) {
        QVTTransaction* t = qvtBeginTransaction(db.database, level, access, discipline, nullptr, nullptr);
        if (!t) continue;
        qvtRollbackTransaction(t);
        pairs.push_back({level, discipline, access});
      }
  return pairs;
}

// A transaction begun after the drop's commit cannot open the table.
void expectGone(StoredDatabase& db, uint32_t id) {
  QVTTransaction* after = db.begin(1, QVTDisciplineOptimistic);
  EXPECT_EQ(qvtOpenTable(after, id, 0), nullptr);
  EXPECT_EQ(qvtErrorCode(after), int32_t(QVTErrorTableNotOpened));
  qvtRollbackTransaction(after);
}

struct DropperPair {
  uint32_t level, discipline;
  const char* name;
};

const DropperPair kDroppers[] = {
    {1, QVTDisciplineOptimistic, "optimistic dropper"},
    {1, QVTDisciplineExclusive, "dropper that does not wait"},
    {3, QVTDisciplineLocking, "locking dropper"},
};

TEST(DropWhileReading, DropWaitsForEveryHolderAndSnapshotsReadOn) {
  StoredDatabase db;
  const std::vector<std::string> expected = expectedRows();
  const std::vector<ReaderPair> pairs = readerPairs(db);
  ASSERT_GE(pairs.size(), 12u);
  for (const DropperPair& dropper : kDroppers) {
    for (const ReaderPair& pair : pairs) {
      SCOPED_TRACE(std::string(dropper.name) + ", reader level " + std::to_string(pair.level) + " discipline " +
                   std::to_string(pair.discipline) + (pair.access == QVTAccessReadOnly ? " read-only" : " read-write"));
      const uint32_t id = db.createTable(kRows);
      const bool snapshot = pair.level == QVTIsolationSnapshot;
      Session reader, dropping;
      Walk walk;
      QVTTableHandle* readerHandle = nullptr;
      ASSERT_TRUE(reader.run([&] {
        walk.transaction = qvtBeginTransaction(db.database, pair.level, pair.access, pair.discipline, nullptr, nullptr);
        ASSERT_NE(walk.transaction, nullptr);
        readerHandle = qvtOpenTable(walk.transaction, id, 0);
        ASSERT_NE(readerHandle, nullptr);
        walk.step(readerHandle, kRows / 2);
      }, kPatient));

      QVTTransaction* d = nullptr;
      bool dropped = false;
      int32_t dropError = 0;
      const bool dropReturned = dropping.run([&] {
        d = db.begin(dropper.level, dropper.discipline);
        QVTTableHandle* h = qvtOpenTable(d, id, 1);
        ASSERT_NE(h, nullptr);
        dropped = qvtDropTable(h);
        dropError = qvtErrorCode(d);
      });
      if (snapshot) {
        // Nothing to wait for: the snapshot reads its own version (a drop
        // that waited for its reader would never end, the reader goes on
        // only below).
        ASSERT_TRUE(dropReturned || dropping.drain());
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(dropping.run([&] { EXPECT_EQ(qvtCommitTransaction(d), 0u); }, kPatient));
        expectGone(db, id);
        // The freed blocks are taken by a new table before the reader goes on.
        db.createTable(kRows);
      } else if (dropReturned) {
        // Only a dropper that does not wait comes back while a reader holds.
        EXPECT_EQ(dropper.discipline, uint32_t(QVTDisciplineExclusive));
        EXPECT_FALSE(dropped);
        EXPECT_EQ(dropError, int32_t(QVTErrorLockRefused));
      }

      ASSERT_TRUE(reader.run([&] {
        walk.step(readerHandle, kRows);
        EXPECT_EQ(qvtErrorCode(walk.transaction), 0);
        qvtRollbackTransaction(walk.transaction);
      }, kPatient));
      ASSERT_TRUE(dropping.drain());
      EXPECT_TRUE(walk.ended);
      EXPECT_EQ(walk.rows, expected);

      if (!snapshot) {
        ASSERT_TRUE(dropping.run([&] {
          if (!dropped) {
            qvtRollbackTransaction(d);
            d = db.begin(dropper.level, dropper.discipline);
            ASSERT_TRUE(qvtDropTable(qvtOpenTable(d, id, 1)));
          }
          EXPECT_EQ(qvtCommitTransaction(d), 0u);
        }, kPatient));
      }
      if (!snapshot) expectGone(db, id);
    }
  }
}

// An opener that comes while the drop holds the table waits for the
// dropping transaction: a rollback lets it in, a commit refuses it with 378.
TEST(DropWhileReading, OpenersWaitForTheDropAndAreThenRefused) {
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "the drop commits" : "the drop rolls back");
    StoredDatabase db;
    const uint32_t id = db.createTable(20);
    Session dropping, opener;
    QVTTransaction* d = nullptr;
    ASSERT_TRUE(dropping.run([&] {
      d = db.begin(1, QVTDisciplineOptimistic);
      ASSERT_TRUE(qvtDropTable(qvtOpenTable(d, id, 1)));
    }, kPatient));
    QVTTransaction* o = nullptr;
    QVTTableHandle* h = nullptr;
    EXPECT_FALSE(opener.run([&] {
      o = db.begin(1, QVTDisciplineOptimistic);
      h = qvtOpenTable(o, id, 0);
    }));
    ASSERT_TRUE(dropping.run([&] {
      if (commit) EXPECT_EQ(qvtCommitTransaction(d), 0u);
      else qvtRollbackTransaction(d);
    }, kPatient));
    ASSERT_TRUE(opener.drain());
    ASSERT_TRUE(opener.run([&] {
      if (commit) {
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(qvtErrorCode(o), int32_t(QVTErrorTableNotOpened));
      } else {
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(db.scan(o, id).size(), 20u);
      }
      qvtRollbackTransaction(o);
    }, kPatient));
  }
}

// A holder on the dropping transaction's own thread can never end while
// the drop waits: the wait would close a cycle, so the drop is refused at
// once with 380 and the holder reads on.
TEST(DropWhileReading, AHolderOnTheSameThreadRefusesTheDrop) {
  StoredDatabase db;
  const uint32_t id = db.createTable(5);
  QVTTransaction* holder = db.begin(1, QVTDisciplineOptimistic);
  ASSERT_EQ(db.scan(holder, id).size(), 5u);
  QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
  EXPECT_FALSE(qvtDropTable(qvtOpenTable(t, id, 1)));
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorLockRefused));
  qvtRollbackTransaction(t);
  EXPECT_EQ(db.scan(holder, id).size(), 5u);
  qvtRollbackTransaction(holder);
  EXPECT_EQ(db.scanCommitted(id).size(), 5u);
}

}  // namespace
