// Statement text against parsing, on the same statements: 10,000 distinct
// small INSERT and UPDATE statements (quoted strings, negative numbers,
// conditions; 60 to 120 bytes of text). The baseline parses each one as its
// own request (tokenize, the statement list, cut the zone back); the figure
// writes each statement's tree back as text with its ";" and NUL through
// the entry point the logs use (trees parsed beforehand from one request).
// "heap/stmt" counts malloc, calloc and realloc calls per written statement
// after the first pass: texts under 512 bytes must not allocate (not
// counted in a sanitizer build).
//
// The same pair runs over 10,000 DROP, WRITE, EXTRACT and storage
// statements (devices, partitions, disk zones, backups) and over 10,000 SET
// statements of every form, so the corpora are measured in the same run.
#include <cstdio>
#include <string>
#include <vector>

#include "BenchHeapCalls.h"
#include "BenchMain.h"
#include "BenchSetStatements.h"
#include "IL1Atom.h"
#include "QVExecuteContext.h"
#include "QVGenerateSQL.h"
#include "QVParseStatements.h"
#include "QVTokenParser.h"

using qvbench::gHeapCalls;

namespace {

constexpr size_t kStatements = 10000;

const std::vector<std::string>& statements() {
  static const std::vector<std::string> made = [] {
    std::vector<std::string> all;
    char text[200];
    for (size_t i = 0; all.size() < kStatements; i++) {
      switch (i % 4) {
        case 0:
          snprintf(text, sizeof text, "INSERT INTO orders (id, customer, total) VALUES (%zu, 'O''Brien %zu', %zu.25)",
                   i, i % 97, i % 1000);
          break;
        case 1:
          snprintf(text, sizeof text, "INSERT INTO MODULE.items VALUES (%zu, 'item', -%zu, NULL), (%zu, 'x', 1, 2)", i,
                   i % 50, i + 1);
          break;
        case 2:
          snprintf(text, sizeof text, "UPDATE orders SET total = total - -%zu, note = 'late' WHERE id = %zu", i % 9 + 1,
                   i);
          break;
        default:
          snprintf(text, sizeof text, "UPDATE sales.items SET price = NULL WHERE id > %zu AND name <> 'a%zu'", i, i);
          break;
      }
      all.emplace_back(text);
    }
    return all;
  }();
  return made;
}

const std::vector<std::string>& adminStatements() {
  static const std::vector<std::string> made = [] {
    std::vector<std::string> all;
    char text[200];
    for (size_t i = 0; all.size() < kStatements; i++) {
      switch (i % 6) {
        case 0: snprintf(text, sizeof text, "DROP TABLE sales.orders%zu CASCADE", i); break;
        case 1:
          snprintf(text, sizeof text, "WRITE TABLE SELECT id, total FROM orders WHERE id > %zu OUTPUT('o''%zu.sql')", i,
                   i);
          break;
        case 2: snprintf(text, sizeof text, "ADD DEVICE d%zu PATH '/srv/qv/d%zu.dat' SIZE %zu", i, i, i * 4096); break;
        case 3: snprintf(text, sizeof text, "CREATE DISK ZONE z%zu WITH PARTITION p%zu, q%zu", i, i, i); break;
        case 4: snprintf(text, sizeof text, "WRITE BACKUP TO '/backup/b%zu' COMPRESSED", i); break;
        default: snprintf(text, sizeof text, "EXTRACT FUNCTION f%zu (INTEGER, CHARACTER(12))", i); break;
      }
      all.emplace_back(text);
    }
    return all;
  }();
  return made;
}

const std::vector<std::string>& setStatements() {
  static const std::vector<std::string> made = [] {
    std::vector<std::string> all;
    for (size_t i = 0; i < kStatements; i++) all.push_back(qvbench::setStatement(i));
    return all;
  }();
  return made;
}

using Corpus = const std::vector<std::string>& (*)();

void Parse(benchmark::State& state, Corpus corpus) {
  QVExecuteContext context{};
  context.il1Zone = il1AllocZone(0);
  il1SetMark(&context);
  size_t parsed = 0;
  for (auto _ : state) {
    for (const std::string& text : corpus()) {
      qvtpTokenize(&context, text.c_str(), text.size());
      benchmark::DoNotOptimize(qvparseStatements(&context));
      context.il1Zone = il1ResetZone(&context);
    }
    parsed += corpus().size();
  }
  if (context.errorCount != 0) state.SkipWithError("a statement did not parse");
  state.SetItemsProcessed(static_cast<int64_t>(parsed));
  qvtpRelease(context.tokenParser);
  il1ReleaseZone(context.il1Zone, nullptr);
}

void Generate(benchmark::State& state, Corpus corpus) {
  QVExecuteContext context{};
  context.il1Zone = il1AllocZone(0);
  std::string request;
  for (const std::string& text : corpus()) request += text + ";\n";
  qvtpTokenize(&context, request.c_str(), request.size());
  std::vector<const IL1Atom*> trees;
  for (const IL1Atom* cell = qvparseStatements(&context); cell; cell = il1ListNext(cell))
    trees.push_back(il1ListItem(cell));
  if (context.errorCount != 0 || trees.size() != corpus().size()) {
    state.SkipWithError("a statement did not parse");
  }
  for (const IL1Atom* tree : trees) qvgsqlStatements(&context, tree);
  uint64_t heapBefore = gHeapCalls.load();
  size_t bytes = 0;
  int whole = 1;
  for (const IL1Atom* tree : trees) {
    whole &= qvgsqlStatements(&context, tree);
    bytes += context.sqlTextLength;
  }
  uint64_t heapCalls = gHeapCalls.load() - heapBefore;
  if (!whole) state.SkipWithError("a statement was not written");
  size_t written = 0;
  for (auto _ : state) {
    for (const IL1Atom* tree : trees) benchmark::DoNotOptimize(qvgsqlStatements(&context, tree));
    written += trees.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(written));
  if (QV_BENCH_COUNT_HEAP) {
    state.counters["heap/stmt"] = static_cast<double>(heapCalls) / static_cast<double>(trees.size());
  }
  state.counters["bytes/text"] = static_cast<double>(bytes) / static_cast<double>(trees.size());
  qvgsqlFree(&context);
  qvtpRelease(context.tokenParser);
  il1ReleaseZone(context.il1Zone, nullptr);
}

BENCHMARK_CAPTURE(Parse, insertUpdate, statements)->Name("InsertUpdate/parse")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Generate, insertUpdate, statements)->Name("InsertUpdate/generate")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Parse, admin, adminStatements)->Name("DropWriteStorage/parse")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Generate, admin, adminStatements)->Name("DropWriteStorage/generate")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Parse, set, setStatements)->Name("Set/parse")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Generate, set, setStatements)->Name("Set/generate")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  printf("%zu INSERT and UPDATE statements, %zu DROP, WRITE, EXTRACT and storage statements, %zu SET statements\n",
         statements().size(), adminStatements().size(), setStatements().size());
  return qvbench::Main(argc, argv,
                       {{"statement text vs parse, same statements", "InsertUpdate/generate", "InsertUpdate/parse"},
                        {"statement text vs parse, DROP/WRITE/EXTRACT/storage", "DropWriteStorage/generate",
                         "DropWriteStorage/parse"},
                        {"SET statement text vs parse, same statements", "Set/generate", "Set/parse"}});
}
