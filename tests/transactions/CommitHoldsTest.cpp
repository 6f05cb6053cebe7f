// What a commit keeps from readers while its storage commit runs: the
// tables it wrote, and those its optimistic check reads again at the apply
// (levels 2 and 3); a table it only read at level 1, or under a pessimistic
// discipline, is given back in phase 1. The commit is held in the write of
// its log record (before the apply, so under the table mutexes it keeps)
// while another thread reads.
// And with the read tables held only where their check needs it, write
// skew across two tables is still refused at levels 2 and 3.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogFileCalls.h"
#include "LoggedInserts.h"
#include "QVTDatabase.h"
#include "Sessions.h"

namespace {

using qvttest::Helper;
using qvttest::StoredDatabase;

// Log writes and syncs wait while the gate is closed.
struct SyncGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  int waiting = 0;

  int sync() {
    std::unique_lock<std::mutex> lock(mutex);
    waiting++;
    changed.notify_all();
    changed.wait(lock, [&] { return !closed; });
    waiting--;
    return 1;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = false;
    changed.notify_all();
  }
  bool waitForSync(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return waiting > 0; });
  }
};
SyncGate* gGate = nullptr;
int gatedSync(int) { return gGate->sync(); }
int64_t gatedWrite(int fd, const void* bytes, int64_t size) {
  gGate->sync();
  return ksfWrite(fd, bytes, size);
}

// The committed value of a row, read by its own transaction; false when a
// step failed.
bool readValue(QVTDatabase* database, uint32_t table, uint32_t id, int32_t* value) {
  QVTTransaction* t =
      qvtBeginTransaction(database, 1, QVTAccessReadOnly, QVTDisciplineOptimistic, nullptr, nullptr);
  if (!t) return false;
  QVTTableHandle* h = qvtOpenTable(t, table, 0);
  QVTRow* row = h ? qvtFetchRow(h, id) : nullptr;
  if (row) {
    *value = qvttest::valueOf(row);
    qvtReleaseRow(row);
  }
  qvtRollbackTransaction(t);
  return row != nullptr;
}

// Logs text and commits after beforeCommit: the commit's answer; a
// transaction whose statements failed (not ok) is rolled back, ~0u.
uint32_t commitLogged(QVTTransaction* t, bool ok, const std::string& text, const std::function<void()>& beforeCommit) {
  if (!ok) {
    qvtRollbackTransaction(t);
    return ~0u;
  }
  qvtLogStatement(t, text.data(), uint32_t(text.size()));
  beforeCommit();
  return qvtCommitTransaction(t);
}

// Reads row 0 of each read table (seen: the first one's) and sets row 0
// of the written table to value; the commit's answer, or ~0u when a
// statement failed (rolled back).
uint32_t readThenWrite(QVTDatabase* database, uint32_t level, uint32_t discipline,
                       std::initializer_list<uint32_t> readTables, uint32_t writeTable, int32_t value, int32_t* seen,
                       const std::function<void()>& beforeCommit) {
  QVTTransaction* t = qvtBeginTransaction(database, level, QVTAccessReadWrite, discipline, nullptr, nullptr);
  if (!t) return ~0u;
  QVTRow* row = nullptr;
  for (const uint32_t table : readTables) {
    QVTTableHandle* r = qvtOpenTable(t, table, 0);
    row = r ? qvtFetchRow(r, 0) : nullptr;
    if (!row) break;
    if (table == *readTables.begin()) *seen = qvttest::valueOf(row);
    qvtReleaseRow(row);
  }
  QVTTableHandle* w = row ? qvtOpenTable(t, writeTable, 1) : nullptr;
  QVTRow* target = w ? qvtFetchRow(w, 0) : nullptr;
  const bool ok = target && qvtBeginRowUpdate(target) && qvttest::setValue(target, value) &&
                  qvtEndRowUpdate(target);
  if (target) qvtReleaseRow(target);
  return commitLogged(t, ok, "UPDATE " + std::to_string(writeTable), beforeCommit);
}

class CommitHolds : public testing::Test {
 protected:
  void SetUp() override {
    gGate = &gate_;
    calls_ = qvttest::logCallsWithoutSync(gatedWrite, gatedSync);
    qvttlSetFileCalls(&calls_);
    read_ = qvttest::valueTable(db_, {10, 20});
    written_ = qvttest::valueTable(db_, {10, 20});
    ASSERT_TRUE(qvttest::createTestLog(db_.database, dir_.file("logs"), db_.path()));
    qvtSetSyncCommit(db_.database, 1);
  }
  void TearDown() override {
    gate_.open();
    qvttlCloseLog(qvtDetachTransactionLog(db_.database, nullptr, 1));
    qvttlSetFileCalls(nullptr);
    gGate = nullptr;
  }

  SyncGate gate_;
  QVTLogFileCalls calls_{};
  StoredDatabase db_;
  qvtest::TempDir dir_;
  uint32_t read_ = 0, written_ = 0;
};

