// The database object and transactions: begin by isolation level, shared
// snapshots, the error model, two-phase commit and rollback over the
// storage system, and the database's life by references.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "IOFile.h"
#include "IOStorage.h"
#include "IOSystem.h"
#include "KSHashTable.h"
#include "KSThread.h"
#include "QVTDatabase.h"
#include "QVTLockListing.h"
#include "QVTTransaction.h"
#include "StoredTable.h"
#include "TestDatabase.h"

namespace {

class Transactions : public testing::Test {
 protected:
  void open(uint32_t maximumAccess = QVTAccessReadWrite) {
    database_ = qvtNewDatabase(storage_.system, maximumAccess);
    ASSERT_NE(database_, nullptr);
  }
  void SetUp() override { open(); }
  void TearDown() override {
    if (database_) qvtReleaseDatabase(database_);
  }
  QVTTransaction* begin(uint32_t isolation = 1, uint32_t access = QVTAccessReadWrite, uint32_t discipline = 0) {
    return qvtBeginTransaction(database_, isolation, access, discipline, nullptr, nullptr);
  }
  uint64_t commitVersion() { return IOCommitVersion(storage_.system); }
  // Changes the database through the transaction's storage transaction: a
  // new file holding a few bytes. Its number.
  int32_t writeFile(QVTTransaction* t) {
    IOFile* file = IOCreateFile(qvtStorageTransaction(t), 1, 0);
    EXPECT_NE(file, nullptr);
    const char bytes[] = "rows";
    EXPECT_TRUE(IOWrite(file, 0, bytes, sizeof bytes));
    const int32_t number = IOFileNumber(file);
    IOCloseFile(file);
    t->changed = 1;
    return number;
  }
  bool fileExists(int32_t number) {
    IOFile* file = IOOpenFile(storage_.system, number);
    if (file) IOCloseFile(file);
    return file != nullptr;
  }
  uint32_t transactionCount() {
    return qvtdbTransactionCount(database_);
  }

  qvttest::StorageFile storage_;
  QVTDatabase* database_ = nullptr;
};

struct BeginCase {
  uint32_t isolation, access, discipline;
  bool begins;
  uint32_t mode, givenAccess, givenDiscipline, member;
};

TEST_F(Transactions, BeginByIsolationLevel) {
  const BeginCase cases[] = {
      {0, 2, 1, true, 2, 1, 1, 0},     // forced read-only, any discipline
      {1, 2, 1, true, 2, 2, 1, 0},     // as asked
      {1, 1, 3, true, 2, 1, 3, 0},
      {2, 2, 0, true, 2, 2, 0, 0},
      {2, 2, 1, false, 0, 0, 0, 0},    // discipline 1 needs level 1 or 5
      {3, 2, 3, true, 3, 2, 3, 0},
      {3, 2, 1, false, 0, 0, 0, 0},
      {3, 2, 4, false, 0, 0, 0, 0},
      {4, 2, 0, true, 4, 1, 2, 0},     // snapshot: read-only, discipline 2
      {4, 1, 3, true, 4, 1, 2, 0},
      {5, 1, 0, true, 3, 2, 1, 1},     // cluster member
      {6, 2, 2, false, 0, 0, 0, 0},    // no such level
      {1, 3, 0, false, 0, 0, 0, 0},    // access beyond the maximum
      {1, 0, 0, false, 0, 0, 0, 0},
  };
  for (const BeginCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.isolation << " access " << c.access << " discipline "
                                    << c.discipline);
    if (c.access >= 1 && c.access <= 2) {
      EXPECT_EQ(qvtTransactionModeSupported(c.isolation, c.discipline), c.begins);
    }
    QVTTransaction* t = begin(c.isolation, c.access, c.discipline);
    ASSERT_EQ(t != nullptr, c.begins);
    if (!t) continue;
    EXPECT_EQ(qvtTransactionMode(t), c.mode);
    EXPECT_EQ(qvtTransactionAccess(t), c.givenAccess);
    EXPECT_EQ(qvtLockingDiscipline(t), c.givenDiscipline);
    EXPECT_EQ(qvtIsMemberTransaction(t), c.member);
    EXPECT_TRUE(qvtTransactionOk(t));
    EXPECT_EQ(t->nextTemporaryId, QVTFirstTemporaryTableId);
    EXPECT_EQ(t->lockWaitRow, -1);
    qvtRollbackTransaction(t);
  }
  EXPECT_EQ(qvtdbRetainCount(database_), 1);
  EXPECT_EQ(transactionCount(), 0u);
}

