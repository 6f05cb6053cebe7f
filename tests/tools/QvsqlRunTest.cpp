// The qvsql-run program as a user runs it: a new database made on first
// use, statement lists with their status and tuples, failed lists rolled
// back, and its usage errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QVTestSupport.h"

namespace {

class QvsqlRun : public ::testing::Test {
 protected:
  QvsqlRun() {
    for (const char* folder : {"Library", "bin"}) mkdir(dir_.file(folder).c_str(), 0755);
    std::ifstream in(QV_LIBRARY_DIR "/DefinitionSchema.sql", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    write("Library/DefinitionSchema.sql", text.str());
  }

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.file(name), std::ios::binary) << bytes;
  }

  qvtest::ChildResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "--root=" + dir_.path());
    return qvtest::RunInChild([&] {
      std::vector<char*> argv{const_cast<char*>(QV_QVSQL_RUN)};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(QV_QVSQL_RUN, argv.data());
      _exit(127);
    });
  }
  std::string database() const { return dir_.file("sales.qv"); }

  qvtest::TempDir dir_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(QvsqlRun, NewDatabaseListsAndTheirTuples) {
  write("script.sql",
        "COMMIT; ROLLBACK;\n"
        "\n"
        "SET TRANSACTION MAX TO 'x';\n"
        "\n"
        "SELECT A FROM T;\n");
  qvtest::ChildResult system = run({database(), dir_.file("script.sql")});
  EXPECT_TRUE(system.exitedWith(1)) << system.err;
  EXPECT_TRUE(has(system.out, "list 1: 00000\n")) << system.out;
  // _SYSTEM may set the limit, but not to a text.
  EXPECT_TRUE(has(system.out, "list 2: 00001\n  (57, SE, \"\")\n  (485, SE, \"SET TRANSACTION MAX TO 'x';\")\n"))
      << system.out;
  EXPECT_TRUE(has(system.out, "list 3: 00001\n  (116, SE, \"T\")\n")) << system.out;

  // The file exists now and is opened; another user is refused the limit.
  qvtest::ChildResult other = run({"--user=_PUBLIC", database(), dir_.file("script.sql")});
  EXPECT_TRUE(other.exitedWith(1)) << other.err;
  EXPECT_TRUE(has(other.out, "list 2: 00001\n  (355, SE, \"\")\n  (485, SE, \"SET TRANSACTION MAX TO 'x';\")\n"
                             "  (57, SE, \"\")\n"))
      << other.out;
  EXPECT_FALSE(has(other.out, "Bootstrapping")) << other.out;
}

// Every query is checked as the server checks it: the user sees the
// numbers of what is wrong with it.
TEST_F(QvsqlRun, QueriesAreChecked) {
  write("script.sql",
        "CREATE TABLE T (A INT, B INT, C NUMERIC(10,2));\n\n"
        "CREATE TABLE U (A INT, D INT);\n\n"
        "SELECT A FROM T, U;\n\n"
        "SELECT COUNT(*), A FROM T;\n\n"
        "SELECT A, B, SUM(C) FROM T GROUP BY A;\n\n"
        "SELECT A FROM T UNION SELECT A, D FROM U;\n\n"
        "SELECT a FROM (VALUES (1, 2)) AS x (a, b), (VALUES (3, 4)) AS y (a, c);\n");
  qvtest::ChildResult result = run({"--autocommit", database(), dir_.file("script.sql")});
  EXPECT_TRUE(result.exitedWith(1)) << result.err;
  EXPECT_TRUE(has(result.out, "list 3: 00001\n  (227, SE, \"A\")\n")) << result.out;
  EXPECT_TRUE(has(result.out, "list 4: 00001\n  (294, SE, \"\")\n")) << result.out;
  EXPECT_TRUE(has(result.out, "list 5: 00001\n  (293, SE, \"\")\n")) << result.out;
  EXPECT_TRUE(has(result.out, "list 6: 00001\n  (202, SE, \"\")\n")) << result.out;
  EXPECT_TRUE(has(result.out, "list 7: 00001\n  (227, SE, \"a\")\n")) << result.out;
}

TEST_F(QvsqlRun, BlankLinesInsideQuotesDoNotEndAList) {
  write("script.sql", "SET TRANSACTION MAX TO 'a\n\nb';\n\n\n\nCOMMIT;\n");
  qvtest::ChildResult result = run({"--autocommit", database(), dir_.file("script.sql")});
  EXPECT_TRUE(has(result.out, "list 1: 00001\n")) << result.out;
  EXPECT_TRUE(has(result.out, "list 2: 00000\n")) << result.out;
  EXPECT_FALSE(has(result.out, "list 3")) << result.out;
}

TEST_F(QvsqlRun, UsageAndInputErrorsExitTwo) {
  EXPECT_TRUE(run({}).exitedWith(2));
  EXPECT_TRUE(run({"--verbose", database()}).exitedWith(2));
  EXPECT_TRUE(run({database(), dir_.file("missing.sql")}).exitedWith(2));
  write("empty.sql", "");
  qvtest::ChildResult user = run({"--user=NOBODY", database(), dir_.file("empty.sql")});
  EXPECT_TRUE(user.exitedWith(2));
  EXPECT_TRUE(has(user.err, "no such user")) << user.err;
  qvtest::ChildResult help = run({"--help"});
  EXPECT_TRUE(help.exitedWith(0));
  EXPECT_TRUE(has(help.out, "--autocommit")) << help.out;
}

}  // namespace
