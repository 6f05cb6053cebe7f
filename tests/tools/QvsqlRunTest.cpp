// The qvsql-run program as a user runs it: a new database made on first
// use, statement lists with their status and tuples, failed lists rolled
// back, its usage errors, and the rows of queries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "QVBaseTableInfo.h"
#include "QVBootstrap.h"
#include "QVCatalogueAccess.h"
#include "QVCommonDefs.h"
#include "QVExecuteContext.h"
#include "QVLocalSession.h"
#include "QVServer.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVPostgres.h"
#include "QVTestSupport.h"

namespace {

class QvsqlRun : public ::testing::Test {
 protected:
  QvsqlRun() {
    for (const char* folder : {"Library", "bin"}) mkdir(dir_.file(folder).c_str(), 0755);
    std::ifstream in(QV_LIBRARY_DIR "/DefinitionSchema.sql", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    write("Library/DefinitionSchema.sql", text.str());
  }

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.file(name), std::ios::binary) << bytes;
  }

  qvtest::ChildResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "--root=" + dir_.path());
    return qvtest::RunInChild([&] {
      std::vector<char*> argv{const_cast<char*>(QV_QVSQL_RUN)};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(QV_QVSQL_RUN, argv.data());
      _exit(127);
    });
  }
  std::string database() const { return dir_.file("sales.qv"); }

  qvtest::TempDir dir_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(QvsqlRun, NewDatabaseListsAndTheirTuples) {
  write("script.sql",
        "COMMIT; ROLLBACK;\n"
        "\n"
        "SET TRANSACTION MAX TO 'x';\n"
        "\n"
        "SELECT A FROM T;\n");
  qvtest::ChildResult system = run({database(), dir_.file("script.sql")});
  EXPECT_TRUE(system.exitedWith(1)) << system.err;
  EXPECT_TRUE(has(system.out, "list 1: 00000\n")) << system.out;
  // _SYSTEM may set the limit, but not to a text.
  EXPECT_TRUE(has(system.out, "list 2: 00001\n  (57, SE, \"\")\n  (485, SE, \"SET TRANSACTION MAX TO 'x';\")\n"))
      << system.out;
  EXPECT_TRUE(has(system.out, "list 3: 00001\n  (116, SE, \"T\")\n")) << system.out;

  // The file exists now and is opened; another user is refused the limit.
  qvtest::ChildResult other = run({"--user=_PUBLIC", database(), dir_.file("script.sql")});
  EXPECT_TRUE(other.exitedWith(1)) << other.err;
  EXPECT_TRUE(has(other.out, "list 2: 00001\n  (355, SE, \"\")\n  (485, SE, \"SET TRANSACTION MAX TO 'x';\")\n"
                             "  (57, SE, \"\")\n"))
      << other.out;
  EXPECT_FALSE(has(other.out, "Bootstrapping")) << other.out;
}

// Every query is checked as the server checks it: the user sees the
// numbers of what is wrong with it.
TEST_F(QvsqlRun, QueriesAreChecked) {
  write("script.sql",
        "CREATE TABLE T (A INT, B INT, C NUMERIC(10,2));\n\n"
        "CREATE TABLE U (A INT, D INT);\n\n"
        "SELECT A FROM T, U;\n\n"
        "SELECT COUNT(*), A FROM T;\n\n"
        "SELECT A, B, SUM(C) FROM T GROUP BY A;\n\n"
        "SELECT A FROM T UNION SELECT A, D FROM U;\n\n"
        "SELECT a FROM (VALUES (1, 2)) AS x (a, b), (VALUES (3, 4)) AS y (a, c);\n");
  qvtest::ChildResult result = run({"--autocommit", database(), dir_.file("script.sql")});
  EXPECT_TRUE(result.exitedWith(1)) << result.err;
  EXPECT_TRUE(has(result.out, "list 3: 00001\n  (227, SE, \"A\")\n")) << result.out;
  EXPECT_TRUE(has(result.out, "list 4: 00001\n  (294, SE, \"\")\n")) << result.out;
  EXPECT_TRUE(has(result.out, "list 5: 00001\n  (293, SE, \"\")\n")) << result.out;
  EXPECT_TRUE(has(result.out, "list 6: 00001\n  (202, SE, \"\")\n")) << result.out;
  EXPECT_TRUE(has(result.out, "list 7: 00001\n  (227, SE, \"a\")\n")) << result.out;
}

