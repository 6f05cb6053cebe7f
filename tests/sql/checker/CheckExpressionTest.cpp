// Value expressions and search conditions as the checker types and refuses
// them: one table of typings, one of refusals, one of conditions.
#include "CheckFixture.h"
#include "QVCheckFunctions.h"

#include <algorithm>
#include <vector>

namespace {

using qvchecktest::CheckTest;
using qvchecktest::numbers;

// One row of the table in ResultTypes: the expression, the node kind it must become and the type
// it must have. p2 to p4 are compared with type slots 2 to 4, and their meaning depends on the
// type code.
struct Typing {
  const char* text;
  int kind;
  int code;       // IL2MissingTypeCode: no type
  int32_t p2;     // precision, length or leading field: -1 not compared
  // For exact numerics this is the radix, 2 when the precision counts bits and 10 when it counts
  // digits; for intervals it is the start field.
  int32_t p3;
  // For exact numerics this is the scale; for intervals it is the end field.
  int32_t p4;
};

// Runs each text through value() and compares the node kind, the type code and the type slots the
// row names. tuples_ is taken to hold the reports of the latest call only, so each row is judged
// by itself.
TEST_F(CheckTest, ResultTypes) {
  // An INT counts as ten decimal digits beside a decimal, and N is NUMERIC(10, 2), as the MAX(N)
  // row shows. A * N adds precisions, 10 + 10 = 20. A - N keeps 10 whole digits, 2 of fraction and
  // a carry, 13, while COALESCE(A, N) needs no carry, 12. N30 * N20 stops at 38. The literal 12345
  // is INTEGER although its value fits 15 bits, so a literal does not simply take the smallest
  // type that holds it.
  const Typing cases[] = {
      {"1234", IL2KindExactLiteral, QVTypeSmallint, 15, 2, 0},
      {"12345", IL2KindExactLiteral, QVTypeInteger, 31, 2, 0},
      {"1234567890123456789", IL2KindExactLiteral, QVTypeLongint, 63, 2, 0},
      {"12345678901234567891", IL2KindExactLiteral, QVTypeDecimal, 20, 10, 0},  // past LONGINT
      {"123456789012345678901", IL2KindExactLiteral, QVTypeDecimal, 21, 10, 0},
      {"1.25", IL2KindExactLiteral, QVTypeDecimal, 3, 10, 2},
      {"A * B", IL2KindMultiply, QVTypeLongint, 63, 2, 0},
      {"S * TI", IL2KindMultiply, QVTypeInteger, 31, 2, 0},
      {"A * N", IL2KindMultiply, QVTypeDecimal, 20, 10, 2},
      {"N30 * N20", IL2KindMultiply, QVTypeDecimal, 38, 10, 20},
      {"A / B", IL2KindDivide, QVTypeInteger, 31, 2, 0},
      {"S + A", IL2KindAdd, QVTypeInteger, 31, 2, 0},
      // A sum with a fraction holds either operand's digits and a carry.
      {"N + 1.5", IL2KindAdd, QVTypeDecimal, 11, 10, 2},
      {"A - N", IL2KindSubtract, QVTypeNumeric, 13, 10, 2},
      {"N30 + 0.125", IL2KindAdd, QVTypeDecimal, 31, 10, 10},
      // COALESCE is typed as the CASE it stands for: every operand fits.
      {"COALESCE(S, A, B)", IL2KindCoalesce, QVTypeInteger, 31, 2, 0},
      {"COALESCE(A, N)", IL2KindCoalesce, QVTypeNumeric, 12, 10, 2},
      {"COUNT(*)", IL2KindSetFunction, QVTypeDecimal, 38, 10, 0},
      {"COUNT(A)", IL2KindSetFunction, QVTypeInteger, 31, 2, 0},
      {"SUM(S)", IL2KindSetFunction, QVTypeDecimal, 38, 10, 0},
      {"MAX(N)", IL2KindSetFunction, QVTypeNumeric, 10, 10, 2},
      {"D - D2", IL2KindDateMinus, QVTypeDayTimeInterval, -1, QVFieldDay, QVFieldDay},
      {"D - DD", IL2KindDateMinus, QVTypeDate, -1, -1, -1},
      {"DD + D", IL2KindDatePlusInterval, QVTypeDate, -1, -1, -1},
      {"TM + HM", IL2KindTimePlusInterval, QVTypeTime, -1, -1, -1},
      {"TS - TS", IL2KindTimestampMinus, QVTypeDayTimeInterval, -1, QVFieldSecond, QVFieldSecond},
      {"V || V2", IL2KindConcatenation, QVTypeVarchar, 2147483646, -1, -1},
      {"C || C2", IL2KindConcatenation, QVTypeCharacter, 30, -1, -1},
      {"CASE WHEN FLAG THEN NULL ELSE NULL END", IL2KindCase, IL2MissingTypeCode, -1, -1, -1},
      {"CASE WHEN FLAG THEN S ELSE A END", IL2KindCase, QVTypeInteger, 31, 2, 0},
      {"CASE A WHEN 1 THEN 'x' END", IL2KindSimpleCase, QVTypeCharacter, 1, -1, -1},
      {"EXTRACT(SECOND FROM TS)", IL2KindExtract, QVTypeDecimal, 38, 10, 6},
      {"EXTRACT(YEAR FROM D)", IL2KindExtract, QVTypeInteger, 31, 2, 0},
      {"CAST(TS AS DATE)", IL2KindCast, QVTypeDate, -1, -1, -1},
      {"CAST(A AS NUMERIC(12, 3))", IL2KindCast, QVTypeNumeric, 12, 10, 3},
      {"'abc'", IL2KindCharacterLiteral, QVTypeCharacter, 3, -1, -1},
      {"TRUE", IL2KindBooleanLiteral, QVTypeBoolean, -1, -1, -1},
      {"DATE '2001-01-02'", IL2KindDateLiteral, QVTypeDate, -1, -1, -1},
      {"-A", IL2KindNegate, QVTypeInteger, 31, 2, 0},
      {"A % S", IL2KindModulo, QVTypeInteger, 31, 2, 0},
      {"NULLIF(A, 3)", IL2KindNullif, QVTypeInteger, 31, 2, 0},
  };
  for (const Typing& c : cases) {
    IL2Atom* node = value(c.text);
    // Leaves the whole test at the first missing node, because every check below reads it; the
    // rows after it are then not run.
    ASSERT_NE(node, nullptr) << c.text;
    // The parser refuses a CASE whose results are all NULL; the check is
    // still asked.
    if (c.code != IL2MissingTypeCode) {
      // The parser's messages are kept apart from the checker's, so a text that fails to parse as
      // meant is not mistaken for a typing error.
      EXPECT_EQ(parseTuples_, std::vector<std::string>{}) << c.text;
    }
    // This holds for the all-NULL CASE too: the checker must type it as having no type without
    // reporting anything.
    EXPECT_EQ(numbers(tuples_), std::vector<int>{}) << c.text;
    EXPECT_EQ(il2Kind(node), c.kind) << c.text;
    IL2Atom* t = qviswExpressionType(&context_, node);
    // A null type is counted as IL2MissingTypeCode, which lets the all-NULL CASE go through the
    // same comparison as the typed rows.
    EXPECT_EQ(t ? il2TypeCode(t) : IL2MissingTypeCode, c.code) << c.text;
    // The row without a type has -1 in p2, p3 and p4, so no slot of a null type is read for it.
    if (c.p2 >= 0) {
      EXPECT_EQ(il2SlotInt(t, 2), c.p2) << c.text;
    }
    if (c.p3 >= 0) {
      EXPECT_EQ(il2SlotInt(t, 3), c.p3) << c.text;
    }
    if (c.p4 >= 0) {
      EXPECT_EQ(il2SlotInt(t, 4), c.p4) << c.text;
    }
  }
}

// A result that holds seconds of several operands declares the finest of
// their fractions, so that neither a store into its own type nor its row
// text cuts digits it holds: sums and differences of day-time intervals
// (spanning both operands' fields), a time or timestamp moved by an
// interval of seconds, the difference of two, and the common type of
// several (CASE, COALESCE). TM is TIME(0), TS TIMESTAMP(6). A sum or
// difference of intervals takes the leading precision of the operand that
// starts first (the larger when both start there), so that its described
// type holds the leading digits it holds.
TEST_F(CheckTest, SecondsResultsDeclareTheFinerFraction) {
  // Marks a property the row does not compare. Zero could not serve, since a fraction of 0 is an
  // expected value in several rows.
  constexpr int32_t kAny = -1;
  // Short names for the field codes, to keep the rows readable. They have nothing to do with the
  // columns S and D that appear inside SQL texts.
  const int32_t S = QVFieldSecond, D = QVFieldDay, H = QVFieldHour, M = QVFieldMinute, Y = QVFieldYear;
  // Many rows come in pairs with the operands swapped, so a rule that looked only at the left
  // operand would fail one of them: HOUR(4) and MINUTE must give leading precision 4 in either
  // order. SECOND without a stated fraction counts as 6 digits. TM - TM also expects 6 although TM
  // is TIME(0), so the operands' own fractions are not the whole rule for a difference of times.
  // Rows that stop early leave the remaining members at kAny.
  const struct {
    const char* text;
    int code;
    int32_t fraction;
    int32_t start = kAny, end = kAny;  // intervals: the fields spanned
    int32_t leading = kAny;
  } cases[] = {
      {"INTERVAL '0.5' SECOND + HM", QVTypeDayTimeInterval, 6, H, S},
      {"HM + INTERVAL '0.5' SECOND", QVTypeDayTimeInterval, 6, H, S},
      {"HM - INTERVAL '0.125' SECOND(2, 3)", QVTypeDayTimeInterval, 3, H, S},
      {"INTERVAL '0.125' SECOND(2, 3) - DD", QVTypeDayTimeInterval, 3, D, S},
      {"INTERVAL '1.5' SECOND(2, 1) + INTERVAL '1.25' SECOND(2, 2)", QVTypeDayTimeInterval, 2, S, S},
      {"INTERVAL '1.25' SECOND(2, 2) + INTERVAL '1.5' SECOND(2, 1)", QVTypeDayTimeInterval, 2, S, S},
      {"HM + DD", QVTypeDayTimeInterval, 0, D, QVFieldMinute},
      {"TM + INTERVAL '1.25' SECOND(2, 2)", QVTypeTime, 2},
      {"INTERVAL '1.25' SECOND(2, 2) + TM", QVTypeTime, 2},
      {"TM - INTERVAL '0.5' SECOND", QVTypeTime, 6},
      {"TM + HM", QVTypeTime, 0},  // no seconds: the time's own
      {"TS + INTERVAL '1.5' SECOND(2, 1)", QVTypeTimestamp, 6},  // the finer is the time's
      {"INTERVAL '1.5' SECOND(2, 1) + CAST(TS AS TIMESTAMP(0))", QVTypeTimestamp, 1},
      {"TS - CAST(TS AS TIMESTAMP(9))", QVTypeDayTimeInterval, 9, S, S},
      {"TM - TM", QVTypeDayTimeInterval, 6, S, S},
      {"CASE WHEN FLAG THEN TM ELSE CAST(TM AS TIME(3)) END", QVTypeTime, 3},
      {"COALESCE(CAST(TS AS TIMESTAMP(2)), CAST(TS AS TIMESTAMP(1)))", QVTypeTimestamp, 2},
      {"INTERVAL '1000' HOUR(4) + INTERVAL '05' MINUTE", QVTypeDayTimeInterval, 0, H, M, 4},
      {"INTERVAL '05' MINUTE + INTERVAL '1000' HOUR(4)", QVTypeDayTimeInterval, 0, H, M, 4},
      {"INTERVAL '100' DAY(3) - INTERVAL '01.5' SECOND", QVTypeDayTimeInterval, 6, D, S, 3},
      {"INTERVAL '01' HOUR - INTERVAL '100' DAY(3)", QVTypeDayTimeInterval, 0, D, H, 3},
      {"INTERVAL '100' HOUR(3) + INTERVAL '01' HOUR(2)", QVTypeDayTimeInterval, 0, H, H, 3},
      {"INTERVAL '01' HOUR(2) + INTERVAL '100' HOUR(3)", QVTypeDayTimeInterval, 0, H, H, 3},
      {"INTERVAL '100' YEAR(3) + INTERVAL '01' MONTH", QVTypeYearMonthInterval, kAny, Y, QVFieldMonth, 3},
      {"INTERVAL '01' MONTH - INTERVAL '100' YEAR(3)", QVTypeYearMonthInterval, kAny, Y, QVFieldMonth, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IL2Atom* node = value(c.text);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(numbers(tuples_), std::vector<int>{});
    IL2Atom* t = qviswExpressionType(&context_, node);
    ASSERT_NE(t, nullptr);
    // Must stop here on a mismatch, because the type code decides which slots the checks below may
    // read.
    ASSERT_EQ(il2TypeCode(t), c.code);
    // Day-time intervals keep their fraction in a different slot from times and timestamps.
    // Year-month intervals have kAny as fraction and so never reach that choice.
    const bool interval = c.code == QVTypeDayTimeInterval;
    if (c.fraction != kAny)
      EXPECT_EQ(il2SlotInt(t, interval ? IL2TypeSlotIntervalFraction : IL2TypeSlotFraction), c.fraction);
    // Only interval rows fill in start, end and leading, so these slots are never read from a time
    // or timestamp type.
    if (c.start != kAny) EXPECT_EQ(il2SlotInt(t, IL2TypeSlotStartField), c.start);
    if (c.end != kAny) EXPECT_EQ(il2SlotInt(t, IL2TypeSlotEndField), c.end);
    if (c.leading != kAny) EXPECT_EQ(il2SlotInt(t, IL2TypeSlotLeadingPrecision), c.leading);
  }
}

// AVG is a SUM and a COUNT of its argument and their quotient, each entered
// after the set-function mark.
TEST_F(CheckTest, AverageRecordsSumCountAndAverage) {
  // A single AVG in the text must leave four entries in the context's list of referenced objects,
  // in a fixed order, and return the last of them as its node.
  IL2Atom* node = value("AVG(A)");
  ASSERT_EQ(il2Kind(node), IL2KindAverage);
  IL2Atom* t = qviswExpressionType(&context_, node);
  EXPECT_EQ(il2TypeCode(t), QVTypeDecimal);
  // The average of an INT column is a DECIMAL of 38 digits with scale 0, so its type declares no
  // fraction digits.
  EXPECT_EQ(il2SlotInt(t, 2), 38);
  EXPECT_EQ(il2SlotInt(t, 4), 0);
  QVArray* objects = context_.referencedObjects;
  // Asserted before the loop, which reads indexes 0 to 3 without a check of its own.
  ASSERT_EQ(qvaCount(objects), 4);
  const int kinds[] = {IL2KindSetFunctionMark, IL2KindSetFunction, IL2KindSetFunction, IL2KindAverage};
  for (int i = 0; i < 4; i++) EXPECT_EQ(il2Kind(static_cast<IL2Atom*>(qvaObjectAtIndex(objects, i))), kinds[i]);
  // The two set functions have the same node kind, so only the code slot tells the sum from the
  // count and fixes which comes first.
  EXPECT_EQ(il2SlotInt(static_cast<IL2Atom*>(qvaObjectAtIndex(objects, 1)), IL2SetFunctionSlotCode), 1);
  EXPECT_EQ(il2SlotInt(static_cast<IL2Atom*>(qvaObjectAtIndex(objects, 2)), IL2SetFunctionSlotCode), 2);
  // Compares addresses: the entry must be the very node that value() returned, not an equal one.
  EXPECT_EQ(qvaObjectAtIndex(objects, 3), node);
}

// Placeholders take the prepared values by number; a number as large as
// the count of values has none.
TEST_F(CheckTest, PlaceholdersTakeThePreparedValues) {
  // Before any list of values is given, even the first placeholder finds nothing and yields an
  // error and no node.
  context_.dynamicParameters = 1;
  EXPECT_EQ(value("?"), nullptr);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_NO_SUCH_PARAMETER});

