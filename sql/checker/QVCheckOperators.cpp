/*
 * Checks the operator expressions of a parsed SQL statement and builds typed IL2 nodes from them:
 * arithmetic, concatenation, CASE, CAST, EXTRACT, COLLATE, negation, SUM and AVG. An entry point
 * checks its operands through qviswCheckValueExpression, tests their type codes, derives a result
 * type and wraps the operands in a node of the matching kind. A type mismatch is reported on the
 * context and checking usually goes on with a plausible node, so one pass can report several
 * errors. Result types are either an operand's own type node or a fresh one; an operand's type is
 * copied before a slot of it changes. The context is the state the checks share: it counts errors
 * and takes the referenced objects that set functions register.
 */
#include "QVCheckOperators.h"

#include <algorithm>

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVCheckCondition.h"
#include "QVCheckExpression.h"
#include "QVCheckNames.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVParseExpressions.h"
#include "QVParseLiterals.h"
#include "QVParseNames.h"
#include "QVParseTableDefinitions.h"
#include "QVSessionErrors.h"

namespace {

// The domain slot of a cast node when the target is written as a data type. For a named target
// qviswDomainType is handed the variable that starts with this value.
constexpr int32_t kNoDomain = 0x7FFFFFFF;
// Cap on the precision computed for exact results, and the precision given to the DOUBLE types
// made here.
constexpr int32_t kMaxDigits = 38;

// Set-function codes of SUM and COUNT inside AVG.
enum : int32_t {
  kSetSum = 1,
  kSetCount = 2,
};

// EXTRACT's fields beyond SECOND.
enum : int32_t {
  kFieldTimezoneHour = 6,
  kFieldTimezoneMinute = 7,
  kFieldCircaFirst = 8,
  kFieldCircaSecond = 9,
};

// A missing type gets a code of its own rather than a crash, so the tests and switches below can
// run on operands whose type is null.
int codeOf(const IL2Atom* type) { return type ? il2TypeCode(type) : IL2MissingTypeCode; }
// Reads 0 from a missing type, which lets the std::max calls below take the other operand's value.
int32_t slot(const IL2Atom* type, int i) { return type ? il2SlotInt(type, i) : 0; }

// Unlike isExact further down, this counts a primary key as a number. qviswCastAllowed uses it for
// casts from an interval.
bool isExactOrKey(int code) {
  return code == QVTypePrimaryKey || code == QVTypeInteger || code == QVTypeSmallint || code == QVTypeNumeric ||
         code == QVTypeDecimal || code == QVTypeTinyint || code == QVTypeLongint;
}
bool isIntegerType(int code) {
  return code == QVTypeInteger || code == QVTypeSmallint || code == QVTypeTinyint || code == QVTypeLongint;
}
bool isApproximate(int code) { return code == QVTypeFloat || code == QVTypeReal || code == QVTypeDouble; }
bool isTime(int code) { return code == QVTypeTime || code == QVTypeTimeTZ; }
bool isTimestamp(int code) { return code == QVTypeTimestamp || code == QVTypeTimestampTZ; }
bool isTimeOrTimestamp(int code) { return isTime(code) || isTimestamp(code); }
// Two missing fields read as 0 and compare equal, so callers test for an interval code as well.
bool singleField(const IL2Atom* interval) {
  return slot(interval, IL2TypeSlotStartField) == slot(interval, IL2TypeSlotEndField);
}
int startField(const IL2Atom* interval) { return slot(interval, IL2TypeSlotStartField); }
int endField(const IL2Atom* interval) { return slot(interval, IL2TypeSlotEndField); }
// A day-time interval of days only, which a DATE takes.
bool isDayToDay(const IL2Atom* type) {
  return codeOf(type) == QVTypeDayTimeInterval && startField(type) == QVFieldDay && endField(type) == QVFieldDay;
}

// Arithmetic operands: the codes no arithmetic takes.
bool refusedInArithmetic(int code) {
  // Date, time and interval codes are let through on purpose: the callers send them to the
  // date-time rules right after this test.
  switch (code) {
    case QVTypePrimaryKey: case QVTypeBoolean: case QVTypeCharacter: case QVTypeVarchar: case QVTypeBit:
    case QVTypeVarbit: case QVTypeClob: case QVTypeBlob: case QVTypeCircaDate: case QVTypeAny:
      return true;
    default:
      return false;
  }
}

// Both operands after checking. l and r repeat the codes of leftType and rightType, so whoever
// changes a type here must change its code too.
struct Operands {
  IL2Atom* left;
  IL2Atom* right;
  IL2Atom* leftType;
  IL2Atom* rightType;
  int l;
  int r;
};

// An operand whose check failed has been reported: the operator adds no
// error of its own (down a chain of a thousand operators, one per level).
bool operandFailed(const QVExecuteContext* context, const Operands& o) {
  // A null operand alone isn't enough: an error or exception must already be counted. Otherwise
  // the operator carries on and makes its own report.
  return (!o.left || !o.right) && (context->errorCount > 0 || context->exceptionCount > 0);
}

// Operands sit in children 2 and 3 of the parse node. The left one is checked first, so its errors
// come before those of the right. Nested operators recurse through these calls.
Operands checkOperands(QVExecuteContext* context, IL1Atom* node) {
  Operands o{};
  o.left = qviswCheckValueExpression(context, il1Child(node, 2));
  o.right = qviswCheckValueExpression(context, il1Child(node, 3));
  o.leftType = qviswExpressionType(context, o.left);
  o.rightType = qviswExpressionType(context, o.right);
  o.l = codeOf(o.leftType);
  o.r = codeOf(o.rightType);
  return o;
}

// + and - between numbers: one operand's type.
IL2Atom* additiveType(const Operands& o) {
  // Picks the wider type and allocates nothing. SMALLINT + INTEGER gives the INTEGER operand's
  // type, FLOAT + REAL the REAL one. No digit is added for a carry; exactSumType does that for
  // NUMERIC and DECIMAL.
  const int l = o.l, r = o.r;
  switch (l) {
    case QVTypeInteger: return r == QVTypeSmallint || r == QVTypeTinyint ? o.leftType : o.rightType;
    case QVTypeSmallint: return r == QVTypeTinyint ? o.leftType : o.rightType;
    case QVTypeTinyint: return o.rightType;
    case QVTypeFloat: return r == QVTypeReal || r == QVTypeDouble ? o.rightType : o.leftType;
    case QVTypeReal: return r == QVTypeDouble ? o.rightType : o.leftType;
    // qviswCheckAdditive sends exact pairs with a NUMERIC or DECIMAL to exactSumType, so from
    // there these two cases see only a partner that isn't exact. qviswCheckModulo can still arrive
    // with other pairs after reporting them.
    case QVTypeNumeric:
      return isApproximate(r) || r == QVTypeDecimal ? o.rightType : o.leftType;
    case QVTypeDecimal: return isApproximate(r) ? o.rightType : o.leftType;
    default: return o.leftType;
  }
}

// The sum's or difference's value keeps the seconds' fraction of either
// operand, so its type declares the finer of the two fractions. Its
// leading field is the operand's that starts first, with that operand's
// leading precision (the larger of the two when both start there).
IL2Atom* widenedInterval(QVExecuteContext* context, const IL2Atom* left, const IL2Atom* right) {
  // Works on a copy, since the right type still belongs to its operand. Field codes grow from
  // larger to smaller units, so the minimum start and maximum end span both. Example: DAY with
  // leading precision 3 and SECOND with precision 2 and fraction 6 give DAY TO SECOND, leading
  // precision 3, fraction 6.
  IL2Atom* type = il2CopyNode(context, right);
  const int32_t leftLeading = slot(left, IL2TypeSlotLeadingPrecision);
  const int32_t rightLeading = slot(right, IL2TypeSlotLeadingPrecision);
  il2SetSlot(type, IL2TypeSlotLeadingPrecision,
             startField(left) < startField(right)   ? leftLeading
             : startField(right) < startField(left) ? rightLeading
                                                    : std::max(leftLeading, rightLeading));
  il2SetSlot(type, IL2TypeSlotStartField, std::min(startField(left), startField(right)));
  il2SetSlot(type, IL2TypeSlotEndField, std::max(endField(left), endField(right)));
  // Only a day-time interval can end in seconds, so a year-month result keeps the slot as copied.
  if (codeOf(type) == QVTypeDayTimeInterval)
    il2SetSlot(type, IL2TypeSlotIntervalFraction,
               std::max(slot(left, IL2TypeSlotIntervalFraction), slot(right, IL2TypeSlotIntervalFraction)));
  return type;
}

// The difference of two times or timestamps: seconds with at least the
// fraction digits of either operand.
IL2Atom* secondsInterval(QVExecuteContext* context, const IL2Atom* left, const IL2Atom* right) {
  // Six digits is the floor: fractions 0 and 3 give 6, while 0 and 9 give 9.
  const int32_t fraction = std::max({6, slot(left, IL2TypeSlotFraction), slot(right, IL2TypeSlotFraction)});
  return qviswMakeType(context, QVTypeDayTimeInterval, 0, QVFieldSecond, QVFieldSecond, fraction);
}

// A time or timestamp moved by an interval of seconds holds the interval's
// fraction too: its type declares the finer of the two fractions.
IL2Atom* movedDateTime(QVExecuteContext* context, IL2Atom* dateTime, const IL2Atom* interval) {
  // An interval that ends before SECOND, or a year-month one, can't add a fraction, so the
  // operand's own type node is returned unchanged.
  if (codeOf(interval) != QVTypeDayTimeInterval || endField(interval) != QVFieldSecond) return dateTime;
  const int32_t fraction = slot(interval, IL2TypeSlotIntervalFraction);
  if (fraction <= slot(dateTime, IL2TypeSlotFraction)) return dateTime;
  // Reached when the interval is finer, as when TIMESTAMP(0) moves by seconds with 3 fraction
  // digits and becomes TIMESTAMP(3). The copy leaves the operand's declared type alone.
  IL2Atom* type = il2CopyNode(context, dateTime);
  il2SetSlot(type, IL2TypeSlotFraction, fraction);
  return type;
}

// Finds the node kind for a sum with a date, time or interval in it. Whichever way the sum is
// written, the node holds the date or time first and the interval second; rightFirst marks the
// pairs to be turned round. kind stays 0 when no pair matches, so no kind used here may have the
// value 0.
IL2Atom* dateTimeAddition(QVExecuteContext* context, const Operands& o) {
  const int l = o.l, r = o.r;
  int kind = 0;
  bool rightFirst = false;
  IL2Atom* type = nullptr;
  // A DATE has no time of day, so of the day-time intervals it takes DAY alone. DATE plus DAY TO
  // HOUR matches no branch and is reported.
  if (l == QVTypeDate && (r == QVTypeYearMonthInterval || isDayToDay(o.rightType))) {
    kind = IL2KindDatePlusInterval;
    type = o.leftType;
  } else if (isTime(l) && r == QVTypeDayTimeInterval && startField(o.rightType) != QVFieldDay) {
    // A time takes day-time intervals that start below DAY, such as HOUR TO SECOND. One that
    // starts at DAY is refused even if it also has hours.
    kind = IL2KindTimePlusInterval;
    type = movedDateTime(context, o.leftType, o.rightType);
  } else if (isTimestamp(l) && qvtypeIsInterval(r)) {
    kind = IL2KindTimestampPlusInterval;
    type = movedDateTime(context, o.leftType, o.rightType);
  } else if (l == QVTypeYearMonthInterval && r == QVTypeDate) {
    kind = IL2KindDatePlusInterval;
    rightFirst = true;
    type = o.rightType;
  } else if (l == QVTypeYearMonthInterval && r == QVTypeYearMonthInterval) {
    kind = IL2KindYearMonthIntervalSum;
    // Two intervals are turned round as well; addition gives the same value in either order.
    rightFirst = true;
    type = widenedInterval(context, o.leftType, o.rightType);
  } else if (isDayToDay(o.leftType) && r == QVTypeDate) {
    kind = IL2KindDatePlusInterval;
    rightFirst = true;
    type = o.rightType;
  } else if (l == QVTypeDayTimeInterval && startField(o.leftType) != QVFieldDay && isTime(r)) {
    kind = IL2KindTimePlusInterval;
    rightFirst = true;
    type = movedDateTime(context, o.rightType, o.leftType);
  } else if (l == QVTypeDayTimeInterval && r == QVTypeDayTimeInterval) {
    kind = IL2KindDayTimeIntervalSum;
    rightFirst = true;
    type = widenedInterval(context, o.leftType, o.rightType);
  } else if (qvtypeIsInterval(l) && isTimestamp(r)) {
    kind = IL2KindTimestampPlusInterval;
    rightFirst = true;
    type = movedDateTime(context, o.rightType, o.leftType);
  }
  // The plain Add node keeps both operands and the left type, so the expression around it can
  // still be checked after the report.
  if (!kind) {
    qvsesSemanticError(context, QVERR_DATETIME_OPERANDS, nullptr);
    return il2Make3(context, IL2KindAdd, o.leftType, o.left, o.right);
  }
  return rightFirst ? il2Make3(context, kind, type, o.right, o.left) : il2Make3(context, kind, type, o.left, o.right);
}

// The counterpart of dateTimeAddition, but operands are never turned round, because the order
// changes the value. An interval on the left therefore only pairs with an interval of its own
// class; an interval less a date is reported.
IL2Atom* dateTimeSubtraction(QVExecuteContext* context, const Operands& o) {
  const int l = o.l, r = o.r;
  int kind = 0;
  IL2Atom* type = nullptr;
  // The result has DAY as both start and end field, the form isDayToDay accepts, so the difference
  // of two dates can be added to a date again.
  if (l == QVTypeDate && r == QVTypeDate) {
    kind = IL2KindDateMinus;
    type = qviswMakeType(context, QVTypeDayTimeInterval, 0, QVFieldDay, QVFieldDay, 0);
  } else if (l == QVTypeDate && (r == QVTypeYearMonthInterval || isDayToDay(o.rightType))) {
    // The same kind serves DATE less DATE and DATE less interval. The result type tells them
    // apart: an interval above, a DATE here.
    kind = IL2KindDateMinus;
    type = o.leftType;
  } else if (isTime(l) && r == l) {
    // Both codes must be equal, so a time with a time zone can't be subtracted from one without.
    // The timestamp branch below has the same rule.
    kind = IL2KindTimeMinus;
    type = secondsInterval(context, o.leftType, o.rightType);
  } else if (isTime(l) && r == QVTypeDayTimeInterval && startField(o.rightType) != QVFieldDay) {
    kind = IL2KindTimeMinus;
    type = movedDateTime(context, o.leftType, o.rightType);
  } else if (isTimestamp(l) && r == l) {
    kind = IL2KindTimestampMinus;
    type = secondsInterval(context, o.leftType, o.rightType);
  } else if (isTimestamp(l) && qvtypeIsInterval(r)) {
    kind = IL2KindTimestampMinus;
    type = movedDateTime(context, o.leftType, o.rightType);
  } else if (l == QVTypeDayTimeInterval && r == QVTypeDayTimeInterval) {
    // Spans the fields of both, as a sum does: a DAY less a SECOND has hours.
    kind = IL2KindDayTimeIntervalDifference;
    type = widenedInterval(context, o.leftType, o.rightType);
  } else if (l == QVTypeYearMonthInterval && r == QVTypeYearMonthInterval) {
    kind = IL2KindYearMonthIntervalDifference;
    type = widenedInterval(context, o.leftType, o.rightType);
  }
  if (!kind) {
    qvsesSemanticError(context, QVERR_DATETIME_OPERANDS, nullptr);
    return il2Make3(context, IL2KindSubtract, o.leftType, o.left, o.right);
  }
  return il2Make3(context, kind, type, o.left, o.right);
}

// Tests both sides without stopping at the first, so one bad expression can yield a left and a
// right error. On false the callers skip type derivation and return a node with the left type.
bool checkArithmeticOperands(QVExecuteContext* context, const Operands& o) {
  bool ok = true;
  if (refusedInArithmetic(o.l)) {
    qvsesSemanticError(context, QVERR_LEFT_OPERAND, nullptr);
    ok = false;
  }
  if (refusedInArithmetic(o.r)) {
    qvsesSemanticError(context, QVERR_RIGHT_OPERAND, nullptr);
    ok = false;
  }
  return ok;
}

// Decimal digits and scale of an operand of * and /.
int32_t digitsOf(const IL2Atom* type) {
  // Used for products and quotients only. LONGINT counts as 21 digits here but as 19 in
  // integerDigits, so the two functions can't replace each other.
  switch (codeOf(type)) {
    case QVTypeInteger: return 10;
    case QVTypeSmallint: return 5;
    case QVTypeTinyint: return 3;
    case QVTypeLongint: return 21;
    case QVTypeFloat: case QVTypeNumeric: case QVTypeDecimal: return slot(type, IL2TypeSlotPrecision);
    case QVTypeReal: return 19;
    default: return kMaxDigits;
  }
}
// Gives -1 for a type without a decimal scale. commonExact and exactSumType raise that to 0 before
// they use it.
int32_t scaleOf(const IL2Atom* type) {
  const int code = codeOf(type);
  if (isIntegerType(code)) return 0;
  if (code == QVTypeNumeric || code == QVTypeDecimal) return slot(type, IL2TypeSlotScale);
  return -1;
}

// Smallest of SMALLINT, INTEGER and LONGINT for a digit count; TINYINT is never chosen. TINYINT *
// TINYINT has 3 + 3 = 6 digits and becomes INTEGER, SMALLINT * INTEGER has 15 and becomes LONGINT.
IL2Atom* integerTypeFor(QVExecuteContext* context, int32_t digits) {
  if (digits <= 5) return qviswNumericType(context, QVTypeSmallint, 15, 0);
  if (digits <= 10) return qviswNumericType(context, QVTypeInteger, 31, 0);
  return qviswNumericType(context, QVTypeLongint, 63, 0);
}

// Needs at least one approximate operand, which multiplicativeType has tested. Between two of them
// the order is FLOAT, REAL, DOUBLE and the later wins; an exact operand gives way to the
// approximate one.
IL2Atom* approximateProductType(const Operands& o) {
  switch (o.l) {
    case QVTypeFloat: return o.r == QVTypeReal || o.r == QVTypeDouble ? o.rightType : o.leftType;
    case QVTypeReal: return o.r == QVTypeDouble ? o.rightType : o.leftType;
    case QVTypeDouble: return o.leftType;
    default:
      return o.rightType;  // the right operand is the approximate one
  }
}

// Handles plain numbers only; date-time operands have gone to dateTimeProduct before this. One
// approximate operand makes the whole result approximate, whatever the digits of the other.
IL2Atom* multiplicativeType(QVExecuteContext* context, const Operands& o, bool times) {
  if (isApproximate(o.l) || isApproximate(o.r)) return approximateProductType(o);
  const int32_t lp = digitsOf(o.leftType), rp = digitsOf(o.rightType);
  const int32_t ls = scaleOf(o.leftType), rs = scaleOf(o.rightType);
  const int32_t t = ls + rs;
  // Integers give an integer type; a DECIMAL of scale 0 (a SUM, a CAST)
  // stays one, since its digits may be past LONGINT's.
  const bool integers = isIntegerType(o.l) && isIntegerType(o.r);
  if (times) {
    // A product can need the digits and the scales of both factors: NUMERIC(10,2) * NUMERIC(5,3)
    // gives DECIMAL(15,5). Past 38 digits the precision is cut to 38. (30,10) * (20,5) keeps its
    // scale 15, but (30,20) * (20,20) would need scale 40, so it falls back to the larger scale,
    // 20.
    const int32_t p = lp + rp;
    if (integers) return integerTypeFor(context, p);
    if (p > kMaxDigits || p < t) return qviswNumericType(context, QVTypeDecimal, kMaxDigits, t > kMaxDigits ? std::max(ls, rs) : t);
    return qviswNumericType(context, QVTypeDecimal, p, t);
  }
  // An integer quotient has no more digits than its dividend, so the divisor's type doesn't count:
  // INTEGER / SMALLINT stays INTEGER.
  if (integers) return integerTypeFor(context, lp);
  // Takes the larger precision and the larger scale independently: NUMERIC(10,2) / NUMERIC(5,4)
  // gives DECIMAL(10,4).
  return qviswNumericType(context, QVTypeDecimal, std::max(lp, rp), std::max(ls, rs));
}

// An interval can be multiplied by a number in either order and divided by a number; other pairs
// are reported. The result keeps the interval operand's type as it is, without widening its
// leading precision.
IL2Atom* dateTimeProduct(QVExecuteContext* context, const Operands& o, bool times) {
  const bool leftInterval = qvtypeIsInterval(o.l), rightInterval = qvtypeIsInterval(o.r);
  const bool leftNumber = qvtypeIsNumeric(o.l), rightNumber = qvtypeIsNumeric(o.r);
  if (!times) {
    if (leftInterval && rightNumber) return il2Make3(context, IL2KindIntervalDivide, o.leftType, o.left, o.right);
    qvsesSemanticError(context, QVERR_INTERVAL_OPERANDS, nullptr);
    return il2Make3(context, IL2KindDivide, o.leftType, o.left, o.right);
  }
  if (leftInterval && rightNumber) return il2Make3(context, IL2KindIntervalMultiply, o.leftType, o.left, o.right);
  // Number times interval is stored with the interval first, so a multiply node has one layout for
  // both spellings.
  if (leftNumber && rightInterval) return il2Make3(context, IL2KindIntervalMultiply, o.rightType, o.right, o.left);
  // Here the left operand is a date, time or timestamp. The other failures, such as interval times
  // interval or number times date, take the other error code.
  if (qvtypeIsDateTime(o.l) && !leftInterval) {
    qvsesSemanticError(context, QVERR_INTERVAL_OPERANDS, nullptr);
  } else {
    qvsesSemanticError(context, QVERR_DATETIME_OPERANDS, nullptr);
  }
  return il2Make3(context, IL2KindMultiply, o.leftType, o.left, o.right);
}

// Result types of the CASE forms: the first typed result, joined with each
// later one; every result NULL gives none.
struct CaseType {
  // Stays null until a result with a type arrives, and is still null at the end when there was
  // none.
  IL2Atom* type = nullptr;
  // Callers add results in written order with ELSE last. The order matters, because
  // qviswCommonType can depend on which type comes first.
  void add(QVExecuteContext* context, IL2Atom* result) {
    if (!result || il2Kind(result) == IL2KindNull) return;
    IL2Atom* resultType = qviswExpressionType(context, result);
    if (!type) {
      type = resultType;
      return;
    }
    // qviswCommonType reports no mismatch itself and often just returns its first argument, so
    // comparability has to be tested first. After a mismatch the type so far is kept and later
    // results are compared with that.
    if (!qviswTypesComparable(context, type, resultType))
      qvsesSemanticError(context, QVERR_NOT_COMPARABLE, nullptr);
    else
      type = qviswCommonType(context, type, resultType);
  }
};

}  // namespace

