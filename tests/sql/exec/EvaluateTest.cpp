// Expression evaluation over checked constant expressions (and nodes built
// by hand where the checker does not build them yet): arithmetic, CAST and
// assignment, strings, comparisons, rows and three-valued logic.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "EvalFixture.h"
#include "QVCollations.h"
#include "QVCommonAlloc.h"
#include "QVEvalSupport.h"
#include "QVEvaluate.h"
#include "QVExecContext.h"
#include "QVParseExpressions.h"
#include "QVTBlobs.h"

namespace {

using qvchecktest::numbers;
using qvevaltest::EvaluateTest;

using Case = qvevaltest::EvalCase;

// Each case gives an SQL text, the rendering expected from it and the exception numbers it must
// report. The rendering carries the type as well as the value: texts stand in quotes, bit strings
// begin with B, and a NUMERIC shows its full scale. An empty list means that nothing may be
// reported, which is how a plain NULL such as NULLIF(1, 1) differs from the NULL left by 7 / 0.
TEST_F(EvaluateTest, CheckedConstantExpressions) {
  // The numbers fix the rounding rules. 123.456 cast to NUMERIC(5,2) rounds to 123.46, while
  // 1234.5 needs five digits and fails in NUMERIC(4,1). Whole division drops the remainder, so 12
  // / 5 is 2, and a remainder takes the sign of the dividend, so -7 % 2 is -1. A number too long
  // for CHAR(3) is an exception with a null result, but a text or bit string too long for its
  // target still yields a value.
  const Case cases[] = {
      {"1 + 2 * 3", "7", {}},
      {"-7 % 2", "-1", {}},
      {"7 % 0", "NULL", {QVERR_DIVISION_BY_ZERO}},
      {"7 / 0", "NULL", {QVERR_DIVISION_BY_ZERO}},
      {"1.5 + 2.25", "3.75", {}},
      {"'ab' || 'c'", "'abc'", {}},
      {"'ab' || CAST(NULL AS VARCHAR(2))", "NULL", {}},
      {"CASE WHEN FALSE THEN 1 END", "NULL", {}},
      {"CASE WHEN 1 = 1 THEN 'y' ELSE 'n' END", "'y'", {}},
      {"NULLIF(1, 1)", "NULL", {}},
      {"NULLIF(1, 2)", "1", {}},
      {"COALESCE(CAST(NULL AS INT), 3, 4)", "3", {}},
      {"COALESCE(CAST(NULL AS INT), 3, 4 / 0)", "3", {}},  // the third is never evaluated
      {"CAST(123.456 AS NUMERIC(5,2))", "123.46", {}},
      {"CAST(123456789012345678901234 AS DECIMAL)", "123456789012345678901234", {}},  // unwritten: the largest
      {"CAST(1234.5 AS NUMERIC(4,1))", "NULL", {QVERR_OUT_OF_RANGE}},
      {"CAST('abcd' AS CHAR(3))", "'abcd'", {}},  // completion 312, the text whole
      {"CAST(12345 AS CHAR(3))", "NULL", {QVERR_STRING_TRUNCATED}},
      {"CAST(12345 AS VARCHAR(3))", "NULL", {QVERR_STRING_TRUNCATED}},
      {"CAST(12 AS CHAR(4))", "'12  '", {}},
      {"CAST('abc  ' AS CHAR(3))", "'abc'", {}},
      {"CAST('2001-02-30' AS DATE)", "NULL", {QVERR_DATETIME_VALUE}},
      {"CAST(0E0 AS VARCHAR(10))", "'0E0'", {}},
      {"CAST(15E1 AS VARCHAR(10))", "'1.5E2'", {}},
      {"CAST(DATE '2001-02-03' AS CHAR(10))", "'2001-02-03'", {}},
      {"CAST(DATE '1999-12-31' AS CHAR(10))", "'1999-12-31'", {}},
      {"CAST(B'101' AS VARCHAR(5))", "'101'", {}},
      {"CAST('101' AS BIT(3))", "B101", {}},
      {"CAST('10x' AS BIT(3))", "NULL", {QVERR_BAD_BIT_DIGIT}},
      {"CAST(' ' AS BIT(3))", "NULL", {QVERR_EMPTY_BIT_STRING}},
      {"CAST('10110' AS BIT(3))", "B101", {QVERR_STRING_TRUNCATED}},
      {"CAST(B'10111' AS BIT VARYING(3))", "B101", {QVERR_STRING_TRUNCATED}},
      {"CAST(B'10' AS BIT VARYING(3))", "B10", {}},
      {"CAST(300 AS TINYINT)", "NULL", {QVERR_OUT_OF_RANGE}},
      {"CAST('42' AS INT) + 1", "43", {}},
      // LONGINT's whole range, and whole literals past it.
      {"-9223372036854775808", "-9223372036854775808", {}},
      {"CAST('-9223372036854775808' AS LONGINT)", "-9223372036854775808", {}},
      {"CAST(-9223372036854775808.5 AS LONGINT)", "-9223372036854775808", {}},
      {"CAST(-9223372036854775809 AS LONGINT)", "NULL", {QVERR_OUT_OF_RANGE}},
      {"9223372036854775808 - 1", "9223372036854775807", {}},
      {"-9223372036854775809 + 1", "-9223372036854775808", {}},
      // A DECIMAL of scale 0 times or divided by an integer stays DECIMAL.
      {"CAST(9223372036854775807 AS DECIMAL(19,0)) * 2", "18446744073709551614", {}},
      {"99999999999999999999 / 3", "33333333333333333333", {}},
      {"CAST(12 AS DECIMAL(5,0)) / 5", "2", {}},
      // An exact sum or common type past NUMERIC's 19 digits is a DECIMAL.
      {"CAST(9223372036854775807 AS LONGINT) + CAST(2.5 AS NUMERIC(12,3))", "9223372036854775809.5", {}},
      {"CASE WHEN 1 = 1 THEN CAST(9223372036854775807 AS LONGINT) ELSE CAST(2.5 AS NUMERIC(4,1)) END",
       "9223372036854775807.0", {}},
  };
  expectCases({std::begin(cases), std::end(cases)});
}

// Completions go to the session's list when it takes them; the value is
// whole and convStatus 0, so the statement goes on.
int returnsCompletions(void*) { return 1; }

// The first test runs casts like these with no session set and gets no report for a text that is
// too long. Here the session accepts completions, so the same kind of cast also lists its number,
// and the value must stay usable all the same.
TEST_F(EvaluateTest, CompletionsKeepTheValue) {
  // The table starts zeroed, so the one hook set here is the only one in place during this test.
  // It is static, so the pointer handed to qvecSetServices stays valid however the test ends.
  static const QVExecServices kServices = [] {
    QVExecServices s{};
    s.qvsesReturnsCompletionConditions = returnsCompletions;
    return s;
  }();
  qvecSetServices(&kServices);
  // returnsCompletions ignores its argument, so the address of a local int is enough to give the
  // context a session that is not null.
  int session = 0;
  context_.session = &session;
  // A text or date too long for its target stays whole and is reported. Surplus blanks are cut
  // without a report, so 'ab' with three blanks becomes 'ab ' in VARCHAR(3). Bits behave
  // differently by target: B'101' is filled with zero digits to '10100' in CHAR(5), whereas B'1'
  // keeps its single bit in BIT(3) although padding is reported.
  const Case cases[] = {
      {"CAST(DATE '2001-02-03' AS CHAR(8))", "'2001-02-03'", {QVERR_DATETIME_TRUNCATED}},
      {"CAST(B'101' AS CHAR(5))", "'10100'", {QVERR_BITS_PADDED}},
      {"CAST(TIMESTAMP '2001-02-03 04:05:06' AS CHAR(10))", "'2001-02-03 04:05:06'", {QVERR_DATETIME_TRUNCATED}},
      {"CAST(TIME '04:05:06' AS VARCHAR(4))", "'+04:05:06'", {QVERR_DATETIME_TRUNCATED}},
      {"CAST(DATE '2001-02-03' AS CHAR(10))", "'2001-02-03'", {}},
      {"CAST('abcd' AS VARCHAR(3))", "'abcd'", {QVERR_DATETIME_TRUNCATED}},
      {"CAST('ab   ' AS VARCHAR(3))", "'ab '", {}},
      {"CAST(B'10110' AS CHAR(3))", "'101'", {QVERR_DATETIME_TRUNCATED}},
      {"CAST(B'1' AS BIT(3))", "B1", {QVERR_BITS_PADDED}},
      {"CAST('01' AS BIT(3))", "B01", {QVERR_BITS_PADDED}},
  };
  expectCases({std::begin(cases), std::end(cases)});
  EXPECT_EQ(eval(value(cases[0].text)).convStatus, 0);
  // The count runs on across evaluations. Eight of the ten cases report one completion, the date
  // in CHAR(10) and the blank-padded text report none, and evaluating cases[0] once more makes
  // nine. Adding a case that reports a completion changes this number.
  EXPECT_EQ(context_.completionCount, 9);
  // The session is a local variable, so the context must let go of its address before the test
  // returns. The services are taken back at the same point, because the hook belongs to this test
  // alone.
  context_.session = nullptr;
  qvecSetServices(nullptr);
}

// Times, timestamps and intervals as text; texts that are not numbers.
TEST_F(EvaluateTest, CastTextsOfTimesAndIntervals) {
  // A TIME is written with a leading sign, so 23:59:58 takes nine characters and just fills
  // CHAR(9). A day interval is written in seconds: three days are 3 * 86400 = 259200. Dropping the
  // zone converts to UTC, so 04:05:06+02:00 becomes 02:05:06. A CIRCA range that ends on the last
  // day of a month is written with the month alone, which is why 2000-02-29 comes back as 2000-02.
  const Case cases[] = {
      {"CAST(TIME '23:59:58' AS CHAR(9))", "'+23:59:58'", {}},
      {"CAST(TIME '04:05:06+02:00' AS VARCHAR(20))", "'+04:05:06+02:00'", {}},
      {"CAST(TIMESTAMP '2001-02-03 04:05:06' AS VARCHAR(30))", "'2001-02-03 04:05:06'", {}},
      {"CAST(TIMESTAMP '1999-12-31 23:00:00-01:30' AS VARCHAR(30))", "'1999-12-31 23:00:00-01:30'", {}},
      // Whole seconds, rounded down: a fraction never carries into the next day.
      {"CAST(TIMESTAMP '2024-12-31 23:59:59.5' AS VARCHAR(30))", "'2024-12-31 23:59:59'", {}},
      {"CAST(TIMESTAMP '2023-12-31 23:59:59.5' AS VARCHAR(30))", "'2023-12-31 23:59:59'", {}},
      {"CAST(TIMESTAMP '1969-12-31 23:59:59.75' AS VARCHAR(30))", "'1969-12-31 23:59:59'", {}},
      {"CAST(TIME '23:59:59.5' AS VARCHAR(20))", "'+23:59:59'", {}},
      {"CAST(INTERVAL '14' MONTH AS VARCHAR(5))", "'14'", {}},
      {"CAST(INTERVAL '14' MONTH AS CHAR(4))", "'14  '", {}},
      {"CAST(INTERVAL '03' DAY AS VARCHAR(9))", "'259200'", {}},  // seconds
      {"CAST(INTERVAL '123456' MONTH(6) AS VARCHAR(3))", "NULL", {QVERR_STRING_TRUNCATED}},
      // Between dates and times, in the value's own zone (the session's is UTC here).
      {"CAST(CAST(TIMESTAMP '2001-02-03 04:05:06' AS DATE) AS VARCHAR(10))", "'2001-02-03'", {}},
      {"CAST(CAST(TIMESTAMP '2001-02-03 23:30:00-02:00' AS DATE) AS VARCHAR(10))", "'2001-02-03'", {}},
      {"CAST(CAST(TIMESTAMP '2001-02-03 04:05:06+02:00' AS TIME WITH TIME ZONE) AS VARCHAR(20))",
       "'+04:05:06+02:00'", {}},
      {"CAST(CAST(TIMESTAMP '2001-02-03 04:05:06' AS TIME) AS VARCHAR(9))", "'+04:05:06'", {}},
      {"CAST(CAST(DATE '2001-02-03' AS TIMESTAMP) AS VARCHAR(19))", "'2001-02-03 00:00:00'", {}},
      {"CAST(CAST(TIMESTAMP '2001-02-03 04:05:06+02:00' AS TIMESTAMP) AS VARCHAR(30))", "'2001-02-03 02:05:06'", {}},
      {"CAST(CIRCA '2000' AS VARCHAR(20))", "'2000'", {}},
      {"CAST(CIRCA '2000-03' TO '2000-05' AS VARCHAR(20))", "'2000-03 TO 2000-05'", {}},
      {"CAST(CIRCA '2000-03-05' AS VARCHAR(20))", "'2000-03-05'", {}},
      {"CAST(CIRCA '2000-01' AS VARCHAR(20))", "'2000-01'", {}},
      {"CAST(CIRCA '1999-12' TO '2000' AS VARCHAR(20))", "'1999-12 TO 2000'", {}},
      {"CAST(CIRCA '2000-02-10' TO '2000-02-29' AS VARCHAR(30))", "'2000-02-10 TO 2000-02'", {}},
      {"CAST(CAST(DATE '2000-03-05' AS CIRCA DATE) AS VARCHAR(20))", "'2000-03-05'", {}},
      {"CAST(14 AS INTERVAL MONTH(3))", "14", {}},
      {"CAST('14' AS INTERVAL MONTH(3))", "NULL", {QVERR_DATETIME_VALUE}},
      {"CAST(CAST(90 AS INTERVAL SECOND) AS VARCHAR(5))", "'90'", {}},
      {"CAST('abc' AS INT)", "NULL", {QVERR_DATETIME_VALUE}},
      {"CAST(' ' AS NUMERIC(5,2))", "NULL", {QVERR_DATETIME_VALUE}},
      {"CAST(' 12.5 ' AS NUMERIC(5,2))", "12.50", {}},
  };
  expectCases({std::begin(cases), std::end(cases)});
}

// The nodes are built by hand so that the result type can be chosen freely: the type, not the
// operands, decides how much of a quotient is kept. 7 / 2 is 3 as INTEGER and 3.5 with scale 1.
// With scale 0 it is 3 again and not 4, so the surplus digits are cut off rather than rounded.
TEST_F(EvaluateTest, TypedDivisionAndIntervals) {
  const struct {
    IL2Atom* type;
    const char* expected;
  } cases[] = {
      {integerType(QVTypeInteger), "3"},
      {numericType(5, 1), "3.5"},
      {numericType(5, 0), "3"},
  };
  for (const auto& c : cases) {
    IL2Atom* node = il2Make3(&context_, IL2KindDivide, c.type, literal("7"), literal("2"));
    EXPECT_EQ(show(eval(node)), c.expected);
  }
  IL2Atom* months = type(QVTypeYearMonthInterval, 2, QVFieldYear, QVFieldMonth, 0);
  // A year-month interval counts in months: one year and two months are 1 * 12 + 2 = 14, and
  // doubling gives the 28 expected below.
  IL2Atom* fourteen = il2Make3(&context_, IL2KindYearMonthIntervalFields, months, 1, 2);
  EXPECT_EQ(show(eval(il2Make3(&context_, IL2KindIntervalMultiply, months, fourteen, literal("2")))), "28");
  IL2Atom* seconds = type(QVTypeDayTimeInterval, 2, QVFieldSecond, QVFieldSecond, 0);
  QVDecimal ninety{};
  qvdecFromInt(&ninety, 90);
  IL2Atom* interval = il2MakeValueNode(&context_, IL2KindExactLiteral, seconds, &ninety);
  // SECOND(2, 0): the quotient keeps whole seconds, as its type declares.
  EXPECT_EQ(show(eval(il2Make3(&context_, IL2KindIntervalDivide, seconds, interval, literal("4")))), "22");
}

TEST_F(EvaluateTest, AbsAndBitwiseAnd) {
  // An integer result is held in several forms at once, the four integer fields and the decimal. A
  // consumer may read whichever suits its type, so ABS has to bring them all to 5. A form left at
  // -5 would show up only in whatever reads that field.
  for (int code : {QVTypeTinyint, QVTypeSmallint, QVTypeInteger, QVTypeLongint}) {
    IL2Atom* t = integerType(code);
    QVExpr r = eval(il2Make2(&context_, IL2KindAbs, t, value("-5")));
    EXPECT_EQ(r.longValue, 5);
    EXPECT_EQ(r.ival, 5);
    EXPECT_EQ(r.sival, 5);
    EXPECT_EQ(r.tival, 5);
    int32_t n = 0;
    EXPECT_EQ(qvdecToInt(r.decimal, &n), 0);
    EXPECT_EQ(n, 5);
  }
  // A null operand makes the bitwise AND null, with no exception involved. For the other pair, 5
  // is 101 and 6 is 110 in binary, so the one bit they share gives 4.
  IL2Atom* t = integerType(QVTypeInteger);
  EXPECT_EQ(show(eval(il2Make3(&context_, IL2KindBitAnd, t, literal("5"), il2Make1(&context_, IL2KindNull, nullptr)))),
            "NULL");
  EXPECT_EQ(show(eval(il2Make3(&context_, IL2KindBitAnd, t, literal("5"), literal("6")))), "4");
}

TEST_F(EvaluateTest, BitStrings) {
  IL2Atom* varbit = type(QVTypeVarbit, 100, 0, 0, 0);
  QVExpr r = eval(il2Make3(&context_, IL2KindBitConcatenation, type(QVTypeBit, 5, 0, 0, 0), bits("101"), bits("11")));
  EXPECT_EQ(show(r), "B10111");
  // The length of a bit string counts its bytes, not its bits: five bits fit in one byte. The bit
  // count has to come from elsewhere, and the rendering above confirms that all five bits are
  // kept.
  EXPECT_EQ(r.length, 1u);
  // Positions start at 1, and a start before the string uses up part of the length. From 0 for 2
  // covers positions 0 and 1, of which only position 1 exists, hence B1. Text SUBSTRING differs:
  // there, from 0 for 3 still gives three characters. A start past the end gives an empty bit
  // string, and without a length the rest of the string is taken, so from 3 gives 110.
  const struct {
    const char* from;
    const char* length;
    const char* expected;
  } cases[] = {{"2", "2", "B01"}, {"0", "2", "B1"}, {"7", nullptr, "B"}, {"3", nullptr, "B110"}};
  for (const auto& c : cases) {
    IL2Atom* length = c.length ? literal(c.length) : nullptr;
    EXPECT_EQ(show(eval(il2Make4(&context_, IL2KindBitSubstring, varbit, bits("10110"), literal(c.from), length))),
              c.expected)
        << c.from;
  }
}

// Assignment to a column's type (qvexecConvertValue with the storing rules).
TEST_F(EvaluateTest, Assignment) {
  // Unlike a CAST, storing cuts 'abcd' to 'abc' for CHAR(3) and says so in the status, so a status
  // other than 0 does not imply a null target. Surplus blanks are cut with status 0. Values that
  // do not fit a number type do leave the target null. TINYINT runs from -127 to 127, so -128 is
  // already an overflow.
  const struct {
    const char* text;
    IL2Atom* type;
    const char* expected;
    int32_t status;
  } cases[] = {
      {"'abc  '", textType(QVTypeCharacter, 3), "'abc'", 0},
      {"'abcd'", textType(QVTypeCharacter, 3), "'abc'", QVERR_STRING_TRUNCATED},
      {"123.456", numericType(5, 2), "123.46", 0},
      {"1234.5", numericType(4, 1), "NULL", QVERR_OUT_OF_RANGE},
      {"300", integerType(QVTypeTinyint), "NULL", QVDecOverflow},
      {"-128", integerType(QVTypeTinyint), "NULL", QVDecOverflow},
      {"-127", integerType(QVTypeTinyint), "-127", 0},
      {"-9223372036854775808", integerType(QVTypeLongint), "-9223372036854775808", 0},
      {"-9223372036854775809", integerType(QVTypeLongint), "NULL", QVDecOverflow},
      {"B'1'", type(QVTypeBit, 3), "B1", QVERR_CHARACTER_TOO_LONG},  // too short for BIT(3)
      {"B'1011'", type(QVTypeBit, 3), "B101", QVERR_STRING_TRUNCATED},
  };
  for (const auto& c : cases) {
    QVExpr from = eval(value(c.text));
    QVExpr to;
    // The status comes back twice, as the return value and in the target's convStatus, and the two
    // must agree, since a caller may look at either one.
    EXPECT_EQ(qvexecConvertValue(&context_, &from, c.type, &to, 1), c.status) << c.text;
    EXPECT_EQ(to.convStatus, c.status) << c.text;
    EXPECT_EQ(show(to), c.expected) << c.text;
  }
  // A whole literal of 20 digits past LONGINT's range is a DECIMAL.
  QVExpr literal = eval(value("99999999999999999999"));
  EXPECT_EQ(show(literal), "99999999999999999999");
  EXPECT_TRUE(tuples_.empty());
  // NUMERIC's stored form holds four magnitude words: more is 230.
  QVExpr big = loaded(qviswNumericType(&context_, QVTypeDecimal, 38, 0));
  qvdecConvertFromString(&big.inlineDecimal, "99999999999999999999999999", nullptr);
  // The digits were parsed into this object's own inlineDecimal, so the pointer is aimed there by
  // hand before the conversion reads it. It refers to the variable big itself, which therefore has
  // to stay in place while the value is in use.
  big.decimal = &big.inlineDecimal;
  QVExpr to;
  EXPECT_EQ(qvexecConvertValue(&context_, &big, numericType(38, 0), &to, 1), QVERR_OUT_OF_RANGE);
}

// A TIME cast to a timestamp falls on the statement's date.
TEST_F(EvaluateTest, TimeToTimestampTakesTheStatementsDate) {
  // The statement's clock counts seconds from the start of 2001. Thirty-three days after January 1
  // is February 3, because January has 31 days. The extra hour must not show in the results: the
  // date comes from the clock, the time of day entirely from the TIME value.
  context_.stmtSeconds = 86400 * 33 + 3600;  // 2001-02-03 01:00 UTC
  expectCases({{"CAST(CAST(TIME '04:05:06' AS TIMESTAMP) AS VARCHAR(30))", "'2001-02-03 04:05:06'", {}},
               {"CAST(CAST(TIME '04:05:06+02:00' AS TIMESTAMP WITH TIME ZONE) AS VARCHAR(30))",
                "'2001-02-03 04:05:06+02:00'", {}}});
  context_.stmtSeconds = 0;
}

// ANY TYPE keeps the actual type; it goes on only where that type may.
TEST_F(EvaluateTest, AnyTypeCarriesItsActualType) {
  // The rule is directional and strict about close relatives: INTEGER may go to a primary key but
  // SMALLINT may not, and a TIME does not become a zoned one. A failing pair is reported by its
  // actual type alone, so look up the row by that code.
  const struct {
    int32_t actual, target, assignable;
  } pairs[] = {
      {QVTypeCharacter, QVTypeBlob, 1}, {QVTypeBit, QVTypeInteger, 0},      {QVTypeInteger, QVTypePrimaryKey, 1},
      {QVTypeSmallint, QVTypePrimaryKey, 0}, {QVTypeDate, QVTypeCircaDate, 1}, {QVTypeTime, QVTypeTimeTZ, 0},
      {QVTypeCircaDate, QVTypeTimestamp, 1}, {QVTypeDayTimeInterval, QVTypeYearMonthInterval, 1},
  };
  for (const auto& p : pairs) EXPECT_EQ(qvexecIsAssignable(p.actual, p.target), p.assignable) << p.actual;
  QVExpr any = eval(value("CAST(B'101' AS ANY TYPE)"));
  ASSERT_FALSE(any.isNull);
  EXPECT_EQ(qvexecTypeCode(&any), QVTypeAny);
  EXPECT_EQ(any.anyActualType, QVTypeBit);
  // The type's parameters travel with the value too: three is the bit length of B'101'. A
  // conversion out of ANY TYPE therefore knows the full source type without the original
  // expression.
  EXPECT_EQ(any.anyActualParams, 3u);
  QVExpr to;
  EXPECT_EQ(qvexecConvertValue(&context_, &any, type(QVTypeVarbit, 5), &to, 0), 0);
  EXPECT_EQ(show(to), "B101");
  // The pair table above refuses BIT to INTEGER, and the conversion must follow it: it returns
  // status 5 and leaves the target null instead of reading the bits as a number.
  EXPECT_EQ(qvexecConvertValue(&context_, &any, integerType(QVTypeInteger), &to, 1), 5);
  EXPECT_TRUE(to.isNull);
  any = eval(value("CAST(42 AS ANY TYPE)"));
  EXPECT_EQ(qvexecConvertValue(&context_, &any, integerType(QVTypeSmallint), &to, 1), 0);
  EXPECT_EQ(show(to), "42");
}

TEST_F(EvaluateTest, ComparisonsOfLoadedValues) {
  // Fills the forms of an integer that these comparisons need, without going through the checker.
  // The decimal is built from two halves of the 64-bit value, a signed high word and an unsigned
  // low word: 70000 gives 0 and 70000. The low word must be unsigned, or a set top bit would turn
  // it negative.
  auto integer = [&](int code, int64_t n) {
    QVExpr v = loaded(integerType(code));
    v.longValue = n;
    v.ival = static_cast<int32_t>(n);
    qvdecFromLongLong(&v.inlineDecimal, static_cast<int32_t>(n >> 32), static_cast<uint32_t>(n));
    return param(v);
  };
  auto numeric = [&](const char* text) {
    QVExpr v = loaded(numericType(10, 2));
    qvdecConvertFromString(&v.inlineDecimal, text, nullptr);
    return param(v);
  };
  auto blob = [&](const char* bytes) { return param(largeObject(QVTypeBlob, bytes)); };
  // The order matters: the actual type is read from the evaluated value before its type code is
  // overwritten with ANY. Done the other way round, the value would claim ANY as its own actual
  // type and the comparison could not tell numbers from texts.
  auto any = [&](IL2Atom* inner) {
    QVExpr v = eval(inner);
    v.anyActualType = static_cast<uint8_t>(qvexecTypeCode(&v));
    qvexecSetTypeCode(&v, QVTypeAny);
    return param(v);
  };
  // A circa date is a range, held as its low end in inlineCirca[0] and its high end in
  // inlineCirca[1]. The decimals are copied by value, so the range does not depend on the two
  // temporaries once the lambda returns.
  auto circa = [&]() {
    QVExpr v = loaded(type(QVTypeCircaDate));
    QVExpr low = eval(value("DATE '2000-01-01'")), high = eval(value("DATE '2000-12-31'"));
    v.inlineCirca[0] = *low.decimal;
    v.inlineCirca[1] = *high.decimal;
    return param(v);
  };
  // The circa operand covers the whole year 2000. A date inside the range counts as equal, so <
  // and > are FALSE while <= and >= are TRUE; 2001-01-01 lies past the high end, so < holds. BLOBs
  // compare byte by byte and a prefix is the smaller one, which makes "b" greater than the longer
  // "abc". ANY values of unlike types, a number and a text, compare as UNKNOWN.
  const struct {
    int kind;
    int op;
    IL2Atom* left;
    IL2Atom* right;
    const char* expected;
  } cases[] = {
      {IL2KindNumericComparison, IL2OpLess, integer(QVTypeInteger, 70000), integer(QVTypeSmallint, 7), "FALSE"},
      {IL2KindNumericComparison, IL2OpEqual, integer(QVTypeInteger, 7), integer(QVTypeSmallint, 7), "TRUE"},
      {IL2KindNumericComparison, IL2OpEqual, numeric("7.00"), integer(QVTypeInteger, 7), "TRUE"},
      {IL2KindNumericComparison, IL2OpLess, numeric("6.99"), integer(QVTypeInteger, 7), "TRUE"},
      {IL2KindComparison, IL2OpLess, blob("ab"), blob("abc"), "TRUE"},
      {IL2KindComparison, IL2OpGreater, blob("b"), blob("abc"), "TRUE"},
      {IL2KindAnyTypeComparison, IL2OpLess, any(value("1.5")), any(value("2.5")), "TRUE"},
      {IL2KindAnyTypeComparison, IL2OpLess, any(value("1")), any(value("'a'")), "UNKNOWN"},
      {IL2KindCircaDateComparison, IL2OpEqual, circa(), value("DATE '2000-06-15'"), "TRUE"},
      {IL2KindCircaDateComparison, IL2OpLess, circa(), value("DATE '2000-06-15'"), "FALSE"},
      {IL2KindCircaDateComparison, IL2OpLessOrEqual, circa(), value("DATE '2000-06-15'"), "TRUE"},
      {IL2KindCircaDateComparison, IL2OpGreater, circa(), value("DATE '2000-06-15'"), "FALSE"},
      {IL2KindCircaDateComparison, IL2OpGreaterOrEqual, circa(), value("DATE '2000-06-15'"), "TRUE"},
      {IL2KindCircaDateComparison, IL2OpLess, circa(), value("DATE '2001-01-01'"), "TRUE"},
  };
  for (const auto& c : cases) {
    QVExpr r = eval(comparison(c.kind, c.op, c.left, c.right));
    EXPECT_EQ(show(r), c.expected) << c.kind << " " << c.op;
  }
}

// A DATE becomes a zoned timestamp at the session zone's midnight, with
// that zone's offset on that date.
TEST_F(EvaluateTest, DateToZonedTimestampTakesTheSessionOffset) {
  const QVExecServices* before = qvecServices();
  // The copy keeps the hooks in force and replaces one of them. It is a local variable, so the
  // former table has to be put back before the test returns, or the evaluator would be left with a
  // dangling pointer.
  QVExecServices services = *before;
  services.qvsesZoneDisplacement = [](void*, int64_t unixSeconds) {
    return unixSeconds < 1000000000 ? int32_t{3600} : int32_t{-7200};  // before and after 2001-09-09
  };
  qvecSetServices(&services);
  // Local midnight minus the offset gives the UTC moment. With +3600 seconds, midnight of
  // 2001-01-02 is 23:00 on the day before; with -7200 it is 02:00 on the same day. A negative
  // offset is stored as its magnitude with a separate sign bit, hence the sign bit combined with
  // 7200 rather than a negative number.
  const struct {
    const char* date;
    const char* utc;
    uint32_t zoneBits;
  } cases[] = {
      {"2001-01-02", "2001-01-01 23:00:00", 3600},
      {"2002-01-02", "2002-01-02 02:00:00", QVDecDisplacementSignBit | 7200},
  };
  for (const auto& c : cases) {
    QVExpr r = eval(value(std::string("CAST(DATE '") + c.date + "' AS TIMESTAMP WITH TIME ZONE)"));
    EXPECT_FALSE(r.isNull) << c.date;
    // A failed case moves on to the next one instead of leaving the test, so the services are
    // still put back at the end. An ASSERT here would return early and skip that.
    if (r.isNull) continue;
    QVExpr expected = eval(value(std::string("TIMESTAMP '") + c.utc + "'"));
    // The expected value is a timestamp without a zone, so this comparison checks the UTC moment
    // alone. The zone is kept apart in the flags and has a check of its own.
    EXPECT_EQ(qvdecCompare(r.decimal, expected.decimal), 0) << c.date;
    EXPECT_EQ(r.decimal->flags & QVDecZoneBits, c.zoneBits) << c.date;
  }
  qvecSetServices(before);
}

// Each integer type with its smallest and largest value.
const struct {
  int code;
  int64_t low, high;
} kIntegerTypes[] = {{QVTypeTinyint, -127, 127},
                     {QVTypeSmallint, INT16_MIN, INT16_MAX},
                     {QVTypeInteger, INT32_MIN, INT32_MAX},
                     {QVTypeLongint, INT64_MIN, INT64_MAX}};

// Every pair of extremes of each integer type through + - * / %: a result
// or exception 230, never a trap (this test runs under UBSan).
TEST_F(EvaluateTest, IntegerExtremesNeverTrap) {
  for (const auto& t : kIntegerTypes) {
    IL2Atom* type = integerType(t.code);
    // Operands as a row would give them (a routine parameter's record), so
    // the smallest LONGINT is there too.
    auto constant = [&](int64_t n) {
      // The node built below stores the address of this record, not a copy, so operands_ must not
      // move its elements when later operands are added, and must keep them until the node has
      // been evaluated.
      QVExpr& v = operands_.emplace_back();
      qvexecClearValue(&v);
      // Operands are typed LONGINT whatever type is under test, while the operator node carries
      // the tested type. The range check must therefore follow the type of the result: 127 + 127
      // is harmless as LONGINT but has to fail as TINYINT.
      IL2Atom* longType = qviswNumericType(&context_, QVTypeLongint, 63, 0);
      qvexecSetType(&v, longType);
      v.isLoaded = 1;
      v.longValue = n;
      qvdecFromLongLong(&v.inlineDecimal, static_cast<int32_t>(n >> 32), static_cast<uint32_t>(n));
      IL2Atom* node = il2MakeSevenSlot(&context_, 292, longType, nullptr, nullptr, nullptr, nullptr, nullptr);
      il2SetSlot(node, IL2ColumnSlotTableInterface, &v);
      return node;
    };
    // The set is chosen for the pairs that hurt: the lowest value divided by -1 exceeds the
    // highest by one, and on common processors both that division and its remainder trap for 32
    // and 64 bits. Zero covers division by zero, and 1 and -1 push sums and differences just over
    // either end.
    for (int64_t a : {t.low, t.high, int64_t{-1}, int64_t{0}, int64_t{1}}) {
      for (int64_t b : {t.low, t.high, int64_t{-1}, int64_t{0}, int64_t{1}}) {
        for (int kind : {IL2KindAdd, IL2KindSubtract, IL2KindMultiply, IL2KindDivide, IL2KindModulo}) {
          QVExpr r = eval(il2Make3(&context_, kind, type, constant(a), constant(b)));
          // A null result must name its cause, and division by zero is accepted as the cause only
          // when the divisor really is 0. The continue also protects the reference arithmetic
          // below, which divides by y and relies on a zero divisor having come back as null.
          if (r.isNull) {
            EXPECT_TRUE(r.convStatus == QVERR_OUT_OF_RANGE || (b == 0 && r.convStatus == QVERR_DIVISION_BY_ZERO))
                << kind << " " << a << " " << b;
            continue;
          }
          // The reference is computed in 128 bits, where nothing here can overflow: the largest
          // product, the lowest LONGINT squared, is 2 to the power 126.
          __int128 x = a, y = b, expected;
          if (kind == IL2KindAdd) expected = x + y;
          else if (kind == IL2KindSubtract) expected = x - y;
          else if (kind == IL2KindMultiply) expected = x * y;
          else if (kind == IL2KindDivide) expected = x / y;
          else expected = x % y;
          EXPECT_EQ(static_cast<__int128>(r.longValue), expected) << kind << " " << a << " " << b;
          // Matching the exact result is not enough. For TINYINT, 127 + 127 = 254 would equal the
          // reference and still lie outside the type, so the bounds are checked separately.
          EXPECT_GE(r.longValue, t.low);
          EXPECT_LE(r.longValue, t.high);
        }
      }
    }
  }
}

TEST_F(EvaluateTest, Strings) {
  IL2Atom* text = qviswTextType(&context_, 100);
  IL2Atom* intType = integerType(QVTypeInteger);
  IL2Atom* none = nullptr;
  auto substring = [&](const char* s, IL2Atom* from, IL2Atom* length) {
    return eval(il2Make4(&context_, IL2KindSubstring, text, literal(s), from, length));
  };
  // Positions and lengths count characters, not bytes: in '\xC3\xA9tude' the first letter takes
  // two bytes, yet from 2 for 2 gives 'tu'. A start of 0 acts like 1 and keeps the full length. A
  // length of 0 gives an empty text even with a start of -1, and a null start makes the result
  // null without an exception.
  const struct {
    const char* string;
    const char* from;
    const char* length;
    const char* expected;
    std::vector<int> exceptions;
  } cases[] = {
      {"'hello'", "2", "3", "'ell'", {}},
      {"'hello'", "9", nullptr, "''", {}},
      {"'hello'", "0", "3", "'hel'", {}},
      // A negative start is refused with a length and lies past the text without one.
      {"'hello'", "-5", "2", "NULL", {QVERR_OUT_OF_RANGE}},
      {"'hello'", "-1", "0", "''", {}},
      {"'hello'", "-1", nullptr, "''", {}},
      {"'hello'", "2", "-1", "NULL", {QVERR_SUBSTRING_LENGTH}},
      {"'hello'", "NULL", "1", "NULL", {}},
      {"'\xC3\xA9tude'", "2", "2", "'tu'", {}},
      {"'h\xC3\xA9llo'", "2", "1", "'\xC3\xA9'", {}},
      {"'hello'", "2", nullptr, "'ello'", {}},
  };
  for (const auto& c : cases) {
    QVExpr r = substring(c.string, literal(c.from), c.length ? literal(c.length) : none);
    EXPECT_EQ(show(r), c.expected) << c.string << " " << c.from;
    EXPECT_EQ(numbers(tuples_), c.exceptions) << c.string << " " << c.from;
  }
  // An empty text is found at position 1, a missing one gives 0, and otherwise the first
  // occurrence counts, so 'bc' in 'abcbc' is at 2. Positions count characters, which puts 'c' at 3
  // although it is the fourth byte. That literal is written in two pieces because a hex escape
  // takes in every hex digit that follows, and b and c would be read as part of it.
  const struct {
    const char* sub;
    const char* string;
    const char* expected;
  } positions[] = {{"''", "'abc'", "1"}, {"'c'", "''", "0"}, {"'bc'", "'abcbc'", "2"},
                   {"'c'", "'\xC3\xA9" "bc'", "3"}};
  for (const auto& p : positions)
    EXPECT_EQ(show(eval(il2Make3(&context_, IL2KindPosition, intType, literal(p.sub), literal(p.string)))),
              p.expected)
        << p.sub << " " << p.string;
  // The first field selects the side: 0 trims the front, 1 the end and 2 both. Without a
  // character, blanks are removed. A trim text of two characters reports an exception, yet the
  // value is not null: 'xxa' still comes back as 'a'.
  const struct {
    int how;
    const char* character;
    const char* source;
    const char* expected;
    std::vector<int> exceptions;
  } trims[] = {
      {2, nullptr, "'  a  '", "'a'", {}},
      {0, "'x'", "'xxa'", "'a'", {}},
      {1, "'x'", "'axx'", "'a'", {}},
      {2, "'xy'", "'xxa'", "'a'", {QVERR_TRIM_CHARACTER}},
  };
  for (const auto& t : trims) {
    IL2Atom* character = t.character ? literal(t.character) : none;
    QVExpr r = eval(il2Make4(&context_, IL2KindTrim, text, t.how, character, literal(t.source)));
    EXPECT_EQ(show(r), t.expected) << t.source;
    EXPECT_EQ(numbers(tuples_), t.exceptions) << t.source;
  }
  // After an earlier exception in the statement a concatenation is null.
  IL2Atom* concatenation = value("'a' || 'b'");
  // The expression was built before the count is raised, and the evaluator is called directly
  // rather than through eval. Nothing then stands between setting the count and the evaluation
  // that has to see it.
  context_.exceptionCount = 1;
  QVExpr r;
  qvexecEvaluateExpression(&context_, concatenation, &r);
  EXPECT_TRUE(r.isNull);
}

TEST_F(EvaluateTest, Comparisons) {
  // A row IS NULL only if all its columns are, and IS NOT NULL only if none is, so a mixed row
  // fails both tests. Rows are ordered by the first pair that differs: (1, NULL) < (2, 0) is
  // settled before the null is reached, but (1, NULL) < (1, 5) depends on it and is UNKNOWN.
  // Equality is FALSE as soon as one pair differs, null or not. The two zoned timestamps are both
  // 08:00 UTC.
  const Case cases[] = {
      {"1 < 2", "TRUE", {}},
      {"CAST(' 2001-02-03 ' AS DATE) = DATE '2001-02-03'", "TRUE", {}},
      {"1.5 = 1.50", "TRUE", {}},
      {"100000 > 2", "TRUE", {}},
      {"'abc' < 'abd'", "TRUE", {}},
      {"'a' LIKE 'a%'", "TRUE", {}},
      {"'a%' LIKE 'a!%' ESCAPE '!'", "TRUE", {}},
      {"'ab' LIKE 'a!b' ESCAPE '!'", "UNKNOWN", {QVERR_LIKE_PATTERN}},
      {"'ab' LIKE 'ab' ESCAPE 'ab'", "UNKNOWN", {QVERR_LIKE_ESCAPE}},
      {"'ab' NOT LIKE 'a_'", "FALSE", {}},
      {"DATE '2000-06-15' < DATE '2000-06-16'", "TRUE", {}},
      {"TIMESTAMP '2001-01-01 10:00:00+02:00' = TIMESTAMP '2001-01-01 09:00:00+01:00'", "TRUE", {}},
      {"TRUE <> FALSE", "TRUE", {}},
      {"CAST(NULL AS INT) = 1", "UNKNOWN", {}},
      {"(CAST(NULL AS INT), 1) IS NULL", "FALSE", {}},
      {"(CAST(NULL AS INT), 1) IS NOT NULL", "FALSE", {}},
      {"(CAST(NULL AS INT), CAST(NULL AS INT)) IS NULL", "TRUE", {}},
      {"(1, 9) < (2, 0)", "TRUE", {}},
      {"(2, 0) > (1, 9)", "TRUE", {}},
      {"(1, 2) < (1, 3)", "TRUE", {}},
      {"(1, 2) < (1, 2)", "FALSE", {}},
      {"(1, 2) <= (1, 2)", "TRUE", {}},
      {"(1, NULL) < (2, 0)", "TRUE", {}},
      {"(1, NULL) < (1, 5)", "UNKNOWN", {}},
      {"(1, 2) = (1, NULL)", "UNKNOWN", {}},
      {"(1, 2) = (2, NULL)", "FALSE", {}},
      {"(1, 2) <> (2, NULL)", "TRUE", {}},
  };
  for (const Case& c : cases) {
    IL2Atom* node = condition(c.text);
    // Checking and evaluation report into the same list. It has to be empty at this point, or a
    // complaint from the checker would be taken for a result of the evaluation.
    ASSERT_EQ(numbers(tuples_), std::vector<int>{}) << c.text;
    QVExpr r = eval(node);
    // An UNKNOWN comparison comes back as a null truth value, so null is given its own name here
    // before the comparison with the expected text.
    EXPECT_EQ(r.isNull ? "UNKNOWN" : show(r), c.expected) << c.text;
    EXPECT_EQ(numbers(tuples_), c.reported) << c.text;
  }
}

// Kinds without a handler: exception 123, a value that is not null, FALSE.
TEST_F(EvaluateTest, KindsWithoutHandlerAnswer123) {
  // The casts give the list one element type; enumerators mixed with a plain int would leave the
  // loop nothing to deduce.
  for (int kind : {int(IL2KindOverlaps), int(IL2KindInValueList), 400}) {
    QVExpr r = eval(il2Make0(&context_, kind));
    EXPECT_FALSE(r.isNull);
    EXPECT_EQ(r.truth, QVTruthFalse);
    EXPECT_EQ(r.convStatus, QVERR_NOT_EVALUABLE);
    EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_NOT_EVALUABLE});
  }
}

