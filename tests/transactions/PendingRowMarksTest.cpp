// A reader that defers the wait for a pending commit's log sync notes only
// what it rests on: the marks of the rows whose values it read, and the
// table's mark for anything that changes what it finds. Each case holds a
// commit pending (its log sync blocked) while reader threads read beside
// it, and checks the ticket each reader's note holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSFile.h"
#include "LogFileCalls.h"
#include "LoggedInserts.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "StoredTable.h"

namespace {

using qvttest::Helper;
using qvttest::StoredDatabase;

constexpr uint32_t kRows = 20;
constexpr uint32_t kChangedRow = 3, kOtherRow = 5;

// Log syncs that block while held, and fail once told to.
struct SyncGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, fail = false;
  uint32_t waiting = 0;

  bool sync() {
    std::unique_lock<std::mutex> lock(mutex);
    waiting++;
    changed.notify_all();
    changed.wait(lock, [this] { return !held; });
    waiting--;
    return !fail;
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex);
    held = true;
  }
  void waitForSync() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return waiting > 0; });
  }
  void release(bool failing) {
    std::lock_guard<std::mutex> lock(mutex);
    held = false;
    fail = failing;
    changed.notify_all();
  }
};
SyncGate* gGate = nullptr;

int gatedSync(int) { return gGate->sync() ? 1 : 0; }

uint32_t intValue(QVTRow* row) {
  uint32_t length = 0;
  const uint8_t* v = qvtGetColumnValue(row, 0, &length);
  return v ? load_be32(v) : ~0u;
}

void setInt(QVTRow* row, uint32_t column, uint32_t value) {
  uint8_t bytes[4];
  store_be32(bytes, value);
  ASSERT_TRUE(qvtSetColumnValue(row, column, bytes, 4));
}

void setText(QVTRow* row, uint32_t column, const std::string& text) {
  ASSERT_TRUE(qvtSetColumnValue(row, column, text.data(), uint32_t(text.size())));
}

// What a change does to the table, through its handle.
using Change = void (*)(QVTTableHandle*);

// Fetches the changed row, sets it and lets it go.
void rewriteChangedRow(QVTTableHandle* h, void (*set)(QVTRow*)) {
  QVTRow* row = qvtFetchRow(h, kChangedRow);
  ASSERT_NE(row, nullptr);
  set(row);
  qvtReleaseRow(row);
}
void changeIntInPlace(QVTTableHandle* h) {
  rewriteChangedRow(h, [](QVTRow* row) { setInt(row, 0, 1000 + kChangedRow); });
}
void changeNormalizedColumn(QVTTableHandle* h) {
  rewriteChangedRow(h, [](QVTRow* row) { setText(row, 2, "moved"); });
}
void changeSecondInt(QVTTableHandle* h) {
  rewriteChangedRow(h, [](QVTRow* row) { setInt(row, 1, 2000 + kChangedRow); });
}
void changeSeparateColumn(QVTTableHandle* h) {
  rewriteChangedRow(h, [](QVTRow* row) { setText(row, 1, "a name stored apart"); });
}
void insertRow(QVTTableHandle* h) {
  QVTRow* row = qvtInsertRow(h);
  ASSERT_NE(row, nullptr);
  qvttest::fillRow(row, 77);
  qvtReleaseRow(row);
}
void deleteRow(QVTTableHandle* h) { qvttest::deleteRow(h, 7); }

class PendingRowMarks : public testing::Test {
 protected:
  void SetUp() override {
    gGate = &gate_;
    calls_ = qvttest::logCallsWithoutSync(ksfWrite, gatedSync);
    qvttlSetFileCalls(&calls_);
    qvtSetCompareFunction(db_.database, qvttest::compareTestValues);
    table_ = db_.createTable(kRows);
    logs_ = dir_.file("logs");
    ASSERT_TRUE(qvttest::createTestLog(db_.database, logs_, db_.path()));
    qvtSetSyncCommit(db_.database, 0);
  }
  void TearDown() override {
    qvttlCloseLog(qvtDetachTransactionLog(db_.database, nullptr, 1));
    qvttlSetFileCalls(nullptr);
    gGate = nullptr;
  }

