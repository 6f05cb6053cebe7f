// Comparisons (scalar and of rows of values), IS [NOT] NULL and LIKE; rows
// against subqueries and MATCH are QVEvalSubqueries.cpp's.
//
// Scalar comparisons evaluate both operands; a null one makes the truth
// UNKNOWN. Numbers compare as integers when both are integers, else as
// decimals; dates and times are decimals of UTC seconds, so zoned values
// compare their instants whatever their displacements. Texts compare under
// the comparison's collation; bit strings and large-object handles byte by
// byte, a prefix before the longer value.
//
// The old outer-join forms (*=, =*, *=*) hold on equality and mark the
// current row of the preserved side for the join (noteOuterJoinMatch).
//
// Rows compare lexicographically: the first pair that is not equal decides
// (UNKNOWN when it holds a null); = is TRUE when every pair is equal, FALSE
// when a pair of values differs, else UNKNOWN; <> is its negation.
#include <cstdlib>
#include <cstring>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVCollations.h"
#include "QVEvalSupport.h"
#include "QVExecuteContext.h"
#include "QVLike.h"
#include "QVTableInterface.h"

namespace {

bool isText(int32_t code) { return code == QVTypeCharacter || code == QVTypeVarchar; }

int sign(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int compareBytes(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb) {
  const uint32_t n = na < nb ? na : nb;
  const int c = n ? std::memcmp(a, b, n) : 0;
  if (c) return c < 0 ? -1 : 1;
  return sign(na, nb);
}

// By content; a CLOB's text ends at its first NUL. Equal when either
// cannot be read (exception 51 added).
int compareLargeObjects(QVExecuteContext* context, const QVExpr* left, const QVExpr* right, bool text) {
  uint32_t na = 0, nb = 0;
  uint8_t* a = qvevalReadLargeObject(context, left, &na);
  uint8_t* b = a ? qvevalReadLargeObject(context, right, &nb) : nullptr;
  int cmp = 0;
  if (a && b) {
    if (text) {
      na = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(a), na));
      nb = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(b), nb));
    }
    cmp = compareBytes(a, na, b, nb);
  }
  free(a);
  free(b);
  return cmp;
}

// The operands and collation of a scalar comparison node.
bool compareNode(QVExecuteContext* context, IL2Atom* node, int32_t* cmp) {
  QVExpr left, right;
  qvevalOperand(context, il2Slot(node, IL2ComparisonSlotLeft), &left);
  qvevalOperand(context, il2Slot(node, IL2ComparisonSlotRight), &right);
  const int32_t collation = il2Kind(node) == IL2KindCharacterComparison
                                ? qvexecCollationId(il2Slot(node, IL2ComparisonSlotCollation))
                                : -1;
  return qvevalComparePair(context, &left, &right, collation, cmp);
}

// The table interface an outer-join operand reads: a view column is
// followed to what it stands for, a table column gives its owner.
QVTableInterface* outerJoinInterface(const IL2Atom* operand) {
  while (il2Kind(operand) == IL2KindViewColumnDescr && il2Slot(operand, IL2ColumnSlotStandsFor))
    operand = il2Slot(operand, IL2ColumnSlotStandsFor);
  if (il2Kind(operand) != IL2KindTableColumnDescr) return nullptr;
  return static_cast<QVTableInterface*>(il2SlotPtr(operand, IL2ColumnSlotTableInterface));
}

// The old outer-join comparisons (*= left, =* right, *=* both) mark the
// current row of the preserved side's interface: kept for the inner join
// when the comparison holds, for the outer join otherwise.
void noteOuterJoinMatch(const IL2Atom* node, int op, uint8_t truth) {
  if (op != IL2OpLeftOuter && op != IL2OpRightOuter && op != IL2OpFullOuter) return;
  auto mark = [truth](QVTableInterface* t) {
    if (!t) return;
    if (truth == QVTruthTrue)
      qvtinfSaveRowForInnerJoin(t);
    else
      qvtinfSaveRowForOuterJoin(t);
  };
  if (op != IL2OpRightOuter) mark(outerJoinInterface(il2Slot(node, IL2ComparisonSlotLeft)));
  if (op != IL2OpLeftOuter) mark(outerJoinInterface(il2Slot(node, IL2ComparisonSlotRight)));
}

}  // namespace

