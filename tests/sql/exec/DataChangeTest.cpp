// INSERT, UPDATE, DELETE and SELECT ... INTO run as a session runs them:
// replies, defaults, conversions, constraints, views, privileges, and a
// failed statement that leaves nothing of itself.
#include <gtest/gtest.h>

#include "DataChangeFixture.h"
#include <cstring>

#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCheckExpression.h"
#include "QVCheckSetConstraints.h"
#include "QVCheckStatement.h"
#include "QVDataChangeSupport.h"
#include "QVExecValues.h"
#include "QVExecContext.h"
#include "QVExecuteStatement.h"
#include "QVIntegrityChecks.h"
#include "QVParseStatements.h"
#include "QVPrivilegeCache.h"
#include "QVTableInterface.h"

namespace qvdatachangetest {
namespace {

// The row id differs from run to run, so only the beginning of the reply and its closing part are
// compared. One stored row adds rindex to the reply; two rows or none leave it out. An INSERT that
// selects nothing still succeeds with rows=0, whereas UPDATE and DELETE report 250 in that case.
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

// If the scan met the rows being added, 11 would produce 21, that would produce 31, and so on. The
// reply of two rows shows that the source was fixed before the first row was stored.
TEST_F(DataChangeTest, InsertFromItsOwnTableReadsOnlyTheRowsItHad) {
  ok("CREATE TABLE t (a INT); INSERT INTO t VALUES (1), (2); COMMIT");
  run("INSERT INTO t SELECT a + 10 FROM t");
  EXPECT_EQ(last_.replies, "00000$rows=2$stmt=INSERT");
  // The expected rows stand in text order, so 11 and 12 come before 2.
  EXPECT_EQ(rowsOf("SELECT a FROM t"), (Rows{"1", "11", "12", "2"}));
}

TEST_F(DataChangeTest, OmittedColumnsTakeTheirDefaults) {
  ok("CREATE TABLE t (a INT, b INT DEFAULT 7, c VARCHAR(5) DEFAULT 'x', d INT); COMMIT");
  // Values follow the column list and not the table's order: (d, a) with (4, 2) stores a = 2 and d
  // = 4. A column without a DEFAULT clause becomes NULL, as a does under DEFAULT VALUES.
  ok("INSERT INTO t (a) VALUES (1); INSERT INTO t (d, a) VALUES (4, 2); INSERT INTO t DEFAULT VALUES");
  // The keyword DEFAULT is also accepted for d, which declares no default, and gives NULL.
  ok("INSERT INTO t VALUES (5, DEFAULT, DEFAULT, DEFAULT)");
  EXPECT_EQ(rowsOf("SELECT a, b, c, d FROM t"),
            (Rows{"1|7|x|NULL", "2|7|x|4", "5|7|x|NULL", "NULL|7|x|NULL"}));
}

// A value its column cannot hold fails the statement by the column's name
// and stores nothing of the row.
TEST_F(DataChangeTest, AValueThatDoesNotFitStoresNothing) {
  ok("CREATE TABLE t (a SMALLINT, b INT); INSERT INTO t VALUES (1, 1); COMMIT");
  // 70000 is above 32767, the largest SMALLINT. The row (2, 2) would fit, but it must vanish with
  // the statement.
  run("INSERT INTO t VALUES (2, 2), (70000, 3)");
  // Only the first number is pinned; the text that names the column arrives as a separate 485.
  EXPECT_EQ(reported().at(0), 230);
  EXPECT_TRUE(hasTuple("(485, SE, \"Column = A\")") || hasTuple("(485, SE, \"Column = a\")"));
  EXPECT_TRUE(last_.rolledBack);
  // The limit applies to computed values as well: 1 + 70000 = 70001 does not fit, and the
  // committed row keeps its 1.
  run("UPDATE t SET a = a + 70000");
  EXPECT_EQ(reported().at(0), 230);
  EXPECT_EQ(rowsOf("SELECT a, b FROM t"), (Rows{"1|1"}));
}

TEST_F(DataChangeTest, UpdateAndDeleteReplyTheirRowCounts) {
  ok("CREATE TABLE t (a INT, b INT); INSERT INTO t VALUES (1, 10), (2, 20), (3, 30); COMMIT");
  // Rows 2 and 3 become 20 + 2 = 22 and 30 + 3 = 33, the values the later steps count on.
  run("UPDATE t SET b = b + a WHERE a >= 2");
  EXPECT_EQ(last_.replies, "00000$rows=2$stmt=UPDATE");
  // Assigning in sequence would give b the new a, which is 10, and lose the 1. Reading the old row
  // turns (1, 10) into (10, 1).
  run("UPDATE t SET a = b, b = a WHERE a = 1");  // both values from the row as it was
  EXPECT_EQ(rowsOf("SELECT a, b FROM t"), (Rows{"10|1", "2|22", "3|33"}));
  // No matching row is a condition and no error: the status is 00003 with number 250.
  run("UPDATE t SET b = 0 WHERE a = 99");
  EXPECT_EQ(last_.status, "00003");
  EXPECT_EQ(reported(), Numbers{250});
  run("DELETE FROM t WHERE a = 99");
  EXPECT_EQ(reported(), Numbers{250});
  EXPECT_EQ(last_.replies, "") << "no rows=0 reply";
  // Matches 22 and 33 and leaves (10, 1), so the DELETE without WHERE below counts one row.
  run("DELETE FROM t WHERE b > 20");
  EXPECT_EQ(last_.replies, "00000$rows=2$stmt=DELETE");
  run("DELETE FROM t");
  EXPECT_EQ(last_.replies, "00000$rows=1$stmt=DELETE");
  EXPECT_EQ(rowsOf("SELECT a FROM t"), Rows{});
}

TEST_F(DataChangeTest, KeysAndChecksRefuseTheStatement) {
  ok("CREATE TABLE d (id INT PRIMARY KEY, name VARCHAR(10) UNIQUE)");
  ok("CREATE TABLE e (id INT PRIMARY KEY, d INT REFERENCES d, pay INT CHECK (pay > 0)); COMMIT");
  // The COMMIT matters: each refused case rolls back to this point, so every case starts from the
  // same rows. The two NULL names already show that a UNIQUE key admits several NULLs.
  ok("INSERT INTO d VALUES (1, 'a'), (2, NULL), (3, NULL); INSERT INTO e VALUES (10, 1, 5), (11, NULL, NULL); COMMIT");
  // Several violations in one statement are all listed. Two new rows with key 4 give 358 twice
  // although the table held no 4 before, and pay = -1 gives 357 for each of the two rows of e. The
  // foreign key is checked from both sides: a change in e that names a missing row of d, and a
  // change in d that takes away a row e still names.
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
  // No row of e names 2 or 3, so this key may change and this row may go; 1 and 6 are in use by
  // now.
  ok("UPDATE d SET id = 7 WHERE id = 2; DELETE FROM d WHERE id = 3");
  EXPECT_EQ(rowsOf("SELECT id FROM d"), (Rows{"1", "6", "7"}));
  EXPECT_EQ(rowsOf("SELECT id, d FROM e"), (Rows{"10|1", "11|NULL", "13|6"}));
}

TEST_F(DataChangeTest, DeleteOfAWholeUnreferencedTable) {
  ok("CREATE TABLE p (id INT PRIMARY KEY); CREATE TABLE c (p INT REFERENCES p); COMMIT");
  // The row in c refers to key 1, so p can be emptied only after c has been.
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
  // The referring row comes first and its target second. This passes only because the check waits
  // until COMMIT, when both are there.
  ok("INSERT INTO c VALUES (1); INSERT INTO p VALUES (1); COMMIT");
  // No row of p has key 2, yet the INSERT itself must succeed; the failure belongs to the COMMIT.
  ok("INSERT INTO c VALUES (2)");
  run("COMMIT");
  EXPECT_EQ(reported().at(0), QVERR_FOREIGN_KEY_VIOLATED);
  // A refused COMMIT ends the transaction and does not leave it open for another try, so the 2 is
  // gone and only the 1 committed earlier remains.
  EXPECT_EQ(session_->explicitTransaction, nullptr);
  EXPECT_EQ(rowsOf("SELECT p FROM c"), Rows{"1"});
}

TEST_F(DataChangeTest, AFailedStatementListLeavesEveryTableAsItWas) {
  ok("CREATE TABLE a (x INT PRIMARY KEY); CREATE TABLE b (y INT); INSERT INTO a VALUES (1); COMMIT");
  // The UPDATE has just moved key 1 to 2, so the last INSERT collides with a value made in the
  // same list.
  run("INSERT INTO b VALUES (1); UPDATE a SET x = 2; DELETE FROM b; INSERT INTO a VALUES (2)");
  EXPECT_TRUE(last_.rolledBack);
  // The failing fourth statement is not counted.
  EXPECT_EQ(last_.ranStatements, 3);
  // Finding 1 here shows that the finished UPDATE was undone along with the statement that failed.
  EXPECT_EQ(rowsOf("SELECT x FROM a"), Rows{"1"});
  EXPECT_EQ(rowsOf("SELECT y FROM b"), Rows{});
}

}  // namespace
}  // namespace qvdatachangetest

