// Quillterm as a program, running scripts against the fake server: the
// echo, the auto-commit line, the rows of a SELECT, the stop on errors with
// its status, and the lap lines of check mode.
#ifdef QV_QUILLTERM

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "QVTermFakeServer.h"
#include "QVTestSupport.h"

namespace {

using qvctest::Batch;
using qvctest::FakeServer;
using qvctest::Peer;

// Each test fills an Answers table and passes it with a script to run(), which starts a fresh
// FakeServer, puts its port into the script, runs the program in a temporary folder and hands back
// its output and exit status. The server's handler and the test share the server_ pointer, which
// must be set before the program starts and is cleared when it has ended. The checks look for
// pieces of the output, because the echoed CONNECT holds a port that changes from run to run.
class QuilltermServer : public ::testing::Test {
 protected:
  // frames: when given, receives every frame the server read.
  qvtest::ChildResult run(const std::vector<std::string>& args, const std::string& script,
                          const qvtermtest::Answers& answers, const std::string& name = "t.sql",
                          std::vector<std::string>* frames = nullptr) {
    // The handler follows server_ only once a peer is served, and the only peer is the child
    // started below, so setting the pointer on the next line is early enough.
    FakeServer server([&](Peer& peer) { qvtermtest::serveTerminal(*server_, peer, answers); }, 2);
    server_ = &server;
    std::string text = script;
    // Replaces every mark, six characters each; the loop ends because the digits put in can never
    // form a new "<port>".
    for (size_t at; (at = text.find("<port>")) != std::string::npos;)
      text.replace(at, 6, std::to_string(server.port()));
    // The temporary stream closes at the end of this statement, so the whole script is on disk
    // before the child opens it.
    std::ofstream(dir_.file(name)) << text;
    const std::string work = dir_.file("");
    qvtest::ChildResult result = qvtest::RunInChild([&] {
      // The child starts in the script's folder, so args can name it as plain "t.sql". Statuses
      // 126 and 127 mark a failed start and cannot be mistaken for the 0 and 1 that the tests
      // expect; _exit keeps the child from running the test program's own exit handlers.
      if (chdir(work.c_str()) != 0) _exit(126);
      setenv("HOME", work.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(QV_QUILLTERM)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(QV_QUILLTERM, argv.data());
      _exit(127);
    });
    server_ = nullptr;
    if (frames) *frames = server.frames();
    return result;
  }
  FakeServer* server_ = nullptr;
  qvtest::TempDir dir_;
};

TEST_F(QuilltermServer, AScriptRunsItsStatementsAndPrintsTheRows) {
  qvtermtest::Answers answers;
  // The key is "A" and then the statement exactly as the script has it, semicolon included; a
  // change in either must be made in both.
  answers.replies["ASELECT a, name FROM t;"] =
      "00000$rows=2$fhandle=3$tz=UTC$stmt=SELECT$meta=(2,\"C\",(_NA,_NA,_NA,\"A\",0,2,31,2),"
      "(_NA,_NA,_NA,\"NAME\",0,10,10))";
  Batch batch;
  batch.add(Batch::value(Batch::integer(1, 4))).add(Batch::text("x")).endRow();
  batch.add(Batch::value(Batch::integer(2, 4))).add(Batch::null()).endRow();
  // The key is the fhandle=3 of the reply above, and the batch holds as many rows as its rows=2
  // says.
  answers.batches["3"] = {batch.bytes()};
  const std::string script =
      "CONNECT TO <port> USER _SYSTEM;\nCREATE TABLE t (a INT, name VARCHAR(10));\n"
      "INSERT INTO t VALUES (1, 'x');\nINSERT INTO t VALUES (2, NULL);\nSELECT a, name FROM t;\n";
  qvtest::ChildResult result = run({"-x", "t.sql"}, script, answers);
  EXPECT_TRUE(result.exitedWith(0)) << result.out << result.err;
  // The labels come from the reply's meta, so they are A and NAME although the script writes a and
  // name. They end in the same column: A gets three blanks more than the four-character NAME.
  EXPECT_NE(result.out.find("USER _SYSTEM;\n> Auto committing is on: SET COMMIT TRUE;\n"
                            "CREATE TABLE t (a INT, name VARCHAR(10));\nINSERT INTO t VALUES (1, 'x');\n"
                            "INSERT INTO t VALUES (2, NULL);\nSELECT a, name FROM t;\n"
                            "> Row 1:\n>      A = 1\n>   NAME = x\n> Row 2:\n>      A = 2\n>   NAME = NULL\n"),
            std::string::npos)
      << result.out;
}

TEST_F(QuilltermServer, AFailingStatementEndsTheRunUnlessErrorsAreIgnored) {
  qvtermtest::Answers answers;
  answers.replies["ADROP TABLE nothing;"] = "00001$errors=1$msg=((206, SE, \"NOTHING\"))";
  const std::string script = "CONNECT TO <port>;\nDROP TABLE nothing;\nSELECT 1;\n";
  qvtest::ChildResult stopped = run({"-x", "t.sql"}, script, answers);
  EXPECT_TRUE(stopped.exitedWith(1)) << stopped.out;
  EXPECT_NE(stopped.out.find("DROP TABLE nothing;\n> "), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("> Exiting due to errors.\n"), std::string::npos) << stopped.out;
  // Statements are echoed as they run, so a missing echo shows that the run ended before SELECT 1.
  EXPECT_EQ(stopped.out.find("SELECT 1;"), std::string::npos) << stopped.out;
  qvtest::ChildResult ignored = run({"-x", "-i", "t.sql"}, script, answers);
  EXPECT_TRUE(ignored.exitedWith(0)) << ignored.out;
  EXPECT_NE(ignored.out.find("SELECT 1;"), std::string::npos) << ignored.out;
}

// Without -x the program asks for the server's version: a property-list
// reply is read (and a new enough server gets "z"); a refused query (a
// server that cannot extract yet) stays silent and the run goes on.
TEST_F(QuilltermServer, TheVersionQueryReadsItsReplyOrStaysSilent) {
  // The first two cases sit on either side of the limit: 3.6 must bring one "z" frame, 3.5b none.
  const struct {
    const char* reply;
    bool enables;
  } cases[] = {
      {"00000$stmt=EXTRACT$msg={ \"QV VERSION\" = \"3.6\"; \"NAME\" = \"demo\"; }", true},
      {"00000$stmt=EXTRACT$msg={ \"QV VERSION\" = \"3.5b\"; }", false},
      {"00002$errors=2$rollback", false},
  };
  for (const auto& c : cases) {
    qvtermtest::Answers answers;
    answers.replies["AEXTRACT DATABASE;"] = c.reply;
    // Two entries, to match errors=2 in the refused case; if the terminal reported them, the check
    // for "Exception 123" would fail.
    answers.replies["9"] = "00000$msg=((123, EC, \"\"),(363, EC, \"\"))";
    std::vector<std::string> frames;
    qvtest::ChildResult result = run({"t.sql"}, "CONNECT TO <port>;\nSHOW CONNECTIONS;\n", answers, "t.sql", &frames);
    EXPECT_TRUE(result.exitedWith(0)) << c.reply << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find("Session Name"), std::string::npos) << result.out;
    // Not "123" alone: the server's port, in the echoed CONNECT, may hold it.
    EXPECT_EQ(result.out.find("Exception 123"), std::string::npos) << result.out;
    // Counts frames that are exactly "z", so a second one would fail the test as well as a missing
    // one.
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "z"), c.enables ? 1 : 0) << c.reply;
  }
}

// The names in the lines come from the script's: t.in gives t, and the lap 'x' gives t-x. The
// script has no CONNECT, so it needs nothing from the server.
TEST_F(QuilltermServer, CheckModePrintsTheLapsBeforeItsVerdict) {
  qvtermtest::Answers answers;
  qvtest::ChildResult result =
      run({"-n", "t.in"}, "START STOPWATCH;\nLAPTIME 'x';\nSTOP STOPWATCH;\n", answers, "t.in");
  EXPECT_TRUE(result.exitedWith(0)) << result.out;
  const size_t lap = result.out.find("==== TIMING t-x ==== ");
  const size_t last = result.out.find("==== TIMING t ==== ");
  const size_t verdict = result.out.find("==== CHECK  t ==== ");
  EXPECT_NE(lap, std::string::npos) << result.out;
  EXPECT_NE(last, std::string::npos) << result.out;
  EXPECT_LT(lap, verdict) << result.out;
}

}  // namespace

#endif  // QV_QUILLTERM
