// The checks of INSERT, UPDATE, DELETE and the import forms of INSERT: the
// compiled nodes, the defaults of omitted columns, DEFAULT VALUES, views,
// routines and the options of FROM INPUT and FROM FILE.
#include <gtest/gtest.h>

#include <cstring>

#include "IL1PackedTree.h"
#include "QVCheckDataChange.h"
#include "QVNameResolution.h"
#include "QVParseExpressions.h"
#include "QueryFixture.h"

namespace qvquerytest {
namespace {

using Errors = std::vector<int>;

// Each test compiles a statement with the inherited check() and then reads errors() and tuples_,
// which hold the reports of the latest check only, so they must be read before the next one.
// Compiled nodes may be kept longer: DefaultValuesIsOneRowOfDefaults compares the rows of two
// successive checks.
class DataChangeCheckTest : public QueryTest {
 protected:
  DataChangeCheckTest() {
    // T3 (A, B, C): B defaults to 7, C has none; W in OTHER defaults to a
    // cast to the domain D, which only OTHER holds.
    t3_ = table("T3", {{"A", QVTypeInteger}, {"B", QVTypeInteger}, {"C", QVTypeInteger}});
    // Positions count from 1 here, so 2 is B, while il2ListItem in the tests counts from 0 and
    // finds B at 1.
    setDefault(t3_, 2, "7");
    w_ = table("W", {{"A", QVTypeInteger}, {"Z", QVTypeInteger}}, other_);
    // setDefault only parses the text, so D is not looked up until a statement that omits Z
    // compiles the default.
    setDefault(w_, 2, "CAST(5 AS D)");
    // Records the usage of the domain under the public key, to go with the default of W that casts
    // to it.
    row(QVBT_USAGE_PRIVILEGES, {{2, qvchecktest::gPublicKey}, {3, catalog_}, {5, domain_}, {6, "DOMAIN"}, {7, "NO"}});
  }

  // Scans the COLUMNS rows of one table for the given position. The result is null when the table
  // has no row set or no row matches; otherwise the caller owns one reference and must release it.
  QVTRow* columnRow(int32_t table, int32_t position) {
    QVTRowSet* rows = qvcatRowsByIntKey(&context_, qvcatTableId(&context_, QVBT_COLUMNS), table, 0);
    QVTRow* found = nullptr;
    for (bool more = rows && qvtrsFirst(rows); more && !found; more = qvtrsNext(rows))
      if (qvcatIntColumn(qvtrsCurrent(rows), 1) == position) {
        found = qvtrsCurrent(rows);
        // The loop still calls qvtrsNext after a match, and the row set is released below, so the
        // row needs a reference of its own to outlast both.
        qvtRetainRow(found);
      }
    if (rows) qvtrsRelease(rows);
    return found;
  }
  // The column's stored default: the packed parse tree of text.
  void setDefault(int32_t table, int32_t position, const char* text) {
    // The tokenizer and parser work in the context that the statements under test use too, so it
    // is cleared before the default is parsed and again once it is stored.
    clear();
    qvtpTokenize(&context_, text, strlen(text));
    IL1Atom* tree = qvparseValueExpression(&context_);
    // A failing ASSERT returns from this helper only; the constructor that called it goes on.
    ASSERT_EQ(context_.errorCount, 0) << text;
    // A catalog column holds bytes, so the tree is packed into one block, and its size is read
    // back from the block itself.
    const uint8_t* block = il1PackTree(&context_, tree);
    QVTRow* r = columnRow(table, position);
    ASSERT_NE(r, nullptr);
    // The value is set between the begin and end calls of a row update; the release after them
    // gives back the reference that columnRow took.
    qvtBeginRowUpdate(r);
    qvtSetColumnValue(r, 5, block, il1PackedSize(block));
    qvtEndRowUpdate(r);
    qvtReleaseRow(r);
    clear();
  }
  // A view whose VIEWS row says whether it may be changed.
  int32_t viewMarked(const char* name, const char* updatable) {
    // view() makes the view with its VIEWS row, and only then can column 4 of that row be
    // overwritten with the wanted mark.
    const int32_t key = view(name, {{"A", QVTypeInteger}}, "SELECT A FROM R");
    QVTRow* r = qvcatRowByIntKey(&context_, qvcatTableId(&context_, QVBT_VIEWS), key, 0);
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and do not compile
    // in a function that returns the key.
    EXPECT_NE(r, nullptr);
    qvtBeginRowUpdate(r);
    qvtSetColumnValue(r, 4, updatable, uint32_t(strlen(updatable)));
    qvtEndRowUpdate(r);
    qvtReleaseRow(r);
    return key;
  }

