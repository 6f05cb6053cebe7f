// Name resolution, descriptor types, defaults, index column lists and the
// privilege cache's reads, over catalogue rows in a real database.
#include <gtest/gtest.h>

#include <string>

#include "CatalogueFixture.h"
#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCatalogueTypes.h"
#include "QVCheckStatement.h"
#include "QVDataTypeDescriptors.h"
#include "QVDataTypes.h"
#include "QVNameResolution.h"
#include "QVParseNames.h"
#include "QVPrivilegeCache.h"
#include "QVResolveTable.h"
#include "QVTRowSet.h"

namespace {

using qvcattest::CatalogueTest;
using qvcattest::Null;

// SALES.S1 holds table T (columns C1, C2) and a user U; OTHER is a second
// catalog without schemas.
class CatalogueReadTest : public CatalogueTest {
 protected:
  // Parents are inserted before their children, because row() returns the new row's key and the
  // later rows store it. T gives its column count, 2, in column 5, and C1 and C2 carry positions 1
  // and 2, counted from 1.
  CatalogueReadTest() {
    sales_ = row(QVBT_CATALOGS, {{1, "SALES"}});
    row(QVBT_CATALOGS, {{1, "OTHER"}});
    schema_ = row(QVBT_SCHEMATA, {{2, sales_}, {3, "S1"}});
    table_ = row(QVBT_TABLES, {{1, sales_}, {2, schema_}, {3, "T"}, {4, "B"}, {5, 2}});
    c1_ = row(QVBT_COLUMNS, {{1, 1}, {2, table_}, {3, "C1"}, {4, Null{}}});
    c2_ = row(QVBT_COLUMNS, {{1, 2}, {2, table_}, {3, "C2"}, {4, Null{}}});
    context_.catalogKey = sales_;
    context_.schemaKey = schema_;
    // No row has been made for this key; it is a recognisable number that a resolved
    // DEFINITION_SCHEMA name has to return.
    context_.definitionSchemaKey = 999;
  }
  // A null text gives a null node, which is how a name says that its catalog or schema part was
  // left out.
  IL1Atom* identifier(const char* text) {
    return text ? il1MakeIdentifier(&context_, nullptr, text) : nullptr;
  }
  // The zone is made on first use and then shared by later names; the base fixture's destructor
  // releases it.
  IL1Atom* name(const char* catalog, const char* schema, const char* object) {
    if (!context_.il1Zone) context_.il1Zone = il1AllocZone(0);
    return il1Make3(&context_, QVNODE_QUALIFIED_NAME, identifier(catalog), identifier(schema), identifier(object));
  }

  int32_t sales_, schema_, table_, c1_, c2_;
};

TEST_F(CatalogueReadTest, QualifiedNames) {
  struct Case {
    const char* catalog;
    const char* schema;
    const char* object;
    // In this field and the next, 0 stands for the key of S1 and is replaced in the loop;
    // QVCAT_NONE means that no such schema is set.
    int32_t definedSchema;  // the schema CREATE SCHEMA is making, or none
    int32_t currentSchema;
    int result;
    int reported;  // condition number, 0 for none
    const char* text;
    bool found;
  } cases[] = {
      {nullptr, nullptr, "T", QVCAT_NONE, 0, 1, 0, nullptr, true},
      {"SALES", "S1", "T", QVCAT_NONE, 0, 1, 0, nullptr, true},
      {nullptr, "S1", "T", QVCAT_NONE, QVCAT_NONE, 1, 0, nullptr, true},
      {nullptr, nullptr, "NOPE", QVCAT_NONE, 0, 1, 0, nullptr, false},  // no error: the caller reports it
      {"NOCAT", "S1", "T", QVCAT_NONE, 0, 0, QVERR_UNKNOWN_CATALOG, "NOCAT", false},
      {"OTHER", "S1", "T", QVCAT_NONE, 0, 0, QVERR_UNKNOWN_SCHEMA, "S1", false},
      {nullptr, "S9", "T", QVCAT_NONE, 0, 0, QVERR_UNKNOWN_SCHEMA, "S9", false},
      {nullptr, nullptr, "T", QVCAT_NONE, QVCAT_NONE, 0, QVERR_NO_SCHEMA_FOR_NAME, nullptr, false},
      {nullptr, nullptr, "T", 0, QVCAT_NONE, 1, 0, nullptr, true},  // the schema being created
      {nullptr, nullptr, "T", 12345, 0, 1, 0, nullptr, false},      // ... holds no T
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.catalog ? c.catalog : "-") + "." + (c.schema ? c.schema : "-") + "." + c.object);
    // Conditions pile up in tuples_, so they are cleared for each case; otherwise reported() would
    // return those of earlier cases too.
    tuples_.clear();
    // A schema being defined wins over the current one. With 12345 as the defined schema and S1 as
    // the current one, T is not found although S1 holds it.
    context_.definedSchemaKey = c.definedSchema == 0 ? schema_ : c.definedSchema;
    context_.schemaKey = c.currentSchema == 0 ? schema_ : c.currentSchema;
    // The checks below read row and objectKey after a failed call too, so the resolver has to set
    // them to null and QVCAT_NONE even then.
    QVResolvedName resolved;
    EXPECT_EQ(qvcatResolveQualifiedName(&context_, id(QVBT_TABLES), name(c.catalog, c.schema, c.object), &resolved),
              c.result);
    if (c.reported) {
      ASSERT_EQ(reported(), std::vector<int>{c.reported});
      if (c.text) {
        EXPECT_NE(tuples_[0].find(std::string("\"") + c.text + "\""), std::string::npos) << tuples_[0];
      }
    } else {
      // The message is evaluated only when the expectation fails, so tuples_[0] is read only if
      // there is an element.
      EXPECT_TRUE(tuples_.empty()) << tuples_[0];
    }
    EXPECT_EQ(resolved.row != nullptr, c.found);
    EXPECT_EQ(resolved.objectKey, c.found ? table_ : QVCAT_NONE);
    if (c.found) {
      EXPECT_EQ(resolved.schemaKey, schema_);
    }
    // A found row is handed to the caller, who has to release it.
    if (resolved.row) qvtReleaseRow(resolved.row);
  }
}

