// ADD and DROP COLUMN rewrite every slot of a stored table; the in-place
// edits change only the layout. Each is checked through a table handle
// against what every row reads afterwards, in the same process and after
// reopening the database, and against what a rollback leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ColumnChangeTable.h"
#include "IODiskZone.h"
#include "IODriver.h"
#include "IOFile.h"
#include "IOPartition.h"
#include "IOSystem.h"
#include "KSThread.h"
#include "KSCipherKey.h"
#include "QVIndexAccess.h"
#include "QVIndexSet.h"
#include "QVTIncoreIndex.h"
#include "QVTRowSet.h"
#include "QVRowCache.h"
#include "QVTBlobs.h"
#include "QVValueStore.h"

namespace {

using qvttest::StoredDatabase;

// One column added to a table, and what every row in use reads of it.
struct AddCase {
  const char* name;
  uint32_t size, varying, storage, type;
  const char* defaultValue;  // null: NULL
  uint32_t defaultLength;
  std::string reads;
};

std::string intBytes(uint32_t v) {
  uint8_t b[4];
  store_be32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

// A 10,000-row table with 500 free slots takes one column after another;
// after each, every row reads its old values, every column added so far
// reads its default, and the free slots are still free.
TEST(AddColumn, EveryRowReadsTheDefaultAndFreeSlotsStayFree) {
  const std::string seven = intBytes(7);
  const std::vector<AddCase> cases = {
      {"INT kept in the row", 4, 0, QVTStorageInRow, qvttest::kIntType, seven.data(), 4, "7"},
      {"INT with a NULL default", 4, 0, QVTStorageInRow, qvttest::kIntType, nullptr, 0, "NULL"},
      {"VARCHAR kept in the row", 30, 1, QVTStorageInRow, qvttest::kVarcharType, "abc", 3, "abc"},
      {"VARCHAR cut to its size", 4, 1, QVTStorageInRow, qvttest::kVarcharType, "abcdefgh", 8, "abcd"},
      {"VARCHAR in the value store", 50, 1, QVTStorageSeparate, qvttest::kVarcharType, "a longer default", 16,
       "a longer default"},
      {"CHAR shared in the value store", 8, 0, QVTStorageNormalized, qvttest::kCharType, "xy", 2,
       std::string("xy\0\0\0\0\0\0", 8)},
      {"VARCHAR in the value store, NULL", 50, 1, QVTStorageSeparate, qvttest::kVarcharType, nullptr, 0, "NULL"},
  };
  constexpr uint32_t kRows = 10000, kStep = 20;
  StoredDatabase db;
  const uint32_t id = db.createTable(kRows);
  qvttest::deleteEvery(db, id, kRows, kStep);
  std::string extra;
  for (size_t i = 0; i < cases.size(); ++i) {
    const AddCase& c = cases[i];
    SCOPED_TRACE(c.name);
    QVTTransaction* t = qvttest::beginExclusive(db);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qvtAddColumn(h, c.size, c.varying, c.storage, c.type, c.defaultValue, c.defaultLength),
              int32_t(3 + i));
    EXPECT_EQ(qvtErrorCode(t), 0);
    extra += "|" + c.reads;
    // The transaction reads the new shape before its commit too.
    EXPECT_EQ(qvttest::scanAll(t, id), qvttest::expectedRows(kRows, kStep, extra));
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
    EXPECT_EQ(qvttest::scanAllCommitted(db, id), qvttest::expectedRows(kRows, kStep, extra));
  }
  db.reopen();
  EXPECT_EQ(qvttest::scanAllCommitted(db, id), qvttest::expectedRows(kRows, kStep, extra));
  // The free slots are still free: the next insert takes the first of them,
  // and the row count is that of the rows in use.
  QVTTransaction* t = qvttest::beginExclusive(db);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  EXPECT_EQ(qvtRowCount(h), int32_t(kRows - kRows / kStep));
  QVTRow* row = qvtInsertRow(h);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(qvtRowId(row), 0u);
  qvtReleaseRow(row);
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
}

// A table of INT rows without any out-of-line column, hence no value store.
uint32_t createIntTable(StoredDatabase& db, uint32_t count) {
  QVTTransaction* t = qvttest::beginExclusive(db);
  QVTRowLayout* l = qvtNewRowLayout(1, 0);
  qvtSetLayoutColumn(l, 0, 4, 0, QVTStorageInRow, qvttest::kIntType);
  QVTTableHandle* h = qvtCreateTable(t, l, 0, 0, 0, 0, 0);
  EXPECT_NE(h, nullptr);
  const uint32_t id = h->tableId;
  for (uint32_t i = 0; i < count; ++i) {
    QVTRow* row = qvtInsertRow(h);
    const std::string v = intBytes(i);
    EXPECT_TRUE(qvtSetColumnValue(row, 0, v.data(), 4));
    qvtReleaseRow(row);
  }
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  return id;
}

std::vector<std::string> intRows(uint32_t count, const std::string& extra = "") {
  std::vector<std::string> rows;
  for (uint32_t i = 0; i < count; ++i) rows.push_back(std::to_string(i) + ":" + std::to_string(i) + extra);
  return rows;
}

// An out-of-line column on a table without a value store makes one, whose
// files the header names (words 12 and 72); a rollback leaves none.
TEST(AddColumn, OutOfLineColumnCreatesTheValueStore) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    StoredDatabase db;
    const uint32_t id = createIntTable(db, 300);
    qvttest::keepOpen(db, id);
    ASSERT_EQ(qvttest::headerWord(db, id, kQVHeaderValueAccess), 0xFFFFFFFFu);
    ASSERT_EQ(qvttest::headerWord(db, id, kQVHeaderValueData), 0xFFFFFFFFu);
    QVTTransaction* t = qvttest::beginExclusive(db);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    ASSERT_EQ(qvtAddColumn(h, 40, 1, QVTStorageSeparate, qvttest::kVarcharType, "stored apart", 12), 1);
    ASSERT_NE(qvptValueStore(h->physical), nullptr);
    if (commit) {
      ASSERT_EQ(qvtCommitTransaction(t), 0u);
    } else {
      qvtRollbackTransaction(t);
    }
    for (int pass = 0; pass < 2; ++pass) {
      const uint32_t access = qvttest::headerWord(db, id, kQVHeaderValueAccess);
      const uint32_t data = qvttest::headerWord(db, id, kQVHeaderValueData);
      if (commit) {
        EXPECT_EQ(qvttest::scanAllCommitted(db, id), intRows(300, "|stored apart"));
        IOFile* a = IOOpenFile(db.database->system, int32_t(access));
        IOFile* d = IOOpenFile(db.database->system, int32_t(data));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(IOFileType(a), kQVValueAccessFileType);
        EXPECT_EQ(IOFileType(d), kQVValueDataFileType);
        IOCloseFile(a);
        IOCloseFile(d);
      } else {
        EXPECT_EQ(access, 0xFFFFFFFFu);
        EXPECT_EQ(data, 0xFFFFFFFFu);
        EXPECT_EQ(qvttest::scanAllCommitted(db, id), intRows(300));
        EXPECT_EQ(qvttest::layoutText(db, id).size(), 1u);
      }
      db.reopen();
    }
  }
}

