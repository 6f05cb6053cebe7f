// Texts of the storage, user, backup, DROP and EXTRACT statements: exact
// texts of hand-made trees, and every form read, written and read back.
#include <gtest/gtest.h>

#include <string>

#include "QVParseDrop.h"
#include "QVParseNames.h"
#include "QVParseStorageStatements.h"
#include "QVTokenParser.h"
#include "TextgenTestSupport.h"

namespace {

using qvtest::TextContext;

// Returns the text of one tree, or an empty string if the writer refused it, since the result flag
// is not looked at. Tests that care about the refusal itself call qvgsqlStatements directly.
std::string statement(TextContext& t, const IL1Atom* node) {
  qvgsqlStatements(t.get(), node);
  return t.text();
}

// The writer handed to roundTrip when whole statements are parsed: the parser then yields a
// statement list, even for a single statement.
void writeStatements(QVExecuteContext* context, const IL1Atom* list) { qvgsqlStatements(context, list); }

TEST(StorageText, ExactTexts) {
  TextContext t;
  QVExecuteContext* c = t.get();
  // Catalog first, then schema. With a null first slot, as in the DROP SCHEMA ... CASCADE case,
  // only the schema name is written, without a leading dot.
  IL1Atom* schema = il1Make2(c, 85, t.id("c"), t.id("s"));
  IL1Atom* three = il1Make3(c, 84, t.id("a"), t.id("b"), t.id("c"));
  // What a null child means depends on the statement: SIZE and BASE are left out, a disk zone
  // becomes DEFAULT, EXTRACT SCHEMA takes CURRENT_SCHEMA and EXTRACT COLLATION takes ALL. Null is
  // not zero: t.integer(0) is still written, as BASE 0.
  struct Case {
    const IL1Atom* node;
    // For the drop behaviour, 0 writes RESTRICT and 1 writes CASCADE, while DROP DEVICE writes
    // neither word for 2 or -1. DROP TABLE shows that a 7 also gives CASCADE.
    const char* text;
  } cases[] = {
      {il1Make3(c, 292, t.id("d"), t.string("/x"), nullptr), "ADD DEVICE \"d\" PATH '/x';"},
      {il1Make3(c, 292, t.id("d"), t.string("/x"), t.integer(10)), "ADD DEVICE \"d\" PATH '/x' SIZE 10;"},
      {il1Make2(c, 303, t.id("d"), t.integer(5)), "ALTER DEVICE \"d\" SET SIZE 5;"},
      {il1Make2(c, 293, t.id("d"), 2), "DROP DEVICE \"d\";"},
      {il1Make2(c, 293, t.id("d"), -1), "DROP DEVICE \"d\";"},
      {il1Make2(c, 293, t.id("d"), 1), "DROP DEVICE \"d\" CASCADE;"},
      {il1Make2(c, 296, t.id("p"), 0), "DROP PARTITION \"p\" RESTRICT;"},
      {il1Make2(c, 304, t.id("z"), 2), "DROP DISK ZONE \"z\";"},
      {il1Make4(c, 294, t.id("p"), t.id("d"), t.integer(0), t.integer(9)),
       "CREATE PARTITION \"p\" ON DEVICE \"d\" BASE 0 SIZE 9;"},
      {il1Make3(c, 295, t.id("p"), t.integer(1), t.integer(2)), "ALTER PARTITION \"p\" BASE 1 SIZE 2;"},
      {il1Make3(c, 295, t.id("p"), nullptr, t.integer(2)), "ALTER PARTITION \"p\" SIZE 2;"},
      {il1Make3(c, 295, t.id("p"), t.integer(1), nullptr), "ALTER PARTITION \"p\" BASE 1;"},
      {il1Make2(c, 297, t.id("z"), nullptr), "CREATE DISK ZONE \"z\";"},
      {il1Make2(c, 297, t.id("z"), t.list({t.id("p1"), t.id("p2")})),
       "CREATE DISK ZONE \"z\" WITH PARTITION \"p1\", \"p2\";"},
      {il1Make2(c, 298, t.id("z"), t.list({t.id("p")})), "ALTER DISK ZONE \"z\" ADD PARTITION \"p\";"},
      {il1Make3(c, 299, t.id("z"), t.list({t.id("p"), t.id("q")}), 2),
       "ALTER DISK ZONE \"z\" DROP PARTITION \"p\", \"q\";"},
      {il1Make2(c, 301, t.table("i"), nullptr), "ALTER INDEX \"i\" SET DISK ZONE DEFAULT;"},
      {il1Make3(c, 300, t.table("t"), t.id("z"),
                t.list({il1Make2(c, 107, 1, nullptr), il1Make2(c, 107, 32, t.id("C"))})),
       "ALTER TABLE \"t\" SET DISK ZONE \"z\" FOR DATA, COLUMN \"C\";"},
      {il1Make3(c, 300, t.table("t"), nullptr, nullptr), "ALTER TABLE \"t\" SET DISK ZONE DEFAULT;"},
      {il1Make2(c, 116, schema, 0), "DROP SCHEMA \"c\".\"s\" RESTRICT;"},
      {il1Make2(c, 116, il1Make2(c, 85, nullptr, t.id("s")), 1), "DROP SCHEMA \"s\" CASCADE;"},
      {il1Make2(c, 117, three, 7), "DROP TABLE \"a\".\"b\".\"c\" CASCADE;"},
      {il1Make2(c, 119, t.id("u"), 0), "DROP USER \"u\" RESTRICT;"},
      {il1Make2(c, 189, t.id("g"), 1), "DROP GROUP \"g\" CASCADE;"},
      {il1Make1(c, 112, t.table("l")), "DROP CHARACTER SET \"l\";"},
      {il1Make1(c, 329, t.table("tr")), "DROP TRIGGER \"tr\";"},
      {il1Make1(c, 277, t.integer(1)), "DROP BUSY ACTION FOR 1;"},
      {il1Make1(c, 203, nullptr), "EXTRACT SCHEMA CURRENT_SCHEMA;"},
      {il1Make1(c, 248, nullptr), "EXTRACT COLLATION ALL;"},
      {il1Make2(c, 204, t.table("t"), 1), "EXTRACT TABLE \"t\" WITH SIZE;"},
      {il1Make2(c, 204, t.table("t"), 0), "EXTRACT TABLE \"t\";"},
      {il1Make3(c, 238, t.table("f"), il1MakeList(c, nullptr), nullptr), "EXTRACT FUNCTION \"f\"();"},
      {il1Make3(c, 239, nullptr, nullptr, t.table("s")), "EXTRACT SPECIFIC PROCEDURE \"s\";"},
      {il1Make1(c, 211, t.list({il1MakeString(c, nullptr, "a"), il1MakeString(c, nullptr, "b")})),
       "WRITE ALL OUTPUT('a', 'b');"},
      {il1Make1(c, 211, nullptr), "WRITE ALL OUTPUT();"},
      {il1Make3(c, 182, 0, nullptr, 0), "WRITE BACKUP;"},
      {il1Make3(c, 182, 1, t.string("/b"), 1), "WRITE BACKUP WITH TRANSACTION DATA TO '/b' COMPRESSED;"},
      {il1Make1(c, 323, nullptr), "RESTORE FROM BACKUP;"},
      {il1Make1(c, 188, t.id("g")), "CREATE GROUP \"g\";"},
      {il1Make2(c, 102, t.id("u"), schema), "CREATE USER \"u\" DEFAULT SCHEMA \"c\".\"s\";"},
      {il1Make2(c, 190, t.id("g"), t.id("u")), "ALTER GROUP \"g\" ADD USER \"u\";"},
      {il1Make2(c, 191, t.id("g"), t.id("u")), "ALTER GROUP \"g\" DROP USER \"u\";"},
      {il1Make2(c, 192, t.id("g"), t.id("u")), "ALTER USER \"u\" SET DEFAULT GROUP \"g\";"},
      {il1Make2(c, 32, schema, t.string("u")), "ALTER USER 'u' SET DEFAULT SCHEMA \"c\".\"s\";"},
      {il1Make3(c, 185, nullptr, 1, t.list({il1MakeString(c, nullptr, "u.sql")})),
       "WRITE USER * TO 'Sybase' OUTPUT('u.sql');"},
  };
  for (const Case& k : cases) EXPECT_EQ(statement(t, k.node), k.text);
}

// A password is never written, in neither mode; a file name with a quote
// cannot end the statement early.
TEST(StorageText, PasswordsAndFilesCannotSpliceStatements) {
  // Copied unescaped between quotes, this would close the literal after x, run a DROP TABLE and
  // comment out whatever follows.
  const char* hostile = "x'; DROP TABLE \"T\" CASCADE; --";
  TextContext t;
  QVExecuteContext* c = t.get();
  // The password comes in two shapes: a bare string node here, and for SET PASSWD below the
  // literal that t.string makes. Both must be masked.
  IL1Atom* alter = il1Make2(c, 207, t.id("u"), il1MakeString(c, nullptr, hostile));
  IL1Atom* set = il1Make1(c, 210, t.string(hostile));
  // The mask has five asterisks whatever the password, so not even its length shows.
  EXPECT_EQ(statement(t, alter), "ALTER USER \"u\" SET PASSWD '*****';");
  EXPECT_EQ(statement(t, set), "SET PASSWD '*****';");
  // Replay mode writes a password only in its stored form. This one is not in that form, so both
  // texts stay as they were.
  c->sqlTextSecrets = QVGSQL_SECRETS_REPLAY;
  EXPECT_EQ(statement(t, alter), "ALTER USER \"u\" SET PASSWD '*****';");
  EXPECT_EQ(statement(t, set), "SET PASSWD '*****';");
  // Only a literal stands where the password goes.
  EXPECT_EQ(qvgsqlStatements(c, il1Make1(c, 210, t.col("p"))), 0);
  // The SET PASSWD text from the call before must be gone too: a refusal empties the buffer.
  EXPECT_EQ(t.text(), "");

  // The texts read back as one statement with the same file and password.
  auto written = t.parser().parse("WRITE ALL OUTPUT('x''; DROP TABLE T CASCADE; --')");
  // Stops here on a parse error, because the tree is used right below. The doubled quote in the
  // input is read as one quote inside the file name.
  ASSERT_TRUE(written.errors.empty());
  std::string text = statement(t, written.node);
  auto again = t.parser().parse(text);
  EXPECT_TRUE(again.errors.empty()) << text;
  // Were the quote not doubled again on writing, the name would end at x and the DROP TABLE would
  // be read as a second statement.
  ASSERT_EQ(il1ListLength(again.node), 1u) << text;
  // Goes from the list to its only statement, from there to slot 1, the list of output files, and
  // to the single name in it. The value has one quote, as the doubling belongs to the text and not
  // to the tree.
  EXPECT_STREQ(il1NodeText(il1ListItem(il1Child(il1ListItem(again.node), 1))), "x'; DROP TABLE T CASCADE; --");
}

// TABLE t is read as a query and written as one; that text reads back the
// same.
TEST(StorageText, WriteTableOfATableName) {
  TextContext t;
  auto first = t.parser().parse("WRITE TABLE t OUTPUT('a.sql')");
  ASSERT_TRUE(first.errors.empty());
  std::string written = statement(t, first.node);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(written.rfind("WRITE TABLE SELECT ", 0), 0u) << written;
  auto second = t.parser().parse(written);
  EXPECT_TRUE(second.errors.empty()) << written;
  // The input cannot serve as the expected text, since TABLE t has become a SELECT. What must hold
  // is that writing is stable from the first written text on.
  EXPECT_EQ(statement(t, second.node), written);
}

// Complements the exact texts above: here the parser builds the trees, so reader and writer must
// agree on what each slot means.
TEST(StorageText, EveryFormRoundTrips) {
  // Some entries work as pairs. DROP VARIABLES is a statement of its own, while DROP "VARIABLES"
  // drops something of that name, so the writer must keep the quotes or the second would turn into
  // the first.
  const char* statements[] = {
      "DROP TABLE c.s.t CASCADE",
      "DROP TABLE t RESTRICT",
      "DROP VIEW v CASCADE",
      "DROP DOMAIN d RESTRICT",
      "DROP SCHEMA cat.s RESTRICT",
      "DROP SCHEMA s CASCADE",
      "DROP USER u CASCADE",
      "DROP GROUP g RESTRICT",
      "DROP ASSERTION a",
      "DROP COLLATION s.c",
      "DROP TRANSLATION t",
      "DROP INDEX i",
      "DROP CHARACTER SET s.l",
      "DROP CONNECTION 3 + 1",
      "DROP BUSY ACTION FOR A = 1",
      "DROP VARIABLES",
      "DROP TRANSACTION LOG",
      "DROP TRIGGER s.t",
      "DROP c1",
      "DROP \"VARIABLES\"",
      "DROP \"DEVICE\"",
      "DROP 7",
      "DROP DEVICE d",
      "DROP DEVICE d CASCADE",
      "DROP PARTITION p RESTRICT",
      "DROP DISK ZONE z",
      "WRITE TABLE SELECT A FROM T TO 'Oracle' OUTPUT('a.sql')",
      "WRITE TABLE SELECT * FROM T (A, B) TO 'Sybase' OUTPUT('a', 'it''s')",
      "WRITE USER * TO 'Sybase' OUTPUT('u.sql')",
      "WRITE USER a, \"b c\" OUTPUT('u.sql')",
      "WRITE ALL OUTPUT('a', 'b')",
      "WRITE ALL OUTPUT(COLUMNS = 3, \"x\" = 'y')",
      "WRITE BACKUP",
      "WRITE BACKUP TO '/b' COMPRESSED",
      "WRITE BACKUP TO '/b'",
      "WRITE DATA",
      "EXTRACT SCHEMA CURRENT_SCHEMA",
      "EXTRACT SCHEMA cat.s",
      "EXTRACT LOCKING ALL",
      "EXTRACT TABLE T WITH SIZE",
      "DESCRIBE TABLE s.T",
      "EXTRACT VIEW V",
      "EXTRACT COLLATION ALL",
      "EXTRACT COLLATION C",
      "EXTRACT DOMAIN D",
      "EXTRACT TRANSACTION",
      "EXTRACT TRANSACTION LOGS 3",
      "EXTRACT TRANSLATION ALL",
      "EXTRACT USAGE",
      "EXTRACT FUNCTION F ()",
      "EXTRACT FUNCTION F (INT, CHAR(3), D)",
      "EXTRACT PROCEDURE P",
      "EXTRACT SPECIFIC PROCEDURE S",
      "EXTRACT DATABASE",
      "EXTRACT TRIGGER s.t",
      "ADD DEVICE d PATH '/x' SIZE 10",
      "ADD DEVICE d PATH '/x'",
      "CHECK DISK ZONES",
      "CREATE PARTITION p ON DEVICE d BASE 0 SIZE 100",
      "CREATE DISK ZONE z",
      "CREATE DISK ZONE z WITH PARTITION p1, p2",
      "CREATE GROUP g",
      "CREATE USER u DEFAULT SCHEMA cat.s",
      "RESTORE FROM BACKUP FILE '/b'",
  };
  for (const char* text : statements) {
    // A new context for each text keeps errors and trees of one form from reaching the next.
    TextContext t;
    // With a null production the parser reads complete statements, so the tree is a list and
    // writeStatements fits it.
    t.roundTrip(text, nullptr, writeStatements);
  }
}

// The ALTER statements of storage, read from the words their productions
// are entered after.
IL1Atom* alterStorageStatement(QVExecuteContext* context) {
  // Tries the words one after another, relying on a failed accept to leave the token in place for
  // the next try. Without ALTER in front it returns null.
  if (!qvtpAcceptToken(context, qvkw::ALTER)) return nullptr;
  if (qvtpAcceptWord(context, "DEVICE")) return qvparseAlterDevice(context);
  // Only DISK is consumed here; ZONE is left for the production to read. The same holds after SET
  // further down.
  if (qvtpAcceptWord(context, "DISK")) return qvparseAlterDiskZone(context);
  if (qvtpAcceptWord(context, "PARTITION")) return qvparseAlterPartition(context);
  bool table = qvtpAcceptToken(context, qvkw::TABLE);
  // Skips the token without checking it, since of the texts listed below only the ALTER INDEX
  // forms get here without having matched a word.
  if (!table) qvtpNextToken(context);  // INDEX
  IL1Atom* name = qvparseQualifiedName(context);
  qvtpAcceptToken(context, qvkw::SET);
  qvtpAcceptWord(context, "DISK");
  // The name was read before the kind of statement was settled, so it is passed on to the
  // production, which continues at ZONE.
  return table ? qvparseSetTableDiskZone(context, name) : qvparseSetIndexDiskZone(context, name);
}

// The production given to roundTrip. The listed texts have no semicolon but the written ones end
// in one, so it is accepted if present; otherwise the second reading would leave a token over.
IL1Atom* alterStorage(QVExecuteContext* context) {
  IL1Atom* node = alterStorageStatement(context);
  qvtpAcceptToken(context, QVTK_SEMICOLON);
  return node;
}

// Same call as writeStatements, but the node is a single statement, as alterStorage returns no
// list. qvgsqlStatements takes either.
void writeOne(QVExecuteContext* context, const IL1Atom* node) { qvgsqlStatements(context, node); }

TEST(StorageText, AlterFormsRoundTrip) {
  const char* statements[] = {
      "ALTER DEVICE d SET SIZE 10",
      "ALTER PARTITION p BASE 1 SIZE 2",
      "ALTER PARTITION p SIZE 2",
      "ALTER PARTITION p BASE 1",
      "ALTER DISK ZONE z ADD PARTITION p1, p2",
      "ALTER DISK ZONE z DROP PARTITION p1 CASCADE",
      "ALTER DISK ZONE z DROP PARTITION p1",
      "ALTER TABLE s.t SET DISK ZONE z FOR DATA, VARYING, INDEX, BLOB, CLOB, COLUMN c",
      "ALTER TABLE t SET DISK ZONE DEFAULT",
      "ALTER INDEX i SET DISK ZONE z",
      "ALTER INDEX i SET DISK ZONE DEFAULT",
  };
  for (const char* text : statements) {
    TextContext t;
    std::string written = t.roundTrip(text, alterStorage, writeOne);
    // A lone statement node gets its closing semicolon just as one in a list does.
    EXPECT_EQ(written.back(), ';') << text;
  }
}

}  // namespace
