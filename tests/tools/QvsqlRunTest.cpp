// The qvsql-run program as a user runs it: a new database made on first
// use, statement lists with their status and tuples, failed lists rolled
// back, its usage errors, and the rows of queries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  write("make.sql", "CREATE TABLE emp (id INT, name VARCHAR(20), dept INT, salary INT);\n"
                    "CREATE TABLE dept (id INT, name VARCHAR(20));\n");
  qvtest::ChildResult made = run({"--autocommit", database(), dir_.file("make.sql")});
  ASSERT_TRUE(made.exitedWith(0)) << made.out << made.err;
  loadStaff();
  write("query.sql",
        "SELECT e.name, d.name FROM emp e, dept d WHERE e.dept = d.id AND e.salary > 1000;\n\n"
        "SELECT e.name, d.name FROM emp e LEFT JOIN dept d ON e.dept = d.id WHERE e.salary > 1000;\n\n"
        "SELECT v.name FROM (SELECT name, salary FROM emp WHERE salary > 1000) AS v WHERE v.salary < 1600;\n\n"
        "SELECT COUNT(*) FROM emp;\n");
  qvtest::ChildResult result = run({"--autocommit", database(), dir_.file("query.sql")});
  EXPECT_TRUE(result.exitedWith(0)) << result.out << result.err;
  // Rows come in the order the tables are stepped; each list shows them all.
  const struct {
    const char* list;
    std::vector<const char*> rows;
  } expected[] = {
      {"list 1: 00000\n", {"  rows 2\n", "  | Ada|Sales\n", "  | Cy|Sales\n"}},
      {"list 2: 00000\n", {"  rows 4\n", "  | Ada|Sales\n", "  | Cy|Sales\n", "  | Di|NULL\n", "  | Ed|NULL\n"}},
      {"list 3: 00000\n", {"  rows 3\n", "  | Ada\n", "  | Cy\n", "  | Ed\n"}},
      {"list 4: 00000\n", {"  rows 1\n", "  | 5\n"}},
  };
  for (const auto& e : expected) {
    const size_t at = result.out.find(e.list);
    ASSERT_NE(at, std::string::npos) << e.list << result.out;
    const size_t end = result.out.find("list ", at + 1);
    const std::string block = result.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    for (const char* row : e.rows) EXPECT_TRUE(has(block, row)) << row << " in\n" << block;
  }
}

}  // namespace
