// The SET statements of sessions, transactions and the server: value types,
// the _SYSTEM-only settings, constraint deferral and the table settings.
#include <gtest/gtest.h>

#include "QVCheckSetStatements.h"
#include "QVNameResolution.h"
#include "QVParseSet.h"
#include "QueryFixture.h"

namespace qvquerytest {
namespace {

using Errors = std::vector<int>;

// Numbers whose names the query checks' headers use for others.
constexpr int kNotABaseTable = 244;
// The constraint test also looks up 253 and 254 as literals through tuple(), so these constants
// and those calls have to change together.
constexpr int kNotDeferrable = 253;
constexpr int kUnknownConstraint = 254;

// Read through the callback at each call, so a test switches bootstrapping on or off by assigning
// here, without installing the services again.
int gBootstrapping = 0;
int bootstrapping(void*) { return gBootstrapping; }

// Fixture that puts a bootstrapping callback under the checker, so tests can decide whether the
// server counts as starting up. Tests either check SQL text or, through checkValue, wrap a parsed
// value in a statement node that the parser would not produce itself.
class SettingsTest : public QueryTest {
 protected:
  SettingsTest() {
    // Static, because the checker is given its address: the struct stays valid however long the
    // pointer is kept.
    static const QVSettingCheckServices kServices = {bootstrapping};
    qviswSetSettingCheckServices(&kServices);
    // The flag is a global, so a test that ended with it set would otherwise pass its value on to
    // the next one.
    gBootstrapping = 0;
  }
  // Takes the callback out again, so that tests of other fixtures in the same program do not run
  // with this flag.
  ~SettingsTest() override { qviswSetSettingCheckServices(nullptr); }
  // The first tuple of the number.
  std::string tuple(int number) const {
    // The comma belongs to the prefix: looking for 62 gives "(62,", which does not match a tuple
    // that starts with "(620,".
    const std::string prefix = "(" + std::to_string(number) + ",";
    for (const std::string& t : tuples_)
      if (t.compare(0, prefix.size(), prefix) == 0) return t;
    // No tuple starts this way, so a comparison with an expected tuple fails and shows that the
    // number was not reported.
    return "none";
  }
  // A statement of the kind over the value, which the parser reads only
  // as a character value.
  IL2Atom* checkValue(int parseKind, const char* value) {
    IL1Atom* expression = parse(value, false);
    clear();
    // Wraps the value in a one-child parse node and sends it down the same path as a parsed
    // statement. This lets a number reach settings for which the grammar accepts character values
    // only.
    return qviswCheckStatement(&context_, il1Make1(&context_, parseKind, expression));
  }
  void asSystem() { qvchecktest::gUserKey = qvchecktest::gSystemKey; }
  // A constraint of table R: its name row and its table-constraint row.
  void constraint(const char* name, const char* deferrable) {
    // The second row points to the first by its key, so the name row has to exist first.
    // Deferrability is the text YES or NO in the table-constraint row.
    const int32_t key = row(QVBT_CONSTRAINTS, {{1, catalog_}, {2, schema_}, {3, name}, {4, "T"}});
    row(QVBT_TABLE_CONSTRAINTS, {{1, catalog_}, {2, schema_}, {3, key}, {4, "CHECK"}, {5, r_}, {6, deferrable}});
  }
};

// Each setting's value type, and which of them only _SYSTEM may change; the
// value is tested before the user, and the node is built either way.
TEST_F(SettingsTest, ValueTypesAndSystemOnlySettings) {
  const struct {
    const char* text;
    int kind;
    // The lists are compared with their order. For CONNECTION MAX TO 'x', BOB gets the type error
    // and then the user error, while _SYSTEM gets only the type error. COPY SQL LOG reports the
    // user error before 217.
    Errors bob;     // as BOB
    Errors system;  // as _SYSTEM
  } cases[] = {
      {"SET CATALOG 'SALES'", IL2KindSetCatalog, {}, {}},
      {"SET NAMES 'SQL_TEXT'", IL2KindSetNames, {}, {}},
      {"SET MAX FETCH SIZE 10", IL2KindSetMaxFetchSize, {}, {}},
      {"SET MAX FETCH SIZE 'x'", IL2KindSetMaxFetchSize, {QVERR_VALUE_NOT_NUMERIC}, {QVERR_VALUE_NOT_NUMERIC}},
      {"SET CONNECTION MAX TO 8", IL2KindSetConnectionMax, {QVERR_NOT_SYSTEM_USER}, {}},
      {"SET CONNECTION MAX TO 'x'", IL2KindSetConnectionMax, {QVERR_VALUE_NOT_NUMERIC, QVERR_NOT_SYSTEM_USER},
       {QVERR_VALUE_NOT_NUMERIC}},
      {"SET DATABASE TRANSACTION 7", IL2KindSetDatabaseTransaction, {QVERR_NOT_SYSTEM_USER}, {}},
      {"SET DATABASE IDENTITY 'db'", IL2KindSetDatabaseId, {QVERR_NOT_SYSTEM_USER}, {}},
      {"SET DATABASE IDENTITY 7", IL2KindSetDatabaseId, {QVERR_VALUE_NOT_TYPE, QVERR_NOT_SYSTEM_USER},
       {QVERR_VALUE_NOT_TYPE}},
      {"SET PASSWD 'p'", IL2KindSetPasswd, {QVERR_NOT_SYSTEM_USER}, {}},
      {"SET COPY SQL LOG TO CONSOLE 1 = 'x'", IL2KindSetCopySQLLogToConsole, {QVERR_NOT_SYSTEM_USER, 217}, {217}},
      {"SET SQL IN USAGE TRUE", IL2KindSetSQLInUsage, {}, {}},
      {"SET SQL IN USAGE TRUE GLOBAL", IL2KindSetSQLInUsage, {QVERR_NOT_SYSTEM_USER}, {}},
      {"SET DESCRIBE TRANSACTION TRUE", IL2KindSetDescribeTransaction, {}, {}},
      {"SET RETURN META_DATA FALSE", IL2KindSetReturnMetaData, {}, {}},
  };
  for (const auto& c : cases) {
    // Each text runs once per user, so a setting open to everybody shows equal lists, and a
    // _SYSTEM-only one differs by QVERR_NOT_SYSTEM_USER.
    for (bool system : {false, true}) {
      qvchecktest::gUserKey = system ? qvchecktest::gSystemKey : bob_;
      IL2Atom* node = check(c.text);
      EXPECT_EQ(errors(), system ? c.system : c.bob) << c.text << (system ? " as _SYSTEM" : " as BOB");
      EXPECT_EQ(il2Kind(node), c.kind) << c.text;
    }
  }
  check("SET DATABASE IDENTITY 7");
  // The tuple names the type that was expected, not the one that was given.
  EXPECT_EQ(tuple(62), "(62, SE, \"CHARACTER\")");
  for (int kind : {QVNODE_SET_CATALOG, QVNODE_SET_NAMES, QVNODE_SET_SCHEMA}) {
    EXPECT_NE(checkValue(kind, "5"), nullptr);
    EXPECT_EQ(errors(), Errors{QVERR_SETTING_NOT_CHARACTER}) << kind;
    // A concatenation passes as well, so the test is on the type of the expression and does not
    // ask for a literal.
    checkValue(kind, "'S' || 'ALES'");
    EXPECT_EQ(errors(), Errors{}) << kind;
  }
}

TEST_F(SettingsTest, FlagsPassThrough) {
  const struct {
    const char* text;
    // Slots are given by number. In SET SQL IN USAGE slot 1 is the flag and slot 2 is GLOBAL, so
    // FALSE GLOBAL still expects 1 in slot 2. The transaction text is listed twice to read two
    // slots of the same node.
    int slot;
    int32_t value;
  } cases[] = {
      {"SET SQL IN USAGE TRUE", 1, 1},
      {"SET SQL IN USAGE FALSE GLOBAL", 2, 1},
      {"SET SQL IN USAGE TRUE", 2, 0},
      {"SET WRITE SQL TRUE", 1, 1},
      {"SET CHECK ON ADD CONSTRAINT FALSE", 1, 0},
      {"SET RETURN COMPLETION CONDITION TRUE", 1, 1},
      {"SET DESCRIBE SELECT FALSE", 1, 0},
      {"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, LOCKING REALISTIC", 1, 4},
      {"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, LOCKING REALISTIC", 3, 4},
  };
  // GLOBAL is refused to other users, and this test wants every statement to pass without errors.
  asSystem();
  for (const auto& c : cases) {
    IL2Atom* node = check(c.text);
    EXPECT_EQ(errors(), Errors{}) << c.text;
    EXPECT_EQ(il2SlotInt(node, c.slot), c.value) << c.text;
  }
  IL2Atom* size = check("SET TRANSACTION DIAGNOSTICS SIZE 5");
  EXPECT_EQ(il2Kind(il2Slot(size, 4)), IL2KindExactLiteral);
  // A clause left out gives a null slot, which keeps "no diagnostics size given" apart from any
  // value.
  EXPECT_EQ(il2Slot(check("SET TRANSACTION READ ONLY"), 4), nullptr);
  // The slot that holds the password is found from the node's kind alone, so moving the password
  // in this node means changing il2SecretSlot too.
  EXPECT_EQ(il2SecretSlot(il2Kind(check("SET PASSWD 'p'"))), 1);
}

TEST_F(SettingsTest, SchemaByNameOrByValue) {
  IL2Atom* named = check("SET SCHEMA S1");
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(il2Slot(named, 1), nullptr);
  // A schema given by name is resolved during the check: slot 2 holds its key and slot 1, the
  // value, stays null.
  EXPECT_EQ(il2SlotInt(named, 2), schema_);
  check("SET SCHEMA SALES.NOSUCH");
  EXPECT_EQ(tuple(110), "(110, SE, \"NOSUCH\")");
  check("SET SCHEMA NOCAT.S1");
  EXPECT_EQ(errors(), Errors{QVERR_UNKNOWN_CATALOG}) << "the catalog alone is reported";
  IL2Atom* value = check("SET SCHEMA 'S1'");
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(il2Kind(il2Slot(value, 1)), IL2KindCharacterLiteral);
  // A schema given as a value is the reverse: slot 1 holds the expression and no key is set, even
  // though S1 exists. Whoever executes the node has to look at slot 1 first.
  EXPECT_EQ(il2SlotInt(value, 2), QVCAT_NONE);
}

TEST_F(SettingsTest, ConstraintsMustExistAndBeDeferrable) {
  // C1 exists but cannot be deferred, C3 can be, and C2 is left out on purpose, so one statement
  // can show both errors.
  constraint("C1", "NO");
  constraint("C3", "YES");
  IL2Atom* node = check("SET CONSTRAINTS C1, C2 DEFERRED");
  EXPECT_EQ(errors(), (Errors{kNotDeferrable, kUnknownConstraint}));
  EXPECT_EQ(tuple(253), "(253, SE, \"C1\")");
  EXPECT_EQ(tuple(254), "(254, SE, \"C2\")");
  IL2Atom* list = il2Slot(node, 1);
  ASSERT_EQ(il2ListCount(list), 2);
  EXPECT_EQ(il2Kind(il2ListItem(list, 0)), IL2KindConstraintRef);
  // An unknown constraint keeps its place as a null item, so the list still has two entries. C1,
  // though refused, keeps its reference. Code that walks this list has to expect nulls.
  EXPECT_EQ(il2ListItem(list, 1), nullptr);
  node = check("SET CONSTRAINTS C3 IMMEDIATE");
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(il2SlotInt(il2ListItem(il2Slot(node, 1), 0), IL2ConstraintRefSlotTableId), id(QVBT_TABLE_CONSTRAINTS));
  // ALL is a null list, not an empty one.
  EXPECT_EQ(il2Slot(check("SET CONSTRAINTS ALL DEFERRED"), 1), nullptr);
}

// Cache, PRESERVE and PREPARE settings: base tables of the user's own
// schemas; the catalogue's tables only for _SYSTEM or while bootstrapping.
TEST_F(SettingsTest, TableSettings) {
  // A view over R, needed only as a table that exists, belongs to BOB and is still not a base
  // table.
  view("RV", {{"A", QVTypeInteger}}, "SELECT A FROM R");
  const struct {
    const char* text;
    bool system;
    // The catalogue's TABLES is tried three ways: BOB is refused, _SYSTEM passes, and BOB passes
    // once bootstrapping is 1.
    int bootstrap;
    Errors reported;
  } cases[] = {
      {"ALTER TABLE R SET CACHE(1,2,3)", false, 0, {}},
      {"ALTER TABLE R SET CHARACTER CACHE(1,,3)", false, 0, {}},
      {"ALTER TABLE R SET PRESERVE TRUE", false, 0, {}},
      {"ALTER TABLE R SET PREPARE FALSE", false, 0, {}},
      {"ALTER TABLE RV SET CACHE(1,2,3)", false, 0, {kNotABaseTable}},
      {"ALTER TABLE OTHER.RO SET PRESERVE TRUE", false, 0, {QVERR_NOT_SCHEMA_OWNER}},
      {"ALTER TABLE NOSUCH SET CACHE(1,2,3)", false, 0, {QVERR_UNKNOWN_TABLE}},
      {"ALTER TABLE DEFINITION_SCHEMA.TABLES SET CACHE(1,2,3)", false, 0, {QVERR_NOT_SYSTEM_USER}},
      {"ALTER TABLE DEFINITION_SCHEMA.TABLES SET CACHE(1,2,3)", true, 0, {}},
      {"ALTER TABLE DEFINITION_SCHEMA.TABLES SET CACHE(1,2,3)", false, 1, {}},
  };
  for (const auto& c : cases) {
    qvchecktest::gUserKey = c.system ? qvchecktest::gSystemKey : bob_;
    gBootstrapping = c.bootstrap;
    IL2Atom* node = check(c.text);
    EXPECT_EQ(errors(), c.reported) << c.text;
    ASSERT_NE(node, nullptr) << c.text;
    // Only NOSUCH leaves slot 1 null. A table that was found but refused, such as the view or
    // OTHER.RO, still has its object name in the node.
    const bool resolved = c.reported != Errors{QVERR_UNKNOWN_TABLE};
    EXPECT_EQ(il2Kind(il2Slot(node, 1)), resolved ? IL2KindObjectName : 0) << c.text;
  }
  qvchecktest::gUserKey = bob_;
  // The last case leaves the flag at 1, so it is cleared before the checks below, which are meant
  // to run as BOB in normal operation.
  gBootstrapping = 0;
  // An omitted size keeps its position: 1 lands in slot 2 and 3 in slot 4, rather than the later
  // value moving up.
  IL2Atom* cache = check("ALTER TABLE R SET CACHE(1,,3)");
  EXPECT_EQ(il2Kind(cache), IL2KindSetTableCache);
  IL2Atom* table = il2Slot(cache, 1);
  EXPECT_EQ(il2SlotInt(table, IL2ObjectNameSlotObject), r_);
  EXPECT_EQ(il2SlotInt(table, IL2ObjectNameSlotSchema), schema_);
  EXPECT_STREQ(il2SlotStringText(table, IL2ObjectNameSlotName), "R");
  EXPECT_EQ(il2SlotInt(cache, 2), 1);
  EXPECT_EQ(il2SlotInt(cache, 4), 3);
  EXPECT_EQ(il2SlotInt(check("ALTER TABLE R SET PRESERVE TRUE"), 2), 1);
}

TEST_F(SettingsTest, TestAndSetLocking) {
  IL2Atom* node = check("TEST AND SET LOCKING ON R (5)");
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(il2SlotInt(node, IL2TestAndSetLockingSlotTable), r_);
  EXPECT_EQ(il2Kind(il2Slot(node, IL2TestAndSetLockingSlotValue)), IL2KindExactLiteral);
  check("TEST AND SET LOCKING ON R ('x')");
  EXPECT_EQ(errors(), Errors{QVERR_VALUE_NOT_NUMERIC});
  // The node survives an unknown table, with QVCAT_NONE as its table key.
  node = check("TEST AND SET LOCKING ON NOSUCH");
  EXPECT_EQ(errors(), Errors{QVERR_UNKNOWN_TABLE});
  EXPECT_EQ(il2SlotInt(node, IL2TestAndSetLockingSlotTable), QVCAT_NONE);
  // The checks above ran without privilege checking. From here on BOB needs a grant on R.
  privilegesOn();
  check("TEST AND SET LOCKING ON R");
  EXPECT_EQ(errors(), Errors{QVERR_PRIVILEGE_REFUSED});
  // The column list is empty: the lock asks for a privilege on the table and for none on its
  // columns.
  grant(r_, {});
  // The refusal above may still be remembered, so the cache is emptied to make the next check read
  // the new grant.
  qvpchkFlushCache();
  check("TEST AND SET LOCKING ON R");
  EXPECT_EQ(errors(), Errors{});
}

}  // namespace
}  // namespace qvquerytest
