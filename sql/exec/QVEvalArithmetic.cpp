// + - * / %, ABS, unary minus, & and |, interval * and /, and the bit
// strings' || and SUBSTRING (bits counted from 1, the first bit the high
// bit of the first byte).
//
// Two integer operands with an integer result type are computed natively,
// every step checked with the compiler's overflow built-ins: a result that
// does not fit is exception 230, never a trap. A divisor of -1 negates
// (checked) and leaves remainder 0, so the smallest LONGINT is never divided
// by it. Anything else is computed in decimals and fitted to the result
// type: a quotient is cut to whole numbers for integer types and to the
// scale for NUMERIC and DECIMAL. An interval times or divided by a number
// keeps the interval's type, its value cut toward zero to that type's last
// field (INTERVAL '1' MINUTE / 7 is 0 minutes, INTERVAL '1' SECOND / 3 is
// 0.333333 seconds), as a CAST to that type cuts it. An exact value that needs more than the
// four magnitude words of the 12-byte stored form is 230; an approximate
// one is cut to what that form holds.
#include <cstring>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVEvalSupport.h"
#include "QVExecuteContext.h"

namespace {

bool isApproximate(int32_t code) { return code == QVTypeFloat || code == QVTypeReal || code == QVTypeDouble; }
bool isShortDecimal(int32_t code) {
  return code == QVTypeFloat || code == QVTypeReal || code == QVTypeNumeric || code == QVTypeDayTimeInterval;
}

// Evaluates both operands; false when the result is already decided (null,
// or an operand's failed conversion passed on).
bool operands(QVExecuteContext* context, IL2Atom* node, QVExpr* left, QVExpr* right, QVExpr* result) {
  qvevalOperand(context, il2Slot(node, IL2OperatorSlotLeft), left);
  qvevalOperand(context, il2Slot(node, IL2OperatorSlotRight), right);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  if (left->convStatus || right->convStatus) {
    result->convStatus = left->convStatus ? left->convStatus : right->convStatus;
    result->isNull = 1;
    return false;
  }
  if (left->isNull || right->isNull) {
    result->isNull = 1;
    return false;
  }
  return true;
}

// 0, or the error (not yet added).
int nativeArithmetic(int kind, int64_t a, int64_t b, int64_t* out) {
  switch (kind) {
    case IL2KindAdd:
      return __builtin_add_overflow(a, b, out) ? QVERR_OUT_OF_RANGE : 0;
    case IL2KindSubtract:
      return __builtin_sub_overflow(a, b, out) ? QVERR_OUT_OF_RANGE : 0;
    case IL2KindMultiply:
      return __builtin_mul_overflow(a, b, out) ? QVERR_OUT_OF_RANGE : 0;
    default:
      if (b == 0) return QVERR_DIVISION_BY_ZERO;
      if (b == -1) return __builtin_sub_overflow(int64_t{0}, a, out) ? QVERR_OUT_OF_RANGE : 0;
      *out = a / b;
      return 0;
  }
}

// Fits a decimal to the result's type; 0 or the error.
int fitDecimal(QVExpr* result, QVDecimal d, bool quotient) {
  const int32_t code = qvexecTypeCode(result);
  int status = 0;
  if (qvevalIsInteger(code)) {
    int64_t n = 0;
    status = qvdecToInt64(&d, &n);  // the integer part
    if (status != 0) return QVERR_OUT_OF_RANGE;
    return qvevalSetInteger(result, n);
  }
  if (code == QVTypeNumeric || code == QVTypeDecimal) {
    const int scale = qvexecTypeParam(result, 3);
    if (quotient) status = qvdecRoundToScale(&d, -scale, 0);
    if (status == 3) return QVERR_OUT_OF_RANGE;
  } else if (isApproximate(code)) {
    if (qvdecLimitToMaxPrecision(&d) == 3) return QVERR_OUT_OF_RANGE;
  }
  if (qvdecIsInvalid(&d)) return QVERR_OUT_OF_RANGE;
  if (isShortDecimal(code) && qvevalDecimalWords(d) > 4) return QVERR_OUT_OF_RANGE;
  qvevalSetDecimal(result, d);
  return 0;
}

int decimalStatusError(int status) {
  if (status == QVDecDivideByZero) return QVERR_DIVISION_BY_ZERO;
  return status == QVDecExact || status == QVDecInexact ? 0 : QVERR_OUT_OF_RANGE;
}

void finish(QVExecuteContext* context, QVExpr* result, int error) {
  if (error) qvevalFail(context, result, error);
}

// Both operands as 64-bit integers; false when the result is decided.
bool integerOperands(QVExecuteContext* context, IL2Atom* node, int64_t* a, int64_t* b, QVExpr* result) {
  QVExpr left, right;
  if (!operands(context, node, &left, &right, result)) return false;
  if (qvevalIntegerOf(&left, a) || qvevalIntegerOf(&right, b)) {
    qvevalFail(context, result, QVERR_OUT_OF_RANGE);
    return false;
  }
  return true;
}

// A year-month interval's months times or divided by a number, whole months.
void monthsResult(QVExecuteContext* context, QVExpr* result, int32_t months, const QVDecimal* number,
                  int (*operation)(QVDecimal*, const QVDecimal*, const QVDecimal*)) {
  QVDecimal m{}, d{};
  qvdecFromInt(&m, months);
  int32_t n = 0;
  if (decimalStatusError(operation(&d, &m, number)) || qvdecToInt(&d, &n)) {
    qvevalFail(context, result, QVERR_OUT_OF_RANGE);
    return;
  }
  result->ival = n;
  result->stored = &result->ival;
  result->length = 4;
}

// Integer results of integer operands come from the integer path when it
// can give them (QVEvalSupport.h).
bool integerPath(IL2Atom* node, QVExpr* result) {
  int64_t n = 0;
  if (!qvevalIntegerPath(node, &n)) return false;
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  return qvevalSetInteger(result, n) == 0;
}

}  // namespace

