/*
 * Evaluates SQL arithmetic on dates, times, timestamps and intervals, along with field extraction,
 * zone changes, zone data and circa dates, and writes values as literal text. A date-time value is
 * a decimal count of seconds from 2001-01-01; times and timestamps hold UTC, with the zone's
 * displacement in the decimal's flag bits. Code that needs calendar fields therefore adds the
 * displacement first, while differences ignore it. Year-month intervals are a month count in ival,
 * day-time intervals are seconds in a decimal. The binary operators share twoOperands for
 * evaluation and null handling, then call the arithmetic helpers.
 */
#include "QVEvalDateTime.h"

#include <cinttypes>
#include <cstdio>

#include <cstdlib>
#include <cstring>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSTimeZone.h"
#include "KSZone.h"
#include "QVCommonAlloc.h"
#include "QVDataTypes.h"
#include "QVDateSupport.h"
#include "QVEvalFunctions.h"
#include "QVEvalSupport.h"
#include "QVExecContext.h"
#include "QVExecDateText.h"
#include "QVExecuteContext.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"

namespace {

constexpr int64_t kDay = 86400;
// Days from 1970-01-01 to 2001-01-01, and the seconds between the epochs.
constexpr int64_t kEpochDays = 11323;
constexpr int64_t kUnixOffset = kEpochDays * kDay;
// Extract field codes past SECOND.
enum : int32_t {
  kTimezoneHour = 6,
  kTimezoneMinute = 7,
  kCircaEarliest = 8,
  kCircaLatest = 9,
};

// C++ division truncates toward zero, which would put instants before 2001 on the wrong day. Here
// -1 / 86400 gives -1, the day before the epoch, instead of 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Days since 2001-01-01 of a proleptic Gregorian date, and back (the
// civil-day algorithm over 400-year eras).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year and shifts no later month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: April,
  // month 1, gives 155 / 5 = 31. For 2001-01-01 the whole function gives era 5, doe 306 and a
  // result of 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 - kEpochDays;
}
void civilFromDays(int64_t days, int64_t* y, int* m, int* d) {
  const int64_t z = days + kEpochDays + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. Day 1460 of an era, the 29 February
  // that ends its fourth year, gives 1459 / 365 = 3 and so stays in year 3 instead of spilling
  // into year 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

int lastDay(int64_t year, int month) {
  return qvcdsDaysInMonth(month) + (month == 2 && qvcdsIsLeapYear(static_cast<int>(year)) ? 1 : 0);
}

// The displacement is kept as a magnitude and a separate sign bit, in seconds; adding the signed
// result to a UTC value gives local time.
int32_t displacementOf(const QVDecimal* value) {
  const auto magnitude = static_cast<int32_t>(value->flags & QVDecDisplacementMask);
  return value->flags & QVDecDisplacementSignBit ? -magnitude : magnitude;
}

QVDecimal fromInteger(int64_t n) {
  QVDecimal d{};
  // The number is passed as a signed high half and an unsigned low half, so negative values keep
  // their two's complement form.
  qvdecFromLongLong(&d, static_cast<int32_t>(n >> 32), static_cast<uint32_t>(n));
  return d;
}

// A decimal of exponent 0 and at most four magnitude words (every date and
// whole-second time) read straight from its words; false for any other.
bool wholeNumber(const QVDecimal* value, int64_t* out) {
  // At most three words of 16 bits are read, 48 bits in all, so the sum below can't overflow
  // int64_t.
  const uint32_t words = (value->flags >> QVDecCountShift) & 0xF;
  if ((value->flags >> QVDecExponentShift) != 0 || words > 3) return false;
  int64_t n = 0;
  // Words are stored least significant first, so the loop runs from the highest index down.
  for (uint32_t i = words; i-- > 0;) n = (n << 16) | value->words[i];
  *out = value->flags & QVDecSignBit ? -n : n;
  return true;
}

// The value as whole seconds rounded down and the fraction left (0 <=
// fraction < 1). False for a value beyond 64 bits or invalid.
bool splitSeconds(const QVDecimal* value, int64_t* whole, QVDecimal* fraction) {
  if (wholeNumber(value, whole)) {
    *fraction = QVDecimal{};
    return true;
  }
  if (qvdecIsInvalid(value)) return false;
  const int exponent = static_cast<int8_t>(value->flags >> QVDecExponentShift);
  if (qvdecToLongLong(value, whole) != QVDecExact) return false;
  qvdecSetZero(fraction);
  fraction->flags &= ~QVDecZoneBits;
  if (exponent >= 0) return true;
  QVDecimal integer = fromInteger(*whole);
  QVDecimal plain = *value;
  // Zone bits are no part of the amount; they are cleared on a copy so that the caller's value
  // keeps its zone.
  plain.flags &= ~QVDecZoneBits;
  qvdecSubtract(fraction, &plain, &integer);
  // A negative remainder means the whole part lies above the value, so one second is borrowed:
  // -1.25 cut to -1 leaves -0.25 and becomes -2 with 0.75. Callers rely on the fraction never
  // being negative.
  if (qvdecIsNegative(fraction)) {
    (*whole)--;
    qvdecAdd(fraction, fraction, &QVDecOne);
  }
  return true;
}

// result = value + seconds, keeping value's zone bits.
void addSeconds(const QVDecimal* value, int64_t seconds, QVDecimal* result) {
  const QVDecimal shift = fromInteger(seconds);
  QVDecimal sum{};
  qvdecAdd(&sum, value, &shift);
  // The sum's own zone bits are replaced, because the shift has none and only the original value's
  // zone should survive.
  sum.flags = (sum.flags & ~QVDecZoneBits) | (value->flags & QVDecZoneBits);
  *result = sum;
}

// The day (days since 2001-01-01) moved by months, with the month-end and
// 29 February rules; false when the year leaves 1 to 9999.
bool addMonths(int64_t days, int64_t months, int64_t* out) {
  int64_t year;
  int month, day;
  civilFromDays(days, &year, &month, &day);
  const bool leapDay = month == 2 && day == 29;
  // Months are counted from year 0 in one number, so carries work in both directions: 2001-01 less
  // one month is 24012 - 1 = 24011, which splits into year 2000 and month 12.
  int64_t total = year * 12 + (month - 1) + months;
  year = floorDiv(total, 12);
  month = static_cast<int>(total - year * 12) + 1;
  // The year is checked before it is narrowed to int and before the day is adjusted.
  if (year < 1 || year > 9999) return false;
  if (leapDay && month == 2) {
    // 29 February into a common year: the calendar check moves it by the sign.
    if (!qvexecCheckCalendarDate(static_cast<int>(year), &month, &day, 1, months < 0 ? -1 : 1)) return false;
  } else if (day > lastDay(year, month)) {
    // A day past the end of the target month is pulled back to its last day, so 31 January 2001
    // plus one month is 28 February.
    day = lastDay(year, month);
  }
  *out = daysFromCivil(year, month, day);
  return true;
}

bool dayInCalendar(int64_t days) {
  return days >= daysFromCivil(1, 1, 1) && days <= daysFromCivil(9999, 12, 31);
}

int failDate(QVExecuteContext* context) {
  qvsesExceptionCondition(context, QVERR_DATE_RANGE);
  return QVERR_DATE_RANGE;
}

bool isYearMonth(const QVExpr* v) { return qvexecTypeCode(v) == QVTypeYearMonthInterval; }

// The day-time interval's whole days, truncated toward zero.
bool intervalDays(const QVExpr* interval, int64_t* days) {
  int64_t seconds;
  // Part days are dropped in either direction: 36 hours count as 1 day, -36 hours as -1 and -3600
  // seconds as 0.
  if (qvdecToLongLong(interval->decimal, &seconds) != QVDecExact) return false;
  *days = seconds / kDay;
  return true;
}

// Evaluates slots 2 and 3; false (result null, typed from slot 1) when
// either is null or failed.
bool twoOperands(QVExecuteContext* context, IL2Atom* node, QVExpr* left, QVExpr* right, QVExpr* result) {
  // Both operands are evaluated even when the left one is null. If both failed, the left one's
  // status is reported; a plain null leaves the status at 0.
  qvevalOperand(context, il2Slot(node, IL2OperatorSlotLeft), left);
  qvevalOperand(context, il2Slot(node, IL2OperatorSlotRight), right);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  if (left->isNull || right->isNull || left->convStatus || right->convStatus) {
    result->isNull = 1;
    result->convStatus = left->convStatus ? left->convStatus : right->convStatus;
    return false;
  }
  return true;
}

// A copy of the interval with the opposite sign.
QVExpr negated(const QVExpr* interval) {
  QVExpr copy;
  qvexecCopyValue(&copy, interval);
  if (isYearMonth(&copy)) {
    copy.ival = -copy.ival;
  } else {
    qvdecSetNegative(copy.decimal, !qvdecIsNegative(copy.decimal));
  }
  return copy;
}

// The decimal is taken by reference on purpose: several callers pass d in the same call whose last
// argument fills it, and a by-value parameter could be copied before that happens. It is read only
// when error is 0.
void setResultDecimal(QVExpr* result, const QVDecimal& d, int error) {
  if (error) {
    result->isNull = 1;
    result->convStatus = error;
    return;
  }
  qvevalSetDecimal(result, d);
}

// An interval of seconds between two instants (their zones set aside).
void setDifference(QVExpr* result, const QVDecimal* left, const QVDecimal* right) {
  // Both values are already UTC, so plain subtraction gives the elapsed seconds whatever their
  // displacements. Two dates one day apart give 86400.
  QVDecimal a = *left, b = *right, d{};
  a.flags &= ~QVDecZoneBits;
  b.flags &= ~QVDecZoneBits;
  qvdecSubtract(&d, &a, &b);
  qvevalSetDecimal(result, d);
}

// TIME plus seconds (a decimal), wrapped to one day in the time's own zone;
// the result carries the time's zone bits.
void wrapTime(const QVDecimal* time, const QVDecimal* seconds, QVDecimal* result) {
  // The wrap must happen at local midnight, so the displacement is added before it and taken off
  // after. 23:00 at +01:00 is stored as 79200; two hours more make 90000 local, which wraps to
  // 3600 and is stored as 0, that is 01:00 at +01:00.
  const int32_t displacement = displacementOf(time);
  QVDecimal local = *time;
  local.flags &= ~QVDecZoneBits;
  QVDecimal shift = fromInteger(displacement);
  qvdecAdd(&local, &local, &shift);
  qvdecAdd(&local, &local, seconds);
  int64_t whole;
  QVDecimal fraction{};
  if (!splitSeconds(&local, &whole, &fraction)) {
    *result = local;
    return;
  }
  // The stored UTC count may lie outside one day: 00:30 at +01:00 is -1800. Only the local time is
  // kept between 0 and 86400.
  const int64_t wrapped = whole - floorDiv(whole, kDay) * kDay - displacement;
  QVDecimal out = fromInteger(wrapped);
  qvdecAdd(&out, &out, &fraction);
  out.flags = (out.flags & ~QVDecZoneBits) | (time->flags & QVDecZoneBits);
  *result = out;
}

// The interval's value as seconds (day-time intervals only).
const QVDecimal* secondsOf(const QVExpr* interval) { return interval->decimal; }

void setIntegerField(QVExpr* result, int64_t n) {
  if (qvevalIsInteger(qvexecTypeCode(result))) {
    qvevalSetInteger(result, n);
    return;
  }
  // A result type that isn't an integer gets the decimal, with the integer members filled in as
  // well.
  result->ival = static_cast<int32_t>(n);
  result->longValue = n;
  qvevalSetDecimal(result, fromInteger(n));
}

// The local date and time of day of a date, time or timestamp value.
struct Local {
  int64_t days;   // days since 2001-01-01 (0 for a TIME)
  int64_t clock;  // whole seconds of the day
  QVDecimal fraction{};
};

bool localParts(const QVExpr* value, Local* out) {
  const int32_t code = qvexecTypeCode(value);
  int64_t whole;
  QVDecimal fraction{};
  if (!splitSeconds(value->decimal, &whole, &fraction)) return false;
  // A date has no zone, so its displacement bits are ignored.
  if (code != QVTypeDate) whole += displacementOf(value->decimal);
  // Rounding down keeps the clock between 0 and 86399. Instant 1800 at -01:00 is -1800 local,
  // which gives day -1 and clock 84600, or 23:30 on 31 December 2000.
  out->days = floorDiv(whole, kDay);
  out->clock = whole - out->days * kDay;
  out->fraction = fraction;
  return true;
}

// A zone from a statement's name, or NULL.
KSTimeZone* zoneNamed(const char* text, uint32_t length) {
  // The text is counted, not terminated, so its length is checked before it is copied into the
  // fixed buffer. The caller must release the zone that is returned.
  if (length == 0 || length > QVExecLongestZoneName) return nullptr;
  char name[QVExecLongestZoneName + 1];
  memcpy(name, text, length);
  name[length] = 0;
  // A zero byte inside the name would silently shorten it to another name, so such a text is
  // refused.
  if (strlen(name) != length) return nullptr;
  return kstzZoneNamed(name, 0);
}

void unknownZone(QVExecuteContext* context, const char* text, uint32_t length) {
  char name[QVExecLongestZoneName + 1];
  // This is also reached for names that are too long, so the name in the message is cut to fit the
  // buffer.
  const uint32_t n = length > QVExecLongestZoneName ? QVExecLongestZoneName : length;
  memcpy(name, text, n);
  name[n] = 0;
  qvsesExceptionCondition2(context, QVERR_UNKNOWN_ZONE, name);
}

}  // namespace

