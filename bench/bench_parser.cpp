// Statements per second through the SQL language layer: each of 100,000
// short mixed statements is one request (tokenized, parsed into a tree, the
// tree's zone cut back), in one execution context as a session reuses it.
// The baseline is SQLite's sqlite3_prepare_v2 (with finalize) of the same
// texts where they are valid SQLite, against our parser on that same subset.
// The counter "heap/stmt" is the number of heap allocations per statement
// in the measured loop (malloc, calloc and realloc are counted here; not in
// a sanitizer build, whose allocator must not be wrapped).
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchHeapCalls.h"
#include "BenchMain.h"
#include "IL1Atom.h"
#include "QVExecuteContext.h"
#include "QVParseStatements.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

using qvbench::gHeapCalls;

namespace {

constexpr size_t kStatements = 100000;

// Short statements of the forms the parser reads, with varying names and
// values.
const std::vector<std::string>& mixedStatements() {
  static const std::vector<std::string> made = [] {
    std::vector<std::string> texts;
    char text[160];
    for (size_t i = 0; texts.size() < kStatements; i++) {
      switch (i % 10) {
        case 0: snprintf(text, sizeof text, "COMMIT"); break;
        case 1: snprintf(text, sizeof text, "ROLLBACK"); break;
        case 2: snprintf(text, sizeof text, "SET UNIQUE = %zu FOR s.t%zu", i * 7, i % 97); break;
        case 3: snprintf(text, sizeof text, "SET UNIQUE FOR t%zu (c%zu) FOR REPLICATION", i % 89, i % 13); break;
        case 4: snprintf(text, sizeof text, "TEST AND SET LOCKING ON s.t%zu (DATE '2024-02-29')", i % 31); break;
        case 5: snprintf(text, sizeof text, "RESTORE FROM BACKUP FILE 'backup%zu.qvb'", i); break;
        case 6: snprintf(text, sizeof text, "COMMIT WORK"); break;
        case 7: snprintf(text, sizeof text, "SET UNIQUE = INTERVAL '%02zu:30:00' HOUR TO SECOND(0) FOR t", i % 24); break;
        case 8: snprintf(text, sizeof text, "SET UNIQUE = TIMESTAMP '2001-01-02 00:00:00.5' FOR \"T%zu\"", i % 7); break;
        default: snprintf(text, sizeof text, "FLUSH VERSION; OPTIMIZE DATABASE"); break;
      }
      texts.push_back(text);
    }
    return texts;
  }();
  return made;
}

sqlite3* database() {
  static sqlite3* db = [] {
    sqlite3* opened = nullptr;
    sqlite3_open(":memory:", &opened);
    return opened;
  }();
  return db;
}

// The statements SQLite prepares.
const std::vector<std::string>& sqliteStatements() {
  static const std::vector<std::string> made = [] {
    std::vector<std::string> valid;
    for (const std::string& text : mixedStatements()) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(database(), text.c_str(), static_cast<int>(text.size()), &statement, nullptr) ==
          SQLITE_OK) {
        valid.push_back(text);
      }
      sqlite3_finalize(statement);
    }
    return valid;
  }();
  return made;
}

// A request per statement in one context; errors would go to the trace log,
// so every statement must parse cleanly.
void parseAll(benchmark::State& state, const std::vector<std::string>& texts) {
  QVExecuteContext context{};
  size_t statements = 0;
  uint64_t heapBefore = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      qvtpTokenize(&context, text.c_str(), text.size());
      IL1Atom* list = qvparseStatements(&context);
      benchmark::DoNotOptimize(list);
      context.il1Zone = il1ResetZone(&context);
    }
    statements += texts.size();
    // The first pass makes the arrays and blocks; count from the second.
    if (heapBefore == 0) heapBefore = gHeapCalls.load();
  }
  if (context.errorCount != 0) state.SkipWithError("a statement did not parse");
  state.SetItemsProcessed(static_cast<int64_t>(statements));
  double measured = static_cast<double>(statements) - static_cast<double>(texts.size());
  if (QV_BENCH_COUNT_HEAP) {
    state.counters["heap/stmt"] =
        measured > 0 ? static_cast<double>(gHeapCalls.load() - heapBefore) / measured : 0;
  }
  qvtpRelease(context.tokenParser);
  il1ReleaseZone(context.il1Zone, nullptr);
}

void Mixed(benchmark::State& state) { parseAll(state, mixedStatements()); }
void SubsetQuernvale(benchmark::State& state) { parseAll(state, sqliteStatements()); }

void SubsetSQLite(benchmark::State& state) {
  const std::vector<std::string>& texts = sqliteStatements();
  size_t statements = 0;
  uint64_t heapBefore = gHeapCalls.load();
  for (auto _ : state) {
    for (const std::string& text : texts) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(database(), text.c_str(), static_cast<int>(text.size()), &statement, nullptr);
      sqlite3_finalize(statement);
    }
    statements += texts.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(statements));
  if (QV_BENCH_COUNT_HEAP) {
    state.counters["heap/stmt"] =
        statements ? static_cast<double>(gHeapCalls.load() - heapBefore) / static_cast<double>(statements) : 0;
  }
}

BENCHMARK(Mixed)->Name("Parse/mixed/quernvale")->Unit(benchmark::kMillisecond);
BENCHMARK(SubsetQuernvale)->Name("Parse/sqlite-valid/quernvale")->Unit(benchmark::kMillisecond);
BENCHMARK(SubsetSQLite)->Name("Parse/sqlite-valid/sqlite")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  printf("%zu statements, %zu of them valid SQLite\n", mixedStatements().size(), sqliteStatements().size());
  return qvbench::Main(argc, argv,
                       {{"mixed statements: ours vs SQLite prepare (valid subset)", "Parse/mixed/quernvale",
                         "Parse/sqlite-valid/sqlite"},
                        {"SQLite-valid statements: ours vs SQLite prepare", "Parse/sqlite-valid/quernvale",
                         "Parse/sqlite-valid/sqlite"}});
}
