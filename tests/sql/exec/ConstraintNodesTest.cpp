// The table-constraint bundle built from the catalogue, and the constraint
// checks that are reached without running a statement (CREATE SCHEMA's
// deferred elements and pending names, hand-made parse nodes).
#include <gtest/gtest.h>

#include <cstring>

#include "DefinitionFixture.h"
#include "IL1PackedTree.h"
#include "QVCheckConstraints.h"
#include "QVCheckTableDefinition.h"
#include "QVDataTypes.h"
#include "QVEvaluate.h"
#include "QVParseCreate.h"
#include "QVParseStatements.h"
#include "QVParseSupport.h"
#include "QVParseTableDefinitions.h"
#include "QVTableConstraints.h"
#include "QVTokenParser.h"

namespace {

using qvdeftest::DefinitionTest;
using Numbers = std::vector<int>;

// Calls the constraint checks directly, on catalogue rows, parsed text or hand-made nodes, and
// compares the slots of the resulting nodes and the numbers reported. The parse helpers go through
// the token state of the shared context, and intDomain writes a domain's rows straight into the
// catalogue. Reports pile up in the session's tuples, which numbers() turns into integers, so a
// test clears them before the call it wants to judge. Tests that set fields of the context for a
// special mode put them back afterwards.
class ConstraintNodesTest : public DefinitionTest {
 protected:
  // The parser takes its tokens from the context and not from an argument, so the text must be
  // tokenized first. The text is expected to hold a single statement.
  IL1Atom* parseStatement(const std::string& text) {
    qvtpTokenize(context, text.c_str(), text.size());
    IL1Atom* list = qvparseStatements(context);
    return il1ListItem(list);
  }
  // Enters the grammar at the search condition, so a bare text such as 1 = 1 parses with no
  // statement around it.
  IL1Atom* parseCondition(const std::string& text) {
    qvtpTokenize(context, text.c_str(), text.size());
    return qvparseSearchCondition(context);
  }
  // An INT domain with one CHECK condition, stored as CREATE DOMAIN reads
  // it (VALUE is a word there only); the constraint's key.
  int32_t intDomain(const char* name, const std::string& condition) {
    // The order of the rows follows their keys: the domain needs the descriptor's key, and the
    // rows that tie the constraint to the domain need both of theirs.
    const int32_t descriptor = put(QVBT_DATA_TYPE_DESCRIPTOR, {{4, 2}, {9, 31}, {10, 2}, {11, 0}});
    const int32_t domain = put(QVBT_DOMAINS, {{1, catalog_}, {2, schema_}, {3, name}, {5, "YES"}, {6, descriptor}});
    put(QVBT_USAGE_PRIVILEGES, {{2, public_}, {3, catalog_}, {5, domain}, {6, "DOMAIN"}, {7, "NO"}});
    const int32_t constraint = put(QVBT_CONSTRAINTS, {{1, catalog_}, {2, schema_}, {3, "C"}, {4, "DOMAIN"}});
    put(QVBT_DOMAIN_CONSTRAINTS, {{1, catalog_}, {2, schema_}, {3, constraint}, {4, domain}, {5, "NO"}, {6, "NO"}});
    // This statement is parsed and never run, so its name d does not matter. Only the condition
    // tree inside its CHECK is taken and stored under the constraint made above.
    IL1Atom* statement = parseStatement(std::string("CREATE DOMAIN d INT CHECK (") + condition + ")");
    IL1Atom* check = il1Child(il1ListItem(il1Child(statement, 4)), 4);
    // A packed tree is binary, so its size is passed along; a plain C string would end at the
    // first zero byte.
    const uint8_t* packed = il1PackTree(context, il1Child(check, 2));
    put(QVBT_CHECK_CONSTRAINTS, {{1, constraint},
                                 {2, std::string(reinterpret_cast<const char*>(packed), il1PackedSize(packed))}});
    return constraint;
  }
  // Reads each number from the second character of the tuple on and leaves out the position texts,
  // so the expected lists hold the remaining numbers in the order reported.
  std::vector<int> numbers() const {
    std::vector<int> out;
    for (const std::string& t : session_->tuples) {
      const int n = atoi(t.c_str() + 1);
      if (n != QVERR_POSITION_TEXT) out.push_back(n);
    }
    return out;
  }
};

TEST_F(ConstraintNodesTest, ATableWithoutConstraintsStillListsItsKeys) {
  ok("CREATE TABLE t (a INT, b INT); CREATE INDEX i ON t (b)");
  IL2Atom* node = bundle("T");
  ASSERT_EQ(il2Kind(node), IL2KindTableConstraints);
  // Constraints that are absent are null slots, not empty lists; code that reads a bundle has to
  // expect that.
  for (int slot = 1; slot <= 4; slot++) EXPECT_EQ(il2Slot(node, slot), nullptr) << slot;
  IL2Atom* keys = il2Slot(node, IL2TableConstraintsSlotKeyColumns);
  ASSERT_EQ(il2ListCount(keys), 1);
  EXPECT_EQ(il2SlotInt(il2ListItem(keys, 0), IL2KeyColumnsSlotIndexKind), IL2IndexKindCreated);
  // Positions count from 0 in the table's column order, so b, the second column, is 1. The slots
  // that hold them count from 1.
  EXPECT_EQ(il2SlotInt(il2Slot(il2ListItem(keys, 0), IL2KeyColumnsSlotPositions), 1), 1);  // column b
}

TEST_F(ConstraintNodesTest, KeysFollowTheirStoredPositions) {
  // Both orders are turned round on purpose: the key is written (b, a) against the table's a, b,
  // and UNIQUE comes before PRIMARY KEY. The columns must keep the written order, while the
  // primary key's index still leads the list.
  ok("CREATE TABLE k (a INT, b INT, c INT, UNIQUE (c), PRIMARY KEY (b, a))");
  IL2Atom* node = bundle("K");
  IL2Atom* primary = il2Slot(node, IL2TableConstraintsSlotPrimaryKey);
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(il2SlotInt(primary, IL2KeyConstraintSlotCount), 2);
  IL2Atom* columns = il2Slot(primary, IL2KeyConstraintSlotColumns);
  EXPECT_STREQ(il2SlotStringText(il2ListItem(columns, 0), IL2ColumnSlotName), "b");
  EXPECT_STREQ(il2SlotStringText(il2ListItem(columns, 1), IL2ColumnSlotName), "a");
  EXPECT_EQ(il2ListCount(il2Slot(node, IL2TableConstraintsSlotUniqueKeys)), 1);
  // The primary key's index comes first among the keys.
  IL2Atom* keys = il2Slot(node, IL2TableConstraintsSlotKeyColumns);
  ASSERT_EQ(il2ListCount(keys), 2);
  EXPECT_EQ(il2SlotInt(il2ListItem(keys, 0), IL2KeyColumnsSlotIndexKind), IL2IndexKindPrimaryKey);
}

TEST_F(ConstraintNodesTest, ForeignKeyRulesAndMatch) {
  ok("CREATE TABLE p (a INT PRIMARY KEY)");
  struct Case {
    const char* table;
    const char* clause;
    int32_t match, update, remove;
  };
  // The rows spell out the stored codes. A missing MATCH is -1, PARTIAL 1 and FULL 2; a rule left
  // out is 0, CASCADE 1, SET DEFAULT 2 and SET NULL 3. C1 thus gives 2, 3, 1.
  for (const Case& c : {Case{"C1", "MATCH FULL ON UPDATE SET NULL ON DELETE CASCADE", 2, 3, 1},
                        Case{"C2", "MATCH PARTIAL", 1, 0, 0}, Case{"C3", "ON DELETE SET DEFAULT", -1, 0, 2}}) {
    ok(std::string("CREATE TABLE ") + c.table + " (x INT, FOREIGN KEY (x) REFERENCES p " + c.clause + ")");
    IL2Atom* foreign = il2Slot(bundle(c.table), IL2TableConstraintsSlotForeignKeys);
    ASSERT_EQ(il2ListCount(foreign), 1) << c.table;
    IL2Atom* fk = il2ListItem(foreign, 0);
    EXPECT_EQ(il2SlotInt(fk, IL2ForeignKeySlotMatch), c.match) << c.clause;
    EXPECT_EQ(il2SlotInt(fk, IL2ForeignKeySlotUpdateRule), c.update) << c.clause;
    EXPECT_EQ(il2SlotInt(fk, IL2ForeignKeySlotDeleteRule), c.remove) << c.clause;
    // Both ends, and the referenced key's index.
    EXPECT_EQ(il2SlotInt(il2Slot(fk, IL2ForeignKeySlotReferenced), IL2KeyConstraintSlotTable), tableKey("P"));
    EXPECT_NE(il2Slot(fk, IL2ForeignKeySlotKeyColumns), nullptr);
  }
}

// A domain's CHECK comes first and stands, through VALUE, for the column.
TEST_F(ConstraintNodesTest, DomainChecksComeFirst) {
  // The domain has to be in the catalogue before the table names it. Its returned key tells its
  // CHECK apart from the column's own in the list below.
  const int32_t constraint = intDomain("POSITIVE", "VALUE > 0");
  ok("CREATE TABLE t (a positive, b INT CHECK (b > 1))");
  IL2Atom* table = tableNode("T");
  IL2Atom* node = qviswTableConstraints(context, table);
  IL2Atom* checks = il2Slot(node, IL2TableConstraintsSlotChecks);
  ASSERT_EQ(il2ListCount(checks), 2);
  IL2Atom* first = il2ListItem(checks, 0);
  EXPECT_EQ(il2SlotInt(first, IL2ConstraintSlotKey), constraint);
  IL2Atom* condition = il2Slot(first, IL2CheckConstraintSlotCondition);
  ASSERT_NE(condition, nullptr) << (session_->tuples.empty() ? "" : session_->tuples[0]);
  // The stored condition reads VALUE > 0; in the bundle its left side has become the column node
  // a.
  IL2Atom* left = il2Slot(condition, IL2ComparisonSlotLeft);
  EXPECT_STREQ(il2SlotStringText(left, IL2ColumnSlotName), "a");
  EXPECT_NE(il2SlotInt(il2ListItem(checks, 1), IL2ConstraintSlotKey), constraint);
}

// CAST to a domain: its CHECK conditions are evaluated with VALUE the cast
// value; FALSE or UNKNOWN is 313 and a null result; a null is not checked.
TEST_F(ConstraintNodesTest, CastToADomainChecksItsConditions) {
  intDomain("POSITIVE", "VALUE > 0");
  // The NULLIF is null, so the second comparison is UNKNOWN. For 5 that is TRUE OR UNKNOWN, which
  // is TRUE and passes; for -1 it is FALSE OR UNKNOWN, which stays UNKNOWN and is refused.
  intDomain("MAYBE", "VALUE > 0 OR VALUE < NULLIF(1, 1)");
  qvexecInstallEvaluator();
  // The expressions are checked with no statement run around them, so the test itself sets the
  // catalogue and schema in which the unqualified domain names are found.
  context->catalogKey = catalog_;
  context->schemaKey = schema_;
  const struct {
    const char* text;
    bool isNull;
    int64_t value;
    Numbers exceptions;
  } cases[] = {
      {"CAST(5 AS positive)", false, 5, {}},
      {"CAST(-1 AS positive)", true, 0, {QVERR_DOMAIN_CHECK}},
      {"CAST(5 AS maybe)", false, 5, {}},
      {"CAST(-1 AS maybe)", true, 0, {QVERR_DOMAIN_CHECK}},  // UNKNOWN
      {"CAST(NULLIF(1, 1) AS positive)", true, 0, {}},
  };
  for (const auto& c : cases) {
    // All cases share one session and context; without the reset the number reported for a refused
    // cast would show up in the next case.
    session_->tuples.clear();
    context->errorCount = context->exceptionCount = 0;
    qvtpTokenize(context, c.text, std::strlen(c.text));
    IL2Atom* node = qviswCheckValueExpression(context, qvparseValueExpression(context));
    // The check itself must report nothing, even for -1: a domain violation appears only on
    // evaluation.
    ASSERT_EQ(numbers(), Numbers{}) << c.text;
    ASSERT_EQ(il2Kind(node), IL2KindCast) << c.text;
    QVExpr r;
    qvexecEvaluateExpression(context, node, &r);
    qvexecLoadValue(&r);
    EXPECT_EQ(r.isNull != 0, c.isNull) << c.text;
    if (!c.isNull) {
      EXPECT_EQ(r.longValue, c.value) << c.text;
    }
    EXPECT_EQ(numbers(), c.exceptions) << c.text;
    // The value that VALUE stood for must be gone from the context after the cast, whether the
    // condition held or failed.
    EXPECT_EQ(context->domainValue, nullptr) << c.text;
  }
}

// DELETE through a view: the constraints of the table under the views.
TEST_F(ConstraintNodesTest, ViewsLeadToTheirBaseTable) {
  ok("CREATE TABLE t (a INT PRIMARY KEY)");
  IL2Atom* table = tableNode("T");
  IL2Atom* inner = table;
  // Each pass wraps inner in a view whose FROM holds nothing else, building from the table
  // reference outwards. After two passes inner is a view over a view over T.
  for (int depth = 0; depth < 2; depth++) {
    IL2Atom* tables = il2MakeList(context, 1);
    il2SetListItem(tables, 0, inner);
    IL2Atom* reference = il2MakeN(context, 43, 5);
    il2SetSlot(reference, IL2TableReferenceSlotTables, tables);
    IL2Atom* references = il2MakeList(context, 1);
    il2SetListItem(references, 0, reference);
    IL2Atom* from = il2MakeN(context, 42, 2);
    il2SetSlot(from, IL2FromClauseSlotReferences, references);
    IL2Atom* query = il2MakeN(context, 46, 8);
    il2SetSlot(query, IL2QuerySpecSlotFrom, from);
    IL2Atom* select = il2MakeN(context, IL2KindSelect, 4);
    il2SetSlot(select, IL2SelectSlotQuerySpec, query);
    IL2Atom* view = il2MakeN(context, IL2KindViewTable, 7);
    il2SetSlot(view, IL2ViewTableSlotQuery, select);
    inner = view;
  }
  // Compares pointers: the very table node put in at the bottom must come back, not an equal copy.
  EXPECT_EQ(qviswViewBaseTable(inner), table);
  IL2Atom* node = qviswTableConstraints(context, inner);
  ASSERT_NE(il2Slot(node, IL2TableConstraintsSlotPrimaryKey), nullptr);
  EXPECT_EQ(il2SlotInt(il2Slot(node, IL2TableConstraintsSlotPrimaryKey), IL2KeyConstraintSlotTable), tableKey("T"));
}

TEST_F(ConstraintNodesTest, InsideCreateSchemaTheTableWaitsAndNamesAreDeclared) {
  // Both constraints are called k, which goes unnoticed while the table waits and is reported once
  // the names are declared.
  IL1Atom* statement = parseStatement("CREATE TABLE x (a INT, CONSTRAINT k CHECK (a > 0), CONSTRAINT k UNIQUE (a))");
  ASSERT_NE(statement, nullptr);
  // A schema name here puts the check into its CREATE SCHEMA mode, in which the table is only set
  // aside with its parse tree.
  context->definedSchemaName = "NEW";
  void* info = context->baseTableInfo;
  context->baseTableInfo = nullptr;  // no catalogue to read
  IL2Atom* deferred = qviswCheckCreateTable(context, statement, IL2KindCreateTable);
  // Put back at once, since the calls that follow need the catalogue again.
  context->baseTableInfo = info;
  ASSERT_EQ(il2Kind(deferred), IL2KindCreateTable);
  EXPECT_EQ(il2Slot(deferred, IL2CreateSlotName), nullptr);
  EXPECT_EQ(il2SlotPtr(deferred, IL2CreateSlotDeferredParse), statement);
  session_->tuples.clear();
  IL2Atom* name = il2Make4(context, IL2KindObjectName, catalog_, QVCAT_NONE, QVCAT_NONE, il2MakeStringFromText(context, "X"));
  // Runs the second phase by hand with the name the schema would supply. Now the second k meets
  // the first one and gives 234.
  qviswfCreateTablePostCreateSchema(context, statement, name, QVCAT_NONE);
  EXPECT_EQ(numbers(), Numbers{234});
  session_->tuples.clear();
  // Drops the names declared so far, so the second table starts without the pending k of the
  // first.
  qvaRelease(context->schemaElements);
  context->schemaElements = nullptr;
  // The constraint is qualified with a schema other than the NEW being created, which gives 192.
  statement = parseStatement("CREATE TABLE y (a INT, CONSTRAINT other.k UNIQUE (a))");
  qviswfCreateTablePostCreateSchema(context, statement, name, QVCAT_NONE);
  EXPECT_EQ(numbers(), Numbers{192});
  context->definedSchemaName = nullptr;
  qvaRelease(context->schemaElements);
  context->schemaElements = nullptr;
}

TEST_F(ConstraintNodesTest, AColumnCheckOnAMissingColumnGoesToTheFirst) {
  ok("CREATE TABLE t (a INT, b INT)");
  IL2Atom* columns = il2Slot(tableNode("T"), IL2TableSlotColumns);
  IL1Atom* check = il1MakeN(context, QVNODE_CHECK, 2);
  il1SetChild(check, 1, il1MakeIdentifier(context, nullptr, "ZZ"));
  il1SetChild(check, 2, parseCondition("1 = 1"));
  session_->tuples.clear();
  IL2Atom* node = qviswCheckCheckConstraint(context, check, columns);
  EXPECT_EQ(numbers(), Numbers{226});
  ASSERT_NE(node, nullptr);
  // The error does not stop the check: a node still comes back, tied to the first column in place
  // of the unknown ZZ.
  EXPECT_EQ(il2Slot(node, IL2CheckDefSlotColumn), il2ListItem(columns, 0));
  // Two referencing columns against one referenced column: the counts must agree.
  EXPECT_EQ(run("CREATE TABLE c (a INT, b INT, FOREIGN KEY (a, b) REFERENCES t (a))"), Numbers{119});
}

// Types written without their numbers; the parser gives them defaults, a
// hand-made node shows what the check itself takes.
TEST_F(ConstraintNodesTest, TypesWithoutPrecision) {
  for (auto [code, precision] : {std::pair{QVTypeNumeric, 0}, std::pair{QVTypeFloat, 19}}) {
    IL1Atom* type = il1MakeN(context, QVNODE_DATATYPE_DEF, 5);
    // Only the type code is filled in. NUMERIC then keeps precision 0, whereas FLOAT is given 19
    // by the check itself.
    il1SetChild(type, 1, uint32_t(code));
    IL2Atom* node = qviswDefinitionDataType(context, type);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(il2SlotInt(node, IL2TypeSlotPrecision), precision) << code;
    EXPECT_EQ(il2SlotInt(node, IL2TypeSlotScale), 0) << code;
  }
}

}  // namespace
