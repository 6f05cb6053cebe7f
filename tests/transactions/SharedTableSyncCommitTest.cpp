// Commits into one shared table with sync-commit on (without a log, or
// with one whose every commit also writes the description): a commit gives
// its table back once it is applied, and the storage's sync that follows
// (the log's, the data's and the description's) covers every batch applied
// before it, so the next committers of the table share it instead of each
// paying their own. What must still hold: a commit is reported only once a
// description that counts it is durable, and a sync that fails fails every
// commit it would have covered, none reported, while every commit reported
// before stays.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "IODriver.h"
#include "IOStorage.h"
#include "IOSystem.h"
#include "KSFile.h"
#include "LogFileCalls.h"
#include "LoggedInserts.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "StoredTable.h"

namespace {

using qvttest::Helper;
using qvttest::StoredDatabase;

constexpr uint32_t kCommitters = 8;
constexpr uint32_t kPerThread = 12;

// The storage's syncs (each: the data, then the description's first
// sector), slowed as a disk's are, so that committers gather meanwhile;
// from failFrom on they fail before anything reaches the disk.
std::atomic<uint32_t> gDescriptionSyncs{0};
std::atomic<uint32_t> gFailFrom{~0u};
std::atomic<uint32_t> gLogSyncs{0};
IODSyncSlot gHostSync = nullptr;

int slowSync(IODriver* driver, const void* description, uint64_t length, IOBlockIndex index,
             IODTruncation* truncations) {
  if (gDescriptionSyncs.fetch_add(1) >= gFailFrom.load()) {
    iodFreeTruncations(driver, truncations);
    errno = EIO;
    return 0;
  }
  usleep(2000);
  return gHostSync(driver, description, length, index, truncations);
}

int countedLogSync(int) {
  gLogSyncs++;
  usleep(2000);
  return 1;
}

class SharedTableSyncCommit : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    gDescriptionSyncs = 0;
    gLogSyncs = 0;
    gFailFrom = ~0u;
    qvttlSetFileCalls(&calls_);
    table_ = db_.createTable(0);
    IODriver* driver = db_.database->system->driver;
    gHostSync = driver->sync;
    driver->sync = slowSync;
    if (GetParam()) ASSERT_TRUE(qvttest::createTestLog(db_.database, dir_.file("logs"), db_.path()));
  }
  void TearDown() override {
    if (db_.database && qvtHasTransactionLog(db_.database))
      qvttlCloseLog(qvtDetachTransactionLog(db_.database, nullptr, 1));
    qvttlSetFileCalls(nullptr);
  }
  void commitFromEveryThread() {
    std::vector<std::unique_ptr<Helper>> threads;
    for (uint32_t n = 0; n < kCommitters; n++)
      threads.push_back(std::make_unique<Helper>([this, n](Helper&) {
        for (uint32_t k = 0; k < kPerThread; k++) {
          const uint32_t value = n * 1000 + k;
          reported_.add(value, qvttest::insertLogged(db_.database, table_, 0, value));
        }
      }));
  }
  std::set<uint32_t> rowsInTable() {
    std::set<uint32_t> present;
    for (const std::string& entry : db_.scanCommitted(table_))
      present.insert(uint32_t(std::stoul(entry.substr(entry.find(':') + 1))));
    return present;
  }

  const QVTLogFileCalls calls_ = qvttest::logCallsWithoutSync(ksfWrite, countedLogSync);
  StoredDatabase db_;
  qvtest::TempDir dir_;
  uint32_t table_ = 0;
  qvttest::Reported reported_;
};

TEST_P(SharedTableSyncCommit, CommitsIntoOneTableShareTheStoragesSyncs) {
  const uint32_t syncs = gDescriptionSyncs.load(), logSyncs = gLogSyncs.load();
  commitFromEveryThread();
  ASSERT_TRUE(reported_.refusals.empty()) << reported_.refusals.size() << " commits refused";
  // One description sync a commit is what a table held through its
  // committer's syncs gives; three in four leaves room for a loaded
  // machine, where fewer committers gather in a sync's time.
  constexpr uint32_t kCommits = kCommitters * kPerThread;
  EXPECT_LE(gDescriptionSyncs.load() - syncs, kCommits * 3 / 4);
  if (GetParam()) EXPECT_LE(gLogSyncs.load() - logSyncs, kCommits * 3 / 4);
  EXPECT_EQ(rowsInTable(), reported_.values);
  // Every reported commit is in a durable description.
  if (!GetParam()) {
    db_.reopen();
    EXPECT_EQ(rowsInTable(), reported_.values);
  }
}

TEST_P(SharedTableSyncCommit, AFailedSyncFailsEveryCommitItWouldHaveCovered) {
  gFailFrom = gDescriptionSyncs.load() + 6;
  commitFromEveryThread();
  // Refused: 591, or for a commit that met the table its lost predecessor
  // damaged, 537 (or 381 when its connect refused the damaged table).
  ASSERT_FALSE(reported_.refusals.empty());
  for (uint32_t answer : reported_.refusals)
    EXPECT_TRUE(answer == QVTErrorCommitRefused || answer == QVTErrorTableDamaged || answer == QVTErrorNotConnected)
        << answer;
  EXPECT_NE(IOWriteFailure(db_.database->system), 0);
  EXPECT_NE(qvttest::insertLogged(db_.database, table_, 0, 999999), 0u);
  if (GetParam()) qvttlCloseLog(qvtDetachTransactionLog(db_.database, nullptr, 1));
  // The disk holds exactly the reported commits.
  db_.reopen();
  EXPECT_EQ(rowsInTable(), reported_.values);
}

INSTANTIATE_TEST_SUITE_P(Tables, SharedTableSyncCommit, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "LogSyncCommitOn" : "NoLog");
                         });

}  // namespace
