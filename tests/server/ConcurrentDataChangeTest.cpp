// Data changes from several clients at once, each served by a connection
// thread of the running server: a key two transactions both insert is
// committed once, a deferred foreign key is checked at each commit against
// what is committed, increments at READ COMMITTED with pessimistic locking
// wait for the row's writer (or are refused as a deadlock) and lose
// nothing, and the rows stored afterwards are exactly those of the
// statement lists answered with success; a client that goes away
// mid-transaction leaves neither locks nor changes.
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "AgentSupport.h"
#include "KSByteOrder.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"

namespace {

using qvsrvtest::AgentServer;
using qvsrvtest::Client;

constexpr int kClients = 4;
constexpr int kRounds = 24;
// Every fourth round a client's child names a parent nobody inserts.
constexpr int kOrphanEvery = 4;
constexpr int kMissingParent = 100000;

// What one client's lists came to.
struct Outcome {
  std::vector<int> committedParents;  // the parent key of each list that committed
  std::vector<int> committedChildren;
  std::map<int, int> failures;  // condition number → lists it failed
  std::vector<std::string> unexpected;
};

class ConcurrentDataChanges : public AgentServer {};

// The first condition number of the latest failure ("9": "((358, EC,
// ...),...)"), or 0.
int firstConditionIn(const std::string& tuples) {
  const size_t at = tuples.find("((");
  return at == std::string::npos ? 0 : atoi(tuples.c_str() + at + 2);
}
int firstCondition(Client& client) { return firstConditionIn(client.ask("9")); }

// Logged in with a _SYSTEM session of that name.
bool connected(Client& client, const std::string& session) {
  return client.login() && client.ask("2$" + session + "$_SYSTEM$$").rfind("00000$msg=CONNECT OK", 0) == 0;
}
// The same, noting a session that could not be had among unexpected.
bool connected(Client& client, const std::string& session, std::vector<std::string>* unexpected) {
  if (connected(client, session)) return true;
  unexpected->push_back("no session");
  return false;
}

void runClient(int port, int number, Outcome* outcome) {
  Client client(port);
  if (!connected(client, "S" + std::to_string(number), &outcome->unexpected)) return;
  for (int round = 0; round < kRounds; round++) {
    const int child = number * 1000 + round;
    const bool orphan = round % kOrphanEvery == kOrphanEvery - 1;
    // Every client inserts the same parent keys; the child comes first, so
    // only the deferred check at COMMIT can accept it.
    const std::string list = orphan ? "AINSERT INTO c VALUES (" + std::to_string(child) + ", " +
                                          std::to_string(kMissingParent + round) + "); COMMIT;"
                                    : "AINSERT INTO c VALUES (" + std::to_string(child) + ", " +
                                          std::to_string(round) + "); INSERT INTO p VALUES (" +
                                          std::to_string(round) + ", " + std::to_string(number) + "); COMMIT;";
    const std::string reply = client.ask(list, 60000);
    const bool failed = reply.find("$rollback") != std::string::npos;
    static const std::regex kBothInserted(R"(~2~00000\$rows=1\$[^~]*~00000\$rows=1\$[^~]*)");
    if (!failed && !orphan && std::regex_match(reply, kBothInserted)) {
      outcome->committedParents.push_back(round);
      outcome->committedChildren.push_back(child);
    } else if (failed) {
      outcome->failures[firstCondition(client)]++;
      if (orphan) outcome->failures[-1]++;  // orphan lists that failed
    } else {
      outcome->unexpected.push_back(list + " -> " + reply);
    }
  }
}

TEST_F(ConcurrentDataChanges, KeysAndDeferredReferencesHoldAcrossClients) {
  ASSERT_TRUE(startServing());
  const int port = portFromLog();
  const std::string made = runAsSystem(
      port,
      "ACREATE TABLE p (id INT PRIMARY KEY, n INT); CREATE TABLE c (id INT PRIMARY KEY, p INT, CONSTRAINT fk "
      "FOREIGN KEY (p) REFERENCES p DEFERRABLE INITIALLY DEFERRED); COMMIT;");
  ASSERT_EQ(made.rfind("00000$time=", 0), 0u) << made;
  const std::vector<Outcome> outcomes = runClients<Outcome>(kClients, port, runClient);

  std::multiset<int> parents, children;
  int orphansRefused = 0;
  for (const Outcome& outcome : outcomes) {
    for (const std::string& text : outcome.unexpected) ADD_FAILURE() << text;
    parents.insert(outcome.committedParents.begin(), outcome.committedParents.end());
    children.insert(outcome.committedChildren.begin(), outcome.committedChildren.end());
    const auto orphans = outcome.failures.find(-1);
    orphansRefused += orphans == outcome.failures.end() ? 0 : orphans->second;
    for (const auto& [condition, count] : outcome.failures)
      if (condition >= 0) {
        // A parent key already committed (358), a deferred parent missing
        // (361), or a lock another client held too long.
        EXPECT_TRUE(condition == 358 || condition == 361 || condition == 380 || condition == 477)
            << condition << " failed " << count << " lists";
      }
  }
  // Every orphan list was refused, and each parent key committed once.
  EXPECT_EQ(orphansRefused, kClients * (kRounds / kOrphanEvery));
  for (int round = 0; round < kRounds; round++) EXPECT_LE(parents.count(round), 1u) << round;
  EXPECT_FALSE(parents.empty());

  // The tables hold what the replies said was committed, nothing else.
  std::multiset<int> storedParents, storedChildren;
  for (const auto& [id, n] : committedRows("P")) storedParents.insert(id);
  for (const auto& [id, parent] : committedRows("C")) {
    storedChildren.insert(id);
    EXPECT_EQ(storedParents.count(parent), 1u) << "child " << id << " names parent " << parent;
  }
  EXPECT_EQ(storedParents, parents);
  EXPECT_EQ(storedChildren, children);
}

// Increments of two shared rows at READ COMMITTED with pessimistic locking,
// set once per connection, the two rows taken in opposite orders by half
// of the clients: an UPDATE waits for the row's writer and then adds to the
// value that writer committed, a wait that would close a cycle is refused
// (380) and the list rolled back, and each row ends equal to the deltas of
// the lists answered with success.
struct Increments {
  std::map<int, int64_t> committed;  // row id → sum of committed deltas
  std::map<int, int> failures;       // condition number → lists it failed
  int lists = 0;
  std::vector<std::string> unexpected;
};

void runIncrements(int port, int number, Increments* outcome) {
  Client client(port);
  if (!connected(client, "I" + std::to_string(number), &outcome->unexpected)) return;
  const std::string set = client.ask("ASET TRANSACTION ISOLATION LEVEL READ COMMITTED, LOCKING PESSIMISTIC;");
  if (set.rfind("00000", 0) != 0) outcome->unexpected.push_back("SET TRANSACTION -> " + set);
  const int first = number % 2 ? 1 : 2, second = 3 - first;
  for (int round = 0; round < kRounds; round++) {
    const int d1 = number * 100 + round, d2 = -number;
    const std::string list = "AUPDATE r SET v = v + " + std::to_string(d1) + " WHERE id = " + std::to_string(first) +
                             "; UPDATE r SET v = v + " + std::to_string(d2) + " WHERE id = " + std::to_string(second) +
                             "; COMMIT;";
    const std::string reply = client.ask(list, 60000);
    outcome->lists++;
    static const std::regex kBothUpdated(R"(~2~00000\$rows=1\$[^~]*~00000\$rows=1\$[^~]*)");
    if (std::regex_match(reply, kBothUpdated)) {
      outcome->committed[first] += d1;
      outcome->committed[second] += d2;
    } else if (reply.find("$errors=") != std::string::npos) {
      outcome->failures[firstCondition(client)]++;
      if (reply.find("$rollback") == std::string::npos) client.ask("AROLLBACK;");
    } else {
      outcome->unexpected.push_back(list + " -> " + reply);
    }
  }
}

TEST_F(ConcurrentDataChanges, ReadCommittedIncrementsWaitForTheWriter) {
  ASSERT_TRUE(startServing());
  const int port = portFromLog();
  const std::string made = runAsSystem(
      port, "ACREATE TABLE r (id INT PRIMARY KEY, v INT); INSERT INTO r VALUES (1, 0); INSERT INTO r VALUES (2, 0); "
            "COMMIT;");
  ASSERT_EQ(made.find("$errors="), std::string::npos) << made;
  const std::vector<Increments> outcomes = runClients<Increments>(kClients, port, runIncrements);
  std::map<int, int64_t> expected{{1, 0}, {2, 0}};
  int committedLists = 0;
  for (const Increments& outcome : outcomes) {
    for (const std::string& text : outcome.unexpected) ADD_FAILURE() << text;
    for (const auto& [id, sum] : outcome.committed) expected[id] += sum;
    int failed = 0;
    for (const auto& [condition, count] : outcome.failures) {
      failed += count;
      EXPECT_EQ(condition, 380) << condition << " failed " << count << " lists";
    }
    committedLists += outcome.lists - failed;
  }
  EXPECT_GT(committedLists, 0);
  std::map<int, int64_t> stored;
  for (const auto& [id, v] : committedRows("R")) stored[id] = v;
  EXPECT_EQ(stored, expected);
}

// A transaction keeps copies of a table's constraint bundle while another
// client drops one of the table's indexes: the drop waits for the
// transaction or commits before its next statement, and either way the
// transaction's later statements check the keys with what the catalogue
// holds then, never with an index gone.
TEST_F(ConcurrentDataChanges, AnIndexDroppedMeanwhileIsNotUsedFromCopies) {
  ASSERT_TRUE(startServing());
  const int port = portFromLog();
  Client a(port), b(port);
  ASSERT_TRUE(a.login() && b.login());
  ASSERT_EQ(a.ask("2$A$_SYSTEM$$").rfind("00000$msg=CONNECT OK", 0), 0u);
  ASSERT_EQ(b.ask("2$B$_SYSTEM$$").rfind("00000$msg=CONNECT OK", 0), 0u);
  const std::string made =
      a.ask("ACREATE TABLE t (a INT PRIMARY KEY, b INT UNIQUE, c INT); CREATE INDEX tc ON t (c, b); COMMIT;");
  ASSERT_EQ(made.rfind("00000$time=", 0), 0u) << made;
  // Warm copies: several statements on t in one open transaction.
  const std::string warm = a.ask("AINSERT INTO t VALUES (1, 1, 1); INSERT INTO t VALUES (2, 2, 2); INSERT INTO "
                                 "t VALUES (3, 3, 3);");
  ASSERT_EQ(warm.find("$rollback"), std::string::npos) << warm;
  std::string dropped;
  std::thread other([&] { dropped = b.ask("ADROP INDEX tc; COMMIT;", 60000); });
  usleep(500000);  // the drop is on its way (waiting, or done)
  const struct {
    const char* list;
    int refused;  // 0: committed
  } lists[] = {
      {"AINSERT INTO t VALUES (4, 4, 4); INSERT INTO t VALUES (5, 3, 3);", 360},
      {"AINSERT INTO t VALUES (6, 6, 6); INSERT INTO t VALUES (6, 7, 7); COMMIT;", 358},
      {"AINSERT INTO t VALUES (7, 7, 7); INSERT INTO t VALUES (8, 8, 8); COMMIT;", 0},
      {"AINSERT INTO t VALUES (9, 7, 7); COMMIT;", 360},
  };
  for (const auto& l : lists) {
    const std::string reply = a.ask(l.list, 60000);
    if (l.refused == 0) {
      EXPECT_EQ(reply.find("$rollback"), std::string::npos) << l.list << " -> " << reply;
    } else {
      EXPECT_NE(reply.find("$rollback"), std::string::npos) << l.list << " -> " << reply;
      EXPECT_EQ(firstCondition(a), l.refused) << l.list;
    }
  }
  other.join();
  EXPECT_EQ(dropped.rfind("00000", 0), 0u) << dropped;
  std::set<int> stored;
  for (const auto& [id, n] : committedRows("T")) stored.insert(id);
  EXPECT_EQ(stored, (std::set<int>{7, 8}));
}

// Two sessions at READ COMMITTED with pessimistic locking each hold the
// row lock the other then asks for: the wait that closes the cycle is refused
// (380). The refused statement, whatever its kind, answers its exception
// alone: no row count and no completion 250 "no row qualified", which read
// as a statement that ran and matched nothing. Its list rolls back whole,
// and the winner's list, no longer waiting, commits.
TEST_F(ConcurrentDataChanges, AStatementRefusedByADeadlockAnswersOnlyItsException) {
  ASSERT_TRUE(startServing());
  const int port = portFromLog();
  const std::string made =
      runAsSystem(port, "ACREATE TABLE d (id INT PRIMARY KEY, v INT); CREATE TABLE e (id INT, v INT); COMMIT;");
  ASSERT_EQ(made.find("$errors="), std::string::npos) << made;
  // Rows %A and %B start at 0. The winner holds %A, the loser %B; then the
  // winner waits for %B while the loser's list reaches for %A.
  const struct {
    const char* kind;
    const char* list;  // the loser's
  } cases[] = {
      {"searched UPDATE", "UPDATE d SET v = v + 100 WHERE id = %A"},
      {"searched UPDATE of a range", "UPDATE d SET v = v + 100 WHERE id >= %A - 1 AND id <= %A"},
      {"searched DELETE", "DELETE FROM d WHERE id = %A"},
      {"INSERT ... SELECT", "INSERT INTO e SELECT id, v FROM d WHERE id = %A"},
      {"SELECT ... INTO", "DECLARE x INTEGER; SELECT v INTO :x FROM d WHERE id = %A"},
      {"SELECT", "SELECT v FROM d WHERE id = %A"},
      {"SELECT read by batches", "SELECT v FROM d WHERE v + 0 >= 0"},
      {"OPEN of a SCROLL cursor", "DECLARE k SCROLL CURSOR FOR SELECT v FROM d WHERE id = %A; OPEN k"},
      {"FETCH of an INSENSITIVE cursor",
       "DECLARE k INSENSITIVE CURSOR FOR SELECT v FROM d WHERE id = %A; OPEN k; FETCH k"},
      {"FETCH of a read-only cursor", "DECLARE k CURSOR FOR SELECT v FROM d WHERE id = %A FOR READ ONLY; OPEN k; FETCH k"},
      // A cursor's FETCH takes the row's lock, so a positioned change is
      // refused there, before it runs.
      {"FETCH for a positioned UPDATE",
       "DECLARE k CURSOR FOR SELECT id, v FROM d WHERE id = %A; OPEN k; FETCH k; "
       "UPDATE d SET v = v + 100 WHERE CURRENT OF k"},
      {"FETCH for a positioned DELETE",
       "DECLARE k CURSOR FOR SELECT id, v FROM d WHERE id = %A; OPEN k; FETCH k; DELETE FROM d WHERE CURRENT OF k"},
  };
  std::map<int, int> expected;
  int first = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    first += 10;
    const int a = first + 1, b = first + 2;
    auto on = [a, b](const char* list) {
      std::string text = std::string("A") + list + ";";
      for (size_t at; (at = text.find('%')) != std::string::npos;)
        text.replace(at, 2, std::to_string(text[at + 1] == 'A' ? a : b));
      return text;
    };
    const std::string rows = runAsSystem(port, on("INSERT INTO d VALUES (%A, 0); INSERT INTO d VALUES (%B, 0); COMMIT"));
    ASSERT_EQ(rows.find("$errors="), std::string::npos) << rows;
    Client winner(port), loser(port);
    ASSERT_TRUE(connected(winner, "W") && connected(loser, "L"));
    for (Client* client : {&winner, &loser})
      ASSERT_EQ(client->ask("ASET TRANSACTION ISOLATION LEVEL READ COMMITTED, LOCKING PESSIMISTIC;").rfind("00000", 0),
                0u);
    ASSERT_EQ(winner.ask(on("UPDATE d SET v = v + 1 WHERE id = %A")).rfind("00000$rows=1", 0), 0u);
    ASSERT_EQ(loser.ask(on("UPDATE d SET v = v + 1 WHERE id = %B")).rfind("00000$rows=1", 0), 0u);
    std::string won;
    std::thread waiting([&] { won = winner.ask(on("UPDATE d SET v = v + 1 WHERE id = %B; COMMIT"), 60000); });
    // The winner waits for the loser before the loser closes the cycle:
    // closed the other way, the winner would be the one refused.
    bool blocked = false;
    for (int tries = 0; tries < 600 && !blocked; tries++) {
      blocked = runAsSystem(port, "AEXTRACT LOCKING;").find("BLOCKED = ROW") != std::string::npos;
      if (!blocked) usleep(50000);
    }
    EXPECT_TRUE(blocked) << "the winner never waited";  // the thread must still be joined
    // Without COMMIT: the list must fail by the refused statement itself.
    std::string lost = loser.ask(on(c.list), 60000);
    // A result set's rows are read batch by batch: the refusal comes there.
    if (lost.find("$rows=-1$") != std::string::npos) lost = loser.ask("B0$100", 60000);
    const std::string conditions = loser.ask("9");
    if (lost.find("$rollback") == std::string::npos) loser.ask("AROLLBACK;");
    waiting.join();

    EXPECT_EQ(lost.rfind("00002$errors=", 0), 0u) << lost;
    EXPECT_NE(lost.find("$rollback"), std::string::npos) << lost;
    EXPECT_EQ(firstConditionIn(conditions), 380) << conditions;
    EXPECT_EQ(conditions.find("(250,"), std::string::npos) << conditions;
    EXPECT_EQ(won.rfind("00000$rows=1$stmt=UPDATE", 0), 0u) << won;
    EXPECT_EQ(won.find("$errors="), std::string::npos) << won;
    expected[a] = expected[b] = 1;  // the winner's increments, none of the loser's
  }
  std::map<int, int> stored;
  for (const auto& [id, v] : committedRows("D")) stored[id] = v;
  EXPECT_EQ(stored, expected);
  EXPECT_TRUE(committedRows("E").empty());
}


