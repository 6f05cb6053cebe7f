/*
 * Turns a resolved table name into the table descriptor node the checker works with. Column rows
 * come from the catalogue, or for a table outside the definition schema from the resolved-table
 * cache when its stamp still matches, and are placed by position. A second pass over the
 * descriptor rows then types the columns that are not root columns. The finished list goes into a
 * base or pseudo table node here, or on to the view and temporary-table builders. Problems are
 * reported on the context, and some, such as a wrong descriptor count, still leave a node to
 * return.
 */
#include "QVResolveTable.h"

#include <string>
#include <vector>

#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVCheckNames.h"
#include "QVCheckStatement.h"
#include "QVCheckTables.h"
#include "QVCollations.h"
#include "QVContextNesting.h"
#include "QVDataTypeDescriptors.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVResolvedTables.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTStorageTables.h"

namespace {

// Columns of a tables row and of a (root) columns row.
enum : uint32_t {
  kTableName = 3,
  kTableClass = 4,
  kTableColumnCount = 5,
  kTableStorage = 7,
  kTablePseudoKind = 9,
  kColumnKey = 0,
  kColumnPosition = 1,
  kColumnTable = 2,
  kColumnName = 3,
  kColumnDomain = 4,  // a root column's type code
  kColumnLength = 5,
  kCharacterSetDefaultCollation = 6,
  kTableTemporaryValue = 8,
  kSchemaOwner = 1,
};

constexpr int32_t kViewCheckContext = IL2KindCreateView;  // a view's query being checked
constexpr int32_t kRootColumnCoercibility = 2;

// A column that yields no bytes and an empty one both come back as an empty string, so callers
// cannot tell them apart.
std::string text(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const char* bytes = qvcatTextColumn(row, column, &length);
  return bytes ? std::string(bytes, length) : std::string();
}

// The name carried by the resolution wins; the row is read only when that name is null.
std::string tableName(const QVResolvedName* resolved) {
  return resolved->name ? std::string(resolved->name) : text(resolved->row, kTableName);
}

IL2Atom* missing(QVExecuteContext* context, const char* what) {
  qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, what);
  return nullptr;
}

// A definition-schema table may be named inside a view's query only where
// _SYSTEM defines the view or owns its schema (the bootstrap's views).
bool rootTableAllowed(QVExecuteContext* context) {
  QVExecuteContext* view = qvecFindContext(context, kViewCheckContext);
  if (!view) return false;
  const QVCheckServices* services = qviswServices();
  const int32_t system =
      context->server && services->qvsrvSystemUserKey ? services->qvsrvSystemUserKey(context->server) : QVCAT_NONE;
  // This test must precede the comparisons below: without a known system user, QVCAT_NONE could
  // equal an owner that is QVCAT_NONE too.
  if (system == QVCAT_NONE) return false;
  if (qviswSessionUserKey(context) == system) return true;
  // The session user is not the system user here, so the owner of the schema recorded in the
  // view's context decides.
  QVTRow* schema = qvcatRowByKey(context, qvcatTableId(context, QVBT_SCHEMATA), view->schemaKey);
  const int32_t owner = qvcatIntColumn(schema, kSchemaOwner);
  if (schema) qvtReleaseRow(schema);
  return owner == system;
}

