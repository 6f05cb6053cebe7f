/*
 * Finds, reads and inserts catalogue rows for a statement, working in the transaction its context
 * carries. A slot gives a table id, openTable turns the id into a handle, and a lookup then
 * fetches by row id, goes through selectByKey or scans the whole table. Selection carries the
 * outcome back as one row or a row set. Inserts fill a new row column by column and end the update
 * last. The seam functions offer the same reading to the collation and translation managers, with
 * the row handed out last kept per thread.
 */
#include "QVCatalogueAccess.h"

#include <cstring>

#include "KSByteOrder.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueSchema.h"
#include "QVCollations.h"
#include "QVExecuteContext.h"
#include "QVPrint.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTIncoreIndex.h"
#include "QVTRowSet.h"
#include "QVTSelectViaIndex.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTranslations.h"

namespace {

// Room for the description qvtIndexInfo fills (11 words); only whether the
// index exists is read.
constexpr size_t QVCAT_INDEX_INFO_BYTES = 44;

const QVBaseTableHandler* handlerOf(QVExecuteContext* context) {
  return static_cast<const QVBaseTableHandler*>(context->baseTableHandler);
}

// A negative id is not passed on, since the cast would turn it into a huge table number; it is
// reported like a table that fails to open.
QVTTableHandle* openTable(QVExecuteContext* context, int32_t tableId, int write) {
  QVTTransaction* transaction = context->transaction;
  if (!transaction) {
    qvsesExceptionCondition(context, QVTErrorTableNotOpened);
    return nullptr;
  }
  QVTTableHandle* handle = tableId < 0 ? nullptr : qvtOpenTable(transaction, uint32_t(tableId), write);
  if (!handle) {
    const int32_t code = qvtErrorCode(transaction);
    // The transaction's own error code is preferred; when that is 0, QVTErrorTableNotOpened takes
    // its place.
    qvsesExceptionCondition(context, code ? code : int32_t(QVTErrorTableNotOpened));
  }
  return handle;
}

// What a keyed lookup collects: the first row only, or every row in a set.
struct Selection {
  bool firstOnly;
  // Carries a reference that passes to whoever receives the row, who must release it.
  QVTRow* first = nullptr;
  // Stays null until a row matches, which is how the lookups come to answer null instead of an
  // empty set.
  QVTRowSet* set = nullptr;
};

// Keeps a matching row of a scan (the first ends it) and gives back the
// others. True when the scan is done.
bool take(Selection* selection, QVTTableHandle* handle, QVTRow* row, bool matches) {
  // For firstOnly the scan's reference moves into the selection, so the row is not released. In
  // the other case the row is released even after it was added, which relies on the set holding
  // its own reference.
  if (matches && selection->firstOnly) {
    selection->first = row;
    return true;
  }
  if (matches) {
    if (!selection->set) selection->set = qvtrsNew(handle);
    qvtrsAddRow(selection->set, row);
  }
  qvtReleaseRow(row);
  return false;
}

// Every keyed lookup of the catalogue: the rows of the table whose
// index-n key stands in the relation code to the key parts (the first
// parts equal, the code on the last), in the transaction's view. Through
// the table's built-in index when it has one; a database made without its
// catalogue indexes is scanned by the index's columns instead (the order is
// then the row ids').
void selectByKey(QVExecuteContext* context, QVTTableHandle* handle, int32_t tableId, int index, uint32_t code,
                 uint32_t partCount, const QVTKeyItem* parts, Selection* selection) {
  const QVCatalogueTable* table = qvcatTableDefinition(handlerOf(context), tableId);
  // The definition is needed even when the stored index exists, because it bounds the number of
  // key parts. A table without one, or a key with too many parts, is logged and leaves the
  // selection empty, which the caller sees as no match.
  if (!table || index < 0 || index >= QVCAT_MAX_INDEXES || partCount == 0 ||
      int(partCount) > table->indexes[index].count) {
    qvprPrintf("Catalogue table %d has no index %d of %u parts", tableId, index, partCount);
    return;
  }
  const uint32_t indexId = uint32_t(qvcatCatalogIndexId(tableId, index));
  uint8_t description[QVCAT_INDEX_INFO_BYTES];
  // Used purely as a test of existence: it decides between the stored index and the scan below.
  if (qvtIndexInfo(handle, indexId, description, sizeof description)) {
    if (selection->firstOnly && code == QVTEqual) {
      // The fetched row is the transaction's; the caller's reference is ours to give.
      selection->first = qvtFetchViaIndex(handle, indexId, partCount, parts);
      if (selection->first) qvtRetainRow(selection->first);
      return;
    }
    QVTRowSet* set = qvtSelectViaIndex(handle, code, indexId, partCount, parts, nullptr);
    // An empty set becomes null here, so that the index path and the scan path give the same
    // answer for no match.
    if (set && qvtrsCount(set) == 0) {
      qvtrsRelease(set);
      set = nullptr;
    }
    if (selection->firstOnly) {
      selection->first = set && qvtrsFirst(set) ? qvtrsCurrent(set) : nullptr;
      // Retained before the set is released, so that the row outlives the set.
      if (selection->first) qvtRetainRow(selection->first);
      if (set) qvtrsRelease(set);
    } else {
      selection->set = set;
    }
    return;
  }
  uint32_t columns[QVCAT_MAX_INDEX_COLUMNS];
  // Only the leading columns of the index are compared: with one part on a two-column index, the
  // second column may hold anything. partCount was checked against the index's column count above.
  for (uint32_t i = 0; i < partCount; i++) columns[i] = uint32_t(table->indexes[index].columns[i]);
  QVTScan scan{};
  for (QVTRow* row = qvtFirstRow(&scan, handle); row; row = qvtNextRow(&scan)) {
    if (take(selection, handle, row, qvtCompareRow(row, code, partCount, columns, parts, nullptr))) return;
  }
}

// Null stands both for no match and for a table that did not open; the failed open is the one that
// adds an exception condition.
QVTRow* firstByKey(QVExecuteContext* context, int32_t tableId, int index, uint32_t partCount,
                   const QVTKeyItem* parts, int write = 0) {
  QVTTableHandle* handle = openTable(context, tableId, write);
  if (!handle) return nullptr;
  Selection selection{true};
  selectByKey(context, handle, tableId, index, QVTEqual, partCount, parts, &selection);
  return selection.first;
}

QVTRowSet* allByKey(QVExecuteContext* context, int32_t tableId, int index, uint32_t code, uint32_t partCount,
                    const QVTKeyItem* parts) {
  QVTTableHandle* handle = openTable(context, tableId, 0);
  if (!handle) return nullptr;
  Selection selection{false};
  selectByKey(context, handle, tableId, index, code, partCount, parts, &selection);
  return selection.set;
}

// A 32-bit key part and its big-endian bytes.
struct IntPart {
  uint8_t bytes[4];
  // Big-endian whatever the machine: 258 becomes the bytes 0, 0, 1, 2.
  explicit IntPart(int32_t value) { store_be32(bytes, uint32_t(value)); }
  // The item points into this object, so the IntPart must outlive the lookup. That is why the
  // callers keep it in a named local and do not build it inside the parts array.
  QVTKeyItem item() const { return {bytes, 4}; }
};

// A null name becomes a null part of length 0. Otherwise the item points at the caller's
// characters and leaves the NUL out of the length.
QVTKeyItem namePart(const char* name) { return {name, name ? uint32_t(strlen(name)) : 0}; }

// A NULL column equals no name. name itself must not be null, since strlen reads it; the callers
// test it beforehand.
bool nameEquals(QVTRow* row, uint32_t column, const char* name) {
  uint32_t length = 0;
  auto value = reinterpret_cast<const char*>(qvtGetColumnValue(row, column, &length));
  return value && qvcolmCompareNamesN(value, length, name, strlen(name)) == 0;
}

// Full scan for rows whose 32-bit column holds value.
void scanColumn(QVTTableHandle* handle, uint32_t column, int32_t value, Selection* selection) {
  QVTScan scan{};
  for (QVTRow* row = qvtFirstRow(&scan, handle); row; row = qvtNextRow(&scan)) {
    // NULL columns read as QVCAT_NONE, so a search for QVCAT_NONE finds the rows where the column
    // is NULL or not 4 bytes wide.
    if (take(selection, handle, row, qvcatIntColumn(row, column) == value)) return;
  }
}

bool setInt(QVTRow* row, uint32_t column, int32_t value) {
  IntPart part(value);
  return qvtSetColumnValue(row, column, part.bytes, 4);
}

// A new row of an opened catalogue table keyed by its own row id, with the
// name in column nameColumn; the caller writes the rest and ends the row.
QVTRow* newNamedRow(QVExecuteContext* context, int32_t tableId, uint32_t nameColumn, const char* name,
                    int32_t* error) {
  // Cleared first, so that after a null result 0 means the name was refused and
  // QVCAT_ERR_NO_UPGRADE means the row could not be made.
  if (error) *error = 0;
  // The limit is inclusive: a name of exactly QVCAT_NAME_WIDTH bytes is accepted.
  if (!name || strlen(name) > QVCAT_NAME_WIDTH) {
    qvsesSemanticError(context, QVERR_NAME_TOO_LONG, name ? name : "");
    return nullptr;
  }
  // Opened directly and not through openTable, so a failure is reported in the out error and no
  // exception condition is added here.
  QVTTableHandle* handle = context->transaction ? qvtOpenTable(context->transaction, uint32_t(tableId), 1) : nullptr;
  QVTRow* row = handle ? qvtInsertRow(handle) : nullptr;
  if (!row) {
    if (error) *error = QVCAT_ERR_NO_UPGRADE;
    return nullptr;
  }
  // With its row id in column 0, the row can later be fetched straight by key, as qvcatRowByKey
  // does.
  setInt(row, 0, int32_t(qvtRowId(row)));
  qvtSetColumnValue(row, nameColumn, name, uint32_t(strlen(name)));
  return row;
}

// ---- The seams of the collation and translation managers ----

// The row each scan handed out last: the managers never release rows, so
// the scan gives back the previous row when it moves on (both managers read
// every row to the end).
thread_local QVTRow* tSeamRow = nullptr;

int32_t seamCollationsId(QVExecuteContext* context) { return qvcatTableId(context, QVBT_COLLATIONS); }
int32_t seamTranslationsId(QVExecuteContext* context) { return qvcatTableId(context, QVBT_TRANSLATIONS); }

QVTTable* seamOpen(QVExecuteContext* context, int32_t tableId) {
  // The managers see the handle only as a QVTTable; seamStep casts it back.
  return reinterpret_cast<QVTTable*>(qvcatOpenTableForRead(context, tableId));
}

// Rebuilds the table layer's scan from the two fields the manager keeps, moves one row on and
// saves the new position. The row handed out before is released only after the next one is read,
// so a manager may use a row until its next step. With one remembered row per thread, two such
// scans must not be interleaved on a thread.
const QVTRow* seamStep(QVCatalogueScan* scan, bool first) {
  QVTScan tableScan{reinterpret_cast<QVTTableHandle*>(scan->table), scan->nextRowId};
  QVTRow* row = first ? qvtFirstRow(&tableScan, tableScan.handle) : qvtNextRow(&tableScan);
  scan->nextRowId = tableScan.nextRowId;
  if (!first && tSeamRow) qvtReleaseRow(tSeamRow);
  tSeamRow = row;
  return row;
}

// Has to run before seamNext, which takes the table and the position from the scan record.
const QVTRow* seamFirst(QVCatalogueScan* scan, QVTTable* table) {
  scan->table = table;
  tSeamRow = nullptr;
  return seamStep(scan, true);
}
const QVTRow* seamNext(QVCatalogueScan* scan) { return seamStep(scan, false); }
const void* seamValue(const QVTRow* row, int32_t column) {
  return qvtColumnValue(const_cast<QVTRow*>(row), uint32_t(column));
}
uint32_t seamLength(const QVTRow* row, int32_t column) {
  return qvtColumnLength(const_cast<QVTRow*>(row), uint32_t(column));
}
int32_t seamInt(const QVTRow* row, int32_t column) {
  return qvcatIntColumn(const_cast<QVTRow*>(row), uint32_t(column));
}

}  // namespace

