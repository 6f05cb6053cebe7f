// ALTER USER ... SET PASSWD over the wire: the catalogue keeps the stored
// form only, and the user then logs in with the text or its digest, never
// with the stored text or the old password.
#include <string>

#include "AgentSupport.h"

namespace {

using qvsrvtest::AgentServer;
using qvsrvtest::Client;
using qvsrvtest::digestOf;
using qvsrvtest::kClerkPassword;

class UserPassword : public AgentServer {
 protected:
  // USERS column 2 of the user, read in a transaction of the test's own.
  std::string storedOf(const char* user) {
    std::string stored = "<none>";
    withServer([&](QVServer* server) {
      QVTTransaction* transaction =
          qvtBeginTransaction(server->database, 3, QVTAccessReadOnly, QVTDisciplineLocking, nullptr, nullptr);
      QVExecuteContext* c = qvsrvStartupContext(server, transaction);
      if (QVTRow* row = qvcatRowByName(c, qvcatTableId(c, QVBT_USERS), user, 0)) {
        uint32_t length = 0;
        const uint8_t* bytes = qvtGetColumnValue(row, 2, &length);
        stored = bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : "<null>";
        qvtReleaseRow(row);
      }
      qvecDestroyContext(c);
      qvtRollbackTransaction(transaction);
    });
    return stored;
  }
  bool admitted(int port, const std::string& password) {
    Client client(port);
    return client.login() &&
           client.ask("2$C$CLERK$" + password + "$").rfind("00000$msg=CONNECT OK", 0) == 0;
  }
};

TEST_F(UserPassword, TheTextAndItsDigestLogInTheStoredFormDoesNot) {
  ASSERT_TRUE(startServing());
  const int port = portFromLog();
  const std::string reply = runAsSystem(port, "AALTER USER CLERK SET PASSWD 'x''y'; COMMIT;");
  ASSERT_EQ(reply.rfind("00000", 0), 0u) << reply;
  EXPECT_EQ(reply.find("x'y"), std::string::npos);
  const std::string stored = storedOf("CLERK");
  EXPECT_EQ(stored.rfind("$qv1$", 0), 0u) << stored;
  EXPECT_EQ(stored.find("x'y"), std::string::npos);
  EXPECT_EQ(stored.find(digestOf("CLERK", "x'y")), std::string::npos);
  const struct {
    std::string password;
    bool admitted;
  } cases[] = {
      {"x'y", true},
      {digestOf("CLERK", "x'y"), true},
      {kClerkPassword, false},
      {stored, false},
  };
  for (const auto& c : cases) EXPECT_EQ(admitted(port, c.password), c.admitted) << c.password;
  // The stored form given back (as a replayed log gives it) is kept as it is.
  ASSERT_EQ(runAsSystem(port, "AALTER USER CLERK SET PASSWD '" + stored + "'; COMMIT;").rfind("00000", 0), 0u);
  EXPECT_EQ(storedOf("CLERK"), stored);
}

// Command 5 carries the digest d of a password p, as the terminal sends it:
// both d and p then log in.
TEST_F(UserPassword, CommandFiveWithADigestAdmitsTheDigestAndThePassword) {
  ASSERT_TRUE(startServing());
  const int port = portFromLog();
  Client system(port);
  ASSERT_TRUE(system.loginWithSession());
  const std::string digest = digestOf("CLERK", "new secret");
  EXPECT_EQ(system.ask("5$CLERK$" + digest + "$" + kClerkPassword).rfind("00000", 0), 0u);
  EXPECT_EQ(storedOf("CLERK").find(digest), std::string::npos);
  const struct {
    std::string password;
    bool admitted;
  } cases[] = {{"new secret", true}, {digest, true}, {kClerkPassword, false}};
  for (const auto& c : cases) EXPECT_EQ(admitted(port, c.password), c.admitted) << c.password;
}

}  // namespace
