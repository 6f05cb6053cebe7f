// Roll-forward at start: a database file put back from a copy taken at an
// earlier transaction is brought up to its transaction log again by the
// next start: to the end, up to a limit, with logging off, not past a
// statement that fails, with progress lines on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AgentSupport.h"
#include "KSByteOrder.h"
#include "ProgramSupport.h"
#include "QVTDatabaseFiles.h"

namespace {

namespace fs = std::filesystem;
using qvsrvtest::Client;

class RollForward : public qvsrvtest::ProgramServer {
 protected:
  void SetUp() override {
    ProgramServer::SetUp();
    makeExisting();
  }
  // Starts the program with the options; true once it serves. A start
  // that ends by itself is waited for.
  bool run(std::vector<std::string> extra = {}) {
    port_ = qvsrvtest::freePort();
    std::vector<std::string> args = options(port_);
    args.insert(args.begin(), extra.begin(), extra.end());
    pid_ = spawn(args);
    return qvtest::WaitUntil([&] {
      KSSecureSocket* client = qvsrvtest::connectClient(port_);
      ksssClose(client);
      int status = 0;
      if (!client && waitpid(pid_, &status, WNOHANG) == pid_) {
        children_.erase(std::find(children_.begin(), children_.end(), pid_));
        pid_ = -1;
        return true;
      }
      return client != nullptr;
    }, std::chrono::seconds(120)) && pid_ > 0;
  }
  // SIGTERM, and its end.
  void end() {
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid_, std::chrono::seconds(60)), 0) << log();
    pid_ = -1;
  }
  std::string logFolder() const { return dir_.file("TransactionLogs/sales"); }
  std::string saved() const { return dir_.file("saved.qv"); }
  std::string savedLog() const { return dir_.file("saved-log"); }

  // Each list in a transaction of its own.
  void commit(const std::vector<std::string>& lists) {
    Client client(port_);
    ASSERT_EQ(client.ask("S"), "00000$sales.qv");
    ASSERT_EQ(client.ask("Z$S1$_SYSTEM$$tester").substr(0, 20), "00000$msg=CONNECT OK");
    for (const std::string& list : lists) {
      const std::string reply = client.ask("A" + list, 120000);
      // One statement's reply, or "~<count>~" and one per statement.
      ASSERT_TRUE(reply.rfind("00000", 0) == 0 || (reply[0] == '~' && reply.find("$errors=") == std::string::npos))
          << list.substr(0, 200) << ": " << reply.substr(0, 300);
    }
  }
  static std::vector<std::string> inserts(const char* table, int from, int to) {
    std::vector<std::string> lists;
    for (int n = from; n <= to; n++) lists.push_back("INSERT INTO " + std::string(table) + " VALUES (" + std::to_string(n) + ");");
    return lists;
  }
  // The database's transaction number, read with the server stopped.
  uint32_t number() {
    EXPECT_TRUE(reopen());
    const uint32_t version = server_ ? qvtCurrentVersion(server_->database) : 0;
    release();
    return version;
  }
  // Tables R and S made by transaction 1, R given 2 to 4 (each its own
  // number), the database file copied at 4; then the lists as 5, 6, ...;
  // the copy put back. The log at its end is kept in savedLog().
  void history(const std::vector<std::string>& after) {
    atFour();
    ASSERT_TRUE(run()) << log();
    commit(after);
    end();
    fs::remove_all(savedLog());
    fs::copy(logFolder(), savedLog(), fs::copy_options::recursive);
    putBack();
  }
  // Tables R and S made by transaction 1, R given 2 to 4; the database
  // file copied at 4.
  void atFour() {
    ASSERT_TRUE(run()) << log();
    commit({"CREATE TABLE R (N INT); CREATE TABLE S (N INT);"});
    commit(inserts("R", 2, 4));
    end();
    ASSERT_EQ(number(), 4u) << log();
    fs::copy_file(path(), saved(), fs::copy_options::overwrite_existing);
  }
  // The copy at 4 and the log as history() left it.
  void putBack() {
    fs::copy_file(saved(), path(), fs::copy_options::overwrite_existing);
    fs::remove_all(logFolder());
    fs::copy(savedLog(), logFolder(), fs::copy_options::recursive);
  }
  // The TABLES row of the _SYSTEM table, or null.
  QVTRow* tablesRow(QVExecuteContext* c, const char* name) {
    QVTRow* schema = qvcatRowByKeyAndName(c, qvcatTableId(c, QVBT_SCHEMATA), server_->defaultCatalogKey, "_SYSTEM");
    QVTRow* row = schema ? qvcatRowByKeyAndName(c, qvcatTableId(c, QVBT_TABLES), qvcatIntColumn(schema, 0), name)
                         : nullptr;
    if (schema) qvtReleaseRow(schema);
    return row;
  }
  // Column 0 of the _SYSTEM table's rows, read with the server stopped.
  std::vector<int> valuesOf(const char* table) {
    std::vector<int> values;
    EXPECT_TRUE(reopen());
    QVExecuteContext* c = context();
    QVTRow* row = tablesRow(c, table);
    QVTTableHandle* handle = row ? qvtOpenTable(transaction_, uint32_t(qvcatIntColumn(row, 7)), 0) : nullptr;
    QVTScan scan{};
    for (QVTRow* r = handle ? qvtFirstRow(&scan, handle) : nullptr; r; r = qvtNextRow(&scan)) {
      uint32_t length = 0;
      const uint8_t* value = qvtGetColumnValue(r, 0, &length);
      values.push_back(value && length == 4 ? int32_t(load_be32(value)) : -1);
      qvtReleaseRow(r);
    }
    if (row) qvtReleaseRow(row);
    endContext(c);
    release();
    std::sort(values.begin(), values.end());
    return values;
  }
  static std::vector<int> range(int from, int to) {
    std::vector<int> values;
    for (int n = from; n <= to; n++) values.push_back(n);
    return values;
  }
  int generations() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(logFolder()))
      if (entry.is_directory() && entry.path().filename().string().rfind("L_", 0) == 0) count++;
    return count;
  }
  int port_ = 0;
  pid_t pid_ = -1;

  size_t count(const std::string& text, size_t from) const {
    const std::string all = log();
    size_t found = 0;
    for (size_t at = all.find(text, from); at != std::string::npos; at = all.find(text, at + 1)) found++;
    return found;
  }
};