// The type of a root column from its small code.
IL2Atom* rootColumnType(QVExecuteContext* context, QVTRow* column) {
  // A primary key needs only its code, and an integer gets precision 31 in radix 2 with scale 0.
  // For character types the precision slot holds the length, while the radix and scale slots hold
  // character set and collation nodes instead of numbers. Other codes give null, which leaves the
  // column untyped.
  int32_t code = qvcatIntColumn(column, kColumnDomain);
  IL2Atom* type = il2MakeN(context, IL2KindType, 5);
  il2SetSlot(type, IL2TypeSlotCode, code);
  switch (code) {
    case QVTypePrimaryKey:
      return type;
    case QVTypeInteger:
      il2SetSlot(type, IL2TypeSlotPrecision, 31);
      il2SetSlot(type, IL2TypeSlotRadix, 2);
      il2SetSlot(type, IL2TypeSlotScale, 0);
      return type;
    case QVTypeCharacter:
    case QVTypeVarchar: {
      // Root columns name no character set of their own, so the context's set applies, with the
      // default collation from that set's row.
      int32_t set = context->characterSetKey;
      QVTRow* setRow = set == QVCAT_NONE ? nullptr
                                         : qvcatRowByKey(context, qvcatTableId(context, QVBT_CHARACTER_SETS), set);
      int32_t collation = qvcatIntColumn(setRow, kCharacterSetDefaultCollation);
      if (setRow) qvtReleaseRow(setRow);
      il2SetSlot(type, IL2TypeSlotPrecision, qvcatIntColumn(column, kColumnLength));
      il2SetSlot(type, IL2TypeSlotRadix, il2Make1(context, IL2KindCharacterSet, set));
      il2SetSlot(type, IL2TypeSlotScale, il2Make1(context, IL2KindCollation, collation));
      il2SetSlot(type, IL2TypeSlotCoercibility, kRootColumnCoercibility);
      return type;
    }
    default:
      return nullptr;
  }
}

// The column descriptors at position - 1; false (after exception 121) when
// the rows do not fill the count exactly.
bool placeColumns(QVExecuteContext* context, QVTRowSet* rows, int32_t count, int32_t tableKey, bool root, bool view,
                  IL2Atom* columns, std::vector<IL2Atom*>* usages) {
  const int kind = root ? IL2KindRootColumnDescr : view ? IL2KindViewColumnDescr : IL2KindTableColumnDescr;
  int32_t found = rows ? qvtrsCount(rows) : 0;
  // Equal counts, positions within 1 to count and no slot filled twice together prove that the
  // list has no gaps. With count 3 and positions 1, 2, 2 the third row finds item 1 taken and the
  // table is refused. A count of -1 equals no row count, so it is refused before a row is read;
  // count 0 with no rows passes.
  bool whole = found == count;
  for (bool more = whole && rows && qvtrsFirst(rows); more && whole; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    int32_t position = qvcatIntColumn(row, kColumnPosition);
    if (position < 1 || position > count || il2ListItem(columns, position - 1)) {
      whole = false;
      break;
    }
    uint32_t length = 0;
    const char* name = qvcatTextColumn(row, kColumnName, &length);
    IL2Atom* nameNode = name ? il2MakeString(context, name, length) : nullptr;
    // Only root columns get their type here; the others start with null and are typed by
    // typeColumns.
    IL2Atom* column = il2MakeColumnDescr(context, kind, root ? rootColumnType(context, row) : nullptr,
                                         qvcatIntColumn(row, kColumnKey),
                                         position, nameNode, tableKey, nullptr);
    il2SetListItem(columns, position - 1, column);
    int32_t domain = qvcatIntColumn(row, kColumnDomain);
    if (!root && domain != QVCAT_NONE) {
      // Definitions record what they depend on from the referenced objects.
      usages->push_back(il2Make3(context, IL2KindDomainUsage, domain, nullptr, column));
      qviswAddReferencedObject(context, usages->back());
    }
  }
  if (!whole) qvsesExceptionCondition(context, QVERR_COLUMN_COUNT);
  return whole;
}

