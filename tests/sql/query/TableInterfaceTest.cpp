// The table-interface tree a query is given: its shape, the WHERE
// components' places, the row-count rules, views under a check, and the
// life of an interface (retain, release, restrictions).
#include <gtest/gtest.h>

#include "IL1PackedTree.h"
#include "QVArray.h"
#include "QVCheckExpression.h"
#include "QVEvalFunctions.h"
#include "QVParseExpressions.h"
#include "QVParseStatements.h"
#include "QVTRowSet.h"
#include "QueryFixture.h"

namespace qvquerytest {
namespace {

class TableInterfaces : public QueryRun {
 protected:
  void SetUp() override {
    ok("CREATE TABLE T1 (A INT, B INT, C VARCHAR(10)); CREATE TABLE T2 (B INT, C VARCHAR(10)); "
       "CREATE TABLE T3 (X INT); COMMIT");
    load("T1", {{QVTypeInteger}, {QVTypeInteger}, {QVTypeVarchar}}, {{1, 1, "a"}, {2, 3, "b"}, {3, 3, "c"}});
    load("T2", {{QVTypeInteger}, {QVTypeVarchar}}, {{1, "x"}, {3, "y"}});
  }
  void TearDown() override { releaseOpened(); }
  // Interfaces live no longer than their statement's compiled nodes: the
  // next statement releases them.
  void releaseOpened() {
    for (QVTableInterface* t : opened_) qvtinfRelease(t, 1);
    opened_.clear();
  }

  // Opened, and released before the next statement.
  QVTableInterface* query(const std::string& sql) {
    releaseOpened();
    QVTableInterface* t = open(sql);
    if (t) opened_.push_back(t);
    return t;
  }
  // The compiled query of one SELECT statement, checked in the session's
  // transaction; null when it fails.
  IL2Atom* compile(const std::string& sql) {
    releaseOpened();
    qvecResetForStatement(context, 0);
    context->transaction = transaction();
    if (!qvtpTokenize(context, sql.c_str(), sql.size())) return nullptr;
    if (!context->il1Zone) context->il1Zone = il1AllocZone(0);
    if (!context->il2Zone) context->il2Zone = il2AllocZone(0);
    IL1Atom* list = qvparseStatements(context);
    IL2Atom* compiled = list && !context->errorCount ? qviswCheckStatement(context, il1ListItem(list)) : nullptr;
    return compiled && !context->errorCount ? il2Slot(compiled, IL2SelectRowsSlotQuery) : nullptr;
  }
  // The interface of the first FROM entry alone, as its SELECT makes it
  // (before the SELECT would prepare it).
  QVTableInterface* fromEntry(const std::string& sql) {
    IL2Atom* select = compile(sql);
    IL2Atom* references = il2Slot(il2Slot(il2Slot(select, IL2SelectSlotQuerySpec), IL2QuerySpecSlotFrom),
                                  IL2FromClauseSlotReferences);
    IL2Atom* primary = il2Slot(il2ListItem(references, 0), IL2TableReferenceSlotPrimary);
    QVTableInterface* t = primary ? qvtinfAllocTableInterface(context, primary, 1, 0, 0) : nullptr;
    if (t) opened_.push_back(t);
    return t;
  }
  static QVTableInterface* member(QVTableInterface* t, int32_t i) {
    return static_cast<QVTableInterface*>(qvaObjectAtIndex(t->members, i));
  }
  // The first interface down the first-member chain that reads a table.
  static QVTableInterface* reader(QVTableInterface* t) { return qvtinfFindBaseMember(t); }
  int32_t key(const char* table) { return tableKey(table); }

