// Grouping and ordering through build tables, beside the same work in the
// peers, warm, in one run:
//   group:  SELECT grp, COUNT(*), SUM(amount) FROM lt GROUP BY grp ORDER BY grp
//           over a committed 1,000,000-row lt(id INTEGER, grp INTEGER, name
//           VARCHAR(20), amount NUMERIC(12,2)) (1,000 groups, exact sums),
//           against PostgreSQL 15 (one process, no parallel workers, as ours
//           runs on one thread) and SQLite on the same data. Goal: at most
//           1.5x PostgreSQL.
//           Beside it, the same with the build table's input read by row
//           records instead of in place through a row stepper.
//   order:  SELECT id, name FROM lt ORDER BY name, every row fetched, against
//           SQLite on a file database. Goal: at most 2x.
//   sort:   the row-reference sort of build tables and ORDER BY (keys read
//           once from each row, then sorted) over 1,000,000 rows of an in-core
//           table, against std::sort of the same (key, row) pairs read
//           beforehand, with the same collation comparison; once on distinct
//           keys and once on a column of 10 distinct values. Goals: within 2x
//           of std::sort, and the 10-value column no more than 2x slower than
//           the distinct one (many equal keys must not make it quadratic).
// Quernvale runs the statements through a local session on a database the
// server's bootstrap made, as qvsql-run does, and turns every row into its
// canonical text; SQLite reads every column of every row; psql prints the
// rows to /dev/null and reports its own timing. Every side's rows are
// checked: the row count, and the groups' counts and sums. Rows are loaded
// through the table layer (INSERT is not built yet), the peers' with
// INSERT ... SELECT; loading is not measured. Rounds alternate the sides;
// figures are medians of wall time (CPU of all threads beside ours), with
// the load average beside them. The sorts compare under the database's
// default collation, as lt.name is sorted.
//
// Only server-side libraries are linked: the client library's archive
// defines functions of the same names that behave differently.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "BenchLocalServer.h"
#include "BenchPostgres.h"
#include "BenchSqlite.h"
#include "BenchTiming.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVBuildTableSupport.h"
#include "QVCollations.h"
#include "QVDecimal.h"
#include "QVTRowLayout.h"
#include "QVTableScans.h"

