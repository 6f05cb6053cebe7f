// The checker's entry: the bootstrap restriction, the transaction choice
// and end-idle flag per kind, the statements checked at the entry, and
// statement lists.
#include "CheckFixture.h"

#include <algorithm>
#include <vector>

#include "QVCheckFunctions.h"
#include "QVCheckLookups.h"
#include "QVResolveTable.h"
#include "QVNameResolution.h"
#include "QVParseAlter.h"
#include "QVParseNames.h"

namespace {

using qvchecktest::CheckTest;
using qvchecktest::numbers;
using qvchecktest::gCalls;

// Drives qviswCheckStatement and several lookup functions, with statements either parsed from text
// or built by hand as nodes. check() clears the reports and call counts first, so that afterwards
// tuples_ and gCalls show the effect of that one statement. Some tests change context_ or switch
// gUserKey and lean on the fixture being built anew for each test. A refused statement may still
// yield a node, so the tests look at the node and at the reported numbers.
class EntryTest : public CheckTest {
 protected:
  IL2Atom* check(IL1Atom* statement) {
    clear();
    gCalls = {};
    return qviswCheckStatement(&context_, statement);
  }
  IL2Atom* check(const std::string& text) { return check(parseStatement(text)); }
  IL1Atom* name(const char* text) {
    // Only the third part is filled; without catalogue and schema the name is looked up in the
    // current schema S1.
    return il1Make3(&context_, QVNODE_QUALIFIED_NAME, nullptr, nullptr, il1MakeIdentifier(&context_, nullptr, text));
  }
};

TEST_F(EntryTest, WithoutACurrentSchemaOnlyTheSchemaMakingStatementsPass) {
  context_.schemaKey = QVCAT_NONE;
  // A value put there only to see whether a check writes the field.
  context_.statementKind = 4711;
  EXPECT_EQ(check("SET CATALOG 'SALES'"), nullptr);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_NO_SCHEMA_FOR_NAME});
  EXPECT_EQ(context_.statementKind, 4711);  // untouched by a refusal
  for (const char* text : {"CREATE SCHEMA S2", "CREATE USER U2", "GRANT SELECT ON S1.T TO PUBLIC",
                           "CREATE INDEX S1.I ON S1.T (A)", "COMMIT"}) {
    check(text);
    const std::vector<int> reported = numbers(tuples_);
    // Asks only that this one error is missing; the statements may report others.
    EXPECT_TRUE(std::find(reported.begin(), reported.end(), QVERR_NO_SCHEMA_FOR_NAME) == reported.end()) << text;
    EXPECT_NE(context_.statementKind, 4711) << text;
  }
  EXPECT_EQ(il2Kind(check("COMMIT")), IL2KindCommit);
}

