// The keyword table, the command scanner, comment stripping and where the
// dispatcher sends each statement; the output channels' "> " rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "QVTermCharMap.h"
#include "QVTermLineEditor.h"
#include "QVTermOutput.h"
#include "QVTermScanner.h"
#include "QVTermTestSupport.h"
#include "QVTestSupport.h"

using qvtermtest::Terminal;

namespace {

// Checks what happens to a statement once it is collected: keyword lookup, token scanning, comment
// stripping and then the dispatcher's choice of handler, followed by character maps and the
// history file. The lower layers are called directly on short texts, while the dispatcher is
// passed to Terminal::collect as the handler and judged by the output it leaves. No test here
// opens a connection, so "No current connection" shows that a statement was taken as SQL and not
// as a terminal command. A scanner keeps its place between calls, so the order of the scanner
// checks matters.
TEST(TermKeywords, PrefixesPickTheEarliestEntry) {
  EXPECT_EQ(qvtermKeywordCount, 84u);
  // A word matches an entry it is a prefix of, whatever the case, and table order settles ties:
  // "c" gives 0 although "com" gives 1. A word longer than the keyword does not match: "ins" gives
  // 41, but "inserts" gives 29, as the unknown "zzz" does.
  const struct {
    const char* word;
    int id;
  } cases[] = {{"c", 0},        {"com", 1},     {"s", 2},       {"st", 11},          {"d", 6},        {"i", 41},
               {"ins", 41},     {"INSERT", 41}, {"sh", 7},      {"exit", 15},        {"Chio", 15},    {"bye", 15},
               {"log", 71},     {"logs", 60},   {"lo", 71},     {"client", 74},      {"clients", 73}, {"readonly", 92},
               {"inserts", 29}, {"zzz", 29},    {"DeLeTe", 14}, {"connections", 27}, {"laptime", 85}, {"\xc3\xa9", 29}};
  for (const auto& c : cases) EXPECT_EQ(qvtermKeywordId(c.word, strlen(c.word)), c.id) << c.word;
  const char* const names[] = {"locking", "other", nullptr};
  // Unlike the keyword lookup, this one wants the whole name, so "lock" is not found. The null
  // entry ends the list.
  EXPECT_EQ(qvtermIndexOfName(names, "LOCKING"), 0);
  EXPECT_EQ(qvtermIndexOfName(names, "lock"), -1);
  EXPECT_EQ(qvtermSettingIndex("Locking"), 0);
}

TEST(TermScanner, TokensWordsAndValues) {
  QVTermScanner* s = qvtermScannerCreate();
  EXPECT_EQ(qvtermNextToken(s), QVTERM_TOKEN_NO_TEXT);
  // A closing parenthesis does not end a word, so the first token is "x)". The later "a" and "b"
  // come back as keywords because prefixes are enough.
  qvtermScannerInit(s, "x) a.b ;=@(',");
  EXPECT_EQ(qvtermNextToken(s), QVTERM_KW_DEFAULT_ID);
  // The copy belongs to the caller and is released with free, as are the values scanned below.
  char* word = qvtermTokenCopy(s);
  EXPECT_STREQ(word, "x)");
  free(word);
  const int expected[] = {QVTERM_KW_ALL,       QVTERM_TOKEN_DOT, QVTERM_KW_QUIT,    QVTERM_TOKEN_SEMICOLON,
                          QVTERM_TOKEN_EQUALS, QVTERM_TOKEN_AT,  QVTERM_TOKEN_OPEN, QVTERM_TOKEN_QUOTE,
                          QVTERM_TOKEN_COMMA,  QVTERM_TOKEN_END};
  for (int id : expected) EXPECT_EQ(qvtermNextToken(s), id);

  // A quoted value loses its quotes and keeps its inner blank; a plain one ends at the semicolon,
  // where the next call finds no value and returns null.
  qvtermScannerInit(s, "  'a b'  word;rest  'open");
  char* quoted = qvtermScanValue(s, nullptr);
  char* plain = qvtermScanValue(s, nullptr);
  EXPECT_STREQ(quoted, "a b");
  EXPECT_STREQ(plain, "word");
  EXPECT_EQ(qvtermScanValue(s, nullptr), nullptr);  // at ';'
  free(quoted);
  free(plain);

  qvtermScannerInit(s, "db@host 1234 4a 0F zz");
  // The second argument adds characters that end a value: "db@host" yields "db" and leaves the "@"
  // as the next token.
  char* database = qvtermScanValue(s, "@");
  EXPECT_STREQ(database, "db");
  free(database);
  EXPECT_EQ(qvtermNextToken(s), QVTERM_TOKEN_AT);
  qvtermNextToken(s);
  EXPECT_FALSE(qvtermTokenIsNumber(s));
  EXPECT_EQ(qvtermNextToken(s), QVTERM_KW_DEFAULT_ID);
  EXPECT_TRUE(qvtermTokenIsNumber(s));
  EXPECT_EQ(qvtermTokenInteger(s), 1234);
  // The argument is the number of hex digits to read, so 2 takes "4a" whole. "zz" holds no hex
  // digit and gives -1.
  EXPECT_EQ(qvtermScanHexNumber(s, 2), 0x4a);
  EXPECT_EQ(qvtermScanHexNumber(s, 2), 0x0f);
  EXPECT_EQ(qvtermScanHexNumber(s, 1), -1);
  delete s;
}

TEST(TermScanner, StripsCommentsOutsideQuotes) {
  // A comment goes together with its line end and the empty lines after it. The blank before "--
  // c" stays, and it is what keeps "a" and "FROM" apart in the third case.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"SELECT 1; # c", "SELECT 1; "},
      {"# line\nSELECT '#x' FROM t;", "SELECT '#x' FROM t;"},
      {"SELECT a -- c\n\n\nFROM t;", "SELECT a FROM t;"},
      {"SELECT '--' FROM t;", "SELECT '--' FROM t;"},
      {"SELECT 1 --", "SELECT 1 --"},  // the second '-' is the last character
      {"A -- x", "A "},
  };
  for (const auto& c : cases) {
    // Stripping works in place and returns the new length, so each case needs a writable copy, and
    // what lies past that length is ignored.
    std::string text = c.in;
    int length = qvtermStripComments(int(text.size()), text.data());
    EXPECT_EQ(std::string(text.c_str(), size_t(length)), c.out) << c.in;
  }
}

