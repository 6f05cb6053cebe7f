// Error lists and their readable messages, with the project's own
// error-text file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "QVCErrorMetaData.h"
#include "QVCPList.h"

namespace {

// A file that can't be opened gives an empty text, not a failure here, so callers have to check
// the result themselves.
std::string errorFile() {
  std::ifstream in(QV_LIBRARY_DIR "/QVSQLErrors.array");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ErrorTexts : public testing::Test {
 protected:
  // Runs once, before the first test of this fixture. The load call takes no object, so the texts
  // are shared state; tests that look up messages need TEST_F with this fixture to be sure they
  // are loaded.
  static void SetUpTestSuite() { ASSERT_TRUE(qvcemdLoadErrorTexts(errorFile().c_str())); }
};

// A tuple is a code, a two-letter kind and a quoted text. The third one has a parenthesis and a
// comma inside its quotes, which must not end the tuple.
TEST(ErrorList, Tuples) {
  QVCErrorMetaData* e = qvcemdMetaDataFromString(
      nullptr, "((206, SE, \"T\"),(12, CC, \"say \\\"hi\\\"\"),(485, SE, \"SELECT a), b FROM t\"))");
  ASSERT_EQ(qvcemdErrorCount(e), 3);
  EXPECT_EQ(qvcemdErrorCodeAtIndex(e, 0), 206);
  EXPECT_STREQ(qvcemdErrorKindAtIndex(e, 0), "Semantic error");
  EXPECT_STREQ(qvcemdErrorKindAtIndex(e, 1), "Completion condition");
  EXPECT_STREQ(qvcemdErrorAtIndex(e, 1)->text, "say \"hi\"");
  EXPECT_STREQ(qvcemdErrorAtIndex(e, 2)->text, "SELECT a), b FROM t");
  // An index one past the end gives null and code 0, so a caller may probe without checking the
  // count first.
  EXPECT_EQ(qvcemdErrorAtIndex(e, 3), nullptr);
  EXPECT_EQ(qvcemdErrorCodeAtIndex(e, 3), 0);
  qvcemdRelease(e);

  // The short form without a list becomes a single entry.
  e = qvcemdMetaDataFromString(nullptr, "emsg=514");
  ASSERT_EQ(qvcemdErrorCount(e), 1);
  EXPECT_EQ(qvcemdErrorCodeAtIndex(e, 0), 514);
  EXPECT_STREQ(qvcemdErrorKindAtIndex(e, 0), "Connection error");
  qvcemdRelease(e);
}

// A text is one text whatever it holds: an escaped quote never ends it,
// and a backslash at its end (sent unescaped) stays in it.
TEST(ErrorList, TextsHoldingTupleSyntax) {
  // Comparing whole vectors checks the number of entries as well as their texts, so a text wrongly
  // split in two fails here.
  struct Case {
    const char* list;
    std::vector<std::string> texts;
  };
  // The same characters after the a are read in two ways. In the first list the quote is escaped
  // and the text runs on to the one after b; in the second the next quote opens x, so the text
  // must already have ended and keeps its backslash. The raw strings need the delimiter L because
  // the lists themselves contain a parenthesis followed by a quote.
  const Case cases[] = {
      {R"L(((116, SE, "a\"),(9, SY, \"b"),(485, SE, "x")))L", {R"L(a"),(9, SY, "b)L", "x"}},
      {R"L(((116, SE, "a\"),(485, SE, "x")))L", {R"L(a\)L", "x"}},
      {R"L(((116, SE, "a\")))L", {R"L(a\)L"}},
      {R"L(((116, SE, "a\\"b"),(1, EC, "")))L", {R"L(a\"b)L", ""}},
      {R"L(((116, SE, "x\")"),(1, EC, "")))L", {R"L(x"))L", ""}},
  };
  for (const Case& c : cases) {
    QVCErrorMetaData* e = qvcemdMetaDataFromString(nullptr, c.list);
    std::vector<std::string> texts;
    for (int i = 0; i < qvcemdErrorCount(e); i++) texts.emplace_back(qvcemdErrorAtIndex(e, i)->text);
    EXPECT_EQ(texts, c.texts) << c.list;
    qvcemdRelease(e);
  }
}

TEST(ErrorList, DamagedListsKeepWhatCameBefore) {
  struct Case {
    const char* text;
    int entries;
  };
  // Reading stops at the first tuple that doesn't fit, such as a kind of four letters or missing
  // commas, and drops it whole: the first two lists keep only code 1, and an unfinished text
  // leaves nothing.
  const Case cases[] = {
      {"((1, SE, \"a\"),(2, LONG, \"b\"))", 1},
      {"((1, SE, \"a\"),(2 SE \"b\"))", 1},
      {"((1, SE, \"a", 0},
      {"(", 0},
      {"", 0},
      {"()", 0},
      {"((1, SE, ", 0},
  };
  for (const Case& c : cases) {
    QVCErrorMetaData* e = qvcemdMetaDataFromString(nullptr, c.text);
    EXPECT_EQ(qvcemdErrorCount(e), c.entries) << c.text;
    qvcemdRelease(e);
  }
  EXPECT_EQ(qvcemdMetaDataFromString(nullptr, nullptr), nullptr);
}

