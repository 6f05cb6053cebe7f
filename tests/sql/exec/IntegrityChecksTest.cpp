// The integrity checks on rows put straight into tables: keys through
// their own indexes, NULLs, foreign keys and their modes, NO ACTION for
// removed referenced rows, deferred checks run by the session's COMMIT,
// and the texts that name a violated constraint.
#include <gtest/gtest.h>

#include "IL2Kinds.h"
#include "IntegrityFixture.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"

namespace qvintegritytest {
namespace {

using Numbers = std::vector<int>;

class IntegrityChecksTest : public IntegrityTest {
 protected:
  // Removes the rows and runs the NO ACTION checks of the table's primary
  // key for them, as DELETE does.
  Numbers removeReferenced(const char* table, QVTRowSet* rows) {
    IL2Atom* constraints = bundle(table);
    IL2Atom* key = il2Slot(constraints, IL2TableConstraintsSlotPrimaryKey);
    QVKeyIndex* index = qvexecKeyIndex(context, constraints, key);
    QVReferencedKeys* keys = qvexecNewReferencedKeys(context, key, index, storage(table), qvtrsCount(rows));
    for (bool more = qvtrsFirst(rows); more; more = qvtrsNext(rows)) qvexecTakeReferencedKey(context, keys, qvtrsCurrent(rows));
    EXPECT_TRUE(qvtDeleteRows(storage(table), rows));
    clearConditions();
    result_ = qvexecCheckReferencingKeys(context, keys, 1);
    return numbers();
  }
};

TEST_F(IntegrityChecksTest, PrimaryKeysAreUniqueAndNotNull) {
  ok("CREATE TABLE p (a INT PRIMARY KEY, b INT)");
  QVTRowSet* first = insert("P", {{1, 10}, {2, 20}});
  EXPECT_EQ(check("P", first), Numbers{});
  EXPECT_EQ(result_, 1);
  // Two new rows with one key in one statement: each is reported.
  QVTRowSet* repeated = insert("P", {{3, 1}, {3, 2}, {4, 3}});
  EXPECT_EQ(check("P", repeated), (Numbers{QVERR_PRIMARY_KEY_NOT_UNIQUE, QVERR_PRIMARY_KEY_NOT_UNIQUE}));
  EXPECT_EQ(result_, 0);
  // A key an earlier statement holds.
  QVTRowSet* again = insert("P", {{1, 5}});
  EXPECT_EQ(check("P", again), Numbers{QVERR_PRIMARY_KEY_NOT_UNIQUE});
  QVTRowSet* none = insert("P", {{kNull, 6}});
  EXPECT_EQ(check("P", none), Numbers{QVERR_PRIMARY_KEY_NULL});
  for (QVTRowSet* set : {first, repeated, again, none}) qvtrsRelease(set);
  // An empty set passes at once.
  EXPECT_EQ(qvexecCheckInsertedRows(context, bundle("P"), nullptr, nullptr, 1), 1);
}

TEST_F(IntegrityChecksTest, UniqueKeysIgnoreRowsWithNulls) {
  ok("CREATE TABLE u (a INT, b INT, UNIQUE (a, b))");
  QVTRowSet* rows = insert("U", {{1, kNull}, {1, kNull}, {kNull, kNull}, {kNull, kNull}, {1, 2}});
  EXPECT_EQ(check("U", rows), Numbers{});
  QVTRowSet* twice = insert("U", {{1, 2}});
  EXPECT_EQ(check("U", twice), Numbers{QVERR_UNIQUE_KEY_NOT_UNIQUE});
  qvtrsRelease(rows);
  qvtrsRelease(twice);
}

TEST_F(IntegrityChecksTest, ForeignKeysByTheirMatchOption) {
  ok("CREATE TABLE parent (x INT, y INT, PRIMARY KEY (x, y))");
  ok("CREATE TABLE plain (a INT, b INT, FOREIGN KEY (a, b) REFERENCES parent)");
  ok("CREATE TABLE fullmatch (a INT, b INT, FOREIGN KEY (a, b) REFERENCES parent MATCH FULL)");
  QVTRowSet* parents = insert("PARENT", {{1, 1}});
  const struct {
    const char* table;
    Cell a, b;
    Numbers reported;
  } cases[] = {
      {"PLAIN", 1, 1, {}},
      {"PLAIN", 1, 2, {QVERR_FOREIGN_KEY_VIOLATED}},
      {"PLAIN", 1, kNull, {}},  // match NONE: any NULL satisfies
      {"PLAIN", kNull, kNull, {}},
      {"FULLMATCH", 1, 1, {}},
      {"FULLMATCH", kNull, kNull, {}},
      {"FULLMATCH", 1, kNull, {QVERR_FOREIGN_KEY_VIOLATED}},  // partly NULL
      {"FULLMATCH", 2, 2, {QVERR_FOREIGN_KEY_VIOLATED}},
  };
  for (const auto& c : cases) {
    QVTRowSet* rows = insert(c.table, {{c.a, c.b}});
    EXPECT_EQ(check(c.table, rows), c.reported) << c.table << " " << c.a.value_or(-1) << "," << c.b.value_or(-1);
    qvtrsRelease(rows);
  }
  qvtrsRelease(parents);
}

// A foreign key is deferred only by its own modes: they are its
// referencing key's (slots 2 and 3 of the key node hold nodes).
TEST_F(IntegrityChecksTest, DeferredForeignKeysFailAtCommit) {
  ok("CREATE TABLE dept (id INT PRIMARY KEY)");
  ok("CREATE TABLE now (d INT REFERENCES dept)");
  ok("CREATE TABLE later (d INT, FOREIGN KEY (d) REFERENCES dept DEFERRABLE INITIALLY DEFERRED); COMMIT");
  QVTRowSet* immediate = insert("NOW", {{7}});
  EXPECT_EQ(check("NOW", immediate), Numbers{QVERR_FOREIGN_KEY_VIOLATED});
  qvtrsRelease(immediate);
  ok("ROLLBACK");

  // Recorded now, the parent arrives before the commit: it passes.
  QVTRowSet* deferred = insert("LATER", {{7}, {kNull}});
  EXPECT_EQ(check("LATER", deferred), Numbers{});
  EXPECT_EQ(qvlocalDeferredCount(), 1) << "a NULL key needs no check at commit";
  qvtrsRelease(deferred);
  QVTRowSet* parent = insert("DEPT", {{7}});
  qvtrsRelease(parent);
  ok("COMMIT");

  // Without the parent the commit fails and the transaction is gone.
  QVTRowSet* orphan = insert("LATER", {{8}});
  EXPECT_EQ(check("LATER", orphan), Numbers{});
  qvtrsRelease(orphan);
  EXPECT_EQ(run("COMMIT"), Numbers{QVERR_FOREIGN_KEY_VIOLATED});
  EXPECT_EQ(session_->explicitTransaction, nullptr);
  EXPECT_EQ(qvlocalDeferredCount(), 0);
  // Neither row of the failed transaction stayed; the first one did.
  QVTTransaction* reader = qvlocalCurrentTransaction(session_);
  QVTRow* row = tableRow("LATER");
  const int32_t id = qvcatIntColumn(row, 7);
  qvtReleaseRow(row);
  EXPECT_EQ(qvtRowCount(qvtOpenTable(reader, uint32_t(id), 0)), 2);
}

TEST_F(IntegrityChecksTest, RemovedKeysThatAreStillReferenced) {
  ok("CREATE TABLE dept (id INT PRIMARY KEY)");
  ok("CREATE TABLE emp (id INT PRIMARY KEY, d INT REFERENCES dept)");
  QVTRowSet* depts = insert("DEPT", {{1}, {2}, {3}});
  QVTRowSet* emps = insert("EMP", {{10, 1}, {11, kNull}});
  qvtrsRelease(depts);
  qvtrsRelease(emps);
  ok("COMMIT");
  // Row 2 is referenced by nobody; row 1 by employee 10.
  auto rowsOf = [&](std::initializer_list<int32_t> ids) {
    QVTTableHandle* handle = storage("DEPT");
    QVTRowSet* set = qvtrsNew(handle);
    QVTScan scan{};
    for (QVTRow* row = qvtFirstRow(&scan, handle); row; row = qvtNextRow(&scan)) {
      uint32_t length = 0;
      const uint8_t* value = qvtGetColumnValue(row, 0, &length);
      for (int32_t id : ids)
        if (value && int32_t(load_be32(value)) == id) qvtrsAddRow(set, row);
      qvtReleaseRow(row);
    }
    return set;
  };
  QVTRowSet* free = rowsOf({2});
  EXPECT_EQ(removeReferenced("DEPT", free), Numbers{});
  EXPECT_EQ(result_, 1);
  qvtrsRelease(free);
  QVTRowSet* used = rowsOf({1, 3});
  EXPECT_EQ(removeReferenced("DEPT", used), Numbers{QVERR_FOREIGN_KEY_VIOLATED});
  EXPECT_EQ(result_, 0);
  qvtrsRelease(used);
}

TEST_F(IntegrityChecksTest, ViolationsNameTheConstraintAndTheKey) {
  ok("CREATE TABLE k (a INT, b VARCHAR(5), CONSTRAINT key_ab PRIMARY KEY (b, a))");
  QVTTableHandle* handle = storage("K");
  QVTRowSet* rows = qvtrsNew(handle);
  for (int i = 0; i < 2; i++) {
    QVTRow* row = qvtInsertRow(handle);
    uint8_t bytes[4];
    store_be32(bytes, 5);
    qvtSetColumnValue(row, 0, bytes, 4);
    qvtSetColumnValue(row, 1, "O'B", 3);
    qvtEndRowUpdate(row);
    qvtrsAddRow(rows, row);
    qvtReleaseRow(row);
  }
  EXPECT_EQ(check("K", rows), (Numbers{QVERR_PRIMARY_KEY_NOT_UNIQUE, QVERR_PRIMARY_KEY_NOT_UNIQUE}));
  EXPECT_EQ(session_->tuples.at(0), "(358, EC, \"k.key_ab(b='O''B',a=5)\")");
  qvtrsRelease(rows);
  // A constraint the catalogue does not hold: the empty text.
  clearConditions();
  qvsesIntegrityViolation(context, QVERR_FOREIGN_KEY_VIOLATED, 999999, nullptr);
  EXPECT_EQ(session_->tuples.at(0), "(361, EC, \"\")");
}

TEST_F(IntegrityChecksTest, AKeyWithoutItsIndexIsNotTestedBlindly) {
  ok("CREATE TABLE p (a INT PRIMARY KEY)");
  IL2Atom* constraints = bundle("P");
  il2SetSlot(constraints, IL2TableConstraintsSlotKeyColumns, nullptr);
  QVTRowSet* rows = insert("P", {{1}});
  clearConditions();
  EXPECT_EQ(qvexecCheckInsertedRows(context, constraints, nullptr, rows, 1), 0);
  EXPECT_EQ(numbers(), Numbers{QVERR_KEY_INDEX_MISSING});
  qvtrsRelease(rows);
}

}  // namespace
}  // namespace qvintegritytest