// A table whose last rows the database file no longer holds: the column
// change stops where it meets them (the file's growth reads the last block
// first), its commit is refused, and the process goes on.
TEST(AddColumn, RowsThatCannotBeReadStopTheChange) {
  StoredDatabase db;
  const uint32_t id = createIntTable(db, 2000);
  QVTTransaction* t = qvttest::beginExclusive(db);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_NE(h, nullptr);
  // The host file cut at the table file's last block.
  IOFile* file = h->physical->file;
  int device = -1;
  uint64_t position = 0;
  {
    KSMutexGuard guard(file->mutex);
    IOBlockIndex index = IONilIndex;
    ASSERT_TRUE(ioBlockIndexOf(file, (file->size - 1) / IOBlockSize, true, &index));
    ASSERT_TRUE(iodBlockPosition(db.database->system->driver, stripIndex(index), &device, &position, nullptr));
  }
  ASSERT_EQ(ftruncate(device, off_t(position)), 0);
  IODriverForgetKept(db.database->system->driver);
  EXPECT_EQ(qvtAddColumn(h, 4, 0, QVTStorageInRow, qvttest::kIntType, nullptr, 0), -1);
  EXPECT_NE(qvtCommitTransaction(t), 0u);
}

// A large-object default is linked once a row; the check refuses a
// reference that names a file of another kind.
// A rolled-back column change rereads the table's header while other
// transactions open the table: their open reads the table's minimum
// isolation and locking without the table mutex (run under
// ThreadSanitizer, the reread's plain writes of the two raced it).
TEST(AddColumn, RolledBackBesideOpeners) {
  StoredDatabase db;
  const uint32_t id = createIntTable(db, 20);
  qvttest::keepOpen(db, id);
  std::atomic<bool> done{false};
  std::atomic<int> opened{0};
  qvttest::Helper opener([&](qvttest::Helper&) {
    while (!done.load()) {
      QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
      if (qvtOpenTable(t, id, 0)) opened++;
      qvtRollbackTransaction(t);
    }
  });
  for (int round = 0; round < 60; ++round) {
    QVTTransaction* t = qvttest::beginExclusive(db);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qvtAddColumn(h, 4, 0, QVTStorageInRow, qvttest::kIntType, nullptr, 0), 1);
    qvtRollbackTransaction(t);
  }
  done = true;
  opener.join();
  EXPECT_GT(opened.load(), 0);
  QVTTransaction* t = qvttest::beginExclusive(db);
  QVTTableHandle* h = qvtOpenTable(t, id, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->layout->columnCount, 1u);
  qvtRollbackTransaction(t);
}

