/*
 * Checks the log lines, fatal messages and named debug flags of the diagnostics code. Fatal calls
 * abort the process and messages go to its error output, so such code runs in a child process
 * whose exit status and captured text are examined afterwards. RunInChild runs a given body;
 * RunSelf starts the test program again with an environment variable that selects special start-up
 * behaviour.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <unistd.h>

#include "KSDiagnostics.h"
#include "QVTestSupport.h"

using qvtest::ChildResult;
using qvtest::RunInChild;

namespace {

// Runs before main starts the runtime, in the child run that asks for it.
[[maybe_unused]] const bool gLoggedBeforeStart = [] {
  // An ordinary run leaves here at once; only a child started with this variable logs and exits,
  // before main is entered.
  if (!qvtest::InChildRun("QV_TEST_LOG_BEFORE_START")) return false;
  ksLogMessage("before start-up");
  _exit(0);
}();

// "YYYY-MM-DD HH:MM:SS [pid] <rest>"
void expectStampedLine(const std::string& line, int pid, const std::string& rest) {
  size_t close = line.find("] ");
  // A failed ASSERT leaves only this helper, not the calling test.
  ASSERT_NE(close, std::string::npos) << line;
  std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(\d+))");
  std::smatch match;
  std::string head = line.substr(0, close);
  ASSERT_TRUE(std::regex_match(head, match, stamp)) << line;
  EXPECT_EQ(std::stoi(match[1]), pid);
  EXPECT_EQ(line.substr(close + 2), rest);
}

TEST(Diagnostics, FatalAndAssertLines) {
  struct Case {
    const char* what;
    std::function<void()> body;
    std::string message;
  };
  const Case cases[] = {
      {"bug check", [] { ksBugCheck("x %d", 5); }, "Bug check: x 5"},
      {"failed assert", [] { ksAssert(0, "n=%s", "seven"); }, "Assert failure: n=seven"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult result = RunInChild(c.body);
    EXPECT_TRUE(result.killedBy(SIGABRT));
    auto lines = result.errLines();
    // Exactly one line may appear, so a fatal path that reports twice fails.
    ASSERT_EQ(lines.size(), 1u) << result.err;
    expectStampedLine(lines[0], result.pid, c.message);
  }
}

TEST(Diagnostics, LogLineBeforeStartUp) {
  ChildResult result = qvtest::RunSelf("None.None", {"QV_TEST_LOG_BEFORE_START=1"});
  EXPECT_TRUE(result.exitedWith(0)) << result.status;
  EXPECT_NE(result.err.find("] before start-up\n"), std::string::npos) << result.err;
}

TEST(Diagnostics, TrueAssertReturnsValueSilently) {
  ChildResult result = RunInChild([] {
    // A body that returns normally ends with status 0, so 3 singles out a wrong return value.
    if (ksAssert(42, "never %d", 1) != 42) _exit(3);
  });
  EXPECT_TRUE(result.exitedWith(0));
  EXPECT_EQ(result.err, "");
}

TEST(Diagnostics, LogLinesAndRawText) {
  // Long enough to show that a message is not cut to a small fixed buffer.
  std::string longMessage(6000, 'k');
  ChildResult result = RunInChild([&] {
    ksLogMessage("x");
    ksLogMessage("%s", longMessage.c_str());
    ksErrorPrintf("raw %d", 7);
  });
  EXPECT_TRUE(result.exitedWith(0));
  auto lines = result.errLines();
  ASSERT_EQ(lines.size(), 3u);
  expectStampedLine(lines[0], result.pid, "x");
  expectStampedLine(lines[1], result.pid, longMessage);
  EXPECT_EQ(lines[2], "raw 7");
  // Raw text gets neither a stamp nor a line end of its own.
  EXPECT_NE(result.err.back(), '\n');
}

// Clearing an unset flag does nothing, and names must match in full and in case. The flag is
// cleared at the end because the flags are shared by the whole process.
TEST(DebugFlags, SetClearAndCase) {
  EXPECT_EQ(KSDebugIsSet("flagA"), 0);
  KSDebugClear("flagA");
  EXPECT_EQ(KSDebugIsSet("flagA"), 0);
  KSDebugSet("flagA");
  EXPECT_EQ(KSDebugIsSet("flagA"), 1);
  EXPECT_EQ(KSDebugIsSet("FLAGA"), 0);
  EXPECT_EQ(KSDebugIsSet("flag"), 0);
  KSDebugClear("flagA");
  EXPECT_EQ(KSDebugIsSet("flagA"), 0);
}

TEST(DebugFlags, SecondInitialisationIsFatal) {
  ChildResult result = RunInChild([] { KSDebug(); });
  EXPECT_TRUE(result.killedBy(SIGABRT));
  EXPECT_NE(result.err.find("] Bug check: KSDebug: multiple initialisation\n"), std::string::npos)
      << result.err;
}

TEST(DebugFlags, DISABLED_UseBeforeInitialisation) {
  // The DISABLED_ prefix keeps this out of normal runs; the skip covers runs that include disabled
  // tests without the variable.
  if (!qvtest::InChildRun("QV_TEST_NO_KSDEBUG")) GTEST_SKIP();
  KSDebugIsSet("a");
}

TEST(DebugFlags, UseBeforeInitialisationIsFatal) {
  ChildResult result =
      qvtest::RunSelf("DebugFlags.DISABLED_UseBeforeInitialisation", {"QV_TEST_NO_KSDEBUG=1"});
  EXPECT_TRUE(result.killedBy(SIGABRT));
  EXPECT_NE(result.err.find("] Bug check: KSDebug not initialised\n"), std::string::npos) << result.err;
}

}  // namespace
