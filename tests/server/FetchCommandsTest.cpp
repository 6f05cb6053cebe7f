// Queries over the wire, driven on the test's own thread: the result-set
// header, the fetch commands B, C, D and d with the bytes of their batches,
// the open-fetch list, auto commit after the last batch, and the end of a
// transaction closing its fetches.
#include <regex>
#include <string>

#include "CommandFixture.h"
#include "KSByteOrder.h"
#include "QVBytesText.h"
#include "KSSocket.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVInlineObjects.h"
#include "QVKeptFetch.h"
#include "QVTokenParser.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "QVExecContext.h"
#include "QVResolvedTables.h"
#include "QVResultSetReply.h"
#include "QVSessionFetches.h"

namespace {

using qvsrvtest::ClientCommandsBase;

bool matches(const std::string& text, const std::string& pattern) { return std::regex_match(text, std::regex(pattern)); }

std::string hex(const std::string& bytes) { return qvtest::HexBytes(bytes); }

constexpr const char* kTime = R"(\$time=\d+\.\d{3})";

class FetchCommands : public ClientCommandsBase {
 protected:
  void SetUp() override {
    // Resolved tables are kept by database record and transaction number,
    // which a later test's fresh database repeats.
    qviswFlushResolvedTables();
    ClientCommandsBase::SetUp();
    if (HasFatalFailure()) return;
    session(false);
  }
  // A new current session: Z (auto commit) or 2.
  void session(bool autoCommit, const char* name = "S1") {
    const std::string reply = run(std::string(autoCommit ? "Z$" : "2$") + name + "$_SYSTEM$$");
    ASSERT_EQ(reply.substr(0, 20), "00000$msg=CONNECT OK") << reply;
  }
  void ok(const std::string& sql) {
    const std::string reply = run("A" + sql);
    ASSERT_EQ(reply.rfind("00000", 0), 0u) << sql << " -> " << reply << " " << run("9");
  }
  // The raw bytes a batch line announces: its length word and the batch.
  std::string batchAfter(const std::string& line) {
    const size_t at = line.find("$rows=");
    if (at == std::string::npos || atoi(line.c_str() + at + 6) <= 0) return "";
    uint8_t word[4];
    if (!kssReceiveAll(peer_, word, 4)) return "<cut>";
    std::string bytes(load_be32(word), '\0');
    if (!kssReceiveAll(peer_, bytes.data(), bytes.size())) return "<cut>";
    return std::string(reinterpret_cast<char*>(word), 4) + bytes;
  }
  struct Fetched {
    std::string line;
    std::string raw;  // length word and batch
  };
  Fetched fetch(const std::string& request) {
    Fetched f;
    f.line = run(request);
    f.raw = batchAfter(f.line);
    return f;
  }
  QVSession* current() { return connection_->currentSession; }
  void numbers(const char* table, int n) {
    ok(std::string("CREATE TABLE ") + table + " (x INT);");
    std::string insert = std::string("INSERT INTO ") + table + " VALUES ";
    for (int i = 0; i < n; i++) insert += (i ? ", (" : "(") + std::to_string(i) + ")";
    ok(insert + ";");
    ok("COMMIT;");
  }
};

// The header of every kind of result column, and the key labels: only when
// every key column is shown straight, in select-list order.
TEST_F(FetchCommands, ResultSetHeaders) {
  ok("CREATE TABLE T (K SMALLINT PRIMARY KEY, NAME VARCHAR(20), AMOUNT NUMERIC(10,2));");
  ok("CREATE TABLE T2 (K1 INT, K2 INT, V VARCHAR(5), PRIMARY KEY (K1, K2));");
  ok("CREATE TABLE OTHER (K SMALLINT PRIMARY KEY, W INT);");
  ok("CREATE TABLE \"q\"\"t\" (\"c\"\"1\" INT PRIMARY KEY);");
  ok("INSERT INTO T VALUES (1, 'one', 2.5); COMMIT;");
  const std::string zone = R"([^$]+)";
  const std::string t = R"(\("_SYSTEM","T",)";
  struct Row {
    std::string sql;
    std::string pattern;
  };
  const Row rows[] = {
      {"SELECT NAME, K, AMOUNT FROM T;",
       R"(00000\$rows=1\$fhandle=0\$tz=)" + zone + R"(\$stmt=SELECT\$pk=\("K"\)\$meta=\(3,"SALES",)" + t +
           R"("NAME","NAME",1,10,20\),)" + t + R"("K","K",0,3,15,2\),)" + t + R"("AMOUNT","AMOUNT",1,7,10,10,2\)\))" +
           kTime},
      {"SELECT K2, K1 FROM T2;", R"(00000\$rows=0\$fhandle=0\$tz=)" + zone +
                                     R"(\$stmt=SELECT\$pk=\("K2","K1"\)\$meta=\(2,"SALES",.*\))" + kTime},
      {"SELECT V, K2 AS B, K1 AS A FROM T2;", R"(.*\$stmt=SELECT\$pk=\("B","A"\)\$meta=.*)"},
      {"SELECT K1 FROM T2;",
       std::string(R"(.*\$stmt=SELECT\$meta=\(1,"SALES",\("_SYSTEM","T2","K1","K1",0,2,31,2\)\))") + kTime},
      // An expression where the key column stands in the table: no key.
      {"SELECT K + 1 AS X, NAME FROM T;",
       R"(.*\$stmt=SELECT\$meta=\(2,"SALES",\(_NA,_NA,_NA,"X",0,[0-9,]+\),)" + t + R"("NAME","NAME",1,10,20\)\))" +
           kTime},
      {"SELECT T.K, OTHER.K FROM T, OTHER WHERE T.K = OTHER.K;", R"(.*\$stmt=SELECT\$meta=.*)"},
      // Quotes in names and labels are doubled, nothing else is changed.
      {"SELECT \"c\"\"1\" AS \"x\"\"y$),\", 1 AS \"\"\"\" FROM \"q\"\"t\";",
       R"(.*\$stmt=SELECT\$pk=\("x""y\$\),"\)\$meta=\(2,"SALES",\("_SYSTEM","q""t","c""1","x""y\$\),",0,2,31,2\),)"
       R"(\(_NA,_NA,_NA,"""",0,[0-9,]+\)\))" + std::string(kTime)},
  };
  for (const Row& row : rows) {
    const std::string reply = run("A" + row.sql);
    EXPECT_TRUE(matches(reply, row.pattern)) << row.sql << "\n" << reply;
    EXPECT_EQ(reply.find("$pk=") == std::string::npos, row.pattern.find("pk=") == std::string::npos) << reply;
    EXPECT_EQ(run("C0"), "00000$msg=CANCEL_FETCH OK");
  }
}

// The other kinds of the header, written for an open result set: FETCH is
// returned to the caller, the others join the statement's replies.
TEST_F(FetchCommands, HeaderKinds) {
  ok("CREATE TABLE T (K SMALLINT PRIMARY KEY, D DATE, B BLOB); COMMIT;");
  ASSERT_EQ(run("ASELECT K, D, B, K * 2 FROM T;").rfind("00000$rows=0$fhandle=0$", 0), 0u);
  QVTableInterface* result = qvsesOpenFetch(current(), 0);
  ASSERT_NE(result, nullptr);
  QVExecuteContext* context = current()->context;
  const std::string tuples = R"(\("_SYSTEM","T","K","K",0,3,15,2\),\("_SYSTEM","T","D","D",1,13\),)"
                             R"(\("_SYSTEM","T","B","B",1,21\),\(_NA,_NA,_NA,"[^"]*",0,[0-9,]+\)\))";
  char* fetch = qvsesResultSetReply(context, result, "FETCH");
  ASSERT_NE(fetch, nullptr);
  EXPECT_TRUE(matches(fetch, R"(00000\$rows=0\$fhandle=0\$tz=[^$]+\$stmt=FETCH\$pk=\("K"\)\$meta=\(4,"SALES",)" + tuples))
      << fetch;
  free(fetch);
  struct Row {
    const char* kind;
    std::string pattern;
  };
  const Row rows[] = {
      {"PREPARE", R"(00000\$rows=0\$stmt=PREPARE\$meta=\(4,"SALES",)" + tuples},
      {"ANY", R"(00000\$rows=0\$stmt=ANY\$meta=\(4,"SALES",)" + tuples},
      {"UNIQUE", R"(00000\$rows=1\$fhandle=0\$tz=[^$]+\$ukey=-?\d+\$stmt=UNIQUE\$meta=\(1,"SALES",\(_NA,_NA,_NA,"UNIQUE",0,2,31,2\)\))"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(qvsesResultSetReply(context, result, row.kind), nullptr);
    const char* added = qvecLatestStmtReply(context);
    ASSERT_NE(added, nullptr);
    EXPECT_TRUE(matches(added, row.pattern)) << row.kind << ": " << added;
  }
}

TEST_F(FetchCommands, OneRowOfOneInteger) {
  ok("CREATE TABLE u (v INT); INSERT INTO u VALUES (300); COMMIT;");
  const std::string select = run("ASELECT v FROM u;");
  ASSERT_TRUE(matches(select, R"(00000\$rows=1\$fhandle=0\$.*)")) << select;
  const Fetched f = fetch("B0$10");
  EXPECT_EQ(f.line, "00000$rows=1$bsize=7$done=1");
  EXPECT_EQ(hex(f.raw), "00 00 00 07 00 00 00 01 02 01 2C");
  // Finished, the fetch is gone.
  EXPECT_EQ(run("B0$10"), "00005$msg=No such FETCH_HANDLE");
}

TEST_F(FetchCommands, BatchesHandlesAndCancel) {
  numbers("n", 5);
  ASSERT_EQ(run("ASELECT x FROM n;").rfind("00000$rows=5$fhandle=0$", 0), 0u);
  ASSERT_NE(run("ASELECT x FROM n WHERE x > 2;").find("$fhandle=1$"), std::string::npos);
  // At least two rows, whatever was asked.
  Fetched f = fetch("B0$1");
  EXPECT_EQ(f.line, "00000$rows=2$bsize=8$done=0");
  EXPECT_EQ(hex(f.raw), "00 00 00 08 00 00 00 02 01 00 01 01");
  // The second result set: its own handle.
  f = fetch("B1$100");
  EXPECT_EQ(f.line, "00000$rows=2$bsize=8$done=1");
  EXPECT_EQ(hex(f.raw), "00 00 00 08 00 00 00 02 01 03 01 04");
  // A new result set takes the first free handle.
  EXPECT_NE(run("ASELECT x FROM n WHERE x > 10;").find("$fhandle=1$"), std::string::npos);
  f = fetch("B1$5");
  EXPECT_EQ(f.line, "00000$rows=0$bsize=4$done=1");
  EXPECT_EQ(f.raw, "");
  EXPECT_EQ(reply(), "<none>");
  EXPECT_EQ(run("C0"), "00000$msg=CANCEL_FETCH OK");
  EXPECT_EQ(run("B0$5"), "00005$msg=No such FETCH_HANDLE");
  EXPECT_EQ(qvsesOpenFetchCount(current()), 0);
  const struct {
    const char* request;
    const char* reply;
  } refusals[] = {
      {"B", "00005$msg=Illegal FETCH_ROWS"},      {"B0", "00005$msg=Illegal FETCH_ROWS"},
      {"B0$1$2", "00005$msg=Illegal FETCH_ROWS"}, {"Bx$1", "00005$msg=Illegal FETCH_HANDLE"},
      {"B-1$1", "00005$msg=Illegal FETCH_HANDLE"}, {"B99999999999$1", "00005$msg=No such FETCH_HANDLE"},
      {"B7$1", "00005$msg=No such FETCH_HANDLE"},  {"Cx", "00005$msg=Illegal FETCH_HANDLE"},
      {"C0$", "00005$msg=Illegal FETCH_HANDLE"},  {"C3", "00005$msg=No such FETCH_HANDLE"},
  };
  for (const auto& r : refusals) EXPECT_EQ(run(r.request), r.reply) << r.request;
  EXPECT_EQ(reply(), "<none>");
}

// D runs the list and sends its latest reply, then the first batch; d also
// commits once the result set is finished.
TEST_F(FetchCommands, StatementAndFirstBatchInOneExchange) {
  numbers("n", 3);
  char prefix[16];
  snprintf(prefix, sizeof prefix, "D%010d", 10);
  std::string first = run(std::string(prefix) + "SELECT x FROM n;");
  EXPECT_TRUE(matches(first, R"(00000\$rows=3\$fhandle=0\$.*\$stmt=SELECT\$meta=.*)" + std::string(kTime))) << first << run("9");
  Fetched f{reply(), ""};
  f.raw = batchAfter(f.line);
  EXPECT_EQ(f.line, "00000$rows=3$bsize=10$done=1");
  EXPECT_EQ(hex(f.raw), "00 00 00 0A 00 00 00 03 01 00 01 01 01 02");
  EXPECT_EQ(qvsesOpenFetchCount(current()), 0);
  // An UPDATE leaves no result set: its reply and an empty batch.
  first = run(std::string(prefix) + "UPDATE n SET x = x + 1 WHERE x > 0;");
  EXPECT_TRUE(matches(first, R"(00000\$rows=2\$stmt=UPDATE)" + std::string(kTime))) << first;
  EXPECT_EQ(reply(), "00000$rows=0$bsize=4$done=1");
  EXPECT_NE(connection_->explicitTransaction, nullptr);
  // d commits when its result set is done in the first batch ...
  snprintf(prefix, sizeof prefix, "d%010d", 10);
  EXPECT_EQ(run(std::string(prefix) + "SELECT x FROM n;").rfind("00000$rows=3$fhandle=0$", 0), 0u);
  f = {reply(), ""};
  f.raw = batchAfter(f.line);
  EXPECT_EQ(f.line, "00000$rows=3$bsize=10$done=1");
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
  // ... and not before: a batch of two leaves it open.
  snprintf(prefix, sizeof prefix, "d%010d", 2);
  EXPECT_EQ(run(std::string(prefix) + "SELECT x FROM n;").rfind("00000$rows=3$fhandle=0$", 0), 0u);
  f = {reply(), ""};
  f.raw = batchAfter(f.line);
  EXPECT_EQ(f.line, "00000$rows=2$bsize=8$done=0");
  EXPECT_NE(connection_->explicitTransaction, nullptr);
  EXPECT_EQ(qvsesOpenFetchCount(current()), 1);
  // A failing list answers with its error reply alone.
  snprintf(prefix, sizeof prefix, "D%010d", 2);
  EXPECT_TRUE(matches(run(std::string(prefix) + "SELECT nothing FROM n;"), R"(0000[1-5]\$errors=\d+\$rollback)"));
  EXPECT_EQ(reply(), "<none>");
  EXPECT_EQ(qvsesOpenFetchCount(current()), 0);
}

// An auto-commit session keeps its transaction while a result set is open,
// and commits after the last batch or the cancel.
TEST_F(FetchCommands, AutoCommitWaitsForTheLastBatch) {
  session(true, "AUTO");
  numbers("n", 5);
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
  ASSERT_EQ(run("ASELECT x FROM n;").rfind("00000$rows=5$fhandle=0$", 0), 0u);
  EXPECT_NE(connection_->explicitTransaction, nullptr);
  Fetched f = fetch("B0$2");
  EXPECT_EQ(f.line, "00000$rows=2$bsize=8$done=0");
  EXPECT_NE(connection_->explicitTransaction, nullptr);
  f = fetch("B0$10");
  EXPECT_EQ(f.line, "00000$rows=3$bsize=10$done=1");
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
  EXPECT_EQ(reply(), "<none>");
  // Cancelled, likewise.
  ASSERT_EQ(run("ASELECT x FROM n;").rfind("00000$rows=5$fhandle=0$", 0), 0u);
  EXPECT_NE(connection_->explicitTransaction, nullptr);
  EXPECT_EQ(run("C0"), "00000$msg=CANCEL_FETCH OK");
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
  // A statement after the SELECT in the same list commits at once.
  const std::string both = run("ASELECT x FROM n; UPDATE n SET x = 7 WHERE x = 0;");
  EXPECT_NE(both.find("$stmt=UPDATE"), std::string::npos) << both;
  EXPECT_EQ(qvsesOpenFetchCount(current()), 0);
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
}

// A commit or a rollback ends every fetch of its transaction, in every
// session of the connection.
TEST_F(FetchCommands, EndOfTransactionClosesFetches) {
  numbers("n", 5);
  for (const char* end : {"ACOMMIT;", "AROLLBACK;"}) {
    const std::string select = run("ASELECT x FROM n;");
    ASSERT_EQ(select.rfind("00000$rows=5$fhandle=0$", 0), 0u) << end << " " << select << run("9");
    session(false, "OTHER");
    ASSERT_EQ(run("ASELECT x FROM n;").rfind("00000$rows=5$fhandle=0$", 0), 0u);
    EXPECT_NE(run(end).find("$stmt="), std::string::npos);
    EXPECT_EQ(run("B0$5"), "00005$msg=No such FETCH_HANDLE");
    EXPECT_EQ(run("3$S1"), "00000$msg=SET CONNECTION OK, switched session");
    EXPECT_EQ(run("B0$5"), "00005$msg=No such FETCH_HANDLE");
    EXPECT_EQ(run("4$3$OTHER"), "00000$msg=DISCONNECT OK");
    EXPECT_EQ(run("3$S1"), "00000$msg=SET CONNECTION OK, switched session");
  }
}

// The third row raises an exception: the error reply instead of the
// batch, the transaction rolled back, every fetch of the session closed.
TEST_F(FetchCommands, AnExceptionInAFetchRollsBack) {
  numbers("n", 6);
  ASSERT_EQ(run("ASELECT 12 / (x - 2) FROM n;").rfind("00000$rows=6$fhandle=0$", 0), 0u);
  ASSERT_EQ(run("ASELECT x FROM n;").rfind("00000$rows=6$fhandle=1$", 0), 0u);
  const std::string failed = run("B0$10");
  EXPECT_TRUE(matches(failed, R"(0000[2-5]\$errors=\d+\$rollback)")) << failed;
  EXPECT_EQ(reply(), "<none>");
  EXPECT_NE(run("9").find("(237, EC"), std::string::npos);
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
  EXPECT_EQ(run("B1$10"), "00005$msg=No such FETCH_HANDLE");
  // Without the rollback the other fetch stays.
  run("60");
  ASSERT_EQ(run("ASELECT 12 / (x - 2) FROM n;").rfind("00000$rows=6$fhandle=0$", 0), 0u);
  ASSERT_EQ(run("ASELECT x FROM n;").rfind("00000$rows=6$fhandle=1$", 0), 0u);
  EXPECT_TRUE(matches(run("B0$10"), R"(0000[2-5]\$errors=\d+)"));
  EXPECT_NE(connection_->explicitTransaction, nullptr);
  EXPECT_EQ(run("B0$10"), "00005$msg=No such FETCH_HANDLE");
  const Fetched f = fetch("B1$10");
  EXPECT_EQ(f.line, "00000$rows=6$bsize=16$done=1");
}

// A FETCH sent again and again as the same text is read once and checked
// each time, so what changed since (the cursor, its query, the tables) is
// seen; each reply's row is the row a one-row query of its value sends.
TEST_F(FetchCommands, ARepeatedFetchTextIsReadOnce) {
  numbers("n", 3);
  ok("CREATE TABLE w (y INT); INSERT INTO w VALUES (7); COMMIT;");
  // The batch of the row a reply announces.
  auto rowOf = [&](const std::string& line) {
    const size_t at = line.find("$fhandle=");
    return at == std::string::npos ? std::string("<no handle>")
                                   : fetch("B" + std::to_string(atoi(line.c_str() + at + 9)) + "$1").raw;
  };
  auto queried = [&](const std::string& query) { return rowOf(run("A" + query)); };
  ok("DECLARE c CURSOR FOR SELECT x FROM n FOR READ ONLY; OPEN c;");
  const std::string fetchText = "AFETCH NEXT FROM c;";
  struct Step {
    const char* before;  // run first, must succeed; null: nothing
    const char* status;  // of the FETCH's reply
    const char* same;    // a query whose one row the FETCH's row must be; null: none
  } const steps[] = {
      {nullptr, "00000", "SELECT x FROM n WHERE x = 0;"},
      {nullptr, "00000", "SELECT x FROM n WHERE x = 1;"},
      {"SELECT x, x + 1 FROM n;", "00000", "SELECT x FROM n WHERE x = 2;"},
      {nullptr, "00003", nullptr},
      {"CLOSE c; DROP c; DECLARE c CURSOR FOR SELECT y FROM w FOR READ ONLY; OPEN c;", "00000", "SELECT y FROM w;"},
      {"CLOSE c; DROP c;", "0000", nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.before ? step.before : "again");
    if (step.before) {
      ok(step.before);
      drain();
    }
    // The tokens of the latest text read: a FETCH served from its kept copy
    // leaves those of the request before it.
    const int32_t tokens = current()->context->tokenParser->tokenCount;
    const std::string line = run(fetchText);
    if (step.before) EXPECT_EQ(current()->context->tokenParser->tokenCount, tokens) << "the FETCH was read again";
    EXPECT_EQ(line.rfind(step.status, 0), 0u) << line << " " << run("9");
    if (step.same) {
      EXPECT_NE(line.find("$stmt=FETCH"), std::string::npos) << line;
      const std::string row = rowOf(line);
      EXPECT_TRUE(row == queried(step.same)) << hex(row);
    }
    drain();
    ASSERT_NE(current()->keptFetch, nullptr);
    EXPECT_NE(current()->keptFetch->list, nullptr);
  }
  EXPECT_NE(run("9").find("(413, "), std::string::npos);
}

// A BLOB column sends the handle of its object, which J reads back.
TEST_F(FetchCommands, LargeObjectsTravelAsHandles) {
  ok("CREATE TABLE b (id INT, data BLOB); COMMIT;");
  std::vector<char> frame{'H'};
  const std::string count = "0000000005";
  frame.insert(frame.end(), count.begin(), count.end());
  frame.push_back('\0');
  kssSendAll(peer_, "hello", 5);
  qvacDispatchCommand(connection_, frame.data(), uint32_t(frame.size() - 1));
  const std::string uploaded = reply();
  ASSERT_EQ(uploaded.rfind("00000$bhandle=B", 0), 0u) << uploaded;
  // (Large-object literals are not evaluated yet: the row is stored
  // through the table layer, in the connection's transaction.)
  QVTBlobRef reference;
  ASSERT_TRUE(qvacBlobHandleFromText(uploaded.c_str() + 14, 24, &reference));
  QVExecuteContext* context = current()->context;
  context->transaction = connection_->explicitTransaction;
  QVTRow* entry = qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_TABLES), current()->currentSchemaKey, "b");
  ASSERT_NE(entry, nullptr);
  QVTTableHandle* table = qvtOpenTable(connection_->explicitTransaction, uint32_t(qvcatIntColumn(entry, 7)), 1);
  qvtReleaseRow(entry);
  ASSERT_NE(table, nullptr);
  QVTRow* row = qvtInsertRow(table);
  ASSERT_NE(row, nullptr);
  const uint8_t one[4] = {0, 0, 0, 1};
  ASSERT_TRUE(qvtSetColumnValue(row, 0, one, 4));
  ASSERT_TRUE(qvtSetColumnValue(row, 1, reference.bytes, 12));
  ASSERT_TRUE(qvtEndRowUpdate(row));
  qvtReleaseRow(row);
  ASSERT_EQ(run("ASELECT data FROM b;").rfind("00000$rows=1$fhandle=0$", 0), 0u);
  const Fetched f = fetch("B0$1");
  EXPECT_EQ(f.line, "00000$rows=1$bsize=29$done=1");
  ASSERT_EQ(f.raw.size(), 33u);
  EXPECT_EQ(hex(f.raw.substr(0, 9)), "00 00 00 1D 00 00 00 01 18");
  const std::string handle = f.raw.substr(9);
  EXPECT_TRUE(matches(handle, "[0-9A-F]{24}")) << handle;
  EXPECT_EQ(run("J" + handle), "00000$bsize=5");
  char bytes[5];
  ASSERT_TRUE(kssReceiveAll(peer_, bytes, 5));
  EXPECT_EQ(std::string(bytes, 5), "hello");
}

}  // namespace
