/*
 * Checks how INSERT, UPDATE, DELETE and SELECT texts are read, in two steps. One table compares
 * each text's statement kind and full error list, and a second test opens the resulting trees and
 * checks what sits at each position, including the values that stand for an omitted clause. A last
 * test confines DEFAULT as a value to the rows of an INSERT. The texts go through the whole
 * parser, and the tests look only at the errors and the node it returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParserTestSupport.h"
#include "QVParseStatements.h"

namespace {

using qvtest::ParserContext;
using qvtest::only;
using qvtest::SE;
using qvtest::SY;

// The one statement of a request.
int count(const IL1Atom* list) {
  // Counts cells by following the next links, so a null list counts as 0. The items are not looked
  // at.
  int n = 0;
  for (; list; list = il1ListNext(list)) n++;
  return n;
}

// The clause that ends a statement can change its kind: WHERE CURRENT turns UPDATE from 137 into
// 138 and DELETE from 140 into 141, even when OF is missing. Format names are matched with their
// case, so 'sybase' reports SE(391) but still gives an INSERT of kind 183.
TEST(DataStatements, KindsAndErrors) {
  struct Case {
    const char* text;
    int kind;  // -1: no statement
    std::vector<std::string> errors;
  } cases[] = {
      {"INSERT INTO T FROM 'Sybase' INPUT ('a.txt', 'b.txt') COMMIT 100", 183, {}},
      {"INSERT INTO T FROM 'sybase' INPUT ('a.txt')", 183, {SE(391, "sybase")}},
      {"INSERT INTO T FROM x INPUT ('a.txt')", 183, {SY(111)}},
      {"INSERT INTO T FROM 'Access' ('a.txt')", 183, {SY(438, "INPUT"), SY(108)}},
      {"INSERT INTO T FROM 'Access' INPUT 'a.txt'", 183, {SY(80), SY(108)}},
      {"INSERT INTO T FROM 'Access' INPUT ('a.txt', 3)", 183, {SY(111)}},
      {"INSERT INTO T FROM 'Access' INPUT ('a.txt') COMMIT x", 183, {SY(44)}},
      {"INSERT INTO SCHEMA S FROM 'Quernvale' INPUT ('s.exp')", 183, {}},
      {"INSERT INTO T INPUT (COLUMNS = 3)", 252, {}},
      {"INSERT INTO T FROM INPUT (COLUMNS = 3) PROGRESS 10", 252, {}},
      {"INSERT INTO T FROM INPUT (SIDE = BOTH, COUNT = 2, CHECK = 1, UNIQUE = 0)", 252, {}},
      {"INSERT INTO T INPUT (= 1)", 252, {SY(61)}},
      {"INSERT INTO T INPUT (A 1)", 252, {SY(174)}},
      {"INSERT INTO T (A, B) SELECT A, B FROM U", 136, {}},
      {"INSERT INTO T VALUES (1, DEFAULT)", 136, {}},
      {"INSERT INTO T DEFAULT VALUES", 136, {}},
      {"INSERT INTO T DEFAULT", 136, {SY(105)}},
      {"INSERT T DEFAULT VALUES", 136, {SY(107)}},
      {"UPDATE T SET A = NULL, A = 1", 137, {SE(104, "A")}},
      {"UPDATE T SET A = 1 WHERE CURRENT OF C", 138, {}},
      {"UPDATE T SET A = 1 WHERE CURRENT C", 138, {SY(175)}},
      {"UPDATE T SET A = 1, B = B + 1 WHERE A > 2", 137, {}},
      {"UPDATE T A = 1", 137, {SY(143)}},
      {"UPDATE T SET = 1", 137, {SY(61), SE(100, "UPDATE")}},
      {"UPDATE T SET GROUP G WHERE A = 1", 195, {}},
      {"UPDATE T SET USER U", 196, {}},
      {"UPDATE BLACK CACHE", 276, {SY(438, "AND")}},
      {"UPDATE BLACK AND WHITE CACHE", 276, {}},
      {"UPDATE BLACK AND CACHE", 276, {SY(438, "WHITE")}},
      {"DELETE FROM T", 140, {}},
      {"DELETE FROM T WHERE A = 1", 140, {}},
      {"DELETE FROM T WHERE CURRENT OF C", 141, {}},
      {"DELETE T", 140, {SY(147)}},
      {"SELECT A FROM T UNION SELECT A FROM U ORDER BY A + 1", 164, {SY(191)}},
      {"SELECT A FROM T UNION SELECT A FROM U ORDER BY 1", 164, {}},
      {"SELECT A FROM T ORDER BY A + 1 DESC", 164, {}},
      {"SELECT A FROM T ORDER A", 164, {SY(187), SY(108)}},
      {"SELECT A INTO :X FROM T", 231, {}},
      {"SELECT A INTO :X FROM T ORDER BY A", 231, {SY(108)}},
      {"SELECT UNIQUE FROM T", 96, {}},
      {"SELECT PRIMARY KEY FROM T", 187, {}},
  };
  for (const Case& c : cases) {
    ParserContext parser;
    auto result = parser.parse(c.text);
    EXPECT_EQ(result.errors, c.errors) << c.text;
    const IL1Atom* statement = only(result.node);
    // Each row here expects a statement. The -1 only keeps a null from reaching il1Kind, so a lost
    // statement fails its row instead of crashing the run.
    EXPECT_EQ(statement ? il1Kind(statement) : -1, c.kind) << c.text;
  }
}

TEST(DataStatements, Slots) {
  ParserContext parser;
  // Two files, format code 1, commit interval 100.
  const IL1Atom* files = only(parser.parse("INSERT INTO T FROM 'Sybase' INPUT ('a.txt', 'b.txt') COMMIT 100").node);
  // Slot 3 is the format and slot 5 the commit interval. A format name that is refused leaves 0,
  // and a missing COMMIT leaves -1.
  EXPECT_EQ(il1SlotValue(files, 3), QVFORMAT_SYBASE);
  EXPECT_EQ(count(il1Child(files, 4)), 2);
  // The first cell must hold the first file name, so the list keeps the written order.
  EXPECT_STREQ(il1NodeText(il1ListItem(il1Child(files, 4))), "a.txt");
  EXPECT_EQ(il1SlotValue(files, 5), 100);
  EXPECT_EQ(il1SlotValue(only(parser.parse("INSERT INTO T FROM 'sybase' INPUT ('a')").node), 3), 0);
  EXPECT_EQ(il1SlotValue(only(parser.parse("INSERT INTO T FROM 'Butler' INPUT ('a')").node), 5), -1);
  EXPECT_EQ(il1Kind(il1Child(only(parser.parse("INSERT INTO SCHEMA CAT.S FROM 'Quernvale' INPUT ('a')").node), 1)), 85);

  // COLUMNS is always a list; PROGRESS is COMMIT.
  const IL1Atom* input = only(parser.parse("INSERT INTO T INPUT (COLUMNS = 3) PROGRESS 10").node);
  const IL1Atom* option = il1ListItem(il1Child(input, 2));
  EXPECT_STREQ(il1NodeText(il1Child(option, 1)), "COLUMNS");
  // An option is a pair, name in child 1 and value in child 2. The single number 3 is still
  // wrapped in a list of one cell, so readers can walk COLUMNS the same way for one number or
  // several.
  EXPECT_EQ(il1Kind(il1Child(option, 2)), 179);
  EXPECT_EQ(count(il1Child(option, 2)), 1);
  EXPECT_EQ(il1SlotValue(input, 3), 10);
  // Without PROGRESS or COMMIT the interval is -1, as in the file form, though it sits in slot 3
  // here and in slot 5 there.
  EXPECT_EQ(il1SlotValue(only(parser.parse("INSERT INTO T INPUT (A = 1)").node), 3), -1);
  // Words become character literals; keyword option names keep their text.
  const IL1Atom* words = il1Child(only(parser.parse("INSERT INTO T INPUT (COUNT = LEADING)").node), 2);
  EXPECT_STREQ(il1NodeText(il1Child(il1ListItem(words), 1)), "COUNT");
  EXPECT_EQ(il1Kind(il1Child(il1ListItem(words), 2)), 8);
  EXPECT_STREQ(il1NodeText(il1Child(il1Child(il1ListItem(words), 2), 2)), "LEADING");

  const IL1Atom* insert = only(parser.parse("INSERT INTO T (A, B) SELECT A, B FROM U").node);
  // Child 2 is the column list and child 3 the source of the rows. DEFAULT VALUES leaves both
  // null.
  EXPECT_EQ(count(il1Child(insert, 2)), 2);
  EXPECT_NE(il1Child(insert, 3), nullptr);
  const IL1Atom* defaults = only(parser.parse("INSERT INTO T DEFAULT VALUES").node);
  EXPECT_EQ(il1Child(defaults, 2), nullptr);
  EXPECT_EQ(il1Child(defaults, 3), nullptr);

  // An assigned NULL is a kind 0 node of type -1.
  const IL1Atom* update = only(parser.parse("UPDATE T SET A = NULL WHERE B = 1").node);
  // From the update to its assignment list, to the first assignment, to that assignment's value.
  const IL1Atom* assigned = il1Child(il1ListItem(il1Child(update, 2)), 2);
  EXPECT_EQ(il1Kind(assigned), 0);
  EXPECT_EQ(il1SlotValue(assigned, 1), -1);
  EXPECT_NE(il1Child(update, 3), nullptr);
  // The position that holds the condition of a searched UPDATE holds the cursor name for WHERE
  // CURRENT OF, so the kind must be checked first. DELETE has no assignment list, and its cursor
  // name is one position earlier, in child 2.
  EXPECT_STREQ(il1NodeText(il1Child(only(parser.parse("UPDATE T SET A = 1 WHERE CURRENT OF C").node), 3)), "C");
  EXPECT_STREQ(il1NodeText(il1Child(only(parser.parse("DELETE FROM T WHERE CURRENT OF C").node), 2)), "C");
  EXPECT_STREQ(il1NodeText(il1Child(only(parser.parse("UPDATE T SET GROUP G").node), 3)), "G");
}

// DEFAULT stands as a value only in the rows of an INSERT.
TEST(DataStatements, DefaultOnlyInInsertRows) {
  ParserContext parser;
  EXPECT_TRUE(parser.parse("INSERT INTO T VALUES (DEFAULT, 1)").errors.empty());
  // Asserts only that some error is reported, so the message may change without breaking the test.
  EXPECT_FALSE(parser.parse("UPDATE T SET A = DEFAULT").errors.empty());
}

}  // namespace