  IL2Atom* prepared = value("17");
  QVArray* values = qvaAllocInit(0);
  qvaAddObject(values, prepared);
  context_.executeArgumentValues = values;
  // Numbering has to start again at 0 so that the first placeholder of the next text takes index
  // 0, whatever the refused one above did to the counter.
  context_.nextPlaceholder = 0;
  // With one value and two placeholders, number 0 takes the 17 and number 1 equals the count, so
  // it has none. The comparison is still built, with a null right operand and one report.
  IL2Atom* comparison = condition("? = ?");
  ASSERT_NE(comparison, nullptr);
  EXPECT_EQ(il2Slot(comparison, IL2ComparisonSlotLeft), prepared);
  EXPECT_EQ(il2Slot(comparison, IL2ComparisonSlotRight), nullptr);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_NO_SUCH_PARAMETER});
  EXPECT_EQ(qvaObjectAtIndex(values, 0), nullptr);  // used once
  // Cleared before the release, so that the context is not left pointing at a list this test has
  // given up.
  context_.executeArgumentValues = nullptr;
  qvaRelease(values);
}

// One row for Refusals. The condition member chooses between condition() and value(); reported
// lists the expected error numbers in order, and an empty list means that the checker reports
// nothing.
struct Refusal {
  const char* text;
  bool condition;
  std::vector<int> reported;
  bool node;  // a node is built all the same
};