int qvexecCompareValues(QVExecuteContext* context, QVExpr* left, QVExpr* right, int32_t collationId, int32_t* cmp) {
  const int32_t a = qvevalActualCode(left), b = qvevalActualCode(right);
  if (qvevalIsInteger(a) && qvevalIsInteger(b)) {
    *cmp = sign(left->longValue, right->longValue);
    return 0;
  }
  if (a == QVTypeYearMonthInterval && b == a) {
    *cmp = sign(left->ival, right->ival);
    return 0;
  }
  const bool aNumber = qvtypeIsNumeric(a) || (qvtypeIsDateTime(a) && a != QVTypeYearMonthInterval);
  const bool bNumber = qvtypeIsNumeric(b) || (qvtypeIsDateTime(b) && b != QVTypeYearMonthInterval);
  if (aNumber && bNumber && left->decimal && right->decimal) {
    *cmp = qvdecCompare(left->decimal, right->decimal);
    return 0;
  }
  if (isText(a) && isText(b)) {
    const int32_t c = qvcolmStringCompare(collationId, left->chars, left->length, right->chars, right->length);
    *cmp = c < 0 ? -1 : c > 0 ? 1 : 0;
    return 0;
  }
  if (a == QVTypeBoolean && b == a) {
    *cmp = sign(left->truth, right->truth);
    return 0;
  }
  if ((a == QVTypeBit || a == QVTypeVarbit) && (b == QVTypeBit || b == QVTypeVarbit)) {
    *cmp = compareBytes(left->bits, left->length, right->bits, right->length);
    return 0;
  }
  if ((a == QVTypeBlob || a == QVTypeClob) && b == a) {
    *cmp = compareLargeObjects(context, left, right, a == QVTypeClob);
    return 0;
  }
  return -1;
}

int32_t qvevalActualCode(const QVExpr* value) {
  const int32_t code = qvexecTypeCode(value);
  return code == QVTypeAny ? value->anyActualType : code;
}

bool qvevalComparePair(QVExecuteContext* context, QVExpr* left, QVExpr* right, int32_t collationId, int32_t* cmp) {
  if (left->isNull || right->isNull) return false;
  return qvexecCompareValues(context, left, right, collationId, cmp) == 0;
}

void qvexecComparison(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  int32_t cmp = 0;
  const int kind = il2Kind(node);
  int64_t a = 0, b = 0;
  const int op = il2SlotInt(node, IL2ComparisonSlotOperator);
  // Two integers from the integer path (QVEvalSupport.h); the outer-join
  // forms are left to the general path, which marks rows.
  if ((kind == IL2KindComparison || kind == IL2KindNumericComparison) && op >= IL2OpLess && op <= IL2OpGreater &&
      qvevalIntegerPath(il2Slot(node, IL2ComparisonSlotLeft), &a) &&
      qvevalIntegerPath(il2Slot(node, IL2ComparisonSlotRight), &b)) {
    cmp = sign(a, b);
    qvevalSetTruth(context, result, qvevalApplyOperator(op, cmp));
    result->cmp = cmp;
    return;
  }
  const bool known = compareNode(context, node, &cmp);
  const uint8_t truth = known ? qvevalApplyOperator(op, cmp) : uint8_t{QVTruthUnknown};
  qvevalSetTruth(context, result, truth);
  result->cmp = cmp;
  noteOuterJoinMatch(node, op, truth);
}

// Kind 24: a CIRCA DATE range (left) against a date or another range; a
// date d is the range d..d. = holds when the ranges meet, < when the left
// ends before the right begins, <= when the left begins no later than the
// right ends, and > and >= the other way round.
void qvexecCompareCircaDates(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr left, right;
  qvevalOperand(context, il2Slot(node, IL2ComparisonSlotLeft), &left);
  qvevalOperand(context, il2Slot(node, IL2ComparisonSlotRight), &right);
  qvevalSetTruth(context, result, QVTruthUnknown);
  if (left.isNull || right.isNull) return;
  auto range = [](const QVExpr& v, const QVDecimal** low, const QVDecimal** high) {
    if (qvevalActualCode(&v) == QVTypeCircaDate) {
      *low = &v.circa[0], *high = &v.circa[1];
      return true;
    }
    *low = *high = v.decimal;
    return v.decimal != nullptr && qvtypeIsDateTime(qvevalActualCode(&v));
  };
  const QVDecimal *leftLow, *leftHigh, *rightLow, *rightHigh;
  if (!range(left, &leftLow, &leftHigh) || !range(right, &rightLow, &rightHigh)) return;
  bool holds;
  switch (il2SlotInt(node, IL2ComparisonSlotOperator)) {
    case IL2OpLess:
      holds = qvdecCompare(leftHigh, rightLow) < 0;
      break;
    case IL2OpLessOrEqual:
      holds = qvdecCompare(leftLow, rightHigh) <= 0;
      break;
    case IL2OpGreater:
      holds = qvdecCompare(leftLow, rightHigh) > 0;
      break;
    case IL2OpGreaterOrEqual:
      holds = qvdecCompare(leftHigh, rightLow) >= 0;
      break;
    case IL2OpNotEqual:
      holds = qvdecCompare(leftHigh, rightLow) < 0 || qvdecCompare(leftLow, rightHigh) > 0;
      break;
    default:
      holds = qvdecCompare(leftLow, rightHigh) <= 0 && qvdecCompare(leftHigh, rightLow) >= 0;
      break;
  }
  result->truth = holds ? QVTruthTrue : QVTruthFalse;
}

