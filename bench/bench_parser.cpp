// SELECT statements through the SQL language layer against SQLite preparing
// the same texts. The statements are distinct SELECTs of varied shape
// (conditions, arithmetic, BETWEEN, IN lists and subqueries, LIKE, CASE,
// functions, joins, grouping, set operations, limits) over four tables that
// exist in SQLite's in-memory database, so SQLite prepares every one of them.
//
// Sides, each one pass over all statements per round:
//   parse           tokenize and parse one request, cut the tree's zone back
//   parse+generate  the same, then write the tree's query back as SQL text
//   sqlite          sqlite3_prepare_v2 + sqlite3_finalize; SQLite also
//                   resolves every name against its schema and builds a
//                   program, which our parse does not
//   alter parse+generate  a mixed corpus of ALTER, GRANT and REVOKE
//                   statements read and written back as statement text;
//                   its baseline is the SELECT corpus's parse+generate
//                   rate of the same run, per byte of statement text
// Rounds interleave the sides in turn (the order rotates), each pass is
// timed in CPU time of this thread, and the median pass stands for a side.
// The machine's load average is printed beside the figures.
//
// Before timing, every statement is checked: it parses without error, its
// written text reads back as the same text, and SQLite prepares it.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVExecuteContext.h"
#include "QVGenerateSQL.h"
#include "QVParseExpressions.h"
#include "QVParseStatements.h"
#include "QVTokenParser.h"
#include "BenchTiming.h"

namespace {

using namespace std::string_literals;

constexpr size_t kStatements = 12000;
constexpr int kRounds = 11;

const char* const kTables[] = {"t1", "t2", "t3", "t4"};
const char* const kColumns[] = {"a", "b", "c", "d", "e"};

class Maker {
 public:
  explicit Maker(uint32_t seed) : random_(seed) {}

  std::string statement() {
    switch (below(10)) {
      case 0: return "SELECT "s + items() + " FROM " + table() + " WHERE " + condition(2);
      case 1: return "SELECT DISTINCT "s + column() + ", " + column() + " FROM " + table() + " WHERE " + condition(1);
      case 2: {
        const std::string t = table(), u = other(t);
        return "SELECT "s + t + "." + column() + ", " + u + "." + column() + " FROM " + t + " JOIN " + u + " ON " + t +
               "." + column() + " = " + u + "." + column() + " WHERE " + t + "." + column() + " > " + number();
      }
      case 3: {
        const std::string c = column();
        return "SELECT "s + c + ", COUNT(*), SUM(" + column() + ") FROM " + table() + " GROUP BY " + c +
               " HAVING COUNT(*) > " + number();
      }
      case 4:
        return "SELECT "s + column() + " FROM " + table() + " WHERE " + column() + " IN (SELECT " + column() +
               " FROM " + table() + " WHERE " + condition(1) + ")";
      case 5:
        return "SELECT "s + column() + " FROM " + table() + " WHERE " + condition(1) + " UNION SELECT " + column() +
               " FROM " + table() + " WHERE " + condition(1);
      case 6:
        return "SELECT CASE WHEN "s + condition(1) + " THEN " + value() + " ELSE " + value() + " END AS x, " +
               value() + " FROM " + table() + " WHERE " + condition(1);
      case 7:
        return "SELECT * FROM "s + table() + " WHERE EXISTS (SELECT * FROM " + table() + " WHERE " + condition(2) +
               ")";
      case 8: return "SELECT "s + items() + " FROM " + table() + " WHERE " + condition(3) + " LIMIT " + number();
      default: return "SELECT "s + value() + ", " + value() + " FROM " + table() + " AS q WHERE " + condition(2);
    }
  }