TEST_F(EntryTest, TransactionChoiceAndEndIdleFlag) {
  // The counts are calls of the fakes: SET SCHEMA takes the current transaction, SELECT begins
  // one, and COMMIT asks for neither. The two SET TRANSACTION forms differ in the flag: READ ONLY
  // sets it, MAX does not.
  const struct {
    const char* text;
    int current;
    int begin;
    int endIdle;
  } cases[] = {
      {"SET SCHEMA 'S1'", 1, 0, 1},
      {"SET TRANSACTION READ ONLY", 0, 0, 1},
      {"COMMIT", 0, 0, 0},
      {"ROLLBACK", 0, 0, 0},
      {"SELECT A FROM T", 0, 1, 0},
      {"SET TRANSACTION MAX TO 5", 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Without this the pointer from the previous case could remain, and the last expectation would
    // prove nothing.
    context_.transaction = nullptr;
    check(c.text);
    EXPECT_EQ(gCalls.current, c.current) << c.text;
    EXPECT_EQ(gCalls.begin, c.begin) << c.text;
    EXPECT_EQ(context_.endIdleTransaction, c.endIdle) << c.text;
    // The sum is the condition: 1 + 0 for SET SCHEMA expects the transaction, 0 + 0 for COMMIT
    // expects null.
    EXPECT_EQ(context_.transaction, c.current + c.begin ? transaction_ : nullptr) << c.text;
  }
  // Every parse kind the table holds has its compiled kind; the others none.
  int compiled = 0;
  EXPECT_TRUE(qviswStatementKindInfo(QVNODE_SWITCH_TRANSACTION_LOG, &compiled, nullptr, nullptr));
  EXPECT_EQ(compiled, IL2KindSwitchToNewTransactionLog);
  EXPECT_FALSE(qviswStatementKindInfo(QVNODE_PLUS, &compiled, nullptr, nullptr));
}

// A statement whose check is still to come names itself; one the table does
// not hold gives nothing at all.
TEST_F(EntryTest, KindsCheckedLaterAndUnknownKinds) {
  IL1Atom* later = parseStatement("OPTIMIZE DATABASE");
  EXPECT_EQ(check(later), nullptr);
  ASSERT_EQ(tuples_.size(), 1u);
  EXPECT_EQ(tuples_[0], std::string("(123, EC, \"the check of ") + il1KindName(il1Kind(later)) + " is not built yet\")");
  EXPECT_EQ(check(il1Make0(&context_, QVNODE_PLUS)), nullptr);
  EXPECT_TRUE(tuples_.empty());
}

TEST_F(EntryTest, SystemStatements) {
  // Another user: the node is made, and the error stops it.
  IL2Atom* node = check(il1Make0(&context_, QVNODE_SWITCH_TRANSACTION_LOG));
  EXPECT_EQ(il2Kind(node), IL2KindSwitchToNewTransactionLog);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_NOT_SYSTEM_USER});
  // The user counts as the system user when the two fakes return the same key, so the statement
  // now passes without a report.
  qvchecktest::gUserKey = qvchecktest::gSystemKey;
  EXPECT_EQ(il2Kind(check(il1Make0(&context_, QVNODE_SWITCH_TRANSACTION_LOG))), IL2KindSwitchToNewTransactionLog);
  EXPECT_TRUE(tuples_.empty());
  IL2Atom* limit = check("SET TRANSACTION MAX TO 16");
  EXPECT_EQ(il2Kind(limit), IL2KindSetTransactionMax);
  EXPECT_EQ(il2Kind(il2Slot(limit, IL2StatementSlotValue)), IL2KindExactLiteral);
  EXPECT_TRUE(tuples_.empty());
  check("DROP CONNECTION 5");
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_VALUE_NOT_TYPE});
  EXPECT_EQ(tuples_.at(0), "(62, SE, \"CHARACTER\")");
  IL2Atom* restore = check(il1Make1(&context_, QVNODE_RESTORE_FROM_BACKUP, nullptr));
  EXPECT_EQ(il2Kind(restore), IL2KindRestoreFromBackup);
  EXPECT_EQ(il2Slot(restore, 1), nullptr);
}

// The settings every client sends on connecting: the flag passes through,
// and the zone is LOCAL, a displacement HOUR TO MINUTE or a name.
TEST_F(EntryTest, SessionSettingsClientsSendOnConnecting) {
  constexpr int kAny = -1;
  // The two refused intervals fail for different reasons: DAY TO HOUR is a day-time interval with
  // the wrong fields, while YEAR TO MONTH is not a day-time interval at all and gets the same
  // error as the number 3600.
  const struct {
    const char* text;
    int kind;
    std::vector<int> reported;
    int operandKind;  // of slot 1; 0: an integer, kAny: any expression
    int32_t flag;
  } cases[] = {
      {"SET COMMIT TRUE", IL2KindSetCommit, {}, 0, 1},
      {"SET COMMIT FALSE", IL2KindSetCommit, {}, 0, 0},
      {"SET POSITION OF ERRORS TRUE", IL2KindSetPositionOfErrors, {}, 0, 1},
      {"SET POSITION OF ERRORS FALSE", IL2KindSetPositionOfErrors, {}, 0, 0},
      {"SET TIME ZONE 'Europe/Paris'", IL2KindSetTimeZone, {}, IL2KindCharacterLiteral, 0},
      {"SET TIME ZONE LOCAL", IL2KindSetTimeZone, {}, IL2KindLocalTimeZone, 0},
      {"SET TIME ZONE INTERVAL '+02:00' HOUR TO MINUTE", IL2KindSetTimeZone, {}, kAny, 0},
      {"SET TIME ZONE INTERVAL '1 02' DAY TO HOUR", IL2KindSetTimeZone, {QVERR_ZONE_INTERVAL}, kAny, 0},
      {"SET TIME ZONE INTERVAL '1-02' YEAR TO MONTH", IL2KindSetTimeZone, {QVERR_FUNCTION_ARGUMENT}, kAny, 0},
      {"SET TIME ZONE 3600", IL2KindSetTimeZone, {QVERR_FUNCTION_ARGUMENT}, IL2KindExactLiteral, 0},
  };
  for (const auto& c : cases) {
    IL2Atom* node = check(c.text);
    EXPECT_EQ(numbers(tuples_), c.reported) << c.text;
    ASSERT_EQ(il2Kind(node), c.kind) << c.text;
    EXPECT_EQ(context_.endIdleTransaction, 1) << c.text;
    // Slot 1 holds either a node or a plain integer, so operandKind picks the way to read it; 0
    // reads the flag.
    if (c.operandKind == kAny)
      EXPECT_NE(il2Slot(node, 1), nullptr) << c.text;
    else if (c.operandKind)
      EXPECT_EQ(il2Kind(il2Slot(node, 1)), c.operandKind) << c.text;
    else
      EXPECT_EQ(il2SlotInt(node, 1), c.flag) << c.text;
  }
}

