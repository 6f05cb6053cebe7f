/*
 * Sets a base table's unique-number counter from a column's contents or from an expression. The
 * two entry points differ only in the slots they read and in whether the counter may fall; both go
 * through setCounter, which has newValue open the table and work out the number before anything is
 * written. A table that cannot be opened fails the statement, while an unusable value leaves the
 * counter alone.
 */
#include "QVUniqueValues.h"

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "QVCatalogueAccess.h"
#include "QVDecimal.h"
#include "QVEvaluate.h"
#include "QVExecValues.h"
#include "QVExecuteContext.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTTableAttributes.h"
#include "QVTTableHandle.h"

namespace {

// The counter's new value: 1 with it, 0 with nothing to set (475 added),
// -1 when the table cannot be opened.
int newValue(QVExecuteContext* context, IL2Atom* table, IL2Atom* column, IL2Atom* value, QVTTableHandle** handle,
             uint32_t* counter) {
  *handle = qvcatOpenTableForUpdate(context, il2SlotInt(table, IL2TableSlotStorageId));
  if (!*handle) return -1;
  if (column) {
    // The largest value the column holds, -1 for none.
    const uint32_t position = uint32_t(il2SlotInt(column, IL2ColumnSlotPosition) - 1);
    // The search starts at -1, so the values 3, 9 and NULL give 9, while a column holding only -5
    // still gives -1.
    int32_t largest = -1;
    QVTScan scan{};
    for (QVTRow* row = qvtFirstRow(&scan, *handle); row; row = qvtNextRow(&scan)) {
      uint32_t length = 0;
      const uint8_t* bytes = qvtGetColumnValue(row, position, &length);
      if (bytes && length >= 4 && int32_t(load_be32(bytes)) > largest) largest = int32_t(load_be32(bytes));
      qvtReleaseRow(row);
    }
    *counter = uint32_t(largest);
    return 1;
  }
  QVExpr result;
  qvexecEvaluateExpression(context, value, &result);
  qvexecLoadValue(&result);
  int32_t n = 0;
  if (result.isNull || result.convStatus != 0 || !result.decimal || qvdecToInt(result.decimal, &n) != QVDecExact) {
    qvsesExceptionCondition2(context, QVERR_UNIQUE_VALUE, "SET UNIQUE");
    return 0;
  }
  *counter = uint32_t(n);
  return 1;
}

int setCounter(QVExecuteContext* context, IL2Atom* table, IL2Atom* column, IL2Atom* value, bool onlyRaise) {
  QVTTableHandle* handle = nullptr;
  uint32_t counter = 0;
  const int found = newValue(context, table, column, value, &handle, &counter);
  if (found < 0) return 0;
  if (found == 0) return 1;
  // The comparison is signed. With the counter at 40, a replayed 25 is skipped and 55 is written;
  // the -1 of an empty column, held here as a large unsigned number, cannot replace a counter of 0
  // or more.
  if (!onlyRaise || int32_t(counter) >= int32_t(qvtUniqueNumber(handle))) qvtSetUniqueNumber(handle, counter);
  return 1;
}

}  // namespace

int qvexecSetUnique(QVExecuteContext* context, IL2Atom* statement) {
  return setCounter(context, il2Slot(statement, IL2SetUniqueSlotTable), il2Slot(statement, IL2SetUniqueSlotColumn),
                    il2Slot(statement, IL2SetUniqueSlotValue), false);
}

int qvexecSetUniqueReplication(QVExecuteContext* context, IL2Atom* statement) {
  return setCounter(context, il2Slot(statement, IL2SetUniqueReplicationSlotTable),
                    il2Slot(statement, IL2SetUniqueReplicationSlotColumn),
                    il2Slot(statement, IL2SetUniqueReplicationSlotValue), true);
}
