// Evaluation of dates, times and intervals, built-in functions, and the
// values of the session, the database and the current row.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EvalFixture.h"
#include "IL1Atom.h"
#include "QVDateSupport.h"
#include "QVGenerateSQL.h"
#include "QVEvalDateTime.h"
#include "QVEvalFunctions.h"
#include "QVExecuteContext.h"

namespace {

using qvchecktest::numbers;
using qvevaltest::EvaluateTest;

class EvalDateFunctionsTest : public EvaluateTest {
 protected:
  ~EvalDateFunctionsTest() override {
    qvexecSetEvalServices(nullptr);
    qvecSetServices(nullptr);
  }
  // Dates, times and timestamps as their literal text, anything else as
  // the evaluation tests show it.
  static std::string shown(const QVExpr& r) {
    const int32_t code = qvexecTypeCode(&r);
    if (r.isNull || code < QVTypeDate || code > QVTypeTimestampTZ) return show(r);
    char text[80];
    qvexecDateTimeLiteralText(r.decimal, code, qvexecTypeParam(&r, 1), text, sizeof text);
    return text;
  }
  struct Case {
    const char* text;
    const char* expected;
    std::vector<int> exceptions;
  };
  void expectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      IL2Atom* node = value(c.text);
      ASSERT_EQ(numbers(tuples_), std::vector<int>{}) << c.text;
      ASSERT_EQ(numbers(parseTuples_), std::vector<int>{}) << c.text;
      QVExpr r = eval(node);
      EXPECT_EQ(shown(r), c.expected) << c.text;
      EXPECT_EQ(numbers(tuples_), c.exceptions) << c.text;
    }
  }
};

TEST_F(EvalDateFunctionsTest, DateArithmetic) {
  expectCases({
      {"DATE '2001-01-31' + INTERVAL '01' MONTH", "DATE '2001-02-28'", {}},
      {"DATE '2004-01-31' + INTERVAL '01' MONTH", "DATE '2004-02-29'", {}},
      {"INTERVAL '01' MONTH + DATE '2004-01-31'", "DATE '2004-02-29'", {}},
      {"DATE '2004-02-29' + INTERVAL '01' YEAR", "DATE '2005-03-01'", {}},
      {"DATE '2004-02-29' - INTERVAL '01' YEAR", "DATE '2003-02-28'", {}},
      {"DATE '2004-02-29' + INTERVAL '04' YEAR", "DATE '2008-02-29'", {}},
      {"DATE '2001-12-31' + INTERVAL '02' DAY", "DATE '2002-01-02'", {}},
      {"DATE '2001-03-01' - INTERVAL '01' DAY", "DATE '2001-02-28'", {}},
      {"DATE '2001-03-31' - INTERVAL '13' MONTH", "DATE '2000-02-29'", {}},
      {"DATE '9999-12-31' + INTERVAL '01' DAY", "NULL", {QVERR_DATE_RANGE}},
      {"DATE '0001-01-31' - INTERVAL '01' MONTH", "NULL", {QVERR_DATE_RANGE}},
      {"DATE '2001-03-01' - DATE '2001-02-28'", "86400", {}},
      // The sum declares the interval's six fraction digits.
      {"TIMESTAMP '2001-01-01 23:59:30+00:00' + INTERVAL '45.000000' SECOND",
       "TIMESTAMP '2001-01-02 00:00:15.000000+00:00'", {}},
      {"TIMESTAMP '2004-01-31 23:30:00+02:00' + INTERVAL '01' MONTH", "TIMESTAMP '2004-02-29 23:30:00+02:00'", {}},
      {"TIMESTAMP '2001-03-01 00:00:00+00:00' - INTERVAL '01.000000' SECOND",
       "TIMESTAMP '2001-02-28 23:59:59.000000+00:00'", {}},
      {"TIMESTAMP '2001-01-02 00:00:00+00:00' - TIMESTAMP '2001-01-01 12:00:00+00:00'", "43200", {}},
      {"TIME '23:00:00+00:00' + INTERVAL '02' HOUR", "TIME '+01:00:00+00:00'", {}},
      {"TIME '01:00:00+00:00' - INTERVAL '02' HOUR", "TIME '+23:00:00+00:00'", {}},
      {"TIME '01:00:00+02:00' - INTERVAL '02' HOUR", "TIME '+23:00:00+02:00'", {}},
      {"TIME '12:00:00+00:00' + INTERVAL '49' HOUR", "TIME '+13:00:00+00:00'", {}},
      {"TIME '12:00:00+00:00' - TIME '13:30:00+00:00'", "-5400", {}},
      {"INTERVAL '01' DAY + INTERVAL '02' HOUR", "93600", {}},
      {"INTERVAL '01' YEAR - INTERVAL '03' MONTH", "9", {}},
      {"-INTERVAL '01' YEAR", "-12", {}},
      {"-INTERVAL '02' HOUR", "-7200", {}},
  });
}

