// DROP, WRITE, EXTRACT and the storage-administration statements: the
// statement each text reads as, the errors it reports, and the slots that
// carry what was read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParserTestSupport.h"
#include "QVParseDrop.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVParseStorageStatements.h"
#include "QVTokenParser.h"

namespace {

using qvtest::ParserContext;
using qvtest::only;
using qvtest::SE;
using qvtest::SY;

using qvtest::expectKinds;

// The word after DROP picks the statement, but only when it is unquoted: VARIABLES is kind 315,
// while "VARIABLES" and "BUSY" are ordinary names and give 216. The rows also fix where CASCADE or
// RESTRICT is required. TABLE, GROUP and FUNCTION without it report SY(157) and still give their
// statement, while DEVICE and DISK ZONE accept its absence.
TEST(DropStatements, KindsAndErrors) {
  expectKinds({
      {"DROP TABLE t CASCADE", 117, {}},
      {"DROP TABLE t", 117, {SY(157)}},
      {"DROP VIEW a.b RESTRICT", 120, {}},
      {"DROP DOMAIN d CASCADE", 114, {}},
      {"DROP SCHEMA cat.s RESTRICT", 116, {}},
      {"DROP USER u CASCADE", 119, {}},
      {"DROP GROUP g RESTRICT", 189, {}},
      {"DROP GROUP g", 189, {SY(157)}},
      {"DROP ASSERTION a", 110, {}},
      {"DROP COLLATION s.c", 113, {}},
      {"DROP TRANSLATION t", 118, {}},
      {"DROP INDEX i", 115, {}},
      {"DROP CHARACTER SET s.l", 112, {}},
      {"DROP CHARACTER c", 112, {SY(143)}},
      {"DROP CONNECTION 3", 278, {}},
      {"DROP BUSY ACTION FOR 1 = 1", 277, {}},
      {"DROP BUSY FOR 1 = 1", -1, {SY(438, "ACTION"), SY(108)}},
      {"DROP BUSY ACTION 1", -1, {SY(438, "FOR"), SY(108)}},
      {"DROP VARIABLES", 315, {}},
      {"DROP TRANSACTION LOG", 271, {}},
      {"DROP TRANSACTION", 271, {SY(438, "LOG")}},
      {"DROP TRIGGER s.t", 329, {}},
      {"DROP c1", 216, {}},
      {"DROP \"VARIABLES\"", 216, {}},
      {"DROP \"BUSY\"", 216, {}},
      {"DROP 7", 244, {}},
      {"DROP DEVICE d", 293, {}},
      {"DROP PARTITION p CASCADE", 296, {}},
      {"DROP DISK ZONE z RESTRICT", 304, {}},
      {"DROP DISK x", 304, {SY(438, "ZONE"), SY(108)}},
      {"DROP SELECT", -1, {SY(158), SY(108)}},
      {"DROP FUNCTION f", 228, {SY(157)}},
      {"DROP SPECIFIC PROCEDURE s.p CASCADE", 229, {}},
      {"DROP", -1, {SY(158)}},
  });
}

// Slot 2 is QVDROP_NONE whenever the behaviour word is absent, both where that is an error (TABLE)
// and where it is allowed (DEVICE). A number too large for the slot is held at the top of the
// range: 99999999999 becomes 2147483647, the largest int32_t, and does not wrap.
TEST(DropStatements, Slots) {
  struct Case {
    const char* text;
    int slot;
    int32_t value;
  } cases[] = {
      {"DROP TABLE t", 2, QVDROP_NONE},
      {"DROP TABLE t RESTRICT", 2, QVDROP_RESTRICT},
      {"DROP VIEW t CASCADE", 2, QVDROP_CASCADE},
      {"DROP DEVICE d", 2, QVDROP_NONE},
      {"DROP DEVICE d RESTRICT", 2, QVDROP_RESTRICT},
      {"DROP DISK ZONE z", 2, QVDROP_NONE},
      {"DROP 7", 1, 7},
      {"DROP 99999999999", 1, 2147483647},
  };
  for (const Case& c : cases) {
    ParserContext parser;
    const IL1Atom* statement = only(parser.parse(c.text).node);
    EXPECT_EQ(il1SlotValue(statement, c.slot), c.value) << c.text;
  }
  ParserContext parser;
  // With ZONE missing the statement is still built but has no name, so code that reads child 1
  // must expect null.
  EXPECT_EQ(il1Child(only(parser.parse("DROP DISK x").node), 1), nullptr);
  EXPECT_STREQ(il1NodeText(il1Child(only(parser.parse("DROP DISK ZONE z").node), 1)), "z");
  // The quotes only mark the word as a name; they are not part of the stored text.
  EXPECT_STREQ(il1NodeText(il1Child(only(parser.parse("DROP \"VARIABLES\"").node), 1)), "VARIABLES");
  const IL1Atom* schema = il1Child(only(parser.parse("DROP SCHEMA cat.s CASCADE").node), 1);
  EXPECT_EQ(il1Kind(schema), QVNODE_SCHEMA_NAME);
  // The schema name node keeps the catalog in child 1, apart from the schema's own name.
  EXPECT_STREQ(il1NodeText(il1Child(schema, 1)), "cat");
}

// What stands in the parentheses decides between two forms of WRITE ALL: quoted file names give
// kind 211, and COLUMNS = 3 gives 253. A format of 0 appears when no TO is written and also when
// the name is refused, as for 'oracle' in lower case, so only the error list tells those two
// apart.
TEST(WriteStatements, KindsErrorsAndSlots) {
  struct Case {
    const char* text;
    int kind;
    std::vector<std::string> errors;
    // Position of the format in the statement, which differs by kind: 3 for WRITE TABLE and 2 for
    // WRITE USER.
    int formatSlot;  // 0: none
    int32_t format;
  } cases[] = {
      {"WRITE TABLE t OUTPUT('a.sql')", 184, {}, 3, 0},
      {"WRITE TABLE SELECT * FROM t TO 'Oracle' OUTPUT('a.sql')", 184, {}, 3, 2},
      {"WRITE TABLE t TO 'oracle' OUTPUT('a.sql')", 184, {SE(391, "oracle")}, 3, 0},
      {"WRITE TABLE t TO Oracle OUTPUT('a.sql')", 184, {SY(111), SY(388), SY(108)}, 3, 0},
      {"WRITE TABLE t (a, b) TO 'Quernvale' OUTPUT('a', 'b')", 184, {}, 3, 0},
      {"WRITE TABLE t", 184, {SY(388)}, 3, 0},
      {"WRITE TABLE t OUTPUT 'a'", 184, {SY(80), SY(108)}, 3, 0},
      {"WRITE TABLE t OUTPUT('a' 'b')", 184, {}, 3, 0},  // adjacent literals are one
      {"WRITE TABLE t OUTPUT('a', b)", 184, {SY(111), SY(22), SY(108)}, 3, 0},
      {"WRITE TABLE t OUTPUT('a'", 184, {SY(22)}, 3, 0},
      {"WRITE USER * TO 'Sybase' OUTPUT('u.sql')", 185, {}, 2, 1},
      {"WRITE USER a, b OUTPUT('u.sql')", 185, {}, 2, 0},
      {"WRITE ALL OUTPUT('a', 'b')", 211, {}, 0, 0},
      {"WRITE ALL OUTPUT(COLUMNS = 3)", 253, {}, 0, 0},
      {"WRITE ALL", 211, {SY(388)}, 0, 0},
      {"WRITE BACKUP", 182, {}, 0, 0},
      {"WRITE BACKUP TO '/b' COMPRESSED", 182, {}, 0, 0},
      {"WRITE DATA", 182, {}, 0, 0},
      {"WRITE", 182, {SY(153, "DATA")}, 0, 0},
  };
  for (const Case& c : cases) {
    ParserContext parser;
    auto result = parser.parse(c.text);
    EXPECT_EQ(result.errors, c.errors) << c.text;
    const IL1Atom* statement = only(result.node);
    // An ASSERT, because the slot read below has its meaning only for the expected kind. A failure
    // here ends the whole test, later rows included.
    ASSERT_EQ(il1Kind(statement), c.kind) << c.text;
    if (c.formatSlot) {
      EXPECT_EQ(il1SlotValue(statement, c.formatSlot), c.format) << c.text;
    }
  }
  ParserContext parser;
  // TABLE t is the query itself.
  const IL1Atom* table = only(parser.parse("WRITE TABLE t OUTPUT('a.sql')").node);
  // A bare table name and a SELECT both arrive as a query in child 1, so the writer of the output
  // has one case to handle.
  EXPECT_EQ(il1Kind(il1Child(table, 1)), 166);
  const IL1Atom* outputs = il1Child(table, 4);
  ASSERT_EQ(il1ListLength(outputs), 1u);
  EXPECT_STREQ(il1NodeText(il1ListItem(outputs)), "a.sql");
  // The asterisk is stored as a null user list, not as a node.
  EXPECT_EQ(il1Child(only(parser.parse("WRITE USER * TO 'Sybase' OUTPUT('u.sql')").node), 1), nullptr);
  const IL1Atom* backup = only(parser.parse("WRITE BACKUP TO '/b' COMPRESSED").node);
  // Slot 1 is 0 for BACKUP and for DATA alike. What differs between the two texts is the path in
  // child 2 and slot 3, which is 1 when COMPRESSED is written.
  EXPECT_EQ(il1SlotValue(backup, 1), 0);
  EXPECT_NE(il1Child(backup, 2), nullptr);
  EXPECT_EQ(il1SlotValue(backup, 3), 1);
  const IL1Atom* data = only(parser.parse("WRITE DATA").node);
  EXPECT_EQ(il1SlotValue(data, 1), 0);
  EXPECT_EQ(il1Child(data, 2), nullptr);
  EXPECT_EQ(il1SlotValue(data, 3), 0);
}

// Several texts share one statement: DESCRIBE TABLE reads as EXTRACT TABLE, and EXTRACT SCHEMA may
// stop right after the word, with or without a semicolon. Something that is there but is no name,
// like the 5, is an error, and the statement is kept.
TEST(ExtractStatements, KindsErrorsAndSlots) {
  expectKinds({
      {"EXTRACT SCHEMA CURRENT_SCHEMA", 203, {}},
      {"EXTRACT SCHEMA cat.s", 203, {}},
      {"EXTRACT SCHEMA", 203, {}},
      {"EXTRACT SCHEMA;", 203, {}},
      {"EXTRACT SCHEMA 5", 203, {SY(61), SY(108)}},
      {"EXTRACT LOCKING ALL", 281, {}},
      {"EXTRACT TABLE T WITH SIZE", 204, {}},
      {"DESCRIBE TABLE T WITH SIZE", 204, {}},
      {"EXTRACT TABLE T WITH", 204, {SY(438, "SIZE")}},
      {"EXTRACT VIEW V", 205, {}},
      {"EXTRACT COLLATION ALL", 248, {}},
      {"EXTRACT DOMAIN D", 249, {}},
      {"EXTRACT TRANSACTION", 256, {}},
      {"EXTRACT CONNECTION", 256, {}},
      {"EXTRACT TRANSACTION LOGS 3", 273, {}},
      {"EXTRACT TRANSLATION T", 250, {}},
      {"EXTRACT USAGE", 206, {}},
      {"EXTRACT FUNCTION F ()", 238, {}},
      {"EXTRACT FUNCTION F (INT, CHAR(3))", 238, {}},
      {"EXTRACT FUNCTION F (INT", 238, {SY(22)}},
      {"EXTRACT SPECIFIC PROCEDURE S", 239, {}},
      {"EXTRACT SPECIFIC TABLE S", 239, {SY(428), SY(108)}},
      {"EXTRACT DATABASE", 257, {}},
      {"EXTRACT TRIGGER s.t", 331, {}},
      {"EXTRACT INDEX I", -1, {SY(296), SY(108)}},
  });
  ParserContext parser;
  // CURRENT_SCHEMA and no name at all give the same tree, a null child 1, so later code cannot
  // tell which was written.
  EXPECT_EQ(il1Child(only(parser.parse("EXTRACT SCHEMA CURRENT_SCHEMA").node), 1), nullptr);
  EXPECT_EQ(il1Child(only(parser.parse("EXTRACT SCHEMA").node), 1), nullptr);
  EXPECT_EQ(il1Kind(il1Child(only(parser.parse("EXTRACT SCHEMA S").node), 1)), QVNODE_SCHEMA_NAME);
  EXPECT_EQ(il1SlotValue(only(parser.parse("DESCRIBE TABLE T WITH SIZE").node), 2), 1);
  // Slot 2 is set as soon as WITH is read. The missing SIZE is reported as an error but does not
  // reset it.
  EXPECT_EQ(il1SlotValue(only(parser.parse("EXTRACT TABLE T WITH").node), 2), 1);
  EXPECT_EQ(il1SlotValue(only(parser.parse("EXTRACT TABLE T").node), 2), 0);
  // ALL is stored as a null name, for collations and translations alike.
  EXPECT_EQ(il1Child(only(parser.parse("EXTRACT COLLATION ALL").node), 1), nullptr);
  EXPECT_EQ(il1Child(only(parser.parse("EXTRACT TRANSLATION ALL").node), 1), nullptr);
  const IL1Atom* types = il1Child(only(parser.parse("EXTRACT FUNCTION F ()").node), 2);
  // Empty parentheses give one cell with a null item, not an empty list. The length is therefore
  // 1, and a loop over the parameter types must check the item before using it.
  ASSERT_EQ(il1ListLength(types), 1u);
  EXPECT_EQ(il1ListItem(types), nullptr);
  const IL1Atom* specific = only(parser.parse("EXTRACT SPECIFIC PROCEDURE S").node);
  // SPECIFIC moves the name: child 1 stays null and child 3 holds it.
  EXPECT_EQ(il1Child(specific, 1), nullptr);
  EXPECT_NE(il1Child(specific, 3), nullptr);
}

// Here a missing word usually costs the whole statement. The first required word that is absent is
// reported alone and the result is null; SY(108) follows only if text is left over, as in CREATE
// PARTITION p DEVICE d BASE 0 SIZE 100, but not after CHECK DISK, where the text has ended. ADD d
// PATH '/x' is the exception: it reports the absent DEVICE and still gives kind 292.
TEST(StorageStatements, KindsAndErrors) {
  expectKinds({
      {"ADD DEVICE d PATH '/x' SIZE 10", 292, {}},
      {"ADD DEVICE d '/x'", -1, {SY(438, "PATH"), SY(108)}},
      {"ADD d PATH '/x'", 292, {SY(438, "DEVICE")}},
      {"CHECK DISK ZONES", 324, {}},
      {"CHECK DISK", -1, {SY(438, "ZONES")}},
      {"CREATE PARTITION p ON DEVICE d BASE 0 SIZE 100", 294, {}},
      {"CREATE PARTITION p DEVICE d BASE 0 SIZE 100", -1, {SY(438, "ON"), SY(108)}},
      {"CREATE PARTITION p ON d BASE 0 SIZE 100", -1, {SY(438, "DEVICE"), SY(108)}},
      {"CREATE PARTITION p ON DEVICE d SIZE 100", -1, {SY(438, "BASE"), SY(108)}},
      {"CREATE PARTITION p ON DEVICE d BASE 0", -1, {SY(438, "SIZE")}},
      {"CREATE DISK ZONE z", 297, {}},
      {"CREATE DISK ZONE z WITH PARTITION p1, p2", 297, {}},
      {"CREATE DISK ZONE z WITH p1", -1, {SY(438, "PARTITION"), SY(108)}},
      {"CREATE DISK z", -1, {SY(438, "ZONE"), SY(108)}},
      {"CREATE CHARACTER SET c", 99, {SY(108)}},
  });
}

// The productions ALTER hands over to, entered after their words.
TEST(StorageStatements, AlterProductions) {
  struct Case {
    const char* text;
    // The function that parsing starts from. Each text therefore begins behind the words that
    // ALTER has already used up, such as "d SET SIZE 10" for a device.
    IL1Atom* (*production)(QVExecuteContext*);
    int kind;  // -1: null
    std::vector<std::string> errors;
  } cases[] = {
      {"d SET SIZE 10", qvparseAlterDevice, 303, {}},
      {"d SIZE 10", qvparseAlterDevice, -1, {SY(438, "SET")}},
      {"d SET 10", qvparseAlterDevice, -1, {SY(438, "SIZE")}},
      {"p BASE 1 SIZE 2", qvparseAlterPartition, 295, {}},
      {"p SIZE 2", qvparseAlterPartition, 295, {}},
      {"p", qvparseAlterPartition, -1, {SY(438, "BASE | SIZE")}},
      {"ZONE z ADD PARTITION p1, p2", qvparseAlterDiskZone, 298, {}},
      {"ZONE z DROP PARTITION p1 RESTRICT", qvparseAlterDiskZone, 299, {}},
      {"ZONE z PARTITION p1", qvparseAlterDiskZone, -1, {SY(438, "ADD | DROP")}},
      {"ZONE z ADD p1", qvparseAlterDiskZone, -1, {SY(438, "PARTITION")}},
      {"z ADD PARTITION p1", qvparseAlterDiskZone, -1, {SY(438, "ZONE")}},
  };
  for (const Case& c : cases) {
    ParserContext parser;
    // Calling the production directly changes what is expected: no row has SY(108), not even those
    // that fail midway through the text.
    auto result = parser.parse(c.text, c.production);
    EXPECT_EQ(result.errors, c.errors) << c.text;
    // The production returns its node directly, not inside a list, so it is read without only().
    EXPECT_EQ(result.node ? il1Kind(result.node) : -1, c.kind) << c.text;
  }
  ParserContext parser;
  const IL1Atom* sizeOnly = parser.parse("p SIZE 2", qvparseAlterPartition).node;
  // Base and size have fixed places, children 2 and 3. When only SIZE is written the base is null
  // and the size does not move up.
  EXPECT_EQ(il1Child(sizeOnly, 2), nullptr);
  EXPECT_NE(il1Child(sizeOnly, 3), nullptr);
  EXPECT_EQ(il1SlotValue(parser.parse("ZONE z DROP PARTITION p1", qvparseAlterDiskZone).node, 3), QVDROP_NONE);
}

// Each part after FOR becomes its own list entry with a distinct power of two: DATA is 1, VARYING
// 2, INDEX 4, BLOB 8, CLOB 16 and COLUMN 32. The values are kept in written order and are not
// combined. No FOR gives an empty list.
TEST(StorageStatements, SetDiskZone) {
  struct Case {
    const char* text;
    // False both for DEFAULT and for ZONE with nothing behind it: each leaves child 2 null, and
    // neither is an error.
    bool zoneNamed;
    std::vector<int32_t> parts;
    std::vector<std::string> errors;
  } cases[] = {
      {"ZONE z", true, {}, {}},
      {"ZONE DEFAULT", false, {}, {}},
      {"ZONE", false, {}, {}},
      {"ZONE z FOR DATA, VARYING, INDEX, BLOB, CLOB, COLUMN c", true, {1, 2, 4, 8, 16, 32}, {}},
      {"ZONE DEFAULT FOR INDEX", false, {4}, {}},
      {"ZONE z FOR ROWS", true, {}, {SY(438, "DATA | VARYING | INDEX | BLOB | CLOB | COLUMN")}},
  };
  for (const Case& c : cases) {
    ParserContext parser;
    auto result = parser.parse(c.text, [](QVExecuteContext* context) {
      // The production takes the table name as an argument, because its caller has read it by
      // then. The test makes up an identifier t in its place.
      return qvparseSetTableDiskZone(context, il1MakeIdentifier(context, nullptr, "t"));
    });
    EXPECT_EQ(result.errors, c.errors) << c.text;
    // Holds for the row with the unknown part ROWS too: the error is reported, and the node comes
    // back with its zone and an empty part list.
    ASSERT_EQ(il1Kind(result.node), QVNODE_SET_TABLE_DISK_ZONE) << c.text;
    EXPECT_EQ(il1Child(result.node, 2) != nullptr, c.zoneNamed) << c.text;
    std::vector<int32_t> parts;
    for (const IL1Atom* cell = il1Child(result.node, 3); cell; cell = il1ListNext(cell)) {
      parts.push_back(il1SlotValue(il1ListItem(cell), 1));
    }
    EXPECT_EQ(parts, c.parts) << c.text;
  }
  ParserContext parser;
  auto index = parser.parse("ZONE DEFAULT", [](QVExecuteContext* context) {
    return qvparseSetIndexDiskZone(context, il1MakeIdentifier(context, nullptr, "i"));
  });
  EXPECT_EQ(il1Kind(index.node), QVNODE_SET_INDEX_DISK_ZONE);
  EXPECT_EQ(il1Child(index.node, 2), nullptr);
  // Without the word ZONE no node is built at all, unlike the unknown part above, which keeps its
  // node.
  auto missing = parser.parse("z", [](QVExecuteContext* context) { return qvparseSetIndexDiskZone(context, nullptr); });
  EXPECT_EQ(missing.node, nullptr);
  EXPECT_EQ(missing.errors, std::vector<std::string>{SY(438, "ZONE")});
}

}  // namespace

namespace {

// Telling the two WRITE ALL forms apart reads no placeholder twice: the
// numbering goes on from where it stood, whatever an older mark kept.
TEST(WriteStatements, OptionFormKeepsPlaceholderNumbers) {
  ParserContext parser;
  // Starts at a value the numbering cannot reach here, so a callback that never ran would fail the
  // last check.
  int32_t next = -1;
  auto result = parser.parse("OUTPUT(A = ?, B = ?)", [&next](QVExecuteContext* context) {
    context->dynamicParameters = 1;
    // Numbering stands at 5 and the text has two placeholders, so it must end at 7. Counting both
    // again after the look-ahead would end at 9, and falling back to the older mark of 2 would end
    // at 4.
    context->nextPlaceholder = 5;
    context->savedPlaceholder = 2;
    IL1Atom* node = qvparseWriteAll(context);
    // Read straight after the production returns, while the context is at hand inside the
    // callback.
    next = context->nextPlaceholder;
    return node;
  });
  EXPECT_TRUE(result.errors.empty());
  ASSERT_EQ(il1Kind(result.node), QVNODE_WRITE_ALL_OPTIONS);
  EXPECT_EQ(next, 7);
}

}  // namespace
