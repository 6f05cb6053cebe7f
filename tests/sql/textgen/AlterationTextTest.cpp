// ALTER, GRANT and REVOKE texts, and the shared texts of cursors,
// privileges and transactions: exact texts, round trips, secrets, and
// trees that no text reads back as.
#include <gtest/gtest.h>

#include <string>

#include "QVGenerateAlteration.h"
#include "TextgenTestSupport.h"

namespace {

using qvtest::TextContext;

// Gives qvgsqlStatements the signature that roundTrip takes for its writer, dropping the result.
// The result matters only in RefusesWhatCannotReadBack, which calls qvgsqlStatements directly and
// expects 0.
void writeStatements(QVExecuteContext* context, const IL1Atom* list) { qvgsqlStatements(context, list); }

std::string written(TextContext& t, const std::string& text) { return t.statements(text); }

// Writes a hand-built tree, with no parser involved. HandBuiltTrees calls this again and again on
// one context without a reset and expects only the newest statement each time, so qvgsqlStatements
// has to start a fresh text on every call.
std::string statement(TextContext& t, const IL1Atom* node) {
  qvgsqlStatements(t.get(), node);
  return t.text();
}

// The input is deliberately looser than the output, so each case pins down one normal form: names
// come back quoted with their case kept, optional words such as TABLE and COLUMN are filled in,
// and a semicolon ends the text. Some forms are expanded: USER = * becomes SELECT+UPDATE+DELETE,
// and NOT NULL on a column becomes a CHECK with its deferral words. Cache numbers left out keep
// their commas, so CACHE(1,,3) does not turn into CACHE(1,3).
TEST(AlterationText, ExactTexts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"GRANT SELECT (\"a\", \"b\"), UPDATE ON TABLE \"t\" TO \"u\" WITH GRANT OPTION",
       "GRANT SELECT(\"a\",\"b\"),UPDATE ON TABLE \"t\" TO \"u\" WITH GRANT OPTION;"},
      {"GRANT ALL PRIVILEGES ON t TO PUBLIC, u", "GRANT ALL PRIVILEGES ON TABLE \"t\" TO PUBLIC,\"u\";"},
      {"GRANT USAGE ON DOMAIN s.d TO u", "GRANT USAGE ON DOMAIN \"s\".\"d\" TO \"u\";"},
      {"GRANT EXECUTE ON SPECIFIC FUNCTION f TO u", "GRANT EXECUTE ON SPECIFIC FUNCTION \"f\" TO \"u\";"},
      {"GRANT EXECUTE ON FUNCTION f (INT, CHAR(2)) TO u",
       "GRANT EXECUTE ON FUNCTION \"f\"(INT, CHARACTER(2)) TO \"u\";"},
      {"GRANT TRIGGER, REFERENCES ON t TO u", "GRANT TRIGGER,REFERENCES ON TABLE \"t\" TO \"u\";"},
      {"ALTER TABLE t ALTER c SET DEFAULT UNIQUE",
       "ALTER TABLE \"t\" ALTER COLUMN \"c\" SET DEFAULT UNIQUE;"},
      {"ALTER TABLE t ALTER c SET", "ALTER TABLE \"t\" ALTER COLUMN \"c\" SET;"},
      {"ALTER COLUMN s.t.c TO VARCHAR(10) COLLATE k",
       "ALTER COLUMN \"s\".\"t\".\"c\" TO VARCHAR(10) COLLATE \"k\";"},
      {"ALTER COLUMN t.c TO COLLATE k", "ALTER COLUMN \"t\".\"c\" TO COLLATE \"k\";"},
      {"ALTER TABLE t SET COLUMN NO MATCH", "ALTER TABLE \"t\" SET COLUMN NO MATCH;"},
      {"ALTER TABLE t SET COLUMN MATCH (a, b)", "ALTER TABLE \"t\" SET COLUMN MATCH(\"a\",\"b\");"},
      {"ALTER TABLE t SET ENCRYPTION DES DEFAULT KEY", "ALTER TABLE \"t\" SET ENCRYPTION DES DEFAULT KEY;"},
      {"ALTER TABLE t SET DEFAULT PRIVILEGES (USER = *, * = SELECT) USER u",
       "ALTER TABLE \"t\" SET DEFAULT PRIVILEGES(USER=SELECT+UPDATE+DELETE,*=SELECT) USER \"u\";"},
      {"ALTER TABLE t SET CHAR CACHE(1,,3)", "ALTER TABLE \"t\" SET CHARACTER CACHE(1,,3);"},
      {"ALTER INDEX i SET CACHE(,2,)", "ALTER INDEX \"i\" SET CACHE(,2,);"},
      {"ALTER TABLE t UPDATE INDEX i", "ALTER TABLE \"t\" UPDATE INDEX \"i\";"},
      {"ALTER TABLE t UPDATE INDEX i BLOCK SIZE 4 STOP WORDS IN 'a', 'b' CACHE(1,,)",
       "ALTER TABLE \"t\" UPDATE INDEX \"i\" BLOCK SIZE 4 STOP WORDS IN 'a', 'b' CACHE(1,,);"},
      {"ALTER TABLE t ADD c INT NOT NULL",
       "ALTER TABLE \"t\" ADD COLUMN \"c\" INT CHECK(\"c\" IS NOT NULL) INITIALLY IMMEDIATE NOT DEFERRABLE;"},
      {"ALTER TABLE t DROP c CASCADE", "ALTER TABLE \"t\" DROP COLUMN \"c\" CASCADE;"},
      {"ALTER USER u SET DEFAULT GROUP g", "ALTER USER \"u\" SET DEFAULT GROUP \"g\";"},
      {"ALTER USER u SET PASSWD 'x'", "ALTER USER \"u\" SET PASSWD '*****';"},
      {"ALTER TABLE t SET ENCRYPTION CCSC KEY 'k'", "ALTER TABLE \"t\" SET ENCRYPTION CCSC KEY '*****';"},
      {"CREATE PSEUDO (t, INDEXWORDS) TABLE p (a INT)",
       "CREATE PSEUDO (\"t\", INDEXWORDS) TABLE \"p\"(\"a\" INT) ON COMMIT DELETE ROWS;"},
      {"CREATE SCHEMA s CREATE TABLE t (a INT) GRANT SELECT ON t TO PUBLIC",
       "CREATE SCHEMA \"s\"\nCREATE TABLE \"t\"(\"a\" INT)\nGRANT SELECT ON TABLE \"t\" TO PUBLIC;"},
  };
  for (const Case& c : cases) {
    // A new context for each case keeps text or a failure of one statement from reaching the next.
    TextContext t;
    EXPECT_EQ(written(t, c.in), c.out) << c.in;
  }
}

