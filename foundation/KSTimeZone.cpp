/*
 * Turns instants, counted in seconds since 1970, into local calendar fields and back, using TZif
 * zone data or a fixed offset. Zone bytes are read whole, checked and decoded into a KSTimeZone,
 * and the displayed abbreviations are chosen last, because they depend on the decoded types,
 * transitions and footer. From then on the conversions only read the zone. An instant leads
 * straight to its offset through resolve, while local fields are inverted by trying each offset of
 * the zone and checking it with the forward conversion. Fixed-offset zones skip the rule tables.
 * The zone folder is the one piece of changeable state that zones share.
 */
#include "KSTimeZone.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KSByteOrder.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

// No parsed offset can equal this marker: parseFixedOffset accepts at most 24:59, which is 89940
// seconds.
constexpr int32_t kRulesZone = INT32_MAX;  // the fixed-offset slot of a zone with rules
constexpr int64_t kSecondsPerDay = 86400;
constexpr size_t kHeaderSize = 44;
// Exclusive upper bound; a zone file is read whole into one block.
constexpr int64_t kLargestZoneFile = 134217728;
const char* const kZoneFolder = "/usr/share/zoneinfo";
const char* gZoneFolder = kZoneFolder;  // set before zones are used (kstzSetZoneFolder)
constexpr size_t kLongestZoneName = 127;

// Limits of the two bodies of a zone file: the 32-bit body as it has always
// been, the 64-bit body with room for transitions before 1901 and after 2038.
struct BodyLimits {
  // Checked before a body is allocated or decoded, so the counts read from a header cannot ask for
  // huge blocks.
  uint32_t transitions, types, abbreviationBytes, leaps;
};
constexpr BodyLimits kLimits32 = {370, 20, 50, 50};
// A transition names its type in one byte, so more than 256 types could not be addressed. findUTC
// sizes its offset table for this limit plus the two footer offsets; raise them together.
constexpr BodyLimits kLimits64 = {2000, 256, 256, 50};

// The offset is the full distance east of UTC in seconds, with daylight saving already included.
struct LocalType {
  int32_t offset;
  int32_t isDaylight;
  uint32_t abbreviation;  // index into the abbreviation bytes
};

// The correction is the running total since the first leap second, not the step at this record;
// leapCorrection finds the step by comparing with the record before.
struct LeapRecord {
  int64_t time;
  int32_t correction;
};

// One change of a footer rule: its day (Jn, n or Mm.w.d) and its local time.
struct RuleDate {
  char kind;  // 'J': day 1-365 without Feb 29; 'D': day 0-365; 'M': month, week, weekday
  // For kind 'M', day is the weekday with 0 for Sunday, and week 5 means the last such weekday of
  // the month.
  int day, week, month;
  // Seconds after local midnight. It may be negative or exceed a day, since the parser accepts
  // hours up to 167 with either sign.
  int32_t time;
};

// The POSIX-style rule of a zone file's footer.
struct FooterRule {
  // False also when the zone data ends without a footer, because newZone zeroes the record. The
  // other members mean something only when this is set.
  bool present;
  bool hasDaylight;
  char standardName[32], daylightName[32];
  int32_t standardOffset, daylightOffset;  // east of UTC
  RuleDate start, end;
};

// Built-in zone information of UTC: one type, offset 0, abbreviation "UTC".
const unsigned char kUTCData[] = {
    'T', 'Z', 'i', 'f', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // magic, version, reserved
    0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // UT, standard, leap, transitions
    0,   0,   0,   1,   0, 0, 0, 4,                                      // types, abbreviation bytes
    0,   0,   0,   0,   0, 0,                                            // the type
    'U', 'T', 'C', 0};

}  // namespace

// Owns every block it points to, all from the default zone, and is released as a whole by
// kstzRelease. Texts handed out by the conversions may point into it.
struct KSTimeZone {
  char* name;
  char* standardAbbreviation;
  char* daylightAbbreviation;
  int32_t fixedOffset;  // kRulesZone for a zone with rules
  uint32_t transitionCount, typeCount, abbreviationBytes, leapCount;
  // Strictly ascending, which readBody enforces; the binary search in resolve depends on it.
  int64_t* transitions;
  // Runs parallel to transitions; each entry is an index below typeCount.
  unsigned char* transitionTypes;
  LocalType* types;
  char* abbreviations;  // abbreviationBytes plus a terminating NUL
  LeapRecord* leaps;
  FooterRule footer;
};

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. For 1970-01-01 this gives year 1969, era 4, year of era 369, day of year 306 and
  // day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
  year -= month <= 2;
  // Division truncates towards zero, so negative years are shifted first: year -1 becomes -400 /
  // 400, era -1, and yearOfEra stays within 0 to 399.
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yearOfEra = year - era * 400;
  // Month lengths from March on follow a pattern of 153 days in five months, which the integer
  // division reproduces: March starts at day 0, April at 155 / 5 = 31.
  int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void civilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  // Leap days are taken out before dividing by 365. Day 1460 of an era, the leap day closing its
  // fourth year, gives 1459 / 365 = 3 and so stays in year 3 instead of opening year 4.
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Month number with March as 0. Day of year 306 gives 1532 / 153 = 10, which is January, and the
  // day then comes out as 306 - 306 + 1 = 1.
  int64_t shifted = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  *month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  *year = yearOfEra + era * 400 + (*month <= 2);
}

