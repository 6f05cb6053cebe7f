// The routine cache seen from sessions: repeated calls are served from it,
// and a routine dropped or made again, by this session or another, is what
// the next call runs.
#include <gtest/gtest.h>

#include <string>

#include "DataChangeFixture.h"
#include "QVPrivilegeCache.h"
#include "QVRoutineCache.h"

namespace qvdatachangetest {
namespace {

class RoutineCacheTest : public DataChangeTest {
 protected:
  RoutineCacheTest() { qviswFlushRoutineCache(); }
  ~RoutineCacheTest() override {
    if (other_) qvlocalClose(other_);
    qviswFlushRoutineCache();
  }

  // A second session of _SYSTEM on the same database.
  void openOther() {
    std::string why;
    other_ = qvlocalOpen(&db_, "_SYSTEM", &why);
    ASSERT_NE(other_, nullptr) << why;
  }
  void okOther(const std::string& text) {
    QVLocalReport report;
    qvlocalRun(other_, text.data(), text.size(), &report);
    ASSERT_EQ(report.status, "00000") << text << " " << (report.tuples.empty() ? "" : report.tuples[0]);
  }

  QVLocalSession* other_ = nullptr;
};

TEST_F(RoutineCacheTest, CallsInOneTransactionAreServed) {
  ok("CREATE TABLE u (a INT); CREATE PROCEDURE p (:x INT) BEGIN INSERT INTO u VALUES (:x); END;"
     "CREATE FUNCTION twice (:x INT) RETURNS INT BEGIN RETURN :x * 2; END; COMMIT");
  const uint64_t before = qviswRoutineCacheHits();
  for (int i = 1; i <= 5; i++) ok("CALL p(" + std::to_string(i) + ")");
  EXPECT_EQ(rowsOf("SELECT a FROM u WHERE twice(a) = 6 OR twice(a) = 10"), (Rows{"3", "5"}));
  EXPECT_GE(qviswRoutineCacheHits() - before, 3u);
  EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM u"), Rows{"5"});
}

// Each case changes the routine and calls it again in the same session:
// the new body and parameters hold at once, in the transaction that made
// them and after it commits.
TEST_F(RoutineCacheTest, ARoutineDroppedOrMadeAgainIsSeenAtOnce) {
  struct Case {
    const char* change;
    const char* call;
    Rows u, w;
  };
  const Case cases[] = {
      {"DROP PROCEDURE p RESTRICT; CREATE PROCEDURE p (:x INT) BEGIN INSERT INTO w VALUES (:x); END", "CALL p(7)",
       Rows{"1", "2"}, Rows{"7"}},
      {"DROP PROCEDURE p RESTRICT; CREATE PROCEDURE p (:x INT, :y INT) BEGIN INSERT INTO w VALUES (:x + :y); END",
       "CALL p(7, 1)", Rows{"1", "2"}, Rows{"8"}},
      {"CREATE PROCEDURE p (:x VARCHAR(5)) BEGIN INSERT INTO w VALUES (9); END", "CALL p('a')", Rows{"1", "2"},
       Rows{"9"}},
  };
  for (const Case& c : cases) {
    for (const bool commitFirst : {false, true}) {
      SCOPED_TRACE(std::string(c.change) + (commitFirst ? " (committed)" : ""));
      ok("CREATE TABLE u (a INT); CREATE TABLE w (a INT);"
         "CREATE PROCEDURE p (:x INT) BEGIN INSERT INTO u VALUES (:x); END; COMMIT");
      ok("CALL p(1); CALL p(2)");
      ok(std::string(c.change) + (commitFirst ? "; COMMIT" : ""));
      ok(c.call);
      EXPECT_EQ(rowsOf("SELECT a FROM u ORDER BY a"), c.u);
      EXPECT_EQ(rowsOf("SELECT a FROM w"), c.w);
      // Whichever of them is there (a failed list rolls its transaction
      // back: the change is committed first).
      ok("COMMIT");
      for (const char* drop : {"DROP PROCEDURE p (INT) RESTRICT", "DROP PROCEDURE p (INT, INT) RESTRICT",
                                "DROP PROCEDURE p (VARCHAR(5)) RESTRICT"})
        (void)run(std::string(drop) + "; COMMIT");
      ok("DROP TABLE u RESTRICT; DROP TABLE w RESTRICT; COMMIT");
    }
  }
}

TEST_F(RoutineCacheTest, AnotherSessionsChangeIsSeenByTheNextCall) {
  ok("CREATE TABLE u (a INT); CREATE TABLE w (a INT);"
     "CREATE PROCEDURE p (:x INT) BEGIN INSERT INTO u VALUES (:x); END; COMMIT");
  ok("CALL p(1); CALL p(2); CALL p(3); COMMIT");
  openOther();
  okOther("DROP PROCEDURE p RESTRICT; CREATE PROCEDURE p (:x INT) BEGIN INSERT INTO w VALUES (:x * 10); END; COMMIT");
  ok("CALL p(4); CALL p(5)");
  EXPECT_EQ(rowsOf("SELECT a FROM u ORDER BY a"), (Rows{"1", "2", "3"}));
  EXPECT_EQ(rowsOf("SELECT a FROM w ORDER BY a"), (Rows{"40", "50"}));
  ok("COMMIT");
  // Dropped by the other session: the next call finds no routine.
  okOther("DROP PROCEDURE p RESTRICT; COMMIT");
  EXPECT_EQ(run("CALL p(6)"), Numbers{426});
}

}  // namespace
}  // namespace qvdatachangetest
