/*
 * Deletes and renames catalogue rows for tables, columns, views, triggers and constraints, taking
 * dependents along. Each drop follows one pattern: keysOf reads a list of dependent keys from a
 * usage table, then a helper deletes what each key names, and a running ok flag skips the
 * remaining dependents once a step fails. Rows are changed through catalogue handles opened for
 * update, so the work belongs to the context's transaction. Order matters most in the column drop,
 * where index definitions are renumbered and stored indexes removed before the physical column
 * goes, and rebuilt after it.
 */
#include "QVDropStatements.h"

#include <deque>
#include <set>
#include <vector>

#include "IL2Kinds.h"
#include "QVAlterTable.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckConstraints.h"
#include "QVCommitRollback.h"
#include "QVDefinitionRows.h"
#include "QVExecuteContext.h"
#include "QVIndexStatements.h"
#include "QVPrivilegeCache.h"
#include "QVPrivilegeRows.h"
#include "QVRoutines.h"
#include "QVSessionErrors.h"
#include "QVTemporaryTables.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTColumnChange.h"

namespace {

// The value that stands for no key: a view or storage key equal to it is not followed.
constexpr int32_t kNone = 0x7FFFFFFF;

// Catalogue columns and built-in indexes used here.
enum : uint32_t {
  kTablesSchema = 2,  // TABLES
  kTablesName = 3,
  kTablesType = 4,
  kTablesColumnCount = 5,
  kTablesStorage = 7,
  kColumnPosition = 1,  // COLUMNS
  kColumnName = 3,
  kViewTable = 1,        // VIEWS: the view's TABLES key
  // In the view usage tables this is a VIEWS key, not the TABLES key that qvexecDropViewCascade
  // takes, so callers translate it through the VIEWS row first.
  kUsageOwner = 1,       // the view, trigger, constraint or index a usage row names
  kTableConstraintKey = 3,  // TABLE_CONSTRAINTS
  kTableConstraintType = 4,
  kTvIndexTable = 4,  // TV_INDEXES
};
// These number a table's built-in indexes, and what each one selects by differs per table.
// TRIGGER_TABLE_USAGE, for instance, is searched by trigger through the first and by table through
// the second.
constexpr int kByFirst = 0;
constexpr int kBySecond = 1;
constexpr int kByThird = 2;

// Reports the transaction's own error code, or QVERR_NOT_AVAILABLE when there is no transaction or
// it holds no code, so a condition is raised either way.
void transactionFailure(QVExecuteContext* context) {
  const int32_t code = context->transaction ? qvtErrorCode(context->transaction) : 0;
  qvsesExceptionCondition(context, code != 0 ? code : QVERR_NOT_AVAILABLE);
}

// The keys in column of the rows of slot's table selected by key through
// built-in index n; rows already deleted are left out.
std::vector<int32_t> keysOf(QVExecuteContext* context, int32_t slot, int32_t key, int index, uint32_t column) {
  // The keys are copied out and the row set released before returning, so callers can delete the
  // same rows while they loop. A null row set gives an empty list, just as no matches do. Column 0
  // gives the row's own key.
  std::vector<int32_t> keys;
  QVTRowSet* rows = qvcatRowsByIntKey(context, qvcatTableId(context, slot), key, index);
  for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows))
    if (!qvtRowIsDeleted(qvtrsCurrent(rows))) keys.push_back(qvcatIntColumn(qvtrsCurrent(rows), column));
  if (rows) qvtrsRelease(rows);
  return keys;
}

bool deleteRow(QVExecuteContext* context, int32_t slot, int32_t key) {
  QVTRow* row = qvexecCatalogueRowForUpdate(context, slot, key);
  if (!row) return true;  // gone already
  const bool ok = qvtMarkRowDeleted(row);
  qvtReleaseRow(row);
  return ok;
}

// Stops at the first of the three steps that fails. The row stays the caller's to release.
bool setInt(QVTRow* row, uint32_t column, int32_t value) {
  return qvtBeginRowUpdate(row) && qvexecSetIntColumn(row, column, value) && qvtEndRowUpdate(row);
}

