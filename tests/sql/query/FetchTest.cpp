// Fetch preparation and the fetch driver on real tables: the rows queries
// deliver, the driving table, the own-component filter of small tables, the
// row window and samples, row privileges, view checks and interrupts.
#include <gtest/gtest.h>

#include <set>

#include "QVArray.h"
#include "QVBuildTable.h"
#include "QVBuildTableAlgorithms.h"
#include "QVOpenFetch.h"
#include "QVParseSupport.h"
#include "QVRowPrivileges.h"
#include "QVSessionErrors.h"
#include "QVTRowSet.h"
#include "QueryFixture.h"

namespace qvquerytest {
namespace {

using Rows = std::vector<std::string>;

class Fetch : public QueryRun {
 protected:
  void staff() {
    ok("CREATE TABLE EMP (ID INT, NAME VARCHAR(20), DEPT INT, SALARY NUMERIC(10,2)); "
       "CREATE TABLE DEPT (ID INT, NAME VARCHAR(20)); COMMIT");
    load("EMP", {{QVTypeInteger}, {QVTypeVarchar}, {QVTypeInteger}, {QVTypeNumeric, 2}},
         {{1, "Ada", 10, "1500.00"},
          {2, "Bob", 20, "900.00"},
          {3, "Cy", 10, "1200.50"},
          {4, "Di", V(), "2000.00"},
          {5, "Ed", 40, "1100.00"}});
    load("DEPT", {{QVTypeInteger}, {QVTypeVarchar}}, {{10, "Sales"}, {20, "Labs"}, {30, "Empty"}});
  }
  int32_t storageOf(const char* table) {
    QVTRow* entry = tableRow(table);
    const int32_t storage = entry ? qvcatIntColumn(entry, kStorageColumn) : -1;
    if (entry) qvtReleaseRow(entry);
    return storage;
  }
  // The query opened and prepared; null when either fails.
  QVTableInterface* prepared(const std::string& sql, int32_t viewCheck = 0) {
    QVTableInterface* query = open(sql, viewCheck);
    if (query && !qvtinfPrepareTableForFetch(query)) {
      qvtinfRelease(query, 1);
      return nullptr;
    }
    return query;
  }
  static QVTableInterface* groupMember(QVTableInterface* query, int32_t g, int32_t i) {
    return static_cast<QVTableInterface*>(qvaObjectAtIndex(static_cast<QVArray*>(qvaObjectAtIndex(query->sinfo.ag, g)), i));
  }
};

// The rows a user expects from joins, outer joins and plain filters.
TEST_F(Fetch, JoinsDeliverTheExpectedRows) {
  staff();
  struct Case {
    const char* sql;
    Rows expected;
  } cases[] = {
      {"SELECT e.name, d.name FROM emp e, dept d WHERE e.dept = d.id AND e.salary > 1000",
       {"Ada|Sales", "Cy|Sales"}},
      {"SELECT e.name, d.name FROM emp e LEFT JOIN dept d ON e.dept = d.id WHERE e.salary > 1000",
       {"Ada|Sales", "Cy|Sales", "Di|NULL", "Ed|NULL"}},
      {"SELECT e.name, d.name FROM emp e RIGHT JOIN dept d ON e.dept = d.id",
       {"Ada|Sales", "Bob|Labs", "Cy|Sales", "NULL|Empty"}},
      // Both sides' unmatched rows, whichever side drives.
      {"SELECT e.name, d.name FROM emp e FULL JOIN dept d ON e.dept = d.id",
       {"Ada|Sales", "Bob|Labs", "Cy|Sales", "Di|NULL", "Ed|NULL", "NULL|Empty"}},
      {"SELECT d.name, e.name FROM dept d FULL JOIN emp e ON e.dept = d.id",
       {"Empty|NULL", "Labs|Bob", "NULL|Di", "NULL|Ed", "Sales|Ada", "Sales|Cy"}},
      {"SELECT name FROM emp WHERE dept IS NULL OR salary < 1000", {"Bob", "Di"}},
      {"SELECT e.id, d.id FROM emp e, dept d WHERE e.dept = d.id AND d.name = 'Labs'", {"2|20"}},
      {"SELECT e.name FROM emp e, dept d WHERE e.dept = d.id AND e.id = 9", {}},
      {"SELECT name, salary * 2 FROM emp WHERE id = 3", {"Cy|2401"}},
      // A lone COUNT(*) beside another table is one row, not the rows it counts.
      {"SELECT e.name, c.n FROM emp e, (SELECT COUNT(*) AS n FROM dept) AS c WHERE e.id < 3", {"Ada|3", "Bob|3"}},
      {"SELECT c.n FROM (SELECT COUNT(*) AS n FROM emp WHERE dept = 10) AS c", {"2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted(rows(c.sql)), sorted(c.expected)) << c.sql;
}

// Without joins the smaller table drives; a preserved side of an outer
// join drives whatever its size.
TEST_F(Fetch, TheSmallerTableDrives) {
  numbers("BIG", 1000);
  numbers("SMALL", 10);
  for (const char* sql : {"SELECT * FROM big, small", "SELECT * FROM small, big"}) {
    QVTableInterface* query = prepared(sql);
    ASSERT_NE(query, nullptr) << sql;
    ASSERT_EQ(query->sinfo.groupCount, 2) << sql;
    EXPECT_EQ(groupMember(query, 0, 0)->pk, storageOf("SMALL")) << sql;
    EXPECT_EQ(groupMember(query, 1, 0)->pk, storageOf("BIG")) << sql;
    qvtinfRelease(query, 1);
  }
  // The LEFT JOIN's own groups are gone once it is built; the trace names
  // the member taken at once.
  qvsrvDebugLevel = 1;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const Rows joined = rows("SELECT b.x FROM big b LEFT JOIN small s ON b.x = s.x WHERE b.x < 3");
  const std::string trace = testing::internal::GetCapturedStderr();
  (void)testing::internal::GetCapturedStdout();
  qvsrvDebugLevel = 0;
  EXPECT_EQ(sorted(joined), (Rows{"0", "1", "2"}));
  const size_t line = trace.find("bestChoice1: name=BIG");
  EXPECT_NE(line, std::string::npos) << trace;
  EXPECT_NE(trace.find("iojft=1", line), std::string::npos);
}

// A member with one link into another table's primary key drives when its
// count is within a factor of 10 of the smallest table's.
TEST_F(Fetch, AMemberJoiningAPrimaryKeyDrivesWithinAFactorOfTen) {
  numbers("A", 3);
  ok("CREATE TABLE P (ID INT PRIMARY KEY, V INT); COMMIT");
  std::vector<Row> keys;
  for (int i = 0; i < 40; i++) keys.push_back({i, i});
  load("P", {{QVTypeInteger}, {QVTypeInteger}}, keys);
  struct Case {
    const char* table;
    int rows;
    bool joinerDrives;
  } cases[] = {{"B20", 20, true}, {"B40", 40, false}};
  for (const Case& c : cases) {
    ok(std::string("CREATE TABLE ") + c.table + " (K INT); COMMIT");
    std::vector<Row> values;
    for (int i = 0; i < c.rows; i++) values.push_back({i});
    load(c.table, {{QVTypeInteger}}, values);
    QVTableInterface* query = prepared(std::string("SELECT a.x, b.k FROM a, ") + c.table + " b, p WHERE b.k = p.id");
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(groupMember(query, 0, 0)->pk, storageOf(c.joinerDrives ? c.table : "A")) << c.table;
    EXPECT_EQ(step(query).size(), size_t(3 * c.rows)) << c.table;
    qvtinfRelease(query, 1);
  }
}

// Tables of up to 39,999 rows are filtered by their own components while
// they are prepared; larger ones leave them to each combination. The rows
// are the same.
TEST_F(Fetch, OwnComponentsFilterTablesUpTo39999Rows) {
  struct Case {
    const char* table;
    int rows;
    bool manual;
  } cases[] = {{"N39999", 39999, true}, {"N40000", 40000, false}};
  for (const Case& c : cases) {
    numbers(c.table, c.rows);
    qvsrvDebugLevel = 1;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const Rows found = rows(std::string("SELECT x FROM ") + c.table + " WHERE x < 3");
    const std::string trace = testing::internal::GetCapturedStderr();
    (void)testing::internal::GetCapturedStdout();
    qvsrvDebugLevel = 0;
    EXPECT_EQ(sorted(found), (Rows{"0", "1", "2"})) << c.table;
    EXPECT_EQ(trace.find("Manual WHERE=3") != std::string::npos, c.manual) << c.table;
  }
}

// Skip and limit count qualifying combinations; a limit of 0 delivers no
// row; a NULL leaves the window unset; SAMPLE takes 1 to 100.
TEST_F(Fetch, RowWindowAndSample) {
  numbers("T", 8);
  struct Case {
    const char* sql;
    Rows expected;
  } cases[] = {
      {"SELECT x FROM t LIMIT 2, 3", {"2", "3", "4"}},
      {"SELECT x FROM t WHERE x > 0 LIMIT 2, 3", {"3", "4", "5"}},
      {"SELECT x FROM t LIMIT 3", {"0", "1", "2"}},
      {"SELECT x FROM t LIMIT 0", {}},
      {"SELECT TOP 0 x FROM t", {}},
      {"SELECT x FROM t LIMIT 6, 5", {"6", "7"}},
      {"SELECT x FROM t LIMIT CAST(NULL AS INTEGER)", {"0", "1", "2", "3", "4", "5", "6", "7"}},
      {"SELECT COUNT(*) FROM t", {"8"}},
      {"SELECT COUNT(*) FROM t LIMIT 1, 1", {}},
      {"SELECT COUNT(*) FROM t LIMIT 0, 1", {"8"}},
      {"SELECT x FROM t SAMPLE ROWS 100", {"0", "1", "2", "3", "4", "5", "6", "7"}},
      {"SELECT x FROM t SAMPLE ROWS 0", {"failed: 475"}},
      {"SELECT x FROM t SAMPLE ROWS 101", {"failed: 475"}},
      {"SELECT x FROM t SAMPLE ROWS CAST(NULL AS INTEGER)", {"failed: 475"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;

  // SELECT UNIQUE yields its one row while no skip count stands before it;
  // a VALUES list steps by its index without any fetch group.
  struct Single {
    int32_t kind;
    int32_t skip;
    int firstRows;
  } singles[] = {{IL2KindSelectUnique, QVUnsetWindow, 1}, {IL2KindSelectUnique, 0, 1}, {IL2KindSelectUnique, 2, 0}};
  for (const Single& c : singles) {
    QVTableInterface unique{};
    unique.context = context;
    unique.kind = c.kind;
    unique.skipCount = c.skip;
    unique.rowLimit = QVUnsetWindow;
    EXPECT_EQ(qvtinfPrepareFirstRow(&unique), c.firstRows) << c.skip;
    EXPECT_EQ(qvtinfPrepareNextRow(&unique), 0) << c.skip;
    EXPECT_EQ(unique.done, c.firstRows ? 0 : 1) << c.skip;
  }
  QVTableInterface values{};
  values.context = context;
  values.kind = IL2KindValues;
  values.lazy = 1;
  values.valuesCount = 3;
  values.valuesPosition = QVNoValuesRow;
  int valueRows = 0;
  for (int more = qvtinfPrepareFirstRow(&values); more; more = qvtinfPrepareNextRow(&values)) valueRows++;
  EXPECT_EQ(valueRows, 3);
  EXPECT_EQ(values.sinfo.ag, nullptr);

  // The step after the last row of the window sets the done mark.
  QVTableInterface* query = prepared("SELECT x FROM t LIMIT 1, 2");
  ASSERT_NE(query, nullptr);
  ASSERT_EQ(qvtinfPrepareFirstRow(query), 1);
  ASSERT_EQ(qvtinfPrepareNextRow(query), 1);
  EXPECT_EQ(qvtinfIsDone(query), 0);
  EXPECT_EQ(qvtinfPrepareNextRow(query), 0);
  EXPECT_EQ(qvtinfIsDone(query), 1);
  EXPECT_EQ(qvtinfPrepareNextRow(query), 0);
  qvtinfRelease(query, 1);
}

// A window holds where the query stands: a derived table delivers only its
// window to the query around it, and a subquery stepped once per outer row
// (kept between the steps when it is not correlated) gives its whole window
// each time.
TEST_F(Fetch, RowWindowOfSubqueriesAndDerivedTables) {
  numbers("T", 8);
  struct Case {
    const char* sql;
    Rows expected;
  } cases[] = {
      {"SELECT COUNT(*) FROM (SELECT x FROM t LIMIT 3) AS v", {"3"}},
      {"SELECT v.x FROM (SELECT x FROM t WHERE x > 0 LIMIT 2, 3) AS v", {"3", "4", "5"}},
      {"SELECT v.x FROM (SELECT x FROM t LIMIT 0) AS v", {}},
      {"SELECT COUNT(*) FROM (SELECT DISTINCT x FROM t LIMIT 4) AS v", {"4"}},
      {"SELECT COUNT(*) FROM (SELECT x, COUNT(*) AS n FROM t GROUP BY x LIMIT 5) AS v", {"5"}},
      {"SELECT v.x, w.x FROM (SELECT x FROM t LIMIT 2) AS v, (SELECT x FROM t LIMIT 1, 1) AS w", {"0|1", "1|1"}},
      {"SELECT v.x FROM (SELECT x FROM t LIMIT 3) AS v JOIN t ON v.x = t.x", {"0", "1", "2"}},
      {"SELECT t.x, v.x FROM t LEFT JOIN (SELECT x FROM t LIMIT 2) AS v ON t.x = v.x WHERE t.x < 4",
       {"0|0", "1|1", "2|NULL", "3|NULL"}},
      {"SELECT x FROM t WHERE x IN (SELECT x FROM t LIMIT 5)", {"0", "1", "2", "3", "4"}},
      {"SELECT x FROM t WHERE x IN (SELECT x FROM t LIMIT 2, 3)", {"2", "3", "4"}},
      {"SELECT x FROM t WHERE x NOT IN (SELECT x FROM t LIMIT 6)", {"6", "7"}},
      {"SELECT x FROM t WHERE EXISTS (SELECT u.x FROM t u WHERE u.x > t.x LIMIT 1)",
       {"0", "1", "2", "3", "4", "5", "6"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted(rows(c.sql)), sorted(c.expected)) << c.sql;
}

// In a group of two the inner member restarts from its first row each time
// the outer one advances, whatever it steps over; the empty mark stops the
// group.
TEST_F(Fetch, TheInnerMemberRestarts) {
  numbers("A", 3);
  numbers("B", 2);
  QVTableInterface* query = prepared("SELECT a.x, b.x FROM a, b");
  ASSERT_NE(query, nullptr);
  QVTableInterface* a = groupMember(query, 1, 0);  // both have 3 or 2 rows: B drives
  QVTableInterface* b = groupMember(query, 0, 0);
  ASSERT_EQ(a->pk, storageOf("A"));
  QVTableInterface values{};
  values.kind = IL2KindValues;
  values.context = context;
  values.valuesCount = 2;
  values.valuesPosition = QVNoValuesRow;
  enum Mode { Scan, RowSet, RowArray, Values };
  for (Mode mode : {Scan, RowSet, RowArray, Values}) {
    QVTableInterface* inner = mode == Values ? &values : b;
    QVTRowSet* all = qvtrsNew(b->table);
    QVTScan scan{};
    std::vector<QVTRow*> held;
    for (QVTRow* r = qvtFirstRow(&scan, b->table); r; r = qvtNextRow(&scan)) {
      qvtrsAddRow(all, r);
      held.push_back(r);
    }
    if (mode == RowSet) b->restrictedRows = qvtrsRetain(all);
    if (mode == RowArray) {
      b->rowArray = held.data();
      b->rowArrayCount = int32_t(held.size());
    }
    QVArray* group = qvaAllocInit(0);
    qvaAddObject(group, a);
    qvaAddObject(group, inner);
    std::set<std::pair<uint32_t, int64_t>> seen;
    int combinations = 0;
    for (int more = qvtinf::_firstRow(group, 1); more; more = qvtinf::_nextRow(group, 1)) {
      const int64_t position = mode == Values ? inner->valuesPosition : int64_t(qvtRowId(inner->crow));
      seen.insert({qvtRowId(a->crow), position});
      combinations++;
    }
    EXPECT_EQ(combinations, 6) << mode;
    EXPECT_EQ(seen.size(), 6u) << mode;
    inner->empty = 1;
    EXPECT_EQ(qvtinf::_firstRow(group, 1), 0) << mode;
    inner->empty = 0;
    qvaRelease(group);
    if (mode == RowSet) {
      qvtrsRelease(b->restrictedRows);
      b->restrictedRows = nullptr;
    }
    b->rowArray = nullptr;
    b->rowArrayCount = 0;
    b->crow = nullptr;
    for (QVTRow* r : held) qvtReleaseRow(r);
    qvtrsRelease(all);
  }
  qvtinfRelease(query, 1);
}

// A later member known to have no row empties the query before the first
// group moves; a first-group row without a partner is passed over.
TEST_F(Fetch, EmptyLaterMembersAndRowsWithoutPartner) {
  numbers("A", 5);
  numbers("B", 50);
  QVTableInterface* query = prepared("SELECT a.x FROM a, b");
  ASSERT_NE(query, nullptr);
  QVTableInterface* first = groupMember(query, 0, 0);
  QVTableInterface* later = groupMember(query, 1, 0);
  ASSERT_EQ(first->pk, storageOf("A"));
  if (later->startingRows) qvtrsRelease(later->startingRows);
  later->startingRows = qvtrsNew(later->table);
  EXPECT_EQ(qvtinfPrepareFirstRow(query), 0);
  QVTScan scan{};
  QVTRow* firstRow = qvtFirstRow(&scan, first->table);
  ASSERT_NE(first->crow, nullptr);
  EXPECT_EQ(qvtRowId(first->crow), qvtRowId(firstRow)) << "the first group stands on its first row";
  qvtReleaseRow(firstRow);
  qvtinfRelease(query, 1);
  EXPECT_EQ(sorted(rows("SELECT a.x, b.x FROM a, b WHERE a.x = b.x + 2")), (Rows{"2|0", "3|1", "4|2"}));
}

// With row privileges in force a combination holding a row the user may
// not read is skipped, and the visible count follows the rows delivered.
int32_t gHidden = -1;
int readable(QVExecuteContext*, int32_t action, QVTRow* row, int32_t) {
  uint32_t length = 0;
  const uint8_t* x = qvtGetColumnValue(row, 0, &length);
  const int32_t value = x ? int32_t(uint32_t(x[0]) << 24 | uint32_t(x[1]) << 16 | uint32_t(x[2]) << 8 | x[3]) : -1;
  return action == QVRowActionSelect && value != gHidden;
}

TEST_F(Fetch, RowPrivilegesSkipCombinations) {
  numbers("A", 4);
  numbers("B", 2);
  static const QVRowPrivilegeServices kTest = {readable};
  qvtinfSetRowPrivilegeServices(&kTest);
  qvsrvRowLevelPrivileges = 1;
  struct Case {
    int32_t hidden;
    const char* sql;
    Rows expected;
  } cases[] = {
      {2, "SELECT x FROM a", {"0", "1", "3"}},
      {0, "SELECT x FROM a", {"1", "2", "3"}},
      {1, "SELECT a.x, b.x FROM a, b", {"0|0", "2|0", "3|0"}},
  };
  for (const Case& c : cases) {
    gHidden = c.hidden;
    QVTableInterface* query = prepared(c.sql);
    ASSERT_NE(query, nullptr);
    Rows found;
    for (int more = qvtinfPrepareFirstRow(query); more; more = qvtinfPrepareNextRow(query)) {
      found.push_back(qvtinfRowText(query));
      EXPECT_EQ(query->rowNumber, int32_t(found.size()) - 1) << c.sql;
    }
    EXPECT_EQ(sorted(found), sorted(c.expected)) << c.sql << " hiding " << c.hidden;
    qvtinfRelease(query, 1);
  }
  qvsrvRowLevelPrivileges = 0;
  qvtinfSetRowPrivilegeServices(nullptr);
}

// A checked view's query must yield every row a change left: one it no
// longer yields is exception 362.
TEST_F(Fetch, ViewCheckRefusesRowsTheViewNoLongerYields) {
  numbers("T", 6);
  QVTableInterface* query = prepared("SELECT x FROM t WHERE x > 2", 1);
  ASSERT_NE(query, nullptr);
  query->evco = QVViewCheckLocal;
  // One interface at a time: opening another would reuse the zone its
  // compiled statement lives in.
  QVTableInterface* base = qvtinfBaseTableMember(query);
  ASSERT_NE(base, nullptr);
  struct Case {
    std::vector<int> rowIds;
    int passes;
  } cases[] = {{{4, 5}, 1}, {{4, 1}, 0}, {{0}, 0}};
  for (const Case& c : cases) {
    const int32_t before = context->exceptionCount;
    QVTRowSet* changed = qvtrsNew(base->table);
    for (int x : c.rowIds) {
      QVTScan scan{};
      for (QVTRow* r = qvtFirstRow(&scan, base->table); r; r = qvtNextRow(&scan)) {
        uint32_t length = 0;
        if (qvtGetColumnValue(r, 0, &length)[3] == x) qvtrsAddRow(changed, r);
        qvtReleaseRow(r);
      }
    }
    EXPECT_EQ(qvtinfCheckViewRows(query, changed), c.passes);
    EXPECT_EQ(context->exceptionCount - before, c.passes ? 0 : 1);
    // The same rows collected while a change ran, checked again through
    // the view's query (the rows the check sees are the changed ones).
    query->vcrc = qvtrsRetain(changed);
    EXPECT_EQ(qvtinfCheckViewRowSet(query, query), c.passes);
    EXPECT_EQ(query->vcrc, nullptr);
    EXPECT_EQ(query->evco, QVViewCheckNone);
    query->evco = QVViewCheckLocal;
    qvtrsRelease(changed);
  }
  qvtinfRelease(query, 1);
}

// Grouping, DISTINCT, set operations and ordering belong to the build
// hooks; while those are empty such a query fails with 123 naming what it
// needs instead of delivering unsorted or ungrouped rows.
TEST_F(Fetch, QueriesNeedingEmptyBuildHooksFailClearly) {
  numbers("T", 4);
  const QVBuildTableHooks none{};
  qvtinfSetBuildTableHooks(&none);
  for (const char* sql : {"SELECT x, COUNT(*) FROM t GROUP BY x", "SELECT SUM(x) FROM t", "SELECT DISTINCT x FROM t",
                          "SELECT x FROM t UNION SELECT x FROM t", "SELECT x FROM t ORDER BY x"}) {
    EXPECT_EQ(rows(sql), (Rows{"failed: 123"})) << sql;
  }
  // DISTINCT over one row keeps its count known and needs no build.
  numbers("ONE", 1);
  EXPECT_EQ(rows("SELECT DISTINCT x FROM one"), (Rows{"0"}));
  qvtinfInstallBuildTableWork();
}

// A SELECT whose result set has nowhere to go fails with 123 naming the
// missing service, and leaves no interface behind (the leak check sees it).
TEST_F(Fetch, SelectWithoutOpenFetchServiceFails) {
  numbers("T", 2);
  qvexecSetOpenFetchServices(nullptr);
  EXPECT_EQ(rows("SELECT x FROM t"), (Rows{"failed: 123"}));
  EXPECT_NE(last_.tuples[0].find("qvsesInsertInFetchTableInterfaces"), std::string::npos) << last_.tuples[0];
}

// The interrupt request stops the stepping at the next row.
TEST_F(Fetch, InterruptStopsStepping) {
  numbers("T", 5);
  QVTableInterface* query = prepared("SELECT x FROM t");
  ASSERT_NE(query, nullptr);
  ASSERT_EQ(qvtinfPrepareFirstRow(query), 1);
  context->interruptRequest = 1;
  EXPECT_EQ(qvtinfPrepareNextRow(query), 0);
  context->interruptRequest = 0;
  qvtinfRelease(query, 1);
}

}  // namespace
}  // namespace qvquerytest
