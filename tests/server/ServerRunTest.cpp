// The start-up of a server run in the test process: the decisions on the
// database file, the accept loop, the stop, the connection limit,
// -localonly and the transaction log at start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "KSFile.h"
#include "KSThread.h"
#include "QVTLogStartup.h"
#include "QVTTableHandle.h"
#include "QVServerLogStart.h"
#include "QVServerPreload.h"
#include "QVServerReports.h"
#include "QVCatalogueAccess.h"
#include "QVPrint.h"
#include "QVTRow.h"
#include "KSByteOrder.h"
#include "AgentSupport.h"
#include "ProgramSupport.h"
#include "QVTLogLookup.h"
#include "ServerRunSupport.h"

namespace {

using qvsrvtest::closedByPeer;
using qvsrvtest::connectClient;
using qvsrvtest::exists;
using qvsrvtest::kNoOpSQL;
using qvsrvtest::readFile;

// Adds nothing to RunningServer. A test first lays down the database file and the settings, then
// calls start(). The settings, the run function and the handlers are global to the process and are
// put back by the base destructor, so a test may change them without restoring them.
class ServerRun : public qvsrvtest::RunningServer {};

TEST_F(ServerRun, ServesHandshakesAndStopClosesEveryConnection) {
  makeExisting();
  ASSERT_TRUE(start());
  const int port = portFromLog();
  std::vector<KSSecureSocket*> clients;
  for (int i = 0; i < 100; i++) {
    KSSecureSocket* client = connectClient(port);
    ASSERT_NE(client, nullptr) << i;
    clients.push_back(client);
  }
  // A finished handshake on the client's side does not show that the server has registered the
  // connection, so the count is polled. It can reach exactly 100 because start() finds the port in
  // the log and makes no connection itself.
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    int count = 0;
    withServer([&](QVServer* server) { count = qvsrvConnectionCount(server); });
    return count == 100;
  }));
  // The time covers one more handshake too: stop() connects a client of its own to learn that the
  // accept loop runs, before it asks for the stop and joins the thread.
  const auto began = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  // The clients still hold their ends open here, so an end of stream can come only from the
  // server's side.
  for (KSSecureSocket* client : clients) {
    EXPECT_TRUE(closedByPeer(client->descriptor));
    ksssClose(client);
  }
  EXPECT_TRUE(logHas("Accept of new agent connections is disabled"));
  EXPECT_EQ(lastLine(), "Stopped");
  EXPECT_FALSE(logHas("Transaction Log enabled in"));
  EXPECT_TRUE(exists(path() + ".pid"));
}

// With -scomm the handshake is secured: a client that requires it succeeds.
TEST_F(ServerRun, SecureCommunicationSecuresTheHandshake) {
  makeExisting();
  ASSERT_TRUE(start("", "", 1));
  KSSecureSocket* client = ksssSocket();
  ASSERT_NE(client, nullptr);
  // Has to precede the handshake, which is where the demand for a cipher takes effect.
  ksssRequireSecure(client, nullptr);
  ASSERT_TRUE(ksssConnect(client, 0x7f000001, portFromLog()));
  EXPECT_TRUE(ksssSecureSocket(client));
  // A handshake can also succeed in plain form, as connectClient's does, so success alone would
  // not show that this one was secured.
  EXPECT_NE(client->sendCipher, nullptr);
  stop();
  ksssClose(client);
}

// The only connection here is the one stop() makes and closes itself, hence a tighter bound than
// with a hundred open clients.
TEST_F(ServerRun, StopWithoutConnectionsEndsAtOnce) {
  makeExisting();
  ASSERT_TRUE(start());
  const auto began = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_EQ(lastLine(), "Stopped");
}

// What the start decides from the file at the path and the options.
struct FileCase {
  const char* name;
  const char* content;  // null: no file; "db": a database
  // Copied to qvsrvSettings.create before the start.
  int create;
  int runner;           // direct SQL available
  // "*" asks for the latest backup; an empty string asks for no restore.
  const char* restore;
  // Only whether it is empty counts: for any other text the test writes its own init.sql and
  // passes that path.
  const char* init;
  const char* expected;
  bool served;          // the accept loop ran
  // "same" compares the file with content, so it needs a case whose content is not null.
  const char* fileAfter;  // "db", "same", "none"
};

class FileDecisions : public qvsrvtest::RunningServer, public ::testing::WithParamInterface<FileCase> {};

