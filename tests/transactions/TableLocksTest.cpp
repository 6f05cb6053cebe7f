// Table and row locks between transactions on stored tables: refused
// upgrades (382, or 477 when cancelled), table locks asked for while
// another transaction commits, a row-lock wait that ends after the row was
// rewritten, and the answers of TESTANDSET. Locks belong to threads, so
// each other transaction runs on a helper thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>

#include "KSLockManager.h"
#include "KSSparseArray.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTableLocks.h"
#include "StoredTable.h"

namespace {

using qvttest::Helper;
using qvttest::StoredDatabase;
using qvttest::waitUntil;

int32_t waitingRow(QVTTransaction* t) {
  pthread_mutex_lock(t->database->lockWaitMutex);
  const int32_t row = t->lockWaitTable ? t->lockWaitRow : -1;
  pthread_mutex_unlock(t->database->lockWaitMutex);
  return row;
}

// A second reader holds the table shared; the upgrade of the first is
// refused at once while the second's own upgrade waits (382), and given up
// within about a second when the first is cancelled (477).
TEST(TableLocks, UpgradeRefused) {
  struct Case {
    bool otherUpgrades;
    int32_t cancel;
    uint32_t expected;
  } cases[] = {{true, 0, QVTErrorNoUpgrade}, {false, 1, QVTErrorCancelled}};
  for (const Case& c : cases) {
    StoredDatabase db;
    const uint32_t id = db.createTable(3);
    QVTTransaction* t1 = db.begin(3, QVTDisciplineNoRowLocks, &c.cancel);
    QVTTableHandle* h1 = qvtOpenTable(t1, id, 0);
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(h1->access, QVTHandleRead);
    QVPhysicalTable* table = h1->physical;
    std::atomic<bool> upgraded{false};
    Helper other([&](Helper& self) {
      QVTTransaction* t2 = db.begin(3, QVTDisciplineNoRowLocks);
      ASSERT_NE(qvtOpenTable(t2, id, 0), nullptr);
      self.ready();
      if (c.otherUpgrades) upgraded = qvtOpenTable(t2, id, 1) != nullptr;
      self.waitFinish();
      qvtRollbackTransaction(t2);
    });
    other.waitReady();
    if (c.otherUpgrades) {
      waitUntil([&] {
        KSLockFieldsGuard guard(&table->tableLock);
        return table->tableLock.waitingUpgrade == 1;
      });
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qvtOpenTable(t1, id, 1), nullptr);
    EXPECT_EQ(qvtErrorCode(t1), int32_t(c.expected));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    qvtRollbackTransaction(t1);
    other.finish();
    other.join();
    EXPECT_EQ(upgraded.load(), c.otherUpgrades);
  }
}

// A transaction commits (between its phase 1 and its end, every table
// mutex it uses held) while another asks for the table lock. A request
// the committer's hold does not block is granted at once, the table mutex
// still held; one it blocks is granted only after the committer let the
// table mutex go, so the grant follows the whole commit.
TEST(TableLocks, RequestsWhileAnotherCommits) {
  enum Request { kOpen, kUpgrade, kDrop };
  struct Committer {
    uint32_t level, discipline;
    bool writes;
  };
  const Committer writer{1, QVTDisciplineLocking, true};  // partial
  const Committer reader{3, QVTDisciplineNoRowLocks, false};  // shared
  struct Case {
    const char* name;
    Committer committer;
    uint32_t level, discipline;  // of the asking transaction
    Request request;
    int write;  // the open's
    bool grantedDuringCommit;
  } cases[] = {
      {"partial beside a writer", writer, 1, QVTDisciplineLocking, kOpen, 1, true},
      {"optimistic beside a writer", writer, 2, QVTDisciplineOptimistic, kOpen, 1, true},
      {"shared beside a reader", reader, 3, QVTDisciplineNoRowLocks, kOpen, 0, true},
      {"shared after a writer", writer, 3, QVTDisciplineNoRowLocks, kOpen, 0, false},
      {"exclusive after a writer", writer, 3, QVTDisciplineLocking, kOpen, 1, false},
      {"exclusive after a reader", reader, 3, QVTDisciplineLocking, kOpen, 1, false},
      {"partial after a reader", reader, 1, QVTDisciplineLocking, kOpen, 1, false},
      {"upgrade after a reader", reader, 3, QVTDisciplineNoRowLocks, kUpgrade, 0, false},
      {"drop after a writer", writer, 1, QVTDisciplineLocking, kDrop, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredDatabase db;
    const uint32_t id = db.createTable(3);
    QVTTransaction* t1 = db.begin(c.committer.level, c.committer.discipline, nullptr,
                                  c.committer.writes ? QVTAccessReadWrite : QVTAccessReadOnly);
    QVTTableHandle* h1 = qvtOpenTable(t1, id, c.committer.writes ? 1 : 0);
    ASSERT_NE(h1, nullptr);
    QVPhysicalTable* table = h1->physical;
    if (c.committer.writes) {
      QVTRow* row = qvtFetchRow(h1, 1);
      ASSERT_NE(row, nullptr);
      qvttest::fillRow(row, 30);
      qvtReleaseRow(row);
    }
    std::atomic<bool> granted{false};
    std::atomic<int> mutexFreeAtGrant{-1};
    Helper other([&](Helper& self) {
      QVTTransaction* t2 = db.begin(c.level, c.discipline);
      int ok = 0;
      // Upgrades and drops start from a hold taken before the commit.
      QVTableLockRecord* record = nullptr;
      if (c.request != kOpen) {
        record = qvtLockPhysicalTable(t2, table, 0, &ok);
        EXPECT_EQ(ok, 1);
      }
      self.ready();
      self.waitFinish();
      if (c.request == kOpen) record = qvtLockPhysicalTable(t2, table, c.write, &ok);
      else if (c.request == kUpgrade) ok = qvptLockForWrite(record, table);
      else ok = qvptLockForDrop(record, table);
      const int free = table->mutex.tryLock() ? 1 : 0;
      if (free) table->mutex.unlock();
      mutexFreeAtGrant = free;
      granted = ok != 0;
      qvptUnlockTable(record, table);
      qvtRollbackTransaction(t2);
    });
    other.waitReady();
    ASSERT_EQ(qvtCommitPhase1(t1), 0u);
    other.finish();
    // Long enough for a request that is not blocked; one that is must not
    // slip in meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.grantedDuringCommit ? 5000 : 300);
    while (!granted && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(granted.load(), c.grantedDuringCommit);
    EXPECT_EQ(qvtEndTransaction(t1, 1), 0u);
    other.join();
    EXPECT_TRUE(granted.load());
    EXPECT_EQ(mutexFreeAtGrant.load(), c.grantedDuringCommit ? 0 : 1);
  }
}

// T2 waits for the row T1 holds for writing; T1 rewrites or deletes it and
// commits: T2's fetch reads the row again as committed (no row after the
// delete), without an error code; it never finds a rewritten row absent.
TEST(TableLocks, RowLockWaitReadsTheCommittedRow) {
  for (bool remove : {false, true}) {
    StoredDatabase db;
    const uint32_t id = db.createTable(5);
    QVTTransaction* t1 = db.begin(2, QVTDisciplineLocking);
    QVTTableHandle* h1 = qvtOpenTable(t1, id, 1);
    QVTRow* row = qvtFetchRow(h1, 2);
    ASSERT_NE(row, nullptr);
    QVTTransaction* t2 = db.begin(2, QVTDisciplineLocking);
    std::string fetched = "none";
    std::atomic<int32_t> code{-1};
    Helper other([&](Helper&) {
      QVTTableHandle* h2 = qvtOpenTable(t2, id, 1);
      QVTRow* r = qvtFetchRow(h2, 2);
      if (r) fetched = qvttest::rowText(r);
      code = qvtErrorCode(t2);
      if (r) qvtReleaseRow(r);
      qvtRollbackTransaction(t2);
    });
    waitUntil([&] { return waitingRow(t2) == 2; });
    if (remove) ASSERT_TRUE(qvtMarkRowDeleted(row));
    else qvttest::fillRow(row, 20);
    qvtReleaseRow(row);
    ASSERT_EQ(qvtCommitTransaction(t1), 0u);
    other.join();
    EXPECT_EQ(fetched, remove ? "none" : qvttest::expectedText(20)) << remove;
    EXPECT_EQ(code.load(), 0) << remove;
  }
}

// TESTANDSET on row 1 in the states that give each answer.
TEST(TableLocks, TestAndSet) {
  enum State { kFree, kDeletedHere, kChangedSince, kOtherUpgrades, kReadersBeside, kHeldByOther };
  struct Case {
    State state;
    uint32_t expected;
  } cases[] = {
      {kFree, 0},
      {kDeletedHere, QVTTestSetDeleted},
      {kChangedSince, QVTErrorReadChanged},
      {kOtherUpgrades, QVTTestSetRefused1},
      {kReadersBeside, QVTTestSetRefused2},
      {kHeldByOther, QVTTestSetRefused3},
  };
  for (const Case& c : cases) {
    StoredDatabase db;
    const uint32_t id = db.createTable(3);
    // The transaction that asks, and a reader on the same thread for the
    // refusals that need this thread to read the row too.
    QVTTransaction* t = db.begin(2, c.state == kChangedSince ? QVTDisciplineOptimistic : QVTDisciplineLocking);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    QVTTransaction* reader = nullptr;
    QVTRow* read = nullptr;
    if (c.state == kOtherUpgrades || c.state == kReadersBeside) {
      reader = db.begin(2, QVTDisciplineLocking, nullptr, QVTAccessReadOnly);
      read = qvtFetchRow(qvtOpenTable(reader, id, 0), 1);
      ASSERT_NE(read, nullptr);
    }
    QVTRow* own = nullptr;
    if (c.state == kDeletedHere || c.state == kChangedSince) {
      own = qvtFetchRow(h, 1);
      if (c.state == kDeletedHere) {
        ASSERT_TRUE(qvtMarkRowDeleted(own));
      }
    }
    if (c.state == kChangedSince) {
      QVTTransaction* writer = db.begin(2, QVTDisciplineOptimistic);
      QVTRow* r = qvtFetchRow(qvtOpenTable(writer, id, 1), 1);
      qvttest::fillRow(r, 10);
      qvtReleaseRow(r);
      ASSERT_EQ(qvtCommitTransaction(writer), 0u);
    }
    std::unique_ptr<Helper> other;
    if (c.state >= kOtherUpgrades) {
      other = std::make_unique<Helper>([&](Helper& self) {
        // Discipline 3 reads with a shared row lock and takes it for
        // writing only when the row is changed.
        const bool upgrades = c.state == kOtherUpgrades;
        QVTTransaction* t2 = db.begin(2, c.state == kHeldByOther ? QVTDisciplineLocking : QVTDisciplineNoRowLocks,
                                      nullptr, c.state == kReadersBeside ? QVTAccessReadOnly : QVTAccessReadWrite);
        QVTRow* r = qvtFetchRow(qvtOpenTable(t2, id, upgrades ? 1 : 0), 1);
        self.ready();
        if (upgrades) {
          EXPECT_TRUE(qvtBeginRowUpdate(r));
        }
        self.waitFinish();
        qvtReleaseRow(r);
        qvtRollbackTransaction(t2);
      });
      other->waitReady();
      if (c.state == kOtherUpgrades) {
        QVPhysicalRow* p = read->physical;
        waitUntil([&] {
          KSLockFieldsGuard guard(p->rowLock);
          return p->rowLock->upgrader != nullptr;
        });
      }
    }
    EXPECT_EQ(qvtTestAndSetRow(h, 1), c.expected) << c.state;
    if (read) {
      qvtReleaseRow(read);
      qvtRollbackTransaction(reader);
    }
    if (other) {
      other->finish();
      other->join();
    }
    if (own) qvtReleaseRow(own);
    if (c.expected == 0) {
      // The row is kept, locked, for the rest of the transaction.
      QVTRow* kept = static_cast<QVTRow*>(kssaFind(h->rows, 1));
      ASSERT_NE(kept, nullptr);
      EXPECT_TRUE(kssllIsLocked(kept->physical->rowLock));
      qvtReleaseRow(kept);
    }
    qvtRollbackTransaction(t);
  }
}

}  // namespace
