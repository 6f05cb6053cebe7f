/*
 * Carries the shared steps around a row change: tests before it, conversion and key collection
 * during it, view, reference and walk tests after it, then the reply. Failures are reported into
 * the context and signalled by the return value, whose sense differs: the int functions return 0,
 * while qvexecRefusesUnloggableChange and qvexecRowWalkFailed return true. Key collections come
 * from qvexecReferencedKeysOf, are filled by qvexecTakeKeys before a row changes, and go to
 * qvexecCheckReferences afterwards.
 */
#include "QVDataChangeSupport.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCatalogueAccess.h"
#include "QVCheckStatement.h"
#include "QVEvaluate.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVIntegrityChecks.h"
#include "QVReferentialActions.h"
#include "QVPrivilegeCache.h"
#include "QVSessionErrors.h"
#include "QVRowChanges.h"
#include "QVTRowSet.h"
#include "QVTableInterface.h"
#include "QVTTransaction.h"

bool qvexecIsTemporaryTable(const IL2Atom* table) {
  // The kind is tested before the slot is read, because the class slot belongs to table
  // descriptors; null and other kinds, such as a view, answer false.
  if (!table || il2Kind(table) != IL2KindTableDescr) return false;
  const int32_t tableClass = il2SlotInt(table, IL2TableSlotClass);
  return tableClass == IL2TableClassLocalTemporary || tableClass == IL2TableClassOtherTemporary;
}

bool qvexecLogsRowByRow(QVExecuteContext* context, const IL2Atom* base) {
  // Tested before the routine depth, so a temporary base answers false even inside a routine.
  if (qvexecIsTemporaryTable(base)) return false;
  if (context->routineDepth != 0) return true;
  const QVArray* objects = context->referencedObjects;
  for (int32_t i = 0; objects && i < qvaCount(objects); i++) {
    const auto* object = static_cast<const IL2Atom*>(qvaObjectAtIndex(objects, i));
    if (object != base && qvexecIsTemporaryTable(object)) return true;
  }
  return false;
}

bool qvexecRefusesUnloggableChange(QVExecuteContext* context, const IL2Atom* base, const IL2Atom* primaryKey) {
  // Routines are let through first, so a true from qvexecLogsRowByRow here can only mean that the
  // statement reads a temporary table.
  if (primaryKey || context->routineDepth != 0 || !context->transaction || !context->transaction->log ||
      !qvexecLogsRowByRow(context, base))
    return false;
  qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE,
                           "a change of a table without a primary key that reads a temporary table cannot be "
                           "written to the transaction log");
  return true;
}

int32_t qvexecTargetObjectKey(const IL2Atom* target) {
  return il2SlotInt(target, il2Kind(target) == IL2KindViewTable ? IL2ViewTableSlotTableKey : IL2TableSlotKey);
}

int qvexecTablePrivilege(QVExecuteContext* context, int32_t objectKey, QVCachePrivilege privilege, const char* text) {
  // A target without a catalogue key has nothing to look grants up by, so it passes.
  if (!qvpchkChecksOn(context) || objectKey == QVCAT_NONE) return 1;
  if (qvpchkTableHasPrivilege(context, qviswSessionUserKey(context), objectKey, privilege)) return 1;
  qvsesSemanticError(context, QVERR_PRIVILEGE_REFUSED, text);
  return 0;
}

int qvexecColumnPrivilege(QVExecuteContext* context, int32_t objectKey, int32_t column, QVCachePrivilege privilege,
                          const char* text) {
  if (!qvpchkChecksOn(context) || objectKey == QVCAT_NONE) return 1;
  if (qvpchkColumnHasPrivilege(context, qviswSessionUserKey(context), objectKey, column, privilege)) return 1;
  qvsesSemanticError(context, QVERR_PRIVILEGE_REFUSED, text);
  return 0;
}

QVTableInterface* qvexecTargetInterface(QVExecuteContext* context, IL2Atom* statement) {
  // The results are reset before the interface is made, so an earlier statement's values are not
  // taken for this one's. The request is withdrawn afterwards, so interfaces made later, as in
  // qvexecCheckViewRows, do not ask for the check. The caller reads viewCheckNeeded before the
  // next call here clears it.
  context->viewCheckRequested = 1;
  context->viewCheckNeeded = 0;
  context->viewCheckCascade = -1;
  QVTableInterface* target = qvtinfAllocTableInterface(context, statement, 1, 0, 0);
  context->viewCheckRequested = 0;
  return target;
}

int qvexecCheckViewRows(QVExecuteContext* context, IL2Atom* target, QVTRowSet* rows) {
  // A query of its own, prepared at the top: the levels of the target's
  // interface are stepped in its groups and cannot position themselves.
  QVTableInterface* check = qvtinfAllocTableInterface(context, il2Slot(target, IL2ViewTableSlotQuery), 1, 0, 0);
  if (!check) return 0;
  qvtinfSetCacheable(check, 0);
  // Any exception already in the context gives 0 without testing the rows; the interface is
  // released either way.
  const int result = context->exceptionCount ? 0 : qvtinfTakeUpdatedRows(check, rows);
  qvtinfRelease(check, 1);
  return result;
}

