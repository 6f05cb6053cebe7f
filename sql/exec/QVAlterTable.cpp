/*
 * Carries out ADD COLUMN, SET and DROP DEFAULT and ALTER COLUMN, on the catalogue rows and on the
 * stored rows alike. Adding writes the column's rows first, then the physical column, its
 * privileges and constraints. Altering compares the two types, tests every value when they must be
 * converted, and only then writes; a converted column ends up last, so positions and index column
 * lists are renumbered and the indexes rebuilt. Catalogue positions count from 1, physical columns
 * and index lists from 0. Nothing here undoes earlier steps after a failure, so a result of 0
 * leaves that to the caller.
 */
#include "QVAlterTable.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IL1PackedTree.h"
#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVCheckConstraints.h"
#include "QVCommitRollback.h"
#include "QVCreateTable.h"
#include "QVDataChangeSupport.h"
#include "QVDataTypeDescriptors.h"
#include "QVDefinitionRows.h"
#include "QVDropStatements.h"
#include "QVEvaluate.h"
#include "QVExecConditions.h"
#include "QVExecDescriptors.h"
#include "QVExecValues.h"
#include "QVExecuteContext.h"
#include "QVGenerateSQL.h"
#include "QVIndexStatements.h"
#include "QVPrivilegeCache.h"
#include "QVPrivilegeRows.h"
#include "QVRowChanges.h"
#include "QVSessionErrors.h"
#include "QVStorageTable.h"
#include "QVTColumnChange.h"
#include "QVTIncoreIndex.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTableInterface.h"

namespace {

constexpr int32_t kNone = 0x7FFFFFFF;
// Choose which lookup of a catalogue table a search goes through: rows of COLUMNS are found by
// table through the first, rows of INDEXES through the second.
constexpr int kByFirst = 0;
constexpr int kBySecond = 1;

// Catalogue columns used here.
enum : uint32_t {
  kTablesType = 4,  // TABLES
  kTablesColumnCount = 5,
  kTablesStorage = 7,
  kColumnPosition = 1,  // COLUMNS
  kColumnTable = 2,
  kColumnDomain = 4,
  kColumnDefaultTree = 5,
  kColumnDefaultText = 8,
  kIndexCount = 5,  // INDEXES
  kIndexColumns = 6,
  kPrivilegeGrantor = 1,  // TABLE_PRIVILEGES
  kPrivilegeGrantee = 2,
  kPrivilegeType = 6,
  kPrivilegeGrantable = 7,
};

// The counters belong to the context, not to one call, so an error raised before the current step
// also makes this true.
bool failed(const QVExecuteContext* context) { return context->errorCount != 0 || context->exceptionCount != 0; }

// Reports the transaction's own error code, or a general one when it has none. It returns 0 so
// that a failing step can report and leave in one statement.
int transactionFailure(QVExecuteContext* context) {
  const int32_t code = context->transaction ? qvtErrorCode(context->transaction) : 0;
  qvsesExceptionCondition(context, code != 0 ? code : QVERR_NOT_AVAILABLE);
  return 0;
}

int32_t typeCode(const IL2Atom* type) { return type ? il2SlotInt(type, IL2TypeSlotCode) : -1; }
bool isText(int32_t code) { return code == QVTypeCharacter || code == QVTypeVarchar; }
bool isLargeObjectOrBits(int32_t code) {
  return code == QVTypeBit || code == QVTypeVarbit || code == QVTypeClob || code == QVTypeBlob;
}

// Storage kind of a column of the type, from the server's rule.
void storageKind(QVExecuteContext* context, const IL2Atom* type, uint32_t* varying, uint32_t* storage) {
  *varying = 0;
  *storage = 0;
  // Without the service both outputs keep the 0 set above, so callers can read them either way.
  const QVCatalogueServer server = qvcatServer();
  if (server.qvsrvColumnStorageKind)
    server.qvsrvColumnStorageKind(context->server, uint32_t(typeCode(type)), qvexecColumnStorageWidth(type), varying,
                                  storage);
}

// Bytes of text cut to at most width, at a character boundary of UTF-8.
uint32_t wholeCharacters(const char* text, uint32_t length, uint32_t width) {
  if (length <= width) return length;
  // text[cut] is the first byte that would be dropped, and it exists because length is greater
  // than width. If it is a continuation byte, a character is being split. For ab followed by a
  // two-byte character (4 bytes) and width 3, the cut moves from 3 to 2 and ab is kept.
  uint32_t cut = width;
  // Back over continuation bytes to the start of the character that would
  // be split.
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) cut--;
  return cut;
}

// The 32-bit numbers of an INDEXES row's column list; false when its count
// does not match its bytes.
bool indexColumns(QVTRow* row, std::vector<uint32_t>* numbers) {
  const int32_t count = qvcatIntColumn(row, kIndexCount);
  uint32_t length = 0;
  const uint8_t* bytes = qvtGetColumnValue(row, kIndexColumns, &length);
  // Two columns need at least 8 bytes. A longer value passes, and just the first count numbers are
  // read from it.
  if (count <= 0 || count == kNone || !bytes || length < uint32_t(count) * 4) return false;
  numbers->resize(size_t(count));
  for (int32_t i = 0; i < count; i++) (*numbers)[size_t(i)] = load_be32(bytes + 4 * i);
  return true;
}

