/*
 * Tests rows and keys against CHECK, primary key, unique and foreign key constraints. A constraint
 * checked now is evaluated, or looked up through the table's index, for each row of a set;
 * otherwise the row is recorded with the connection, and the deferred entry points at the end run
 * the same tests on recorded work. For changed or deleted referenced rows, old keys are first
 * collected in a key list, which the NO ACTION test then seeks in the referencing table.
 * Violations become exceptions in the context, with a text built from the catalogue. Key indexes
 * and copied keys live in the context's zone.
 */
#include "QVIntegrityChecks.h"

#include <cstring>
#include <string>
#include <vector>

#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVCheckConstraints.h"
#include "QVCheckExpression.h"
#include "QVCommonAlloc.h"
#include "QVDataTypeDescriptors.h"
#include "QVDataTypes.h"
#include "QVEvaluate.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVReferentialActions.h"
#include "QVSessionErrors.h"
#include "QVTIncoreIndex.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTSelectViaIndex.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTableInterface.h"

namespace {

// Stands for "no value" in catalogue integers and in key positions that no catalogue row has
// filled.
constexpr int32_t kNone = 0x7FFFFFFF;
constexpr uint32_t kEqual = 2;  // the "=" relation of the index look-ups
// Also the level assumed without a connection; below it, key constraints checked now are recorded
// for a second check as well.
constexpr int32_t kSerializable = 3;
// Pieces of a violation text that would reach this size are left out whole, not cut in the middle.
constexpr size_t kViolationTextSize = 1024;

// Catalogue columns read here.
enum : uint32_t {
  kTablesName = 3,             // TABLES
  kTablesStorage = 7,
  kConstraintsName = 3,        // CONSTRAINTS
  kTableConstraintType = 4,    // TABLE_CONSTRAINTS
  kTableConstraintTable = 5,
  kTableConstraintDeferrable = 6,
  kTableConstraintInitially = 7,
  kCheckClause = 3,            // CHECK_CONSTRAINTS
  kKeyColumnColumn = 3,        // KEY_COLUMN_USAGE
  kKeyColumnPosition = 4,
  kColumnPosition = 1,         // COLUMNS
  kColumnName = 3,
  kIndexCount = 5,             // INDEXES
  kIndexColumns = 6,
  kIndexConstraint = 7,
};
constexpr int kReferencedKeyIndex = 1;  // REFERENTIAL_CONSTRAINTS by UNIQUE_CONSTRAINT_PK
constexpr int kByTable = 1;             // TABLE_CONSTRAINTS and INDEXES by table key

const QVExecServices* services() { return qvecServices(); }

// Errors and exceptions count alike, so zero means that nothing at all has been raised in the
// context.
int conditionCount(const QVExecuteContext* context) { return context->errorCount + context->exceptionCount; }

template <typename T>
T* zoneArray(QVExecuteContext* context, size_t count) {
  // Rounded up to whole 8-byte words: three uint32_t are 12 bytes, (12 + 7) / 8 = 2 words. A count
  // of zero still takes one word. No constructor runs, so T must be plain data whose fields the
  // caller sets.
  const size_t words = (count * sizeof(T) + 7) / 8;
  return static_cast<T*>(il2AllocWords(context, uint32_t(words == 0 ? 1 : words)));
}

// The values of a row under the key's columns, in index order.
struct Key {
  // The items borrow the pointers into the row that qvtGetColumnValue gave; a key that must
  // outlast the row or a change to it has to go through copyKey.
  std::vector<QVTKeyItem> items;
  int nulls = 0;
};
// The column numbers count from 0. A NULL column becomes a null pointer with length 0 and is
// counted in nulls; an empty value that has a pointer is not a NULL.
Key keyOf(QVTRow* row, const uint32_t* columns, uint32_t count) {
  Key key;
  key.items.resize(count);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t length = 0;
    const uint8_t* value = qvtGetColumnValue(row, columns[i], &length);
    key.items[i] = {value, value ? length : 0};
    if (!value) key.nulls++;
  }
  return key;
}

// Whether the handle holds the index: a look-up through an index the table
// does not have is fatal in the table layer, so it is never made.
bool usable(QVExecuteContext* context, QVTTableHandle* handle, const QVKeyIndex* index) {
  // Evaluated left to right, so the index search never gets a null handle. A null index or one
  // without columns is reported like an index the table lacks, and callers just return 0.
  if (handle && index && index->count > 0 && qvtiFindIndex(handle, index->indexId)) return true;
  qvsesExceptionCondition(context, QVERR_KEY_INDEX_MISSING);
  return false;
}

// Live rows holding the key, counted up to two.
int rowsWithKey(QVTTableHandle* handle, const QVKeyIndex* index, const Key& key) {
  // The row under test is already in the table and finds itself, so 1 means unique. Five rows with
  // the key give 2, since callers only ask whether the count is exactly one.
  QVTRowSet* rows = qvtSelectViaIndex(handle, kEqual, index->indexId, index->count, key.items.data(), nullptr);
  const int count = rows ? qvtrsCount(rows) : 0;
  if (rows) qvtrsRelease(rows);
  return count > 1 ? 2 : count;
}

// The key's bytes copied into the zone; a NULL stays without a value.
void copyKey(QVExecuteContext* context, const Key& key, QVTKeyItem* to) {
  // The target must have room for as many items as the key has. The copied bytes belong to the
  // zone, so the key stays readable after the row is changed or released.
  for (size_t i = 0; i < key.items.size(); i++) {
    if (!key.items[i].value) {
      to[i] = {nullptr, 0};
      continue;
    }
    auto* bytes = zoneArray<uint8_t>(context, key.items[i].length);
    memcpy(bytes, key.items[i].value, key.items[i].length);
    to[i] = {bytes, key.items[i].length};
  }
}