const QVBaseTableInfo* qvcatInfo(QVExecuteContext* context) {
  return static_cast<const QVBaseTableInfo*>(context->baseTableInfo);
}

int32_t qvcatTableId(QVExecuteContext* context, int32_t slot) {
  const QVBaseTableInfo* info = qvcatInfo(context);
  // A slot that ROOT_TABLES had no name for also gives 0, except QVBT_TV_INDEXES, which gives
  // 0x7FFFFFFF.
  return info && slot >= 0 && slot < QVBT_WORDS ? info->words[slot] : 0;
}

QVTTableHandle* qvcatOpenTableForRead(QVExecuteContext* context, int32_t tableId) {
  return openTable(context, tableId, 0);
}

QVTTableHandle* qvcatOpenTableForUpdate(QVExecuteContext* context, int32_t tableId) {
  return openTable(context, tableId, 1);
}

int32_t qvcatIntColumn(QVTRow* row, uint32_t column) {
  // Accepting a null row lets a caller pass on a lookup's result untested, as qvcatInsertSchemaRow
  // does with the owner.
  if (!row) return QVCAT_NONE;
  uint32_t length = 0;
  const uint8_t* value = qvtGetColumnValue(row, column, &length);
  return value && length == 4 ? int32_t(load_be32(value)) : QVCAT_NONE;
}

