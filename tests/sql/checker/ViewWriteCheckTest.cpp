// CREATE VIEW (column names, updatability, check option) and the WRITE
// export statements.
#include <gtest/gtest.h>

#include <algorithm>

#include "QVCheckViews.h"
#include "QVCheckWrite.h"
#include "QVNameResolution.h"
#include "QueryFixture.h"

namespace qvquerytest {
namespace {

using Errors = std::vector<int>;

// Numbers whose names other checks' headers hold.
constexpr int kNameExists = 85;
constexpr int kNotUpdatable = 238;
constexpr int kTextCount = 385;

// An empty error list goes with a full set of names, but an error does not always mean no node. A
// wrong column count or an unknown column gives no node, while an unnamed or repeated column is
// reported and the node is still built. So A + 1 without a name yields both
// QVERR_VIEW_COLUMN_NAMES and the column _C001.
TEST_F(QueryTest, ViewColumnNames) {
  const struct {
    const char* text;
    Errors reported;
    std::vector<std::string> columns;  // empty: no node
  } cases[] = {
      {"CREATE VIEW V AS SELECT A, B FROM R", {}, {"A", "B"}},
      {"CREATE VIEW V (X, Y) AS SELECT A, B FROM R", {}, {"X", "Y"}},
      {"CREATE VIEW V (X) AS SELECT A + 1 FROM R", {}, {"X"}},
      {"CREATE VIEW V AS SELECT A + 1 AS P FROM R", {}, {"P"}},
      {"CREATE VIEW V (A, B) AS SELECT A FROM R", {QVERR_VIEW_COLUMN_COUNT}, {}},
      {"CREATE VIEW V AS SELECT A + 1 FROM R", {QVERR_VIEW_COLUMN_NAMES}, {"_C001"}},
      {"CREATE VIEW V AS SELECT A, A FROM R", {QVERR_VIEW_COLUMN_NAMES}, {"A", "A"}},
      {"CREATE VIEW V AS SELECT NOSUCH FROM R", {QVERR_UNKNOWN_COLUMN}, {}},
  };
  for (const auto& c : cases) {
    IL2Atom* node = check(c.text);
    EXPECT_EQ(errors(), c.reported) << c.text;
    if (c.columns.empty()) {
      EXPECT_EQ(node, nullptr) << c.text;
      continue;
    }
    ASSERT_EQ(il2Kind(node), IL2KindCreateView) << c.text;
    // These are the view's own column names: for V (X, Y) over SELECT A, B the list holds X, Y,
    // while the query below it still says A, B.
    EXPECT_EQ(names(il2Slot(node, IL2CreateViewSlotColumns)), c.columns) << c.text;
  }
  IL2Atom* node = check("CREATE VIEW V (X, Y) AS SELECT A, B FROM R");
  IL2Atom* name = il2Slot(node, 1);
  EXPECT_EQ(il2SlotInt(name, IL2ObjectNameSlotSchema), schema_);
  // The name is resolved as far as the schema; the object key stays QVCAT_NONE because no V exists
  // yet.
  EXPECT_EQ(il2SlotInt(name, IL2ObjectNameSlotObject), QVCAT_NONE);
  EXPECT_STREQ(il2SlotStringText(name, IL2ObjectNameSlotName), "V");
  EXPECT_NE(il2Slot(node, IL2CreateViewSlotPackedQuery), nullptr);
  // -1 stands for a statement without WITH CHECK OPTION; ViewUpdatabilityAndCheckOption relies on
  // any other value when the clause is given.
  EXPECT_EQ(il2SlotInt(node, IL2CreateViewSlotCheckOption), -1);
  EXPECT_EQ(il2Kind(il2Slot(node, IL2CreateViewSlotQuery)), IL2KindSelect);
  // The query's own descriptors keep their names.
  EXPECT_EQ(names(columnsOf(il2Slot(node, IL2CreateViewSlotQuery))), (std::vector<std::string>{"A", "B"}));
}

TEST_F(QueryTest, ViewNames) {
  const struct {
    const char* text;
    Errors reported;
  } cases[] = {
      {"CREATE VIEW R AS SELECT A FROM S", {kNameExists}},
      {"CREATE VIEW OTHER.V AS SELECT A FROM S", {QVERR_NOT_SCHEMA_OWNER}},
      {"CREATE VIEW NOSUCH.V AS SELECT A FROM S", {QVERR_UNKNOWN_SCHEMA}},
  };
  for (const auto& c : cases) {
    check(c.text);
    EXPECT_EQ(errors(), c.reported) << c.text;
  }
  // Among the elements of CREATE SCHEMA the view waits for its tables.
  context_.definedSchemaName = "S9";
  // Parsing and checking are separate here, so that the node can be compared with the very
  // statement it was made from. NOTYET names no table, yet nothing may be reported.
  IL1Atom* statement = parseStatement("CREATE VIEW V AS SELECT X FROM NOTYET");
  clear();
  IL2Atom* deferred = qviswCheckStatement(&context_, statement);
  // Reset before the assertions, since a failing ASSERT_EQ leaves the test at once.
  context_.definedSchemaName = nullptr;
  EXPECT_EQ(errors(), Errors{});
  ASSERT_EQ(il2Kind(deferred), IL2KindCreateView);
  EXPECT_EQ(il2SlotInt(deferred, 1), 0);
  // The deferred node points at the parse tree itself, not at a copy, so the tree must live as
  // long as the node is used.
  EXPECT_EQ(il2SlotPtr(deferred, 2), statement);
}

// Each query is checked twice. Plain, a view that cannot be updated is no error and only gets 0 in
// its updatable slot; with the check option the same query reports 238. Plain columns of one table
// pass, even through a derived table, while DISTINCT, a second table, grouping, an expression or
// UNION do not.
TEST_F(QueryTest, ViewUpdatabilityAndCheckOption) {
  const struct {
    const char* query;
    int updatable;
  } cases[] = {
      {"SELECT A FROM R WHERE A > 1", 1},
      {"SELECT A, B FROM R", 1},
      {"SELECT * FROM (SELECT A FROM R) AS D", 1},
      {"SELECT DISTINCT A FROM R", 0},
      {"SELECT R.A FROM R, S", 0},
      {"SELECT R.A FROM R JOIN S ON R.A = S.A", 0},
      {"SELECT A FROM R GROUP BY A", 0},
      {"SELECT A + 1 AS P FROM R", 0},
      {"SELECT A FROM R UNION SELECT A FROM S", 0},
  };
  for (const auto& c : cases) {
    const std::string plain = std::string("CREATE VIEW V AS ") + c.query;
    IL2Atom* node = check(plain);
    EXPECT_EQ(errors(), Errors{}) << plain;
    EXPECT_EQ(il2SlotInt(node, IL2CreateViewSlotUpdatable), c.updatable) << plain;
    const std::string checked = plain + " WITH CHECK OPTION";
    node = check(checked);
    EXPECT_EQ(errors(), c.updatable ? Errors{} : Errors{kNotUpdatable}) << checked;
    if (!c.updatable) EXPECT_EQ(tuples_.at(0), "(238, SE, \"V\")") << checked;
    // The refusal does not suppress the node: it is still built and still records the option.
    ASSERT_NE(node, nullptr) << checked;
    EXPECT_NE(il2SlotInt(node, IL2CreateViewSlotCheckOption), -1) << checked;
  }
  // A view over the catalogue's tables (as the system's own are) is read only.
  rootColumn(id(QVBT_TABLES), 1, "TABLE_PK", QVTypePrimaryKey, 4);
  // OTHER belongs to another user, and ViewNames shows an ordinary user refused there, so this
  // runs under the system key. The query is one plain column of one table, so the 0 comes from the
  // table it reads.
  qvchecktest::gUserKey = qvchecktest::gSystemKey;
  IL2Atom* node = check("CREATE VIEW OTHER.TV AS SELECT TABLE_PK FROM DEFINITION_SCHEMA.TABLES");
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(il2SlotInt(node, IL2CreateViewSlotUpdatable), 0);
}

class WriteTest : public QueryTest {
 protected:
  // The base constructor runs first, so this replaces whatever user it set; a test for another
  // user sets gUserKey again in its body.
  WriteTest() { qvchecktest::gUserKey = qvchecktest::gSystemKey; }
  // Reads a list whose items are plain integers. Items start at slot 1, hence i + 1, whereas
  // il2ListItem counts from 0.
  static std::vector<int32_t> keys(const IL2Atom* list) {
    std::vector<int32_t> out;
    for (int i = 0; i < il2ListCount(list); i++) out.push_back(il2SlotInt(list, i + 1));
    return out;
  }
};

// Exports write files where the client says: only _SYSTEM may.
TEST_F(WriteTest, OnlyTheSystemUserExports) {
  qvchecktest::gUserKey = bob_;
  const struct {
    const char* text;
    int kind;
  } cases[] = {
      {"WRITE TABLE R OUTPUT('r.txt')", IL2KindWriteTable},
      {"WRITE USER BOB OUTPUT('u.sql')", IL2KindWriteUser},
      {"WRITE ALL OUTPUT('a')", IL2KindWriteAll},
      {"WRITE ALL OUTPUT(RSEP = ',')", IL2KindWriteAllOptions},
  };
  for (const auto& c : cases) {
    IL2Atom* node = check(c.text);
    EXPECT_EQ(errors(), Errors{QVERR_NOT_SYSTEM_USER}) << c.text;
    // The refusal is reported but the node is still returned. WRITE ALL has a kind of its own when
    // OUTPUT holds options instead of texts.
    EXPECT_EQ(il2Kind(node), c.kind) << c.text;
  }
}

TEST_F(WriteTest, OptionValueTypes) {
  IL2Atom* node = check("WRITE ALL OUTPUT(RSEP = ',', CONTENT = TRUE, XYZ = 1, Folder = 'f')");
  EXPECT_EQ(errors(), Errors{});
  IL2Atom* options = il2Slot(node, 1);
  ASSERT_EQ(il2ListCount(options), 4);
  // Item 2 is the third option, XYZ: an unknown name is accepted without an error and keeps its
  // name, but its value is dropped.
  EXPECT_STREQ(il2SlotStringText(il2ListItem(options, 2), IL2ImportOptionSlotName), "XYZ");
  EXPECT_EQ(il2Slot(il2ListItem(options, 2), IL2ImportOptionSlotValue), nullptr) << "any other option: no value";
  EXPECT_NE(il2Slot(il2ListItem(options, 3), IL2ImportOptionSlotValue), nullptr);
  const struct {
    const char* option;
    const char* tuple;
  } refusals[] = {
      {"RSEP = 1", "(62, SE, \"CHARACTER\")"},
      {"DIR = TRUE", "(62, SE, \"CHARACTER\")"},
      {"CONTENT = 'yes'", "(62, SE, \"BOOLEAN\")"},
      {"ASCII = 1", "(62, SE, \"BOOLEAN\")"},
  };
  for (const auto& r : refusals) {
    const std::string text = std::string("WRITE ALL OUTPUT(") + r.option + ")";
    check(text);
    // Exactly one error is wanted, but its tuple is looked for anywhere in tuples_, so its
    // position does not matter.
    ASSERT_EQ(errors().size(), 1u) << text;
    EXPECT_NE(std::find(tuples_.begin(), tuples_.end(), r.tuple), tuples_.end()) << text;
  }
}

// The limit depends on the statement: four texts for ALL, three for TABLE, four for TABLE with a
// TO clause, two for USER. Cases sit at the limit and one past it, except that TO is tried only at
// four.
TEST_F(WriteTest, NumberOfTexts) {
  const struct {
    const char* text;
    Errors reported;
  } cases[] = {
      {"WRITE ALL OUTPUT('a', 'b', 'c', 'd')", {}},
      {"WRITE ALL OUTPUT('a', 'b', 'c', 'd', 'e')", {kTextCount}},
      {"WRITE TABLE R OUTPUT('a', 'b', 'c')", {}},
      {"WRITE TABLE R OUTPUT('a', 'b', 'c', 'd')", {kTextCount}},
      {"WRITE TABLE R TO 'Oracle' OUTPUT('a', 'b', 'c', 'd')", {}},
      {"WRITE USER BOB OUTPUT('a', 'b')", {}},
      {"WRITE USER BOB OUTPUT('a', 'b', 'c')", {kTextCount}},
  };
  for (const auto& c : cases) {
    check(c.text);
    EXPECT_EQ(errors(), c.reported) << c.text;
  }
  IL2Atom* node = check("WRITE TABLE SELECT A FROM R TO 'Oracle' OUTPUT('a')");
  EXPECT_EQ(il2Kind(il2Slot(node, IL2WriteTableSlotQuery)), IL2KindSelect);
  EXPECT_EQ(il2SlotInt(node, IL2WriteTableSlotMode), 2);
  EXPECT_STREQ(il2StringText(il2ListItem(il2Slot(node, IL2WriteTableSlotTexts), 0)), "a");
  // An unknown table leaves no node, unlike the refusal of a user other than _SYSTEM.
  EXPECT_EQ(check("WRITE TABLE NOSUCH OUTPUT('a')"), nullptr);
}

TEST_F(WriteTest, Users) {
  // This row makes the name a real user, so the refusal further down cannot come from a failed
  // lookup.
  const int32_t schemaOwner = row(QVBT_USERS, {{1, "INFORMATION_SCHEMA"}});
  const int32_t carl = row(QVBT_USERS, {{1, "CARL"}});
  (void)schemaOwner;
  // Every name keeps its place in the key list, even a refused one: _PUBLIC is reserved and gives
  // 0, _SYSTEM is accepted with its own key, NOSUCH is unknown and gives QVCAT_NONE, BOB gives
  // bob_.
  IL2Atom* node = check("WRITE USER \"_PUBLIC\", \"_SYSTEM\", NOSUCH, BOB OUTPUT('u')");
  EXPECT_EQ(errors(), (Errors{QVERR_RESERVED_USER_NAME, QVERR_UNKNOWN_USER}));
  EXPECT_EQ(tuples_.at(0), "(391, SE, \"_PUBLIC\")");
  EXPECT_EQ(keys(il2Slot(node, IL2WriteUserSlotUsers)),
            (std::vector<int32_t>{0, qvchecktest::gSystemKey, QVCAT_NONE, bob_}));
  check("WRITE USER INFORMATION_SCHEMA OUTPUT('u')");
  EXPECT_EQ(errors(), Errors{QVERR_RESERVED_USER_NAME});
  // The star takes its users from the catalogue and passes over INFORMATION_SCHEMA without an
  // error, though it has a row; naming it outright is refused.
  node = check("WRITE USER * OUTPUT('u')");
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(keys(il2Slot(node, IL2WriteUserSlotUsers)), (std::vector<int32_t>{bob_, carl}));
}

}  // namespace
}  // namespace qvquerytest