// What one inserting client's lists came to.
struct Inserted {
  std::vector<int> keys;
  std::vector<std::string> unexpected;
};

// One client makes, fills and drops tables of its own, and adds and drops
// columns and indexes of a shared table while the others insert into it
// and one counts its rows: each list answers success or a lock refusal,
// and the shared table holds exactly the rows whose lists succeeded.
TEST_F(ConcurrentDataChanges, DefinitionsBesideInserts) {
  ASSERT_TRUE(startServing());
  const int port = portFromLog();
  const std::string made = runAsSystem(port, "ACREATE TABLE t (id INT PRIMARY KEY, n INT); COMMIT;");
  ASSERT_EQ(made.rfind("00000$time=", 0), 0u) << made;
  std::atomic<bool> inserting{true};
  std::vector<std::string> definerUnexpected;
  int definitions = 0;
  std::thread definer([&] {
    Client client(port);
    if (!connected(client, "DEFINER", &definerUnexpected)) return;
    const std::string lists[] = {"ACREATE TABLE x%d (a INT PRIMARY KEY); COMMIT;",
                                 "AINSERT INTO x%d VALUES (1); COMMIT;",
                                 "ACREATE INDEX tn%d ON t (n); COMMIT;",
                                 "AALTER TABLE t ADD COLUMN c%d INT DEFAULT 7; COMMIT;",
                                 "ADROP INDEX tn%d; COMMIT;",
                                 "AALTER TABLE t DROP COLUMN c%d CASCADE; COMMIT;",
                                 "ADROP TABLE x%d CASCADE; COMMIT;"};
    for (int round = 0; inserting || round < 2; round++)
      for (const std::string& list : lists) {
        std::string text = list;
        if (const size_t at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(round));
        // A definition refused for a lock (a deadlock among them) under a
        // loaded machine is tried again, so the round's later lists find it.
        std::string reply;
        for (int attempt = 0; attempt < 20; attempt++) {
          reply = client.ask(text, 60000);
          if (reply.find("$rollback") == std::string::npos) break;
          const int condition = firstCondition(client);
          if (condition != 380 && condition != 379) break;
        }
        if (reply.find("$rollback") != std::string::npos || reply.rfind("00000", 0) != 0)
          definerUnexpected.push_back(text + " -> " + reply);
        definitions++;
      }
  });
  // A reader counts the shared table's rows meanwhile.
  std::vector<std::string> readerUnexpected;
  int counted = 0;
  std::thread reader([&] {
    Client client(port);
    if (!connected(client, "READER", &readerUnexpected)) return;
    while (inserting) {
      const std::string reply = client.ask("ASELECT COUNT(*) FROM t; COMMIT;", 60000);
      const bool refused = reply.find("$rollback") != std::string::npos;
      if (refused ? firstCondition(client) != 380 : reply.rfind("00000$rows=1$", 0) != 0)
        readerUnexpected.push_back("SELECT COUNT(*) -> " + reply);
      counted++;
    }
  });
  const std::vector<Inserted> outcomes = runClients<Inserted>(kClients, port, [](int port, int number, Inserted* out) {
    Client client(port);
    if (!connected(client, "S" + std::to_string(number), &out->unexpected)) return;
    for (int round = 0; round < kRounds; round++) {
      const int key = number * 1000 + round;
      const std::string list = "AINSERT INTO t (id, n) VALUES (" + std::to_string(key) + ", " +
                               std::to_string(number) + "); COMMIT;";
      const std::string reply = client.ask(list, 60000);
      if (reply.rfind("00000$rows=1", 0) == 0) out->keys.push_back(key);
      else if (reply.find("$rollback") == std::string::npos || firstCondition(client) != 380)
        out->unexpected.push_back(list + " -> " + reply);
    }
  });
  inserting = false;
  definer.join();
  reader.join();
  for (const std::string& text : definerUnexpected) ADD_FAILURE() << text;
  for (const std::string& text : readerUnexpected) ADD_FAILURE() << text;
  EXPECT_GT(counted, 0);
  EXPECT_GE(definitions, 8);
  std::multiset<int> acknowledged, stored;
  for (const Inserted& outcome : outcomes) {
    for (const std::string& text : outcome.unexpected) ADD_FAILURE() << text;
    acknowledged.insert(outcome.keys.begin(), outcome.keys.end());
  }
  for (const auto& [id, n] : committedRows("T")) stored.insert(id);
  EXPECT_EQ(stored, acknowledged);
  EXPECT_FALSE(acknowledged.empty());
}

