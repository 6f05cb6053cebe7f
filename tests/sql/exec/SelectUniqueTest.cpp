// SELECT UNIQUE as a statement: a one-row result with the table's next
// number, drawn from the counter INSERT defaults draw from, and the
// statements the check refuses.
#include <gtest/gtest.h>

#include "DataChangeFixture.h"

namespace qvdatachangetest {
namespace {

class SelectUnique : public DataChangeTest {
 protected:
  void SetUp() override {
    DataChangeTest::SetUp();
    if (HasFatalFailure()) return;
    ok("CREATE TABLE u (id INT DEFAULT UNIQUE, v INT); COMMIT");
  }
  // The one number a SELECT UNIQUE answers, or what it answered instead.
  std::string draw(const char* statement = "SELECT UNIQUE FROM u") {
    const Rows rows = rowsOf(statement);
    if (rows.size() != 1) return "<" + std::to_string(rows.size()) + " rows>";
    return rows[0];
  }
};

// Each statement draws the next number; INSERT defaults and SET UNIQUE
// share the counter with it.
TEST_F(SelectUnique, DrawsConsecutiveNumbersFromTheTablesCounter) {
  struct Step {
    const char* before;  // run first, or null
    const char* drawn;
  };
  const Step steps[] = {
      {nullptr, "1000000"},  // a new table's counter starts at a million
      {nullptr, "1000001"},
      {"INSERT INTO u (v) VALUES (1)", "1000003"},  // the insert took 1000002
      {"SET UNIQUE = 40 FOR u", "41"},
      {"SET UNIQUE = 7 FOR u FOR REPLICATION", "42"},  // the log's form never lowers it
      {"COMMIT", "43"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.before ? step.before : "(nothing)");
    if (step.before) ok(step.before);
    EXPECT_EQ(draw(), step.drawn);
  }
  EXPECT_EQ(rowsOf("SELECT id FROM u"), (Rows{"1000002"}));
}

TEST_F(SelectUnique, Refusals) {
  view("vu", {"id", "v"}, "SELECT id, v FROM u", "NO");
  struct Case {
    const char* statement;
    Numbers reported;
  };
  const Case cases[] = {
      {"SELECT UNIQUE FROM nothing", {116}},
      {"SELECT UNIQUE FROM vu", {238}},                          // a view that is not updatable
      {"SELECT UNIQUE FROM DEFINITION_SCHEMA.TABLES", {10}},  // the catalogue's own tables
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    run(c.statement);
    EXPECT_EQ(reported(), c.reported);
    ok("ROLLBACK");
  }
  // Nothing was drawn by the refused statements.
  EXPECT_EQ(draw(), "1000000");
}

// A read-only transaction draws nothing: the check refuses the statement
// before the table is opened for writing.
TEST_F(SelectUnique, RefusedInAReadOnlyTransaction) {
  session_->explicitTransaction =
      qvtBeginTransaction(db_.database, 3, QVTAccessReadOnly, QVTDisciplineLocking, nullptr, session_);
  ASSERT_NE(session_->explicitTransaction, nullptr);
  EXPECT_EQ(run("SELECT UNIQUE FROM u"), (Numbers{383}));
  ok("ROLLBACK");
  EXPECT_EQ(draw(), "1000000");
}

}  // namespace
}  // namespace qvdatachangetest
