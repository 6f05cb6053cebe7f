// The checks of the user statements, GRANT and REVOKE: grantee keys,
// object kinds and the node each makes, the reserved users, and who may
// alter whom.
#include "CheckFixture.h"

#include <vector>

#include "QVCheckRoutines.h"
#include "QVCheckUsers.h"
#include "QVNameResolution.h"
#include "QVResolveTable.h"
#include "QVParseAlter.h"
#include "QVParseGrant.h"
#include "QVParseNames.h"
#include "QVParseSet.h"

namespace {

using qvchecktest::CheckTest;
using qvchecktest::numbers;

// Read through the callback below whenever the checker asks, so a test changes the answer by
// assigning to it.
int gBootstrapping = 0;
int bootstrapping(void*) { return gBootstrapping; }

// Fixture for user and privilege statements. It replaces the checker's services with a set whose
// bootstrapping answer the tests control, and adds CAROL as a user other than BOB, so that acting
// on oneself and acting on somebody else can be told apart.
class UserCheckTest : public CheckTest {
 protected:
  UserCheckTest() {
    // Three of the four callbacks are those of the common fixture, so user, transaction and system
    // key behave as elsewhere. The struct is static so that its address stays valid after the
    // constructor returns.
    static const QVCheckServices kCheck = {qvchecktest::current, qvchecktest::begin, qvchecktest::systemKey,
                                           bootstrapping};
    qviswSetServices(&kCheck);
    gBootstrapping = 0;
    carol_ = row(QVBT_USERS, {{1, "CAROL"}});
  }
  // The text is parsed before the other overload calls clear(), so nothing the parser reports is
  // counted as an error of the check.
  IL2Atom* check(const std::string& text) { return check(parseStatement(text)); }
  // Takes a ready tree, so a test can also check a statement it has put together by hand.
  IL2Atom* check(IL1Atom* statement) {
    clear();
    return qviswCheckStatement(&context_, statement);
  }
  std::vector<int32_t> keys(const IL2Atom* list) {
    std::vector<int32_t> out;
    // The items of a grantee list are not nodes: each pointer holds a user key as a number. They
    // are cast back here and must not be followed as pointers.
    for (int i = 0; i < il2ListCount(list); i++)
      out.push_back(static_cast<int32_t>(reinterpret_cast<uintptr_t>(il2ListItem(list, i))));
    return out;
  }
  int32_t carol_ = 0;
};

TEST_F(UserCheckTest, GrantAndRevokeBuildTheNodeOfTheirObject) {
  const struct {
    const char* text;
    int kind;
    // The grantee list is in a different slot for each node kind, so every case names its own.
    uint32_t granteesSlot;
    std::vector<int> errors;
  } cases[] = {
      {"GRANT SELECT ON T TO PUBLIC, X", IL2KindGrantOnTable, IL2GrantOnTableSlotGrantees, {QVERR_UNKNOWN_USER}},
      {"GRANT USAGE ON COLLATION C1 TO CAROL", IL2KindGrant, IL2GrantSlotGrantees, {}},
      {"GRANT USAGE ON CHARACTER SET SQL_TEXT TO CAROL", IL2KindGrant, IL2GrantSlotGrantees, {QVERR_NO_USAGE}},
      {"REVOKE SELECT ON T FROM CAROL CASCADE", IL2KindRevokeOnTable, IL2RevokeOnTableSlotGrantees, {}},
      {"REVOKE USAGE ON COLLATION C1 FROM PUBLIC RESTRICT", IL2KindRevoke, IL2RevokeSlotGrantees, {}},
      {"GRANT SELECT ON NOSUCH TO CAROL", IL2KindGrantOnTable, IL2GrantOnTableSlotGrantees, {QVERR_UNKNOWN_TABLE}},
  };
  for (const auto& c : cases) {
    IL2Atom* node = check(c.text);
    // The kind is asserted first, because the slot number of the case has a meaning only in a node
    // of that kind.
    ASSERT_EQ(il2Kind(node), c.kind) << c.text;
    EXPECT_EQ(numbers(tuples_), c.errors) << c.text;
    EXPECT_GE(il2ListCount(il2Slot(node, int(c.granteesSlot))), 1) << c.text;
  }
  IL2Atom* grant = check("GRANT SELECT ON T TO PUBLIC, X");
  // The unknown X keeps its place as QVCAT_NONE behind the key of PUBLIC. Code that walks the list
  // has to expect that value.
  EXPECT_EQ(keys(il2Slot(grant, IL2GrantOnTableSlotGrantees)), (std::vector<int32_t>{qvchecktest::gPublicKey, QVCAT_NONE}));
  EXPECT_EQ(tuples_.at(0), "(317, SE, \"X\")");
  IL2Atom* usage = check("GRANT USAGE ON COLLATION C1 TO CAROL WITH GRANT OPTION");
  // Objects other than tables share one node kind, so the object kind has to be stored in the node
  // to tell a collation from the rest.
  EXPECT_EQ(il2SlotInt(usage, IL2GrantSlotObjectKind), QVOBJECT_COLLATION);
  EXPECT_EQ(il2SlotInt(usage, IL2GrantSlotGrantOption), 1);
  EXPECT_EQ(keys(il2Slot(usage, IL2GrantSlotGrantees)), std::vector<int32_t>{carol_});
  IL2Atom* revoke = check("REVOKE GRANT OPTION FOR USAGE ON COLLATION C1 FROM CAROL CASCADE");
  // GRANT OPTION FOR and CASCADE are separate flags, so taking away only the right to grant on
  // does not hide how dependent grants are to be treated.
  EXPECT_EQ(il2SlotInt(revoke, IL2RevokeSlotGrantOptionFor), 1);
  EXPECT_EQ(il2SlotInt(revoke, IL2RevokeSlotCascade), 1);
  EXPECT_EQ(il2SlotInt(revoke, IL2RevokeSlotObjectKind), QVOBJECT_COLLATION);
}

TEST_F(UserCheckTest, PrivilegeListsKeepCodesAndColumnNames) {
  IL2Atom* all = check("GRANT ALL PRIVILEGES ON T TO CAROL");
  ASSERT_EQ(il2Kind(all), IL2KindGrantOnTable);
  // ALL PRIVILEGES is kept as a null list, so null must not be read as "no privileges".
  EXPECT_EQ(il2Slot(all, IL2GrantOnTableSlotPrivileges), nullptr);
  // The column list belongs to SELECT alone. UPDATE gets a null column list, which means the
  // privilege is on the whole table.
  IL2Atom* some = check("GRANT SELECT (A, B), UPDATE ON T TO CAROL WITH GRANT OPTION");
  EXPECT_TRUE(tuples_.empty());
  IL2Atom* list = il2Slot(some, IL2GrantOnTableSlotPrivileges);
  ASSERT_EQ(il2ListCount(list), 2);
  IL2Atom* select = il2ListItem(list, 0);
  EXPECT_EQ(il2Kind(select), IL2KindPrivilege);
  EXPECT_EQ(il2SlotInt(select, IL2PrivilegeSlotCode), QVPRIV_SELECT);
  IL2Atom* columns = il2Slot(select, IL2PrivilegeSlotColumns);
  ASSERT_EQ(il2ListCount(columns), 2);
  // Columns are kept as names in the order written, not as keys.
  EXPECT_STREQ(il2StringText(il2ListItem(columns, 0)), "A");
  EXPECT_STREQ(il2StringText(il2ListItem(columns, 1)), "B");
  EXPECT_EQ(il2SlotInt(il2ListItem(list, 1), IL2PrivilegeSlotCode), QVPRIV_UPDATE);
  EXPECT_EQ(il2Slot(il2ListItem(list, 1), IL2PrivilegeSlotColumns), nullptr);
  EXPECT_EQ(il2SlotInt(some, IL2GrantOnTableSlotGrantOption), 1);
  // REVOKE builds its privilege list for every object kind.
  IL2Atom* revoke = check("REVOKE INSERT, DELETE ON T FROM CAROL RESTRICT");
  EXPECT_EQ(il2ListCount(il2Slot(revoke, IL2RevokeOnTableSlotPrivileges)), 2);
  // RESTRICT is stored as 0 in the cascade slot.
  EXPECT_EQ(il2SlotInt(revoke, IL2RevokeOnTableSlotCascade), 0);
}

TEST_F(UserCheckTest, SystemIsAGranteeOnlyWhileBootstrapping) {
  const struct {
    // The quoted "_system" is refused like "_SYSTEM", so a spelling in lower case is no way around
    // the rule.
    const char* text;
    int bootstrapping;
    std::vector<int> errors;
  } cases[] = {
      {"GRANT SELECT ON T TO \"_SYSTEM\"", 0, {QVERR_GRANT_TO_SYSTEM}},
      {"REVOKE SELECT ON T FROM \"_SYSTEM\" CASCADE", 0, {QVERR_GRANT_TO_SYSTEM}},
      {"GRANT SELECT ON T TO \"_SYSTEM\"", 1, {}},
      {"GRANT SELECT ON T TO \"_system\"", 0, {QVERR_GRANT_TO_SYSTEM}},
  };
  for (const auto& c : cases) {
    gBootstrapping = c.bootstrapping;
    // The node is built even when the grantee is refused, so the reported error is the only sign
    // of the refusal.
    EXPECT_NE(check(c.text), nullptr) << c.text;
    EXPECT_EQ(numbers(tuples_), c.errors) << c.text;
  }
}

// Routines are named as DROP names them (RoutineTest has the SQL cases).
TEST_F(UserCheckTest, AnUnknownRoutineIsRefused) {
  // An unknown routine gives null, whereas an unknown table in GRANT SELECT is reported on a node
  // that is still built.
  EXPECT_EQ(check("GRANT EXECUTE ON PROCEDURE P TO CAROL"), nullptr);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_NO_SUCH_ROUTINE});
}

