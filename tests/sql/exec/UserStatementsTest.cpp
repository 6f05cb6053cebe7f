// The user statements run through a local session of _SYSTEM: the USERS
// rows they write, the stored form of a password (never its text), the
// refusals of SET SESSION AUTHORIZATION, and the removal of a dropped
// user's privileges down the chain of grants.
#include "PrivilegeFixture.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KSPasswordDigest.h"
#include "QVPasswordDigest.h"
#include "QVCheckFunctions.h"
#include "QVGenerateSQL.h"
#include "QVParseAlter.h"
#include "QVUsers.h"

namespace {

using qvprivtest::PrivilegeTest;

// Stands in for the server's salted hash: a form that holds no byte of the
// text's letters in the clear, kept as it is when given again.
bool storedPassword(void*, const char* user, const char* text, char* out) {
  if (strncmp(text, "$t$", 3) == 0) {
    snprintf(out, QVEXEC_STORED_PASSWORD_SIZE, "%s", text);
    return true;
  }
  unsigned hash = 5381;
  for (const char* p = user; *p; p++) hash = hash * 33 + static_cast<unsigned char>(*p);
  for (const char* p = text; *p; p++) hash = hash * 33 + static_cast<unsigned char>(*p);
  snprintf(out, QVEXEC_STORED_PASSWORD_SIZE, "$t$%08x", hash);
  return true;
}

std::string gUserTaken;
bool gAcceptUser = true;
bool setUser(QVExecuteContext*, const char* name, const char* digest) {
  gUserTaken = std::string(name) + "/" + digest;
  return gAcceptUser;
}

class UserStatementsTest : public PrivilegeTest {
 protected:
  UserStatementsTest() {
    static const QVUserServices kServices = {storedPassword, setUser, nullptr};
    qvexecSetUserServices(&kServices);
    gUserTaken.clear();
    gAcceptUser = true;
  }
  ~UserStatementsTest() override { qvexecSetUserServices(nullptr); }

