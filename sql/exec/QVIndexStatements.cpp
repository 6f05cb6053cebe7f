/*
 * Creates, drops, rebuilds and tunes indexes, keeping the catalogue rows in INDEXES and
 * INDEX_COLUMN_USAGE in step with the stored index of the table layer. The id of the INDEXES row
 * is the key that ties the two together, so creation writes the rows first and calls
 * qvtCreateIndex afterwards. Rebuilding goes the other way and reads the column numbers back from
 * the usage rows through columnNumbers. Where a table has no storage, the catalogue rows stand
 * alone until qvexecBuildTableIndexes is given an open handle.
 */
#include "QVIndexStatements.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVDefinitionRows.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVSessionErrors.h"
#include "QVTIdSet.h"
#include "QVTIncoreIndex.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTTransaction.h"

namespace {

// Stands for no key in the key columns, and in the storage column of TABLES for a table without
// storage of its own.
constexpr int32_t kNone = 0x7FFFFFFF;

// Column numbers of several catalogue tables, told apart by prefix, so values repeat: 4 is the
// type in INDEXES and the position in both usage tables. Column 0, read directly in buildStored,
// is the row's key.
enum : uint32_t {
  kIndexTable = 1,
  kIndexSchema = 2,
  kIndexName = 3,
  kIndexType = 4,
  kIndexCount = 5,
  kIndexColumns = 6,
  kIndexConstraint = 7,
  kIndexKind = 8,
  kIndexValue = 9,
  kUsageIndex = 1,
  kUsageTable = 2,
  kUsageColumn = 3,
  kUsagePosition = 4,
  kTableMode = 6,
  kTableStorage = 7,
  kColumnPosition = 1,
  kKeyColumn = 3,
  kKeyPosition = 4,
  kConstraintTable = 5,
};

// Words of the settings record the table layer keeps per index.
enum : int { kPrepareWord = 0, kMaximumWord = 1, kPercentWord = 2, kMinimumWord = 3, kSettingsWords = 4 };
// The record read by qvtIndexInfo is longer than the settings, but starts with the same four
// words, so it can be changed in place and handed back.
constexpr size_t kInfoWords = 11;
constexpr uint32_t kListBytes = 256;  // the INDEXES column list's room
// A CACHE number with this value leaves its settings word as it was.
constexpr int32_t kNotGiven = -1;

// Kind 2 comes from qvexecCreateIndex, and 0, 1 and 3 from qvexecCreateKeyIndex. The text is
// stored beside the number, and the later code decides by the number.
const char* kindText(int32_t kind) {
  switch (kind) {
    case 0: return "PRIMARY KEY";
    case 1: return "UNIQUE";
    case 2: return "EXPLICIT";
    default: return "FOREIGN KEY";
  }
}

int32_t slotOf(QVExecuteContext* context, int32_t slot) { return qvcatTableId(context, slot); }

void failed(QVExecuteContext* context) {
  qvsesExceptionCondition(context, context->transaction ? qvtErrorCode(context->transaction) : QVERR_NOT_AVAILABLE);
}

// The CACHE numbers onto the settings words.
void applyCache(QVExecuteContext* context, int32_t minimum, int32_t maximum, int32_t percent, uint32_t* words) {
  // Limits are compared when both are given: a minimum of 500 with a maximum of 100 is stored as
  // 100 and 500, with a completion condition and no failure.
  if (minimum != kNotGiven && maximum != kNotGiven && maximum < minimum) {
    qvsesCompletionCondition(context, QVERR_CACHE_LIMITS_EXCHANGED);
    std::swap(minimum, maximum);
  }
  // A percentage outside the range becomes 100, so 250 is stored as 100. The value -1 does not get
  // here, since it means not given.
  if (percent != kNotGiven && (percent < 0 || percent > 100)) {
    qvsesCompletionCondition(context, QVERR_CACHE_PERCENT_CUT);
    percent = 100;
  }
  // Words without a number keep what the caller put there: zero for a new index, the stored value
  // when an existing one is altered.
  if (minimum != kNotGiven) words[kMinimumWord] = uint32_t(minimum);
  if (maximum != kNotGiven) words[kMaximumWord] = uint32_t(maximum);
  if (percent != kNotGiven) words[kPercentWord] = uint32_t(percent);
}

// The table's preserve mode as the table layer takes it: 0 or 1.
uint32_t modeOf(QVTRow* table) {
  // A stored mode other than 1 counts as 0.
  const int32_t mode = qvcatIntColumn(table, kTableMode);
  return mode == 1 ? 1u : 0u;
}

// The index row's columns 0 to 5 and 7 to 9 and its usage rows; key and
// numbers given. False after a failed insert.
bool writeIndexRows(QVExecuteContext* context, QVTRow* index, int32_t tableKey, int32_t schemaKey, const char* name,
                    int32_t kind, int32_t constraint, int32_t value, const std::vector<int32_t>& columnKeys,
                    const std::vector<uint32_t>& numbers) {
  // The row already has its id before any column is set, which lets the generated name and the
  // usage rows refer to it.
  const int32_t key = int32_t(qvtRowId(index));
  char generated[16];
  // An index without a name is called after its key: 42 gives _I0000000042. Ten digits hold the
  // largest key, so the text fits the buffer.
  snprintf(generated, sizeof generated, "_I%010" PRId32, key);
  // columnKeys is read with the same subscripts further down, so both vectors must have the same
  // length and order.
  const uint32_t count = uint32_t(numbers.size());
  // The chain stops at the first column that cannot be set, and the steps below are then skipped
  // through ok.
  bool ok = qvexecSetIntColumn(index, kIndexTable, tableKey) && qvexecSetIntColumn(index, kIndexSchema, schemaKey) &&
            qvexecSetTextColumn(index, kIndexName, name && *name ? name : generated) &&
            qvexecSetTextColumn(index, kIndexType, kindText(kind)) && qvexecSetIntColumn(index, kIndexCount, int32_t(count)) &&
            qvexecSetIntColumn(index, kIndexConstraint, constraint) && qvexecSetIntColumn(index, kIndexKind, kind) &&
            qvexecSetIntColumn(index, kIndexValue, value);
  // 256 bytes take 64 column numbers of four bytes. An index with 65 columns leaves this column
  // unset, and its usage rows alone describe it.
  if (ok && count * 4 <= kListBytes) {
    std::vector<uint8_t> bytes(count * 4);
    // Stored in big-endian order, whatever the byte order of the machine.
    for (uint32_t i = 0; i < count; i++) store_be32(bytes.data() + 4 * i, numbers[i]);
    ok = qvtSetColumnValue(index, kIndexColumns, bytes.data(), count * 4);
  }
  ok = ok && qvtEndRowUpdate(index);
  // One usage row per column, with positions counted from 1: the first column of the index gets
  // position 1 even if it is the table's fifth.
  for (uint32_t i = 0; ok && i < count; i++) {
    QVTRow* usage = qvexecNewCatalogueRow(context, QVBT_INDEX_COLUMN_USAGE);
    ok = usage && qvexecSetIntColumn(usage, kUsageIndex, key) && qvexecSetIntColumn(usage, kUsageTable, tableKey) &&
         qvexecSetIntColumn(usage, kUsageColumn, columnKeys[i]) && qvexecSetIntColumn(usage, kUsagePosition, int32_t(i + 1)) &&
         qvtEndRowUpdate(usage);
    // Released after a failed write as well, before the loop condition ends the loop.
    if (usage) qvtReleaseRow(usage);
  }
  return ok;
}

// The column numbers of an index from its usage rows (position order).
std::vector<uint32_t> columnNumbers(QVExecuteContext* context, int32_t indexKey, int32_t tableKey) {
  QVTRowSet* rows = qvcatRowsByTwoIntKeys(context, slotOf(context, QVBT_INDEX_COLUMN_USAGE), indexKey, tableKey, 1);
  const int32_t n = rows ? qvtrsCount(rows) : 0;
  // Entries start at -2, the same value a missing column gives below, where ordinal -1 less 1 is
  // -2. A gap in the positions therefore looks like an unknown column.
  std::vector<uint32_t> numbers(size_t(n), uint32_t(-2));
  const int32_t columns = slotOf(context, QVBT_COLUMNS);
  for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
    QVTRow* usage = qvtrsCurrent(rows);
    const int32_t position = qvcatIntColumn(usage, kUsagePosition);
    QVTRow* column = qvcatRowByKey(context, columns, qvcatIntColumn(usage, kUsageColumn));
    const int32_t ordinal = column ? qvcatIntColumn(column, kColumnPosition) : -1;
    if (column) qvtReleaseRow(column);
    // Rows are placed by their position, so the order of the set does not matter, and a position
    // outside 1 to n is ignored to stay inside the vector. Ordinals count from 1 and the table
    // layer from 0: ordinal 3 becomes 2.
    if (position >= 1 && position <= n) numbers[size_t(position - 1)] = uint32_t(ordinal - 1);
  }
  if (rows) qvtrsRelease(rows);
  return numbers;
}

