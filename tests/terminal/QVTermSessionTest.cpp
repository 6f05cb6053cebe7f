// The terminal against a fake server: CONNECT and the session table, SQL
// pass-through with its replies and errors, the result formats and their
// value texts, SET FORMAT / OUTPUT / CONNECTION, DEFINE and the stopwatch.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <csignal>
#include <thread>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "KSSocket.h"
#include "QTClientLink.h"
#include "QVTermFakeServer.h"
#include "QVTermSQL.h"
#include "QVTermSession.h"
#include "QVTermTestSupport.h"
#include "QVTestSupport.h"
#define QVC_NO_FOUNDATION_DECLARATIONS
#include "QVCAccess.h"

namespace {

using qvctest::Batch;
using qvctest::FakeServer;
using qvctest::Peer;
using qvtermtest::Answers;

// SELECT a, name FROM t: an INT and a VARCHAR(10).
const std::string kTwoColumns =
    "00000$rows=2$fhandle=3$tz=UTC$stmt=SELECT$meta=(2,\"C\",(_NA,_NA,_NA,\"A\",0,2,31,2),"
    "(_NA,_NA,_NA,\"NAME\",0,10,10))";

std::string rowsOf(std::initializer_list<std::pair<int, const char*>> rows) {
  Batch batch;
  for (const auto& row : rows) {
    batch.add(Batch::value(Batch::integer(row.first, 4)));
    batch.add(row.second ? Batch::text(row.second) : Batch::null());
    batch.endRow();
  }
  return batch.bytes();
}

class TermSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qtInitClientLibrary(); }

  // Runs the input in-process against a fake server answering as given.
  // The fake serves one connection at a time: a second session at once
  // goes to a second server ("<port2>").
  std::string run(const std::string& input, Answers answers, int fetchLimit = 2147483647, int versionQuery = 0,
                  int timingAndMetadata = 0) {
    FakeServer server([&](Peer& peer) { qvtermtest::serveTerminal(*server_, peer, answers); }, 4);
    FakeServer second([&](Peer& peer) { qvtermtest::serveTerminal(*second_, peer, answers); }, 4);
    server_ = &server;
    second_ = &second;
    std::string text = input;
    for (size_t at; (at = text.find("<port2>")) != std::string::npos;)
      text.replace(at, 7, std::to_string(second.port()));
    for (size_t at; (at = text.find("<port>")) != std::string::npos;)
      text.replace(at, 6, std::to_string(server.port()));
    std::string output;
    {
      qvtermtest::Terminal t;
      t.terminal.noVersionQuery = !versionQuery;
      t.terminal.timing = t.terminal.showMetadata = timingAndMetadata;
      t.terminal.fetchLimit = fetchLimit;
      output = t.collect(text, qvtermDispatchStatement).output;
    }
    frames_ = server.frames();
    server_ = nullptr;
    return output;
  }
  bool sent(const std::string& frame) const {
    for (const std::string& f : frames_)
      if (f == frame) return true;
    return false;
  }
  FakeServer* server_ = nullptr;
  FakeServer* second_ = nullptr;
  std::vector<std::string> frames_;
};

