/*
 * Reads data types, defaults and index column lists out of the catalogue rows and turns them into
 * what the checker works with. A type goes from a descriptor row through its values to an IL2
 * node, with the character set's default collation filled in where none is stored. A default goes
 * from a packed tree, the column's own or its domain's, through unpacking to a checked expression.
 * Rows and row sets fetched on the way are released here, and those handed back belong to the
 * caller.
 */
#include "QVCatalogueTypes.h"

#include "IL1PackedTree.h"
#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckExpression.h"
#include "QVDataTypeDescriptors.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

namespace {

// Columns of the rows read here.
enum : uint32_t {
  kRowTypeDescriptor = 4,       // a column's or parameter's descriptor key
  kCharacterSetDefaultCollation = 6,
  kColumnDomain = 4,
  // The position of the packed tree in COLUMNS; the default's text form is a separate column.
  kColumnDefault = 5,
  kDomainDefault = 4,
  kIndexKey = 0,
  kIndexColumnKey = 3,
  kIndexColumnPosition = 4,
};

int32_t descriptorsTable(QVExecuteContext* context) { return qvcatTableId(context, QVBT_DATA_TYPE_DESCRIPTOR); }

// Whether a's second key sorts before b's (NULL first).
bool sortsBefore(QVTRow* a, QVTRow* b) {
  // QVCAT_NONE is the largest int, so a bare comparison would put NULL last. The tests below put
  // it first: NULL against 3 is true, 3 against NULL false, and two NULLs are equal, hence false.
  int32_t ka = qvcatIntColumn(a, QVDESC_SECOND_KEY);
  int32_t kb = qvcatIntColumn(b, QVDESC_SECOND_KEY);
  if (ka == QVCAT_NONE) return kb != QVCAT_NONE;
  return kb != QVCAT_NONE && ka < kb;
}

int32_t defaultCollationOf(QVExecuteContext* context, int32_t characterSet) {
  if (characterSet == QVCAT_NONE) return QVCAT_NONE;
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_CHARACTER_SETS), characterSet);
  int32_t collation = qvcatIntColumn(row, kCharacterSetDefaultCollation);
  if (row) qvtReleaseRow(row);
  return collation;
}

// The packed tree in column of row, unpacked; null for NULL or damage.
IL1Atom* storedTree(QVExecuteContext* context, QVTRow* row, uint32_t column, int32_t columnKey, bool* damaged) {
  uint32_t length = 0;
  const char* bytes = qvcatTextColumn(row, column, &length);
  if (!bytes) return nullptr;
  IL1Atom* tree = il1UnpackStoredTree(context, reinterpret_cast<const uint8_t*>(bytes), length);
  if (!tree) {
    // Names the column even when the damaged tree came from its domain, since the caller passes
    // the column's key in both cases.
    ksLogMessage("Damaged default of column %d", columnKey);
    *damaged = true;
  }
  return tree;
}

}  // namespace

QVTRow* qvcatDataTypeDescriptorOf(QVExecuteContext* context, int32_t objectKey) {
  QVTRowSet* rows = qvcatRowsByIntKey(context, descriptorsTable(context), objectKey, 0);
  if (!rows) return nullptr;
  QVTRow* first = nullptr;
  for (bool more = qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    // The comparison is strict, so among equal second keys the row met first is kept.
    if (!first || sortsBefore(row, first)) first = row;
  }
  // The row must be retained before the set is released, because the set's hold on it ends there.
  if (first) qvtRetainRow(first);
  qvtrsRelease(rows);
  return first;
}

QVTRow* qvcatDataTypeDescriptorRow(QVExecuteContext* context, int32_t descriptorKey, int update) {
  int32_t table = descriptorsTable(context);
  // The table is opened for writing before the row is fetched, and failure to open it ends the
  // call with null.
  if (update && !qvcatOpenTableForUpdate(context, table)) return nullptr;
  return qvcatRowByIntKey(context, table, descriptorKey, 1);
}

QVTRowSet* qvcatDataTypeDescriptorsOf(QVExecuteContext* context, int32_t objectKey) {
  return qvcatRowsByIntKey(context, descriptorsTable(context), objectKey, 0);
}

IL2Atom* qvcatDataTypeOfRow(QVExecuteContext* context, QVTRow* row) {
  int32_t key = qvcatIntColumn(row, kRowTypeDescriptor);
  QVTRow* descriptor = key == QVCAT_NONE ? nullptr : qvcatDataTypeDescriptorRow(context, key, 0);
  IL2Atom* type = qviswDataTypeFromDescriptor(context, descriptor);
  if (descriptor) qvtReleaseRow(descriptor);
  return type;
}