// The columns array is only allocated here; the caller must fill all count entries before the
// index is used with keyOf.
QVKeyIndex* makeKeyIndex(QVExecuteContext* context, uint32_t indexId, uint32_t count) {
  auto* index = zoneArray<QVKeyIndex>(context, 1);
  index->indexId = indexId;
  index->count = count;
  index->columns = zoneArray<uint32_t>(context, count);
  return index;
}

// Slots 1 to count are taken unchanged, so the listed numbers must already count from 0, unlike
// the positions from 1 that keyColumnsOf converts.
QVKeyIndex* keyIndexOfPositions(QVExecuteContext* context, uint32_t indexId, const IL2Atom* positions) {
  const int count = il2ListCount(positions);
  QVKeyIndex* index = makeKeyIndex(context, indexId, uint32_t(count));
  for (int i = 0; i < count; i++) index->columns[i] = uint32_t(il2SlotInt(positions, i + 1));
  return index;
}

// A key constraint's columns (numbers from 0) in key position order.
QVKeyIndex* keyColumnsOf(QVExecuteContext* context, const IL2Atom* key, uint32_t indexId) {
  const IL2Atom* columns = il2Slot(key, IL2KeyConstraintSlotColumns);
  QVKeyIndex* index = makeKeyIndex(context, indexId, uint32_t(il2ListCount(columns)));
  // Catalogue positions count from 1 and row columns from 0, so key columns at positions 4 and 2
  // become 3 and 1, in that order.
  for (int i = 0; i < il2ListCount(columns); i++)
    index->columns[i] = uint32_t(il2SlotInt(il2ListItem(columns, i), IL2ColumnSlotPosition) - 1);
  return index;
}

// The connection decides when it can, given the constraint's declared modes. Without that service
// only the initial mode counts: an initially deferred constraint is not checked now, and
// deferrable plays no part.
bool checkedNow(QVExecuteContext* context, int32_t constraintKey, int32_t initiallyDeferred, int32_t deferrable) {
  const QVExecServices* s = services();
  if (context->connection && s->qvconConstraintCheckIsImmediate)
    return s->qvconConstraintCheckIsImmediate(context->connection, constraintKey, initiallyDeferred, deferrable) != 0;
  return initiallyDeferred == 0;
}

// Falling back to serializable means that an immediate key check is not recorded a second time
// when no level can be asked for.
int32_t isolationLevel(QVExecuteContext* context) {
  const QVExecServices* s = services();
  return context->connection && s->qvconIsolationLevel ? s->qvconIsolationLevel(context->connection) : kSerializable;
}

// When nothing can record the check, an exception is raised instead of letting the row through
// untested; qvexecCheckInsertedRows then fails through its condition count.
void recordDeferred(QVExecuteContext* context, QVTableInterface* tableInterface, QVKeyIndex* index, QVTRow* row,
                    IL2Atom* constraint, char kind, QVTableInterface* second) {
  const QVExecServices* s = services();
  if (!context->connection || !s->qvconAddDeferredConstraintCheck) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "deferred constraint checks");
    return;
  }
  s->qvconAddDeferredConstraintCheck(context->connection, context, tableInterface, index, row, constraint, kind,
                                     second);
}

// The constraint's modes: the key nodes and CHECK nodes carry them; a
// foreign key's are its referencing key's (slots 2 and 3 of IL2ForeignKey
// are key nodes, not flags).
const IL2Atom* modesOf(const IL2Atom* constraint) {
  return il2Kind(constraint) == IL2KindForeignKey ? il2Slot(constraint, IL2ForeignKeySlotReferencing) : constraint;
}
bool constraintNow(QVExecuteContext* context, const IL2Atom* constraint) {
  const IL2Atom* modes = modesOf(constraint);
  // The key passed is the constraint's own, also for a foreign key; only the two flags may come
  // from the referencing key's node.
  return checkedNow(context, il2SlotInt(constraint, IL2ConstraintSlotKey),
                    il2SlotInt(modes, IL2ConstraintSlotInitiallyDeferred), il2SlotInt(modes, IL2ConstraintSlotDeferrable));
}

// The storage table of a catalogue table key, opened for reading.
QVTTableHandle* openTableOfKey(QVExecuteContext* context, int32_t tableKey) {
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), tableKey);
  const int32_t storage = qvcatIntColumn(row, kTablesStorage);
  // Only the storage key is needed from the TABLES row, so the row is released before either exit.
  if (row) qvtReleaseRow(row);
  // The caller gets null after this report, and sidesOf adds the missing key index condition to
  // it.
  if (storage == kNone) {
    qvsesExceptionCondition(context, QVERR_COLUMN_ROW_MISSING);
    return nullptr;
  }
  return qvcatOpenTableForRead(context, storage);
}

// A foreign key's two sides: the referencing row's key columns and the
// referenced table with the index the key names.
struct ForeignKeySides {
  QVKeyIndex* referencing = nullptr;  // columns of the referencing key; index id: the referenced index
  QVTTableHandle* referenced = nullptr;
};
// Pairs the referencing row's columns with the id of the referenced index, so values taken from a
// referencing row can be looked up directly in the referenced table. This needs the referencing
// columns in the order of that index's columns. A null referenced handle makes the function open
// the table by its catalogue key. On failure a condition has been raised.
bool sidesOf(QVExecuteContext* context, const IL2Atom* foreignKey, QVTTableHandle* referenced, ForeignKeySides* sides) {
  const IL2Atom* index = il2Slot(foreignKey, IL2ForeignKeySlotKeyColumns);
  const IL2Atom* referencedKey = il2Slot(foreignKey, IL2ForeignKeySlotReferenced);
  if (!index) {
    qvsesExceptionCondition(context, QVERR_KEY_INDEX_MISSING);
    return false;
  }
  sides->referencing = keyColumnsOf(context, il2Slot(foreignKey, IL2ForeignKeySlotReferencing),
                                    uint32_t(il2SlotInt(index, IL2KeyColumnsSlotIndex)));
  sides->referenced =
      referenced ? referenced : openTableOfKey(context, il2SlotInt(referencedKey, IL2KeyConstraintSlotTable));
  if (!sides->referenced) qvsesExceptionCondition(context, QVERR_KEY_INDEX_MISSING);
  // The handle is tested first, so a table that could not be opened is not reported again by
  // usable.
  return sides->referenced && usable(context, sides->referenced, sides->referencing);
}

