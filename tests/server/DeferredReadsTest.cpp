// Clients read rows of commits whose log sync is still running, through
// the server's connection threads, while other clients commit them (the
// log on, sync-commit off as the server sets it): a reply carrying a row
// never leaves before the sync that made the row's commit durable
// returned, and when that sync fails a reader that read the row is
// answered 591 instead. The log's syncs are slow (or held) by a hook of
// the log's host calls, so a reply sent too early is caught in that
// window. Run under ThreadSanitizer by the CI's third stage.
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../transactions/LogFileCalls.h"
#include "AgentSupport.h"
#include "KSFile.h"
#include "QVTDatabaseFiles.h"

namespace {

using qvsrvtest::AgentServer;
using qvsrvtest::Client;

constexpr int kWriters = 8;
constexpr int kReaders = 4;
constexpr int kRounds = 25;
constexpr int kValueBase = 100000;  // writer n inserts n * kValueBase + round

// The key values whose "VALUES(v" a log write carried, those a sync that
// returned success covered (every write before it began), and a gate that
// holds syncs, and may fail them, while a test asks.
struct LogWatch {
  std::mutex mutex;
  std::condition_variable opened;
  std::set<int> written, durable;
  bool held = false, failHeld = false;
  int waitingAtGate = 0;

  void wrote(const char* bytes, size_t count) {
    static const char kPrefix[] = "VALUES(";
    const std::string text(bytes, count);
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t at = text.find(kPrefix); at != std::string::npos; at = text.find(kPrefix, at + 1))
      written.insert(atoi(text.c_str() + at + sizeof kPrefix - 1));
  }
  bool sync(int descriptor) {
    std::set<int> covered;
    {
      std::unique_lock<std::mutex> lock(mutex);
      covered = written;
      // Only syncs outside the storage's state mutex are held.
      if (held && qvttest::isOpenDuplicate(descriptor)) {
        waitingAtGate++;
        opened.wait(lock, [this] { return !held; });
        waitingAtGate--;
        if (failHeld) return false;
      }
    }
    usleep(3000);  // a disk's sync: the window a reply sent too early falls in
    std::lock_guard<std::mutex> lock(mutex);
    durable.insert(covered.begin(), covered.end());
    return true;
  }
  bool isDurable(int value) {
    std::lock_guard<std::mutex> lock(mutex);
    return durable.count(value) != 0;
  }
  // The newest value written whose sync has not returned, else the newest
  // written (0 before any).
  int newestPending(bool* pending) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = written.rbegin(); it != written.rend(); ++it)
      if (!durable.count(*it)) {
        *pending = true;
        return *it;
      }
    *pending = false;
    return written.empty() ? 0 : *written.rbegin();
  }
  bool hasWritten(int value) {
    std::lock_guard<std::mutex> lock(mutex);
    return written.count(value) != 0;
  }
  int atGate() {
    std::lock_guard<std::mutex> lock(mutex);
    return waitingAtGate;
  }
  void open(bool fail) {
    std::lock_guard<std::mutex> lock(mutex);
    held = false;
    failHeld = fail;
    opened.notify_all();
  }
};
LogWatch* gWatch = nullptr;

int64_t watchedWrite(int descriptor, const void* bytes, int64_t count) {
  const int64_t written = ksfWrite(descriptor, bytes, count);
  if (written > 0) gWatch->wrote(static_cast<const char*>(bytes), size_t(written));
  return written;
}
int watchedSync(int descriptor) { return gWatch->sync(descriptor) ? 1 : 0; }

// The first condition number of the latest failure ("9": "((591, ...),...)").
int firstCondition(Client& client) {
  const std::string tuples = client.ask("9");
  const size_t at = tuples.find("((");
  return at == std::string::npos ? 0 : atoi(tuples.c_str() + at + 2);
}

// "SELECT id FROM t WHERE id = v" with its first batch in one exchange:
// the rows of the batch line (-1 when the reply is no result set; the
// header's reply then in *header).
int rowsOfKey(Client& client, int value, std::string* header, int milliseconds = 60000) {
  *header = client.ask("D0000000010SELECT id FROM t WHERE id = " + std::to_string(value) + ";", milliseconds);
  if (header->rfind("00000$rows=", 0) != 0) return -1;
  const std::string line = client.receive(milliseconds);
  const size_t at = line.find("$rows=");
  if (line.rfind("00000", 0) != 0 || at == std::string::npos) {
    *header = line;
    return -1;
  }
  const int rows = atoi(line.c_str() + at + 6);
  if (rows > 0) {
    uint8_t word[4];
    std::string bytes;
    if (!ksssReceive(client.socket(), word, 4)) return -1;
    bytes.resize(load_be32(word));
    if (!ksssReceive(client.socket(), bytes.data(), bytes.size())) return -1;
  }
  return rows;
}

