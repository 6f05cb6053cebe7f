// Build tables on real tables: set operations with and without ALL,
// grouping on both paths with every set function and NULLs, DISTINCT and
// its stop-at-duplicate flag, ORDER BY and the single-table sort, outer-join
// padding, and the life of a build table and of the descriptors a build
// rewrites.
#include <gtest/gtest.h>

#include "QVBuildTableAlgorithms.h"
#include "QVCommonAlloc.h"
#include "QVTTableHandle.h"
#include "QVTableInterfaceSupport.h"
#include "QueryFixture.h"

namespace qvquerytest {
namespace {

using Rows = std::vector<std::string>;

struct Case {
  const char* sql;
  Rows expected;
};

class BuildTables : public QueryRun {
 protected:
  // One INT column x per table, holding the values given (V() for NULL).
  void ints(const char* table, const std::vector<V>& values) {
    ok(std::string("CREATE TABLE ") + table + " (X INT); COMMIT");
    std::vector<Row> rows;
    for (const V& v : values) rows.push_back({v});
    load(table, {{QVTypeInteger}}, rows);
  }
  // The rows in order; each case's expected rows are as delivered.
  void inOrder(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  }
  void anyOrder(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(sorted(rows(c.sql)), sorted(c.expected)) << c.sql;
  }
  int handles() {
    int n = 0;
    for (const QVTTableHandle* h = transaction()->firstHandle; h; h = h->next) n++;
    return n;
  }
};

TEST_F(BuildTables, SetOperations) {
  ints("A", {1, 2});
  ints("B", {2, 3});
  ints("E", {});
  ints("C", {1, 1, 2});
  ints("D", {1});
  ints("F", {1, 1, 1});
  ints("N", {V(), V(), 1});
  anyOrder({
      {"SELECT x FROM a UNION SELECT x FROM b", {"1", "2", "3"}},
      {"SELECT x FROM a UNION ALL SELECT x FROM b", {"1", "2", "2", "3"}},
      // The slot of a duplicate is filled again by the next operand's rows.
      {"SELECT x FROM a UNION SELECT x FROM e UNION SELECT x FROM b", {"1", "2", "3"}},
      {"SELECT x FROM c UNION SELECT x FROM c", {"1", "2"}},
      {"SELECT x FROM c EXCEPT ALL SELECT x FROM d", {"1", "2"}},
      {"SELECT x FROM c EXCEPT SELECT x FROM d", {"2"}},
      {"SELECT x FROM c EXCEPT SELECT x FROM e", {"1", "2"}},
      {"SELECT x FROM c INTERSECT ALL SELECT x FROM f", {"1", "1"}},
      {"SELECT x FROM c INTERSECT SELECT x FROM f", {"1"}},
      {"SELECT x FROM c INTERSECT SELECT x FROM e", {}},
      // A third operand meets what the first two have in common.
      {"SELECT x FROM c INTERSECT ALL SELECT x FROM f INTERSECT ALL SELECT x FROM c", {"1", "1"}},
      {"SELECT x FROM f INTERSECT ALL SELECT x FROM c INTERSECT ALL SELECT x FROM d", {"1"}},
      {"SELECT x FROM c EXCEPT ALL SELECT x FROM d EXCEPT ALL SELECT x FROM d", {"2"}},
      // NULLs are equal to one another here.
      {"SELECT x FROM n UNION SELECT x FROM n", {"1", "NULL"}},
      {"SELECT x FROM n INTERSECT SELECT x FROM n", {"1", "NULL"}},
      {"SELECT x FROM n EXCEPT ALL SELECT x FROM n WHERE x IS NULL", {"1"}},
      {"SELECT x FROM n EXCEPT ALL SELECT x FROM n WHERE x = 1", {"NULL", "NULL"}},
      // Nested: the UNION ALL is an operand of its own.
      {"SELECT x FROM c UNION ALL SELECT x FROM d UNION SELECT x FROM b", {"1", "2", "3"}},
  });
}

TEST_F(BuildTables, GroupingWithEverySetFunction) {
  ok("CREATE TABLE G (K VARCHAR(8), X INT, N NUMERIC(10,2)); COMMIT");
  load("G", {{QVTypeVarchar}, {QVTypeInteger}, {QVTypeNumeric, 2}},
       {{"a", 1, "1.00"}, {"a", 2, "2.00"}, {"a", V(), V()}, {"b", V(), V()}, {"b", V(), V()},
        {"c", 5, "0.01"}, {"c", 5, "0.02"}, {"c", 7, V()}});
  // Each query runs on both paths: a DISTINCT set function beside the
  // others makes the grouping sort-based.
  for (const char* extra : {"", ", COUNT(DISTINCT x)"}) {
    const std::string e = extra;
    const bool sorted = !e.empty();
    auto with = [&](const std::string& head, const std::string& tail, Rows expected) {
      Rows got = rows(head + e + tail);
      if (sorted)
        for (std::string& r : got) r = r.substr(0, r.rfind('|'));
      EXPECT_EQ(qvquerytest::QueryRun::sorted(got), qvquerytest::QueryRun::sorted(expected)) << head + e + tail;
    };
    with("SELECT k, COUNT(*), COUNT(x), SUM(x), MIN(x), MAX(x)", " FROM g GROUP BY k",
         {"a|3|2|3|1|2", "b|2|0|NULL|NULL|NULL", "c|3|3|17|5|7"});
    with("SELECT k, AVG(n), SUM(n), MIN(n), MAX(n)", " FROM g GROUP BY k",
         {"a|1.5|3|1|2", "b|NULL|NULL|NULL|NULL", "c|0.02|0.03|0.01|0.02"});
    with("SELECT COUNT(*), COUNT(x), SUM(x), MIN(k), MAX(k)", " FROM g", {"8|5|20|a|c"});
    with("SELECT k, SUM(x) + 1, COUNT(x) * 2", " FROM g GROUP BY k", {"a|4|4", "b|NULL|0", "c|18|6"});
    with("SELECT k, COUNT(*)", " FROM g GROUP BY k HAVING COUNT(*) > 2", {"a|3", "c|3"});
    with("SELECT k, COUNT(*)", " FROM g GROUP BY k HAVING COUNT(*) < 3 OR k = 'a'", {"a|3", "b|2"});
  }
  anyOrder({
      {"SELECT COUNT(DISTINCT x), COUNT(x), COUNT(DISTINCT k) FROM g", {"4|5|3"}},
      {"SELECT k, COUNT(DISTINCT x), SUM(DISTINCT x) FROM g GROUP BY k", {"a|2|3", "b|0|NULL", "c|2|12"}},
      {"SELECT k FROM g GROUP BY k", {"a", "b", "c"}},
      // HAVING names select-list columns only, inside set functions too.
      {"SELECT k, MAX(x) FROM g GROUP BY k HAVING MAX(x) IS NULL", {"failed: 226"}},
      {"SELECT DISTINCT k FROM g", {"a", "b", "c"}},
  });
}

// The average rounds half up to the scale of its type.
TEST_F(BuildTables, AverageRoundsHalfUpToItsScale) {
  ok("CREATE TABLE M (G INT, N NUMERIC(10,2)); COMMIT");
  load("M", {{QVTypeInteger}, {QVTypeNumeric, 2}},
       {{1, "1.00"}, {1, "2.00"}, {2, "0.01"}, {2, "0.02"}, {3, "1.00"}, {3, "2.00"}, {3, "2.00"}});
  QVTableInterface* query = open("SELECT g, AVG(n) FROM m GROUP BY g");
  ASSERT_NE(query, nullptr);
  ASSERT_EQ(qvtinfPrepareTableForFetch(query), 1);
  std::map<int32_t, std::string> averages;
  for (int more = qvtinfPrepareFirstRow(query); more; more = qvtinfPrepareNextRow(query)) {
    QVExpr g, avg;
    qvtinfGetValueAtIndex(query, 0, &g);
    qvtinfGetValueAtIndex(query, 1, &avg);
    qvexecLoadValue(&g);
    qvexecLoadValue(&avg);
    char* text = qvdecConvertToString(avg.decimal);
    averages[g.ival] = text;
    QVCommonFree(text);
  }
  qvtinfRelease(query, 1);
  EXPECT_EQ(averages, (std::map<int32_t, std::string>{{1, "1.50"}, {2, "0.02"}, {3, "1.67"}}));
}

TEST_F(BuildTables, EmptyTablesAndGroups) {
  ints("E", {});
  anyOrder({
      {"SELECT x, COUNT(*) FROM e GROUP BY x", {}},
      {"SELECT COUNT(*), COUNT(x) FROM e", {"0|0"}},
      {"SELECT SUM(x) FROM e", {"NULL"}},
      {"SELECT SUM(x), AVG(x), MIN(x), MAX(x), COUNT(*) FROM e", {"NULL|NULL|NULL|NULL|0"}},
      {"SELECT COUNT(DISTINCT x), SUM(x) FROM e", {"0|NULL"}},
      {"SELECT COUNT(*) FROM e HAVING COUNT(*) > 0", {}},
  });
}

// A sum that no longer fits its type is exception 230; the statement
// fails rather than deliver a cut sum. (Columns hold at most 19 digits, so
// the sums that overflow are those of the widest DOUBLE PRECISION values.)
TEST_F(BuildTables, OverflowingSumFails) {
  ok("CREATE TABLE BIG (G INT, D DOUBLE PRECISION); COMMIT");
  const std::string widest = std::string(38, '9') + "e127";
  std::vector<Row> values;
  for (int i = 0; i < 6; i++) values.push_back({i % 2, widest.c_str()});
  values.push_back({2, "1"});
  load("BIG", {{QVTypeInteger}, {QVTypeDouble, 0}}, values);
  for (const char* sql : {"SELECT SUM(d) FROM big", "SELECT g, SUM(d) FROM big GROUP BY g", "SELECT AVG(d) FROM big",
                          "SELECT SUM(d), COUNT(DISTINCT g) FROM big"})
    EXPECT_EQ(rows(sql), (Rows{"failed: 230"})) << sql << (last_.tuples.empty() ? "" : last_.tuples[0]);
  EXPECT_EQ(rows("SELECT COUNT(*), SUM(d) FROM big WHERE g = 2"), (Rows{"1|1"}));
  EXPECT_EQ(rows("SELECT COUNT(*), COUNT(d) FROM big"), (Rows{"7|7"}));
}

TEST_F(BuildTables, DistinctStopsAtTheFirstDuplicateWhenAsked) {
  ints("T", {1, 2, 3, 2, 4, 1});
  QVTableInterface* query = open("SELECT x FROM t");
  ASSERT_NE(query, nullptr);
  qvtinfPrepareDistinct(query, 1, 0);
  ASSERT_EQ(qvtinfPrepareTableForFetch(query), 1);
  EXPECT_EQ(qvtinfDuplicateSeen(query), 1);
  EXPECT_EQ(sorted(step(query)), (Rows{"1", "2", "3"}));
  qvtinfRelease(query, 1);
  // Without the flag every duplicate is dropped and the build goes on.
  QVTableInterface* all = open("SELECT DISTINCT x FROM t");
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(qvtinfPrepareTableForFetch(all), 1);
  EXPECT_EQ(qvtinfDuplicateSeen(all), 1);
  EXPECT_EQ(sorted(step(all)), (Rows{"1", "2", "3", "4"}));
  qvtinfRelease(all, 1);
  // With nulls distinct, rows holding a NULL are all kept.
  ints("N", {V(), V(), 5, 5});
  QVTableInterface* nulls = open("SELECT x FROM n");
  ASSERT_NE(nulls, nullptr);
  qvtinfPrepareDistinct(nulls, 0, 1);
  ASSERT_EQ(qvtinfPrepareTableForFetch(nulls), 1);
  EXPECT_EQ(sorted(step(nulls)), (Rows{"5", "NULL", "NULL"}));
  qvtinfRelease(nulls, 1);
}

TEST_F(BuildTables, Ordering) {
  ok("CREATE TABLE O (A INT, B VARCHAR(8), C NUMERIC(6,1)); COMMIT");
  load("O", {{QVTypeInteger}, {QVTypeVarchar}, {QVTypeNumeric, 1}},
       {{2, "x", "1.5"}, {1, "y", V()}, {V(), "z", "0.5"}, {2, "a", "-1"}, {1, "b", "2"}, {V(), V(), "3"}});
  inOrder({
      {"SELECT a, b FROM o ORDER BY a, b", {"NULL|NULL", "NULL|z", "1|b", "1|y", "2|a", "2|x"}},
      {"SELECT a, b FROM o ORDER BY a DESC, b", {"2|a", "2|x", "1|b", "1|y", "NULL|NULL", "NULL|z"}},
      {"SELECT a, b FROM o ORDER BY 1, 2 DESC", {"NULL|z", "NULL|NULL", "1|y", "1|b", "2|x", "2|a"}},
      {"SELECT c FROM o ORDER BY c", {"NULL", "-1", "0.5", "1.5", "2", "3"}},
      {"SELECT b, a FROM o WHERE a > 1 ORDER BY b", {"a|2", "x|2"}},
      // Built interfaces sort their build rows.
      {"SELECT DISTINCT a FROM o ORDER BY a", {"NULL", "1", "2"}},
      {"SELECT a, COUNT(*) FROM o GROUP BY a ORDER BY 2, 1", {"NULL|2", "1|2", "2|2"}},
      {"SELECT a FROM o UNION SELECT a + 10 FROM o ORDER BY 1 DESC", {"12", "11", "2", "1", "NULL"}},
      {"SELECT a, c FROM o ORDER BY a + c, 1, 2", {"NULL|0.5", "NULL|3", "1|NULL", "2|-1", "1|2", "2|1.5"}},
      // An expression key beside the hidden columns of an average, per group.
      {"SELECT a, AVG(c) FROM o GROUP BY a ORDER BY 0 - a", {"NULL|1.8", "2|0.3", "1|2"}},
  });
}

// Many equal keys, and keys already in order or reversed, sort as well as
// distinct ones.
TEST_F(BuildTables, SortsLargeRangesOfEqualAndOrderedKeys) {
  ok("CREATE TABLE S (A INT, B INT); COMMIT");
  std::vector<Row> values;
  for (int i = 0; i < 3000; i++) values.push_back({i % 7, i < 1500 ? i : 4500 - i});
  load("S", {{QVTypeInteger}, {QVTypeInteger}}, values);
  for (const char* sql : {"SELECT a, b FROM s ORDER BY a, b", "SELECT a, b FROM s ORDER BY b DESC, a"}) {
    const Rows got = rows(sql);
    ASSERT_EQ(got.size(), 3000u) << sql;
    const bool byA = std::string(sql).find("BY a") != std::string::npos;
    for (size_t i = 1; i < got.size(); i++) {
      const int a0 = atoi(got[i - 1].c_str()), a1 = atoi(got[i].c_str());
      const int b0 = atoi(got[i - 1].c_str() + got[i - 1].find('|') + 1), b1 = atoi(got[i].c_str() + got[i].find('|') + 1);
      if (byA)
        ASSERT_TRUE(a0 < a1 || (a0 == a1 && b0 <= b1)) << got[i - 1] << " before " << got[i];
      else
        ASSERT_TRUE(b0 > b1 || (b0 == b1 && a0 <= a1)) << got[i - 1] << " before " << got[i];
    }
  }
}

// Texts sort as their collation orders them, past the 16 bytes a sort
// keeps beside each row too: C0 (ordinal, NO PAD) by the bytes, the
// shorter first; PAD SPACE as if the shorter were padded with blanks.
TEST_F(BuildTables, TextsSortByTheirCollation) {
  ok("CREATE TABLE T (ID INT, C VARCHAR(24)); CREATE COLLATION spaced FOR SQL_TEXT FROM c0 PAD SPACE; COMMIT");
  load("T", {{QVTypeInteger}, {QVTypeVarchar}},
       {{1, "abcdefghijklmnopr"}, {2, "ab "}, {3, "abcdefghijklmnop"}, {4, "ab\t"}, {5, "ab"},
        {6, "abcdefghijklmnopq"}, {7, "abcdefghijklmnopq "}, {8, "b"}});
  auto ids = [this](const char* sql) {
    Rows got = rows(sql);
    for (std::string& r : got) r = r.substr(0, r.find('|'));
    return got;
  };
  EXPECT_EQ(ids("SELECT id, c FROM t ORDER BY c"), (Rows{"5", "4", "2", "3", "6", "7", "1", "8"}));
  EXPECT_EQ(ids("SELECT id, c FROM t ORDER BY c DESC"), (Rows{"8", "1", "7", "6", "3", "2", "4", "5"}));
  EXPECT_EQ(ids("SELECT id, c FROM t ORDER BY c COLLATE spaced, id"), (Rows{"4", "2", "5", "3", "6", "7", "1", "8"}));
  inOrder({
      {"SELECT DISTINCT c FROM t ORDER BY c", {"ab", "ab\t", "ab ", "abcdefghijklmnop", "abcdefghijklmnopq",
                                                "abcdefghijklmnopq ", "abcdefghijklmnopr", "b"}},
  });
}

// A one-table ORDER BY sorts the table's own rows: no build table.
TEST_F(BuildTables, OneTableOrderByNeedsNoBuildTable) {
  ints("T", {3, 1, 2});
  qvsrvDebugLevel = 1;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const Rows sortedRows = rows("SELECT x FROM t WHERE x > 1 ORDER BY x DESC");
  const Rows built = rows("SELECT x, x + 1 FROM t ORDER BY x");
  const std::string trace = testing::internal::GetCapturedStderr();
  (void)testing::internal::GetCapturedStdout();
  qvsrvDebugLevel = 0;
  EXPECT_EQ(sortedRows, (Rows{"3", "2"}));
  EXPECT_EQ(built, (Rows{"1|2", "2|3", "3|4"}));
  const size_t single = trace.find("_sortSingleTable");
  ASSERT_NE(single, std::string::npos) << trace;
  EXPECT_EQ(trace.rfind("building table", single), std::string::npos) << trace;
  EXPECT_NE(trace.find("building table", single), std::string::npos) << trace;
}

TEST_F(BuildTables, OuterJoinPadding) {
  ok("CREATE TABLE L (K INT, V VARCHAR(4)); CREATE TABLE R (K INT, W VARCHAR(4)); CREATE TABLE Z (K INT); COMMIT");
  load("L", {{QVTypeInteger}, {QVTypeVarchar}}, {{1, "l1"}, {2, "l2"}, {V(), "ln"}});
  load("R", {{QVTypeInteger}, {QVTypeVarchar}}, {{2, "r2"}, {3, "r3"}});
  anyOrder({
      {"SELECT k, v, w FROM l LEFT JOIN r USING (k)", {"1|l1|NULL", "2|l2|r2", "NULL|ln|NULL"}},
      {"SELECT k, v, w FROM l RIGHT JOIN r USING (k)", {"2|l2|r2", "3|NULL|r3"}},
      {"SELECT l.k, r.k FROM l FULL JOIN r ON l.k = r.k", {"1|NULL", "2|2", "NULL|NULL", "NULL|3"}},
      {"SELECT l.v, r.w FROM l UNION JOIN r", {"l1|NULL", "l2|NULL", "ln|NULL", "NULL|r2", "NULL|r3"}},
      {"SELECT l.v, z.k FROM l LEFT JOIN z ON l.k = z.k", {"l1|NULL", "l2|NULL", "ln|NULL"}},
      {"SELECT l.v, COUNT(r.k) FROM l LEFT JOIN r ON l.k = r.k GROUP BY l.v", {"l1|0", "l2|1", "ln|0"}},
  });
}

// The end-to-end query a new user tries.
TEST_F(BuildTables, DepartmentsWithTheirAverageSalary) {
  ok("CREATE TABLE EMP (ID INT, NAME VARCHAR(20), DEPT INT, SALARY NUMERIC(10,2)); "
     "CREATE TABLE DEPT (ID INT, NAME VARCHAR(20)); COMMIT");
  load("EMP", {{QVTypeInteger}, {QVTypeVarchar}, {QVTypeInteger}, {QVTypeNumeric, 2}},
       {{1, "Ada", 10, "1500.00"}, {2, "Bob", 20, "900.00"}, {3, "Cy", 10, "1200.50"}, {4, "Di", V(), "2000.00"},
        {5, "Ed", 20, V()}, {6, "Fay", 10, "100.00"}});
  load("DEPT", {{QVTypeInteger}, {QVTypeVarchar}}, {{10, "Sales"}, {20, "Labs"}, {30, "Empty"}});
  inOrder({{"SELECT d.name, COUNT(*), AVG(e.salary) FROM dept d LEFT JOIN emp e ON e.dept = d.id GROUP BY d.name "
            "HAVING COUNT(*) > 1 ORDER BY 3 DESC",
            {"Sales|3|933.5", "Labs|2|900"}}});
}

// A build table goes with its interface, and the descriptors a build
// pointed at it are given back: the same compiled query runs again.
TEST_F(BuildTables, BuildTablesGoWithTheirInterface) {
  ok("CREATE TABLE G (A INT, B INT); COMMIT");
  load("G", {{QVTypeInteger}, {QVTypeInteger}}, {{1, 10}, {1, 20}, {2, 5}});
  QVTableInterface* first = open("SELECT a, a + SUM(b), COUNT(*) FROM g GROUP BY a ORDER BY 2");
  ASSERT_NE(first, nullptr);
  IL2Atom* node = first->node;
  const int before = handles();
  for (int round = 0; round < 3; round++) {
    QVTableInterface* query = round == 0 ? first : qvtinfAllocTableInterface(context, node, 1, 0, 0);
    ASSERT_NE(query, nullptr);
    qvtinfSetCacheable(query, 0);
    ASSERT_EQ(qvtinfPrepareTableForFetch(query), 1);
    EXPECT_EQ(handles(), before + 1);
    EXPECT_EQ(sorted(step(query)), (Rows{"1|31|2", "2|7|1"})) << "round " << round;
    qvtinfRelease(query, 1);
    EXPECT_EQ(handles(), before);
  }
}

}  // namespace
}  // namespace qvquerytest