  // A view V over text with its check option letter (column 3 of its row).
  void view(const char* name, const char* column, const char* sql, const char* option) {
    const int32_t table = qvdeftest::DefinitionTest::put(QVBT_TABLES, {{1, catalog_}, {2, schema_}, {3, name}, {4, "V"}, {5, 1}, {8, 0}});
    const int32_t c = qvdeftest::DefinitionTest::put(QVBT_COLUMNS, {{1, 1}, {2, table}, {3, column}, {4, QVCAT_NONE}});
    qvdeftest::DefinitionTest::put(QVBT_DATA_TYPE_DESCRIPTOR, {{1, table}, {2, c}, {4, QVTypeInteger}, {9, 31}, {10, 10}, {11, 0}});
    qvdeftest::DefinitionTest::put(QVBT_TABLE_PRIVILEGES, {{2, system_}, {5, table}, {6, "SELECT"}, {7, "NO"}});
    qvdeftest::DefinitionTest::put(QVBT_COLUMN_PRIVILEGES,
                                   {{2, system_}, {5, table}, {6, c}, {7, "SELECT"}, {8, "NO"}});
    qvpchkFlushCache();
    qvecResetForStatement(context, 0);
    ASSERT_TRUE(qvtpTokenize(context, sql, strlen(sql)));
    if (!context->il1Zone) context->il1Zone = il1AllocZone(0);
    IL1Atom* tree = qvparseQueryExpression(context);
    ASSERT_EQ(context->errorCount, 0) << sql;
    const uint8_t* block = il1PackTree(context, tree);
    qvdeftest::DefinitionTest::put(QVBT_VIEWS, {{1, table}, {3, option}, {4, "N"},
                     {6, std::string(reinterpret_cast<const char*>(block), il1PackedSize(block))}});
  }

  std::vector<QVTableInterface*> opened_;
};

bool holds(const QVArray* list, const void* component) {
  return qvaIndexOfObjectIdenticalTo(list, component) != QVAAbsentIndex;
}

// a UNION b UNION c is one operation of three members in the order of the
// text; another quantifier in the chain nests.
TEST_F(TableInterfaces, SetOperationsOfOneQuantifierAreOneInterface) {
  QVTableInterface* flat = query("SELECT a FROM t1 UNION SELECT b FROM t2 UNION SELECT x FROM t3");
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->kind, IL2KindUnion);
  ASSERT_EQ(flat->ftblsc, 3);
  const char* tables[] = {"T1", "T2", "T3"};
  for (int i = 0; i < 3; i++) EXPECT_EQ(reader(member(flat, i))->metapk, key(tables[i])) << i;

  QVTableInterface* nested = query("SELECT a FROM t1 UNION ALL SELECT b FROM t2 UNION SELECT x FROM t3");
  ASSERT_NE(nested, nullptr);
  ASSERT_EQ(nested->ftblsc, 2);
  EXPECT_EQ(member(nested, 0)->kind, IL2KindUnion);
  EXPECT_EQ(member(nested, 0)->ftblsc, 2);
  EXPECT_EQ(reader(member(nested, 1))->metapk, key("T3"));
}

// The preserved sides of outer joins are marked as feeders.
TEST_F(TableInterfaces, OuterJoinsMarkTheirPreservedSides) {
  struct Case {
    const char* join;
    int left, right;
  } cases[] = {{"LEFT JOIN", 1, 0}, {"RIGHT JOIN", 0, 1}, {"FULL JOIN", 1, 1}};
  for (const Case& c : cases) {
    const std::string sql = std::string("SELECT t1.a FROM t1 ") + c.join + " t2 ON t1.b = t2.b";
    QVTableInterface* join = fromEntry(sql);
    ASSERT_NE(join, nullptr) << sql;
    ASSERT_EQ(join->kind, IL2KindJoin) << sql;
    EXPECT_EQ(join->outerJoin, 1) << sql;
    EXPECT_EQ(member(join, 0)->isOuterJoinFeederTable, c.left) << sql;
    EXPECT_EQ(member(join, 1)->isOuterJoinFeederTable, c.right) << sql;
  }
}

// A lone COUNT(*) is one row known without reading the table; as a member
// of an outer join it is materialised (an aggregate, evaluated on its own).
TEST_F(TableInterfaces, CountOnlyQueries) {
  QVTableInterface* count = query("SELECT COUNT(*) FROM t1");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->countOnly, 1);
  EXPECT_EQ(count->lazy, 1);
  EXPECT_EQ(count->aggregate, 0);
  EXPECT_EQ(qvtinfRowCountIsKnown(count), 1);
  QVDecimal n;
  ASSERT_EQ(qvtinfRowCount(count, &n), 0);
  EXPECT_EQ(qvdecCompareInt(&n, 1), 0);
  EXPECT_EQ(reader(count)->crow, nullptr);  // nothing was read