TEST_F(CommitHolds, ReadersOfATableTheCommitOnlyReadWaitOnlyWhereItsCheckNeedsIt) {
  struct Case {
    uint32_t level, discipline;
    bool readTableHeld;
  };
  const Case cases[] = {
      {1, QVTDisciplineOptimistic, false},  // checks only the rows it changed
      {1, QVTDisciplineLocking, false},
      {2, QVTDisciplineLocking, false},  // its row locks, not the mutex, keep what it read
      {2, QVTDisciplineOptimistic, true},  // checks every row it read: kept to the apply
      {3, QVTDisciplineOptimistic, true},  // checks the table's version: likewise
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + " discipline " + std::to_string(c.discipline));
    uint32_t answer = ~0u;
    int32_t seen = 0;
    Helper committer([&](Helper&) {
      answer = readThenWrite(db_.database, c.level, c.discipline, {read_}, written_, int32_t(c.level), &seen,
                             [&] { gate_.close(); });
    });
    ASSERT_TRUE(gate_.waitForSync(std::chrono::seconds(20))) << "the commit never wrote its log record";
    // While the commit waits in its log write: a reader of each table.
    std::atomic<bool> readDone{false}, writtenDone{false};
    int32_t readValueSeen = 0, writtenValueSeen = 0;
    Helper readReader([&](Helper&) {
      EXPECT_TRUE(readValue(db_.database, read_, 1, &readValueSeen));
      readDone = true;
    });
    Helper writtenReader([&](Helper&) {
      EXPECT_TRUE(readValue(db_.database, written_, 1, &writtenValueSeen));
      writtenDone = true;
    });
    const auto until = std::chrono::steady_clock::now() + (c.readTableHeld ? std::chrono::milliseconds(300)
                                                                            : std::chrono::seconds(5));
    while (!readDone && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(bool(readDone), !c.readTableHeld) << "a reader of the table the commit only read";
    EXPECT_FALSE(writtenDone) << "a reader of the table the commit wrote went on before its apply";
    gate_.open();
    committer.join();
    readReader.join();
    writtenReader.join();
    EXPECT_EQ(answer, 0u);
    EXPECT_EQ(seen, 10);
    EXPECT_EQ(readValueSeen, 20);
    EXPECT_EQ(writtenValueSeen, 20);
    int32_t now = 0;
    ASSERT_TRUE(readValue(db_.database, written_, 0, &now));
    EXPECT_EQ(now, int32_t(c.level));
  }
}

// Each of two transactions reads row 0 of the table the other writes.
// The first reads a third table too, whose mutex a long read holds when
// it commits: it waits there, and the second commits meanwhile. Its check
// of what it read must still see the second's write, or both commit.
TEST_F(CommitHolds, WriteSkewAcrossTwoTablesIsRefusedAtLevelsTwoAndThree) {
  const uint32_t third = qvttest::valueTable(db_, {10, 20});
  // Phase 1 holds its tables in ascending id order: the third is last.
  ASSERT_LT(read_, written_);
  ASSERT_LT(written_, third);
  for (const uint32_t level : {2u, 3u}) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    auto arrive = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      arrived++;
      changed.notify_all();
    };
    auto waitFor = [&](int count) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return arrived >= count; });
    };
    bool go = false;
    auto commitWhenTold = [&] {
      arrive();
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return go; });
    };
    uint32_t answers[2] = {~0u, ~0u};
    int32_t seen[2] = {0, 0};
    Helper first([&](Helper&) {
      answers[0] = readThenWrite(db_.database, level, QVTDisciplineOptimistic, {read_, third}, written_, 1, &seen[0],
                                 commitWhenTold);
    });
    Helper second([&](Helper&) {
      answers[1] = readThenWrite(db_.database, level, QVTDisciplineOptimistic, {written_}, read_, 2, &seen[1],
                                 commitWhenTold);
    });
    waitFor(2);  // both have read and written
    Helper longRead([&](Helper& self) {
      QVTTransaction* t = qvtBeginTransaction(db_.database, 1, QVTAccessReadOnly, QVTDisciplineOptimistic, nullptr,
                                              nullptr);
      QVTTableHandle* h = qvtOpenTable(t, third, 0);
      qvtLockHandle(h);
      self.ready();
      self.waitFinish();
      qvtUnlockHandle(h);
      qvtRollbackTransaction(t);
    });
    longRead.waitReady();
    {
      std::lock_guard<std::mutex> lock(mutex);
      go = true;
      changed.notify_all();
    }
    // The first commit waits for the third table, the second comes after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    longRead.finish();
    first.join();
    second.join();
    longRead.join();
    // Both read before either committed.
    EXPECT_FALSE(answers[0] == 0 && answers[1] == 0)
        << "write skew: both committed, each having read the row the other wrote as before (" << seen[0] << ", "
        << seen[1] << ")";
    // At level 3 each connect raises its written table's version, which
    // the other's check may meet: both may be refused there.
    if (level == 2) EXPECT_TRUE(answers[0] == 0 || answers[1] == 0) << answers[0] << " " << answers[1];
    for (const uint32_t answer : answers)
      if (answer != 0) EXPECT_EQ(answer, uint32_t(QVTErrorReadChanged));
  }
}

}  // namespace