// Texts of nodes the parsers of other statements build, and of values no
// statement text spells out.
TEST(AlterationText, HandBuiltTrees) {
  // One context serves the whole test, so the nodes built first stay usable while later ones are
  // written.
  TextContext t;
  QVExecuteContext* c = t.get();
  IL1Atom* query = t.select(nullptr, t.list({t.from("t")}));
  IL1Atom* cursor = il1MakeN(c, 212, 7);
  // The values go to slots 1 to 7 in this order. As the two expected texts show, slot 2 decides
  // INSENSITIVE (1 writes it, -1 does not), slot 4 is the query, slot 6 chooses FOR UPDATE (1) or
  // FOR READ ONLY (0), and slot 7 is the column list after OF.
  const IL1Value cursorSlots[] = {t.id("c"), -1, -1, query, nullptr, 1, nullptr};
  // Slots count from 1 and the array from 0, hence the shift by one.
  for (int i = 0; i < 7; i++) il1SetChild(cursor, i + 1, cursorSlots[i]);
  // The blank before the semicolon is part of the expected text when slot 7 has no column list;
  // the comparison is exact, so a change in spacing fails here.
  EXPECT_EQ(statement(t, cursor), "DECLARE \"c\" CURSOR FOR SELECT * FROM \"t\" FOR UPDATE ;");
  // The same node is changed in place and written again, which also shows that writing does not
  // use up the tree. The column list is expected after FOR READ ONLY too, not just after FOR
  // UPDATE.
  il1SetChild(cursor, 2, 1);
  il1SetChild(cursor, 6, 0);
  il1SetChild(cursor, 7, t.list({t.id("a"), t.id("b")}));
  EXPECT_EQ(statement(t, cursor),
            "DECLARE \"c\" INSENSITIVE CURSOR FOR SELECT * FROM \"t\" FOR READ ONLY OF \"a\", \"b\";");

  // In a sort item, slot 1 is the key and slot 3 the direction: 1 writes DESC, 0 writes nothing.
  // An integer key stays a bare column position, so it must come out as 2 and not as a quoted
  // name.
  IL1Atom* sort = il1Make3(c, 165, t.integer(2), nullptr, 1);
  // qvgsqlOrderBy writes just a clause, so the text of the cursor above has to be cleared first.
  // The same holds before the second clause below and before each mask.
  qvgsqlReset(c);
  qvgsqlOrderBy(c, t.list({sort}));
  EXPECT_EQ(t.text(), " ORDER BY 2 DESC");
  qvgsqlReset(c);
  qvgsqlOrderBy(c, t.list({sort, il1Make3(c, 165, t.col("a"), nullptr, 0)}));
  EXPECT_EQ(t.text(), " ORDER BY 2 DESC,\"a\"");

  // A mask packs three bits for each grantee: USER in the lowest three, GROUP in the next three, *
  // in the three above. Within a group 1 is SELECT, 2 is UPDATE and 4 is DELETE. For example 1 + 5
  // * 8 + 7 * 64 = 489 gives USER 1 (SELECT), GROUP 5 (SELECT+DELETE) and * 7 (all three). A group
  // of zero is left out, commas included, so mask 0 writes nothing.
  struct Mask {
    int32_t mask;
    const char* text;
  } masks[] = {
      {1 + 5 * 8 + 7 * 64, "USER=SELECT,GROUP=SELECT+DELETE,*=SELECT+UPDATE+DELETE"},
      {65, "USER=SELECT,*=SELECT"},
      {8, "GROUP=SELECT"},
      {0, ""},
  };
  for (const Mask& m : masks) {
    qvgsqlReset(c);
    qvgsqlPrivilegeMask(c, m.mask);
    EXPECT_EQ(t.text(), m.text) << m.mask;
  }

  // Zero in a field, or size false, leaves that part out, and commas stand only between parts that
  // are written. The cases fix isolation 8 as SERIALIZABLE and 16 as VERSIONED, access 1 as READ
  // ONLY and 2 as READ WRITE, locking 1 as DEFERRED and 8 as PESSIMISTIC. Isolation 32 has no
  // name, and the expected text then ends after the word LEVEL.
  struct Transaction {
    int32_t isolation, access, locking;
    bool size;
    const char* text;
  } transactions[] = {
      {8, 2, 8, false, "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE, READ WRITE, LOCKING PESSIMISTIC;"},
      {0, 0, 8, false, "SET TRANSACTION LOCKING PESSIMISTIC;"},
      {0, 0, 0, true, "SET TRANSACTION DIAGNOSTICS SIZE 5;"},
      {16, 1, 1, true, "SET TRANSACTION ISOLATION LEVEL VERSIONED, READ ONLY, LOCKING DEFERRED, DIAGNOSTICS SIZE 5;"},
      {32, 0, 0, false, "SET TRANSACTION ISOLATION LEVEL ;"},
  };
  for (const Transaction& x : transactions) {
    // The diagnostics size is a tree node and not a number, so an absent size is a null child and
    // a present one is the literal 5.
    IL1Atom* node = il1Make4(c, 37, x.isolation, x.access, x.locking, x.size ? t.integer(5) : nullptr);
    EXPECT_EQ(statement(t, node), x.text);
  }

  // With no key node the text stops after the method: neither KEY nor DEFAULT KEY may appear.
  IL1Atom* encryption = il1Make3(c, 313, t.table("t"), 7, nullptr);
  EXPECT_EQ(statement(t, encryption), "ALTER TABLE \"t\" SET ENCRYPTION XOR;");
  // Kinds 175 and 202 share the PREPARE wording and differ in TABLE or INDEX. The setting is 1 for
  // TRUE and 2 for FALSE, so it cannot be treated as a plain boolean.
  EXPECT_EQ(statement(t, il1Make2(c, 175, t.table("t"), 2)), "ALTER TABLE \"t\" SET PREPARE FALSE;");
  EXPECT_EQ(statement(t, il1Make2(c, 202, t.table("i"), 1)), "ALTER INDEX \"i\" SET PREPARE TRUE;");
  EXPECT_EQ(statement(t, il1Make2(c, 200, t.table("t"), 5)), "ALTER TABLE \"t\" SET INDEX PRESERVE TIME;");
}

