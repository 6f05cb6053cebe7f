// Data changes sent as SQL text, beside SQLite doing the same work in the
// same run:
//   insert: 100,000 one-row INSERT statements into
//           it(id INTEGER PRIMARY KEY, grp INTEGER, name VARCHAR(20),
//           amount NUMERIC(12,2)), each sent as its own text (parsed,
//           checked and run), in one transaction that commits at the end;
//           SQLite runs the same texts with sqlite3_exec between BEGIN and
//           COMMIT on a file database (WAL, synchronous FULL). Goal: at
//           most 2x SQLite.
//   update: UPDATE lt SET amount = amount + 1 WHERE grp < 100 and its
//           COMMIT over a committed table of 1,000,000 rows lt(id INTEGER,
//           grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2)) without an
//           index (100,000 rows changed); SQLite the same on its file
//           database. Goal: at most 2x SQLite.
// Quernvale runs the statements through a local session on a database the
// server's bootstrap made, as qvsql-run does, with its commits durable
// (data synced). Every side's result is checked: the rows inserted are
// counted, the rows an UPDATE changed are its reply's and sqlite3_changes.
// The lt rows are loaded through the table layer on our side and with one
// INSERT ... SELECT on SQLite's; loading is not measured. Rounds alternate
// the sides; figures are medians of wall time and of the process's CPU
// time of all threads, with the load average beside them.
//
// Only server-side libraries are linked: the client library's archive
// defines functions of the same names that behave differently.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchLocalServer.h"
#include "BenchSqlite.h"
#include "BenchTiming.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

constexpr int32_t kInserts = 100000;
constexpr int32_t kTableRows = 1000000;
constexpr int32_t kUpdated = 100000;
constexpr int kRounds = 3;
const char* const kUpdate = "UPDATE lt SET amount = amount + 1 WHERE grp < 100";
const char* const kTable = "(id INTEGER PRIMARY KEY, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2))";

[[noreturn]] void die(const std::string& why) { qvbench::die("bench_dml", why); }

using qvbench::Figure;
using qvbench::measure;

std::string insertText(const std::string& table, int32_t i) {
  char text[160];
  snprintf(text, sizeof text, "INSERT INTO %s VALUES (%d, %d, 'name %d', %d.%02d)", table.c_str(), i, i % 1000, i,
           i % 5000, i % 100);
  return text;
}

// --- Quernvale -----------------------------------------------------------------------------

int64_t quernvaleCount(qvbench::LocalServer& q, const std::string& table) { return qvbench::countRows(q, table); }

Figure quernvaleInserts(qvbench::LocalServer& q, const std::string& table) {
  qvbench::runSql(q, "CREATE TABLE " + table + " " + kTable + "; COMMIT");
  const Figure f = measure([&] {
    for (int32_t i = 0; i < kInserts; i++) qvbench::runSql(q, insertText(table, i));
    qvbench::runSql(q, "COMMIT");
  });
  if (quernvaleCount(q, table) != kInserts) die("quernvale: rows missing after the inserts");
  return f;
}

void loadTable(qvbench::LocalServer& q) { qvbench::loadLt(q, kTableRows); }

Figure quernvaleUpdate(qvbench::LocalServer& q) {
  QVLocalReport report;
  const Figure f = measure([&] { report = qvbench::runSql(q, std::string(kUpdate) + "; COMMIT"); });
  if (report.replies.find("$rows=" + std::to_string(kUpdated) + "$stmt=UPDATE") == std::string::npos)
    die("quernvale: the update changed another number of rows: " + report.replies);
  return f;
}

// --- SQLite --------------------------------------------------------------------------------

sqlite3* openSqlite(const std::string& path, bool large) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
  qvbench::sqliteExec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  if (!large) return db;
  qvbench::sqliteExec(db, "CREATE TABLE lt (id INTEGER, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2));");
  qvbench::sqliteExec(db,
                      "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < 999999) "
                      "INSERT INTO lt SELECT i, i % 1000, 'name ' || i, i FROM s;");
  return db;
}

int64_t sqliteCount(sqlite3* db, const std::string& table) {
  sqlite3_stmt* statement = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    n = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return n;
}

Figure sqliteInserts(sqlite3* db, const std::string& table) {
  qvbench::sqliteExec(db, ("CREATE TABLE " + table + " " + kTable).c_str());
  const Figure f = measure([&] {
    qvbench::sqliteExec(db, "BEGIN");
    for (int32_t i = 0; i < kInserts; i++) qvbench::sqliteExec(db, insertText(table, i).c_str());
    qvbench::sqliteExec(db, "COMMIT");
  });
  if (sqliteCount(db, table) != kInserts) die("sqlite: rows missing after the inserts");
  return f;
}

Figure sqliteUpdate(sqlite3* db) {
  int changed = 0;
  const Figure f = measure([&] {
    qvbench::sqliteExec(db, "BEGIN");
    qvbench::sqliteExec(db, kUpdate);
    changed = sqlite3_changes(db);
    qvbench::sqliteExec(db, "COMMIT");
  });
  if (changed != kUpdated) die("sqlite: the update changed another number of rows");
  return f;
}

void print(const char* what, const std::vector<Figure>& q, const std::vector<Figure>& s) {
  std::vector<double> qw, qc, sw, sc;
  for (const Figure& f : q) qw.push_back(f.wall), qc.push_back(f.cpu);
  for (const Figure& f : s) sw.push_back(f.wall), sc.push_back(f.cpu);
  const double a = qvbench::median(qw), b = qvbench::median(sw);
  fprintf(stderr, "%-6s quernvale %9.1f ms (cpu %9.1f ms)   sqlite %9.1f ms (cpu %9.1f ms)   ratio %.2f (goal <= 2)\n",
          what, a * 1e3, qvbench::median(qc) * 1e3, b * 1e3, qvbench::median(sc) * 1e3, b > 0 ? a / b : -1);
}

}  // namespace

// With an argument, "insert" or "update", only that part runs.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const bool inserts = only.empty() || only == "insert", updates = only.empty() || only == "update";
  ksInitialize();
  ksthInitializeMain();
  const std::string root = qvbench::makeInstallRoot("qvbench-dml-");
  // The server's progress lines are not what is measured.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  qvbench::LocalServer q{"bench_dml"};
  qvbench::openLocalServer(q, root);
  if (updates) loadTable(q);
  sqlite3* lite = openSqlite(root + "/lite.db", updates);
  // Warm: each side reads the large table once.
  if (updates) quernvaleCount(q, "lt");
  if (updates) sqliteCount(lite, "lt");
  const std::string load = qvbench::machineLoad();
  std::vector<Figure> qi, si, qu, su;
  for (int round = 0; round < kRounds; round++) {
    const std::string table = "it" + std::to_string(round);
    const bool first = round % 2 == 0;
    if (inserts && first) qi.push_back(quernvaleInserts(q, table));
    if (inserts) si.push_back(sqliteInserts(lite, table));
    if (inserts && !first) qi.push_back(quernvaleInserts(q, table));
    if (updates && first) qu.push_back(quernvaleUpdate(q));
    if (updates) su.push_back(sqliteUpdate(lite));
    if (updates && !first) qu.push_back(quernvaleUpdate(q));
  }
  fprintf(stderr, "load before: %s  after: %s\n", load.c_str(), qvbench::machineLoad().c_str());
  if (inserts) print("insert", qi, si);
  if (updates) print("update", qu, su);
  sqlite3_close(lite);
  qvbench::closeLocalServer(q);
  std::filesystem::remove_all(root);
  return 0;
}
