// Key parts (contract in QVIndexKeys.h).
//
// The integer rules in one place: a bound that is not a whole number moves
// to the nearest whole number on its own side and becomes inclusive
// (x < 2.5 and x <= 2.5 are x <= 2; x > 2.5 and x >= 2.5 are x >= 3), and a
// bound beyond the column's range leaves either nothing (x = 300 on a
// TINYINT, x < -300) or every row that holds a value (x < 300, x > -300).
#include "QVIndexKeys.h"

#include <cstring>

#include "KSByteOrder.h"
#include "QVCharacters.h"
#include "QVCollations.h"
#include "QVDataTypes.h"
#include "QVExecValues.h"
#include "QVLike.h"
#include "QVTRowLayout.h"

namespace {

bool integerType(int32_t code) {
  return code == QVTypePrimaryKey || code == QVTypeInteger || code == QVTypeSmallint || code == QVTypeTinyint ||
         code == QVTypeLongint;
}

bool decimalColumn(int32_t code) { return code >= QVTypeFloat && code <= QVTypeDecimal; }

// Types whose stored form is a decimal image compared as a number.
bool dateTimeType(int32_t code) {
  return (code >= QVTypeDate && code <= QVTypeTimestampTZ) || code == QVTypeDayTimeInterval;
}

// The integer range a column's stored width holds (TINYINT as stores
// accept it: its byte 128 would read otherwise on the two sides).
void integerRange(int32_t code, int64_t* low, int64_t* high) {
  switch (code) {
    case QVTypeTinyint: *low = -127, *high = 127; return;
    case QVTypeSmallint: *low = INT16_MIN, *high = INT16_MAX; return;
    case QVTypeLongint: *low = INT64_MIN, *high = INT64_MAX; return;
    default: *low = INT32_MIN, *high = INT32_MAX; return;
  }
}

void integerImage(int32_t code, int64_t n, QVIndexKeyPart* part) {
  part->value = part->room;
  switch (code) {
    case QVTypeTinyint: part->room[0] = uint8_t(int8_t(n)); part->length = 1; return;
    case QVTypeSmallint: store_be16(part->room, uint16_t(int16_t(n))); part->length = 2; return;
    case QVTypeLongint: store_be64(part->room, uint64_t(n)); part->length = 8; return;
    default: store_be32(part->room, uint32_t(int32_t(n))); part->length = 4; return;
  }
}

// "Every row with a value": greater than NULL, which sorts first.
int32_t notNull(int32_t* code, QVIndexKeyPart* part) {
  *code = QVKeyGreater;
  part->value = nullptr;
  part->length = 0;
  return QVKeyExact;
}

// A bound beyond the column's range: above it when above is set.
int32_t beyondRange(bool above, int32_t* code, QVIndexKeyPart* part) {
  const int32_t c = *code;
  if (c == QVKeyEqual) return QVKeyNoRow;
  const bool lowerBound = c == QVKeyGreater || c == QVKeyGreaterOrEqual;
  // x < big and x > small hold for every value; the others for none.
  return lowerBound != above ? notNull(code, part) : QVKeyNoRow;
}

int32_t integerPart(int32_t type, int64_t n, int32_t* code, QVIndexKeyPart* part) {
  int64_t low = 0, high = 0;
  integerRange(type, &low, &high);
  if (n < low || n > high) return beyondRange(n > high, code, part);
  integerImage(type, n, part);
  return QVKeyExact;
}

// A decimal bound on an integer column.
int32_t integerFromDecimal(int32_t column, const QVDecimal* d, int32_t* code, QVIndexKeyPart* part) {
  if (qvdecIsInvalid(d)) return QVKeyUnusable;
  QVDecimal whole = *d;
  if (qvdecTruncate(&whole) != 0) return beyondRange(!qvdecIsNegative(d), code, part);
  int64_t n = 0;
  if (qvdecToInt64(&whole, &n) != 0) return beyondRange(!qvdecIsNegative(d), code, part);
  if (qvdecCompare(&whole, d) != 0) {
    // Not whole: n is d cut toward zero.
    switch (*code) {
      case QVKeyEqual: return QVKeyNoRow;
      case QVKeyLess:
      case QVKeyLessOrEqual:
        if (qvdecIsNegative(d)) {
          if (n == INT64_MIN) return QVKeyNoRow;
          n--;
        }
        *code = QVKeyLessOrEqual;
        break;
      default:
        if (!qvdecIsNegative(d)) {
          if (n == INT64_MAX) return QVKeyNoRow;
          n++;
        }
        *code = QVKeyGreaterOrEqual;
        break;
    }
  }
  return integerPart(column, n, code, part);
}

// The image of a decimal for a column stored in width bytes: a value with
// more than four magnitude words keeps its whole image (the compare function
// reads what it is given), so no value is ever cut. False for the invalid
// value, which compares equal to anything.
bool decimalImage(const QVDecimal* d, uint32_t width, QVIndexKeyPart* part) {
  if (qvdecIsInvalid(d)) return false;
  qvdecToBytes(d, part->room);
  const uint32_t words = (load_be32(part->room) >> QVDecCountShift) & 0xF;
  part->value = part->room;
  part->length = words > (width - 4) / 2 ? uint32_t(QVDecImageSize) : width;
  return true;
}

uint32_t storedDecimalWidth(int32_t code) {
  return code == QVTypeDouble || code == QVTypeDecimal ? uint32_t(QVDecImageSize) : uint32_t(QVShortDecimalSize);
}

const char kEmpty[1] = {0};

}  // namespace