// Sets row 0 (and with both, row 1) of each table to value, pessimistic at
// level 1; the commit's answer, or ~0u when a statement failed (rolled back).
uint32_t writeTables(QVTDatabase* database, std::initializer_list<uint32_t> tables, bool both, int32_t value,
                     const std::function<void()>& beforeCommit) {
  QVTTransaction* t = qvtBeginTransaction(database, 1, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  if (!t) return ~0u;
  bool ok = true;
  for (const uint32_t table : tables) {
    QVTTableHandle* h = qvtOpenTable(t, table, 1);
    for (uint32_t id = 0; ok && id < (both ? 2u : 1u); id++) {
      QVTRow* row = h ? qvtFetchRow(h, id) : nullptr;
      ok = row && qvtBeginRowUpdate(row) && qvttest::setValue(row, value) && qvtEndRowUpdate(row);
      if (row) qvtReleaseRow(row);
    }
    if (!ok) break;
  }
  return commitLogged(t, ok, "UPDATE " + std::to_string(value), beforeCommit);
}

// A commit into several tables gives back their mutexes only after its
// apply, the last table as late as the first: a reader of any of them
// waits while the commit waits in its log write. Then committers and
// readers into one table: a reader holding its row locks (level 2) sees
// the two rows every commit sets alike from one commit, never half of one.
TEST_F(CommitHolds, EveryTableACommitWroteIsHeldUntilItsApply) {
  const uint32_t third = qvttest::valueTable(db_, {10, 20});
  const uint32_t tables[] = {read_, written_, third};
  uint32_t answer = ~0u;
  Helper committer([&](Helper&) {
    answer = writeTables(db_.database, {read_, written_, third}, false, 5, [&] { gate_.close(); });
  });
  ASSERT_TRUE(gate_.waitForSync(std::chrono::seconds(20))) << "the commit never wrote its log record";
  std::atomic<int> done{0};
  int32_t seen[3] = {0, 0, 0};
  std::vector<std::unique_ptr<Helper>> readers;
  for (int i = 0; i < 3; i++)
    readers.push_back(std::make_unique<Helper>([&, i](Helper&) {
      EXPECT_TRUE(readValue(db_.database, tables[i], 1, &seen[i]));
      done++;
    }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(done.load(), 0) << "a reader of a table the commit wrote went on before its apply";
  gate_.open();
  committer.join();
  for (auto& reader : readers) reader->join();
  EXPECT_EQ(answer, 0u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(seen[i], 20);
    int32_t now = 0;
    ASSERT_TRUE(readValue(db_.database, tables[i], 0, &now));
    EXPECT_EQ(now, 5);
  }

  ASSERT_EQ(writeTables(db_.database, {written_, third}, true, 1, [] {}), 0u);
  constexpr int kCommitters = 3, kCommits = 40, kReaders = 3;
  std::atomic<int> committing{kCommitters}, committed{0}, torn{0}, reads{0};
  std::vector<std::unique_ptr<Helper>> threads;
  for (int c = 0; c < kCommitters; c++)
    threads.push_back(std::make_unique<Helper>([&, c](Helper&) {
      for (int i = 0; i < kCommits; i++)
        if (writeTables(db_.database, {written_, third}, true, 100 * (c + 1) + i, [] {}) == 0) committed++;
      committing--;
    }));
  for (int r = 0; r < kReaders; r++)
    threads.push_back(std::make_unique<Helper>([&](Helper&) {
      while (committing.load() > 0) {
        QVTTransaction* t =
            qvtBeginTransaction(db_.database, 2, QVTAccessReadOnly, QVTDisciplineLocking, nullptr, nullptr);
        if (!t) continue;
        QVTTableHandle* h = qvtOpenTable(t, written_, 0);
        QVTRow* first = h ? qvtFetchRow(h, 0) : nullptr;
        const int32_t a = first ? qvttest::valueOf(first) : 0;
        QVTRow* second = first ? qvtFetchRow(h, 1) : nullptr;
        const int32_t b = second ? qvttest::valueOf(second) : 0;
        if (second && a != b) torn++;
        if (second) reads++;
        if (second) qvtReleaseRow(second);
        if (first) qvtReleaseRow(first);
        qvtRollbackTransaction(t);
      }
    }));
  threads.clear();
  EXPECT_EQ(torn.load(), 0) << "a reader saw half a commit";
  EXPECT_GT(committed.load(), 0);
  EXPECT_GT(reads.load(), 0);
}
