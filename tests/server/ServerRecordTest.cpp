// The server record: the names a database name gives, making the record
// and the reasons it is refused, the cluster description file, and the
// setters on a bootstrapped database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "KSByteOrder.h"
#include "KSThread.h"
#include "QVArray.h"
#include "QVPrint.h"
#include "QVCPList.h"
#include "QVCommonDefs.h"
#include "QVExecContext.h"
#include "QVServer.h"
#include "QVServerDaemonLink.h"
#include "QVServerSettings.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "QVTestSupport.h"
#include "ServerFixture.h"

namespace {

using qvsrvtest::exists;
using qvsrvtest::readFile;

// An installation without a database: Library, bin, Databases.
class ServerRecord : public ::testing::Test {
 protected:
  // The folders must exist before QVCommonDefs is pointed at the tree. Settings live in a
  // process-wide object, so they are reset here as well as in the destructor, and values published
  // by an earlier test cannot leak in.
  ServerRecord() {
    for (const char* folder : {"Library", "bin", "Databases"}) mkdir(dir_.file(folder).c_str(), 0755);
    QVCommonDefs(dir_.path().c_str());
    qvsrvResetSettings();
  }
  // Undoes the process-wide hooks a test may have installed. It sits in the destructor so that it
  // also runs when a fatal assertion leaves the test body early.
  ~ServerRecord() override {
    qvsrvResetSettings();
    qvsrvSetDaemonServices(nullptr);
    qvsrvSetRunFunction(nullptr);
  }
  // Replaces the whole file, byte for byte. The temporary stream closes at the end of the
  // statement, so the text is on disk before the caller goes on.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.file(name), std::ios::binary) << text;
  }
  // Writing the file is not enough: QVCommonDefs is called again so that the new text is taken up.
  // An empty text clears what an earlier case configured.
  void configure(const std::string& text) {
    write("Library/Quernvale.config", text);
    QVCommonDefs(dir_.path().c_str());
  }
  std::string databases() const { return dir_.file("Databases"); }
  // qvsrvOpen of name with what it wrote to standard output.
  QVServer* open(const char* name, std::string* out = nullptr) {
    // The capture ends before this function returns, whether or not a record came back. Google
    // Test allows one capture of standard output at a time, so callers must not hold one of their
    // own around open().
    testing::internal::CaptureStdout();
    QVServer* server = qvsrvOpen(name, 4000, "*", "", -1, 0, 0, nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return server;
  }
  qvtest::TempDir dir_;
};

TEST_F(ServerRecord, NamesOfADatabaseName) {
  // Each row builds on the plain one: "sales" becomes Databases/sales.qv, with ".log" appended for
  // the log. A LogFiles folder moves only the log, and a configured log path wins even over that
  // folder. A configured database path takes the log along with it, as /disk2/sales.qv.log shows.
  const struct {
    const char* what;
    std::string name, config;
    bool logFiles;  // a LogFiles folder exists
    std::string fileName, path, log;
  } kCases[] = {
      {"relative name", "sales", "", false, "sales.qv", databases() + "/sales.qv", databases() + "/sales.qv.log"},
      {"with its extension", "sales.qv", "", false, "sales.qv", databases() + "/sales.qv",
       databases() + "/sales.qv.log"},
      {"a LogFiles folder takes the log", "sales", "", true, "sales.qv", databases() + "/sales.qv",
       dir_.file("LogFiles/sales.qv.log")},
      {"the configuration names the log", "sales", "sales.qv.log = /var/log/sales.log\n", true, "sales.qv",
       databases() + "/sales.qv", "/var/log/sales.log"},
      {"the configuration names the path", "sales", "sales.qv = /disk2/sales.qv\n", false, "sales.qv",
       "/disk2/sales.qv", "/disk2/sales.qv.log"},
      {"absolute name", "/data/sales", "", false, "sales.qv", "/data/sales.qv", "/data/sales.qv.log"},
      {"a name containing .qv is kept", "/data/old.qvx", "", false, "old.qvx", "/data/old.qvx",
       "/data/old.qvx.log"},
      {"a drive letter is absolute", "C:\\data\\sales", "", false, "sales.qv", "C:\\data\\sales.qv",
       "C:\\data\\sales.qv.log"},
  };
  for (const auto& c : kCases) {
    configure(c.config);
    // The folder a previous row made has to go, or it would still be there for a row that expects
    // none. On the first row there is nothing to remove, and the failing rmdir is ignored.
    rmdir(dir_.file("LogFiles").c_str());
    if (c.logFiles) mkdir(dir_.file("LogFiles").c_str(), 0755);
    QVServer server{};
    ASSERT_TRUE(qvsrvResolveNames(c.name.c_str(), server.name, server.path)) << c.what;
    EXPECT_STREQ(server.name, c.fileName.c_str()) << c.what;
    EXPECT_STREQ(server.path, c.path.c_str()) << c.what;
    char log[QVSRV_PATH_SIZE];
    ASSERT_TRUE(qvsrvLogFileName(&server, ".log", log, sizeof log)) << c.what;
    EXPECT_STREQ(log, c.log.c_str()) << c.what;
  }
  QVServer server{};
  // The first two names are both 1025 characters long, one relative and one absolute. The third
  // has only 300 and is refused as well, so staying below 1025 is not enough for a name to be
  // accepted.
  EXPECT_FALSE(qvsrvResolveNames(std::string(1025, 'n').c_str(), server.name, server.path));
  EXPECT_FALSE(qvsrvResolveNames(("/" + std::string(1024, 'n')).c_str(), server.name, server.path));
  EXPECT_FALSE(qvsrvResolveNames(std::string(300, 'n').c_str(), server.name, server.path));
}

TEST_F(ServerRecord, OpenFillsTheRecordAndReportsThatServingIsNotBuilt) {
  std::string out;
  QVServer* server = open("sales", &out);
  ASSERT_NE(server, nullptr);
  // With no run function set, qvsrvOpen prints this notice yet still returns a filled record,
  // which the caller has to destroy.
  EXPECT_NE(out.find("not built yet"), std::string::npos) << out;
  EXPECT_STREQ(qvsrvName(server), "sales.qv");
  // The name's address is the record's own address, so the name has to stay the first field of
  // QVServer.
  EXPECT_EQ(static_cast<const void*>(qvsrvName(server)), static_cast<const void*>(server));
  EXPECT_EQ(qvsrvPath(server), databases() + "/sales.qv");
  EXPECT_EQ(qvsrvPort(server), 4000);
  EXPECT_STREQ(server->restoreName, "*");
  EXPECT_EQ(server->rollForwardLimit, -1);
  EXPECT_EQ(server->connectionLimit, -1);
  EXPECT_EQ(server->fixedWidthThreshold, 65u);
  EXPECT_EQ(server->varyingWidthThreshold, 33u);
  EXPECT_NE(server->hostName[0], 0);
  EXPECT_NE(qvsrvLog(server), nullptr);
  // Only the ordinary log is open after qvsrvOpen; the SQL log stays null here, and
  // SettingsHandedToEveryConnection shows it being opened by qvsrvSetLogSQL.
  EXPECT_EQ(qvsrvSQLLog(server), nullptr);
  EXPECT_EQ(server->fileExisted, 0);
  EXPECT_GE(qvsrvUptime(server), 0.0);
  EXPECT_STREQ(qvsrvVersionText(), "Quernvale Server - 4.1.15");
  const KSUniqueId none{};
  EXPECT_NE(memcmp(qvsrvDatabaseId(server), &none, sizeof none), 0);
  qvsrvDestroy(server);
  // The notice must reach the log file as well as standard output. The log lies beside the
  // database because this tree has no LogFiles folder.
  EXPECT_NE(readFile(databases() + "/sales.qv.log").find("not built yet"), std::string::npos);
  qvsrvDestroy(nullptr);
}

TEST_F(ServerRecord, RunFunctionGetsTheFilledRecord) {
  // Static because a lambda passed as a plain function pointer cannot capture. It is set to null
  // again below since a static keeps its value when the test is repeated in one process.
  static QVServer* ran;
  ran = nullptr;
  qvsrvSetRunFunction([](QVServer* server) {
    ran = server;
    return 1;
  });
  QVServer* server = open("sales");
  EXPECT_EQ(ran, server);
  qvsrvDestroy(server);
}

TEST_F(ServerRecord, RefusedNames) {
  std::string out;
  EXPECT_EQ(open("", &out), nullptr);
  EXPECT_NE(out.find("NULL or empty string given as database name"), std::string::npos);
  EXPECT_EQ(open(nullptr, &out), nullptr);
  EXPECT_EQ(open(std::string(1025, 'n').c_str(), &out), nullptr);
  // Something at the path that is no readable and writable file.
  mkdir((databases() + "/sales.qv").c_str(), 0755);
  // A folder now occupies the database path, so something exists there but cannot be opened as a
  // file.
  EXPECT_EQ(open("sales", &out), nullptr);
  const std::string message = "\"" + databases() + "/sales.qv\" is not a readable and writable file";
  EXPECT_NE(out.find(message), std::string::npos) << out;
  // The refusal is also in the log, so the log is already usable when the database file is
  // checked, even though no record is returned.
  EXPECT_NE(readFile(databases() + "/sales.qv.log").find(message), std::string::npos);
  // A folder that does not exist cannot take a new file.
  EXPECT_EQ(open((dir_.path() + "/none/sales").c_str(), &out), nullptr);
  EXPECT_NE(out.find("Cannot create \"" + dir_.path() + "/none/sales.qv\" check protection for the directory"),
            std::string::npos)
      << out;
}

TEST_F(ServerRecord, ADatabaseTheDaemonRunsIsNotOpenedTwice) {
  // Both are static so that the captureless lambda below can reach them: the loop sets state
  // before each open, and asked records the name the daemon was given.
  static int32_t state;
  static std::string asked;
  // Static so that the table outlives the test body; the fixture's destructor takes it back only
  // after the body's locals are gone.
  static const QVServerDaemonServices kDaemon = {
      [](const char* name) {
        asked = name;
        return state;
      },
      nullptr, nullptr, nullptr};
  qvsrvSetDaemonServices(&kDaemon);
  for (int32_t s : {QVSRV_NO_DAEMON, 0, 1, 2, 3}) {
    state = s;
    std::string out;
    QVServer* server = open("sales", &out);
    // The daemon is asked with the name as the caller gave it, without the .qv that the record's
    // name gets.
    EXPECT_EQ(asked, "sales");
    // States 1 and 2 refuse the open. QVSRV_NO_DAEMON, 0 and 3 let it through, so a missing daemon
    // does not stop a server.
    EXPECT_EQ(server == nullptr, s == 1 || s == 2) << s;
    if (!server) {
      EXPECT_NE(out.find("Database is already running"), std::string::npos);
    }
    qvsrvDestroy(server);
  }
}

TEST_F(ServerRecord, ClusterDescriptionFile) {
  const std::string cluster = databases() + "/sales.cluster";
  // A missing and an empty file are treated alike: harmless for role 0, an error for role 3 when
  // no description was given. A file with members turns role 0 or 2 into role 3, and for role 2 a
  // message says that -rclient is ignored.
  const struct {
    const char* what;
    const char* file;  // null: none
    int32_t role;
    bool described;    // a description came from the command line
    int result;
    int32_t roleAfter;
    std::string message;  // printed; empty: none
  } kCases[] = {
      {"no file, stand-alone", nullptr, 0, false, 1, 0, ""},
      {"no file, member without members", nullptr, 3, false, 0, 3,
       "No cluster members specified and cannot access cluster description file: \"" + cluster + "\""},
      {"no file, members given", nullptr, 3, true, 1, 3, ""},
      {"empty file, stand-alone", "", 0, false, 1, 0, ""},
      {"empty file, member without members", "", 3, false, 0, 3,
       "No cluster members specified and cluster description file is empty: \"" + cluster + "\""},
      {"a file makes a member", "{ MemberNames = (\"a@h1\", \"b@h2\"); }", 0, false, 1, 3, ""},
      {"a file overrides -rclient", "{ MemberNames = (\"a@h1\"); }", 2, false, 1, 3,
       "-rclient ignored and -rcluster implied"},
  };
  for (const auto& c : kCases) {
    // Every row starts from default settings and no file, because checkClusterDescr changes the
    // global settings and the file of one row would otherwise decide the next.
    qvsrvResetSettings();
    unlink(cluster.c_str());
    if (c.file) write("Databases/sales.cluster", c.file);
    QVServerSettings settings;
    settings.replicationRole = c.role;
    // This description holds only Majority and no MemberNames. Without a file that is still enough
    // for role 3 to pass.
    if (c.described) settings.clusterDescription = qvcplSetValueForKey(nullptr, "Majority", qvcplNewString("True"));
    qvsrvPublishSettings(&settings);
    QVServer server{};
    // The cluster file's path follows from the database path: sales.qv in Databases leads to
    // sales.cluster in the same folder.
    ASSERT_TRUE(qvsrvInitRecord(&server, (databases() + "/sales.qv").c_str()));
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkClusterDescr(&server), c.result) << c.what;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(qvsrvSettings.replicationRole, c.roleAfter) << c.what;
    if (c.message.empty()) {
      EXPECT_EQ(out, "") << c.what;
    } else {
      EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    }
  }
  // The file's members became the description.
  QVCPList* members = qvcplValueForKey(qvsrvSettings.clusterDescription, "MemberNames");
  // Looks at what the last row left in the settings. Its file names one member while the row
  // before named two, so a count of 1 shows that the list comes from the latest file.
  ASSERT_EQ(qvcplCount(members), 1);
  EXPECT_STREQ(qvcplString(qvcplValueAtIndex(members, 0)), "a@h1");
}

