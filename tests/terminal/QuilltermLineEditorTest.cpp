// The line editor and its history, typed at Quillterm under a
// pseudo-terminal: every wait is for an expected text, with a time limit.
#ifdef QV_QUILLTERM

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QVTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

class TypedSession : public ::testing::Test {
 protected:
  TypedSession() {
    mkdir(dir_.file("home").c_str(), 0755);
    mkdir(dir_.file("work").c_str(), 0755);
  }
  ~TypedSession() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  // outputFile: standard output goes there instead of the terminal.
  void start(const char* term = "vt100", const std::vector<std::string>& args = {},
             const std::string& outputFile = "") {
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    const std::string home = dir_.file("home"), work = dir_.file("work");
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (chdir(work.c_str()) != 0) _exit(126);
      setenv("HOME", home.c_str(), 1);
      setenv("TERM", term, 1);
      if (!outputFile.empty()) {
        int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, 1) < 0) _exit(126);
      }
      std::vector<char*> argv{const_cast<char*>(QV_QUILLTERM)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(QV_QUILLTERM, argv.data());
      _exit(127);
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (outputFile.empty()) expect("Quillterm#1>");  // the blank after it is a cursor move
  }

  void type(const std::string& keys) {
    size_t done = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (done < keys.size() && Clock::now() < deadline) {
      ssize_t n = write(master_, keys.data() + done, keys.size() - done);
      if (n > 0) done += size_t(n);
      drain(10);
    }
    ASSERT_EQ(done, keys.size());
  }

  // Reads what the program wrote for up to milliseconds.
  void drain(int milliseconds) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, milliseconds) <= 0) return;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master_, buffer, sizeof buffer)) > 0) screen_.append(buffer, size_t(n));
  }

  // Waits until text has appeared after the last expectation; the screen
  // seen so far stays in screen_.
  void expect(const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    size_t at;
    while ((at = screen_.find(text, seen_)) == std::string::npos && Clock::now() < deadline) drain(50);
    ASSERT_NE(at, std::string::npos) << "waiting for: " << text << "\nscreen: " << screen_.substr(seen_);
    seen_ = at + text.size();
  }

  // A statement's message and then the next prompt, after which the
  // terminal is in raw mode again: keys typed before it would meet the
  // terminal's own line editing (a Ctrl-D there is an end of file).
  void ran(const std::string& message = "> No current connection") {
    expect(message);
    expect("Quillterm#");
  }

  // Ctrl-D on an empty line, then the exit status.
  int finish() {
    type("\x04");
    int status = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      drain(20);
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }

  std::vector<std::string> history() {
    std::ifstream in(dir_.file("home/.QuilltermHistory.sql"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  qvtest::TempDir dir_;
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
  size_t seen_ = 0;
};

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
