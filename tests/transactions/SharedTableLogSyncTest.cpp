// Commits into one shared table with the log as the commit point
// (sync-commit off): a commit gives its table back once it is applied, so
// the next committers of the table join the next log sync instead of each
// paying one. What must still hold: a commit is reported only after a log
// sync that covers it, and a log sync that fails fails every commit it
// would have covered, none reported, and the database takes no commit
// until it is opened again, while the rows of those commits are never read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "IOStorage.h"
#include "KSFile.h"
#include "KSZone.h"
#include "LogFileCalls.h"
#include "LoggedInserts.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTLogFormat.h"
#include "StoredTable.h"

namespace {

using qvttest::Helper;
using qvttest::StoredDatabase;

constexpr uint32_t kCommitters = 8;

// The file a descriptor writes: a sync covers the writes to that file only.
ino_t fileOf(int descriptor) {
  struct stat status {};
  return fstat(descriptor, &status) == 0 ? status.st_ino : 0;
}

// The values whose "INSERT 0 v" a log write carried, and those a sync that
// returned success covered (every write to the synced file that came
// before it began).
struct LogWatch {
  std::mutex mutex;
  std::map<ino_t, std::set<uint32_t>> written;
  std::set<uint32_t> durable;
  std::set<int> duplicated;  // open descriptors the log's duplicate call made
  uint32_t syncs = 0, duplicates = 0, syncsOnDuplicates = 0;
  uint32_t syncsBeforeFailure = ~0u;  // then every sync fails

  void wrote(int descriptor, const char* bytes, size_t count) {
    static const char kPrefix[] = "INSERT 0 ";
    const std::string text(bytes, count);
    const ino_t file = fileOf(descriptor);
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t at = text.find(kPrefix); at != std::string::npos; at = text.find(kPrefix, at + 1))
      written[file].insert(uint32_t(std::stoul(text.substr(at + sizeof kPrefix - 1))));
  }
  bool sync(int descriptor) {
    std::set<uint32_t> covered;
    const ino_t file = fileOf(descriptor);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (syncs >= syncsBeforeFailure) return false;
      syncs++;
      syncsOnDuplicates += uint32_t(duplicated.count(descriptor));
      covered = written[file];
    }
    usleep(2000);  // a disk's sync: long enough for committers to gather
    std::lock_guard<std::mutex> lock(mutex);
    durable.insert(covered.begin(), covered.end());
    return true;
  }
  bool isDurable(uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex);
    return durable.count(value) != 0;
  }
  uint32_t syncCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return syncs;
  }
  uint32_t duplicateCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return duplicates;
  }
  uint32_t syncsOnDuplicateCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return syncsOnDuplicates;
  }
  size_t fileCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return written.size();
  }
};
LogWatch* gWatch = nullptr;

int64_t watchedWrite(int descriptor, const void* bytes, int64_t count) {
  const int64_t written = ksfWrite(descriptor, bytes, count);
  if (written > 0) gWatch->wrote(descriptor, static_cast<const char*>(bytes), size_t(written));
  return written;
}
int watchedSync(int descriptor) { return gWatch->sync(descriptor) ? 1 : 0; }
int watchedDuplicate(int descriptor) {
  const int duplicate = qvttlDuplicateLogFile(descriptor);
  std::lock_guard<std::mutex> lock(gWatch->mutex);
  gWatch->duplicates++;
  if (duplicate >= 0) gWatch->duplicated.insert(duplicate);
  return duplicate;
}
int watchedClose(int descriptor) {
  {
    std::lock_guard<std::mutex> lock(gWatch->mutex);
    gWatch->duplicated.erase(descriptor);
  }
  return ksfClose(descriptor);
}

class SharedTableLogSync : public testing::Test {
 protected:
  void SetUp() override {
    gWatch = &watch_;
    calls_ = qvttest::logCallsWithoutSync(watchedWrite, watchedSync);
    calls_.duplicate = watchedDuplicate;
    calls_.close = watchedClose;
    qvttlSetFileCalls(&calls_);
    table_ = db_.createTable(0);
    logs_ = dir_.file("logs");
    ASSERT_TRUE(qvttest::createTestLog(db_.database, logs_, db_.path()));
    qvtSetSyncCommit(db_.database, 0);
  }
  void TearDown() override {
    qvttlCloseLog(qvtDetachTransactionLog(db_.database, nullptr, 1));
    qvttlSetFileCalls(nullptr);
    gWatch = nullptr;
  }
  // Each committer inserts perThread rows into the one table, values from base.
  void commitFromEveryThread(uint32_t perThread, uint32_t base = 0) {
    std::vector<std::unique_ptr<Helper>> threads;
    for (uint32_t n = 0; n < kCommitters; n++)
      threads.push_back(std::make_unique<Helper>([this, n, perThread, base](Helper&) {
        for (uint32_t k = 0; k < perThread; k++) {
          const uint32_t value = base + n * 1000 + k;
          reported_.add(value, qvttest::insertLogged(db_.database, table_, 0, value));
        }
      }));
  }

