#include "QVSearchedChange.h"

#include <string>
#include <vector>

#include "IL2Kinds.h"
#include "QVCheckDataChange.h"
#include "QVDataChangeHooks.h"
#include "QVDataChangeSupport.h"
#include "QVEvaluate.h"
#include "QVExecConditions.h"
#include "QVExecuteContext.h"
#include "QVGrants.h"
#include "QVIntegrityChecks.h"
#include "QVPrivilegeCache.h"
#include "QVRowChanges.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTableInterface.h"

namespace {

bool counted(const QVExecuteContext* context) { return context->errorCount != 0 || context->exceptionCount != 0; }

// The rows the interface qualifies, collected before any changes.
// Null after the failure was reported, also when the transaction cut the
// walk (begun before the interface was prepared) short: then rows that
// qualify were never seen.
QVTRowSet* qualifyingRows(QVExecuteContext* context, QVTableInterface* tableInterface, const QVRowWalk& walk) {
  QVTRowSet* rows = qvtrsNew(qvtinfOpenTable(tableInterface));
  for (int more = qvtinfPrepareFirstRow(tableInterface); more; more = qvtinfPrepareNextRow(tableInterface))
    if (QVTRow* row = qvtinfCurrentRow(tableInterface)) qvtrsAddRow(rows, row);
  if (!qvexecRowWalkFailed(context, walk) && !counted(context)) return rows;
  qvtrsRelease(rows);
  return nullptr;
}

// The one row a positioned change names, in a set of the interface's table.
QVTRowSet* oneRow(QVTableInterface* tableInterface, QVTRow* row) {
  QVTRowSet* rows = qvtrsNew(qvtinfOpenTable(tableInterface));
  if (rows) qvtrsAddRow(rows, row);
  return rows;
}

// The statement's interface, made with a view's check option requested
// and prepared; null after the failure was reported.
QVTableInterface* targetInterface(QVExecuteContext* context, IL2Atom* statement) {
  QVTableInterface* target = qvexecTargetInterface(context, statement);
  if (!target) return nullptr;
  qvtinfSetCacheable(target, 0);
  if (context->exceptionCount || !qvtinfPrepareTableForFetch(target)) {
    qvtinfRelease(target, 1);
    return nullptr;
  }
  return target;
}

// The new values of one row, evaluated with the row current and converted.
bool newValues(QVExecuteContext* context, IL2Atom* expressions, const std::vector<IL2Atom*>& columns,
               std::vector<QVExpr>* values) {
  for (size_t i = 0; i < columns.size(); i++) {
    QVExpr value{};
    qvexecEvaluateExpression(context, il2ListItem(expressions, int(i)), &value);
    if (value.convStatus != 0) return false;
    if (!qvexecValueForColumn(context, &value, columns[i], &(*values)[i])) return false;
  }
  return true;
}

// The new values of every row, in their stored forms, computed before any
// row of the statement changes: a value that reads tables (a subquery, a
// routine) reads them as they were before the statement, as the WHERE
// clause did, and never a row the statement changed already.
struct NewValues {
  struct Form {
    int32_t form;  // qvtinfStoredForm's answer
    int32_t code;  // the value's type code
    bool null;
    size_t at;  // in bytes
    uint32_t length;
  };
  std::vector<Form> forms;  // the row's n values, row after row
  std::vector<uint8_t> bytes;

  void add(const QVExpr& value) {
    uint8_t room[QVStoredValueRoom];
    const void* stored = nullptr;
    uint32_t length = 0;
    const int form = qvtinfStoredForm(&value, room, &stored, &length);
    const bool null = value.isNull;
    forms.push_back({form, qvexecTypeCode(&value), null, bytes.size(), null ? 0 : length});
    if (!null && length > 0) bytes.insert(bytes.end(), static_cast<const uint8_t*>(stored), static_cast<const uint8_t*>(stored) + length);
  }
  // Stores value k: 1, or what qvtinfStoreValueInRow answers for a refusal.
  // An empty value is not NULL: its bytes point somewhere though none were
  // kept (the store holds no bytes while only empty values came).
  int store(QVTRow* row, uint32_t column, size_t k) const {
    static const uint8_t kNoBytes = 0;
    const Form& f = forms[k];
    if (f.form != 1) return f.form;
    const void* at = f.null ? nullptr : f.length == 0 ? &kNoBytes : bytes.data() + f.at;
    return qvtinfStoreFormInRow(row, column, f.code, at, f.length);
  }
};

}  // namespace

