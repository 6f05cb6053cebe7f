// The statements whose state lives in the server's records, run through the
// command set: prepared statements and cursors across requests, EXTRACT of
// the server's connections, WRITE BACKUP, SET DESCRIBE SELECT, and declared
// variables kept from one request to the next.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CommandFixture.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCPList.h"
#include "QVCommonDefs.h"
#include "QVDirectSQL.h"
#include "QVExecValues.h"
#include "QVExecuteContext.h"
#include "QVExtractState.h"
#include "QVServerConnections.h"
#include "QVServerStatementServices.h"
#include "KSThread.h"
#include "QVSession.h"
#include "QVTTransaction.h"

namespace {

using qvsrvtest::ClientCommandsBase;

bool matches(const std::string& text, const std::string& pattern) { return std::regex_match(text, std::regex(pattern)); }
bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

constexpr const char* kTime = R"(\$time=\d+\.\d{3})";

class StatementServices : public ClientCommandsBase {
 protected:
  void SetUp() override {
    ClientCommandsBase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
    ok("ACREATE TABLE t (a INT, b VARCHAR(20)); COMMIT;");
    // The connection list a running server has.
    server_->connectionList = qvaAllocInit(QVSRV_CONNECTION_LIST_TYPE);
    server_->mutex = ksMutexCreate(nullptr);
    server_->condition = ksCondCreate(nullptr);
  }
  void TearDown() override {
    for (QVAgentConnection* c : listed_) qvsrvRemoveConnection(server_, c);
    if (other_) qvacDestroyAgentConnection(other_, 0);
    ClientCommandsBase::TearDown();
    qvaRelease(server_->connectionList);
    server_->connectionList = nullptr;
    if (server_->mutex) ksMutexDestroy(nullptr, server_->mutex);
    if (server_->condition) ksCondDestroy(nullptr, server_->condition);
    server_->mutex = nullptr;
    server_->condition = nullptr;
  }
  void ok(const std::string& request) {
    const std::string reply = run(request);
    ASSERT_TRUE(matches(reply, std::string("(~\\d+~.*~)?00000.*") + kTime + ".*")) << request << " -> " << reply;
  }
  // The property list an EXTRACT replied, parsed; null (with a failure)
  // when the reply has none or it does not parse.
  QVCPList* extract(const std::string& statement) {
    const std::string reply = run("A" + statement + ";");
    const size_t message = reply.find("$msg=");
    EXPECT_TRUE(reply.rfind("00000$stmt=EXTRACT", 0) == 0 && message != std::string::npos) << reply;
    if (message == std::string::npos) return nullptr;
    QVCPList* list = qvcplParse(reply.c_str() + message + 5);
    EXPECT_NE(list, nullptr) << reply;
    return list;
  }
  void list(QVAgentConnection* c) {
    qvsrvAddConnection(server_, c);
    listed_.push_back(c);
  }
  // A second, listed connection whose one session runs as the user.
  QVSession* otherConnection(const char* user, const char* password) {
    other_ = qvacNewInternalConnection(server_, 0);
    if (!other_ || qvacFinishInternalTransaction(other_) != 1) return nullptr;
    char name[] = "OTHER", os[] = "tester";
    std::string userText = user, passwordText = password;
    char* fields[4] = {name, userText.data(), passwordText.data(), os};
    int32_t error = 0;
    QVSession* made = qvsesCreateSession(server_, other_, fields, &error);
    if (!made) return nullptr;
    qvacAddSession(other_, made);
    list(other_);
    return made;
  }
  QVSession* session() { return connection_->currentSession; }

