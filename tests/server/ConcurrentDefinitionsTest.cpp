// Six clients at once send statement lists drawn at random from tables,
// columns, indexes, constraints, domains, procedures, functions, grants,
// temporary tables and data changes over the same few names: _SYSTEM
// sessions with and without auto commit and a CLERK session. Most lists
// fail (a name another client dropped, a lock refused), and each must be
// answered: a reply that never comes or a connection that ends is the
// fault. QV_CONCURRENT_ROUNDS and QV_CONCURRENT_SEED run it longer or
// elsewhere.
#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AgentSupport.h"

namespace {

using qvsrvtest::AgentServer;
using qvsrvtest::Client;

struct Lists {
  std::mt19937_64 rng;
  int pick(int n) { return int(rng() % uint64_t(n)); }
  std::string n(int count) { return std::to_string(pick(count)); }
  std::string table() { return "\"_SYSTEM\".s" + n(3); }
  std::string value() {
    static const char* const kValues[] = {"1", "-1", "0", "2147483647", "NULL", "7", "100"};
    return kValues[pick(7)];
  }
  // A key of the client's own, so that inserts of two clients meet only
  // where the draw makes them.
  std::string key(int client) { return std::to_string(client * 100000 + pick(100000)); }
  std::string statement(int client) {
    switch (pick(31)) {
      case 0: return "CREATE TABLE " + table() + " (id INT PRIMARY KEY, c1 INT, c2 VARCHAR(20), c3 INT)";
      case 1: return "CREATE TABLE " + table() + " (id INT PRIMARY KEY, c1 \"_SYSTEM\".d" + n(2) +
                     ", c2 VARCHAR(20), c3 INT REFERENCES \"_SYSTEM\".s0 ON DELETE CASCADE)";
      case 2: return "DROP TABLE " + table() + (pick(2) ? " CASCADE" : " RESTRICT");
      case 3: return "ALTER TABLE " + table() + " ADD COLUMN c" + std::to_string(4 + pick(2)) + " INT DEFAULT 5";
      case 4: return "ALTER TABLE " + table() + " DROP COLUMN c" + std::to_string(4 + pick(2)) + " CASCADE";
      case 5: return "ALTER TABLE " + table() + " ADD CONSTRAINT k" + n(2) + " UNIQUE (c1)";
      case 6: return "ALTER TABLE " + table() + " DROP CONSTRAINT k" + n(2) + " CASCADE";
      case 7: return "CREATE INDEX i" + n(4) + " ON " + table() + " (c1)";
      case 8: return "CREATE DOMAIN \"_SYSTEM\".d" + n(2) + " AS INT CHECK (VALUE > -5)";
      case 9: return "DROP DOMAIN \"_SYSTEM\".d" + n(2) + " CASCADE";
      case 10: return "CREATE PROCEDURE \"_SYSTEM\".p" + n(3) + " (IN :v INT) BEGIN INSERT INTO " + table() +
                      " (id, c1) VALUES (:v, :v); END";
      case 11: return "DROP PROCEDURE \"_SYSTEM\".p" + n(3) + (pick(2) ? " CASCADE" : " RESTRICT");
      case 12: case 13: return "CALL \"_SYSTEM\".p" + n(3) + "(" + key(client) + ")";
      case 14: return "CREATE FUNCTION \"_SYSTEM\".f" + n(2) + " (IN :v INT) RETURNS INT BEGIN RETURN :v + 1; END";
      case 15: return "DROP FUNCTION \"_SYSTEM\".f" + n(2) + " CASCADE";
      case 16: return "SELECT \"_SYSTEM\".f" + n(2) + "(c1), c2 FROM " + table();
      case 17: return "GRANT SELECT ON " + table() + " TO CLERK";
      case 18: return "REVOKE SELECT ON " + table() + " FROM CLERK CASCADE";
      case 19: return "GRANT EXECUTE ON PROCEDURE \"_SYSTEM\".p" + n(3) + " TO CLERK";
      case 20: return "CREATE LOCAL TEMPORARY TABLE tt" + n(2) + " (a INT) ON COMMIT PRESERVE ROWS";
      case 21: return "INSERT INTO tt" + n(2) + " VALUES (" + value() + ")";
      case 22: return "UPDATE " + table() + " SET c" + std::to_string(1 + pick(3)) + " = " + value() + " WHERE id = " +
                      key(client);
      case 23: return "UPDATE " + table() + " SET c3 = (SELECT MAX(c1) FROM " + table() + ")";
      case 24: return "DELETE FROM " + table() + " WHERE c1 = " + value();
      case 25: return "SELECT COUNT(*), MAX(c1) FROM " + table() + " WHERE c1 > " + value();
      case 26: return "SELECT a.id, b.c1 FROM " + table() + " a JOIN " + table() + " b ON a.id = b.c1";
      case 27: return "DECLARE v INTEGER; EXECUTE IMMEDIATE 'SELECT COUNT(*) FROM " + table() +
                      "' INTO :v; INSERT INTO " + table() + " (id, c1) VALUES (" + key(client) + ", :v)";
      default: return "INSERT INTO " + table() + " (id, c1, c2) VALUES (" + key(client) + ", " + value() + ", 'x')";
    }
  }
};

class ConcurrentDefinitions : public AgentServer {};

TEST_F(ConcurrentDefinitions, EveryListOfSixClientsIsAnswered) {
  ASSERT_TRUE(startServing());
  const int port = portFromLog();
  // kept is named by no list: s0 may be dropped, and made again, by any.
  ASSERT_EQ(runAsSystem(port,
                        "ACREATE TABLE s0 (id INT PRIMARY KEY, c1 INT, c2 VARCHAR(20), c3 INT); CREATE TABLE kept "
                        "(id INT); COMMIT;")
                .rfind("00000", 0),
            0u);
  const char* rounds = std::getenv("QV_CONCURRENT_ROUNDS");
  const char* seed = std::getenv("QV_CONCURRENT_SEED");
  const long count = rounds ? std::atol(rounds) : 400;
  const uint64_t base = seed ? std::strtoull(seed, nullptr, 10) : 1;
  std::vector<std::string> unanswered(6);
  std::vector<std::thread> clients;
  for (int c = 1; c <= 6; ++c)
    clients.emplace_back([&, c] {
      Lists lists{std::mt19937_64(uint64_t(c) * 7919 + base)};
      Client client(port);
      const std::string open = c % 3 == 0 ? "2$C" + std::to_string(c) + "$CLERK$" + qvsrvtest::kClerkPassword + "$"
                               : c % 3 == 1 ? "2$S" + std::to_string(c) + "$_SYSTEM$$"
                                            : "Z$S" + std::to_string(c) + "$_SYSTEM$$op";
      if (!client.login() || client.ask(open).rfind("00000$msg=CONNECT OK", 0) != 0) {
        unanswered[size_t(c - 1)] = "no session";
        return;
      }
      for (long i = 0; i < count; ++i) {
        std::string list = lists.statement(c);
        if (lists.pick(3) == 0) list += "; " + lists.statement(c);
        list += lists.pick(4) ? "; COMMIT;" : "; ROLLBACK;";
        std::string reply = client.ask("A" + list, 60000);
        if (reply.find("$rollback") != std::string::npos) reply = client.ask("9", 60000);
        if (reply == "<closed>" || reply == "<none>") {
          unanswered[size_t(c - 1)] = list + " -> " + reply;
          return;
        }
      }
    });
  for (std::thread& client : clients) client.join();
  for (const std::string& what : unanswered) EXPECT_EQ(what, "");
  // The server still answers a query after all of that.
  EXPECT_EQ(runAsSystem(port, "ASELECT COUNT(*) FROM kept;").rfind("00000$rows=1", 0), 0u);
}

}  // namespace
