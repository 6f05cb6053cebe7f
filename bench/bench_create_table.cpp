// Wide CREATE TABLE statements read and written back, against SQLite
// preparing the same 1,000-column statement.
//
// Sides, each one statement per pass:
//   ours 1,000      tokenize and parse the 1,000-column CREATE TABLE, write
//                   it back as SQL text (qvgsqlStatements), cut the zone back
//   ours 10,000     the same with 10,000 columns (SQLite refuses more than
//                   2,000 columns, so it has no side here)
//   kept 1,000, kept 10,000
//                   the same two with the text buffer kept from the pass
//                   before, as a session keeps it between statements: the
//                   work without the growth, whose large blocks are fresh
//                   pages from the system each time
//   sqlite 1,000    sqlite3_prepare_v2 + sqlite3_finalize of the 1,000-column
//                   text; SQLite checks the definition and builds a program
// Rounds interleave the sides (the order rotates); each pass is timed in CPU
// time of this thread and the median stands for a side. Goals: ours 1,000
// at or below SQLite, and 10,000 columns at most 12 times 1,000 (linear).
// The text buffer's growth is shown: it doubles from 512 bytes, once per
// doubling, so a text of n bytes costs O(n) copying in all.
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "IL1Atom.h"
#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVExecuteContext.h"
#include "QVGenerateSQL.h"
#include "QVParseStatements.h"
#include "QVTokenParser.h"

namespace {

constexpr int kRounds = 15;

std::string createTable(int columns) {
  static const char* const kTypes[] = {"INTEGER NOT NULL", "VARCHAR(20) DEFAULT 'x'", "DECIMAL(10,2)", "REAL",
                                       "INTEGER DEFAULT 0"};
  std::string text = "CREATE TABLE wide (";
  for (int i = 0; i < columns; i++) {
    text += 'c';
    text += std::to_string(i);
    text += ' ';
    text += kTypes[i % 5];
    text += ", ";
  }
  return text + "PRIMARY KEY (c0))";
}

struct Ours {
  QVExecuteContext context{};
  ~Ours() {
    qvgsqlFree(&context);
    qvtpRelease(context.tokenParser);
    il1ReleaseZone(context.il1Zone, nullptr);
  }
  // 1 when the text parsed without error and was written back.
  int run(const std::string& text) {
    qvtpTokenize(&context, text.c_str(), text.size());
    const int32_t errors = context.errorCount;
    IL1Atom* list = qvparseStatements(&context);
    int written = context.errorCount == errors && list ? qvgsqlStatements(&context, list) : 0;
    context.il1Zone = il1ResetZone(&context);
    return written;
  }
};

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  KSDebug();
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  const std::string narrow = createTable(1000);
  const std::string wide = createTable(10000);

  Ours ours;
  for (const std::string* text : {&narrow, &wide}) {
    if (ours.run(*text) != 1) {
      fprintf(stderr, "our parser or writer refused a %zu-byte CREATE TABLE\n", text->size());
      return 1;
    }
    printf("%zu bytes read, %u bytes written, text buffer %u bytes\n", text->size(), ours.context.sqlTextLength,
           ours.context.sqlTextCapacity);
    // A new buffer for the next, so each shows its own growth from 512.
    qvgsqlFree(&ours.context);
  }
  sqlite3_stmt* check = nullptr;
  if (sqlite3_prepare_v2(db, narrow.c_str(), static_cast<int>(narrow.size()), &check, nullptr) != SQLITE_OK) {
    fprintf(stderr, "SQLite refused the statement: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_finalize(check);

  enum Side { kOurs1000, kOurs10000, kSqlite1000, kKept1000, kKept10000, kSides };
  const char* const names[kSides] = {"ours 1,000 columns", "ours 10,000 columns", "sqlite 1,000 columns",
                                     "kept 1,000 columns", "kept 10,000 columns"};
  // Separate contexts, so the kept sides keep their own grown buffers.
  Ours kept1000, kept10000;
  auto pass = [&](Side side) {
    const double start = qvbench::threadCpuSeconds();
    if (side == kKept1000 || side == kKept10000) {
      (side == kKept1000 ? kept1000 : kept10000).run(side == kKept1000 ? narrow : wide);
    } else if (side == kSqlite1000) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db, narrow.c_str(), static_cast<int>(narrow.size()), &statement, nullptr);
      sqlite3_finalize(statement);
    } else {
      // Each statement starts from the 512-byte buffer a context keeps, so
      // the whole growth sequence is timed.
      qvgsqlFree(&ours.context);
      ours.run(side == kOurs1000 ? narrow : wide);
    }
    return (qvbench::threadCpuSeconds() - start) * 1e6;
  };
  for (int side = 0; side < kSides; side++) pass(static_cast<Side>(side));  // warm up
  std::vector<double> micros[kSides];
  for (int round = 0; round < kRounds; round++) {
    for (int i = 0; i < kSides; i++) {
      const auto side = static_cast<Side>((round + i) % kSides);
      micros[side].push_back(pass(side));
    }
  }
  const double ours1000 = qvbench::median(micros[kOurs1000]);
  const double ours10000 = qvbench::median(micros[kOurs10000]);
  const double sqlite = qvbench::median(micros[kSqlite1000]);
  printf("CPU time per statement, median of %d interleaved passes (load %s):\n", kRounds,
         qvbench::machineLoad().c_str());
  printf("  %-22s %10.0f us   baseline sqlite %10.0f us   ratio %.2fx (goal at most 1x)\n", names[kOurs1000],
         ours1000, sqlite, ours1000 / sqlite);
  printf("  %-22s %10.0f us   baseline ours 1,000 %6.0f us   ratio %.2fx (goal at most 12x)\n", names[kOurs10000],
         ours10000, ours1000, ours10000 / ours1000);
  printf("  %-22s %10.0f us\n", names[kSqlite1000], sqlite);
  const double kept1000Us = qvbench::median(micros[kKept1000]);
  const double kept10000Us = qvbench::median(micros[kKept10000]);
  printf("  %-22s %10.0f us   baseline sqlite %10.0f us   ratio %.2fx\n", names[kKept1000], kept1000Us, sqlite,
         kept1000Us / sqlite);
  printf("  %-22s %10.0f us   baseline kept 1,000 %6.0f us   ratio %.2fx\n", names[kKept10000], kept10000Us,
         kept1000Us, kept10000Us / kept1000Us);
  printf("(ours: tokenize, parse, write the text back; sqlite: prepare_v2 + finalize, which checks the definition "
         "and builds its program)\n");
  sqlite3_close(db);
  return 0;
}
