// The terminal printing a result set from damaged replies: a result of
// every kind of value (its reply, fetch replies and batches) is damaged as
// the client library's reply tests damage streams, and a terminal session
// runs the query in each output format and prints its plan; some cases
// damage the session's set-up (login, session, version query) as well. The statement may fail, but the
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
  s.push_back(frame(std::string("00000$rows=-1$fhandle=7$stmt=SELECT$plan={ Scan = (T, \"all $rows~\\\"\"); "
                                "Cost = { Rows = 5; }; }$") +
                    kColumns));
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

// The replies of a session's set-up with the version query, in the order
// the terminal asks: the login, the session, its zone (TZ is UTC), the
// version query and the interrupts it enables.
std::vector<Section> connectStream() {
  return {frame("00000$test.qv"), frame("00000"), frame("00000"),
          frame("00000$stmt=EXTRACT$msg={ \"QV VERSION\" = \"3.6\"; \"NAME\" = (demo, \"x y\"); }"),
          frame("00000")};
}

// With the set-up damaged too (withConnect), the stream follows the login
// frame; else the set-up is answered "00000" until the query comes. Then
// the server closes its sending side and reads until the terminal goes.
std::string runTerminal(const std::string& stream, const char* format, const std::string& what,
                        bool withConnect = false) {
  Watchdog watchdog(what, 30);
  FakeServer server([&](Peer& peer) {
    for (;;) {
      auto frame = peer.readAnsweringZones();
      if (!frame) return;
      if (withConnect || frame->rfind("ASELECT", 0) == 0) break;
      peer.send((*frame)[0] == 'S' ? "00000$test.qv" : "00000");
    }
    peer.sendRaw(stream);
    shutdown(peer.descriptor(), SHUT_WR);
    char sink[4096];
    while (recv(peer.descriptor(), sink, sizeof sink, 0) > 0) {
    }
  });
  qvtermtest::Terminal t;
  t.terminal.noVersionQuery = !withConnect;
  const char* zone = getenv("TZ");
  const std::string kept = zone ? zone : "";
  setenv("TZ", "UTC", 1);
  std::string input = "CONNECT TO " + std::to_string(server.port()) + ";\n" + format + "SELECT * FROM T;\n";
  std::string out = t.collect(input, qvtermDispatchStatement).output;
  if (zone) {
    setenv("TZ", kept.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  return out;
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

// The session's set-up read from one stream with the result.
TEST_F(TermReplyFuzz, UndamagedSetUpAndResultPrint) {
  std::vector<Section> stream = connectStream();
  for (const Section& section : resultStream(false)) stream.push_back(section);
  std::string out = runTerminal(serialize(stream), "", "set-up", true);
  EXPECT_NE(out.find("row 4"), std::string::npos) << out;
}

TEST_F(TermReplyFuzz, DamagedResultsNeverCrashTheTerminal) {
  const char* env = getenv("QV_REPLY_SEEDS");
  const long seeds = env ? strtol(env, nullptr, 10) : 40;
  const long first = getenv("QV_REPLY_FIRST_SEED") ? strtol(getenv("QV_REPLY_FIRST_SEED"), nullptr, 10) : 1;
  for (long seed = first; seed < first + seeds; seed++) {
    std::mt19937 random(static_cast<uint32_t>(seed));
    auto kind = static_cast<Mutation>(random() % kMutationKinds);
    const char* format = kFormats[random() % (sizeof kFormats / sizeof *kFormats)];
    const bool withConnect = random() % 3 == 0;
    std::vector<Section> sections = withConnect ? connectStream() : std::vector<Section>();
    for (const Section& section : resultStream(isXML(format))) sections.push_back(section);
    std::string note;
    std::string stream = mutate(sections, kind, random, &note);
    std::string what = "seed " + std::to_string(seed) + " (" + kMutationNames[kind] + ", " + note + ", " + format +
                       (withConnect ? ", with the set-up" : "") + ")";
    SCOPED_TRACE(what);
    runTerminal(stream, format, what, withConnect);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