// The cast table, one case per source code. sourceType is read only for interval sources, to see
// their fields, and targetType supplies the target code and, for interval targets, the fields.
bool qviswCastAllowed(int source, const IL2Atom* sourceType, const IL2Atom* targetType) {
  const int target = codeOf(targetType);
  // The range test relies on the numeric order of the type codes. A code added between
  // QVTypeInteger and QVTypeVarchar would become a permitted target for numbers, so check this
  // when the codes change.
  auto numericTarget = [&] {
    return target == QVTypePrimaryKey || (target >= QVTypeInteger && target <= QVTypeVarchar) ||
           target == QVTypeBlob || target == QVTypeTinyint || target == QVTypeLongint || target == QVTypeAny;
  };
  switch (source) {
    case QVTypePrimaryKey: case QVTypeInteger: case QVTypeSmallint: case QVTypeNumeric: case QVTypeDecimal:
    case QVTypeTinyint: case QVTypeLongint:
      // A number can stand for one field only: casting it to INTERVAL DAY is allowed, to DAY TO
      // HOUR not, since nothing says how it would be split.
      return numericTarget() || (qvtypeIsInterval(target) && singleField(targetType));
    case QVTypeBoolean:
      return target == QVTypeBoolean || target == QVTypeAny;
    case QVTypeFloat: case QVTypeReal: case QVTypeDouble:
      return numericTarget();
    case QVTypeCharacter: case QVTypeVarchar:
      // Text may be cast to any target type. Whether a given string really converts depends on its
      // value, which isn't known here.
      return true;
    case QVTypeBit: case QVTypeVarbit:
      // Another range over the code order, from QVTypeCharacter to QVTypeVarbit.
      return (target >= QVTypeCharacter && target <= QVTypeVarbit) || target == QVTypeBlob || target == QVTypeAny;
    case QVTypeDate:
      return target == QVTypeCharacter || target == QVTypeVarchar || target == QVTypeDate || isTimestamp(target) ||
             target == QVTypeBlob || target == QVTypeLongint || target == QVTypeCircaDate || target == QVTypeAny;
    case QVTypeTime: case QVTypeTimeTZ:
      // A time can become a timestamp but not a DATE, just as a DATE can't become a time. A
      // timestamp, below, converts to either.
      return target == QVTypeCharacter || target == QVTypeVarchar || isTimeOrTimestamp(target) ||
             target == QVTypeBlob || target == QVTypeLongint || target == QVTypeAny;
    case QVTypeTimestamp: case QVTypeTimestampTZ:
      return target == QVTypeCharacter || target == QVTypeVarchar || target == QVTypeDate ||
             isTimeOrTimestamp(target) || target == QVTypeBlob || target == QVTypeLongint || target == QVTypeAny;
    case QVTypeYearMonthInterval: case QVTypeDayTimeInterval:
      // target == source keeps the two interval classes apart: year-month never casts to day-time.
      // The number rule mirrors the one above, with the single field now required of the source.
      return target == QVTypeCharacter || target == QVTypeVarchar || target == source || target == QVTypeBlob ||
             target == QVTypeAny || (isExactOrKey(target) && singleField(sourceType));
    case QVTypeClob:
      return target == QVTypeCharacter || target == QVTypeVarchar || target == QVTypeClob || target == QVTypeAny;
    case QVTypeBlob:
      return target == QVTypeClob || target == QVTypeBlob || target == QVTypeAny;
    case QVTypeCircaDate:
      return target == QVTypeCharacter || target == QVTypeVarchar || target == QVTypeCircaDate ||
             target == QVTypeAny;
    default:
      return target == source;
  }
}

