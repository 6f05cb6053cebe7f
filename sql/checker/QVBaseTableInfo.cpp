/*
 * Builds, for one open database, a map from fixed slots to the ids of its catalogue tables,
 * together with an array of built-in definitions indexed by table id. The map comes first:
 * ROOT_ROOT leads to ROOT_TABLES, whose rows pair an id with a name, and the letter tests turn
 * each name into a slot. The handler then takes over the finished map and reads ROOT_TABLES a
 * second time to attach the definitions. A failure while the map is being built gives null, not a
 * partial map.
 */
#include "QVBaseTableInfo.h"

#include <algorithm>
#include <cstring>

#include "KSByteOrder.h"
#include "QVCatalogueSchema.h"
#include "QVCommonAlloc.h"
#include "QVPrint.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

// One test: the character at position (from 0) of the name; position -1
// always holds.
struct LetterTest {
  char letter;
  // A -1 entry catches whatever reaches it, so it must stand last among the entries of its letter.
  // GROUPS passes the test for S at position 5; with the -1 entry of G ahead of it, it would be
  // filed under QVBT_GROUP_MEMBERS.
  int8_t position;
  char character;
  int8_t slot;
};

// In the order they are tried within a letter.
constexpr LetterTest kTests[] = {
    {'A', -1, 0, QVBT_ASSERTIONS},
    {'C', 1, 'A', QVBT_CATALOGS},
    {'C', 1, 'L', QVBT_CLUSTER},
    {'C', 2, 'A', QVBT_CHARACTER_SETS},
    {'C', 2, 'N', QVBT_CONSTRAINTS},
    {'C', 3, 'L', QVBT_COLLATIONS},
    {'C', 6, 'T', QVBT_CHECK_TABLE_USAGE},
    {'C', 6, 'S', QVBT_COLUMNS},
    {'C', 7, 'P', QVBT_COLUMN_PRIVILEGES},
    {'C', 8, 'L', QVBT_CHECK_COLUMN_USAGE},
    {'C', 6, 'O', QVBT_CHECK_OBJECT_USAGE},
    {'C', 8, 'N', QVBT_CHECK_CONSTRAINTS},
    {'D', 1, 'A', QVBT_DATA_TYPE_DESCRIPTOR},
    {'D', 6, 'S', QVBT_DOMAINS},
    {'D', 6, '_', QVBT_DOMAIN_CONSTRAINTS},
    {'E', -1, 0, QVBT_EXECUTE_PRIVILEGES},
    {'G', 5, 'S', QVBT_GROUPS},
    {'G', -1, 0, QVBT_GROUP_MEMBERS},
    {'I', 5, 'E', QVBT_INDEXES},
    {'I', 5, '_', QVBT_INDEX_COLUMN_USAGE},
    {'K', -1, 0, QVBT_KEY_COLUMN_USAGE},
    {'P', 4, 'R', QVBT_PSM_ROUTINES},
    {'P', 4, 'P', QVBT_PSM_PARAMETERS},
    {'P', 4, 'U', QVBT_PSM_USAGE},
    {'P', 4, 'D', QVBT_PSM_DEPENDENCIES},
    {'P', 4, 'C', QVBT_PSM_COLUMNS},
    {'R', 1, 'E', QVBT_REFERENTIAL_CONSTRAINTS},
    {'R', 1, 'O', QVBT_ROW_PRIVILEGE_DEFAULTS},
    {'S', 1, 'C', QVBT_SCHEMATA},
    {'S', 1, 'Q', QVBT_SQL_OBJECTS},
    {'T', 1, 'E', QVBT_TEMPORARY_TABLES},
    {'T', 5, 'S', QVBT_TABLES},
    {'T', 7, 'A', QVBT_TABLE_CACHE_SETTINGS},
    {'T', 7, 'O', QVBT_TABLE_CONSTRAINTS},
    {'T', 7, 'S', QVBT_TRIGGERS},
    {'T', 7, 'E', QVBT_TRIGGERED_UPDATE_COLUMNS},
    {'T', 8, 'T', QVBT_TRIGGER_TABLE_USAGE},
    {'T', 8, 'C', QVBT_TRIGGER_COLUMN_USAGE},
    {'T', 8, 'O', QVBT_TRIGGER_OBJECT_USAGE},
    {'T', 2, 'A', QVBT_TRANSLATIONS},
    {'T', 6, 'P', QVBT_TABLE_PRIVILEGES},
    {'U', 2, 'A', QVBT_USAGE_PRIVILEGES},
    {'U', 2, 'E', QVBT_USERS},
    {'V', 4, 'S', QVBT_VIEWS},
    {'V', 5, 'T', QVBT_VIEW_TABLE_USAGE},
    {'V', 5, 'C', QVBT_VIEW_COLUMN_USAGE},
    {'V', 5, 'O', QVBT_VIEW_OBJECT_USAGE},
};

