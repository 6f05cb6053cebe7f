#include "QVRowText.h"

#include <charconv>
#include <cstring>

#include "QVCommonAlloc.h"
#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVEvalFunctions.h"
#include "QVExecValues.h"
#include "QVTableInterface.h"

namespace {

// Digits of a decimal without trailing fraction zeros and a "-0".
void appendNumber(const QVDecimal* number, std::string* out) {
  char* digits = qvdecConvertToString(number);
  if (!digits) {
    *out += "NaN";
    return;
  }
  size_t length = strlen(digits);
  if (memchr(digits, '.', length)) {
    while (length > 0 && digits[length - 1] == '0') length--;
    if (length > 0 && digits[length - 1] == '.') length--;
  }
  if (length == 2 && digits[0] == '-' && digits[1] == '0')
    *out += '0';
  else
    out->append(digits, length);
  QVCommonFree(digits);
}

template <typename Integer>
void appendInteger(Integer value, std::string* out) {
  char buffer[24];
  const std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value);
  out->append(buffer, written.ptr);
}

void appendEscaped(const char* chars, uint32_t length, std::string* out) {
  uint32_t plain = 0;  // the run of characters that stand as they are
  for (uint32_t i = 0; i < length; i++) {
    const char c = chars[i];
    if (c != '\\' && c != '|' && c != '\n') continue;
    out->append(chars + plain, i - plain);
    *out += c == '\n' ? "\\n" : c == '|' ? "\\|" : "\\\\";
    plain = i + 1;
  }
  out->append(chars + plain, length - plain);
}

// The inside of a date-time literal's quotes, with as many fraction digits
// as the type declares (parameter 1: the seconds' precision).
void appendDateTime(const QVExpr* v, int32_t code, std::string* out) {
  char literal[96];
  const int digits = code == QVTypeDate ? 0 : qvexecTypeParam(v, 1);
  qvexecDateTimeLiteralText(v->decimal, code, digits, literal, sizeof literal);
  const char* open = strchr(literal, '\'');
  const char* close = open ? strrchr(literal, '\'') : nullptr;
  if (open && close > open)
    out->append(open + 1, close);
  else
    *out += literal;
}

using Wide = unsigned __int128;

void appendWide(Wide n, std::string* out) {
  char digits[40];
  char* at = digits + sizeof digits;
  do {
    *--at = static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  } while (n);
  out->append(at, digits + sizeof digits);
}

void appendTwoDigits(Wide n, char separator, std::string* out) {
  *out += separator;
  *out += static_cast<char>('0' + static_cast<int>(n / 10));
  *out += static_cast<char>('0' + static_cast<int>(n % 10));
}

bool isField(int32_t field) { return field >= QVFieldYear && field <= QVFieldSecond; }

// A day-time interval (seconds) as its literal's sign and fields, from the
// type's start field to its end field ("-2 03:04:05.500"): the leading field
// unpadded, the others two digits, and under a SECOND end field as many
// fraction digits as the type declares (parameter 4). Digits beyond them are
// cut, as a time's are; whole units of a coarser end field are cut too.
void appendDayTimeInterval(const QVExpr* v, std::string* out) {
  char* text = qvdecConvertToString(v->decimal);
  if (!text) {
    *out += "NaN";
    return;
  }
  const char* digits = text[0] == '-' ? text + 1 : text;
  const char* point = strchr(digits, '.');
  const size_t whole = point ? size_t(point - digits) : strlen(digits);
  int32_t start = qvexecTypeParam(v, 2), end = qvexecTypeParam(v, 3);
  if (!isField(start) || start < QVFieldDay) start = QVFieldSecond;
  if (!isField(end) || end < start) end = start;
  // The type may come from a damaged descriptor row: no more digits than a
  // decimal can hold.
  int fraction = end == QVFieldSecond ? qvexecTypeParam(v, 4) : 0;
  if (fraction < 0) fraction = 0;
  if (fraction > -QVDecMinExponent) fraction = -QVDecMinExponent;
  Wide seconds = 0;
  // 38 digits always fit; a decimal's magnitude has at most 39.
  const bool fits = whole <= 38 && strcmp(digits, "NaN") != 0;
  for (size_t i = 0; fits && i < whole; i++) seconds = seconds * 10 + Wide(digits[i] - '0');
  if (!fits) {
    *out += text;
    QVCommonFree(text);
    return;
  }
  static const Wide kUnit[6] = {0, 0, 86400, 3600, 60, 1};
  static const char kSeparator[6] = {0, 0, 0, ' ', ':', ':'};
  std::string fields;
  const Wide units = seconds / kUnit[end];
  bool nonZero = units != 0;
  Wide rest = units * kUnit[end];
  appendWide(rest / kUnit[start], &fields);
  rest %= kUnit[start];
  for (int32_t f = start + 1; f <= end; f++) {
    appendTwoDigits(rest / kUnit[f], kSeparator[f], &fields);
    rest %= kUnit[f];
  }
  if (fraction > 0) {
    fields += '.';
    const char* given = point ? point + 1 : "";
    for (int i = 0; i < fraction; i++) {
      const char digit = *given ? *given++ : '0';
      nonZero = nonZero || digit != '0';
      fields += digit;
    }
  }
  // A value that shows as zero shows no sign.
  if (text[0] == '-' && nonZero) *out += '-';
  *out += fields;
  QVCommonFree(text);
}