// Shows that a reported error usually does not cost the node: the checker builds it anyway and
// goes on, and the node column records where it does not.
TEST_F(CheckTest, Refusals) {
  usage(qvchecktest::gPublicKey, domain_, "NOTHING");  // a row of another kind grants nothing
  // Some rows are permitted neighbours of a refused one: two different explicit collations clash,
  // but C COLLATE C1 = C passes, and HM yields HOUR but not DAY. BL = BL2 is the one row with
  // neither a report nor a node. Three rows expect two numbers, where a condition that is not
  // boolean is reported first and the construct's own error second.
  const Refusal cases[] = {
      {"A = C", true, {QVERR_NOT_COMPARABLE}, true},
      {"FLAG < TRUE", true, {QVERR_BOOLEAN_OPERATOR}, true},
      {"FLAG = TRUE", true, {}, true},
      {"C COLLATE C1 = C COLLATE C2", true, {QVERR_COLLATIONS_DIFFER}, true},
      {"C COLLATE C1 = C", true, {}, true},
      {"CAST(TM AS DATE)", false, {QVERR_CAST}, true},
      {"CAST(TRUE AS INT)", false, {QVERR_CAST}, true},
      {"EXTRACT(DAY FROM HM)", false, {QVERR_EXTRACT_FIELD}, true},
      {"EXTRACT(HOUR FROM HM)", false, {}, true},
      {"TS - TZ", false, {QVERR_DATETIME_OPERANDS}, true},
      {"D + D2", false, {QVERR_DATETIME_OPERANDS}, true},
      {"A COLLATE C1", false, {QVERR_COLLATE_ON_NON_CHARACTER}, true},
      {"C COLLATE NOSUCH", false, {QVERR_UNKNOWN_COLLATION}, true},
      {"CAST(1 AS OTHER.D)", false, {QVERR_NO_USAGE}, true},
      {"BL = BL2", true, {}, false},
      {"C + 1", false, {QVERR_LEFT_OPERAND}, true},
      {"A * C", false, {QVERR_RIGHT_OPERAND}, true},
      {"A % N", false, {QVERR_MODULO_OPERAND}, true},
      {"SUM(C)", false, {QVERR_SET_FUNCTION_ARGUMENT}, true},
      {"A || B", false, {QVERR_CONCATENATION}, true},
      {"CASE WHEN A THEN 1 END", false, {QVERR_CONDITION_NOT_BOOLEAN, QVERR_NOT_BOOLEAN}, true},
      {"COALESCE(A, C)", false, {QVERR_NOT_COMPARABLE}, true},
      {"(A, B) = (1, 2, 3)", true, {QVERR_DEGREES_DIFFER}, true},
      {"A AND FLAG", true, {QVERR_CONDITION_NOT_BOOLEAN, QVERR_AND_LEFT_BOOLEAN}, true},
      {"NOT A", true, {QVERR_CONDITION_NOT_BOOLEAN, QVERR_NOT_OPERAND_BOOLEAN}, true},
  };
  for (const Refusal& c : cases) {
    IL2Atom* node = c.condition ? condition(c.text) : value(c.text);
    // Compares whole vectors, so an extra, repeated or reordered report fails the row as well as a
    // missing one.
    EXPECT_EQ(numbers(tuples_), c.reported) << c.text;
    EXPECT_EQ(node != nullptr, c.node) << c.text;
  }
  // The domain passes with PUBLIC's USAGE; INT compares with CHARACTER in
  // the Sybase dialect.
  usage(qvchecktest::gPublicKey, domain_, "DOMAIN");
  // The same text was refused with QVERR_NO_USAGE in the table; only the kind in the added usage
  // row differs now.
  EXPECT_NE(value("CAST(1 AS OTHER.D)"), nullptr);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{});
  // Set only after the table has run, because its row A = C must be refused, and here the same
  // text must become a numeric comparison.
  context_.dialect = QVDIALECT_SYBASE;
  EXPECT_EQ(il2Kind(condition("A = C")), IL2KindNumericComparison);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{});
}