namespace qvdatachangetest {
namespace {

// Adds what the tests of privileges, views and compiled statements need: a session under another
// user's name and the catalogue key of a single column.
class DataChangeSessionTest : public DataChangeTest {
 protected:
  // Replaces the session, so a test must first commit the rows the new user has to see. The
  // context belongs to the session and has to be fetched again, and the privilege cache is flushed
  // so that answers found earlier do not serve the new user.
  void reopenAs(const char* user) {
    qvlocalClose(session_);
    std::string why;
    session_ = qvlocalOpen(&db_, user, &why);
    ASSERT_NE(session_, nullptr) << why;
    context = session_->context;
    qvpchkFlushCache();
  }
  // Positions count from 1, so 1 is the first column of the table. The result is QVCAT_NONE when
  // no column has that position. The rows are released only after the key has been read from them.
  int32_t columnKey(const char* table, int32_t position) {
    int32_t key = QVCAT_NONE;
    std::vector<QVTRow*> columns = rows(QVBT_COLUMNS, tableKey(table), 0);
    for (QVTRow* c : columns)
      if (qvcatIntColumn(c, 1) == position) key = qvcatIntColumn(c, 0);
    release(columns);
    return key;
  }
};

// The table privilege serves a statement that gives every column; a
// column list needs the privilege on each of its columns.
TEST_F(DataChangeSessionTest, PrivilegesOfTheColumnsNamed) {
  ok("CREATE TABLE t (a INT, b INT)");
  const int32_t bob = put(QVBT_USERS, {{1, "BOB"}});
  const int32_t table = tableKey("T");
  // The grants are written straight into the catalogue. The table gets INSERT and SELECT but
  // neither DELETE nor UPDATE, which is why the last two cases are refused.
  for (const char* privilege : {"INSERT", "SELECT"})
    put(QVBT_TABLE_PRIVILEGES, {{2, bob}, {5, table}, {6, privilege}, {7, "NO"}});
  // INSERT is granted on column a alone. The list (a) therefore passes, while (a, b) and (b, a)
  // are refused because of b, whatever the order.
  put(QVBT_COLUMN_PRIVILEGES, {{2, bob}, {5, table}, {6, columnKey("T", 1)}, {7, "INSERT"}, {8, "NO"}});
  ok("COMMIT");
  reopenAs("BOB");
  const struct {
    const char* text;
    Numbers reported;
  } cases[] = {
      {"INSERT INTO \"_SYSTEM\".t VALUES (1, 2)", {}},
      {"INSERT INTO \"_SYSTEM\".t (a) VALUES (1)", {}},
      {"INSERT INTO \"_SYSTEM\".t (a, b) VALUES (1, 2)", {QVERR_PRIVILEGE_REFUSED}},
      {"INSERT INTO \"_SYSTEM\".t (b, a) VALUES (1, 2)", {QVERR_PRIVILEGE_REFUSED}},
      {"DELETE FROM \"_SYSTEM\".t", {QVERR_PRIVILEGE_REFUSED}},
      {"UPDATE \"_SYSTEM\".t SET a = 1", {QVERR_PRIVILEGE_REFUSED}},
  };
  for (const auto& c : cases) {
    run(c.text);
    Numbers numbers = reported();
    numbers.erase(std::remove(numbers.begin(), numbers.end(), 363), numbers.end());
    EXPECT_EQ(numbers, c.reported) << c.text;
  }
  // The loop ended with the report of the UPDATE, so the refused INSERT runs once more to show
  // that 389 names the missing privilege.
  run("INSERT INTO \"_SYSTEM\".t (a, b) VALUES (1, 2)");
  EXPECT_TRUE(hasTuple("(389, SE, \"INSERT\")"));
}

TEST_F(DataChangeSessionTest, ViewsChangeTheirBaseTable) {
  ok("CREATE TABLE t (a INT, b INT); INSERT INTO t VALUES (1, 10), (2, 20), (3, 30)");
  // X and Y stand for a and b, so statements on the view use names the table does not have.
  view("V", {"X", "Y"}, "SELECT a, b FROM t WHERE a >= 2");
  ok("COMMIT");
  run("UPDATE v SET y = 99 WHERE x = 2");
  EXPECT_EQ(last_.replies, "00000$rows=1$stmt=UPDATE");
  EXPECT_EQ(rowsOf("SELECT a, b FROM t"), (Rows{"1|10", "2|99", "3|30"}));
  run("DELETE FROM v WHERE y = 30");
  EXPECT_EQ(last_.replies, "00000$rows=1$stmt=DELETE");
  // The new row satisfies a >= 2 and so shows up in the view as well as in the table.
  ok("INSERT INTO v VALUES (5, 50)");
  EXPECT_EQ(rowsOf("SELECT x, y FROM v"), (Rows{"2|99", "5|50"}));
  // Without WHERE only the rows the view yields go.
  run("DELETE FROM v");
  EXPECT_EQ(last_.replies, "00000$rows=2$stmt=DELETE");
  // The row (1, 10) lies outside the view's condition and must survive the DELETE.
  EXPECT_EQ(rowsOf("SELECT a, b FROM t"), Rows{"1|10"});
}

TEST_F(DataChangeSessionTest, AViewsCheckOptionRefusesRowsItWouldNotShow) {
  ok("CREATE TABLE t (a INT); INSERT INTO t VALUES (1), (2)");
  // The condition a > 0 now applies to new rows too: 5 and 1 + 10 = 11 pass, -1 and -5 are
  // refused.
  view("W", {"X"}, "SELECT a FROM t WHERE a > 0", "YES", "CASCADED");
  ok("COMMIT");
  const struct {
    const char* text;
    Numbers reported;
  } cases[] = {
      {"INSERT INTO w VALUES (5)", {}},
      {"INSERT INTO w VALUES (-1)", {QVERR_VIEW_CHECK}},
      {"UPDATE w SET x = x + 10 WHERE x = 1", {}},
      {"UPDATE w SET x = -5 WHERE x = 2", {QVERR_VIEW_CHECK}},
  };
  for (const auto& c : cases) {
    run(c.text);
    Numbers numbers = reported();
    numbers.erase(std::remove(numbers.begin(), numbers.end(), 363), numbers.end());
    EXPECT_EQ(numbers, c.reported) << c.text;
    // A refused case rolls its transaction back. Without this COMMIT the accepted 5 would
    // disappear when -1 is refused, and the 11 when -5 is.
    if (c.reported.empty()) ok("COMMIT");
  }
  EXPECT_EQ(rowsOf("SELECT a FROM t"), (Rows{"11", "2", "5"}));
}

// SELECT ... INTO a session variable: no row makes it NULL (250), two rows
// leave the first row's value (303).
TEST_F(DataChangeSessionTest, SelectIntoTakesTheFirstRow) {
  ok("CREATE TABLE t (a INT, b INT); INSERT INTO t VALUES (1, 10), (2, 20); COMMIT");
  // A declared variable is one block: a name field of fixed size followed directly by its value
  // record. The vector owns the block, and record points into it.
  std::vector<char> entry(QVVariableNameSize + sizeof(QVExpr), 0);
  strcpy(entry.data(), "V");
  auto* record = reinterpret_cast<QVExpr*>(entry.data() + QVVariableNameSize);
  qvexecClearValue(record);
  qvexecSetType(record, qviswNumericType(context, QVTypeInteger, 31, 0));
  record->isLoaded = 1;
  // A starting value that no case expects, so a statement that stored nothing would be noticed.
  record->ival = 42;
  const struct {
    const char* text;
    Numbers reported;
    bool isNull;
    // Above zero is the exact value expected, zero means the value is not looked at, and below
    // zero means either row's value will do.
    int32_t value;
  } cases[] = {
      {"SELECT b INTO :V FROM t WHERE a = 2", {}, false, 20},
      {"SELECT b INTO :V FROM t WHERE a = 9", {QVCOND_NO_ROW}, true, 0},
      {"SELECT b INTO :V FROM t WHERE a > 0", {QVERR_SUBQUERY_ROWS}, false, -1},
  };
  // The same record serves all the cases in turn, so the third also shows that the NULL left by
  // the second is cleared again.
  for (const auto& c : cases) {
    clearReport();
    qvecResetForStatement(context, 0);
    context->transaction = qvlocalCurrentTransaction(session_);
    context->declaredVariables = qvaAllocInit(0);
    qvaAddObject(context->declaredVariables, entry.data());
    // Tokenizing, parsing, checking and executing are called one by one, because the variable has
    // to be in the context before the statement is checked.
    qvtpTokenize(context, c.text, strlen(c.text));
    IL1Atom* statement = il1ListItem(qvparseStatements(context));
    IL2Atom* compiled = qviswCheckStatement(context, statement);
    ASSERT_NE(compiled, nullptr) << c.text;
    // Execution returns 1 even when no row or two rows are found; the condition shows up only
    // among the session's tuples.
    EXPECT_EQ(qvexecExecuteStatement(context, compiled), 1) << c.text;
    Numbers numbers;
    // A tuple begins with a parenthesis, which is skipped to reach the number.
    for (const std::string& tuple : session_->tuples) numbers.push_back(atoi(tuple.c_str() + 1));
    EXPECT_EQ(numbers, c.reported) << c.text;
    EXPECT_EQ(record->isNull != 0, c.isNull) << c.text;
    if (c.value > 0) EXPECT_EQ(record->ival, c.value) << c.text;
    // Without ORDER BY either row may come first.
    if (c.value < 0) EXPECT_TRUE(record->ival == 10 || record->ival == 20) << "a first row's: " << record->ival;
    // The array must not free its entry, which belongs to the vector; the pointer in the context
    // is then cleared because the array is gone.
    qvaSetReleaseObjects(context->declaredVariables, 0);
    qvaRelease(context->declaredVariables);
    context->declaredVariables = nullptr;
  }
}

// UPDATE of a column that is no key's carries none of the keys to check,
// but still its primary key.
TEST_F(DataChangeSessionTest, UpdateCarriesTheKeysOfItsColumnsOnly) {
  ok("CREATE TABLE d (id INT PRIMARY KEY)");
  ok("CREATE TABLE e (id INT PRIMARY KEY, code INT UNIQUE, d INT REFERENCES d, pay INT CHECK (pay > 0)); COMMIT");
  // Nothing goes through run() from here on, so the context is given its transaction by hand.
  transaction();
  // pay belongs to no key, hence 0. In the second UPDATE d brings the foreign keys and code the
  // unique keys, hence 2.
  for (const auto& [text, keys] : {std::pair{"UPDATE e SET pay = 1", 0}, std::pair{"UPDATE e SET d = 1, code = 2", 2}}) {
    clearReport();
    qvtpTokenize(context, text, strlen(text));
    IL2Atom* update = qviswCheckStatement(context, il1ListItem(qvparseStatements(context)));
    ASSERT_NE(update, nullptr) << text;
    IL2Atom* constraints = il2Slot(update, IL2UpdateSlotConstraints);
    // Neither UPDATE sets id, so the primary key is not among the constraints to check. The
    // statement still carries it in a slot of its own, as the last expectation shows.
    EXPECT_EQ(il2Slot(constraints, IL2TableConstraintsSlotPrimaryKey), nullptr) << text;
    EXPECT_EQ((il2Slot(constraints, IL2TableConstraintsSlotUniqueKeys) != nullptr) +
                  (il2Slot(constraints, IL2TableConstraintsSlotForeignKeys) != nullptr),
              keys)
        << text;
    // Checks are kept even for the second UPDATE, which does not touch pay.
    EXPECT_NE(il2Slot(constraints, IL2TableConstraintsSlotChecks), nullptr) << "checks stay";
    EXPECT_EQ(il2Kind(il2Slot(update, IL2UpdateSlotPrimaryKey)), IL2KindKeyConstraint) << text;
  }
}

}  // namespace
}  // namespace qvdatachangetest