// A text value read as a whole number: false for anything else.
bool wholeNumber(const QVExpr* value, int64_t* number) {
  // Anything over 63 bytes is turned down before it is copied, trailing blanks included.
  if (!value->chars || value->length == 0 || value->length > 63) return false;
  // strtoll needs a terminated string, which a value's characters are not bound to be.
  std::string text(value->chars, value->length);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') start++;
  if (start == text.size()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  const long long parsed = strtoll(text.c_str() + start, &end, 10);
  // The whole text must be used up: 42 with blanks around it passes, while 4.2 stops at the point
  // and fails.
  if (errno != 0 || *end != '\0') return false;
  *number = parsed;
  return true;
}

// The source's value as a whole number: integer kinds, BOOLEAN, text.
bool integerOf(const QVExpr* value, int64_t* number) {
  switch (qvexecTypeCode(value)) {
    case QVTypePrimaryKey: *number = value->pkValue; return true;
    case QVTypeInteger: case QVTypeYearMonthInterval: *number = value->ival; return true;
    case QVTypeSmallint: *number = value->sival; return true;
    // The byte holds a signed number, as the TINYINT case of qvexecConvertColumnValue writes it,
    // so it cannot simply be widened.
    case QVTypeTinyint: *number = qvexecTinyintFromByte(value->tival); return true;
    case QVTypeLongint: *number = value->longValue; return true;
    case QVTypeBoolean: *number = value->truth; return true;
    case QVTypeCharacter: case QVTypeVarchar: return wholeNumber(value, number);
    default: return false;
  }
}

}  // namespace

// ---- Widths, comparison and conversion.

uint32_t qvexecColumnStorageWidth(const IL2Atom* type) {
  const int32_t width = qvcatStorageWidth(typeCode(type), il2SlotInt(type, IL2TypeSlotPrecision));
  // A type without a storage width counts as 0; a plain cast of the negative result would give a
  // huge unsigned width.
  return width < 0 ? 0 : uint32_t(width);
}

// Sorts a type change into three answers. same compares type codes alone, so two lengths of
// VARCHAR are the same; inPlace says the stored bytes fit the new column as they are; shrink says
// longer values still have to be cut. A change between number types can give inPlace without same,
// and qvexecAlterColumn skips the conversion only when both are set.
void qvexecCompareColumnTypes(QVExecuteContext* context, const IL2Atom* oldType, const IL2Atom* newType, int* same,
                              int* inPlace, int* shrink) {
  const int32_t before = typeCode(oldType);
  const int32_t after = typeCode(newType);
  const uint32_t oldWidth = qvexecColumnStorageWidth(oldType);
  const uint32_t newWidth = qvexecColumnStorageWidth(newType);
  *same = before == after ? 1 : 0;
  *shrink = 0;
  uint32_t varying = 0, storage = 0;
  storageKind(context, oldType, &varying, &storage);
  // Describes the old column: its values vary in length and lie outside the row, so a new length
  // does not move anything within the row.
  const bool outside = varying == 1 && storage != 0;
  switch (after) {
    case QVTypeCharacter: case QVTypeBit: *inPlace = oldWidth == newWidth ? 1 : 0; break;
    case QVTypeVarchar: case QVTypeVarbit:
      *inPlace = before == after && outside ? 1 : 0;
      *shrink = *inPlace && newWidth < oldWidth ? 1 : 0;
      break;
    // The two large-object types share their stored form here, so either may follow the other in
    // place.
    case QVTypeClob: case QVTypeBlob: *inPlace = before == QVTypeClob || before == QVTypeBlob ? 1 : 0; break;
    default:
      *inPlace = after <= QVTypeAny && varying == 0 && storage == 0 && newWidth <= oldWidth ? 1 : 0;
      break;
  }
}

