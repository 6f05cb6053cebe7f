// Table references: views, definition-schema, pseudo and temporary tables,
// correlation names, derived column lists, keys and privileges.
#include <gtest/gtest.h>

#include "KSByteOrder.h"
#include "QueryFixture.h"

namespace qvquerytest {
namespace {

using Errors = std::vector<int>;

// Digs out the checked table behind the i-th entry of the FROM clause, counted from 0: the entry's
// primary holds a list of tables, and the first of these is the node wanted. Tests use it to read
// the table's kind, class and storage.
IL2Atom* tableOf(IL2Atom* select, int i) {
  IL2Atom* primary = QueryTest::primaryOf(select, i);
  return il2ListItem(il2Slot(primary, IL2TableNameSlotTables), 0);
}

TEST_F(QueryTest, ViewsAreCheckedAtEachUseInTheirOwnSchema) {
  // RO is only in OTHER: the view's query finds it there, not in S1.
  view("VO", {{"A", QVTypeInteger}}, "SELECT A FROM RO", other_);
  IL2Atom* select = queryOf(check("SELECT X.A, Y.A FROM OTHER.VO AS X, OTHER.VO AS Y"));
  EXPECT_EQ(errors(), Errors{});
  IL2Atom* first = tableOf(select, 0);
  // Both correlation names refer to the same view. The checks below want two separate query trees,
  // so code that changes one use does not touch the other.
  IL2Atom* second = tableOf(select, 1);
  ASSERT_EQ(il2Kind(first), IL2KindViewTable);
  ASSERT_EQ(il2Kind(second), IL2KindViewTable);
  EXPECT_NE(il2Slot(first, IL2ViewTableSlotQuery), il2Slot(second, IL2ViewTableSlotQuery)) << "checked twice";
  EXPECT_EQ(il2SlotInt(first, IL2TableSlotClass), 3);
  IL2Atom* column = il2ListItem(il2Slot(first, IL2TableSlotColumns), 0);
  EXPECT_EQ(il2Kind(column), IL2KindViewColumnDescr);
  // A view column keeps a link to what it stands for, which is how a use of X.A leads back into
  // the view's query.
  EXPECT_NE(il2Slot(column, IL2ColumnSlotStandsFor), nullptr);
  EXPECT_EQ(context_.schemaKey, schema_) << "the statement's schema is back";
  // A view over a view.
  view("VV", {{"A", QVTypeInteger}}, "SELECT A FROM OTHER.VO", schema_);
  // VV is in S1 and reads OTHER.VO, whose query names RO without a schema. The lookup has to
  // change to OTHER for the inner view, or RO would not be found.
  check("SELECT A FROM VV WHERE A > 1");
  EXPECT_EQ(errors(), Errors{});
}

TEST_F(QueryTest, DefinitionSchemaTablesOnlyThroughTheSystemsViews) {
  const int32_t tables = id(QVBT_TABLES);
  // The catalogue table needs described columns before a view's query can resolve TNAME. Without
  // them the permitted view below would fail for the wrong reason.
  rootColumn(tables, 1, "TABLE_PK", QVTypePrimaryKey, 4);
  rootColumn(tables, 2, "TNAME", QVTypeVarchar, 256);
  check("SELECT TNAME FROM DEFINITION_SCHEMA.TABLES");
  // The second error follows from the first: with the reference gone, no table is left to supply
  // TNAME.
  EXPECT_EQ(errors(), (Errors{QVERR_ROOT_TABLE_NAMED, QVERR_UNKNOWN_COLUMN})) << "the reference is dropped";
  EXPECT_EQ(tuples_.at(0), "(10, SE, \"TABLES\")");
  // A view _SYSTEM owns (as the bootstrap's are) may read it...
  view("SYSV", {{"TNAME", QVTypeInteger}}, "SELECT TNAME FROM DEFINITION_SCHEMA.TABLES", other_);
  check("SELECT TNAME FROM OTHER.SYSV");
  EXPECT_EQ(errors(), Errors{});
  // ... a view of BOB's may not, nor the catalogue's passwords through it.
  view("MINE", {{"TNAME", QVTypeInteger}}, "SELECT TNAME FROM DEFINITION_SCHEMA.TABLES");
  check("SELECT TNAME FROM MINE");
  // Stops the test before element 0 is read from an empty list. Only the first error is compared,
  // as others may follow from the dropped reference.
  ASSERT_FALSE(errors().empty());
  EXPECT_EQ(errors()[0], QVERR_ROOT_TABLE_NAMED);
}

TEST_F(QueryTest, CorrelationNamesAndDerivedColumnLists) {
  // One name now covers both tables, so a column name that both have, such as A, cannot be told
  // apart as J.A. The star runs into each such name and reports it.
  check("SELECT * FROM (R CROSS JOIN R2) AS J");
  EXPECT_EQ(errors(), (Errors{QVERR_AMBIGUOUS_COLUMN, QVERR_AMBIGUOUS_COLUMN, QVERR_AMBIGUOUS_COLUMN}));
  EXPECT_EQ(tuples_.at(0), "(227, SE, \"J.A\")");
  // S has two columns, so three names are refused, while the two names in the next statement fit.
  check("SELECT * FROM S AS X (P, Q, Z)");
  EXPECT_EQ(errors(), Errors{QVERR_DERIVED_COLUMN_COUNT});
  // The new names replace the old ones and work both alone and behind the correlation name.
  IL2Atom* select = queryOf(check("SELECT P, X.Q FROM S AS X (P, Q)"));
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(names(columnsOf(select)), (std::vector<std::string>{"P", "Q"}));
  select = queryOf(check("SELECT V FROM (SELECT A + 1 AS V FROM R) AS D WHERE V > 2"));
  EXPECT_EQ(errors(), Errors{});
}

TEST_F(QueryTest, KeysOfANamedTable) {
  // Writes an index on R whose columns are packed as 4-byte big-endian words. For {0, 1} the count
  // is 2 and the bytes are 00 00 00 00 00 00 00 01. The numbers are positions counted from 0.
  auto indexRow = [&](int32_t kind, std::initializer_list<int32_t> columns) {
    std::string bytes;
    for (int32_t c : columns) {
      uint8_t word[4];
      store_be32(word, uint32_t(c));
      bytes.append(reinterpret_cast<char*>(word), 4);
    }
    return row(QVBT_INDEXES, {{1, r_}, {5, int32_t(columns.size())}, {6, bytes}, {7, 77}, {8, kind}, {9, QVCAT_NONE}});
  };
  // The other index is written before the primary key on purpose. If the keys simply followed the
  // order of the rows, this one would come first and the test would fail.
  indexRow(2, {2});
  const int32_t primary = indexRow(0, {0, 1});
  IL2Atom* select = queryOf(check("SELECT A FROM R"));
  IL2Atom* reference = il2ListItem(il2Slot(fromOf(select), IL2FromClauseSlotReferences), 0);
  IL2Atom* keys = il2Slot(reference, IL2TableReferenceSlotKeyColumns);
  ASSERT_EQ(il2ListCount(keys), 2);
  IL2Atom* first = il2ListItem(keys, 0);
  EXPECT_EQ(il2SlotInt(first, IL2KeyColumnsSlotIndex), primary) << "the primary key first";
  EXPECT_EQ(il2ListCount(il2Slot(first, IL2KeyColumnsSlotPositions)), 2);
  // The list is read here as a plain node, where slot 2 is its second item. The key was written as
  // {0, 1}, so that item is position 1.
  EXPECT_EQ(il2SlotInt(il2Slot(first, IL2KeyColumnsSlotPositions), 2), 1) << "the second item";
  // 77 is what indexRow wrote in column 7, so the key carries the constraint of its own index row.
  EXPECT_EQ(il2SlotInt(first, IL2KeyColumnsSlotConstraint), 77);
}

// The neighbours that make a temporary table's storage and note it.
int gStorageCalls = 0;
int gNotes = 0;
// Stands in for the storage maker: it counts its calls and returns a fixed id that the test can
// find again in the table node and in note().
int32_t makeStorage(QVExecuteContext*, int32_t, int32_t, int32_t, IL2Atom*) {
  gStorageCalls++;
  return 4242;
}
// The expectations inside the callback show that the storage is made before it is noted, because
// the id given here is already the one makeStorage returned.
void note(void*, int32_t tableClass, int32_t, int32_t storage, int32_t) {
  EXPECT_EQ(tableClass, IL2TableClassOtherTemporary);
  EXPECT_EQ(storage, 4242);
  gNotes++;
}

TEST_F(QueryTest, TemporaryTablesAreMadeOncePerSession) {
  // Two tables of the same type: G1 gets its storage in the loop, and G2 stays untouched for the
  // procedure case, where an earlier storage would hide the result.
  table("G1", {{"A", QVTypeInteger}}, 0, "G");
  table("G2", {{"A", QVTypeInteger}}, 0, "G");
  check("SELECT A FROM G1");
  // With no services installed the table cannot be used. Its reference is dropped, and the column
  // then cannot be found.
  EXPECT_EQ(errors(), (Errors{QVERR_NOT_AVAILABLE, QVERR_UNKNOWN_COLUMN})) << "without the storage maker";
  static const QVTemporaryTableServices kServices{makeStorage, note};
  qviswSetTemporaryTableServices(&kServices);
  gStorageCalls = gNotes = 0;
  // The second pass must find the storage of the first: the same id appears in the node, while
  // both counters stay at 1.
  for (int i = 0; i < 2; i++) {
    IL2Atom* table = tableOf(queryOf(check("SELECT A FROM G1")), 0);
    EXPECT_EQ(errors(), Errors{});
    EXPECT_EQ(il2SlotInt(table, IL2TableSlotStorageId), 4242);
    EXPECT_EQ(il2SlotInt(table, IL2TableSlotClass), IL2TableClassOtherTemporary);
  }
  EXPECT_EQ(gStorageCalls, 1);
  EXPECT_EQ(gNotes, 1);
  // Inside CREATE PROCEDURE nothing is made.
  QVExecuteContext* procedure = qvecPushContext(&context_, IL2KindCreateProcedure);
  // 16 is the length of the text and has to change with it.
  qvtpTokenize(procedure, "SELECT A FROM G2", 16);
  IL2Atom* select = qviswCheckQueryExpression(procedure, qvparseQueryExpression(procedure));
  qvecPopContext(procedure);
  EXPECT_EQ(il2SlotInt(tableOf(select, 0), IL2TableSlotStorageId), QVCAT_NONE);
  EXPECT_EQ(gStorageCalls, 1);
  // The services are global, so they are removed for the tests that follow. Until then the checker
  // would go on calling these counters.
  qviswSetTemporaryTableServices(nullptr);
}

TEST_F(QueryTest, PseudoTables) {
  table("ROOT_ROOT", {}, 0, "P");
  table("NOPEP", {}, 0, "P");
  // A pseudo table the checker knows gets storage 0 and its own class. NOPEP has the same type in
  // the catalogue but an unknown name, so the row alone is not enough.
  IL2Atom* root = tableOf(queryOf(check("SELECT * FROM ROOT_ROOT")), 0);
  EXPECT_EQ(il2SlotInt(root, IL2TableSlotStorageId), 0);
  EXPECT_EQ(il2SlotInt(root, IL2TableSlotClass), IL2TableClassPseudo);
  check("SELECT * FROM NOPEP");
  EXPECT_EQ(errors(), Errors{QVERR_UNKNOWN_PSEUDO_TABLE});
  EXPECT_EQ(tuples_.at(0), "(490, EC, \"NOPEP\")");
}

TEST_F(QueryTest, StarInAViewDefinitionNamesTheColumns) {
  // The kind of the pushed context makes the difference: inside CREATE VIEW the check replaces the
  // star in the parse tree itself with named columns.
  QVExecuteContext* definition = qvecPushContext(&context_, IL2KindCreateView);
  const char* text = "SELECT * FROM R, OTHER.RO";
  qvtpTokenize(definition, text, strlen(text));
  IL1Atom* tree = qvparseQueryExpression(definition);
  EXPECT_NE(qviswCheckQueryExpression(definition, tree), nullptr);
  qvecPopContext(definition);
  EXPECT_EQ(errors(), Errors{});
  // Child 2 is the select list, which is null while the query is a bare star and becomes a list
  // once the star is expanded.
  IL1Atom* items = il1Child(tree, 2);
  ASSERT_EQ(il1ListLength(items), 5u);
  // Child 1 of an item is its expression. In a column reference child 1 is the table name, with
  // the schema in its child 2 and the table in its child 3, and child 2 is the column.
  IL1Atom* first = il1Child(il1ListItem(items), 1);
  ASSERT_EQ(il1Kind(first), QVNODE_COLUMN_REFERENCE);
  EXPECT_STREQ(il1NodeText(il1Child(il1Child(first, 1), 3)), "R");
  EXPECT_EQ(il1Child(il1Child(first, 1), 2), nullptr) << "R is in the current schema";
  // Four steps from the first item reach the fifth, which comes from the second table of the FROM
  // clause.
  IL1Atom* last = il1Child(il1ListItem(il1ListNext(il1ListNext(il1ListNext(il1ListNext(items))))), 1);
  // RO is outside the current schema, so its schema is written out. Without it the stored text
  // would look for RO in S1.
  EXPECT_STREQ(il1NodeText(il1Child(il1Child(last, 1), 2)), "OTHER");
  EXPECT_STREQ(il1NodeText(il1Child(last, 2)), "A");
  // Outside a definition the tree stays as written.
  qvtpTokenize(&context_, text, strlen(text));
  // The same text is parsed afresh, because the first tree was changed by its check.
  tree = qvparseQueryExpression(&context_);
  qviswCheckQueryExpression(&context_, tree);
  EXPECT_EQ(il1Child(tree, 2), nullptr);
}

TEST_F(QueryTest, Privileges) {
  const int32_t v = view("V2", {{"A", QVTypeInteger}}, "SELECT A FROM R");
  privilegesOn();
  check("SELECT A FROM R");
  EXPECT_EQ(errors(), (Errors{389, 389})) << "the table, then its column";
  EXPECT_EQ(tuples_.at(0), "(389, SE, \"SELECT ON R\")");
  // A view BOB may read over a table he may not.
  grant(v, {1});
  // The grant on the view is enough: R, refused to BOB two statements earlier, is not checked
  // against him when it is read through V2.
  check("SELECT A FROM V2");
  EXPECT_EQ(errors(), Errors{});
  // Each side of a join is checked.
  grant(s_, {1, 2});
  qvpchkFlushCache();
  // R stands on the right here and on the left in the next statement, so a check that looked at
  // one side only would miss one of the two.
  check("SELECT * FROM S CROSS JOIN R");
  EXPECT_EQ(tuples_.at(0), "(389, SE, \"SELECT ON R\")");
  check("SELECT * FROM R NATURAL JOIN S");
  EXPECT_EQ(tuples_.at(0), "(389, SE, \"SELECT ON R\")");
  // The star reads R's columns, so they are granted along with the table. A grant on the table
  // alone would leave the column errors seen at the start of this test.
  grant(r_, {1, 2, 3, 4});
  qvpchkFlushCache();
  check("SELECT * FROM R NATURAL JOIN S");
  EXPECT_EQ(errors(), Errors{});
}

}  // namespace
}  // namespace qvquerytest