TEST_F(Transactions, ReadOnlyDatabaseRefusesWriters) {
  IORetainSystem(storage_.system);  // for the next database: the released one gives its reference back
  qvtReleaseDatabase(database_);
  open(QVTAccessReadOnly);
  EXPECT_EQ(begin(1, QVTAccessReadWrite), nullptr);
  EXPECT_EQ(begin(5, QVTAccessReadOnly), nullptr);  // members are forced to write
  QVTTransaction* reader = begin(0, QVTAccessReadWrite);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(qvtTransactionAccess(reader), QVTAccessReadOnly);
  EXPECT_EQ(qvtCommitTransaction(reader), 0u);
}

// The readers of a snapshot reference: those it counts itself, and those
// of each list that pins it in place of the list's one count.
uint32_t readersOf(QVTDatabase* database, QVTSnapshotRef* ref) {
  uint32_t readers = ref->count;
  for (const QVTTransactionShard& shard : database->lists->shards)
    if (shard.pinned == ref) readers += shard.pinnedReaders - 1;
  return readers;
}

// With every reader ended only the lists' idle pins, all of one version,
// remain in the snapshot map.
void expectOnlyIdlePins(QVTDatabase* database) {
  uint32_t pins = 0, counts = 0;
  for (const QVTTransactionShard& shard : database->lists->shards) {
    EXPECT_EQ(shard.pinnedReaders, 0u);
    pins += shard.pinned != nullptr;
  }
  for (void* item = kshtFirst(database->snapshots); item; item = kshtNext(item))
    counts += static_cast<QVTSnapshotRef*>(item)->count;
  EXPECT_EQ(counts, pins);
  EXPECT_LE(kshtCount(database->snapshots), 1u);
}

TEST_F(Transactions, SnapshotReadersShareAReferenceUntilACommit) {
  QVTTransaction* first = begin(4);
  QVTTransaction* second = begin(4);
  ASSERT_NE(first->snapshot, nullptr);
  EXPECT_EQ(first->snapshot, second->snapshot);
  EXPECT_EQ(readersOf(database_, first->snapshot), 2u);
  EXPECT_EQ(kshtCount(database_->snapshots), 1u);

  QVTTransaction* writer = begin(1);
  writeFile(writer);
  EXPECT_EQ(qvtCommitTransaction(writer), 0u);
  QVTTransaction* third = begin(4);
  EXPECT_NE(third->snapshot, first->snapshot);
  EXPECT_EQ(kshtCount(database_->snapshots), 2u);

  EXPECT_EQ(qvtCommitTransaction(first), 0u);
  EXPECT_EQ(readersOf(database_, second->snapshot), 1u);
  qvtRollbackTransaction(second);
  EXPECT_EQ(kshtCount(database_->snapshots), 1u);
  EXPECT_EQ(qvtCommitTransaction(third), 0u);
  EXPECT_EQ(kshtCount(database_->snapshots), 0u);
}

