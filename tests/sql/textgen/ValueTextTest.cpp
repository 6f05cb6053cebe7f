/*
 * Builds expression trees by hand and compares the SQL text the value writer produces for them, so
 * grouping, functions, predicates and nested queries are checked without parsing any input. Most
 * tests are tables that pair a node with its exact text, using the builders and the buffer access
 * of TextContext. The last test has no expected texts: it sends incomplete nodes of every kind
 * through the value, query and statement writers and checks which fail and which still leave text.
 */
#include <gtest/gtest.h>

#include <string>

#include "QVParseLiterals.h"
#include "TextgenTestSupport.h"

namespace {

using qvtest::TextContext;

// Node kinds handed to op() and unary(); the numbers must equal the kinds the writers know, or a
// case would build a different node than its name says.
enum { Plus = 39, Minus = 40, Times = 41, Divide = 42, And = 43, Or = 44, Not = 45, Concat = 46, Less = 47,
       GreaterEqual = 50, LessEqual = 49, Equal = 51, Modulo = 302, Negate = 126 };

// Grouping: an operand is parenthesised exactly when the reader would
// otherwise group it differently.
TEST(ValueText, Grouping) {
  TextContext t;
  QVExecuteContext* c = t.get();
  // The writers take nodes as const, so these column nodes can be shared by many trees. The
  // variable x prints as "c", since c already names the context here.
  IL1Atom* a = t.col("a");
  IL1Atom* b = t.col("b");
  IL1Atom* x = t.col("c");
  // Comparison operands are lists: one plain element prints bare, as in "a"=1, and two print as a
  // row, ("a","b")=(1,2). In arithmetic the side matters: (a+b)+c prints flat, while an operation
  // on the right gets parentheses even where it binds tighter, as in a+(b*c).
  struct Case {
    IL1Atom* node;
    const char* text;
  } cases[] = {
      {t.op(Plus, t.op(Plus, a, b), x), "\"a\"+\"b\"+\"c\""},
      {t.op(Times, t.op(Plus, a, b), x), "(\"a\"+\"b\")*\"c\""},
      {t.op(Plus, a, t.op(Times, b, x)), "\"a\"+(\"b\"*\"c\")"},
      {t.op(Plus, a, t.op(Plus, b, x)), "\"a\"+(\"b\"+\"c\")"},
      {t.op(Times, a, t.op(Times, b, x)), "\"a\"*(\"b\"*\"c\")"},
      // A right operand of its own kind keeps its parentheses (but AND and OR).
      {t.op(Minus, a, t.op(Minus, b, x)), "\"a\"-(\"b\"-\"c\")"},
      {t.op(Divide, a, t.op(Divide, b, x)), "\"a\"/(\"b\"/\"c\")"},
      {t.op(Modulo, a, t.op(Modulo, b, x)), "\"a\"%(\"b\"%\"c\")"},
      {t.op(Minus, t.op(Minus, a, b), x), "\"a\"-\"b\"-\"c\""},
      // The negation and NOT keep the extent of their operand.
      {t.unary(Negate, t.op(Plus, a, b)), "-(\"a\"+\"b\")"},
      {t.unary(Negate, a), "-\"a\""},
      {t.unary(Not, t.op(And, a, b)), "NOT (\"a\" AND \"b\")"},
      {t.unary(Not, t.op(Equal, t.list({a}), t.list({t.integer(1)}))), "NOT \"a\"=1"},
      {t.op(Concat, a, b), "\"a\" || \"b\""},
      {t.op(Plus, t.integer(1), il1Make3(c, 67, -1, 8, b)), "1+(COUNT(ALL \"b\"))"},
      // x BETWEEN 1 AND 5 as the parser builds it.
      {t.op(And, t.op(GreaterEqual, t.list({a}), t.list({t.integer(1)})),
            t.op(LessEqual, t.list({a}), t.list({t.integer(5)}))),
       "(\"a\">=1) AND (\"a\"<=5)"},
      // A condition as the operand of a comparison.
      {t.op(Equal, t.list({t.op(And, a, b)}), t.list({x})), "(\"a\" AND \"b\")=\"c\""},
      {t.op(Equal, t.list({a, b}), t.list({t.integer(1), t.integer(2)})), "(\"a\",\"b\")=(1,2)"},
      {il1Make3(c, 55, -1, 4, t.list({a})), "\"a\" IS NULL"},
      {il1Make3(c, 55, -1, 4, t.list({a, b})), "(\"a\",\"b\") IS NULL"},
      {il1Make3(c, 55, -1, -1, a), "\"a\"IS ??"},
      {il1Make3(c, 55, -1, 1, t.op(Or, a, b)), "(\"a\" OR \"b\") IS TRUE"},
      // The negated tests differ from IS FALSE and IS TRUE for UNKNOWN.
      {il1Make3(c, 55, -1, 6, a), "\"a\" IS NOT TRUE"},
      {il1Make3(c, 55, -1, 7, a), "\"a\" IS NOT FALSE"},
      {il1Make3(c, 55, -1, 0, a), "\"a\" IS FALSE"},
      {il1Make3(c, 28, -1, t.op(Plus, a, b), t.table("C")), "(\"a\"+\"b\") COLLATE \"C\""},
  };
  // No reset is needed between cases, because the value writer starts a new text on each call.
  for (const Case& k : cases) EXPECT_EQ(t.value(k.node), k.text);
}

// A right operand whose text starts with "-" never joins the operator into
// a comment.
TEST(ValueText, MinusNeverMeetsMinus) {
  TextContext t;
  IL1Atom* x = t.col("x");
  // Two forms keep the signs apart: a negative literal on the right gets a space, as in "x"- -5
  // and -2* -3, while a negation node gets parentheses, as in "x"-(-5). Directly under a negation
  // the negative literal is parenthesised too, giving -(-5).
  struct Case {
    IL1Atom* node;
    const char* text;
  } cases[] = {
      {t.op(Minus, x, t.number("-5")), "\"x\"- -5"},
      {t.op(Minus, x, t.unary(Negate, t.integer(5))), "\"x\"-(-5)"},
      {t.op(Plus, x, t.unary(Negate, x)), "\"x\"+(-\"x\")"},
      {t.op(Minus, x, il1Make2(t.get(), 8, 9, nullptr)), "\"x\"-''"},
      {t.unary(Negate, t.unary(Negate, x)), "-(-\"x\")"},
      {t.unary(Negate, t.number("-5")), "-(-5)"},
      {t.op(Times, t.number("-2"), t.number("-3")), "-2* -3"},
  };
  for (const Case& k : cases) {
    std::string text = t.value(k.node);
    EXPECT_EQ(text, k.text);
    // This holds for the table as well: an expected text that itself contained two adjacent minus
    // signs would pass the comparison above but fail here.
    EXPECT_EQ(text.find("--"), std::string::npos) << text;
  }
}

TEST(ValueText, FunctionsAndPredicates) {
  TextContext t;
  QVExecuteContext* c = t.get();
  IL1Atom* a = t.col("a");
  IL1Atom* b = t.col("b");
  IL1Atom* s = t.col("s");
  // The parentheses around this query depend on its place: inside a list operand of a comparison
  // it prints with one pair, as the operand itself with two.
  IL1Atom* sub = t.select(t.list({t.item(a)}), t.list({t.from("T")}));
  // Each row is a list of its own, hence the nested one-element lists. Quantified comparisons
  // print the node as (VALUES 1, 2), but INDEX IN prints the rows without the keyword.
  IL1Atom* values = il1Make2(c, 155, 61, t.list({t.list({t.integer(1)}), t.list({t.integer(2)})}));
  IL1Atom* when1 = il1Make2(c, 61, t.op(Equal, t.list({a}), t.list({t.integer(1)})), t.string("one"));
  IL1Atom* when2 = il1Make2(c, 61, t.op(Equal, t.list({a}), t.list({t.integer(2)})), t.string("two"));
  IL1Atom* dateType = il1Make5(c, 93, 16, qvparseMakeUnsigned(c, 3), nullptr, nullptr, nullptr);
  // Bare numbers among the arguments are codes, not values to print. In the quantified comparisons
  // (kind 56), 51, 233, 234 and 235 print as =, *=, =* and *=*, and 6, 7 and 8 as ANY, SOME and
  // ALL.
  struct Case {
    IL1Atom* node;
    const char* text;
  } cases[] = {
      {il1Make2(c, 65, -1, t.list({a, b})), " COALESCE(\"a\",\"b\")"},
      {il1Make3(c, 70, -1, 9, a), "Min(DISTINCT \"a\")"},
      {il1Make1(c, 66, -1), "COUNT(*)"},
      {il1Make3(c, 63, -1, t.list({when1, when2}), t.string("many")),
       "CASE WHEN \"a\"=1 THEN 'one' WHEN \"a\"=2 THEN 'two' ELSE 'many' END"},
      {il1Make4(c, 62, -1, a, t.list({il1Make2(c, 61, t.integer(1), b)}), nullptr), "CASE \"a\" WHEN 1 THEN \"b\" END"},
      {il1Make4(c, 26, -1, 2, nullptr, s), "TRIM(BOTH FROM \"s\")"},
      {il1Make4(c, 26, -1, 0, t.string("x"), s), "TRIM(LEADING 'x' FROM \"s\")"},
      {il1Make3(c, 25, -1, s, t.table("N")), "CONVERT(\"s\" USING \"N\")"},
      {il1Make3(c, 135, -1, 8, a), "EXTRACT(LOWER FROM \"a\")"},
      {il1Make3(c, 135, -1, 7, a), "EXTRACT(TIMEZONE_MINUTE FROM \"a\")"},
      {il1Make2(c, 134, -1, 6), "CURRENT_TIMESTAMP(6)"},
      {il1Make3(c, 29, -1, a, dateType), "CAST(\"a\" AS TIMESTAMP(3))"},
      {il1Make4(c, 27, -1, s, t.integer(2), t.integer(3)), "SUBSTRING(\"s\" FROM 2 FOR 3)"},
      {il1Make3(c, 23, -1, t.string("x"), s), "POSITION('x' IN \"s\")"},
      {il1Make2(c, 19, -1, s), "CHARACTER_LENGTH(\"s\")"},
      {il1Make3(c, 221, t.table("F"), nullptr, nullptr), "\"F\"()"},
      {il1Make3(c, 221, t.table("F"), t.table("G"), t.list({a, b})), "SPECIFIC \"G\"(\"a\", \"b\")"},
      {il1Make5(c, 58, -1, 1, s, t.string("a%"), t.string("\\")), "\"s\" NOT LIKE 'a%' ESCAPE '\\'"},
      // Queries in value positions are written in full.
      {t.op(Equal, t.list({a}), t.list({sub})), "\"a\"=(SELECT \"a\" FROM \"T\")"},
      {t.op(Equal, t.list({a}), sub), "\"a\"=((SELECT \"a\" FROM \"T\"))"},
      {t.op(Equal, t.list({a}), t.list({il1Make5(c, 160, 61, sub, 0, nullptr, sub)})),
       "\"a\"=((SELECT \"a\" FROM \"T\")UNION(SELECT \"a\" FROM \"T\"))"},
      {il1Make5(c, 56, -1, t.list({a}), 51, 6, values), "(\"a\")=ANY (VALUES 1, 2)"},
      // Outer-join comparisons keep their operator before a quantifier.
      {il1Make5(c, 56, -1, t.list({a}), 233, 8, values), "(\"a\")*=ALL (VALUES 1, 2)"},
      {il1Make5(c, 56, -1, t.list({a}), 234, 7, values), "(\"a\")=*SOME (VALUES 1, 2)"},
      {il1Make5(c, 56, -1, t.list({a}), 235, 6, values), "(\"a\")*=*ANY (VALUES 1, 2)"},
      {il1Make5(c, 57, -1, t.list({a}), 1, 2, sub), "\"a\" MATCH UNIQUE  FULL (SELECT \"a\" FROM \"T\")"},
      {il1Make5(c, 57, -1, t.list({a}), 0, 0, sub), "\"a\" MATCH(SELECT \"a\" FROM \"T\")"},
      {il1Make2(c, 53, -1, sub), "EXISTS(SELECT \"a\" FROM \"T\")"},
      {il1Make3(c, 268, -1, nullptr, values), "INDEX IN ( 1, 2)"},
      {il1Make2(c, 287, -1, t.list({a, b, s})), "\"a\" OR \"b\" OR \"s\""},
      {il1Make2(c, 224, 0, t.id("p")), ":\"p\""},
      {il1Make3(c, 81, -1, a, il1Make0(c, 79)), "\"a\" AT LOCAL"},
      {il1Make2(c, 199, -1, 2), "PRIVILEGES(GROUP)"},
      {il1Make2(c, 316, -1, 1), "BACKUP_SIZE_COMPRESSED"},
      {il1Make2(c, 2, t.id("a"), 0), "<expr>"},
      {nullptr, "<expr>"},
  };
  for (const Case& k : cases) EXPECT_EQ(t.value(k.node), k.text);
  qvgsqlReset(c);
  // These three calls add to one text, so each clause brings its own leading space: the kind 96
  // node gives DEFAULT UNIQUE, null adds nothing, and the integer gives DEFAULT 3.
  qvgsqlDefaultClause(c, il1Make3(c, 96, t.table("T"), nullptr, 0));
  qvgsqlDefaultClause(c, nullptr);
  qvgsqlDefaultClause(c, t.integer(3));
  EXPECT_EQ(t.text(), " DEFAULT UNIQUE DEFAULT 3");
}

}  // namespace

