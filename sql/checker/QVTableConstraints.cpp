/*
 * Assembles the constraint bundle of a table from catalogue rows. qviswTableConstraints steps down
 * from a view to its base table, takes the domain conditions from qviswDomainConstraints, then
 * walks the table's own constraint rows twice, once to size the lists and once to fill them, and
 * adds the key list made from the INDEXES rows. Stored conditions are checked through fields of
 * the shared context that are swapped in for the check. A missing constraint row is reported as an
 * exception in the context and leaves a null in the bundle, so callers must look at the context
 * before they use it.
 */
#include "QVTableConstraints.h"

#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVDataTypeDescriptors.h"
#include "QVCheckCondition.h"
#include "QVCheckConstraints.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVResolveTable.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

namespace {

constexpr int32_t kNone = 0x7FFFFFFF;

// Numbers repeat because each group belongs to a different catalogue table: 5 is the deferrable
// flag in DOMAIN_CONSTRAINTS, the delete rule in REFERENTIAL_CONSTRAINTS and the column count in
// INDEXES. A name is valid only with rows of its own table.
enum : uint32_t {
  // TABLE_CONSTRAINTS and DOMAIN_CONSTRAINTS
  kConstraintCatalog = 1,
  kConstraintSchema = 2,
  kConstraintKey = 3,
  kTableConstraintType = 4,
  kTableConstraintDeferrable = 6,
  kTableConstraintInitially = 7,
  kDomainConstraintDeferrable = 5,
  kDomainConstraintInitially = 6,
  kCheckTree = 2,  // CHECK_CONSTRAINTS
  kKeyTable = 2,   // KEY_COLUMN_USAGE
  kKeyColumn = 3,
  kKeyPosition = 4,
  kReferencingKey = 1,  // REFERENTIAL_CONSTRAINTS
  kReferencedKey = 2,
  kMatch = 3,
  kUpdateRule = 4,
  kDeleteRule = 5,
  kIndexColumnCount = 5,  // INDEXES
  kIndexColumnList = 6,
  kIndexConstraint = 7,
  kIndexKind = 8,
  kIndexColumn9 = 9,
  kIndexUsageColumn = 3,  // INDEX_COLUMN_USAGE
  kIndexUsagePosition = 4,
  kColumnPosition = 1,  // COLUMNS
  kTableCatalog = 1,
  kTableSchema = 2,
  kTableName = 3,
};

int32_t flag(QVTRow* row, uint32_t column) { return qviswRowLetter(row, column) == 'Y' ? 1 : 0; }

// A stored condition, unpacked and checked under its constraint's catalog
// and schema; null after the errors.
IL2Atom* storedCondition(QVExecuteContext* context, int32_t constraintKey, int32_t catalog, int32_t schema) {
  QVTRow* row = qvcatRowByIntKey(context, qvcatTableId(context, QVBT_CHECK_CONSTRAINTS), constraintKey, 0);
  if (!row) {
    qvsesExceptionCondition(context, QVERR_COLUMN_ROW_MISSING);
    return nullptr;
  }
  uint32_t length = 0;
  const char* bytes = qvcatTextColumn(row, kCheckTree, &length);
  IL1Atom* tree = bytes ? il1UnpackStoredTree(context, reinterpret_cast<const uint8_t*>(bytes), length) : nullptr;
  // The packed bytes were read from this row, so it is let go only after they have been unpacked.
  qvtReleaseRow(row);
  if (!tree) {
    qvsesExceptionCondition(context, QVERR_COLUMN_ROW_MISSING);
    return nullptr;
  }
  // Names in the condition must resolve where the constraint was defined, not where the current
  // statement runs. Both keys are put back whatever the check returns.
  const int32_t savedCatalog = context->catalogKey;
  const int32_t savedSchema = context->schemaKey;
  context->catalogKey = catalog;
  context->schemaKey = schema;
  IL2Atom* checked = qviswCheckSearchCondition(context, tree);
  context->catalogKey = savedCatalog;
  context->schemaKey = savedSchema;
  return checked;
}

// The context's checkList takes a list of tables, so a single table is wrapped in a list of one.
IL2Atom* scopeOf(QVExecuteContext* context, IL2Atom* table) {
  IL2Atom* scope = il2MakeList(context, 1);
  il2SetListItem(scope, 0, table);
  return scope;
}

// The columns of the table key names, resolved from its catalogue row.
IL2Atom* columnsOfTable(QVExecuteContext* context, int32_t tableKey) {
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), tableKey);
  if (!row) return nullptr;
  uint32_t length = 0;
  const char* name = qvcatTextColumn(row, kTableName, &length);
  // The name comes with a length, and the resolver wants a terminated string. This copy and the
  // row are both referred to by resolved, so they have to last until qviswResolveTable returns.
  const std::string text = name ? std::string(name, length) : std::string();
  QVResolvedName resolved{qvcatIntColumn(row, kTableCatalog), qvcatIntColumn(row, kTableSchema), tableKey,
                          text.c_str(), row, 0};
  IL2Atom* table = qviswResolveTable(context, &resolved);
  qvtReleaseRow(row);
  return il2Slot(table, IL2TableSlotColumns);
}

