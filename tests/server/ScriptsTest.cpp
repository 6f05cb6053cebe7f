// The INFORMATION_SCHEMA script and the init file of a new database, run
// through a recording fake of direct SQL, and the crash safety of the
// whole path of a new database. The fake understands two lines: "WRITE
// <name>" inserts a USERS row in the connection's transaction, "FAIL"
// fails; it prints each call as a "fake:" line, so a child's calls are
// read from its output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "QVAgentConnection.h"
#include "QVBootstrapScripts.h"
#include "QVCatalogueAccess.h"
#include "QVCommonAlloc.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "QVTokenParser.h"
#include "QVTokens.h"
#include "ServerFixture.h"

namespace {

using qvsrvtest::exists;
using qvsrvtest::readFile;

struct FakeConnection {
  QVServer* server;
  QVTTransaction* transaction;
};

struct FakeSession {
  FakeConnection* connection;
  QVExecuteContext* context;
};

void event(const std::string& text) {
  std::string line = "fake: ";
  for (char ch : text) line += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  printf("%s\n", line.c_str());
  fflush(stdout);
}

void* newConnection(QVServer* server, int32_t writeSQLLog) {
  event("connection log=" + std::to_string(writeSQLLog));
  return new FakeConnection{
      server, qvtBeginTransaction(server->database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr)};
}

void* createSession(QVServer*, void* connection, char** fields, char**) {
  event(std::string("session ") + fields[0] + "$" + fields[1] + "$" + fields[2] + "$" + fields[3]);
  return new FakeSession{static_cast<FakeConnection*>(connection), nullptr};
}

QVExecuteContext* executeContext(void* session) {
  auto* s = static_cast<FakeSession*>(session);
  if (!s->context) {
    QVServer* server = s->connection->server;
    s->context = qvecCreateContext(nullptr, 2);
    s->context->server = server;
    s->context->database = server->database;
    s->context->baseTableHandler = server->baseTableHandler;
    s->context->baseTableInfo = qvcatBaseTableInfo(server->baseTableHandler);
    s->context->catalogKey = server->defaultCatalogKey;
  }
  return s->context;
}

bool writeUser(FakeSession* s, const std::string& name) {
  QVServer* server = s->connection->server;
  const int32_t users = (*qvcatBaseTableInfo(server->baseTableHandler))[QVBT_USERS];
  QVTTableHandle* handle = qvtOpenTable(s->connection->transaction, uint32_t(users), 1);
  QVTRow* row = handle ? qvtInsertRow(handle) : nullptr;
  if (!row) return false;
  uint8_t key[4];
  store_be32(key, qvtRowId(row));
  qvtSetColumnValue(row, 0, key, 4);
  qvtSetColumnValue(row, 1, name.data(), uint32_t(name.size()));
  const bool ended = qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  return ended;
}

int directSQL(void* session, const char* text, uint32_t length, int32_t) {
  auto* s = static_cast<FakeSession*>(session);
  const std::string sql(text, length);
  event("sql [" + sql + "] replies=" + std::to_string(s->context ? s->context->returnMetaData : -1) +
        " tlog=" + std::to_string(qvtHasTransactionLog(s->connection->server->database)));
  std::istringstream lines(sql);
  for (std::string line; std::getline(lines, line);) {
    if (line == "FAIL") return 0;
    if (line.rfind("WRITE ", 0) == 0 && !writeUser(s, line.substr(6))) return 0;
  }
  return 1;
}

QVTTransaction* currentTransaction(void* connection) { return static_cast<FakeConnection*>(connection)->transaction; }

int finishTransaction(void* connection) {
  auto* c = static_cast<FakeConnection*>(connection);
  const bool committed = c->transaction && qvtCommitTransaction(c->transaction) == 0;
  c->transaction = nullptr;
  event(committed ? "committed" : "commit failed");
  return committed ? 1 : 0;
}

void printErrors(void*) {
  event("errors printed");
  printf("FAKE ERROR TUPLE\n");
}

void destroySession(void* session) {
  auto* s = static_cast<FakeSession*>(session);
  if (s->context) qvecDestroyContext(s->context);
  delete s;
}

void destroyConnection(void* connection, int32_t) {
  auto* c = static_cast<FakeConnection*>(connection);
  if (c->transaction) qvtRollbackTransaction(c->transaction);
  delete c;
}

const QVBootstrapSQLServices kFake = {newConnection,     createSession,
                                      executeContext,   directSQL,          currentTransaction,
                                      finishTransaction, printErrors,       destroySession,
                                      destroyConnection};

// The host filter's hook: what it is given.
int32_t noteHostLists(QVExecuteContext* context) {
  event("host lists noted transaction=" + std::to_string(context->transaction != nullptr) +
        " schema=" + std::to_string(context->server ? static_cast<QVServer*>(context->server)->informationSchemaKey : -1));
  return 0;
}

class Scripts : public qvsrvtest::Installation {
 protected:
  Scripts() {
    writeScript(readFile(QV_TEST_SOURCE_DIR "/../../Library/InformationSchema.sql"));
    qvsrvSetBootstrapSQLServices(&kFake);
    qvsrvSetHostListNoter(noteHostLists);
  }
  ~Scripts() override {
    qvsrvSetBootstrapSQLServices(nullptr);
    qvsrvSetHostListNoter(nullptr);
  }

