// Queries read through the table interfaces, beside the same queries in
// the peers, warm, in one run:
//   scan:  SELECT * FROM lt WHERE grp = 7 AND amount > 900 over a committed
//          table of 1,000,000 rows lt(id INTEGER, grp INTEGER, name
//          VARCHAR(20), amount NUMERIC(12,2)) with no index (999 rows),
//          against SQLite on a file database. Goal: at most 2x SQLite.
//          The same scan with every table scan a row scan (row records
//          instead of values read in place through a row stepper) is
//          printed beside it.
//   join:  SELECT a.id, b.w FROM ja a, jb b WHERE a.id = b.id over two
//          tables of 10,000 rows without indexes (10,000 rows), against
//          PostgreSQL 15 with hash and merge joins turned off (nested loops
//          on both sides). Goal: at most 2x. PostgreSQL's default plan and
//          its time are printed beside it.
// Quernvale runs the statements through a local session on a database the
// server's bootstrap made, as qvsql-run does, and turns every row into its
// canonical text; SQLite reads every column of every row; psql prints the
// rows to /dev/null and reports its own timing. The rows are loaded through
// the table layer (INSERT is not built yet); the peers' with INSERT ...
// SELECT; loading is not measured. Every side's row count is checked.
// Rounds alternate the sides; figures are medians of wall time, with the
// load average beside them.
//
// Only server-side libraries are linked: the client library's archive
// defines functions of the same names that behave differently.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchLocalServer.h"
#include "BenchPostgres.h"
#include "BenchSqlite.h"
#include "BenchTiming.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVTableScans.h"
#include "QVDecimal.h"

namespace {

using qvbench::PgCluster;

constexpr int32_t kScanRows = 1000000;
constexpr int32_t kJoinRows = 10000;
constexpr size_t kScanResult = 999;
constexpr int kRounds = 5;
const char* const kScan = "SELECT * FROM lt WHERE grp = 7 AND amount > 900";
const char* const kJoin = "SELECT a.id, b.w FROM ja a, jb b WHERE a.id = b.id";

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

[[noreturn]] void die(const std::string& why) { qvbench::die("bench_query", why); }

// --- Quernvale -----------------------------------------------------------------------------

void load(qvbench::LocalServer& q) {
  qvbench::runSql(q, "CREATE TABLE lt (id INTEGER, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2)); "
                     "CREATE TABLE ja (id INTEGER, v INTEGER); CREATE TABLE jb (id INTEGER, w INTEGER); COMMIT");
  QVTTransaction* t =
      qvtBeginTransaction(q.server.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVTTableHandle* lt = qvbench::openTableForLoad(q, t, "LT");
  qvbench::insertLtRows(lt, kScanRows);
  QVTTableHandle* ja = qvbench::openTableForLoad(q, t, "JA");
  QVTTableHandle* jb = qvbench::openTableForLoad(q, t, "JB");
  for (int32_t i = 0; i < kJoinRows; i++) {
    QVTRow* a = qvtInsertRow(ja);
    qvbench::setIntColumn(a, 0, i);
    qvbench::setIntColumn(a, 1, i % 97);
    qvtReleaseRow(a);
    QVTRow* b = qvtInsertRow(jb);
    qvbench::setIntColumn(b, 0, kJoinRows - 1 - i);
    qvbench::setIntColumn(b, 1, i % 89);
    qvtReleaseRow(b);
  }
  if (qvtCommitTransaction(t) != 0) die("load commit refused");
}

double quernvaleTimed(qvbench::LocalServer& q, const char* sql, size_t expected) {
  const double begin = now();
  const QVLocalReport report = qvbench::runSql(q, sql);
  const double took = now() - begin;
  if (report.results.size() != 1 || report.results[0].size() != expected)
    die(std::string("quernvale: wrong row count for ") + sql);
  return took;
}

// --- SQLite --------------------------------------------------------------------------------

sqlite3* openSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
  qvbench::sqliteExec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  qvbench::sqliteExec(db, "CREATE TABLE lt (id INTEGER, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2));");
  qvbench::sqliteExec(db,
                      "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < 999999) "
                      "INSERT INTO lt SELECT i, i % 1000, 'name ' || i, i FROM s;");
  return db;
}

double sqliteTimed(sqlite3* db, const char* sql, size_t expected) {
  const double begin = now();
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) die("sqlite prepare");
  size_t rows = 0;
  size_t bytes = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    rows++;
    for (int i = 0; i < sqlite3_column_count(statement); i++) {
      const unsigned char* text = sqlite3_column_text(statement, i);
      bytes += text ? strlen(reinterpret_cast<const char*>(text)) : 0;
    }
  }
  sqlite3_finalize(statement);
  const double took = now() - begin;
  if (rows != expected || bytes == 0) die("sqlite: wrong row count");
  return took;
}

// --- PostgreSQL ----------------------------------------------------------------------------