TEST_F(Transactions, NumbersAndListInBeginOrder) {
  QVTTransaction* a = begin();
  QVTTransaction* b = begin(4);
  QVTTransaction* c = begin();
  EXPECT_EQ(a->number + 1, b->number);
  EXPECT_EQ(b->number + 1, c->number);
  QVTTransaction* open[4] = {};
  qvtdbLockTransactions(database_);
  EXPECT_EQ(qvtdbTransactions(database_, open, 4), 3u);
  qvtdbUnlockTransactions(database_);
  EXPECT_EQ(open[0], a);
  EXPECT_EQ(open[1], b);
  EXPECT_EQ(open[2], c);
  EXPECT_EQ(qvtdbRetainCount(database_), 4);
  qvtRollbackTransaction(b);  // from the middle
  EXPECT_EQ(a->next, c);
  EXPECT_EQ(c->previous, a);
  qvtRollbackTransaction(a);
  qvtRollbackTransaction(c);
  EXPECT_EQ(transactionCount(), 0u);
  EXPECT_EQ(qvtdbRetainCount(database_), 1);
}

TEST_F(Transactions, UnchangedCommitLeavesTheStorageAlone) {
  const uint64_t version = commitVersion();
  for (uint32_t level : {0u, 1u, 2u, 3u, 4u}) {
    QVTTransaction* t = begin(level);
    EXPECT_EQ(qvtCommitTransaction(t), 0u) << "level " << level;
  }
  EXPECT_EQ(commitVersion(), version);
  EXPECT_EQ(transactionCount(), 0u);
}

TEST_F(Transactions, ChangedCommitReachesTheStorage) {
  const uint64_t version = commitVersion();
  QVTTransaction* t = begin();
  const int32_t number = writeFile(t);
  EXPECT_EQ(qvtCommitPhase1(t), 0u);
  EXPECT_TRUE(t->mayCommit);
  EXPECT_EQ(qvtEndTransaction(t, 1), 0u);
  EXPECT_GT(commitVersion(), version);
  EXPECT_TRUE(fileExists(number));
}

// A rollback may still write the system state (file numbers handed out),
// so what shows it is the file that is not there.
TEST_F(Transactions, DoomedTransactionReadsButRollsBack) {
  QVTTransaction* t = begin();
  const int32_t number = writeFile(t);
  qvtSetError(t, QVTErrorReadChanged);
  EXPECT_FALSE(qvtTransactionOk(t));
  EXPECT_EQ(qvtTransactionFailure(t), QVTErrorReadChanged);
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorReadChanged));
  // An operation clears its own code; the failure stays.
  qvtClearErrorCode(t);
  qvtSetErrorCode(t, QVTErrorReadOnly);
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorReadOnly));
  EXPECT_EQ(qvtTransactionFailure(t), QVTErrorReadChanged);
  // It still reads what it wrote.
  IOFile* file = IOOpenFile(storage_.system, number);
  ASSERT_NE(file, nullptr);
  char bytes[5] = {};
  EXPECT_TRUE(IORead(file, 0, bytes, sizeof bytes));
  EXPECT_STREQ(bytes, "rows");
  IOCloseFile(file);

  EXPECT_EQ(qvtCommitTransaction(t), QVTErrorReadChanged);
  EXPECT_FALSE(fileExists(number));
}

TEST_F(Transactions, RollbackBeforeAndAfterPhaseOne) {
  QVTTransaction* before = begin();
  const int32_t first = writeFile(before);
  qvtRollbackTransaction(before);
  EXPECT_FALSE(fileExists(first));

  QVTTransaction* after = begin();
  const int32_t second = writeFile(after);
  EXPECT_EQ(qvtCommitPhase1(after), 0u);
  qvtRollbackTransaction(after);
  EXPECT_FALSE(fileExists(second));
  EXPECT_EQ(transactionCount(), 0u);
}