TEST_F(UserCheckTest, UserStatements) {
  const struct {
    const char* text;
    // Most refusals depend on who asks: BOB may drop or alter himself, but needs to be _SYSTEM to
    // do so to CAROL or to create a user.
    bool asSystem;
    int kind;  // 0: null
    // Only DROP USER gives null here, for a reserved or unknown name. ALTER USER on an unknown
    // user keeps its node. CREATE USER carol clashes with CAROL because an unquoted name is put in
    // upper case.
    std::vector<int> errors;
  } cases[] = {
      {"CREATE USER DAVE", true, IL2KindCreateUser, {}},
      {"CREATE USER DAVE", false, IL2KindCreateUser, {QVERR_NOT_SYSTEM_USER}},
      {"CREATE USER carol", true, IL2KindCreateUser, {QVERR_USER_EXISTS}},
      {"CREATE USER DAVE DEFAULT SCHEMA S1", true, IL2KindCreateUser, {}},
      {"CREATE USER DAVE DEFAULT SCHEMA NOSUCH", true, IL2KindCreateUser, {QVERR_UNKNOWN_SCHEMA}},
      {"DROP USER \"_PUBLIC\" CASCADE", true, 0, {QVERR_RESERVED_NAME}},
      {"DROP USER \"_SYSTEM\" CASCADE", true, 0, {QVERR_RESERVED_NAME}},
      {"DROP USER INFORMATION_SCHEMA CASCADE", true, 0, {QVERR_RESERVED_NAME}},
      {"DROP USER NOSUCH CASCADE", true, 0, {QVERR_UNKNOWN_USER}},
      {"DROP USER BOB RESTRICT", false, IL2KindDropUser, {QVERR_USER_OWNS_SCHEMAS}},
      {"DROP USER BOB CASCADE", false, IL2KindDropUser, {}},
      {"DROP USER CAROL RESTRICT", false, IL2KindDropUser, {QVERR_DROP_OTHER_USER}},
      {"DROP USER CAROL RESTRICT", true, IL2KindDropUser, {}},
      {"ALTER USER BOB SET PASSWD 'x''y'", false, IL2KindAlterUserPassword, {}},
      {"ALTER USER BOB SET PASSWORD 'x'", false, IL2KindAlterUserPassword, {}},
      {"ALTER USER CAROL SET PASSWD 'x'", false, IL2KindAlterUserPassword, {QVERR_ALTER_OTHER_USER}},
      {"ALTER USER CAROL SET PASSWD 'x'", true, IL2KindAlterUserPassword, {}},
      {"ALTER USER NOSUCH SET PASSWD 'x'", true, IL2KindAlterUserPassword, {QVERR_UNKNOWN_USER}},
      {"ALTER USER BOB SET DEFAULT SCHEMA S1", false, IL2KindAlterUserDefaultSchema, {}},
      {"ALTER USER CAROL SET DEFAULT SCHEMA S1", false, IL2KindAlterUserDefaultSchema, {QVERR_ALTER_OTHER_USER}},
      {"ALTER USER BOB SET DEFAULT SCHEMA NOSUCH", false, IL2KindAlterUserDefaultSchema, {QVERR_UNKNOWN_SCHEMA}},
      {"SET SESSION AUTHORIZATION CAROL, 'secret'", false, IL2KindSetSessionAuthorization, {}},
      {"SET SESSION AUTHORIZATION 'NOSUCH'", false, IL2KindSetSessionAuthorization, {QVERR_UNKNOWN_USER}},
  };
  for (const auto& c : cases) {
    // Set for every case, also back to BOB, as the key is a global and would otherwise stay at the
    // previous case's user.
    qvchecktest::gUserKey = c.asSystem ? qvchecktest::gSystemKey : bob_;
    IL2Atom* node = check(c.text);
    EXPECT_EQ(il2Kind(node), c.kind) << c.text;
    EXPECT_EQ(numbers(tuples_), c.errors) << c.text;
  }
  qvchecktest::gUserKey = qvchecktest::gSystemKey;
  EXPECT_EQ(il2SlotInt(check("CREATE USER DAVE DEFAULT SCHEMA S1"), IL2CreateUserSlotDefaultSchema), schema_);
  // Without the clause the slot says QVCAT_NONE, so a user with no default schema differs from one
  // whose schema is S1.
  EXPECT_EQ(il2SlotInt(check("CREATE USER DAVE"), IL2CreateUserSlotDefaultSchema), QVCAT_NONE);
  qvchecktest::gUserKey = bob_;
  check("ALTER USER CAROL SET DEFAULT SCHEMA S1");
  // The same number serves several ALTER USER statements, and the text of the tuple tells which
  // attribute was refused.
  EXPECT_EQ(tuples_.at(0), "(324, SE, \"DEFAULT SCHEMA\")");
  IL2Atom* password = check("ALTER USER CAROL SET PASSWD 'x'");
  // The tuple says PASSWORD although the statement was written with PASSWD, so both spellings end
  // in one message.
  EXPECT_EQ(tuples_.at(0), "(324, SE, \"PASSWORD\")");
  // The refused statement still carries CAROL's key: the name was resolved before or regardless of
  // the refusal.
  EXPECT_EQ(il2SlotInt(password, IL2AlterUserPasswordSlotUser), carol_);
  EXPECT_EQ(il2SlotInt(check("DROP USER BOB CASCADE"), IL2StatementSlotKey), bob_);
}