// Rounds towards minus infinity, where plain division rounds towards zero: -1 over 86400 is -1, so
// the second before 1970 falls in day -1.
int64_t floorDivide(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Seconds since 1970 of calendar fields read as UTC, fields running over
// carried upwards.
int64_t fieldSeconds(int year, int month, int day, int hour, int minute, int second) {
  int64_t months = static_cast<int64_t>(month) - 1;
  // Months outside 1 to 12 move the year. Month 14 of 2023 becomes February 2024, and month 0
  // becomes December of the year before.
  int64_t fullYear = static_cast<int64_t>(year) + floorDivide(months, 12);
  int64_t monthInYear = months - floorDivide(months, 12) * 12 + 1;
  // The day is added to the first of the month without a range check, so 30 February runs on into
  // March and day 0 is the last day of the month before.
  int64_t days = daysFromCivil(fullYear, monthInYear, 1) + day - 1;
  return days * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 +
         second;
}

// --- Footer rules ---------------------------------------------------------

bool parseRuleName(const char*& p, char* name, size_t size) {
  size_t length = 0;
  // The bracketed form admits digits and signs, as in <+03>. The bare form takes letters only, so
  // it stops where the offset begins.
  if (*p == '<') {
    p++;
    while (*p && *p != '>') {
      if (!isalnum(static_cast<unsigned char>(*p)) && *p != '+' && *p != '-') return false;
      if (length + 1 >= size) return false;
      name[length++] = *p++;
    }
    if (*p++ != '>') return false;
  } else {
    while (isalpha(static_cast<unsigned char>(*p))) {
      if (length + 1 >= size) return false;
      name[length++] = *p++;
    }
  }
  name[length] = 0;
  // Names shorter than three characters are refused; the size checks above cap them at 31 plus the
  // NUL. On success p stands just behind the name.
  return length >= 3;
}

bool parseNumber(const char*& p, int low, int high, int* value) {
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  long n = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    n = n * 10 + (*p++ - '0');
    // Tested after each digit, so a long run of digits is refused before n can overflow.
    if (n > high) return false;
  }
  if (n < low) return false;
  *value = static_cast<int>(n);
  return true;
}

// [+-]hh[:mm[:ss]] in seconds.
bool parseClock(const char*& p, int maxHours, int32_t* seconds) {
  int sign = 1;
  // The sign covers the whole clock, not just the hours: -3:30 is -(10800 + 1800) = -12600.
  if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
  int hours, minutes = 0, secs = 0;
  if (!parseNumber(p, 0, maxHours, &hours)) return false;
  if (*p == ':') {
    p++;
    if (!parseNumber(p, 0, 59, &minutes)) return false;
    if (*p == ':') {
      p++;
      if (!parseNumber(p, 0, 59, &secs)) return false;
    }
  }
  *seconds = sign * (hours * 3600 + minutes * 60 + secs);
  return true;
}

// Leaves p behind the date. M3.2.0/3 reads as month 3, week 2, day 0 and time 10800.
bool parseRuleDate(const char*& p, RuleDate* date) {
  if (*p == 'J') {
    p++;
    date->kind = 'J';
    if (!parseNumber(p, 1, 365, &date->day)) return false;
  } else if (*p == 'M') {
    p++;
    date->kind = 'M';
    // The test itself consumes the dot, so p stands on the next number when the check passes.
    if (!parseNumber(p, 1, 12, &date->month) || *p++ != '.') return false;
    if (!parseNumber(p, 1, 5, &date->week) || *p++ != '.') return false;
    if (!parseNumber(p, 0, 6, &date->day)) return false;
  } else {
    date->kind = 'D';
    if (!parseNumber(p, 0, 365, &date->day)) return false;
  }
  // Changes happen at 02:00 local time unless the rule gives a time after a slash.
  date->time = 7200;
  if (*p == '/') {
    p++;
    if (!parseClock(p, 167, &date->time)) return false;
  }
  return true;
}