bool qvqoptSameCollation(int32_t a, int32_t b) {
  auto norm = [](int32_t id) { return id == -1 || id == QVCOLM_NULL_ID ? 0 : id; };
  return norm(a) == norm(b);
}

int32_t qvqoptIntegerKeyPart(const QVTLayoutColumn& column, int64_t n, int32_t* code, QVIndexKeyPart* part) {
  const int32_t type = int32_t(column.type);
  if (integerType(type)) return integerPart(type, n, code, part);
  if (decimalColumn(type)) {
    QVDecimal d;
    qvdecFromLongLong(&d, int32_t(n >> 32), uint32_t(n & 0xFFFFFFFFu));
    return decimalImage(&d, storedDecimalWidth(type), part) ? QVKeyExact : QVKeyUnusable;
  }
  return QVKeyUnusable;
}

int32_t qvqoptKeyPart(const QVTLayoutColumn& column, int32_t collation, const QVExpr* value, bool nullTest,
                      int32_t* code, QVIndexKeyPart* part) {
  part->value = nullptr;
  part->length = 0;
  if (*code < QVKeyLess || *code > QVKeyGreater || *code == QVKeyNotEqual) return QVKeyUnusable;
  if (value->convStatus != 0) return QVKeyUnusable;
  if (value->isNull) return nullTest ? QVKeyExact : QVKeyNoRow;
  const int32_t type = int32_t(column.type);
  const int32_t actual = qvexecTypeCode(value);
  if (!qvqoptKeyTypeUsable(column, actual, collation)) return QVKeyUnusable;
  if (integerType(actual)) return qvqoptIntegerKeyPart(column, value->longValue, code, part);
  if (integerType(type)) return value->decimal ? integerFromDecimal(type, value->decimal, code, part) : QVKeyUnusable;
  if (decimalColumn(type) || dateTimeType(type)) {
    const uint32_t width = decimalColumn(type) ? storedDecimalWidth(type) : uint32_t(QVShortDecimalSize);
    return value->decimal && decimalImage(value->decimal, width, part) ? QVKeyExact : QVKeyUnusable;
  }
  switch (type) {
    case QVTypeCharacter:
    case QVTypeVarchar:
      // An empty text is a value, not NULL: never a null pointer.
      part->value = value->chars ? value->chars : kEmpty;
      part->length = value->length;
      return QVKeyExact;
    case QVTypeBit:
    case QVTypeVarbit:
      part->value = value->bits ? static_cast<const void*>(value->bits) : kEmpty;
      part->length = value->length;
      return QVKeyExact;
    case QVTypeYearMonthInterval:
      integerImage(QVTypeInteger, value->ival, part);
      return QVKeyExact;
    default:  // BOOLEAN
      if (value->truth > 1) return QVKeyUnusable;
      part->room[0] = value->truth;
      part->value = part->room;
      part->length = 1;
      return QVKeyExact;
  }
}