TEST_F(QvsqlRun, BlankLinesInsideQuotesDoNotEndAList) {
  write("script.sql", "SET TRANSACTION MAX TO 'a\n\nb';\n\n\n\nCOMMIT;\n");
  qvtest::ChildResult result = run({"--autocommit", database(), dir_.file("script.sql")});
  EXPECT_TRUE(has(result.out, "list 1: 00001\n")) << result.out;
  EXPECT_TRUE(has(result.out, "list 2: 00000\n")) << result.out;
  EXPECT_FALSE(has(result.out, "list 3")) << result.out;
}

TEST_F(QvsqlRun, UsageAndInputErrorsExitTwo) {
  EXPECT_TRUE(run({}).exitedWith(2));
  EXPECT_TRUE(run({"--verbose", database()}).exitedWith(2));
  EXPECT_TRUE(run({database(), dir_.file("missing.sql")}).exitedWith(2));
  write("empty.sql", "");
  qvtest::ChildResult user = run({"--user=NOBODY", database(), dir_.file("empty.sql")});
  EXPECT_TRUE(user.exitedWith(2));
  EXPECT_TRUE(has(user.err, "no such user")) << user.err;
  qvtest::ChildResult help = run({"--help"});
  EXPECT_TRUE(help.exitedWith(0));
  EXPECT_TRUE(has(help.out, "--autocommit")) << help.out;
}

// Queries as a new user tries them: tables made with CREATE TABLE through
// the program, rows put in by the test through the table layer (INSERT is
// not built yet), then joins, an outer join, a derived table and a count
// read back as rows, one per line.
class QvsqlRunQuery : public QvsqlRun {
 protected:
  // The rows go in through the table layer of a server record opened on
  // the file qvsql-run made, in a child, so that no state of the server
  // stays in the test process.
  void loadStaff() {
    qvtest::ChildResult loaded = qvtest::RunInChild([&] {
      if (!QVCommonDefs(dir_.path().c_str())) _exit(3);
      QVServer server{};
      if (!qvsrvInitRecord(&server, database().c_str()) || !qvsrvVerifyDatabase(&server)) _exit(4);
      const QVLocalDatabase db{server.database,      server.baseTableHandler, server.defaultCatalogKey,
                               server.characterSetKey, server.definitionSchemaKey, server.systemUserKey,
                               server.publicUserKey,  server.bootstrapping,        &server};
      std::string why;
      QVLocalSession* session = qvlocalOpen(&db, "_SYSTEM", &why);
      if (!session) _exit(5);
      QVTTransaction* t =
          qvtBeginTransaction(server.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
      QVTTableHandle* emp = open(session, t, "EMP");
      QVTTableHandle* dept = open(session, t, "DEPT");
      if (!emp || !dept) _exit(6);
      struct Person {
        int32_t id;
        const char* name;
        int32_t dept;  // 0: NULL
        int32_t salary;
      } people[] = {{1, "Ada", 10, 1500}, {2, "Bob", 20, 900}, {3, "Cy", 10, 1200}, {4, "Di", 0, 2000},
                    {5, "Ed", 40, 1100}};
      for (const Person& p : people) {
        QVTRow* r = qvtInsertRow(emp);
        setInt(r, 0, p.id);
        qvtSetColumnValue(r, 1, p.name, uint32_t(strlen(p.name)));
        if (p.dept) setInt(r, 2, p.dept);
        setInt(r, 3, p.salary);
        qvtEndRowUpdate(r);
        qvtReleaseRow(r);
      }
      for (auto [id, name] : {std::pair{10, "Sales"}, std::pair{20, "Labs"}, std::pair{30, "Empty"}}) {
        QVTRow* r = qvtInsertRow(dept);
        setInt(r, 0, id);
        qvtSetColumnValue(r, 1, name, uint32_t(strlen(name)));
        qvtEndRowUpdate(r);
        qvtReleaseRow(r);
      }
      if (qvtCommitTransaction(t) != 0) _exit(7);
      qvlocalClose(session);
      qvsrvReleaseDatabase(&server);
      _exit(0);
    });
    ASSERT_TRUE(loaded.exitedWith(0)) << loaded.err;
  }

  // The staff tables made and loaded, then the queries run: each list's
  // block holds its rows.
  struct Expected {
    const char* list;
    std::vector<const char*> rows;
  };
  void expectRows(const char* queries, const std::vector<Expected>& expected) {
    write("make.sql", "CREATE TABLE emp (id INT, name VARCHAR(20), dept INT, salary INT);\n"
                      "CREATE TABLE dept (id INT, name VARCHAR(20));\n");
    qvtest::ChildResult made = run({"--autocommit", database(), dir_.file("make.sql")});
    ASSERT_TRUE(made.exitedWith(0)) << made.out << made.err;
    loadStaff();
    write("query.sql", queries);
    qvtest::ChildResult result = run({"--autocommit", database(), dir_.file("query.sql")});
    EXPECT_TRUE(result.exitedWith(0)) << result.out << result.err;
    for (const Expected& e : expected) {
      const size_t at = result.out.find(e.list);
      ASSERT_NE(at, std::string::npos) << e.list << result.out;
      const size_t end = result.out.find("list ", at + 1);
      const std::string block = result.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      for (const char* row : e.rows) EXPECT_TRUE(has(block, row)) << row << " in\n" << block;
    }
  }

  static QVTTableHandle* open(QVLocalSession* session, QVTTransaction* t, const char* name) {
    QVExecuteContext* context = session->context;
    context->transaction = qvlocalCurrentTransaction(session);
    QVTRow* table = qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_TABLES), session->schemaKey, name);
    if (!table) return nullptr;
    const int32_t storage = qvcatIntColumn(table, 7);
    qvtReleaseRow(table);
    return qvtOpenTable(t, uint32_t(storage), 1);
  }
  static void setInt(QVTRow* row, uint32_t column, int32_t value) {
    uint8_t bytes[4];
    store_be32(bytes, uint32_t(value));
    qvtSetColumnValue(row, column, bytes, 4);
  }

};