// Without a MATCH type one NULL is enough to satisfy the key; with FULL or PARTIAL every column
// must be NULL. For (NULL, 5), nulls is 1 of 2: true under QVMatchNone, false otherwise, and
// foreignKeyRow then decides.
bool needsNoLookup(int32_t match, const Key& key) {
  if (match == QVMatchNone) return key.nulls > 0;
  return key.nulls == int(key.items.size());
}

// Gives 1 when the row satisfies the key and 0 after reporting a violation. The sides must have
// passed sidesOf, because the look-up here does not test again that the index exists.
int foreignKeyRow(QVExecuteContext* context, const IL2Atom* foreignKey, const ForeignKeySides& sides, QVTRow* row) {
  const Key key = keyOf(row, sides.referencing->columns, sides.referencing->count);
  const int32_t match = il2SlotInt(foreignKey, IL2ForeignKeySlotMatch);
  if (needsNoLookup(match, key)) return 1;
  const bool partlyNull = key.nulls > 0;
  // FULL forbids a mix of NULLs and values, so (7, NULL) is a violation without any look-up. A key
  // without NULLs must be found in the referenced index. The order of the tests keeps a partly
  // NULL key away from the look-up.
  if ((match == QVMatchFull && partlyNull) ||
      (!partlyNull && !qvtExistsViaIndex(sides.referenced, sides.referencing->indexId, sides.referencing->count,
                                         key.items.data()))) {
    qvsesIntegrityViolation(context, QVERR_FOREIGN_KEY_VIOLATED, il2SlotInt(foreignKey, IL2ConstraintSlotKey), row);
    return 0;
  }
  // PARTIAL with some NULLs: the non-NULL columns must match a row; the
  // index answers only whole keys, so such a row is taken as satisfied.
  return 1;
}

// ---- Checks of one kind of constraint over a row set.

int checkKeyRows(QVExecuteContext* context, IL2Atom* constraints, IL2Atom* key, QVTableInterface* tableInterface,
                 QVTRowSet* rows, bool primary) {
  // A null index has already been reported by qvexecKeyIndex, so returning 0 is enough.
  QVKeyIndex* index = qvexecKeyIndex(context, constraints, key);
  if (!index) return 0;
  const int32_t constraintKey = il2SlotInt(key, IL2ConstraintSlotKey);
  const bool now = constraintNow(context, key);
  // Below serializable, rows of other transactions may come into view after this test, so the row
  // is tested now and also recorded. At serializable the immediate test stands alone.
  const bool alsoLater = now && isolationLevel(context) < kSerializable;
  const char kind = primary ? QVDeferredPrimaryKey : QVDeferredUnique;
  for (bool more = qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
    // The set keeps the row it hands out, so the row is not released here, unlike the single rows
    // fetched from the catalogue.
    QVTRow* row = qvtrsCurrent(rows);
    if (now) {
      // The result of the test is not used: a violation shows as an exception in the context, and
      // the loop goes on to the remaining rows. The 1 returned below says that the checks ran, not
      // that the rows passed.
      if (primary)
        qvexecCheckReferencedRowExists(context, index, row, constraintKey);
      else
        qvexecCheckRowIsUnique(context, index, row, constraintKey);
    }
    if (!now || alsoLater) recordDeferred(context, tableInterface, index, row, key, kind, nullptr);
  }
  return 1;
}

// The referenced table is read through one interface per statement and
// key, which a deferred check keeps until the commit.
int checkForeignKeyRows(QVExecuteContext* context, IL2Atom* foreignKey, QVTableInterface* tableInterface,
                        QVTRowSet* rows, int newRows) {
  QVTableInterface* referenced = qvtinfAllocForBaseTable(context, foreignKey);
  if (!referenced) {
    qvsesExceptionCondition(context, QVERR_KEY_INDEX_MISSING);
    return 0;
  }
  const bool now = constraintNow(context, foreignKey);
  ForeignKeySides sides;
  // The referenced table's handle and index are resolved once for the whole set, and only when
  // rows are tested now; a deferred check resolves them when it runs.
  if (now && !sidesOf(context, foreignKey, qvtinfOpenTable(referenced), &sides)) {
    qvtinfRelease(referenced, 1);
    return 0;
  }
  // The deferred path takes the row's values through these columns but looks nothing up, so the
  // index id is 0. When checks run now the pointer stays null, and the loop continues before
  // reaching its use.
  QVKeyIndex* columns = now ? nullptr
                            : keyColumnsOf(context, il2Slot(foreignKey, IL2ForeignKeySlotReferencing), 0);
  const int32_t match = il2SlotInt(foreignKey, IL2ForeignKeySlotMatch);
  for (bool more = qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    if (now) {
      foreignKeyRow(context, foreignKey, sides, row);
      continue;
    }
    // A new row whose NULLs satisfy the key needs no check at commit.
    if (newRows && needsNoLookup(match, keyOf(row, columns->columns, columns->count))) continue;
    // No index is recorded: qvexecCheckForeignKeyRow works out both sides again from the foreign
    // key node and the referenced interface. When newRows is 0, a row is recorded whatever NULLs
    // it has.
    recordDeferred(context, tableInterface, nullptr, row, foreignKey, QVDeferredForeignKey, referenced);
  }
  qvtinfRelease(referenced, 1);
  return 1;
}