TEST_F(CatalogueReadTest, DefinitionSchemaNamesAreRootTables) {
  QVResolvedName resolved;
  // Names in this schema are answered from the base-table map and not from a TABLES row: the
  // object key is the table's own id, and there is no row to release.
  ASSERT_EQ(qvcatResolveQualifiedName(&context_, id(QVBT_TABLES), name(nullptr, "DEFINITION_SCHEMA", "TABLES"),
                                      &resolved),
            1);
  EXPECT_EQ(resolved.schemaKey, 999);
  EXPECT_EQ(resolved.objectKey, id(QVBT_TABLES));
  EXPECT_EQ(resolved.row, nullptr);
  // The schema name matches in lower case as well. An unknown table in it still counts as
  // resolved, with no object key and no condition, just as NOPE does in S1.
  ASSERT_EQ(qvcatResolveQualifiedName(&context_, id(QVBT_TABLES), name(nullptr, "definition_schema", "X"), &resolved),
            1);
  EXPECT_EQ(resolved.objectKey, QVCAT_NONE);
  EXPECT_TRUE(tuples_.empty());
}

TEST_F(CatalogueReadTest, LocalTemporaryTablesLiveUnderTheSessionKey) {
  // The session's tables are stored in TABLES like others, but under this negative key in place of
  // a schema's key.
  int32_t pseudo = qvcatPseudoSchemaKey(&context_);
  EXPECT_LT(pseudo, 0) << "no stored schema key takes it";
  int32_t local = row(QVBT_TABLES, {{1, sales_}, {2, pseudo}, {3, "LT"}, {4, "L"}, {5, 0}});
  // This test builds its nodes without name(), so it has to make the zone itself.
  context_.il1Zone = il1AllocZone(0);
  IL1Atom* node = il1Make1(&context_, QVNODE_QUALIFIED_LOCAL_TABLE_NAME, identifier("LT"));
  QVResolvedName resolved;
  ASSERT_TRUE(qvcatResolveLocalTableName(&context_, node, &resolved));
  EXPECT_EQ(resolved.objectKey, local);
  EXPECT_EQ(resolved.schemaKey, pseudo);
  qvtReleaseRow(resolved.row);
  // The general resolver accepts the local form of a name too and must reach the same row.
  ASSERT_EQ(qvcatResolveQualifiedName(&context_, id(QVBT_TABLES), node, &resolved), 1);
  EXPECT_EQ(resolved.objectKey, local);
  qvtReleaseRow(resolved.row);
  // The same name in a real schema is not the session's table.
  IL1Atom* other = il1Make1(&context_, QVNODE_QUALIFIED_LOCAL_TABLE_NAME, identifier("T"));
  // T exists only under S1's key, so the search under the session's key finds nothing.
  EXPECT_FALSE(qvcatResolveLocalTableName(&context_, other, &resolved));
}

