/*
 * Turns names into column descriptors, catalogue keys or object-name nodes, and reports unknown
 * names through the session's error calls. Table and view look-ups share the tables catalogue and
 * separate a name that could not be resolved from one that resolved without finding an object. The
 * catalog key feeds the schema look-up, which stays silent when that key is already missing. The
 * walk over referenced objects stands apart: it reads the SELECT start and end markers in the
 * context's list to stay at one nesting level.
 */
#include "QVCheckLookups.h"

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckExpression.h"
#include "QVCollations.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVParseNames.h"
#include "QVResolveTable.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"

namespace {

constexpr int32_t kNone = 0x7FFFFFFF;
constexpr uint32_t kTablesClassColumn = 4;
constexpr char kViewClass = 'V';

// The last part of a name node; null for other nodes.
const char* nameOf(const IL1Atom* name) {
  // The name sits in a different slot for each node kind: the third part of a qualified name, the
  // single part of a local table name, or the identifier's own text.
  switch (il1Kind(name)) {
    case QVNODE_QUALIFIED_NAME: return il1SlotName(name, 3);
    case QVNODE_QUALIFIED_LOCAL_TABLE_NAME: return il1SlotName(name, 1);
    case QVNODE_IDENTIFIER: return il1NodeText(name);
    default: return nullptr;
  }
}

}  // namespace

IL2Atom* qviswFindColumn(QVExecuteContext* context, const IL2Atom* columns, const char* name) {
  IL2Atom* found = nullptr;
  int matches = 0;
  // A null name skips the loop altogether, giving null with no report.
  for (int i = 0; name && i < il2ListCount(columns); i++) {
    IL2Atom* column = il2ListItem(columns, i);
    const char* text = il2StringText(il2Slot(column, IL2ColumnSlotName));
    if (column && text && qvcolmCompareNames(text, name) == 0) {
      found = column;
      matches++;
    }
  }
  // The report waits until the scan is over, so three equal names still give one error and the
  // last of them is returned.
  if (matches > 1) qvsesSemanticError(context, QVERR_AMBIGUOUS_COLUMN, name);
  return found;
}

int qviswColumnCount(const IL2Atom* tables) {
  int count = 0;
  for (int i = 0; i < il2ListCount(tables); i++) count += il2ListCount(il2Slot(il2ListItem(tables, i), IL2TableSlotColumns));
  return count;
}

int qviswResolveTableName(QVExecuteContext* context, const IL1Atom* name, QVResolvedName* resolved) {
  if (il1Kind(name) == QVNODE_QUALIFIED_LOCAL_TABLE_NAME) {
    if (qvcatResolveLocalTableName(context, name, resolved)) return 1;
    qvsesSemanticError(context, QVERR_UNKNOWN_LOCAL_TABLE, resolved->name);
    return 0;
  }
  // Zero here ends the check with no further report. The unknown-table error is kept for a name
  // that resolved but has no object key.
  if (!qvcatResolveQualifiedName(context, qvcatTableId(context, QVBT_TABLES), name, resolved)) return 0;
  if (resolved->objectKey != kNone) return 1;
  qvsesSemanticError(context, QVERR_UNKNOWN_TABLE, resolved->name);
  return 0;
}

int qviswResolveViewName(QVExecuteContext* context, const IL1Atom* name, QVResolvedName* resolved) {
  *resolved = QVResolvedName{};
  // Set before the node kind is tested, so the early return also leaves the caller a key that
  // reads as missing.
  resolved->objectKey = kNone;
  if (il1Kind(name) != QVNODE_QUALIFIED_NAME) {
    qvsesSemanticError(context, QVERR_UNKNOWN_VIEW, nameOf(name));
    return 0;
  }
  const int found = qvcatResolveQualifiedName(context, qvcatTableId(context, QVBT_TABLES), name, resolved);
  QVTRow* row = resolved->row;
  // The row is taken out of the result and released below, so unlike qviswResolveTableName this
  // leaves the caller no row to release.
  resolved->row = nullptr;
  if (found && resolved->objectKey == kNone) qvsesSemanticError(context, QVERR_UNKNOWN_VIEW, resolved->name);
  bool view = false;
  if (row) {
    uint32_t length = 0;
    const uint8_t* kind = qvtGetColumnValue(row, kTablesClassColumn, &length);
    view = kind && length > 0 && kind[0] == kViewClass;
    if (!view) qvsesSemanticError(context, QVERR_NOT_A_VIEW, resolved->name);
    qvtReleaseRow(row);
  }
  return found && resolved->objectKey != kNone ? 1 : 0;
}

int qviswSkipNestedScope(QVExecuteContext* context, int from, int to, int kind) {
  QVArray* objects = context->referencedObjects;
  int depth = 0;
  // The walk stops at the end of the list even if the given limit lies beyond it. For the objects
  // start, K, end, K and a search for K from 0 to 4, the K at 1 is skipped at depth 1 and index 3
  // is returned.
  for (int i = from; i < to && i < qvaCount(objects); i++) {
    const int objectKind = il2Kind(static_cast<IL2Atom*>(qvaObjectAtIndex(objects, i)));
    if (objectKind == IL2KindSelectStart) {
      depth++;
    } else if (objectKind == IL2KindSelectEnd) {
      // An end marker whose start lies before the range is ignored. Without the test the depth
      // would become negative and objects after it would no longer match at depth 0.
      if (depth > 0) depth--;
    } else if (depth == 0 && objectKind == kind) {
      return i;
    }
  }
  return to;
}

int32_t qviswCatalogKey(QVExecuteContext* context, const IL1Atom* catalogName) {
  if (!catalogName) return context->catalogKey;
  const char* name = nameOf(catalogName);
  QVTRow* row = name ? qvcatRowByName(context, qvcatTableId(context, QVBT_CATALOGS), name, 0) : nullptr;
  const int32_t key = qvcatIntColumn(row, 0);
  if (row) qvtReleaseRow(row);
  if (key == kNone) qvsesSemanticError(context, QVERR_UNKNOWN_CATALOG, name);
  return key;
}

int32_t qviswSchemaKey(QVExecuteContext* context, int32_t catalogKey, const IL1Atom* schemaName) {
  const char* name = nameOf(schemaName);
  // A missing catalog is passed over quietly, because qviswCatalogKey has already reported it when
  // the two calls are chained.
  if (catalogKey == kNone || !name) return kNone;
  QVTRow* row = qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_SCHEMATA), catalogKey, name);
  const int32_t key = qvcatIntColumn(row, 0);
  if (row) qvtReleaseRow(row);
  return key;
}

IL2Atom* qviswCheckGrantTableName(QVExecuteContext* context, const IL1Atom* name) {
  QVResolvedName resolved{};
  const int found = qviswResolveTableName(context, name, &resolved);
  // The node needs just the keys, so the row is released before the result is tested, covering
  // both outcomes.
  if (resolved.row) qvtReleaseRow(resolved.row);
  if (!found) return nullptr;
  return il2Make4(context, IL2KindObjectName, resolved.catalogKey, resolved.schemaKey, resolved.objectKey, nullptr);
}
