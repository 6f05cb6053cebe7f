// Eight threads commit logged one-row inserts into one shared table while
// readers at every isolation level and discipline walk it. A reader never
// sees a row whose log record is not yet durable (a crash could still lose
// it), sees every row whose commit was reported before its walk began, and
// sees every row whole; the table ends holding exactly the reported rows.
// The log's syncs are slow, so a row shown before its sync returned would
// be caught in that window. Readers that defer the wait (as the server's
// connection threads do) read pending rows at once and see each durable
// once their settle returned, which is when they may show it. Run under
// ThreadSanitizer by the CI's third stage; QV_STRESS_SECONDS lengthens
// the run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KSFile.h"
#include "LogFileCalls.h"
#include "LoggedInserts.h"
#include "QVTDatabaseFiles.h"
#include "StoredTable.h"

namespace {

using qvttest::Helper;
using qvttest::StoredDatabase;

constexpr uint32_t kCommitters = 8;
constexpr uint32_t kPerThread = 100000;  // committer t inserts t * kPerThread + k

// What the log's host calls have made durable: each statement "INSERT 0 v"
// seen in a write waits for the next sync that begins after it, and is
// durable once that sync returns.
struct LogDurability {
  std::mutex mutex;
  std::set<uint32_t> written, durable;

  void wrote(const char* bytes, size_t count) {
    static const char kPrefix[] = "INSERT 0 ";
    const std::string text(bytes, count);
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t at = text.find(kPrefix); at != std::string::npos; at = text.find(kPrefix, at + 1))
      written.insert(uint32_t(std::strtoul(text.c_str() + at + sizeof kPrefix - 1, nullptr, 10)));
  }
  void synced(const std::set<uint32_t>& covered) {
    std::lock_guard<std::mutex> lock(mutex);
    durable.insert(covered.begin(), covered.end());
  }
  std::set<uint32_t> pending() {
    std::lock_guard<std::mutex> lock(mutex);
    std::set<uint32_t> covered;
    for (uint32_t v : written)
      if (!durable.count(v)) covered.insert(v);
    return covered;
  }
  bool isDurable(uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex);
    return durable.count(value) != 0;
  }
};
LogDurability* gLog = nullptr;

int64_t watchedWrite(int descriptor, const void* bytes, int64_t count) {
  const int64_t written = ksfWrite(descriptor, bytes, count);
  if (written > 0) gLog->wrote(static_cast<const char*>(bytes), size_t(written));
  return written;
}
int slowWatchedSync(int) {
  const std::set<uint32_t> covered = gLog->pending();
  usleep(1500);
  gLog->synced(covered);
  return 1;
}

// Every reported commit.
struct Reported {
  std::mutex mutex;
  std::set<uint32_t> values;
  void add(uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex);
    values.insert(value);
  }
  std::set<uint32_t> copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return values;
  }
};

struct ReadPair {
  uint32_t level, discipline;
};

// Readers of every kind begin accepts, pessimistic and optimistic.
const ReadPair kReaders[] = {{0, QVTDisciplineOptimistic},        {1, QVTDisciplineOptimistic},
                             {1, QVTDisciplineLocking},           {2, QVTDisciplineOptimistic},
                             {2, QVTDisciplineNoRowLocks},        {3, QVTDisciplineOptimistic},
                             {3, QVTDisciplineLocking},           {QVTIsolationSnapshot, QVTDisciplineLocking}};

std::string pairText(const ReadPair& p) {
  return "level " + std::to_string(p.level) + " discipline " + std::to_string(p.discipline);
}

struct ReadersCase {
  const char* name;
  bool syncCommitOff;
  bool deferred;  // the readers' threads defer the wait to a settle
};

class SharedTableReaders : public testing::TestWithParam<ReadersCase> {};

