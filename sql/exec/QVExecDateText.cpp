/*
 * Reads date, time, timestamp and interval texts into decimal seconds, or into signed year and
 * month numbers. A time text is taken apart from both ends: qvexecParseTimeCore drops the leading
 * sign, takes a displacement off the tail and leaves the middle to readClock. The time and
 * timestamp readers then choose the written or the session zone's offset, and applyOffset
 * subtracts it and records it in the flags word. The interval readers instead walk from left to
 * right with a position and insist on the closing NUL. Results are built in locals, so a refused
 * text leaves the caller's decimal as it was.
 */
#include "QVExecDateText.h"

#include <cstdlib>
#include <cstring>

#include "KSThread.h"
#include "KSTimeZone.h"
#include "QVDateSupport.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The text's own length, never past limit.
size_t boundedLength(const char* text, size_t limit) { return text ? strnlen(text, limit) : 0; }

// The number of digits the text starts with, never past limit.
size_t digitRun(const char* text, size_t limit) {
  // The NUL is not a digit, so the run also ends at the end of the text. Callers pass one more
  // than the digits they allow: with 2 allowed and a limit of 3, "123" gives 3 and can be refused
  // instead of being cut to "12".
  size_t n = 0;
  while (n < limit && isDigit(text[n])) n++;
  return n;
}

// Gives -1 when either character is not a digit, so callers can fold the syntax check into their
// range check.
int twoDigits(const char* text, size_t first) {
  int64_t value = 0;
  return qvexecParseDigits(text, first, 2, &value) ? static_cast<int>(value) : -1;
}

// year, month, day of a "YYYY-MM-DD" text, or false.
bool readDate(const char* text, int* year, int* month, int* day) {
  int64_t y, m, d;
  // The fixed positions need ten readable characters; both callers check the length before they
  // come here.
  if (text[4] != '-' || text[7] != '-' || !qvexecParseDigits(text, 0, 4, &y) || !qvexecParseDigits(text, 5, 2, &m) ||
      !qvexecParseDigits(text, 8, 2, &d)) {
    return false;
  }
  // The month has to be in range before it is used to ask for the month's length.
  if (m < 1 || m > 12 || d < 1) return false;
  // 2024-02-29 passes because 28 + 1 is 29, while 2023-02-29 is past the last day and refused.
  int last = qvcdsDaysInMonth(static_cast<int>(m)) + (m == 2 && qvcdsIsLeapYear(static_cast<int>(y)) ? 1 : 0);
  if (d > last) return false;
  *year = static_cast<int>(y);
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
  return true;
}

// "±hh:mm": hours -12 to +13 (+13 only with 00 minutes), minutes 0-59.
bool readDisplacement(const char* text, QVExecTimeParts* parts) {
  // The text starts at the sign: hours at 1 and 2, the colon at 3, minutes at 4 and 5.
  int hours = twoDigits(text, 1), minutes = twoDigits(text, 4);
  if (hours < 0 || minutes < 0 || text[3] != ':' || minutes > 59) return false;
  bool negative = text[0] == '-';
  // The two sides differ: +13:00 is accepted and +13:01 refused, while on the negative side the
  // hours alone decide, up to 12.
  if (negative ? hours > 12 : (hours > 13 || (hours == 13 && minutes != 0))) return false;
  // For "-05:30" this is (5 * 60 + 30) * 60 = 19800, kept as -19800 in displacement.
  int32_t seconds = (hours * 60 + minutes) * 60;
  parts->hasDisplacement = 1;
  parts->negativeDisplacement = negative;
  parts->displacement = negative ? -seconds : seconds;
  return true;
}

// "ss" or "ss.d...", to the end of the clock text.
bool checkSecondsText(const char* text, size_t length) {
  // At least two digits are required, and a point must have a digit after it, so "07." is refused.
  if (length < 2 || !isDigit(text[0]) || !isDigit(text[1])) return false;
  if (length == 2) return true;
  if (text[2] != '.' || length == 3) return false;
  for (size_t i = 3; i < length; i++) {
    if (!isDigit(text[i])) return false;
  }
  return true;
}

