// qvexecConvertValue and CAST: a value into another type.
//
// Numbers convert through their decimals: integer targets take the integer
// part (a value out of the target's range leaves the decimal status 3 in
// convStatus and adds 230); NUMERIC and DECIMAL round to their scale and
// refuse more digits than their precision (230); approximate targets keep
// 19 significant digits. Texts become numbers, dates, times and bit
// strings by their readers, blanks around them ignored. Character targets
// take the value's text. Assigned, a longer text loses its end (239)
// unless only blanks are lost, silently. Cast, only blanks may go: a
// longer text or date-time text is kept whole with completion 312, bits are
// cut to the length (312), a number's text that does not fit is null with
// 239, and a CHARACTER target is padded with blanks (with '0' for bits,
// completion 245). Completions go to the session's list and leave
// convStatus 0: the value is whole and the statement goes on. A text that
// is not a number, cast or assigned to a number or an interval, is 311.
// The approximate text form is mantissa and exponent ("1.5E2", "0E0");
// intervals read as their number (seconds, or months); times and
// timestamps as local time with the zone of the zoned types; a CIRCA DATE
// as its shortest range text; a CLOB as the text it holds. A time or
// timestamp keeps no more fraction digits than its target declares: the
// rest is cut toward the past, as its text is. An interval keeps what its
// target shows, cut toward zero: the declared fraction digits of one
// ending in SECOND, whole minutes, hours, days or years of one ending
// there (qvevalCutInterval). CAST to CLOB or BLOB writes a new large
// object of the statement's transaction (407 when nothing can be
// written). CAST to a domain then evaluates the domain's
// CHECK conditions (313 unless each is TRUE). With error positions on, 230
// and 239 of a conversion come with their detail tuple.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVCatalogueAccess.h"
#include "QVCommonAlloc.h"
#include "QVDateSupport.h"
#include "QVEvalFunctions.h"
#include "QVEvalSupport.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecDateText.h"
#include "QVExecuteContext.h"
#include "QVTBlobs.h"
#include "QVTableConstraints.h"

namespace {

bool isText(int32_t code) { return code == QVTypeCharacter || code == QVTypeVarchar; }
bool isApproximate(int32_t code) { return code == QVTypeFloat || code == QVTypeReal || code == QVTypeDouble; }
bool isExact(int32_t code) { return code == QVTypeNumeric || code == QVTypeDecimal; }
bool isDateTime(int32_t code) {
  return code == QVTypeDate || code == QVTypeTime || code == QVTypeTimeTZ || code == QVTypeTimestamp ||
         code == QVTypeTimestampTZ;
}

std::string trimmed(const QVExpr* value) {
  uint32_t begin = 0, end = value->length;
  while (begin < end && value->chars[begin] == ' ') begin++;
  while (end > begin && value->chars[end - 1] == ' ') end--;
  return std::string(value->chars + begin, end - begin);
}

std::string decimalText(const QVDecimal* d) {
  char* text = qvdecConvertToString(d);
  std::string s = text ? text : "";
  QVCommonFree(text);
  return s;
}

// Mantissa and exponent: one digit before the point.
std::string approximateText(const QVDecimal* d) {
  const std::string plain = decimalText(d);
  std::string digits;
  int pointAt = -1;
  bool negative = false;
  for (char c : plain) {
    if (c == '-')
      negative = true;
    else if (c == '.')
      pointAt = static_cast<int>(digits.size());
    else
      digits += c;
  }
  if (pointAt < 0) pointAt = static_cast<int>(digits.size());
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0E0";
  const int exponent = pointAt - static_cast<int>(first) - 1;
  digits = digits.substr(first);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  out += digits[0];
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + "E" + std::to_string(exponent);
}

// Days since 2001-01-01 as a calendar date.
std::string dateText(const QVDecimal* seconds) {
  QVDecimal days{};
  qvdecDivide(&days, seconds, &QVDecSecondsPerDay);
  int64_t n = 0;
  qvdecToLongLong(&days, &n);
  if (qvdecIsNegative(seconds)) {  // whole days below the value
    QVDecimal whole{};
    qvdecFromLongLong(&whole, static_cast<int32_t>(n >> 32), static_cast<uint32_t>(n));
    if (qvdecCompare(&whole, &days) > 0) n--;
  }
  // Civil date from days since 1970-01-01.
  int64_t z = n + 11323 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  char text[64];
  snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(year), static_cast<long long>(month),
           static_cast<long long>(day));
  return text;
}