  void writeScript(const std::string& text) {
    std::ofstream(dir_.file("Library/InformationSchema.sql"), std::ios::binary) << text;
  }
  std::string initFile(const std::string& text) {
    const std::string name = dir_.file("init.sql");
    std::ofstream(name, std::ios::binary) << text;
    return name;
  }
  // The record's init file name (the record owns it; a child ends without
  // freeing it).
  void setInitFile(const std::string& name) {
    QVCommonFree(server_->initFileName);
    server_->initFileName = static_cast<char*>(QVCommonMalloc(name.size() + 1, "QVChar*"));
    memcpy(server_->initFileName, name.c_str(), name.size() + 1);
  }
  // The new database's whole path in a child: exit status 10 + result.
  qvtest::ChildResult make(const std::string& init = "") {
    release();
    return qvtest::RunInChild([&] {
      newRecord();
      if (!init.empty()) setInitFile(init);
      const int result = qvsrvMakeNewDatabase(server_);
      fflush(stdout);
      _exit(10 + result);
    });
  }
  // Whether the database at the path is served and holds a USERS row of name.
  bool servedWithUser(const char* name) {
    if (!reopen()) return false;
    QVExecuteContext* c = context();
    QVTRow* row = qvcatRowByName(c, qvcatTableId(c, QVBT_USERS), name, 0);
    const bool found = row != nullptr;
    if (row) qvtReleaseRow(row);
    endContext(c);
    release();
    return found;
  }
  void expectNothingLeft(const std::string& what) {
    EXPECT_FALSE(exists(path())) << what;
    EXPECT_FALSE(exists(path() + ".new")) << what;
  }
};

size_t at(const qvtest::ChildResult& child, const std::string& text) { return child.out.find(text); }

TEST_F(Scripts, InformationSchemaScriptRunsAsItsUserWithRepliesOff) {
  const std::string script = readFile(dir_.file("Library/InformationSchema.sql"));
  qvtest::ChildResult child = make();
  ASSERT_TRUE(child.exitedWith(11)) << child.out << child.err;
  const size_t session = at(child, "fake: session BOOT_SESSION$INFORMATION_SCHEMA$$root\n");
  const size_t position = at(child, "fake: sql [SET POSITION OF ERRORS TRUE;] replies=0 tlog=0\n");
  std::string escaped;
  for (char ch : script) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  const size_t text = at(child, "fake: sql [" + escaped + "] replies=0 tlog=0\n");
  ASSERT_NE(session, std::string::npos) << child.out;
  ASSERT_NE(position, std::string::npos) << child.out;
  ASSERT_NE(text, std::string::npos) << child.out;
  EXPECT_LT(session, position);
  EXPECT_LT(position, text);
  // The host lists are noted in the script's transaction, before it commits.
  EXPECT_LT(text, at(child, "fake: host lists noted transaction=1 schema=1"));
  EXPECT_LT(at(child, "fake: host lists noted"), at(child, "fake: committed"));
  EXPECT_LT(at(child, "fake: committed"), at(child, "Bootstrapping INFORMATION_SCHEMA done"));
  EXPECT_EQ(at(child, "errors printed"), std::string::npos);
  EXPECT_NE(at(child, "fake: connection log=0"), std::string::npos);
  EXPECT_TRUE(exists(path()));
  EXPECT_FALSE(exists(path() + ".new"));
  EXPECT_TRUE(servedWithUser("_SYSTEM"));
}

// The installed script holds no statement yet: it reads as an empty
// statement list, without a lexical error.
TEST_F(Scripts, InstalledScriptIsAnEmptyStatementList) {
  const std::string script = readFile(QV_TEST_SOURCE_DIR "/../../Library/InformationSchema.sql");
  ASSERT_FALSE(script.empty());
  QVExecuteContext* c = qvecCreateContext(nullptr, 2);
  qvtpTokenize(c, script.c_str(), script.size());
  EXPECT_EQ(c->errorCount, 0);
  EXPECT_EQ(qvtpPeekToken(c), QVTK_END_OF_TOKENS);
  qvecDestroyContext(c);
}

TEST_F(Scripts, FailuresLeaveNoDatabase) {
  const struct {
    const char* what;
    const char* script;  // null: no InformationSchema.sql
    const char* init;    // null: no init file; "missing": a name without a file
    bool seam;
    const char* logged;
  } kCases[] = {
      {"failing statement", "WRITE SCRIPT_USER\nFAIL\n", nullptr, true, "FAKE ERROR TUPLE"},
      {"no script file", nullptr, nullptr, true, "Cannot read file"},
      {"no direct SQL", "", nullptr, false, "direct SQL execution is not available"},
      {"failing init file", "", "WRITE SCRIPT_USER\nFAIL\n", true, "FAKE ERROR TUPLE"},
      {"missing init file", "", "missing", true, "Cannot read file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.script)
      writeScript(c.script);
    else
      unlink(dir_.file("Library/InformationSchema.sql").c_str());
    qvsrvSetBootstrapSQLServices(c.seam ? &kFake : nullptr);
    std::string init;
    if (c.init) init = std::string(c.init) == "missing" ? dir_.file("missing.sql") : initFile(c.init);
    qvtest::ChildResult child = make(init);
    EXPECT_TRUE(child.exitedWith(10)) << child.out << child.err;
    EXPECT_NE(at(child, c.logged), std::string::npos) << child.out;
    EXPECT_EQ(at(child, "Initialized from file"), std::string::npos) << child.out;
    expectNothingLeft(c.what);
  }
}

TEST_F(Scripts, InitFileRunsAsSystemAndACorrectedFileThenWorks) {
  const std::string name = initFile("WRITE SCRIPT_USER\nFAIL\n");
  qvtest::ChildResult child = make(name);
  ASSERT_TRUE(child.exitedWith(10)) << child.out << child.err;
  expectNothingLeft("failed init file");
  // The same command with the file corrected.
  initFile("WRITE SCRIPT_USER\n");
  child = make(name);
  ASSERT_TRUE(child.exitedWith(11)) << child.out << child.err;
  const size_t session = at(child, "fake: session INIT_SESSION$_SYSTEM$$root\n");
  ASSERT_NE(session, std::string::npos) << child.out;
  // Still bootstrapping: error positions are asked for; replies stay on.
  EXPECT_NE(child.out.find("fake: sql [SET POSITION OF ERRORS TRUE;] replies=1", session), std::string::npos);
  EXPECT_NE(child.out.find("fake: sql [WRITE SCRIPT_USER\\n] replies=1 tlog=0", session), std::string::npos);
  EXPECT_NE(at(child, "Initialized from file: " + name), std::string::npos) << child.out;
  EXPECT_FALSE(exists(path() + ".new"));
  EXPECT_TRUE(servedWithUser("SCRIPT_USER"));
}

// An init file run on an existing database at debug level 0 asks for no
// error positions.
TEST_F(Scripts, InitFileOnAnExistingDatabase) {
  ASSERT_TRUE(makeDatabase());
  const std::string name = initFile("WRITE LATER_USER\n");
  release();
  qvtest::ChildResult child = qvtest::RunInChild([&] {
    newRecord();
    if (!qvsrvVerifyDatabase(server_)) _exit(3);
    setInitFile(name);
    const int result = qvsrvRunInitFile(server_);
    fflush(stdout);
    _exit(10 + result);
  });
  ASSERT_TRUE(child.exitedWith(11)) << child.out << child.err;
  EXPECT_EQ(at(child, "SET POSITION OF ERRORS"), std::string::npos) << child.out;
  // The verification of an existing database notes the host lists.
  EXPECT_LT(at(child, "fake: host lists noted transaction=1 schema=1"), at(child, "fake: session INIT_SESSION"));
  EXPECT_NE(at(child, "Initialized from file: " + name), std::string::npos) << child.out;
  EXPECT_TRUE(servedWithUser("LATER_USER"));
}

// A process killed anywhere from the bootstrap's first write to the end of
// the init file leaves no database at the path or a whole one, and the
// next start bootstraps or serves. QV_BOOTSTRAP_CRASH_ROUNDS sets the
// number of rounds (20 for a thorough run).
TEST_F(Scripts, KilledAnywhereLeavesNoDatabaseOrAWholeOne) {
  const char* env = getenv("QV_BOOTSTRAP_CRASH_ROUNDS");
  const int rounds = env && atoi(env) > 0 ? atoi(env) : 3;
  const std::string name = initFile("WRITE SCRIPT_USER\n");
  // How long a whole run takes here.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(make(name).exitedWith(11));
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int64_t> delay(0, whole.count() * 11 / 10);
  int placed = 0;
  for (int round = 0; round < rounds; round++) {
    std::filesystem::remove(path());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!freopen("/dev/null", "w", stdout)) _exit(2);
      newRecord();
      setInitFile(name);
      _exit(qvsrvMakeNewDatabase(server_) ? 0 : 1);
    }
    const int64_t wait = delay(random);
    std::this_thread::sleep_for(std::chrono::microseconds(wait));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    SCOPED_TRACE("killed after " + std::to_string(wait) + " us");
    if (exists(path())) {
      placed++;
      EXPECT_TRUE(servedWithUser("SCRIPT_USER"));
    } else {
      ASSERT_TRUE(make(name).exitedWith(11));
      EXPECT_FALSE(exists(path() + ".new"));
      EXPECT_TRUE(servedWithUser("SCRIPT_USER"));
    }
  }
  RecordProperty("placed", placed);
}