// The operator to use once the two sides of a comparison are exchanged: a < b becomes b > a. This
// isn't negation, which would turn < into >=. Codes not listed come back as IL2OpEqual, so pass
// comparison operators only.
int qviswSwappedComparison(int op) {
  switch (op) {
    case IL2OpLess: return IL2OpGreater;
    case IL2OpGreater: return IL2OpLess;
    case IL2OpLessOrEqual: return IL2OpGreaterOrEqual;
    case IL2OpGreaterOrEqual: return IL2OpLessOrEqual;
    case IL2OpNotEqual: return IL2OpNotEqual;
    default: return IL2OpEqual;
  }
}

namespace {

// Leaves out the primary key, so qviswCommonType and qviswCheckAdditive don't send a key type
// through the precision arithmetic below.
bool isExact(int code) {
  return code == QVTypeInteger || code == QVTypeSmallint || code == QVTypeTinyint || code == QVTypeLongint ||
         code == QVTypeNumeric || code == QVTypeDecimal;
}

// Digits a type holds before the point.
int32_t integerDigits(const IL2Atom* type) {
  // NUMERIC(12,3) gives 12 - 3 = 9. The floor of 0 covers a scale larger than the precision.
  switch (codeOf(type)) {
    case QVTypeTinyint: return 3;
    case QVTypeSmallint: return 5;
    case QVTypeInteger: return 10;
    case QVTypeLongint: return 19;
    default: return std::max(0, slot(type, 2) - slot(type, 4));
  }
}

// NUMERIC unless an operand is DECIMAL or the digits are more than a
// NUMERIC holds (a LONGINT and a NUMERIC(12,3) need 22).
int exactCode(const IL2Atom* a, const IL2Atom* b, int32_t precision) {
  if (codeOf(a) == QVTypeDecimal || codeOf(b) == QVTypeDecimal) return QVTypeDecimal;
  return precision > int32_t{QVPARSE_MAX_PRECISION} ? QVTypeDecimal : QVTypeNumeric;
}

// NUMERIC or DECIMAL with an exact type, in either order: the larger scale
// and the larger integer part, within 38 digits.
IL2Atom* commonExact(QVExecuteContext* context, IL2Atom* a, IL2Atom* b) {
  const int32_t scale = std::max(0, std::max(scaleOf(a), scaleOf(b)));
  // LONGINT with NUMERIC(12,3) gives max(19, 9) + 3 = 22 digits, scale 3. At the cap the fraction
  // wins over the integer part: DECIMAL(38,0) with DECIMAL(38,10) would need 48, so it becomes
  // DECIMAL(38,10) with 28 digits before the point.
  const int32_t precision = std::min(kMaxDigits, std::max(integerDigits(a), integerDigits(b)) + scale);
  const int code = exactCode(a, b, precision);
  // Reuses an operand's type node when it already has the wanted code, precision and scale, the
  // first operand's by preference.
  for (IL2Atom* t : {a, b})
    if (codeOf(t) == code && slot(t, 2) == precision && scaleOf(t) == scale) return t;
  return qviswNumericType(context, code, precision, std::min(scale, precision));
}

// + and - with a NUMERIC or DECIMAL operand: the larger scale and a digit
// more than the larger integer part, within 38 digits. Either operand's own
// type would cut the fraction of the other, or refuse the carry, wherever the
// value is stored in its type (a sort, DISTINCT, a derived table).
IL2Atom* exactSumType(QVExecuteContext* context, IL2Atom* a, IL2Atom* b) {
  const int32_t scale = std::max(0, std::max(scaleOf(a), scaleOf(b)));
  // The extra digit takes the carry. NUMERIC(5,2) + NUMERIC(4,3) gets max(3, 1) + 1 + 3 = 7 digits
  // with scale 3, enough for 999.99 + 9.999 = 1009.989.
  const int32_t precision = std::min(kMaxDigits, std::max(integerDigits(a), integerDigits(b)) + 1 + scale);
  const int code = exactCode(a, b, precision);
  return qviswNumericType(context, code, precision, std::min(scale, precision));
}

}  // namespace

