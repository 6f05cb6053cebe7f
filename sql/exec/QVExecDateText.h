// Date, time, timestamp and interval texts read into NUMERIC values.
//
// Values (QVDecimal, seconds since 2001-01-01 00:00:00):
//   DATE       the day's start;
//   TIME       seconds of the day, fraction as written, moved to UTC by the
//              zone displacement;
//   TIMESTAMP  the date's start plus the time's seconds, moved the same way;
//   day-time INTERVAL  ((days * 24 + hours) * 60 + minutes) * 60 + seconds.
// Year-month intervals come back as two signed integers.
//
// The zone part of a TIME or TIMESTAMP value sits in bits 0-17 of the flags
// word: QVDecZonePresentBit when the text wrote a displacement, the
// displacement sign bit when it (or, without one, the session zone's offset
// that was applied) is negative, and its magnitude in seconds below.
//
// Interval fields: 0 YEAR, 1 MONTH, 2 DAY, 3 HOUR, 4 MINUTE, 5 SECOND.
//
// Every reader returns 1 for an accepted text and 0 otherwise, and reports
// nothing: the caller turns 0 into its own error. Texts are NUL-terminated;
// a length bounds what is read (the DATE reader needs it to be exactly 10).
//
// The readers read two things of the execution context: its dialect and its
// session's time zone. The context record is put together above this layer,
// so callers hand those two over in a QVExecTimeSettings where the readers'
// first argument is the context; NULL reads as the own dialect in UTC. Nothing
// here keeps state; any thread may call the readers.
//
// Callers elsewhere name the interval readers qvexecParseYearMonthIntervalText
// and qvexecParseDayTimeIntervalText.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVDecimal.h"

struct KSTimeZone;

// What the readers take from the execution context.
struct QVExecTimeSettings {
  int32_t dialect;               // 1: the Sybase dialect's short clock forms
  const KSTimeZone* sessionZone;  // NULL: UTC
};

// Dialect of the Sybase clock forms.
constexpr int32_t QVExecSybaseDialect = 1;

enum : int {
  QVIntervalYear = 0,
  QVIntervalMonth = 1,
  QVIntervalDay = 2,
  QVIntervalHour = 3,
  QVIntervalMinute = 4,
  QVIntervalSecond = 5,
};

// Longest seconds text (digits, point, fraction) the time reader takes.
constexpr size_t QVExecSecondsTextSize = 48;

// Working record of the time reader, one per call.
struct QVExecTimeParts {
  int32_t year, month, day;  // filled by the timestamp reader only
  int32_t hours, minutes, seconds;
  int32_t hasDisplacement;
  int32_t negativeDisplacement;
  int32_t displacement;  // seconds, signed
  char secondsText[QVExecSecondsTextSize];
};

// 1 when the count characters from first are all digits; their value (read
// in decimal) goes to value when it is not NULL. More than 18 digits with a
// value asked for are refused, so the value never overflows.
int qvexecParseDigits(const char* text, size_t first, size_t count, int64_t* value);

// "YYYY-MM-DD", exactly 10 characters, a real calendar date.
int qvexecParseDateText(const QVExecTimeSettings* settings, const char* text, size_t length, QVDecimal* value);
// [+|-]hh:mm:ss[.f...][±hh:mm] (and, in the Sybase dialect, "h:mm am" and
// "hh:mm pm", 12 am being midnight): the seconds of the day, before any
// zone is applied. Hours above 23 and minutes or seconds above 59 are
// refused.
int qvexecParseTimeCore(const QVExecTimeSettings* settings, const char* text, size_t length, QVDecimal* seconds,
                        QVExecTimeParts* parts);
int qvexecParseTimeText(const QVExecTimeSettings* settings, const char* text, size_t length, QVDecimal* value);
// "YYYY-MM-DD " then a time as above.
int qvexecParseTimestampText(const QVExecTimeSettings* settings, const char* text, size_t length, QVDecimal* value);

// [+|-] then 1 to leadingPrecision digits and, for YEAR TO MONTH, "-" and one
// or two digits ('1' MONTH is a month, as SQL writes it, not only '01'). A
// lone MONTH field gives months; the sign applies to both; an
// output the fields do not give is 0. A number that does not fit 32 bits is
// refused.
int qvexecParseYearMonthText(const QVExecTimeSettings* settings, const char* text, int leadingPrecision,
                             int leadingField, int trailingField, int32_t* years, int32_t* months);
// [+|-] then the fields from leading to trailing: 1 to leadingPrecision
// digits, then one or two for each further field, " " after DAY and ":" after
// HOUR and MINUTE, then, only with fractionPrecision above 0 and optionally,
// "." and 1 to fractionPrecision digits. Nothing may follow.
int qvexecParseDayTimeText(const QVExecTimeSettings* settings, const char* text, int leadingPrecision,
                           int fractionPrecision, int leadingField, int trailingField, QVDecimal* value);

// Date arithmetic's check of a computed date: year 1-9999, month 0-12, day
// not negative and within the month. With adjust 1, 29 February of a common
// year moves to 28 February (direction below 0) or 1 March.
int qvexecCheckCalendarDate(int year, int* month, int* day, int adjust, int direction);