// Converts value in place and returns 1, or reports QVERR_ALTER_CONVERSION and returns 0. The
// check before an ALTER and the rewrite after it both come through here, so they agree on which
// values are accepted.
int qvexecConvertColumnValue(QVExecuteContext* context, QVExpr* value, const IL2Atom* newType) {
  // NULL converts to any type and is returned untouched, still carrying its old type.
  if (value->isNull) return 1;
  const int32_t from = qvexecTypeCode(value);
  const int32_t to = typeCode(newType);
  QVExpr result{};
  qvexecClearValue(&result);
  qvexecSetType(&result, newType);
  result.isLoaded = 1;
  int64_t number = 0;
  // Bit and large-object sources start out refused unless the type code stays the same. The cases
  // below combine their own tests with this one, and the text case makes an exception for CLOB.
  bool ok = !isLargeObjectOrBits(from) || from == to;
  switch (to) {
    case QVTypeBoolean:
      if (isText(from)) {
        // A CHARACTER value's padding is no part of the word.
        uint32_t n = value->length;
        while (from == QVTypeCharacter && n > 0 && value->chars[n - 1] == ' ') n--;
        // Only the upper-case words count: TRUE padded to 6 characters has n = 4 and matches,
        // while any other text becomes unknown instead of failing. Numbers are treated alike: 0 is
        // false, 1 is true and 7 is unknown.
        result.truth = n == 4 && memcmp(value->chars, "TRUE", 4) == 0    ? QVTruthTrue
                       : n == 5 && memcmp(value->chars, "FALSE", 5) == 0 ? QVTruthFalse
                                                                         : QVTruthUnknown;
      }
      else if (ok && integerOf(value, &number))
        result.truth = number == 0 ? QVTruthFalse : number == 1 ? QVTruthTrue : QVTruthUnknown;
      else
        ok = false;
      break;
    case QVTypeInteger:
      // The limits are tighter than the field: 2147483647 would fit an int32_t but is refused, as
      // are 32767 for SMALLINT and 127 for TINYINT.
      ok = ok && integerOf(value, &number) && number >= -2147483646 && number <= 2147483646;
      result.ival = int32_t(number);
      break;
    case QVTypeSmallint:
      ok = ok && integerOf(value, &number) && number >= -32766 && number <= 32766;
      result.sival = int16_t(number);
      break;
    case QVTypeTinyint:
      ok = ok && integerOf(value, &number) && number >= -126 && number <= 126;
      result.tival = uint8_t(int8_t(number));
      break;
    case QVTypeLongint:
      ok = ok && integerOf(value, &number);
      result.longValue = number;
      break;
    case QVTypeCharacter: case QVTypeVarchar: {
      // CLOB is the one source of this group that can become text.
      if (isLargeObjectOrBits(from) && from != QVTypeClob) {
        ok = false;
        break;
      }
      QVExpr text{};
      // Other types are first written out as text by the general conversion; text is taken over as
      // it is, and both then pass through the same cut.
      if (!isText(from)) {
        if (qvexecConvertValue(context, value, newType, &text, 0) != 0) {
          ok = false;
          break;
        }
      } else {
        qvexecCopyValue(&text, value);
      }
      const auto width = uint32_t(il2SlotInt(newType, IL2TypeSlotPrecision));
      qvexecCopyValue(value, &text);
      // Text that is too long is shortened, not refused: going to VARCHAR(4) keeps at most 4
      // bytes, fewer when a character would be split.
      value->length = wholeCharacters(value->chars, value->length, width);
      // stored and chars share the one length, so they have to point at the same bytes after the
      // cut.
      value->stored = value->chars;
      qvexecSetType(value, newType);
      return 1;
    }
    default:
      // The other types convert as CAST does.
      if (ok && qvexecConvertValue(context, value, newType, &result, 1) != 0) ok = false;
      if (ok) {
        qvexecCopyValue(value, &result);
        return 1;
      }
      break;
  }
  if (!ok) {
    // A refused value reads as NULL from here on, so callers must go by the return value and not
    // by the content.
    value->isNull = 1;
    qvsesSemanticError(context, QVERR_ALTER_CONVERSION, nullptr);
    return 0;
  }
  qvexecCopyValue(value, &result);
  return 1;
}

// ---- Indexes of changed columns.

std::vector<int32_t> qvexecIndexesFromColumn(QVExecuteContext* context, int32_t tableKey, uint32_t column) {
  std::vector<int32_t> keys;
  QVTRowSet* rows = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_INDEXES), tableKey, kBySecond);
  for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    std::vector<uint32_t> numbers;
    if (qvtRowIsDeleted(row) || !indexColumns(row, &numbers)) continue;
    // One column at or after the given number is enough, since those numbers shift when the column
    // moves. With column 2, an index over columns 0 and 3 is listed because its 3 becomes 2. The
    // break keeps an index from being listed twice.
    for (uint32_t number : numbers)
      if (number >= column) {
        keys.push_back(qvcatIntColumn(row, 0));
        break;
      }
  }
  if (rows) qvtrsRelease(rows);
  return keys;
}

int qvexecDropStoredIndexes(QVExecuteContext* context, QVTTableHandle* handle, const std::vector<int32_t>& indexes) {
  // An index the storage table does not have is passed over; only a drop that was tried and failed
  // is an error.
  for (int32_t key : indexes)
    if (qvtiFindIndex(handle, uint32_t(key)) && !qvtDropIndex(handle, uint32_t(key))) return transactionFailure(context);
  return 1;
}

int qvexecRecreateIndexes(QVExecuteContext* context, const std::vector<int32_t>& indexes) {
  // The builder is given nothing but the key, so the INDEXES rows must already hold their final
  // column lists. In a conversion qvexecRenumberIndexColumns therefore runs first.
  for (int32_t key : indexes)
    if (qvexecBuildStoredIndex(context, key) != 1) {
      const int32_t code = context->transaction ? qvtErrorCode(context->transaction) : 0;
      qvsesExceptionCondition2(context, code != 0 ? code : QVERR_NOT_AVAILABLE, "fails after alter column");
      return 0;
    }
  return 1;
}

