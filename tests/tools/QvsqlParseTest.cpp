// The qvsql-parse program as a user runs it: its options, what it says about
// input it does not read, and a large request at bounded memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "QVTestSupport.h"

namespace {

// Runs the program with args, standard input from inputPath (null: empty)
// and standard output into outPath (null: captured).
qvtest::ChildResult RunTool(const std::vector<std::string>& args, const char* inputPath = nullptr,
                            const char* outPath = nullptr) {
  return qvtest::RunInChild([&] {
    // Memory that AddressSanitizer keeps back after a free is not the
    // program's: without this its peak would measure the quarantine.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    int in = open(inputPath ? inputPath : "/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || dup2(in, 0) < 0) _exit(126);
    if (outPath) {
      int out = open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0 || dup2(out, 1) < 0) _exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(QV_QVSQL_PARSE)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(QV_QVSQL_PARSE, argv.data());
    _exit(127);
  });
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(QvsqlParse, HelpListsEveryOptionAndBadUsageExitsTwo) {
  qvtest::ChildResult help = RunTool({"--help"});
  ASSERT_TRUE(help.exitedWith(0)) << help.err;
  for (const char* option : {"\n  --dialect=N ", "\n  --parameters ", "\n  --positions ", "\n  --help "})
    EXPECT_NE(help.out.find(option), std::string::npos) << option << " in\n" << help.out;

  const std::vector<std::vector<std::string>> bad = {
      {"--dialect=3"}, {"--dialect="}, {"--verbose"}, {"a.sql", "b.sql"}, {"/nonexistent/request.sql"}};
  for (const auto& args : bad) {
    qvtest::ChildResult result = RunTool(args);
    EXPECT_TRUE(result.exitedWith(2)) << args[0] << ": " << result.err;
    EXPECT_TRUE(result.out.empty()) << args[0];
  }
}

TEST(QvsqlParse, OptionsChangeHowTheRequestIsRead) {
  qvtest::TempDir dir;
  const std::string request = dir.file("request.sql");
  WriteFile(request, "SELECT a FROM t WHERE b = ?");
  EXPECT_TRUE(RunTool({request}).exitedWith(1));
  qvtest::ChildResult withParameters = RunTool({"--parameters", request});
  EXPECT_TRUE(withParameters.exitedWith(0)) << withParameters.out;

  // The error names what was expected and the token it stood at; with
  // --positions the excerpt and caret follow.
  WriteFile(request, "SELEC 1");
  qvtest::ChildResult rejected = RunTool({"--positions"}, request.c_str());
  EXPECT_TRUE(rejected.exitedWith(1));
  EXPECT_NE(rejected.out.find("\n  (180, SY, \"\")  statement expected, at token 0\n  (485, SY, \"SELEC "),
            std::string::npos)
      << rejected.out;
}

TEST(QvsqlParse, BytesAfterANulAreNamedOnStandardError) {
  qvtest::TempDir dir;
  const std::string request = dir.file("request.sql");
  WriteFile(request, std::string("SELECT 1 FROM t WHERE a = 1\0 AND b = 2", 38));
  qvtest::ChildResult cut = RunTool({request});
  EXPECT_TRUE(cut.exitedWith(0)) << cut.err;
  EXPECT_EQ(cut.err, "qvsql-parse: the request ends at the NUL byte at offset 27; the 10 bytes after it are not read\n");
  EXPECT_NE(cut.out.find("\n  SELECT 1 FROM \"t\" WHERE \"a\"=1;\n"), std::string::npos) << cut.out;

  // A NUL that ends the input leaves nothing unread.
  WriteFile(request, std::string("COMMIT\0", 7));
  qvtest::ChildResult whole = RunTool({request});
  EXPECT_TRUE(whole.exitedWith(0));
  EXPECT_EQ(whole.err, "");
}

// 5 MB of statements whose report is about 16 times larger: the report is
// written as it is made, so the program's peak stays with its tree.
TEST(QvsqlParse, LargeRequestRunsAtBoundedMemory) {
  qvtest::TempDir dir;
  const std::string request = dir.file("request.sql"), report = dir.file("report.txt");
  std::string text;
  text.reserve(5 << 20);
  while (text.size() + 7 <= (5u << 20)) text += "COMMIT;";
  WriteFile(request, text);
  qvtest::ChildResult result = RunTool({request}, nullptr, report.c_str());
  ASSERT_TRUE(result.exitedWith(0)) << result.err;
  struct rusage usage {};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  std::ifstream written(report, std::ios::binary | std::ios::ate);
  EXPECT_GT(static_cast<long long>(written.tellg()), 16ll << 20);
  EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "peak in KiB";
}

}  // namespace
