// REVOKE ... CASCADE over a chain of 1,000 grantees, beside PostgreSQL 15
// doing the same in the same run: the owner grants SELECT on a two-column
// table to U1 WITH GRANT OPTION, U1 to U2, ... U999 to U1000, each by a
// GRANT statement of its own session (PostgreSQL: SET ROLE); then the owner
// runs REVOKE SELECT ON t FROM U1 CASCADE and COMMIT, which is measured.
// Goal: under 1 s, and at most 5x PostgreSQL. Every round makes a new
// table and its chain (not measured). The result is checked on both sides:
// no grant of the chain is left. Rounds alternate which side goes first;
// figures are medians of wall time, and CPU time of this process (ours)
// and of the whole cluster (PostgreSQL), with the load average beside them.
//
// Only server-side libraries are linked: the client library's archive
// defines functions of the same names that behave differently.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchLocalServer.h"
#include "BenchPostgres.h"
#include "BenchTiming.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

namespace {

constexpr int kChain = 1000;
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& why) { qvbench::die("bench_revoke_chain", why); }

using qvbench::Figure;

std::string user(int i) { return "U" + std::to_string(i); }

// TABLE_PRIVILEGES rows of the table held by anybody but its owner.
int chainRows(qvbench::LocalServer& q, const std::string& table) {
  QVExecuteContext* c = q.session->context;
  c->transaction = qvlocalCurrentTransaction(q.session);
  QVTRow* schema = qvcatRowByKeyAndName(c, qvcatTableId(c, QVBT_SCHEMATA), q.server.defaultCatalogKey, "_SYSTEM");
  QVTRow* row = schema ? qvcatRowByKeyAndName(c, qvcatTableId(c, QVBT_TABLES), qvcatIntColumn(schema, 0), table.c_str())
                       : nullptr;
  const int32_t key = qvcatIntColumn(row, 0);
  if (row) qvtReleaseRow(row);
  if (schema) qvtReleaseRow(schema);
  QVTRowSet* rows = qvcatRowsByColumnValue(c, qvcatTableId(c, QVBT_TABLE_PRIVILEGES), 5, key);
  int n = 0;
  for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows))
    n += !qvtRowIsDeleted(qvtrsCurrent(rows)) && qvcatIntColumn(qvtrsCurrent(rows), 2) != q.server.systemUserKey;
  if (rows) qvtrsRelease(rows);
  return n;
}

Figure quernvaleRound(qvbench::LocalServer& q, const std::string& table) {
  qvbench::openSessionAs(q, "_SYSTEM");
  qvbench::runSql(q, "CREATE TABLE " + table + " (A INTEGER, B INTEGER); GRANT SELECT ON " + table +
                         " TO U1 WITH GRANT OPTION; COMMIT");
  for (int i = 1; i < kChain; i++) {
    qvbench::openSessionAs(q, user(i));
    qvbench::runSql(q, "GRANT SELECT ON \"_SYSTEM\"." + table + " TO " + user(i + 1) + " WITH GRANT OPTION; COMMIT");
  }
  qvbench::openSessionAs(q, "_SYSTEM");
  if (chainRows(q, table) != kChain) die("quernvale: the chain is not " + std::to_string(kChain) + " grants long");
  const double wall = qvbench::wallSeconds(), cpu = qvbench::processCpuSeconds();
  qvbench::runSql(q, "REVOKE SELECT ON " + table + " FROM U1 CASCADE; COMMIT");
  const Figure figure{qvbench::wallSeconds() - wall, qvbench::processCpuSeconds() - cpu};
  if (chainRows(q, table) != 0) die("quernvale: grants of the chain are left");
  return figure;
}

// The first line of psql's output that is a number; -1 for none.
int firstNumber(const std::string& out) {
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') return atoi(line.c_str());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return -1;
}

Figure postgresRound(const qvbench::PgCluster& pg, const std::string& table) {
  std::string setup = "CREATE TABLE " + table + " (a int, b int);\nGRANT SELECT ON " + table + " TO u1 WITH GRANT OPTION;\n";
  for (int i = 1; i < kChain; i++)
    setup += "SET ROLE u" + std::to_string(i) + ";\nGRANT SELECT ON " + table + " TO u" + std::to_string(i + 1) +
             " WITH GRANT OPTION;\n";
  setup += "RESET ROLE;\n";
  qvbench::psqlScript(pg, setup);
  const std::string count = "SELECT count(*) FROM information_schema.table_privileges WHERE table_name = '" + table +
                            "' AND grantee LIKE 'u%';";
  if (firstNumber(qvbench::psqlScript(pg, count, "-q -t -A")) != kChain)
    die("postgres: the chain is not " + std::to_string(kChain) + " grants long");
  const double cpu = qvbench::clusterCpuSeconds(pg);
  const std::string out = qvbench::psqlScript(pg, "REVOKE SELECT ON " + table + " FROM u1 CASCADE;");
  const Figure figure{qvbench::psqlTime(out), qvbench::clusterCpuSeconds(pg) - cpu};
  if (figure.wall < 0) die("postgres: " + out);
  if (firstNumber(qvbench::psqlScript(pg, count, "-q -t -A")) != 0) die("postgres: grants of the chain are left");
  return figure;
}

void print(const std::vector<Figure>& ours, const std::vector<Figure>& theirs) {
  const Figure o = qvbench::medianOf(ours), t = qvbench::medianOf(theirs);
  const double w = o.wall, c = o.cpu, bw = t.wall, bc = t.cpu;
  fprintf(stderr, "REVOKE CASCADE over %d grantees  quernvale: wall %.1f ms, cpu %.1f ms  postgres 15: wall %.1f ms, cpu %.1f ms\n",
          kChain, w * 1e3, c * 1e3, bw * 1e3, bc * 1e3);
  fprintf(stderr, "quernvale / postgres: wall %.2fx, cpu %.2fx (goal under 1 s and at most 5x)\n", w / bw, c / bc);
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  const std::string root = qvbench::makeInstallRoot("qvbench-revoke-");
  std::string roles;
  for (int i = 1; i <= kChain; i++) roles += "CREATE ROLE u" + std::to_string(i) + ";\n";
  const qvbench::PgCluster pg = qvbench::startCluster(root, roles);
  if (!pg.up) die("PostgreSQL 15 cannot be started here");
  // The server's progress lines are not what is measured.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  qvbench::LocalServer q{"bench_revoke_chain"};
  qvbench::openLocalServer(q, root);
  std::string users;
  for (int i = 1; i <= kChain; i++) users += "CREATE USER " + user(i) + "; ";
  qvbench::runSql(q, users + "COMMIT");
  const std::string before = qvbench::machineLoad();
  std::vector<Figure> ours, theirs;
  for (int round = 0; round < kRounds; round++) {
    const std::string table = "TR" + std::to_string(round);
    if (round % 2 == 0) ours.push_back(quernvaleRound(q, table));
    theirs.push_back(postgresRound(pg, "tr" + std::to_string(round)));
    if (round % 2 != 0) ours.push_back(quernvaleRound(q, table));
  }
  fprintf(stderr, "load before: %s  after: %s\n", before.c_str(), qvbench::machineLoad().c_str());
  print(ours, theirs);
  qvbench::closeLocalServer(q);
  qvbench::stopCluster(pg);
  std::filesystem::remove_all(root);
  return 0;
}
