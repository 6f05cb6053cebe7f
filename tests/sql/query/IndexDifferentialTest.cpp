// No condition is lost through an index: random tables with random indexes
// (one and several columns, PRIMARY KEY, UNIQUE, FOREIGN KEY) and random
// queries (comparisons with integers, decimals and values beyond a column's
// range, BETWEEN, IN, LIKE, IS [NOT] NULL, NOT, OR; equijoins, a join on a
// column plus a constant, outer joins, three tables) give the same rows
// with index lists on and off, and the same rows as PostgreSQL 15 on the
// same data. The data changes' own reads (UPDATE and DELETE with a WHERE,
// INSERT ... SELECT, the foreign-key lookups of their checks) and grouping
// and ordering over an indexed selection are compared the same way. The
// seed is printed; QV_SEED repeats a run, QV_INDEX_QUERIES sets the number
// of queries.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>

#include "IndexFixture.h"
#include "QVDataChangeSupport.h"
#include "QVPostgres.h"

namespace qvquerytest {
namespace {

const char* const kWords[] = {"a", "ab", "abc", "abd", "b", "ba", "bab", "c", "A", "Ab", "a_c", "a%c"};

struct TableColumn {
  const char* name;
  ColumnType type;
};

struct Table {
  std::string name;
  std::string ddl;  // the columns and constraints
  std::vector<TableColumn> columns;
  std::vector<Row> rows;
  std::vector<std::string> indexes;  // CREATE INDEX statements
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int percent) { return pick(100) < percent; }

  V intOrNull(int low, int high, int nullPercent) {
    return chance(nullPercent) ? V() : V(low + pick(high - low + 1));
  }
  V wordOrNull(int nullPercent) { return chance(nullPercent) ? V() : V(kWords[pick(12)]); }
  V decimalOrNull(int nullPercent) {
    if (chance(nullPercent)) return V();
    const int cents = pick(1400) - 350;
    char text[32];
    snprintf(text, sizeof text, "%s%d.%02d", cents < 0 ? "-" : "", std::abs(cents) / 100, std::abs(cents) % 100);
    return V(text);
  }

  std::vector<Table> tables() {
    Table t1{"t1", "(id INT PRIMARY KEY, a INT, b INT, c VARCHAR(8), n NUMERIC(6,2))",
             {{"id", {QVTypeInteger}}, {"a", {QVTypeInteger}}, {"b", {QVTypeInteger}}, {"c", {QVTypeVarchar}},
              {"n", {QVTypeNumeric, 2}}},
             {},
             {}};
    for (int i = 1; i <= 200; i++)
      t1.rows.push_back({i, intOrNull(0, 20, 10), intOrNull(-5, 30, 10), wordOrNull(10), decimalOrNull(10)});
    Table t2{"t2", "(k INT PRIMARY KEY, r INT REFERENCES t1 (id), a INT, d INT NOT NULL UNIQUE, c VARCHAR(8))",
             {{"k", {QVTypeInteger}}, {"r", {QVTypeInteger}}, {"a", {QVTypeInteger}}, {"d", {QVTypeInteger}},
              {"c", {QVTypeVarchar}}},
             {},
             {}};
    std::vector<int> d(150);
    for (int i = 0; i < 150; i++) d[i] = 3 * i - 40;
    std::shuffle(d.begin(), d.end(), random_);
    for (int i = 1; i <= 150; i++)
      t2.rows.push_back({i, intOrNull(1, 200, 15), intOrNull(0, 25, 10), d[i - 1], wordOrNull(10)});
    Table t3{"t3", "(u INT NOT NULL UNIQUE, v INT, w VARCHAR(8))",
             {{"u", {QVTypeInteger}}, {"v", {QVTypeInteger}}, {"w", {QVTypeVarchar}}},
             {},
             {}};
    for (int i = 1; i <= 60; i++) t3.rows.push_back({i * 7 % 61, intOrNull(0, 12, 10), wordOrNull(10)});
    // Random secondary indexes of one or several columns.
    const std::vector<std::vector<std::string>> candidates[] = {
        {{"a"}, {"b"}, {"c"}, {"n"}, {"a", "b"}, {"b", "a"}, {"c", "a"}, {"a", "n"}, {"b", "c", "a"}},
        {{"r"}, {"a"}, {"c"}, {"a", "r"}, {"c", "d"}},
        {{"v"}, {"w"}, {"w", "v"}}};
    Table* all[] = {&t1, &t2, &t3};
    for (int t = 0; t < 3; t++) {
      std::vector<std::vector<std::string>> pool = candidates[t];
      std::shuffle(pool.begin(), pool.end(), random_);
      const int count = 1 + pick(int(pool.size()) < 3 ? int(pool.size()) : 3);
      for (int i = 0; i < count; i++) {
        std::string columns;
        for (const std::string& c : pool[i]) columns += (columns.empty() ? "" : ", ") + c;
        all[t]->indexes.push_back("CREATE INDEX " + all[t]->name + "i" + std::to_string(i) + " ON " + all[t]->name +
                                  " (" + columns + ")");
      }
    }
    return {t1, t2, t3};
  }