int qvexecRenumberIndexColumns(QVExecuteContext* context, const std::vector<int32_t>& indexes, uint32_t oldColumn,
                               int64_t newColumn) {
  for (int32_t key : indexes) {
    QVTRow* row = qvexecCatalogueRowForUpdate(context, QVBT_INDEXES, key);
    if (!row) return 0;
    std::vector<uint32_t> numbers;
    bool ok = true;
    // A row whose list cannot be read is left as it is and does not fail the statement.
    if (indexColumns(row, &numbers)) {
      std::vector<uint8_t> bytes(numbers.size() * 4);
      for (size_t i = 0; i < numbers.size(); i++) {
        // Each number is worked out from its old value, once. Moving column 1 of 4 to the end
        // (newColumn 3) turns the list 0, 1, 3 into 0, 3, 2. With a negative newColumn the old
        // column keeps its number and only the later ones move up.
        uint32_t n = numbers[i];
        if (n == oldColumn && newColumn >= 0)
          n = uint32_t(newColumn);
        else if (n > oldColumn)
          n--;
        store_be32(bytes.data() + 4 * i, n);
      }
      ok = qvtBeginRowUpdate(row) && qvtSetColumnValue(row, kIndexColumns, bytes.data(), uint32_t(bytes.size())) &&
           qvtEndRowUpdate(row);
    }
    qvtReleaseRow(row);
    if (!ok) return transactionFailure(context);
  }
  return 1;
}

// ---- ADD COLUMN.

namespace {

// The new column's default in its stored form; none without a default.
bool defaultBytes(QVExecuteContext* context, IL2Atom* descriptor, std::string* bytes, bool* given) {
  *given = false;
  const int32_t columnKey = il2SlotInt(descriptor, IL2ColumnSlotKey);
  // The default is looked up by the column's key, so qvexecInsertColumnRow must have written the
  // COLUMNS row before this is called.
  IL2Atom* expression = qvcatColumnDefault(context, columnKey, nullptr);
  // A null expression can mean no default or a failed read; the context's error counters tell the
  // two apart.
  if (!expression) return !failed(context);
  QVExpr value{};
  qvexecClearValue(&value);
  qvexecEvaluateExpression(context, expression, &value);
  QVExpr converted{};
  if (value.convStatus != 0 || !qvexecValueForColumn(context, &value, descriptor, &converted)) return false;
  uint8_t room[QVStoredValueRoom];
  const void* stored = nullptr;
  uint32_t length = 0;
  if (qvtinfStoredForm(&converted, room, &stored, &length) != 1) return false;
  // The stored form may lie in room or in converted, which both end with this call, so its bytes
  // are copied out. A default that evaluates to NULL has no bytes and leaves given false.
  if (stored) bytes->assign(static_cast<const char*>(stored), length);
  *given = stored != nullptr;
  return true;
}

// Any letter not listed comes out as TRIGGER. copyTablePrivileges therefore has to drop D before
// it asks.
const char* privilegeText(char letter) {
  switch (letter) {
    case 'S': return "SELECT";
    case 'U': return "UPDATE";
    case 'I': return "INSERT";
    case 'R': return "REFERENCES";
    default: return "TRIGGER";
  }
}

// Every holder of a table privilege other than DELETE gets it on the column.
int copyTablePrivileges(QVExecuteContext* context, int32_t tableKey, QVTRow* table, int32_t columnKey) {
  QVTRowSet* rows = qvexecTablePrivilegeRows(context, tableKey, kNone);
  int result = 1;
  for (bool more = rows && qvtrsFirst(rows); more && result == 1; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    const char type = qviswRowLetter(row, kPrivilegeType);
    // DELETE concerns whole rows and has no column form, so it is not passed on.
    if (type == 'D' || qvtRowIsDeleted(row)) continue;
    result = qvexecInsertColumnPrivilege(context, qvcatIntColumn(row, kPrivilegeGrantor),
                                         qvcatIntColumn(row, kPrivilegeGrantee), table, columnKey,
                                         qviswRowLetter(row, kPrivilegeGrantable) == 'N' ? "NO" : "YES",
                                         privilegeText(type));
  }
  if (rows) qvtrsRelease(rows);
  return result;
}

}  // namespace