// Operands without a node (a refused SUBSTRING, a query whose checks are not
// built yet) leave holes in the tree; every operator around them reports and
// goes on.
TEST_F(CheckTest, OperandsWithoutANodeAreHandled) {
  // A is an INT, so SUBSTRING(A FROM 2) is refused and gives its surroundings an operand without a
  // node. The last two rows get their hole from a subquery instead.
  const struct {
    const char* text;
    bool condition;
  } cases[] = {
      {"SUBSTRING(A FROM 2) COLLATE C1", false},
      {"SUBSTRING(A FROM 2) || 'x'", false},
      {"SUBSTRING(A FROM 2) + 1", false},
      {"2 * SUBSTRING(A FROM 2)", false},
      {"SUBSTRING(A FROM 2) % 2", false},
      {"CASE WHEN SUBSTRING(A FROM 2) = 'a' THEN SUBSTRING(A FROM 2) ELSE 'b' END", false},
      {"CASE SUBSTRING(A FROM 2) WHEN 'a' THEN 1 END", false},
      {"EXTRACT(YEAR FROM SUBSTRING(A FROM 2))", false},
      {"CAST(SUBSTRING(A FROM 2) AS INT)", false},
      {"COALESCE(SUBSTRING(A FROM 2), 'x')", false},
      {"NULLIF(SUBSTRING(A FROM 2), 'x')", false},
      {"SUM(SUBSTRING(A FROM 2))", false},
      {"AVG(SUBSTRING(A FROM 2))", false},
      {"-SUBSTRING(A FROM 2)", false},
      {"SUBSTRING(A FROM 2) LIKE 'a%'", true},
      {"SUBSTRING(A FROM 2) IS NULL", true},
      {"SUBSTRING(A FROM 2) IS TRUE", true},
      {"(SUBSTRING(A FROM 2), 1) = (1, 2)", true},
      {"SUBSTRING(A FROM 2) = 1 OR SUBSTRING(A FROM 2) = 2", true},
      {"NOT SUBSTRING(A FROM 2) = 1 AND FLAG", true},
      {"X IN (SELECT A FROM T2)", true},
      {"EXISTS (SELECT A FROM T2)", true},
  };
  for (const auto& c : cases) {
    // The returned nodes are ignored: a row passes if the check runs to its end and reports the
    // cause of the hole.
    if (c.condition)
      condition(c.text);
    else
      value(c.text);
    const std::vector<int> reported = numbers(tuples_);
    // Looks for either cause among the reports rather than comparing the full list, since the
    // operators around the hole may add errors of their own.
    const bool hole = std::find(reported.begin(), reported.end(), QVERR_NOT_AVAILABLE) != reported.end() ||
                      std::find(reported.begin(), reported.end(), QVERR_SUBSTRING_OPERAND) != reported.end();
    EXPECT_TRUE(hole) << c.text;
  }
}