// A TIME or TIMESTAMP as local time at its displacement, in whole
// seconds, the zone written for the zoned types. The seconds are rounded
// down: rounded to the nearest, 23:59:59.5 of 31 December would be written
// as the next year's first second.
std::string timeText(const QVExpr* value, int32_t code) {
  double seconds = 0;
  int64_t whole = 0;
  if (qvexecWholeSeconds(value->decimal, &whole))
    seconds = static_cast<double>(whole);
  else
    qvdecToDouble(value->decimal, &seconds);
  const uint32_t flags = value->decimal->flags;
  const int sign = flags & QVDecDisplacementSignBit ? 1 : 0;
  const int displacement = static_cast<int>(flags & QVDecDisplacementMask);
  char text[QVCDSTextBufferSize];
  if (code == QVTypeTime || code == QVTypeTimeTZ)
    qvcdsBuildTimeStringForType(text, seconds, sign, displacement, code);
  else
    qvcdsBuildTimestampStringForType(text, seconds, sign, displacement, code);
  return text;
}

// A CIRCA DATE range as its shortest text: a bound drops the day (and
// then the month) it covers whole, and the upper bound goes when the lower
// alone says the same. A January that is the whole range keeps its month,
// so 2000-01-01 to 2000-01-31 reads 2000-01, not 2000.
std::string circaText(const QVExpr* value) {
  int y[2], m[2], d[2];
  for (int i = 0; i < 2; i++)
    if (qvcdsNumericDateToYearMonthDay(&value->circa[i], &y[i], &m[i], &d[i]) != 0) return "";
  const int lastDay = qvcdsDaysInMonth(m[1]) + (m[1] == 2 && qvcdsIsLeapYear(y[1]) ? 1 : 0);
  // Parts kept: 1 year, 2 and month, 3 and day.
  int keep[2] = {d[0] == 1 ? (m[0] == 1 ? 1 : 2) : 3, d[1] == lastDay ? (m[1] == 12 ? 1 : 2) : 3};
  bool upper = true;
  if (keep[0] < 3 && keep[1] < 3 && y[0] == y[1] && m[0] == m[1]) {
    keep[0] = 2;
    upper = false;
  } else if (keep[0] == 1 && keep[1] == 1 && y[0] == y[1]) {
    upper = false;
  }
  auto bound = [&](int i) {
    char text[32];
    if (keep[i] == 1)
      snprintf(text, sizeof text, "%04d", y[i]);
    else if (keep[i] == 2)
      snprintf(text, sizeof text, "%04d-%02d", y[i], m[i]);
    else
      snprintf(text, sizeof text, "%04d-%02d-%02d", y[i], m[i], d[i]);
    return std::string(text);
  };
  const std::string lower = bound(0);
  if (!upper || bound(1) == lower) return lower;
  return lower + " TO " + bound(1);
}