TEST_F(CatalogueReadTest, DescriptorTypes) {
  int32_t collation = 77;
  // Column 6 of a character set is its default collation, here 77. The varchar descriptor below
  // names 78 in column 8, so the two sources can be told apart.
  int32_t set = row(QVBT_CHARACTER_SETS, {{3, "X"}, {6, collation}});
  int32_t varchar = row(QVBT_DATA_TYPE_DESCRIPTOR,
                        {{1, table_}, {2, c1_}, {4, QVTypeVarchar}, {5, 20}, {6, 20}, {7, set}, {8, 78}});
  int32_t character = row(QVBT_DATA_TYPE_DESCRIPTOR, {{1, table_}, {2, c2_}, {4, QVTypeCharacter}, {5, 10}, {7, set}});
  // Type code 26 is one the conversion does not know, so this descriptor must give no type and one
  // condition.
  int32_t bad = row(QVBT_DATA_TYPE_DESCRIPTOR, {{1, 5000}, {4, 26}});
  struct Case {
    int32_t descriptor;
    int32_t code;
    int32_t length;
    int32_t collation;
    int reported;
  } cases[] = {
      {varchar, QVTypeVarchar, 20, 78, 0},
      {character, QVTypeCharacter, 10, collation, 0},  // the set's default collation
      {bad, -1, 0, 0, QVERR_UNKNOWN_TYPE_CODE},
  };
  for (const Case& c : cases) {
    tuples_.clear();
    QVTRow* descriptor = qvcatDataTypeDescriptorRow(&context_, c.descriptor, 0);
    ASSERT_NE(descriptor, nullptr);
    IL2Atom* type = qviswDataTypeFromDescriptor(&context_, descriptor);
    // The row is released before the type is read, so the type must not depend on the row staying
    // open.
    qvtReleaseRow(descriptor);
    if (c.reported) {
      EXPECT_EQ(type, nullptr);
      EXPECT_EQ(reported(), std::vector<int>{c.reported});
      continue;
    }
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(il2SlotInt(type, IL2TypeSlotCode), c.code);
    // For character types the slots serve other ends than their names suggest: precision holds the
    // length, radix the character set node and scale the collation node.
    EXPECT_EQ(il2SlotInt(type, IL2TypeSlotPrecision), c.length);
    EXPECT_EQ(il2SlotInt(il2Slot(type, IL2TypeSlotRadix), IL2CharacterSetSlotKey), set);
    EXPECT_EQ(il2SlotInt(il2Slot(type, IL2TypeSlotScale), IL2CollationSlotKey), c.collation);
  }
  EXPECT_EQ(qviswDataTypeFromDescriptor(&context_, nullptr), nullptr);

  // The table's descriptors, and the first of an object in key order.
  QVTRowSet* all = qvcatDataTypeDescriptorsOf(&context_, table_);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(qvtrsCount(all), 2);
  qvtrsRelease(all);
  // An object without descriptors gives null and not an empty set, so callers must test for null
  // before counting.
  EXPECT_EQ(qvcatDataTypeDescriptorsOf(&context_, 4242), nullptr);
  QVTRow* first = qvcatDataTypeDescriptorOf(&context_, table_);
  ASSERT_NE(first, nullptr);
  // The varchar descriptor belongs to C1 and the other to C2, so the column with the lower key
  // decides which one comes first.
  EXPECT_EQ(qvcatIntColumn(first, 0), c1_ < c2_ ? varchar : character);
  qvtReleaseRow(first);

  // A row naming its descriptor in column 4.
  int32_t parameter = row(QVBT_PSM_PARAMETERS, {{4, varchar}});
  QVTRow* parameterRow = qvcatRowByKey(&context_, id(QVBT_PSM_PARAMETERS), parameter);
  IL2Atom* type = qvcatDataTypeOfRow(&context_, parameterRow);
  qvtReleaseRow(parameterRow);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(il2SlotInt(type, IL2TypeSlotCode), QVTypeVarchar);
}

// Width and collation of a new storage table's character column: the
// type's collation, else its set's default.
TEST_F(CatalogueReadTest, StorageCollationOfCharacterColumns) {
  int32_t set = row(QVBT_CHARACTER_SETS, {{2, schema_}, {3, "X"}, {6, 61}});
  // This collation can be found only by its name: the byName node below has QVCAT_NONE for all
  // three keys and carries just the text "Y".
  int32_t named = row(QVBT_COLLATIONS, {{2, schema_}, {3, "Y"}});
  // Builds a type node by hand, with the length in the precision slot, the set in the radix slot
  // and the collation in the scale slot, as the descriptor conversion fills them.
  auto character = [&](int code, int32_t length, IL2Atom* setNode, IL2Atom* collationNode) {
    IL2Atom* type = il2MakeN(&context_, IL2KindType, 5);
    il2SetSlot(type, IL2TypeSlotCode, code);
    il2SetSlot(type, IL2TypeSlotPrecision, length);
    il2SetSlot(type, IL2TypeSlotRadix, setNode);
    il2SetSlot(type, IL2TypeSlotScale, collationNode);
    return type;
  };
  IL2Atom* setNode = il2Make1(&context_, IL2KindCharacterSet, set);
  IL2Atom* byName = il2Make4(&context_, IL2KindObjectName, QVCAT_NONE, QVCAT_NONE, QVCAT_NONE,
                             il2MakeStringRef(&context_, "Y"));
  struct Case {
    const char* what;
    IL2Atom* type;
    int32_t width;
    int32_t collation;
  } cases[] = {
      {"CHARACTER(10)", character(QVTypeCharacter, 10, setNode, nullptr), 10, 61},
      {"VARCHAR(30) COLLATE 9", character(QVTypeVarchar, 30, setNode, il2Make1(&context_, IL2KindCollation, 9)), 30, 9},
      {"VARCHAR(5) COLLATE Y", character(QVTypeVarchar, 5, setNode, byName), 5, named},
      {"CHARACTER(1) in no set", character(QVTypeCharacter, 1, nullptr, nullptr), 1, QVCAT_NONE},
      {"INT", character(QVTypeInteger, 31, nullptr, nullptr), 4, QVCAT_NONE},
  };
  for (const Case& c : cases) {
    // A character column is as wide as its length, so VARCHAR(30) gives 30. INT gives 4 although
    // its precision slot holds 31.
    EXPECT_EQ(qvcatStorageWidth(il2TypeCode(c.type), il2SlotInt(c.type, IL2TypeSlotPrecision)), c.width) << c.what;
    // A collation given by key is taken as it is, one given by name is looked up, and without
    // either the set's default, 61, applies. With no set there is nothing to fall back on and the
    // result is QVCAT_NONE.
    EXPECT_EQ(qvcatStorageCollation(&context_, c.type), c.collation) << c.what;
  }
}