TEST_F(Transactions, ClusterMemberStaysPreparedForItsCoordinator) {
  QVTTransaction* member = begin(5);
  const int32_t number = writeFile(member);
  EXPECT_EQ(qvtCommitTransaction(member), 0u);
  EXPECT_EQ(transactionCount(), 1u);  // prepared, not ended
  EXPECT_TRUE(member->phase1);
  EXPECT_EQ(qvtEndTransaction(member, 1), 0u);
  EXPECT_TRUE(fileExists(number));
  // One that changed nothing has nothing to wait for.
  EXPECT_EQ(qvtCommitTransaction(begin(5)), 0u);
  EXPECT_EQ(transactionCount(), 0u);
}

TEST_F(Transactions, EndWithoutPhaseOneIsFatal) {
  QVTTransaction* t = begin();
  EXPECT_DEATH(qvtEndTransaction(t, 1), "Phase1 was not done");
  qvtRollbackTransaction(t);
}

TEST_F(Transactions, LastTransactionFreesAReleasedDatabase) {
  IORetainSystem(storage_.system);  // to watch the database give its reference back
  const int32_t references = storage_.system->retainCount;
  QVTTransaction* t = begin(4);
  qvtReleaseDatabase(database_);
  EXPECT_EQ(qvtTheDatabase(), database_);  // the transaction keeps it
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_EQ(qvtTheDatabase(), nullptr);
  EXPECT_EQ(storage_.system->retainCount, references - 1);
  database_ = nullptr;
  IOReleaseSystem(storage_.system);
}

// Threads of the system beginning and ending transactions at once keep the
// list, the numbers and the references whole.
constexpr int kWorkerThreads = 4;
constexpr int kWorkerPairs = 200;
struct Worker {
  QVTDatabase* database = nullptr;
  std::atomic<int>* done = nullptr;
  std::atomic<int> nextSlot{0};
  std::vector<int32_t> numbers[kWorkerThreads];  // each thread's, in its begin order
};
void* beginAndEnd(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  std::vector<int32_t>& numbers = worker->numbers[worker->nextSlot++];
  for (int i = 0; i < kWorkerPairs; i++) {
    QVTTransaction* t = qvtBeginTransaction(worker->database, i % 2 ? 4 : 1, 2, 0, nullptr, nullptr);
    numbers.push_back(t->number);
    if (i % 3 == 0)
      qvtRollbackTransaction(t);
    else
      qvtCommitTransaction(t);
  }
  ++*worker->done;
  return nullptr;
}

TEST_F(Transactions, ThreadsBeginAndEndTogether) {
  std::atomic<int> done{0};
  Worker worker;
  worker.database = database_;
  worker.done = &done;
  for (int i = 0; i < kWorkerThreads; i++) ksthCreate(beginAndEnd, &worker);
  // An observer lists the open transactions while they come and go.
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] {
        QVTLockListing* listing = qvtLockListing(database_);
        EXPECT_LE(listing->count, uint32_t(kWorkerThreads));
        qvtFreeListing(listing);
        return done == kWorkerThreads;
      },
      std::chrono::seconds(60)));
  std::set<int32_t> all;
  for (const std::vector<int32_t>& numbers : worker.numbers) {
    ASSERT_EQ(numbers.size(), size_t(kWorkerPairs));
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<int32_t>()), numbers.end())
        << "a thread's transactions are numbered in its begin order";
    all.insert(numbers.begin(), numbers.end());
  }
  QVTTransaction* last = begin();
  EXPECT_TRUE(all.insert(last->number).second);
  EXPECT_EQ(all.size(), size_t(kWorkerThreads * kWorkerPairs + 1)) << "every transaction had a number of its own";
  qvtRollbackTransaction(last);
  EXPECT_EQ(qvtdbRetainCount(database_), 1);
  EXPECT_EQ(transactionCount(), 0u);
  expectOnlyIdlePins(database_);
}

