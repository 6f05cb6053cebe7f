// The line editor and its history, typed at Quillterm under a
// pseudo-terminal: every wait is for an expected text, with a time limit.
#ifdef QV_QUILLTERM

#include "QuilltermTyped.h"

namespace {

using Clock = std::chrono::steady_clock;
using qvtermtest::TypedSession;

TEST_F(TypedSession, ListsAndRecallsTheHistoryAndKeepsEachStatementOnce) {
  start();
  type("SELECT 1;\r");
  ran();
  type("SELECT 2;\r");
  ran();
  type("SELECT   1 ;\r");  // the same as the first, blanks aside
  ran();
  type("h;\r");
  expect("\r\n   1: SELECT 2;\r\n   2: SELECT   1 ;\r\n");
  type("!1\r");
  expect("SELECT 2;");
  type("\r");
  ran();
  type("!9\r");  // no such entry: an empty line again
  type("CONNECT TO x USER u PASSWORD 'secret';\r");
  ran("> No QVExec found on host");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(history(), (std::vector<std::string>{"SELECT   1 ;", "SELECT 2;"}));
  struct stat st {};
  ASSERT_EQ(stat(dir_.file("home/.QuilltermHistory.sql").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TypedSession, HistoryKeepsTheNewest500) {
  {
    std::ofstream file(dir_.file("home/.QuilltermHistory.sql"));
    for (int i = 1; i <= 500; ++i) file << "SELECT " << i << ";\n";
    file << "SET PASSWORD 'old';\n";
  }
  chmod(dir_.file("home/.QuilltermHistory.sql").c_str(), 0644);
  start();
  type("SELECT 501;\r");
  ran();
  EXPECT_EQ(finish(), 0);
  std::vector<std::string> lines = history();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "SELECT 2;");
  EXPECT_EQ(lines.back(), "SELECT 501;");
  struct stat st {};
  ASSERT_EQ(stat(dir_.file("home/.QuilltermHistory.sql").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TypedSession, CtrlDEndsTheInputAndKeepsItsLine) {
  start();
  type("SELECT 9;");
  type("\x04");
  int status = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && waitpid(pid_, &status, WNOHANG) != pid_) drain(20);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(screen_.find("No current connection"), std::string::npos);
  EXPECT_EQ(history(), (std::vector<std::string>{"SELECT 9;"}));
}

TEST_F(TypedSession, TabListsTheFilesThatShareThePrefix) {
  mkdir(dir_.file("work/sub").c_str(), 0755);
  std::ofstream(dir_.file("work/sub/abc")) << "";
  std::ofstream(dir_.file("work/sub/abd")) << "";
  mkdir(dir_.file("work/sub/dir").c_str(), 0755);
  start();
  type("./sub/ab\t");
  expect("\n\r   abc\n\r   abd\n\r");
  type(";\r");
  ran();
  type("./sub/d\t;\r");  // one match: completed, a folder with its '/'
  ran();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(history(), (std::vector<std::string>{"./sub/ab;", "./sub/dir/;"}));
}

TEST_F(TypedSession, EditingKeysSearchAndThePromptOfABlock) {
  start("dumb");  // the plain redisplay
  type("SELECT 'one';\r");
  ran();
  // Ctrl-A to the start, Ctrl-K to cut, then the arrows and Backspace.
  type("garbage\x01\x0bSELECT 3X\x7f;\x1b[D\x1b[C\r");
  ran();
  type("\x12SELECT 'o\r\r");  // Ctrl-R: the entry that begins so, taken and run
  ran();
  type("CREATE PROCEDURE p() BEGIN\r");
  expect("+Quillterm#");
  type("END;\r");
  ran();
  EXPECT_EQ(finish(), 0);
  std::vector<std::string> lines = history();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "SELECT 3;");
  EXPECT_EQ(lines[1], "SELECT 'one';");
}

// Standard output redirected with -v: the log gets the echo and the
// messages, and the messages are copied to the terminal.
TEST_F(TypedSession, MessagesAreCopiedToTheTerminalWhenOutputIsRedirected) {
  const std::string log = dir_.file("out.txt");
  start("vt100", {"-v"}, log);
  type("SELECT 1;\n");
  expect("> No current connection");
  EXPECT_EQ(finish(), 0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("SELECT 1;\n> No current connection\n"), std::string::npos) << text.str();
}

}  // namespace

#endif
