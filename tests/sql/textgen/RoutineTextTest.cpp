// Cursor, dynamic, routine, control-flow and trigger statements written,
// read back and written again; their trees packed and unpacked; and the
// writer's walk over deeply nested statements.
#include <gtest/gtest.h>

#include <string>

#include "IL1PackedTree.h"
#include "QVTestSupport.h"
#include "TextgenTestSupport.h"

namespace {

using qvtest::TextContext;

// Drops the 1 or 0 that qvgsqlStatements returns. Tests that must tell success from refusal call
// that function directly.
void writeStatements(QVExecuteContext* context, const IL1Atom* list) { qvgsqlStatements(context, list); }

// Shared by the round trip and the packing tests. The packing test takes only the first statement
// of a parsed request, so an entry should be one top-level statement; the semicolons inside
// PREPARE, BEGIN and IF belong to their bodies.
const char* const kStatements[] = {
    "DECLARE C CURSOR FOR SELECT A FROM T",
    "DECLARE C INSENSITIVE SCROLL CURSOR FOR SELECT A FROM T ORDER BY A DESC FOR READ ONLY",
    "DECLARE C CURSOR FOR SELECT A, B FROM T FOR UPDATE OF A, B",
    "DECLARE A, B INT DEFAULT 5",
    "DECLARE LOCAL TEMPORARY TABLE MODULE.T (A INT)",
    "OPEN C",
    "CLOSE C",
    "FETCH C",
    "FETCH PRIOR FROM C INTO :A",
    "FETCH ABSOLUTE 5 FROM C INTO :A, :B",
    "FETCH RELATIVE 2 FROM C",
    "EXECUTE 3",
    "EXECUTE 3 WITH (NULL, 1, :A)",
    "EXECUTE IMMEDIATE 'DELETE FROM T' INTO :A USING :X, OUT :Y, IN OUT :Z",
    "PREPARE UPDATE T SET A = ?; DELETE FROM T WHERE A = ?",
    "CALL P (1, 'x')",
    "CALL SPECIFIC S (1, 2)",
    "CALL P ()",
    "RETURN A + 1",
    "BEGIN COMMIT; ROLLBACK; END",
    "BEGIN END",
    "BEGIN PREPARE COMMIT; END",
    "IF A = 1 THEN COMMIT; ELSEIF A = 2 THEN ROLLBACK; ELSE BEGIN COMMIT; END; END IF",
    "IF A THEN COMMIT; END IF",
    "WHILE A < 3 DO UPDATE T SET A = A + 1; END WHILE",
    "CREATE FUNCTION F (IN :A INT, OUT :B CHAR(3), INOUT :C INT) RETURNS INT SPECIFIC S BEGIN RETURN :A; END",
    "CREATE PROCEDURE P () BEGIN IF :A > 0 THEN CALL Q (:A - 1); END IF; END",
    "CREATE PROCEDURE P (:A INT) BEGIN END",
    "CREATE PROCEDURE P (IN :A S.DM) BEGIN END",
    "CREATE FUNCTION F () RETURNS DM BEGIN RETURN 1; END",
    "DECLARE X, Y DM",
    "DROP FUNCTION F () RESTRICT",
    "DROP FUNCTION F CASCADE",
    "DROP PROCEDURE P (INT, CHAR(2)) RESTRICT",
    "DROP SPECIFIC PROCEDURE S CASCADE",
    ("CREATE TRIGGER TR AFTER INSERT OR DELETE OR UPDATE OF A, B ON T ORDER 2 "
     "REFERENCING OLD ROW AS O NEW ROW AS N OLD TABLE AS OT NEW TABLE AS NT "
     "FOR EACH ROW WHEN (N.A > 1) DELETE FROM U"),
    "CREATE TRIGGER TR INSTEAD OF UPDATE ON T BEGIN COMMIT; ROLLBACK; END",
    ("CREATE SCHEMA S CREATE PROCEDURE P () BEGIN COMMIT; END CREATE TABLE T (A INT) "
     "CREATE FUNCTION F () RETURNS INT BEGIN RETURN 1; END"),
};

// A fresh context for each text keeps one statement's nodes and output from affecting the next.
TEST(RoutineText, RoundTrips) {
  for (const char* text : kStatements) {
    TextContext t;
    t.roundTrip(text, nullptr, writeStatements);
  }
}

// Pins the exact spelling, which a round trip alone cannot do: a consistently odd layout would
// still read back. The cases also show defaults being spelled out: FETCH C gains NEXT, a cursor
// without a FOR clause gains FOR UPDATE, and a trigger without a granularity gains FOR EACH
// STATEMENT.
TEST(RoutineText, ExactTexts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CREATE FUNCTION f (IN :a INT) RETURNS INT BEGIN RETURN :a + 1; END",
       "CREATE FUNCTION \"f\"\n(\n  IN : \"a\" INT\n)\nRETURNS INT\nBEGIN\n   RETURN (:\"a\")+1;\nEND;"},
      {"CREATE PROCEDURE p () BEGIN END", "CREATE PROCEDURE \"p\"\n()\nBEGIN\nEND;"},
      {"FETCH C", "FETCH NEXT  FROM \"C\";"},
      {"EXECUTE 3 WITH ()", "EXECUTE 3 WITH();"},
      {"DECLARE C CURSOR FOR SELECT A FROM T", "DECLARE \"C\" CURSOR FOR SELECT \"A\" FROM \"T\" FOR UPDATE ;"},
      {"DECLARE C SCROLL CURSOR FOR SELECT A FROM T ORDER BY 1 FOR UPDATE OF A, B",
       "DECLARE \"C\" SCROLL CURSOR FOR SELECT \"A\" FROM \"T\" ORDER BY 1 FOR UPDATE OF \"A\", \"B\";"},
      {"DROP FUNCTION F () RESTRICT", "DROP FUNCTION \"F\"() RESTRICT;"},
      {"DROP SPECIFIC PROCEDURE S CASCADE", "DROP SPECIFIC PROCEDURE \"S\" CASCADE;"},
      {"BEGIN COMMIT; ROLLBACK; END", "BEGIN\n COMMIT WORK; ROLLBACK WORK;\nEND;"},
      // An ELSE holding one IF, however written, reads back as ELSEIF.
      {"IF A THEN COMMIT; ELSE IF B THEN COMMIT; END IF; END IF",
       "IF \"A\" THEN COMMIT WORK; ELSEIF \"B\" THEN COMMIT WORK; END IF;"},
      {"IF A THEN COMMIT; ELSE IF B THEN COMMIT; END IF; ROLLBACK; END IF",
       "IF \"A\" THEN COMMIT WORK; ELSE IF \"B\" THEN COMMIT WORK; END IF; ROLLBACK WORK; END IF;"},
      {"WHILE A COMMIT; END WHILE", "WHILE \"A\"  COMMIT WORK; END WHILE;"},
      // A domain stands where a data type may; the log replays this text.
      {"DECLARE x S.dm", "DECLARE \"x\" \"S\".\"dm\";"},
      {"PREPARE COMMIT; ROLLBACK", "PREPARE  COMMIT WORK; ROLLBACK WORK;;"},
      {"CREATE TRIGGER TR AFTER DELETE ON T DELETE FROM U",
       "CREATE TRIGGER \"TR\" AFTER DELETE\nON \"T\"\nFOR EACH STATEMENT\n DELETE FROM \"U\";\n;"},
      {"CREATE TRIGGER TR BEFORE INSERT ON T BEGIN COMMIT; END",
       "CREATE TRIGGER \"TR\" BEFORE INSERT\nON \"T\"\nFOR EACH STATEMENT\nBEGIN\n COMMIT WORK;\nEND;\n;"},
  };
  for (const Case& c : cases) {
    TextContext t;
    // The returned text is compared only after roundTrip has read it again, so the odd spacing and
    // doubled semicolons are also known to parse. In PREPARE COMMIT; ROLLBACK the first two
    // semicolons end the inner statements and the third ends PREPARE itself.
    EXPECT_EQ(t.roundTrip(c.in, nullptr, writeStatements), c.out);
  }
}