// The one type that two comparable types are joined to, as for the results of a CASE. It reports
// nothing, so callers test comparability beforehand. The answer may be a or b itself, which a
// caller must not modify, or a new node.
IL2Atom* qviswCommonType(QVExecuteContext* context, IL2Atom* a, IL2Atom* b) {
  const int x = codeOf(a), y = codeOf(b);
  // Needs both types exact and at least one of them NUMERIC or DECIMAL. Two integer types go on to
  // the switch, which picks the wider of them without computing digits.
  if ((x == QVTypeNumeric || x == QVTypeDecimal || y == QVTypeNumeric || y == QVTypeDecimal) && isExact(x) &&
      isExact(y))
    return commonExact(context, a, b);
  switch (x) {
    case QVTypePrimaryKey: case QVTypeInteger:
      return y == x || y == QVTypeSmallint || y == QVTypeTinyint ? a : b;
    case QVTypeSmallint:
      return y == QVTypeSmallint || y == QVTypeTinyint ? a : b;
    case QVTypeTinyint:
      return y == QVTypeTinyint ? a : b;
    case QVTypeFloat:
      // Between two FLOATs the larger precision wins, and a tie keeps the first.
      if ((y == QVTypeFloat && slot(b, 2) > slot(a, 2)) || y == QVTypeReal || y == QVTypeDouble) return b;
      return y == QVTypeNumeric || y == QVTypeDecimal ? qviswNumericType(context, QVTypeDouble, kMaxDigits, 0) : a;
    case QVTypeReal:
      if (y == QVTypeDouble) return b;
      return y == QVTypeNumeric || y == QVTypeDecimal ? qviswNumericType(context, QVTypeDouble, kMaxDigits, 0) : a;
    case QVTypeDouble:
      return y == QVTypeNumeric || y == QVTypeDecimal ? qviswNumericType(context, QVTypeDouble, kMaxDigits, 0) : a;
    case QVTypeNumeric: case QVTypeDecimal:
      return a;
    case QVTypeCharacter: case QVTypeVarchar: {
      if (!qvtypeIsCharacter(y)) return a;
      // CHARACTER(3) with VARCHAR(10) becomes VARCHAR(10): varying if either one is, and as long
      // as the longer. It is built on a copy so that neither operand's type changes.
      IL2Atom* type = il2CopyNode(context, a);
      il2SetSlot(type, IL2TypeSlotCode, x == QVTypeVarchar || y == QVTypeVarchar ? QVTypeVarchar : QVTypeCharacter);
      il2SetSlot(type, IL2TypeSlotPrecision, std::max(slot(a, 2), slot(b, 2)));
      // Passed by address, so qviswDyadicCollation can replace the first operand's value; it must
      // be read again only after that call.
      int32_t coercibility = slot(a, IL2TypeSlotCoercibility);
      IL2Atom* collation = qviswDyadicCollation(context, a, b, &coercibility);
      // In a character type the scale slot holds the collation node, so it must never be read as a
      // number of digits.
      il2SetSlot(type, IL2TypeSlotScale, collation);
      il2SetSlot(type, IL2TypeSlotCoercibility, coercibility);
      return type;
    }
    case QVTypeBit: case QVTypeVarbit: {
      if (x == QVTypeBit && y != QVTypeVarbit) return a;
      return qviswMakeType(context, QVTypeVarbit, std::max(slot(a, 2), slot(b, 2)), 0, 0, 0);
    }
    case QVTypeTime: case QVTypeTimeTZ: case QVTypeTimestamp: case QVTypeTimestampTZ:
      // Every operand's seconds fit: the finer fraction.
      return y == x && slot(b, IL2TypeSlotFraction) > slot(a, IL2TypeSlotFraction) ? b : a;
    case QVTypeDayTimeInterval:
      if (y != QVTypeDayTimeInterval) return a;
      // Spans the fields of both: DAY TO HOUR with MINUTE TO SECOND gives DAY TO SECOND, with the
      // finer fraction.
      return qviswMakeType(context, QVTypeDayTimeInterval, 0, std::min(slot(a, 3), slot(b, 3)),
                           std::max(slot(a, 4), slot(b, 4)), std::max(slot(a, 5), slot(b, 5)));
    default:
      return a;
  }
}

