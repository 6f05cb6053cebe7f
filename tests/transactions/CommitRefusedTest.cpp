// A commit the storage refuses (a database marked damaged, a partition cut
// short so that the disk fills) answers its error number, and every table
// it wrote reads its last durable state again: rows, row count, free rows,
// value store and indexes. A commit after the fault is gone succeeds, and
// the database reopens with the previous commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "IOPartition.h"
#include "IOSystem.h"
#include "KSThread.h"
#include "QVIndexAccess.h"
#include "QVTIncoreIndex.h"
#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;

enum class Fault { Damaged, FullDisk };

struct RefusalCase {
  const char* name;
  Fault fault;
  uint32_t isolation, discipline;  // 3/2 writes rows through, 2/0 writes them at the commit
  uint32_t expected;
};

const RefusalCase kCases[] = {
    {"DamagedAtCommit", Fault::Damaged, 2, QVTDisciplineOptimistic, QVTErrorCommitRefused},
    {"DamagedWrittenThrough", Fault::Damaged, 3, QVTDisciplineLocking, QVTErrorCommitRefused},
    {"FullDiskAtCommit", Fault::FullDisk, 2, QVTDisciplineOptimistic, QVTErrorDiskFull},
    {"FullDiskWrittenThrough", Fault::FullDisk, 3, QVTDisciplineLocking, QVTErrorDiskFull},
};

void setRoom(IOSystem* system, uint64_t room) {
  KSMutexGuard guard(system->mutex);
  IOPartition* zero = ioSystemPartition(system, 0);
  ASSERT_TRUE(IOPSetCapacity(zero, IOPUsedEnd(zero) + room));
}

class CommitRefused : public testing::TestWithParam<RefusalCase> {
 protected:
  void SetUp() override {
    qvtSetCompareFunction(db_.database, qvttest::compareTestValues);
    // The indexes first: rows written later enter them.
    id_ = db_.createTable(0);
    ASSERT_TRUE(qvttest::addIndexSet(db_, id_, 0, {{1, {0}}, {2, {2, 0}}}));
    QVTTransaction* t = db_.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, id_, 1);
    ASSERT_NE(h, nullptr);
    for (uint32_t i = 0; i < 40; ++i) {
      QVTRow* row = qvtInsertRow(h);
      qvttest::fillRow(row, i);
      qvtReleaseRow(row);
    }
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
  }

  // Deletes rows 0 to 9, rewrites 10 to 19 and inserts count rows with long
  // out-of-line names: every kind of row write, the value store and both
  // indexes.
  uint32_t change(uint32_t count) {
    const RefusalCase& c = GetParam();
    QVTTransaction* t = db_.begin(c.isolation, c.discipline);
    QVTTableHandle* h = qvtOpenTable(t, id_, 1);
    EXPECT_NE(h, nullptr);
    for (uint32_t i = 0; i < 10; ++i) qvttest::deleteRow(h, i);
    for (uint32_t i = 10; i < 20; ++i) {
      QVTRow* row = qvtFetchRow(h, i);
      EXPECT_NE(row, nullptr);
      if (!row) continue;
      qvttest::fillRow(row, 1000 + i);
      qvtReleaseRow(row);
    }
    const std::string padding(90, 'x');
    for (uint32_t i = 0; i < count; ++i) {
      QVTRow* row = qvtInsertRow(h);
      if (!row) break;
      qvttest::fillRow(row, 5000 + i);
      const std::string name = qvttest::nameOf(5000 + i) + padding;
      EXPECT_TRUE(qvtSetColumnValue(row, 1, name.data(), uint32_t(name.size())));
      qvtReleaseRow(row);
    }
    return qvtCommitTransaction(t);
  }

  struct State {
    std::vector<std::string> rows;
    uint32_t rowCount;
    uint32_t slots;
  };
  State state() {
    State s{db_.scanCommitted(id_), 0, 0};
    QVTTransaction* t = db_.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    QVTTableHandle* h = qvtOpenTable(t, id_, 0);
    EXPECT_NE(h, nullptr);
    if (h) {
      s.rowCount = qvptRowCount(h->physical);
      s.slots = qvptSlotCount(h->physical);
      testing::internal::CaptureStderr();
      const bool sound = qvptCheckIndexes(h->physical);
      EXPECT_TRUE(sound) << testing::internal::GetCapturedStderr();
      if (sound) testing::internal::GetCapturedStderr();
    }
    qvtRollbackTransaction(t);
    return s;
  }

  void expectSame(const State& a, const State& b, const char* when) {
    EXPECT_EQ(a.rows, b.rows) << when;
    EXPECT_EQ(a.rowCount, b.rowCount) << when;
    EXPECT_EQ(a.slots, b.slots) << when;
  }

  StoredDatabase db_;
  uint32_t id_ = 0;
};

