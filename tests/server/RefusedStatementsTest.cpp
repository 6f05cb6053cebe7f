// Statement lists a client may send that once ended the server (a read of
// freed or unset memory, or an abort): each now answers its error and the
// session goes on serving the same connection.
#include <regex>
#include <string>
#include <vector>

#include "CommandFixture.h"

namespace {

using qvsrvtest::ClientCommandsBase;

class RefusedStatements : public ClientCommandsBase {
 protected:
  void SetUp() override {
    ClientCommandsBase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("Z$S1$_SYSTEM$$op").substr(0, 20), "00000$msg=CONNECT OK");
  }
  // The condition numbers of the last list, in order ("9" after it), the
  // trailing rollback notice (363) left out.
  std::vector<int> numbers() {
    const std::string conditions = run("9");
    std::vector<int> found;
    static const std::regex tuple(R"(\((\d+), [A-Z]{2},)");
    for (auto it = std::sregex_iterator(conditions.begin(), conditions.end(), tuple); it != std::sregex_iterator();
         ++it) {
      const int number = std::stoi((*it)[1].str());
      if (number != 363) found.push_back(number);
    }
    return found;
  }
  // The first condition number of the list, 0 when it succeeded.
  int firstNumber(const std::string& list) {
    run("A" + list);
    drain();
    const std::vector<int> found = numbers();
    return found.empty() ? 0 : found.front();
  }
  // The session still runs a query, and a rollback closes what it left open.
  void stillServes(const std::string& after) {
    EXPECT_EQ(rowsOf("t"), "2") << after;
    EXPECT_EQ(run("AROLLBACK;").substr(0, 5), "00000") << after;
  }
};

TEST_F(RefusedStatements, EachAnswersItsErrorAndTheSessionGoesOn) {
  ASSERT_EQ(firstNumber("CREATE TABLE t (a INT, b VARCHAR(9), c DOUBLE PRECISION); INSERT INTO t VALUES (1, 'x', 1.5);"
                        "INSERT INTO t VALUES (2, 'y', 2.5); COMMIT;"),
            0);
  ASSERT_EQ(firstNumber("CREATE PROCEDURE pc () BEGIN INSERT INTO t VALUES (7, 'p', 0); COMMIT; END;"
                        "CREATE PROCEDURE ps () BEGIN SELECT a FROM t; END; COMMIT;"),
            0);
  ASSERT_EQ(firstNumber("CREATE DOMAIN dm AS INT; COMMIT;"), 0);
  struct Case {
    const char* list;
    int number;
  } const cases[] = {
      // A variable of a type that does not exist: the record was sized from
      // no type at all.
      {"DECLARE x nowhere; SET :x = 'text';", 112},
      // COMMIT and ROLLBACK inside a routine or EXECUTE IMMEDIATE freed the
      // transaction the calling statement still ran in.
      {"EXECUTE IMMEDIATE 'COMMIT';", 246},
      {"EXECUTE IMMEDIATE 'ROLLBACK';", 246},
      {"CALL pc();", 246},
      // Result sets and cursors made by the text of EXECUTE IMMEDIATE kept
      // nodes of its context after it ended.
      {"EXECUTE IMMEDIATE 'SELECT a FROM t';", 123},
      {"EXECUTE IMMEDIATE 'CALL ps()';", 123},
      {"EXECUTE IMMEDIATE 'DECLARE c CURSOR FOR SELECT a FROM t FOR READ ONLY; OPEN c';", 123},
      // A pseudo table without its source ended the process.
      {"CREATE PSEUDO TABLE p (a INT);", 490},
      // TRIM of a number gave a text type holding the number's slots.
      {"UPDATE t SET b = TRIM((SELECT MAX(c) FROM t));", 368},
      // USER where a user's name goes was read as a name.
      {"SET SESSION AUTHORIZATION USER;", 317},
      // A schema text given as an expression was read as a schema name.
      {"SET DEFAULT SCHEMA 's' -1 FOR USER '_SYSTEM';", 110},
      {"SET DEFAULT SCHEMA 's' || 't' FOR USER '_SYSTEM';", 110},
      // ADD without CHECK came to the checker as a constraint of no node.
      {"ALTER DOMAIN dm ADD;", 72},
      {"ALTER DOMAIN dm ADD CONSTRAINT k;", 72},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstNumber(c.list), c.number) << c.list;
    stillServes(c.list);
  }
  // The refused CALL kept nothing of its body.
  EXPECT_EQ(rowsOf("t"), "2");
}

// A refused session command rolls the transaction back: what the
// session's context kept from the list before (a subquery's interface and
// its rows) goes with it instead of being released by the next statement.
TEST_F(RefusedStatements, ARollbackByARefusedCommandLeavesTheNextStatementClean) {
  ASSERT_EQ(firstNumber("CREATE TABLE t (a INT, c DOUBLE PRECISION); INSERT INTO t VALUES (1, 1.5);"
                        "INSERT INTO t VALUES (2, 2.5); COMMIT;"),
            0);
  EXPECT_EQ(run("ASELECT a FROM t WHERE a IN (SELECT a FROM t WHERE c BETWEEN a AND 9.5) ORDER BY a;").substr(0, 5),
            "00000");
  drain();
  EXPECT_EQ(run("41"), "00000$emsg=332");  // a disconnect without its mode
  EXPECT_EQ(firstNumber("UPDATE t SET a = a + 10;"), 0);
  stillServes("41");
}

// A domain is a type for variables and routine parameters as for columns.
TEST_F(RefusedStatements, DomainsTypeVariablesAndParameters) {
  ASSERT_EQ(firstNumber("CREATE DOMAIN dm AS INT; CREATE TABLE t (a INT); COMMIT;"), 0);
  EXPECT_EQ(firstNumber("DECLARE y dm; SET :y = 5; INSERT INTO t VALUES (:y); COMMIT;"), 0);
  EXPECT_EQ(firstNumber("CREATE PROCEDURE p (IN :v dm) BEGIN INSERT INTO t VALUES (:v); END;"
                        "CREATE FUNCTION f (IN :v INT) RETURNS dm BEGIN RETURN :v + 1; END; COMMIT;"),
            0);
  EXPECT_EQ(firstNumber("CALL p(6); INSERT INTO t VALUES (f(6)); COMMIT;"), 0);
  EXPECT_EQ(rowsOf("t"), "3");
  EXPECT_EQ(firstNumber("SELECT a FROM t WHERE a = 5 OR a = 6 OR a = 7;"), 0);
  drain();
}

}  // namespace
