/*
 * Checks a table reference of a FROM clause into an IL2 node and supplies what it draws from the
 * catalogue: keys, view queries and temporary-table storage. A view goes through two steps:
 * qviswStoredViewQuery copies its packed tree, then qviswViewTable checks that tree in a pushed
 * context, where further views may be expanded in turn. The per-thread tExpansions list records
 * those contexts, both to bound the nesting and to let qviswInViewExpansion tell an expansion from
 * a new definition. The service pointers are plain process-wide globals without a lock, while the
 * temporary-table rows are shared through the catalogue and guarded by its locks.
 */
#include "QVCheckTables.h"

#include <algorithm>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueSchema.h"
#include "QVCheckExpression.h"
#include "QVCheckJoins.h"
#include "QVCheckLookups.h"
#include "QVCheckScope.h"
#include "QVCheckStatement.h"
#include "QVCollations.h"
#include "QVContextNesting.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVParseExpressions.h"
#include "QVResolveTable.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

constexpr int32_t kNone = QVCAT_NONE;
constexpr int kSampleKind = 310;  // SAMPLE ROWS|BLOCKS size: 1 the unit, 2 the size

// Columns of the catalogue rows read here.
enum : uint32_t {
  // The prefixes name different tables, so numbers repeat: 6 is the tree in a VIEWS row, the
  // column list in an index row and the default collation in a character set row. Use a constant
  // only with a row of its own table.
  kViewTree = 6,  // VIEWS: the packed parse tree of the query (VIEW_TREE)
  kIndexColumnCount = 5,
  kIndexColumnList = 6,  // big-endian 32-bit column numbers
  kIndexConstraint = 7,
  kIndexKind = 8,
  kIndexReferenced = 9,
  kTemporarySession = 1,
  kTemporaryTable = 2,
  kTemporaryStorage = 3,
  kTemporaryClass = 4,
  kCharacterSetDefaultCollation = 6,
};

// Holds two null function pointers. Because gServices falls back to it and is never null, callers
// test the single function pointer they need and not gServices itself.
const QVTemporaryTableServices kNoServices{};
const QVTemporaryTableServices* gServices = &kNoServices;
int32_t (*gSessionValue)(const void* session) = nullptr;

// The contexts pushed to expand a stored view, innermost last.
thread_local std::vector<QVExecuteContext*> tExpansions;

IL2Atom* listOf(QVExecuteContext* context, const std::vector<IL2Atom*>& items) {
  IL2Atom* list = il2MakeList(context, uint32_t(items.size()));
  for (size_t i = 0; i < items.size(); i++) il2SetListItem(list, int(i), items[i]);
  return list;
}

// Stores the integer as four big-endian bytes, so 258 is written as 00 00 01 02 whatever the byte
// order of the machine.
void setInt(QVTRow* row, uint32_t column, int32_t value) {
  uint8_t bytes[4];
  store_be32(bytes, uint32_t(value));
  qvtSetColumnValue(row, column, bytes, 4);
}

bool inRoutineDefinition(QVExecuteContext* context) {
  return qvecFindContext(context, IL2KindCreateFunction) || qvecFindContext(context, IL2KindCreateProcedure);
}

// The instance row of the table among the session's rows, or INT_MAX.
bool findInstance(QVExecuteContext* context, int32_t sessionValue, int32_t tableKey, int32_t* storage) {
  // The rows are selected by session value alone, so the table key has to be compared row by row
  // below. The storage output is written only on a match; the caller sets it to kNone beforehand.
  QVTRowSet* rows = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_TEMPORARY_TABLES), sessionValue, 0);
  bool found = false;
  for (bool more = rows && qvtrsFirst(rows); more && !found; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    if (qvcatIntColumn(row, kTemporaryTable) != tableKey) continue;
    *storage = qvcatIntColumn(row, kTemporaryStorage);
    found = true;
  }
  // The loop ends through its condition and not by a return, so the row set is released on the
  // found path as well.
  if (rows) qvtrsRelease(rows);
  return found;
}

