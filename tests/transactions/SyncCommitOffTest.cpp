// With sync-commit off a batch of commits that the transaction log holds
// whole leaves its description to a later write; every other batch, and
// whatever must see the commits (a snapshot reader, sync-commit turned on,
// the release of the database), writes it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IOStorage.h"
#include "LogFileCalls.h"
#include "LoggedInserts.h"
#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;

// A database with one table and a log (its syncs left out: the host keeps
// what it writes), sync-commit as asked.
class SyncCommitOff : public ::testing::Test {
 protected:
  void SetUp() override {
    qvttlSetFileCalls(&calls_);
    table_ = db_.createTable(0);
    char* message = nullptr;
    ASSERT_EQ(qvttlLockDirectory(logs_.c_str(), 1, &message), 1);
    ksZoneFree(nullptr, message);
    qvtSetLogLimit(db_.database, 1u << 30);  // one generation
    ASSERT_TRUE(qvtCreateTransactionLog(db_.database, "host", logs_.c_str(), db_.path().c_str(), "1.0", 1));
  }
  void TearDown() override {
    if (db_.database && qvtHasTransactionLog(db_.database))
      qvttlCloseLog(qvtDetachTransactionLog(db_.database, nullptr, 1));
    qvttlSetFileCalls(nullptr);
  }
  uint64_t written() { return IOCommitVersion(db_.database->system); }
  // One insert; its statement logged when logText.
  void insert(uint32_t value, bool logText) {
    QVTTransaction* t = db_.begin(2, QVTDisciplineOptimistic);
    QVTRow* row = qvtInsertRow(qvtOpenTable(t, table_, 1));
    qvttest::fillRow(row, value);
    qvtReleaseRow(row);
    const std::string text = qvttest::insertStatement(0, value);
    if (logText) qvtLogStatement(t, text.data(), uint32_t(text.size()));
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
  }

  const QVTLogFileCalls calls_ = qvttest::logCallsWithoutSync();
  StoredDatabase db_;
  qvtest::TempDir dir_;
  const std::string logs_ = dir_.file("logs");
  uint32_t table_ = 0;
};

TEST_F(SyncCommitOff, OnlyWholeLoggedBatchesLeaveTheDescriptionUnwritten) {
  struct Case {
    const char* name;
    bool syncOff, logText;
    bool writtenByCommit;
  } cases[] = {
      {"sync-commit on, logged", false, true, true},
      {"sync-commit off, nothing logged", true, false, true},
      {"sync-commit off, logged", true, true, false},
  };
  uint32_t value = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtSetSyncCommit(db_.database, c.syncOff ? 0 : 1);
    const uint64_t before = written();
    insert(value++, c.logText);
    EXPECT_EQ(written() > before, c.writtenByCommit);
    EXPECT_EQ(db_.scanCommitted(table_).size(), value) << "the commit is not visible";
  }
}

TEST_F(SyncCommitOff, WhatMustSeeTheCommitsWritesTheDescription) {
  struct Case {
    const char* name;
    std::function<void(StoredDatabase&)> then;
  } cases[] = {
      {"a snapshot reader begins",
       [](StoredDatabase& db) {
         QVTTransaction* t = db.begin(QVTIsolationSnapshot, QVTDisciplineLocking, nullptr, QVTAccessReadOnly);
         qvtRollbackTransaction(t);
       }},
      {"sync-commit turned on", [](StoredDatabase& db) { qvtSetSyncCommit(db.database, 1); }},
  };
  uint32_t value = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtSetSyncCommit(db_.database, 0);
    const uint64_t before = written();
    insert(value++, true);
    ASSERT_EQ(written(), before);
    c.then(db_);
    EXPECT_GT(written(), before);
  }
}

TEST_F(SyncCommitOff, ASnapshotReaderSeesEveryReportedCommit) {
  qvtSetSyncCommit(db_.database, 0);
  for (uint32_t i = 0; i < 3; ++i) insert(i, true);
  QVTTransaction* t = db_.begin(QVTIsolationSnapshot, QVTDisciplineLocking, nullptr, QVTAccessReadOnly);
  EXPECT_EQ(db_.scan(t, table_).size(), 3u);
  qvtRollbackTransaction(t);
}

// Committers on their own threads leave descriptions unwritten while a
// reader begins snapshot after snapshot: each sees at least every commit
// reported before it began (rows are only added).
TEST_F(SyncCommitOff, SnapshotReadersSeeEveryCommitReportedBeforeThemWhileOthersCommit) {
  qvtSetSyncCommit(db_.database, 0);
  constexpr uint32_t kCommitters = 4, kCommits = 40;
  std::atomic<uint32_t> reported{0}, failed{0};
  {
    std::vector<std::unique_ptr<qvttest::Helper>> threads;
    for (uint32_t n = 0; n < kCommitters; n++)
      threads.push_back(std::make_unique<qvttest::Helper>([&, n](qvttest::Helper&) {
        for (uint32_t i = 0; i < kCommits; i++)
          (qvttest::insertLogged(db_.database, table_, 0, n * 1000 + i) == 0 ? reported : failed)++;
      }));
    threads.push_back(std::make_unique<qvttest::Helper>([&](qvttest::Helper&) {
      while (reported.load() + failed.load() < kCommitters * kCommits) {
        const uint32_t before = reported.load();
        QVTTransaction* t = db_.begin(QVTIsolationSnapshot, QVTDisciplineLocking, nullptr, QVTAccessReadOnly);
        EXPECT_GE(db_.scan(t, table_).size(), before);
        qvtRollbackTransaction(t);
      }
    }));
  }
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_EQ(db_.scanCommitted(table_).size(), reported.load());
}

TEST_F(SyncCommitOff, ManyBatchesStillWriteDescriptions) {
  qvtSetSyncCommit(db_.database, 0);
  const uint64_t before = written();
  constexpr uint32_t kCommits = 1100;
  for (uint32_t i = 0; i < kCommits; ++i) insert(i, true);
  // At least one in 512 batches (or 100 ms); far fewer than one a commit.
  EXPECT_GE(written() - before, kCommits / 513);
  EXPECT_LT(written() - before, uint64_t(kCommits) / 2);
}

TEST_F(SyncCommitOff, ReleaseWritesWhatWasLeftAndTheReopenedDatabaseHoldsIt) {
  qvtSetSyncCommit(db_.database, 0);
  for (uint32_t i = 0; i < 3; ++i) insert(i, true);
  const uint32_t version = qvtCurrentVersion(db_.database);
  qvttlCloseLog(qvtDetachTransactionLog(db_.database, nullptr, 1));
  db_.reopen();
  // No roll-forward: the release wrote the description.
  EXPECT_EQ(qvtCurrentVersion(db_.database), version);
  EXPECT_EQ(db_.scanCommitted(table_).size(), 3u);
}

}  // namespace
