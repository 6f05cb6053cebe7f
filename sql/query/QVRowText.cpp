#include "QVRowText.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "QVCommonAlloc.h"
#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVEvalFunctions.h"
#include "QVExecValues.h"
#include "QVTableInterface.h"

namespace {

// Digits of a decimal without trailing fraction zeros and a "-0".
std::string numberText(const QVDecimal* number) {
  char* digits = qvdecConvertToString(number);
  std::string text = digits ? digits : "NaN";
  QVCommonFree(digits);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  return text;
}

std::string escaped(const char* chars, uint32_t length) {
  std::string text;
  for (uint32_t i = 0; i < length; i++) {
    const char c = chars[i];
    if (c == '\\' || c == '|') text += '\\';
    if (c == '\n') {
      text += "\\n";
      continue;
    }
    text += c;
  }
  return text;
}

// The inside of a date-time literal's quotes.
std::string dateTimeText(const QVExpr* v, int32_t code) {
  char literal[96];
  qvexecDateTimeLiteralText(v->decimal, code, qvexecTypeParam(v, 2), literal, sizeof literal);
  const char* open = strchr(literal, '\'');
  const char* close = open ? strrchr(literal, '\'') : nullptr;
  return open && close > open ? std::string(open + 1, close) : std::string(literal);
}

}  // namespace

std::string qvtinfValueText(const QVExpr* value) {
  QVExpr v = *value;
  if (v.decimal == &value->inlineDecimal) v.decimal = &v.inlineDecimal;
  if (v.circa == value->inlineCirca) v.circa = v.inlineCirca;
  if (!v.isNull) qvexecLoadValue(&v);
  if (v.isNull) return "NULL";
  char buffer[32];
  const int32_t code = qvexecTypeCode(&v);
  switch (code) {
    case QVTypePrimaryKey: snprintf(buffer, sizeof buffer, "%" PRId32, v.pkValue); return buffer;
    case QVTypeBoolean: return v.truth == 1 ? "TRUE" : v.truth == 0 ? "FALSE" : "UNKNOWN";
    case QVTypeInteger: snprintf(buffer, sizeof buffer, "%" PRId32, v.ival); return buffer;
    case QVTypeSmallint: snprintf(buffer, sizeof buffer, "%d", static_cast<int>(v.sival)); return buffer;
    case QVTypeTinyint: snprintf(buffer, sizeof buffer, "%" PRId32, qvexecTinyintFromByte(v.tival)); return buffer;
    case QVTypeLongint: snprintf(buffer, sizeof buffer, "%" PRId64, v.longValue); return buffer;
    case QVTypeFloat:
    case QVTypeReal:
    case QVTypeDouble:
    case QVTypeNumeric:
    case QVTypeDecimal: return v.decimal ? numberText(v.decimal) : "NULL";
    case QVTypeCharacter:
    case QVTypeVarchar: return escaped(v.chars ? v.chars : "", v.chars ? v.length : 0);
    case QVTypeDate:
    case QVTypeTime:
    case QVTypeTimeTZ:
    case QVTypeTimestamp:
    case QVTypeTimestampTZ: return v.decimal ? dateTimeText(&v, code) : "NULL";
    default: snprintf(buffer, sizeof buffer, "<code %" PRId32 ">", code); return buffer;
  }
}

std::string qvtinfRowText(QVTableInterface* t) {
  if (t->countOnly) {
    QVDecimal count;
    qvtinfCountRows(t, &count);
    return numberText(&count);
  }
  std::string row;
  for (int32_t i = 0; i < t->plc; i++) {
    QVExpr value;
    qvexecClearValue(&value);
    qvtinfGetValueAtIndex(t, i, &value);
    if (i > 0) row += '|';
    row += qvtinfValueText(&value);
  }
  return row;
}