// Builds one key node from an index row: the column numbers, then the row's key, the index kind,
// the constraint and the referenced key. qviswTableKeys reads the kind back from this node to find
// the primary key.
IL2Atom* keyColumns(QVExecuteContext* context, QVTRow* row) {
  const int32_t count = qvcatIntColumn(row, kIndexColumnCount);
  uint32_t length = 0;
  const uint8_t* bytes = qvtGetColumnValue(row, kIndexColumnList, &length);
  // The count is the row's own word: never read past the bytes stored.
  const int32_t held = count < 0 || count == kNone ? 0 : std::min<int32_t>(count, int32_t(length / 4));
  IL2Atom* positions = il2MakeList(context, uint32_t(held));
  for (int32_t i = 0; i < held; i++) il2SetListItem(positions, i, int32_t(load_be32(bytes + 4 * i)));
  return il2Make5(context, IL2KindKeyColumns, positions, qvcatIntColumn(row, 0), qvcatIntColumn(row, kIndexKind),
                  qvcatIntColumn(row, kIndexConstraint), qvcatIntColumn(row, kIndexReferenced));
}

IL2Atom* tableKeysOf(QVExecuteContext* context, IL2Atom* table) {
  const int32_t key = il2SlotInt(table, IL2TableSlotKey);
  // A descriptor without a table key cannot be looked up in the index rows, so this is reported
  // and the reference is left without keys.
  if (key == kNone) {
    qvsesExceptionCondition(context, QVERR_NO_TABLE_KEY);
    return nullptr;
  }
  // A table whose key equals its storage id is taken as a root table, and its keys come from
  // qviswRootTableKeys instead of the index rows.
  if (key == il2SlotInt(table, IL2TableSlotStorageId)) return qviswRootTableKeys(context, key);
  return qviswTableKeys(context, key);
}

}  // namespace

void qviswSetTemporaryTableServices(const QVTemporaryTableServices* services) {
  // Null is replaced by the empty set here, which keeps gServices valid for every later call.
  gServices = services ? services : &kNoServices;
}

void qviswSetSessionValueFunction(int32_t (*value)(const void* session)) { gSessionValue = value; }

int32_t qviswSessionValue(const QVExecuteContext* context) {
  if (gSessionValue && context->session) return gSessionValue(context->session);
  // Without the function, or without a session record, the value comes from the pointer: a null
  // session gives 0 + 1 = 1. The sum is cut to 32 bits to fit the catalogue column.
  return int32_t(uint32_t(reinterpret_cast<uintptr_t>(context->session) + 1));
}

// CREATE VIEW and an expansion both use the same context kind, so the kind alone cannot separate
// them. Only contexts pushed by qviswViewTable are in tExpansions, and the nearest one is looked
// up there by address.
bool qviswInViewExpansion(QVExecuteContext* context) {
  QVExecuteContext* view = qvecFindContext(context, IL2KindCreateView);
  return view && !tExpansions.empty() && std::find(tExpansions.begin(), tExpansions.end(), view) != tExpansions.end();
}

void qviswStoredViewQuery(QVExecuteContext* context, int32_t tableKey, int32_t* viewRow, std::vector<uint8_t>* tree) {
  QVTRow* row = qvcatRowByIntKey(context, qvcatTableId(context, QVBT_VIEWS), tableKey, 0);
  *viewRow = qvcatIntColumn(row, 0);
  // Cleared before the null test, so that a missing row also empties a vector the caller has used
  // before.
  tree->clear();
  if (!row) return;
  uint32_t length = 0;
  const uint8_t* bytes = qvtGetColumnValue(row, kViewTree, &length);
  // The bytes are copied while the row is still held; the caller's vector then no longer depends
  // on the row released below.
  if (bytes) tree->assign(bytes, bytes + length);
  qvtReleaseRow(row);
}

