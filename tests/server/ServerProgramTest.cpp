// The server program (bin/Quernvale of the build folder) run as a user
// runs it, over an installation tree in a temporary folder with no
// configuration and no daemon, on a database the test makes (direct SQL is
// not built, so the program cannot make one whole yet): SIGTERM with idle
// connections, a second server on the same database, -clients=no, and
// descriptors running out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <climits>
#include <vector>

#include "ProgramSupport.h"

namespace {

using qvsrvtest::closedByPeer;
using qvsrvtest::connectClient;
using qvsrvtest::freePort;
using qvsrvtest::readFile;

class ServerProgram : public qvsrvtest::ProgramServer {
 protected:
  void SetUp() override {
    ProgramServer::SetUp();
    makeExisting();
  }
};

TEST_F(ServerProgram, SigtermClosesEveryConnectionAndEndsWithZero) {
  const int port = freePort();
  const pid_t server = spawn(options(port));
  ASSERT_TRUE(serving(port)) << log();
  EXPECT_TRUE(logHas("Listening on port " + std::to_string(port))) << log();
  std::vector<KSSecureSocket*> clients;
  for (int i = 0; i < 100; i++) {
    KSSecureSocket* client = connectClient(port);
    ASSERT_NE(client, nullptr) << i;
    clients.push_back(client);
  }
  // A second signal while stopping changes nothing.
  ASSERT_EQ(kill(server, SIGTERM), 0);
  kill(server, SIGTERM);
  EXPECT_EQ(waitExit(server, std::chrono::seconds(5)), 0) << log();
  for (KSSecureSocket* client : clients) {
    EXPECT_TRUE(closedByPeer(client->descriptor, 1000));
    ksssClose(client);
  }
  EXPECT_EQ(lastLine(), "Stopped") << log();
  EXPECT_EQ(readFile(path() + ".pid"), std::to_string(server));
  // Restarted, it serves again on the same database and log.
  const pid_t again = spawn(options(port));
  ASSERT_TRUE(serving(port)) << log();
  ASSERT_EQ(kill(again, SIGINT), 0);
  EXPECT_EQ(waitExit(again, std::chrono::seconds(5)), 0);
  EXPECT_EQ(lastLine(), "Stopped") << log();
  EXPECT_FALSE(logHas("Transaction Log handling failed")) << log();
}

TEST_F(ServerProgram, SecondServerOnTheSameDatabaseDoesNotStart) {
  const int port = freePort();
  const pid_t first = spawn(options(port));
  ASSERT_TRUE(serving(port)) << log();
  const int other = freePort();
  const pid_t second = spawn(options(other));
  EXPECT_EQ(waitExit(second, std::chrono::seconds(20)), 0);
  EXPECT_TRUE(logHas("is already running")) << log();
  EXPECT_TRUE(serving(port));
  ASSERT_EQ(kill(first, SIGTERM), 0);
  EXPECT_EQ(waitExit(first, std::chrono::seconds(5)), 0);
  EXPECT_EQ(lastLine(), "Stopped");
  EXPECT_TRUE(reopen()) << "the database is whole";
}

TEST_F(ServerProgram, NoClientsVerifiesAndEnds) {
  std::vector<std::string> args = options(freePort());
  args.insert(args.begin(), "-clients=no");
  EXPECT_EQ(waitExit(spawn(args), std::chrono::seconds(20)), 0);
  EXPECT_TRUE(logHas("Listening on port")) << log();
  EXPECT_FALSE(logHas("Stopped")) << log();
}

TEST_F(ServerProgram, RunningOutOfDescriptorsIsSurvived) {
  const int port = freePort();
  std::vector<std::string> args = options(port);
  args.insert(args.begin(), "-clientlimit=64");
  const pid_t server = spawn(args);
  ASSERT_TRUE(serving(port)) << log();
  std::vector<int> clients;
  for (int i = 0; i < 100; i++) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(0x7f000001);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    clients.push_back(client);
  }
  const std::string out = dir_.file("out0");
  EXPECT_TRUE(qvtest::WaitUntil([&] { return readFile(out).find("Accept failed") != std::string::npos; }))
      << readFile(out);
  for (int client : clients) close(client);
  EXPECT_TRUE(serving(port));
  ASSERT_EQ(kill(server, SIGTERM), 0);
  EXPECT_EQ(waitExit(server, std::chrono::seconds(5)), 0);
  EXPECT_EQ(lastLine(), "Stopped");
}

// The program's clients: a database without passwords admits this host's
// clients with empty ones; "1" from _SYSTEM stops the program with 0.
TEST_F(ServerProgram, StopCommandEndsTheProgramWithZero) {
  const int port = freePort();
  const pid_t server = spawn(options(port));
  ASSERT_TRUE(serving(port)) << log();
  KSSecureSocket* client = connectClient(port);
  ASSERT_NE(client, nullptr);
  auto ask = [client](const std::string& frame) {
    if (!ksssSendLength(client, frame.data(), frame.size())) return std::string("<not sent>");
    const int64_t length = ksssReceiveLength(client, 4096);
    std::string reply(size_t(length > 0 ? length : 0), '\0');
    if (length < 0 || (length > 0 && !ksssReceive(client, reply.data(), size_t(length)))) return std::string("<closed>");
    return reply;
  };
  EXPECT_EQ(ask("S"), "00000$sales.qv");
  EXPECT_EQ(ask("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
  EXPECT_EQ(ask("1"), "00000");
  EXPECT_EQ(waitExit(server, std::chrono::seconds(10)), 0) << log();
  EXPECT_EQ(lastLine(), "Stopped") << log();
  ksssClose(client);
}

}  // namespace