// Every semantic error names the statement it stands in.
TEST_F(CheckTest, SemanticErrorsCarryTheStatementText) {
  // This test calls the checker directly instead of through value() or condition(), so it empties
  // the reports itself.
  clear();
  IL1Atom* statement = parseStatement("SET TRANSACTION MAX TO 'x'");
  // Has to be set before the check, so that the errors have a statement to name.
  context_.currentStatementNode = statement;
  qviswCheckStatement(&context_, statement);
  // Two errors, each followed by a tuple with the statement text, make four. The quoted text ends
  // in a semicolon that the input does not have.
  ASSERT_EQ(tuples_.size(), 4u);
  EXPECT_EQ(tuples_[0], "(355, SE, \"\")");
  EXPECT_EQ(tuples_[1], "(485, SE, \"SET TRANSACTION MAX TO 'x';\")");
  EXPECT_EQ(tuples_[2], "(57, SE, \"\")");
  EXPECT_EQ(tuples_[3], tuples_[1]);
}

// Equalities of one column with literals are folded into column = ANY (VALUES ...); whatever does
// not fit that pattern stays in an OR list.
TEST_F(CheckTest, OrListsOfEqualitiesBecomeOneQuantifiedComparison) {
  IL2Atom* in = condition("X = 1 OR X = 2 OR X = 3");
  ASSERT_EQ(il2Kind(in), IL2KindQuantifiedComparison);
  EXPECT_EQ(il2SlotInt(in, IL2QuantifiedSlotOperator), IL2OpEqual);
  EXPECT_EQ(il2SlotInt(in, IL2QuantifiedSlotQuantifier), QVQuantifierAny);
  // The left side is a row, here of one item, and that item is the column's own node rather than a
  // copy.
  EXPECT_EQ(il2ListItem(il2Slot(in, IL2QuantifiedSlotLeft), 0), columns_["T1.X"]);
  IL2Atom* values = il2Slot(in, IL2QuantifiedSlotQuery);
  ASSERT_EQ(il2Kind(values), IL2KindValues);
  // One row of VALUES for each equality: 1, 2 and 3.
  EXPECT_EQ(il2ListCount(il2Slot(values, IL2ValuesSlotRows)), 3);

  IL2Atom* two = condition("X = 1 OR Y = 2");
  ASSERT_EQ(il2Kind(two), IL2KindOrList);
  EXPECT_EQ(il2ListCount(il2Slot(two, IL2OrListSlotConditions)), 2);

  // Folding works within a longer list: the two tests of X become item 0 and Y = 3 remains item 1,
  // so three conditions leave two items.
  IL2Atom* mixed = condition("X = 1 OR X = 2 OR Y = 3");
  ASSERT_EQ(il2Kind(mixed), IL2KindOrList);
  IL2Atom* items = il2Slot(mixed, IL2OrListSlotConditions);
  ASSERT_EQ(il2ListCount(items), 2);
  EXPECT_EQ(il2Kind(il2ListItem(items, 0)), IL2KindQuantifiedComparison);
  EXPECT_EQ(il2Kind(il2ListItem(items, 1)), IL2KindNumericComparison);

  // Columns on both sides, or a different operator, stay as written.
  EXPECT_EQ(il2Kind(condition("X = Y OR X = B")), IL2KindOrList);
  EXPECT_EQ(il2Kind(condition("X < 1 OR X < 2")), IL2KindOrList);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{});
}

