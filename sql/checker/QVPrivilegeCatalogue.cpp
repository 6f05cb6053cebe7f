// The privilege cache's reads of the catalogue: an entry from the privilege
// rows of one (grantee, table) pair, and the names in refusals.
#include <climits>
#include <string>

#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVDataTypeDescriptors.h"
#include "QVExecuteContext.h"
#include "QVPrivilegeCache.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

namespace {

// Columns of the rows read here.
enum : uint32_t {
  kTableName = 3,
  kTableColumnCount = 5,
  // Positions count from 1, while the entry's column bytes count from 0.
  kColumnPosition = 1,
  kColumnName = 3,
  kTablePrivilegeType = 6,
  // Equal to kTablePrivilegeType by number only: the two index rows of different privilege tables.
  kColumnPrivilegeColumn = 6,
  kColumnPrivilegeType = 7,
};

// A column count beyond this is damage; the entry then keeps no column bytes.
constexpr int32_t kMaxEntryColumns = 65535;
// The bits a table made by the running CREATE SCHEMA answers without rows.
constexpr uint8_t kCreateSchemaBits = QVPCHK_SELECT | QVPCHK_REFERENCES;

// The first letter is all that qvprivCacheBitOfLetter needs to pick the privilege bit; an empty
// column gives the null character.
char firstLetter(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const char* text = qvcatTextColumn(row, column, &length);
  return length ? text[0] : '\0';
}

// Column 3 of the object's row, or null (nothing found) for the "?PK=" form.
bool nameOf(QVExecuteContext* context, int32_t slot, int32_t key, std::string* name) {
  // A key of QVCAT_NONE names no row, so the catalogue is not asked.
  QVTRow* row = key == QVCAT_NONE ? nullptr : qvcatRowByKey(context, qvcatTableId(context, slot), key);
  if (!row) return false;
  uint32_t length = 0;
  // Serves tables and columns alike because kTableName and kColumnName are both 3; if either
  // changes, the column must be chosen by slot.
  const char* text = qvcatTextColumn(row, kTableName, &length);
  // The text is copied before the row is released, so the name outlives the row.
  name->assign(text ? text : "", length);
  qvtReleaseRow(row);
  return true;
}

// Gives -1 for a missing row, an unset or negative count, and a damaged one: 65535 is accepted,
// 65536 is logged and refused. An entry made with -1 has no column bytes, yet its table bits are
// still filled.
int32_t columnCountOf(QVExecuteContext* context, int32_t table) {
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), table);
  if (!row) return -1;
  int32_t n = qvcatIntColumn(row, kTableColumnCount);
  qvtReleaseRow(row);
  if (n == QVCAT_NONE || n < 0) return -1;
  if (n > kMaxEntryColumns) {
    ksLogMessage("Table %d has a damaged column count %d", table, n);
    return -1;
  }
  return n;
}

// Follows each privilege row to its column's own row, because the privilege row holds the column's
// key and the entry is indexed by position. The entry must already have its column count, which
// bounds the writes.
void readColumnRows(QVExecuteContext* context, QVTRowSet* rows, QVPrivilegeEntry* entry) {
  int32_t columnsTable = qvcatTableId(context, QVBT_COLUMNS);
  for (bool more = qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    uint8_t bit = qvprivCacheBitOfLetter(firstLetter(row, kColumnPrivilegeType), true);
    // Letters without a column bit are skipped before the catalogue read for the column.
    if (!bit) continue;
    QVTRow* column = qvcatRowByKey(context, columnsTable, qvcatIntColumn(row, kColumnPrivilegeColumn));
    int32_t position = qvcatIntColumn(column, kColumnPosition);
    if (column) qvtReleaseRow(column);
    // A row of a column that is gone, or beyond the count, has no byte.
    if (position < 1 || position > entry->columnCount) continue;
    // Bits are merged, since a column may have one row for each privilege. With a count of 5,
    // position 3 sets byte 2, and positions 0 and 6 were skipped above.
    qvpchkColumnBits(entry)[position - 1] |= bit;
  }
}

// Without a qvsrvPrivilegeChecks service the checks stay on; only skipPrivilegeChecks equal to 1
// or a service answering 0 turns them off.
bool checksOff(QVExecuteContext* context, const QVPrivilegeServices& services) {
  if (context->skipPrivilegeChecks == 1) return true;
  return services.qvsrvPrivilegeChecks && !services.qvsrvPrivilegeChecks(context->server);
}

// Without the service the key has no slot in the cache, so only what PUBLIC holds can allow
// anything.
int32_t sessionUser(QVExecuteContext* context, const QVPrivilegeServices& services) {
  return services.qvsesUserKey ? services.qvsesUserKey(context->session) : QVCAT_NONE;
}

// While a table definition is checked, its own columns are not refused:
// tableDefList holds the table nodes being defined.
bool ofTableBeingDefined(QVExecuteContext* context, const IL2Atom* column, int32_t table) {
  // A table matches by its key, or, when the keys do not match, by holding this very column node.
  // The second way compares pointers, so an equal copy of the node does not count.
  auto* defined = static_cast<const IL2Atom*>(context->tableDefList);
  if (il2Kind(defined) != IL2KindList) return false;
  for (int i = 0; i < il2ListCount(defined); i++) {
    const IL2Atom* node = il2ListItem(defined, i);
    if (table != QVCAT_NONE && il2SlotInt(node, IL2TableSlotKey) == table) return true;
    const IL2Atom* columns = il2Slot(node, IL2TableSlotColumns);
    for (int c = 0; c < il2ListCount(columns); c++) {
      if (il2ListItem(columns, c) == column) return true;
    }
  }
  return false;
}

}  // namespace