TEST_F(CatalogueReadTest, ColumnDefaults) {
  context_.il1Zone = il1AllocZone(0);
  // A stored default: the literal NULL, which the checker compiles without the catalogue.
  IL1Atom* tree = il1Make1(&context_, 0, -1);
  const uint8_t* packed = il1PackTree(&context_, tree);
  // The packed form is copied by its size, because binary data may contain zero bytes that would
  // end a C string.
  std::string stored(reinterpret_cast<const char*>(packed), il1PackedSize(packed));
  int32_t domain = row(QVBT_DOMAINS, {{3, "DOM"}, {4, stored}});
  // This column has its own default in column 5 and also names the domain. The next one has only
  // the domain, so its default must come from the domain's row.
  int32_t own = row(QVBT_COLUMNS, {{1, 3}, {2, table_}, {3, "C3"}, {4, domain}, {5, stored}});
  int32_t fromDomain = row(QVBT_COLUMNS, {{1, 4}, {2, table_}, {3, "C4"}, {4, domain}});
  // The length 8 is given because the literal begins with zero bytes; without it the string would
  // end up empty and the column would seem to have no default at all.
  int32_t damaged = row(QVBT_COLUMNS, {{1, 5}, {2, table_}, {3, "C5"}, {5, std::string("\0\0\0\7junk", 8)}});
  struct Case {
    int32_t column;
    bool checked;
    int reported;
  } cases[] = {
      {own, true, 0}, {fromDomain, true, 0}, {c1_, false, 0}, {damaged, false, 0}, {4711, false, QVERR_COLUMN_ROW_MISSING},
  };
  // A column without a default and one whose stored default cannot be unpacked both give null
  // without a condition. Only a key with no COLUMNS row, 4711, is reported.
  for (const Case& c : cases) {
    tuples_.clear();
    IL1Atom* parsed = nullptr;
    IL2Atom* checked = qvcatColumnDefault(&context_, c.column, &parsed);
    EXPECT_EQ(checked != nullptr, c.checked) << c.column;
    if (c.checked) {
      // Kind 0 is the kind of the tree packed above, so this shows that the stored form was read
      // back as it was written.
      EXPECT_EQ(il1Kind(parsed), 0);
      EXPECT_EQ(il2Kind(checked), IL2KindNull);
    }
    EXPECT_EQ(reported(), c.reported ? std::vector<int>{c.reported} : std::vector<int>{}) << c.column;
  }
}

TEST_F(CatalogueReadTest, IndexColumnListsByPosition) {
  // A table without indexes gives null, not an empty list.
  EXPECT_EQ(qvcatIndexColumnLists(&context_, table_), nullptr);
  int32_t first = row(QVBT_INDEXES, {{1, table_}, {3, "I1"}});
  int32_t second = row(QVBT_INDEXES, {{1, table_}, {3, "I2"}});
  // The second column is inserted first, so the expected order C1, C2 can come only from the
  // positions in column 4 and not from the order of the rows.
  row(QVBT_INDEX_COLUMN_USAGE, {{1, first}, {2, table_}, {3, c2_}, {4, 2}});
  row(QVBT_INDEX_COLUMN_USAGE, {{1, first}, {2, table_}, {3, c1_}, {4, 1}});
  row(QVBT_INDEX_COLUMN_USAGE, {{1, second}, {2, table_}, {3, c2_}, {4, 9}});  // damaged position
  QVArray* lists = qvcatIndexColumnLists(&context_, table_);
  ASSERT_EQ(qvaCount(lists), 2);
  QVArray* one = qvaArrayWithIndex(lists, 0) ? qvaArrayWithIndex(lists, 0)
                                             : static_cast<QVArray*>(qvaObjectAtIndex(lists, 0));
  ASSERT_EQ(qvaCount(one), 2);
  EXPECT_EQ(qvaValueAtIndex(one, 0), c1_);
  EXPECT_EQ(qvaValueAtIndex(one, 1), c2_);
  auto* two = static_cast<QVArray*>(qvaObjectAtIndex(lists, 1));
  ASSERT_EQ(qvaCount(two), 1);
  // The index has one usage row, so its list has one place. Position 9 lies outside it, the column
  // is not stored, and the place keeps QVCAT_NONE.
  EXPECT_EQ(qvaValueAtIndex(two, 0), QVCAT_NONE);
  // Only the outer list is released here; the inner ones were just borrowed from it.
  qvaRelease(lists);
}

// Adds the second step to name resolution: the resolved name becomes a table node with its
// columns.
class ResolveTableTest : public CatalogueReadTest {
 protected:
  // Null can come from either step, so tests tell the reasons apart by the reported conditions. An
  // unknown name passes the first step and is left to qviswResolveTable.
  IL2Atom* resolve(const char* object, const char* schema = nullptr) {
    QVResolvedName resolved;
    if (!qvcatResolveQualifiedName(&context_, id(QVBT_TABLES), name(nullptr, schema, object), &resolved))
      return nullptr;
    IL2Atom* node = qviswResolveTable(&context_, &resolved);
    if (resolved.row) qvtReleaseRow(resolved.row);
    return node;
  }
  // The index counts from 0, while the position stored in a column counts from 1.
  IL2Atom* column(IL2Atom* table, int i) { return il2ListItem(il2Slot(table, IL2TableSlotColumns), i); }
};