  // Commits the change on a thread of its own and leaves it pending: its
  // log sync is held until release. Answers the committer's thread.
  std::unique_ptr<Helper> startPending(uint32_t tableId, Change change, uint32_t* answer) {
    // A batch that finds its description 100 ms old writes it, and syncs the
    // log first with its tables still held: the held sync would then keep
    // every reader out. A description now leaves the next commit pending.
    IOSyncSystem(db_.database->system);
    gate_.hold();
    auto committer = std::make_unique<Helper>([this, tableId, change, answer](Helper&) {
      *answer = commitDeferred(tableId, change);
    });
    gate_.waitForSync();
    return committer;
  }

  // A commit by a thread that defers its waits, as a server connection's
  // does: its reads leave the table's marks in place.
  uint32_t commitDeferred(uint32_t tableId, Change change) {
    qvtDeferPendingWaits(true);
    QVTTransaction* t = db_.begin(1, QVTDisciplineOptimistic);
    QVTTableHandle* h = qvtOpenTable(t, tableId, 1);
    EXPECT_NE(h, nullptr);
    if (h) change(h);
    static const char kText[] = "CHANGE";
    qvtLogStatement(t, kText, sizeof kText - 1);
    const uint32_t answer = qvtCommitTransaction(t);
    qvtForgetDeferredReads();
    qvtDeferPendingWaits(false);
    return answer;
  }

  // The table's any-change mark, as the pending commit left it (the open
  // defers its wait, which would last until the release).
  uint64_t pendingTicket(uint32_t tableId) {
    qvtDeferPendingWaits(true);
    QVTTransaction* t = db_.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    QVTTableHandle* h = qvtOpenTable(t, tableId, 0);
    uint64_t ticket = 0;
    if (h) {
      qvptLockForCommit(h->physical);
      ticket = h->physical->pendingTicket;
      qvptUnlock(h->physical);
    }
    qvtRollbackTransaction(t);
    qvtForgetDeferredReads();
    qvtDeferPendingWaits(false);
    return ticket;
  }

  // Reads one row by id with the wait deferred; answers the ticket the
  // thread's note then holds, and the row's first column.
  struct Read {
    uint64_t noted = ~0ull;
    uint32_t value = ~0u;
    int settled = -1;
  };
  Read readDeferred(uint32_t tableId, uint32_t rowId, bool settle) {
    Read read;
    qvtDeferPendingWaits(true);
    QVTTransaction* t = db_.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    if (QVTTableHandle* h = qvtOpenTable(t, tableId, 0)) {
      if (QVTRow* row = qvtRowWithId(h, rowId, 1)) {
        read.value = intValue(row);
        qvtReleaseRow(row);
      }
    }
    qvtRollbackTransaction(t);
    read.noted = qvptPendingNote().ticket;
    if (settle) read.settled = qvtSettleDeferredReads();
    qvtForgetDeferredReads();
    qvtDeferPendingWaits(false);
    return read;
  }

  // Each row read on a thread of its own while the change is pending.
  std::vector<Read> readBeside(uint32_t tableId, Change change, const std::vector<uint32_t>& rows,
                               uint64_t* ticket) {
    uint32_t answer = ~0u;
    std::unique_ptr<Helper> committer = startPending(tableId, change, &answer);
    *ticket = pendingTicket(tableId);
    std::vector<Read> reads(rows.size());
    {
      std::vector<std::unique_ptr<Helper>> readers;
      for (size_t i = 0; i < rows.size(); ++i)
        readers.push_back(std::make_unique<Helper>(
            [this, tableId, &rows, &reads, i](Helper&) { reads[i] = readDeferred(tableId, rows[i], false); }));
    }
    gate_.release(false);
    committer->join();
    EXPECT_EQ(answer, 0u);
    return reads;
  }

  SyncGate gate_;
  QVTLogFileCalls calls_{};
  StoredDatabase db_;
  qvtest::TempDir dir_;
  std::string logs_;
  uint32_t table_ = 0;
};