std::string bitText(const QVExpr* value) {
  const int32_t bits = qvexecTypeParam(value, 1);
  std::string out;
  for (int32_t i = 0; i < bits && static_cast<uint32_t>(i / 8) < value->length; i++)
    out += (value->bits[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return out;
}

// The value's text, or false when its type has none here.
bool textOf(const QVExpr* value, std::string* out) {
  const int32_t code = qvexecTypeCode(value);
  if (isText(code))
    *out = std::string(value->chars, value->length);
  else if (qvevalIsInteger(code))
    *out = std::to_string(value->longValue);
  else if (isExact(code))
    *out = decimalText(value->decimal);
  else if (isApproximate(code))
    *out = approximateText(value->decimal);
  else if (code == QVTypeDate)
    *out = dateText(value->decimal);
  else if (isDateTime(code))
    *out = timeText(value, code);
  else if (code == QVTypeDayTimeInterval)
    *out = decimalText(value->decimal);
  else if (code == QVTypeYearMonthInterval)
    *out = std::to_string(value->ival);
  else if (code == QVTypeBoolean)
    *out = value->truth == QVTruthTrue ? "TRUE" : value->truth == QVTruthFalse ? "FALSE" : "UNKNOWN";
  else if (code == QVTypeBit || code == QVTypeVarbit)
    *out = bitText(value);
  else if (code == QVTypeCircaDate && value->circa)
    *out = circaText(value);
  else
    return false;
  return true;
}

int fail(QVExecuteContext* context, QVExpr* result, int32_t code) { return qvevalFail(context, result, code); }

// The value as a decimal; false when it is not a number or a numeric text.
bool decimalOf(const QVExpr* value, QVDecimal* d) {
  const int32_t code = qvexecTypeCode(value);
  if (isText(code)) {
    const std::string text = trimmed(value);
    if (text.empty()) return false;
    qvdecConvertFromStringWithLength(d, text.data(), text.size());
    return !qvdecIsInvalid(d);
  }
  if (!value->decimal || !(qvtypeIsNumeric(code) || code == QVTypePrimaryKey)) return false;
  *d = *value->decimal;
  return true;
}

// Why decimalOf refused: a text that does not read as a number is 311.
int32_t notANumber(const QVExpr* value) {
  return isText(qvexecTypeCode(value)) ? QVERR_DATETIME_VALUE : QVERR_OUT_OF_RANGE;
}

// The name a detail tuple gives a value that is not assigned to a column.
constexpr const char* kConversion = "Conversion";

// Exception 230 for a value that does not fit the target type, with its text
// before the conversion in the detail tuple; the result null.
int conversionError(QVExecuteContext* context, const QVExpr* value, const IL2Atom* type, QVExpr* result) {
  std::string text;
  if (context->detailedErrors == 1 && !textOf(value, &text)) text.clear();
  qvsesECConversionError(context, type, text.c_str(), kConversion);
  result->isNull = 1;
  result->convStatus = QVERR_OUT_OF_RANGE;
  return QVERR_OUT_OF_RANGE;
}

int toInteger(QVExecuteContext* context, const QVExpr* value, const IL2Atom* type, QVExpr* result) {
  int64_t n = 0;
  int status = 0;
  if (qvevalIsInteger(qvexecTypeCode(value))) {
    n = value->longValue;
  } else {
    QVDecimal d{};
    if (!decimalOf(value, &d)) return fail(context, result, notANumber(value));
    status = qvdecToInt64(&d, &n);
  }
  if (status == 0 && qvevalSetInteger(result, n) == 0) return 0;
  conversionError(context, value, type, result);
  result->convStatus = QVDecOverflow;
  return QVDecOverflow;
}

int toNumber(QVExecuteContext* context, const QVExpr* value, const IL2Atom* type, QVExpr* result, int32_t code) {
  QVDecimal d{};
  if (!decimalOf(value, &d)) return fail(context, result, notANumber(value));
  if (isExact(code)) {
    const int precision = qvexecTypeParam(result, 1), scale = qvexecTypeParam(result, 3);
    if (qvdecRoundToScale(&d, -scale, 1) == 3 || (precision > 0 && qvdecCheckPrecision(&d, precision) != 0))
      return conversionError(context, value, type, result);
  } else if (qvdecLimitToMaxPrecision(&d) == 3) {
    return conversionError(context, value, type, result);
  }
  // The stored form of all but DECIMAL and DOUBLE holds four magnitude words.
  if (code != QVTypeDecimal && code != QVTypeDouble && qvevalDecimalWords(d) > 4)
    return conversionError(context, value, type, result);
  qvevalSetDecimal(result, d);
  return 0;
}

int toText(QVExecuteContext* context, const QVExpr* value, const IL2Atom* type, QVExpr* result, int32_t code,
           int assignment) {
  std::string text;
  const int32_t source = qvexecTypeCode(value);
  if (source == QVTypeClob) {
    // Its text, read from the large-object store.
    uint32_t length = 0;
    uint8_t* content = qvevalReadLargeObject(context, value, &length);
    if (!content) return fail(context, result, QVERR_LARGE_OBJECT_UNREADABLE);
    text.assign(reinterpret_cast<const char*>(content), strnlen(reinterpret_cast<const char*>(content), length));
    free(content);
  } else if (!textOf(value, &text)) {
    return fail(context, result, QVERR_NOT_EVALUABLE);
  }
  const bool textSource = isText(source) || source == QVTypeClob;
  const auto room = static_cast<uint32_t>(qvexecTypeParam(result, 1));
  int completion = 0;
  const uint32_t length = static_cast<uint32_t>(text.size());
  // Characters, not bytes, count against the declared length.
  uint32_t characters = 0, fitBytes = length;
  for (uint32_t at = 0; at < length; characters++) {
    if (characters == room) fitBytes = at;
    at += static_cast<uint32_t>(qvevalUtf8Length(static_cast<uint8_t>(text[at])));
  }
  const bool bitSource = source == QVTypeBit || source == QVTypeVarbit;
  if (room > 0 && characters > room) {
    const bool blanks = text.find_first_not_of(' ', fitBytes) == std::string::npos;
    if (blanks && (assignment || textSource)) {
      text.resize(fitBytes);  // only blanks go: silently
    } else if (!assignment && (isDateTime(source) || textSource || source == QVTypeCircaDate)) {
      completion = QVERR_DATETIME_TRUNCATED;  // the text stays whole
    } else if (!assignment && bitSource) {
      completion = QVERR_DATETIME_TRUNCATED;
      text.resize(fitBytes);
    } else if (!assignment) {  // a number's text that does not fit
      return fail(context, result, QVERR_STRING_TRUNCATED);
    } else {
      qvsesECCharRightTruncation(context, type, text.data(), text.size(), kConversion);
      text.resize(fitBytes);
      qvevalSetText(context, result, text.data(), static_cast<uint32_t>(text.size()));
      result->convStatus = QVERR_STRING_TRUNCATED;
      return QVERR_STRING_TRUNCATED;
    }
  } else if (bitSource && code == QVTypeCharacter && characters < room) {
    text.append(room - characters, '0');
    completion = QVERR_BITS_PADDED;
  } else if (!assignment && code == QVTypeCharacter && characters < room) {
    text.append(room - characters, ' ');
  }
  qvevalSetText(context, result, text.data(), static_cast<uint32_t>(text.size()));
  if (completion && context) qvsesCompletionCondition(context, completion);
  return 0;
}

// Seconds from 1970 to 2001.
constexpr int64_t kUnixSecondsAt2001 = 978307200;

// The session zone's offset at an instant (seconds since 2001); 0 without
// a session.
int32_t sessionOffsetAt(QVExecuteContext* context, int64_t seconds) {
  const QVExecServices* services = qvecServices();
  return services->qvsesZoneDisplacement && context
             ? services->qvsesZoneDisplacement(context->session, seconds + kUnixSecondsAt2001)
             : 0;
}

void setDisplacement(QVDecimal* d, int32_t displacement) {
  const uint32_t magnitude = static_cast<uint32_t>(displacement < 0 ? -int64_t{displacement} : displacement);
  d->flags = (d->flags & ~(QVDecDisplacementSignBit | QVDecDisplacementMask)) |
             (displacement < 0 ? QVDecDisplacementSignBit : 0u) | (magnitude & QVDecDisplacementMask);
}

// The date's midnight in the session's zone, carrying the zone's offset on
// that date as a value's applied displacement does.
int dateToTimestamp(QVExecuteContext* context, const QVExpr* value, QVExpr* result) {
  QVDecimal d = *value->decimal;
  int64_t seconds = 0;
  if (qvdecToLongLong(&d, &seconds) != 0) return fail(context, result, QVERR_OUT_OF_RANGE);
  const int32_t displacement = sessionOffsetAt(context, seconds);
  QVDecimal shift{};
  qvdecFromInt(&shift, displacement);
  if (qvdecSubtract(&d, &d, &shift) > QVDecInexact) return fail(context, result, QVERR_OUT_OF_RANGE);
  d.flags &= ~QVDecZoneBits;
  setDisplacement(&d, displacement);
  qvevalSetDecimal(result, d);
  return 0;
}

// Between the date and time types: the day or the time of day of a
// timestamp in its own zone; a zoned type marks its displacement as its
// own, a plain TIMESTAMP takes the session zone's offset at the instant.
int betweenDateTimes(QVExecuteContext* context, const QVExpr* value, QVExpr* result, int32_t code) {
  const int32_t source = qvexecTypeCode(value);
  const bool fromTimestamp = source == QVTypeTimestamp || source == QVTypeTimestampTZ;
  const bool fromTime = source == QVTypeTime || source == QVTypeTimeTZ;
  QVDecimal d = *value->decimal;
  if (source == QVTypeDate && (code == QVTypeTimestamp || code == QVTypeTimestampTZ))
    return dateToTimestamp(context, value, result);
  if (code == QVTypeDate && fromTimestamp) {
    if (qvdecTruncateToDayInZone(value->decimal, &d) > QVDecInexact) return fail(context, result, QVERR_OUT_OF_RANGE);
    d.flags &= ~QVDecZoneBits;
  } else if ((code == QVTypeTime || code == QVTypeTimeTZ) && (fromTimestamp || fromTime)) {
    if (fromTimestamp && qvdecTimeOfDayInZone(value->decimal, &d) > QVDecInexact)
      return fail(context, result, QVERR_OUT_OF_RANGE);
    d.flags = code == QVTypeTimeTZ ? d.flags | QVDecZonePresentBit : d.flags & ~QVDecZonePresentBit;
  } else if ((code == QVTypeTimestamp || code == QVTypeTimestampTZ) && fromTime) {
    // The time on the statement's date in the session's zone.
    const int64_t now = context ? context->stmtSeconds : 0;
    const int64_t local = now + sessionOffsetAt(context, now);
    const int64_t day = (local >= 0 ? local : local - 86399) / 86400 * 86400;
    QVDecimal start{};
    qvdecFromLongLong(&start, static_cast<int32_t>(day >> 32), static_cast<uint32_t>(day));
    if (qvdecAdd(&d, value->decimal, &start) > QVDecInexact) return fail(context, result, QVERR_OUT_OF_RANGE);
    d.flags = (d.flags & ~QVDecZoneBits) | (value->decimal->flags & (QVDecDisplacementSignBit | QVDecDisplacementMask));
    if (code == QVTypeTimestampTZ) d.flags |= QVDecZonePresentBit;
  } else if (code == QVTypeTimestamp && source == QVTypeTimestampTZ) {
    int64_t seconds = 0;
    if (qvdecToLongLong(&d, &seconds) > QVDecInexact) return fail(context, result, QVERR_OUT_OF_RANGE);
    setDisplacement(&d, sessionOffsetAt(context, seconds));
    d.flags &= ~QVDecZonePresentBit;
  } else if (code == QVTypeTimestampTZ && fromTimestamp) {
    d.flags |= QVDecZonePresentBit;
  } else if (source != code) {
    return fail(context, result, QVERR_NOT_EVALUABLE);
  }
  qvevalSetDecimal(result, d);
  return 0;
}

int toDateTime(QVExecuteContext* context, const QVExpr* value, QVExpr* result, int32_t code) {
  const int32_t source = qvexecTypeCode(value);
  if (!isText(source)) return isDateTime(source) ? betweenDateTimes(context, value, result, code)
                                                 : fail(context, result, QVERR_NOT_EVALUABLE);
  const std::string text = trimmed(value);
  const QVExecTimeSettings settings{context ? context->dialect : 0, nullptr};
  QVDecimal d{};
  int ok;
  if (code == QVTypeDate)
    ok = qvexecParseDateText(&settings, text.c_str(), text.size(), &d);
  else if (code == QVTypeTime || code == QVTypeTimeTZ)
    ok = qvexecParseTimeText(&settings, text.c_str(), text.size(), &d);
  else
    ok = qvexecParseTimestampText(&settings, text.c_str(), text.size(), &d);
  if (!ok) return fail(context, result, QVERR_DATETIME_VALUE);
  qvevalSetDecimal(result, d);
  return 0;
}

// The bits of a bit string or a text of '0' and '1' against BIT(L) or BIT
// VARYING(L). Empty: null with syntax error 6. More than L bits: cut to L
// with 239. Fewer than L for BIT: cast keeps them (completion 245), an
// assignment refuses them (240).
int toBits(QVExecuteContext* context, const QVExpr* value, QVExpr* result, int assignment) {
  const int32_t source = qvexecTypeCode(value);
  const bool bitSource = source == QVTypeBit || source == QVTypeVarbit;
  if (!bitSource && !isText(source)) return fail(context, result, QVERR_NOT_EVALUABLE);
  const std::string text = bitSource ? std::string() : trimmed(value);
  int64_t count = bitSource ? qvevalBitCount(value) : static_cast<int64_t>(text.size());
  if (count <= 0) {
    qvsesSyntaxError(context, QVERR_EMPTY_BIT_STRING);
    result->isNull = 1;
    result->convStatus = QVERR_EMPTY_BIT_STRING;
    return QVERR_EMPTY_BIT_STRING;
  }
  const auto room = static_cast<int64_t>(qvexecTypeParam(result, 1));
  int32_t exception = 0, completion = 0;
  if (room > 0 && count > room) {
    exception = QVERR_STRING_TRUNCATED;
    count = room;
  } else if (qvexecTypeCode(result) == QVTypeBit && count < room) {
    if (assignment)
      exception = QVERR_CHARACTER_TOO_LONG;
    else
      completion = QVERR_BITS_PADDED;
  }
  const auto bytes = static_cast<uint32_t>((count + 7) / 8);
  auto* bits = static_cast<uint8_t*>(il2AllocWords(context, bytes / 8 + 1));
  std::memset(bits, 0, bytes);
  if (bitSource) {
    std::memcpy(bits, value->bits, bytes < value->length ? bytes : value->length);
    if (count % 8) bits[bytes - 1] = static_cast<uint8_t>(bits[bytes - 1] & (0xFF00 >> (count % 8)));
  } else {
    for (size_t i = 0; i < text.size(); i++) {
      if (text[i] != '0' && text[i] != '1') {
        qvsesSyntaxError(context, QVERR_BAD_BIT_DIGIT);
        result->isNull = 1;
        result->convStatus = QVERR_BAD_BIT_DIGIT;
        return QVERR_BAD_BIT_DIGIT;
      }
      if (text[i] == '1' && static_cast<int64_t>(i) < count)
        bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (0x80 >> (i % 8)));
    }
  }
  // The result's bit count is its length word.
  result->typeWords[3] = static_cast<uint64_t>(count);
  result->bits = bits;
  result->length = bytes;
  result->stored = bits;
  if (exception) {
    qvsesExceptionCondition(context, exception);
    result->convStatus = exception;
    return exception;
  }
  if (completion && context) qvsesCompletionCondition(context, completion);
  return 0;
}

// A number into an interval (months, or seconds); a text is not read as an
// interval (311).
int toInterval(QVExecuteContext* context, const QVExpr* value, QVExpr* result, int32_t code) {
  const int32_t source = qvexecTypeCode(value);
  if (isText(source)) return fail(context, result, QVERR_DATETIME_VALUE);
  QVDecimal d{};
  if (!decimalOf(value, &d)) return fail(context, result, QVERR_NOT_EVALUABLE);
  if (code == QVTypeDayTimeInterval) {
    qvevalSetDecimal(result, d);
    return 0;
  }
  int32_t months = 0;
  if (qvdecToInt(&d, &months) != 0) return fail(context, result, QVERR_OUT_OF_RANGE);
  result->ival = months;
  result->stored = &result->ival;
  result->length = 4;
  return 0;
}

// CAST to CLOB or BLOB: a new large object of the statement's transaction
// holding a text's characters, a bit string's bytes, the other large
// object's content, or any other value's stored form; exception 407 when
// nothing can be written. A large object of the target type is already one.
int toLargeObject(QVExecuteContext* context, QVExpr* value, QVExpr* result, int32_t code) {
  const int32_t source = qvexecTypeCode(value);
  if (source == code) {
    qvexecCopyValue(result, value);
    qvexecSetTypeCode(result, code);
    return 0;
  }
  const void* bytes = nullptr;
  uint32_t length = 0;
  uint8_t image[QVStoredImageMax];
  uint8_t* content = nullptr;
  if (isText(source)) {
    bytes = value->chars, length = value->length;
  } else if (source == QVTypeBit || source == QVTypeVarbit) {
    bytes = value->bits, length = static_cast<uint32_t>((int64_t{qvevalBitCount(value)} + 7) / 8);
  } else if (source == QVTypeClob || source == QVTypeBlob) {
    content = qvevalReadLargeObject(context, value, &length);
    if (!content) return fail(context, result, QVERR_BLOB_NOT_WRITTEN);
    bytes = content;
  } else {
    length = static_cast<uint32_t>(qvexecStoredImage(value, image));
    if (length == 0) return fail(context, result, QVERR_NOT_EVALUABLE);
    bytes = image;
  }
  QVTBlobRef reference{};
  const bool written = context->transaction &&
                       qvtWriteBlob(context->transaction, code == QVTypeClob ? QVBlobKindClob : QVBlobKindBlob,
                                    &reference, length ? bytes : "", length, 0);
  free(content);
  if (!written) return fail(context, result, QVERR_BLOB_NOT_WRITTEN);
  std::memcpy(result->inlineHandle, reference.bytes, QVBlobRefSize);
  result->stored = result->inlineHandle;
  result->length = QVBlobRefSize;
  return 0;
}

// The domain's CHECK conditions, read and checked afresh at each CAST (a
// constraint added earlier in the transaction counts), with VALUE standing
// for the cast value; the first that is not TRUE makes it null with 313.
void checkDomain(QVExecuteContext* context, IL2Atom* node, int32_t domain, QVExpr* result) {
  IL2Atom* type = il2Slot(node, IL2SlotType);
  IL2Atom* conditions = qviswDomainCheckConditions(context, domain, type);
  QVExpr* savedValue = context->domainValue;
  void* savedType = context->dataTypeNode;
  context->domainValue = result;
  context->dataTypeNode = type;
  bool holds = true;
  for (int32_t i = 0; holds && i < il2ListCount(conditions); i++) {
    IL2Atom* condition = il2ListItem(conditions, i);
    QVExpr truth;
    if (condition) qvexecEvaluateExpression(context, condition, &truth);
    holds = condition && !truth.isNull && truth.truth == QVTruthTrue;
  }
  context->domainValue = savedValue;
  context->dataTypeNode = savedType;
  if (!holds) fail(context, result, QVERR_DOMAIN_CHECK);
}

// ANY TYPE keeps the actual type's first parameter (FLOAT, BIT, BIT
// VARYING) or, for intervals, the first two as first * 256 + second.
uint32_t anyParamsOf(const QVExpr* value, int32_t code) {
  if (code == QVTypeFloat || code == QVTypeBit || code == QVTypeVarbit)
    return static_cast<uint32_t>(qvexecTypeParam(value, 1));
  if (code == QVTypeYearMonthInterval || code == QVTypeDayTimeInterval)
    return static_cast<uint32_t>(qvexecTypeParam(value, 1) * 256 + qvexecTypeParam(value, 2));
  return 0xFFFFFFFFu;
}

// The decimal cut toward zero to digits fraction digits; false when it has
// no more than those, or the count is none a decimal holds.
bool cutToDigits(QVDecimal* d, int digits) {
  const int exponent = static_cast<int8_t>(d->flags >> QVDecExponentShift);
  if (digits < 0 || digits > -QVDecMinExponent || exponent >= -digits) return false;
  return qvdecRoundToScale(d, -digits, 0) <= QVDecInexact;
}

// The seconds' digits of a time or timestamp result beyond its type's
// fraction, cut toward the past: its text and its EXTRACT then agree and
// never reach the next second, day or year. An interval is cut as its
// type declares (qvevalCutInterval).
void cutFraction(QVExpr* result, int32_t code) {
  if (code == QVTypeYearMonthInterval || code == QVTypeDayTimeInterval) {
    qvevalCutInterval(result);
    return;
  }
  const bool time = code == QVTypeTime || code == QVTypeTimeTZ || code == QVTypeTimestamp || code == QVTypeTimestampTZ;
  if (!time || result->isNull || !result->decimal) return;
  const int digits = qvexecTypeParam(result, 1);
  QVDecimal cut = *result->decimal;
  if (qvdecIsInvalid(&cut) || !cutToDigits(&cut, digits)) return;
  if (qvdecIsNegative(result->decimal) && qvdecCompare(&cut, result->decimal) != 0) {
    // Toward zero went up for an instant before 2001: one unit lower.
    const std::string text = digits ? "0." + std::string(size_t(digits - 1), '0') + "1" : "1";
    QVDecimal unit{};
    qvdecConvertFromString(&unit, text.c_str(), nullptr);
    if (qvdecSubtract(&cut, &cut, &unit) > QVDecInexact) return;
  }
  qvevalSetDecimal(result, cut);
}

}  // namespace