// Primary key and unique indexes get a check kind of 1 and 2; explicit and foreign key indexes get
// 0.
uint32_t checkKindOf(int32_t kind) { return kind == 0 ? 1u : kind == 1 ? 2u : 0u; }

// The stored index of an INDEXES row built (again) over the open table.
bool buildStored(QVExecuteContext* context, QVTTableHandle* handle, QVTRow* index, uint32_t mode) {
  // The handle must be open on the table the index row belongs to; the row itself is just read.
  const int32_t key = qvcatIntColumn(index, 0);
  const int32_t kind = qvcatIntColumn(index, kIndexKind);
  // Taken from the usage rows and not from the list column of INDEXES, which is unset for an index
  // with more than 64 columns.
  std::vector<uint32_t> numbers = columnNumbers(context, key, qvcatIntColumn(index, kIndexTable));
  const int32_t result = qvtCreateIndex(handle, uint32_t(key), uint32_t(numbers.size()), numbers.data(), uint32_t(kind),
                                        0, mode, checkKindOf(kind), nullptr, nullptr, nullptr);
  if (result == 1) return true;
  // The exception is raised here, so a caller that gets false has nothing to add for this step.
  failed(context);
  return false;
}

}  // namespace

int qvexecCreateIndex(QVExecuteContext* context, IL2Atom* statement) {
  if (context->session && qvecServices()->qvsesReleaseDescrCache) qvecServices()->qvsesReleaseDescrCache(context->session);
  IL2Atom* table = il2Slot(statement, IL2CreateIndexSlotTable);
  IL2Atom* list = il2Slot(statement, IL2CreateIndexSlotColumns);
  const int32_t tableKey = il2SlotInt(table, IL2TableSlotKey);
  QVTRow* tableRow = qvcatRowByKey(context, slotOf(context, QVBT_TABLES), tableKey);
  if (!tableRow) return 0;
  // Column 2 of TABLES is the schema, which the index takes over from its table.
  const int32_t schemaKey = qvcatIntColumn(tableRow, 2);
  const uint32_t mode = modeOf(tableRow);
  qvtReleaseRow(tableRow);
  // Filled in step, one entry each per listed column, as writeIndexRows requires.
  std::vector<int32_t> keys;
  std::vector<uint32_t> numbers;
  for (int i = 0; i < il2ListCount(list); i++) {
    IL2Atom* column = il2ListItem(list, i);
    keys.push_back(il2SlotInt(column, IL2ColumnSlotKey));
    // The atom counts positions from 1, the table layer from 0.
    numbers.push_back(uint32_t(il2SlotInt(column, IL2ColumnSlotPosition) - 1));
  }
  QVTRow* index = qvexecNewCatalogueRow(context, QVBT_INDEXES);
  if (!index) return 0;
  const int32_t indexKey = int32_t(qvtRowId(index));
  IL2Atom* name = il2Slot(statement, IL2CreateSlotName);
  // Without a name atom the generated name is used. The 2 is the explicit kind, and the two kNone
  // say that the index belongs to no constraint and refers to no table.
  const bool written = writeIndexRows(context, index, tableKey, schemaKey,
                                      name ? il2SlotStringText(name, IL2ObjectNameSlotName) : nullptr, 2, kNone, kNone,
                                      keys, numbers);
  // Released before the result is looked at, so the failing path needs no release of its own.
  qvtReleaseRow(index);
  if (!written) return 0;
  QVTTableHandle* handle = qvcatOpenTableForUpdate(context, il2SlotInt(table, IL2TableSlotStorageId));
  if (!handle) return 0;
  // Zeroed first, so a CACHE number that was not given reaches the table layer as 0.
  uint32_t settings[kSettingsWords] = {};
  applyCache(context, il2SlotInt(statement, IL2CreateIndexSlotCache), il2SlotInt(statement, IL2CreateIndexSlotCache + 1),
             il2SlotInt(statement, IL2CreateIndexSlotCache + 2), settings);
  // Built under the id of the row just written, which is how later statements find it again.
  const int32_t result = qvtCreateIndex(handle, uint32_t(indexKey), uint32_t(numbers.size()), numbers.data(), 2, 0,
                                        mode, 0, nullptr, nullptr, settings);
  if (result != 1) {
    failed(context);
    return 0;
  }
  return 1;
}

