// The first stage of WHERE processing: each component of a search condition
// is looked at once, when the interfaces are set up, and goes to the place
// where it is cheapest to use:
//   - two columns of different tables compared with "=" (or an integer
//     column with another plus or minus an integer constant): two partnered
//     join links, and the residual list (it is still evaluated per
//     combination);
//   - a column against a constant-while-scanning operand: the column's
//     table's index list, else its own where list (local-restriction flag);
//   - a LIKE with a constant pattern, IS [NOT] NULL, IN: likewise;
//   - SATISFIES: its table's index list or its SATISFIES list;
//   - everything else, and whatever names a preserved outer-join side: the
//     processing interface's list, evaluated for every row combination.
// A component may sit in an index list and a where list at once: the index
// only narrows the rows read, the list filters exactly.
//
// Nothing is evaluated here but a LIKE pattern (for its prefix). Components
// stay owned by the compiled statement; lists and links belong to the
// interfaces and go with them.
#include <cstring>

#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "QVArray.h"
#include "QVCheckCondition.h"
#include "QVCommonAlloc.h"
#include "QVEvalSupport.h"
#include "QVEvaluate.h"
#include "QVIndexLists.h"
#include "QVTableInterfaceSupport.h"

using namespace qvtinf;

namespace {

QVTableInterface* ownerOf(const IL2Atom* descriptor) {
  return static_cast<QVTableInterface*>(il2SlotPtr(descriptor, IL2ColumnSlotTableInterface));
}

const char* nameOf(const QVTableInterface* t) { return t ? qvtinfDebugName(t) : "NULL"; }

bool isComparison(int kind) {
  return kind == IL2KindBooleanComparison || kind == IL2KindComparison || kind == IL2KindNumericComparison ||
         kind == IL2KindCharacterComparison || kind == IL2KindCircaDateComparison;
}

QVJoin* link(IL2Atom* cda, IL2Atom* cdb, IL2Atom* comparison) {
  return _receiveJoinWhereComponent(cda, cdb, comparison);
}

// The first interface of the tree (depth first, the interface itself first)
// that reads the table with that catalogue key.
QVTableInterface* findByMetapk(QVTableInterface* t, int32_t key) {
  if (!t) return nullptr;
  if (t->metapk == key) return t;
  for (int32_t i = 0; i < t->ftblsc; i++)
    if (QVTableInterface* found = findByMetapk(memberAt(t, i), key)) return found;
  return nullptr;
}

bool integerColumn(const IL2Atom* column) {
  const int code = il2ExprTypeCode(column);
  return code == QVTypeInteger || code == QVTypeSmallint || code == QVTypeTinyint || code == QVTypeLongint ||
         code == QVTypePrimaryKey;
}

// An integer literal's value.
bool integerLiteral(QVTableInterface* self, IL2Atom* node, int64_t* n) {
  if (il2Kind(node) != IL2KindExactLiteral) return false;
  QVExpr value;
  qvevalOperand(self->context, node, &value);
  return !value.isNull && value.convStatus == 0 && qvevalIsInteger(qvexecTypeCode(&value)) &&
         qvevalIntegerOf(&value, n) == 0;
}

// "column + k", "k + column" or "column - k" over an integer column of a
// table interface and an integer literal k: the column and +k or -k.
IL2Atom* offsetColumn(QVTableInterface* self, IL2Atom* expression, int64_t* offset) {
  const int kind = il2Kind(expression);
  if (kind != IL2KindAdd && kind != IL2KindSubtract) return nullptr;
  IL2Atom* left = il2Slot(expression, IL2OperatorSlotLeft);
  IL2Atom* right = il2Slot(expression, IL2OperatorSlotRight);
  int64_t k = 0;
  IL2Atom* operand = nullptr;
  if (integerLiteral(self, right, &k)) {
    operand = left;
    if (kind == IL2KindSubtract) {
      if (k == INT64_MIN) return nullptr;
      k = -k;
    }
  } else if (kind == IL2KindAdd && integerLiteral(self, left, &k)) {
    operand = right;
  } else {
    return nullptr;
  }
  int32_t isExpression = 1;
  IL2Atom* column = _calculateTargetColumn(self, operand, &isExpression, nullptr);
  if (!column || !integerColumn(column)) return nullptr;
  *offset = k;
  return column;
}

// a = b + k between integer columns of two interfaces joins them like a
// plain a = b: two partnered links, one with +k and one with -k, that an
// index of either side can serve. The comparison itself stays in the
// residual list.
bool offsetJoin(QVTableInterface* self, IL2Atom* a, IL2Atom* expression, IL2Atom* c) {
  int64_t k = 0;
  IL2Atom* b = offsetColumn(self, expression, &k);
  if (!b || !integerColumn(a) || ownerOf(a) == ownerOf(b) || ownerOf(a)->outerJoin || ownerOf(b)->outerJoin ||
      k == INT64_MIN)
    return false;
  QVJoin* ab = link(a, b, c);
  QVJoin* ba = link(b, a, c);
  ab->partner = ba;
  ba->partner = ab;
  ab->offset = k;
  ba->offset = -k;
  // A foreign key names the very row of equal keys only.
  ab->shortcut = ba->shortcut = IL2NoKey;
  return true;
}

void comparisonComponent(QVTableInterface* self, IL2Atom* c) {
  IL2Atom* left = il2Slot(c, IL2ComparisonSlotLeft);
  IL2Atom* right = il2Slot(c, IL2ComparisonSlotRight);
  const int32_t op = il2SlotInt(c, IL2ComparisonSlotOperator);
  int32_t leftIsExpression = 1, rightIsExpression = 1;
  IL2Atom* leftPreserved = nullptr;
  IL2Atom* rightPreserved = nullptr;
  IL2Atom* a = _calculateTargetColumn(self, left, &leftIsExpression, &leftPreserved);
  IL2Atom* b = _calculateTargetColumn(self, right, &rightIsExpression, &rightPreserved);
  if (a && !b && ownerOf(a)->outerJoin) a = nullptr;
  if (b && !a && ownerOf(b)->outerJoin) b = nullptr;

  if (op == QVCompareOuterLeft || op == QVCompareOuterRight || op == QVCompareOuterBoth) {
    IL2Atom* l = a ? a : leftPreserved;
    IL2Atom* r = b ? b : rightPreserved;
    self->outerJoinLeftTarget = l ? ownerOf(l) : nullptr;
    self->outerJoinRightTarget = r ? ownerOf(r) : nullptr;
    self->outerJoinOperator = op;
    self->lazy = 0;
  }
  if (tracing(0))
    ksLogMessage("_executeWhereStage1, target1=%s, target2=%s", a ? nameOf(ownerOf(a)) : "NULL",
                 b ? nameOf(ownerOf(b)) : "NULL");

  if (a && b && a != b && ownerOf(a) != ownerOf(b)) {
    if (op == QVCompareEqual) {
      QVJoin* ab = link(a, b, c);
      QVJoin* ba = link(b, a, c);
      ab->partner = ba;
      ba->partner = ab;
    }
    addWhere(self, c);
    if (QVIndexList* list = ownerOf(a)->indexList) (void)_receiveJoinComponent(list, a, b, op, c);
    if (QVIndexList* list = ownerOf(b)->indexList) (void)_receiveJoinComponent(list, b, a, il2CommutedComparison(op), c);
  } else if (a && !b) {
    if (rightIsExpression && op == QVCompareEqual && offsetJoin(self, a, right, c)) {
      addWhere(self, c);
    } else if (rightIsExpression) {
      _addColumnComparison(self, a, op, c, 1);
    } else {
      if (op == QVCompareEqual && rightPreserved) link(a, rightPreserved, c);
      addWhere(self, c);
    }
  } else if (b && !a) {
    if (leftIsExpression && op == QVCompareEqual && offsetJoin(self, b, left, c)) {
      addWhere(self, c);
    } else if (leftIsExpression) {
      _addColumnComparison(self, b, op, c, 2);
    } else {
      if (op == QVCompareEqual && leftPreserved) link(b, leftPreserved, c);
      addWhere(self, c);
    }
  } else {
    addWhere(self, c);
  }
}

void likeComponent(QVTableInterface* self, IL2Atom* c) {
  int32_t isExpression = 1;
  IL2Atom* column = _calculateTargetColumn(self, il2Slot(c, IL2LikeSlotValue), &isExpression, nullptr);
  QVTableInterface* t = column ? ownerOf(column) : nullptr;
  if (!t) {
    addWhere(self, c);
    return;
  }
  IL2Atom* pattern = il2Slot(c, IL2LikeSlotPattern);
  // A pattern that may change while t is scanned (a column of another
  // table, say) cannot restrict t alone: it stays with the processing
  // interface.
  if (!qvtinfIsStaticExpression(pattern)) {
    addWhere(self, c);
    return;
  }
  t->localRestriction = 1;
  if (t->indexList && !il2Slot(c, IL2LikeSlotEscape) && il2SlotInt(c, IL2LikeSlotNot) == 0) {
    QVExpr value;
    qvevalOperand(t->context, pattern, &value);
    if (!value.isNull && !value.convStatus && value.chars) {
      uint32_t prefix = 0;
      while (prefix < value.length && value.chars[prefix] != '_' && value.chars[prefix] != '%') prefix++;
      const bool offered = !(value.length == 0 || (value.length == 1 && value.chars[0] == '%'));
      if (offered && _receiveLikeComponent(t->indexList, column, c, int32_t(prefix), &value)) return;
    }
  }
  addWhere(t, c);
}

void nullTestComponent(QVTableInterface* self, IL2Atom* c) {
  IL2Atom* operands = il2Slot(c, 2);
  if (il2ListCount(operands) == 1) {
    int32_t isExpression = 1;
    IL2Atom* column = _calculateTargetColumn(self, il2ListItem(operands, 0), &isExpression, nullptr);
    QVTableInterface* t = column ? ownerOf(column) : nullptr;
    if (t && t->indexList) {
      IL2Atom* bound = il2Make1(t->context, IL2KindNull, il2Slot(column, IL2ColumnSlotType));
      const int32_t op = il2Kind(c) == IL2KindIsNotNull ? QVCompareGreater : QVCompareEqual;
      if (qvqoptReceiveComponent(t->indexList, column, op, bound, c)) return;
    }
  }
  addWhere(self, c);
}

// A value that is the same for every row combination: a literal, NULL, or
// arithmetic and casts over them.
bool rowIndependent(const IL2Atom* node) {
  if (qvtinfIsStaticExpression(node)) return true;
  switch (il2Kind(node)) {
    case IL2KindNull: return true;
    case IL2KindNegate: return rowIndependent(il2Slot(node, IL2UnarySlotOperand));
    case IL2KindAdd:
    case IL2KindSubtract:
    case IL2KindMultiply:
    case IL2KindDivide:
      return rowIndependent(il2Slot(node, IL2OperatorSlotLeft)) && rowIndependent(il2Slot(node, IL2OperatorSlotRight));
    default: return false;
  }
}

// Whether an IN's VALUES list (written as one, or made of a run of ORed
// equalities) holds only such values. One naming a column (x.b IN (y.a,
// 2), x.b = y.a + 1 OR x.b = 2) can be tested only once every table it
// names is on its row: not by the column's table alone, nor in its index
// search, which runs before that table's rows, and perhaps the other's,
// are read.
bool rowIndependentValues(const IL2Atom* values) {
  const IL2Atom* rows = il2Slot(values, IL2ValuesSlotRows);
  for (int i = 0; i < il2ListCount(rows); i++) {
    const IL2Atom* row = il2ListItem(rows, i);
    for (int k = 0; k < il2ListCount(row); k++)
      if (!rowIndependent(il2ListItem(row, k))) return false;
  }
  return true;
}

void quantifiedComponent(QVTableInterface* self, IL2Atom* c) {
  IL2Atom* leftRow = il2Slot(c, IL2QuantifiedSlotLeft);
  IL2Atom* column = nullptr;
  if (il2ListCount(leftRow) == 1 && il2SlotInt(c, IL2QuantifiedSlotOperator) == QVCompareEqual &&
      il2SlotInt(c, IL2QuantifiedSlotQuantifier) == QVQuantifierAny) {
    int32_t isExpression = 1;
    column = _calculateTargetColumn(self, il2ListItem(leftRow, 0), &isExpression, nullptr);
  }
  QVTableInterface* t = column ? ownerOf(column) : nullptr;
  IL2Atom* query = il2Slot(c, IL2QuantifiedSlotQuery);
  if (!t || (il2Kind(query) == IL2KindValues && !rowIndependentValues(query))) {
    addWhere(self, c);
    return;
  }
  t->localRestriction = 1;
  if (t->empty) return;
  if (t->indexList && _receiveINComponent(t->indexList, column, c, query, self->queryFlags)) return;
  addWhere(il2Kind(query) == IL2KindValues ? t : self, c);
}

void satisfiesComponent(QVTableInterface* self, IL2Atom* c) {
  const int32_t table = il2SlotInt(c, IL2SatisfiesSlotTableId);
  QVTableInterface* target = self->ftblsc > 0 ? findByMetapk(self, table) : self;
  if (!target) {
    self->done = 1;
    return;
  }
  if (!target->indexList || !_receiveSatisfiesComponent(target->indexList, c)) addWhere(target, c);
  target->localRestriction = 1;
  il2SetSlot(c, IL2SatisfiesSlotTableId, target);
}

}  // namespace