// The target is either a qualified name, looked up as a domain, or a written data type. A refused
// cast is reported but still yields a cast node with the target type.
IL2Atom* qviswCheckCast(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* operand = qviswCheckValueExpression(context, il1Child(node, 2));
  IL1Atom* target = il1Child(node, 3);
  IL2Atom* targetType = nullptr;
  int32_t domain = kNoDomain;
  if (il1Kind(target) == QVNODE_QUALIFIED_NAME) {
    targetType = qviswDomainType(context, target, &domain);
    // Without a domain type the operand's own type takes its place, so the node built below
    // doesn't lose its type.
    if (!targetType) targetType = qviswExpressionType(context, operand);
  } else {
    targetType = qviswDataTypeFromSQL(context, target);
  }
  // A NULL literal has no useful type of its own, so it is checked as a cast of the target type to
  // itself.
  IL2Atom* sourceType = il2Kind(operand) == IL2KindNull ? targetType : qviswExpressionType(context, operand);
  if (!qviswCastAllowed(codeOf(sourceType), sourceType, targetType)) qvsesSemanticError(context, QVERR_CAST, nullptr);
  return il2Make3(context, IL2KindCast, targetType, domain, operand);
}

IL2Atom* qviswCheckConcatenation(QVExecuteContext* context, IL1Atom* node) {
  const Operands o = checkOperands(context, node);
  if (operandFailed(context, o)) return nullptr;
  // Added in 64 bits: two lengths of 2000000000 make 4000000000, which a 32-bit sum can't hold.
  // Only after the cap is the length narrowed again.
  const int64_t sum = int64_t(slot(o.leftType, 2)) + int64_t(slot(o.rightType, 2));
  const int32_t length = int32_t(std::min<int64_t>(sum, QVCHECK_MAX_CONCATENATION));
  if (qvtypeIsCharacter(o.l) && qvtypeIsCharacter(o.r)) {
    int32_t coercibility = slot(o.leftType, IL2TypeSlotCoercibility);
    IL2Atom* collation = qviswDyadicCollation(context, o.leftType, o.rightType, &coercibility);
    if (!qviswSameCharacterSet(context, o.leftType, o.rightType))
      qvsesSemanticError(context, QVERR_CONCATENATION, nullptr);
    IL2Atom* type = il2CopyNode(context, o.leftType);
    // CHARACTER(3) || VARCHAR(5) becomes VARCHAR(8), or shorter if the cap applies.
    il2SetSlot(type, IL2TypeSlotCode, o.l == QVTypeVarchar || o.r == QVTypeVarchar ? QVTypeVarchar : QVTypeCharacter);
    il2SetSlot(type, IL2TypeSlotPrecision, length);
    il2SetSlot(type, IL2TypeSlotScale, collation);
    il2SetSlot(type, IL2TypeSlotCoercibility, coercibility);
    return il2Make3(context, IL2KindConcatenation, type, o.left, o.right);
  }
  const bool leftBits = o.l == QVTypeBit || o.l == QVTypeVarbit;
  const bool rightBits = o.r == QVTypeBit || o.r == QVTypeVarbit;
  // One bit operand is enough to choose this branch; a partner that doesn't fit is then caught by
  // the comparability test.
  if (leftBits || rightBits) {
    if (!qviswTypesComparable(context, o.leftType, o.rightType))
      qvsesSemanticError(context, QVERR_CONCATENATION, nullptr);
    IL2Atom* type = il2CopyNode(context, o.leftType);
    // The left type may be missing when only the right operand is a bit string. The node is then
    // built without a type.
    if (type) {
      il2SetSlot(type, IL2TypeSlotCode, o.l == QVTypeVarbit || o.r == QVTypeVarbit ? QVTypeVarbit : QVTypeBit);
      il2SetSlot(type, IL2TypeSlotPrecision, length);
    }
    return il2Make3(context, IL2KindBitConcatenation, type, o.left, o.right);
  }
  qvsesSemanticError(context, QVERR_CONCATENATION, nullptr);
  return il2Make3(context, IL2KindConcatenation, o.leftType, o.left, o.right);
}