  LogWatch watch_;
  QVTLogFileCalls calls_{};
  StoredDatabase db_;
  qvtest::TempDir dir_;
  std::string logs_;
  uint32_t table_ = 0;
  qvttest::Reported reported_;

  void expectNoLostRowRead(bool deferred);
};

// Every reported commit synced in the file its record went to, in one log
// file and across generations started while committers wait for syncs.
TEST_F(SharedTableLogSync, CommitsIntoOneTableShareTheirSyncs) {
  struct Case {
    const char* name;
    uint32_t logLimit;  // bytes a generation holds before the next one starts
  } cases[] = {{"one log file", 1u << 30}, {"a new generation every few commits", 2048}};
  uint32_t base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtSetLogLimit(db_.database, c.logLimit);
    constexpr uint32_t kPerThread = 16;
    const uint32_t first = qvtCurrentVersion(db_.database);
    const uint32_t syncs = watch_.syncCount(), duplicates = watch_.duplicateCount();
    const uint32_t outside = watch_.syncsOnDuplicateCount();
    const size_t files = watch_.fileCount();
    commitFromEveryThread(kPerThread, base);
    base += 100000;
    ASSERT_TRUE(reported_.refusals.empty()) << reported_.refusals.size() << " commits refused";
    EXPECT_EQ(qvtCurrentVersion(db_.database), first + kCommitters * kPerThread);
    // One sync a commit is what a table held through its committer's sync
    // gives; a new generation adds two (its header, the old file's end).
    // Three in four leaves room for a loaded machine, where fewer committers
    // gather in a sync's time (about half is usual).
    const size_t newFiles = watch_.fileCount() - files;
    EXPECT_LE(watch_.syncCount() - syncs, kCommitters * kPerThread * 3 / 4 + 2 * newFiles);
    // A sync run outside the log's lock keeps its duplicate of the log's
    // descriptor for the next: a new one for a new file, or after a sync in
    // place covered the batches it synced (its log may be gone then), not
    // one a sync.
    const uint32_t syncsOutside = watch_.syncsOnDuplicateCount() - outside;
    EXPECT_LE(watch_.duplicateCount() - duplicates, newFiles + 1 + syncsOutside / 2)
        << syncsOutside << " syncs outside the lock";
    for (uint32_t value : reported_.values) EXPECT_TRUE(watch_.isDurable(value)) << "row " << value;
  }
  std::set<uint32_t> present;
  std::multiset<std::pair<uint32_t, uint32_t>> logged;
  for (const std::string& entry : db_.scanCommitted(table_)) {
    const uint32_t value = uint32_t(std::stoul(entry.substr(entry.find(':') + 1)));
    present.insert(value);
    logged.insert({0, value});
  }
  EXPECT_EQ(present, reported_.values);
  EXPECT_EQ(qvttest::loggedRows(logs_), logged);
}

// What another session does to the log while committers write their
// records and wait for their syncs: every reported commit is in the chain
// exactly once, and durable.
TEST_F(SharedTableLogSync, LogChangesBesideCommitters) {
  auto discard = [](void*, const void*, int64_t length) { return length; };
  struct Case {
    const char* name;
    std::function<bool(QVTDatabase*)> change;
  } cases[] = {
      {"a new generation, as the SQL statement asks", [](QVTDatabase* d) { return qvtNewLogFile(d); }},
      {"a backup, which starts a generation",
       [&](QVTDatabase* d) { return qvtBackupDatabase(d, nullptr, discard, 0, "Sales", 0, nullptr) == 1; }},
      {"the log limit set", [](QVTDatabase* d) {
         qvtSetLogLimit(d, 1u << 30);
         return true;
       }}};
  uint32_t base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> committing{true};
    std::atomic<uint32_t> changes{0};
    {
      Helper other([&](Helper&) {
        while (committing) {
          if (c.change(db_.database)) changes++;
          usleep(500);
        }
      });
      commitFromEveryThread(40, base);
      committing = false;
    }
    base += 100000;
    ASSERT_TRUE(reported_.refusals.empty()) << reported_.refusals.size() << " commits refused";
    EXPECT_GT(changes.load(), 1u);
    for (uint32_t value : reported_.values) EXPECT_TRUE(watch_.isDurable(value)) << "row " << value;
  }
  std::multiset<std::pair<uint32_t, uint32_t>> logged;
  for (uint32_t value : reported_.values) logged.insert({0, value});
  EXPECT_EQ(qvttest::loggedRows(logs_), logged);
}