void qvevalCutInterval(QVExpr* value) {
  const int32_t code = qvexecTypeCode(value);
  const int32_t end = qvexecTypeParam(value, 3);
  if (value->isNull) return;
  if (code == QVTypeYearMonthInterval) {
    if (end != QVFieldYear || value->ival % 12 == 0) return;
    value->ival -= value->ival % 12;  // toward zero
    value->stored = &value->ival;
    value->length = 4;
    return;
  }
  if (code != QVTypeDayTimeInterval || !value->decimal || qvdecIsInvalid(value->decimal)) return;
  QVDecimal cut = *value->decimal;
  if (end == QVFieldSecond) {
    if (!cutToDigits(&cut, qvexecTypeParam(value, 4))) return;
  } else {
    const int32_t seconds = end == QVFieldDay ? 86400 : end == QVFieldHour ? 3600 : end == QVFieldMinute ? 60 : 0;
    if (!seconds) return;
    QVDecimal unit{}, units{};
    qvdecFromInt(&unit, seconds);
    if (qvdecDivide(&units, &cut, &unit) > QVDecInexact || qvdecTruncate(&units) > QVDecInexact ||
        qvdecMultiply(&cut, &units, &unit) > QVDecInexact)
      return;
    if (qvdecCompare(&cut, value->decimal) == 0) return;
  }
  qvevalSetDecimal(value, cut);
}

