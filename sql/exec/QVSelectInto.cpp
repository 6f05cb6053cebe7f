/*
 * Runs a query and copies the columns of its first row, by position, into the records
 * qvexecTargetValue finds for the targets. The row walk is begun before the interface is prepared,
 * so that a read cut short at any later step can be told from a query that simply has no more
 * rows. Each exit after the interface is made releases it.
 */
#include "QVSelectInto.h"

#include <cstring>

#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCollations.h"
#include "QVDataChangeSupport.h"
#include "QVEvaluate.h"
#include "QVExecConditions.h"
#include "QVExecuteContext.h"
#include "QVSessionErrors.h"
#include "QVTableInterface.h"

QVExpr* qvexecTargetValue(QVExecuteContext* context, IL2Atom* target) {
  if (il2Kind(target) == IL2KindRoutineParameter)
    return static_cast<QVExpr*>(il2SlotPtr(target, IL2ColumnSlotTableInterface));
  const char* name = il2SlotStringText(target, IL2SessionVariableSlotName);
  QVArray* variables = context->declaredVariables;
  // Each entry is one block: a name field of QVVariableNameSize bytes, then the value record,
  // which is why the result points into the entry itself.
  for (int32_t i = 0; name && variables && i < qvaCount(variables); i++) {
    auto* entry = static_cast<char*>(qvaObjectAtIndex(variables, i));
    // A name with no terminator inside its field is skipped first, since the comparison would read
    // on into the value record.
    if (!entry || strnlen(entry, QVVariableNameSize) == QVVariableNameSize || qvcolmCompareNames(entry, name) != 0)
      continue;
    return reinterpret_cast<QVExpr*>(entry + QVVariableNameSize);
  }
  return nullptr;
}

namespace {

// The type a target takes: a routine parameter's type node (slot 1); a
// session variable's is the type of its value record, whose type words
// are the first cells of a type node.
IL2Atom* targetType(QVExecuteContext* context, IL2Atom* target, const QVExpr* record) {
  if (il2Kind(target) == IL2KindRoutineParameter) return il2Slot(target, IL2SlotType);
  if (!record || record->typeWords[0] == 0) return nullptr;
  // The first word counts itself and the kind, so 5 words make a node with 3 slots, filled from
  // typeWords[2] to typeWords[4]. At most five slots are copied.
  const uint32_t words = uint32_t(record->typeWords[0]);
  IL2Atom* type = il2MakeN(context, int(record->typeWords[1]), words > 2 ? words - 2 : 0);
  for (uint32_t slot = 1; slot + 1 < words && slot <= 5; slot++) *il2SlotAddress(type, int(slot)) = record->typeWords[slot + 1];
  return type;
}

}  // namespace

int qvexecSelectInto(QVExecuteContext* context, IL2Atom* statement) {
  QVTableInterface* query = qvtinfAllocTableInterface(context, il2Slot(statement, IL2SelectIntoSlotQuery), 1, 0, 0);
  if (!query) return 0;
  qvtinfSetCacheable(query, 0);
  // A read the transaction cut short (a refused row lock) is no "no row".
  const QVRowWalk walk = qvexecBeginRowWalk(context);
  if (!qvtinfPrepareTableForFetch(query)) {
    qvtinfRelease(query, 1);
    return 0;
  }
  const int found = qvtinfPrepareFirstRow(query);
  if (qvexecRowWalkFailed(context, walk)) {
    qvtinfRelease(query, 1);
    return 0;
  }
  IL2Atom* targets = il2Slot(statement, IL2SelectIntoSlotTargets);
  if (!found) {
    qvsesCompletionCondition(context, QVCOND_NO_ROW);
    for (int i = 0; i < il2ListCount(targets); i++) {
      IL2Atom* target = il2ListItem(targets, i);
      if (QVExpr* record = qvexecTargetValue(context, target)) {
        // The type comes first because a session variable's is read from the very record that is
        // cleared next.
        IL2Atom* type = targetType(context, target, record);
        qvexecClearValue(record);
        qvexecSetType(record, type);
        record->isNull = 1;
      }
    }
    qvtinfRelease(query, 1);
    return 1;
  }
  for (int i = 0; i < il2ListCount(targets); i++) {
    IL2Atom* target = il2ListItem(targets, i);
    QVExpr value{};
    qvexecClearValue(&value);
    qvtinfGetValueAtIndex(query, i, &value);
    qvexecLoadValue(&value);
    QVExpr converted{};
    QVExpr* record = qvexecTargetValue(context, target);
    IL2Atom* type = targetType(context, target, record);
    if (!type) {
      if (record) qvexecCopyValue(record, &value);  // a variable without a type takes the value's
    } else if (qvexecConvertValue(context, &value, type, &converted, 1) == 0 && record) {
      qvexecCopyValue(record, &converted);
    }
  }
  if (qvtinfPrepareNextRow(query)) qvsesExceptionCondition(context, QVERR_SUBQUERY_ROWS);
  // Tested again because the step to a second row can be cut short too, and its "no more rows"
  // would then prove nothing.
  const bool cutShort = qvexecRowWalkFailed(context, walk);
  qvtinfRelease(query, 1);
  return cutShort ? 0 : 1;
}
