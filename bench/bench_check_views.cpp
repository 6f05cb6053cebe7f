// A six-table join over views nested three deep: our parse and check of the
// query against SQLite preparing the same query over the same views.
//
// Schema (both sides): tables B1 .. B6 of 50 INT columns C1 .. C50; for each
// k the views V1_k (SELECT C1, ..., C50 FROM Bk), V2_k (the same FROM V1_k
// WHERE C1 > 0) and V3_k (the same FROM V2_k). The query joins V3_1 .. V3_6
// with ON conditions, selects one column of each and filters on a seventh.
//
// Sides:
//   quernvale  tokenize and parse the statement, check it (every view's
//              stored query unpacked and checked again, as each use does),
//              cut the zones back; catalogue rows in a new database, read
//              in one transaction; the session user reads the views through
//              PUBLIC's grants, answered from the privilege cache
//   sqlite     sqlite3_prepare_v2 + sqlite3_finalize of the same text on an
//              in-memory database with the same tables and views; SQLite
//              also plans and builds its program
// Both sides are timed in batches of thread CPU time, runs interleaved.
// Between statements our side does what the per-statement reset does to the
// fields the check fills: the referenced-objects array (thousands of
// entries here) is emptied and kept (qvecClearReferencedObjects).
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "BenchCatalogue.h"
#include "BenchMain.h"
#include "BenchSqlite.h"
#include "BenchTiming.h"
#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCheckStatement.h"
#include "QVExecContext.h"
#include "QVDataTypes.h"
#include "QVParseExpressions.h"
#include "QVParseStatements.h"
#include "QVPrivilegeCache.h"
#include "QVTokenParser.h"

namespace {

constexpr int kTables = 6;
constexpr int kColumns = 50;
constexpr int kBatch = 10;
constexpr int32_t kUser = 5;
constexpr int32_t kPublic = 1;

// Texts are put together with append: GCC 12 reports a false overlap in
// chains of std::string +.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text.append(part);
  return text;
}
std::string num(int n) { return std::to_string(n); }

std::string columnList() {
  std::string text;
  for (int c = 1; c <= kColumns; c++) text.append(cat({c > 1 ? ", C" : "C", num(c)}));
  return text;
}

std::string viewQuery(int level, int k) {
  switch (level) {
    case 1: return cat({"SELECT ", columnList(), " FROM B", num(k)});
    case 2: return cat({"SELECT ", columnList(), " FROM V1_", num(k), " WHERE C1 > 0"});
    default: return cat({"SELECT ", columnList(), " FROM V2_", num(k)});
  }
}

std::string query() {
  std::string text = "SELECT t1.C1";
  for (int k = 2; k <= kTables; k++) text.append(cat({", t", num(k), ".C", num(k)}));
  text.append(" FROM V3_1 t1");
  for (int k = 2; k <= kTables; k++) {
    const std::string a = cat({"t", num(k - 1)}), b = cat({"t", num(k)}), c = cat({"C", num(k - 1)});
    text.append(cat({" JOIN V3_", num(k), " ", b, " ON ", a, ".", c, " = ", b, ".", c}));
  }
  text.append(" WHERE t1.C7 > 10");
  return text;
}

int32_t userKey(void*) { return kUser; }
int32_t publicKey(void*) { return kPublic; }

struct Schema : qvbench::Catalogue {
  Schema() : Catalogue("bench_check_views.") {
    for (int k = 1; k <= kTables; k++) {
      makeTable(cat({"B", num(k)}).c_str(), "B");
      for (int level = 1; level <= 3; level++) {
        const std::string name = cat({"V", num(level), "_", num(k)});
        const int32_t view = makeTable(name.c_str(), "V");
        const std::string text = viewQuery(level, k);
        qvtpTokenize(&context, text.c_str(), text.size());
        const uint8_t* block = il1PackTree(&context, qvparseQueryExpression(&context));
        if (context.errorCount || !block) {
          fprintf(stderr, "cannot parse %s\n", text.c_str());
          exit(1);
        }
        insertBytes(QVBT_VIEWS, {{1, view}}, 6, block, il1PackedSize(block));
        if (level == 3) {
          insert(QVBT_TABLE_PRIVILEGES, {{2, kPublic}, {5, view}}, {{6, "SELECT"}, {7, "NO"}});
          for (int32_t column : columnsOf[view])
            insert(QVBT_COLUMN_PRIVILEGES, {{2, kPublic}, {5, view}, {6, column}}, {{7, "SELECT"}, {8, "NO"}});
        }
      }
    }
    commit();
    services.qvsesUserKey = userKey;
    services.qvsrvPublicUserKey = publicKey;
    qvpchkSetServices(&services);
    qvpchkInitialize(&context);
    qvtpRelease(context.tokenParser);
    context.tokenParser = nullptr;
    il2SetMark(&context);
    il1SetMark(&context);
  }
  ~Schema() {
    qvpchkReleaseCache();
    qvpchkSetServices(nullptr);
  }

