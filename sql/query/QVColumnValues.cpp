// Column values of the current row combination (contract in
// QVTableInterface.h).
//
// A select-list column is found by following its descriptor: a redirect
// leads to the descriptor it stands for and that one's interface; a table
// or root column is read from its interface's current row (a VALUES list
// copies its stored record); an expression column is evaluated with the
// interface as the context's WHERE interface; a set-function column gives
// the row's contribution to its set function. Values read from rows are not
// loaded: they point at the row's bytes (a row record's, or a stepper's
// image read in place: QVTableScans.h), which stay valid while the row is
// current, and qvexecLoadValue unpacks them.
#include <cstring>

#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "QVCommonAlloc.h"
#include "QVEvalFunctions.h"
#include "QVEvalSupport.h"
#include "QVEvaluate.h"
#include "QVTRow.h"
#include "QVTSelectViaIndex.h"
#include "QVTableInterfaceSupport.h"
#include "QVTableScans.h"

using namespace qvtinf;

namespace {

QVTableInterface* ownerOf(const IL2Atom* descriptor) {
  return static_cast<QVTableInterface*>(il2SlotPtr(descriptor, IL2ColumnSlotTableInterface));
}

void nullValue(QVExpr* value, const IL2Atom* descriptor) {
  qvexecClearValue(value);
  if (descriptor) qvexecSetType(value, il2Slot(descriptor, IL2ColumnSlotType));
  value->isNull = 1;
}

// The stored forms of 0 and 1 as INT and as NUMERIC or DECIMAL: a count's
// contribution, which a build table stores as it is, once per row.
struct CountImages {
  uint8_t integer[2][4];
  uint8_t decimal[2][QVDecImageSize];
};

const CountImages& countImages() {
  static const CountImages images = [] {
    CountImages made{};
    for (int n = 0; n < 2; n++) {
      store_be32(made.integer[n], uint32_t(n));
      QVDecimal d;
      qvdecFromInt(&d, n);
      qvdecToBytes(&d, made.decimal[n]);
    }
    return made;
  }();
  return images;
}

// The number n as a value of the descriptor's type: 0 and 1 of INT, NUMERIC
// and DECIMAL in their stored form, other numbers loaded (an integer type
// in its field, anything else as a NUMERIC decimal).
void countValue(QVExpr* value, const IL2Atom* descriptor, int32_t n) {
  qvexecClearValue(value);
  qvexecSetType(value, il2Slot(descriptor, IL2ColumnSlotType));
  const int32_t code = qvexecTypeCode(value);
  if ((n == 0 || n == 1) && (code == QVTypeInteger || code == QVTypeNumeric || code == QVTypeDecimal)) {
    const CountImages& images = countImages();
    value->stored = code == QVTypeInteger ? images.integer[n] : images.decimal[n];
    value->length = code == QVTypeInteger ? 4u : code == QVTypeNumeric ? uint32_t(QVShortDecimalSize) : uint32_t(QVDecImageSize);
    return;
  }
  value->isLoaded = 1;
  if (qvevalIsInteger(qvexecTypeCode(value))) {
    (void)qvevalSetInteger(value, n);
  } else {
    QVDecimal d;
    qvdecFromInt(&d, n);
    qvevalSetDecimal(value, d);
  }
}

// Whether the DISTINCT key (the current row's distinct-key columns, then the
// argument) is in the interface's table already, through the index.
bool distinctKeySeen(QVTableInterface* self, int32_t indexId, QVExpr* argument) {
  if (!self->table) return false;
  const int32_t n = self->distinctSetFunctionCount;
  if (!self->groupingBuffer)
    self->groupingBuffer = QVCommonCalloc(size_t(n) + 1, sizeof(QVTKeyItem), "QVTKeyItem*1");
  auto* keys = static_cast<QVTKeyItem*>(self->groupingBuffer);
  for (int32_t i = 0; i < n; i++) {
    uint32_t length = 0;
    keys[i].value = qvtinfMemberValue(self, uint32_t(self->distinctSetFunctionColumns[i]), &length);
    keys[i].length = length;
  }
  keys[n].value = argument->stored;
  keys[n].length = argument->length;
  return qvtExistsViaIndex(self->table, uint32_t(indexId), uint32_t(n) + 1, keys) != 0;
}

// The per-row contribution of a set-function column.
void setFunctionContribution(QVTableInterface* self, IL2Atom* descriptor, QVExpr* value) {
  QVExecuteContext* context = self->context;
  IL2Atom* function = il2Slot(descriptor, IL2ColumnSlotExpression);
  const int32_t code = il2SlotInt(function, IL2SetFunctionSlotCode);
  IL2Atom* argument = il2Slot(function, IL2SetFunctionSlotArgument);
  if (il2SlotInt(function, IL2SetFunctionSlotFlag) == QVSetFunctionDistinct) {
    IL2Atom* holder = il2Slot(function, IL2SetFunctionSlotDistinct);
    QVExpr converted;
    if (holder) {
      qvexecEvaluateExpression(context, il2Slot(holder, IL2ColumnSlotExpression), &converted);
    } else {
      QVExpr raw;
      qvevalOperand(context, argument, &raw);
      qvexecConvertValue(context, &raw, il2Slot(descriptor, IL2ColumnSlotType), &converted, 1);
    }
    if (converted.isNull) {
      qvexecCopyValue(value, &converted);
      return;
    }
    const int32_t indexId = il2SlotInt(holder ? holder : descriptor, IL2ColumnSlotPosition);
    if (distinctKeySeen(self, indexId, &converted)) {
      nullValue(value, descriptor);
      return;
    }
    if (code == QVSetFunctionCount)
      countValue(value, descriptor, 1);
    else
      qvexecCopyValue(value, &converted);
    return;
  }
  if (code == QVSetFunctionCountRows) {
    countValue(value, descriptor, 1);
    return;
  }
  if (code == QVSetFunctionCount) {
    QVExpr operand;
    qvexecEvaluateExpression(context, argument, &operand);
    countValue(value, descriptor, operand.isNull ? 0 : 1);
    return;
  }
  qvexecEvaluateExpression(context, argument, value);
}

}  // namespace

