// Rows of stored tables through transactions: inserted, read back byte for
// byte after commit and reopen, deleted (the file cut after the last slot
// in use), seen by a transaction as it changed them, and kept apart by the
// optimistic check.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSHashTable.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVRowWrite.h"
#include "QVTTableAttributes.h"
#include "QVTableLocks.h"
#include "StoredTable.h"

namespace {

using qvttest::expectedEntry;
using qvttest::StoredDatabase;

QVPhysicalTable* physicalOf(QVTDatabase* database, uint32_t id) {
  auto* item = static_cast<QVPhysicalTable**>(kshtFind(database->tables, id));
  return item ? *item : nullptr;
}

std::vector<std::string> expectedRows(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  std::vector<std::string> rows;
  for (auto [first, last] : ranges)
    for (uint32_t i = first; i <= last; ++i) rows.push_back(expectedEntry(i));
  return rows;
}

void deleteRows(StoredDatabase& db, uint32_t id, uint32_t first, uint32_t last) {
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_NE(h, nullptr);
  for (uint32_t i = first; i <= last; ++i) {
    QVTRow* row = qvtFetchRow(h, i);
    ASSERT_NE(row, nullptr) << i;
    ASSERT_TRUE(qvtMarkRowDeleted(row));
    qvtReleaseRow(row);
  }
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
}

TEST(StoredRows, TenThousandRowsCommitReopenAndDelete) {
  StoredDatabase db;
  const uint32_t id = db.createTable(10000);
  const std::vector<std::string> all = expectedRows({{0, 9999}});
  EXPECT_EQ(db.scanCommitted(id), all);
  db.reopen();
  EXPECT_EQ(db.scanCommitted(id), all);

  // Deleting the rows of the last slots cuts the file after the last slot
  // in use; deleting a middle row only zeroes its slot.
  deleteRows(db, id, 9990, 9999);
  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  ASSERT_NE(qvtOpenTable(t, id, 0), nullptr);
  QVPhysicalTable* table = physicalOf(db.database, id);
  ASSERT_NE(table, nullptr);
  const uint64_t end = table->rowStart + 9990ull * table->rowLength;
  EXPECT_EQ(IOFileSize(table->file), end);
  EXPECT_EQ(qvptRowCount(table), 9990u);
  qvtRollbackTransaction(t);

  deleteRows(db, id, 5000, 5000);
  t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  QVTTableHandle* h = qvtOpenTable(t, id, 0);
  table = h->physical;
  EXPECT_EQ(IOFileSize(table->file), end);
  std::vector<uint8_t> slot(table->rowLength, 0xAA);
  ASSERT_TRUE(IORead(table->file, table->rowStart + 5000ull * table->rowLength, slot.data(), slot.size()));
  EXPECT_EQ(slot, std::vector<uint8_t>(table->rowLength, 0));
  EXPECT_EQ(qvtRowCount(h), 9989);
  qvtRollbackTransaction(t);
  EXPECT_EQ(db.scanCommitted(id), expectedRows({{0, 4999}, {5001, 9989}}));
}

TEST(StoredRows, TransactionSeesItsOwnDeletesAndInserts) {
  StoredDatabase db;
  const uint32_t id = db.createTable(10);
  for (uint32_t discipline : {QVTDisciplineOptimistic, QVTDisciplineLocking}) {
    QVTTransaction* t = db.begin(2, discipline);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    ASSERT_NE(h, nullptr);
    QVTRow* row = qvtFetchRow(h, 3);
    ASSERT_TRUE(qvtMarkRowDeleted(row));
    qvtReleaseRow(row);
    row = qvtInsertRow(h);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(qvtRowId(row), 10u);
    qvttest::fillRow(row, 10);
    qvtReleaseRow(row);
    EXPECT_EQ(db.scan(t, id), expectedRows({{0, 2}, {4, 10}})) << discipline;
    EXPECT_EQ(qvtRowCount(h), 10);
    qvtRollbackTransaction(t);
    EXPECT_EQ(db.scanCommitted(id), expectedRows({{0, 9}}));
  }
}

// A table created by a transaction that rolls back is gone with its rows.
TEST(StoredRows, CreatedTableRolledBack) {
  StoredDatabase db;
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtCreateTable(t, qvttest::salesLayout(), 0, 0, 0, 0, 0);
  ASSERT_NE(h, nullptr);
  const uint32_t id = h->tableId;
  for (uint32_t i = 0; i < 5; ++i) {
    QVTRow* row = qvtInsertRow(h);
    qvttest::fillRow(row, i);
    qvtReleaseRow(row);
  }
  qvtRollbackTransaction(t);
  EXPECT_EQ(kshtFind(db.database->tables, id), nullptr);
  t = db.begin(2, QVTDisciplineOptimistic);
  EXPECT_EQ(qvtOpenTable(t, id, 0), nullptr);
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorTableNotOpened));
  qvtRollbackTransaction(t);
}