int qvexecAddIntervalToDate(QVExecuteContext* context, const QVExpr* date, const QVExpr* interval,
                            QVDecimal* result) {
  int64_t seconds;
  if (!wholeNumber(date->decimal, &seconds) && qvdecToLongLong(date->decimal, &seconds) != QVDecExact)
    return failDate(context);
  // The day is rounded down, so a count that isn't on midnight still maps to the day that contains
  // it, also before 2001.
  const int64_t days = floorDiv(seconds, kDay);
  int64_t moved;
  if (isYearMonth(interval)) {
    if (!addMonths(days, interval->ival, &moved)) return failDate(context);
  } else {
    int64_t add;
    if (!intervalDays(interval, &add)) return failDate(context);
    // addMonths checks the calendar range itself; this branch adds plain days and needs its own
    // check.
    moved = days + add;
    if (!dayInCalendar(moved)) return failDate(context);
  }
  *result = fromInteger(moved * kDay);
  return 0;
}

int qvexecAddIntervalToTimestamp(QVExecuteContext* context, const QVExpr* timestamp, const QVExpr* interval,
                                 QVDecimal* result) {
  if (!isYearMonth(interval)) {
    // Every carry of seconds into minutes, hours, days and months is exact:
    // the sum of the seconds is the moved instant.
    QVDecimal sum{};
    qvdecAdd(&sum, timestamp->decimal, secondsOf(interval));
    sum.flags = (sum.flags & ~QVDecZoneBits) | (timestamp->decimal->flags & QVDecZoneBits);
    int64_t whole;
    QVDecimal fraction{};
    if (!splitSeconds(&sum, &whole, &fraction) || !dayInCalendar(floorDiv(whole, kDay))) return failDate(context);
    *result = sum;
    return 0;
  }
  // Months are counted on the local calendar, because near midnight the UTC day can belong to
  // another month.
  Local local;
  int64_t moved;
  if (!localParts(timestamp, &local) || !addMonths(local.days, interval->ival, &moved)) return failDate(context);
  // Only the difference in days is added to the stored instant, which keeps the time of day,
  // fraction and zone. 31 January 2001 plus one month moves day 30 to day 58, so 28 * 86400
  // seconds are added.
  addSeconds(timestamp->decimal, (moved - local.days) * kDay, result);
  return 0;
}