// Each descriptor row gives the type of the column whose key is its second
// key part.
void typeColumns(QVExecuteContext* context, int32_t tableKey, IL2Atom* columns) {
  QVTRowSet* descriptors = qvcatDataTypeDescriptorsOf(context, tableKey);
  int32_t count = descriptors ? qvtrsCount(descriptors) : 0;
  // A wrong count is reported but does not stop the walk, so columns that do have a descriptor
  // still get their type.
  if (count != il2ListCount(columns)) qvsesExceptionCondition(context, QVERR_DESCRIPTOR_COUNT);
  int next = 0;
  for (bool more = descriptors && qvtrsFirst(descriptors); more; more = qvtrsNext(descriptors)) {
    QVTRow* descriptor = qvtrsCurrent(descriptors);
    int32_t columnKey = qvcatIntColumn(descriptor, QVDESC_SECOND_KEY);
    IL2Atom* match = nullptr;
    // The rows mostly come in column order: the column after the last match
    // is tried first.
    const int count = il2ListCount(columns);
    // The search wraps round, so the order of rows affects speed but not the result. With column
    // keys 11, 12, 13 and next at 2, a descriptor for 11 tries item 2, then item 0, matches at n =
    // 1 and sets next to (2 + 1 + 1) % 3 = 1.
    for (int n = 0; n < count && !match; n++) {
      IL2Atom* column = il2ListItem(columns, (next + n) % count);
      if (il2SlotInt(column, IL2ColumnSlotKey) == columnKey) {
        match = column;
        next = (next + n + 1) % count;
      }
    }
    if (!match) {
      qvsesExceptionCondition(context, QVERR_DESCRIPTOR_FOR_NO_COLUMN);
      continue;
    }
    il2SetSlot(match, IL2ColumnSlotType, qviswDataTypeFromDescriptor(context, descriptor));
  }
  if (descriptors) qvtrsRelease(descriptors);
}

}  // namespace

// The fixed names are tested first, then the kinds that cannot be served, and only what remains is
// looked up among the storage tables. Zero is a valid answer, given for ROOT_ROOT, so callers must
// test for -1 and not for zero.
int32_t qviswPseudoTableStorage(QVExecuteContext* context, const QVResolvedName* resolved) {
  std::string name = tableName(resolved);
  std::string kind = text(resolved->row, kTablePseudoKind);
  if (qvcolmCompareNames(name.c_str(), "ROOT_ROOT") == 0) return 0;
  if (qvcolmCompareNames(name.c_str(), "ROOT_TABLES") == 0) return qvcatTableId(context, QVBT_ROOT_TABLES);
  if (qvcolmCompareNames(name.c_str(), "ROOT_COLUMNS") == 0) return qvcatTableId(context, QVBT_ROOT_COLUMNS);
  if (qvcolmCompareNames(name.c_str(), "ACTIVITY_REPORT") == 0 ||
      qvcolmCompareNames(name.c_str(), "DISK_ZONE_USAGE_TABLES") == 0) {
    missing(context, "the server's report tables are not built yet");
    return -1;
  }
  // Only the first three characters count, so any longer kind that starts with one of these
  // prefixes is refused as well.
  if (kind.compare(0, 3, "SPH") == 0 || kind.compare(0, 3, "TVR") == 0 || kind.compare(0, 3, "TSW") == 0) {
    missing(context, "full-text indexing is not built yet");
    return -1;
  }
  int32_t storage = qvtStorageTable(context->transaction, name.c_str());
  if (storage == -1) qvsesExceptionCondition2(context, QVERR_UNKNOWN_PSEUDO_TABLE, name.c_str());
  return storage;
}

