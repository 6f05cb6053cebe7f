// Agent connections over loopback: the handshake, first frames, the end of
// a connection, bad input, many clients at once, secrets in the output, and
// the urgent-byte interrupt.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "AgentSupport.h"
#include "KSByteOrder.h"
#include "KSSocket.h"
#include "QVSession.h"

namespace {

using qvsrvtest::acidOf;
using qvsrvtest::AgentServer;
using qvsrvtest::Client;
using qvsrvtest::digestOf;
using qvsrvtest::kClerkPassword;
using qvsrvtest::kDatabasePassword;

int threadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') count++;
    closedir(tasks);
  }
  return count;
}

// Raises the descriptor limit as far as the hard limit allows.
rlim_t raiseDescriptorLimit(rlim_t wanted) {
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

class AgentConnection : public AgentServer {
 protected:
  bool allConnectionsGone() {
    return qvtest::WaitUntil([&] {
      int count = 1;
      withServer([&](QVServer* server) { count = qvsrvConnectionCount(server); });
      return count == 0;
    });
  }
  // What the server wrote to standard output and standard error while it
  // served at the debug level and clients(port) ran, then its log file;
  // false when it did not serve.
  bool outputAtDebugLevel(int32_t level, const std::function<void(int)>& clients, std::string* output) {
    const std::string captured = dir_.file("captured");
    fflush(stdout);
    fflush(stderr);
    const int savedOut = dup(1);
    const int savedErr = dup(2);
    const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return false;
    dup2(file, 1);
    dup2(file, 2);
    qvsrvSettings.debugLevel = level;
    const bool served = startServing();
    if (served) clients(portFromLog());
    stop();
    qvsrvSettings.debugLevel = 0;
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    close(file);
    *output = qvsrvtest::readFile(captured) + log();
    return served;
  }
};

TEST_F(AgentConnection, PlainHandshakeIsTheEmptyFrame) {
  ASSERT_TRUE(startServing());
  // A raw client reads the handshake itself: four zero bytes.
  const int descriptor = kssSocket();
  ASSERT_TRUE(kssConnect(descriptor, 0x7f000001, portFromLog()));
  EXPECT_EQ(kssReceiveLength(descriptor, 16), 0);
  kssClose(descriptor);
  // A client that requires a secure channel fails against a plain server.
  Client demanding(portFromLog(), true);
  EXPECT_FALSE(demanding.ok());
}

TEST_F(AgentConnection, SecureServerEnciphersTheWholeExchange) {
  ASSERT_TRUE(startServing(1));
  Client client(portFromLog(), true);
  ASSERT_TRUE(client.ok());
  EXPECT_NE(client.socket()->receiveCipher, nullptr);
  EXPECT_TRUE(client.loginWithSession());
  EXPECT_EQ(client.ask("3$S1"), "00000$msg=SET CONNECTION OK, switched session");
  // A query's reply of three frames, sent in one call for a batch of one
  // chunk and in several behind a cork for a longer one, runs through the
  // cipher as the frames one by one would: each deciphers, and the
  // exchanges after it still do.
  std::string insert = "ACREATE TABLE n (x INT); INSERT INTO n VALUES (0)";
  for (int i = 1; i < 1000; i++) insert += ", (" + std::to_string(i) + ")";
  ASSERT_EQ(client.ask(insert + ";").rfind("00000", 0), 0u);
  for (const auto& [query, rows] : {std::pair{"D0000000003SELECT x FROM n WHERE x < 3;", 3},
                                    std::pair{"D0000001000SELECT x FROM n;", 1000}}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(client.ask(query).rfind("00000$rows=", 0), 0u);
    const std::string line = client.receive(), batch = client.receive();
    EXPECT_EQ(line.rfind("00000$rows=" + std::to_string(rows) + "$bsize=" + std::to_string(batch.size()) + "$done=1", 0),
              0u)
        << line;
    ASSERT_GE(batch.size(), 4u);
    EXPECT_EQ(load_be32(batch.data()), uint32_t(rows));
    EXPECT_EQ(batch.size() > 2048, rows == 1000);
  }
  EXPECT_EQ(client.ask("ASELECT x FROM n WHERE x = 7;").rfind("00000$rows=1", 0), 0u);
}

TEST_F(AgentConnection, FirstFrames) {
  ASSERT_TRUE(startServing());
  {
    // A wrong 17-byte password, then the next frame is a first frame again.
    Client client(portFromLog());
    EXPECT_EQ(client.ask("S0123456789abcdef"), "00001");
    EXPECT_EQ(client.ask("A select"), "00001$emsg=514");
    EXPECT_TRUE(qvsrvtest::closedByPeer(client.descriptor()));
  }
  {
    // After a wrong one the right one still logs in; the plain text works
    // as well as its digest.
    Client client(portFromLog());
    EXPECT_EQ(client.ask("Swrong"), "00001");
    EXPECT_EQ(client.ask(std::string("S") + kDatabasePassword), "00000$sales.qv");
  }
  {
    // An empty first frame.
    Client client(portFromLog());
    EXPECT_EQ(client.ask(""), "00001$emsg=514");
    EXPECT_TRUE(qvsrvtest::closedByPeer(client.descriptor()));
  }
  {
    // One byte over the first-frame limit: refused unread.
    Client client(portFromLog());
    EXPECT_EQ(client.ask("S0123456789abcdefg"), "00001$emsg=514");
    EXPECT_TRUE(qvsrvtest::closedByPeer(client.descriptor()));
  }
  {
    // A length word announcing 1,000,000 bytes: refused before anything is
    // read or allocated.
    Client client(portFromLog());
    ASSERT_TRUE(ksssSendInt(client.socket(), 1000000));
    EXPECT_EQ(client.receive(), "00001$emsg=514");
    EXPECT_TRUE(qvsrvtest::closedByPeer(client.descriptor()));
  }
  EXPECT_TRUE(logHas("Incorrect database password")) << log();
}

TEST_F(AgentConnection, ConnectionLimitRefusesEvenACorrectPassword) {
  ASSERT_TRUE(startServing());
  ASSERT_TRUE(allConnectionsGone());
  withServer([](QVServer* server) { qvsrvSetConnectionMax(server, 1); });
  Client first(portFromLog());
  ASSERT_TRUE(first.login());
  Client second(portFromLog());
  EXPECT_EQ(second.ask(std::string("S") + digestOf("_SYSTEM", kDatabasePassword)), "00001$emsg=506");
  EXPECT_TRUE(qvsrvtest::closedByPeer(second.descriptor()));
  EXPECT_TRUE(logHas("Max connections (= 1) has been reached")) << log();
  withServer([](QVServer* server) { qvsrvSetConnectionMax(server, -1); });
}

TEST_F(AgentConnection, StopCommandFromSystemStopsTheServer) {
  ASSERT_TRUE(startServing());
  Client clerk(portFromLog());
  ASSERT_TRUE(clerk.login());
  ASSERT_EQ(clerk.ask(std::string("2$C$CLERK$") + kClerkPassword + "$").substr(0, 20), "00000$msg=CONNECT OK");
  EXPECT_EQ(clerk.ask("1"), "00001$emsg=355");
  EXPECT_TRUE(qvsrvtest::closedByPeer(clerk.descriptor()));
  Client system(portFromLog());
  ASSERT_TRUE(system.login());
  EXPECT_EQ(system.ask("1"), "00001$emsg=335");  // no session: the connection stays
  ASSERT_TRUE(system.loginWithSession());
  EXPECT_EQ(system.ask("1"), "00000");
  EXPECT_TRUE(qvtest::WaitUntil([&] { return finished_.load(); }));
  thread_.join();
  EXPECT_EQ(lastLine(), "Stopped");
}

TEST_F(AgentConnection, DroppedClientLeavesNoTransaction) {
  ASSERT_TRUE(startServing());
  auto client = std::make_unique<Client>(portFromLog());
  const std::string reply = client->ask(std::string("S") + kDatabasePassword);
  ASSERT_EQ(reply, "00000$sales.qv");
  const std::string session = client->ask("2$S1$_SYSTEM$$");
  const int32_t id = acidOf(session);
  ASSERT_GE(id, 0) << session;
  // The session's explicit transaction, begun as a statement would begin it.
  ASSERT_TRUE(withConnection(id, [](QVAgentConnection* connection) {
    ASSERT_NE(qvacBeginTransaction(connection, connection->currentSession), nullptr);
  }));
  client.reset();
  EXPECT_TRUE(allConnectionsGone());
  EXPECT_TRUE(logHas("Agent connection became invalid")) << log();
  // Nothing of it is left to lock: the root row can be changed at once.
  withServer([](QVServer* server) {
    QVTTransaction* t = qvtBeginTransaction(server->database, 3, QVTAccessReadWrite, QVTDisciplineLocking,
                                            nullptr, nullptr);
    QVTTableHandle* root = qvtOpenTable(t, 0, 1);
    QVTScan scan{};
    QVTRow* row = root ? qvtFirstRow(&scan, root) : nullptr;
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(qvtBeginRowUpdate(row));
    EXPECT_TRUE(qvtEndRowUpdate(row));
    qvtReleaseRow(row);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
  });
}

TEST_F(AgentConnection, SilentAndHalfFramesEndAtTheLoginTimeOut) {
  qvsrvSettings.loginTimeoutSeconds = 1;
  ASSERT_TRUE(start() && waitServing());
  Client silent(portFromLog());
  Client half(portFromLog());
  ASSERT_TRUE(ksssSendInt(half.socket(), 10));
  ASSERT_TRUE(ksssSend(half.socket(), "S01", 3));
  EXPECT_TRUE(qvsrvtest::closedByPeer(silent.descriptor(), 5000));
  EXPECT_TRUE(qvsrvtest::closedByPeer(half.descriptor(), 5000));
  EXPECT_TRUE(logHas("No login within 1 s: connection closed")) << log();
  // A client that logs in in time keeps its connection past the time-out.
  Client prompt(portFromLog());
  ASSERT_TRUE(prompt.loginWithSession());
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(prompt.ask("3$S1"), "00000$msg=SET CONNECTION OK, switched session");
}

TEST_F(AgentConnection, RequestOverTheLimitEndsTheConnection) {
  qvsrvSettings.requestLimit = 1000;
  ASSERT_TRUE(startServing());
  Client client(portFromLog());
  ASSERT_TRUE(client.loginWithSession());
  EXPECT_EQ(client.ask("W" + std::string(999, 'x')), "00000$emsg=377");
  ASSERT_TRUE(ksssSendInt(client.socket(), 2000));
  EXPECT_TRUE(qvsrvtest::closedByPeer(client.descriptor()));
  EXPECT_TRUE(logHas("Request of 2000 bytes refused")) << log();
}

// Random frames before and after login, and random bytes where a frame
// should be: the server neither crashes nor hangs and keeps serving.
TEST_F(AgentConnection, RandomFramesNeverStopTheServer) {
  qvsrvSettings.requestLimit = 4096;
  ASSERT_TRUE(startServing());
  std::mt19937 random(85);
  // Every letter but the stop, which a _SYSTEM session would honour.
  const std::string letters = "S0234569ABCDdGHIJTUWXYZabcefz\x01\xff q";
  const std::string pieces[] = {"$", "_SYSTEM", "S1", ",", "0", "3", "**", "(Null)", "\x00", "%s", "$$"};
  auto randomArgument = [&] {
    std::string text;
    const int parts = int(random() % 6);
    for (int i = 0; i < parts; i++) {
      if (random() % 2) {
        text += pieces[random() % std::size(pieces)];
      } else {
        text.push_back(char(random() % 256));
      }
    }
    return text;
  };
  Client control(portFromLog());
  ASSERT_TRUE(control.loginWithSession("CONTROL"));
  for (int round = 0; round < 40; round++) {
    Client client(portFromLog());
    ASSERT_TRUE(client.ok());
    const int kind = round % 4;
    if (kind >= 2) {
      ASSERT_TRUE(client.loginWithSession());
    }
    if (kind == 3) {
      // Garbage where a length word belongs.
      std::string bytes = randomArgument() + randomArgument();
      ksssSend(client.socket(), bytes.data(), bytes.size());
    } else {
      for (int i = 0; i < 30; i++) {
        std::string frame(1, letters[random() % letters.size()]);
        frame += randomArgument();
        if (!client.send(frame)) break;
        client.receive(20);
      }
    }
    ASSERT_EQ(control.ask("3$CONTROL"), "00000$msg=SET CONNECTION OK, switched session") << "round " << round;
  }
}

// 1,100 clients connected at once (the limit raised to 2,000): the first
// and the last (served on a descriptor far beyond 1023) take an urgent
// interrupt after "z"; 1,000 others each log in, open a session and
// disconnect, all answered; then the server's threads are back to their
// number before. One test, so the thousand threads are paid for once.
TEST_F(AgentConnection, ElevenHundredClientsAtOnce) {
  constexpr int kConnections = 1100;
  constexpr int kLoggingIn = 1000;
  constexpr int kThreads = 8;
  raiseDescriptorLimit(4 * kConnections + 200);
  ASSERT_TRUE(startServing());
  withServer([](QVServer* server) { qvsrvSetConnectionMax(server, 2000); });
  ASSERT_TRUE(allConnectionsGone());
  // The process's one urgent-byte thread starts with the first socket that
  // takes urgent bytes and lasts as long as the process; started here, it
  // is not counted as a thread the clients left (this case may be the first
  // of the process to need it: alone, or shuffled).
  const int first = kssSocket();
  ASSERT_GE(first, 0);
  kssSetInterruptHandler(first, nullptr, nullptr);
  kssClose(first);
  const int threadsBefore = threadCount();
  const int port = portFromLog();
  // The first alone, the middle ones by several threads, then the last.
  std::vector<std::unique_ptr<Client>> clients(kConnections);
  clients.front() = std::make_unique<Client>(port);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++)
    workers.emplace_back([&, t] {
      for (int i = 1 + t; i < kConnections - 1; i += kThreads) clients[size_t(i)] = std::make_unique<Client>(port);
    });
  for (auto& worker : workers) worker.join();
  workers.clear();
  clients.back() = std::make_unique<Client>(port);
  for (int i = 0; i < kConnections; i++) ASSERT_TRUE(clients[size_t(i)]->ok()) << i;

  for (Client* client : {clients.front().get(), clients.back().get()}) {
    const std::string reply =
        client->ask(std::string("S") + kDatabasePassword) == "00000$sales.qv" ? client->ask("2$S1$_SYSTEM$$") : "";
    const int32_t id = acidOf(reply);
    ASSERT_GE(id, 0) << reply;
    EXPECT_EQ(client->ask("z"), "00000");
    ASSERT_TRUE(ksssSendInterrupt(client->socket(), 1));
    bool seen = false;
    int descriptor = -1;
    EXPECT_TRUE(qvtest::WaitUntil([&] {
      withConnection(id, [&](QVAgentConnection* connection) {
        descriptor = connection->socket ? connection->socket->descriptor : -1;
        const int32_t stop = __atomic_load_n(&connection->stopRequest, __ATOMIC_ACQUIRE);
        QVSession* session = connection->currentSession;
        const int32_t interrupted =
            session && session->context ? __atomic_load_n(&session->context->interruptRequest, __ATOMIC_ACQUIRE) : 0;
        seen = stop == 1 && interrupted == 1;
      });
      return seen;
    }));
    if (client == clients.back().get()) {
      EXPECT_GT(descriptor, 2 * 1024) << "the server's descriptor";
    }
    // The stream stays in step after the urgent byte.
    EXPECT_EQ(client->ask("3$S1"), "00000$msg=SET CONNECTION OK, switched session");
  }

  std::atomic<int> answered{0};
  for (int t = 0; t < kThreads; t++)
    workers.emplace_back([&, t] {
      for (int i = 1 + t; i <= kLoggingIn; i += kThreads) {
        Client& client = *clients[size_t(i)];
        if (client.loginWithSession(("C" + std::to_string(i)).c_str()) && client.ask("4$1") == "00000$msg=DISCONNECT OK")
          answered++;
        client.send("0");
      }
    });
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(answered.load(), kLoggingIn);
  clients.clear();
  EXPECT_TRUE(allConnectionsGone());
  EXPECT_TRUE(qvtest::WaitUntil([&] { return threadCount() <= threadsBefore; }, std::chrono::seconds(20)))
      << threadCount() << " threads, " << threadsBefore << " before";
}

