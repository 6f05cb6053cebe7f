// A domain's CHECK against the same CHECK on a plain column, beside
// PostgreSQL 15 doing the same statements in the same run:
//   domain: INSERT INTO dd<r> SELECT x FROM src and COMMIT, where
//           dd<r>(x pos) and pos is CREATE DOMAIN pos AS INTEGER
//           CHECK (VALUE > 0);
//   plain:  the same into dc<r>(x INTEGER CHECK (x > 0)).
// src holds the 100,000 values 1 to 100,000 on both sides (loaded through
// the table layer here and with generate_series there; not measured), so
// both read the same rows the same way. Goals: the domain at most 1.2x the
// plain column, and each case at most 2x PostgreSQL. Each round makes new
// tables; commits are synced on both sides (synchronous_commit on). Results
// are checked: the rows of each table after each case, and the same
// INSERT ... SELECT refused on each side when its row holds 0. Quernvale runs the texts through a local session
// as qvsql-run does; PostgreSQL's time is the sum of psql's per-statement
// times. Rounds alternate which side goes first; figures are medians of
// wall time and of CPU time of all threads (this process; the whole
// cluster, without psql), with the load average beside them.
//
// Only server-side libraries are linked: the client library's archive
// defines functions of the same names that behave differently.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchLocalServer.h"
#include "BenchPostgres.h"
#include "BenchTiming.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

using qvbench::PgCluster;

constexpr int32_t kRows = 100000;
constexpr int kRounds = 5;
const char* const kDomain = "CREATE DOMAIN pos AS INTEGER CHECK (VALUE > 0)";

[[noreturn]] void die(const std::string& why) { qvbench::die("bench_domains", why); }

using qvbench::Figure;

struct Case {
  const char* name;
  std::vector<Figure> quernvale, postgres;
};

std::string tableText(const std::string& name, bool domain) {
  return "CREATE TABLE " + name + (domain ? " (x pos)" : " (x INTEGER CHECK (x > 0))");
}
std::string insertText(const std::string& name) { return "INSERT INTO " + name + " SELECT x FROM src"; }
std::string countText(const std::string& name) { return "SELECT COUNT(*) FROM " + name; }
// The same statement over a source whose one row the CHECK refuses.
std::string refusedText(const std::string& name) {
  return "INSERT INTO " + name + " SELECT x - 1 FROM src WHERE x = 1";
}

// --- Quernvale -----------------------------------------------------------------------------

Figure quernvaleInsert(qvbench::LocalServer& q, const std::string& name, bool domain) {
  qvbench::runSql(q, tableText(name, domain) + "; COMMIT");
  const double wall = qvbench::wallSeconds(), cpu = qvbench::processCpuSeconds();
  const QVLocalReport report = qvbench::runSql(q, insertText(name) + "; COMMIT");
  const Figure f{qvbench::wallSeconds() - wall, qvbench::processCpuSeconds() - cpu};
  if (report.status != "00000") die("quernvale: " + report.status + " " + report.replies);
  if (qvbench::countOf(q, countText(name)) != kRows) die("quernvale: rows missing in " + name);
  const std::string zero = refusedText(name);
  QVLocalReport refused;
  if (qvlocalRun(q.session, zero.data(), zero.size(), &refused) || refused.status == "00000")
    die("quernvale: 0 went into " + name);
  return f;
}