// Tells the referential actions apart by single letters. A missing text or NO ACTION gives 0 and
// CASCADE gives 1. The two SET actions differ at index 4: SET NULL has N there and gives 3, SET
// DEFAULT has D and gives 2. The length test keeps that index inside the text.
int32_t ruleOf(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const char* text = qvcatTextColumn(row, column, &length);
  if (!text || length == 0 || text[0] == 'N') return 0;
  if (text[0] == 'C') return 1;
  return length > 4 && text[4] == 'N' ? 3 : 2;
}

// N gives -1 and P gives 1; any other letter counts as a full match, 2.
int32_t matchOf(QVTRow* row) {
  const char letter = qviswRowLetter(row, kMatch);
  return letter == 'N' ? -1 : letter == 'P' ? 1 : 2;
}

IL2Atom* keyColumnsOfRow(QVExecuteContext* context, QVTRow* row, int32_t tableKey) {
  const int32_t indexKey = qvcatIntColumn(row, 0);
  const int32_t count = qvcatIntColumn(row, kIndexColumnCount);
  uint32_t length = 0;
  const char* bytes = qvcatTextColumn(row, kIndexColumnList, &length);
  IL2Atom* positions = nullptr;
  // The packed list counts only when it has exactly 4 bytes for each column, so 3 columns need 12
  // bytes. A negative or absent count, or any other length, goes to the usage rows instead.
  if (count >= 0 && count != kNone && bytes && length == uint32_t(count) * 4) {
    positions = il2MakeList(context, uint32_t(count));
    // The packed numbers are big-endian and count columns from 0, the same form the other branch
    // produces.
    for (int32_t i = 0; i < count; i++) il2SetListItem(positions, i, int32_t(load_be32(bytes + 4 * i)));
  } else {
    // A key too long for the list column: its columns' rows say it.
    QVTRowSet* usage =
        qvcatRowsByTwoIntKeys(context, qvcatTableId(context, QVBT_INDEX_COLUMN_USAGE), indexKey, tableKey, 1);
    const int32_t n = usage ? qvtrsCount(usage) : 0;
    positions = il2MakeList(context, uint32_t(n));
    const int32_t columnsTable = qvcatTableId(context, QVBT_COLUMNS);
    for (bool more = usage && qvtrsFirst(usage); more; more = qvtrsNext(usage)) {
      QVTRow* part = qvtrsCurrent(usage);
      const int32_t position = qvcatIntColumn(part, kIndexUsagePosition);
      QVTRow* column = qvcatRowByKey(context, columnsTable, qvcatIntColumn(part, kIndexUsageColumn));
      const int32_t ordinal = qvcatIntColumn(column, kColumnPosition);
      if (column) qvtReleaseRow(column);
      // Usage rows count from 1 on both sides: position 2 with ordinal 5 puts 4 into item 1. A
      // position outside 1 to n is passed over, which leaves an item unset but keeps the write
      // inside the list.
      if (position >= 1 && position <= n) il2SetListItem(positions, position - 1, ordinal - 1);
    }
    if (usage) qvtrsRelease(usage);
  }
  return il2Make5(context, IL2KindKeyColumns, positions, indexKey, qvcatIntColumn(row, kIndexKind),
                  qvcatIntColumn(row, kIndexConstraint), qvcatIntColumn(row, kIndexColumn9));
}

}  // namespace

IL2Atom* qviswIndexKeyColumns(QVExecuteContext* context, int32_t indexKey) {
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_INDEXES), indexKey);
  if (!row) return nullptr;
  // The table key is taken from the row itself, because the usage-row path of keyColumnsOfRow
  // searches by index and table together.
  IL2Atom* node = keyColumnsOfRow(context, row, qvcatIntColumn(row, 1));
  qvtReleaseRow(row);
  return node;
}