  // Fits only an INSERT whose source is a VALUES node, which includes DEFAULT VALUES, as the check
  // turns that into one.
  static IL2Atom* rowsOf(IL2Atom* insert) { return il2Slot(il2Slot(insert, IL2InsertSlotSource), IL2ValuesSlotRows); }
  // The slot says which table of the statement to read. The columns come in the table's own order,
  // not in the order of the statement's column list.
  static IL2Atom* baseColumns(IL2Atom* statement, int slot) {
    return il2Slot(il2Slot(statement, slot), IL2TableSlotColumns);
  }

  int32_t t3_ = 0, w_ = 0;
};

// The first loop asks only for a clean check and the node kind, also for subqueries in WHERE; the
// slots are looked at afterwards on single statements.
TEST_F(DataChangeCheckTest, StatementsCompileToTheirNodes) {
  const struct {
    const char* text;
    int kind;
  } cases[] = {
      {"INSERT INTO R VALUES (1, 2, 3, 4.5)", IL2KindInsert},
      {"INSERT INTO R (A, N) SELECT A, D FROM S", IL2KindInsert},
      {"UPDATE R SET A = A + 1, N = 2 WHERE B > 1 AND C < 2", IL2KindUpdate},
      {"DELETE FROM R WHERE A IN (SELECT A FROM S)", IL2KindDelete},
      {"SELECT B FROM R WHERE A IN (SELECT A FROM S)", IL2KindSelectRows},
      {"DELETE FROM R", IL2KindDelete},
  };
  for (const auto& c : cases) {
    IL2Atom* node = check(c.text);
    EXPECT_EQ(errors(), Errors{}) << c.text;
    EXPECT_EQ(il2Kind(node), c.kind) << c.text;
  }
  IL2Atom* update = check("UPDATE R SET A = 1 WHERE B > 1 AND C < 2");
  EXPECT_EQ(il2ListCount(il2Slot(update, IL2UpdateSlotWhere)), 2) << "the WHERE list holds the conjuncts";
  EXPECT_EQ(il2Kind(il2Slot(update, IL2UpdateSlotConstraints)), IL2KindTableConstraints);
  // For a base table both slots hold the very same node. They differ when the target is a view, as
  // ViewsLeadToTheirBaseTable shows.
  EXPECT_EQ(il2Slot(update, IL2UpdateSlotTarget), il2Slot(update, IL2UpdateSlotBaseTable));
  // A missing WHERE leaves the slot null, not an empty list.
  EXPECT_EQ(il2Slot(check("DELETE FROM R"), IL2DeleteSlotWhere), nullptr);
}

// The error lists are compared whole and in the order of reporting, so a second report for the
// same mistake fails the case too. With ('x', 2) for the one column A, the count is reported first
// and then the type of 'x'; with (1, 'x') the surplus 'x' has no column to be compared with, and
// the count stays the only error.
TEST_F(DataChangeCheckTest, RefusalsNameWhatIsWrong) {
  const struct {
    const char* text;
    Errors errors;
    const char* firstTuple;
  } cases[] = {
      {"INSERT INTO NOSUCH VALUES (1)", {QVERR_UNKNOWN_TABLE}, "(116, SE, \"NOSUCH\")"},
      {"INSERT INTO R (A, NOSUCH) VALUES (1, 2)", {QVERR_UNKNOWN_COLUMN}, "(226, SE, \"NOSUCH\")"},
      // One report for the count; only the first column is compared.
      {"INSERT INTO R (A) VALUES (1, 'x')", {QVERR_INSERT_COLUMN_COUNT}, "(124, SE, \"R\")"},
      {"INSERT INTO R (A, B) VALUES (1)", {QVERR_INSERT_COLUMN_COUNT}, nullptr},
      {"INSERT INTO R (A) VALUES ('x', 2)", {QVERR_INSERT_COLUMN_COUNT, QVERR_INSERT_TYPE}, nullptr},
      {"INSERT INTO R (B) VALUES ('x')", {QVERR_INSERT_TYPE}, "(231, SE, \"B\")"},
      {"INSERT INTO R (A) SELECT TNAME FROM (VALUES ('a')) AS V (TNAME)", {QVERR_INSERT_TYPE}, nullptr},
      {"UPDATE R SET B = 'x'", {QVERR_NOT_COMPARABLE}, "(217, SE, \"B\")"},
      {"UPDATE R SET NOSUCH = 1", {QVERR_UNKNOWN_COLUMN}, "(226, SE, \"NOSUCH\")"},
      {"UPDATE NOSUCH SET A = 1", {QVERR_UNKNOWN_TABLE}, nullptr},
      {"DELETE FROM R WHERE NOSUCH = 1", {QVERR_UNKNOWN_COLUMN}, nullptr},
  };
  for (const auto& c : cases) {
    check(c.text);
    EXPECT_EQ(errors(), c.errors) << c.text;
    // Cases with a null firstTuple leave the tuple unchecked. For the others at(0) throws when
    // nothing was reported, which fails the test instead of reading past the end.
    if (c.firstTuple) EXPECT_EQ(tuples_.at(0), c.firstTuple) << c.text;
  }
}

TEST_F(DataChangeCheckTest, DefaultValuesIsOneRowOfDefaults) {
  IL2Atom* insert = check("INSERT INTO T3 DEFAULT VALUES");
  ASSERT_EQ(errors(), Errors{});
  IL2Atom* rows = rowsOf(insert);
  ASSERT_EQ(il2ListCount(rows), 1);
  // The written form serves as the model: both statements must give one row of the same length
  // with DEFAULT items of the same kind.
  IL2Atom* written = rowsOf(check("INSERT INTO T3 VALUES (DEFAULT, DEFAULT, DEFAULT)"));
  ASSERT_EQ(il2ListCount(il2ListItem(rows, 0)), il2ListCount(il2ListItem(written, 0)));
  for (int i = 0; i < 3; i++) {
    IL2Atom* item = il2ListItem(il2ListItem(rows, 0), i);
    EXPECT_EQ(il2Kind(item), IL2KindDefault);
    EXPECT_EQ(il2TypeCode(il2Slot(item, IL2SlotType)), QVTypeInteger) << "typed by its column";
    // Only B has a default; the DEFAULT items of both forms carry the same.
    const IL2Atom* value = il2Slot(item, IL2DefaultSlotValue);
    EXPECT_EQ(value != nullptr, i == 1) << i;
    // For A and C both values are null, so this compares the kind of null with itself; only B, at
    // i = 1, compares two real nodes.
    EXPECT_EQ(il2Kind(value), il2Kind(il2Slot(il2ListItem(il2ListItem(written, 0), i), IL2DefaultSlotValue)));
  }
  // The parse tree now holds the VALUES node in place of the missing source.
  IL1Atom* statement = parseStatement("INSERT INTO T3 DEFAULT VALUES");
  // Parsing and checking are done apart here, because the test needs the parse tree after the
  // check has changed it, and check() hands back only the compiled node.
  clear();
  qviswCheckStatement(&context_, statement);
  EXPECT_EQ(il1Kind(il1Child(statement, 3)), QVNODE_VALUES);
  // With a list of two columns (a parse node the parser does not make, as
  // the grammar puts no list before DEFAULT VALUES): a row of two.
  IL1Atom* two = parseStatement("INSERT INTO T3 (A, C) VALUES (1, 2)");
  // Child 3 is the source of the rows. Removing it from a parsed INSERT with a column list leaves
  // the form the check takes for DEFAULT VALUES.
  il1SetChild(two, 3, nullptr);
  clear();
  IL2Atom* pair = qviswCheckStatement(&context_, two);
  ASSERT_EQ(errors(), Errors{});
  // The row follows the column list, here A and C, and not the three columns of T3.
  EXPECT_EQ(il2ListCount(il2ListItem(rowsOf(pair), 0)), 2);
}

// A computed default is put in the expression slot of the column in the base table node. Null
// there can mean that the statement gives the column or that it has no default, so the slot alone
// does not tell the two apart.
TEST_F(DataChangeCheckTest, OmittedColumnsGetTheirDefaults) {
  // Every column named: no default is computed.
  IL2Atom* all = check("INSERT INTO T3 (C, B, A) VALUES (1, 2, 3)");
  ASSERT_EQ(errors(), Errors{});
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(il2Slot(il2ListItem(baseColumns(all, IL2InsertSlotBaseTable), i), IL2ColumnSlotExpression), nullptr) << i;
  // Fewer: each missing column's default, none for a given one or without.
  IL2Atom* some = check("INSERT INTO T3 (A) VALUES (1)");
  ASSERT_EQ(errors(), Errors{});
  IL2Atom* columns = baseColumns(some, IL2InsertSlotBaseTable);
  EXPECT_EQ(il2Slot(il2ListItem(columns, 0), IL2ColumnSlotExpression), nullptr);
  // B is omitted, and its stored text 7 has been compiled to a literal.
  EXPECT_EQ(il2Kind(il2Slot(il2ListItem(columns, 1), IL2ColumnSlotExpression)), IL2KindExactLiteral);
  EXPECT_EQ(il2Slot(il2ListItem(columns, 2), IL2ColumnSlotExpression), nullptr);
  // W's default names the domain D of its own schema OTHER, which the
  // session's schema S1 does not hold; the statement's schema is back after.
  IL2Atom* other = check("INSERT INTO OTHER.W (A) VALUES (1)");
  EXPECT_EQ(errors(), Errors{});
  // Item 1 is Z, the omitted column. A compiled default here, with no error above, means that D
  // was found.
  EXPECT_NE(il2Slot(il2ListItem(baseColumns(other, IL2InsertSlotBaseTable), 1), IL2ColumnSlotExpression), nullptr);
  EXPECT_EQ(context_.schemaKey, schema_);
}

// A bare NULL has no type of its own, so the check gives it that of the column it is assigned to.
// The values stand in the order of SET: item 0 belongs to N and item 1 to A, though A comes before
// N in the table.
TEST_F(DataChangeCheckTest, UpdateToNullTakesTheColumnsType) {
  IL2Atom* update = check("UPDATE R SET N = NULL, A = NULL");
  ASSERT_EQ(errors(), Errors{});
  IL2Atom* values = il2Slot(update, IL2UpdateSlotValues);
  EXPECT_EQ(il2TypeCode(il2Slot(il2ListItem(values, 0), IL2SlotType)), QVTypeNumeric);
  EXPECT_EQ(il2TypeCode(il2Slot(il2ListItem(values, 1), IL2SlotType)), QVTypeInteger);
}

TEST_F(DataChangeCheckTest, ViewsLeadToTheirBaseTable) {
  // View columns match the select items by position, whatever the names: X is A, and Y is the
  // second item, BB, which is R.B.
  view("VR", {{"X", QVTypeInteger}, {"Y", QVTypeInteger}}, "SELECT A, B AS BB FROM R");
  IL2Atom* insert = check("INSERT INTO VR (Y) VALUES (5)");
  ASSERT_EQ(errors(), Errors{});
  EXPECT_EQ(il2Kind(il2Slot(insert, IL2InsertSlotTarget)), IL2KindViewTable);
  IL2Atom* base = il2Slot(insert, IL2InsertSlotBaseTable);
  ASSERT_EQ(il2Kind(base), IL2KindTableDescr);
  EXPECT_EQ(il2SlotInt(base, IL2TableSlotKey), r_);
  // Y stands for R.B through a renamed select item: B is given, A and C
  // are not (none of R's columns has a default).
  IL2Atom* y = il2ListItem(il2Slot(insert, IL2InsertSlotColumns), 0);
  // Compares node addresses: the base column of Y must be the same node as item 1 of the base
  // table's columns, not a copy of it.
  EXPECT_EQ(qviswBaseColumn(y), il2ListItem(il2Slot(base, IL2TableSlotColumns), 1));
  IL2Atom* update = check("UPDATE VR SET X = 1 WHERE Y = 2");
  ASSERT_EQ(errors(), Errors{});
  EXPECT_EQ(il2SlotInt(il2Slot(update, IL2UpdateSlotBaseTable), IL2TableSlotKey), r_);
  check("DELETE FROM VR WHERE X = 1");
  EXPECT_EQ(errors(), Errors{});
  // A view whose row says it may not be changed: 238 before any other check.
  viewMarked("FIXED", "NO");
  viewMarked("OPENED", "YES");
  // Each text holds further mistakes, such as an unknown column or one value too many. That 238 is
  // the only report proves that the check stops at the view.
  for (const char* text : {"INSERT INTO FIXED (NOSUCH) VALUES ('x', 'y')", "UPDATE FIXED SET NOSUCH = 1",
                           "DELETE FROM FIXED WHERE NOSUCH = 1"}) {
    EXPECT_EQ(check(text), nullptr) << text;
    EXPECT_EQ(errors(), Errors{QVERR_VIEW_NOT_UPDATABLE}) << text;
    EXPECT_EQ(tuples_.at(0), "(238, SE, \"FIXED\")");
  }
  // The counterpart: with YES in the same column the view takes a change.
  check("DELETE FROM OPENED WHERE A = 1");
  EXPECT_EQ(errors(), Errors{});
}

// R has no primary key, so inside a routine its rows may not be changed one by one; only a DELETE
// without WHERE on the table itself passes. The routine is simulated by raising routineDepth by
// hand.
TEST_F(DataChangeCheckTest, InsideRoutinesChangesNeedAPrimaryKey) {
  context_.routineDepth = 1;
  const struct {
    const char* text;
    Errors errors;
  } cases[] = {
      {"DELETE FROM R", {}},  // emptying a base table
      {"DELETE FROM R WHERE A = 1", {QVERR_NO_PRIMARY_KEY_IN_ROUTINE}},
      {"UPDATE R SET A = 1", {QVERR_NO_PRIMARY_KEY_IN_ROUTINE}},
  };
  for (const auto& c : cases) {
    check(c.text);
    EXPECT_EQ(errors(), c.errors) << c.text;
  }
  check("DELETE FROM R WHERE A = 1");
  // The tuple names the kind of statement, not the table.
  EXPECT_EQ(tuples_.at(0), "(469, SE, \"DELETE\")");
  check("UPDATE R SET A = 1");
  EXPECT_EQ(tuples_.at(0), "(469, SE, \"UPDATE\")");
  view("VR", {{"A", QVTypeInteger}}, "SELECT A FROM R");
  // Without WHERE this would pass on R itself; the detour through the view is enough to have it
  // refused.
  check("DELETE FROM VR");
  EXPECT_EQ(errors(), Errors{QVERR_NO_PRIMARY_KEY_IN_ROUTINE}) << "through a view";
  // Back outside a routine, the statement refused above must pass, which ties the refusal to the
  // depth alone.
  context_.routineDepth = 0;
  check("DELETE FROM R WHERE A = 1");
  EXPECT_EQ(errors(), Errors{});
}

// Option names match in any case, quoted or not. A name that is no option is taken as a column of
// the target with a value for it: A = 5 passes, A = 'x' has the wrong type and NOSUCH is an
// unknown column. POSITIONS takes either single numbers or pairs, not a mixture and not triples,
// and reports a wrong degree once for the whole list.
TEST_F(DataChangeCheckTest, FromInputOptions) {
  const struct {
    const char* options;
    Errors errors;
    const char* firstTuple;
  } cases[] = {
      {"rsep = ';', \"csep\" = ',', STRIP = 'BOTH', TYPE = 'x'", {}, nullptr},
      {"RSEP = 1", {QVERR_VALUE_NOT_TYPE}, "(62, SE, \"CHARACTER\")"},
      {"CHECK = TRUE, RDQ = FALSE, stop = TRUE", {}, nullptr},
      {"RSQ = 'x'", {QVERR_VALUE_NOT_TYPE}, "(62, SE, \"BOOLEAN\")"},
      {"COUNT = 5, SKIP = 1", {}, nullptr},
      {"COUNT = 'x'", {QVERR_VALUE_NOT_TYPE}, "(62, SE, \"INTEGER\")"},
      {"LENGTH = 12.5", {}, nullptr},
      {"LENGTH = 'x'", {QVERR_VALUE_NOT_TYPE}, "(62, SE, \"INT/DECIMAL(x,0)\")"},
      {"COLUMNS = (A, NULL, B)", {}, nullptr},
      {"COLUMNS = (A)", {}, nullptr},
      {"COLUMNS = 'a'", {QVERR_NOT_A_LIST}, "(101, SE, \"\")"},
      {"COLUMNS = (A, 'x')", {QVERR_NOT_A_COLUMN_REFERENCE}, nullptr},
      {"COLUMNS = (A, NOSUCH)", {QVERR_UNKNOWN_COLUMN}, nullptr},
      {"UNIQUE = A", {}, nullptr},
      {"UNIQUE = N", {QVERR_UNIQUE_NOT_INTEGER}, "(300, SE, \"N\")"},
      {"UNIQUE = 5", {QVERR_NOT_A_COLUMN_REFERENCE}, nullptr},
      {"POSITIONS = ((1, 5), (6, 9))", {}, nullptr},
      {"POSITIONS = (1, 5, 9)", {}, nullptr},
      {"POSITIONS = ((1, 2, 3), (4, 5, 6))", {QVERR_VALUES_DEGREE}, "(211, SE, \"LIST\")"},
      {"POSITIONS = (1, (2, 3))", {QVERR_VALUES_DEGREE}, "(211, SE, \"LIST\")"},
      {"POSITIONS = ((1, 'x'), (2, 3.5))", {QVERR_VALUE_NOT_TYPE, QVERR_VALUE_NOT_TYPE}, nullptr},
      {"A = 5, n = 2.5", {}, nullptr},
      {"A = 'x'", {QVERR_IMPORT_VALUE_TYPE}, "(173, SE, \"\")"},
      {"NOSUCH = 1", {QVERR_UNKNOWN_COLUMN}, "(226, SE, \"NOSUCH\")"},
      {"FILE = 'data.txt'", {QVERR_NOT_SYSTEM_USER}, "(355, SE, \"\")"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("INSERT INTO R FROM INPUT (") + c.options + ")";
    IL2Atom* node = check(text);
    EXPECT_EQ(errors(), c.errors) << text;
    if (c.firstTuple) EXPECT_EQ(tuples_.at(0), c.firstTuple) << text;
    // The node is made even when an option is refused, unlike the change of a view that may not be
    // changed, where check() gives null.
    EXPECT_EQ(il2Kind(node), IL2KindInsertFromInput) << text;
  }
  // Three options in a known order, so that each can be fetched by its index, and a COMMIT count,
  // which ends up in the progress slot.
  IL2Atom* node = check("INSERT INTO R FROM INPUT (rsep = ';', COLUMNS = (A, NULL, B), POSITIONS = (1, 2)) COMMIT 10");
  IL2Atom* options = il2Slot(node, IL2InsertFromInputSlotOptions);
  ASSERT_EQ(il2ListCount(options), 3);
  EXPECT_STREQ(il2SlotStringText(il2ListItem(options, 0), IL2ImportOptionSlotName), "rsep") << "as written";
  IL2Atom* columns = il2Slot(il2ListItem(options, 1), IL2ImportOptionSlotValue);
  ASSERT_EQ(il2ListCount(columns), 3);
  EXPECT_NE(il2ListItem(columns, 0), nullptr);
  EXPECT_EQ(il2ListItem(columns, 1), nullptr) << "NULL keeps its place";
  EXPECT_NE(il2ListItem(columns, 2), nullptr);
  EXPECT_EQ(il2SlotInt(node, IL2InsertFromInputSlotProgress), 10);
  EXPECT_EQ(context_.checkList, nullptr) << "the table scope is cleared";
  // The FILE option for _SYSTEM.
  qvchecktest::gUserKey = qvchecktest::gSystemKey;
  // The same option gave 355 in the table above; only the current user has changed.
  check("INSERT INTO R FROM INPUT (FILE = 'data.txt')");
  EXPECT_EQ(errors(), Errors{});
}

// The format decides what the target may be, a schema or a table, and how many files it needs; a
// wrong pairing gives QVERR_INPUT_TARGET and too few files QVERR_INPUT_FILE_COUNT. The system user
// is set first, since naming files is refused to others before these rules could be seen. Even
// that user is refused S1 as a schema target, as it must own the schema.
TEST_F(DataChangeCheckTest, FromFileTargetsAndFiles) {
  qvchecktest::gUserKey = qvchecktest::gSystemKey;
  const struct {
    const char* text;
    Errors errors;
  } cases[] = {
      {"INSERT INTO SCHEMA OTHER FROM 'OpenBase' INPUT ('a', 'b')", {}},
      {"INSERT INTO SCHEMA OTHER FROM 'OpenBase' INPUT ('a')", {}},
      {"INSERT INTO S1.R FROM 'OpenBase' INPUT ('a', 'b')", {QVERR_INPUT_TARGET}},
      {"INSERT INTO SCHEMA OTHER FROM 'Quernvale' INPUT ('a')", {QVERR_INPUT_TARGET}},
      {"INSERT INTO S1.R FROM 'Sybase' INPUT ('a')", {QVERR_INPUT_FILE_COUNT}},
      {"INSERT INTO S1.R FROM 'Sybase' INPUT ('a', 'b')", {}},
      {"INSERT INTO S1.R FROM 'Informix' INPUT ('a', 'b', 'c')", {}},
      {"INSERT INTO S1.R (A, B) FROM 'Quernvale' INPUT ('a')", {}},
      {"INSERT INTO S1.R (A, NOSUCH) FROM 'Quernvale' INPUT ('a')", {QVERR_UNKNOWN_COLUMN}},
      {"INSERT INTO SCHEMA NOSUCH FROM 'OpenBase' INPUT ('a')", {QVERR_UNKNOWN_SCHEMA}},
      {"INSERT INTO SCHEMA S1 FROM 'OpenBase' INPUT ('a')", {QVERR_NOT_SCHEMA_OWNER}},
  };
  for (const auto& c : cases) {
    IL2Atom* node = check(c.text);
    EXPECT_EQ(errors(), c.errors) << c.text;
    // The node kind is asked for only where no error is expected, so the table says nothing about
    // the result of a refused statement.
    if (c.errors.empty()) EXPECT_EQ(il2Kind(node), IL2KindInsertFromFile) << c.text;
  }
  IL2Atom* node = check("INSERT INTO SCHEMA OTHER FROM 'OpenBase' INPUT ('a', 'b') COMMIT 5");
  EXPECT_EQ(il2Kind(il2Slot(node, IL2InsertFromFileSlotTarget)), IL2KindSchemaTarget);
  // The target is held as the key of the schema, not as its name.
  EXPECT_EQ(il2SlotInt(il2Slot(node, IL2InsertFromFileSlotTarget), IL2SchemaTargetSlotKey), other_);
  EXPECT_EQ(il2SlotInt(node, IL2InsertFromFileSlotInputKind), QVFORMAT_OPENBASE);
  EXPECT_EQ(il2ListCount(il2Slot(node, IL2InsertFromFileSlotFiles)), 2);
  EXPECT_STREQ(il2StringText(il2ListItem(il2Slot(node, IL2InsertFromFileSlotFiles), 1)), "b");
  EXPECT_EQ(il2SlotInt(node, IL2InsertFromFileSlotProgress), 5);
  // Another user names no file of the server's machine.
  qvchecktest::gUserKey = bob_;
  check("INSERT INTO S1.R FROM 'Quernvale' INPUT ('/etc/passwd')");
  EXPECT_EQ(errors(), Errors{QVERR_NOT_SYSTEM_USER});
}

// An OR of equalities on one column becomes = ANY (VALUES ...) only when
// the column's type holds every value: an INT column and 3000000000, a
// NUMERIC(10,2) and 1.234, a CHARACTER(3) and 'abcd' stay comparisons.
TEST_F(DataChangeCheckTest, EqualityRunsBecomeAnyOnlyWhenTheColumnHoldsTheValues) {
  // NUMERIC(10,2) leaves eight digits before the point and two after it. So 2.25 fits, 1.234 has a
  // decimal too many, and 12345678901 has eleven digits before the point. One value that does not
  // fit keeps the whole OR as it was, even if the other one fits.
  const struct {
    const char* condition;
    int kind;
  } cases[] = {
      {"A = -6 OR A = 30", IL2KindQuantifiedComparison},
      {"A = -6 OR A = 3000000000", IL2KindOrList},
      {"N = 1.5 OR N = 2.25", IL2KindQuantifiedComparison},
      {"N = 1.5 OR N = 1.234", IL2KindOrList},
      {"N = 1 OR N = 12345678901", IL2KindOrList},
  };
  for (const auto& c : cases) {
    IL2Atom* select = queryOf(check(std::string("SELECT A FROM R WHERE ") + c.condition));
    ASSERT_EQ(errors(), Errors{}) << c.condition;
    IL2Atom* where = il2Slot(specOf(select), IL2QuerySpecSlotWhere);
    // The WHERE slot may hold a list of conjuncts or a single condition; either way the test wants
    // the first condition.
    IL2Atom* first = il2Kind(where) == IL2KindList ? il2ListItem(where, 0) : where;
    EXPECT_EQ(il2Kind(first), c.kind) << c.condition;
  }
}

}  // namespace
}  // namespace qvquerytest
