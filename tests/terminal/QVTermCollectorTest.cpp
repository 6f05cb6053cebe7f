// The statement collector: what it hands over for each kind of input, the
// positions it reports, parameters, and inputs that must not break it.
#include <gtest/gtest.h>

#include <random>

#include "QVTermCharMap.h"
#include "QVTermReader.h"
#include "QVTermTestSupport.h"

using qvtermtest::Terminal;
using qvtermtest::texts;

namespace {

// Feeds scripts through Terminal::collect and compares the statements, echo, error file and
// positions that come back with what is expected. Settings such as noQuitWords, checkMode or
// charMap go on t.terminal before the call and stay in force for later calls on the same Terminal,
// so a table of cases needs a new one per case. Inline blocks also print to stdout, which the
// tests capture. Fixed scripts are checked against literal results; the random ones, drawn from
// fixed seeds, are checked against a size bound or against a second run that takes the other path.
struct CollectCase {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
  // True hands exit and QUIT over as ordinary statements instead of ending the input there.
  bool noQuitWords = false;
  // True lets a line end stand inside a quote. When false, a line end or tab in a quote drops the
  // statement, and collecting goes on with the next line.
  bool allowControl = false;
};

// Blanks and a comment behind a semicolon stay with the statement before them, but the line end
// does not: "A; B;" gives "A; " and "B;". Semicolons between BEGIN and END do not split, and END
// IF does not close the outer BEGIN. An END without its own semicolon leaves the statement open,
// so "B;" on the next line completes it.
TEST(TermCollector, HandsOverEachStatementAsWritten) {
  // An inline block keeps its header with the line end, then takes the announced number of bytes
  // whatever they hold: "#<x,3>", a line end, "a;b", a line end and "c;" come out as one statement
  // whose second line is "a;bc;".
  const std::vector<CollectCase> cases = {
      {"quoted semicolon", "SELECT ';' FROM t;\n", {"SELECT ';' FROM t;"}},
      {"three lines", "SELECT a\nFROM t\nWHERE b;\n", {"SELECT a\nFROM t\nWHERE b;"}},
      {"two on a line", "A; B;\n", {"A; ", "B;"}},
      {"blanks and comment after the first", "A;  # note\nB;\n", {"A;  # note", "B;"}},
      {"dash comment after the first", "A; -- note ; more\nB;\n", {"A; -- note ; more", "B;"}},
      {"comment line before", "# head\nA;\n", {"# head\nA;"}},
      {"procedure body",
       "CREATE PROCEDURE p() BEGIN SELECT 1; IF x THEN SELECT 2; END IF; END;\nB;\n",
       {"CREATE PROCEDURE p() BEGIN SELECT 1; IF x THEN SELECT 2; END IF; END;", "B;"}},
      {"END on its own line", "BEGIN\nA;\nEND\nB;\n", {"BEGIN\nA;\nEND\nB;"}},
      {"quoted BEGIN", "SELECT 'BEGIN'; B;\n", {"SELECT 'BEGIN'; ", "B;"}},
      {"double-quoted BEGIN", "SELECT \"BEGIN\"; B;\n", {"SELECT \"BEGIN\"; ", "B;"}},
      {"beginning is a word", "SELECT beginning; B;\n", {"SELECT beginning; ", "B;"}},
      {"exit line", "A;\nexit\nB;\n", {"A;"}},
      {"QUIT after blanks", "A;\n  QUIT;\nB;\n", {"A;"}},
      {"exit_code goes on", "exit_code;\nB;\n", {"exit_code;", "B;"}},
      {"exit not first", "SELECT exit;\n", {"SELECT exit;"}},
      {"-z keeps exit", "exit;\nQUIT;\nB;\n", {"exit;", "QUIT;", "B;"}, true},
      {"expected-output line", "> 1 row\nA;\n", {"A;"}},
      {"expected-output line inside", "SELECT\n> x;\n1;\n", {"SELECT\n1;"}},
      {"unterminated last", "A;\nSELECT 2", {"A;"}},
      {"quote over a line end", "SELECT 'a\nB;\n", {"B;"}},
      {"quote over a line end with -q", "SELECT 'a\nb';\n", {"SELECT 'a\nb';"}, false, true},
      {"tab inside a quote", "SELECT 'a\tb';\nC;\n", {"C;"}},
      {"inline block", "#<x,3>\nabc\nB;\n", {"#<x,3>\nabcB;"}},
      // The line after the data is dropped to its end: here all of "B;".
      {"inline block of length 0", "#<x,0>\nB;\nC;\n", {"#<x,0>\nC;"}},
      {"inline block header without '>'", "#<x,3\nabc\ndef\nB;\n", {"#<x,3\nabc\ndefB;"}},
      {"inline block holding a semicolon", "#<x,3>\na;b\nc;\n", {"#<x,3>\na;bc;"}},
      {"hash comment not a block mid-statement", "A\n#<x,3>\nabc;\n", {"A\n#<x,3>\nabc;"}},
  };
  for (const CollectCase& c : cases) {
    Terminal t;
    t.terminal.noQuitWords = c.noQuitWords;
    t.terminal.allowControlCharacters = c.allowControl;
    // Keeps the block announcement out of the test's own output. The capture must be ended before
    // the next case, because gtest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    qvtermtest::Collected got = t.collect(c.input);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(texts(got), c.expected) << c.name;
  }
}

TEST(TermCollector, InlineBlockIsAnnouncedOnlyWhenWhole) {
  Terminal t;
  testing::internal::CaptureStdout();
  t.collect("#<x,3>\nabc\nB;\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "We got the blob\n");
  testing::internal::CaptureStdout();
  // The header promises 30 bytes but 4 follow, so the input ends inside the block: no announcement
  // and no statement.
  qvtermtest::Collected cut = t.collect("#<x,30>\nabc\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(cut.statements.empty());
}

TEST(TermCollector, EchoesStatementsAndTheUnfinishedRest) {
  Terminal t;
  // The "> skipped" line is missing from the echo as well as from the statement. "SELECT 2" has no
  // semicolon, so it is echoed but not handed over.
  qvtermtest::Collected got = t.collect("# c\nA;\n> skipped\nB;  -- x\nSELECT 2");
  EXPECT_EQ(got.output, "# c\nA;\nB;  -- x\nSELECT 2");
  EXPECT_EQ(texts(got), (std::vector<std::string>{"# c\nA;", "B;  -- x"}));
}

TEST(TermCollector, ControlCharacterInQuoteIsReportedAndTheStatementDropped) {
  Terminal t;
  qvtermtest::Collected got = t.collect("SELECT 'a\nB;\n", qvtermtest::record, nullptr, true);
  EXPECT_EQ(got.output, "SELECT 'a\n> Control characters not allowed in quoted strings\nB;\n");
  // The error file gets a position header, the text collected up to the bad character and the
  // message without its "> " prefix.
  EXPECT_EQ(got.errorFile, "Statement near line 0 (1):\nSELECT 'a\nControl characters not allowed in quoted strings");
}

TEST(TermCollector, PositionsCountLinesFromZeroAndColumnsFromOne) {
  Terminal t;
  qvtermtest::Collected got = t.collect("A;\n\n  B;\n\tC; D;\n");
  ASSERT_EQ(got.statements.size(), 4u);
  const int expected[4][2] = {{0, 1}, {2, 3}, {3, 2}, {3, 5}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got.statements[size_t(i)].line, expected[i][0]) << i;
    EXPECT_EQ(got.statements[size_t(i)].column, expected[i][1]) << i;
  }
  // The blanks before B count for its column but are not part of its text.
  EXPECT_EQ(texts(got)[1], "B;");
}

TEST(TermCollector, ParametersInlineAndDeferred) {
  // Entry 0 is the script's name, so $1 is "a" and $2 is "b"; $3 is past the end and becomes
  // empty.
  const std::vector<std::string> parameters = {"t.sql", "a", "b"};
  Terminal t;
  // Outside check mode $0 gives "0" and $$ gives a single $, so "$$2" becomes "$2" rather than
  // "b". Quoted and commented parameters stay as written.
  EXPECT_EQ(texts(t.collect("SELECT $1, '$1', $3, $0, $$2; # $1\n", qvtermtest::record, &parameters)),
            (std::vector<std::string>{"SELECT a, '$1', , 0, $2; # $1"}));
  // Check mode replaces at hand-over: $0 is the script, the echo keeps $n.
  t.terminal.checkMode = QVTERM_CHECK_COMPARE;
  // A $ followed by a letter becomes empty here, just like the number past the end.
  qvtermtest::Collected deferred = t.collect("SELECT $0, $1, '$2', $3, $x; -- $1\n", qvtermtest::record, &parameters);
  EXPECT_EQ(texts(deferred), (std::vector<std::string>{"SELECT t.sql, a, '$2', , ; -- $1"}));
  EXPECT_EQ(deferred.output, "SELECT $0, $1, '$2', $3, $x; -- $1\n");
  // Without parameters (standard input) '$' is an ordinary character.
  EXPECT_EQ(texts(t.collect("SELECT $1;\n")), (std::vector<std::string>{"SELECT $1;"}));
}

TEST(TermCollector, PromptShowsLineQuoteAndBlockDepth) {
  Terminal t;
  QVTermReader reader;
  reader.terminal = &t.terminal;
  // Lines are counted from zero and shown from one, so 2 appears as #3.
  reader.lineCount = 2;
  EXPECT_EQ(qvtermBuildPrompt(&reader), "Quillterm#3> ");
  // An open quote replaces the closing ">" of the prompt with the quote character.
  reader.inQuote = 1;
  reader.blockDepth = 1;
  EXPECT_EQ(qvtermBuildPrompt(&reader), "+Quillterm#3' ");
  // Each open block adds a "+" in front, up to four: depth 7 shows no more than that.
  reader.blockDepth = 7;
  EXPECT_EQ(qvtermBuildPrompt(&reader), "++++Quillterm#3' ");
  const std::string longName(200, 'n');
  reader.prompt = longName.c_str();
  // The whole prompt is cut to 79 characters, however long the name.
  EXPECT_EQ(qvtermBuildPrompt(&reader).size(), 79u);
}

// Inputs that must be handled without a crash and without quadratic work.
TEST(TermCollector, LongAndBinaryInputs) {
  Terminal t;
  t.terminal.echoLevel = QVTERM_ECHO_SILENT;
  std::string big = "INSERT INTO t VALUES ('" + std::string(20 << 20, 'x') + "');\n";
  qvtermtest::Collected one = t.collect(big);
  ASSERT_EQ(one.statements.size(), 1u);
  // The one byte less is the final line end, which is not part of the statement.
  EXPECT_EQ(one.statements[0].text.size(), big.size() - 1);

  std::string line(10 << 20, 'y');
  EXPECT_TRUE(t.collect(line).statements.empty());

  std::string binary = "SELECT 1;\n";
  // The length is given because a plain char pointer would stop at the zero after A. Eight bytes
  // also take in the literal's closing zero, which stays behind the semicolon in the text handed
  // over.
  binary += std::string("A\0B\x01\xff\x80;", 8);
  binary += "\nSELECT '\xfe\xff';\n";
  qvtermtest::Collected mixed = t.collect(binary);
  ASSERT_EQ(mixed.statements.size(), 3u);
  EXPECT_EQ(mixed.statements[1].text, std::string("A\0B\x01\xff\x80;", 8));
}

TEST(TermCollector, FuzzedScriptsNeverBreakIt) {
  // The pieces are joined without separators, so neighbours can form new syntax: "#<a," followed
  // by "3>" makes a block header. The zero byte needs the counted constructor, since a literal
  // would give an empty string.
  const std::string pieces[] = {"'",    "\"",    ";",          "#",      "--",     "-",    "\n",
                                " ",    "BEGIN", "END",        "END IF", "exit",   "QUIT", ">",
                                "#<a,", "3>",    "\n#<b,2>\n", "$1",     "$",      "\t",   std::string(1, '\0'),
                                "\x7f", "\xff",  "x",          "SELECT", "begin ", " end;"};
  // The fixed seed makes each round's script repeatable, so the round number in a failure is
  // enough to find it.
  std::mt19937 random(92);
  const std::vector<std::string> parameters = {"s", "p"};
  for (int round = 0; round < 300; ++round) {
    std::string script;
    int n = int(random() % 60);
    for (int i = 0; i < n; ++i) script += pieces[random() % (sizeof pieces / sizeof pieces[0])];
    Terminal t;
    t.terminal.allowControlCharacters = int(random() % 2);
    t.terminal.checkMode = int(random() % 2);
    testing::internal::CaptureStdout();
    qvtermtest::Collected got = t.collect(script, qvtermtest::record, &parameters, true);
    testing::internal::GetCapturedStdout();
    size_t total = 0;
    for (const auto& s : got.statements) total += s.text.size();
    // Fails when text is handed over again and again. The 16 leaves slack for very short scripts,
    // down to the empty one.
    EXPECT_LE(total, script.size() * 2 + 16) << round;
  }
}

// The collector takes runs of common bytes in bulk; a character map turns
// that off, so an identity map over ASCII shows the byte-by-byte result,
// which the bulk path must equal (texts and positions).
TEST(TermCollector, BulkRunsGiveTheByteByByteResult) {
  // Joined pieces also test word boundaries: "b" before "BEGIN" makes one word that must not open
  // a block in either run.
  const std::string pieces[] = {"'",        "\"",    ";",      "#",   "--",     "-",       "\n",
                                " ",        "  ",    "BEGIN",  "END", "END IF", "begin",   "end;",
                                "exit",     "QUIT",  "exit_x", ">",   "$1",     "\t",      "x",
                                "SELECT a", "'q;q'", "e",      "b",   "(",      "\"end\"", "#<a,2>\nxy\n"};
  QVTermCharMap identity;
  qvtermCharMapFromText(&identity, "identity", "", 0);
  std::mt19937 random(921);
  const std::vector<std::string> parameters = {"s", "p"};
  for (int round = 0; round < 400; ++round) {
    std::string script;
    int n = int(random() % 80);
    for (int i = 0; i < n; ++i) script += pieces[random() % (sizeof pieces / sizeof pieces[0])];
    // Drawn once per round, outside the inner loop, so that both runs get the same settings.
    const bool noQuitWords = random() % 2, allowControl = random() % 2;
    std::vector<qvtermtest::Handed> results[2];
    // Run 0 has no map and may take bytes in bulk; run 1 goes byte by byte.
    for (int mapped = 0; mapped < 2; ++mapped) {
      Terminal t;
      t.terminal.noQuitWords = noQuitWords;
      t.terminal.allowControlCharacters = allowControl;
      t.terminal.charMap = mapped ? &identity : nullptr;
      testing::internal::CaptureStdout();
      results[mapped] = t.collect(script, qvtermtest::record, &parameters).statements;
      testing::internal::GetCapturedStdout();
      // The map belongs to the test and serves each round, so it is detached before the Terminal
      // is destroyed.
      t.terminal.charMap = nullptr;
    }
    // Stops here on different counts, because the loop below indexes both results by the size of
    // the first.
    ASSERT_EQ(results[0].size(), results[1].size()) << script;
    for (size_t i = 0; i < results[0].size(); ++i) {
      EXPECT_EQ(results[0][i].text, results[1][i].text) << script;
      EXPECT_EQ(results[0][i].line, results[1][i].line) << script;
      EXPECT_EQ(results[0][i].column, results[1][i].column) << script;
    }
  }
}

}  // namespace
