// The checker keeps what catalogue rows say between transactions at READ
// COMMITTED: a definition or privilege another session changes and commits
// is seen by the very next statement of every session, one rolled back is
// never seen, and a session's own uncommitted change is seen by it alone.
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "AgentSupport.h"

namespace {

using qvsrvtest::AgentServer;
using qvsrvtest::Client;
using qvsrvtest::kClerkPassword;

constexpr const char* kReadCommitted = "ASET TRANSACTION ISOLATION LEVEL READ COMMITTED, LOCKING PESSIMISTIC;";

// The first condition number of the latest failure, or 0.
int firstCondition(Client& client) {
  const std::string tuples = client.ask("9");
  const size_t at = tuples.find("((");
  return at == std::string::npos ? 0 : atoi(tuples.c_str() + at + 2);
}

// 0 when the list ran without errors, else its first condition.
int runList(Client& client, const std::string& list) {
  const std::string reply = client.ask(list, 60000);
  if (reply.rfind("00000", 0) != 0 && reply.find("$errors=") == std::string::npos) return -1;
  return reply.find("$errors=") == std::string::npos ? 0 : firstCondition(client);
}

bool session(Client& client, const std::string& frame) {
  return client.login() && client.ask(frame).rfind("00000$msg=CONNECT OK", 0) == 0 &&
         client.ask(kReadCommitted).rfind("00000", 0) == 0;
}

class CatalogueChangesSeen : public AgentServer {};

TEST_F(CatalogueChangesSeen, TheNextStatementSeesWhatAnotherSessionCommitted) {
  ASSERT_TRUE(startServing());
  const int port = portFromLog();
  Client owner(port), clerk(port);
  ASSERT_TRUE(session(owner, "2$OWNER$_SYSTEM$$"));
  ASSERT_TRUE(session(clerk, std::string("2$C$CLERK$") + kClerkPassword + "$"));
  ASSERT_EQ(runList(owner, "ACREATE TABLE s (x INT, y INT); GRANT INSERT ON s TO CLERK; COMMIT;"), 0);

  // The clerk's statements run twice each, so the second one may be served
  // from what the first read; the outcome must be the same.
  const std::string insertXY = "AINSERT INTO \"_SYSTEM\".s (x, y) VALUES (1, 2); COMMIT;";
  const std::string insertZ = "AINSERT INTO \"_SYSTEM\".s (z) VALUES (3); COMMIT;";
  const struct {
    const char* change;  // the owner's list, or null
    int changed;         // its expected outcome
    const std::string* clerkList;
    bool clerkRefused;
  } steps[] = {
      {nullptr, 0, &insertXY, false},
      {nullptr, 0, &insertZ, true},
      // Dropped and made again with other columns.
      {"ADROP TABLE s CASCADE; CREATE TABLE s (z INT); GRANT INSERT ON s TO CLERK; COMMIT;", 0, &insertXY, true},
      {nullptr, 0, &insertZ, false},
      // Rolled back: nothing changes.
      {"ADROP TABLE s CASCADE; CREATE TABLE s (x INT, y INT); GRANT INSERT ON s TO CLERK; ROLLBACK;", 0, &insertZ, false},
      {nullptr, 0, &insertXY, true},
      // A privilege revoked.
      {"AREVOKE INSERT ON s FROM CLERK CASCADE; COMMIT;", 0, &insertZ, true},
      {"AGRANT INSERT ON s TO CLERK; COMMIT;", 0, &insertZ, false},
      {"ADROP TABLE s CASCADE; CREATE TABLE s (x INT, y INT); GRANT INSERT ON s TO CLERK; COMMIT;", 0, &insertXY, false},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(n++);
    if (step.change) EXPECT_EQ(runList(owner, step.change), step.changed) << step.change;
    for (int again = 0; again < 2; again++) {
      const int outcome = runList(clerk, *step.clerkList);
      EXPECT_GE(outcome, 0) << *step.clerkList;
      EXPECT_EQ(outcome != 0, step.clerkRefused) << *step.clerkList << " -> " << outcome;
    }
  }
}

// A session's uncommitted definition is its own: its later statements see
// it, and after its rollback neither it nor the next transaction does.
TEST_F(CatalogueChangesSeen, AnUncommittedDefinitionIsSeenByItsSessionOnly) {
  ASSERT_TRUE(startServing());
  Client owner(portFromLog());
  ASSERT_TRUE(session(owner, "2$OWNER$_SYSTEM$$"));
  ASSERT_EQ(runList(owner, "ACREATE TABLE w (k INT); COMMIT;"), 0);
  ASSERT_EQ(runList(owner, "AINSERT INTO w (k) VALUES (1); COMMIT;"), 0);
  EXPECT_EQ(runList(owner, "ADROP TABLE w CASCADE; CREATE TABLE w (j INT); INSERT INTO w (j) VALUES (1);"), 0);
  EXPECT_NE(runList(owner, "AINSERT INTO w (k) VALUES (2);"), 0) << "its own new definition";
  runList(owner, "AROLLBACK;");
  EXPECT_EQ(runList(owner, "AINSERT INTO w (k) VALUES (3); COMMIT;"), 0) << "the committed definition again";
  EXPECT_NE(runList(owner, "AINSERT INTO w (j) VALUES (4); COMMIT;"), 0);
}

// Sessions on threads insert naming the column of the table's current
// definition while another session drops and makes the table again with
// a new column name. The definition is fixed while a client's list runs
// (a reader-writer lock outside the database), so every insert must
// succeed: a definition served from before the last change would name a
// column that is gone.
TEST_F(CatalogueChangesSeen, SessionsOnThreadsFollowEveryChange) {
  ASSERT_TRUE(startServing());
  const int port = portFromLog();
  Client owner(port);
  ASSERT_TRUE(session(owner, "2$OWNER$_SYSTEM$$"));
  ASSERT_EQ(runList(owner, "ACREATE TABLE g (c0 INT); COMMIT;"), 0);
  constexpr int kClients = 4, kChanges = 8, kInserts = 12;
  std::shared_mutex definition;
  std::mutex gate;  // a waiting change lets no new reader in
  std::atomic<int> generation{0};
  std::atomic<bool> done{false};
  std::vector<std::vector<std::string>> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      Client client(port);
      if (!session(client, "2$T" + std::to_string(c) + "$_SYSTEM$$")) {
        failures[size_t(c)].push_back("no session");
        return;
      }
      for (int i = 0; !done.load() || i < kInserts; i++) {
        { std::lock_guard<std::mutex> pass(gate); }
        std::shared_lock<std::shared_mutex> fixed(definition);
        const std::string list =
            "AINSERT INTO g (c" + std::to_string(generation.load()) + ") VALUES (" + std::to_string(i) + "); COMMIT;";
        const int outcome = runList(client, list);
        if (outcome != 0) failures[size_t(c)].push_back(list + " -> " + std::to_string(outcome));
      }
    });
  }
  for (int g = 1; g <= kChanges; g++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> closed(gate);
    std::unique_lock<std::shared_mutex> changing(definition);
    const std::string list = "ADROP TABLE g CASCADE; CREATE TABLE g (c" + std::to_string(g) + " INT); COMMIT;";
    const int outcome = runList(owner, list);
    EXPECT_EQ(outcome, 0) << list;
    if (outcome != 0) break;
    generation.store(g);
  }
  done.store(true);
  for (std::thread& client : clients) client.join();
  for (const auto& list : failures)
    for (const std::string& failure : list) ADD_FAILURE() << failure;
}

}  // namespace
