// Direct SQL over rows: the replies of INSERT lists, a failing statement in
// the middle of a list with and without rollback after errors, the detail
// tuples, completion conditions in auto-commit sessions, the connection's
// transaction under several sessions, and what reaches the transaction log.
#include <regex>
#include <string>
#include <vector>

#include "../transactions/TransactionLogTestReader.h"
#include "CommandFixture.h"
#include "IL2Kinds.h"
#include "QVResultBatches.h"
#include "QVTableInterface.h"
#include "QVTDatabase.h"
#include "QVTLogWriter.h"
#include "QVTTransaction.h"

namespace {

using qvsrvtest::ClientCommandsBase;

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

constexpr const char* kTime = R"(\$time=\d+\.\d{3})";

class DirectSQLRows : public ClientCommandsBase {
 protected:
  void SetUp() override {
    ClientCommandsBase::SetUp();
    if (HasFatalFailure()) return;
    // "2" makes a session without auto commit.
    ASSERT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
    ok("ACREATE TABLE t (a INT); COMMIT;");
  }
  std::string rowsOfT() { return rowsOf("t"); }
  // A transaction log in the folder for the database from now on.
  bool openLog(const qvtest::TempDir& folder) {
    uint8_t phase[32] = {};
    const uint32_t id[3] = {1, 2, 3};
    server_->database->log = qvttlOpenLog(id, path().c_str(), "host", "7.2", 0, phase, sizeof phase, nullptr,
                                          folder.path().c_str(), 0, ~uint64_t(0));
    if (!server_->database->log) return false;
    run("60");
    return true;
  }
  void closeLog() {
    qvttlCloseLog(server_->database->log);
    server_->database->log = nullptr;
  }
  // A list that must succeed (one reply or several).
  void ok(const std::string& request) {
    const std::string reply = run(request);
    ASSERT_TRUE(matches(reply, std::string("(~\\d+~.*~)?00000.*") + kTime + ".*")) << request << " → " << reply;
  }
};

TEST_F(DirectSQLRows, RepliesOfInsertLists) {
  struct Case {
    const char* request;
    std::string pattern;
  };
  const Case cases[] = {
      // Two replies joined in one frame; the time goes to the last.
      {"AINSERT INTO t VALUES (1); INSERT INTO t VALUES (2), (3);",
       std::string(R"(~2~00000\$rows=1\$rindex=\d+\$stmt=INSERT~00000\$rows=2\$stmt=INSERT)") + kTime},
      {"AROLLBACK;", std::string("00000") + kTime + R"(\$stmt=ROLLBACK)"},
      // Nothing to roll back: the same reply, and nothing changes.
      {"AROLLBACK;", std::string("00000") + kTime + R"(\$stmt=ROLLBACK)"},
      {"AINSERT INTO t VALUES (4);", std::string(R"(00000\$rows=1\$rindex=\d+\$stmt=INSERT)") + kTime},
      {"ACOMMIT;", std::string("00000") + kTime + R"(\$stmt=COMMIT)"},
      {"AROLLBACK;", std::string("00000") + kTime + R"(\$stmt=ROLLBACK)"},
  };
  for (const Case& c : cases) {
    const std::string reply = run(c.request);
    EXPECT_TRUE(matches(reply, c.pattern)) << c.request << " → " << reply;
  }
  EXPECT_EQ(rowsOfT(), "1") << "only the committed row";
}

// The second statement fails; the third never runs. By default the
// transaction goes (363 last, "$rollback"); after "60" the first row stays
// in the open transaction.
TEST_F(DirectSQLRows, FailedStatementInAList) {
  const std::string list = "AINSERT INTO t VALUES (1); INSERT INTO t VALUES ('x'); INSERT INTO t VALUES (3);";
  const std::string failed = run(list);
  // The first statement's reply stays in the frame; the error reply ends it.
  EXPECT_TRUE(matches(failed, R"(~2~00000\$rows=1\$rindex=\d+\$stmt=INSERT~00005\$errors=\d+\$rollback)")) << failed;
  const std::string tuples = run("9");
  EXPECT_TRUE(matches(tuples, R"(00000\$msg=\(.*,\(363, EC, ""\)\))")) << "363 comes last: " << tuples;
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
  EXPECT_EQ(rowsOfT(), "0");
  run("AROLLBACK;");

  run("60");
  const std::string kept = run(list);
  EXPECT_TRUE(matches(kept, R"(~2~00000\$rows=1\$rindex=\d+\$stmt=INSERT~00001\$errors=\d+)")) << kept;
  EXPECT_EQ(run("9").find("363"), std::string::npos);
  ASSERT_NE(connection_->explicitTransaction, nullptr);
  EXPECT_EQ(rowsOfT(), "1") << "the first row, not the third";
  run("AROLLBACK;");
  EXPECT_EQ(rowsOfT(), "0");
}

// A semantic error carries the statement's regenerated text in a 485
// tuple: "$" and "~" written "_", double quotes with a backslash, so the
// reply's own separators never appear inside a tuple.
TEST_F(DirectSQLRows, DetailTuplesCarryTheStatementEscaped) {
  ok("ACREATE TABLE \"q$\" (a INT); COMMIT;");
  const std::string failed = run("AINSERT INTO \"q$\" VALUES ('x$y');");
  EXPECT_TRUE(matches(failed, R"(00005\$errors=\d+\$rollback)")) << failed;
  const std::string tuples = run("9");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(tuples, found, std::regex(R"x(\(485, SE, "([^)]*)"\))x"))) << tuples;
  const std::string text = found[1].str();
  EXPECT_EQ(text.find('$'), std::string::npos) << text;
  EXPECT_NE(text.find(R"(\"q_\")"), std::string::npos) << text;
  EXPECT_NE(text.find("'x_y'"), std::string::npos) << text;
}

