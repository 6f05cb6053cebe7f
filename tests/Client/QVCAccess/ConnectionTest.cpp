// The database connection against a server of the tests' own: login,
// sessions, statement batches, fetches, file requests, interrupts, large
// objects, zones asked of the server, and a server that goes away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FakeServer.h"
#include "KSSocket.h"
#include "KSTimeZone.h"
#include "QVCDatabaseConnection.h"
#include "QVCErrorMetaData.h"
#include "QVCLibrary.h"
#include "QVCRowHandler.h"
#include "QVCTimeZones.h"
#include "QVTestSupport.h"

namespace {

using qvctest::Batch;
using qvctest::FakeServer;
using qvctest::Peer;

// Each test gives FakeServer a lambda that plays the server's half of the dialogue, reads and
// replies in a fixed order, while the test body makes the matching client calls. A call that sends
// one frame more or fewer than scripted puts the two halves out of step, so both must change
// together.
class Connection : public testing::Test {
 protected:
  void SetUp() override { qvcInitialize(); }
  // The expectation is not fatal: a failed connect is reported with its reason and the test goes
  // on with null.
  QVCDatabaseConnection* connect(const FakeServer& server) {
    const char* error = nullptr;
    QVCDatabaseConnection* c = qvcdcConnectToDatabaseUsingPortRM("127.0.0.1", server.port(), "pw", &error);
    EXPECT_NE(c, nullptr) << (error ? error : "");
    return c;
  }
  static void done(QVCDatabaseConnection* c) {
    qvcdcClose(c);
    qvcdcRelease(c);
  }
};

TEST_F(Connection, LoginAndItsFailures) {
  FakeServer good([](Peer& peer) {
    peer.login("pw", "00000$sales.qv");
    peer.read();  // the closing "0"
  });
  QVCDatabaseConnection* c = connect(good);
  EXPECT_STREQ(qvcdcDatabaseName(c), "sales");
  EXPECT_STREQ(qvcdcHostName(c), "127.0.0.1");
  EXPECT_STREQ(qvcdcSessionID(c), "SessionID");
  EXPECT_EQ(qvcdcConnected(c), 1);
  done(c);

  FakeServer bare([](Peer& peer) { peer.login("pw", "00000"); });
  c = connect(bare);
  EXPECT_STREQ(qvcdcDatabaseName(c), "<Unknown>");
  qvcdcRelease(c);

  // The server expects another password. No connection object comes back to hold the reason, so it
  // is read from the class-level message.
  FakeServer wrong([](Peer& peer) { peer.login("other"); });
  EXPECT_EQ(qvcdcConnectToDatabaseUsingPort("127.0.0.1", wrong.port(), "pw"), nullptr);
  EXPECT_STREQ(qvcdcClassErrorMessage(), "Incorrect database password");

  int closedPort;
  {
    // The server lives only inside this block, so its port is known but nobody listens on it any
    // more when the connect is tried.
    FakeServer gone([](Peer&) {}, 0);
    closedPort = gone.port();
  }
  const char* error = nullptr;
  EXPECT_EQ(qvcdcConnectToDatabaseUsingPortRM("127.0.0.1", closedPort, "", &error), nullptr);
  EXPECT_STREQ(error, "Could not connect to database");
  EXPECT_EQ(qvcdcConnectToDatabaseUsingPortRM("no-such-host.invalid", closedPort, "", &error), nullptr);
  EXPECT_STREQ(error, "No such host");
  EXPECT_EQ(qvcdcConnectToDatabaseRM("sales", "no-such-host.invalid", "", &error), nullptr);
  EXPECT_STREQ(error, "No such host");
  // This connects by name without a port and expects the message for a host where no QVExec
  // answers, so one running on this machine would break the test.
  EXPECT_EQ(qvcdcConnectToDatabase("sales", "127.0.0.1", ""), nullptr);
  EXPECT_STREQ(qvcdcClassErrorMessage(), "No QVExec found on host");
}

// The script sees what the client makes of its arguments: user names arrive in capitals, a null
// password becomes the empty field between two dollar signs, and each session is followed by a
// request to set the time zone, built from TZ.
TEST_F(Connection, SessionSetsTheLocalZone) {
  FakeServer server([&](Peer& peer) {
    peer.login("pw");
    auto session = peer.read();
    EXPECT_EQ(*session, "2$S1$_SYSTEM$secret$me");
    peer.send("00000");
    auto zone = peer.read();
    EXPECT_EQ(*zone, "ASET TIME ZONE 'Europe/Paris';");
    peer.send("00000");
    EXPECT_EQ(*peer.read(), "2$S2$U$$me");
    peer.send("00000");
    peer.read();
    peer.send("00001$emsg=99");  // the zone is refused
    peer.read();
  });
  // TZ has to be set before the session is created, because that is when the client sends the
  // zone. It belongs to the whole process, so it is removed again for the tests that follow.
  setenv("TZ", "Europe/Paris", 1);
  QVCDatabaseConnection* c = connect(server);
  QVCMetaData* r = qvcdcCreateSession(c, "S1", "_system", "secret", "me");
  EXPECT_STREQ(qvcmdErrorClass(r), "00000");
  qvcmdRelease(r);
  r = qvcdcCreateSession(c, "S2", "u", nullptr, "me");
  EXPECT_STREQ(qvcmdErrorClass(r), "00003");  // the zone's failure as a completion condition
  qvcmdRelease(r);
  unsetenv("TZ");
  done(c);
}

TEST_F(Connection, ABrokenReplyClosesTheConnection) {
  FakeServer server([](Peer& peer) {
    peer.login("pw");
    peer.read();
    // The prefix announces 100 bytes, but only the 10 of "00000$rows" follow before the connection
    // ends.
    std::string partial = Batch::integer(100, 4) + "00000$rows";
    peer.sendRaw(partial);  // then the server goes away
  });
  QVCDatabaseConnection* c = connect(server);
  EXPECT_EQ(qvcdcExecuteDirectSQL(c, "SELECT 1;"), nullptr);
  EXPECT_STREQ(qvcdcErrorMessage(c), "Read message failed");
  // A stream broken inside a message has no known next boundary, so the client closes it; the
  // commit and the fetch then fail locally without sending.
  EXPECT_EQ(qvcdcConnected(c), 0);
  EXPECT_EQ(qvcdcCommit(c), nullptr);
  EXPECT_STREQ(qvcdcErrorMessage(c), "Socket is not connected");
  EXPECT_EQ(qvcdcFetch(c, 10, "1"), nullptr);
  EXPECT_STREQ(qvcdcErrorMessage(c), "Socket is not connected");
  done(c);
}

TEST_F(Connection, StatementBatchesAndErrorLists) {
  FakeServer server([](Peer& peer) {
    peer.login("pw");
    EXPECT_EQ(*peer.read(), "AINSERT 1; INSERT 2;");
    // A reply of the form ~n~ carries one result for each statement. The caller gets the last one,
    // with 2 rows, and it holds both in an array: index 0 has 1 row, and index 2 is past the end
    // and gives null.
    peer.send("~2~00000$rows=1~00000$rows=2");
    peer.read();
    peer.send("~0~");
    peer.read();
    // This error reply carries the count 2; the codes themselves come only when qvcdcErrorMetaData
    // asks for the list with a "9" frame, which the server must be ready to answer.
    peer.send("00001$errors=2$msg={ x }");
    EXPECT_EQ(*peer.read(), "9");
    peer.send("00001$msg=((206, SE, \"T\"),(12, CC, \"\"))");
    peer.read();
  });
  QVCDatabaseConnection* c = connect(server);
  QVCMetaData* last = qvcdcExecuteDirectSQL(c, "INSERT 1; INSERT 2;");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(qvcmdRowCount(last), 2);
  EXPECT_TRUE(qvcmdHasMetaDataArray(last));
  ASSERT_EQ(qvcmdMetaDataArrayCount(last), 2);
  EXPECT_EQ(qvcmdRowCount(qvcmdMetaDataAtIndex(last, 0)), 1);
  EXPECT_EQ(qvcmdMetaDataAtIndex(last, 2), nullptr);
  qvcmdRelease(last);
  EXPECT_EQ(qvcdcExecuteDirectSQL(c, "X"), nullptr);
  QVCMetaData* failed = qvcdcExecuteDirectSQL(c, "BAD;");
  QVCErrorMetaData* errors = qvcdcErrorMetaData(c, failed);
  ASSERT_EQ(qvcemdErrorCount(errors), 2);
  EXPECT_EQ(qvcemdErrorCodeAtIndex(errors, 0), 206);
  qvcemdRelease(errors);
  qvcmdRelease(failed);
  EXPECT_EQ(qvcdcErrorMetaData(c, nullptr), nullptr);
  EXPECT_STREQ(qvcdcErrorMessage(c), "No available error message");
  done(c);
}

// A result of two columns fetched in batches through the reply.
TEST_F(Connection, FetchThroughTheReply) {
  // Row i holds the number i and the text "r" plus i, so rows(3, 2) encodes (3, r3) and (4, r4)
  // and the check below can derive each value from its position.
  auto rows = [](int first, int count) {
    Batch batch;
    for (int i = first; i < first + count; i++)
      batch.add(Batch::value(Batch::integer(i, 4))).add(Batch::text("r" + std::to_string(i))).endRow();
    return batch.bytes();
  };
  FakeServer server([&](Peer& peer) {
    peer.login("pw");
    peer.read();
    peer.send("00000$rows=5$fhandle=3$tz=UTC$stmt=SELECT$meta=(2,\"C\",(_NA,_NA,_NA,\"A\",0,2,31,2),"
              "(_NA,_NA,_NA,\"B\",0,10,9))");
    EXPECT_EQ(*peer.readAnsweringZones(), "B3$3");
    std::string first = rows(0, 3);
    peer.send("00000$rows=3$bsize=" + std::to_string(first.size()) + "$done=0");
    peer.sendBatch(first);
    EXPECT_EQ(*peer.readAnsweringZones(), "B3$3");
    std::string second = rows(3, 2);
    peer.send("00000$rows=2$bsize=" + std::to_string(second.size()) + "$done=1");
    peer.sendBatch(second);
    peer.readAnsweringZones();
  });
  QVCDatabaseConnection* c = connect(server);
  QVCMetaData* result = qvcdcExecuteDirectSQL(c, "SELECT A, B FROM T;");
  QVCRowHandler* handler = qvcrhInitWith(qvcmdFetch(result, 3), result);
  ASSERT_NE(handler, nullptr);
  // 3 + 2 rows arrive in two batches. The reply with done=1 makes the third fetch return null
  // without sending a frame; the script has no further reply to give it.
  void* batch;
  while ((batch = qvcmdFetch(result, 3)) != nullptr) EXPECT_EQ(qvcrhAddBatch(handler, batch), 1);
  ASSERT_EQ(qvcrhRowCount(handler), 5);
  int i = 0;
  for (void** row = qvcrhFirstRow(handler); row; row = qvcrhNextRow(handler), i++) {
    EXPECT_EQ(*static_cast<int32_t*>(row[0]), i);
    EXPECT_EQ(std::string(static_cast<char*>(row[1])), "r" + std::to_string(i));
  }
  EXPECT_EQ(qvcmdCancelFetch(result), nullptr);  // already done
  qvcrhRelease(handler);
  qvcmdRelease(result);
  done(c);
}

// The server's own bytes for u(v INT) holding 300 ("B<h>$10": the reply
// line, then the byte count 7 and the batch 00 00 00 01 02 01 2C), and for
// an empty result (no bytes after the line): the value is read, and after
// done=1 nothing more is asked.
TEST_F(Connection, TheServersBatchBytes) {
  // The batch needs its explicit length 7: it starts with zero bytes, at which a plain literal
  // would end. Its last two bytes give 1 * 256 + 44 = 300. The second case announces bsize=4 but
  // sends nothing, so the client must go by rows=0; waiting for four bytes would stall both sides,
  // because the server is waiting for the next frame.
  const struct {
    const char* line;
    std::string batch;  // empty: none follows
    int rows;
  } cases[] = {
      {"00000$rows=1$bsize=7$done=1", std::string("\0\0\0\x01\x02\x01\x2C", 7), 1},
      {"00000$rows=0$bsize=4$done=1", "", 0},
  };
  for (const auto& c : cases) {
    // The lambda has to name the server it is passed to, so it goes through a pointer that is
    // filled in before the client connects.
    FakeServer* self = nullptr;
    FakeServer server([&](Peer& peer) {
      peer.login("pw");
      peer.read();
      peer.send("00000$rows=-1$fhandle=0$tz=UTC$stmt=SELECT$meta=(1,\"DEMO\",(\"_SYSTEM\",\"U\",\"V\",\"V\",1,2,31,2))");
      for (;;) {
        auto frame = peer.readAnsweringZones();
        if (!frame || *frame == "0") return;
        self->log(*frame);
        peer.send(c.line);
        if (!c.batch.empty()) peer.sendBatch(c.batch);
      }
    });
    self = &server;
    QVCDatabaseConnection* connection = connect(server);
    QVCMetaData* result = qvcdcExecuteDirectSQL(connection, "SELECT v FROM u;");
    void* batch = qvcmdFetch(result, 10);
    EXPECT_EQ(batch != nullptr, c.rows > 0) << c.line;
    if (batch) {
      QVCRowHandler* rows = qvcrhInitWith(batch, result);
      ASSERT_NE(rows, nullptr) << qvcrhLastError();
      EXPECT_EQ(*static_cast<int32_t*>(qvcrhFirstRow(rows)[0]), 300);
      qvcrhRelease(rows);
    }
    EXPECT_EQ(qvcmdFetch(result, 10), nullptr) << c.line;
    EXPECT_EQ(qvcmdCancelFetch(result), nullptr) << "a finished result is not cancelled";
    qvcmdRelease(result);
    done(connection);
    EXPECT_EQ(server.frames(), std::vector<std::string>({"B0$10"})) << c.line;
  }
}

// A fetch the server refuses after a first batch: the rows end, the
// refusal's errors become the result's own (its error list is asked for
// with "9"), and the result is cancelled only when the server still holds
// it (no rollback closed it, and the handle was known).
TEST_F(Connection, ARefusedFetchHandsBackItsErrors) {
  const struct {
    const char* refusal;
    int errorCount;
    bool cancelled;
  } cases[] = {
      {"00002$errors=2$rollback", 2, false},
      {"00001$errors=2", 2, true},
      {"00005$msg=No such FETCH_HANDLE", 0, false},
  };
  for (const auto& c : cases) {
    FakeServer* self = nullptr;
    FakeServer server([&](Peer& peer) {
      peer.login("pw");
      peer.read();
      peer.send("00000$rows=-1$fhandle=3$tz=UTC$stmt=SELECT$meta=(1,\"C\",(_NA,_NA,_NA,\"A\",0,2,31,2))");
      Batch batch;
      batch.add(Batch::value(Batch::integer(7, 4))).endRow();
      for (int fetches = 0;;) {
        auto frame = peer.readAnsweringZones();
        if (!frame || *frame == "0") return;
        self->log(*frame);
        if ((*frame)[0] == 'B' && fetches++ == 0) {
          peer.send("00000$rows=1$bsize=" + std::to_string(batch.bytes().size()) + "$done=0");
          peer.sendBatch(batch.bytes());
        } else if ((*frame)[0] == 'B') {
          peer.send(c.refusal);
        } else if (*frame == "9") {
          peer.send("00000$msg=((206, SE, \"T\"),(363, EC, \"\"))");
        } else {
          peer.send("00000$msg=CANCEL_FETCH OK");
        }
      }
    });
    self = &server;
    QVCDatabaseConnection* connection = connect(server);
    QVCMetaData* result = qvcdcExecuteDirectSQL(connection, "SELECT A FROM T;");
    QVCRowHandler* handler = qvcrhInitWith(qvcmdFetch(result, 10), result);
    ASSERT_NE(handler, nullptr) << c.refusal;
    EXPECT_EQ(qvcrhRowCount(handler), 1);
    EXPECT_FALSE(qvcmdErrorsFound(result));
    EXPECT_EQ(qvcmdFetch(result, 10), nullptr) << c.refusal;
    // The last case lists no errors yet must still mark the result as failed, so the failure and
    // the error count are checked apart.
    EXPECT_TRUE(qvcmdErrorsFound(result)) << c.refusal;
    EXPECT_EQ(qvcmdErrorCount(result), c.errorCount) << c.refusal;
    // This third fetch must stay local: the count below allows two "B3$10" frames, the good one
    // and the refused one.
    EXPECT_EQ(qvcmdFetch(result, 10), nullptr) << "the rows have ended";
    if (c.errorCount) {
      QVCErrorMetaData* errors = qvcdcErrorMetaData(connection, result);
      EXPECT_EQ(qvcemdErrorCodeAtIndex(errors, 0), 206) << c.refusal;
      qvcemdRelease(errors);
    }
    QVCMetaData* cancel = qvcmdCancelFetch(result);
    EXPECT_EQ(cancel != nullptr, c.cancelled) << c.refusal;
    qvcmdRelease(cancel);
    qvcrhRelease(handler);
    qvcmdRelease(result);
    done(connection);
    std::vector<std::string> frames = server.frames();
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "B3$10"), 2) << c.refusal;
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "C3"), c.cancelled ? 1 : 0) << c.refusal;
  }
}