  // Checked without running, so that the flags are seen before a build.
  IL2Atom* joined = compile("SELECT t2.b FROM t2, (SELECT COUNT(*) FROM t1) AS c (n)");
  ASSERT_NE(joined, nullptr);
  context->routineBodyFlag = 1;
  QVTableInterface* q = qvtinfAllocTableInterface(context, joined, 1, 0, 0);
  context->routineBodyFlag = 0;
  ASSERT_NE(q, nullptr);
  opened_.push_back(q);
  QVTableInterface* side = member(q, 1);
  EXPECT_EQ(side->countOnly, 0);
  EXPECT_EQ(side->aggregate, 1);
  EXPECT_EQ(side->lazy, 0);
}

// SELECT DISTINCT keeps a known row count over 0 or 1 rows; over more the
// rows are built first.
TEST_F(TableInterfaces, DistinctKeepsTheRowCountOfAtMostOneRow) {
  ok("CREATE TABLE NONE (X INT); CREATE TABLE ONE (X INT); COMMIT");
  load("ONE", {{QVTypeInteger}}, {{7}});
  struct Case {
    const char* table;
    int known;
  } cases[] = {{"none", 1}, {"one", 1}, {"t3", 1}, {"t2", 0}};
  load("T3", {{QVTypeInteger}}, {{5}});
  for (const Case& c : cases) {
    const std::string sql = std::string("SELECT DISTINCT * FROM ") + c.table;
    QVTableInterface* q = query(sql);
    ASSERT_NE(q, nullptr) << sql;
    EXPECT_EQ(q->distinct, 1) << sql;
    EXPECT_EQ(q->rcknown, c.known) << sql;
    EXPECT_EQ(q->lazy, c.known) << sql;
  }
}

// Where each WHERE component goes.
TEST_F(TableInterfaces, WhereComponentsGoWhereTheyAreUsed) {
  // t1.a = t2.b: two partnered links, and evaluated per combination too.
  QVTableInterface* join = query("SELECT * FROM t1, t2 WHERE t1.a = t2.b");
  ASSERT_NE(join, nullptr);
  QVTableInterface* t1 = member(join, 0);
  QVTableInterface* t2 = member(join, 1);
  ASSERT_EQ(qvaCount(t1->joins), 1);
  ASSERT_EQ(qvaCount(t2->joins), 1);
  auto* forward = static_cast<QVJoin*>(qvaObjectAtIndex(t1->joins, 0));
  auto* backward = static_cast<QVJoin*>(qvaObjectAtIndex(t2->joins, 0));
  EXPECT_EQ(forward->partner, backward);
  EXPECT_EQ(backward->partner, forward);
  EXPECT_EQ(forward->comparison, backward->comparison);
  EXPECT_EQ(forward->shortcut, IL2NoKey);
  EXPECT_TRUE(holds(join->sinfo.where, forward->comparison));

  // Two columns of one table: no link, evaluated at the top.
  QVTableInterface* same = query("SELECT * FROM t1, t2 WHERE t1.a = t1.b");
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(member(same, 0)->joins, nullptr);
  EXPECT_EQ(qvaCount(same->sinfo.where), 1);

  // Against a constant, without an index: the table's own list.
  QVTableInterface* local = query("SELECT * FROM t1, t2 WHERE t1.a < 5");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(member(local, 0)->localRestriction, 1);
  EXPECT_EQ(qvaCount(member(local, 0)->sinfo.where), 1);
  EXPECT_EQ(member(local, 1)->localRestriction, 0);
  EXPECT_EQ(qvaCount(local->sinfo.where), 0);

  // x IN (VALUES ...) is evaluated on x's table.
  QVTableInterface* in = query("SELECT * FROM t1, t2 WHERE t1.a IN (VALUES 1, 3)");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(qvaCount(member(in, 0)->sinfo.where), 1);
  EXPECT_EQ(member(in, 0)->localRestriction, 1);
  EXPECT_EQ(qvaCount(in->sinfo.where), 0);

  // A LIKE whose pattern names another table cannot restrict one table.
  QVTableInterface* like = query("SELECT * FROM t1, t2 WHERE t1.c LIKE t2.c");
  ASSERT_NE(like, nullptr);
  EXPECT_EQ(member(like, 0)->sinfo.where, nullptr);
  EXPECT_EQ(qvaCount(like->sinfo.where), 1);
  QVTableInterface* constant = query("SELECT * FROM t1, t2 WHERE t1.c LIKE 'a%'");
  ASSERT_NE(constant, nullptr);
  EXPECT_EQ(qvaCount(member(constant, 0)->sinfo.where), 1);
}