int32_t qvtinfIsStaticExpression(const IL2Atom* node) {
  switch (il2Kind(node)) {
    case IL2KindOuterReference:
    case IL2KindBitLiteral:
    case IL2KindCharacterLiteral:
    case IL2KindDateLiteral:
    case IL2KindTimeLiteral:
    case IL2KindTimestampLiteral:
    case IL2KindExactLiteral:
    case IL2KindYearMonthIntervalValue:
    case IL2KindYearMonthIntervalFields:
    case IL2KindDayTimeIntervalValue:
    case IL2KindDayTimeIntervalFields:
    case IL2KindBooleanLiteral:
    case IL2KindApproximateLiteral:
    case IL2KindRoutineParameter:
    case IL2KindSessionVariable:
      return 1;
    case IL2KindSelect:
      return (il2SlotInt(node, IL2SelectSlotFlags) & QVQueryOuterReference) ? 0 : 1;
    case IL2KindCast:
      return qvtinfIsStaticExpression(il2Slot(node, 3));
    case IL2KindCirca:
      return qvtinfIsStaticExpression(il2Slot(node, 2)) && qvtinfIsStaticExpression(il2Slot(node, 3));
    default:
      return 0;
  }
}

IL2Atom* qvtinf::_calculateTargetColumn(QVTableInterface* self, IL2Atom* operand, int32_t* isExpression,
                                        IL2Atom** preservedColumn) {
  *isExpression = 1;
  if (preservedColumn) *preservedColumn = nullptr;
  IL2Atom* cd = operand;
  int kind = il2Kind(cd);
  if (kind == IL2KindViewColumnDescr || (kind == IL2KindTableColumnDescr && il2Slot(cd, IL2ColumnSlotStandsFor))) {
    while (cd) {
      IL2Atom* next = il2Slot(cd, IL2ColumnSlotStandsFor);
      if (il2Kind(cd) != IL2KindViewColumnDescr && ownerOf(cd)) break;
      if (!next) break;
      cd = next;
    }
    kind = il2Kind(cd);
  }
  if (kind == IL2KindTableColumnDescr || (kind == IL2KindRootColumnDescr && qvtinfDefinitionSchemaFlag())) {
    QVTableInterface* t = ownerOf(cd);
    if (kind == IL2KindTableColumnDescr && t && t->isOuterJoinFeederTable == 1 && preservedColumn)
      *preservedColumn = cd;
    if (tracing(1)) {
      if (kind == IL2KindRootColumnDescr)
        ksLogMessage("_calculateTargetColumn");
      else if (t)
        ksLogMessage("_calculateTargetColumn, tinf=%s, iojft=%d, ojcd=%p", nameOf(t), t->isOuterJoinFeederTable,
                     preservedColumn ? static_cast<void*>(*preservedColumn) : nullptr);
      else
        ksLogMessage("_calculateTargetColumn, tinf=NULL");
      qvtinfDumpColumnDescr(cd, 3);
    }
    *isExpression = 0;
    return t && t->isOuterJoinFeederTable != 1 ? cd : nullptr;
  }
  (void)self;
  return nullptr;
}