TEST_F(ServerRecord, ClusterFileBeyondItsBoundIsRefused) {
  // One byte over 1 MiB: 1048576 + 1 = 1048577 spaces. The expected message is the one for an
  // unreadable file, not the one for an empty file.
  write("Databases/sales.cluster", std::string((1 << 20) + 1, ' '));
  QVServer server{};
  ASSERT_TRUE(qvsrvInitRecord(&server, (databases() + "/sales.qv").c_str()));
  testing::internal::CaptureStdout();
  EXPECT_EQ(checkClusterDescr(&server), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Cannot read cluster description file"), std::string::npos);
}

TEST_F(ServerRecord, AMemberWithoutMembersGetsNoRecord) {
  QVServerSettings settings;
  settings.replicationRole = QVSRV_ROLE_CLUSTER;
  qvsrvPublishSettings(&settings);
  std::string out;
  // Shows that qvsrvOpen itself runs the cluster check: the failure tested directly above makes it
  // return null instead of a record.
  EXPECT_EQ(open("sales", &out), nullptr);
  EXPECT_NE(out.find("No cluster members specified and cannot access cluster description file"), std::string::npos);
}

// ---- Setters on a bootstrapped database ----

// A connection of the fake connection layer: its transaction begins on
// first use and ends with a commit; failFinish makes ending fail, noRow
// hides the transaction.
struct FakeConnection {
  QVTDatabase* database = nullptr;
  QVTTransaction* transaction = nullptr;
  bool failFinish = false;
  bool noTransaction = false;
  // In both fields -1 means that the layer has not been called for this connection, which keeps
  // "never told" apart from being told 0.
  int32_t sqlInUse = -1;
  int32_t logSQL = -1;
};

const QVServerConnectionServices kConnections = {
    [](void* c) -> QVTTransaction* {
      auto* connection = static_cast<FakeConnection*>(c);
      if (connection->noTransaction) return nullptr;
      // Begun once and then handed out again, so all row writes before the finish call share one
      // transaction.
      if (!connection->transaction)
        connection->transaction = qvtBeginTransaction(connection->database, 3, QVTAccessReadWrite,
                                                      QVTDisciplineLocking, nullptr, nullptr);
      return connection->transaction;
    },
    [](void* c) {
      auto* connection = static_cast<FakeConnection*>(c);
      QVTTransaction* transaction = connection->transaction;
      // Cleared before the transaction ends, whichever way it ends, so the next request begins a
      // new one and never gets a finished one.
      connection->transaction = nullptr;
      // Nothing was begun, so there is nothing to lose: ending counts as success.
      if (!transaction) return 1;
      if (connection->failFinish) {
        // A real rollback, so a simulated failure also leaves the stored row at its old value,
        // which the tests read back with rootColumn.
        qvtRollbackTransaction(transaction);
        return 0;
      }
      // qvtCommitTransaction gives 0 for success, whereas this service reports success as 1.
      return qvtCommitTransaction(transaction) == 0 ? 1 : 0;
    },
    [](void* c, int32_t on) { static_cast<FakeConnection*>(c)->sqlInUse = on; },
    [](void* c, int32_t on) { static_cast<FakeConnection*>(c)->logSQL = on; },
};

class ServerSetters : public qvsrvtest::Installation {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDatabase());
    // The database must have been made by now: the fake connection and the context both take their
    // pointer from server_.
    connection_.database = server_->database;
    qvsrvSetConnectionServices(&kConnections);
    context_ = qvecCreateContext(nullptr, 2);
    context_->server = server_;
    context_->connection = &connection_;
    context_->database = server_->database;
  }
  void TearDown() override {
    qvecDestroyContext(context_);
    qvsrvSetConnectionServices(nullptr);
    qvsrvResetSettings();
  }
  // ROOT_ROOT's column in a new transaction.
  int32_t rootColumn(uint32_t column) {
    QVTTransaction* t =
        qvtBeginTransaction(server_->database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    // Stays as the answer when there is no row, no value, or a value that is not 4 bytes long, so
    // a failed read cannot pass for a stored 0.
    int32_t value = INT32_MIN;
    QVTScan scan{};
    if (QVTRow* row = qvtFirstRow(&scan, qvtOpenTable(t, 0, 0))) {
      uint32_t length = 0;
      const uint8_t* bytes = qvtGetColumnValue(row, column, &length);
      if (bytes && length == 4) value = int32_t(load_be32(bytes));
      qvtReleaseRow(row);
    }
    // Nothing was written, so the transaction is simply rolled back; the row has to be released
    // before that.
    qvtRollbackTransaction(t);
    return value;
  }
  FakeConnection connection_;
  QVExecuteContext* context_ = nullptr;
};