namespace {

using qvbench::PgCluster;

constexpr int32_t kRows = 1000000;
constexpr int32_t kGroups = 1000;
constexpr int kRounds = 5;
const char* const kGroup = "SELECT grp, COUNT(*), SUM(amount) FROM lt GROUP BY grp ORDER BY grp";
const char* const kOrder = "SELECT id, name FROM lt ORDER BY name";
// PostgreSQL groups on one process as we do: its figure is then the CPU
// time of all its threads too.
const char* const kOneWorker = "SET max_parallel_workers_per_gather = 0;\n";

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
double cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void die(const std::string& why) { qvbench::die("bench_group_order", why); }

// Row i: grp i % 1000, name "name <n>" for a scramble n of i (so the table
// is not already in name order), amount (i % 10007) + (i % 100) / 100.
int32_t scrambled(int32_t i) { return int32_t((uint64_t(i) * 7919u) % uint64_t(kRows)); }
std::string amountText(int32_t i) { return std::to_string(i % 10007) + "." + (i % 100 < 10 ? "0" : "") + std::to_string(i % 100); }

// The expected line of group g in canonical text, computed apart.
std::vector<std::string> expectedGroups() {
  std::vector<int64_t> cents(kGroups, 0);
  std::vector<int32_t> counts(kGroups, 0);
  for (int32_t i = 0; i < kRows; i++) {
    cents[size_t(i % kGroups)] += int64_t(i % 10007) * 100 + i % 100;
    counts[size_t(i % kGroups)]++;
  }
  std::vector<std::string> lines;
  for (int32_t g = 0; g < kGroups; g++) {
    const int64_t c = cents[size_t(g)];
    std::string sum = std::to_string(c / 100);
    if (c % 100) {
      char fraction[4];
      snprintf(fraction, sizeof fraction, "%02d", int(c % 100));
      std::string f = fraction;
      while (f.back() == '0') f.pop_back();
      sum += "." + f;
    }
    lines.push_back(std::to_string(g) + "|" + std::to_string(counts[size_t(g)]) + "|" + sum);
  }
  return lines;
}

// --- Quernvale -----------------------------------------------------------------------------

void load(qvbench::LocalServer& q) {
  qvbench::runSql(q, "CREATE TABLE lt (id INTEGER, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2)); COMMIT");
  QVTTransaction* t = qvtBeginTransaction(q.server.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVTTableHandle* lt = qvbench::openTableForLoad(q, t, "LT");
  uint8_t amount[QVDecImageSize];
  char name[24];
  for (int32_t i = 0; i < kRows; i++) {
    QVTRow* row = qvtInsertRow(lt);
    qvbench::setIntColumn(row, 0, i);
    qvbench::setIntColumn(row, 1, i % kGroups);
    const int n = snprintf(name, sizeof name, "name %d", scrambled(i));
    qvtSetColumnValue(row, 2, name, uint32_t(n));
    QVDecimal value;
    qvdecConvertFromString(&value, amountText(i).c_str(), nullptr);
    qvdecRoundToScale(&value, -2, 1);
    qvdecToBytes(&value, amount);
    qvtSetColumnValue(row, 3, amount, 12);
    qvtReleaseRow(row);
  }
  if (qvtCommitTransaction(t) != 0) die("load commit refused");
}

struct Timed {
  double wall, cpu;
};

// The rows stay in the session (no report copies them a second time).
Timed quernvale(qvbench::LocalServer& q, const char* sql, const std::vector<std::string>* expected, size_t rows) {
  const double begin = now(), cpuBegin = cpu();
  const int ran = qvlocalRun(q.session, sql, strlen(sql), nullptr);
  const Timed took{now() - begin, cpu() - cpuBegin};
  const std::vector<std::vector<std::string>>& results = q.session->results;
  if (!ran || results.size() != 1 || results[0].size() != rows) die(std::string("quernvale: wrong row count for ") + sql);
  if (expected && results[0] != *expected) die(std::string("quernvale: wrong groups for ") + sql);
  if (!expected) {
    const std::vector<std::string>& got = results[0];
    for (size_t i = 1; i < got.size(); i++)
      if (got[i - 1].substr(got[i - 1].find('|')) > got[i].substr(got[i].find('|'))) die("quernvale: rows out of name order");
  }
  return took;
}

// --- SQLite --------------------------------------------------------------------------------

// lt on a file database in WAL mode, the rows made by SQLite itself.
sqlite3* openSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
  qvbench::sqliteExec(db,
                      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                      "CREATE TABLE lt (id INTEGER, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2));"
                      "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < 999999) "
                      "INSERT INTO lt SELECT i, i % 1000, 'name ' || ((i * 7919) % 1000000), "
                      "(i % 10007) + (i % 100) / 100.0 FROM s;");
  return db;
}

double sqliteTimed(sqlite3* db, const char* sql, size_t expected) {
  const double begin = now();
  size_t bytes = 0;
  const size_t rows = qvbench::sqliteReadAll(db, sql, &bytes);
  const double took = now() - begin;
  if (rows != expected || bytes == 0) die("sqlite: wrong row count");
  return took;
}

// --- PostgreSQL ----------------------------------------------------------------------------

double postgresGroup(const PgCluster& pg, const std::vector<std::string>& expected) {
  if (!pg.up) return -1;
  const std::string rows =
      qvbench::psqlScript(pg, std::string("\\timing off\n") + kOneWorker + kGroup + ";", "-q -A -t -F '|'");
  // The sums print with two decimals there; ours without trailing zeros.
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < rows.size()) {
    size_t end = rows.find('\n', at);
    if (end == std::string::npos) end = rows.size();
    std::string line = rows.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    while (line.back() == '0' && line.find('.') != std::string::npos) line.pop_back();
    if (line.back() == '.') line.pop_back();
    lines.push_back(line);
  }
  if (lines != expected) die("postgres: groups differ, first: " + (lines.empty() ? std::string("-") : lines[0]));
  return qvbench::psqlTime(qvbench::psqlScript(pg, std::string(kOneWorker) + "\\o /dev/null\n" + kGroup + ";"), true);
}

// --- The row-reference sort ------------------------------------------------------------------

