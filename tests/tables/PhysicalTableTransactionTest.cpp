// Stored tables under transactions: handles share one physical table
// through the database's map, a commit writes a changed table's header, a
// failed or abandoned writer leaves other readers' rows alone, table
// mutexes are held until the storage commit is over, and a snapshot reader
// sees the rows of its version.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "IOStorage.h"
#include "IOSystemDescr.h"
#include "KSByteOrder.h"
#include "KSHashTable.h"
#include "KSZone.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTTableAttributes.h"
#include "QVTDatabase.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTestSupport.h"

namespace {

// Runs each test on a fresh database whose first table SetUp builds with raw file writes, below
// the transaction layer being exercised. The tests begin transactions, open handles by table
// number and look through h->physical at the shared table's counts, mutex, rows and unique
// numbers. A commit goes through qvtCommitTransaction, or is split into qvtCommitPhase1 and
// qvtEndTransaction where a test must look in between. A handle is used only until its transaction
// ends, and the map of open tables is read under systemsLock.
constexpr uint32_t kRowLength = 24;

class StoredTables : public testing::Test {
 protected:
  void SetUp() override {
    char* message = nullptr;
    IOSystem* system = ioCreateSystem(dir_.file("Stored").c_str(), IOServerUserMagic, nullptr, 0, &message);
    ASSERT_NE(system, nullptr);
    ksZoneFree(nullptr, message);
    database_ = qvtNewDatabase(system, QVTAccessReadWrite);
    // A table of three rows (INT column 10, 11, 12), made below the handles.
    IOTransaction* io = IONewTransaction(system);
    QVTRowLayout* l = qvtNewRowLayout(2, 0);
    qvtSetLayoutColumn(l, 0, 4, 0, 0, 2);
    qvtSetLayoutColumn(l, 1, 10, 1, 0, 10);
    QVPhysicalTable* t = qvptCreate(io, l, nullptr, 0, 0, 0, 0);
    ASSERT_NE(t, nullptr);
    id_ = uint32_t(qvptFileNumber(t));
    // Kept because t is released at the end of SetUp, while changeRow still needs the offset to
    // find a row in the file.
    rowStart_ = t->rowStart;
    for (uint32_t i = 0; i < 3; ++i) writeInt(t->file, i, 10 + int32_t(i));
    // The rows went straight to the file, so the count is set by hand. The header must be marked
    // dirty before qvptCommit, and qvptCommit must come before the storage commit, for the count
    // to be part of that commit.
    t->rowCount = 3;
    qvptMarkHeaderDirty(t);
    QVFreeIndexTransaction f{0, &t->freeRows, {}, {}};
    qvptCommit(t, &f);
    ASSERT_NE(IOCommitTransaction(io, 1), 0u);
    // True means this was the last hold on the table. It was made outside the database's map, so
    // the first qvtOpenTable in a test has to open it from the file.
    ASSERT_TRUE(qvptReleaseTable(t));
  }
  void TearDown() override { qvtReleaseDatabase(database_); }

  // Overwrites the whole slot, so everything but the first word and the value becomes zero. Row 2
  // starts at rowStart_ + 48. The value's fixed offset 4 must agree with the layout from SetUp,
  // because intOf finds the column through the layout instead.
  void writeInt(IOFile* file, uint32_t row, int32_t value) {
    uint8_t slot[kRowLength] = {};
    store_be32(slot, 0x80000000u);
    store_be32(slot + 4, uint32_t(value));
    ASSERT_TRUE(IOWrite(file, rowStart_ + uint64_t(row) * kRowLength, slot, kRowLength));
  }
  // A committed change of one row, written beside the table layer.
  void changeRow(uint32_t row, int32_t value) {
    IOTransaction* io = IONewTransaction(database_->system);
    IOFile* f = IOOpenFile(database_->system, int32_t(id_));
    // The file is connected to the transaction before the write, so that the write belongs to it
    // and takes effect with its commit.
    ASSERT_TRUE(IOConnect(io, f));
    writeInt(f, row, value);
    IOCloseFile(f);
    ASSERT_NE(IOCommitTransaction(io, 1), 0u);
  }
  QVTTransaction* begin(uint32_t isolation = 1) {
    return qvtBeginTransaction(database_, isolation, QVTAccessReadWrite, 0, nullptr, nullptr);
  }
  // Reads through the table layer, so the result is what the handle's own physical table shows,
  // which for a snapshot can differ from the current row. The fetched row is released again,
  // leaving no hold behind.
  int32_t intOf(QVTTableHandle* h, uint32_t row) {
    QVPhysicalRow* r = qvptFetchRow(h->physical, row, 1, 1, nullptr);
    EXPECT_NE(r, nullptr);
    int32_t v = int32_t(load_be32(qvptColumnAddress(h->layout, r->data, 0)));
    qvptReleasePhysicalRow(h->physical, r, 1);
    return v;
  }
  uint32_t openTables() {
    LockSystems(&database_->systemsLock);
    uint32_t n = kshtCount(database_->tables);
    UnlockSystems(&database_->systemsLock);
    return n;
  }