// MATCH decided by its null columns alone; where the rows of its subquery
// decide (EvalSubqueriesTest), a node without a subquery is UNKNOWN.
TEST_F(EvaluateTest, MatchByNullColumns) {
  // The row tested is (first, 1). With a null in it, simple MATCH is TRUE at once and FULL is
  // FALSE, because FULL allows nulls only in every column together. PARTIAL cannot be settled
  // without comparing rows, and neither can a row free of nulls, so both stay UNKNOWN.
  const struct {
    int32_t kind;  // -1 simple, 1 PARTIAL, 2 FULL
    const char* first;
    const char* expected;
  } cases[] = {{2, "CAST(NULL AS INT)", "FALSE"},
               {-1, "CAST(NULL AS INT)", "TRUE"},
               {1, "CAST(NULL AS INT)", "UNKNOWN"},
               {1, "2", "UNKNOWN"}};
  for (const auto& c : cases) {
    IL2Atom* row = il2MakeList(&context_, 2);
    il2SetListItem(row, 0, value(c.first));
    il2SetListItem(row, 1, value("1"));
    // Of the seven slots only the type, degree, row and match kind are filled, and no subquery is
    // attached. The degree must equal the number of items in the row list, two here.
    IL2Atom* match = il2MakeN(&context_, IL2KindMatch, 7);
    il2SetSlot(match, IL2SlotType, qviswBooleanType(&context_));
    il2SetSlot(match, IL2MatchSlotDegree, 2);
    il2SetSlot(match, IL2MatchSlotRow, row);
    il2SetSlot(match, IL2MatchSlotMatchKind, c.kind);
    QVExpr r = eval(match);
    EXPECT_EQ(show(r), c.expected) << c.kind;
    EXPECT_EQ(numbers(tuples_), std::vector<int>{}) << c.kind;
  }
}

