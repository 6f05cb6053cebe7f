// The EXTRACT statements of the server's state (LOCKING, USAGE,
// TRANSACTION, TRANSACTION LOGS) on a real catalogue and lock table, with
// the server's connections handed over by a fake.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>

#include "ExtractFixture.h"
#include "QVExtractState.h"
#include "KSThread.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTLockListing.h"
#include "QVTTransaction.h"

namespace {

using qvextracttest::Numbers;
using qvextracttest::Reply;

// The service functions are plain function pointers and the fakes ignore their argument, so tests
// hand over data through globals. Each call copies the list as it stands at that moment, so a test
// may change it between statements.
std::vector<QVExtractConnection> gConnections;
void fakeConnections(void*, std::vector<QVExtractConnection>* out) { *out = gConnections; }
std::string fakeInfo(void*) { return "{ HAST = NO; }"; }
// The fixture does not reset these facts, so a test that depends on them must assign a new object
// first.
QVExtractDatabaseFacts gFacts;
void fakeFacts(void*, QVExtractDatabaseFacts* facts) { *facts = gFacts; }

class ExtractStateTest : public qvextracttest::ExtractTest {
 protected:
  ExtractStateTest() {
    // The table is static because its address is handed over and must stay valid after the
    // constructor returns. The destructor withdraws it.
    static const QVExtractServices kServices = {fakeConnections, fakeInfo, fakeFacts, nullptr};
    qvexecSetExtractServices(&kServices);
    gConnections.clear();
  }
  ~ExtractStateTest() override { qvexecSetExtractServices(nullptr); }

  // Builds a connection whose ACID reads as id and id + 100, so id 7 gives "7,107". A null user
  // makes a connection without a session. The quote, the backslash and the ";}" are there because
  // they would break a property list that did not quote them.
  static QVExtractConnection connection(const void* owner, int32_t id, int32_t userKey, const char* user) {
    QVExtractConnection c{};
    c.connection = owner;
    c.id = id;
    c.handle = id + 100;
    c.address = "127.0.0.1";
    c.host = "local\"host";
    c.hasSession = user != nullptr;
    c.userKey = userKey;
    c.user = user ? user : "";
    c.systemUser = "os\\user";
    c.session = "S;}";
    c.transactionInfo = "{ HAST = NO; }";
    return c;
  }

  // Walks from any node, unlike Reply::at, which starts at the root of a reply. A step indexes an
  // array or names a dictionary key, and a path that breaks off gives "<missing>".
  static std::string at(const QVCPList* node, std::initializer_list<const char*> path) {
    for (const char* step : path) {
      if (!node) break;
      node = qvcplIsArray(node) ? qvcplValueAtIndex(node, atoi(step)) : qvcplValueForKey(node, step);
    }
    return node && qvcplIsString(node) ? qvcplString(node) : "<missing>";
  }