TEST_F(ServerSetters, TransactionLogLimit) {
  // The argument is in megabytes, while the record, the log and the column hold bytes: 16 *
  // 1048576 = 16777216.
  EXPECT_EQ(qvsrvSetTransactionLogLimit(context_, 16), 1);
  EXPECT_EQ(server_->transactionLogLimit, 16777216);
  EXPECT_EQ(qvtLogLimit(server_->database), 16777216u);
  EXPECT_EQ(rootColumn(QVSRV_ROOT_LOG_LIMIT), 16777216);
  EXPECT_EQ(context_->exceptionCount, 0);
  // A row that cannot be written: exception, the limit stays changed.
  connection_.failFinish = true;
  EXPECT_EQ(qvsrvSetTransactionLogLimit(context_, 32), 0);
  EXPECT_EQ(context_->exceptionCount, 1);
  EXPECT_EQ(server_->transactionLogLimit, 32 * 1048576);
  EXPECT_EQ(rootColumn(QVSRV_ROOT_LOG_LIMIT), 16777216);
  // Limits whose bytes do not fit the column change nothing.
  connection_.failFinish = false;
  // 2048 * 1048576 is 2147483648, one more than a signed 32-bit column can hold, so 2047 is the
  // largest count that fits. Zero and negative counts are refused too.
  for (int32_t megabytes : {0, -5, 2048, INT32_MAX}) {
    EXPECT_EQ(qvsrvSetTransactionLogLimit(context_, megabytes), 0) << megabytes;
    EXPECT_EQ(server_->transactionLogLimit, 32 * 1048576) << megabytes;
  }
}