TEST_F(ResolveTableTest, BaseTableColumnsCarryTheirTypes) {
  int32_t domain = row(QVBT_DOMAINS, {{3, "DOM"}});
  QVTRow* c2 = qvcatRowByKey(&context_, id(QVBT_COLUMNS), c2_);
  ASSERT_NE(c2, nullptr);
  qvtReleaseRow(c2);
  // Column 7 is the storage id, 321, which must show up in the node's storage slot separately from
  // the table's key.
  int32_t t2 = row(QVBT_TABLES, {{1, sales_}, {2, schema_}, {3, "T2"}, {4, "B"}, {5, 2}, {7, 321}});
  // B, at position 2, is inserted before A, at position 1, so the node's columns must have been
  // ordered by position.
  int32_t k2 = row(QVBT_COLUMNS, {{1, 2}, {2, t2}, {3, "B"}, {4, domain}});
  int32_t k1 = row(QVBT_COLUMNS, {{1, 1}, {2, t2}, {3, "A"}, {4, Null{}}});
  row(QVBT_DATA_TYPE_DESCRIPTOR, {{1, t2}, {2, k1}, {4, QVTypeInteger}, {9, 31}, {10, 2}, {11, 0}});
  row(QVBT_DATA_TYPE_DESCRIPTOR, {{1, t2}, {2, k2}, {4, QVTypeVarchar}, {5, 10}, {8, 5}});
  IL2Atom* table = resolve("T2");
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(tuples_.empty()) << tuples_[0];
  EXPECT_EQ(il2Kind(table), IL2KindTableDescr);
  EXPECT_EQ(il2SlotInt(table, IL2TableSlotKey), t2);
  EXPECT_EQ(il2SlotInt(table, IL2TableSlotStorageId), 321);
  EXPECT_EQ(il2SlotInt(table, IL2TableSlotClass), IL2TableClassBase);
  struct Expected {
    int32_t key;
    const char* name;
    int32_t code;
  } expected[] = {{k1, "A", QVTypeInteger}, {k2, "B", QVTypeVarchar}};
  for (int i = 0; i < 2; i++) {
    IL2Atom* c = column(table, i);
    EXPECT_EQ(il2Kind(c), IL2KindTableColumnDescr);
    EXPECT_EQ(il2SlotInt(c, IL2ColumnSlotKey), expected[i].key);
    EXPECT_EQ(il2SlotInt(c, IL2ColumnSlotPosition), i + 1);
    EXPECT_STREQ(il2SlotStringText(c, IL2ColumnSlotName), expected[i].name);
    EXPECT_EQ(il2SlotInt(c, IL2ColumnSlotTable), t2);
    EXPECT_EQ(il2TypeCode(il2Slot(c, IL2ColumnSlotType)), expected[i].code);
  }
  IL2Atom* usages = il2Slot(table, IL2TableSlotDomainUsages);
  // Only B names a domain, so there is one usage. The check below compares pointers: the usage
  // must refer to the very column node in the table's list, not to a copy.
  ASSERT_EQ(il2ListCount(usages), 1);
  EXPECT_EQ(il2SlotInt(il2ListItem(usages, 0), IL2DomainUsageSlotKey), domain);
  EXPECT_EQ(il2Slot(il2ListItem(usages, 0), IL2DomainUsageSlotColumn), column(table, 1));
}

// T says two columns. Each step adds one disagreement: too few
// descriptors, a descriptor of no column, a column row too many.
TEST_F(ResolveTableTest, CatalogueDisagreements) {
  // One descriptor against a count of 2 is reported, but the table node is still made.
  row(QVBT_DATA_TYPE_DESCRIPTOR, {{1, table_}, {2, c1_}, {4, QVTypeInteger}});
  EXPECT_NE(resolve("T"), nullptr);
  EXPECT_EQ(reported(), std::vector<int>{QVERR_DESCRIPTOR_COUNT});
  // This brings the number of descriptors to 2, so the count agrees again and only the stray
  // column key 4242 is reported.
  row(QVBT_DATA_TYPE_DESCRIPTOR, {{1, table_}, {2, 4242}, {4, QVTypeInteger}});
  tuples_.clear();
  EXPECT_NE(resolve("T"), nullptr);
  EXPECT_EQ(reported(), std::vector<int>{QVERR_DESCRIPTOR_FOR_NO_COLUMN});
  // Three column rows against a count of 2 is the one disagreement that yields no node. The stray
  // descriptor is still there but is no longer reported.
  row(QVBT_COLUMNS, {{1, 3}, {2, table_}, {3, "C3"}});
  tuples_.clear();
  EXPECT_EQ(resolve("T"), nullptr);
  EXPECT_EQ(reported(), std::vector<int>{QVERR_COLUMN_COUNT});
}