// Gives 1 even when a row violates the condition; the violation is found through the context's
// condition count. Immediate and deferred checks both need the table interface, since the
// condition reads its columns through it.
int checkConditionRows(QVExecuteContext* context, IL2Atom* check, QVTableInterface* tableInterface, QVTRowSet* rows) {
  const bool now = constraintNow(context, check);
  IL2Atom* condition = il2Slot(check, IL2CheckConstraintSlotCondition);
  const int32_t key = il2SlotInt(check, IL2ConstraintSlotKey);
  for (bool more = qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
    if (now)
      qvexecCheckConstraintRow(context, condition, qvtrsCurrent(rows), tableInterface, key);
    else
      recordDeferred(context, tableInterface, nullptr, qvtrsCurrent(rows), check, QVDeferredCheck, nullptr);
  }
  return 1;
}

// ---- Violation texts.

void appendQuoted(std::string* text, const char* bytes, size_t length, char quote) {
  // Copying ends at length or at the first zero byte, whichever comes first. A quote inside the
  // text is doubled, so O'Brien becomes 'O''Brien'.
  text->push_back(quote);
  for (size_t i = 0; i < length && bytes[i]; i++) {
    if (bytes[i] == quote) text->push_back(quote);
    text->push_back(bytes[i]);
  }
  text->push_back(quote);
}

// The stored value of a column as SQL literal text.
void appendLiteral(QVExecuteContext* context, std::string* text, QVTRow* row, uint32_t column, IL2Atom* type) {
  uint32_t length = 0;
  const uint8_t* bytes = qvtGetColumnValue(row, column, &length);
  if (!bytes) {
    text->append("NULL");
    return;
  }
  QVExpr value{};
  qvexecClearValue(&value);
  qvexecSetType(&value, type);
  // The value borrows the row's bytes. The type has to be set before the load, which decodes the
  // bytes into the field that the switch below reads.
  value.stored = bytes;
  value.length = length;
  qvexecLoadValue(&value);
  const int code = qvexecTypeCode(&value);
  // The integer cases leave the switch and share the append at the end; the others write to the
  // text themselves and return.
  char number[32] = {};
  switch (code) {
    case QVTypePrimaryKey: snprintf(number, sizeof number, "%d", value.pkValue); break;
    case QVTypeInteger: snprintf(number, sizeof number, "%d", value.ival); break;
    case QVTypeSmallint: snprintf(number, sizeof number, "%d", value.sival); break;
    case QVTypeTinyint: snprintf(number, sizeof number, "%d", qvexecTinyintFromByte(value.tival)); break;
    case QVTypeLongint: snprintf(number, sizeof number, "%lld", static_cast<long long>(value.longValue)); break;
    case QVTypeBoolean: text->append(value.truth == 1 ? "TRUE" : "FALSE"); return;
    case QVTypeCharacter: case QVTypeVarchar: appendQuoted(text, value.chars, value.length, '\''); return;
    default: {
      // Everything else as its CAST text.
      QVExpr converted{};
      IL2Atom* target = qviswTextType(context, 256);
      // A failed or NULL conversion puts a question mark in place of the value, so the violation
      // is still reported with its other columns. Numbers stay bare, while dates and the like are
      // quoted.
      if (qvexecConvertValue(context, &value, target, &converted, 0) == 0 && !converted.isNull) {
        if (qvtypeIsNumeric(code))
          text->append(converted.chars, converted.length);
        else
          appendQuoted(text, converted.chars, converted.length, '\'');
      } else {
        text->push_back('?');
      }
      return;
    }
  }
  text->append(number);
}

// Returns a copy, so the row may be released straight afterwards; a column without text gives an
// empty string.
std::string textColumn(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const char* text = qvcatTextColumn(row, column, &length);
  return text ? std::string(text, length) : std::string();
}

// The type of a column of a table: its data-type descriptor.
IL2Atom* columnType(QVExecuteContext* context, int32_t tableKey, int32_t columnKey) {
  // Reads the table's descriptors on each call and takes the first whose second key is the column;
  // null when there is none. The type is built while the set still holds the row, then the set is
  // released.
  QVTRowSet* descriptors = qvcatDataTypeDescriptorsOf(context, tableKey);
  IL2Atom* type = nullptr;
  for (bool more = descriptors && qvtrsFirst(descriptors); more && !type; more = qvtrsNext(descriptors))
    if (qvcatIntColumn(qvtrsCurrent(descriptors), QVDESC_SECOND_KEY) == columnKey)
      type = qviswDataTypeFromDescriptor(context, qvtrsCurrent(descriptors));
  if (descriptors) qvtrsRelease(descriptors);
  return type;
}