// After another transaction committed inserts, a handle counts the
// table's rows plus its own change not yet written: 10 stored, 3 by the
// other, 2 inserted and 1 deleted here gives 14.
TEST(StoredRows, RowCountAfterAnotherCommit) {
  StoredDatabase db;
  const uint32_t id = db.createTable(10);
  QVTTransaction* t1 = db.begin(2, QVTDisciplineOptimistic);
  QVTTableHandle* h1 = qvtOpenTable(t1, id, 1);
  for (uint32_t i = 0; i < 2; ++i) {
    QVTRow* row = qvtInsertRow(h1);
    qvttest::fillRow(row, 100 + i);
    qvtReleaseRow(row);
  }
  QVTRow* gone = qvtFetchRow(h1, 0);
  ASSERT_TRUE(qvtMarkRowDeleted(gone));
  qvtReleaseRow(gone);
  EXPECT_EQ(qvtRowCount(h1), 11);
  QVTTransaction* t2 = db.begin(2, QVTDisciplineOptimistic);
  QVTTableHandle* h2 = qvtOpenTable(t2, id, 1);
  for (uint32_t i = 0; i < 3; ++i) {
    QVTRow* row = qvtInsertRow(h2);
    qvttest::fillRow(row, 200 + i);
    qvtReleaseRow(row);
  }
  ASSERT_EQ(qvtCommitTransaction(t2), 0u);
  EXPECT_EQ(qvtRowCount(h1), 14);
  ASSERT_EQ(qvtCommitTransaction(t1), 0u);
  EXPECT_EQ(db.scanCommitted(id).size(), 14u);
}

// Rows written through by a pessimistic level-3 transaction are gone again
// when it rolls back, and their indexes are handed out again, while the
// database keeps the table open.
TEST(StoredRows, RollbackOfWrittenThroughRows) {
  StoredDatabase db;
  const uint32_t id = db.createTable(20);
  deleteRows(db, id, 5, 5);
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  for (uint32_t i = 0; i < 50; ++i) {
    QVTRow* row = qvtInsertRow(h);
    qvttest::fillRow(row, 100 + i);
    qvtReleaseRow(row);
  }
  qvtRollbackTransaction(t);
  EXPECT_EQ(db.scanCommitted(id), expectedRows({{0, 4}, {6, 19}}));
  t = db.begin(3, QVTDisciplineLocking);
  h = qvtOpenTable(t, id, 1);
  QVTRow* row = qvtInsertRow(h);
  EXPECT_EQ(qvtRowId(row), 5u);
  qvttest::fillRow(row, 5);
  qvtReleaseRow(row);
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_EQ(db.scanCommitted(id), expectedRows({{0, 19}}));
}

// A transaction that inserts more rows than the row cache's minimum does
// not keep the rest cached after their release (a bulk insert would
// otherwise fill the cache with rows nobody reads again); they read back
// from the file. The count starts again at each commit and rollback, so
// the next small insert keeps its rows.
TEST(StoredRows, BulkInsertKeepsTheCacheMinimumOfItsRows) {
  StoredDatabase db;
  const uint32_t id = db.createTable(1);
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(qvtSetTableCacheMinimum(h, 10) && qvtSetTableCachePercent(h, 100) && qvtSetTableCacheMaximum(h, 1000));
  h->changed = 1;
  t->changed = 1;
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  uint32_t next = 1;
  // Inserts n rows in a new transaction; the rows cached before and after.
  auto insert = [&](uint32_t n, bool commit) {
    QVTTransaction* w = db.begin(3, QVTDisciplineLocking);
    QVTTableHandle* wh = qvtOpenTable(w, id, 1);
    QVPhysicalTable* p = wh->physical;
    const uint32_t before = p->cachedRows;
    for (uint32_t i = 0; i < n; ++i) {
      QVTRow* row = qvtInsertRow(wh);
      qvttest::fillRow(row, next + i);
      qvtReleaseRow(row);
    }
    const uint32_t after = p->cachedRows;
    EXPECT_EQ(p->cacheBytes, uint64_t(after) * (p->cacheBytes / std::max(after, 1u)));
    if (commit) {
      EXPECT_EQ(db.scan(w, id), expectedRows({{0, next + n - 1}}));
      EXPECT_EQ(qvtCommitTransaction(w), 0u);
      next += n;
    } else {
      qvtRollbackTransaction(w);
    }
    return std::pair{before, after};
  };
  auto [before, after] = insert(40, true);
  EXPECT_EQ(before, 1u);
  EXPECT_EQ(after, 11u);  // row 0 and the first ten inserted
  std::tie(before, after) = insert(5, true);
  EXPECT_EQ(after, before + 5);
  insert(20, false);
  std::tie(before, after) = insert(5, true);
  EXPECT_EQ(after, before + 5);
  EXPECT_EQ(db.scanCommitted(id), expectedRows({{0, 50}}));
}

