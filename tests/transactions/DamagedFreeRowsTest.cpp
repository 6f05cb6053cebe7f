// A free-row tree page that reads back damaged after the table's open
// checked its file (as a read after a failed device write gives zeroes):
// whatever meets it marks the table damaged, every transaction that uses
// the table answers 537, the process goes on, the other table reads, and
// nothing committed is lost.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <memory>
#include <vector>

#include "FileWords.h"
#include "IOStorage.h"
#include "KSByteOrder.h"
#include "QVPhysicalTable.h"
#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;

constexpr uint32_t kRows = 60;

struct FreeRows {
  int32_t file = -1;
  uint32_t root = 0, depth = 0;
};

// The table's free-row file as its open left it; the table stays open
// (the database keeps recent tables), its tree not read yet.
FreeRows openAndLocate(StoredDatabase& db, uint32_t id) {
  FreeRows f;
  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  QVTTableHandle* h = qvtOpenTable(t, id, 0);
  EXPECT_NE(h, nullptr);
  if (h) {
    const QVFreeHandler& free = h->physical->freeRows;
    f = {free.fileNumber, free.treeRoot, free.treeDepth};
  }
  qvtRollbackTransaction(t);
  return f;
}

using iotest::readFileWord;
using iotest::writeFileWord;

// A word of the closed file written; the database is opened again.
void writeClosed(StoredDatabase& db, int32_t number, uint64_t position, uint32_t value) {
  db.close();
  char* message = nullptr;
  IOSystem* raw = IOOpenSystem(db.path().c_str(), 2, IOServerUserMagic, nullptr, 0, &message);
  ASSERT_NE(raw, nullptr) << (message ? message : "");
  writeFileWord(raw, number, position, value);
  IOReleaseSystem(raw);
  db.reopen();
}

// The damaged count back as it was.
void restoreCount(StoredDatabase& db, const FreeRows& f, uint32_t count) { writeClosed(db, f.file, f.root, count); }

// A table of kRows rows, 10, 20 and 30 deleted again (one leaf of three
// runs), the database opened again; its free-row file as the open left it.
FreeRows tableOfThreeFreeRuns(StoredDatabase& db, uint32_t* id) {
  *id = db.createTable(kRows);
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, *id, 1);
  for (uint32_t i : {10u, 20u, 30u}) qvttest::deleteRow(h, i);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  db.reopen();
  return openAndLocate(db, *id);
}

// Inserts a row of the value; its row id, or QVTNoRow when refused.
uint32_t insertOne(QVTTableHandle* h, uint32_t value) {
  QVTRow* row = qvtInsertRow(h);
  if (!row) return QVTNoRow;
  const uint32_t rowId = qvtRowId(row);
  qvttest::fillRow(row, value);
  qvtReleaseRow(row);
  return rowId;
}

enum class Use { Insert, Delete, Scan };

constexpr uint32_t kRefused = ~0u;  // the open refused the table

// One transaction's use of the table; its commit's answer.
uint32_t useTable(StoredDatabase& db, uint32_t id, Use use, uint32_t row) {
  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic);
  QVTTableHandle* h = qvtOpenTable(t, id, use != Use::Scan);
  if (!h) {
    qvtRollbackTransaction(t);
    return kRefused;
  }
  if (use == Use::Insert) {
    insertOne(h, 1000 + row);
  } else if (use == Use::Delete) {
    if (QVTRow* r = qvtFetchRow(h, row)) {
      (void)qvtMarkRowDeleted(r);
      qvtReleaseRow(r);
    }
  } else {
    QVTScan scan;
    for (QVTRow* r = qvtFirstRow(&scan, h); r; r = qvtNextRow(&scan)) qvtReleaseRow(r);
  }
  return qvtCommitTransaction(t);
}