// "(A=1,B='x')" for a key constraint, the values of the row when given.
void appendKeyColumns(QVExecuteContext* context, std::string* text, int32_t constraintKey, int32_t tableKey,
                      QVTRow* row) {
  QVTRowSet* parts = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_KEY_COLUMN_USAGE), constraintKey, 0);
  const int32_t count = parts ? qvtrsCount(parts) : 0;
  // The catalogue rows may come in any order, so each column key goes to the slot of its position:
  // a row with position 2 read first fills columns[1]. The range test keeps a stray position out
  // of the vector. Slots left at kNone find no COLUMNS row below and are skipped.
  std::vector<int32_t> columns(size_t(count), kNone);
  for (bool more = parts && qvtrsFirst(parts); more; more = qvtrsNext(parts)) {
    const int32_t position = qvcatIntColumn(qvtrsCurrent(parts), kKeyColumnPosition);
    if (position >= 1 && position <= count)
      columns[size_t(position - 1)] = qvcatIntColumn(qvtrsCurrent(parts), kKeyColumnColumn);
  }
  if (parts) qvtrsRelease(parts);
  text->push_back('(');
  const int32_t columnsTable = qvcatTableId(context, QVBT_COLUMNS);
  for (size_t i = 0; i < columns.size(); i++) {
    QVTRow* column = qvcatRowByKey(context, columnsTable, columns[i]);
    if (!column) continue;
    std::string part = (i ? "," : "") + textColumn(column, kColumnName);
    if (row) {
      part.push_back('=');
      const int32_t position = qvcatIntColumn(column, kColumnPosition);
      // The stored position counts from 1 and the row's columns from 0, hence the subtraction.
      appendLiteral(context, &part, row, uint32_t(position - 1), columnType(context, tableKey, columns[i]));
    }
    qvtReleaseRow(column);
    // Pieces that do not fit are dropped.
    if (text->size() + part.size() + 1 < kViolationTextSize) text->append(part);
  }
  // The extra 1 in the size test keeps room for this bracket: with 1000 characters so far, a piece
  // of 22 gives 1023 and is added, while a piece of 23 gives 1024 and is dropped.
  text->push_back(')');
}

// A NO ACTION test: a referencing row holding one of the keys.
int noReferences(QVExecuteContext* context, QVTTableHandle* referencing, int32_t foreignKey,
                 QVKeyIndex* referencingIndex, QVReferencedKeys* keys) {
  // Without collected keys nothing can be left dangling, so the answer is 1 before the index is
  // even looked for.
  if (!keys || keys->count == 0) return 1;
  if (!usable(context, referencing, referencingIndex)) return 0;
  const uint32_t n = keys->index->count;
  // A look-up needs one item for each index column, so none is made when the counts differ.
  if (n != referencingIndex->count) return 1;
  const bool relive = keys->table && qvtiFindIndex(keys->table, keys->index->indexId);
  for (int32_t k = 0; k < keys->count; k++) {
    // The keys lie one after another in a flat array, n items each: with n = 2, key 3 starts at
    // item 6.
    const QVTKeyItem* key = keys->items + size_t(k) * n;
    // A key that a referenced row holds again leaves its references valid. If an UPDATE swaps keys
    // 1 and 2, both old keys are still found here and neither is sought in the referencing table.
    // The list's table must have the index for this; otherwise each old key counts as gone.
    if (relive && qvtExistsViaIndex(keys->table, keys->index->indexId, n, key)) continue;
    if (qvtExistsViaIndex(referencing, referencingIndex->indexId, n, key)) {
      // The first reference found ends the test. No row is passed, so the text names the key's
      // columns without values.
      qvsesIntegrityViolation(context, QVERR_FOREIGN_KEY_VIOLATED, foreignKey, nullptr);
      return 0;
    }
  }
  return 1;
}

// The referencing table's own index of the foreign key: the INDEXES row of
// that table that serves the constraint.
QVKeyIndex* referencingIndexOf(QVExecuteContext* context, int32_t tableKey, int32_t foreignKey) {
  // Takes the first usable INDEXES row of the table that serves the constraint. Rows with a bad
  // count or too few column bytes are passed over, and null comes back when none is left, which
  // usable later reports.
  QVTRowSet* rows = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_INDEXES), tableKey, kByTable);
  QVKeyIndex* index = nullptr;
  for (bool more = rows && qvtrsFirst(rows); more && !index; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    if (qvcatIntColumn(row, kIndexConstraint) != foreignKey) continue;
    const int32_t count = qvcatIntColumn(row, kIndexCount);
    uint32_t length = 0;
    const uint8_t* bytes = qvtGetColumnValue(row, kIndexColumns, &length);
    // The count is the row's own word: never read past the bytes stored.
    if (count <= 0 || count == kNone || !bytes || length < uint32_t(count) * 4) continue;
    index = makeKeyIndex(context, uint32_t(qvcatIntColumn(row, 0)), uint32_t(count));
    // Each column number is four big-endian bytes, so 00 00 00 05 is column 5, and three columns
    // need at least 12 stored bytes.
    for (int32_t i = 0; i < count; i++) index->columns[i] = load_be32(bytes + 4 * i);
  }
  if (rows) qvtrsRelease(rows);
  return index;
}

}  // namespace

// Searches the compiled constraints, not the catalogue, for the index that serves the key. Null
// means that the exception has already been raised, so callers need not report it.
QVKeyIndex* qvexecKeyIndex(QVExecuteContext* context, const IL2Atom* constraints, const IL2Atom* key) {
  const int32_t constraintKey = il2SlotInt(key, IL2ConstraintSlotKey);
  const IL2Atom* keys = il2Slot(constraints, IL2TableConstraintsSlotKeyColumns);
  for (int i = 0; i < il2ListCount(keys); i++) {
    const IL2Atom* index = il2ListItem(keys, i);
    if (il2SlotInt(index, IL2KeyColumnsSlotConstraint) != constraintKey) continue;
    return keyIndexOfPositions(context, uint32_t(il2SlotInt(index, IL2KeyColumnsSlotIndex)),
                               il2Slot(index, IL2KeyColumnsSlotPositions));
  }
  qvsesExceptionCondition(context, QVERR_KEY_INDEX_MISSING);
  return nullptr;
}