TEST(AlterationText, RoundTrip) {
  // Passwords and keys appear here only as '*****'. The writer masks every secret, so a real one
  // would read back as a different literal and the round trip could not match.
  const char* statements[] = {
      "ALTER DOMAIN D SET DEFAULT 5",
      "ALTER DOMAIN D SET DEFAULT UNIQUE",
      "ALTER DOMAIN S.D ADD CONSTRAINT K CHECK (VALUE > 0) DEFERRABLE",
      "ALTER DOMAIN D DROP CONSTRAINT K",
      "ALTER DOMAIN D DROP DEFAULT",
      "ALTER GROUP G ADD USER U",
      "ALTER GROUP G DROP USER U",
      "ALTER INDEX I SET CACHE(1,,3)",
      "ALTER INDEX I SET PREPARE FALSE",
      "ALTER TABLE NAME S.T TO S.U",
      "ALTER TABLE T ADD C INT",
      "ALTER TABLE T ADD COLUMN C VARCHAR(5) DEFAULT 'x' NOT NULL CHECK (C <> '') COLLATE K",
      "ALTER TABLE T ADD C D DEFAULT UNIQUE",
      "ALTER TABLE T ADD UNIQUE (C)",
      "ALTER TABLE T ADD CONSTRAINT K FOREIGN KEY (A) REFERENCES U (B) ON DELETE CASCADE",
      "ALTER TABLE T DROP CONSTRAINT S.K RESTRICT",
      "ALTER TABLE T DROP ENCRYPTION",
      "ALTER TABLE T DROP COLUMN C CASCADE",
      "ALTER TABLE T ALTER COLUMN C DROP DEFAULT",
      "ALTER TABLE T ALTER C SET DEFAULT -1",
      "ALTER TABLE T ALTER C SET DEFAULT UNIQUE",
      "ALTER TABLE T ALTER C SET",
      "ALTER TABLE T SET CHARACTER CACHE(1,2,3)",
      "ALTER TABLE T SET CACHE(,,)",
      "ALTER TABLE T SET PRESERVE TRUE",
      "ALTER TABLE T SET PREPARE FALSE",
      "ALTER TABLE T SET DEFAULT PRIVILEGES (USER = SELECT + UPDATE + DELETE, GROUP = SELECT, * = SELECT)",
      "ALTER TABLE T SET DEFAULT PRIVILEGES (USER =*) USER U",
      "ALTER TABLE T SET INDEX PRESERVE SPACE",
      "ALTER TABLE T SET INDEX PRESERVE TIME",
      "ALTER TABLE T SET COLUMN NO MATCH (A, B)",
      "ALTER TABLE T SET COLUMN MATCH",
      "ALTER TABLE T SET ENCRYPTION CCSC KEY '*****'",
      "ALTER TABLE T SET ENCRYPTION DES DEFAULT KEY",
      "ALTER TABLE T ADD INDEX I ON C",
      "ALTER TABLE T ADD INDEX I ON C TYPE IN D",
      "ALTER TABLE T ADD INDEX WITH NAME S.I (X = 1) ON EXTERNAL C COLLATE K TYPE 'pdf' "
      "STOP WORDS IN S.W.C CACHE(1,2,3) BLOCK SIZE 512",
      "ALTER TABLE T ADD INDEX I ON C STOP WORDS IN 'a', 'b'",
      "ALTER TABLE T DROP INDEX WITH NAME I",
      "ALTER TABLE T UPDATE INDEX I STOP WORDS IN W.C CACHE(,,4)",
      "ALTER TABLE T UPDATE INDEX I BLOCK SIZE 4",
      "ALTER USER U SET PASSWD '*****'",
      "ALTER USER U SET DEFAULT SCHEMA K.S",
      "ALTER USER U SET DEFAULT GROUP G",
      "ALTER COLUMN NAME S.T.C TO D",
      "ALTER COLUMN S.T.C TO VARCHAR(10)",
      "ALTER COLUMN T.C TO D COLLATE K",
      "ALTER COLUMN T.C TO COLLATE K",
      "GRANT ALL PRIVILEGES ON T TO PUBLIC",
      "GRANT SELECT (A, B), UPDATE ON TABLE T TO U WITH GRANT OPTION",
      "GRANT USAGE ON CHARACTER SET L TO U",
      "GRANT USAGE ON COLLATION C TO U, V",
      "GRANT USAGE ON TRANSLATION S.T TO PUBLIC",
      "GRANT EXECUTE ON FUNCTION F () TO U",
      "GRANT EXECUTE ON PROCEDURE P (INT, CHAR(3)) TO U",
      "GRANT EXECUTE ON SPECIFIC PROCEDURE S TO U",
      "GRANT INSERT (A), DELETE, REFERENCES, TRIGGER ON MODULE.T TO U",
      "REVOKE GRANT OPTION FOR SELECT ON T FROM U CASCADE",
      "REVOKE EXECUTE ON SPECIFIC FUNCTION F FROM PUBLIC RESTRICT",
      "UPDATE T SET PRIVILEGES (USER = SELECT, * = *) WHERE A = 1",
      "UPDATE T SET PRIVILEGES (GROUP = DELETE + UPDATE)",
      "SET UNIQUE = 100 FOR T FOR REPLICATION",
      "SET UNIQUE FOR S.T (C) FOR REPLICATION",
      "TEST AND SET LOCKING ON T (A = 1)",
      "TEST AND SET LOCKING ON T",
      "CREATE PSEUDO (T, STOPWORDS) TABLE P (A INT)",
      "CREATE PSEUDO TABLE P (A INT)",
      "CREATE UNIQUE INDEX I ON T (A)",
      "CREATE SCHEMA S CREATE TABLE T (A INT) GRANT SELECT ON T TO PUBLIC WITH GRANT OPTION "
      "CREATE VIEW V AS SELECT A FROM T",
  };
  for (const char* text : statements) {
    TextContext t;
    // The mode is read from the context while writing, so it has to be set before roundTrip runs.
    t.get()->sqlTextSecrets = QVGSQL_SECRETS_REPLAY;
    t.roundTrip(text, nullptr, writeStatements);
  }
}

