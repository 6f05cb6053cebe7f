// A point SELECT by a user who holds SELECT through a grant, with a warm
// privilege cache, beside the same SELECT by the table's owner in the same
// run: 10,000 texts "SELECT V FROM "_SYSTEM".P WHERE K = k" (k cycling over
// the 1,000 keys of P(K INTEGER PRIMARY KEY, V INTEGER)), each parsed,
// checked and run through a local session as qvsql-run runs one. Goal: the
// grantee at most 1.05x the owner. Every answer is checked (V = 2K). Each
// side runs in a session of its own, opened for the round, and asks once
// before it is measured, so its privilege entry is cached. Rounds alternate
// which side goes first; figures are medians of wall time and of the
// process's CPU time of all threads, with the load average beside them.
//
// Only server-side libraries are linked: the client library's archive
// defines functions of the same names that behave differently.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchLocalServer.h"
#include "BenchTiming.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

constexpr int32_t kRows = 1000;
constexpr int32_t kSelects = 10000;
constexpr int kRounds = 9;

[[noreturn]] void die(const std::string& why) { qvbench::die("bench_privileges", why); }

using qvbench::Figure;

void select(qvbench::LocalServer& q, int32_t i) {
  const int32_t key = i % kRows;
  const QVLocalReport report = qvbench::runSql(q, "SELECT V FROM \"_SYSTEM\".P WHERE K = " + std::to_string(key));
  if (report.results.size() != 1 || report.results[0].size() != 1 ||
      report.results[0][0] != std::to_string(2 * key))
    die("wrong answer for K = " + std::to_string(key));
}

Figure measure(qvbench::LocalServer& q, const char* user) {
  qvbench::openSessionAs(q, user);
  select(q, 0);  // the privilege entry is cached from here on
  const double wall = qvbench::wallSeconds(), cpu = qvbench::processCpuSeconds();
  for (int32_t i = 0; i < kSelects; i++) select(q, i);
  return {qvbench::wallSeconds() - wall, qvbench::processCpuSeconds() - cpu};
}

void print(const std::vector<Figure>& grantee, const std::vector<Figure>& owner) {
  const Figure g = qvbench::medianOf(grantee), o = qvbench::medianOf(owner);
  const double w = g.wall, c = g.cpu, bw = o.wall, bc = o.cpu;
  fprintf(stderr, "point select x%d  grantee: wall %.1f ms, cpu %.1f ms  owner: wall %.1f ms, cpu %.1f ms\n",
          kSelects, w * 1e3, c * 1e3, bw * 1e3, bc * 1e3);
  fprintf(stderr, "grantee / owner: wall %.3fx, cpu %.3fx (goal at most 1.05x)\n", w / bw, c / bc);
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  const std::string root = qvbench::makeInstallRoot("qvbench-privileges-");
  // The server's progress lines are not what is measured.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  qvbench::LocalServer q{"bench_privileges"};
  qvbench::openLocalServer(q, root);
  std::string load = "CREATE TABLE P (K INTEGER PRIMARY KEY, V INTEGER)";
  for (int32_t k = 0; k < kRows; k++) load += "; INSERT INTO P VALUES (" + std::to_string(k) + ", " + std::to_string(2 * k) + ")";
  qvbench::runSql(q, load + "; CREATE USER READER; GRANT SELECT ON P TO READER; COMMIT");
  const std::string before = qvbench::machineLoad();
  std::vector<Figure> grantee, owner;
  for (int round = 0; round < kRounds; round++) {
    if (round % 2 == 0) grantee.push_back(measure(q, "READER"));
    owner.push_back(measure(q, "_SYSTEM"));
    if (round % 2 != 0) grantee.push_back(measure(q, "READER"));
  }
  fprintf(stderr, "load before: %s  after: %s\n", before.c_str(), qvbench::machineLoad().c_str());
  print(grantee, owner);
  qvbench::closeLocalServer(q);
  std::filesystem::remove_all(root);
  return 0;
}