// An integrity violation names its table and constraint: a key with the
// failing row's values as literals, a check with its clause (double quotes
// escaped inside the tuple).
TEST_F(DirectSQLRows, IntegrityViolationsCarryTheConstraint) {
  ok("ACREATE TABLE u (a INT, b VARCHAR(5), CONSTRAINT uk UNIQUE (a, b)); "
     "CREATE TABLE c (\"a\" INT, CONSTRAINT pos CHECK (\"a\" > 0)); COMMIT;");
  ok("AINSERT INTO u VALUES (1, 'x'); COMMIT;");
  struct Case {
    const char* request;
    const char* tuple;  // a regular expression
  };
  const Case cases[] = {
      {"AINSERT INTO u VALUES (1, 'x');", R"x(\(360, EC, "u\.uk\(a=1,b='x'\)"\))x"},
      {"AINSERT INTO c VALUES (-1);", R"x(\(357, EC, "c\.pos\(\\"a\\">0\)"\))x"},
  };
  for (const Case& c : cases) {
    const std::string reply = run(c.request);
    EXPECT_TRUE(matches(reply, R"(00002\$errors=2\$rollback)")) << c.request << " → " << reply;
    const std::string tuples = run("9");
    EXPECT_TRUE(std::regex_search(tuples, std::regex(c.tuple))) << c.request << " → " << tuples;
  }
}

// A completion condition (no row deleted) is a tuple and a count in a
// session that returns them; an auto-commit session drops it, and each
// successful list commits.
TEST_F(DirectSQLRows, CompletionConditionsAndAutoCommit) {
  const char* none = "ADELETE FROM t WHERE a = 99;";
  const std::string counted = run(none);
  EXPECT_TRUE(matches(counted, std::string(R"(00003\$errors=1)") + kTime + R"(\$stmt=ANY)")) << counted;
  EXPECT_TRUE(matches(run("9"), R"x(00000\$msg=\(\(\d+, CC, ""\)\))x"));
  run("AROLLBACK;");

  ASSERT_EQ(run("Z$S2$_SYSTEM$$op").substr(0, 20), "00000$msg=CONNECT OK");
  const std::string dropped = run(none);
  EXPECT_TRUE(matches(dropped, std::string("00000") + kTime + R"(\$stmt=ANY)")) << dropped;
  EXPECT_EQ(run("9"), "00004$msg=No error messages");
  ok("AINSERT INTO t VALUES (5);");
  EXPECT_EQ(connection_->explicitTransaction, nullptr) << "committed";
  run("3$S1");
  run("AROLLBACK;");
  EXPECT_EQ(rowsOfT(), "1");
}

