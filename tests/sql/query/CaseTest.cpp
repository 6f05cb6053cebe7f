// Simple CASE over real rows: the operand and every WHEN value are brought
// to the operand's type and compared under its collation; a NULL operand
// takes the ELSE.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qvquerytest
