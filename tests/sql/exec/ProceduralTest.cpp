// Prepared statements, variables, EXECUTE IMMEDIATE and the compound
// statements, run as a session runs them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DataChangeFixture.h"
#include "IL2Kinds.h"
#include "QVCheckStatement.h"
#include "QVCompound.h"
#include "QVExecContext.h"
#include "QVExecuteStatement.h"
#include "QVInsert.h"
#include "QVParseStatements.h"
#include "QVPreparedStatements.h"
#include "QVTokenParser.h"

namespace qvdatachangetest {
namespace {

// Adds only the handle count to the data change fixture. The tests hand whole statement lists to
// ok or run, then compare the status, replies and result rows left in last_, or read the tables
// back with rowsOf.
class ProceduralTest : public DataChangeTest {
 protected:
  int32_t liveHandles() const { return qvpsLiveCount(session_->prepared); }
};

// Handles number from 0 in the order of the PREPAREs, so the query is 0 and the INSERT is 1. The
// query runs after the INSERT has added a row, which shows that EXECUTE reads the table as it is
// then, not as it was at PREPARE.
TEST_F(ProceduralTest, PreparedHandlesAndTheirReplies) {
  ok("CREATE TABLE t (a INT, b INT); INSERT INTO t VALUES (2, 20), (1, 10); COMMIT");
  // A query with ORDER BY replies with its description, the handle last.
  run("PREPARE SELECT a, b FROM t WHERE a > ? ORDER BY a");
  EXPECT_EQ(last_.status, "00000") << (last_.tuples.empty() ? "" : last_.tuples[0]);
  // Must stop the test on a short reply: size() - 10 is unsigned and would wrap, and substr throws
  // on a start past the end.
  ASSERT_GE(last_.replies.size(), 10u);
  EXPECT_EQ(last_.replies.substr(last_.replies.size() - 10), "$shandle=0") << last_.replies;
  run("PREPARE INSERT INTO t VALUES (?, ?)");
  EXPECT_EQ(last_.replies, "00000$shandle=1$stmt=PREPARE");
  ok("EXECUTE 1 WITH (3, 30)");
  // rfind from position 0 is a prefix test, so whatever follows the row count is left open.
  EXPECT_EQ(last_.replies.rfind("00000$rows=1$", 0), 0u) << last_.replies;
  ok("EXECUTE 0 WITH (1)");
  ASSERT_FALSE(last_.results.empty());
  // The parameter 1 makes the condition a > 1: row 1 drops out, while 2 and the newly inserted 3
  // stay.
  EXPECT_EQ(last_.results.back(), (Rows{"2|20", "3|30"}));
  EXPECT_EQ(rowsOf("SELECT a, b FROM t"), (Rows{"1|10", "2|20", "3|30"}));
}

TEST_F(ProceduralTest, DroppedHandlesAreGivenAgainOnlyWhenAllAreGone) {
  ok("CREATE TABLE t (a INT); COMMIT");
  // With handles 0 and 1 prepared, dropping both in either order restarts the numbering at 0.
  // Dropping just one leaves its number unused, and the next PREPARE gets 2.
  struct Case {
    std::vector<int> drops;
    int next;
  } const cases[] = {{{0, 1}, 0}, {{1, 0}, 0}, {{0}, 2}, {{1}, 2}};
  for (const Case& c : cases) {
    // The comma frees the old list first and then yields null for the assignment, so the session
    // keeps no dangling pointer and each case numbers its handles from 0.
    session_->prepared = (qvpsFree(session_->prepared), nullptr);
    run("PREPARE INSERT INTO t VALUES (1)");
    run("PREPARE INSERT INTO t VALUES (2)");
    for (int handle : c.drops) {
      ok("DROP " + std::to_string(handle));
      EXPECT_EQ(last_.replies, "");
    }
    run("PREPARE INSERT INTO t VALUES (3)");
    EXPECT_EQ(last_.replies, "00000$shandle=" + std::to_string(c.next) + "$stmt=PREPARE") << c.drops.size();
    // A handle that was kept still runs its own statement.
    if (c.drops.size() == 1) {
      // 1 - drops[0] is the handle that was kept: 1 after DROP 0, 0 after DROP 1. With the new
      // handle 2 that makes two live ones.
      ok("EXECUTE " + std::to_string(1 - c.drops[0]));
      EXPECT_EQ(liveHandles(), 2);
    }
  }
}

TEST_F(ProceduralTest, ExecuteAndDropStatementErrors) {
  ok("CREATE TABLE t (a INT, b INT); COMMIT");
  run("PREPARE INSERT INTO t VALUES (?, ?)");
  // Handle 0 takes two parameters. Too many and too few give different errors, and the tuple of
  // the first reads "2/3", two wanted and three given.
  struct Case {
    const char* text;
    std::vector<int> numbers;
    const char* tuple;
  } const cases[] = {
      {"EXECUTE 0 WITH (1, 2, 3)", {26}, "(26, SE, \"2/3\")"},
      {"EXECUTE 0 WITH (1)", {444}, nullptr},
      {"EXECUTE 5 WITH (1, 2)", {443}, nullptr},
      {"DROP 9", {443}, nullptr},
      {"EXECUTE IMMEDIATE 'PREPARE INSERT INTO t VALUES (1, 1)'", {12}, nullptr},
      {"EXECUTE IMMEDIATE 'EXECUTE 0 WITH (1, 2)'", {12}, nullptr},
      {"EXECUTE IMMEDIATE 'EXECUTE IMMEDIATE ''COMMIT'''", {12}, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.text), c.numbers) << c.text;
    if (c.tuple) EXPECT_TRUE(hasTuple(c.tuple)) << c.text;
  }
  // The refused nested PREPARE must not have left a handle behind, nor any failed EXECUTE a row.
  EXPECT_EQ(liveHandles(), 1);
  EXPECT_EQ(rowsOf("SELECT a FROM t"), Rows{});
}

TEST_F(ProceduralTest, VariablesAreDeclaredSetAndRead) {
  ok("CREATE TABLE t (a INT, b VARCHAR(10)); COMMIT");
  ok("DECLARE x INTEGER DEFAULT 4; DECLARE y INTEGER; SET :y = :x * 10; INSERT INTO t VALUES (:x, 'x'), (:y, 'y')");
  // A variable declared before keeps its type; the new default is assigned.
  ok("DECLARE x INTEGER; SET :x = 7; INSERT INTO t VALUES (:x, 'again')");
  // Rows are compared in text order, not insertion order: "40|y" comes before "4|x" because '0'
  // sorts before '|'.
  EXPECT_EQ(rowsOf("SELECT a, b FROM t"), (Rows{"40|y", "4|x", "7|again"}));
  // A second declaration is refused only within one run: x exists from the runs above, yet the
  // first DECLARE of each list passes. Names differing only in case count as the same.
  struct Case {
    const char* text;
    std::vector<int> numbers;
  } const cases[] = {
      {"DECLARE x INTEGER; DECLARE X INTEGER", {435}},
      {"DECLARE x, x INTEGER", {435}},
      {"SET :nowhere = 1", {430, 217}},
      {"DECLARE x INTEGER; SET :x = 'text'", {217}},
      {"DECLARE x INTEGER DEFAULT 'text'", {217}},
      {"DECLARE x SMALLINT; SET :x = 100000", {230}},
      {"IF 1 = 1 THEN DECLARE z INTEGER; END IF", {436}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.text), c.numbers) << c.text;
}

// The lexer counts a name's characters; the entry holds its bytes.
TEST_F(ProceduralTest, AVariableNameThatDoesNotFitIsRefused) {
  // 100 characters of three UTF-8 bytes each make 300 bytes, though the character count is below
  // the 128 that the plain name further down is allowed.
  std::string wide;
  for (int i = 0; i < 100; i++) wide += "\u20ac";
  EXPECT_EQ(run("DECLARE \"" + wide + "\" INTEGER"), (Numbers{123}));
  ok("DECLARE " + std::string(128, 'w') + " INTEGER DEFAULT 1");
}

TEST_F(ProceduralTest, ExecuteImmediateRunsTextWithTheSessionsVariables) {
  ok("CREATE TABLE t (a INT); INSERT INTO t VALUES (5); COMMIT");
  // The text sees the caller's variables, and what it sets stays set.
  ok("DECLARE x INTEGER DEFAULT 1; EXECUTE IMMEDIATE 'SET :x = :x + 1'; INSERT INTO t VALUES (:x)");
  // INTO puts the 5 into n, and the INSERT after it stores 105.
  ok("DECLARE n INTEGER; EXECUTE IMMEDIATE 'SELECT a FROM t WHERE a = 5' INTO :n; INSERT INTO t VALUES (:n + 100)");
  ok("EXECUTE IMMEDIATE 'INSERT INTO t VALUES (?)' USING 9");
  EXPECT_EQ(rowsOf("SELECT a FROM t"), (Rows{"105", "2", "5", "9"}));
  // INTO wants a text that is a single query: two SELECTs and a COMMIT both end in 292.
  struct Case {
    const char* text;
    std::vector<int> numbers;
  } const cases[] = {
      {"EXECUTE IMMEDIATE 42", {207}},
      {"EXECUTE IMMEDIATE ('a', 'b')", {207}},
      {"EXECUTE IMMEDIATE ''", {475}},
      {"DECLARE n INTEGER; EXECUTE IMMEDIATE 'SELECT a FROM t; SELECT a FROM t' INTO :n", {292}},
      {"DECLARE n INTEGER; EXECUTE IMMEDIATE 'COMMIT' INTO :n", {292}},
      {"EXECUTE IMMEDIATE 'INSERT INTO nowhere VALUES (1)'", {116}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.text), c.numbers) << c.text;
}

// A text set inside EXECUTE IMMEDIATE outlives the context whose zone held
// the literal: the variable keeps its own copy.
TEST_F(ProceduralTest, TextVariablesOwnTheirValues) {
  ok("CREATE TABLE u (b VARCHAR(20), c BIT(16)); COMMIT");
  ok("DECLARE y VARCHAR(20); DECLARE z BIT(16); EXECUTE IMMEDIATE 'SET :y = ''hello'' || '' there''';"
     "EXECUTE IMMEDIATE 'SET :z = B''1010101011110000'''; INSERT INTO u VALUES (:y, :z)");
  // Only b is compared. For the bit variable the test shows no more than that its INSERT succeeds.
  EXPECT_EQ(rowsOf("SELECT b FROM u"), Rows{"hello there"});
}

TEST_F(ProceduralTest, UsingModesAreKeptAsWritten) {
  ok("CREATE TABLE t (a INT); COMMIT");
  struct Case {
    const char* text;
    int mode;
  } const cases[] = {{"v", 0}, {"IN v", 0}, {"OUT v", 1}, {"IN OUT v", 2}, {"INOUT v", 2}};
  for (const Case& c : cases) {
    run("DECLARE v INTEGER");
    const std::string text = std::string("EXECUTE IMMEDIATE 'SET :v = 1' USING ") + c.text;
    // Tokenizing, parsing and checking are called by hand, in that order, because the mode is read
    // from the checked node and the statement itself is never executed.
    ASSERT_TRUE(qvtpTokenize(context, text.data(), text.size()));
    IL1Atom* list = qvparseStatements(context);
    ASSERT_EQ(context->errorCount, 0) << c.text;
    // The USING value names a column here; only the mode is looked at.
    IL2Atom* node = qviswCheckStatement(context, il1ListItem(list));
    ASSERT_NE(node, nullptr) << c.text;
    IL2Atom* arguments = il2Slot(node, IL2ExecuteImmediateSlotArguments);
    ASSERT_EQ(il2ListCount(arguments), 1) << c.text;
    EXPECT_EQ(il2SlotInt(il2ListItem(arguments, 0), IL2UsingArgumentSlotMode), c.mode) << c.text;
    // The check may report an error for the column name, and the next case expects errorCount to
    // be 0 after parsing.
    clearReport();
  }
}

TEST_F(ProceduralTest, BlocksAndBranchesRunTheirStatements) {
  ok("CREATE TABLE t (a INT); COMMIT");
  // With x at 3 only the first branch inserts, the NULL test is false, and the loop adds 300, 200
  // and 100 before x reaches 0.
  ok("DECLARE x INTEGER DEFAULT 3;"
     "IF :x > 2 THEN INSERT INTO t VALUES (1); ELSEIF :x > 1 THEN INSERT INTO t VALUES (2); "
     "ELSE INSERT INTO t VALUES (3); END IF;"
     "IF :x IS NULL THEN INSERT INTO t VALUES (4); END IF;"
     "BEGIN INSERT INTO t VALUES (5); BEGIN INSERT INTO t VALUES (6); END; END;"
     "WHILE :x > 0 DO INSERT INTO t VALUES (:x * 100); SET :x = :x - 1; END WHILE");
  EXPECT_EQ(rowsOf("SELECT a FROM t"), (Rows{"1", "100", "200", "300", "5", "6"}));
  // An unknown truth takes the ELSE branch.
  ok("DECLARE y INTEGER; IF :y > 0 THEN INSERT INTO t VALUES (7); ELSE INSERT INTO t VALUES (8); END IF");
  EXPECT_EQ(rowsOf("SELECT a FROM t WHERE a BETWEEN 7 AND 8"), (Rows{"8"}));
  // A failing statement stops the block; the error stays counted.
  EXPECT_EQ(run("BEGIN INSERT INTO t VALUES (9); INSERT INTO t VALUES ('x'); INSERT INTO t VALUES (10); END"),
            (Numbers{231}));
  // The range leaves out the 8 and the 100 stored earlier. It finds nothing, so the 9 inserted
  // before the failure is gone too.
  EXPECT_EQ(rowsOf("SELECT a FROM t WHERE a > 8 AND a < 100"), Rows{});
}

TEST_F(ProceduralTest, ABlockThatCreatesATableChecksEachStatementAfterTheOneBefore) {
  // The INSERTs can be checked only once the CREATE has run, since u does not exist when the block
  // starts.
  ok("BEGIN CREATE TABLE u (a INT); INSERT INTO u VALUES (1); IF 1 = 1 THEN INSERT INTO u VALUES (2); END IF; END");
  EXPECT_EQ(rowsOf("SELECT a FROM u"), (Rows{"1", "2"}));
  // Declarations may stand at the top of a block: it adds no nesting level.
  ok("BEGIN DECLARE z INTEGER DEFAULT 3; INSERT INTO u VALUES (:z); END");
  EXPECT_EQ(rowsOf("SELECT a FROM u"), (Rows{"1", "2", "3"}));
}

// The executor is installed as a plain function and cannot reach the fixture, so its count and the
// session's context are passed through these globals.
int gInserts = 0;
QVExecuteContext* gInterrupted = nullptr;
// Stands for the client's interrupt arriving while the loop runs.
int insertThenInterrupt(QVExecuteContext* context, IL2Atom* statement) {
  // The flag is set before the insert is carried out, so the 50th row is still stored.
  if (++gInserts == 50) gInterrupted->interruptRequest = 1;
  return qvexecInsert(context, statement);
}

TEST_F(ProceduralTest, AnEndlessLoopEndsOnTheInterruptRequest) {
  ok("CREATE TABLE t (a INT); COMMIT");
  gInserts = 0;
  // Has to be set before the loop runs, as the 50th insert writes through this pointer.
  gInterrupted = context;
  ASSERT_TRUE(qvexecInstallExecutor(IL2KindInsert, insertThenInterrupt));
  run("WHILE TRUE DO INSERT INTO t VALUES (1); END WHILE");
  ASSERT_TRUE(qvexecInstallExecutor(IL2KindInsert, nullptr));
  EXPECT_EQ(last_.status, "00000");
  // The loop must notice the request before a 51st insert. The interrupt is not an error: the
  // status stays "00000" and the 50 rows remain.
  EXPECT_EQ(gInserts, 50);
  EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM t"), (Rows{"50"}));
}

}  // namespace
}  // namespace qvdatachangetest
