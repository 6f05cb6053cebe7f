/*
 * Checks the statements that draw a table's next unique number or set its counter. Both resolve
 * the table name first, report what is wrong with the table and go on to build the compiled node,
 * leaving a slot empty where nothing could be found. The resolved catalogue row is held through
 * the checks that read it and released once at the end of each function, so no path may return
 * earlier.
 */
#include "QVCheckUniqueValues.h"

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVCheckConstraints.h"
#include "QVCheckDataChange.h"
#include "QVCheckExpression.h"
#include "QVCheckIndexStatements.h"
#include "QVCheckLookups.h"
#include "QVCheckTableDefinition.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVResolveTable.h"
#include "QVCheckStatement.h"
#include "QVSessionErrors.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVTRow.h"
#include "QVTTransaction.h"

namespace {

constexpr uint32_t kTableClassColumn = 4;
constexpr uint32_t kTableStorageColumn = 7;
constexpr uint32_t kViewUpdatableColumn = 4;
constexpr int32_t kIntegerPrecision = 31;
constexpr int32_t kBinaryRadix = 2;
constexpr int32_t kUniqueTableClass = 3;

IL2Atom* integerType(QVExecuteContext* context) {
  // A precision of 31 in radix 2 is 31 binary digits besides the sign, so the largest value is
  // 2147483647.
  return qviswMakeType(context, QVTypeInteger, kIntegerPrecision, kBinaryRadix, 0, 0);
}

}  // namespace

// The node is returned even after a report. The table slot stays empty when the name is absent or
// does not resolve, when the table is in the definition schema, or when a view has no VIEWS row.
// The reports for a read-only transaction and a view that cannot be updated still leave the table
// filled in.
IL2Atom* qviswCheckSelectUnique(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* type = integerType(context);
  IL2Atom* table = nullptr;
  QVResolvedName resolved{};
  if (!il1Child(node, 1)) {
    qvsesSemanticError(context, QVERR_UNIQUE_WITHOUT_TABLE, nullptr);
  } else if (qviswResolveTableName(context, il1Child(node, 1), &resolved)) {
    if (resolved.schemaKey == context->definitionSchemaKey) {
      qvsesSemanticError(context, QVERR_ROOT_TABLE_NAMED, resolved.name);
    } else {
      if (context->transaction && qvtTransactionAccess(context->transaction) == QVTAccessReadOnly)
        qvsesSemanticError(context, QVERR_UNIQUE_READ_ONLY, nullptr);
      bool usable = true;
      // A view needs a second look-up, because the updatable flag is in its VIEWS row and not in
      // the table's row.
      if (qviswRowLetter(resolved.row, kTableClassColumn) == 'V') {
        QVTRow* view = qvcatRowByIntKey(context, qvcatTableId(context, QVBT_VIEWS), resolved.objectKey, 0);
        usable = view != nullptr;
        if (view && qviswRowLetter(view, kViewUpdatableColumn) == 'N')
          qvsesSemanticError(context, QVERR_VIEW_NOT_UPDATABLE, resolved.name);
        if (view) qvtReleaseRow(view);
      }
      if (usable)
        table = il2Make6(context, IL2KindTableDescr, resolved.objectKey, nullptr, nullptr,
                         qvcatIntColumn(resolved.row, kTableStorageColumn), kUniqueTableClass, nullptr);
    }
  }
  // The structure starts zeroed, so the row is null unless resolution set it. The release is
  // outside the branches to cover the failed ones too.
  if (resolved.row) qvtReleaseRow(resolved.row);
  return il2Make3(context, IL2KindSelectUnique, type, table, node);
}

IL2Atom* qviswCheckSetUnique(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL2Atom* table = nullptr;
  IL2Atom* column = nullptr;
  IL2Atom* value = nullptr;
  QVResolvedName resolved{};
  if (qviswResolveTableName(context, il1Child(statement, 1), &resolved)) {
    if (qviswRowLetter(resolved.row, kTableClassColumn) != 'B')
      qvsesSemanticError(context, QVERR_INDEX_ON_NON_BASE, resolved.name);
    table = qviswResolveTable(context, &resolved);
    // Text in slot 2 means the counter is set from a column; otherwise the expression in slot 3 is
    // checked. At most one of column and value is therefore filled.
    if (const char* name = il1NodeText(il1Child(statement, 2))) {
      column = qviswFindColumn(context, il2Slot(table, IL2TableSlotColumns), name);
      // The type is read only from a column that was found. An unknown column gets its own report
      // and not the one about the type as well.
      const int code = column ? il2TypeCode(il2Slot(column, IL2ColumnSlotType)) : QVTypeUnknown;
      if (!column)
        qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN, name);
      else if (code != QVTypeInteger && code != QVTypePrimaryKey)
        qvsesSemanticError(context, QVERR_UNIQUE_NOT_INTEGER, name);
    } else {
      value = qviswCheckValueExpression(context, il1Child(statement, 3));
      if (value && !qvtypeIsNumeric(il2TypeCode(qviswExpressionType(context, value))))
        qvsesSemanticError(context, QVERR_VALUE_NOT_NUMERIC, nullptr);
    }
  }
  if (resolved.row) qvtReleaseRow(resolved.row);
  // Both nodes carry the same three parts, but the replication form puts the integer type first,
  // which moves each part one place on.
  if (compiledKind == IL2KindSetUnique) return il2Make3(context, IL2KindSetUnique, table, column, value);
  return il2Make4(context, IL2KindSetUniqueReplication, integerType(context), table, column, value);
}