QVTRow* qvcatRowByName(QVExecuteContext* context, int32_t tableId, const char* name, int update) {
  QVTTableHandle* handle = openTable(context, tableId, update ? 1 : 0);
  if (!handle || !name) return nullptr;
  QVTScan scan{};
  for (QVTRow* row = qvtFirstRow(&scan, handle); row; row = qvtNextRow(&scan)) {
    // The match leaves with the scan's reference, which becomes the caller's; the rows passed over
    // are released.
    if (nameEquals(row, 1, name)) return row;
    qvtReleaseRow(row);
  }
  return nullptr;
}

// The table's index 0 must have at least two columns, or selectByKey logs the mismatch and nothing
// is found.
QVTRow* qvcatRowByKeyAndName(QVExecuteContext* context, int32_t tableId, int32_t key, const char* name) {
  IntPart first(key);
  const QVTKeyItem parts[2] = {first.item(), namePart(name)};
  return firstByKey(context, tableId, 0, 2, parts);
}

QVTRow* qvcatRowByKey(QVExecuteContext* context, int32_t tableId, int32_t key) {
  QVTTableHandle* handle = openTable(context, tableId, 0);
  // QVCAT_NONE is refused so that a NULL column can be passed straight in as a key and simply
  // finds nothing.
  if (!handle || key < 0 || key == QVCAT_NONE) return nullptr;
  return qvtFetchRow(handle, uint32_t(key));
}

