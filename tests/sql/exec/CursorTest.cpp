// Cursors run as a session runs them: declaring, opening, fetching forward
// and by position, closing, and what the checks refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DataChangeFixture.h"
#include "QVCheckCursors.h"
#include "QVExecContext.h"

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
    ok("DECLARE " + name + " CURSOR FOR " + c.query + " FOR READ ONLY");
    ASSERT_NE(cursor(name.c_str()), nullptr) << c.query;
    EXPECT_EQ(cursor(name.c_str())->updatable, c.updatable) << c.query;
    // Without a FOR clause a cursor is meant for update, as FOR UPDATE is.
    for (const char* clause : {" FOR UPDATE", ""})
      EXPECT_EQ(run("DECLARE " + name + (*clause ? "u" : "w") + " CURSOR FOR " + c.query + clause),
                c.updatable ? Numbers{} : Numbers{418})
          << c.query << clause;
    EXPECT_EQ(run("DECLARE " + name + "v CURSOR FOR " + c.query + " FOR UPDATE OF nowhere"),
              c.updatable ? Numbers{115} : (Numbers{115, 418}))
        << c.query;
  }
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