// ELSE is checked before the WHEN arms, so its errors are reported first, yet its type is added
// last so that the results join in written order.
IL2Atom* qviswCheckSearchedCase(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* otherwise = qviswCheckValueExpression(context, il1Child(node, 3));
  IL1Atom* whens = il1Child(node, 2);
  IL2Atom* list = il2MakeList(context, il1ListLength(whens));
  CaseType type;
  int i = 0;
  for (IL1Atom* cell = whens; cell; cell = il1ListNext(cell), i++) {
    IL1Atom* when = il1ListItem(cell);
    IL2Atom* condition = when ? qviswCheckSearchCondition(context, il1Child(when, 1)) : nullptr;
    if (codeOf(qviswExpressionType(context, condition)) != QVTypeBoolean)
      qvsesSemanticError(context, QVERR_NOT_BOOLEAN, nullptr);
    IL2Atom* result = when ? qviswCheckValueExpression(context, il1Child(when, 2)) : nullptr;
    type.add(context, result);
    // Each cell fills its own place, even when its condition or result failed, so the list has no
    // gaps and the arms keep their order.
    il2SetListItem(list, i, il2Make2(context, IL2KindWhen, condition, result));
  }
  type.add(context, otherwise);
  return il2Make3(context, IL2KindCase, type.type, list, otherwise);
}