class DeferredReads : public AgentServer {
 protected:
  void SetUp() override {
    gWatch = &watch_;
    calls_ = qvttest::logCallsWithoutSync(watchedWrite, watchedSync);
    calls_.duplicate = qvttest::duplicateTracked;
    calls_.close = qvttest::closeTracked;
    qvttlSetFileCalls(&calls_);
    AgentServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(startServing());
    bool logged = false;
    withServer([&](QVServer* server) { logged = qvtHasTransactionLog(server->database); });
    ASSERT_TRUE(logged) << "the server runs without a transaction log";
    const std::string made = runAsSystem(portFromLog(), "ACREATE TABLE t (id INT PRIMARY KEY, v INT); COMMIT;");
    ASSERT_EQ(made.find("$errors="), std::string::npos) << made;
  }
  void TearDown() override {
    stop();
    qvttlSetFileCalls(nullptr);
    gWatch = nullptr;
  }
  LogWatch watch_;
  QVTLogFileCalls calls_{};
};

TEST_F(DeferredReads, NoReplyCarriesARowBeforeItsCommitsSyncReturned) {
  const int port = portFromLog();
  std::mutex mutex;
  std::set<int> reported;
  std::vector<std::string> faults;
  std::atomic<int> writing{kWriters}, pendingRead{0};
  auto fault = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    faults.push_back(text);
  };
  std::vector<std::thread> clients;
  for (int n = 1; n <= kWriters; n++)
    clients.emplace_back([&, n] {
      Client client(port);
      if (!client.loginWithSession(("W" + std::to_string(n)).c_str())) fault("writer " + std::to_string(n));
      for (int round = 0; round < kRounds && client.ok(); round++) {
        const int value = n * kValueBase + round;
        const std::string reply = client.ask("AINSERT INTO t VALUES (" + std::to_string(value) + ", 1);", 60000);
        if (reply.rfind("00000", 0) != 0) {
          fault("INSERT " + std::to_string(value) + " -> " + reply);
          continue;
        }
        // The commit was reported: the log holds it.
        if (!watch_.isDurable(value)) fault("commit of " + std::to_string(value) + " reported before its sync");
        std::lock_guard<std::mutex> lock(mutex);
        reported.insert(value);
      }
      writing--;
    });
  for (int n = 1; n <= kReaders; n++)
    clients.emplace_back([&, n] {
      Client client(port);
      if (!client.loginWithSession(("R" + std::to_string(n)).c_str())) fault("reader " + std::to_string(n));
      while (writing.load() > 0 && client.ok()) {
        bool pending = false;
        const int value = watch_.newestPending(&pending);
        if (value == 0) continue;
        std::string header;
        const int rows = rowsOfKey(client, value, &header);
        if (rows < 0) {
          fault("SELECT " + std::to_string(value) + " -> " + header);
          break;
        }
        // Checked on arrival: the sync returned before the reply left.
        if (rows > 0 && !watch_.isDurable(value))
          fault("a reply carried row " + std::to_string(value) + " before its log sync returned");
        if (rows > 0 && pending) pendingRead++;
      }
    });
  for (std::thread& client : clients) client.join();
  for (const std::string& text : faults) ADD_FAILURE() << text;
  // Rows still pending when asked for were found: the window was met.
  EXPECT_GT(pendingRead.load(), 0);
  std::set<int> stored;
  for (const auto& [id, v] : committedRows("T")) stored.insert(id);
  EXPECT_EQ(stored, reported);
}

// A reader that read a row whose commit's sync is held answers nothing
// until the sync ends; the sync fails, and with it the database: the
// committer and the reader are both answered 591, the reader never with
// the row. (A commit that falls due for a description write syncs under
// the storage's mutex, never held: the next one is tried.)
TEST_F(DeferredReads, AFailedSyncAnswersTheReaderWithItsError) {
  const int port = portFromLog();
  Client writer(port), reader(port);
  ASSERT_TRUE(writer.loginWithSession("W"));
  ASSERT_TRUE(reader.loginWithSession("R"));
  {
    std::lock_guard<std::mutex> lock(watch_.mutex);
    watch_.held = true;
  }
  int value = 0;
  for (int attempt = 0; attempt < 20 && value == 0; attempt++) {
    const int tried = 4200 + attempt;
    ASSERT_TRUE(writer.send("AINSERT INTO t VALUES (" + std::to_string(tried) + ", 1);"));
    // Its record is written and its sync waits at the gate, or it was
    // synced with a description and answered.
    for (;;) {
      if (watch_.hasWritten(tried) && watch_.atGate() > 0) {
        value = tried;
        break;
      }
      const std::string reply = writer.receive(20);
      if (reply == "<none>") continue;
      ASSERT_EQ(reply.rfind("00000", 0), 0u) << reply;
      break;
    }
  }
  ASSERT_NE(value, 0) << "no commit's sync was held";
  ASSERT_TRUE(reader.send("D0000000010SELECT id FROM t WHERE id = " + std::to_string(value) + ";"));
  // The row is there to read, but no reply may leave before the sync.
  EXPECT_EQ(reader.receive(1500), "<none>");
  EXPECT_EQ(writer.receive(10), "<none>");
  watch_.open(true);
  const std::string written = writer.receive(60000);
  EXPECT_NE(written.find("$errors="), std::string::npos) << written;
  EXPECT_EQ(firstCondition(writer), 591);
  const std::string read = reader.receive(60000);
  EXPECT_NE(read.find("$errors="), std::string::npos) << read;
  EXPECT_EQ(firstCondition(reader), 591);
}

}  // namespace
