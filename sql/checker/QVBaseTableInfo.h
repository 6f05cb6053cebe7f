// The map of definition-schema tables of one open database: which table id
// holds the catalogs, the users, the tables, ... (QVBaseTableInfo), found
// once, when the server opens the database, by reading ROOT_ROOT and the
// names ROOT_TABLES lists.
//
// A name is filed by letter tests: its first letter chooses a list of
// (position, character) tests tried in order, and the first that holds
// names the slot (qvcatBaseTableSlot). Names beginning with W, and with L,
// are ignored; "TV_I..." is tested first among the T names, since a test
// under its real first letter is the only one that can find it. A name
// whose first letter is unknown is logged and fails the map; one whose
// letter is known but that passes no test fails it silently. The scan
// always reads every row, so every unknown name is logged.
//
// Life: qvcatNewBaseTableHandler builds the map inside a transaction; the
// record is then read-only and shared by every session of the database,
// without a lock, until qvcatFreeBaseTableHandler. The handler also keeps,
// for each listed table id, the built-in definition of the same name
// (QVCatalogueSchema.h), from which the lookups know the columns of its
// indexes.
#pragma once

#include <cstdint>

struct QVTTransaction;
struct QVCatalogueTable;

enum QVBaseTableSlot : int32_t {
  QVBT_CLUSTER = 0,
  QVBT_CATALOGS = 1,
  QVBT_USERS = 2,
  QVBT_SCHEMATA = 3,
  QVBT_TABLES = 4,
  QVBT_DATA_TYPE_DESCRIPTOR = 5,
  QVBT_DOMAINS = 6,
  QVBT_DOMAIN_CONSTRAINTS = 7,
  QVBT_VIEWS = 8,
  QVBT_COLUMNS = 9,
  QVBT_VIEW_TABLE_USAGE = 10,
  QVBT_VIEW_COLUMN_USAGE = 11,
  QVBT_VIEW_OBJECT_USAGE = 12,
  QVBT_CONSTRAINTS = 13,
  QVBT_TABLE_CONSTRAINTS = 14,
  QVBT_KEY_COLUMN_USAGE = 15,
  QVBT_REFERENTIAL_CONSTRAINTS = 16,
  QVBT_CHECK_CONSTRAINTS = 17,
  QVBT_CHECK_TABLE_USAGE = 18,
  QVBT_CHECK_COLUMN_USAGE = 19,
  QVBT_CHECK_OBJECT_USAGE = 20,
  QVBT_ASSERTIONS = 21,
  QVBT_TABLE_PRIVILEGES = 22,
  QVBT_COLUMN_PRIVILEGES = 23,
  QVBT_USAGE_PRIVILEGES = 24,
  QVBT_CHARACTER_SETS = 25,
  QVBT_COLLATIONS = 26,
  QVBT_TRANSLATIONS = 27,
  QVBT_SQL_OBJECTS = 28,
  QVBT_INDEXES = 29,
  QVBT_INDEX_COLUMN_USAGE = 30,
  QVBT_TEMPORARY_TABLES = 31,
  QVBT_TABLE_CACHE_SETTINGS = 32,
  QVBT_GROUPS = 33,
  QVBT_GROUP_MEMBERS = 34,
  QVBT_ROW_PRIVILEGE_DEFAULTS = 35,
  QVBT_PSM_ROUTINES = 36,
  QVBT_PSM_PARAMETERS = 37,
  QVBT_PSM_USAGE = 38,
  QVBT_PSM_DEPENDENCIES = 39,
  QVBT_PSM_COLUMNS = 40,
  QVBT_EXECUTE_PRIVILEGES = 41,
  QVBT_TV_INDEXES = 42,
  QVBT_TRIGGERS = 43,
  QVBT_TRIGGERED_UPDATE_COLUMNS = 44,
  QVBT_TRIGGER_TABLE_USAGE = 45,
  QVBT_TRIGGER_COLUMN_USAGE = 46,
  QVBT_TRIGGER_OBJECT_USAGE = 47,
  QVBT_ROOT_TABLES = 48,
  QVBT_ROOT_COLUMNS = 49,
  QVBT_HIGHEST_ID = 50,
  QVBT_WORDS = 51,
};

constexpr int32_t QVBT_NONE = 0x7FFFFFFF;

// What the letter tests make of a name: a slot, or one of these.
enum : int32_t {
  QVBT_IGNORED = -1,         // W and L names
  QVBT_UNKNOWN_LETTER = -2,  // logged, fails the map
  QVBT_NO_TEST = -3,         // known letter, no test held: fails the map
};

struct QVBaseTableInfo {
  int32_t words[QVBT_WORDS];
  int32_t operator[](QVBaseTableSlot slot) const { return words[slot]; }
};

struct QVBaseTableHandler {
  QVBaseTableInfo* info;
  // Built-in definitions by table id (0 .. definitionCount - 1); null for an
  // id without one.
  const QVCatalogueTable** definitions;
  int32_t definitionCount;
};

// The slot a ROOT_TABLES name is filed under, or QVBT_IGNORED,
// QVBT_UNKNOWN_LETTER, QVBT_NO_TEST. length: the name's bytes.
int32_t qvcatBaseTableSlot(const char* name, uint32_t length);

// Null, after logging why when there is a reason to log, when the root
// tables cannot be read or a name fails the letter tests.
QVBaseTableInfo* qvcatNewBaseTableInfo(QVTTransaction* transaction);
QVBaseTableHandler* qvcatNewBaseTableHandler(QVTTransaction* transaction);
QVBaseTableInfo* qvcatBaseTableInfo(const QVBaseTableHandler* handler);
void qvcatFreeBaseTableHandler(QVBaseTableHandler* handler);  // null is ignored
// The built-in definition of a table id, or null.
const QVCatalogueTable* qvcatTableDefinition(const QVBaseTableHandler* handler, int32_t tableId);
