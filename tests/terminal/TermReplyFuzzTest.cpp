// The terminal printing a result set from damaged replies: a result of
// every kind of value (its reply, fetch replies and batches) is damaged as
// the client library's reply tests damage streams, and a terminal session
// runs the query in each output format and prints its plan. The statement may fail, but the
// terminal never crashes, reads past a buffer or waits for ever.
//
// QV_REPLY_SEEDS=N runs N damaged cases instead of the short default.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../Client/QVCAccess/ReplyMutations.h"
#include "QTClientLink.h"
#include "QVTermDispatch.h"
#include "QVTermTestSupport.h"

namespace {

using namespace qvctest;

const char* const kFormats[] = {"", "SET FORMAT ROW;\n", "SET FORMAT XML;\n", "SET FORMAT '%[%l=%c|, %l=%c] #%#';\n"};

// The result, and for XML, which reads each row's CLOB by its handle, the
// object after each batch's rows. It names no zone, so that the terminal
// takes its own instead of asking the server in the middle of the stream.
std::vector<Section> resultStream(bool xml) {
  std::vector<Section> s;
  s.push_back(frame(std::string("00000$rows=-1$fhandle=7$stmt=SELECT$plan={ Scan = (T, \"all rows\"); Cost = { Rows = 5; }; }$") + kColumns));
  auto objects = [&](int count) {
    for (int i = 0; xml && i < count; i++) {
      s.push_back(frame("00000$bsize=40"));
      s.push_back(raw(std::string(40, 'x')));
    }
  };
  addFetch(s, rows(0, 3), 3, false);
  objects(3);
  addFetch(s, rows(3, 2), 2, true);
  objects(2);
  return s;
}

bool isXML(const char* format) { return strstr(format, "XML") != nullptr; }

// Answers the session's set-up "00000" until the query comes, then sends
// the stream, closes its sending side and reads until the terminal goes.
std::string runTerminal(const std::string& stream, const char* format, const std::string& what) {
  Watchdog watchdog(what, 30);
  FakeServer server([&](Peer& peer) {
    for (;;) {
      auto frame = peer.readAnsweringZones();
      if (!frame) return;
      if ((*frame)[0] == 'S') {
        peer.send("00000$test.qv");
      } else if (frame->rfind("ASELECT", 0) == 0) {
        break;
      } else {
        peer.send("00000");
      }
    }
    peer.sendRaw(stream);
    shutdown(peer.descriptor(), SHUT_WR);
    char sink[4096];
    while (recv(peer.descriptor(), sink, sizeof sink, 0) > 0) {
    }
  });
  qvtermtest::Terminal t;
  t.terminal.noVersionQuery = 1;
  std::string input = "CONNECT TO " + std::to_string(server.port()) + ";\n" + format + "SELECT * FROM T;\n";
  return t.collect(input, qvtermDispatchStatement).output;
}

class TermReplyFuzz : public testing::Test {
 protected:
  static void SetUpTestSuite() { qtInitClientLibrary(); }
};

// The undamaged stream prints its plan and its five rows in every format.
TEST_F(TermReplyFuzz, UndamagedResultPrints) {
  for (const char* format : kFormats) {
    std::string out = runTerminal(serialize(resultStream(isXML(format))), format, format);
    EXPECT_NE(out.find("row 4"), std::string::npos) << format << out;
    EXPECT_NE(out.find("Rows = 5"), std::string::npos) << format << out;
  }
}

TEST_F(TermReplyFuzz, DamagedResultsNeverCrashTheTerminal) {
  const char* env = getenv("QV_REPLY_SEEDS");
  const long seeds = env ? strtol(env, nullptr, 10) : 40;
  const long first = getenv("QV_REPLY_FIRST_SEED") ? strtol(getenv("QV_REPLY_FIRST_SEED"), nullptr, 10) : 1;
  for (long seed = first; seed < first + seeds; seed++) {
    std::mt19937 random(static_cast<uint32_t>(seed));
    auto kind = static_cast<Mutation>(random() % kMutationKinds);
    const char* format = kFormats[random() % (sizeof kFormats / sizeof *kFormats)];
    std::string note;
    std::string stream = mutate(resultStream(isXML(format)), kind, random, &note);
    std::string what = "seed " + std::to_string(seed) + " (" + kMutationNames[kind] + ", " + note + ", " + format + ")";
    SCOPED_TRACE(what);
    runTerminal(stream, format, what);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
