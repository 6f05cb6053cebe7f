// Unique values, primary keys, match columns and translations checked.
#include <gtest/gtest.h>

#include "QVCheckKeys.h"
#include "QVCheckUniqueValues.h"
#include "QVParseTableDefinitions.h"
#include "QVTTransaction.h"
#include "QueryFixture.h"

namespace qvquerytest {
namespace {

using Errors = std::vector<int>;

// Numbers whose names the query checks' headers use for others.
constexpr int kNotABaseTable = 244;
// Reported when a match column list names a column that M lacks, as NOSUCH does in the match
// column cases below.
constexpr int kUnknownColumnOfTable = 115;

// Adds key lookup and primary key rows to the query fixture, so a test can give a table a key
// without running a CREATE TABLE. A table has to be created before primaryKey is called, because
// the column keys are looked up by name.
class KeysTest : public QueryTest {
 protected:
  // Finds the column's row by its table and name and returns the number in column 0. The number is
  // read before the row is released, and a row that was not found is not released.
  int32_t columnKey(int32_t table, const char* name) {
    QVTRow* column = qvcatRowByKeyAndName(&context_, id(QVBT_COLUMNS), table, name);
    const int32_t key = qvcatIntColumn(column, 0);
    if (column) qvtReleaseRow(column);
    return key;
  }
  // The primary key of the table over the columns, in key order.
  void primaryKey(int32_t table, std::initializer_list<const char*> columns) {
    // The constraint's key is derived from the table's, so two tables in one test get separate
    // constraints: table 12 would get 912. The key column rows below carry the same number, which
    // ties them to this constraint.
    row(QVBT_TABLE_CONSTRAINTS, {{3, 900 + table}, {4, "PRIMARY KEY"}, {5, table}});
    int32_t position = 1;
    // Positions count from 1 in the order of the list given, not in the order the table declares
    // its columns.
    for (const char* name : columns)
      row(QVBT_KEY_COLUMN_USAGE, {{1, 900 + table}, {2, table}, {3, columnKey(table, name)}, {4, position++}});
  }
};

// The first statement is built by hand with a null in place of the table, and the second is parsed
// from text. Both report an error and still give a node that can be inspected.
TEST_F(KeysTest, SelectUniqueWithoutATableOrReadOnly) {
  IL2Atom* node = qviswCheckStatement(&context_, il1Make1(&context_, QVNODE_SELECT_UNIQUE, nullptr));
  EXPECT_EQ(errors(), Errors{QVERR_UNIQUE_WITHOUT_TABLE});
  ASSERT_EQ(il2Kind(node), IL2KindSelectUnique);
  EXPECT_EQ(il2TypeCode(il2Slot(node, 1)), QVTypeInteger);
  EXPECT_EQ(il2Slot(node, 2), nullptr);
  // The access mode is put back straight after the check, so that the read-only setting covers
  // this one statement.
  const uint32_t access = transaction_->access;
  transaction_->access = QVTAccessReadOnly;
  node = check("SELECT UNIQUE FROM R");
  transaction_->access = access;
  EXPECT_EQ(errors(), Errors{QVERR_UNIQUE_READ_ONLY});
  EXPECT_EQ(il2SlotInt(il2Slot(node, 2), IL2TableSlotKey), r_) << "the table node is built all the same";
}

TEST_F(KeysTest, PrimaryKeyColumnsInKeyOrder) {
  // K declares B before A while its key is (A, B), so a checker that listed key columns in
  // declaration order would give B, A and fail. G stays outside the key and must not appear.
  const int32_t k = table("K", {{"B", QVTypeInteger}, {"A", QVTypeInteger}, {"G", QVTypeInteger}});
  primaryKey(k, {"A", "B"});
  primaryKey(r_, {"B", "A"});
  IL2Atom* node = check("SELECT PRIMARY KEY FROM R");
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(il2SlotInt(node, IL2SelectPrimaryKeySlotTable), r_);
  EXPECT_EQ(names(il2Slot(node, IL2SelectPrimaryKeySlotColumns)), (std::vector<std::string>{"B", "A"}));
  node = check("SELECT PRIMARY KEY FROM K");
  EXPECT_EQ(names(il2Slot(node, IL2SelectPrimaryKeySlotColumns)), (std::vector<std::string>{"A", "B"}));
  view("RV", {{"A", QVTypeInteger}}, "SELECT A FROM R");
  const struct {
    const char* text;
    Errors reported;
  } refusals[] = {
      {"SELECT PRIMARY KEY FROM Q", {QVERR_NO_PRIMARY_KEY}},
      {"SELECT PRIMARY KEY FROM RV", {kNotABaseTable}},
      {"SELECT PRIMARY KEY FROM DEFINITION_SCHEMA.TABLES", {QVERR_ROOT_TABLE_NAMED}},
      {"SELECT PRIMARY KEY FROM NOSUCH", {QVERR_UNKNOWN_TABLE}},
  };
  // Each refusal reports exactly one error and leaves the columns slot null, whether the table has
  // no key, is a view, is a root table or does not exist.
  for (const auto& c : refusals) {
    node = check(c.text);
    EXPECT_EQ(errors(), c.reported) << c.text;
    EXPECT_EQ(il2Slot(node, IL2SelectPrimaryKeySlotColumns), nullptr) << c.text;
  }
  // Q is checked again because the loop ended on NOSUCH, and the tuple read next has to come from
  // the missing key.
  check("SELECT PRIMARY KEY FROM Q");
  EXPECT_EQ(tuples_.at(0), "(9, SE, \"Q\")");
}

// Ordinals count from 0 in declaration order, so ID is 0, NAME is 1 and NOTE is 2. The list keeps
// the order of the statement: (NOTE, NAME) gives 2, 1. An integer column is reported but keeps its
// ordinal, while an unknown column leaves its item unset.
TEST_F(KeysTest, MatchColumnsAreCharacterColumns) {
  table("M", {{"ID", QVTypeInteger}, {"NAME", QVTypeCharacter, 10}, {"NOTE", QVTypeVarchar, 100}});
  const struct {
    const char* text;
    Errors reported;
    std::vector<int32_t> ordinals;  // -1: unset
  } cases[] = {
      {"ALTER TABLE M SET COLUMN MATCH (NOTE, NAME)", {}, {2, 1}},
      {"ALTER TABLE M SET COLUMN NO MATCH (NAME)", {}, {1}},
      {"ALTER TABLE M SET COLUMN MATCH (ID, NAME)", {QVERR_MATCH_NOT_CHARACTER}, {0, 1}},
      {"ALTER TABLE M SET COLUMN MATCH (NOSUCH, NAME)", {kUnknownColumnOfTable}, {-1, 1}},
  };
  for (const auto& c : cases) {
    IL2Atom* node = check(c.text);
    EXPECT_EQ(errors(), c.reported) << c.text;
    ASSERT_EQ(il2Kind(node), IL2KindSetColumnMatch) << c.text;
    IL2Atom* list = il2Slot(node, IL2SetColumnMatchSlotPositions);
    ASSERT_EQ(il2ListCount(list), int(c.ordinals.size())) << c.text;
    // List items are numbered from 1, hence the i + 1. A -1 is compared as 0, the same reading as
    // ID's ordinal, so the reported error is what tells the third case from the fourth.
    for (size_t i = 0; i < c.ordinals.size(); i++)  // an unset item reads 0
      EXPECT_EQ(il2SlotInt(list, int(i) + 1), c.ordinals[i] < 0 ? 0 : c.ordinals[i]) << c.text << " item " << i;
  }
  EXPECT_EQ(il2SlotInt(check("ALTER TABLE M SET COLUMN NO MATCH (NAME)"), IL2SetColumnMatchSlotMode), 1);
  check("ALTER TABLE M SET COLUMN MATCH (ID)");
  EXPECT_EQ(tuples_.at(0), "(307, SE, \"ID\")");
  // Another's table: no node.
  EXPECT_EQ(check("ALTER TABLE OTHER.RO SET COLUMN MATCH (A)"), nullptr);
  // Unlike a bad column, which still leaves a node with its list, a table of another owner ends
  // the check without a node.
  EXPECT_EQ(errors(), Errors{QVERR_NOT_SCHEMA_OWNER});
}

// Usage of the character set and of TR is given to the public key first, as the statements refer
// to both. TR also serves as the existing name that the fourth case collides with.
TEST_F(KeysTest, Translations) {
  usage(qvchecktest::gPublicKey, characterSet_, "CHARACTER SET");
  usage(qvchecktest::gPublicKey, row(QVBT_TRANSLATIONS, {{1, catalog_}, {2, schema_}, {3, "TR"}}), "TRANSLATION");
  const struct {
    const char* text;
    Errors reported;
    // The kind expected in the source slot. It is 0 for IDENTITY, which the three refused cases
    // use as well.
    int source;
  } cases[] = {
      {"CREATE TRANSLATION T2 FOR SQL_TEXT TO SQL_TEXT FROM EXTERNAL ('upper')", {}, IL2KindExternalTranslation},
      {"CREATE TRANSLATION T2 FOR SQL_TEXT TO SQL_TEXT FROM TR", {}, IL2KindTranslation},
      {"CREATE TRANSLATION T2 FOR SQL_TEXT TO SQL_TEXT FROM IDENTITY", {}, 0},
      {"CREATE TRANSLATION TR FOR SQL_TEXT TO SQL_TEXT FROM IDENTITY", {QVERR_TRANSLATION_EXISTS}, 0},
      {"CREATE TRANSLATION OTHER.T2 FOR SQL_TEXT TO SQL_TEXT FROM IDENTITY", {QVERR_NOT_SCHEMA_OWNER}, 0},
      {"CREATE TRANSLATION T2 FOR NOSET TO SQL_TEXT FROM IDENTITY", {QVERR_UNKNOWN_CHARACTER_SET}, 0},
  };
  // Refused statements must still give a CREATE TRANSLATION node, so the kind is asserted for them
  // too, before its slots are read.
  for (const auto& c : cases) {
    IL2Atom* node = check(c.text);
    EXPECT_EQ(errors(), c.reported) << c.text;
    ASSERT_EQ(il2Kind(node), IL2KindCreateTranslation) << c.text;
    EXPECT_EQ(il2Kind(il2Slot(node, IL2CreateTranslationSlotSource)), c.source) << c.text;
  }
  // T2 has no catalogue row yet, so its name node carries the schema's key and the text of the
  // name, with QVCAT_NONE as the object.
  IL2Atom* node = check("CREATE TRANSLATION T2 FOR SQL_TEXT TO SQL_TEXT FROM EXTERNAL ('upper')");
  IL2Atom* name = il2Slot(node, 1);
  EXPECT_EQ(il2SlotInt(name, IL2ObjectNameSlotSchema), schema_);
  EXPECT_EQ(il2SlotInt(name, IL2ObjectNameSlotObject), QVCAT_NONE);
  EXPECT_STREQ(il2SlotStringText(name, IL2ObjectNameSlotName), "T2");
  EXPECT_EQ(il2SlotInt(il2Slot(node, IL2CreateTranslationSlotSourceSet), 1), characterSet_);
  EXPECT_STREQ(il2SlotStringText(il2Slot(node, IL2CreateTranslationSlotSource), IL2ExternalTranslationSlotText),
               "upper");
}

}  // namespace
}  // namespace qvquerytest
