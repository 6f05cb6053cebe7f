// Roll-forward at start: a database file put back from a copy taken at an
// earlier transaction is brought up to its transaction log again by the
// next start: to the end, up to a limit, with logging off, not past a
// statement that fails, with progress lines on the way, across a
// transaction number set on purpose, and never silently short of the
// log's end.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AgentSupport.h"
#include "KSByteOrder.h"
#include "ProgramSupport.h"
#include "QVCommonAlloc.h"
#include "QVDecimal.h"
#include "QVTBlobs.h"
#include "QVTDatabaseFiles.h"
#include "QVTTableAttributes.h"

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
          << list.substr(0, 200) << ": " << reply.substr(0, 300) << " " << client.ask("9");
    }
  }
  // The transaction number set as _SYSTEM sets it (SET VERSION).
  void setVersion(uint32_t number) {
    Client client(port_);
    ASSERT_EQ(client.ask("S"), "00000$sales.qv");
    ASSERT_EQ(client.ask("Z$S1$_SYSTEM$$tester").substr(0, 20), "00000$msg=CONNECT OK");
    ASSERT_EQ(client.ask("U" + std::to_string(number)), "00000$tversion=" + std::to_string(number));
  }
  static std::vector<std::string> inserts(const char* table, int from, int to) {
    std::vector<std::string> lists;
    for (int n = from; n <= to; n++)
      lists.push_back("INSERT INTO " + std::string(table) + " VALUES (" + std::to_string(n) + ");");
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
  // Each row of the _SYSTEM table as the bytes of its columns (a large
  // object's column as the object's bytes: its reference names a file of
  // this database only), sorted; read with the server stopped.
  std::vector<std::vector<std::string>> images(const char* table, uint32_t columns, uint32_t objectColumn = ~0u) {
    std::vector<std::vector<std::string>> rows;
    EXPECT_TRUE(reopen());
    QVExecuteContext* c = context();
    QVTRow* row = tablesRow(c, table);
    QVTTableHandle* handle = row ? qvtOpenTable(transaction_, uint32_t(qvcatIntColumn(row, 7)), 0) : nullptr;
    QVTScan scan{};
    for (QVTRow* r = handle ? qvtFirstRow(&scan, handle) : nullptr; r; r = qvtNextRow(&scan)) {
      std::vector<std::string> image;
      for (uint32_t i = 0; i < columns; i++) {
        uint32_t length = 0;
        const uint8_t* value = qvtGetColumnValue(r, i, &length);
        if (!value) {
          image.emplace_back("NULL");
        } else if (i == objectColumn && length == sizeof(QVTBlobRef)) {
          QVTBlobRef reference;
          memcpy(reference.bytes, value, sizeof reference.bytes);
          uint8_t* bytes = qvtReadBlob(transaction_, &reference);
          image.emplace_back(reinterpret_cast<const char*>(bytes), bytes ? qvtBlobRefLength(&reference) : 0);
          free(bytes);
        } else {
          image.emplace_back(reinterpret_cast<const char*>(value), length);
        }
      }
      rows.push_back(image);
      qvtReleaseRow(r);
    }
    if (row) qvtReleaseRow(row);
    endContext(c);
    release();
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // Column 0 of the _SYSTEM table's rows as integers.
  std::vector<int> valuesOf(const char* table) {
    std::vector<int> values;
    for (const auto& image : images(table, 1))
      values.push_back(image[0].size() == 4 ? int32_t(load_be32(reinterpret_cast<const uint8_t*>(image[0].data())))
                                            : -1);
    std::sort(values.begin(), values.end());
    return values;
  }
  // The unique-number counter of the _SYSTEM table, read with the server
  // stopped; 0 without the table.
  uint32_t counter(const char* table) {
    EXPECT_TRUE(reopen());
    QVExecuteContext* c = context();
    QVTRow* row = tablesRow(c, table);
    QVTTableHandle* handle = row ? qvtOpenTable(transaction_, uint32_t(qvcatIntColumn(row, 7)), 0) : nullptr;
    const uint32_t value = handle ? qvtUniqueNumber(handle) : 0;
    if (row) qvtReleaseRow(row);
    endContext(c);
    release();
    return value;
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
// first statement fails, the start fails, the database stays at 6. The
// statement is logged with its line ends written \n.
TEST_F(RollForward, FailedStatementStopsTheStart) {
  history({"INSERT INTO R VALUES (5);", "INSERT INTO R VALUES (6);",
           "INSERT INTO S SELECT N FROM R WHERE N = 5 AND 'x\nFORGED line' <> '';"});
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
  EXPECT_NE(lines.find("'x\\nFORGED line'"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("\nFORGED"), std::string::npos) << lines;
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

// The replay writes what the original statements wrote: numbers drawn by
// a DEFAULT UNIQUE, the clock read by a default, decimals, approximate
// numbers, texts with quotes, a large object with a NUL byte, rows whose
// key an UPDATE changed, a DELETE, and a table whose name holds a quote.
TEST_F(RollForward, ReplayedRowsEqualTheOriginals) {
  const std::string object = std::string("#<00,3,@'B0000000000000000000000F'>a\0b ", 39);
  atFour();
  ASSERT_TRUE(run()) << log();
  commit({"CREATE TABLE V (K INT PRIMARY KEY, U INT DEFAULT UNIQUE, "
          "T TIMESTAMP WITH TIME ZONE DEFAULT CURRENT_TIMESTAMP, C VARCHAR(20), D DECIMAL(10, 2), "
          "F DOUBLE PRECISION, B BLOB); CREATE TABLE \"Q\"\"T\" (A INT);",
          "INSERT INTO V (K, C, D, F) VALUES (1, 'O''Brien', 12.50, 1.5E10), (2, '\"x\"', -0.01, -2.5E-3), "
          "(3, NULL, NULL, NULL), (4, '', 99999999.99, 0);",
          object + "INSERT INTO V (K, B) VALUES (5, @'B0000000000000000000000F');",
          "UPDATE V SET K = K + 10, C = 'moved' WHERE K < 3;", "DELETE FROM V WHERE K = 3;",
          "INSERT INTO \"Q\"\"T\" VALUES (7);"});
  end();
  // The clock's value is stored as the clock gives it, a literal's value
  // normalized (20 as 2E1): the column is compared as its value and zone.
  const auto asValues = [](std::vector<std::vector<std::string>> rows) {
    for (auto& row : rows) {
      uint8_t image[QVDecImageSize] = {};
      memcpy(image, row[2].data(), std::min(row[2].size(), sizeof image));
      QVDecimal time;
      qvdecFromBytes(&time, image);
      char* digits = qvdecConvertToString(&time);
      row[2] = std::string(digits ? digits : "?") + " zone " +
               std::to_string(time.flags & (QVDecZonePresentBit | QVDecDisplacementSignBit | QVDecDisplacementMask));
      QVCommonFree(digits);
    }
    return rows;
  };
  const auto original = asValues(images("V", 7, 6));
  const auto quoted = images("Q\"T", 1);
  ASSERT_EQ(original.size(), 4u);
  ASSERT_EQ(quoted.size(), 1u);
  fs::copy_file(saved(), path(), fs::copy_options::overwrite_existing);
  const size_t from = log().size();
  ASSERT_TRUE(run()) << log().substr(from);
  end();
  EXPECT_NE(log().find("Synchronized Database with Transaction Log (at transaction 10)", from), std::string::npos)
      << log().substr(from);
  EXPECT_EQ(asValues(images("V", 7, 6)), original);
  EXPECT_EQ(images("Q\"T", 1), quoted);
}

// Changes that read a session's temporary table, rolled forward onto the
// copy, give the same rows: a keyed table's are logged row by row by the
// keys the rows had before, a keyless table's are refused while the log is
// kept (no text could name their rows), so the rows left are those the
// replay makes.
TEST_F(RollForward, ChangesReadingATemporaryTableReplayTheSame) {
  atFour();
  ASSERT_TRUE(run()) << log();
  {
    Client client(port_);
    ASSERT_EQ(client.ask("S"), "00000$sales.qv");
    ASSERT_EQ(client.ask("Z$S1$_SYSTEM$$tester").substr(0, 20), "00000$msg=CONNECT OK");
    struct Step {
      const char* list;
      bool refused;
    };
    const Step steps[] = {
        {"CREATE TABLE K (ID INT PRIMARY KEY, V INT); CREATE TABLE N (A INT, B INT); "
         "CREATE GLOBAL TEMPORARY TABLE G (A INT) ON COMMIT PRESERVE ROWS;",
         false},
        {"INSERT INTO K VALUES (1, 0), (2, 0), (3, 0); INSERT INTO N VALUES (1, 0), (2, 0), (2, 0), (3, 0);", false},
        {"INSERT INTO G VALUES (2), (3);", false},
        {"UPDATE K SET V = ID * 10, ID = ID + 100 WHERE ID IN (SELECT A FROM G);", false},
        {"DELETE FROM K WHERE ID IN (SELECT A + 100 FROM G WHERE A > 2);", false},
        {"UPDATE N SET B = 1 WHERE A IN (SELECT A FROM G);", true},
        {"DELETE FROM N WHERE A IN (SELECT A FROM G);", true},
        {"UPDATE N SET B = 5 WHERE A = 1;", false},
    };
    for (const Step& step : steps) {
      const std::string reply = client.ask(std::string("A") + step.list, 120000);
      const bool done = reply.rfind("00000", 0) == 0 || (reply[0] == '~' && reply.find("$errors=") == std::string::npos);
      EXPECT_EQ(done, !step.refused) << step.list << ": " << reply.substr(0, 300);
    }
  }
  end();
  const auto keyed = images("K", 2);
  const auto keyless = images("N", 2);
  ASSERT_EQ(keyed.size(), 2u);
  ASSERT_EQ(keyless.size(), 4u);
  fs::copy_file(saved(), path(), fs::copy_options::overwrite_existing);
  const size_t from = log().size();
  ASSERT_TRUE(run()) << log().substr(from);
  end();
  EXPECT_EQ(images("K", 2), keyed) << log().substr(from);
  EXPECT_EQ(images("N", 2), keyless) << log().substr(from);
}

// SELECT UNIQUE is logged as the counter it left (SET UNIQUE ... FOR
// REPLICATION): that text replays, and rolled forward from a copy whose
// counter lies behind, the table's counter comes out where the draws left
// it, so the next number drawn is the same.
TEST_F(RollForward, ReplayedSelectUniqueLeavesTheSameCounter) {
  atFour();
  ASSERT_TRUE(run()) << log();
  commit({"SELECT UNIQUE FROM R; SELECT UNIQUE FROM R; COMMIT;"});
  end();
  const uint32_t drawn = counter("R");
  EXPECT_EQ(drawn, 1000001u);
  fs::copy_file(saved(), path(), fs::copy_options::overwrite_existing);
  EXPECT_LT(counter("R"), drawn);
  const size_t from = log().size();
  ASSERT_TRUE(run()) << log().substr(from);
  end();
  EXPECT_NE(log().find("Synchronized Database with Transaction Log (at transaction 5)", from), std::string::npos)
      << log().substr(from);
  EXPECT_EQ(counter("R"), drawn) << log().substr(from);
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
    for (int n : acknowledged)
      EXPECT_TRUE(seen.count(n)) << n << " was acknowledged and is lost (round " << round << ")";
    if (::testing::Test::HasFailure()) return;
    if (!last) ASSERT_TRUE(run()) << log();
  }
}

// A file-size limit reached under the running server (a quota, a shell's
// ulimit): writes past it answer EFBIG, as a full disk answers ENOSPC, and
// the process is not ended by SIGXFSZ. The insert that meets it is refused
// and the server goes on answering; a write lost after the commit's steps
// fails the database until it is opened again. Killed and restarted, it
// starts (what the device holds is the last durable description, rolled
// forward through the log), holds every acknowledged row, and commits
// again. The refused insert may be there too: when its log record was
// already durable its outcome is unknown to the client.
TEST_F(RollForward, AFileSizeLimitRefusesCommitsAndLosesNoAcknowledgedOne) {
  struct Case {
    const char* table;
    std::vector<std::string> options;
  };
  // The server's caching driver (its device writes behind the commits),
  // the plain driver (-rdd: every write made by the commit itself), and no
  // log (each commit's description synced before it is reported).
  const Case cases[] = {{"F", {}}, {"G", {"-rdd"}}, {"H", {"-tlog=no"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string table = c.table;
    ASSERT_TRUE(run(c.options)) << log();
    commit({"CREATE TABLE " + table + " (N INT, S VARCHAR(2000));"});
    uint64_t largest = 0;
    for (const char* folder : {"Databases", "TransactionLogs"})
      for (const auto& entry : fs::recursive_directory_iterator(dir_.file(folder)))
        if (entry.is_regular_file()) largest = std::max<uint64_t>(largest, entry.file_size());
    const rlimit limit{rlim_t(largest + (1u << 20)), RLIM_INFINITY};
    ASSERT_EQ(prlimit(pid_, RLIMIT_FSIZE, &limit, nullptr), 0);
    std::vector<int> acknowledged;
    int refused = -1;
    const std::string text(1900, 'x');
    {
      Client client(port_);
      ASSERT_EQ(client.ask("S"), "00000$sales.qv");
      ASSERT_EQ(client.ask("Z$S1$_SYSTEM$$tester").substr(0, 20), "00000$msg=CONNECT OK");
      for (int n = 0; n < 1500 && refused < 0; n++) {
        const std::string reply =
            client.ask("AINSERT INTO " + table + " VALUES (" + std::to_string(n) + ", '" + text + "');", 60000);
        ASSERT_TRUE(reply.rfind("00000", 0) == 0 || reply.find("$errors=") != std::string::npos)
            << n << ": " << reply << "\n" << qvsrvtest::readFile(dir_.file("out0"));
        if (reply.rfind("00000", 0) == 0) acknowledged.push_back(n);
        else refused = n;
      }
      ASSERT_GE(refused, 0) << "no insert met the limit";
      const std::string errors = client.ask("9");
      EXPECT_TRUE(errors.find("(590,") != std::string::npos || errors.find("(591,") != std::string::npos) << errors;
      // The server still answers.
      EXPECT_NE(client.ask("ADELETE FROM " + table + " WHERE N < 0;").find("$"), std::string::npos);
    }
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    EXPECT_EQ(waitExit(pid_, std::chrono::seconds(60)), 128 + SIGKILL);
    pid_ = -1;
    ASSERT_TRUE(run(c.options)) << log() << qvsrvtest::readFile(dir_.file("out0"));
    commit({"INSERT INTO " + table + " VALUES (-1, 'after');"});
    end();
    std::vector<int> expected = acknowledged;
    expected.insert(expected.begin(), -1);
    std::vector<int> stored = valuesOf(c.table);
    stored.erase(std::remove(stored.begin(), stored.end(), refused), stored.end());
    EXPECT_EQ(stored, expected);
  }
}

// The transaction number set on purpose while the log runs (SET VERSION),
// or by -transaction at a start where the log ended with the database: the
// log links across the jump, and the copy at 4 rolled forward takes the
// same number and replays what followed it. Set while logging was off, the
// number is not where the log ended: the break is recorded, and rolling
// the copy forward stops at it and refuses the start, naming what it
// cannot reach, until a limit accepts the end reached.
TEST_F(RollForward, NumberSetOnPurposeIsFollowedAndABreakIsNamed) {
  enum How { kWhileServing, kAtStart, kWhileLoggingOff };
  const struct Case {
    const char* what;
    How how;
  } cases[] = {{"SET VERSION while serving", kWhileServing},
               {"-transaction at start", kAtStart},
               {"SET VERSION while logging was off", kWhileLoggingOff}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != cases) {
      fs::remove(path());
      fs::remove_all(logFolder());
      makeExisting();
    }
    atFour();
    ASSERT_TRUE(run()) << log();
    commit(inserts("R", 5, 6));
    if (c.how == kWhileServing) setVersion(20);
    if (c.how != kWhileServing) {
      end();
      const size_t from = log().size();
      ASSERT_TRUE(run(c.how == kAtStart ? std::vector<std::string>{"-transaction=20"}
                                        : std::vector<std::string>{"-tlog=no"}))
          << log().substr(from);
      if (c.how == kWhileLoggingOff) {
        setVersion(20);
        end();
        ASSERT_TRUE(run()) << log().substr(from);
        EXPECT_NE(log().find("Transaction Log break recorded (database at transaction 20)", from), std::string::npos)
            << log().substr(from);
      } else {
        EXPECT_NE(log().find("Transaction Log linked to transaction number 20 (after transaction 6)", from),
                  std::string::npos)
            << log().substr(from);
      }
    }
    commit(inserts("R", 7, 8));
    end();
    EXPECT_EQ(number(), 22u);
    fs::remove_all(savedLog());
    fs::copy(logFolder(), savedLog(), fs::copy_options::recursive);
    putBack();

    size_t from = log().size();
    if (c.how == kWhileLoggingOff) {
      EXPECT_FALSE(run()) << log().substr(from);
      const std::string lines = log().substr(from);
      EXPECT_NE(lines.find("Transaction Log breaks after transaction 6: "), std::string::npos) << lines;
      EXPECT_NE(lines.find(" holds transactions up to 22 that were not replayed"), std::string::npos) << lines;
      EXPECT_NE(lines.find("Transaction Log handling failed"), std::string::npos) << lines;
      EXPECT_EQ(number(), 6u);
      // Told where to stop, the start goes on without them.
      from = log().size();
      ASSERT_TRUE(run({"-keeptlog", "-rollforward=6"})) << log().substr(from);
      end();
      EXPECT_EQ(valuesOf("R"), range(2, 6));
      continue;
    }
    ASSERT_TRUE(run()) << log().substr(from);
    end();
    const std::string lines = log().substr(from);
    EXPECT_NE(lines.find("Transaction number set to 20 (after transaction 6)"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Synchronized Database with Transaction Log (at transaction 22)"), std::string::npos)
        << lines;
    EXPECT_EQ(valuesOf("R"), range(2, 8));
    EXPECT_EQ(number(), 22u);
  }
}

// The number set as the last thing before the server stopped: the copy at
// 4 rolled forward ends at 6 with the jump after it, takes the number too,
// and its next commits follow the jump, so the log stays one chain that
// the copy rolls forward through again.
TEST_F(RollForward, JumpAtTheLogsEndIsTakenToo) {
  atFour();
  ASSERT_TRUE(run()) << log();
  commit(inserts("R", 5, 6));
  setVersion(20);
  end();
  fs::remove_all(savedLog());
  fs::copy(logFolder(), savedLog(), fs::copy_options::recursive);
  putBack();
  size_t from = log().size();
  ASSERT_TRUE(run()) << log().substr(from);
  commit(inserts("R", 7, 8));
  end();
  EXPECT_NE(log().find("Transaction number set to 20 (after transaction 6)", from), std::string::npos)
      << log().substr(from);
  EXPECT_EQ(number(), 22u);
  fs::remove_all(savedLog());
  fs::copy(logFolder(), savedLog(), fs::copy_options::recursive);
  putBack();
  from = log().size();
  ASSERT_TRUE(run()) << log().substr(from);
  end();
  EXPECT_NE(log().find("Synchronized Database with Transaction Log (at transaction 22)", from), std::string::npos)
      << log().substr(from);
  EXPECT_EQ(valuesOf("R"), range(2, 8));
}

// Eight clients each add one to a shared counter and record, in the same
// transaction, the value they made: the committed transactions are a chain
// whose order only the counter's row lock decides. The server is killed
// in the middle; the restart replays what the last written description
// lacks. Every acknowledged transaction is in the chain, no refused one is,
// the chain has no gap or double, and a copy taken before the load and
// rolled forward through the whole log gives the very same rows: the log
// holds the commits in the order they were made, not the order their
// threads reached it.
TEST_F(RollForward, ConcurrentCommitsReplayInTheOrderTheyWereMade) {
  constexpr int kClients = 8;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  ASSERT_TRUE(run()) << log();
  commit({"CREATE TABLE C (V INT); CREATE TABLE H (T INT, V INT);", "INSERT INTO C VALUES (0);"});
  end();
  fs::copy_file(path(), saved(), fs::copy_options::overwrite_existing);
  ASSERT_TRUE(run()) << log();

  std::mutex mutex;
  std::set<int> acknowledged, refused;
  std::atomic<int> committed{0};
  std::atomic<bool> stop{false};
  const int killAt = 150 + int(seed % 150);
  std::vector<std::thread> clients;
  for (int n = 0; n < kClients; n++) {
    clients.emplace_back([&, n] {
      Client client(port_);
      if (client.ask("S") != "00000$sales.qv" ||
          client.ask("Z$S1$_SYSTEM$$tester").rfind("00000$msg=CONNECT OK", 0) != 0)
        return;
      // Three isolation settings; a list refused for a conflict must leave
      // nothing behind.
      const char* const kSettings[] = {nullptr, "ASET TRANSACTION ISOLATION LEVEL READ COMMITTED, LOCKING PESSIMISTIC;",
                                       "ASET TRANSACTION ISOLATION LEVEL SERIALIZABLE;"};
      if (const char* setting = kSettings[n % 3]; setting && client.ask(setting).rfind("00000", 0) != 0) return;
      for (int t = n; !stop.load(); t += kClients) {
        const std::string reply = client.ask(
            "AUPDATE C SET V = V + 1; INSERT INTO H SELECT " + std::to_string(t) + ", V FROM C;", 60000);
        if (reply == "<closed>" || reply == "<none>") return;  // in flight when the server went
        const bool ok = reply[0] == '~' && reply.find("$errors=") == std::string::npos;
        std::lock_guard<std::mutex> guard(mutex);
        (ok ? acknowledged : refused).insert(t);
        if (ok) committed++;
      }
    });
  }
  qvtest::WaitUntil([&] { return committed.load() >= killAt; }, std::chrono::seconds(120));
  const int killed = kill(pid_, SIGKILL);
  stop = true;
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(killed, 0);
  EXPECT_EQ(waitExit(pid_, std::chrono::seconds(60)), 128 + SIGKILL) << log();
  pid_ = -1;
  ASSERT_GE(committed.load(), killAt);

  ASSERT_TRUE(run()) << log();
  end();
  const auto chain = images("H", 2);
  const auto counter = valuesOf("C");
  ASSERT_EQ(counter.size(), 1u);
  std::set<int> values, inChain;
  for (const auto& row : chain) {
    ASSERT_EQ(row[0].size(), 4u);
    const int t = int32_t(load_be32(reinterpret_cast<const uint8_t*>(row[0].data())));
    const int v = int32_t(load_be32(reinterpret_cast<const uint8_t*>(row[1].data())));
    EXPECT_TRUE(inChain.insert(t).second) << "transaction " << t << " twice";
    EXPECT_TRUE(values.insert(v).second) << "value " << v << " made twice";
    EXPECT_FALSE(refused.count(t)) << "refused transaction " << t << " stored";
  }
  EXPECT_EQ(int(values.size()), counter[0]);
  if (!values.empty()) EXPECT_EQ(*values.begin(), 1);
  if (!values.empty()) EXPECT_EQ(*values.rbegin(), counter[0]);
  for (int t : acknowledged) EXPECT_TRUE(inChain.count(t)) << "acknowledged transaction " << t << " lost";
  EXPECT_LE(inChain.size(), acknowledged.size() + kClients);

  // The copy from before the load, rolled forward through the whole log.
  fs::copy_file(saved(), path(), fs::copy_options::overwrite_existing);
  const size_t from = log().size();
  ASSERT_TRUE(run()) << log().substr(from);
  end();
  EXPECT_EQ(images("H", 2), chain) << log().substr(from);
  EXPECT_EQ(valuesOf("C"), counter);
}

// A changed password reaches the log as its stored form only: the copy at 4
// rolled forward holds the very same stored value, and no log file holds
// the text given or its quoted form.
TEST_F(RollForward, APasswordReplaysAsItsStoredForm) {
  const auto storedOf = [&](const char* user) {
    std::string stored = "<none>";
    EXPECT_TRUE(reopen());
    QVExecuteContext* c = context();
    if (QVTRow* row = qvcatRowByName(c, qvcatTableId(c, QVBT_USERS), user, 0)) {
      uint32_t length = 0;
      const uint8_t* bytes = qvtGetColumnValue(row, 2, &length);
      stored = bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : "<null>";
      qvtReleaseRow(row);
    }
    endContext(c);
    release();
    return stored;
  };
  atFour();
  ASSERT_TRUE(run()) << log();
  commit({"CREATE USER CLERK;", "ALTER USER CLERK SET PASSWD 'se''cret';"});
  end();
  const std::string stored = storedOf("CLERK");
  ASSERT_EQ(stored.rfind("$qv1$", 0), 0u) << stored;
  for (const auto& entry : fs::recursive_directory_iterator(logFolder())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = qvsrvtest::readFile(entry.path().string());
    EXPECT_EQ(text.find("se'cret"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("se''cret"), std::string::npos) << entry.path();
  }
  fs::remove_all(savedLog());
  fs::copy(logFolder(), savedLog(), fs::copy_options::recursive);
  putBack();
  ASSERT_EQ(storedOf("CLERK"), "<none>");
  const size_t from = log().size();
  ASSERT_TRUE(run()) << log().substr(from);
  end();
  EXPECT_EQ(storedOf("CLERK"), stored) << log().substr(from);
}

}  // namespace
