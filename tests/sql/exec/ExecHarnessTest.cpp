#include "ExecHarness.h"
#include "QVParseStatements.h"

namespace {

TEST(ExecHarness, StatementsWhoseChecksAreNotBuiltStopTheList) {
  qvexectest::Harness harness;
  ASSERT_NE(harness.database, nullptr);
  EXPECT_EQ(harness.run("OPTIMIZE DATABASE; OPTIMIZE DATABASE"), 0);
  EXPECT_STREQ(harness.status(), "00002");
  ASSERT_EQ(harness.tuples.size(), 1u);  // the list stops at the first failure
  EXPECT_EQ(harness.tuples[0], std::string("(123, EC, \"the check of ") + il1KindName(QVNODE_OPTIMIZE_DATABASE) +
                                   " is not built yet\")");

  // A syntax error stops the request before any check.
  EXPECT_EQ(harness.run("SELECT FROM"), 0);
  EXPECT_STREQ(harness.status(), "00001");
}

}  // namespace
