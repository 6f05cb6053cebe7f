// Lengths, translations, COLLATE, SIGN, set-function values, AVG and the
// trailing trim.
#include "QVEvalFunctions.h"

#include <cstring>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVCollations.h"
#include "QVDataTypes.h"
#include "QVEvalSupport.h"
#include "QVExecuteContext.h"
#include "QVTableInterface.h"
#include "QVTranslations.h"

namespace {

// The table interfaces answer for the current row unless a caller's record
// names its own functions (tests' fakes).
QVEvalServices withInterfaces(const QVEvalServices* services) {
  QVEvalServices merged = services ? *services : QVEvalServices{};
  if (!merged.qvtinfMemberRowIndex) merged.qvtinfMemberRowIndex = qvtinfMemberRowIndex;
  if (!merged.qvtinfSetFunctionValue) merged.qvtinfSetFunctionValue = qvtinfSetFunctionValueOf;
  return merged;
}

QVEvalServices gMerged = withInterfaces(nullptr);
const QVEvalServices* gServices = &gMerged;

}  // namespace

void qvexecSetEvalServices(const QVEvalServices* services) { gMerged = withInterfaces(services); }

// Reached by the session-values module through this accessor only.
const QVEvalServices* qvevalServices() { return gServices; }

void qvexecEvalBitLength(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr value;
  if (!qvevalTypedOperand(context, node, IL2UnarySlotOperand, &value, result)) return;
  const int32_t code = qvexecTypeCode(&value);
  const int64_t bits = code == QVTypeBit || code == QVTypeVarbit ? qvevalBitCount(&value) : int64_t{value.length} * 8;
  QVDecimal d{};
  qvdecFromLongLong(&d, static_cast<int32_t>(bits >> 32), static_cast<uint32_t>(bits));
  qvevalSetDecimal(result, d);
}

void qvexecEvalTranslate(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr value;
  if (!qvevalTypedOperand(context, node, IL2TranslateSlotOperand, &value, result)) return;
  const char* chars = value.chars ? value.chars : "";
  uint32_t length = value.length;
  const IL2Atom* translation = il2Slot(node, IL2TranslateSlotTranslation);
  // Key 0x7FFFFFFF (none) leaves the text as it is.
  const int32_t key = translation ? il2SlotInt(translation, IL2TranslationSlotKey) : 0x7FFFFFFF;
  if (key != 0x7FFFFFFF && !qvtrnmTranslate(context, key, &chars, &length)) {
    qvevalFail(context, result, QVERR_STRING_TRUNCATED);
    return;
  }
  result->chars = chars;
  result->stored = chars;
  result->length = length;
}

void qvexecEvalCollate(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  qvexecEvaluateExpression(context, il2Slot(node, IL2CollateSlotOperand), result);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
}

void qvexecEvalSign(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr value;
  if (!qvevalTypedOperand(context, node, IL2UnarySlotOperand, &value, result)) return;
  int sign;
  if (qvevalIsInteger(qvexecTypeCode(&value)))
    sign = value.longValue < 0 ? -1 : value.longValue > 0;
  else
    sign = qvdecIsZero(value.decimal) ? 0 : qvdecIsNegative(value.decimal) ? -1 : 1;
  qvevalSetInteger(result, sign);
}

void qvexecEvalSetFunction(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  void* grouping = il2SlotPtr(node, IL2SetFunctionSlotAccumulator);
  if (!grouping || !gServices->qvtinfSetFunctionValue) {
    result->isNull = 1;
    return;
  }
  const int error = gServices->qvtinfSetFunctionValue(context, grouping, node, result);
  if (error) {
    qvevalFail(context, result, error);
    return;
  }
  qvexecLoadValue(result);
}

void qvexecEvalAverage(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr sum, count;
  qvevalOperand(context, il2Slot(node, IL2AverageSlotSum), &sum);
  qvevalOperand(context, il2Slot(node, IL2AverageSlotCount), &count);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  result->isLoaded = 1;
  // A year-month interval's sum is its months, held in the INT view.
  QVDecimal quotient{}, months{};
  const bool yearMonth = qvexecTypeCode(result) == QVTypeYearMonthInterval;
  if (yearMonth) qvdecFromInt(&months, sum.ival);
  const QVDecimal* total = yearMonth ? &months : sum.decimal;
  // An empty group divides by a zero count: the quotient is invalid.
  if (sum.isNull || count.isNull || !total || !count.decimal ||
      qvdecDivide(&quotient, total, count.decimal) > QVDecInexact || qvdecIsInvalid(&quotient)) {
    result->isNull = 1;
    return;
  }
  const int32_t code = qvexecTypeCode(result);
  if (yearMonth) {
    // Whole months, cut toward zero, then to the type's fields.
    int32_t n = 0;
    if (qvdecToInt(&quotient, &n) != 0) {
      qvevalFail(context, result, QVERR_OUT_OF_RANGE);
      return;
    }
    result->ival = n;
    result->stored = &result->ival;
    result->length = 4;
    qvevalCutInterval(result);
    return;
  }
  if (code == QVTypeNumeric || code == QVTypeDecimal) qvdecRoundToScale(&quotient, -qvexecTypeParam(result, 3), 1);
  qvevalSetDecimal(result, quotient);
  // An interval's average is of the argument's type: cut to it, as its quotient by a number is.
  qvevalCutInterval(result);
}

void qvexecTrimTrailingCharacters(int32_t collationId, uint16_t* trim, QVExpr* value, uint32_t end) {
  if (*trim == 0xFFFF) return;
  // The trim character as UTF-8.
  char encoded[4];
  uint32_t n;
  const uint32_t c = *trim;
  if (c < 0x80) {
    encoded[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    encoded[0] = static_cast<char>(0xC0 | (c >> 6));
    encoded[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else {
    encoded[0] = static_cast<char>(0xE0 | (c >> 12));
    encoded[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    encoded[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  }
  const char* text = value->chars;
  const uint32_t begin = 0;
  uint32_t stop = end;
  // From the end back: the start of the last character is the first byte
  // that is not a UTF-8 continuation byte.
  while (stop > begin) {
    uint32_t start = stop - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) start--;
    const bool equal = collationId < 0 ? stop - start == n && std::memcmp(text + start, encoded, n) == 0
                                       : qvcolmStringCompare(collationId, text + start, stop - start, encoded, n) == 0;
    if (!equal) break;
    stop = start;
  }
  if (stop > begin) *trim = 0xFFFF;
  value->length = stop;
}