TEST_P(SharedTableReaders, SeeOnlyDurableCommitsAndEveryReportedOne) {
  const bool syncCommitOff = GetParam().syncCommitOff, deferred = GetParam().deferred;
  LogDurability log;
  gLog = &log;
  const QVTLogFileCalls calls = qvttest::logCallsWithoutSync(watchedWrite, slowWatchedSync);
  qvttlSetFileCalls(&calls);
  StoredDatabase db;
  qvtest::TempDir dir;
  const std::string logs = dir.file("logs");
  const uint32_t table = db.createTable(0);
  char* message = nullptr;
  ASSERT_EQ(qvttlLockDirectory(logs.c_str(), 1, &message), 1);
  ksZoneFree(nullptr, message);
  qvtSetLogLimit(db.database, 1u << 30);
  ASSERT_TRUE(qvtCreateTransactionLog(db.database, "host", logs.c_str(), db.path().c_str(), "1.0", 1));
  if (syncCommitOff) qvtSetSyncCommit(db.database, 0);

  const char* seconds = std::getenv("QV_STRESS_SECONDS");
  const uint32_t perThread = seconds ? uint32_t(std::atoi(seconds)) * 200 : 24;
  Reported reported;
  std::atomic<uint32_t> committing{kCommitters}, walks{0}, readBeforeSync{0};
  std::atomic<bool> failed{false};
  {
    std::vector<std::unique_ptr<Helper>> threads;
    for (uint32_t n = 0; n < kCommitters; n++)
      threads.push_back(std::make_unique<Helper>([&, n](Helper&) {
        for (uint32_t k = 0; k < perThread; k++) {
          const uint32_t value = n * kPerThread + k;
          if (qvttest::insertLogged(db.database, table, 0, value) == 0) reported.add(value);
        }
        committing--;
      }));
    for (const ReadPair& pair : kReaders)
      threads.push_back(std::make_unique<Helper>([&, pair](Helper&) {
        qvtDeferPendingWaits(deferred);
        // At least one walk, so that each kind of reader is checked even
        // when the committers are quick.
        do {
          const std::set<uint32_t> before = reported.copy();
          QVTTransaction* t = qvtBeginTransaction(db.database, pair.level, QVTAccessReadOnly, pair.discipline,
                                                  nullptr, nullptr);
          if (!t) {
            ADD_FAILURE() << "begin refused " << pairText(pair);
            failed = true;
            return;
          }
          std::set<uint32_t> seen;
          if (QVTTableHandle* h = qvtOpenTable(t, table, 0)) {
            QVTScan scan;
            for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
              const std::string text = qvttest::rowText(row);
              qvtReleaseRow(row);
              const uint32_t value = uint32_t(std::stoul(text));
              // Checked at once: a row read before its sync returned is
              // caught unless the sync ends in between. A deferring reader
              // checks its rows once settled, below.
              if (deferred) {
                if (!log.isDurable(value)) readBeforeSync++;
              } else if (!log.isDurable(value)) {
                ADD_FAILURE() << pairText(pair) << " read row " << value << " before its log record was durable";
                failed = true;
              }
              if (text != qvttest::expectedText(value)) {
                ADD_FAILURE() << pairText(pair) << " read a row that is not whole: " << text;
                failed = true;
              }
              seen.insert(value);
            }
          } else {
            ADD_FAILURE() << pairText(pair) << " could not open the table";
            failed = true;
          }
          // An optimistic level-3 reader whose table changed under its walk
          // is stopped (379): its walk is no result and may end short.
          const bool stopped = !qvtTransactionOk(t);
          if (stopped && qvtTransactionFailure(t) != QVTErrorReadChanged) {
            ADD_FAILURE() << pairText(pair) << " failed with " << qvtTransactionFailure(t);
            failed = true;
          }
          qvtRollbackTransaction(t);
          if (deferred) {
            EXPECT_EQ(qvtSettleDeferredReads(), 0) << pairText(pair);
            for (uint32_t value : seen)
              if (!log.isDurable(value)) {
                ADD_FAILURE() << pairText(pair) << " row " << value << " not durable once its reads were settled";
                failed = true;
              }
          }
          for (uint32_t value : stopped ? std::set<uint32_t>() : before)
            if (!seen.count(value)) {
              ADD_FAILURE() << pairText(pair) << " missed row " << value << ", reported before its walk";
              failed = true;
            }
          walks++;
        } while (committing.load() > 0 && !failed.load());
      }));
  }
  const std::set<uint32_t> all = reported.copy();
  EXPECT_GE(walks.load(), uint32_t(std::size(kReaders)));
  // Every reported commit went through a sync the watcher saw: the check
  // above did not pass for want of parsing the log's writes.
  for (uint32_t value : all) EXPECT_TRUE(log.isDurable(value)) << "row " << value << " never seen durable";
  // Deferring readers did read rows whose sync was still running.
  if (deferred && syncCommitOff) EXPECT_GT(readBeforeSync.load(), 0u);
  std::set<uint32_t> present;
  for (const std::string& entry : db.scanCommitted(table))
    present.insert(uint32_t(std::stoul(entry.substr(entry.find(':') + 1))));
  EXPECT_EQ(present, all);
  qvttlCloseLog(qvtDetachTransactionLog(db.database, nullptr, 1));
  qvttlSetFileCalls(nullptr);
  gLog = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Log, SharedTableReaders,
                         testing::Values(ReadersCase{"SyncCommitOn", false, false},
                                         ReadersCase{"SyncCommitOff", true, false},
                                         ReadersCase{"SyncCommitOffDeferred", true, true}),
                         [](const testing::TestParamInfo<ReadersCase>& info) { return info.param.name; });

}  // namespace
