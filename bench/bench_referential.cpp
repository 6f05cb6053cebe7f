// Referential work and a column's new type, beside PostgreSQL 15 doing the
// same statements in the same run:
//   immediate: 100,000 INSERT texts "INSERT INTO ci VALUES (i, i % 1000)"
//              into ci(id INTEGER, p INTEGER, FOREIGN KEY (p) REFERENCES
//              pp) (pp holds the ids 0 to 999) and COMMIT, one transaction;
//   deferred:  the same into a table whose key is DEFERRABLE INITIALLY
//              DEFERRED, so COMMIT checks the rows;
//   no key:    the same into a table without a key;
//   cascade:   DELETE FROM pc WHERE id = 1 and COMMIT, the one parent of
//              100,000 children in cc(id INTEGER, p INTEGER REFERENCES pc
//              ON DELETE CASCADE);
//   alter:     ALTER COLUMN lt.x TO LONGINT and COMMIT on 1,000,000 rows,
//              against ALTER TABLE lt ALTER COLUMN x TYPE bigint (the
//              only statement whose text differs, as the dialects do).
// Goal: each at most 2x PostgreSQL. Every round makes new tables, so each
// case starts from the same state; the children of the cascade are copied
// from the no-key table, and the 1,000,000 rows are loaded through the
// table layer here and with generate_series there; none of that is
// measured. Commits are synced on both sides (synchronous_commit on).
// Results are checked: the rows of each table after each case, the
// children gone after the cascade, a converted value found after ALTER.
// Quernvale runs the texts through a local session as qvsql-run does;
// PostgreSQL's time is the sum of psql's per-statement times. Rounds
// alternate which side goes first; figures are medians of wall time and of
// CPU time of all threads (this process; the whole cluster, without psql),
// with the load average beside them. Arguments name the cases to run
// (immediate, deferred, none, cascade, alter); without any, all run.
//
// Only server-side libraries are linked: the client library's archive
// defines functions of the same names that behave differently.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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

constexpr int32_t kChildren = 100000;
constexpr int32_t kParents = 1000;
constexpr int32_t kTableRows = 1000000;
// One INTEGER column of lt is altered per round.
const char* const kAltered[] = {"a", "b", "c"};
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& why) { qvbench::die("bench_referential", why); }

struct Figure {
  double wall = 0, cpu = 0;
};

struct Case {
  const char* name;
  std::vector<Figure> quernvale, postgres;
};

std::string insertText(const std::string& table, int32_t i) {
  return "INSERT INTO " + table + " VALUES (" + std::to_string(i) + ", " + std::to_string(i % kParents) + ")";
}

std::string childTable(const std::string& name, const std::string& key) {
  return "CREATE TABLE " + name + " (id INTEGER, p INTEGER" + key + ")";
}

// --- Quernvale -----------------------------------------------------------------------------

template <typename Work>
Figure quernvaleMeasured(Work work) {
  const double wall = qvbench::wallSeconds(), cpu = qvbench::processCpuSeconds();
  work();
  return {qvbench::wallSeconds() - wall, qvbench::processCpuSeconds() - cpu};
}

Figure quernvaleInserts(qvbench::LocalServer& q, const std::string& table, const char* key) {
  qvbench::runSql(q, childTable(table, key) + "; COMMIT");
  const Figure f = quernvaleMeasured([&] {
    for (int32_t i = 0; i < kChildren; i++) qvbench::runSql(q, insertText(table, i));
    qvbench::runSql(q, "COMMIT");
  });
  if (qvbench::countOf(q, "SELECT COUNT(*) FROM " + table) != kChildren) die("quernvale: rows missing in " + table);
  return f;
}

Figure quernvaleCascade(qvbench::LocalServer& q, const std::string& parent, const std::string& child,
                        const std::string& from) {
  qvbench::runSql(q, "CREATE TABLE " + parent + " (id INTEGER PRIMARY KEY); INSERT INTO " + parent +
                         " VALUES (1); " + childTable(child, " REFERENCES " + std::string(parent) + " ON DELETE CASCADE") +
                         "; INSERT INTO " + child + " SELECT id, 1 FROM " + from + "; COMMIT");
  if (qvbench::countOf(q, "SELECT COUNT(*) FROM " + child) != kChildren) die("quernvale: children missing");
  QVLocalReport report;
  const Figure f =
      quernvaleMeasured([&] { report = qvbench::runSql(q, "DELETE FROM " + parent + " WHERE id = 1; COMMIT"); });
  if (report.replies.find("$rows=1$stmt=DELETE") == std::string::npos) die("quernvale: " + report.replies);
  if (qvbench::countOf(q, "SELECT COUNT(*) FROM " + child) != 0) die("quernvale: children left after the cascade");
  return f;
}

