// AND, OR, OR lists, NOT, IS [NOT] TRUE/FALSE/UNKNOWN, the two CASE forms,
// NULLIF and COALESCE.
//
// Kleene's logic: FALSE AND x is FALSE, TRUE OR x is TRUE, the other side
// then not evaluated; NOT UNKNOWN is UNKNOWN; IS never gives UNKNOWN (NULL
// IS UNKNOWN is TRUE). The parser's IS codes are 0 FALSE, 1 TRUE, 2 UNKNOWN,
// 3 NOT UNKNOWN, 6 NOT TRUE, 7 NOT FALSE. CASE, NULLIF and COALESCE
// evaluate only what they need, and convert a chosen value of another type
// to their result type.
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "QVArray.h"
#include "QVDataTypes.h"
#include "QVEvalSupport.h"
#include "QVExecuteContext.h"
#include "QVParseExpressions.h"

namespace {

uint8_t operandTruth(QVExecuteContext* context, IL2Atom* node) {
  QVExpr value;
  qvevalOperand(context, node, &value);
  return qvexecTruthOf(&value);
}

// Seconds of the code's kind (times, timestamps, day-time intervals), with
// or without a zone: = compares such values by their instants or lengths.
int secondsKind(int32_t code) {
  if (code == QVTypeTime || code == QVTypeTimeTZ) return 1;
  if (code == QVTypeTimestamp || code == QVTypeTimestampTZ) return 2;
  return code == QVTypeDayTimeInterval ? 3 : 0;
}
// A WHEN value that = compares with an operand of the code as it is.
bool comparedAsItIs(int32_t code, const QVExpr* value) {
  const int32_t actual = qvevalActualCode(value);
  return (qvtypeIsNumeric(code) && qvtypeIsNumeric(actual)) ||
         (secondsKind(code) && secondsKind(actual) == secondsKind(code));
}

// The chosen value in the node's result type.
void chooseValue(QVExecuteContext* context, IL2Atom* node, QVExpr* value, QVExpr* result) {
  IL2Atom* type = il2Slot(node, IL2SlotType);
  if (!value->isNull && type && il2TypeCode(type) != qvexecTypeCode(value) && il2TypeCode(type) != QVTypeAny &&
      il2TypeCode(type) != IL2MissingTypeCode) {
    qvexecConvertValue(context, value, type, result, 0);
    return;
  }
  qvexecCopyValue(result, value);
  if (value->isNull && type) qvexecSetType(result, type);
}

void choose(QVExecuteContext* context, IL2Atom* node, IL2Atom* chosen, QVExpr* result) {
  QVExpr value;
  qvevalOperand(context, chosen, &value);
  chooseValue(context, node, &value, result);
}

// AND (FALSE decides) and OR (TRUE decides): the right side is evaluated
// only when the left does not decide.
uint8_t kleene(QVExecuteContext* context, IL2Atom* node, uint8_t decides) {
  const uint8_t left = operandTruth(context, il2Slot(node, IL2OrSlotLeft));
  if (left == decides) return left;
  const uint8_t right = operandTruth(context, il2Slot(node, IL2OrSlotRight));
  if (right == decides) return right;
  return left == QVTruthUnknown || right == QVTruthUnknown ? uint8_t{QVTruthUnknown} : left;
}

void nullOfType(IL2Atom* node, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  result->isNull = 1;
}

// The ELSE value, or a null of the result type.
void otherwise(QVExecuteContext* context, IL2Atom* node, IL2Atom* value, QVExpr* result) {
  if (value)
    choose(context, node, value, result);
  else
    nullOfType(node, result);
}

}  // namespace

// AND, OR and NOT over comparisons of integers come from the integer path
// when it can give them (QVEvalSupport.h).
void qvexecAnd(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  uint8_t truth = 0;
  qvevalSetTruth(context, result, qvevalTruthPath(node, &truth) ? truth : kleene(context, node, QVTruthFalse));
}

void qvexecOr(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  uint8_t truth = 0;
  qvevalSetTruth(context, result, qvevalTruthPath(node, &truth) ? truth : kleene(context, node, QVTruthTrue));
}

void qvexecAnyTrue(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  IL2Atom* items = il2Slot(node, IL2OrListSlotConditions);
  uint8_t truth = QVTruthFalse;
  for (int i = 0, n = il2ListCount(items); i < n && truth != QVTruthTrue; i++) {
    const uint8_t item = operandTruth(context, il2ListItem(items, i));
    if (item != QVTruthFalse) truth = item;
  }
  qvevalSetTruth(context, result, truth);
}

void qvexecNot(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  uint8_t truth = 0;
  if (qvevalTruthPath(node, &truth)) {
    qvevalSetTruth(context, result, truth);
    return;
  }
  const uint8_t operand = operandTruth(context, il2Slot(node, IL2NotSlotOperand));
  qvevalSetTruth(context, result,
                 operand == QVTruthUnknown ? QVTruthUnknown : operand == QVTruthTrue ? QVTruthFalse : QVTruthTrue);
}

void qvexecIsTruthValue(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  const uint8_t t = operandTruth(context, il2Slot(node, IL2IsTruthValueSlotOperand));
  bool holds;
  switch (il2SlotInt(node, IL2IsTruthValueSlotTruthValue)) {
    case QVIS_FALSE:
      holds = t == QVTruthFalse;
      break;
    case QVIS_TRUE:
      holds = t == QVTruthTrue;
      break;
    case QVIS_UNKNOWN:
      holds = t == QVTruthUnknown;
      break;
    case QVIS_NOT_UNKNOWN:
      holds = t != QVTruthUnknown;
      break;
    case QVIS_NOT_TRUE:
      holds = t != QVTruthTrue;
      break;
    case QVIS_NOT_FALSE:
      holds = t != QVTruthFalse;
      break;
    default:
      holds = false;
      break;
  }
  qvevalSetTruth(context, result, holds ? QVTruthTrue : QVTruthFalse);
}

