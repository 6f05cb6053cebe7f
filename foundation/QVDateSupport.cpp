#include "QVDateSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kDaysIn400Years = 146097;
constexpr int kDaysIn100Years = 36524;
constexpr int kDaysIn4Years = 1461;
constexpr int kSecondsPerDay = 86400;
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Day of the year (from 0) on which each month after January starts, common year.
constexpr int kMonthStarts[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
// Beyond this the year no longer fits an int; later days read as this one.
constexpr double kLastDay = 5000000.0 * kDaysIn400Years + QVCDSFirstDay;
// Rounded time texts stay within this many seconds (the hours fit an int).
constexpr double kLongestTime = 3600.0 * 2000000000.0;

// Year k of a 400-year cycle that starts with a year divisible by 400.
constexpr bool leapInCycle(int k) { return k % 4 == 0 && (k % 100 != 0 || k == 0); }

struct CycleTable {
  int yearStart[401];  // first day of year k of the cycle, counted from the cycle's start
  constexpr CycleTable() : yearStart() {
    for (int k = 0; k < 400; k++) yearStart[k + 1] = yearStart[k] + (leapInCycle(k) ? 366 : 365);
  }
};
constexpr CycleTable kCycle;

int64_t floorDivide(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t leapYearsBefore(int64_t year) {
  int64_t y = year - 1;
  return floorDivide(y, 4) - floorDivide(y, 100) + floorDivide(y, 400);
}

// Month and day of a day of the year (from 0).
void monthAndDay(int dayOfYear, bool leap, int* month, int* day) {
  int m = 11;
  while (m > 0 && dayOfYear < kMonthStarts[m] + (leap && m >= 2 ? 1 : 0)) m--;
  *month = m + 1;
  *day = dayOfYear - kMonthStarts[m] - (leap && m >= 2 ? 1 : 0) + 1;
}

// Year of a day number >= 0: whole blocks of 400, 100, 4 and 1 years from
// 2001. A fourth 100-year or 1-year block is the last day of a leap year.
int64_t yearOfDay(int64_t d) {
  int64_t cycles = d / kDaysIn400Years;
  int64_t r = d % kDaysIn400Years;
  int64_t centuries = r / kDaysIn100Years;
  r %= kDaysIn100Years;
  int64_t quads = r / kDaysIn4Years;
  r %= kDaysIn4Years;
  int64_t years = r / 365;
  int64_t year = 2001 + 400 * cycles + 100 * centuries + 4 * quads + years;
  return centuries == 4 || years == 4 ? year - 1 : year;
}

void dateOfDayNumber(int64_t d, int* year, int* month, int* day) {
  // Whole 400-year cycles move a negative day number to the same date of a
  // later cycle.
  int64_t shift = d < 0 ? (-d + kDaysIn400Years - 1) / kDaysIn400Years : 0;
  int64_t y = yearOfDay(d + shift * kDaysIn400Years) - 400 * shift;
  *year = static_cast<int>(y);
  monthAndDay(static_cast<int>(d - qvcdsConvertYearToDays(*year)), qvcdsIsLeapYear(*year), month, day);
}

// Whole seconds of a text's time; NaN and infinities read as 0.
double roundedSeconds(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  return std::clamp(std::nearbyint(seconds), -kLongestTime, kLongestTime);
}

double zoneAdjusted(double seconds, int zoneSign, int zoneSeconds) {
  return seconds + (zoneSign == 1 ? -static_cast<double>(zoneSeconds) : zoneSeconds);
}

void appendZone(char* buffer, int zoneSign, int zoneSeconds) {
  int magnitude = std::abs(zoneSeconds);
  size_t used = strlen(buffer);
  snprintf(buffer + used, QVCDSTextBufferSize - used, "%c%02d:%02d", zoneSign == 1 ? '-' : '+',
           magnitude / 3600, magnitude / 60 % 60);
}

}  // namespace

int qvcdsIsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int qvcdsDaysInMonth(int month) { return month >= 1 && month <= 12 ? kMonthDays[month - 1] : 0; }

int64_t qvcdsConvertYearToDays(int year) {
  return 365 * (int64_t{year} - 2001) + leapYearsBefore(year) - leapYearsBefore(2001);
}

double qvcdsConvertDateToYearMonthDay(double seconds, int* year, int* month, int* day) {
  double dayNumber = std::floor(seconds / kSecondsPerDay);
  if (!(dayNumber >= QVCDSFirstDay)) {
    *year = 1600;
    *month = 1;
    *day = 1;
    return dayNumber;
  }
  int64_t n = static_cast<int64_t>(std::min(dayNumber, kLastDay)) - QVCDSFirstDay;
  int64_t cycles = n / kDaysIn400Years;
  int r = static_cast<int>(n % kDaysIn400Years);
  int k = r / 366;  // never past the year that holds day r
  while (kCycle.yearStart[k + 1] <= r) k++;
  *year = static_cast<int>(1600 + 400 * cycles + k);
  monthAndDay(r - kCycle.yearStart[k], leapInCycle(k), month, day);
  return dayNumber;
}

double qvcdsConvertTimestampToDateAndTime(double seconds, double* dayStart, double* time) {
  double dayNumber = std::floor(seconds / kSecondsPerDay);
  *dayStart = dayNumber * kSecondsPerDay;
  *time = seconds - *dayStart;
  if (*time >= kSecondsPerDay) {  // a tiny negative time rounds up to a whole day
    dayNumber += 1;
    *dayStart += kSecondsPerDay;
    *time = 0;
  }
  return dayNumber;
}

void qvcdsConvertTimeToHourMinuteSeconds(double seconds, int* hour, int* minute, double* secondsOut) {
  if (std::isnan(seconds)) seconds = 0;
  double totalMinutes = std::floor(seconds / 60);
  auto total = static_cast<int64_t>(std::clamp(totalMinutes, -kLongestTime / 60, kLongestTime / 60));
  *hour = static_cast<int>(total / 60);
  *minute = static_cast<int>(total % 60);
  *secondsOut = seconds - static_cast<double>(total) * 60;
}

int qvcdsNumericDateToYearMonthDay(const QVDecimal* seconds, int* year, int* month, int* day) {
  *year = *month = *day = 0;
  QVDecimal utc = *seconds;
  utc.flags &= ~QVDecZoneBits;  // no displacement: the day of the value itself
  QVDecimal start, days;
  int32_t dayNumber;
  if (qvdecTruncateToDayInZone(&utc, &start) > QVDecInexact ||
      qvdecDivide(&days, &start, &QVDecSecondsPerDay) != QVDecExact || qvdecToInt(&days, &dayNumber) != QVDecExact) {
    return QVDecOverflow;
  }
  dateOfDayNumber(dayNumber, year, month, day);
  return QVDecExact;
}

int qvcdsNumericTimeToHourMinuteSeconds(const QVDecimal* seconds, int* hour, int* minute, QVDecimal* secondsOut) {
  QVDecimal value = *seconds;
  QVDecimal sixty, quotient, whole;
  int32_t total;
  qvdecFromInt(&sixty, 60);
  *hour = *minute = 0;
  if (qvdecDivide(&quotient, &value, &sixty) > QVDecInexact || qvdecToInt(&quotient, &total) != QVDecExact) {
    secondsOut->flags = 0;
    qvdecSetInvalid(secondsOut);
    return QVDecOverflow;
  }
  *minute = total % 60;
  *hour = total / 60;
  int64_t wholeSeconds = int64_t{*hour} * 3600 + int64_t{*minute} * 60;
  qvdecFromLongLong(&whole, static_cast<int32_t>(wholeSeconds >> 32), static_cast<uint32_t>(wholeSeconds));
  secondsOut->flags = 0;
  return qvdecSubtract(secondsOut, &value, &whole);
}

void qvcdsBuildTimeStringForType(char* buffer, double seconds, int zoneSign, int zoneSeconds, int type) {
  double total = roundedSeconds(zoneAdjusted(seconds, zoneSign, zoneSeconds));
  auto magnitude = static_cast<int64_t>(std::fabs(total));
  snprintf(buffer, QVCDSTextBufferSize, "%c%02d:%02d:%02d", total < 0 ? '-' : '+',
           static_cast<int>(magnitude / 3600), static_cast<int>(magnitude / 60 % 60), static_cast<int>(magnitude % 60));
  if (type != QVCDSTypeTime) appendZone(buffer, zoneSign, zoneSeconds);
}

void qvcdsBuildTimestampStringForType(char* buffer, double seconds, int zoneSign, int zoneSeconds, int type) {
  double total = roundedSeconds(zoneAdjusted(seconds, zoneSign, zoneSeconds));
  double dayStart, time;
  qvcdsConvertTimestampToDateAndTime(total, &dayStart, &time);
  int year, month, day;
  qvcdsConvertDateToYearMonthDay(dayStart, &year, &month, &day);
  auto t = static_cast<int>(time);
  snprintf(buffer, QVCDSTextBufferSize, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, t / 3600, t / 60 % 60,
           t % 60);
  if (type != QVCDSTypeTimestamp) appendZone(buffer, zoneSign, zoneSeconds);
}