// A retained row written back in mid-transaction and changed again writes
// only what changed since: the column stored at the first write-back is
// not released and stored a second time.
TEST(StoredRows, RowWrittenBackAndChangedAgain) {
  StoredDatabase db;
  const uint32_t id = db.createTable(3);
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_TRUE(qvtConnectTable(h, 1));
  QVTRow* row = qvtFetchRow(h, 1);
  const std::string name = "renamed customer";
  ASSERT_TRUE(qvtSetColumnValue(row, 1, name.data(), uint32_t(name.size())));
  qvtReleaseRows(t->storageTransaction, h, 0, 1);
  uint8_t number[4];
  store_be32(number, 77);
  ASSERT_TRUE(qvtSetColumnValue(row, 0, number, 4));
  qvtReleaseRow(row);
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  std::string group = qvttest::groupOf(1);
  group.resize(20, '\0');
  const std::vector<std::string> rows = db.scanCommitted(id);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], "1:77|" + name + "|" + group);
}

// An out-of-line column set to NULL stores value index 0; a later value is
// stored anew.
TEST(StoredRows, OutOfLineNullAndBack) {
  StoredDatabase db;
  const uint32_t id = db.createTable(1);
  const std::string later = "back again";
  for (const std::string* value : {static_cast<const std::string*>(nullptr), &later}) {
    QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    QVTRow* row = qvtFetchRow(h, 0);
    ASSERT_TRUE(qvtSetColumnValue(row, 1, value ? value->data() : nullptr, value ? uint32_t(value->size()) : 0));
    qvtReleaseRow(row);
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
    t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    h = qvtOpenTable(t, id, 0);
    QVPhysicalRow* p = qvptFetchRow(h->physical, 0, 1, 1, nullptr);
    const uint64_t index = load_be64(qvptColumnAddress(h->layout, p->data, 1));
    qvptReleasePhysicalRow(h->physical, p, 1);
    if (value) {
      EXPECT_NE(index, 0u);
      row = qvtFetchRow(h, 0);
      uint32_t length = 0;
      const uint8_t* v = qvtGetColumnValue(row, 1, &length);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), length), later);
      qvtReleaseRow(row);
    } else {
      EXPECT_EQ(index, 0u);
    }
    qvtRollbackTransaction(t);
  }
}