  int32_t makeTable(const char* name, const char* letter) {
    const int32_t key =
        insert(QVBT_TABLES, {{1, catalog}, {2, schema}, {5, kColumns}, {7, 0}}, {{3, name}, {4, letter}});
    setStorage(key, key + 100000);
    for (int c = 1; c <= kColumns; c++) {
      const std::string column = cat({"C", num(c)});
      const int32_t columnKey = insert(QVBT_COLUMNS, {{1, c}, {2, key}}, {{3, column.c_str()}});
      columnsOf[key].push_back(columnKey);
      insert(QVBT_DATA_TYPE_DESCRIPTOR, {{1, key}, {2, columnKey}, {4, QVTypeInteger}, {9, 31}, {10, 2}, {11, 0}}, {});
    }
    return key;
  }

  QVPrivilegeServices services{};
  std::map<int32_t, std::vector<int32_t>> columnsOf;
};

void Quernvale(benchmark::State& state) {
  Schema schema;
  QVExecuteContext* context = &schema.context;
  const std::string text = query();
  int failures = 0;
  for (auto _ : state) {
    double start = qvbench::threadCpuSeconds();
    for (int i = 0; i < kBatch; ++i) {
      qvtpTokenize(context, text.c_str(), text.size());
      IL1Atom* statement = il1ListItem(qvparseStatements(context));
      IL2Atom* checked = qviswCheckStatement(context, statement);
      failures += checked == nullptr || context->errorCount != 0 || context->exceptionCount != 0;
      benchmark::DoNotOptimize(checked);
      // What the per-statement reset does for these fields.
      qvecClearReferencedObjects(context);
      qvaRelease(context->seenObjects);
      context->seenObjects = nullptr;
      context->sqlTextCharSetNode = nullptr;
      context->errorCount = context->exceptionCount = 0;
      il1ResetZone(context);
      il2ResetZone(context);
    }
    state.SetIterationTime(qvbench::threadCpuSeconds() - start);
  }
  if (failures) state.SkipWithError("the query did not check");
  state.SetItemsProcessed(state.iterations() * kBatch);
  qvaRelease(context->referencedObjects);
  context->referencedObjects = nullptr;
  qvtpRelease(context->tokenParser);
  context->tokenParser = nullptr;
}

void SQLite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  std::string definitions;
  for (int k = 1; k <= kTables; k++) {
    const std::string k1 = std::to_string(k);
    definitions.append(cat({"CREATE TABLE B", k1, " ("}));
    for (int c = 1; c <= kColumns; c++) definitions.append(cat({c > 1 ? ", C" : "C", num(c), " INT"}));
    definitions += ");";
    for (int level = 1; level <= 3; level++)
      definitions.append(cat({"CREATE VIEW V", num(level), "_", k1, " AS ", viewQuery(level, k), ";"}));
  }
  qvbench::sqliteExec(db, definitions.c_str());
  const std::string text = query();
  int failures = 0;
  for (auto _ : state) {
    double start = qvbench::threadCpuSeconds();
    for (int i = 0; i < kBatch; ++i) {
      sqlite3_stmt* statement = nullptr;
      failures += sqlite3_prepare_v2(db, text.c_str(), int(text.size()), &statement, nullptr) != SQLITE_OK;
      sqlite3_finalize(statement);
    }
    state.SetIterationTime(qvbench::threadCpuSeconds() - start);
  }
  if (failures) state.SkipWithError("SQLite refused the statement");
  state.SetItemsProcessed(state.iterations() * kBatch);
  sqlite3_close(db);
}

BENCHMARK(Quernvale)->Name("ViewJoin/quernvale")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SQLite)->Name("ViewJoin/sqlite")->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(argc, argv,
                       {{"six-table join over views three deep: our parse+check vs SQLite prepare",
                         "ViewJoin/quernvale/manual_time", "ViewJoin/sqlite/manual_time"}});
}