TEST(DamagedFreeRows, TransactionsAnswerTableDamagedAndNothingCommittedIsLost) {
  StoredDatabase db;
  const uint32_t other = db.createTable(20);
  const uint32_t id = db.createTable(kRows);
  {
    // Three runs of free rows: one leaf.
    QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    for (uint32_t i : {10u, 20u, 30u}) qvttest::deleteRow(h, i);
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
  }
  const std::vector<std::string> otherRows = db.scanCommitted(other);
  const std::vector<std::string> rows = db.scanCommitted(id);
  ASSERT_EQ(rows.size(), kRows - 3);
  db.reopen();

  const FreeRows f = openAndLocate(db, id);
  ASSERT_EQ(f.depth, 1u);
  IOSystem* system = db.database->system;
  const uint32_t count = readFileWord(system, f.file, f.root);
  ASSERT_EQ(count, 6u);  // three runs of two words
  writeFileWord(system, f.file, f.root, 0);

  testing::internal::CaptureStderr();
  // A reader holds the table open, so that all meet the same record. An
  // insert reads the page first; then writers and readers on threads of
  // their own use the damaged table.
  QVTTransaction* holder = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  ASSERT_NE(qvtOpenTable(holder, id, 0), nullptr);
  const uint32_t first = useTable(db, id, Use::Insert, 0);
  std::vector<uint32_t> answers(6, 0);
  {
    std::vector<std::unique_ptr<qvttest::Helper>> threads;
    for (uint32_t i = 0; i < answers.size(); ++i)
      threads.push_back(std::make_unique<qvttest::Helper>(
          [&, i](qvttest::Helper&) { answers[i] = useTable(db, id, Use(i % 3), 40 + i); }));
  }
  qvtRollbackTransaction(holder);
  // Let go, the damaged table is closed: the next open checks the file and
  // refuses it.
  const uint32_t after = useTable(db, id, Use::Scan, 0);
  const std::string said = testing::internal::GetCapturedStderr();

  EXPECT_EQ(first, uint32_t(QVTErrorTableDamaged)) << said;
  for (uint32_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], uint32_t(QVTErrorTableDamaged)) << i << said;
  EXPECT_EQ(after, kRefused);
  EXPECT_NE(said.find("refused: a leaf's count does not fit its page"), std::string::npos) << said;
  EXPECT_NE(said.find("Free-row file " + std::to_string(f.file) + " is damaged: tree page at " +
                      std::to_string(f.root) + ": 0 units in use do not fit its level"),
            std::string::npos)
      << said;
  EXPECT_EQ(db.scanCommitted(other), otherRows);

  // The page as it was: every committed row is there, none of the failed
  // changes reached the files.
  restoreCount(db, f, count);
  EXPECT_EQ(db.scanCommitted(id), rows);
  EXPECT_EQ(db.scanCommitted(other), otherRows);
}

// Damage met only when a commit writes its rows back comes after the
// table's checks: the commit goes on, and the free-row words it saves hold
// no free index, so that the index its insert took, which the damaged tree
// still holds free, is never handed out again over the committed row (also
// once the page reads well again).
TEST(DamagedFreeRows, DamageMetWhileACommitWritesBackFreesNothingTwice) {
  StoredDatabase db;
  uint32_t id = 0;
  const FreeRows f = tableOfThreeFreeRuns(db, &id);
  ASSERT_EQ(f.depth, 1u);
  {
    // An insert written through and rolled back: index 10 is free in core,
    // and the tree is read again from the file when next used.
    QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
    EXPECT_EQ(insertOne(qvtOpenTable(t, id, 1), 500), 10u);
    qvtRollbackTransaction(t);
  }
  IOSystem* system = db.database->system;
  const uint32_t count = readFileWord(system, f.file, f.root);
  writeFileWord(system, f.file, f.root, 0);

  testing::internal::CaptureStderr();
  // The insert takes 10 from core; its commit writes the row back and only
  // then meets the tree.
  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic);
  EXPECT_EQ(insertOne(qvtOpenTable(t, id, 1), 501), 10u);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("tree page at " + std::to_string(f.root) + ": 0 units in use"), std::string::npos) << said;
  // Let go, the damaged record closes; opened again over the empty set,
  // the table reads every row.
  EXPECT_EQ(db.scanCommitted(id).size(), kRows - 2);

  restoreCount(db, f, count);
  const std::vector<std::string> rows = db.scanCommitted(id);
  ASSERT_EQ(rows.size(), kRows - 2);
  EXPECT_EQ(rows[10], "10:" + qvttest::expectedText(501));
  // New rows go past the last slot: row 10 stays.
  t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_GE(insertOne(h, 600 + i), kRows);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  const std::vector<std::string> after = db.scanCommitted(id);
  ASSERT_EQ(after.size(), kRows + 1);
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + rows.size()), rows);
}