// Makes the index behind a key constraint, with the columns taken from KEY_COLUMN_USAGE. The
// fourth parameter is not used, and without a handle just the catalogue rows are written.
int qvexecCreateKeyIndex(QVExecuteContext* context, int32_t constraintKey, char letter, int32_t, int32_t schemaKey,
                         int32_t tableKey, QVTTableHandle* handle, IL2Atom* cache, QVTIdSet* ids) {
  QVTRowSet* parts = qvcatRowsByIntKey(context, slotOf(context, QVBT_KEY_COLUMN_USAGE), constraintKey, 0);
  const int32_t count = parts ? qvtrsCount(parts) : 0;
  // Both vectors have their full length from the start, because the parts are placed by position
  // and may come in any order.
  std::vector<int32_t> keys(size_t(count), kNone);
  std::vector<uint32_t> numbers(size_t(count), uint32_t(-2));
  const int32_t columns = slotOf(context, QVBT_COLUMNS);
  for (bool more = parts && qvtrsFirst(parts); more; more = qvtrsNext(parts)) {
    QVTRow* part = qvtrsCurrent(parts);
    const int32_t position = qvcatIntColumn(part, kKeyPosition);
    const int32_t columnKey = qvcatIntColumn(part, kKeyColumn);
    QVTRow* column = qvcatRowByKey(context, columns, columnKey);
    const int32_t ordinal = column ? qvcatIntColumn(column, kColumnPosition) : -1;
    if (column) qvtReleaseRow(column);
    // Comes after the column row is released, so skipping an entry leaks nothing.
    if (position < 1 || position > count) continue;
    keys[size_t(position - 1)] = columnKey;
    numbers[size_t(position - 1)] = uint32_t(ordinal - 1);
  }
  if (parts) qvtrsRelease(parts);
  // Letters other than P and U are taken as a foreign key.
  const int32_t kind = letter == 'P' ? 0 : letter == 'U' ? 1 : 3;
  int32_t value = kNone;
  if (kind == 3) {
    // The referenced table is found in two steps: the referential row names the constraint
    // referred to in its column 2, and that constraint's row names its table. The result goes into
    // the value column of the index.
    QVTRow* referential = qvcatRowByIntKey(context, slotOf(context, QVBT_REFERENTIAL_CONSTRAINTS), constraintKey, 0);
    QVTRow* referenced = referential ? qvcatRowByIntKey(context, slotOf(context, QVBT_TABLE_CONSTRAINTS),
                                                        qvcatIntColumn(referential, 2), 0)
                                     : nullptr;
    value = qvcatIntColumn(referenced, kConstraintTable);
    if (referential) qvtReleaseRow(referential);
    if (referenced) qvtReleaseRow(referenced);
  }
  QVTRow* index = qvexecNewCatalogueRow(context, QVBT_INDEXES);
  if (!index) return 0;
  const int32_t indexKey = int32_t(qvtRowId(index));
  // The null name makes writeIndexRows generate one from the key.
  const bool written = writeIndexRows(context, index, tableKey, schemaKey, nullptr, kind, constraintKey, value, keys, numbers);
  qvtReleaseRow(index);
  if (!written) return 0;
  // A temporary table has no storage of its own: each session's instance
  // builds the index when it is made (qvexecBuildTableIndexes).
  if (!handle) return 1;
  QVTRow* table = qvcatRowByKey(context, slotOf(context, QVBT_TABLES), tableKey);
  const uint32_t mode = modeOf(table);
  if (table) qvtReleaseRow(table);
  uint32_t settings[kSettingsWords] = {};
  // Slots 2, 3 and 4 of the cache atom are minimum, maximum and percentage; without the atom the
  // settings stay zero.
  if (cache) applyCache(context, il2SlotInt(cache, 2), il2SlotInt(cache, 3), il2SlotInt(cache, 4), settings);
  // When ids is given and has received rows, the function returns 1 although the build did not
  // succeed. A caller that passes ids must therefore look at its count as well as at the result.
  const int32_t result = qvtCreateIndex(handle, uint32_t(indexKey), uint32_t(count), numbers.data(), uint32_t(kind), 0,
                                        mode, checkKindOf(kind), ids, nullptr, settings);
  // Clashing rows in ids are the caller's to report.
  if (result != 1 && !(ids && qvtIdSetCount(ids) > 0)) {
    failed(context);
    return 0;
  }
  return 1;
}

