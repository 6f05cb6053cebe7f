/*
 * Checks how SET statements are read: which node kind comes out, what its slots hold and which
 * errors are reported, for well-formed and malformed text alike. The form tests pass afterSet to
 * ParserContext::parse, so that only the SET production runs; the debugging-switch tests go
 * through the whole statement list instead. Those also depend on global state, namely the session
 * services, ksb_level and the named debug flags, which must be in place before parse is called.
 * SessionUser and DebugSwitch set that state for a scope and reset it at its end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KSDiagnostics.h"
#include "ParserTestSupport.h"
#include "QVParseSet.h"

namespace {

using qvtest::ParserContext;
using qvtest::SE;
using qvtest::SY;
using Errors = std::vector<std::string>;

// The production alone, entered after SET, so that tokens it leaves add no
// separator error.
IL1Atom* afterSet(QVExecuteContext* context) {
  // parse starts at the first token, which is SET itself; qvparseSet begins at the word after it.
  qvtpNextToken(context);
  return qvparseSet(context);
}

// Slots 1 to 3 hold isolation, access and locking as numbers. Defaults for access and locking
// follow the isolation level: READ UNCOMMITTED alone gives 1, 1, 2, SERIALIZABLE gives 8, 2, 8.
// Without a level the isolation is 8, but a statement with nothing except DIAGNOSTICS SIZE leaves
// all three at 0. A mode given twice reports SE(169): the two access modes join to 1 + 2 = 3, and
// of two sizes the last one stays.
TEST(ParseSet, TransactionModesAndTheirDefaults) {
  // Marks rows whose slot 4 must be null, among them the size 'x' that is refused with SY(173).
  constexpr int32_t kNoSize = -1;
  struct Case {
    const char* text;
    int32_t isolation, access, locking, size;
    Errors errors;
  } cases[] = {
      {"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", 8, 2, 8, kNoSize, {}},
      {"SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED", 1, 1, 2, kNoSize, {}},
      {"SET TRANSACTION READ ONLY", 8, 1, 8, kNoSize, {}},
      {"SET TRANSACTION ISOLATION LEVEL VERSIONED, READ WRITE", 16, 1, 2, kNoSize, {SE(11)}},
      {"SET TRANSACTION DIAGNOSTICS SIZE 5", 0, 0, 0, 5, {}},
      {"SET TRANSACTION READ ONLY, READ WRITE", 8, 3, 8, kNoSize, {SE(169)}},
      {"SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED, READ WRITE", 1, 2, 2, kNoSize, {SE(171)}},
      {"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, LOCKING REALISTIC, DIAGNOSTICS SIZE 3", 4, 2, 4, 3, {}},
      {"SET TRANSACTION LOCKING DEFERRED", 8, 2, 1, kNoSize, {}},
      {"SET TRANSACTION ISOLATION LEVEL READ COMMITTED, ISOLATION LEVEL READ COMMITTED", 2, 2, 2, kNoSize,
       {SE(169)}},
      {"SET TRANSACTION DIAGNOSTICS SIZE 1, DIAGNOSTICS SIZE 2", 0, 0, 0, 2, {SE(169)}},
      {"SET TRANSACTION DIAGNOSTICS SIZE 'x'", 0, 0, 0, kNoSize, {SY(173)}},
      {"SET TRANSACTION ISOLATION SERIALIZABLE", 8, 2, 8, kNoSize, {SY(166)}},
      {"SET TRANSACTION ISOLATION LEVEL READ", 8, 2, 8, kNoSize, {SY(167)}},
      {"SET TRANSACTION ISOLATION LEVEL REPEATABLE", 4, 2, 2, kNoSize, {SY(168)}},
      {"SET TRANSACTION READ", 8, 2, 8, kNoSize, {SY(165)}},
      {"SET TRANSACTION LOCKING", 8, 2, 8, kNoSize, {SY(247)}},
      {"SET TRANSACTION", 8, 2, 8, kNoSize, {SY(170)}},
  };
  for (const Case& c : cases) {
    ParserContext context;
    qvtest::ParseResult result = context.parse(c.text, afterSet);
    EXPECT_EQ(result.errors, c.errors) << c.text;
    // ASSERT, because the slot reads below make sense only on a node of this kind. Rows with
    // errors must build one too.
    ASSERT_EQ(il1Kind(result.node), QVNODE_SET_TRANSACTION) << c.text;
    EXPECT_EQ(il1SlotValue(result.node, 1), c.isolation) << c.text;
    EXPECT_EQ(il1SlotValue(result.node, 2), c.access) << c.text;
    EXPECT_EQ(il1SlotValue(result.node, 3), c.locking) << c.text;
    // Slot 4 is a child node, not a number like slots 1 to 3.
    const IL1Atom* size = il1Child(result.node, 4);
    if (c.size == kNoSize) {
      EXPECT_EQ(size, nullptr) << c.text;
    } else {
      ASSERT_NE(size, nullptr) << c.text;
      // The size literal is the last node dumped and its value the last field of that line, so the
      // text after the final ", " is the number: a line ending in "DECIMAL, 0x2, 10" yields "10".
      EXPECT_EQ(result.dump.back().substr(result.dump.back().rfind(", ") + 2), std::to_string(c.size)) << c.text;
    }
  }
}

// An error does not always cost the node. SET WRITE TRUE reports the missing SQL and still yields
// kind 266 with slot 1 at 1, whereas SET SQL USAGE TRUE reports the missing IN and yields nothing.
// Each row pins down which of the two its form does.
TEST(ParseSet, EveryFormItsKindAndItsErrors) {
  // User 7 is not the system user, whose key is 1, so the GLOBAL form of SET WRITE SQL is refused
  // with SE(355), though its node is still built.
  qvtest::SessionUser other(7);
  constexpr int kNone = -1;  // no statement
  struct Case {
    const char* text;
    int kind;
    Errors errors;
    int32_t slot1 = 0;  // checked when the kind's slot 1 is a number
  } cases[] = {
      {"SET DESCRIBE TRANSACTION MAYBE", 255, {SY(438, "TRUE|FALSE")}, 0},
      {"SET DESCRIBE TRANSACTION TRUE", 255, {}, 1},
      {"SET DESCRIBE MAYBE", 255, {SY(438, "TRANSACTION")}, 0},
      {"SET DESCRIBE SELECT FALSE", 237, {}, 0},
      {"SET DESCRIBE SELECT", kNone, {SY(276)}},
      {"SET TIME ZONE LOCAL", 36, {}},
      {"SET TIME ZONE INTERVAL '12' MINUTE", 36, {}},
      {"SET TIME LOCAL", kNone, {SY(82)}},
      {"SET 5", kNone, {SY(162)}},
      {"SET :X = 1", 227, {}},
      {"SET :X 1", 227, {SY(174)}},
      {"SET WRITE SQL TRUE GLOBAL", 266, {SE(355)}, 1},
      {"SET WRITE SQL TRUE", 266, {}, 1},
      {"SET WRITE TRUE", 266, {SY(438, "SQL")}, 1},
      {"SET WRITE SQL MAYBE", 266, {SY(276)}, 0},
      {"SET SQL IN USAGE FALSE GLOBAL", 247, {}, 0},
      {"SET SQL USAGE TRUE", kNone, {SY(438, "IN")}},
      {"SET COMMIT TRUE", 236, {}, 1},
      {"SET COMMIT 1", kNone, {SY(276)}},
      {"SET CHECK ON ADD CONSTRAINT TRUE", 259, {}, 1},
      {"SET CHECK ON ADD TRUE", kNone, {SY(438, "CONSTRAINT")}},
      {"SET CHECK ON ADD CONSTRAINT 1", kNone, {SY(438, "TRUE or FALSE")}},
      {"SET POSITION OF ERRORS FALSE", 283, {}, 0},
      {"SET POSITION OF MISTAKES FALSE", kNone, {SY(438, "ERRORS")}},
      {"SET RETURN COMPLETION CONDITION TRUE", 317, {}, 1},
      {"SET RETURN META_DATA FALSE", 325, {}, 0},
      {"SET RETURN META_DATA 0", kNone, {SY(438, "TRUE | FALSE")}},
      {"SET RETURN COMPLETION TRUE", kNone, {SY(438, "CONDITION")}},
      {"SET CATALOG 'c'", 30, {}},
      {"SET NAMES ?", 33, {}},
      {"SET NAMES 5", 33, {SY(163)}},
      {"SET CONSTRAINTS ALL IMMEDIATE", 31, {}},
      {"SET CONSTRAINTS a, s.b DEFERRED", 31, {}},
      {"SET CONSTRAINTS ALL", 31, {SY(74)}},
      {"SET DEFAULT SCHEMA k.s FOR USER u", 32, {}},
      {"SET DEFAULT SCHEMA 's' FOR USER 'u'", 32, {}},
      {"SET DEFAULT s FOR USER u", kNone, {SY(296)}},
      {"SET DEFAULT SCHEMA s USER u", kNone, {SY(156)}},
      {"SET DEFAULT SCHEMA s FOR u", kNone, {SY(323)}},
      {"SET SCHEMA k.s", 34, {}},
      {"SET SCHEMA 's'", 34, {}},
      {"SET SESSION AUTHORIZATION u", 35, {}},
      {"SET SESSION AUTHORIZATION 'u', 'p'", 35, {}},
      {"SET SESSION AUTHORIZATION u, 5", 35, {SY(163)}},
      {"SET SESSION u", kNone, {SY(161)}},
      {"SET PASSWD 'p'", 210, {}},
      {"SET PASSWD p", 210, {SY(111)}},
      {"SET MAX FETCH SIZE 10", 245, {}},
      {"SET MAX SIZE 10", 245, {SY(438, "FETCH")}},
      {"SET TRANSACTION LOG LIMIT 100", 272, {}},
      {"SET TRANSACTION LOG 100", 272, {SY(438, "LIMIT")}},
      {"SET TRANSACTION MAX TO 8", 285, {}},
      {"SET CONNECTION MAX TO 8", 284, {}},
      {"SET CONNECTION TO 8", kNone, {SY(438, "MAX")}},
      {"SET DATABASE IDENTITY 7", 274, {}},
      {"SET DATABASE TRANSACTION 7", 275, {}},
      {"SET DATABASE 7", kNone, {SY(438, "IDENTITY")}},
      {"SET COPY SQL LOG TO CONSOLE 1", 286, {}},
      {"SET COPY SQL LOG CONSOLE 1", kNone, {SY(438, "TO")}},
      {"SET UNIQUE = 10 FOR t", 38, {}},
      {"SET", kNone, {SY(162)}},
  };
  for (const Case& c : cases) {
    ParserContext context;
    context.get()->dynamicParameters = 1;  // as in PREPARE, for "?"
    qvtest::ParseResult result = context.parse(c.text, afterSet);
    EXPECT_EQ(result.errors, c.errors) << c.text;
    if (c.kind == kNone) {
      EXPECT_EQ(result.node, nullptr) << c.text;
      continue;
    }
    ASSERT_EQ(il1Kind(result.node), c.kind) << c.text;
    // The signature has one letter per slot, so its first letter describes slot 1. Only 'i' marks
    // a number there; for other kinds the slot may hold a reference, and the row's slot1 is
    // ignored.
    const char* signature = il1KindSignatureOf(c.kind);
    if (signature[0] == 'i') {
      EXPECT_EQ(il1SlotValue(result.node, 1), c.slot1) << c.text;
    }
  }
}

// The slots that the forms above leave to their trees.
TEST(ParseSet, TreesOfTheValueForms) {
  // One context serves all the parses here. Nodes live in its zone, which parse keeps from call to
  // call, so a node outlives the temporary ParseResult it was taken from.
  ParserContext context;
  context.get()->dynamicParameters = 1;
  EXPECT_EQ(context.parse("SET TIME ZONE LOCAL", afterSet).dump,
            (std::vector<std::string>{"@ [ 36, 3] SET TIME ZONE: @", "   @ [ 79, 2] LocalTimeZone"}));
  // A dynamic parameter takes the type its setting needs.
  EXPECT_EQ(il1SlotValue(il1Child(context.parse("SET NAMES ?", afterSet).node, 1), 1), 9);
  EXPECT_EQ(il1SlotValue(il1Child(context.parse("SET TIME ZONE ?", afterSet).node, 1), 1), 19);
  // The missing "=" is SY(174) in the table above; the node is kept, but its value slot stays
  // null.
  qvtest::ParseResult unvalued = context.parse("SET :X 1", afterSet);
  EXPECT_EQ(il1Child(unvalued.node, 2), nullptr);
  qvtest::ParseResult constraints = context.parse("SET CONSTRAINTS ALL IMMEDIATE", afterSet);
  // ALL is stored as a null name list.
  EXPECT_EQ(il1Child(constraints.node, 1), nullptr);
  EXPECT_EQ(il1SlotValue(constraints.node, 2), QVCONSTRAINTS_IMMEDIATE);
  // With neither IMMEDIATE nor DEFERRED the slot holds a mode of its own, so a reader of the tree
  // can't take it for either.
  EXPECT_EQ(il1SlotValue(context.parse("SET CONSTRAINTS ALL", afterSet).node, 2), QVCONSTRAINTS_ERROR);
  // Slot 1 carries the FALSE and slot 2 the GLOBAL.
  EXPECT_EQ(il1SlotValue(context.parse("SET SQL IN USAGE FALSE GLOBAL", afterSet).node, 2), 1);
}

// ksb_level and the "ksbset" flag, put back after each case.
class DebugSwitch {
 public:
  explicit DebugSwitch(int32_t level) {
    ksb_level = level;
    KSDebugSet("ksbset");
  }
  // Resets to fixed values, level 0 and flag cleared, not to those found at construction. An inner
  // DebugSwitch would therefore turn debugging off for an outer one.
  ~DebugSwitch() {
    ksb_level = 0;
    KSDebugClear("ksbset");
  }
  // A copy's destructor would reset the globals while the original is still in use.
  DebugSwitch(const DebugSwitch&) = delete;
  DebugSwitch& operator=(const DebugSwitch&) = delete;
};

// SET with a number changes ksb_level only when the level is already above 0, the "ksbset" flag is
// set and the user is the system user. With the level at 0 or the flag clear, SET 5 is an ordinary
// malformed SET and gives SY(162); with the wrong user it gives SE(355) and the level stays. SET
// with nothing after it means level 0. No row yields a node.
TEST(ParseSet, DebuggingSwitchIsTheSystemUsers) {
  struct Case {
    int32_t user;
    int32_t levelBefore;
    bool ksbset;
    const char* text;
    Errors errors;
    int32_t levelAfter;
    const char* line;  // in the standard output; null: nothing written
  } cases[] = {
      {1, 1, true, "SET 5", {}, 5, "set ksb_level 1 -> 5"},
      {7, 1, true, "SET 5", {SE(355)}, 1, nullptr},
      {1, 0, true, "SET 5", {SY(162)}, 0, nullptr},
      {1, 1, false, "SET 5", {SY(162)}, 1, nullptr},
      {1, 1, true, "SET 1", {}, 1, nullptr},  // unchanged: no line
      {1, 3, true, "SET ;", {}, 0, "set ksb_level 3 -> 0"},
      {1, 1, true, "SET TRUE", {SY(162)}, 1, nullptr},
  };
  for (const Case& c : cases) {
    qvtest::SessionUser user(c.user);
    DebugSwitch debug(c.levelBefore);
    // DebugSwitch has just set the flag, so rows that need it clear must undo that here.
    if (!c.ksbset) KSDebugClear("ksbset");
    ParserContext context;
    testing::internal::CaptureStdout();
    // No production is given, so the text runs through the statement list, SET included.
    qvtest::ParseResult result = context.parse(c.text);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.errors, c.errors) << c.text;
    EXPECT_EQ(result.node, nullptr) << c.text;
    EXPECT_EQ(ksb_level.load(), c.levelAfter) << c.text;
    // A row with a line allows other output around it; a row without one demands that nothing at
    // all was written.
    if (c.line) {
      EXPECT_NE(out.find(c.line), std::string::npos) << c.text << ": " << out;
    } else {
      EXPECT_EQ(out, "") << c.text;
    }
  }
}

// A quoted name after SET turns that debug flag on, and a following FALSE turns it off. Both need
// the system user; a refused statement leaves the flag as it was.
TEST(ParseSet, DebuggingSwitchSetsAndClearsNamedFlags) {
  qvtest::SessionUser system(1);
  DebugSwitch debug(1);
  ParserContext context;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(context.parse("SET 'setstmt_trace'").errors.empty());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(KSDebugIsSet("setstmt_trace"), 1);
  EXPECT_NE(out.find("set ksb facility setstmt_trace"), std::string::npos) << out;
  {
    qvtest::SessionUser other(7);
    EXPECT_EQ(context.parse("SET 'setstmt_trace' FALSE").errors, Errors{SE(355)});
    EXPECT_EQ(KSDebugIsSet("setstmt_trace"), 1);
  }
  // The inner SessionUser removed the session services when its scope ended and did not bring user
  // 1 back, so the system user has to be set up anew.
  qvtest::SessionUser again(1);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(context.parse("SET 'setstmt_trace' FALSE").errors.empty());
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(KSDebugIsSet("setstmt_trace"), 0);
  EXPECT_NE(out.find("unset ksb facility setstmt_trace"), std::string::npos) << out;
}

}  // namespace
