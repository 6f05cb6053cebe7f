// Query results against two real peers. The same tables (made here, with
// NULLs among their values) go into our database, into a throwaway
// PostgreSQL 15 cluster started in a temporary folder (as "nobody" when the
// test runs as root) and into an in-memory SQLite database; each query of
// conformance/queries.sql runs on all three and the results are compared as
// multisets of rows in canonical text. A difference fails unless the script
// marks it known, with its reason. A missing peer skips the test and says
// which, so it never passes silently.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "QueryFixture.h"

namespace qvquerytest {
namespace {

constexpr const char* kPostgres = "/usr/lib/postgresql/15/bin";
const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"};

// One table of the data: its columns as SQL, their types for our loader,
// and its rows.
struct Table {
  const char* name;
  const char* columns;
  std::vector<ColumnType> types;
  std::vector<Row> rows;
};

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
  return {t1, t2, t3};
}

std::string literal(const V& v) {
  if (v.kind == V::Null) return "NULL";
  if (v.kind == V::Int) return std::to_string(v.n);
  return "'" + v.text + "'";
}

std::string insertText(const Table& t) {
  std::string sql;
  for (const Row& r : t.rows) {
    sql += std::string("INSERT INTO ") + t.name + " VALUES (";
    for (size_t i = 0; i < r.size(); i++) sql += (i ? ", " : "") + literal(r[i]);
    sql += ");\n";
  }
  return sql;
}

// A number with a fraction loses its trailing zeros, as our canonical text
// writes it; other fields stay.
std::string canonicalField(std::string f) {
  size_t i = f[0] == '-' ? 1 : 0;
  const size_t dot = f.find('.');
  if (dot == std::string::npos || dot == i) return f;
  for (size_t k = i; k < f.size(); k++)
    if (k != dot && !isdigit(static_cast<unsigned char>(f[k]))) return f;
  while (f.back() == '0') f.pop_back();
  if (f.back() == '.') f.pop_back();
  return f == "-0" ? "0" : f;
}

std::string canonicalRow(const std::string& row) {
  std::string out, field;
  std::stringstream in(row);
  bool first = true;
  while (std::getline(in, field, '|')) {
    out += (first ? "" : "|") + canonicalField(field);
    first = false;
  }
  if (!row.empty() && row.back() == '|') out += "|";
  return out;
}

std::vector<std::string> canonical(std::vector<std::string> rows) {
  for (std::string& r : rows) r = canonicalRow(r);
  std::sort(rows.begin(), rows.end());
  return rows;
}

struct Query {
  std::string sql;
  std::map<std::string, std::string> known;  // peer ("postgres", "sqlite") -> why
};

std::vector<Query> readQueries() {
  std::ifstream in(std::string(QV_TEST_SOURCE_DIR) + "/conformance/queries.sql");
  std::vector<Query> queries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("--", 0) == 0) continue;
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
    queries.push_back({line, {}});
  }
  return queries;
}

// SQLite in memory, LIKE case-sensitive as in SQL.
class Sqlite {
 public:
  explicit Sqlite(const std::vector<Table>& tables) {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) return;
    std::string setup = "PRAGMA case_sensitive_like = ON;\n";
    for (const Table& t : tables) setup += std::string("CREATE TABLE ") + t.name + " " + t.columns + ";\n" + insertText(t);
    ok_ = sqlite3_exec(db_, setup.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Sqlite() { sqlite3_close(db_); }
  bool ok() const { return ok_; }
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      return {std::string("error: ") + sqlite3_errmsg(db_)};
    std::vector<std::string> out;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); i++) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row += (i ? "|" : "") + (text ? std::string(reinterpret_cast<const char*>(text)) : std::string("NULL"));
      }
      out.push_back(row);
    }
    sqlite3_finalize(statement);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

std::string asOwner(const std::string& command) {
  return geteuid() == 0 ? "runuser -u nobody -- " + command : command;
}

