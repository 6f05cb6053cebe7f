// CREATE INDEX and CREATE UNIQUE INDEX on a committed table of 1,000,000
// rows lt(id INTEGER, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2)),
// each statement followed by its durable commit, beside the same
// statements in
//   sqlite:    SQLite (WAL, synchronous FULL), autocommit;
//   postgres:  PostgreSQL 15 in a throwaway cluster (run as postgres when
//              this runs as root), through psql with \timing, autocommit.
// Quernvale runs the statements through a local session on a database the
// server's bootstrap made, as qvsql-run does. The rows are loaded through
// the table layer (INSERT is not built yet), the peers' with one INSERT ...
// SELECT; the load is not measured.
//
// id carries no PRIMARY KEY on any side: here a UNIQUE key over the
// columns of the primary key is refused (256), so the unique index over id
// would not be built at all.
//
// After each round the index goes again (DROP INDEX; the unique key's rows
// through the constraint-row removal) so the next round builds it anew.
// Rounds alternate the sides; figures are medians of wall time, with the
// load average beside them. Goal: at most 1.5x SQLite.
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
#include "KSZone.h"
#include "QVBootstrap.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueSchema.h"
#include "QVCommonDefs.h"
#include "QVDecimal.h"
#include "QVDefinitionRows.h"
#include "QVExecuteContext.h"
#include "QVLocalSession.h"
#include "QVServer.h"
#include "QVBaseTableInfo.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

constexpr int32_t kRows = 1000000;
constexpr int kRounds = 5;
const char* const kPgBin = "/usr/lib/postgresql/15/bin/";

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string& why) {
  fprintf(stderr, "bench_create_index: %s\n", why.c_str());
  exit(1);
}

// --- Quernvale -----------------------------------------------------------------------------

struct Quernvale {
  QVServer server{};
  QVLocalSession* session = nullptr;
};

void run(Quernvale& q, const std::string& sql) {
  QVLocalReport report;
  if (!qvlocalRun(q.session, sql.data(), sql.size(), &report))
    die("quernvale: " + sql + " -> " + report.status + (report.tuples.empty() ? "" : " " + report.tuples[0]));
}

void setInt(QVTRow* row, uint32_t column, int32_t value) {
  uint8_t bytes[4];
  store_be32(bytes, uint32_t(value));
  qvtSetColumnValue(row, column, bytes, 4);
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
  run(q, "CREATE TABLE lt (id INTEGER, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2)); COMMIT");
  QVExecuteContext* context = q.session->context;
  context->transaction = qvlocalCurrentTransaction(q.session);
  QVTRow* table = qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_TABLES), q.session->schemaKey, "LT");
  if (!table) die("no table row");
  const int32_t storage = qvcatIntColumn(table, 7);
  qvtReleaseRow(table);
  QVTTransaction* t =
      qvtBeginTransaction(q.server.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVTTableHandle* handle = qvtOpenTable(t, uint32_t(storage), 1);
  if (!handle) die("cannot open the table");
  uint8_t amount[20];
  char name[24];
  for (int32_t i = 0; i < kRows; i++) {
    QVTRow* row = qvtInsertRow(handle);
    setInt(row, 0, i);
    setInt(row, 1, i % 1000);
    const int n = snprintf(name, sizeof name, "name %d", i);
    qvtSetColumnValue(row, 2, name, uint32_t(n));
    QVDecimal value;
    qvdecFromInt(&value, i);
    qvdecToBytes(&value, amount);
    qvtSetColumnValue(row, 3, amount, sizeof amount);
    qvtReleaseRow(row);
  }
  if (qvtCommitTransaction(t) != 0) die("load commit refused");
}

std::vector<double> gCommits;  // the COMMIT's share of CREATE INDEX

double quernvaleIndex(Quernvale& q) {
  const double begin = now();
  run(q, "CREATE INDEX ix ON lt (grp)");
  const double built = now();
  run(q, "COMMIT");
  const double took = now() - begin;
  gCommits.push_back(now() - built);
  run(q, "DROP INDEX ix; COMMIT");
  return took;
}

double quernvaleUnique(Quernvale& q) {
  const double begin = now();
  run(q, "CREATE UNIQUE INDEX ON lt (id); COMMIT");
  const double took = now() - begin;
  // No ALTER TABLE DROP CONSTRAINT yet: the key's rows go directly.
  QVExecuteContext* context = q.session->context;
  context->transaction = qvlocalBeginTransaction(q.session);
  QVTRow* table = qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_TABLES), q.session->schemaKey, "LT");
  QVTRowSet* keys = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_TABLE_CONSTRAINTS), qvcatIntColumn(table, 0), 1);
  qvtReleaseRow(table);
  std::vector<int32_t> constraints;
  for (bool more = keys && qvtrsFirst(keys); more; more = qvtrsNext(keys))
    constraints.push_back(qvcatIntColumn(qvtrsCurrent(keys), 3));
  if (keys) qvtrsRelease(keys);
  for (int32_t key : constraints)
    if (!qvexecDropTableConstraintRows(context, key)) die("cannot drop the unique key");
  run(q, "COMMIT");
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