TEST(AddColumn, LargeObjectDefaultIsLinkedByEveryRow) {
  StoredDatabase db;
  const uint32_t id = createIntTable(db, 40);
  QVTTransaction* t = qvttest::beginExclusive(db);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  QVTBlobRef ref;
  ASSERT_TRUE(qvtWriteBlob(t, 0, &ref, "a default object", 16, 0));
  // The table's own file, with its true stamp and size, is no large object.
  const std::vector<uint8_t> forged = qvttest::forgedReference(db.database, int32_t(id));
  EXPECT_EQ(qvtAddColumn(h, 12, 0, QVTStorageInRow, qvttest::kBlobType, forged.data(), 12), -1);
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorBadBlobRef));
  EXPECT_FALSE(qvtTransactionOk(t));
  qvtRollbackTransaction(t);

  t = qvttest::beginExclusive(db);
  h = qvtOpenTable(t, id, 1);
  ASSERT_TRUE(qvtWriteBlob(t, 0, &ref, "a default object", 16, 0));
  ASSERT_EQ(qvtAddColumn(h, 12, 0, QVTStorageInRow, qvttest::kBlobType, ref.bytes, 12), 1);
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  IOFile* f = IOOpenFile(db.database->system, qvtBlobRefFile(&ref));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(IOFileLinkCount(f), 40);
  IOCloseFile(f);
  EXPECT_EQ(qvttest::headerWord(db, id, kQVHeaderLargeObjectBytes), 16u);
  t = qvttest::beginExclusive(db);
  QVTRow* row = qvtFetchRow(qvtOpenTable(t, id, 0), 39);
  ASSERT_NE(row, nullptr);
  uint32_t length = 0;
  const uint8_t* value = qvtGetColumnValue(row, 1, &length);
  ASSERT_EQ(length, 12u);
  EXPECT_EQ(memcmp(value, ref.bytes, 12), 0);
  qvtReleaseRow(row);
  qvtRollbackTransaction(t);
}

// A large-object default of a stored table moves into the table's
// large-object disk zone and takes the table file's own cipher, and still
// reads its bytes through every row.
TEST(AddColumn, LargeObjectDefaultFollowsTheTable) {
  struct Case {
    const char* name;
    uint16_t blobZone;
    int tableCipher;  // a cipher kind of the table file's own, 0 for none
  };
  const Case cases[] = {{"zone", 1, kscKindNone}, {"cipher", 0, kscKindXOR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredDatabase db;
    char* message = nullptr;
    IODiskZone* zone = IOCreateDiskZone(db.database->system, "SECOND", 1, &message);
    ASSERT_NE(zone, nullptr) << (message ? message : "");
    ASSERT_TRUE(IODiskZoneAddPartition(zone, 0, &message)) << (message ? message : "");
    QVTTransaction* t = qvttest::beginExclusive(db);
    QVTRowLayout* l = qvtNewRowLayout(1, 0);
    qvtSetLayoutColumn(l, 0, 4, 0, QVTStorageInRow, qvttest::kIntType);
    QVTTableHandle* h = qvtCreateTable(t, l, 0, 0, 0, c.blobZone, 0);
    ASSERT_NE(h, nullptr);
    const uint32_t id = h->tableId;
    for (uint32_t i = 0; i < 3; ++i) qvtReleaseRow(qvtInsertRow(h));
    if (c.tableCipher) {
      ASSERT_EQ(IOSetFileCipher(h->physical->file, c.tableCipher, 0, nullptr, nullptr), 1);
    }
    ASSERT_EQ(qvtCommitTransaction(t), 0u);

    t = qvttest::beginExclusive(db);
    h = qvtOpenTable(t, id, 1);
    QVTBlobRef ref;
    ASSERT_TRUE(qvtWriteBlob(t, 0, &ref, "follows the table", 17, 0));
    ASSERT_EQ(qvtAddColumn(h, 12, 0, QVTStorageInRow, qvttest::kBlobType, ref.bytes, 12), 1);
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
    db.reopen();
    IOFile* f = IOOpenFile(db.database->system, qvtBlobRefFile(&ref));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(IOFileDiskZone(f), c.blobZone);
    EXPECT_EQ(IOFileCipherKind(f), c.tableCipher);
    IOCloseFile(f);
    t = qvttest::beginExclusive(db);
    QVTRow* row = qvtFetchRow(qvtOpenTable(t, id, 0), 2);
    ASSERT_NE(row, nullptr);
    uint32_t length = 0;
    const uint8_t* stored = qvtGetColumnValue(row, 1, &length);
    ASSERT_EQ(length, 12u);
    QVTBlobRef rowRef;
    memcpy(rowRef.bytes, stored, 12);
    uint8_t* bytes = qvtReadBlob(t, &rowRef);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), qvtBlobRefLength(&rowRef)), "follows the table");
    free(bytes);
    qvtReleaseRow(row);
    qvtRollbackTransaction(t);
  }
}

