/*
 * Checks the productions for data types and names by turning each tree into a compact text and
 * comparing that with a table. typeText prints a type and hands character sets and domains to
 * nameText, which calls itself for the parts of a name. Because empty slots are printed too, a row
 * fixes where each part was put as well as which parts were found. Errors, and for names also
 * whether the whole text was read, are compared beside the tree, since these productions can keep
 * a partial result after an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParserTestSupport.h"
#include "QVParseNames.h"

namespace {

using qvtest::ParserContext;
using qvtest::SE;
using qvtest::SY;

// Names as text: an Identifier is its text, after "[character set]" when it
// has one; a name of parts is "(a, b, c)" with "null" for an empty slot.
std::string nameText(const IL1Atom* node) {
  // The first case ends the recursion. An empty slot has no node, yet il1Kind still answers for
  // it, and without this case the default would go on to ask it for children.
  switch (il1Kind(node)) {
    case IL1KindMark: return "null";
    case QVNODE_IDENTIFIER: {
      const IL1Atom* characterSet = il1Child(node, 1);
      // The character set an identifier was introduced with is itself a name of parts, so _latin1
      // T becomes [(null, null, latin1)]T.
      return (characterSet ? "[" + nameText(characterSet) + "]" : "") + il1NodeText(node);
    }
    case QVNODE_QUALIFIED_LOCAL_TABLE_NAME: return "MODULE." + nameText(il1Child(node, 1));
    // A schema name has two slots only, so it must not fall through to the default, which reads a
    // third.
    case QVNODE_SCHEMA_NAME: return "(" + nameText(il1Child(node, 1)) + ", " + nameText(il1Child(node, 2)) + ")";
    // Whatever kind is left is read as a name of three slots, so a node that is not a name must
    // not be passed in.
    default:
      return "(" + nameText(il1Child(node, 1)) + ", " + nameText(il1Child(node, 2)) + ", " +
             nameText(il1Child(node, 3)) + ")";
  }
}

// A data type as "code p2 p3 p4 p5": a length or precision by its value, a
// parameter as "?", a character-set or domain name by its parts, "-" empty.
std::string typeText(const IL1Atom* node) {
  // A type can be missing altogether after an error, as with INTERVAL FOO. Testing this first
  // keeps a missing type apart from a domain in the tables.
  if (!node) return "null";
  // A word that names no built-in type comes back as a plain name node in place of a type
  // definition.
  if (il1Kind(node) != QVNODE_DATATYPE_DEF) return "domain " + nameText(node);
  // Slot 1 is the type code, and the meaning of the others depends on it: length and character set
  // for CHARACTER, precision and scale for DECIMAL, and leading precision, start field, end field
  // and fractional precision for a day-time INTERVAL. INTERVAL DAY(5) TO SECOND(3) therefore reads
  // 19 5 2 5 3.
  std::string text = std::to_string(il1SlotValue(node, 1));
  for (int slot = 2; slot <= 5; slot++) {
    const IL1Atom* parameter = il1Child(node, slot);
    text += " ";
    if (!parameter) {
      text += "-";
    } else if (il1Kind(parameter) == 3) {
      // Printed unsigned, because BYTE(268435456) stores 268435456 * 8 = 2147483648 bits, which a
      // signed 32-bit number would show as negative.
      text += std::to_string(static_cast<uint32_t>(il1SlotValue(parameter, 2)));
    } else if (il1Kind(parameter) == 9) {
      text += "?";
    } else {
      text += nameText(parameter);
    }
  }
  return text;
}

// Byte counts are stored as bits, so BYTE(4) is 32, BYTE VARYING(3) is 24 and BIT KEY(2) is 16.
// Defaults depend on the type: TIME has 0 fractional digits and TIMESTAMP 6, and NUMERIC is 19
// with scale 0. For character types they depend on the dialect as well, CHARACTER being 1 long in
// one and 255 in the other. The length bound lies between CHAR(2147483646), which passes, and
// CHAR(2147483647), which does not.
TEST(DataTypes, EveryFormWithItsDefaultsAndBounds) {
  struct Case {
    const char* text;
    int32_t dialect;
    const char* type;
    // A refused value can stay in the tree beside its error, as 20 does for NUMERIC(20), whereas
    // 99999999999 leaves 0. With a missing closing parenthesis the type keeps what was read before
    // it. Code that uses the tree therefore has to look at the errors first.
    std::vector<std::string> errors;
  } cases[] = {
      {"CHARACTER", QVDIALECT_OWN, "9 1 - - -", {}},
      {"CHARACTER", QVDIALECT_SYBASE, "9 255 - - -", {}},
      {"CHAR(10)", QVDIALECT_OWN, "9 10 - - -", {}},
      {"NCHAR", QVDIALECT_OWN, "9 1 - - -", {}},
      {"CHARACTER VARYING(20)", QVDIALECT_OWN, "10 20 - - -", {}},
      {"VARCHAR(5)", QVDIALECT_OWN, "10 5 - - -", {}},
      {"VARCHAR", QVDIALECT_SYBASE, "10 255 - - -", {}},
      {"NATIONAL VARCHAR(10)", QVDIALECT_OWN, "10 10 - - -", {}},
      {"NATIONAL CHARACTER VARYING (3)", QVDIALECT_OWN, "10 3 - - -", {}},
      {"NATIONAL INTEGER", QVDIALECT_OWN, "9 1 - - -", {SY(438, "CHARACTER")}},
      {"CHAR(2147483646)", QVDIALECT_OWN, "9 2147483646 - - -", {}},
      {"CHAR(2147483647)", QVDIALECT_OWN, "9 2147483647 - - -", {SE(67, "2147483647")}},
      {"CHAR(99999999999)", QVDIALECT_OWN, "9 0 - - -", {SE(67, "99999999999")}},
      {"CHAR()", QVDIALECT_OWN, "9 0 - - -", {SY(44)}},
      {"CHAR(10", QVDIALECT_OWN, "9 10 - - -", {SY(22)}},
      {"CHAR(3) CHARACTER SET latin1", QVDIALECT_OWN, "9 3 (null, null, latin1) - -", {}},
      {"CHAR CHARACTER SET c.s.latin1", QVDIALECT_OWN, "9 1 (c, s, latin1) - -", {}},
      {"CHAR CHARACTER SET _utf8 latin1", QVDIALECT_OWN, "9 1 (null, null, [(null, null, utf8)]latin1) - -",
       {SY(152)}},
      {"CHAR CHARACTER latin1", QVDIALECT_OWN, "9 1 - - -", {SY(143)}},
      {"BIT", QVDIALECT_OWN, "11 1 - - -", {}},
      {"BIT(12)", QVDIALECT_OWN, "11 12 - - -", {}},
      {"BIT VARYING(5)", QVDIALECT_OWN, "12 5 - - -", {}},
      {"BIT KEY", QVDIALECT_OWN, "11 8 - - -", {}},
      {"BIT KEY(2)", QVDIALECT_OWN, "11 16 - - -", {}},
      {"BYTE", QVDIALECT_OWN, "11 8 - - -", {}},
      {"BYTE(4)", QVDIALECT_OWN, "11 32 - - -", {}},
      {"BYTE VARYING(3)", QVDIALECT_OWN, "12 24 - - -", {}},
      // A byte count is refused where its bits would pass the length bound.
      {"BYTE(268435455)", QVDIALECT_OWN, "11 2147483640 - - -", {}},
      {"BYTE(268435456)", QVDIALECT_OWN, "11 2147483648 - - -", {SE(67, "268435456")}},
      {"NUMERIC", QVDIALECT_OWN, "7 19 0 - -", {}},
      {"NUMERIC(10, 2)", QVDIALECT_OWN, "7 10 2 - -", {}},
      {"NUMERIC(20)", QVDIALECT_OWN, "7 20 0 - -", {SE(67, "20")}},
      {"DECIMAL", QVDIALECT_OWN, "8 - 0 - -", {}},  // the checker chooses
      {"DEC(5)", QVDIALECT_OWN, "8 5 0 - -", {}},
      {"DECIMAL(40)", QVDIALECT_OWN, "8 40 0 - -", {SE(67, "40")}},
      {"DECIMAL(10, 39)", QVDIALECT_OWN, "8 10 39 - -", {SE(67, "39")}},
      {"DECIMAL(10", QVDIALECT_OWN, "8 10 0 - -", {SY(22)}},
      {"FLOAT", QVDIALECT_OWN, "4 19 - - -", {}},
      {"FLOAT(7)", QVDIALECT_OWN, "4 7 - - -", {}},
      {"REAL", QVDIALECT_OWN, "5 - - - -", {}},
      {"DOUBLE PRECISION", QVDIALECT_OWN, "6 - - - -", {}},
      {"DOUBLE", QVDIALECT_OWN, "6 - - - -", {SY(81)}},
      {"BOOLEAN", QVDIALECT_OWN, "1 - - - -", {}},
      {"INT", QVDIALECT_OWN, "2 - - - -", {}},
      {"INTEGER", QVDIALECT_OWN, "2 - - - -", {}},
      {"SMALLINT", QVDIALECT_OWN, "3 - - - -", {}},
      {"CLOB", QVDIALECT_OWN, "20 - - - -", {}},
      {"BLOB", QVDIALECT_OWN, "21 - - - -", {}},
      {"DATE", QVDIALECT_OWN, "13 - - - -", {}},
      {"TIME", QVDIALECT_OWN, "14 0 - - -", {}},
      {"TIME(3)", QVDIALECT_OWN, "14 3 - - -", {}},
      {"TIME(20)", QVDIALECT_OWN, "14 20 - - -", {SE(67, "20")}},
      {"TIME WITH TIME ZONE", QVDIALECT_OWN, "15 0 - - -", {}},
      {"TIMESTAMP", QVDIALECT_OWN, "16 6 - - -", {}},
      {"TIMESTAMP(2) WITH TIME ZONE", QVDIALECT_OWN, "17 2 - - -", {}},
      {"TIME WITH ZONE", QVDIALECT_OWN, "14 0 - - -", {SY(153, "TIME")}},
      {"TIMESTAMP WITH TIME", QVDIALECT_OWN, "16 6 - - -", {SY(82)}},
      {"INTERVAL YEAR TO MONTH", QVDIALECT_OWN, "18 2 0 1 -", {}},
      {"INTERVAL MONTH", QVDIALECT_OWN, "18 2 1 1 -", {}},
      {"INTERVAL DAY(5) TO SECOND(3)", QVDIALECT_OWN, "19 5 2 5 3", {}},
      {"INTERVAL SECOND", QVDIALECT_OWN, "19 2 5 5 6", {}},
      {"INTERVAL HOUR TO MINUTE", QVDIALECT_OWN, "19 2 3 4 0", {}},
      {"INTERVAL DAY TO DAY", QVDIALECT_OWN, "19 2 2 2 0", {}},
      {"INTERVAL FOO", QVDIALECT_OWN, "null", {SY(47)}},
      {"INTERVAL YEAR TO DAY", QVDIALECT_OWN, "null", {SY(45)}},
      {"TINYINT", QVDIALECT_OWN, "22 - - - -", {}},
      {"tiny_int", QVDIALECT_OWN, "22 - - - -", {}},
      {"LongInt", QVDIALECT_OWN, "23 - - - -", {}},
      {"LONG_INT", QVDIALECT_OWN, "23 - - - -", {}},
      {"CIRCA DATE", QVDIALECT_OWN, "24 - - - -", {}},
      {"CIRCA", QVDIALECT_OWN, "24 - - - -", {SY(153, "DATE")}},
      {"ANY TYPE", QVDIALECT_OWN, "25 - - - -", {}},
      {"ANY", QVDIALECT_OWN, "25 - - - -", {SY(153, "TYPE")}},
      // A word the parser does not know is a domain; the caller decides.
      {"MONEY", QVDIALECT_OWN, "domain (null, null, MONEY)", {}},
      {"s.money", QVDIALECT_OWN, "domain (null, s, money)", {}},
      {"KEY", QVDIALECT_OWN, "domain (null, null, KEY)", {}},
      {"123", QVDIALECT_OWN, "null", {SY(103)}},
      {"", QVDIALECT_OWN, "null", {SY(103)}},
  };
  for (const Case& c : cases) {
    // The dialect is given when the context is made, so rows of different dialects cannot share
    // one.
    ParserContext context(c.dialect);
    qvtest::ParseResult result = context.parse(c.text, qvparseDataType);
    EXPECT_EQ(typeText(result.node), c.type) << c.text;
    EXPECT_EQ(result.errors, c.errors) << c.text;
  }
}

// A parameter has no value that could be checked while parsing. Its placeholder therefore carries
// a RangeCheck node, where a written length such as the one in NUMERIC(20) is refused at once.
TEST(DataTypes, LengthsMayBeParametersInsidePrepare) {
  ParserContext context;
  context.get()->dynamicParameters = 1;
  qvtest::ParseResult result = context.parse("NUMERIC(?, ?)", qvparseDataType);
  EXPECT_EQ(typeText(result.node), "7 ? ? - -");
  EXPECT_TRUE(result.errors.empty());
  // Entry 0 of the dump is the type itself; the first placeholder follows one level deeper and its
  // check one level below that.
  EXPECT_EQ(result.dump[1], "   @ [  9, 10] Placeholder: INTEGER, 0x0, @");
  EXPECT_EQ(result.dump[2], "      @ [178, 4] RangeCheck");

  // The switch stays on in the context until it is cleared; without it the question mark gets the
  // same error as a bare one among the literals.
  context.get()->dynamicParameters = 0;
  EXPECT_EQ(context.parse("CHAR(?)", qvparseDataType).errors, std::vector<std::string>{SY(183)});
}

// The last part of a name belongs in the last slot, so the result looks as if each full stop moved
// the parts read so far one slot to the left. S. therefore ends as (null, S, null), with room made
// for a part that did not come. After a third part the slots are full, and C.S.T.U stops there
// with the rest unread and no error.
TEST(Names, PartsFillTheSlotsFromTheRight) {
  struct Case {
    const char* text;
    // The same text can fare differently by production. _latin1 T passes as a qualified name,
    // while qvparseSimpleQualifiedName reports an error and still keeps the character set in the
    // tree. A plain t is a table name but an error as a module name. C may begin a qualified name
    // but not a schema name, where keywords are refused.
    IL1Atom* (*production)(QVExecuteContext*);
    const char* name;
    std::vector<std::string> errors;
    // Kept apart from the errors, as neither follows from the other: C.S.T.U stops early without
    // an error, and S. has an error although its text is used up.
    bool allRead;
  } cases[] = {
      {"T", qvparseQualifiedName, "(null, null, T)", {}, true},
      {"S.T", qvparseQualifiedName, "(null, S, T)", {}, true},
      {"C.S.T", qvparseQualifiedName, "(C, S, T)", {}, true},
      // A full stop after the third part is taken with the name.
      {"C.S.T.", qvparseQualifiedName, "(C, S, T)", {}, true},
      {"C.S.T.U", qvparseQualifiedName, "(C, S, T)", {}, false},
      {"\"select\".DATA", qvparseQualifiedName, "(null, select, DATA)", {}, true},
      {"S.", qvparseQualifiedName, "(null, S, null)", {SY(61)}, true},
      {"_latin1 T", qvparseQualifiedName, "(null, null, [(null, null, latin1)]T)", {}, true},
      {"_latin1 T", qvparseSimpleQualifiedName, "(null, null, [(null, null, latin1)]T)", {SY(152)}, true},
      {"S._latin1 T", qvparseSimpleQualifiedName, "(null, S, [(null, null, latin1)]T)", {SY(152)}, true},
      {"_a._b.x", qvparseCharacterSetName, "(null, a, (null, b, x))", {}, true},
      {"_a.b.x", qvparseCharacterSetName, "(a, b, x)", {}, true},
      // Only plain identifiers follow an introducer: C is a keyword.
      {"_a.b.C", qvparseCharacterSetName, "(a, b, null)", {SY(61)}, false},
      {"_a.KEY", qvparseCharacterSetName, "(null, a, null)", {SY(61)}, false},
      {"MODULE.t", qvparseModuleName, "MODULE.t", {}, true},
      {"MODULE.t", qvparseTableName, "MODULE.t", {}, true},
      {"t", qvparseTableName, "(null, null, t)", {}, true},
      {"MODULE t", qvparseModuleName, "MODULE.null", {SY(186)}, false},
      {"t", qvparseModuleName, "null", {SY(185)}, false},
      {"MODULE.DATA", qvparseModuleName, "MODULE.null", {SY(61)}, false},
      {"S", qvparseSchemaName, "(null, S)", {}, true},
      {"cat.S", qvparseSchemaName, "(cat, S)", {}, true},
      {"C.S", qvparseSchemaName, "(null, null)", {SY(61)}, false},
      {"KEY", qvparseSchemaName, "(null, null)", {SY(61)}, false},
  };
  for (const Case& c : cases) {
    ParserContext context;
    qvtest::ParseResult result = context.parse(c.text, c.production);
    EXPECT_EQ(nameText(result.node), c.name) << c.text;
    EXPECT_EQ(result.errors, c.errors) << c.text;
    EXPECT_EQ(result.allRead, c.allRead) << c.text;
  }
}

// The identifier keeps the spelling of the text, so each word is its own expected value and
// position stays in lower case.
TEST(Names, NonReservedKeywordsServeAsNames) {
  for (const char* word : {"DATA", "DATE", "KEY", "NAME", "VALUE", "ACTION", "SIZE", "TYPE", "position"}) {
    ParserContext context;
    qvtest::ParseResult result = context.parse(word, qvparseIdentifier);
    EXPECT_EQ(nameText(result.node), word);
    EXPECT_TRUE(result.errors.empty()) << word;
  }
  // Reserved words, literals and an empty text give no node and exactly one error, the same for
  // each.
  for (const char* word : {"SELECT", "TABLE", "1", "'x'", ""}) {
    ParserContext context;
    qvtest::ParseResult result = context.parse(word, qvparseIdentifier);
    EXPECT_EQ(result.node, nullptr) << word;
    EXPECT_EQ(result.errors, std::vector<std::string>{SY(61)}) << word;
  }
}

// An empty list reports two errors, one for the missing name and one for the list as a whole; (A,)
// reports only the first, because A is already in the list. Names are compared with their case, so
// (a, A) holds no duplicate while (A, B, A) does.
TEST(Names, ColumnLists) {
  // The second argument chooses between a list in parentheses and a bare one. The lambdas bring
  // the production to the form with a single argument that parse calls.
  auto parenthesised = [](QVExecuteContext* c) { return qvparseColumnNameList(c, 1); };
  auto bare = [](QVExecuteContext* c) { return qvparseColumnNameList(c, 0); };
  struct Case {
    const char* text;
    bool parenthesised;
    std::vector<std::string> names;
    std::vector<std::string> errors;
  } cases[] = {
      {"(A, B, C)", true, {"A", "B", "C"}, {}},
      // A repeated name stays in the list.
      {"(A, B, A)", true, {"A", "B", "A"}, {SE(104, "A")}},
      {"(a, A)", true, {"a", "A"}, {}},
      {"()", true, {}, {SY(61), SE(100, "<column list>")}},
      {"(A, B", true, {"A", "B"}, {SY(22)}},
      {"(A,)", true, {"A"}, {SY(61)}},
      // Without "(" there is no list and no error.
      {"A, B", true, {}, {}},
      {"A, B", false, {"A", "B"}, {}},
      {"", false, {}, {SY(61), SE(100, "<column list>")}},
  };
  for (const Case& c : cases) {
    ParserContext context;
    qvtest::ParseResult result = c.parenthesised ? context.parse(c.text, parenthesised) : context.parse(c.text, bare);
    std::vector<std::string> names;
    // A missing list is a null node and leaves names empty, just as () does; only the errors tell
    // the two apart.
    for (const IL1Atom* cell = result.node; cell; cell = il1ListNext(cell)) names.push_back(nameText(il1ListItem(cell)));
    EXPECT_EQ(names, c.names) << c.text;
    EXPECT_EQ(result.errors, c.errors) << c.text;
  }
}

}  // namespace
