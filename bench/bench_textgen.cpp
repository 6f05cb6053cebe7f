// SQL text generation against parsing, on the same trees: 20,000 literals
// and data types (numbers, strings with quotes, bit strings, dates,
// timestamps, intervals, character and numeric types) are parsed one
// request each (the baseline: tokenize, parse, cut the zone back), and the
// trees of the same texts are written back into the context's SQL text
// buffer through the entry point, as the log writer does per statement. A
// third figure writes hand-built queries (a SELECT with joins, conditions,
// a subquery and a LIMIT, about 300 bytes of text), which the parser of
// this layer cannot read yet. "heap/stmt" counts malloc, calloc and realloc
// calls per written text after the first pass: texts under 512 bytes must
// not allocate at all (not counted in a sanitizer build, whose allocator
// must not be wrapped).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchHeapCalls.h"
#include "BenchMain.h"
#include "IL1Atom.h"
#include "QVDecimal.h"
#include "QVExecuteContext.h"
#include "QVGenerateSQL.h"
#include "QVParseLiterals.h"
#include "QVParseNames.h"
#include "QVTokenParser.h"

using qvbench::gHeapCalls;

namespace {

constexpr size_t kTexts = 20000;

struct Text {
  std::string sql;
  bool type;  // a data type, else a literal
};

const std::vector<Text>& texts() {
  static const std::vector<Text> made = [] {
    std::vector<Text> all;
    char text[160];
    for (size_t i = 0; all.size() < kTexts; i++) {
      bool type = false;
      switch (i % 12) {
        case 0: snprintf(text, sizeof text, "%zu", i * 7919); break;
        case 1: snprintf(text, sizeof text, "%zu.%02zu", i, i % 100); break;
        case 2: snprintf(text, sizeof text, "%zu.5E%zu", i % 1000, i % 20); break;
        case 3: snprintf(text, sizeof text, "'name %zu of O''Brien''s list'", i); break;
        case 4: snprintf(text, sizeof text, "X'%06zX'", i & 0xFFFFFF); break;
        case 5: snprintf(text, sizeof text, "DATE '20%02zu-02-28'", i % 100); break;
        case 6: snprintf(text, sizeof text, "TIMESTAMP '2001-01-02 %02zu:00:00.5'", i % 24); break;
        case 7: snprintf(text, sizeof text, "INTERVAL -'%02zu:30:00.000000' HOUR TO SECOND", i % 24); break;
        case 8: snprintf(text, sizeof text, "_latin1 'abc%zu'", i); break;
        case 9:
          snprintf(text, sizeof text, "DECIMAL(%zu, 2)", 3 + i % 30);
          type = true;
          break;
        case 10:
          snprintf(text, sizeof text, "CHAR(%zu) CHARACTER SET latin1", 1 + i % 200);
          type = true;
          break;
        default:
          snprintf(text, sizeof text, "INTERVAL DAY(%zu) TO SECOND(3)", 2 + i % 9);
          type = true;
          break;
      }
      all.push_back({text, type});
    }
    return all;
  }();
  return made;
}

IL1Atom* parseOne(QVExecuteContext* context, bool type) {
  return type ? qvparseDataType(context) : qvparseLiteralPrimary(context);
}

void write(QVExecuteContext* context, const IL1Atom* node) {
  if (il1Kind(node) == 93) {
    qvgsqlReset(context);
    qvgsqlDataType(context, node);
    qvgsqlPutChar(context, '\0');
  } else {
    qvgsqlValueExpression(context, node);
  }
}

void Parse(benchmark::State& state) {
  QVExecuteContext context{};
  context.il1Zone = il1AllocZone(0);
  il1SetMark(&context);
  size_t parsed = 0;
  for (auto _ : state) {
    for (const Text& text : texts()) {
      qvtpTokenize(&context, text.sql.c_str(), text.sql.size());
      benchmark::DoNotOptimize(parseOne(&context, text.type));
      context.il1Zone = il1ResetZone(&context);
    }
    parsed += texts().size();
  }
  if (context.errorCount != 0) state.SkipWithError("a text did not parse");
  state.SetItemsProcessed(static_cast<int64_t>(parsed));
  qvtpRelease(context.tokenParser);
  il1ReleaseZone(context.il1Zone, nullptr);
}

// Writes every tree once per pass. The first text allocates the buffer's
// first block; a counted pass after it must make no heap call.
void writeAll(benchmark::State& state, QVExecuteContext* context, const std::vector<IL1Atom*>& trees) {
  for (const IL1Atom* tree : trees) write(context, tree);
  uint64_t heapBefore = gHeapCalls.load();
  size_t bytes = 0;
  for (const IL1Atom* tree : trees) {
    write(context, tree);
    bytes += context->sqlTextLength;
  }
  uint64_t heapCalls = gHeapCalls.load() - heapBefore;
  size_t written = 0;
  for (auto _ : state) {
    for (const IL1Atom* tree : trees) write(context, tree);
    written += trees.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(written));
  if (QV_BENCH_COUNT_HEAP) {
    state.counters["heap/stmt"] = static_cast<double>(heapCalls) / static_cast<double>(trees.size());
  }
  state.counters["bytes/text"] = static_cast<double>(bytes) / static_cast<double>(trees.size());
  state.counters["capacity"] = context->sqlTextCapacity;
}

// The trees of all texts, parsed from one request so that their token texts
// stay alive while they are written.
void Generate(benchmark::State& state) {
  QVExecuteContext context{};
  context.il1Zone = il1AllocZone(0);
  std::string request;
  for (const Text& text : texts()) request += text.sql + " , ";
  qvtpTokenize(&context, request.c_str(), request.size());
  std::vector<IL1Atom*> trees;
  for (const Text& text : texts()) {
    trees.push_back(parseOne(&context, text.type));
    qvtpAcceptToken(&context, QVTK_COMMA);
  }
  if (context.errorCount != 0) state.SkipWithError("a text did not parse");
  writeAll(state, &context, trees);
  qvgsqlFree(&context);
  qvtpRelease(context.tokenParser);
  il1ReleaseZone(context.il1Zone, nullptr);
}

IL1Atom* column(QVExecuteContext* c, const char* table, const char* name) {
  return il1Make2(c, 170, il1Make3(c, 84, nullptr, nullptr, il1MakeIdentifier(c, nullptr, table)),
                  il1MakeIdentifier(c, nullptr, name));
}

IL1Atom* integer(QVExecuteContext* c, const char* digits) {
  QVDecimal value;
  qvdecConvertFromString(&value, digits, nullptr);
  return il1MakeValueLiteral(c, 4, 8, static_cast<int32_t>(std::strlen(digits)), &value);
}

IL1Atom* one(QVExecuteContext* c, IL1Atom* item) { return il1MakeList(c, item); }

IL1Atom* two(QVExecuteContext* c, IL1Atom* first, IL1Atom* second) {
  IL1Atom* head = il1MakeList(c, first);
  il1SetNext(head, il1MakeList(c, second));
  return head;
}

IL1Atom* table(QVExecuteContext* c, const char* name, const char* correlation) {
  return il1Make3(c, 163, il1Make3(c, 84, nullptr, il1MakeIdentifier(c, nullptr, "sales"),
                                   il1MakeIdentifier(c, nullptr, name)),
                  il1MakeIdentifier(c, nullptr, correlation), nullptr);
}

IL1Atom* select(QVExecuteContext* c, IL1Atom* items, IL1Atom* from, IL1Atom* where) {
  IL1Atom* node = il1MakeN(c, 166, 9);
  il1SetFirstSlot(node, 61);
  il1SetChild(node, 2, items);
  il1SetChild(node, 3, from);
  il1SetChild(node, 4, where);
  return node;
}

// SELECT o.id, o.total * 1.2 AS gross FROM sales.orders AS o LEFT JOIN
// sales.customers AS c ON o.customer = c.id WHERE o.total - -5 > 100 AND
// NOT (c.region = 'north' OR c.region = 'O''Hara') AND o.id = (SELECT ...)
// LIMIT 0,10
IL1Atom* query(QVExecuteContext* c) {
  IL1Atom* items = two(c, il1Make2(c, 169, column(c, "o", "id"), nullptr),
                       il1Make2(c, 169, il1Make3(c, 41, -1, column(c, "o", "total"), integer(c, "12")),
                                il1MakeIdentifier(c, nullptr, "gross")));
  IL1Atom* join = il1Make6(c, 158, 60, table(c, "orders", "o"), 1, table(c, "customers", "c"),
                           il1Make3(c, 51, -1, one(c, column(c, "o", "customer")), one(c, column(c, "c", "id"))),
                           nullptr);
  IL1Atom* region = il1Make3(c, 44, -1,
                             il1Make3(c, 51, -1, one(c, column(c, "c", "region")),
                                      one(c, il1Make2(c, 8, 9, il1MakeString(c, nullptr, "north")))),
                             il1Make3(c, 51, -1, one(c, column(c, "c", "region")),
                                      one(c, il1Make2(c, 8, 9, il1MakeString(c, nullptr, "O'Hara")))));
  IL1Atom* sub = select(c, one(c, il1Make2(c, 169, il1Make3(c, 71, -1, 8, column(c, "x", "id")), nullptr)),
                        one(c, table(c, "orders", "x")), nullptr);
  IL1Atom* where = il1Make3(
      c, 43, -1,
      il1Make3(c, 43, -1,
               il1Make3(c, 48, -1,
                        one(c, il1Make3(c, 40, -1, column(c, "o", "total"), il1Make2(c, 126, -1, integer(c, "5")))),
                        one(c, integer(c, "100"))),
               il1Make2(c, 45, -1, region)),
      il1Make3(c, 51, -1, one(c, column(c, "o", "id")), one(c, sub)));
  IL1Atom* node = select(c, items, one(c, il1Make3(c, 163, join, nullptr, nullptr)), where);
  il1SetChild(node, 8, two(c, integer(c, "0"), integer(c, "10")));
  return node;
}

void GenerateQueries(benchmark::State& state) {
  QVExecuteContext context{};
  context.il1Zone = il1AllocZone(0);
  // Few trees, hot in the cache as a statement's tree is when it is logged.
  std::vector<IL1Atom*> trees(64);
  for (IL1Atom*& tree : trees) tree = query(&context);
  writeAll(state, &context, trees);
  qvgsqlFree(&context);
  il1ReleaseZone(context.il1Zone, nullptr);
}

BENCHMARK(Parse)->Name("Literals+types/parse")->Unit(benchmark::kMillisecond);
BENCHMARK(Generate)->Name("Literals+types/generate")->Unit(benchmark::kMillisecond);
BENCHMARK(GenerateQueries)->Name("Queries/generate")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  printf("%zu literal and type texts\n", texts().size());
  return qvbench::Main(argc, argv,
                       {{"generation vs parse, same trees", "Literals+types/generate", "Literals+types/parse"}});
}