// Reads text (without its newlines) into rule. An empty text means no rule.
bool parseFooter(const char* text, FooterRule* rule) {
  memset(rule, 0, sizeof *rule);
  if (!*text) return true;
  const char* p = text;
  int32_t west;
  if (!parseRuleName(p, rule->standardName, sizeof rule->standardName)) return false;
  if (!parseClock(p, 24, &west)) return false;
  // The footer text counts offsets positive west of Greenwich, the tables positive east, hence the
  // change of sign. CET-1CEST,M3.5.0,M10.5.0/3 gives standardOffset 3600 and, by the one-hour
  // default below, daylightOffset 7200.
  rule->standardOffset = -west;
  rule->present = true;
  if (!*p) return true;
  rule->hasDaylight = true;
  if (!parseRuleName(p, rule->daylightName, sizeof rule->daylightName)) return false;
  rule->daylightOffset = rule->standardOffset + 3600;
  if (*p && *p != ',') {
    if (!parseClock(p, 24, &west)) return false;
    rule->daylightOffset = -west;
  }
  if (!*p) {
    // No dates given: the customary United States rule.
    rule->start = {'M', 0, 2, 3, 7200};
    // The values follow the member order kind, day, week, month, time: the start is the second
    // Sunday in March, the end the first Sunday in November, both at 02:00.
    rule->end = {'M', 0, 1, 11, 7200};
    return true;
  }
  if (*p++ != ',' || !parseRuleDate(p, &rule->start)) return false;
  if (*p++ != ',' || !parseRuleDate(p, &rule->end)) return false;
  // Text left over after the second date makes the whole footer invalid.
  return *p == 0;
}

// Seconds since 1970 at which a rule date's local midnight falls in year, read as UTC.
int64_t ruleDayStart(int64_t year, const RuleDate& date) {
  int64_t firstOfYear = daysFromCivil(year, 1, 1);
  switch (date.kind) {
    case 'J':
      // A 'J' day never names 29 February, so in leap years days from 60 on move by one. J60 is 1
      // March in every year.
      return (firstOfYear + date.day - 1 + (isLeapYear(year) && date.day >= 60 ? 1 : 0)) * kSecondsPerDay;
    case 'D':
      // A 'D' day starts at 0 and counts the leap day: 59 is 29 February in a leap year and 1
      // March otherwise.
      return (firstOfYear + date.day) * kSecondsPerDay;
    default: {
      static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      int64_t first = daysFromCivil(year, date.month, 1);
      // The remainder may be negative before 1970; adding 11 keeps the sum positive and puts
      // Thursday, 4, at day 0.
      int firstWeekday = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday
      // First matching weekday of the month, then whole weeks on. March 2024 begins on a Friday,
      // so the second Sunday is 1 + 2 + 7 = 10.
      int dayOfMonth = 1 + (date.day - firstWeekday + 7) % 7 + (date.week - 1) * 7;
      // Week 5 may overshoot the month and is then pulled back a week: the last Sunday of February
      // 2024 computes as 32 and becomes 25.
      int length = kMonthDays[date.month - 1] + (date.month == 2 && isLeapYear(year) ? 1 : 0);
      while (dayOfMonth > length) dayOfMonth -= 7;
      return (first + dayOfMonth - 1) * kSecondsPerDay;
    }
  }
}

bool footerIsDaylight(const FooterRule& rule, int64_t seconds) {
  if (!rule.hasDaylight) return false;
  // The calendar, weekdays included, repeats every 400 years, and so does
  // the rule: the instant's place in its cycle answers alike and keeps the
  // arithmetic below far from overflow for any instant.
  constexpr int64_t kSecondsPerCycle = 146097 * kSecondsPerDay;
  seconds %= kSecondsPerCycle;
  if (seconds < 0) seconds += kSecondsPerCycle;
  int64_t year;
  int month, day;
  civilFromDays(floorDivide(seconds + rule.standardOffset, kSecondsPerDay), &year, &month, &day);
  // The last change at or before the instant, looking one year either side;
  // a start and an end at the same instant leave daylight saving on.
  int64_t lastChange = INT64_MIN;
  bool daylight = false;
  // The neighbouring years matter where daylight saving spans New Year: in a southern January the
  // latest change is the start in the year before.
  for (int64_t y = year - 1; y <= year + 1; y++) {
    // Each change is timed by the clock in force before it, the start by standard time and the end
    // by daylight time. With offsets -18000 and -14400, changes at 02:00 fall at 07:00 and 06:00
    // UTC.
    int64_t start = ruleDayStart(y, rule.start) + rule.start.time - rule.standardOffset;
    int64_t end = ruleDayStart(y, rule.end) + rule.end.time - rule.daylightOffset;
    if (end <= seconds && (end > lastChange || (end == lastChange && !daylight))) {
      lastChange = end;
      daylight = false;
    }
    if (start <= seconds && start >= lastChange) {
      lastChange = start;
      daylight = true;
    }
  }
  return daylight;
}

// --- Reading zone information -----------------------------------------------

struct Counts {
  uint32_t utLocal, standardWall, leaps, transitions, types, abbreviationBytes;
};