// The Sybase dialect's "h:mm am" and "hh:mm pm".
bool readShortClock(const char* text, size_t length, QVExecTimeParts* parts) {
  // "9:05 am" has 7 characters and its colon at 1, "12:05 pm" has 8 and its colon at 2. A length
  // below 6 wraps to a huge index, so the next line must test the length before it uses colon.
  size_t colon = length - 6;  // 1 or 2
  if ((length != 7 && length != 8) || text[colon] != ':' || text[colon + 3] != ' ') return false;
  int64_t hours, minutes;
  if (!qvexecParseDigits(text, 0, colon, &hours) || !qvexecParseDigits(text, colon + 1, 2, &minutes)) return false;
  const char* half = text + colon + 4;
  bool pm = strncmp(half, "pm", 2) == 0;
  if (!pm && strncmp(half, "am", 2) != 0) return false;
  // 12 am is midnight, 12 pm noon.
  if (hours < 1 || hours > 12 || minutes > 59) return false;
  // 1 pm becomes 13, while 12 pm stays 12; the line below turns 12 am into 0.
  if (pm && hours < 12) hours += 12;
  if (!pm && hours == 12) hours = 0;
  parts->hours = static_cast<int32_t>(hours);
  parts->minutes = static_cast<int32_t>(minutes);
  parts->seconds = 0;
  // The decimal is built from secondsText, not from the seconds field, so both must be filled.
  strcpy(parts->secondsText, "0");
  return true;
}

bool readClock(const QVExecTimeSettings* settings, const char* text, size_t length, QVExecTimeParts* parts) {
  // A text that is not a short form falls through to the long one. readShortClock writes to parts
  // only after its last check, so a failed try leaves nothing behind.
  if (settings && settings->dialect == QVExecSybaseDialect && readShortClock(text, length, parts)) return true;
  if (length < 8 || text[2] != ':' || text[5] != ':') return false;
  int hours = twoDigits(text, 0), minutes = twoDigits(text, 3);
  // Fields out of range would reach stored rows as times past a day.
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || !checkSecondsText(text + 6, length - 6) ||
      twoDigits(text, 6) > 59) {
    return false;
  }
  size_t secondsLength = length - 6;
  // One byte is kept for the NUL, so 47 characters fit: two digits, the point and 44 fraction
  // digits. Longer texts are refused, not cut.
  if (secondsLength >= QVExecSecondsTextSize) return false;
  memcpy(parts->secondsText, text + 6, secondsLength);
  parts->secondsText[secondsLength] = '\0';
  parts->hours = hours;
  parts->minutes = minutes;
  // Holds whole seconds only; the fraction lives on in secondsText.
  parts->seconds = twoDigits(text, 6);
  return true;
}

// Clears the old zone bits before setting new ones, so no earlier offset shines through, and
// leaves the other flags alone.
void setZoneBits(QVDecimal* value, bool written, bool negative, int32_t magnitude) {
  uint32_t bits = static_cast<uint32_t>(magnitude) & QVDecDisplacementMask;
  if (negative) bits |= QVDecDisplacementSignBit;
  if (written) bits |= QVDecZonePresentBit;
  value->flags = (value->flags & ~QVDecZoneBits) | bits;
}

// value - offset, with the zone bits of that offset. False when the
// subtraction fails (a value at the edge of the range).
bool applyOffset(QVDecimal* value, int32_t offset, bool written) {
  // Moves local time to UTC: 10:00:00 at +02:00 is 36000 - 7200 = 28800. The zone bits come after
  // the subtraction, which writes its result over value.
  QVDecimal shift;
  qvdecFromInt(&shift, offset);
  if (qvdecSubtract(value, value, &shift) != QVDecExact) return false;
  setZoneBits(value, written, offset < 0, std::abs(offset));
  return true;
}

int32_t sessionOffsetAt(const QVExecTimeSettings* settings, int year, int month, int day, int hour, int minute,
                        int second) {
  const KSTimeZone* zone = settings ? settings->sessionZone : nullptr;
  return zone ? kstzOffsetAt(zone, year, month, day, hour, minute, second) : 0;
}