// At debug level 10 no password, digest or stored password reaches the log,
// standard output or standard error: nor does a password holding the
// separator, nor one that a separator in a name moved to another field.
TEST_F(AgentConnection, SecretsNeverReachTheOutput) {
  std::string output;
  ASSERT_TRUE(outputAtDebugLevel(
      10,
      [](int port) {
        Client(port).ask("Swrong database pw");  // which ends that connection
        Client client(port);
        ASSERT_TRUE(client.login());
        client.ask(std::string("2$A$CLERK$") + kClerkPassword + "$");
        client.ask("2$B$CLERK$not the clerk's$");
        client.ask(std::string("2$C$CLERK$") + digestOf("CLERK", kClerkPassword) + "$");
        client.ask("2$D$CLERK$half$the other half$tester");
        client.ask("2$E$x$CLERK$moved secret$tester");
        EXPECT_EQ(client.ask("4$2"), "00000$msg=DISCONNECT OK") << "the connection lasted";
      },
      &output));
  EXPECT_NE(output.find("qvacEstablishNewSession, msg=2$C$CLERK$*$"), std::string::npos) << "the trace ran";
  for (const std::string& secret :
       {std::string(kDatabasePassword), digestOf("_SYSTEM", kDatabasePassword), std::string("wrong database pw"),
        std::string(kClerkPassword), digestOf("CLERK", kClerkPassword), std::string("not the clerk's"),
        std::string("$qv1$"), std::string("the other half"), std::string("moved secret")})
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
}