// Splits at local midnight: day and time add up to the local value, not to the stored UTC instant,
// and neither carries zone bits. If the value can't be split, both come back invalid.
void qvexecSplitTimestamp(const QVDecimal* value, QVDecimal* day, QVDecimal* time) {
  int64_t whole;
  QVDecimal fraction{};
  if (!splitSeconds(value, &whole, &fraction)) {
    qvdecSetInvalid(day);
    qvdecSetInvalid(time);
    return;
  }
  whole += displacementOf(value);
  const int64_t start = floorDiv(whole, kDay) * kDay;
  *day = fromInteger(start);
  *time = fromInteger(whole - start);
  qvdecAdd(time, time, &fraction);
}

void qvexecEvalDatePlusInterval(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr date, interval;
  if (!twoOperands(context, node, &date, &interval, result)) return;
  QVDecimal d{};
  setResultDecimal(result, d, qvexecAddIntervalToDate(context, &date, &interval, &d));
}

void qvexecEvalDateMinus(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr date, right;
  if (!twoOperands(context, node, &date, &right, result)) return;
  QVDecimal d{};
  // The right operand's type selects the operation: another date gives an interval in seconds,
  // while an interval is negated and added, so the month-end rules also hold when going back.
  if (qvexecTypeCode(&right) == QVTypeDate) return setDifference(result, date.decimal, right.decimal);
  const QVExpr back = negated(&right);
  setResultDecimal(result, d, qvexecAddIntervalToDate(context, &date, &back, &d));
}

