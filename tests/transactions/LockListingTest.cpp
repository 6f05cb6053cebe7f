// The lock listing: its shape for no transaction, in-core tables only, held
// table locks and a waiting entry, and its consistency while other threads
// begin, wait and commit.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <vector>

#include "IODriver.h"
#include "IOStorage.h"
#include "KSThread.h"
#include "QVPhysicalTable.h"
#include "QVTLockListing.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "TemporaryTable.h"

namespace {

// A handle stands for one on a stored table by pointing at this record,
// which only carries the table's id; it is cleared before the transaction
// ends. The id is that of the first temporary table of a transaction, so a
// waiter's entry names the table it holds.
QVPhysicalTable* const storedTable = [] {
  static QVPhysicalTable t{};
  t.fileNumber = 0x7FFFFFFF;
  return &t;
}();

QVTTableHandle* newTable(QVTTransaction* t) {
  QVTRowLayout* layout = qvtNewRowLayout(1, 0);
  qvtSetLayoutColumn(layout, 0, 4, 0, QVTStorageInRow, 2);
  return qvtCreateTable(t, layout, 1, 0xFFFF, 0xFFFF, -1, -1);
}

void setStored(QVTTransaction* t, QVTTableHandle* h, bool stored) {
  LockSystems(&t->database->systemsLock);
  h->physical = stored ? storedTable : nullptr;
  UnlockSystems(&t->database->systemsLock);
}

void setWaiting(QVTTransaction* t, bool waiting, int32_t row, uint32_t kind) {
  pthread_mutex_lock(t->database->lockWaitMutex);
  t->lockWaitTable = waiting ? storedTable : nullptr;
  t->lockWaitRow = waiting ? row : -1;
  t->lockWaitMode = t->mode;
  t->lockWaitDiscipline = t->discipline;
  t->lockWaitKind = kind;
  pthread_mutex_unlock(t->database->lockWaitMutex);
}

TEST(LockListing, NoTransactionIsTheSingleWordZero) {
  qvttest::StorageFile storage;
  QVTDatabase* database = qvtNewDatabase(storage.system, QVTAccessReadWrite);
  QVTLockListing* listing = qvtLockListing(database);
  EXPECT_EQ(listing->count, 0u);
  qvtFreeListing(listing);
  qvtReleaseDatabase(database);
}

TEST(LockListing, HeldTablesThenTheWaitingEntryLast) {
  qvttest::TemporaryTable incore;  // a transaction with only an in-core table
  int owner = 0;
  QVTTransaction* t = qvtBeginTransaction(incore.database, 3, QVTAccessReadWrite, 2, nullptr, &owner);
  ASSERT_NE(t, nullptr);
  QVTTableHandle* first = newTable(t);
  QVTTableHandle* second = newTable(t);
  QVTTableHandle* stored = newTable(t);
  setStored(t, first, true);
  setStored(t, stored, true);
  first->access = QVTHandleWrite;
  setWaiting(t, true, QVTLockWaitWholeTable, 2);

  QVTLockListing* listing = qvtLockListing(incore.database);
  ASSERT_EQ(listing->count, 2u);
  EXPECT_EQ(listing->transactions[0]->count, 0u);
  const QVTTransactionLocks* locks = listing->transactions[1];
  EXPECT_EQ(locks->owner, &owner);
  ASSERT_EQ(locks->count, 3u);
  // Handles sort by table id, so the last made (lowest id) comes first.
  EXPECT_EQ(locks->locks[0]->tableId, int32_t(stored->tableId));
  EXPECT_EQ(locks->locks[1]->tableId, int32_t(first->tableId));
  EXPECT_EQ(locks->locks[1]->row, -1);
  EXPECT_EQ(locks->locks[1]->access, uint32_t(QVTHandleWrite));
  EXPECT_EQ(locks->locks[1]->mode, first->mode);
  EXPECT_EQ(locks->locks[1]->discipline, first->discipline);
  const QVTLockEntry* wait = locks->locks[2];
  EXPECT_EQ(wait->row, QVTLockWaitWholeTable);
  EXPECT_EQ(wait->access, 2u);
  EXPECT_EQ(wait->mode, t->mode);
  EXPECT_EQ(wait->discipline, 2u);
  EXPECT_EQ(wait->tableId, 0x7FFFFFFF);
  qvtFreeListing(listing);

  // Awaiting a table it holds no handle on still names that table.
  QVPhysicalTable other{};
  other.fileNumber = 41;
  pthread_mutex_lock(t->database->lockWaitMutex);
  t->lockWaitTable = &other;
  pthread_mutex_unlock(t->database->lockWaitMutex);
  listing = qvtLockListing(incore.database);
  ASSERT_EQ(listing->transactions[1]->count, 3u);
  EXPECT_EQ(listing->transactions[1]->locks[2]->tableId, 41);
  EXPECT_NE(second->tableId, 41u);
  qvtFreeListing(listing);

  setWaiting(t, false, 0, 0);
  setStored(t, first, false);
  setStored(t, stored, false);
  qvtRollbackTransaction(t);
}

// Eight threads begin, hold a stored table, wait for rows of it and commit
// while listings are taken: each listing shows whole transactions, and every
// waiting entry names a table that transaction holds.
struct Locker {
  QVTDatabase* database;
  int number;
  std::atomic<int>* done;
};
void* lockAndCommit(void* argument) {
  auto* locker = static_cast<Locker*>(argument);
  for (int round = 0; round < 200; round++) {
    QVTTransaction* t = qvtBeginTransaction(locker->database, 1, QVTAccessReadWrite, 0, nullptr, nullptr);
    QVTTableHandle* h = newTable(t);
    setStored(t, h, true);
    setWaiting(t, true, locker->number * 1000 + round, 1);
    setWaiting(t, false, 0, 0);
    setStored(t, h, false);
    qvtCommitTransaction(t);
  }
  ++*locker->done;
  return nullptr;
}

TEST(LockListing, ConsistentWhileThreadsLockAndCommit) {
  constexpr int kThreads = 8;
  qvttest::StorageFile storage;
  QVTDatabase* database = qvtNewDatabase(storage.system, QVTAccessReadWrite);
  std::atomic<int> done{0};
  std::vector<Locker> lockers;
  for (int n = 0; n < kThreads; n++) lockers.push_back({database, n, &done});
  for (Locker& locker : lockers) ksthCreate(lockAndCommit, &locker);
  int listings = 0;
  while (done < kThreads || listings < 10) {
    QVTLockListing* listing = qvtLockListing(database);
    listings++;
    for (uint32_t k = 0; k < listing->count; k++) {
      const QVTTransactionLocks* locks = listing->transactions[k];
      ASSERT_LE(locks->count, 2u);
      for (uint32_t j = 0; j < locks->count; j++) {
        const QVTLockEntry* e = locks->locks[j];
        if (e->row == -1) continue;
        ASSERT_EQ(j, locks->count - 1u) << "a waiting entry is last";
        ASSERT_EQ(locks->locks[0]->row, -1);
        ASSERT_EQ(locks->locks[0]->tableId, e->tableId) << "the awaited table is held";
        ASSERT_EQ(e->access, 1u);
      }
    }
    qvtFreeListing(listing);
  }
  ASSERT_TRUE(qvtest::WaitUntil([&] { return done == kThreads; }, std::chrono::seconds(60)));
  qvtReleaseDatabase(database);
}

TEST(LockListing, DatabaseInformation) {
  qvttest::StorageFile storage;
  QVTDatabase* database = qvtNewDatabase(storage.system, QVTAccessReadWrite);

  IOStorageStatistics* statistics = qvtDriverStatistics(database);
  EXPECT_EQ(statistics->blockSize, 512u);
  qvtFreeListing(statistics);

  const uint32_t files = qvtDatabaseFileCount(database);
  IOTransaction* io = IONewTransaction(storage.system);
  ASSERT_NE(IOCreateFile(io, 1, 0), nullptr);
  IOCommitTransaction(io, 1);
  EXPECT_EQ(qvtDatabaseFileCount(database), files + 1);

  // The retained reference keeps the database alive past the creator's.
  EXPECT_EQ(qvtRetainDatabase(database), database);
  qvtReleaseDatabase(database);
  QVTLockListing* listing = qvtLockListing(database);
  EXPECT_EQ(listing->count, 0u);
  qvtFreeListing(listing);
  qvtReleaseDatabase(database);
}

}  // namespace