void qvexecSearchedCase(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  IL2Atom* whens = il2Slot(node, IL2CaseSlotWhens);
  for (int i = 0, n = il2ListCount(whens); i < n; i++) {
    IL2Atom* when = il2ListItem(whens, i);
    if (operandTruth(context, il2Slot(when, IL2WhenSlotCondition)) == QVTruthTrue) {
      choose(context, node, il2Slot(when, IL2WhenSlotResult), result);
      return;
    }
  }
  otherwise(context, node, il2Slot(node, IL2CaseSlotElse), result);
}

// The operand and every WHEN value are brought to the operand type by the
// assignment conversion and compared for equality under that type's
// collation (a COLLATE on the operand gives its own); a NULL operand, or
// one that does not convert, matches no WHEN. Numbers are compared by
// value, as = compares them: converted, 7.4 would match an INT 7 and
// 70000 would overflow a SMALLINT operand. So are times, timestamps and
// intervals of seconds of the operand's kind, zoned or not: converted,
// their fraction would be cut to the operand's and 10:00:00.5 would match
// 10:00:00. A WHEN value of ANY TYPE counts as the value it holds.
void qvexecCaseWithOperand(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  IL2Atom* type = il2Slot(node, IL2SimpleCaseSlotOperandType);
  const int32_t code = il2SlotInt(type, IL2TypeSlotCode);
  const int32_t collation = qvtypeIsCharacter(code) ? qvexecCollationId(il2Slot(type, IL2TypeSlotScale)) : -1;
  QVExpr raw, operand;
  qvevalOperand(context, il2Slot(node, IL2SimpleCaseSlotOperand), &raw);
  const bool usable = !raw.isNull && qvexecConvertValue(context, &raw, type, &operand, 1) == 0 && !operand.isNull;
  if (usable) qvexecLoadValue(&operand);
  IL2Atom* whens = il2Slot(node, IL2SimpleCaseSlotWhens);
  for (int i = 0, n = il2ListCount(whens); i < n && usable; i++) {
    IL2Atom* when = il2ListItem(whens, i);
    QVExpr value, converted;
    qvevalOperand(context, il2Slot(when, IL2WhenSlotCondition), &value);
    if (value.isNull) continue;
    if (comparedAsItIs(code, &value)) {
      qvexecCopyValue(&converted, &value);
    } else if (qvexecConvertValue(context, &value, type, &converted, 1) != 0 || converted.isNull) {
      continue;
    }
    qvexecLoadValue(&converted);
    int32_t cmp = 1;
    if (qvexecCompareValues(context, &operand, &converted, collation, &cmp) == 0 && cmp == 0) {
      choose(context, node, il2Slot(when, IL2WhenSlotResult), result);
      return;
    }
  }
  otherwise(context, node, il2Slot(node, IL2SimpleCaseSlotElse), result);
}

void qvexecNullif(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr first, second;
  qvevalOperand(context, il2Slot(node, IL2NullifSlotFirst), &first);
  qvevalOperand(context, il2Slot(node, IL2NullifSlotSecond), &second);
  int32_t cmp = 1;
  if (!first.isNull && !second.isNull &&
      qvexecCompareValues(context, &first, &second, qvexecCollationId(il2Slot(node, IL2NullifSlotCollation)),
                          &cmp) == 0 &&
      cmp == 0) {
    nullOfType(node, result);
    return;
  }
  qvexecCopyValue(result, &first);
}

void qvexecCoalesce(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  IL2Atom* operands = il2Slot(node, IL2CoalesceSlotOperands);
  for (int i = 0, n = il2ListCount(operands); i < n; i++) {
    QVExpr value;
    qvevalOperand(context, il2ListItem(operands, i), &value);
    if (!value.isNull) {
      chooseValue(context, node, &value, result);
      return;
    }
  }
  nullOfType(node, result);
}

void qvexecWhereClause(QVExecuteContext* context, const QVArray* predicates, QVExpr* result,
                       QVTableInterface* tableInterface) {
  qvexecClearValue(result);
  qvevalSetTruth(context, result, QVTruthTrue);
  const int32_t n = qvaCount(predicates);
  void* const saved = context->whereTableInterface;
  context->whereTableInterface = tableInterface;
  QVExpr scratch;
  for (int32_t i = 0; i < n; i++) {
    auto* predicate = static_cast<IL2Atom*>(qvaObjectAtIndex(predicates, i));
    if (!predicate) continue;
    if (qvsrvDebugLevel > 2)
      ksLogMessage("*qvexecWhereClause, i=%d, andExpr=%p, tinf=%p", i, static_cast<void*>(predicate),
                   static_cast<void*>(tableInterface));
    // A component over integers is decided by the integer path without a
    // value record; anything else (or what it gives up on) is evaluated.
    uint8_t truth = QVTruthUnknown;
    if (!qvevalTruthPath(predicate, &truth)) {
      qvexecEvaluateExpression(context, predicate, &scratch);
      if (scratch.convStatus != 0) {
        result->isNull = 1;
        result->convStatus = scratch.convStatus;
        result->truth = QVTruthUnknown;
        break;
      }
      truth = qvexecTruthOf(&scratch);
    }
    if (truth != QVTruthTrue) {
      result->truth = truth;
      break;
    }
  }
  context->whereTableInterface = saved;
}
