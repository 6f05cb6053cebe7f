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

// The inside of a date-time literal's quotes.
void appendDateTime(const QVExpr* v, int32_t code, std::string* out) {
  char literal[96];
  qvexecDateTimeLiteralText(v->decimal, code, qvexecTypeParam(v, 2), literal, sizeof literal);
  const char* open = strchr(literal, '\'');
  const char* close = open ? strrchr(literal, '\'') : nullptr;
  if (open && close > open)
    out->append(open + 1, close);
  else
    *out += literal;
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
