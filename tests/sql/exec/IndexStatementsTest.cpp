// CREATE INDEX, DROP INDEX and the index settings, checked and run on a
// real catalogue; the stored index is read back from the table layer.
#include <gtest/gtest.h>

#include <string>

#include "DefinitionFixture.h"
#include "QVCheckIndexStatements.h"
#include "QVParseTableDefinitions.h"
#include "QVTIncoreIndex.h"

namespace {

using qvdeftest::DefinitionTest;
using Numbers = std::vector<int>;

class IndexTest : public DefinitionTest {
 protected:
  IndexTest() { ok("CREATE TABLE t (a INT, b INT, c INT); COMMIT"); }

  // The INDEXES row of a name (retained), or null.
  QVTRow* index(const char* name) {
    transaction();
    return qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_INDEXES), schema_, name);
  }
  QVTTableHandle* storage() {
    QVTRow* table = tableRow("T");
    QVTTableHandle* handle = qvtOpenTable(transaction(), uint32_t(qvcatIntColumn(table, 7)), 0);
    qvtReleaseRow(table);
    return handle;
  }
  // MIN, MAX and PERCENT as the stored index keeps them; false without it.
  bool cache(const char* name, uint32_t* minimum, uint32_t* maximum, uint32_t* percent) {
    QVTRow* row = index(name);
    if (!row) return false;
    uint32_t info[11] = {};
    const bool found = qvtIndexInfo(storage(), uint32_t(qvcatIntColumn(row, 0)), info, sizeof info);
    qvtReleaseRow(row);
    *maximum = info[1];
    *percent = info[2];
    *minimum = info[3];
    return found;
  }
};

TEST_F(IndexTest, AnIndexThatBeginsWithTheSameColumnsIsNoted) {
  ok("CREATE INDEX abc ON t (a, b, c)");
  EXPECT_EQ(run("CREATE INDEX ab ON t (a, b)"), Numbers{249});
  EXPECT_EQ(last_.status, "00003");
  QVTRow* ab = index("AB");
  ASSERT_NE(ab, nullptr);  // created all the same
  EXPECT_EQ(qvcatIntColumn(ab, 5), 2);
  EXPECT_EQ(qvcatIntColumn(ab, 8), 2);
  EXPECT_EQ(qvcatIntColumn(ab, 7), QVCAT_NONE);
  qvtReleaseRow(ab);
  EXPECT_EQ(run("CREATE INDEX ba ON t (b, a)"), Numbers{});
  ok("CREATE TABLE u (a INT, b INT); CREATE INDEX ua ON u (a)");
  EXPECT_EQ(run("CREATE INDEX uab ON u (a, b)"), Numbers{});
  // An unnamed index is named after its key.
  ok("CREATE INDEX ON t (c)");
  std::vector<QVTRow*> rows = this->rows(QVBT_INDEXES, tableKey("T"), 1);
  bool generated = false;
  for (QVTRow* r : rows) {
    char expected[16];
    snprintf(expected, sizeof expected, "_I%010d", int(qvcatIntColumn(r, 0)));
    generated = generated || text(r, 3) == expected;
  }
  EXPECT_TRUE(generated);
  release(rows);
}

TEST_F(IndexTest, WhereAnIndexMayNotGo) {
  put(QVBT_SCHEMATA, {{1, system_}, {2, catalog_}, {3, "S2"}});
  put(QVBT_TABLES, {{1, catalog_}, {2, schema_}, {3, "V"}, {4, "VIEW"}, {5, 0}});
  ok("COMMIT");
  EXPECT_EQ(run("CREATE INDEX s2.i ON t (a)"), Numbers{243});
  EXPECT_EQ(run("CREATE INDEX i ON v (a)"), Numbers{244});
  EXPECT_EQ(run("CREATE INDEX i ON t (zz)"), Numbers{115});
  ok("CREATE INDEX i ON t (a)");
  EXPECT_EQ(run("CREATE INDEX i ON t (b)"), Numbers{242});
  EXPECT_EQ(run("DROP INDEX nothing"), Numbers{266});
}