int qvexecSearchedUpdate(QVExecuteContext* context, IL2Atom* statement) {
  return qvexecUpdateRows(context, statement, nullptr);
}

int qvexecUpdateRows(QVExecuteContext* context, IL2Atom* statement, QVTRow* only) {
  IL2Atom* setColumns = il2Slot(statement, IL2UpdateSlotColumns);
  IL2Atom* expressions = il2Slot(statement, IL2UpdateSlotValues);
  IL2Atom* constraints = il2Slot(statement, IL2UpdateSlotConstraints);
  IL2Atom* base = il2Slot(statement, IL2UpdateSlotBaseTable);
  const int32_t baseKey = il2SlotInt(base, IL2TableSlotKey);

  // 1-3. The UPDATE privilege of every column (389 names it); the base
  // columns the values go to.
  std::vector<IL2Atom*> columns;
  std::vector<uint32_t> changedColumns;
  std::vector<int32_t> changedNumbers;
  for (int i = 0; i < il2ListCount(setColumns); i++) {
    IL2Atom* column = il2ListItem(setColumns, i);
    qvpchkCheckColumnPrivilege(context, column, QVPCHK_UPDATE);
    IL2Atom* baseColumn = qviswBaseColumn(column);
    columns.push_back(baseColumn);
    changedColumns.push_back(uint32_t(il2SlotInt(baseColumn, IL2ColumnSlotPosition) - 1));
    changedNumbers.push_back(int32_t(changedColumns.back()));
  }
  if (context->errorCount) return 1;  // the errors decide the statement
  const uint32_t n = uint32_t(columns.size());
  IL2Atom* primaryKey = il2Slot(statement, IL2UpdateSlotPrimaryKey);
  if (qvexecRefusesUnloggableChange(context, base, primaryKey)) return 0;

  // 4-6. The rows, then their changes.
  const QVRowWalk walk = qvexecBeginRowWalk(context);
  QVTableInterface* target = targetInterface(context, statement);
  if (!target) return 0;
  const QVDataChangeHooks* hooks = qvexecDataChangeHooks();
  qvexecFireTableTriggers(context, baseKey, QVTriggerUpdate, QVTriggerBeforeStatement, nullptr, int32_t(n),
                          changedNumbers.data());
  QVTRowSet* rows = only ? oneRow(target, only) : qualifyingRows(context, target, walk);
  if (!rows) {
    qvtinfRelease(target, 1);
    return 0;
  }
  QVTTableHandle* handle = qvtinfOpenTable(target);
  const std::vector<QVReferencedKeys*> keys = qvexecReferencedKeysOf(context, constraints, handle, qvtrsCount(rows));
  QVTRowSet* changed = qvtrsNew(handle);
  std::vector<QVExpr> values(n);
  // Rows logged one by one (qvexecLogsRowByRow) are logged by the key each
  // had before the statement, taken before the row changes.
  const bool literalLog = qvexecLogsRowByRow(context, base) && primaryKey && hooks->qvexecLogUpdateRow &&
                          hooks->qvexecKeyCondition;
  struct KeyBefore {
    QVTRow* row;  // held by the changed set
    std::string condition, entries;
  };
  std::vector<KeyBefore> keysBefore;
  int result = 1;
  NewValues computed;
  for (bool more = qvtrsFirst(rows); more && result == 1; more = qvtrsNext(rows)) {
    qvtinfSetCurrentRow(target, qvtrsCurrent(rows));
    if (!newValues(context, expressions, columns, &values)) result = 0;
    for (uint32_t i = 0; i < n && result == 1; i++) computed.add(values[i]);
  }
  size_t next = 0;
  for (bool more = result == 1 && qvtrsFirst(rows); more && result == 1; more = qvtrsNext(rows), next += n) {
    QVTRow* row = qvtrsCurrent(rows);
    qvtinfSetCurrentRow(target, row);
    if (qvexecFireTableTriggers(context, baseKey, QVTriggerUpdate, QVTriggerBeforeRow, row, int32_t(n),
                                changedNumbers.data()) != 1)
      continue;
    if (literalLog) {
      keysBefore.push_back({row, std::string(), std::string()});
      if (!hooks->qvexecKeyCondition(context, row, primaryKey, &keysBefore.back().condition,
                                     &keysBefore.back().entries)) {
        result = 0;
        break;
      }
    }
    // The row's lock for writing is taken here; a refused one ends the
    // statement before the row changes.
    qvexecTakeKeys(context, keys, row);
    if (!qvtBeginRowUpdateColumns(row, n, changedColumns.data())) {
      qvexecTransactionFailure(context);
      result = 0;
      break;
    }
    for (uint32_t i = 0; i < n && result == 1; i++) {
      const int stored = computed.store(row, changedColumns[i], next + i);
      if (stored != 1) {
        qvexecStoreFailed(context, columns[i], stored);
        result = 0;
      }
    }
    if (!qvtEndRowUpdateColumns(row, n, changedColumns.data()) && result == 1) {
      qvexecTransactionFailure(context);
      result = 0;
    }
    qvexecTakeNewKeys(context, keys, row);
    qvtrsAddRow(changed, row);
    qvexecFireTableTriggers(context, baseKey, QVTriggerUpdate, QVTriggerAfterRow, row, int32_t(n),
                            changedNumbers.data());
  }
  qvtrsRelease(rows);

  // 7-10. Constraints, the view's check option, NO ACTION, the reply.
  const int32_t count = qvtrsCount(changed);
  if (result == 1 && !counted(context) && count == 0) qvsesCompletionCondition(context, QVCOND_NO_ROW);
  if (result == 1 && !context->errorCount && count > 0) {
    result = qvexecCheckInsertedRows(context, constraints, target, changed, 0);
    if (result == 1 && context->viewCheckNeeded)
      result = qvexecCheckViewRows(context, il2Slot(statement, IL2UpdateSlotTarget), changed);
    if (result == 1) result = qvexecCheckReferences(context, keys, 0);
  }
  if (result == 1)
    result = qvexecFireTableTriggers(context, baseKey, QVTriggerUpdate, QVTriggerAfterStatement, nullptr, int32_t(n),
                                     changedNumbers.data());
  if (!counted(context)) qvexecDataChangeReply(context, count, -1, "UPDATE");
  if (result == 1 && count > 0 && hooks->qvtvUpdateRows && qvexecTableHasTextIndex(context, baseKey))
    hooks->qvtvUpdateRows(context, baseKey, changed, setColumns);
  // 12. Inside a routine each changed row is logged by its key, in the
  // order the rows changed.
  if (result == 1 && literalLog) {
    for (size_t i = 0; i < keysBefore.size() && result == 1; i++)
      if (!hooks->qvexecLogUpdateRow(context, setColumns, keysBefore[i].row, base, keysBefore[i].condition,
                                     keysBefore[i].entries))
        result = 0;
    context->logStatement = 0;
  }
  qvtrsRelease(changed);
  qvtinfRelease(target, 1);
  return result == 1 && !counted(context) ? 1 : 0;
}

