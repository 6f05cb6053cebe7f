// The SQL log: the lines each kind of work writes, in order, with the
// connection and session keys; a connection switched on late; hex text.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CommandFixture.h"
#include "QVPrint.h"
#include "QVSQLLog.h"
#include "QVServer.h"

namespace {

using qvsrvtest::ClientCommandsBase;

class SQLLog : public ClientCommandsBase {
 protected:
  void SetUp() override {
    ClientCommandsBase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("2$S1$_SYSTEM$$").substr(0, 20), "00000$msg=CONNECT OK");
    ASSERT_EQ(run("ACREATE TABLE t (a INT); COMMIT;").substr(0, 5), "00000");
    ASSERT_EQ(qvsrvOpenSQLLog(server_), 1);
    lines();  // the file's start marker
  }
  // The log's lines written since the last call.
  std::vector<std::string> lines() {
    std::ifstream in(server_->sqlLog->path);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::vector<std::string> fresh(all.begin() + long(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return fresh;
  }
  // "<connection> <session>" as the lines write them.
  std::string keys() {
    char text[32];
    snprintf(text, sizeof text, "%08x %08x", uint32_t(connection_->connectionKey),
             connection_->currentSession->logKey);
    return text;
  }
  size_t seen_ = 0;
};

constexpr const char* kTime = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

// Each line against its pattern, "<keys>" and "<time>" filled in.
void expectLines(const std::vector<std::string>& got, const std::vector<std::string>& patterns,
                 const std::string& keys) {
  ASSERT_EQ(got.size(), patterns.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); i++) {
    std::string pattern = std::regex_replace(patterns[i], std::regex("<keys>"), keys);
    pattern = std::regex_replace(pattern, std::regex("<time>"), kTime);
    EXPECT_TRUE(std::regex_match(got[i], std::regex(pattern))) << got[i] << "\n  against " << pattern;
  }
}

TEST_F(SQLLog, LinesOfEachKindOfWork) {
  // Nothing while the connection's flag is off.
  run("ACOMMIT;");
  EXPECT_TRUE(lines().empty());
  // Switched on late: the connection and its current session name themselves.
  qvacSetLogSQL(connection_, 1);
  char connection[16];
  snprintf(connection, sizeof connection, "%08x", uint32_t(connection_->connectionKey));
  expectLines(lines(), {std::string("--0 ") + connection + " <time> 00000000", R"(--1 <keys> <time> "_SYSTEM" "S1")"},
              keys());

  struct Case {
    std::string request;
    std::vector<std::string> patterns;
  };
  const Case cases[] = {
      {"AINSERT INTO t VALUES (1);", {"--4 <keys> <time> 25", "INSERT INTO t VALUES \\(1\\);", R"(--6 <keys> <time> "1 0")"}},
      // A text over two lines goes as it came; the length counts its bytes.
      {"AINSERT INTO t\nVALUES (2);", {"--4 <keys> <time> 25", "INSERT INTO t", "VALUES \\(2\\);", R"(--6 <keys> <time> "1 0")"}},
      // An exception is written before the result; 363 never is.
      {"AINSERT INTO t VALUES (1/0);",
       {"--4 <keys> <time> 27", "INSERT INTO t VALUES \\(1/0\\);", R"x(--9 <keys> <time> "\(\d+, EC, ""\)")x",
        R"(--6 <keys> <time> "0 1")"}},
      // PREPARE names the handle it gave, a query's as well as a change's.
      {"APREPARE INSERT INTO t VALUES (?);",
       {"--4 <keys> <time> 33", "PREPARE INSERT INTO t VALUES \\(\\?\\);", R"(--C <keys> <time> "0")",
        R"(--6 <keys> <time> "1 0")"}},
      {"APREPARE SELECT a FROM t ORDER BY a;",
       {"--4 <keys> <time> 35", "PREPARE SELECT a FROM t ORDER BY a;", R"(--C <keys> <time> "1")",
        R"(--6 <keys> <time> "1 0")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    run(c.request);
    expectLines(lines(), c.patterns, keys());
  }
  // A D request is kind D; its first batch, sent after the list's result,
  // writes the fetch's start and its row count (the rows above went with
  // the failed list's rollback).
  run("D0000000010SELECT a FROM t;");
  drain();
  const std::vector<std::string> fetched = lines();
  expectLines(fetched,
              {"--D <keys> <time> 16", "SELECT a FROM t;", R"(--6 <keys> <time> "1 0")", R"(--7 <keys> <time> "")",
               R"(--8 <keys> <time> "0")"},
              keys());
  run("AROLLBACK;");
  lines();

  // An auto-commit session writes its commit; a disconnected session its end.
  ASSERT_EQ(run("Z$S2$_SYSTEM$$op").substr(0, 20), "00000$msg=CONNECT OK");
  const std::string second = keys();
  run("AINSERT INTO t VALUES (3);");
  run("4$1");
  expectLines(lines(),
              {R"(--1 <keys> <time> "_SYSTEM" "S2")", "--4 <keys> <time> 25", "INSERT INTO t VALUES \\(3\\);",
               R"(--6 <keys> <time> "1 0")", R"(--A <keys> <time> "")", "--3 <keys> <time>"},
              second);
  // A session name from the client keeps its entry one line with two texts.
  ASSERT_EQ(run("Z$a\" \"b\\\n--5 c\r$_SYSTEM$$op").substr(0, 20), "00000$msg=CONNECT OK");
  expectLines(lines(), {R"(--1 <keys> <time> "_SYSTEM" "a\\" \\"b\\\\\\n--5 c\\r")"}, keys());
  // Off again: nothing more.
  qvacSetLogSQL(connection_, 0);
  run("3$S1");
  run("ACOMMIT;");
  EXPECT_TRUE(lines().empty());
}

TEST(SQLLogHex, LengthsAndText) {
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 7);
  const struct {
    size_t n;
    bool end;
    size_t length;
  } cases[] = {{0, false, 0}, {0, true, 1},   {1, false, 5},    {4, false, 11},  {5, true, 16},
               {31, false, 79}, {32, false, 81}, {32, true, 82}, {33, false, 87}, {64, false, 163},
               {100, true, 1 + 82 * 3 + 1 + 10}};
  for (const auto& c : cases) {
    std::string text(qvacHexDumpLength(c.n, c.end) + 1, '\0');
    EXPECT_EQ(qvacHexDumpLength(c.n, c.end), c.length) << c.n;
    EXPECT_EQ(qvacHexDump(bytes.data(), c.n, text.data(), c.end), c.length) << c.n;
    EXPECT_EQ(strlen(text.c_str()), c.length) << c.n;
  }
  char text[64];
  const uint8_t five[] = {0x00, 0x1A, 0xFF, 0x30, 0x04};
  qvacHexDump(five, 5, text, true);
  EXPECT_STREQ(text, "   001AFF30  04;");
}

}  // namespace
