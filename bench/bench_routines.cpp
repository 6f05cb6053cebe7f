// A stored routine's life: its text parsed, its tree packed for the
// catalogue, unpacked again and written back as text, for a routine of
// 1,000 body statements and one of 10,000 (IF ... ELSE ... END IF, WHILE with
// a CALL, INSERT, UPDATE and DELETE in turn). The baseline is SQLite
// preparing a trigger whose body holds the same number of INSERT, UPDATE and
// DELETE statements (its parser builds the trigger's step list; nothing is
// run). The growth from 1,000 to 10,000 statements should stay near 10x
// (goal: at most 12x); a third size, 20,000, shows whether the cost per
// statement keeps growing (an algorithm) or levels off (caches). Before the timings, each size is run once on a thread
// whose stack is painted, and the deepest stack use is printed: it must not
// grow with the statement count.
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "BenchMain.h"
#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Atom.h"
#include "QVCommonAlloc.h"
#include "QVExecuteContext.h"
#include "QVGenerateSQL.h"
#include "QVParseStatements.h"
#include "QVTokenParser.h"

namespace {

std::string routineText(int statements) {
  std::string text = "CREATE PROCEDURE P (IN :A INT, OUT :B INT) BEGIN\n";
  for (int i = 0; i < statements; i++) {
    std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: text += "IF :A > " + n + " THEN DELETE FROM T WHERE X = " + n + "; ELSE UPDATE T SET X = " + n +
                      " WHERE Y = 1; END IF;\n"; break;
      case 1: text += "WHILE :A < " + n + " DO CALL Q (:A, " + n + "); END WHILE;\n"; break;
      case 2: text += "INSERT INTO T VALUES (" + n + ", 'x');\n"; break;
      default: text += "UPDATE T SET X = X + " + n + " WHERE Y = " + n + ";\n"; break;
    }
  }
  return text + "END";
}

std::string triggerText(int statements) {
  std::string text = "CREATE TRIGGER tr AFTER INSERT ON t BEGIN\n";
  for (int i = 0; i < statements; i++) {
    std::string n = std::to_string(i);
    switch (i % 3) {
      case 0: text += "DELETE FROM t WHERE x = " + n + ";\n"; break;
      case 1: text += "INSERT INTO t VALUES (" + n + ", 'x');\n"; break;
      default: text += "UPDATE t SET x = x + " + n + " WHERE y = " + n + ";\n"; break;
    }
  }
  return text + "END";
}

// Parse, pack, unpack, write; false when a step fails.
bool lifeOfARoutine(QVExecuteContext* context, const std::string& text) {
  qvtpTokenize(context, text.c_str(), text.size());
  IL1Atom* list = qvparseStatements(context);
  if (!list || context->errorCount != 0) return false;
  const uint8_t* packed = il1PackTree(context, il1ListItem(list));
  IL1Atom* back = il1UnpackStoredTree(context, packed, il1PackedSize(packed));
  int written = back ? qvgsqlStatements(context, back) : 0;
  context->il1Zone = il1ResetZone(context);
  context->il2Zone = il2ResetZone(context);
  return written == 1;
}

struct Context {
  QVExecuteContext context{};
  Context() {
    context.il1Zone = il1AllocZone(0);
    il1SetMark(&context);
    context.il2Zone = il2AllocZone(0);
    il2SetMark(&context);
  }
  ~Context() {
    qvgsqlFree(&context);
    qvtpRelease(context.tokenParser);
    il1ReleaseZone(context.il1Zone, nullptr);
    il2ReleaseZone(context.il2Zone, nullptr);
  }
};