// Kind 22: each item is a scalar comparison of one pair.
void qvexecCompiledRowComparison(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  IL2Atom* columns = il2Slot(node, IL2RowComparisonSlotColumns);
  const int n = il2ListCount(columns);
  const uint8_t truth = qvevalRowTruth(il2SlotInt(node, IL2RowComparisonSlotOperator), n, [&](int i, int32_t* cmp) {
    // The checker builds no node for a pair whose left value is a bare NULL.
    IL2Atom* item = il2ListItem(columns, i);
    const bool known = item != nullptr && compareNode(context, item, cmp);
    if (item) noteOuterJoinMatch(item, il2SlotInt(item, IL2ComparisonSlotOperator),
                                 known ? qvevalApplyOperator(IL2OpEqual, *cmp) : uint8_t{QVTruthUnknown});
    return known;
  });
  qvevalSetTruth(context, result, truth);
}

// Kinds 9 and 10: a row is null when every value is null, not null when
// none is.
void qvexecIsNull(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  IL2Atom* operands = il2Slot(node, IL2IsNullSlotOperands);
  const bool testNull = il2Kind(node) == IL2KindIsNull;
  bool holds = true;
  for (int i = 0, n = il2ListCount(operands); i < n && holds; i++) {
    QVExpr value;
    qvevalOperand(context, il2ListItem(operands, i), &value);
    holds = (value.isNull != 0) == testNull;
  }
  qvevalSetTruth(context, result, holds ? QVTruthTrue : QVTruthFalse);
}

void qvexecLike(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr value, pattern, escape;
  qvevalOperand(context, il2Slot(node, IL2LikeSlotValue), &value);
  qvevalOperand(context, il2Slot(node, IL2LikeSlotPattern), &pattern);
  IL2Atom* escapeNode = il2Slot(node, IL2LikeSlotEscape);
  qvexecClearValue(&escape);
  if (escapeNode) qvevalOperand(context, escapeNode, &escape);
  qvevalSetTruth(context, result, QVTruthUnknown);
  if (value.isNull || pattern.isNull || (escapeNode && escape.isNull)) return;
  uint32_t escapeChar = 0;
  if (escapeNode) {
    // Exactly one character.
    const auto* e = reinterpret_cast<const uint8_t*>(escape.chars);
    const int n = escape.length ? qvevalUtf8Length(e[0]) : 0;
    if (escape.length == 0 || static_cast<uint32_t>(n) != escape.length) {
      qvsesExceptionCondition(context, QVERR_LIKE_ESCAPE);
      result->convStatus = QVERR_LIKE_ESCAPE;
      return;
    }
    escapeChar = e[0];
    if (n > 1) {
      escapeChar = e[0] & (0x7F >> n);
      for (int i = 1; i < n; i++) escapeChar = (escapeChar << 6) | (e[i] & 0x3F);
    }
  }
  const int32_t match = qvtxtLike(qvexecCollationId(il2Slot(node, IL2LikeSlotCollation)), value.chars,
                                  value.chars + value.length, pattern.chars, pattern.chars + pattern.length,
                                  escapeChar);
  if (match == QVTXT_LIKE_BAD_ESCAPE) {
    qvsesExceptionCondition(context, QVERR_LIKE_PATTERN);
    result->convStatus = QVERR_LIKE_PATTERN;
    return;
  }
  bool holds = match == QVTXT_LIKE_MATCH;
  if (il2SlotInt(node, IL2LikeSlotNot)) holds = !holds;
  result->truth = holds ? QVTruthTrue : QVTruthFalse;
}