// The evaluator's calendar agrees with the foundation's dates over the whole
// range: EXTRACT gives back the fields a date was made of, and a month
// later is the next month's same day or its last.
TEST_F(EvalDateFunctionsTest, CalendarAgreesWithTheFoundation) {
  IL2Atom* date = type(QVTypeDate);
  QVExpr v = loaded(date);
  IL2Atom* operand = param(v);
  QVExpr* bound = &operands_.back();
  IL2Atom* intType = integerType(QVTypeInteger);
  IL2Atom* months = type(QVTypeYearMonthInterval, 2, QVFieldMonth, QVFieldMonth, 0);
  IL2Atom* nextMonth = il2Make3(&context_, IL2KindDatePlusInterval, date, operand,
                                il2Make3(&context_, IL2KindYearMonthIntervalFields, months, 0, 1));
  for (int year : {1, 2, 400, 1582, 1600, 1900, 1999, 2000, 2001, 2004, 2100, 2400, 9998}) {
    for (int month = 1; month <= 12; month++) {
      const int last = qvcdsDaysInMonth(month) + (month == 2 && qvcdsIsLeapYear(year) ? 1 : 0);
      for (int day : {1, 15, last}) {
        qvdecFromDate(&bound->inlineDecimal, year, month, day);
        const int fields[] = {year, month, day};
        for (int field = QVFieldYear; field <= QVFieldDay; field++) {
          QVExpr r = eval(il2Make3(&context_, IL2KindExtract, intType, field, operand));
          ASSERT_EQ(r.longValue, fields[field]) << year << "-" << month << "-" << day << " field " << field;
        }
        const int nextYear = month == 12 ? year + 1 : year, next = month % 12 + 1;
        const int nextLast = qvcdsDaysInMonth(next) + (next == 2 && qvcdsIsLeapYear(nextYear) ? 1 : 0);
        QVDecimal expected;
        qvdecFromDate(&expected, nextYear, next, day < nextLast ? day : nextLast);
        QVExpr r = eval(nextMonth);
        ASSERT_EQ(qvdecCompare(r.decimal, &expected), 0) << year << "-" << month << "-" << day;
      }
    }
  }
}

TEST_F(EvalDateFunctionsTest, Extract) {
  expectCases({
      {"EXTRACT(TIMEZONE_HOUR FROM TIME '12:00:00-05:30')", "-5", {}},
      // A difference of intervals spans the fields of both operands.
      {"EXTRACT(HOUR FROM INTERVAL '01' DAY - INTERVAL '01' SECOND)", "23", {}},
      {"EXTRACT(SECOND FROM INTERVAL '01' DAY - INTERVAL '01' SECOND)", "59", {}},
      {"EXTRACT(MONTH FROM INTERVAL '01' YEAR - INTERVAL '03' MONTH)", "9", {}},
      {"EXTRACT(TIMEZONE_MINUTE FROM TIME '12:00:00-05:30')", "-30", {}},
      {"EXTRACT(TIMEZONE_HOUR FROM TIMESTAMP '2001-01-01 12:00:00+13:00')", "13", {}},
      {"EXTRACT(DAY FROM INTERVAL '01 01' DAY TO HOUR)", "1", {}},
      {"EXTRACT(HOUR FROM INTERVAL '01 01' DAY TO HOUR)", "1", {}},
      {"EXTRACT(YEAR FROM DATE '2004-02-29')", "2004", {}},
      {"EXTRACT(MONTH FROM DATE '2004-02-29')", "2", {}},
      {"EXTRACT(DAY FROM DATE '2004-02-29')", "29", {}},
      // The local day of a zoned timestamp.
      {"EXTRACT(DAY FROM TIMESTAMP '2001-01-01 23:30:00-02:00')", "1", {}},
      {"EXTRACT(HOUR FROM TIMESTAMP '2001-01-01 23:30:00-02:00')", "23", {}},
      {"EXTRACT(MINUTE FROM TIME '10:45:00+00:00')", "45", {}},
      {"EXTRACT(SECOND FROM TIMESTAMP '2001-01-01 10:45:07.25+00:00')", "7.25", {}},
      {"EXTRACT(YEAR FROM INTERVAL '02-05' YEAR TO MONTH)", "2", {}},
      {"EXTRACT(MONTH FROM INTERVAL '02-05' YEAR TO MONTH)", "5", {}},
      {"EXTRACT(YEAR FROM DATE '1999-12-31')", "1999", {}},
  });
}