int qvexecAddColumn(QVExecuteContext* context, IL2Atom* statement) {
  const int32_t tableKey = il2SlotInt(statement, IL2AddColumnSlotTable);
  IL2Atom* definition = il2Slot(statement, IL2AddColumnSlotDefinition);
  IL2Atom* constraints = il2Slot(statement, IL2AddColumnSlotConstraints);
  IL2Atom* scope = il2Slot(statement, IL2AddColumnSlotScope);

  // 1-3. The column count, the column's rows.
  QVTRow* table = qvexecCatalogueRowForUpdate(context, QVBT_TABLES, tableKey);
  if (!table) return 0;
  // Cached privileges of this table know nothing of the new column and must not answer for it.
  qvpchkFlushCacheForTable(context, tableKey);
  // A table with 3 columns gives the new one position 4, which is physical column 3.
  const int32_t position = qvcatIntColumn(table, kTablesColumnCount) + 1;
  const int32_t storage = qvcatIntColumn(table, kTablesStorage);
  const bool base = qviswRowLetter(table, kTablesType) == 'B';
  bool ok = qvtBeginRowUpdate(table) && qvexecSetIntColumn(table, kTablesColumnCount, position) &&
            qvtEndRowUpdate(table);
  qvtReleaseRow(table);
  if (!ok) return transactionFailure(context);
  QVTRow* domain = nullptr;
  IL2Atom* descriptor = qvexecMakeColumnDescriptor(context, tableKey, definition, &domain);
  if (!descriptor) return 0;
  il2SetSlot(descriptor, IL2ColumnSlotPosition, position);
  ok = qvexecInsertColumnRow(context, tableKey, descriptor, domain, position,
                             static_cast<const uint8_t*>(il2SlotPtr(definition, IL2ColumnDefinitionSlotDefault))) == 1;
  if (domain) qvtReleaseRow(domain);
  // The domain row came back from qvexecMakeColumnDescriptor and is released before this test, so
  // success and failure both let it go.
  if (!ok) return 0;

  // 4-5. The physical column, every row holding the default.
  QVTTableHandle* handle = storage == kNone ? nullptr : qvcatOpenTableForUpdate(context, storage);
  if (!handle) return 0;
  IL2Atom* type = il2Slot(descriptor, IL2ColumnSlotType);
  // Only a table of type B gets a physical column; for others the catalogue rows are all that
  // changes.
  if (base) {
    std::string bytes;
    bool given = false;
    if (!defaultBytes(context, descriptor, &bytes, &given)) return 0;
    uint32_t varying = 0, kind = 0;
    storageKind(context, type, &varying, &kind);
    const int32_t column = qvtAddColumn(handle, qvexecColumnStorageWidth(type), varying, kind, uint32_t(typeCode(type)),
                                        given ? bytes.data() : nullptr, given ? uint32_t(bytes.size()) : 0);
    // The table layer's number has to match the catalogue position less one. If the two drifted
    // apart, later statements would read the wrong column.
    if (column != position - 1) return transactionFailure(context);
    if (isText(typeCode(type))) {
      const int32_t collation = qvcatColumnCollation(context, type);
      if (!qvtSetColumnCollation(handle, uint32_t(column), collation)) return transactionFailure(context);
    }
  }

  // 6-8. The table's privileges on the column, then its constraints over
  // the table's columns with the new one last.
  QVTRow* written = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), tableKey);
  // Read afresh, as the row used for the count was released above; the privilege and constraint
  // rows are written against the updated one.
  if (!written) return 0;
  ok = copyTablePrivileges(context, tableKey, written, il2SlotInt(descriptor, IL2ColumnSlotKey)) == 1;
  IL2Atom* node = il2ListItem(scope, 0);
  IL2Atom* columns = node ? il2Slot(node, IL2TableSlotColumns) : nullptr;
  if (ok && il2ListCount(constraints) > 0 && columns) {
    // Replaces the last item and does not append, so the scope's column list must come with a
    // place for the new column. The descriptor fills it now that it has its key and position, and
    // the constraints can refer to it.
    il2SetListItem(columns, il2ListCount(columns) - 1, descriptor);
    context->currentTableNode = node;
    const int32_t savedKind = context->tableDefValue;
    // Tells the shared constraint code which statement it is working for. The old value is put
    // back after the loop, while currentTableNode is cleared.
    context->tableDefValue = IL2KindAddColumn;
    for (int i = 0; ok && i < il2ListCount(constraints); i++)
      ok = qvexecTableConstraintRows(context, il2ListItem(constraints, i), written, columns) != kNone;
    context->tableDefValue = savedKind;
    context->currentTableNode = nullptr;
  }
  qvtReleaseRow(written);
  return ok ? 1 : 0;
}

// ---- SET and DROP DEFAULT.

int qvexecSetColumnDefault(QVExecuteContext* context, IL2Atom* statement) {
  QVTRow* column = qvexecCatalogueRowForUpdate(context, QVBT_COLUMNS, il2SlotInt(statement, IL2SetColumnDefaultSlotColumn));
  if (!column) return 0;
  const auto* packed = static_cast<const uint8_t*>(il2SlotPtr(statement, IL2SetColumnDefaultSlotDefault));
  bool ok = qvtBeginRowUpdate(column);
  if (ok && packed) {
    ok = qvtSetColumnValue(column, kColumnDefaultTree, packed, uint32_t(il1PackedSize(packed)));
    // The tree is unpacked again to produce the SQL wording of the default, which is stored beside
    // the packed form.
    IL1Atom* tree = ok ? il1UnpackTree(context, packed) : nullptr;
    if (tree && qvgsqlValueExpression(context, tree) && context->sqlTextLength > 0)
      ok = qvtSetColumnValue(column, kColumnDefaultText, context->sqlText, context->sqlTextLength - 1);
  } else if (ok) {
    // A statement without a default expression clears both forms, the same result as
    // qvexecDropColumnDefault.
    ok = qvtSetColumnValue(column, kColumnDefaultTree, nullptr, 0) &&
         qvtSetColumnValue(column, kColumnDefaultText, nullptr, 0);
  }
  // The end call stands before ok on purpose: the other way round, a failed column write would
  // skip it and leave the row update open.
  ok = qvtEndRowUpdate(column) && ok;
  qvtReleaseRow(column);
  return ok ? 1 : transactionFailure(context);
}

int qvexecDropColumnDefault(QVExecuteContext* context, IL2Atom* statement) {
  QVTRow* column = qvexecCatalogueRowForUpdate(context, QVBT_COLUMNS, il2SlotInt(statement, 1));
  if (!column) return 0;
  // The packed tree and its SQL text describe the same default, so they are cleared in one row
  // update.
  const bool ok = qvtBeginRowUpdate(column) && qvtSetColumnValue(column, kColumnDefaultTree, nullptr, 0) &&
                  qvtSetColumnValue(column, kColumnDefaultText, nullptr, 0) && qvtEndRowUpdate(column);
  qvtReleaseRow(column);
  return ok ? 1 : transactionFailure(context);
}