// Covers which comparison node the operand types lead to, and the limits on outer-join
// comparisons.
TEST_F(CheckTest, Comparisons) {
  IL2Atom* row = condition("(A, B) = (1, 2)");
  ASSERT_EQ(il2Kind(row), IL2KindRowComparison);
  EXPECT_EQ(il2SlotInt(row, IL2RowComparisonSlotDegree), 2);
  EXPECT_EQ(il2ListCount(il2Slot(row, IL2RowComparisonSlotColumns)), 2);
  // A row of a single element on each side is treated as a plain scalar comparison, not as a row
  // comparison of degree 1.
  EXPECT_EQ(il2Kind(condition("(A) = (1)")), IL2KindNumericComparison);
  // An INT against a SMALLINT compares as INT, a SMALLINT against an INT too.
  IL2Atom* mixed = condition("S < A");
  EXPECT_EQ(il2TypeCode(il2Slot(mixed, IL2ComparisonSlotCommonType)), QVTypeInteger);
  EXPECT_EQ(il2Kind(condition("C = 'x'")), IL2KindCharacterComparison);
  EXPECT_EQ(il2Kind(condition("FLAG <> FALSE")), IL2KindBooleanComparison);

  // Outer-join comparisons may join two tables; the third is refused once.
  IL2Atom* joined = condition("T1.A *= T2.A AND T1.A *= T3.A");
  // The condition is kept although T3 is refused as the third table after T1 and T2.
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_OUTER_JOIN_TABLES});
  // Two tables pass again after the refused condition, so the refusal does not carry over into the
  // next check.
  condition("T1.A *= T2.A");
  EXPECT_EQ(numbers(tuples_), std::vector<int>{});
  // A literal on one side is refused under a number of its own, different from the one for too
  // many tables.
  condition("A *= 1");
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_OUTER_JOIN_OPERANDS});
}