constexpr int32_t kMaxDefinitionId = 65535;

// The longest ROOT_TABLES name the scan copies for its log line.
constexpr uint32_t kNameBytes = 260;

// NULL and a value that is not 4 bytes both come back as QVBT_NONE. A stored value with the top
// bit set comes back negative, so callers have to test for both.
int32_t rootInt(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const uint8_t* value = qvtGetColumnValue(row, column, &length);
  return value && length == 4 ? int32_t(load_be32(value)) : QVBT_NONE;
}

// Whether the table has a first row; the row is not kept.
bool hasRow(QVTTableHandle* handle) {
  QVTScan scan{};
  QVTRow* row = qvtFirstRow(&scan, handle);
  if (!row) return false;
  qvtReleaseRow(row);
  return true;
}

}  // namespace

// Only the tested characters count, so different names can share a slot: whatever begins with A
// gives QVBT_ASSERTIONS. The match is case-sensitive, and "users" gives QVBT_UNKNOWN_LETTER.
int32_t qvcatBaseTableSlot(const char* name, uint32_t length) {
  if (!name || length == 0) return QVBT_UNKNOWN_LETTER;
  const char first = name[0];
  if (first == 'W' || first == 'L') return QVBT_IGNORED;
  // Filed under its own letter this name could never be found.
  if (length >= 4 && memcmp(name, "TV_I", 4) == 0) return QVBT_TV_INDEXES;
  bool known = false;
  // COLUMNS fails the tests at positions 1, 2 and 3 and the one for T at 6, then passes S at 6.
  // COLUMN_PRIVILEGES has _ at 6 and goes on to P at 7.
  for (const LetterTest& test : kTests) {
    if (test.letter != first) continue;
    known = true;
    if (test.position < 0) return test.slot;
    // The name need not end in a NUL, so a position at or past its length counts as a failed test
    // and is not read.
    if (uint32_t(test.position) < length && name[test.position] == test.character) return test.slot;
  }
  return known ? QVBT_NO_TEST : QVBT_UNKNOWN_LETTER;
}

// The first row of table 0 holds the id of ROOT_TABLES in column 2 and that of ROOT_COLUMNS in
// column 3. The caller owns the returned record.
QVBaseTableInfo* qvcatNewBaseTableInfo(QVTTransaction* transaction) {
  QVTTableHandle* root = qvtOpenTable(transaction, 0, 0);
  if (!root) return nullptr;
  QVTScan scan{};
  QVTRow* row = qvtFirstRow(&scan, root);
  if (!row) return nullptr;
  const int32_t tablesId = rootInt(row, 2);
  const int32_t columnsId = rootInt(row, 3);
  qvtReleaseRow(row);
  // QVBT_NONE is a positive number, so the test for negative ids does not catch it.
  if (tablesId < 0 || tablesId == QVBT_NONE || columnsId < 0 || columnsId == QVBT_NONE) return nullptr;
  QVTTableHandle* tables = qvtOpenTable(transaction, uint32_t(tablesId), 0);
  if (!tables) return nullptr;
  if (!hasRow(tables)) {
    qvprPrintf("ROOT_TABLES is empty!");
    return nullptr;
  }
  QVTTableHandle* columns = qvtOpenTable(transaction, uint32_t(columnsId), 0);
  if (!columns) return nullptr;
  if (!hasRow(columns)) {
    qvprPrintf("ROOT_COLUMNS is empty!");
    return nullptr;
  }
  auto* info = static_cast<QVBaseTableInfo*>(QVCommonCalloc(1, sizeof(QVBaseTableInfo), "QVBaseTableInfo"));
  if (!info) return nullptr;
  // The allocation is zeroed, so a slot without a listed name stays 0. This one starts as
  // QVBT_NONE instead, which tells an absent table from id 0.
  info->words[QVBT_TV_INDEXES] = QVBT_NONE;
  bool failed = false;
  int32_t highest = 0;
  scan = QVTScan{};
  for (row = qvtFirstRow(&scan, tables); row; row = qvtNextRow(&scan)) {
    const int32_t id = rootInt(row, 0);
    uint32_t length = 0;
    auto name = reinterpret_cast<const char*>(qvtGetColumnValue(row, 1, &length));
    if (id < 0 || id == QVBT_NONE)
      failed = true;  // NULL or damaged: no table has such an id
    else
      highest = std::max(highest, id);
    // A NULL name is passed with length 0 and gives QVBT_UNKNOWN_LETTER, so it is logged as an
    // empty name and fails the map.
    const int32_t slot = qvcatBaseTableSlot(name, name ? length : 0);
    if (slot >= 0) {
      // When two names fall in one slot, the later row wins. A QVBT_NONE id may be stored here,
      // but failed is then set and the record is freed below.
      info->words[slot] = id;
    } else if (slot == QVBT_UNKNOWN_LETTER) {
      char copy[kNameBytes];
      const uint32_t n = name ? std::min(length, kNameBytes - 1) : 0;
      if (n) memcpy(copy, name, n);
      copy[n] = 0;
      qvprPrintf("Unknown DEFINITION_SCHEMA table: %s", copy);
      failed = true;
    } else if (slot == QVBT_NO_TEST) {
      failed = true;
    }
    qvtReleaseRow(row);
  }
  if (failed) {
    QVCommonFree(info);
    return nullptr;
  }
  // These three words lie past the slots the letter tests can give, so the scan cannot overwrite
  // them.
  info->words[QVBT_ROOT_TABLES] = tablesId;
  info->words[QVBT_ROOT_COLUMNS] = columnsId;
  info->words[QVBT_HIGHEST_ID] = highest;
  return info;
}