// Dropping a column closes the rows up over it; what the column kept in
// the value store goes.
struct DropCase {
  uint32_t column;
  // Row i's text without the column: "i:" + the kept values.
  std::string (*row)(uint32_t i);
};

std::string groupText(uint32_t i) {
  std::string g = qvttest::groupOf(i);
  g.resize(20, '\0');
  return g;
}

TEST(DropColumn, RowsCloseUpOverTheColumn) {
  const std::vector<DropCase> cases = {
      {0, [](uint32_t i) { return std::to_string(i) + ":" + qvttest::nameOf(i) + "|" + groupText(i); }},
      {1, [](uint32_t i) { return std::to_string(i) + ":" + std::to_string(i) + "|" + groupText(i); }},
      {2, [](uint32_t i) { return std::to_string(i) + ":" + std::to_string(i) + "|" + qvttest::nameOf(i); }},
  };
  constexpr uint32_t kRows = 600, kStep = 7;
  for (const DropCase& c : cases) {
    SCOPED_TRACE("column " + std::to_string(c.column));
    StoredDatabase db;
    const uint32_t id = db.createTable(kRows);
    qvttest::deleteEvery(db, id, kRows, kStep);
    QVTTransaction* t = qvttest::beginExclusive(db);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    uint32_t before[9] = {}, after[9] = {};
    qvtdGetCacheParameters(qvptValueStore(h->physical), before);
    ASSERT_TRUE(qvtDropColumn(h, c.column));
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < kRows; ++i)
      if (i % kStep != 0) expected.push_back(c.row(i));
    EXPECT_EQ(qvttest::scanAllCommitted(db, id), expected);
    t = qvttest::beginExclusive(db);
    h = qvtOpenTable(t, id, 1);
    qvtdGetCacheParameters(qvptValueStore(h->physical), after);
    // The names were stored one a row, the groups shared by five values.
    const uint32_t live = kRows - (kRows + kStep - 1) / kStep;
    const uint32_t released[] = {0, live, 5};
    EXPECT_EQ(before[5] - after[5], released[c.column]);
    // The table takes rows of its new shape.
    QVTRow* row = qvtInsertRow(h);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(qvtRowId(row), 0u);
    qvtReleaseRow(row);
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
    db.reopen();
    expected.insert(expected.begin(), "0:NULL|NULL");
    EXPECT_EQ(qvttest::scanAllCommitted(db, id), expected);
  }
}

int32_t compareInts(uint32_t, int32_t, const void* a, uint32_t, const void* b, uint32_t) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  const auto x = int32_t(load_be32(static_cast<const uint8_t*>(a)));
  const auto y = int32_t(load_be32(static_cast<const uint8_t*>(b)));
  return x < y ? -1 : x > y ? 1 : 0;
}

