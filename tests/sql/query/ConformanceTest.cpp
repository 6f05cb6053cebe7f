// Query results against two real peers. The same tables (made here, with
// NULLs among their values) go into our database, into a throwaway
// PostgreSQL 15 cluster started in a temporary folder (as "nobody" when the
// test runs as root) and into an in-memory SQLite database; each query of
// conformance/queries.sql runs on all three and the results are compared as
// multisets of rows in canonical text. A difference fails unless the script
// marks it known, with its reason; a note whose difference is gone fails
// too, so that it cannot hide the difference's return. A missing peer skips the test and says
// which, so it never passes silently.
#include "ConformancePeers.h"

namespace qvquerytest {
namespace {

std::vector<Table> conformanceTables() {
  Table t1{"T1", "(A INT, B INT, C VARCHAR(12), N NUMERIC(8,2))",
           {{QVTypeInteger}, {QVTypeInteger}, {QVTypeVarchar}, {QVTypeNumeric, 2}}, {}};
  for (int i = 1; i <= 200; i++) {
    char n[16];
    snprintf(n, sizeof n, "%d.%02d", (i * 53) % 100, (i * 29) % 100);
    t1.rows.push_back({i, i % 9 == 0 ? V() : V((i * 37) % 101), i % 11 == 0 ? V() : V(kWords[(i * 7) % 10]),
                       i % 13 == 0 ? V() : V(n)});
  }
  Table t2{"T2", "(A INT, D INT, E VARCHAR(12))", {{QVTypeInteger}, {QVTypeInteger}, {QVTypeVarchar}}, {}};
  for (int i = 1; i <= 150; i++)
    t2.rows.push_back({(i * 3) % 220, i % 17 == 0 ? V() : V(i % 40), kWords[i % 10]});
  Table t3{"T3", "(D INT, F INT)", {{QVTypeInteger}, {QVTypeInteger}}, {}};
  for (int i = 1; i <= 60; i++) t3.rows.push_back({(i * 2) % 55, i % 7 == 0 ? V() : V((i * 13) % 97)});
  // Empty, for set functions and joins over no rows.
  Table t0{"T0", "(A INT, C VARCHAR(12), N NUMERIC(8,2))", {{QVTypeInteger}, {QVTypeVarchar}, {QVTypeNumeric, 2}}, {}};
  return {t1, t2, t3, t0};
}

// A typed table made by SQL statements: the types and literals that only
// some peers know differ per peer (LONGINT is PostgreSQL's BIGINT; SQLite
// takes dates and times as texts).
struct TypedTable {
  std::string ours, postgres, sqlite;
};

TypedTable typedTable() {
  struct Row {
    const char *k, *s, *i, *l, *n, *r, *d, *c, *dt, *tm, *ts, *b;
  };
  const Row rows[] = {
      {"1", "1", "7", "7", "2.5", "0.5", "1.25", "'Hello'", "2024-02-29", "12:34:56", "2024-02-29 23:59:59", "TRUE"},
      {"2", "-7", "-7", "-9000000000", "-2.5", "-1.5", "-0.125", "'  pad  '", "2023-01-31", "00:00:00",
       "2023-12-31 00:00:00", "FALSE"},
      {"3", "32767", "2147483647", "9223372036854775807", "123456789.125", "1024", "10000000000", "''", "1999-12-31",
       "23:59:59", "2000-03-01 12:00:00", nullptr},
      {"4", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"5", "-32768", "-2147483648", "-9223372036854775808", "-0.001", "0", "0", "'aXbXc'", "2000-01-01", "06:07:08",
       "1970-01-01 00:00:01", "TRUE"},
      {"6", "0", "0", "0", "0", "-0.25", "3.5", "'xyz'", "2024-12-31", "23:00:00", "2024-03-31 01:02:03", "FALSE"},
  };
  auto make = [&](const char* longType, bool typedLiterals) {
    std::string sql = std::string("CREATE TABLE TY (K INT, S SMALLINT, I INT, L ") + longType +
                      ", N NUMERIC(12,3), R REAL, D DOUBLE PRECISION, C VARCHAR(20), DT DATE, TM TIME, TS TIMESTAMP, "
                      "B BOOLEAN);\n";
    for (const Row& r : rows) {
      auto plain = [](const char* v) { return std::string(v ? v : "NULL"); };
      auto typed = [&](const char* word, const char* v) {
        if (!v) return std::string("NULL");
        return (typedLiterals ? std::string(word) + " '" : std::string("'")) + v + "'";
      };
      sql += "INSERT INTO TY VALUES (" + plain(r.k) + ", " + plain(r.s) + ", " + plain(r.i) + ", " + plain(r.l) + ", " +
             plain(r.n) + ", " + plain(r.r) + ", " + plain(r.d) + ", " + plain(r.c) + ", " + typed("DATE", r.dt) +
             ", " + typed("TIME", r.tm) + ", " + typed("TIMESTAMP", r.ts) + ", " + plain(r.b) + ");\n";
    }
    return sql;
  };
  // psql writes an error on one line, as the comparison reads it.
  return {make("LONGINT", true), "\\set VERBOSITY terse\n" + make("BIGINT", true), make("BIGINT", false)};
}

// "@peers postgres" asks only PostgreSQL for the queries after it (SQLite
// lacks their construct), "@peers both" both again.
std::vector<Query> readQueries(const char* name) {
  std::ifstream in(std::string(QV_TEST_SOURCE_DIR) + "/conformance/" + name);
  std::vector<Query> queries;
  std::string line;
  bool sqlite = true;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("--", 0) == 0) continue;
    if (line.rfind("@peers ", 0) == 0) {
      sqlite = line == "@peers both";
      continue;
    }
    if (line.rfind("known ", 0) == 0) {
      const size_t colon = line.find(':');
      const std::string peer = line.substr(6, colon - 6);
      const std::string why = colon == std::string::npos ? "" : line.substr(colon + 1);
      if (queries.empty()) continue;
      if (peer == "both") {
        queries.back().known["postgres"] = why;
        queries.back().known["sqlite"] = why;
      } else {
        queries.back().known[peer] = why;
      }
      continue;
    }
    queries.push_back({line, {}, sqlite});
  }
  return queries;
}

