#include "QVInsert.h"

#include <string>
#include <vector>

#include "IL2Kinds.h"
#include "QVCheckDataChange.h"
#include "QVCheckExpression.h"
#include "QVDataChangeHooks.h"
#include "QVDataChangeSupport.h"
#include "QVEvalSupport.h"
#include "QVEvaluate.h"
#include "QVExecuteContext.h"
#include "QVIntegrityChecks.h"
#include "QVParseSupport.h"
#include "QVRowChanges.h"
#include "QVRowLevelPrivileges.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTTableAttributes.h"
#include "QVTTransaction.h"
#include "QVTableInterface.h"

namespace {

// A value as it goes into a row: its stored bytes, copied.
struct Stored {
  bool isNull = true;
  std::string bytes;
};
using SourceRow = std::vector<Stored>;

// An insert column: the descriptor listed and the base column it fills.
struct Target {
  IL2Atom* listed;
  IL2Atom* base;
  uint32_t number;  // from 0
};

uint32_t numberOf(const IL2Atom* column) { return uint32_t(il2SlotInt(column, IL2ColumnSlotPosition) - 1); }

bool copyStored(QVExecuteContext* context, const QVExpr& value, const IL2Atom* column, Stored* out) {
  uint8_t room[QVStoredValueRoom];
  const void* bytes = nullptr;
  uint32_t length = 0;
  const int form = qvtinfStoredForm(&value, room, &bytes, &length);
  if (form > 1) {
    qvexecStoreFailed(context, column, form);
    return false;
  }
  out->isNull = bytes == nullptr;
  if (bytes) out->bytes.assign(static_cast<const char*>(bytes), length);
  return true;
}

// A lone COUNT(*) query's one value: the count of its rows, a DECIMAL.
void countOf(QVExecuteContext* context, QVTableInterface* source, QVExpr* value) {
  qvexecSetType(value, qviswNumericType(context, QVTypeDecimal, 38, 0));
  qvtinfCountRows(source, value->decimal);
  value->isLoaded = 1;
}

// The source read whole: each row's values converted and copied.
bool readSource(QVExecuteContext* context, QVTableInterface* source, const std::vector<Target>& targets,
                std::vector<SourceRow>* rows) {
  for (int more = qvtinfPrepareFirstRow(source); more; more = qvtinfPrepareNextRow(source)) {
    SourceRow row(targets.size());
    for (size_t i = 0; i < targets.size(); i++) {
      QVExpr value{};
      qvexecClearValue(&value);
      if (source->countOnly)
        countOf(context, source, &value);
      else
        qvtinfGetValueAtIndex(source, int32_t(i), &value);
      qvexecLoadValue(&value);
      QVExpr converted{};
      if (!qvexecValueForColumn(context, &value, targets[i].base, &converted)) return false;
      if (!copyStored(context, converted, targets[i].base, &row[i])) return false;
    }
    rows->push_back(std::move(row));
    if (context->errorCount || context->exceptionCount) return false;
  }
  return context->errorCount == 0 && context->exceptionCount == 0;
}

bool hasConstraints(const IL2Atom* constraints) {
  return il2Slot(constraints, IL2TableConstraintsSlotChecks) || il2Slot(constraints, IL2TableConstraintsSlotPrimaryKey) ||
         il2Slot(constraints, IL2TableConstraintsSlotUniqueKeys) ||
         il2Slot(constraints, IL2TableConstraintsSlotForeignKeys);
}

// A default that reads the clock, also inside a CAST: its value would not
// be the same on replay.
bool readsClock(const IL2Atom* expression) {
  if (il2Kind(expression) == IL2KindCast) expression = il2Slot(expression, IL2CastSlotOperand);
  const int kind = il2Kind(expression);
  return kind == IL2KindCurrentDate || kind == IL2KindCurrentTime || kind == IL2KindCurrentTimestamp;
}

// The default of an omitted column into the new row: a unique number
// (SELECT UNIQUE) drawn from the table, which becomes the session's last
// (IDENTITY), anything else evaluated.
bool storeDefault(QVExecuteContext* context, QVTRow* row, IL2Atom* column, bool* drewUnique, bool* readClock) {
  IL2Atom* expression = il2Slot(column, IL2ColumnSlotExpression);
  QVExpr value{};
  qvexecClearValue(&value);
  if (il2Kind(expression) == IL2KindSelectUnique) {
    qvexecSetType(&value, il2Slot(column, IL2ColumnSlotType));
    qvexecSetTypeCode(&value, QVTypeInteger);
    value.isLoaded = 1;
    // Every field of the integer, and its stored form, which the conversion
    // to the column's type reads.
    qvevalSetInteger(&value, int32_t(qvtNextUniqueNumber(qvtRowTable(row))));
    *drewUnique = true;
    const QVDataChangeHooks* hooks = qvexecDataChangeHooks();
    if (hooks->qvsesSetLastRowIndex && context->session) hooks->qvsesSetLastRowIndex(context->session, value.ival);
  } else {
    qvexecEvaluateExpression(context, expression, &value);
    if (value.convStatus != 0) return false;
    if (readsClock(expression)) *readClock = true;
  }
  QVExpr converted{};
  if (!qvexecValueForColumn(context, &value, column, &converted)) return false;
  const int stored = qvtinfStoreValueInRow(row, numberOf(column), &converted);
  if (stored == 1) return true;
  qvexecStoreFailed(context, column, stored);
  return false;
}

}  // namespace

