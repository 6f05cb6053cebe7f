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

// GRANT and REVOKE EXECUTE, run on their compiled nodes (the checks of
// routine names come later): who cannot pass EXECUTE on writes nothing.
TEST_F(UsageGrantTest, RoutinePrivileges) {
  const int32_t routine = put(QVBT_PSM_ROUTINES, {{1, catalog_}, {2, schema_}, {3, "P"}});
  put(QVBT_EXECUTE_PRIVILEGES, {{1, system_}, {2, system_}, {3, catalog_}, {4, schema_}, {5, routine}, {6, "YES"}});
  put(QVBT_EXECUTE_PRIVILEGES, {{1, system_}, {2, userKey("CAROL")}, {3, catalog_}, {4, schema_}, {5, routine}, {6, "NO"}});
  const auto statement = [&](bool grant, std::initializer_list<const char*> users) {
    IL2Atom* grantees = il2MakeList(context, uint32_t(users.size()));
    int i = 0;
    for (const char* user : users) il2SetListItem(grantees, i++, userKey(user));
    IL2Atom* procedure = il2Make2(context, IL2KindProcedure, routine, nullptr);
    return grant ? il2Make3(context, IL2KindGrantOnRoutine, procedure, grantees, 0)
                 : il2Make4(context, IL2KindRevokeOnRoutine, 0, procedure, grantees, 1);
  };
  const auto holders = [&] {
    std::vector<int32_t> keys;
    std::vector<QVTRow*> rows = rowsWith(QVBT_EXECUTE_PRIVILEGES, 5, routine);
    for (QVTRow* r : rows) keys.push_back(qvcatIntColumn(r, 2));
    release(rows);
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  ok("COMMIT");
  as("CAROL");
  session_->tuples.clear();
  EXPECT_EQ(qvexecGrantRoutinePrivilege(context, statement(true, {"DAVE"})), 1);
  ASSERT_EQ(session_->tuples.size(), 1u);
  EXPECT_EQ(atoi(session_->tuples[0].c_str() + 1), QVERR_NOT_GRANTABLE);
  std::vector<int32_t> before = {system_, userKey("CAROL")};
  std::sort(before.begin(), before.end());
  EXPECT_EQ(holders(), before);

  as("_SYSTEM");
  EXPECT_EQ(qvexecGrantRoutinePrivilege(context, statement(true, {"DAVE"})), 1);
  std::vector<int32_t> after = before;
  after.push_back(userKey("DAVE"));
  std::sort(after.begin(), after.end());
  EXPECT_EQ(holders(), after);
  session_->tuples.clear();
  EXPECT_EQ(qvexecRevokeRoutinePrivilege(context, statement(false, {"ERIN", "DAVE"})), 1);
  ASSERT_EQ(session_->tuples.size(), 1u);
  EXPECT_EQ(atoi(session_->tuples[0].c_str() + 1), QVERR_NOTHING_REVOKED);
  EXPECT_EQ(holders(), after);  // DAVE keeps his
  EXPECT_EQ(qvexecRevokeRoutinePrivilege(context, statement(false, {"DAVE"})), 1);
  EXPECT_EQ(holders(), before);
}

}  // namespace
