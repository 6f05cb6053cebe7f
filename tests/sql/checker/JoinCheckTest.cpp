// Joins, set operations, VALUES and the common type of two columns.
#include <gtest/gtest.h>

#include "QVCheckOperators.h"
#include "QueryFixture.h"

namespace qvquerytest {
namespace {

using Errors = std::vector<int>;

// The join node of "SELECT * FROM <join>".
IL2Atom* joinOf(IL2Atom* select) {
  IL2Atom* primary = QueryTest::primaryOf(select, 0);
  // A FROM entry that is a join is wrapped in a table reference.
  return il2Kind(primary) == IL2KindTableReference ? il2Slot(primary, IL2TableReferenceSlotPrimary) : primary;
}

std::vector<std::string> tableNames(const IL2Atom* tables, int i) {
  return QueryTest::names(il2Slot(il2ListItem(tables, i), IL2TableSlotColumns));
}

TEST_F(QueryTest, NaturalJoins) {
  // No common name: a cross product without condition.
  IL2Atom* join = joinOf(queryOf(check("SELECT * FROM R NATURAL JOIN Q")));
  EXPECT_EQ(errors(), Errors{});
  ASSERT_EQ(il2Kind(join), IL2KindJoin);
  EXPECT_EQ(il2Slot(join, IL2JoinSlotConditions), nullptr);
  IL2Atom* tables = il2Slot(join, IL2JoinSlotDescriptors);
  ASSERT_EQ(il2ListCount(tables), 2);
  EXPECT_EQ(tableNames(tables, 0), (std::vector<std::string>{"A", "B", "C", "N"}));
  EXPECT_EQ(tableNames(tables, 1), (std::vector<std::string>{"E", "F"}));

  // S2 (B, A, G) shares A and B: merged first, in R's order, then the rest.
  IL2Atom* select = queryOf(check("SELECT * FROM R NATURAL JOIN S2"));
  EXPECT_EQ(errors(), Errors{});
  join = joinOf(select);
  tables = il2Slot(join, IL2JoinSlotDescriptors);
  ASSERT_EQ(il2ListCount(tables), 3);
  EXPECT_EQ(tableNames(tables, 0), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(tableNames(tables, 1), (std::vector<std::string>{"C", "N"}));
  EXPECT_EQ(tableNames(tables, 2), (std::vector<std::string>{"G"}));
  EXPECT_EQ(il2ListCount(il2Slot(join, IL2JoinSlotConditions)), 2);
  EXPECT_EQ(il2SlotInt(join, IL2JoinSlotUsing), 1);
  IL2Atom* merged = il2ListItem(il2Slot(il2ListItem(tables, 0), IL2TableSlotColumns), 0);
  EXPECT_NE(il2Slot(merged, IL2ColumnSlotStandsFor), nullptr);
  EXPECT_NE(il2Slot(merged, IL2ColumnSlotSpare), nullptr);
  // The select list is the join's columns; A names the merged column.
  EXPECT_EQ(names(columnsOf(select)), (std::vector<std::string>{"A", "B", "C", "N", "G"}));
  check("SELECT A, G FROM R NATURAL JOIN S2");
  EXPECT_EQ(errors(), Errors{});
}

TEST_F(QueryTest, JoinsWithUsingAndOn) {
  check("SELECT * FROM R JOIN S USING (B)");
  EXPECT_EQ(errors(), Errors{QVERR_USING_COLUMN});
  EXPECT_EQ(tuples_.at(0), "(215, SE, \"B\")");

  // The parser refuses the repeat; the check pairs A twice all the same.
  IL2Atom* join = joinOf(queryOf(checkRaw("SELECT * FROM R JOIN R2 USING (A, A)")));
  EXPECT_EQ(errors(), Errors{});
  IL2Atom* tables = il2Slot(join, IL2JoinSlotDescriptors);
  EXPECT_EQ(tableNames(tables, 0), (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(il2ListCount(il2Slot(join, IL2JoinSlotConditions)), 2);
  // The sides' own table nodes keep their columns.
  IL2Atom* left = il2Slot(join, IL2JoinSlotLeft);
  EXPECT_EQ(il2ListCount(il2Slot(il2ListItem(il2Slot(left, IL2TableReferenceSlotTables), 0), IL2TableSlotColumns)),
            4);

  // Outer joins keep ON; while preparing it is not checked.
  join = joinOf(queryOf(check("SELECT * FROM R LEFT JOIN S ON R.A = S.A AND S.D > 1")));
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(il2ListCount(il2Slot(join, IL2JoinSlotConditions)), 2);
  EXPECT_EQ(il2SlotInt(join, IL2JoinSlotUsing), 0);
  context_.prepareMode = QVPREPARE_INSIDE;
  join = joinOf(queryOf(check("SELECT * FROM R LEFT JOIN S ON R.A = S.A")));
  context_.prepareMode = 0;
  EXPECT_EQ(il2Kind(join), IL2KindJoin);
  EXPECT_EQ(il2Slot(join, IL2JoinSlotConditions), nullptr);

  // An inner join with ON is a query specification over both tables.
  IL2Atom* inner = queryOf(check("SELECT * FROM R JOIN S ON R.A = S.A"));
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(il2Kind(inner), IL2KindSelect);
  IL2Atom* cross = joinOf(queryOf(check("SELECT * FROM R CROSS JOIN S")));
  EXPECT_EQ(il2Kind(cross), IL2KindCrossJoin);
  EXPECT_EQ(il2ListCount(il2Slot(cross, IL2JoinSlotDescriptors)), 2);
}

// A chain of joins is checked as nested references: too long a chain is
// refused with 487 instead of running the session's stack out.
TEST_F(QueryTest, LongJoinChainsAreBounded) {
  for (int joins : {40, 400}) {
    std::string text = "SELECT * FROM R AS T0";
    for (int i = 1; i <= joins; i++) text += " CROSS JOIN S AS T" + std::to_string(i);
    check(text);
    if (joins < QVCHECK_MAX_QUERY_DEPTH) {
      EXPECT_EQ(errors(), Errors{}) << joins;
    } else {
      ASSERT_FALSE(errors().empty());
      EXPECT_EQ(errors()[0], QVERR_CHECK_TOO_DEEP) << joins;
    }
  }
}

TEST_F(QueryTest, FromKeepsTheReferencesThatCheck) {
  IL2Atom* select = queryOf(check("SELECT * FROM R, NOSUCH"));
  EXPECT_EQ(errors(), Errors{QVERR_UNKNOWN_TABLE});
  IL2Atom* references = il2Slot(fromOf(select), IL2FromClauseSlotReferences);
  ASSERT_EQ(il2ListCount(references), 2);
  EXPECT_NE(il2ListItem(references, 0), nullptr);
  EXPECT_EQ(il2ListItem(references, 1), nullptr);
  EXPECT_EQ(il2ListCount(il2Slot(fromOf(select), IL2FromClauseSlotTables)), 1);
}

TEST_F(QueryTest, SetOperations) {
  const struct {
    const char* text;
    Errors errors;
    const char* tuple;
  } cases[] = {
      {"SELECT A FROM R UNION SELECT A, D FROM S", {QVERR_DEGREES_DIFFER}, nullptr},
      {"SELECT A, B FROM R EXCEPT SELECT A, D FROM S", {}, nullptr},
      {"SELECT E FROM Q UNION CORRESPONDING SELECT A FROM S", {QVERR_CORRESPONDING_NONE},
       "(100, SE, \"UNION|EXCEPT|INTERSECT\")"},
      {"SELECT A, B FROM R INTERSECT CORRESPONDING BY (A) SELECT D, A FROM S", {}, nullptr},
      {"SELECT A, B FROM R UNION CORRESPONDING BY (B) SELECT D, A FROM S", {QVERR_USING_COLUMN}, nullptr},
      {"VALUES (1, 2), (3)", {QVERR_VALUES_DEGREE}, "(211, SE, \"VALUES\")"},
      {"VALUES (1, 'a'), (2, 3)", {QVERR_NOT_COMPARABLE}, nullptr},
  };
  for (const auto& c : cases) {
    check(c.text);
    EXPECT_EQ(errors(), c.errors) << c.text;
    if (c.tuple) {
      EXPECT_EQ(tuples_.at(0), c.tuple) << c.text;
    }
  }
  IL2Atom* unioned = queryOf(check("SELECT A FROM R UNION ALL SELECT D FROM S"));
  ASSERT_EQ(il2Kind(unioned), IL2KindUnion);
  EXPECT_EQ(names(columnsOf(unioned)), std::vector<std::string>{"_A"});
  IL2Atom* values = queryOf(check("VALUES (1, 2), (3, 4), (5)"));
  EXPECT_EQ(errors(), Errors{QVERR_VALUES_DEGREE}) << "once";
  EXPECT_EQ(names(columnsOf(values)), (std::vector<std::string>{"_VALUES001", "_VALUES002"}));
}

TEST_F(QueryTest, CommonTypes) {
  auto numeric = [&](int code, int32_t precision, int32_t scale) {
    return qviswNumericType(&context_, code, precision, scale);
  };
  const struct {
    IL2Atom* a;
    IL2Atom* b;
    int code;
    int32_t precision;  // length for character types
    int32_t scale;
  } cases[] = {
      {numeric(QVTypeNumeric, 10, 2), numeric(QVTypeNumeric, 5, 4), QVTypeNumeric, 12, 4},
      {numeric(QVTypeNumeric, 5, 2), numeric(QVTypeInteger, 31, 0), QVTypeNumeric, 12, 2},
      {numeric(QVTypeDecimal, 5, 2), numeric(QVTypeNumeric, 3, 0), QVTypeDecimal, 5, 2},
      // Past the 19 digits a NUMERIC holds, a DECIMAL.
      {numeric(QVTypeNumeric, 30, 10), numeric(QVTypeLongint, 63, 0), QVTypeDecimal, 30, 10},
      {numeric(QVTypeNumeric, 38, 30), numeric(QVTypeLongint, 63, 0), QVTypeDecimal, 38, 30},
      {numeric(QVTypeNumeric, 12, 3), numeric(QVTypeLongint, 63, 0), QVTypeDecimal, 22, 3},
      {numeric(QVTypeNumeric, 19, 3), numeric(QVTypeInteger, 31, 0), QVTypeNumeric, 19, 3},
      {numeric(QVTypeInteger, 31, 0), numeric(QVTypeSmallint, 15, 0), QVTypeInteger, 31, 0},
      {numeric(QVTypeTinyint, 7, 0), numeric(QVTypeLongint, 63, 0), QVTypeLongint, 63, 0},
      {textType(QVTypeCharacter, 3), textType(QVTypeVarchar, 5), QVTypeVarchar, 5, 0},
  };
  for (const auto& c : cases) {
    for (bool swapped : {false, true}) {
      IL2Atom* type = swapped ? qviswCommonType(&context_, c.b, c.a) : qviswCommonType(&context_, c.a, c.b);
      const std::string what = std::to_string(il2TypeCode(c.a)) + "/" + std::to_string(il2TypeCode(c.b)) +
                               (swapped ? " swapped" : "");
      EXPECT_EQ(il2TypeCode(type), c.code) << what;
      EXPECT_EQ(il2SlotInt(type, IL2TypeSlotPrecision), c.precision) << what;
      if (c.code != QVTypeVarchar) {
        EXPECT_EQ(il2SlotInt(type, IL2TypeSlotScale), c.scale) << what;
      }
    }
  }
  // VALUES and UNION columns take them: 12345678.12 and 100000 both fit.
  IL2Atom* values = queryOf(check("SELECT N FROM R UNION SELECT A FROM S"));
  IL2Atom* type = il2Slot(il2ListItem(columnsOf(values), 0), IL2ColumnSlotType);
  EXPECT_EQ(il2SlotInt(type, IL2TypeSlotPrecision), 12);
  EXPECT_EQ(il2SlotInt(type, IL2TypeSlotScale), 2);
}

}  // namespace
}  // namespace qvquerytest