// Lays down the file, applies the options, runs the start to its end and then checks the log and
// what is left on disk. NotADatabase, for example, writes "some text", runs without create,
// expects the start to end by itself, and finds the same nine bytes afterwards.
TEST_P(FileDecisions, Decide) {
  const FileCase& c = GetParam();
  if (c.content && std::string(c.content) == "db")
    makeExisting();
  else if (c.content)
    std::ofstream(path()) << c.content;
  // Skipped for cases with runner 0; FailedBootstrapLeavesNoFile depends on that for its bootstrap
  // to fail.
  if (c.runner) qvsrvSetBootstrapSQLServices(&kNoOpSQL);
  qvsrvSettings.create = c.create;
  if (std::string(c.init).size()) std::ofstream(dir_.file("init.sql")) << "-- nothing\n";
  // Must live until stop() has joined the thread: start() passes the bare character pointer on to
  // the server's thread and keeps no copy of the text.
  const std::string init = std::string(c.init).size() ? dir_.file("init.sql") : "";
  // A start that goes on to serve would block this thread until someone stops it, so it runs on
  // the fixture's thread. The others return by themselves and can run right here.
  if (c.served) {
    ASSERT_TRUE(start(c.restore, init.c_str()));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return connectClient(portFromLog()) != nullptr || finished_; }));
    stop();
  } else {
    runToEnd(c.restore, init.c_str());
  }
  EXPECT_TRUE(logHas(c.expected)) << log();
  // This line is the sign that an accept loop ran and was stopped, so it must be present in the
  // served cases and absent from the others.
  EXPECT_EQ(logHas("Accept of new agent connections is disabled"), c.served) << log();
  EXPECT_EQ(lastLine(), "Stopped");
  const std::string after = c.fileAfter;
  if (after == "db") {
    EXPECT_TRUE(qvtIsDatabaseFile(path().c_str()));
  } else if (after == "none") {
    EXPECT_FALSE(exists(path()));
  } else {
    EXPECT_EQ(readFile(path()), c.content);
  }
  // However the start was decided, no half-made file may stay beside the database.
  EXPECT_FALSE(exists(path() + ".new"));
}

// Some cases are pairs that differ in one input: the two NotADatabase cases in create, which
// decides between stopping and overwriting, and NewDatabaseWithoutCreate and
// FailedBootstrapLeavesNoFile in the runner. RestoreWithoutBackups relies on the fixture's
// Backups/sales.qv folder being empty.
const FileCase kFileCases[] = {
    {"NewDatabaseWithoutCreate", nullptr, 0, 1, "", "", "Bootstrapping INFORMATION_SCHEMA done", true, "db"},
    {"ExistingDatabaseVerified", "db", 0, 0, "", "", "Listening on port", true, "db"},
    {"NotADatabase", "some text", 0, 1, "", "", "Improper contents of the database", false, "same"},
    {"NotADatabaseOverwritten", "some text", 1, 1, "", "", "Overwriting existing database file", true, "db"},
    {"FailedBootstrapLeavesNoFile", nullptr, 0, 0, "", "", "The new database could not be bootstrapped, stopping",
     false, "none"},
    {"RestoreIntoExisting", "db", 0, 0, "*", "", "Cannot do restore into an existing database, stopping", false,
     "db"},
    {"InitIntoExisting", "db", 0, 0, "", "init", "Cannot initialize an existing database from file, stopping",
     false, "db"},
    {"RestoreWithoutBackups", nullptr, 0, 0, "*", "", "No backup file in directory ", false, "none"},
};

// The name becomes part of the test's name, so GoogleTest needs it unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(ServerRun, FileDecisions, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sink for qvtBackupDatabase: user is the std::string that collects the bytes, and returning the
// full length reports the whole block as taken.
int64_t writeBackup(void* user, const void* bytes, int64_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(bytes), size_t(length));
  return length;
}

// Sets the access and modification times. The ASSERT leaves only this helper: a failure is
// recorded, but the calling test goes on.
void setModified(const std::string& file, time_t when) {
  struct utimbuf times = {when, when};
  ASSERT_EQ(utime(file.c_str(), &times), 0);
}