// The COLUMNS rows of a table with their data-type descriptors.
bool dropColumnRows(QVExecuteContext* context, int32_t tableKey) {
  // Both tables are searched by the table key alone, so one call covers all columns. Views have
  // such rows too, and dropViewRows uses the same helper.
  return qvexecDeleteCatalogueRows(context, QVBT_DATA_TYPE_DESCRIPTOR, tableKey, kByFirst) &&
         qvexecDeleteCatalogueRows(context, QVBT_COLUMNS, tableKey, kByFirst);
}

// A CHECK usage row may name a table's constraint or a domain's, so both tables are asked. A row
// found may already be marked deleted by this statement, which counts as absent.
bool constraintExists(QVExecuteContext* context, int32_t constraintKey) {
  QVTRow* row = qvcatRowByIntKey(context, qvcatTableId(context, QVBT_TABLE_CONSTRAINTS), constraintKey, kByFirst);
  const bool live = row && !qvtRowIsDeleted(row);
  if (row) qvtReleaseRow(row);
  return live || qviswAnyRow(context, QVBT_DOMAIN_CONSTRAINTS, constraintKey, kByFirst);
}

// A constraint, unless an earlier drop took it already (a key's drop takes
// the foreign keys that reference it).
bool dropConstraint(QVExecuteContext* context, int32_t constraintKey) {
  // Example: a table has primary key P and a foreign key F that references P. The caller's list
  // holds both; dropping P takes F, and F's turn then succeeds without a second drop.
  return !constraintExists(context, constraintKey) || qvexecDropConstraintRows(context, constraintKey) == 1;
}

// Works for table and column usage alike, since both are searched by the used object through their
// first index and name the view in the same column.
bool dropViewsUsing(QVExecuteContext* context, int32_t slot, int32_t key) {
  for (int32_t view : keysOf(context, slot, key, kByFirst, kUsageOwner)) {
    QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_VIEWS), view);
    const int32_t viewTable = qvcatIntColumn(row, kViewTable);
    if (row) qvtReleaseRow(row);
    // The list was read before the first drop, so a later entry may name a view that an earlier
    // cascade has already taken.
    if (viewTable != kNone && !qvexecDropViewCascade(context, viewTable)) return false;
  }
  return true;
}

// One view's own rows; the views that use it are the caller's.
bool dropViewRows(QVExecuteContext* context, int32_t viewTable) {
  for (int32_t view : keysOf(context, QVBT_VIEWS, viewTable, kByFirst, 0)) {
    // The second index selects the rows in which this view is the user. Rows in which other views
    // use this one are found through the first index and go when those views are dropped.
    if (!qvexecDeleteCatalogueRows(context, QVBT_VIEW_TABLE_USAGE, view, kBySecond) ||
        !qvexecDeleteCatalogueRows(context, QVBT_VIEW_COLUMN_USAGE, view, kBySecond) ||
        !deleteRow(context, QVBT_VIEWS, view))
      return false;
  }
  qvpchkFlushCacheForTable(context, viewTable);
  return dropColumnRows(context, viewTable) && qvexecDropPrivilegesOfTable(context, viewTable) == 1 &&
         deleteRow(context, QVBT_TABLES, viewTable);
}

}  // namespace

// A null return has three causes: the table could not be opened, there is no live row, or write
// access was refused. Only the last is reported here.
QVTRow* qvexecCatalogueRowForUpdate(QVExecuteContext* context, int32_t slot, int32_t key) {
  QVTTableHandle* handle = qvcatOpenTableForUpdate(context, qvcatTableId(context, slot));
  if (!handle) return nullptr;
  QVTRow* row = qvtFetchRow(handle, uint32_t(key));
  if (row && qvtRowIsDeleted(row)) {
    qvtReleaseRow(row);
    return nullptr;
  }
  // Access is asked for only once a live row is found, so a missing key neither requests it nor
  // raises a condition here.
  if (row && !qvtGetWriteAccess(handle)) {
    qvtReleaseRow(row);
    transactionFailure(context);
    return nullptr;
  }
  return row;
}