TEST_F(PendingRowMarks, AReaderNotesTheRowsItReadAndWhatChangesWhatItFinds) {
  struct Case {
    const char* name;
    Change change;
    bool changedRowMarked;  // the changed row's reader notes the commit
    bool otherRowMarked;    // so does the reader of another row
  } cases[] = {
      {"an in-row column rewritten in place", changeIntInPlace, true, false},
      {"a column stored apart", changeSeparateColumn, true, true},
      {"a normalized column (stored apart too)", changeNormalizedColumn, true, true},
      {"a row inserted", insertRow, false, true},
      {"a row deleted", deleteRow, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t ticket = 0;
    const std::vector<Read> reads = readBeside(table_, c.change, {kChangedRow, kOtherRow}, &ticket);
    ASSERT_NE(ticket, 0u);
    EXPECT_EQ(reads[0].noted, c.changedRowMarked || c.otherRowMarked ? ticket : 0u) << "reader of the changed row";
    EXPECT_EQ(reads[1].noted, c.otherRowMarked ? ticket : 0u) << "reader of another row";
    EXPECT_EQ(reads[1].value, kOtherRow);
  }
}

TEST_F(PendingRowMarks, AChangeToAnIndexedColumnMarksTheTable) {
  // Two INT columns in the row, the first indexed. Rows enter an index set
  // only when written after it was made.
  QVTTransaction* t = db_.begin(3, QVTDisciplineLocking);
  QVTRowLayout* layout = qvtNewRowLayout(2, 0);
  qvtSetLayoutColumn(layout, 0, 4, 0, QVTStorageInRow, qvttest::kIntType);
  qvtSetLayoutColumn(layout, 1, 4, 0, QVTStorageInRow, qvttest::kIntType);
  QVTTableHandle* h = qvtCreateTable(t, layout, 0, 0, 0, 0, 0);
  ASSERT_NE(h, nullptr);
  const uint32_t indexed = h->tableId;
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  ASSERT_TRUE(qvttest::addIndexSet(db_, indexed, 0, {{1, {0}}}));
  t = db_.begin(3, QVTDisciplineLocking);
  h = qvtOpenTable(t, indexed, 1);
  ASSERT_NE(h, nullptr);
  for (uint32_t i = 0; i < kRows; ++i) {
    QVTRow* row = qvtInsertRow(h);
    setInt(row, 0, i);
    setInt(row, 1, i);
    qvtReleaseRow(row);
  }
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  struct Case {
    const char* name;
    Change change;
    bool otherRowMarked;
  } cases[] = {
      {"a column no index holds", changeSecondInt, false},
      {"the indexed column", changeIntInPlace, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t ticket = 0;
    const std::vector<Read> reads = readBeside(indexed, c.change, {kChangedRow, kOtherRow}, &ticket);
    ASSERT_NE(ticket, 0u);
    EXPECT_EQ(reads[0].noted, ticket);
    EXPECT_EQ(reads[1].noted, c.otherRowMarked ? ticket : 0u);
  }
}

TEST_F(PendingRowMarks, AMarkOutlivesTheCachedRow) {
  uint32_t answer = ~0u;
  std::unique_ptr<Helper> committer = startPending(table_, changeIntInPlace, &answer);
  const uint64_t ticket = pendingTicket(table_);
  // Every cached row nobody holds goes, the changed one with them.
  qvtDeferPendingWaits(true);
  QVTTransaction* t = db_.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  QVTTableHandle* h = qvtOpenTable(t, table_, 0);
  ASSERT_NE(h, nullptr);
  qvptLockForCommit(h->physical);
  qvptEvictReleased(h->physical);
  const bool evicted = qvptCachedRow(h->physical, kChangedRow) == nullptr;
  qvptUnlock(h->physical);
  qvtRollbackTransaction(t);
  qvtForgetDeferredReads();
  qvtDeferPendingWaits(false);
  EXPECT_TRUE(evicted);
  Read read;
  Helper reader([&](Helper&) { read = readDeferred(table_, kChangedRow, false); });
  reader.join();
  EXPECT_EQ(read.noted, ticket);
  EXPECT_EQ(read.value, 1000 + kChangedRow);
  gate_.release(false);
  committer->join();
  EXPECT_EQ(answer, 0u);
}

// A reader that waits at the read waits for any pending commit of the table,
// whichever row it reads.
TEST_F(PendingRowMarks, AReaderThatDoesNotDeferWaitsForAnyPendingCommit) {
  uint32_t answer = ~0u;
  std::unique_ptr<Helper> committer = startPending(table_, changeIntInPlace, &answer);
  std::atomic<bool> released{false}, releasedWhenRead{false};
  Helper reader([&](Helper& self) {
    self.ready();
    const std::vector<std::string> rows = db_.scanCommitted(table_);
    releasedWhenRead = released.load();
    EXPECT_EQ(rows.size(), kRows);
  });
  reader.waitReady();
  released = true;
  gate_.release(false);
  reader.join();
  committer->join();
  EXPECT_TRUE(releasedWhenRead);
  EXPECT_EQ(answer, 0u);
}

// A reader that does not defer and waited for a row lock the pending
// commit held reads the row only once that commit's sync has ended.
TEST_F(PendingRowMarks, AReaderThatWaitedForTheRowLockWaitsForTheSync) {
  QVTTransaction* t2 = db_.begin(2, QVTDisciplineLocking);
  std::atomic<bool> released{false}, releasedWhenRead{false};
  uint32_t answer = ~0u;
  gate_.hold();
  Helper committer([&](Helper& self) {
    qvtDeferPendingWaits(true);
    QVTTransaction* t1 = db_.begin(2, QVTDisciplineLocking);
    QVTTableHandle* h1 = qvtOpenTable(t1, table_, 1);
    QVTRow* row = h1 ? qvtFetchRow(h1, kChangedRow) : nullptr;
    self.ready();
    if (row) {
      qvttest::waitUntil([&] {
        pthread_mutex_lock(t2->database->lockWaitMutex);
        const bool waiting = t2->lockWaitTable && t2->lockWaitRow == int32_t(kChangedRow);
        pthread_mutex_unlock(t2->database->lockWaitMutex);
        return waiting;
      });
      setInt(row, 0, 1000 + kChangedRow);
      qvtReleaseRow(row);
    }
    static const char kText[] = "CHANGE";
    qvtLogStatement(t1, kText, sizeof kText - 1);
    answer = qvtCommitTransaction(t1);
    qvtForgetDeferredReads();
    qvtDeferPendingWaits(false);
  });
  committer.waitReady();
  uint32_t value = ~0u;
  Helper reader([&](Helper&) {
    QVTTableHandle* h2 = qvtOpenTable(t2, table_, 1);
    if (QVTRow* row = h2 ? qvtFetchRow(h2, kChangedRow) : nullptr) {
      releasedWhenRead = released.load();
      value = intValue(row);
      qvtReleaseRow(row);
    }
    qvtRollbackTransaction(t2);
  });
  gate_.waitForSync();
  // The row lock went with the commit's let-go; the reader must still wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  released = true;
  gate_.release(false);
  reader.join();
  committer.join();
  EXPECT_EQ(answer, 0u);
  EXPECT_TRUE(releasedWhenRead);
  EXPECT_EQ(value, 1000 + kChangedRow);
}

// A sync that fails loses the commit: every settle of a reader that read
// one of its rows fails, and a reader of another row settles.
TEST_F(PendingRowMarks, ALostSyncFailsTheSettleOfEveryReaderOfItsRows) {
  uint32_t answer = 0;
  std::unique_ptr<Helper> committer = startPending(table_, changeIntInPlace, &answer);
  std::vector<Read> reads(4);
  std::atomic<uint32_t> noted{0};
  std::vector<std::unique_ptr<Helper>> readers;
  const uint32_t rows[] = {kChangedRow, kChangedRow, kChangedRow, kOtherRow};
  for (size_t i = 0; i < reads.size(); ++i)
    readers.push_back(std::make_unique<Helper>([&, i](Helper&) {
      qvtDeferPendingWaits(true);
      QVTTransaction* t = db_.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
      if (QVTTableHandle* h = qvtOpenTable(t, table_, 0))
        if (QVTRow* row = qvtRowWithId(h, rows[i], 1)) {
          reads[i].value = intValue(row);
          qvtReleaseRow(row);
        }
      qvtRollbackTransaction(t);
      reads[i].noted = qvptPendingNote().ticket;
      noted++;
      // The settle runs the sync itself when none runs, or waits for the
      // held one: either fails once the gate does.
      reads[i].settled = qvtSettleDeferredReads();
      qvtForgetDeferredReads();
      qvtDeferPendingWaits(false);
    }));
  qvttest::waitUntil([&] { return noted.load() == reads.size(); });
  gate_.release(true);
  readers.clear();
  committer->join();
  EXPECT_EQ(answer, QVTErrorCommitRefused);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(reads[i].noted, 0u) << i;
    EXPECT_NE(reads[i].settled, 0) << "reader " << i << " of the lost row settled";
  }
  EXPECT_EQ(reads[3].noted, 0u);
  EXPECT_EQ(reads[3].settled, 0);
  EXPECT_EQ(reads[3].value, kOtherRow);
}

}  // namespace
