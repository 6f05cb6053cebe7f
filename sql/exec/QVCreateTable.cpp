/*
 * Carries out a table definition by writing rows into the catalogue tables and making the storage
 * behind them. The TABLES row comes first, because its key goes into the column, privilege and
 * constraint rows that follow. The stages share two things: that row, and the statement tree, in
 * whose slot 5 stage 2 leaves the column descriptors for the constraint writers. qvexecCreateTable
 * runs the stages in order, stops at the first that returns 0 and releases the row at the end. A
 * session's storage for a temporary table is made separately, from columns the caller hands in.
 */
#include "QVCreateTable.h"

#include <cstring>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckConstraints.h"
#include "QVCheckStatement.h"
#include "QVCheckTableDefinition.h"
#include "QVDataTypeDescriptors.h"
#include "QVDefinitionRows.h"
#include "QVExecDescriptors.h"
#include "QVExecuteContext.h"
#include "QVGenerateSQL.h"
#include "QVPrivilegeCache.h"
#include "QVSessionErrors.h"
#include "QVStorageTable.h"
#include "QVIndexStatements.h"
#include "QVTIncoreIndex.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

// Stands for "no key": it is stored as the domain key of a column without a domain, and is the
// failure result of qvexecCreateTemporaryStorage.
constexpr int32_t kNone = 0x7FFFFFFF;

// Column numbers of several catalogue tables side by side, so a value can occur twice: 5 is the
// column count in a TABLES row and the nullable flag in a DOMAINS row. Use each constant only with
// a row of its own table. Column 0, read directly below, is the row's key.
enum : uint32_t {
  kTableCatalog = 1,
  kTableSchema = 2,
  kTableName = 3,
  kTableType = 4,
  kTableColumnCount = 5,
  kTableIndexMode = 6,
  kTableStorage = 7,
  kTableOnCommit = 8,
  kTablePseudoPrefix = 9,
  kDomainNullable = 5,
  kKeyColumn = 3,
  kKeyPosition = 4,
  kColumnPosition = 1,
};

// Stage 2 passes the lengths of these two lists as the plain numbers 6 and 5, so a change to a
// list needs the same change there. DELETE is missing from the column list because SQL grants it
// on whole tables only.
constexpr const char* kTablePrivilegeTypes[] = {"SELECT", "INSERT", "UPDATE", "DELETE", "REFERENCES", "TRIGGER"};
constexpr const char* kColumnPrivilegeTypes[] = {"SELECT", "INSERT", "UPDATE", "REFERENCES", "TRIGGER"};

// Temporary-table notes of the session.
enum : int32_t { kNoteDeclared = 1, kNoteLocal = 2 };

// The default also covers the declared local temporary table, so a new table kind without a case
// of its own would be recorded as "DECLARED".
const char* typeText(int kind) {
  switch (kind) {
    case IL2KindCreateTable: return "BASE TABLE";
    case IL2KindCreatePseudoTable: return "PSEUDO";
    case IL2KindCreateGlobalTemporaryTable: return "GLOBAL TEMPORARY";
    case IL2KindCreateLocalTemporaryTable: return "LOCAL TEMPORARY";
    default: return "DECLARED";
  }
}

bool isDeferred(const IL2Atom* statement) { return il2Slot(statement, IL2CreateSlotName) == nullptr; }

IL1Atom* deferredParse(const IL2Atom* statement) {
  return static_cast<IL1Atom*>(il2SlotPtr(statement, IL2CreateSlotDeferredParse));
}

// Gives kNone when the context has no server or the service is not installed; the privilege rows
// then carry kNone as their grantor.
int32_t systemUser(QVExecuteContext* context) {
  return context->server && qviswServices()->qvsrvSystemUserKey ? qviswServices()->qvsrvSystemUserKey(context->server)
                                                                 : kNone;
}