int qvexecDropViewCascade(QVExecuteContext* context, int32_t viewTableKey) {
  // The queue holds TABLES keys still to drop. The set holds every key ever queued, so that no
  // view is handled twice.
  std::deque<int32_t> work{viewTableKey};
  std::set<int32_t> seen{viewTableKey};
  while (!work.empty()) {
    const int32_t view = work.front();
    work.pop_front();
    for (int32_t usage : keysOf(context, QVBT_VIEW_TABLE_USAGE, view, kByFirst, kUsageOwner)) {
      QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_VIEWS), usage);
      const int32_t user = qvcatIntColumn(row, kViewTable);
      if (row) qvtReleaseRow(row);
      // Example: V2 and V3 use V1, and V3 also uses V2. V1 queues V2 and V3; V2 then finds V3
      // again, the insert reports it as known, and it is not queued a second time.
      if (user != kNone && seen.insert(user).second) work.push_back(user);
    }
    if (!dropViewRows(context, view)) return 0;
  }
  return 1;
}

int qvexecDropTriggerByKey(QVExecuteContext* context, int32_t triggerKey) {
  // The usage rows go first and the TRIGGERS row last; the chain stops at the first step that
  // fails.
  return qvexecDeleteCatalogueRows(context, QVBT_TRIGGER_TABLE_USAGE, triggerKey, kByFirst) &&
                 qvexecDeleteCatalogueRows(context, QVBT_TRIGGER_COLUMN_USAGE, triggerKey, kByFirst) &&
                 qvexecDeleteRowsWithValue(context->transaction, qvcatTableId(context, QVBT_TRIGGERED_UPDATE_COLUMNS),
                                           kUsageOwner, triggerKey) &&
                 qvexecDeleteRoutineUses(context, triggerKey, nullptr) &&
                 deleteRow(context, QVBT_TRIGGERS, triggerKey)
             ? 1
             : 0;
}

int qvexecDropTable(QVExecuteContext* context, IL2Atom* statement) {
  return qvexecDropTableByKey(context, il2SlotInt(statement, 1));
}

int qvexecDropTableByKey(QVExecuteContext* context, int32_t tableKey) {
  QVTRow* table = qvexecCatalogueRowForUpdate(context, QVBT_TABLES, tableKey);
  if (!table) return 0;
  qvpchkFlushCacheForTable(context, tableKey);
  // Everything needed from the TABLES row is read here, because the row is released before the
  // cascades start. The row itself is deleted last.
  const char letter = qviswRowLetter(table, kTablesType);
  const bool base = letter == 'B';
  const int32_t schema = qvcatIntColumn(table, kTablesSchema);
  const int32_t storage = qvcatIntColumn(table, kTablesStorage);
  qvtReleaseRow(table);

  bool ok = dropColumnRows(context, tableKey) && dropViewsUsing(context, QVBT_VIEW_TABLE_USAGE, tableKey);
  // When ok is false the conditional yields an empty list, so the catalogue is not even searched.
  // The loops below use the same form.
  for (int32_t trigger : ok ? keysOf(context, QVBT_TRIGGERS, tableKey, kBySecond, 0) : std::vector<int32_t>{})
    ok = ok && qvexecDropTriggerByKey(context, trigger);
  // Read only after the table's own triggers are gone: keysOf leaves out deleted rows, so a
  // trigger that is both on the table and uses it is not dropped twice.
  for (int32_t trigger : ok ? keysOf(context, QVBT_TRIGGER_TABLE_USAGE, tableKey, kBySecond, kUsageOwner)
                            : std::vector<int32_t>{})
    ok = ok && qvexecDropTriggerByKey(context, trigger);
  // These constraints may belong to other tables or to domains. The table's own remaining
  // constraints follow in the next loop.
  for (int32_t check : ok ? keysOf(context, QVBT_CHECK_TABLE_USAGE, tableKey, kByFirst, kUsageOwner)
                          : std::vector<int32_t>{})
    ok = ok && dropConstraint(context, check);
  for (int32_t constraint : ok ? keysOf(context, QVBT_TABLE_CONSTRAINTS, tableKey, kBySecond, kTableConstraintKey)
                               : std::vector<int32_t>{})
    ok = ok && dropConstraint(context, constraint);
  const bool temporary = letter == 'G' || letter == 'L' || letter == 'D';
  if (ok && (base || temporary))
    for (int32_t index : keysOf(context, QVBT_INDEXES, tableKey, kBySecond, 0))
      ok = ok && qvexecDropIndexByKey(context, index, 0) == 1;
  if (ok && base) {
    // The storage table goes in the commit that deletes the rows naming
    // it: a crash leaves both or neither.
    QVTTableHandle* handle = !ok || storage == kNone ? nullptr : qvcatOpenTableForUpdate(context, storage);
    // A base table without a storage key, or whose storage cannot be opened, fails the drop. Only
    // a refused qvtDropTable is reported from here.
    if (ok && (!handle || !qvtDropTable(handle))) {
      if (handle) transactionFailure(context);
      ok = false;
    }
  }
  // Every session's instance of a temporary table goes with it.
  if (ok && temporary)
    ok = qvexecDropInstancesOfTable(context, tableKey) == 1;
  // The table's cache settings and full-text indexes go even after a failure.
  if (base) {
    QVTRowSet* settings = qvcatRowsByTwoIntKeys(context, qvcatTableId(context, QVBT_TABLE_CACHE_SETTINGS), schema,
                                                tableKey, kByFirst);
    // ok stands last in the chain so that the deletion is still tried when ok is already false.
    // The TV_INDEXES step below is ordered the same way for the same reason.
    for (bool more = settings && qvtrsFirst(settings); more; more = qvtrsNext(settings))
      ok = qvtGetWriteAccess(qvtRowTable(qvtrsCurrent(settings))) && qvtMarkRowDeleted(qvtrsCurrent(settings)) && ok;
    if (settings) qvtrsRelease(settings);
  }
  ok = qvexecDeleteRowsWithValue(context->transaction, qvcatTableId(context, QVBT_TV_INDEXES), kTvIndexTable,
                                 tableKey) &&
       ok;
  // After any failure the privileges and the TABLES row are left alone.
  if (!ok) return 0;
  return qvexecDropPrivilegesOfTable(context, tableKey) == 1 && deleteRow(context, QVBT_TABLES, tableKey) ? 1 : 0;
}

