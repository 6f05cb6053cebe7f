// Table, index and view definitions: exact texts, and texts that read back
// as the same tree.
#include <gtest/gtest.h>

#include <string>

#include "IL1PackedTree.h"
#include "TextgenTestSupport.h"

namespace {

using qvtest::TextContext;

// Gives qvgsqlStatements the shape of the writer callback that roundTrip takes. The wrapper
// returns nothing, so a failure can show only in the text that was written.
void writeStatements(QVExecuteContext* context, const IL1Atom* list) { qvgsqlStatements(context, list); }

std::string written(TextContext& t, const std::string& text) { return t.statements(text); }

// Pins the spelling itself, which a round trip can't do: a writer that changed its spacing, its
// quoting or the defaults it spells out would still read back as the same tree. Here a constraint
// given without timing comes out with INITIALLY IMMEDIATE NOT DEFERRABLE.
TEST(DefinitionText, ExactTexts) {
  // Similar inputs can need different outputs. An empty CACHE(,,) vanishes from CREATE INDEX but
  // stays on a UNIQUE constraint. In the collation case the doubled quote keeps "); DROP TABLE T;
  // --" inside the one external name, so the output is a single statement whose quote is doubled
  // again.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CREATE TABLE t (a INT NOT NULL, b VARCHAR(10) DEFAULT 'x', PRIMARY KEY (a))",
       "CREATE TABLE \"t\"(\"a\" INT,\"b\" VARCHAR(10) DEFAULT 'x', CHECK(\"a\" IS NOT NULL) INITIALLY IMMEDIATE "
       "NOT DEFERRABLE, PRIMARY KEY(\"a\") INITIALLY IMMEDIATE NOT DEFERRABLE);"},
      {"CREATE INDEX I ON T (A) CACHE(,20,)", "CREATE INDEX \"I\" ON \"T\"(\"A\") CACHE(,20,);"},
      {"CREATE INDEX ON T (A, B) CACHE(,,)", "CREATE INDEX ON \"T\"(\"A\",\"B\");"},
      {"CREATE TABLE T (A INT UNIQUE CACHE(,,))",
       "CREATE TABLE \"T\"(\"A\" INT, UNIQUE(\"A\") INITIALLY IMMEDIATE NOT DEFERRABLE CACHE(,,));"},
      {"CREATE GLOBAL TEMPORARY TABLE T (A INT)", "CREATE GLOBAL TEMPORARY TABLE \"T\"(\"A\" INT) ON COMMIT DELETE ROWS;"},
      {"DECLARE LOCAL TEMPORARY TABLE MODULE.T (A INT) ON COMMIT PRESERVE ROWS",
       "DECLARE LOCAL TEMPORARY TABLE MODULE.\"T\"(\"A\" INT) ON COMMIT PRESERVE ROWS;"},
      {"CREATE TABLE T (A INT, FOREIGN KEY (A) REFERENCES U MATCH FULL ON DELETE CASCADE)",
       "CREATE TABLE \"T\"(\"A\" INT, FOREIGN KEY(\"A\") REFERENCES \"U\" MATCH FULL ON DELETE CASCADE "
       "INITIALLY IMMEDIATE NOT DEFERRABLE);"},
      {"CREATE TABLE \"a\"\"b\" (\"c\"\"d\" INT DEFAULT UNIQUE)", "CREATE TABLE \"a\"\"b\"(\"c\"\"d\" INT DEFAULT UNIQUE);"},
      {"CREATE COLLATION C FOR L FROM EXTERNAL ('x''); DROP TABLE T; --')",
       "CREATE COLLATION \"C\" FOR \"L\" FROM EXTERNAL('x''); DROP TABLE T; --');"},
      {"CREATE ASSERTION A CHECK (1 < 2)", "CREATE ASSERTION \"A\" CHECK(1<2);"},
      {"CREATE VIEW V AS SELECT A FROM T WITH CHECK OPTION",
       "CREATE VIEW \"V\" AS SELECT \"A\" FROM \"T\" WITH CASCADED CHECK OPTION;"},
  };
  for (const Case& c : cases) {
    // A new context for each case, so that no text or parser state carries over from the case
    // before.
    TextContext t;
    EXPECT_EQ(written(t, c.in), c.out) << c.in;
  }
}

