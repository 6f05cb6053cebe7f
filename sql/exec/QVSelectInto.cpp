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
  for (int32_t i = 0; name && variables && i < qvaCount(variables); i++) {
    auto* entry = static_cast<char*>(qvaObjectAtIndex(variables, i));
    if (!entry || strnlen(entry, QVVariableNameSize) == QVVariableNameSize || qvcolmCompareNames(entry, name) != 0)
      continue;
    return reinterpret_cast<QVExpr*>(entry + QVVariableNameSize);
  }
  return nullptr;
}

int qvexecSelectInto(QVExecuteContext* context, IL2Atom* statement) {
  QVTableInterface* query = qvtinfAllocTableInterface(context, il2Slot(statement, IL2SelectIntoSlotQuery), 1, 0, 0);
  if (!query) return 0;
  qvtinfSetCacheable(query, 0);
  if (!qvtinfPrepareTableForFetch(query)) {
    qvtinfRelease(query, 1);
    return 0;
  }
  IL2Atom* targets = il2Slot(statement, IL2SelectIntoSlotTargets);
  if (!qvtinfPrepareFirstRow(query)) {
    qvsesCompletionCondition(context, QVCOND_NO_ROW);
    for (int i = 0; i < il2ListCount(targets); i++) {
      IL2Atom* target = il2ListItem(targets, i);
      if (QVExpr* record = qvexecTargetValue(context, target)) {
        qvexecClearValue(record);
        qvexecSetType(record, il2Slot(target, IL2SlotType));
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
    if (qvexecConvertValue(context, &value, il2Slot(target, IL2SlotType), &converted, 1) == 0 && record)
      qvexecCopyValue(record, &converted);
  }
  if (qvtinfPrepareNextRow(query)) qvsesExceptionCondition(context, QVERR_SUBQUERY_ROWS);
  qvtinfRelease(query, 1);
  return 1;
}
