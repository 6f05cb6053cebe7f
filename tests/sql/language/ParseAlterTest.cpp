// ALTER in its forms, GRANT, REVOKE and the row-privilege mask.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParserTestSupport.h"
#include "QVParseAlter.h"
#include "QVParseDrop.h"
#include "QVParseGrant.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVParseTableDefinitions.h"

namespace {

using qvtest::ParserContext;
using qvtest::only;
using qvtest::items;
using qvtest::SE;
using qvtest::SY;

// The parts of a qualified name joined by ".".
std::string dotted(const IL1Atom* name) {
  // Parts that are missing are skipped without leaving a dot, so two parts give "S.T" whichever of
  // the three slots they fill. A null name and a name without parts both give an empty string,
  // which callers compare like any other result.
  std::string out;
  if (!name) return out;
  for (int i = 1; i <= 3; i++) {
    // A missing part reaches il1NodeText as an empty slot, and a null result is what marks it as
    // missing.
    if (const char* part = il1NodeText(il1Child(name, i))) out += (out.empty() ? "" : ".") + std::string(part);
  }
  return out;
}

using qvtest::expectKinds;

// Pairs each text with the kind of its statement node and the errors expected for it. The two are
// independent: SET STRING gives -1 with no error at all, while ADD CONSTRAINT K without a
// constraint still gives kind 143 beside its error. A change in how the parser recovers can
// therefore break a row whose error codes stay the same.
TEST(AlterStatements, KindsAndErrors) {
  // The words after the object's name choose the kind: ALTER TABLE T ADD leads to 146 for a
  // column, 150 for a constraint and 260 for INDEX. A missing keyword is mostly reported and then
  // passed over, so ALTER TABLE NAME T U is still a 152 with one error for TO. Where SY(108)
  // appears it closes the list, after the errors that led to it. One fault can bring several
  // errors: ALTER COLUMN 5 expects six.
  expectKinds({
      {"ALTER DOMAIN D SET DEFAULT 5", 142, {}},
      {"ALTER DOMAIN D SET 5", 142, {SY(177), SY(108)}},
      {"ALTER DOMAIN D ADD CONSTRAINT K CHECK (VALUE > 0)", 143, {}},
      {"ALTER DOMAIN D ADD CONSTRAINT K", 143, {SE(72)}},
      {"ALTER DOMAIN D ADD", 143, {SE(72)}},
      {"ALTER DOMAIN D DROP CONSTRAINT K", 144, {}},
      {"ALTER DOMAIN D DROP DEFAULT", 145, {}},
      {"ALTER DOMAIN D DROP X", -1, {SY(178), SY(108)}},
      {"ALTER DOMAIN D RENAME", -1, {SY(178), SY(108)}},
      {"ALTER GROUP G ADD USER U", 190, {}},
      {"ALTER GROUP G DROP U", 191, {SY(323)}},
      {"ALTER GROUP G SET USER U", -1, {SY(395), SY(108)}},
      {"ALTER INDEX I SET CACHE(1,,3)", 201, {}},
      {"ALTER INDEX I SET CACHE 1", -1, {SY(80), SY(108)}},
      {"ALTER INDEX I SET CACHE(1 2,3)", 201, {SY(159)}},
      {"ALTER INDEX I SET PREPARE TRUE", 202, {}},
      {"ALTER INDEX I SET PREPARE MAYBE", 202, {SY(276), SY(108)}},
      {"ALTER INDEX I PREPARE TRUE", 202, {SY(143)}},
      {"ALTER INDEX I SET NOTHING", -1, {SY(366), SY(108)}},
      {"ALTER INDEX I SET DISK ZONE Z", 301, {}},
      {"ALTER TABLE NAME T TO U", 152, {}},
      {"ALTER TABLE NAME T U", 152, {SY(153, "TO")}},
      {"ALTER TABLE T ADD C INT", 146, {}},
      {"ALTER TABLE T ADD COLUMN C INT NOT NULL", 146, {}},
      {"ALTER TABLE T ADD UNIQUE (C)", 150, {}},
      {"ALTER TABLE T ADD CONSTRAINT K CHECK (C > 0)", 150, {}},
      {"ALTER TABLE T DROP CONSTRAINT K CASCADE", 151, {}},
      {"ALTER TABLE T DROP CONSTRAINT K", 151, {SY(157)}},
      {"ALTER TABLE T DROP ENCRYPTION", 312, {}},
      {"ALTER TABLE T DROP COLUMN C RESTRICT", 147, {}},
      {"ALTER TABLE T DROP C CASCADE", 147, {}},
      {"ALTER TABLE T ALTER COLUMN C DROP DEFAULT", 148, {}},
      {"ALTER TABLE T ALTER C DROP", 148, {SY(177)}},
      {"ALTER TABLE T ALTER C SET DEFAULT 1", 149, {}},
      {"ALTER TABLE T ALTER C SET", 149, {}},
      {"ALTER TABLE T ALTER C RENAME", -1, {SY(179), SY(108)}},
      {"ALTER TABLE MODULE.T ALTER C DROP DEFAULT", 148, {SE(257)}},
      {"ALTER TABLE T SET CHARACTER CACHE(1,2,3)", 279, {}},
      {"ALTER TABLE T SET STRING", -1, {}},
      {"ALTER TABLE T SET CACHE(,,)", 173, {}},
      {"ALTER TABLE T SET PRESERVE FALSE", 174, {}},
      {"ALTER TABLE T SET PREPARE 1", 175, {SY(276), SY(108)}},
      {"ALTER TABLE T SET DEFAULT PRIVILEGES (USER = *) USER U", 193, {}},
      {"ALTER TABLE T SET DEFAULT (USER = *)", 193, {SY(320), SY(108)}},
      {"ALTER TABLE T SET INDEX PRESERVE TIME", 200, {}},
      {"ALTER TABLE T SET INDEX SPACE", 200, {SY(366), SY(108)}},
      {"ALTER TABLE T SET INDEX PRESERVE ROOM", 200, {SY(349), SY(108)}},
      {"ALTER TABLE T SET COLUMN NO MATCH (A, B)", 246, {}},
      {"ALTER TABLE T SET COLUMN (A)", 246, {SY(438, "MATCH"), SY(108)}},
      {"ALTER TABLE T SET ENCRYPTION DES DEFAULT KEY", 313, {}},
      {"ALTER TABLE T SET ENCRYPTION AES KEY 'k'", 313, {SY(438, "DES | XOR")}},
      {"ALTER TABLE T SET ENCRYPTION XOR DEFAULT", 313, {SY(438, "KEY")}},
      {"ALTER TABLE T SET DISK ZONE Z", 300, {}},
      {"ALTER TABLE T SET NOTHING", -1, {SY(179), SY(108)}},
      {"ALTER TABLE T RENAME", -1, {SY(179), SY(108)}},
      {"ALTER TABLE T UPDATE X", -1, {SY(276), SY(179), SY(108)}},
      {"ALTER TABLE T UPDATE SET PRESERVE TRUE", 174, {SY(276)}},
      {"ALTER TABLE T ADD INDEX WITH NAME I (X = 1) ON EXTERNAL C COLLATE K TYPE 'pdf' "
       "STOP WORDS IN S.W.C CACHE(1,2,3) BLOCK SIZE 512",
       260, {}},
      {"ALTER TABLE T ADD INDEX WITH I ON C", 260, {SY(438, "NAME")}},
      {"ALTER TABLE T ADD INDEX I C", 260, {SY(438, "ON")}},
      {"ALTER TABLE T ADD INDEX (X) ON C", 260, {SY(61)}},
      {"ALTER TABLE T ADD INDEX I ON C TYPE IS 'x'", 260, {SY(22)}},
      {"ALTER TABLE T ADD INDEX I ON C STOP IN W.C", 260, {SY(438, "WORDS")}},
      {"ALTER TABLE T ADD INDEX I ON C STOP WORDS 'a', 'b'", 260, {SY(438, "IN")}},
      {"ALTER TABLE T ADD INDEX I ON C BLOCK 5", 260, {SY(438, "SIZE")}},
      {"ALTER TABLE T DROP INDEX WITH NAME I", 261, {}},
      {"ALTER TABLE T UPDATE INDEX I BLOCK SIZE 4 STOP WORDS IN 'a', 'b' CACHE(1,,)", 262, {}},
      {"ALTER TABLE T UPDATE INDEX", 262, {SY(61)}},
      {"ALTER USER U SET PASSWD 'secret'", 207, {}},
      {"ALTER USER U SET PASSWD secret", 207, {SY(111)}},
      {"ALTER USER U PASSWD 'x'", 207, {SY(143)}},
      {"ALTER USER U SET DEFAULT SCHEMA K.S", 32, {}},
      {"ALTER USER U SET DEFAULT GROUP G", 192, {}},
      {"ALTER USER U SET GROUP G", 192, {SY(177)}},
      {"ALTER USER U SET DEFAULT G", 192, {SY(296)}},
      {"ALTER COLUMN NAME T.C TO D", 153, {}},
      {"ALTER COLUMN T.C TO D", 230, {}},
      {"ALTER COLUMN T.C TO VARCHAR(5) COLLATE K", 230, {}},
      {"ALTER COLUMN T.C TO COLLATE K", 230, {}},
      {"ALTER COLUMN C TO INT", 230, {SY(315)}},
      {"ALTER COLUMN T.C VARCHAR(5)", 230, {SY(153, "TO")}},
      {"ALTER COLUMN 5", 153, {SY(316), SY(61), SY(315), SY(153, "TO"), SY(61), SY(108)}},
      {"ALTER DEVICE D", -1, {SY(438, "SET")}},
      {"ALTER VIEW V", -1, {SY(176), SY(108)}},
  });
}

// Looks inside the trees, where the table above sees just the kind of the top node. One context
// parses all the texts, and each tree is read before the next text is parsed, so no check relies
// on a tree outliving the following parse.
TEST(AlterStatements, Trees) {
  ParserContext parser;
  // SET ENCRYPTION: the cipher and the key as given.
  const IL1Atom* node = only(parser.parse("ALTER TABLE T SET ENCRYPTION CCSC KEY 'k'").node);
  EXPECT_EQ(il1SlotValue(node, 2), QVCIPHER_CCSC);
  // The key is kept as a literal node of kind 8, the same kind that the TYPE 'pdf' check below
  // expects.
  EXPECT_EQ(il1Kind(il1Child(node, 3)), 8);
  node = only(parser.parse("ALTER TABLE T SET ENCRYPTION XOR DEFAULT KEY").node);
  EXPECT_EQ(il1SlotValue(node, 2), QVCIPHER_XOR);
  // DEFAULT KEY gives a node of kind 0 with two words, that is, with no slots. Slot 3 is thus not
  // null, and a default key can be told from an absent one.
  EXPECT_EQ(il1Kind(il1Child(node, 3)), 0);
  EXPECT_EQ(il1WordCount(il1Child(node, 3)), 2u);
  node = only(parser.parse("ALTER TABLE T SET ENCRYPTION AES KEY 'k'").node);
  // AES is reported as an error in the table above, yet the node is still built, with
  // QVCIPHER_NONE in the cipher slot. Code that reads the tree after an error has to expect that
  // value.
  EXPECT_EQ(il1SlotValue(node, 2), QVCIPHER_NONE);

  // DEFAULT UNIQUE names the altered table.
  node = only(parser.parse("ALTER TABLE S.T ALTER C SET DEFAULT UNIQUE").node);
  EXPECT_EQ(il1Kind(node), QVNODE_SET_COLUMN_DEFAULT);
  // UNIQUE takes its table from the statement and not from the text after DEFAULT, so the
  // qualified name S.T has to turn up inside the value node as well.
  const IL1Atom* value = il1Child(node, 3);
  EXPECT_EQ(il1Kind(value), QVNODE_SELECT_UNIQUE);
  EXPECT_EQ(dotted(il1Child(value, 1)), "S.T");
  // SET with nothing after it is accepted and leaves the value slot null. The statement is reached
  // here through slot 1 of the result, the place of a list cell's item.
  EXPECT_EQ(il1Child(il1Child(parser.parse("ALTER TABLE T ALTER C SET").node, 1), 3), nullptr);

  // ADD COLUMN keeps the column's constraints beside it.
  node = only(parser.parse("ALTER TABLE T ADD C INT NOT NULL UNIQUE").node);
  EXPECT_STREQ(il1NodeText(il1Child(il1Child(node, 2), 1)), "C");
  // NOT NULL and UNIQUE are two entries of a list in slot 3 of the statement; the column
  // definition in slot 2 does not have to be searched for them.
  EXPECT_EQ(items(il1Child(node, 3)).size(), 2u);

  // ALTER COLUMN: the parts before the column name the table.
  struct Reference {
    const char* text;
    const char* table;
    const char* column;
  } references[] = {
      {"ALTER COLUMN S.T.C TO VARCHAR(10)", "S.T", "C"},
      {"ALTER COLUMN T.C TO INT", "T", "C"},
      {"ALTER COLUMN NAME S.T.C TO D", "S.T", "C"},
      {"ALTER COLUMN C TO INT", "", "C"},
  };
  for (const Reference& r : references) {
    node = only(parser.parse(r.text).node);
    EXPECT_EQ(dotted(il1Child(node, 1)), r.table) << r.text;
    EXPECT_STREQ(il1NodeText(il1Child(node, 2)), r.column) << r.text;
  }
  node = only(parser.parse("ALTER COLUMN S.T.C TO VARCHAR(10)").node);
  EXPECT_EQ(il1Kind(il1Child(node, 3)), QVNODE_DATATYPE_DEF);
  // Nothing follows the type in this text, so slot 4 stays null.
  EXPECT_EQ(il1Child(node, 4), nullptr);

  // ADD INDEX without clauses, and its type forms.
  node = only(parser.parse("ALTER TABLE T ADD INDEX I ON C").node);
  // Slots 5 and 6 hold codes and not nodes, so an omitted clause shows there as a default code
  // instead of null. The loop below leaves these two out for that reason.
  EXPECT_EQ(il1SlotValue(node, 5), QVTEXT_HELD);
  EXPECT_EQ(il1SlotValue(node, 6), QVTEXT_TYPE_VALUE);
  for (int slot : {2, 7, 8, 9, 10, 11, 12}) EXPECT_EQ(il1Child(node, slot), nullptr) << slot;
  EXPECT_STREQ(il1NodeText(il1Child(node, 4)), "C");
  node = only(parser.parse("ALTER TABLE T ADD INDEX I ON C TYPE IN D").node);
  EXPECT_EQ(il1SlotValue(node, 6), QVTEXT_TYPE_IN_COLUMN);
  // The two type forms use different slots: a column named after TYPE IN goes to slot 7, a literal
  // such as 'pdf' to slot 8. Slot 6 says which form was given, so it has to be read first.
  EXPECT_STREQ(il1NodeText(il1Child(node, 7)), "D");
  EXPECT_EQ(il1Child(node, 8), nullptr);
  node = only(parser.parse("ALTER TABLE T ADD INDEX I ON EXTERNAL C TYPE 'pdf' STOP WORDS IN S.W.C").node);
  EXPECT_EQ(il1SlotValue(node, 5), QVTEXT_EXTERNAL);
  EXPECT_EQ(il1Kind(il1Child(node, 8)), 8);
  const IL1Atom* stop = il1Child(node, 9);
  EXPECT_EQ(il1Kind(stop), QVNODE_STOP_WORDS_COLUMN);
  // The reference S.W.C is split as in ALTER COLUMN: the parts before the last one, S.W, name the
  // table that holds the stop words.
  EXPECT_EQ(dotted(il1Child(stop, 1)), "S.W");
  node = only(parser.parse("ALTER TABLE T UPDATE INDEX I STOP WORDS IN 'a', 'b'").node);
  // In the UPDATE form the stop words are in slot 3, not in slot 9 as for ADD INDEX. The literals
  // form a list in slot 1 of the stop word node.
  EXPECT_EQ(items(il1Child(il1Child(node, 3), 1)).size(), 2u);

  // The user comes second in the DEFAULT forms.
  node = only(parser.parse("ALTER USER U SET DEFAULT GROUP G").node);
  // The order in the tree is the reverse of the order in the text. Both slots hold plain names, so
  // a swap would leave the node's kind as it is and show up in these two checks.
  EXPECT_STREQ(il1NodeText(il1Child(node, 1)), "G");
  EXPECT_STREQ(il1NodeText(il1Child(node, 2)), "U");
  node = only(parser.parse("ALTER USER U SET PASSWD 'it''s'").node);
  // A doubled quote inside a literal stands for one quote, and the node holds the text after that
  // replacement.
  EXPECT_STREQ(il1NodeText(il1Child(node, 2)), "it's");
}

TEST(PrivilegeStatements, KindsAndErrors) {
  // Every row keeps its kind, 108 for GRANT and 109 for REVOKE, whatever errors it has. The object
  // decides which privilege fits: a domain or collation wants USAGE and a routine wants EXECUTE,
  // and SE(321) names the expected one. REVOKE must end in CASCADE or RESTRICT and otherwise
  // reports SY(157), as ALTER TABLE DROP CONSTRAINT does. An unknown privilege such as DROP sets
  // off a run of errors, because the words after it no longer fit.
  expectKinds({
      {"GRANT USAGE ON DOMAIN D TO U", 108, {}},
      {"GRANT SELECT ON DOMAIN D TO U", 108, {SE(321, "USAGE")}},
      {"GRANT ALL PRIVILEGES ON COLLATION C TO U", 108, {SE(321, "USAGE")}},
      {"GRANT USAGE ON CHARACTER SET L TO U", 108, {}},
      {"GRANT USAGE ON CHARACTER L TO U", 108, {SY(143)}},
      {"GRANT USAGE ON TRANSLATION T TO PUBLIC", 108, {}},
      {"GRANT EXECUTE ON FUNCTION F () TO U", 108, {}},
      {"GRANT EXECUTE ON PROCEDURE P (INT, CHAR(3)) TO U", 108, {}},
      {"GRANT EXECUTE ON SPECIFIC PROCEDURE S (INT) TO U", 108, {SE(429)}},
      {"GRANT EXECUTE ON SPECIFIC S TO U", 108, {SY(428)}},
      {"GRANT SELECT ON FUNCTION F TO U", 108, {SE(321, "EXECUTE")}},
      {"GRANT EXECUTE ON PROCEDURE P (INT TO U", 108, {SY(22)}},
      {"GRANT ALL ON T TO U", 108, {SY(320)}},
      {"GRANT SELECT, DROP ON T TO U", 108, {SY(155), SY(151), SY(61), SY(153, "TO"), SY(61), SY(108)}},
      {"GRANT TRIGGER, REFERENCES (A), INSERT ON MODULE.T TO U, V", 108, {}},
      {"GRANT SELECT T TO U", 108, {SY(151)}},
      {"GRANT SELECT ON T U", 108, {SY(153, "TO")}},
      {"GRANT SELECT ON T TO PUBLIC, PUBLIC", 108, {SY(322)}},
      {"GRANT SELECT ON T TO U WITH OPTION", 108, {SY(154), SY(108)}},
      {"GRANT SELECT ON T TO U WITH GRANT", 108, {SY(135)}},
      {"REVOKE GRANT OPTION FOR SELECT ON T FROM U CASCADE", 109, {}},
      {"REVOKE GRANT SELECT ON T FROM U CASCADE", 109, {SY(135)}},
      {"REVOKE GRANT OPTION SELECT ON T FROM U CASCADE", 109, {SY(156)}},
      {"REVOKE SELECT ON T FROM U", 109, {SY(157)}},
      {"REVOKE SELECT ON T U RESTRICT", 109, {SY(147)}},
  });
}

TEST(PrivilegeStatements, Trees) {
  ParserContext parser;
  const IL1Atom* node = only(parser.parse("GRANT ALL PRIVILEGES ON T TO PUBLIC").node);
  // ALL PRIVILEGES is stored as a null privilege list, so null here means everything and not
  // nothing.
  EXPECT_EQ(il1Child(node, 1), nullptr);
  EXPECT_EQ(il1SlotValue(node, 2), QVOBJECT_TABLE);
  auto grantees = items(il1Child(node, 4));
  ASSERT_EQ(grantees.size(), 1u);
  // PUBLIC is a list entry whose item is null. The list has length 1, and code that walks grantees
  // has to expect null items.
  EXPECT_EQ(grantees[0], nullptr);

  node = only(parser.parse("GRANT SELECT (A, B), UPDATE ON TABLE T TO U WITH GRANT OPTION").node);
  auto privileges = items(il1Child(node, 1));
  ASSERT_EQ(privileges.size(), 2u);
  EXPECT_EQ(il1SlotValue(privileges[0], 1), QVPRIV_SELECT);
  EXPECT_EQ(items(il1Child(privileges[0], 2)).size(), 2u);
  EXPECT_EQ(il1SlotValue(privileges[1], 1), QVPRIV_UPDATE);
  // A null column list means that the privilege was given without columns; SELECT (A, B) has a
  // list of two.
  EXPECT_EQ(il1Child(privileges[1], 2), nullptr);
  EXPECT_EQ(il1SlotValue(node, 5), 1);

  // Routines: the name or the specific name, and the parameter types.
  node = only(parser.parse("GRANT EXECUTE ON FUNCTION F () TO U").node);
  const IL1Atom* routine = il1Child(node, 3);
  EXPECT_EQ(il1Kind(routine), QVNODE_FUNCTION_REFERENCE);
  EXPECT_EQ(il1SlotValue(node, 2), QVOBJECT_ROUTINE);
  // Empty parentheses leave the parameter slot null, so a null there does not prove that the text
  // had no parentheses.
  EXPECT_EQ(il1Child(routine, 2), nullptr);
  routine = il1Child(only(parser.parse("GRANT EXECUTE ON PROCEDURE P (INT, CHAR) TO U").node), 3);
  EXPECT_EQ(il1Kind(routine), QVNODE_PROCEDURE_REFERENCE);
  EXPECT_EQ(items(il1Child(routine, 2)).size(), 2u);
  routine = il1Child(only(parser.parse("GRANT EXECUTE ON SPECIFIC PROCEDURE S TO U").node), 3);
  // A specific name goes to slot 3 and leaves slot 1 null, so a reader must look at both slots to
  // find the routine's name.
  EXPECT_EQ(il1Child(routine, 1), nullptr);
  EXPECT_EQ(dotted(il1Child(routine, 3)), "S");

  node = only(parser.parse("REVOKE GRANT OPTION FOR USAGE ON DOMAIN D FROM U, PUBLIC RESTRICT").node);
  // REVOKE has its GRANT OPTION FOR flag in slot 1, which moves the rest up by one compared with
  // GRANT: the object type is in slot 3 instead of 2 and the grantees are in 5 instead of 4.
  EXPECT_EQ(il1SlotValue(node, 1), 1);
  EXPECT_EQ(il1SlotValue(node, 3), QVOBJECT_DOMAIN);
  EXPECT_EQ(items(il1Child(node, 5)).size(), 2u);
  EXPECT_EQ(il1SlotValue(node, 6), QVDROP_RESTRICT);
}

// The mask has three bits for each party: SELECT 1, UPDATE 2 and DELETE 4 for USER, the same times
// 8 for GROUP and times 64 for *. The first case is 7 + 8 + 64 = 79, and (*=*) is 7 * 64 = 448. A
// star after the equals sign grants the three rights, and spaces around it make no difference.
// Bits gathered before an error stay set: (GROUP = SELECT + ) gives 8 along with its error.
TEST(PrivilegeStatements, RowPrivilegeMask) {
  struct Case {
    const char* text;
    int32_t mask;
    std::vector<std::string> errors;
  } cases[] = {
      {"(USER = SELECT + UPDATE + DELETE, GROUP = SELECT, * = SELECT)", 79, {}},
      {"(USER =*)", 7, {}},
      {"(*=*)", 448, {}},
      {"(* = *)", 448, {}},
      {"(*=DELETE, GROUP=UPDATE)", 256 + 16, {}},
      {"(GROUP =* , USER = DELETE)", 56 + 4, {}},
      {"()", 0, {}},
      {"USER = SELECT", 0, {SY(80)}},
      {"(USER SELECT)", 0, {SY(174), SY(398)}},
      {"(USER = INSERT)", 0, {SY(398), SY(22)}},
      {"(USER = SELECT", 1, {SY(22)}},
      {"(GROUP = SELECT + )", 8, {SY(398)}},
  };
  for (const Case& c : cases) {
    ParserContext parser;
    // No case expects -1, so a callback that was not run fails the comparison.
    int32_t mask = -1;
    // The callback runs the mask parser directly on the text, which is a fragment and not a
    // statement. It returns null because there is no tree to hand back.
    auto result = parser.parse(c.text, [&mask](QVExecuteContext* context) {
      mask = qvparseRowPrivileges(context);
      return nullptr;
    });
    EXPECT_EQ(mask, c.mask) << c.text;
    EXPECT_EQ(result.errors, c.errors) << c.text;
  }
}

TEST(PrivilegeStatements, SchemaElements) {
  ParserContext parser;
  auto result = parser.parse("CREATE SCHEMA S CREATE TABLE T (A INT) GRANT SELECT ON T TO PUBLIC CREATE VIEW V AS "
                             "SELECT A FROM T");
  EXPECT_TRUE(result.errors.empty());
  auto elements = items(il1Child(only(result.node), 4));
  // The elements follow each other without a separator, so the GRANT has to end after PUBLIC and
  // leave CREATE VIEW to start the next one. Three entries in text order show that it took neither
  // too much nor too little.
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(il1Kind(elements[1]), QVNODE_GRANT);
}

}  // namespace