// The first writing statement begins the connection's transaction with its
// settings; sessions share it; the end of the connection rolls it back.
TEST_F(DirectSQLRows, TheConnectionsTransaction) {
  ASSERT_EQ(run("2$S2$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  run("3$S1");
  run("AINSERT INTO t VALUES (1);");
  QVTTransaction* transaction = connection_->explicitTransaction;
  ASSERT_NE(transaction, nullptr);
  EXPECT_EQ(qvtTransactionMode(transaction), 3u) << "isolation";
  EXPECT_EQ(connection_->accessMode, 2);
  EXPECT_EQ(connection_->lockingDiscipline, 2);
  run("3$S2");
  EXPECT_EQ(rowsOfT(), "1") << "S2 sees S1's row";
  EXPECT_TRUE(matches(run("AROLLBACK;"), std::string("00000") + kTime + R"(\$stmt=ROLLBACK)"));
  run("3$S1");
  EXPECT_EQ(rowsOfT(), "0") << "gone for S1 too";

  // ROLLBACK gives the schema of the transaction's start back.
  run("ACREATE TABLE gone (a INT); INSERT INTO gone VALUES (1);");
  run("AROLLBACK;");
  EXPECT_TRUE(matches(run("AINSERT INTO gone VALUES (1);"), R"(0000[1-5]\$errors=\d+\$rollback)"));

  run("AINSERT INTO t VALUES (9);");
  qvacDestroyAgentConnection(connection_, 0);
  connection_ = nullptr;
  ASSERT_TRUE(reopenConnection());
  ASSERT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  EXPECT_EQ(rowsOfT(), "0") << "the ended connection's row was rolled back";
}

// The log holds the regenerated text of every successful statement that
// logs itself (a SELECT does not), after the session state recorded when
// the transaction began; a failed statement leaves nothing.
TEST_F(DirectSQLRows, TransactionLogHoldsTheStatements) {
  qvtest::TempDir logs;
  ASSERT_TRUE(openLog(logs));
  ok("ACREATE TABLE l1 (a INT); SELECT a FROM t; INSERT INTO t VALUES (2);");
  run("AINSERT INTO t VALUES ('x');");
  ok("ACREATE TABLE l4 (a INT); COMMIT;");
  const std::vector<std::string> generations = tltest::generations(logs.path());
  ASSERT_EQ(generations.size(), 1u);
  const std::vector<tltest::Transaction> all = tltest::readGeneration(logs.path(), generations[0]);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].session.find("_SYSTEM"), std::string::npos) << all[0].session;
  const std::vector<std::string>& records = all[0].records;
  ASSERT_EQ(records.size(), 3u) << ::testing::PrintToString(records);
  EXPECT_EQ(records[0], "CREATE TABLE \"l1\"(\"a\" INT);");
  EXPECT_EQ(records[1].rfind("INSERT INTO ", 0), 0u) << records[1];
  EXPECT_NE(records[1].find('2'), std::string::npos) << records[1];
  EXPECT_EQ(records[2], "CREATE TABLE \"l4\"(\"a\" INT);");
  closeLog();
}

// Rows of a session's temporary tables never reach the log; the table's
// definition does.
TEST_F(DirectSQLRows, TransactionLogLeavesOutTemporaryTableRows) {
  qvtest::TempDir logs;
  ASSERT_TRUE(openLog(logs));
  ok("ACREATE GLOBAL TEMPORARY TABLE g (a INT) ON COMMIT PRESERVE ROWS; INSERT INTO g VALUES (1), (2); "
     "UPDATE g SET a = 3 WHERE a = 2; DELETE FROM g WHERE a = 1; COMMIT;");
  EXPECT_EQ(rowsOf("g"), "1");
  const std::vector<std::string> generations = tltest::generations(logs.path());
  ASSERT_EQ(generations.size(), 1u);
  const std::vector<tltest::Transaction> all = tltest::readGeneration(logs.path(), generations[0]);
  ASSERT_EQ(all.size(), 1u);
  const std::vector<std::string>& records = all[0].records;
  ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(records);
  EXPECT_EQ(records[0].rfind("CREATE GLOBAL TEMPORARY TABLE ", 0), 0u) << records[0];
  closeLog();
}