// The session zone's offset for a time of day: at today's date for a value
// that is not negative, else at the date and time the value reaches when it
// is added to today.
bool timeOfDayOffset(const QVExecTimeSettings* settings, const QVDecimal* seconds, int32_t* offset) {
  int year, month, day, hour, minute, second;
  ksLocalTimeParts(&year, &month, &day, &hour, &minute, &second);
  QVDecimal rest, moment = *seconds;
  // A negative time can fall on an earlier day, where the zone may have another offset.
  // "-01:00:00" added to today gives yesterday 23:00, and year, month and day are overwritten with
  // yesterday's date.
  if (qvdecIsNegative(seconds)) {
    QVDecimal today;
    qvdecFromDate(&today, year, month, day);
    if (qvdecAdd(&moment, &today, seconds) != QVDecExact ||
        qvcdsNumericDateToYearMonthDay(&moment, &year, &month, &day) != QVDecExact) {
      return false;
    }
    // Taking off the start of that day leaves its time of day, 82800 seconds in the example above.
    QVDecimal dayStart;
    qvdecFromDate(&dayStart, year, month, day);
    if (qvdecSubtract(&moment, &moment, &dayStart) != QVDecExact) return false;
  }
  // Statuses up to QVDecInexact are accepted here, as the parts only serve to look up an offset.
  if (qvcdsNumericTimeToHourMinuteSeconds(&moment, &hour, &minute, &rest) > QVDecInexact) return false;
  int32_t whole = 0;
  qvdecToInt(&rest, &whole);
  if (qvdecIsNegative(seconds)) hour %= 24;
  *offset = sessionOffsetAt(settings, year, month, day, hour, minute, whole);
  return true;
}

// Seconds one unit of an interval field holds.
int64_t fieldSeconds(int field) {
  switch (field) {
    case QVIntervalDay: return 86400;
    case QVIntervalHour: return 3600;
    case QVIntervalMinute: return 60;
    default: return 1;
  }
}

// value = value * factor + addend, exactly.
bool multiplyAdd(QVDecimal* value, int64_t factor, const QVDecimal* addend) {
  // A false result may leave value already multiplied, so the caller has to drop it.
  QVDecimal f;
  qvdecFromLongLong(&f, static_cast<int32_t>(factor >> 32), static_cast<uint32_t>(factor));
  return qvdecMultiply(value, value, &f) == QVDecExact && qvdecAdd(value, value, addend) == QVDecExact;
}

}  // namespace

int qvexecParseDigits(const char* text, size_t first, size_t count, int64_t* value) {
  // Eighteen digits stay below 10^18, which fits an int64_t. Without a value to fill, the digits
  // are only tested and any count will do. A count of 0 succeeds with value 0, so callers that
  // need a digit test the count themselves.
  if (value && count > 18) return 0;
  int64_t accumulated = 0;
  for (size_t i = first; i < first + count; i++) {
    if (!isDigit(text[i])) return 0;
    if (value) accumulated = accumulated * 10 + (text[i] - '0');
  }
  if (value) *value = accumulated;
  return 1;
}

int qvexecParseDateText(const QVExecTimeSettings*, const char* text, size_t length, QVDecimal* value) {
  int year, month, day;
  // boundedLength also catches a null text and a NUL before the tenth character, whatever length
  // the caller gave.
  if (length != 10 || boundedLength(text, 10) != 10 || !readDate(text, &year, &month, &day)) return 0;
  qvdecFromDate(value, year, month, day);
  return 1;
}