TEST_F(ResolveTableTest, DefinitionSchemaTables) {
  int32_t tables = id(QVBT_TABLES);
  // The root columns are also inserted out of order; TABLE_PK must come first because of its
  // position 1.
  rootColumn(tables, 2, "TABLE_NAME", QVTypeVarchar, 256);
  rootColumn(tables, 1, "TABLE_PK", QVTypePrimaryKey, 4);
  int32_t set = row(QVBT_CHARACTER_SETS, {{3, "SQL_TEXT"}, {6, 66}});
  // Root columns carry no character set of their own, so their character types take the one set in
  // the context. That is where the collation 66 checked below comes from.
  context_.characterSetKey = set;
  IL2Atom* table = resolve("TABLES", "DEFINITION_SCHEMA");
  ASSERT_NE(table, nullptr);
  // Naming the table is reported, yet the node is built all the same, so the checks after this can
  // go on.
  EXPECT_EQ(reported(), std::vector<int>{QVERR_ROOT_TABLE_NAMED}) << "named outside a view's query";
  EXPECT_EQ(il2SlotInt(table, IL2TableSlotStorageId), tables);
  EXPECT_EQ(il2Kind(column(table, 0)), IL2KindRootColumnDescr);
  EXPECT_EQ(il2TypeCode(il2Slot(column(table, 0), IL2ColumnSlotType)), QVTypePrimaryKey);
  IL2Atom* type = il2Slot(column(table, 1), IL2ColumnSlotType);
  EXPECT_EQ(il2TypeCode(type), QVTypeVarchar);
  EXPECT_EQ(il2SlotInt(type, IL2TypeSlotPrecision), 256);
  EXPECT_EQ(il2SlotInt(il2Slot(type, IL2TypeSlotScale), IL2CollationSlotKey), 66);
  EXPECT_EQ(il2SlotInt(type, IL2TypeSlotCoercibility), 2);

  // Inside a view's query being checked it may be named, only where
  // _SYSTEM defines the view.
  context_.marker = IL2KindCreateView;
  tuples_.clear();
  EXPECT_NE(resolve("TABLES", "DEFINITION_SCHEMA"), nullptr);
  EXPECT_EQ(reported(), std::vector<int>{QVERR_ROOT_TABLE_NAMED}) << "another user's view";
  // Both services answer 7, so the current user has the same key as the user allowed to define
  // such views, and the condition disappears.
  static const QVCheckServices kCheck{nullptr, nullptr, [](void*) { return int32_t(7); }, nullptr};
  static const QVPrivilegeServices kUser{[](void*) { return int32_t(7); }, nullptr, nullptr, nullptr};
  qviswSetServices(&kCheck);
  qvpchkSetServices(&kUser);
  context_.server = &context_;
  tuples_.clear();
  EXPECT_NE(resolve("TABLES", "DEFINITION_SCHEMA"), nullptr);
  EXPECT_TRUE(tuples_.empty());
  // The services are set outside the fixture's objects, so they are taken away again before
  // another test runs.
  qviswSetServices(nullptr);
  qvpchkSetServices(nullptr);
  context_.server = nullptr;
}

TEST_F(ResolveTableTest, PseudoTablesViewsAndTemporaries) {
  // A marker for the table of cases only. It has to differ from -1, which is the storage id
  // expected for an unknown pseudo table.
  constexpr int32_t kMade = -2;
  row(QVBT_TABLES, {{1, sales_}, {2, schema_}, {3, "ROOT_TABLES"}, {4, "P"}, {5, 0}});
  row(QVBT_TABLES, {{1, sales_}, {2, schema_}, {3, "DEVICES"}, {4, "P"}, {5, 0}});
  row(QVBT_TABLES, {{1, sales_}, {2, schema_}, {3, "NOPE"}, {4, "P"}, {5, 0}});
  // Column 4 is the table's class: P for a pseudo table, V for a view and G for the kind that is
  // refused as not available.
  row(QVBT_TABLES, {{1, sales_}, {2, schema_}, {3, "V"}, {4, "V"}, {5, 0}});
  // V0 leaves column 5 unset while V stores 0 there; both must end in the same condition.
  row(QVBT_TABLES, {{1, sales_}, {2, schema_}, {3, "V0"}, {4, "V"}});
  row(QVBT_TABLES, {{1, sales_}, {2, schema_}, {3, "G"}, {4, "G"}, {5, 0}});
  struct Case {
    const char* name;
    bool node;
    int32_t storage;  // kMade: a table the storage layer made for the statement
    std::vector<int> reported;
  } cases[] = {
      {"ROOT_TABLES", true, id(QVBT_ROOT_TABLES), {}},
      {"DEVICES", true, kMade, {}},
      {"NOPE", true, -1, {QVERR_UNKNOWN_PSEUDO_TABLE}},
      {"V", false, 0, {QVERR_UNKNOWN_TABLE}},  // no stored query
      {"V0", false, 0, {QVERR_UNKNOWN_TABLE}},
      {"G", false, 0, {QVERR_NOT_AVAILABLE}},
  };
  for (const Case& c : cases) {
    tuples_.clear();
    IL2Atom* table = resolve(c.name);
    // NOPE shows that a reported condition and a node can come together: it is still a pseudo
    // table, only with storage id -1.
    EXPECT_EQ(table != nullptr, c.node) << c.name;
    if (table) {
      EXPECT_EQ(il2SlotInt(table, IL2TableSlotClass), IL2TableClassPseudo) << c.name;
      int32_t storage = il2SlotInt(table, IL2TableSlotStorageId);
      // The id of such a table is not known beforehand, so it is enough that one was given.
      if (c.storage == kMade) {
        EXPECT_NE(storage, -1) << c.name;
      } else {
        EXPECT_EQ(storage, c.storage) << c.name;
      }
    }
    EXPECT_EQ(reported(), c.reported) << c.name;
  }
}