void Routine(benchmark::State& state) {
  const std::string text = routineText(static_cast<int>(state.range(0)));
  Context c;
  for (auto _ : state) {
    if (!lifeOfARoutine(&c.context, text)) {
      state.SkipWithError("the routine did not make the round");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void SQLiteTrigger(benchmark::State& state) {
  const std::string text = triggerText(static_cast<int>(state.range(0)));
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t (x INT, y TEXT)", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &statement, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One step of the round alone, to see which one grows: 0 parse, 1 pack,
// 2 unpack, 3 write.
void Step(benchmark::State& state) {
  const int step = static_cast<int>(state.range(0));
  const std::string text = routineText(static_cast<int>(state.range(1)));
  Context c;
  QVExecuteContext* context = &c.context;
  qvtpTokenize(context, text.c_str(), text.size());
  const IL1Atom* tree = il1ListItem(qvparseStatements(context));
  uint8_t* stored = il2MallocZone(context, il1PackTree(context, tree));
  context->il2Zone = il2ResetZone(context);
  for (auto _ : state) {
    switch (step) {
      case 0:
        qvtpTokenize(context, text.c_str(), text.size());
        benchmark::DoNotOptimize(qvparseStatements(context));
        break;
      case 1: benchmark::DoNotOptimize(il1PackTree(context, tree)); break;
      case 2: benchmark::DoNotOptimize(il1UnpackStoredTree(context, stored, il1PackedSize(stored))); break;
      default: benchmark::DoNotOptimize(qvgsqlStatements(context, tree)); break;
    }
    state.PauseTiming();
    if (step == 0) context->il1Zone = il1ResetZone(context);
    context->il2Zone = il2ResetZone(context);
    state.ResumeTiming();
  }
  QVCommonFree(stored);
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

BENCHMARK(Routine)->Name("Routine")->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(SQLiteTrigger)->Name("SQLiteTrigger")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(Step)->Name("Step")->ArgsProduct({{0, 1, 2, 3}, {1000, 10000}})->Unit(benchmark::kMillisecond);

// The deepest stack use of one round, on a painted stack of its own.
constexpr size_t kStackBytes = 8 << 20;
constexpr unsigned char kPaint = 0xA5;

// The deepest stack use of work, run on a painted stack of its own; 0 when
// work fails.
size_t deepestStackUse(const std::function<bool()>& work) {
  void* stack = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return 0;
  std::memset(stack, kPaint, kStackBytes);
  struct Run {
    const std::function<bool()>* work;
    bool ok;
  } run{&work, false};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, stack, kStackBytes);
  pthread_t thread;
  pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto* r = static_cast<Run*>(argument);
        r->ok = (*r->work)();
        return nullptr;
      },
      &run);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  const auto* bytes = static_cast<const unsigned char*>(stack);
  size_t untouched = 0;
  while (untouched < kStackBytes && bytes[untouched] == kPaint) untouched++;
  munmap(stack, kStackBytes);
  return run.ok ? kStackBytes - untouched : 0;
}

// A request nested beyond the parser's limit is refused; true when it was.
bool refused(const std::string& text) {
  Context c;
  qvtpTokenize(&c.context, text.c_str(), text.size());
  qvparseStatements(&c.context);
  return c.context.errorCount != 0;
}

void printStackUse() {
  for (int statements : {1000, 10000}) {
    const std::string text = routineText(statements);
    size_t used = deepestStackUse([&text] {
      Context c;
      return lifeOfARoutine(&c.context, text);
    });
    printf("deepest stack use, routine of %d statements: %zu bytes\n", statements, used);
  }
  // The parser at its depth limit, for the two ways a request nests.
  std::string ifs;
  for (int i = 0; i < 100000; i++) ifs += "IF A THEN ";
  std::string parentheses = "SELECT " + std::string(100000, '(');
  printf("deepest stack use, 100,000 nested IFs refused: %zu bytes\n", deepestStackUse([&ifs] { return refused(ifs); }));
  printf("deepest stack use, 100,000 nested parentheses refused: %zu bytes\n",
         deepestStackUse([&parentheses] { return refused(parentheses); }));
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Run once the runtime is up (the zones need it), before the timings.
  return qvbench::Main(argc, argv,
                       {{"routine of 1,000 statements vs SQLite trigger", "Routine/1000", "SQLiteTrigger/1000"},
                        {"routine of 10,000 statements vs SQLite trigger", "Routine/10000", "SQLiteTrigger/10000"},
                        {"growth 1,000 -> 10,000 statements (goal at most 12x)", "Routine/10000", "Routine/1000"},
                        {"growth 10,000 -> 20,000 statements (linear: near 1x)", "Routine/20000", "Routine/10000"},
                        {"parse growth per statement", "Step/0/10000", "Step/0/1000"},
                        {"pack growth per statement", "Step/1/10000", "Step/1/1000"},
                        {"unpack growth per statement", "Step/2/10000", "Step/2/1000"},
                        {"write growth per statement", "Step/3/10000", "Step/3/1000"}},
                       printStackUse);
}