void qvtinfColumnValueFromRow(QVTableInterface* self, IL2Atom* descriptor, QVExpr* value) {
  const int32_t n = il2SlotInt(descriptor, IL2ColumnSlotPosition) - 1;
  if (self && self->kind == IL2KindValues) {
    const int32_t row = self->valuesPosition;
    if (row >= 0 && row < self->valuesCount && n >= 0 && n < self->valuesColumns) {
      qvexecCopyValue(value, &self->valuesRows[row][n]);
      return;
    }
    nullValue(value, descriptor);
    return;
  }
  qvexecClearValue(value);
  qvexecSetType(value, il2Slot(descriptor, IL2ColumnSlotType));
  uint32_t length = 0;
  const uint8_t* bytes = self && n >= 0 ? qvtinfMemberValue(self, uint32_t(n), &length) : nullptr;
  if (!bytes) {
    value->isNull = 1;
    return;
  }
  value->stored = bytes;
  value->length = length;
  value->isLoaded = 0;
}

void qvtinfGetValueFromColumnDescr(QVTableInterface* self, IL2Atom* descriptor, QVExpr* value) {
  QVTableInterface* t = self;
  IL2Atom* cd = descriptor;
  for (;;) {
    while (IL2Atom* redirect = il2Slot(cd, IL2ColumnSlotStandsFor)) {
      t = ownerOf(redirect);
      cd = redirect;
    }
    const int kind = il2Kind(cd);
    if (kind == IL2KindRootColumnDescr || kind == IL2KindTableColumnDescr) {
      QVTableInterface* reader = t && t->kind == IL2KindValues ? t : ownerOf(cd);
      if (qvsrvDebugLevel & 0x10)
        ksLogMessage("qvtinfGetValueFromColumnDescr, self=%s, cd=%s, tinf=%s", qvtinfDebugName(self),
                     il2SlotStringText(cd, IL2ColumnSlotName) ? il2SlotStringText(cd, IL2ColumnSlotName) : "",
                     qvtinfDebugName(reader));
      qvtinfColumnValueFromRow(reader, cd, value);
      return;
    }
    if (kind != IL2KindExpressionColumnDescr || !t) {
      nullValue(value, cd);
      return;
    }
    switch (il2SlotInt(cd, IL2ColumnSlotTable)) {
      case QVRoleGroupingColumn:
        cd = il2Slot(cd, IL2ColumnSlotExpression);
        continue;
      case QVRoleGroupingExpression: {
        QVExecuteContext* context = t->context;
        void* saved = context->whereTableInterface;
        context->whereTableInterface = t;
        qvexecEvaluateExpression(context, il2Slot(cd, IL2ColumnSlotExpression), value);
        context->whereTableInterface = saved;
        return;
      }
      case QVRoleSetFunction:
        setFunctionContribution(t, cd, value);
        return;
      default:
        nullValue(value, cd);
        return;
    }
  }
}

