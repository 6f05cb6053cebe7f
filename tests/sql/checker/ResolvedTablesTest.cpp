// The resolved-table cache: a committed definition is served from it, a
// changed one is read again, and a transaction that changed the catalogue
// itself is never served nor cached.
#include <gtest/gtest.h>

#include "QVResolvedTables.h"
#include "QueryFixture.h"

namespace qvquerytest {
namespace {

using Errors = std::vector<int>;

class ResolvedTablesTest : public QueryTest {
 protected:
  ResolvedTablesTest() {
    view("VR", {{"A", QVTypeInteger}}, "SELECT A FROM R");
    next();
    qviswFlushResolvedTables();
  }
  ~ResolvedTablesTest() override { qviswFlushResolvedTables(); }

  // Commits the session's transaction and begins its next one.
  void next() {
    EXPECT_EQ(qvtCommitTransaction(transaction_), 0u);
    begin();
  }
  void begin() {
    transaction_ = qvtBeginTransaction(database_, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    context_.transaction = transaction_;
    qvchecktest::gTransaction = transaction_;
  }
  // Renames R's first column in a transaction of its own, committed.
  void renameFirstColumnOfR(const char* name) {
    int32_t key = QVCAT_NONE;
    QVTRowSet* rows = qvcatRowsByIntKey(&context_, qvcatTableId(&context_, QVBT_COLUMNS), r_, 0);
    for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows))
      if (qvcatIntColumn(qvtrsCurrent(rows), 1) == 1) key = qvcatIntColumn(qvtrsCurrent(rows), 0);
    if (rows) qvtrsRelease(rows);
    EXPECT_EQ(qvtCommitTransaction(transaction_), 0u);
    QVTTransaction* other =
        qvtBeginTransaction(database_, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    QVTTableHandle* columns = qvtOpenTable(other, uint32_t(qvcatTableId(&context_, QVBT_COLUMNS)), 1);
    QVTRow* row = columns ? qvtFetchRow(columns, uint32_t(key)) : nullptr;
    ASSERT_NE(row, nullptr);
    qvtBeginRowUpdate(row);
    qvtSetColumnValue(row, 3, name, uint32_t(strlen(name)));
    qvtEndRowUpdate(row);
    qvtReleaseRow(row);
    EXPECT_EQ(qvtCommitTransaction(other), 0u);
    begin();
  }
};

TEST_F(ResolvedTablesTest, ServedUntilTheDefinitionChanges) {
  IL2Atom* first = queryOf(check("SELECT A, N FROM R"));
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(qviswResolvedTableCount(), 1u);
  const uint64_t hits = qviswResolvedTableHits();
  IL2Atom* again = queryOf(check("SELECT A, N FROM R"));
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(qviswResolvedTableHits(), hits + 1);
  // The same columns, typed alike, as new nodes.
  IL2Atom* a = il2ListItem(columnsOf(first), 1);
  IL2Atom* b = il2ListItem(columnsOf(again), 1);
  EXPECT_NE(a, b);
  EXPECT_EQ(il2TypeCode(il2Slot(b, IL2ColumnSlotType)), QVTypeNumeric);
  EXPECT_EQ(il2SlotInt(il2Slot(b, IL2ColumnSlotType), IL2TypeSlotScale), 2);
  EXPECT_EQ(il2SlotInt(b, IL2ColumnSlotKey), il2SlotInt(a, IL2ColumnSlotKey));

  renameFirstColumnOfR("AA");
  const uint64_t served = qviswResolvedTableHits();
  check("SELECT A FROM R");
  EXPECT_EQ(errors(), Errors{QVERR_UNKNOWN_COLUMN}) << "the old name is gone";
  check("SELECT AA FROM R");
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(qviswResolvedTableHits(), served + 1) << "read again once in the new transaction, then served";
}

TEST_F(ResolvedTablesTest, ViewsKeepTheirStoredQuery) {
  const uint64_t hits = qviswResolvedTableHits();
  for (int i = 0; i < 2; i++) {
    IL2Atom* view = il2ListItem(il2Slot(primaryOf(queryOf(check("SELECT A FROM VR")), 0), IL2TableNameSlotTables), 0);
    EXPECT_EQ(errors(), Errors{});
    ASSERT_EQ(il2Kind(view), IL2KindViewTable);
    EXPECT_NE(il2Slot(view, IL2ViewTableSlotQuery), nullptr) << "checked again at each use";
  }
  EXPECT_EQ(qviswResolvedTableCount(), 2u) << "VR and R";
  EXPECT_EQ(qviswResolvedTableHits(), hits + 2) << "both served the second time";
}

TEST_F(ResolvedTablesTest, NothingForATransactionThatChangedTheCatalogue) {
  table("NEWT", {{"X", QVTypeInteger}});
  check("SELECT X FROM NEWT");
  EXPECT_EQ(errors(), Errors{});
  check("SELECT A FROM R");
  EXPECT_EQ(qviswResolvedTableCount(), 0u);
}

}  // namespace
}  // namespace qvquerytest