TEST_F(Connection, BatchOfAnotherSizeThanAnnounced) {
  FakeServer server([](Peer& peer) {
    peer.login("pw");
    peer.read();
    peer.send("00000$rows=1$bsize=20$done=1");
    // The batch is shorter than the 20 bytes announced. Once the two sizes disagree the client
    // cannot rely on its place in the stream and closes the connection.
    peer.sendBatch(Batch::integer(1, 4) + std::string(1, 1) + "x");
  });
  QVCDatabaseConnection* c = connect(server);
  EXPECT_EQ(qvcdcFetch(c, 5, "1"), nullptr);
  EXPECT_EQ(qvcdcConnected(c), 0);
  done(c);
}

TEST_F(Connection, PrefetchingExecution) {
  FakeServer server([](Peer& peer) {
    peer.login("pw");
    // The row limit 10 travels as ten digits with leading zeros between the D and the statement.
    // One request gets two replies, first the column description and then the batch.
    EXPECT_EQ(*peer.read(), "D0000000010VALUES 1;");
    peer.send("00000$rows=1$fhandle=0$tz=UTC$stmt=SELECT$meta=(1,\"C\",(_NA,_NA,_NA,\"A\",0,2,31,2))");
    Batch batch;
    batch.add(Batch::value(Batch::integer(42, 1))).endRow();
    peer.send("00000$rows=1$bsize=" + std::to_string(batch.bytes().size()) + "$done=1");
    peer.sendBatch(batch.bytes());
    peer.readAnsweringZones();
  });
  QVCDatabaseConnection* c = connect(server);
  void* batch = nullptr;
  // Without a place for the batch the call fails before anything is sent; the server's script
  // allows for a single request, so a frame sent here would upset the next call.
  EXPECT_EQ(qvcdcExecuteDirectSQLWithFetch(c, "VALUES 1;", 10, nullptr), nullptr);
  EXPECT_STREQ(qvcdcErrorMessage(c), "No object to hold pre-fetched data");
  QVCMetaData* result = qvcdcExecuteDirectSQLWithFetch(c, "VALUES 1;", 10, &batch);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(qvcmdAllRowsFetched(result), 1);
  QVCRowHandler* handler = qvcrhInitWith(batch, result);
  EXPECT_EQ(*static_cast<int32_t*>(qvcrhFirstRow(handler)[0]), 42);
  qvcrhRelease(handler);
  qvcmdRelease(result);
  done(c);
}

