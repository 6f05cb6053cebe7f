// The rules of foreign keys when DELETE removes or UPDATE changes the keys
// they reference: CASCADE through generations, SET NULL and SET DEFAULT with
// the referencing table's checks, NO ACTION now and at commit, a missing
// index row, and a self-referencing chain too long for recursion.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "DataChangeFixture.h"
#include "QVIntegrityChecks.h"
#include "QVReferentialActions.h"
#include "QVTRow.h"

namespace qvdatachangetest {
namespace {

class ReferentialActionsTest : public DataChangeTest {
 protected:
  // The conditions of the latest run without the session's rollback note.
  Numbers failures() const {
    Numbers numbers = reported();
    numbers.erase(std::remove(numbers.begin(), numbers.end(), 363), numbers.end());
    return numbers;
  }
};

TEST_F(ReferentialActionsTest, DeleteCascadesThroughGenerations) {
  ok("CREATE TABLE p (id INT PRIMARY KEY)");
  ok("CREATE TABLE c (id INT PRIMARY KEY, p INT REFERENCES p ON DELETE CASCADE)");
  ok("CREATE TABLE g (id INT, c INT REFERENCES c ON DELETE CASCADE); COMMIT");
  ok("INSERT INTO p VALUES (1), (2); INSERT INTO c VALUES (10, 1), (11, 1), (20, 2), (30, NULL)");
  ok("INSERT INTO g VALUES (100, 10), (101, 11), (102, 11), (200, 20), (300, NULL); COMMIT");
  run("DELETE FROM p WHERE id = 1");
  EXPECT_EQ(last_.replies, "00000$rows=1$stmt=DELETE");
  EXPECT_EQ(rowsOf("SELECT id FROM c"), (Rows{"20", "30"}));
  EXPECT_EQ(rowsOf("SELECT id FROM g"), (Rows{"200", "300"}));
  // Nothing of it after ROLLBACK.
  ok("ROLLBACK");
  EXPECT_EQ(rowsOf("SELECT id FROM c"), (Rows{"10", "11", "20", "30"}));
  EXPECT_EQ(rowsOf("SELECT id FROM g"), (Rows{"100", "101", "102", "200", "300"}));
  // All of it after COMMIT and a restart.
  ok("DELETE FROM p WHERE id = 1; COMMIT");
  restart();
  EXPECT_EQ(rowsOf("SELECT id FROM c"), (Rows{"20", "30"}));
  EXPECT_EQ(rowsOf("SELECT id FROM g"), (Rows{"200", "300"}));
  ok("DELETE FROM p; COMMIT");
  EXPECT_EQ(rowsOf("SELECT id FROM g"), Rows{"300"});
}

// A grandchild whose key does not cascade stops the whole statement.
TEST_F(ReferentialActionsTest, NoActionBelowACascadeRefusesTheStatement) {
  ok("CREATE TABLE p (id INT PRIMARY KEY)");
  ok("CREATE TABLE c (id INT PRIMARY KEY, p INT REFERENCES p ON DELETE CASCADE)");
  ok("CREATE TABLE g (c INT REFERENCES c); COMMIT");
  ok("INSERT INTO p VALUES (1); INSERT INTO c VALUES (10, 1); INSERT INTO g VALUES (10); COMMIT");
  run("DELETE FROM p");
  EXPECT_EQ(failures(), Numbers{QVERR_FOREIGN_KEY_VIOLATED});
  EXPECT_TRUE(last_.rolledBack);
  EXPECT_EQ(rowsOf("SELECT id FROM p"), Rows{"1"});
  EXPECT_EQ(rowsOf("SELECT id FROM c"), Rows{"10"});
}

TEST_F(ReferentialActionsTest, SetNullAndSetDefault) {
  ok("CREATE TABLE p (id INT PRIMARY KEY)");
  ok("CREATE TABLE n (id INT, p INT REFERENCES p ON DELETE SET NULL ON UPDATE SET NULL)");
  ok("CREATE TABLE d (id INT, p INT DEFAULT 0 REFERENCES p ON DELETE SET DEFAULT ON UPDATE SET DEFAULT); COMMIT");
  ok("INSERT INTO p VALUES (0), (1), (2); INSERT INTO n VALUES (1, 1), (2, 2); INSERT INTO d VALUES (1, 1), (2, 2)");
  ok("COMMIT");
  ok("DELETE FROM p WHERE id = 1; UPDATE p SET id = 3 WHERE id = 2");
  EXPECT_EQ(rowsOf("SELECT id, p FROM n"), (Rows{"1|NULL", "2|NULL"}));
  EXPECT_EQ(rowsOf("SELECT id, p FROM d"), (Rows{"1|0", "2|0"}));
  // An UPDATE that keeps a key's value acts on nothing.
  ok("ROLLBACK; UPDATE p SET id = id");
  EXPECT_EQ(rowsOf("SELECT id, p FROM n"), (Rows{"1|1", "2|2"}));
  // The default must itself be a key of the parent.
  run("DELETE FROM p WHERE id = 0; DELETE FROM p WHERE id = 1");
  EXPECT_EQ(failures(), Numbers{QVERR_FOREIGN_KEY_VIOLATED});
}

TEST_F(ReferentialActionsTest, SetNullIntoANotNullColumnReportsTheReferencingTable) {
  ok("CREATE TABLE p (id INT PRIMARY KEY)");
  ok("CREATE TABLE c (id INT, p INT NOT NULL REFERENCES p ON DELETE SET NULL); COMMIT");
  ok("INSERT INTO p VALUES (1); INSERT INTO c VALUES (1, 1); COMMIT");
  run("DELETE FROM p");
  const Numbers numbers = failures();
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers[0], QVERR_CHECK_VIOLATED) << last_.tuples[0];
  EXPECT_TRUE(last_.rolledBack);
  EXPECT_EQ(rowsOf("SELECT id, p FROM c"), Rows{"1|1"});
}

TEST_F(ReferentialActionsTest, SetDefaultWithoutADefault) {
  ok("CREATE TABLE p (id INT PRIMARY KEY)");
  ok("CREATE TABLE c (id INT, p INT REFERENCES p ON DELETE SET DEFAULT); COMMIT");
  ok("INSERT INTO p VALUES (1); INSERT INTO c VALUES (1, 1); COMMIT");
  run("DELETE FROM p");
  EXPECT_EQ(failures(), Numbers{QVERR_NO_DEFAULT_FOR_SET_DEFAULT});
  EXPECT_TRUE(hasTuple("(122, SE, \"c.p\")")) << (last_.tuples.empty() ? "" : last_.tuples[0]);
}

TEST_F(ReferentialActionsTest, NoActionNowAndAtCommit) {
  ok("CREATE TABLE p (id INT PRIMARY KEY)");
  ok("CREATE TABLE now_ (p INT REFERENCES p)");
  ok("CREATE TABLE later (p INT, FOREIGN KEY (p) REFERENCES p DEFERRABLE INITIALLY DEFERRED); COMMIT");
  ok("INSERT INTO p VALUES (1), (2); INSERT INTO now_ VALUES (1); INSERT INTO later VALUES (2); COMMIT");
  run("DELETE FROM p WHERE id = 1");
  EXPECT_EQ(failures(), Numbers{QVERR_FOREIGN_KEY_VIOLATED});
  EXPECT_EQ(rowsOf("SELECT id FROM p"), (Rows{"1", "2"}));
  // Deferred: the DELETE passes, its COMMIT fails and keeps nothing.
  ok("DELETE FROM p WHERE id = 2");
  run("COMMIT");
  EXPECT_EQ(failures().at(0), QVERR_FOREIGN_KEY_VIOLATED);
  EXPECT_EQ(rowsOf("SELECT id FROM p"), (Rows{"1", "2"}));
  // Putting the key back before the commit satisfies it.
  ok("DELETE FROM p WHERE id = 2; INSERT INTO p VALUES (2); COMMIT");
}

TEST_F(ReferentialActionsTest, UpdateCascadeGivesChildrenTheNewKey) {
  ok("CREATE TABLE p (id INT PRIMARY KEY, code INT UNIQUE)");
  ok("CREATE TABLE c (id INT, code INT REFERENCES p (code) ON UPDATE CASCADE)");
  ok("CREATE TABLE g (id INT PRIMARY KEY, pid INT REFERENCES p ON UPDATE CASCADE); COMMIT");
  ok("INSERT INTO p VALUES (1, 10), (2, NULL), (3, 30)");
  ok("INSERT INTO c VALUES (1, 10), (2, 10), (3, 30), (4, NULL); INSERT INTO g VALUES (1, 1), (3, 3); COMMIT");
  ok("UPDATE p SET code = code + 1, id = id + 100");
  EXPECT_EQ(rowsOf("SELECT id, code FROM p"), (Rows{"101|11", "102|NULL", "103|31"}));
  EXPECT_EQ(rowsOf("SELECT id, code FROM c"), (Rows{"1|11", "2|11", "3|31", "4|NULL"}));
  EXPECT_EQ(rowsOf("SELECT id, pid FROM g"), (Rows{"1|101", "3|103"}));
  // A key that was null has no children to give a value: the child with a
  // NULL key keeps it when the parent's null key becomes 20.
  ok("UPDATE p SET code = 20 WHERE id = 102");
  EXPECT_EQ(rowsOf("SELECT id, code FROM c"), (Rows{"1|11", "2|11", "3|31", "4|NULL"}));
}

// Cascading updates pass through a child's own referenced key.
TEST_F(ReferentialActionsTest, UpdateCascadeReachesGrandchildren) {
  ok("CREATE TABLE p (id INT PRIMARY KEY)");
  ok("CREATE TABLE c (id INT PRIMARY KEY REFERENCES p ON UPDATE CASCADE)");
  ok("CREATE TABLE g (c INT REFERENCES c ON UPDATE CASCADE); COMMIT");
  ok("INSERT INTO p VALUES (1); INSERT INTO c VALUES (1); INSERT INTO g VALUES (1), (1); COMMIT");
  ok("UPDATE p SET id = 5");
  EXPECT_EQ(rowsOf("SELECT id FROM c"), Rows{"5"});
  EXPECT_EQ(rowsOf("SELECT c FROM g"), (Rows{"5", "5"}));
}

// One row reached by two actions of one statement is checked once both
// ran: CASCADE gives c.p the new id while SET NULL clears c.code, whose old
// value no parent holds any more.
TEST_F(ReferentialActionsTest, RowsAreCheckedAfterEveryAction) {
  ok("CREATE TABLE p (id INT PRIMARY KEY, code INT UNIQUE)");
  ok("CREATE TABLE c (p INT REFERENCES p ON UPDATE CASCADE, code INT REFERENCES p (code) ON UPDATE SET NULL)");
  ok("COMMIT; INSERT INTO p VALUES (1, 10); INSERT INTO c VALUES (1, 10); COMMIT");
  ok("UPDATE p SET id = 2, code = 20");
  EXPECT_EQ(rowsOf("SELECT p, code FROM c"), Rows{"2|NULL"});
}

// A foreign key whose index row is gone cannot be acted on: completion 441
// names it and the statement goes on without it.
TEST_F(ReferentialActionsTest, AForeignKeyWithoutItsIndexRowIsSkipped) {
  ok("CREATE TABLE p (id INT PRIMARY KEY)");
  ok("CREATE TABLE c (p INT REFERENCES p ON DELETE CASCADE); COMMIT");
  ok("INSERT INTO p VALUES (1); INSERT INTO c VALUES (1); COMMIT");
  transaction();
  QVTRowSet* indexes = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_INDEXES), tableKey("C"), 1);
  ASSERT_NE(indexes, nullptr);
  for (bool more = qvtrsFirst(indexes); more; more = qvtrsNext(indexes)) qvtMarkRowDeleted(qvtrsCurrent(indexes));
  qvtrsRelease(indexes);
  run("DELETE FROM p");
  EXPECT_EQ(reported(), Numbers{QVERR_NO_FOREIGN_KEY_INDEX}) << last_.status;
  EXPECT_EQ(rowsOf("SELECT p FROM c"), Rows{"1"});
}

// Each row references the one before: deleting the first removes all of
// them in one statement, generation by generation, without deep calls.
TEST_F(ReferentialActionsTest, ALongSelfReferencingChainGoesInOneStatement) {
  constexpr int kRows = 100000;
  ok("CREATE TABLE t (id INT PRIMARY KEY, up INT REFERENCES t ON DELETE CASCADE); COMMIT");
  ok("INSERT INTO t VALUES (0, NULL)");
  std::string insert = "INSERT INTO t VALUES ";
  for (int i = 1; i < kRows; i++) insert += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i - 1) + ")";
  ok(insert);
  ok("COMMIT");
  run("DELETE FROM t WHERE id = 0");
  EXPECT_EQ(last_.status, "00000") << (last_.tuples.empty() ? "" : last_.tuples[0]);
  EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM t"), Rows{"0"});
}

}  // namespace
}  // namespace qvdatachangetest