int qvexecIsAssignable(int32_t actual, int32_t target) {
  const auto numeric = [](int32_t c) {
    return (c >= QVTypeInteger && c <= QVTypeDecimal) || c == QVTypeTinyint || c == QVTypeLongint;
  };
  switch (actual) {
    case QVTypePrimaryKey:
      return target == QVTypePrimaryKey || target == QVTypeInteger || target == QVTypeSmallint ||
             target == QVTypeTinyint || target == QVTypeLongint;
    case QVTypeBoolean: case QVTypeTime: case QVTypeTimeTZ: case QVTypeClob: case QVTypeBlob:
      return target == actual;
    case QVTypeInteger: case QVTypeDecimal:
      return numeric(target) || target == QVTypePrimaryKey;
    case QVTypeSmallint: case QVTypeFloat: case QVTypeReal: case QVTypeDouble: case QVTypeNumeric:
    case QVTypeTinyint: case QVTypeLongint:
      return numeric(target);
    case QVTypeCharacter: case QVTypeVarchar:
      return 1;
    case QVTypeBit: case QVTypeVarbit:
      return target == QVTypeBit || target == QVTypeVarbit;
    case QVTypeDate: case QVTypeTimestamp: case QVTypeTimestampTZ:
      return target == actual || target == QVTypeCircaDate;
    case QVTypeYearMonthInterval: case QVTypeDayTimeInterval:
      return target == QVTypeYearMonthInterval || target == QVTypeDayTimeInterval;
    case QVTypeCircaDate:
      return target == QVTypeCircaDate || target == QVTypeDate || target == QVTypeTimestamp ||
             target == QVTypeTimestampTZ;
    default:
      return 0;
  }
}