void loadTable(qvbench::LocalServer& q) {
  qvbench::runSql(q, "CREATE TABLE lt (a INTEGER, b INTEGER, c INTEGER, name VARCHAR(20)); COMMIT");
  QVTTransaction* t =
      qvtBeginTransaction(q.server.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVTTableHandle* lt = qvbench::openTableForLoad(q, t, "LT");
  char name[24];
  for (int32_t i = 0; i < kTableRows; i++) {
    QVTRow* row = qvtInsertRow(lt);
    if (!row) die("load insert refused");
    for (uint32_t column = 0; column < 3; column++) qvbench::setIntColumn(row, column, i);
    const int n = snprintf(name, sizeof name, "name %d", i);
    if (!qvtSetColumnValue(row, 3, name, uint32_t(n))) die("load value refused");
    qvtReleaseRow(row);
  }
  if (qvtCommitTransaction(t) != 0) die("load commit refused");
}

std::string convertedCheck(const char* column) {
  return std::string("SELECT COUNT(*) FROM lt WHERE ") + column + " = 123456";
}

Figure quernvaleAlter(qvbench::LocalServer& q, const char* column) {
  const Figure f = quernvaleMeasured(
      [&] { qvbench::runSql(q, std::string("ALTER COLUMN lt.") + column + " TO LONGINT; COMMIT"); });
  if (qvbench::countOf(q, "SELECT COUNT(*) FROM lt") != kTableRows || qvbench::countOf(q, convertedCheck(column)) != 1)
    die("quernvale: rows changed by ALTER COLUMN");
  return f;
}

// --- PostgreSQL ----------------------------------------------------------------------------

std::string postgresValue(const PgCluster& pg, const std::string& query) {
  std::string out = qvbench::psqlScript(pg, "\\timing off\n" + query + ";", "-q -A -t");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void postgresCheck(const PgCluster& pg, const std::string& query, int64_t expected) {
  const std::string value = postgresValue(pg, query);
  if (value != std::to_string(expected)) die("postgres: " + query + " gave " + value);
}

// The script run in one psql session: the sum of its statements' times and
// the cluster's CPU time meanwhile.
Figure postgresMeasured(const PgCluster& pg, const std::string& sql) {
  const double cpu = qvbench::clusterCpuSeconds(pg);
  const std::string out = qvbench::psqlScript(pg, sql);
  // Let the postmaster reap the session's backend so its CPU time counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double cpuAfter = qvbench::clusterCpuSeconds(pg);
  if (out.find("ERROR") != std::string::npos) die("postgres: " + out.substr(out.find("ERROR"), 300));
  return {qvbench::psqlTotalTime(out), cpu < 0 || cpuAfter < 0 ? -1 : cpuAfter - cpu};
}

Figure postgresInserts(const PgCluster& pg, const std::string& table, const char* key) {
  if (!pg.up) return {-1, -1};
  postgresValue(pg, childTable(table, key));
  std::string sql = "BEGIN;\n";
  for (int32_t i = 0; i < kChildren; i++) sql += insertText(table, i) + ";\n";
  const Figure f = postgresMeasured(pg, sql + "COMMIT;");
  postgresCheck(pg, "SELECT COUNT(*) FROM " + table, kChildren);
  return f;
}

Figure postgresCascade(const PgCluster& pg, const std::string& parent, const std::string& child,
                       const std::string& from) {
  if (!pg.up) return {-1, -1};
  postgresValue(pg, "CREATE TABLE " + parent + " (id INTEGER PRIMARY KEY); INSERT INTO " + parent + " VALUES (1); " +
                        childTable(child, " REFERENCES " + std::string(parent) + " ON DELETE CASCADE") +
                        "; INSERT INTO " + child + " SELECT id, 1 FROM " + from + "; VACUUM ANALYZE " + child);
  postgresCheck(pg, "SELECT COUNT(*) FROM " + child, kChildren);
  const Figure f = postgresMeasured(pg, "BEGIN;\nDELETE FROM " + parent + " WHERE id = 1;\nCOMMIT;");
  postgresCheck(pg, "SELECT COUNT(*) FROM " + child, 0);
  return f;
}

Figure postgresAlter(const PgCluster& pg, const char* column) {
  if (!pg.up) return {-1, -1};
  const Figure f =
      postgresMeasured(pg, std::string("BEGIN;\nALTER TABLE lt ALTER COLUMN ") + column + " TYPE bigint;\nCOMMIT;");
  postgresCheck(pg, "SELECT COUNT(*) FROM lt", kTableRows);
  postgresCheck(pg, convertedCheck(column), 1);
  return f;
}

void print(const Case& c) {
  std::vector<double> qw, qc, pw, pc;
  for (const Figure& f : c.quernvale) qw.push_back(f.wall), qc.push_back(f.cpu);
  for (const Figure& f : c.postgres) pw.push_back(f.wall), pc.push_back(f.cpu);
  const double a = qvbench::median(qw), b = qvbench::median(pw);
  fprintf(stderr, "%-9s quernvale %9.1f ms (cpu %9.1f ms)   postgres %9.1f ms (cpu %9.1f ms)   ratio %.2f (goal <= 2)\n",
          c.name, a * 1e3, qvbench::median(qc) * 1e3, b * 1e3, qvbench::median(pc) * 1e3, b > 0 ? a / b : -1);
}

}  // namespace

int main(int argc, char** argv) {
  const auto wanted = [&](const char* name) {
    return argc < 2 || std::any_of(argv + 1, argv + argc, [&](const char* a) { return strcmp(a, name) == 0; });
  };
  ksInitialize();
  ksthInitializeMain();
  const std::string root = qvbench::makeInstallRoot("qvbench-referential-");
  // The server's progress lines are not what is measured.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  qvbench::LocalServer q{"bench_referential"};
  qvbench::openLocalServer(q, root);
  qvbench::runSql(q, "CREATE TABLE pp (id INTEGER PRIMARY KEY); COMMIT");
  for (int32_t i = 0; i < kParents; i++) qvbench::runSql(q, "INSERT INTO pp VALUES (" + std::to_string(i) + ")");
  qvbench::runSql(q, "COMMIT");
  loadTable(q);
  const PgCluster pg = qvbench::startCluster(
      root,
      "CREATE TABLE pp (id INTEGER PRIMARY KEY);\n"
      "INSERT INTO pp SELECT i FROM generate_series(0, " + std::to_string(kParents - 1) + ") i;\n"
      "CREATE TABLE lt (a INTEGER, b INTEGER, c INTEGER, name VARCHAR(20));\n"
      "INSERT INTO lt SELECT i, i, i, 'name ' || i FROM generate_series(0, " + std::to_string(kTableRows - 1) +
          ") i;\nVACUUM ANALYZE;");
  if (!pg.up) fprintf(stderr, "PostgreSQL 15 could not be started; its figures stay -1\n");
  // Warm: each side reads the large table once.
  qvbench::countOf(q, "SELECT COUNT(*) FROM lt");
  if (pg.up) postgresCheck(pg, "SELECT COUNT(*) FROM lt", kTableRows);

  const std::string load = qvbench::machineLoad();
  Case immediate{"immediate", {}, {}}, deferred{"deferred", {}, {}}, none{"no key", {}, {}}, cascade{"cascade", {}, {}},
      alter{"alter", {}, {}};
  const char* const kImmediate = ", FOREIGN KEY (p) REFERENCES pp";
  const char* const kDeferred = ", FOREIGN KEY (p) REFERENCES pp DEFERRABLE INITIALLY DEFERRED";
  for (int round = 0; round < kRounds; round++) {
    const std::string r = std::to_string(round);
    for (int side = 0; side < 2; side++) {
      // Even rounds run Quernvale first, odd ones PostgreSQL.
      if ((side == 0) == (round % 2 == 0)) {
        if (wanted("immediate")) immediate.quernvale.push_back(quernvaleInserts(q, "ci" + r, kImmediate));
        if (wanted("deferred")) deferred.quernvale.push_back(quernvaleInserts(q, "cd" + r, kDeferred));
        // The cascade's children are copied from the no-key table.
        if (wanted("none") || wanted("cascade")) none.quernvale.push_back(quernvaleInserts(q, "cn" + r, ""));
        if (wanted("cascade")) cascade.quernvale.push_back(quernvaleCascade(q, "pc" + r, "cc" + r, "cn" + r));
        if (wanted("alter")) alter.quernvale.push_back(quernvaleAlter(q, kAltered[round]));
      } else {
        if (wanted("immediate")) immediate.postgres.push_back(postgresInserts(pg, "ci" + r, kImmediate));
        if (wanted("deferred")) deferred.postgres.push_back(postgresInserts(pg, "cd" + r, kDeferred));
        if (wanted("none") || wanted("cascade")) none.postgres.push_back(postgresInserts(pg, "cn" + r, ""));
        if (wanted("cascade")) cascade.postgres.push_back(postgresCascade(pg, "pc" + r, "cc" + r, "cn" + r));
        if (wanted("alter")) alter.postgres.push_back(postgresAlter(pg, kAltered[round]));
      }
    }
  }
  fprintf(stderr, "load before: %s  after: %s\n", load.c_str(), qvbench::machineLoad().c_str());
  for (const Case* c : {&immediate, &deferred, &none, &cascade, &alter})
    if (!c->quernvale.empty()) print(*c);
  qvbench::stopCluster(pg);
  qvbench::closeLocalServer(q);
  std::filesystem::remove_all(root);
  return 0;
}
