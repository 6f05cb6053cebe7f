/*
 * Checks the statements that create, drop and configure indexes: names are resolved to catalogue
 * keys, which go into the compiled node together with parse slots that are passed on unread.
 * CREATE INDEX resolves the index name, the table and then the columns, and returns a node even
 * after errors. The other checks return null when their name cannot be resolved or the ownership
 * or table test fails. Rows that come back with a resolved name are held by the caller, so each
 * path here releases them.
 */
#include "QVCheckIndexStatements.h"

#include <vector>

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVDataTypeDescriptors.h"
#include "QVCheckConstraints.h"
#include "QVCheckLookups.h"
#include "QVCheckStatement.h"
#include "QVCheckTableDefinition.h"
#include "QVCollations.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVResolveTable.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"

namespace {

constexpr int32_t kNone = 0x7FFFFFFF;
constexpr uint32_t kTableClass = 4;

// The key of an existing index (266 for a name that resolved to nothing),
// and whether the session user owns its schema.
bool indexKey(QVExecuteContext* context, IL1Atom* name, int32_t* key) {
  *key = kNone;
  // Cleared first, so that the row is null and the release test below is valid if no row is found.
  QVResolvedName resolved{};
  if (!qvcatResolveQualifiedName(context, qvcatTableId(context, QVBT_INDEXES), name, &resolved)) return false;
  if (resolved.row) qvtReleaseRow(resolved.row);
  // An unknown index does not end the check: ownership of the schema is still tested. A true
  // result therefore does not prove that the index exists, as the key may be kNone with the error
  // already reported.
  if (resolved.objectKey == kNone) qvsesSemanticError(context, QVERR_UNKNOWN_INDEX, resolved.name);
  *key = resolved.objectKey;
  return qviswCheckSchemaOwner(context, resolved.schemaKey);
}

// True when keys are the leading columns of an existing index, in the same order: (1,2,3) starts
// with (1,2), but not with (2,1) or (1,2,3,4).
bool startsWith(QVArray* existing, const std::vector<int32_t>& keys) {
  const int32_t n = qvaCount(existing);
  if (n < int32_t(keys.size())) return false;
  for (size_t i = 0; i < keys.size(); i++)
    if (qvaValueAtIndex(existing, int32_t(i)) != keys[i]) return false;
  return true;
}

}  // namespace