TEST_F(ServerSetters, TransactionLogging) {
  ASSERT_EQ(server_->transactionLogging, 1);
  EXPECT_EQ(qvsrvSetTransactionLogging(context_, 1), 1) << "unchanged: at once";
  EXPECT_EQ(qvsrvSetTransactionLogging(context_, 0), 1);
  EXPECT_EQ(qvsrvLogsTransactions(server_), 0);
  EXPECT_EQ(rootColumn(QVSRV_ROOT_TRANSACTION_LOGGING), 0);
  EXPECT_FALSE(qvtHasTransactionLog(server_->database));
  // Failing row writes turn the flag, and the writer, back.
  for (bool noTransaction : {true, false}) {
    // The first pass fails before any transaction exists, the second when the finished write is
    // rolled back. Both must leave flag, log writer and column at off and add exactly one
    // exception.
    connection_.noTransaction = noTransaction;
    connection_.failFinish = !noTransaction;
    const int32_t before = context_->exceptionCount;
    EXPECT_EQ(qvsrvSetTransactionLogging(context_, 1), 0);
    EXPECT_EQ(context_->exceptionCount, before + 1);
    EXPECT_EQ(qvsrvLogsTransactions(server_), 0);
    EXPECT_FALSE(qvtHasTransactionLog(server_->database));
    EXPECT_EQ(rootColumn(QVSRV_ROOT_TRANSACTION_LOGGING), 0);
  }
  connection_.noTransaction = connection_.failFinish = false;
  EXPECT_EQ(qvsrvSetTransactionLogging(context_, 1), 1);
  EXPECT_TRUE(qvtHasTransactionLog(server_->database));
  EXPECT_EQ(rootColumn(QVSRV_ROOT_TRANSACTION_LOGGING), 1);
  EXPECT_EQ(qvsrvSetTransactionLogging(context_, 0), 1);
  EXPECT_FALSE(qvtHasTransactionLog(server_->database));
}