// A trigger's timing, events and granularity are written as they stand, so
// a stored tree whose word is any other text is refused, never spliced into
// the logged statement.
TEST(RoutineText, TriggerWordsAreOnlyTheirOwn) {
  TextContext t;
  QVExecuteContext* c = t.get();
  // Builds the trigger tree directly, because the parser would not produce arbitrary words in
  // these slots. Slot 1 is the name, 2 the timing, 3 the event, 6 the table, 8 the granularity and
  // 10 the list of body statements; the other slots are left unset.
  auto trigger = [&](const char* timing, const char* event, const char* granularity) {
    IL1Atom* node = il1MakeN(c, 327, 11);
    il1SetChild(node, 1, t.table("tr"));
    il1SetChild(node, 2, il1MakeString(c, nullptr, timing));
    il1SetChild(node, 3, il1MakeString(c, nullptr, event));
    il1SetChild(node, 6, t.table("t"));
    il1SetChild(node, 8, il1MakeString(c, nullptr, granularity));
    il1SetChild(node, 10, t.list({il1Make0(c, 171)}));
    return node;
  };
  // The same builder succeeds with accepted words, so a refusal below cannot be blamed on the
  // shape of the tree.
  EXPECT_EQ(qvgsqlStatements(c, trigger("AFTER", "INSERT", "ROW")), 1);
  EXPECT_EQ(t.text(), "CREATE TRIGGER \"tr\" AFTER INSERT\nON \"t\"\nFOR EACH ROW\n COMMIT WORK;\n;");
  const char* forged[][3] = {{"AFTER; DROP TABLE x", "INSERT", "ROW"},
                             {"AFTER", "DELETE", "ROW"},
                             {"AFTER", "INSERT", "ROW\n; DROP TABLE x"}};
  for (const auto& words : forged) {
    // A refusal has two parts: the return value is 0 and a failure text is left in the context for
    // the caller to report.
    EXPECT_EQ(qvgsqlStatements(c, trigger(words[0], words[1], words[2])), 0) << words[0] << words[2];
    EXPECT_NE(qvgsqlFailure(c), nullptr);
  }
}

