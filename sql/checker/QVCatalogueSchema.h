// The definition schema as this system defines it: every catalogue table,
// its columns and its built-in indexes, written down once. The installed
// file Library/DefinitionSchema.sql is generated from this table
// (qvcatDefinitionSchemaText; the tool qvdefschema prints it), and the key
// lists of the checker (qviswRootTableKeys) are read from it, so the indexes
// a bootstrap creates and the keys the checker believes in cannot drift
// apart. A test holds the installed file to the generated text.
//
// Index n of catalogue table t has the id 1000000 + 3 x t + n
// (qvcatCatalogIndexId); at most three per table.
//
// Column types are those the bootstrap reader knows: PRIMARY_KEY (the row's
// own key, column 0), INT, CHAR(n) and VARCHAR(n). Names are VARCHAR(256);
// packed trees and SQL texts are VARCHAR(1048576), kept in the value store;
// short kind texts ("YES", "PRIMARY KEY", ...) are VARCHAR(32) and stay in
// the row.
//
// Everything here is constant data: any thread may read it.
#pragma once

#include <cstdint>
#include <string>

struct QVExecuteContext;
struct IL2Atom;

// Type codes the reader gives the column types (data-type codes).
enum QVCatalogueColumnType : int32_t {
  QVCAT_PRIMARY_KEY = 0,
  QVCAT_INT = 2,
  QVCAT_CHAR = 9,
  QVCAT_VARCHAR = 10,
};

constexpr uint32_t QVCAT_NAME_WIDTH = 256;      // every catalogue name column
constexpr uint32_t QVCAT_TEXT_WIDTH = 1048576;  // packed trees and SQL texts
constexpr uint32_t QVCAT_WORD_WIDTH = 32;       // short kind texts
constexpr int QVCAT_MAX_INDEXES = 3;
constexpr int QVCAT_MAX_INDEX_COLUMNS = 3;
constexpr int32_t QVCAT_INDEX_BASE = 1000000;

struct QVCatalogueColumn {
  const char* name;
  QVCatalogueColumnType type;
  uint32_t width;  // bytes for CHAR and VARCHAR; 4 otherwise
};

struct QVCatalogueIndex {
  int count;  // 0: no such index
  int columns[QVCAT_MAX_INDEX_COLUMNS];  // positions from 0, in key order
};

struct QVCatalogueTable {
  const char* name;
  int columnCount;
  const QVCatalogueColumn* columns;
  QVCatalogueIndex indexes[QVCAT_MAX_INDEXES];  // index n at [n]; used ones first
};

// Every table, in the order the bootstrap creates them.
int qvcatSchemaTableCount();
const QVCatalogueTable* qvcatSchemaTable(int i);
// By name under the identifier rule; null for none.
const QVCatalogueTable* qvcatSchemaTableNamed(const char* name);
int qvcatSchemaIndexCount(const QVCatalogueTable* table);

inline int32_t qvcatCatalogIndexId(int32_t tableId, int n) { return QVCAT_INDEX_BASE + 3 * tableId + n; }

// The text of DefinitionSchema.sql.
std::string qvcatDefinitionSchemaText();

// The keys of a definition-schema table as the checker lists them: one
// IL2KeyColumns node (kind 170) per built-in index of the table named by
// ROOT_TABLES for tableKey, in index order: slot 1 the list of column
// positions, slot 2 the index id, slot 3 kind 2, slots 4 and 5 IL2NoKey.
// Null for a table without built-in indexes or that ROOT_TABLES does not
// list.
IL2Atom* qviswRootTableKeys(QVExecuteContext* context, int32_t tableKey);