TEST_F(ServerRun, RestoreTakesTheNewestBackup) {
  makeExisting();
  ASSERT_TRUE(reopen());
  std::string backup;
  ASSERT_EQ(qvtBackupDatabase(server_->database, &backup, writeBackup, 0, "sales", 0, nullptr), 1);
  // The test's own hold on the database ends before the file is removed and a server starts on the
  // same path.
  release();
  ASSERT_EQ(unlink(path().c_str()), 0);
  const std::string folder = dir_.file("Backups/sales.qv");
  // Only B_2 is a backup: the other two would fail the restore.
  std::ofstream(folder + "/B_1") << "not a backup";
  std::ofstream(folder + "/B_2", std::ios::binary) << backup;
  std::ofstream(folder + "/B_3") << "not a backup";
  std::ofstream(folder + "/C_9") << "not a backup";
  // The times make wrong choices visible. B_2 is the newest B_ file (9 against 3 and 5), while B_3
  // is last by name and was written later, and C_9 is the newest of all (99) but lacks the prefix.
  // Choosing by name, or by time without the prefix, would pick a file that is no backup.
  setModified(folder + "/B_1", 3);
  setModified(folder + "/B_2", 9);
  setModified(folder + "/B_3", 5);
  setModified(folder + "/C_9", 99);
  char latest[1024];
  char* message = nullptr;
  // The choice is checked on its own first, so that a failure further down points to the restore
  // and not to the selection.
  ASSERT_EQ(qvsrvLatestBackup(folder.c_str(), latest, sizeof latest, &message), 1);
  EXPECT_EQ(std::string(latest), folder + "/B_2");
  ASSERT_TRUE(start("*"));
  stop();
  EXPECT_TRUE(logHas("Restore from the latest backup is completed")) << log();
  EXPECT_TRUE(logHas("Accept of new agent connections is disabled")) << log();
  EXPECT_TRUE(qvtIsDatabaseFile(path().c_str()));
  // With -create the restore replaces an existing database.
  qvsrvSettings.create = 1;
  // If the log still holds the first start's "Listening on port" line, start() can return on that
  // one. The stop() below reads the port again at each attempt, so it is what waits for this
  // second server to serve.
  ASSERT_TRUE(start("B_2"));
  stop();
  EXPECT_TRUE(logHas("Restore from backup (\"B_2\") is completed")) << log();
  EXPECT_EQ(lastLine(), "Stopped");
  EXPECT_TRUE(qvtIsDatabaseFile(path().c_str()));
}

TEST_F(ServerRun, LatestBackupMessages) {
  char latest[1024];
  char* message = nullptr;
  const std::string missing = dir_.file("Backups/none");
  EXPECT_EQ(qvsrvLatestBackup(missing.c_str(), latest, sizeof latest, &message), 0);
  ASSERT_NE(message, nullptr);
  // rfind with position 0 tests for a prefix; what follows the colon is the system's reason and is
  // not compared.
  EXPECT_EQ(std::string(message).rfind("Cannot open directory " + missing + ": ", 0), 0u) << message;
  // The message belongs to the caller, who frees it with ksZoneFree; the variable is then used
  // again for the second case.
  ksZoneFree(nullptr, message);
  // The folder is not bare: the fixture made sales.qv in it. An entry that is no backup must still
  // give the "no backup" message.
  const std::string empty = dir_.file("Backups");
  EXPECT_EQ(qvsrvLatestBackup(empty.c_str(), latest, sizeof latest, &message), 0);
  EXPECT_EQ(std::string(message), "No backup file in directory " + empty);
  ksZoneFree(nullptr, message);
}

TEST_F(ServerRun, NoClientsStartsAndEndsWithoutStopReport) {
  makeExisting();
  // With this setting the start returns by itself after it has begun to listen, so it can run in
  // this thread and needs no stop.
  qvsrvSettings.noClients = 1;
  runToEnd();
  EXPECT_TRUE(logHas("Listening on port")) << log();
  EXPECT_FALSE(logHas("Stopped")) << log();
  EXPECT_FALSE(logHas("Accept of new agent connections is disabled"));
}