// An index keyed on a column after the dropped one follows it to its new
// number: the walk in key order reads the same keys, and the check passes,
// also after reopening.
TEST(DropColumn, IndexKeysFollowTheirColumn) {
  StoredDatabase db;
  qvtSetCompareFunction(db.database, compareInts);
  QVTTransaction* t = qvttest::beginExclusive(db);
  QVTRowLayout* l = qvtNewRowLayout(3, 0);
  qvtSetLayoutColumn(l, 0, 4, 0, QVTStorageInRow, qvttest::kIntType);
  qvtSetLayoutColumn(l, 1, 20, 1, QVTStorageInRow, qvttest::kVarcharType);
  qvtSetLayoutColumn(l, 2, 4, 0, QVTStorageInRow, qvttest::kIntType);
  QVTTableHandle* h = qvtCreateTable(t, l, 0, 0, 0, 0, 0);
  ASSERT_NE(h, nullptr);
  const uint32_t id = h->tableId;
  QVPhysicalTable* p = h->physical;
  qvptLock(p);
  QVTableIndex* set = qvixCreate(qvtStorageTransaction(t), 0, p, 0);
  ASSERT_NE(set, nullptr);
  const uint32_t key = 2;
  ASSERT_NE(qvixAddIndex(qvtStorageTransaction(t), 0, set, 1, 1, &key, 0), nullptr);
  p->indexSet = set;
  p->indexFile = qvixFileNumber(set);
  qvptMarkStructureChanged(p);
  qvptUnlock(p);
  ASSERT_EQ(qvtCommitTransaction(t), 0u);

  t = qvttest::beginExclusive(db);
  h = qvtOpenTable(t, id, 1);
  std::vector<std::pair<int32_t, uint32_t>> expected;
  for (uint32_t i = 0; i < 200; ++i) {
    QVTRow* row = qvtInsertRow(h);
    const std::string number = intBytes(i), name = "name " + std::to_string(i);
    const int32_t k = int32_t((i * 7919) % 150) - 75;
    const std::string keyBytes = intBytes(uint32_t(k));
    ASSERT_TRUE(qvtSetColumnValue(row, 0, number.data(), 4));
    ASSERT_TRUE(qvtSetColumnValue(row, 1, name.data(), uint32_t(name.size())));
    ASSERT_TRUE(qvtSetColumnValue(row, 2, keyBytes.data(), 4));
    expected.emplace_back(k, qvtRowId(row));
    qvtReleaseRow(row);
  }
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  std::sort(expected.begin(), expected.end());

  t = qvttest::beginExclusive(db);
  ASSERT_TRUE(qvtDropColumn(qvtOpenTable(t, id, 1), 1));
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "reopened" : "committed");
    t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    p = qvtOpenTable(t, id, 0)->physical;
    qvptLock(p);
    QVIndexMember* member = qvptFirstIndex(p);
    ASSERT_NE(member, nullptr);
    ASSERT_EQ(qvixColumnCount(member), 1u);
    EXPECT_EQ(qvixColumns(member)[0], 1u);
    QVIndexCursor* c = qvptOpenIndexCursor(nullptr, p, 1, 0);
    ASSERT_NE(c, nullptr);
    std::vector<std::pair<int32_t, uint32_t>> walked;
    ASSERT_TRUE(qvptPositionIndexCursor(c, 0, nullptr, 0));
    for (uint32_t r = qvptIndexCursorCurrent(c, 0); r != kQVIndexNoRow; r = qvptIndexCursorNext(c)) {
      QVPhysicalRow* row = qvptIndexCursorRow(c);
      uint32_t length = 0;
      walked.emplace_back(int32_t(load_be32(qvptColumnValue(p, row, 1, &length))), r);
      qvptReleasePhysicalRow(p, row, 0);
    }
    qvptCloseIndexCursor(c, 0);
    qvptUnlock(p);
    EXPECT_EQ(walked, expected);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(qvptCheckIndexes(p));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    qvtRollbackTransaction(t);
    db.reopen();
    qvtSetCompareFunction(db.database, compareInts);
  }
}

// Dropping the only large-object column takes one link from each file a
// row referred to: a file only these rows linked goes at commit, one that
// another table links stays. A rollback keeps every file.
TEST(DropColumn, OnlyLargeObjectColumnUnlinksItsFiles) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    StoredDatabase db;
    const uint32_t id = db.createTable(10, true);
    const uint32_t other = db.createTable(1, true);
    QVTTransaction* t = qvttest::beginExclusive(db);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    QVTBlobRef shared;
    ASSERT_TRUE(qvtWriteBlob(t, 0, &shared, "shared by rows", 14, 0));
    std::vector<QVTBlobRef> own(5);
    for (uint32_t i = 0; i < 10; ++i) {
      QVTBlobRef* ref = &shared;
      if (i >= 5) {
        ref = &own[i - 5];
        const std::string v = "own object " + std::to_string(i);
        ASSERT_TRUE(qvtWriteBlob(t, 0, ref, v.data(), uint32_t(v.size()), 0));
      }
      QVTRow* row = qvtFetchRow(h, i);
      ASSERT_TRUE(qvtSetColumnValue(row, 3, ref->bytes, 12));
      qvtReleaseRow(row);
    }
    QVTRow* row = qvtFetchRow(qvtOpenTable(t, other, 1), 0);
    ASSERT_TRUE(qvtSetColumnValue(row, 3, shared.bytes, 12));
    qvtReleaseRow(row);
    ASSERT_EQ(qvtCommitTransaction(t), 0u);

    t = qvttest::beginExclusive(db);
    h = qvtOpenTable(t, id, 1);
    ASSERT_TRUE(qvtDropColumn(h, 3));
    if (commit) {
      ASSERT_EQ(qvtCommitTransaction(t), 0u);
    } else {
      qvtRollbackTransaction(t);
    }
    db.reopen();
    IOFile* f = IOOpenFile(db.database->system, qvtBlobRefFile(&shared));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(IOFileLinkCount(f), commit ? 1 : 6);
    IOCloseFile(f);
    for (const QVTBlobRef& ref : own) {
      f = IOOpenFile(db.database->system, qvtBlobRefFile(&ref));
      EXPECT_EQ(f != nullptr, !commit);
      if (f) IOCloseFile(f);
    }
    EXPECT_EQ(qvttest::layoutText(db, id).size(), commit ? 3u : 4u);
    EXPECT_EQ(qvttest::scanAllCommitted(db, id).size(), 10u);
  }
}