double postgresJoin(const PgCluster& pg, bool nestedLoops) {
  if (!pg.up) return -1;
  const std::string settings = nestedLoops ? "SET enable_hashjoin = off; SET enable_mergejoin = off;\n" : "";
  const std::string count = qvbench::psqlScript(pg, std::string("SELECT count(*) FROM (") + kJoin + ") j;", "-q -A -t");
  if (atoi(count.c_str()) != kJoinRows) die("postgres: wrong row count: " + count);
  return qvbench::psqlTime(qvbench::psqlScript(pg, settings + "\\o /dev/null\n" + kJoin + ";"), true);
}

std::string postgresPlan(const PgCluster& pg, bool nestedLoops) {
  if (!pg.up) return "(no PostgreSQL)\n";
  const std::string settings = nestedLoops ? "SET enable_hashjoin = off; SET enable_mergejoin = off;\n" : "";
  return qvbench::psqlScript(pg, settings + "\\timing off\nEXPLAIN " + kJoin + ";", "-q -A -t");
}

void print(const char* what, const char* peer, const std::vector<double>& q, const std::vector<double>& p) {
  const double mq = qvbench::median(q), mp = qvbench::median(p);
  fprintf(stderr, "%-6s quernvale %9.1f ms   %-22s %9.1f ms   ratio %.2f (goal <= 2)\n", what, mq * 1e3, peer, mp * 1e3,
          mp > 0 ? mq / mp : -1);
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  const std::string root = qvbench::makeInstallRoot("qvbench-query-");
  // The server's progress lines are not what is measured.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  qvbench::LocalServer q{"bench_query"};
  qvbench::openLocalServer(q, root);
  load(q);
  // For a profile of this side alone: QVBENCH_PROFILE=scan or join runs
  // that query five times and stops.
  if (const char* profile = getenv("QVBENCH_PROFILE")) {
    const bool scan = strcmp(profile, "scan") == 0;
    std::vector<double> rounds;
    for (int i = 0; i < kRounds; i++)
      rounds.push_back(scan ? quernvaleTimed(q, kScan, kScanResult) : quernvaleTimed(q, kJoin, size_t(kJoinRows)));
    fprintf(stderr, "%s quernvale %.1f ms (median of %zu)\n", scan ? "scan" : "join", qvbench::median(rounds) * 1e3,
            rounds.size());
    qvbench::closeLocalServer(q);
    std::filesystem::remove_all(root);
    return 0;
  }
  sqlite3* lite = openSqlite(root + "/lite.db");
  const PgCluster pg = qvbench::startCluster(
      root,
      "CREATE TABLE ja (id INTEGER, v INTEGER); CREATE TABLE jb (id INTEGER, w INTEGER);\n"
      "INSERT INTO ja SELECT i, i % 97 FROM generate_series(0, 9999) i;\n"
      "INSERT INTO jb SELECT 9999 - i, i % 89 FROM generate_series(0, 9999) i;\n"
      "VACUUM ANALYZE ja; VACUUM ANALYZE jb;");
  if (!pg.up) fprintf(stderr, "PostgreSQL 15 could not be started; its figures stay -1\n");
  // Warm: every side reads its data once before the rounds.
  quernvaleTimed(q, kScan, kScanResult);
  sqliteTimed(lite, kScan, kScanResult);
  const std::string load = qvbench::machineLoad();
  std::vector<double> qs, qr, ss, qj, pj, pd;
  auto rowScans = [&] {
    qvtinfSetStepperScans(false);
    qr.push_back(quernvaleTimed(q, kScan, kScanResult));
    qvtinfSetStepperScans(true);
  };
  for (int round = 0; round < kRounds; round++) {
    const bool first = round % 2 == 0;
    if (first) qs.push_back(quernvaleTimed(q, kScan, kScanResult));
    if (first) rowScans();
    ss.push_back(sqliteTimed(lite, kScan, kScanResult));
    if (!first) rowScans();
    if (!first) qs.push_back(quernvaleTimed(q, kScan, kScanResult));
    if (first) qj.push_back(quernvaleTimed(q, kJoin, size_t(kJoinRows)));
    pj.push_back(postgresJoin(pg, true));
    pd.push_back(postgresJoin(pg, false));
    if (!first) qj.push_back(quernvaleTimed(q, kJoin, size_t(kJoinRows)));
  }
  fprintf(stderr, "load before: %s  after: %s\n", load.c_str(), qvbench::machineLoad().c_str());
  print("scan", "sqlite (file, warm)", qs, ss);
  print("scan", "(row scans) sqlite", qr, ss);
  print("join", "postgres nested loops", qj, pj);
  fprintf(stderr, "join   postgres default plan %9.1f ms:\n%s", qvbench::median(pd) * 1e3, postgresPlan(pg, false).c_str());
  fprintf(stderr, "join   postgres nested-loop plan:\n%s", postgresPlan(pg, true).c_str());
  sqlite3_close(lite);
  qvbench::stopCluster(pg);
  qvbench::closeLocalServer(q);
  std::filesystem::remove_all(root);
  return 0;
}
