/*
 * Checks the SQL text written for query expressions whose trees are built by hand, without the
 * parser. A TextContext supplies the execute context and small node builders, the raw il1Make
 * calls fill in the shapes those builders do not cover, and t.query turns a finished tree into
 * text for comparison. Subtrees such as a table list or a join condition are shared between
 * several trees, so the expected texts hold only while writing leaves nodes unchanged. The last
 * checks call the INTO writer directly and read what has gathered in the context.
 */
#include <gtest/gtest.h>

#include <string>

#include "TextgenTestSupport.h"

namespace {

using qvtest::TextContext;

// The optional clauses of a query sit in numbered child slots that t.select leaves to the caller:
// 5 is GROUP BY, 6 HAVING, 7 INTO, 8 LIMIT and 9 START WITH with CONNECT BY. A wrong slot number
// here would put a clause under another keyword or lose it.
TEST(QueryText, Specifications) {
  TextContext t;
  QVExecuteContext* c = t.get();
  IL1Atom* a = t.col("a");
  IL1Atom* b = t.col("b");
  IL1Atom* tables = t.list({t.from("t")});

  // The trailing 167 is what makes this query DISTINCT; the calls that omit it expect a plain
  // SELECT.
  IL1Atom* grouped = t.select(t.list({t.item(a), t.item(b)}), tables,
                              t.op(48, t.list({a}), t.list({t.integer(1)})), 167);
  il1SetChild(grouped, 5, t.list({a, b}));
  il1SetChild(grouped, 6, t.op(48, t.list({il1Make1(c, 66, -1)}), t.list({t.integer(1)})));

  IL1Atom* into = t.select(t.list({t.item(a)}), tables);
  // INTO targets are written as host variables, so the bare name x comes out as :"x".
  il1SetChild(into, 7, t.list({il1Make2(c, 224, 0, t.id("x")), il1Make2(c, 224, 0, t.id("y"))}));

  // The alias belongs to the select item, outside the collation, which gives "a" COLLATE "c" AS
  // "y" in that order.
  IL1Atom* collated = t.select(
      t.list({t.item(il1Make3(c, 28, -1, a, t.table("c")), "y"), il1Make1(c, 168, t.table("t"))}), tables);

  // The row limits are part of the query: TOP n and LIMIT n give (0, n).
  IL1Atom* limited = t.select(nullptr, tables);
  // The offset is a number built from text and the count an integer node, and both must print as
  // plain digits: LIMIT 0,10.
  il1SetChild(limited, 8, t.list({t.number("0"), t.integer(10)}));
  IL1Atom* limitedPair = t.select(nullptr, tables);
  il1SetChild(limitedPair, 8, t.list({t.integer(5), t.integer(10)}));

  IL1Atom* hierarchy = t.select(nullptr, tables);
  // The first condition is START WITH and the second CONNECT BY. PRIOR wraps only the column, not
  // the comparison, hence PRIOR "a"="b".
  il1SetChild(hierarchy, 9, il1Make2(c, 322, t.op(51, t.list({a}), t.list({t.integer(1)})),
                                     t.op(51, t.list({il1Make2(c, 321, -1, a)}), t.list({b}))));

  struct Case {
    IL1Atom* node;
    const char* text;
  } cases[] = {
      {t.select(nullptr, tables), "SELECT * FROM \"t\""},
      {t.select(nullptr, t.list({t.from("a"), t.from("b")})), "SELECT * FROM \"a\",\"b\""},
      {grouped,
       "SELECT DISTINCT \"a\", \"b\" FROM \"t\" WHERE \"a\">1 GROUP BY \"a\",\"b\" HAVING COUNT(*)>1"},
      {into, "SELECT \"a\" INTO :\"x\", :\"y\" FROM \"t\""},
      {t.select(t.list({t.item(a, "al\"ias")}), tables), "SELECT \"a\" AS \"al\"\"ias\" FROM \"t\""},
      {collated, "SELECT \"a\" COLLATE \"c\" AS \"y\", \"t\".* FROM \"t\""},
      {t.select(t.list({t.item(t.select(t.list({t.item(a)}), tables))}), tables),
       "SELECT ((SELECT \"a\" FROM \"t\")) FROM \"t\""},
      {limited, "SELECT * FROM \"t\" LIMIT 0,10"},
      {limitedPair, "SELECT * FROM \"t\" LIMIT 5,10"},
      {hierarchy, "SELECT * FROM \"t\" START WITH \"a\"=1 CONNECT BY PRIOR \"a\"=\"b\""},
      {nullptr, "<table expr>"},
  };
  // The null node in the last case must yield the placeholder <table expr> instead of being
  // followed.
  for (const Case& k : cases) EXPECT_EQ(t.query(k.node), k.text);
}

TEST(QueryText, SetOperationsJoinsAndTables) {
  TextContext t;
  QVExecuteContext* c = t.get();
  IL1Atom* q1 = t.select(nullptr, t.list({t.from("a")}));
  IL1Atom* q2 = t.select(nullptr, t.list({t.from("b")}));
  IL1Atom* on = t.op(51, t.list({t.col("x")}), t.list({t.col("y")}));
  IL1Atom* ref = t.from("a");
  IL1Atom* refB = t.from("b");
  IL1Atom* refC = t.from("c");
  // The number after the left operand picks the join word: the cases below show 0 as INNER, 1 as
  // LEFT, 3 as FULL and 4 as UNION. The last two slots hold the ON condition and the USING list.
  IL1Atom* left = il1Make6(c, 158, 60, ref, 1, refB, on, nullptr);
  // A join used as the right operand is wrapped in a 163 table reference and must come out in
  // parentheses, or the text would group the joins differently.
  IL1Atom* nested = il1Make6(c, 158, 60, ref, 0, il1Make3(c, 163, il1Make6(c, 158, 60, refB, 0, refC, on, nullptr),
                                                             nullptr, nullptr),
                             on, nullptr);
  IL1Atom* innerForm = t.select(nullptr, t.list({ref, refB}), on);
  // Changing the first slot to 60 turns a SELECT with two tables and a condition into a join: the
  // same tree is then written as "a" INNER JOIN "b" ON instead of SELECT * FROM with WHERE.
  il1SetFirstSlot(innerForm, 60);
  IL1Atom* innerNested = t.select(nullptr, t.list({ref, il1Make3(c, 163, innerForm, nullptr, nullptr)}), on);
  il1SetFirstSlot(innerNested, 60);
  IL1Atom* derived = il1Make3(c, 163, q1, t.id("x"), t.list({t.id("c1"), t.id("c2")}));
  IL1Atom* named = il1Make3(c, 163, t.table("t"), t.id("x"), nullptr);
  IL1Atom* module = il1Make1(c, 83, t.id("m"));
  // In the sample node 1 gives ROWS and 0 gives BLOCKS.
  IL1Atom* sampled = il1Make4(c, 163, t.table("t"), nullptr, nullptr, il1Make2(c, 310, 1, t.integer(100)));
  IL1Atom* sampledBlocks = il1Make4(c, 163, t.table("t"), t.id("s"), nullptr, il1Make2(c, 310, 0, t.integer(3)));
  IL1Atom* rows = il1Make2(c, 155, 61, t.list({t.list({t.integer(1), t.integer(2)}), t.list({t.integer(3), t.integer(4)})}));
  // Rows of one value lose their parentheses, so (1),(2) is written VALUES 1, 2, while the
  // two-column rows above keep theirs.
  IL1Atom* singles = il1Make2(c, 155, 61, t.list({t.list({t.integer(1)}), t.list({t.integer(2)})}));
  struct Case {
    IL1Atom* node;
    const char* text;
  } cases[] = {
      {il1Make5(c, 160, 61, q1, 0, nullptr, q2), "(SELECT * FROM \"a\")UNION(SELECT * FROM \"b\")"},
      {il1Make5(c, 160, 61, q1, 1, nullptr, q2), "(SELECT * FROM \"a\")UNION ALL (SELECT * FROM \"b\")"},
      {il1Make5(c, 161, 61, q1, 0, il1Make1(c, 177, t.list({t.id("a"), t.id("b")})), q2),
       "(SELECT * FROM \"a\")EXCEPT CORRESPONDING BY (\"a\",\"b\")(SELECT * FROM \"b\")"},
      {il1Make5(c, 162, 61, q1, 0, il1Make1(c, 177, nullptr), q2),
       "(SELECT * FROM \"a\")INTERSECT CORRESPONDING (SELECT * FROM \"b\")"},
      {t.select(nullptr, t.list({il1Make3(c, 163, left, nullptr, nullptr)})),
       "SELECT * FROM \"a\" LEFT JOIN \"b\" ON \"x\"=\"y\""},
      {il1Make4(c, 159, 60, ref, 0, refB), "\"a\" NATURAL INNER JOIN \"b\""},
      {il1Make4(c, 159, 60, ref, 3, refB), "\"a\" NATURAL FULL JOIN \"b\""},
      {il1Make3(c, 157, 60, ref, refB), "\"a\" CROSS JOIN \"b\""},
      {il1Make6(c, 158, 60, ref, 4, refB, nullptr, t.list({t.id("k")})), "\"a\" UNION JOIN \"b\" USING (\"k\")"},
      {nested, "\"a\" INNER JOIN (\"b\" INNER JOIN \"c\" ON \"x\"=\"y\") ON \"x\"=\"y\""},
      {innerForm, "\"a\" INNER JOIN \"b\" ON \"x\"=\"y\""},
      // A join on the right of the SELECT form keeps its parentheses.
      {innerNested, "\"a\" INNER JOIN (\"a\" INNER JOIN \"b\" ON \"x\"=\"y\") ON \"x\"=\"y\""},
      {t.select(nullptr, t.list({derived})), "SELECT * FROM (SELECT * FROM \"a\") AS \"x\"(\"c1\",\"c2\")"},
      {t.select(nullptr, t.list({named})), "SELECT * FROM \"t\" AS \"x\""},
      {t.select(nullptr, t.list({il1Make3(c, 163, module, nullptr, nullptr)})), "SELECT * FROM MODULE.\"m\""},
      {il1Make3(c, 157, 60, il1Make3(c, 163, module, nullptr, nullptr), refB), "MODULE.\"m\" CROSS JOIN \"b\""},
      {t.select(nullptr, t.list({il1Make3(c, 163, module, t.id("x"), nullptr)})),
       "SELECT * FROM MODULE.\"m\" AS \"x\""},
      {t.select(nullptr, t.list({sampled})), "SELECT * FROM \"t\" SAMPLE ROWS 100"},
      {t.select(nullptr, t.list({sampledBlocks})), "SELECT * FROM \"t\" AS \"s\" SAMPLE BLOCKS 3"},
      {rows, "VALUES(1,2),(3,4)"},
      {singles, "VALUES 1, 2"},
      {il1Make3(c, 163, t.table("t"), nullptr, nullptr), "\"t\""},
  };
  for (const Case& k : cases) EXPECT_EQ(t.query(k.node), k.text);

  // Clears the text left by the queries above, since the INTO writer adds to what the context
  // already holds.
  qvgsqlReset(c);
  qvgsqlIntoList(c, t.list({il1Make2(c, 224, 0, t.id("a")), il1Make2(c, 224, 0, t.id("b"))}));
  // A null list must add nothing, so the text still ends after the first call's two targets.
  qvgsqlIntoList(c, nullptr);
  EXPECT_EQ(t.text(), " INTO :\"a\", :\"b\"");
}

}  // namespace
