/*
 * Builds the compiled node of CREATE VIEW. qviswCheckCreateView either defers the statement or has
 * the name resolved and then the definition checked; columns, updatability and referenced objects
 * are worked out only once the query has passed without a counted error. Updatability is found by
 * recursion: a SELECT asks about its single FROM item, which may be another query, until a table
 * name settles it from the catalogue.
 */
#include "QVCheckViews.h"

#include <cstring>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckConstraints.h"
#include "QVCheckDataChange.h"
#include "QVCheckExpression.h"
#include "QVCheckJoins.h"
#include "QVCheckStatement.h"
#include "QVCheckTableDefinition.h"
#include "QVContextNesting.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"

namespace {

constexpr uint32_t kTableSchemaColumn = 2;
constexpr uint32_t kTableClassColumn = 4;
// Counted in a VIEWS row, while the equal number above is counted in a TABLES row; the two can
// change separately.
constexpr uint32_t kViewUpdatableColumn = 4;
constexpr int32_t kNoCheckOption = -1;
constexpr int32_t kDerivedTableClass = 1;  // derived column sets, declared local temporary tables
constexpr const char kGeneratedNamePrefix[] = "_C";

// A single table of a FROM clause or a table-name query.
bool tableIsUpdatable(QVExecuteContext* context, const IL2Atom* table) {
  const int32_t key = il2SlotInt(table, IL2TableSlotKey);
  // A view is judged by the letter stored in its VIEWS row, so its own query is not walked again.
  // No row means not updatable.
  if (il2Kind(table) == IL2KindViewTable) {
    QVTRow* view = qvcatRowByIntKey(context, qvcatTableId(context, QVBT_VIEWS), key, 0);
    const bool updatable = view && qviswRowLetter(view, kViewUpdatableColumn) == 'Y';
    if (view) qvtReleaseRow(view);
    return updatable;
  }
  if (il2Kind(table) != IL2KindTableDescr) return false;
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), key);
  if (!row) return false;
  // Both columns are read before the row is released. A table of the definition schema is refused
  // even when its class is 'B'.
  const bool updatable = qvcatIntColumn(row, kTableSchemaColumn) != context->definitionSchemaKey &&
                         qviswRowLetter(row, kTableClassColumn) == 'B';
  qvtReleaseRow(row);
  return updatable;
}

bool tableNameIsUpdatable(QVExecuteContext* context, const IL2Atom* query) {
  return il2Kind(query) == IL2KindTableName &&
         tableIsUpdatable(context, il2ListItem(il2Slot(query, IL2TableNameSlotTables), 0));
}

bool selectIsUpdatable(QVExecuteContext* context, const IL2Atom* select) {
  const IL2Atom* result = il2ListItem(il2Slot(select, IL2SelectSlotDescriptors), 0);
  const IL2Atom* columns = il2Slot(result, IL2TableSlotColumns);
  // One computed column is enough to refuse: SELECT A, B + 1 fails at its second column.
  for (int i = 0; i < il2ListCount(columns); i++) {
    const int kind = il2Kind(il2ListItem(columns, i));
    if (kind != IL2KindViewColumnDescr && kind != IL2KindTableColumnDescr) return false;
  }
  const IL2Atom* specification = il2Slot(select, IL2SelectSlotQuerySpec);
  if (il2Slot(specification, IL2QuerySpecSlotGroupBy) || il2Slot(specification, IL2QuerySpecSlotHaving)) return false;
  const IL2Atom* references =
      il2Slot(il2Slot(specification, IL2QuerySpecSlotFrom), IL2FromClauseSlotReferences);
  // FROM T, U has two references and stops here. With one, a table name is looked up directly and
  // any other primary goes back through qviswViewIsUpdatable, which answers 0 for kinds other than
  // a table name or a SELECT.
  if (il2ListCount(references) != 1) return false;
  const IL2Atom* primary = il2Slot(il2ListItem(references, 0), IL2TableReferenceSlotPrimary);
  return il2Kind(primary) == IL2KindTableName ? tableNameIsUpdatable(context, primary)
                                               : qviswViewIsUpdatable(context, primary) == 1;
}

bool startsGenerated(const char* name) {
  // The size less one leaves the closing NUL out, so two characters are compared and _C1 matches.
  return name && std::strncmp(name, kGeneratedNamePrefix, sizeof kGeneratedNamePrefix - 1) == 0;
}

// Step 5: without a column list the query's names become the view's, so
// they must be real and distinct.
bool namesUsable(const IL2Atom* columns) {
  const int count = il2ListCount(columns);
  for (int i = 0; i < count; i++) {
    const IL2Atom* column = il2ListItem(columns, i);
    const char* name = il2SlotStringText(column, IL2ColumnSlotName);
    // Only a computed column is tested for the prefix, so a real column called _CODE is accepted.
    // Names are compared byte by byte with each earlier one, and a column without a name clashes
    // with none.
    if (il2Kind(column) == IL2KindExpressionColumnDescr && startsGenerated(name)) return false;
    for (int j = 0; j < i; j++) {
      const char* earlier = il2SlotStringText(il2ListItem(columns, j), IL2ColumnSlotName);
      if (name && earlier && std::strcmp(name, earlier) == 0) return false;
    }
  }
  return true;
}

