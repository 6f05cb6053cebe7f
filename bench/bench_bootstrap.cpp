// Making a new database until it could take its first login, and verifying
// an existing one, beside peers doing comparable work:
//
//   bootstrap: qvsrvMakeNewDatabase: the file "<path>.new", the root tables,
//              the 41 definition-schema tables with their indexes, the
//              built-in rows, both scripts and the rename, every commit
//              durable. Direct SQL is not built yet, so the scripts run
//              through a seam that executes nothing but still begins and
//              commits the script's transaction.
//   initdb:    PostgreSQL 15's initdb of a new cluster (its default sync).
//   sqlite:    SQLite creating the same 41 tables with their indexes in one
//              transaction, synchronous FULL, in a new file.
//   verify:    qvsrvVerifyDatabase of the existing database made above
//              (goal: under 50 ms).
// Both with the server's default storage driver (the caching driver, 3 MB)
// and with the plain file driver: the caching driver's cache is allocated
// and cleared at every open, which costs page faults on a loaded machine.
// Wall time (initdb is another process); rounds interleaved; medians.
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
#include "BenchInProcessServer.h"
#include "BenchTiming.h"
#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVBootstrap.h"
#include "QVBootstrapScripts.h"
#include "QVCatalogueSchema.h"
#include "QVCollations.h"
#include "QVCommonDefs.h"
#include "QVExecContext.h"
#include "QVPrivilegeCache.h"
#include "QVServer.h"
#include "QVServerSettings.h"
#include "QVTTransaction.h"
#include "QVTranslations.h"

namespace {

constexpr int kRounds = 5;
const char* const kInitdb = "/usr/lib/postgresql/15/bin/initdb";

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


QVServer* newRecord(const std::string& path, int32_t driver) {
  auto* server = new QVServer{};
  if (!qvsrvInitRecord(server, path.c_str())) abort();
  server->storageDriver = driver;
  return server;
}

void release(QVServer* server) {
  qvsrvReleaseDatabase(server);
  qvcolmShutdown();
  qvtrnmShutdown();
  qvpchkReleaseCache();
  delete server;
}

double bootstrap(const std::string& path, int32_t driver) {
  std::filesystem::remove(path);
  QVServer* server = newRecord(path, driver);
  const double begin = now();
  if (!qvsrvMakeNewDatabase(server)) abort();
  const double seconds = now() - begin;
  release(server);
  return seconds;
}

double verify(const std::string& path, int32_t driver) {
  QVServer* server = newRecord(path, driver);
  const double begin = now();
  if (!qvsrvVerifyDatabase(server)) abort();
  const double seconds = now() - begin;
  release(server);
  return seconds;
}

std::string sqliteType(const QVCatalogueColumn& c) {
  if (c.type == QVCAT_PRIMARY_KEY) return "INTEGER";
  if (c.type == QVCAT_INT) return "INT";
  return (c.type == QVCAT_CHAR ? "CHAR(" : "VARCHAR(") + std::to_string(c.width) + ")";
}

double sqlite(const std::string& path) {
  std::filesystem::remove(path);
  const double begin = now();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
  qvbench::sqliteExec(db, "PRAGMA synchronous=FULL; BEGIN;");
  for (int i = 0; i < qvcatSchemaTableCount(); i++) {
    const QVCatalogueTable* t = qvcatSchemaTable(i);
    std::string sql = std::string("CREATE TABLE ") + t->name + " (";
    for (int c = 0; c < t->columnCount; c++)
      sql += std::string(c ? ", " : "") + t->columns[c].name + " " + sqliteType(t->columns[c]);
    sql += ");";
    for (int n = 0; n < qvcatSchemaIndexCount(t); n++) {
      sql += std::string(" CREATE INDEX ") + t->name + "_" + std::to_string(n) + " ON " + t->name + " (";
      for (int k = 0; k < t->indexes[n].count; k++)
        sql += std::string(k ? ", " : "") + t->columns[t->indexes[n].columns[k]].name;
      sql += ");";
    }
    qvbench::sqliteExec(db, sql.c_str());
  }
  qvbench::sqliteExec(db, "COMMIT;");
  sqlite3_close(db);
  return now() - begin;
}

// initdb will not run as root: it runs as postgres then.
double initdb(const std::string& folder) {
  std::filesystem::remove_all(folder);
  const std::string user = geteuid() == 0 ? "runuser -u postgres -- " : "";
  const std::string command =
      user + kInitdb + " -D " + folder + " -A trust -U bench --no-locale -E UTF8 >/dev/null 2>&1";
  const double begin = now();
  if (system(command.c_str()) != 0) return -1;
  return now() - begin;
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  const std::string root = qvbench::makeWorkFolder("qvbench-bootstrap-");
  chmod(root.c_str(), 0777);
  for (const char* sub : {"/Library", "/bin", "/Databases"}) mkdir((root + sub).c_str(), 0755);
  std::ofstream(root + "/Library/DefinitionSchema.sql") << qvcatDefinitionSchemaText();
  std::ofstream(root + "/Library/InformationSchema.sql") << "-- nothing yet\n";
  QVCommonDefs(root.c_str());
  qvsrvSetBootstrapSQLServices(&qvbench::kNoScripts);
  // The server's progress lines are not what is measured.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  const std::string database = root + "/Databases/bench.qv";
  std::vector<double> made, verified, madePlain, verifiedPlain, lite, pg;
  const std::string load = qvbench::machineLoad();
  for (int round = 0; round < kRounds; round++) {
    made.push_back(bootstrap(database, QVSRV_DEFAULT_STORAGE_DRIVER));
    verified.push_back(verify(database, QVSRV_DEFAULT_STORAGE_DRIVER));
    lite.push_back(sqlite(root + "/lite.db"));
    madePlain.push_back(bootstrap(database, 0));
    verifiedPlain.push_back(verify(database, 0));
    pg.push_back(initdb(root + "/pg"));
  }
  const double s = qvbench::median(lite), p = qvbench::median(pg);
  fprintf(stderr, "load before: %s  after: %s\n", load.c_str(), qvbench::machineLoad().c_str());
  fprintf(stderr, "initdb (PostgreSQL 15):            %8.1f ms\n", p * 1e3);
  fprintf(stderr, "sqlite (41 tables, indexes, FULL): %8.1f ms\n", s * 1e3);
  const struct {
    const char* driver;
    double made, verified;
  } kSides[] = {{"caching 3 MB", qvbench::median(made), qvbench::median(verified)},
                {"plain file", qvbench::median(madePlain), qvbench::median(verifiedPlain)}};
  for (const auto& side : kSides) {
    fprintf(stderr, "bootstrap, %-12s driver:     %8.1f ms   /initdb = %.2f (goal < 0.5)   /sqlite = %.2f (goal <= 3)\n",
            side.driver, side.made * 1e3, p > 0 ? side.made / p : -1, side.made / s);
    fprintf(stderr, "verify,    %-12s driver:     %8.1f ms   (goal < 50 ms)\n", side.driver, side.verified * 1e3);
  }
  std::filesystem::remove_all(root);
  return 0;
}
