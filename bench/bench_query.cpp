// Queries read through the table interfaces, beside the same queries in
// the peers, warm, in one run:
//   scan:  SELECT * FROM lt WHERE grp = 7 AND amount > 900 over a committed
//          table of 1,000,000 rows lt(id INTEGER, grp INTEGER, name
//          VARCHAR(20), amount NUMERIC(12,2)) with no index (999 rows),
//          against SQLite on a file database. Goal: at most 2x SQLite.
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
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSqlite.h"
#include "BenchTiming.h"
#include "KSByteOrder.h"
#include "KSThread.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueSchema.h"
#include "QVCommonDefs.h"
#include "QVDecimal.h"
#include "QVExecuteContext.h"
#include "QVLocalSession.h"
#include "QVServer.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

constexpr int32_t kScanRows = 1000000;
constexpr int32_t kJoinRows = 10000;
constexpr size_t kScanResult = 999;
constexpr int kRounds = 5;
const char* const kPgBin = "/usr/lib/postgresql/15/bin/";
const char* const kScan = "SELECT * FROM lt WHERE grp = 7 AND amount > 900";
const char* const kJoin = "SELECT a.id, b.w FROM ja a, jb b WHERE a.id = b.id";

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

[[noreturn]] void die(const std::string& why) {
  fprintf(stderr, "bench_query: %s\n", why.c_str());
  exit(1);
}

// --- Quernvale -----------------------------------------------------------------------------

struct Quernvale {
  QVServer server{};
  QVLocalSession* session = nullptr;
};

QVLocalReport run(Quernvale& q, const std::string& sql) {
  QVLocalReport report;
  if (!qvlocalRun(q.session, sql.data(), sql.size(), &report))
    die("quernvale: " + sql + " -> " + report.status + (report.tuples.empty() ? "" : " " + report.tuples[0]));
  return report;
}

void setInt(QVTRow* row, uint32_t column, int32_t value) {
  uint8_t bytes[4];
  store_be32(bytes, uint32_t(value));
  qvtSetColumnValue(row, column, bytes, 4);
}

QVTTableHandle* openForLoad(Quernvale& q, QVTTransaction* t, const char* name) {
  QVExecuteContext* context = q.session->context;
  context->transaction = qvlocalCurrentTransaction(q.session);
  QVTRow* table = qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_TABLES), q.session->schemaKey, name);
  if (!table) die(std::string("no table row for ") + name);
  const int32_t storage = qvcatIntColumn(table, 7);
  qvtReleaseRow(table);
  QVTTableHandle* handle = qvtOpenTable(t, uint32_t(storage), 1);
  if (!handle) die("cannot open the table");
  return handle;
}