// A CAST (as an assignment) keeps no more fraction digits than the target
// declares: the rest is cut, a time's toward the past and an interval's
// toward zero, so that the value, its EXTRACT and its text agree.
TEST_F(EvalDateFunctionsTest, CastCutsSecondsToTheDeclaredFraction) {
  expectCases({
      {"CAST(TIME '12:00:00.789' AS TIME(1))", "TIME '+12:00:00.7+00:00'", {}},
      {"EXTRACT(SECOND FROM CAST(TIME '12:00:00.789' AS TIME(1)))", "0.7", {}},
      {"EXTRACT(SECOND FROM CAST(TIME '23:59:59.999' AS TIME))", "59", {}},
      {"EXTRACT(SECOND FROM CAST(TIME '10:00:00.5' AS TIME(3)))", "0.5", {}},  // fewer digits stay as they are
      // Nineteen digits, more than a 64-bit integer holds.
      {"CAST(TIME '12:00:00.9999999999999999999' AS TIME(19))", "TIME '+12:00:00.9999999999999999999+00:00'", {}},
      {"EXTRACT(SECOND FROM CAST(TIMESTAMP '2024-02-29 23:59:59.999' AS TIMESTAMP(2)))", "59.99", {}},
      {"EXTRACT(DAY FROM CAST(TIMESTAMP '2024-02-29 23:59:59.999' AS TIMESTAMP(0)))", "29", {}},
      // Before 2001 the seconds are negative: still cut toward the past.
      {"CAST(TIMESTAMP '2000-12-31 23:59:59.99' AS TIMESTAMP(1))", "TIMESTAMP '2000-12-31 23:59:59.9+00:00'", {}},
      {"EXTRACT(SECOND FROM CAST(TIMESTAMP '1900-06-30 10:00:00.999' AS TIMESTAMP(0)))", "0", {}},
      {"EXTRACT(SECOND FROM CAST(CAST('1999-12-31 23:59:59.95' AS TIMESTAMP) AS TIMESTAMP(1)))", "59.9", {}},
      {"EXTRACT(SECOND FROM CAST(INTERVAL '1.239' SECOND(2, 3) AS INTERVAL SECOND(2, 1)))", "1.2", {}},
      {"EXTRACT(SECOND FROM CAST(INTERVAL '-1.239' SECOND(2, 3) AS INTERVAL SECOND(2, 1)))", "-1.2", {}},
      {"EXTRACT(SECOND FROM CAST(INTERVAL '-1.239' SECOND(2, 3) AS INTERVAL SECOND(2, 0)))", "-1", {}},
      {"EXTRACT(SECOND FROM CAST(INTERVAL '01:02:03.456' HOUR TO SECOND(3) AS INTERVAL HOUR TO SECOND(1)))", "3.4",
       {}},
      // A simple CASE compares a WHEN time by value, not cut to its operand's digits.
      {"CASE TIME '10:00:00' WHEN TIME '10:00:00.5' THEN 'Y' ELSE 'N' END", "'N'", {}},
      {"CASE CAST(TIME '10:00:00.25' AS TIME(2)) WHEN TIME '10:00:00.251' THEN 'Y' ELSE 'N' END", "'N'", {}},
      {"CASE INTERVAL '1' SECOND(2, 0) WHEN INTERVAL '1.5' SECOND THEN 'Y' ELSE 'N' END", "'N'", {}},
      {"CASE TIME '10:00:00' WHEN TIME '10:00:00.000' THEN 'Y' ELSE 'N' END", "'Y'", {}},
      // A WHEN value of ANY TYPE is compared as the value it holds, as = does.
      {"CASE TIME '10:00:00' WHEN CAST(TIME '10:00:00.5' AS ANY TYPE) THEN 'Y' ELSE 'N' END", "'N'", {}},
      {"CASE TIME '10:00:00' WHEN CAST(TIME '10:00:00.5+00:00' AS ANY TYPE) THEN 'Y' ELSE 'N' END", "'N'", {}},
      {"CASE TIME '10:00:00' WHEN CAST(TIME '10:00:00.000' AS ANY TYPE) THEN 'Y' ELSE 'N' END", "'Y'", {}},
      {"CASE INTERVAL '1' SECOND(2, 0) WHEN CAST(INTERVAL '1.5' SECOND AS ANY TYPE) THEN 'Y' ELSE 'N' END", "'N'",
       {}},
      {"CASE 7 WHEN CAST(7.4 AS ANY TYPE) THEN 'Y' ELSE 'N' END", "'N'", {}},
      {"CASE WHEN TIME '10:00:00' = CAST(TIME '10:00:00.5' AS ANY TYPE) THEN 'Y' ELSE 'N' END", "'N'", {}},
      // A CAST to an interval ending before SECOND keeps whole units of its
      // last field only, toward zero, as the type shows it.
      {"CAST(INTERVAL '90' SECOND(3) AS INTERVAL MINUTE)", "60", {}},
      {"CAST(INTERVAL '-90' SECOND(3) AS INTERVAL MINUTE)", "-60", {}},
      {"CAST(INTERVAL '-30' SECOND AS INTERVAL MINUTE)", "0", {}},
      {"EXTRACT(SECOND FROM CAST(CAST(INTERVAL '90' SECOND(3) AS INTERVAL MINUTE) AS INTERVAL MINUTE TO SECOND))",
       "0", {}},
      {"CAST(INTERVAL '14' MONTH AS INTERVAL YEAR)", "12", {}},
      // Within its leading precision, a SECOND of more than 99 is read.
      {"CAST(INTERVAL '100' SECOND(3) AS INTERVAL MINUTE TO SECOND)", "100", {}},
  });
}