TEST_F(ServerRun, LocalOnlyRefusesOtherAddresses) {
  makeExisting();
  qvsrvSettings.localOnly = 1;
  ASSERT_TRUE(start());
  const int port = portFromLog();
  const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(0x7f000001);
  // Succeeds even for a refused address, because the kernel completes the TCP connection before
  // the server looks at it. The refusal shows as the close that follows.
  ASSERT_EQ(connect(other, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_TRUE(closedByPeer(other));
  close(other);
  // Polled, since the client may see the close before the line is in the log.
  EXPECT_TRUE(qvtest::WaitUntil([&] { return logHas("Connection from 0x7f000002 refused"); })) << log();
  // The refusal must concern that one connection only: the accept loop goes on and still admits
  // 127.0.0.1.
  KSSecureSocket* local = connectClient(port);
  EXPECT_NE(local, nullptr);
  stop();
  ksssClose(local);
}

// A connection handler that admits as the agent connection does and notes
// how many were admitted at once.
struct LimitProbe {
  // Guards the other members, which the connections' threads change at the same time.
  std::mutex mutex;
  // Goes up and down with the connections being held at the moment.
  int admitted = 0;
  // The highest value admitted has had; the test compares this one with the limit.
  int most = 0;
  int refused = 0;
  // In the order in which the threads got here, which need not be the order of the numbers; the
  // test sorts them.
  std::vector<int32_t> ids;
};
// The handler's functions get no pointer of the test's own, so they reach the probe through this.
// It is set before the handler is installed and cleared after stop().
LimitProbe* gProbe = nullptr;

// Made by probeNew and deleted by probeRun. Its address is also what the server keeps as the
// connection and hands to probeClose.
struct ProbeConnection {
  QVServer* server;
  KSSecureSocket* socket;
  int32_t id;
};

void* probeRun(void* argument) {
  auto* c = static_cast<ProbeConnection*>(argument);
  const int32_t id = c->id;
  // The limit is asked after the handshake, so a client turned away has still completed its
  // connectClient and then sees the close.
  const bool over = ksssSecureServerSocket(c->socket, 0) && qvsrvIsOverConnectionMax(c->server);
  {
    // The count and its maximum change under one lock, so that most records real overlap. With two
    // connections in the sleep below, admitted is 2; a third let in during that time would make
    // most 3 and fail the test.
    std::lock_guard<std::mutex> guard(gProbe->mutex);
    gProbe->ids.push_back(id);
    if (over) {
      gProbe->refused++;
    } else {
      gProbe->admitted++;
      gProbe->most = std::max(gProbe->most, gProbe->admitted);
    }
  }
  // Holds the place long enough for the other clients to arrive. The lock must not be held here,
  // or the connections would pass one by one and most could never exceed 1.
  if (!over) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  {
    // Counted down before qvsrvRemoveConnection gives the place back. In the other order a
    // newcomer could be admitted while this one still counts, and most would show 3 at a limit of
    // 2.
    std::lock_guard<std::mutex> guard(gProbe->mutex);
    if (!over) gProbe->admitted--;
  }
  // Comes before the close and the delete, so that the server no longer holds the pointer when the
  // object goes.
  qvsrvRemoveConnection(c->server, c);
  ksssClose(c->socket);
  delete c;
  return nullptr;
}

void probeNew(QVServer* server, KSSecureSocket* socket, uint32_t, int32_t) {
  auto* connection = new ProbeConnection{server, socket, 0};
  // Registered before its thread exists: probeRun reads the id at once, and the limit it asks
  // about must already include this connection.
  connection->id = qvsrvAddConnection(server, connection);
  // Asked after the registration: a stop that began earlier may have gone through the connections
  // without this one, so its socket is shut down here and the handshake in probeRun does not wait
  // on.
  if (qvsrvIsStopping(server)) ksssShutdown(socket, 2);
  ksthCreate(probeRun, connection);
}
// Shuts the socket down but does not close or delete anything, because probeRun may still be using
// both; the shutdown ends its waiting and it cleans up itself.
void probeClose(void* connection) { ksssShutdown(static_cast<ProbeConnection*>(connection)->socket, 2); }
const QVServerConnectionHandler kProbe = {probeNew, probeClose};

TEST_F(ServerRun, ConnectionLimitAdmitsNoMoreThanTheLimit) {
  makeExisting();
  LimitProbe probe;
  gProbe = &probe;
  qvsrvSetConnectionHandler(&kProbe);
  ASSERT_TRUE(start());
  const int port = portFromLog();
  // The record exists only inside the run, so the limit is set on the running server, before the
  // first of the counted clients connects.
  withServer([](QVServer* server) { qvsrvSetConnectionMax(server, 2); });
  // The second round begins when the first one's clients are done, so the check of the ids also
  // covers numbers given after earlier connections have left.
  for (int round = 0; round < 2; round++) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; i++)
      clients.emplace_back([port] {
        KSSecureSocket* client = connectClient(port);
        // Keeps the client's end open until the server lets go. The result is not used, since
        // admitted and refused connections both end in a close.
        if (client) closedByPeer(client->descriptor);
        ksssClose(client);
      });
    for (std::thread& client : clients) client.join();
  }
  stop();
  gProbe = nullptr;
  EXPECT_LE(probe.most, 2);
  // Rules out a server that keeps the limit by admitting nobody.
  EXPECT_GE(probe.most, 1);
  // The rounds' 32 connections and the probes of the test's stop.
  ASSERT_GE(probe.ids.size(), 32u);
  std::sort(probe.ids.begin(), probe.ids.end());
  // Ids given to concurrent connections must have neither gaps nor repeats: 5, 6, 7 passes, while
  // 5, 6, 6 or 5, 7 fails.
  for (size_t i = 1; i < probe.ids.size(); i++) EXPECT_EQ(probe.ids[i], probe.ids[i - 1] + 1);
}

