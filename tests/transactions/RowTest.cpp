// Table handles and rows of in-core temporary tables: ids and the handle
// list, column values in the row image, the row map across releases, scans,
// deletes with cancelling, system extras and row comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "KSSparseArray.h"
#include "QVTDatabase.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "TestDatabase.h"

namespace {

// Data-type codes used below.
constexpr uint32_t kInt = 2, kChar = 9, kVarchar = 10, kLongInt = 23;

// Byte order: NULL first, then unsigned bytes, then the shorter first.
int32_t compareBytes(uint32_t, int32_t, const void* a, uint32_t aLength, const void* b, uint32_t bLength) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  const int c = memcmp(a, b, std::min(aLength, bLength));
  if (c != 0) return c < 0 ? -1 : 1;
  return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

struct Column {
  uint32_t size, varying, type;
  uint32_t storage = QVTStorageInRow;
};

class Rows : public testing::Test {
 protected:
  void SetUp() override {
    database_ = qvtNewDatabase(storage_.system, QVTAccessReadWrite);
    qvtSetCompareFunction(database_, compareBytes);
    transaction_ = qvtBeginTransaction(database_, 1, QVTAccessReadWrite, 0, &cancel_, nullptr);
  }
  void TearDown() override {
    if (transaction_) qvtRollbackTransaction(transaction_);
    qvtReleaseDatabase(database_);
  }
  QVTTableHandle* temporaryTable(const std::vector<Column>& columns, uint32_t extras = 0) {
    QVTRowLayout* layout = qvtNewRowLayout(uint32_t(columns.size()), extras);
    for (uint32_t i = 0; i < columns.size(); i++)
      qvtSetLayoutColumn(layout, i, columns[i].size, columns[i].varying, columns[i].storage, columns[i].type);
    return qvtCreateTable(transaction_, layout, 1, 0xFFFF, 0xFFFF, -1, -1);
  }
  // Inserts rows holding 0, 1, ... in an INT column, each released at once.
  void fill(QVTTableHandle* table, int count) {
    for (int i = 0; i < count; i++) {
      QVTRow* row = qvtInsertRow(table);
      uint8_t value[4];
      store_be32(value, uint32_t(i));
      EXPECT_TRUE(qvtSetColumnValue(row, 0, value, 4));
      qvtReleaseRow(row);
    }
  }
  std::vector<uint32_t> scan(QVTTableHandle* table) {
    std::vector<uint32_t> ids;
    QVTScan cursor;
    for (QVTRow* row = qvtFirstRow(&cursor, table); row; row = qvtNextRow(&cursor)) {
      ids.push_back(qvtRowId(row));
      qvtReleaseRow(row);
    }
    return ids;
  }

  qvttest::StorageFile storage_;
  QVTDatabase* database_ = nullptr;
  QVTTransaction* transaction_ = nullptr;
  int32_t cancel_ = 0;
};

TEST_F(Rows, TemporaryTablesCountDownAndSortAscending) {
  QVTTableHandle* first = temporaryTable({{4, 0, kInt}});
  QVTTableHandle* second = temporaryTable({{4, 0, kInt}});
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->tableId, 0x7FFFFFFFu);
  EXPECT_EQ(second->tableId, 0x7FFFFFFEu);
  EXPECT_EQ(transaction_->firstHandle, second);
  EXPECT_EQ(second->next, first);
  EXPECT_EQ(qvtOpenTable(transaction_, 0x7FFFFFFF, 0), first);
  EXPECT_EQ(qvtOpenTable(transaction_, 0x7FFFFFFE, 1), second);
  // No table file has the id: a clear error.
  EXPECT_EQ(qvtOpenTable(transaction_, 5, 0), nullptr);
  EXPECT_EQ(qvtErrorCode(transaction_), int32_t(QVTErrorTableNotOpened));
  EXPECT_EQ(first->attributes[0], QVTNewTableCacheMinimum);
  EXPECT_TRUE(qvtConnectTable(first, 1));  // nothing to connect
  EXPECT_TRUE(transaction_->changed);
}

