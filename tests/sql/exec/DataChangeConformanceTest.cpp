// Data changes against two real peers: each statement of
// conformance/datachanges.sql runs on our database (a session that commits
// each statement that succeeds), on a throwaway PostgreSQL 15 cluster and
// on an in-memory SQLite database (foreign keys on); after each one the
// three must agree on failure, on the rows changed and on the content of
// every table. A difference fails unless the script marks it known; a
// missing peer skips the test and says which.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <regex>

#include "DataChangeFixture.h"
#include "QVPostgres.h"

namespace qvdatachangetest {
namespace {

struct Statement {
  std::string sql;
  std::map<std::string, std::string> known;  // peer -> why
};

// What one peer saw after one statement.
struct Outcome {
  bool failed = false;
  int64_t changed = -1;  // rows changed, -1 when the statement changes none
  std::map<std::string, Rows> tables;
  std::string condition;  // ours: the first condition reported
};

std::vector<Statement> readScript(const char* name, std::vector<std::string>* tables) {
  std::ifstream in(std::string(QV_TEST_SOURCE_DIR) + "/conformance/" + name);
  std::vector<Statement> statements;
  const std::regex create("^CREATE TABLE (\\w+)", std::regex::icase);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.rfind("--", 0) == 0) continue;
    if (line.rfind("known ", 0) == 0 && !statements.empty()) {
      const size_t colon = line.find(':');
      statements.back().known[line.substr(6, colon - 6)] = line.substr(colon + 1);
      continue;
    }
    std::smatch match;
    if (std::regex_search(line, match, create)) tables->push_back(match[1]);
    statements.push_back({line, {}});
  }
  return statements;
}

// How many tables the script has made by the end of statement i.
size_t createdBy(const std::vector<Statement>& script, size_t i) {
  size_t n = 0;
  for (size_t k = 0; k <= i; k++) n += script[k].sql.rfind("CREATE TABLE", 0) == 0 ? 1 : 0;
  return n;
}

Rows canonical(Rows rows) {
  for (std::string& row : rows) row = qvtest::canonicalRow(row);
  std::sort(rows.begin(), rows.end());
  return rows;
}

bool changesRows(const std::string& sql) {
  return sql.rfind("INSERT", 0) == 0 || sql.rfind("UPDATE", 0) == 0 || sql.rfind("DELETE", 0) == 0;
}