IL2Atom* qviswCheckCreateIndex(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL2Atom* name = nullptr;
  int32_t indexSchema = kNone;
  const char* indexName = nullptr;
  // The index name is optional. Without one, or when it cannot be resolved, name stays null and
  // the rest of the statement is still checked.
  if (IL1Atom* parsedName = il1Child(statement, 1)) {
    QVResolvedName resolved{};
    if (qvcatResolveQualifiedName(context, qvcatTableId(context, QVBT_INDEXES), parsedName, &resolved)) {
      if (resolved.row) qvtReleaseRow(resolved.row);
      if (resolved.objectKey != kNone) qvsesSemanticError(context, QVERR_INDEX_EXISTS, resolved.name);
      qviswCheckSchemaOwner(context, resolved.schemaKey);
      indexSchema = resolved.schemaKey;
      indexName = resolved.name;
      name = il2Make4(context, IL2KindObjectName, resolved.catalogKey, resolved.schemaKey, kNone,
                      il2MakeStringFromText(context, resolved.name ? resolved.name : ""));
    }
  }
  // Read before the table is resolved because every return below passes them on.
  const int32_t c4 = il1SlotValue(statement, 4), c5 = il1SlotValue(statement, 5), c6 = il1SlotValue(statement, 6);
  QVResolvedName table{};
  if (!qviswResolveTableName(context, il1Child(statement, 2), &table) || table.objectKey == kNone) {
    if (table.row) qvtReleaseRow(table.row);
    return il2Make6(context, compiledKind, name, nullptr, nullptr, c4, c5, c6);
  }
  // An index must lie in its table's schema; an unnamed index has no schema of its own to compare.
  if (name && indexSchema != table.schemaKey) qvsesSemanticError(context, QVERR_INDEX_OTHER_SCHEMA, indexName);
  const char letter = qviswRowLetter(table.row, kTableClass);
  // Only base tables, class letter B, can be indexed, and none of those in the definition schema.
  if (table.schemaKey == context->definitionSchemaKey || letter != 'B') {
    qvsesSemanticError(context, QVERR_INDEX_ON_NON_BASE, table.name);
    if (table.row) qvtReleaseRow(table.row);
    return il2Make6(context, compiledKind, name, nullptr, nullptr, c4, c5, c6);
  }
  IL2Atom* node = qviswResolveTable(context, &table);
  // The row is released only now because qviswResolveTable is given the resolved name that holds
  // it.
  if (table.row) qvtReleaseRow(table.row);
  if (!node) return il2Make6(context, compiledKind, name, nullptr, nullptr, c4, c5, c6);
  IL2Atom* columns = il2Slot(node, IL2TableSlotColumns);
  IL1Atom* names = il1Child(statement, 3);
  IL2Atom* list = il2MakeList(context, il1ListLength(names));
  std::vector<int32_t> keys;
  int i = 0;
  for (IL1Atom* cell = names; cell; cell = il1ListNext(cell), i++) {
    const char* columnName = il1NodeText(il1ListItem(cell));
    IL2Atom* column = nullptr;
    for (int c = 0; c < il2ListCount(columns) && !column; c++) {
      IL2Atom* candidate = il2ListItem(columns, c);
      const char* text = il2SlotStringText(candidate, IL2ColumnSlotName);
      if (text && columnName && qvcolmCompareNames(text, columnName) == 0) column = candidate;
    }
    // An unknown column leaves a null entry in the list and kNone among the keys, so the later
    // columns keep their places and their own errors are found too.
    if (!column) qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN, columnName);
    il2SetListItem(list, i, column);
    keys.push_back(column ? il2SlotInt(column, IL2ColumnSlotKey) : kNone);
  }
  if (QVArray* existing = qvcatIndexColumnLists(context, il2SlotInt(node, IL2TableSlotKey))) {
    for (int32_t n = 0; n < qvaCount(existing); n++) {
      // An index on (a,b) is reported when one on (a,b,c) exists, but not the other way round: a
      // longer new index adds something to the shorter one.
      if (!startsWith(static_cast<QVArray*>(qvaObjectAtIndex(existing, n)), keys)) continue;
      // Only a completion condition, so the index can still be created. The service may not be
      // installed, hence the test.
      if (qviswDefinitionServices()->qvsesCompletionCondition)
        qviswDefinitionServices()->qvsesCompletionCondition(context, QVERR_INDEX_DUPLICATES);
      // One report is enough, however many indexes match.
      break;
    }
    qvaRelease(existing);
  }
  return il2Make6(context, compiledKind, name, node, list, c4, c5, c6);
}

IL2Atom* qviswCheckDropIndex(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  int32_t key = kNone;
  if (!indexKey(context, il1Child(statement, 1), &key)) return nullptr;
  return il2Make1(context, compiledKind, key);
}

IL2Atom* qviswCheckSetIndexCache(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  int32_t key = kNone;
  // The index name is optional here; without one the key stays kNone and no ownership is tested.
  if (il1Child(statement, 1) && !indexKey(context, il1Child(statement, 1), &key)) return nullptr;
  return il2Make4(context, compiledKind, key, il1SlotValue(statement, 2), il1SlotValue(statement, 3),
                  il1SlotValue(statement, 4));
}

IL2Atom* qviswCheckSetPrepareIndex(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  int32_t key = kNone;
  if (!indexKey(context, il1Child(statement, 1), &key)) return nullptr;
  return il2Make2(context, compiledKind, key, il1SlotValue(statement, 2));
}

IL2Atom* qviswCheckSetIndexPreserve(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName keys{};
  // The row only shows that the table was accepted; the key comes from keys, so the row can go
  // back at once.
  QVTRow* row = qviswBaseTableRow(context, il1Child(statement, 1), &keys, true);
  if (!row) return nullptr;
  qvtReleaseRow(row);
  return il2Make2(context, compiledKind, keys.objectKey, il1SlotValue(statement, 2));
}
