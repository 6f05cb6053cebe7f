// Cursors and stored procedures, beside the work they stand for, in the
// same run:
//   fetch: FETCH NEXT row by row, each its own statement text, through a
//          cursor over SELECT id, grp, name, amount FROM lt of 100,000
//          rows; SQLite 3.40 steps the same query with sqlite3_step,
//          reading every column as text. Goal: at most 3x SQLite per row.
//          This is not like with like: each of our rows is a whole
//          statement (parse, check, run, reply), each of SQLite's one step
//          of a statement prepared once. So the cost of a FETCH statement
//          is also printed beside the cost of a statement that reads one
//          row by key:
//   key:   SELECT id, grp, name, amount FROM lk WHERE id = <k> of lk, lt's
//          rows under a primary key, 20,000 times with keys spread over
//          the table, each its own text, in one transaction: on our side
//          through the same session, on SQLite's prepared, stepped and
//          finalized each time.
//   call:  CALL ins(i) of a procedure whose body is one INSERT, 10,000
//          times, against the same INSERT sent 10,000 times, both in one
//          transaction committed at the end. Goal: the call adds at most
//          50%.
// Quernvale runs the statements through a local session on a database the
// server's bootstrap made, as qvsql-run does. Every result is checked: each
// FETCH must return its row, each keyed read the row of its key, the rows
// inserted are counted. lt is loaded through the table layer on our side
// and by one INSERT ... SELECT on SQLite's, lk from lt by INSERT ... SELECT
// on both; loading is not measured. Rounds alternate the sides; figures
// are medians of wall time and of the process's CPU time of all threads,
// with the load average beside them.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchLocalServer.h"
#include "BenchSqlite.h"
#include "BenchTiming.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

constexpr int32_t kRows = 100000;
constexpr int32_t kCalls = 10000;
constexpr int32_t kKeyed = 20000;
constexpr int kRounds = 5;
const char* const kQuery = "SELECT id, grp, name, amount FROM lt";
const char* const kKeyedQuery = "SELECT id, grp, name, amount FROM lk WHERE id = ";

// The key of the i-th keyed read: spread over the table, not in its order.
int32_t keyOf(int32_t i) { return int32_t((int64_t(i) * 7919) % kRows); }

[[noreturn]] void die(const std::string& why) { qvbench::die("bench_procedural", why); }

using qvbench::Figure;
using qvbench::measure;

int64_t quernvaleCount(qvbench::LocalServer& q, const std::string& table) { return qvbench::countRows(q, table); }

void loadTable(qvbench::LocalServer& q) { qvbench::loadLt(q, kRows); }

Figure quernvaleFetch(qvbench::LocalServer& q) {
  qvbench::runSql(q, std::string("DECLARE c CURSOR FOR ") + kQuery + " FOR READ ONLY; OPEN c");
  const Figure f = measure([&] {
    for (int32_t i = 0; i < kRows; i++) {
      const QVLocalReport report = qvbench::runSql(q, "FETCH NEXT FROM c");
      if (report.results.size() != 1 || report.results[0].size() != 1) die("quernvale: a FETCH without its row");
    }
  });
  qvbench::runSql(q, "CLOSE c; DROP c; COMMIT");
  return f;
}

Figure sqliteFetch(sqlite3* db) {
  size_t rows = 0, bytes = 0;
  const Figure f = measure([&] { rows = qvbench::sqliteReadAll(db, kQuery, &bytes); });
  if (rows != size_t(kRows)) die("sqlite: rows missing");
  return f;
}

Figure quernvaleKeyed(qvbench::LocalServer& q) {
  const Figure f = measure([&] {
    for (int32_t i = 0; i < kKeyed; i++) {
      const std::string key = std::to_string(keyOf(i));
      const QVLocalReport report = qvbench::runSql(q, kKeyedQuery + key);
      if (report.results.size() != 1 || report.results[0].size() != 1 ||
          report.results[0][0].compare(0, key.size() + 1, key + "|") != 0)
        die("quernvale: a keyed read without its row");
    }
  });
  qvbench::runSql(q, "COMMIT");
  return f;
}

// In one transaction, as our side's reads are: not a lock and a file check
// per statement.
Figure sqliteKeyed(sqlite3* db) {
  const Figure f = measure([&] {
    qvbench::sqliteExec(db, "BEGIN");
    for (int32_t i = 0; i < kKeyed; i++) {
      size_t bytes = 0;
      const std::string key = std::to_string(keyOf(i));
      if (qvbench::sqliteReadAll(db, (kKeyedQuery + key).c_str(), &bytes) != 1 || bytes == 0)
        die("sqlite: a keyed read without its row");
    }
    qvbench::sqliteExec(db, "COMMIT");
  });
  return f;
}

// CALL of the one-INSERT procedure, or the INSERT itself, kCalls times.
Figure quernvaleInserts(qvbench::LocalServer& q, const std::string& table, bool call) {
  const Figure f = measure([&] {
    for (int32_t i = 0; i < kCalls; i++)
      qvbench::runSql(q, call ? "CALL ins_" + table + "(" + std::to_string(i) + ")"
                              : "INSERT INTO " + table + " VALUES (" + std::to_string(i) + ")");
    qvbench::runSql(q, "COMMIT");
  });
  if (quernvaleCount(q, table) != kCalls) die("quernvale: rows missing in " + table);
  return f;
}