IL2Atom* qviswViewTable(QVExecuteContext* context, const QVResolvedName* resolved, IL2Atom* columns,
                        int32_t storageId, int32_t viewRow, const std::vector<uint8_t>& stored) {
  const int32_t key = resolved->objectKey;
  // Tested before anything is unpacked or pushed. With 64 expansions already open the next is
  // refused, so views that name each other end in a report instead of exhausting the stack.
  if (int(tExpansions.size()) >= QVCHECK_MAX_VIEW_DEPTH) {
    qvsesSemanticError(context, QVERR_CHECK_TOO_DEEP, nullptr);
    return nullptr;
  }
  // An empty tree and one that does not unpack take the same way out: both are reported as an
  // unknown table under the view's name.
  IL1Atom* tree = stored.empty() ? nullptr : il1UnpackStoredTree(context, stored.data(), stored.size());
  if (!tree) {
    qvsesSemanticError(context, QVERR_UNKNOWN_TABLE, resolved->name);
    return nullptr;
  }
  IL2Atom* query = nullptr;
  {
    QVCheckScope scope(context, IL2KindCreateView, nullptr, nullptr);
    QVExecuteContext* nested = scope.context;
    // Names inside the stored query have to be looked up from the view's own catalog and schema,
    // not from those of the statement that uses the view.
    nested->catalogKey = resolved->catalogKey;
    nested->schemaKey = resolved->schemaKey;
    nested->skipPrivilegeChecks = 1;
    // The push and the pop must enclose just this check, with no return between them. An entry
    // left behind would point to a context whose scope has ended and would count against the depth
    // limit for the rest of the thread.
    tExpansions.push_back(nested);
    query = qviswCheckQueryExpression(nested, tree);
    tExpansions.pop_back();
  }
  IL2Atom* result = qviswFlattenColumns(context, il2Slot(query, 2));
  // A count that differs is reported only when there is a query, since a failed check has made its
  // own report. The loop below still runs, but only to the shorter list: with 3 columns described
  // and 2 in the query, columns 0 and 1 are linked.
  if (query && il2ListCount(result) != il2ListCount(columns)) qvsesExceptionCondition(context, QVERR_COLUMN_COUNT);
  for (int i = 0; i < il2ListCount(columns) && i < il2ListCount(result); i++) {
    IL2Atom* column = il2ListItem(columns, i);
    IL2Atom* source = il2ListItem(result, i);
    il2SetSlot(column, IL2ColumnSlotStandsFor, source);
    // A view described without type rows takes its query's types.
    if (!il2Slot(column, IL2ColumnSlotType)) il2SetSlot(column, IL2ColumnSlotType, il2Slot(source, IL2ColumnSlotType));
  }
  return il2Make7(context, IL2KindViewTable, viewRow, nullptr, columns, storageId, IL2TableClassOtherTemporary, query,
                  key);
}