namespace qvdatachangetest {
namespace {

TEST_F(DataChangeTest, SetConstraintsNamesDeferrableConstraints) {
  ok("CREATE TABLE p (id INT PRIMARY KEY)");
  // Only later is declared DEFERRABLE. Naming now beside it refuses the statement, although later
  // alone would be accepted.
  ok("CREATE TABLE c (a INT, CONSTRAINT later FOREIGN KEY (a) REFERENCES p DEFERRABLE, CONSTRAINT now CHECK (a > 0)); "
     "COMMIT");
  const struct {
    const char* text;
    Numbers reported;
  } cases[] = {
      {"SET CONSTRAINTS ALL DEFERRED", {}},
      {"SET CONSTRAINTS later IMMEDIATE", {}},
      {"SET CONSTRAINTS later, now DEFERRED", {QVERR_CONSTRAINT_NOT_DEFERRABLE}},
      {"SET CONSTRAINTS later, nosuch DEFERRED", {QVERR_UNKNOWN_CONSTRAINT}},
  };
  for (const auto& c : cases) {
    run(c.text);
    EXPECT_EQ(reported(), c.reported) << c.text;
  }
}

// A deferrable foreign key made deferred: the INSERT passes, and either
// SET CONSTRAINTS ... IMMEDIATE or COMMIT reports the violation.
TEST_F(DataChangeTest, DeferredBySetConstraintsCheckedWhenMadeImmediateOrAtCommit) {
  ok("CREATE TABLE p (id INT PRIMARY KEY)");
  ok("CREATE TABLE c (a INT, CONSTRAINT fk FOREIGN KEY (a) REFERENCES p DEFERRABLE); COMMIT");
  run("INSERT INTO c VALUES (1)");
  EXPECT_EQ(reported(), Numbers{QVERR_FOREIGN_KEY_VIOLATED}) << "immediate by its own mode";

  // The refused INSERT above left nothing behind, so this row 1 is the only one the switch to
  // IMMEDIATE can find.
  ok("SET CONSTRAINTS fk DEFERRED; INSERT INTO c VALUES (1)");
  // The switch checks the waiting rows at once and does not leave them to COMMIT.
  run("SET CONSTRAINTS ALL IMMEDIATE");
  EXPECT_EQ(reported().at(0), QVERR_FOREIGN_KEY_VIOLATED);
  EXPECT_TRUE(last_.rolledBack);

  // The mode is set again because the rollback ended the transaction it belonged to. Row 2 gets
  // its target and row 3 does not, so 3 alone makes the COMMIT fail.
  ok("SET CONSTRAINTS ALL DEFERRED; INSERT INTO c VALUES (2), (3); INSERT INTO p VALUES (2)");
  run("COMMIT");
  EXPECT_EQ(reported().at(0), QVERR_FOREIGN_KEY_VIOLATED);
  EXPECT_EQ(session_->explicitTransaction, nullptr);
  // The modes ended with the transaction: the key is immediate again.
  run("INSERT INTO c VALUES (4)");
  EXPECT_EQ(reported().at(0), QVERR_FOREIGN_KEY_VIOLATED);
  // Row 2 is gone as well, although its target had been inserted: a failed COMMIT keeps no part of
  // the work.
  EXPECT_EQ(rowsOf("SELECT a FROM c"), Rows{});
}

}  // namespace
}  // namespace qvdatachangetest
