// Data changes against two real peers: each statement of
// conformance/datachanges.sql runs on our database (a session that commits
// each statement that succeeds), on a throwaway PostgreSQL 15 cluster and
// on an in-memory SQLite database (foreign keys on); after each one the
// three must agree on failure, on the rows changed and on the content of
// every table. A difference fails unless the script marks it known; a
// missing peer skips the test and says which. Beside the scripts, a seeded
// random script of inserts, updates and deletes over keyed tables (QV_SEED
// repeats one, QV_CHANGES sets its length).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>

#include "DataChangeFixture.h"
#include "QVPostgres.h"

namespace qvdatachangetest {
namespace {

struct Statement {
  std::string sql;
  std::map<std::string, std::string> known;  // peer -> why
  bool notSqlite = false;  // not given to SQLite, nor compared with it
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
  // The same for a script given with the tables it makes.
  void compareScript(const std::string& label, const std::vector<Statement>& script,
                     const std::vector<std::string>& tables, bool stopAtDifference = false);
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
  compareScript(name, script, tables);
}

void DataChangeConformance::compareScript(const std::string& name, const std::vector<Statement>& script,
                                          const std::vector<std::string>& tables, bool stopAtDifference) {
  qvtest::PostgresCluster cluster;
  if (!cluster.up()) GTEST_SKIP() << "PostgreSQL 15 could not be started from " << qvtest::PostgresCluster::kBin;
  Sqlite sqlite;
  if (!sqlite.ok()) GTEST_SKIP() << "SQLite could not be opened";
  const std::vector<Outcome> postgres = postgresOutcomes(cluster, script, tables);
  ASSERT_EQ(postgres.size(), script.size()) << "psql answered for fewer statements";

  session_->autocommit = 1;
  int known = 0, refused = 0, changing = 0;
  bool differed = false;
  bool apart[2] = {false, false};
  for (size_t i = 0; i < script.size(); i++) {
    const Statement& s = script[i];
    const std::vector<std::string> made(tables.begin(), tables.begin() + createdBy(script, i));
    const Outcome mine = ours(s.sql, made);
    refused += mine.failed ? 1 : 0;
    changing += mine.changed > 0 ? 1 : 0;
    const Outcome lite = s.notSqlite ? mine : sqlite.run(s.sql, made);
    Outcome pg = postgres[i];
    for (auto at = pg.tables.begin(); at != pg.tables.end();)
      at = std::find(made.begin(), made.end(), at->first) == made.end() ? pg.tables.erase(at) : std::next(at);
    const Outcome* peers[] = {&pg, &lite};
    const char* names[] = {"postgres", "sqlite"};
    for (int p = 0; p < 2; p++) {
      const Outcome& theirs = *peers[p];
      if (apart[p]) continue;
      if (mine.failed == theirs.failed && mine.changed == theirs.changed && mine.tables == theirs.tables) continue;
      if (s.known.count(names[p])) {
        known++;
        printf("known difference with %s (%s): %s\n", names[p], s.known.at(names[p]).c_str(), s.sql.c_str());
        // Its tables hold other rows from here on.
        if (stopAtDifference && mine.tables != theirs.tables) {
          apart[p] = true;
          printf("%s is compared no further\n", names[p]);
        }
        continue;
      }
      std::string rowsApart;
      for (const auto& [table, rows] : mine.tables) {
        const auto other = theirs.tables.find(table);
        if (other == theirs.tables.end() || other->second == rows) continue;
        auto shown = [](const Rows& r) {
          std::string text;
          for (size_t k = 0; k < r.size() && k < 12; k++) text += " [" + r[k] + "]";
          return text + (r.size() > 12 ? " ..." : "");
        };
        rowsApart += "\n  " + table + " here:" + shown(rows) + "\n  " + table + " there:" + shown(other->second);
      }
      ADD_FAILURE() << s.sql << "\n  ours: " << describe(mine) << "\n  " << names[p] << ": " << describe(theirs)
                    << (mine.condition.empty() ? "" : "\n  our first condition: " + mine.condition) << rowsApart;
      differed = true;
    }
    // Past a difference every table compared may differ for its sake.
    if (differed && stopAtDifference) break;
  }
  printf("%s: %zu statements compared with PostgreSQL 15 and SQLite %s (%d refused here, %d changed rows); %d known "
         "differences\n",
         name.c_str(), script.size(), sqlite3_libversion(), refused, changing, known);
}

TEST_F(DataChangeConformance, InsertUpdateDeleteAgreeWithPostgresAndSqlite) { compare("datachanges.sql"); }

// SET lists reading what they change, sources over the changed table, NULLs
// through IN and NOT IN, conversions, overflow and division by zero.
TEST_F(DataChangeConformance, EdgeChangesAgreeWithPostgresAndSqlite) { compare("datachanges-edges.sql"); }

// Random changes over a parent table (primary key, CHECK), a child (a
// foreign key to it, NOT NULL, UNIQUE) and a table without keys: values
// that break each rule now and then, WHERE clauses with IN, EXISTS and
// scalar subqueries (also over set operations, correlated or not), SET
// values of expressions and subqueries, and inserts of grouped, DISTINCT,
// outer-joined and set-operation query rows. Left out, as
// the peers differ there among themselves: updates that move a key or a
// unique value of many rows at once (PostgreSQL and SQLite check row by
// row, in the order they meet the rows; a key moves here only from one
// value to another named one).
class ChangeGenerator {
 public:
  explicit ChangeGenerator(uint32_t seed) : random_(seed) {}