IL2Atom* qviswTemporaryTable(QVExecuteContext* context, int32_t tableKey, IL2Atom* columns, char classLetter,
                             int32_t value) {
  const int32_t session = qviswSessionValue(context);
  const int32_t found =
      classLetter == 'L' ? IL2TableClassLocalTemporary : IL2TableClassOtherTemporary;
  // A routine's definition only describes the table. Returning before the catalogue is opened
  // keeps the definition from taking the write lock or leaving an instance behind.
  if (inRoutineDefinition(context))
    return il2Make6(context, IL2KindTableDescr, tableKey, nullptr, columns, kNone, found, nullptr);
  // Opened for writing before it is read: two sessions that both read it
  // first and then both make their instance would each wait to upgrade
  // their lock for the other (one refused with 382).
  QVTTableHandle* handle = qvcatOpenTableForUpdate(context, qvcatTableId(context, QVBT_TEMPORARY_TABLES));
  if (!handle) return nullptr;
  int32_t storage = kNone;
  // An existing instance is returned before the services are looked at, so a table already in use
  // needs no creation service.
  if (findInstance(context, session, tableKey, &storage))
    return il2Make6(context, IL2KindTableDescr, tableKey, nullptr, columns, storage, found, nullptr);
  const int32_t made = classLetter == 'D'   ? IL2TableClassDerived
                       : classLetter == 'L' ? IL2TableClassLocalTemporary
                                            : IL2TableClassOtherTemporary;
  if (!gServices->qvexecCreateTemporaryStorage) {
    qvsesExceptionCondition(context, QVERR_NOT_AVAILABLE);
    return nullptr;
  }
  // The storage is made before the row, because the row records its id. When it fails nothing has
  // been inserted yet, and the callee has reported the reason.
  storage = gServices->qvexecCreateTemporaryStorage(context, context->catalogKey, session, tableKey, columns);
  if (storage == kNone) return nullptr;
  QVTRow* row = qvtInsertRow(handle);
  if (!row) {
    qvsesExceptionCondition(context, qvtErrorCode(context->transaction));
    return nullptr;
  }
  // Column 0 takes the row's own id as its key, which is known only once the row has been
  // inserted.
  setInt(row, 0, int32_t(qvtRowId(row)));
  setInt(row, kTemporarySession, session);
  setInt(row, kTemporaryTable, tableKey);
  setInt(row, kTemporaryStorage, storage);
  setInt(row, kTemporaryClass, made);
  qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  // The session is told last, after the row is complete. This service is optional: without it, or
  // without a session, the instance is still made and found again through its row.
  if (gServices->qvsesSetTempTableInfo && context->session)
    gServices->qvsesSetTempTableInfo(context->session, made, tableKey, storage, value);
  return il2Make6(context, IL2KindTableDescr, tableKey, nullptr, columns, storage, made, nullptr);
}

// Compares each name with all names seen before it across all the tables, so a clash between two
// joined tables counts too. Columns a, b, a, a under the correlation name x report "x.a" twice,
// once for each repeat after the first. Columns without a name are skipped.
void qviswCheckDuplicateColumnNames(QVExecuteContext* context, const IL2Atom* tables, const char* correlationName) {
  std::vector<const char*> names;
  for (int t = 0; t < il2ListCount(tables); t++) {
    const IL2Atom* columns = il2Slot(il2ListItem(tables, t), IL2TableSlotColumns);
    for (int c = 0; c < il2ListCount(columns); c++) {
      const char* name = il2SlotStringText(il2ListItem(columns, c), IL2ColumnSlotName);
      if (!name) continue;
      bool repeated = false;
      for (const char* seen : names) repeated = repeated || qvcolmCompareNames(seen, name) == 0;
      if (!repeated) {
        names.push_back(name);
        continue;
      }
      std::string text = std::string(correlationName ? correlationName : "") + "." + name;
      qvsesSemanticError(context, QVERR_AMBIGUOUS_COLUMN, text.c_str());
    }
  }
}

