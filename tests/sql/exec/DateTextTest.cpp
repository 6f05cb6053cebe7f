/*
 * Checks the parsers that turn the text of dates, times, timestamps and intervals into numbers.
 * Dates and timestamps become seconds from the start of 2001, times become seconds from midnight
 * UTC, and intervals become either years and months or seconds. Most tests walk a table of texts
 * and compare the return code first, then the decimal written as text and, where a zone matters,
 * the zone bits. The settings passed in affect the result: a session zone applies to text without
 * a displacement, the dialect decides whether am and pm are read, and a null pointer means UTC.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KSTimeZone.h"
#include "QVCommonAlloc.h"
#include "QVDateSupport.h"
#include "QVExecDateText.h"

namespace {

// The converted string belongs to the caller, so it is copied and then given back with
// QVCommonFree.
std::string text(const QVDecimal& value) {
  char* s = qvdecConvertToString(&value);
  std::string out(s);
  QVCommonFree(s);
  return out;
}

// The flags word also holds the exponent, so the zone part is masked out before comparing. In the
// expected values the low bits are the displacement in seconds, 0x10000 marks one west of UTC and
// 0x20000 one that was written in the text.
uint32_t zoneBits(const QVDecimal& value) { return value.flags & QVDecZoneBits; }

constexpr int32_t kOwnDialect = 0;

// A session whose time zone is a fixed offset.
struct ZonedSession {
  // Taken in the constructor and released in the destructor; the context only borrows the pointer,
  // so it must not be used after this object is gone.
  KSTimeZone* zone;
  QVExecTimeSettings context{};
  explicit ZonedSession(const char* zoneName) : zone(kstzZoneNamed(zoneName, 0)) {
    context.dialect = kOwnDialect;
    context.sessionZone = zone;
  }
  ~ZonedSession() { kstzRelease(zone); }
};

// 2000 is a leap year and 1900 is not, so both century rules are covered. Fields need their
// leading zeros and hyphens between them, and nothing may follow the day.
TEST(DateText, DatesAreExactlyTenCharactersOfARealDay) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"2024-02-29", true},  {"2000-02-29", true},  {"2023-02-29", false}, {"1900-02-29", false},
      {"2004-2-29", false},  {"2004-02-30", false}, {"2004-13-01", false}, {"2004-00-10", false},
      {"2004-01-00", false}, {"2004-12-31", true},  {"2004/12/31", false}, {"2004-12-3x", false},
      {"", false},           {"2004-12-311", false},
  };
  for (const Case& c : cases) {
    QVDecimal value;
    EXPECT_EQ(qvexecParseDateText(nullptr, c.text, strlen(c.text), &value), c.accepted ? 1 : 0) << c.text;
  }
  QVDecimal value;
  // The count starts at 2001-01-01, so the next day is 86400 and the day before is negative.
  ASSERT_EQ(qvexecParseDateText(nullptr, "2001-01-02", 10, &value), 1);
  EXPECT_EQ(text(value), "86400");
  ASSERT_EQ(qvexecParseDateText(nullptr, "2000-12-31", 10, &value), 1);
  EXPECT_EQ(text(value), "-86400");
  // A length that disagrees with the text is refused; a NUL inside too.
  EXPECT_EQ(qvexecParseDateText(nullptr, "2001-01-02", 9, &value), 0);
  // The NUL takes the eighth place and the whole is still ten characters long, so the refusal
  // comes from the content and not from the length.
  EXPECT_EQ(qvexecParseDateText(nullptr, "2001-01\0-2", 10, &value), 0);
}

// The displacement is subtracted and the result is not wrapped into one day: 12:30 at +13:00 is
// 45000 - 46800 = -1800, and at -12:00 it is 45000 + 43200 = 88200. The limits are not symmetric:
// +13:00 and -12:30 are accepted, +13:30 and -13:00 are not.
TEST(DateText, TimesWithADisplacementMoveToUTCAndMarkTheZone) {
  struct Case {
    const char* text;
    const char* value;  // nullptr: refused
    uint32_t bits;
  } cases[] = {
      {"12:30:00+13:00", "-1800", 0x20000 | 46800},
      {"12:30:00+13:30", nullptr, 0},
      {"12:30:00-13:00", nullptr, 0},
      {"12:30:00-12:00", "88200", 0x30000 | 43200},
      {"12:30:00-12:30", "90000", 0x30000 | 45000},
      {"12:30:00+01:60", nullptr, 0},
      {"00:00:00+00:00", "0", 0x20000},
      {"10:00:00.5+00:00", "36000.5", 0x20000},
      {"25:99:99+00:00", nullptr, 0},
      {"24:00:00+00:00", nullptr, 0},
      {"23:60:00+00:00", nullptr, 0},
      {"23:59:60+00:00", nullptr, 0},
      {"23:59:59.9+00:00", "86399.9", 0x20000},
      {"-01:00:00+00:00", "-3600", 0x20000},
      {"12:30+01:00", nullptr, 0},
      {"12:30:0+01:00", nullptr, 0},
      {"12:30:00.+01:00", nullptr, 0},
      {"12-30-00+01:00", nullptr, 0},
      {"1a:30:00+01:00", nullptr, 0},
      {"12:30:00+1:00", nullptr, 0},
      {"12:30:00x", nullptr, 0},
  };
  for (const Case& c : cases) {
    QVDecimal value{};
    int accepted = qvexecParseTimeText(nullptr, c.text, strlen(c.text), &value);
    EXPECT_EQ(accepted, c.value ? 1 : 0) << c.text;
    // Refused texts have no value to compare. The second test keeps a null pointer out of the
    // string comparison when a text is accepted against expectation, which the line above has
    // already reported.
    if (!accepted || !c.value) continue;
    EXPECT_EQ(text(value), c.value) << c.text;
    EXPECT_EQ(zoneBits(value), c.bits) << c.text;
  }
}

TEST(DateText, FractionDigitsAreKept) {
  QVDecimal value;
  QVExecTimeParts parts;
  ASSERT_EQ(qvexecParseTimeCore(nullptr, "10:00:00.5", 10, &value, &parts), 1);
  // The exponent is a signed byte within the flags, so the cast is needed to see -1, which stands
  // for one digit after the point.
  EXPECT_EQ(static_cast<int8_t>(value.flags >> QVDecExponentShift), -1);
  EXPECT_EQ(text(value), "36000.5");
  // The seconds are also kept as written, with the leading zeros and the fraction.
  EXPECT_STREQ(parts.secondsText, "00.5");
  EXPECT_EQ(parts.hasDisplacement, 0);
  // A seconds text longer than the record's buffer is refused, not cut.
  std::string longFraction = "10:00:00." + std::string(60, '1');
  EXPECT_EQ(qvexecParseTimeCore(nullptr, longFraction.c_str(), longFraction.size(), &value, &parts), 0);
}

// Noon at +02:00 is 43200 - 7200 = 36000 in UTC. A negative time is moved the same way: -3600 -
// 7200 = -10800.
TEST(DateText, TimesWithoutADisplacementTakeTheSessionZone) {
  ZonedSession session("+02:00");
  QVDecimal value;
  ASSERT_EQ(qvexecParseTimeText(&session.context, "12:00:00", 8, &value), 1);
  EXPECT_EQ(text(value), std::to_string(12 * 3600 - 7200));
  EXPECT_EQ(zoneBits(value), 7200u);
  ASSERT_EQ(qvexecParseTimeText(&session.context, "-01:00:00", 9, &value), 1);
  EXPECT_EQ(text(value), std::to_string(-3600 - 7200));

  // West of UTC the displacement is added: midnight at -05:00 is 18000. The bits show the western
  // sign but not 0x20000, since the zone came from the session and not from the text.
  ZonedSession west("-05:00");
  ASSERT_EQ(qvexecParseTimestampText(&west.context, "2001-01-01 00:00:00", 19, &value), 1);
  EXPECT_EQ(text(value), "18000");
  EXPECT_EQ(zoneBits(value), 0x10000u | 18000);
}

TEST(DateText, WithoutASessionTimesAreUTC) {
  QVDecimal value;
  ASSERT_EQ(qvexecParseTimeText(nullptr, "01:00:00", 8, &value), 1);
  EXPECT_EQ(text(value), "3600");
  // No zone at all gives zero bits, unlike a written +00:00, which sets 0x20000.
  EXPECT_EQ(zoneBits(value), 0u);
}

// 9:05 pm is 21 * 3600 + 300 = 75900, while 12:05 am is 300 and 12:05 pm is 43500. With am or pm
// the hour runs from 1 to 12, so 0 and 13 are refused. A full 24-hour time is still read in this
// dialect, but hours and minutes alone are not.
TEST(DateText, TheSybaseDialectReadsTwelveHourClocks) {
  struct Case {
    const char* text;
    int dialect;
    const char* value;
  } cases[] = {
      {"9:05 pm", QVExecSybaseDialect, "75900"},  {"12:05 am", QVExecSybaseDialect, "300"},
      {"12:05 pm", QVExecSybaseDialect, "43500"}, {"09:05 am", QVExecSybaseDialect, "32700"},
      {"9:05 xm", QVExecSybaseDialect, nullptr},  {"9:05 pm", kOwnDialect, nullptr},
      {"12:30", kOwnDialect, nullptr},       {"12:30", QVExecSybaseDialect, nullptr},
      {"12:30:15", QVExecSybaseDialect, "45015"}, {"13:05 pm", QVExecSybaseDialect, nullptr},
      {"0:05 am", QVExecSybaseDialect, nullptr},   {"9:60 am", QVExecSybaseDialect, nullptr},
  };
  for (const Case& c : cases) {
    QVExecTimeSettings context{};
    context.dialect = c.dialect;
    QVDecimal value;
    QVExecTimeParts parts;
    int accepted = qvexecParseTimeCore(&context, c.text, strlen(c.text), &value, &parts);
    EXPECT_EQ(accepted, c.value ? 1 : 0) << c.text;
    if (accepted && c.value) {
      EXPECT_EQ(text(value), c.value) << c.text;
    }
  }
}

// 2004-02-29 lies 3 * 365 + 31 + 28 = 1154 days after the start, which makes 99705600 seconds.
// Exactly one blank must separate date and time; a T or nothing is refused, and the seconds may
// not be left out.
TEST(DateText, Timestamps) {
  struct Case {
    const char* text;
    const char* value;
    uint32_t bits;
  } cases[] = {
      {"2001-01-01 00:00:00+00:00", "0", 0x20000},
      {"2001-01-02 01:00:00.25", "90000.25", 0},
      {"2001-01-02 01:00:00+01:00", "86400", 0x20000 | 3600},
      {"2004-02-29 00:00:00", "99705600", 0},
      {"2003-02-29 00:00:00", nullptr, 0},
      {"2001-01-0100:00:00", nullptr, 0},
      {"2001-01-01T00:00:00", nullptr, 0},
      {"2001-01-01 00:00", nullptr, 0},
      {"2001-01-01 00:00:0", nullptr, 0},
  };
  for (const Case& c : cases) {
    QVDecimal value{};
    int accepted = qvexecParseTimestampText(nullptr, c.text, strlen(c.text), &value);
    EXPECT_EQ(accepted, c.value ? 1 : 0) << c.text;
    if (!accepted || !c.value) continue;
    EXPECT_EQ(text(value), c.value) << c.text;
    EXPECT_EQ(zoneBits(value), c.bits) << c.text;
  }
}

// The precision is the largest number of digits in the leading field, so 5 passes at precision 2
// and 005 does not. Months after a year have at most two digits. A sign covers both fields: -01-06
// gives -1 and -6. Years must fit 32 bits, so 2147483647 is the last one accepted.
TEST(DateText, YearMonthIntervals) {
  struct Case {
    const char* text;
    int precision, leading, trailing;
    bool accepted;
    int32_t years, months;
  } cases[] = {
      {"05", 2, QVIntervalYear, QVIntervalYear, true, 5, 0},
      {"5", 2, QVIntervalYear, QVIntervalYear, true, 5, 0},  // a field shorter than its precision
      {"005", 2, QVIntervalYear, QVIntervalYear, false, 0, 0},
      {"01-06", 2, QVIntervalYear, QVIntervalMonth, true, 1, 6},
      {"-01-06", 2, QVIntervalYear, QVIntervalMonth, true, -1, -6},
      {"+01-06", 2, QVIntervalYear, QVIntervalMonth, true, 1, 6},
      {"1-6", 2, QVIntervalYear, QVIntervalMonth, true, 1, 6},
      {"01-006", 2, QVIntervalYear, QVIntervalMonth, false, 0, 0},
      {"01-", 2, QVIntervalYear, QVIntervalMonth, false, 0, 0},
      {"-", 2, QVIntervalMonth, QVIntervalMonth, false, 0, 0},
      {"01:06", 2, QVIntervalYear, QVIntervalMonth, false, 0, 0},
      {"01-06x", 2, QVIntervalYear, QVIntervalMonth, false, 0, 0},
      {"0123", 4, QVIntervalMonth, QVIntervalMonth, true, 0, 123},
      {"-17", 2, QVIntervalMonth, QVIntervalMonth, true, 0, -17},
      {"2147483647", 10, QVIntervalYear, QVIntervalYear, true, 2147483647, 0},
      {"2147483648", 10, QVIntervalYear, QVIntervalYear, false, 0, 0},
      {"1234567890123456789", 19, QVIntervalYear, QVIntervalYear, false, 0, 0},
  };
  for (const Case& c : cases) {
    // No case expects -99, so an accepted text that left an output unset would be noticed.
    int32_t years = -99, months = -99;
    int accepted = qvexecParseYearMonthText(nullptr, c.text, c.precision, c.leading, c.trailing, &years, &months);
    EXPECT_EQ(accepted, c.accepted ? 1 : 0) << c.text;
    if (!accepted) continue;
    EXPECT_EQ(years, c.years) << c.text;
    EXPECT_EQ(months, c.months) << c.text;
  }
}

// 01 02:03:04 is 86400 + 7200 + 180 + 4 = 93784. A day is followed by a blank and the other fields
// by colons, and fields after the first have at most two digits. The fraction number is an upper
// limit: fewer digits or none are accepted, but a point without digits is refused. Nineteen nines
// of days exceed 64 bits, so the result has to be a decimal.
TEST(DateText, DayTimeIntervals) {
  struct Case {
    const char* text;
    int precision, fraction, leading, trailing;
    const char* value;  // nullptr: refused
  } cases[] = {
      {"10:30:00", 2, 6, QVIntervalHour, QVIntervalSecond, "37800"},  // the fraction left out
      {"10:30:00.", 2, 6, QVIntervalHour, QVIntervalSecond, nullptr},
      {"1:2:3", 2, 0, QVIntervalHour, QVIntervalSecond, "3723"},
      {"1:234:3", 2, 0, QVIntervalHour, QVIntervalSecond, nullptr},
      {"123", 2, 0, QVIntervalHour, QVIntervalHour, nullptr},
      {"01.5", 2, 0, QVIntervalSecond, QVIntervalSecond, nullptr},
      {"10:30:00.000000", 2, 6, QVIntervalHour, QVIntervalSecond, "37800"},
      {"10:30:00", 2, 0, QVIntervalHour, QVIntervalSecond, "37800"},
      {"-10:30:00.5", 2, 1, QVIntervalHour, QVIntervalSecond, "-37800.5"},
      {"01 02:03:04", 2, 0, QVIntervalDay, QVIntervalSecond, "93784"},
      {"01 02", 2, 0, QVIntervalDay, QVIntervalHour, "93600"},
      {"01:02", 2, 0, QVIntervalDay, QVIntervalHour, nullptr},
      {"01 02:03", 2, 0, QVIntervalHour, QVIntervalMinute, nullptr},
      {"03", 2, 0, QVIntervalDay, QVIntervalDay, "259200"},
      {"3", 2, 0, QVIntervalDay, QVIntervalDay, "259200"},
      {"05:07", 2, 0, QVIntervalMinute, QVIntervalSecond, "307"},
      {"01", 2, 0, QVIntervalSecond, QVIntervalSecond, "1"},
      {"01.25", 2, 2, QVIntervalSecond, QVIntervalSecond, "1.25"},
      {"01.2", 2, 2, QVIntervalSecond, QVIntervalSecond, "1.2"},
      {"01.255", 2, 2, QVIntervalSecond, QVIntervalSecond, nullptr},
      {"10:30:00 ", 2, 0, QVIntervalHour, QVIntervalSecond, nullptr},
      {"10:3a:00", 2, 0, QVIntervalHour, QVIntervalSecond, nullptr},
      {"9999999999999999999", 19, 0, QVIntervalDay, QVIntervalDay, "863999999999999999913600"},
      {"01", 2, 0, QVIntervalYear, QVIntervalYear, nullptr},
  };
  for (const Case& c : cases) {
    QVDecimal value{};
    int accepted = qvexecParseDayTimeText(nullptr, c.text, c.precision, c.fraction, c.leading, c.trailing, &value);
    EXPECT_EQ(accepted, c.value ? 1 : 0) << c.text;
    if (accepted && c.value) {
      EXPECT_EQ(text(value), c.value) << c.text;
    }
  }
}

// Only 29 February can be moved: direction -1 gives 28 February and 1 gives 1 March. 30 February
// and 31 April are refused even when adjusting is asked for, and a refused date keeps its month
// and day. Years run from 1 to 9999.
TEST(DateText, CalendarCheckMovesTheTwentyNinthOfFebruaryOnlyWhenAsked) {
  struct Case {
    int year, month, day, adjust, direction;
    int valid, month2, day2;
  } cases[] = {
      {2005, 2, 29, 1, -1, 1, 2, 28}, {2005, 2, 29, 1, 1, 1, 3, 1},   {2005, 2, 29, 0, 1, 0, 2, 29},
      {2005, 2, 30, 1, 1, 0, 2, 30},  {2004, 2, 29, 0, 1, 1, 2, 29},  {0, 1, 1, 0, 1, 0, 1, 1},
      {10000, 1, 1, 0, 1, 0, 1, 1},   {9999, 12, 31, 0, 1, 1, 12, 31}, {2005, 13, 1, 0, 1, 0, 13, 1},
      {2005, 4, 31, 1, 1, 0, 4, 31},  {2005, 4, -1, 0, 1, 0, 4, -1},
  };
  for (const Case& c : cases) {
    // The check may change month and day through the pointers, so it works on copies and the
    // failure message can still show the original date.
    int month = c.month, day = c.day;
    EXPECT_EQ(qvexecCheckCalendarDate(c.year, &month, &day, c.adjust, c.direction), c.valid)
        << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(month, c.month2);
    EXPECT_EQ(day, c.day2);
  }
}

TEST(DateText, DigitsAreReadOnlyWhenAllAreDigits) {
  int64_t value = -1;
  // Reading starts at index 1 and takes four characters, so the x is passed over.
  EXPECT_EQ(qvexecParseDigits("x0123", 1, 4, &value), 1);
  EXPECT_EQ(value, 123);
  EXPECT_EQ(qvexecParseDigits("12a4", 0, 4, &value), 0);
  // Without an output the call only tests for digits, so nineteen of them pass; asked for the
  // value, it refuses the same text.
  EXPECT_EQ(qvexecParseDigits("1234567890123456789", 0, 19, nullptr), 1);
  EXPECT_EQ(qvexecParseDigits("1234567890123456789", 0, 19, &value), 0);
}

}  // namespace