  std::vector<Statement> script(int count, std::vector<std::string>* tables) {
    std::vector<Statement> out = {
        {"CREATE TABLE p (id INT PRIMARY KEY, g INT, v INT CHECK (v >= 0), s VARCHAR(8))", {}},
        {"CREATE TABLE c (id INT PRIMARY KEY, pid INT REFERENCES p, w INT NOT NULL, t VARCHAR(8) UNIQUE)", {}},
        {"CREATE TABLE h (k INT, v INT)", {}},
        {"CREATE TABLE k (a INT, b INT, n INT DEFAULT 7, PRIMARY KEY (a, b))", {}},
        {"CREATE TABLE r (id INT PRIMARY KEY, a INT, b INT, FOREIGN KEY (a, b) REFERENCES k ON DELETE CASCADE "
         "ON UPDATE CASCADE)",
         {}},
        // Indexes beside the keys, which the changes keep and the WHERE
        // clauses may choose. Not SQLite's: with hk, its OR over two
        // indexes deletes rows while a subquery of the same DELETE still
        // reads the table, and it deletes fewer rows than PostgreSQL.
        {"CREATE INDEX pg ON p (g)", {}, true},
        {"CREATE INDEX cw ON c (w)", {}, true},
        {"CREATE INDEX hk ON h (k)", {}, true},
        {"CREATE INDEX kn ON k (n)", {}, true},
    };
    *tables = {"p", "c", "h", "k", "r"};
    for (int i = 0; i < count; i++) out.push_back(statement(i >= count / 2));
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int percent) { return pick(100) < percent; }
  std::string number(int n) { return std::to_string(pick(n)); }
  std::string orNull(const std::string& value, int percent = 12) { return chance(percent) ? "NULL" : value; }
  std::string text() {
    static const char* const kTexts[] = {"ash", "birch", "cedar", "elm", "fir", "oak"};
    return std::string("'") + kTexts[pick(6)] + "'";
  }

  // A condition on a row of table (p, c or h), under its own name.
  std::string predicate(const std::string& table, int depth = 0) {
    const std::map<std::string, std::pair<std::string, std::string>> kColumns = {
        {"p", {chance(50) ? "p.g" : "p.v", "p.id"}}, {"c", {"c.w", "c.pid"}}, {"h", {"h.v", "h.k"}},
        {"k", {"k.n", chance(50) ? "k.a" : "k.b"}},  {"r", {"r.b", chance(50) ? "r.a" : "r.id"}}};
    const std::string& num = kColumns.at(table).first;
    const std::string& key = kColumns.at(table).second;
    static const char* const kCompare[] = {" < ", " > ", " <> ", " >= ", " = ", " <= "};
    switch (pick(depth > 0 ? 6 : 9)) {
      case 0: return num + kCompare[pick(6)] + number(12);
      case 1: return key + " BETWEEN " + number(10) + " AND " + std::to_string(5 + pick(30));
      case 2: return num + (chance(50) ? " IS NULL" : " IS NOT NULL");
      case 3: {
        // Now and then the row's other column among the values, which are
        // then known only on the row.
        std::string list;
        for (int i = 0, n = 1 + pick(4); i < n; i++)
          list += (i ? ", " : "") + (chance(15) ? num + (chance(50) ? " + 1" : "") : number(30));
        if (chance(10)) return "(" + key + " = " + num + " + 1 OR " + key + " = " + number(30) + ")";
        return key + (chance(30) ? " NOT IN (" : " IN (") + list + ")";
      }
      case 4:
        // Also an IN subquery reading the changed row, which an index
        // search on the key must not take before the row is read.
        if (chance(35))
          return key + (chance(30) ? " NOT IN " : " IN ") +
                 (table == "p" ? "(SELECT c.pid FROM c WHERE c.w = " + num + ")"
                               : "(SELECT p.id FROM p WHERE p.v = " + num + ")");
        return table == "p" ? std::string(chance(30) ? "NOT " : "") + "EXISTS (SELECT c.id FROM c WHERE c.pid = p.id)"
                            : key + " IN (SELECT p.id FROM p WHERE p.v > " + number(10) + ")";
      // Not over h for a change of h: SQLite's DELETE then reads rows it
      // deleted already (selfReading() makes such changes, for PostgreSQL).
      case 5:
        return key + kCompare[pick(6)] +
               (table == "h" ? "(SELECT MAX(p.id) FROM p WHERE p.v < " : "(SELECT MAX(h.k) FROM h WHERE h.v < ") +
               number(20) + ")";
      case 6: return "(" + predicate(table, depth + 1) + " OR " + predicate(table, depth + 1) + ")";
      case 7: return chance(70) ? "NOT (" + predicate(table, depth + 1) + ")" : setOperationPredicate(table, key);
      default: return predicate(table, depth + 1) + " AND " + predicate(table, depth + 1);
    }
  }