QVTRow* qvcatRowByIntKey(QVExecuteContext* context, int32_t tableId, int32_t key, int index) {
  IntPart first(key);
  const QVTKeyItem parts[1] = {first.item()};
  return firstByKey(context, tableId, index, 1, parts);
}

// The order of the keys matters: key1 is compared with the index's first column and key2 with its
// second.
QVTRow* qvcatRowByTwoIntKeys(QVExecuteContext* context, int32_t tableId, int32_t key1, int32_t key2, int index) {
  IntPart first(key1), second(key2);
  const QVTKeyItem parts[2] = {first.item(), second.item()};
  return firstByKey(context, tableId, index, 2, parts);
}

// The key may cover just the start of the index: with entries (7,1), (7,2) and (8,1), key 7
// collects the first two.
QVTRowSet* qvcatRowsByIntKey(QVExecuteContext* context, int32_t tableId, int32_t key, int index) {
  IntPart first(key);
  const QVTKeyItem parts[1] = {first.item()};
  return allByKey(context, tableId, index, QVTEqual, 1, parts);
}

QVTRowSet* qvcatRowsByTwoIntKeys(QVExecuteContext* context, int32_t tableId, int32_t key1, int32_t key2,
                                 int index) {
  IntPart first(key1), second(key2);
  const QVTKeyItem parts[2] = {first.item(), second.item()};
  return allByKey(context, tableId, index, QVTEqual, 2, parts);
}

QVTRow* qvcatRowByColumnValue(QVExecuteContext* context, int32_t tableId, uint32_t column, int32_t value) {
  // Column 0 holds the row's own id, so a direct fetch replaces the scan.
  if (column == 0) return qvcatRowByKey(context, tableId, value);
  QVTTableHandle* handle = openTable(context, tableId, 0);
  if (!handle) return nullptr;
  Selection selection{true};
  scanColumn(handle, column, value, &selection);
  return selection.first;
}

QVTRowSet* qvcatRowsByColumnValue(QVExecuteContext* context, int32_t tableId, uint32_t column, int32_t value) {
  QVTTableHandle* handle = openTable(context, tableId, 0);
  if (!handle) return nullptr;
  Selection selection{false};
  scanColumn(handle, column, value, &selection);
  return selection.set;
}