// Every change needs the table for itself.
enum class Change { add, drop, normalize, collation, type, size };
const Change kChanges[] = {Change::add, Change::drop, Change::normalize, Change::collation, Change::type,
                           Change::size};

bool run(QVTTableHandle* h, Change change) {
  switch (change) {
    case Change::add: return qvtAddColumn(h, 4, 0, QVTStorageInRow, qvttest::kIntType, nullptr, 0) >= 0;
    case Change::drop: return qvtDropColumn(h, 0);
    case Change::normalize: return qvtSetColumnNormalize(h, 1, 1);
    case Change::collation: return qvtSetColumnCollation(h, 2, 3);
    case Change::type: return qvtSetColumnType(h, 1, qvttest::kCharType);
    case Change::size: return qvtSetColumnSize(h, 1, 300);
  }
  return false;
}

// Outside mode 3 with discipline 1 or 2: 384, nothing changed.
TEST(ColumnChange, NeedsExclusiveUse) {
  struct Level {
    uint32_t isolation, discipline;
  };
  const Level levels[] = {{1, QVTDisciplineOptimistic},
                          {2, QVTDisciplineLocking},
                          {3, QVTDisciplineOptimistic},
                          {3, QVTDisciplineNoRowLocks}};
  StoredDatabase db;
  const uint32_t id = db.createTable(5);
  const std::vector<std::string> layout = qvttest::layoutText(db, id);
  for (const Level& level : levels) {
    for (Change change : kChanges) {
      SCOPED_TRACE("level " + std::to_string(level.isolation) + " discipline " + std::to_string(level.discipline) +
                   " change " + std::to_string(int(change)));
      QVTTransaction* t = db.begin(level.isolation, level.discipline);
      QVTTableHandle* h = qvtOpenTable(t, id, 1);
      ASSERT_NE(h, nullptr);
      EXPECT_FALSE(run(h, change));
      EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorNotExclusive));
      EXPECT_FALSE(qvtTransactionOk(t));
      qvtRollbackTransaction(t);
    }
  }
  EXPECT_EQ(qvttest::layoutText(db, id), layout);
}