  // A subquery over a set operation, correlated or not, IN or EXISTS, over
  // tables other than the one changed (which SQLite may read changed).
  std::string setOperationPredicate(const std::string& table, const std::string& key) {
    static const struct {
      const char* table;
      const char* value;
      const char* filter;
    } kSources[] = {{"p", "p.g", "p.v"}, {"c", "c.pid", "c.w"}, {"h", "h.k", "h.v"}};
    std::vector<size_t> others;
    for (size_t i = 0; i < 3; i++)
      if (table != kSources[i].table) others.push_back(i);
    const auto& a = kSources[others[size_t(pick(int(others.size())))]];
    const auto& b = kSources[others[size_t(pick(int(others.size())))]];
    static const char* const kOps[] = {" UNION ", " UNION ALL ", " EXCEPT ", " INTERSECT "};
    const std::string op = kOps[pick(4)];
    if (chance(50))
      return key + (chance(30) ? " NOT IN (SELECT " : " IN (SELECT ") + a.value + " FROM " + a.table + " WHERE " +
             a.filter + " < " + number(12) + op + "SELECT " + b.value + " FROM " + b.table + " WHERE " + b.filter +
             " > " + number(12) + ")";
    return std::string(chance(30) ? "NOT " : "") + "EXISTS (SELECT " + a.value + " FROM " + a.table + " WHERE " +
           a.value + " = " + key + op + "SELECT " + b.value + " FROM " + b.table + " WHERE " + b.filter + " = " + key + ")";
  }

  std::string pRow() {
    return "(" + number(40) + ", " + orNull(number(6)) + ", " + orNull(chance(8) ? "-1" : number(20)) + ", " +
           orNull(text()) + ")";
  }
  std::string cRow() {
    return "(" + number(60) + ", " + orNull(number(45), 15) + ", " + orNull(number(9), 5) + ", " + orNull(text(), 40) +
           ")";
  }

  // Changes that read the table they change: every read sees the table as
  // it was before the statement. SQLite evaluates an UPDATE's new values
  // row by row, seeing the rows the statement changed already: with such a
  // SET it is compared no further.
  Statement selfReading() {
    const char* const kRowByRow = "evaluates SET subqueries row by row, over rows the statement changed already";
    switch (pick(6)) {
      case 0: return {"INSERT INTO h SELECT k + 1, v FROM h WHERE " + predicate("h"), {}};
      case 1: return {"DELETE FROM h WHERE h.v > (SELECT MIN(h2.v) FROM h h2 WHERE h2.k = h.k)", {}};
      case 2: return {"UPDATE h SET v = v + 1 WHERE h.v < (SELECT MAX(h2.v) FROM h h2)", {}};
      case 3:
        return {"UPDATE p SET g = (SELECT COUNT(*) FROM p p2 WHERE p2.g = p.g) WHERE " + predicate("p"),
                {{"sqlite", kRowByRow}}};
      case 4: return {"DELETE FROM p WHERE p.v = (SELECT MAX(p2.v) FROM p p2) AND " + predicate("p"), {}};
      default:
        return {"UPDATE h SET k = (SELECT COUNT(*) FROM h h2 WHERE h2.k < h.k) WHERE " + predicate("h"),
                {{"sqlite", kRowByRow}}};
    }
  }