void qvexecNumericArithmetic(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  if (integerPath(node, result)) return;
  QVExpr left, right;
  if (!operands(context, node, &left, &right, result)) return;
  const int kind = il2Kind(node);
  if (qvevalIsInteger(qvexecTypeCode(result)) && qvevalIsInteger(qvexecTypeCode(&left)) &&
      qvevalIsInteger(qvexecTypeCode(&right))) {
    int64_t n = 0;
    int error = nativeArithmetic(kind, left.longValue, right.longValue, &n);
    if (!error) error = qvevalSetInteger(result, n);
    finish(context, result, error);
    return;
  }
  QVDecimal d{};
  int status;
  switch (kind) {
    case IL2KindAdd:
      status = qvdecAdd(&d, left.decimal, right.decimal);
      break;
    case IL2KindSubtract:
      status = qvdecSubtract(&d, left.decimal, right.decimal);
      break;
    case IL2KindMultiply:
      status = qvdecMultiply(&d, left.decimal, right.decimal);
      break;
    default:
      status = qvdecIsZero(right.decimal) ? QVDecDivideByZero : qvdecDivide(&d, left.decimal, right.decimal);
      break;
  }
  int error = decimalStatusError(status);
  if (!error) error = fitDecimal(result, d, kind == IL2KindDivide);
  finish(context, result, error);
}

void qvexecModulo(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  if (integerPath(node, result)) return;
  int64_t a = 0, b = 0;
  if (!integerOperands(context, node, &a, &b, result)) return;
  if (b == 0) {
    qvevalFail(context, result, QVERR_DIVISION_BY_ZERO);
    return;
  }
  finish(context, result, qvevalSetInteger(result, b == -1 ? 0 : a % b));
}

void qvexecNegate(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  if (integerPath(node, result)) return;
  QVExpr operand;
  qvevalOperand(context, il2Slot(node, IL2UnarySlotOperand), &operand);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  if (operand.isNull || operand.convStatus) {
    result->isNull = 1;
    result->convStatus = operand.convStatus;
    return;
  }
  if (qvevalIsInteger(qvexecTypeCode(result))) {
    int64_t n = 0;
    int error = qvevalIntegerOf(&operand, &n) ? QVERR_OUT_OF_RANGE : 0;
    if (!error) error = __builtin_sub_overflow(int64_t{0}, n, &n) ? QVERR_OUT_OF_RANGE : qvevalSetInteger(result, n);
    finish(context, result, error);
    return;
  }
  if (qvexecTypeCode(result) == QVTypeYearMonthInterval) {
    // Months; the smallest count has no negation.
    if (operand.ival == INT32_MIN) {
      finish(context, result, QVERR_OUT_OF_RANGE);
      return;
    }
    result->ival = -operand.ival;
    result->stored = &result->ival;
    result->length = 4;
    return;
  }
  // A zero keeps its sign clear: a signed zero is the invalid mark.
  QVDecimal d = *operand.decimal;
  qvdecSetNegative(&d, !qvdecIsNegative(&d));
  finish(context, result, fitDecimal(result, d, false));
}

void qvexecAbs(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr operand;
  qvevalOperand(context, il2Slot(node, IL2UnarySlotOperand), &operand);
  qvexecCopyValue(result, &operand);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  if (result->isNull) return;
  if (qvevalIsInteger(qvexecTypeCode(result))) {
    int64_t n = 0;
    int error = qvevalIntegerOf(&operand, &n) ? QVERR_OUT_OF_RANGE : 0;
    if (!error && n < 0) error = __builtin_sub_overflow(int64_t{0}, n, &n) ? QVERR_OUT_OF_RANGE : 0;
    if (!error) error = qvevalSetInteger(result, n);
    finish(context, result, error);
    return;
  }
  QVDecimal d = *operand.decimal;
  qvdecSetNegative(&d, 0);
  qvevalSetDecimal(result, d);
}

