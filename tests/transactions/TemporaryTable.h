// A transaction of a chosen isolation level with one in-core temporary
// table of INT columns, for the row set and in-core index tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "KSByteOrder.h"
#include "QVTDatabase.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "TestDatabase.h"

namespace qvttest {

// Byte order: NULL first, then unsigned bytes, then the shorter first.
inline int32_t compareBytes(uint32_t, int32_t, const void* a, uint32_t aLength, const void* b, uint32_t bLength) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  const int c = memcmp(a, b, std::min(aLength, bLength));
  if (c != 0) return c < 0 ? -1 : 1;
  return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

inline uint32_t rowRetains(const QVTRow* row) { return row->flags >> QVTRowRetainShift; }

class TemporaryTable {
 public:
  // Isolation 1 gives mode 2, 3 with discipline 2 mode 3, 4 mode 4.
  explicit TemporaryTable(uint32_t isolation = 1, uint32_t discipline = 0, uint32_t columns = 2) {
    database = qvtNewDatabase(storage_.system, QVTAccessReadWrite);
    qvtSetCompareFunction(database, compareBytes);
    const uint32_t access = isolation == 4 ? QVTAccessReadOnly : QVTAccessReadWrite;
    transaction = qvtBeginTransaction(database, isolation, access, discipline, &cancel, nullptr);
    EXPECT_NE(transaction, nullptr);
    QVTRowLayout* layout = qvtNewRowLayout(columns, 0);
    for (uint32_t i = 0; i < columns; i++) qvtSetLayoutColumn(layout, i, 4, 0, QVTStorageInRow, 2);
    table = qvtCreateTable(transaction, layout, 1, 0xFFFF, 0xFFFF, -1, -1);
    EXPECT_NE(table, nullptr);
  }
  ~TemporaryTable() {
    if (transaction) qvtRollbackTransaction(transaction);
    qvtReleaseDatabase(database);
  }
  // A new row holding the values in its first columns, still retained once.
  QVTRow* insert(std::initializer_list<uint32_t> values) {
    QVTRow* row = qvtInsertRow(table);
    uint32_t column = 0;
    for (uint32_t v : values) {
      uint8_t bytes[4];
      store_be32(bytes, v);
      EXPECT_TRUE(qvtSetColumnValue(row, column++, bytes, 4));
    }
    return row;
  }
  // count rows holding 0, 1, ... in column 0; each keeps one reference.
  std::vector<QVTRow*> rows(uint32_t count) {
    std::vector<QVTRow*> made;
    for (uint32_t i = 0; i < count; i++) made.push_back(insert({i}));
    return made;
  }

  int32_t cancel = 0;
  QVTDatabase* database = nullptr;
  QVTTransaction* transaction = nullptr;
  QVTTableHandle* table = nullptr;

 private:
  StorageFile storage_;
};

}  // namespace qvttest