// A free-row run moved over a row in use (runs are start and count words
// after the leaf's count): the insert that is handed that row finds it
// cached in use, and instead of writing over it the table is marked
// damaged and the insert answered 537; the row stays.
TEST(DamagedFreeRows, ARunOverARowInUseIsRefusedAtTheHandOut) {
  StoredDatabase db;
  uint32_t id = 0;
  const FreeRows f = tableOfThreeFreeRuns(db, &id);
  ASSERT_EQ(f.depth, 1u);
  ASSERT_EQ(readFileWord(db.database->system, f.file, f.root + 4), 10u);
  writeClosed(db, f.file, f.root + 4, 5);

  testing::internal::CaptureStderr();
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_NE(h, nullptr);
  QVTRow* row = qvtFetchRow(h, 5);  // cached in use
  ASSERT_NE(row, nullptr);
  qvtReleaseRow(row);
  EXPECT_EQ(qvtInsertRow(h), nullptr);
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorTableDamaged));
  EXPECT_NE(qvtCommitTransaction(t), 0u);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("hands out row 5, whose slot is in use"), std::string::npos) << said;
  const std::vector<std::string> rows = db.scanCommitted(id);
  ASSERT_GT(rows.size(), 5u);
  EXPECT_EQ(rows[5], qvttest::expectedEntry(5));
}

}  // namespace

// The same damage with row 5 not cached at the hand-out, so that the
// hand-out passes it: the slot is met again when the new row is to be
// written, through at its release (level 3, locking: the table is the
// writer's alone, no other transaction reads it meanwhile) or by the
// commit (level 2, optimistic). With another transaction's read caching
// row 5 in between, the write ended the process ("Reinitialize of
// allocated row"); without it, the new row was written over row 5. Now the
// table is marked damaged and the insert's transaction answers 537; row 5
// stays.
TEST(DamagedFreeRows, ASlotInUseMetWhenTheNewRowIsWrittenFailsTheInsert) {
  struct Case {
    const char* name;
    uint32_t level, discipline;
    bool readBetween;  // another transaction caches row 5 after the hand-out
  };
  for (const Case& c : {Case{"through", 3, QVTDisciplineLocking, false},
                        Case{"at the commit, read between", 2, QVTDisciplineOptimistic, true},
                        Case{"at the commit", 2, QVTDisciplineOptimistic, false}}) {
    SCOPED_TRACE(c.name);
    StoredDatabase db;
    uint32_t id = 0;
    const FreeRows f = tableOfThreeFreeRuns(db, &id);
    ASSERT_EQ(f.depth, 1u);
    writeClosed(db, f.file, f.root + 4, 5);

    testing::internal::CaptureStderr();
    QVTTransaction* t = db.begin(c.level, c.discipline);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    ASSERT_NE(h, nullptr);
    QVTRow* row = qvtInsertRow(h);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(qvtRowId(row), 5u);
    qvttest::fillRow(row, 700);
    if (c.readBetween) {
      QVTTransaction* reader = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
      QVTRow* five = qvtFetchRow(qvtOpenTable(reader, id, 0), 5);
      EXPECT_NE(five, nullptr);
      if (five) qvtReleaseRow(five);
      qvtRollbackTransaction(reader);
    }
    qvtReleaseRow(row);
    EXPECT_EQ(qvtCommitTransaction(t), uint32_t(QVTErrorTableDamaged));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("row 5 was handed out for a new row, but its slot is in use"), std::string::npos) << said;
    const std::vector<std::string> rows = db.scanCommitted(id);
    ASSERT_GT(rows.size(), 5u);
    EXPECT_EQ(rows[5], qvttest::expectedEntry(5));
  }
}