// Removes an index in the order usage rows, stored index, INDEXES row. A failing step returns 0
// and leaves the later ones undone.
int qvexecDropIndexByKey(QVExecuteContext* context, int32_t indexKey, int dropStored) {
  QVTTableHandle* indexes = qvcatOpenTableForUpdate(context, slotOf(context, QVBT_INDEXES));
  // Fetched through the handle opened for update, since this row is marked deleted at the end.
  QVTRow* index = indexes ? qvtFetchRow(indexes, uint32_t(indexKey)) : nullptr;
  if (!index) return 0;
  const int32_t tableKey = qvcatIntColumn(index, kIndexTable);
  if (!qvexecDeleteCatalogueRows(context, QVBT_INDEX_COLUMN_USAGE, indexKey, 1)) {
    qvtReleaseRow(index);
    return 0;
  }
  QVTRow* table = qvcatRowByKey(context, slotOf(context, QVBT_TABLES), tableKey);
  if (!table) {
    qvtReleaseRow(index);
    return 0;
  }
  const int32_t storage = qvcatIntColumn(table, kTableStorage);
  qvtReleaseRow(table);
  // With dropStored 0 just the catalogue rows go; a table without storage has nothing to drop here
  // either way.
  if (dropStored && storage != kNone) {
    QVTTableHandle* handle = qvcatOpenTableForUpdate(context, storage);
    if (!handle || !qvtDropIndex(handle, uint32_t(indexKey))) {
      // The exception is raised here when the drop fails, and not when the table could not be
      // opened.
      if (handle) failed(context);
      qvtReleaseRow(index);
      return 0;
    }
  }
  const bool ok = qvtMarkRowDeleted(index);
  qvtReleaseRow(index);
  return ok ? 1 : 0;
}