// A line end in a text the client sent (a session name, a command's
// argument, an SQL text, a name in an error or in a reply header) is
// written \n or \r in the connection log and the debug traces: it never
// starts a line that reads as the server's own.
TEST_F(AgentConnection, ClientTextsCannotForgeLogLines) {
  std::string output;
  ASSERT_TRUE(outputAtDebugLevel(
      10,
      [](int port) {
        Client client(port);
        ASSERT_TRUE(client.login());
        ASSERT_EQ(client.ask("2$S\nFORGED session$_SYSTEM$$tester\rFORGED os").substr(0, 20), "00000$msg=CONNECT OK");
        client.ask("3$S\nFORGED session");
        client.ask("ACREATE TABLE t (a INT); COMMIT;");
        client.ask("ASELECT 'x\nFORGED literal' AS \"l\rFORGED label\" FROM t;");
        client.ask("ASELECT * FROM \"u\nFORGED error\";");
        client.ask("B7\nFORGED fetch$10");
        client.ask("4$3$S\nFORGED session");
        client.ask("Z$A\r\nFORGED auto$_SYSTEM$$tester");
      },
      &output));
  for (const char* forged : {"session", "os", "literal", "label", "error", "fetch", "auto"}) {
    const std::string text = std::string("FORGED ") + forged;
    EXPECT_NE(output.find(text), std::string::npos) << text << " was written: the trace ran";
    EXPECT_EQ(output.find("\n" + text), std::string::npos) << text << " starts a line:\n" << output;
    EXPECT_EQ(output.find("\r" + text), std::string::npos) << text << " starts a line:\n" << output;
  }
  EXPECT_NE(output.find("Session established: S\\nFORGED session"), std::string::npos) << output;
}