TEST(TermDispatcher, CommandsReachTheirHandlersAndSqlNeedsAConnection) {
  // The first word alone does not decide: DELETE FROM is SQL but DELETE DATABASE is a command, and
  // SET DATABASE turns into a command when PASSWORD follows.
  const struct {
    const char* statement;
    const char* message;
    // Needed for "exit;", which would otherwise end the input before it reached the dispatcher.
    bool noQuitWords;
  } cases[] = {
      {"sh memory;\n", "> The SHOW command is not built yet\n", false},
      {"connect to;\n", ">         CONNECT TO DEFAULT;\n", false},
      {"SET CONNECTION x;\n", "> No session names x\n", false},
      {"disconnect current;\n", "> No current session\n", false},
      {"show connections;\n", "> No established connections\n", false},
      {"define blob @b length 1 value 41;\n", "> No current session\n", false},
      {"interrupt agent 1;\n", "> No session\n", false},
      {"sleep x;\n", "> Syntax: SLEEP <seconds>;\n", false},
      {"ins into t values (1);\n", "> No current connection\n", false},
      {"insert into t values (1);\n", "> No current connection\n", false},
      {"commit;\n", "> No current connection\n", false},
      {"exit;\n", "> No current connection\n", true},
      {"SELECT 1 # a comment\n;\n", "> No current connection\n", false},
      {";\n", "> No current connection\n", false},
      {"DELETE FROM t;\n", "> No current connection\n", false},
      {"DELETE DATABASE d;\n", "> The DELETE command is not built yet\n", false},
      {"CREATE TABLE t (a INT);\n", "> No current connection\n", false},
      {"create database d;\n", "> The CREATE command is not built yet\n", false},
      {"START TRANSACTION;\n", "> No current connection\n", false},
      {"START MEMBER m;\n", "> The START command is not built yet\n", false},
      {"SET TRANSACTION LOCKING x;\n", "> No current connection\n", false},
      {"SET DATABASE x;\n", "> No current connection\n", false},
      {"SET DATABASE PASSWORD 'p';\n", "> The SET command is not built yet\n", false},
      {"ADD COLUMN x;\n", "> No current connection\n", false},
      {"STOP anything;\n", "> The STOP command is not built yet\n", false},
  };
  for (const auto& c : cases) {
    Terminal t;
    // Without the echo, an error is preceded by a position header and the statement, which is why
    // the check below compares just the end of the output.
    t.terminal.echoLevel = QVTERM_ECHO_SILENT;
    t.terminal.noQuitWords = c.noQuitWords;
    qvtermtest::Collected got = t.collect(c.statement, qvtermDispatchStatement);
    const std::string message = c.message;
    // With output shorter than the message, the unsigned subtraction below would wrap round, so
    // the test must stop here.
    ASSERT_GE(got.output.size(), message.size());
    EXPECT_EQ(got.output.substr(got.output.size() - message.size()), message) << c.statement;
  }
}

