/*
 * Builds the reply by appending to one string in the order a client reads it. qvsesResultSetReply
 * picks the form by statement kind, then has appendColumn write a tuple for each result column,
 * reading the catalogue rows of the column, its table and its schema by key. One BaseNames value
 * passed along the loop spares repeated lookups. qvsesPrimaryKeyInfo does not read the catalogue:
 * it matches the table interface's key description against the column descriptors. Each catalogue
 * row fetched here is released here, after its texts are copied.
 */
#include "QVResultSetReply.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSTimeZone.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCommonAlloc.h"
#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVLiteralStatements.h"
#include "QVSession.h"
#include "QVTRow.h"
#include "QVTableInterface.h"

namespace {

constexpr const char* kNotAvailable = "_NA";
// Catalogue columns read here.
constexpr uint32_t kCatalogName = 1;
constexpr uint32_t kColumnTable = 2, kColumnName = 3, kColumnNullable = 6;
constexpr uint32_t kTableSchema = 2, kTableName = 3;
constexpr uint32_t kSchemaName = 3;
// The UNIQUE header's one column: INTEGER of precision 31, radix 2.
constexpr int kUniquePrecision = 31, kUniqueRadix = 2;

// The bytes are copied, so the result outlives the row. The column's length is only an upper
// limit: a value of length 8 holding "abc" and then NULs gives "abc". A null row or a null value
// gives an empty string.
std::string textColumn(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const void* bytes = row ? qvtGetColumnValue(row, column, &length) : nullptr;
  return bytes ? std::string(static_cast<const char*>(bytes), strnlen(static_cast<const char*>(bytes), length))
               : std::string();
}

// A text column of the catalogue row with the key, or "_NA".
std::string catalogueName(QVExecuteContext* context, int32_t slot, int32_t key, uint32_t column) {
  if (key == QVCAT_NONE) return kNotAvailable;
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, slot), key);
  if (!row) return kNotAvailable;
  // Read before the row is released. A row that is found but has a null name gives an empty text,
  // not "_NA".
  std::string name = textColumn(row, column);
  qvtReleaseRow(row);
  return name;
}

// The descriptor a select-list entry stands for (an outer reference holds
// it in its column slot).
IL2Atom* entryDescriptor(IL2Atom* descriptor) {
  return il2Kind(descriptor) == IL2KindOuterReference ? il2Slot(descriptor, IL2OuterReferenceSlotColumn) : descriptor;
}

// Writes the type code, then the slots from first to last inclusive, each after a comma, so a
// type's parameters must lie in consecutive slots. With code 2, precision 31 and radix 2 the text
// is "2,31,2".
void appendNumbers(std::string* out, const IL2Atom* type, int first, int last) {
  out->append(std::to_string(il2TypeCode(type)));
  for (int slot = first; slot <= last; slot++) {
    out->push_back(',');
    out->append(std::to_string(il2SlotInt(type, slot)));
  }
}

void appendType(std::string* out, const IL2Atom* type) {
  switch (il2TypeCode(type)) {
    case QVTypePrimaryKey: case QVTypeBoolean: case QVTypeDate: case QVTypeClob: case QVTypeBlob:
    case QVTypeCircaDate: case QVTypeAny:
      // The range 0 to -1 is empty, so the code stands alone.
      return appendNumbers(out, type, 0, -1);
    case QVTypeFloat: case QVTypeReal: case QVTypeDouble: case QVTypeCharacter: case QVTypeVarchar:
    case QVTypeBit: case QVTypeVarbit: case QVTypeTime: case QVTypeTimeTZ: case QVTypeTimestamp:
    case QVTypeTimestampTZ:
      return appendNumbers(out, type, IL2TypeSlotPrecision, IL2TypeSlotPrecision);
    case QVTypeInteger: case QVTypeSmallint: case QVTypeTinyint: case QVTypeLongint:
      return appendNumbers(out, type, IL2TypeSlotPrecision, IL2TypeSlotRadix);
    case QVTypeNumeric: case QVTypeDecimal:
      return appendNumbers(out, type, IL2TypeSlotPrecision, IL2TypeSlotScale);
    case QVTypeYearMonthInterval:
      return appendNumbers(out, type, IL2TypeSlotLeadingPrecision, IL2TypeSlotEndField);
    case QVTypeDayTimeInterval:
      return appendNumbers(out, type, IL2TypeSlotLeadingPrecision, IL2TypeSlotIntervalFraction);
    default:
      out->append("-1");
  }
}