TEST_F(Rows, ColumnValuesInTheRowImage) {
  QVTTableHandle* table = temporaryTable({{10, 0, kChar}, {4, 0, kInt}, {8, 0, kLongInt}, {6, 1, kVarchar}});
  QVTRow* row = qvtInsertRow(table);
  ASSERT_NE(row, nullptr);
  uint32_t length = 99;
  EXPECT_EQ(qvtGetColumnValue(row, 0, &length), nullptr);  // a new row is all NULL
  EXPECT_EQ(length, 0u);

  struct Case {
    const char* name;
    uint32_t column;
    std::string given;
    std::string stored;  // the value's bytes in the row
    uint32_t length;
  };
  const Case cases[] = {
      {"char(10), 3 bytes padded", 0, "abc", std::string("abc") + std::string(7, '\0'), 10},
      {"char(10), 12 bytes cut", 0, "abcdefghijkl", "abcdefghij", 10},
      {"int big-endian", 1, std::string("\x01\x02\x03\x04", 4), std::string("\x01\x02\x03\x04", 4), 4},
      {"longint big-endian", 2, std::string("\x00\x00\x00\x01\x00\x00\x00\x02", 8),
       std::string("\x00\x00\x00\x01\x00\x00\x00\x02", 8), 8},
      {"varchar(6), 2 bytes", 3, "hi", "hi", 2},
      {"varchar(6), cut", 3, "greetings", "greeti", 6},
  };
  const QVTRowLayout* layout = table->layout;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(qvtSetColumnValue(row, c.column, c.given.data(), uint32_t(c.given.size())));
    const uint8_t* value = qvtGetColumnValue(row, c.column, &length);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), c.stored.size()), c.stored);
    // The bytes lie at the column's offset of the image (after its length word).
    const QVTLayoutColumn& column = layout->columns[c.column];
    const uint8_t* image = value - column.offset - (column.varying ? 4 : 0);
    if (column.varying) {
      EXPECT_EQ(load_be32(image + column.offset), c.length);
    }
    EXPECT_EQ(image[(c.column + 1) / 8] & (0x80 >> ((c.column + 1) % 8)), 0);  // null bit clear
  }
  // NULL reads back as null with length 0.
  ASSERT_TRUE(qvtSetColumnValue(row, 3, nullptr, 5));
  EXPECT_EQ(qvtGetColumnValue(row, 3, &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(qvtColumnLength(row, 3), 0u);
  // A column past the layout reads as NULL and takes no value, never
  // reaching past the row image.
  for (uint32_t column : {4u, 0xFFFFFFFEu}) {
    length = 99;
    EXPECT_EQ(qvtGetColumnValue(row, column, &length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(qvtOldColumnValue(row, column), nullptr);
    EXPECT_FALSE(qvtSetColumnValue(row, column, "abcd", 4));
  }
  EXPECT_EQ(row->modified[0], 0xFFFFFFFFu);  // all ones for a new row
  qvtReleaseRow(row);
}

// An in-core table has no value store, yet its out-of-line columns hold
// values: each row owns them, and the sanitizer's leak check sees them go
// with the table.
TEST_F(Rows, OutOfLineValuesOfAnIncoreRow) {
  QVTTableHandle* table =
      temporaryTable({{100, 1, kVarchar, QVTStorageSeparate}, {6, 0, kChar, QVTStorageNormalized}, {4, 0, kInt}});
  ASSERT_NE(table, nullptr);
  QVTRow* row = qvtInsertRow(table);
  ASSERT_NE(row, nullptr);
  struct Case {
    const char* name;
    uint32_t column;
    std::string given;
    std::string stored;
  };
  const Case cases[] = {
      {"varchar(100)", 0, "hello", "hello"},
      {"varchar(100) replaced, cut", 0, std::string(150, 'x'), std::string(100, 'x')},
      {"varchar(100) empty is not NULL", 0, "", ""},
      {"char(6) padded", 1, "ab", std::string("ab\0\0\0\0", 6)},
      {"char(6) cut", 1, "abcdefgh", "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(qvtSetColumnValue(row, c.column, c.given.data(), uint32_t(c.given.size())));
    EXPECT_EQ(qvtErrorCode(transaction_), 0);
    uint32_t length = 99;
    const uint8_t* value = qvtGetColumnValue(row, c.column, &length);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), length), c.stored);
    EXPECT_EQ(qvtColumnLength(row, c.column), c.stored.size());
  }
  // NULL gives the value back; a value after it is new.
  ASSERT_TRUE(qvtSetColumnValue(row, 0, nullptr, 0));
  uint32_t length = 99;
  EXPECT_EQ(qvtGetColumnValue(row, 0, &length), nullptr);
  EXPECT_EQ(length, 0u);
  ASSERT_TRUE(qvtSetColumnValue(row, 0, "key", 3));
  // Comparisons and the in-core indexes read the value through its slot.
  const uint32_t column = 0;
  const QVTKeyItem equal{"key", 3}, greater{"kez", 3};
  EXPECT_TRUE(qvtCompareRow(row, QVTEqual, 1, &column, &equal, nullptr));
  EXPECT_TRUE(qvtCompareRow(row, QVTLess, 1, &column, &greater, nullptr));
  qvtReleaseRow(row);
  for (int i = 0; i < 3; i++) {
    QVTRow* more = qvtInsertRow(table);
    const std::string text = "row " + std::to_string(i);
    ASSERT_TRUE(qvtSetColumnValue(more, 0, text.data(), uint32_t(text.size())));
    qvtReleaseRow(more);
  }
  std::vector<std::string> texts;
  QVTScan cursor;
  for (QVTRow* r = qvtFirstRow(&cursor, table); r; r = qvtNextRow(&cursor)) {
    const uint8_t* v = qvtGetColumnValue(r, 0, &length);
    texts.emplace_back(reinterpret_cast<const char*>(v), length);
    qvtReleaseRow(r);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"key", "row 0", "row 1", "row 2"}));
}