// The server may ask for client files only while a statement that names
// them as literals is outstanding; everything else is answered "1".
TEST_F(Connection, FileRequestsAreAnsweredOnlyAsDecided) {
  qvtest::TempDir folder;
  std::string data = folder.file("in.txt"), empty = folder.file("empty.txt"), missing = folder.file("none.txt");
  std::ofstream(data) << "hello";
  std::ofstream(empty).close();
  std::string secret = folder.file("secret.txt");
  std::ofstream(secret) << "private";
  FakeServer server([&](Peer& peer) {
    peer.login("pw");
    peer.read();
    // A reply of 0000A interrupts the statement to ask for a file. The client answers "0$" with
    // the size and then the raw bytes, none for an empty file, and goes back to waiting for the
    // statement's own reply.
    peer.send("0000A$" + data);
    EXPECT_EQ(*peer.read(), "0$5");
    EXPECT_EQ(*peer.readRaw(5), "hello");
    peer.send("0000A$" + empty);
    EXPECT_EQ(*peer.read(), "0$0");
    peer.send("0000A$" + missing);
    EXPECT_EQ(*peer.read(), "1");
    peer.send("0000A$" + secret);  // not named by the statement
    EXPECT_EQ(*peer.read(), "1");
    peer.send("0000A");  // names nothing
    EXPECT_EQ(*peer.read(), "1");
    peer.send("00000$rows=1");
    // The password change carries no statement, so even the file granted a moment ago is refused:
    // the permission ends with the statement that named it.
    peer.read();  // a request without a statement
    peer.send("0000A$" + data);
    EXPECT_EQ(*peer.read(), "1");
    peer.send("00000");
    peer.read();
  });
  QVCDatabaseConnection* c = connect(server);
  // The first three paths stand in single quotes and are literals. The last stands in double
  // quotes, which SQL reads as an identifier, so having the path somewhere in the text is not
  // enough to grant it.
  std::string sql = "INSERT INTO T FROM INPUT '" + data + "', '" + empty + "', '" + missing + "' \"" + secret + "\";";
  QVCMetaData* r = qvcdcExecuteDirectSQL(c, sql.c_str());
  EXPECT_EQ(qvcmdRowCount(r), 1);
  qvcmdRelease(r);
  qvcmdRelease(qvcdcSetDatabasePassword(c, "new"));
  done(c);
}

