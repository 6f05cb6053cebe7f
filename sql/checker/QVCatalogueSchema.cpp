// The catalogue tables. Column numbers are what the readers and writers of
// the catalogue use (column 0 the row's own key, 0x7FFFFFFF in a key column
// meaning none); names are ours.
#include "QVCatalogueSchema.h"

#include <cstdio>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVExecuteContext.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCollations.h"

namespace {

// Width 4 only fills the struct for this type: the text generator prints a width for CHAR and
// VARCHAR alone, so the column appears as a bare PRIMARY_KEY.
constexpr QVCatalogueColumn Key(const char* n) { return {n, QVCAT_PRIMARY_KEY, 4}; }
constexpr QVCatalogueColumn Int(const char* n) { return {n, QVCAT_INT, 4}; }
// Helpers such as this one tie each kind of text column to one shared width, here 256, so changing
// the constant changes every column built with it and the generated schema text with them.
constexpr QVCatalogueColumn Name(const char* n) { return {n, QVCAT_VARCHAR, QVCAT_NAME_WIDTH}; }
// At 1048576 bytes this is the width for packed trees and SQL texts. No index below is built on
// such a column.
constexpr QVCatalogueColumn Text(const char* n) { return {n, QVCAT_VARCHAR, QVCAT_TEXT_WIDTH}; }
// Meant for short kind texts. A value longer than 32 bytes does not fit the declared width, so
// check the length before adding a new kind word.
constexpr QVCatalogueColumn Word(const char* n) { return {n, QVCAT_VARCHAR, QVCAT_WORD_WIDTH}; }

// The place of an entry in these arrays is its column number. The index lists in kTables and the
// readers' own constants use those numbers, so inserting or moving an entry changes the meaning of
// both without a compile error; append instead, or change them together.
constexpr QVCatalogueColumn kCatalogs[] = {Key("CATALOG_PK"), Name("CATALOG_NAME")};
// Column 4 is the key column that start-up adds to a USERS table of four.
constexpr QVCatalogueColumn kUsers[] = {Key("USER_PK"), Name("USER_NAME"), Name("PASSWORD"),
                                        Int("DEFAULT_SCHEMA_PK"), Key("USER_GROUP_PK")};
// SCHEMA_NAME is column 3 and CATALOG_PK column 2, which is why index 0 is On(2, 3): a schema name
// is looked up within its catalogue. On(1) finds the schemata of an owner.
constexpr QVCatalogueColumn kSchemata[] = {Key("SCHEMA_PK"),   Int("SCHEMA_OWNER_PK"),
                                           Int("CATALOG_PK"),  Name("SCHEMA_NAME"),
                                           Int("DEFAULT_CHARACTER_SET_PK"), Int("SCHEMA_FLAGS")};
// TABLE_PK and STORAGE_TABLE_ID are separate numbers; the second index, On(7), leads from a
// storage table id back to its catalogue row.
constexpr QVCatalogueColumn kTablesColumns[] = {Key("TABLE_PK"),   Int("CATALOG_PK"),      Int("SCHEMA_PK"),
                                         Name("TABLE_NAME"), Word("TABLE_TYPE"),     Int("COLUMN_COUNT"),
                                         Int("INDEX_MODE"),  Int("STORAGE_TABLE_ID"), Int("ON_COMMIT"),
                                         Word("PSEUDO_KIND")};
// One object can have several descriptors, told apart by OBJECT_PART, so index 0 is On(1, 2). The
// second index, On(0), serves readers that hold only the descriptor's own key, as
// qvcatDataTypeDescriptorRow does.
constexpr QVCatalogueColumn kDataTypeDescriptor[] = {
    Key("DTD_PK"),         Int("OBJECT_PK"),          Int("OBJECT_PART"),        Name("DATA_TYPE"),
    Int("TYPE_CODE"),      Int("CHARACTER_LENGTH"),   Int("OCTET_LENGTH"),       Int("CHARACTER_SET_PK"),
    Int("COLLATION_PK"),   Int("NUMERIC_PRECISION"),  Int("NUMERIC_RADIX"),      Int("NUMERIC_SCALE"),
    Int("DATETIME_PRECISION"), Int("INTERVAL_START"), Int("INTERVAL_END"),       Int("INTERVAL_PRECISION")};
// Column 4 holds the default as a packed tree and column 8 a default in text form.
// qvcatColumnDefault reads the tree when a column has no default of its own.
constexpr QVCatalogueColumn kDomains[] = {Key("DOMAIN_PK"),     Int("CATALOG_PK"),   Int("SCHEMA_PK"),
                                          Name("DOMAIN_NAME"),  Text("DEFAULT_TREE"), Word("IS_NULLABLE"),
                                          Int("DTD_PK"),        Int("DOMAIN_FLAGS"), Text("DOMAIN_DEFAULT")};
// The row joins a domain to a constraint: On(3) selects by CONSTRAINT_PK and On(4) by DOMAIN_PK,
// so either side can find the other.
constexpr QVCatalogueColumn kDomainConstraints[] = {Key("DOMAIN_CONSTRAINT_PK"), Int("CATALOG_PK"),
                                                    Int("SCHEMA_PK"),           Int("CONSTRAINT_PK"),
                                                    Int("DOMAIN_PK"),           Word("IS_DEFERRABLE"),
                                                    Word("INITIALLY_DEFERRED")};
// A view has its own key as well as a TABLE_PK. The only index is on TABLE_PK, so a reader holding
// a table key reaches the view row directly.
constexpr QVCatalogueColumn kViews[] = {Key("VIEW_PK"),        Int("TABLE_PK"),        Int("VIEW_FLAGS"),
                                        Word("CHECK_OPTION"),  Word("IS_UPDATABLE"),   Text("VIEW_DEFINITION"),
                                        Text("VIEW_TREE")};
// On(2, 3) finds a column by table and name, and its leading part serves a selection by table
// alone. On(4) finds the columns that use a domain. Column 5 is the packed default that
// qvcatColumnDefault unpacks.
constexpr QVCatalogueColumn kColumns[] = {Key("COLUMN_PK"),    Int("ORDINAL_POSITION"), Int("TABLE_PK"),
                                          Name("COLUMN_NAME"), Int("DOMAIN_PK"),        Text("DEFAULT_TREE"),
                                          Word("IS_NULLABLE"), Int("DTD_PK"),           Text("COLUMN_DEFAULT")};
constexpr QVCatalogueColumn kViewTableUsage[] = {Key("USAGE_PK"), Int("VIEW_PK"), Int("TABLE_PK")};
// The indexes run both ways: On(3) from a column to the views using it, On(1) from a view to the
// columns it uses.
constexpr QVCatalogueColumn kViewColumnUsage[] = {Key("USAGE_PK"), Int("VIEW_PK"), Int("TABLE_PK"),
                                                  Int("COLUMN_PK")};
constexpr QVCatalogueColumn kConstraints[] = {Key("CONSTRAINT_PK"), Int("CATALOG_PK"), Int("SCHEMA_PK"),
                                              Name("CONSTRAINT_NAME"), Word("CONSTRAINT_OWNER")};
// CONSTRAINT_PK in column 3 is a key into another table and differs from the row's own key in
// column 0. Index 0 selects by the former, the second index by TABLE_PK.
constexpr QVCatalogueColumn kTableConstraints[] = {Key("TABLE_CONSTRAINT_PK"), Int("CATALOG_PK"),
                                                   Int("SCHEMA_PK"),          Int("CONSTRAINT_PK"),
                                                   Word("CONSTRAINT_TYPE"),   Int("TABLE_PK"),
                                                   Word("IS_DEFERRABLE"),     Word("INITIALLY_DEFERRED")};
// ORDINAL_POSITION keeps the order of a key's columns. It is in neither index, so a reader cannot
// count on an index scan to deliver the columns in key order.
constexpr QVCatalogueColumn kKeyColumnUsage[] = {Key("USAGE_PK"), Int("CONSTRAINT_PK"), Int("TABLE_PK"),
                                                 Int("COLUMN_PK"), Int("ORDINAL_POSITION")};
// Two constraint keys meet here: On(1) finds the row of the referencing constraint, On(2) the rows
// that refer to a given unique constraint.
constexpr QVCatalogueColumn kReferentialConstraints[] = {Key("REFERENTIAL_PK"), Int("CONSTRAINT_PK"),
                                                         Int("UNIQUE_CONSTRAINT_PK"), Word("MATCH_OPTION"),
                                                         Word("UPDATE_RULE"), Word("DELETE_RULE")};
constexpr QVCatalogueColumn kCheckConstraints[] = {Key("CHECK_PK"), Int("CONSTRAINT_PK"), Text("CHECK_TREE"),
                                                   Text("CHECK_CLAUSE")};
constexpr QVCatalogueColumn kCheckTableUsage[] = {Key("USAGE_PK"), Int("CONSTRAINT_PK"), Int("TABLE_PK")};
constexpr QVCatalogueColumn kCheckColumnUsage[] = {Key("USAGE_PK"), Int("CONSTRAINT_PK"), Int("TABLE_PK"),
                                                   Int("COLUMN_PK")};
constexpr QVCatalogueColumn kAssertions[] = {Key("ASSERTION_PK"), Int("CATALOG_PK"), Int("SCHEMA_PK"),
                                             Int("CONSTRAINT_PK"), Word("IS_DEFERRABLE"),
                                             Word("INITIALLY_DEFERRED")};
// On(2, 5) is grantee, then table, so the privileges of one user on one table are a single
// selection, and those of one user a selection on the leading part.
constexpr QVCatalogueColumn kTablePrivileges[] = {Key("PRIVILEGE_PK"), Int("GRANTOR_PK"), Int("GRANTEE_PK"),
                                                  Int("CATALOG_PK"),   Int("SCHEMA_PK"),  Int("TABLE_PK"),
                                                  Word("PRIVILEGE_TYPE"), Word("IS_GRANTABLE")};
// COLUMN_PK takes position 6, which moves the privilege type to 7 and the grantable word to 8. In
// TABLE_PRIVILEGES the same two are at 6 and 7, so readers cannot share column numbers for them.
constexpr QVCatalogueColumn kColumnPrivileges[] = {Key("PRIVILEGE_PK"), Int("GRANTOR_PK"), Int("GRANTEE_PK"),
                                                   Int("CATALOG_PK"),   Int("SCHEMA_PK"),  Int("TABLE_PK"),
                                                   Int("COLUMN_PK"),    Word("PRIVILEGE_TYPE"),
                                                   Word("IS_GRANTABLE")};
// OBJECT_PK is read together with OBJECT_TYPE. Neither index contains the type, so a selection
// through them does not filter by it.
constexpr QVCatalogueColumn kUsagePrivileges[] = {Key("PRIVILEGE_PK"), Int("GRANTOR_PK"), Int("GRANTEE_PK"),
                                                  Int("CATALOG_PK"),   Int("SCHEMA_PK"),  Int("OBJECT_PK"),
                                                  Word("OBJECT_TYPE"), Word("IS_GRANTABLE")};
constexpr QVCatalogueColumn kExecutePrivileges[] = {Key("PRIVILEGE_PK"), Int("GRANTOR_PK"), Int("GRANTEE_PK"),
                                                    Int("CATALOG_PK"),   Int("SCHEMA_PK"),  Int("ROUTINE_PK"),
                                                    Word("IS_GRANTABLE")};
// DEFAULT_COLLATION_PK at position 6 is what the data-type code falls back on when a character
// type names no collation of its own.
constexpr QVCatalogueColumn kCharacterSets[] = {Key("CHARACTER_SET_PK"), Int("CATALOG_PK"), Int("SCHEMA_PK"),
                                                Name("CHARACTER_SET_NAME"), Name("FORM_OF_USE"),
                                                Int("NUMBER_OF_CHARACTERS"), Int("DEFAULT_COLLATION_PK")};
constexpr QVCatalogueColumn kCollations[] = {Key("COLLATION_PK"),    Int("CATALOG_PK"),     Int("SCHEMA_PK"),
                                             Name("COLLATION_NAME"), Int("CHARACTER_SET_PK"), Word("PAD_ATTRIBUTE"),
                                             Word("COLLATION_TYPE"), Name("EXTERNAL_NAME"), Int("TRANSLATION_PK"),
                                             Int("SOURCE_COLLATION_PK")};
constexpr QVCatalogueColumn kTranslations[] = {Key("TRANSLATION_PK"),   Int("CATALOG_PK"),
                                               Int("SCHEMA_PK"),        Name("TRANSLATION_NAME"),
                                               Int("SOURCE_CHARACTER_SET_PK"), Int("TARGET_CHARACTER_SET_PK"),
                                               Word("TRANSLATION_TYPE"), Name("EXTERNAL_NAME"),
                                               Int("SOURCE_TRANSLATION_PK")};
// TABLE_PK stands at position 1, before SCHEMA_PK, unlike in the catalogue-first tables. The
// second index, On(1), is the one qvcatIndexColumnLists uses to collect a table's indexes.
constexpr QVCatalogueColumn kIndexes[] = {Key("INDEX_PK"),    Int("TABLE_PK"),      Int("SCHEMA_PK"),
                                          Name("INDEX_NAME"), Word("INDEX_TYPE"),   Int("COLUMN_COUNT"),
                                          Name("COLUMN_LIST"), Int("CONSTRAINT_PK"), Int("INDEX_KIND"),
                                          Int("REFERENCED_VALUE")};
// ORDINAL_POSITION counts from 1, and qvcatIndexColumnLists subtracts 1 to get an array slot. It
// selects through index 1, On(1, 2), which needs both the index key and the table key.
constexpr QVCatalogueColumn kIndexColumnUsage[] = {Key("USAGE_PK"), Int("INDEX_PK"), Int("TABLE_PK"),
                                                   Int("COLUMN_PK"), Int("ORDINAL_POSITION")};
// Index 0 is on SESSION_VALUE, so the rows of one session are selected together; there is no index
// on TABLE_PK.
constexpr QVCatalogueColumn kTemporaryTables[] = {Key("TEMPORARY_PK"), Int("SESSION_VALUE"), Int("TABLE_PK"),
                                                  Int("STORAGE_TABLE_ID"), Int("TABLE_CLASS")};
constexpr QVCatalogueColumn kTableCacheSettings[] = {Key("SETTINGS_PK"), Int("CATALOG_PK"),  Int("SCHEMA_PK"),
                                                     Int("TABLE_PK"),    Int("LOWER_LIMIT"), Int("UPPER_LIMIT"),
                                                     Int("PERCENT"),     Word("PERSISTENT"), Word("PRELOAD")};
constexpr QVCatalogueColumn kGroups[] = {Key("GROUP_PK"), Name("GROUP_NAME")};
// On(1, 2) answers whether a user is in a group and lists a group's members; On(2) lists the
// groups of a user.
constexpr QVCatalogueColumn kGroupMembers[] = {Key("MEMBER_PK"), Int("GROUP_PK"), Int("USER_PK")};
// Column 0 is the user's key here, not the row's own.
constexpr QVCatalogueColumn kRowPrivilegeDefaults[] = {Int("USER_PK"), Int("TABLE_PK"), Int("ACTIONS")};
// Specific name and routine name are indexed apart: On(2, 3) for the first, On(2, 4) for the
// second, and On(2, 4, 8) adds ROUTINE_TYPE to the routine name. This fills all three index places
// of the table.
constexpr QVCatalogueColumn kRoutines[] = {Key("ROUTINE_PK"),       Int("CATALOG_PK"),      Int("SCHEMA_PK"),
                                           Name("SPECIFIC_NAME"),   Name("ROUTINE_NAME"),   Int("PARAMETER_COUNT"),
                                           Text("ROUTINE_DEFINITION"), Text("ROUTINE_TREE"), Word("ROUTINE_TYPE"),
                                           Int("RESULT_DTD_PK")};
// DTD_PK is at position 4, the place where qvcatDataTypeOfRow looks for a descriptor key.
constexpr QVCatalogueColumn kParameters[] = {Key("PARAMETER_PK"),   Int("ROUTINE_PK"), Word("PARAMETER_MODE"),
                                             Name("PARAMETER_NAME"), Int("DTD_PK"),    Int("ORDINAL_POSITION")};
constexpr QVCatalogueColumn kTvIndexes[] = {Key("INDEX_PK"),        Int("CATALOG_PK"),   Int("SCHEMA_PK"),
                                            Name("INDEX_NAME"),     Int("TABLE_PK"),     Int("TYPE_COLUMN_PK"),
                                            Int("COLUMN_PK"),       Int("IMMEDIATE"),    Text("OPTIONS"),
                                            Int("METHOD"),          Text("TYPE_TEXT"),   Int("VERSION"),
                                            Int("RESERVED"),        Int("COLLATION_PK")};
// Condition and action are each kept twice, as text (columns 7 and 8) and as packed tree (16 and
// 17), so a writer that changes one form must change the other. The second index, On(5), selects
// the triggers of a table.
constexpr QVCatalogueColumn kTriggers[] = {
    Key("TRIGGER_PK"),       Int("CATALOG_PK"),        Int("SCHEMA_PK"),        Name("TRIGGER_NAME"),
    Word("EVENT"),           Int("TABLE_PK"),          Int("ACTION_ORDER"),     Text("CONDITION_TEXT"),
    Text("ACTION_TEXT"),     Word("ACTION_LEVEL"),     Word("ACTION_TIME"),     Name("OLD_TABLE_ALIAS"),
    Name("NEW_TABLE_ALIAS"), Name("OLD_ROW_ALIAS"),    Name("NEW_ROW_ALIAS"),   Word("ALL_COLUMNS"),
    Text("CONDITION_TREE"),  Text("ACTION_TREE")};
constexpr QVCatalogueColumn kTriggeredUpdateColumns[] = {Key("USAGE_PK"), Int("TRIGGER_PK"), Int("TABLE_PK"),
                                                         Int("COLUMN_PK")};
constexpr QVCatalogueColumn kTriggerTableUsage[] = {Key("USAGE_PK"), Int("TRIGGER_PK"), Int("TABLE_PK")};
constexpr QVCatalogueColumn kTriggerColumnUsage[] = {Key("USAGE_PK"), Int("TRIGGER_PK"), Int("TABLE_PK"),
                                                     Int("COLUMN_PK")};
// Also the table of routine uses: column 1 is then the key of the routine
// or constraint that uses one, and column 4 says which of the two it is
// (NULL for a trigger), since their keys are counted apart.
constexpr QVCatalogueColumn kTriggerObjectUsage[] = {Key("USAGE_PK"), Int("TRIGGER_PK"), Word("OBJECT_TYPE"),
                                                     Int("OBJECT_PK"), Word("USER_TYPE")};

// Taking the array by reference lets the compiler deduce N, and a plain pointer is refused, so a
// column count cannot differ from its array.
template <int N>
constexpr int countOf(const QVCatalogueColumn (&)[N]) {
  return N;
}
// Expands to two initialisers in the order of QVCatalogueTable's fields, count first:
// QVCAT_COLUMNS(kCatalogs) becomes 2, kCatalogs.
#define QVCAT_COLUMNS(array) countOf(array), array

// Count 0 marks an unused place. It may stand only after the used ones, because
// qvcatSchemaIndexCount stops at the first.
constexpr QVCatalogueIndex None{};
// Positions not given are zero-filled, and 0 is also a real column number, so only count tells how
// many are valid: On(1) gives count 1 and columns {1, 0, 0}.
constexpr QVCatalogueIndex On(int a) { return {1, {a}}; }
constexpr QVCatalogueIndex On(int a, int b) { return {2, {a, b}}; }
constexpr QVCatalogueIndex On(int a, int b, int c) { return {3, {a, b, c}}; }

// Index 0 of a named object is (owner key, name); the others are the
// secondary keys its readers select by.
constexpr QVCatalogueTable kTables[] = {
    {"CATALOGS", QVCAT_COLUMNS(kCatalogs), {On(1), None, None}},
    {"USERS", QVCAT_COLUMNS(kUsers), {On(1), None, None}},
    {"SCHEMATA", QVCAT_COLUMNS(kSchemata), {On(2, 3), On(1), None}},
    {"TABLES", QVCAT_COLUMNS(kTablesColumns), {On(2, 3), On(7), None}},
    {"DATA_TYPE_DESCRIPTOR", QVCAT_COLUMNS(kDataTypeDescriptor), {On(1, 2), On(0), None}},
    {"DOMAINS", QVCAT_COLUMNS(kDomains), {On(2, 3), None, None}},
    {"DOMAIN_CONSTRAINTS", QVCAT_COLUMNS(kDomainConstraints), {On(3), On(4), None}},
    {"VIEWS", QVCAT_COLUMNS(kViews), {On(1), None, None}},
    {"COLUMNS", QVCAT_COLUMNS(kColumns), {On(2, 3), On(4), None}},
    {"VIEW_TABLE_USAGE", QVCAT_COLUMNS(kViewTableUsage), {On(2), On(1), None}},
    {"VIEW_COLUMN_USAGE", QVCAT_COLUMNS(kViewColumnUsage), {On(3), On(1), None}},
    {"CONSTRAINTS", QVCAT_COLUMNS(kConstraints), {On(2, 3), None, None}},
    {"TABLE_CONSTRAINTS", QVCAT_COLUMNS(kTableConstraints), {On(3), On(5), None}},
    {"KEY_COLUMN_USAGE", QVCAT_COLUMNS(kKeyColumnUsage), {On(1, 2), On(3), None}},
    {"REFERENTIAL_CONSTRAINTS", QVCAT_COLUMNS(kReferentialConstraints), {On(1), On(2), None}},
    {"CHECK_CONSTRAINTS", QVCAT_COLUMNS(kCheckConstraints), {On(1), None, None}},
    {"CHECK_TABLE_USAGE", QVCAT_COLUMNS(kCheckTableUsage), {On(2), On(1), None}},
    {"CHECK_COLUMN_USAGE", QVCAT_COLUMNS(kCheckColumnUsage), {On(3), On(1), None}},
    {"ASSERTIONS", QVCAT_COLUMNS(kAssertions), {On(2), On(3), None}},
    {"TABLE_PRIVILEGES", QVCAT_COLUMNS(kTablePrivileges), {On(2, 5), None, None}},
    {"COLUMN_PRIVILEGES", QVCAT_COLUMNS(kColumnPrivileges), {On(6), On(2, 5), None}},
    {"USAGE_PRIVILEGES", QVCAT_COLUMNS(kUsagePrivileges), {On(5, 2), On(4, 1, 5), None}},
    {"EXECUTE_PRIVILEGES", QVCAT_COLUMNS(kExecutePrivileges), {On(5, 2), On(4, 1, 5), None}},
    {"CHARACTER_SETS", QVCAT_COLUMNS(kCharacterSets), {On(2, 3), None, None}},
    {"COLLATIONS", QVCAT_COLUMNS(kCollations), {On(2, 3), None, None}},
    {"TRANSLATIONS", QVCAT_COLUMNS(kTranslations), {On(2, 3), None, None}},
    {"INDEXES", QVCAT_COLUMNS(kIndexes), {On(2, 3), On(1), None}},
    {"INDEX_COLUMN_USAGE", QVCAT_COLUMNS(kIndexColumnUsage), {On(3), On(1, 2), None}},
    {"TEMPORARY_TABLES", QVCAT_COLUMNS(kTemporaryTables), {On(1), None, None}},
    {"TABLE_CACHE_SETTINGS", QVCAT_COLUMNS(kTableCacheSettings), {On(2, 3), None, None}},
    {"GROUPS", QVCAT_COLUMNS(kGroups), {On(1), None, None}},
    {"GROUP_MEMBERS", QVCAT_COLUMNS(kGroupMembers), {On(1, 2), On(2), None}},
    {"ROW_PRIVILEGE_DEFAULTS", QVCAT_COLUMNS(kRowPrivilegeDefaults), {On(0, 1), None, None}},
    {"PSM_ROUTINES", QVCAT_COLUMNS(kRoutines), {On(2, 3), On(2, 4), On(2, 4, 8)}},
    {"PSM_PARAMETERS", QVCAT_COLUMNS(kParameters), {On(1), None, None}},
    {"TV_INDEXES", QVCAT_COLUMNS(kTvIndexes), {On(2, 3), On(4), None}},
    {"TRIGGERS", QVCAT_COLUMNS(kTriggers), {On(2, 3), On(5), None}},
    {"TRIGGERED_UPDATE_COLUMNS", QVCAT_COLUMNS(kTriggeredUpdateColumns), {On(1), On(3), None}},
    {"TRIGGER_TABLE_USAGE", QVCAT_COLUMNS(kTriggerTableUsage), {On(1), On(2), None}},
    {"TRIGGER_COLUMN_USAGE", QVCAT_COLUMNS(kTriggerColumnUsage), {On(1), On(2), On(3)}},
    {"TRIGGER_OBJECT_USAGE", QVCAT_COLUMNS(kTriggerObjectUsage), {On(1), On(3), None}},
};
// Taken from the array itself, so a new table needs no second edit here. Its place does matter,
// since the bootstrap creates the tables in this order.
constexpr int kTableCount = sizeof kTables / sizeof kTables[0];

// The words become part of the generated schema text and must be those the bootstrap reader knows.
const char* typeName(QVCatalogueColumnType type) {
  switch (type) {
    case QVCAT_PRIMARY_KEY: return "PRIMARY_KEY";
    case QVCAT_INT: return "INT";
    case QVCAT_CHAR: return "CHAR";
    case QVCAT_VARCHAR: return "VARCHAR";
  }
  // Reached only for a value outside the enumeration, which the helpers above do not produce.
  return "?";
}

}  // namespace