void qvtinfGetValueAtIndex(QVTableInterface* self, int32_t i, QVExpr* value) {
  IL2Atom* descriptor =
      i < self->plc ? il2ListItem(self->pickList, i) : il2ListItem(self->extraPickList, i - self->plc);
  if (!descriptor) {
    nullValue(value, nullptr);
    return;
  }
  if (self->table) {
    qvtinfColumnValueFromRow(self, descriptor, value);
    return;
  }
  if (il2Kind(descriptor) == IL2KindOuterReference) descriptor = il2Slot(descriptor, IL2OuterReferenceSlotColumn);
  QVTableInterface* t = self->kind == IL2KindValues ? self : ownerOf(descriptor);
  qvtinfGetValueFromColumnDescr(t, descriptor, value);
}

namespace {

// The select-list column that carries the set function; null for none.
IL2Atom* setFunctionColumn(const QVTableInterface* self, const IL2Atom* setFunction) {
  auto carries = [setFunction](const IL2Atom* d) {
    return il2Kind(d) == IL2KindExpressionColumnDescr && il2SlotInt(d, IL2ColumnSlotTable) == QVRoleSetFunction &&
           il2Slot(d, IL2ColumnSlotExpression) == setFunction;
  };
  for (int32_t i = 0; i < self->plc + self->eplc; i++) {
    IL2Atom* d = i < self->plc ? il2ListItem(self->pickList, i) : il2ListItem(self->extraPickList, i - self->plc);
    // A build table rewrote its pick list; the saved copies still say
    // which column carried the set function.
    const IL2Atom* original = i < self->plc && self->savedDescriptors ? self->savedDescriptors[i] : d;
    if (carries(original) || carries(d)) return d;
  }
  return nullptr;
}

}  // namespace

void qvtinfSetFunctionValue(QVTableInterface* self, IL2Atom* setFunction, QVExpr* value) {
  if (IL2Atom* column = setFunctionColumn(self, setFunction)) {
    qvtinfColumnValueFromRow(self, column, value);
    return;
  }
  qvsesExceptionCondition(self->context, QVERR_SET_FUNCTION_COLUMN);
  nullValue(value, nullptr);
}

// The evaluator's current-row values, read through the interfaces.
int qvtinfMemberRowIndex(void* tableInterface, int32_t member, int32_t* rowIndex) {
  QVTableInterface* m = qvtinfMember(static_cast<QVTableInterface*>(tableInterface), member);
  if (!m) return -1;
  QVTableInterface* base = qvtinfFindBaseMember(m);
  const uint32_t rowId = base ? qvtinfMemberRowId(base) : QVTNoRow;
  if (rowId == QVTNoRow) return 0;
  *rowIndex = int32_t(rowId);
  return 1;
}

int qvtinfSetFunctionValueOf(QVExecuteContext*, void* tableInterface, IL2Atom* node, QVExpr* result) {
  auto* t = static_cast<QVTableInterface*>(tableInterface);
  IL2Atom* column = setFunctionColumn(t, node);
  if (!column) return QVERR_SET_FUNCTION_COLUMN;
  qvtinfColumnValueFromRow(t, column, result);
  return 0;
}