void qvexecEvalTimestampPlusInterval(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr timestamp, interval;
  if (!twoOperands(context, node, &timestamp, &interval, result)) return;
  QVDecimal d{};
  setResultDecimal(result, d, qvexecAddIntervalToTimestamp(context, &timestamp, &interval, &d));
}

void qvexecEvalTimestampMinus(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr timestamp, right;
  if (!twoOperands(context, node, &timestamp, &right, result)) return;
  QVDecimal d{};
  const int32_t code = qvexecTypeCode(&right);
  // Timestamps with and without a zone can be mixed here, since both are compared as instants.
  if (code == QVTypeTimestamp || code == QVTypeTimestampTZ) return setDifference(result, timestamp.decimal, right.decimal);
  const QVExpr back = negated(&right);
  setResultDecimal(result, d, qvexecAddIntervalToTimestamp(context, &timestamp, &back, &d));
}

void qvexecEvalTimePlusInterval(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr time, interval;
  if (!twoOperands(context, node, &time, &interval, result)) return;
  QVDecimal d{};
  // There is no range error for a time of day: it wraps at midnight, and an interval of whole days
  // leaves it unchanged.
  wrapTime(time.decimal, secondsOf(&interval), &d);
  qvevalSetDecimal(result, d);
}

void qvexecEvalTimeMinus(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr time, right;
  if (!twoOperands(context, node, &time, &right, result)) return;
  QVDecimal d{};
  const int32_t code = qvexecTypeCode(&right);
  // An interval between two times of day: both UTC, no wrapping.
  if (code == QVTypeTime || code == QVTypeTimeTZ) return setDifference(result, time.decimal, right.decimal);
  const QVExpr back = negated(&right);
  wrapTime(time.decimal, secondsOf(&back), &d);
  qvevalSetDecimal(result, d);
}

