// Quillterm typed at under a pseudo-terminal: the program runs in a child
// whose controlling terminal is the pseudo-terminal, and every wait is for
// an expected text, with a time limit.
#pragma once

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

namespace qvtermtest {

using Clock = std::chrono::steady_clock;

class TypedSession : public ::testing::Test {
 protected:
  TypedSession() {
    mkdir(dir_.file("home").c_str(), 0755);
    mkdir(dir_.file("work").c_str(), 0755);
  }
  ~TypedSession() override {
    stop();
    if (master_ >= 0) close(master_);
  }

  // Ends the program if it still runs (a test whose server thread waits for
  // the program's requests stops it before the server goes).
 public:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 protected:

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

}  // namespace qvtermtest