// A predicate list stops at the first item that is not TRUE; an empty one
// is TRUE. OR lists and simple CASE.
TEST_F(EvaluateTest, ListsAndCases) {
  EXPECT_EQ(eval(il2MakeList(&context_, 0)).truth, QVTruthTrue);
  IL2Atom* list = il2MakeList(&context_, 3);
  il2SetListItem(list, 0, condition("1 = 1"));
  il2SetListItem(list, 1, condition("1 = CAST(NULL AS INT)"));
  il2SetListItem(list, 2, il2Make0(&context_, IL2KindOverlaps));  // 123 if it ran
  QVExpr r = eval(list);
  EXPECT_EQ(qvexecTruthOf(&r), QVTruthUnknown);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{});
  // An OR list may stop at TRUE but not at UNKNOWN: in the first case the second item is UNKNOWN
  // and the third still makes the whole TRUE. UNKNOWN remains only when no item is TRUE, and FALSE
  // needs every item to be FALSE.
  const Case cases[] = {
      {"1 = 2 OR 1 = CAST(NULL AS INT) OR 2 = 2", "TRUE", {}},
      {"1 = 2 OR 1 = CAST(NULL AS INT) OR 2 = 3", "UNKNOWN", {}},
      {"1 = 2 OR 3 = 4 OR 2 = 3", "FALSE", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(truthOf(c.text), c.expected) << c.text;
  // Without a loaded collation table texts compare by the identifier rule,
  // which ignores letter case. The table is process-wide: a suite that ran
  // before in this process may have loaded it.
  if (qvcolmCount() == 0) {
    EXPECT_EQ(valueOf("NULLIF('a', 'A')"), "NULL");
    EXPECT_EQ(truthOf("'abc' = 'ABC'"), "TRUE");
  }
  EXPECT_EQ(valueOf("CASE 2 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END"), "'b'");
  EXPECT_EQ(valueOf("CASE 3 WHEN 1 THEN 'a' ELSE 'z' END"), "'z'");
  EXPECT_EQ(valueOf("CASE 3 WHEN 1 THEN 'a' END"), "NULL");
  EXPECT_EQ(valueOf("CASE WHEN 1 = 1 THEN 2 ELSE 2.5 END"), "2.0");  // in the common type
  // Numbers match by value, not after a conversion to the operand's type.
  EXPECT_EQ(valueOf("CASE 7 WHEN 7.4 THEN 'a' WHEN 7.0 THEN 'b' END"), "'b'");
  EXPECT_EQ(valueOf("CASE 2.5 WHEN 2.5004 THEN 'a' ELSE 'z' END"), "'z'");
  EXPECT_EQ(valueOf("CASE 1 WHEN 70000 THEN 'a' WHEN 1 THEN 'b' END"), "'b'");
  EXPECT_EQ(numbers(tuples_), std::vector<int>{});
}

// AND, OR, NOT and IS over TRUE, FALSE, UNKNOWN and a null BOOLEAN column,
// against SQL's tables.
TEST_F(EvaluateTest, TruthTable) {
  // The parser has no UNKNOWN literal: a comparison with NULL stands for it.
  const char* operands[] = {"TRUE", "FALSE", "(1 = NULL)", "FLAG"};
  // Maps an operand to its index in the tables: 0 for FALSE, 1 for TRUE, and 2 for the rest, so
  // the null FLAG column and the comparison with NULL both count as UNKNOWN. The order must match
  // names and the rows and columns of both tables.
  auto truthOfName = [](const char* name) {
    return std::string(name) == "TRUE" ? 1 : std::string(name) == "FALSE" ? 0 : 2;
  };
  const char* names[] = {"FALSE", "TRUE", "UNKNOWN"};
  // The row is the left operand and the column the right one. FALSE AND UNKNOWN is andTable[0][2]
  // = 0, since FALSE settles an AND, and TRUE OR UNKNOWN is orTable[1][2] = 1, since TRUE settles
  // an OR.
  const int andTable[3][3] = {{0, 0, 0}, {0, 1, 2}, {0, 2, 2}};
  const int orTable[3][3] = {{0, 1, 2}, {1, 1, 1}, {2, 1, 2}};
  // The conditions are put together as text, so the comparison standing for UNKNOWN needs its
  // parentheses: they keep it a single operand when NOT, IS, AND or OR is placed beside it.
  for (const char* a : operands) {
    const int x = truthOfName(a);
    EXPECT_EQ(truthOf(std::string("NOT ") + a), names[x == 2 ? 2 : 1 - x]) << a;
    // Unlike the other operators, an IS test answers TRUE or FALSE even for UNKNOWN, which is why
    // the expectation is a plain bool.
    const struct {
      const char* test;
      bool holds;
    } is[] = {{"IS TRUE", x == 1},      {"IS FALSE", x == 0},      {"IS UNKNOWN", x == 2},
              {"IS NOT TRUE", x != 1},  {"IS NOT FALSE", x != 0},  {"IS NOT UNKNOWN", x != 2}};
    for (const auto& t : is)
      EXPECT_EQ(truthOf(std::string(a) + " " + t.test), t.holds ? "TRUE" : "FALSE") << a << " " << t.test;
    for (const char* b : operands) {
      const int y = truthOfName(b);
      EXPECT_EQ(truthOf(std::string(a) + " AND " + b), names[andTable[x][y]]) << a << " AND " << b;
      EXPECT_EQ(truthOf(std::string(a) + " OR " + b), names[orTable[x][y]]) << a << " OR " << b;
    }
  }
}

// CAST to CLOB and BLOB writes a new large object of the transaction;
// large objects compare by what they hold, not by their references.
TEST_F(EvaluateTest, LargeObjectsAreWrittenAndCompareByContent) {
  // Bits are stored from the top of the byte, so 101 becomes 10100000, which is A0 in hex. The
  // INTEGER 5 becomes four bytes with the highest first. Its expected content is built with an
  // explicit length, because a plain C string would end at the first zero byte.
  const struct {
    const char* text;
    int32_t kind;
    std::string content;
  } casts[] = {
      {"CAST('abc' AS CLOB)", QVBlobKindClob, "abc"},
      {"CAST('' AS BLOB)", QVBlobKindBlob, ""},
      {"CAST(B'101' AS BLOB)", QVBlobKindBlob, "\xA0"},
      {"CAST(CAST(5 AS INT) AS BLOB)", QVBlobKindBlob, std::string("\0\0\0\5", 4)},  // as a row stores it
      {"CAST(CAST('xyz' AS CLOB) AS BLOB)", QVBlobKindBlob, "xyz"},
  };
  for (const auto& c : casts) {
    QVExpr r = eval(value(c.text));
    EXPECT_EQ(numbers(tuples_), std::vector<int>{}) << c.text;
    ASSERT_FALSE(r.isNull) << c.text;
    // The value of a large object is its reference: r.length is the size of that reference,
    // whatever the content. The length of the content has to be asked of the reference itself, as
    // done below.
    ASSERT_EQ(r.length, QVBlobRefSize) << c.text;
    QVTBlobRef reference{};
    memcpy(reference.bytes, r.stored, QVBlobRefSize);
    EXPECT_EQ(qvtBlobRefKind(&reference), uint32_t(c.kind)) << c.text;
    ASSERT_EQ(qvtBlobRefLength(&reference), c.content.size()) << c.text;
    // The caller owns the returned buffer and releases it with free. The pointer must not be null
    // even for the empty BLOB, where there is nothing to read, so null can be taken as failure.
    uint8_t* bytes = qvtReadBlob(context_.transaction, &reference);
    ASSERT_NE(bytes, nullptr) << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), c.content.size()), c.content) << c.text;
    free(bytes);
  }
  const Case values[] = {
      {"CAST(CAST('abc' AS CLOB) AS VARCHAR(10))", "'abc'", {}},
      {"CAST(CAST('abcd' AS CLOB) AS CHAR(2))", "'abcd'", {}},  // completion 312, the text whole
  };
  expectCases({std::begin(values), std::end(values)});
  // Two objects of the same content are equal whatever their references.
  const struct {
    int32_t code;
    std::string left;
    int op;
    std::string right;
    const char* expected;
  } comparisons[] = {
      {QVTypeBlob, "abc", IL2OpEqual, "abc", "TRUE"},
      {QVTypeBlob, "ab", IL2OpLess, "abc", "TRUE"},
      {QVTypeBlob, "b", IL2OpGreater, "abc", "TRUE"},
      {QVTypeBlob, "", IL2OpLess, "a", "TRUE"},
      {QVTypeBlob, std::string("a\0b", 3), IL2OpGreater, std::string("a\0a", 3), "TRUE"},
      {QVTypeClob, "abc", IL2OpNotEqual, "abd", "TRUE"},
      {QVTypeClob, std::string("ab\0zz", 5), IL2OpEqual, std::string("ab\0yy", 5), "TRUE"},  // a NUL ends the text
  };
  for (const auto& c : comparisons) {
    // Each side is created separately, so equal contents lie behind two objects. BLOBs are
    // compared through zero bytes: "a\0b" against "a\0a" is decided by the third byte. CLOBs end
    // at the zero byte, so what follows it in the last case is ignored.
    QVExpr r = eval(comparison(IL2KindComparison, c.op, param(largeObject(c.code, c.left)),
                               param(largeObject(c.code, c.right))));
    EXPECT_EQ(show(r), c.expected) << c.left << " " << c.op << " " << c.right;
    EXPECT_EQ(numbers(tuples_), std::vector<int>{});
  }
  // A reference to nothing cannot be read: 51, and the comparison goes on
  // as if equal.
  QVExpr stale = loaded(type(QVTypeBlob));
  memset(stale.inlineHandle, 0x7F, QVBlobRefSize);
  stale.stored = stale.inlineHandle;
  stale.length = QVBlobRefSize;
  QVExpr r = eval(comparison(IL2KindComparison, IL2OpEqual, param(stale), param(largeObject(QVTypeBlob, "a"))));
  EXPECT_EQ(show(r), "TRUE");
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_LARGE_OBJECT_UNREADABLE});
  // Without a transaction nothing can be written: 407.
  IL2Atom* cast = value("CAST('abc' AS CLOB)");
  QVTTransaction* transaction = context_.transaction;
  context_.transaction = nullptr;
  EXPECT_EQ(show(eval(cast)), "NULL");
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_BLOB_NOT_WRITTEN});
  context_.transaction = transaction;
}

