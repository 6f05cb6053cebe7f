// Helpers of the column-change tests: the sales tables of StoredTable.h,
// read whole with any number of columns, and the stored header words.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "QVPhysicalTable.h"
#include "QVTColumnChange.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "StoredTable.h"

namespace qvttest {

// A value as the tests compare it: "NULL", an INT as its number, other
// bytes as they are (padding included).
inline std::string valueText(QVTRow* row, uint32_t column, uint32_t type) {
  uint32_t length = 0;
  const uint8_t* v = qvtGetColumnValue(row, column, &length);
  if (!v) return "NULL";
  if (type == kIntType) return std::to_string(load_be32(v));
  return std::string(reinterpret_cast<const char*>(v), length);
}

// Every live row as "id:v0|v1|...", in scan order, each column read as its
// layout's type says.
inline std::vector<std::string> scanAll(QVTTransaction* t, uint32_t id) {
  std::vector<std::string> rows;
  QVTTableHandle* h = qvtOpenTable(t, id, 0);
  EXPECT_NE(h, nullptr);
  if (!h) return rows;
  QVTScan scan;
  for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
    std::string text = std::to_string(qvtRowId(row)) + ":";
    for (uint32_t c = 0; c < h->layout->columnCount; ++c)
      text += (c ? "|" : "") + valueText(row, c, h->layout->columns[c].type);
    rows.push_back(text);
    qvtReleaseRow(row);
  }
  return rows;
}

inline std::vector<std::string> scanAllCommitted(StoredDatabase& db, uint32_t id) {
  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  std::vector<std::string> rows = scanAll(t, id);
  qvtRollbackTransaction(t);
  return rows;
}

// The committed layout of a table: "type/size/varying/storage/collation" a column.
inline std::vector<std::string> layoutText(StoredDatabase& db, uint32_t id) {
  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  QVTTableHandle* h = qvtOpenTable(t, id, 0);
  std::vector<std::string> columns;
  for (uint32_t c = 0; h && c < h->layout->columnCount; ++c) {
    const QVTLayoutColumn& col = h->layout->columns[c];
    columns.push_back(std::to_string(col.type) + "/" + std::to_string(col.size) + "/" + std::to_string(col.varying) +
                      "/" + std::to_string(col.storage) + "/" + std::to_string(col.collation));
  }
  qvtRollbackTransaction(t);
  return columns;
}

// A 32-bit word of the table file's committed header.
inline uint32_t headerWord(StoredDatabase& db, uint32_t id, uint32_t offset) {
  IOFile* f = IOOpenFile(db.database->system, int32_t(id));
  EXPECT_NE(f, nullptr);
  if (!f) return 0;
  uint8_t word[4] = {};
  EXPECT_TRUE(IORead(f, offset, word, 4));
  IOCloseFile(f);
  return load_be32(word);
}

// The exclusive-use transaction every column change needs.
inline QVTTransaction* beginExclusive(StoredDatabase& db, const int32_t* cancel = nullptr) {
  return db.begin(3, QVTDisciplineLocking, cancel);
}

// Keeps the table's physical record open between transactions, so that
// what a rollback leaves in memory is what the next transaction reads.
inline void keepOpen(StoredDatabase& db, uint32_t id) {
  QVTTransaction* t = beginExclusive(db);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(qvtConnectTable(h, 1));
  qvtLockHandle(h);
  qvptSetKeepOpen(h->physical, 1);
  qvtUnlockHandle(h);
  h->changed = 1;
  t->changed = 1;
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
}

// Deletes the rows whose id is a multiple of step (leaving free slots).
inline void deleteEvery(StoredDatabase& db, uint32_t id, uint32_t count, uint32_t step) {
  QVTTransaction* t = beginExclusive(db);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_NE(h, nullptr);
  for (uint32_t i = 0; i < count; i += step) {
    QVTRow* row = qvtFetchRow(h, i);
    ASSERT_NE(row, nullptr) << i;
    ASSERT_TRUE(qvtMarkRowDeleted(row));
    qvtReleaseRow(row);
  }
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
}

// The rows of createTable(count) after deleteEvery(step), as scanAll reads
// them, with extra column texts appended.
inline std::vector<std::string> expectedRows(uint32_t count, uint32_t step, const std::string& extra = "") {
  std::vector<std::string> rows;
  for (uint32_t i = 0; i < count; ++i)
    if (step == 0 || i % step != 0) rows.push_back(expectedEntry(i) + extra);
  return rows;
}

}  // namespace qvttest
