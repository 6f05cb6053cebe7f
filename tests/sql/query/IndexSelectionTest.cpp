// Selection through the chosen index: a row window passed down, a join
// partner that is NULL, IN lists, NULL keys, LIKE walks, MATCH, MIN and MAX,
// and a walk the transaction's cancel flag stops.
#include "IndexFixture.h"
#include "QVBuildTable.h"
#include "QVTRowLayout.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"

namespace qvquerytest {
namespace {

QVExpr integer(int64_t n) { return integerValue(n); }
QVExpr null() { return nullValue(); }

// lt(id PK, g, h) with g = id % 10 and h = id % 4, index on g.
class IndexSelection : public IndexRun {
 protected:
  IndexSelection() {
    ok("CREATE TABLE lt (id INT PRIMARY KEY, g INT, h INT); COMMIT");
    ok("CREATE INDEX ltg ON lt (g); COMMIT");
    std::vector<Row> data;
    for (int i = 1; i <= 100; i++) data.push_back({i, i % 10, i % 4});
    load("LT", {{QVTypeInteger}, {QVTypeInteger}, {QVTypeInteger}}, data);
  }
  ~IndexSelection() override { done(); }
  void done() {
    qvtinfRelease(query_, 1);
    query_ = nullptr;
  }
  QVTableInterface* opened(const std::string& sql) {
    done();
    query_ = open(sql);
    EXPECT_NE(query_, nullptr) << sql;
    return query_;
  }
  QVTableInterface* prepared(const std::string& sql) {
    if (opened(sql)) EXPECT_EQ(qvtinfPrepareTableForFetch(query_), 1) << sql;
    return query_;
  }
  QVTableInterface* query_ = nullptr;
};

TEST_F(IndexSelection, ARowWindowPassedDownTakesRowsOfTheIndexOrder) {
  QVTableInterface* q = prepared("SELECT id FROM lt WHERE g = 3 LIMIT 3, 2");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->skipCount, QVUnsetWindow) << "the index selection consumed the skip count";
  EXPECT_EQ(qvtrsCount(tableMember(q)->restrictedRows), 2);
  EXPECT_EQ(step(q), (std::vector<std::string>{"33", "43"}));
  done();
  EXPECT_EQ(same("SELECT id FROM lt WHERE g = 3 LIMIT 3, 2"), (std::vector<std::string>{"33", "43"}));
  // Two conditions: the window stays with the SELECT.
  q = prepared("SELECT id FROM lt WHERE g = 3 AND h = 1 LIMIT 1, 2");
  EXPECT_EQ(q->skipCount, 1);
  EXPECT_EQ(step(q), (std::vector<std::string>{"33", "53"}));
}

// DISTINCT and grouping make fewer rows of the ones the index selects: the
// window of such a query counts result rows, never the index's.
TEST_F(IndexSelection, ARowWindowStaysWithADistinctOrGroupedQuery) {
  const struct {
    const char* sql;
    std::vector<std::string> expected;
  } cases[] = {
      {"SELECT DISTINCT g FROM lt WHERE g > 5 LIMIT 3", {"6", "7", "8"}},
      {"SELECT DISTINCT g FROM lt WHERE g > 5 LIMIT 1, 2", {"7", "8"}},
      {"SELECT g FROM lt WHERE g > 5 GROUP BY g LIMIT 3", {"6", "7", "8"}},
      {"SELECT g FROM lt WHERE g > 5 GROUP BY g HAVING g > 6 LIMIT 2", {"7", "8"}},
      {"SELECT g, COUNT(*) FROM lt WHERE g > 5 GROUP BY g LIMIT 2", {"6|10", "7|10"}},
      {"SELECT COUNT(*) FROM lt WHERE g > 5 LIMIT 3", {"40"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(rows(c.sql)), c.expected) << c.sql;
}

// The index serves a repeated selection of one key from its cache: members
// that select the same key (a self-join through the index, a subquery of
// the same key) each step rows of their own. They used to step one set, so
// a member lost its rows or started over at every subquery.
TEST_F(IndexSelection, MembersSelectingOneKeyEachStepTheirOwnRows) {
  const struct {
    const char* sql;
    size_t rows;
  } cases[] = {
      {"SELECT x.id, y.id FROM lt x, lt y WHERE x.g = y.g AND x.g = 3", 100},
      {"SELECT x.id, y.id, (SELECT COUNT(*) FROM lt q WHERE q.g = x.g) FROM lt x, lt y WHERE x.g = y.g AND x.g = 3",
       100},
      {"SELECT x.id, y.id, (SELECT COUNT(*) FROM lt q WHERE q.g = 3) FROM lt x, lt y WHERE x.g = y.g", 1000},
      {"SELECT x.id, y.id FROM lt x, lt y WHERE x.g = y.g AND x.g = 3 AND EXISTS (SELECT * FROM lt q WHERE q.g = x.g)",
       100},
      {"SELECT x.id, y.id FROM lt x, lt y WHERE x.g = y.g AND x.g = 3 AND x.id IN (SELECT q.id FROM lt q WHERE "
       "q.g = y.g)",
       100},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.sql).size(), c.rows) << c.sql;
  // The subquery's count is every row of the key, on every row.
  for (const std::string& row :
       rows("SELECT (SELECT COUNT(*) FROM lt q WHERE q.g = x.g) FROM lt x, lt y WHERE x.g = y.g AND x.g = 3"))
    EXPECT_EQ(row, "10");
}

TEST_F(IndexSelection, AnInListSelectsTheUnionOfItsValuesRows) {
  QVTableInterface* q = prepared("SELECT id FROM lt WHERE g IN (3, 5, 7)");
  ASSERT_NE(q, nullptr);
  QVIndexList* list = tableMember(q)->indexList;
  ASSERT_NE(list, nullptr);
  bool walked = false;
  for (QVIndexHeader* h : headersOn(list, {1})) walked = walked || (h->inHeader && h->skip);
  EXPECT_TRUE(walked) << "the IN header was read through";
  EXPECT_EQ(qvtrsCount(tableMember(q)->restrictedRows), 30);
  EXPECT_EQ(step(q).size(), 30u);
}

TEST_F(IndexSelection, AJoinPartnerThatIsNullSelectsNothing) {
  ok("CREATE TABLE p (x INT); COMMIT");
  load("P", {{QVTypeInteger}}, {{3}, {V()}});
  QVTableInterface* q = prepared("SELECT p.x, lt.id FROM p, lt WHERE p.x = lt.g");
  ASSERT_NE(q, nullptr);
  QVTableInterface* lt = nullptr;
  QVTableInterface* p = nullptr;
  for (int32_t i = 0; i < q->ftblsc; i++) {
    auto* m = static_cast<QVTableInterface*>(qvaObjectAtIndex(q->members, i));
    (m->metapk == tableKey("LT") ? lt : p) = m;
  }
  ASSERT_TRUE(lt && p);
  QVIndexList* list = lt->betweenGroupIndexList;
  ASSERT_NE(list, nullptr) << "p drives, lt joins through its index on g";
  for (const auto& [row, found] : {std::pair{0u, 10}, std::pair{1u, 0}}) {
    p->crow = qvtFetchRow(p->table, row);
    ASSERT_NE(p->crow, nullptr);
    qvqoptResetHits(list);
    ASSERT_EQ(qvqoptBestIndex(list, 1), 1);
    QVTRowSet* rows = qvtSelectViaJoinIndex(list, context, nullptr);
    EXPECT_EQ(rows ? qvtrsCount(rows) : 0, found) << "partner row " << row;
    if (rows) qvtrsRelease(rows);
    qvtReleaseRow(p->crow);
    p->crow = nullptr;
  }
  done();
  EXPECT_EQ(same("SELECT p.x, lt.id FROM p, lt WHERE p.x = lt.g").size(), 10u);
}

TEST_F(IndexSelection, NullKeysAreReadAsAScanReadsThem) {
  ok("CREATE TABLE nk (id INT PRIMARY KEY, a INT, b INT); COMMIT");
  ok("CREATE INDEX nka ON nk (a); CREATE INDEX nkab ON nk (a, b); COMMIT");
  std::vector<Row> data;
  for (int i = 1; i <= 60; i++) data.push_back({i, i % 5 == 0 ? V() : V(i % 3), i % 7 == 0 ? V() : V(i % 4)});
  load("NK", {{QVTypeInteger}, {QVTypeInteger}, {QVTypeInteger}}, data);
  struct Case {
    const char* where;
    bool (*holds)(const Row&);
  };
  auto isNull = [](const V& v) { return v.kind == V::Null; };
  const Case cases[] = {
      {"a IS NULL", [](const Row& r) { return r[1].kind == V::Null; }},
      {"a IS NOT NULL", [](const Row& r) { return r[1].kind != V::Null; }},
      {"a IS NULL AND b = 2", [](const Row& r) { return r[1].kind == V::Null && r[2].kind != V::Null && r[2].n == 2; }},
      {"a IS NULL AND b < 2", [](const Row& r) { return r[1].kind == V::Null && r[2].kind != V::Null && r[2].n < 2; }},
      {"a IS NULL AND b IS NULL", [](const Row& r) { return r[1].kind == V::Null && r[2].kind == V::Null; }},
      {"a IS NOT NULL AND b IS NULL", [](const Row& r) { return r[1].kind != V::Null && r[2].kind == V::Null; }},
      {"a = 1 AND b IS NOT NULL", [](const Row& r) { return r[1].kind != V::Null && r[1].n == 1 && r[2].kind != V::Null; }},
      {"a IS NOT NULL AND a < 2", [](const Row& r) { return r[1].kind != V::Null && r[1].n < 2; }},
      {"a = 2 AND b IS NULL", [](const Row& r) { return r[1].kind != V::Null && r[1].n == 2 && r[2].kind == V::Null; }},
      {"b IS NULL", [](const Row& r) { return r[2].kind == V::Null; }},
  };
  (void)isNull;
  for (const Case& k : cases) {
    size_t expected = 0;
    for (const Row& r : data) expected += k.holds(r) ? 1 : 0;
    EXPECT_EQ(same(std::string("SELECT id FROM nk WHERE ") + k.where).size(), expected) << k.where;
  }
}

TEST_F(IndexSelection, ALikeWalkPassesOverLowerValuesAndStopsAboveTheFixedPart) {
  ok("CREATE TABLE w (c VARCHAR(8)); COMMIT");
  ok("CREATE INDEX wc ON w (c); COMMIT");
  load("W", {{QVTypeVarchar}}, {{"aa"}, {"ab"}, {"abc"}, {"ab\x01"}, {"ac"}, {"b"}, {V()}});
  QVTableInterface* q = prepared("SELECT c FROM w WHERE c LIKE 'ab%'");
  ASSERT_NE(q, nullptr);
  const QVTLayoutColumn& column = tableMember(q)->table->layout->columns[0];
  QVIndexLikeProbe probe{};
  ASSERT_TRUE(qvqoptLikeProbe(column, column.collation, "ab%", 3, 2, &probe));
  struct Case {
    const char* value;
    int verdict;
  };
  const Case cases[] = {{"ab", 0}, {"abz", 0}, {"ab\x01", 0}, {"aa", 1}, {"a", 1}, {"ac", 2}, {"b", 2}, {nullptr, 1}};
  for (const Case& k : cases) {
    const auto* v = reinterpret_cast<const uint8_t*>(k.value);
    EXPECT_EQ(qvqoptLikeMatcher(column.collation, v, v ? v + strlen(k.value) : nullptr, &probe, nullptr, 0), k.verdict)
        << (k.value ? k.value : "NULL");
  }
  EXPECT_EQ(step(q).size(), 3u);
  done();
  EXPECT_EQ(same("SELECT c FROM w WHERE c LIKE 'ab%'").size(), 3u);
  EXPECT_EQ(same("SELECT c FROM w WHERE c LIKE 'a_'").size(), 3u);
}

TEST_F(IndexSelection, MatchCountsUpToTwoForUniqueAndStopsAtOneOtherwise) {
  ok("CREATE TABLE m (a INT, b INT); COMMIT");
  ok("CREATE INDEX mab ON m (a, b); COMMIT");
  load("M", {{QVTypeInteger}, {QVTypeInteger}}, {{1, 1}, {1, 1}, {1, 1}, {1, 2}, {2, V()}});
  struct Case {
    const char* query;
    QVExpr values[2];
    int32_t unique;
    int32_t kind;
    int32_t found;
  };
  const Case cases[] = {
      {"SELECT a, b FROM m", {integer(1), integer(1)}, 1, -1, 2},
      {"SELECT a, b FROM m", {integer(1), integer(1)}, 0, -1, 1},
      {"SELECT a, b FROM m", {integer(1), integer(2)}, 1, -1, 1},
      {"SELECT a, b FROM m", {integer(2), integer(2)}, 1, -1, 0},
      {"SELECT a, b FROM m", {integer(1), null()}, 1, 1, 2},  // PARTIAL: the NULL is left out
      {"SELECT a, b FROM m", {integer(2), null()}, 1, 2, 0},  // a NULL row value never matches
      {"SELECT a, b FROM m WHERE b > 1", {integer(1), integer(1)}, 1, -1, 0},
  };
  for (const bool lists : {true, false}) {
    qvqoptIndexListsEnabled = lists ? 1 : 0;
    for (const Case& k : cases) {
      done();
      query_ = open(k.query);
      ASSERT_NE(query_, nullptr);
      EXPECT_EQ(qvtinfCountMatchingRows(query_, k.values, k.unique, k.kind), k.found)
          << k.query << " unique=" << k.unique << " kind=" << k.kind << (lists ? "" : " without index lists");
    }
  }
  qvqoptIndexListsEnabled = 1;
}

TEST_F(IndexSelection, MinAndMaxReadOneRowThroughTheIndex) {
  ok("CREATE TABLE mm (id INT PRIMARY KEY, g INT, h INT); COMMIT");
  ok("CREATE INDEX mmg ON mm (g); COMMIT");
  load("MM", {{QVTypeInteger}, {QVTypeInteger}, {QVTypeInteger}},
       {{1, V(), 1}, {2, 7, 1}, {3, -4, 1}, {4, 12, 1}, {5, V(), 1}});
  QVTableInterface* q = prepared("SELECT g, h FROM mm");
  ASSERT_NE(q, nullptr);
  QVTableInterface* m = tableMember(q);
  IL2Atom* g = il2ListItem(m->pickList, 1);
  IL2Atom* h = il2ListItem(m->pickList, 2);
  for (const auto& [largest, id] : {std::pair{false, 3}, std::pair{true, 4}}) {
    QVTRowSet* rows = largest ? qvqoptMaxRowViaIndex(m->indexList, g) : qvqoptMinRowViaIndex(m->indexList, g);
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(qvtrsCount(rows), 1);
    ASSERT_TRUE(qvtrsFirst(rows));
    uint32_t length = 0;
    EXPECT_EQ(int32_t(load_be32(qvtGetColumnValue(qvtrsCurrent(rows), 0, &length))), id);
    qvtrsRelease(rows);
  }
  EXPECT_EQ(qvqoptMinRowViaIndex(m->indexList, h), nullptr) << "no index starts with h";

  // As a query: MIN or MAX alone reads the one row the index puts first or
  // last; anything else to compute or filter reads every row. (The rows
  // that reach grouping are counted.)
  struct Case {
    const char* query;
    int rowsRead;
    const char* result;
  };
  const Case cases[] = {
      {"SELECT MIN(g) FROM mm", 1, "-4"},
      {"SELECT MAX(g) FROM mm", 1, "12"},
      {"SELECT MAX(id) FROM mm", 1, "5"},
      {"SELECT MIN(h) FROM mm", 5, "1"},
      {"SELECT MIN(g) FROM mm WHERE h = 1", 5, "-4"},
      {"SELECT MIN(g), COUNT(*) FROM mm", 5, "-4|5"},
  };
  const QVBuildTableHooks* hooks = qvtinfBuildTableHooks();
  static const QVBuildTableHooks* real;
  static int accumulated;
  real = hooks;
  QVBuildTableHooks counting = *hooks;
  counting._accumulateGroup = [](QVTableInterface* t, QVTRow* row, int32_t* reuse) {
    accumulated++;
    return real->_accumulateGroup(t, row, reuse);
  };
  for (const Case& k : cases) {
    qvtinfSetBuildTableHooks(&counting);
    accumulated = 0;
    const std::vector<std::string> on = rows(k.query);
    qvtinfSetBuildTableHooks(hooks);
    EXPECT_EQ(accumulated, k.rowsRead) << k.query;
    EXPECT_EQ(on, std::vector<std::string>{k.result}) << k.query;
    EXPECT_EQ(same(k.query), on) << k.query;
  }
  ok("DELETE FROM mm WHERE g IS NOT NULL");
  EXPECT_EQ(same("SELECT MIN(g) FROM mm"), std::vector<std::string>{"NULL"}) << "only NULL keys";
  ok("ROLLBACK");
}

TEST_F(IndexSelection, ACancelDuringAnIndexWalkEndsTheStatementWith477) {
  // The session's transaction gets a cancel flag, raised once the query is
  // set up: its first index walk stops on it.
  QVTableInterface* q = opened("SELECT id FROM lt WHERE g = 3 AND h = 1");
  ASSERT_NE(q, nullptr);
  int32_t cancel = 0;
  QVTTransaction* t = tableMember(q)->table->transaction;
  t->cancel = &cancel;
  const int32_t exceptions = context->exceptionCount;
  cancel = 1;
  (void)qvtinfPrepareTableForFetch(q);
  t->cancel = nullptr;
  EXPECT_GT(context->exceptionCount, exceptions) << "477 reported to the statement";
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorCancelled));
  EXPECT_FALSE(qvtTransactionOk(t)) << "doomed: nothing it did stays";
  EXPECT_TRUE(step(q).empty()) << "no row of a walk cut short";
  done();
  run("ROLLBACK");
}

}  // namespace
}  // namespace qvquerytest