TEST_F(EntryTest, TableEncryptionKeys) {
  const struct {
    const char* key;  // null: none
    std::vector<int> reported;
  } cases[] = {
      {"NULL", {QVERR_KEY_IS_NULL}},
      {"'abc'", {QVERR_KEY_NOT_BITS}},
      {"X'0F'", {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) {
    IL1Atom* key = nullptr;
    // Parsed before check(), whose clear() drops whatever the parse reported. The text NULL and no
    // key are two cases: the first gives a node, the second leaves the pointer null.
    if (c.key) key = parse(c.key, false);
    IL2Atom* node = check(il1Make3(&context_, QVNODE_SET_TABLE_ENCRYPTION, name("T"), 1, key));
    EXPECT_EQ(numbers(tuples_), c.reported) << (c.key ? c.key : "none");
    ASSERT_EQ(il2Kind(node), IL2KindSetTableEncryption);
    EXPECT_EQ(il2SlotInt(node, 1), table_);
    EXPECT_EQ(il2SlotInt(node, 2), 1);
    // A refused key still fills slot 3; it is empty only when no key was given.
    EXPECT_EQ(il2Slot(node, 3) == nullptr, c.key == nullptr);
  }
  // Unknown tables, and tables of a schema the user does not own.
  IL2Atom* unknown = check(il1Make1(&context_, QVNODE_DROP_TABLE_ENCRYPTION, name("NOSUCH")));
  EXPECT_EQ(il2SlotInt(unknown, 1), QVCAT_NONE);
  EXPECT_EQ(tuples_.at(0), "(116, SE, \"NOSUCH\")");
  // S1 belongs to BOB, so _SYSTEM fails the owner test: being the system user does not help here.
  qvchecktest::gUserKey = qvchecktest::gSystemKey;
  check(il1Make1(&context_, QVNODE_DROP_TABLE_ENCRYPTION, name("T")));
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_NOT_SCHEMA_OWNER});
}

TEST_F(EntryTest, ListsKeepOneItemPerStatement) {
  // The length is counted by hand, 7 + 1 + 8 + 1 + 9 + 1 + 8 = 35, and must follow any change of
  // the text.
  qvtpTokenize(&context_, "COMMIT; OPTIMIZE DATABASE; ROLLBACK", 35);
  IL1Atom* list = qvparseStatements(&context_);
  clear();
  // Not 0, so that the expectation below can tell a depth left as it was from one reset.
  context_.statementBlockDepth = 3;
  IL2Atom* checked = qviswCheckStatementList(&context_, list);
  ASSERT_EQ(il2ListCount(checked), 3);
  EXPECT_EQ(il2Kind(il2ListItem(checked, 0)), IL2KindCommit);
  // OPTIMIZE DATABASE gives null, yet keeps its place, so item i still belongs to statement i.
  EXPECT_EQ(il2ListItem(checked, 1), nullptr);
  EXPECT_EQ(il2Kind(il2ListItem(checked, 2)), IL2KindRollback);
  EXPECT_EQ(context_.statementBlockDepth, 3);
  EXPECT_EQ(qviswCheckStatementList(&context_, nullptr), nullptr);
}

