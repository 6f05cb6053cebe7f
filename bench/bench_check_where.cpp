// A WHERE of 1,000 AND-ed comparisons over a 20-column table: our parse and
// check of the condition against SQLite preparing the whole SELECT.
//
// Sides:
//   quernvale  tokenize and parse the condition, check it (column names
//              resolved against the table's 20 column descriptors, the way
//              the query checks hand them over), cut both zones back
//   sqlite     sqlite3_prepare_v2 + sqlite3_finalize of "SELECT * FROM t
//              WHERE <condition>" on a table of the same 20 INT columns;
//              SQLite also plans and builds its program
// The conjunction is written as a balanced tree of parenthesised ANDs, the
// same text for both sides, since SQLite refuses a flat chain that long.
// The query checks are not built yet, so our side checks the condition
// alone; the SELECT around it is a few tokens of the text.
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <string>

#include "BenchMain.h"
#include "BenchSqlite.h"
#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVCheckCondition.h"
#include "QVCheckExpression.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVParseSupport.h"
#include "QVTokenParser.h"

namespace {

constexpr int kColumns = 20;
constexpr int kTerms = 1000;

std::string term(int i) {
  return "C" + std::to_string(i % kColumns) + (i % 3 == 0 ? " = " : i % 3 == 1 ? " < " : " <> ") + std::to_string(i);
}

// Terms lo .. hi - 1 AND-ed as a balanced tree: SQLite refuses an
// expression deeper than 1,000, which a flat chain of 1,000 terms is.
std::string conjunction(int lo, int hi) {
  if (hi - lo == 1) return term(lo);
  const int mid = (lo + hi) / 2;
  return "(" + conjunction(lo, mid) + " AND " + conjunction(mid, hi) + ")";
}

std::string condition() { return conjunction(0, kTerms); }

std::map<std::string, IL2Atom*>& columns() {
  static std::map<std::string, IL2Atom*> descriptors;
  return descriptors;
}

IL2Atom* resolve(QVExecuteContext*, IL1Atom* reference) {
  auto it = columns().find(il1NodeText(il1Child(reference, 2)));
  return it == columns().end() ? nullptr : it->second;
}

void Quernvale(benchmark::State& state) {
  const std::string text = condition();
  QVExecuteContext context{};
  context.il1Zone = il1AllocZone(0);
  context.il2Zone = il2AllocZone(0);
  // The table's descriptors live above the zone mark, as a FROM clause's do.
  IL2Atom* table = il2MakeN(&context, IL2KindTableDescr, 6);
  for (int c = 0; c < kColumns; c++) {
    IL2Atom* type = qviswNumericType(&context, QVTypeInteger, 31, 0);
    columns()["C" + std::to_string(c)] =
        il2MakeColumnDescr(&context, IL2KindTableColumnDescr, type, c, c + 1, nullptr, table, nullptr);
  }
  qviswBooleanType(&context);
  il2SetMark(&context);
  il1SetMark(&context);
  static const QVQueryChecks kChecks = {resolve, nullptr};
  qviswSetQueryChecks(&kChecks);
  int failures = 0;
  for (auto _ : state) {
    qvtpTokenize(&context, text.c_str(), text.size());
    IL1Atom* parsed = qvparseSearchCondition(&context);
    IL2Atom* checked = qviswCheckSearchCondition(&context, parsed);
    failures += checked == nullptr || context.errorCount != 0;
    benchmark::DoNotOptimize(checked);
    il1ResetZone(&context);
    il2ResetZone(&context);
  }
  if (failures) state.SkipWithError("the condition did not check");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  qviswSetQueryChecks(nullptr);
  qvtpRelease(context.tokenParser);
  il2ReleaseZone(context.il2Zone, nullptr);
  il1ReleaseZone(context.il1Zone, nullptr);
}

void SQLite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  std::string create = "CREATE TABLE t (";
  for (int c = 0; c < kColumns; c++) create += (c ? ", C" : "C") + std::to_string(c) + " INT";
  qvbench::sqliteExec(db, (create + ")").c_str());
  const std::string text = "SELECT * FROM t WHERE " + condition();
  int failures = 0;
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    failures += sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &statement, nullptr) != SQLITE_OK;
    sqlite3_finalize(statement);
  }
  if (failures) state.SkipWithError("SQLite refused the statement");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  sqlite3_close(db);
}

BENCHMARK(Quernvale)->Name("Where1000/quernvale")->Unit(benchmark::kMicrosecond);
BENCHMARK(SQLite)->Name("Where1000/sqlite")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(argc, argv,
                       {{"WHERE of 1,000 comparisons: our parse+check vs SQLite prepare", "Where1000/quernvale",
                         "Where1000/sqlite"}});
}
