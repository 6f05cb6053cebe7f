/*
 * Checks three statements by resolving the names they use against catalogue rows and packing keys,
 * ordinals and descriptors into one IL2 node per statement. For a primary key, control runs from
 * the resolved table name to its constraint row, then to the key column rows, which are matched
 * with the column descriptors of the resolved table. Match columns are looked up by name, one at a
 * time. Errors are reported into the context while the checks carry on, so a returned node can
 * hold gaps or a null list. Rows and row sets obtained from the catalogue are released here after
 * the needed values are read.
 */
#include "QVCheckKeys.h"

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVCheckConstraints.h"
#include "QVCheckIndexStatements.h"
#include "QVCheckLookups.h"
#include "QVCheckNames.h"
#include "QVCheckStatement.h"
#include "QVCheckTableDefinition.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVParseCreate.h"
#include "QVParseNames.h"
#include "QVResolveTable.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

namespace {

constexpr uint32_t kTableClassColumn = 4;
constexpr uint32_t kConstraintKeyColumn = 3;   // table constraints: the constraint's key
constexpr uint32_t kConstraintTypeColumn = 4;  // table constraints: 'P' for the primary key
constexpr int kConstraintsByTable = 1;
constexpr uint32_t kKeyColumnColumn = 3;    // key column usage: the column's key
constexpr uint32_t kKeyPositionColumn = 4;  // key column usage: from 1
constexpr uint32_t kColumnPositionColumn = 1;
constexpr uint32_t kColumnKeyColumn = 0;
constexpr uint32_t kDescriptorCodeColumn = 4;

// The key of the table's primary-key constraint, INT_MAX without one.
int32_t primaryKeyConstraint(QVExecuteContext* context, int32_t table) {
  QVTRowSet* rows =
      qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_TABLE_CONSTRAINTS), table, kConstraintsByTable);
  // QVCAT_NONE doubles as the "not found yet" mark, so the loop ends at the first row of type 'P'
  // and later constraints are not read.
  int32_t key = QVCAT_NONE;
  for (bool more = rows && qvtrsFirst(rows); more && key == QVCAT_NONE; more = qvtrsNext(rows))
    if (qviswRowLetter(qvtrsCurrent(rows), kConstraintTypeColumn) == 'P')
      key = qvcatIntColumn(qvtrsCurrent(rows), kConstraintKeyColumn);
  if (rows) qvtrsRelease(rows);
  return key;
}

// The descriptors of the key's columns, in key order.
IL2Atom* keyColumns(QVExecuteContext* context, const QVResolvedName& resolved, int32_t constraint) {
  QVTRowSet* rows = qvcatRowsByTwoIntKeys(context, qvcatTableId(context, QVBT_KEY_COLUMN_USAGE), constraint,
                                          resolved.objectKey, 0);
  // The list needs its length when it is made, so the row set is walked twice, once to count and
  // once to fill.
  int count = 0;
  for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows)) count++;
  IL2Atom* list = il2MakeList(context, uint32_t(count));
  IL2Atom* table = qviswResolveTable(context, &resolved);
  const IL2Atom* columns = il2Slot(table, IL2TableSlotColumns);
  for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    // Key positions count from 1 and list items from 0. With three key rows, a stated position of
    // 2 fills item 1, while a stated 4 gives index 3, which is not below the count and is passed
    // over. Filling by position makes the result independent of the order in which the rows
    // arrive.
    const int32_t stated = qvcatIntColumn(row, kKeyPositionColumn);
    // A position outside the list (a damaged row) leaves the item unset.
    const int position = stated == QVCAT_NONE ? -2 : stated - 1;
    const int32_t column = qvcatIntColumn(row, kKeyColumnColumn);
    // Columns are matched by key rather than by name, and the item stored is the resolved table's
    // own descriptor, not a copy.
    for (int i = 0; i < il2ListCount(columns); i++) {
      IL2Atom* descriptor = il2ListItem(columns, i);
      if (descriptor && il2SlotInt(descriptor, IL2ColumnSlotKey) == column && position >= 0 && position < count)
        il2SetListItem(list, position, descriptor);
    }
  }
  if (rows) qvtrsRelease(rows);
  return list;
}

// The ordinal of a match column from 0, -1 when it is unknown.
int32_t matchColumn(QVExecuteContext* context, int32_t table, const char* name) {
  QVTRow* column = qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_COLUMNS), table, name);
  if (!column) {
    qvsesSemanticError(context, QVERR_UNKNOWN_COLUMN, name);
    return -1;
  }
  // The catalogue counts columns from 1, so a stored position of 3 becomes ordinal 2. Ordinal and
  // key are both read before the row is released, because the descriptor look-up below still needs
  // the key.
  const int32_t ordinal = qvcatIntColumn(column, kColumnPositionColumn) - 1;
  const int32_t key = qvcatIntColumn(column, kColumnKeyColumn);
  qvtReleaseRow(column);
  QVTRow* descriptor =
      qvcatRowByTwoIntKeys(context, qvcatTableId(context, QVBT_DATA_TYPE_DESCRIPTOR), table, key, 0);
  if (!descriptor) {
    qvsesExceptionCondition(context, QVERR_UNKNOWN_TYPE_CODE);
    return ordinal;
  }
  const int code = qvcatIntColumn(descriptor, kDescriptorCodeColumn);
  qvtReleaseRow(descriptor);
  // A wrong type is reported but does not change the result; -1 is kept for a column that has no
  // row.
  if (!qvtypeIsCharacter(code)) qvsesSemanticError(context, QVERR_MATCH_NOT_CHARACTER, name);
  return ordinal;
}

}  // namespace