// Like the searched form, but the operand is checked once and every WHEN value is compared with
// its type instead of being tested for BOOLEAN.
IL2Atom* qviswCheckSimpleCase(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* operand = qviswCheckValueExpression(context, il1Child(node, 2));
  IL2Atom* operandType = qviswExpressionType(context, operand);
  IL2Atom* otherwise = qviswCheckValueExpression(context, il1Child(node, 4));
  IL1Atom* whens = il1Child(node, 3);
  IL2Atom* list = il2MakeList(context, il1ListLength(whens));
  CaseType type;
  int i = 0;
  for (IL1Atom* cell = whens; cell; cell = il1ListNext(cell), i++) {
    IL1Atom* when = il1ListItem(cell);
    IL2Atom* value = when ? qviswCheckValueExpression(context, il1Child(when, 1)) : nullptr;
    // A value whose check failed or a literal NULL has no type worth comparing and is passed over.
    if (value && il2Kind(value) != IL2KindNull &&
        !qviswTypesComparable(context, operandType, qviswExpressionType(context, value)))
      qvsesSemanticError(context, QVERR_NOT_COMPARABLE, nullptr);
    IL2Atom* result = when ? qviswCheckValueExpression(context, il1Child(when, 2)) : nullptr;
    type.add(context, result);
    il2SetListItem(list, i, il2Make2(context, IL2KindWhen, value, result));
  }
  type.add(context, otherwise);
  // The node carries two types because they are independent: CASE n WHEN 1 THEN 'a' END has a
  // numeric operand and a character result.
  return il2Make5(context, IL2KindSimpleCase, type.type, operandType, operand, list, otherwise);
}

// First decides whether the operand's type contains the field, then derives the result type from
// the field. An interval holds only the fields between its start and end, so each interval test
// looks at one or both ends.
IL2Atom* qviswCheckExtract(QVExecuteContext* context, IL1Atom* node) {
  const int32_t field = il1SlotValue(node, 2);
  IL2Atom* operand = qviswCheckValueExpression(context, il1Child(node, 3));
  IL2Atom* type = qviswExpressionType(context, operand);
  const int code = codeOf(type);
  const bool dateOrTimestamp = code == QVTypeDate || isTimestamp(code);
  bool allowed = false;
  switch (field) {
    case QVFieldYear:
      allowed = dateOrTimestamp || (code == QVTypeYearMonthInterval && startField(type) == QVFieldYear);
      break;
    case QVFieldMonth:
      // INTERVAL YEAR TO MONTH and INTERVAL MONTH both end in MONTH and pass; INTERVAL YEAR
      // doesn't.
      allowed = dateOrTimestamp || (code == QVTypeYearMonthInterval && endField(type) == QVFieldMonth);
      break;
    case QVFieldDay:
      allowed = dateOrTimestamp || (code == QVTypeDayTimeInterval && startField(type) == QVFieldDay);
      break;
    case QVFieldHour: case QVFieldMinute:
      // The field must lie within the interval: HOUR can be taken from DAY TO MINUTE, but MINUTE
      // not from DAY TO HOUR.
      allowed = isTimeOrTimestamp(code) ||
                (code == QVTypeDayTimeInterval && startField(type) <= field && endField(type) >= field);
      break;
    case QVFieldSecond:
      allowed = isTimeOrTimestamp(code) || (code == QVTypeDayTimeInterval && endField(type) == QVFieldSecond);
      break;
    case kFieldTimezoneHour: case kFieldTimezoneMinute:
      allowed = isTimeOrTimestamp(code);
      break;
    case kFieldCircaFirst: case kFieldCircaSecond:
      allowed = code == QVTypeCircaDate;
      break;
    default:
      break;
  }
  if (!allowed) qvsesSemanticError(context, QVERR_EXTRACT_FIELD, nullptr);
  IL2Atom* result;
  // Seconds keep their fraction: TIME(3) gives DECIMAL(38,3). Intervals store their fraction
  // digits in a different slot from times and timestamps, hence the choice. The remaining fields
  // give an INTEGER, or a DATE for the two circa fields.
  if (field == QVFieldSecond)
    result = qviswNumericType(context, QVTypeDecimal, kMaxDigits,
                              code == QVTypeDayTimeInterval ? slot(type, IL2TypeSlotIntervalFraction)
                                                            : slot(type, IL2TypeSlotFraction));
  else if (field == kFieldCircaFirst || field == kFieldCircaSecond)
    result = qviswMakeType(context, QVTypeDate, 0, 0, 0, 0);
  else
    result = qviswNumericType(context, QVTypeInteger, 31, 0);
  return il2Make3(context, IL2KindExtract, result, field, operand);
}

// The tests go in a fixed order: refused types first, then dates and intervals, then numbers, so
// the numeric rules never see a date-time code.
IL2Atom* qviswCheckAdditive(QVExecuteContext* context, IL1Atom* node, int plus) {
  const Operands o = checkOperands(context, node);
  if (!checkArithmeticOperands(context, o))
    return il2Make3(context, plus ? IL2KindAdd : IL2KindSubtract, o.leftType, o.left, o.right);
  if (qvtypeIsDateTime(o.l) || qvtypeIsDateTime(o.r))
    return plus ? dateTimeAddition(context, o) : dateTimeSubtraction(context, o);
  // Two integers, or a pair with an approximate operand, take one operand's type. An exact pair
  // with a NUMERIC or DECIMAL gets a computed one: INTEGER + NUMERIC(5,2) has max(10, 3) + 1 + 2 =
  // 13 digits, scale 2.
  IL2Atom* type = isExact(o.l) && isExact(o.r) && !(isIntegerType(o.l) && isIntegerType(o.r))
                      ? exactSumType(context, o.leftType, o.rightType)
                      : additiveType(o);
  return il2Make3(context, plus ? IL2KindAdd : IL2KindSubtract, type, o.left, o.right);
}