int qvexecDropIndex(QVExecuteContext* context, IL2Atom* statement) {
  return qvexecDropIndexByKey(context, il2SlotInt(statement, IL2StatementSlotKey), 1);
}

namespace {

// The open table of an index and its stored settings; null without them.
QVTTableHandle* indexTable(QVExecuteContext* context, int32_t indexKey, uint32_t* info) {
  if (indexKey == kNone) return nullptr;
  QVTRow* index = qvcatRowByKey(context, slotOf(context, QVBT_INDEXES), indexKey);
  if (!index) return nullptr;
  QVTRow* table = qvcatRowByKey(context, slotOf(context, QVBT_TABLES), qvcatIntColumn(index, kIndexTable));
  qvtReleaseRow(index);
  if (!table) return nullptr;
  const int32_t storage = qvcatIntColumn(table, kTableStorage);
  qvtReleaseRow(table);
  QVTTableHandle* handle = storage == kNone ? nullptr : qvcatOpenTableForUpdate(context, storage);
  // Loads the current record so that callers can change a few words and hand the rest back
  // unchanged. The size is passed in bytes.
  if (handle) qvtIndexInfo(handle, uint32_t(indexKey), info, kInfoWords * sizeof(uint32_t));
  return handle;
}

}  // namespace

int qvexecSetIndexCache(QVExecuteContext* context, IL2Atom* statement) {
  uint32_t info[kInfoWords] = {};
  const int32_t key = il2SlotInt(statement, 1);
  QVTTableHandle* handle = indexTable(context, key, info);
  if (!handle) return 0;
  // Works on the stored values: with just a maximum of 200 given, the maximum word becomes 200 and
  // the minimum and percentage go back as they were read.
  applyCache(context, il2SlotInt(statement, 2), il2SlotInt(statement, 3), il2SlotInt(statement, 4), info);
  qvtSetIndexCacheParameters(handle, uint32_t(key), info);
  return 1;
}

int qvexecSetPrepareIndex(QVExecuteContext* context, IL2Atom* statement) {
  uint32_t info[kInfoWords] = {};
  const int32_t key = il2SlotInt(statement, 1);
  QVTTableHandle* handle = indexTable(context, key, info);
  if (!handle) return 0;
  // Changes this one word; the cache limits are written back as indexTable read them.
  info[kPrepareWord] = uint32_t(il2SlotInt(statement, 2));
  qvtSetIndexCacheParameters(handle, uint32_t(key), info);
  return 1;
}