int qvcatSchemaTableCount() { return kTableCount; }

// The pointer refers to constant static data and is not to be freed. Both ends of the range are
// checked, so a negative number gives null too.
const QVCatalogueTable* qvcatSchemaTable(int i) { return i >= 0 && i < kTableCount ? &kTables[i] : nullptr; }

// A linear search in table order, comparing by the identifier rule and not byte by byte. A null
// name gives null, as does one that matches nothing.
const QVCatalogueTable* qvcatSchemaTableNamed(const char* name) {
  if (!name) return nullptr;
  for (const QVCatalogueTable& table : kTables)
    if (qvcolmCompareNames(table.name, name) == 0) return &table;
  return nullptr;
}

// Counts the leading used places: {On(2, 3), On(1), None} gives 2. The bound is tested before the
// place is read, so a table with all three in use does not run past the array. The table must not
// be null.
int qvcatSchemaIndexCount(const QVCatalogueTable* table) {
  int n = 0;
  while (n < QVCAT_MAX_INDEXES && table->indexes[n].count > 0) n++;
  return n;
}

// Writes one CREATE TABLE per entry, columns first, then indexes. CATALOGS yields CATALOG_PK
// PRIMARY_KEY, then CATALOG_NAME VARCHAR(256), then INDEX (CATALOG_NAME). The installed file is
// held to this text, so even a change of spacing here requires generating that file again.
std::string qvcatDefinitionSchemaText() {
  std::string text;
  // Holds only a width in parentheses; the longest a 32-bit number can give is 12 characters and
  // the terminator.
  char buffer[64];
  for (const QVCatalogueTable& table : kTables) {
    text += "CREATE TABLE ";
    text += table.name;
    text += " (\n";
    for (int c = 0; c < table.columnCount; c++) {
      const QVCatalogueColumn& column = table.columns[c];
      text += "  ";
      text += column.name;
      text += ' ';
      text += typeName(column.type);
      if (column.type == QVCAT_CHAR || column.type == QVCAT_VARCHAR) {
        snprintf(buffer, sizeof buffer, "(%u)", column.width);
        text += buffer;
      }
      // The last column takes a comma only when an index line follows. Looking at place 0 is
      // enough because used places come first.
      if (c + 1 < table.columnCount || table.indexes[0].count > 0) text += ',';
      text += '\n';
    }
    const int indexes = qvcatSchemaIndexCount(&table);
    for (int n = 0; n < indexes; n++) {
      text += "  INDEX (";
      for (int k = 0; k < table.indexes[n].count; k++) {
        if (k) text += ", ";
        // Turns a stored position back into a name: On(2, 3) of SCHEMATA prints INDEX (CATALOG_PK,
        // SCHEMA_NAME).
        text += table.columns[table.indexes[n].columns[k]].name;
      }
      text += n + 1 < indexes ? "),\n" : ")\n";
    }
    text += ");\n\n";
  }
  return text;
}

