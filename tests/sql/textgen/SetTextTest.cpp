// The SET statements written back: exact texts, every form read again as the
// same tree, and the password's two modes.
#include <gtest/gtest.h>

#include <string>

#include "QVParseSet.h"
#include "TextgenTestSupport.h"

namespace {

using qvtest::TextContext;

void writeStatements(QVExecuteContext* context, const IL1Atom* list) { qvgsqlStatements(context, list); }

// Ignores the return value, so a refused statement shows up as a wrong text. Several tests call
// this repeatedly on one context and expect only the latest statement, so they rely on each
// writing starting afresh.
std::string written(TextContext& t, const IL1Atom* node) {
  qvgsqlStatements(t.get(), node);
  return t.text();
}

// These texts are written once and not read back. Some differ from their input on purpose: SET
// DEFAULT SCHEMA becomes ALTER USER, the password after SESSION AUTHORIZATION is left out, and an
// isolation level brings READ WRITE and LOCKING PESSIMISTIC with it, while DIAGNOSTICS SIZE given
// alone stays alone.
TEST(SetText, ExactTexts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SET COMMIT TRUE", "SET COMMIT TRUE;"},
      {"SET SQL IN USAGE FALSE GLOBAL", "SET SQL IN USAGE FALSE GLOBAL;"},
      {"SET WRITE SQL TRUE", "SET WRITE SQL TRUE;"},
      {"SET CONSTRAINTS ALL IMMEDIATE", "SET CONSTRAINTS ALL IMMEDIATE;"},
      {"SET CONSTRAINTS a, s.b DEFERRED", "SET CONSTRAINTS \"a\",\"s\".\"b\" DEFERRED;"},
      {"SET UNIQUE = 5 FOR t", "SET UNIQUE=5 FOR \"t\";"},
      {"SET UNIQUE FOR t (c)", "SET UNIQUE FOR \"t\"(\"c\");"},
      {"SET UNIQUE = -5 FOR t FOR REPLICATION", "SET UNIQUE=-5 FOR \"t\" FOR REPLICATION;"},
      {"SET TIME ZONE LOCAL", "SET TIME ZONE LOCAL;"},
      {"SET SCHEMA \"c\".s", "SET SCHEMA \"c\".\"s\";"},
      {"SET SCHEMA 's'", "SET SCHEMA 's';"},
      {"SET SESSION AUTHORIZATION u, 'secret'", "SET SESSION AUTHORIZATION \"u\";"},
      {"SET DATABASE IDENTITY 7", "SET DATABASE IDENTITY 7;"},
      {"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE",
       "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE, READ WRITE, LOCKING PESSIMISTIC;"},
      {"SET TRANSACTION DIAGNOSTICS SIZE 5", "SET TRANSACTION DIAGNOSTICS SIZE 5;"},
      {"SET DEFAULT SCHEMA \"c\".s FOR USER u", "ALTER USER \"u\" SET DEFAULT SCHEMA \"c\".\"s\";"},
      {"SET DEFAULT SCHEMA 's' FOR USER 'u'", "ALTER USER 'u' SET DEFAULT SCHEMA 's';"},
      {"SET RETURN META_DATA TRUE", "SET RETURN META_DATA TRUE;"},
  };
  for (const Case& c : cases) {
    TextContext t;
    qvtest::ParseResult parsed = t.parser().parse(c.in);
    // Stops at a parse error, before the node of a failed parse could be written.
    ASSERT_TRUE(parsed.errors.empty()) << c.in;
    EXPECT_EQ(written(t, parsed.node), c.out) << c.in;
  }
}

// Builds nodes directly to reach flag values other than the usual 0 and 1. A writer that tested
// for nonzero would turn 2 and -1 into TRUE.
TEST(SetText, FlagsOtherThanOneAreFalse) {
  TextContext t;
  QVExecuteContext* c = t.get();
  for (int32_t flag : {0, 2, -1}) {
    EXPECT_EQ(written(t, il1Make1(c, QVNODE_SET_COMMIT, flag)), "SET COMMIT FALSE;") << flag;
    // The second slot is the GLOBAL mark, set to 1 here to show that it is read separately from
    // the flag.
    EXPECT_EQ(written(t, il1Make2(c, QVNODE_SET_WRITE_SQL, flag, 1)), "SET WRITE SQL FALSE GLOBAL;") << flag;
  }
  // A null list of names stands for ALL, and the out-of-range mode 5 falls to DEFERRED.
  EXPECT_EQ(written(t, il1Make2(c, QVNODE_SET_CONSTRAINTS, nullptr, 5)), "SET CONSTRAINTS ALL DEFERRED;");
  // Only locking given: no comma before it.
  EXPECT_EQ(written(t, il1Make4(c, QVNODE_SET_TRANSACTION, 0, 0, 8, nullptr)),
            "SET TRANSACTION LOCKING PESSIMISTIC;");
}