// The collation lt.name sorts by: the database's default one.
int32_t defaultCollation(qvbench::LocalServer& q) {
  QVExecuteContext* context = q.session->context;
  QVTRow* set = qvcatRowByKey(context, qvcatTableId(context, QVBT_CHARACTER_SETS), q.server.characterSetKey);
  if (!set) die("no default character set");
  const int32_t collation = qvcatIntColumn(set, 6);
  qvtReleaseRow(set);
  return collation;
}

// An in-core table of kRows rows: column 0 distinct keys in a scrambled
// order, column 1 one of 10 keys.
QVTTableHandle* sortTable(QVTTransaction* t, int32_t collation, std::vector<QVTRow*>* rows) {
  QVTRowLayout* layout = qvtNewRowLayout(2, 0);
  for (uint32_t c = 0; c < 2; c++) {
    qvtSetLayoutColumn(layout, c, 20, 1, QVTStorageInRow, QVTypeVarchar);
    setCollationId(layout, c, collation);
  }
  QVTTableHandle* table = qvtCreateTable(t, layout, 1, 0xFFFF, 0xFFFF, -1, -1);
  if (!table) die("no in-core table");
  char key[24];
  for (int32_t i = 0; i < kRows; i++) {
    QVTRow* row = qvtInsertRow(table);
    int n = snprintf(key, sizeof key, "key %07d", scrambled(i));
    qvtSetColumnValue(row, 0, key, uint32_t(n));
    n = snprintf(key, sizeof key, "key %d", scrambled(i) % 10);
    qvtSetColumnValue(row, 1, key, uint32_t(n));
    rows->push_back(row);
  }
  return table;
}

double oursSort(QVExecuteContext* context, const std::vector<QVTRow*>& rows, int32_t column, int32_t collation,
                const IL2Atom* type) {
  std::vector<QVTRow*> work = rows;
  std::vector<int32_t> runs;
  const double begin = now();
  qvbuild::sortByKey(context, {column, collation, 1, type}, work.data(), int32_t(work.size()), &runs);
  const double took = now() - begin;
  for (size_t i = 1; i < work.size(); i++) {
    uint32_t la = 0, lb = 0;
    const char* a = reinterpret_cast<const char*>(qvtGetColumnValue(work[i - 1], uint32_t(column), &la));
    const char* b = reinterpret_cast<const char*>(qvtGetColumnValue(work[i], uint32_t(column), &lb));
    if (qvcolmStringCompare(collation, a, la, b, lb) > 0) die("our sort left rows out of order");
  }
  return took;
}

double stdSort(const std::vector<QVTRow*>& rows, int32_t column, int32_t collation) {
  std::vector<std::pair<std::string_view, QVTRow*>> keyed;
  keyed.reserve(rows.size());
  for (QVTRow* row : rows) {
    uint32_t length = 0;
    const char* bytes = reinterpret_cast<const char*>(qvtGetColumnValue(row, uint32_t(column), &length));
    keyed.emplace_back(std::string_view(bytes, length), row);
  }
  const double begin = now();
  std::sort(keyed.begin(), keyed.end(), [collation](const auto& a, const auto& b) {
    return qvcolmStringCompare(collation, a.first.data(), a.first.size(), b.first.data(), b.first.size()) < 0;
  });
  return now() - begin;
}