// Routine and trigger definitions are stored packed: every reference lands
// inside the block, and the unpacked tree writes the same text.
TEST(RoutineText, PackedDefinitionsWriteTheSameText) {
  for (const char* text : kStatements) {
    TextContext t;
    QVExecuteContext* c = t.get();
    qvtest::ParseResult parsed = t.parser().parse(text);
    ASSERT_TRUE(parsed.errors.empty()) << text;
    // The parser returns a list, and only its first statement is written, packed and compared.
    const IL1Atom* tree = il1ListItem(parsed.node);
    ASSERT_EQ(qvgsqlStatements(c, tree), 1) << text;
    // Keeps a copy, because the context's text is replaced when the unpacked tree is written
    // below.
    std::string written = t.text();
    const uint8_t* packed = il1PackTree(c, tree);
    size_t size = il1PackedSize(packed);
    // The packed size goes in with the block, and a null result means the block was refused.
    IL1Atom* back = il1UnpackStoredTree(c, packed, size);
    ASSERT_NE(back, nullptr) << text;
    const auto* begin = reinterpret_cast<const char*>(back);
    // Walks the unpacked tree with an explicit list of nodes still to visit, starting at the root,
    // which is also the start of the block.
    std::vector<const IL1Atom*> pending{back};
    while (!pending.empty()) {
      const IL1Atom* node = pending.back();
      pending.pop_back();
      const auto* at = reinterpret_cast<const char*>(node);
      // A node outside this range would show a reference that was not moved into the unpacked
      // block, for instance one still pointing into the parsed tree. The upper bound allows the
      // unpacked form up to twice the packed size.
      ASSERT_TRUE(at >= begin && at < begin + 2 * size) << text << ": kind " << il1Kind(node);
      const std::string signature = il1KindSignature(node);
      // Letter i of the signature describes child i + 1, and the signature may be longer than the
      // node. With a word count of 3, i = 0 passes (2 < 3) and child 1 is looked at, while i = 1
      // stops the loop (3 < 3 fails).
      for (size_t i = 0; i < signature.size() && i + 2 < il1WordCount(node); i++) {
        // Only slots marked n hold node references; following any other slot would treat plain
        // data as a pointer. Empty slots are skipped.
        if (signature[i] == 'n' && il1Child(node, static_cast<int>(i + 1))) {
          pending.push_back(il1Child(node, static_cast<int>(i + 1)));
        }
      }
    }
    // The dumps compare structure and the texts compare output, so a difference the writer does
    // not show is still caught.
    EXPECT_EQ(qvtest::MaskedDump(back), qvtest::MaskedDump(tree)) << text;
    ASSERT_EQ(qvgsqlStatements(c, back), 1) << text;
    EXPECT_EQ(t.text(), written) << text;
  }
}