  // One condition on a column of the alias (its type from the table).
  std::string atom(const std::string& alias, const TableColumn& column) {
    const std::string c = alias + "." + column.name;
    const char* ops[] = {"=", "<", "<=", ">", ">=", "<>"};
    const std::string op = ops[pick(6)];
    switch (column.type.code) {
      case QVTypeVarchar:
        switch (pick(6)) {
          case 0: return c + " " + op + " '" + kWords[pick(12)] + "'";
          case 1: return c + " LIKE '" + std::string(kWords[pick(12)]).substr(0, 1 + pick(2)) + "%'";
          case 2: return c + " LIKE '" + std::string("a_%b%").substr(pick(3)) + "'";
          case 3:
            return chance(50) ? c + " IN ('" + kWords[pick(12)] + "', '" + kWords[pick(12)] + "')"
                              : c + " IN (SELECT w FROM t3 WHERE v = " + std::to_string(pick(12)) + ")";
          case 4: return c + (chance(50) ? " IS NULL" : " IS NOT NULL");
          default: return c + " BETWEEN '" + kWords[pick(12)] + "' AND '" + kWords[pick(12)] + "'";
        }
      case QVTypeNumeric:
        switch (pick(4)) {
          case 0: return c + " " + op + " " + std::to_string(pick(10) - 3) + "." + std::to_string(pick(4) * 25);
          case 1: return c + " BETWEEN " + std::to_string(pick(5) - 2) + " AND " + std::to_string(pick(8)) + ".5";
          case 2: return c + " " + op + " " + std::to_string(pick(8) - 2);
          default: return c + (chance(50) ? " IS NULL" : " IS NOT NULL");
        }
      default:
        switch (pick(10)) {
          case 0:
          case 1: return c + " " + op + " " + std::to_string(pick(40) - 6);
          case 2: return c + " " + op + " " + std::to_string(pick(30) - 3) + ".5";
          case 3:
            // (Not "=": the checker makes equalities joined by OR one IN
            // over VALUES typed as the column, and 3000000000 is no INT.)
            return c + " " + ops[1 + pick(5)] + " " + (chance(50) ? "3000000000" : "-3000000000");
          case 4: return c + " BETWEEN " + std::to_string(pick(20) - 2) + " AND " + std::to_string(pick(30));
          case 5:
            return c + " IN (" + std::to_string(pick(25)) + ", " + std::to_string(pick(25)) + ", " +
                   std::to_string(pick(25)) + ")";
          case 6: return c + (chance(50) ? " IS NULL" : " IS NOT NULL");
          case 7: return c + " > " + std::to_string(pick(10)) + " AND " + c + " < " + std::to_string(8 + pick(20));
          case 8: return c + " IN (SELECT v FROM t3 WHERE u < " + std::to_string(pick(60)) + ")";
          default: return c + " = " + std::to_string(pick(25));
        }
    }
  }

  std::string condition(const std::vector<std::pair<std::string, const Table*>>& from) {
    auto any = [&]() {
      const auto& [alias, table] = from[size_t(pick(int(from.size())))];
      return atom(alias, table->columns[size_t(pick(int(table->columns.size())))]);
    };
    std::string where;
    const int n = 1 + pick(3);
    for (int i = 0; i < n; i++) {
      std::string term = any();
      const int shape = pick(10);
      if (shape == 0) term = "NOT (" + term + ")";
      if (shape == 1) term = "(" + term + " OR " + any() + ")";
      where += (where.empty() ? "" : " AND ") + term;
    }
    return where;
  }