void print(const char* what, const char* ours, const char* peer, double q, double p, double goal) {
  fprintf(stderr, "%-6s %-26s %9.1f ms   %-28s %9.1f ms   ratio %.2f (goal <= %.1f)\n", what, ours, q * 1e3, peer, p * 1e3,
          p > 0 ? q / p : -1, goal);
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  const std::string root = qvbench::makeInstallRoot("qvbench-group-");
  // The server's progress lines are not what is measured.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  qvbench::LocalServer q{"bench_group_order"};
  qvbench::openLocalServer(q, root);
  load(q);
  const std::vector<std::string> groups = expectedGroups();
  sqlite3* lite = openSqlite(root + "/lite.db");
  const PgCluster pg = qvbench::startCluster(
      root,
      "CREATE TABLE lt (id INTEGER, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2));\n"
      "INSERT INTO lt SELECT i, i % 1000, 'name ' || ((i::bigint * 7919) % 1000000), "
      "(i % 10007) + (i % 100) / 100.0 FROM generate_series(0, 999999) i;\n"
      "VACUUM ANALYZE lt;");
  if (!pg.up) fprintf(stderr, "PostgreSQL 15 could not be started; its figures stay -1\n");
  // Warm: every side reads its data once before the rounds.
  quernvale(q, kGroup, &groups, size_t(kGroups));
  sqliteTimed(lite, kGroup, size_t(kGroups));
  postgresGroup(pg, groups);
  const std::string load = qvbench::machineLoad();
  std::vector<double> qg, qgCpu, qgRows, pgGroup, sg, qo, so;
  // The build table's input read by row records instead of in place.
  auto rowScans = [&] {
    qvtinfSetStepperScans(false);
    qgRows.push_back(quernvale(q, kGroup, &groups, size_t(kGroups)).wall);
    qvtinfSetStepperScans(true);
  };
  for (int round = 0; round < kRounds; round++) {
    const bool first = round % 2 == 0;
    if (first) {
      const Timed t = quernvale(q, kGroup, &groups, size_t(kGroups));
      qg.push_back(t.wall), qgCpu.push_back(t.cpu);
      rowScans();
    }
    pgGroup.push_back(postgresGroup(pg, groups));
    sg.push_back(sqliteTimed(lite, kGroup, size_t(kGroups)));
    if (!first) {
      rowScans();
      const Timed t = quernvale(q, kGroup, &groups, size_t(kGroups));
      qg.push_back(t.wall), qgCpu.push_back(t.cpu);
    }
    if (first) qo.push_back(quernvale(q, kOrder, nullptr, size_t(kRows)).wall);
    so.push_back(sqliteTimed(lite, kOrder, size_t(kRows)));
    if (!first) qo.push_back(quernvale(q, kOrder, nullptr, size_t(kRows)).wall);
  }
  // The sort on its own, in a transaction of the session's context.
  QVExecuteContext* context = q.session->context;
  QVTTransaction* t = qvtBeginTransaction(q.server.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  context->transaction = t;
  std::vector<QVTRow*> rows;
  const int32_t collation = defaultCollation(q);
  QVTTableHandle* table = sortTable(t, collation, &rows);
  IL2Atom* type = nullptr;
  {
    // A VARCHAR(20) type node as a column of the table has it.
    if (!context->il2Zone) context->il2Zone = il2AllocZone(0);
    type = il2MakeN(context, IL2KindType, 5);
    il2SetSlot(type, IL2TypeSlotCode, QVTypeVarchar);
    il2SetSlot(type, IL2TypeSlotPrecision, 20);
  }
  std::vector<double> ourDistinct, ourTen, stdDistinct, stdTen;
  for (int round = 0; round < kRounds; round++) {
    ourDistinct.push_back(oursSort(context, rows, 0, collation, type));
    stdDistinct.push_back(stdSort(rows, 0, collation));
    ourTen.push_back(oursSort(context, rows, 1, collation, type));
    stdTen.push_back(stdSort(rows, 1, collation));
  }
  for (QVTRow* row : rows) qvtReleaseRow(row);
  qvtDropTemporaryTable(t, table);
  qvtRollbackTransaction(t);
  context->transaction = nullptr;

  fprintf(stderr, "load before: %s  after: %s\n", load.c_str(), qvbench::machineLoad().c_str());
  using qvbench::median;
  print("group", "quernvale", "postgres", median(qg), median(pgGroup), 1.5);
  fprintf(stderr, "       quernvale cpu %.1f ms (one thread); sqlite %.1f ms\n", median(qgCpu) * 1e3, median(sg) * 1e3);
  print("group", "quernvale", "quernvale, row scans", median(qg), median(qgRows), 1.0);
  print("order", "quernvale (fetched)", "sqlite (file, warm)", median(qo), median(so), 2.0);
  print("sort", "row sort, distinct keys", "std::sort, distinct keys", median(ourDistinct), median(stdDistinct), 2.0);
  print("sort", "row sort, 10 keys", "std::sort, 10 keys", median(ourTen), median(stdTen), 2.0);
  print("sort", "row sort, 10 keys", "row sort, distinct keys", median(ourTen), median(ourDistinct), 2.0);
  sqlite3_close(lite);
  qvbench::stopCluster(pg);
  qvbench::closeLocalServer(q);
  std::filesystem::remove_all(root);
  return 0;
}