IL2Atom* qviswCheckSelectPrimaryKey(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName resolved{};
  // Value initialisation leaves the key at 0, which could pass for a real key. The "none" value is
  // set beforehand because the node below is built from this field even when the name does not
  // resolve.
  resolved.objectKey = QVCAT_NONE;
  IL2Atom* list = nullptr;
  if (qviswResolveTableName(context, il1Child(statement, 1), &resolved)) {
    const char* name = resolved.name ? resolved.name : "";
    // The schema test comes before the class test, and the else makes sure that one table draws at
    // most one of the two reports.
    if (resolved.schemaKey == context->definitionSchemaKey)
      qvsesSemanticError(context, QVERR_ROOT_TABLE_NAMED, name);
    else if (qviswRowLetter(resolved.row, kTableClassColumn) != 'B')
      qvsesSemanticError(context, QVERR_INDEX_ON_NON_BASE, name);
    // This counts the errors of the whole context, not just those of the two tests above. An error
    // reported earlier therefore also suppresses the key look-up and leaves the list null.
    if (context->errorCount == 0) {
      const int32_t constraint = primaryKeyConstraint(context, resolved.objectKey);
      if (constraint == QVCAT_NONE)
        qvsesSemanticError(context, QVERR_NO_PRIMARY_KEY, name);
      else
        list = keyColumns(context, resolved, constraint);
    }
  }
  // The resolver hands over a retained row, so it is released on the failing paths too, once the
  // class letter has been read.
  if (resolved.row) qvtReleaseRow(resolved.row);
  return il2Make2(context, compiledKind, resolved.objectKey, list);
}

IL2Atom* qviswCheckSetColumnMatch(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName keys{};
  QVTRow* table = qviswBaseTableRow(context, il1Child(statement, 1), &keys, true);
  if (!table) return nullptr;
  IL1Atom* names = il1Child(statement, 3);
  IL2Atom* ordinals = il2MakeList(context, il1ListLength(names));
  int i = 0;
  // The index advances with each name, known or not, so that later ordinals keep their place. For
  // names A, X, B with A first in the table, B third and X unknown, the items are 0, unset, 2.
  for (IL1Atom* cell = names; cell; cell = il1ListNext(cell), i++) {
    const char* name = il1NodeText(il1ListItem(cell));
    const int32_t ordinal = matchColumn(context, keys.objectKey, name ? name : "");
    if (ordinal >= 0) il2SetListItem(ordinals, i, ordinal);
  }
  qvtReleaseRow(table);
  return il2Make3(context, compiledKind, keys.objectKey, il1SlotValue(statement, 2), ordinals);
}

IL2Atom* qviswCheckCreateTranslation(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName resolved{};
  const char* name = nullptr;
  if (qvcatResolveQualifiedName(context, qvcatTableId(context, QVBT_TRANSLATIONS), il1Child(statement, 1),
                                &resolved)) {
    name = resolved.name;
    // Here a key that is found is the error, since the statement needs a new name. The owner check
    // follows in either case, so both reports can appear.
    if (resolved.objectKey != QVCAT_NONE) qvsesSemanticError(context, QVERR_TRANSLATION_EXISTS, name ? name : "");
    qviswCheckSchemaOwner(context, resolved.schemaKey);
  }
  if (resolved.row) qvtReleaseRow(resolved.row);
  // The object key is QVCAT_NONE even when the name was found, as the node describes a translation
  // still to be created. A name that did not resolve is stored as empty text.
  IL2Atom* translation = il2Make4(context, IL2KindObjectName, resolved.catalogKey, resolved.schemaKey, QVCAT_NONE,
                                  il2MakeStringFromText(context, name ? name : ""));
  // Both calls also append to the statement's referenced objects, so the source set is entered
  // before the target set, and a copied translation after both.
  IL2Atom* source = qviswCheckCharacterSet(context, il1Child(statement, 2));
  IL2Atom* target = qviswCheckCharacterSet(context, il1Child(statement, 3));
  IL1Atom* from = il1Child(statement, 4);
  IL2Atom* origin = nullptr;
  // Any other node kind, or no node, leaves the origin null, which stands for the identity source.
  if (il1Kind(from) == QVNODE_EXTERNAL_TRANSLATION) {
    const char* text = il1NodeText(il1Child(from, 1));
    origin = il2Make1(context, IL2KindExternalTranslation, il2MakeStringFromText(context, text ? text : ""));
  } else if (il1Kind(from) == QVNODE_QUALIFIED_NAME) {
    origin = qviswCheckTranslationName(context, from);
  }
  return il2Make4(context, compiledKind, translation, source, target, origin);
}