QVJoin* qvtinf::_receiveJoinWhereComponent(IL2Atom* cda, IL2Atom* cdb, IL2Atom* comparison) {
  QVTableInterface* from = ownerOf(cda);
  QVTableInterface* to = ownerOf(cdb);
  if (!from->joins) {
    from->joins = qvaAllocInit(0);
    qvaSetReleaseObjects(from->joins, 1);
  }
  auto* join = static_cast<QVJoin*>(QVCommonCalloc(1, sizeof(QVJoin), "QVJoin*1"));
  join->cda = cda;
  join->cdb = cdb;
  join->comparison = comparison;
  join->shortcut = IL2NoKey;
  join->primaryKey = QVNotKeyPK;
  qvaAddObject(from->joins, join);
  if (tracing(1))
    ksLogMessage("_receiveJoinWhereComponent, self=%s, cda=%p, cdb=%p, from=%s, to=%s", nameOf(from),
                 static_cast<void*>(cda), static_cast<void*>(cdb), nameOf(from), nameOf(to));
  // Positions in key descriptions are 0-based, a descriptor's from 1.
  const int32_t position = il2SlotInt(cda, IL2ColumnSlotPosition) - 1;
  for (int i = 0; i < il2ListCount(from->keyDescriptions); i++) {
    IL2Atom* key = il2ListItem(from->keyDescriptions, i);
    IL2Atom* positions = il2Slot(key, IL2KeyColumnsSlotPositions);
    if (il2ListCount(positions) != 1 || il2SlotInt(positions, 1) != position) continue;
    const int32_t kind = il2SlotInt(key, IL2KeyColumnsSlotIndexKind);
    if (kind == IL2IndexKindPrimaryKey) {
      join->primaryKey = QVNoKeyPK;
    } else if (kind == IL2IndexKindForeignKey && to && il2SlotInt(key, IL2KeyColumnsSlotIndexColumn9) != IL2NoKey &&
               il2SlotInt(key, IL2KeyColumnsSlotIndexColumn9) == to->metapk) {
      join->shortcut = il2SlotInt(key, IL2KeyColumnsSlotConstraint);
      break;
    }
  }
  return join;
}