// The privilege cache over real rows.
int32_t gUser = 0;
// Stands in for the session's user; tests act as user 5, set in the fixture's constructor.
int32_t userKey(void*) { return gUser; }
// The key of the public user, whose grants count for everyone.
int32_t publicKey(void*) { return 1; }

class CataloguePrivilegeTest : public CatalogueReadTest {
 protected:
  // The base constructors have already made the catalogue and context. The services are set before
  // the cache is initialised, and the current user becomes 5, who has no grants yet.
  CataloguePrivilegeTest() {
    QVPrivilegeServices services{};
    services.qvsesUserKey = userKey;
    services.qvsrvPublicUserKey = publicKey;
    qvpchkSetServices(&services);
    qvpchkInitialize(&context_);
    gUser = 5;
  }
  // This runs before the base destructor, so the cache is released while the context, handler and
  // transaction still exist.
  ~CataloguePrivilegeTest() override {
    qvpchkReleaseCache();
    qvpchkSetServices(nullptr);
  }
  void grant(int32_t grantee, const char* type) {
    row(QVBT_TABLE_PRIVILEGES, {{2, grantee}, {5, table_}, {6, type}, {7, "NO"}});
  }
  // These rows have the column key in column 6, which moves the privilege type and the "NO" one
  // place on compared with a table grant.
  void grantColumn(int32_t grantee, int32_t column, const char* type) {
    row(QVBT_COLUMN_PRIVILEGES, {{2, grantee}, {5, table_}, {6, column}, {7, type}, {8, "NO"}});
  }
  // Makes a column node of T from any key, including keys that have no row; the position counts
  // from 1.
  IL2Atom* column(int32_t key, int32_t position) {
    return il2MakeColumnDescr(&context_, IL2KindTableColumnDescr, nullptr, key, position, nullptr, table_, nullptr);
  }
};

TEST_F(CataloguePrivilegeTest, PublicServesAUserWithoutRows) {
  // The grant goes to user 1, the public one, while user 5 asks.
  grant(1, "SELECT");
  EXPECT_EQ(qvpchkCheckTablePrivilege(&context_, table_, QVPCHK_SELECT), 1);
  EXPECT_EQ(qvpchkCheckTablePrivilege(&context_, table_, QVPCHK_UPDATE), 0);
  // Only the refused UPDATE left a condition; the allowed SELECT reported nothing.
  ASSERT_EQ(tuples_.size(), 1u);
  EXPECT_NE(tuples_[0].find("(389, SE, \"UPDATE ON T\")"), std::string::npos) << tuples_[0];
}

TEST_F(CataloguePrivilegeTest, GrantIsSeenAfterTheFlush) {
  // Asking first puts an answer without grants into the cache. The grant is then written directly
  // to the table, so the cached entry must be flushed before the next question.
  EXPECT_EQ(qvpchkTableHasPrivilege(&context_, 5, table_, QVPCHK_DELETE), 0);
  grant(5, "DELETE");
  qvpchkFlushCacheForUserAndTable(&context_, 5, table_);
  EXPECT_EQ(qvpchkTableHasPrivilege(&context_, 5, table_, QVPCHK_DELETE), 1);
  // The new row gives DELETE alone, so other privileges stay refused.
  EXPECT_EQ(qvpchkTableHasPrivilege(&context_, 5, table_, QVPCHK_INSERT), 0);
}

TEST_F(CataloguePrivilegeTest, ColumnRowsByPosition) {
  grantColumn(5, c2_, "UPDATE");
  grantColumn(5, c1_, "REFERENCES");
  int32_t gone = 9999;
  grantColumn(5, gone, "SELECT");                                          // its column row is missing
  int32_t beyond = row(QVBT_COLUMNS, {{1, 7}, {2, table_}, {3, "C7"}});  // past the count of 2
  grantColumn(5, beyond, "SELECT");
  // The position argument counts from 0 here, so 1 means C2, whose row stores position 2. The
  // column nodes below use the stored position, 2, for the same column.
  EXPECT_EQ(qvpchkColumnHasPrivilege(&context_, 5, table_, 1, QVPCHK_UPDATE), 1);
  EXPECT_EQ(qvpchkColumnHasPrivilege(&context_, 5, table_, 0, QVPCHK_REFERENCES), 1);
  // The SELECT grant for key 9999 must not end up at another column's place.
  EXPECT_EQ(qvpchkColumnHasPrivilege(&context_, 5, table_, 0, QVPCHK_SELECT), 0);
  // C7 has position 7, so index 6, which lies beyond T's two columns. The answer is 0 although a
  // grant row exists.
  EXPECT_EQ(qvpchkColumnHasPrivilege(&context_, 5, table_, 6, QVPCHK_SELECT), 0);

  EXPECT_EQ(qvpchkCheckColumnPrivilege(&context_, column(c2_, 2), QVPCHK_UPDATE), 1);
  EXPECT_EQ(qvpchkCheckColumnPrivilege(&context_, column(c1_, 1), QVPCHK_UPDATE), 0);
  EXPECT_EQ(qvpchkCheckColumnPrivilege(&context_, column(gone, 1), QVPCHK_SELECT), 0);
  ASSERT_EQ(tuples_.size(), 2u);
  EXPECT_NE(tuples_[0].find("\"UPDATE(C1) ON T\""), std::string::npos) << tuples_[0];
  // With no column row there is no name to print, so the text shows the key in its place.
  EXPECT_NE(tuples_[1].find("\"SELECT(CPK=9999) ON T\""), std::string::npos) << tuples_[1];
}