bool qvqoptKeyTypeUsable(const QVTLayoutColumn& column, int32_t actual, int32_t collation) {
  const int32_t type = int32_t(column.type);
  if (integerType(type) || decimalColumn(type)) return integerType(actual) || decimalColumn(actual);
  if (dateTimeType(type)) return actual == type;
  switch (type) {
    case QVTypeCharacter:
    case QVTypeVarchar:
      return (actual == QVTypeCharacter || actual == QVTypeVarchar) && qvqoptSameCollation(collation, column.collation);
    case QVTypeBit:
    case QVTypeVarbit:
      return actual == QVTypeBit || actual == QVTypeVarbit;
    case QVTypeYearMonthInterval:
    case QVTypeBoolean:
      return actual == type;
    default:
      return false;
  }
}

bool qvqoptLikeProbe(const QVTLayoutColumn& column, int32_t collation, const char* pattern, uint32_t length,
                     uint32_t fixedLength, QVIndexLikeProbe* probe) {
  if ((column.type != QVTypeCharacter && column.type != QVTypeVarchar) || !pattern || fixedLength == 0 ||
      fixedLength > length || !qvqoptSameCollation(collation, column.collation))
    return false;
  // Only an order that compares texts character by character by code point
  // keeps every value that begins with the fixed part together, right
  // after the values below it: not the identifier rule (length first), not
  // weights, translations or a reversed order.
  const QVCollationCharOrder order = qvcolmCharOrder(collation);
  const QVCollationEntry* e = order.entry;
  if (!e || e->kind != QVCOLM_ORDINAL || e->weighted || e->direction != 1) return false;
  // With PAD SPACE a value sorts as if blanks followed it, so a value that
  // goes on below the blank after the fixed part sorts before the fixed
  // part itself: the walk starts before the fixed part's last character
  // above the blank. A NUL weighs as a blank, so none may stand there.
  const char* p = pattern;
  const char* end = pattern + fixedLength;
  uint32_t start = 0;
  while (p < end) {
    const char* at = p;
    const uint32_t c = qvtxtTakeChar(&p, end);
    if (c == 0) return false;
    if (c > ' ') start = uint32_t(at - pattern);
  }
  if (e->pad && start == 0) {
    // Nothing above the blank after the first character: no safe start.
    const char* first = pattern;
    if (qvtxtTakeChar(&first, end) <= ' ') return false;
  }
  probe->collation = collation;
  probe->pattern = pattern;
  probe->patternEnd = pattern + length;
  probe->fixedLength = fixedLength;
  probe->startLength = e->pad ? start : fixedLength;
  return true;
}

int qvqoptLikeMatcher(int32_t, const uint8_t* first, const uint8_t* end, void* word, void*, int) {
  const auto* probe = static_cast<const QVIndexLikeProbe*>(word);
  if (!first) return 1;  // NULL matches no pattern
  const char* v = reinterpret_cast<const char*>(first);
  const char* vEnd = reinterpret_cast<const char*>(end);
  const char* p = probe->pattern;
  const char* fixedEnd = probe->pattern + probe->fixedLength;
  const QVCollationCharOrder order = qvcolmCharOrder(probe->collation);
  while (p < fixedEnd) {
    if (v >= vEnd) return 1;  // shorter than the fixed part
    const uint32_t pc = qvtxtTakeChar(&p, fixedEnd);
    const uint32_t vc = qvtxtTakeChar(&v, vEnd);
    const int32_t c = qvcolmCompareCharIn(order, vc, pc);
    if (c > 0) return 2;  // every later value lies above the fixed part too
    if (c < 0) return 1;
  }
  const int32_t match = qvtxtLike(probe->collation, reinterpret_cast<const char*>(first), vEnd, probe->pattern,
                                  probe->patternEnd, 0);
  return match == QVTXT_LIKE_MATCH ? 0 : 1;
}