TEST_F(Rows, ReleasedRowsStayInTheMapAndScan) {
  QVTTableHandle* table = temporaryTable({{4, 0, kInt}});
  EXPECT_EQ(scan(table), std::vector<uint32_t>{});
  fill(table, 3);
  EXPECT_EQ(kssaCount(table->rows), 3u);
  EXPECT_EQ(qvtRowCount(table), 3);
  EXPECT_EQ(scan(table), (std::vector<uint32_t>{0, 1, 2}));
  QVTRow* row = qvtFetchRow(table, 1);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(qvtFetchRow(table, 1), row);  // the same row while it is in the map
  qvtReleaseRow(row);
  EXPECT_TRUE(qvtMarkRowDeleted(row));
  qvtReleaseRow(row);
  EXPECT_EQ(qvtFetchRow(table, 1), nullptr);
  EXPECT_EQ(qvtFetchRow(table, 7), nullptr);
  EXPECT_EQ(scan(table), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(qvtRowCount(table), 2);
  EXPECT_EQ(qvtTestAndSetRow(table, 1), QVTTestSetDeleted);
}

TEST_F(Rows, ReleaseAndInsertMisuseIsFatal) {
  QVTTableHandle* table = temporaryTable({{4, 0, kInt}});
  fill(table, 1);
  QVTRow* row = qvtFetchRow(table, 0);
  qvtReleaseRow(row);
  EXPECT_DEATH(qvtReleaseRow(row), "qvtReleaseRow: Zero retain count");
  table->pendingRowId = 0;
  EXPECT_DEATH(qvtInsertRow(table), "qvtInsertRow: Insert of row in temporary table failed");
}

TEST_F(Rows, CompareRowTruthTable) {
  QVTTableHandle* table = temporaryTable({{1, 0, kChar}, {1, 0, kChar}});
  QVTRow* row = qvtInsertRow(table);
  qvtSetColumnValue(row, 0, "m", 1);
  qvtSetColumnValue(row, 1, "m", 1);
  const uint32_t columns[] = {0, 1};
  // The row's second value against "a" (row larger), "m" (equal), "z" (row smaller).
  const char* keys[] = {"a", "m", "z"};
  const bool expected[3][6] = {
      // <      <=     =      <>     >=     >
      {false, false, false, true, true, true},   // row larger
      {false, true, true, false, true, false},   // equal
      {true, true, false, true, false, false},   // row smaller
  };
  for (int k = 0; k < 3; k++)
    for (uint32_t code = 0; code <= QVTGreater; code++) {
      const QVTKeyItem items[] = {{"m", 1}, {keys[k], 1}};
      EXPECT_EQ(qvtCompareRow(row, code, 2, columns, items, nullptr), expected[k][code])
          << "key " << keys[k] << " code " << code;
    }
  // Code 3 on two columns: a first column that differs is never "not equal".
  const QVTKeyItem firstDiffers[] = {{"a", 1}, {"z", 1}};
  EXPECT_FALSE(qvtCompareRow(row, QVTNotEqual, 2, columns, firstDiffers, nullptr));
  // A NULL column is reported.
  qvtSetColumnValue(row, 1, nullptr, 0);
  int sawNull = 0;
  const QVTKeyItem items[] = {{"m", 1}, {"m", 1}};
  EXPECT_TRUE(qvtCompareRow(row, QVTLess, 2, columns, items, &sawNull));
  EXPECT_EQ(sawNull, 1);
  EXPECT_DEATH(qvtCompareRow(row, QVTEqual, 0, columns, items, nullptr), "Zero count in qvtCompareRow");
  qvtReleaseRow(row);
}

TEST_F(Rows, CancelStopsDeleteRowsAndCommitRollsBack) {
  QVTTableHandle* table = temporaryTable({{4, 0, kInt}});
  fill(table, 10000);
  cancel_ = 1;
  EXPECT_FALSE(qvtDeleteRows(table, nullptr));
  EXPECT_EQ(qvtRowCount(table), 9999);  // stopped after the current row
  EXPECT_EQ(qvtTransactionFailure(transaction_), QVTErrorCancelled);
  EXPECT_EQ(qvtCommitTransaction(transaction_), QVTErrorCancelled);
  transaction_ = nullptr;
}

TEST_F(Rows, DeleteRowsEmptiesTheTable) {
  QVTTableHandle* table = temporaryTable({{4, 0, kInt}});
  fill(table, 20);
  EXPECT_TRUE(qvtDeleteRows(table, nullptr));
  EXPECT_EQ(qvtRowCount(table), 0);
  EXPECT_EQ(scan(table), std::vector<uint32_t>{});
  EXPECT_EQ(kssaCount(table->rows), 20u);  // deleted rows stay until the end
  EXPECT_EQ(qvtCommitTransaction(transaction_), 0u);
  transaction_ = nullptr;
}

TEST_F(Rows, SystemExtras) {
  QVTTableHandle* table = temporaryTable({{4, 0, kInt}}, 2);
  QVTRow* row = qvtInsertRow(table);
  EXPECT_TRUE(qvtSetRowExtra(row, 1, 0xA1B2C3D4));
  EXPECT_TRUE(qvtSetRowExtra(row, 2, 7));  // past the count: ignored
  EXPECT_EQ(qvtRowExtra(row, 1), 0xA1B2C3D4u);
  EXPECT_EQ(qvtRowExtra(row, 0), 0u);
  EXPECT_EQ(qvtRowExtra(row, 2), 0u);
  EXPECT_EQ(qvtRowExtra(nullptr, 0), 0u);
  // Big-endian after the bitmap.
  const uint8_t* image = qvtColumnValue(row, 0);
  EXPECT_EQ(image, nullptr);  // the INT is still NULL
  qvtReleaseRow(row);
}

TEST_F(Rows, HandlesEndWithTheirTransaction) {
  // A committed and a rolled-back transaction both free their tables' rows
  // and layouts (AddressSanitizer reports what is left).
  QVTTableHandle* kept = temporaryTable({{4, 0, kInt}});
  fill(kept, 5);
  QVTRow* held = qvtFetchRow(kept, 2);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(qvtCommitTransaction(transaction_), 0u);
  transaction_ = qvtBeginTransaction(database_, 1, QVTAccessReadWrite, 0, nullptr, nullptr);
  fill(temporaryTable({{4, 0, kInt}}), 5);
  qvtRollbackTransaction(transaction_);
  transaction_ = nullptr;
}

}  // namespace