int qvexecDropColumn(QVExecuteContext* context, IL2Atom* statement) {
  const int32_t tableKey = il2SlotInt(statement, IL2DropColumnSlotTable);
  const int32_t columnKey = il2SlotInt(statement, IL2DropColumnSlotColumn);
  const int32_t position = il2SlotInt(statement, IL2DropColumnSlotPosition);
  // Positions count from 1 and physical columns from 0, so position 3 is physical column 2. A
  // position of 0 would wrap to 4294967295 in the unsigned subtraction.
  if (position < 1) return 0;
  const auto dropped = uint32_t(position - 1);

  // 1-3. The column count, the column's rows, the positions after it.
  QVTRow* table = qvexecCatalogueRowForUpdate(context, QVBT_TABLES, tableKey);
  if (!table) return 0;
  qvpchkFlushCacheForTable(context, tableKey);
  const int32_t storage = qvcatIntColumn(table, kTablesStorage);
  bool ok = setInt(table, kTablesColumnCount, qvcatIntColumn(table, kTablesColumnCount) - 1);
  qvtReleaseRow(table);
  if (!ok) return 0;
  // Searched by table and column key together, so the descriptors of the other columns stay.
  QVTRowSet* descriptors = qvcatRowsByTwoIntKeys(context, qvcatTableId(context, QVBT_DATA_TYPE_DESCRIPTOR), tableKey,
                                                 columnKey, kByFirst);
  for (bool more = descriptors && qvtrsFirst(descriptors); more && ok; more = qvtrsNext(descriptors))
    ok = qvtGetWriteAccess(qvtRowTable(qvtrsCurrent(descriptors))) && qvtMarkRowDeleted(qvtrsCurrent(descriptors));
  if (descriptors) qvtrsRelease(descriptors);
  if (!ok) return 0;
  // Closes the gap: when position 2 of 4 is dropped, 3 becomes 2 and 4 becomes 3, while 1 is not
  // written.
  for (int32_t column : keysOf(context, QVBT_COLUMNS, tableKey, kByFirst, 0)) {
    QVTRow* row = qvexecCatalogueRowForUpdate(context, QVBT_COLUMNS, column);
    if (!row) continue;
    const int32_t at = qvcatIntColumn(row, kColumnPosition);
    if (column == columnKey)
      ok = qvtMarkRowDeleted(row);
    else if (at > position)
      ok = setInt(row, kColumnPosition, at - 1);
    qvtReleaseRow(row);
    if (!ok) return 0;
  }

  // 4-8. Triggers, views and CHECK constraints that use the column, its
  // keys (with the foreign keys that reference them), its indexes.
  for (int32_t trigger : keysOf(context, QVBT_TRIGGER_COLUMN_USAGE, columnKey, kByThird, kUsageOwner))
    ok = ok && qvexecDropTriggerByKey(context, trigger);
  ok = ok && dropViewsUsing(context, QVBT_VIEW_COLUMN_USAGE, columnKey);
  for (int32_t check : ok ? keysOf(context, QVBT_CHECK_COLUMN_USAGE, columnKey, kByFirst, kUsageOwner)
                          : std::vector<int32_t>{})
    ok = ok && dropConstraint(context, check);
  for (int32_t key : ok ? keysOf(context, QVBT_KEY_COLUMN_USAGE, columnKey, kBySecond, kUsageOwner)
                        : std::vector<int32_t>{})
    ok = ok && dropConstraint(context, key);
  // An index that includes the column goes whole, even if it also covers others. This runs before
  // the renumbering, which then deals only with indexes that survive.
  for (int32_t index : ok ? keysOf(context, QVBT_INDEX_COLUMN_USAGE, columnKey, kByFirst, kUsageOwner)
                          : std::vector<int32_t>{})
    ok = ok && qvexecDropIndexByKey(context, index, 1) == 1;
  if (!ok) return 0;

  // 9-11. The indexes over later columns: numbered anew, their stored
  // indexes made again once the physical column is gone.
  QVTTableHandle* handle = storage == kNone ? nullptr : qvcatOpenTableForUpdate(context, storage);
  if (!handle) return 0;
  // The list is taken while the INDEXES rows still carry the old numbers. The renumbering shifts
  // them by -1, and the same list later tells qvexecRecreateIndexes what to rebuild.
  const std::vector<int32_t> later = qvexecIndexesFromColumn(context, tableKey, dropped);
  if (!qvexecRenumberIndexColumns(context, later, dropped, -1) || !qvexecDropStoredIndexes(context, handle, later))
    return 0;
  if (qvexecDropColumnPrivilegesOfColumn(context, columnKey) != 1) return 0;
  // Takes the number counted from 0. It must come after the stored indexes are dropped and before
  // they are rebuilt, as the rebuild uses the new numbering.
  if (!qvtDropColumn(handle, dropped)) {
    transactionFailure(context);
    return 0;
  }
  return qvexecRecreateIndexes(context, later);
}