// Runs with the cache mutex dropped and hands the new entry to the caller, which stores or frees
// it. Both privilege tables are opened before anything is allocated, so the null return has
// nothing to release.
QVPrivilegeEntry* qvpchkReadCatalogue(QVExecuteContext* context, int32_t grantee, int32_t table) {
  int32_t tablePrivileges = qvcatTableId(context, QVBT_TABLE_PRIVILEGES);
  int32_t columnPrivileges = qvcatTableId(context, QVBT_COLUMN_PRIVILEGES);
  if (!qvcatOpenTableForRead(context, tablePrivileges) || !qvcatOpenTableForRead(context, columnPrivileges))
    return nullptr;
  QVTRowSet* tableRows = qvcatRowsByTwoIntKeys(context, tablePrivileges, grantee, table, 0);
  QVTRowSet* columnRows = qvcatRowsByTwoIntKeys(context, columnPrivileges, grantee, table, 1);
  // The count is needed first, because it fixes the number of column bytes allocated behind the
  // record.
  QVPrivilegeEntry* entry = qvpchkNewEntry(columnCountOf(context, table));
  bool creatingSchema = context->statementKind == IL2KindCreateSchema;
  // The CREATE SCHEMA default applies only where there is no row set; when there is one, its rows
  // alone decide. Table and column bits are settled separately, so one may come from rows and the
  // other from the default.
  if (!tableRows && creatingSchema) {
    entry->tableBits = kCreateSchemaBits;
  } else if (tableRows) {
    for (bool more = qvtrsFirst(tableRows); more; more = qvtrsNext(tableRows))
      entry->tableBits |= qvprivCacheBitOfLetter(firstLetter(qvtrsCurrent(tableRows), kTablePrivilegeType), false);
  }
  if (!columnRows && creatingSchema) {
    // A count of -1 makes this loop write nothing, which matters because such an entry has no
    // column bytes.
    for (int32_t c = 0; c < entry->columnCount; c++) qvpchkColumnBits(entry)[c] = kCreateSchemaBits;
  } else if (columnRows) {
    readColumnRows(context, columnRows, entry);
  }
  if (tableRows) qvtrsRelease(tableRows);
  if (columnRows) qvtrsRelease(columnRows);
  return entry;
}

int qvpchkChecksOn(QVExecuteContext* context) { return checksOff(context, qvpchkServices()) ? 0 : 1; }

// Allowed cases return before the user's key or the cache is consulted. The name is read only on
// refusal, after qvpchkTableHasPrivilege has released the cache mutex, since that read goes to the
// catalogue.
int qvpchkCheckTablePrivilege(QVExecuteContext* context, int32_t table, QVCachePrivilege privilege) {
  const QVPrivilegeServices& services = qvpchkServices();
  if (checksOff(context, services) || table == QVCAT_NONE) return 1;
  if (qvpchkTableHasPrivilege(context, sessionUser(context, services), table, privilege)) return 1;
  std::string tableName;
  bool named = nameOf(context, QVBT_TABLES, table, &tableName);
  // A table whose row is gone is still reported, by key: DELETE on key 42 gives "DELETE ON
  // TPK=42".
  std::string text = qvpchkTableRefusalText(privilege, named ? tableName.c_str() : nullptr, table);
  qvsesSemanticError(context, QVERR_PRIVILEGE_REFUSED, text.c_str());
  return 0;
}

int qvpchkCheckColumnPrivilege(QVExecuteContext* context, const IL2Atom* column, QVCachePrivilege privilege) {
  const QVPrivilegeServices& services = qvpchkServices();
  if (checksOff(context, services)) return 1;
  // An outer reference is replaced by the column it refers to, so a correlated subquery is tested
  // like a direct use; the pointer comparison in ofTableBeingDefined also needs the inner node.
  if (il2Kind(column) == IL2KindOuterReference) column = il2Slot(column, IL2OuterReferenceSlotColumn);
  int kind = il2Kind(column);
  if (kind != IL2KindViewColumnDescr && kind != IL2KindTableColumnDescr) return 1;
  int32_t key = il2SlotInt(column, IL2ColumnSlotKey);
  int32_t table = il2SlotInt(column, IL2ColumnSlotTable);
  if (key == QVCAT_NONE || table == QVCAT_NONE) return 1;
  // Position 1 becomes index 0; an index outside the entry's count reads as not held.
  int32_t index = il2SlotInt(column, IL2ColumnSlotPosition) - 1;
  if (qvpchkColumnHasPrivilege(context, sessionUser(context, services), table, index, privilege)) return 1;
  // Tried only after the cache has said no, so the walk through the definition list is spared for
  // columns already allowed.
  if (context->tableDefList && ofTableBeingDefined(context, column, table)) return 1;
  std::string columnName;
  std::string tableName;
  bool columnNamed = nameOf(context, QVBT_COLUMNS, key, &columnName);
  bool tableNamed = nameOf(context, QVBT_TABLES, table, &tableName);
  // Each name falls back to its key on its own: with both rows missing, SELECT on column 7 of
  // table 42 reads "SELECT(CPK=7) ON TPK=42".
  std::string text = qvpchkColumnRefusalText(privilege, columnNamed ? columnName.c_str() : nullptr, key,
                                             tableNamed ? tableName.c_str() : nullptr, table);
  qvsesSemanticError(context, QVERR_PRIVILEGE_REFUSED, text.c_str());
  return 0;
}