TEST_F(ServerSetters, WithoutAConnectionLayerTheSettersFail) {
  qvsrvSetConnectionServices(nullptr);
  EXPECT_EQ(qvsrvSetTransactionLogging(context_, 0), 0);
  // The flag is still 1, as after makeDatabase: a setter that cannot reach the row does not leave
  // the record changed.
  EXPECT_EQ(qvsrvLogsTransactions(server_), 1);
  EXPECT_EQ(context_->exceptionCount, 1);
}

TEST_F(ServerSetters, DatabaseIdentityOnlyAtVersionZero) {
  uint8_t first[12], second[12], now[12];
  for (int i = 0; i < 12; i++) {
    first[i] = uint8_t(i + 1);
    second[i] = uint8_t(0xA0 + i);
  }
  ASSERT_EQ(qvtCurrentVersion(server_->database), 0u);
  qvsrvSetDatabaseIdentity(server_, first);
  qvtDatabaseId(server_->database, now);
  EXPECT_EQ(memcmp(now, first, 12), 0);
  uint32_t words[3];
  qvsrvSystemIdentity(server_, words);
  // The identity's first four bytes, 1, 2, 3, 4, are read as a big-endian word, giving 0x01020304.
  EXPECT_EQ(words[0], 0x01020304u);
  // Once the version is no longer 0 the identity is fixed: the second call is ignored without an
  // error and the first bytes remain.
  qvtSetVersion(server_->database, 7);
  qvsrvSetDatabaseIdentity(server_, second);
  qvtDatabaseId(server_->database, now);
  EXPECT_EQ(memcmp(now, first, 12), 0);
}