// Random changes over few keys from every client at once (half of them
// locking rows as they go), lists of one to three statements ended by
// COMMIT or ROLLBACK, whatever each is answered:
// a parent table with a CHECK, a child whose foreign key to it refuses
// orphans, and one whose foreign key cascades deletes and key changes of
// its parents. Whatever was refused and rolled back, every committed row
// keeps every rule: keys once, no negative value, no child without its
// parent.
struct RandomChanges {
  int lists = 0;
  int committed = 0;
  std::map<int, int> refusals;  // first condition → lists
  std::vector<std::string> unexpected;
};

void runRandomChanges(int port, int number, RandomChanges* out) {
  Client client(port);
  if (!connected(client, "R" + std::to_string(number), &out->unexpected)) return;
  // Half the clients lock rows as they go, the others check at commit.
  if (number % 2) {
    const std::string set = client.ask(number % 4 == 1
                                           ? "ASET TRANSACTION ISOLATION LEVEL READ COMMITTED, LOCKING PESSIMISTIC;"
                                           : "ASET TRANSACTION ISOLATION LEVEL SERIALIZABLE, LOCKING PESSIMISTIC;");
    if (set.rfind("00000", 0) != 0) out->unexpected.push_back("SET TRANSACTION -> " + set);
  }
  std::mt19937 random(uint32_t(number) * 7919u + 17u);
  auto pick = [&](int n) { return std::to_string(int(random() % uint32_t(n))); };
  const std::function<std::string()> statements[] = {
      [&] { return "INSERT INTO p VALUES (" + pick(12) + ", " + (random() % 8 ? pick(9) : "-1") + ")"; },
      [&] { return "DELETE FROM p WHERE id = " + pick(12); },
      [&] { return "UPDATE p SET id = " + pick(12) + " WHERE id = " + pick(12); },
      [&] { return "UPDATE p SET v = v - 1 WHERE v < " + pick(4); },
      [&] { return "INSERT INTO c VALUES (" + pick(30) + ", " + (random() % 6 ? pick(12) : "NULL") + ")"; },
      [&] { return "UPDATE c SET pid = " + pick(12) + " WHERE id = " + pick(30); },
      [&] { return "DELETE FROM c WHERE pid = " + pick(12); },
      [&] { return "INSERT INTO k VALUES (" + pick(8) + ", " + pick(9) + ")"; },
      [&] { return "DELETE FROM k WHERE a = " + pick(8); },
      [&] { return "UPDATE k SET a = " + pick(8) + " WHERE a = " + pick(8); },
      [&] { return "INSERT INTO r VALUES (" + pick(30) + ", " + pick(8) + ")"; },
  };
  for (int round = 0; round < 40; round++) {
    std::string list = "A";
    for (int n = 1 + int(random() % 3); n > 0; n--) list += statements[random() % std::size(statements)]() + "; ";
    const bool keep = random() % 3 != 0;
    list += keep ? "COMMIT;" : "ROLLBACK;";
    const std::string reply = client.ask(list, 60000);
    out->lists++;
    if (reply.find("$rollback") != std::string::npos) {
      // Refused by a rule or by another client's lock: the list is rolled back.
      out->refusals[firstCondition(client)]++;
    } else if (reply.rfind("00000", 0) == 0 || reply.rfind("00003", 0) == 0 || reply.rfind("~", 0) == 0) {
      out->committed += keep ? 1 : 0;
    } else {
      out->unexpected.push_back(list + " -> " + reply);
    }
  }
}