// The writer walks nested statements with a stack of its own: 200 nested
// IFs read back, and a tree nested 100,000 deep writes on a session's stack.
void deepWriting();

// The work runs on a stack of limited size, so a writer that called itself once per nesting level
// would fail here.
TEST(RoutineText, DeepNesting) { qvtest::RunOnStack(512000, [] { deepWriting(); }); }

// A function of its own returning void, as the ASSERT macros need: a failed one returns from here
// and skips the remaining parts.
void deepWriting() {
  {
    std::string text;
    for (int i = 0; i < 200; i++) text += "IF A THEN ";
    text += "COMMIT;";
    // One END IF for each IF opened above; the innermost statement is the single COMMIT.
    for (int i = 0; i < 200; i++) text += " END IF;";
    TextContext t;
    auto first = t.parser().parse(text, nullptr, false);
    ASSERT_TRUE(first.errors.empty());
    ASSERT_EQ(qvgsqlStatements(t.get(), first.node), 1);
    std::string written = t.text();
    auto again = t.parser().parse(written, nullptr, false);
    ASSERT_TRUE(again.errors.empty());
    ASSERT_EQ(qvgsqlStatements(t.get(), again.node), 1);
    EXPECT_EQ(t.text(), written);
  }
  {
    // A long ELSEIF chain is one level deep in the text as in the request.
    std::string chain = "IF A = 0 THEN COMMIT;";
    // Together with the opening branch this makes 20,000 conditions, A = 0 to A = 19999. The
    // distinct numbers make a branch lost or moved on the second reading visible in the text.
    for (int i = 1; i < 20000; i++) chain += " ELSEIF A = " + std::to_string(i) + " THEN COMMIT;";
    chain += " END IF";
    TextContext t;
    auto first = t.parser().parse(chain, nullptr, false);
    ASSERT_TRUE(first.errors.empty());
    ASSERT_EQ(qvgsqlStatements(t.get(), first.node), 1);
    std::string written = t.text();
    auto again = t.parser().parse(written, nullptr, false);
    ASSERT_TRUE(again.errors.empty());
    ASSERT_EQ(qvgsqlStatements(t.get(), again.node), 1);
    EXPECT_EQ(t.text(), written);
  }
  TextContext t;
  QVExecuteContext* c = t.get();
  constexpr int kDepth = 100000;
  // The tree is built from the inside out, starting with the COMMIT, so that making it needs no
  // recursion either.
  IL1Atom* deep = il1Make0(c, 171);
  for (int i = 0; i < kDepth; i++) {
    // Even steps wrap the tree in an IF without ELSE and odd steps in a BEGIN block. The last step
    // is i = 99999, which is odd, so the outermost statement is a block.
    deep = i % 2 ? il1Make1(c, 254, t.list({deep})) : il1Make3(c, 232, t.col("A"), t.list({deep}), nullptr);
  }
  ASSERT_EQ(qvgsqlStatements(c, deep), 1) << qvgsqlFailure(c);
  std::string written = t.text();
  // This text is not parsed again. The checks look at both ends, which belong to the outermost
  // block, and then for the COMMIT, which shows that the walk reached the innermost level.
  EXPECT_EQ(written.substr(0, 7), "BEGIN\n ");
  EXPECT_EQ(written.substr(written.size() - 5), "\nEND;");
  EXPECT_NE(written.find("COMMIT WORK;"), std::string::npos);
}

}  // namespace