int qvexecParseTimeCore(const QVExecTimeSettings* settings, const char* text, size_t length, QVDecimal* seconds,
                        QVExecTimeParts* parts) {
  *parts = QVExecTimeParts{};
  length = boundedLength(text, length);
  bool negative = false;
  if (length > 0 && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text++;
    length--;
  }
  // A displacement takes exactly six characters, so its sign is looked for six from the end: in
  // "10:00:00+02:00" that is position 8. Cutting it off leaves readClock the clock text alone.
  if (length > 5 && (text[length - 6] == '-' || text[length - 6] == '+')) {
    if (!readDisplacement(text + length - 6, parts)) return 0;
    length -= 6;
  }
  if (!readClock(settings, text, length, parts)) return 0;
  // A fraction that cannot be held exactly is refused, not rounded.
  if (qvdecFromTime(seconds, parts->hours, parts->minutes, parts->secondsText) != QVDecExact) return 0;
  if (negative) qvdecSetNegative(seconds, 1);
  return 1;
}

int qvexecParseTimeText(const QVExecTimeSettings* settings, const char* text, size_t length, QVDecimal* value) {
  QVExecTimeParts parts;
  QVDecimal seconds;
  if (!qvexecParseTimeCore(settings, text, length, &seconds, &parts)) return 0;
  // The core reader zeroes parts first, so this is 0 without a written displacement, until
  // timeOfDayOffset supplies the session's offset.
  int32_t offset = parts.displacement;
  if (!parts.hasDisplacement && !timeOfDayOffset(settings, &seconds, &offset)) return 0;
  if (!applyOffset(&seconds, offset, parts.hasDisplacement)) return 0;
  *value = seconds;
  return 1;
}

int qvexecParseTimestampText(const QVExecTimeSettings* settings, const char* text, size_t length, QVDecimal* value) {
  length = boundedLength(text, length);
  // The length is tested first, because the blank and the date are then read at fixed positions.
  if (length < 19 || text[10] != ' ') return 0;
  QVExecTimeParts parts;
  int year, month, day;
  QVDecimal date, seconds;
  if (!readDate(text, &year, &month, &day) || !qvexecParseTimeCore(settings, text + 11, length - 11, &seconds, &parts)) {
    return 0;
  }
  parts.year = year;
  parts.month = month;
  parts.day = day;
  qvdecFromDate(&date, year, month, day);
  if (qvdecAdd(&seconds, &date, &seconds) != QVDecExact) return 0;
  // The session offset is looked up at the timestamp's own local date and clock, not at today's
  // date as for a plain time.
  int32_t offset = parts.hasDisplacement
                       ? parts.displacement
                       : sessionOffsetAt(settings, year, month, day, parts.hours, parts.minutes, parts.seconds);
  if (!applyOffset(&seconds, offset, parts.hasDisplacement)) return 0;
  *value = seconds;
  return 1;
}

int qvexecParseYearMonthText(const QVExecTimeSettings*, const char* text, int leadingPrecision, int leadingField,
                             int trailingField, int32_t* years, int32_t* months) {
  *years = *months = 0;
  if (!text || leadingPrecision < 1) return 0;
  bool negative = text[0] == '-';
  if (text[0] == '-' || text[0] == '+') text++;
  auto precision = static_cast<size_t>(leadingPrecision);
  bool yearToMonth = leadingField == QVIntervalYear && trailingField == QVIntervalMonth;
  const size_t leadingDigits = digitRun(text, precision + 1);
  if (leadingDigits < 1 || leadingDigits > precision) return 0;
  int64_t leading, trailing = 0;
  // The limit of 18 digits in qvexecParseDigits and the INT32_MAX test together keep the later
  // casts and the sign change within 32 bits.
  if (!qvexecParseDigits(text, 0, leadingDigits, &leading) || leading > INT32_MAX) return 0;
  size_t at = leadingDigits;
  if (yearToMonth) {
    if (text[at] != '-') return 0;
    const size_t digits = digitRun(text + at + 1, 3);
    if (digits < 1 || digits > 2 || !qvexecParseDigits(text, at + 1, digits, &trailing)) return 0;
    at += 1 + digits;
  }
  // Leftover characters refuse the text, so trailing blanks are not accepted.
  if (text[at] != '\0') return 0;
  int32_t sign = negative ? -1 : 1;
  // A lone MONTH field puts its leading number into months. "-1-6" as YEAR TO MONTH gives years -1
  // and months -6.
  if (leadingField == QVIntervalMonth) {
    *months = sign * static_cast<int32_t>(leading);
  } else {
    *years = sign * static_cast<int32_t>(leading);
    *months = sign * static_cast<int32_t>(trailing);
  }
  return 1;
}

