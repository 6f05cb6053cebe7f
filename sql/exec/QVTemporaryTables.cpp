/*
 * Looks up, drops, empties and lists the instances of temporary tables. Each instance is a storage
 * table plus a TEMPORARY_TABLES row that ties it to a session and a table, and the two must go
 * together. Both ways of dropping therefore end in dropInstances, which removes the storage and
 * then its row. The work is done in the context's transaction, whose error code becomes the
 * exception when a step fails.
 */
#include "QVTemporaryTables.h"

#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckConstraints.h"
#include "QVCreateTable.h"
#include "QVExecuteContext.h"
#include "QVSessionErrors.h"
#include "QVTKinds.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

// TEMPORARY_TABLES columns.
enum : uint32_t {
  kSession = 1,
  kTable = 2,
  kStorage = 3,
  kClass = 4,
};
constexpr int kBySession = 0;
constexpr uint32_t kTableType = 4;  // TABLES: "DECLARED" for a declared table

void transactionFailure(QVExecuteContext* context) {
  // Without a transaction, or when it holds no error code, QVERR_NOT_AVAILABLE is used, so a
  // failure still leaves an exception behind.
  const int32_t code = context->transaction ? qvtErrorCode(context->transaction) : 0;
  qvsesExceptionCondition(context, code != 0 ? code : QVERR_NOT_AVAILABLE);
}

QVTRowSet* rowsOfSession(QVExecuteContext* context, int32_t sessionValue) {
  return qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_TEMPORARY_TABLES), sessionValue, kBySession);
}

}  // namespace

int qvexecDeclareLocalTemporaryTable(QVExecuteContext* context, IL2Atom* statement) {
  return qvexecCreateTemporaryTable(context, statement);
}

bool qvexecTemporaryInstanceExists(QVExecuteContext* context, int32_t sessionValue, int32_t tableKey,
                                   int32_t storage) {
  QVTRowSet* rows = rowsOfSession(context, sessionValue);
  bool found = false;
  for (bool more = rows && qvtrsFirst(rows); more && !found; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    // Rows marked deleted can still be in the set and must not count as an instance.
    found = !qvtRowIsDeleted(row) && qvcatIntColumn(row, kTable) == tableKey &&
            qvcatIntColumn(row, kStorage) == storage;
  }
  if (rows) qvtrsRelease(rows);
  return found;
}

namespace {

// Drops the storage table; one whose table is gone already (a row that
// outlived it) counts as dropped.
bool dropStorage(QVExecuteContext* context, int32_t storage) {
  QVTTransaction* transaction = context->transaction;
  QVTTableHandle* handle = qvtOpenTable(transaction, uint32_t(storage), 1);
  if (!handle) return qvtErrorCode(transaction) == int32_t(QVTErrorTableNotOpened);
  return qvtDropTable(handle);
}

// Drops the instance of every TEMPORARY_TABLES row of the set the test
// picks, and deletes the row.
template <typename Picks>
int dropInstances(QVExecuteContext* context, QVTRowSet* rows, Picks picks) {
  bool ok = true;
  for (bool more = rows && qvtrsFirst(rows); more && ok; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    if (qvtRowIsDeleted(row) || !picks(row)) continue;
    // The order matters: the row is marked only once its storage is gone and write access to its
    // table is granted. If the drop fails, the row still names the storage.
    ok = dropStorage(context, qvcatIntColumn(row, kStorage)) && qvtGetWriteAccess(qvtRowTable(row)) &&
         qvtMarkRowDeleted(row);
  }
  if (rows) qvtrsRelease(rows);
  if (!ok) transactionFailure(context);
  return ok ? 1 : 0;
}

}  // namespace

int qvexecDropTemporaryInstance(QVExecuteContext* context, int32_t sessionValue, int32_t storage) {
  if (!context->transaction) return 0;
  // The storage goes even when its row is missing.
  if (!dropStorage(context, storage)) {
    transactionFailure(context);
    return 0;
  }
  // For a matching row dropInstances tries the same storage a second time. That passes because
  // dropStorage counts a table that is not there to open as dropped, and so the row is still
  // deleted.
  return dropInstances(context, rowsOfSession(context, sessionValue),
                       [storage](QVTRow* row) { return qvcatIntColumn(row, kStorage) == storage; });
}

int qvexecDropInstancesOfTable(QVExecuteContext* context, int32_t tableKey) {
  if (!context->transaction) return 0;
  // No index keys the rows by table: every row is read (one per instance
  // of a live session).
  return dropInstances(context,
                       qvcatRowsByColumnValue(context, qvcatTableId(context, QVBT_TEMPORARY_TABLES), kTable, tableKey),
                       [](QVTRow*) { return true; });
}

// Empties the storage table but keeps it and its TEMPORARY_TABLES row, so the instance can be used
// again. Without a transaction it adds an exception, unlike the two drops above, which then just
// return 0.
int qvexecClearTemporaryRows(QVExecuteContext* context, int32_t storage) {
  QVTTransaction* transaction = context->transaction;
  QVTTableHandle* handle = transaction ? qvtOpenTable(transaction, uint32_t(storage), 1) : nullptr;
  // An instance its table's DROP took has no rows left to clear.
  if (!handle && transaction && qvtErrorCode(transaction) == int32_t(QVTErrorTableNotOpened)) return 1;
  if (!handle || !qvtDeleteRows(handle, nullptr)) {
    transactionFailure(context);
    return 0;
  }
  return 1;
}

// Returns copies of the column values, so the caller can drop or clear instances after the scan
// has ended. An empty list also comes back when the table cannot be opened.
std::vector<QVTemporaryInstanceRow> qvexecTemporaryInstances(QVExecuteContext* context) {
  std::vector<QVTemporaryInstanceRow> instances;
  QVTTableHandle* handle = qvcatOpenTableForRead(context, qvcatTableId(context, QVBT_TEMPORARY_TABLES));
  if (!handle) return instances;
  QVTScan scan;
  for (QVTRow* row = qvtFirstRow(&scan, handle); row; row = qvtNextRow(&scan)) {
    if (!qvtRowIsDeleted(row))
      instances.push_back({qvcatIntColumn(row, kSession), qvcatIntColumn(row, kTable), qvcatIntColumn(row, kStorage),
                           qvcatIntColumn(row, kClass)});
    // Rows the scan hands out are released here whether or not they were taken into the list.
    qvtReleaseRow(row);
  }
  return instances;
}

std::vector<int32_t> qvexecDeclaredTableKeys(QVExecuteContext* context) {
  std::vector<int32_t> keys;
  QVTTableHandle* handle = qvcatOpenTableForRead(context, qvcatTableId(context, QVBT_TABLES));
  if (!handle) return keys;
  QVTScan scan;
  for (QVTRow* row = qvtFirstRow(&scan, handle); row; row = qvtNextRow(&scan)) {
    // Column 0 of TABLES is taken as the table's key, and the first letter of its type is enough
    // to pick out the declared ones.
    if (!qvtRowIsDeleted(row) && qviswRowLetter(row, kTableType) == 'D') keys.push_back(qvcatIntColumn(row, 0));
    qvtReleaseRow(row);
  }
  return keys;
}