namespace {

// Follows the failure itself with the column it concerns. A null name becomes empty text, since
// std::string cannot be built from null.
void nameColumn(QVExecuteContext* context, const IL2Atom* column) {
  const char* name = il2SlotStringText(column, IL2ColumnSlotName);
  const std::string text = std::string("Column = ") + (name ? name : "");
  qvsesSemanticError(context, QVERR_POSITION_TEXT, text.c_str());
}

}  // namespace

int qvexecValueForColumn(QVExecuteContext* context, QVExpr* value, const IL2Atom* column, QVExpr* result) {
  // The conversion returns 0 for success, the reverse of this function's own result.
  if (qvexecConvertValue(context, value, il2Slot(column, IL2ColumnSlotType), result, 1) == 0) return 1;
  // Nothing of the value is stored: the statement fails by its column.
  nameColumn(context, column);
  return 0;
}

void qvexecStoreFailed(QVExecuteContext* context, const IL2Atom* column, int code) {
  const int32_t failure = context->transaction ? qvtErrorCode(context->transaction) : 0;
  // A code of 1 or less gives no reason of its own: code 1 with transaction failure 380 reports
  // 380, while code 400 is reported as 400.
  qvsesExceptionCondition(context, code > 1 ? code : failure != 0 ? failure : QVERR_LARGE_OBJECT_STORE);
  nameColumn(context, column);
}

std::vector<QVReferencedKeys*> qvexecReferencedKeysOf(QVExecuteContext* context, const IL2Atom* constraints,
                                                      QVTTableHandle* table, int32_t rows) {
  std::vector<QVReferencedKeys*> keys;
  auto take = [&](const IL2Atom* key) {
    if (!qvexecKeyIsReferenced(context, key)) return;
    if (QVKeyIndex* index = qvexecKeyIndex(context, constraints, key))
      keys.push_back(qvexecNewReferencedKeys(context, key, index, table, rows));
  };
  // The primary key comes first, then the unique keys in list order. When nothing references them
  // the vector is empty and the loops over it do nothing.
  take(il2Slot(constraints, IL2TableConstraintsSlotPrimaryKey));
  const IL2Atom* uniques = il2Slot(constraints, IL2TableConstraintsSlotUniqueKeys);
  for (int i = 0; i < il2ListCount(uniques); i++) take(il2ListItem(uniques, i));
  return keys;
}

void qvexecTakeKeys(QVExecuteContext* context, const std::vector<QVReferencedKeys*>& keys, QVTRow* row) {
  for (QVReferencedKeys* k : keys) qvexecTakeReferencedKey(context, k, row);
}

void qvexecTakeNewKeys(QVExecuteContext* context, const std::vector<QVReferencedKeys*>& keys, QVTRow* row) {
  for (QVReferencedKeys* k : keys) qvexecTakeNewKey(context, k, row);
}

int qvexecCheckReferences(QVExecuteContext* context, const std::vector<QVReferencedKeys*>& keys, int deleted) {
  return qvexecApplyReferentialRules(context, keys, deleted);
}

QVRowWalk qvexecBeginRowWalk(const QVExecuteContext* context) {
  // Without a transaction the walk counts as sound, and qvexecRowWalkFailed then answers false.
  return {context->transaction == nullptr || qvtTransactionOk(context->transaction), context->exceptionCount};
}

bool qvexecRowWalkFailed(QVExecuteContext* context, const QVRowWalk& walk) {
  QVTTransaction* transaction = context->transaction;
  // A transaction doomed before the walk began is not this walk's failure, so it answers false.
  if (!walk.transactionOk || !transaction || qvtTransactionOk(transaction)) return false;
  // The code that doomed it stays; the last operation's may be cleared.
  const int32_t failure = int32_t(qvtTransactionFailure(transaction));
  // An unchanged count means nobody reported the failure yet: 2 before and 2 now adds it, 2 before
  // and 3 now leaves the exception already there.
  if (context->exceptionCount == walk.exceptions)
    qvsesExceptionCondition(context, failure != 0 ? failure : QVERR_NOT_AVAILABLE);
  return true;
}

void qvexecDataChangeReply(QVExecuteContext* context, int32_t rows, int64_t rowId, const char* statement) {
  if (context->returnMetaData != 1) return;
  char text[128];
  // Row id 0 is a real id and is written; with 3 rows and id -1 the text ends "$rows=3$stmt=" and
  // the name. The text is cut at 127 characters, so the statement name must be short.
  if (rowId >= 0)
    snprintf(text, sizeof text, "%s$rows=%d$rindex=%" PRId64 "$stmt=%s", qvsesStatusCode(context), rows, rowId,
             statement);
  else
    snprintf(text, sizeof text, "%s$rows=%d$stmt=%s", qvsesStatusCode(context), rows, statement);
  qvecAddStmtReply(context, text);
}
