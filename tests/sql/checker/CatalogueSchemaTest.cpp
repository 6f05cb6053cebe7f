#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "QVBaseTableInfo.h"
#include "QVCatalogueSchema.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The installed file is generated from the catalogue tables; if this fails,
// regenerate it with the qvdefschema tool.
TEST(CatalogueSchema, InstalledFileIsTheGeneratedText) {
  const std::string installed = readFile(QV_TEST_SOURCE_DIR "/../../../Library/DefinitionSchema.sql");
  ASSERT_FALSE(installed.empty());
  EXPECT_EQ(installed, qvcatDefinitionSchemaText());
}

// Every table is filed under its own slot by the letter tests, and no two
// share one: the map would otherwise lose a table.
TEST(CatalogueSchema, EveryTableHasASlotOfItsOwn) {
  std::set<int32_t> slots;
  for (int i = 0; i < qvcatSchemaTableCount(); i++) {
    const char* name = qvcatSchemaTable(i)->name;
    const int32_t slot = qvcatBaseTableSlot(name, uint32_t(strlen(name)));
    EXPECT_GE(slot, 0) << name;
    EXPECT_LT(slot, QVBT_ROOT_TABLES) << name;
    EXPECT_TRUE(slots.insert(slot).second) << name << " shares slot " << slot;
  }
}

// What the reader of the file and the keys of the checker rely on.
TEST(CatalogueSchema, TablesKeepTheReadersRules) {
  for (int i = 0; i < qvcatSchemaTableCount(); i++) {
    const QVCatalogueTable* table = qvcatSchemaTable(i);
    SCOPED_TRACE(table->name);
    EXPECT_LE(table->columnCount, 100);
    EXPECT_EQ(qvcatSchemaTableNamed(table->name), table);
    std::set<std::string> names;
    for (int c = 0; c < table->columnCount; c++) EXPECT_TRUE(names.insert(table->columns[c].name).second);
    const int indexes = qvcatSchemaIndexCount(table);
    for (int n = 0; n < QVCAT_MAX_INDEXES; n++) {
      const QVCatalogueIndex& index = table->indexes[n];
      if (n >= indexes) {
        EXPECT_EQ(index.count, 0) << "index " << n << " after a missing one";
        continue;
      }
      for (int k = 0; k < index.count; k++) {
        EXPECT_GE(index.columns[k], 0);
        EXPECT_LT(index.columns[k], table->columnCount);
      }
    }
  }
}

struct KeyCase {
  const char* table;
  int index;
  std::vector<int> columns;
};

// The keys other layers select by; a change here breaks a reader.
const KeyCase kKeys[] = {
    {"TABLES", 0, {2, 3}},
    {"SCHEMATA", 0, {2, 3}},
    {"COLUMNS", 0, {2, 3}},
    {"COLUMNS", 1, {4}},
    {"DATA_TYPE_DESCRIPTOR", 0, {1, 2}},
    {"DATA_TYPE_DESCRIPTOR", 1, {0}},
    {"TABLE_CONSTRAINTS", 0, {3}},
    {"TABLE_CONSTRAINTS", 1, {5}},
    {"KEY_COLUMN_USAGE", 0, {1, 2}},
    {"KEY_COLUMN_USAGE", 1, {3}},
    {"TABLE_PRIVILEGES", 0, {2, 5}},
    {"COLUMN_PRIVILEGES", 1, {2, 5}},
    {"INDEXES", 1, {1}},
    {"INDEX_COLUMN_USAGE", 1, {1, 2}},
    {"TABLE_CACHE_SETTINGS", 0, {2, 3}},
    {"TRIGGER_COLUMN_USAGE", 2, {3}},
    {"PSM_ROUTINES", 2, {2, 4, 8}},
};

TEST(CatalogueSchema, KeysReadersSelectBy) {
  for (const KeyCase& key : kKeys) {
    const QVCatalogueTable* table = qvcatSchemaTableNamed(key.table);
    ASSERT_NE(table, nullptr) << key.table;
    const QVCatalogueIndex& index = table->indexes[key.index];
    EXPECT_EQ(std::vector<int>(index.columns, index.columns + index.count), key.columns)
        << key.table << " index " << key.index;
  }
  EXPECT_EQ(qvcatSchemaIndexCount(qvcatSchemaTableNamed("TABLE_PRIVILEGES")), 1);
}

TEST(CatalogueSchema, IndexIds) {
  EXPECT_EQ(qvcatCatalogIndexId(0, 0), 1000000);
  EXPECT_EQ(qvcatCatalogIndexId(7, 2), 1000023);
}

}  // namespace