// A refused query: ours reports its condition, a peer its error.
bool failed(const std::vector<std::string>& rows) {
  return rows.size() == 1 && (rows[0].rfind("failed: ", 0) == 0 || rows[0].rfind("error: ", 0) == 0);
}

class Conformance : public PeerRun {
 protected:
  void compare(const char* script, const TypedTable* typed = nullptr);
};

TEST_F(Conformance, QueriesAgreeWithPostgresAndSqlite) { compare("queries.sql"); }

// NULLs in IN lists and quantified subqueries, CASE, string functions,
// LIKE with escapes, mixed numeric types, overflow and division by zero,
// empty tables and groups, outer joins with conditions in ON and in WHERE.
TEST_F(Conformance, EdgeQueriesAgreeWithPostgresAndSqlite) { compare("edges.sql"); }

// Values rather than query shapes: integer, exact and approximate
// arithmetic with its overflows, CAST between numbers, texts, dates, times
// and truth values, string functions, date and time arithmetic, CASE and
// COALESCE typing and NULL propagation, over a table of typed columns.
TEST_F(Conformance, ExpressionsAgreeWithPostgresAndSqlite) {
  const TypedTable typed = typedTable();
  compare("expressions.sql", &typed);
}

void Conformance::compare(const char* script, const TypedTable* typed) {
  const std::vector<Table> tables = conformanceTables();
  const std::vector<Query> queries = readQueries(script);
  ASSERT_FALSE(queries.empty());
  Postgres postgres;
  if (!postgres.up()) GTEST_SKIP() << "PostgreSQL 15 could not be started from " << kPostgres;
  Sqlite sqlite(tables);
  if (!sqlite.ok()) GTEST_SKIP() << "SQLite could not take the data";

  std::string setup = loadTables(tables);
  if (typed) {
    ASSERT_TRUE(sqlite.exec(typed->sqlite));
    setup += typed->postgres;
    ok(typed->ours + "COMMIT");
  }
  const std::vector<std::vector<std::string>> pg = postgres.run(setup, queries);
  ASSERT_EQ(pg.size(), queries.size()) << "psql answered for fewer queries";

  int knownDifferences = 0;
  for (size_t i = 0; i < queries.size(); i++) {
    const Query& q = queries[i];
    const std::vector<std::string> ours = canonical(rows(q.sql));
    const std::pair<const char*, std::vector<std::string>> peers[] = {
        {"postgres", canonical(pg[i])}, {"sqlite", q.sqlite ? canonical(sqlite.rows(q.sql)) : ours}};
    for (const auto& [peer, theirs] : peers) {
      if (ours == theirs || (failed(ours) && failed(theirs))) {
        // A note for a difference that is gone would hide its return.
        EXPECT_EQ(q.known.count(peer), 0u) << q.sql << "\n  agrees with " << peer << " now: its known note goes";
        continue;
      }
      // SQLite refuses what it lacks when it prepares the query.
      if (std::string(peer) == "sqlite" && failed(theirs) && !failed(ours)) {
        printf("SQLite lacks it: %s\n", q.sql.c_str());
        continue;
      }
      const auto known = q.known.find(peer);
      if (known != q.known.end()) {
        knownDifferences++;
        printf("known difference with %s (%s): %s\n", peer, known->second.c_str(), q.sql.c_str());
        continue;
      }
      size_t at = 0;
      while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) at++;
      ADD_FAILURE() << q.sql << "\n  ours (" << ours.size() << " rows) differ from " << peer << " (" << theirs.size()
                    << " rows); first difference at row " << at << ": " << (at < ours.size() ? ours[at] : "-")
                    << " / " << (at < theirs.size() ? theirs[at] : "-");
    }
  }
  printf("%zu queries compared with PostgreSQL 15 and SQLite %s; %d known differences\n", queries.size(),
         sqlite3_libversion(), knownDifferences);
}

}  // namespace
}  // namespace qvquerytest