// The counts follow 20 bytes of magic, version and reserved space. The caller must have made sure
// that all 44 header bytes are there.
Counts readCounts(const unsigned char* header) {
  return {load_be32(header + 20), load_be32(header + 24), load_be32(header + 28),
          load_be32(header + 32), load_be32(header + 36), load_be32(header + 40)};
}

// Bytes of a body after its header.
uint64_t bodySize(const Counts& c, size_t timeSize) {
  // Computed in 64 bits so that 32-bit counts cannot wrap. The built-in UTC data has one type and
  // four abbreviation bytes: 6 + 4 = 10, plus the header makes its 54 bytes.
  return uint64_t{c.transitions} * (timeSize + 1) + uint64_t{c.types} * 6 + c.abbreviationBytes +
         uint64_t{c.leaps} * (timeSize + 4) + c.standardWall + c.utLocal;
}

bool countsWithin(const Counts& c, const BodyLimits& limits) {
  // At least one type is required because resolve falls back to type 0. The two flag lists are
  // either absent or hold one entry per type.
  return c.leaps <= limits.leaps && c.types >= 1 && c.types <= limits.types &&
         c.transitions <= limits.transitions && c.abbreviationBytes <= limits.abbreviationBytes &&
         (c.standardWall == 0 || c.standardWall == c.types) && (c.utLocal == 0 || c.utLocal == c.types);
}

void freeRules(KSTimeZone* zone) {
  ksZoneFree(nullptr, zone->transitions);
  ksZoneFree(nullptr, zone->transitionTypes);
  ksZoneFree(nullptr, zone->types);
  ksZoneFree(nullptr, zone->abbreviations);
  ksZoneFree(nullptr, zone->leaps);
  // Cleared so that kstzRelease does not free the same blocks again if the 64-bit body is refused
  // before readBody fills the zone anew.
  zone->transitions = nullptr;
  zone->transitionTypes = nullptr;
  zone->types = nullptr;
  zone->abbreviations = nullptr;
  zone->leaps = nullptr;
}

// Reads one body (its header at body) into zone; timeSize is 4 or 8.
bool readBody(const unsigned char* body, const Counts& c, size_t timeSize, KSTimeZone* zone) {
  // The caller has checked the counts and that the whole body lies inside the data; there are no
  // bounds checks here. On false the blocks stay attached to the zone, and the caller releases it.
  const unsigned char* p = body + kHeaderSize;
  zone->transitionCount = c.transitions;
  zone->typeCount = c.types;
  zone->abbreviationBytes = c.abbreviationBytes;
  zone->leapCount = c.leaps;
  // One spare entry keeps the request above zero bytes for a zone without transitions.
  zone->transitions = static_cast<int64_t*>(ksZoneMalloc(nullptr, (c.transitions + 1) * sizeof(int64_t)));
  zone->transitionTypes = static_cast<unsigned char*>(ksZoneMalloc(nullptr, c.transitions + 1));
  zone->types = static_cast<LocalType*>(ksZoneMalloc(nullptr, c.types * sizeof(LocalType)));
  // The zeroed extra byte ends the last abbreviation even when the data does not terminate it.
  zone->abbreviations = static_cast<char*>(ksZoneCalloc(nullptr, 1, c.abbreviationBytes + 1));
  zone->leaps = static_cast<LeapRecord*>(ksZoneMalloc(nullptr, (c.leaps + 1) * sizeof(LeapRecord)));
  for (uint32_t i = 0; i < c.transitions; i++, p += timeSize) {
    // The 32-bit value passes through int32_t so that times before 1970 keep their sign when
    // widened.
    zone->transitions[i] = timeSize == 8 ? static_cast<int64_t>(load_be64(p))
                                         : static_cast<int32_t>(load_be32(p));
    if (i > 0 && zone->transitions[i] <= zone->transitions[i - 1]) return false;
  }
  for (uint32_t i = 0; i < c.transitions; i++) {
    zone->transitionTypes[i] = *p++;
    if (zone->transitionTypes[i] >= c.types) return false;
  }
  for (uint32_t i = 0; i < c.types; i++, p += 6) {
    zone->types[i] = {static_cast<int32_t>(load_be32(p)), p[4], p[5]};
    // The flag must be 0 or 1 and the abbreviation must start inside the bytes. A body without
    // abbreviation bytes therefore always fails here.
    if (p[4] > 1 || p[5] >= c.abbreviationBytes) return false;
  }
  memcpy(zone->abbreviations, p, c.abbreviationBytes);
  p += c.abbreviationBytes;
  for (uint32_t i = 0; i < c.leaps; i++, p += timeSize + 4) {
    zone->leaps[i].time = timeSize == 8 ? static_cast<int64_t>(load_be64(p)) : static_cast<int32_t>(load_be32(p));
    zone->leaps[i].correction = static_cast<int32_t>(load_be32(p + timeSize));
  }
  // The flag lists after the leap records count towards bodySize but are not read.
  return true;
}

