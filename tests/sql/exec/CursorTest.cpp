// Cursors run as a session runs them: declaring, opening, fetching forward
// and by position, closing, and what the checks refuse.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "DataChangeFixture.h"
#include "QVCheckCursors.h"
#include "QVExecContext.h"
#include "QVPrivilegeCache.h"

namespace qvdatachangetest {
namespace {

class CursorTest : public DataChangeTest {
 protected:
  void SetUp() override { ok("CREATE TABLE t (a INT, b VARCHAR(5), c INT); INSERT INTO t VALUES (1, 'x', 10), (2, 'y', 20), (3, 'z', 30); COMMIT"); }
  // The rows each FETCH of the latest run replied, one per FETCH.
  std::vector<std::string> fetched() const {
    std::vector<std::string> rows;
    for (const std::vector<std::string>& result : last_.results) rows.push_back(result.empty() ? "-" : result[0]);
    return rows;
  }
  QVCursor* cursor(const char* name) { return qviswFindCursor(context, name); }
};

using Texts = std::vector<std::string>;

TEST_F(CursorTest, ForwardCursorStartsAgainAfterItsLastRow) {
  ok("DECLARE c CURSOR FOR SELECT a, b FROM t ORDER BY a; OPEN c");
  ok("FETCH c; FETCH NEXT FROM c; FETCH c");
  EXPECT_EQ(fetched(), (Texts{"1|x", "2|y", "3|z"}));
  run("FETCH c");
  EXPECT_EQ(reported(), Numbers{250});
  EXPECT_EQ(last_.status, "00003");
  ok("FETCH c");
  EXPECT_EQ(fetched(), Texts{"1|x"});
  EXPECT_EQ(run("FETCH PRIOR FROM c"), Numbers{417});
  // The failed list rolled the transaction back, which closed the cursor.
  EXPECT_EQ(cursor("c")->state, 0);
  EXPECT_EQ(run("FETCH c"), Numbers{414});
  ok("OPEN c; FETCH c; CLOSE c");
  EXPECT_EQ(fetched(), Texts{"1|x"});
  EXPECT_EQ(run("CLOSE c"), Numbers{414});
  ok("DROP c");
  EXPECT_EQ(cursor("c"), nullptr);
  EXPECT_EQ(run("OPEN c"), Numbers{413});
}

TEST_F(CursorTest, ScrollCursorMovesOverItsRows) {
  ok("DECLARE s SCROLL CURSOR FOR SELECT a FROM t ORDER BY a; OPEN s");
  ASSERT_NE(cursor("s"), nullptr);
  EXPECT_EQ(cursor("s")->rowCount, 3);
  struct Case {
    const char* fetch;
    const char* row;  // null: no row, completion 250
  } const cases[] = {
      {"FETCH LAST FROM s", "3"},        {"FETCH PRIOR FROM s", "2"},       {"FETCH FIRST FROM s", "1"},
      {"FETCH ABSOLUTE 0 FROM s", nullptr}, {"FETCH ABSOLUTE 1 FROM s", "1"}, {"FETCH RELATIVE 2 FROM s", "3"},
      {"FETCH NEXT FROM s", nullptr},    {"FETCH ABSOLUTE 3 FROM s", "3"},  {"FETCH RELATIVE -1 FROM s", "2"},
      {"FETCH ABSOLUTE 4 FROM s", nullptr},
  };
  for (const Case& c : cases) {
    run(c.fetch);
    if (c.row) {
      EXPECT_EQ(last_.status, "00000") << c.fetch;
      EXPECT_EQ(fetched(), Texts{c.row}) << c.fetch;
    } else {
      EXPECT_EQ(reported(), Numbers{250}) << c.fetch;
    }
  }
}

TEST_F(CursorTest, FetchRepliesCarryTheDescriptionBuiltOnce) {
  ok("DECLARE c CURSOR FOR SELECT a FROM t ORDER BY a; OPEN c; FETCH c");
  const std::string first = last_.replies;
  EXPECT_EQ(first.rfind("00000$rows=1$stmt=FETCH$fhandle=", 0), 0u) << first;
  EXPECT_NE(first.find("$meta=(1)"), std::string::npos) << first;
  ASSERT_NE(cursor("c")->metadata, nullptr);
  const char* kept = cursor("c")->metadata;
  ok("FETCH c");
  EXPECT_EQ(last_.replies, first);
  EXPECT_EQ(cursor("c")->metadata, kept);
}

// The session reads a repeated FETCH text once; whatever changed since is
// still seen, because the statement is checked again each time.
TEST_F(CursorTest, ARepeatedFetchTextIsCheckedAgain) {
  const std::string fetch = "FETCH NEXT FROM c";
  ok("DECLARE c CURSOR FOR SELECT a FROM t ORDER BY a; OPEN c");
  struct Step {
    const char* before;  // run first, must succeed; null: nothing
    Numbers numbers;     // of the FETCH
    const char* row;     // the row it replied; null: none
  } const steps[] = {
      {nullptr, {}, "1"},
      {nullptr, {}, "2"},
      // Another statement in between keeps what was read.
      {"SELECT b FROM t", {}, "3"},
      {nullptr, {250}, nullptr},
      // The same name over other columns and another table.
      {"CLOSE c; DROP c; CREATE TABLE w (p VARCHAR(3), q INT); INSERT INTO w VALUES ('a|b', 7);"
       "DECLARE c CURSOR FOR SELECT q, p FROM w; OPEN c",
       {},
       "7|a\\|b"},
      {"CLOSE c; DROP c; DROP TABLE w CASCADE", {413}, nullptr},
      {"DECLARE c CURSOR FOR SELECT c FROM t ORDER BY c", {414}, nullptr},
      {"OPEN c", {}, "10"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.before ? step.before : "again");
    if (step.before) ok(step.before);
    EXPECT_EQ(run(fetch), step.numbers);
    if (step.row) {
      EXPECT_EQ(fetched(), Texts{step.row});
      EXPECT_EQ(last_.replies.rfind("00000$rows=1$stmt=FETCH$fhandle=", 0), 0u) << last_.replies;
    }
  }
  // A failure read from the kept statement names the statement as a new
  // reading does.
  ok("CLOSE c; DROP c");
  run(fetch);
  const std::vector<std::string> kept = last_.tuples;
  run("FETCH  NEXT FROM c");
  EXPECT_EQ(kept, last_.tuples);
  EXPECT_EQ(kept.size(), 2u);
}

// An underscore name is no name in the system's own dialect and a name in
// Sybase's: a kept reading serves the dialect it was read in only.
TEST_F(CursorTest, AKeptFetchServesTheDialectItWasReadIn) {
  const std::string fetch = "FETCH NEXT FROM _c";
  EXPECT_EQ(run(fetch), Numbers{61});
  const int32_t dialect = context->dialect;
  context->dialect = QVDIALECT_SYBASE;
  ok("DECLARE _c CURSOR FOR SELECT c FROM t ORDER BY c; OPEN _c");
  ok(fetch);
  EXPECT_EQ(fetched(), Texts{"10"});
  context->dialect = dialect;
  EXPECT_EQ(run(fetch), Numbers{61});
}

TEST_F(CursorTest, FetchIntoVariables) {
  ok("CREATE TABLE u (a INT, b VARCHAR(5)); COMMIT");
  ok("DECLARE c CURSOR FOR SELECT a, b FROM t ORDER BY a; OPEN c;"
     "DECLARE x INTEGER; DECLARE y VARCHAR(5); FETCH c INTO :x, :y; FETCH c INTO :x, :y; INSERT INTO u VALUES (:x, :y)");
  EXPECT_EQ(rowsOf("SELECT a, b FROM u"), Rows{"2|y"});
  struct Case {
    const char* text;
    Numbers numbers;
  } const cases[] = {
      {"DECLARE d CURSOR FOR SELECT a, b, c FROM t; OPEN d; DECLARE x INTEGER; DECLARE y INTEGER; FETCH d INTO :x, :y", {433}},
      {"DECLARE e CURSOR FOR SELECT a FROM t; OPEN e; FETCH e INTO :nowhere", {430}},
      {"DECLARE h CURSOR FOR SELECT a, b FROM t; OPEN h; DECLARE x INTEGER; DECLARE y INTEGER; FETCH h INTO :x, :y",
       {434}},
      // Unopened, the cursor's columns are not known yet.
      {"DECLARE i CURSOR FOR SELECT a, b FROM t; DECLARE x INTEGER; FETCH i INTO :x", {414}},
      {"FETCH nowhere", {413}},
      {"DECLARE c CURSOR FOR SELECT a FROM t", {411}},
      {"DECLARE f CURSOR FOR SELECT a FROM t; CLOSE f", {414}},
      {"DECLARE g CURSOR FOR SELECT a FROM t; OPEN g; OPEN g", {414}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.text), c.numbers) << c.text;
}

TEST_F(CursorTest, OnlyPlainQueriesOfOneTableAreUpdatable) {
  ok("CREATE TABLE u (a INT); COMMIT");
  view("shut", {"a"}, "SELECT a FROM t", "NO");
  view("opened", {"a"}, "SELECT a FROM t");
  struct Case {
    const char* query;
    int updatable;
  } const cases[] = {
      {"SELECT a, b FROM t", 1},
      {"SELECT a FROM opened", 1},
      {"SELECT DISTINCT a FROM t", 0},
      {"SELECT t.a FROM t, u", 0},
      {"SELECT a FROM t GROUP BY a", 0},
      {"SELECT a + 1 FROM t", 0},
      {"SELECT a FROM shut", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "k" + std::to_string(n++);
    // Read only by its FOR clause, a cursor over any query is not updatable.
    ok("DECLARE " + name + " CURSOR FOR " + c.query + " FOR READ ONLY");
    ASSERT_NE(cursor(name.c_str()), nullptr) << c.query;
    EXPECT_EQ(cursor(name.c_str())->updatable, 0) << c.query;
    // Without a FOR clause a cursor is meant for update, as FOR UPDATE is.
    for (const char* clause : {" FOR UPDATE", ""}) {
      const std::string own = name + (*clause ? "u" : "w");
      EXPECT_EQ(run("DECLARE " + own + " CURSOR FOR " + c.query + clause), c.updatable ? Numbers{} : Numbers{418})
          << c.query << clause;
      if (c.updatable) EXPECT_EQ(cursor(own.c_str())->updatable, 1) << c.query << clause;
    }
    EXPECT_EQ(run("DECLARE " + name + "v CURSOR FOR " + c.query + " FOR UPDATE OF nowhere"),
              c.updatable ? Numbers{115} : (Numbers{115, 418}))
        << c.query;
  }
}

// A forward cursor that changes nothing reads its rows in place, batch by
// batch; one for update keeps a row record of each. Both must see what the
// transaction changes between FETCHes as a scan reaching the row would,
// over enough rows for the in-place reader to cross batches.
TEST_F(CursorTest, ReadOnlyAndUpdatableCursorsSeeTheSameChanges) {
  constexpr int kRows = 3000;
  std::string load = "CREATE TABLE w (a INT, b CHAR(32), c INT); INSERT INTO w VALUES ";
  for (int a = 1; a <= kRows; a++) load += (a > 1 ? ", (" : "(") + std::to_string(a) + ", 'x', " + std::to_string(10 * a) + ")";
  ok(load + "; COMMIT");
  // The change made after the FETCH of row `after`.
  struct Change {
    int after;
    const char* text;
  } const changes[] = {
      {1, "UPDATE w SET c = -1 WHERE a = 2"},                        // the next row
      {3, "DELETE FROM w WHERE a = 4 OR a = 2000"},                  // the next row, and one batches later
      {10, "INSERT INTO w VALUES (10000, 'n', 0)"},                  // comes after the table's rows
      {1000, "UPDATE w SET c = -2 WHERE a > 1001 AND a <= 3000"},    // every row ahead, in every batch
      {1500, "DELETE FROM w WHERE a = 1501"},                        // the row just fetched
      {2000, "UPDATE w SET c = -3 WHERE a = 5"},                     // behind: not read again
      {2500, "DELETE FROM w WHERE a = 2503; INSERT INTO w VALUES (10001, 'n', 1)"},
  };
  std::vector<Texts> seen;
  for (const char* clause : {" FOR READ ONLY", " FOR UPDATE"}) {
    SCOPED_TRACE(clause);
    ok(std::string("DECLARE r CURSOR FOR SELECT a, c FROM w") + clause + "; OPEN r");
    Texts rows;
    size_t next = 0;
    for (int n = 1; n <= 2 * kRows; n++) {
      run("FETCH r");
      if (last_.status != "00000") break;
      rows.push_back(fetched().at(0));
      if (next < std::size(changes) && changes[next].after == n) ok(changes[next++].text);
    }
    EXPECT_EQ(reported(), Numbers{250});
    EXPECT_EQ(next, std::size(changes));
    // Past its last row the cursor starts again.
    ok("FETCH r");
    EXPECT_EQ(fetched(), Texts{"1|10"});
    seen.push_back(rows);
    // The rollback closes the cursor with its transaction.
    ok("ROLLBACK");
    EXPECT_EQ(run("FETCH r"), Numbers{414});
    ok("DROP r");
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0] == seen[1]);
  Texts expected;
  for (int a = 1; a <= kRows; a++) {
    if (a == 4 || a == 2000 || a == 2503) continue;
    const int c = a == 2 ? -1 : a > 1001 ? -2 : 10 * a;
    expected.push_back(std::to_string(a) + "|" + std::to_string(c));
  }
  expected.push_back("10000|0");
  expected.push_back("10001|1");
  EXPECT_TRUE(seen[0] == expected);
  for (size_t i = 0; i < expected.size() && i < seen[0].size(); i++) {
    if (seen[0][i] == expected[i]) continue;
    ADD_FAILURE() << "row " << i << ": " << seen[0][i] << " where " << expected[i] << " was due";
    break;
  }
}

// Values fetched INTO variables are copies: the next FETCH, which steps the
// in-place reader on, leaves them as they were.
TEST_F(CursorTest, FetchedVariablesOutliveTheNextFetch) {
  ok("CREATE TABLE u (a INT, b VARCHAR(5)); COMMIT");
  ok("DECLARE r CURSOR FOR SELECT a, b FROM t FOR READ ONLY; OPEN r; DECLARE x INTEGER; DECLARE y VARCHAR(5);"
     "DECLARE p INTEGER; DECLARE q VARCHAR(5); FETCH r INTO :x, :y; FETCH r INTO :p, :q;"
     "INSERT INTO u VALUES (:x, :y), (:p, :q); FETCH r INTO :p, :q; INSERT INTO u VALUES (:x, :y)");
  EXPECT_EQ(rowsOf("SELECT a, b FROM u"), (Rows{"1|x", "1|x", "2|y"}));
  // A commit with the cursor open closes it.
  ok("COMMIT");
  EXPECT_EQ(run("FETCH r"), Numbers{414});
}

// The lexer counts a name's characters; the record holds its bytes.
TEST_F(CursorTest, NamesLongerThanTheRecordAreRefused) {
  std::string wide;
  for (int i = 0; i < 100; i++) wide += "\u20ac";
  EXPECT_EQ(run("DECLARE \"" + wide + "\" CURSOR FOR SELECT a FROM t"), Numbers{123});
  ok("DECLARE " + std::string(128, 'c') + " CURSOR FOR SELECT a FROM t");
}

}  // namespace
}  // namespace qvdatachangetest

