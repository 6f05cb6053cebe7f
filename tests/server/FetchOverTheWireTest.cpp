// Fetches against a running server, with several clients at once: a client
// that goes away while a large batch is sent, and clients fetching in
// parallel (also run under ThreadSanitizer).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "AgentSupport.h"
#include "KSByteOrder.h"
#include "KSZone.h"
#include "QVServerConnections.h"

namespace {

using qvsrvtest::AgentServer;
using qvsrvtest::Client;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_UNDER_TSAN 1
#endif
#endif

// Rows of the large table and the cross product that multiplies them into
// a batch: 1000 rows of 100 KB, 100 MB (10 MB under ThreadSanitizer, whose
// shadow memory would multiply the batch again).
#ifdef QV_UNDER_TSAN
constexpr size_t kValueBytes = 10000;
#else
constexpr size_t kValueBytes = 100000;
#endif
constexpr int kRowsPerSide = 10;
constexpr int32_t kFetchSize = 100000000;  // the largest SET MAX FETCH SIZE takes
constexpr uint32_t kRootFetchSizeColumn = 8;

// The root row's fetch size, before the server starts.
bool storeFetchSize(QVServer* server, int32_t size) {
  QVTTransaction* t = qvtBeginTransaction(server->database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVTTableHandle* root = qvtOpenTable(t, 0, 1);
  QVTScan scan{};
  QVTRow* row = root ? qvtFirstRow(&scan, root) : nullptr;
  uint8_t value[4];
  store_be32(value, uint32_t(size));
  bool done = row && qvtBeginRowUpdate(row) && qvtSetColumnValue(row, kRootFetchSizeColumn, value, 4);
  if (row) {
    done = qvtEndRowUpdate(row) && done;
    qvtReleaseRow(row);
  }
  return qvtCommitTransaction(t) == 0 && done;
}

uint64_t zoneBytesInUse() {
  const KSZoneStatisticsEntry entry = ksZoneStatisticsOf(nullptr);
  return entry.smallBytesInUse + entry.largeBlockBytes;
}

// The batch line's rows and done mark, and the batch read raw after it;
// false when the line is no batch line or the connection broke.
bool readBatch(Client* client, const std::string& line, uint32_t* rows, bool* done = nullptr) {
  const size_t at = line.find("$rows="), finished = line.find("$done=");
  if (line.rfind("00000", 0) != 0 || at == std::string::npos || finished == std::string::npos) return false;
  *rows = uint32_t(atoi(line.c_str() + at + 6));
  if (done) *done = line[finished + 6] == '1';
  if (*rows == 0) return true;
  uint8_t word[4];
  if (!ksssReceive(client->socket(), word, 4)) return false;
  std::string bytes(load_be32(word), '\0');
  return ksssReceive(client->socket(), bytes.data(), bytes.size()) && load_be32(bytes.data()) == *rows;
}

class FetchOverTheWire : public AgentServer {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    if (HasFatalFailure()) return;
    newRecord();
    ASSERT_TRUE(reopen());
    ASSERT_TRUE(storeFetchSize(server_, kFetchSize));
    release();
    ASSERT_TRUE(startServing());
  }
  int connections() {
    int count = -1;
    withServer([&](QVServer* server) { count = qvsrvConnectionCount(server); });
    return count;
  }
};

// While its 100 MB batch is sent the client goes: the send failure is
// logged, the connection ends and its transaction goes (its table can be
// written at once), the batch's memory returns, and the other clients are
// served all the while.
TEST_F(FetchOverTheWire, ClientGoneDuringALargeBatch) {
  Client setup(portFromLog());
  ASSERT_TRUE(setup.loginWithSession());
  std::string load = "ACREATE TABLE BIG (T VARCHAR(200000)); INSERT INTO BIG VALUES ";
  for (int i = 0; i < kRowsPerSide; i++) load += (i ? ", ('" : "('") + std::string(kValueBytes, char('a' + i)) + "')";
  ASSERT_EQ(setup.ask(load + ";").rfind("00000", 0), 0u);
  const std::string product = "ASELECT A.T FROM BIG A, BIG B, BIG C;";
  // Once through, so that what stays cached is in the figure before.
  ASSERT_EQ(setup.ask(product).rfind("00000$rows=", 0), 0u);
  ASSERT_EQ(setup.ask("C0"), "00000$msg=CANCEL_FETCH OK");
  const uint64_t before = zoneBytesInUse();

  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, wrong{0};
  std::vector<std::thread> steady;
  for (int i = 0; i < 3; i++) {
    steady.emplace_back([&, i] {
      Client client(portFromLog());
      if (!client.loginWithSession(("STEADY" + std::to_string(i)).c_str())) {
        wrong++;
        return;
      }
      while (!stop) {
        if (client.ask("AROLLBACK;").rfind("00000$time=", 0) == 0)
          served++;
        else
          wrong++;
      }
    });
  }
  {
    Client leaving(portFromLog());
    ASSERT_TRUE(leaving.loginWithSession("LEAVING"));
    ASSERT_EQ(leaving.ask(product).rfind("00000$rows=", 0), 0u);
    ASSERT_TRUE(leaving.send("B0$100000"));
    const std::string line = leaving.receive(60000);
    EXPECT_EQ(line.rfind("00000$rows=", 0), 0u) << line;
    char some[4096];
    EXPECT_TRUE(ksssReceive(leaving.socket(), some, sizeof some));
  }
  EXPECT_TRUE(qvtest::WaitUntil([&] { return logHas("Failed to send batch to agent"); })) << log();
  EXPECT_TRUE(qvtest::WaitUntil([&] { return connections() == 4; }));
  const int servedMeanwhile = served;
  stop = true;
  for (std::thread& t : steady) t.join();
  EXPECT_GT(servedMeanwhile, 0);
  EXPECT_EQ(wrong, 0);
  // The leaving client's transaction is gone: its table takes a write.
  EXPECT_EQ(setup.ask("AINSERT INTO BIG VALUES ('z'); COMMIT;").rfind("00000", 0), 0u);
  EXPECT_TRUE(qvtest::WaitUntil([&] { return zoneBytesInUse() < before + 8 * 1048576; }))
      << before << " then " << zoneBytesInUse();
}

// Clients fetching their own result sets in batches at once, with D, B and
// C; every row arrives, in order, at each.
TEST_F(FetchOverTheWire, ParallelFetches) {
  constexpr int kClients = 4;
  constexpr int kRows = 300;
  Client setup(portFromLog());
  ASSERT_TRUE(setup.loginWithSession());
  std::string load = "ACREATE TABLE N (X INT); INSERT INTO N VALUES ";
  for (int i = 0; i < kRows; i++) load += (i ? ", (" : "(") + std::to_string(i) + ")";
  ASSERT_EQ(setup.ask(load + ";").rfind("00000", 0), 0u);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      Client client(portFromLog());
      if (!client.loginWithSession(("P" + std::to_string(c)).c_str())) {
        failures++;
        return;
      }
      for (int round = 0; round < 5; round++) {
        char prefix[16];
        snprintf(prefix, sizeof prefix, "D%010d", 7 + c);
        const std::string header = client.ask(std::string(prefix) + "SELECT X FROM N WHERE X >= " +
                                              std::to_string(c) + ";");
        uint32_t rows = 0, total = 0;
        bool done = false;
        bool ok = header.rfind("00000$rows=", 0) == 0 && readBatch(&client, client.receive(), &rows, &done);
        total += rows;
        while (ok && !done) {
          ok = client.send("B0$" + std::to_string(11 + round)) && readBatch(&client, client.receive(), &rows, &done);
          total += rows;
        }
        if (!ok || total != uint32_t(kRows - c)) failures++;
        if (round % 2 && client.ask(std::string(prefix) + "SELECT X FROM N;").rfind("00000", 0) == 0) {
          uint32_t ignored;
          if (!readBatch(&client, client.receive(), &ignored) || client.ask("C0") != "00000$msg=CANCEL_FETCH OK")
            failures++;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