int qvexecParseDayTimeText(const QVExecTimeSettings*, const char* text, int leadingPrecision, int fractionPrecision,
                           int leadingField, int trailingField, QVDecimal* value) {
  // Only seconds carry a fraction.
  if (!text || leadingPrecision < 1 || fractionPrecision < 0 || leadingField < QVIntervalDay ||
      trailingField < leadingField || trailingField > QVIntervalSecond ||
      (fractionPrecision > 0 && trailingField != QVIntervalSecond)) {
    return 0;
  }
  bool negative = text[0] == '-';
  if (text[0] == '-' || text[0] == '+') text++;
  auto precision = static_cast<size_t>(leadingPrecision);
  const size_t leadingDigits = digitRun(text, precision + 1);
  if (leadingDigits < 1 || leadingDigits > precision) return 0;
  // The leading field may hold up to 19 digits: read it as a decimal.
  QVDecimal total, part;
  qvdecConvertFromStringWithLength(&total, text, leadingDigits);
  if (qvdecIsInvalid(&total)) return 0;
  size_t at = leadingDigits;
  // Total always counts units of the field before this one. For "1 02:03" as DAY TO MINUTE it goes
  // from 1 to 1 * 24 + 2 = 26, then to 26 * 60 + 3 = 1563.
  for (int field = leadingField + 1; field <= trailingField; field++) {
    char separator = field - 1 == QVIntervalDay ? ' ' : ':';
    if (text[at] != separator) return 0;
    const size_t digits = digitRun(text + at + 1, 3);
    int64_t fieldValue = 0;
    if (digits < 1 || digits > 2 || !qvexecParseDigits(text, at + 1, digits, &fieldValue)) return 0;
    qvdecFromInt(&part, static_cast<int32_t>(fieldValue));
    // Carry the larger field down into this one's unit.
    if (!multiplyAdd(&total, fieldSeconds(field - 1) / fieldSeconds(field), &part)) return 0;
    at += 1 + digits;
  }
  QVDecimal zero;
  qvdecFromInt(&zero, 0);
  // Turns the last field's units into seconds: 1563 minutes become 93780. For SECOND the factor is
  // 1.
  if (!multiplyAdd(&total, fieldSeconds(trailingField), &zero)) return 0;
  // The fraction may be left out or written shorter than its precision.
  if (text[at] == '.') {
    const size_t digits = digitRun(text + at + 1, static_cast<size_t>(fractionPrecision) + 1);
    if (fractionPrecision == 0 || digits < 1 || digits > static_cast<size_t>(fractionPrecision)) return 0;
    QVDecimal fraction;
    // The point is converted along with the digits, so ".25" arrives as a fraction and not as 25.
    qvdecConvertFromStringWithLength(&fraction, text + at, digits + 1);
    if (qvdecAdd(&total, &total, &fraction) != QVDecExact) return 0;
    at += 1 + digits;
  }
  if (text[at] != '\0') return 0;
  // The sign waits until now because the fields and the fraction were added up as magnitudes.
  if (negative) qvdecSetNegative(&total, 1);
  *value = total;
  return 1;
}

int qvexecCheckCalendarDate(int year, int* month, int* day, int adjust, int direction) {
  if (year < 1 || year > 9999 || *month < 0 || *month > 12 || *day < 0) return 0;
  bool leapFebruary = *month == 2 && qvcdsIsLeapYear(year);
  if (*day <= qvcdsDaysInMonth(*month) + (leapFebruary ? 1 : 0)) return 1;
  // Only 29 February of a common year gets past this line; 30 February is refused even with
  // adjust.
  if (adjust != 1 || *month != 2 || *day != 29) return 0;
  if (direction < 0) {
    *day = 28;
  } else {
    *month = 3;
    *day = 1;
  }
  return 1;
}