int qvexecConvertValue(QVExecuteContext* context, QVExpr* value, const IL2Atom* targetType, QVExpr* result,
                       int assignment) {
  qvexecClearValue(result);
  result->isLoaded = 1;
  qvexecSetType(result, targetType);
  qvexecLoadValue(value);
  const int32_t code = qvexecTypeCode(result);
  int32_t source = qvexecTypeCode(value);
  if (code == QVTypeAny && source != QVTypeAny) {
    qvexecCopyValue(result, value);
    qvexecSetType(result, targetType);
    result->anyActualType = static_cast<uint8_t>(source);
    result->anyActualParams = anyParamsOf(value, source);
    return 0;
  }
  QVExpr actual;
  if (source == QVTypeAny && code != QVTypeAny) {
    // The value read as its actual type, when that may go to the target.
    source = value->anyActualType;
    if (!value->isNull && !qvexecIsAssignable(source, code)) {
      result->convStatus = 5;
      result->isNull = 1;
      return 5;
    }
    qvexecCopyValue(&actual, value);
    actual.typeWords[2] = static_cast<uint64_t>(source);
    const uint32_t params = value->anyActualParams;
    if (source == QVTypeYearMonthInterval || source == QVTypeDayTimeInterval) {
      actual.typeWords[3] = params / 256;
      actual.typeWords[4] = params % 256;
    } else if (params != 0xFFFFFFFFu) {
      actual.typeWords[3] = params;
    }
    value = &actual;
  }
  if (value->isNull) {
    result->isNull = 1;
    return 0;
  }
  if (qvevalIsInteger(code)) return toInteger(context, value, targetType, result);
  if (isExact(code) || isApproximate(code)) return toNumber(context, value, targetType, result, code);
  if (isText(code)) return toText(context, value, targetType, result, code, assignment);
  if (code == QVTypeDate || code == QVTypeTime || code == QVTypeTimeTZ || code == QVTypeTimestamp ||
      code == QVTypeTimestampTZ) {
    const int status = toDateTime(context, value, result, code);
    if (status == 0) cutFraction(result, code);
    return status;
  }
  if (code == QVTypeBit || code == QVTypeVarbit) return toBits(context, value, result, assignment);
  if ((code == QVTypeYearMonthInterval || code == QVTypeDayTimeInterval) && code != qvexecTypeCode(value)) {
    const int status = toInterval(context, value, result, code);
    if (status == 0) cutFraction(result, code);
    return status;
  }
  if (code == QVTypeCircaDate && qvexecTypeCode(value) == QVTypeDate) {
    result->inlineCirca[0] = result->inlineCirca[1] = *value->decimal;
    result->circa = result->inlineCirca;
    result->stored = result->inlineCirca;
    result->length = 24;
    return 0;
  }
  if ((code == QVTypeClob || code == QVTypeBlob) && !assignment) return toLargeObject(context, value, result, code);
  if (code == qvexecTypeCode(value)) {
    qvexecCopyValue(result, value);
    qvexecSetType(result, targetType);
    cutFraction(result, code);
    return 0;
  }
  return fail(context, result, QVERR_NOT_EVALUABLE);
}

void qvexecCast(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr operand;
  qvevalOperand(context, il2Slot(node, IL2CastSlotOperand), &operand);
  if (operand.convStatus && operand.isNull) {
    qvexecSetType(result, il2Slot(node, IL2SlotType));
    result->isNull = 1;
    result->convStatus = operand.convStatus;
    return;
  }
  qvexecConvertValue(context, &operand, il2Slot(node, IL2SlotType), result, 0);
  const int32_t domain = il2SlotInt(node, IL2CastSlotDomain);
  if (domain != QVCAT_NONE && !result->isNull && !result->convStatus) checkDomain(context, node, domain, result);
}