// Each truth test must carry its own code in the node, so that the negated forms stay distinct
// from the plain ones although all share one node kind.
TEST_F(CheckTest, TruthTestsKeepTheParsersCodes) {
  const struct {
    const char* text;
    int kind;
    int32_t code;
  } cases[] = {
      {"FLAG IS TRUE", IL2KindIsTruthValue, QVIS_TRUE},
      {"FLAG IS FALSE", IL2KindIsTruthValue, QVIS_FALSE},
      {"FLAG IS NOT TRUE", IL2KindIsTruthValue, QVIS_NOT_TRUE},
      {"FLAG IS NOT FALSE", IL2KindIsTruthValue, QVIS_NOT_FALSE},
      {"FLAG IS UNKNOWN", IL2KindIsTruthValue, QVIS_UNKNOWN},
      {"A IS NULL", IL2KindIsNull, -1},
      {"A IS NOT NULL", IL2KindIsNotNull, -1},
  };
  for (const auto& c : cases) {
    IL2Atom* node = condition(c.text);
    EXPECT_EQ(il2Kind(node), c.kind) << c.text;
    // The two NULL tests are told apart by node kind alone and have -1 as code, so the truth value
    // slot is not read for them.
    if (c.code >= 0) {
      EXPECT_EQ(il2SlotInt(node, IL2IsTruthValueSlotTruthValue), c.code) << c.text;
    }
    EXPECT_EQ(numbers(tuples_), std::vector<int>{}) << c.text;
  }
}

// SATISFIES under a NOT must be refused. The test searches the reports instead of comparing the
// list, which leaves room for other errors beside this one.
TEST_F(CheckTest, SatisfiesStandsOnlyWhereItIsMeaningful) {
  condition("NOT SATISFIES(IX, 'word')");
  const std::vector<int> reported = numbers(tuples_);
  EXPECT_NE(std::find(reported.begin(), reported.end(), QVERR_SATISFIES_PLACE), reported.end());
  bool named = false;
  // Reads the raw tuples because the error numbers alone do not show that the message names the
  // predicate.
  for (const std::string& t : tuples_) named |= t == "(512, SE, \"SATISFIES\")";
  EXPECT_TRUE(named);
}

// A kind that neither dispatcher names is refused by the second to see it,
// once, whichever is asked first.
TEST_F(CheckTest, KindsNeitherDispatcherNamesAreRefusedOnce) {
  for (bool asCondition : {false, true}) {
    clear();
    // The node is made by hand instead of parsed, and both rounds hand the same kind of node to a
    // different dispatcher first.
    IL1Atom* convert = il1Make3(&context_, QVNODE_CONVERT, QVTypeCharacter, nullptr, nullptr);
    IL2Atom* node = asCondition ? qviswCheckSearchCondition(&context_, convert)
                                : qviswCheckValueExpression(&context_, convert);
    EXPECT_EQ(node, nullptr);
    // One report in total: if each dispatcher refused the node for itself, there would be two.
    ASSERT_EQ(tuples_.size(), 1u) << asCondition;
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(tuples_[0].rfind("(123, EC, \"CONVERT is no ", 0), 0u) << tuples_[0];
  }
}