void openQuernvale(Quernvale& q, const std::string& root) {
  const std::string path = root + "/Databases/bench.qv";
  if (!qvsrvInitRecord(&q.server, path.c_str()) || !qvsrvBootstrapDatabase(&q.server) ||
      !qvsrvVerifyDatabase(&q.server) || qvsrvPlaceNewDatabase(&q.server) != 1)
    die("cannot make the database");
  const QVLocalDatabase db{q.server.database,        q.server.baseTableHandler, q.server.defaultCatalogKey,
                           q.server.characterSetKey,  q.server.definitionSchemaKey, q.server.systemUserKey,
                           q.server.publicUserKey,   q.server.bootstrapping,     &q.server};
  std::string why;
  q.session = qvlocalOpen(&db, "_SYSTEM", &why);
  if (!q.session) die("no session: " + why);
  run(q, "CREATE TABLE lt (id INTEGER, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2)); "
         "CREATE TABLE ja (id INTEGER, v INTEGER); CREATE TABLE jb (id INTEGER, w INTEGER); COMMIT");
  QVTTransaction* t =
      qvtBeginTransaction(q.server.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVTTableHandle* lt = openForLoad(q, t, "LT");
  uint8_t amount[QVDecImageSize];
  char name[24];
  for (int32_t i = 0; i < kScanRows; i++) {
    QVTRow* row = qvtInsertRow(lt);
    setInt(row, 0, i);
    setInt(row, 1, i % 1000);
    const int n = snprintf(name, sizeof name, "name %d", i);
    qvtSetColumnValue(row, 2, name, uint32_t(n));
    QVDecimal value;
    qvdecFromInt(&value, i);
    qvdecToBytes(&value, amount);
    qvtSetColumnValue(row, 3, amount, 12);
    qvtReleaseRow(row);
  }
  QVTTableHandle* ja = openForLoad(q, t, "JA");
  QVTTableHandle* jb = openForLoad(q, t, "JB");
  for (int32_t i = 0; i < kJoinRows; i++) {
    QVTRow* a = qvtInsertRow(ja);
    setInt(a, 0, i);
    setInt(a, 1, i % 97);
    qvtReleaseRow(a);
    QVTRow* b = qvtInsertRow(jb);
    setInt(b, 0, kJoinRows - 1 - i);
    setInt(b, 1, i % 89);
    qvtReleaseRow(b);
  }
  if (qvtCommitTransaction(t) != 0) die("load commit refused");
}

double quernvaleTimed(Quernvale& q, const char* sql, size_t expected) {
  const double begin = now();
  const QVLocalReport report = run(q, sql);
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

struct Postgres {
  std::string folder, user, port;
  bool up = false;
};

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string psql(const Postgres& pg, const std::string& sql) {
  const std::string script = pg.folder + "/script.sql";
  std::ofstream(script) << "\\timing on\n\\o /dev/null\n" << sql << "\n";
  chmod(script.c_str(), 0644);
  return shell(pg.user + kPgBin + "psql -X -q -h " + pg.folder + " -p " + pg.port + " -U bench -d postgres -f " + script +
               " 2>&1");
}

// The last "Time: x ms" of psql's output, in seconds.
double lastTime(const std::string& out) {
  const size_t at = out.rfind("Time: ");
  return at == std::string::npos ? -1 : atof(out.c_str() + at + 6) / 1e3;
}

Postgres startPostgres(const std::string& root) {
  Postgres pg;
  pg.folder = root + "/pg";
  pg.user = geteuid() == 0 ? "runuser -u postgres -- " : "";
  pg.port = std::to_string(20000 + getpid() % 20000);
  mkdir(pg.folder.c_str(), 0777);
  chmod(pg.folder.c_str(), 0777);
  const std::string data = pg.folder + "/data";
  if (system((pg.user + kPgBin + "initdb -D " + data + " -A trust -U bench --no-locale -E UTF8 >/dev/null 2>&1").c_str()) != 0)
    return pg;
  const std::string start = pg.user + kPgBin + "pg_ctl -D " + data + " -l " + pg.folder + "/log -w -o \"-p " + pg.port +
                            " -k " + pg.folder + " -c listen_addresses=''\" start >/dev/null 2>&1";
  if (system(start.c_str()) != 0) return pg;
  pg.up = true;
  psql(pg,
       "CREATE TABLE ja (id INTEGER, v INTEGER); CREATE TABLE jb (id INTEGER, w INTEGER);\n"
       "INSERT INTO ja SELECT i, i % 97 FROM generate_series(0, 9999) i;\n"
       "INSERT INTO jb SELECT 9999 - i, i % 89 FROM generate_series(0, 9999) i;\n"
       "VACUUM ANALYZE ja; VACUUM ANALYZE jb;");
  return pg;
}

void stopPostgres(const Postgres& pg) {
  if (!pg.up) return;
  const int rc = system((pg.user + kPgBin + "pg_ctl -D " + pg.folder + "/data -m fast stop >/dev/null 2>&1").c_str());
  (void)rc;
}

double postgresJoin(const Postgres& pg, bool nestedLoops) {
  if (!pg.up) return -1;
  const std::string settings = nestedLoops ? "SET enable_hashjoin = off; SET enable_mergejoin = off;\n" : "";
  const std::string count = shell(pg.user + kPgBin + "psql -X -q -A -t -h " + pg.folder + " -p " + pg.port +
                                  " -U bench -d postgres -c \"SELECT count(*) FROM (" + kJoin + ") j\" 2>&1");
  if (atoi(count.c_str()) != kJoinRows) die("postgres: wrong row count: " + count);
  return lastTime(psql(pg, settings + kJoin + ";"));
}

std::string postgresPlan(const Postgres& pg, bool nestedLoops) {
  if (!pg.up) return "(no PostgreSQL)";
  const std::string settings = nestedLoops ? "SET enable_hashjoin = off; SET enable_mergejoin = off; " : "";
  const std::string script = pg.folder + "/plan.sql";
  std::ofstream(script) << settings << "EXPLAIN " << kJoin << ";\n";
  chmod(script.c_str(), 0644);
  return shell(pg.user + kPgBin + "psql -X -q -A -t -h " + pg.folder + " -p " + pg.port + " -U bench -d postgres -f " +
               script + " 2>&1");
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
  const std::string root = qvbench::makeWorkFolder("qvbench-query-");
  chmod(root.c_str(), 0777);
  for (const char* sub : {"/Library", "/bin", "/Databases"}) mkdir((root + sub).c_str(), 0755);
  std::ofstream(root + "/Library/DefinitionSchema.sql") << qvcatDefinitionSchemaText();
  std::ofstream(root + "/Library/InformationSchema.sql") << "-- nothing yet\n";
  QVCommonDefs(root.c_str());
  // The server's progress lines are not what is measured.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  Quernvale q;
  openQuernvale(q, root);
  sqlite3* lite = openSqlite(root + "/lite.db");
  Postgres pg = startPostgres(root);
  if (!pg.up) fprintf(stderr, "PostgreSQL 15 could not be started; its figures stay -1\n");
  // Warm: every side reads its data once before the rounds.
  quernvaleTimed(q, kScan, kScanResult);
  sqliteTimed(lite, kScan, kScanResult);
  const std::string load = qvbench::machineLoad();
  std::vector<double> qs, ss, qj, pj, pd;
  for (int round = 0; round < kRounds; round++) {
    const bool first = round % 2 == 0;
    if (first) qs.push_back(quernvaleTimed(q, kScan, kScanResult));
    ss.push_back(sqliteTimed(lite, kScan, kScanResult));
    if (!first) qs.push_back(quernvaleTimed(q, kScan, kScanResult));
    if (first) qj.push_back(quernvaleTimed(q, kJoin, size_t(kJoinRows)));
    pj.push_back(postgresJoin(pg, true));
    pd.push_back(postgresJoin(pg, false));
    if (!first) qj.push_back(quernvaleTimed(q, kJoin, size_t(kJoinRows)));
  }
  fprintf(stderr, "load before: %s  after: %s\n", load.c_str(), qvbench::machineLoad().c_str());
  print("scan", "sqlite (file, warm)", qs, ss);
  print("join", "postgres nested loops", qj, pj);
  fprintf(stderr, "join   postgres default plan %9.1f ms:\n%s", qvbench::median(pd) * 1e3, postgresPlan(pg, false).c_str());
  fprintf(stderr, "join   postgres nested-loop plan:\n%s", postgresPlan(pg, true).c_str());
  sqlite3_close(lite);
  stopPostgres(pg);
  qvlocalClose(q.session);
  qvsrvReleaseDatabase(&q.server);
  std::filesystem::remove_all(root);
  return 0;
}