TEST_F(QvsqlRunQuery, JoinsPrintTheRowsAUserExpects) {
  // Rows come in the order the tables are stepped; each list shows them all.
  expectRows("SELECT e.name, d.name FROM emp e, dept d WHERE e.dept = d.id AND e.salary > 1000;\n\n"
             "SELECT e.name, d.name FROM emp e LEFT JOIN dept d ON e.dept = d.id WHERE e.salary > 1000;\n\n"
             "SELECT v.name FROM (SELECT name, salary FROM emp WHERE salary > 1000) AS v WHERE v.salary < 1600;\n\n"
             "SELECT COUNT(*) FROM emp;\n",
             {
                 {"list 1: 00000\n", {"  rows 2\n", "  | Ada|Sales\n", "  | Cy|Sales\n"}},
                 {"list 2: 00000\n",
                  {"  rows 4\n", "  | Ada|Sales\n", "  | Cy|Sales\n", "  | Di|NULL\n", "  | Ed|NULL\n"}},
                 {"list 3: 00000\n", {"  rows 3\n", "  | Ada\n", "  | Cy\n", "  | Ed\n"}},
                 {"list 4: 00000\n", {"  rows 1\n", "  | 5\n"}},
             });
}

// Constant expressions and subqueries as a user writes them.
TEST_F(QvsqlRunQuery, ExpressionsAndSubqueriesPrintTheirRows) {
  expectRows("VALUES (7 / 2, 'ab' || 'c', CAST(' 2001-02-03 ' AS DATE));\n\n"
             "SELECT name FROM emp WHERE dept IN (SELECT id FROM dept WHERE name = 'Sales');\n\n"
             "SELECT name FROM emp WHERE salary > ALL (SELECT salary FROM emp WHERE dept = 10);\n\n"
             "SELECT d.name, (SELECT COUNT(*) FROM emp e WHERE e.dept = d.id) FROM dept d;\n\n"
             "SELECT d.name FROM dept d WHERE NOT EXISTS (SELECT * FROM emp e WHERE e.dept = d.id);\n\n"
             "SELECT name FROM emp WHERE dept NOT IN (SELECT dept FROM emp);\n",
             {
                 {"list 1: 00000\n", {"  rows 1\n", "  | 3|abc|2001-02-03\n"}},
                 {"list 2: 00000\n", {"  rows 2\n", "  | Ada\n", "  | Cy\n"}},
                 {"list 3: 00000\n", {"  rows 1\n", "  | Di\n"}},
                 {"list 4: 00000\n", {"  rows 3\n", "  | Sales|2\n", "  | Labs|1\n", "  | Empty|0\n"}},
                 {"list 5: 00000\n", {"  rows 1\n", "  | Empty\n"}},
                 // The subquery's NULL leaves every row UNKNOWN.
                 {"list 6: 00000\n", {"  rows 0\n"}},
             });
}

}  // namespace