QVBaseTableHandler* qvcatNewBaseTableHandler(QVTTransaction* transaction) {
  QVBaseTableInfo* info = qvcatNewBaseTableInfo(transaction);
  if (!info) return nullptr;
  auto* handler =
      static_cast<QVBaseTableHandler*>(QVCommonCalloc(1, sizeof(QVBaseTableHandler), "QVBaseTableHandler"));
  // Table ids are file numbers, small and dense; an id past the bound has
  // no definition rather than a huge map.
  const int32_t count = std::min(info->words[QVBT_HIGHEST_ID], kMaxDefinitionId) + 1;
  auto* definitions =
      handler ? static_cast<const QVCatalogueTable**>(QVCommonCalloc(size_t(count), sizeof(void*), "QVBaseTableHandler"))
              : nullptr;
  // definitions is also null when the handler itself could not be allocated, so one test covers
  // both failures.
  if (!definitions) {
    QVCommonFree(handler);
    QVCommonFree(info);
    return nullptr;
  }
  handler->info = info;
  handler->definitions = definitions;
  handler->definitionCount = count;
  // The definitions of the names ROOT_TABLES lists, so that the lookups
  // know which columns each built-in index holds.
  QVTTableHandle* tables = qvtOpenTable(transaction, uint32_t(info->words[QVBT_ROOT_TABLES]), 0);
  QVTScan scan{};
  // If ROOT_TABLES does not open this time, the handler is still returned, with a null definition
  // for each id.
  for (QVTRow* row = tables ? qvtFirstRow(&scan, tables) : nullptr; row; row = qvtNextRow(&scan)) {
    const int32_t id = rootInt(row, 0);
    uint32_t length = 0;
    auto name = reinterpret_cast<const char*>(qvtGetColumnValue(row, 1, &length));
    char copy[kNameBytes];
    // A NULL id reads as QVBT_NONE, which is far above the largest possible count, so the range
    // test drops it too. The strict length test leaves a byte for the NUL.
    if (name && id >= 0 && id < count && length < kNameBytes) {
      memcpy(copy, name, length);
      copy[length] = 0;
      definitions[id] = qvcatSchemaTableNamed(copy);
    }
    qvtReleaseRow(row);
  }
  return handler;
}

// The handler keeps ownership: the record must not be freed by the caller or used after the
// handler is freed.
QVBaseTableInfo* qvcatBaseTableInfo(const QVBaseTableHandler* handler) { return handler ? handler->info : nullptr; }

// Frees the array of definition pointers but not the definitions, which come from
// qvcatSchemaTableNamed and are not the handler's.
void qvcatFreeBaseTableHandler(QVBaseTableHandler* handler) {
  if (!handler) return;
  QVCommonFree(handler->info);
  QVCommonFree(handler->definitions);
  QVCommonFree(handler);
}

const QVCatalogueTable* qvcatTableDefinition(const QVBaseTableHandler* handler, int32_t tableId) {
  if (!handler || tableId < 0 || tableId >= handler->definitionCount) return nullptr;
  return handler->definitions[tableId];
}
