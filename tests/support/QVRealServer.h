// The server program for tests that go through it: an installation tree in
// a temporary folder of the test's own (bin/Quernvale linked to the built
// program, the Library file that makes a database), a database "demo" made
// by qvsql-run, and the server on a free port without a daemon or a
// transaction log. It is stopped with SIGTERM and waited for when the
// object goes, so no test leaves a server behind.
//
// Whether the server can do what a test needs is told by its answers: a
// test skips, naming the answer, only where the server says a feature is
// not built yet (exception 123 for a statement, error 377 for a command),
// and fails on every other error.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "QVTestSupport.h"

namespace qvtest {

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A port that was free a moment ago (the server reports if it is taken).
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

class RealServer {
 public:
  // quernvale, qvsqlRun: the built programs; library: the source tree's
  // Library folder; script: what qvsql-run runs on the new database first.
  // error() says why the server is not running.
  RealServer(const TempDir& dir, const char* quernvale, const char* qvsqlRun, const char* library,
             const std::string& makeScript = "COMMIT;\n")
      : dir_(dir) {
    for (const char* folder : {"Library", "bin", "Databases"}) mkdir(dir.file(folder).c_str(), 0755);
    std::ofstream(dir.file("Library/DefinitionSchema.sql"), std::ios::binary)
        << ReadWholeFile(std::string(library) + "/DefinitionSchema.sql");
    if (symlink(quernvale, dir.file("bin/Quernvale").c_str()) != 0) {
      error_ = "cannot link the server program";
      return;
    }
    std::ofstream(dir.file("make.sql")) << makeScript;
    const std::string root = "--root=" + dir.path(), database = dir.file("Databases/demo.qv");
    const std::string script = dir.file("make.sql");
    ChildResult made = RunInChild([&] {
      execl(qvsqlRun, qvsqlRun, root.c_str(), database.c_str(), script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    });
    if (!made.exitedWith(0)) {
      error_ = "qvsql-run could not make the database: " + made.out + made.err;
      return;
    }
    const std::string out = dir.file("server.out"), program = dir.file("bin/Quernvale");
    const std::string name = dir.file("Databases/demo");
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = FreeLoopbackPort();
      const std::string portOption = "-port=" + std::to_string(port_);
      const pid_t pid = fork();
      if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
        execl(program.c_str(), program.c_str(), "-qvexec=no", portOption.c_str(), "-tlog=no", name.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
      }
      const bool listening = WaitUntil([&] {
        return ReadWholeFile(out).find("Listening on port") != std::string::npos || waitpid(pid, nullptr, WNOHANG) != 0;
      });
      if (listening && ReadWholeFile(out).find("Listening on port") != std::string::npos) {
        pid_ = pid;
      } else if (kill(pid, SIGKILL) == 0) {
        waitpid(pid, nullptr, 0);  // never leave a server behind
      }
    }
    if (pid_ < 0) error_ = "the server did not start: " + ReadWholeFile(out);
  }
  ~RealServer() { Stop(); }
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  const std::string& error() const { return error_; }
  std::string log() const { return ReadWholeFile(dir_.file("server.out")); }

  // Stops the server with SIGTERM; its wait status (-1 when it was not
  // running).
  int Stop() {
    if (pid_ <= 0) return -1;
    int status = 0;
    kill(pid_, SIGTERM);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

// The first line of text that tells a feature is not built yet, or "".
inline std::string NotBuiltYet(const std::string& text) {
  const size_t at = text.find("Feature not available");
  if (at == std::string::npos) return "";
  const size_t start = text.rfind('\n', at);
  const size_t end = text.find('\n', at);
  return text.substr(start == std::string::npos ? 0 : start + 1, end == std::string::npos ? std::string::npos
                                                                                            : end - (start + 1));
}

}  // namespace qvtest