 private:
  size_t below(size_t n) { return static_cast<size_t>(random_() % n); }
  std::string table() { return kTables[below(4)]; }
  std::string other(const std::string& t) {
    std::string u;
    do u = table();
    while (u == t);
    return u;
  }
  std::string column() { return kColumns[below(5)]; }
  std::string number() { return std::to_string(below(1000)); }
  std::string text() {
    std::string quoted(1, '\'');
    quoted += static_cast<char>('a' + below(26));
    quoted += std::to_string(below(99));
    return quoted += "%'";
  }
  std::string items() {
    std::string list = value();
    for (size_t n = below(3); n > 0; n--) list += ", " + value();
    return list;
  }
  std::string value() {
    switch (below(9)) {
      case 0: return column() + " + " + number();
      case 1: return column() + " * " + column() + " - " + number();
      case 2: return "("s + column() + " + " + number() + ") * " + column();
      case 3: return "UPPER("s + column() + ")";
      case 4: return "COALESCE("s + column() + ", " + number() + ")";
      case 5: return "ABS("s + column() + " - " + number() + ")";
      case 6: return "CAST("s + column() + " AS INTEGER)";
      case 7: return number() + "." + std::to_string(below(100));
      default: return column();
    }
  }
  std::string predicate() {
    switch (below(9)) {
      case 0: return column() + " = " + number();
      case 1: return column() + " < " + column() + " + " + column() + " - " + number();
      case 2: return column() + " BETWEEN " + number() + " AND " + number();
      case 3: return column() + " IN (" + number() + ", " + number() + ", " + number() + ")";
      case 4: return column() + " LIKE " + text();
      case 5: return column() + " IS NULL";
      case 6: return column() + " IS NOT NULL";
      case 7: return "NOT "s + column() + " >= " + value();
      default: return column() + " <> " + value();
    }
  }
  std::string condition(int terms) {
    std::string c = predicate();
    for (int i = 1; i < terms; i++) c += (below(3) == 0 ? " OR " : " AND ") + predicate();
    return c;
  }

  // ALTER, GRANT and REVOKE in their common forms.
 public:
  std::string alteration() {
    const std::string t = table(), c = column();
    switch (below(16)) {
      case 0: return "ALTER TABLE "s + t + " ADD COLUMN x" + number() + " VARCHAR(" + number() + ") DEFAULT 'v' NOT NULL";
      case 1: return "ALTER TABLE "s + t + " ADD CONSTRAINT k" + number() + " CHECK (" + condition(2) + ")";
      case 2: return "ALTER TABLE "s + t + " DROP COLUMN " + c + (below(2) ? " CASCADE" : " RESTRICT");
      case 3: return "ALTER TABLE "s + t + " ALTER COLUMN " + c + " SET DEFAULT " + number();
      case 4: return "ALTER TABLE "s + t + " SET CACHE(" + number() + ",," + number() + ")";
      case 5: return "ALTER TABLE "s + t + " SET DEFAULT PRIVILEGES (USER = SELECT + UPDATE, GROUP = SELECT, * = " +
                     (below(2) ? "*" : "SELECT") + ") USER u" + number();
      case 6: return "ALTER TABLE "s + t + " ADD INDEX i" + number() + " ON " + c + " TYPE IN " + column() +
                     " STOP WORDS IN s.w.c CACHE(1,2," + number() + ")";
      case 7: return "ALTER COLUMN s.t"s + number() + "." + c + " TO VARCHAR(" + number() + ") COLLATE k";
      case 8: return "ALTER DOMAIN d"s + number() + " SET DEFAULT " + number();
      case 9: return "ALTER TABLE "s + t + " SET ENCRYPTION CCSC KEY 'k" + number() + "'";
      case 10: return "ALTER USER u"s + number() + " SET DEFAULT GROUP g" + number();
      case 11: return "ALTER TABLE "s + t + " ADD UNIQUE (" + c + ", x" + number() + ")";
      case 12: return "GRANT SELECT ("s + c + ", " + otherColumn(c) + "), UPDATE, INSERT ON TABLE " + t + " TO u" + number() +
                      ", PUBLIC WITH GRANT OPTION";
      case 13: return "GRANT EXECUTE ON FUNCTION f"s + number() + " (INTEGER, VARCHAR(" + number() + ")) TO u" + number();
      case 14: return "REVOKE GRANT OPTION FOR DELETE, REFERENCES ("s + c + ") ON " + t + " FROM u" + number() +
                      " CASCADE";
      default: return "REVOKE USAGE ON DOMAIN s.d"s + number() + " FROM PUBLIC RESTRICT";
    }
  }

 private:
  std::string otherColumn(const std::string& c) {
    std::string d;
    do d = column();
    while (d == c);
    return d;
  }