// T1 (optimistic) reads row 4; T2 changes it and commits; T1's commit
// fails with 379 at level 2, and at level 1 only when T1 changed or
// deleted the row. T3, holding retained rows and an open scan of the table
// meanwhile, reads on and ends normally.
TEST(StoredRows, OptimisticCheck) {
  enum T1Does { kRead, kChange, kDelete };
  struct Case {
    uint32_t isolation;
    T1Does does;
    uint32_t expected;
  } cases[] = {
      {2, kRead, QVTErrorReadChanged},
      {1, kRead, 0},
      {1, kChange, QVTErrorReadChanged},
      {1, kDelete, QVTErrorReadChanged},
  };
  for (const Case& c : cases) {
    StoredDatabase db;
    const uint32_t id = db.createTable(10);
    QVTTransaction* t1 = db.begin(c.isolation, QVTDisciplineOptimistic);
    QVTTableHandle* h1 = qvtOpenTable(t1, id, 1);
    QVTRow* r1 = qvtFetchRow(h1, 4);
    ASSERT_NE(r1, nullptr);
    QVTRow* other = qvtFetchRow(h1, 7);  // T1 changes another row in any case
    qvttest::fillRow(other, 70);
    qvtReleaseRow(other);

    // Level 1 reads a row's values together when it fetches it.
    QVTTransaction* t3 = db.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    QVTTableHandle* h3 = qvtOpenTable(t3, id, 0);
    QVTRow* held = qvtFetchRow(h3, 4);
    QVTScan scan;
    QVTRow* first = qvtFirstRow(&scan, h3);
    ASSERT_NE(first, nullptr);

    QVTTransaction* t2 = db.begin(2, QVTDisciplineOptimistic);
    QVTTableHandle* h2 = qvtOpenTable(t2, id, 1);
    QVTRow* r2 = qvtFetchRow(h2, 4);
    qvttest::fillRow(r2, 40);
    qvtReleaseRow(r2);
    ASSERT_EQ(qvtCommitTransaction(t2), 0u);

    if (c.does == kChange) qvttest::fillRow(r1, 41);
    if (c.does == kDelete) {
      ASSERT_TRUE(qvtMarkRowDeleted(r1));
    }
    EXPECT_EQ(qvtCommitTransaction(t1), c.expected) << c.isolation << " " << c.does;

    // T3 still reads the rows as it first saw them.
    EXPECT_EQ(qvttest::rowText(held), qvttest::expectedText(4));
    uint32_t seen = 1;
    qvtReleaseRow(first);
    while (QVTRow* row = qvtNextRow(&scan)) {
      seen++;
      qvtReleaseRow(row);
    }
    EXPECT_EQ(seen, 10u);
    qvtReleaseRow(held);
    EXPECT_EQ(qvtCommitTransaction(t3), 0u);
    const std::vector<std::string> rows = db.scanCommitted(id);
    EXPECT_EQ(rows[4], "4:" + qvttest::expectedText(40));
  }
}

// A large-object file made in the transaction, left with no link of its
// own: the row's link is what keeps it.
std::vector<uint8_t> newLargeObject(QVTTransaction* t, const std::string& bytes) {
  IOFile* f = IOCreateFile(qvtStorageTransaction(t), kQVLargeObjectFileType, 0);
  EXPECT_NE(f, nullptr);
  EXPECT_TRUE(IOWrite(f, 0, bytes.data(), bytes.size()));
  EXPECT_TRUE(IOUnlinkFile(f));
  std::vector<uint8_t> ref(QVTBlobRefSize);
  store_be32(ref.data(), uint32_t(IOFileNumber(f)));
  store_be32(ref.data() + 4, uint32_t(IOFileCreationVersion(f)));
  store_be32(ref.data() + 8, uint32_t(bytes.size()));
  IOCloseFile(f);
  return ref;
}

int32_t linksOf(QVTDatabase* database, const std::vector<uint8_t>& ref) {
  IOFile* f = IOOpenFile(database->system, int32_t(load_be32(ref.data())));
  if (!f) return -1;  // gone
  const int32_t links = IOFileLinkCount(f);
  IOCloseFile(f);
  return links;
}