// A year-month interval (months) as its literal's sign and fields: "-5-07",
// or the one field of a YEAR or MONTH interval.
void appendYearMonthInterval(const QVExpr* v, std::string* out) {
  const int64_t months = v->ival;
  const int64_t magnitude = months < 0 ? -months : months;
  const int32_t start = qvexecTypeParam(v, 2), end = qvexecTypeParam(v, 3);
  if (months < 0 && (start != QVFieldYear || end == QVFieldMonth || magnitude >= 12)) *out += '-';
  if (start == QVFieldYear && end == QVFieldMonth) {
    appendInteger(magnitude / 12, out);
    appendTwoDigits(Wide(magnitude % 12), '-', out);
  } else if (start == QVFieldYear) {
    appendInteger(magnitude / 12, out);
  } else {
    appendInteger(magnitude, out);
  }
}

}  // namespace

void qvtinfAppendValueText(const QVExpr* value, std::string* out) {
  if (!value->isNull && !value->isLoaded) {
    // Loading writes the record: a copy of an unloaded one is loaded.
    QVExpr copy = *value;
    if (copy.decimal == &value->inlineDecimal) copy.decimal = &copy.inlineDecimal;
    if (copy.circa == value->inlineCirca) copy.circa = copy.inlineCirca;
    qvexecLoadValue(&copy);
    return qvtinfAppendValueText(&copy, out);
  }
  const QVExpr& v = *value;
  if (v.isNull) {
    *out += "NULL";
    return;
  }
  const int32_t code = qvexecTypeCode(&v);
  switch (code) {
    case QVTypePrimaryKey: return appendInteger(v.pkValue, out);
    case QVTypeBoolean: *out += v.truth == 1 ? "TRUE" : v.truth == 0 ? "FALSE" : "UNKNOWN"; return;
    case QVTypeInteger: return appendInteger(v.ival, out);
    case QVTypeSmallint: return appendInteger(static_cast<int>(v.sival), out);
    case QVTypeTinyint: return appendInteger(qvexecTinyintFromByte(v.tival), out);
    case QVTypeLongint: return appendInteger(v.longValue, out);
    case QVTypeFloat:
    case QVTypeReal:
    case QVTypeDouble:
    case QVTypeNumeric:
    case QVTypeDecimal:
      if (v.decimal)
        appendNumber(v.decimal, out);
      else
        *out += "NULL";
      return;
    case QVTypeCharacter:
    case QVTypeVarchar: return appendEscaped(v.chars ? v.chars : "", v.chars ? v.length : 0, out);
    case QVTypeDate:
    case QVTypeTime:
    case QVTypeTimeTZ:
    case QVTypeTimestamp:
    case QVTypeTimestampTZ:
      if (v.decimal)
        appendDateTime(&v, code, out);
      else
        *out += "NULL";
      return;
    case QVTypeYearMonthInterval: return appendYearMonthInterval(&v, out);
    case QVTypeDayTimeInterval:
      if (v.decimal)
        appendDayTimeInterval(&v, out);
      else
        *out += "NULL";
      return;
    default:
      *out += "<code ";
      appendInteger(code, out);
      *out += '>';
      return;
  }
}

std::string qvtinfValueText(const QVExpr* value) {
  std::string text;
  qvtinfAppendValueText(value, &text);
  return text;
}

std::string qvtinfRowText(QVTableInterface* t) {
  if (t->countOnly) {
    QVDecimal count;
    qvtinfCountRows(t, &count);
    std::string text;
    appendNumber(&count, &text);
    return text;
  }
  std::string row;
  for (int32_t i = 0; i < t->plc; i++) {
    QVExpr value;
    qvexecClearValue(&value);
    qvtinfGetValueAtIndex(t, i, &value);
    if (i > 0) row += '|';
    qvtinfAppendValueText(&value, &row);
  }
  return row;
}
