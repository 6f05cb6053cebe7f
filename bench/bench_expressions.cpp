// Query parsing throughput: a few hundred SELECT statements with joins,
// subqueries, CASE, IN lists, BETWEEN, grouping and LIMIT, each one request
// (tokenized, parsed into a tree, the tree's zone cut back) in one execution
// context as a session reuses it. The baseline is SQLite's
// sqlite3_prepare_v2 (with finalize) of the same texts, over tables that
// exist so that it prepares them in full. The counter "IL1 B/stmt" is the
// parse-tree zone bytes one statement takes (cells handed out, 8 bytes
// each), measured in the same run.
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "IL1Atom.h"
#include "QVExecuteContext.h"
#include "QVParseStatements.h"
#include "QVTokenParser.h"

namespace {

// The texts cycle through five statement shapes, so 400 gives 80 of each.
constexpr size_t kQueries = 400;

// Built once on the first call and then shared, so both benchmarks parse the very same strings in
// the same order.
const std::vector<std::string>& queries() {
  static const std::vector<std::string> made = [] {
    std::vector<std::string> texts;
    // snprintf cuts off whatever does not fit, so a longer shape needs a larger buffer or its
    // statement loses its end.
    char text[640];
    for (size_t i = 0; texts.size() < kQueries; i++) {
      // Tables t and u are neighbours and differ in every statement: i = 3 gives t3 and t0. The
      // modulus must match the four tables that database() creates. As 4, 5 and 97 share no
      // factor, a combination of table, shape and number comes back only after 1940 steps, so no
      // text repeats among the 400.
      size_t t = i % 4;
      size_t u = (i + 1) % 4;
      size_t n = i % 97;
      switch (i % 5) {
        case 0:
          snprintf(text, sizeof text,
                   "SELECT t%zu.a, t%zu.b + %zu * t%zu.c AS total FROM t%zu JOIN t%zu ON t%zu.a = t%zu.a "
                   "WHERE t%zu.d BETWEEN %zu AND %zu AND t%zu.b <> 'x%zu'",
                   t, u, n, t, t, u, t, u, t, n, n + 10, u, n);
          break;
        case 1:
          snprintf(text, sizeof text,
                   "SELECT a, CASE WHEN b > %zu THEN 'high' WHEN b > %zu THEN 'mid' ELSE 'low' END AS band, "
                   "CASE c WHEN 1 THEN 'one' WHEN 2 THEN 'two' END FROM t%zu WHERE a IN (%zu, %zu, %zu, %zu) "
                   "OR c IS NULL",
                   n + 50, n, t, n, n + 1, n + 2, n + 3);
          break;
        // For i = 7, t is 3, u is 0 and n is 7: t3 is joined to t0, the subquery reads t1 with z.d
        // < 12, and the limit is 8.
        case 2:
          snprintf(text, sizeof text,
                   "SELECT x.a, y.b FROM t%zu x LEFT OUTER JOIN t%zu y ON x.a = y.a AND y.c > %zu "
                   "WHERE EXISTS (SELECT * FROM t%zu z WHERE z.b = x.b AND z.d < %zu) LIMIT %zu",
                   t, u, n, (t + 2) % 4, n + 5, n + 1);
          break;
        // The doubled percent sign leaves one in the text, so i = 8 gives LIKE 'p8%' and HAVING
        // COUNT(*) > 4.
        case 3:
          snprintf(text, sizeof text,
                   "SELECT a, COUNT(*), SUM(b), MAX(c - d) FROM t%zu WHERE a > (SELECT MIN(a) FROM t%zu "
                   "WHERE b LIKE 'p%zu%%') GROUP BY a HAVING COUNT(*) > %zu",
                   t, u, n, n % 5 + 1);
          break;
        default:
          snprintf(text, sizeof text,
                   "SELECT DISTINCT t%zu.a FROM t%zu, t%zu WHERE t%zu.a = t%zu.b AND NOT (t%zu.c = %zu OR "
                   "t%zu.d IN (SELECT d FROM t%zu WHERE a < %zu)) UNION SELECT a FROM t%zu WHERE b = %zu",
                   t, t, u, t, u, t, n, u, (t + 3) % 4, n, u, n);
          break;
      }
      texts.push_back(text);
    }
    return texts;
  }();
  return made;
}

// The tables stay empty, since preparing needs only their columns. A column used in queries() must
// be among a to d here.
sqlite3* database() {
  static sqlite3* db = [] {
    sqlite3* opened = nullptr;
    sqlite3_open(":memory:", &opened);
    for (int t = 0; t < 4; t++) {
      std::string create = "CREATE TABLE t" + std::to_string(t) + " (a INTEGER, b INTEGER, c INTEGER, d INTEGER)";
      sqlite3_exec(opened, create.c_str(), nullptr, nullptr, nullptr);
    }
    return opened;
  }();
  return db;
}

// Cells handed out by the zone chain, in bytes.
uint64_t zoneBytes(IL1Zone* zone) {
  // The context holds the newest block; older ones are reached through previous, so a statement
  // that spilled into further blocks is counted whole.
  uint64_t cells = 0;
  for (IL1Zone* block = zone; block; block = block->previous) cells += block->used;
  return cells * sizeof(uint64_t);
}

void Quernvale(benchmark::State& state) {
  const std::vector<std::string>& texts = queries();
  QVExecuteContext context{};
  size_t statements = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      qvtpTokenize(&context, text.c_str(), text.size());
      IL1Atom* list = qvparseStatements(&context);
      benchmark::DoNotOptimize(list);
      // Only the first pass over the texts is summed, which is why the counter divides by
      // texts.size() and not by statements. The sum has to be taken before the reset below gives
      // the cells back.
      if (statements < texts.size()) bytes += zoneBytes(context.il1Zone);
      context.il1Zone = il1ResetZone(&context);
      statements++;
    }
  }
  if (context.errorCount != 0) state.SkipWithError("a statement did not parse");
  state.SetItemsProcessed(static_cast<int64_t>(statements));
  state.counters["IL1 B/stmt"] = static_cast<double>(bytes) / static_cast<double>(texts.size());
  qvtpRelease(context.tokenParser);
  il1ReleaseZone(context.il1Zone, nullptr);
}

void SQLite(benchmark::State& state) {
  const std::vector<std::string>& texts = queries();
  size_t statements = 0;
  int failures = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      sqlite3_stmt* statement = nullptr;
      failures += sqlite3_prepare_v2(database(), text.c_str(), static_cast<int>(text.size()), &statement, nullptr) !=
                  SQLITE_OK;
      // After a failed prepare the pointer is null, which sqlite3_finalize accepts as a no-op.
      sqlite3_finalize(statement);
    }
    statements += texts.size();
  }
  if (failures != 0) state.SkipWithError("SQLite refused a statement");
  state.SetItemsProcessed(static_cast<int64_t>(statements));
}

// main pairs figure and baseline by these names, so a rename has to be made in both places.
BENCHMARK(Quernvale)->Name("Queries/quernvale")->Unit(benchmark::kMillisecond);
BENCHMARK(SQLite)->Name("Queries/sqlite")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Calling queries() here builds the texts before any benchmark is timed.
  printf("%zu SELECT statements with joins, subqueries and CASE\n", queries().size());
  return qvbench::Main(argc, argv,
                       {{"SELECTs: our parse vs SQLite prepare", "Queries/quernvale", "Queries/sqlite"}});
}