// Writing a reference links its file; rewriting the row without touching
// the column leaves the file alone; replacing the reference unlinks the
// old file (gone at commit) and links the new one; deleting the row
// unlinks it too. The table counts the bytes of the files it links.
TEST(StoredRows, LargeObjectLinks) {
  StoredDatabase db;
  const uint32_t id = db.createTable(2, true);
  auto setRow = [&](const std::vector<uint8_t>* ref, int32_t number, bool remove) {
    QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    QVTRow* row = qvtFetchRow(h, 0);
    if (remove) {
      EXPECT_TRUE(qvtMarkRowDeleted(row));
    } else if (ref) {
      EXPECT_TRUE(qvtSetColumnValue(row, 3, ref->data(), QVTBlobRefSize));
    } else {
      uint8_t bytes[4];
      store_be32(bytes, uint32_t(number));
      EXPECT_TRUE(qvtSetColumnValue(row, 0, bytes, 4));
    }
    qvtReleaseRow(row);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
  };
  auto largeBytes = [&] {
    QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    const uint32_t bytes = qvtOpenTable(t, id, 0)->physical->largeObjectBytes;
    qvtRollbackTransaction(t);
    return bytes;
  };

  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic);
  const std::vector<uint8_t> first = newLargeObject(t, "the first large object");
  QVTRow* row = qvtFetchRow(qvtOpenTable(t, id, 1), 0);
  std::vector<uint8_t> bad = first;
  store_be32(bad.data() + 8, 5);  // a length the file does not have
  EXPECT_FALSE(qvtSetColumnValue(row, 3, bad.data(), QVTBlobRefSize));
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorBadBlobRef));
  qvtReleaseRow(row);
  qvtRollbackTransaction(t);

  t = db.begin(2, QVTDisciplineOptimistic);
  const std::vector<uint8_t> one = newLargeObject(t, "the first large object");
  row = qvtFetchRow(qvtOpenTable(t, id, 1), 0);
  ASSERT_TRUE(qvtSetColumnValue(row, 3, one.data(), QVTBlobRefSize));
  qvtReleaseRow(row);
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_EQ(linksOf(db.database, one), 1);
  EXPECT_EQ(largeBytes(), 22u);

  setRow(nullptr, 99, false);
  EXPECT_EQ(linksOf(db.database, one), 1);

  t = db.begin(2, QVTDisciplineOptimistic);
  const std::vector<uint8_t> two = newLargeObject(t, "the second one");
  qvtCommitTransaction(t);  // a file with no link goes at commit
  EXPECT_EQ(linksOf(db.database, two), -1);

  t = db.begin(2, QVTDisciplineOptimistic);
  const std::vector<uint8_t> three = newLargeObject(t, "the third one");
  row = qvtFetchRow(qvtOpenTable(t, id, 1), 0);
  ASSERT_TRUE(qvtSetColumnValue(row, 3, three.data(), QVTBlobRefSize));
  qvtReleaseRow(row);
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_EQ(linksOf(db.database, one), -1);
  EXPECT_EQ(linksOf(db.database, three), 1);
  EXPECT_EQ(largeBytes(), 13u);

  setRow(nullptr, 0, true);
  EXPECT_EQ(linksOf(db.database, three), -1);
  EXPECT_EQ(largeBytes(), 0u);
}

// A reference that names a file other than a large object, made to match
// the file's size and stamp, is refused (445) when stored in a row, and the
// file's links stay as they were.
TEST(StoredRows, ForgedLargeObjectReferencesAreRefused) {
  StoredDatabase db;
  const uint32_t id = db.createTable(2, true);
  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic);
  QVPhysicalTable* table = qvtOpenTable(t, id, 1)->physical;
  const std::vector<uint8_t> good = newLargeObject(t, "a large object");
  QVTTransaction* other = db.begin(2, QVTDisciplineOptimistic);
  const std::vector<uint8_t> others = newLargeObject(other, "another's new object");
  auto forge = [&](int32_t number) { return qvttest::forgedReference(db.database, number); };
  std::vector<uint8_t> wrongStamp = good;
  store_be32(wrongStamp.data() + 4, load_be32(good.data() + 4) + 1);
  std::vector<uint8_t> otherKindBits = forge(table->fileNumber);
  store_be32(otherKindBits.data(), load_be32(otherKindBits.data()) | 0x30000000u);
  const struct {
    const char* name;
    std::vector<uint8_t> ref;
  } cases[] = {
      {"the table file", forge(table->fileNumber)},
      {"the table file, kind bits set", otherKindBits},
      {"the value store's access file", forge(table->valueAccessFile)},
      {"the value store's data file", forge(table->valueDataFile)},
      {"the free-row file", forge(table->freeRows.fileNumber)},
      {"a number past the file count", forge(0x0FFFFFF0)},
      {"a wrong stamp", wrongStamp},
      {"another transaction's new object", others},
  };
  QVTRow* row = qvtFetchRow(qvtOpenTable(t, id, 1), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t links = linksOf(db.database, c.ref);
    qvtClearErrorCode(t);
    EXPECT_FALSE(qvtSetColumnValue(row, 3, c.ref.data(), QVTBlobRefSize));
    EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorBadBlobRef));
    EXPECT_EQ(linksOf(db.database, c.ref), links);
  }
  EXPECT_TRUE(qvtSetColumnValue(row, 3, good.data(), QVTBlobRefSize));  // its own new object
  qvtReleaseRow(row);
  qvtRollbackTransaction(t);
  qvtRollbackTransaction(other);
  EXPECT_EQ(db.scanCommitted(id).size(), 2u);  // the table's files are whole
}

