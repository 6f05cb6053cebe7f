/*
 * Reads and writes the privilege rows that belong to tables and columns. Reading joins two
 * holders' rows into one set, the grantee's own and those of the _PUBLIC user, unless the caller
 * asks for every holder. The writers turn one privilege, one column or one table into calls of the
 * general insert and delete functions and hand their results back.
 */
#include "QVPrivilegeRows.h"

#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCommitRollback.h"
#include "QVCreateTable.h"
#include "QVExecuteContext.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

namespace {

constexpr int32_t kAnyGrantee = 0x7FFFFFFF;
constexpr int kByGranteeAndTable = 0;  // TABLE_PRIVILEGES (grantee, table)
enum : uint32_t {
  kPrivilegeTable = 5,   // TABLE_PRIVILEGES and COLUMN_PRIVILEGES
  kPrivilegeColumn = 6,  // COLUMN_PRIVILEGES
};

int32_t publicKey(QVExecuteContext* context) {
  // The key is copied out before the row is released, since the row is not kept.
  QVTRow* row = qvcatRowByName(context, qvcatTableId(context, QVBT_USERS), "_PUBLIC", 0);
  const int32_t key = qvcatIntColumn(row, 0);
  if (row) qvtReleaseRow(row);
  return key;
}

}  // namespace

QVTRowSet* qvexecTablePrivilegeRows(QVExecuteContext* context, int32_t tableKey, int32_t grantee) {
  const int32_t privileges = qvcatTableId(context, QVBT_TABLE_PRIVILEGES);
  if (grantee == kAnyGrantee) return qvcatRowsByColumnValue(context, privileges, kPrivilegeTable, tableKey);
  QVTRowSet* rows = qvcatRowsByTwoIntKeys(context, privileges, grantee, tableKey, kByGranteeAndTable);
  // A grantee that is itself _PUBLIC already has these rows in the first set; a second look-up
  // would list them twice.
  const int32_t everybody = publicKey(context);
  if (everybody == QVCAT_NONE || everybody == grantee) return rows;
  QVTRowSet* public_ = qvcatRowsByTwoIntKeys(context, privileges, everybody, tableKey, kByGranteeAndTable);
  // With no rows of the grantee, the _PUBLIC set is handed over as it is and the caller releases
  // it. Otherwise its rows are appended and the set is released here.
  if (!rows) return public_;
  for (bool more = public_ && qvtrsFirst(public_); more; more = qvtrsNext(public_))
    qvtrsAddRow(rows, qvtrsCurrent(public_));
  if (public_) qvtrsRelease(public_);
  return rows;
}

int qvexecInsertColumnPrivilege(QVExecuteContext* context, int32_t grantor, int32_t grantee, QVTRow* table,
                                int32_t columnKey, const char* grantable, const char* type) {
  // The single type is passed as an array of one element, which lives only for this call.
  return qvexecInsertColumnPrivileges(context, grantor, grantee, table, columnKey, grantable, 1, &type);
}

int qvexecDropColumnPrivilegesOfColumn(QVExecuteContext* context, int32_t columnKey) {
  return qvexecDeleteRowsWithValue(context->transaction, qvcatTableId(context, QVBT_COLUMN_PRIVILEGES),
                                   kPrivilegeColumn, columnKey);
}

int qvexecDropPrivilegesOfTable(QVExecuteContext* context, int32_t tableKey) {
  return qvexecDeleteRowsWithValue(context->transaction, qvcatTableId(context, QVBT_TABLE_PRIVILEGES),
                                   kPrivilegeTable, tableKey) &&
                 qvexecDeleteRowsWithValue(context->transaction, qvcatTableId(context, QVBT_COLUMN_PRIVILEGES),
                                           kPrivilegeTable, tableKey)
             ? 1
             : 0;
}
