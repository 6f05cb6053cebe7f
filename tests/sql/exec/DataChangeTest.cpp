// INSERT, UPDATE, DELETE and SELECT ... INTO run as a session runs them:
// replies, defaults, conversions, constraints, views, privileges, and a
// failed statement that leaves nothing of itself.
#include <gtest/gtest.h>

#include "DataChangeFixture.h"
#include "QVIntegrityChecks.h"

namespace qvdatachangetest {
namespace {

TEST_F(DataChangeTest, InsertRepliesWithTheRowIdOfASingleRow) {
  ok("CREATE TABLE t (a INT, b VARCHAR(10)); COMMIT");
  run("INSERT INTO t VALUES (1, 'one')");
  EXPECT_EQ(last_.status, "00000");
  EXPECT_EQ(last_.replies.find("00000$rows=1$rindex="), 0u) << last_.replies;
  EXPECT_NE(last_.replies.find("$stmt=INSERT"), std::string::npos) << last_.replies;
  run("INSERT INTO t VALUES (2, 'two'), (3, NULL)");
  EXPECT_EQ(last_.replies, "00000$rows=2$stmt=INSERT");
  run("INSERT INTO t SELECT a, b FROM t WHERE a > 100");
  EXPECT_EQ(last_.replies, "00000$rows=0$stmt=INSERT");
  EXPECT_EQ(rowsOf("SELECT a, b FROM t"), (Rows{"1|one", "2|two", "3|NULL"}));
}

TEST_F(DataChangeTest, InsertFromItsOwnTableReadsOnlyTheRowsItHad) {
  ok("CREATE TABLE t (a INT); INSERT INTO t VALUES (1), (2); COMMIT");
  run("INSERT INTO t SELECT a + 10 FROM t");
  EXPECT_EQ(last_.replies, "00000$rows=2$stmt=INSERT");
  EXPECT_EQ(rowsOf("SELECT a FROM t"), (Rows{"1", "11", "12", "2"}));
}

TEST_F(DataChangeTest, OmittedColumnsTakeTheirDefaults) {
  ok("CREATE TABLE t (a INT, b INT DEFAULT 7, c VARCHAR(5) DEFAULT 'x', d INT); COMMIT");
  ok("INSERT INTO t (a) VALUES (1); INSERT INTO t (d, a) VALUES (4, 2); INSERT INTO t DEFAULT VALUES");
  ok("INSERT INTO t VALUES (5, DEFAULT, DEFAULT, DEFAULT)");
  EXPECT_EQ(rowsOf("SELECT a, b, c, d FROM t"),
            (Rows{"1|7|x|NULL", "2|7|x|4", "5|7|x|NULL", "NULL|7|x|NULL"}));
}

// A value its column cannot hold fails the statement by the column's name
// and stores nothing of the row.
TEST_F(DataChangeTest, AValueThatDoesNotFitStoresNothing) {
  ok("CREATE TABLE t (a SMALLINT, b INT); INSERT INTO t VALUES (1, 1); COMMIT");
  run("INSERT INTO t VALUES (2, 2), (70000, 3)");
  EXPECT_EQ(reported().at(0), 230);
  EXPECT_TRUE(hasTuple("(485, SE, \"Column = A\")") || hasTuple("(485, SE, \"Column = a\")"));
  EXPECT_TRUE(last_.rolledBack);
  run("UPDATE t SET a = a + 70000");
  EXPECT_EQ(reported().at(0), 230);
  EXPECT_EQ(rowsOf("SELECT a, b FROM t"), (Rows{"1|1"}));
}

TEST_F(DataChangeTest, UpdateAndDeleteReplyTheirRowCounts) {
  ok("CREATE TABLE t (a INT, b INT); INSERT INTO t VALUES (1, 10), (2, 20), (3, 30); COMMIT");
  run("UPDATE t SET b = b + a WHERE a >= 2");
  EXPECT_EQ(last_.replies, "00000$rows=2$stmt=UPDATE");
  run("UPDATE t SET a = b, b = a WHERE a = 1");  // both values from the row as it was
  EXPECT_EQ(rowsOf("SELECT a, b FROM t"), (Rows{"10|1", "2|22", "3|33"}));
  run("UPDATE t SET b = 0 WHERE a = 99");
  EXPECT_EQ(last_.status, "00003");
  EXPECT_EQ(reported(), Numbers{250});
  run("DELETE FROM t WHERE a = 99");
  EXPECT_EQ(reported(), Numbers{250});
  EXPECT_EQ(last_.replies, "") << "no rows=0 reply";
  run("DELETE FROM t WHERE b > 20");
  EXPECT_EQ(last_.replies, "00000$rows=2$stmt=DELETE");
  run("DELETE FROM t");
  EXPECT_EQ(last_.replies, "00000$rows=1$stmt=DELETE");
  EXPECT_EQ(rowsOf("SELECT a FROM t"), Rows{});
}

TEST_F(DataChangeTest, KeysAndChecksRefuseTheStatement) {
  ok("CREATE TABLE d (id INT PRIMARY KEY, name VARCHAR(10) UNIQUE)");
  ok("CREATE TABLE e (id INT PRIMARY KEY, d INT REFERENCES d, pay INT CHECK (pay > 0)); COMMIT");
  ok("INSERT INTO d VALUES (1, 'a'), (2, NULL), (3, NULL); INSERT INTO e VALUES (10, 1, 5), (11, NULL, NULL); COMMIT");
  const struct {
    const char* text;
    Numbers reported;
  } cases[] = {
      {"INSERT INTO d VALUES (4, 'b'), (4, 'c')", {358, 358}},
      {"INSERT INTO d VALUES (1, 'z')", {358}},
      {"INSERT INTO d VALUES (5, 'a')", {360}},
      {"INSERT INTO e VALUES (12, 9, 1)", {361}},
      {"INSERT INTO e VALUES (12, 1, 0)", {357}},
      {"UPDATE e SET pay = -1", {357, 357}},  // each row
      {"UPDATE e SET d = 7 WHERE id = 10", {361}},
      {"UPDATE d SET id = 5 WHERE id = 1", {361}},  // employee 10 still refers to 1
      {"DELETE FROM d WHERE id = 1", {361}},
      {"DELETE FROM d", {361}},
  };
  for (const auto& c : cases) {
    run(c.text);
    Numbers numbers = reported();
    // The session's rollback after the error adds nothing but 363 at most.
    numbers.erase(std::remove(numbers.begin(), numbers.end(), 363), numbers.end());
    EXPECT_EQ(numbers, c.reported) << c.text;
    EXPECT_TRUE(last_.rolledBack) << c.text;
  }
  // A NULL key column of a UNIQUE key and a CHECK that is UNKNOWN pass.
  ok("INSERT INTO d VALUES (6, NULL); INSERT INTO e VALUES (13, 6, NULL)");
  ok("UPDATE d SET id = 7 WHERE id = 2; DELETE FROM d WHERE id = 3");
  EXPECT_EQ(rowsOf("SELECT id FROM d"), (Rows{"1", "6", "7"}));
  EXPECT_EQ(rowsOf("SELECT id, d FROM e"), (Rows{"10|1", "11|NULL", "13|6"}));
}

TEST_F(DataChangeTest, DeleteOfAWholeUnreferencedTable) {
  ok("CREATE TABLE p (id INT PRIMARY KEY); CREATE TABLE c (p INT REFERENCES p); COMMIT");
  ok("INSERT INTO p VALUES (1), (2), (3); INSERT INTO c VALUES (1); COMMIT");
  // c is referenced by nobody: its rows go at once.
  run("DELETE FROM c");
  EXPECT_EQ(last_.replies, "00000$rows=1$stmt=DELETE");
  // p is referenced: row by row, and now nothing refers to its rows.
  run("DELETE FROM p");
  EXPECT_EQ(last_.replies, "00000$rows=3$stmt=DELETE");
}

TEST_F(DataChangeTest, DeferredForeignKeyFailsAtCommitAndTheTransactionIsGone) {
  ok("CREATE TABLE p (id INT PRIMARY KEY)");
  ok("CREATE TABLE c (p INT, FOREIGN KEY (p) REFERENCES p DEFERRABLE INITIALLY DEFERRED); COMMIT");
  ok("INSERT INTO c VALUES (1); INSERT INTO p VALUES (1); COMMIT");
  ok("INSERT INTO c VALUES (2)");
  run("COMMIT");
  EXPECT_EQ(reported().at(0), QVERR_FOREIGN_KEY_VIOLATED);
  EXPECT_EQ(session_->explicitTransaction, nullptr);
  EXPECT_EQ(rowsOf("SELECT p FROM c"), Rows{"1"});
}

TEST_F(DataChangeTest, AFailedStatementListLeavesEveryTableAsItWas) {
  ok("CREATE TABLE a (x INT PRIMARY KEY); CREATE TABLE b (y INT); INSERT INTO a VALUES (1); COMMIT");
  run("INSERT INTO b VALUES (1); UPDATE a SET x = 2; DELETE FROM b; INSERT INTO a VALUES (2)");
  EXPECT_TRUE(last_.rolledBack);
  EXPECT_EQ(last_.ranStatements, 3);
  EXPECT_EQ(rowsOf("SELECT x FROM a"), Rows{"1"});
  EXPECT_EQ(rowsOf("SELECT y FROM b"), Rows{});
}

}  // namespace
}  // namespace qvdatachangetest