// The abbreviations a zone shows: the last standard and daylight ones in
// the order of its types, then of its transitions, then of its footer.
void chooseAbbreviations(KSTimeZone* zone) {
  const char* standard = nullptr;
  const char* daylight = nullptr;
  auto note = [&](const LocalType& type) {
    (type.isDaylight ? daylight : standard) = zone->abbreviations + type.abbreviation;
  };
  for (uint32_t i = 0; i < zone->typeCount; i++) note(zone->types[i]);
  for (uint32_t i = 0; i < zone->transitionCount; i++) note(zone->types[zone->transitionTypes[i]]);
  if (zone->footer.present) {
    standard = zone->footer.standardName;
    if (zone->footer.hasDaylight) daylight = zone->footer.daylightName;
  }
  // When each type is daylight and no footer names a standard time, the first abbreviation in the
  // data stands in.
  zone->standardAbbreviation = ksZoneStrdup(nullptr, standard ? standard : zone->abbreviations);
  zone->daylightAbbreviation = ksZoneStrdup(nullptr, daylight ? daylight : "Unknown");
}

// Fills zone's rules from zone information; false when it breaks the format.
bool readZoneInformation(const unsigned char* data, size_t size, KSTimeZone* zone) {
  // Expects a zone fresh from newZone. On false the zone may be partly filled and is good only for
  // kstzRelease.
  if (size <= kHeaderSize) return false;
  Counts c32 = readCounts(data);
  if (!countsWithin(c32, kLimits32)) return false;
  uint64_t end32 = kHeaderSize + bodySize(c32, 4);
  if (end32 > size) return false;
  if (!readBody(data, c32, 4, zone)) return false;
  // A version byte below '2', or no room for a second header, means the 32-bit body is all there
  // is.
  if (data[4] < '2' || end32 + kHeaderSize > size) return true;

  // The 64-bit body and its footer take the place of the 32-bit body.
  const unsigned char* header64 = data + end32;
  if (memcmp(header64, "TZif", 4) != 0) return false;
  Counts c64 = readCounts(header64);
  if (!countsWithin(c64, kLimits64)) return false;
  uint64_t end64 = end32 + kHeaderSize + bodySize(c64, 8);
  if (end64 > size) return false;
  // The second readBody overwrites the pointers, so the first body's blocks must go before it.
  freeRules(zone);
  if (!readBody(header64, c64, 8, zone)) return false;
  if (end64 == size) return true;
  const char* footer = reinterpret_cast<const char*>(data + end64);
  size_t left = size - end64;
  if (footer[0] != '\n') return false;
  const char* close = static_cast<const char*>(memchr(footer + 1, '\n', left - 1));
  // At most 255 characters lie between the newlines, which leaves room for the NUL in text.
  if (!close || close - footer > 256) return false;
  char text[256];
  memcpy(text, footer + 1, static_cast<size_t>(close - footer - 1));
  text[close - footer - 1] = 0;
  return parseFooter(text, &zone->footer);
}

// --- Conversion -------------------------------------------------------------

struct Resolved {
  // The abbreviation is borrowed, usually from the zone, and lasts only as long as the zone does.
  int32_t offset;
  int32_t isDaylight;
  const char* abbreviation;
};

Resolved typeResolved(const KSTimeZone* zone, uint32_t index) {
  const LocalType& type = zone->types[index];
  return {type.offset, type.isDaylight, zone->abbreviations + type.abbreviation};
}

// The local time type in force at an instant, in a zone with rules.
Resolved resolve(const KSTimeZone* zone, int64_t seconds) {
  uint32_t count = zone->transitionCount;
  // Before the first transition the first standard type applies, or type 0 if each type is
  // daylight.
  if (count == 0 || seconds < zone->transitions[0]) {
    uint32_t first = 0;
    while (first < zone->typeCount && zone->types[first].isDaylight) first++;
    return typeResolved(zone, first == zone->typeCount ? 0 : first);
  }
  // The footer rule takes over at the last transition itself, not after it.
  if (zone->footer.present && seconds >= zone->transitions[count - 1]) {
    const FooterRule& rule = zone->footer;
    if (footerIsDaylight(rule, seconds)) return {rule.daylightOffset, 1, rule.daylightName};
    return {rule.standardOffset, 0, rule.standardName};
  }
  // Finds the first transition later than the instant; the one before it is in force. With
  // transitions 100 and 200, instant 150 gives index 0. The early return above guarantees that
  // there is one before.
  const int64_t* after = std::upper_bound(zone->transitions, zone->transitions + count, seconds);
  return typeResolved(zone, zone->transitionTypes[after - zone->transitions - 1]);
}