// ---- ALTER COLUMN.

namespace {

// What the steps of one ALTER COLUMN share. position and count come from the catalogue, so the
// physical column is position - 1 and the last one is count - 1.
struct Alteration {
  int32_t tableKey = 0;
  int32_t columnKey = 0;
  int32_t position = 0;  // from 1
  int32_t count = 0;     // the table's columns
  QVTTableHandle* handle = nullptr;
  IL2Atom* oldType = nullptr;
  IL2Atom* newType = nullptr;
};

// A stored value of the old type (null bytes: NULL) as a value record.
void storedValue(const uint8_t* bytes, uint32_t length, const IL2Atom* type, QVExpr* value) {
  qvexecClearValue(value);
  qvexecSetType(value, type);
  if (!bytes) {
    value->isNull = 1;
    return;
  }
  // The record points at the caller's bytes and does not copy them, so the row they come from has
  // to be held while the value is in use.
  value->stored = bytes;
  value->length = length;
  if (isText(typeCode(type))) value->chars = reinterpret_cast<const char*>(bytes);
  qvexecLoadValue(value);
}

void readValue(QVTRow* row, uint32_t column, const IL2Atom* type, QVExpr* value) {
  uint32_t length = 0;
  const uint8_t* bytes = qvtGetColumnValue(row, column, &length);
  storedValue(bytes, length, type, value);
}

// The table layer's converter over the rows' stored bytes: each value read
// as the old type, converted, and handed back in its stored form. The
// first value that cannot convert leaves its 310 in the context.
struct StoredConversion {
  QVExecuteContext* context;
  const Alteration* alteration;
  // value and room are kept here and not in convertStored because the bytes handed back may point
  // into them and must outlast the call. The next call overwrites them.
  QVExpr value;
  uint8_t room[QVStoredValueRoom];
};

int convertStored(void* argument, const uint8_t* bytes, uint32_t length, const uint8_t** out, uint32_t* outLength) {
  auto* c = static_cast<StoredConversion*>(argument);
  storedValue(bytes, length, c->alteration->oldType, &c->value);
  const void* stored = nullptr;
  // The length goes straight to the table layer's variable, while the bytes are passed on only
  // after both steps have succeeded.
  if (qvexecConvertColumnValue(c->context, &c->value, c->alteration->newType) != 1 ||
      qvtinfStoredForm(&c->value, c->room, &stored, outLength) != 1)
    return 0;
  *out = static_cast<const uint8_t*>(stored);
  return 1;
}

// Every value converts: checked before anything changes, so a value that
// cannot leaves the table as it was (310, 0).
int everyValueConverts(QVExecuteContext* context, const Alteration& a) {
  QVTScan scan{};
  const auto column = uint32_t(a.position - 1);
  for (QVTRow* row = qvtFirstRow(&scan, a.handle); row; row = qvtNextRow(&scan)) {
    QVExpr value{};
    readValue(row, column, a.oldType, &value);
    const int converted = qvexecConvertColumnValue(context, &value, a.newType);
    qvtReleaseRow(row);
    // The first value that fails ends the check; nothing has been written yet, so there is nothing
    // to take back.
    if (converted != 1 || failed(context)) return 0;
  }
  // The loop ends on a null row whether the rows ran out or could not be read, so the transaction
  // is asked which it was.
  if (context->transaction && qvtErrorCode(context->transaction) != 0) return transactionFailure(context);
  return 1;
}

// The converted values written into column to (the old column when in place).
int convertInto(QVExecuteContext* context, const Alteration& a, uint32_t to) {
  QVTScan scan{};
  const auto from = uint32_t(a.position - 1);
  int result = 1;
  for (QVTRow* row = qvtFirstRow(&scan, a.handle); row && result == 1; row = qvtNextRow(&scan)) {
    QVExpr value{};
    readValue(row, from, a.oldType, &value);
    // The value may point into the row, which the change rewrites: copied.
    uint8_t room[QVStoredValueRoom];
    const void* bytes = nullptr;
    uint32_t length = 0;
    if (qvexecConvertColumnValue(context, &value, a.newType) != 1 ||
        qvtinfStoredForm(&value, room, &bytes, &length) != 1) {
      // A refused conversion has already put its error into the context. Without one the failure
      // came from elsewhere and is reported here.
      result = failed(context) ? 0 : transactionFailure(context);
    } else {
      const std::string copy = bytes ? std::string(static_cast<const char*>(bytes), length) : std::string();
      // The update names just the one column it writes. Null bytes are passed on as null, so a
      // NULL stays a NULL and does not become an empty value.
      if (!qvtBeginRowUpdateColumns(row, 1, &to) || !qvtSetColumnValue(row, to, bytes ? copy.data() : nullptr, length) ||
          !qvtEndRowUpdateColumns(row, 1, &to))
        result = transactionFailure(context);
    }
    qvtReleaseRow(row);
  }
  return result;
}

// Values longer than the new width cut to whole characters within it.
int cutLongValues(QVExecuteContext* context, const Alteration& a) {
  const auto width = uint32_t(il2SlotInt(a.newType, IL2TypeSlotPrecision));
  uint32_t column = uint32_t(a.position - 1);
  QVTScan scan{};
  int result = 1;
  for (QVTRow* row = qvtFirstRow(&scan, a.handle); row && result == 1; row = qvtNextRow(&scan)) {
    uint32_t length = 0;
    const uint8_t* bytes = qvtGetColumnValue(row, column, &length);
    // Rows that already fit are not touched, which spares their rewriting.
    if (bytes && length > width) {
      // Copied before the update starts, because bytes points into the row that is about to be
      // changed.
      const std::string kept(reinterpret_cast<const char*>(bytes),
                             wholeCharacters(reinterpret_cast<const char*>(bytes), length, width));
      if (!qvtBeginRowUpdateColumns(row, 1, &column) ||
          !qvtSetColumnValue(row, column, kept.data(), uint32_t(kept.size())) ||
          !qvtEndRowUpdateColumns(row, 1, &column))
        result = transactionFailure(context);
    }
    qvtReleaseRow(row);
  }
  return result;
}

// The column's data-type descriptor written anew for the new type, and the
// storage table's layout of column told.
int rewriteDescriptor(QVExecuteContext* context, const Alteration& a, uint32_t column) {
  QVTRowSet* old = qvcatRowsByTwoIntKeys(context, qvcatTableId(context, QVBT_DATA_TYPE_DESCRIPTOR), a.tableKey,
                                         a.columnKey, kByFirst);
  bool ok = true;
  // The old descriptor rows are marked deleted before the new one is written, so that the column
  // does not end up with two.
  for (bool more = old && qvtrsFirst(old); more && ok; more = qvtrsNext(old))
    ok = qvtGetWriteAccess(qvtRowTable(qvtrsCurrent(old))) && qvtMarkRowDeleted(qvtrsCurrent(old));
  if (old) qvtrsRelease(old);
  QVTRow* written = ok ? qvexecWriteDataTypeDescriptor(context, a.tableKey, a.columnKey, a.newType) : nullptr;
  if (!written) return transactionFailure(context);
  qvtReleaseRow(written);
  const int32_t code = typeCode(a.newType);
  // column is passed in because it differs by path: the old number when the values stayed in
  // place, the last one after a conversion.
  ok = qvtSetColumnType(a.handle, column, uint32_t(code));
  if (ok && isText(code)) ok = qvtSetColumnCollation(a.handle, column, qvcatColumnCollation(context, a.newType));
  return ok ? 1 : transactionFailure(context);
}

// The column moves to the last position; those after it move up one.
int moveColumnLast(QVExecuteContext* context, const Alteration& a) {
  QVTRowSet* rows = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_COLUMNS), a.tableKey, kByFirst);
  std::vector<int32_t> keys;
  for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows)) keys.push_back(qvcatIntColumn(qvtrsCurrent(rows), 0));
  if (rows) qvtrsRelease(rows);
  // The keys were gathered first, so no position is changed while the row set is still being
  // walked.
  for (int32_t key : keys) {
    QVTRow* row = qvexecCatalogueRowForUpdate(context, QVBT_COLUMNS, key);
    if (!row) continue;
    const int32_t at = qvcatIntColumn(row, kColumnPosition);
    // With 4 columns and position 2 altered, 2 becomes 4, 3 becomes 2, 4 becomes 3 and 1 stays.
    // Each row is worked out from its own old position, so the order of the keys does not matter.
    const int32_t moved = key == a.columnKey ? a.count : at > a.position ? at - 1 : at;
    const bool ok = moved == at ||
                    (qvtBeginRowUpdate(row) && qvexecSetIntColumn(row, kColumnPosition, moved) && qvtEndRowUpdate(row));
    qvtReleaseRow(row);
    if (!ok) return transactionFailure(context);
  }
  return 1;
}

}  // namespace