  std::mt19937 random_;
};

sqlite3* openDatabase() {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return nullptr;
  for (const char* t : kTables) {
    const std::string create = std::string("CREATE TABLE ") + t + " (a INTEGER, b INTEGER, c TEXT, d REAL, e INTEGER)";
    if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return nullptr;
  }
  return db;
}

using qvbench::median;
constexpr auto threadSeconds = &qvbench::threadCpuSeconds;

struct Ours {
  QVExecuteContext context{};
  ~Ours() {
    qvgsqlFree(&context);
    qvtpRelease(context.tokenParser);
    il1ReleaseZone(context.il1Zone, nullptr);
  }
  IL1Atom* parse(const std::string& text) {
    qvtpTokenize(&context, text.c_str(), text.size());
    return qvparseStatements(&context);
  }
  void cut() { context.il1Zone = il1ResetZone(&context); }
  // The statements' text, for trees of any statement kind.
  int generateStatements(const IL1Atom* list) { return qvgsqlStatements(&context, list); }
  // The SQL text of a statement list of one SELECT statement: its query
  // expression (statements of that kind get no text of their own yet).
  int generate(const IL1Atom* list) {
    const IL1Atom* statement = list ? il1ListItem(list) : nullptr;
    if (il1Kind(statement) != QVNODE_SELECT_MULTIPLE_ROWS || il1WordCount(statement) < 3) return 0;
    return qvgsqlQueryExpression(&context, il1Child(statement, 1));
  }
};

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  KSDebug();
  sqlite3* db = openDatabase();
  if (!db) {
    fprintf(stderr, "SQLite's database could not be made\n");
    return 1;
  }
  // Distinct statements that both sides take, and whose written text reads
  // back as itself.
  Ours ours;
  std::vector<std::string> texts;
  std::set<std::string> seen;
  size_t refusedByUs = 0, refusedBySqlite = 0, notReadBack = 0;
  Maker maker(20261214);
  for (size_t tries = 0; texts.size() < kStatements && tries < 20 * kStatements; tries++) {
    std::string text = maker.statement();
    if (!seen.insert(text).second) continue;
    sqlite3_stmt* statement = nullptr;
    const bool sqliteTakes =
        sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &statement, nullptr) == SQLITE_OK;
    sqlite3_finalize(statement);
    const int32_t errors = ours.context.errorCount;
    IL1Atom* tree = ours.parse(text);
    const bool weTake = ours.context.errorCount == errors && tree;
    bool readsBack = false;
    if (weTake && ours.generate(tree) == 1) {
      const std::string written(ours.context.sqlText);
      ours.cut();
      IL1Atom* again = ours.parse(written);
      readsBack = ours.context.errorCount == errors && ours.generate(again) == 1 &&
                  written == ours.context.sqlText;
    }
    ours.cut();
    ours.context.errorCount = errors;
    refusedByUs += !weTake;
    refusedBySqlite += !sqliteTakes;
    notReadBack += weTake && !readsBack;
    if (weTake && sqliteTakes && readsBack) texts.push_back(std::move(text));
  }
  printf("%zu distinct SELECT statements (of %zu made: %zu refused by our parser, %zu by SQLite, %zu whose "
         "written text did not read back as itself)\n",
         texts.size(), seen.size(), refusedByUs, refusedBySqlite, notReadBack);
  for (size_t i = 0; i < 2 && i < texts.size(); i++) {
    IL1Atom* tree = ours.parse(texts[i]);
    ours.generate(tree);
    printf("  e.g. %s\n    written %s\n", texts[i].c_str(), ours.context.sqlText);
    ours.cut();
  }
  if (texts.size() < 10000) {
    fprintf(stderr, "too few statements\n");
    return 1;
  }

  // The ALTER, GRANT and REVOKE corpus: distinct statements that parse
  // without error and whose written text reads back as itself.
  std::vector<std::string> alterations;
  size_t alterationsRefused = 0;
  for (size_t tries = 0; alterations.size() < kStatements && tries < 20 * kStatements; tries++) {
    std::string text = maker.alteration();
    if (!seen.insert(text).second) continue;
    const int32_t errors = ours.context.errorCount;
    IL1Atom* tree = ours.parse(text);
    bool readsBack = false;
    if (ours.context.errorCount == errors && tree && ours.generateStatements(tree) == 1) {
      const std::string written(ours.context.sqlText);
      ours.cut();
      IL1Atom* again = ours.parse(written);
      readsBack = ours.context.errorCount == errors && ours.generateStatements(again) == 1 &&
                  written == ours.context.sqlText;
    }
    ours.cut();
    ours.context.errorCount = errors;
    if (readsBack) {
      alterations.push_back(std::move(text));
    } else {
      alterationsRefused++;
    }
  }
  printf("%zu distinct ALTER, GRANT and REVOKE statements (%zu refused or not read back)\n", alterations.size(),
         alterationsRefused);
  if (alterations.size() < 5000 || alterationsRefused != 0) {
    fprintf(stderr, "the ALTER corpus does not read back\n");
    return 1;
  }
  auto bytes = [](const std::vector<std::string>& corpus) {
    size_t n = 0;
    for (const std::string& text : corpus) n += text.size();
    return static_cast<double>(n);
  };
  const double selectBytes = bytes(texts), alterBytes = bytes(alterations);

  enum Side { kParse, kParseGenerate, kSqlite, kAlter, kSides };
  const char* const names[kSides] = {"parse", "parse+generate", "sqlite prepare+finalize", "alter parse+generate"};
  auto pass = [&](Side side) {
    const double start = threadSeconds();
    if (side == kAlter) {
      for (const std::string& text : alterations) {
        ours.generateStatements(ours.parse(text));
        ours.cut();
      }
      return (threadSeconds() - start) * 1e9 / static_cast<double>(alterations.size());
    }
    if (side == kSqlite) {
      for (const std::string& text : texts) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &statement, nullptr);
        sqlite3_finalize(statement);
      }
    } else {
      for (const std::string& text : texts) {
        IL1Atom* tree = ours.parse(text);
        if (side == kParseGenerate) ours.generate(tree);
        ours.cut();
      }
    }
    return (threadSeconds() - start) * 1e9 / static_cast<double>(texts.size());
  };
  for (int side = 0; side < kSides; side++) pass(static_cast<Side>(side));  // warm up
  std::vector<double> perStatement[kSides];
  for (int round = 0; round < kRounds; round++) {
    for (int i = 0; i < kSides; i++) {
      const auto side = static_cast<Side>((round + i) % kSides);
      perStatement[side].push_back(pass(side));
    }
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  const double sqlite = median(perStatement[kSqlite]);
  printf("CPU time per statement, median of %d interleaved passes (load average %.2f %.2f %.2f):\n", kRounds, load[0],
         load[1], load[2]);
  for (int side = 0; side < kAlter; side++) {
    const double ns = median(perStatement[side]);
    printf("  %-26s %8.0f ns", names[side], ns);
    if (side != kSqlite) printf("   baseline sqlite %8.0f ns   ratio %.2fx", sqlite, ns / sqlite);
    printf("\n");
  }
  printf("(parse: tokenize and parse, no names resolved; sqlite: prepare_v2 + finalize, which also resolves names "
         "against the schema and builds a program)\n");
  const double selectPerByte = median(perStatement[kParseGenerate]) * static_cast<double>(texts.size()) / selectBytes;
  const double alterPerByte = median(perStatement[kAlter]) * static_cast<double>(alterations.size()) / alterBytes;
  printf("  %-26s %8.0f ns   %.2f ns/byte   baseline SELECT parse+generate %.2f ns/byte   ratio %.2fx\n",
         names[kAlter], median(perStatement[kAlter]), alterPerByte, selectPerByte, alterPerByte / selectPerByte);
  printf("(alter: ALTER, GRANT and REVOKE read and written back as statement text, %.0f bytes each on average; "
         "SELECT: %.0f bytes each)\n",
         alterBytes / static_cast<double>(alterations.size()), selectBytes / static_cast<double>(texts.size()));
  if (ours.context.errorCount != 0) printf("warning: %d parse errors while timing\n", ours.context.errorCount);
  sqlite3_close(db);
  return 0;
}
