// A throwaway PostgreSQL 15 cluster for tests that compare results with
// it: made in a temporary folder (owned by "nobody" when the test runs as
// root, since PostgreSQL refuses root), listening only on a socket in that
// folder, without data syncs, stopped and removed with the object. Scripts
// run through psql in one session, unaligned, tuples only, with "|"
// between fields and NULL written "NULL"; the caller reads psql's output
// (command tags, rows, error lines) as text.
//
// A test whose cluster is not up skips, saying why; it never passes
// silently. One object per test, on the test's thread.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace qvtest {

class PostgresCluster {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

  PostgresCluster() {
    char pattern[] = "/tmp/qvtest-pg-XXXXXX";
    if (!mkdtemp(pattern)) return;
    folder_ = pattern;
    if (access((std::string(kBin) + "/initdb").c_str(), X_OK) != 0) return;
    if (geteuid() == 0 && system(("chown nobody " + folder_).c_str()) != 0) return;
    const std::string data = folder_ + "/data";
    if (system(asOwner(std::string(kBin) + "/initdb -D " + data +
                       " -A trust -U qvtest --no-sync --locale=C -E UTF8 >/dev/null 2>&1")
                   .c_str()) != 0)
      return;
    const std::string options = "-k " + folder_ + " -c listen_addresses='' -c fsync=off";
    up_ = system(asOwner(std::string(kBin) + "/pg_ctl -D " + data + " -o \"" + options + "\" -w -l " + folder_ +
                         "/log start >/dev/null 2>&1")
                     .c_str()) == 0;
  }
  ~PostgresCluster() {
    if (up_) (void)!system(asOwner(std::string(kBin) + "/pg_ctl -D " + folder_ + "/data -m fast -w stop >/dev/null 2>&1").c_str());
    if (!folder_.empty()) (void)!system(("rm -rf " + folder_).c_str());
  }
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  bool up() const { return up_; }
  // The lines psql prints for the script (stderr with stdout); empty lines
  // left out.
  std::vector<std::string> run(const std::string& script) const {
    const std::string file = folder_ + "/script.sql";
    std::ofstream(file) << "\\pset null NULL\n" << script;
    const std::string command =
        "psql -X -A -t -F '|' -v ON_ERROR_STOP=0 -h " + folder_ + " -U qvtest -d postgres -f " + file + " 2>&1";
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return lines;
    char buffer[8192];
    while (fgets(buffer, sizeof buffer, pipe)) {
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (!line.empty() && line != "Null display is \"NULL\".") lines.push_back(line);
    }
    pclose(pipe);
    return lines;
  }

 private:
  static std::string asOwner(const std::string& command) {
    return geteuid() == 0 ? "runuser -u nobody -- " + command : command;
  }
  std::string folder_;
  bool up_ = false;
};

// A number with a fraction loses its trailing zeros (12.50 is 12.5, 3.00
// is 3), as the canonical row text writes numbers; other fields stay.
inline std::string canonicalField(std::string f) {
  const size_t start = !f.empty() && f[0] == '-' ? 1 : 0;
  const size_t dot = f.find('.');
  if (dot == std::string::npos || dot == start) return f;
  for (size_t k = start; k < f.size(); k++)
    if (k != dot && (f[k] < '0' || f[k] > '9')) return f;
  while (f.back() == '0') f.pop_back();
  if (f.back() == '.') f.pop_back();
  return f == "-0" ? "0" : f;
}

inline std::string canonicalRow(const std::string& row) {
  std::string out, field;
  bool first = true;
  for (size_t i = 0; i <= row.size(); i++) {
    if (i < row.size() && row[i] != '|') {
      field.push_back(row[i]);
      continue;
    }
    out += (first ? "" : "|") + canonicalField(field);
    field.clear();
    first = false;
  }
  return out;
}

}  // namespace qvtest