  // Members are destroyed after TearDown, so the database is released while its folder still
  // exists.
  qvtest::TempDir dir_;
  QVTDatabase* database_ = nullptr;
  uint32_t id_ = 0;
  uint32_t rowStart_ = 0;
};

TEST_F(StoredTables, HandlesShareOneTableThroughTheMap) {
  QVTTransaction* a = begin();
  QVTTransaction* b = begin();
  QVTTableHandle* ha = qvtOpenTable(a, id_, 0);
  QVTTableHandle* hb = qvtOpenTable(b, id_, 0);
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  EXPECT_EQ(ha->physical, hb->physical);
  EXPECT_EQ(ha->physical->retainCount, 2);
  // Opening the same table again in one transaction gives the handle it already has, not a second
  // one.
  EXPECT_EQ(qvtOpenTable(a, id_, 0), ha);
  EXPECT_EQ(intOf(ha, 2), 12);
  // A failed open answers null and leaves its error on the transaction, which can still commit
  // with result 0.
  EXPECT_EQ(qvtOpenTable(a, 4242, 0), nullptr);
  EXPECT_EQ(qvtErrorCode(a), int32_t(QVTErrorTableNotOpened));
  EXPECT_EQ(qvtCommitTransaction(a), 0u);
  EXPECT_EQ(openTables(), 1u);
  EXPECT_EQ(qvtCommitTransaction(b), 0u);
  // Nobody holds it: the map keeps it open for the next transaction, until
  // it lets its unused tables go.
  EXPECT_EQ(openTables(), 1u);
  qvtdbCloseUnusedTables(database_);
  EXPECT_EQ(openTables(), 0u);
}

// The table map keeps the tables used last open when nobody holds them,
// kRetainedTables of them: one more lets the oldest go, and a new
// transaction finds a retained table as it was left.
TEST_F(StoredTables, TheMapRetainsTheTablesUsedLast) {
  std::vector<uint32_t> ids;
  QVTTransaction* t = begin();
  for (uint32_t i = 0; i < kRetainedTables + 1; ++i) {
    QVTRowLayout* layout = qvtNewRowLayout(1, 0);
    qvtSetLayoutColumn(layout, 0, 4, 0, 0, 2);
    QVTTableHandle* h = qvtCreateTable(t, layout, 0, 0, 0, 0, 0);
    ASSERT_NE(h, nullptr);
    ids.push_back(h->tableId);
  }
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  // Empties the map first, so that what it holds afterwards comes from the loop below alone.
  qvtdbCloseUnusedTables(database_);
  EXPECT_EQ(openTables(), 0u);
  for (uint32_t id : ids) {
    // One transaction per table lets each fall to count 0 before the next is opened. The tables
    // are thus last used in the order of ids, which makes ids.front() the one to go.
    t = begin();
    ASSERT_NE(qvtOpenTable(t, id, 0), nullptr);
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
  }
  EXPECT_EQ(openTables(), kRetainedTables);
  auto open = [&](uint32_t id) {
    LockSystems(&database_->systemsLock);
    const bool found = kshtFind(database_->tables, id) != nullptr;
    UnlockSystems(&database_->systemsLock);
    return found;
  };
  EXPECT_FALSE(open(ids.front())) << "the oldest was let go";
  EXPECT_TRUE(open(ids.back()));
  t = begin();
  QVTTableHandle* h = qvtOpenTable(t, ids.back(), 0);
  ASSERT_NE(h, nullptr);
  // Being retained by the map does not add to the count: the 1 is this handle's.
  EXPECT_EQ(h->physical->retainCount, 1);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
}

TEST_F(StoredTables, CommitWritesTheHeaderAndKeepOpenHoldsTheTable) {
  QVTTransaction* t = begin();
  QVTTableHandle* h = qvtOpenTable(t, id_, 1);
  ASSERT_NE(h, nullptr);
  qvptLock(h->physical);
  qvptSetKeepOpen(h->physical, 1);
  qvptUnlock(h->physical);
  // No row is written here, so the handle and the transaction are marked as changed by hand to
  // make the commit write the header.
  h->changed = 1;
  t->changed = 1;
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_EQ(openTables(), 1u);  // kept open at count 0

  // Reads the stored bytes directly, since a handle would show the table in memory whether or not
  // the header was written.
  IOFile* f = IOOpenFile(database_->system, int32_t(id_));
  uint8_t word[4];
  ASSERT_TRUE(IORead(f, kQVHeaderKeepOpen, word, 4));
  IOCloseFile(f);
  EXPECT_EQ(load_be32(word), 1u);

  t = begin();
  h = qvtOpenTable(t, id_, 0);
  EXPECT_EQ(h->physical->retainCount, 1);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
}

TEST_F(StoredTables, AbandonedWriterLeavesReadersRows) {
  QVTTransaction* reader = begin();
  QVTTableHandle* hr = qvtOpenTable(reader, id_, 0);
  // Held across the writer's whole life, so that the checks below can tell whether the rollback
  // disturbed a row in use in the shared table.
  QVPhysicalRow* held = qvptFetchRow(hr->physical, 1, 1, 1, nullptr);
  ASSERT_NE(held, nullptr);
  const uint64_t unique = qvptNextUniqueNumber(hr->physical);

  QVTTransaction* writer = begin();
  QVTTableHandle* hw = qvtOpenTable(writer, id_, 1);
  hw->changed = 1;
  writer->changed = 1;
  const uint64_t drawn = qvptNextUniqueNumber(hw->physical);
  EXPECT_EQ(qvtCommitPhase1(writer), 0u);
  EXPECT_EQ(hw->physical->touched, 1);
  qvtEndTransaction(writer, 0);  // decided against after phase 1

  EXPECT_EQ(held->retainCount, 1u);
  EXPECT_EQ(int32_t(load_be32(qvptColumnAddress(hr->layout, held->data, 0))), 11);
  EXPECT_EQ(drawn, unique + 1);
  // A number drawn by the abandoned writer is not handed out again: if the reader drew n, the
  // writer got n + 1 and the next is n + 2.
  EXPECT_EQ(qvptNextUniqueNumber(hr->physical), drawn + 1);
  qvptReleasePhysicalRow(hr->physical, held, 1);
  EXPECT_EQ(qvtCommitTransaction(reader), 0u);
}

TEST_F(StoredTables, TableMutexHeldUntilTheStorageCommitIsOver) {
  QVTTransaction* t = begin();
  QVTTableHandle* h = qvtOpenTable(t, id_, 1);
  h->changed = 1;
  t->changed = 1;
  QVPhysicalTable* table = h->physical;
  qvptRetainTable(table);  // kept alive past the transaction for the check
  EXPECT_EQ(qvtCommitPhase1(t), 0u);
  // Tries from a second thread, because the mutex is held on behalf of this one and the question
  // is whether others are kept out. If it gets the lock, the same thread unlocks it before ending.
  auto tryLock = [table] {
    bool got = false;
    std::thread other([&] {
      got = table->mutex.tryLock();
      if (got) table->mutex.unlock();
    });
    other.join();
    return got;
  };
  EXPECT_FALSE(tryLock());
  EXPECT_EQ(qvtEndTransaction(t, 1), 0u);
  EXPECT_TRUE(tryLock());
  LockSystems(&database_->systemsLock);
  // When this was the last hold, the map entry is removed under the same lock, so no one can find
  // the table in between.
  if (qvptReleaseTable(table)) kshtRemove(database_->tables, id_);
  UnlockSystems(&database_->systemsLock);
}

TEST_F(StoredTables, SnapshotReaderSeesItsVersion) {
  QVTTransaction* reader = begin(QVTIsolationSnapshot);
  ASSERT_NE(reader, nullptr);
  // Committed after the reader began but before it opens the table: its version is fixed at the
  // beginning of the transaction, not at the first open.
  changeRow(0, 99);
  QVTTransaction* current = begin();
  QVTTableHandle* hc = qvtOpenTable(current, id_, 0);
  QVTTableHandle* hs = qvtOpenTable(reader, id_, 0);
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(hs->access, QVTHandleSnapshot);
  EXPECT_NE(hs->physical, hc->physical);
  EXPECT_EQ(intOf(hs, 0), 10);
  EXPECT_EQ(intOf(hc, 0), 99);
  // A snapshot's table hands out no unique numbers and answers 0.
  EXPECT_EQ(qvptNextUniqueNumber(hs->physical), 0u);
  EXPECT_EQ(qvtCommitTransaction(current), 0u);
  EXPECT_EQ(qvtCommitTransaction(reader), 0u);
}

TEST_F(StoredTables, UniqueNumbersThroughAHandle) {
  QVTTransaction* t = begin();
  QVTTableHandle* h = qvtOpenTable(t, id_, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(qvtNextUniqueNumber(h), 1000000u);  // a new table's first
  // Drawing a number changes the header without touching a row, so the call itself marks both
  // handle and transaction; otherwise the commit could skip the header.
  EXPECT_EQ(h->headerDirty, 1);
  EXPECT_EQ(t->changed, 1);
  qvtSetUniqueNumber(h, 0xFFFFFFFF);
  EXPECT_EQ(qvtUniqueNumber(h), 0xFFFFFFFFu);
  // The number spans two 32-bit words and the call returns the low one: 0xFFFFFFFF + 1 gives low 0
  // and carries 1 into high.
  EXPECT_EQ(qvtNextUniqueNumber(h), 0u);
  uint32_t high = 0;
  qvptUniqueNumber(h->physical, &high);
  EXPECT_EQ(high, 1u);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  // Both words reached the file: a reopened table goes on from them.
  qvtdbCloseUnusedTables(database_);
  EXPECT_EQ(openTables(), 0u);
  t = begin();
  h = qvtOpenTable(t, id_, 0);
  EXPECT_EQ(qvtNextUniqueNumber(h), 1u);
  qvptUniqueNumber(h->physical, &high);
  EXPECT_EQ(high, 1u);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
}

}  // namespace