TEST_P(CommitRefused, AnswersItsErrorAndKeepsTheDurableState) {
  const RefusalCase& c = GetParam();
  const State before = state();
  ASSERT_EQ(before.rows.size(), 40u);
  IOSystem* system = db_.database->system;
  if (c.fault == Fault::Damaged) system->damaged = true;
  else setRoom(system, 40);
  const uint32_t failure = change(c.fault == Fault::Damaged ? 50 : 3000);
  EXPECT_EQ(failure, c.expected);
  EXPECT_NE(std::string(qvtErrorText(failure)), "unknown error");
  expectSame(before, state(), "after the refusal");

  // The fault gone, the same work commits, and the free rows hand out no
  // index twice.
  if (c.fault == Fault::Damaged) system->damaged = false;
  else setRoom(system, 1u << 20);
  EXPECT_EQ(change(50), 0u);
  const State after = state();
  EXPECT_EQ(after.rows.size(), 80u);
  EXPECT_EQ(after.rowCount, 80u);

  db_.reopen();
  qvtSetCompareFunction(db_.database, qvttest::compareTestValues);
  expectSame(after, state(), "after reopening");
}

INSTANTIATE_TEST_SUITE_P(Faults, CommitRefused, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A table created by a refused commit never enters the table map: its id
// opens nothing afterwards, and the database reopens without it.
TEST(CommitRefusedNewTable, IsLeftOut) {
  StoredDatabase db;
  db.database->system->damaged = true;
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtCreateTable(t, qvttest::salesLayout(), 0, 0, 0, 0, 0);
  ASSERT_NE(h, nullptr);
  const uint32_t id = h->tableId;
  QVTRow* row = qvtInsertRow(h);
  qvttest::fillRow(row, 1);
  qvtReleaseRow(row);
  EXPECT_EQ(qvtCommitTransaction(t), QVTErrorCommitRefused);
  db.database->system->damaged = false;
  t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  EXPECT_EQ(qvtOpenTable(t, id, 0), nullptr);
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorTableNotOpened));
  qvtRollbackTransaction(t);
}

// Tables created while the disk is full, from no room at all up: the
// creation (its table file, its value store's files and first blocks)
// either succeeds or answers null with the transaction doomed as "disk
// full"; the process goes on, a doomed transaction commits nothing, and
// once there is room again a table is created and committed.
TEST(CommitRefusedNewTable, OnAFullDiskCreationFailsTheTransaction) {
  StoredDatabase db;
  IOSystem* system = db.database->system;
  int refusedCreations = 0;
  for (uint64_t room = 0; room < 24; ++room) {
    SCOPED_TRACE(room);
    setRoom(system, room);
    QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
    // Creations go on after one is refused, as a caller may try again.
    QVTTableHandle* h = nullptr;
    for (int i = 0; i < 4; ++i) h = qvtCreateTable(t, qvttest::salesLayout(), 0, 0, 0, 0, 0);
    if (!h) {
      ++refusedCreations;
      EXPECT_EQ(qvtTransactionFailure(t), uint32_t(QVTErrorDiskFull));
      EXPECT_FALSE(qvtTransactionOk(t));
    }
    const uint32_t answer = qvtCommitTransaction(t);
    EXPECT_TRUE(answer == 0 || answer == QVTErrorDiskFull) << answer;
    if (!h) EXPECT_EQ(answer, uint32_t(QVTErrorDiskFull));
  }
  EXPECT_GT(refusedCreations, 0);
  setRoom(system, 1u << 20);
  const uint32_t id = db.createTable(3);
  db.reopen();
  EXPECT_EQ(db.scanCommitted(id).size(), 3u);
}

// Room beyond partition 0's reserve, which only the system's own blocks
// may take (the reserve, at least 64 blocks, follows the partition's size).
void setRoomAboveReserve(IOSystem* system, uint64_t room) {
  uint64_t reserve = 64;
  for (int i = 0; i < 3; ++i) {
    setRoom(system, reserve + room);
    KSMutexGuard guard(system->mutex);
    reserve = ioSystemReserve(system);
  }
}