  std::vector<QVAgentConnection*> listed_;
  QVAgentConnection* other_ = nullptr;
};

TEST_F(StatementServices, PreparedStatementsAndCursorsSpanRequests) {
  EXPECT_TRUE(matches(run("APREPARE INSERT INTO t VALUES (?, ?);"),
                      std::string(R"(00000\$shandle=0\$stmt=PREPARE)") + kTime));
  EXPECT_TRUE(matches(run("APREPARE INSERT INTO t VALUES (?, 'fixed');"),
                      std::string(R"(00000\$shandle=1\$stmt=PREPARE)") + kTime));
  struct Step {
    const char* request;
    const char* pattern;
  } const steps[] = {
      {"AEXECUTE 0 WITH (2, 'two');", R"(00000\$rows=1\$.*)"},
      {"AEXECUTE 1 WITH (1);", R"(00000\$rows=1\$.*)"},
      {"ACOMMIT;", R"(00000\$time=.*\$stmt=COMMIT)"},
      {"ADECLARE c CURSOR FOR SELECT a, b FROM t ORDER BY a;", R"(00000.*)"},
      {"AOPEN c;", R"(00000.*)"},
      // The first row's reply carries the column description.
      {"AFETCH c;", R"(00000\$rows=1\$stmt=FETCH\$fhandle=\d+\$tz=.*\$meta=.*)"},
      {"AFETCH c;", R"(00000\$rows=1\$stmt=FETCH.*)"},
      {"ACLOSE c;", R"(00000.*)"},
      // Left open: the connection's end closes it before its transaction.
      {"AOPEN c;", R"(00000.*)"},
      {"AFETCH c;", R"(00000\$rows=1\$stmt=FETCH.*)"},
  };
  for (const Step& step : steps) {
    const std::string reply = run(step.request);
    EXPECT_TRUE(matches(reply, step.pattern)) << step.request << " -> " << reply << " " << run("9");
    drain();
  }
  EXPECT_TRUE(matches(run("AEXECUTE 7 WITH (1);"), R"(0000[1-5]\$errors=.*)"));
  EXPECT_TRUE(has(run("9"), "443")) << "an unknown handle";
  ASSERT_NE(session()->prepared, nullptr);
}

// _SYSTEM sees every listed connection, another user only his own; each
// reply is a property list, also with quotes in the SQL text shown.
TEST_F(StatementServices, ExtractShowsTheServersConnections) {
  list(connection_);
  ASSERT_NE(otherConnection("_SYSTEM", ""), nullptr);
  ok("ASET SQL IN USAGE TRUE;");

  QVCPList* all = extract("EXTRACT USAGE");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(qvcplCount(all), 2);
  for (int32_t i = 0; i < qvcplCount(all); i++) {
    QVCPList* entry = qvcplValueAtIndex(all, i);
    ASSERT_TRUE(qvcplIsDictionary(entry));
    EXPECT_STREQ(qvcplString(qvcplValueForKey(entry, "USER")), "_SYSTEM");
    EXPECT_TRUE(qvcplIsDictionary(qvcplValueForKey(entry, "tinfo")));
  }
  qvcplRelease(all);

  QVCPList* database = extract("EXTRACT DATABASE");
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(std::string(qvcplString(qvcplValueForKey(database, "DB FILE"))), path());
  EXPECT_STREQ(qvcplString(qvcplValueForKey(database, "CATALOG")), "SALES");
  qvcplRelease(database);
  QVCPList* transaction = extract("EXTRACT TRANSACTION");
  ASSERT_NE(transaction, nullptr);
  EXPECT_TRUE(qvcplIsDictionary(transaction));
  qvcplRelease(transaction);

  QVCPList* table = extract("EXTRACT TABLE t");
  ASSERT_NE(table, nullptr);
  EXPECT_STREQ(qvcplString(qvcplValueForKey(table, "TABLE")), "t");
  EXPECT_NE(qvcplValueForKey(table, "COLUMNS"), nullptr);
  qvcplRelease(table);

  // The same connection as CLERK (a second session made current).
  ASSERT_EQ(run(std::string("2$S2$CLERK$") + qvsrvtest::kClerkPassword + "$").substr(0, 20),
            "00000$msg=CONNECT OK");
  QVCPList* own = extract("EXTRACT USAGE");
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(qvcplCount(own), 1);
  EXPECT_STREQ(qvcplString(qvcplValueForKey(qvcplValueAtIndex(own, 0), "USER")), "CLERK");
  qvcplRelease(own);
}

// The SQL text another connection runs is its listing text: a password is
// not shown, and quotes survive the property list.
TEST_F(StatementServices, ExtractUsageMasksSecrets) {
  list(connection_);
  QVSession* other = otherConnection("_SYSTEM", "");
  ASSERT_NE(other, nullptr);
  qvsesSetSQLInUse(other, 1);
  // Whether it runs does not matter: the copy is taken once it parsed.
  const std::string text = "ALTER USER \"Q\"\"T\" SET PASSWD 'hidden secret';";
  EXPECT_EQ(qvsesDirectSQL(other, text.data(), uint32_t(text.size()), 0), 0) << "no such user";
  // The copy stays while the other session runs its statement.
  __atomic_store_n(&other->executing, 1, __ATOMIC_RELAXED);
  std::vector<QVExtractConnection> copies;
  qvsrvCopyConnections(server_, &copies);
  __atomic_store_n(&other->executing, 0, __ATOMIC_RELAXED);
  ASSERT_EQ(copies.size(), 2u);
  const QVExtractConnection& copy = copies[1];
  EXPECT_TRUE(copy.executing);
  EXPECT_TRUE(has(copy.sql, "ALTER USER \"Q\"\"T\" SET PASSWD")) << copy.sql;
  EXPECT_FALSE(has(copy.sql, "hidden secret")) << copy.sql;
  EXPECT_EQ(copy.user, "_SYSTEM");
  EXPECT_EQ(copy.session, "OTHER");
}

// Copies taken on other threads while the connection begins, changes and
// commits transactions (run under ThreadSanitizer).
TEST_F(StatementServices, ConnectionCopiesWhileTransactionsRun) {
  list(connection_);
  std::atomic<bool> done{false};
  std::atomic<int> copies{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++)
    readers.emplace_back([&] {
      while (!done.load()) {
        std::vector<QVExtractConnection> list;
        qvsrvCopyConnections(server_, &list);
        if (list.size() == 1 && list[0].hasSession && list[0].user == "_SYSTEM") copies++;
      }
    });
  for (int i = 0; i < 40; i++) {
    ok("AINSERT INTO t VALUES (" + std::to_string(i) + ", 'x');");
    ok(i % 2 ? "ACOMMIT;" : "AROLLBACK;");
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(copies.load(), 0);
}

TEST_F(StatementServices, WriteBackupGoesToTheBackupsFolder) {
  const std::string reply = run("AWRITE BACKUP;");
  std::smatch path;
  ASSERT_TRUE(std::regex_match(reply, path, std::regex(std::string(R"rx(00000\$msg="([^"]+)"\$stmt=BACKUP)rx") + kTime)))
      << reply;
  const std::string folder = std::string(QVCommonPath(QVPathBackups)) + "/sales.qv/";
  EXPECT_EQ(path[1].str().rfind(folder + "B_", 0), 0u) << path[1];
  struct stat file {};
  ASSERT_EQ(stat(path[1].str().c_str(), &file), 0) << path[1];
  EXPECT_GT(file.st_size, 0);
  // Only _SYSTEM may.
  ASSERT_EQ(run(std::string("2$S2$CLERK$") + qvsrvtest::kClerkPassword + "$").substr(0, 20),
            "00000$msg=CONNECT OK");
  EXPECT_TRUE(matches(run("AWRITE BACKUP;"), R"(0000[1-5]\$errors=.*)"));
  EXPECT_TRUE(has(run("9"), "355"));
}

// The backups folder is a setting and may hold any character: the reply's
// path is a quoted text (a quote doubled), so neither "$" nor "~" nor a
// quote cuts it or starts a field of its own.
TEST_F(StatementServices, WriteBackupQuotesItsPath) {
  const std::string backups = dir_.file("B$stmt=X~2~\"q\"");
  std::ofstream(dir_.file("Library/Quernvale.config")) << "Backups = " << backups << "\n";
  ASSERT_EQ(QVCommonDefs(dir_.path().c_str()), 1);
  ASSERT_EQ(std::string(QVCommonPath(QVPathBackups)), backups);
  const std::string reply = run("AWRITE BACKUP;");
  // A quote inside the path is doubled; none stands alone.
  const std::regex form(std::string(R"rx(00000\$msg="((?:[^"]|"")+)"\$stmt=BACKUP)rx") + kTime);
  std::smatch quoted;
  ASSERT_TRUE(std::regex_match(reply, quoted, form)) << reply;
  const std::string path = std::regex_replace(quoted[1].str(), std::regex("\"\""), "\"");
  EXPECT_EQ(path.rfind(backups + "/sales.qv/B_", 0), 0u) << reply;
  struct stat file {};
  EXPECT_EQ(stat(path.c_str(), &file), 0) << path;
}

// RESTORE FROM BACKUP takes the database back to the backup at its COMMIT,
// and is refused while another transaction is open.
TEST_F(StatementServices, RestoreFromBackupTakesTheBackupsRows) {
  ok("AINSERT INTO t VALUES (1, 'one'); COMMIT;");
  ASSERT_TRUE(matches(run("AWRITE BACKUP;"), R"(00000\$msg=.*\$stmt=BACKUP.*)"));
  ok("AINSERT INTO t VALUES (2, 'two'); COMMIT;");
  ASSERT_EQ(rowsOf("t"), "2");
  ok("ACOMMIT;");

  QVTTransaction* other =
      qvtBeginTransaction(server_->database, 2, QVTAccessReadOnly, QVTDisciplineOptimistic, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(matches(run("ARESTORE FROM BACKUP;"), R"(0000[1-5]\$errors=.*)"));
  EXPECT_TRUE(has(run("9"), "Other transactions are open in the database"));
  qvtRollbackTransaction(other);
  ok("AROLLBACK;");
  ASSERT_EQ(rowsOf("t"), "2");
  ok("ACOMMIT;");

  ok("ARESTORE FROM BACKUP;");
  ok("ACOMMIT;");
  EXPECT_EQ(rowsOf("t"), "1");
}

TEST_F(StatementServices, DescribeSelectAddsThePlan) {
  ok("AINSERT INTO t VALUES (1, 'one'); COMMIT;");
  const std::string plain = run("ASELECT a FROM t WHERE a = 1;");
  drain();
  EXPECT_FALSE(has(plain, "$plan=")) << plain;
  ok("ASET DESCRIBE SELECT TRUE;");
  EXPECT_EQ(session()->describeSelect, 1);
  const std::string planned = run("ASELECT a FROM t WHERE a = 1;");
  drain();
  EXPECT_TRUE(has(planned, "$plan={")) << planned;
  ok("ASET DESCRIBE SELECT FALSE;");
  EXPECT_EQ(session()->describeSelect, 0);
}

// A schema name holding a quote or a backslash stays one string of the
// transaction description: EXTRACT TRANSACTION and the "tinfo=" of replies.
// (CREATE SCHEMA is not built yet: the session's name is set by hand.)
TEST_F(StatementServices, TransactionInfoQuotesNames) {
  char name[] = "s\"\\$~";
  char* kept = session()->currentSchemaName;
  session()->currentSchemaName = name;
  QVCPList* info = extract("EXTRACT TRANSACTION");
  EXPECT_STREQ(qvcplString(qvcplValueForKey(info, "SCHEMA")), name);
  EXPECT_STREQ(qvcplString(qvcplValueForKey(info, "USER")), "_SYSTEM");
  qvcplRelease(info);
  session()->currentSchemaName = kept;
}

// A session that keeps its variables (as a replay does) keeps a text
// variable's type usable after the declaring request's nodes are gone.
TEST_F(StatementServices, VariableTypesOutliveTheirRequest) {
  int marker = 0;
  session()->replaySource = &marker;
  ok("ADECLARE v VARCHAR(10); SET :v = 'abc';");
  QVArray* variables = session()->context->declaredVariables;
  ASSERT_EQ(qvaCount(variables), 1);
  auto* record = reinterpret_cast<QVExpr*>(static_cast<char*>(qvaObjectAtIndex(variables, 0)) + QVVariableNameSize);
  auto node = [&](int slot) { return reinterpret_cast<const IL2Atom*>(record->typeWords[1 + slot]); };
  // A later request fills the zone the declaration's nodes lived in.
  std::string big = "AINSERT INTO t VALUES (1, :v)";
  for (int i = 2; i < 400; i++) big += ", (" + std::to_string(i) + ", 'filler')";
  ok(big + ";");
  EXPECT_EQ(il2Kind(node(IL2TypeSlotRadix)), IL2KindCharacterSet);
  EXPECT_EQ(il2Kind(node(IL2TypeSlotScale)), IL2KindCollation);
  EXPECT_TRUE(matches(run("ADELETE FROM t WHERE b = :v;"), R"(00000\$rows=1\$.*)"));
  EXPECT_TRUE(matches(run("AUPDATE t SET b = :v || 'd' WHERE a = 2;"), R"(00000\$rows=1\$.*)"));
  session()->replaySource = nullptr;
  // Without the keeping mode the next request drops them and the copies.
  ok("ACOMMIT;");
  EXPECT_EQ(session()->context->declaredVariables, nullptr);
  EXPECT_EQ(session()->keptVariableTypes, nullptr);
}

// A text variable typed by a domain: the domain's stored type names its
// character set by key alone, and keeping the type read the word after the
// key as a name (the process ended).
TEST_F(StatementServices, DomainTypedTextVariablesAreKept) {
  ok("ACREATE DOMAIN dm AS CHAR(10) DEFAULT 'x' CHECK (VALUE > ''); COMMIT;");
  int marker = 0;
  session()->replaySource = &marker;
  ok("ADECLARE v dm; SET :v = 'abc';");
  ok("AINSERT INTO t VALUES (1, :v);");
  EXPECT_TRUE(matches(run("ADELETE FROM t WHERE b = :v;"), R"(00000\$rows=1\$.*)"));
  session()->replaySource = nullptr;
}

// A definition-schema table's settings are _SYSTEM's, except while the
// server bootstraps its catalogue.
TEST_F(StatementServices, DefinitionSchemaSettingsFollowTheBootstrap) {
  ASSERT_EQ(run(std::string("2$S2$CLERK$") + qvsrvtest::kClerkPassword + "$").substr(0, 20),
            "00000$msg=CONNECT OK");
  for (int32_t bootstrapping : {0, 1}) {
    server_->bootstrapping = bootstrapping;
    run("AALTER TABLE DEFINITION_SCHEMA.TABLES SET CACHE(1,2,3);");
    EXPECT_EQ(has(run("9"), "(355, "), bootstrapping == 0) << bootstrapping;
  }
  server_->bootstrapping = 0;
}

}  // namespace