// Names of the base column a tuple shows, read once per table and schema in
// a row of columns from the same table.
struct BaseNames {
  int32_t tableKey = QVCAT_NONE;
  int32_t schemaKey = QVCAT_NONE;
  std::string table, schema;
};

// Leaves the tuple's closing parenthesis to the caller, which knows whether another tuple follows.
// The names argument holds the last table and schema looked up, so the same object must be passed
// for every column of a result.
void appendColumn(QVExecuteContext* context, std::string* out, IL2Atom* descriptor, BaseNames* names) {
  IL2Atom* column = entryDescriptor(descriptor);
  const IL2Atom* type = il2Slot(column, IL2ColumnSlotType);
  const char* label = il2SlotStringText(column, IL2ColumnSlotName);
  const int32_t key = il2SlotInt(column, IL2ColumnSlotKey);
  // A descriptor without a key and a key whose row is not found both take the "_NA" form, so the
  // tuple keeps its place and its label.
  QVTRow* row = key != QVCAT_NONE ? qvcatRowByKey(context, qvcatTableId(context, QVBT_COLUMNS), key) : nullptr;
  if (!row) {
    out->append("(_NA,_NA,_NA,");
    qvexecAppendQuotedName(out, label);
    out->append(",0,");
  } else {
    const int32_t tableKey = qvcatIntColumn(row, kColumnTable);
    // For columns of tables A, A, B the table row is read at the first and third column only.
    if (tableKey != names->tableKey) {
      QVTRow* table = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), tableKey);
      names->tableKey = tableKey;
      names->table = table ? textColumn(table, kTableName) : kNotAvailable;
      const int32_t schemaKey = table ? qvcatIntColumn(table, kTableSchema) : QVCAT_NONE;
      if (table) qvtReleaseRow(table);
      // The test for an empty name matters when the table row is missing at the first lookup: the
      // key is then QVCAT_NONE, equal to the initial one, yet the schema's name has still to
      // become "_NA".
      if (schemaKey != names->schemaKey || names->schema.empty()) {
        names->schemaKey = schemaKey;
        names->schema = catalogueName(context, QVBT_SCHEMATA, schemaKey, kSchemaName);
      }
    }
    const std::string nullable = textColumn(row, kColumnNullable);
    out->push_back('(');
    qvexecAppendQuotedName(out, names->schema.c_str());
    out->push_back(',');
    qvexecAppendQuotedName(out, names->table.c_str());
    out->push_back(',');
    qvexecAppendQuotedName(out, textColumn(row, kColumnName).c_str());
    out->push_back(',');
    qvexecAppendQuotedName(out, label);
    out->push_back(',');
    // Only the first letter counts; a null value arrives as an empty text and is written as 0.
    out->append(!nullable.empty() && (nullable[0] == 'Y' || nullable[0] == 'y') ? "1," : "0,");
    qvtReleaseRow(row);
  }
  appendType(out, type);
}

std::string rowsText(QVTableInterface* tableInterface) {
  if (!qvtinfRowCountIsKnown(tableInterface)) return "-1";
  QVDecimal count;
  if (qvtinfRowCount(tableInterface, &count) != 0) return "-2";
  // The converted text belongs to this function, which copies it and then frees it with
  // QVCommonFree.
  char* text = qvdecConvertToString(&count);
  std::string rows = text ? text : "-2";
  QVCommonFree(text);
  return rows;
}

}  // namespace

