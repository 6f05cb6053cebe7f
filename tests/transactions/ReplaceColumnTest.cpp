// A column replaced by a converted copy in one rewrite: the new column
// ends last with each row's converted value, the other columns, NULLs and
// free slots as they were, whether the rows grow or shrink; a converter
// refusal while checking changes nothing, one half-way through the
// rewrite dooms the transaction and its rollback leaves the table whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ColumnChangeTable.h"

namespace {

using qvttest::StoredDatabase;

constexpr uint32_t kSmallintType = 3, kLongType = 23;
constexpr uint32_t kRows = 2000, kStep = 7;

// Columns: 0 INT, 1 VARCHAR(12) in the row, 2 INT; every one kept in the
// row. Row i holds i, "n<i>" and 2i, with NULL in column 2 of every fifth
// row; every seventh row is deleted again, leaving free slots.
uint32_t createTable(StoredDatabase& db) {
  QVTTransaction* t = qvttest::beginExclusive(db);
  QVTRowLayout* l = qvtNewRowLayout(3, 0);
  qvtSetLayoutColumn(l, 0, 4, 0, QVTStorageInRow, qvttest::kIntType);
  qvtSetLayoutColumn(l, 1, 12, 1, QVTStorageInRow, qvttest::kVarcharType);
  qvtSetLayoutColumn(l, 2, 4, 0, QVTStorageInRow, qvttest::kIntType);
  QVTTableHandle* h = qvtCreateTable(t, l, 0, 0, 0, 0, 0);
  EXPECT_NE(h, nullptr);
  const uint32_t id = h ? h->tableId : 0;
  for (uint32_t i = 0; h && i < kRows; ++i) {
    QVTRow* row = qvtInsertRow(h);
    uint8_t a[4], c[4];
    store_be32(a, i);
    store_be32(c, 2 * i);
    const std::string name = "n" + std::to_string(i);
    EXPECT_TRUE(qvtSetColumnValue(row, 0, a, 4));
    EXPECT_TRUE(qvtSetColumnValue(row, 1, name.data(), uint32_t(name.size())));
    EXPECT_TRUE(qvtSetColumnValue(row, 2, i % 5 == 0 ? nullptr : c, 4));
    qvtReleaseRow(row);
  }
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  qvttest::deleteEvery(db, id, kRows, kStep);
  return id;
}

// A stored value as the test reads it: integers by their width, texts as
// they are.
std::string valueText(const uint8_t* v, uint32_t length, uint32_t type) {
  if (!v) return "NULL";
  if (type == kSmallintType) return std::to_string(int16_t(load_be16(v)));
  if (type == qvttest::kIntType) return std::to_string(int32_t(load_be32(v)));
  if (type == kLongType) return std::to_string(int64_t(load_be64(v)));
  return std::string(reinterpret_cast<const char*>(v), length);
}

std::vector<std::string> rowsOf(StoredDatabase& db, uint32_t id) {
  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  std::vector<std::string> rows;
  QVTTableHandle* h = qvtOpenTable(t, id, 0);
  QVTScan scan;
  for (QVTRow* row = h ? qvtFirstRow(&scan, h) : nullptr; row; row = qvtNextRow(&scan)) {
    std::string text = std::to_string(qvtRowId(row)) + ":";
    for (uint32_t c = 0; c < h->layout->columnCount; ++c) {
      uint32_t length = 0;
      const uint8_t* v = qvtGetColumnValue(row, c, &length);
      text += (c ? "|" : "") + valueText(v, length, h->layout->columns[c].type);
    }
    rows.push_back(text);
    qvtReleaseRow(row);
  }
  qvtRollbackTransaction(t);
  return rows;
}

// The converter of a case: reads the old bytes, answers the new ones;
// refuses the value refuse (an INT) when it is not negative.
struct Converter {
  Converter(uint32_t f, uint32_t t, int64_t r = -1) : from(f), to(t), refuse(r) {}
  uint32_t from, to;
  int64_t refuse;
  uint8_t out[12] = {};
  std::string text;
  uint32_t calls = 0;
  static int convert(void* argument, const uint8_t* v, uint32_t length, const uint8_t** result, uint32_t* resultLength) {
    auto* c = static_cast<Converter*>(argument);
    c->calls++;
    *result = nullptr;
    *resultLength = 0;
    if (!v) return 1;
    int64_t n = 0;
    if (c->from == qvttest::kIntType) n = int32_t(load_be32(v));
    if (c->from == qvttest::kIntType && n == c->refuse) return 0;
    if (c->to == kLongType) {
      store_be64(c->out, uint64_t(n));
      *resultLength = 8;
    } else if (c->to == kSmallintType) {
      store_be16(c->out, uint16_t(int16_t(n)));
      *resultLength = 2;
    } else {
      // Text to CHAR(4): cut.
      c->text.assign(reinterpret_cast<const char*>(v), length < 4 ? length : 4);
      *result = reinterpret_cast<const uint8_t*>(c->text.data());
      *resultLength = uint32_t(c->text.size());
      return 1;
    }
    *result = c->out;
    return 1;
  }
  QVColumnConverter converter() { return {this, convert}; }
};

// What row i reads after its column was replaced: the kept columns in
// order, the new one last.
std::vector<std::string> expected(uint32_t column) {
  std::vector<std::string> rows;
  for (uint32_t i = 0; i < kRows; ++i) {
    if (i % kStep == 0) continue;
    const std::string a = std::to_string(i), b = "n" + std::to_string(i);
    const std::string c = i % 5 == 0 ? "NULL" : std::to_string(2 * i);
    std::string charB = b.substr(0, 4);
    charB.resize(4, '\0');
    const std::string kept[3][2] = {{b, c}, {a, c}, {a, b}};
    const std::string replaced[3] = {a, charB, c};
    rows.push_back(std::to_string(i) + ":" + kept[column][0] + "|" + kept[column][1] + "|" + replaced[column]);
  }
  return rows;
}

TEST(ReplaceColumn, ConvertedColumnEndsLastInOneRewrite) {
  struct Case {
    const char* name;
    uint32_t column, size, varying, type;
  } cases[] = {
      {"INT to an 8-byte integer: rows grow", 0, 8, 0, kLongType},
      {"VARCHAR(12) to CHAR(4): rows shrink", 1, 4, 0, qvttest::kCharType},
      {"INT to a 2-byte integer: rows shrink", 2, 2, 0, kSmallintType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredDatabase db;
    const uint32_t id = createTable(db);
    QVTTransaction* t = qvttest::beginExclusive(db);
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    ASSERT_NE(h, nullptr);
    Converter converter{c.column == 1 ? qvttest::kVarcharType : qvttest::kIntType, c.type};
    ASSERT_TRUE(qvtCanReplaceColumn(h, c.column, c.size, c.varying, QVTStorageInRow, c.type));
    EXPECT_EQ(qvtCheckColumnValues(h, c.column, converter.converter()), 1);
    EXPECT_EQ(qvtReplaceColumn(h, c.column, c.size, c.varying, QVTStorageInRow, c.type, converter.converter()), 2);
    // Each row in use was converted twice (checked, then written), no free
    // slot at all.
    const uint32_t live = kRows - (kRows + kStep - 1) / kStep;
    EXPECT_EQ(converter.calls, 2 * live);
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
    EXPECT_EQ(rowsOf(db, id), expected(c.column));
    db.reopen();
    EXPECT_EQ(rowsOf(db, id), expected(c.column));
    // New rows take the new shape, in the first free slot.
    t = qvttest::beginExclusive(db);
    h = qvtOpenTable(t, id, 1);
    QVTRow* row = qvtInsertRow(h);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(qvtRowId(row), 0u);
    qvtReleaseRow(row);
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
    std::vector<std::string> withNew = expected(c.column);
    withNew.insert(withNew.begin(), "0:NULL|NULL|NULL");
    EXPECT_EQ(rowsOf(db, id), withNew);
  }
}

// A refusal while checking leaves the transaction whole and the table as
// it was; one half-way through the rewrite (a value the check passed)
// stops it as a cancel does, and the rollback leaves the table as it was.
TEST(ReplaceColumn, RefusalsLeaveTheTableAsItWas) {
  StoredDatabase db;
  const uint32_t id = createTable(db);
  qvttest::keepOpen(db, id);
  const std::vector<std::string> layout = qvttest::layoutText(db, id);
  const std::vector<std::string> rows = rowsOf(db, id);
  QVTTransaction* t = qvttest::beginExclusive(db);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_NE(h, nullptr);
  Converter refusing{qvttest::kIntType, kLongType, 1000};
  EXPECT_EQ(qvtCheckColumnValues(h, 0, refusing.converter()), 0);
  EXPECT_TRUE(qvtTransactionOk(t));
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_EQ(qvttest::layoutText(db, id), layout);
  EXPECT_EQ(rowsOf(db, id), rows);

  t = qvttest::beginExclusive(db);
  h = qvtOpenTable(t, id, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(qvtReplaceColumn(h, 0, 8, 0, QVTStorageInRow, kLongType, refusing.converter()), -1);
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorCancelled));
  EXPECT_EQ(qvtCommitTransaction(t), uint32_t(QVTErrorCancelled));
  EXPECT_EQ(qvttest::layoutText(db, id), layout);
  EXPECT_EQ(rowsOf(db, id), rows);
  db.reopen();
  EXPECT_EQ(qvttest::layoutText(db, id), layout);
  EXPECT_EQ(rowsOf(db, id), rows);
}

// Columns kept outside the row, and large objects, take the three steps
// (add, fill, drop) instead.
TEST(ReplaceColumn, OnlyColumnsInTheRow) {
  StoredDatabase db;
  const uint32_t sales = db.createTable(10, true);
  QVTTransaction* t = qvttest::beginExclusive(db);
  QVTTableHandle* h = qvtOpenTable(t, sales, 1);
  ASSERT_NE(h, nullptr);
  struct Case {
    uint32_t column, size, storage, type;
    bool can;
  } cases[] = {
      {0, 8, QVTStorageInRow, kLongType, true},
      {0, 40, QVTStorageSeparate, qvttest::kVarcharType, false},
      {1, 8, QVTStorageInRow, kLongType, false},
      {2, 20, QVTStorageInRow, qvttest::kCharType, false},
      {3, 8, QVTStorageInRow, kLongType, false},
      {0, QVTBlobRefSize, QVTStorageInRow, qvttest::kBlobType, false},
      {4, 8, QVTStorageInRow, kLongType, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qvtCanReplaceColumn(h, c.column, c.size, 0, c.storage, c.type), c.can)
        << c.column << " to type " << c.type;
  qvtRollbackTransaction(t);
}

}  // namespace