// Follows the same order of tests as qviswCheckAdditive, with the product and quotient rules in
// place of the sum rules.
IL2Atom* qviswCheckMultiplicative(QVExecuteContext* context, IL1Atom* node, int times) {
  const Operands o = checkOperands(context, node);
  if (!checkArithmeticOperands(context, o))
    return il2Make3(context, times ? IL2KindMultiply : IL2KindDivide, o.leftType, o.left, o.right);
  if (qvtypeIsDateTime(o.l) || qvtypeIsDateTime(o.r)) return dateTimeProduct(context, o, times != 0);
  return il2Make3(context, times ? IL2KindMultiply : IL2KindDivide, multiplicativeType(context, o, times != 0),
                  o.left, o.right);
}

IL2Atom* qviswCheckModulo(QVExecuteContext* context, IL1Atom* node) {
  const Operands o = checkOperands(context, node);
  if (operandFailed(context, o)) return nullptr;
  // Each side is tested separately, so two bad operands give two errors. The node is built
  // regardless, with the wider operand's type: SMALLINT % INTEGER is an INTEGER.
  if (!isIntegerType(o.l)) qvsesSemanticError(context, QVERR_MODULO_OPERAND, "%");
  if (!isIntegerType(o.r)) qvsesSemanticError(context, QVERR_MODULO_OPERAND, "%");
  return il2Make3(context, IL2KindModulo, additiveType(o), o.left, o.right);
}

namespace {

// The result type of SUM and AVG.
IL2Atom* sumType(QVExecuteContext* context, IL2Atom* argumentType) {
  // A total can outgrow its argument's type, so exact arguments are widened to 38 digits with
  // their scale kept: NUMERIC(10,2) gives DECIMAL(38,2). DOUBLE and intervals keep the argument's
  // own type node.
  const int code = codeOf(argumentType);
  if (isIntegerType(code)) return qviswNumericType(context, QVTypeDecimal, kMaxDigits, 0);
  if (code == QVTypeFloat || code == QVTypeReal) return qviswNumericType(context, QVTypeDouble, kMaxDigits, 0);
  if (code == QVTypeDouble || qvtypeIsInterval(code)) return argumentType;
  if (code == QVTypeNumeric || code == QVTypeDecimal)
    return qviswNumericType(context, QVTypeDecimal, kMaxDigits, slot(argumentType, IL2TypeSlotScale));
  qvsesSemanticError(context, QVERR_SET_FUNCTION_ARGUMENT, nullptr);
  return argumentType;
}

// Building the node also registers it with the context, so call this once for each function
// wanted.
IL2Atom* setFunction(QVExecuteContext* context, IL2Atom* type, int32_t code, int32_t quantifier, IL2Atom* argument) {
  IL2Atom* function = il2Make6(context, IL2KindSetFunction, type, code, quantifier, argument, 0, nullptr);
  qviswAddReferencedObject(context, function);
  return function;
}

// The argument of SUM or AVG, checked after the set-function mark, and the
// result type through type.
IL2Atom* markedArgument(QVExecuteContext* context, IL1Atom* node, IL2Atom** type) {
  // The mark is registered before the argument is checked and the function itself afterwards, so
  // objects registered while the argument is checked come between the two. Swapping these lines
  // would break that order.
  qviswAddReferencedObject(context, il2Make0(context, IL2KindSetFunctionMark));
  IL2Atom* argument = qviswCheckValueExpression(context, il1Child(node, 3));
  *type = sumType(context, qviswExpressionType(context, argument));
  return argument;
}

}  // namespace

IL2Atom* qviswCheckSum(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* type = nullptr;
  IL2Atom* argument = markedArgument(context, node, &type);
  return setFunction(context, type, kSetSum, il1SlotValue(node, 2), argument);
}

// AVG becomes a SUM and a COUNT, joined by an average node. The argument is checked once and both
// functions share its node and the quantifier, so a DISTINCT applies to both alike. They are
// registered before the average that reads them.
IL2Atom* qviswCheckAverage(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* type = nullptr;
  IL2Atom* argument = markedArgument(context, node, &type);
  const int32_t quantifier = il1SlotValue(node, 2);
  IL2Atom* sum = setFunction(context, type, kSetSum, quantifier, argument);
  // An interval's count is a number: typed as the interval, a count of 1
  // would be cut to its fields (a YEAR holds no month) or read as 0 months.
  IL2Atom* countType = qvtypeIsInterval(codeOf(type)) ? qviswNumericType(context, QVTypeDecimal, kMaxDigits, 0) : type;
  IL2Atom* count = setFunction(context, countType, kSetCount, quantifier, argument);
  IL2Atom* average = il2Make3(context, IL2KindAverage, type, sum, count);
  qviswAddReferencedObject(context, average);
  return average;
}

IL2Atom* qviswCheckCollate(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* operand = qviswCheckValueExpression(context, il1Child(node, 2));
  IL2Atom* operandType = qviswExpressionType(context, operand);
  IL2Atom* collation = qviswCheckCollateClause(context, il1Child(node, 3), operandType);
  IL2Atom* type = operandType;
  // Without a valid collation the operand's type is kept as it is. Otherwise the collation goes
  // into a copy, marked explicit, so the operand below the node keeps its own.
  if (collation && operandType) {
    type = il2CopyNode(context, operandType);
    il2SetSlot(type, IL2TypeSlotScale, collation);
    il2SetSlot(type, IL2TypeSlotCoercibility, IL2CoercibilityExplicit);
  }
  return il2Make2(context, IL2KindCollate, type, operand);
}

// The result has exactly the operand's type, for numbers and intervals alike. Any other operand is
// reported, but the node is still returned.
IL2Atom* qviswCheckNegate(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* operand = qviswCheckValueExpression(context, il1Child(node, 2));
  IL2Atom* type = qviswExpressionType(context, operand);
  // Intervals negate as the evaluator does.
  const int code = codeOf(type);
  if (!qvtypeIsNumeric(code) && !qvtypeIsInterval(code)) qvsesSemanticError(context, QVERR_NEGATE_OPERAND, nullptr);
  return il2Make2(context, IL2KindNegate, type, operand);
}
