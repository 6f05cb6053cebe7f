// The server program (bin/Quernvale of the build folder) run as a child
// process over the installation of RunningServer, as a user runs it: its
// output goes to out<n> of the folder, and every child still running when
// the test ends is killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "ServerRunSupport.h"

namespace qvsrvtest {

// bin/Quernvale beside the tests folder of the build.
inline std::string programPath() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  std::string path(self, size_t(length));
  path.resize(path.rfind('/'));
  return path + "/../bin/Quernvale";
}

inline int freePort() {
  KSSecureSocket* socket = ksssSocket();
  if (!socket || !ksssBind(socket, 0)) return 0;
  const int port = ksssLocalPort(socket);
  ksssClose(socket);
  return port;
}

class ProgramServer : public RunningServer {
 protected:
  void SetUp() override {
    const std::string program = programPath();
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << "build the Quernvale target first: " << program;
    ASSERT_EQ(symlink(program.c_str(), dir_.file("bin/Quernvale").c_str()), 0);
  }
  ~ProgramServer() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Starts bin/Quernvale with args; its output goes to out<n>.
  pid_t spawn(const std::vector<std::string>& args) {
    const std::string out = dir_.file("out" + std::to_string(children_.size()));
    const std::string path = dir_.file("bin/Quernvale");
    // Made before the fork: the child may not allocate, since a thread of
    // this process (a closed database's flusher ending) may hold the
    // allocator's lock at the fork, and the child would wait on it forever.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int descriptor = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (descriptor < 0 || dup2(descriptor, 1) < 0 || dup2(descriptor, 2) < 0) _exit(126);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    children_.push_back(pid);
    return pid;
  }
  // The exit status within the time, or -1.
  int waitExit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = qvtest::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) return -1;
    children_.erase(std::find(children_.begin(), children_.end(), pid));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool serving(int port) {
    return qvtest::WaitUntil([&] {
      KSSecureSocket* client = connectClient(port);
      ksssClose(client);
      return client != nullptr;
    });
  }
  std::vector<std::string> options(int port) const { return {"-qvexec=no", "-port=" + std::to_string(port), "sales"}; }

  std::vector<pid_t> children_;
};

}  // namespace qvsrvtest
