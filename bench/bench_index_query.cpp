// Queries read through indexes, beside the same queries in the peers, warm,
// in one run, over a committed table of 1,000,000 rows lt(id INTEGER
// PRIMARY KEY, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2)) with an
// index on grp (grp = id % 1000):
//   join:  SELECT COUNT(*) FROM lt a JOIN lt b ON a.id = b.id + 1
//          WHERE a.grp < 10 (9,999), against SQLite 3.40 on a file database
//          and PostgreSQL 15. Goal: at most 1.5x SQLite.
//   range: SELECT COUNT(*), MAX(name) FROM lt WHERE id BETWEEN a AND
//          a + 9999, a new a every round (10,000 rows), against the same.
//          Goal: at most 1.5x SQLite.
//   point: 10,000 primary-key SELECTs * FROM lt WHERE id = n, each sent as
//          text (parsed, checked, planned and run), against sqlite3_exec of
//          the same texts. Goal: at most 2x.
// Quernvale runs the statements through a local session on a database the
// server's bootstrap made, as qvsql-run does, and turns every row into its
// canonical text; SQLite reads every column of every row; psql prints the
// rows to /dev/null and reports its own timing. The rows are loaded through
// the table layer; the peers' with INSERT ... SELECT; loading is not
// measured. Every side's results are checked. Rounds alternate the sides;
// figures are medians of wall time, with the process's CPU time of the
// Quernvale side and the load average beside them.
//
// Only server-side libraries are linked: the client library's archive
// defines functions of the same names that behave differently.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchLocalServer.h"
#include "BenchPostgres.h"
#include "BenchSqlite.h"
#include "BenchTiming.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVDecimal.h"

namespace {

using qvbench::PgCluster;

constexpr int32_t kRows = 1000000;
constexpr int kRounds = 5;
constexpr int kPoints = 10000;
const char* const kJoin = "SELECT COUNT(*) FROM lt a JOIN lt b ON a.id = b.id + 1 WHERE a.grp < 10";
const char* const kJoinCount = "9999";

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

[[noreturn]] void die(const std::string& why) { qvbench::die("bench_index_query", why); }

std::string rangeQuery(int32_t a) {
  return "SELECT COUNT(*), MAX(name) FROM lt WHERE id BETWEEN " + std::to_string(a) + " AND " +
         std::to_string(a + 9999);
}
// MAX(name) of ids a to a + 9999: names compare as texts.
std::string rangeAnswer(int32_t a) {
  std::string best;
  for (int32_t i = a; i <= a + 9999; i++) best = std::max(best, "name " + std::to_string(i));
  return "10000|" + best;
}
std::string pointQuery(int32_t id) { return "SELECT * FROM lt WHERE id = " + std::to_string(id); }

// --- Quernvale -----------------------------------------------------------------------------

void load(qvbench::LocalServer& q) {
  qvbench::runSql(q, "CREATE TABLE lt (id INTEGER PRIMARY KEY, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2)); "
                     "CREATE INDEX ltgrp ON lt (grp); COMMIT");
  QVTTransaction* t =
      qvtBeginTransaction(q.server.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVTTableHandle* lt = qvbench::openTableForLoad(q, t, "LT");
  qvbench::insertLtRows(lt, kRows);
  if (qvtCommitTransaction(t) != 0) die("load commit refused");
}

// One statement's rows, checked; its wall time.
double quernvaleTimed(qvbench::LocalServer& q, const std::string& sql, const std::string& expected) {
  const double begin = now();
  const QVLocalReport report = qvbench::runSql(q, sql);
  const double took = now() - begin;
  if (report.results.size() != 1 || report.results[0].size() != 1 || report.results[0][0] != expected)
    die("quernvale: " + sql + " gave " + (report.results.empty() || report.results[0].empty()
                                              ? std::string("no row")
                                              : report.results[0][0]));
  return took;
}

// The point SELECTs, each a statement text of its own; every one finds its row.
double quernvalePoints(qvbench::LocalServer& q, const std::vector<int32_t>& ids) {
  const double begin = now();
  for (int32_t id : ids) {
    const QVLocalReport report = qvbench::runSql(q, pointQuery(id));
    if (report.results.size() != 1 || report.results[0].size() != 1) die("quernvale: no row for id " + std::to_string(id));
  }
  return now() - begin;
}

// --- SQLite --------------------------------------------------------------------------------

sqlite3* openSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
  qvbench::sqliteExec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  qvbench::sqliteExec(db, "CREATE TABLE lt (id INTEGER PRIMARY KEY, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2));");
  qvbench::sqliteExec(db,
                      "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < 999999) "
                      "INSERT INTO lt SELECT i, i % 1000, 'name ' || i, i FROM s;");
  qvbench::sqliteExec(db, "CREATE INDEX ltgrp ON lt (grp); ANALYZE;");
  return db;
}

double sqliteTimed(sqlite3* db, const std::string& sql, const std::string& expected) {
  const double begin = now();
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) die("sqlite prepare");
  std::string row;
  size_t rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    rows++;
    row.clear();
    for (int i = 0; i < sqlite3_column_count(statement); i++) {
      const unsigned char* text = sqlite3_column_text(statement, i);
      row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
  }
  sqlite3_finalize(statement);
  const double took = now() - begin;
  if (rows != 1 || row != expected) die("sqlite: " + sql + " gave " + row);
  return took;
}

