// Large objects over the wire (G, H, I, J, e), driven on the test's own
// thread: a second thread plays the client's raw side, writing the bytes an
// upload announces and reading the bytes a read sends after its reply.
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "../transactions/TransactionLogTestReader.h"
#include "CommandFixture.h"
#include "IOStorage.h"
#include "KSSocket.h"
#include "QVInlineObjects.h"
#include "QVRowWrite.h"
#include "QVTBlobs.h"
#include "QVTDatabase.h"
#include "QVTLogWriter.h"
#include "QVTTransaction.h"

namespace {

using qvsrvtest::ClientCommandsBase;

struct Exchange {
  std::string reply;  // "<none>" when no reply came
  std::string raw;    // the bytes after the reply that its "bsize=" announced
};

class LargeObjects : public ClientCommandsBase {
 protected:
  void SetUp() override {
    ClientCommandsBase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  }

  // Runs one request while the client side writes rawIn (and then closes
  // its sending side when closeAfter) and reads the reply and the raw
  // bytes it announces.
  Exchange exchange(const std::string& request, const std::string& rawIn = "", bool closeAfter = false) {
    Exchange result{"<none>", ""};
    std::thread client([&] {
      if (!rawIn.empty()) kssSendAll(peer_, rawIn.data(), rawIn.size());
      if (closeAfter) shutdown(peer_, SHUT_WR);
      struct pollfd wait = {peer_, POLLIN, 0};
      if (poll(&wait, 1, 5000) <= 0) return;
      const int64_t length = kssReceiveLength(peer_, 1u << 16);
      if (length < 0) return;
      result.reply.assign(size_t(length), '\0');
      if (length > 0) kssReceiveAll(peer_, result.reply.data(), size_t(length));
      const size_t at = result.reply.find("$bsize=");
      if (at == std::string::npos) return;
      result.raw.assign(size_t(atoll(result.reply.c_str() + at + 7)), '\0');
      if (!result.raw.empty()) kssReceiveAll(peer_, result.raw.data(), result.raw.size());
    });
    std::vector<char> frame(request.begin(), request.end());
    frame.push_back('\0');
    qvacDispatchCommand(connection_, frame.data(), uint32_t(request.size()));
    client.join();
    return result;
  }

