// The peers query results are compared with: an in-memory SQLite database
// and a throwaway PostgreSQL 15 cluster started in a temporary folder (as
// "nobody" when the tests run as root), given the same tables, and the
// canonical text rows are compared in (trailing fraction zeros dropped, as
// our canonical text writes numbers). Used by the hand-written conformance
// scripts and by the query generator.
#pragma once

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

inline constexpr const char* kPostgres = "/usr/lib/postgresql/15/bin";
inline const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"};

// One table of the data: its columns as SQL, their types for our loader,
// and its rows.
struct Table {
  const char* name;
  const char* columns;
  std::vector<ColumnType> types;
  std::vector<Row> rows;
};

inline std::string literal(const V& v) {
  if (v.kind == V::Null) return "NULL";
  if (v.kind == V::Int) return std::to_string(v.n);
  return "'" + v.text + "'";
}

inline std::string insertText(const Table& t) {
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
inline std::string canonicalField(std::string f) {
  size_t i = f[0] == '-' ? 1 : 0;
  const size_t dot = f.find('.');
  if (dot == std::string::npos || dot == i) return f;
  for (size_t k = i; k < f.size(); k++)
    if (k != dot && !isdigit(static_cast<unsigned char>(f[k]))) return f;
  while (f.back() == '0') f.pop_back();
  if (f.back() == '.') f.pop_back();
  return f == "-0" ? "0" : f;
}

inline std::string canonicalRow(const std::string& row) {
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

// In the order given, and as a sorted multiset.
inline std::vector<std::string> canonicalInOrder(std::vector<std::string> rows) {
  for (std::string& r : rows) r = canonicalRow(r);
  return rows;
}
inline std::vector<std::string> canonical(std::vector<std::string> rows) {
  rows = canonicalInOrder(std::move(rows));
  std::sort(rows.begin(), rows.end());
  return rows;
}

struct Query {
  std::string sql;
  std::map<std::string, std::string> known;  // peer ("postgres", "sqlite") -> why
  bool sqlite = true;  // false: SQLite lacks the construct (typed dates, intervals), so it is not asked
};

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
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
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

inline std::string asOwner(const std::string& command) {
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
      } else if (current) {
        // An empty line is a row: one empty string.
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

// The tables made and loaded here; the statements that make them in a
// peer.
class PeerRun : public QueryRun {
 protected:
  std::string loadTables(const std::vector<Table>& tables) {
    std::string setup;
    for (const Table& t : tables) {
      ok(std::string("CREATE TABLE ") + t.name + " " + t.columns + "; COMMIT");
      load(t.name, t.types, t.rows);
      setup += std::string("CREATE TABLE ") + t.name + " " + t.columns + ";\n" + insertText(t);
    }
    return setup;
  }
};

}  // namespace qvquerytest