void qvtinf::_addColumnComparison(QVTableInterface* self, IL2Atom* column, int32_t op, IL2Atom* comparison,
                                  int32_t side) {
  QVTableInterface* t = ownerOf(column);
  IL2Atom* other = il2Slot(comparison, side == 1 ? IL2ComparisonSlotRight : IL2ComparisonSlotLeft);
  const bool isStatic = qvtinfIsStaticExpression(other) != 0;
  if (!isStatic && il2Kind(other) == IL2KindSelect && (il2SlotInt(other, IL2SelectSlotFlags) & QVQueryOuterReference)) {
    addWhere(self, comparison);
    return;
  }
  if (!t->indexList) {
    if (isStatic) {
      t->localRestriction = 1;
      addWhere(t, comparison);
    } else {
      addWhere(self, comparison);
    }
    return;
  }
  if (side == 2) op = il2CommutedComparison(op);
  if (il2ExprTypeCode(column) == QVTypeCircaDate && il2ExprTypeCode(other) != QVTypeCircaDate) {
    t->localRestriction = 1;
    addWhere(t, comparison);
  } else if (!isStatic) {
    addWhere(self, comparison);
  } else {
    t->localRestriction = 1;
    if (!qvqoptReceiveComponent(t->indexList, column, op, other, comparison)) addWhere(t, comparison);
  }
}