void qvexecBitwise(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  int64_t a = 0, b = 0;
  if (!integerOperands(context, node, &a, &b, result)) return;
  int64_t n = il2Kind(node) == IL2KindBitAnd ? (a & b) : (a | b);
  // The bits of the result's width, read back as that width's signed value.
  switch (qvexecTypeCode(result)) {
    case QVTypeTinyint:
      n = qvexecTinyintFromByte(static_cast<uint8_t>(n));
      if (n == 128) n = -128;
      break;
    case QVTypeSmallint:
      n = static_cast<int16_t>(n);
      break;
    case QVTypeLongint:
      break;
    default:
      n = static_cast<int32_t>(n);
      break;
  }
  finish(context, result, qvevalSetInteger(result, n));
}

void qvexecMultiplyInterval(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr interval, number;
  if (!operands(context, node, &interval, &number, result)) return;
  QVDecimal d{};
  if (qvexecTypeCode(&interval) == QVTypeYearMonthInterval) {
    monthsResult(context, result, interval.ival, number.decimal, qvdecMultiply);
    qvevalCutInterval(result);
    return;
  }
  int error = decimalStatusError(qvdecMultiply(&d, interval.decimal, number.decimal));
  if (!error) error = qvevalDecimalWords(d) > 4 ? QVERR_OUT_OF_RANGE : 0;
  if (!error) qvevalSetDecimal(result, d);
  finish(context, result, error);
  qvevalCutInterval(result);
}

void qvexecDivideInterval(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr interval, number;
  if (!operands(context, node, &interval, &number, result)) return;
  if (qvdecIsZero(number.decimal)) {
    qvevalFail(context, result, QVERR_DIVISION_BY_ZERO);
    return;
  }
  QVDecimal d{};
  if (qvexecTypeCode(&interval) == QVTypeYearMonthInterval) {
    monthsResult(context, result, interval.ival, number.decimal, qvdecDivide);
    qvevalCutInterval(result);
    return;
  }
  int error = decimalStatusError(qvdecDivide(&d, interval.decimal, number.decimal));
  if (!error) error = qvdecLimitToMaxPrecision(&d) == 3 ? QVERR_OUT_OF_RANGE : 0;
  if (!error) qvevalSetDecimal(result, d);
  finish(context, result, error);
  qvevalCutInterval(result);
}

namespace {

constexpr int64_t kLongestBits = 0x7FFFFFFE;

bool bit(const uint8_t* bytes, int64_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; }

// A new bit string of count bits in the IL2 zone, the type's length set.
uint8_t* newBits(QVExecuteContext* context, QVExpr* result, int64_t count) {
  const auto bytes = static_cast<uint32_t>((count + 7) / 8);
  auto* out = static_cast<uint8_t*>(il2AllocWords(context, bytes / 8 + 1));
  std::memset(out, 0, bytes);
  result->typeWords[3] = static_cast<uint32_t>(count);
  result->bits = out;
  result->stored = out;
  result->length = bytes;
  return out;
}

void copyBits(uint8_t* to, int64_t at, const uint8_t* from, int64_t first, int64_t count) {
  for (int64_t i = 0; i < count; i++)
    if (bit(from, first + i)) to[(at + i) / 8] = static_cast<uint8_t>(to[(at + i) / 8] | (0x80 >> ((at + i) % 8)));
}

}  // namespace

void qvexecBitConcatenate(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr left, right;
  if (!operands(context, node, &left, &right, result)) return;
  const int64_t b1 = qvevalBitCount(&left);
  int64_t b2 = qvevalBitCount(&right);
  if (b1 + b2 > kLongestBits) {
    if (qvexecTypeCode(result) != QVTypeVarbit) {
      qvevalFail(context, result, QVERR_CHARACTER_TOO_LONG);
      return;
    }
    // Trailing 0 bits of the right may go; a 1 bit may not.
    while (b2 > 0 && b1 + b2 > kLongestBits && !bit(right.bits, b2 - 1)) b2--;
    if (b1 + b2 > kLongestBits) {
      qvevalFail(context, result, QVERR_STRING_TRUNCATED);
      return;
    }
  }
  if (context->exceptionCount) {
    result->isNull = 1;
    return;
  }
  uint8_t* out = newBits(context, result, b1 + b2);
  copyBits(out, 0, left.bits, 0, b1);
  copyBits(out, b1, right.bits, 0, b2);
}

// Positions start..start+length-1 that exist; a start of 0 or less keeps
// its place, so FROM 0 FOR 2 is the first bit only.
void qvexecBitSubstring(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr operand;
  int32_t s = 0, l = 0;
  bool hasLength = false;
  if (!qvevalSubstringOperands(context, node, &operand, &s, &l, &hasLength, result)) return;
  const int64_t count = qvevalBitCount(&operand);
  const int64_t end = hasLength ? int64_t{s} + l : (count + 1 > s ? count + 1 : s);
  result->isNull = 0;
  const int64_t first = s > 1 ? s : 1;
  const int64_t last = end < count + 1 ? end : count + 1;  // one past
  const int64_t n = last > first ? last - first : 0;
  uint8_t* out = newBits(context, result, n);
  copyBits(out, 0, operand.bits, first - 1, n);
}