TEST_F(Connection, InterruptsNeedAGoodZ) {
  std::atomic<int> urgentBefore{-2}, urgentAfter{-2}, urgentAgain{-2};
  std::atomic<bool> enabled{false};
  FakeServer server([&](Peer& peer) {
    kssSetInterruptHandler(peer.descriptor(), nullptr, nullptr);
    peer.login("pw");
    auto frame = peer.read();  // "A" sent after the first interrupt attempt
    // The client has tried one interrupt by now, before "z" was agreed; that call returned 0 and
    // nothing urgent may arrive.
    urgentBefore = kssDispatchUrgent(peer.descriptor(), 200);
    peer.send("00000");
    EXPECT_EQ(*peer.read(), "z");
    peer.send("00000");
    // Despite its name the flag is set after the client's interrupt, so the longer wait that
    // follows has something to find, and the dispatch after it shows that no second one was sent.
    qvtest::WaitUntil([&] { return enabled.load(); });
    urgentAfter = kssDispatchUrgent(peer.descriptor(), 5000);
    urgentAgain = kssDispatchUrgent(peer.descriptor(), 200);
    frame = peer.read();
    EXPECT_EQ(*frame, "ACOMMIT;");  // the second enable sent nothing
    peer.send("00000");
    peer.read();
  });
  QVCDatabaseConnection* c = connect(server);
  EXPECT_EQ(qvcdcInterruptAgent(c), 0);
  qvcmdRelease(qvcdcExecuteDirectSQL(c, "X;"));
  QVCMetaData* reply = qvcdEnableInterrupts(c);
  ASSERT_NE(reply, nullptr);
  qvcmdRelease(reply);
  EXPECT_EQ(qvcdcInterruptAgent(c), 1);
  enabled = true;
  EXPECT_EQ(qvcdEnableInterrupts(c), nullptr);
  qvcmdRelease(qvcdcCommit(c));
  done(c);
  EXPECT_EQ(urgentBefore, -1);
  EXPECT_EQ(urgentAfter, 1);
  EXPECT_EQ(urgentAgain, -1);
}