int qvexecInsert(QVExecuteContext* context, IL2Atom* statement) {
  IL2Atom* targetNode = il2Slot(statement, IL2InsertSlotTarget);
  IL2Atom* listed = il2Slot(statement, IL2InsertSlotColumns);
  IL2Atom* constraints = il2Slot(statement, IL2InsertSlotConstraints);
  IL2Atom* base = il2Slot(statement, IL2InsertSlotBaseTable);
  const int32_t objectKey = qvexecTargetObjectKey(targetNode);
  const int32_t baseKey = il2SlotInt(base, IL2TableSlotKey);

  // 1. The INSERT privilege: on the table when every column is given in
  // its own order, else on each listed column.
  if (listed == il2Slot(targetNode, IL2TableSlotColumns)) {
    if (!qvexecTablePrivilege(context, objectKey, QVPCHK_INSERT, "INSERT")) return 0;
  } else {
    for (int i = 0; i < il2ListCount(listed); i++)
      if (!qvexecColumnPrivilege(context, objectKey, il2SlotInt(il2ListItem(listed, i), IL2ColumnSlotPosition) - 1,
                                 QVPCHK_INSERT, "INSERT"))
        return 0;
  }
  std::vector<Target> targets;
  for (int i = 0; i < il2ListCount(listed); i++) {
    IL2Atom* column = il2ListItem(listed, i);
    IL2Atom* baseColumn = qviswBaseColumn(column);
    targets.push_back({column, baseColumn, numberOf(baseColumn)});
  }

  // 2-3. The target, with a view's check option requested; the source.
  QVTableInterface* target = qvexecTargetInterface(context, statement);
  if (!target) return 0;
  QVTableInterface* source = qvtinfAllocTableInterface(context, il2Slot(statement, IL2InsertSlotSource), 1, 0, 0);
  if (!source) {
    qvtinfRelease(target, 1);
    return 0;
  }
  qvtinfSetCacheable(source, 0);

  // 5. The source read whole before the first row is made; a read the
  // transaction cut short (a refused row lock) saw too few rows.
  std::vector<SourceRow> rows;
  const QVRowWalk walk = qvexecBeginRowWalk(context);
  const bool ready = !context->errorCount && !context->exceptionCount && qvtinfPrepareTableForFetch(source) &&
                     readSource(context, source, targets, &rows);
  qvtinfRelease(source, 1);
  if (qvexecRowWalkFailed(context, walk) || !ready) {
    qvtinfRelease(target, 1);
    return 0;
  }

  // 6-8. The rows.
  QVTTableHandle* handle = qvtinfOpenTable(target);
  const bool checked = hasConstraints(constraints);
  const bool textIndex = qvexecTableHasTextIndex(context, baseKey);
  QVTRowSet* made = checked || context->viewCheckNeeded || textIndex ? qvtrsNew(handle) : nullptr;
  IL2Atom* baseColumns = il2Slot(base, IL2TableSlotColumns);
  const bool defaults = il2ListCount(listed) != il2ListCount(baseColumns);
  const QVDataChangeHooks* hooks = qvexecDataChangeHooks();
  const bool temporaryTarget = qvexecIsTemporaryTable(base);
  bool literalLog = qvexecLogsRowByRow(context, base);
  bool drewUnique = false, readClock = false;
  int result = qvexecFireTableTriggers(context, baseKey, QVTriggerInsert, QVTriggerBeforeStatement, nullptr);
  int32_t count = 0;
  int64_t lastRowId = -1;
  // Every new row carries the inserting user's descriptor.
  const uint32_t descriptor = qvsrvRowLevelPrivileges ? qvrprvBuildDefaultDescr(context, baseKey) : 0;
  for (size_t r = 0; r < rows.size() && result == 1; r++) {
    result = qvexecFireTableTriggers(context, baseKey, QVTriggerInsert, QVTriggerBeforeRow, nullptr);
    if (result != 1) break;
    QVTRow* row = qvtinfInsertRow(target);
    if (!row) {
      const int32_t failure = context->transaction ? qvtErrorCode(context->transaction) : 0;
      if (failure != 0) qvsesExceptionCondition(context, failure);
      result = -1;
      break;
    }
    lastRowId = qvtRowId(row);
    if (qvsrvRowLevelPrivileges && !qvtSetRowExtra(row, 0, descriptor)) {
      qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "a table without row descriptors");
      result = 0;
    }
    for (size_t i = 0; i < targets.size() && result == 1; i++) {
      const Stored& value = rows[r][i];
      if (!qvtSetColumnValue(row, targets[i].number, value.isNull ? nullptr : value.bytes.data(),
                             uint32_t(value.bytes.size()))) {
        qvexecStoreFailed(context, targets[i].base, 0);
        result = 0;
      }
    }
    for (int c = 0; defaults && c < il2ListCount(baseColumns) && result == 1; c++) {
      IL2Atom* column = il2ListItem(baseColumns, c);
      if (il2Slot(column, IL2ColumnSlotExpression) && !storeDefault(context, row, column, &drewUnique, &readClock))
        result = 0;
    }
    qvtEndRowUpdate(row);
    count++;
    literalLog = literalLog || (!temporaryTarget && (drewUnique || readClock));
    if (result == 1 && literalLog && hooks->qvexecLogInsertRow && !hooks->qvexecLogInsertRow(context, base, row))
      result = 0;
    if (made) qvtrsAddRow(made, row);
    if (result == 1) result = qvexecFireTableTriggers(context, baseKey, QVTriggerInsert, QVTriggerAfterRow, row);
    qvtReleaseRow(row);
  }

  // 9-10. Constraints, the view's check option, the reply.
  if (checked && count > 0) {
    const int passed = qvexecCheckInsertedRows(context, constraints, target, made, 1);
    if (result == 1) result = passed;
  }
  if (result == 1) result = qvexecFireTableTriggers(context, baseKey, QVTriggerInsert, QVTriggerAfterStatement, nullptr);
  if (result == 1 && context->viewCheckNeeded && count > 0) result = qvexecCheckViewRows(context, targetNode, made);
  if (result == 1 && textIndex && hooks->qvtvInsertRows) hooks->qvtvInsertRows(context, baseKey, made);
  // 11. The counter after the statement, so that a replay draws on from it.
  if (result == 1 && drewUnique && hooks->qvexecLogUniqueCounter &&
      !hooks->qvexecLogUniqueCounter(context, base, qvtUniqueNumber(handle)))
    result = 0;
  if (result == 1) qvexecDataChangeReply(context, count, count == 1 ? lastRowId : -1, "INSERT");
  // 12. Rows logged one by one stand for the statement's own text.
  if (literalLog && hooks->qvexecLogInsertRow) context->logStatement = 0;
  if (made) qvtrsRelease(made);
  qvtinfRelease(target, 1);
  return result;
}