// Statement lists over the wire: replies on the connection threads, a
// client that leaves while its long list runs, and its open transaction
// rolled back with it.
TEST_F(AgentConnection, StatementListsOverTheWire) {
  ASSERT_TRUE(startServing());
  Client steady(portFromLog());
  ASSERT_TRUE(steady.login());
  ASSERT_EQ(steady.ask("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  const std::string rollback = steady.ask("AROLLBACK;");
  EXPECT_EQ(rollback.rfind("00000$time=", 0), 0u) << rollback;
  EXPECT_NE(rollback.find("$stmt=ROLLBACK"), std::string::npos) << rollback;
  {
    Client leaving(portFromLog());
    ASSERT_TRUE(leaving.login());
    ASSERT_EQ(leaving.ask("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
    EXPECT_EQ(leaving.ask("ACREATE TABLE LEFT_OPEN (a INT);").rfind("00000$time=", 0), 0u);
    std::string many = "A";
    for (int i = 0; i < 20000; i++) many += "ROLLBACK;";
    ASSERT_TRUE(leaving.send(many));
  }
  // The other client is served meanwhile, and once the leaving client's
  // connection ended, its table was rolled back.
  EXPECT_EQ(steady.ask("AROLLBACK;").rfind("00000$time=", 0), 0u);
  EXPECT_TRUE(qvtest::WaitUntil([&] { return logHas("Agent connection became invalid"); })) << log();
  std::string made;
  EXPECT_TRUE(qvtest::WaitUntil([&] {
    made = steady.ask("ACREATE TABLE LEFT_OPEN (a INT);");
    return made.rfind("00000$time=", 0) == 0;
  })) << made;
}

}  // namespace