// A stored alteration comes back from its packed form whole: every slot the
// reader fills has its place in the packed layout.
TEST(AlterationText, PackedTreesWriteTheirText) {
  // These statements are picked for trees with many or unusual slots: the long ADD INDEX fills
  // name, options, collation, type, stop words, cache and block size at once. A new slot in such a
  // node should get a statement here that fills it.
  const char* statements[] = {
      "ALTER TABLE T DROP CONSTRAINT K CASCADE",
      ("ALTER TABLE T ADD INDEX WITH NAME I (X = 1) ON EXTERNAL C COLLATE K TYPE 'pdf' "
       "STOP WORDS IN S.W.C CACHE(1,2,3) BLOCK SIZE 512"),
      "ALTER TABLE T SET ENCRYPTION CCSC KEY '*****'",
      "GRANT SELECT (A), UPDATE ON T TO U, PUBLIC WITH GRANT OPTION",
      "REVOKE EXECUTE ON PROCEDURE P (INT) FROM U RESTRICT",
      "ALTER TABLE T SET DEFAULT PRIVILEGES (GROUP = DELETE) USER U",
  };
  for (const char* text : statements) {
    TextContext t;
    t.get()->sqlTextSecrets = QVGSQL_SECRETS_REPLAY;
    t.expectPackedTreeWritesItsText(text);
  }
}