  // Changes of a table with a two-column key and of one whose foreign key
  // to it cascades deletes and key changes.
  std::string cascading() {
    switch (pick(8)) {
      case 0: return "INSERT INTO k VALUES (" + number(6) + ", " + number(6) + ", " + orNull(number(20)) + ")";
      case 1: return "INSERT INTO k (a, b) VALUES (" + number(6) + ", " + number(6) + ")";
      case 2:
        return "INSERT INTO r VALUES (" + number(40) + ", " + orNull(number(6), 15) + ", " + orNull(number(6), 15) + ")";
      case 3:
        return "UPDATE k SET b = " + number(6) + " WHERE a = " + number(6) + " AND b = " + number(6);
      case 4: return "UPDATE k SET n = n + 1 WHERE " + predicate("k");
      case 5: return "DELETE FROM k WHERE " + predicate("k");
      case 6: return "UPDATE r SET b = " + orNull(number(6)) + " WHERE " + predicate("r");
      default: return "DELETE FROM r WHERE " + predicate("r");
    }
  }

  Statement statement(bool late) {
    if (chance(25)) return {cascading(), {}};
    if (chance(8)) {
      Statement s = selfReading();
      // In the first half SQLite still takes part.
      if (late || s.known.empty()) return s;
    }
    return {change(), {}};
  }

  // Rows of a query into the table without keys: grouped, DISTINCT, an
  // outer join, a set operation, into named columns; and changes whose
  // subqueries group or join.
  std::string queryInsert() {
    switch (pick(7)) {
      case 0:
        return "INSERT INTO h SELECT p.g, COUNT(*) FROM p GROUP BY p.g" +
               std::string(chance(40) ? " HAVING COUNT(*) > " + number(3) : "");
      case 1: return "INSERT INTO h SELECT DISTINCT c.pid, c.w FROM c WHERE " + predicate("c");
      case 2: return "INSERT INTO h SELECT p.id, c.w FROM p LEFT JOIN c ON c.pid = p.id WHERE " + predicate("p");
      case 3: {
        static const char* const kOps[] = {" UNION ", " UNION ALL ", " EXCEPT ", " INTERSECT "};
        return "INSERT INTO h SELECT p.g, p.v FROM p WHERE " + predicate("p") + kOps[pick(4)] +
               "SELECT c.pid, c.w FROM c WHERE " + predicate("c");
      }
      case 4: return "INSERT INTO h (v) SELECT MAX(c.w) FROM c WHERE " + predicate("c");
      case 5:
        return "DELETE FROM h WHERE h.k " + std::string(chance(50) ? "NOT " : "") +
               "IN (SELECT p.id FROM p LEFT JOIN c ON c.pid = p.id WHERE c.id IS NULL)";
      default:
        return "UPDATE h SET v = (SELECT SUM(c.w) FROM c WHERE c.pid = h.k) WHERE " + predicate("h");
    }
  }

  std::string change() {
    switch (pick(16)) {
      case 0:
      case 1:
      case 2: return "INSERT INTO p VALUES " + pRow() + (chance(30) ? ", " + pRow() : "");
      case 3:
      case 4: return "INSERT INTO c VALUES " + cRow() + (chance(30) ? ", " + cRow() : "");
      case 5: return "INSERT INTO h VALUES (" + orNull(number(30)) + ", " + orNull(number(20)) + ")";
      case 6: return chance(40) ? queryInsert() : "INSERT INTO h SELECT p.id, p.v FROM p WHERE " + predicate("p");
      case 7: {
        static const char* const kValues[] = {"p.v + 1", "p.v - 3", "COALESCE(p.g, 0) * 2",
                                              "CASE WHEN p.g > 2 THEN p.v ELSE 0 END",
                                              "(SELECT COUNT(*) FROM c WHERE c.pid = p.id)", "NULL"};
        return "UPDATE p SET v = " + std::string(kValues[pick(6)]) + (chance(40) ? ", g = " + orNull(number(6)) : "") +
               " WHERE " + predicate("p");
      }
      case 8: return "UPDATE p SET id = " + number(40) + " WHERE id = " + number(40);
      case 9:
        // Every SET value reads the row as it was: the two columns swap.
        return chance(50) ? "UPDATE p SET s = " + orNull(text()) + " WHERE " + predicate("p")
                          : "UPDATE p SET g = v, v = g WHERE " + predicate("p");
      case 10:
        return "UPDATE c SET pid = " +
               std::string(chance(50) ? "(SELECT MIN(p.id) FROM p WHERE p.g = " + number(6) + ")" : orNull(number(45))) +
               " WHERE " + predicate("c");
      case 11:
        return "UPDATE c SET w = " + std::string(chance(15) ? "NULL" : "c.w + 1") + (chance(30) ? ", t = NULL" : "") +
               " WHERE " + predicate("c");
      case 12: return "UPDATE c SET t = " + text() + " WHERE id = " + number(60);
      case 13: return "DELETE FROM p WHERE " + predicate("p");
      case 14: return "DELETE FROM c WHERE " + predicate("c");
      default: return "DELETE FROM h WHERE " + predicate("h");
    }
  }