// Indexes of both kinds created on a table with rows while the disk is
// full, from no room beyond the reserve up: the creation either succeeds
// or fails, the transaction is refused as "disk full" when the disk
// refused a write, the process and the database go on, and once there is
// room the index is created and committed.
TEST(CommitRefusedNewIndex, OnAFullDiskCreationFailsTheTransaction) {
  for (const uint32_t kind : {0u, 1u}) {
    SCOPED_TRACE(kind ? "expanded" : "paged");
    StoredDatabase db;
    qvtSetCompareFunction(db.database, qvttest::compareTestValues);
    const uint32_t id = db.createTable(200);
    IOSystem* system = db.database->system;
    const uint32_t columns[] = {0};
    int refused = 0;
    for (uint64_t room = 0; room < 4096; room += room < 8 ? 1 : room / 4) {
      SCOPED_TRACE(room);
      setRoomAboveReserve(system, room);
      QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
      QVTTableHandle* h = qvtOpenTable(t, id, 1);
      ASSERT_NE(h, nullptr);
      qvtCreateIndex(h, 1, 1, columns, 0, 0, kind, 0, nullptr, nullptr, nullptr);
      const uint32_t answer = qvtCommitTransaction(t);
      EXPECT_TRUE(answer == 0 || answer == QVTErrorDiskFull) << answer;
      if (answer != 0) ++refused;
      ASSERT_EQ(system->writeFailure.load(), 0);
      if (answer == 0) break;
    }
    EXPECT_GT(refused, 0);
    setRoom(system, 1u << 20);
    QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    ASSERT_NE(h, nullptr);
    if (!qvtiFindIndex(h, 1)) EXPECT_EQ(qvtCreateIndex(h, 1, 1, columns, 0, 0, kind, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
    db.reopen();
    EXPECT_EQ(db.scanCommitted(id).size(), 200u);
  }
}

}  // namespace

namespace {

// Row indexes another open transaction holds for its inserts stay its own
// when a refused commit makes the table read its free rows again: a third
// transaction's inserts take others, and both commit their rows.
TEST(CommitRefusedFreeRows, IndexesHeldElsewhereAreNotHandedOutAgain) {
  qvttest::StoredDatabase db;
  const uint32_t id = db.createTable(5);
  auto insert = [&](QVTTransaction* t, uint32_t first, uint32_t count) {
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    ASSERT_NE(h, nullptr);
    for (uint32_t i = first; i < first + count; ++i) {
      QVTRow* row = qvtInsertRow(h);
      ASSERT_NE(row, nullptr);
      qvttest::fillRow(row, i);
      qvtReleaseRow(row);
    }
  };
  QVTTransaction* holder = db.begin(2, QVTDisciplineOptimistic);
  insert(holder, 100, 3);
  QVTTransaction* refused = db.begin(2, QVTDisciplineOptimistic);
  insert(refused, 200, 2);
  db.database->system->damaged = true;
  EXPECT_EQ(qvtCommitTransaction(refused), QVTErrorCommitRefused);
  db.database->system->damaged = false;
  QVTTransaction* third = db.begin(2, QVTDisciplineOptimistic);
  insert(third, 300, 3);
  EXPECT_EQ(qvtCommitTransaction(third), 0u);
  EXPECT_EQ(qvtCommitTransaction(holder), 0u);
  std::vector<std::string> rows = db.scanCommitted(id);
  ASSERT_EQ(rows.size(), 11u);
  std::vector<std::string> values;
  for (const std::string& r : rows) values.push_back(r.substr(r.find(':') + 1));
  std::vector<std::string> expected;
  for (uint32_t i : {0u, 1u, 2u, 3u, 4u, 100u, 101u, 102u, 300u, 301u, 302u}) expected.push_back(qvttest::expectedText(i));
  std::sort(values.begin(), values.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(values, expected);
}

// Rows whose delete the storage refused are still there: their indexes
// must not be handed out to later inserts, which would write over them.
// Both ways of writing rows: at the commit, and through as they change.
TEST(CommitRefusedFreeRows, RowsOfARefusedDeleteKeepTheirSlots) {
  struct Case {
    uint32_t isolation, discipline;
  };
  for (const Case c : {Case{2, QVTDisciplineOptimistic}, Case{3, QVTDisciplineLocking}}) {
    SCOPED_TRACE(c.isolation);
    qvttest::StoredDatabase db;
    const uint32_t id = db.createTable(10);
    QVTTransaction* t = db.begin(c.isolation, c.discipline);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    ASSERT_NE(h, nullptr);
    for (uint32_t i = 2; i < 5; ++i) qvttest::deleteRow(h, i);
    db.database->system->damaged = true;
    EXPECT_EQ(qvtCommitTransaction(t), QVTErrorCommitRefused);
    db.database->system->damaged = false;

    t = db.begin(c.isolation, c.discipline);
    h = qvtOpenTable(t, id, 1);
    ASSERT_NE(h, nullptr);
    for (uint32_t i = 100; i < 103; ++i) {
      QVTRow* row = qvtInsertRow(h);
      ASSERT_NE(row, nullptr);
      EXPECT_GE(qvtRowId(row), 10u);
      qvttest::fillRow(row, i);
      qvtReleaseRow(row);
    }
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
    std::vector<std::string> values;
    for (const std::string& r : db.scanCommitted(id)) values.push_back(r.substr(r.find(':') + 1));
    std::vector<std::string> expected;
    for (uint32_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 100u, 101u, 102u})
      expected.push_back(qvttest::expectedText(i));
    std::sort(values.begin(), values.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(values, expected);
  }
}

}  // namespace