void qvexecEvalDayTimeIntervalSum(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr a, b;
  if (!twoOperands(context, node, &a, &b, result)) return;
  QVDecimal d{};
  // The node's kind chooses between sum and difference. A rounded result is accepted; a status
  // above QVDecInexact becomes an out-of-range error.
  const int status = il2Kind(node) == IL2KindDayTimeIntervalSum ? qvdecAdd(&d, a.decimal, b.decimal)
                                                                 : qvdecSubtract(&d, a.decimal, b.decimal);
  setResultDecimal(result, d, status > QVDecInexact ? qvevalFail(context, result, QVERR_OUT_OF_RANGE) : 0);
}

void qvexecEvalYearMonthIntervalSum(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr a, b;
  if (!twoOperands(context, node, &a, &b, result)) return;
  int32_t months;
  // Month counts are 32 bits wide, and signed overflow is undefined in C++, so the checked
  // built-ins do the arithmetic and report it.
  const bool overflow = il2Kind(node) == IL2KindYearMonthIntervalSum
                            ? __builtin_add_overflow(a.ival, b.ival, &months)
                            : __builtin_sub_overflow(a.ival, b.ival, &months);
  if (overflow) {
    qvevalFail(context, result, QVERR_OUT_OF_RANGE);
    return;
  }
  result->ival = months;
  // The stored pointer refers to this result's own member, so a plain struct copy would still
  // point at the old object.
  result->stored = &result->ival;
  result->length = 4;
}