// Works from the inside out: the primary first, then the correlation name, then the derived column
// names, and last the keys and the sample. A bare primary without a reference node has none of the
// optional parts, which is what the wrapped flag guards.
IL2Atom* qviswCheckTableReference(QVExecuteContext* context, IL1Atom* reference) {
  IL1Atom* primaryNode = il1Kind(reference) == QVNODE_TABLE_REFERENCE ? il1Child(reference, 1) : reference;
  const bool wrapped = il1Kind(reference) == QVNODE_TABLE_REFERENCE;
  // A parenthesised reference, "(t AS x)", keeps its own reference node.
  IL2Atom* primary = il1Kind(primaryNode) == QVNODE_TABLE_REFERENCE ? qviswCheckTableReference(context, primaryNode)
                                                                    : qviswCheckQueryExpression(context, primaryNode);
  IL2Atom* tables = primary ? il2Slot(primary, 2) : il2MakeList(context, 0);
  const bool named = il2Kind(primary) == IL2KindTableName;
  if (IL1Atom* correlation = wrapped ? il1Child(reference, 2) : nullptr) {
    const char* name = il1NodeText(correlation);
    if (!named) qviswCheckDuplicateColumnNames(context, tables, name);
    // The correlation name replaces the table list by a single derived table over the flattened
    // columns. Any later renaming therefore works on the derived table's columns.
    tables = listOf(context, {qviswDerivedTable(context, qviswFlattenColumns(context, tables),
                                                il2MakeStringFromText(context, name ? name : ""))});
  }
  if (IL1Atom* names = wrapped ? il1Child(reference, 3) : nullptr) {
    // The list must name every column of the reference. Two tables of 2 and 3 columns need 5
    // names; the first two go to the first table and the other three to the second. With any other
    // count no column is renamed.
    if (int(il1ListLength(names)) != qviswColumnCount(tables)) {
      qvsesSemanticError(context, QVERR_DERIVED_COLUMN_COUNT, nullptr);
    } else {
      IL1Atom* cell = names;
      for (int t = 0; t < il2ListCount(tables); t++) {
        const IL2Atom* columns = il2Slot(il2ListItem(tables, t), IL2TableSlotColumns);
        for (int c = 0; c < il2ListCount(columns) && cell; c++, cell = il1ListNext(cell)) {
          const char* text = il1NodeText(il1ListItem(cell));
          il2SetSlot(il2ListItem(columns, c), IL2ColumnSlotName, il2MakeStringFromText(context, text ? text : ""));
        }
      }
    }
  }
  IL2Atom* keys = nullptr;
  // Read from the primary and not from tables, which a correlation name has replaced by a derived
  // table. Thus "t AS x" still finds the keys of t. Joins, views and subqueries get none, because
  // only a single plain table descriptor qualifies.
  const IL2Atom* own = il2Slot(primary, 2);
  if (named && il2ListCount(own) == 1 && il2Kind(il2ListItem(own, 0)) == IL2KindTableDescr)
    keys = tableKeysOf(context, il2ListItem(own, 0));
  IL2Atom* sample = nullptr;
  if (IL1Atom* parsed = wrapped ? il1TableReferenceSample(reference) : nullptr) {
    if (il1Kind(parsed) == kSampleKind) {
      IL2Atom* size = qviswCheckValueExpression(context, il1Child(parsed, 2));
      // A size that is not numeric is reported, yet the sample node is still built, so checking
      // can go on to find further errors.
      if (!qvtypeIsNumeric(il2ExprTypeCode(size))) qvsesSemanticError(context, QVERR_VALUE_NOT_NUMERIC, nullptr);
      sample = il2Make2(context, IL2KindSample, il1SlotValue(parsed, 1), size);
    }
  }
  return il2Make5(context, IL2KindTableReference, qviswRowType(context), tables, primary, keys, sample);
}

IL2Atom* qviswTableKeys(QVExecuteContext* context, int32_t tableKey) {
  QVTRowSet* rows = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_INDEXES), tableKey, 1);
  if (!rows) return nullptr;
  std::vector<IL2Atom*> keys;
  int primary = -1;
  for (bool more = qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
    IL2Atom* key = keyColumns(context, qvtrsCurrent(rows));
    if (il2SlotInt(key, IL2KeyColumnsSlotIndexKind) == 0) primary = int(keys.size());
    keys.push_back(key);
  }
  qvtrsRelease(rows);
  // Puts the primary key first by swapping. With index kinds 1, 1, 0 the primary is at 2 and
  // trades places with entry 0; the middle entry stays. The value -1 means there is no primary key
  // and 0 that it is first already, so neither needs a swap.
  if (primary > 0) std::swap(keys[0], keys[size_t(primary)]);
  return keys.empty() ? nullptr : listOf(context, keys);
}

IL2Atom* qviswCollationOfCharacterSet(QVExecuteContext* context, IL2Atom* node) {
  // A pending name passes through unchanged, since it has no character set key to look up.
  if (il2Kind(node) == IL2KindPendingName) return node;
  const int32_t set = il2SlotInt(node, IL2CharacterSetSlotKey);
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_CHARACTER_SETS), set);
  const int32_t collation = qvcatIntColumn(row, kCharacterSetDefaultCollation);
  if (row) qvtReleaseRow(row);
  return il2Make1(context, IL2KindCollation, collation);
}