// Both sides' medians per unit of work (n and m units) and their ratio.
void print(const char* what, const char* base, const std::vector<Figure>& q, const std::vector<Figure>& s, int32_t n,
           int32_t m, const char* goal) {
  std::vector<double> qw, qc, sw, sc;
  for (const Figure& f : q) qw.push_back(f.wall), qc.push_back(f.cpu);
  for (const Figure& f : s) sw.push_back(f.wall), sc.push_back(f.cpu);
  const double a = qvbench::median(qw) / n, b = qvbench::median(sw) / m;
  const double ac = qvbench::median(qc) / n, bc = qvbench::median(sc) / m;
  // On a loaded machine wall time waits for the processor: the ratio of
  // CPU times is the steadier one.
  fprintf(stderr, "%-6s %8.2f us/row (cpu %8.2f)   %-13s %8.2f us/row (cpu %8.2f)   ratio %.2f, cpu %.2f (goal %s)\n",
          what, a * 1e6, ac * 1e6, base, b * 1e6, bc * 1e6, b > 0 ? a / b : -1, bc > 0 ? ac / bc : -1, goal);
}

void print(const char* what, const char* base, const std::vector<Figure>& q, const std::vector<Figure>& s, int32_t n,
           const char* goal) {
  print(what, base, q, s, n, n, goal);
}

}  // namespace

// With an argument, "fetch" or "call", only that part runs.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const bool fetches = only.empty() || only == "fetch", calls = only.empty() || only == "call";
  ksInitialize();
  ksthInitializeMain();
  const std::string root = qvbench::makeInstallRoot("qvbench-procedural-");
  if (!freopen("/dev/null", "w", stdout)) return 1;
  qvbench::LocalServer q{"bench_procedural"};
  qvbench::openLocalServer(q, root);
  sqlite3* lite = nullptr;
  if (fetches) {
    loadTable(q);
    if (sqlite3_open((root + "/lite.db").c_str(), &lite) != SQLITE_OK) die("sqlite open");
    qvbench::sqliteExec(lite, "CREATE TABLE lt (id INTEGER, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2));");
    qvbench::sqliteExec(lite,
                        "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < 99999) "
                        "INSERT INTO lt SELECT i, i % 1000, 'name ' || i, i FROM s;");
    const char* const keyed = "CREATE TABLE lk (id INTEGER PRIMARY KEY, grp INTEGER, name VARCHAR(20), "
                              "amount NUMERIC(12,2));";
    qvbench::runSql(q, std::string(keyed) + " INSERT INTO lk SELECT id, grp, name, amount FROM lt; COMMIT");
    qvbench::sqliteExec(lite, keyed);
    qvbench::sqliteExec(lite, "INSERT INTO lk SELECT id, grp, name, amount FROM lt;");
    if (quernvaleCount(q, "lk") != kRows) die("quernvale: rows missing in lk");
    // Warm: each side reads the table once.
    quernvaleCount(q, "lt");
    size_t bytes = 0;
    qvbench::sqliteReadAll(lite, kQuery, &bytes);
  }
  const std::string load = qvbench::machineLoad();
  std::vector<Figure> qf, sf, qk, sk, qc, qi;
  for (int round = 0; round < kRounds; round++) {
    const bool first = round % 2 == 0;
    if (fetches && first) qf.push_back(quernvaleFetch(q));
    if (fetches) sf.push_back(sqliteFetch(lite));
    if (fetches && !first) qf.push_back(quernvaleFetch(q));
    if (fetches && first) qk.push_back(quernvaleKeyed(q));
    if (fetches) sk.push_back(sqliteKeyed(lite));
    if (fetches && !first) qk.push_back(quernvaleKeyed(q));
    if (calls) {
      const std::string called = "c" + std::to_string(round), direct = "d" + std::to_string(round);
      qvbench::runSql(q, "CREATE TABLE " + called + " (a INT); CREATE TABLE " + direct + " (a INT); CREATE PROCEDURE ins_" +
                             called + " (:x INT) BEGIN INSERT INTO " + called + " VALUES (:x); END; COMMIT");
      if (first) qc.push_back(quernvaleInserts(q, called, true));
      qi.push_back(quernvaleInserts(q, direct, false));
      if (!first) qc.push_back(quernvaleInserts(q, called, true));
    }
  }
  fprintf(stderr, "load before: %s  after: %s\n", load.c_str(), qvbench::machineLoad().c_str());
  if (fetches) {
    print("fetch", "sqlite3_step", qf, sf, kRows, "<= 3");
    print("key", "sqlite keyed", qk, sk, kKeyed, "none");
    print("stmt", "our keyed", qf, qk, kRows, kKeyed, "none");
  }
  if (calls) print("call", "INSERT", qc, qi, kCalls, "<= 1.5");
  if (lite) sqlite3_close(lite);
  qvbench::closeLocalServer(q);
  std::filesystem::remove_all(root);
  return 0;
}