TEST_F(IndexTest, CacheNumbers) {
  struct Case {
    const char* statement;
    const char* name;
    Numbers numbers;
    uint32_t minimum, maximum, percent;
  };
  for (const Case& c : {Case{"CREATE INDEX i1 ON t (a) CACHE (50, 10, 20)", "I1", {510}, 10, 50, 20},
                        Case{"CREATE INDEX i2 ON t (b) CACHE (10, 50, 150)", "I2", {511}, 10, 50, 100},
                        Case{"CREATE INDEX i3 ON t (c) CACHE (10, 50, )", "I3", {}, 10, 50, 0}}) {
    EXPECT_EQ(run(c.statement), c.numbers) << c.statement;
    uint32_t minimum = 0, maximum = 0, percent = 0;
    ASSERT_TRUE(cache(c.name, &minimum, &maximum, &percent)) << c.name;
    EXPECT_EQ(minimum, c.minimum) << c.statement;
    EXPECT_EQ(maximum, c.maximum) << c.statement;
    if (c.percent) {
      EXPECT_EQ(percent, c.percent) << c.statement;
    }
  }
  // A number not given is left 0 in the settings, which the table layer
  // reads as its default: the PERCENT of an index made without CACHE.
  ok("CREATE INDEX plain ON t (c, b)");
  uint32_t unused = 0, defaultPercent = 0, percent = 0;
  ASSERT_TRUE(cache("PLAIN", &unused, &unused, &defaultPercent));
  ASSERT_TRUE(cache("I3", &unused, &unused, &percent));
  EXPECT_EQ(percent, defaultPercent);
  EXPECT_EQ(run("ALTER INDEX i1 SET CACHE (70, 80, 30)"), Numbers{});
  uint32_t minimum = 0, maximum = 0;
  ASSERT_TRUE(cache("I1", &minimum, &maximum, &percent));
  EXPECT_EQ(minimum, 70u);
  EXPECT_EQ(maximum, 80u);
  EXPECT_EQ(percent, 30u);
  // Without a name the statement names no index.
  IL1Atom* node = il1MakeN(context, QVNODE_INDEX_CACHE, 4);
  il1SetChild(node, 2, 10u);
  il1SetChild(node, 3, 20u);
  il1SetChild(node, 4, 30u);
  IL2Atom* compiled = qviswCheckSetIndexCache(context, node, IL2KindSetIndexCache);
  ASSERT_NE(compiled, nullptr);
  EXPECT_EQ(il2SlotInt(compiled, 1), QVCAT_NONE);
  EXPECT_EQ(il2SlotInt(compiled, 4), 30);
}

TEST_F(IndexTest, DropIndexRemovesItsRowsAndTheStoredIndex) {
  ok("CREATE INDEX i ON t (a, b)");
  QVTRow* row = index("I");
  ASSERT_NE(row, nullptr);
  const int32_t key = qvcatIntColumn(row, 0);
  qvtReleaseRow(row);
  EXPECT_EQ(count(QVBT_INDEX_COLUMN_USAGE, key, 1), 2u);
  uint32_t info[11];
  EXPECT_TRUE(qvtIndexInfo(storage(), uint32_t(key), info, sizeof info));
  ok("DROP INDEX i");
  EXPECT_EQ(index("I"), nullptr);
  EXPECT_EQ(0u, count(QVBT_INDEX_COLUMN_USAGE, key, 1));
  EXPECT_FALSE(qvtIndexInfo(storage(), uint32_t(key), info, sizeof info));
}

TEST_F(IndexTest, PreserveModeWithAndWithoutIndexes) {
  ok("ALTER TABLE t SET INDEX PRESERVE TIME");
  QVTRow* table = tableRow("T");
  EXPECT_EQ(qvcatIntColumn(table, 6), 1);
  qvtReleaseRow(table);
  ok("CREATE INDEX i ON t (a); ALTER TABLE t SET INDEX PRESERVE SPACE");
  table = tableRow("T");
  EXPECT_EQ(qvcatIntColumn(table, 6), 0);
  qvtReleaseRow(table);
  QVTRow* row = index("I");
  ASSERT_NE(row, nullptr);
  uint32_t info[11];
  EXPECT_TRUE(qvtIndexInfo(storage(), uint32_t(qvcatIntColumn(row, 0)), info, sizeof info));
  qvtReleaseRow(row);
}

// A key wider than the column list of the INDEXES row: its columns' rows
// describe it. The table layer's index definitions hold at most 113
// columns; a wider key is refused there (442) and the statement fails.
TEST_F(IndexTest, WideKeys) {
  for (int width : {100, 300}) {
    std::string columns, key;
    for (int i = 0; i < width; i++) {
      columns += (i ? ", c" : "c") + std::to_string(i) + " INT";
      key += (i ? ", c" : "c") + std::to_string(i);
    }
    const std::string statement = "CREATE TABLE w" + std::to_string(width) + " (" + columns + ", UNIQUE (" + key + "))";
    if (width == 300) {
      EXPECT_EQ(run(statement), Numbers{442});
      continue;
    }
    ok(statement);
    std::vector<QVTRow*> indexes = rows(QVBT_INDEXES, tableKey("W100"), 1);
    ASSERT_EQ(indexes.size(), 1u);
    EXPECT_EQ(qvcatIntColumn(indexes[0], 5), width);
    EXPECT_EQ(text(indexes[0], 6), "<null>");
    const int32_t indexKey = qvcatIntColumn(indexes[0], 0);
    release(indexes);
    EXPECT_EQ(count(QVBT_INDEX_COLUMN_USAGE, indexKey, 1), size_t(width));
  }
}

}  // namespace