// The time fakeClock reports; a global because the clock is set as a plain function.
time_t gNow = 0;
time_t fakeClock() { return gNow; }

TEST_F(ServerRun, CountersFollowTheMinuteOfTheDayInUTC) {
  makeExisting();
  ASSERT_TRUE(reopen());
  qvsrvSetActivityClock(fakeClock);
  struct Count {
    time_t when;
    int32_t statementClass;
    int32_t minute;
  };
  // The minute is the second of the day divided by 60: 86399 gives 1439, the day's last minute,
  // and three days plus 61 seconds gives 1. The last entry falls into minute 0 like the first, one
  // day later, so the two add up to 2.
  const Count counts[] = {{30, QVSRV_CLASS_SELECT, 0},
                          {86399, QVSRV_CLASS_INSERT, 1439},
                          {86400 * 3 + 61, QVSRV_CLASS_OTHER, 1},
                          {86400 + 30, QVSRV_CLASS_SELECT, 0}};
  for (const Count& c : counts) {
    gNow = c.when;
    EXPECT_EQ(qvsrvCountStatement(server_, c.statementClass), 1);
  }
  // Back to the usual clock for later tests. No ASSERT stands between setting the fake clock and
  // this line, so it cannot be skipped by an early return.
  qvsrvSetActivityClock(nullptr);
  EXPECT_EQ(qvsrvActivityCount(server_, 0, QVSRV_CLASS_SELECT), 2u);
  EXPECT_EQ(qvsrvActivityCount(server_, 1439, QVSRV_CLASS_INSERT), 1u);
  EXPECT_EQ(qvsrvActivityCount(server_, 1, QVSRV_CLASS_OTHER), 1u);
  // Minute 1 has a count in another class, which must not show up under this one.
  EXPECT_EQ(qvsrvActivityCount(server_, 1, QVSRV_CLASS_SELECT), 0u);

  QVTTransaction* transaction =
      qvtBeginTransaction(server_->database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  const int32_t id = qvsrvActivityReportTable(server_, transaction);
  ASSERT_GE(id, 0);
  QVTTableHandle* table = qvtOpenTable(transaction, uint32_t(id), 0);
  ASSERT_NE(table, nullptr);
  // One row for each minute of a day, 24 * 60, although just three of the minutes were counted in.
  EXPECT_EQ(qvtRowCount(table), 1440);
  qvtRollbackTransaction(transaction);
}

// The log folder at start. The folder's lock lasts as long as the process
// that took it, so a second start on the same log runs the program.
class LogAtStart : public qvsrvtest::ProgramServer {
 protected:
  std::string folder() const { return dir_.file("TransactionLogs/sales"); }
  // The names in a folder, sorted so that results do not depend on the directory's own order. A
  // folder that cannot be opened gives an empty list.
  std::vector<std::string> entries(const std::string& where) const {
    std::vector<std::string> names;
    KSFDirectory* listing = ksfOpenDirectory(where.c_str());
    while (listing && ksfNextEntry(listing, "*")) {
      char name[256];
      ksfEntryName(listing, 0, name);
      names.emplace_back(name);
    }
    if (listing) ksfCloseDirectory(listing);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Must run before the start: it makes the log folder with a file in it that this server did not
  // write.
  void oldLog() {
    mkdir(folder().c_str(), 0755);
    std::ofstream(folder() + "/old.log") << "an old log";
  }
};

TEST_F(LogAtStart, FreshStartMovesAnOldLogAside) {
  oldLog();
  qvsrvSetBootstrapSQLServices(&kNoOpSQL);
  ASSERT_TRUE(start());
  stop();
  EXPECT_TRUE(logHas("Moved old Transaction Log files to " + folder() + "/moved-")) << log();
  EXPECT_FALSE(logHas("Transaction Log enabled in"));
  std::string moved;
  // The rest of the folder's name is not known beforehand, so it is found by its prefix.
  for (const std::string& name : entries(folder()))
    if (name.rfind("moved-", 0) == 0) moved = name;
  ASSERT_FALSE(moved.empty());
  // Together with the next check this shows a move: the content is intact in the new place and the
  // file is gone from the old one.
  EXPECT_EQ(readFile(folder() + "/" + moved + "/old.log"), "an old log");
  EXPECT_FALSE(exists(folder() + "/old.log"));
}

TEST_F(LogAtStart, CreateClearsTheFolderButTheLock) {
  oldLog();
  qvsrvSetBootstrapSQLServices(&kNoOpSQL);
  qvsrvSettings.create = 1;
  ASSERT_TRUE(start());
  stop();
  EXPECT_TRUE(logHas("Cleared Transaction Log directory: " + folder())) << log();
  EXPECT_FALSE(exists(folder() + "/old.log"));
  EXPECT_TRUE(exists(folder() + "/.lock"));
  // With create the old files are dropped, not kept aside as in the test before.
  for (const std::string& name : entries(folder())) EXPECT_NE(name.rfind("moved-", 0), 0u) << name;
}

TEST_F(LogAtStart, LoggingOffIsSaid) {
  makeExisting();
  qvsrvSettings.transactionLogGiven = 1;
  qvsrvSettings.noTransactionLog = 1;
  ASSERT_TRUE(start());
  stop();
  EXPECT_TRUE(logHas("Transaction Log disabled")) << log();
  // Running without the log is reported but does not end the start; the server went on to serve.
  EXPECT_TRUE(logHas("Accept of new agent connections is disabled"));
}

// Two starts of the program, a transaction committed in each: the second
// start takes the lock the first gave back with its process, and appends
// to the same log file, its transaction right after the first one.
TEST_F(LogAtStart, RestartContinuesTheLog) {
  makeExisting();
  const char* statements[] = {"ACREATE TABLE R (N INT);", "AINSERT INTO R VALUES (1);"};
  for (const char* statement : statements) {
    const int port = qvsrvtest::freePort();
    const pid_t pid = spawn(options(port));
    ASSERT_TRUE(serving(port)) << log();
    {
      qvsrvtest::Client client(port);
      ASSERT_EQ(client.ask("S"), "00000$sales.qv") << log();
      ASSERT_EQ(client.ask("Z$S1$_SYSTEM$$tester").substr(0, 20), "00000$msg=CONNECT OK");
      EXPECT_EQ(client.ask(statement, 60000).substr(0, 5), "00000") << statement;
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // The process must be gone before the next round starts, since its lock on the folder lasts as
    // long as it does. Exit code 0 also shows that SIGTERM led to an orderly end.
    EXPECT_EQ(waitExit(pid, std::chrono::seconds(60)), 0) << log();
  }
  EXPECT_FALSE(logHas("is already running")) << log();
  EXPECT_FALSE(logHas("Transaction Log handling failed")) << log();
  std::vector<std::string> generations;
  for (const std::string& name : entries(folder()))
    if (name.rfind("L_", 0) == 0) generations.push_back(name);
  // A second file would mean that the restart began a new log and did not append.
  ASSERT_EQ(generations.size(), 1u) << log();
  std::vector<uint32_t> numbers;
  QVTTransactionLogReader* reader = qvttlOpenReader(folder().c_str(), nullptr);
  ASSERT_NE(reader, nullptr);
  QVTLogReaderEntry* entry = qvttlFetchTransaction(reader, QVTLogOldest);
  // Walks forward from the oldest transaction using one entry: qvttlSkipTransaction passes over
  // the rest of the current one and qvttlReadEntry loads the next. A record length of 0 marks the
  // end.
  while (entry && entry->recordLength != 0) {
    numbers.push_back(entry->header.number);
    if (!qvttlSkipTransaction(entry) || !qvttlReadEntry(entry, 1)) break;
  }
  qvttlFreeEntry(entry);
  qvttlCloseReader(reader);
  ASSERT_EQ(numbers.size(), 2u);
  // The numbering goes on across the restart: if the first start wrote 7, the second must write 8.
  EXPECT_EQ(numbers[1], numbers[0] + 1);
}

TEST_F(LogAtStart, SecondServerOnTheSameLogIsRefused) {
  makeExisting();
  ASSERT_TRUE(start());
  const int port = portFromLog();
  // The server has to be past its start-up, and so hold the lock, before the attempt below.
  ASSERT_TRUE(waitServing());
  // The lock is taken per open file: a second start in this same process
  // meets it as a second process would.
  char* message = nullptr;
  const std::string lockMessage = "Server using " + folder() + " is already running. Cannot lock file : ";
  EXPECT_EQ(qvttlLockDirectory(folder().c_str(), 0, &message), 0);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(std::string(message).rfind(lockMessage, 0), 0u) << message;
  ksZoneFree(nullptr, message);
  // The refused attempt must leave the running server as it was, still taking clients.
  KSSecureSocket* client = connectClient(port);
  EXPECT_NE(client, nullptr);
  stop();
  ksssClose(client);
}

TEST_F(LogAtStart, UnknownLocalZoneFallsBackToUTC) {
  makeExisting();
  const char* before = getenv("TZ");
  // Copied because setenv may invalidate what getenv returned; afterwards the pointer serves only
  // to tell an unset variable from an empty one.
  const std::string saved = before ? before : "";
  setenv("TZ", "Nowhere/Else", 1);
  ASSERT_TRUE(start());
  ASSERT_TRUE(qvtest::WaitUntil([&] { return logHas("Local time zone name"); }));
  KSSecureSocket* client = connectClient(portFromLog());
  EXPECT_NE(client, nullptr);
  stop();
  ksssClose(client);
  // Put back after stop() has joined the server's thread, because changing the environment while
  // another thread reads it is not safe.
  if (before)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  EXPECT_TRUE(logHas("Local time zone name is not known: 'Nowhere/Else'. Server uses default: 'UTC'")) << log();
}

}  // namespace

namespace {

// No server runs here: the test calls the preload directly on the fixture's record.
class Preload : public qvsrvtest::Installation {};

// Stores the value as four bytes, most significant first.
void setInt(QVTRow* row, uint32_t column, int32_t value) {
  uint8_t bytes[4];
  store_be32(bytes, uint32_t(value));
  qvtSetColumnValue(row, column, bytes, 4);
}

TEST_F(Preload, TablesMarkedYesAreOpenedAndReported) {
  ASSERT_TRUE(makeDatabase());
  ASSERT_TRUE(reopen());
  server_->log = qvprAllocInitWithFilename((path() + ".log").c_str(), 1);
  // Nothing marked: nothing said.
  EXPECT_EQ(qvsrvPreloadTableCaches(server_), 1);
  EXPECT_EQ(readFile(path() + ".log").find("Preload"), std::string::npos);

  QVExecuteContext* c = context();
  const int32_t tables = qvcatTableId(c, QVBT_TABLES);
  // TABLES rows for tables whose storage is the settings table itself; the
  // second one's name holds line ends, which the log writes \n and \r.
  QVTTableHandle* tablesHandle = qvcatOpenTableForUpdate(c, tables);
  ASSERT_NE(tablesHandle, nullptr);
  int32_t keys[2] = {};
  const std::string names[2] = {"CACHED", "L\r\nFORGED line"};
  for (int i = 0; i < 2; i++) {
    QVTRow* table = qvtInsertRow(tablesHandle);
    ASSERT_NE(table, nullptr);
    // The row's id doubles as the table's key, which the settings rows below use to name the
    // table.
    keys[i] = int32_t(qvtRowId(table));
    setInt(table, 0, keys[i]);
    setInt(table, 2, server_->definitionSchemaKey);
    qvtSetColumnValue(table, 3, names[i].data(), uint32_t(names[i].size()));
    // Using the settings table as storage makes the expected number of loaded rows known: the six
    // settings inserted below.
    setInt(table, 7, qvcatTableId(c, QVBT_TABLE_CACHE_SETTINGS));
    ASSERT_TRUE(qvtEndRowUpdate(table));
    qvtReleaseRow(table);
  }
  const int32_t tableKey = keys[0];
  QVTTableHandle* settings = qvcatOpenTableForUpdate(c, qvcatTableId(c, QVBT_TABLE_CACHE_SETTINGS));
  ASSERT_NE(settings, nullptr);
  struct Setting {
    int32_t table;
    const char* preload;
    int32_t lower;  // QVCAT_NONE: NULL
  };
  // In order: NO is skipped; YES gives [7, ...]; Y counts as marked too, and its NULL shows as the
  // default 2000; the second table gives [3, ...]; the key raised by 1000 names no table and ends
  // the preload, so the last row with 11 is not reached.
  for (const Setting& s : {Setting{tableKey, "NO", 5}, Setting{tableKey, "YES", 7}, Setting{tableKey, "Y", QVCAT_NONE},
                          Setting{keys[1], "YES", 3}, Setting{tableKey + 1000, "YES", 9},
                          Setting{tableKey, "YES", 11}}) {
    QVTRow* row = qvtInsertRow(settings);
    ASSERT_NE(row, nullptr);
    setInt(row, 0, int32_t(qvtRowId(row)));
    setInt(row, 3, s.table);
    if (s.lower != QVCAT_NONE) setInt(row, 4, s.lower);
    qvtSetColumnValue(row, 8, s.preload, uint32_t(strlen(s.preload)));
    ASSERT_TRUE(qvtEndRowUpdate(row));
    qvtReleaseRow(row);
  }
  endContext(c, true);
  EXPECT_EQ(qvsrvPreloadTableCaches(server_), 1);
  const std::string text = readFile(path() + ".log");
  for (const char* line : {" Preloading table caches\n", " Preload done\n",
                           "    Preloading: \"DEFINITION_SCHEMA\".\"CACHED\" [7, 20000, 20]\n",
                           "    Preloading: \"DEFINITION_SCHEMA\".\"CACHED\" [2000, 20000, 20]\n",
                           "    Loaded 6 rows for \"DEFINITION_SCHEMA\".\"CACHED\"\n",
                           "    Preloading: \"DEFINITION_SCHEMA\".\"L\\r\\nFORGED line\" [3, 20000, 20]\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // The line ends inside the name must not let it begin a log line of its own.
  EXPECT_EQ(text.find("\nFORGED"), std::string::npos) << text;
  // Not marked, and after a row whose table is missing: not loaded.
  EXPECT_EQ(text.find("[5, "), std::string::npos) << text;
  EXPECT_EQ(text.find("[11, "), std::string::npos) << text;
  qvprRelease(server_->log);
  // Leaves the record without a pointer to the log just released.
  server_->log = nullptr;
}

}  // namespace

namespace {

class Reports : public qvsrvtest::Installation {};

TEST_F(Reports, DiskZonesOfEveryStoredTable) {
  ASSERT_TRUE(makeDatabase());
  ASSERT_TRUE(reopen());
  QVExecuteContext* c = context();
  QVTTableHandle* tables = qvcatOpenTableForUpdate(c, qvcatTableId(c, QVBT_TABLES));
  ASSERT_NE(tables, nullptr);
  // Taken before the inserts, as the base for the upper bound on the report's rows.
  const int32_t before = qvtRowCount(tables);
  struct Entry {
    const char* name;
    int32_t storage;  // QVCAT_NONE: no stored form; -2: an id no table has
  };
  // One table with storage that exists, one without any and one whose id leads nowhere; just the
  // first may appear in the report.
  const Entry entries[] = {{"STORED", qvcatTableId(c, QVBT_USERS)}, {"VIEWLIKE", QVCAT_NONE}, {"GONE", 99999}};
  for (const Entry& e : entries) {
    QVTRow* row = qvtInsertRow(tables);
    ASSERT_NE(row, nullptr);
    setInt(row, 0, int32_t(qvtRowId(row)));
    // 7 and 8 are markers: they are expected again in columns 0 and 1 of the report's row for
    // STORED.
    setInt(row, 1, 7);
    setInt(row, 2, 8);
    qvtSetColumnValue(row, 3, e.name, uint32_t(strlen(e.name)));
    if (e.storage != QVCAT_NONE) setInt(row, 7, e.storage);
    ASSERT_TRUE(qvtEndRowUpdate(row));
    qvtReleaseRow(row);
  }
  endContext(c, true);
  QVTTransaction* transaction =
      qvtBeginTransaction(server_->database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  const int32_t id = qvsrvDiskZoneUsageTable(server_, transaction);
  ASSERT_GE(id, 0);
  QVTTableHandle* report = qvtOpenTable(transaction, uint32_t(id), 0);
  ASSERT_NE(report, nullptr);
  // The rows before (if any name a stored table) and STORED only.
  std::vector<std::string> names;
  QVTScan scan{};
  for (QVTRow* row = qvtFirstRow(&scan, report); row; row = qvtNextRow(&scan)) {
    uint32_t length = 0;
    const uint8_t* name = qvtGetColumnValue(row, 3, &length);
    // Ends the name at the first zero byte or at the column's length, whichever comes first, so it
    // relies on no terminator.
    names.emplace_back(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), length));
    if (names.back() == "STORED") {
      EXPECT_EQ(qvcatIntColumn(row, 0), 7);
      EXPECT_EQ(qvcatIntColumn(row, 1), 8);
      for (uint32_t z = 4; z < 8; z++) EXPECT_EQ(qvcatIntColumn(row, z), 0) << z;
    }
    qvtReleaseRow(row);
  }
  // Of the three inserted rows one may be added. The bound is not an equality because rows that
  // were there before may have no stored table and so be left out.
  EXPECT_LE(names.size(), size_t(before) + 1);
  EXPECT_NE(std::find(names.begin(), names.end(), "STORED"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "VIEWLIKE"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "GONE"), names.end());
  const int32_t activity = qvsrvActivityReportTable(server_, transaction);
  ASSERT_GE(activity, 0);
  // The full 1440 rows are there although this test counted no statement.
  EXPECT_EQ(qvtRowCount(qvtOpenTable(transaction, uint32_t(activity), 0)), 1440);
  qvtRollbackTransaction(transaction);
}

}  // namespace