// Fetches the TABLES row again through a handle opened for update, since qvexecInsertTableRow has
// already ended the update of its own row. The caller begins and ends the update and releases the
// row; null means that the open or the fetch failed.
QVTRow* updatableTableRow(QVExecuteContext* context, int32_t key) {
  QVTTableHandle* handle = qvcatOpenTableForUpdate(context, qvcatTableId(context, QVBT_TABLES));
  QVTRow* row = handle ? qvtFetchRow(handle, uint32_t(key)) : nullptr;
  return row;
}

// Constraints of the statement whose body is (or is not) a foreign key.
int addConstraints(QVExecuteContext* context, IL2Atom* statement, QVTRow* table, bool foreign) {
  IL2Atom* constraints = il2Slot(statement, IL2CreateTableSlotConstraints);
  // Slot 5 holds the descriptors stage 2 stored there, with column keys already filled in, so this
  // can run only after the COLUMNS rows are written.
  IL2Atom* columns = il2Slot(statement, 5);
  for (int i = 0; i < il2ListCount(constraints); i++) {
    IL2Atom* constraint = il2ListItem(constraints, i);
    const bool isForeign = il2Kind(il2Slot(constraint, IL2ConstraintDefSlotBody)) == IL2KindReferencesDef;
    // The list is walked twice in the life of a statement, once for each value of foreign. A
    // constraint that belongs to the other pass is passed over here, not lost.
    if (isForeign != foreign) continue;
    if (qvexecTableConstraintRows(context, constraint, table, columns) == kNone) return 0;
  }
  return 1;
}

}  // namespace

// Writes one row for each text in types, which must hold at least count entries. Catalog, schema
// and key are read from the table's row, so that row must already carry them. The first failure
// ends the loop with 0; rows written before it stay until the statement is rolled back.
int qvexecInsertTablePrivileges(QVExecuteContext* context, int32_t grantor, int32_t grantee, QVTRow* table,
                                const char* grantable, int count, const char* const* types) {
  for (int i = 0; i < count; i++) {
    QVTRow* row = qvexecNewCatalogueRow(context, QVBT_TABLE_PRIVILEGES);
    const bool ok = row && qvexecSetIntColumn(row, 1, grantor) && qvexecSetIntColumn(row, 2, grantee) &&
                    qvexecSetIntColumn(row, 3, qvcatIntColumn(table, kTableCatalog)) &&
                    qvexecSetIntColumn(row, 4, qvcatIntColumn(table, kTableSchema)) &&
                    qvexecSetIntColumn(row, 5, qvcatIntColumn(table, 0)) && qvexecSetTextColumn(row, 6, types[i]) &&
                    qvexecSetTextColumn(row, 7, grantable) && qvtEndRowUpdate(row);
    // Released on success and on failure alike; when no row could be made, ok is already false and
    // there is nothing to release.
    if (row) qvtReleaseRow(row);
    if (!ok) return 0;
  }
  return 1;
}

// Works as qvexecInsertTablePrivileges does, but the column's key takes place 6, which moves the
// privilege type to 7 and the grantable flag to 8. The key must be that of a COLUMNS row already
// written.
int qvexecInsertColumnPrivileges(QVExecuteContext* context, int32_t grantor, int32_t grantee, QVTRow* table,
                                 int32_t columnKey, const char* grantable, int count, const char* const* types) {
  for (int i = 0; i < count; i++) {
    QVTRow* row = qvexecNewCatalogueRow(context, QVBT_COLUMN_PRIVILEGES);
    const bool ok = row && qvexecSetIntColumn(row, 1, grantor) && qvexecSetIntColumn(row, 2, grantee) &&
                    qvexecSetIntColumn(row, 3, qvcatIntColumn(table, kTableCatalog)) &&
                    qvexecSetIntColumn(row, 4, qvcatIntColumn(table, kTableSchema)) &&
                    qvexecSetIntColumn(row, 5, qvcatIntColumn(table, 0)) && qvexecSetIntColumn(row, 6, columnKey) &&
                    qvexecSetTextColumn(row, 7, types[i]) && qvexecSetTextColumn(row, 8, grantable) &&
                    qvtEndRowUpdate(row);
    if (row) qvtReleaseRow(row);
    if (!ok) return 0;
  }
  return 1;
}