// The leap-second correction at an instant, and whether the instant is
// itself an inserted leap second (shown as second 60).
int32_t leapCorrection(const KSTimeZone* zone, int64_t seconds, int* inserted) {
  *inserted = 0;
  // Walks back from the newest record, so the first one not later than the instant holds the total
  // in force.
  for (uint32_t i = zone->leapCount; i-- > 0;) {
    const LeapRecord& leap = zone->leaps[i];
    if (seconds < leap.time) continue;
    // Only a rise over the previous total is an inserted second; a fall is a removed one and has
    // no second 60.
    int32_t before = i == 0 ? 0 : zone->leaps[i - 1].correction;
    *inserted = seconds == leap.time && leap.correction > before;
    return leap.correction;
  }
  return 0;
}

// Local seconds (as UTC fields would count them) of an instant; second 60
// of a leap second counts as the next second.
int64_t localSeconds(const KSTimeZone* zone, int64_t seconds, Resolved* type, int* inserted) {
  *type = resolve(zone, seconds);
  int32_t correction = leapCorrection(zone, seconds, inserted);
  // At a first leap second the correction is already 1, so the result still points at second 59,
  // and inserted lifts it to 60. The next instant gives second 0 of the following minute.
  return seconds + type->offset - correction;
}

// A year that fits an int on both sides of any offset.
constexpr int64_t kLargestSeconds = int64_t{1} << 55;

bool findUTC(const KSTimeZone* zone, int64_t local, int64_t* found) {
  if (zone->fixedOffset != kRulesZone) {
    *found = local - zone->fixedOffset;
    return true;
  }
  // 2^55 seconds is about 1.14 billion years, so the years computed below fit an int and the sums
  // stay clear of overflow.
  if (local > kLargestSeconds || local < -kLargestSeconds) return false;
  // Every instant with this local time is local minus one of the zone's
  // offsets (and leap corrections); the earliest that checks out wins.
  int32_t offsets[260 + 2];
  uint32_t offsetCount = 0;
  auto addOffset = [&](int32_t offset) {
    // Many types share an offset; dropping repeats saves whole rounds of the search below.
    for (uint32_t i = 0; i < offsetCount; i++)
      if (offsets[i] == offset) return;
    offsets[offsetCount++] = offset;
  };
  for (uint32_t i = 0; i < zone->typeCount; i++) addOffset(zone->types[i].offset);
  if (zone->footer.present) {
    addOffset(zone->footer.standardOffset);
    if (zone->footer.hasDaylight) addOffset(zone->footer.daylightOffset);
  }
  bool any = false;
  for (uint32_t i = 0; i < offsetCount; i++) {
    // Round 0 tries no leap correction; round n tries the total of record n - 1.
    for (uint32_t leap = 0; leap <= zone->leapCount; leap++) {
      int32_t correction = leap == 0 ? 0 : zone->leaps[leap - 1].correction;
      int64_t candidate = local - offsets[i] + correction;
      Resolved type;
      int inserted;
      // Converts the candidate forward and keeps it only if it returns to the same local time.
      // When clocks go back from 02:00 to 01:00, 01:30 passes with both offsets and the earlier
      // instant is kept. When they skip from 02:00 to 03:00, 02:30 passes with neither.
      if (localSeconds(zone, candidate, &type, &inserted) + inserted != local) continue;
      if (!any || candidate < *found) *found = candidate;
      any = true;
    }
  }
  return any;
}

// "+hh:mm" / "-hh:mm" in seconds east of UTC.
bool parseFixedOffset(const char* name, int32_t* offset) {
  const char* p = name;
  // The first character is taken as the sign unseen; kstzZoneNamed calls this only for names
  // starting with + or -. +05:30 gives 19800.
  int sign = *p++ == '-' ? -1 : 1;
  int hours, minutes;
  if (!parseNumber(p, 0, 24, &hours) || *p++ != ':' || !parseNumber(p, 0, 59, &minutes) || *p) return false;
  *offset = sign * (hours * 3600 + minutes * 60);
  return true;
}

KSTimeZone* newZone(const char* name) {
  // Zeroed memory leaves the counts, pointers and footer empty until rules are read.
  auto* zone = static_cast<KSTimeZone*>(ksZoneCalloc(nullptr, 1, sizeof(KSTimeZone)));
  zone->name = ksZoneStrdup(nullptr, name);
  zone->fixedOffset = kRulesZone;
  return zone;
}

}  // namespace