// A condition on the preserved side of an outer join is not pushed down
// to that side: it must still see the rows without a partner.
TEST_F(TableInterfaces, PreservedSideKeepsItsConditionsAtTheTop) {
  QVTableInterface* join = fromEntry("SELECT t1.a FROM t1 LEFT JOIN t2 ON t1.b = t2.b AND t1.a < 3");
  ASSERT_NE(join, nullptr);
  QVTableInterface* left = member(join, 0);
  EXPECT_EQ(left->sinfo.where, nullptr);
  EXPECT_EQ(left->joins, nullptr);
  EXPECT_EQ(qvaCount(join->sinfo.where), 2);
}

// A full-text condition on a table outside the FROM list yields no rows.
TEST_F(TableInterfaces, SatisfiesOnAMissingTableMeansNoRows) {
  const int32_t t2 = key("T2"), t3 = key("T3");
  for (int32_t table : {t3, t2}) {
    QVTableInterface* q = query("SELECT * FROM t1, t2");
    ASSERT_NE(q, nullptr);
    IL2Atom* satisfies = il2MakeN(context, IL2KindSatisfies, 7);
    il2SetSlot(satisfies, IL2SatisfiesSlotTableId, table);
    IL2Atom* list = il2MakeList(context, 1);
    il2SetListItem(list, 0, satisfies);
    qvtinf::_executeWhereStage1(q, list);
    // Missing: no rows. There: that table's SATISFIES list.
    EXPECT_EQ(q->done, table == t3 ? 1 : 0);
    EXPECT_EQ(qvaCount(member(q, 1)->satisfies), table == t2 ? 1 : 0);
    EXPECT_EQ(member(q, 1)->localRestriction, table == t2 ? 1 : 0);
  }
}

// A component added twice is listed once; full-text components are not
// compared.
TEST_F(TableInterfaces, ComponentsAreListedOnce) {
  QVTableInterface* q = query("SELECT * FROM t1");
  ASSERT_NE(q, nullptr);
  IL2Atom* component = il2Make0(context, IL2KindComparison);
  IL2Atom* satisfies = il2Make0(context, IL2KindSatisfies);
  for (int i = 0; i < 2; i++) {
    addWhere(q, component);
    addWhere(q, satisfies);
  }
  EXPECT_EQ(qvaCount(q->sinfo.where), 1);
  EXPECT_EQ(qvaCount(q->satisfies), 2);
}

// The SELECT of INSERT INTO t SELECT ... may not be cached: the rows it
// reads change under it.
TEST_F(TableInterfaces, TheSourceOfAnInsertIsNotCacheable) {
  for (int32_t statement : {0, int32_t(IL2KindInsert)}) {
    IL2Atom* compiled = compile("SELECT a FROM t1");
    ASSERT_NE(compiled, nullptr);
    context->statementKind = statement;
    QVTableInterface* q = qvtinfAllocTableInterface(context, compiled, 1, 0, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->cacheable, statement == IL2KindInsert ? 0 : 1);
    qvtinfRelease(q, 1);
  }
}