IL2Atom* qviswDataTypeFromDescriptor(QVExecuteContext* context, QVTRow* descriptor) {
  if (!descriptor) return nullptr;
  QVDescriptorValues values = qvcatDescriptorValuesOfRow(descriptor);
  int32_t collation = values.get(QVDESC_COLLATION);
  if (values.code == QVTypeCharacter || values.code == QVTypeVarchar) {
    // Only character types get a fallback, and only when the descriptor stores no collation; a
    // stored one wins.
    if (collation == QVCAT_NONE) collation = defaultCollationOf(context, values.get(QVDESC_CHARACTER_SET));
  }
  IL2Atom* type = qvcatTypeOfDescriptorValues(context, values, collation);
  if (!type) qvsesExceptionCondition(context, QVERR_UNKNOWN_TYPE_CODE);
  return type;
}

int32_t qvcatStorageCollation(QVExecuteContext* context, const IL2Atom* type) {
  int code = il2TypeCode(type);
  if (code != QVTypeCharacter && code != QVTypeVarchar) return QVCAT_NONE;
  // For character types the scale slot carries the collation and the radix slot the character set,
  // so neither is a number here.
  if (const IL2Atom* collation = il2Slot(type, IL2TypeSlotScale))
    return qvcatKeyOfNameNode(context, collation, qvcatTableId(context, QVBT_COLLATIONS));
  return defaultCollationOf(
      context, qvcatKeyOfNameNode(context, il2Slot(type, IL2TypeSlotRadix), qvcatTableId(context, QVBT_CHARACTER_SETS)));
}

IL2Atom* qvcatColumnDefault(QVExecuteContext* context, int32_t columnKey, IL1Atom** parseTree) {
  // Cleared first, so the caller finds null on each early return below.
  if (parseTree) *parseTree = nullptr;
  QVTRow* column = qvcatRowByKey(context, qvcatTableId(context, QVBT_COLUMNS), columnKey);
  if (!column) {
    qvsesExceptionCondition(context, QVERR_COLUMN_ROW_MISSING);
    return nullptr;
  }
  bool damaged = false;
  IL1Atom* tree = nullptr;
  uint32_t length = 0;
  // Tests only whether the column has a default of its own. If that one is damaged, the domain's
  // is not tried in its place.
  if (qvcatTextColumn(column, kColumnDefault, &length)) {
    tree = storedTree(context, column, kColumnDefault, columnKey, &damaged);
  } else {
    int32_t domainKey = qvcatIntColumn(column, kColumnDomain);
    QVTRow* domain =
        domainKey == QVCAT_NONE ? nullptr : qvcatRowByKey(context, qvcatTableId(context, QVBT_DOMAINS), domainKey);
    if (domain) {
      tree = storedTree(context, domain, kDomainDefault, columnKey, &damaged);
      qvtReleaseRow(domain);
    }
  }
  qvtReleaseRow(column);
  if (!tree) return nullptr;
  // Set before the check, so the caller has the parse tree even if checking yields null.
  if (parseTree) *parseTree = tree;
  return qviswCheckValueExpression(context, tree);
}

QVArray* qvcatIndexColumnLists(QVExecuteContext* context, int32_t tableKey) {
  QVTRowSet* indexes = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_INDEXES), tableKey, 1);
  if (!indexes) return nullptr;
  int32_t usageTable = qvcatTableId(context, QVBT_INDEX_COLUMN_USAGE);
  QVArray* lists = qvaAllocInit(QVAArrayOfArrays);
  // Makes the outer array the owner, so releasing it releases the inner lists too.
  qvaSetReleaseObjects(lists, 1);
  for (bool more = qvtrsFirst(indexes); more; more = qvtrsNext(indexes)) {
    int32_t indexKey = qvcatIntColumn(qvtrsCurrent(indexes), kIndexKey);
    QVTRowSet* columns = qvcatRowsByTwoIntKeys(context, usageTable, indexKey, tableKey, 1);
    int32_t count = columns ? qvtrsCount(columns) : 0;
    QVArray* list = qvaAllocInitWithNULLs(0, count);
    // Marks each slot as unfilled, so a missing position shows as QVCAT_NONE and not as a column
    // key.
    for (int32_t i = 0; i < count; i++) qvaSetValueAtIndex(list, i, QVCAT_NONE);
    for (bool c = columns && qvtrsFirst(columns); c; c = qvtrsNext(columns)) {
      QVTRow* row = qvtrsCurrent(columns);
      // Rows may come in any order: position 2 with key 12, then position 1 with key 9, gives 9,
      // 12. Should two rows share a position, the later one stays.
      int32_t position = qvcatIntColumn(row, kIndexColumnPosition);
      // A position outside the rows read is damage; such a row fills nothing.
      if (position >= 1 && position <= count) qvaSetValueAtIndex(list, position - 1, qvcatIntColumn(row, kIndexColumnKey));
    }
    if (columns) qvtrsRelease(columns);
    // Added even when the index has no column rows, so the outer array keeps one entry per index
    // row.
    qvaAddObject(lists, list);
  }
  qvtrsRelease(indexes);
  return lists;
}