int qvexecSearchedDelete(QVExecuteContext* context, IL2Atom* statement) {
  return qvexecDeleteRows(context, statement, nullptr);
}

int qvexecDeleteRows(QVExecuteContext* context, IL2Atom* statement, QVTRow* only) {
  IL2Atom* targetNode = il2Slot(statement, IL2DeleteSlotTarget);
  IL2Atom* constraints = il2Slot(statement, IL2DeleteSlotConstraints);
  IL2Atom* base = il2Slot(statement, IL2DeleteSlotBaseTable);
  const int32_t baseKey = il2SlotInt(base, IL2TableSlotKey);

  // 1-3.
  if (!qvexecTablePrivilege(context, qvexecTargetObjectKey(targetNode), QVPCHK_DELETE, "DELETE")) return 0;
  IL2Atom* primaryKey = il2Slot(statement, IL2DeleteSlotPrimaryKey);
  // A DELETE of every row logs as such whatever it reads.
  const bool everyRow = !only && !il2Slot(statement, IL2DeleteSlotWhere) && il2Kind(targetNode) != IL2KindViewTable;
  if (!everyRow && qvexecRefusesUnloggableChange(context, base, primaryKey)) return 0;
  const QVRowWalk walk = qvexecBeginRowWalk(context);
  QVTableInterface* target = targetInterface(context, statement);
  if (!target) return 0;
  const QVDataChangeHooks* hooks = qvexecDataChangeHooks();
  qvexecFireTableTriggers(context, baseKey, QVTriggerDelete, QVTriggerBeforeStatement, nullptr);
  QVTTableHandle* handle = qvtinfOpenTable(target);

  // 4-5. The whole table at once when nothing restricts the rows (a view
  // restricts them by its own query) and no foreign key refers to them;
  // else the rows one by one.
  const bool wholeTable = !only && !il2Slot(statement, IL2DeleteSlotWhere) &&
                          il2Kind(targetNode) != IL2KindViewTable && !qvexecTableIsReferenced(context, constraints);
  QVTRowSet* rows = nullptr;
  std::vector<QVReferencedKeys*> keys;
  int32_t count = 0;
  if (wholeTable) {
    count = qvtRowCount(handle);
  } else {
    rows = only ? oneRow(target, only) : qualifyingRows(context, target, walk);
    if (!rows) {
      qvtinfRelease(target, 1);
      return 0;
    }
    count = qvtrsCount(rows);
    keys = qvexecReferencedKeysOf(context, constraints, handle, count);
    for (bool more = qvtrsFirst(rows); more; more = qvtrsNext(rows)) qvexecTakeKeys(context, keys, qvtrsCurrent(rows));
  }

  // 6-7. The removal, NO ACTION, the reply.
  int result = 1;
  if (count > 0) {
    if (hooks->qvtvDeleteRows && qvexecTableHasTextIndex(context, baseKey)) hooks->qvtvDeleteRows(context, baseKey, rows);
    if (!qvtDeleteRows(handle, rows)) {
      qvexecTransactionFailure(context);
      result = 0;
    } else {
      result = qvexecCheckReferences(context, keys, 1);
    }
    if (result == 1 && !counted(context) && !only) qvexecDataChangeReply(context, count, -1, "DELETE");
  } else if (!counted(context)) {
    qvsesCompletionCondition(context, QVCOND_NO_ROW);
  }
  // 8. Each removed row (by its primary key), or the whole table, is logged
  // where the text would not replay the same (qvexecLogsRowByRow); such a
  // change of rows without a key was refused above (outside routines).
  if (result == 1 && count > 0 && (primaryKey || !rows) && qvexecLogsRowByRow(context, base) &&
      hooks->qvexecLogDeleteRow) {
    if (!rows && !hooks->qvexecLogDeleteRow(context, nullptr, primaryKey, base)) result = 0;
    for (bool more = rows && qvtrsFirst(rows); more && result == 1; more = qvtrsNext(rows))
      if (!hooks->qvexecLogDeleteRow(context, qvtrsCurrent(rows), primaryKey, base)) result = 0;
    context->logStatement = 0;
  }
  // 9.
  if (result == 1) result = qvexecFireTableTriggers(context, baseKey, QVTriggerDelete, QVTriggerAfterStatement, nullptr);
  if (rows) qvtrsRelease(rows);
  qvtinfRelease(target, 1);
  return result == 1 && !counted(context) ? 1 : 0;
}
