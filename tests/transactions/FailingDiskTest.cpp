// Eight committers of one-row inserts and updates, into tables of their
// own and one they share, go on beginning, reading, writing and committing
// after the disk begins to refuse every write (or every sync). Each call
// answers, success or an error; the process goes on; after the database
// is released and opened again (rolled forward from its log where it has
// one) every commit reported holds exactly once and none is half there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "IODriver.h"
#include "IOStorage.h"
#include "IOSystem.h"
#include "KSByteOrder.h"
#include "LogFileCalls.h"
#include "LoggedInserts.h"
#include "QVTDatabase.h"
#include "StoredTable.h"

namespace {

using qvttest::Helper;
using qvttest::StoredDatabase;

constexpr uint32_t kThreads = 8;
constexpr uint32_t kCommits = 36;  // each thread's
constexpr uint32_t kShared = kThreads;  // the shared table's place in tables

int rounds() {
  const char* value = std::getenv("QV_FAILING_DISK_ROUNDS");
  return value && std::atoi(value) > 0 ? std::atoi(value) : 2;
}

std::atomic<bool> gFailing{false};

ssize_t refusedWrite(int file, const void* bytes, size_t length, off_t position) {
  if (gFailing.load()) {
    errno = EIO;
    return -1;
  }
  return pwrite(file, bytes, length, position);
}

IODSyncSlot gHostSync = nullptr;
int refusedSync(IODriver* driver, const void* description, uint64_t length, IOBlockIndex index,
                IODTruncation* truncations) {
  if (gFailing.load()) {
    iodFreeTruncations(driver, truncations);
    errno = EIO;
    return 0;
  }
  return gHostSync(driver, description, length, index, truncations);
}

uint32_t valueOf(uint32_t thread, uint32_t commit) { return 1000 + thread * 100 + commit; }
std::string updateText(uint32_t thread, uint32_t commit) {
  return "update " + std::to_string(thread) + " " + std::to_string(commit);
}

// What one thread was told, commit by commit.
struct Told {
  std::vector<uint32_t> inserted;  // values reported
  int lastUpdate = -1;  // the last update reported
  std::set<int> updatesTried;
};

// Row 0 of the thread's own table takes the updates; every third commit
// is one, the others insert a row into the own or the shared table. Each
// transaction reads that row first. 0 or the commit's error; ~0u when a
// call before the commit refused (the transaction rolled back).
uint32_t commitOne(QVTDatabase* database, const std::vector<uint32_t>& tables, uint32_t thread, uint32_t i,
                   bool* isUpdate, uint32_t* into) {
  *isUpdate = i % 3 == 2;
  *into = i % 3 == 1 ? kShared : thread;
  QVTTransaction* t = qvtBeginTransaction(database, 2, QVTAccessReadWrite, QVTDisciplineOptimistic, nullptr, nullptr);
  if (!t) return ~0u;
  QVTTableHandle* own = qvtOpenTable(t, tables[thread], 1);
  QVTRow* first = own ? qvtFetchRow(own, 0) : nullptr;
  bool ok = first != nullptr;
  if (ok && *isUpdate) {
    const std::string text = updateText(thread, i);
    ok = qvtBeginRowUpdate(first) && qvtSetColumnValue(first, 1, text.data(), uint32_t(text.size())) &&
         qvtEndRowUpdate(first);
  }
  if (first) qvtReleaseRow(first);
  if (ok && !*isUpdate) {
    QVTTableHandle* h = *into == thread ? own : qvtOpenTable(t, tables[kShared], 1);
    QVTRow* row = h ? qvtInsertRow(h) : nullptr;
    ok = row != nullptr;
    if (row) {
      // A value the failing disk cannot take is refused: an answer too.
      const uint32_t value = valueOf(thread, i);
      uint8_t number[4];
      store_be32(number, value);
      const std::string name = qvttest::nameOf(value), group = qvttest::groupOf(value);
      ok = qvtSetColumnValue(row, 0, number, 4) && qvtSetColumnValue(row, 1, name.data(), uint32_t(name.size())) &&
           qvtSetColumnValue(row, 2, group.data(), uint32_t(group.size()));
      qvtReleaseRow(row);
      // Only inserts are logged: the roll-forward replays them.
      const std::string text = qvttest::insertStatement(*into, valueOf(thread, i));
      qvtLogStatement(t, text.data(), uint32_t(text.size()));
    }
  }
  if (!ok) {
    qvtRollbackTransaction(t);
    return ~0u;
  }
  return qvtCommitTransaction(t);
}

struct FailingDiskCase {
  bool logged;
  bool syncOff;  // with the log: sync-commit off
  bool syncs;    // the syncs fail, not the writes
};

class FailingDisk : public testing::TestWithParam<FailingDiskCase> {
 protected:
  void TearDown() override {
    gFailing = false;
    iodSetWriteCall(nullptr);
    qvttlSetFileCalls(nullptr);
  }
};

TEST_P(FailingDisk, EveryReportedCommitHoldsOnceAfterTheReopen) {
  const FailingDiskCase c = GetParam();
  const QVTLogFileCalls calls = qvttest::logCallsWithoutSync();
  if (c.logged) qvttlSetFileCalls(&calls);
  std::mt19937_64 random((c.logged ? 3 : 0) + (c.syncOff ? 5 : 0) + (c.syncs ? 11 : 0) +
                         uint64_t(testing::UnitTest::GetInstance()->random_seed()) * 17);
  for (int round = 0; round < rounds() && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    gFailing = false;
    StoredDatabase db;
    qvtest::TempDir dir;
    const std::string logs = dir.file("logs");
    std::vector<uint32_t> tables;
    for (uint32_t n = 0; n < kThreads; ++n) tables.push_back(db.createTable(1));  // row 0: value 0
    tables.push_back(db.createTable(0));
    if (c.logged) {
      ASSERT_TRUE(qvttest::createTestLog(db.database, logs, db.path()));
      if (c.syncOff) qvtSetSyncCommit(db.database, 0);
    }
    IODriver* driver = db.database->system->driver;
    if (c.syncs) {
      gHostSync = driver->sync;
      driver->sync = refusedSync;
    } else {
      iodSetWriteCall(refusedWrite);
    }
    // The failure begins at a random commit among the first two thirds.
    const uint32_t failAt = uint32_t(random() % (kThreads * kCommits * 2 / 3));
    std::atomic<uint32_t> started{0};
    std::vector<Told> told(kThreads);
    {
      std::vector<std::unique_ptr<Helper>> threads;
      for (uint32_t n = 0; n < kThreads; ++n)
        threads.push_back(std::make_unique<Helper>([&, n](Helper&) {
          Told& mine = told[n];
          for (uint32_t i = 0; i < kCommits; ++i) {
            if (started.fetch_add(1) == failAt) gFailing = true;
            bool isUpdate = false;
            uint32_t into = 0;
            if (i % 3 == 2) mine.updatesTried.insert(int(i));
            const uint32_t answer = commitOne(db.database, tables, n, i, &isUpdate, &into);
            if (answer != 0) continue;
            if (isUpdate) {
              mine.lastUpdate = int(i);
            } else {
              mine.inserted.push_back(valueOf(n, i));
            }
          }
        }));
    }
    EXPECT_TRUE(gFailing.load());
    EXPECT_NE(IOWriteFailure(db.database->system), 0) << "the failing disk went unnoticed";
    // The log is left as a crash leaves it; the release meets the failing disk.
    if (c.logged) qvttlCloseLog(qvtDetachTransactionLog(db.database, nullptr, 1));
    db.close();
    gFailing = false;
    iodSetWriteCall(nullptr);
    db.reopen();
    ASSERT_NE(db.database, nullptr);
    if (c.logged) qvttest::rollForward(db.database, logs, db.path(), tables.data(), kShared);

    // Every row there: whole, inserted by the thread whose table it is in,
    // and counted.
    std::map<uint32_t, int> found;
    for (uint32_t k = 0; k <= kShared; ++k)
      for (const std::string& entry : db.scanCommitted(tables[k])) {
        const uint32_t rowId = uint32_t(std::stoul(entry.substr(0, entry.find(':'))));
        const std::string text = entry.substr(entry.find(':') + 1);
        const uint32_t value = uint32_t(std::stoul(text.substr(0, text.find('|'))));
        if (k < kShared && value == 0) {
          EXPECT_EQ(rowId, 0u) << "table " << k;
          const std::string name = text.substr(text.find('|') + 1, text.rfind('|') - text.find('|') - 1);
          const int last = told[k].lastUpdate;
          if (name == qvttest::nameOf(0)) {
            EXPECT_EQ(last, -1) << "thread " << k << " lost its update " << last;
            continue;
          }
          int commit = -1;
          for (int tried : told[k].updatesTried)
            if (name == updateText(k, uint32_t(tried))) commit = tried;
          EXPECT_NE(commit, -1) << "table " << k << ": an update nobody made: " << name;
          EXPECT_GE(commit, last) << "thread " << k << " lost its update " << last;
          continue;
        }
        EXPECT_EQ(text, qvttest::expectedText(value)) << "a row that is not whole";
        const uint32_t thread = (value - 1000) / 100;
        EXPECT_TRUE(value >= 1000 && thread < kThreads && (k == kShared || k == thread)) << "a stray row " << value;
        found[value]++;
      }
    for (const auto& [value, count] : found) EXPECT_EQ(count, 1) << "row " << value << " is there twice";
    for (uint32_t n = 0; n < kThreads; ++n)
      for (uint32_t value : told[n].inserted) EXPECT_EQ(found.count(value), 1u) << "reported row " << value << " is missing";
    if (c.logged) qvttlCloseLog(qvtDetachTransactionLog(db.database, nullptr, 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, FailingDisk,
                         testing::Values(FailingDiskCase{false, false, false}, FailingDiskCase{false, false, true},
                                         FailingDiskCase{true, false, false}, FailingDiskCase{true, false, true},
                                         FailingDiskCase{true, true, false}, FailingDiskCase{true, true, true}),
                         [](const testing::TestParamInfo<FailingDiskCase>& info) {
                           const FailingDiskCase& c = info.param;
                           return std::string(!c.logged ? "NoLog" : c.syncOff ? "LogSyncCommitOff" : "LogSyncCommitOn") +
                                  (c.syncs ? "SyncsFail" : "WritesFail");
                         });

}  // namespace