// Returns the row retained, with its update ended; the caller releases it. Only names and index
// mode are set here. Type, column count, on-commit flag and storage id are left to stage 2, which
// knows the columns.
QVTRow* qvexecInsertTableRow(QVExecuteContext* context, IL2Atom* statement) {
  IL2Atom* name = il2Slot(statement, IL2CreateSlotName);
  if (isDeferred(statement)) {
    // A deferred statement has no name node yet, so the name is made now from the raw parse and
    // kept in the statement.
    name = qviswNewTableName(context, il1Child(deferredParse(statement), 1));
    if (!name || context->errorCount) return nullptr;
    il2SetSlot(statement, IL2CreateSlotName, name);
  }
  QVTRow* row = qvexecNewCatalogueRow(context, QVBT_TABLES);
  if (!row) return nullptr;
  // Without a server or the service the index mode is 0.
  const int32_t mode = context->server && qvexecDefinitionServices()->qvsrvIndexMode
                           ? qvexecDefinitionServices()->qvsrvIndexMode(context->server)
                           : 0;
  const bool ok = qvexecSetIntColumn(row, kTableCatalog, il2SlotInt(name, IL2ObjectNameSlotCatalog)) &&
                  qvexecSetIntColumn(row, kTableSchema, il2SlotInt(name, IL2ObjectNameSlotSchema)) &&
                  qvexecSetTextColumn(row, kTableName, il2SlotStringText(name, IL2ObjectNameSlotName)) &&
                  qvexecSetIntColumn(row, kTableIndexMode, mode) && qvtEndRowUpdate(row);
  if (!ok) {
    qvtReleaseRow(row);
    return nullptr;
  }
  return row;
}

IL2Atom* qvexecMakeColumnDescriptor(QVExecuteContext* context, int32_t tableKey, IL2Atom* definition,
                                    QVTRow** domainRow) {
  *domainRow = nullptr;
  // The domain's row is handed to the caller, who needs it again in qvexecInsertColumnRow and must
  // release it. The out pointer is cleared first, so an early return leaves nothing to release by
  // mistake.
  if (IL2Atom* domain = il2Slot(definition, IL2ColumnDefinitionSlotDomain)) {
    *domainRow = qvexecObjectRow(context, qvcatTableId(context, QVBT_DOMAINS), domain);
    if (!*domainRow) return nullptr;
  }
  IL2Atom* type = il2Slot(definition, IL2ColumnDefinitionSlotType);
  if (type) {
    // The type is copied before its pending character set names are resolved, so that the
    // definition's own node is not changed by it.
    type = il2CopyNode(context, type);
    qvexecResolvePendingCharacterNames(context, type);
  }
  // The descriptor is not complete yet: stage 2 sets the position, and qvexecInsertColumnRow sets
  // the key once the row exists.
  return il2MakeColumnDescr(context, IL2KindTableColumnDescr, type, kNone, 0,
                            il2Slot(definition, IL2ColumnDefinitionSlotName), tableKey, nullptr);
}