TEST_F(ErrorTexts, ReadableMessages) {
  QVCErrorMetaData* e = qvcemdMetaDataFromString(nullptr, "((116, SE, \"T1\"),(999, EC, \"\"),(1000, SY, \"\"))");
  ASSERT_EQ(qvcemdErrorCount(e), 3);
  const std::string expected = "Semantic error 116. Unknown table: T1.\n";
  char* message = qvcemdErrorMessageAtIndex(e, 0);
  EXPECT_EQ(message, expected);
  free(message);
  // Code 1000 has no message, so neither its kind nor a text appears, only the number.
  message = qvcemdErrorMessageAtIndex(e, 2);
  EXPECT_STREQ(message, "Error code 1000.\n");
  free(message);
  char* all = qvcemdAllErrorMessages(e);
  // Position 0 means that the joined text starts with the first entry's message; each returned
  // message is a separate allocation the caller frees.
  EXPECT_EQ(std::string(all).find(expected), 0u);
  free(all);
  qvcemdRelease(e);
}

// A message is never a format: its "%@" takes the argument by hand, and
// the argument's own directives are printed as they stand.
TEST_F(ErrorTexts, ArgumentIsSubstitutedByHand) {
  int code = 0;
  // Searches for the first code whose message takes an argument, so the test doesn't depend on a
  // particular number. Codes without a text give null and are passed over.
  for (int n = 1; n < 1000 && !code; n++) {
    const char* text = qvcemdErrorText(n);
    if (text && strstr(text, "%@")) code = n;
  }
  ASSERT_NE(code, 0);
  std::string list = "((" + std::to_string(code) + ", SE, \"%s%n%d\"),(" + std::to_string(code) + ", EC, \"\"))";
  QVCErrorMetaData* e = qvcemdMetaDataFromString(nullptr, list.c_str());
  char* message = qvcemdErrorMessageAtIndex(e, 0);
  // If the argument went through a printf call, its %s and %n would consume arguments nobody
  // passed; the expected text therefore holds them unchanged.
  std::string expected = qvcemdErrorText(code);
  expected.replace(expected.find("%@"), 2, "%s%n%d");
  char head[64];
  // The code is padded to three digits, so 7 would appear as 007.
  snprintf(head, sizeof head, "Semantic error %03d. ", code);
  EXPECT_EQ(std::string(message), head + expected + ".\n");
  free(message);
  qvcemdRelease(e);
}

TEST(ErrorList, EmptyListGivesEmptyText) {
  QVCErrorMetaData* e = qvcemdMetaDataFromString(nullptr, "()");
  char* all = qvcemdAllErrorMessages(e);
  // The result is an allocated empty string, not null, and still has to be freed.
  EXPECT_STREQ(all, "");
  free(all);
  qvcemdRelease(e);
}

// Every entry n - 1 is code n with a message, one after the other, as both
// readers of the file take it: the line reader and a property-list reader.
TEST(ErrorTextFile, EntryNMinusOneIsCodeN) {
  std::string text = errorFile();
  ASSERT_FALSE(text.empty());
  QVCPList* list = qvcplParse(text.c_str());
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(qvcplIsArray(list));
  // Guards against a parse that ends early, which would let the loop below pass on a few entries.
  ASSERT_GT(qvcplCount(list), 400);
  for (int32_t i = 0; i < qvcplCount(list); i++) {
    QVCPList* entry = qvcplValueAtIndex(list, i);
    ASSERT_TRUE(qvcplIsDictionary(entry)) << i;
    EXPECT_EQ(atoi(qvcplString(qvcplValueForKey(entry, "internalCode"))), i + 1);
    const char* message = qvcplString(qvcplValueForKey(entry, "message"));
    ASSERT_NE(message, nullptr) << i;
    EXPECT_GT(strlen(message), 2u) << i;
    std::string m = message;
    // A message may hold a percent sign only if it also holds the %@ placeholder.
    EXPECT_EQ(m.find('%', 0) == std::string::npos || m.find("%@") != std::string::npos, true) << m;
  }
  qvcplRelease(list);
}

// Every error and condition number the statement layers and the server name
// reaches the user as a message: a placeholder text there would show a
// CHECK violation as "not used by this version".
TEST(ErrorTextFile, EveryNamedNumberHasAMessage) {
  // Holds copies of the messages, because the list they come from is released before the headers
  // are searched.
  std::map<int, std::string> messages;
  QVCPList* list = qvcplParse(errorFile().c_str());
  ASSERT_NE(list, nullptr);
  for (int32_t i = 0; i < qvcplCount(list); i++) {
    QVCPList* entry = qvcplValueAtIndex(list, i);
    messages[atoi(qvcplString(qvcplValueForKey(entry, "internalCode")))] =
        qvcplString(qvcplValueForKey(entry, "message"));
  }
  qvcplRelease(list);
  const std::filesystem::path root = std::filesystem::path(QV_LIBRARY_DIR).parent_path();
  // Group 1 is the name and group 2 its decimal value. The closing word boundary rejects a value
  // such as 0x10, where the digits run on into a letter.
  const std::regex named(R"(\b(QV[A-Z]*ERR_[A-Z0-9_]+|QVCOND_[A-Z0-9_]+)\s*=\s*(\d+)\b)");
  size_t seen = 0;
  for (const char* folder : {"sql", "server"}) {
    for (const auto& file : std::filesystem::recursive_directory_iterator(root / folder)) {
      if (file.path().extension() != ".h") continue;
      std::ifstream in(file.path());
      std::string line;
      while (std::getline(in, line)) {
        std::smatch m;
        // Only the first match on a line is taken, so constants are expected one to a line.
        if (!std::regex_search(line, m, named)) continue;
        // Counted before the range check, so the total tells how many constants were found, not
        // how many were compared.
        seen++;
        const int code = std::stoi(m[2].str());
        if (code <= 0 || code > 999) continue;
        EXPECT_NE(messages[code], "Error number not used by this version")
            << m[1].str() << " = " << code << " in " << file.path().filename().string();
      }
    }
  }
  // Without this minimum, a moved folder or a changed naming style would match nothing and the
  // test would still pass.
  EXPECT_GT(seen, 100u);
}

}  // namespace