void qvexecEvalExtract(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr value;
  qvevalOperand(context, il2Slot(node, IL2ExtractSlotOperand), &value);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  result->isLoaded = 1;
  if (value.isNull || value.convStatus) {
    result->isNull = 1;
    result->convStatus = value.convStatus;
    return;
  }
  const int32_t field = il2SlotInt(node, IL2ExtractSlotField);
  const int32_t code = qvexecTypeCode(&value);
  // This case must come first, because these intervals keep their value in ival and the branches
  // below read the decimal.
  if (code == QVTypeYearMonthInterval) {
    const int32_t months = value.ival;
    const bool monthsOnly = qvexecTypeParam(&value, 2) == QVFieldMonth;
    if (field == QVFieldYear) return setIntegerField(result, months / 12);
    // An interval that starts at MONTH has no year field to hold the rest, so its full count is
    // returned. Otherwise 30 months give 2 years and 6 months, and -30 give -2 and -6.
    if (field == QVFieldMonth) return setIntegerField(result, monthsOnly ? months : months % 12);
    result->isNull = 1;
    return;
  }
  if (field == kCircaEarliest || field == kCircaLatest) {
    if (code != QVTypeCircaDate || !value.circa) {
      result->isNull = 1;
      return;
    }
    // Index 0 is the earliest bound and index 1 the latest, an order that qvexecEvalCirca sets up.
    qvevalSetDecimal(result, value.circa[field == kCircaEarliest ? 0 : 1]);
    return;
  }
  if (field == kTimezoneHour || field == kTimezoneMinute) {
    const int32_t magnitude = static_cast<int32_t>(value.decimal->flags & QVDecDisplacementMask);
    // The magnitude is split before the sign is applied, so both parts carry it: a displacement of
    // -19800 gives -5 hours and -30 minutes.
    const int32_t part = field == kTimezoneHour ? magnitude / 3600 : magnitude / 60 % 60;
    return setIntegerField(result, value.decimal->flags & QVDecDisplacementSignBit ? -part : part);
  }
  if (code == QVTypeDayTimeInterval) {
    // Fields of a duration, each with the interval's sign.
    const bool fromDay = qvexecTypeParam(&value, 2) == QVFieldDay;
    int64_t s;
    if (qvdecToLongLong(value.decimal, &s) != QVDecExact) return (void)(result->isNull = 1);
    switch (field) {
      case QVFieldDay: return setIntegerField(result, s / kDay);
      // Hours are reduced to a day only if the interval has a day field. 93784.5 seconds give 1
      // day, 2 hours, 3 minutes and 4.5 seconds, but 26 hours without the day.
      case QVFieldHour: return setIntegerField(result, fromDay ? s / 3600 % 24 : s / 3600);
      case QVFieldMinute: return setIntegerField(result, s / 60 % 60);
      case QVFieldSecond: {
        // Whole minutes are subtracted from the decimal itself, because s has already lost the
        // fraction.
        QVDecimal minutes = fromInteger(s / 60 * 60), rest{};
        qvdecSubtract(&rest, value.decimal, &minutes);
        qvevalSetDecimal(result, rest);
        return;
      }
      default: result->isNull = 1; return;
    }
  }
  // What is left is dates, times and timestamps, whose fields are read in the value's own zone.
  Local local;
  if (!localParts(&value, &local)) {
    result->isNull = 1;
    return;
  }
  int64_t year;
  int month, day;
  civilFromDays(local.days, &year, &month, &day);
  switch (field) {
    case QVFieldYear: return setIntegerField(result, year);
    case QVFieldMonth: return setIntegerField(result, month);
    case QVFieldDay: return setIntegerField(result, day);
    case QVFieldHour: return setIntegerField(result, local.clock / 3600);
    case QVFieldMinute: return setIntegerField(result, local.clock / 60 % 60);
    case QVFieldSecond: {
      QVDecimal seconds = fromInteger(local.clock % 60);
      qvdecAdd(&seconds, &seconds, &local.fraction);
      qvevalSetDecimal(result, seconds);
      return;
    }
    default: result->isNull = 1; return;
  }
}