// Writes the COLUMNS row, then the data type descriptor that refers to it by key. domainRow and
// packedDefault may be null. Returns 1 or 0, and releases both rows it makes.
int qvexecInsertColumnRow(QVExecuteContext* context, int32_t tableKey, IL2Atom* descriptor, QVTRow* domainRow,
                          int32_t position, const uint8_t* packedDefault) {
  // Only the domain's setting counts here: a domain flagged 'N' gives "NO" in column 6, while a
  // column without a domain gets "YES".
  const bool notNull = domainRow && qviswRowLetter(domainRow, kDomainNullable) == 'N';
  QVTRow* row = qvexecNewCatalogueRow(context, QVBT_COLUMNS);
  if (!row) return 0;
  const int32_t key = int32_t(qvtRowId(row));
  // The row's id becomes the column's key. It is put into the descriptor because the privilege and
  // constraint writers look for it there.
  il2SetSlot(descriptor, IL2ColumnSlotKey, key);
  bool ok = qvexecSetIntColumn(row, 1, position) && qvexecSetIntColumn(row, 2, tableKey) &&
            qvexecSetTextColumn(row, 3, il2SlotStringText(descriptor, IL2ColumnSlotName)) &&
            qvexecSetIntColumn(row, 4, domainRow ? qvcatIntColumn(domainRow, 0) : kNone) &&
            qvexecSetTextColumn(row, 6, notNull ? "NO" : "YES") && qvexecSetIntColumn(row, 7, 0);
  // The default is stored twice, as the packed tree in column 5 and as SQL text in column 8.
  if (ok && packedDefault) {
    ok = qvtSetColumnValue(row, 5, packedDefault, uint32_t(il1PackedSize(packedDefault)));
    IL1Atom* tree = ok ? il1UnpackTree(context, packedDefault) : nullptr;
    // If the tree cannot be unpacked or turned into text, column 8 is left unset and the row still
    // counts as good. The stored length is one less than sqlTextLength, so a count of 12 stores 11
    // bytes.
    if (tree && qvgsqlValueExpression(context, tree) && context->sqlTextLength > 0)
      ok = qvtSetColumnValue(row, 8, context->sqlText, context->sqlTextLength - 1);
  }
  ok = ok && qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  if (!ok) return 0;
  QVTRow* descriptorRow = qvexecWriteDataTypeDescriptor(context, tableKey, key, il2Slot(descriptor, IL2ColumnSlotType));
  if (!descriptorRow) return 0;
  qvtReleaseRow(descriptorRow);
  return 1;
}

