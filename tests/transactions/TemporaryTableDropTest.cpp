// Dropping an in-core temporary table before its transaction ends: the
// handle leaves the transaction's list with its rows and indexes, so a long
// transaction that makes and drops many tables keeps a short list; a stored
// table or a handle already gone is refused; the transaction still ends
// cleanly afterwards.
#include <gtest/gtest.h>

#include "KSByteOrder.h"
#include "QVTIncoreIndex.h"
#include "QVTRowSet.h"
#include "TemporaryTable.h"

namespace {

using qvttest::TemporaryTable;

int handles(const QVTTransaction* transaction) {
  int n = 0;
  for (const QVTTableHandle* h = transaction->firstHandle; h; h = h->next) n++;
  return n;
}

QVTTableHandle* newTable(QVTTransaction* transaction) {
  QVTRowLayout* layout = qvtNewRowLayout(1, 0);
  qvtSetLayoutColumn(layout, 0, 4, 0, QVTStorageInRow, 2);
  return qvtCreateTable(transaction, layout, 1, 0xFFFF, 0xFFFF, -1, -1);
}

void fill(QVTTableHandle* table, uint32_t rows) {
  const uint32_t column[] = {0};
  ASSERT_EQ(qvtCreateIndex(table, 1, 1, column, 0, 0, 0, 0, nullptr, nullptr, nullptr), 1);
  for (uint32_t i = 0; i < rows; i++) {
    QVTRow* row = qvtInsertRow(table);
    uint8_t bytes[4];
    store_be32(bytes, i % 3);
    ASSERT_TRUE(qvtSetColumnValue(row, 0, bytes, 4));
    ASSERT_TRUE(qvtEndRowUpdate(row));
    qvtReleaseRow(row);
  }
}

TEST(TemporaryTableDrop, TheHandleLeavesItsTransaction) {
  TemporaryTable t;
  const int before = handles(t.transaction);
  QVTTableHandle* other = newTable(t.transaction);
  ASSERT_NE(other, nullptr);
  fill(other, 50);
  // A row set of its rows and a row still held go with it.
  QVTRowSet* set = qvtrsNew(other);
  QVTScan scan{};
  QVTRow* held = qvtFirstRow(&scan, other);
  ASSERT_NE(held, nullptr);
  qvtrsAddRow(set, held);
  qvtrsRelease(set);
  EXPECT_EQ(handles(t.transaction), before + 1);
  EXPECT_TRUE(qvtDropTemporaryTable(other));
  EXPECT_EQ(handles(t.transaction), before);
  // The fixture's own table is untouched.
  QVTRow* row = t.insert({7});
  EXPECT_TRUE(qvtEndRowUpdate(row));
  qvtReleaseRow(row);
  EXPECT_EQ(qvtRowCount(t.table), 1);
}

TEST(TemporaryTableDrop, ManyTablesMadeAndDroppedKeepTheListShort) {
  TemporaryTable t;
  const int before = handles(t.transaction);
  for (int i = 0; i < 2000; i++) {
    QVTTableHandle* table = newTable(t.transaction);
    ASSERT_NE(table, nullptr);
    fill(table, 5);
    ASSERT_TRUE(qvtDropTemporaryTable(table));
  }
  EXPECT_EQ(handles(t.transaction), before);
  EXPECT_EQ(qvtCommitTransaction(t.transaction), 0u);
  t.transaction = nullptr;
}

TEST(TemporaryTableDrop, OnlyATemporaryTableOfTheTransactionIsDropped) {
  TemporaryTable t;
  EXPECT_FALSE(qvtDropTemporaryTable(nullptr));
  // A handle of another transaction is not in this one's list.
  TemporaryTable other;
  QVTTableHandle* foreign = other.table;
  foreign->transaction = t.transaction;
  EXPECT_FALSE(qvtDropTemporaryTable(foreign));
  foreign->transaction = other.transaction;
  // A stored-table handle is refused whatever its transaction.
  QVTTableHandle stored{};
  stored.transaction = t.transaction;
  stored.physical = reinterpret_cast<QVPhysicalTable*>(&stored);
  EXPECT_FALSE(qvtDropTemporaryTable(&stored));
  EXPECT_TRUE(qvtDropTemporaryTable(t.table));
  t.table = nullptr;
  qvtRollbackTransaction(t.transaction);
  t.transaction = nullptr;
}

}  // namespace