int qvexecSetIndexPreserve(QVExecuteContext* context, IL2Atom* statement) {
  const int32_t tableKey = il2SlotInt(statement, 1);
  const int32_t mode = il2SlotInt(statement, 2);
  QVTRowSet* indexes = qvcatRowsByIntKey(context, slotOf(context, QVBT_INDEXES), tableKey, 1);
  QVTTableHandle* tables = qvcatOpenTableForUpdate(context, slotOf(context, QVBT_TABLES));
  QVTRow* table = tables ? qvtFetchRow(tables, uint32_t(tableKey)) : nullptr;
  if (!table) {
    if (indexes) qvtrsRelease(indexes);
    return 0;
  }
  // Read while the row is still held, since it is released before the storage is opened.
  const int32_t storage = qvcatIntColumn(table, kTableStorage);
  const bool written = qvtBeginRowUpdate(table) && qvexecSetIntColumn(table, kTableMode, mode) && qvtEndRowUpdate(table);
  qvtReleaseRow(table);
  if (!written) {
    if (indexes) qvtrsRelease(indexes);
    return 0;
  }
  // Without a row set there is nothing to build again, and the new mode is already stored.
  if (!indexes) return 1;
  // A table without storage is finished at this point: its mode is recorded, and its indexes get
  // it when they are built.
  QVTTableHandle* handle = storage == kNone ? nullptr : qvcatOpenTableForUpdate(context, storage);
  // The mode is an argument of qvtCreateIndex, so the stored indexes are dropped together and
  // built anew to take it on.
  if (!handle || !qvtDropAllIndexes(handle)) {
    qvtrsRelease(indexes);
    if (handle) failed(context);
    return handle ? 0 : 1;
  }
  // The mode comes from the statement, as the table row is already released, and is mapped to 0 or
  // 1 as modeOf does. The loop ends at the first index that cannot be built.
  for (bool more = qvtrsFirst(indexes); more; more = qvtrsNext(indexes))
    if (!buildStored(context, handle, qvtrsCurrent(indexes), mode == 1 ? 1u : 0u)) break;
  qvtrsRelease(indexes);
  return 1;
}

namespace {

// Shared by the two functions below, which differ in whether a stored index is dropped first.
int rebuild(QVExecuteContext* context, int32_t indexKey, bool dropFirst) {
  QVTRow* index = qvcatRowByKey(context, slotOf(context, QVBT_INDEXES), indexKey);
  if (!index) return 0;
  QVTRow* table = qvcatRowByKey(context, slotOf(context, QVBT_TABLES), qvcatIntColumn(index, kIndexTable));
  const int32_t storage = qvcatIntColumn(table, kTableStorage);
  const uint32_t mode = modeOf(table);
  if (table) qvtReleaseRow(table);
  QVTTableHandle* handle = storage == kNone ? nullptr : qvcatOpenTableForUpdate(context, storage);
  // The order matters: the old index must be gone before one with the same key is created, and a
  // failed drop prevents the build.
  bool ok = handle && (!dropFirst || qvtDropIndex(handle, uint32_t(indexKey))) &&
            buildStored(context, handle, index, mode);
  // buildStored raises its own exception, so one is added here just when none is recorded yet, as
  // after a failed drop.
  if (!ok && handle && context->exceptionCount == 0) failed(context);
  qvtReleaseRow(index);
  return ok ? 1 : 0;
}

}  // namespace

int qvexecRebuildIndex(QVExecuteContext* context, int32_t indexKey) { return rebuild(context, indexKey, true); }

// For an index that has its catalogue rows but no stored form yet, so nothing is dropped.
int qvexecBuildStoredIndex(QVExecuteContext* context, int32_t indexKey) { return rebuild(context, indexKey, false); }

// Builds all indexes of a table into the handle the caller opened, which may be a session's
// instance of a temporary table and so need not match the storage recorded in TABLES.
int qvexecBuildTableIndexes(QVExecuteContext* context, int32_t tableKey, QVTTableHandle* handle) {
  QVTRow* table = qvcatRowByKey(context, slotOf(context, QVBT_TABLES), tableKey);
  if (!table) return 0;
  const uint32_t mode = modeOf(table);
  qvtReleaseRow(table);
  QVTRowSet* indexes = qvcatRowsByIntKey(context, slotOf(context, QVBT_INDEXES), tableKey, 1);
  bool ok = true;
  // Stops at the first failure, for which buildStored has already raised the exception; indexes
  // built before it are not dropped here.
  for (bool more = indexes && qvtrsFirst(indexes); more && ok; more = qvtrsNext(indexes))
    if (!qvtRowIsDeleted(qvtrsCurrent(indexes))) ok = buildStored(context, handle, qvtrsCurrent(indexes), mode);
  if (indexes) qvtrsRelease(indexes);
  return ok ? 1 : 0;
}