// An interval times or divided by a number keeps the interval's type, its
// value cut toward zero to that type's last field: no digit the type does
// not show reaches a comparison, a grouping or a store.
TEST_F(EvalDateFunctionsTest, IntervalProductsKeepOnlyWhatTheirTypeDeclares) {
  expectCases({
      {"INTERVAL '1' SECOND / 3", "0.333333", {}},
      {"INTERVAL '-1' SECOND / 3", "-0.333333", {}},
      {"INTERVAL '2' SECOND(2, 2) / 3", "0.66", {}},
      {"INTERVAL '1.5' SECOND(2, 1) * 0.33", "0.4", {}},
      {"INTERVAL '1.5' SECOND(2, 1) * 2", "3.0", {}},
      {"INTERVAL '1' MINUTE / 7", "0", {}},
      {"INTERVAL '-1' MINUTE * 1.5", "-60", {}},
      {"INTERVAL '10' MINUTE / 4", "120", {}},
      {"INTERVAL '01:00' HOUR TO MINUTE / 7", "480", {}},
      {"CASE WHEN INTERVAL '1' MINUTE / 7 = INTERVAL '0' MINUTE THEN 'Y' ELSE 'N' END", "'Y'", {}},
      {"EXTRACT(SECOND FROM CAST(INTERVAL '1' MINUTE / 7 AS INTERVAL MINUTE TO SECOND))", "0", {}},
      {"DATE '2024-01-01' + INTERVAL '3' DAY / 2", "DATE '2024-01-02'", {}},
      {"INTERVAL '3' YEAR / 2", "12", {}},
      {"INTERVAL '-3' YEAR * 0.5", "-12", {}},
      {"INTERVAL '1' YEAR / 5", "0", {}},
      {"INTERVAL '1-06' YEAR TO MONTH / 4", "4", {}},
  });
}