// A backup taken while committers run, restored and rolled forward through
// the log, holds exactly the rows of the reported commits: the backup's
// new generation starts where the backup's state ends, and the replay
// repeats each later commit once.
TEST_F(SharedTableLogSync, ABackupTakenUnderLoadRollsForwardToEveryCommit) {
  qvttest::MemoryBackup backup;
  {
    Helper other([&](Helper&) {
      auto reported = [&] {
        std::lock_guard<std::mutex> lock(reported_.mutex);
        return reported_.values.size();
      };
      while (reported() < 80) usleep(100);  // a backup in the middle of the load
      EXPECT_EQ(qvtBackupDatabase(db_.database, &backup, qvttest::MemoryBackup::write, 0, "Sales", 1, nullptr), 1);
    });
    commitFromEveryThread(40);
  }
  ASSERT_TRUE(reported_.refusals.empty()) << reported_.refusals.size() << " commits refused";
  ASSERT_FALSE(backup.bytes.empty());
  qvttlCloseLog(qvtDetachTransactionLog(db_.database, nullptr, 1));
  const std::string restored = dir_.file("Restored");
  char* message = nullptr;
  QVTDatabase* copy = qvtRestoreDatabase(restored.c_str(), &backup, qvttest::MemoryBackup::read, nullptr, 0, &message);
  ASSERT_NE(copy, nullptr) << (message ? message : "");
  const uint32_t tables[] = {table_};
  qvttest::rollForward(copy, logs_, restored, tables, 0);
  std::set<uint32_t> present;
  QVTTransaction* t = qvtBeginTransaction(copy, 2, QVTAccessReadOnly, QVTDisciplineOptimistic, nullptr, nullptr);
  QVTTableHandle* h = qvtOpenTable(t, table_, 0);
  ASSERT_NE(h, nullptr);
  QVTScan scan;
  size_t rows = 0;
  for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan), ++rows) {
    present.insert(uint32_t(std::stoul(qvttest::rowText(row))));
    qvtReleaseRow(row);
  }
  qvtRollbackTransaction(t);
  EXPECT_EQ(rows, present.size()) << "a commit replayed twice";
  EXPECT_EQ(present, reported_.values);
  qvttlCloseLog(qvtDetachTransactionLog(copy, nullptr, 1));
  qvtReleaseDatabase(copy);
}

// Transactions whose text outgrows memory (spilled to a file in the log's
// folder, moved into the generation at the commit) beside new generations
// asked for by another session: each is in the chain once, whole.
TEST_F(SharedTableLogSync, SpilledTextsBesideNewGenerations) {
  constexpr uint32_t kSpilled = 6;
  std::atomic<bool> committing{true};
  const std::string padding(QVTLogMemoryLimit / 2, ' ');
  {
    Helper other([&](Helper&) {
      while (committing) {
        qvtNewLogFile(db_.database);
        usleep(300);
      }
    });
    std::vector<std::unique_ptr<Helper>> threads;
    for (uint32_t n = 0; n < 2; n++)
      threads.push_back(std::make_unique<Helper>([&, n](Helper&) {
        for (uint32_t k = 0; k < kSpilled; k++) {
          const uint32_t value = 500000 + n * 1000 + k;
          QVTTransaction* t =
              qvtBeginTransaction(db_.database, 2, QVTAccessReadWrite, QVTDisciplineOptimistic, nullptr, nullptr);
          QVTTableHandle* h = qvtOpenTable(t, table_, 1);
          QVTRow* row = h ? qvtInsertRow(h) : nullptr;
          ASSERT_NE(row, nullptr);
          qvttest::fillRow(row, value);
          qvtReleaseRow(row);
          // Three statements past the memory limit together; only the
          // first names a row.
          for (int part = 0; part < 3; part++) {
            const std::string text = (part ? std::string("PAD") : qvttest::insertStatement(0, value)) + padding;
            qvtLogStatement(t, text.data(), uint32_t(text.size()));
          }
          reported_.add(value, qvtCommitTransaction(t));
        }
      }));
    threads.clear();
    committing = false;
  }
  ASSERT_TRUE(reported_.refusals.empty()) << reported_.refusals.size() << " commits refused";
  EXPECT_EQ(reported_.values.size(), 2 * kSpilled);
  std::multiset<std::pair<uint32_t, uint32_t>> logged;
  for (uint32_t value : reported_.values) logged.insert({0, value});
  EXPECT_EQ(qvttest::loggedRows(logs_), logged);
}