// A table file whose row holds a reference to the table's own file (a
// damaged or forged row): deleting the row unlinks nothing, and the table
// and its other row stay.
TEST(StoredRows, StoredReferenceToAnotherKindOfFileIsNotUnlinked) {
  StoredDatabase db;
  const uint32_t id = db.createTable(2, true);
  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic);
  QVPhysicalTable* table = qvtOpenTable(t, id, 1)->physical;
  const std::vector<uint8_t> forged = qvttest::forgedReference(db.database, table->fileNumber);
  const QVTRowLayout* layout = table->layout;
  const uint64_t slot = table->rowStart;  // row 0
  IOTransaction* io = IONewTransaction(db.database->system);
  IOFile* f = IOOpenFile(db.database->system, table->fileNumber);
  ASSERT_TRUE(IOConnect(io, f));
  uint8_t bitmap = 0;
  ASSERT_TRUE(IORead(f, slot, &bitmap, 1));
  bitmap &= uint8_t(~(0x80u >> 4));  // column 3 not NULL
  ASSERT_TRUE(IOWrite(f, slot, &bitmap, 1));
  ASSERT_TRUE(IOWrite(f, slot + uint64_t(layout->columns[3].offset), forged.data(), forged.size()));
  IOCloseFile(f);
  ASSERT_NE(IOCommitTransaction(io, 1), 0u);
  qvtRollbackTransaction(t);

  const int32_t links = linksOf(db.database, forged);
  t = db.begin(2, QVTDisciplineOptimistic);
  QVTRow* row = qvtFetchRow(qvtOpenTable(t, id, 1), 0);
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(qvtMarkRowDeleted(row));
  qvtReleaseRow(row);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_EQ(linksOf(db.database, forged), links);
  EXPECT_EQ(db.scanCommitted(id).size(), 1u);
}

// A row another transaction deletes and commits stays readable, as read,
// to a level-1 reader that holds it.
TEST(StoredRows, ReaderKeepsRowDeletedByAnother) {
  StoredDatabase db;
  const uint32_t id = db.createTable(4);
  QVTTransaction* reader = db.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  QVTRow* held = qvtFetchRow(qvtOpenTable(reader, id, 0), 2);
  ASSERT_NE(held, nullptr);
  QVTTransaction* deleter = db.begin(2, QVTDisciplineOptimistic);
  QVTRow* row = qvtFetchRow(qvtOpenTable(deleter, id, 1), 2);
  ASSERT_TRUE(qvtMarkRowDeleted(row));
  qvtReleaseRow(row);
  ASSERT_EQ(qvtCommitTransaction(deleter), 0u);
  EXPECT_EQ(qvttest::rowText(held), qvttest::expectedText(2));
  qvtReleaseRow(held);
  EXPECT_EQ(qvtCommitTransaction(reader), 0u);
  EXPECT_EQ(db.scanCommitted(id), expectedRows({{0, 1}, {3, 3}}));
}

// At level 1 a writer that locks rows reads a row's out-of-line value only
// when asked for it (its lock, exclusive: TableLocks, keeps the row as read
// meanwhile), and a change of another column keeps the value it never
// read. A reader, or a writer without row locks, reads the values with the
// row: ReaderKeepsRowDeletedByAnother.
TEST(StoredRows, LockedRowsOutOfLineValueReadWhenAsked) {
  enum Read { kNever, kBeforeChange, kAfterChange, kAfterWriteBack };
  struct Case {
    uint32_t discipline;
    Read read;
  };
  for (const Case& c : {Case{QVTDisciplineLocking, kNever}, Case{QVTDisciplineLocking, kBeforeChange},
                        Case{QVTDisciplineLocking, kAfterChange}, Case{QVTDisciplineLocking, kAfterWriteBack},
                        Case{QVTDisciplineExclusive, kNever}}) {
    SCOPED_TRACE(std::to_string(c.discipline) + " " + std::to_string(int(c.read)));
    StoredDatabase db;
    const uint32_t id = db.createTable(4);
    QVTTransaction* t = db.begin(1, c.discipline);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    QVTRow* row = qvtFetchRow(h, 2);
    ASSERT_NE(row, nullptr);
    if (c.read == kBeforeChange) EXPECT_EQ(qvttest::rowText(row), qvttest::expectedText(2));
    uint8_t number[4];
    store_be32(number, 77);
    ASSERT_TRUE(qvtSetColumnValue(row, 0, number, 4));
    std::string group = qvttest::groupOf(2);
    group.resize(20, '\0');
    const std::string changed = "77|" + qvttest::nameOf(2) + "|" + group;
    if (c.read == kAfterWriteBack) {
      ASSERT_TRUE(qvtConnectTable(h, 1));
      qvtReleaseRows(t->storageTransaction, h, 0, 1);
    }
    if (c.read >= kAfterChange) EXPECT_EQ(qvttest::rowText(row), changed);
    qvtReleaseRow(row);
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
    EXPECT_EQ(db.scanCommitted(id)[2], "2:" + changed);
  }
}

