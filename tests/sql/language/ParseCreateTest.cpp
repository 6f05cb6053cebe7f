// CREATE TABLE and its elements, DECLARE LOCAL TEMPORARY TABLE, CREATE
// INDEX and CREATE VIEW.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParserTestSupport.h"
#include "QVParseCreate.h"
#include "QVParseExpressions.h"
#include "QVParseStatements.h"
#include "QVParseTableDefinitions.h"

namespace {

using qvtest::ParserContext;
using qvtest::only;
using qvtest::items;
using qvtest::SE;
using qvtest::SY;

// Each row parses one text and pins two things: the kind of the statement that comes back and the
// exact list of errors. Nearly every malformed text still yields a statement, so a row with errors
// also states what survives them: CREATE LOCAL TABLE T (A INT) reports SY(83) for the absent
// TEMPORARY and is still read as kind 90. A change to error recovery therefore shows up here even
// when valid SQL is read as before.
TEST(CreateStatements, KindsAndErrors) {
  // A missing word and a stray one leave different trails. In A INT PRIMARY) the closing
  // parenthesis comes next and SY(92) stands alone, while in A INT NOT 5) the 5 is left over
  // inside the element list, so SY(91) is followed by SY(22) and SY(108). A new row must list such
  // follow-up errors too, because the comparison is exact.
  struct Case {
    const char* text;
    int kind;  // -1: no statement
    // Messages in the order they are reported. An empty list demands a parse without errors, and a
    // missing, extra or reordered message fails the row.
    std::vector<std::string> errors;
  } cases[] = {
      {"CREATE TABLE T (A INT)", 91, {}},
      {"CREATE GLOBAL TEMPORARY TABLE T (A INT)", 89, {}},
      {"CREATE LOCAL TEMPORARY TABLE T (A INT) ON COMMIT PRESERVE ROWS", 90, {}},
      {"CREATE LOCAL TABLE T (A INT)", 90, {SY(83)}},
      {"CREATE TABLE T (A INT) ON COMMIT PRESERVE ROWS", 91, {SE(102)}},
      {"CREATE GLOBAL TEMPORARY TABLE T (A INT) ON COMMIT KEEP ROWS", 89, {SY(87), SY(88), SY(108)}},
      {"CREATE GLOBAL TEMPORARY TABLE T (A INT) ON DELETE ROWS", 89, {SY(86), SY(108)}},
      {"CREATE TABLE T (PRIMARY KEY (A))", 91, {SE(100, "CREATE TABLE")}},
      {"CREATE TABLE T (A INT, A CHAR)", 91, {SE(89, "A")}},
      {"CREATE TABLE T (A INT, 5)", 91, {SY(144), SY(22), SY(108)}},
      {"CREATE TABLE T (A INT PRIMARY KEY, PRIMARY KEY (A))", 91, {SE(109)}},
      {"CREATE TABLE T (A INT NOT 5)", 91, {SY(91), SY(22), SY(108)}},
      {"CREATE TABLE T (A INT PRIMARY)", 91, {SY(92)}},
      {"CREATE TABLE T (A INT CONSTRAINT C)", 91, {SY(90)}},
      {"CREATE TABLE T (A INT, FOREIGN (A) REFERENCES U)", 91, {SY(98)}},
      {"CREATE TABLE T (A INT, UNIQUE)", 91, {SY(101)}},
      {"CREATE TABLE T (A INT, CONSTRAINT C INDEX (A))", 91, {SY(99), SY(22), SY(108)}},
      {"CREATE TABLE T (A INT REFERENCES U MATCH SOME)", 91, {SY(93), SY(22), SY(108)}},
      {"CREATE TABLE T (A INT REFERENCES U ON DELETE CASCADE ON DELETE SET NULL)", 91, {SY(94), SY(22), SY(108)}},
      {"CREATE TABLE T (A INT REFERENCES U ON UPDATE NO CASCADE)", 91, {SY(95), SY(22), SY(108)}},
      {"CREATE TABLE T (A INT REFERENCES U ON UPDATE SET ZERO)", 91, {SY(96), SY(22), SY(108)}},
      {"CREATE TABLE T (A INT REFERENCES U ON UPDATE RESTRICT)", 91, {SY(97), SY(22), SY(108)}},
      {"CREATE TABLE T (A INT UNIQUE INITIALLY LATER)", 91, {SE(74), SY(22), SY(108)}},
      {"CREATE TABLE T (A INT UNIQUE NOT LATER)", 91, {SE(75), SY(22), SY(108)}},
      {"CREATE TABLE T (A INT UNIQUE INITIALLY DEFERRED INITIALLY IMMEDIATE)", 91, {SE(76)}},
      {"CREATE TABLE T (A INT UNIQUE DEFERRABLE NOT DEFERRABLE)", 91, {SE(77)}},
      {"CREATE TABLE T (A INT UNIQUE INITIALLY DEFERRED NOT DEFERRABLE)", 91, {SE(78)}},
      {"CREATE TABLE T (A INT DEFAULT - X)", 91, {SE(71), SY(22), SY(108)}},
      {"CREATE TABLE T (A INT UNIQUE CACHE(1 2 3))", 91, {SY(159), SY(159)}},
      {"CREATE TABLE T (A INT UNIQUE CACHE 1)", 91, {SY(80), SY(22), SY(108)}},
      {"CREATE TABLE T (A INT CHECK A > 1)", 91, {SY(80), SY(22), SY(108)}},
      {"CREATE TABLE T (A INT, CHECK (A > 1), UNIQUE (A) CACHE(1,2,3))", 91, {}},
      {"CREATE TABLE T (A INT INDEX, B INT) ", 91, {}},
      {"CREATE T (A INT)", -1, {SY(251), SY(108)}},
      {"CREATE FUNCTION F", 218, {SY(80), SY(438, "BEGIN")}},
      {"CREATE SCHEMA", 98, {SE(148)}},
      {"CREATE SCHEMA AUTHORIZATION U", 98, {}},
      {"CREATE SCHEMA S DEFAULT CHARACTER SET L CREATE TABLE T (A INT) CREATE VIEW V AS SELECT A FROM T; COMMIT",
       98, {}},
      {"CREATE SCHEMA S CREATE TRANSLATE T FOR A TO B FROM IDENTITY CREATE TRANSLATION U FOR A TO B FROM IDENTITY",
       98, {}},
      {"CREATE SCHEMA S CREATE USER U", 98, {SY(149), SY(108)}},
      {"CREATE SCHEMA S DEFAULT SET L", 98, {SY(438, "CHARACTER")}},
      {"CREATE DOMAIN D AS INT DEFAULT 0 CHECK (VALUE > 0) CONSTRAINT C CHECK (VALUE < 9) COLLATE X", 88,
       {SE(193, "COLLATE")}},
      {"CREATE DOMAIN D CHAR(3) COLLATE X", 88, {}},
      {"CREATE DOMAIN D AS E", 88, {SY(103)}},
      {"CREATE DOMAIN D AS INT CONSTRAINT C", 88, {SE(72)}},
      {"CREATE ASSERTION A CHECK (1 < 2)", 86, {}},
      {"CREATE ASSERTION A CHECK (1 + 2)", 86, {SE(73)}},
      {"CREATE ASSERTION A (1 < 2)", 86, {SY(72), SY(108)}},
      {"CREATE COLLATION C FOR S.L FROM EXTERNAL ('a.col') PAD SPACE", 100, {}},
      {"CREATE COLLATION C FOR L FROM EXTERNAL (a)", 100, {SY(196), SY(108)}},
      {"CREATE COLLATION C FOR L FROM DEFAULT NO", 100, {SY(197)}},
      {"CREATE COLLATION C FOR L FROM DEFAULT PAD", 100, {SY(349)}},
      {"CREATE COLLATION C L FROM DEFAULT", 100, {SY(156)}},
      {"CREATE COLLATION C FOR L DEFAULT", 100, {SY(147)}},
      {"CREATE TRANSLATION T FOR A B FROM IDENTITY", 101, {SY(153, "TO")}},
      {"CREATE TRANSLATION T FOR A TO B FROM EXTERNAL ('t')", 101, {}},
      {"CREATE USER U DEFAULT SCHEMA S", 102, {}},
      {"CREATE USER 'u' DEFAULT S", 102, {SY(296)}},
      {"CREATE GROUP G", 188, {}},
      {"CREATE TRANSACTION LOG", 270, {}},
      {"CREATE PSEUDO (T, STOPWORDS) TABLE P (A INT)", 288, {}},
      {"CREATE PSEUDO TABLE P (A INT)", 288, {}},
      {"CREATE PSEUDO (T) TABLE P (A INT)", 288, {SY(159)}},
      {"CREATE PSEUDO (T,) TABLE P (A INT)", 288, {SY(438, "SPELLING | INDEXWORDS | STOPWORDS")}},
      {"DECLARE LOCAL TEMPORARY TABLE MODULE.T (A INT)", 92, {}},
      {"DECLARE LOCAL TABLE MODULE.T (A INT)", 92, {SY(83)}},
      {"CREATE UNIQUE INDEX I ON T (A)", 150, {}},
      {"CREATE UNIQUE I ON T (A)", 150, {SY(438, "INDEX")}},
      {"CREATE INDEX ON T (A) CACHE(10,,)", 95, {}},
      {"CREATE INDEX I FOR T (A)", 95, {}},
      {"CREATE INDEX I T (A)", 95, {SY(151)}},
      {"CREATE INDEX I ON T", 95, {SE(100, "CREATE INDEX")}},
      {"CREATE UNIQUE INDEX I ON T", 150, {SE(100, "CREATE UNIQUE INDEX")}},
      {"CREATE VIEW V AS SELECT A FROM T WITH CHECK OPTION", 97, {}},
      {"CREATE VIEW V (X) AS SELECT A FROM T WITH LOCAL CHECK OPTION", 97, {}},
      {"CREATE VIEW V SELECT A FROM T", 97, {SY(134)}},
      {"CREATE VIEW V AS SELECT A FROM T WITH OPTION", 97, {SY(72), SY(108)}},
      {"CREATE VIEW V AS SELECT A FROM T WITH CHECK", 97, {SY(135)}},
  };
  for (const Case& c : cases) {
    // A new context for each row, so no row depends on what an earlier, possibly failed, parse
    // left behind.
    ParserContext parser;
    auto result = parser.parse(c.text);
    // EXPECT lets the remaining rows run after a mismatch, and the streamed text tells which row
    // failed.
    EXPECT_EQ(result.errors, c.errors) << c.text;
    const IL1Atom* statement = only(result.node);
    // A null statement is mapped to -1 before il1Kind can see it. CREATE T (A INT) is the row that
    // needs this: nothing after CREATE selects a statement.
    EXPECT_EQ(statement ? il1Kind(statement) : -1, c.kind) << c.text;
  }
}

// NOT NULL is not a flag on the column. It becomes an entry in the table's constraint list: a
// constraint node whose child 4 is a check, whose child 2 in turn is the condition on column C.
// The test walks that chain from the table down, so code that looks for nullability has to follow
// the same path.
TEST(CreateStatements, NotNullIsACheckOverIs) {
  ParserContext parser;
  auto result = parser.parse("CREATE TABLE T (C INT NOT NULL)");
  // Stops here on errors, since the lines below walk into the tree without checking for null.
  ASSERT_TRUE(result.errors.empty());
  const IL1Atom* table = only(result.node);
  // Child 2 of a table holds its columns and child 3 its constraints. The one element written, C
  // INT NOT NULL, puts one entry into each list.
  EXPECT_EQ(items(il1Child(table, 2)).size(), 1u);
  auto constraints = items(il1Child(table, 3));
  // Has to be an ASSERT: on an empty list constraints[0] would read past the end of the vector.
  ASSERT_EQ(constraints.size(), 1u);
  const IL1Atom* constraint = constraints[0];
  EXPECT_EQ(il1Kind(constraint), QVNODE_CONSTRAINT);
  // Slots 2 and 3 are the initially deferred and deferrable flags, in that order, as in
  // Characteristics. A constraint written without either word has both at 0.
  EXPECT_EQ(il1SlotValue(constraint, 2), 0);
  EXPECT_EQ(il1SlotValue(constraint, 3), 0);
  const IL1Atom* check = il1Child(constraint, 4);
  EXPECT_EQ(il1Kind(check), QVNODE_CHECK);
  // The check keeps the column name in child 1 beside the condition in child 2. The same name
  // turns up again inside the condition, as child 2 of its single operand.
  EXPECT_STREQ(il1NodeText(il1Child(check, 1)), "C");
  const IL1Atom* is = il1Child(check, 2);
  EXPECT_EQ(il1Kind(is), 55);
  EXPECT_EQ(il1SlotValue(is, 1), 1);
  EXPECT_EQ(il1SlotValue(is, 2), 5);
  auto operands = items(il1Child(is, 3));
  ASSERT_EQ(operands.size(), 1u);
  EXPECT_EQ(il1Kind(operands[0]), 170);
  EXPECT_STREQ(il1NodeText(il1Child(operands[0], 2)), "C");
  // Slot 4 records ON COMMIT. A plain table without the clause has -1, which differs from the 0
  // that a temporary table gets without it.
  EXPECT_EQ(il1SlotValue(table, 4), -1);
}

// Follows the deferral words into the two flags. INITIALLY DEFERRED alone gives {1, 1}, so it
// makes the constraint deferrable as well, while DEFERRABLE alone gives {0, 1}. Rows that go on
// with NOT NULL check that the NOT is looked at together with the word after it: in NOT DEFERRABLE
// NOT NULL the first NOT belongs to the UNIQUE and the second opens a constraint of its own.
TEST(CreateStatements, Characteristics) {
  struct Case {
    const char* text;
    std::vector<std::pair<int, int>> constraints;  // (initially deferred, deferrable) each
  } cases[] = {
      {"CREATE TABLE T (A INT UNIQUE NOT DEFERRABLE NOT NULL)", {{0, 0}, {0, 0}}},
      {"CREATE TABLE T (A INT UNIQUE INITIALLY DEFERRED)", {{1, 1}}},
      {"CREATE TABLE T (A INT UNIQUE)", {{0, 0}}},
      {"CREATE TABLE T (A INT UNIQUE DEFERRABLE)", {{0, 1}}},
      {"CREATE TABLE T (A INT UNIQUE DEFERRABLE INITIALLY IMMEDIATE NOT NULL)", {{0, 1}, {0, 0}}},
      {"CREATE TABLE T (A INT PRIMARY KEY, PRIMARY KEY (A))", {{0, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    ParserContext parser;
    // Errors are not compared here. The row with two primary keys reports SE(109) in
    // KindsAndErrors, yet both constraints stay in the tree, hence its two pairs.
    const IL1Atom* table = only(parser.parse(c.text).node);
    std::vector<std::pair<int, int>> got;
    for (const IL1Atom* k : items(il1Child(table, 3))) got.emplace_back(il1SlotValue(k, 2), il1SlotValue(k, 3));
    EXPECT_EQ(got, c.constraints) << c.text;
  }
  ParserContext parser;
  // The flags of both constraints are {0, 0} for this text, so the pairs above cannot show their
  // order. The kinds can: the UNIQUE comes first and the check made from NOT NULL second, as
  // written.
  auto kinds = items(il1Child(only(parser.parse("CREATE TABLE T (A INT UNIQUE NOT DEFERRABLE NOT NULL)").node), 3));
  EXPECT_EQ(il1Kind(il1Child(kinds[0], 4)), QVNODE_UNIQUE);
  EXPECT_EQ(il1Kind(il1Child(kinds[1], 4)), QVNODE_CHECK);
}

// A column's default is its child 3. Null there means that no default was kept, either because
// none was written or because the value was refused.
TEST(CreateStatements, Defaults) {
  // Sybase: pseudo columns are dropped, DEFAULT may follow the constraints.
  {
    ParserContext parser(QVDIALECT_SYBASE);
    // Two columns are written and one is kept: _VERSION leaves no entry in the column list under
    // this dialect.
    auto columns = items(il1Child(only(parser.parse("CREATE TABLE T (A INT, _VERSION INT)").node), 2));
    ASSERT_EQ(columns.size(), 1u);
    EXPECT_STREQ(il1NodeText(il1Child(columns[0], 1)), "A");
    // Both orders must give the same tree: the literal in the column's child 3 and one constraint
    // in the table's list.
    for (const char* text : {"CREATE TABLE T (A INT NOT NULL DEFAULT 5)", "CREATE TABLE T (A INT DEFAULT 5 NOT NULL)"}) {
      auto result = parser.parse(text);
      EXPECT_TRUE(result.errors.empty()) << text;
      const IL1Atom* column = only(il1Child(only(result.node), 2));
      const IL1Atom* value = il1Child(column, 3);
      EXPECT_EQ(il1Kind(value), 4) << text;
      EXPECT_EQ(items(il1Child(only(result.node), 3)).size(), 1u) << text;
    }
  }
  ParserContext parser;
  // Wraps one column definition in a CREATE TABLE, parses it and returns the column's default
  // node. Errors are dropped, so a refused default shows only as null.
  auto defaultOf = [&parser](const char* column) {
    std::string text = std::string("CREATE TABLE T (") + column + ")";
    return il1Child(only(il1Child(only(parser.parse(text).node), 2)), 3);
  };
  // The sign is kept as a negate node over the literal 5 and not folded into it. Only a number may
  // follow it here: DEFAULT - X gives null, and KindsAndErrors has the SE(71) that goes with it.
  const IL1Atom* negated = defaultOf("A INT DEFAULT -5");
  EXPECT_EQ(il1Kind(negated), QVNODE_NEGATE);
  EXPECT_EQ(il1Kind(il1Child(negated, 2)), 4);
  EXPECT_EQ(defaultOf("A INT DEFAULT - X"), nullptr);
  const IL1Atom* uid = defaultOf("A CHAR(20) DEFAULT NEW_UID");
  EXPECT_EQ(il1Kind(uid), QVNODE_NEW_UID);
  EXPECT_EQ(il1SlotValue(uid, 1), 12);
  // Child 2 is filled in although no argument was written, and it has the same kind as the one
  // read from NEW_UID(16) below. Readers of the node need no special case for the short form.
  EXPECT_EQ(il1Kind(il1Child(uid, 2)), 4);
  const IL1Atom* uid16 = defaultOf("A CHAR(20) DEFAULT NEW_UID(16)");
  EXPECT_EQ(il1Kind(il1Child(uid16, 2)), 4);
  // DEFAULT NULL is a real node of kind 0, which keeps it apart from a column without a default,
  // where the child is a null pointer.
  EXPECT_EQ(il1Kind(defaultOf("A INT DEFAULT NULL")), 0);
  const IL1Atom* unique = defaultOf("A INT DEFAULT UNIQUE");
  EXPECT_EQ(il1Kind(unique), QVNODE_SELECT_UNIQUE);
  EXPECT_EQ(il1Kind(il1Child(unique, 1)), 84);
  EXPECT_NE(defaultOf("A TIMESTAMP DEFAULT CURRENT_TIMESTAMP"), nullptr);
  // A cast is accepted over a literal but not over a column: CAST(X AS INT) comes back as null in
  // the next line.
  EXPECT_NE(defaultOf("A INT DEFAULT CAST('1' AS INT)"), nullptr);
  EXPECT_EQ(defaultOf("A INT DEFAULT CAST(X AS INT)"), nullptr);
  EXPECT_NE(defaultOf("A DECIMAL DEFAULT 1.5"), nullptr);
}

TEST(CreateStatements, CacheAndTableShapes) {
  ParserContext parser;
  // CACHE(,,) names three positions and fills none. Each must read -1, so an omitted number stays
  // distinct from a written 0.
  const IL1Atom* key = only(il1Child(only(parser.parse("CREATE TABLE T (A INT UNIQUE CACHE(,,))").node), 3));
  const IL1Atom* cache = il1Child(key, 5);
  EXPECT_EQ(il1Kind(cache), QVNODE_INDEX_CACHE);
  for (int i = 2; i <= 4; i++) EXPECT_EQ(il1SlotValue(cache, i), -1);

  const IL1Atom* pseudo = only(parser.parse("CREATE PSEUDO (T, STOPWORDS) TABLE P (A INT)").node);
  EXPECT_EQ(il1Kind(il1Child(pseudo, 5)), QVNODE_PSEUDO);
  // Child 5 of a pseudo table is the parenthesised pair, with the word after the comma in slot 2.
  // Without the parentheses the child is null, and that is no error.
  EXPECT_EQ(il1SlotValue(il1Child(pseudo, 5), 2), QVPSEUDO_STOPWORDS);
  EXPECT_EQ(il1SlotValue(pseudo, 4), 0);
  EXPECT_EQ(il1Child(only(parser.parse("CREATE PSEUDO TABLE P (A INT)").node), 5), nullptr);

  // The clause is stored even on a plain table, where KindsAndErrors expects SE(102) for it.
  // PRESERVE ROWS reads 1, and a temporary table with no clause reads 0.
  EXPECT_EQ(il1SlotValue(only(parser.parse("CREATE TABLE T (A INT) ON COMMIT PRESERVE ROWS").node), 4), 1);
  EXPECT_EQ(il1SlotValue(only(parser.parse("CREATE GLOBAL TEMPORARY TABLE T (A INT)").node), 4), 0);
  const IL1Atom* declared = only(parser.parse("DECLARE LOCAL TEMPORARY TABLE MODULE.T (A INT)").node);
  EXPECT_EQ(il1Kind(il1Child(declared, 1)), 83);
  EXPECT_EQ(il1SlotValue(declared, 4), 0);
  // Position 5 depends on the statement: here it is a plain value, while on CREATE PSEUDO the same
  // position is a child node. Check the kind before reading it.
  EXPECT_EQ(il1SlotValue(declared, 5), 1);

  const IL1Atom* references = il1Child(
      only(il1Child(only(parser.parse("CREATE TABLE T (A INT, FOREIGN KEY (A) REFERENCES U (B) MATCH FULL "
                                       "ON UPDATE SET NULL ON DELETE CASCADE)")
                             .node),
                    3)),
      4);
  EXPECT_EQ(il1Kind(references), QVNODE_REFERENCES);
  EXPECT_EQ(il1SlotValue(references, 4), QVMATCH_FULL);
  // The delete action sits in slot 5 and the update action in slot 6, whatever their order in the
  // text. The text writes ON UPDATE first to prove it.
  EXPECT_EQ(il1SlotValue(references, 5), QVACTION_CASCADE);
  EXPECT_EQ(il1SlotValue(references, 6), QVACTION_SET_NULL);
}

TEST(CreateStatements, IndexesAndViews) {
  ParserContext parser;
  const IL1Atom* unique = only(parser.parse("CREATE UNIQUE INDEX I ON T (A)").node);
  // CREATE UNIQUE INDEX is stored as a constraint: its name is child 1, the UNIQUE itself child 4
  // and the cache child 5, which is null without a CACHE clause. A plain CREATE INDEX has no such
  // wrapper and keeps its cache numbers in slots 4 to 6 of the statement.
  const IL1Atom* constraint = il1Child(unique, 2);
  EXPECT_EQ(il1Kind(constraint), QVNODE_CONSTRAINT);
  EXPECT_EQ(il1Kind(il1Child(constraint, 1)), 84);
  EXPECT_EQ(il1Kind(il1Child(constraint, 4)), QVNODE_UNIQUE);
  EXPECT_EQ(il1Child(constraint, 5), nullptr);

  const IL1Atom* index = only(parser.parse("CREATE INDEX ON T (A) CACHE(10,,)").node);
  // The index name may be left out, and child 1 is then null. CACHE(10,,) gives 10, -1 and -1.
  EXPECT_EQ(il1Child(index, 1), nullptr);
  EXPECT_EQ(il1SlotValue(index, 4), 10);
  EXPECT_EQ(il1SlotValue(index, 5), -1);
  EXPECT_EQ(il1SlotValue(index, 6), -1);
  EXPECT_EQ(il1SlotValue(only(parser.parse("CREATE INDEX I ON T (A)").node), 4), -1);

  // WITH CHECK OPTION alone means the same as CASCADED, value 1. LOCAL is 2, and -1 marks a view
  // without the clause.
  EXPECT_EQ(il1SlotValue(only(parser.parse("CREATE VIEW V AS SELECT A FROM T WITH CHECK OPTION").node), 4), 1);
  EXPECT_EQ(il1SlotValue(only(parser.parse("CREATE VIEW V AS SELECT A FROM T WITH CASCADED CHECK OPTION").node), 4), 1);
  EXPECT_EQ(il1SlotValue(only(parser.parse("CREATE VIEW V AS SELECT A FROM T WITH LOCAL CHECK OPTION").node), 4), 2);
  EXPECT_EQ(il1SlotValue(only(parser.parse("CREATE VIEW V AS SELECT A FROM T").node), 4), -1);

  const IL1Atom* schema = only(parser.parse("CREATE SCHEMA AUTHORIZATION U").node);
  // No schema name is written, so the user name after AUTHORIZATION fills the name node.
  EXPECT_STREQ(il1NodeText(il1Child(il1Child(schema, 1), 2)), "U");
  // The statements inside CREATE SCHEMA follow each other without a separator; the second CREATE
  // opens a new entry in child 4.
  EXPECT_EQ(items(il1Child(only(parser.parse("CREATE SCHEMA S CREATE TABLE T (A INT) CREATE ASSERTION A CHECK (1 < 2)")
                                    .node),
                           4))
                .size(),
            2u);
}

}  // namespace