// With error positions on, a value that does not fit its target is
// followed by a detail tuple naming the column (or "Conversion"), the type
// and the value.
TEST_F(EvaluateTest, DetailTuplesFollowConversionErrors) {
  // The first tuple is the error itself and the second, numbered 485, the detail, which appears
  // only when detailed is 1. Where no column is being assigned the detail says "Conversion", or
  // SUBSTRING for a start position that is out of range. A double quote inside the value is
  // escaped, because the detail is itself a quoted string.
  const struct {
    const char* text;
    IL2Atom* type;  // null: the text is evaluated, else assigned to the type
    const char* column;
    int detailed;
    std::vector<std::string> tuples;
  } cases[] = {
      {"CAST(1234.5 AS NUMERIC(4,1))", nullptr, nullptr, 1,
       {"(230, EC, \"\")", "(485, EC, \"Conversion, datatype=NUMERIC(4, 1), value=1234.5\")"}},
      {"CAST(1234.5 AS NUMERIC(4,1))", nullptr, nullptr, 0, {"(230, EC, \"\")"}},
      {"1234.5", numericType(4, 1), "PRICE", 1,
       {"(230, EC, \"\")", "(485, EC, \"PRICE, datatype=NUMERIC(4, 1), value=1234.5\")"}},
      {"300", integerType(QVTypeTinyint), nullptr, 1,
       {"(230, EC, \"\")", "(485, EC, \"Conversion, datatype=TINYINT, value=300\")"}},
      {"'ab\"cd'", textType(QVTypeCharacter, 3), "NAME", 1,
       {"(239, EC, \"\")", "(485, EC, \"NAME, datatype=CHARACTER(3), value='ab\\\"cd'\")"}},
      {"'abcd'", textType(QVTypeCharacter, 3), nullptr, 0, {"(239, EC, \"\")"}},
      {"SUBSTRING('abc' FROM 10000000000)", nullptr, nullptr, 1,
       {"(230, EC, \"\")", "(485, EC, \"SUBSTRING, datatype=DECIMAL(21, 0), value=10000000000\")"}},
  };
  for (const auto& c : cases) {
    IL2Atom* node = value(c.text);
    ASSERT_EQ(numbers(tuples_), std::vector<int>{}) << c.text;
    context_.detailedErrors = c.detailed;
    context_.assignedColumnName = c.column;
    // With a type, the text is evaluated first and the error arises in the assignment; without
    // one, it arises during the evaluation. The returned status is not looked at here, since only
    // the reported tuples are under test.
    if (c.type) {
      QVExpr from = eval(node);
      QVExpr to;
      qvexecConvertValue(&context_, &from, c.type, &to, 1);
    } else {
      eval(node);
    }
    EXPECT_EQ(tuples_, c.tuples) << c.text;
    clear();
  }
  context_.detailedErrors = 0;
  context_.assignedColumnName = nullptr;
}

