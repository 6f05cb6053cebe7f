// Dropping an in-core temporary table before its transaction ends: the
// handle leaves the transaction's list with its rows and indexes, so a long
// transaction that makes and drops many tables keeps a short list; a stored
// table or a handle already gone is refused; the transaction still ends
// cleanly afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "KSByteOrder.h"
#include "KSThread.h"
#include "QVTLockListing.h"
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
  EXPECT_TRUE(qvtDropTemporaryTable(t.transaction, other));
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
    ASSERT_TRUE(qvtDropTemporaryTable(t.transaction, table));
  }
  EXPECT_EQ(handles(t.transaction), before);
  EXPECT_EQ(qvtCommitTransaction(t.transaction), 0u);
  t.transaction = nullptr;
}

TEST(TemporaryTableDrop, OnlyATemporaryTableOfTheTransactionIsDropped) {
  TemporaryTable t;
  EXPECT_FALSE(qvtDropTemporaryTable(t.transaction, nullptr));
  EXPECT_FALSE(qvtDropTemporaryTable(nullptr, t.table));
  // Another transaction's table is not in this one's list.
  TemporaryTable other;
  EXPECT_FALSE(qvtDropTemporaryTable(t.transaction, other.table));
  // A handle freed by its transaction's end is only not found.
  QVTTableHandle* gone = newTable(other.transaction);
  qvtRollbackTransaction(other.transaction);
  other.transaction = nullptr;
  EXPECT_FALSE(qvtDropTemporaryTable(t.transaction, gone));
  // A stored table's handle is refused.
  QVTRowLayout* layout = qvtNewRowLayout(1, 0);
  qvtSetLayoutColumn(layout, 0, 4, 0, QVTStorageInRow, 2);
  QVTTableHandle* stored = qvtCreateTable(t.transaction, layout, 0, 0, 0, 0, 0);
  ASSERT_NE(stored, nullptr);
  ASSERT_NE(stored->physical, nullptr);
  EXPECT_FALSE(qvtDropTemporaryTable(t.transaction, stored));
  EXPECT_TRUE(qvtDropTemporaryTable(t.transaction, t.table));
  t.table = nullptr;
  qvtRollbackTransaction(t.transaction);
  t.transaction = nullptr;
}

// The lock listing walks every transaction's handles under the systems
// lock while other threads' transactions make and drop build tables.
struct Churner {
  QVTDatabase* database;
  std::atomic<int>* done;
};

void* churn(void* argument) {
  auto* c = static_cast<Churner*>(argument);
  for (int round = 0; round < 20; round++) {
    QVTTransaction* t = qvtBeginTransaction(c->database, 1, QVTAccessReadWrite, 0, nullptr, nullptr);
    for (int i = 0; i < 25; i++) {
      QVTTableHandle* table = newTable(t);
      fill(table, 3);
      qvtDropTemporaryTable(t, table);
    }
    qvtRollbackTransaction(t);
  }
  c->done->fetch_add(1);
  return nullptr;
}

TEST(TemporaryTableDrop, ListingWhileOtherTransactionsDropTables) {
  constexpr int kThreads = 6;
  qvttest::StorageFile storage;
  QVTDatabase* database = qvtNewDatabase(storage.system, QVTAccessReadWrite);
  qvtSetCompareFunction(database, qvttest::compareBytes);
  std::atomic<int> done{0};
  std::vector<Churner> churners(kThreads, Churner{database, &done});
  for (Churner& c : churners) ksthCreate(churn, &c);
  int listings = 0;
  while (done < kThreads || listings < 10) {
    QVTLockListing* listing = qvtLockListing(database);
    listings++;
    // In-core tables hold no table lock: no transaction lists one.
    for (uint32_t k = 0; k < listing->count; k++) ASSERT_EQ(listing->transactions[k]->count, 0u);
    qvtFreeListing(listing);
  }
  qvtReleaseDatabase(database);
}

}  // namespace
