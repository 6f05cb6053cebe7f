// The client library against the real server program: a result header and
// its row batches decoded (with D and then B), a cancel, and large objects
// written and read back, on a database that qvsql-run makes.
#if defined(QV_QUERNVALE) && defined(QV_QVSQL_RUN)

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "QVCAccess.h"
#include "QVCBlobHandle.h"
#include "QVCDatabaseConnection.h"
#include "QVCErrorMetaData.h"
#include "QVCMetaData.h"
#include "QVCRowHandler.h"
#include "QVRealServer.h"
#include "QVTestSupport.h"

namespace {

// A server program on a database made by qvsql-run from the script; its
// port, or 0 (the server stopped by the destructor). backups: the name of
// the installation's Backups folder when not the default one.
class RealServer {
 public:
  explicit RealServer(const std::string& script, const std::string& backups = "")
      : configured_(configure(dir_, backups)), server_(dir_, QV_QUERNVALE, QV_QVSQL_RUN, QV_LIBRARY_DIR, script) {}
  int port() const { return configured_ && server_.running() ? server_.port() : 0; }
  std::string why() const { return server_.error() + server_.log(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  static bool configure(const qvtest::TempDir& dir, const std::string& backups) {
    if (backups.empty()) return true;
    mkdir(dir.file("Library").c_str(), 0755);
    std::ofstream config(dir.file("Library/Quernvale.config"));
    config << "Backups = " << dir.file(backups) << "\n";
    return bool(config.flush());
  }

  qvtest::TempDir dir_;
  bool configured_;
  qvtest::RealServer server_;
};

class ClientAgainstServer : public testing::Test {
 protected:
  void SetUp() override { qvcInitialize(); }
  QVCDatabaseConnection* connect(const RealServer& server) {
    const char* error = nullptr;
    QVCDatabaseConnection* c = qvcdcConnectToDatabaseUsingPortRM("127.0.0.1", server.port(), "", &error);
    EXPECT_NE(c, nullptr) << (error ? error : "") << server.why();
    if (!c) return nullptr;
    QVCMetaData* session = qvcdcCreateSession(c, "S1", "_SYSTEM", "", "tester");
    EXPECT_EQ(qvcmdErrorsFound(session), 0);
    qvcmdRelease(session);
    return c;
  }
  static void done(QVCDatabaseConnection* c) {
    qvcdcClose(c);
    qvcdcRelease(c);
  }
};

TEST_F(ClientAgainstServer, ResultsDecodeBatchByBatch) {
  std::string script = "CREATE TABLE T (K SMALLINT PRIMARY KEY, NAME VARCHAR(20), AMOUNT NUMERIC(10,2), D DATE);\n";
  for (int k = 1; k <= 25; k++)
    script += "INSERT INTO T VALUES (" + std::to_string(k) + ", 'n" + std::to_string(k) + "', " + std::to_string(k) +
              ".25, DATE '2024-02-" + std::to_string(k < 10 ? 10 + k : k) + "');\n";
  RealServer server(script + "COMMIT;\n");
  ASSERT_GT(server.port(), 0) << server.why();
  QVCDatabaseConnection* c = connect(server);
  ASSERT_NE(c, nullptr);

  void* batch = nullptr;
  QVCMetaData* reply = qvcdcExecuteDirectSQLWithFetch(c, "SELECT K, NAME, AMOUNT, D FROM T;", 10, &batch);
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(qvcmdErrorsFound(reply), 0) << qvcmdMessage(reply);
  EXPECT_STREQ(qvcmdStatementType(reply), "SELECT");
  EXPECT_EQ(qvcmdColumnCount(reply), 4);
  EXPECT_STREQ(qvcmdCatalogName(reply), "DEMO");
  EXPECT_EQ(qvcmdRowCount(reply), 10);  // the first batch's rows
  EXPECT_EQ(qvcmdAllRowsFetched(reply), 0);
  ASSERT_NE(batch, nullptr);
  QVCRowHandler* rows = qvcrhInitWith(batch, reply);
  ASSERT_NE(rows, nullptr) << qvcrhLastError();
  while (!qvcmdAllRowsFetched(reply)) {
    void* more = qvcmdFetch(reply, 7);
    if (!more) break;
    ASSERT_EQ(qvcrhAddBatch(rows, more), 1) << qvcrhLastError();
  }
  EXPECT_EQ(qvcmdAllRowsFetched(reply), 1);
  ASSERT_EQ(qvcrhRowCount(rows), 25);
  for (int r = 0; r < 25; r++) {
    void** values = qvcrhRowAtIndex(rows, r);
    ASSERT_NE(values, nullptr);
    const int k = r + 1;
    EXPECT_EQ(*static_cast<int16_t*>(values[0]), k);
    EXPECT_STREQ(static_cast<char*>(values[1]), ("n" + std::to_string(k)).c_str());
    EXPECT_DOUBLE_EQ(*static_cast<double*>(values[2]), k + 0.25);
    EXPECT_STREQ(static_cast<char*>(values[3]), ("2024-02-" + std::to_string(k < 10 ? 10 + k : k)).c_str());
  }
  qvcrhRelease(rows);
  qvcmdRelease(reply);

  // Cancelled after its first batch, the next result set takes its handle.
  reply = qvcdcExecuteDirectSQLWithFetch(c, "SELECT K FROM T;", 3, &batch);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(qvcmdRowCount(reply), 3);
  rows = qvcrhInitWith(batch, reply);
  EXPECT_EQ(qvcrhRowCount(rows), 3);
  qvcrhRelease(rows);
  QVCMetaData* cancelled = qvcmdCancelFetch(reply);
  ASSERT_NE(cancelled, nullptr);
  EXPECT_STREQ(qvcmdMessage(cancelled), "CANCEL_FETCH OK");
  qvcmdRelease(cancelled);
  qvcmdRelease(reply);
  done(c);
}

// A label, or a name of a table or column, is a quoted text of the result
// header whatever it holds: each of these reads back as it was written,
// with every column and row in its place, alone and in a statement batch.
TEST_F(ClientAgainstServer, LabelsHoldingAnyCharacterReadBack) {
  RealServer server(
      "CREATE TABLE T (K SMALLINT PRIMARY KEY, V VARCHAR(10));\nINSERT INTO T VALUES (1, 'one');\n"
      "INSERT INTO T VALUES (2, 'two');\n"
      "CREATE TABLE \"q\"\"t$~\" (\"c\"\")\" INT PRIMARY KEY);\nINSERT INTO \"q\"\"t$~\" VALUES (5);\nCOMMIT;\n");
  ASSERT_GT(server.port(), 0) << server.why();
  QVCDatabaseConnection* c = connect(server);
  ASSERT_NE(c, nullptr);
  const std::string labels[] = {
      "x\"y", "\"", "\"\"", "a)b", ")", "a,b", "a(b", "a b", "a\nb", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
      "a$rows=99", "$", "a~b", "~2~", "meta=(9)", "a\\", "\"),(_NA,_NA,_NA,\"Z\",0,2,31,2),(", std::string(300, 'L') + "\")$",
  };
  for (const std::string& label : labels) {
    std::string quoted = "\"";
    for (char ch : label) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    quoted += "\"";
    // The key shown under the label ("$pk="), a base column, an expression.
    const std::string sql = "SELECT K AS " + quoted + ", V, K + 10 AS " + quoted + " FROM T;";
    void* batch = nullptr;
    QVCMetaData* reply = qvcdcExecuteDirectSQLWithFetch(c, sql.c_str(), 10, &batch);
    ASSERT_NE(reply, nullptr) << sql;
    ASSERT_EQ(qvcmdErrorsFound(reply), 0) << sql;
    ASSERT_EQ(qvcmdColumnCount(reply), 3) << sql;
    EXPECT_EQ(qvcmdRowCount(reply), 2) << sql;
    EXPECT_STREQ(qvcmdCatalogName(reply), "DEMO");
    EXPECT_EQ(qvccmdLabelName(qvcmdColumnMetaDataAtIndex(reply, 0)), label);
    EXPECT_STREQ(qvccmdColumnName(qvcmdColumnMetaDataAtIndex(reply, 0)), "K");
    EXPECT_STREQ(qvccmdLabelName(qvcmdColumnMetaDataAtIndex(reply, 1)), "V");
    EXPECT_EQ(qvccmdLabelName(qvcmdColumnMetaDataAtIndex(reply, 2)), label);
    EXPECT_EQ(qvcdmdDatatypeCode(qvcmdDatatypeMetaDataAtIndex(reply, 1)), QVCTypeVarchar);
    ASSERT_NE(batch, nullptr) << sql;
    QVCRowHandler* rows = qvcrhInitWith(batch, reply);
    ASSERT_NE(rows, nullptr) << sql << ": " << qvcrhLastError();
    ASSERT_EQ(qvcrhRowCount(rows), 2);
    void** second = qvcrhRowAtIndex(rows, 1);
    EXPECT_EQ(*static_cast<int16_t*>(second[0]), 2);
    EXPECT_STREQ(static_cast<char*>(second[1]), "two");
    qvcrhRelease(rows);
    qvcmdRelease(reply);

    // The same header as the second reply of a "~" batch.
    reply = qvcdcExecuteDirectSQL(c, ("SELECT V FROM T; " + sql).c_str());
    ASSERT_NE(reply, nullptr) << sql << ": " << qvcdcErrorMessage(c);
    EXPECT_EQ(qvcmdMetaDataArrayCount(reply), 2) << sql;
    QVCMetaData* last = qvcmdMetaDataAtIndex(reply, 1);
    ASSERT_EQ(qvcmdColumnCount(last), 3) << sql;
    EXPECT_EQ(qvccmdLabelName(qvcmdColumnMetaDataAtIndex(last, 2)), label);
    EXPECT_STREQ(qvcmdStatementType(last), "SELECT");
    ASSERT_NE(qvcmdExecutionTime(last), nullptr) << sql;  // the field after the header
    qvcmdRelease(reply);

    // A cursor's FETCH (the list's one reply) carries the header it was
    // opened with.
    const std::string cursor = "k" + std::to_string(&label - labels);  // declared for the session
    reply = qvcdcExecuteDirectSQL(c, ("DECLARE " + cursor + " CURSOR FOR SELECT K AS " + quoted + ", V FROM T; OPEN " +
                                      cursor + "; FETCH " + cursor + "; CLOSE " + cursor + ";")
                                         .c_str());
    ASSERT_NE(reply, nullptr) << sql << ": " << qvcdcErrorMessage(c);
    EXPECT_EQ(qvcmdErrorsFound(reply), 0) << sql;
    EXPECT_STREQ(qvcmdStatementType(reply), "FETCH");
    ASSERT_EQ(qvcmdColumnCount(reply), 2) << sql;
    EXPECT_EQ(qvccmdLabelName(qvcmdColumnMetaDataAtIndex(reply, 0)), label);
    EXPECT_STREQ(qvccmdLabelName(qvcmdColumnMetaDataAtIndex(reply, 1)), "V");
    qvcmdRelease(reply);
  }

  // Names of a base table and column.
  void* batch = nullptr;
  QVCMetaData* reply = qvcdcExecuteDirectSQLWithFetch(c, "SELECT * FROM \"q\"\"t$~\";", 10, &batch);
  ASSERT_EQ(qvcmdColumnCount(reply), 1);
  EXPECT_STREQ(qvccmdTableName(qvcmdColumnMetaDataAtIndex(reply, 0)), "q\"t$~");
  EXPECT_STREQ(qvccmdColumnName(qvcmdColumnMetaDataAtIndex(reply, 0)), "c\")");
  EXPECT_STREQ(qvccmdLabelName(qvcmdColumnMetaDataAtIndex(reply, 0)), "c\")");
  QVCRowHandler* rows = qvcrhInitWith(batch, reply);
  ASSERT_NE(rows, nullptr) << qvcrhLastError();
  ASSERT_EQ(qvcrhRowCount(rows), 1);
  EXPECT_EQ(*static_cast<int32_t*>(qvcrhRowAtIndex(rows, 0)[0]), 5);
  qvcrhRelease(rows);
  qvcmdRelease(reply);
  done(c);
}

// An error text holds the name as the statement gave it: the tuple syntax
// or a last backslash in a name makes no more or fewer errors.
TEST_F(ClientAgainstServer, ErrorTextsHoldingTupleSyntaxReadBack) {
  RealServer server("COMMIT;\n");
  ASSERT_GT(server.port(), 0) << server.why();
  QVCDatabaseConnection* c = connect(server);
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* table;  // as the statement names it
    const char* text;   // as the error names it
  };
  const Case cases[] = {
      {R"("a""),(9, SY, ""b")", R"(a"),(9, SY, "b)"},
      {R"("a\")", R"(a\)"},
      {R"("a\""")", R"(a\")"},
      {R"("x$y~z")", "x_y_z"},
  };
  for (const Case& k : cases) {
    const std::string sql = std::string("SELECT * FROM ") + k.table + ";";
    QVCMetaData* reply = qvcdcExecuteDirectSQL(c, sql.c_str());
    ASSERT_TRUE(qvcmdErrorsFound(reply)) << sql;
    QVCErrorMetaData* errors = qvcdcErrorMetaData(c, reply);
    ASSERT_NE(errors, nullptr) << sql << ": " << qvcdcErrorMessage(c);
    // Unknown table, the statement's text, the rollback.
    ASSERT_EQ(qvcemdErrorCount(errors), 3) << sql;
    EXPECT_EQ(qvcemdErrorCodeAtIndex(errors, 0), 116);
    EXPECT_STREQ(qvcemdErrorAtIndex(errors, 0)->text, k.text) << sql;
    EXPECT_EQ(qvcemdErrorCodeAtIndex(errors, 2), 363);
    qvcemdRelease(errors);
    qvcmdRelease(reply);
  }
  done(c);
}

// An EXTRACT's message and a query's plan are property lists: names and
// texts in them holding "$" or "~" keep them whole, alone and in a
// statement batch, and the fields around them stay.
TEST_F(ClientAgainstServer, PropertyListsOfNamesHoldingSeparatorsReadWhole) {
  RealServer server(
      "CREATE TABLE \"a$b~c\" (\"k$~\" INT PRIMARY KEY, v VARCHAR(10) DEFAULT 'x$~\"y');\n"
      "INSERT INTO \"a$b~c\" VALUES (1, 'one');\nCOMMIT;\n");
  ASSERT_GT(server.port(), 0) << server.why();
  QVCDatabaseConnection* c = connect(server);
  ASSERT_NE(c, nullptr);
  for (const char* sql : {"EXTRACT TABLE \"a$b~c\";", "SELECT v FROM \"a$b~c\"; EXTRACT TABLE \"a$b~c\";"}) {
    QVCMetaData* reply = qvcdcExecuteDirectSQL(c, sql);
    ASSERT_NE(reply, nullptr) << sql;
    ASSERT_FALSE(qvcmdErrorsFound(reply)) << sql;
    EXPECT_STREQ(qvcmdStatementType(reply), "EXTRACT");
    EXPECT_NE(qvcmdExecutionTime(reply), nullptr) << sql;
    QVCPList* list = qvcplParse(qvcmdMessage(reply));
    ASSERT_NE(list, nullptr) << sql << ": " << qvcmdMessage(reply);
    QVCPList* columns = qvcplValueForKey(list, "COLUMNS");
    ASSERT_EQ(qvcplCount(columns), 2) << qvcmdMessage(reply);
    EXPECT_STREQ(qvcplString(qvcplValueForKey(qvcplValueAtIndex(columns, 0), "NAME")), "k$~");
    EXPECT_STREQ(qvcplString(qvcplValueForKey(qvcplValueAtIndex(columns, 1), "DEFAULT")), "'x$~\"y'");
    qvcplRelease(list);
    qvcmdRelease(reply);
  }
  qvcmdRelease(qvcdcExecuteDirectSQL(c, "SET DESCRIBE SELECT TRUE;"));
  const char* query = "SELECT * FROM \"a$b~c\" WHERE \"k$~\" = 1;";
  for (const std::string& sql : {std::string(query), "SELECT v FROM \"a$b~c\"; " + std::string(query)}) {
    QVCMetaData* reply = qvcdcExecuteDirectSQL(c, sql.c_str());
    ASSERT_NE(reply, nullptr) << sql << ": " << qvcdcErrorMessage(c);
    ASSERT_FALSE(qvcmdErrorsFound(reply)) << sql;
    EXPECT_EQ(qvcmdColumnCount(reply), 2);
    EXPECT_NE(qvcmdExecutionTime(reply), nullptr) << sql;
    QVCPList* plan = qvcplParse(qvcmdPlanInfo(reply));
    ASSERT_NE(plan, nullptr) << sql << ": " << (qvcmdPlanInfo(reply) ? qvcmdPlanInfo(reply) : "no plan");
    QVCPList* group = qvcplValueAtIndex(qvcplValueAtIndex(qvcplValueForKey(plan, "GROUPS"), 0), 0);
    EXPECT_STREQ(qvcplString(qvcplValueForKey(group, "TABLE_NAME")), "a$b~c") << qvcmdPlanInfo(reply);
    qvcplRelease(plan);
    qvcmdRelease(reply);
  }
  done(c);
}

// WRITE BACKUP's reply names the file as a quoted text: a backups folder
// whose name holds "$", "~" and a quote reads back whole, alone and as the
// first reply of a statement batch, and the fields after it keep their
// values.
TEST_F(ClientAgainstServer, BackupPathHoldingAnyCharacterReadsBack) {
  const std::string name = "B$stmt=X~2~\"q\"";
  RealServer server("COMMIT;\n", name);
  ASSERT_GT(server.port(), 0) << server.why();
  QVCDatabaseConnection* c = connect(server);
  ASSERT_NE(c, nullptr);
  for (const char* sql : {"WRITE BACKUP;", "WRITE BACKUP; COMMIT;"}) {
    QVCMetaData* reply = qvcdcExecuteDirectSQL(c, sql);
    ASSERT_NE(reply, nullptr) << sql << ": " << qvcdcErrorMessage(c);
    const bool batch = qvcmdHasMetaDataArray(reply);
    ASSERT_EQ(qvcmdMetaDataArrayCount(reply), batch ? 2 : 0) << sql;
    const QVCMetaData* backup = batch ? qvcmdMetaDataAtIndex(reply, 0) : reply;
    ASSERT_FALSE(qvcmdErrorsFound(backup)) << sql;
    EXPECT_STREQ(qvcmdStatementType(backup), "BACKUP") << sql;
    EXPECT_NE(qvcmdExecutionTime(backup), nullptr) << sql;
    if (batch) EXPECT_STREQ(qvcmdStatementType(reply), "COMMIT");
    // The message is the path between quotes, a quote in it doubled.
    const std::string message = qvcmdMessage(backup) ? qvcmdMessage(backup) : "";
    ASSERT_GE(message.size(), 2u) << sql;
    ASSERT_EQ(message.front(), '"') << message;
    ASSERT_EQ(message.back(), '"') << message;
    std::string path;
    for (size_t i = 1; i + 1 < message.size(); i++) {
      path += message[i];
      if (message[i] == '"') i++;
    }
    EXPECT_EQ(path.rfind(server.file(name) + "/demo.qv/B_", 0), 0u) << message;
    struct stat file {};
    EXPECT_EQ(stat(path.c_str(), &file), 0) << path;
    qvcmdRelease(reply);
  }
  done(c);
}

TEST_F(ClientAgainstServer, LargeObjectsRoundTrip) {
  RealServer server("COMMIT;\n");
  ASSERT_GT(server.port(), 0) << server.why();
  QVCDatabaseConnection* c = connect(server);
  ASSERT_NE(c, nullptr);
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = char(i * 31 + i / 7);
  QVCBlobHandle* handle = qvcdcWriteBLOB(c, bytes.data(), int(bytes.size()));
  ASSERT_NE(handle, nullptr) << qvcdcErrorMessage(c);
  EXPECT_EQ(qvcbhBlobSize(handle), 300000);
  void* back = qvcdcReadBLOB(c, handle);
  ASSERT_NE(back, nullptr) << qvcdcErrorMessage(c);
  EXPECT_EQ(memcmp(back, bytes.data(), bytes.size()), 0);
  free(back);
  char piece[100];
  int length = sizeof piece;
  ASSERT_NE(qvcdcReadBLOBChunk(c, handle, 299990, &length, piece), nullptr) << qvcdcErrorMessage(c);
  EXPECT_EQ(length, 10);
  EXPECT_EQ(memcmp(piece, bytes.data() + 299990, 10), 0);
  QVCBlobHandle* text = qvcdcWriteCLOB(c, "a clob");
  ASSERT_NE(text, nullptr);
  char* clob = qvcdcReadCLOB(c, text);
  ASSERT_NE(clob, nullptr);
  EXPECT_STREQ(clob, "a clob");
  free(clob);
  qvcbhRelease(text);
  qvcbhRelease(handle);
  done(c);
}

}  // namespace

#endif