TEST_F(Connection, BlobFromAFile) {
  qvtest::TempDir folder;
  std::string path = folder.file("blob.bin");
  std::ofstream(path) << "0123456789";
  FakeServer server([&](Peer& peer) {
    peer.login("pw");
    EXPECT_EQ(*peer.read(), "H0000000005");
    EXPECT_EQ(*peer.readRaw(5), "01234");
    // The last eight digits of a handle are the object's length, here 5. That is how the client
    // can tell that the later bsize=6 does not fit, and it closes the connection instead of
    // reading on.
    peer.send("00000$bhandle=000000000000000000000005");
    EXPECT_EQ(*peer.read(), "J000000000000000000000005");
    peer.send("00000$bsize=5");
    peer.sendRaw("01234");
    EXPECT_EQ(*peer.read(), "J000000000000000000000005");
    peer.send("00000$bsize=6");  // more than the handle's object holds
    EXPECT_EQ(peer.read(), std::nullopt);
  });
  FakeServer second([&](Peer& peer) {
    peer.login("pw");
    // 20 bytes are promised before the file turns out to hold 10. The promise cannot be taken
    // back, so the client closes the connection.
    EXPECT_EQ(*peer.read(), "H0000000020");
    EXPECT_EQ(*peer.readRaw(10), "0123456789");
    EXPECT_EQ(peer.read(), std::nullopt);  // the client gave up on the object
  });
  QVCDatabaseConnection* c = connect(server);
  EXPECT_EQ(qvcdcWriteBLOBFromFile(c, folder.file("none").c_str(), 0), nullptr);
  EXPECT_STREQ(qvcdcErrorMessage(c), "");
  QVCBlobHandle* blob = qvcdcWriteBLOBFromFile(c, path.c_str(), 5);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(qvcbhBlobSize(blob), 5);
  char* bytes = static_cast<char*>(qvcdcReadBLOB(c, blob));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(bytes, 5), "01234");
  free(bytes);
  EXPECT_EQ(qvcdcReadBLOB(c, blob), nullptr);
  EXPECT_STREQ(qvcdcErrorMessage(c), "Read BLOB failed");
  EXPECT_EQ(qvcdcConnected(c), 0);
  qvcbhRelease(blob);
  done(c);
  c = connect(second);
  EXPECT_EQ(qvcdcWriteBLOBFromFile(c, path.c_str(), 20), nullptr);
  EXPECT_STREQ(qvcdcErrorMessage(c), "Size of file mismatch with given size");
  EXPECT_EQ(qvcdcConnected(c), 0);
  EXPECT_EQ(qvcdcWriteBLOBFromFile(c, folder.file("none").c_str(), 3), nullptr);
  EXPECT_STREQ(qvcdcErrorMessage(c), "Could not open file");
  // The connection is already closed at this point; the handle's form is checked first, so the
  // message is about the handle.
  EXPECT_EQ(qvcdcReadBLOB(c, "@'short'"), nullptr);
  EXPECT_STREQ(qvcdcErrorMessage(c), "Illegal BLOB handle");
  done(c);
}