TEST_F(EvalDateFunctionsTest, CircaDateLiterals) {
  QVExpr r = eval(value("CIRCA '1999' TO '2000-02'"));
  ASSERT_EQ(numbers(tuples_), std::vector<int>{});
  ASSERT_FALSE(r.isNull);
  char text[80];
  qvexecDateTimeLiteralText(&r.circa[0], QVTypeDate, 0, text, sizeof text);
  EXPECT_STREQ(text, "DATE '1999-01-01'");
  qvexecDateTimeLiteralText(&r.circa[1], QVTypeDate, 0, text, sizeof text);
  EXPECT_STREQ(text, "DATE '2000-02-29'");
  // Exchanged when the earliest comes last.
  r = eval(value("CIRCA '2001' TO '1999-06'"));
  qvexecDateTimeLiteralText(&r.circa[0], QVTypeDate, 0, text, sizeof text);
  EXPECT_STREQ(text, "DATE '1999-06-30'");  // 1999-06 as the latest: its last day
  r = eval(value("CIRCA '1999-13'"));
  EXPECT_TRUE(r.isNull);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_CIRCA_BOUND});
}

TEST_F(EvalDateFunctionsTest, AtTimeZone) {
  const std::string ts = "TIMESTAMP '2001-07-01 12:00:00+00:00'";
  expectCases({
      {(ts + " AT TIME ZONE INTERVAL '-05:30' HOUR TO MINUTE").c_str(), "TIMESTAMP '2001-07-01 06:30:00-05:30'", {}},
      {(ts + " AT TIME ZONE 'UTC'").c_str(), "TIMESTAMP '2001-07-01 12:00:00+00:00'", {}},
  });
  // Unknown names, and names that are paths, leave the value as it was.
  for (const char* name : {"No/Such_Zone", "/etc/passwd", "../../../etc/passwd", "UTC/../UTC"}) {
    QVExpr r = eval(value(ts + " AT TIME ZONE '" + name + "'"));
    EXPECT_EQ(shown(r), "TIMESTAMP '2001-07-01 12:00:00+00:00'") << name;
    EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_UNKNOWN_ZONE}) << name;
    r = eval(value(std::string("TZ_DATA('") + name + "')"));
    EXPECT_TRUE(r.isNull) << name;
    EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_UNKNOWN_ZONE}) << name;
  }
  QVExpr r = eval(value("TZ_DATA('UTC')"));
  ASSERT_FALSE(r.isNull);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bits), 4), "TZif");
  EXPECT_EQ(qvexecTypeParam(&r, 1), static_cast<int32_t>(r.length * 8));
}

TEST_F(EvalDateFunctionsTest, Functions) {
  expectCases({
      {"BIT_LENGTH('abc')", "24", {}},
      {"BIT_LENGTH(CAST(B'1010101010101' AS BIT VARYING(20)))", "13", {}},
      {"OCTET_LENGTH(CAST(B'1010101010101' AS BIT VARYING(20)))", "2", {}},
      {"CHARACTER_LENGTH(CAST(B'1010101010101' AS BIT VARYING(20)))", "2", {}},
      {"CHARACTER_LENGTH('\xE2\x82\xAC\xE2\x82\xAC" "a')", "3", {}},
      {"OCTET_LENGTH('\xE2\x82\xAC\xE2\x82\xAC" "a')", "7", {}},
      {"LOWER(CAST(NULL AS VARCHAR(2)))", "NULL", {}},
      {"LOWER('AbC')", "'AbC'", {}},  // no TO_LOWER translation: unchanged
      {"SIGN(-0.5)", "-1", {}},
      {"SIGN(0)", "0", {}},
      {"SIGN(7)", "1", {}},
      {"-CAST(NULL AS INT)", "NULL", {}},
      {"-CAST(0 AS NUMERIC(5,2))", "0", {}},
      {"-CAST(-2147483647 - 1 AS INT)", "NULL", {QVERR_OUT_OF_RANGE}},
      {"TRIM(TRAILING 'x' FROM 'axbxx')", "'axb'", {}},
      {"TRIM(TRAILING 'x' FROM 'xxx')", "''", {}},
      {"'a' COLLATE C1", "'a'", {}},
  });
  // A negated zero is a valid zero, not the invalid mark.
  QVExpr r = eval(value("-CAST(0 AS NUMERIC(5,2))"));
  EXPECT_FALSE(qvdecIsInvalid(r.decimal));
  EXPECT_FALSE(qvdecIsNegative(r.decimal));
}