IL2Atom* qviswTableKeyList(QVExecuteContext* context, int32_t tableKey) {
  QVTRowSet* rows = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_INDEXES), tableKey, 1);
  if (!rows) return nullptr;
  IL2Atom* list = il2MakeList(context, uint32_t(qvtrsCount(rows)));
  int i = 0;
  int primary = -1;
  for (bool more = qvtrsFirst(rows); more; more = qvtrsNext(rows), i++) {
    IL2Atom* key = keyColumnsOfRow(context, qvtrsCurrent(rows), tableKey);
    if (il2SlotInt(key, IL2KeyColumnsSlotIndexKind) == IL2IndexKindPrimaryKey) primary = i;
    il2SetListItem(list, i, key);
  }
  qvtrsRelease(rows);
  // Brings the primary key to the front by a swap, not a shift: keys U1, U2, P become P, U2, U1.
  // Nothing moves when it is first already (0) or when there is none (-1).
  if (primary > 0) {
    IL2Atom* first = il2ListItem(list, 0);
    il2SetListItem(list, 0, il2ListItem(list, primary));
    il2SetListItem(list, primary, first);
  }
  return list;
}

IL2Atom* qviswViewBaseTable(IL2Atom* table) {
  // A view's query is a SELECT (kind 47 or 48) over its query
  // specification; a view over anything else has no first table.
  while (il2Kind(table) == IL2KindViewTable) {
    // Each round goes one view down, to the first table of the first FROM reference: a view over
    // FROM a, b continues with a.
    IL2Atom* query = il2Slot(table, IL2ViewTableSlotQuery);
    if (il2Kind(query) != IL2KindSelect && il2Kind(query) != IL2KindSelectDistinct) return nullptr;
    IL2Atom* from = il2Slot(il2Slot(query, IL2SelectSlotQuerySpec), IL2QuerySpecSlotFrom);
    IL2Atom* reference = il2ListItem(il2Slot(from, IL2FromClauseSlotReferences), 0);
    table = il2ListItem(il2Slot(reference, IL2TableReferenceSlotTables), 0);
  }
  return table;
}

QVArray* qviswDomainConstraints(QVExecuteContext* context, IL2Atom* table) {
  IL2Atom* usages = il2Slot(table, IL2TableSlotDomainUsages);
  QVArray* result = nullptr;
  const int32_t constraintsTable = qvcatTableId(context, QVBT_DOMAIN_CONSTRAINTS);
  void* savedValue = context->domainNode;
  for (int u = 0; u < il2ListCount(usages); u++) {
    IL2Atom* usage = il2ListItem(usages, u);
    // The condition is checked with this column standing for VALUE. That is why a domain used by
    // two columns is read and checked twice: a tree checked for one column cannot serve the other.
    context->domainNode = il2Slot(usage, IL2DomainUsageSlotColumn);
    QVTRowSet* rows = qvcatRowsByIntKey(context, constraintsTable, il2SlotInt(usage, IL2DomainUsageSlotKey), 1);
    for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
      QVTRow* row = qvtrsCurrent(rows);
      const int32_t key = qvcatIntColumn(row, kConstraintKey);
      IL2Atom* condition = storedCondition(context, key, qvcatIntColumn(row, kConstraintCatalog),
                                           qvcatIntColumn(row, kConstraintSchema));
      // The array is made at the first constraint found, so a null result means there was none.
      if (!result) result = qvaAllocInitWithNULLs(0, 0);
      // The constraint is added even when its condition came back null, so the failed one still
      // has its place and key in the list.
      qvaAddObject(result, il2Make4(context, IL2KindCheckConstraint, key, flag(row, kDomainConstraintDeferrable),
                                    flag(row, kDomainConstraintInitially), condition));
    }
    if (rows) qvtrsRelease(rows);
    context->domainNode = savedValue;
  }
  return result;
}