TEST_F(RollForward, ReplaysToTheEndOrTheLimit) {
  history(inserts("R", 5, 12));
  const int generationsBefore = generations();
  struct Case {
    const char* what;
    int32_t limit;
    bool loggingOff;
    int last;           // the last transaction replayed
    bool newLogFile;
    const char* after;  // a line after the replay
  };
  const Case cases[] = {
      {"to the end", -1, false, 12, false, "Transaction Log enabled in "},
      {"limit 7", 7, false, 7, true, "Transaction Log enabled in "},
      {"logging off", -1, true, 12, false, "Transaction Log disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    putBack();
    const size_t from = log().size();
    std::vector<std::string> extra;
    // A limit without -restore needs the log kept.
    if (c.limit >= 0) extra = {"-keeptlog", "-rollforward=" + std::to_string(c.limit)};
    if (c.loggingOff) extra.push_back("-tlog=no");
    ASSERT_TRUE(run(extra)) << log().substr(from);
    const std::string lines = log().substr(from);
    EXPECT_NE(lines.find("Synchronizing Database with Transaction Log (from transaction 4)"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("Synchronized Database with Transaction Log (at transaction " + std::to_string(c.last) +
                         ")"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find(c.after), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Transaction Log handling failed"), std::string::npos) << lines;
    if (!c.loggingOff) {
      // What is committed now follows the replayed transactions in the log.
      commit({"INSERT INTO R VALUES (100);"});
      EXPECT_EQ(generations() > generationsBefore, c.newLogFile);
    }
    end();
    std::vector<int> expected = range(2, c.last);
    if (!c.loggingOff) {
      expected.push_back(100);
      // A second start has nothing left to replay.
      const size_t again = log().size();
      ASSERT_TRUE(run()) << log().substr(again);
      end();
      EXPECT_EQ(count("Synchronizing Database", again), 0u) << log().substr(again);
    }
    EXPECT_EQ(valuesOf("R"), expected);
  }
}

// Transaction 7 names a table the put-back copy no longer calls so: its
// first statement fails, the start fails, the database stays at 6.
TEST_F(RollForward, FailedStatementStopsTheStart) {
  history({"INSERT INTO R VALUES (5);", "INSERT INTO R VALUES (6);", "INSERT INTO S VALUES (7);"});
  ASSERT_TRUE(reopen());
  QVExecuteContext* c = context();
  QVTRow* table = tablesRow(c, "S");
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(qvtBeginRowUpdate(table));
  ASSERT_TRUE(qvtSetColumnValue(table, 3, "GONE", 4));
  ASSERT_TRUE(qvtEndRowUpdate(table));
  qvtReleaseRow(table);
  endContext(c, true);
  release();
  const size_t from = log().size();
  EXPECT_FALSE(run());
  const std::string lines = log().substr(from);
  EXPECT_NE(lines.find("Transaction 7 (step 0) failed:\n  INSERT INTO"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Transaction Log handling failed"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Synchronized Database"), std::string::npos) << lines;
  EXPECT_EQ(number(), 6u);
}

// 2,500 statements in one transaction: a progress line at its 1,000th and
// its 2,000th step.
TEST_F(RollForward, ProgressEveryThousandSteps) {
  std::string list;
  for (int n = 0; n < 2500; n++) list += "INSERT INTO S VALUES (" + std::to_string(n) + ");";
  history({list});
  const size_t from = log().size();
  ASSERT_TRUE(run()) << log().substr(from);
  end();
  EXPECT_EQ(count("Executed transaction", from), 2u) << log().substr(from);
  EXPECT_EQ(count("Executed transaction 5 (step 1000)", from), 1u);
  EXPECT_EQ(count("Executed transaction 5 (step 2000)", from), 1u);
  EXPECT_EQ(valuesOf("S").size(), 2500u);
}

// A client commits one-row transactions, 1,000 in all, while the server is
// stopped at random points: killed (SIGKILL), once ended with SIGTERM.
// After every restart each acknowledged row is there exactly once, and no
// other row but the one in flight when the server went. Two stops here,
// QV_DURABILITY_ROUNDS of them when set (20 for the long run).
TEST_F(RollForward, StoppedServerKeepsEveryAcknowledgedRow) {
  const char* given = getenv("QV_DURABILITY_ROUNDS");
  const int rounds = given ? std::max(1, atoi(given)) : 2;
  constexpr int kRows = 1000;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  ASSERT_TRUE(run()) << log();
  commit({"CREATE TABLE D (N INT);"});
  std::set<int> acknowledged, inFlight;
  int next = 0;
  for (int round = 0; round <= rounds && next < kRows; round++) {
    const bool last = round == rounds;
    const int signal = round == 1 ? SIGTERM : SIGKILL;
    // Each stop falls within the round's share of the rows.
    const int share = (kRows - next) / (rounds - round + 1);
    std::atomic<int> sent{0};
    const int at = std::uniform_int_distribution<int>(1, std::max(1, share))(random);
    const pid_t pid = pid_;
    std::thread stopper;
    if (!last) {
      stopper = std::thread([&sent, at, pid, signal] {
        qvtest::WaitUntil([&] { return sent.load() >= at; }, std::chrono::seconds(120));
        kill(pid, signal);
      });
    }
    {
      Client client(port_);
      ASSERT_EQ(client.ask("S"), "00000$sales.qv");
      ASSERT_EQ(client.ask("Z$S1$_SYSTEM$$tester").substr(0, 20), "00000$msg=CONNECT OK");
      for (; next < kRows; next++) {
        sent++;
        const std::string reply = client.ask("AINSERT INTO D VALUES (" + std::to_string(next) + ");", 60000);
        if (reply.rfind("00000", 0) == 0) {
          acknowledged.insert(next);
          continue;
        }
        ASSERT_TRUE(!last && (reply == "<closed>" || reply == "<none>")) << next << ": " << reply;
        inFlight.insert(next++);
        break;
      }
    }
    if (!last) {
      stopper.join();
      const int status = waitExit(pid_, std::chrono::seconds(60));
      EXPECT_EQ(status, signal == SIGKILL ? 128 + SIGKILL : 0) << log();
      pid_ = -1;
      // The restart brings the database up to its log.
      ASSERT_TRUE(run()) << log();
    }
    end();
    const std::vector<int> stored = valuesOf("D");
    std::set<int> seen;
    for (int n : stored) {
      EXPECT_TRUE(seen.insert(n).second) << n << " is stored twice";
      EXPECT_TRUE(acknowledged.count(n) || inFlight.count(n)) << n << " was never sent";
    }
    for (int n : acknowledged) EXPECT_TRUE(seen.count(n)) << n << " was acknowledged and is lost (round " << round << ")";
    if (::testing::Test::HasFailure()) return;
    if (!last) ASSERT_TRUE(run()) << log();
  }
}

}  // namespace