TEST_F(CataloguePrivilegeTest, WhatIsAllowedWithoutATest) {
  // User 5 has no grants in this test, so an answer of 1 can come only from the kind of node, an
  // absent key or the skip flag.
  IL2Atom* root = il2MakeColumnDescr(&context_, IL2KindRootColumnDescr, nullptr, c1_, 1, nullptr, table_, nullptr);
  IL2Atom* expression = il2MakeColumnDescr(&context_, IL2KindExpressionColumnDescr, nullptr, QVCAT_NONE, 0, nullptr,
                                           QVCAT_NONE, nullptr);
  IL2Atom* keyless = column(QVCAT_NONE, 1);
  IL2Atom* wrapped = il2Make3(&context_, IL2KindOuterReference, nullptr, column(c1_, 1), nullptr);
  EXPECT_EQ(qvpchkCheckColumnPrivilege(&context_, root, QVPCHK_SELECT), 1);
  EXPECT_EQ(qvpchkCheckColumnPrivilege(&context_, expression, QVPCHK_SELECT), 1);
  EXPECT_EQ(qvpchkCheckColumnPrivilege(&context_, keyless, QVPCHK_SELECT), 1);
  EXPECT_EQ(qvpchkCheckTablePrivilege(&context_, QVCAT_NONE, QVPCHK_SELECT), 1);
  // An outer reference is not let through for its own kind; the test goes on to the column inside
  // it, which has no grant.
  EXPECT_EQ(qvpchkCheckColumnPrivilege(&context_, wrapped, QVPCHK_SELECT), 0) << "the wrapped column is tested";
  // The flag comes before the tests, so the column refused just above now passes.
  context_.skipPrivilegeChecks = 1;
  EXPECT_EQ(qvpchkCheckColumnPrivilege(&context_, wrapped, QVPCHK_SELECT), 1);
  EXPECT_EQ(qvpchkCheckTablePrivilege(&context_, table_, QVPCHK_SELECT), 1);
}

// During a table definition only the columns of the table being defined
// are let through; a column of another table is still refused.
TEST_F(CataloguePrivilegeTest, TableDefinitionWaivesOnlyItsOwnTable) {
  int32_t other = row(QVBT_TABLES, {{1, sales_}, {2, schema_}, {3, "U2"}, {4, "B"}, {5, 1}});
  IL2Atom* mine = column(c1_, 1);
  IL2Atom* columns = il2MakeList(&context_, 1);
  // The list holds the same node that is tested below, as it would while the table's own
  // constraints are being checked.
  il2SetListItem(columns, 0, mine);
  IL2Atom* defined = il2Make6(&context_, IL2KindTableDescr, table_, nullptr, columns, QVCAT_NONE, 1, nullptr);
  IL2Atom* list = il2MakeList(&context_, 1);
  il2SetListItem(list, 0, defined);
  context_.tableDefList = list;
  EXPECT_EQ(qvpchkCheckColumnPrivilege(&context_, mine, QVPCHK_REFERENCES), 1);
  // The key is C2's, but the node names U2 as its table, and U2 is not in the list of tables being
  // defined.
  IL2Atom* foreign =
      il2MakeColumnDescr(&context_, IL2KindTableColumnDescr, nullptr, c2_, 1, nullptr, other, nullptr);
  EXPECT_EQ(qvpchkCheckColumnPrivilege(&context_, foreign, QVPCHK_REFERENCES), 0);
  // A single condition shows that the waived column reported nothing.
  EXPECT_EQ(reported(), std::vector<int>{389});
}

TEST_F(CataloguePrivilegeTest, CreateSchemaTablesAnswerSelectAndReferences) {
  // No grants are inserted, so these answers come from the statement kind alone. It gives SELECT
  // and REFERENCES, and INSERT still needs a grant.
  context_.statementKind = IL2KindCreateSchema;
  EXPECT_EQ(qvpchkTableHasPrivilege(&context_, 5, table_, QVPCHK_SELECT), 1);
  EXPECT_EQ(qvpchkTableHasPrivilege(&context_, 5, table_, QVPCHK_REFERENCES), 1);
  EXPECT_EQ(qvpchkTableHasPrivilege(&context_, 5, table_, QVPCHK_INSERT), 0);
  EXPECT_EQ(qvpchkColumnHasPrivilege(&context_, 5, table_, 1, QVPCHK_REFERENCES), 1);
}

}  // namespace
