// Query specifications, grouping, outer references and CONNECT BY; ORDER BY
// and SELECT INTO.
#include <gtest/gtest.h>

#include "QueryFixture.h"

namespace qvquerytest {
namespace {

using Errors = std::vector<int>;

// An item without a name of its own gets one from its place in the list: B + 1 stands second and
// becomes _C002, while the AS names X and K are kept as written.
TEST_F(QueryTest, SelectListNamesAndMarks) {
  IL2Atom* select = queryOf(check("SELECT A AS X, B + 1, C * 2 AS K FROM R"));
  EXPECT_EQ(errors(), Errors{});
  ASSERT_EQ(il2Kind(select), IL2KindSelect);
  EXPECT_EQ(names(columnsOf(select)), (std::vector<std::string>{"X", "_C002", "K"}));
  // The renamed item keeps the column it renames in its StandsFor slot, so the descriptor of A can
  // still be reached under the name X.
  IL2Atom* alias = il2ListItem(columnsOf(select), 0);
  EXPECT_EQ(il2Kind(il2Slot(alias, IL2ColumnSlotStandsFor)), IL2KindTableColumnDescr) << "a copy of A";
  // A set function inside an expression is no grouping fault: A is grouped, and COUNT(*) + 1 has
  // one value per group.
  check("SELECT A, COUNT(*) + 1 FROM R GROUP BY A");
  EXPECT_EQ(errors(), Errors{});
}

// The whole error list is compared, so a case fails on an extra error as well as on a missing one.
// GROUP BY looks its names up in the select list, not in the table: B is unknown when only A is
// selected, although R has a B, while the alias X can be grouped by.
TEST_F(QueryTest, GroupingRules) {
  const struct {
    const char* text;
    // The numbers in the order they are reported; empty for a statement that must pass.
    Errors errors;
  } cases[] = {
      {"SELECT COUNT(*), A FROM R", {QVERR_SET_FUNCTIONS_MIXED}},
      {"SELECT COUNT(*), A FROM R GROUP BY A", {}},
      {"SELECT A, B, SUM(C) FROM R GROUP BY A", {QVERR_NOT_GROUPED}},
      {"SELECT A FROM R GROUP BY B", {QVERR_UNKNOWN_COLUMN}},
      // A repeated item counts once: B still takes no value per group.
      {"SELECT A, B FROM R GROUP BY A, A", {QVERR_NOT_GROUPED}},
      {"SELECT A, B FROM R GROUP BY A, B", {}},
      {"SELECT A + 1 FROM R GROUP BY A", {QVERR_UNKNOWN_COLUMN}},  // names a select-list column
      {"SELECT A, A + B FROM R GROUP BY A", {QVERR_NOT_GROUPED}},
      {"SELECT A, A * 2 FROM R GROUP BY A", {}},
      {"SELECT A AS X, SUM(B) FROM R GROUP BY X HAVING X > 1", {}},
      // HAVING sees the select list only.
      {"SELECT A, B FROM R GROUP BY A, B HAVING SUM(B) > 1", {}},
      {"SELECT A FROM R GROUP BY A HAVING SUM(C) > 1", {QVERR_UNKNOWN_COLUMN, QVERR_SET_FUNCTION_ARGUMENT}},
      {"SELECT A, SUM(B) AS T FROM R GROUP BY A HAVING T > 2", {}},
      {"SELECT A, B, SUM(C) FROM R GROUP BY A HAVING B > 0", {QVERR_NOT_GROUPED}},
      {"SELECT COUNT(*), SUM(A), AVG(B) FROM R", {}},
  };
  for (const auto& c : cases) {
    check(c.text);
    EXPECT_EQ(errors(), c.errors) << c.text;
  }
}

// A name without a qualifier is looked for in all the FROM tables: A is in both R and S and so is
// ambiguous, while D is in S alone and passes. A table with a correlation name is reached by that
// name only, and the tuple then names the table R rather than the column.
TEST_F(QueryTest, ColumnReferences) {
  const struct {
    const char* text;
    Errors errors;
    const char* tuple;  // the first tuple, when given
  } cases[] = {
      {"SELECT A FROM R, S", {QVERR_AMBIGUOUS_COLUMN}, "(227, SE, \"A\")"},
      {"SELECT R.A, S.A, D FROM R, S", {}, nullptr},
      {"SELECT X.A FROM R AS X, S", {}, nullptr},
      {"SELECT R.A FROM R AS X", {QVERR_CORRELATED_TABLE}, "(225, SE, \"R\")"},
      // A table under a correlation name hides its own name: an enclosing
      // query that names the table plainly is the one meant.
      {"SELECT A FROM R WHERE EXISTS (SELECT X.A FROM R AS X WHERE X.A < R.A)", {}, nullptr},
      {"SELECT A FROM R AS Y WHERE EXISTS (SELECT X.A FROM R AS X WHERE X.A < R.A)", {QVERR_CORRELATED_TABLE},
       "(225, SE, \"R\")"},
      {"SELECT NOPE FROM R", {QVERR_UNKNOWN_COLUMN}, "(226, SE, \"NOPE\")"},
      {"SELECT A FROM R WHERE NOPE = 1", {QVERR_UNKNOWN_COLUMN}, nullptr},
      {"SELECT X.* FROM R", {QVERR_UNKNOWN_TABLE, QVERR_QUALIFIER_STAR}, nullptr},
      {"SELECT R.*, S.D FROM R, S", {}, nullptr},
  };
  for (const auto& c : cases) {
    check(c.text);
    EXPECT_EQ(errors(), c.errors) << c.text;
    // Just the first tuple is compared, and only where the case gives one. at() throws if nothing
    // was reported, instead of reading past the end.
    if (c.tuple) {
      EXPECT_EQ(tuples_.at(0), c.tuple) << c.text;
    }
  }
}

// The two texts differ in their qualifiers only. In the second, B is no column of S, so the lookup
// goes on to the enclosing query and finds the B of R; the marks must be the same as for a written
// R.B.
TEST_F(QueryTest, OuterReferencesMarkBothQueries) {
  for (const char* text : {"SELECT A FROM R WHERE EXISTS (SELECT D FROM S WHERE S.D = R.B)",
                           "SELECT A FROM R WHERE EXISTS (SELECT D FROM S WHERE D = B)"}) {
    IL2Atom* outer = queryOf(check(text));
    EXPECT_EQ(errors(), Errors{}) << text;
    // The mask takes two bits. The enclosing query must have both, 0x60, and the subquery that
    // makes the reference 0x20 alone, so 0x40 tells the two roles apart.
    EXPECT_EQ(il2SlotInt(outer, IL2SelectSlotFlags) & 0x60, 0x60) << text;
    IL2Atom* exists = il2ListItem(il2Slot(specOf(outer), IL2QuerySpecSlotWhere), 0);
    ASSERT_EQ(il2Kind(exists), IL2KindExists) << text;
    IL2Atom* inner = il2Slot(exists, IL2SubqueryPredicateSlotQuery);
    EXPECT_EQ(il2SlotInt(inner, IL2SelectSlotFlags) & 0x60, 0x20) << text;
  }
  // Without an outer reference neither is marked.
  IL2Atom* plain = queryOf(check("SELECT A FROM R WHERE EXISTS (SELECT D FROM S WHERE D = 1)"));
  // The other flag bits are masked out, so this says nothing about them.
  EXPECT_EQ(il2SlotInt(plain, IL2SelectSlotFlags) & 0x60, 0);
}

// A query used as a value has the type of its column, a row of them the
// types of its columns: comparisons, IN and quantified comparisons with
// subqueries are checked by those.
TEST_F(QueryTest, SubqueriesAsValuesTakeTheirColumnsTypes) {
  const struct {
    const char* where;
    Errors errors;
    int kind;  // of the WHERE item
    // Number of columns in the subquery's row. EXISTS accepts more than one, hence the 2 in its
    // case.
    int degree;  // of the subquery in it
  } cases[] = {
      {"A IN (SELECT D FROM S)", {}, IL2KindQuantifiedComparison, 1},
      {"N > ALL (SELECT D FROM S)", {}, IL2KindQuantifiedComparison, 1},
      {"A = (SELECT D FROM S)", {}, IL2KindNumericComparison, 1},
      {"(SELECT D FROM S) < A", {}, IL2KindNumericComparison, 1},
      {"(A, B) = (SELECT A, D FROM S)", {}, IL2KindRowSubqueryComparison, 2},
      {"(A, B) IN (SELECT A, D FROM S)", {}, IL2KindQuantifiedComparison, 2},
      {"(SELECT A, D FROM S) = (A, B)", {}, IL2KindRowSubqueryComparison, 2},
      {"A = (SELECT A, D FROM S)", {QVERR_DEGREES_DIFFER}, 0, 0},
      {"(SELECT A, D FROM S) = 1", {QVERR_DEGREES_DIFFER}, 0, 0},
      {"A IN (SELECT A, D FROM S)", {QVERR_DEGREES_DIFFER}, 0, 0},
      {"'x' = (SELECT D FROM S)", {QVERR_NOT_COMPARABLE}, 0, 0},
      {"'x' = ANY (SELECT D FROM S)", {QVERR_NOT_COMPARABLE}, 0, 0},
      {"EXISTS (SELECT A, D FROM S)", {}, IL2KindExists, 2},
  };
  for (const auto& c : cases) {
    // The enclosing query is the same in each case, so A, B and N are columns of R. N is
    // NUMERIC(10,2) and D INTEGER, yet N > ALL passes: the types need not be equal, only
    // comparable, which a string and a number are not.
    const std::string text = std::string("SELECT A FROM R WHERE ") + c.where;
    IL2Atom* statement = check(text);
    EXPECT_EQ(errors(), c.errors) << text;
    // Kind 0 marks the refused statements: their errors are all that is compared, and the tree is
    // not looked into.
    if (!c.kind) continue;
    ASSERT_NE(statement, nullptr) << text;
    IL2Atom* item = il2ListItem(il2Slot(specOf(queryOf(statement)), IL2QuerySpecSlotWhere), 0);
    ASSERT_EQ(il2Kind(item), c.kind) << text;
    // The slots that may hold the subquery, by the item's kind.
    std::vector<int> slots = {IL2SubqueryPredicateSlotQuery};
    if (c.kind == IL2KindQuantifiedComparison) slots = {IL2QuantifiedSlotQuery};
    // The subquery may stand on either side, as in A = (SELECT D FROM S) and (SELECT D FROM S) <
    // A, so both operand slots are searched.
    if (c.kind == IL2KindNumericComparison) slots = {IL2ComparisonSlotLeft, IL2ComparisonSlotRight};
    if (c.kind == IL2KindRowSubqueryComparison)
      slots = {IL2RowSubqueryComparisonSlotLeft, IL2RowSubqueryComparisonSlotRight};
    IL2Atom* subquery = nullptr;
    // The type tells the subquery from the other operand: a query has a row type even with one
    // column, while a plain operand such as A has not. If no slot matches, subquery stays null and
    // the assertion below ends the test.
    for (int slot : slots)
      if (il2TypeCode(il2Slot(il2Slot(item, slot), IL2SlotType)) == IL2TypeCodeRow) subquery = il2Slot(item, slot);
    ASSERT_NE(subquery, nullptr) << text;
    EXPECT_EQ(qviswDegree(subquery), c.degree) << text;
  }
  // A column of the enclosing query in a grouped subquery's HAVING is one
  // value for every group (it was 293); a column of the subquery's own FROM
  // that is not grouped is still refused.
  check("SELECT A FROM R WHERE EXISTS (SELECT D FROM S GROUP BY D HAVING COUNT(*) > 1 AND D = R.B)");
  EXPECT_EQ(errors(), Errors{});
  // The error is an unknown column, not a missing grouping, because HAVING looks in the select
  // list and that holds D alone.
  check("SELECT A FROM R WHERE EXISTS (SELECT D FROM S GROUP BY D HAVING S.A > 1)");
  EXPECT_EQ(errors(), Errors{QVERR_UNKNOWN_COLUMN});
  // As a value: the type of its one column.
  IL2Atom* statement = check("SELECT (SELECT N FROM R) + 1 FROM S");
  EXPECT_EQ(errors(), Errors{});
  // N is NUMERIC(10,2) and 1 an integer, so a NUMERIC sum shows that the subquery brought the type
  // of N into the addition.
  IL2Atom* sum = il2Slot(il2ListItem(columnsOf(queryOf(statement)), 0), IL2ColumnSlotExpression);
  EXPECT_EQ(il2TypeCode(qviswExpressionType(&context_, sum)), QVTypeNumeric);
}

// The check splits CONNECT BY: the comparison with PRIOR gets a slot of its own, the remaining
// conjuncts go into a list, and START WITH into another. The first statement has one of each.
TEST_F(QueryTest, ConnectBy) {
  IL2Atom* select = queryOf(check("SELECT A FROM R START WITH A = 1 CONNECT BY A < PRIOR B AND C > 0"));
  EXPECT_EQ(errors(), Errors{});
  IL2Atom* connect = il2Slot(specOf(select), IL2QuerySpecSlotConnectBy);
  ASSERT_EQ(il2Kind(connect), IL2KindConnectBy);
  IL2Atom* prior = il2Slot(connect, IL2ConnectBySlotPrior);
  // PRIOR B was written on the right of A < PRIOR B. The check moves it to the left and turns the
  // operator round with it, giving PRIOR B > A; moving the operands alone would reverse the
  // condition.
  EXPECT_EQ(il2Kind(il2Slot(prior, IL2ComparisonSlotLeft)), IL2KindPrior);
  EXPECT_EQ(il2SlotInt(prior, IL2ComparisonSlotOperator), IL2OpGreater) << "operands exchanged";
  EXPECT_EQ(il2ListCount(il2Slot(connect, IL2ConnectBySlotOther)), 1);
  EXPECT_EQ(il2ListCount(il2Slot(connect, IL2ConnectBySlotStartWith)), 1);
  // The PRIOR comparison alone leaves no other conjunct.
  connect = il2Slot(specOf(queryOf(check("SELECT A FROM R START WITH A = 1 CONNECT BY PRIOR A = B"))),
                    IL2QuerySpecSlotConnectBy);
  // With nothing left over the slot is null, not an empty list.
  EXPECT_EQ(il2Slot(connect, IL2ConnectBySlotOther), nullptr);
  // The parser refuses a CONNECT BY without PRIOR too; the check says so.
  checkRaw("SELECT A FROM R START WITH A = 1 CONNECT BY A = B");
  EXPECT_EQ(errors(), Errors{QVERR_PRIOR_MISSING});
  EXPECT_EQ(tuples_.at(0), "(512, SE, \"PRIOR\")");
}

TEST_F(QueryTest, LimitAndTop) {
  check("SELECT TOP 3 A FROM R");
  EXPECT_EQ(errors(), Errors{});
  // The number 2 is accepted and the string is not, so there is one error and not two.
  check("SELECT A FROM R LIMIT 2, 'x'");
  EXPECT_EQ(errors(), Errors{QVERR_VALUE_NOT_NUMERIC});
}

// A position counts the select-list columns from 1, so with A and B selected both 0 and 3 are out
// of range. In ORDER BY 2, B both keys mean the same column, which is refused. A name may also be
// that of the column behind an alias, as A is behind X, but C is not selected at all and stays
// unknown.
TEST_F(QueryTest, OrderBy) {
  const struct {
    const char* text;
    Errors errors;
  } cases[] = {
      {"SELECT A, B FROM R ORDER BY 2, B", {QVERR_ORDER_BY_TWICE}},
      {"SELECT A, B FROM R ORDER BY 3", {QVERR_ORDER_BY_POSITION}},
      {"SELECT A, B FROM R ORDER BY 0", {QVERR_ORDER_BY_POSITION}},
      {"SELECT A, B FROM R ORDER BY B DESC, 1", {}},
      {"SELECT A AS X FROM R ORDER BY A", {}},
      {"SELECT A FROM R ORDER BY C", {QVERR_UNKNOWN_COLUMN}},
      {"SELECT A FROM R UNION SELECT D FROM S ORDER BY 1", {}},
  };
  for (const auto& c : cases) {
    check(c.text);
    EXPECT_EQ(errors(), c.errors) << c.text;
  }
  IL2Atom* rows = check("SELECT A, B FROM R ORDER BY A + 1, B * 2 DESC");
  EXPECT_EQ(errors(), Errors{});
  // A sort expression that is not selected is added as a column behind the select list, and its
  // key refers to it by position: after A and B, A + 1 becomes column 3 and B * 2 column 4.
  IL2Atom* keys = il2Slot(rows, IL2SelectRowsSlotSortKeys);
  ASSERT_EQ(il2ListCount(keys), 2);
  EXPECT_EQ(il2SlotInt(il2ListItem(keys, 0), IL2SortKeySlotPosition), 3);
  EXPECT_EQ(il2SlotInt(il2ListItem(keys, 1), IL2SortKeySlotPosition), 4);
  EXPECT_EQ(il2SlotInt(il2ListItem(keys, 1), IL2SortKeySlotDirection), 1);
  // The added columns have a list of their own in the query specification, one item for each of
  // the two expressions.
  IL2Atom* extra = il2Slot(specOf(queryOf(rows)), IL2QuerySpecSlotExtraSortColumns);
  ASSERT_EQ(il2ListCount(extra), 2);
  EXPECT_EQ(il2Kind(il2ListItem(extra, 0)), IL2KindExpressionColumnDescr);
}

TEST_F(QueryTest, SelectInto) {
  // X is not declared yet and two columns meet one target: both faults are reported, the unknown
  // variable first.
  check("SELECT A, B INTO :X FROM R");
  EXPECT_EQ(errors(), (Errors{QVERR_UNKNOWN_VARIABLE, QVERR_INTO_COUNT})) << "no types compared";
  // A routine's parameter X comes before a session variable X.
  IL2Atom* parameter = il2MakeN(&context_, IL2KindRoutineParameter, 4);
  il2SetSlot(parameter, 1, qviswNumericType(&context_, QVTypeInteger, 31, 0));
  il2SetSlot(parameter, 4, il2MakeStringFromText(&context_, "X"));
  IL2Atom* parameters = il2MakeList(&context_, 1);
  il2SetListItem(parameters, 0, parameter);
  context_.routineVariables = parameters;
  // The entry is a zeroed buffer with the name at its start, so the name is terminated and the
  // rest of the entry reads as zero.
  std::vector<char> entry(256 + 64, 0);
  strcpy(entry.data(), "X");
  context_.declaredVariables = qvaAllocInit(0);
  qvaAddObject(context_.declaredVariables, entry.data());
  IL2Atom* into = check("SELECT A INTO :X FROM R");
  EXPECT_EQ(errors(), Errors{});
  // Compared by pointer: the target is the parameter node itself, although a session variable X is
  // declared too.
  EXPECT_EQ(il2ListItem(il2Slot(into, IL2SelectIntoSlotTargets), 0), parameter);
  // Without the routine's variables the same statement falls back to the session variable. This
  // shows that the variable could be found before as well, and that the parameter won by
  // precedence.
  context_.routineVariables = nullptr;
  into = check("SELECT A INTO :X FROM R");
  EXPECT_EQ(il2Kind(il2ListItem(il2Slot(into, IL2SelectIntoSlotTargets), 0)), IL2KindSessionVariable);
  // The memory of the entry belongs to the vector, so the array is told to leave its objects alone
  // before it is released.
  qvaSetReleaseObjects(context_.declaredVariables, 0);
  qvaRelease(context_.declaredVariables);
  // context_ outlives this function and must not keep a pointer to the released array.
  context_.declaredVariables = nullptr;
}

}  // namespace
}  // namespace qvquerytest