// Completes the TABLES row, then writes columns, owner privileges and the constraints other than
// foreign keys. The order matters: column rows need the table key, column privileges need the
// column keys, and constraints need the finished descriptors.
int qvexecCreateTableStage2(QVExecuteContext* context, IL2Atom** statementSlot, QVTRow* table) {
  IL2Atom* statement = *statementSlot;
  const int32_t grantor = systemUser(context);
  const int32_t grantee = qviswSessionUserKey(context);
  const int32_t tableKey = qvcatIntColumn(table, 0);
  if (isDeferred(statement)) {
    IL1Atom* parse = deferredParse(statement);
    statement = qviswfCreateTablePostCreateSchema(context, parse, il2Slot(statement, IL2CreateSlotName), kNone);
    *statementSlot = statement;
    if (!statement || context->errorCount || context->exceptionCount) return 0;
  }
  const int kind = il2Kind(statement);
  IL2Atom* definitions = il2Slot(statement, IL2CreateTableSlotColumns);
  const int count = il2ListCount(definitions);
  const int32_t option = il2SlotInt(statement, IL2CreateTableSlotOption);
  // Option 1 alone sets the flag; every other value gives 0. The same flag goes into the TABLES
  // row, the context's checkWord and the session's note.
  const int32_t onCommit = option == 1 ? 1 : 0;
  QVTRow* update = updatableTableRow(context, tableKey);
  if (!update) return 0;
  bool ok = qvtBeginRowUpdate(update) && qvexecSetTextColumn(update, kTableType, typeText(kind)) &&
            qvexecSetIntColumn(update, kTableColumnCount, count) && qvexecSetIntColumn(update, kTableOnCommit, onCommit);
  IL2Atom* columns = il2MakeList(context, uint32_t(count));
  // Domain rows are held from the making of the descriptors until the COLUMNS rows are written.
  // The entries start as null, so the release loop works even if the descriptor loop stopped
  // halfway.
  std::vector<QVTRow*> domains(size_t(count), nullptr);
  for (int i = 0; ok && i < count; i++) {
    IL2Atom* column = qvexecMakeColumnDescriptor(context, tableKey, il2ListItem(definitions, i), &domains[size_t(i)]);
    if (!column) {
      ok = false;
      break;
    }
    // Positions count from 1 while the list counts from 0: the first definition, i = 0, gets
    // position 1.
    il2SetSlot(column, IL2ColumnSlotPosition, i + 1);
    il2SetListItem(columns, i, column);
  }
  il2SetSlot(statement, 5, columns);
  // Only a base table gets storage at this point. The statement of a temporary table creates none.
  if (ok && kind == IL2KindCreateTable) {
    QVTTableHandle* storage = qvcatCreateStorageTable(context, columns, nullptr, 0);
    ok = storage && qvexecSetIntColumn(update, kTableStorage, int32_t(storage->tableId));
  }
  IL2Atom* pseudo = il2Slot(statement, IL2CreateTableSlotPseudoSource);
  // A pseudo table has no storage of its own but borrows an id. For kind 1 the object is the key
  // of another TABLES row, whose storage id is copied; for kinds 2 and 3 the object itself is
  // written as the id.
  if (ok && kind == IL2KindCreatePseudoTable && pseudo) {
    const int32_t object = il2SlotInt(pseudo, IL2PseudoSourceSlotKey);
    switch (il2SlotInt(pseudo, IL2PseudoSourceSlotKind)) {
      case 1: {
        QVTRow* base = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), object);
        ok = base && qvexecSetIntColumn(update, kTableStorage, qvcatIntColumn(base, kTableStorage)) &&
             qvexecSetTextColumn(update, kTablePseudoPrefix, "SPH");
        if (base) qvtReleaseRow(base);
        break;
      }
      case 2:
        ok = qvexecSetIntColumn(update, kTableStorage, object) && qvexecSetTextColumn(update, kTablePseudoPrefix, "TVR");
        break;
      case 3:
        ok = qvexecSetIntColumn(update, kTableStorage, object) && qvexecSetTextColumn(update, kTablePseudoPrefix, "TSW");
        break;
      default:
        ksBugCheck("qvexecCreateTableStage2: Unknown pseudo kind");
    }
  }
  // qvtEndRowUpdate stands first so that the update is ended even when an earlier step failed;
  // with the operands swapped, the short circuit would leave it open.
  ok = qvtEndRowUpdate(update) && ok;
  qvtReleaseRow(update);
  for (int i = 0; ok && i < count; i++) {
    IL2Atom* definition = il2ListItem(definitions, i);
    ok = qvexecInsertColumnRow(context, tableKey, il2ListItem(columns, i), domains[size_t(i)], i + 1,
                               static_cast<const uint8_t*>(il2SlotPtr(definition, IL2ColumnDefinitionSlotDefault))) == 1;
  }
  // This comes before the test of ok, so that the domain rows are released on failure too.
  for (QVTRow* domain : domains)
    if (domain) qvtReleaseRow(domain);
  if (!ok) return 0;
  // The table's row as written, for the privilege and constraint writers.
  QVTRow* written = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), tableKey);
  if (!written) return 0;
  ok = qvexecInsertTablePrivileges(context, grantor, grantee, written, "YES", 6, kTablePrivilegeTypes);
  for (int i = 0; ok && i < count; i++)
    ok = qvexecInsertColumnPrivileges(context, grantor, grantee, written,
                                      il2SlotInt(il2ListItem(columns, i), IL2ColumnSlotKey), "YES", 5,
                                      kColumnPrivilegeTypes);
  IL2Atom* constraints = il2Slot(statement, IL2CreateTableSlotConstraints);
  if (ok && il2ListCount(constraints)) {
    if (kind == IL2KindCreatePseudoTable) qvsesSemanticError(context, QVERR_PSEUDO_TABLE_CONSTRAINTS, nullptr);
    // The constraint writers find the new table through the context: currentTableNode describes it
    // with its key, columns and storage id. It is set for this one call and cleared whether the
    // call succeeds or not.
    IL2Atom* node = il2Make6(context, IL2KindTableDescr, tableKey, nullptr, columns, qvcatIntColumn(written, kTableStorage),
                             IL2TableClassBase, nullptr);
    context->currentTableNode = node;
    context->checkWord = onCommit;
    ok = addConstraints(context, statement, written, false);
    context->currentTableNode = nullptr;
  }
  qvtReleaseRow(written);
  if (!ok) return 0;
  const QVDefinitionExecServices* services = qvexecDefinitionServices();
  // The session is told only of local and declared temporary tables; a global temporary table gets
  // no note here. The step is skipped when the service is absent.
  if (context->session && services->qvsesSetTempTableInfo) {
    if (kind == IL2KindCreateLocalTemporaryTable)
      services->qvsesSetTempTableInfo(context->session, kNoteLocal, tableKey, kNone, onCommit);
    else if (kind == IL2KindDeclareLocalTemporaryTable)
      services->qvsesSetTempTableInfo(context->session, kNoteDeclared, tableKey, kNone, onCommit);
  }
  return 1;
}