TEST_F(ServerSetters, SettingsHandedToEveryConnection) {
  server_->mutex = ksMutexCreate(nullptr);
  server_->connectionList = qvaAllocInit(QVSRV_CONNECTION_LIST_TYPE);
  FakeConnection a, b;
  // The list gets the addresses of two locals, so it has to be released before the test returns,
  // as happens below.
  qvaAddObject(server_->connectionList, &a);
  qvaAddObject(server_->connectionList, &b);
  qvsrvSetSQLInUse(server_, 1);
  EXPECT_EQ(qvsrvSQLInUse(server_), 1);
  EXPECT_EQ(a.sqlInUse, 1);
  EXPECT_EQ(b.sqlInUse, 1);
  qvsrvSetLogSQL(server_, 1);
  EXPECT_EQ(qvsrvSettings.logSQL, 1);
  ASSERT_NE(qvsrvSQLLog(server_), nullptr);
  EXPECT_TRUE(exists(path() + ".sql"));
  EXPECT_EQ(a.logSQL, -1) << "switching on opens the file; connections made later write it";
  qvsrvSetLogSQL(server_, 0);
  EXPECT_EQ(qvsrvSettings.logSQL, 0);
  EXPECT_EQ(a.logSQL, 0);
  EXPECT_EQ(b.logSQL, 0);
  EXPECT_NE(qvsrvSQLLog(server_), nullptr) << "the file stays open";
  qvprRelease(server_->sqlLog);
  // Each pointer is set to null once its object is released, so that nothing can reach freed
  // memory through server_ afterwards.
  server_->sqlLog = nullptr;
  qvaRelease(server_->connectionList);
  server_->connectionList = nullptr;
  ksMutexDestroy(nullptr, server_->mutex);
  server_->mutex = nullptr;
}

TEST_F(ServerSetters, ReportRunningTellsTheDaemon) {
  static std::string sent;
  // Only the message slot is filled, which is the one qvsrvReportRunning needs; the captureless
  // lambda stores the text in the static above.
  static const QVServerDaemonServices kDaemon = {nullptr, [](const char* message) { sent = message; }, nullptr,
                                                 nullptr};
  qvsrvSetDaemonServices(&kDaemon);
  strcpy(server_->hostName, "host1");
  qvsrvReportRunning(server_);
  // Four fields joined by "$": 100, the host name set above, the full database path, and 2.
  EXPECT_EQ(sent, "100$host1$" + path() + "$2");
  qvsrvSetDaemonServices(nullptr);
  qvsrvReportRunning(server_);  // no daemon: dropped
}

}  // namespace
