// ADD COLUMN interrupted: the table reads wholly as before (old layout,
// every row) or, once the commit's sync ran to its end, wholly as after,
// whatever the crash left of the rewrite:
// - a power cut through the crash test driver at a random driver event of
//   the rewrite or its commit (pending writes kept, dropped or torn);
// - SIGKILL of a child process at a driver write of the rewrite.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "ColumnChangeTable.h"
#include "IOPlainDriver.h"
#include "IOSystem.h"
#include "IOTestDriver.h"

namespace {

using qvttest::StoredDatabase;

constexpr uint32_t kRows = 2000;
const char kDefault[] = "added later";

std::vector<std::string> rowsAfter() { return qvttest::expectedRows(kRows, 0, std::string("|") + kDefault); }

// The change every case interrupts; true when the commit reported success.
bool addColumn(StoredDatabase& db, uint32_t id) {
  QVTTransaction* t = qvttest::beginExclusive(db);
  QVTTableHandle* h = t ? qvtOpenTable(t, id, 1) : nullptr;
  if (!h) return false;
  if (qvtAddColumn(h, 20, 1, QVTStorageSeparate, qvttest::kVarcharType, kDefault, sizeof kDefault - 1) != 3) {
    qvtRollbackTransaction(t);
    return false;
  }
  return qvtCommitTransaction(t) == 0;
}

// The database of db opened again on the crash test driver.
iotest::IOTestDriver& openOnTestDriver(StoredDatabase& db) {
  db.close();
  char* message = nullptr;
  IOSystem* system = ioOpenSystem(db.path().c_str(), 2, nullptr, iotest::IOTestDriverCreate, -1, &message);
  EXPECT_NE(system, nullptr) << (message ? message : "");
  ksZoneFree(nullptr, message);
  db.database = qvtNewDatabase(system, QVTAccessReadWrite);
  return iotest::testDriverOf(system->driver);
}

TEST(ColumnChangeCrash, PowerCutDuringAddColumn) {
  // A dry run gives the driver events of the change and its commit.
  uint64_t first = 0, last = 0;
  {
    StoredDatabase db;
    const uint32_t id = db.createTable(kRows);
    iotest::IOTestDriver& driver = openOnTestDriver(db);
    first = driver.eventCount();
    ASSERT_TRUE(addColumn(db, id));
    last = driver.eventCount();
  }
  ASSERT_GT(last, first);
  std::mt19937_64 random(47);
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    // The last round cuts the power at the first event after the commit.
    const bool afterCommit = round == kRounds - 1;
    const uint64_t at = afterCommit ? last : first + random() % (last - first);
    SCOPED_TRACE("crash at event " + std::to_string(at) + " of " + std::to_string(first) + ".." +
                 std::to_string(last));
    StoredDatabase db;
    const uint32_t id = db.createTable(kRows);
    const std::vector<std::string> before = qvttest::scanAllCommitted(db, id);
    iotest::IOTestDriver& driver = openOnTestDriver(db);
    const uint64_t syncs = driver.syncsCompleted();
    driver.crashAt(at, iotest::CrashPlan::powerLoss(uint64_t(round) * 7919 + at));
    addColumn(db, id);
    const bool durable = driver.syncsCompleted() > syncs;
    if (afterCommit) {
      EXPECT_TRUE(durable);
    }
    if (!driver.crashed()) {
      // A row inserted by a later transaction: the crash takes it.
      QVTTransaction* t = qvttest::beginExclusive(db);
      QVTRow* row = qvtInsertRow(qvtOpenTable(t, id, 1));
      ASSERT_NE(row, nullptr);
      qvtReleaseRow(row);
      qvtCommitTransaction(t);
    }
    ASSERT_TRUE(driver.crashed());
    db.reopen();
    const std::vector<std::string> rows = qvttest::scanAllCommitted(db, id);
    const size_t columns = qvttest::layoutText(db, id).size();
    if (durable || columns == 4) {
      EXPECT_EQ(columns, 4u);
      EXPECT_EQ(rows, rowsAfter());
    } else {
      EXPECT_EQ(columns, 3u);
      EXPECT_EQ(rows, before);
    }
  }
}

// Writes of the plain driver, counted down once armed; the one at zero
// kills the process.
std::atomic<int64_t> gWritesLeft{-1};
IODWriteSlot gPlainWrite = nullptr;

int killingWrite(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index) {
  if (gWritesLeft.load() >= 0 && gWritesLeft.fetch_sub(1) == 0) raise(SIGKILL);
  return gPlainWrite(driver, source, length, index);
}

IODriver* killingDriver(IOSystem* system, KSZone* zone, const char* path, IODescrBuffer* reader, char** error) {
  IODriver* driver = IOPlainDriverCreate(system, zone, path, reader, error);
  if (driver) {
    gPlainWrite = driver->write;
    driver->write = killingWrite;
  }
  return driver;
}

// In the child: ADD COLUMN on a database whose driver kills the process at
// the given write; exit codes tell a step that failed or a change that ran
// to its end.
[[noreturn]] void addAndDie(StoredDatabase& db, uint32_t id, int64_t write) {
  db.close();
  char* message = nullptr;
  IOSystem* system = ioOpenSystem(db.path().c_str(), 2, nullptr, killingDriver, -1, &message);
  if (!system) _exit(2);
  db.database = qvtNewDatabase(system, QVTAccessReadWrite);
  gWritesLeft = write;
  addColumn(db, id);
  _exit(3);
}

TEST(ColumnChangeCrash, KilledDuringAddColumn) {
  for (int64_t write : {0, 3, 20}) {
    SCOPED_TRACE("killed at write " + std::to_string(write));
    StoredDatabase db;
    const uint32_t id = db.createTable(kRows);
    const std::vector<std::string> before = qvttest::scanAllCommitted(db, id);
    db.close();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) addAndDie(db, id, write);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    db.reopen();
    EXPECT_EQ(qvttest::layoutText(db, id).size(), 3u);
    EXPECT_EQ(qvttest::scanAllCommitted(db, id), before);
  }
}

}  // namespace