// Collects the key's positions, strikes each one out as a result column shows it, and returns the
// text only when all are struck. For a key on positions 0 and 2, a select list showing position 2
// as "B" and then position 0 as "A" gives $pk=("B","A").
std::string qvsesPrimaryKeyInfo(QVExecuteContext* context, QVTableInterface* tableInterface) {
  (void)context;
  // Steps down to member 0 while a level has no table of its own and its ftblsc is 1; anything
  // else without a table ends in the empty result.
  QVTableInterface* base = tableInterface;
  while (base && !base->table && base->ftblsc == 1) base = static_cast<QVTableInterface*>(qvtinfMember(base, 0));
  if (!base || !base->table) return "";
  std::vector<int32_t> keyPositions;
  for (int i = 0; i < il2ListCount(base->keyDescriptions); i++) {
    IL2Atom* key = il2ListItem(base->keyDescriptions, i);
    if (il2SlotInt(key, IL2KeyColumnsSlotIndexKind) != IL2IndexKindPrimaryKey) continue;
    IL2Atom* positions = il2Slot(key, IL2KeyColumnsSlotPositions);
    // The list's values start at slot 1, hence k + 1.
    for (int k = 0; k < il2ListCount(positions); k++) keyPositions.push_back(il2SlotInt(positions, k + 1));
    break;
  }
  // Without this exit a missing key would count as fully matched, 0 of 0, and give "$pk=()".
  if (keyPositions.empty()) return "";
  std::string info = "$pk=(";
  size_t matched = 0;
  for (int32_t i = 0; i < qvtinfColumnCount(tableInterface) && matched < keyPositions.size(); i++) {
    IL2Atom* descriptor = entryDescriptor(qvtinfColumnDescrAt(tableInterface, i));
    // The end of the chain tells which column is shown, while the label is still taken from the
    // descriptor the chain starts at.
    IL2Atom* end = descriptor;
    while (il2Slot(end, IL2ColumnSlotStandsFor)) end = il2Slot(end, IL2ColumnSlotStandsFor);
    // Only a column of the base table itself shows a key column; an
    // expression's position is its place in a select list.
    const int kind = il2Kind(end);
    if ((kind != IL2KindTableColumnDescr && kind != IL2KindRootColumnDescr) ||
        il2SlotPtr(end, IL2ColumnSlotTableInterface) != base)
      continue;
    // Column positions count from 1 and key positions from 0, so a column at 3 is compared as 2.
    const int32_t position = il2SlotInt(end, IL2ColumnSlotPosition) - 1;
    for (int32_t& key : keyPositions) {
      if (key != position) continue;
      key = -1;  // struck: it cannot match twice
      const char* label = il2SlotStringText(descriptor, IL2ColumnSlotName);
      if (matched) info.push_back(',');
      qvexecAppendQuotedName(&info, label);
      matched++;
      break;
    }
  }
  return matched == keyPositions.size() ? info + ")" : "";
}

char* qvsesResultSetReply(QVExecuteContext* context, QVTableInterface* tableInterface, const char* kind) {
  auto* session = static_cast<QVSession*>(context->session);
  const int32_t columns = qvtinfColumnCount(tableInterface);
  std::string catalog;
  // Without a session there is no catalogue key, and the name becomes "_NA".
  qvexecAppendQuotedName(&catalog, catalogueName(context, QVBT_CATALOGS, session ? session->catalogKey : QVCAT_NONE,
                                                 kCatalogName)
                                        .c_str());
  const char* zone = session && qvsesTimeZone(session) ? kstzName(qvsesTimeZone(session)) : "";
  std::string text = qvsesStatusCode(context);
  const bool fetch = strcmp(kind, "FETCH") == 0;
  if (strcmp(kind, "UNIQUE") == 0) {
    text += "$rows=1$fhandle=" + std::to_string(qvtinfFetchHandle(tableInterface)) + "$tz=" + zone +
            "$ukey=" + std::to_string(qvtinfUniqueValue(tableInterface)) + "$stmt=UNIQUE$meta=(1," + catalog +
            ",(_NA,_NA,_NA,\"UNIQUE\",0," + std::to_string(QVTypeInteger) + "," + std::to_string(kUniquePrecision) +
            "," + std::to_string(kUniqueRadix) + "))";
  } else {
    if (fetch || strcmp(kind, "SELECT") == 0) {
      text += "$rows=" + rowsText(tableInterface) + "$fhandle=" + std::to_string(qvtinfFetchHandle(tableInterface)) +
              "$tz=" + zone + "$stmt=" + kind + qvsesPrimaryKeyInfo(context, tableInterface);
    } else {
      text += std::string("$rows=0$stmt=") + kind;
    }
    text += "$meta=(" + std::to_string(columns) + "," + catalog + ",";
    BaseNames names;
    for (int32_t i = 0; i < columns; i++) {
      appendColumn(context, &text, qvtinfColumnDescrAt(tableInterface, i), &names);
      // Closes the tuple appendColumn left open; after the last one the second parenthesis closes
      // "$meta=".
      text += i + 1 < columns ? ")," : "))";
    }
  }
  // Under SET DESCRIBE SELECT the query's planning left its plan text in
  // the context's text buffer.
  const bool query = strcmp(kind, "SELECT") == 0 || strcmp(kind, "UNIQUE") == 0;
  // The buffer may hold some other text, so its prefix decides. A length above 6 means that
  // something follows "$plan=".
  if (query && session && session->describeSelect && context->sqlText && context->sqlTextLength > 6 &&
      strncmp(context->sqlText, "$plan=", 6) == 0)
    text.append(context->sqlText, context->sqlTextLength);
  if (!fetch) {
    qvecAddStmtReply(context, text.c_str());
    return nullptr;
  }
  // One byte more than the text, for the NUL. When malloc fails the caller gets null, as it does
  // for the other kinds.
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}
