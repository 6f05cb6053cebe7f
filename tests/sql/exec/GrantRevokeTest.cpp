// GRANT and REVOKE on tables and columns through local sessions of several
// users: what may be passed on, the rows written, the revoke walks down a
// chain of grants (and round a circle of them), and the privilege cache a
// grantee's next statement reads.
#include "PrivilegeFixture.h"

#include <string>
#include <vector>

#include "QVGrants.h"

namespace {

using qvprivtest::PrivilegeTest;

class GrantRevokeTest : public PrivilegeTest {
 protected:
  GrantRevokeTest() {
    ok("CREATE TABLE T (A INTEGER, B INTEGER); CREATE USER CAROL; CREATE USER DAVE; CREATE USER ERIN");
    table_ = tableKey("T");
  }

  // "GRANTOR>GRANTEE:TYPE:YES" for each TABLE_PRIVILEGES row of T granted
  // to one of the users named (the owner's own rows left out).
  std::vector<std::string> tableRows(std::initializer_list<const char*> users) {
    std::vector<std::string> out;
    for (const char* user : users) {
      std::vector<QVTRow*> rows = rowsWith(QVBT_TABLE_PRIVILEGES, 2, userKey(user));
      for (QVTRow* r : rows)
        if (qvcatIntColumn(r, 5) == table_) out.push_back(nameOf(qvcatIntColumn(r, 1)) + ">" + user + ":" + text(r, 6) + ":" + text(r, 7));
      release(rows);
    }
    return out;
  }
  size_t columnRows(const char* user) {
    std::vector<QVTRow*> rows = rowsWith(QVBT_COLUMN_PRIVILEGES, 2, userKey(user));
    const size_t n = rows.size();
    release(rows);
    return n;
  }
  std::string nameOf(int32_t key) {
    transaction();
    QVTRow* r = qvcatRowByKey(context, qvcatTableId(context, QVBT_USERS), key);
    const std::string name = r ? text(r, 1) : "?";
    if (r) qvtReleaseRow(r);
    return name;
  }
  int32_t table_ = 0;
};

TEST_F(GrantRevokeTest, GrantWritesOneRowPerPrivilegeAndColumn) {
  ok("GRANT SELECT ON T TO CAROL");
  EXPECT_EQ(tableRows({"CAROL"}), std::vector<std::string>{"_SYSTEM>CAROL:SELECT:NO"});
  EXPECT_EQ(columnRows("CAROL"), 2u);  // A and B
  // Again with the option: the same row changes.
  ok("GRANT SELECT ON T TO CAROL WITH GRANT OPTION");
  EXPECT_EQ(tableRows({"CAROL"}), std::vector<std::string>{"_SYSTEM>CAROL:SELECT:YES"});
  EXPECT_EQ(columnRows("CAROL"), 2u);
  // DELETE has no column form; a column list grants on those columns only.
  ok("GRANT DELETE, UPDATE (B) ON T TO DAVE");
  EXPECT_EQ(tableRows({"DAVE"}), std::vector<std::string>{"_SYSTEM>DAVE:DELETE:NO"});
  EXPECT_EQ(columnRows("DAVE"), 1u);
  EXPECT_EQ(run("GRANT SELECT (NOSUCH) ON T TO DAVE"), std::vector<int>{QVERR_NO_SUCH_COLUMN});
}

TEST_F(GrantRevokeTest, OnlyWhatIsHeldWithTheGrantOptionIsPassedOn) {
  ok("GRANT SELECT ON T TO CAROL WITH GRANT OPTION; GRANT INSERT ON T TO CAROL");
  as("CAROL");
  const struct {
    const char* text;
    std::vector<int> conditions;
    size_t daveTableRows;
  } cases[] = {
      // INSERT is held without the option: nothing at all is written.
      {"GRANT SELECT, INSERT ON \"_SYSTEM\".T TO DAVE", {QVERR_NOT_GRANTABLE}, 0},
      {"GRANT SELECT ON \"_SYSTEM\".T TO DAVE", {}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.text), c.conditions) << c.text;
    EXPECT_EQ(tableRows({"DAVE"}).size(), c.daveTableRows) << c.text;
  }
  as("ERIN");
  // Nothing grantable: no row, 342 for each column.
  EXPECT_EQ(run("GRANT ALL PRIVILEGES ON \"_SYSTEM\".T TO DAVE"),
            (std::vector<int>{QVERR_NOT_GRANTABLE, QVERR_NOT_GRANTABLE}));
  EXPECT_EQ(tableRows({"DAVE"}).size(), 1u);
}