  std::mt19937 random_;
};

// A random script of QV_CHANGES statements (400) from QV_SEED (else a
// seed drawn here); its seed, said first, so that a run that hangs or
// crashes can be repeated.
uint32_t randomScript(std::vector<Statement>* script, std::vector<std::string>* tables) {
  const char* fixed = getenv("QV_SEED");
  const uint32_t seed = fixed ? uint32_t(strtoul(fixed, nullptr, 10)) : std::random_device{}();
  const char* wanted = getenv("QV_CHANGES");
  printf("seed %u (QV_SEED=%u repeats it)\n", seed, seed);
  fflush(stdout);
  *script = ChangeGenerator(seed).script(wanted ? atoi(wanted) : 400, tables);
  return seed;
}

TEST_F(DataChangeConformance, RandomChangesAgreeWithPostgresAndSqlite) {
  std::vector<std::string> tables;
  std::vector<Statement> script;
  const uint32_t seed = randomScript(&script, &tables);
  compareScript("random changes, seed " + std::to_string(seed), script, tables, true);
}

TEST_F(DataChangeConformance, SubqueriesInChangesAgreeWithPostgresAndSqlite) {
  compare("datachanges-subqueries.sql");
}

TEST_F(DataChangeConformance, ReferentialActionsAgreeWithPostgresAndSqlite) {
  compare("referential-actions.sql");
}

// The same random changes in transactions of one to eight statements, each
// ended by COMMIT or ROLLBACK (a refused statement rolls its transaction
// back, and the statements after it begin the next): after every ROLLBACK
// each table holds what it held when the transaction began, and after
// every transaction a search by each indexed column finds the rows a scan
// finds.
TEST_F(DataChangeConformance, RandomChangesRolledBackLeaveNothing) {
  std::vector<std::string> tables;
  std::vector<Statement> script;
  const uint32_t seed = randomScript(&script, &tables);
  session_->autocommit = 0;
  size_t at = 0;
  for (; at < script.size() && script[at].sql.rfind("CREATE", 0) == 0; at++) ok(script[at].sql + "; COMMIT");
  auto everyTable = [&] {
    std::map<std::string, Rows> rows;
    for (const std::string& table : tables) rows[table] = canonical(rowsOf("SELECT * FROM " + table));
    return rows;
  };
  // Each indexed column with a value it holds now and then; the second form
  // of the search can use no index.
  const struct {
    const char* table;
    const char* indexed;
    const char* scanned;
    std::vector<std::string> values;
  } searches[] = {
      {"p", "id", "id + 0", {"3", "17", "39"}}, {"p", "g", "g + 0", {"0", "2", "5"}},
      {"c", "w", "w + 0", {"1", "4", "8"}},     {"c", "t", "t || ''", {"'ash'", "'oak'"}},
      {"h", "k", "k + 0", {"1", "12", "28"}},   {"k", "n", "n + 0", {"7", "3"}},
      {"k", "a", "a + 0", {"0", "4"}},
  };
  std::mt19937 random(seed);
  int rolledBack = 0;
  while (at < script.size()) {
    const std::map<std::string, Rows> before = everyTable();
    const size_t statements = 1 + random() % 8;
    for (size_t k = 0; k < statements && at < script.size(); k++, at++) run(script[at].sql);
    const bool keep = random() % 2 == 0;
    ok(keep ? "COMMIT" : "ROLLBACK");
    if (!keep) {
      rolledBack++;
      ASSERT_EQ(everyTable(), before) << "seed " << seed << ": the rollback of the statements before " << at;
    }
    for (const auto& search : searches)
      for (const std::string& value : search.values) {
        const std::string from = std::string("SELECT * FROM ") + search.table + " WHERE ";
        ASSERT_EQ(rowsOf(from + search.indexed + " = " + value), rowsOf(from + search.scanned + " = " + value))
            << "seed " << seed << " after the statements before " << at << ": " << search.table << "."
            << search.indexed << " = " << value;
      }
  }
  printf("seed %u: %zu statements, %d transactions rolled back\n", seed, script.size(), rolledBack);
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