IL2Atom* qviswDomainCheckConditions(QVExecuteContext* context, int32_t domainKey, IL2Atom* type) {
  QVTRowSet* rows = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_DOMAIN_CONSTRAINTS), domainKey, 1);
  const int32_t count = rows ? qvtrsCount(rows) : 0;
  IL2Atom* list = il2MakeList(context, uint32_t(count));
  void* savedNode = context->domainNode;
  void* savedName = context->domainNameNode;
  void* savedType = context->dataTypeNode;
  // VALUE stands for no column here. Clearing the two domain fields and setting dataTypeNode has
  // it checked against the given type, and all three are put back after the loop.
  context->domainNode = nullptr;
  context->domainNameNode = nullptr;
  context->dataTypeNode = type;
  int32_t i = 0;
  // The test on i keeps the writes inside the list, whose size was fixed from the count taken
  // before the walk.
  for (bool more = rows && qvtrsFirst(rows); more && i < count; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    il2SetListItem(list, i++, storedCondition(context, qvcatIntColumn(row, kConstraintKey),
                                              qvcatIntColumn(row, kConstraintCatalog),
                                              qvcatIntColumn(row, kConstraintSchema)));
  }
  context->domainNode = savedNode;
  context->domainNameNode = savedName;
  context->dataTypeNode = savedType;
  if (rows) qvtrsRelease(rows);
  return list;
}

IL2Atom* qviswKeyConstraint(QVExecuteContext* context, int32_t deferrable, int32_t initiallyDeferred,
                            int32_t constraintKey, IL2Atom* columns) {
  QVTRowSet* rows = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_KEY_COLUMN_USAGE), constraintKey, 0);
  const int32_t count = rows ? qvtrsCount(rows) : 0;
  IL2Atom* list = il2MakeList(context, uint32_t(count));
  // Stays at this value in the finished node when the constraint has no usage rows.
  int32_t tableKey = kNone;
  for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    const int32_t position = qvcatIntColumn(row, kKeyPosition);
    const int32_t columnKey = qvcatIntColumn(row, kKeyColumn);
    tableKey = qvcatIntColumn(row, kKeyTable);
    // Without given columns, the table named by the usage row is resolved and its columns serve
    // the later rows too. qviswForeignKey relies on this for the referenced end.
    if (!columns) columns = columnsOfTable(context, tableKey);
    IL2Atom* found = nullptr;
    for (int i = 0; i < il2ListCount(columns) && !found; i++) {
      IL2Atom* column = il2ListItem(columns, i);
      if (il2SlotInt(column, IL2ColumnSlotKey) == columnKey) found = column;
    }
    // With 2 usage rows, only positions 1 and 2 have a place in the list. A bad row is reported
    // and its item stays unset, and the walk goes on with the other rows.
    if (!found || position < 1 || position > count) {
      qvsesExceptionCondition(context, QVERR_COLUMN_ROW_MISSING);
      continue;
    }
    il2SetListItem(list, position - 1, found);
  }
  if (rows) qvtrsRelease(rows);
  return il2Make6(context, IL2KindKeyConstraint, constraintKey, deferrable, initiallyDeferred, tableKey, count, list);
}

IL2Atom* qviswForeignKey(QVExecuteContext* context, int32_t deferrable, int32_t initiallyDeferred,
                         int32_t constraintKey, IL2Atom* columns) {
  QVTRow* row = qvcatRowByIntKey(context, qvcatTableId(context, QVBT_REFERENTIAL_CONSTRAINTS), constraintKey, 0);
  if (!row) {
    qvsesExceptionCondition(context, QVERR_COLUMN_ROW_MISSING);
    return nullptr;
  }
  // All five values are taken out before the row is released, because the steps below read other
  // catalogue rows.
  const int32_t match = matchOf(row);
  const int32_t update = ruleOf(row, kUpdateRule);
  const int32_t remove = ruleOf(row, kDeleteRule);
  const int32_t referencingKey = qvcatIntColumn(row, kReferencingKey);
  const int32_t referencedKey = qvcatIntColumn(row, kReferencedKey);
  qvtReleaseRow(row);
  IL2Atom* referencing = qviswKeyConstraint(context, deferrable, initiallyDeferred, referencingKey, columns);
  // The null has qviswKeyConstraint load the referenced table's own columns; the ones passed in
  // belong to the referencing table.
  IL2Atom* referenced = qviswKeyConstraint(context, deferrable, initiallyDeferred, referencedKey, nullptr);
  IL2Atom* keyColumns = nullptr;
  QVTRowSet* indexes = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_INDEXES),
                                         il2SlotInt(referenced, IL2KeyConstraintSlotTable), 1);
  for (bool more = indexes && qvtrsFirst(indexes); more && !keyColumns; more = qvtrsNext(indexes)) {
    QVTRow* index = qvtrsCurrent(indexes);
    // Looks among the referenced table's indexes for the one made for the referenced key. The walk
    // stops at the first hit, and without one keyColumns stays null.
    if (qvcatIntColumn(index, kIndexConstraint) == referencedKey)
      keyColumns = keyColumnsOfRow(context, index, il2SlotInt(referenced, IL2KeyConstraintSlotTable));
  }
  if (indexes) qvtrsRelease(indexes);
  return il2Make7(context, IL2KindForeignKey, constraintKey, referencing, referenced, match, update, remove,
                  keyColumns);
}

