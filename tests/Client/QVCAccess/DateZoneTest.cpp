// Date texts (seconds are cut, never rounded) and zones by name: offsets,
// the built-in UTC, the host's zone files and the cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QVCDateSupport.h"
#include "QVCTimeZones.h"
#include "QVDateSupport.h"

namespace {

// Times count seconds from midnight UTC, timestamps from 2001-01-01 00:00:00 UTC. The builders
// with a zone part take the offset as a magnitude plus a sign flag, where 1 makes it negative.
TEST(DateTexts, TimesAndOffsets) {
  struct Case {
    double time;
    int sign;
    int offset;
    const char* withZone;
  };
  // The offset is added without wrapping at the end of the day: 84600 + 7200 is 91800 s, printed
  // as 25:30:00, and 3600 - 5400 is -1800 s, printed as -00:30:00.
  const Case cases[] = {
      {84600, 0, 7200, "+25:30:00+02:00"},
      {0, 1, 1800, "-00:30:00-00:30"},
      {59.5, 0, 0, "+00:00:59+00:00"},
      {86399.5, 0, 0, "+23:59:59+00:00"},
      {3600, 1, 5400, "-00:30:00-01:30"},
  };
  char text[QVC_DATE_TEXT_SIZE];
  for (const Case& c : cases) {
    qvcdsBuildTimeTZString(text, c.time, c.sign, c.offset);
    EXPECT_STREQ(text, c.withZone) << c.time;
  }
  // Here the offset is one signed number, not a magnitude and a flag.
  qvcdsBuildTimeString(text, 0, -1800);
  EXPECT_STREQ(text, "-00:30:00");
  qvcdsBuildTimeString(text, 86399.9, 0);
  EXPECT_STREQ(text, "+23:59:59");
  // Unlike a plain time, a timestamp rolls over into the next date: 86399.5 + 3600 is 89999.5 s,
  // so 00:59:59 on 2 January.
  qvcdsBuildTimestampTZString(text, 86399.5, 0, 3600);
  EXPECT_STREQ(text, "2001-01-02 00:59:59+01:00");
  qvcdsBuildTimestampTZString(text, 0, 1, 3600);
  EXPECT_STREQ(text, "2000-12-31 23:00:00-01:00");
}

TEST(DateTexts, TimestampsInAZone) {
  QVCTimeZone* paris = qvctzTimeZone(nullptr, "Europe/Paris");
  ASSERT_NE(paris, nullptr);
  char text[QVC_DATE_TEXT_SIZE];
  // 2010-07-01 12:00:00.7 UTC is summer time in Paris.
  double summer = 299678400 + 0.7;
  qvcdsBuildTimestampString(text, summer, paris);
  EXPECT_STREQ(text, "2010-07-01 14:00:00");
  // 1850 lies before what the rules cover: the offset at the start of 1970
  // (one hour) applies, and the seconds are still cut.
  double early = -4733596800.0 + 59.9;  // 1851-01-01 00:00:59.9 UTC
  qvcdsBuildTimestampString(text, early, paris);
  EXPECT_STREQ(text, "1851-01-01 01:00:59");
  QVCTimeZone* utc = qvctzTimeZone(nullptr, "UTC");
  // Cutting goes down to the earlier second: -0.5 becomes -1, thus 23:59:59, where dropping the
  // fraction towards zero would give midnight of 2001-01-01.
  qvcdsBuildTimestampString(text, -0.5, utc);
  EXPECT_STREQ(text, "2000-12-31 23:59:59");
}

TEST(ZoneNames, OffsetsUtcAndFiles) {
  struct Case {
    const char* name;
    int offset;
  };
  // The sign covers the minutes too: -5:30 is -(5 * 3600 + 30 * 60) = -19800.
  const Case cases[] = {{"+05:30", 19800}, {"-5:30", -19800}, {"+0:0", 0}, {"-12:00", -43200}};
  for (const Case& c : cases) {
    QVCTimeZone* zone = qvctzTimeZone(nullptr, c.name);
    ASSERT_NE(zone, nullptr) << c.name;
    EXPECT_EQ(qvctzZoneOfNow(zone), c.offset) << c.name;
    EXPECT_EQ(qvctzTz(zone, 1800, 1, 1, 0, 0, 0), c.offset);
    EXPECT_STREQ(qvctzName(zone), c.name);
    EXPECT_STREQ(qvctzAbbreviation(zone), c.name);
  }
  // Starting at -1 shows that an expected 0 was really written by the call.
  int hour = -1, offset = -1;
  const char* abbreviation = nullptr;
  qvctzLocalTime(qvctzTimeZone(nullptr, "+05:30"), 0, nullptr, nullptr, nullptr, &hour, nullptr, nullptr, &offset,
                 nullptr, &abbreviation);
  EXPECT_EQ(hour, 5);
  EXPECT_EQ(offset, 0);
  EXPECT_STREQ(abbreviation, "UTC");
  EXPECT_EQ(qvctzUTC(qvctzTimeZone(nullptr, "+05:30"), 2001, 1, 1, 5, 30, 0), 0);

  // The prefix UTC decides in either case, and the rest is ignored: Utc+3 still has offset 0.
  for (const char* name : {"UTC", "utc", "UTCfoo", "Utc+3"}) {
    QVCTimeZone* zone = qvctzTimeZone(nullptr, name);
    ASSERT_NE(zone, nullptr) << name;
    EXPECT_EQ(qvctzZoneOfNow(zone), 0) << name;
  }
  // An unknown name gives null rather than falling back to UTC.
  EXPECT_EQ(qvctzTimeZone(nullptr, "No/Such_Zone"), nullptr);
  EXPECT_EQ(qvctzTimeZone(nullptr, "+x"), nullptr);

  QVCTimeZone* paris = qvctzTimeZone(nullptr, "Europe/Paris");
  // Comparing pointers shows that spellings differing only in case share one cached zone.
  EXPECT_EQ(qvctzTimeZone(nullptr, "EUROPE/paris"), paris);
  EXPECT_EQ(qvctzTz(paris, 2100, 7, 1, 12, 0, 0), 7200);
  EXPECT_EQ(qvctzTz(paris, 2100, 1, 1, 12, 0, 0), 3600);
  EXPECT_EQ(qvctzZoneOf(paris, 299678400), 7200);
  EXPECT_EQ(qvctzZoneOfTimestamp(paris, 2010, 7, 1, 12, 0, 0), 7200);
  EXPECT_STREQ(qvctzAlternate(paris), "CEST");
  // The inverse of the conversion above: 14:00 local less 7200 s is 12:00 UTC.
  EXPECT_EQ(qvctzUTC(paris, 2010, 7, 1, 14, 0, 0), 299678400);

  QVCTimeZone* local = qvctzTimeZone(nullptr, nullptr);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(qvctzTimeZone(nullptr, nullptr), local);
}

TEST(ZoneNames, OnlyPlainNamesGoIntoSql) {
  EXPECT_TRUE(qvctzPlainName("America/Argentina/Buenos_Aires"));
  EXPECT_TRUE(qvctzPlainName("Etc/GMT+5"));
  EXPECT_TRUE(qvctzPlainName("+05:30"));
  EXPECT_FALSE(qvctzPlainName("x'); DROP TABLE T; --"));
  EXPECT_FALSE(qvctzPlainName("a b"));
  EXPECT_FALSE(qvctzPlainName(""));
  EXPECT_FALSE(qvctzPlainName(nullptr));
}

TEST(Calendar, FoundationOperationsOfTheLibrary) {
  int year, month, day;
  qvcdsConvertDateToYearMonthDay(-500.0 * 365 * 86400, &year, &month, &day);
  EXPECT_EQ(year, 1600);
  EXPECT_EQ(qvcdsDaysInMonth(2), 28);
  // A century year is a leap year only when 400 divides it.
  EXPECT_EQ(qvcdsIsLeapYear(1900), 0);
  EXPECT_EQ(qvcdsIsLeapYear(2000), 1);
}

}  // namespace