// Changes of a stored table that read a temporary table reach the log row
// by row: a replay has no temporary rows for the statement's text to read.
TEST_F(DirectSQLRows, ChangesReadingATemporaryTableAreLoggedRowByRow) {
  ok("ACREATE TABLE s (a INT); CREATE TABLE k (id INT PRIMARY KEY, v INT); "
     "CREATE GLOBAL TEMPORARY TABLE g (a INT) ON COMMIT PRESERVE ROWS; INSERT INTO k VALUES (7, 0), (9, 0); COMMIT;");
  qvtest::TempDir logs;
  ASSERT_TRUE(openLog(logs));
  ok("AINSERT INTO g VALUES (7), (8); INSERT INTO s SELECT a FROM g; "
     "INSERT INTO s SELECT a + 10 FROM s WHERE a IN (SELECT a FROM g WHERE a > 7); "
     "UPDATE k SET v = 1 WHERE id IN (SELECT a FROM g); DELETE FROM k WHERE id IN (SELECT a FROM g WHERE a < 8); "
     "COMMIT;");
  EXPECT_EQ(rowsOf("s"), "3");
  EXPECT_EQ(rowsOf("k"), "1");
  const std::vector<std::string> generations = tltest::generations(logs.path());
  ASSERT_EQ(generations.size(), 1u);
  const std::vector<tltest::Transaction> all = tltest::readGeneration(logs.path(), generations[0]);
  ASSERT_EQ(all.size(), 1u);
  std::vector<std::string> records = all[0].records;
  for (std::string& record : records)
    while (!record.empty() && (record.back() == '\n' || record.back() == '\0')) record.pop_back();
  EXPECT_EQ(records, (std::vector<std::string>{"INSERT INTO \"_SYSTEM\".\"s\" VALUES 7;",
                                               "INSERT INTO \"_SYSTEM\".\"s\" VALUES 8;",
                                               "INSERT INTO \"_SYSTEM\".\"s\" VALUES 18;",
                                               "UPDATE \"_SYSTEM\".\"k\" SET \"v\" = 1 WHERE \"id\" = 7;",
                                               "DELETE FROM \"_SYSTEM\".\"k\" WHERE \"id\" = 7;"}));
  closeLog();
}

// Without a primary key no text names the rows such a change touched, and
// the statement's own text would read temporary rows a replay does not
// have: while a log is kept the change is refused before any row changes,
// and nothing of it reaches the log. Without a log it runs.
TEST_F(DirectSQLRows, KeylessChangesReadingATemporaryTableAreRefusedWhileLogging) {
  ok("ACREATE TABLE s (a INT, b INT); CREATE GLOBAL TEMPORARY TABLE g (a INT) ON COMMIT PRESERVE ROWS; "
     "INSERT INTO s VALUES (1, 0), (2, 0), (2, 0); INSERT INTO g VALUES (2); COMMIT;");
  struct Case {
    const char* change;
    const char* unchanged;  // rows the change would alter, all 3 while refused
  };
  const Case cases[] = {
      {"UPDATE s SET b = 1 WHERE a IN (SELECT a FROM g);", "s WHERE b = 0"},
      {"UPDATE s SET b = (SELECT MAX(a) FROM g);", "s WHERE b = 0"},
      {"DELETE FROM s WHERE a IN (SELECT a FROM g);", "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    ok(std::string("A") + c.change);
    EXPECT_NE(rowsOf(c.unchanged), "3");
    ok("AROLLBACK;");
  }
  qvtest::TempDir logs;
  ASSERT_TRUE(openLog(logs));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string reply = run(std::string("A") + c.change);
    EXPECT_EQ(reply.rfind("00000", 0), std::string::npos) << reply;
    EXPECT_NE((reply + run("9")).find("without a primary key"), std::string::npos) << reply;
    EXPECT_EQ(rowsOf(c.unchanged), "3");
  }
  // What the list may do still logs: a change without a temporary table,
  // and the whole table's rows.
  ok("AUPDATE s SET b = 5 WHERE a = 1; DELETE FROM s; COMMIT;");
  const std::vector<std::string> generations = tltest::generations(logs.path());
  ASSERT_EQ(generations.size(), 1u);
  const std::vector<tltest::Transaction> all = tltest::readGeneration(logs.path(), generations[0]);
  std::vector<std::string> records;
  for (const tltest::Transaction& transaction : all)
    for (std::string record : transaction.records) {
      while (!record.empty() && (record.back() == '\n' || record.back() == '\0')) record.pop_back();
      records.push_back(record);
    }
  ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(records);
  EXPECT_EQ(records[0].rfind("UPDATE ", 0), 0u) << records[0];
  EXPECT_EQ(records[1].rfind("DELETE FROM ", 0), 0u) << records[1];
  EXPECT_EQ(records[1].find("WHERE"), std::string::npos) << records[1];
  closeLog();
}