namespace qvdatachangetest {
namespace {

using PositionedTest = CursorTest;

TEST_F(PositionedTest, UpdateAndDeleteTheCursorsRow) {
  ok("DECLARE c CURSOR FOR SELECT a, c FROM t FOR UPDATE; OPEN c; FETCH c; FETCH c");
  // The value may read the other columns of the row.
  ok("UPDATE t SET c = a + c WHERE CURRENT OF c");
  EXPECT_EQ(last_.replies, "00000$rows=1$stmt=UPDATE");
  ok("FETCH c; DELETE FROM t WHERE CURRENT OF c");
  EXPECT_EQ(last_.replies.find("$stmt=DELETE"), std::string::npos) << last_.replies;
  EXPECT_EQ(rowsOf("SELECT a, c FROM t"), (Rows{"1|10", "2|22"}));
}

TEST_F(PositionedTest, DeletingFromAScrollCursorKeepsItsPlace) {
  ok("DECLARE s SCROLL CURSOR FOR SELECT a FROM t FOR UPDATE; OPEN s; FETCH ABSOLUTE 2 FROM s");
  EXPECT_EQ(fetched(), Texts{"2"});
  ok("DELETE FROM t WHERE CURRENT OF s; FETCH NEXT FROM s");
  EXPECT_EQ(fetched(), Texts{"3"});
  EXPECT_EQ(cursor("s")->rowCount, 2);
  ok("FETCH FIRST FROM s");
  EXPECT_EQ(fetched(), Texts{"1"});
}

TEST_F(PositionedTest, WhatAPositionedChangeRefuses) {
  ok("CREATE TABLE u (a INT); INSERT INTO u VALUES (1); COMMIT");
  struct Case {
    const char* text;
    Numbers numbers;
  } const cases[] = {
      {"DECLARE r CURSOR FOR SELECT a FROM t FOR READ ONLY; OPEN r; FETCH r; DELETE FROM t WHERE CURRENT OF r", {419}},
      {"DECLARE o CURSOR FOR SELECT a FROM t ORDER BY a; OPEN o; FETCH o; UPDATE t SET a = 1 WHERE CURRENT OF o", {419}},
      {"DECLARE v CURSOR FOR SELECT a FROM t; OPEN v; FETCH v; DELETE FROM u WHERE CURRENT OF v", {421}},
      {"DECLARE w CURSOR FOR SELECT a FROM t; OPEN w; UPDATE t SET a = 1 WHERE CURRENT OF w", {414}},
      {"DECLARE x CURSOR FOR SELECT a FROM t; DELETE FROM t WHERE CURRENT OF x", {414}},
      {"DELETE FROM t WHERE CURRENT OF nowhere", {413}},
      {"DECLARE y CURSOR FOR SELECT a FROM t; OPEN y; FETCH y; DELETE FROM nowhere WHERE CURRENT OF y", {116}},
      {"DECLARE z CURSOR FOR SELECT a FROM t; OPEN z; FETCH z; UPDATE t SET nowhere = 1 WHERE CURRENT OF z", {226}},
  };
  for (const Case& c : cases) {
    Numbers numbers = run(c.text);
    EXPECT_FALSE(numbers.empty()) << c.text;
    if (!numbers.empty()) EXPECT_EQ(numbers[0], c.numbers[0]) << c.text;
  }
  EXPECT_EQ(rowsOf("SELECT a FROM t"), (Rows{"1", "2", "3"}));
}

// A positioned change that fails stops the block it stands in.
TEST_F(PositionedTest, AFailedChangeStopsTheBlock) {
  ok("CREATE TABLE u (a INT); CREATE TABLE w (a INT, c INT CHECK (c < 100)); INSERT INTO w VALUES (1, 10); COMMIT");
  run("DECLARE c CURSOR FOR SELECT a, c FROM w; OPEN c; FETCH c;"
      "BEGIN UPDATE w SET c = 500 WHERE CURRENT OF c; INSERT INTO u VALUES (1); END");
  EXPECT_FALSE(reported().empty());
  EXPECT_EQ(rowsOf("SELECT a FROM u"), Rows{});
  EXPECT_EQ(rowsOf("SELECT c FROM w"), Rows{"10"});
}

TEST_F(PositionedTest, ReferencingRowsFollowTheirRules) {
  ok("CREATE TABLE p (k INT PRIMARY KEY); CREATE TABLE cascading (k INT REFERENCES p ON DELETE CASCADE);"
     "CREATE TABLE kept (k INT REFERENCES p); INSERT INTO p VALUES (1), (2);"
     "INSERT INTO cascading VALUES (1), (1), (2); INSERT INTO kept VALUES (2); COMMIT");
  ok("DECLARE c CURSOR FOR SELECT k FROM p WHERE k = 1; OPEN c; FETCH c; DELETE FROM p WHERE CURRENT OF c; COMMIT");
  EXPECT_EQ(rowsOf("SELECT k FROM cascading"), Rows{"2"});
  // A row still referenced under NO ACTION stays.
  run("DECLARE d CURSOR FOR SELECT k FROM p WHERE k = 2; OPEN d; FETCH d; DELETE FROM p WHERE CURRENT OF d");
  EXPECT_FALSE(reported().empty());
  EXPECT_EQ(rowsOf("SELECT k FROM p"), Rows{"2"});
  EXPECT_EQ(rowsOf("SELECT k FROM cascading"), Rows{"2"});
}

TEST_F(PositionedTest, ADeleteNeedsTheDeletePrivilege) {
  const int32_t bob = put(QVBT_USERS, {{1, "BOB"}});
  const int32_t table = tableKey("T");
  put(QVBT_TABLE_PRIVILEGES, {{2, bob}, {5, table}, {6, "SELECT"}, {7, "NO"}});
  std::vector<QVTRow*> columns = rows(QVBT_COLUMNS, table, 0);
  for (QVTRow* column : columns)
    put(QVBT_COLUMN_PRIVILEGES, {{2, bob}, {5, table}, {6, qvcatIntColumn(column, 0)}, {7, "SELECT"}, {8, "NO"}});
  release(columns);
  ok("COMMIT");
  qvlocalClose(session_);
  std::string why;
  session_ = qvlocalOpen(&db_, "BOB", &why);
  ASSERT_NE(session_, nullptr) << why;
  context = session_->context;
  qvpchkFlushCache();
  run("DECLARE c CURSOR FOR SELECT a FROM \"_SYSTEM\".t; OPEN c; FETCH c; DELETE FROM \"_SYSTEM\".t WHERE CURRENT OF c");
  EXPECT_TRUE(hasTuple("(389, SE, \"DELETE\")")) << (last_.tuples.empty() ? "" : last_.tuples[0]);
  run("DECLARE d CURSOR FOR SELECT a FROM \"_SYSTEM\".t; OPEN d; FETCH d; UPDATE \"_SYSTEM\".t SET a = 5 WHERE CURRENT OF d");
  EXPECT_TRUE(hasTuple("(389, SE, \"UPDATE(a) ON t\")")) << (last_.tuples.empty() ? "" : last_.tuples[0]);
  EXPECT_EQ(rowsOf("SELECT a FROM \"_SYSTEM\".t"), (Rows{"1", "2", "3"}));
}

}  // namespace
}  // namespace qvdatachangetest