void qvexecEvalAtTimeZone(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  // The operand is evaluated straight into the result. The instant stays as it is from here on;
  // only its zone bits change.
  qvevalOperand(context, il2Slot(node, IL2AtTimeZoneSlotOperand), result);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  if (result->isNull) return;
  IL2Atom* zoneNode = il2Slot(node, IL2AtTimeZoneSlotZone);
  QVDecimal* value = result->decimal;
  // The zone bits are rewritten in place below, so a decimal held elsewhere is first copied into
  // the result's own storage. Otherwise the change would reach other readers of that decimal.
  if (result->decimal != &result->inlineDecimal) {
    result->inlineDecimal = *result->decimal;
    value = result->decimal = &result->inlineDecimal;
  }
  result->stored = value;
  result->length = QVDecImageSize;
  const KSTimeZone* zone = nullptr;
  // Only a zone looked up by name is released here; the session's zone is used through the other
  // pointer and left alone.
  KSTimeZone* named = nullptr;
  if (il2Kind(zoneNode) == IL2KindLocalTimeZone) {
    zone = qvparseSessionTimeZone(context);
  } else {
    QVExpr z;
    qvevalOperand(context, zoneNode, &z);
    if (z.isNull) {
      qvsesExceptionCondition(context, QVERR_ZONE_NOT_VALUE);
      return;
    }
    if (qvtypeIsCharacter(qvexecTypeCode(&z))) {
      named = zoneNamed(z.chars, z.length);
      if (!named) {
        unknownZone(context, z.chars, z.length);
        return;
      }
      zone = named;
    } else {
      int64_t seconds;
      QVDecimal whole = *z.decimal;
      // A displacement given as an interval must be whole seconds and less than 24 hours either
      // way. Comparing the truncated copy with the original rejects a fraction.
      if (qvdecToLongLong(&whole, &seconds) != QVDecExact || qvdecTruncate(&whole) != QVDecExact ||
          qvdecCompare(&whole, z.decimal) != 0 || seconds <= -86400 || seconds >= 86400) {
        qvsesExceptionCondition(context, QVERR_ZONE_NOT_VALUE);
        return;
      }
      const uint32_t magnitude = static_cast<uint32_t>(std::llabs(seconds));
      value->flags = (value->flags & ~QVDecZoneBits) | QVDecZonePresentBit |
                     (seconds < 0 ? QVDecDisplacementSignBit : 0) | (magnitude & QVDecDisplacementMask);
      return;
    }
  }
  // The instant: a TIME is placed on the statement's date.
  int64_t instant;
  QVDecimal fraction{};
  if (!splitSeconds(value, &instant, &fraction)) {
    kstzRelease(named);
    return;
  }
  const int32_t code = qvexecTypeCode(result);
  if (code == QVTypeTime || code == QVTypeTimeTZ) {
    // A zone's offset can change with the date, for example in summer time, so a time of day is
    // moved onto the current day before the lookup. The stored value itself isn't moved.
    QVDecimal now{}, day{};
    qvecCurrentTimestamp(context, &now, 0);
    qvdecTruncateToDayInZone(&now, &day);
    int64_t dayStart = 0;
    qvdecToLongLong(&day, &dayStart);
    instant += dayStart;
  }
  // Stored seconds count from 2001 and the lookup takes seconds from 1970, so 11323 * 86400 =
  // 978307200 is added.
  const int offset = zone ? kstzOffsetAtTime(zone, instant + kUnixOffset) : 0;
  // The release has to follow the lookup, because zone may point at the same object.
  kstzRelease(named);
  const uint32_t magnitude = static_cast<uint32_t>(std::abs(offset));
  value->flags = (value->flags & ~QVDecZoneBits) | (offset < 0 ? QVDecDisplacementSignBit : 0) |
                 (magnitude & QVDecDisplacementMask);
}

void qvexecEvalTimeZoneData(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr name;
  if (!qvevalTypedOperand(context, node, IL2UnarySlotOperand, &name, result)) return;
  unsigned char* data = nullptr;
  // The size starts as a failure, so a name of bad length, one with a zero byte and a failed read
  // all end in the same error branch.
  int64_t size = -1;
  if (name.length >= 1 && name.length <= QVExecLongestZoneName) {
    char text[QVExecLongestZoneName + 1];
    memcpy(text, name.chars, name.length);
    text[name.length] = 0;
    if (strlen(text) == name.length) size = kstzReadZoneData(text, &data);
  }
  // A bit string's length counts bits in 32 bits.
  if (size < 0 || size > INT32_MAX / 8) {
    if (data) ksZoneFree(nullptr, data);
    unknownZone(context, name.chars, name.length);
    result->isNull = 1;
    result->convStatus = QVERR_UNKNOWN_ZONE;
    return;
  }
  const auto n = static_cast<uint32_t>(size);
  // The bytes move into memory from the context so that the library's buffer can be freed at once.
  // Adding one word covers the remainder: 13 bytes take 2 words, and an empty file still gets one.
  auto* copy = static_cast<uint8_t*>(il2AllocWords(context, n / 8 + 1));
  memcpy(copy, data, n);
  ksZoneFree(nullptr, data);
  result->bits = copy;
  result->stored = copy;
  result->length = n;
  // The type's length is in bits while result->length is in bytes: 100 bytes give 800.
  result->typeWords[3] = static_cast<uint64_t>(n) * 8;
}

