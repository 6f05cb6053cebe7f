// Temporary tables of sessions: the rows of a created local or global
// temporary table across COMMIT and ROLLBACK (kept with ON COMMIT PRESERVE
// ROWS, gone with DELETE ROWS), a declared table gone after its statement
// list, the notes a rollback leaves, two sessions of one connection and of
// two connections never seeing each other's rows, keys holding in every
// instance and never added later, an instance and its file gone at the
// session's end, and instances of sessions alive at a
// kill removed by the next start of the program.
#include <signal.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CommandFixture.h"
#include "IOStorage.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCommitRollback.h"
#include "ProgramSupport.h"
#include "QVSessionTemporaryTables.h"
#include "QVTemporaryTables.h"

namespace {

using qvsrvtest::Client;
using qvsrvtest::ClientCommandsBase;

// Whether a reply reports success: one reply, or several joined, none of
// them an error.
bool succeeded(const std::string& reply) {
  return (reply.rfind("00000", 0) == 0 || reply.rfind("~", 0) == 0) && reply.find("$errors=") == std::string::npos &&
         reply.find("emsg=") == std::string::npos && reply.find("$rollback") == std::string::npos;
}

bool fileExists(QVTDatabase* database, int32_t number) {
  IOFile* f = IOOpenFile(database->system, number);
  if (f) IOCloseFile(f);
  return f != nullptr;
}

class TemporaryTables : public ClientCommandsBase {
 protected:
  void SetUp() override {
    ClientCommandsBase::SetUp();
    if (HasFatalFailure()) return;
    // "2" makes a session without auto commit.
    ASSERT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  }
  void ok(const std::string& request) {
    const std::string reply = run(request);
    ASSERT_TRUE(succeeded(reply)) << request << " → " << reply << " " << run("9");
  }
  size_t notes() {
    const QVSession* session = connection_->currentSession;
    return session && session->temporaryTables ? session->temporaryTables->size() : 0;
  }
  // The instance rows of every session, read in a transaction of the test.
  std::vector<QVTemporaryInstanceRow> instances() {
    QVExecuteContext* c = context();
    std::vector<QVTemporaryInstanceRow> rows = qvexecTemporaryInstances(c);
    endContext(c);
    return rows;
  }
};

// The rows of each kind of created temporary table before and after COMMIT,
// and an INSERT after the COMMIT (a transaction that did not make the
// instance).
TEST_F(TemporaryTables, RowsAcrossCommitByKindAndOption) {
  struct Case {
    const char* create;
    const char* afterCommit;  // rows after the first COMMIT
    const char* afterSecond;  // after one more INSERT and COMMIT
  };
  const Case cases[] = {
      {"CREATE LOCAL TEMPORARY TABLE t (a INT) ON COMMIT PRESERVE ROWS", "2", "3"},
      {"CREATE LOCAL TEMPORARY TABLE t (a INT) ON COMMIT DELETE ROWS", "0", "0"},
      {"CREATE LOCAL TEMPORARY TABLE t (a INT)", "0", "0"},
      {"CREATE GLOBAL TEMPORARY TABLE t (a INT PRIMARY KEY) ON COMMIT PRESERVE ROWS", "2", "3"},
      {"CREATE GLOBAL TEMPORARY TABLE t (a INT) ON COMMIT DELETE ROWS", "0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.create);
    ok(std::string("A") + c.create + "; COMMIT;");
    ok("AINSERT INTO t VALUES (1), (2);");
    EXPECT_EQ(rowsOf("t"), "2");
    ok("ACOMMIT;");
    EXPECT_EQ(rowsOf("t"), c.afterCommit);
    ok("AINSERT INTO t VALUES (3); COMMIT;");
    EXPECT_EQ(rowsOf("t"), c.afterSecond);
    ok("ADROP TABLE t CASCADE; COMMIT;");
  }
}

// A temporary table whose type rows are gone (a drop that committed
// between the checker's reads, or a damaged catalogue) gets no instance:
// the statement that would make it answers an error, and the session
// serves on (making the instance's storage read a column's missing type).
TEST_F(TemporaryTables, NoInstanceOfATableWithoutItsTypes) {
  ok("ACREATE GLOBAL TEMPORARY TABLE g (a INT, b INT) ON COMMIT PRESERVE ROWS; CREATE TABLE kept (a INT); COMMIT;");
  QVExecuteContext* c = context();
  QVTRow* schema = qvcatRowByKeyAndName(c, qvcatTableId(c, QVBT_SCHEMATA), server_->defaultCatalogKey, "_SYSTEM");
  ASSERT_NE(schema, nullptr);
  QVTRow* table = qvcatRowByKeyAndName(c, qvcatTableId(c, QVBT_TABLES), qvcatIntColumn(schema, 0), "g");
  qvtReleaseRow(schema);
  ASSERT_NE(table, nullptr);
  const int32_t key = qvcatIntColumn(table, 0);
  qvtReleaseRow(table);
  ASSERT_EQ(qvexecDeleteRowsWithValue(c->transaction, qvcatTableId(c, QVBT_DATA_TYPE_DESCRIPTOR), 1, key), 1);
  endContext(c, true);
  EXPECT_FALSE(succeeded(run("AINSERT INTO g VALUES (1, 2);")));
  EXPECT_EQ(notes(), 0u);
  ok("AINSERT INTO kept VALUES (1); COMMIT;");
  EXPECT_EQ(rowsOf("kept"), "1");
}

// A rollback takes the rows it added and the notes of the instances it
// made; instances made earlier keep their notes and their committed rows.
TEST_F(TemporaryTables, RollbackForgetsOnlyTheInstancesItMade) {
  ok("ACREATE GLOBAL TEMPORARY TABLE g0 (a INT) ON COMMIT PRESERVE ROWS; COMMIT;");
  ok("ACREATE GLOBAL TEMPORARY TABLE g1 (a INT) ON COMMIT PRESERVE ROWS; COMMIT;");
  ok("ACREATE GLOBAL TEMPORARY TABLE g2 (a INT) ON COMMIT PRESERVE ROWS; COMMIT;");
  ok("AINSERT INTO g0 VALUES (1); COMMIT;");
  ASSERT_EQ(notes(), 1u);
  ok("AINSERT INTO g0 VALUES (2); INSERT INTO g1 VALUES (1); INSERT INTO g2 VALUES (1);");
  EXPECT_EQ(notes(), 3u);
  ok("AROLLBACK;");
  EXPECT_EQ(notes(), 1u);
  EXPECT_EQ(instances().size(), 1u);
  EXPECT_EQ(rowsOf("g0"), "1");
  // The tables used again get new instances, empty.
  EXPECT_EQ(rowsOf("g1"), "0");
  ok("AINSERT INTO g1 VALUES (5); COMMIT;");
  EXPECT_EQ(rowsOf("g1"), "1");
  EXPECT_EQ(notes(), 2u);
}

// A declared table is there for the statements of its list only, its
// definition too.
TEST_F(TemporaryTables, DeclaredTableEndsWithItsStatementList) {
  const std::string reply =
      run("ADECLARE LOCAL TEMPORARY TABLE MODULE.d (a INT); INSERT INTO MODULE.d VALUES (1), (2); "
          "SELECT * FROM MODULE.d;");
  ASSERT_TRUE(succeeded(reply)) << reply << " " << run("9");
  drain();
  EXPECT_EQ(notes(), 0u);
  EXPECT_FALSE(succeeded(run("ASELECT * FROM MODULE.d;")));
  run("AROLLBACK;");
  ok("ACOMMIT;");
  EXPECT_TRUE(instances().empty());
  QVExecuteContext* c = context();
  EXPECT_TRUE(qvexecDeclaredTableKeys(c).empty());
  endContext(c);
}

// Two sessions of one connection each have their own instance of the
// same table, in the same transaction and after it.
TEST_F(TemporaryTables, SessionsOfOneConnectionHaveTheirOwnRows) {
  ok("ACREATE GLOBAL TEMPORARY TABLE g (a INT) ON COMMIT PRESERVE ROWS; COMMIT;");
  ok("AINSERT INTO g VALUES (1), (2);");
  ASSERT_EQ(run("2$S2$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  EXPECT_EQ(rowsOf("g"), "0");
  ok("AINSERT INTO g VALUES (3); COMMIT;");
  EXPECT_EQ(rowsOf("g"), "1");
  ASSERT_EQ(run("3$S1"), "00000$msg=SET CONNECTION OK, switched session");
  EXPECT_EQ(rowsOf("g"), "2");
  ok("ACOMMIT;");
  EXPECT_EQ(instances().size(), 2u);
}

// A key of a temporary table holds in every session's instance, each over
// its own rows. ALTER TABLE takes base tables only: a key added to a
// temporary table while sessions have instances is refused (257) before
// anything changes, so no instance goes without the key it would name.
TEST_F(TemporaryTables, KeysHoldInEveryInstanceAndAreNotAddedLater) {
  ok("ACREATE GLOBAL TEMPORARY TABLE g (a INT PRIMARY KEY, b INT) ON COMMIT PRESERVE ROWS; "
     "CREATE LOCAL TEMPORARY TABLE l (a INT, b INT, UNIQUE (b)) ON COMMIT PRESERVE ROWS; COMMIT;");
  ok("AINSERT INTO g VALUES (1, 1), (2, 2); INSERT INTO l VALUES (1, 1), (1, 2); COMMIT;");
  ASSERT_EQ(run("2$S2$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  ok("AINSERT INTO g VALUES (1, 1), (2, 2); INSERT INTO l VALUES (1, 1), (1, 2); COMMIT;");
  for (const char* session : {"3$S1", "3$S2"}) {
    SCOPED_TRACE(session);
    ASSERT_EQ(run(session), "00000$msg=SET CONNECTION OK, switched session");
    for (const char* duplicate : {"INSERT INTO g VALUES (2, 5);", "INSERT INTO l VALUES (7, 2);"}) {
      EXPECT_FALSE(succeeded(run(std::string("A") + duplicate))) << duplicate;
      run("AROLLBACK;");
    }
    for (const char* add : {"ALTER TABLE g ADD UNIQUE (b)", "ALTER TABLE l ADD CONSTRAINT lk PRIMARY KEY (a)",
                            "ALTER TABLE l ADD UNIQUE (a)"}) {
      const std::string refused = run(std::string("A") + add + ";") + run("9");
      EXPECT_NE(refused.find("(257, SE, "), std::string::npos) << add << " → " << refused;
      run("AROLLBACK;");
    }
    // Equal values where no key was made stay allowed.
    ok("AINSERT INTO g VALUES (3, 1); INSERT INTO l VALUES (1, 3); COMMIT;");
    EXPECT_EQ(rowsOf("g"), "3");
    EXPECT_EQ(rowsOf("l"), "3");
  }
}

// The session's end drops its instances: their rows and files go, and the
// other session's instance stays.
TEST_F(TemporaryTables, SessionEndDropsItsInstancesAndTheirFiles) {
  ok("ACREATE GLOBAL TEMPORARY TABLE g (a INT) ON COMMIT PRESERVE ROWS; "
     "CREATE LOCAL TEMPORARY TABLE l (a INT) ON COMMIT PRESERVE ROWS; COMMIT;");
  ok("AINSERT INTO g VALUES (1); INSERT INTO l VALUES (1); COMMIT;");
  ASSERT_EQ(run("2$S2$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  ok("AINSERT INTO g VALUES (2); COMMIT;");
  const std::vector<QVTemporaryInstanceRow> before = instances();
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(run("3$S1"), "00000$msg=SET CONNECTION OK, switched session");
  ASSERT_EQ(run("4$1"), "00000$msg=DISCONNECT OK");
  const std::vector<QVTemporaryInstanceRow> after = instances();
  ASSERT_EQ(after.size(), 1u);
  for (const QVTemporaryInstanceRow& row : before)
    EXPECT_EQ(fileExists(server_->database, row.storage), row.storage == after[0].storage) << row.storage;
  ASSERT_EQ(run("3$S2"), "00000$msg=SET CONNECTION OK, switched session");
  EXPECT_EQ(rowsOf("g"), "1");
}

// Clients on connections of their own, served by their own threads, use
// one table at once: each sees exactly the rows it committed.
class TemporaryTablesServed : public qvsrvtest::AgentServer {};

// The rows "SELECT a FROM table" gives a client, or -1: the header, one
// batch of them all, then the fetch cancelled (every frame up to the
// cancel's reply read, whether a batch frame came or not).
int rowsOf(Client& client, const std::string& table) {
  const std::string header = client.ask("ASELECT a FROM " + table + ";", 60000);
  std::smatch handle;
  if (!std::regex_search(header, handle, std::regex(R"(\$fhandle=(\d+))"))) return -1;
  const std::string line = client.ask("B" + handle[1].str() + "$100000", 60000);
  std::smatch rows;
  const int count = std::regex_search(line, rows, std::regex(R"(\$rows=(\d+))")) ? atoi(rows[1].str().c_str()) : -1;
  if (!client.send("C" + handle[1].str())) return -1;
  for (int frames = 0; frames < 4; frames++)
    if (client.receive(60000).rfind("0000", 0) == 0) return count;
  return -1;
}

TEST_F(TemporaryTablesServed, ConnectionsOnThreadsNeverSeeEachOthersRows) {
  ASSERT_TRUE(startServing());
  const int port = portFromLog();
  const std::string made = runAsSystem(port, "ACREATE GLOBAL TEMPORARY TABLE g (a INT) ON COMMIT PRESERVE ROWS; COMMIT;");
  ASSERT_TRUE(succeeded(made)) << made;
  constexpr int kClients = 4, kRounds = 6;
  struct Outcome {
    std::vector<std::string> wrong;
  };
  const std::vector<Outcome> outcomes = runClients<Outcome>(kClients, port, [](int p, int number, Outcome* out) {
    Client client(p);
    if (!client.loginWithSession(("C" + std::to_string(number)).c_str())) {
      out->wrong.push_back("no session");
      return;
    }
    for (int round = 1; round <= kRounds; round++) {
      const std::string insert = client.ask("AINSERT INTO g VALUES (" + std::to_string(number) + ");", 60000);
      if (!succeeded(insert)) out->wrong.push_back("insert: " + insert + " " + client.ask("9"));
      const int own = rowsOf(client, "g");
      if (own != round) out->wrong.push_back("round " + std::to_string(round) + ": " + std::to_string(own) + " rows");
    }
  });
  for (const Outcome& outcome : outcomes)
    for (const std::string& text : outcome.wrong) ADD_FAILURE() << text;
}

// A server killed while sessions held instances: the next start removes
// the instances and their files, and the table can be used again.
class TemporaryTablesProgram : public qvsrvtest::ProgramServer {
 protected:
  void SetUp() override {
    ProgramServer::SetUp();
    makeExisting();
    ASSERT_TRUE(reopen());
    ASSERT_TRUE(qvsrvtest::storePassword(server_, 0, nullptr, 4, qvsrvtest::kDatabasePassword));
    release();
  }
  std::vector<QVTemporaryInstanceRow> instancesNow() {
    EXPECT_TRUE(reopen());
    QVExecuteContext* c = context();
    std::vector<QVTemporaryInstanceRow> rows = qvexecTemporaryInstances(c);
    endContext(c);
    return rows;
  }
};

TEST_F(TemporaryTablesProgram, InstancesOfKilledSessionsGoAtTheNextStart) {
  const int port = qvsrvtest::freePort();
  // Without a log every commit is in the database file when it is
  // acknowledged, so the instance is there after the kill.
  std::vector<std::string> noLog = options(port);
  noLog.insert(noLog.begin(), "-tlog=no");
  const pid_t server = spawn(noLog);
  ASSERT_TRUE(serving(port)) << log();
  {
    Client client(port);
    ASSERT_TRUE(client.loginWithSession("S1"));
    ASSERT_TRUE(succeeded(client.ask(
        "ACREATE GLOBAL TEMPORARY TABLE g (a INT) ON COMMIT PRESERVE ROWS; COMMIT; INSERT INTO g VALUES (1);", 60000)));
    ASSERT_EQ(kill(server, SIGKILL), 0);
    EXPECT_EQ(waitExit(server, std::chrono::seconds(5)), 128 + SIGKILL);
  }
  const std::vector<QVTemporaryInstanceRow> left = instancesNow();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fileExists(server_->database, left[0].storage));
  release();

  const pid_t again = spawn(noLog);
  ASSERT_TRUE(serving(port)) << log();
  {
    Client client(port);
    ASSERT_TRUE(client.loginWithSession("S1"));
    EXPECT_EQ(rowsOf(client, "g"), 0);
  }
  ASSERT_EQ(kill(again, SIGTERM), 0);
  EXPECT_EQ(waitExit(again, std::chrono::seconds(10)), 0) << log();
  EXPECT_TRUE(instancesNow().empty());
  EXPECT_FALSE(fileExists(server_->database, left[0].storage));
}

}  // namespace