// Runs after stage 2 so that the table's own keys exist when a foreign key refers back to it. The
// row is read again because stage 2 changed it through another row object.
int qvexecCreateForeignKeys(QVExecuteContext* context, IL2Atom* statement, QVTRow* table) {
  QVTRow* written = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), qvcatIntColumn(table, 0));
  if (!written) return 0;
  const int ok = addConstraints(context, statement, written, true);
  qvtReleaseRow(written);
  if (!ok) return 0;
  // The owner's privilege rows were inserted directly, so an answer cached before them would be
  // out of date. A failed foreign key returns earlier and flushes nothing.
  qvpchkFlushCacheForUserAndTable(context, qviswSessionUserKey(context), qvcatIntColumn(table, 0));
  return 1;
}

// The last stage has no work and reports success; qvexecCreateTable checks its result like the
// others.
int qvexecTableCreatedHook(QVExecuteContext*, IL2Atom*, QVTRow*) { return 1; }

// Holds the TABLES row through all stages and releases it once, whichever stage failed.
int qvexecCreateTable(QVExecuteContext* context, IL2Atom* statement) {
  QVTRow* table = qvexecInsertTableRow(context, statement);
  if (!table) return 0;
  int ok = qvexecCreateTableStage2(context, &statement, table);
  if (ok) ok = qvexecCreateForeignKeys(context, statement, table);
  if (ok) ok = qvexecTableCreatedHook(context, statement, table);
  qvtReleaseRow(table);
  return ok;
}

// The path is shared with base tables; the statement's kind alone makes stage 2 write another type
// text, skip the storage and note the table in the session.
int qvexecCreateTemporaryTable(QVExecuteContext* context, IL2Atom* statement) {
  return qvexecCreateTable(context, statement);
}

// The second and third arguments are not used. tableKey picks the catalogue's index definitions,
// while columns gives the layout of the storage.
int32_t qvexecCreateTemporaryStorage(QVExecuteContext* context, int32_t, int32_t, int32_t tableKey, IL2Atom* columns) {
  // A stored table: its rows outlive the transaction (ON COMMIT PRESERVE
  // ROWS), and the session drops it when the instance ends.
  QVTTableHandle* handle = qvcatCreateStorageTable(context, columns, nullptr, 0);
  if (!handle) return kNone;
  // The indexes of its keys, under the ids of the table's INDEXES rows that
  // the checked statements name.
  if (qvexecBuildTableIndexes(context, tableKey, handle) != 1) return kNone;
  return int32_t(handle->tableId);
}