// A row that another statement of the transaction still holds: 513, and
// the table keeps its shape. A selection that an in-core index keeps in its
// cache holds its rows for no statement: the change goes ahead.
TEST(ColumnChange, HeldRows) {
  struct Holder {
    const char* name;
    // Holds rows of the table; answers the row a statement holds, or null.
    QVTRow* (*hold)(QVTTableHandle* h);
    int32_t error;
  };
  const Holder holders[] = {
      {"a statement", [](QVTTableHandle* h) { return qvtFetchRow(h, 5); }, int32_t(QVTErrorRowsHeld)},
      {"a cached selection",
       [](QVTTableHandle* h) -> QVTRow* {
         qvtiCreateIndex(h);
         const uint32_t column = 2;
         QVTIncoreIndex* index = qvtiAddIndex(h, 1, 1, &column);
         QVTRowSet* set = qvtrsNew(h);
         for (uint32_t i = 0; i < 12; ++i) {
           QVTRow* row = qvtFetchRow(h, i);
           qvtrsAddRow(set, row);
           qvtReleaseRow(row);
         }
         const QVTKeyItem key{"group 1", 7};
         qvtiSelectCacheStore(index, QVTEqual, 1, &key, set);
         qvtrsRelease(set);
         return nullptr;
       },
       0},
  };
  for (const Holder& holder : holders) {
    for (Change change : {Change::add, Change::drop}) {
      SCOPED_TRACE(std::string(holder.name) + " " + std::to_string(int(change)));
      StoredDatabase db;
      const uint32_t id = db.createTable(20);
      QVTTransaction* t = qvttest::beginExclusive(db);
      QVTTableHandle* h = qvtOpenTable(t, id, 1);
      QVTRow* changed = qvtFetchRow(h, 4);
      qvttest::fillRow(changed, 44);
      qvtReleaseRow(changed);
      QVTRow* held = holder.hold(h);
      EXPECT_EQ(run(h, change), holder.error == 0);
      EXPECT_EQ(qvtErrorCode(t), holder.error);
      EXPECT_EQ(qvtTransactionOk(t), holder.error == 0);
      EXPECT_EQ(h->layout->columnCount, holder.error ? 3u : change == Change::add ? 4u : 2u);
      if (held) {
        EXPECT_EQ(qvttest::rowText(held), qvttest::expectedText(5));
        qvtReleaseRow(held);
      }
      std::vector<std::string> rows = qvttest::scanAll(t, id);
      ASSERT_EQ(rows.size(), 20u);
      // The row changed and let go before the change was written back.
      EXPECT_NE(rows[4].find(qvttest::nameOf(44)), std::string::npos) << rows[4];
      qvtRollbackTransaction(t);
      EXPECT_EQ(qvttest::scanAllCommitted(db, id), qvttest::expectedRows(20, 0));
    }
  }
}

// The in-place edits: what each answers, the layout it leaves after a
// commit (also after reopening) and after a rollback, and the rows read
// the same either way.
struct EditCase {
  const char* name;
  Change change;
  bool ok;
  int32_t error;
  uint32_t column;
  const char* committed;  // the column's layout text after a commit
};

TEST(ColumnChange, InPlaceEdits) {
  const EditCase cases[] = {
      {"collation", Change::collation, true, 0, 2, "9/20/0/1/3"},
      {"type", Change::type, true, 0, 1, "9/100/1/2/-1"},
      {"size of a varying out-of-line column", Change::size, true, 0, 1, "10/300/1/2/-1"},
      {"storage kind", Change::normalize, true, 0, 1, "10/100/1/1/-1"},
  };
  for (const EditCase& c : cases) {
    for (bool commit : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (commit ? " committed" : " rolled back"));
      StoredDatabase db;
      const uint32_t id = db.createTable(30);
      const std::vector<std::string> before = qvttest::layoutText(db, id);
      std::vector<std::string> expected = before;
      if (commit) expected[c.column] = c.committed;
      QVTTransaction* t = qvttest::beginExclusive(db);
      QVTTableHandle* h = qvtOpenTable(t, id, 1);
      EXPECT_EQ(run(h, c.change), c.ok);
      EXPECT_EQ(qvtErrorCode(t), c.error);
      if (commit) {
        ASSERT_EQ(qvtCommitTransaction(t), 0u);
      } else {
        qvtRollbackTransaction(t);
      }
      EXPECT_EQ(qvttest::layoutText(db, id), expected);
      db.reopen();
      EXPECT_EQ(qvttest::layoutText(db, id), expected);
      EXPECT_EQ(qvttest::scanAllCommitted(db, id).size(), 30u);
    }
  }
}

// Edits the layout cannot take are refused and change nothing.
TEST(ColumnChange, RefusedEdits) {
  struct Refused {
    const char* name;
    std::function<bool(QVTTableHandle*)> edit;
    int32_t error;
  };
  const Refused cases[] = {
      {"size of a column kept in the row", [](QVTTableHandle* h) { return qvtSetColumnSize(h, 0, 8); }, 0},
      {"size of a fixed out-of-line column", [](QVTTableHandle* h) { return qvtSetColumnSize(h, 2, 8); }, 0},
      {"storage kind of a column kept in the row",
       [](QVTTableHandle* h) { return qvtSetColumnNormalize(h, 0, 1); }, int32_t(QVTErrorStorageKind)},
      {"INT made a BLOB", [](QVTTableHandle* h) { return qvtSetColumnType(h, 0, qvttest::kBlobType); }, 0},
      {"BLOB made an INT", [](QVTTableHandle* h) { return qvtSetColumnType(h, 3, qvttest::kIntType); }, 0},
      {"unknown type code", [](QVTTableHandle* h) { return qvtSetColumnType(h, 0, 26); }, 0},
      {"column past the count", [](QVTTableHandle* h) { return qvtSetColumnCollation(h, 4, 1); }, 0},
      {"drop past the count", [](QVTTableHandle* h) { return qvtDropColumn(h, 4); }, 0},
  };
  StoredDatabase db;
  const uint32_t id = db.createTable(3, true);
  const std::vector<std::string> layout = qvttest::layoutText(db, id);
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    QVTTransaction* t = qvttest::beginExclusive(db);
    EXPECT_FALSE(c.edit(qvtOpenTable(t, id, 1)));
    EXPECT_EQ(qvtErrorCode(t), c.error);
    ASSERT_EQ(qvtCommitTransaction(t), c.error ? uint32_t(c.error) : 0u);
    EXPECT_EQ(qvttest::layoutText(db, id), layout);
  }
}