TEST_F(TermSession, AScriptConnectsCreatesInsertsAndSelects) {
  Answers answers;
  answers.replies["ASELECT a, name FROM t;"] = kTwoColumns;
  answers.batches["3"] = {rowsOf({{1, "x"}, {2, nullptr}})};
  std::string out = run(
      "CONNECT TO <port> USER _SYSTEM;\nCREATE TABLE t (a INT, name VARCHAR(10));\n"
      "INSERT INTO t VALUES (1, 'x');\nINSERT INTO t VALUES (2, NULL);\nSELECT a, name FROM t;\n",
      answers);
  EXPECT_NE(out.find("> Auto committing is on: SET COMMIT TRUE;\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SELECT a, name FROM t;\n> Row 1:\n>      A = 1\n>   NAME = x\n> Row 2:\n>      A = 2\n"
                     ">   NAME = NULL\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(sent("ASET COMMIT TRUE;"));
  EXPECT_TRUE(sent("ACREATE TABLE t (a INT, name VARCHAR(10));"));
  // One fetch: its reply said done, and the server has closed the result.
  EXPECT_EQ(std::count(frames_.begin(), frames_.end(), "B3$200"), 1);
  EXPECT_FALSE(sent("C3"));
  EXPECT_EQ(out.find("> No"), std::string::npos) << out;
}

TEST_F(TermSession, FormatsFetchLimitAndOutputFile) {
  const std::string select = "SELECT a, name FROM t;\n";
  Answers answers;
  answers.replies["ASELECT a, name FROM t;"] = kTwoColumns;
  auto fourRows = rowsOf({{3, "O'Brien"}, {4, nullptr}, {5, "y"}, {6, "z"}});
  auto twoMore = rowsOf({{7, "w"}, {8, "v"}});
  // Only a result the server still holds is cancelled: one whose last batch
  // was not fetched, or none of it (-l 0, a refused template).
  const struct {
    const char* settings;
    int limit;
    bool twoBatches;
    const char* expected;  // found in the output
    const char* absent;    // not in the output
    bool cancelled;
    bool fetched;
  } cases[] = {
      {"SET FORMAT ROW;\n", 2147483647, false, "> 3\t'O''Brien'\n> 4\t NULL\n", "Row 1", false, true},
      {"SET FORMAT ROW;\n", 2147483647, true, "> 6\t'z'\n> 7\t'w'\n> 8\t'v'\n", "Row 1", false, true},
      {"SET FORMAT '%0c|%1c';\n", 2147483647, false, "> 3|'O''Brien'\n> 4|NULL\n", "Row 1", false, true},
      {"SET FORMAT '%[%l=%c|, %l=%c] #%#';\n", 2147483647, false, "> A=3, NAME='O''Brien' #1\n", "Row 1", false,
       true},
      {"SET FORMAT ROW;\n", 3, false, "> 5\t'y'\n> Fetch limit reached 3\n", "> 6", false, true},
      {"SET FORMAT ROW;\n", 3, true, "> 5\t'y'\n> Fetch limit reached 3\n", "> 6", true, true},
      {"", 3, true, "> Row 3:\n>      A = 5\n>   NAME = y\n> Fetch limit reached 3\n", "Row 4", true, true},
      {"SET FORMAT ROW;\n", 0, true, "", "> 3", true, false},
      {"SET FORMAT SUPPRESS;\n", 2147483647, true, "", "> 3", false, false},
      {"SET FORMAT '$7 %c';\n", 2147483647, true, "> Illegal format column 7 is not in the result set\n", "> 3",
       true, false},
  };
  for (const auto& c : cases) {
    answers.batches["3"] = {fourRows};
    if (c.twoBatches) answers.batches["3"].push_back(twoMore);
    std::string out = run(std::string("CONNECT TO <port>;\n") + c.settings + select, answers, c.limit);
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.settings << c.limit << "\n" << out;
    EXPECT_EQ(out.find(c.absent), std::string::npos) << c.settings << c.limit << "\n" << out;
    EXPECT_EQ(sent("C3"), c.cancelled) << c.settings;
    EXPECT_EQ(sent("B3$200") || sent("B3$100"), c.fetched) << c.settings;
  }

  answers.batches["3"] = {rowsOf({{1, "x"}})};
  answers.replies["ASELECT a, name\nFROM t;"] = kTwoColumns;
  std::string timed = run("CONNECT TO <port>;\nSELECT a, name\nFROM t;\n", answers, 2147483647, 0, 1);
  EXPECT_NE(timed.find("> Meta data: "), std::string::npos) << timed;
  EXPECT_NE(timed.find(". SELECT a, name FROM t;\n"), std::string::npos) << timed;
  EXPECT_NE(timed.find("> Interpret: "), std::string::npos) << timed;
  EXPECT_NE(timed.find("> Fetch:     "), std::string::npos) << timed;

  qvtest::TempDir dir;
  const std::string file = dir.file("rows.txt");
  // The output file stays open until the reader ends.
  answers.batches["3"] = {rowsOf({{7, "kept"}})};
  run("CONNECT TO <port>;\nSET FORMAT ROW;\nSET OUTPUT '" + file + "';\n" + select, answers);
  {
    std::ifstream in(file);
    std::stringstream rows;
    rows << in.rdbuf();
    EXPECT_EQ(rows.str(), "7\t'kept'\n");
  }
  answers.batches["3"] = {rowsOf({{1, "x"}})};
  std::string out = run("CONNECT TO <port>;\nSET FORMAT ROW;\nSET OUTPUT '" + file + "';\n" + select +
                            "SET OUTPUT;\nSET OUTPUT '/nonexistent/dir/f';\n",
                        answers);
  std::ifstream in(file);
  std::stringstream rows;
  rows << in.rdbuf();
  EXPECT_EQ(rows.str(), "1\t'x'\n");
  EXPECT_EQ(out.find("1\t'x'"), std::string::npos) << out;
  EXPECT_NE(out.find("> Cannot open file /nonexistent/dir/f for output\n"), std::string::npos) << out;
}

// XML: the schema, then the rows in batches of 100, each batch a document
// of its own; the fetch limit counts whole batches.
TEST_F(TermSession, XMLFormatPrintsTheSchemaAndWholeBatches) {
  Answers answers;
  answers.replies["ASELECT a, name FROM t;"] =
      "00000$rows=-1$fhandle=3$tz=UTC$stmt=SELECT$meta=(2,\"C\",(\"_SYSTEM\",\"T\",\"A\",\"A\",1,2,31,2),"
      "(\"_SYSTEM\",\"T\",\"NAME\",\"NAME\",1,10,10))";
  answers.batches["3"] = {rowsOf({{3, "a<b & 'c'"}, {4, nullptr}, {5, "y"}, {6, "z"}}), rowsOf({{7, "w"}})};
  const std::string script = "CONNECT TO <port>;\nSET FORMAT XML;\nSELECT a, name FROM t;\n";
  std::string out = run(script, answers);
  EXPECT_NE(out.find("> <xsd:schema xmlns:xsd=\"http://www.w3.org/1999/XMLSchema\">\n"), std::string::npos) << out;
  EXPECT_NE(out.find("> \t\t<xsd:element name=\"NAME\" type=\"xsd:string\" maxLength=\"10\"/>\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("> <?xml version=\"1.0\"?>\n> <results>\n> \t<result>\n> \t\t<A>3</A>\n"
                     "> \t\t<NAME>a&lt;b &amp; 'c'</NAME>\n> \t</result>\n> \t<result>\n> \t\t<A>4</A>\n"
                     "> \t\t<NAME xsi:null=\"true\"></NAME>\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("> \t\t<A>7</A>\n"), std::string::npos) << out;
  EXPECT_EQ(std::count(frames_.begin(), frames_.end(), "B3$100"), 2);
  EXPECT_FALSE(sent("C3"));

  // With a limit of 3 the whole first batch is printed, then the limit's
  // message; the unfinished result is cancelled.
  std::string limited = run(script, answers, 3);
  EXPECT_NE(limited.find("> \t\t<A>6</A>\n"), std::string::npos) << limited;
  EXPECT_EQ(limited.find("<A>7</A>"), std::string::npos) << limited;
  EXPECT_NE(limited.find("> Fetch limit reached 3\n"), std::string::npos) << limited;
  EXPECT_EQ(std::count(frames_.begin(), frames_.end(), "B3$100"), 1);
  EXPECT_TRUE(sent("C3"));
}

// A fetch the server refuses after some rows: the rows printed so far stay,
// the refusal's errors are reported, its transaction has ended (large
// objects are forgotten) and the result, closed by the server, is not
// cancelled.
TEST_F(TermSession, ARefusedFetchReportsItsErrors) {
  Answers answers;
  answers.replies["ASELECT a, name FROM t;"] = kTwoColumns;
  answers.replies["9"] = "00000$msg=((206, SE, \"REFUSED\"),(363, EC, \"\"))";
  answers.batches["3"] = {rowsOf({{1, "x"}, {2, "y"}}), "00002$errors=2$rollback"};
  std::string out = run(
      "CONNECT TO <port>;\nDEFINE BLOB @b LENGTH 1 VALUE 41;\nSET FORMAT ROW;\nSELECT a, name FROM t;\n"
      "INSERT INTO t VALUES (@'b');\n",
      answers);
  const size_t rows = out.find("> 1\t'x'\n> 2\t'y'\n");
  // Not "206" alone: the server's port, in the echoed CONNECT, may hold it.
  const size_t error = out.find("error 206");
  EXPECT_NE(rows, std::string::npos) << out;
  EXPECT_NE(error, std::string::npos) << out;
  EXPECT_LT(rows, error) << out;
  EXPECT_TRUE(sent("9"));
  EXPECT_FALSE(sent("C3"));
  EXPECT_TRUE(sent("AINSERT INTO t VALUES (@'b');")) << "the definition was forgotten";
}

// A fetch reply that announces neither rows nor the end of them is a
// failure the library finds: its text is shown, not an empty error.
TEST_F(TermSession, AFetchTheLibraryRefusesIsShownWithItsText) {
  Answers answers;
  answers.replies["ASELECT a, name FROM t;"] = kTwoColumns;
  answers.batches["3"] = {"00000$rows=0$bsize=9$done=0"};
  std::string out = run("CONNECT TO <port>;\nSELECT a, name FROM t;\n", answers);
  EXPECT_NE(out.find("SELECT a, name FROM t;\n> Read message failed"), std::string::npos) << out;
}

TEST_F(TermSession, ErrorsLostConnectionsAndWarnings) {
  Answers answers;
  answers.replies["ADELETE FROM nothing;"] = "00001$errors=1$msg=((206, SE, \"NOTHING\"))";
  answers.replies["AUPDATE t SET a = 1;"] = "00003$errors=1$msg=((12, CC, \"\"))";
  answers.dropOn = true;
  answers.dropFrame = "ASELECT 1;";
  std::string out = run(
      "CONNECT TO <port> AS s;\nDELETE FROM nothing;\nUPDATE t SET a = 1;\nSELECT 1;\nSELECT 2;\n", answers);
  EXPECT_NE(out.find("DELETE FROM nothing;\n> "), std::string::npos) << out;
  EXPECT_NE(out.find("error 206"), std::string::npos) << out;
  EXPECT_NE(out.find("UPDATE t SET a = 1;\n> "), std::string::npos) << out;  // a warning is shown
  EXPECT_NE(out.find("SELECT 1;\n> No connection to the server.\n"), std::string::npos) << out;
  // The session is gone: the next statement has no connection.
  EXPECT_NE(out.find("SELECT 2;\n> No current connection\n"), std::string::npos) << out;
}

TEST_F(TermSession, SessionTableAndItsCommands) {
  Answers answers;
  std::string out = run(
      "CONNECT TO <port> AS s USER anna;\nCONNECT TO <port> AS S;\nCONNECT TO <port2> AS t;\nSHOW CONNECTIONS;\n"
      "SET CONNECTION s;\nDISCONNECT CURRENT;\nSET CONNECTION s;\nDISCONNECT ALL;\nSHOW CONNECTIONS;\n"
      "CONNECT TO 1 garbage;\n",
      answers);
  EXPECT_NE(out.find("> A session with the name S exists\n"), std::string::npos) << out;
  char line[200];
  snprintf(line, sizeof line, "> %-20s %-10s %-10s %-10s\n", "Session Name", "Database", "Host", "User");
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_NE(out.find("localhost  ANNA"), std::string::npos) << out;
  EXPECT_NE(out.find("> No session names s\n"), std::string::npos) << out;
  EXPECT_NE(out.find("> No established connections\n"), std::string::npos) << out;
  EXPECT_NE(out.find("> Syntax: CONNECT TO                 <database-name>|<port-number>\n"), std::string::npos);
  EXPECT_TRUE(sent("2$s$ANNA$$QUILLTERM")) << ::testing::PrintToString(frames_);
}

TEST_F(TermSession, ConnectFailuresAreReportedWithoutPrompts) {
  Answers answers;
  answers.loginPassword = "secret";
  std::string out = run("CONNECT TO <port>;\n", answers);
  EXPECT_NE(out.find("> Cannot connect to "), std::string::npos) << out;
  EXPECT_NE(out.find("> Incorrect database password\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Enter"), std::string::npos) << out;
}

TEST_F(TermSession, DefinitionsAreSubstitutedAndForgotten) {
  Answers answers;
  answers.replies["ACOMMIT;"] = "00000$stmt=COMMIT";
  std::string out = run(
      "CONNECT TO <port>;\nDEFINE BLOB @b LENGTH 3 VALUE 41 42 43;\nDEFINE BLOB @b LENGTH 1 VALUE 44;\n"
      "INSERT INTO t VALUES (@'b', '@''b', @'c');\nCOMMIT;\nINSERT INTO t VALUES (@'b');\n"
      "DEFINE BLOB b LENGTH 3 VALUE 414243;\nDEFINE CLOB @c FILE /;\nDEFINE BLOB @f FILE /nonexistent/f;\n"
      "STOP AGENT 0;\nPROMPT Next step;\n",
      answers);
  EXPECT_NE(out.find("> DEFINE FROM FILE only implemented for BLOBS /\n"), std::string::npos) << out;
  EXPECT_NE(out.find("> Cannot open file /nonexistent/f\n"), std::string::npos) << out;
  EXPECT_NE(out.find("STOP AGENT 0;\n> Execute SHOW USAGE to get valid agent identifications.\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("> PROMPT Next step;\n"), std::string::npos) << out;
  EXPECT_TRUE(sent("ABC"));
  std::string insert;
  for (const std::string& f : frames_)
    if (f.rfind("AINSERT", 0) == 0 && insert.empty()) insert = f;
  // The first definition of b stays; an undefined name is reported and sent bare.
  EXPECT_EQ(insert, "AINSERT INTO t VALUES (@'0000000000000001" + std::string("00000003") + "', '@''b', @c);");
  EXPECT_NE(out.find("> LOB was not substituted c\n"), std::string::npos) << out;
  // COMMIT forgot every definition: nothing is substituted any more.
  EXPECT_TRUE(sent("AINSERT INTO t VALUES (@'b');"));
  EXPECT_EQ(out.find("LOB was not substituted b"), std::string::npos) << out;
  EXPECT_NE(out.find("> Syntax: DEFINE BLOB|CLOB|CHAR <name> LENGTH <integer> VALUE {<hex-digits>};\n"),
            std::string::npos);
}

TEST_F(TermSession, AnUploadReadsTheRequestedBytesFromTheInput) {
  Answers answers;
  answers.replies["AINSERT INTO t FROM INPUT;"] = "00000$msg=*$bsize=7";
  answers.replies["AINSERT INTO t FROM INPUT;#after"] = "00001$errors=1$msg=((206, SE, \"LOADED\"))";
  std::string out = run("CONNECT TO <port>;\nINSERT INTO t FROM INPUT;\n1,2\n3,4\nSELECT 9;\n", answers);
  EXPECT_TRUE(sent("1,2\n3,4")) << ::testing::PrintToString(frames_);
  // The real reply is the one checked (its error is reported).
  EXPECT_NE(out.find("error 206"), std::string::npos) << out;
  EXPECT_TRUE(sent("ASELECT 9;"));
}

TEST_F(TermSession, TheVersionQueryEnablesInterruptsFrom35c) {
  const struct {
    const char* version;
    bool enabled;
  } cases[] = {{"3.5b", false}, {"3.5c", true}, {"3.6", true}, {"4.0", true}, {"3.4z", false}};
  for (const auto& c : cases) {
    Answers answers;
    answers.replies["AEXTRACT DATABASE;"] =
        std::string("00000$stmt=EXTRACT$msg={ \"QV VERSION\" = \"") + c.version + "\"; }";
    run("CONNECT TO <port>;\n", answers, 2147483647, 1);
    EXPECT_TRUE(sent("AEXTRACT DATABASE;")) << c.version;
    EXPECT_EQ(sent("z"), c.enabled) << c.version;
  }
  run("CONNECT TO <port>;\n", Answers(), 2147483647, 0);
  EXPECT_FALSE(sent("AEXTRACT DATABASE;")) << "-x sends no version query";
}

TEST(TermTemplate, NestedRepeatsStayBounded) {
  std::vector<std::string> values(20, "v");
  std::vector<QVCColumnMetaData*> columns(20, nullptr);
  qvtermtest::Terminal t;  // nothing but the library's set-up
  QVTermTemplateRow row{20, values.data(), columns.data(), 1, 0};
  EXPECT_EQ(qvtermExpandTemplate("%[%c|,%c]", row).size(), 39u);
  EXPECT_EQ(qvtermExpandTemplate("a\\t%%\\065", row), "a\t%A");
  std::string nested;
  for (int i = 0; i < 12; ++i) nested += "%[";
  nested += "x";
  for (int i = 0; i < 12; ++i) nested += "]";
  EXPECT_LE(qvtermExpandTemplate(nested.c_str(), row).size(), (1u << 20) + 1000);
}

TEST(TermValueTexts, EachTypeHasItsText) {
  qtInitClientLibrary();
  const unsigned char bits[] = {0xA5};
  const unsigned char sixBits[] = {0xB0};
  const unsigned char abc[] = {'A', 'B', 'C'};
  QVCBitValue a5 = {1, bits}, b6 = {1, sixBits};
  QVCLargeObjectValue blob{};
  blob.kind = 1;
  blob.length = 3;
  blob.bytes = abc;
  unsigned char yes = 1, no = 0, maybe = 2;
  int8_t tiny = -128;
  int32_t minus18 = -18, minus5 = -5, answer = 42;
  int64_t big = 1234567890123LL;
  int16_t small = -7;
  double seconds = -(86400.0 + 3600 * 2 + 60 * 3 + 4.5);
  double twoThirds = 2.0 / 3, minusTwoThirds = -2.0 / 3, tenths = 0.1 + 0.2, fiftyNine = 59.9;
  const struct {
    const char* type;
    const void* value;
    int format;
    const char* text;
  } cases[] = {
      {"1", &yes, QVTERM_FORMAT_ROW, "True"},
      {"1", &no, QVTERM_FORMAT_ROW, "False"},
      {"1", &maybe, QVTERM_FORMAT_ROW, "Unknown"},
      {"2", &answer, QVTERM_FORMAT_ROW, "42"},
      {"3", &small, QVTERM_FORMAT_ROW, "-7"},
      {"22", &tiny, QVTERM_FORMAT_ROW, "-128"},
      {"23", &big, QVTERM_FORMAT_ROW, "1234567890123"},
      {"11,8", &a5, QVTERM_FORMAT_ROW, "X'a5'"},
      {"11,6", &b6, QVTERM_FORMAT_ROW, "B'101100'"},
      {"13", "2026-12-14", QVTERM_FORMAT_ROW, "DATE '2026-12-14'"},
      {"10,9", "it's", QVTERM_FORMAT_ROW, "'it''s'"},
      {"10,9", "it's", QVTERM_FORMAT_COLUMN, "it's"},
      {"18,1,0,1", &minus18, QVTERM_FORMAT_ROW, "INTERVAL -'1-06' YEAR(1) TO MONTH"},
      {"18,2,1,1", &minus5, QVTERM_FORMAT_ROW, "INTERVAL -'05' MONTH(2)"},
      {"19,2,2,5,1", &seconds, QVTERM_FORMAT_ROW, "INTERVAL -'01 02:03:04.5' DAY(2) TO SECOND(1)"},
      // Digits past the declared ones are cut, as the server cuts them; a
      // double's own error below the last digit is not.
      {"19,2,5,5,6", &twoThirds, QVTERM_FORMAT_ROW, "INTERVAL '00.666666' SECOND(2,6)"},
      {"19,2,5,5,6", &minusTwoThirds, QVTERM_FORMAT_ROW, "INTERVAL -'00.666666' SECOND(2,6)"},
      {"19,2,5,5,6", &tenths, QVTERM_FORMAT_ROW, "INTERVAL '00.300000' SECOND(2,6)"},
      {"19,2,5,5,1", &tenths, QVTERM_FORMAT_ROW, "INTERVAL '00.3' SECOND(2,1)"},
      {"19,2,4,4,0", &fiftyNine, QVTERM_FORMAT_ROW, "INTERVAL '00' MINUTE(2)"},
      {"21", &blob, QVTERM_FORMAT_ROW, "   3:414243"},
  };
  for (const auto& c : cases) {
    QVCDatatypeMetaData* type = qvcdmdMetaDataWithComponents(c.type);
    ASSERT_NE(type, nullptr) << c.type;
    EXPECT_EQ(qvtermValueText(c.format, type, c.value, 4), c.text) << c.type;
    qvcdmdRelease(type);
  }

  // Numbers are written without printf, digit for digit as its "%f" and
  // "%d" write them.
  QVCDatatypeMetaData* numeric = qvcdmdMetaDataWithComponents("7,12,10,2");
  for (double d : {0.0, -0.0, 1234.5, -0.125, 5e-7, 4.9999995e-7, 2.5e-7, 1e20, -1.7976931348623157e308, 0.1,
                   123456789.987654321, std::numeric_limits<double>::infinity(), std::nan("")}) {
    char expected[400];
    snprintf(expected, sizeof expected, "%f", d);
    EXPECT_EQ(qvtermValueText(QVTERM_FORMAT_ROW, numeric, &d, 0), expected);
  }
  qvcdmdRelease(numeric);
  QVCDatatypeMetaData* integer = qvcdmdMetaDataWithComponents("2,31,2");
  for (int32_t i : {0, -1, 7, INT32_MIN, INT32_MAX})
    EXPECT_EQ(qvtermValueText(QVTERM_FORMAT_ROW, integer, &i, 0), std::to_string(i));
  qvcdmdRelease(integer);
}

// Column descriptions come from the server: fields of no day-time interval,
// huge precisions and bit lengths beyond the value's bytes give a bounded
// text at once instead of a division by zero, a read outside the field
// tables, or seconds of padding per value.
TEST(TermValueTexts, HostileColumnDescriptionsGiveBoundedTexts) {
  qtInitClientLibrary();
  const unsigned char bits[] = {0xA5};
  QVCBitValue a5 = {1, bits};
  int32_t months = -18;
  double seconds = -(86400.0 + 3600 * 2 + 60 * 3 + 4.5);
  const struct {
    const char* type;
    const void* value;
    const char* text;  // null: only bounded
  } cases[] = {
      {"19,2,0,5,1", &seconds, nullptr},         // from YEAR
      {"19,2,9,9,1", &seconds, nullptr},         // from no field at all
      {"19,2,5,2,1", &seconds, nullptr},         // to before from
      {"19,2147483647,2,5,1", &seconds, nullptr},
      {"19,-2147483647,2,5,1", &seconds, nullptr},
      {"18,2147483647,0,1", &months, nullptr},
      {"11,2147483647", &a5, "X'a5'"},
      {"11,13", &a5, "X'a5'"},
  };
  for (const auto& c : cases) {
    QVCDatatypeMetaData* type = qvcdmdMetaDataWithComponents(c.type);
    ASSERT_NE(type, nullptr) << c.type;
    std::string text = qvtermValueText(QVTERM_FORMAT_ROW, type, c.value, 4);
    EXPECT_LT(text.size(), 120u) << c.type;
    if (c.text) EXPECT_EQ(text, c.text) << c.type;
    qvcdmdRelease(type);
  }
}

}  // namespace

namespace {

// Ctrl-C while a statement runs: the handler sends exactly one urgent byte
// 1 (interrupts were enabled by the version query) and the session stays.
TEST(TermInterrupt, ASignalDuringAStatementInterruptsItsAgent) {
  qtInitClientLibrary();
  std::atomic<int> urgent{-2}, urgentAgain{-2};
  std::atomic<bool> waiting{false};
  std::atomic<bool> enabled{false};
  FakeServer server([&](Peer& peer) {
    kssSetInterruptHandler(peer.descriptor(), nullptr, nullptr);
    if (!peer.login()) return;
    for (;;) {
      auto frame = peer.readAnsweringZones();
      if (!frame || *frame == "0") return;
      if (*frame == "AEXTRACT DATABASE;") {
        peer.send("00000$stmt=EXTRACT$msg={ \"QV VERSION\" = \"3.6\"; }");
      } else if (*frame == "z") {
        enabled = true;
        peer.send("00000");
      } else if (*frame == "ASELECT slow;") {
        waiting = true;
        urgent = kssDispatchUrgent(peer.descriptor(), 5000);
        urgentAgain = kssDispatchUrgent(peer.descriptor(), 100);
        peer.send("00001$errors=1$msg=((206, SE, \"INTERRUPTED\"))");
      } else {
        peer.send("00000");
      }
    }
  });
  const pthread_t main = pthread_self();
  std::thread signaller([&] {
    qvtest::WaitUntil([&] { return waiting.load(); });
    usleep(50000);
    pthread_kill(main, SIGINT);
  });
  qvtermInstallInterruptHandler(1);
  std::string out;
  {
    qvtermtest::Terminal t;
    t.terminal.noVersionQuery = 0;
    out = t.collect("CONNECT TO " + std::to_string(server.port()) + ";\nSELECT slow;\nSHOW CONNECTIONS;\n",
                    qvtermDispatchStatement)
              .output;
  }
  signaller.join();
  signal(SIGINT, SIG_DFL);
  EXPECT_TRUE(enabled.load());
  EXPECT_EQ(urgent.load(), 1) << out;
  EXPECT_EQ(urgentAgain.load(), -1) << out;
  EXPECT_NE(out.find("Session Name"), std::string::npos) << out;  // the session is kept
}

}  // namespace

namespace {

// The handler may interrupt any code between a failed call and its read of
// errno: its own send, which fails once the server is gone, must leave
// errno as it was.
TEST(TermInterrupt, TheHandlerLeavesErrnoAsItFoundIt) {
  qtInitClientLibrary();
  FakeServer server([&](Peer& peer) {
    if (!peer.login()) return;
    if (peer.read() == std::optional<std::string>("z")) peer.send("00000");
  });
  QVCDatabaseConnection* connection = qvcdcConnectToDatabaseUsingPort("127.0.0.1", server.port(), "");
  ASSERT_NE(connection, nullptr);
  qvcmdRelease(qvcdEnableInterrupts(connection));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return server.finished(); }));
  QVTermSession session;
  session.connection = connection;
  qvtermExecutingSession = &session;
  for (int i = 0; i < 5; ++i) {
    usleep(20000);  // the closed peer's reset arrives: later sends fail
    errno = EDOM;
    qvtermInterruptHandler(SIGINT);
    EXPECT_EQ(errno, EDOM) << "call " << i;
  }
  qvtermExecutingSession = nullptr;
  EXPECT_EQ(session.interrupted, 1);
  session.connection = nullptr;
  qvcdcClose(connection);
  qvcdcRelease(connection);
}

}  // namespace