IL2Atom* qviswResolveTable(QVExecuteContext* context, const QVResolvedName* resolved) {
  QVTRow* row = resolved->row;
  std::string classText = text(row, kTableClass);
  // A resolution without a row is treated as a base table; a row with an empty class gives '\0',
  // which matches none of the named classes.
  char classLetter = row ? (classText.empty() ? '\0' : classText[0]) : 'B';
  int32_t key = resolved->objectKey;
  bool root = resolved->schemaKey == context->definitionSchemaKey;
  // Membership of the definition schema outranks the class letter: such a table is never handled
  // as a view, whatever its row says.
  const bool view = !root && classLetter == 'V';
  int32_t count = -1;
  QVTRowSet* rows = nullptr;
  IL2Atom* columns = nullptr;
  std::vector<IL2Atom*> domains;
  QVCatalogueStamp stamp;
  int32_t viewRow = QVCAT_NONE;
  std::vector<uint8_t> tree;
  bool cached = false;
  if (root) {
    if (!rootTableAllowed(context))
      qvsesSemanticError(context, QVERR_ROOT_TABLE_NAMED, tableName(resolved).c_str());
    // The count is taken from the rows themselves, so for a root table placeColumns can fail only
    // on a position that is out of range or repeated.
    rows = qvcatRowsByColumnValue(context, qvcatTableId(context, QVBT_ROOT_COLUMNS), kColumnTable, key);
    count = rows ? qvtrsCount(rows) : 0;
  } else {
    int32_t stated = qvcatIntColumn(row, kTableColumnCount);
    // A view whose row states no column count cannot be used and is reported as an unknown table,
    // before the cache or the column rows are touched.
    if (view && stated == QVCAT_NONE) {
      qvsesSemanticError(context, QVERR_UNKNOWN_TABLE, tableName(resolved).c_str());
      return nullptr;
    }
    // For other classes a missing count becomes -1, which bypasses the cache and makes
    // placeColumns report the column count.
    count = row && stated != QVCAT_NONE ? stated : -1;
    // Keep this ahead of the row reads: if the catalogue changes in between, the entry carries the
    // older stamp and later lookups miss it, instead of serving old rows under a new stamp.
    stamp = qviswCatalogueStamp(context);
    cached = count >= 0 && qviswCachedTable(context, key, stamp, count, &columns, &domains, &viewRow, &tree);
    if (!cached) rows = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_COLUMNS), key, 0);
  }
  if (!cached) {
    columns = il2MakeList(context, uint32_t(count < 0 ? 0 : count));
    bool whole = placeColumns(context, rows, count, key, root, view, columns, &domains);
    if (rows) qvtrsRelease(rows);
    if (!whole) return nullptr;
    if (!root) {
      // Only what read without a report is kept: a damaged definition is
      // reported at every use.
      const int32_t conditions = context->errorCount + context->exceptionCount;
      typeColumns(context, key, columns);
      if (view) qviswStoredViewQuery(context, key, &viewRow, &tree);
      // An unchanged sum means that neither typing the columns nor reading the view's query raised
      // a count. If it was 3 before and one descriptor condition makes it 4, the table is still
      // returned but not cached.
      if (conditions == context->errorCount + context->exceptionCount)
        qviswCacheTable(context, key, stamp, columns, domains, viewRow, tree);
    }
  }
  // A table without domain columns carries null here, not an empty list.
  IL2Atom* usages = domains.empty() ? nullptr : il2MakeList(context, uint32_t(domains.size()));
  for (size_t i = 0; i < domains.size(); i++) il2SetListItem(usages, int(i), domains[i]);
  // A root table is stored under its own key; for the rest the tables row names the storage.
  int32_t storage = root ? key : qvcatIntColumn(row, kTableStorage);
  if (root || classLetter == 'B')
    return il2Make6(context, IL2KindTableDescr, key, nullptr, columns, storage, IL2TableClassBase, usages);
  if (classLetter == 'P') {
    return il2Make6(context, IL2KindTableDescr, key, nullptr, columns, qviswPseudoTableStorage(context, resolved),
                    IL2TableClassPseudo, usages);
  }
  // The row key and packed query come either from the cache hit or from qviswStoredViewQuery
  // above, so the view builder need not know which.
  if (view) return qviswViewTable(context, resolved, columns, storage, viewRow, tree);
  // L and G pass through unchanged; every other class that gets this far is handed on as D.
  const char letter = classLetter == 'L' || classLetter == 'G' ? classLetter : 'D';
  return qviswTemporaryTable(context, key, columns, letter, row ? qvcatIntColumn(row, kTableTemporaryValue) : -1);
}
