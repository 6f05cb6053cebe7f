// Value expressions, search conditions and queries the parser accepts,
// through the text writers and back: the written text parses to the same
// tree and writes the same text again. A few trees are written in a form
// that reads back as a different but equivalent tree; they are listed with
// the text they get, and that text must itself round trip.
#include <gtest/gtest.h>

#include <string>

#include "QVParseExpressions.h"
#include "TextgenTestSupport.h"

namespace {

using qvtest::TextContext;

// Values and conditions share this one entry, as a search condition may be a plain value: "a - b"
// and "a OR b" are both read through it.
IL1Atom* condition(QVExecuteContext* c) { return qvparseSearchCondition(c); }
// Used for whole queries and paired with qvgsqlQuery; a subquery inside a value goes through
// condition instead.
IL1Atom* query(QVExecuteContext* c) { return qvparseQueryExpression(c); }

// Several entries are pairs that differ only in grouping, such as "a - b - c" and "a - (b - c)".
// Both must keep their own tree, so the writer may not drop the second one's parentheses. The same
// holds for "a + (b + c)", although addition is associative. An entry whose tree changes on the
// way belongs in kDifferences instead.
const char* const kValues[] = {
    "a - b - c",
    "a + b * c",
    "a * b + c / d % e & f",
    "(a + b) * c",
    "a - (b - c)",
    "a / (b * c)",
    "a || b + c",
    "a | b - c",
    "-5",
    "-5.0E1",
    "-a * b",
    "- (a + b)",
    "(a, b)",
    "? + 1",
    "? * x",
    "x COLLATE c",
    "x AT LOCAL",
    "x AT TIME ZONE 'Europe/Paris'",
    "a.b",
    "a.b.c",
    "a.b.c.d",
    "f(1, x)",
    "s.f()",
    "MOD(a, 3)",
    "ABS(-a) + SIGN(b)",
    "CHAR_LENGTH(a) + OCTET_LENGTH(b) + BIT_LENGTH(c)",
    "UPPER(LOWER(a))",
    "CASE WHEN a THEN 1 WHEN b THEN NULL END",
    "CASE x WHEN 1 THEN 'a' ELSE 'b' END",
    "CAST(NULL AS INTEGER)",
    "CAST(a AS VARCHAR(10))",
    "COALESCE(a, b, 1)",
    "NULLIF(a, b)",
    "TRANSLATE(a USING t)",
    "POSITION('a' IN b)",
    "SUBSTRING(a FROM 2 FOR 3)",
    "SUBSTRING(a FROM 2)",
    "TRIM(x)",
    "TRIM('a' FROM x)",
    "TRIM(LEADING FROM x)",
    "TRIM(TRAILING 'a' FROM x)",
    "EXTRACT(YEAR FROM d)",
    "EXTRACT(TIMEZONE_MINUTE FROM d)",
    "CURRENT_DATE",
    "CURRENT_TIME",
    "CURRENT_TIMESTAMP(6)",
    "CURRENT_USER || SESSION_USER || SYSTEM_USER",
    "NOT a = b",
    "NOT a IS TRUE",
    "a IS NOT NULL",
    "(a, b) IS NULL",
    "a IS TRUE",
    "a IS FALSE",
    "a IS UNKNOWN",
    "a IS NOT UNKNOWN",
    "a IS NOT TRUE",
    "a IS NOT FALSE",
    "x IN (1, 2, 3)",
    "x NOT IN (5)",
    "x IN (SELECT a FROM t)",
    "(a, b) = (1, 2)",
    "a = ANY (SELECT b FROM t)",
    "a *= ALL (SELECT b FROM t)",
    "a <> SOME (VALUES 1)",
    "a OR b AND c",
    "a OR b OR c",
    "a AND b OR c AND d",
    "(a OR b) AND c",
    "a =* b",
    "a NOT LIKE 'x%' ESCAPE '!'",
    "a LIKE b",
    "EXISTS (SELECT * FROM t)",
    "UNIQUE (TABLE t)",
    "a MATCH UNIQUE FULL (TABLE t)",
    "a MATCH (TABLE t)",
    "(a, b) OVERLAPS (c, d)",
    "SATISFIES(s.ix, 'word')",
    "CONTAINS(ix, 'a', 'b') AND x = 1",
    "RANK('w') + RANK()",
    "DETAILS(a, 'b')",
    "(SELECT MAX(a) FROM t) + 1",
    "a IN (SELECT b FROM t UNION SELECT c FROM u)",
    "INDEX(ix) = 3",
    "INDEX IN (1, 2)",
    "INDEX",
    "NEW_UID(16)",
    "BACKUP_SIZE + BACKUP_SIZE_COMPRESSED",
    ":v + 1",
    "x IS NULL OR y IS NOT NULL",
    "NOT (a OR b)",
    "a = (b = c)",
    "-(-a)",
    "a - -1",
    "CAST(a AS CHARACTER(3)) || 'x'",
    "x BETWEEN 1 AND 5",
    "x NOT BETWEEN 1 AND 5",
    "(a, b) BETWEEN (1, 2) AND (3, 4)",
    "a AND x BETWEEN 1 AND 5 AND b",
    "NOT x BETWEEN a + 1 AND (b OR c)",
    "x NOT BETWEEN 1 AND 5 OR y BETWEEN 2 AND 3",
    "(x BETWEEN 1 AND 5) = y",
    "x >= 1 AND x <= 5",
    "a + (b + c)",
    "a * (b * c)",
    "a || (b || c)",
    "a & (b & c) | (d | e)",
    "CONVERT(a USING s.c)",
    "(x, y) IN ((1, 2), (3, 4))",
    "(x, y) NOT IN ((1, 2))",
    "x < a + b - 10",
    "f = (a) + 1",
    "x BETWEEN (a) * 2 AND (b) - 1",
    "a = NOT b",
    "x = y = z",
    "x = (a) IS NULL",
    "-(-5)",
    "(TRUE) BETWEEN a AND b",
    "(FALSE) = a",
    "(a, b) OVERLAPS (TRUE, c)",
};

// Aliases such as limit and sample are also clause words, so the written name must not be read as
// the start of a LIMIT or SAMPLE clause. The joins come both as a left chain and with a
// parenthesised join on the right, which must stay distinct.
const char* const kQueries[] = {
    "SELECT * FROM MODULE.t AS x",
    "SELECT * FROM MODULE.t JOIN u ON a = b",
    "SELECT * FROM u CROSS JOIN MODULE.t",
    "SELECT * FROM t AS limit",
    "SELECT * FROM t AS sample LIMIT 5",
    "SELECT a FROM t WHERE x < a + b - 10",
    "SELECT (a AND b) COLLATE c, a + 1 COLLATE c FROM t",
    "SELECT * FROM a JOIN b ON a.x = b.y",
    "SELECT * FROM a LEFT OUTER JOIN b ON x = y",
    "SELECT * FROM a RIGHT JOIN b USING (c, d)",
    "SELECT * FROM a NATURAL JOIN b",
    "SELECT * FROM a NATURAL FULL JOIN b",
    "SELECT * FROM a UNION JOIN b",
    "SELECT * FROM a CROSS JOIN b x",
    "SELECT * FROM a JOIN b ON x JOIN c ON y",
    "SELECT * FROM a JOIN (b JOIN c ON y) ON x",
    "SELECT TOP 10 a FROM t",
    "SELECT a FROM t LIMIT 5, 10",
    "SELECT * FROM t LIMIT 5",
    "SELECT * FROM t SAMPLE ROWS 100",
    "SELECT * FROM t AS x (a, b) SAMPLE BLOCK 2",
    "SELECT DISTINCT a b, c AS d FROM t, u v",
    "SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) > 1",
    "SELECT a FROM t GROUP BY a, b COLLATE c",
    "SELECT t.*, s.u.* FROM t, s.u",
    "SELECT a FROM t WHERE b = 1 AND c IN (1, 2)",
    "SELECT SUM(a), AVG(DISTINCT b) FROM t",
    "SELECT a FROM t START WITH a = 1 CONNECT BY PRIOR a = b",
    "SELECT a FROM (SELECT a FROM t) x",
    "SELECT * FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a)",
    "TABLE t",
    "VALUES (1, 'a'), (2, 'b')",
    "TABLE x UNION TABLE y INTERSECT TABLE z",
    "TABLE x EXCEPT ALL TABLE y UNION CORRESPONDING BY (a) TABLE z",
    "TABLE x INTERSECT CORRESPONDING TABLE y",
    "SELECT a FROM t UNION ALL SELECT b FROM u",
    "SELECT TOP (2, 3) a FROM t",
    "SELECT * FROM t x SAMPLE ROW 5",
    "SELECT * FROM (SELECT a FROM t) SAMPLE ROW 5",
    "SELECT * FROM a CROSS JOIN b CROSS JOIN c",
    "SELECT * FROM a NATURAL JOIN b JOIN c ON x",
    "SELECT a FROM t WHERE a = (SELECT MAX(b) FROM u)",
    "SELECT CASE WHEN a > 1 THEN b END x FROM t GROUP BY a, b",
    "VALUES 1, 2",
    "(TABLE x UNION TABLE y) EXCEPT TABLE z",
};

// Trees written in a form that reads back as a different tree: the text
// they get, and the text that the re-read tree settles on (which then round
// trips).
struct Difference {
  // Parsed to give the first tree.
  const char* input;
  // The text expected from the first tree; it is then parsed to give the second tree.
  const char* written;
  // The text expected from the second tree. It equals written when one pass is enough.
  const char* settled;
  // Shown only in failure messages.
  const char* why;
};
// The third entry is the one that needs two passes: the bare subquery is first written with one
// pair of parentheses, the re-read tree then gets two, and from there the text no longer changes.
// NEW_UID needs one pass, since its width of 12 is explicit once written.
const Difference kDifferences[] = {
    {"a AND (b AND c)", "\"a\" AND \"b\" AND \"c\"", "\"a\" AND \"b\" AND \"c\"", "AND is written as associative"},
    {"NEW_UID", "NEW_UID(12)", "NEW_UID(12)", "the default width is written"},
    {"x = SELECT a FROM t", "\"x\"=(SELECT \"a\" FROM \"t\")", "\"x\"=((SELECT \"a\" FROM \"t\"))",
     "a bare subquery would take the conditions after it: it is parenthesised, and reads without its list"},
    {"x = SELECT a FROM t WHERE TRUE * 2", "\"x\"=((SELECT \"a\" FROM \"t\" WHERE TRUE))*2",
     "\"x\"=((SELECT \"a\" FROM \"t\" WHERE TRUE))*2",
     "a bare subquery takes the arithmetic after it; parenthesised, it goes on through the arithmetic too"},
};

// Texts the writers give where a bare or a parenthesised operand matters.
struct Written {
  const char* input;
  const char* text;
};
// The first entry gains parentheses that its input lacks: after a comparison, a + b - 10 is
// written as ("a"+"b")-10, while a - b - c on its own stays bare. "x = y = z" and "x = (y = z)"
// must keep different texts because they are different trees.
const Written kWritten[] = {
    {"x < a + b - 10", "\"x\"<(\"a\"+\"b\")-10"},
    {"a = NOT b", "\"a\"=NOT \"b\""},
    {"x = y = z", "\"x\"=\"y\"=\"z\""},
    {"x = (y = z)", "\"x\"=(\"y\"=\"z\")"},
    {"x = (a)", "\"x\"=(\"a\")"},
    {"a + (b + c)", "\"a\"+(\"b\"+\"c\")"},
    {"a - b - c", "\"a\"-\"b\"-\"c\""},
    {"CONVERT(a USING c)", "CONVERT(\"a\" USING \"c\")"},
    {"TRANSLATE(a USING c)", "TRANSLATE(\"a\" USING \"c\")"},
    {"-(-a)", "-(-\"a\")"},
    {"(TRUE) * 2", "(TRUE)*2"},
};

// Operands of many kinds, each put in every operand position below: every
// text the reader takes writes a text that reads back as the same tree.
const char* const kOperands[] = {
    "a", "5", "-5", "1.5E3", "-5.0E1", "'s'", "a + b", "a - b - 10", "(a + b) * c", "a * (b + c)", "a - (b - c)",
    "a + (b + c)", "-a", "-(a + b)", "-(-5)", "a || b", "a COLLATE c", "(a)", "(a) + 1", "NOT b", "a = b",
    "a = b = c", "a <> (b)", "a IS NULL", "(a + b) * c IS NULL", "a IS TRUE", "(a = b) IS TRUE", "a LIKE 'x%'",
    "x BETWEEN 1 AND 2", "x NOT BETWEEN a AND b", "x IN (1, 2)", "(x, y) IN ((1, 2), (3, 4))",
    "x IN (SELECT a FROM t)", "EXISTS (SELECT * FROM t)", "(SELECT MAX(a) FROM t)", "CASE WHEN a THEN 1 ELSE 2 END",
    "f(a, b)", "UPPER(a)", "CAST(a AS INTEGER)", "a AND b", "a OR b", "(a, b)", "TRUE", "a = ANY (SELECT b FROM t)",
    "CONVERT(a USING c)", "x = (a) + 1", "a AT LOCAL",
};
// A % marks where the operand goes, and a position with several takes the same operand in all of
// them. The parentheses in "-(%)" are needed: with the operand -5 the text would otherwise be
// "--5", which SQL reads as the start of a comment.
const char* const kPositions[] = {
    "x = %", "% = x", "x < % AND y", "x = % OR y", "x BETWEEN % AND 5", "x BETWEEN 1 AND %",
    "x NOT BETWEEN % AND %", "% BETWEEN 1 AND 2", "x IN (%, 1)", "x IN (%)", "CASE WHEN % THEN % ELSE % END",
    "CASE % WHEN % THEN 1 END", "f(%, %)", "COALESCE(%, 1)", "NULLIF(%, 1)", "% + 1", "1 - %", "2 * %", "-(%)",
    "% IS NULL", "% IS TRUE", "NOT %", "% LIKE %", "(%, 1) = (1, %)", "(a, b) OVERLAPS (%, %)", "UPPER(%)",
    "SUBSTRING(% FROM % FOR %)", "CAST(% AS INTEGER)", "% COLLATE c", "(%) * 2", "x = (%)", "x = (%) + 1",
};

// Puts the operand in as it stands, with no parentheses added, so the text around it decides how
// it groups: "2 * %" with "a + b" gives "2 * a + b", where the product takes only a.
std::string substitute(const char* position, const char* operand) {
  std::string text;
  for (const char* p = position; *p; p++) {
    if (*p == '%') {
      // Only the position is scanned, so a % inside the operand is copied and not replaced again.
      // The operand "a LIKE 'x%'" relies on this.
      text += operand;
    } else {
      text += *p;
    }
  }
  return text;
}

// Dynamic parameters wherever a "?" may stand: the written text has as many
// markers as the tree has parameters, so the re-read tree numbers them alike.
const char* const kParameters[] = {
    "d = CIRCA ?",
    "d = CIRCA ? TO ?",
    "d = CIRCA '2000' TO ?",
    "d = CIRCA '2000'",
    "? BETWEEN 1 AND 5",
    "? NOT BETWEEN 1 AND 5",
    "x BETWEEN ? AND ?",
    "? >= 1 AND ? <= 5",
    "(?, ?) BETWEEN (1, 2) AND (3, 4)",
    "x = DATE ?",
    "x = TIME ? + 1",
    "x = TIMESTAMP ?",
    "x = INTERVAL ? DAY TO SECOND",
    "x = INTERVAL ? YEAR(4) TO MONTH",
    "x = CAST(? AS VARCHAR(?))",
    "x = CAST(? AS NUMERIC(?, ?))",
    "x LIKE ? ESCAPE ?",
    "(?, 1) = (1, ?)",
    "SUBSTRING(x FROM ? FOR ?) = ?",
    "POSITION(? IN x) = ?",
    "COALESCE(x, ?) = ?",
    "x IN (SELECT a FROM t WHERE b = ?)",
    "CASE WHEN x = ? THEN 1 ELSE 2 END = ?",
    "TRIM(LEADING 'a' FROM x) = ?",
    "x = ? AND y = ? OR z = ?",
};

// Guards against an operand being written twice. If "? BETWEEN 1 AND 5" came out as two
// comparisons, its one marker would become two and later parameters would shift; likewise if
// "CIRCA ?" came out as "CIRCA ? TO ?".
TEST(ExpressionRoundTrip, ParametersReadBackAsManyAsWritten) {
  for (const char* text : kParameters) {
    TextContext t;
    // Set before the first parse, for the sake of the ? markers in the texts.
    t.get()->dynamicParameters = 1;
    qvtest::ParseResult first = t.parser().parse(text, condition);
    if (!first.errors.empty()) {
      // Reports the text and goes on, where an ASSERT would end the test and leave the remaining
      // texts untried.
      ADD_FAILURE() << text << ": " << first.errors[0];
      continue;
    }
    // Copied now, because the parses that follow change the counter in the same context.
    int32_t count = t.get()->nextPlaceholder;
    std::string written = t.roundTrip(text, condition, qvgsqlExpression);
    // Parses the written text once more so that the counter compared next belongs to this text,
    // whatever roundTrip did last.
    t.parser().parse(written, condition);
    EXPECT_EQ(t.get()->nextPlaceholder, count) << text << " -> " << written;
  }
}

// A long left-deep chain is written without a writer nested per operator
// (which overflowed the stack) and reads back as the text it was written as.
TEST(ExpressionRoundTrip, LongOperatorChainsReadBack) {
  // AND carries its own spaces because it would otherwise run into the names beside it, as in
  // "aANDa".
  for (const char* op : {"+", "-", " AND ", " || "}) {
    std::string text = "a";
    // The inner += returns the string, so each turn appends the operator and then an operand: "a",
    // "a+a", "a+a+a", up to 60000 operators and 60001 operands.
    for (int i = 0; i < 60000; i++) (text += op) += "a";
    TextContext t;
    qvtest::ParseResult first = t.parser().parse(text, condition, false);
    // Stops here on a parse error, so that the writer is not handed the node of a failed parse.
    ASSERT_TRUE(first.errors.empty()) << op;
    ASSERT_EQ(qvgsqlValueExpression(t.get(), first.node), 1) << op;
    // A copy, since the second write goes through the same context and replaces its text.
    const std::string written = t.text();
    qvtest::ParseResult second = t.parser().parse(written, condition, false);
    EXPECT_TRUE(second.errors.empty()) << op;
    ASSERT_EQ(qvgsqlValueExpression(t.get(), second.node), 1) << op;
    // Compares texts only. A regrouped chain would show here as added parentheses.
    EXPECT_EQ(t.text(), written) << op;
  }
}

TEST(ExpressionRoundTrip, ValuesAndConditionsReadBackAsParsed) {
  for (const char* text : kValues) {
    TextContext t;
    // Needed by entries such as "? + 1"; the setting does no harm to those without a marker.
    t.get()->dynamicParameters = 1;
    t.roundTrip(text, condition, qvgsqlExpression);
  }
}

TEST(ExpressionRoundTrip, QueriesReadBackAsParsed) {
  for (const char* text : kQueries) {
    TextContext t;
    t.roundTrip(text, query, qvgsqlQuery);
  }
}

// Follows an entry through both passes, then checks that the text it ends on is stable.
TEST(ExpressionRoundTrip, ListedDifferencesSettle) {
  for (const Difference& d : kDifferences) {
    TextContext t;
    qvtest::ParseResult first = t.parser().parse(d.input, condition);
    ASSERT_TRUE(first.errors.empty()) << d.input;
    EXPECT_EQ(t.value(first.node), d.written) << d.input << ": " << d.why;
    // Parses the listed text, not the one just produced, so a wrong first write is reported above
    // and the second pass is still tested on its own.
    qvtest::ParseResult second = t.parser().parse(d.written, condition);
    ASSERT_TRUE(second.errors.empty()) << d.written;
    EXPECT_EQ(t.value(second.node), d.settled) << d.input << ": " << d.why;
    // Here the tree has to survive as well, not just the text: the settled form must meet the same
    // demand as the entries of kValues.
    EXPECT_EQ(t.roundTrip(d.settled, condition, qvgsqlExpression), d.settled) << d.input;
  }
}

TEST(ExpressionRoundTrip, EveryOperandInEveryPositionReadsBack) {
  // Counts the pairings that were really tested. Skipped ones raise only total, so a reader that
  // began to refuse many texts would fail the ratio at the end instead of passing quietly.
  size_t read = 0;
  size_t total = 0;
  for (const char* position : kPositions) {
    for (const char* operand : kOperands) {
      const std::string text = substitute(position, operand);
      total++;
      TextContext t;
      qvtest::ParseResult first = t.parser().parse(text, condition);
      // Both tests are needed: a parse can end without an error after a valid beginning, and the
      // tree would then stand for only part of the text.
      if (!first.errors.empty() || !first.allRead) continue;  // not every pairing is SQL
      read++;
      ASSERT_EQ(qvgsqlValueExpression(t.get(), first.node), 1) << text;
      const std::string written = t.text();
      qvtest::ParseResult second = t.parser().parse(written, condition);
      // The written text gets no such leave to be skipped: once the input was read in full, its
      // written form must be too.
      EXPECT_TRUE(second.errors.empty() && second.allRead) << text << " -> " << written;
      // Equal dumps mean equal trees. Comparing texts alone would miss a tree that changed its
      // grouping but is written the same way.
      EXPECT_EQ(second.dump, first.dump) << text << " -> " << written;
      ASSERT_EQ(qvgsqlValueExpression(t.get(), second.node), 1) << text;
      // The context now holds the text of the second tree, while written still holds that of the
      // first.
      EXPECT_EQ(t.text(), written) << text;
    }
  }
  // Most pairings are SQL; a reader that refused them would test nothing.
  EXPECT_GT(read, total * 3 / 4);
}

TEST(ExpressionRoundTrip, OperandsAreWrittenBareOrParenthesisedAsTheyRead) {
  for (const Written& w : kWritten) {
    TextContext t;
    qvtest::ParseResult first = t.parser().parse(w.input, condition);
    ASSERT_TRUE(first.errors.empty()) << w.input;
    // Compares the exact text, because a needless pair of parentheses could pass a round trip and
    // a missing pair might only show in some positions.
    EXPECT_EQ(t.value(first.node), w.text) << w.input;
  }
  // A negation over a negative number, which the reader folds but a tree
  // made elsewhere may hold: "- -5" reads as no value.
  TextContext t;
  // 126 is the operator code of the negation. The parentheses keep the two minus signs apart.
  EXPECT_EQ(t.value(t.unary(126, t.integer(-5))), "-(-5)");
  // 1.5E3 is written with a whole mantissa, as 15E2, which is the same 1500. The exponent stays so
  // that the number still reads as approximate, and the sign stays inside the parentheses.
  EXPECT_EQ(t.value(t.unary(126, t.number("-1.5E3", 5))), "-(-15E2)");
}

}  // namespace