// A restore's exclusive use against threads that begin and end all the
// while, snapshot readers among them: it is granted only while its own
// transaction is the only open one, and while it lasts no begin succeeds.
TEST_F(Transactions, ExclusiveUseHoldsAgainstThreadsBeginning) {
  constexpr int kThreads = 4, kGrants = 20;
  std::atomic<bool> stop{false}, exclusive{false};
  std::atomic<int> begun{0}, beganDuringExclusive{0};
  // Threads of the system: the snapshot readers take the systems lock.
  std::vector<std::unique_ptr<qvttest::Helper>> threads;
  for (int n = 0; n < kThreads; n++)
    threads.push_back(std::make_unique<qvttest::Helper>([&, n](qvttest::Helper&) {
      for (int i = 0; !stop; i++) {
        QVTTransaction* t = qvtBeginTransaction(database_, (i + n) % 2 ? 4 : 1, QVTAccessReadWrite, 0, nullptr, nullptr);
        if (t) {
          // Open now: a grant given before its begin would have refused it.
          if (exclusive) beganDuringExclusive++;
          begun++;
          qvtCommitTransaction(t);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }));
  // The threads are under way before the first grant: on a loaded machine
  // the grants could all be over before any of them ran.
  EXPECT_TRUE(qvtest::WaitUntil([&] { return begun > 0; }, std::chrono::seconds(60)));
  QVTTransaction* restorer = begin();
  int grants = 0;
  const bool granted = qvtest::WaitUntil(
      [&] {
        if (!qvtdbBeginExclusive(database_, restorer)) return false;
        exclusive = true;
        EXPECT_EQ(transactionCount(), 1u);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(transactionCount(), 1u);
        exclusive = false;
        qvtdbEndExclusive(database_, restorer);
        return ++grants == kGrants;
      },
      std::chrono::seconds(60));
  stop = true;
  for (auto& thread : threads) thread->join();
  EXPECT_TRUE(granted);
  EXPECT_GT(begun.load(), 0);
  EXPECT_EQ(beganDuringExclusive.load(), 0);
  // Ended, the exclusive use lets the others begin again.
  QVTTransaction* other = begin(4);
  ASSERT_NE(other, nullptr);
  qvtCommitTransaction(other);
  qvtRollbackTransaction(restorer);
  EXPECT_EQ(transactionCount(), 0u);
  EXPECT_EQ(qvtdbRetainCount(database_), 1);
}

// Threads with transactions open at once write no cache line in common
// through them: a record shared a line with another thread's, every begin
// took that line from the other thread, and begin and commit stopped
// scaling with threads.
TEST_F(Transactions, OpenTransactionsOfThreadsShareNoCacheLine) {
  constexpr int kThreads = 8;
  constexpr uintptr_t kLine = 64;
  std::vector<QVTTransaction*> open(kThreads);
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  std::vector<std::unique_ptr<qvttest::Helper>> threads;
  for (int n = 0; n < kThreads; n++)
    threads.push_back(std::make_unique<qvttest::Helper>([&, n](qvttest::Helper&) {
      // A transaction begun and ended first leaves its record for reuse.
      qvtCommitTransaction(begin());
      open[n] = begin();
      holding++;
      while (!release) std::this_thread::yield();
      qvtCommitTransaction(open[n]);
    }));
  while (holding != kThreads) std::this_thread::yield();
  for (int a = 0; a < kThreads; a++)
    for (int b = 0; b < kThreads; b++) {
      if (a == b) continue;
      const uintptr_t first = reinterpret_cast<uintptr_t>(open[a]) / kLine;
      const uintptr_t last = (reinterpret_cast<uintptr_t>(open[a]) + sizeof(QVTTransaction) - 1) / kLine;
      const uintptr_t other = reinterpret_cast<uintptr_t>(open[b]);
      EXPECT_FALSE(other / kLine <= last && (other + sizeof(QVTTransaction) - 1) / kLine >= first)
          << "the records of threads " << a << " and " << b << " share a line";
    }
  release = true;
  for (auto& thread : threads) thread->join();
  EXPECT_EQ(transactionCount(), 0u);
}

}  // namespace
