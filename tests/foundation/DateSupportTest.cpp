/*
 * Checks the conversions between seconds counted from 2001-01-01 and calendar dates, times of day
 * and texts. There are two routes, one for doubles and one for decimals, and the small helpers
 * below bring their results into one comparable form. The routes agree on ordinary dates but
 * differ at the edges, in dates before 1600, negative times and unusable input, so the tables for
 * each are kept apart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "QVCommonAlloc.h"
#include "QVDateSupport.h"
#include "QVDecimal.h"

namespace {

using namespace std::chrono;

struct Ymd {
  int year, month, day;
  bool operator==(const Ymd&) const = default;
};

// Lets gtest print a readable date when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Ymd& d) {
  return out << d.year << "-" << d.month << "-" << d.day;
}

Ymd doublePath(double seconds) {
  Ymd d{};
  qvcdsConvertDateToYearMonthDay(seconds, &d.year, &d.month, &d.day);
  return d;
}

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one.
Ymd numericPath(const QVDecimal& seconds) {
  Ymd d{};
  EXPECT_EQ(qvcdsNumericDateToYearMonthDay(&seconds, &d.year, &d.month, &d.day), 0);
  return d;
}

// Splits the number into a signed high half and an unsigned low half, as qvdecFromLongLong takes
// them. For -86400 these are -1 and 4294880896, which is 2^32 - 86400.
QVDecimal fromSeconds(int64_t seconds) {
  QVDecimal v;
  qvdecFromLongLong(&v, static_cast<int32_t>(seconds >> 32), static_cast<uint32_t>(seconds));
  return v;
}

// The converted string belongs to the caller, so it is copied and then freed.
std::string text(const QVDecimal& v) {
  char* s = qvdecConvertToString(&v);
  std::string out = s;
  QVCommonFree(s);
  return out;
}

// Every day of eight centuries, on the decimal and the double paths, against
// the standard library's civil calendar.
TEST(Calendar, EveryDayFrom1600To2400RoundTrips) {
  const sys_days epoch = sys_days{year{2001} / January / 1};
  const sys_days last = sys_days{year{2400} / December / 31};
  QVDecimal seconds, lastSecond;
  QVDecimal almostDay;
  // Added to a midnight, this gives the last millisecond of the same day, where rounding up would
  // slip into the next one.
  qvdecConvertFromString(&almostDay, "86399.999", nullptr);
  int mismatches = 0;
  // Stops after ten mismatches, so a systematic error does not flood the output with a message for
  // each day.
  for (sys_days day = sys_days{year{1600} / January / 1}; day <= last && mismatches < 10; day += days{1}) {
    year_month_day civil{day};
    Ymd expected{static_cast<int>(civil.year()), static_cast<int>(static_cast<unsigned>(civil.month())),
                 static_cast<int>(static_cast<unsigned>(civil.day()))};
    // Negative for days before 2001; 2000-12-31 is day -1.
    int64_t dayNumber = (day - epoch).count();
    qvdecFromDate(&seconds, expected.year, expected.month, expected.day);
    QVDecimal wanted = fromSeconds(dayNumber * 86400);
    qvdecAdd(&lastSecond, &seconds, &almostDay);
    double start = static_cast<double>(dayNumber) * 86400;
    // Each day is tested at its first moment and just before its end on both routes, so an error
    // in rounding or in a month's length shows up at the boundary.
    bool ok = qvdecCompare(&seconds, &wanted) == 0 && numericPath(seconds) == expected &&
              numericPath(lastSecond) == expected && doublePath(start) == expected &&
              doublePath(start + 86399.5) == expected &&
              qvcdsConvertYearToDays(expected.year) == (sys_days{civil.year() / January / 1} - epoch).count();
    if (!ok) {
      mismatches++;
      ADD_FAILURE() << expected << ": " << text(seconds) << " numeric " << numericPath(seconds) << " / "
                    << numericPath(lastSecond) << " double " << doublePath(start) << " / "
                    << doublePath(start + 86399.5);
    }
  }
}

TEST(Calendar, FixedPoints) {
  for (int y : {2000, 1600, 2004, 2400, 0, -4}) EXPECT_EQ(qvcdsIsLeapYear(y), 1) << y;
  for (int y : {1900, 2100, 2001, 1700, -1}) EXPECT_EQ(qvcdsIsLeapYear(y), 0) << y;
  // The index is the month. February counts 28 because no year is passed, and months outside 1 to
  // 12 give 0.
  const int monthDays[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0};
  for (int m = 0; m <= 13; m++) EXPECT_EQ(qvcdsDaysInMonth(m), monthDays[m]) << m;
  EXPECT_EQ(qvcdsDaysInMonth(-1), 0);

  struct YearDays {
    int year;
    int64_t days;
  };
  // The leap year 2000 puts its first day 366 days before the epoch. From 2001 to 2401 is one full
  // cycle of 146097 days, and 1600 lies one cycle and a leap year back: -(146097 + 366) = -146463.
  for (YearDays c : {YearDays{2000, -366}, {2002, 365}, {2001, 0}, {1600, -146463}, {2401, 146097}, {1, -730485}}) {
    EXPECT_EQ(qvcdsConvertYearToDays(c.year), c.days) << c.year;
  }

  struct DoubleCase {
    double seconds;
    Ymd date;
    double dayNumber;
  };
  // The date is held at 1600-01-01 for earlier values, but the returned day number is not: -146464
  // comes back as it is. Day 59 is March 1, after 31 + 28 days.
  const DoubleCase doubles[] = {
      {0, {2001, 1, 1}, 0},
      {-1, {2000, 12, 31}, -1},
      {-86400.0 * 366, {2000, 1, 1}, -366},
      {-146463.0 * 86400, {1600, 1, 1}, -146463},
      {-146464.0 * 86400, {1600, 1, 1}, -146464},  // before 1600 reads as its first day
      {-1e300, {1600, 1, 1}, -1e300 / 86400},
      {86400.0 * 59, {2001, 3, 1}, 59},
  };
  for (const DoubleCase& c : doubles) {
    Ymd d{};
    EXPECT_EQ(qvcdsConvertDateToYearMonthDay(c.seconds, &d.year, &d.month, &d.day), std::floor(c.dayNumber))
        << c.seconds;
    EXPECT_EQ(d, c.date) << c.seconds;
  }
  // NaN also gives the first day of 1600; its returned day number is not checked.
  Ymd nan{};
  qvcdsConvertDateToYearMonthDay(std::nan(""), &nan.year, &nan.month, &nan.day);
  EXPECT_EQ(nan, (Ymd{1600, 1, 1}));

  struct NumericCase {
    const char* seconds;
    Ymd date;
  };
  // The decimal route goes on before 1600 where the double route stops: -15778540800 seconds are
  // 182622 days, which leads to 1501-01-01.
  const NumericCase numerics[] = {
      {"-86400", {2000, 12, 31}},
      {"-31708800", {1999, 12, 31}},  // -86400 * 367
      {"-0.5", {2000, 12, 31}},       // the day of a time before midnight
      {"0", {2001, 1, 1}},
      {"86399.999", {2001, 1, 1}},
      {"-12622780800", {1601, 1, 1}},
      {"-15778540800", {1501, 1, 1}},  // before 1600 too
  };
  for (const NumericCase& c : numerics) {
    QVDecimal v;
    qvdecConvertFromString(&v, c.seconds, nullptr);
    EXPECT_EQ(numericPath(v), c.date) << c.seconds;
  }
  QVDecimal huge;
  qvdecConvertFromString(&huge, "1E30", nullptr);
  // Preset to 9 to prove that the failing call, which returns 3, sets the date to zeros instead of
  // leaving it alone.
  Ymd none{9, 9, 9};
  EXPECT_EQ(qvcdsNumericDateToYearMonthDay(&huge, &none.year, &none.month, &none.day), 3);
  EXPECT_EQ(none, (Ymd{0, 0, 0}));
}

TEST(Calendar, SplittingTimes) {
  struct Case {
    double seconds;
    int hour, minute;
    double rest;
  };
  // Hours are cut toward zero, but minutes round down so that the seconds are not negative: -90
  // becomes minute -2 and 30 seconds, as -120 + 30 = -90. Hours do not wrap at 24, so 90000 gives
  // 25.
  const Case cases[] = {
      {45000, 12, 30, 0}, {3661.5, 1, 1, 1.5}, {-90, 0, -2, 30}, {-3600, -1, 0, 0}, {90000, 25, 0, 0},
      {std::nan(""), 0, 0, 0},  // read as 0, like the other double functions
  };
  for (const Case& c : cases) {
    int hour = -99, minute = -99;
    double rest = -99;
    qvcdsConvertTimeToHourMinuteSeconds(c.seconds, &hour, &minute, &rest);
    EXPECT_EQ(hour, c.hour) << c.seconds;
    EXPECT_EQ(minute, c.minute) << c.seconds;
    EXPECT_EQ(rest, c.rest) << c.seconds;
  }

  double dayStart, time;
  // One second before the epoch belongs to day -1, which starts at -86400, so the time of day is
  // 86399 and not -1.
  EXPECT_EQ(qvcdsConvertTimestampToDateAndTime(-1, &dayStart, &time), -1);
  EXPECT_EQ(dayStart, -86400);
  EXPECT_EQ(time, 86399);
  // The time of day would be 86400 - 1e-12, which a double rounds to 86400. The result moves to
  // the start of the next day, so the time stays below a full day.
  EXPECT_EQ(qvcdsConvertTimestampToDateAndTime(-1e-12, &dayStart, &time), 0);  // rounds to a whole day
  EXPECT_EQ(time, 0);
  EXPECT_EQ(qvcdsConvertTimestampToDateAndTime(172800.25, &dayStart, &time), 2);
  EXPECT_EQ(time, 0.25);

  struct NumericCase {
    const char* seconds;
    int hour, minute;
    const char* rest;
    int code;
  };
  // Here -90 gives minute -1 and -30 seconds, unlike the double route above. Input that cannot be
  // split returns 3 with zero hours and minutes and NaN as the rest.
  const NumericCase numerics[] = {
      {"3661.25", 1, 1, "1.25", 0},
      {"59.6", 0, 0, "59.6", 0},
      {"-90", 0, -1, "-30", 0},  // minutes cut toward zero
      {"90000", 25, 0, "0", 0},
      {"1E20", 0, 0, "NaN", 3},
      {"x", 0, 0, "NaN", 3},
  };
  for (const NumericCase& c : numerics) {
    QVDecimal v, rest;
    qvdecConvertFromString(&v, c.seconds, nullptr);
    int hour = -99, minute = -99;
    EXPECT_EQ(qvcdsNumericTimeToHourMinuteSeconds(&v, &hour, &minute, &rest), c.code) << c.seconds;
    EXPECT_EQ(hour, c.hour) << c.seconds;
    EXPECT_EQ(minute, c.minute) << c.seconds;
    EXPECT_EQ(text(rest), c.rest) << c.seconds;
  }
}

TEST(Calendar, TimeAndTimestampTexts) {
  struct Case {
    bool timestamp;
    double seconds;
    int zoneSign, zoneSeconds, type;
    const char* text;
  };
  // Sign 0 adds the zone seconds and sign 1 subtracts them, so 3600 with sign 1 and 7200 becomes
  // -01:00:00. The shift applies even when the type leaves the zone out of the text. Rounding to
  // whole seconds comes before splitting: 3599.5 carries into the hour, -0.4 loses its minus sign,
  // and -0.6 becomes -1 and falls on the day before.
  const Case cases[] = {
      {false, 45000, 0, 3600, 15, "+13:30:00+01:00"},
      {false, 45000, 0, 3600, QVCDSTypeTime, "+13:30:00"},
      {false, 3600, 1, 7200, 15, "-01:00:00-02:00"},
      {false, 59.6, 0, 0, QVCDSTypeTime, "+00:01:00"},  // rounded first, then split
      {false, -59.6, 0, 0, QVCDSTypeTime, "-00:01:00"},
      {false, 86399.6, 0, 0, QVCDSTypeTime, "+24:00:00"},
      {false, 3599.5, 0, 0, QVCDSTypeTime, "+01:00:00"},
      {false, -0.4, 0, 0, QVCDSTypeTime, "+00:00:00"},
      {false, 0, 0, 19800, 15, "+05:30:00+05:30"},
      {false, 360000, 0, 0, QVCDSTypeTime, "+100:00:00"},
      {true, 0, 0, 0, QVCDSTypeTimestamp, "2001-01-01 00:00:00"},
      {true, 86399.6, 0, 0, QVCDSTypeTimestamp, "2001-01-02 00:00:00"},
      {true, -0.4, 0, 0, QVCDSTypeTimestamp, "2001-01-01 00:00:00"},
      {true, -0.6, 0, 0, QVCDSTypeTimestamp, "2000-12-31 23:59:59"},
      {true, 59.6, 0, 0, QVCDSTypeTimestamp, "2001-01-01 00:01:00"},
      {true, 0, 0, 3600, 17, "2001-01-01 01:00:00+01:00"},
      {true, 0, 1, 5400, 17, "2000-12-31 22:30:00-01:30"},
      {true, -146463.0 * 86400 + 61, 0, 0, QVCDSTypeTimestamp, "1600-01-01 00:01:01"},
  };
  for (const Case& c : cases) {
    char buffer[QVCDSTextBufferSize];
    if (c.timestamp) {
      qvcdsBuildTimestampStringForType(buffer, c.seconds, c.zoneSign, c.zoneSeconds, c.type);
    } else {
      qvcdsBuildTimeStringForType(buffer, c.seconds, c.zoneSign, c.zoneSeconds, c.type);
    }
    EXPECT_STREQ(buffer, c.text) << c.seconds;
  }
  // Values far out of range still fit the buffer.
  char buffer[QVCDSTextBufferSize];
  // Only the length matters here, as the text for such a value has no useful meaning; 65535 also
  // makes the zone part large.
  qvcdsBuildTimeStringForType(buffer, 1e300, 1, 65535, 15);
  EXPECT_LT(strlen(buffer), sizeof buffer);
  qvcdsBuildTimestampStringForType(buffer, 1e300, 0, 65535, 17);
  EXPECT_LT(strlen(buffer), sizeof buffer);
}

}  // namespace
