// Simple CASE over real rows: the operand and every WHEN value are brought
// to the operand's type and compared under its collation; a NULL operand
// takes the ELSE. INDEX IN: the current row's index among a query's
// values, the reference named by correlation or table name.
#include <gtest/gtest.h>

#include "QVCheckCondition.h"
#include "QVEvalFunctions.h"
#include "QVEvaluate.h"
#include "QVExecContext.h"
#include "QueryFixture.h"

namespace qvquerytest {
namespace {

using Rows = std::vector<std::string>;

class SimpleCase : public QueryRun {};

TEST_F(SimpleCase, ComparesAsTheOperandsTypeAndCollation) {
  ok("CREATE TABLE W (A INT, C VARCHAR(8)); CREATE COLLATION spaced FOR SQL_TEXT FROM c0 PAD SPACE; COMMIT");
  load("W", {{QVTypeInteger}, {QVTypeVarchar}}, {{1, "ash"}, {2, "Ash"}, {3, V()}});
  struct Case {
    const char* sql;
    Rows expected;
  } cases[] = {
      {"SELECT a, CASE c WHEN 'ash' THEN 'yes' WHEN 'oak' THEN 'oak' ELSE 'no' END FROM w", {"1|yes", "2|no", "3|no"}},
      // A NULL operand matches no WHEN, not even a NULL one.
      {"SELECT a, CASE c WHEN CAST(NULL AS VARCHAR(3)) THEN 'null' ELSE 'else' END FROM w", {"1|else", "2|else", "3|else"}},
      {"SELECT a, CASE c WHEN 'oak' THEN 'oak' END FROM w", {"1|NULL", "2|NULL", "3|NULL"}},
      // Trailing blanks count under C0 (NO PAD) and not under a PAD SPACE
      // collation given to the operand.
      {"SELECT a, CASE c WHEN 'ash  ' THEN 'yes' ELSE 'no' END FROM w", {"1|no", "2|no", "3|no"}},
      {"SELECT a, CASE c COLLATE spaced WHEN 'ash  ' THEN 'yes' ELSE 'no' END FROM w", {"1|yes", "2|no", "3|no"}},
      // A WHEN value of another numeric type is taken as the operand's.
      {"SELECT a, CASE a WHEN 1.0 THEN 'one' WHEN 2 THEN 'two' END FROM w", {"1|one", "2|two", "3|NULL"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted(rows(c.sql)), sorted(c.expected)) << c.sql;
}

class IndexIn : public QueryRun {};

TEST_F(IndexIn, TheCurrentRowsIndexAmongTheValues) {
  ok("CREATE TABLE W (A INT); CREATE TABLE V (B INT); COMMIT");
  load("W", {{QVTypeInteger}}, {{10}, {11}, {12}, {13}});
  load("V", {{QVTypeInteger}}, {{1}, {3}, {V()}});
  struct Case {
    const char* sql;
    Rows expected;
  } cases[] = {
      // Row indexes count from 0 in load order.
      {"SELECT a FROM w WHERE INDEX IN (0, 2)", {"10", "12"}},
      {"SELECT a FROM w WHERE INDEX IN (SELECT b FROM v)", {"11", "13"}},
      {"SELECT a, INDEX IN (SELECT b FROM v) FROM w", {"10|FALSE", "11|TRUE", "12|FALSE", "13|TRUE"}},
      {"SELECT a FROM w WHERE INDEX IN (SELECT b FROM v WHERE b > 5)", {}},
      // Two tables: the reference is named, by correlation or table name.
      // (What follows INDEX IN is read as one search condition: it goes last.)
      {"SELECT x.a, v.b FROM w x, v WHERE v.b = 1 AND INDEX(x) IN (1)", {"11|1"}},
      {"SELECT x.a, INDEX(v) IN (0) FROM w x, v WHERE x.a = 10", {"10|TRUE", "10|FALSE", "10|FALSE"}},
      {"SELECT a FROM w WHERE INDEX = 3", {"13"}},
      {"SELECT a, INDEX(nothing) IN (1) FROM w", {"failed: 481"}},
      {"SELECT x.a FROM w x, v WHERE INDEX IN (1)", {"failed: 481"}},
      {"SELECT a FROM w WHERE INDEX IN (SELECT b, b FROM v)", {"failed: 202"}},
      {"SELECT a FROM w WHERE INDEX IN ('x')", {"failed: 173"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted(rows(c.sql)), sorted(c.expected)) << c.sql;
}

// A reference the current interface has no member for is exception 535
// and NULL.
TEST_F(IndexIn, AReferenceWithoutAMemberIsNull) {
  ok("CREATE TABLE W (A INT); COMMIT");
  load("W", {{QVTypeInteger}}, {{10}});
  QVTableInterface* query = open("SELECT a FROM w");
  ASSERT_NE(query, nullptr);
  ASSERT_EQ(qvtinfPrepareTableForFetch(query), 1);
  ASSERT_EQ(qvtinfPrepareFirstRow(query), 1);
  context->currentTableInterface = query;
  IL2Atom* type = il2Make5(context, IL2KindType, QVTypeInteger, 31, 2, 0, 0);
  for (int32_t member : {0, 5}) {
    IL2Atom* node = il2Make4(context, IL2KindRowIndexIn, qviswBooleanType(context), member, query->node, type);
    const int32_t before = context->exceptionCount;
    QVExpr result;
    qvexecEvaluateExpression(context, node, &result);
    if (member == 0) {
      // The row's index is 0; the query holds 10.
      EXPECT_FALSE(result.isNull);
      EXPECT_EQ(result.truth, QVTruthFalse);
      EXPECT_EQ(context->exceptionCount, before);
    } else {
      EXPECT_TRUE(result.isNull);
      EXPECT_EQ(context->exceptionCount - before, 1);
    }
  }
  context->currentTableInterface = nullptr;
  qvtinfRelease(query, 1);
}

}  // namespace
}  // namespace qvquerytest