// _SYSTEM > CAROL > DAVE > ERIN, each with the grant option.
TEST_F(GrantRevokeTest, RevokeWalksDownTheChain) {
  ok("GRANT SELECT ON T TO CAROL WITH GRANT OPTION");
  as("CAROL");
  ok("GRANT SELECT ON \"_SYSTEM\".T TO DAVE WITH GRANT OPTION");
  as("DAVE");
  ok("GRANT SELECT ON \"_SYSTEM\".T TO ERIN WITH GRANT OPTION");
  as("_SYSTEM");
  const std::vector<std::string> chain = {"_SYSTEM>CAROL:SELECT:YES", "CAROL>DAVE:SELECT:YES", "DAVE>ERIN:SELECT:YES"};
  ASSERT_EQ(tableRows({"CAROL", "DAVE", "ERIN"}), chain);

  EXPECT_EQ(run("REVOKE SELECT ON T FROM CAROL RESTRICT"), std::vector<int>{QVERR_DEPENDENT_PRIVILEGES});
  EXPECT_EQ(tableRows({"CAROL", "DAVE", "ERIN"}), chain);
  // Nothing of _SYSTEM's: once for the table, once for each column.
  EXPECT_EQ(run("REVOKE SELECT ON T FROM DAVE CASCADE"),
            (std::vector<int>{QVERR_NOTHING_REVOKED, QVERR_NOTHING_REVOKED, QVERR_NOTHING_REVOKED}));
  EXPECT_EQ(tableRows({"CAROL", "DAVE", "ERIN"}), chain);

  ok("REVOKE GRANT OPTION FOR SELECT ON T FROM CAROL RESTRICT");
  EXPECT_EQ(tableRows({"CAROL", "DAVE", "ERIN"}),
            (std::vector<std::string>{"_SYSTEM>CAROL:SELECT:NO", "CAROL>DAVE:SELECT:NO", "DAVE>ERIN:SELECT:NO"}));
  ok("REVOKE SELECT ON T FROM CAROL CASCADE");
  EXPECT_TRUE(tableRows({"CAROL", "DAVE", "ERIN"}).empty());
  EXPECT_EQ(columnRows("CAROL") + columnRows("DAVE") + columnRows("ERIN"), 0u);
}

// CAROL and DAVE grant to each other with the option: the walk ends.
TEST_F(GrantRevokeTest, CircularGrantsEndTheWalk) {
  ok("GRANT SELECT ON T TO CAROL WITH GRANT OPTION; GRANT SELECT ON T TO DAVE WITH GRANT OPTION");
  as("CAROL");
  ok("GRANT SELECT ON \"_SYSTEM\".T TO DAVE WITH GRANT OPTION");
  as("DAVE");
  ok("GRANT SELECT ON \"_SYSTEM\".T TO CAROL WITH GRANT OPTION");
  as("_SYSTEM");
  ok("REVOKE GRANT OPTION FOR SELECT ON T FROM CAROL CASCADE");
  ok("REVOKE SELECT ON T FROM CAROL CASCADE");
  EXPECT_EQ(tableRows({"CAROL"}), std::vector<std::string>{});
}

// A grantee's next statement, on its own connection, asks the privilege
// cache: a grant and a revoke replace what it held, even an entry cached
// by a refusal just before.
TEST_F(GrantRevokeTest, TheGranteesNextStatementSeesTheChange) {
  const int32_t carol = userKey("CAROL");
  const auto holds = [&] {
    transaction();
    return qvpchkTableHasPrivilege(context, carol, table_, QVPCHK_SELECT);
  };
  as("CAROL");
  EXPECT_EQ(holds(), 0);
  as("_SYSTEM");
  ok("GRANT SELECT ON T TO CAROL");
  as("CAROL");
  EXPECT_EQ(holds(), 1);
  as("_SYSTEM");
  ok("REVOKE SELECT ON T FROM CAROL CASCADE");
  as("CAROL");
  EXPECT_EQ(holds(), 0);
}

}  // namespace