// A view read under a requested check gets the mode its check option and
// the check already active give.
TEST_F(TableInterfaces, ViewCheckModes) {
  view("VL", "A", "SELECT a FROM t1 WHERE a > 1", "L");
  view("VC", "A", "SELECT a FROM t1 WHERE a > 1", "C");
  view("VN", "A", "SELECT a FROM t1 WHERE a > 1", "N");
  struct Case {
    const char* view;
    int32_t requested, cascade;
    int32_t mode, cascadeAfter, needed;
  } cases[] = {
      {"vl", 1, 0, QVViewCheckLocal, 0, 1},     {"vl", 1, 1, QVViewCheckCascaded, 1, 1},
      {"vc", 1, 0, QVViewCheckCascaded, 1, 1},  {"vn", 1, 0, 0, 0, 0},
      {"vn", 1, 1, 1, 1, 0},                    {"vl", 0, 0, QVViewCheckNone, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string sql = std::string("SELECT a FROM ") + c.view;
    IL2Atom* compiled = compile(sql);
    ASSERT_NE(compiled, nullptr) << sql << " " << (session_->tuples.empty() ? "" : session_->tuples[0]);
    context->viewCheckRequested = c.requested;
    context->viewCheckCascade = c.cascade;
    context->viewCheckNeeded = 0;
    QVTableInterface* q = qvtinfAllocTableInterface(context, compiled, 1, 0, 0);
    ASSERT_NE(q, nullptr) << sql;
    QVTableInterface* viewInterface = member(q, 0);
    EXPECT_EQ(viewInterface->kind, IL2KindSelect) << sql;
    EXPECT_EQ(member(viewInterface, 0)->evco, c.mode) << sql;
    EXPECT_EQ(member(viewInterface, 0)->ivft, c.requested) << sql;
    EXPECT_EQ(context->viewCheckCascade, c.cascadeAfter) << sql;
    EXPECT_EQ(context->viewCheckNeeded, c.needed) << sql;
    qvtinfRelease(q, 1);
  }
}

// An interface retained twice is freed by its second release, and then
// no descriptor of the compiled query still names it.
TEST_F(TableInterfaces, RetainAndRelease) {
  QVTableInterface* q = open("SELECT a, b + 1 FROM t1");
  ASSERT_NE(q, nullptr);
  IL2Atom* plain = qvtinfColumnDescrAt(member(q, 0), 0);
  IL2Atom* computed = qvtinfColumnDescrAt(q, 1);
  ASSERT_EQ(il2SlotPtr(plain, IL2ColumnSlotTableInterface), member(q, 0));
  ASSERT_EQ(il2SlotPtr(computed, IL2ColumnSlotTableInterface), q);
  EXPECT_EQ(qvtinfRetain(q), q);
  qvtinfRelease(q, 1);
  EXPECT_EQ(q->retainCount, 1);
  EXPECT_EQ(il2SlotPtr(computed, IL2ColumnSlotTableInterface), q);
  qvtinfRelease(q, 1);
  EXPECT_EQ(il2SlotPtr(plain, IL2ColumnSlotTableInterface), nullptr);
  EXPECT_EQ(il2SlotPtr(computed, IL2ColumnSlotTableInterface), nullptr);
}

// Anything recorded while a member is made gives null for the whole tree.
TEST_F(TableInterfaces, AnErrorWhileAMemberIsMadeGivesNoTree) {
  for (const char* sql : {"SELECT * FROM t1, t2 SAMPLE ROWS 0", "SELECT * FROM t1 SAMPLE ROWS 101, t2",
                          "SELECT * FROM t1 WHERE a IN (SELECT b FROM t2 SAMPLE ROWS 0)"}) {
    QVTableInterface* q = open(sql);
    EXPECT_EQ(q, nullptr) << sql;
    if (q) qvtinfRelease(q, 1);
  }
}

// qvtinfMember of a searched DELETE or UPDATE is the interface itself;
// of an interface without members too; out of range none.
TEST_F(TableInterfaces, MemberAccess) {
  QVTableInterface* q = query("SELECT * FROM t1, t2");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(qvtinfMember(q, 1), member(q, 1));
  EXPECT_EQ(qvtinfMember(q, 2), nullptr);
  QVTableInterface* table = member(q, 0);
  EXPECT_EQ(qvtinfMember(table, 3), table);
  for (int kind : {int(IL2KindUpdate), int(IL2KindDelete)}) {
    const int32_t saved = q->kind;
    q->kind = kind;
    EXPECT_EQ(qvtinfMember(q, 0), q) << kind;
    EXPECT_EQ(qvtinfMember(q, 1), q) << kind;
    q->kind = saved;
  }
}

// A row-index restriction to a missing row, or to a row outside the rows
// already kept, empties the member; one inside keeps that row alone.
TEST_F(TableInterfaces, RowIndexRestrictions) {
  QVTableInterface* probe = query("SELECT a FROM t1");
  ASSERT_NE(probe, nullptr);
  QVTTableHandle* table = qvtinfOpenTable(probe);
  ASSERT_NE(table, nullptr);
  std::vector<uint32_t> ids;
  QVTScan scan{};
  for (QVTRow* r = qvtFirstRow(&scan, table); r; r = qvtNextRow(&scan)) {
    ids.push_back(qvtRowId(r));
    qvtReleaseRow(r);
  }
  ASSERT_EQ(ids.size(), 3u);
  IL2Atom* intType = qviswMakeType(context, QVTypeInteger, 31, 10, 0, 0);
  auto restrictTo = [&](QVTableInterface* t, int32_t rowIndex) {
    QVDecimal d;
    qvdecFromInt(&d, rowIndex);
    IL2Atom* value = il2MakeValueNode(context, IL2KindExactLiteral, intType, &d);
    IL2Atom* component = il2Make3(context, IL2KindRowIndexEquals, intType, 0, value);
    return qvtinfRestrictByRowIndex(t, component);
  };
  struct Case {
    std::vector<int> kept;  // rows kept before, by index into ids; empty: none
    int64_t rowIndex;       // an id, or -1 for one that does not exist
    bool empty;
  } cases[] = {
      {{}, int64_t(ids[1]), false}, {{}, 999999, true}, {{0, 1}, int64_t(ids[1]), false}, {{0, 1}, int64_t(ids[2]), true}};
  for (const Case& c : cases) {
    QVTableInterface* q = query("SELECT a FROM t1");
    ASSERT_NE(q, nullptr);
    QVTableInterface* t = member(q, 0);
    if (!c.kept.empty()) {
      t->restrictedRows = qvtrsNew(t->table);
      for (int k : c.kept) {
        QVTRow* r = qvtFetchRow(t->table, ids[size_t(k)]);
        ASSERT_NE(r, nullptr);
        qvtrsAddRow(t->restrictedRows, r);
        qvtReleaseRow(r);
      }
    }
    ASSERT_EQ(restrictTo(q, int32_t(c.rowIndex)), 1) << c.rowIndex;
    EXPECT_EQ(t->empty, c.empty ? 1 : 0) << c.rowIndex;
    if (!c.empty) {
      ASSERT_NE(t->restrictedRows, nullptr);
      EXPECT_EQ(qvtrsCount(t->restrictedRows), 1);
    }
  }
}

// A set function that no column of the interface carries reads as NULL
// with exception 372.
TEST_F(TableInterfaces, SetFunctionOutsideTheSelectList) {
  QVTableInterface* q = query("SELECT a FROM t1");
  ASSERT_NE(q, nullptr);
  IL2Atom* function = il2MakeN(context, IL2KindSetFunction, 6);
  QVExpr value;
  const int32_t before = context->exceptionCount;
  qvtinfSetFunctionValue(q, function, &value);
  EXPECT_EQ(value.isNull, 1);
  EXPECT_EQ(context->exceptionCount, before + 1);
  EXPECT_EQ(qvtinfSetFunctionValueOf(context, q, function, &value), QVERR_SET_FUNCTION_COLUMN);
}

}  // namespace
}  // namespace qvquerytest