int qvexecCheckInsertedRows(QVExecuteContext* context, IL2Atom* constraints, QVTableInterface* tableInterface,
                            QVTRowSet* rows, int newRows) {
  // An empty set or a table without constraints passes here, before the context's conditions are
  // looked at.
  if (!rows || qvtrsCount(rows) == 0 || !constraints) return 1;
  // The results are combined with &=, which does not stop at a zero, so every constraint is run
  // and one statement can report several violations.
  int result = 1;
  IL2Atom* checks = il2Slot(constraints, IL2TableConstraintsSlotChecks);
  for (int i = 0; i < il2ListCount(checks); i++)
    if (IL2Atom* check = il2ListItem(checks, i)) result &= checkConditionRows(context, check, tableInterface, rows);
  if (IL2Atom* primary = il2Slot(constraints, IL2TableConstraintsSlotPrimaryKey))
    result &= checkKeyRows(context, constraints, primary, tableInterface, rows, true);
  IL2Atom* uniques = il2Slot(constraints, IL2TableConstraintsSlotUniqueKeys);
  for (int i = 0; i < il2ListCount(uniques); i++)
    if (IL2Atom* key = il2ListItem(uniques, i)) result &= checkKeyRows(context, constraints, key, tableInterface, rows, false);
  IL2Atom* foreign = il2Slot(constraints, IL2TableConstraintsSlotForeignKeys);
  for (int i = 0; i < il2ListCount(foreign); i++)
    if (IL2Atom* key = il2ListItem(foreign, i)) result &= checkForeignKeyRows(context, key, tableInterface, rows, newRows);
  // The helpers' results say that checks could run; violations appear only in the count.
  // Conditions raised before the call count too, so the caller must come in with none to get 1.
  return result && conditionCount(context) == 0 ? 1 : 0;
}

int qvexecCheckForeignKeyRow(QVExecuteContext* context, IL2Atom* foreignKey, QVTableInterface* referenced,
                             QVTRow* row) {
  ForeignKeySides sides;
  // A null interface makes sidesOf open the referenced table through the catalogue. Both sides are
  // worked out anew on each call, so checkForeignKeyRows resolves them once and calls
  // foreignKeyRow directly for a set of rows.
  if (!sidesOf(context, foreignKey, referenced ? qvtinfOpenTable(referenced) : nullptr, &sides)) return 0;
  return foreignKeyRow(context, foreignKey, sides, row);
}

int qvexecForeignKeyNeedsNoLookup(const IL2Atom* foreignKey, QVTRow* row) {
  const IL2Atom* referencing = il2Slot(foreignKey, IL2ForeignKeySlotReferencing);
  const IL2Atom* columns = il2Slot(referencing, IL2KeyConstraintSlotColumns);
  // The function has no context and therefore no zone, so the column numbers go into a vector.
  // Nothing is opened or looked up: the row's NULLs and the match type decide.
  std::vector<uint32_t> numbers;
  for (int i = 0; i < il2ListCount(columns); i++)
    numbers.push_back(uint32_t(il2SlotInt(il2ListItem(columns, i), IL2ColumnSlotPosition) - 1));
  const Key key = keyOf(row, numbers.data(), uint32_t(numbers.size()));
  return needsNoLookup(il2SlotInt(foreignKey, IL2ForeignKeySlotMatch), key) ? 1 : 0;
}

int qvexecCheckConstraintRow(QVExecuteContext* context, IL2Atom* condition, QVTRow* row,
                             QVTableInterface* tableInterface, int32_t constraintKey) {
  // The condition reads the row through the interface of its table.
  if (!tableInterface) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "a CHECK constraint without its table's interface");
    return 0;
  }
  QVTableInterface* base = qvtinfFindBaseMember(tableInterface);
  // Remembers the interface's current row, because a caller may be in the middle of a walk over
  // the same table.
  QVTRow* current = base ? base->crow : nullptr;
  qvtinfSetCurrentRow(tableInterface, row);
  QVExpr truth{};
  // An evaluation that fails leaves convStatus set, and the function then returns 0 without adding
  // a violation of its own.
  qvexecEvaluateExpression(context, condition, &truth);
  // Put back before the result is examined, so each return below leaves the interface on the row
  // it had before.
  qvtinfSetCurrentRow(tableInterface, current);
  // Only FALSE violates: UNKNOWN (a null truth) passes.
  if (truth.convStatus != 0 || truth.isNull || truth.truth != QVTruthFalse) return truth.convStatus == 0 ? 1 : 0;
  qvsesIntegrityViolation(context, QVERR_CHECK_VIOLATED, constraintKey, row);
  return 0;
}

// The primary key test: no column may be NULL and exactly one row may hold the key. The row must
// already be in its table, which is taken from the row itself; a count of 0 fails just as 2 does.
int qvexecCheckReferencedRowExists(QVExecuteContext* context, QVKeyIndex* index, QVTRow* row, int32_t constraintKey) {
  QVTTableHandle* handle = qvtRowTable(row);
  if (!usable(context, handle, index)) return 0;
  const Key key = keyOf(row, index->columns, index->count);
  if (key.nulls > 0) {
    qvsesIntegrityViolation(context, QVERR_PRIMARY_KEY_NULL, constraintKey, row);
    return 0;
  }
  if (rowsWithKey(handle, index, key) != 1) {
    qvsesIntegrityViolation(context, QVERR_PRIMARY_KEY_NOT_UNIQUE, constraintKey, row);
    return 0;
  }
  return 1;
}

// Unlike the primary key, a key with a NULL in it passes without a look-up, so two rows with (1,
// NULL) do not clash. Otherwise the row itself must be the one row found.
int qvexecCheckRowIsUnique(QVExecuteContext* context, QVKeyIndex* index, QVTRow* row, int32_t constraintKey) {
  QVTTableHandle* handle = qvtRowTable(row);
  if (!usable(context, handle, index)) return 0;
  const Key key = keyOf(row, index->columns, index->count);
  if (key.nulls > 0 || rowsWithKey(handle, index, key) == 1) return 1;
  qvsesIntegrityViolation(context, QVERR_UNIQUE_KEY_NOT_UNIQUE, constraintKey, row);
  return 0;
}

