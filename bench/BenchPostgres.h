// A throwaway PostgreSQL 15 cluster in a folder of a benchmark's work
// folder, run as "postgres" when the benchmark runs as root, listening on a
// socket in that folder only; statements go through psql with \timing.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qvbench {

inline const char* const kPgBin = "/usr/lib/postgresql/15/bin/";

struct PgCluster {
  std::string folder, user, port;
  bool up = false;
};

inline std::string shellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// psql's output (errors too) of a script of the statements after \timing.
inline std::string psqlScript(const PgCluster& pg, const std::string& sql, const char* options = "-q") {
  const std::string script = pg.folder + "/script.sql";
  std::ofstream(script) << "\\timing on\n" << sql << "\n";
  chmod(script.c_str(), 0644);
  return shellOutput(pg.user + kPgBin + "psql -X " + options + " -h " + pg.folder + " -p " + pg.port +
                     " -U bench -d postgres -f " + script + " 2>&1");
}

// The first (or last) "Time: x ms" of psql's output, in seconds; -1 for none.
inline double psqlTime(const std::string& out, bool last = false) {
  const size_t at = last ? out.rfind("Time: ") : out.find("Time: ");
  return at == std::string::npos ? -1 : atof(out.c_str() + at + 6) / 1e3;
}

// Started with the setup statements run; up stays false when it cannot be.
// listen: the TCP addresses it also listens on (none by default).
inline PgCluster startCluster(const std::string& root, const std::string& setup, const std::string& listen = "") {
  PgCluster pg;
  pg.folder = root + "/pg";
  pg.user = geteuid() == 0 ? "runuser -u postgres -- " : "";
  pg.port = std::to_string(20000 + getpid() % 20000);
  mkdir(pg.folder.c_str(), 0777);
  chmod(pg.folder.c_str(), 0777);
  const std::string data = pg.folder + "/data";
  if (system((pg.user + kPgBin + "initdb -D " + data + " -A trust -U bench --no-locale -E UTF8 >/dev/null 2>&1").c_str()) != 0)
    return pg;
  const std::string start = pg.user + kPgBin + "pg_ctl -D " + data + " -l " + pg.folder + "/log -w -o \"-p " + pg.port +
                            " -k " + pg.folder + " -c listen_addresses='" + listen + "'\" start >/dev/null 2>&1";
  if (system(start.c_str()) != 0) return pg;
  pg.up = true;
  psqlScript(pg, setup);
  return pg;
}

// The sum of every "Time: x ms" of psql's output, in seconds.
inline double psqlTotalTime(const std::string& out) {
  double total = 0;
  for (size_t at = out.find("Time: "); at != std::string::npos; at = out.find("Time: ", at + 6))
    total += atof(out.c_str() + at + 6) / 1e3;
  return total;
}

// CPU seconds of the whole cluster: the postmaster, its live children (the
// backends and the background workers) and the children it has reaped;
// -1 when it cannot be read.
inline double clusterCpuSeconds(const PgCluster& pg) {
  std::ifstream pidFile(pg.folder + "/data/postmaster.pid");
  long postmaster = 0;
  if (!(pidFile >> postmaster) || postmaster <= 0) return -1;
  const double tick = double(sysconf(_SC_CLK_TCK));
  double total = 0;
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // After the command's closing parenthesis: state, ppid, then fields 5
    // to 13, then utime, stime, cutime, cstime.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state, skip;
    long parent = 0;
    fields >> state >> parent;
    for (int i = 0; i < 9; i++) fields >> skip;
    double user = 0, system = 0, childUser = 0, childSystem = 0;
    if (!(fields >> user >> system >> childUser >> childSystem)) continue;
    const long pid = atol(entry.path().filename().c_str());
    if (pid == postmaster) {
      found = true;
      total += (user + system + childUser + childSystem) / tick;
    } else if (parent == postmaster) {
      total += (user + system) / tick;
    }
  }
  return found ? total : -1;
}

inline void stopCluster(const PgCluster& pg) {
  if (!pg.up) return;
  const int rc = system((pg.user + kPgBin + "pg_ctl -D " + pg.folder + "/data -m fast stop >/dev/null 2>&1").c_str());
  (void)rc;
}

}  // namespace qvbench