  QVTRow* userRow(const char* name) {
    transaction();
    return qvcatRowByName(context, qvcatTableId(context, QVBT_USERS), name, 0);
  }
  std::string userColumn(const char* name, uint32_t column) {
    QVTRow* r = userRow(name);
    if (!r) return "<no row>";
    const std::string value = text(r, column);
    qvtReleaseRow(r);
    return value;
  }
  int32_t grant(int32_t grantor, int32_t grantee, const char* type = "SELECT") {
    return put(QVBT_TABLE_PRIVILEGES,
               {{1, grantor}, {2, grantee}, {3, catalog_}, {4, schema_}, {5, 4242}, {6, type}, {7, "YES"}});
  }
};

TEST_F(UserStatementsTest, CreateUserWritesTheNameAndDefaultSchema) {
  ok("CREATE USER CAROL DEFAULT SCHEMA \"_SYSTEM\"");
  EXPECT_EQ(userColumn("CAROL", 1), "CAROL");
  EXPECT_EQ(userColumn("CAROL", 2), "<null>");  // no password until one is set
  QVTRow* carol = userRow("CAROL");
  ASSERT_NE(carol, nullptr);
  EXPECT_EQ(qvcatIntColumn(carol, 3), schema_);
  EXPECT_EQ(qvcatIntColumn(carol, 0), int32_t(qvtRowId(carol)));
  qvtReleaseRow(carol);
  ok("CREATE USER DAVE");
  EXPECT_EQ(userColumn("DAVE", 3), "<null>");
}

// A name computed at execution: at most 255 bytes, not taken. (The
// fixture's character set has no upper-casing translation: the check says
// so with 309 and the value stays as written.)
TEST_F(UserStatementsTest, ComputedNames) {
  constexpr int kNoUpper = QVERR_NO_UPPER_TRANSLATION;
  const struct {
    std::string text;
    std::vector<int> errors;
    const char* stored;  // null: no row
  } cases[] = {
      {"CREATE USER 'ER' || 'IN'", {kNoUpper}, "ERIN"},
      {"CREATE USER 'ERIN'", {kNoUpper, 295}, nullptr},
      {"CREATE USER ''", {kNoUpper, 17}, nullptr},
      {"CREATE USER '" + std::string(255, 'A') + "'", {kNoUpper}, nullptr},
      {"CREATE USER '" + std::string(256, 'B') + "'", {kNoUpper, 17}, nullptr},
      {"CREATE USER \"" + std::string(256, 'C') + "\"", {17}, nullptr},
  };
  for (const auto& c : cases) {
    // Committed one by one: a failing list rolls its transaction back.
    EXPECT_EQ(run(c.text + "; COMMIT"), c.errors) << c.text.substr(0, 40);
    if (c.stored) EXPECT_EQ(userColumn(c.stored, 1), c.stored);
  }
  EXPECT_EQ(userColumn(std::string(255, 'A').c_str(), 1), std::string(255, 'A'));
  EXPECT_EQ(userColumn(std::string(256, 'B').c_str(), 1), "<no row>");
}

TEST_F(UserStatementsTest, PasswordsAreStoredHashedAndNeverReplied) {
  ok("CREATE USER CAROL; COMMIT");
  context->returnMetaData = 1;
  ok("ALTER USER CAROL SET PASSWD 'x''y'");
  char expected[QVEXEC_STORED_PASSWORD_SIZE];
  storedPassword(nullptr, "CAROL", "x'y", expected);
  EXPECT_EQ(userColumn("CAROL", 2), expected);
  EXPECT_EQ(last_.replies.find("SYSTEMPASSWD"), std::string::npos);
  // The text the logs write from the statement never holds the password.
  ASSERT_EQ(il1Kind(context->currentStatementNode), QVNODE_ALTER_USER_SET_PASSWORD);
  ASSERT_EQ(qvgsqlStatements(context, context->currentStatementNode), 1);
  const std::string logged(context->sqlText, context->sqlTextLength);
  EXPECT_EQ(logged.find("x''y"), std::string::npos) << logged;
  // Given again in its stored form (as a replayed log holds it), it stays.
  ok(std::string("ALTER USER CAROL SET PASSWD '") + expected + "'; COMMIT");
  EXPECT_EQ(userColumn("CAROL", 2), expected);

  ok("ALTER USER \"_SYSTEM\" SET PASSWD 'secret'");
  EXPECT_NE(last_.replies.find("$stmt=SYSTEMPASSWD$msg="), std::string::npos);
  EXPECT_EQ(last_.replies.find("secret"), std::string::npos);
  EXPECT_NE(userColumn("_SYSTEM", 2).find("$t$"), std::string::npos);

  // Without a way to make the stored form nothing is written.
  qvexecSetUserServices(nullptr);
  EXPECT_EQ(run("ALTER USER CAROL SET PASSWD 'other'"), std::vector<int>{QVERR_NOT_AVAILABLE});
  EXPECT_EQ(userColumn("CAROL", 2), expected);
}

TEST_F(UserStatementsTest, AlterUserSetDefaultSchema) {
  ok("CREATE USER CAROL");
  ok("ALTER USER CAROL SET DEFAULT SCHEMA \"_SYSTEM\"");
  QVTRow* carol = userRow("CAROL");
  ASSERT_NE(carol, nullptr);
  EXPECT_EQ(qvcatIntColumn(carol, 3), schema_);
  qvtReleaseRow(carol);
}

TEST_F(UserStatementsTest, SessionAuthorization) {
  ok("CREATE USER CAROL; COMMIT");
  const struct {
    const char* text;
    bool inTransaction;
    bool accept;
    std::vector<int> errors;
    std::string taken;
  } cases[] = {
      {"SET SESSION AUTHORIZATION CAROL", false, true, {}, "CAROL/"},
      {"SET SESSION AUTHORIZATION CAROL, 'pw'", false, false, {QVERR_SESSION_USER_REFUSED}, "CAROL/"},
      {"SET SESSION AUTHORIZATION CAROL, 'pw'", true, true, {QVERR_IN_TRANSACTION}, ""},
  };
  for (const auto& c : cases) {
    gUserTaken.clear();
    gAcceptUser = c.accept;
    if (c.inTransaction) ASSERT_NE(qvlocalBeginTransaction(session_), nullptr);
    EXPECT_EQ(run(c.text), c.errors) << c.text;
    EXPECT_EQ(gUserTaken.substr(0, c.taken.size()), c.taken) << c.text;
    if (c.inTransaction) EXPECT_TRUE(gUserTaken.empty());
  }
  // The password goes to the session as its digest, never as given.
  gAcceptUser = true;
  run("SET SESSION AUTHORIZATION CAROL, 'pw'");
  char digest[kscPasswordDigestSize];
  qvDigestUserPassword("CAROL", "pw", digest);
  EXPECT_EQ(gUserTaken, std::string("CAROL/") + digest);
}

// B got SELECT from A and passed it to C, C to D and back to B: dropping B
// removes what was granted to B and everything that came from B.
TEST_F(UserStatementsTest, DropUserRemovesTheGrantsDownTheChain) {
  ok("CREATE USER A; CREATE USER B; CREATE USER C; CREATE USER D; CREATE USER E");
  const int32_t a = userKey("A"), b = userKey("B"), c = userKey("C"), d = userKey("D"), e = userKey("E");
  grant(a, b);
  grant(b, c);
  grant(c, d);
  grant(d, b);  // a cycle back to B
  const int32_t kept = grant(a, e);
  ok("DROP USER B CASCADE");
  EXPECT_EQ(userColumn("B", 1), "<no row>");
  std::vector<QVTRow*> left = rowsWith(QVBT_TABLE_PRIVILEGES, 5, 4242);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(qvcatIntColumn(left[0], 0), kept);
  release(left);
}

}  // namespace
