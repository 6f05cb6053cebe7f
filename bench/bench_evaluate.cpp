// Expression evaluation: a * 3 + b < 1000 AND b <> 7 over 1M rows.
//
// Sides (each iteration one pass over the 1M rows, timed by itself):
//   quernvale  the compiled condition (as the checker builds it: AND of a
//              numeric comparison of (a * 3) + b with 1000 and one of b
//              with 7) evaluated once per row, a and b already loaded in
//              their value records, the record's fields set per row
//   sqlite     SELECT count(*) FROM t WHERE <the condition> over the same
//              1M rows in an in-memory database, minus the time of its bare
//              SELECT count(*) FROM t in the same iteration, so that only
//              the evaluation of the WHERE is counted
// Each side's count of qualifying rows is checked against the count the
// condition gives in plain C++.
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "BenchSqlite.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVCheckCondition.h"
#include "QVCheckExpression.h"
#include "QVDataTypes.h"
#include "QVEvaluate.h"
#include "QVExecuteContext.h"

namespace {

// QV_BENCH_ROWS overrides the row count for a quick look.
const int kRows = [] {
  const char* rows = getenv("QV_BENCH_ROWS");
  return rows && atoi(rows) > 0 ? atoi(rows) : 1000000;
}();

int32_t aOf(int i) { return static_cast<int32_t>((int64_t{i} * 7919) % 2000 - 500); }
int32_t bOf(int i) { return static_cast<int32_t>((int64_t{i} * 104729) % 50); }

int64_t expectedCount() {
  int64_t n = 0;
  for (int i = 0; i < kRows; i++) n += int64_t{aOf(i)} * 3 + bOf(i) < 1000 && bOf(i) != 7;
  return n;
}

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void setInteger(QVExpr* v, int32_t n) {
  v->ival = n;
  v->longValue = n;
}

void Quernvale(benchmark::State& state) {
  QVExecuteContext context{};
  context.il2Zone = il2AllocZone(0);
  IL2Atom* intType = qviswNumericType(&context, QVTypeInteger, 31, 0);
  QVExpr a, b;
  for (QVExpr* v : {&a, &b}) {
    qvexecClearValue(v);
    qvexecSetType(v, intType);
    v->isLoaded = 1;
  }
  // Column values reach evaluation through records bound to the nodes, as
  // a routine parameter's do.
  auto column = [&](QVExpr* v) {
    IL2Atom* node = il2MakeSevenSlot(&context, 292, intType, nullptr, nullptr, nullptr, nullptr, nullptr);
    il2SetSlot(node, IL2ColumnSlotTableInterface, v);
    return node;
  };
  auto constant = [&](int32_t n) {
    QVDecimal d{};
    qvdecFromInt(&d, n);
    return il2MakeValueNode(&context, IL2KindExactLiteral, intType, &d);
  };
  IL2Atom* boolean = qviswBooleanType(&context);
  IL2Atom* product = il2Make3(&context, IL2KindMultiply, intType, column(&a), constant(3));
  IL2Atom* sum = il2Make3(&context, IL2KindAdd, intType, product, column(&b));
  IL2Atom* less = il2Make6(&context, IL2KindNumericComparison, boolean, IL2OpLess, sum, constant(1000), intType,
                           nullptr);
  IL2Atom* differs = il2Make6(&context, IL2KindNumericComparison, boolean, IL2OpNotEqual, column(&b), constant(7),
                              intType, nullptr);
  IL2Atom* condition = il2Make3(&context, IL2KindAnd, boolean, less, differs);
  int64_t count = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    count = 0;
    QVExpr result;
    for (int i = 0; i < kRows; i++) {
      setInteger(&a, aOf(i));
      setInteger(&b, bOf(i));
      qvexecEvaluateExpression(&context, condition, &result);
      count += result.truth == QVTruthTrue;
    }
    state.SetIterationTime(seconds(start));
  }
  if (count != expectedCount()) state.SkipWithError("wrong count of qualifying rows");
  state.counters["rows"] = static_cast<double>(count);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  il2ReleaseZone(context.il2Zone, nullptr);
}

int64_t countOf(sqlite3* db, const char* sql, double* took) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  const auto start = std::chrono::steady_clock::now();
  int64_t n = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  *took = seconds(start);
  sqlite3_finalize(statement);
  return n;
}

void SQLite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  qvbench::sqliteExec(db, "CREATE TABLE t (a INTEGER, b INTEGER)");
  qvbench::sqliteExec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
  for (int i = 0; i < kRows; i++) {
    sqlite3_bind_int(insert, 1, aOf(i));
    sqlite3_bind_int(insert, 2, bOf(i));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  qvbench::sqliteExec(db, "COMMIT");
  int64_t count = 0;
  for (auto _ : state) {
    double filtered = 0, bare = 0;
    count = countOf(db, "SELECT count(*) FROM t WHERE a * 3 + b < 1000 AND b <> 7", &filtered);
    countOf(db, "SELECT count(*) FROM t", &bare);
    state.SetIterationTime(filtered > bare ? filtered - bare : 1e-9);
  }
  if (count != expectedCount()) state.SkipWithError("wrong count of qualifying rows");
  state.counters["rows"] = static_cast<double>(count);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  sqlite3_close(db);
}

BENCHMARK(Quernvale)->Name("Evaluate1M/quernvale")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(SQLite)->Name("Evaluate1M/sqlite")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(argc, argv,
                       {{"1M evaluations of a*3+b<1000 AND b<>7: ours vs SQLite's WHERE minus its bare count(*)",
                         "Evaluate1M/quernvale/iterations:3/manual_time",
                         "Evaluate1M/sqlite/iterations:3/manual_time"}});
}