void qvexecEvalCirca(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  QVExpr bound[2];
  qvevalOperand(context, il2Slot(node, IL2CircaSlotLeft), &bound[0]);
  qvevalOperand(context, il2Slot(node, IL2CircaSlotRight), &bound[1]);
  if (bound[0].isNull || bound[1].isNull) {
    result->isNull = 1;
    return;
  }
  for (int i = 0; i < 2; i++) {
    char given[64], text[96];
    const uint32_t n = bound[i].length < sizeof given ? bound[i].length : sizeof given - 1;
    memcpy(given, bound[i].chars, n);
    given[n] = 0;
    // The text's length tells how much of the date was given, and the missing part widens the
    // bound: 1850 becomes 1850-01-01 as the first bound and 1850-12-31 as the second.
    if (n == 4) {
      snprintf(text, sizeof text, i == 0 ? "%s-01-01" : "%s-12-31", given);
    } else if (n == 7 && i == 0) {
      snprintf(text, sizeof text, "%s-01", given);
    } else if (n == 7) {
      // The month's last day depends on the year, so 1900-02 as the second bound ends on 28
      // February. The month is checked before the lookup; one out of range gives day 00, which no
      // month has.
      const int year = atoi(given), month = atoi(given + 5);
      snprintf(text, sizeof text, "%s-%02d", given, month >= 1 && month <= 12 ? lastDay(year, month) : 0);
    } else {
      snprintf(text, sizeof text, "%s", given);
    }
    if (!qvexecParseDateText(nullptr, text, strlen(text), &result->inlineCirca[i])) {
      qvsesSemanticError(context, QVERR_CIRCA_BOUND, text);
      result->isNull = 1;
      return;
    }
  }
  // Bounds given in reverse are swapped, because extraction takes index 0 as the earliest.
  if (qvdecCompare(&result->inlineCirca[0], &result->inlineCirca[1]) > 0) {
    const QVDecimal earliest = result->inlineCirca[1];
    result->inlineCirca[1] = result->inlineCirca[0];
    result->inlineCirca[0] = earliest;
  }
  result->circa = result->inlineCirca;
  result->stored = result->inlineCirca;
  result->length = 2 * QVDecImageSize;
}

// Rounds down, so -0.5 gives -1, and returns false if the value can't be split.
bool qvexecWholeSeconds(const QVDecimal* value, int64_t* whole) {
  QVDecimal fraction{};
  return splitSeconds(value, whole, &fraction);
}

void qvexecDateTimeLiteralText(const QVDecimal* value, int32_t code, int fractionDigits, char* text, size_t size) {
  int64_t whole;
  QVDecimal fraction{};
  if (!splitSeconds(value, &whole, &fraction)) {
    snprintf(text, size, "NULL");
    return;
  }
  const int32_t displacement = displacementOf(value);
  const int64_t local = whole + (code == QVTypeDate ? 0 : displacement);
  // Rounding down together with a non-negative fraction makes values before 2001 print correctly:
  // -0.5 is day -1, clock 86399 and .5, or 23:59:59.5 on 31 December 2000.
  const int64_t days = floorDiv(local, kDay);
  const int64_t clock = local - days * kDay;
  int64_t year;
  int month, day;
  civilFromDays(days, &year, &month, &day);
  if (code == QVTypeDate) {
    snprintf(text, size, "DATE '%04" PRId64 "-%02d-%02d'", year, month, day);
    return;
  }
  // The fraction's digits, cut to the precision, read from its decimal text:
  // nineteen of them pass a 64-bit integer.
  char digits[24] = "";
  if (fractionDigits > 0) {
    // Two bytes of the buffer are kept for the point and the terminator, which limits the output
    // to 22 digits.
    const int count = fractionDigits < int(sizeof digits) - 2 ? fractionDigits : int(sizeof digits) - 2;
    // This inner text is the converted decimal and hides the output buffer until the block ends;
    // it must be freed here.
    char* text = qvdecConvertToString(&fraction);
    const char* point = text ? strchr(text, '.') : nullptr;
    const char* given = point ? point + 1 : "";
    digits[0] = '.';
    // Missing digits are filled with zeros, so 0.5 with a precision of 3 gives .500.
    for (int i = 0; i < count; i++) digits[1 + i] = *given ? *given++ : '0';
    digits[1 + count] = 0;
    QVCommonFree(text);
  }
  // The sign is printed separately, so hours and minutes come from the magnitude: -19800 prints as
  // -05:30.
  const int32_t magnitude = std::abs(displacement);
  const char sign = displacement < 0 ? '-' : '+';
  char clockText[48];
  snprintf(clockText, sizeof clockText, "%02d:%02d:%02d%s%c%02d:%02d", static_cast<int>(clock / 3600),
           static_cast<int>(clock / 60 % 60), static_cast<int>(clock % 60), digits, sign, magnitude / 3600,
           magnitude / 60 % 60);
  if (code == QVTypeTime || code == QVTypeTimeTZ)
    snprintf(text, size, "TIME '+%s'", clockText);  // a time of day carries its own sign
  else
    snprintf(text, size, "TIMESTAMP '%04" PRId64 "-%02d-%02d %s'", year, month, day, clockText);
}