// Has no expected texts, so a change of spelling alone does not fail it. The comparison is left to
// roundTrip, whose returned text is not used here.
TEST(DefinitionText, RoundTrip) {
  // The two foreign keys with both actions name ON DELETE and ON UPDATE in opposite orders, so the
  // reader has to take either. The long CREATE SCHEMA holds its elements one after another with no
  // semicolon between them, unlike separate statements.
  const char* statements[] = {
      "CREATE TABLE T (A INT, B VARCHAR(10) CHARACTER SET LATIN1 DEFAULT 'it''s' COLLATE C)",
      "CREATE TABLE T (C INTERVAL DAY(5) TO SECOND, D INTERVAL YEAR(3))",
      "CREATE TABLE S.T (A INT DEFAULT -5, B DECIMAL(10, 2) DEFAULT 1.5, C DATE DEFAULT CURRENT_DATE)",
      "CREATE TABLE T (A CHAR(20) DEFAULT NEW_UID(16), B INT DEFAULT NULL, C D)",
      "CREATE TABLE T (A INT, CONSTRAINT K PRIMARY KEY (A) DEFERRABLE CACHE(1,2,3), UNIQUE (A) INITIALLY DEFERRED)",
      "CREATE TABLE T (A INT, CHECK (A > 1), FOREIGN KEY (A) REFERENCES C.S.U (B) MATCH PARTIAL "
      "ON DELETE SET DEFAULT ON UPDATE SET NULL)",
      "CREATE TABLE T (A INT, FOREIGN KEY (A) REFERENCES U ON UPDATE CASCADE ON DELETE SET NULL)",
      "CREATE GLOBAL TEMPORARY TABLE T (A INT) ON COMMIT PRESERVE ROWS",
      "CREATE LOCAL TEMPORARY TABLE T (A INT)",
      "DECLARE LOCAL TEMPORARY TABLE MODULE.T (A INT)",
      "CREATE INDEX I ON T (A, B) CACHE(10,,)",
      "CREATE INDEX ON S.T (A)",
      "CREATE VIEW V (X, Y) AS SELECT A, B FROM T WHERE A > 1 WITH LOCAL CHECK OPTION",
      "CREATE VIEW V AS SELECT A FROM T UNION SELECT B FROM U",
      "CREATE TRANSACTION LOG",
      "CREATE DOMAIN S.D AS VARCHAR(8) CHARACTER SET LATIN1 DEFAULT 'x' CONSTRAINT K CHECK (VALUE <> '') "
      "CHECK (VALUE > 'a') DEFERRABLE COLLATE C",
      "CREATE DOMAIN D AS INT DEFAULT UNIQUE",
      "CREATE ASSERTION A CHECK (EXISTS (SELECT A FROM T))",
      "CREATE COLLATION C FOR S.L FROM EXTERNAL ('it''s.col') NO PAD",
      "CREATE COLLATION C FOR L FROM TRANSLATION T THEN COLLATION D PAD SPACE",
      "CREATE COLLATION C FOR L FROM DESC (D)",
      "CREATE COLLATION C FOR L FROM DEFAULT",
      "CREATE COLLATION C FOR L FROM S.D",
      "CREATE TRANSLATION T FOR A TO B FROM EXTERNAL ('a''b')",
      "CREATE TRANSLATION T FOR A TO B FROM IDENTITY",
      "CREATE TRANSLATION T FOR A TO B FROM S.U",
      "CREATE USER U DEFAULT SCHEMA K.S",
      "CREATE USER 'u''v'",
      "CREATE GROUP G",
      "CREATE SCHEMA K.S AUTHORIZATION U DEFAULT CHARACTER SET L CREATE TABLE T (A INT) "
      "CREATE GLOBAL TEMPORARY TABLE G (A INT) CREATE VIEW V AS SELECT A FROM T CREATE DOMAIN D AS INT "
      "CREATE ASSERTION A CHECK (1 < 2) CREATE COLLATION C FOR L FROM DEFAULT "
      "CREATE TRANSLATE R FOR L TO M FROM IDENTITY",
      "CREATE SCHEMA AUTHORIZATION U",
  };
  for (const char* text : statements) {
    TextContext t;
    // The parser argument is null because these are whole statements, not a value or query that
    // needs its own parse function.
    t.roundTrip(text, nullptr, writeStatements);
  }
}

// A column's NOT NULL and CHECK are written as table constraints: the
// written text then reads back to itself.
TEST(DefinitionText, ColumnConstraintsBecomeTableConstraints) {
  // These can't go straight into roundTrip: the constraint moves from the column to the table, so
  // the tree of the input differs from the tree of the written text. In ExactTexts, "a INT NOT
  // NULL" turns into a later CHECK("a" IS NOT NULL).
  const char* statements[] = {
      "CREATE TABLE T (A INT NOT NULL CHECK (A > 0) UNIQUE, B INT REFERENCES U (C) INITIALLY DEFERRED)",
      "CREATE TABLE T (A INT CONSTRAINT N NOT NULL DEFERRABLE PRIMARY KEY CACHE(,5,))",
  };
  for (const char* text : statements) {
    TextContext t;
    // The first write does the move from column to table; only its result is expected to be
    // stable.
    std::string first = written(t, text);
    // Writing the re-read tree must give the same text again, so a constraint that was moved once
    // is neither moved again nor duplicated.
    EXPECT_EQ(t.roundTrip(first, nullptr, writeStatements), first) << text;
  }
}

// A stored definition keeps its text and its packed tree: the tree read
// back from the block writes the same text, which parses to the same tree.
TEST(DefinitionText, PackedTreesWriteTheirText) {
  const char* statements[] = {
      "CREATE VIEW V (X) AS SELECT A FROM T WHERE A > 1 WITH LOCAL CHECK OPTION",
      "CREATE TABLE T (A INT DEFAULT -5, B INT, CHECK (A > B), UNIQUE (B) CACHE(,2,))",
  };
  for (const char* text : statements) {
    TextContext t;
    // Takes the source text and makes its own checks, so a new case needs only another entry in
    // the list.
    t.expectPackedTreeWritesItsText(text);
  }
}

}  // namespace