namespace {

// A tree with holes (left by a syntax error) still writes: every kind with
// all slots absent, and with no slots at all, through every writer.
TEST(ValueText, EveryKindWithAbsentSlotsWrites) {
  qvtest::TextContext t;
  QVExecuteContext* c = t.get();
  for (int kind = 0; kind < IL1KindCount; kind++) {
    // The first node has 12 empty slots and the second has none, so a writer must check how many
    // words a node has before reading a slot; testing the slot for null is not enough.
    for (IL1Atom* node : {il1MakeN(c, kind, 12), il1Make0(c, kind)}) {
      // A number literal without its value, and a list cell without its
      // two slots, have no text: writing them fails instead.
      const bool noText = ((kind == 4 || kind == 5) && il1WordCount(node) < 9) || (kind == 179 && il1WordCount(node) < 4);
      // The return value and qvgsqlFailure must agree. A failure must not carry over either: kind
      // 4 without slots fails, and kind 5 with its 12 slots comes next and has to succeed.
      EXPECT_EQ(qvgsqlValueExpression(c, node), noText ? 0 : 1) << kind;
      EXPECT_EQ(qvgsqlFailure(c) != nullptr, noText) << kind;
      // An OR without operands and a ready-made text without text are empty.
      if (kind != 287 && kind != 330 && !noText) {
        EXPECT_FALSE(t.text().empty()) << kind;
      }
      // Unlike the value writer, the query writer must leave some text for every node, even those
      // that have no value text.
      qvgsqlQueryExpression(c, node);
      EXPECT_FALSE(t.text().empty()) << kind;
      // Nothing is checked after this call, nor for the data types below; they only have to
      // return.
      qvgsqlStatements(c, node);
    }
  }
  for (int code = -1; code <= 26; code++) {
    qvgsqlReset(c);
    qvgsqlDataType(c, il1Make5(c, 93, code, nullptr, nullptr, nullptr, nullptr));
  }
}

}  // namespace