// Secrets are never written, not even in the text for replay, which goes
// to the transaction log.
TEST(AlterationText, Secrets) {
  // The secrets come as a literal with a doubled quote, a concatenation and a parameter. All must
  // turn into the same five asterisks, so the text shows neither the length of the secret nor the
  // kind of expression it came from.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ALTER TABLE t SET ENCRYPTION CCSC KEY 'sec''ret'", "ALTER TABLE \"t\" SET ENCRYPTION CCSC KEY '*****';"},
      {"ALTER TABLE t SET ENCRYPTION DES KEY 'a' || 'b'", "ALTER TABLE \"t\" SET ENCRYPTION DES KEY '*****';"},
      {"ALTER TABLE t SET ENCRYPTION XOR KEY :K", "ALTER TABLE \"t\" SET ENCRYPTION XOR KEY '*****';"},
      {"ALTER USER u SET PASSWD 'pa''ss'", "ALTER USER \"u\" SET PASSWD '*****';"},
  };
  for (const auto& c : cases) {
    // Both modes expect the same text; replay is no exception for passwords and keys.
    for (int32_t mode : {QVGSQL_SECRETS_DISPLAY, QVGSQL_SECRETS_REPLAY}) {
      TextContext t;
      t.get()->sqlTextSecrets = mode;
      EXPECT_EQ(written(t, c.in), c.out) << c.in << " mode " << mode;
    }
  }
}