  // While body runs, context belongs to BOB's session. Afterwards it is a new _SYSTEM session, so
  // a context pointer saved before the call must not be used again.
  template <typename Body>
  void asBob(Body body) {
    asUser("BOB", body);
  }
};

// A transaction of another connection holds table T and a catalogue table
// and waits for row 17 of T.
TEST_F(ExtractStateTest, LockingShowsTheAwaitedRow) {
  ok("CREATE TABLE t (a INT); COMMIT");
  asBob([] {});  // BOB and his schema made before the other transaction locks anything
  int owner = 0;
  gConnections = {connection(&owner, 7, system_, "_SYSTEM")};
  // The address of owner is also the one given to the connection above. This shared pointer is
  // what lets the listing put the locks of this transaction under connection 7.
  QVTTransaction* other = qvtBeginTransaction(database_, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, &owner);
  ASSERT_NE(other, nullptr);
  QVTRow* table = tableRow("T");
  QVTTableHandle* t = qvtOpenTable(other, uint32_t(qvcatIntColumn(table, 7)), 0);
  qvtReleaseRow(table);
  ASSERT_NE(t, nullptr);
  // Gives the transaction a catalogue lock as well, which plain LOCKING must leave out and LOCKING
  // ALL must show.
  QVTTableHandle* catalogue = qvtOpenTable(other, uint32_t(qvcatTableId(context, QVBT_TRIGGERS)), 0);
  ASSERT_NE(catalogue, nullptr) << qvtErrorCode(other);
  // The wait is written by hand under the mutex that guards it, so no second thread has to block
  // for real. The awaited table is the one already held, which is why T appears twice in the
  // reply.
  pthread_mutex_lock(database_->lockWaitMutex);
  other->lockWaitTable = t->physical;
  other->lockWaitRow = 17;
  other->lockWaitMode = other->mode;
  other->lockWaitDiscipline = other->discipline;
  other->lockWaitKind = 2;
  pthread_mutex_unlock(database_->lockWaitMutex);

  Reply reply = extract("EXTRACT LOCKING");
  const QVCPList* list = reply.list;
  ASSERT_NE(list, nullptr);
  const std::string& shown = reply.text;
  const QVCPList* mine = nullptr;
  // Finds the connection by its ACID, since the reply may list others and its order is not relied
  // on.
  for (int32_t i = 0; i < qvcplCount(list); i++)
    if (at(list, {std::to_string(i).c_str(), "ACID"}) == "7,107") mine = qvcplValueAtIndex(list, i);
  ASSERT_NE(mine, nullptr) << shown;
  EXPECT_EQ(at(mine, {"USER"}), "_SYSTEM");
  EXPECT_EQ(at(mine, {"SESSION"}), "S;}");
  const QVCPList* locks = qvcplValueForKey(mine, "LOCKS");
  ASSERT_EQ(qvcplCount(locks), 2) << shown;  // T held, T awaited; the catalogue table left out
  EXPECT_EQ(at(locks, {"0", "TABLE"}), "t");
  EXPECT_EQ(at(locks, {"0", "SCHEMA"}), "_SYSTEM");
  EXPECT_EQ(at(locks, {"0", "BLOCKED"}), "NO");
  EXPECT_EQ(at(locks, {"1", "BLOCKED"}), "ROW");
  EXPECT_EQ(at(locks, {"1", "INDEX"}), "17");
  EXPECT_EQ(at(locks, {"1", "ACCESS"}), "READ WRITE");
  // The raw text is searched because the parsed list would not show that ROW and 17 are written
  // without quotes and next to each other.
  EXPECT_NE(shown.find("BLOCKED = ROW; INDEX = 17; "), std::string::npos) << shown;

  Reply allReply = extract("EXTRACT LOCKING ALL");
  const QVCPList* all = allReply.list;
  bool catalogueListed = false;
  // The catalogue lock is looked for under every listed connection and recognized by its schema.
  for (int32_t i = 0; i < qvcplCount(all); i++) {
    const QVCPList* locksOfAll = qvcplValueForKey(qvcplValueAtIndex(all, i), "LOCKS");
    for (int32_t l = 0; l < qvcplCount(locksOfAll); l++)
      catalogueListed = catalogueListed || at(locksOfAll, {std::to_string(l).c_str(), "SCHEMA"}) == "DEFINITION_SCHEMA";
  }
  EXPECT_TRUE(catalogueListed) << allReply.text;

  // Another user sees neither the connection nor its locks.
  asBob([&] {
    Reply bobReply = extract("EXTRACT LOCKING ALL");
    const QVCPList* bobs = bobReply.list;
    for (int32_t i = 0; i < qvcplCount(bobs); i++) EXPECT_NE(at(bobs, {std::to_string(i).c_str(), "ACID"}), "7,107");
  });

  // The wait made by hand is taken back under the same mutex before the rollback, so the
  // transaction does not end while still marked as waiting for a table.
  pthread_mutex_lock(database_->lockWaitMutex);
  other->lockWaitTable = nullptr;
  other->lockWaitRow = -1;
  pthread_mutex_unlock(database_->lockWaitMutex);
  qvtRollbackTransaction(other);
}

// Transactions begin, lock and commit on other threads while the listing is
// written: every reply reads back whole.
struct Locker {
  QVTDatabase* database;
  uint32_t table;
  // Both pointers lead to counters on the test's stack that all lockers share, so the test must
  // not return while a thread is running.
  std::atomic<bool>* stop;
  std::atomic<int>* done;
};
void* lockAndCommit(void* argument) {
  auto* locker = static_cast<Locker*>(argument);
  while (!locker->stop->load()) {
    // The locker's own address serves as the owner, so each thread counts as a different
    // connection.
    QVTTransaction* t =
        qvtBeginTransaction(locker->database, 1, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, locker);
    // A transaction that could not begin is tried again. The result of the open is ignored too,
    // because the commit ends the transaction either way.
    if (!t) continue;
    (void)qvtOpenTable(t, locker->table, 0);
    qvtCommitTransaction(t);
  }
  // This is the thread's last use of shared data. Once the test has seen the count, it may let the
  // lockers go.
  ++*locker->done;
  return nullptr;
}

TEST_F(ExtractStateTest, LockingWhileOthersLockAndCommit) {
  ok("CREATE TABLE t (a INT); COMMIT");
  QVTRow* table = tableRow("T");
  const uint32_t storage = uint32_t(qvcatIntColumn(table, 7));
  qvtReleaseRow(table);
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<Locker> lockers(kThreads, Locker{database_, storage, &stop, &done});
  // The threads keep pointers to the vector's elements, so the vector must not grow or shrink from
  // here on.
  for (Locker& locker : lockers) ksthCreate(lockAndCommit, &locker);
  for (int round = 0; round < 40; round++) {
    Reply reply = extract("EXTRACT LOCKING ALL");
    EXPECT_TRUE(reply.list && qvcplIsArray(reply.list)) << reply.text;
    for (int32_t i = 0; reply.list && i < qvcplCount(reply.list); i++)
      EXPECT_NE(qvcplValueForKey(qvcplValueAtIndex(reply.list, i), "LOCKS"), nullptr) << reply.text;
  }
  // The thread handles are not kept, so the test waits for done to reach 4 in place of a join, for
  // at most 60 seconds.
  stop = true;
  ASSERT_TRUE(qvtest::WaitUntil([&] { return done == kThreads; }, std::chrono::seconds(60)));
}

TEST_F(ExtractStateTest, UsageListsConnectionsTheUserMaySee) {
  // Only the addresses of these variables matter: they make three distinct owners.
  int a = 0, b = 0, c = 0;
  gConnections = {connection(&a, 1, QVCAT_NONE, nullptr), connection(&b, 2, system_, "_SYSTEM"),
                  connection(&c, 3, 424242, "BOB")};
  gConnections[1].executing = 1;
  // The statement text holds a quote and a backslash followed by a quote, so it reads back equal
  // only if both are escaped in the reply.
  gConnections[1].sql = "SELECT \"x\\\" FROM t";
  Reply reply = extract("EXTRACT USAGE");
  const QVCPList* list = reply.list;
  ASSERT_EQ(qvcplCount(list), 3) << reply.text;
  // A connection without a session is still listed for _SYSTEM, but the keys that describe a
  // session are left out instead of being empty.
  const QVCPList* bare = qvcplValueAtIndex(list, 0);
  for (const char* key : {"USER", "SESSION", "BUSY", "SYSTEM_USER"}) EXPECT_EQ(qvcplValueForKey(bare, key), nullptr) << key;
  EXPECT_EQ(at(bare, {"tinfo", "HAST"}), "NO") << reply.text;
  EXPECT_EQ(at(bare, {"HOST"}), "local\"host");
  EXPECT_EQ(at(list, {"1", "SQL"}), "SELECT \"x\\\" FROM t");
  EXPECT_EQ(at(list, {"1", "SYSTEM_USER"}), "os\\user");
  EXPECT_EQ(at(list, {"1", "SESSION"}), "S;}");
  EXPECT_EQ(at(list, {"2", "USER"}), "BOB");
}

TEST_F(ExtractStateTest, UsageOfAnotherUserShowsOnlyItsOwn) {
  int a = 0, b = 0;
  gConnections = {connection(&a, 1, system_, "_SYSTEM"), connection(&b, 2, QVCAT_NONE, "BOB")};
  asBob([&] {
    // BOB's key is known only once his session is open, so the placeholder QVCAT_NONE is replaced
    // here, before the statement asks for the list. Connection 1 belongs to _SYSTEM and must then
    // be missing.
    gConnections[1].userKey = qviswSessionUserKey(context);
    Reply reply = extract("EXTRACT USAGE");
    const QVCPList* list = reply.list;
    ASSERT_EQ(qvcplCount(list), 1) << reply.text;
    EXPECT_EQ(at(list, {"0", "ACID"}), "2,102");
  });
}

TEST_F(ExtractStateTest, TransactionLogsCountAndLimit) {
  // No log: an empty dictionary.
  EXPECT_EQ(extract("EXTRACT TRANSACTION LOGS 0").text, "{}");
  // A count no 32-bit integer holds: 230 and no reply.
  for (const char* statement : {"EXTRACT TRANSACTION LOGS 5000000000", "EXTRACT TRANSACTION LOGS 1E12"}) {
    // 5000000000 is above 2147483647, the largest signed 32-bit integer, and 1E12 checks the same
    // limit in exponent notation.
    EXPECT_EQ(run(statement), Numbers{230}) << statement;
    EXPECT_TRUE(last_.replies.empty()) << statement;
  }

  qvtest::TempDir logs;
  ASSERT_TRUE(qvtStartTransactionLogging(database_, "host", logs.path().c_str(), "sales", "Quernvale"));
  // Starting the log makes the first file and each of the four rounds adds one, so five exist at
  // the end. A request for 2 is cut to two entries, while 0 sets no limit and reports all 5.
  for (int i = 0; i < 4; i++) {
    ok("CREATE TABLE t" + std::to_string(i) + " (a INT); COMMIT");
    ASSERT_TRUE(qvtNewLogFile(database_));
  }
  Reply two = extract("EXTRACT TRANSACTION LOGS 2");
  EXPECT_EQ(two.at({"ACTUAL"}), "2") << two.text;
  EXPECT_EQ(two.at({"REQUESTED"}), "2");
  EXPECT_EQ(qvextracttest::entries(two.node({"STATS"})), 2);
  Reply all = extract("EXTRACT TRANSACTION LOGS 0");
  EXPECT_EQ(all.at({"ACTUAL"}), "5") << all.text;
  // Logging must stop before logs goes out of scope, since the log files are in that temporary
  // folder.
  qvtStopTransactionLogging(database_);
}

TEST_F(ExtractStateTest, TransactionIsTheConnectionsInformation) {
  // The reply is the text returned by fakeInfo, read back as a dictionary.
  Reply info = extract("EXTRACT TRANSACTION");
  EXPECT_EQ(info.at({"HAST"}), "NO") << info.text;
}

TEST_F(ExtractStateTest, DatabaseQuotesWhatItIsGiven) {
  gFacts = QVExtractDatabaseFacts{};
  gFacts.path = "/nowhere/sa\"les.qv";
  gFacts.name = "sa\"les.qv";
  gFacts.catalog = "SALES";
  // A maximum of -1 leaves CONNECTION MAX out of the reply, while the 12 set further down makes it
  // appear.
  gFacts.connectionMax = -1;
  gFacts.arguments = {"Quernvale", "-d", "a\"b\\c"};
  Reply plain = extract("EXTRACT DATABASE");
  ASSERT_NE(plain.list, nullptr);
  // The argument a"b\c must be written with both special characters escaped. The raw text shows
  // the escaping, and the next check shows that it reads back unchanged.
  EXPECT_NE(plain.text.find("\"a\\\"b\\\\c\""), std::string::npos) << plain.text;  // "a\"b\\c"
  EXPECT_EQ(plain.at({"ARGV", "2"}), "a\"b\\c");
  EXPECT_EQ(plain.at({"ARGC"}), "3");
  EXPECT_EQ(plain.at({"DB FILE"}), "/nowhere/sa\"les.qv");
  EXPECT_EQ(plain.at({"DB SIZE"}), "0");
  EXPECT_EQ(plain.at({"MODE"}), "STANDALONE");
  EXPECT_EQ(plain.at({"QV VERSION"}), "4.1.15");
  EXPECT_EQ(plain.at({"IO SYSTEM", "RDD CACHE", "DRIVER ENABLED"}), "NO") << plain.text;
  for (const char* absent : {"SQL LOG FILE", "CONNECTION MAX"}) EXPECT_EQ(plain.node({absent}), nullptr) << absent;
  // Turning the SQL log on adds the file name, which is the database path with .sql appended.
  gFacts.logSQL = 1;
  gFacts.connectionMax = 12;
  Reply logged = extract("EXTRACT DATABASE");
  EXPECT_EQ(logged.at({"SQL LOG FILE"}), "/nowhere/sa\"les.qv.sql") << logged.text;
  EXPECT_EQ(logged.at({"CONNECTION MAX"}), "12");
  EXPECT_EQ(logged.at({"LOG SQL"}), "YES");
}

}  // namespace