// The same while other writers rewrite the rows: each writer reads a row's
// number, then its out-of-line name, which must be the name written with
// that number, and writes both anew; no rewrite is lost (a lock let go at
// the read loses some).
TEST(StoredRows, LockedRowsOutOfLineValueReadWhileOthersWrite) {
  constexpr uint32_t kRows = 6, kWriters = 4, kCommits = 50;
  StoredDatabase db;
  const uint32_t id = db.createTable(kRows);
  std::vector<std::unique_ptr<qvttest::Helper>> writers;
  for (uint32_t w = 0; w < kWriters; ++w)
    writers.push_back(std::make_unique<qvttest::Helper>([&, w](qvttest::Helper&) {
      for (uint32_t c = 0; c < kCommits; ++c) {
        QVTTransaction* t = db.begin(1, QVTDisciplineLocking);
        QVTRow* row = qvtFetchRow(qvtOpenTable(t, id, 1), (w + c) % kRows);
        ASSERT_NE(row, nullptr);
        const uint32_t number = load_be32(qvtColumnValue(row, 0));
        uint32_t length = 0;
        const uint8_t* name = qvtGetColumnValue(row, 1, &length);
        ASSERT_NE(name, nullptr) << qvtTransactionFailure(t);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(name), length), qvttest::nameOf(number));
        qvttest::fillRow(row, number + kRows);
        qvtReleaseRow(row);
        ASSERT_EQ(qvtCommitTransaction(t), 0u);
      }
    }));
  writers.clear();
  uint32_t total = 0;
  for (const std::string& row : db.scanCommitted(id)) total += uint32_t(std::stoul(row.substr(row.find(':') + 1)));
  EXPECT_EQ(total, (kRows - 1) * kRows / 2 + kWriters * kCommits * kRows);
}

// An optimistic level-3 writer fails when another transaction committed a
// change of the table since it opened it, though its own commit connects
// the table (and takes the table's version) first.
TEST(StoredRows, OptimisticLevelThreeWriterAfterAnotherCommit) {
  StoredDatabase db;
  const uint32_t id = db.createTable(4);
  QVTTransaction* t1 = db.begin(3, QVTDisciplineOptimistic);
  QVTTableHandle* h1 = qvtOpenTable(t1, id, 1);
  QVTRow* row = qvtInsertRow(h1);
  qvttest::fillRow(row, 10);
  qvtReleaseRow(row);
  QVTTransaction* t2 = db.begin(3, QVTDisciplineOptimistic);
  row = qvtInsertRow(qvtOpenTable(t2, id, 1));
  qvttest::fillRow(row, 20);
  qvtReleaseRow(row);
  ASSERT_EQ(qvtCommitTransaction(t2), 0u);
  EXPECT_EQ(qvtCommitTransaction(t1), QVTErrorReadChanged);
  EXPECT_EQ(db.scanCommitted(id).size(), 5u);
}

// The creation of a slot refuses one in use as damage (537, see
// DamagedFreeRowsTest); a write of a new row without it, into a slot still
// in use, is a fault of the caller and ends the process.
TEST(StoredRowsDeath, NewRowIntoSlotInUseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StoredDatabase db;
  const uint32_t id = db.createTable(2);
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_TRUE(qvtConnectTable(h, 1));
  QVTRow* row = qvtFetchRow(h, 1);  // caches the slot as in use
  uint8_t* buffer = qvptAllocRowData(h->layout);
  qvptInitRowData(h->layout, buffer, 1);
  EXPECT_DEATH(qvptWriteRow(h->lockRecord, h->physical, buffer, nullptr, nullptr, 1), "Reinitialize of allocated row");
  qvptFreeRowBuffer(buffer);
  qvtReleaseRow(row);
  qvtRollbackTransaction(t);
}

}  // namespace