QVReferencedKeys* qvexecNewReferencedKeys(QVExecuteContext* context, const IL2Atom* key, QVKeyIndex* index,
                                          QVTTableHandle* table, int32_t count) {
  return qvexecNewReferencedKeysOf(context, il2SlotInt(key, IL2ConstraintSlotKey), index, table, count);
}

QVReferencedKeys* qvexecNewReferencedKeysOf(QVExecuteContext* context, int32_t constraintKey, QVKeyIndex* index,
                                            QVTTableHandle* table, int32_t count) {
  auto* keys = zoneArray<QVReferencedKeys>(context, 1);
  keys->constraintKey = constraintKey;
  // Stays null until qvexecTakeNewKey stores a first new key, so a list of deleted rows' keys has
  // no second array.
  keys->newItems = nullptr;
  keys->lastTaken = 0;
  keys->index = index;
  keys->table = table;
  keys->count = 0;
  // At least 1, because the list grows by doubling and a capacity of 0 would stay 0.
  keys->capacity = count > 0 ? count : 1;
  keys->items = zoneArray<QVTKeyItem>(context, size_t(keys->capacity) * index->count);
  return keys;
}

// Call it while the row still holds its old values; after an update of that row, qvexecTakeNewKey
// adds the new key to the same entry. A key with a NULL cannot be referenced by a whole key and is
// not taken.
void qvexecTakeReferencedKey(QVExecuteContext* context, QVReferencedKeys* keys, QVTRow* row) {
  const uint32_t n = keys->index->count;
  const Key key = keyOf(row, keys->index->columns, n);
  // Cleared before the early return, so a skipped key does not let qvexecTakeNewKey overwrite the
  // new key of the entry before it.
  keys->lastTaken = 0;
  if (key.nulls > 0 || n == 0) return;
  if (keys->count == keys->capacity) {
    auto grow = [&](QVTKeyItem* items) {
      // With capacity 4 and two columns the new array has 4 * 2 * 2 = 16 items, of which the 8 in
      // use are copied. Only pointers and lengths move; the key bytes stay where they are in the
      // zone.
      QVTKeyItem* grown = zoneArray<QVTKeyItem>(context, size_t(keys->capacity) * 2 * n);
      memcpy(grown, items, size_t(keys->count) * n * sizeof(QVTKeyItem));
      return grown;
    };
    keys->items = grow(keys->items);
    if (keys->newItems) keys->newItems = grow(keys->newItems);
    // Doubled only after both arrays have grown, since each growth computes its size from the old
    // capacity.
    keys->capacity *= 2;
  }
  copyKey(context, key, keys->items + size_t(keys->count) * n);
  keys->count++;
  keys->lastTaken = 1;
}

// Must follow qvexecTakeReferencedKey for the same row. The new key goes to entry count - 1, so
// items and newItems stay parallel; clearing lastTaken makes a repeated call do nothing. A new
// NULL is stored as an item without a value.
void qvexecTakeNewKey(QVExecuteContext* context, QVReferencedKeys* keys, QVTRow* row) {
  if (!keys->lastTaken) return;
  const uint32_t n = keys->index->count;
  if (!keys->newItems) keys->newItems = zoneArray<QVTKeyItem>(context, size_t(keys->capacity) * n);
  copyKey(context, keyOf(row, keys->index->columns, n), keys->newItems + size_t(keys->count - 1) * n);
  keys->lastTaken = 0;
}

int32_t qvexecReferencedKeyCount(const QVReferencedKeys* keys) { return keys ? keys->count : 0; }

int qvexecCheckUniqueRows(QVExecuteContext* context, QVTTableHandle* referencing, int32_t foreignKey,
                          QVKeyIndex* referencingIndex, QVReferencedKeys* keys) {
  return noReferences(context, referencing, foreignKey, referencingIndex, keys);
}

// Does the same test as qvexecCheckUniqueRows: for changed keys, too, only the old values are
// sought, and newItems is not read.
int qvexecCheckUniqueRowsViaIndex(QVExecuteContext* context, QVTTableHandle* referencing, int32_t foreignKey,
                                  QVKeyIndex* referencingIndex, QVReferencedKeys* keys) {
  return noReferences(context, referencing, foreignKey, referencingIndex, keys);
}

int qvexecCheckReferencingKeys(QVExecuteContext* context, QVReferencedKeys* keys, int deleted) {
  return qvexecApplyReferentialRules(context, {keys}, deleted);
}

// Tests the collected keys at once or records them for later, as the constraint's modes decide.
// When recorded, 1 means that no violation has been found yet, not that there is none.
int qvexecNoActionForeignKey(QVExecuteContext* context, QVTTableHandle* referencing, int32_t foreignKey,
                             QVKeyIndex* referencingIndex, QVReferencedKeys* keys, int deleted,
                             int32_t initiallyDeferred, int32_t deferrable) {
  if (checkedNow(context, foreignKey, initiallyDeferred, deferrable))
    return deleted ? qvexecCheckUniqueRows(context, referencing, foreignKey, referencingIndex, keys)
                   : qvexecCheckUniqueRowsViaIndex(context, referencing, foreignKey, referencingIndex, keys);
  const QVExecServices* s = services();
  if (!context->connection || !s->qvconAddDeferredForeignKeyOnActionCheck) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "deferred constraint checks");
    return 0;
  }
  // The index and key list are passed as pointers, so they must live until qvexecRunDeferredAction
  // casts them back and reads them.
  s->qvconAddDeferredForeignKeyOnActionCheck(context->connection, context,
                                             deleted ? QVDeferredRemovedKeys : QVDeferredChangedKeys, referencing,
                                             foreignKey, referencingIndex, keys, nullptr);
  return 1;
}