TEST_F(ConcurrentDataChanges, RandomChangesKeepEveryRule) {
  ASSERT_TRUE(startServing());
  const int port = portFromLog();
  const std::string made = runAsSystem(
      port,
      "ACREATE TABLE p (id INT PRIMARY KEY, v INT CHECK (v >= 0)); CREATE TABLE c (id INT PRIMARY KEY, pid INT "
      "REFERENCES p); CREATE TABLE k (a INT PRIMARY KEY, n INT); CREATE TABLE r (id INT "
      "PRIMARY KEY, a INT REFERENCES k ON DELETE CASCADE ON UPDATE CASCADE); COMMIT;");
  ASSERT_EQ(made.rfind("00000$time=", 0), 0u) << made;
  const std::vector<RandomChanges> outcomes = runClients<RandomChanges>(kClients, port, runRandomChanges);
  int lists = 0, committed = 0;
  for (const RandomChanges& outcome : outcomes) {
    for (const std::string& text : outcome.unexpected) ADD_FAILURE() << text;
    lists += outcome.lists;
    committed += outcome.committed;
  }
  EXPECT_EQ(lists, kClients * 40);
  EXPECT_GT(committed, 0);
  std::set<int> parents, keys;
  for (const auto& [id, v] : committedRows("P")) {
    EXPECT_TRUE(parents.insert(id).second) << "parent " << id << " twice";
    EXPECT_GE(v, -1) << "parent " << id;
    EXPECT_NE(v, -2);
    if (v != -1) EXPECT_GE(v, 0) << "parent " << id;
  }
  for (const auto& [a, n] : committedRows("K")) EXPECT_TRUE(keys.insert(a).second) << "key " << a << " twice";
  std::set<int> children;
  for (const auto& [id, pid] : committedRows("C")) {
    EXPECT_TRUE(children.insert(id).second) << "child " << id << " twice";
    if (pid != -1) EXPECT_EQ(parents.count(pid), 1u) << "child " << id << " names parent " << pid;
  }
  std::set<int> referring;
  for (const auto& [id, a] : committedRows("R")) {
    EXPECT_TRUE(referring.insert(id).second) << "row " << id << " of r twice";
    if (a != -1) EXPECT_EQ(keys.count(a), 1u) << "row " << id << " of r names key " << a;
  }
  std::map<int, int> refusals;
  for (const RandomChanges& outcome : outcomes)
    for (const auto& [condition, count] : outcome.refusals) refusals[condition] += count;
  std::string refused;
  for (const auto& [condition, count] : refusals) refused += " " + std::to_string(condition) + ":" + std::to_string(count);
  printf("%d of %d lists committed (refused, by first condition:%s); rows left: p %zu, c %zu, k %zu, r %zu\n",
         committed, lists, refused.c_str(), parents.size(), children.size(), keys.size(), referring.size());
}