// A zone is asked of the server once; the answer is zone information.
TEST_F(Connection, ZonesAreAskedOfTheServerOnce) {
  std::ifstream in("/usr/share/zoneinfo/America/Guatemala", std::ios::binary);
  std::stringstream zoneFile;
  zoneFile << in.rdbuf();
  const std::string zone = zoneFile.str();
  // Zone information files begin with a 44-byte header. A missing file gives an empty string and
  // stops the test here.
  ASSERT_GT(zone.size(), 44u);
  FakeServer server([&](Peer& peer) {
    peer.login("pw");
    for (;;) {
      auto frame = peer.read();
      if (!frame || *frame == "0") return;
      EXPECT_EQ(*frame, "D0000000010VALUES TZ_DATA('America/Guatemala');");
      peer.send("00000$rows=1$fhandle=2$tz=UTC$stmt=SELECT$meta=(1,\"C\",(_NA,_NA,_NA,\"Z\",0,21))");
      Batch batch;
      batch.add(Batch::lengthForm(4) + Batch::integer(static_cast<int64_t>(zone.size()), 4) + zone).endRow();
      peer.send("00000$rows=1$bsize=" + std::to_string(batch.bytes().size()) + "$done=1");
      peer.sendBatch(batch.bytes());
    }
  });
  QVCDatabaseConnection* c = connect(server);
  QVCTimeZone* first = qvctzTimeZone(c, "America/Guatemala");
  ASSERT_NE(first, nullptr);
  // Names are matched without regard to case, and the same pointer shows that the stored zone was
  // reused.
  EXPECT_EQ(qvctzTimeZone(c, "america/guatemala"), first);
  EXPECT_EQ(qvctzZoneOf(first, 0), -6 * 3600);
  EXPECT_EQ(qvctzTimeZone(c, "Bad'Name"), nullptr);  // never sent
  done(c);
}