class Sqlite {
 public:
  Sqlite() {
    ok_ = sqlite3_open(":memory:", &db_) == SQLITE_OK &&
          sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Sqlite() { sqlite3_close(db_); }
  bool ok() const { return ok_; }
  Outcome run(const std::string& sql, const std::vector<std::string>& tables) {
    Outcome outcome;
    outcome.failed = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK;
    if (!outcome.failed && changesRows(sql)) outcome.changed = sqlite3_changes(db_);
    for (const std::string& table : tables) outcome.tables[table] = canonical(rows("SELECT * FROM " + table));
    return outcome;
  }

 private:
  Rows rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    Rows out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return {"error"};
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
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

// The whole script in one psql session; each statement's tag or error and
// the tables after it.
std::vector<Outcome> postgresOutcomes(const qvtest::PostgresCluster& cluster, const std::vector<Statement>& script,
                                      const std::vector<std::string>& tables) {
  std::string text;
  for (size_t i = 0; i < script.size(); i++) {
    text += "\\echo @@statement\n" + script[i].sql + ";\n";
    for (const std::string& table : tables) text += "\\echo @@table " + table + "\nSELECT * FROM " + table + ";\n";
  }
  std::vector<Outcome> outcomes;
  std::string table;
  const std::regex tag("^(INSERT \\d+|UPDATE|DELETE) (\\d+)$");
  for (const std::string& line : cluster.run(text)) {
    std::smatch match;
    if (line == "@@statement") {
      outcomes.emplace_back();
      table.clear();
    } else if (line.rfind("@@table ", 0) == 0) {
      table = line.substr(8);
      outcomes.back().tables[table];
    } else if (outcomes.empty()) {
      continue;
    } else if (table.empty() && line.find("ERROR:") != std::string::npos) {
      outcomes.back().failed = true;
    } else if (table.empty() && std::regex_match(line, match, tag)) {
      outcomes.back().changed = std::stoll(match[2]);
    } else if (!table.empty()) {
      outcomes.back().tables[table].push_back(line);
    }
  }
  for (Outcome& outcome : outcomes)
    for (auto& [name, rows] : outcome.tables) rows = canonical(rows);
  return outcomes;
}

class DataChangeConformance : public DataChangeTest {
 protected:
  // Runs a script of conformance/ on all three and compares.
  void compare(const char* name);
  Outcome ours(const std::string& sql, const std::vector<std::string>& tables) {
    Outcome outcome;
    run(sql);
    outcome.failed = last_.status != "00000" && last_.status != "00003";
    if (!last_.tuples.empty()) outcome.condition = last_.tuples[0];
    const size_t rows = last_.replies.find("$rows=");
    if (!outcome.failed && changesRows(sql) && rows != std::string::npos)
      outcome.changed = std::stoll(last_.replies.substr(rows + 6));
    else if (!outcome.failed && changesRows(sql))
      outcome.changed = 0;  // no row qualified: completion 250, no reply
    for (const std::string& table : tables) outcome.tables[table] = canonical(rowsOf("SELECT * FROM " + table));
    return outcome;
  }
};

std::string describe(const Outcome& o) {
  std::string text = o.failed ? "failed" : "changed " + std::to_string(o.changed);
  for (const auto& [name, rows] : o.tables) text += "; " + name + " " + std::to_string(rows.size()) + " rows";
  return text;
}

void DataChangeConformance::compare(const char* name) {
  std::vector<std::string> tables;
  const std::vector<Statement> script = readScript(name, &tables);
  ASSERT_FALSE(script.empty()) << name;
  qvtest::PostgresCluster cluster;
  if (!cluster.up()) GTEST_SKIP() << "PostgreSQL 15 could not be started from " << qvtest::PostgresCluster::kBin;
  Sqlite sqlite;
  if (!sqlite.ok()) GTEST_SKIP() << "SQLite could not be opened";
  const std::vector<Outcome> postgres = postgresOutcomes(cluster, script, tables);
  ASSERT_EQ(postgres.size(), script.size()) << "psql answered for fewer statements";

  session_->autocommit = 1;
  int known = 0;
  for (size_t i = 0; i < script.size(); i++) {
    const Statement& s = script[i];
    const std::vector<std::string> made(tables.begin(), tables.begin() + createdBy(script, i));
    const Outcome mine = ours(s.sql, made);
    const Outcome lite = sqlite.run(s.sql, made);
    Outcome pg = postgres[i];
    for (auto at = pg.tables.begin(); at != pg.tables.end();)
      at = std::find(made.begin(), made.end(), at->first) == made.end() ? pg.tables.erase(at) : std::next(at);
    const Outcome* peers[] = {&pg, &lite};
    const char* names[] = {"postgres", "sqlite"};
    for (int p = 0; p < 2; p++) {
      const Outcome& theirs = *peers[p];
      if (mine.failed == theirs.failed && mine.changed == theirs.changed && mine.tables == theirs.tables) continue;
      if (s.known.count(names[p])) {
        known++;
        printf("known difference with %s (%s): %s\n", names[p], s.known.at(names[p]).c_str(), s.sql.c_str());
        continue;
      }
      ADD_FAILURE() << s.sql << "\n  ours: " << describe(mine) << "\n  " << names[p] << ": " << describe(theirs)
                    << (mine.condition.empty() ? "" : "\n  our first condition: " + mine.condition);
    }
  }
  printf("%s: %zu statements compared with PostgreSQL 15 and SQLite %s; %d known differences\n", name, script.size(),
         sqlite3_libversion(), known);
}

TEST_F(DataChangeConformance, InsertUpdateDeleteAgreeWithPostgresAndSqlite) { compare("datachanges.sql"); }

TEST_F(DataChangeConformance, SubqueriesInChangesAgreeWithPostgresAndSqlite) {
  compare("datachanges-subqueries.sql");
}

TEST_F(DataChangeConformance, ReferentialActionsAgreeWithPostgresAndSqlite) {
  compare("referential-actions.sql");
}

// Grouping and set functions other than a lone COUNT(*) are a part of
// query execution of their own; until it answers, this script cannot run.
TEST_F(DataChangeConformance, SetFunctionsInChangesAgreeWithPostgresAndSqlite) {
  ok("CREATE TABLE probe (a INT); INSERT INTO probe VALUES (1); COMMIT");
  run("SELECT MIN(a) FROM probe");
  if (last_.status != "00000")
    GTEST_SKIP() << "set functions are not evaluated yet: " << (last_.tuples.empty() ? "" : last_.tuples[0]);
  compare("datachanges-set-functions.sql");
}

}  // namespace
}  // namespace qvdatachangetest
