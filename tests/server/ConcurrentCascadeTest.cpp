// Referential actions from several clients at once: each client builds
// families (a parent, children whose ON DELETE CASCADE key names it, and
// grandchildren below them) and deletes some of them again, while the
// other clients do the same on the same tables. Whatever the lock waits
// refuse, no child or grandchild outlives its parent, and the families
// whose delete committed are gone entirely.
#include <set>
#include <string>
#include <vector>

#include "AgentSupport.h"

namespace {

using qvsrvtest::AgentServer;
using qvsrvtest::Client;

constexpr int kClients = 4;
constexpr int kFamilies = 12;
constexpr int kChildren = 3;

struct Outcome {
  std::set<int> deleted;  // parents whose delete committed
  std::vector<std::string> unexpected;
};

class ConcurrentCascades : public AgentServer {};

void runClient(int port, int number, Outcome* outcome) {
  Client client(port);
  if (!client.login() || client.ask("2$S" + std::to_string(number) + "$_SYSTEM$$").rfind("00000$msg=CONNECT OK", 0)) {
    outcome->unexpected.push_back("no session");
    return;
  }
  for (int family = 0; family < kFamilies; family++) {
    const int parent = number * 1000 + family;
    std::string list = "AINSERT INTO p VALUES (" + std::to_string(parent) + ", 0); ";
    for (int k = 0; k < kChildren; k++) {
      const std::string child = std::to_string(parent * 10 + k);
      list += "INSERT INTO c VALUES (" + child + ", " + std::to_string(parent) + "); INSERT INTO g VALUES (" + child +
              "0, " + child + "); ";
    }
    const std::string made = client.ask(list + "COMMIT;", 60000);
    if (made.find("$rollback") != std::string::npos) continue;  // a lock wait refused it: nothing of it stays
    // Every other family goes again, through its cascading keys.
    if (family % 2 == 1) continue;
    const std::string gone = client.ask("ADELETE FROM p WHERE id = " + std::to_string(parent) + "; COMMIT;", 60000);
    if (gone.rfind("00000", 0) == 0 && gone.find("$rows=1$stmt=DELETE") != std::string::npos)
      outcome->deleted.insert(parent);
    else if (gone.find("$rollback") == std::string::npos)
      outcome->unexpected.push_back("DELETE " + std::to_string(parent) + " -> " + gone);
  }
}

TEST_F(ConcurrentCascades, NoRowOutlivesItsParent) {
  ASSERT_TRUE(startServing());
  const int port = portFromLog();
  const std::string made = runAsSystem(
      port,
      "ACREATE TABLE p (id INT PRIMARY KEY, n INT); "
      "CREATE TABLE c (id INT PRIMARY KEY, p INT REFERENCES p ON DELETE CASCADE); "
      "CREATE TABLE g (id INT PRIMARY KEY, c INT REFERENCES c ON DELETE CASCADE); COMMIT;");
  ASSERT_EQ(made.rfind("00000$time=", 0), 0u) << made;
  const std::vector<Outcome> outcomes = runClients<Outcome>(kClients, port, runClient);

  std::set<int> deleted;
  for (const Outcome& outcome : outcomes) {
    for (const std::string& text : outcome.unexpected) ADD_FAILURE() << text;
    deleted.insert(outcome.deleted.begin(), outcome.deleted.end());
  }
  std::set<int> parents, children;
  for (const auto& [id, n] : committedRows("P")) {
    parents.insert(id);
    EXPECT_EQ(deleted.count(id), 0u) << "parent " << id << " was deleted";
  }
  for (const auto& [id, parent] : committedRows("C")) {
    children.insert(id);
    EXPECT_EQ(parents.count(parent), 1u) << "child " << id << " outlived parent " << parent;
  }
  for (const auto& [id, child] : committedRows("G"))
    EXPECT_EQ(children.count(child), 1u) << "grandchild " << id << " outlived child " << child;
  EXPECT_FALSE(deleted.empty());
}

}  // namespace