int qvtinf::_executeWhereStage1(QVTableInterface* self, IL2Atom* components) {
  if (tracing(1))
    ksLogMessage("_executeWhereStage1, self=%s, metaPK=%d, tablePK=%d", nameOf(self), self->metapk, self->pk);
  for (int i = 0; i < il2ListCount(components); i++) {
    IL2Atom* c = il2ListItem(components, i);
    const int kind = il2Kind(c);
    if (isComparison(kind)) {
      comparisonComponent(self, c);
    } else if (kind == IL2KindLike) {
      likeComponent(self, c);
    } else if (kind == IL2KindIsNull || kind == IL2KindIsNotNull) {
      nullTestComponent(self, c);
    } else if (kind == IL2KindQuantifiedComparison) {
      quantifiedComponent(self, c);
    } else if (kind == IL2KindRowIndexEquals || kind == IL2KindRowIndexIn) {
      auto* current = static_cast<QVTableInterface*>(self->context->currentTableInterface);
      const int taken = current ? (kind == IL2KindRowIndexEquals ? qvtinfRestrictByRowIndex(current, c)
                                                                 : qvtinfRestrictByRowIndexIn(current, c))
                                : 0;
      if (!taken) addWhere(self, c);
    } else if (kind == IL2KindSatisfies) {
      satisfiesComponent(self, c);
    } else {
      addWhere(self, c);
    }
  }
  return 1;
}