// A client that goes away in the middle of a transaction, holding row
// locks and uncommitted changes, with or without a fetch open: its
// transaction is rolled back, its locks go, and another client's change of
// the same rows goes through; nothing of the vanished client's is stored.
TEST_F(ConcurrentDataChanges, AClientThatVanishesLeavesNoLocksAndNoChanges) {
  ASSERT_TRUE(startServing());
  const int port = portFromLog();
  const std::string made =
      runAsSystem(port, "ACREATE TABLE v (id INT PRIMARY KEY, n INT); INSERT INTO v VALUES (1, 0), (2, 0); COMMIT;");
  ASSERT_EQ(made.find("$errors="), std::string::npos) << made;
  const char* const kLast[] = {"AUPDATE v SET n = n + 100 WHERE id = 2;", "ASELECT id FROM v WHERE n >= 0;"};
  int expected = 0;
  for (const char* last : kLast) {
    SCOPED_TRACE(last);
    {
      Client gone(port);
      ASSERT_TRUE(connected(gone, "G"));
      ASSERT_EQ(gone.ask("ASET TRANSACTION ISOLATION LEVEL READ COMMITTED, LOCKING PESSIMISTIC;").rfind("00000", 0), 0u);
      ASSERT_EQ(gone.ask("AUPDATE v SET n = n + 100 WHERE id = 1;").rfind("00000$rows=1", 0), 0u);
      ASSERT_EQ(gone.ask(last).rfind("00000", 0), 0u);
    }  // closed without a word
    Client other(port);
    ASSERT_TRUE(connected(other, "O"));
    ASSERT_EQ(other.ask("ASET TRANSACTION ISOLATION LEVEL READ COMMITTED, LOCKING PESSIMISTIC;").rfind("00000", 0), 0u);
    const std::string reply = other.ask("AUPDATE v SET n = n + 1 WHERE id >= 1; COMMIT;", 30000);
    EXPECT_EQ(reply.find("$errors="), std::string::npos) << reply;
    EXPECT_NE(reply, "<none>");
    expected++;
  }
  EXPECT_EQ(committedRows("V"), (std::vector<std::pair<int, int>>{{1, expected}, {2, expected}}));
}

}  // namespace