double sqliteTimed(sqlite3* db, const char* create, const char* drop) {
  const double begin = now();
  qvbench::sqliteExec(db, create);
  const double took = now() - begin;
  qvbench::sqliteExec(db, drop);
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
  std::ofstream(script) << "\\timing on\n" << sql << "\n";
  chmod(script.c_str(), 0644);
  return shell(pg.user + kPgBin + "psql -X -q -h " + pg.folder + " -p " + pg.port + " -U bench -d postgres -f " + script +
               " 2>&1");
}

// The first "Time: x ms" of psql's output, in seconds.
double firstTime(const std::string& out) {
  const size_t at = out.find("Time: ");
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
       "CREATE TABLE lt (id INTEGER, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2));\n"
       "INSERT INTO lt SELECT i, i % 1000, 'name ' || i, i FROM generate_series(0, 999999) i;\n"
       "VACUUM ANALYZE lt;");
  return pg;
}

void stopPostgres(const Postgres& pg) {
  if (!pg.up) return;
  const int rc = system((pg.user + kPgBin + "pg_ctl -D " + pg.folder + "/data -m fast stop >/dev/null 2>&1").c_str());
  (void)rc;
}

double postgresTimed(const Postgres& pg, const char* create, const char* drop) {
  if (!pg.up) return -1;
  const double took = firstTime(psql(pg, create));
  psql(pg, drop);
  return took;
}

void print(const char* what, const std::vector<double>& q, const std::vector<double>& s, const std::vector<double>& p) {
  const double mq = qvbench::median(q), ms = qvbench::median(s), mp = qvbench::median(p);
  fprintf(stderr, "%-18s quernvale %8.1f ms   sqlite %8.1f ms   postgres %8.1f ms   /sqlite = %.2f (goal <= 1.5)   /postgres = %.2f\n",
          what, mq * 1e3, ms * 1e3, mp * 1e3, mq / ms, mp > 0 ? mq / mp : -1);
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  const std::string root = qvbench::makeWorkFolder("qvbench-index-");
  chmod(root.c_str(), 0777);
  for (const char* sub : {"/Library", "/bin", "/Databases"}) mkdir((root + sub).c_str(), 0755);
  std::ofstream(root + "/Library/DefinitionSchema.sql") << qvcatDefinitionSchemaText();
  std::ofstream(root + "/Library/InformationSchema.sql") << "-- nothing yet\n";
  QVCommonDefs(root.c_str());
  // The server's progress lines are not what is measured.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  Quernvale q;
  openQuernvale(q, root);
  // For a profile of this side alone: QVBENCH_PROFILE=<rounds> builds the
  // plain index that many times and stops.
  if (const char* profile = getenv("QVBENCH_PROFILE")) {
    std::vector<double> rounds;
    for (int i = 0; i < atoi(profile); i++) rounds.push_back(quernvaleIndex(q));
    fprintf(stderr, "CREATE INDEX quernvale %.1f ms (median of %zu)\n", qvbench::median(rounds) * 1e3, rounds.size());
    qvlocalClose(q.session);
    qvsrvReleaseDatabase(&q.server);
    std::filesystem::remove_all(root);
    return 0;
  }
  sqlite3* lite = openSqlite(root + "/lite.db");
  Postgres pg = startPostgres(root);
  if (!pg.up) fprintf(stderr, "PostgreSQL 15 could not be started; its column stays -1\n");
  const std::string load = qvbench::machineLoad();
  std::vector<double> qi, qu, si, su, pi, pu;
  for (int round = 0; round < kRounds; round++) {
    const bool turn = round % 2 == 0;
    if (turn) {
      qi.push_back(quernvaleIndex(q));
      qu.push_back(quernvaleUnique(q));
    }
    si.push_back(sqliteTimed(lite, "CREATE INDEX ix ON lt (grp);", "DROP INDEX ix;"));
    su.push_back(sqliteTimed(lite, "CREATE UNIQUE INDEX ux ON lt (id);", "DROP INDEX ux;"));
    pi.push_back(postgresTimed(pg, "CREATE INDEX ix ON lt (grp);", "DROP INDEX ix;"));
    pu.push_back(postgresTimed(pg, "CREATE UNIQUE INDEX ux ON lt (id);", "DROP INDEX ux;"));
    if (!turn) {
      qi.push_back(quernvaleIndex(q));
      qu.push_back(quernvaleUnique(q));
    }
  }
  fprintf(stderr, "1,000,000 rows; load before: %s  after: %s\n", load.c_str(), qvbench::machineLoad().c_str());
  print("CREATE INDEX", qi, si, pi);
  print("CREATE UNIQUE INDEX", qu, su, pu);
  fprintf(stderr, "(of Quernvale's CREATE INDEX, its COMMIT: %.1f ms)\n", qvbench::median(gCommits) * 1e3);
  stopPostgres(pg);
  sqlite3_close(lite);
  qvlocalClose(q.session);
  qvsrvReleaseDatabase(&q.server);
  std::filesystem::remove_all(root);
  return 0;
}
