#include "ExecHarness.h"

namespace {

TEST(ExecHarness, StatementsWhoseChecksAreNotBuiltStopTheList) {
  qvexectest::Harness harness;
  ASSERT_NE(harness.database, nullptr);
  EXPECT_EQ(harness.run("CREATE SCHEMA S9; CREATE SCHEMA S10"), 0);
  EXPECT_STREQ(harness.status(), "00002");
  ASSERT_EQ(harness.tuples.size(), 1u);  // the list stops at the first failure
  EXPECT_EQ(harness.tuples[0], "(123, EC, \"the check of CREATE SCHEMA is not built yet\")");

  // A syntax error stops the request before any check.
  EXPECT_EQ(harness.run("SELECT FROM"), 0);
  EXPECT_STREQ(harness.status(), "00001");
}

}  // namespace
