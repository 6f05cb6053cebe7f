/*
 * Turns times and timestamps, held as seconds in doubles, into text in a buffer the caller
 * supplies and which must hold QVC_DATE_TEXT_SIZE bytes. A value is moved to local time before it
 * is cut into fields, so the printed clock is the local one. Plain timestamps within the converted
 * range take the zone rules and a fast digit writer; those outside it, and those with an explicit
 * offset, are split into a date and a time of day and printed.
 */
#include "QVCDateSupport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "QVCTimeZones.h"
#include "QVDateSupport.h"

namespace {

// First and last instants (seconds since 2001) that the zone rules convert:
// 1902-01-01 and 2038-01-01 00:00:00 UTC.
constexpr double kFirstConverted = -3124224000.0;
constexpr double kLastConverted = 1167609600.0;

struct Clock {
  char sign;
  long long hours;
  int minutes;
  int seconds;
};

// Splits a (possibly negative) time into sign, hours, minutes and cut seconds.
Clock split(double local) {
  Clock clock;
  // The sign is kept apart because the fields come from the magnitude: -3661.5 gives '-', 1, 1, 1.
  // Zero counts as '+'.
  clock.sign = local < 0 ? '-' : '+';
  double magnitude = std::fabs(local);
  // Infinities, NaN and huge values become zero here, since casting them to long long could be
  // undefined.
  if (!std::isfinite(magnitude) || magnitude > 9e15) magnitude = 0;
  auto whole = static_cast<long long>(magnitude);  // the fraction is cut
  clock.hours = whole / 3600;
  clock.minutes = static_cast<int>(whole % 3600 / 60);
  clock.seconds = static_cast<int>(whole % 60);
  return clock;
}

// "yyyy-mm-dd hh:mm:ss" without the formatting machinery of printf, which
// is most of a row's decoding time; false for a year of other than four
// digits (the caller then prints).
bool writeStamp(char* out, int year, int month, int day, int hour, int minute, int second) {
  // The digit writer below yields exactly two digits per field, so larger values would give
  // characters that are not digits. Years under 1000 pass and are padded with zeros.
  if (year < 0 || year > 9999 || month < 0 || month > 99 || day < 0 || day > 99 || hour < 0 || hour > 99 ||
      minute < 0 || minute > 99 || second < 0 || second > 99)
    return false;
  auto two = [](char* at, int v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  two(out, year / 100);
  two(out + 2, year % 100);
  out[4] = '-';
  two(out + 5, month);
  out[7] = '-';
  two(out + 8, day);
  out[10] = ' ';
  two(out + 11, hour);
  out[13] = ':';
  two(out + 14, minute);
  out[16] = ':';
  two(out + 17, second);
  out[19] = 0;
  return true;
}

// Sign 1 marks an offset behind UTC, printed as '-'; other values add the offset.
double shifted(double value, int sign, int offset) { return sign == 1 ? value - offset : value + offset; }

// Expects local to be shifted already; sign and offset serve only for the printed suffix. An
// offset of 19800 seconds prints as 05:30.
int writeDateAndTime(char* buffer, double local, int sign, int offset, bool withOffset) {
  double day, time;
  qvcdsConvertTimestampToDateAndTime(local, &day, &time);
  int year, month, date;
  qvcdsConvertDateToYearMonthDay(day, &year, &month, &date);
  int n = snprintf(buffer, QVC_DATE_TEXT_SIZE, "%04d-%02d-%02d ", year, month, date);
  if (n < 0 || n >= QVC_DATE_TEXT_SIZE) return 0;
  Clock clock = split(time);
  int magnitude = std::abs(offset);
  if (withOffset) {
    return snprintf(buffer + n, static_cast<size_t>(QVC_DATE_TEXT_SIZE - n), "%02lld:%02d:%02d%c%02d:%02d",
                    clock.hours, clock.minutes, clock.seconds, sign == 1 ? '-' : '+', magnitude / 3600,
                    magnitude % 3600 / 60);
  }
  return snprintf(buffer + n, static_cast<size_t>(QVC_DATE_TEXT_SIZE - n), "%02lld:%02d:%02d", clock.hours,
                  clock.minutes, clock.seconds);
}

}  // namespace

extern "C" {

// Hours are not wrapped at a day: time 3600 with sign 1 and offset 18000 becomes -14400, printed
// as "-04:00:00-05:00".
int qvcdsBuildTimeTZString(char* buffer, double time, int sign, int offset) {
  Clock clock = split(shifted(time, sign, offset));
  int magnitude = std::abs(offset);
  return snprintf(buffer, QVC_DATE_TEXT_SIZE, "%c%02lld:%02d:%02d%c%02d:%02d", clock.sign, clock.hours, clock.minutes,
                  clock.seconds, sign == 1 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

int qvcdsBuildTimeString(char* buffer, double time, int offset) {
  Clock clock = split(time + offset);
  return snprintf(buffer, QVC_DATE_TEXT_SIZE, "%c%02lld:%02d:%02d", clock.sign, clock.hours, clock.minutes,
                  clock.seconds);
}

int qvcdsBuildTimestampString(char* buffer, double timestamp, QVCTimeZone* zone) {
  // NaN fails both comparisons and so takes the path below, which adds a single fixed offset.
  if (timestamp >= kFirstConverted && timestamp <= kLastConverted) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Cut toward the past, as the time of day is: half a second before 2001
    // is still 2000-12-31 23:59:59.
    qvctzLocalTime(zone, std::floor(timestamp), &year, &month, &day, &hour, &minute, &second, nullptr, nullptr, nullptr);
    if (writeStamp(buffer, year, month, day, hour, minute, second)) return 19;
    return snprintf(buffer, QVC_DATE_TEXT_SIZE, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute,
                    second);
  }
  return writeDateAndTime(buffer, timestamp + qvctzOffsetAt1970(zone), 0, 0, false);
}

int qvcdsBuildTimestampTZString(char* buffer, double timestamp, int sign, int offset) {
  return writeDateAndTime(buffer, shifted(timestamp, sign, offset), sign, offset, true);
}

}  // extern "C"