void loadSource(qvbench::LocalServer& q) {
  qvbench::runSql(q, std::string(kDomain) + "; CREATE TABLE src (x INTEGER); COMMIT");
  QVTTransaction* t =
      qvtBeginTransaction(q.server.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVTTableHandle* src = qvbench::openTableForLoad(q, t, "SRC");
  for (int32_t i = 1; i <= kRows; i++) {
    QVTRow* row = qvtInsertRow(src);
    if (!row) die("load insert refused");
    qvbench::setIntColumn(row, 0, i);
    qvtReleaseRow(row);
  }
  if (qvtCommitTransaction(t) != 0) die("load commit refused");
}

// --- PostgreSQL ----------------------------------------------------------------------------

std::string postgresValue(const PgCluster& pg, const std::string& query) {
  std::string out = qvbench::psqlScript(pg, "\\timing off\n" + query + ";", "-q -A -t");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Figure postgresInsert(const PgCluster& pg, const std::string& name, bool domain) {
  if (!pg.up) return {-1, -1};
  postgresValue(pg, tableText(name, domain));
  const double cpu = qvbench::clusterCpuSeconds(pg);
  const std::string out = qvbench::psqlScript(pg, "BEGIN;\n" + insertText(name) + ";\nCOMMIT;");
  // Let the postmaster reap the session's backend so its CPU time counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double cpuAfter = qvbench::clusterCpuSeconds(pg);
  if (out.find("ERROR") != std::string::npos) die("postgres: " + out.substr(out.find("ERROR"), 300));
  if (postgresValue(pg, countText(name)) != std::to_string(kRows)) die("postgres: rows missing in " + name);
  if (qvbench::psqlScript(pg, refusedText(name) + ";").find("ERROR") == std::string::npos)
    die("postgres: 0 went into " + name);
  return {qvbench::psqlTotalTime(out), cpu < 0 || cpuAfter < 0 ? -1 : cpuAfter - cpu};
}

void print(const Case& c) {
  const Figure q = qvbench::medianOf(c.quernvale), p = qvbench::medianOf(c.postgres);
  fprintf(stderr, "%-7s quernvale %8.1f ms (cpu %8.1f ms)   postgres %8.1f ms (cpu %8.1f ms)   ratio %.2f (goal <= 2)\n",
          c.name, q.wall * 1e3, q.cpu * 1e3, p.wall * 1e3, p.cpu * 1e3, p.wall > 0 ? q.wall / p.wall : -1);
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  const std::string root = qvbench::makeInstallRoot("qvbench-domains-");
  // The server's progress lines are not what is measured.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  qvbench::LocalServer q{"bench_domains"};
  qvbench::openLocalServer(q, root);
  loadSource(q);
  const PgCluster pg = qvbench::startCluster(
      root, std::string(kDomain) + ";\nCREATE TABLE src (x INTEGER);\nINSERT INTO src SELECT i FROM generate_series(1, " +
                std::to_string(kRows) + ") i;\nVACUUM ANALYZE;");
  if (!pg.up) fprintf(stderr, "PostgreSQL 15 could not be started; its figures stay -1\n");
  // Warm: each side reads the source once.
  if (qvbench::countOf(q, countText("src")) != kRows) die("quernvale: source rows missing");
  if (pg.up && postgresValue(pg, countText("src")) != std::to_string(kRows)) die("postgres: source rows missing");

  const std::string load = qvbench::machineLoad();
  Case domain{"domain", {}, {}}, plain{"plain", {}, {}};
  for (int round = 0; round < kRounds; round++) {
    const std::string r = std::to_string(round);
    for (int side = 0; side < 2; side++) {
      // Even rounds run Quernvale first, odd ones PostgreSQL; within a
      // side the domain and the plain column take turns going first.
      const bool domainFirst = round % 2 == 0;
      if ((side == 0) == (round % 2 == 0)) {
        for (bool d : {domainFirst, !domainFirst})
          (d ? domain : plain).quernvale.push_back(quernvaleInsert(q, (d ? "dd" : "dc") + r, d));
      } else {
        for (bool d : {domainFirst, !domainFirst})
          (d ? domain : plain).postgres.push_back(postgresInsert(pg, (d ? "dd" : "dc") + r, d));
      }
    }
  }
  fprintf(stderr, "load before: %s  after: %s\n", load.c_str(), qvbench::machineLoad().c_str());
  print(domain);
  print(plain);
  const double plainWall = qvbench::medianOf(plain.quernvale).wall;
  fprintf(stderr, "domain / plain column: quernvale %.2f (goal <= 1.2)", plainWall > 0 ? qvbench::medianOf(domain.quernvale).wall / plainWall : -1);
  const double pgPlain = qvbench::medianOf(plain.postgres).wall;
  fprintf(stderr, "   postgres %.2f\n", pgPlain > 0 ? qvbench::medianOf(domain.postgres).wall / pgPlain : -1);
  qvbench::stopCluster(pg);
  qvbench::closeLocalServer(q);
  std::filesystem::remove_all(root);
  return 0;
}