// A cancel during the rewrite: 477, the transaction doomed; its rollback
// leaves the old layout and every row, also after reopening, and in the
// table's record that stays open in between. The cancel is seen after the
// first slot rewritten, so the rewrite stops half-way.
TEST(ColumnChange, CancelledRewriteRollsBack) {
  for (Change change : {Change::add, Change::drop}) {
    SCOPED_TRACE(int(change));
    constexpr uint32_t kRows = 3000;
    StoredDatabase db;
    const uint32_t id = db.createTable(kRows);
    qvttest::keepOpen(db, id);
    const std::vector<std::string> layout = qvttest::layoutText(db, id);
    int32_t cancel = 0;
    QVTTransaction* t = qvttest::beginExclusive(db, &cancel);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    ASSERT_NE(h, nullptr);
    cancel = 1;
    EXPECT_FALSE(run(h, change));
    EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorCancelled));
    EXPECT_FALSE(qvtTransactionOk(t));
    EXPECT_EQ(qvtCommitTransaction(t), uint32_t(QVTErrorCancelled));
    EXPECT_EQ(qvttest::layoutText(db, id), layout);
    EXPECT_EQ(qvttest::scanAllCommitted(db, id), qvttest::expectedRows(kRows, 0));
    db.reopen();
    EXPECT_EQ(qvttest::layoutText(db, id), layout);
    EXPECT_EQ(qvttest::scanAllCommitted(db, id), qvttest::expectedRows(kRows, 0));
  }
}

// A rewrite that meets a full disk (partition 0 cut to a few blocks) stops
// and fails the transaction as "disk full"; the rollback leaves the table
// as it was, and the same change, tried again with room, commits.
TEST(ColumnChange, RewriteOnAFullDiskCanBeTriedAgain) {
  struct Case {
    const char* name;
    bool intTable;  // no value store yet: an out-of-line column makes one
    std::function<bool(QVTTableHandle*)> change;
  } cases[] = {
      {"add in the row", false, [](QVTTableHandle* h) { return run(h, Change::add); }},
      {"drop", false, [](QVTTableHandle* h) { return run(h, Change::drop); }},
      {"add out of line", true,
       [](QVTTableHandle* h) {
         return qvtAddColumn(h, 40, 1, QVTStorageSeparate, qvttest::kVarcharType, "stored apart", 12) >= 0;
       }},
  };
  constexpr uint32_t kRows = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredDatabase db;
    const uint32_t id = c.intTable ? createIntTable(db, kRows) : db.createTable(kRows);
    qvttest::keepOpen(db, id);
    const std::vector<std::string> layout = qvttest::layoutText(db, id);
    const std::vector<std::string> rows = qvttest::scanAllCommitted(db, id);
    auto setRoom = [&](uint64_t room) {
      KSMutexGuard guard(db.database->system->mutex);
      IOPartition* zero = ioSystemPartition(db.database->system, 0);
      ASSERT_TRUE(IOPSetCapacity(zero, IOPUsedEnd(zero) + room));
    };
    setRoom(2);
    QVTTransaction* t = qvttest::beginExclusive(db);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(c.change(h));
    EXPECT_EQ(qvtTransactionFailure(t), uint32_t(QVTErrorDiskFull));
    EXPECT_EQ(qvtCommitTransaction(t), uint32_t(QVTErrorDiskFull));
    EXPECT_EQ(qvttest::layoutText(db, id), layout);
    EXPECT_EQ(qvttest::scanAllCommitted(db, id), rows);

    setRoom(1u << 20);
    t = qvttest::beginExclusive(db);
    h = qvtOpenTable(t, id, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(c.change(h));
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
    EXPECT_NE(qvttest::layoutText(db, id), layout);
    db.reopen();
    EXPECT_NE(qvttest::layoutText(db, id), layout);
    EXPECT_EQ(qvttest::scanAllCommitted(db, id).size(), rows.size());
  }
}

}  // namespace
