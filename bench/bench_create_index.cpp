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

#include "BenchLocalServer.h"
#include "BenchPostgres.h"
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

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string& why) {
  fprintf(stderr, "bench_create_index: %s\n", why.c_str());
  exit(1);
}

// --- Quernvale -----------------------------------------------------------------------------

using Quernvale = qvbench::LocalServer;

void run(Quernvale& q, const std::string& sql) { qvbench::runSql(q, sql); }

void openQuernvale(Quernvale& q, const std::string& root) {
  qvbench::openLocalServer(q, root);
  run(q, "CREATE TABLE lt (id INTEGER, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2)); COMMIT");
  QVTTransaction* t =
      qvtBeginTransaction(q.server.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVTTableHandle* handle = qvbench::openTableForLoad(q, t, "LT");
  qvbench::insertLtRows(handle, kRows);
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

using Postgres = qvbench::PgCluster;

Postgres startPostgres(const std::string& root) {
  return qvbench::startCluster(
      root,
      "CREATE TABLE lt (id INTEGER, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2));\n"
      "INSERT INTO lt SELECT i, i % 1000, 'name ' || i, i FROM generate_series(0, 999999) i;\n"
      "VACUUM ANALYZE lt;");
}

double postgresTimed(const Postgres& pg, const char* create, const char* drop) {
  if (!pg.up) return -1;
  const double took = qvbench::psqlTime(qvbench::psqlScript(pg, create));
  qvbench::psqlScript(pg, drop);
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
  const std::string root = qvbench::makeInstallRoot("qvbench-index-");
  // The server's progress lines are not what is measured.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  Quernvale q{"bench_create_index"};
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
  qvbench::stopCluster(pg);
  sqlite3_close(lite);
  qvlocalClose(q.session);
  qvsrvReleaseDatabase(&q.server);
  std::filesystem::remove_all(root);
  return 0;
}