QVTRowSet* qvcatRowsByKeyAndName(QVExecuteContext* context, int32_t key, const char* name) {
  QVTRowSet* byTable = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_TABLE_CONSTRAINTS), key, 1);
  if (!byTable || !name) {
    if (byTable) qvtrsRelease(byTable);
    return nullptr;
  }
  // Constraint names live in CONSTRAINTS: keep the rows whose constraint
  // (column 3) is named so.
  QVTRowSet* named = nullptr;
  const int32_t constraints = qvcatTableId(context, QVBT_CONSTRAINTS);
  // Joins each row to its constraint through column 3. A NULL there gives QVCAT_NONE, for which
  // qvcatRowByKey finds nothing, so the row is left out.
  for (bool more = qvtrsFirst(byTable); more; more = qvtrsNext(byTable)) {
    QVTRow* row = qvtrsCurrent(byTable);
    QVTRow* constraint = qvcatRowByKey(context, constraints, qvcatIntColumn(row, 3));
    // This column 3 belongs to CONSTRAINTS and holds the name, unlike column 3 of the
    // TABLE_CONSTRAINTS row, which holds the constraint's id.
    if (constraint && nameEquals(constraint, 3, name)) {
      if (!named) named = qvtrsNew(qvtRowTable(row));
      qvtrsAddRow(named, row);
    }
    // Only the constraint row was fetched for this turn; the current row still belongs to byTable
    // and goes with it below.
    if (constraint) qvtReleaseRow(constraint);
  }
  qvtrsRelease(byTable);
  return named;
}

int32_t qvcatRootTableId(QVExecuteContext* context, const char* name) {
  // A null name gives QVCAT_NONE without opening anything, so it adds no exception condition.
  QVTTableHandle* handle = name ? openTable(context, qvcatTableId(context, QVBT_ROOT_TABLES), 0) : nullptr;
  if (!handle) return QVCAT_NONE;
  QVTScan scan{};
  for (QVTRow* row = qvtFirstRow(&scan, handle); row; row = qvtNextRow(&scan)) {
    const bool found = nameEquals(row, 1, name);
    // Read before the row is released, since the row may not be touched afterwards.
    const int32_t id = qvcatIntColumn(row, 0);
    qvtReleaseRow(row);
    if (found) return id;
  }
  return QVCAT_NONE;
}

char* qvcatRootTableName(QVExecuteContext* context, int32_t tableId, char* buffer) {
  QVTTableHandle* handle = openTable(context, qvcatTableId(context, QVBT_ROOT_TABLES), 0);
  if (!handle) return nullptr;
  QVTScan scan{};
  for (QVTRow* row = qvtFirstRow(&scan, handle); row; row = qvtNextRow(&scan)) {
    if (qvcatIntColumn(row, 0) != tableId) {
      qvtReleaseRow(row);
      continue;
    }
    uint32_t length = 0;
    const uint8_t* name = qvtGetColumnValue(row, 1, &length);
    // A listed name longer than any table name is a damaged row.
    const bool fits = name && length < QVCAT_ROOT_NAME_SIZE;
    if (fits) {
      memcpy(buffer, name, length);
      buffer[length] = 0;
    }
    qvtReleaseRow(row);
    // The first row with the id settles the answer: if its name is NULL or too long, the search
    // ends with null.
    return fits ? buffer : nullptr;
  }
  return nullptr;
}

QVTRow* qvcatInsertUserRow(QVExecuteContext* context, const char* name, int32_t* error) {
  QVTRow* row = newNamedRow(context, qvcatTableId(context, QVBT_USERS), 1, name, error);
  // Key and name are all that is written, so the update ends here. The row stays retained for the
  // caller.
  if (row) qvtEndRowUpdate(row);
  return row;
}

QVTRow* qvcatInsertSchemaRow(QVExecuteContext* context, const char* name, int32_t* error) {
  // Owned by the user of the same name, when there is one.
  QVTRow* user = name ? qvcatRowByName(context, qvcatTableId(context, QVBT_USERS), name, 0) : nullptr;
  // Without such a user this is QVCAT_NONE, and 0x7FFFFFFF is then stored as the owner in column
  // 1.
  const int32_t owner = qvcatIntColumn(user, 0);
  if (user) qvtReleaseRow(user);
  QVTRow* row = newNamedRow(context, qvcatTableId(context, QVBT_SCHEMATA), 3, name, error);
  if (!row) return nullptr;
  setInt(row, 1, owner);
  setInt(row, 2, context->catalogKey);
  setInt(row, 4, context->characterSetKey);
  setInt(row, 5, 0);
  // Ends the update only after the remaining columns are set, which newNamedRow leaves to its
  // caller.
  qvtEndRowUpdate(row);
  return row;
}

void qvcatInstallSeams() {
  // Static, so that the pointer given to qvcolmSetCatalogue stays valid after the function
  // returns.
  static const QVCollationCatalogue kRows = {seamCollationsId, seamOpen, seamFirst, seamNext,
                                             seamValue,        seamLength, seamInt};
  qvcolmSetCatalogue(&kRows);
  // Translations are read with the same row functions; only the function that gives the table id
  // differs.
  QVTranslationCatalogue translations{seamTranslationsId, kRows};
  qvtrnmSetCatalogue(&translations);
}