void qvtinfDumpColumnDescr(const IL2Atom* descriptor, int32_t indent) {
  if (!descriptor) {
    ksLogMessage("%*sNULL", int(indent), "");
    return;
  }
  const int kind = il2Kind(descriptor);
  const char* label = kind == IL2KindTableColumnDescr  ? "CD"
                      : kind == IL2KindViewColumnDescr ? "VD"
                      : kind == IL2KindExpressionColumnDescr ? "ED"
                                                             : nullptr;
  if (!label) return;
  const QVTableInterface* t = ownerOf(descriptor);
  const char* name = il2SlotStringText(descriptor, IL2ColumnSlotName);
  if (t)
    ksLogMessage("%*s%s=%p, name=%s, kind=%d, tinf=%s, redirect=%p, joinp=%p", int(indent), "", label,
                 static_cast<const void*>(descriptor), name ? name : "", kind, nameOf(t),
                 il2SlotPtr(descriptor, IL2ColumnSlotStandsFor), il2SlotPtr(descriptor, IL2ColumnSlotSpare));
  else
    ksLogMessage("%*s%s=%p, name=%s, kind=%d, tinf=NULL, redirect=%p, joinp=%p", int(indent), "", label,
                 static_cast<const void*>(descriptor), name ? name : "", kind,
                 il2SlotPtr(descriptor, IL2ColumnSlotStandsFor), il2SlotPtr(descriptor, IL2ColumnSlotSpare));
  if (IL2Atom* redirect = il2Slot(descriptor, IL2ColumnSlotStandsFor)) qvtinfDumpColumnDescr(redirect, indent + 3);
}