TEST_F(UserCheckTest, UserNamesGivenAsValuesAreUpperCasedAtExecution) {
  qvchecktest::gUserKey = qvchecktest::gSystemKey;
  IL2Atom* named = check("CREATE USER DAVE");
  // The text of a computed name is not known during the check, so no existing user can be looked
  // up for it. What the check can require is a character type, as the last line of the test shows.
  IL2Atom* computed = check("CREATE USER 'da' || 've'");
  EXPECT_TRUE(tuples_.empty());
  ASSERT_EQ(il2Kind(computed), IL2KindCreateUser);
  const IL2Atom* name = il2Slot(computed, IL2CreateUserSlotName);
  EXPECT_NE(il2Kind(name), il2Kind(il2Slot(named, IL2CreateUserSlotName)));
  EXPECT_STREQ(il2StringText(il2Slot(named, IL2CreateUserSlotName)), "DAVE");
  EXPECT_TRUE(qvtypeIsCharacter(il2ExprTypeCode(name)));
}

TEST_F(UserCheckTest, SessionAuthorizationPasswordMustBeText) {
  // Built by hand around the number 5, so that a password of the wrong type reaches the check.
  IL1Atom* statement = il1Make2(&context_, QVNODE_SET_SESSION_AUTHORIZATION,
                                il1MakeIdentifier(&context_, nullptr, "CAROL"), parse("5", false));
  IL2Atom* node = check(statement);
  EXPECT_EQ(il2Kind(node), IL2KindSetSessionAuthorization);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_PASSWORD_NOT_TEXT});
  // The user is kept as text, not as a key, even when the password is refused.
  EXPECT_STREQ(il2StringText(il2Slot(node, IL2SetSessionAuthorizationSlotUser)), "CAROL");
}

TEST_F(UserCheckTest, SchemaOwnership) {
  // These calls go straight to the ownership test and not through check(), so old tuples have to
  // be cleared here.
  clear();
  EXPECT_TRUE(qviswCheckSchemaOwner(&context_, schema_));
  // False without a report: a caller that needs an error for an unknown schema has to raise it
  // itself. Only a schema that exists and belongs to somebody else is reported, as the last two
  // lines show.
  EXPECT_FALSE(qviswCheckSchemaOwner(&context_, 987654));  // no row: nothing reported
  EXPECT_TRUE(tuples_.empty());
  EXPECT_FALSE(qviswCheckSchemaOwner(&context_, other_));
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_NOT_SCHEMA_OWNER});
}

}  // namespace