// The integer path gives what the general path gives: values, nulls,
// exceptions and truth values, over the extremes of every integer type.
TEST_F(EvaluateTest, IntegerPathAgreesWithTheGeneralPath) {
  IL2Atom* boolean = qviswBooleanType(&context_);
  // Evaluates node both ways; the value, its text and the numbers reported
  // must be the same.
  auto agree = [&](IL2Atom* node, const std::string& what) {
    // The general path runs first and serves as the reference. The switch is left on the integer
    // path afterwards, also when a check below fails.
    qvevalSetIntegerPath(false);
    const QVExpr general = eval(node);
    // The list is copied because the second evaluation reports into the same one. The first result
    // is kept across that evaluation as well, so its decimal must still be readable when the two
    // are compared.
    const std::vector<std::string> generalTuples = tuples_;
    qvevalSetIntegerPath(true);
    const QVExpr integer = eval(node);
    EXPECT_EQ(show(integer), show(general)) << what;
    EXPECT_EQ(integer.convStatus, general.convStatus) << what;
    EXPECT_EQ(tuples_, generalTuples) << what;
    EXPECT_EQ(qvexecTypeCode(&integer), qvexecTypeCode(&general)) << what;
    // The narrower fields and the decimal are compared only for numbers that are not null. They
    // matter because a later consumer may read any of these forms, so equal text alone would not
    // prove the paths interchangeable.
    if (!general.isNull && qvexecTypeCode(&general) != QVTypeBoolean) {
      EXPECT_EQ(integer.ival, general.ival) << what;
      EXPECT_EQ(integer.sival, general.sival) << what;
      EXPECT_EQ(integer.tival, general.tival) << what;
      // A failed ASSERT inside the lambda leaves only the lambda, so the remaining nodes are still
      // compared.
      ASSERT_NE(integer.decimal, nullptr) << what;
      EXPECT_EQ(qvdecCompare(integer.decimal, general.decimal), 0) << what;
    }
  };
  for (const auto& t : kIntegerTypes) {
    IL2Atom* type = integerType(t.code);
    auto column = [&](int64_t n) {  // a row's value of the type
      QVExpr v = loaded(type);
      qvevalSetInteger(&v, n);
      return param(v);
    };
    IL2Atom* nullColumn = [&] {
      QVExpr v = loaded(type);
      v.isNull = 1;
      return param(v);
    }();
    // Next to the extremes stands low + 1, whose negation fits the type where that of low may not:
    // for SMALLINT -32767 becomes 32767, but 32768 is too large. The value 7 gives ordinary
    // quotients and remainders.
    const int64_t values[] = {t.low, t.low + 1, t.high, -1, 0, 1, 7};
    for (int64_t a : values) {
      for (int64_t b : values) {
        const std::string pair = std::to_string(t.code) + ": " + std::to_string(a) + ", " + std::to_string(b);
        for (int kind : {IL2KindAdd, IL2KindSubtract, IL2KindMultiply, IL2KindDivide, IL2KindModulo}) {
          IL2Atom* arithmetic = il2Make3(&context_, kind, type, column(a), column(b));
          agree(arithmetic, pair + " kind " + std::to_string(kind));
          // Nested: (a op b) * 2 + b and the same against a null.
          IL2Atom* nested = il2Make3(&context_, IL2KindAdd, type,
                                     il2Make3(&context_, IL2KindMultiply, type, arithmetic, literal("2")), column(b));
          agree(nested, pair + " nested " + std::to_string(kind));
          agree(il2Make3(&context_, kind, type, column(a), nullColumn), pair + " null " + std::to_string(kind));
        }
        agree(il2Make2(&context_, IL2KindNegate, type, column(a)), pair + " negate");
        // The loop counts from one operator code to another, so it depends on the codes between
        // IL2OpLess and IL2OpGreater being consecutive comparison operators.
        for (int op = IL2OpLess; op <= IL2OpGreater; op++) {
          IL2Atom* less = comparison(IL2KindNumericComparison, op, column(a), column(b));
          // The product may fail inside the comparison: for SMALLINT, 32767 * 32767 is far out of
          // range. Placed on the right of AND and OR below, it shows whether both paths evaluate
          // or skip the right side alike, because an operand run by one path alone would leave an
          // extra tuple.
          IL2Atom* overflow = comparison(IL2KindNumericComparison, op,
                                         il2Make3(&context_, IL2KindMultiply, type, column(a), column(b)), column(b));
          IL2Atom* unknown = comparison(IL2KindComparison, op, column(a), nullColumn);
          const std::string what = pair + " op " + std::to_string(op);
          agree(less, what);
          agree(overflow, what + " overflow");
          for (int logic : {IL2KindAnd, IL2KindOr}) {
            for (IL2Atom* right : {less, overflow, unknown}) {
              agree(il2Make3(&context_, logic, boolean, less, right), what + " logic " + std::to_string(logic));
              agree(il2Make3(&context_, logic, boolean, unknown, right), what + " unknown " + std::to_string(logic));
            }
          }
          agree(il2Make2(&context_, IL2KindNot, boolean, overflow), what + " not");
        }
      }
    }
  }
  // Literals of every integer type, and the decimal forms they come in.
  for (const char* text : {"1000 + 1", "-32768 - 1", "2147483647 + 1", "9223372036854775807 - 1",
                           "(7 * 3 + 1) / 2 < 100 AND NOT 5 <> 5", "120 + 7 = 127", "-(-9223372036854775807)"}) {
    // These texts go through the checker, so the node types are its choice and not the type under
    // test. No results are written down: it is enough that both paths agree, whether on a value or
    // on an exception.
    IL2Atom* node = value(text);
    ASSERT_EQ(numbers(tuples_), std::vector<int>{}) << text;
    agree(node, text);
  }
}

}  // namespace