// With the library's peer-ping defaults, a connect pings a silent peer and
// gives up after the time-out of silence.
TEST_F(Connection, PeerPingDefaultsApplyToEveryConnect) {
  // The server stays connected and silent until this is set, so the client's failure comes from
  // its own time-out and not from a closed socket.
  std::atomic<bool> release{false};
  FakeServer server([&](Peer& peer) {
    peer.login("pw");
    peer.read();  // then silence, without answering pings
    qvtest::WaitUntil([&] { return release.load(); });
  });
  // The defaults are process-wide and are taken over at connect time: they are set just before it
  // and reset straight after, so the later wait shows that the connection kept them.
  kssSetDefaults(0.6, 3);
  QVCDatabaseConnection* c = connect(server);
  kssSetDefaults(0, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qvcdcExecuteDirectSQL(c, "SELECT 1;"), nullptr);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_STREQ(qvcdcErrorMessage(c), "Read message failed");
  // The lower bound rules out an immediate failure, the upper one a wait without a time-out; both
  // leave room for a slow machine.
  EXPECT_GT(waited, 0.4);
  EXPECT_LT(waited, 5.0);
  release = true;
  done(c);
}

TEST_F(Connection, NothingAfterClose) {
  FakeServer server([](Peer& peer) {
    peer.login("pw");
    // The close frame is the one frame expected after the login; the calls below must fail before
    // they send.
    EXPECT_EQ(*peer.read(), "0");
  });
  QVCDatabaseConnection* c = connect(server);
  qvcdcClose(c);
  EXPECT_EQ(qvcdcExecuteDirectSQL(c, "SELECT 1;"), nullptr);
  EXPECT_STREQ(qvcdcErrorMessage(c), "Socket is not connected");
  EXPECT_EQ(qvcdcWriteBLOB(c, "abc", 3), nullptr);
  EXPECT_EQ(qvcdcSetRollbackAfterError(nullptr, 0), 1);
  EXPECT_EQ(qvcdcStopDatabase(c), nullptr);
  EXPECT_STREQ(qvcdcErrorMessage(c), "Not connected");
  // Not done(), since the close has already happened; the record had to outlive it to hold the
  // messages read above.
  qvcdcRelease(c);
}

}  // namespace
