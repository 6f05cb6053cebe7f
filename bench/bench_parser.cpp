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
// Rounds interleave the sides in turn (the order rotates), each pass is
// timed in CPU time of this thread, and the median pass stands for a side.
// The machine's load average is printed beside the figures.
//
// Before timing, every statement is checked: it parses without error, its
// written text reads back as the same text, and SQLite prepares it.
//
// Three more corpora -- DROP, WRITE, EXTRACT and storage statements
// (devices, partitions, disk zones, backups); ALTER, GRANT and REVOKE; every
// SET form -- are parsed and written by the same two sides in the same
// rounds, and their cost per byte of text is set beside the SELECT corpus's:
// these statements have no SQLite counterpart.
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
#include "BenchSetStatements.h"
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

// DROP, WRITE, EXTRACT and storage statements of varied shape.
std::string adminStatement(size_t i) {
  const std::string n = std::to_string(i);
  switch (i % 12) {
    case 0: return "DROP TABLE s" + n + ".t" + n + " CASCADE";
    case 1: return "EXTRACT TABLE t" + n + " WITH SIZE";
    case 2: return "WRITE TABLE SELECT a, b FROM t" + n + " WHERE a > " + n + " TO 'Oracle' OUTPUT('t" + n + ".sql')";
    case 3: return "ADD DEVICE d" + n + " PATH '/srv/qv/d" + n + ".dat' SIZE " + n + "000";
    case 4: return "CREATE PARTITION p" + n + " ON DEVICE d" + n + " BASE " + n + " SIZE 4096";
    case 5: return "CREATE DISK ZONE z" + n + " WITH PARTITION p" + n + ", q" + n;
    case 6: return "DROP DISK ZONE z" + n + " RESTRICT";
    case 7: return "WRITE BACKUP TO '/backup/b" + n + "' COMPRESSED";
    case 8: return "EXTRACT FUNCTION f" + n + " (INTEGER, CHARACTER(12))";
    case 9: return "WRITE USER u" + n + ", v" + n + " TO 'Sybase' OUTPUT('users" + n + ".sql')";
    case 10: return "DROP SCHEMA cat.s" + n + " RESTRICT";
    default: return "EXTRACT SCHEMA cat.s" + n;
  }
}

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
  // The SQL text of a statement list of one SELECT statement: its query
  // expression (statements of that kind get no text of their own yet).
  int generate(const IL1Atom* list) {
    const IL1Atom* statement = list ? il1ListItem(list) : nullptr;
    if (il1Kind(statement) != QVNODE_SELECT_MULTIPLE_ROWS || il1WordCount(statement) < 3) return 0;
    return qvgsqlQueryExpression(&context, il1Child(statement, 1));
  }
  int generateStatements(const IL1Atom* list) { return qvgsqlStatements(&context, list); }
  // Whether text parses without error (taken) and its text, written by
  // write, reads back as the same text.
  bool readsBack(const std::string& text, int (Ours::*write)(const IL1Atom*), bool* taken) {
    const int32_t errors = context.errorCount;
    IL1Atom* tree = parse(text);
    *taken = context.errorCount == errors && tree;
    bool same = false;
    if (*taken && (this->*write)(tree) == 1) {
      const std::string written(context.sqlText);
      cut();
      IL1Atom* again = parse(written);
      same = context.errorCount == errors && (this->*write)(again) == 1 && written == context.sqlText;
    }
    cut();
    context.errorCount = errors;
    return same;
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
    bool weTake;
    const bool readsBack = ours.readsBack(text, &Ours::generate, &weTake);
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

  // The other corpora: each statement parses and its text reads back as
  // itself.
  struct Corpus {
    const char* name;
    std::vector<std::string> texts;
  };
  std::vector<Corpus> corpora = {{"DROP/WRITE/EXTRACT/storage", {}}, {"ALTER/GRANT/REVOKE", {}}, {"SET", {}}};
  for (size_t i = 0; corpora[0].texts.size() < kStatements; i++) corpora[0].texts.push_back(adminStatement(i));
  for (size_t tries = 0; corpora[1].texts.size() < kStatements && tries < 20 * kStatements; tries++) {
    std::string text = maker.alteration();
    if (seen.insert(text).second) corpora[1].texts.push_back(std::move(text));
  }
  for (size_t i = 0; corpora[2].texts.size() < kStatements; i++) corpora[2].texts.push_back(qvbench::setStatement(i));
  for (const Corpus& corpus : corpora) {
    for (const std::string& text : corpus.texts) {
      bool taken;
      if (!ours.readsBack(text, &Ours::generateStatements, &taken)) {
        fprintf(stderr, "did not read back as itself: %s\n", text.c_str());
        return 1;
      }
    }
  }
  auto bytesPerStatement = [](const std::vector<std::string>& corpus) {
    size_t bytes = 0;
    for (const std::string& text : corpus) bytes += text.size();
    return static_cast<double>(bytes) / static_cast<double>(corpus.size());
  };

  // Sides 0-2 time the SELECT corpus; then a parse and a parse+generate
  // side for each other corpus.
  enum Side { kParse, kParseGenerate, kSqlite, kFirstCorpusSide };
  const int sides = kFirstCorpusSide + 2 * static_cast<int>(corpora.size());
  const char* const names[kFirstCorpusSide] = {"parse", "parse+generate", "sqlite prepare+finalize"};
  auto pass = [&](int side) {
    const double start = threadSeconds();
    if (side >= kFirstCorpusSide) {
      const Corpus& corpus = corpora[(side - kFirstCorpusSide) / 2];
      const bool generate = (side - kFirstCorpusSide) % 2 == 1;
      for (const std::string& text : corpus.texts) {
        IL1Atom* tree = ours.parse(text);
        if (generate) ours.generateStatements(tree);
        ours.cut();
      }
      return (threadSeconds() - start) * 1e9 / static_cast<double>(corpus.texts.size());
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
  for (int side = 0; side < sides; side++) pass(side);  // warm up
  std::vector<std::vector<double>> perStatement(sides);
  for (int round = 0; round < kRounds; round++) {
    for (int i = 0; i < sides; i++) {
      const int side = (round + i) % sides;
      perStatement[side].push_back(pass(side));
    }
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  const double sqlite = median(perStatement[kSqlite]);
  printf("CPU time per statement, median of %d interleaved passes (load average %.2f %.2f %.2f):\n", kRounds, load[0],
         load[1], load[2]);
  for (int side = kParse; side <= kSqlite; side++) {
    const double ns = median(perStatement[side]);
    printf("  %-26s %8.0f ns", names[side], ns);
    if (side != kSqlite) printf("   baseline sqlite %8.0f ns   ratio %.2fx", sqlite, ns / sqlite);
    printf("\n");
  }
  const double selectBytes = bytesPerStatement(texts);
  for (size_t c = 0; c < corpora.size(); c++) {
    const double corpusBytes = bytesPerStatement(corpora[c].texts);
    printf("CPU time per byte of text, %s corpus (%zu statements, %.0f bytes each) against the SELECT corpus (%.0f "
           "bytes), goal 1.5x:\n",
           corpora[c].name, corpora[c].texts.size(), corpusBytes, selectBytes);
    for (int generate = 0; generate < 2; generate++) {
      const int side = kFirstCorpusSide + 2 * static_cast<int>(c) + generate;
      const Side baseline = generate ? kParseGenerate : kParse;
      const double ns = median(perStatement[side]) / corpusBytes;
      const double base = median(perStatement[baseline]) / selectBytes;
      printf("  %-26s %8.2f ns/byte   baseline SELECT %-15s %8.2f ns/byte   ratio %.2fx\n", names[baseline], ns,
             names[baseline], base, ns / base);
    }
  }
  printf("(parse: tokenize and parse, no names resolved; sqlite: prepare_v2 + finalize, which also resolves names "
         "against the schema and builds a program)\n");
  if (ours.context.errorCount != 0) printf("warning: %d parse errors while timing\n", ours.context.errorCount);
  sqlite3_close(db);
  return 0;
}