int qvexecAlterColumn(QVExecuteContext* context, IL2Atom* statement) {
  Alteration a;
  a.tableKey = il2SlotInt(statement, IL2AlterColumnSlotTable);
  a.columnKey = il2SlotInt(statement, IL2AlterColumnSlotColumn);
  a.oldType = il2Slot(statement, IL2AlterColumnSlotType);
  // Without a new type the statement changes only the domain or the collation, and the old type
  // serves on both sides.
  a.newType = il2Slot(statement, IL2AlterColumnSlotNewType) ? il2Slot(statement, IL2AlterColumnSlotNewType) : a.oldType;
  const int32_t collationKey = il2SlotInt(statement, IL2AlterColumnSlotCollation);
  const bool collation = collationKey != kNone;
  const int32_t domain = il2SlotInt(statement, IL2AlterColumnSlotDomain);

  // 1-4. The rows, the storage table, the new type with its collation.
  QVTRow* column = qvexecCatalogueRowForUpdate(context, QVBT_COLUMNS, a.columnKey);
  if (!column) return 0;
  a.position = qvcatIntColumn(column, kColumnPosition);
  uint32_t defaultLength = 0;
  // Remembered before anything is written: a conversion later clears the default, and the
  // completion condition has to know that there was one.
  const bool hadDefault = qvcatTextColumn(column, kColumnDefaultTree, &defaultLength) != nullptr;
  qvtReleaseRow(column);
  QVTRow* table = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), a.tableKey);
  if (!table) return 0;
  a.count = qvcatIntColumn(table, kTablesColumnCount);
  const int32_t storage = qvcatIntColumn(table, kTablesStorage);
  qvtReleaseRow(table);
  a.handle = storage == kNone ? nullptr : qvcatOpenTableForUpdate(context, storage);
  if (!a.handle || a.position < 1 || a.position > a.count) return 0;
  qvpchkFlushCacheForTable(context, a.tableKey);
  if (collation) {
    // The type node may be the very one oldType points to. Writing the collation into a copy keeps
    // the old type as it was for the comparison and for reading old values.
    a.newType = il2CopyNode(context, a.newType);
    il2SetSlot(a.newType, IL2TypeSlotScale, il2Make2(context, IL2KindCollation, collationKey, nullptr));
  }
  int same = 0, inPlace = 0, shrink = 0;
  qvexecCompareColumnTypes(context, a.oldType, a.newType, &same, &inPlace, &shrink);
  const auto i = uint32_t(a.position - 1);

  // All or nothing: every value must convert before anything changes. A
  // column kept in the row on both sides is checked and rewritten straight
  // from the stored rows, once each, instead of through them.
  const bool converting = !(same && inPlace);
  uint32_t varying = 0, kind = 0;
  storageKind(context, a.newType, &varying, &kind);
  const uint32_t width = qvexecColumnStorageWidth(a.newType);
  const int32_t code = typeCode(a.newType);
  StoredConversion conversion{context, &a, {}, {}};
  const QVColumnConverter converter{&conversion, convertStored};
  const bool rewrite =
      converting && code != QVTypeAny && qvtCanReplaceColumn(a.handle, i, width, varying, kind, uint32_t(code));
  if (rewrite) {
    const int all = qvtCheckColumnValues(a.handle, i, converter);
    // A negative result is a failure of the table layer. With 0 the converter has normally left
    // its own error in the context, and a second one is added only if it has not.
    if (all != 1) return all < 0 || !failed(context) ? transactionFailure(context) : 0;
  } else if (converting && !everyValueConverts(context, a)) {
    return 0;
  }

  QVTRow* update = qvexecCatalogueRowForUpdate(context, QVBT_COLUMNS, a.columnKey);
  if (!update) return 0;
  // A column whose new type names no domain loses the one it had.
  bool ok = qvtBeginRowUpdate(update) &&
            (domain == kNone ? qvtSetColumnValue(update, kColumnDomain, nullptr, 0)
                             : qvexecSetIntColumn(update, kColumnDomain, domain));
  if (ok && converting && hadDefault)
    ok = qvtSetColumnValue(update, kColumnDefaultTree, nullptr, 0) &&
         qvtSetColumnValue(update, kColumnDefaultText, nullptr, 0);
  ok = qvtEndRowUpdate(update) && ok;
  qvtReleaseRow(update);
  if (!ok) return transactionFailure(context);

  if (!converting) {
    if (!rewriteDescriptor(context, a, i)) return 0;
    // Long values are cut before the column's size is lowered below, so no row holds a value above
    // the size the table layer has been told.
    if (shrink && !cutLongValues(context, a)) return 0;
    if ((code == QVTypeVarchar || code == QVTypeVarbit) && width != qvexecColumnStorageWidth(a.oldType) &&
        !qvtSetColumnSize(a.handle, i, width))
      return transactionFailure(context);
    // The index order can change only through a new collation or through values that were cut. A
    // plain lengthening leaves the indexes valid and is done here.
    if (!collation && !shrink) return 1;
    const std::vector<int32_t> indexes = qvexecIndexesFromColumn(context, a.tableKey, i);
    return qvexecDropStoredIndexes(context, a.handle, indexes) && qvexecRecreateIndexes(context, indexes) ? 1 : 0;
  }

  // Conversion into a new physical column at the end, which takes the old
  // one's place once every value is in it.
  if (hadDefault) qvsesCompletionCondition(context, QVCOND_DEFAULT_DROPPED);
  // The list is taken while the INDEXES rows still have the old column numbers, and the indexes
  // are dropped before the rows are rewritten beneath them.
  const std::vector<int32_t> indexes = qvexecIndexesFromColumn(context, a.tableKey, i);
  if (!qvexecDropStoredIndexes(context, a.handle, indexes)) return 0;
  if (rewrite) {
    if (qvtReplaceColumn(a.handle, i, width, varying, kind, uint32_t(code), converter) < 0)
      return transactionFailure(context);
  } else {
    // With 4 columns the new one is added as number 4. Dropping the old one below moves it to 3,
    // which is count - 1, the number used from then on.
    const int32_t added = qvtAddColumn(a.handle, width, varying, kind, uint32_t(code), nullptr, 0);
    if (added < 0) return transactionFailure(context);
    if (!convertInto(context, a, uint32_t(added))) return 0;
    if (!qvtDropColumn(a.handle, i)) return transactionFailure(context);
  }
  // Positions, descriptor and index lists must all name the last column before the indexes are
  // built again from them.
  if (!moveColumnLast(context, a) || !rewriteDescriptor(context, a, uint32_t(a.count - 1)) ||
      !qvexecRenumberIndexColumns(context, indexes, i, a.count - 1))
    return 0;
  return qvexecRecreateIndexes(context, indexes);
}