TEST(TermOutput, MessagesStartLinesAndErrorsShowTheStatementWhenNotEchoed) {
  // Echoing: the statement, then the message on a line of its own.
  Terminal echoing;
  // The input has no line end after its semicolon, so the echo leaves the line open and the
  // message has to begin a new one itself.
  EXPECT_EQ(echoing.collect("DELETE FROM t;", qvtermDispatchStatement).output,
            "DELETE FROM t;\n> No current connection\n");
  // Silent: the position header and the statement precede the message, and
  // two errors in the error file are separated by an empty line.
  Terminal silent;
  silent.terminal.echoLevel = QVTERM_ECHO_SILENT;
  qvtermtest::Collected got = silent.collect("SELECT 1;\n\n  SELECT\n  2;\n", qvtermDispatchStatement, nullptr, true);
  EXPECT_EQ(got.output,
            "> Statement near line 0 (1):\n> SELECT 1;\n> No current connection\n"
            "> Statement near line 2 (3):\n> SELECT\n>   2;\n> No current connection\n");
  EXPECT_EQ(got.errorFile,
            "Statement near line 0 (1):\nSELECT 1;\nNo current connection\n\n"
            "Statement near line 2 (3):\nSELECT\n  2;\nNo current connection");
}

TEST(TermOutput, CharacterMapConvertsBothWays) {
  Terminal t;
  QVTermCharMap map;
  // The terminal's byte comes first, then the Unicode value. The unreadable line is passed over,
  // and 0x100 does not fit a byte, so that line leaves 'A' mapped to itself, as the checks below
  // show.
  const char text[] = "# Latin-1 e acute\n0xE9 0x00E9\nbad line\n0x100 0x41\n";
  // The 1 taken off leaves out the literal's closing zero.
  qvtermCharMapFromText(&map, "test", text, sizeof text - 1);
  t.terminal.charMap = &map;
  qvtermtest::Collected got = t.collect("SELECT '\xe9';\n");
  ASSERT_EQ(got.statements.size(), 1u);
  // Statement text is UTF-8 inside, so the single byte e9 becomes c3 a9; the echo turns it back
  // into one byte.
  EXPECT_EQ(got.statements[0].text, "SELECT '\xc3\xa9';");
  EXPECT_EQ(got.output, "SELECT '\xe9';\n");
  EXPECT_EQ(qvtermCharMapFromUnicode(&map, 0xE9), 0xE9);
  EXPECT_EQ(qvtermCharMapFromUnicode(&map, 'A'), 'A');
  EXPECT_EQ(qvtermCharMapToUnicode(&map, 0x41), 0x41);
  // The map is declared after the Terminal and so destroyed before it; detaching it keeps the
  // Terminal from holding a dangling pointer.
  t.terminal.charMap = nullptr;
  EXPECT_EQ(qvtermLoadCharMap("Quillterm", "/nonexistent/map"), nullptr);
}

}  // namespace

namespace {

// A long history file loads in linear time and keeps the newest entries,
// each text once (blanks aside), without the lines that hold a password.
TEST(TermHistory, LongFileKeepsTheNewestDistinctEntries) {
  qvtest::TempDir dir;
  const std::string path = dir.file("history");
  {
    // The inner block closes the file, so all lines are written out before the editor reads them.
    std::ofstream file(path);
    for (int i = 0; i < 100000; ++i) file << "SELECT " << i << ";\n";
    // The first line equals "SELECT 99999;" apart from blanks and takes its place. The two
    // password lines and the blank ones are not kept, and "SELECT 5;" moves to the end although no
    // line end follows it.
    file << "SELECT  99999 ;\nconnect to x password 'p';\nSET PASSWD x;\n\n   \nSELECT 5;";
  }
  QVTermLineEditor* editor = qvtermLineEditorCreate(path.c_str());
  qvtermLineEditorSetHistorySize(editor, 500);
  ASSERT_EQ(qvtermLineEditorHistoryCount(editor), 500u);
  // Two of the 500 places go to the last two entries, which leaves 498 for 99501 to 99998.
  EXPECT_STREQ(qvtermLineEditorHistoryEntry(editor, 0), "SELECT 99501;");
  EXPECT_STREQ(qvtermLineEditorHistoryEntry(editor, 497), "SELECT 99998;");
  EXPECT_STREQ(qvtermLineEditorHistoryEntry(editor, 498), "SELECT  99999 ;");
  EXPECT_STREQ(qvtermLineEditorHistoryEntry(editor, 499), "SELECT 5;");
  // Matches entry 0 apart from blanks, so the old entry goes, the new text becomes the newest and
  // 99502 moves to the front.
  qvtermLineEditorAddHistory(editor, "SELECT 99501 ;");
  EXPECT_STREQ(qvtermLineEditorHistoryEntry(editor, 0), "SELECT 99502;");
  EXPECT_STREQ(qvtermLineEditorHistoryEntry(editor, 499), "SELECT 99501 ;");
  qvtermLineEditorSaveHistory(editor);
  qvtermLineEditorFree(editor);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The test created the file with default permissions, so
  // saving must leave it readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