IL2Atom* qviswTableConstraints(QVExecuteContext* context, IL2Atom* table) {
  table = qviswViewBaseTable(table);
  if (!table) return nullptr;
  const int32_t tableKey = il2SlotInt(table, IL2TableSlotKey);
  // Done before the table is put into checkList below, as a domain's condition speaks of VALUE and
  // not of the table's columns.
  QVArray* domains = qviswDomainConstraints(context, table);
  QVTRowSet* rows = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_TABLE_CONSTRAINTS), tableKey, 1);
  // With no domain conditions and no constraint rows, only the key list is left to fill.
  if (!domains && !rows) return il2Make5(context, IL2KindTableConstraints, nullptr, nullptr, nullptr, nullptr,
                                         qviswTableKeyList(context, tableKey));
  int checks = 0, uniques = 0, foreign = 0;
  for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
    // P is not counted: the primary key has a slot of its own in the bundle and needs no list.
    switch (qviswRowLetter(qvtrsCurrent(rows), kTableConstraintType)) {
      case 'C': checks++; break;
      case 'U': uniques++; break;
      case 'F': foreign++; break;
      default: break;
    }
  }
  const int domainCount = domains ? qvaCount(domains) : 0;
  IL2Atom* checkList = domainCount + checks ? il2MakeList(context, uint32_t(domainCount + checks)) : nullptr;
  IL2Atom* uniqueList = uniques ? il2MakeList(context, uint32_t(uniques)) : nullptr;
  IL2Atom* foreignList = foreign ? il2MakeList(context, uint32_t(foreign)) : nullptr;
  int c = 0, u = 0, f = 0;
  // Domain conditions come first, and c is not reset afterwards. With 2 of them and 3 table checks
  // the list has 5 items, and the table's own start at item 2.
  for (; c < domainCount; c++) il2SetListItem(checkList, c, static_cast<IL2Atom*>(qvaObjectAtIndex(domains, c)));
  qvaRelease(domains);
  IL2Atom* primary = nullptr;
  IL2Atom* columns = il2Slot(table, IL2TableSlotColumns);
  bool scoped = false;
  // The second walk fills what the first one counted, so both must sort the letters alike: a
  // letter added here as a list item needs its count above.
  for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    const char letter = qviswRowLetter(row, kTableConstraintType);
    const int32_t key = qvcatIntColumn(row, kConstraintKey);
    const int32_t deferrable = flag(row, kTableConstraintDeferrable);
    const int32_t initially = flag(row, kTableConstraintInitially);
    if (letter == 'C') {
      // The scope is made at the first CHECK and shared by the later ones; a table without CHECK
      // rows never builds it.
      if (!scoped) context->checkList = scopeOf(context, table);
      scoped = true;
      IL2Atom* condition = storedCondition(context, key, qvcatIntColumn(row, kConstraintCatalog),
                                           qvcatIntColumn(row, kConstraintSchema));
      il2SetListItem(checkList, c++, il2Make4(context, IL2KindCheckConstraint, key, deferrable, initially, condition));
    } else if (letter == 'P') {
      primary = qviswKeyConstraint(context, deferrable, initially, key, columns);
    } else if (letter == 'U') {
      il2SetListItem(uniqueList, u++, qviswKeyConstraint(context, deferrable, initially, key, columns));
    } else if (letter == 'F') {
      il2SetListItem(foreignList, f++, qviswForeignKey(context, deferrable, initially, key, columns));
    }
  }
  if (rows) qvtrsRelease(rows);
  // The scope list must not leak into conditions that are checked after this table.
  context->checkList = nullptr;
  return il2Make5(context, IL2KindTableConstraints, checkList, primary, uniqueList, foreignList,
                  qviswTableKeyList(context, tableKey));
}