namespace {

// The rows each list of the output prints, in the order printed.
std::vector<std::string> listRows(const std::string& out, int list) {
  const std::string head = "list " + std::to_string(list) + ": ";
  const size_t at = out.find(head);
  if (at == std::string::npos) return {};
  const size_t end = out.find("\nlist ", at);
  std::istringstream block(out.substr(at, end == std::string::npos ? std::string::npos : end - at));
  std::vector<std::string> rows;
  for (std::string line; std::getline(block, line);)
    if (line.rfind("  | ", 0) == 0) rows.push_back(line.substr(4));
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A new user's first session: tables with keys made, filled, joined,
// changed and committed; a second run on the database opened again reads
// the same rows. A repeated key fails its list with 358 and leaves both
// tables as they were.
TEST_F(QvsqlRun, DataChangesLastAndARepeatedKeyChangesNothing) {
  write("work.sql",
        "CREATE TABLE dept (id INT PRIMARY KEY, name VARCHAR(20) NOT NULL);\n"
        "CREATE TABLE emp (id INT PRIMARY KEY, name VARCHAR(20), dept INT REFERENCES dept,\n"
        "                  salary INT CHECK (salary > 0));\n"
        "INSERT INTO dept VALUES (10, 'Sales'), (20, 'Labs'), (30, 'Empty');\n"
        "INSERT INTO emp VALUES (1, 'Ada', 10, 1500), (2, 'Bob', 20, 900), (3, 'Cy', 10, 1200),\n"
        "                       (4, 'Di', NULL, 2000);\n"
        "\n"
        "SELECT e.name, d.name FROM emp e, dept d WHERE e.dept = d.id;\n"
        "\n"
        "UPDATE emp SET salary = salary + 100 WHERE dept = 10;\n"
        "DELETE FROM emp WHERE name = 'Bob';\n"
        "DELETE FROM dept WHERE id = 30;\n"
        "COMMIT;\n"
        "\n"
        "INSERT INTO dept VALUES (40, 'New');\n"
        "INSERT INTO emp VALUES (5, 'Eve', 20, 100), (1, 'Dup', 10, 100);\n"
        "\n"
        "SELECT id, name, dept, salary FROM emp;\n"
        "\n"
        "SELECT id, name FROM dept;\n");
  qvtest::ChildResult first = run({database(), dir_.file("work.sql")});
  EXPECT_TRUE(first.exitedWith(1)) << first.out << first.err;
  EXPECT_TRUE(has(first.out, "list 1: 00000\n")) << first.out;
  EXPECT_EQ(listRows(first.out, 2), (std::vector<std::string>{"Ada|Sales", "Bob|Labs", "Cy|Sales"})) << first.out;
  EXPECT_TRUE(has(first.out, "list 3: 00000\n  reply ~3~00000$rows=2$stmt=UPDATE~00000$rows=1$stmt=DELETE~"
                             "00000$rows=1$stmt=DELETE\n"))
      << first.out;
  EXPECT_TRUE(has(first.out, "list 4: 00002\n")) << first.out;
  EXPECT_TRUE(has(first.out, "(358, EC, \"emp.")) << first.out;
  EXPECT_TRUE(has(first.out, "  rolled back\n")) << first.out;
  const std::vector<std::string> emp{"1|Ada|10|1600", "3|Cy|10|1300", "4|Di|NULL|2000"};
  const std::vector<std::string> dept{"10|Sales", "20|Labs"};
  EXPECT_EQ(listRows(first.out, 5), emp) << first.out;
  EXPECT_EQ(listRows(first.out, 6), dept) << first.out;

  write("read.sql", "SELECT id, name, dept, salary FROM emp;\n\nSELECT id, name FROM dept;\n");
  qvtest::ChildResult second = run({database(), dir_.file("read.sql")});
  EXPECT_TRUE(second.exitedWith(0)) << second.out << second.err;
  EXPECT_EQ(listRows(second.out, 1), emp) << second.out;
  EXPECT_EQ(listRows(second.out, 2), dept) << second.out;
}

}  // namespace

namespace {

// The dept and emp of a larger session: 20 departments, 1,000 employees.
std::string staffScript() {
  std::string sql =
      "CREATE TABLE dept (id INT PRIMARY KEY, name VARCHAR(20) NOT NULL, budget INT);\n"
      "CREATE TABLE emp (id INT PRIMARY KEY, dept INT REFERENCES dept, salary INT CHECK (salary > 0),\n"
      "                  name VARCHAR(20));\n"
      "COMMIT;\n\n";
  sql += "INSERT INTO dept VALUES ";
  for (int d = 1; d <= 20; d++)
    sql += "(" + std::to_string(d) + ", 'dept" + std::to_string(d) + "', " + (d % 7 ? std::to_string(d * 100) : "NULL") +
           ")" + (d < 20 ? ", " : ";\n\n");
  for (int block = 0; block < 10; block++) {
    sql += "INSERT INTO emp VALUES ";
    for (int i = block * 100 + 1; i <= block * 100 + 100; i++)
      sql += "(" + std::to_string(i) + ", " + (i % 31 ? std::to_string(i % 20 + 1) : "NULL") + ", " +
             std::to_string(1000 + (i * 37) % 900) + ", 'e" + std::to_string(i) + "')" +
             (i < block * 100 + 100 ? ", " : ";\n\n");
  }
  return sql;
}

// The changes of the session: 10 % of the rows updated, 5 % removed.
const char kChanges[] =
    "UPDATE emp SET salary = salary + 7 WHERE id % 10 = 0;\n"
    "UPDATE dept SET budget = budget + 1 WHERE id >= 3 AND id <= 4;\n"
    "DELETE FROM emp WHERE id % 20 = 3;\n";
const char kReadBack[] = "SELECT id, dept, salary, name FROM emp;\n\nSELECT id, name, budget FROM dept;\n";

// The row count and a checksum of a multiset of rows.
std::pair<size_t, uint64_t> countAndSum(const std::vector<std::string>& rows) {
  uint64_t sum = 0;
  for (const std::string& row : rows) sum += std::hash<std::string>{}(qvtest::canonicalRow(row));
  return {rows.size(), sum};
}

std::vector<std::string> sortedLines(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The same session in PostgreSQL: the rows of emp and dept after it.
std::pair<std::vector<std::string>, std::vector<std::string>> postgresStaff(const std::string& session) {
  qvtest::PostgresCluster cluster;
  if (!cluster.up()) return {};
  const std::vector<std::string> lines = cluster.run(
      session + "\\echo @@emp\nSELECT id, dept, salary, name FROM emp;\n\\echo @@dept\nSELECT id, name, budget FROM dept;\n");
  std::vector<std::string> emp, dept, *into = nullptr;
  for (const std::string& line : lines) {
    if (line == "@@emp") into = &emp;
    else if (line == "@@dept") into = &dept;
    else if (into && line.find('|') != std::string::npos) into->push_back(line);
  }
  return {sortedLines(emp), sortedLines(dept)};
}

TEST_F(QvsqlRun, AThousandRowsLastAsPostgresKeepsThemAndARollbackLeavesNoTrace) {
  const std::string staff = staffScript();
  write("work.sql", staff + "SELECT e.name, d.name FROM emp e, dept d WHERE e.dept = d.id AND e.id < 40;\n\n" + kChanges +
                        "COMMIT;\n");
  qvtest::ChildResult work = run({database(), dir_.file("work.sql")});
  ASSERT_TRUE(work.exitedWith(0)) << work.out.substr(0, 2000) << work.err;
  // Ids below 40 without a department are 31 alone.
  EXPECT_EQ(listRows(work.out, 13).size(), 38u);

  write("read.sql", kReadBack);
  qvtest::ChildResult read = run({database(), dir_.file("read.sql")});
  ASSERT_TRUE(read.exitedWith(0)) << read.err;
  const std::vector<std::string> emp = listRows(read.out, 1), dept = listRows(read.out, 2);
  EXPECT_EQ(emp.size(), 950u);
  EXPECT_EQ(dept.size(), 20u);

  const auto [pgEmp, pgDept] = postgresStaff(staff + kChanges);
  if (pgEmp.empty()) GTEST_SKIP() << "PostgreSQL 15 could not be started from " << qvtest::PostgresCluster::kBin;
  EXPECT_EQ(countAndSum(emp), countAndSum(pgEmp));
  EXPECT_EQ(countAndSum(dept), countAndSum(pgDept));

  // The same changes ending in ROLLBACK: nothing of them is found after
  // the database is opened again.
  write("undo.sql", std::string(kChanges) + "INSERT INTO dept VALUES (99, 'gone', 1);\nROLLBACK;\n");
  qvtest::ChildResult undo = run({database(), dir_.file("undo.sql")});
  ASSERT_TRUE(undo.exitedWith(0)) << undo.out << undo.err;
  qvtest::ChildResult again = run({database(), dir_.file("read.sql")});
  EXPECT_EQ(listRows(again.out, 1), emp);
  EXPECT_EQ(listRows(again.out, 2), dept);
}

}  // namespace

namespace {

// A new user's domain: a default, a collation and a CHECK, used by a
// table; and the refusals of view definitions and settings as the server
// shows them.
TEST_F(QvsqlRun, DomainsGiveTheirColumnsDefaultAndCheck) {
  write("domain.sql",
        "CREATE COLLATION c FOR INFORMATION_SCHEMA.SQL_TEXT FROM DEFAULT;\n"
        "CREATE DOMAIN code AS CHAR(4) DEFAULT 'none' CHECK (VALUE <> '') COLLATE c;\n"
        "CREATE TABLE item (id INT, tag code);\n"
        "INSERT INTO item (id) VALUES (1);\n"
        "INSERT INTO item VALUES (2, 'ab');\n"
        "COMMIT;\n"
        "\n"
        "INSERT INTO item VALUES (3, '');\n"
        "\n"
        "SELECT id, tag FROM item;\n"
        "\n"
        "CREATE VIEW v (a, b) AS SELECT id FROM item;\n"
        "\n"
        "CREATE VIEW w AS SELECT DISTINCT id FROM item WITH CHECK OPTION;\n");
  qvtest::ChildResult made = run({database(), dir_.file("domain.sql")});
  EXPECT_TRUE(made.exitedWith(1)) << made.out << made.err;
  EXPECT_TRUE(has(made.out, "list 1: 00000\n")) << made.out;
  EXPECT_FALSE(has(made.out, "list 2: 00000\n")) << "the CHECK refuses ''\n" << made.out;
  EXPECT_EQ(listRows(made.out, 3), (std::vector<std::string>{"1|none", "2|ab"})) << made.out;
  EXPECT_TRUE(has(made.out, "list 4: 00001\n  (350, SE, \"\")\n")) << made.out;
  EXPECT_TRUE(has(made.out, "list 5: 00001\n  (238, SE, \"w\")\n")) << made.out;

  write("settings.sql", "SET CONNECTION MAX TO 'x';\n\nWRITE ALL OUTPUT('all.txt');\n");
  qvtest::ChildResult other = run({"--user=_PUBLIC", database(), dir_.file("settings.sql")});
  EXPECT_TRUE(other.exitedWith(1)) << other.err;
  EXPECT_TRUE(has(other.out, "list 1: 00001\n  (57, SE, \"\")\n")) << other.out;
  EXPECT_TRUE(has(other.out, "  (355, SE, \"\")\n")) << other.out;
  EXPECT_TRUE(has(other.out, "list 2: 00001\n  (355, SE, \"\")\n")) << other.out;
}

// Stored routines as a new user tries them: a procedure loops over a cursor
// and inserts into a second table, is called, and the table printed; a
// function defined in SQL serves a WHERE clause.
TEST_F(QvsqlRun, AProcedureLoopsOverACursorAndAFunctionFilters) {
  write("routines.sql",
        "CREATE TABLE src (a INT);\n"
        "CREATE TABLE dst (a INT);\n"
        "INSERT INTO src VALUES (1), (2), (3);\n"
        "CREATE PROCEDURE copy_rows () BEGIN\n"
        "  DECLARE c CURSOR FOR SELECT a FROM src ORDER BY a;\n"
        "  DECLARE v INTEGER;\n"
        "  OPEN c;\n"
        "  FETCH c INTO :v;\n"
        "  WHILE :v > 0 DO\n"
        "    INSERT INTO dst VALUES (:v * 10);\n"
        "    SET :v = 0;\n"
        "    FETCH c INTO :v;\n"
        "  END WHILE;\n"
        "  CLOSE c;\n"
        "END;\n"
        "CREATE FUNCTION twice (:x INT) RETURNS INT BEGIN RETURN :x * 2; END;\n"
        "COMMIT;\n"
        "\n"
        "CALL copy_rows();\n"
        "COMMIT;\n"
        "\n"
        "SELECT a FROM dst;\n"
        "\n"
        "SELECT a FROM src WHERE twice(a) = 4;\n");
  qvtest::ChildResult result = run({database(), dir_.file("routines.sql")});
  EXPECT_TRUE(result.exitedWith(0)) << result.out << result.err;
  EXPECT_TRUE(has(result.out, "list 1: 00000\n")) << result.out;
  EXPECT_TRUE(has(result.out, "list 2: 0000")) << result.out;
  EXPECT_EQ(listRows(result.out, 3), (std::vector<std::string>{"10", "20", "30"})) << result.out;
  EXPECT_EQ(listRows(result.out, 4), (std::vector<std::string>{"2"})) << result.out;
}

// A routine named by its specific name, and one that another routine and a
// CHECK use, as a user meets them in a database of their own: DROP ...
// RESTRICT is refused until the users are gone, across sessions.
TEST_F(QvsqlRun, RoutinesBySpecificNameAndInUse) {
  write("names.sql",
        "CREATE TABLE t (a INT);\n"
        "CREATE FUNCTION inc (:x INT) RETURNS INT SPECIFIC inc_int BEGIN RETURN :x + 1; END;\n"
        "CREATE PROCEDURE put (:x INT) BEGIN INSERT INTO t VALUES (SPECIFIC inc_int(:x)); END;\n"
        "CREATE TABLE c (a INT CHECK (inc(a) > 0));\n"
        "COMMIT;\n"
        "\n"
        "CALL SPECIFIC put_missing(1);\n"
        "\n"
        "DROP SPECIFIC FUNCTION inc_int RESTRICT;\n"
        "\n"
        "CREATE PROCEDURE again () SPECIFIC inc_int BEGIN COMMIT; END;\n");
  qvtest::ChildResult first = run({database(), dir_.file("names.sql")});
  for (const char* list : {"list 1: 00000\n", "list 2: 00001\n  (426, SE, \"put_missing\")\n",
                           "list 3: 00001\n  (275, SE, \"inc_int\")\n", "list 4: 00001\n  (422, SE, \"inc_int\")\n"})
    EXPECT_TRUE(has(first.out, list)) << list << first.out;

  write("drop.sql",
        "CALL put(41);\n"
        "COMMIT;\n"
        "\n"
        "SELECT a FROM t;\n"
        "\n"
        "DROP FUNCTION inc RESTRICT;\n"
        "\n"
        "DROP PROCEDURE put RESTRICT;\n"
        "COMMIT;\n"
        "\n"
        "DROP FUNCTION inc RESTRICT;\n"
        "\n"
        "DROP TABLE c RESTRICT;\n"
        "DROP FUNCTION inc RESTRICT;\n"
        "COMMIT;\n");
  qvtest::ChildResult second = run({database(), dir_.file("drop.sql")});
  EXPECT_EQ(listRows(second.out, 2), (std::vector<std::string>{"42"})) << second.out;
  // After put goes, the table's CHECK still calls inc.
  for (const char* list : {"list 1: 00000\n", "list 3: 00001\n  (275, SE, \"inc\")\n", "list 4: 00000\n",
                           "list 5: 00001\n  (275, SE, \"inc\")\n", "list 6: 00000\n"})
    EXPECT_TRUE(has(second.out, list)) << list << second.out;
}

// WRITE BACKUP lands in the installation's Backups folder under the
// database's name; another user is refused.
TEST_F(QvsqlRun, WriteBackupWritesIntoTheBackupsFolder) {
  write("backup.sql", "CREATE TABLE kept (a INT); INSERT INTO kept VALUES (1); COMMIT;\n\nWRITE BACKUP;\n");
  qvtest::ChildResult result = run({database(), dir_.file("backup.sql")});
  ASSERT_TRUE(result.exitedWith(0)) << result.out << result.err;
  const std::string prefix = "list 2: 00000\n  reply 00000$msg=\"" + dir_.file("Backups/sales.qv/B_");
  const size_t at = result.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << result.out;
  const size_t end = result.out.find("\"$stmt=BACKUP", at);
  ASSERT_NE(end, std::string::npos) << result.out;
  const size_t pathStart = at + prefix.size() - dir_.file("Backups/sales.qv/B_").size();
  struct stat file {};
  ASSERT_EQ(stat(result.out.substr(pathStart, end - pathStart).c_str(), &file), 0) << result.out;
  EXPECT_GT(file.st_size, 0);

  write("other.sql", "WRITE BACKUP;\n");
  qvtest::ChildResult other = run({"--user=_PUBLIC", database(), dir_.file("other.sql")});
  EXPECT_TRUE(other.exitedWith(1)) << other.out << other.err;
  EXPECT_TRUE(has(other.out, "(355, SE, \"\")")) << other.out;
}

// Tried as a new user would: back up, change a table and make another,
// restore, commit; the table is as at the backup, the other is gone, also
// in the next run.
TEST_F(QvsqlRun, RestoreFromBackupBringsBackTheTablesOfTheBackup) {
  write("restore.sql",
        "CREATE TABLE kept (a INT, b VARCHAR(10)); INSERT INTO kept VALUES (1, 'one'), (2, 'two'); COMMIT;\n"
        "\n"
        "WRITE BACKUP;\n"
        "\n"
        "UPDATE kept SET b = 'changed'; DELETE FROM kept WHERE a = 2; INSERT INTO kept VALUES (3, 'three');\n"
        "CREATE TABLE later (x INT); COMMIT;\n"
        "\n"
        "SELECT a, b FROM kept; COMMIT;\n"
        "\n"
        "RESTORE FROM BACKUP;\n"
        "\n"
        "COMMIT;\n"
        "\n"
        "SELECT a, b FROM kept;\n");
  qvtest::ChildResult result = run({database(), dir_.file("restore.sql")});
  ASSERT_TRUE(result.exitedWith(0)) << result.out << result.err;
  EXPECT_EQ(listRows(result.out, 4), (std::vector<std::string>{"1|changed", "3|three"})) << result.out;
  EXPECT_TRUE(has(result.out, "list 5: 00000\n  reply 00000$stmt=RESTOREFILES\n")) << result.out;
  const std::vector<std::string> backedUp{"1|one", "2|two"};
  EXPECT_EQ(listRows(result.out, 7), backedUp) << result.out;

  write("read.sql", "SELECT a, b FROM kept;\n\nSELECT x FROM later;\n");
  qvtest::ChildResult again = run({database(), dir_.file("read.sql")});
  EXPECT_TRUE(again.exitedWith(1)) << again.out << again.err;
  EXPECT_EQ(listRows(again.out, 1), backedUp) << again.out;
  EXPECT_FALSE(has(again.out, "list 2: 00000")) << "later was made after the backup: " << again.out;

  write("other.sql", "RESTORE FROM BACKUP;\n");
  qvtest::ChildResult other = run({"--user=_PUBLIC", database(), dir_.file("other.sql")});
  EXPECT_TRUE(other.exitedWith(1)) << other.out << other.err;
  EXPECT_TRUE(has(other.out, "(355, SE, \"\")")) << other.out;
}

}  // namespace