int countRow(void* rows, int columns, char** values, char**) {
  size_t bytes = 0;
  for (int i = 0; i < columns; i++) bytes += values[i] ? strlen(values[i]) : 0;
  if (bytes) ++*static_cast<int*>(rows);
  return 0;
}

double sqlitePoints(sqlite3* db, const std::vector<int32_t>& ids) {
  const double begin = now();
  for (int32_t id : ids) {
    int rows = 0;
    if (sqlite3_exec(db, pointQuery(id).c_str(), countRow, &rows, nullptr) != SQLITE_OK || rows != 1)
      die("sqlite: no row for id " + std::to_string(id));
  }
  return now() - begin;
}

// --- PostgreSQL ----------------------------------------------------------------------------

double postgresTimed(const PgCluster& pg, const std::string& sql, const std::string& expected) {
  if (!pg.up) return -1;
  const std::string out = qvbench::psqlScript(pg, "\\timing off\n" + sql + ";", "-q -A -t");
  if (out.substr(0, expected.size()) != expected) die("postgres: " + sql + " gave " + out);
  return qvbench::psqlTime(qvbench::psqlScript(pg, "\\o /dev/null\n" + sql + ";"), true);
}

void print(const char* what, const char* peer, const std::vector<double>& q, const std::vector<double>& p,
           double goal) {
  const double mq = qvbench::median(q), mp = qvbench::median(p);
  fprintf(stderr, "%-6s quernvale %9.2f ms   %-22s %9.2f ms   ratio %.2f (goal <= %.1f)\n", what, mq * 1e3, peer,
          mp * 1e3, mp > 0 ? mq / mp : -1, goal);
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  const std::string root = qvbench::makeInstallRoot("qvbench-index-");
  // The server's progress lines are not what is measured.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  qvbench::LocalServer q{"bench_index_query"};
  qvbench::openLocalServer(q, root);
  load(q);
  std::mt19937 random(20261214);
  std::vector<int32_t> starts;
  for (int round = 0; round <= kRounds; round++) starts.push_back(int32_t(random() % uint32_t(kRows - 10000)));
  std::vector<int32_t> points;
  for (int i = 0; i < kPoints; i++) points.push_back(int32_t(random() % uint32_t(kRows)));

  // For a profile of this side alone: QVBENCH_PROFILE=join, range or point
  // runs that part (QVBENCH_ROUNDS times, 5 by default) and stops.
  if (const char* profile = getenv("QVBENCH_PROFILE")) {
    const char* given = getenv("QVBENCH_ROUNDS");
    const int count = given ? atoi(given) : kRounds;
    std::vector<double> rounds;
    for (int i = 0; i < count; i++) {
      const size_t start = size_t(i % (kRounds + 1));
      rounds.push_back(strcmp(profile, "join") == 0    ? quernvaleTimed(q, kJoin, kJoinCount)
                       : strcmp(profile, "range") == 0 ? quernvaleTimed(q, rangeQuery(starts[start]),
                                                                        rangeAnswer(starts[start]))
                                                       : quernvalePoints(q, points));
    }
    fprintf(stderr, "%s quernvale %.2f ms (median of %zu)\n", profile, qvbench::median(rounds) * 1e3, rounds.size());
    qvbench::closeLocalServer(q);
    std::filesystem::remove_all(root);
    return 0;
  }

  sqlite3* lite = openSqlite(root + "/lite.db");
  const PgCluster pg = qvbench::startCluster(
      root,
      "CREATE TABLE lt (id INTEGER PRIMARY KEY, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2));\n"
      "INSERT INTO lt SELECT i, i % 1000, 'name ' || i, i FROM generate_series(0, 999999) i;\n"
      "CREATE INDEX ltgrp ON lt (grp); VACUUM ANALYZE lt;");
  if (!pg.up) fprintf(stderr, "PostgreSQL 15 could not be started; its figures stay -1\n");
  // The range needs MAX, which grouping computes: without it the range is
  // reported as not run, with the reason.
  QVLocalReport probe;
  const std::string probeText = rangeQuery(starts[kRounds]);
  const bool ranges = qvlocalRun(q.session, probeText.data(), probeText.size(), &probe) != 0;
  if (!ranges) fprintf(stderr, "range not run: %s\n", probe.tuples.empty() ? probe.status.c_str() : probe.tuples[0].c_str());
  // Warm: every side reads its data once before the rounds.
  quernvaleTimed(q, kJoin, kJoinCount);
  if (ranges) quernvaleTimed(q, rangeQuery(starts[kRounds]), rangeAnswer(starts[kRounds]));
  sqliteTimed(lite, kJoin, kJoinCount);
  sqliteTimed(lite, rangeQuery(starts[kRounds]), rangeAnswer(starts[kRounds]));
  quernvalePoints(q, points);
  sqlitePoints(lite, points);

  const std::string load = qvbench::machineLoad();
  std::vector<double> qj, sj, pj, qr, sr, pr, qp, sp, cpu;
  for (int round = 0; round < kRounds; round++) {
    const bool first = round % 2 == 0;
    const std::string range = rangeQuery(starts[size_t(round)]), answer = rangeAnswer(starts[size_t(round)]);
    const double cpuBegin = qvbench::processCpuSeconds();
    if (first) {
      qj.push_back(quernvaleTimed(q, kJoin, kJoinCount));
      if (ranges) qr.push_back(quernvaleTimed(q, range, answer));
      qp.push_back(quernvalePoints(q, points));
    }
    sj.push_back(sqliteTimed(lite, kJoin, kJoinCount));
    sr.push_back(sqliteTimed(lite, range, answer));
    sp.push_back(sqlitePoints(lite, points));
    pj.push_back(postgresTimed(pg, kJoin, kJoinCount));
    pr.push_back(postgresTimed(pg, range, answer));
    if (!first) {
      qj.push_back(quernvaleTimed(q, kJoin, kJoinCount));
      if (ranges) qr.push_back(quernvaleTimed(q, range, answer));
      qp.push_back(quernvalePoints(q, points));
    }
    cpu.push_back(qvbench::processCpuSeconds() - cpuBegin);
  }
  fprintf(stderr, "load before: %s  after: %s\n", load.c_str(), qvbench::machineLoad().c_str());
  print("join", "sqlite (file, warm)", qj, sj, 1.5);
  print("join", "postgres", qj, pj, 1.5);
  if (ranges) {
    print("range", "sqlite (file, warm)", qr, sr, 1.5);
    print("range", "postgres", qr, pr, 1.5);
  }
  print("point", "sqlite3_exec", qp, sp, 2.0);
  fprintf(stderr, "(per round, CPU of this process, both in-process sides: %.1f ms)\n", qvbench::median(cpu) * 1e3);
  sqlite3_close(lite);
  qvbench::stopCluster(pg);
  qvbench::closeLocalServer(q);
  std::filesystem::remove_all(root);
  return 0;
}