// SELECT UNIQUE reaches the log as the counter it leaves behind, the number
// drawn in its text, so that a replay draws on from the same place.
TEST_F(DirectSQLRows, SelectUniqueLogsTheNumberItDrew) {
  ok("ACREATE TABLE u (a INT); COMMIT;");
  qvtest::TempDir logs;
  ASSERT_TRUE(openLog(logs));
  // The number a SELECT UNIQUE answers over the wire.
  auto draw = [&]() -> std::string {
    const std::string header = run("ASELECT UNIQUE FROM u;");
    std::smatch handle;
    if (!std::regex_search(header, handle, std::regex(R"(\$fhandle=(\d+))"))) return "<" + header + ">";
    const std::string line = run("B" + handle[1].str() + "$10");
    const std::string batch = reply();
    run("C" + handle[1].str());
    // The header names the number too, as the one INTEGER column UNIQUE.
    std::smatch key;
    if (!std::regex_search(header, key, std::regex(R"(\$ukey=(-?\d+)\$stmt=UNIQUE\$meta=\(1,"[^"]*",\(_NA,_NA,_NA,"UNIQUE",0,2,31,2\)\))")))
      return "<" + header + ">";
    QVTableInterface unique{};
    unique.kind = IL2KindSelectUnique;
    std::vector<std::string> rows;
    if (!qvtinfBatchRowTexts(&unique, reinterpret_cast<const uint8_t*>(batch.data()), batch.size(), &rows) ||
        rows.size() != 1)
      return "<" + line + ">";
    return rows[0] == key[1].str() ? rows[0] : "<" + rows[0] + " but ukey " + key[1].str() + ">";
  };
  const std::string first = draw();
  const std::string second = draw();
  EXPECT_EQ(first, "1000000");
  EXPECT_EQ(second, "1000001");
  ok("ACOMMIT;");
  const std::vector<std::string> generations = tltest::generations(logs.path());
  ASSERT_EQ(generations.size(), 1u);
  const std::vector<tltest::Transaction> all = tltest::readGeneration(logs.path(), generations[0]);
  ASSERT_EQ(all.size(), 1u);
  const std::vector<std::string>& records = all[0].records;
  ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(records);
  EXPECT_EQ(records[0], "SET UNIQUE=" + first + " FOR \"u\" FOR REPLICATION;");
  EXPECT_EQ(records[1], "SET UNIQUE=" + second + " FOR \"u\" FOR REPLICATION;");
  closeLog();
  // Replayed on a counter from before the draws, the last record brings it
  // to the same place: the next number follows the second.
  ok("ASET UNIQUE = 5 FOR u; COMMIT;");
  ok("A" + records[1] + " COMMIT;");
  EXPECT_EQ(draw(), "1000002");
}

}  // namespace
