// GRANT and REVOKE USAGE through local sessions of several users: who may
// pass USAGE on, where REVOKE stops, the walk down passed-on grants, and
// USAGE rows told apart by kind when two objects share a key.
#include "PrivilegeFixture.h"

#include <algorithm>
#include <string>
#include <vector>

#include "QVGrants.h"
#include "QVUsage.h"

namespace {

using qvprivtest::PrivilegeTest;

class UsageGrantTest : public PrivilegeTest {
 protected:
  UsageGrantTest() {
    // _SYSTEM made C0 and may pass its use on.
    put(QVBT_USAGE_PRIVILEGES, {{1, system_}, {2, system_}, {3, catalog_}, {4, schema_}, {5, c0_}, {6, "COLLATION"}, {7, "YES"}});
    ok("CREATE USER CAROL; CREATE USER DAVE; CREATE USER ERIN; COMMIT");
  }
  // The grantable texts of the COLLATION rows of C0 held by the user.
  std::vector<std::string> held(const char* user) {
    std::vector<std::string> out;
    std::vector<QVTRow*> rows = rowsWith(QVBT_USAGE_PRIVILEGES, 5, c0_);
    for (QVTRow* r : rows)
      if (qvcatIntColumn(r, 2) == userKey(user) && text(r, 6) == "COLLATION") out.push_back(text(r, 7));
    release(rows);
    return out;
  }
};

TEST_F(UsageGrantTest, GrantNeedsTheGrantOption) {
  ok("GRANT USAGE ON COLLATION C0 TO CAROL");
  EXPECT_EQ(held("CAROL"), std::vector<std::string>{"NO"});
  ok("GRANT USAGE ON COLLATION C0 TO CAROL WITH GRANT OPTION");
  EXPECT_EQ(held("CAROL"), std::vector<std::string>{"YES"});
  as("DAVE");
  EXPECT_EQ(run("GRANT USAGE ON COLLATION \"_SYSTEM\".C0 TO ERIN"), std::vector<int>{QVERR_NOT_GRANTABLE});
  EXPECT_TRUE(held("ERIN").empty());
  as("CAROL");
  ok("GRANT USAGE ON COLLATION \"_SYSTEM\".C0 TO ERIN");
  EXPECT_EQ(held("ERIN"), std::vector<std::string>{"NO"});
}

TEST_F(UsageGrantTest, RevokeStopsAtAGranteeWithNothing) {
  ok("GRANT USAGE ON COLLATION C0 TO DAVE");
  EXPECT_EQ(run("REVOKE USAGE ON COLLATION C0 FROM ERIN, DAVE CASCADE"), std::vector<int>{QVERR_NOTHING_REVOKED});
  EXPECT_EQ(held("DAVE"), std::vector<std::string>{"NO"});
  ok("REVOKE USAGE ON COLLATION C0 FROM DAVE CASCADE");
  EXPECT_TRUE(held("DAVE").empty());
}

// _SYSTEM > CAROL > DAVE > CAROL: RESTRICT refuses, GRANT OPTION FOR strips
// the options down the circle, CASCADE removes it, and both walks end.
TEST_F(UsageGrantTest, RevokeWalksPassedOnGrants) {
  ok("GRANT USAGE ON COLLATION C0 TO CAROL WITH GRANT OPTION");
  as("CAROL");
  ok("GRANT USAGE ON COLLATION \"_SYSTEM\".C0 TO DAVE WITH GRANT OPTION");
  as("DAVE");
  ok("GRANT USAGE ON COLLATION \"_SYSTEM\".C0 TO CAROL WITH GRANT OPTION");
  as("_SYSTEM");
  EXPECT_EQ(run("REVOKE USAGE ON COLLATION C0 FROM CAROL RESTRICT"), std::vector<int>{QVERR_DEPENDENT_PRIVILEGES});
  EXPECT_EQ(held("CAROL"), (std::vector<std::string>{"YES", "YES"}));
  ok("REVOKE GRANT OPTION FOR USAGE ON COLLATION C0 FROM CAROL RESTRICT");
  EXPECT_EQ(held("CAROL"), (std::vector<std::string>{"NO", "NO"}));
  EXPECT_EQ(held("DAVE"), std::vector<std::string>{"NO"});
  ok("REVOKE USAGE ON COLLATION C0 FROM CAROL CASCADE");
  EXPECT_TRUE(held("CAROL").empty());
  EXPECT_TRUE(held("DAVE").empty());
}

TEST_F(UsageGrantTest, DroppingOneKindLeavesAnotherWithTheSameKey) {
  put(QVBT_USAGE_PRIVILEGES, {{1, system_}, {2, public_}, {3, catalog_}, {4, schema_}, {5, c0_}, {6, "DOMAIN"}, {7, "NO"}});
  transaction();
  ASSERT_EQ(qvexecDropUsagePrivilegesOfObject(context, c0_, "DOMAIN"), 1);
  std::vector<std::string> kinds;
  std::vector<QVTRow*> rows = rowsWith(QVBT_USAGE_PRIVILEGES, 5, c0_);
  for (QVTRow* r : rows) kinds.push_back(text(r, 6));
  release(rows);
  std::sort(kinds.begin(), kinds.end());
  // The collation's rows stay, and so does the character set's when the
  // fixture gave it the same key.
  const std::vector<std::string> collations{"COLLATION", "COLLATION"};
  const std::vector<std::string> withSet{"CHARACTER SET", "COLLATION", "COLLATION"};
  EXPECT_EQ(kinds, set_ == c0_ ? withSet : collations);
}

}  // namespace