// AVG's quotient of its SUM and COUNT, rounded to the result's scale; the
// set functions themselves come from the grouping interface (tested with
// queries).
TEST_F(EvalDateFunctionsTest, AverageQuotient) {
  auto number = [&](int n) {
    QVExpr v = loaded(numericType(38, 0));
    qvdecFromInt(&v.inlineDecimal, n);
    return param(v);
  };
  const struct {
    IL2Atom* type;
    int sum, count;
    const char* expected;
  } cases[] = {
      {type(QVTypeDecimal, 38, 10, 2), 3, 2, "1.50"},
      {type(QVTypeDecimal, 38, 10, 2), 2, 3, "0.67"},
      {type(QVTypeDecimal, 38, 10, 0), 0, 0, "NULL"},  // an empty group
  };
  for (const auto& c : cases) {
    QVExpr r = eval(il2Make3(&context_, IL2KindAverage, c.type, number(c.sum), number(c.count)));
    EXPECT_EQ(show(r), c.expected) << c.sum << "/" << c.count;
    if (!r.isNull) {
      EXPECT_EQ(static_cast<int8_t>(r.decimal->flags >> QVDecExponentShift), -2);
    }
  }
  // Without its grouping interface a set function is NULL.
  EXPECT_EQ(show(eval(value("MAX(A)"))), "NULL");
}

TEST_F(EvalDateFunctionsTest, TrimTrailingCharacters) {
  const struct {
    const char* text;
    uint16_t trim;
    const char* kept;
    uint16_t trimAfter;
  } cases[] = {
      {"axbxx", 'x', "axb", 0xFFFF},
      {"xxx", 'x', "", 'x'},
      {"", 'x', "", 'x'},
      {"a\xE2\x82\xAC\xE2\x82\xAC", 0x20AC, "a", 0xFFFF},
      {"abc", 0xFFFF, "abc", 0xFFFF},
  };
  for (const auto& c : cases) {
    QVExpr v;
    qvexecClearValue(&v);
    v.chars = c.text;
    v.length = static_cast<uint32_t>(strlen(c.text));
    uint16_t trim = c.trim;
    qvexecTrimTrailingCharacters(-1, &trim, &v, v.length);
    EXPECT_EQ(std::string(v.chars, v.length), c.kept) << c.text;
    EXPECT_EQ(trim, c.trimAfter) << c.text;
  }
}

// The statement's instant, its zone and the session of the fakes.
int32_t gDisplacement = 0;
int32_t zoneDisplacement(void*, int64_t) { return gDisplacement; }
uint32_t gPrivilegeWord = 0;
int privilegeWord(void*, uint32_t* word) {
  *word = gPrivilegeWord;
  return 1;
}
const char* userName(void*) { return "BOB"; }
// Member 0 of the fake interface is on row 7, member 1 has no current row.
int memberRowIndex(void*, int32_t member, int32_t* rowIndex) {
  if (member > 1) return -1;
  *rowIndex = 7;
  return member == 0 ? 1 : 0;
}
int setFunctionValue(QVExecuteContext*, void*, IL2Atom*, QVExpr*) { return QVERR_SET_FUNCTION_COLUMN; }

