/*
 * Feeds short SQL texts to parser entry points and compares the tree, the reported errors and the
 * amount of text read with expected values held in tables. A row goes through runCases, which
 * parses it in a context of its own with the production given for the table; the small adapter
 * functions put the parser into the setting a table needs, such as a select list or a check
 * constraint. Expected trees are written as text, so a change of node layout or operator code
 * shows up as a changed string. Rows with errors count as much as correct ones, since they fix
 * which tree is still returned and where reading stops. The last test leaves the tables and drives
 * very deep and very long input through one shared context.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ExpressionTestSupport.h"
#include "ParserTestSupport.h"
#include "QVContextNesting.h"
#include "QVParseExpressions.h"
#include "QVTestSupport.h"

namespace {

using qvtest::ParserContext;
using qvtest::SE;
using qvtest::SY;

// One row of a table: a text and what a parse of it must give. Rows are filled by position, so a
// new field belongs at the end with a default, or the existing rows would change meaning.
struct Case {
  const char* text;
  // Round brackets hold a node with its children, square brackets a list, and a lone "-" an absent
  // child. For example "a +" gives "(+ a -)": the sum is built although its right operand is
  // missing.
  const char* shape;  // of the tree the production returned
  // Compared as a whole, so number, order and arguments of the errors all matter; an empty list
  // demands a parse without errors.
  std::vector<std::string> errors;
  // False where the production stops before the end of the text. That need not be an error: "(a,
  // b) + 1" ends quietly before the plus sign, because a row value takes no operator.
  bool allRead = true;
};

using Production = std::function<IL1Atom*(QVExecuteContext*)>;

// Runs the table through one production. The checks are of the EXPECT kind, so a failing row is
// reported with its text and the remaining rows still run.
void runCases(const std::vector<Case>& cases, const Production& production, bool parameters = true) {
  for (const Case& c : cases) {
    // A new context for each row keeps errors, nesting depth and context marks of one text from
    // reaching the next.
    ParserContext context;
    // Set before the parse, so that the setting holds from the first token on.
    context.get()->dynamicParameters = parameters ? 1 : 0;
    qvtest::ParseResult result = context.parse(c.text, production);
    EXPECT_EQ(qvtest::Shape(result.node), c.shape) << c.text;
    EXPECT_EQ(result.errors, c.errors) << c.text;
    // Checked apart from the errors, because neither follows from the other: "- -5" reports an
    // error and is read to its end, while "x COLLATE c AT LOCAL" reports none and leaves text
    // unread.
    EXPECT_EQ(result.allRead, c.allRead) << c.text;
    // The depth counter must be back at 0 after failed parses too. This catches a production that
    // returns early on an error without giving back the level it took.
    EXPECT_EQ(context.get()->parseDepth, 0) << c.text;
  }
}

// The widest of the expression entry points used here: it accepts a plain value such as "a" as
// well as predicates and AND, OR and NOT, so the value tables and the predicate tables can share
// it.
IL1Atom* condition(QVExecuteContext* c) { return qvparseSearchCondition(c); }

// The first statement's tree.
IL1Atom* firstStatement(QVExecuteContext* c) { return il1ListItem(qvparseStatements(c)); }

// A select list's items: set functions are in place there.
IL1Atom* selectItems(QVExecuteContext* c) {
  // The mark is what makes set functions acceptable. Without it "SUM(a) > 1" gets error 223, as
  // the table run through the bare condition shows.
  QVExecuteContext* specification = qvecPushContext(c, QVMARK_QUERY_SPECIFICATION);
  IL1Atom* items = qvparseSelectList(specification);
  // The context popped is the pushed one, not the caller's. The list is already held in a local
  // variable, so it can be returned after the pop.
  qvecPopContext(specification);
  return items;
}

// Parses a condition as the body of a check constraint. The pushed mark changes the verdict on set
// functions: "MAX(a) > 1" gets error 267 here, where a plain condition reports 223.
IL1Atom* checkConstraint(QVExecuteContext* c) {
  QVExecuteContext* check = qvecPushContext(c, QVMARK_CHECK);
  IL1Atom* node = qvparseSearchCondition(check);
  // Pushed and popped contexts have to pair up, also when the condition had errors; there is no
  // early return between the two calls.
  qvecPopContext(check);
  return node;
}

// Fixes how operators group. The signs *, /, % and & share one level and +, -, | and || the level
// below it, both read from left to right, so "a | b - c" is "(- (| a b) c)".
TEST(ValueExpressions, PrecedenceGroupingAndParameterTyping) {
  // A parameter takes its type from the other operand: beside the number 1 it shows as ?8, beside
  // the string 'x' as ?9, and beside a column name it stays ?-1 without an error. Two parameters
  // together give error 68, and a sign before a lone one gives 222. A minus is folded into an
  // integer literal, as in "#-5", but stays a NEG node before 5.0E1. In "- -5" the first minus
  // finds no operand, and the second is then read as a subtraction.
  runCases(
      {
          {"a - b - c", "(- (- a b) c)", {}},
          {"a + b * c", "(+ a (* b c))", {}},
          {"a * b + c / d % e & f", "(+ (* a b) (& (% (/ c d) e) f))", {}},
          {"a || b + c", "(+ (|| a b) c)", {}},
          {"a | b - c", "(- (| a b) c)", {}},
          {"-5", "#-5", {}},
          {"- -5", "(- (NEG -) #5)", {SY(23)}},
          {"-0", "#0", {}},
          {"-5.0E1", "(NEG #50)", {}},
          {"-a * b", "(* (NEG a) b)", {}},
          {"+a", "a", {}},
          {"-?", "(NEG ?-1)", {SE(222)}},
          {"+?", "?-1", {SE(222)}},
          {"(a)", "a", {}},
          {"((a))", "a", {}},
          {"(a, b)", "[a b]", {}},
          // A row value ends the expression before its operator.
          {"(a, b) + 1", "[a b]", {}, false},
          {"(a + b) * c", "(* (+ a b) c)", {}},
          {"? * ?", "(* ?8 ?8)", {SE(68)}},
          {"? + 1", "(+ ?8 #1)", {}},
          {"'x' || ?", "(|| 'x' ?9)", {}},
          {"? + x", "(+ ?-1 x)", {}},
          {"x COLLATE c AT LOCAL", "(COLLATE x c)", {}, false},
          {"x AT LOCAL", "(TimeWithTimeZone x (LocalTimeZone))", {}},
          {"x AT TIME ZONE 'z' || 'y'", "(TimeWithTimeZone x (|| 'z' 'y'))", {}},
          {"x AT ZONE 'z'", "(TimeWithTimeZone x -)", {SY(50)}, false},
          {"x AT TIME 'z'", "(TimeWithTimeZone x 'z')", {SY(153, "ZONE")}},
          {"a.b", "a.b", {}},
          {"a.b.c", "a.b.c", {}},
          {"a.b.c.d", "a.b.c.d", {}},
          {"a.", "a", {SY(61)}},
          {"MODULE.t.c", "(QualifiedLocalTableName t).c", {}},
          {"f(1, x)", "(CALL FUNCTION f - [#1 x])", {}},
          {"f()", "(CALL FUNCTION f - -)", {}},
          {"s.f(1)", "(CALL FUNCTION s.f - [#1])", {}},
          {"SPECIFIC s.g(1)", "(CALL FUNCTION - s.g [#1])", {}},
          {"MOD(a, 3)", "(% a #3)", {}},
          {"MOD(a 3)", "(% a -)", {SY(159), SY(22)}, false},
          {"ABS(-a) + SIGN(b)", "(+ (ABS (NEG a)) (SIGN b))", {}},
          {"backup_size + BACKUP_SIZE_COMPRESSED", "(+ (BACKUP_SIZE 0) (BACKUP_SIZE 1))", {}},
          {"NEW_UID", "(NEW_UID 12 #12)", {}},
          {":v + 1", "(+ (PARAMETER REFERENCE 50 v) #1)", {}},
          {"*", "(* - -)", {SY(23), SY(23)}},
          {"a +", "(+ a -)", {SY(23)}},
      },
      condition);
}

// Covers functions with their own keyword syntax. A missing keyword leaves the child after it
// empty and ends the reading there, so a second error about the closing parenthesis or END usually
// follows.
TEST(ValueExpressions, BuiltInFunctionsCaseAndCast) {
  // CASE without ELSE gets a NULL node as its last child, so "CASE WHEN a THEN 1" and a complete
  // one have the same layout. A bare NULL is error 218, yet it passes inside CAST and as a CASE
  // result, where something else settles the type. TRIM stores 0 for LEADING, 1 for TRAILING and 2
  // for BOTH or no word at all. A time precision of 6 is kept, while 7 is reported and replaced by
  // 0.
  runCases(
      {
          {"CHAR_LENGTH(a) + OCTET_LENGTH(b) + BIT_LENGTH(c)",
           "(+ (+ (CHARACTER_LENGTH a) (OCTET_LENGTH b)) (BIT_LENGTH c))", {}},
          {"UPPER(LOWER(a))", "(UPPER (LOWER a))", {}},
          {"UPPER a", "(UPPER -)", {SY(80)}, false},
          {"LOWER(a", "(LOWER a)", {SY(22)}},
          {"CASE WHEN a THEN 1 WHEN b THEN NULL END", "(CASE [(WHEN a #1) (WHEN b (NULL))] (NULL))", {}},
          {"CASE x WHEN 1 THEN 'a' ELSE 'b' END", "(CASE x [(WHEN #1 'a')] 'b')", {}},
          {"CASE WHEN a THEN NULL ELSE ? END", "(CASE [(WHEN a (NULL))] ?-1)", {SE(222)}},
          {"CASE WHEN a 1 END", "(CASE [(WHEN a -)] (NULL))", {SY(139), SY(141)}, false},
          {"CASE WHEN a THEN 1", "(CASE [(WHEN a #1)] (NULL))", {SY(141)}},
          {"CAST(NULL AS INTEGER)", "(CAST (NULL) (DatatypeDef - - - -))", {}},
          {"CAST(a INTEGER)", "(CAST a -)", {SY(134), SY(22)}, false},
          {"COALESCE(a, b, 1)", "(COALESCE [a b #1])", {}},
          {"NULLIF(a, b)", "(NULLIF a b)", {}},
          {"NULLIF(a b)", "(NULLIF a -)", {SY(159), SY(22)}, false},
          {"CONVERT(a USING s.c)", "(CONVERT a s.c)", {}},
          {"TRANSLATE(? USING t)", "(TRANSLATE ?-1 t)", {SE(222)}},
          {"TRANSLATE(a t)", "(TRANSLATE a -)", {SY(145), SY(22)}, false},
          {"POSITION('a' IN b)", "(POSITION 'a' b)", {}},
          {"POSITION(? IN ?)", "(POSITION ?9 ?9)", {SE(68)}},
          {"POSITION(a b)", "(POSITION a -)", {SY(142), SY(22)}, false},
          {"SUBSTRING(a FROM 2 FOR 3)", "(SUBSTRING a #2 #3)", {}},
          {"SUBSTRING(a FROM 2)", "(SUBSTRING a #2 -)", {}},
          {"SUBSTRING(a 2)", "(SUBSTRING a - -)", {SY(147), SY(22)}, false},
          {"TRIM(x)", "(TRIM 2 - x)", {}},
          {"TRIM(FROM x)", "(TRIM 2 - x)", {}},
          {"TRIM('a' FROM x)", "(TRIM 2 'a' x)", {}},
          {"TRIM(LEADING FROM x)", "(TRIM 0 - x)", {}},
          {"TRIM(TRAILING 'a' FROM x)", "(TRIM 1 'a' x)", {}},
          {"TRIM(BOTH 'a' x)", "(TRIM 2 'a' -)", {SY(147), SY(22)}, false},
          {"TRIM(? FROM x)", "(TRIM 2 ?-1 x)", {SE(222)}},
          {"EXTRACT(YEAR FROM d)", "(EXTRACT 0 d)", {}},
          {"EXTRACT(TIMEZONE_MINUTE FROM d)", "(EXTRACT 7 d)", {}},
          {"EXTRACT(UPPER FROM d)", "(EXTRACT 9 d)", {}},
          {"EXTRACT(WEEK FROM d)", "(EXTRACT 0 -)", {SY(146), SY(147), SY(22)}, false},
          {"EXTRACT(DAY FROM ?)", "(EXTRACT 2 ?-1)", {SE(222)}},
          {"CURRENT_DATE", "(CURRENT_DATE)", {}},
          {"CURRENT_TIME", "(CURRENT_TIME 0)", {}},
          {"CURRENT_TIMESTAMP(6)", "(CURRENT_TIMESTAMP 6)", {}},
          {"CURRENT_TIME(7)", "(CURRENT_TIME 0)", {SE(67, "7")}},
          {"CURRENT_TIME(a)", "(CURRENT_TIME 0)", {SY(44), SY(22)}, false},
          {"CURRENT_USER || SESSION_USER || SYSTEM_USER",
           "(|| (|| (CURRENT_USER) (SESSION_USER)) (SYSTEM_USER))", {}},
          {"USER", "(CURRENT_USER)", {}},
          {"GROUP", "#", {SY(23)}, false},
          {"IDENTITY", "(IDENTITY)", {}},
          {"NULL", "(NULL)", {SE(218)}},
          {"DEFAULT", "(DEFAULT)", {SE(218)}},
          {"VALUE", "VALUE", {}},
          {"INDEX", "(INDEX -)", {}},
          {"INDEX(ix) = 3", "(INDEX =  ix #3)", {}},
          {"INDEX(ix = 3", "(INDEX =  ix #3)", {SY(438, ")")}},
          {"INDEX IN (1, 2)", "(INDEX IN - (VALUES 61 [[#1] [#2]]))", {}},
          {"INDEX IN (SELECT a FROM t)", "(INDEX IN - (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - -))", {}},
          // The values end at their parenthesis; what follows is not theirs.
          {"INDEX IN (1) AND a OR INDEX IN (2)",
           "(OR [(AND (INDEX IN - (VALUES 61 [[#1]])) a) (INDEX IN - (VALUES 61 [[#2]]))])", {}},
      },
      condition);
}

// The same words read differently while the switch is on: USER becomes a USER node instead of
// CURRENT_USER, and GROUP becomes a value instead of error 23.
TEST(ValueExpressions, RowLevelPrivilegeValues) {
  // This is a global and not part of the parser context, so the new context of a row does not
  // reset it.
  qvsrvRowLevelPrivileges = 1;
  runCases(
      {
          {"USER", "(USER)", {}},
          {"GROUP", "(GROUP)", {}},
          {"PRIVILEGES(*)", "(PRIVILEGES 3)", {}},
          {"PRIVILEGES(GROUP)", "(PRIVILEGES 2)", {}},
          {"PRIVILEGES(x)", "(PRIVILEGES 1)", {SY(323), SY(22)}, false},
      },
      condition);
  // Has to be put back for the other tests of the process: the expectations for USER and GROUP in
  // the table of built-in functions hold only with the switch off. The checks above do not leave
  // the function when they fail, so this line is reached after a failed row as well.
  qvsrvRowLevelPrivileges = 0;
}

// The same set function is tried in three settings, because its acceptance depends on the
// surrounding context and not on its own syntax.
TEST(ValueExpressions, SetFunctionsAndTheirPlaces) {
  // DISTINCT is stored as 9, and ALL or no word as 8. A set function directly inside another is
  // error 224, but one in the select list of a subquery is accepted, as in "MAX(a) + (SELECT
  // MIN(b) FROM t)": the subquery is a place of its own. A three-part name before ".*" loses its
  // first part with error 228.
  runCases(
      {
          {"SUM(*)", "[(AS (COUNT(*)) -)]", {}},
          {"COUNT(DISTINCT a), AVG(ALL b) x", "[(AS (COUNT 9 a) -) (AS (AVG 8 b) x)]", {}},
          {"MAX(MIN(a))", "[(AS (MAX 8 (MIN 8 a)) -)]", {SE(224)}},
          {"COUNT(a", "[(AS (COUNT 8 a) -)]", {SY(22)}},
          {"MAX(a) + (SELECT MIN(b) FROM t)",
           "[(AS (+ (MAX 8 a) (SELECT 61 [(AS (MIN 8 b) -)] [(REF t - - -)] - - - - - -)) -)]", {}},
          {"?", "[(AS ?-1 -)]", {SE(222)}},
          {"NULL", "[(AS (NULL) -)]", {SE(218)}},
          {"t.*, s.u.*, MODULE.m.*", "[(Table.* t) (Table.* s.u) (Table.* (QualifiedLocalTableName m))]", {}},
          {"c.s.t.*", "[(Table.* s.t)]", {SY(228)}},
          {"(a + 1).*", "[(Table.* -)]", {SY(220)}},
          {"(a).x", "[(Table.* -)]", {SY(189)}, false},
      },
      selectItems);
  // Outside a select list the function is reported but still built, and the WHERE clause of a
  // subquery counts as outside although its query has a select list.
  runCases(
      {
          {"SUM(a) > 1", "(> [(SUM 8 a)] [#1])", {SE(223)}},
          {"EXISTS (SELECT a FROM t WHERE MAX(a) > 1)",
           "(EXISTS (SELECT 61 [(AS a -)] [(REF t - - -)] (> [(MAX 8 a)] [#1]) - - - - -))", {SE(223)}},
      },
      condition);
  // The check mark does not reach into a subquery's select list, so MAX(b) passes there while
  // MAX(a) directly in the constraint does not.
  runCases(
      {
          {"MAX(a) > 1", "(> [(MAX 8 a)] [#1])", {SE(267)}},
          {"a > (SELECT MAX(b) FROM t)",
           "(> [a] (SELECT 61 [(AS (MAX 8 b) -)] [(REF t - - -)] - - - - - -))", {}},
      },
      checkConstraint);
}

// The restricted entry points the statement productions use: a row, a
// constant and a literal; the node is returned after an error too.
TEST(ValueExpressions, RowsConstantsAndLiterals) {
  // The result is a list even for a single value, so "1" gives "[#1]". A comparison fits as an
  // element too: "a = 1" becomes a row of one value and not a row followed by unread text.
  runCases(
      {
          {"1", "[#1]", {}},
          {"(1, a)", "[#1 a]", {}},
          {"a = 1", "[(= [a] [#1])]", {}},
      },
      qvparseRowValue);
  // The restriction works on the finished value: "1 + 1" is read to its end and returned as a sum,
  // together with error 160. A lone parameter is accepted here, whereas the search condition tests
  // report 222 for an untyped one.
  runCases(
      {
          {"-1", "#-1", {}},
          {"?", "?-1", {}},
          {"CURRENT_USER", "(CURRENT_USER)", {}},
          {"DATE '2024-01-31'", "(DATE #728352000 (String -))", {}},
          {"a", "a", {SY(160)}},
          {"1 + 1", "(+ #1 #1)", {SY(160)}},
      },
      qvparseConstantValue);
  // Narrower than the constant above: a parameter and an INTERVAL are refused with error 172, but
  // both are read completely and their nodes are returned.
  runCases(
      {
          {"'x'", "'x'", {}},
          {"TRUE", "(BooleanLiteral 1)", {}},
          {"?", "?-1", {SY(172)}},
          {"INTERVAL '01' YEAR", "(YearMonthLiteral 0 1 0 (String -))", {SY(172)}},
          {"a", "a", {SY(172)}},
      },
      qvparseLiteralValue);
}

// Several predicates have no node of their own and are rewritten while parsing, so these shapes
// also fix what later stages get to see.
TEST(SearchConditions, PredicatesAndBooleanOperators) {
  // BETWEEN turns into two comparisons that both hold x: "x BETWEEN 1 AND 5" is x >= 1 AND x <= 5,
  // and the negated form is x < 1 OR x > 5 under an OR2 node. IN becomes a quantified comparison:
  // it has the same codes 51 and 6 as "= ANY", while NOT IN has 52 as "<> SOME" does and 8 as ALL
  // does. Comparisons group to the right, so "a = b = c" compares a with the result of b = c. A
  // second IS test is left unread.
  runCases(
      {
          {"NOT a = b", "(NOT (= [a] [b]))", {}},
          {"NOT a IS TRUE", "(NOT (IS 1 a))", {}},
          {"a IS NOT NULL", "(IS 5 [a])", {}},
          {"(a, b) IS NULL", "(IS 4 [a b])", {}},
          {"a IS TRUE", "(IS 1 a)", {}},
          {"a IS FALSE", "(IS 0 a)", {}},
          {"a IS UNKNOWN", "(IS 2 a)", {}},
          {"a IS NOT UNKNOWN", "(IS 3 a)", {}},
          // The negated tests hold for UNKNOWN where IS FALSE and IS TRUE do
          // not, so they are told apart from them.
          {"a IS NOT TRUE", "(IS 6 a)", {}},
          {"a IS NOT FALSE", "(IS 7 a)", {}},
          {"a IS 5", "(IS -1 a)", {SY(136)}, false},
          {"a IS TRUE IS FALSE", "(IS 1 a)", {}, false},
          {"x BETWEEN 1 AND 5", "(AND (>= x [#1]) (<= x [#5]))", {}},
          {"x NOT BETWEEN 1 AND 5", "(OR2 (< x [#1]) (> x [#5]))", {}},
          {"x BETWEEN 1 5", "(AND (>= x [#1]) (<= x -))", {SY(138)}, false},
          {"x IN (1, 2, 3)", "(AllOrAny [x] 51 6 (VALUES 61 [[#1] [#2] [#3]]))", {}},
          {"x IN (5)", "(AllOrAny [x] 51 6 (VALUES 61 [[#5]]))", {}},
          // A row in the list is the row of VALUES, not a row holding it.
          {"(x, y) IN ((1, 2), (3, 4))", "(AllOrAny [x y] 51 6 (VALUES 61 [[#1 #2] [#3 #4]]))", {}},
          {"x IN ((1, 2))", "(AllOrAny [x] 51 6 (VALUES 61 [[#1] [#2]]))", {}},
          {"x NOT IN (5)", "(AllOrAny [x] 52 8 (VALUES 61 [[#5]]))", {}},
          {"x IN (SELECT a FROM t)", "(AllOrAny [x] 51 6 (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - -))", {}},
          {"x IN (?, 1)", "(AllOrAny [x] 51 6 (VALUES 61 [[?-1] [#1]]))", {SE(222)}},
          {"? IN (1)", "(AllOrAny [?-1] 51 6 (VALUES 61 [[#1]]))", {SE(222)}},
          {"x IN 5", "(AllOrAny [x] 51 6 (VALUES 61 [[#5]]))", {SY(80)}},
          {"(a, b) = (1, 2)", "(= [a b] [#1 #2])", {}},
          {"(?, b) = (?, 2)", "(= [?-1 b] [?-1 #2])", {SE(222)}},
          {"(a, ?) = (1, 2)", "(= [a ?-1] [#1 #2])", {}},
          {"a = ANY (SELECT b FROM t)", "(AllOrAny [a] 51 6 (SELECT 61 [(AS b -)] [(REF t - - -)] - - - - - -))", {}},
          {"a *= ALL (SELECT b FROM t)", "(AllOrAny [a] 233 8 (SELECT 61 [(AS b -)] [(REF t - - -)] - - - - - -))", {}},
          {"a <> SOME (VALUES 1)", "(AllOrAny [a] 52 7 (VALUES 61 [[#1]]))", {}},
          {"a = ANY (1, 2)", "(AllOrAny [a] 51 6 (SELECT 61 - - - - - - - -))", {SY(130), SY(131), SY(22)}, false},
          {"x NOT IS NULL", "(IS 4 [x])", {SY(438, "BETWEEN|IN|LIKE")}},
          {"a OR b AND c", "(OR [a (AND b c)])", {}},
          {"a OR b OR c", "(OR [a b c])", {}},
          {"a AND b OR c AND d", "(OR [(AND a b) (AND c d)])", {}},
          {"a = b = c", "(= [a] [(= [b] [c])])", {}},
          {"a = NOT b", "(= [a] [(NOT b)])", {}},
          {"a =* b", "(=* [a] [b])", {}},
          {"TRUE", "(BooleanLiteral 1)", {}},
          {"FALSE = a", "(= [(BooleanLiteral 0)] [a])", {}},
          {"a NOT LIKE 'x%' ESCAPE '!'", "(LIKE 1 a 'x%' '!')", {}},
          {"(a, b) LIKE 'x'", "(LIKE 0 a 'x' -)", {SY(289)}},
          {"EXISTS (SELECT * FROM t)", "(EXISTS (SELECT 61 - [(REF t - - -)] - - - - - -))", {}},
          {"UNIQUE (TABLE t)", "(UNIQUE (SELECT 61 - [(REF t - - -)] - - - - - -))", {}},
          {"EXISTS TABLE t", "(EXISTS -)", {SY(80)}, false},
          {"a MATCH UNIQUE FULL (TABLE t)", "(MATCH a 1 2 (SELECT 61 - [(REF t - - -)] - - - - - -))", {}},
          {"(a, b) OVERLAPS (c, d)", "(OVERLAPS [a b] [c d])", {}},
          {"(a, ?) OVERLAPS (c, d)", "(OVERLAPS [a ?-1] [c d])", {SE(222)}},
      },
      condition);
}

// A parenthesised value of one element on the right of a comparison, as a
// BETWEEN bound or as an OVERLAPS operand goes on as a value would without
// its parentheses; a row of two or more values ends at ")", and a subquery
// goes on only through arithmetic.
TEST(SearchConditions, ParenthesisedRightOperandsGoOn) {
  // An operand that goes on is wrapped in a one-element list, "[(+ a #1)]", but one that ends at
  // its parenthesis stays bare, so "x = (a)" gives "(= [x] a)"; code that reads the right side has
  // to cope with both. The last row differs from "x = (a) IS NULL" on purpose: after a plain value
  // IS belongs to the operand, after a subquery to the whole comparison.
  runCases(
      {
          {"f = (a) + 1", "(= [f] [(+ a #1)])", {}},
          {"(a) + 1 = f", "(= [(+ a #1)] [f])", {}},
          {"x < (a + b) - 10", "(< [x] [(- (+ a b) #10)])", {}},
          {"x = (a) * 2 + 1", "(= [x] [(+ (* a #2) #1)])", {}},
          {"x = (a) COLLATE c", "(= [x] [(COLLATE a c)])", {}},
          {"x = (a) IS NULL", "(= [x] [(IS 4 [a])])", {}},
          {"x = (a) = b", "(= [x] [(= [a] [b])])", {}},
          {"x = (a + b) * c LIKE 'z' IS TRUE", "(= [x] [(IS 1 (LIKE 0 (* (+ a b) c) 'z' -))])", {}},
          {"x BETWEEN (a) - 1 AND (b) + 1", "(AND (>= x [(- a #1)]) (<= x [(+ b #1)]))", {}},
          {"x NOT BETWEEN (a) AND (b) || c", "(OR2 (< x a) (> x [(|| b c)]))", {}},
          {"(a, b) OVERLAPS (c) + 1", "(OVERLAPS [a b] [(+ c #1)])", {}},
          {"x = (a)", "(= [x] a)", {}},
          {"x = (a) AND y", "(AND (= [x] a) y)", {}},
          {"x = (a, b) + 1", "(= [x] [a b])", {}, false},
          {"x = (SELECT a FROM t) + 1", "(= [x] [(+ (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - -) #1)])", {}},
          {"x BETWEEN (SELECT a FROM t) - 1 AND 2",
           "(AND (>= x [(- (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - -) #1)]) (<= x [#2]))", {}},
          // Before IS the subquery ends at ")": IS tests the comparison.
          {"x = (SELECT a FROM t) IS TRUE", "(IS 1 (= [x] (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - -)))", {}},
      },
      condition);
}

// These words are no reserved names: they start a function only when a parenthesis follows, so
// columns called rank or details stay usable.
TEST(FullText, SatisfiesRankAndDetails) {
  // SATISFIES and CONTAINS build the same node, and the second search text is optional, with "-"
  // in its place. RANK takes at most one argument, so "RANK(ix, 'w')" stops at the comma and
  // reports the missing parenthesis.
  runCases(
      {
          {"SATISFIES(s.ix, 'word')", "(SATISFIES 1 s.ix 'word' - 0 0 0)", {}},
          {"CONTAINS(ix, 'a', 'b') AND x = 1", "(AND (SATISFIES 1 ix 'a' 'b' 0 0 0) (= [x] [#1]))", {}},
          {"SATISFIES(ix 'word')", "(SATISFIES 1 ix - - 0 0 0)", {SY(159), SY(22)}, false},
          {"SATISFIES(ix, 'w'", "(SATISFIES 1 ix 'w' - 0 0 0)", {SY(22)}},
          {"RANK(ix, 'w')", "(RANK ix 0)", {SY(22)}, false},
          {"RANK('w') + RANK()", "(+ (RANK 'w' 0) (RANK - 0))", {}},
          {"DETAILS(a, 'b')", "(DETAILS a 'b' 0)", {}},
          {"DETAILS(a)", "(DETAILS a - 0)", {}},
          // Without "(" the words are names.
          {"rank + details", "(+ rank details)", {}},
      },
      condition);
}

// Goes through the statement list, so the queries come wrapped in the statement node that a caller
// of the parser gets, with the ORDER BY list as its last child.
TEST(QueryExpressions, QuerySpecificationsJoinsAndSetOperations) {
  // An inner join with ON becomes a SELECT over both tables with the condition in the WHERE place;
  // outer, natural and USING joins keep a join node, with 0 for inner, 1 for LEFT, 3 for FULL and
  // 4 for UNION. TOP and LIMIT share one child holding offset and count: "TOP 10" gives "[#0
  // #10]", "LIMIT 5, 10" gives "[#5 #10]", and LIMIT replaces an earlier TOP. INTERSECT binds
  // tighter than UNION and EXCEPT, which group from the left. A sort item stores 1 for DESC and -1
  // when no direction is given.
  runCases(
      {
          {"SELECT * FROM a JOIN b ON a.x = b.y",
           "(SelectMultipleRows (SELECT 61 - [(REF (SELECT 60 - [(REF a - - -) (REF b - - -)] (= [a.x] [b.y]) - - - - -) - - -)] - - - - - -) -)",
           {}},
          {"SELECT * FROM a LEFT OUTER JOIN b ON x = y",
           "(SelectMultipleRows (SELECT 61 - [(REF (JOIN 60 (REF a - - -) 1 (REF b - - -) (= [x] [y]) -) - - -)] - - - - - -) -)",
           {}},
          {"SELECT * FROM a NATURAL JOIN b",
           "(SelectMultipleRows (SELECT 61 - [(REF (NATURAL JOIN 60 (REF a - - -) 0 (REF b - - -)) - - -)] - - - - - -) -)",
           {}},
          {"SELECT * FROM a NATURAL JOIN b USING (c)",
           "(SelectMultipleRows (SELECT 61 - [(REF (NATURAL JOIN 60 (REF a - - -) 0 (REF b - - -)) - - -)] - - - - - -) -)",
           {SE(128)}},
          {"SELECT * FROM a JOIN b",
           "(SelectMultipleRows (SELECT 61 - [(REF (JOIN 60 (REF a - - -) 0 (REF b - - -) - -) - - -)] - - - - - -) -)",
           {SE(129)}},
          {"SELECT * FROM a NATURAL UNION JOIN b",
           "(SelectMultipleRows (SELECT 61 - [(REF (NATURAL JOIN 60 (REF a - - -) 4 (REF b - - -)) - - -)] - - - - - -) -)",
           {SE(127)}},
          {"SELECT * FROM a FULL JOIN b USING (c, d)",
           "(SelectMultipleRows (SELECT 61 - [(REF (JOIN 60 (REF a - - -) 3 (REF b - - -) - [c d]) - - -)] - - - - - -) -)",
           {}},
          {"SELECT * FROM a CROSS JOIN b x",
           "(SelectMultipleRows (SELECT 61 - [(REF (CROSS JOIN 60 (REF a - - -) (REF b x - -)) - - -)] - - - - - -) -)",
           {}},
          {"SELECT * FROM (a CROSS JOIN b) CROSS JOIN c",
           "(SelectMultipleRows (SELECT 61 - [(REF (CROSS JOIN 60 (REF (CROSS JOIN 60 (REF a - - -) (REF b - - -)) - - -) (REF c - - -)) - - -)] - - - - - -) -)",
           {}},
          {"SELECT * FROM a CROSS b", "(SelectMultipleRows (SELECT 61 - [(REF (CROSS JOIN 60 (REF a - - -) (REF b - - -)) - - -)] - - - - - -) -)",
           {SY(125)}},
          {"SELECT * FROM a JOIN b ON 1",
           "(SelectMultipleRows (SELECT 61 - [(REF (SELECT 60 - [(REF a - - -) (REF b - - -)] #1 - - - - -) - - -)] - - - - - -) -)",
           {SE(73)}},
          {"SELECT * FROM a INNER b ON x",
           "(SelectMultipleRows (SELECT 61 - [(REF (SELECT 60 - [(REF a - - -) (REF b - - -)] x - - - - -) - - -)] - - - - - -) -)",
           {SY(126)}},
          {"SELECT TOP 10 a FROM t", "(SelectMultipleRows (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - [#0 #10] -) -)", {}},
          {"SELECT TOP (2, 3) a FROM t", "(SelectMultipleRows (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - [#2 #3] -) -)", {}},
          {"SELECT TOP a FROM t", "(SelectMultipleRows (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - -) -)", {SY(44)}},
          {"SELECT a FROM t LIMIT 5, 10", "(SelectMultipleRows (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - [#5 #10] -) -)", {}},
          {"SELECT TOP 3 a FROM t WHERE b LIMIT 7",
           "(SelectMultipleRows (SELECT 61 [(AS a -)] [(REF t - - -)] b - - - [#0 #7] -) -)", {}},
          // LIMIT, SAMPLE and START are never correlation names.
          {"SELECT * FROM t LIMIT 5", "(SelectMultipleRows (SELECT 61 - [(REF t - - -)] - - - - [#0 #5] -) -)", {}},
          {"SELECT * FROM t x LIMIT 5", "(SelectMultipleRows (SELECT 61 - [(REF t x - -)] - - - - [#0 #5] -) -)", {}},
          {"SELECT * FROM t SAMPLE ROWS 100",
           "(SelectMultipleRows (SELECT 61 - [(REF t - - (SAMPLE 1 #100))] - - - - - -) -)", {}},
          {"SELECT * FROM t AS x (a, b) SAMPLE BLOCK 2",
           "(SelectMultipleRows (SELECT 61 - [(REF t x [a b] (SAMPLE 0 #2))] - - - - - -) -)", {}},
          {"SELECT * FROM t SAMPLE 5", "(SelectMultipleRows (SELECT 61 - [(REF t - - (SAMPLE -1 #5))] - - - - - -) -)",
           {SY(438, "ROW | BLOCK")}},
          {"SELECT * FROM (SELECT a FROM t) SAMPLE ROW 5",
           "(SelectMultipleRows (SELECT 61 - [(REF (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - -) - - (SAMPLE 1 #5))] - - - - - -) -)",
           {}},
          {"SELECT * FROM t AS", "(SelectMultipleRows (SELECT 61 - [(REF t - - -)] - - - - - -) -)", {SY(132)}},
          {"SELECT * FROM (t)", "(SelectMultipleRows (SELECT 61 - [(REF t - - -)] - - - - - -) -)", {SY(131)}},
          {"SELECT DISTINCT a b FROM t, u v", "(SelectMultipleRows (DISTINCT 61 [(AS a b)] [(REF t - - -) (REF u v - -)] - - - - - -) -)", {}},
          {"SELECT a FROM t GROUP BY a, b COLLATE c HAVING COUNT(*) > 1",
           "(SelectMultipleRows (SELECT 61 [(AS a -)] [(REF t - - -)] - [a (COLLATE b c)] (> [(COUNT(*))] [#1]) - - -) -)", {}},
          {"SELECT a FROM t GROUP BY a + 1", "(SelectMultipleRows (SELECT 61 [(AS a -)] [(REF t - - -)] - [(+ a #1)] - - - -) -)", {SY(229)}},
          {"SELECT a FROM t GROUP a", "(SelectMultipleRows (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - -) -)", {SY(187), SY(108)}, false},
          {"SELECT a t", "(SelectMultipleRows (SELECT 61 [(AS a t)] - - - - - - -) -)", {SY(147)}},
          {"TABLE t", "(SelectMultipleRows (SELECT 61 - [(REF t - - -)] - - - - - -) -)", {}},
          {"VALUES (1, 'a'), (2, 'b')", "(SelectMultipleRows (VALUES 61 [[#1 'a'] [#2 'b']]) -)", {}},
          {"TABLE x UNION TABLE y INTERSECT TABLE z",
           "(SelectMultipleRows (UNION 61 (SELECT 61 - [(REF x - - -)] - - - - - -) 0 - (INTERSECT 61 (SELECT 61 - [(REF y - - -)] - - - - - -) 0 - (SELECT 61 - [(REF z - - -)] - - - - - -))) -)",
           {}},
          {"TABLE x EXCEPT ALL TABLE y UNION CORRESPONDING BY (a) TABLE z",
           "(SelectMultipleRows (UNION 61 (EXCEPT 61 (SELECT 61 - [(REF x - - -)] - - - - - -) 1 - (SELECT 61 - [(REF y - - -)] - - - - - -)) 0 (CORRESPONDING [a]) (SELECT 61 - [(REF z - - -)] - - - - - -)) -)",
           {}},
          {"(TABLE x) INTERSECT CORRESPONDING TABLE y",
           "(SelectMultipleRows (INTERSECT 61 (SELECT 61 - [(REF x - - -)] - - - - - -) 0 (CORRESPONDING -) (SELECT 61 - [(REF y - - -)] - - - - - -)) -)",
           {}},
          {"TABLE x UNION y",
           "(SelectMultipleRows (UNION 61 (SELECT 61 - [(REF x - - -)] - - - - - -) 0 - (REF y - - -)) -)", {SY(221)}},
          // Its text would be "... INTERSECT (\"y\")", which does not read back.
          {"TABLE x INTERSECT y",
           "(SelectMultipleRows (INTERSECT 61 (SELECT 61 - [(REF x - - -)] - - - - - -) 0 - (REF y - - -)) -)", {SY(221)}},
          {"SELECT a FROM t UNION SELECT b FROM u ORDER BY 1 DESC, a",
           "(SelectMultipleRows (UNION 61 (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - -) 0 - (SELECT 61 [(AS b -)] [(REF u - - -)] - - - - - -)) [(SortSpecification #1 - 1) (SortSpecification a - -1)])",
           {}},
          {"TABLE t UNION TABLE u ORDER BY a + 1",
           "(SelectMultipleRows (UNION 61 (SELECT 61 - [(REF t - - -)] - - - - - -) 0 - (SELECT 61 - [(REF u - - -)] - - - - - -)) [(SortSpecification (+ a #1) - -1)])",
           {SY(191)}},
          {"SELECT a INTO :x, :y FROM t ORDER BY a",
           "(SELECT (SELECT 61 [(AS a -)] [(REF t - - -)] - - - [(PARAMETER REFERENCE 50 x) (PARAMETER REFERENCE 50 y)] - -) [(PARAMETER REFERENCE 50 x) (PARAMETER REFERENCE 50 y)])",
           {SY(108)}, false},
          {"SELECT UNIQUE FROM t", "(SELECT UNIQUE t - 0)", {}},
          {"SELECT UNIQUE t", "(SELECT UNIQUE - - 0)", {SY(156), SY(108)}, false},
          {"SELECT PRIMARY KEY FROM s.t", "(SELECT PRIMARY KEY s.t)", {}},
          {"SELECT PRIMARY FROM t", "(SELECT PRIMARY KEY t)", {SY(92)}},
          {"SELECT * FROM (SELECT UNIQUE FROM t) x", "(SelectMultipleRows (SELECT 61 - [(REF (SELECT UNIQUE t - 0) x - -)] - - - - - -) -)", {}},
          {"(SELECT a FROM t UNION SELECT b FROM u) UNION SELECT c FROM v",
           "(SelectMultipleRows (UNION 61 (UNION 61 (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - -) 0 - (SELECT 61 [(AS b -)] [(REF u - - -)] - - - - - -)) 0 - (SELECT 61 [(AS c -)] [(REF v - - -)] - - - - - -)) -)",
           {}},
          // Parenthesised operands of set operations, as the text writer puts them.
          {"((TABLE x) INTERSECT (TABLE y)) UNION (TABLE z)",
           "(SelectMultipleRows (UNION 61 (INTERSECT 61 (SELECT 61 - [(REF x - - -)] - - - - - -) 0 - (SELECT 61 - [(REF y - - -)] - - - - - -)) 0 - (SELECT 61 - [(REF z - - -)] - - - - - -)) -)",
           {}},
          {"SELECT * FROM (a JOIN b ON x) JOIN c ON y",
           "(SelectMultipleRows (SELECT 61 - [(REF (SELECT 60 - [(REF (SELECT 60 - [(REF a - - -) (REF b - - -)] x - - - - -) - - -) (REF c - - -)] y - - - - -) - - -)] - - - - - -) -)",
           {}},
          {"SELECT a FROM t WHERE (a, b) IN (SELECT c, d FROM u UNION SELECT e, f FROM v)",
           "(SelectMultipleRows (SELECT 61 [(AS a -)] [(REF t - - -)] (AllOrAny [a b] 51 6 (UNION 61 (SELECT 61 [(AS c -) (AS d -)] [(REF u - - -)] - - - - - -) 0 - (SELECT 61 [(AS e -) (AS f -)] [(REF v - - -)] - - - - - -))) - - - - -) -)",
           {}},
      },
      firstStatement);
}

// The CONNECT BY condition needs PRIOR exactly once. With none or with two an error is reported
// and the hierarchy is still built.
TEST(QueryExpressions, HierarchyClause) {
  // PRIOR is known only inside CONNECT BY; in a WHERE clause it is no value at all, so the
  // condition fails with error 23 and the WHERE child stays empty. DISTINCT together with a
  // hierarchy is reported, but both remain in the tree.
  runCases(
      {
          {"SELECT a FROM t START WITH a = 1 CONNECT BY PRIOR a = b",
           "(SelectMultipleRows (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - (HIERARCHY (= [a] [#1]) (= [(PRIOR a)] [b]))) -)",
           {}},
          {"SELECT a FROM t START WITH a = 1 CONNECT BY a = b",
           "(SelectMultipleRows (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - (HIERARCHY (= [a] [#1]) (= [a] [b]))) -)",
           {SY(153, "PRIOR")}},
          {"SELECT a FROM t START WITH a = 1 CONNECT BY PRIOR a = PRIOR b",
           "(SelectMultipleRows (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - (HIERARCHY (= [a] [#1]) (= [(PRIOR a)] [(PRIOR b)]))) -)",
           {SY(19)}},
          {"SELECT DISTINCT a FROM t START WITH a = 1 CONNECT BY PRIOR a = b",
           "(SelectMultipleRows (DISTINCT 61 [(AS a -)] [(REF t - - -)] - - - - - (HIERARCHY (= [a] [#1]) (= [(PRIOR a)] [b]))) -)",
           {SY(515)}},
          {"SELECT a FROM t START a = 1", "(SelectMultipleRows (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - -) -)",
           {SY(438, "WITH"), SY(108)}, false},
          {"SELECT a FROM t WHERE PRIOR a = 1", "(SelectMultipleRows (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - -) -)",
           {SY(23), SY(108)}, false},
      },
      firstStatement);
}

// A statement may open with a parenthesis or a plain name, so the first token alone does not tell
// whether it is a query.
TEST(QueryExpressions, StatementListLooksAheadForAQuery) {
  // "t CROSS JOIN u" is recognised by what follows the name, while "foo (1, 2)" starts no
  // statement and yields no tree. Error 108 is the statement list's own: it comes last when text
  // remains where the statement should have ended.
  runCases(
      {
          {"(SELECT a FROM t)", "(SelectMultipleRows (SELECT 61 [(AS a -)] [(REF t - - -)] - - - - - -) -)", {}},
          {"t CROSS JOIN u", "(SelectMultipleRows (CROSS JOIN 60 (REF t - - -) (REF u - - -)) -)", {}},
          {"VALUES 1, 2", "(SelectMultipleRows (VALUES 61 [[#1] [#2]]) -)", {}},
          {"foo (1, 2)", "-", {SY(180), SY(108)}, false},
      },
      firstStatement);
}

// Declared ahead because the test that calls it stands before its definition.
void deepExpressions();

// Nesting in the input costs native stack in a recursive parser, so the parser has to give up with
// an error before the stack runs out. A small stack of fixed size makes the outcome independent of
// the one the test runner happens to have.
TEST(QueryExpressions, DeepNestingAndLongChainsNeverCrash) {
  // The body is a separate function returning void because the ASSERT macros leave the enclosing
  // function with a plain return.
  qvtest::RunOnStack(512000, [] { deepExpressions(); });
}

// The order matters: the failing text comes first and texts that must succeed follow in the same
// context, which shows that a refused parse leaves the context usable.
void deepExpressions() {
  ParserContext context;
  // The parentheses are balanced and the query is correct SQL, so its depth is the only reason to
  // refuse it.
  std::string parentheses = "SELECT " + std::string(100000, '(') + "1" + std::string(100000, ')') + " FROM t";
  qvtest::ParseResult deep = context.parse(parentheses);
  // Stops here if there is no error, since front() on an empty vector is undefined.
  ASSERT_FALSE(deep.errors.empty());
  // Only the first error is fixed. Others may follow while the parser backs out of the open
  // levels, and their number is of no interest.
  EXPECT_EQ(deep.errors.front(), SY(QVERR_NESTING_TOO_DEEP));
  // All levels entered before the refusal have to be given back, or the texts below would meet the
  // limit too early.
  EXPECT_EQ(context.get()->parseDepth, 0);

  // Up to the limit the stack holds: each parenthesis costs a row value
  // and a predicate level.
  std::string nested = "SELECT " + std::string(95, '(') + "-a" + std::string(95, ')') + " FROM t";
  // At two levels for each parenthesis, 95 of them need 190 levels, which must still fit both the
  // parser's limit and the stack. Raising the limit or enlarging the stack frames of these
  // productions can break this line.
  EXPECT_TRUE(context.parse(nested).errors.empty());
  std::string joins = "SELECT * FROM " + std::string(150, '(') + "a JOIN b ON x";
  // Closes one of the opened parentheses per round and joins the result again. With 2 instead of
  // 150 the text would be "((a JOIN b ON x) JOIN b ON x) JOIN b ON x", so the nesting lies in the
  // table references and not in values.
  for (int i = 0; i < 150; i++) joins += ") JOIN b ON x";
  EXPECT_TRUE(context.parse(joins).errors.empty());

  // The parentheses stay open, so the nesting error has to come before any complaint about a
  // missing ")". Table references recurse through other productions than values and need their own
  // check.
  std::string tables = "SELECT * FROM " + std::string(100000, '(') + "t";
  deep = context.parse(tables);
  ASSERT_FALSE(deep.errors.empty());
  EXPECT_EQ(deep.errors.front(), SY(QVERR_NESTING_TOO_DEEP));

  // A long sum is a loop: one left-deep tree, no nesting level used. The
  // tree is only walked down its left edge (a recursive dump of it is no
  // parser's business).
  std::string sum = "1";
  // Two rounds would give "1 + a + a", which is the tree "(+ (+ #1 a) a)".
  for (int i = 0; i < 100000; i++) sum += " + a";
  // Carries the count out of the production, which returns no tree.
  int terms = 0;
  // The production itself walks the tree, so nothing outside has to handle a tree 100000 levels
  // deep.
  qvtest::ParseResult chain = context.parse(sum, [&terms](QVExecuteContext* c) {
    const IL1Atom* node = qvparseSearchCondition(c);
    // Child 2 is the left operand. The walk goes from the last sum down to the first and ends at
    // the constant 1, which is no sum, so it counts the plus signs.
    for (; il1Kind(node) == QVNODE_PLUS; node = il1Child(node, 2)) terms++;
    // With no node returned, the parse result holds nothing that could be dumped recursively.
    return nullptr;
  });
  EXPECT_TRUE(chain.errors.empty());
  EXPECT_TRUE(chain.allRead);
  // The number proves the form of the tree as well as its size: grouped to the right, the left
  // operand of the top sum would be the constant 1 and the count would be 1.
  EXPECT_EQ(terms, 100000);
}

}  // namespace