// The program's own services: the scripts run through direct SQL, and the
// init file's table is in the placed database.
TEST_F(Scripts, DirectSQLRunsBothScripts) {
  const std::string name = initFile("CREATE TABLE FROM_INIT (a INT);\n");
  release();
  qvtest::ChildResult child = qvtest::RunInChild([&] {
    qvacInstallServices();
    newRecord();
    setInitFile(name);
    const int result = qvsrvMakeNewDatabase(server_);
    fflush(stdout);
    _exit(10 + result);
  });
  ASSERT_TRUE(child.exitedWith(11)) << child.out << child.err;
  EXPECT_NE(at(child, "Initialized from file: " + name), std::string::npos) << child.out;
  EXPECT_EQ(at(child, "without error positions"), std::string::npos) << child.out;
  ASSERT_TRUE(reopen());
  QVExecuteContext* c = context();
  QVTRow* schema = qvcatRowByKeyAndName(c, qvcatTableId(c, QVBT_SCHEMATA), server_->defaultCatalogKey, "_SYSTEM");
  ASSERT_NE(schema, nullptr);
  QVTRow* table = qvcatRowByKeyAndName(c, qvcatTableId(c, QVBT_TABLES), qvcatIntColumn(schema, 0), "FROM_INIT");
  EXPECT_NE(table, nullptr);
  if (table) qvtReleaseRow(table);
  qvtReleaseRow(schema);
  endContext(c);
  release();
}

}  // namespace