namespace qvquerytest {
namespace {

// As a new user would: after CREATE INDEX ON emp (dept), the join of dept
// and emp and a primary-key lookup read through the indexes, and give the
// rows they give without index lists and with the server's noopt bit 8.
class IndexEndToEnd : public IndexRun {
 protected:
  IndexEndToEnd() {
    ok("CREATE TABLE dept (id INT PRIMARY KEY, name VARCHAR(20)); COMMIT");
    ok("CREATE TABLE emp (id INT PRIMARY KEY, name VARCHAR(20), dept INT, salary INT); COMMIT");
    ok("CREATE INDEX ON emp (dept); COMMIT");
    std::vector<Row> depts, emps;
    for (int i = 1; i <= 20; i++) depts.push_back({i, ("dept " + std::to_string(i)).c_str()});
    for (int i = 1; i <= 2000; i++) emps.push_back({i, ("emp " + std::to_string(i)).c_str(), i % 20 + 1, 1000 + i % 900});
    load("DEPT", {{QVTypeInteger}, {QVTypeVarchar}}, depts);
    load("EMP", {{QVTypeInteger}, {QVTypeVarchar}, {QVTypeInteger}, {QVTypeInteger}}, emps);
  }
};

const char* const kJoin = "SELECT e.name, d.name FROM emp e, dept d WHERE e.dept = d.id AND d.name = 'dept 7'";
const char* const kLookup = "SELECT name, salary FROM emp WHERE id = 42";

int32_t noIndexLists(void*) { return QVNooptNoIndexLists; }

TEST_F(IndexEndToEnd, JoinAndLookupReadThroughIndexesAndAgreeWithoutThem) {
  QVTableInterface* q = open(kLookup);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(qvtinfPrepareTableForFetch(q), 1);
  EXPECT_EQ(qvtrsCount(tableMember(q)->restrictedRows), 1) << "one row read through the primary key";
  qvtinfRelease(q, 1);

  q = open(kJoin);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(qvtinfPrepareTableForFetch(q), 1);
  QVTableInterface* emp = nullptr;
  for (int32_t i = 0; i < q->ftblsc; i++) {
    auto* m = static_cast<QVTableInterface*>(qvaObjectAtIndex(q->members, i));
    if (m->metapk == tableKey("EMP")) emp = m;
  }
  ASSERT_NE(emp, nullptr);
  EXPECT_NE(emp->betweenGroupIndexList, nullptr) << "emp joins dept through its index on dept";
  EXPECT_EQ(step(q).size(), 100u);
  qvtinfRelease(q, 1);

  const std::vector<std::string> join = same(kJoin), lookup = same(kLookup);
  EXPECT_EQ(join.size(), 100u);
  EXPECT_EQ(lookup, std::vector<std::string>{"emp 42|1042"});

  // noopt bit 8: no index list is made.
  const QVExecServices* saved = qvecServices();
  QVExecServices off = *saved;
  off.qvsrvNoopt = noIndexLists;
  qvecSetServices(&off);
  q = open(kJoin);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(tableMember(q)->indexList, nullptr);
  qvtinfRelease(q, 1);
  EXPECT_EQ(sorted(rows(kJoin)), join);
  EXPECT_EQ(rows(kLookup), lookup);
  qvecSetServices(saved);
}

// An IN subquery that reads the row being tested cannot give the index its
// values before a row is read: SELECT DISTINCT and set operations over such
// a SELECT are evaluated row by row as the plain SELECT is (once, without
// the row, they matched none or the wrong rows).
TEST_F(IndexEndToEnd, AnInSubqueryOverTheTestedRowIsNotSearchedByIndex) {
  const struct {
    const char* condition;
    size_t rows;
  } cases[] = {
      {"e.dept IN (SELECT d.id FROM dept d WHERE d.id = e.id % 20 + 1)", 2000},
      {"e.dept IN (SELECT DISTINCT d.id FROM dept d WHERE d.id = e.id % 20 + 1)", 2000},
      {"e.dept = ANY (SELECT DISTINCT d.id FROM dept d WHERE d.id = e.id % 20 + 1)", 2000},
      {"e.dept IN (SELECT d.id FROM dept d WHERE d.id = e.id % 20 + 1 UNION SELECT d.id FROM dept d WHERE d.id = 1)",
       2000},
      {"e.dept IN (SELECT d.id FROM dept d WHERE d.id = 1 UNION SELECT d.id FROM dept d WHERE d.id = e.id % 20 + 1)",
       2000},
      {"e.dept IN (SELECT d.id FROM dept d WHERE d.id = e.id % 20 + 1 EXCEPT SELECT d.id FROM dept d WHERE d.id = 1)",
       1900},
      {"e.dept IN (SELECT d.id FROM dept d WHERE d.id = e.id % 20 + 1 INTERSECT SELECT d.id FROM dept d WHERE d.id <= 10)",
       1000},
  };
  for (const auto& c : cases) EXPECT_EQ(same(std::string("SELECT e.id FROM emp e WHERE ") + c.condition).size(), c.rows) << c.condition;
}

// An IN list (or a run of ORed equalities, made one) holding a column is
// tested once the rows it names are read: neither an index search nor the
// column's table alone may take its values first (they matched none or the
// wrong rows).
TEST_F(IndexEndToEnd, AnInListNamingAColumnIsTestedOnTheRowsItNames) {
  const struct {
    const char* query;
    size_t rows;
  } cases[] = {
      {"SELECT e.id FROM emp e WHERE e.dept IN (e.id % 20 + 1, 100)", 2000},
      {"SELECT e.id FROM emp e, dept d WHERE e.dept IN (d.id, 100) AND d.name = 'dept 7'", 100},
      {"SELECT e.id FROM emp e, dept d WHERE d.id IN (e.dept - 1, 100) AND e.salary = 1007", 3},
      {"SELECT e.id FROM emp e, dept d WHERE (e.dept = d.id + 1 OR e.dept = 100) AND d.name = 'dept 6'", 100},
      {"SELECT e.id FROM emp e JOIN dept d ON e.dept IN (d.id, CAST(NULL AS INT)) WHERE d.id < 3", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(same(c.query).size(), c.rows) << c.query;
}

// UPDATE and DELETE find their rows through the indexes (a column named
// with its table's name too), and change the rows they change without
// index lists; each is rolled back.
struct ChangeCase {
  const char* change;
  const char* probe;  // a count of emp after the change
  const char* count;
};

TEST_F(IndexEndToEnd, DataChangesFindTheirRowsThroughIndexes) {
  const ChangeCase cases[] = {
      {"UPDATE emp SET salary = emp.salary + 5000 WHERE emp.dept = 7", "SELECT COUNT(*) FROM emp WHERE salary > 5000",
       "100"},
      {"UPDATE emp SET salary = 0 WHERE id = 42 OR emp.id = 43", "SELECT COUNT(*) FROM emp WHERE salary = 0", "2"},
      {"DELETE FROM emp WHERE emp.id BETWEEN 10 AND 19", "SELECT COUNT(*) FROM emp", "1990"},
      {"DELETE FROM emp WHERE dept IN (SELECT id FROM dept WHERE dept.name LIKE 'dept 1%')",
       "SELECT COUNT(*) FROM emp", "900"},
      {"DELETE FROM emp WHERE emp.dept = 7 AND emp.id > 1900", "SELECT COUNT(*) FROM emp WHERE dept = 7", "95"},
      // Values known only on the changed row: its own IN subquery or list.
      {"DELETE FROM emp WHERE dept IN (SELECT d.id FROM dept d WHERE d.id = emp.id % 20 + 1)", "SELECT COUNT(*) FROM emp",
       "0"},
      {"UPDATE emp SET salary = 0 WHERE dept IN (SELECT d.id FROM dept d WHERE d.id = emp.id % 20 + 1 AND d.id = 3)",
       "SELECT COUNT(*) FROM emp WHERE salary = 0", "100"},
      {"DELETE FROM emp WHERE dept IN (emp.id % 20 + 1, 100)", "SELECT COUNT(*) FROM emp", "0"},
  };
  for (const ChangeCase& c : cases) {
    for (int32_t lists : {1, 0}) {
      qvqoptIndexListsEnabled = lists;
      run(c.change);
      EXPECT_EQ(last_.status, "00000") << c.change << (last_.tuples.empty() ? "" : " " + last_.tuples[0]);
      EXPECT_EQ(rows(c.probe), std::vector<std::string>{c.count}) << c.change << ", index lists " << lists;
      ok("ROLLBACK");
    }
    qvqoptIndexListsEnabled = 1;
  }
}

}  // namespace
}  // namespace qvquerytest
