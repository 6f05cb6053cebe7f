/*
 * Runs the catalogue access functions against a freshly made database and compares the row keys,
 * sets, names and layouts they return with fixed expectations. One fixture opens an execute
 * context per test and turns returned rows into plain integers, releasing them on the way. The
 * same lookups run twice, the second time on a catalogue whose schema text has lost its index
 * clauses, so indexed and unindexed searches must agree. Further tests insert rows and read them
 * back in the same and in a following transaction, and build storage tables from hand-made column
 * descriptor trees. Several checks depend on running error and exception counts, so the order of
 * calls within a test matters.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "IL2Atom.h"
#include "KSByteOrder.h"
#include "IL2Kinds.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueSchema.h"
#include "QVTRow.h"
#include "QVTIncoreIndex.h"
#include "QVTRowLayout.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVStorageTable.h"
#include "ServerFixture.h"

namespace {

class CatalogueAccess : public qvsrvtest::Installation {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDatabase());
    c_ = context();
  }
  // The null check matters when makeDatabase fails: the ASSERT leaves SetUp before a context
  // exists, and TearDown still runs.
  void TearDown() override {
    if (c_) endContext(c_);
  }
  int32_t id(int32_t slot) { return qvcatTableId(c_, slot); }
  // Consumes the row: column 0 is read first, because the row may not be touched after its
  // release. A lookup that found nothing passes null through, and the tests expect QVCAT_NONE for
  // it.
  static int32_t key(QVTRow* row) {
    const int32_t k = qvcatIntColumn(row, 0);
    if (row) qvtReleaseRow(row);
    return k;
  }
  // Consumes the set and lists column 0 of its rows in the set's own order. A null set and an
  // empty one both give an empty vector, so tests that care about the difference compare the
  // pointer with nullptr instead.
  static std::vector<int32_t> keys(QVTRowSet* set) {
    std::vector<int32_t> out;
    for (bool more = set && qvtrsFirst(set); more; more = qvtrsNext(set)) out.push_back(qvcatIntColumn(qvtrsCurrent(set), 0));
    if (set) qvtrsRelease(set);
    return out;
  }
  void lookups();
  // Tests may end this context and put another in its place; TearDown ends whichever is current.
  QVExecuteContext* c_ = nullptr;
};

// The lookups over the built-in rows, by each kind of key.
void CatalogueAccess::lookups() {
  const int32_t schemata = id(QVBT_SCHEMATA), users = id(QVBT_USERS);
  EXPECT_EQ(key(qvcatRowByName(c_, users, "_public", 0)), 2) << "identifier rule";
  EXPECT_EQ(key(qvcatRowByName(c_, users, "_PUBLI", 0)), QVCAT_NONE);
  EXPECT_EQ(key(qvcatRowByKeyAndName(c_, schemata, 0, "information_schema")), 1);
  EXPECT_EQ(key(qvcatRowByKeyAndName(c_, schemata, QVCAT_NONE, "DEFINITION_SCHEMA")), 0);
  EXPECT_EQ(key(qvcatRowByKeyAndName(c_, schemata, 1, "INFORMATION_SCHEMA")), QVCAT_NONE) << "other catalog";
  EXPECT_EQ(key(qvcatRowByKey(c_, users, 1)), 1);
  EXPECT_EQ(key(qvcatRowByKey(c_, users, 9)), QVCAT_NONE);
  EXPECT_EQ(key(qvcatRowByKey(c_, users, QVCAT_NONE)), QVCAT_NONE);
  // SCHEMATA index 1 is the owner.
  EXPECT_EQ(key(qvcatRowByIntKey(c_, schemata, 0, 1)), 1);
  // The key comes before the index number here: owner QVCAT_NONE through index 1. A null key is
  // searchable in this call and finds schema 0, which has no owner.
  EXPECT_EQ(keys(qvcatRowsByIntKey(c_, schemata, QVCAT_NONE, 1)), std::vector<int32_t>{0});
  EXPECT_EQ(qvcatRowsByIntKey(c_, schemata, 7, 1), nullptr) << "null, not an empty set";
  // USAGE_PRIVILEGES index 0 is (object, grantee).
  const int32_t usage = id(QVBT_USAGE_PRIVILEGES);
  // The index number is last again, so this asks for object 0 and grantee 2, the key _PUBLIC had
  // in the first check. Two rows share that pair, hence a set.
  EXPECT_EQ(keys(qvcatRowsByTwoIntKeys(c_, usage, 0, 2, 0)), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(key(qvcatRowByTwoIntKeys(c_, usage, 0, 1, 0)), QVCAT_NONE);
  EXPECT_EQ(key(qvcatRowByColumnValue(c_, usage, 6, 0)), QVCAT_NONE) << "a text column holds no integer";
  // By column value the order is turned round, column first and then value: column 2, the catalog
  // key, equal to 0 finds schema 1.
  EXPECT_EQ(key(qvcatRowByColumnValue(c_, schemata, 2, 0)), 1);
  EXPECT_EQ(key(qvcatRowByColumnValue(c_, schemata, 0, 1)), 1);
  EXPECT_EQ(keys(qvcatRowsByColumnValue(c_, usage, 1, 1)), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(qvcatRowsByColumnValue(c_, usage, 1, 5), nullptr);
}

TEST_F(CatalogueAccess, Lookups) { lookups(); }

// A catalogue made without its stored indexes answers the same.
class CatalogueWithoutIndexes : public CatalogueAccess {
 protected:
  void SetUp() override {
    // The text must be rewritten before the base SetUp, which makes the database from it. The
    // pattern takes the comma in front along with the clause and stops at the first closing
    // parenthesis, so ",\n  INDEX (A, B)" disappears whole and the column list stays well formed.
    writeSchema(std::regex_replace(qvcatDefinitionSchemaText(), std::regex(",\n  INDEX \\([^)]*\\)"), ""));
    CatalogueAccess::SetUp();
  }
};

TEST_F(CatalogueWithoutIndexes, Lookups) {
  uint8_t record[64];
  // Proves the premise first: if index 0 of SCHEMATA still existed, the lookups would pass without
  // testing the search that does without it.
  ASSERT_FALSE(qvtIndexInfo(qvcatOpenTableForRead(c_, id(QVBT_SCHEMATA)), uint32_t(qvsrvCatalogIndexId(id(QVBT_SCHEMATA), 0)),
                            record, sizeof record));
  lookups();
}

// Table constraints by table key and constraint name: the name lives in
// CONSTRAINTS, the table key in TABLE_CONSTRAINTS' index 1.
TEST_F(CatalogueAccess, TableConstraintsByKeyAndName) {
  // Inserts one row whose key, in column 0, is its own row id, and returns that key so later rows
  // can refer to it. Integers are stored as four big-endian bytes. The id is read while the row is
  // still held, before the update ends and the row is released.
  auto insert = [&](int32_t slot, std::vector<std::pair<uint32_t, int32_t>> ints, uint32_t textColumn,
                    const char* text) {
    QVTRow* row = qvtInsertRow(qvcatOpenTableForUpdate(c_, id(slot)));
    uint8_t bytes[4];
    store_be32(bytes, qvtRowId(row));
    qvtSetColumnValue(row, 0, bytes, 4);
    for (auto [column, value] : ints) {
      store_be32(bytes, uint32_t(value));
      qvtSetColumnValue(row, column, bytes, 4);
    }
    if (text) qvtSetColumnValue(row, textColumn, text, uint32_t(strlen(text)));
    const int32_t k = int32_t(qvtRowId(row));
    qvtEndRowUpdate(row);
    qvtReleaseRow(row);
    return k;
  };
  const int32_t primary = insert(QVBT_CONSTRAINTS, {{2, 1}}, 3, "PK_ORDERS");
  const int32_t unique = insert(QVBT_CONSTRAINTS, {{2, 1}}, 3, "U_ORDERS");
  insert(QVBT_TABLE_CONSTRAINTS, {{3, primary}, {5, 77}}, 4, "PRIMARY KEY");
  const int32_t wanted = insert(QVBT_TABLE_CONSTRAINTS, {{3, unique}, {5, 77}}, 4, "UNIQUE");
  // The same constraint under table key 78: a search that matched the name but ignored the table
  // key would return this row too.
  insert(QVBT_TABLE_CONSTRAINTS, {{3, unique}, {5, 78}}, 4, "UNIQUE");
  EXPECT_EQ(keys(qvcatRowsByKeyAndName(c_, 77, "u_orders")), std::vector<int32_t>{wanted});
  EXPECT_EQ(qvcatRowsByKeyAndName(c_, 77, "OTHER"), nullptr);
  EXPECT_EQ(qvcatRowsByKeyAndName(c_, 79, "U_ORDERS"), nullptr);
}

TEST_F(CatalogueAccess, RootTableNamesAndIds) {
  char name[QVCAT_ROOT_NAME_SIZE];
  EXPECT_EQ(qvcatRootTableId(c_, "tables"), id(QVBT_TABLES));
  EXPECT_EQ(qvcatRootTableId(c_, "NO_SUCH_TABLE"), QVCAT_NONE);
  ASSERT_NE(qvcatRootTableName(c_, id(QVBT_TV_INDEXES), name), nullptr);
  EXPECT_STREQ(name, "TV_INDEXES");
  EXPECT_EQ(qvcatRootTableName(c_, 0, name), nullptr) << "ROOT_ROOT is not listed";
}

TEST_F(CatalogueAccess, RowsWrittenAtConnectTime) {
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int32_t error = -1;
  QVTRow* user = qvcatInsertUserRow(c_, "ALICE", &error);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(error, 0);
  const int32_t userKey = qvcatIntColumn(user, 0);
  EXPECT_EQ(userKey, int32_t(qvtRowId(user)));
  qvtReleaseRow(user);
  QVTRow* schema = qvcatInsertSchemaRow(c_, "ALICE", &error);
  ASSERT_NE(schema, nullptr);
  // The owner is found by the schema's name among the users, including ALICE's row, which is not
  // committed yet.
  EXPECT_EQ(qvcatIntColumn(schema, 1), userKey);
  EXPECT_EQ(qvcatIntColumn(schema, 2), server_->defaultCatalogKey);
  EXPECT_EQ(qvcatIntColumn(schema, 4), server_->characterSetKey);
  EXPECT_EQ(qvcatIntColumn(schema, 5), 0);
  qvtReleaseRow(schema);
  // Found by the same transaction; a schema without its user has no owner.
  EXPECT_EQ(key(qvcatRowByKeyAndName(c_, id(QVBT_SCHEMATA), server_->defaultCatalogKey, "alice")), 2);
  schema = qvcatInsertSchemaRow(c_, "BOB", &error);
  EXPECT_EQ(qvcatIntColumn(schema, 1), QVCAT_NONE);
  qvtReleaseRow(schema);
  // A name longer than a name column is refused, not cut.
  const std::string longName(257, 'N');
  EXPECT_EQ(qvcatInsertUserRow(c_, longName.c_str(), &error), nullptr);
  // The refusal is counted in the context's errorCount, while the out error stays 0; a caller that
  // looks at the out error alone would miss it.
  EXPECT_EQ(error, 0);
  EXPECT_EQ(c_->errorCount, 1);
  // Looks for the first 256 characters, the name a silent cut would have stored.
  EXPECT_EQ(key(qvcatRowByName(c_, id(QVBT_USERS), longName.substr(0, 256).c_str(), 0)), QVCAT_NONE);
  // Ends the context keeping its work, so the next lookup reads ALICE from a new transaction.
  endContext(c_, true);
  c_ = context();
  EXPECT_EQ(key(qvcatRowByName(c_, id(QVBT_USERS), "alice", 0)), userKey);
}

// A read-only transaction cannot write: the out error says so.
TEST_F(CatalogueAccess, InsertWithoutWriteAccess) {
  endContext(c_);
  c_ = context();
  qvtRollbackTransaction(c_->transaction);
  // Both the context and the fixture must point to the new transaction, since the one they held
  // has just been rolled back.
  c_->transaction = transaction_ =
      qvtBeginTransaction(server_->database, 2, QVTAccessReadOnly, QVTDisciplineOptimistic, nullptr, nullptr);
  int32_t error = 0;
  EXPECT_EQ(qvcatInsertUserRow(c_, "CAROL", &error), nullptr);
  EXPECT_EQ(error, QVCAT_ERR_NO_UPGRADE);
}

TEST_F(CatalogueAccess, UnopenableTableIsAnException) {
  EXPECT_EQ(qvcatOpenTableForRead(c_, 999999), nullptr);
  EXPECT_EQ(c_->exceptionCount, 1);
  // The lookup opens the table itself, so the same failure raises a second exception and gives a
  // null row.
  EXPECT_EQ(qvcatRowByKey(c_, 999999, 0), nullptr);
  EXPECT_EQ(c_->exceptionCount, 2);
}

// The keys the checker lists for a catalogue table are its built-in indexes.
TEST_F(CatalogueAccess, RootTableKeys) {
  const int32_t tables = id(QVBT_TABLES);
  IL2Atom* keysList = qviswRootTableKeys(c_, tables);
  ASSERT_NE(keysList, nullptr);
  ASSERT_EQ(il2ListCount(keysList), 2);
  IL2Atom* first = il2ListItem(keysList, 0);
  EXPECT_EQ(il2Kind(first), IL2KindKeyColumns);
  IL2Atom* positions = il2Slot(first, IL2KeyColumnsSlotPositions);
  ASSERT_EQ(il2ListCount(positions), 2);
  // Slots count from 1 while il2ListItem counts from 0, so slots 1 and 2 are the first two
  // positions.
  EXPECT_EQ(il2SlotInt(positions, 1), 2);
  EXPECT_EQ(il2SlotInt(positions, 2), 3);
  // Index ids are derived from the table id: for a table with id 4, index 0 would be 1000012 and
  // index 1 would be 1000013.
  EXPECT_EQ(il2SlotInt(first, IL2KeyColumnsSlotIndex), 1000000 + 3 * tables);
  EXPECT_EQ(il2SlotInt(il2ListItem(keysList, 1), IL2KeyColumnsSlotIndex), 1000000 + 3 * tables + 1);
  EXPECT_EQ(il2SlotInt(first, IL2KeyColumnsSlotIndexKind), IL2IndexKindCreated);
  EXPECT_EQ(il2SlotInt(first, IL2KeyColumnsSlotConstraint), IL2NoKey);
  EXPECT_EQ(il2SlotInt(first, IL2KeyColumnsSlotIndexColumn9), IL2NoKey);
  EXPECT_EQ(qviswRootTableKeys(c_, 0), nullptr) << "ROOT_ROOT";
}

// A column descriptor (kind 32) of a type: code, length, character-set
// node, collation node.
IL2Atom* column(QVExecuteContext* c, int32_t code, int32_t length, int32_t setKey = IL2NoKey,
                int32_t collationKey = IL2NoKey) {
  IL2Atom* type = il2MakeN(c, IL2KindType, 5);
  il2SetSlot(type, IL2TypeSlotCode, code);
  il2SetSlot(type, IL2TypeSlotPrecision, length);
  // For character types the radix and scale slots carry the character set and collation nodes.
  // They stay unset when no key is given.
  if (setKey != IL2NoKey) il2SetSlot(type, IL2TypeSlotRadix, il2Make1(c, IL2KindCharacterSet, setKey));
  if (collationKey != IL2NoKey) il2SetSlot(type, IL2TypeSlotScale, il2Make1(c, IL2KindCollation, collationKey));
  IL2Atom* descriptor = il2MakeN(c, 32, 9);
  il2SetSlot(descriptor, IL2ColumnSlotType, type);
  return descriptor;
}

IL2Atom* list(QVExecuteContext* c, std::vector<IL2Atom*> items) {
  IL2Atom* l = il2MakeList(c, uint32_t(items.size()));
  for (size_t i = 0; i < items.size(); i++) il2SetListItem(l, int(i), items[i]);
  return l;
}

TEST_F(CatalogueAccess, StorageTablesFollowTheirDescriptors) {
  // The second column names both set 0 and collation 7; the checks below expect the explicit
  // collation to win over the set's default.
  IL2Atom* first = list(c_, {column(c_, 9, 10, server_->characterSetKey), column(c_, 10, 40, 0, 7)});
  IL2Atom* second = list(c_, {column(c_, 2, 0), column(c_, 20, 0), column(c_, 12, 9)});
  for (int temporary : {1, 0}) {
    QVTTableHandle* table = qvcatCreateStorageTable(c_, first, second, temporary);
    ASSERT_NE(table, nullptr) << temporary;
    EXPECT_EQ(table->physical == nullptr, temporary == 1);
    const QVTRowLayout* layout = table->layout;
    // The two lists are joined in order: columns 0 and 1 come from the first, 2 to 4 from the
    // second.
    ASSERT_EQ(qvtLayoutColumnCount(layout), 5u);
    EXPECT_EQ(qvtLayoutExtrasCount(layout), 0u);
    // CHARACTER(10): in the row, its set's default collation.
    EXPECT_EQ(qvtLayoutColumnSize(layout, 0), 10u);
    EXPECT_EQ(qvtLayoutColumnStorage(layout, 0), QVTStorageInRow);
    EXPECT_EQ(qvtLayoutColumnCollation(layout, 0), server_->collationKey);
    // VARCHAR(40): outside the row, its own collation.
    EXPECT_EQ(qvtLayoutColumnStorage(layout, 1), QVTStorageSeparate);
    EXPECT_EQ(qvtLayoutColumnCollation(layout, 1), 7);
    EXPECT_EQ(qvtLayoutColumnSize(layout, 2), 4u);
    EXPECT_EQ(qvtLayoutColumnType(layout, 3), 20u);
    // Nine bits round up to two bytes.
    EXPECT_EQ(qvtLayoutColumnSize(layout, 4), 2u) << "BIT VARYING(9)";
  }
  // Row privileges add a system word to each row.
  server_->options = QVSRV_OPTION_ROW_PRIVILEGES;
  c_->server = server_;
  QVTTableHandle* table = qvcatCreateStorageTable(c_, first, nullptr, 1);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(qvtLayoutExtrasCount(table->layout), 1u);
  EXPECT_EQ(qvtLayoutColumnCount(table->layout), 2u);
  EXPECT_EQ(c_->exceptionCount, 0);
}

TEST_F(CatalogueAccess, StorageTableRefusals) {
  c_->server = server_;
  EXPECT_EQ(qvcatCreateStorageTable(c_, list(c_, {column(c_, 26, 0)}), nullptr, 1), nullptr) << "unknown code";
  EXPECT_EQ(c_->exceptionCount, 1);
  EXPECT_EQ(qvcatCreateStorageTable(c_, nullptr, nullptr, 1), nullptr) << "no columns";
  // Code 2 is accepted in the test above, so the missing server is the sole reason for the refusal
  // that follows. The final count of 3 shows that each of the three refusals raised one exception.
  c_->server = nullptr;
  EXPECT_EQ(qvcatCreateStorageTable(c_, list(c_, {column(c_, 2, 0)}), nullptr, 1), nullptr) << "no server";
  EXPECT_EQ(c_->exceptionCount, 3);
}

}  // namespace