// A throwaway cluster listening only on a socket in its own folder.
class Postgres {
 public:
  Postgres() {
    char pattern[] = "/tmp/qvconf-pg-XXXXXX";
    if (!mkdtemp(pattern)) return;
    folder_ = pattern;
    if (access((std::string(kPostgres) + "/initdb").c_str(), X_OK) != 0) return;
    if (geteuid() == 0 && system(("chown nobody " + folder_).c_str()) != 0) return;
    const std::string data = folder_ + "/data";
    if (system(asOwner(std::string(kPostgres) + "/initdb -D " + data +
                       " -A trust -U conf --no-sync --locale=C -E UTF8 >/dev/null 2>&1")
                   .c_str()) != 0)
      return;
    const std::string options = "-k " + folder_ + " -c listen_addresses='' -c fsync=off";
    up_ = system(asOwner(std::string(kPostgres) + "/pg_ctl -D " + data + " -o \"" + options + "\" -w -l " + folder_ +
                         "/log start >/dev/null 2>&1")
                     .c_str()) == 0;
  }
  ~Postgres() {
    if (up_) (void)!system(asOwner(std::string(kPostgres) + "/pg_ctl -D " + folder_ + "/data -m fast -w stop >/dev/null 2>&1").c_str());
    if (!folder_.empty()) (void)!system(("rm -rf " + folder_).c_str());
  }
  bool up() const { return up_; }

  // Runs the setup and every query in one psql session; the rows of each
  // query, or its error.
  std::vector<std::vector<std::string>> run(const std::string& setup, const std::vector<Query>& queries) {
    const std::string script = folder_ + "/script.sql";
    std::ofstream(script) << setup << "\\pset null NULL\n" << build(queries);
    const std::string command = "psql -X -q -A -t -F '|' -v ON_ERROR_STOP=0 -h " + folder_ + " -U conf -d postgres -f " +
                                script + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<std::vector<std::string>> results;
    if (!pipe) return results;
    char buffer[4096];
    std::vector<std::string>* current = nullptr;
    while (fgets(buffer, sizeof buffer, pipe)) {
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (line.rfind("@@query", 0) == 0) {
        results.emplace_back();
        current = &results.back();
      } else if (current && !line.empty()) {
        current->push_back(line.find("ERROR:") != std::string::npos ? "error: " + line : line);
      }
    }
    pclose(pipe);
    return results;
  }

 private:
  static std::string build(const std::vector<Query>& queries) {
    std::string text;
    for (const Query& q : queries) text += "\\echo @@query\n" + q.sql + ";\n";
    return text;
  }
  std::string folder_;
  bool up_ = false;
};

class Conformance : public QueryRun {};

TEST_F(Conformance, QueriesAgreeWithPostgresAndSqlite) {
  const std::vector<Table> tables = conformanceTables();
  const std::vector<Query> queries = readQueries();
  ASSERT_FALSE(queries.empty());
  Postgres postgres;
  if (!postgres.up()) GTEST_SKIP() << "PostgreSQL 15 could not be started from " << kPostgres;
  Sqlite sqlite(tables);
  if (!sqlite.ok()) GTEST_SKIP() << "SQLite could not take the data";

  std::string setup;
  for (const Table& t : tables) {
    ok(std::string("CREATE TABLE ") + t.name + " " + t.columns + "; COMMIT");
    load(t.name, t.types, t.rows);
    setup += std::string("CREATE TABLE ") + t.name + " " + t.columns + ";\n" + insertText(t);
  }
  const std::vector<std::vector<std::string>> pg = postgres.run(setup, queries);
  ASSERT_EQ(pg.size(), queries.size()) << "psql answered for fewer queries";

  int knownDifferences = 0;
  for (size_t i = 0; i < queries.size(); i++) {
    const Query& q = queries[i];
    const std::vector<std::string> ours = canonical(rows(q.sql));
    const std::pair<const char*, std::vector<std::string>> peers[] = {{"postgres", canonical(pg[i])},
                                                                      {"sqlite", canonical(sqlite.rows(q.sql))}};
    for (const auto& [peer, theirs] : peers) {
      if (ours == theirs) continue;
      const auto known = q.known.find(peer);
      if (known != q.known.end()) {
        knownDifferences++;
        printf("known difference with %s (%s): %s\n", peer, known->second.c_str(), q.sql.c_str());
        continue;
      }
      ADD_FAILURE() << q.sql << "\n  ours (" << ours.size() << " rows) differ from " << peer << " (" << theirs.size()
                    << " rows); first rows: " << (ours.empty() ? "-" : ours[0]) << " / "
                    << (theirs.empty() ? "-" : theirs[0]);
    }
  }
  printf("%zu queries compared with PostgreSQL 15 and SQLite %s; %d known differences\n", queries.size(),
         sqlite3_libversion(), knownDifferences);
}

}  // namespace
}  // namespace qvquerytest
