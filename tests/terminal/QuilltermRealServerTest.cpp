// Quillterm against the real server program (tests/support/QVRealServer.h):
// a script that connects (with the version query), lists its session and
// disconnects; a script that stores rows with INSERT and reads them
// back with SELECT; and labels of every kind in every output format.
#if defined(QV_QUILLTERM) && defined(QV_QUERNVALE) && defined(QV_QVSQL_RUN)

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "QVRealServer.h"
#include "QVTestSupport.h"

namespace {

class QuilltermRealServer : public ::testing::Test {
 protected:
  QuilltermRealServer() : server_(dir_, QV_QUERNVALE, QV_QVSQL_RUN, QV_LIBRARY_DIR) {}

  // Runs the script (with <port> replaced) as `Quillterm t.sql`.
  qvtest::ChildResult run(std::string script) {
    for (size_t at; (at = script.find("<port>")) != std::string::npos;)
      script.replace(at, 6, std::to_string(server_.port()));
    const std::string path = dir_.file("t.sql");
    std::ofstream(path) << script;
    return qvtest::RunInChild([&] {
      execl(QV_QUILLTERM, QV_QUILLTERM, path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    });
  }

  qvtest::TempDir dir_;
  qvtest::RealServer server_;
};

TEST_F(QuilltermRealServer, ConnectsListsItsSessionAndDisconnects) {
  ASSERT_TRUE(server_.running()) << server_.error();
  qvtest::ChildResult run =
      this->run("CONNECT TO <port> USER _system;\nSHOW CONNECTIONS;\nDISCONNECT CURRENT;\nSHOW CONNECTIONS;\n");
  const int status = server_.Stop();
  EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
  EXPECT_NE(run.out.find("> Auto committing is on: SET COMMIT TRUE;\n"), std::string::npos) << run.out;
  char line[200];
  const std::string port = std::to_string(server_.port()), session = port + "@localhost";
  snprintf(line, sizeof line, "> %-20s %-10s %-10s %-10s\n", session.c_str(), port.c_str(), "localhost", "_SYSTEM");
  EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("> No established connections\n"), std::string::npos) << run.out;
  // The version query after CONNECT is answered, or refused, silently.
  EXPECT_EQ(run.out.find("Exception"), std::string::npos) << run.out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server_.log();
}

// Every statement is echoed; CONNECT prints the auto-commit line; the other
// statements print nothing but the SELECT's rows. The labels are the column
// names as CREATE TABLE wrote them (names keep their case and compare
// without it).
TEST_F(QuilltermRealServer, StoresRowsWithInsertAndReadsThemBackWithSelect) {
  ASSERT_TRUE(server_.running()) << server_.error();
  const std::string statements =
      "CREATE TABLE t (a INT, name VARCHAR(10));\nINSERT INTO t VALUES (1, 'x');\nINSERT INTO t VALUES (2, NULL);\n"
      "SELECT a, name FROM t;\n";
  qvtest::ChildResult run = this->run("CONNECT TO <port> USER _SYSTEM;\n" + statements);
  const int status = server_.Stop();
  if (const std::string missing = qvtest::NotBuiltYet(run.out); !missing.empty())
    GTEST_SKIP() << "the server cannot do this yet: " << missing;
  EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
  EXPECT_EQ(run.out, "CONNECT TO " + std::to_string(server_.port()) +
                         " USER _SYSTEM;\n> Auto committing is on: SET COMMIT TRUE;\n" + statements +
                         "> Row 1:\n>      a = 1\n>   name = x\n> Row 2:\n>      a = 2\n>   name = NULL\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server_.log();
}

// Labels and names holding quotes, parentheses, commas, "~" and UTF-8 print
// in every format: each column in its place, COLUMN labels aligned by
// characters, XML element names mapped so the document stays well formed.
TEST_F(QuilltermRealServer, PrintsLabelsHoldingAnyCharacter) {
  ASSERT_TRUE(server_.running()) << server_.error();
  const std::string select =
      "SELECT \"k\"\"\" AS \"x\"\"y\", v AS \"a)b,c(\", v AS \"caf\xC3\xA9\", v AS \"a~b\" FROM \"q\"\"t\";\n";
  const std::string statements =
      "CREATE TABLE \"q\"\"t\" (\"k\"\"\" INT PRIMARY KEY, v VARCHAR(10));\nINSERT INTO \"q\"\"t\" VALUES (1, 'x');\n" +
      select + "SET FORMAT ROW;\n" + select + "SET FORMAT XML;\n" + select + "SET FORMAT '%[%l=%c;]';\n" + select;
  qvtest::ChildResult run = this->run("CONNECT TO <port> USER _SYSTEM;\n" + statements);
  const int status = server_.Stop();
  if (const std::string missing = qvtest::NotBuiltYet(run.out); !missing.empty())
    GTEST_SKIP() << "the server cannot do this yet: " << missing;
  EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
  const char* expected[] = {
      "> Row 1:\n>      x\"y = 1\n>   a)b,c( = x\n>     caf\xC3\xA9 = x\n>      a~b = x\n",
      "> 1\t'x'\t'x'\t'x'\n",
      "> \t\t<xsd:element name=\"k_x0022_\" type=\"xsd:int\"/>\n",
      "> \t\t<k_x0022_>1</k_x0022_>\n> \t\t<v>x</v>\n",
      "> x\"y=1;a)b,c(='x';caf\xC3\xA9='x';a~b='x';\n",
  };
  for (const char* text : expected) EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
  EXPECT_EQ(run.out.find("amaged"), std::string::npos) << run.out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server_.log();
}

}  // namespace

#endif
