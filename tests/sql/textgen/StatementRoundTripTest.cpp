// Statements read, written, read again and written again: the second text
// is the first, and the two trees dump the same.
#include <gtest/gtest.h>

#include <string>

#include "TextgenTestSupport.h"

namespace {

using qvtest::TextContext;

// Adapts the writer for roundTrip by dropping its result; the long-text test below checks that
// result itself.
void writeStatements(QVExecuteContext* context, const IL1Atom* list) { qvgsqlStatements(context, list); }

// Covers the import forms of INSERT, searched and positioned changes, and queries standing as
// statements. The last entry is a request of three statements, which checks that the writer
// handles a whole list and separates its members.
TEST(StatementRoundTrip, EveryDataAndQueryStatement) {
  const char* statements[] = {
      "COMMIT",
      "ROLLBACK WORK",
      "FLUSH VERSION",
      "OPTIMIZE DATABASE",
      "CHECK DISK ZONES",
      "INSERT INTO T FROM 'Sybase' INPUT ('a.txt', 'b.txt') COMMIT 100",
      "INSERT INTO T (A, B) FROM 'Informix' INPUT ('it''s.txt')",
      "INSERT INTO T FROM 'Butler' INPUT ('a')",
      "INSERT INTO SCHEMA S FROM 'Quernvale' INPUT ('s.exp')",
      "INSERT INTO SCHEMA CAT.S FROM 'Access' INPUT ('s.exp') COMMIT 5",
      "INSERT INTO T INPUT (COLUMNS = 3)",
      "INSERT INTO T FROM INPUT (COLUMNS = (1, 2), SIDE = BOTH, COUNT = 2, \"x y\" = 'q''r') PROGRESS 10",
      "INSERT INTO T FROM INPUT (CHECK = 1, UNIQUE = A + 1, TYPE = EXTERNAL, LENGTH = -1) COMMIT 7",
      "INSERT INTO T (A, B) SELECT A, B FROM U WHERE A > 1",
      "INSERT INTO MODULE.T VALUES (1, 'it''s'), (DEFAULT, NULL)",
      "INSERT INTO T VALUES (1)",
      "INSERT INTO C1.S1.T DEFAULT VALUES",
      "UPDATE T SET A = NULL, B = 1",
      "UPDATE t SET x = x - -5 WHERE id = 1",
      "UPDATE T SET A = -A, B = (SELECT MAX(C) FROM U) WHERE A IN (1, 2) AND B IS NOT NULL",
      "UPDATE T SET A = 1 WHERE CURRENT OF C",
      "UPDATE T SET GROUP G WHERE A = 1",
      "UPDATE T SET USER U",
      "UPDATE BLACK AND WHITE CACHE",
      "DELETE FROM T",
      "DELETE FROM \"a\"\"b\" WHERE A = 'x' OR B < 2",
      "DELETE FROM T WHERE CURRENT OF C",
      "SELECT A FROM T UNION SELECT A FROM U ORDER BY 1",
      "SELECT A, B FROM T ORDER BY A + 1 DESC, B COLLATE X ASC, 2",
      "SELECT A FROM T ORDER BY A COLLATE X DESC",
      "SELECT A INTO :X FROM T",
      "SELECT UNIQUE FROM T",
      "SELECT PRIMARY KEY FROM T",
      "VALUES (1, 2)",
      "COMMIT; UPDATE T SET A = 1; ROLLBACK",
  };
  for (const char* text : statements) {
    TextContext t;
    std::string written = t.roundTrip(text, nullptr, writeStatements);
    // Two empty texts would equal each other, so this makes sure that something ending in a
    // statement mark was really written.
    EXPECT_NE(written.find(';'), std::string::npos) << text;
  }
}

// The space in "x"- -5 matters: without it the two minus signs would start an SQL comment and
// swallow the rest of the line. The INSERT case shows a change of wording, with PROGRESS 10
// written as COMMIT 10 and the single column number put in parentheses.
TEST(StatementRoundTrip, ExactTexts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"UPDATE t SET x = x - -5 WHERE id = 1", "UPDATE \"t\" SET \"x\" = \"x\"- -5 WHERE \"id\"=1;"},
      {"INSERT INTO T INPUT (COLUMNS = 3) PROGRESS 10", "INSERT INTO \"T\" FROM INPUT(\"COLUMNS\" = (3)) COMMIT 10;"},
      {"INSERT INTO T FROM 'MSSQL' INPUT ('a''b')", "INSERT INTO \"T\" FROM 'MSSQL' INPUT('a''b');"},
      {"DELETE FROM T WHERE CURRENT OF C", "DELETE FROM \"T\" WHERE CURRENT OF \"C\";"},
  };
  for (const Case& c : cases) {
    TextContext t;
    EXPECT_EQ(t.roundTrip(c.in, nullptr, writeStatements), c.out);
  }
}

// Long sums and long VALUES lists are written by loops: the stack does not
// grow with them.
TEST(StatementRoundTrip, FiftyThousandTerms) {
  std::string sum = "UPDATE T SET A = 1";
  // Adds 50,000 terms to the first one, giving 50,001 ones in a single expression.
  for (int i = 0; i < 50000; i++) sum += " + 1";
  std::string rows = "INSERT INTO T VALUES (0)";
  // The row (0) is already there, so counting from 1 to 49999 gives exactly 50,000 rows.
  for (int i = 1; i < 50000; i++) rows += ", (" + std::to_string(i) + ")";
  for (const std::string& text : {sum, rows}) {
    TextContext t;
    // The steps are done by hand here instead of through roundTrip, and only the two texts are
    // compared, not the trees.
    auto parsed = t.parser().parse(text, nullptr, false);
    ASSERT_TRUE(parsed.errors.empty());
    ASSERT_EQ(qvgsqlStatements(t.get(), parsed.node), 1) << qvgsqlFailure(t.get());
    // Copied before the second writing replaces the context's text.
    std::string written = t.text();
    auto again = t.parser().parse(written, nullptr, false);
    EXPECT_TRUE(again.errors.empty());
    ASSERT_EQ(qvgsqlStatements(t.get(), again.node), 1);
    EXPECT_EQ(t.text(), written);
  }
}

}  // namespace