int qvexecDropTableConstraint(QVExecuteContext* context, IL2Atom* statement) {
  return qvexecDropConstraintRows(context, il2SlotInt(statement, 2));
}

namespace {

// Shared by both renames, which differ only in the catalogue table and the name's column. A null
// name is stored as empty text, and a missing row returns 0.
int rename(QVExecuteContext* context, IL2Atom* statement, int32_t slot, uint32_t column) {
  QVTRow* row = qvexecCatalogueRowForUpdate(context, slot, il2SlotInt(statement, IL2RenameSlotKey));
  if (!row) return 0;
  const char* name = il2SlotStringText(statement, IL2RenameSlotName);
  const bool ok = qvtBeginRowUpdate(row) && qvexecSetTextColumn(row, column, name ? name : "") && qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  return ok ? 1 : 0;
}

}  // namespace

int qvexecRenameTable(QVExecuteContext* context, IL2Atom* statement) {
  // The flush comes before the row is looked up, so it happens even when the rename then fails.
  qvpchkFlushCacheForTable(context, il2SlotInt(statement, IL2RenameSlotKey));
  return rename(context, statement, QVBT_TABLES, kTablesName);
}

int qvexecRenameColumn(QVExecuteContext* context, IL2Atom* statement) {
  return rename(context, statement, QVBT_COLUMNS, kColumnName);
}
