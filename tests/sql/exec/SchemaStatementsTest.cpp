// DROP SCHEMA through a local session of _SYSTEM: what goes with a schema,
// what a schema that still holds domains keeps, and DROP USER of the owner.
#include "PrivilegeFixture.h"

#include <string>
#include <vector>

#include "QVSchemas.h"

namespace {

using qvprivtest::PrivilegeTest;

// Every test starts with schema S2 of _SYSTEM, holding table T2 and collation C2, and with CAROL,
// whose default schema it is.
class SchemaStatementsTest : public PrivilegeTest {
 protected:
  SchemaStatementsTest() {
    ok("CREATE USER CAROL; COMMIT");
    // The schema is written straight into the catalogue as pairs of column and value; column 1 is
    // the owner. put returns the new row's key.
    s2_ = put(QVBT_SCHEMATA, {{1, system_}, {2, catalog_}, {3, "S2"}});
    ok("COMMIT; CREATE TABLE S2.T2 (A INTEGER); ALTER USER CAROL SET DEFAULT SCHEMA S2; COMMIT");
    collation_ = put(QVBT_COLLATIONS, {{1, catalog_}, {2, s2_}, {3, "C2"}, {5, "NO PAD"}, {6, "ORDINAL"}});
    ok("COMMIT");
  }
  bool exists(int32_t slot, int32_t key) {
    transaction();
    QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, slot), key);
    // A deleted row may still be found by its key, so it has to count as gone.
    const bool live = row && !qvtRowIsDeleted(row);
    if (row) qvtReleaseRow(row);
    return live;
  }
  int32_t defaultSchemaOf(const char* user) {
    transaction();
    QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_USERS), userKey(user));
    const int32_t key = qvcatIntColumn(row, 3);
    if (row) qvtReleaseRow(row);
    return key;
  }
  int32_t s2_ = 0, collation_ = 0;
};

TEST_F(SchemaStatementsTest, DropSchemaTakesEverythingInIt) {
  // The key is read before the drop, because afterwards the name no longer leads to the row.
  const int32_t table = [&] {
    transaction();
    QVTRow* row = qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_TABLES), s2_, "T2");
    const int32_t key = qvcatIntColumn(row, 0);
    if (row) qvtReleaseRow(row);
    return key;
  }();
  // Without a real key the later check that the table is gone would pass for nothing.
  ASSERT_NE(table, QVCAT_NONE);
  EXPECT_EQ(defaultSchemaOf("CAROL"), s2_);
  ok("DROP SCHEMA S2 CASCADE; COMMIT");
  EXPECT_FALSE(exists(QVBT_SCHEMATA, s2_));
  EXPECT_FALSE(exists(QVBT_TABLES, table));
  EXPECT_FALSE(exists(QVBT_COLLATIONS, collation_));
  // CAROL herself stays; only her reference to the dropped schema is cleared.
  EXPECT_EQ(defaultSchemaOf("CAROL"), QVCAT_NONE);
}

TEST_F(SchemaStatementsTest, ASchemaWithADomainWaitsForTheDomainDrop) {
  put(QVBT_DOMAINS, {{1, catalog_}, {2, s2_}, {3, "D2"}});
  ok("COMMIT");
  EXPECT_EQ(run("DROP SCHEMA S2 CASCADE"), std::vector<int>{QVERR_NOT_AVAILABLE});
  EXPECT_TRUE(exists(QVBT_SCHEMATA, s2_));
  // The collation is still there too, so the refused statement did not drop part of the schema.
  EXPECT_TRUE(exists(QVBT_COLLATIONS, collation_));
}

TEST_F(SchemaStatementsTest, DropUserDropsTheSchemasTheUserOwns) {
  const int32_t owned = put(QVBT_SCHEMATA, {{1, userKey("CAROL")}, {2, catalog_}, {3, "CAROLS"}});
  ok("COMMIT");
  ok("DROP USER CAROL CASCADE; COMMIT");
  EXPECT_FALSE(exists(QVBT_SCHEMATA, owned));
  // S2 was only CAROL's default schema and belongs to _SYSTEM, so the cascade leaves it.
  EXPECT_TRUE(exists(QVBT_SCHEMATA, s2_));
  EXPECT_EQ(userKey("CAROL"), QVCAT_NONE);
}

}  // namespace