  std::string query(const std::vector<Table>& tables) {
    const Table& t1 = tables[0];
    const Table& t2 = tables[1];
    const Table& t3 = tables[2];
    switch (pick(13)) {
      case 0:
      case 1:
      case 2: {
        const Table& t = tables[size_t(pick(3))];
        return "SELECT * FROM " + t.name + " x WHERE " + condition({{"x", &t}});
      }
      case 3:
        return "SELECT x.id, x.a, y.k, y.a FROM t1 x, t2 y WHERE x.id = y.r AND " + condition({{"x", &t1}, {"y", &t2}});
      case 4:
        return "SELECT x.id, y.k FROM t1 x JOIN t2 y ON x.a = y.a WHERE " + condition({{"x", &t1}, {"y", &t2}});
      case 5:
        return "SELECT x.id, x.b, y.k FROM t1 x, t2 y WHERE x.a = y.a " + std::string(chance(50) ? "+" : "-") + " " +
               std::to_string(pick(3)) + " AND " + condition({{"x", &t1}});
      case 6:
        return "SELECT x.id, y.k FROM t1 x LEFT JOIN t2 y ON x.id = y.r WHERE " + condition({{"x", &t1}});
      case 7:
        return "SELECT x.id, y.k, z.u FROM t1 x, t2 y, t3 z WHERE x.id = y.r AND y.a = z.v AND " +
               condition({{"x", &t1}, {"y", &t2}, {"z", &t3}});
      case 8:
        return "SELECT y.k, z.u FROM t2 y JOIN t3 z ON y.d = z.u WHERE " + condition({{"y", &t2}, {"z", &t3}});
      case 9:
        return "SELECT x.id, y.k FROM t1 x LEFT JOIN t2 y ON x.id = y.r AND " + condition({{"y", &t2}}) +
               " WHERE " + condition({{"x", &t1}});
      case 10:
        return "SELECT x.id, y.k FROM t1 x RIGHT JOIN t2 y ON x.a = y.a WHERE " + condition({{"y", &t2}});
      case 11:
        return "SELECT x.id, y.k FROM t1 x FULL JOIN t2 y ON x.id = y.r AND " + condition({{"x", &t1}});
      default:
        // A join and fixed values on the columns of one index together.
        return "SELECT y.k, z.u FROM t2 y, t3 z WHERE y.a = z.v AND y.r = " + std::to_string(pick(200)) + " AND " +
               condition({{"y", &t2}, {"z", &t3}});
    }
  }

  // A grouped or ordered query over an indexed selection, and whether its
  // rows come in a fixed order (ORDER BY over a key that is never NULL).
  std::pair<std::string, bool> grouped(const std::vector<Table>& tables) {
    const Table& t1 = tables[0];
    const Table& t2 = tables[1];
    const Table& t3 = tables[2];
    switch (pick(6)) {
      case 0:
        return {"SELECT x.a, COUNT(*), MAX(x.id), SUM(x.b) FROM t1 x WHERE " + condition({{"x", &t1}}) + " GROUP BY x.a",
                false};
      case 1:
        return {"SELECT x.id, x.a, x.c FROM t1 x WHERE " + condition({{"x", &t1}}) + " ORDER BY x.id DESC", true};
      case 2:
        return {"SELECT y.d, y.k FROM t2 y WHERE " + condition({{"y", &t2}}) + " ORDER BY y.d", true};
      case 3:
        return {"SELECT y.a, COUNT(*), MIN(x.id) FROM t1 x JOIN t2 y ON x.id = y.r WHERE " +
                    condition({{"x", &t1}, {"y", &t2}}) + " GROUP BY y.a",
                false};
      case 4:
        return {"SELECT DISTINCT z.v FROM t3 z WHERE " + condition({{"z", &t3}}), false};
      default:
        return {"SELECT x.b, COUNT(*) FROM t1 x WHERE " + condition({{"x", &t1}}) +
                    " GROUP BY x.b HAVING COUNT(*) > 1 ORDER BY 2 DESC, 1",
                false};
    }
  }

  // A data change whose rows are found through the WHERE (and, for t2.r,
  // whose foreign key is looked up in t1), and the table it changes. No key
  // column changes, so the order of the rows changed never matters.
  std::pair<std::string, std::string> change(const std::vector<Table>& tables) {
    const Table& t1 = tables[0];
    const Table& t2 = tables[1];
    const Table& t3 = tables[2];
    switch (pick(7)) {
      case 0: return {"UPDATE t1 SET b = t1.b + 1, n = 7 WHERE " + condition({{"t1", &t1}}), "t1"};
      case 1: return {"UPDATE t2 SET r = t2.r + " + std::to_string(pick(3)) + " WHERE " + condition({{"t2", &t2}}), "t2"};
      case 2: return {"UPDATE t3 SET w = 'zz' WHERE " + condition({{"t3", &t3}}), "t3"};
      case 3: return {"DELETE FROM t2 WHERE " + condition({{"t2", &t2}}), "t2"};
      case 4: return {"DELETE FROM t1 WHERE " + condition({{"t1", &t1}}), "t1"};
      case 5: return {"DELETE FROM t3 WHERE " + condition({{"t3", &t3}}), "t3"};
      default:
        return {"INSERT INTO t4 SELECT x.id, y.k FROM t1 x, t2 y WHERE x.id = y.r AND " +
                    condition({{"x", &t1}, {"y", &t2}}),
                "t4"};
    }
  }