// Step 7: what the query named that a stored view cannot hold.
void checkReferencedObjects(QVExecuteContext* context, const char* viewName) {
  QVArray* objects = context->referencedObjects;
  const int32_t count = objects ? qvaCount(objects) : 0;
  for (int32_t i = 0; i < count; i++) {
    const IL2Atom* object = static_cast<const IL2Atom*>(qvaObjectAtIndex(objects, i));
    if (il2Kind(object) == IL2KindTableDescr && il2SlotInt(object, IL2TableSlotClass) == kDerivedTableClass) {
      qvsesSemanticError(context, QVERR_VIEW_OF_TEMPORARY, viewName);
    } else if (il2Kind(object) == IL2KindTableColumnDescr) {
      const IL2Atom* type = il2Slot(object, IL2ColumnSlotType);
      if (qvtypeIsCharacter(il2TypeCode(type)) && il2SlotInt(type, IL2TypeSlotCoercibility) == IL2CoercibilityNone) {
        const char* name = il2SlotStringText(object, IL2ColumnSlotName);
        qvsesSemanticError(context, QVERR_VIEW_NO_COLLATION, name ? name : "");
      }
    }
  }
}

}  // namespace

int qviswViewIsUpdatable(QVExecuteContext* context, const IL2Atom* query) {
  switch (il2Kind(query)) {
    case IL2KindTableName: return tableNameIsUpdatable(context, query) ? 1 : 0;
    case IL2KindSelect: return selectIsUpdatable(context, query) ? 1 : 0;
    default: return 0;
  }
}

IL2Atom* qviswNewViewName(QVExecuteContext* context, IL1Atom* name) {
  QVResolvedName resolved{};
  const char* text = nullptr;
  // Looked up among the tables, where any hit means that the name is taken. The owner is not
  // checked when the schema is the one the context is defining. If the name does not resolve, a
  // node still comes back, with an empty name.
  if (qvcatResolveQualifiedName(context, qvcatTableId(context, QVBT_TABLES), name, &resolved)) {
    text = resolved.name;
    if (resolved.objectKey != QVCAT_NONE) qvsesSemanticError(context, QVERR_TABLE_EXISTS, text ? text : "");
    if (resolved.schemaKey != context->definedSchemaKey) qviswCheckSchemaOwner(context, resolved.schemaKey);
  }
  if (resolved.row) qvtReleaseRow(resolved.row);
  return il2Make4(context, IL2KindObjectName, resolved.catalogKey, resolved.schemaKey, QVCAT_NONE,
                  il2MakeStringFromText(context, text ? text : ""));
}

IL2Atom* qviswCheckViewDefinition(QVExecuteContext* context, IL1Atom* statement, IL2Atom* name) {
  context->currentStatementNode = statement;
  QVExecuteContext* nested = qvecPushContext(context, IL2KindCreateView);
  IL2Atom* query = qviswCheckQueryExpression(nested, il1Child(statement, 3));
  qvecPopContext(nested);
  // The count is not reset here, so an error already reported for the name ends the check too.
  if (!query || context->errorCount != 0) return nullptr;
  const IL2Atom* results = qviswFlattenColumns(context, il2Slot(query, 2));
  const int degree = qviswDegree(query);
  IL1Atom* names = il1Child(statement, 2);
  IL2Atom* columns = il2MakeList(context, uint32_t(degree));
  if (names) {
    // Tested before the loop, which takes one descriptor per name: (X) over SELECT A, B has 1 name
    // for degree 2 and would leave a column unset, and a third name would index past the results.
    if (int(il1ListLength(names)) != degree) {
      qvsesSemanticError(context, QVERR_VIEW_COLUMN_COUNT, nullptr);
      return nullptr;
    }
    int i = 0;
    for (IL1Atom* cell = names; cell; cell = il1ListNext(cell), i++) {
      // A copy takes the new name because the query, which goes into the node too, still holds the
      // original descriptors.
      IL2Atom* copy = il2CopyNode(context, il2ListItem(results, i));
      const char* given = il1NodeText(il1ListItem(cell));
      il2SetSlot(copy, IL2ColumnSlotName, il2MakeStringFromText(context, given ? given : ""));
      il2SetListItem(columns, i, copy);
    }
  } else {
    for (int i = 0; i < degree; i++) il2SetListItem(columns, i, il2CopyNode(context, il2ListItem(results, i)));
    if (!namesUsable(columns)) qvsesSemanticError(context, QVERR_VIEW_COLUMN_NAMES, nullptr);
  }
  const char* viewName = il2SlotStringText(name, IL2ObjectNameSlotName);
  const int updatable = qviswViewIsUpdatable(context, query);
  const int32_t checkOption = il1SlotValue(statement, 4);
  // A view that cannot be updated is accepted as long as no check option is asked for; the node
  // then just records 0.
  if (checkOption != kNoCheckOption && !updatable)
    qvsesSemanticError(context, QVERR_VIEW_NOT_UPDATABLE, viewName ? viewName : "");
  checkReferencedObjects(context, viewName ? viewName : "");
  const uint8_t* packed = il1PackTree(context, il1Child(statement, 3));
  return il2Make6(context, IL2KindCreateView, name, columns, packed, checkOption, updatable, query);
}

IL2Atom* qviswCheckCreateView(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  // Deferral comes before any name lookup, so nothing is reported at this point. Slot 1 is 0 here,
  // where a checked node has its name node.
  if (context->definedSchemaName) return il2Make2(context, compiledKind, 0, statement);
  return qviswCheckViewDefinition(context, statement, qviswNewViewName(context, il1Child(statement, 1)));
}