// Goes from key to name through ROOT_TABLES and from name to the constant schema, so the result
// does not depend on a table's place in kTables. The nodes are built anew on each call.
IL2Atom* qviswRootTableKeys(QVExecuteContext* context, int32_t tableKey) {
  char name[QVCAT_ROOT_NAME_SIZE];
  if (!qvcatRootTableName(context, tableKey, name)) return nullptr;
  const QVCatalogueTable* table = qvcatSchemaTableNamed(name);
  // A name that ROOT_TABLES lists but the schema lacks counts as having no indexes, so it returns
  // null just below instead of an empty list.
  const int indexes = table ? qvcatSchemaIndexCount(table) : 0;
  if (indexes == 0) return nullptr;
  IL2Atom* list = il2MakeList(context, uint32_t(indexes));
  for (int n = 0; n < indexes; n++) {
    const QVCatalogueIndex& index = table->indexes[n];
    IL2Atom* positions = il2MakeList(context, uint32_t(index.count));
    // The items are plain column numbers counted from 0, in key order, not nodes.
    for (int k = 0; k < index.count; k++) il2SetListItem(positions, k, index.columns[k]);
    // Table key 5 and n = 1 give the id 1000000 + 15 + 1 = 1000016. The step of 3 per table
    // matches QVCAT_MAX_INDEXES; with a fourth index, n = 3 of table 5 would get 1000018, the id
    // of index 0 of table 6.
    IL2Atom* keys = il2Make5(context, IL2KindKeyColumns, positions, qvcatCatalogIndexId(tableKey, n),
                             IL2IndexKindCreated, IL2NoKey, IL2NoKey);
    il2SetListItem(list, n, keys);
  }
  return list;
}