char* qvctzLocalTimeZoneName(char* buffer, size_t size) {
  if (size == 0) return buffer;
  const char* fromEnvironment = getenv("TZ");
  if (fromEnvironment) {
    // POSIX writes a zone file's name as ":name".
    snprintf(buffer, size, "%s", fromEnvironment + (*fromEnvironment == ':' ? 1 : 0));
    return buffer;
  }
  char target[1024];
  // readlink does not terminate its result, so one byte is held back for the NUL. A link to
  // /usr/share/zoneinfo/Europe/Paris yields Europe/Paris.
  ssize_t length = readlink("/etc/localtime", target, sizeof target - 1);
  const size_t prefixLength = strlen(kZoneFolder) + 1;
  if (length > 0) {
    target[length] = 0;
    if (strncmp(target, kZoneFolder, prefixLength - 1) == 0 && target[prefixLength - 1] == '/') {
      snprintf(buffer, size, "%s", target + prefixLength);
      return buffer;
    }
  }
  // tzset rewrites the C library's shared tzname, so the name is copied out before the lock is let
  // go.
  ksLockLibraryCalls();
  tzset();
  bool named = tzname[0] && *tzname[0];
  if (named) snprintf(buffer, size, "%s", tzname[0]);
  ksUnlockLibraryCalls();
  if (!named) snprintf(buffer, size, "UTC");
  return buffer;
}

int kstzIsZoneName(const char* name) {
  if (!name) return 0;
  // Looks at no more than 128 bytes, enough to tell that a name is too long.
  const size_t length = strnlen(name, kLongestZoneName + 1);
  if (length == 0 || length > kLongestZoneName) return 0;
  // Parts of [A-Za-z0-9_+-] between single slashes; "." and ".." cannot be
  // written, so a name never leaves the zone folder.
  bool partEmpty = true;
  for (size_t i = 0; i < length; i++) {
    const char c = name[i];
    if (c == '/') {
      // Refuses a leading slash and a doubled one; the final return refuses a trailing one.
      if (partEmpty) return 0;
      partEmpty = true;
      continue;
    }
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '+' && c != '-') return 0;
    partEmpty = false;
  }
  return partEmpty ? 0 : 1;
}

// Keeps the pointer, not a copy, so the text must outlive all use of zones. Nothing guards the
// variable, hence the call before zones are used. NULL restores the default folder.
void kstzSetZoneFolder(const char* folder) { gZoneFolder = folder ? folder : kZoneFolder; }

// Returns the byte count and a block the caller must free, or -1 with data set to NULL.
int64_t kstzReadZoneData(const char* name, unsigned char** data) {
  *data = nullptr;
  // Served from the built-in table in any letter case, so UTC works on a host without zone files.
  if (name && strcasecmp(name, "UTC") == 0) {
    *data = static_cast<unsigned char*>(ksZoneMalloc(nullptr, sizeof kUTCData));
    memcpy(*data, kUTCData, sizeof kUTCData);
    return sizeof kUTCData;
  }
  // Names come from SQL text (SET TIME ZONE, AT TIME ZONE, TZ_DATA) as well
  // as from the host: every name passes the one check before a file is
  // opened.
  char path[1024];
  if (!name) {
    snprintf(path, sizeof path, "/etc/localtime");
  } else {
    if (!kstzIsZoneName(name)) return -1;
    // A path that would be cut short is refused, since it would name another file.
    if (snprintf(path, sizeof path, "%s/%s", gZoneFolder, name) >= static_cast<int>(sizeof path)) return -1;
  }
  // O_NONBLOCK keeps the open from hanging on a pipe; fstat then turns away whatever is not a
  // regular file.
  int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) return -1;
  struct stat status;
  int64_t size = -1;
  if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 44 &&
      status.st_size < kLargestZoneFile) {
    auto* bytes = static_cast<unsigned char*>(ksZoneMalloc(nullptr, static_cast<size_t>(status.st_size)));
    size_t done = 0;
    while (done < static_cast<size_t>(status.st_size)) {
      ssize_t n = read(descriptor, bytes + done, static_cast<size_t>(status.st_size) - done);
      if (n < 0 && errno == EINTR) continue;
      // An end of file here means the file shrank after fstat; the length check below then drops
      // the partial data.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == static_cast<size_t>(status.st_size) && memcmp(bytes, "TZif", 4) == 0) {
      *data = bytes;
      size = status.st_size;
    } else {
      ksZoneFree(nullptr, bytes);
    }
  }
  close(descriptor);
  return size;
}

KSTimeZone* kstzZoneNamed(const char* name, int fallBackToUTC) {
  if (name && (*name == '+' || *name == '-')) {
    int32_t offset;
    // A malformed offset gives NULL even when fallBackToUTC is set; the fallback covers only zone
    // data that cannot be read.
    if (!parseFixedOffset(name, &offset)) return nullptr;
    KSTimeZone* zone = newZone(name);
    zone->fixedOffset = offset;
    zone->standardAbbreviation = ksZoneStrdup(nullptr, name);
    zone->daylightAbbreviation = ksZoneStrdup(nullptr, name);
    return zone;
  }
  unsigned char* data;
  int64_t size = kstzReadZoneData(name, &data);
  // The inner call passes 0, so it cannot recurse further, and the built-in UTC data needs no
  // file.
  if (size < 0) return fallBackToUTC ? kstzZoneNamed("UTC", 0) : nullptr;
  char localName[256];
  KSTimeZone* zone = newZone(name ? name : qvctzLocalTimeZoneName(localName, sizeof localName));
  bool ok = readZoneInformation(data, static_cast<size_t>(size), zone);
  ksZoneFree(nullptr, data);
  // Data that was read but breaks the format gives NULL, not UTC.
  if (!ok) {
    kstzRelease(zone);
    return nullptr;
  }
  chooseAbbreviations(zone);
  return zone;
}

