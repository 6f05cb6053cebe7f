// What the terminal's benchmarks share: the server program on a fresh
// database of its own (its commits durable, its transaction log on, as it
// starts by default), programs (Quillterm, psql) run as a user runs them
// with their wall time and CPU time, and the CPU time of a server's whole
// process tree (every thread, and the children it waited for).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchClientServer.h"
#include "BenchTiming.h"
#include "KSSecureSocket.h"
#include "KSZone.h"

namespace qvbench {

// User and system CPU seconds of root (every thread, and the children it
// has waited for) and of its living children; 0 once it is gone.
inline double treeCpuSeconds(pid_t root) {
  const double tick = double(sysconf(_SC_CLK_TCK));
  double total = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string text;
    std::getline(in, text);
    const size_t name = text.rfind(')');
    if (name == std::string::npos) continue;
    // From the state on: state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime cutime cstime.
    std::istringstream fields(text.substr(name + 2));
    std::string state;
    long parent = 0, skipped = 0, user = 0, system = 0, childUser = 0, childSystem = 0;
    fields >> state >> parent;
    for (int i = 0; i < 8; ++i) fields >> skipped;
    fields >> user >> system >> childUser >> childSystem;
    if (pid == root || parent == root) total += double(user + system + childUser + childSystem) / tick;
  }
  closedir(proc);
  return total;
}

struct Ran {
  double wall = 0;
  double cpu = 0;  // the program's own, every thread
  int status = -1;
};

// Runs argv with standard output and error to outputPath and waits for it.
inline Ran runProgram(const std::vector<std::string>& argv, const std::string& outputPath) {
  Ran ran;
  const double start = now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return ran;
  ran.wall = now() - start;
  ran.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A port that was free a moment ago.
inline int freeLoopbackPort() {
  KSSecureSocket* socket = ksssSocket();
  const int port = socket && ksssBind(socket, 0) ? ksssLocalPort(socket) : 0;
  ksssClose(socket);
  return port;
}

// The server program on a new database "bench" in folder, stopped with
// SIGTERM (and waited for) when this goes.
class QuernvaleServer {
 public:
  QuernvaleServer(const std::string& program, const std::string& folder) {
    const std::string out = folder + "/server.out";
    for (int attempt = 0; attempt < 5 && !up; ++attempt) {
      port = freeLoopbackPort();
      const std::string portOption = "-port=" + std::to_string(port), database = folder + "/bench";
      pid = fork();
      if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
        execl(program.c_str(), program.c_str(), "-qvexec=no", portOption.c_str(), database.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
      }
      for (int wait = 0; wait < 600 && !up; ++wait) {
        up = readText(out).find("Listening on port") != std::string::npos;
        if (up || waitpid(pid, nullptr, WNOHANG) != 0) break;
        usleep(100000);
      }
      if (!up && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  }
  ~QuernvaleServer() {
    if (up && kill(pid, SIGTERM) == 0) waitpid(pid, nullptr, 0);
  }
  QuernvaleServer(const QuernvaleServer&) = delete;
  QuernvaleServer& operator=(const QuernvaleServer&) = delete;

  double cpuSeconds() const { return treeCpuSeconds(pid); }

  bool up = false;
  int port = 0;
  pid_t pid = -1;
};

inline std::string psql() { return std::string(kPostgres) + "/psql"; }

// psql's arguments for the cluster, as its owner's user "bench".
inline std::vector<std::string> psqlArguments(const Cluster& cluster) {
  return {psql(), "-X", "-v", "ON_ERROR_STOP=1", "-h", cluster.folder, "-U", "bench", "-d", "postgres"};
}

// Thrown so that the servers are stopped on the way out.
[[noreturn]] inline void failWith(const std::string& what, const std::string& outputPath) {
  throw std::runtime_error(what + "\n" + readText(outputPath).substr(0, 2000));
}

// A terminal benchmark's program: run(folder, rows, rounds) in a new work
// folder, removed afterwards, with the machine's load before and after.
// Arguments: [rows] [rounds]. Status 1 when run failed.
inline int terminalBenchMain(const char* name, int argc, char** argv, int defaultRows, int defaultRounds,
                             void (*run)(const std::string& folder, int rows, int rounds)) {
  const int rows = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : defaultRows;
  const int rounds = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : defaultRounds;
  ksInitialize();
  printf("load before: %s\n", machineLoad().c_str());
  const std::string folder = makeWorkFolder("qvbench-terminal-");
  int status = 0;
  try {
    run(folder, rows, rounds);
  } catch (const std::exception& e) {
    fprintf(stderr, "%s: %s\n", name, e.what());
    status = 1;
  }
  printf("load after: %s\n", machineLoad().c_str());
  const int removed = system(("rm -rf " + folder).c_str());
  (void)removed;
  return status;
}

}  // namespace qvbench