TEST(SetText, EveryFormReadsBackAsItsTree) {
  qvtest::SessionUser system(1);  // GLOBAL is the system user's
  // Pairs such as SET SCHEMA k.s and SET SCHEMA 'it''s' check that a name stays a name and a
  // literal stays a literal, with its quote doubled again. SET PASSWD is not in the list: its text
  // does not carry the password, so it has a test of its own.
  const char* statements[] = {
      "SET CATALOG 'c'",
      "SET NAMES 'n'",
      "SET CONSTRAINTS ALL DEFERRED",
      "SET CONSTRAINTS a, s.b IMMEDIATE",
      "SET SCHEMA k.s",
      "SET SCHEMA 'it''s'",
      "SET SESSION AUTHORIZATION u",
      "SET SESSION AUTHORIZATION 'u'",
      "SET TIME ZONE LOCAL",
      "SET TIME ZONE INTERVAL '12' MINUTE",
      "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED",
      "SET TRANSACTION ISOLATION LEVEL READ COMMITTED",
      "SET TRANSACTION READ ONLY",
      "SET TRANSACTION ISOLATION LEVEL VERSIONED",
      "SET TRANSACTION LOCKING REALISTIC",
      "SET TRANSACTION DIAGNOSTICS SIZE 5",
      "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ WRITE, LOCKING DEFERRED, DIAGNOSTICS SIZE 2",
      "SET UNIQUE = 5 FOR t",
      "SET UNIQUE = -5 FOR MODULE.t",
      "SET UNIQUE FOR k.s.t (c)",
      "SET UNIQUE = 1 FOR t FOR REPLICATION",
      "SET UNIQUE FOR t (c) FOR REPLICATION",
      "SET :X = 1",
      "SET :X = -1",
      "SET COMMIT FALSE",
      "SET DESCRIBE SELECT TRUE",
      "SET DESCRIBE TRANSACTION FALSE",
      "SET MAX FETCH SIZE 10",
      "SET SQL IN USAGE TRUE",
      "SET SQL IN USAGE FALSE GLOBAL",
      "SET CHECK ON ADD CONSTRAINT TRUE",
      "SET WRITE SQL FALSE GLOBAL",
      "SET WRITE SQL TRUE",
      "SET TRANSACTION LOG LIMIT 100",
      "SET TRANSACTION MAX TO 8",
      "SET CONNECTION MAX TO 8",
      "SET DATABASE IDENTITY 7",
      "SET DATABASE TRANSACTION 9",
      "SET COPY SQL LOG TO CONSOLE 1",
      "SET POSITION OF ERRORS TRUE",
      "SET RETURN COMPLETION CONDITION FALSE",
      "SET RETURN META_DATA TRUE",
      // SET UNIQUE as a value.
      "INSERT INTO T VALUES (SET UNIQUE = 5 FOR U, SET UNIQUE FOR U (C) FOR REPLICATION)",
      "UPDATE T SET A = SET UNIQUE FOR U (C)",
  };
  // The user set above stays in force for the whole loop, while each statement gets a new context.
  for (const char* text : statements) {
    TextContext t;
    t.roundTrip(text, nullptr, writeStatements);
  }
}

// The password here is three characters long, p'w, yet five stars are written, so the text gives
// away neither its content nor its length.
TEST(SetText, PasswordIsHiddenInEveryMode) {
  TextContext t;
  QVExecuteContext* c = t.get();
  qvtest::ParseResult parsed = t.parser().parse("SET PASSWD 'p''w'");
  ASSERT_TRUE(parsed.errors.empty());
  EXPECT_EQ(written(t, parsed.node), "SET PASSWD '*****';");
  // The mode is changed on the context after parsing, and the same tree is written again, so only
  // the writer's choice is being tested.
  c->sqlTextSecrets = QVGSQL_SECRETS_REPLAY;  // the transaction log's text hides it too
  EXPECT_EQ(written(t, parsed.node), "SET PASSWD '*****';");
}

}  // namespace