TEST_F(EvalDateFunctionsTest, CurrentDateAndTimeAreOneInstantAndLoggedAsLiterals) {
  static const QVExecServices kServices = [] {
    QVExecServices s{};
    s.qvsesZoneDisplacement = zoneDisplacement;
    return s;
  }();
  qvecSetServices(&kServices);
  gDisplacement = 7200;
  // 2001-01-01 07:05:07.7 UTC, 09:05:07.7 local.
  context_.stmtSeconds = 7 * 3600 + 5 * 60 + 7;
  context_.stmtMicroseconds = 700000;
  const struct {
    const char* text;
    const char* logged;
  } cases[] = {
      {"CURRENT_DATE", "DATE '2001-01-01'"},
      {"CURRENT_TIME", "TIME '+09:05:07+02:00'"},
      {"CURRENT_TIME(1)", "TIME '+09:05:07.7+02:00'"},
      {"CURRENT_TIMESTAMP", "TIMESTAMP '2001-01-01 09:05:07+02:00'"},
      {"CURRENT_TIMESTAMP(2)", "TIMESTAMP '2001-01-01 09:05:07.70+02:00'"},
  };
  for (const auto& c : cases) {
    IL2Atom* node = value(c.text);
    ASSERT_EQ(numbers(tuples_), std::vector<int>{}) << c.text;
    auto* parseNode = static_cast<IL1Atom*>(il2SlotPtr(node, IL2CurrentDateTimeSlotParseNode));
    QVExpr first = eval(node);
    QVExpr second = eval(node);
    EXPECT_EQ(qvdecCompare(first.decimal, second.decimal), 0) << c.text;
    EXPECT_EQ(shown(first), c.logged) << c.text;
    ASSERT_EQ(il1Kind(parseNode), IL1KindReadyText) << c.text;
    EXPECT_STREQ(reinterpret_cast<const char*>(il1Child(parseNode, 1)), c.logged) << c.text;
  }
  // The statement's text regenerated for the logs carries the literal.
  IL1Atom* tree = parsed("CURRENT_DATE + INTERVAL '01' DAY", false);
  eval(qviswCheckValueExpression(&context_, tree));
  ASSERT_EQ(qvgsqlValueExpression(&context_, tree), 1);
  EXPECT_STREQ(context_.sqlText, "(DATE '2001-01-01')+INTERVAL '01' DAY");
  // A statement being prepared keeps the function in its text.
  context_.prepareMode = 1;
  IL2Atom* node = value("CURRENT_DATE");
  auto* parseNode = static_cast<IL1Atom*>(il2SlotPtr(node, IL2CurrentDateTimeSlotParseNode));
  eval(node);
  EXPECT_NE(il1Kind(parseNode), IL1KindReadyText);
  context_.prepareMode = 0;
}

TEST_F(EvalDateFunctionsTest, SessionAndRowValues) {
  static const QVEvalServices kServices = [] {
    QVEvalServices s{};
    s.qvsesUserName = userName;
    s.qvtinfCurrentRowPrivilegeWord = privilegeWord;
    s.qvtinfMemberRowIndex = memberRowIndex;
    s.qvtinfSetFunctionValue = setFunctionValue;
    return s;
  }();
  // No session services and no unique number yet.
  EXPECT_EQ(show(eval(value("IDENTITY"))), "NULL");
  EXPECT_EQ(show(eval(value("CURRENT_USER"))), "''");
  qvexecSetEvalServices(&kServices);
  QVExpr user = eval(value("CURRENT_USER"));
  EXPECT_EQ(show(user), "'BOB'");
  EXPECT_EQ(qvexecTypeParam(&user, 1), 3);

  IL2Atom* privileges = il2Make2(&context_, IL2KindRowPrivileges, textType(QVTypeVarchar, 0x7FFFFFFF), 2);
  EXPECT_EQ(show(eval(privileges)), "NULL");  // no interface under evaluation
  int tableInterface = 0;
  context_.whereTableInterface = &tableInterface;
  gPrivilegeWord = 5u << 3 | 7u;
  EXPECT_EQ(show(eval(privileges)), "'SELECT+DELETE'");
  il2SetSlot(privileges, IL2RowPrivilegesSlotClass, 1);
  EXPECT_EQ(show(eval(privileges)), "'SELECT+UPDATE+DELETE'");
  context_.whereTableInterface = nullptr;

  // The database's information table (its row holds no texts here).
  EXPECT_EQ(show(eval(value("PASSWD"))), "''");
  EXPECT_EQ(show(eval(value("SERVER_NAME"))),
            "'Server is \"Quernvale Server - 4.1.15\" -- Database created with \"\"'");
  EXPECT_EQ(numbers(tuples_), std::vector<int>{});

  // INDEX of a reference the current query does not have.
  IL2Atom* index = il2Make3(&context_, IL2KindRowIndex, integerType(QVTypeInteger), 0x7FFFFFFF, nullptr);
  EXPECT_EQ(show(eval(index)), "NULL");
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_NO_ROW_MEMBER});
  int select = 0;
  context_.currentTableInterface = &select;
  const struct {
    int32_t member;
    const char* value;  // INDEX = 7 after it
    const char* index;
    const char* equals;
    std::vector<int> exceptions;
  } cases[] = {
      {0, "7", "7", "TRUE", {}},
      {0, "8", "7", "FALSE", {}},
      {1, "7", "NULL", "FALSE", {}},  // no current row
      {2, "7", "NULL", "UNKNOWN", {QVERR_NO_ROW_MEMBER}},
  };
  for (const auto& c : cases) {
    il2SetSlot(index, IL2RowIndexSlotReference, c.member);
    EXPECT_EQ(show(eval(index)), c.index) << c.member;
    EXPECT_EQ(numbers(tuples_), c.exceptions) << c.member;
    IL2Atom* equals = il2Make4(&context_, IL2KindRowIndexEquals, qviswBooleanType(&context_), c.member,
                               value(c.value), nullptr);
    QVExpr r = eval(equals);
    EXPECT_EQ(r.isNull ? "UNKNOWN" : show(r), c.equals) << c.member;
    EXPECT_EQ(numbers(tuples_), c.exceptions) << c.member;
  }
  context_.currentTableInterface = nullptr;

  // A set function whose grouping interface has no column for it.
  IL2Atom* max = value("MAX(A)");
  int grouping = 0;
  il2SetSlot(max, IL2SetFunctionSlotAccumulator, &grouping);
  EXPECT_EQ(show(eval(max)), "NULL");
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_SET_FUNCTION_COLUMN});
}