// The zone keeps nothing of data, which the caller may free afterwards.
KSTimeZone* kstzZoneFromData(const char* name, const unsigned char* data, size_t size) {
  if (!name || !data) return nullptr;
  KSTimeZone* zone = newZone(name);
  if (!readZoneInformation(data, size, zone)) {
    kstzRelease(zone);
    return nullptr;
  }
  chooseAbbreviations(zone);
  return zone;
}

// Also used on zones whose reading failed halfway. It ends the texts returned by kstzName,
// kstzAbbreviation and kstzAlternate, and abbreviations taken from the zone by kstzLocalTime.
void kstzRelease(KSTimeZone* zone) {
  if (!zone) return;
  freeRules(zone);
  ksZoneFree(nullptr, zone->name);
  ksZoneFree(nullptr, zone->standardAbbreviation);
  ksZoneFree(nullptr, zone->daylightAbbreviation);
  ksZoneFree(nullptr, zone);
}

const char* kstzName(const KSTimeZone* zone) { return zone->name; }
const char* kstzAbbreviation(const KSTimeZone* zone) { return zone->standardAbbreviation; }
// "Unknown" for a zone that has no daylight type; for a fixed offset, both abbreviations are the
// zone's own name.
const char* kstzAlternate(const KSTimeZone* zone) { return zone->daylightAbbreviation; }

int kstzLocalTime(const KSTimeZone* zone, int64_t seconds, int* year, int* month, int* day, int* hour,
                  int* minute, int* second, int* offset, int* isDaylight, const char** abbreviation) {
  // Returns 0 with no output written. Otherwise each output pointer may be NULL when its field is
  // not wanted.
  if (seconds > kLargestSeconds || seconds < -kLargestSeconds) return 0;
  Resolved type;
  int inserted = 0;
  int64_t local;
  if (zone->fixedOffset != kRulesZone) {
    local = seconds + zone->fixedOffset;
    type = {0, 0, "UTC"};
  } else {
    local = localSeconds(zone, seconds, &type, &inserted);
  }
  // Rounding down keeps inDay within 0 to 86399 before 1970 too: local second -1 is day -1,
  // 23:59:59.
  int64_t days = floorDivide(local, kSecondsPerDay);
  int64_t inDay = local - days * kSecondsPerDay;
  int64_t fullYear;
  int m, d;
  civilFromDays(days, &fullYear, &m, &d);
  if (year) *year = static_cast<int>(fullYear);
  if (month) *month = m;
  if (day) *day = d;
  if (hour) *hour = static_cast<int>(inDay / 3600);
  if (minute) *minute = static_cast<int>(inDay / 60 % 60);
  if (second) *second = static_cast<int>(inDay % 60) + inserted;
  if (offset) *offset = type.offset;
  if (isDaylight) *isDaylight = type.isDaylight;
  if (abbreviation) *abbreviation = type.abbreviation;
  return 1;
}

int64_t kstzUTCOf(const KSTimeZone* zone, int year, int month, int day, int hour, int minute, int second) {
  int64_t found;
  // -1 reports a local time that does not exist, such as one skipped when clocks go forward, or
  // one beyond the supported range.
  return findUTC(zone, fieldSeconds(year, month, day, hour, minute, second), &found) ? found : -1;
}

int kstzOffsetAt(const KSTimeZone* zone, int year, int month, int day, int hour, int minute, int second) {
  if (zone->fixedOffset != kRulesZone) return zone->fixedOffset;
  int64_t found;
  // A local time that no instant matches yields offset 0.
  if (!findUTC(zone, fieldSeconds(year, month, day, hour, minute, second), &found)) return 0;
  return resolve(zone, found).offset;
}

int kstzOffsetAtUTC(const KSTimeZone* zone, int year, int month, int day, int hour, int minute,
                    int second) {
  // The fields are already UTC, so they name one instant and no search for a matching offset is
  // needed.
  return kstzOffsetAtTime(zone, fieldSeconds(year, month, day, hour, minute, second));
}

int kstzOffsetAtTime(const KSTimeZone* zone, int64_t seconds) {
  if (zone->fixedOffset != kRulesZone) return zone->fixedOffset;
  // Leap corrections are not part of the offset.
  return resolve(zone, seconds).offset;
}

int kstzOffsetNow(const KSTimeZone* zone) { return kstzOffsetAtTime(zone, time(nullptr)); }
