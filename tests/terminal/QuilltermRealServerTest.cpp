// Quillterm against the real server program: a database made by qvsql-run
// in an installation of its own, Quernvale started on a free port, and a
// script that connects (with the version query), lists its session and
// disconnects.
#if defined(QV_QUILLTERM) && defined(QV_QUERNVALE) && defined(QV_QVSQL_RUN)

#include <fcntl.h>
#include <gtest/gtest.h>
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

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A port that was free a moment ago (the server reports if it is taken).
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

TEST(QuilltermRealServer, ConnectsListsItsSessionAndDisconnects) {
  qvtest::TempDir dir;
  for (const char* folder : {"Library", "bin", "Databases"}) mkdir(dir.file(folder).c_str(), 0755);
  std::ofstream(dir.file("Library/DefinitionSchema.sql"), std::ios::binary)
      << readFile(QV_LIBRARY_DIR "/DefinitionSchema.sql");
  ASSERT_EQ(symlink(QV_QUERNVALE, dir.file("bin/Quernvale").c_str()), 0);
  std::ofstream(dir.file("make.sql")) << "COMMIT;\n";
  const std::string root = "--root=" + dir.path(), database = dir.file("Databases/demo.qv");
  qvtest::ChildResult made = qvtest::RunInChild([&] {
    execl(QV_QVSQL_RUN, QV_QVSQL_RUN, root.c_str(), database.c_str(), dir.file("make.sql").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  });
  ASSERT_TRUE(made.exitedWith(0)) << made.out << made.err;

  int port = 0;
  pid_t server = -1;
  const std::string serverOut = dir.file("server.out");
  for (int attempt = 0; attempt < 5 && server < 0; ++attempt) {
    port = freePort();
    const std::string portOption = "-port=" + std::to_string(port), program = dir.file("bin/Quernvale");
    const std::string name = dir.file("Databases/demo");
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(serverOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
      execl(program.c_str(), program.c_str(), "-qvexec=no", portOption.c_str(), "-tlog=no", name.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    bool listening = qvtest::WaitUntil([&] {
      return readFile(serverOut).find("Listening on port") != std::string::npos || waitpid(pid, nullptr, WNOHANG) != 0;
    });
    if (listening && readFile(serverOut).find("Listening on port") != std::string::npos) {
      server = pid;
    } else if (kill(pid, SIGKILL) == 0) {
      waitpid(pid, nullptr, 0);  // never leave a server behind
    }
  }
  ASSERT_GT(server, 0) << readFile(serverOut);

  std::ofstream(dir.file("t.sql")) << "CONNECT TO " << port
                                   << " USER _system;\nSHOW CONNECTIONS;\nDISCONNECT CURRENT;\nSHOW CONNECTIONS;\n";
  const std::string script = dir.file("t.sql");
  qvtest::ChildResult run = qvtest::RunInChild([&] {
    execl(QV_QUILLTERM, QV_QUILLTERM, script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  });
  kill(server, SIGTERM);
  int status = 0;
  waitpid(server, &status, 0);
  EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
  EXPECT_NE(run.out.find("> Auto committing is on: SET COMMIT TRUE;\n"), std::string::npos) << run.out;
  char line[200];
  const std::string session = std::to_string(port) + "@localhost";
  snprintf(line, sizeof line, "> %-20s %-10s %-10s %-10s\n", session.c_str(), std::to_string(port).c_str(),
           "localhost", "_SYSTEM");
  EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("> No established connections\n"), std::string::npos) << run.out;
  // The version query after CONNECT is answered, or refused, silently.
  EXPECT_EQ(run.out.find("Exception"), std::string::npos) << run.out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(serverOut);
}

}  // namespace

#endif
