// SET UNIQUE and SET UNIQUE REPLICATION: the counter an INSERT draws from,
// set from a value or a column, raised only by the replication form, and
// the checks of the statements.
#include <gtest/gtest.h>

#include "DataChangeFixture.h"

namespace qvdatachangetest {
namespace {

class UniqueValues : public DataChangeTest {
 protected:
  // The id the next INSERT draws.
  std::string nextId() {
    ok("INSERT INTO u (v) VALUES (0)");
    Rows ids = rowsOf("SELECT id FROM u WHERE v = 0");
    ok("DELETE FROM u WHERE v = 0");
    return ids.size() == 1 ? ids[0] : "<" + std::to_string(ids.size()) + " rows>";
  }
};

TEST_F(UniqueValues, TheCounterAsEachFormSetsIt) {
  ok("CREATE TABLE u (id INT DEFAULT UNIQUE, v INT, s SMALLINT); COMMIT");
  ok("INSERT INTO u (v) VALUES (1), (2)");
  // A new table's counter starts at a million.
  EXPECT_EQ(rowsOf("SELECT id FROM u"), (Rows{"1000000", "1000001"}));
  struct Step {
    const char* statement;
    const char* next;  // the id drawn afterwards
  };
  const Step steps[] = {
      {"SET UNIQUE = 100 FOR u", "101"},
      {"SET UNIQUE = 40 FOR u", "41"},                    // lowered
      {"SET UNIQUE = 7 FOR u FOR REPLICATION", "42"},     // never lowered
      {"SET UNIQUE = 200 FOR u FOR REPLICATION", "201"},  // raised
      {"SET UNIQUE FOR u (id)", "1000002"},               // the largest id the rows hold
      {"SET UNIQUE = 10 FOR u", "11"},
      {"SET UNIQUE=50          FOR u FOR REPLICATION", "51"},  // the log's own form
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.statement);
    ok(step.statement);
    EXPECT_EQ(nextId(), step.next);
  }
}

TEST_F(UniqueValues, Refusals) {
  ok("CREATE TABLE u (id INT DEFAULT UNIQUE, v INT, s SMALLINT); COMMIT");
  struct Case {
    const char* statement;
    Numbers reported;
  };
  const Case cases[] = {
      {"SET UNIQUE = 'x' FOR u", {57}},
      {"SET UNIQUE FOR u (s)", {300}},
      {"SET UNIQUE FOR u (nothing)", {115}},
      {"SET UNIQUE = 1 FOR nothing", {116}},
      {"SET UNIQUE = 4294967296 FOR u", {475}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    run(c.statement);
    EXPECT_EQ(reported(), c.reported);
    ok("ROLLBACK");
  }
}

}  // namespace
}  // namespace qvdatachangetest