 private:
  std::mt19937 random_;
};

std::string literal(const V& v) {
  if (v.kind == V::Null) return "NULL";
  if (v.kind == V::Int) return std::to_string(v.n);
  return "'" + v.text + "'";
}

std::vector<std::string> canonical(std::vector<std::string> rows) {
  for (std::string& r : rows) r = qvtest::canonicalRow(r);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The rows of each statement from one psql session (none without a
// cluster).
std::vector<std::vector<std::string>> postgresRows(const qvtest::PostgresCluster& pg, const std::string& setup,
                                                   const std::vector<std::string>& queries) {
  std::string script = "\\set QUIET 1\n" + setup;
  for (const std::string& q : queries) script += "\\echo @@query\n" + q + ";\n";
  std::vector<std::vector<std::string>> results;
  if (!pg.up()) return results;
  for (const std::string& line : pg.run(script)) {
    if (line == "@@query") {
      results.emplace_back();
    } else if (!results.empty()) {
      results.back().push_back(line.find("ERROR:") != std::string::npos ? "error: " + line : line);
    }
  }
  EXPECT_EQ(results.size(), queries.size()) << "psql answered for fewer statements";
  return results;
}

class IndexDifferential : public IndexRun {
 protected:
  // The seed (QV_SEED or the time), printed.
  static uint32_t seed(const char* what, int queries) {
    const char* given = getenv("QV_SEED");
    const uint32_t seed = given ? uint32_t(strtoul(given, nullptr, 10)) : uint32_t(time(nullptr));
    printf("%s: seed %u (QV_SEED=%u repeats it), %d queries\n", what, seed, seed, queries);
    return seed;
  }
  static int queryCount(int fallback) {
    const char* count = getenv("QV_INDEX_QUERIES");
    return count ? atoi(count) : fallback;
  }

  // The generator's tables, created, indexed and loaded here; the script
  // that makes the same in PostgreSQL.
  std::string make(const std::vector<Table>& tables) {
    std::string setup;
    for (const Table& t : tables) {
      ok("CREATE TABLE " + t.name + " " + t.ddl + "; COMMIT");
      // (An index over the columns of a key's index is not made again: 249.)
      for (const std::string& index : t.indexes) {
        run(index + "; COMMIT");
        EXPECT_TRUE(last_.status == "00000" || last_.status == "00003") << index;
      }
      std::vector<ColumnType> types;
      for (const TableColumn& c : t.columns) types.push_back(c.type);
      std::string upper = t.name;
      for (char& ch : upper) ch = char(toupper(ch));
      load(upper.c_str(), types, t.rows);
      setup += "CREATE TABLE " + t.name + " " + t.ddl + ";\n";
      for (const std::string& index : t.indexes) setup += index + ";\n";
      for (const Row& r : t.rows) {
        setup += "INSERT INTO " + t.name + " VALUES (";
        for (size_t i = 0; i < r.size(); i++) setup += (i ? ", " : "") + literal(r[i]);
        setup += ");\n";
      }
    }
    for (const Table& t : tables)
      for (const std::string& index : t.indexes) printf("  %s\n", index.c_str());
    return setup;
  }
};

TEST_F(IndexDifferential, IndexListsOnAndOffAndPostgresAgree) {
  const int queries = queryCount(300);
  const uint32_t seed = IndexDifferential::seed("index differential", queries);
  Generator g(seed);
  const std::vector<Table> tables = g.tables();
  const std::string setup = make(tables);

  std::vector<std::string> texts;
  for (int i = 0; i < queries; i++) texts.push_back(g.query(tables));

  qvtest::PostgresCluster pg;
  const std::vector<std::vector<std::string>> theirs = postgresRows(pg, setup, texts);

  int compared = 0;
  for (size_t i = 0; i < texts.size(); i++) {
    const std::string& q = texts[i];
    qvqoptIndexListsEnabled = 1;
    const std::vector<std::string> on = canonical(rows(q));
    qvqoptIndexListsEnabled = 0;
    const std::vector<std::string> off = canonical(rows(q));
    qvqoptIndexListsEnabled = 1;
    EXPECT_EQ(on, off) << "seed " << seed << ": " << q;
    if (i >= theirs.size()) continue;
    EXPECT_EQ(on, canonical(theirs[i])) << "seed " << seed << ": " << q;
    compared++;
  }
  printf("index differential: %d queries compared with PostgreSQL 15\n", compared);
  if (!pg.up()) GTEST_SKIP() << "PostgreSQL 15 could not be started from " << qvtest::PostgresCluster::kBin
                              << "; lists on and off were compared";
}

// Grouping, DISTINCT and ordering over an indexed selection, and UPDATE,
// DELETE and INSERT ... SELECT whose rows are found through the WHERE
// (each rolled back; the changed table read after it): the same rows and
// the same refusals with index lists on and off and in PostgreSQL 15.
TEST_F(IndexDifferential, DataChangesAndGroupingAgree) {
  const int queries = queryCount(300) / 2;
  const uint32_t seed = IndexDifferential::seed("index differential of changes and grouping", queries);
  Generator g(seed);
  std::vector<Table> tables = g.tables();
  tables.push_back({"t4", "(p INT, q INT)", {{"p", {QVTypeInteger}}, {"q", {QVTypeInteger}}}, {}, {}});
  const std::string setup = make(tables);

  struct Case {
    std::string text;
    bool ordered = false;   // a query whose rows come in a fixed order
    std::string changed;    // the table a data change changes ("" for a query)
  };
  std::vector<Case> cases;
  for (int i = 0; i < queries; i++) {
    if (g.chance(50)) {
      auto [text, ordered] = g.grouped(tables);
      cases.push_back({text, ordered, ""});
    } else {
      auto [text, table] = g.change(tables);
      cases.push_back({text, false, table});
    }
  }

  // A refused change is "refused"; otherwise the changed table's rows.
  auto ours = [&](const Case& c) {
    if (c.changed.empty()) {
      std::vector<std::string> r = rows(c.text);
      for (std::string& row : r) row = qvtest::canonicalRow(row);
      return c.ordered ? r : canonical(r);
    }
    // (Condition 250, no row qualified, is a completion.)
    const std::vector<int> conditions = run(c.text);
    const bool done = last_.status == "00000" || conditions == std::vector<int>{QVCOND_NO_ROW};
    std::vector<std::string> r = done ? canonical(rows("SELECT * FROM " + c.changed))
                                      : std::vector<std::string>{"refused"};
    run("ROLLBACK");
    EXPECT_EQ(last_.status, "00000") << c.text;
    return r;
  };

  std::vector<std::string> texts;
  for (const Case& c : cases)
    texts.push_back(c.changed.empty() ? c.text
                                      : "BEGIN;\n" + c.text + ";\nSELECT * FROM " + c.changed + ";\nROLLBACK");
  qvtest::PostgresCluster pg;
  const std::vector<std::vector<std::string>> theirs = postgresRows(pg, setup, texts);

  int compared = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    qvqoptIndexListsEnabled = 1;
    const std::vector<std::string> on = ours(c);
    qvqoptIndexListsEnabled = 0;
    const std::vector<std::string> off = ours(c);
    qvqoptIndexListsEnabled = 1;
    EXPECT_EQ(on, off) << "seed " << seed << ": " << c.text;
    if (i >= theirs.size()) continue;
    std::vector<std::string> expected = theirs[i];
    const bool refused = std::any_of(expected.begin(), expected.end(),
                                     [](const std::string& line) { return line.rfind("error: ", 0) == 0; });
    if (!c.changed.empty() && refused) {
      expected = {"refused"};
    } else if (c.ordered) {
      for (std::string& row : expected) row = qvtest::canonicalRow(row);
    } else {
      expected = canonical(expected);
    }
    EXPECT_EQ(on, expected) << "seed " << seed << ": " << c.text;
    compared++;
  }
  printf("index differential of changes and grouping: %d statements compared with PostgreSQL 15\n", compared);
  if (!pg.up()) GTEST_SKIP() << "PostgreSQL 15 could not be started from " << qvtest::PostgresCluster::kBin
                              << "; lists on and off were compared";
}

}  // namespace
}  // namespace qvquerytest
