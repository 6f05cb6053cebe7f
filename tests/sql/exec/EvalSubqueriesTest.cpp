// Evaluation in queries on real tables: subqueries in expressions (EXISTS,
// UNIQUE, IN and the quantified comparisons under Kleene's logic, scalar
// subqueries and their cache, rows against subqueries, MATCH) and the
// integer path over table columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../query/QueryFixture.h"
#include "QVArray.h"
#include "QVBuildTable.h"
#include "QVEvalSupport.h"
#include "QVEvaluate.h"

namespace {

using qvquerytest::QueryRun;
using qvquerytest::V;
using Rows = std::vector<std::string>;

// ONE (K) holds the one row 1; N (X) the values 1 and NULL; E (X) nothing;
// T (A, B) the rows (1, 2) and (3, 4); D (X) 5 twice; W (K, S) 1 'x' and
// 2 'yy'.
class Subqueries : public QueryRun {
 protected:
  Subqueries() {
    ok("CREATE TABLE ONE (K INT); CREATE TABLE N (X INT); CREATE TABLE E (X INT); "
       "CREATE TABLE T (A INT, B INT); CREATE TABLE D (X INT); CREATE TABLE W (K INT, S VARCHAR(10)); COMMIT");
    load("ONE", {{QVTypeInteger}}, {{1}});
    load("N", {{QVTypeInteger}}, {{1}, {V()}});
    load("T", {{QVTypeInteger}, {QVTypeInteger}}, {{1, 2}, {3, 4}});
    load("D", {{QVTypeInteger}}, {{5}, {5}});
    load("W", {{QVTypeInteger}, {QVTypeVarchar}}, {{1, "x"}, {2, "yy"}});
  }
  // The truth of a condition over ONE's row: TRUE when it selects the row,
  // FALSE when its negation does, else UNKNOWN; "failed: <n>" with the
  // first number reported.
  std::string truth(const std::string& condition) {
    const Rows yes = rows("SELECT K FROM ONE WHERE " + condition);
    if (!yes.empty() && yes[0].rfind("failed", 0) == 0) return yes[0];
    if (yes == Rows{"1"}) return "TRUE";
    const Rows no = rows("SELECT K FROM ONE WHERE NOT (" + condition + ")");
    if (!no.empty() && no[0].rfind("failed", 0) == 0) return no[0];
    return no == Rows{"1"} ? "FALSE" : "UNKNOWN";
  }
  // The numbers of the latest list's tuples.
  std::vector<int> reported() const {
    std::vector<int> out;
    for (const std::string& t : last_.tuples) out.push_back(atoi(t.c_str() + 1));
    return out;
  }
};

TEST_F(Subqueries, PredicatesFollowKleenesLogic) {
  const struct {
    const char* condition;
    const char* expected;
  } cases[] = {
      {"EXISTS (SELECT X FROM E)", "FALSE"},
      {"EXISTS (SELECT X FROM N)", "TRUE"},
      {"EXISTS (SELECT COUNT(*) FROM E)", "TRUE"},  // one row, the count 0
      {"2 IN (SELECT COUNT(*) FROM T)", "TRUE"},
      {"K = ALL (SELECT COUNT(*) FROM ONE)", "TRUE"},
      {"EXISTS (SELECT X FROM N WHERE X = K)", "TRUE"},  // correlated
      {"EXISTS (SELECT X FROM N WHERE X = K + 1)", "FALSE"},
      {"1 IN (SELECT X FROM N)", "TRUE"},
      {"2 IN (SELECT X FROM N)", "UNKNOWN"},
      {"2 NOT IN (SELECT X FROM N)", "UNKNOWN"},
      {"1 NOT IN (SELECT X FROM N)", "FALSE"},
      {"2 IN (SELECT X FROM N WHERE X IS NOT NULL)", "FALSE"},
      {"CAST(NULL AS INT) IN (SELECT X FROM E)", "FALSE"},
      {"CAST(NULL AS INT) IN (SELECT A FROM T)", "UNKNOWN"},  // no row decides
      {"K > ALL (SELECT X FROM E)", "TRUE"},
      {"K = ANY (SELECT X FROM E)", "FALSE"},
      {"K < ALL (SELECT A FROM T WHERE A > 1)", "TRUE"},
      {"K < ALL (SELECT A FROM T)", "FALSE"},
      {"K <= ALL (SELECT A FROM T)", "TRUE"},
      {"K > ALL (SELECT X FROM N)", "FALSE"},
      {"0 < ALL (SELECT X FROM N)", "UNKNOWN"},  // 0 < 1, 0 < NULL
      {"3 > SOME (SELECT X FROM N)", "TRUE"},
      {"(1, 2) IN (SELECT A, B FROM T)", "TRUE"},
      {"(1, 4) IN (SELECT A, B FROM T)", "FALSE"},
      {"(3, 4) = ANY (VALUES (1, 2), (3, 4))", "TRUE"},
      {"K = 7 OR K = 1", "TRUE"},  // equalities on one column: = ANY of a VALUES list
      {"K = 7 OR K = 8", "FALSE"},
      {"(1, 2) = (SELECT A, B FROM T WHERE A = 1)", "TRUE"},
      {"(1, 2) < (SELECT A, B FROM T WHERE A = 3)", "TRUE"},
      {"(1, 2) = (SELECT A, B FROM T WHERE A = 9)", "UNKNOWN"},  // no row: nulls
      {"K = (SELECT X FROM N WHERE X IS NOT NULL)", "TRUE"},
      {"K + 2 = (SELECT A FROM T WHERE A > 2)", "TRUE"},
      {"K = (SELECT X FROM E)", "UNKNOWN"},
      {"UNIQUE (SELECT DISTINCT X FROM D)", "TRUE"},
      {"UNIQUE (SELECT X FROM E)", "TRUE"},
  };
  for (const auto& c : cases) EXPECT_EQ(truth(c.condition), c.expected) << "\n  " << c.condition;
}

// A scalar subquery or a row of one that yields two rows is exception 303:
// the value is null, the row comparison UNKNOWN, and the statement fails.
TEST_F(Subqueries, TwoRowsWhereOneIsWantedAre303) {
  for (const char* query : {"SELECT K FROM ONE WHERE (1, 2) = (SELECT A, B FROM T)",
                            "SELECT (SELECT A FROM T) FROM ONE", "SELECT K FROM ONE WHERE K = (SELECT A FROM T)"}) {
    EXPECT_EQ(rows(query), Rows{"failed: 303"}) << query;
  }
}

TEST_F(Subqueries, ScalarValues) {
  const struct {
    const char* query;
    Rows expected;
  } cases[] = {
      {"SELECT (SELECT X FROM E) FROM ONE", {"NULL"}},
      {"SELECT (SELECT B FROM T WHERE A = 3) * 10 FROM ONE", {"40"}},
      {"SELECT A, (SELECT S FROM W WHERE W.K = T.A) FROM T", {"1|x", "3|NULL"}},  // correlated: per row
      {"SELECT (SELECT S FROM W WHERE W.K = 2) || '!' FROM T", {"yy!", "yy!"}},
      {"SELECT (VALUES (7)) FROM ONE", {"7"}},
      {"SELECT (SELECT COUNT(*) FROM T) FROM ONE", {"2"}},
      {"SELECT (SELECT COUNT(*) FROM E) FROM ONE", {"0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(rows(c.query)), c.expected) << c.query;
}

// An uncorrelated scalar subquery is kept for the rest of its statement; a
// correlated one, or one run inside an INSERT, is not.
TEST_F(Subqueries, UncorrelatedValuesAreKeptForTheStatement) {
  const struct {
    const char* query;
    int kept;
  } cases[] = {
      {"SELECT A, (SELECT S FROM W WHERE W.K = 2) FROM T", 1},
      {"SELECT A, (SELECT S FROM W WHERE W.K = T.A) FROM T", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows(c.query).size(), 2u) << c.query;
    EXPECT_EQ(qvaCount(context->scalarSubqueryCache), c.kept) << c.query;
  }
  // The same evaluation inside an INSERT: neither looked up nor kept.
  QVTableInterface* query = open("SELECT (SELECT S FROM W WHERE W.K = 2) FROM ONE");
  ASSERT_NE(query, nullptr);
  ASSERT_TRUE(qvtinfPrepareTableForFetch(query));
  ASSERT_TRUE(qvtinfPrepareFirstRow(query));
  IL2Atom* subquery = il2Slot(qvtinfColumnDescrAt(query, 0), IL2ColumnSlotExpression);
  auto evaluate = [&](QVExecuteContext* c) {
    QVExpr value;
    qvexecEvaluateExpression(c, subquery, &value);
    qvexecLoadValue(&value);
    EXPECT_EQ(std::string(value.chars, value.length), "yy");
  };
  context->statementKind = IL2KindInsert;
  evaluate(context);
  EXPECT_EQ(qvaCount(context->scalarSubqueryCache), 0);
  // Inside a stored function's call neither.
  context->statementKind = IL2KindSelectRows;
  QVExecuteContext* call = qvecPushStatementContext(context, IL2KindCallFunction);
  evaluate(call);
  EXPECT_EQ(qvaCount(call->scalarSubqueryCache), 0);
  qvecPopStatementContext(call);
  evaluate(context);
  EXPECT_EQ(qvaCount(context->scalarSubqueryCache), 1);
  qvtinfRelease(query, 1);
}

// SELECT UNIQUE as a value draws the table's next number at each
// evaluation: it is never answered from the cache.
TEST_F(Subqueries, SelectUniqueDrawsANumberEachTime) {
  QVTRow* entry = tableRow("T");
  ASSERT_NE(entry, nullptr);
  const int32_t storage = qvcatIntColumn(entry, qvquerytest::kStorageColumn);
  qvtReleaseRow(entry);
  context->transaction = qvlocalBeginTransaction(session_);
  IL2Atom* type = qviswNumericType(context, QVTypeInteger, 31, 0);
  IL2Atom* table = il2MakeN(context, IL2KindTableDescr, 6);
  il2SetSlot(table, IL2TableSlotStorageId, storage);
  IL2Atom* unique = il2Make3(context, IL2KindSelectUnique, type, table, nullptr);
  std::vector<int64_t> drawn;
  for (int i = 0; i < 3; i++) {
    QVExpr value;
    qvexecEvaluateExpression(context, unique, &value);
    ASSERT_FALSE(value.isNull) << i;
    EXPECT_EQ(qvexecTypeCode(&value), QVTypeInteger);
    drawn.push_back(value.longValue);
  }
  EXPECT_EQ(drawn[1], drawn[0] + 1);
  EXPECT_EQ(drawn[2], drawn[1] + 1);
  EXPECT_EQ(qvaCount(context->scalarSubqueryCache), 0);
  EXPECT_EQ(context->exceptionCount, 0);
}

// MATCH: null columns decide alone, otherwise the rows of the subquery that
// equal the row in its non-null columns.
TEST_F(Subqueries, Match) {
  const struct {
    const char* condition;
    const char* expected;
  } cases[] = {
      {"(1, 2) MATCH (SELECT A, B FROM T)", "TRUE"},
      {"(1, 3) MATCH (SELECT A, B FROM T)", "FALSE"},
      {"(1, CAST(NULL AS INT)) MATCH (SELECT A, B FROM T)", "TRUE"},
      {"(1, CAST(NULL AS INT)) MATCH FULL (SELECT A, B FROM T)", "FALSE"},
      {"(1, CAST(NULL AS INT)) MATCH PARTIAL (SELECT A, B FROM T)", "TRUE"},
      {"(9, CAST(NULL AS INT)) MATCH PARTIAL (SELECT A, B FROM T)", "FALSE"},
      {"(5) MATCH UNIQUE (SELECT X FROM D)", "FALSE"},
      {"(5) MATCH (SELECT X FROM D)", "TRUE"},
      {"(3, 4) MATCH UNIQUE FULL (SELECT A, B FROM T)", "TRUE"},
  };
  for (const auto& c : cases) EXPECT_EQ(truth(c.condition), c.expected) << "\n  " << c.condition;
}

// UNIQUE over a query with two equal rows steps it through DISTINCT
// processing, which stops at the duplicate.
TEST_F(Subqueries, UniqueFindsDuplicates) {
  if (!qvtinfBuildTableHooks()->_indexAllColumns)
    GTEST_SKIP() << "DISTINCT build tables (the grouping work) are not in this build";
  EXPECT_EQ(truth("UNIQUE (SELECT X FROM D)"), "FALSE");
  EXPECT_EQ(truth("UNIQUE (SELECT A FROM T)"), "TRUE");
  EXPECT_EQ(truth("UNIQUE (SELECT X FROM N)"), "TRUE");
}

// UNIQUE over a set operation or VALUES, whose rows no DISTINCT processing
// sees: it was TRUE even with two equal rows.
TEST_F(Subqueries, UniqueOverSetOperationsAndValues) {
  const struct {
    const char* condition;
    const char* expected;
  } cases[] = {
      {"UNIQUE (SELECT X FROM D UNION ALL SELECT K FROM ONE)", "FALSE"},
      {"UNIQUE (SELECT A FROM T UNION ALL SELECT K FROM ONE)", "FALSE"},
      {"UNIQUE (SELECT A FROM T UNION ALL SELECT B FROM T)", "TRUE"},
      {"UNIQUE (SELECT X FROM D UNION SELECT K FROM ONE)", "TRUE"},
      {"UNIQUE (SELECT X FROM D EXCEPT ALL SELECT K FROM ONE)", "FALSE"},
      {"UNIQUE (SELECT X FROM D INTERSECT ALL SELECT X FROM D)", "FALSE"},
      {"UNIQUE (SELECT A, B FROM T UNION ALL SELECT 1, 2 FROM ONE)", "FALSE"},
      {"UNIQUE (SELECT A, B FROM T UNION ALL SELECT 1, 4 FROM ONE)", "TRUE"},
      {"UNIQUE (SELECT S FROM W UNION ALL SELECT 'x' FROM ONE)", "FALSE"},
      {"UNIQUE (VALUES (1), (1))", "FALSE"},
      {"UNIQUE (VALUES (1), (2))", "TRUE"},
      // Rows with a null are never duplicates.
      {"UNIQUE (SELECT X FROM N UNION ALL SELECT X FROM N WHERE X IS NULL)", "TRUE"},
      {"UNIQUE (VALUES (1, CAST(NULL AS INT)), (1, CAST(NULL AS INT)))", "TRUE"},
      {"UNIQUE (SELECT X FROM E UNION ALL SELECT X FROM E)", "TRUE"},
      // Correlated: read anew for the outer row.
      {"UNIQUE (SELECT A FROM T WHERE A = ONE.K UNION ALL SELECT X FROM N WHERE X = ONE.K)", "FALSE"},
      {"NOT UNIQUE (SELECT A FROM T WHERE A > ONE.K UNION ALL SELECT X FROM N WHERE X = ONE.K)", "FALSE"},
  };
  for (const auto& c : cases) EXPECT_EQ(truth(c.condition), c.expected) << "\n  " << c.condition;
  // Past the few rows a sort handles by insertion: forty values, unique,
  // then with the first one again at the end.
  std::string values = "VALUES (7)";  // 1 to 40 in a shuffled order
  for (int v = 2; v <= 40; v++) values += ", (" + std::to_string(v * 7 % 41) + ")";
  EXPECT_EQ(truth("UNIQUE (" + values + ")"), "TRUE");
  EXPECT_EQ(truth("UNIQUE (" + values + ", (7))"), "FALSE");
}

// The integer path reads table columns as the general path does: the same
// rows, or the same failure, for conditions over INT columns with their
// extremes, NULLs, overflows and divisions.
TEST_F(Subqueries, IntegerPathReadsColumnsAsTheGeneralPathDoes) {
  ok("CREATE TABLE I (X INT, Y INT); CREATE TABLE J (X INT, Y INT); COMMIT");
  std::vector<qvquerytest::Row> extremes, small;
  for (V x : {V(INT32_MIN), V(INT32_MAX), V(-1), V(0), V(7), V()})
    for (V y : {V(-1), V(2), V()}) extremes.push_back({x, y});
  for (V x : {V(-5), V(-1), V(0), V(3), V(7), V()})
    for (V y : {V(-2), V(1), V(2), V()}) small.push_back({x, y});
  load("I", {{QVTypeInteger}, {QVTypeInteger}}, extremes);
  load("J", {{QVTypeInteger}, {QVTypeInteger}}, small);
  const char* queries[] = {
      "SELECT X, Y FROM I WHERE X < Y",
      "SELECT X, Y FROM I WHERE X = 7 OR Y = 2",
      "SELECT X, Y FROM I WHERE NOT (X >= Y)",
      "SELECT X, Y FROM I WHERE X <> Y AND Y > -3",
      "SELECT X, Y FROM I WHERE X = ANY (SELECT Y FROM I)",
      "SELECT X, Y FROM I WHERE X + Y > 0",  // overflows: the statement fails
      "SELECT X, Y FROM J WHERE X * 3 + Y < 10 AND Y <> 7",
      "SELECT X, Y FROM J WHERE X / Y >= 0",
      "SELECT X, Y FROM J WHERE X % Y = 1",
      "SELECT X, Y FROM J WHERE -X < Y",
      "SELECT X, Y FROM J WHERE X - Y < 0 OR NOT (Y = 2)",
      "SELECT X, Y FROM J WHERE (SELECT COUNT(*) FROM T) * X > Y",
  };
  for (const char* query : queries) {
    qvevalSetIntegerPath(false);
    const Rows general = sorted(rows(query));
    const std::vector<int> generalReported = reported();
    qvevalSetIntegerPath(true);
    EXPECT_EQ(sorted(rows(query)), general) << query;
    EXPECT_EQ(reported(), generalReported) << query;
  }
}

// The old outer-join comparisons keep the preserved side's rows that find
// no partner, padded with NULLs.
TEST_F(Subqueries, OldOuterJoinComparisons) {
  const struct {
    const char* query;
    Rows expected;
  } cases[] = {
      {"SELECT A, S FROM T, W WHERE A = W.K", {"1|x"}},
      {"SELECT A, S FROM T, W WHERE A *= W.K", {"1|x", "3|NULL"}},
      {"SELECT A, S FROM T, W WHERE A =* W.K", {"1|x", "NULL|yy"}},
      {"SELECT A, S FROM T, W WHERE A *=* W.K", {"1|x", "3|NULL", "NULL|yy"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(rows(c.query)), c.expected) << c.query;
}

}  // namespace