// Logging stopped and started again by another session while committers
// begin, write and commit: every reported commit is stored, none refused.
TEST_F(SharedTableLogSync, LoggingStoppedAndStartedBesideCommitters) {
  std::atomic<bool> committing{true};
  std::atomic<uint32_t> restarts{0};
  {
    Helper other([&](Helper&) {
      while (committing) {
        qvtStopTransactionLogging(db_.database);
        if (qvtStartTransactionLogging(db_.database, "host", logs_.c_str(), db_.path().c_str(), "1.0")) restarts++;
        usleep(500);
      }
    });
    commitFromEveryThread(40);
    committing = false;
  }
  ASSERT_TRUE(reported_.refusals.empty()) << reported_.refusals.size() << " commits refused";
  EXPECT_GT(restarts.load(), 1u);
  std::set<uint32_t> present;
  for (const std::string& entry : db_.scanCommitted(table_))
    present.insert(uint32_t(std::stoul(entry.substr(entry.find(':') + 1))));
  EXPECT_EQ(present, reported_.values);
}

// A transaction under way when the log stops goes on writing statements
// and commits.
TEST_F(SharedTableLogSync, ATransactionOutlivesTheLogItBeganWith) {
  QVTTransaction* t =
      qvtBeginTransaction(db_.database, 2, QVTAccessReadWrite, QVTDisciplineOptimistic, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  auto insert = [&](uint32_t value) {
    QVTTableHandle* h = qvtOpenTable(t, table_, 1);
    ASSERT_NE(h, nullptr);
    QVTRow* row = qvtInsertRow(h);
    qvttest::fillRow(row, value);
    qvtReleaseRow(row);
    const std::string text = qvttest::insertStatement(0, value);
    qvtLogStatement(t, text.data(), uint32_t(text.size()));
  };
  insert(1);
  qvtStopTransactionLogging(db_.database);
  insert(2);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_EQ(db_.scanCommitted(table_).size(), 2u);
}

TEST_F(SharedTableLogSync, AFailedSyncFailsEveryCommitItWouldHaveCovered) {
  watch_.syncsBeforeFailure = 6;
  commitFromEveryThread(12);
  // Only what a sync made durable was reported; the rest failed: 591, or
  // for a commit that met the table its lost predecessor damaged, 537 (or
  // 381 when its connect refused the damaged table).
  ASSERT_FALSE(reported_.refusals.empty());
  auto refused = [](uint32_t answer) {
    return answer == QVTErrorCommitRefused || answer == QVTErrorTableDamaged || answer == QVTErrorNotConnected;
  };
  for (uint32_t answer : reported_.refusals) EXPECT_TRUE(refused(answer)) << answer;
  for (uint32_t value : reported_.values) EXPECT_TRUE(watch_.isDurable(value)) << "row " << value << " reported";
  EXPECT_NE(IOWriteFailure(db_.database->system), 0);
  // The database takes no commit until it is opened again.
  const uint32_t late = qvttest::insertLogged(db_.database, table_, 0, 999999);
  EXPECT_TRUE(refused(late)) << late;
  // A reader fails with the damage, or read only rows whose commits are
  // durable; also once the table was closed and is read from its files.
  // One that defers the wait (first, while the lost commit's mark may still
  // be on the table) meets the damage too, or its settle fails.
  for (bool reopened : {false, true})
    for (bool deferred : {true, false}) {
      SCOPED_TRACE(std::string(reopened ? "table opened again" : "table as retained") +
                   (deferred ? ", reads deferred" : ""));
      if (reopened && deferred) qvtdbCloseUnusedTables(db_.database);
      expectNoLostRowRead(deferred);
    }
}

void SharedTableLogSync::expectNoLostRowRead(bool deferred) {
  qvtDeferPendingWaits(deferred);
  QVTTransaction* t = qvtBeginTransaction(db_.database, 1, QVTAccessReadOnly, QVTDisciplineOptimistic, nullptr,
                                          nullptr);
  ASSERT_NE(t, nullptr);
  std::vector<uint32_t> seen;
  if (QVTTableHandle* h = qvtOpenTable(t, table_, 0)) {
    QVTScan scan;
    for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
      seen.push_back(uint32_t(std::stoul(qvttest::rowText(row))));
      qvtReleaseRow(row);
    }
  }
  // A failed settle keeps what was read from being shown.
  const bool settled = !deferred || qvtSettleDeferredReads() == 0;
  if (!qvtTransactionOk(t)) {
    EXPECT_EQ(qvtTransactionFailure(t), QVTErrorTableDamaged);
  } else if (settled) {
    for (uint32_t value : seen) EXPECT_TRUE(watch_.isDurable(value)) << "read row " << value << " of a lost commit";
  }
  qvtRollbackTransaction(t);
  qvtForgetDeferredReads();
  qvtDeferPendingWaits(false);
}

}  // namespace