// Null when no INDEXES row of this table serves the constraint.
QVKeyIndex* qvexecConstraintIndex(QVExecuteContext* context, int32_t tableKey, int32_t constraintKey) {
  return referencingIndexOf(context, tableKey, constraintKey);
}

bool qvexecKeyIsReferenced(QVExecuteContext* context, const IL2Atom* key) {
  if (!key) return false;
  QVTRow* row = qvcatRowByIntKey(context, qvcatTableId(context, QVBT_REFERENTIAL_CONSTRAINTS),
                                 il2SlotInt(key, IL2ConstraintSlotKey), kReferencedKeyIndex);
  if (row) qvtReleaseRow(row);
  // The row has been released by now; its pointer is compared with null and not read.
  return row != nullptr;
}

// Stops at the first referenced key. A table without a primary key falls through to its unique
// keys, since a null key counts as not referenced.
bool qvexecTableIsReferenced(QVExecuteContext* context, const IL2Atom* constraints) {
  if (qvexecKeyIsReferenced(context, il2Slot(constraints, IL2TableConstraintsSlotPrimaryKey))) return true;
  const IL2Atom* uniques = il2Slot(constraints, IL2TableConstraintsSlotUniqueKeys);
  for (int i = 0; i < il2ListCount(uniques); i++)
    if (qvexecKeyIsReferenced(context, il2ListItem(uniques, i))) return true;
  return false;
}

void qvsesIntegrityViolation(QVExecuteContext* context, int32_t number, int32_t constraintKey, QVTRow* row) {
  QVTRow* constraint = qvcatRowByKey(context, qvcatTableId(context, QVBT_CONSTRAINTS), constraintKey);
  // Without a catalogue row there is no name to give, so the condition is raised with its number
  // alone.
  if (!constraint) {
    qvsesExceptionCondition(context, number);
    return;
  }
  const std::string name = textColumn(constraint, kConstraintsName);
  qvtReleaseRow(constraint);
  QVTRow* tableConstraint =
      qvcatRowByIntKey(context, qvcatTableId(context, QVBT_TABLE_CONSTRAINTS), constraintKey, 0);
  std::string text;
  // A constraint without a TABLE_CONSTRAINTS row is described as a CHECK, and its text then starts
  // at the dot, without a table name.
  const char type = tableConstraint ? qviswRowLetter(tableConstraint, kTableConstraintType) : 'C';
  const int32_t tableKey = qvcatIntColumn(tableConstraint, kTableConstraintTable);
  if (tableConstraint) {
    QVTRow* table = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), tableKey);
    if (table) {
      text = textColumn(table, kTablesName);
      qvtReleaseRow(table);
    }
    qvtReleaseRow(tableConstraint);
  }
  // The finished text looks like T.C1(A > 0) for a CHECK and T.K1(A=1,B='x') for a key with a row.
  text += "." + name;
  if (type == 'C') {
    QVTRow* check = qvcatRowByIntKey(context, qvcatTableId(context, QVBT_CHECK_CONSTRAINTS), constraintKey, 0);
    const std::string clause = check ? textColumn(check, kCheckClause) : std::string();
    if (check) qvtReleaseRow(check);
    // The 2 stands for the brackets. A clause that does not fit is left out whole, leaving the
    // table and constraint names.
    if (text.size() + clause.size() + 2 < kViolationTextSize) text += "(" + clause + ")";
  } else {
    appendKeyColumns(context, &text, constraintKey, tableKey, row);
  }
  qvsesExceptionCondition2(context, number, text.c_str());
}

int qvexecRunDeferredCheck(QVExecuteContext* context, char kind, IL2Atom* constraint, void* indexList, QVTRow* row,
                           QVTableInterface* tableInterface, QVTableInterface* secondTableInterface) {
  // A row deleted since it was recorded has nothing left to satisfy. Without this test the primary
  // key check would find no row with its key and report a violation.
  if (row && qvtRowIsDeleted(row)) return 1;
  const int32_t key = il2SlotInt(constraint, IL2ConstraintSlotKey);
  auto* index = static_cast<QVKeyIndex*>(indexList);
  // The recorded kind is tested before the node's kind, because a key constraint node below goes
  // to the unique test, which lets NULLs pass.
  if (kind == QVDeferredPrimaryKey) return qvexecCheckReferencedRowExists(context, index, row, key);
  switch (il2Kind(constraint)) {
    case IL2KindKeyConstraint:
      return qvexecCheckRowIsUnique(context, index, row, key);
    case IL2KindCheckConstraint:
      return qvexecCheckConstraintRow(context, il2Slot(constraint, IL2CheckConstraintSlotCondition), row,
                                      tableInterface, key);
    // Foreign keys were recorded without an index; the second interface is the referenced table's.
    default:
      return qvexecCheckForeignKeyRow(context, constraint, secondTableInterface, row);
  }
}

// The untyped arguments must come in the order in which qvexecNoActionForeignKey recorded them:
// the referencing table, the foreign key, its index, then the key list. The casts check nothing,
// so a swapped pair would be read as the wrong type.
int qvexecRunDeferredAction(QVExecuteContext* context, int32_t kind, void* table, intptr_t constraintKey, void* first,
                            void* second) {
  auto* handle = static_cast<QVTTableHandle*>(table);
  auto* index = static_cast<QVKeyIndex*>(first);
  auto* keys = static_cast<QVReferencedKeys*>(second);
  const auto key = int32_t(constraintKey);
  return kind == QVDeferredRemovedKeys ? qvexecCheckUniqueRows(context, handle, key, index, keys)
                                       : qvexecCheckUniqueRowsViaIndex(context, handle, key, index, keys);
}