// x = ANY (SELECT c ...) on a numeric column becomes an existence test of
// c = x inside the SELECT; on a character column it stays.
TEST_F(CheckTest, QuantifiedComparisonRewrittenForExecution) {
  // Builds by hand the parts of a SELECT this rewrite is given: a table descriptor with one
  // column, T2.A, a list holding that table, and a query specification that already has a WHERE.
  IL2Atom* selectedColumn = columns_["T2.A"];
  IL2Atom* table = il2MakeN(&context_, IL2KindTableDescr, 6);
  IL2Atom* tableColumns = il2MakeList(&context_, 1);
  il2SetListItem(tableColumns, 0, selectedColumn);
  il2SetSlot(table, IL2TableSlotColumns, tableColumns);
  IL2Atom* descriptors = il2MakeList(&context_, 1);
  il2SetListItem(descriptors, 0, table);
  // Gives the SELECT a condition of its own, to show that the rewrite keeps it beside the new
  // test.
  IL2Atom* old = condition("B > 1");
  IL2Atom* specification = il2MakeN(&context_, IL2KindQuerySpec, 8);
  il2SetSlot(specification, IL2QuerySpecSlotWhere, old);
  IL2Atom* select = il2MakeN(&context_, IL2KindSelect, 4);
  il2SetSlot(select, IL2SelectSlotDescriptors, descriptors);
  il2SetSlot(select, IL2SelectSlotQuerySpec, specification);
  // Starts from a value other than 0, so that the check further down can tell a flag that was
  // added from one that replaced the old value.
  il2SetSlot(select, IL2SelectSlotFlags, 1);
  // Makes column = ANY (select) for an outer column. Every node made here shares the one select,
  // so a rewrite through one of them changes what the others see.
  auto quantified = [&](const char* column) {
    IL2Atom* row = il2MakeList(&context_, 1);
    il2SetListItem(row, 0, columns_[column]);
    return il2Make6(&context_, IL2KindQuantifiedComparison, qviswBooleanType(&context_), row, IL2OpEqual,
                    QVQuantifierAny, select, nullptr);
  };
  // The character column goes first, while the shared select is still untouched; the numeric case
  // below alters it.
  IL2Atom* text = quantified("T1.C");
  qvexecQuantifiedToExists(&context_, text);
  EXPECT_EQ(il2Kind(text), IL2KindQuantifiedComparison);
  IL2Atom* number = quantified("T1.X");
  qvexecQuantifiedToExists(&context_, number);
  // The rewrite works in place: the same node now has another kind, so whoever holds a pointer to
  // it sees the existence test.
  EXPECT_EQ(il2Kind(number), IL2KindInAsExists);
  EXPECT_EQ(il2SlotInt(select, IL2SelectSlotFlags), 1 | QVSELECT_OUTER_ROW_FLAG);
  IL2Atom* where = il2Slot(specification, IL2QuerySpecSlotWhere);
  // The single condition B > 1 has become a list of two, with the new comparison first and the old
  // node after it.
  ASSERT_EQ(il2ListCount(where), 2);
  IL2Atom* test = il2ListItem(where, 0);
  EXPECT_EQ(il2Kind(test), IL2KindNumericComparison);
  EXPECT_EQ(il2Slot(test, IL2ComparisonSlotLeft), selectedColumn);
  // X belongs to the outer query, so inside the SELECT it is wrapped in an outer reference,
  // whereas the SELECT's own column stands bare on the left.
  IL2Atom* outer = il2Slot(test, IL2ComparisonSlotRight);
  EXPECT_EQ(il2Kind(outer), IL2KindOuterReference);
  EXPECT_EQ(il2Slot(outer, IL2OuterReferenceSlotColumn), columns_["T1.X"]);
  EXPECT_EQ(il2ListItem(where, 1), old);
}

// A WHERE of thousands of AND-ed comparisons checks without deep recursion.
TEST_F(CheckTest, LongAndChains) {
  std::string text = "A = 0";
  // Adds 4999 terms to the first, which makes 5000 comparisons.
  for (int i = 1; i < 5000; i++) text += " AND A = " + std::to_string(i);
  IL2Atom* node = condition(text);
  ASSERT_EQ(il2Kind(node), IL2KindAnd);
  EXPECT_EQ(qviswAndCount(node), 5000);
  // The list is made at its full size beforehand; flattening fills it from index 0 and returns how
  // many conjuncts it placed.
  IL2Atom* conjuncts = il2MakeList(&context_, 5000);
  EXPECT_EQ(qviswFlattenAnd(&context_, conjuncts, 0, node), 5000);
  // Index 4999 is the last place, so a comparison found there shows that the list was filled to
  // its end.
  EXPECT_EQ(il2Kind(il2ListItem(conjuncts, 4999)), IL2KindNumericComparison);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{});
}

}  // namespace
