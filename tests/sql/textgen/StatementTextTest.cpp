// The statement writer on hand-made trees: the exact text of each template,
// the statement list's layout, the secrets mode, and trees it must refuse.
#include <gtest/gtest.h>

#include <string>

#include "TextgenTestSupport.h"

namespace {

using qvtest::TextContext;

// Writes one tree and returns the text now in the context, so the write has to come before
// t.text(). The result flag is dropped because a refusal leaves an empty text, which none of the
// expected texts equals, so it still shows up as a mismatch.
std::string statement(TextContext& t, const IL1Atom* node) {
  qvgsqlStatements(t.get(), node);
  return t.text();
}

TEST(StatementText, Templates) {
  TextContext t;
  QVExecuteContext* c = t.get();
  // Wrapped in kind 83 the name is written as MODULE."t", where t.table("t") gives plain "t".
  IL1Atom* local = il1Make1(c, 83, t.id("t"));
  IL1Atom* s1 = il1Make0(c, 171);
  IL1Atom* s2 = il1Make0(c, 172);
  // An IF without an else list. As the only statement of another IF's else list it is folded into
  // ELSEIF, and the two share one END IF.
  IL1Atom* innerIf = il1Make3(c, 232, t.col("b"), t.list({s1}), nullptr);
  // Slot 1 set to 1 writes GRANT OPTION FOR, the null grantee stands for PUBLIC, and the final 0
  // gives RESTRICT. The later REVOKE case has a null privilege list, which becomes ALL PRIVILEGES,
  // and a final 1 for CASCADE.
  IL1Atom* grantOption = il1Make6(c, 109, 1, t.list({il1Make2(c, 107, 2, nullptr)}), 4, t.table("T"),
                                  t.list({nullptr, t.id("u")}), 0);
  // The SET PRIVILEGES case packs three bits for each class, user lowest: 1 + 5 * 8 + 7 * 64 = 489
  // holds 1 for USER, 5 for GROUP and 7 for *. Within a class 1 is SELECT, 2 UPDATE and 4 DELETE,
  // so 5 reads SELECT+DELETE.
  struct Case {
    const IL1Atom* node;
    // Compared character for character, so the double blanks in the FETCH, PREPARE and WHILE texts
    // belong to the template. In the INPUT cases a count of -1 leaves COMMIT out, while 50 writes
    // COMMIT 50.
    const char* text;
  } cases[] = {
      {s1, "COMMIT WORK;"},
      {s2, "ROLLBACK WORK;"},
      {nullptr, ";"},
      {il1Make0(c, 87), ";"},   // CREATE CATALOG: no template
      {il1Make0(c, 99), ";"},   // CREATE CHARACTER
      {il1Make0(c, 29), ";"},   // below the statement kinds
      {il1Make0(c, 276), "UPDATE BLACK AND WHITE CACHE;"},
      {il1Make1(c, 281, 1), "EXTRACT LOCKING ALL;"},
      {il1Make1(c, 281, 2), "EXTRACT LOCKING;"},
      {il1Make2(c, 226, 7, t.integer(3)), "RETURN 3;"},
      {il1Make3(c, 136, t.table("t"), nullptr,
                il1Make2(c, 155, 61, t.list({t.list({t.integer(1), t.string("it's")})}))),
       "INSERT INTO \"t\" VALUES(1,'it''s');"},
      {il1Make3(c, 136, local, nullptr, nullptr), "INSERT INTO MODULE.\"t\" DEFAULT VALUES;"},
      {il1Make3(c, 136, local, t.list({t.id("a"), t.id("b")}), t.select(nullptr, t.list({t.from("u")}))),
       "INSERT INTO MODULE.\"t\"(\"a\",\"b\") SELECT * FROM \"u\";"},
      {il1Make3(c, 137, t.table("t"),
                t.list({il1Make2(c, 139, t.id("a"), t.integer(1)), il1Make2(c, 139, t.id("b"), il1Make1(c, 0, -1))}),
                nullptr),
       "UPDATE \"t\" SET \"a\" = 1, \"b\" = NULL;"},
      {il1Make3(c, 138, t.table("t"), t.list({il1Make2(c, 139, t.id("a"), t.integer(1))}), t.id("c")),
       "UPDATE \"t\" SET \"a\" = 1 WHERE CURRENT OF \"c\";"},
      {il1Make2(c, 141, t.table("t"), t.id("c")), "DELETE FROM \"t\" WHERE CURRENT OF \"c\";"},
      {il1Make3(c, 252, t.table("t"), nullptr, -1), "INSERT INTO \"t\" FROM INPUT();"},
      {il1Make3(c, 252, t.table("t"), t.list({il1Make2(c, 139, t.id("COLUMNS"), t.integer(3))}), 50),
       "INSERT INTO \"t\" FROM INPUT(\"COLUMNS\" = 3) COMMIT 50;"},
      {il1Make5(c, 183, t.table("t"), nullptr, 4, t.list({il1MakeString(c, nullptr, "a'b.txt")}), -1),
       "INSERT INTO \"t\" FROM 'OpenBase' INPUT('a''b.txt');"},
      {il1Make5(c, 183, il1Make2(c, 85, nullptr, t.id("s")), nullptr, 6, nullptr, 1000),
       "INSERT INTO SCHEMA \"s\" FROM 'MSSQL' INPUT() COMMIT 1000;"},
      {il1Make3(c, 194, t.table("t"), nullptr, 1 + 5 * 8 + 7 * 64),
       "UPDATE \"t\" SET PRIVILEGES(USER=SELECT,GROUP=SELECT+DELETE,*=SELECT+UPDATE+DELETE);"},
      {il1Make3(c, 196, t.table("t"), t.col("a"), t.id("u")), "UPDATE \"t\" SET USER \"u\" WHERE \"a\";"},
      {il1Make1(c, 213, t.id("c")), "OPEN \"c\";"},
      {il1Make4(c, 214, t.id("c"), 0, nullptr, nullptr), "FETCH NEXT  FROM \"c\";"},
      {il1Make4(c, 214, t.id("c"), 4, t.integer(5), t.list({t.col("x"), t.col("y")})),
       "FETCH ABSOLUTE 5 FROM \"c\" INTO \"x\", \"y\";"},
      {il1Make4(c, 214, t.id("c"), 9, nullptr, nullptr), "FETCH  FROM \"c\";"},
      {il1Make1(c, 215, t.id("c")), "CLOSE \"c\";"},
      {il1Make1(c, 216, t.id("c")), "DROP \"c\";"},
      {il1Make2(c, 242, t.integer(3), nullptr), "EXECUTE 3 WITH();"},
      {il1Make2(c, 242, t.integer(3), t.list({t.integer(1), t.string("x")})), "EXECUTE 3 WITH(1, 'x');"},
      {il1Make3(c, 314, t.string("COMMIT"), nullptr,
                t.list({il1Make2(c, 224, 1, t.col("a")), il1Make2(c, 224, 2, t.col("b"))})),
       "EXECUTE IMMEDIATE 'COMMIT' USING OUT \"a\", IN OUT \"b\";"},
      {il1Make1(c, 244, 12), "DROP 12;"},
      {il1Make1(c, 243, t.list({s1, s2})), "PREPARE  COMMIT WORK; ROLLBACK WORK;;"},
      {il1Make2(c, 227, t.id("v"), t.integer(-5)), "SET :\"v\"= -5;"},
      {il1Make1(c, 254, t.list({s1, s2})), "BEGIN\n COMMIT WORK; ROLLBACK WORK;\nEND;"},
      {il1Make3(c, 232, t.col("a"), t.list({s1}), t.list({s2})),
       "IF \"a\" THEN COMMIT WORK; ELSE ROLLBACK WORK; END IF;"},
      {il1Make3(c, 232, t.col("a"), t.list({s1}), t.list({innerIf})),
       "IF \"a\" THEN COMMIT WORK; ELSEIF \"b\" THEN COMMIT WORK; END IF;"},
      {il1Make1(c, 254, t.list({il1Make3(c, 232, t.col("a"), t.list({s1}), t.list({s2}))})),
       "BEGIN\n IF \"a\" THEN COMMIT WORK; ELSE ROLLBACK WORK; END IF;\nEND;"},
      {il1Make2(c, 251, t.col("a"), t.list({s1})), "WHILE \"a\"  COMMIT WORK; END WHILE;"},
      {grantOption, "REVOKE GRANT OPTION FOR SELECT ON TABLE \"T\" FROM PUBLIC,\"u\" RESTRICT;"},
      {il1Make6(c, 109, 0, nullptr, 0, il1Make3(c, 223, t.table("f"), nullptr, nullptr), t.list({t.id("u")}), 1),
       "REVOKE ALL PRIVILEGES ON FUNCTION \"f\" FROM \"u\" CASCADE;"},
      {il1Make1(c, 187, t.table("t")), "SELECT PRIMARY KEY FROM \"t\";"},
      {il1Make2(c, 164, t.select(nullptr, t.list({t.from("t")})),
                t.list({il1Make3(c, 165, t.integer(1), nullptr, 1),
                        il1Make3(c, 165, t.op(39, t.col("a"), t.integer(1)), t.table("c"), -1)})),
       "SELECT * FROM \"t\" ORDER BY 1 DESC,(\"a\"+1) COLLATE \"c\";"},
  };
  // All cases share one context, so this also checks that each write starts a new text instead of
  // adding to the last one.
  for (const Case& k : cases) EXPECT_EQ(statement(t, k.node), k.text);

  // A list: statements joined by a newline, the closing NUL counted.
  EXPECT_EQ(statement(t, t.list({s1, s2})), "COMMIT WORK;\nROLLBACK WORK;");
  // 12 characters, a newline and 14 more make 27, so the recorded length is 28 and the NUL sits at
  // index 27.
  EXPECT_EQ(c->sqlTextLength, std::string("COMMIT WORK;\nROLLBACK WORK;").size() + 1);
  EXPECT_EQ(c->sqlText[c->sqlTextLength - 1], '\0');
}

// Trees no text reads back as are refused with a reason, never written.
TEST(StatementText, RefusesWhatCannotReadBack) {
  TextContext t;
  QVExecuteContext* c = t.get();
  // Each tree is built from valid nodes but has a code or a child its slot cannot hold. The fourth
  // carries privilege 3, where grantOption above has 2 for SELECT.
  const IL1Atom* refused[] = {
      il1Make5(c, 183, t.table("t"), nullptr, 2, nullptr, -1),        // no format has code 2
      il1Make3(c, 137, t.col("t"), nullptr, nullptr),                  // a column for the table
      il1Make6(c, 109, 0, nullptr, 9, t.table("t"), nullptr, 0),       // no object word 9
      il1Make6(c, 109, 0, t.list({il1Make2(c, 107, 3, nullptr)}), 4, t.table("t"), nullptr, 0),
      il1Make1(c, 254, t.integer(1)),                                  // a number for a list
  };
  for (const IL1Atom* node : refused) {
    EXPECT_EQ(qvgsqlStatements(c, node), 0);
    EXPECT_NE(qvgsqlFailure(c), nullptr);
    // Nothing may remain of a refused statement: its first half could read as a shorter, valid
    // statement.
    EXPECT_EQ(t.text(), "");
  }
  // Blocks nested beyond the expression writers' depth still write: nested
  // statements are walked, not recursed (RoutineTextTest goes deeper).
  IL1Atom* deep = il1Make0(c, 171);
  // Each pass puts the previous tree into a one-item list inside a new BEGIN block, which gives
  // QVGSQL_MAX_DEPTH + 10 blocks around a single COMMIT.
  for (int i = 0; i < QVGSQL_MAX_DEPTH + 10; i++) deep = il1Make1(c, 254, t.list({deep}));
  EXPECT_EQ(qvgsqlStatements(c, deep), 1);
}

TEST(StatementText, SecretsMode) {
  TextContext t;
  QVExecuteContext* c = t.get();
  ASSERT_EQ(c->sqlTextSecrets, QVGSQL_SECRETS_DISPLAY);  // a new context shows no secret
  // Appending adds to the current text, so each check resets first; otherwise the second would
  // find two masks in a row.
  qvgsqlReset(c);
  qvgsqlAppendSecret(c, "pa'ss");
  EXPECT_EQ(t.text(), "'*****'");
  // Replay mode masks a plain password just as display mode does. The mode stays set for the rest
  // of the test, and the first case of the loop below depends on it.
  c->sqlTextSecrets = QVGSQL_SECRETS_REPLAY;
  qvgsqlReset(c);
  qvgsqlAppendSecret(c, "pa'ss");
  EXPECT_EQ(t.text(), "'*****'");

  // A password's stored form logs nobody in and is what a replay must store
  // again, so it alone is written; anything only near the form is a secret.
  const std::string salt(32, 'a'), hash(64, '0');
  // Four fields, each led by a dollar sign: the tag, the iteration count, 32 characters of salt
  // and 64 of hash. The cases below spoil one part at a time, including a hash of the right length
  // whose last character is a quote.
  const std::string stored = "$qv1$4096$" + salt + "$" + hash;
  const struct {
    std::string given;
    bool written;
  } cases[] = {
      {stored, true},
      {"$qv1$$" + salt + "$" + hash, false},               // no iteration count
      {"$qv1$4096$" + salt + "$" + hash + "0", false},      // a character more
      {"$qv1$4096$" + salt + "$" + hash.substr(1), false},  // one fewer
      {"$qv1$4096$" + salt + "$" + std::string(63, '0') + "'", false},
      {"$qv1$123456789$" + salt + "$" + hash, false},  // beyond the greatest count
      {"0123456789abcdef", false},                     // a digest logs in
  };
  for (const auto& k : cases) {
    qvgsqlReset(c);
    qvgsqlAppendSecret(c, k.given.c_str());
    // The expected literal needs no doubled quotes, because the one value written as given
    // contains none; the value with a quote in it must come out masked.
    EXPECT_EQ(t.text(), k.written ? "'" + k.given + "'" : "'*****'") << k.given;
  }
}

}  // namespace