TEST_F(EntryTest, SharedLookups) {
  clear();
  QVResolvedName resolved{};
  EXPECT_EQ(qviswResolveTableName(&context_, name("T"), &resolved), 1);
  EXPECT_EQ(resolved.objectKey, table_);
  if (resolved.row) qvtReleaseRow(resolved.row);
  EXPECT_EQ(qviswResolveTableName(&context_, name("NOSUCH"), &resolved), 0);
  IL1Atom* local = il1Make1(&context_, QVNODE_QUALIFIED_LOCAL_TABLE_NAME, il1MakeIdentifier(&context_, nullptr, "L"));
  EXPECT_EQ(qviswResolveTableName(&context_, local, &resolved), 0);
  EXPECT_EQ(numbers(tuples_), (std::vector<int>{QVERR_UNKNOWN_TABLE, QVERR_UNKNOWN_LOCAL_TABLE}));

  clear();
  // Column 4 tells the two apart: V for a view, B for the base table T.
  const int32_t view = row(QVBT_TABLES, {{1, catalog_}, {2, schema_}, {3, "V"}, {4, "V"}});
  EXPECT_EQ(qviswResolveViewName(&context_, name("V"), &resolved), 1);
  EXPECT_EQ(resolved.objectKey, view);
  // A return of 1 means that the name was found, not that it is a view: T gives 1 and the report
  // QVERR_NOT_A_VIEW.
  EXPECT_EQ(qviswResolveViewName(&context_, name("T"), &resolved), 1);
  EXPECT_EQ(qviswResolveViewName(&context_, name("NOSUCH"), &resolved), 0);
  EXPECT_EQ(qviswResolveViewName(&context_, local, &resolved), 0);
  EXPECT_EQ(numbers(tuples_), (std::vector<int>{QVERR_NOT_A_VIEW, QVERR_UNKNOWN_VIEW, QVERR_UNKNOWN_VIEW}));

  clear();
  IL2Atom* columns = il2MakeList(&context_, 3);
  const char* names[] = {"A", "B", "A"};
  for (int i = 0; i < 3; i++)
    il2SetListItem(columns, i,
                   il2MakeColumnDescr(&context_, IL2KindTableColumnDescr, nullptr, i, i + 1,
                                      il2MakeStringFromText(&context_, names[i]), table_, nullptr));
  EXPECT_EQ(qviswFindColumn(&context_, columns, "b"), il2ListItem(columns, 1));
  EXPECT_TRUE(tuples_.empty());
  // With A at 0 and 2, the later one is returned and the double name is reported.
  EXPECT_EQ(qviswFindColumn(&context_, columns, "A"), il2ListItem(columns, 2));
  EXPECT_EQ(tuples_.at(0), "(227, SE, \"A\")");
  EXPECT_EQ(qviswFindColumn(&context_, columns, "C"), nullptr);

  // A scope opened by a nested SELECT is passed over.
  for (int kind : {IL2KindSetFunctionMark, IL2KindSelectStart, IL2KindSetFunction, IL2KindSelectEnd,
                   IL2KindSetFunction})
    qviswAddReferencedObject(&context_, il2Make0(&context_, kind));
  // The marks sit at 0 to 4, as clear() emptied the list. The set function at 2 lies between the
  // select start at 1 and its end at 3 and is skipped, so 4 is found. In the next call the range
  // ends before 4, and the 4 returned is that end.
  EXPECT_EQ(qviswSkipNestedScope(&context_, 0, 5, IL2KindSetFunction), 4);
  EXPECT_EQ(qviswSkipNestedScope(&context_, 0, 4, IL2KindSetFunction), 4);

  clear();
  EXPECT_EQ(qviswCatalogKey(&context_, nullptr), catalog_);
  EXPECT_EQ(qviswCatalogKey(&context_, il1MakeIdentifier(&context_, nullptr, "SALES")), catalog_);
  EXPECT_EQ(qviswSchemaKey(&context_, catalog_, il1MakeIdentifier(&context_, nullptr, "OTHER")), other_);
  // An unknown schema is not reported here, only returned as QVCAT_NONE; the unknown catalogue
  // below is reported too.
  EXPECT_EQ(qviswSchemaKey(&context_, catalog_, il1MakeIdentifier(&context_, nullptr, "NOPE")), QVCAT_NONE);
  EXPECT_TRUE(tuples_.empty());
  EXPECT_EQ(qviswCatalogKey(&context_, il1MakeIdentifier(&context_, nullptr, "NOPE")), QVCAT_NONE);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{QVERR_UNKNOWN_CATALOG});
  IL2Atom* granted = qviswCheckGrantTableName(&context_, name("T"));
  EXPECT_EQ(il2SlotInt(granted, IL2ObjectNameSlotObject), table_);
  EXPECT_EQ(il2SlotInt(granted, IL2ObjectNameSlotSchema), schema_);
}

}  // namespace