  static std::string sizeField(size_t n) {
    char text[16];
    snprintf(text, sizeof text, "%010zu", n);
    return text;
  }
  // The handle of an upload, or "" when it failed.
  std::string upload(char letter, const std::string& bytes) {
    const std::string reply = exchange(std::string(1, letter) + sizeField(bytes.size()), bytes).reply;
    return reply.rfind("00000$bhandle=", 0) == 0 ? reply.substr(14) : "";
  }
  // The large-object files the storage holds (committed or not).
  int largeObjectFiles() {
    IOSystem* system = server_->database->system;
    int count = 0;
    for (uint32_t n = 0; n < IOFileCount(system); n++) {
      IOFile* file = IOOpenFile(system, int32_t(n));
      if (!file) continue;
      if (IOFileType(file) == kQVLargeObjectFileType) count++;
      IOCloseFile(file);
    }
    return count;
  }
};

std::string pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; i++) bytes[i] = char((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// Two pieces of 256 KB and a rest: the handle names the kind and the length,
// and the bytes come back whole on the same connection before any commit.
TEST_F(LargeObjects, UploadsReadBackBeforeCommit) {
  const std::string bytes = pattern(300000);
  const std::string blob = upload('H', bytes);
  ASSERT_EQ(blob.size(), 24u) << blob;
  EXPECT_EQ(blob[0], 'B');
  EXPECT_EQ(blob.substr(16), "000493E0");
  EXPECT_NE(connection_->explicitTransaction, nullptr);
  const Exchange whole = exchange("J" + blob);
  EXPECT_EQ(whole.reply, "00000$bsize=300000");
  EXPECT_TRUE(whole.raw == bytes);

  EXPECT_EQ(upload('I', "text of a clob")[0], 'C');
  EXPECT_EQ(upload('G', "large character")[0], 'A');
  // An empty object is an object.
  const std::string empty = upload('H', "");
  ASSERT_EQ(empty.size(), 24u);
  EXPECT_EQ(exchange("J" + empty).reply, "00000$bsize=0");
  // The handle is read in either case.
  std::string lower = blob;
  for (char& c : lower) c = char(tolower(c));
  EXPECT_EQ(exchange("J" + lower).reply, "00000$bsize=300000");

  // Rolled back, the objects are gone.
  EXPECT_NE(run("AROLLBACK;").find("$stmt=ROLLBACK"), std::string::npos);
  EXPECT_EQ(exchange("J" + blob).reply, "00001$emsg=51");
}

TEST_F(LargeObjects, PiecesAreClippedToTheObject) {
  const std::string bytes = pattern(300000);
  const std::string h = upload('H', bytes);
  ASSERT_EQ(h.size(), 24u);
  struct Row {
    std::string argument;
    std::string reply;
    size_t from;  // where the expected bytes start in the object
  };
  const Row rows[] = {
      {"$299990$100", "00000$bsize=10", 299990},
      {"$0$5", "00000$bsize=5", 0},
      {"$262140$8", "00000$bsize=8", 262140},  // across the first piece's end
      {"$0$2147483647", "00000$bsize=300000", 0},
      {"$299999$1", "00000$bsize=1", 299999},
      {"$300000$1", "00000$bsize=0", 0},
      {"$300001$10", "00000$bsize=0", 0},
      {"$2147483647$2147483647", "00000$bsize=0", 0},
      {"$10$0", "00000$bsize=0", 0},
      {"$10x$5yz", "00000$bsize=5", 10},  // leading digits count
      {"$-1$10", "00001$emsg=405", 0},
      {"$1$-10", "00001$emsg=405", 0},
      {"$2147483648$1", "00001$emsg=405", 0},
      {"$0$99999999999999999999999", "00001$emsg=405", 0},
      {"$1", "00001$emsg=405", 0},
      {"$1$2$3", "00001$emsg=405", 0},
      {"", "00001$emsg=405", 0},
  };
  for (const Row& row : rows) {
    const Exchange e = exchange("e" + h + row.argument);
    EXPECT_EQ(e.reply, row.reply) << row.argument;
    const size_t n = size_t(atoll(row.reply.c_str() + 12));
    if (row.reply.rfind("00000", 0) == 0) EXPECT_TRUE(e.raw == bytes.substr(row.from, n)) << row.argument;
  }
  // The connection is still in step.
  EXPECT_EQ(exchange("J" + h).reply, "00000$bsize=300000");
}

// Handles that name nothing: malformed, unknown, stale (another length or
// stamp). None of them harms the transaction they were tried in.
TEST_F(LargeObjects, BadHandlesAnswer51AndLeaveTheTransaction) {
  const std::string h = upload('H', "abcdef");
  ASSERT_EQ(h.size(), 24u);
  ASSERT_EQ(run("ACREATE TABLE kept (a INT);").rfind("00000$time=", 0), 0u);
  auto with = [&](size_t at, char c) {
    std::string other = h;
    other[at] = c;
    return other;
  };
  const std::string handles[] = {
      "",  h.substr(0, 23), h + "0", with(5, 'G'), with(23, h[23] == '7' ? '8' : '7'),
      with(15, h[15] == '1' ? '2' : '1'), with(7, h[7] == 'F' ? 'E' : 'F'), "B" + std::string(23, '0'),
  };
  for (const std::string& handle : handles) {
    EXPECT_EQ(exchange("J" + handle).reply, "00001$emsg=51") << handle;
    EXPECT_EQ(exchange("e" + handle + "$0$1").reply, "00001$emsg=51") << handle;
  }
  EXPECT_EQ(exchange("J" + h).reply, "00000$bsize=6");
  const std::string commit = run("ACOMMIT;");
  EXPECT_NE(commit.find("$stmt=COMMIT"), std::string::npos) << commit;
  // The table was committed: making it again fails.
  EXPECT_NE(run("ACREATE TABLE kept (a INT);").rfind("00000$time=", 0), 0u);
}

TEST_F(LargeObjects, RefusedSizesAndSessionsKeepTheConnectionInStep) {
  const int files = largeObjectFiles();
  struct Row {
    std::string request;
    std::string raw;  // the client's bytes after the request
    std::string reply;
  };
  const Row rows[] = {
      {"H9999999999", "", "00001$emsg=405"},
      {"H2147483648", "", "00001$emsg=405"},
      {"G-000000005", "", "00001$emsg=405"},
      {"I+000000005", "", "00001$emsg=405"},
  };
  for (const Row& row : rows) EXPECT_EQ(exchange(row.request, row.raw).reply, row.reply) << row.request;
  // Without a session the bytes are read and dropped.
  ASSERT_EQ(run("4$1"), "00000$msg=DISCONNECT OK");
  EXPECT_EQ(exchange("H0000000005", "hello").reply, "00000$emsg=335");
  EXPECT_EQ(exchange("J" + std::string(24, '0')).reply, "00000$emsg=335");
  EXPECT_EQ(exchange("e" + std::string(24, '0') + "$0$1").reply, "00000$emsg=335");
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
  EXPECT_EQ(run("Z$S2$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  EXPECT_EQ(largeObjectFiles(), files);
  // A read-only transaction cannot make the object: 407, bytes dropped.
  qvacSetAccessMode(connection_, QVAC_READ_ONLY);
  EXPECT_EQ(exchange("H0000000005", "hello").reply, "00001$emsg=407");
  qvacRollbackTransaction(connection_);
  qvacSetAccessMode(connection_, QVAC_READ_WRITE);
  EXPECT_EQ(upload('H', "hello").size(), 24u);
}

// A client that announces 10 bytes, sends 5 and goes: no object, no
// transaction, and the connection ends.
TEST_F(LargeObjects, AnUploadCutShortIsRolledBack) {
  const int files = largeObjectFiles();
  const Exchange e = exchange("G0000000010", "12345", true);
  EXPECT_EQ(e.reply, "00001$emsg=408");
  EXPECT_EQ(connection_->explicitTransaction, nullptr);
  EXPECT_EQ(connection_->closing, 1);
  EXPECT_EQ(largeObjectFiles(), files);
}

// With a transaction log, the upload is one record: the header names the
// disk zone the object was written in (the roll-forward writes it there
// again), its length and its handle, and the bytes follow.
TEST_F(LargeObjects, UploadIsLoggedAsAnInlineObject) {
  qvtest::TempDir logs;
  uint8_t phase[32] = {};
  const uint32_t id[3] = {1, 2, 3};
  server_->database->log =
      qvttlOpenLog(id, path().c_str(), "host", "7.2", 0, phase, sizeof phase, nullptr, logs.path().c_str(), 0,
                   ~uint64_t(0));
  ASSERT_NE(server_->database->log, nullptr);
  const std::string bytes = pattern(270000);
  const std::string h = upload('H', bytes);
  ASSERT_EQ(h.size(), 24u);
  EXPECT_NE(run("ACOMMIT;").find("$stmt=COMMIT"), std::string::npos);
  const std::vector<std::string> generations = tltest::generations(logs.path());
  ASSERT_EQ(generations.size(), 1u);
  const std::vector<tltest::Transaction> all = tltest::readGeneration(logs.path(), generations[0]);
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].records.size(), 1u);
  EXPECT_TRUE(all[0].records[0] == "#<00,270000,@'" + h + "'>" + bytes);
  qvttlCloseLog(server_->database->log);
  server_->database->log = nullptr;
}

}  // namespace
