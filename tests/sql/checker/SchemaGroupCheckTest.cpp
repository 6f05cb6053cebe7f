// The checks of CREATE SCHEMA and DROP SCHEMA, and of the group and
// row-privilege statements, with row-privilege mode on and off.
#include "CheckFixture.h"

#include <vector>

#include "QVCheckConstraints.h"
#include "QVCheckSchemas.h"
#include "QVCheckUsers.h"
#include "QVNameResolution.h"
#include "QVResolveTable.h"

namespace {

using qvchecktest::CheckTest;
using qvchecktest::numbers;

// Fixture for statements that need a second user, a group with a member and a table with a typed
// column. The rows are written before each test, and check() runs one statement against them. What
// the tests compare is the returned node, the tuples the check reported and, for CREATE SCHEMA,
// the context it leaves behind.
class SchemaCheckTest : public CheckTest {
 protected:
  SchemaCheckTest() {
    // The order matters: row() hands back the key of the new row, and the membership row below
    // needs the keys of both the group and CAROL.
    carol_ = row(QVBT_USERS, {{1, "CAROL"}});
    group_ = row(QVBT_GROUPS, {{1, "SALES_GROUP"}});
    row(QVBT_GROUP_MEMBERS, {{1, group_}, {2, carol_}});
    t9_ = row(QVBT_TABLES, {{1, catalog_}, {2, schema_}, {3, "T9"}, {4, "B"}, {5, 1}});
    // The type descriptor on the next line refers to the column by this key, so the column row has
    // to be written before it.
    const int32_t a = row(QVBT_COLUMNS, {{1, 1}, {2, t9_}, {3, "A"}, {4, QVCAT_NONE}});
    row(QVBT_DATA_TYPE_DESCRIPTOR, {{1, t9_}, {2, a}, {4, QVTypeInteger}, {9, 31}, {10, 10}, {11, 0}});
    // The mode is a global that outlives the test. It is saved before being switched on, and the
    // destructor puts it back, so that RowPrivilegeModeOff, which sets it to 0, does not change
    // the tests run after it.
    savedRowPrivileges_ = qvsrvRowLevelPrivileges;
    qvsrvRowLevelPrivileges = 1;
  }
  ~SchemaCheckTest() override { qvsrvRowLevelPrivileges = savedRowPrivileges_; }
  IL2Atom* check(const std::string& text) {
    // Parsing comes before clear(), so the tuples a test reads afterwards come from the check
    // alone and not from the parser or an earlier statement.
    IL1Atom* statement = parseStatement(text);
    clear();
    return qviswCheckStatement(&context_, statement);
  }
  // The current user is a global too and stays as set until the next call, so a test that switches
  // users in a loop sets the user again before its later checks.
  void asSystem(bool system) { qvchecktest::gUserKey = system ? qvchecktest::gSystemKey : bob_; }
  int32_t carol_ = 0, group_ = 0, t9_ = 0, savedRowPrivileges_ = 0;
};

TEST_F(SchemaCheckTest, CreateSchemaDeclaresItsElementsFirst) {
  // Remembered because the check works on the shared context. The comparison at the end shows that
  // checking the elements leaves the character set as it was.
  const int32_t before = context_.characterSetKey;
  IL2Atom* node = check("CREATE SCHEMA S2 CREATE TABLE T2 (A INTEGER) CREATE DOMAIN D2 AS INTEGER");
  ASSERT_EQ(il2Kind(node), IL2KindCreateSchema);
  EXPECT_TRUE(tuples_.empty());
  // The statement names neither catalogue nor owner, so the node gets the fixture's catalogue and
  // the current user, BOB.
  EXPECT_EQ(il2SlotInt(node, IL2CreateSchemaSlotCatalog), catalog_);
  EXPECT_STREQ(il2SlotStringText(node, IL2CreateSchemaSlotName), "S2");
  EXPECT_EQ(il2SlotInt(node, IL2CreateSchemaSlotOwner), bob_);
  IL2Atom* elements = il2Slot(node, IL2CreateSchemaSlotElements);
  ASSERT_EQ(il2ListCount(elements), 2);
  EXPECT_EQ(il2Kind(il2ListItem(elements, 0)), IL2KindCreateTable);
  EXPECT_EQ(il2Kind(il2ListItem(elements, 1)), IL2KindCreateDomain);
  // The name of the schema being defined may be set only while its elements are checked. It must
  // be null again afterwards, on the failing statements below as well, or it would carry over into
  // the next check on this context.
  EXPECT_EQ(context_.definedSchemaName, nullptr);
  EXPECT_EQ(context_.characterSetKey, before);

  const struct {
    const char* text;
    // An existing schema, an unknown owner and an unknown catalogue are reported and still give a
    // node. Declaring T2 twice gives null. A caller therefore cannot take a node as proof that
    // nothing was reported.
    bool built;
    std::vector<int> errors;
  } cases[] = {
      {"CREATE SCHEMA S1", true, {QVERR_SCHEMA_EXISTS}},
      {"CREATE SCHEMA S2 AUTHORIZATION NOSUCH", true, {QVERR_UNKNOWN_AUTHORIZATION}},
      {"CREATE SCHEMA NOSUCH.S2", true, {QVERR_UNKNOWN_CATALOG}},
      {"CREATE SCHEMA S2 CREATE TABLE T2 (A INTEGER) CREATE TABLE T2 (B INTEGER)", false, {QVERR_DECLARED_TWICE}},
  };
  for (const auto& c : cases) {
    IL2Atom* checked = check(c.text);
    EXPECT_EQ(checked != nullptr, c.built) << c.text;
    EXPECT_EQ(numbers(tuples_), c.errors) << c.text;
    EXPECT_EQ(context_.definedSchemaName, nullptr) << c.text;
  }
  // AUTHORIZATION replaces the default owner: the slot holds CAROL's key although BOB runs the
  // statement.
  EXPECT_EQ(il2SlotInt(check("CREATE SCHEMA S2 AUTHORIZATION CAROL"), IL2CreateSchemaSlotOwner), carol_);
}

TEST_F(SchemaCheckTest, AViewFindsATableDeclaredAfterIt) {
  // V is written before T2. A check that resolved the elements strictly in written order would
  // report T2 as unknown here.
  IL2Atom* node = check("CREATE SCHEMA S2 CREATE VIEW V AS SELECT * FROM T2 CREATE TABLE T2 (A INTEGER)");
  // The emptiness test must come first, since a clean check leaves no element 0 to read.
  if (!numbers(tuples_).empty() && numbers(tuples_)[0] == QVERR_NOT_AVAILABLE)
    GTEST_SKIP() << "the check of CREATE VIEW is not built on this branch";
  ASSERT_EQ(il2Kind(node), IL2KindCreateSchema);
  EXPECT_TRUE(tuples_.empty());
  EXPECT_EQ(il2ListCount(il2Slot(node, IL2CreateSchemaSlotElements)), 2);
}

TEST_F(SchemaCheckTest, DropSchema) {
  // S3 gets one table and one domain, so RESTRICT has two separate things to report, while S4
  // below stays empty and can be dropped with RESTRICT.
  const int32_t s3 = row(QVBT_SCHEMATA, {{1, bob_}, {2, catalog_}, {3, "S3"}});
  row(QVBT_TABLES, {{1, catalog_}, {2, s3}, {3, "T3"}, {4, "B"}});
  row(QVBT_DOMAINS, {{1, catalog_}, {2, s3}, {3, "D3"}});
  // The owner is _SYSTEM and the case below runs as _SYSTEM, so the refusal can come only from the
  // reserved name and not from ownership.
  row(QVBT_SCHEMATA, {{1, qvchecktest::gSystemKey}, {2, catalog_}, {3, "DEFINITION_SCHEMA"}});
  row(QVBT_SCHEMATA, {{1, bob_}, {2, catalog_}, {3, "S4"}});
  const struct {
    const char* text;
    bool system;
    // RESTRICT on a schema that still holds objects reports them and keeps the node. A reserved,
    // unknown or foreign schema, or an unknown catalogue, gives null.
    bool built;
    std::vector<int> errors;
  } cases[] = {
      {"DROP SCHEMA S3 RESTRICT", false, true, {QVERR_SCHEMA_HOLDS_TABLES, QVERR_SCHEMA_HOLDS_DOMAINS}},
      {"DROP SCHEMA S3 CASCADE", false, true, {}},
      {"DROP SCHEMA S4 RESTRICT", false, true, {}},
      {"DROP SCHEMA DEFINITION_SCHEMA CASCADE", true, false, {QVERR_RESERVED_NAME}},
      {"DROP SCHEMA NOSUCH CASCADE", false, false, {QVERR_UNKNOWN_SCHEMA}},
      {"DROP SCHEMA OTHER CASCADE", false, false, {QVERR_NOT_SCHEMA_OWNER}},
      {"DROP SCHEMA NOSUCH.S3 CASCADE", false, false, {QVERR_UNKNOWN_CATALOG}},
  };
  for (const auto& c : cases) {
    asSystem(c.system);
    IL2Atom* node = check(c.text);
    EXPECT_EQ(node != nullptr, c.built) << c.text;
    EXPECT_EQ(numbers(tuples_), c.errors) << c.text;
  }
  asSystem(false);
  // The node carries the key of the schema row, not its name, so this shows that S3 was resolved
  // during the check.
  EXPECT_EQ(il2SlotInt(check("DROP SCHEMA S3 CASCADE"), IL2StatementSlotKey), s3);
  check("DROP SCHEMA S3 RESTRICT");
  // Tables are reported ahead of domains, so the first tuple is the one about tables, and it names
  // the schema rather than T3. at() throws on an empty list, which fails the test instead of
  // reading past the end.
  EXPECT_EQ(tuples_.at(0), "(282, SE, \"S3\")");
}

TEST_F(SchemaCheckTest, GroupStatements) {
  const struct {
    const char* text;
    bool system;
    // Comparing the kind also covers the null results, because il2Kind gives 0 for a null node.
    int kind;  // 0: null
    // A group or user name that cannot be resolved gives null. Refusals over the current user, an
    // existing group or membership keep the node.
    std::vector<int> errors;
  } cases[] = {
      {"CREATE GROUP G2", true, IL2KindCreateGroup, {}},
      {"CREATE GROUP G2", false, IL2KindCreateGroup, {QVERR_NOT_SYSTEM_USER}},
      {"CREATE GROUP SALES_GROUP", true, IL2KindCreateGroup, {QVERR_GROUP_EXISTS}},
      {"DROP GROUP SALES_GROUP RESTRICT", true, IL2KindDropGroup, {QVERR_GROUP_HAS_MEMBERS}},
      {"DROP GROUP SALES_GROUP CASCADE", true, IL2KindDropGroup, {}},
      {"DROP GROUP NOSUCH CASCADE", true, 0, {QVERR_UNKNOWN_GROUP}},
      {"ALTER GROUP SALES_GROUP ADD USER BOB", true, IL2KindAddGroupMember, {}},
      {"ALTER GROUP SALES_GROUP ADD USER CAROL", true, IL2KindAddGroupMember, {QVERR_ALREADY_MEMBER}},
      {"ALTER GROUP SALES_GROUP DROP USER CAROL", true, IL2KindDropGroupMember, {}},
      {"ALTER GROUP SALES_GROUP DROP USER BOB", true, IL2KindDropGroupMember, {QVERR_NOT_MEMBER}},
      {"ALTER GROUP SALES_GROUP ADD USER NOSUCH", true, 0, {QVERR_UNKNOWN_USER}},
      {"ALTER GROUP NOSUCH ADD USER BOB", true, 0, {QVERR_UNKNOWN_GROUP}},
      {"ALTER USER BOB SET DEFAULT GROUP SALES_GROUP", false, IL2KindSetDefaultGroup, {}},
      {"ALTER USER CAROL SET DEFAULT GROUP SALES_GROUP", false, IL2KindSetDefaultGroup, {QVERR_ALTER_OTHER_USER}},
      {"ALTER USER CAROL SET DEFAULT GROUP SALES_GROUP", true, IL2KindSetDefaultGroup, {}},
      {"ALTER USER BOB SET DEFAULT GROUP NOSUCH", false, 0, {QVERR_UNKNOWN_GROUP}},
  };
  for (const auto& c : cases) {
    asSystem(c.system);
    EXPECT_EQ(il2Kind(check(c.text)), c.kind) << c.text;
    // The cases do not build on each other, as a check writes nothing to the catalogue: ADD USER
    // BOB passes, and the later DROP USER BOB still finds that he is no member.
    EXPECT_EQ(numbers(tuples_), c.errors) << c.text;
  }
  asSystem(true);
  IL2Atom* member = check("ALTER GROUP SALES_GROUP DROP USER CAROL");
  EXPECT_EQ(il2SlotInt(member, IL2GroupMemberSlotGroup), group_);
  EXPECT_EQ(il2SlotInt(member, IL2GroupMemberSlotUser), carol_);
  // Adding the same user twice: the second sees the first's row.
  ASSERT_EQ(il2Kind(check("ALTER GROUP SALES_GROUP ADD USER BOB")), IL2KindAddGroupMember);
  // The check above added no membership, so the row is written by hand, as executing the statement
  // would. Only then can the second ADD report BOB as a member.
  row(QVBT_GROUP_MEMBERS, {{1, group_}, {2, bob_}});
  check("ALTER GROUP SALES_GROUP ADD USER BOB");
  EXPECT_EQ(tuples_.at(0), "(396, SE, \"BOB\")");
}

TEST_F(SchemaCheckTest, RowPrivilegeStatements) {
  const struct {
    const char* text;
    bool system;
    // Here an unknown user or group keeps the node, unlike in the group statements. Only UPDATE on
    // an unknown table gives null; ALTER TABLE on an unknown table still builds its node.
    int kind;
    std::vector<int> errors;
  } cases[] = {
      {"ALTER TABLE T SET DEFAULT PRIVILEGES (USER =*)", false, IL2KindSetDefaultPrivileges, {}},
      {"ALTER TABLE T SET DEFAULT PRIVILEGES (USER =*) USER CAROL", false, IL2KindSetDefaultPrivileges,
       {QVERR_ALTER_OTHER_USER}},
      {"ALTER TABLE T SET DEFAULT PRIVILEGES (USER =*) USER CAROL", true, IL2KindSetDefaultPrivileges, {}},
      {"ALTER TABLE NOSUCH SET DEFAULT PRIVILEGES (USER =*)", false, IL2KindSetDefaultPrivileges,
       {QVERR_UNKNOWN_TABLE}},
      {"UPDATE T9 SET PRIVILEGES (USER =*, GROUP =*) WHERE A = 1", false, IL2KindUpdateRowPrivileges, {}},
      {"UPDATE T9 SET PRIVILEGES (USER =*)", false, IL2KindUpdateRowPrivileges, {}},
      {"UPDATE T9 SET GROUP SALES_GROUP WHERE A = 1", false, IL2KindUpdateRowGroup, {}},
      {"UPDATE T9 SET GROUP NOSUCH", false, IL2KindUpdateRowGroup, {QVERR_UNKNOWN_GROUP}},
      {"UPDATE T9 SET USER CAROL", false, IL2KindUpdateRowUser, {}},
      {"UPDATE T9 SET USER NOSUCH", false, IL2KindUpdateRowUser, {QVERR_UNKNOWN_USER}},
      {"UPDATE NOSUCH SET USER CAROL", false, 0, {QVERR_UNKNOWN_TABLE}},
  };
  for (const auto& c : cases) {
    asSystem(c.system);
    EXPECT_EQ(il2Kind(check(c.text)), c.kind) << c.text;
    EXPECT_EQ(numbers(tuples_), c.errors) << c.text;
  }
  asSystem(false);
  IL2Atom* defaults = check("ALTER TABLE T SET DEFAULT PRIVILEGES (USER =*)");
  EXPECT_EQ(il2SlotInt(defaults, IL2SetDefaultPrivilegesSlotTable), table_);
  // Without a USER clause the defaults belong to the current user, hence the switch back to BOB
  // above.
  EXPECT_EQ(il2SlotInt(defaults, IL2SetDefaultPrivilegesSlotUser), bob_);
  // USER =* sets all privilege bits in the user's field only. GROUP is not mentioned, so the
  // expected value has no bits outside that field.
  EXPECT_EQ(il2SlotInt(defaults, IL2SetDefaultPrivilegesSlotPrivileges), QVROW_ALL << QVROW_SHIFT_USER);
  IL2Atom* owner = check("UPDATE T9 SET USER CAROL WHERE A = 1");
  EXPECT_EQ(il2SlotInt(owner, IL2UpdateRowOwnerSlotValue), carol_);
  EXPECT_NE(il2Slot(owner, IL2UpdateRowOwnerSlotTable), nullptr);
  EXPECT_NE(il2Slot(owner, IL2UpdateRowOwnerSlotWhere), nullptr);
  // The constraints node is expected even though the fixture writes no constraint row for T9, so a
  // reader of this slot finds a node and not null.
  EXPECT_EQ(il2Kind(il2Slot(owner, IL2UpdateRowOwnerSlotConstraints)), IL2KindTableConstraints);
  // The node of an unknown group is still built, with QVCAT_NONE where the key would be. The
  // reported error, not a null node, tells that the statement failed.
  EXPECT_EQ(il2SlotInt(check("UPDATE T9 SET GROUP NOSUCH"), IL2UpdateRowOwnerSlotValue), QVCAT_NONE);
}

// Without row-privilege mode every statement of the family is one
// exception and nothing else.
TEST_F(SchemaCheckTest, RowPrivilegeModeOff) {
  qvsrvRowLevelPrivileges = 0;
  // Run as _SYSTEM, so that a refusal cannot be due to the user's rank.
  asSystem(true);
  // Valid statements are mixed with ones naming NOSUCH. These would report an unknown name if the
  // check looked names up before testing the mode, so the mode has to be tested first.
  for (const char* text : {"UPDATE T SET PRIVILEGES (USER =*) WHERE A = 1", "UPDATE T SET USER NOSUCH",
                           "UPDATE T SET GROUP SALES_GROUP", "CREATE GROUP G2", "DROP GROUP NOSUCH CASCADE",
                           "ALTER GROUP SALES_GROUP ADD USER BOB", "ALTER USER BOB SET DEFAULT GROUP SALES_GROUP",
                           "ALTER TABLE NOSUCH SET DEFAULT PRIVILEGES (USER =*)"}) {
    EXPECT_EQ(check(text), nullptr) << text;
    EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_NO_ROW_PRIVILEGES}) << text;
  }
}

}  // namespace