TEST(StoredTinyint, ByteReadsAsItsValue) {
  const struct {
    uint8_t byte;
    int32_t value;
  } cases[] = {{0, 0}, {127, 127}, {128, 128}, {129, -127}, {255, -1}};
  for (const auto& c : cases) EXPECT_EQ(qvexecTinyintFromByte(c.byte), c.value) << int{c.byte};
}

TEST_F(EvalDateFunctionsTest, NewUid) {
  for (const char* refused : {"NEW_UID(11)", "NEW_UID(-1)", "NEW_UID(131073)", "NEW_UID(CAST(NULL AS INT))"}) {
    QVExpr r = eval(value(refused));
    EXPECT_TRUE(r.isNull) << refused;
    EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_NEW_UID_WIDTH}) << refused;
  }
  QVExpr r = eval(value("NEW_UID(131072)"));
  EXPECT_EQ(r.length, 131072u);
  IL2Atom* twelve = value("NEW_UID(12)");
  auto* parseNode = static_cast<IL1Atom*>(il2SlotPtr(twelve, 3));
  r = eval(twelve);
  ASSERT_FALSE(r.isNull);
  EXPECT_EQ(r.length, 12u);
  EXPECT_EQ(qvexecTypeParam(&r, 1), 96);
  // Logged as the identifier drawn.
  ASSERT_EQ(il1Kind(parseNode), IL1KindReadyText);
  std::string logged = reinterpret_cast<const char*>(il1Child(parseNode, 1));
  char hex[3];
  std::string expected = "X'";
  for (int i = 0; i < 12; i++) {
    snprintf(hex, sizeof hex, "%02x", r.bits[i]);
    expected += hex;
  }
  EXPECT_EQ(logged, expected + "'");
  r = eval(value("NEW_UID(16)"));
  ASSERT_EQ(r.length, 16u);
  EXPECT_EQ(std::vector<uint8_t>(r.bits + 12, r.bits + 16), std::vector<uint8_t>(4, 0));
}

TEST_F(EvalDateFunctionsTest, CopiesOutliveTheirSource) {
  uint8_t row[QVDecImageSize + QVBlobRefSize];
  QVDecimal inRow;
  qvdecFromInt(&inRow, 1234);
  memcpy(row, &inRow, sizeof inRow);
  QVExpr decimal = loaded(numericType(10, 0));
  decimal.decimal = reinterpret_cast<QVDecimal*>(row);
  decimal.stored = row;
  QVExpr copy;
  qvexecCopyValue(&copy, &decimal);
  memset(row, 0xEE, sizeof row);  // the row is released and reused
  EXPECT_EQ(show(copy), "1234");

  const uint8_t handle[QVBlobRefSize] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 9};
  memcpy(row, handle, sizeof handle);
  QVExpr blob = loaded(type(QVTypeBlob));
  blob.stored = row;
  blob.length = QVBlobRefSize;
  qvexecCopyValue(&copy, &blob);
  memset(row, 0, sizeof row);
  EXPECT_EQ(memcmp(copy.stored, handle, sizeof handle), 0);
  EXPECT_EQ(copy.stored, copy.inlineHandle);
  // OCTET_LENGTH of a large object is its handle's length word.
  EXPECT_EQ(show(eval(il2Make2(&context_, IL2KindOctetLength, integerType(QVTypeInteger), param(copy)))), "9");
}

}  // namespace