// Trees the reader never builds fail the text instead of writing one that
// reads back as something else.
TEST(AlterationText, RefusesWhatCannotReadBack) {
  // Each case parses a good statement and then spoils one slot of its tree. Slot -1 is a marker
  // for the nested word item of CREATE PSEUDO, slot 3 is set to null whatever the value says, and
  // any other slot receives the value itself.
  struct Case {
    const char* in;
    int slot;
    int32_t value;
  } cases[] = {
      {"ALTER TABLE T ADD INDEX I ON C TYPE 'x'", 6, 127},  // TYPE IS: refused by the reader
      {"ALTER TABLE T ADD INDEX I ON C TYPE 'x'", 6, 5},
      {"ALTER TABLE T ADD INDEX I ON C", 6, 0},             // TYPE IN without a column
      {"ALTER TABLE T ADD INDEX I ON C", 3, 0},             // no index name
      {"CREATE PSEUDO (T, SPELLING) TABLE P (A INT)", -1, 9},
      {"GRANT SELECT ON T TO U", 2, 9},
  };
  for (const Case& c : cases) {
    TextContext t;
    auto parsed = t.parser().parse(c.in);
    // The statement must parse cleanly before it is spoiled, or the refusal below could come from
    // a bad input instead of the changed slot.
    ASSERT_TRUE(parsed.errors.empty()) << c.in;
    IL1Atom* node = il1ListItem(parsed.node);
    if (c.slot < 0) {
      // The word after the table name sits one level down, in the node under slot 5, so the value
      // is replaced there and not in the statement node.
      il1SetChild(il1Child(node, 5), 2, c.value);
    } else if (c.slot == 3) {
      il1SetChild(node, 3, nullptr);
    } else {
      il1SetChild(node, c.slot, c.value);
    }
    // A refusal has three signs that must agree: a zero result, a recorded failure and an empty
    // text. The last one matters because part of the statement may already be written when the bad
    // slot is reached, and no such fragment may stay behind.
    EXPECT_EQ(qvgsqlStatements(t.get(), node), 0) << c.in;
    EXPECT_NE(qvgsqlFailure(t.get()), nullptr) << c.in;
    EXPECT_EQ(t.text(), "") << c.in;
  }
}

}  // namespace
