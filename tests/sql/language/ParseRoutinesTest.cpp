// DECLARE, the cursor and dynamic statements, routines, control flow,
// DROP FUNCTION / PROCEDURE and CREATE TRIGGER, and how deep statements may
// nest.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ParserTestSupport.h"
#include "QVParseCursors.h"
#include "QVParseRoutines.h"
#include "QVParseStatements.h"
#include "QVTestSupport.h"

namespace {

using qvtest::ParserContext;
using qvtest::items;
using qvtest::SE;
using qvtest::SY;

// A missing node becomes the string "(null)", so il1NodeText is not called without a node and a
// failed comparison prints something readable.
const char* text(const IL1Atom* node) { return node ? il1NodeText(node) : "(null)"; }

// One request with what parsing it must give. The errors are compared as a whole list and in
// order, so an empty list demands a parse without errors. The check is optional and sees the first
// statement's node.
struct Case {
  const char* text;
  int kind;  // of the first statement; -1: none
  std::vector<std::string> errors;
  std::function<void(const IL1Atom*)> check = nullptr;
};

// Parses the request in a context of its own, so nothing carries over from one case to the next,
// then compares errors, kind and, where given, the details of the node.
void run(const Case& c, const std::function<IL1Atom*(QVExecuteContext*)>& production = nullptr) {
  ParserContext context;
  qvtest::ParseResult result = context.parse(c.text, production);
  EXPECT_EQ(result.errors, c.errors) << c.text;
  // Without a production the result is a statement list and its item is examined; a production's
  // own node is taken as it is. An absent node or an empty list ends up as null, which the next
  // line turns into kind -1.
  const IL1Atom* first = production ? result.node : (result.node ? il1ListItem(result.node) : nullptr);
  EXPECT_EQ(first ? il1Kind(first) : -1, c.kind) << c.text;
  // A case that expects kind -1 has no node to look at, so its check would be skipped. The
  // expectations above do not stop the function, so a check can also run on a node of the wrong
  // kind.
  if (c.check && first) {
    // The checks are lambdas shared by one helper, so the trace is what tells which request a
    // failure inside them belongs to. An ASSERT in a check leaves that lambda alone, and the
    // remaining cases still run.
    SCOPED_TRACE(c.text);
    c.check(first);
  }
}

TEST(CursorStatements, DeclareOpenFetchClose) {
  const Case cases[] = {
      {"DECLARE C CURSOR FOR SELECT A FROM T", 212, {},
       [](const IL1Atom* n) {
         // Slots 2 and 3 are -1 when neither INSENSITIVE nor SCROLL is written. SCROLL sets slot 3
         // to 1 and leaves slot 2 at -1, as a later case shows.
         EXPECT_EQ(il1SlotValue(n, 2), -1);
         EXPECT_EQ(il1SlotValue(n, 3), -1);
         // Slot 6 tells whether the cursor can update. With no FOR clause it is 1 for this plain
         // cursor, but 0 once ORDER BY, INSENSITIVE or SCROLL is present. FOR READ ONLY gives 0,
         // and a FOR clause that fails to parse leaves -1.
         EXPECT_EQ(il1SlotValue(n, 6), 1);
       }},
      {"DECLARE C CURSOR FOR SELECT A FROM T ORDER BY A", 212, {},
       [](const IL1Atom* n) {
         EXPECT_EQ(il1SlotValue(n, 6), 0);
         EXPECT_EQ(items(il1Child(n, 5)).size(), 1u);
       }},
      {"DECLARE C CURSOR FOR SELECT A FROM T ORDER A", 212, {SY(187), SY(108)}},
      {"DECLARE C INSENSITIVE CURSOR FOR SELECT A FROM T FOR UPDATE", 212, {SY(410)}},
      {"DECLARE C INSENSITIVE CURSOR FOR SELECT A FROM T", 212, {},
       [](const IL1Atom* n) { EXPECT_EQ(il1SlotValue(n, 6), 0); }},
      {"DECLARE C SCROLL CURSOR FOR SELECT A FROM T", 212, {},
       [](const IL1Atom* n) {
         EXPECT_EQ(il1SlotValue(n, 2), -1);
         EXPECT_EQ(il1SlotValue(n, 3), 1);
         EXPECT_EQ(il1SlotValue(n, 6), 0);
       }},
      {"DECLARE C SCROLL CURSOR FOR SELECT A FROM T FOR UPDATE OF A, B", 212, {},
       [](const IL1Atom* n) {
         // The written FOR UPDATE wins over the 0 that SCROLL gives by itself. With INSENSITIVE
         // the same clause is error 410 instead.
         EXPECT_EQ(il1SlotValue(n, 6), 1);
         EXPECT_EQ(items(il1Child(n, 7)).size(), 2u);
       }},
      {"DECLARE C CURSOR FOR SELECT A FROM T FOR READ ONLY", 212, {},
       [](const IL1Atom* n) { EXPECT_EQ(il1SlotValue(n, 6), 0); }},
      {"DECLARE C CURSOR FOR SELECT A FROM T FOR READ", 212, {SY(165)}},
      {"DECLARE C CURSOR FOR SELECT A FROM T FOR DELETE", 212, {SY(168), SY(108)},
       [](const IL1Atom* n) { EXPECT_EQ(il1SlotValue(n, 6), -1); }},
      {"DECLARE C SCROLL FOR SELECT A FROM T", -1, {SY(409), SY(108)}},
      {"DECLARE C CURSOR SELECT A FROM T", -1, {SY(156), SY(108)}},
      {"DECLARE A, B, A INT", 225, {SE(435, "A")}},
      {"DECLARE A INT DEFAULT 5", 225, {},
       [](const IL1Atom* n) {
         EXPECT_EQ(items(il1Child(n, 1)).size(), 1u);
         EXPECT_EQ(il1Kind(il1Child(n, 3)), 4);
       }},
      {"DECLARE 5", -1, {SY(184), SY(108)}},
      {"DECLARE LOCAL TEMPORARY TABLE MODULE.T (A INT)", 92, {}},
      {"OPEN C", 213, {}},
      {"CLOSE C", 215, {}},
      {"FETCH C", 214, {},
       [](const IL1Atom* n) {
         EXPECT_STREQ(text(il1Child(n, 1)), "C");
         // Slot 2 is the fetch direction: 0 for NEXT, which is also what a bare FETCH gets, 3 for
         // LAST, 4 for ABSOLUTE and 5 for RELATIVE. Child 3 is the row count of the last two, and
         // child 4 is the INTO list; both are null when not written.
         EXPECT_EQ(il1SlotValue(n, 2), 0);
         EXPECT_EQ(il1Child(n, 3), nullptr);
         EXPECT_EQ(il1Child(n, 4), nullptr);
       }},
      {"FETCH FROM C", 214, {SY(61), SY(108)}},
      {"FETCH ABSOLUTE 5 FROM C INTO :A, :B", 214, {},
       [](const IL1Atom* n) {
         EXPECT_EQ(il1SlotValue(n, 2), 4);
         EXPECT_EQ(il1Kind(il1Child(n, 3)), 4);
         auto targets = items(il1Child(n, 4));
         ASSERT_EQ(targets.size(), 2u);
         for (const IL1Atom* target : targets) EXPECT_EQ(il1SlotValue(target, 1), 50);
         // The node keeps the name without its colon, so ":B" reads as "B".
         EXPECT_STREQ(text(il1Child(targets[1], 2)), "B");
       }},
      {"FETCH RELATIVE -2 FROM C", 214, {}, [](const IL1Atom* n) { EXPECT_EQ(il1SlotValue(n, 2), 5); }},
      {"FETCH LAST FROM C", 214, {}, [](const IL1Atom* n) { EXPECT_EQ(il1SlotValue(n, 2), 3); }},
      {"FETCH RELATIVE X FROM C", 214, {SY(172)}},
      {"FETCH PRIOR C", 214, {SY(147)}},
  };
  for (const Case& c : cases) run(c);
}

// FETCH NEXT FROM C is FETCH C written out.
TEST(CursorStatements, FetchNextIsTheDefault) {
  ParserContext context;
  auto written = context.parse("FETCH NEXT FROM C");
  // Both requests go through one context, and the whole dumps are compared, so a difference
  // anywhere in the dumped tree fails the test, not just one in the direction slot.
  auto plain = context.parse("FETCH C");
  EXPECT_EQ(written.dump, plain.dump);
}

TEST(DynamicStatements, ExecuteAndExecuteImmediate) {
  const Case cases[] = {
      {"EXECUTE 3", 242, {}, [](const IL1Atom* n) { EXPECT_EQ(il1Child(n, 2), nullptr); }},
      {"EXECUTE 3 WITH ()", 242, {}, [](const IL1Atom* n) { EXPECT_EQ(il1Child(n, 2), nullptr); }},
      {"EXECUTE 3 WITH (NULL, 1)", 242, {},
       [](const IL1Atom* n) {
         auto arguments = items(il1Child(n, 2));
         ASSERT_EQ(arguments.size(), 2u);
         // NULL as an argument is a real node of kind 0 with -1 in slot 1, not a null pointer. An
         // empty "WITH ()", by contrast, leaves child 2 null, just like no WITH at all.
         EXPECT_EQ(il1Kind(arguments[0]), 0);
         EXPECT_EQ(il1SlotValue(arguments[0], 1), -1);
         EXPECT_EQ(il1Kind(arguments[1]), 4);
       }},
      {"EXECUTE 3 WITH NULL", -1, {SY(80), SY(108)}},
      {"EXECUTE 3 WITH (1", 242, {SY(22)}},
      {"EXECUTE IMMEDIATE S USING IN OUT :X", 314, {},
       [](const IL1Atom* n) {
         auto arguments = items(il1Child(n, 3));
         ASSERT_EQ(arguments.size(), 1u);
         EXPECT_EQ(il1Kind(arguments[0]), 224);
         // "IN OUT" in two words gives the same mode 2 as INOUT in the next case.
         EXPECT_EQ(il1SlotValue(arguments[0], 1), 2);
       }},
      {"EXECUTE IMMEDIATE 'SELECT 1' INTO :A USING :X, IN :W, OUT :Y, INOUT :Z", 314, {},
       [](const IL1Atom* n) {
         EXPECT_EQ(items(il1Child(n, 2)).size(), 1u);
         std::vector<int32_t> modes;
         for (const IL1Atom* argument : items(il1Child(n, 3))) modes.push_back(il1SlotValue(argument, 1));
         // The modes are 0 for IN, 1 for OUT and 2 for INOUT. ":X" has no mode word and counts as
         // IN, so the four arguments give 0, 0, 1, 2.
         EXPECT_EQ(modes, (std::vector<int32_t>{0, 0, 1, 2}));
       }},
  };
  for (const Case& c : cases) run(c);
}

// PREPARE reads the rest of the request, "?" allowed and numbered from the
// context's counter; the request's end, with or without a ";", closes it.
TEST(DynamicStatements, PrepareTakesTheRestOfTheRequest) {
  // Starting the counter at 5 shows that the numbers come from the context and are not restarted
  // by PREPARE. The check after parsing makes sure that the leave to use "?" ends with the PREPARE
  // that gave it.
  auto fromFive = [](QVExecuteContext* c) {
    c->nextPlaceholder = 5;
    IL1Atom* list = qvparseStatements(c);
    EXPECT_EQ(c->dynamicParameters, 0);
    return list;
  };
  for (const char* text : {"PREPARE SET UNIQUE = ? FOR T; SET UNIQUE = ? FOR U",
                           "PREPARE SET UNIQUE = ? FOR T; SET UNIQUE = ? FOR U;"}) {
    ParserContext context;
    qvtest::ParseResult result = context.parse(text, fromFive);
    EXPECT_TRUE(result.errors.empty()) << text;
    EXPECT_TRUE(result.allRead) << text;
    auto statements = items(result.node);
    // The second SET UNIQUE belongs to the PREPARE, so the outer list has one statement and not
    // two. The sizes and kinds are asserted because the loop below reads the children of that
    // node.
    ASSERT_EQ(statements.size(), 1u);
    ASSERT_EQ(il1Kind(statements[0]), 243);
    std::vector<int32_t> numbers;
    for (const IL1Atom* prepared : items(il1Child(statements[0], 1))) {
      numbers.push_back(il1SlotValue(il1Child(prepared, 3), 2));
    }
    // Numbering runs on across the prepared statements: the first "?" takes 5 and the second 6.
    EXPECT_EQ(numbers, (std::vector<int32_t>{5, 6})) << text;
  }
  // Outside PREPARE "?" is refused.
  ParserContext context;
  EXPECT_FALSE(context.parse("SET UNIQUE = ? FOR T").errors.empty());
  EXPECT_TRUE(context.parse("PREPARE COMMIT; ROLLBACK").errors.empty());
}

// RETURNS decides the kind of a definition, not the word FUNCTION or PROCEDURE: a procedure with
// RETURNS is 217, and a function without it is 218. The calls are 220, and the drops are 228 and
// 229.
TEST(Routines, DefinitionsAndCalls) {
  const Case cases[] = {
      {"CREATE PROCEDURE P (:A INT) RETURNS INT BEGIN RETURN :A; END", 217, {},
       [](const IL1Atom* n) {
         EXPECT_EQ(il1Kind(il1Child(n, 5)), 93);
         auto body = items(il1Child(n, 4));
         ASSERT_EQ(body.size(), 1u);
         EXPECT_EQ(il1Kind(body[0]), 226);
         EXPECT_EQ(il1SlotValue(body[0], 1), 50);
       }},
      {"CREATE FUNCTION F (:A INT) BEGIN END", 218, {}},
      {"CREATE FUNCTION F (:A INT, :A CHAR) RETURNS INT BEGIN END", 217, {SE(104, "A")}},
      {"CREATE PROCEDURE P (IN :A INT, INOUT :B INT, OUT :C INT,) SPECIFIC S BEGIN COMMIT; ROLLBACK; END", 218, {},
       [](const IL1Atom* n) {
         std::vector<int32_t> modes;
         for (const IL1Atom* parameter : items(il1Child(n, 2))) modes.push_back(il1SlotValue(parameter, 3));
         // IN, INOUT, OUT in the order written give 0, 2, 1, the same numbers as the USING modes.
         // The comma before the closing parenthesis is accepted and adds no fourth parameter.
         EXPECT_EQ(modes, (std::vector<int32_t>{0, 2, 1}));
         EXPECT_EQ(il1Kind(il1Child(n, 3)), 84);
         EXPECT_EQ(items(il1Child(n, 4)).size(), 2u);
       }},
      {"CREATE PROCEDURE P () BEGIN END", 218, {}, [](const IL1Atom* n) { EXPECT_EQ(il1Child(n, 2), nullptr); }},
      {"CREATE PROCEDURE P COMMIT", 218, {SY(80), SY(438, "BEGIN"), SY(108)}},
      {"CREATE PROCEDURE P () BEGIN COMMIT;", 218, {SY(438, "END")}},
      {"CALL SPECIFIC S (1, 2)", 220, {},
       [](const IL1Atom* n) {
         // A call by specific name leaves the routine name in child 1 null and puts a node of kind
         // 84 in child 2. The DROP SPECIFIC case below does likewise, with child 3 for the
         // specific name.
         EXPECT_EQ(il1Child(n, 1), nullptr);
         EXPECT_EQ(il1Kind(il1Child(n, 2)), 84);
         EXPECT_EQ(items(il1Child(n, 3)).size(), 2u);
       }},
      {"CALL P ()", 220, {}, [](const IL1Atom* n) { EXPECT_EQ(il1Child(n, 3), nullptr); }},
      {"CALL P", 220, {SY(80)}},
      {"CALL P (1", 220, {SY(22)}},
      {"RETURN A + 1", 226, {}},
      {"DROP FUNCTION F () RESTRICT", 228, {},
       [](const IL1Atom* n) {
         auto types = items(il1Child(n, 2));
         ASSERT_EQ(types.size(), 1u);
         // Empty parentheses give a list of one null item. That keeps "F ()" apart from "F"
         // without parentheses, where child 2 itself is null, so code walking the type list must
         // expect a null item.
         EXPECT_EQ(types[0], nullptr);
         EXPECT_EQ(il1SlotValue(n, 4), 0);
       }},
      {"DROP FUNCTION F RESTRICT", 228, {}, [](const IL1Atom* n) { EXPECT_EQ(il1Child(n, 2), nullptr); }},
      {"DROP PROCEDURE P (INT, CHAR(2)) CASCADE", 229, {},
       [](const IL1Atom* n) {
         EXPECT_EQ(items(il1Child(n, 2)).size(), 2u);
         // Slot 4 is 0 for RESTRICT and 1 for CASCADE; it stays -1 when neither is written, which
         // is also error 157.
         EXPECT_EQ(il1SlotValue(n, 4), 1);
       }},
      {"DROP SPECIFIC FUNCTION S", 228, {SY(157)},
       [](const IL1Atom* n) {
         EXPECT_EQ(il1Child(n, 1), nullptr);
         EXPECT_EQ(il1Kind(il1Child(n, 3)), 84);
         EXPECT_EQ(il1SlotValue(n, 4), -1);
       }},
      {"DROP SPECIFIC TABLE T RESTRICT", 229, {SY(428), SY(157), SY(108)}},
      {"DROP PROCEDURE P (INT CASCADE", 229, {SY(22)}},
  };
  for (const Case& c : cases) run(c);
}

// Calls the production directly, without a routine around it. A parameter lacking its colon gives
// no list at all, and a wrong opening character stops at one error.
TEST(Routines, ParameterList) {
  Case c{"(A INT)", 179, {SY(60), SY(22)}};
  ParserContext context;
  qvtest::ParseResult result = context.parse(c.text, qvparseParameterList);
  EXPECT_EQ(result.errors, c.errors);
  EXPECT_EQ(result.node, nullptr);
  EXPECT_EQ(context.parse("[", qvparseParameterList).errors, (std::vector<std::string>{SY(80)}));
}

TEST(ControlFlow, BlocksIfAndWhile) {
  const Case cases[] = {
      {"BEGIN COMMIT; ROLLBACK; END", 254, {}, [](const IL1Atom* n) { EXPECT_EQ(items(il1Child(n, 1)).size(), 2u); }},
      {"BEGIN END", 254, {}},
      {"BEGIN COMMIT;", 254, {SY(438, "END")}},
      {"IF A = 1 THEN COMMIT; ELSEIF A = 2 THEN ROLLBACK; ELSE COMMIT; END IF", 232, {},
       [](const IL1Atom* n) {
         // ELSEIF has no node of its own: it becomes an IF node, the one item of the outer ELSE
         // list. Here the inner IF holds ROLLBACK (172) in its THEN list, and the final ELSE
         // belongs to it, so COMMIT (171) is in its child 3 and not in the outer one's.
         auto otherwise = items(il1Child(n, 3));
         ASSERT_EQ(otherwise.size(), 1u);
         ASSERT_EQ(il1Kind(otherwise[0]), 232);
         EXPECT_EQ(il1Kind(items(il1Child(otherwise[0], 2))[0]), 172);
         EXPECT_EQ(il1Kind(items(il1Child(otherwise[0], 3))[0]), 171);
       }},
      {"IF A THEN COMMIT; ROLLBACK; END IF", 232, {},
       [](const IL1Atom* n) {
         EXPECT_EQ(items(il1Child(n, 2)).size(), 2u);
         EXPECT_EQ(il1Child(n, 3), nullptr);
       }},
      {"IF A THEN COMMIT; END", 232, {SY(438, "IF")}},
      {"IF A THEN COMMIT;", 232, {SY(438, "END")}},
      {"IF A COMMIT", 232, {SY(438, "THEN"), SY(108)}},
      {"WHILE A < 3 COMMIT; END WHILE", 251, {}},
      {"WHILE A < 3 DO COMMIT; END WHILE", 251, {}},
      {"WHILE A DO COMMIT; END", 251, {SY(438, "WHILE")}},
      {"END", -1, {SY(180)}},
  };
  for (const Case& c : cases) run(c);
  ParserContext context;
  // DO may be left out after WHILE, and the tree must not show whether it was written.
  EXPECT_EQ(context.parse("WHILE A < 3 COMMIT; END WHILE").dump, context.parse("WHILE A < 3 DO COMMIT; END WHILE").dump);
}

TEST(Triggers, CreateTrigger) {
  const Case cases[] = {
      {"CREATE TRIGGER TR AFTER INSERT OR UPDATE OF A, B ON T ORDER 2 REFERENCING NEW ROW AS N OLD TABLE O "
       "FOR EACH ROW WHEN (N.A > 1) DELETE FROM U",
       327, {},
       [](const IL1Atom* n) {
         EXPECT_STREQ(text(il1Child(n, 2)), "AFTER");
         EXPECT_STREQ(text(il1Child(n, 3)), "INSERT");
         // INSERT is in child 3 and UPDATE in child 5, whose own child 2 lists the columns A and
         // B. Child 4 is null for this trigger.
         EXPECT_EQ(il1Child(n, 4), nullptr);
         EXPECT_EQ(items(il1Child(il1Child(n, 5), 2)).size(), 2u);
         const IL1Atom* aliases = il1Child(n, 7);
         // The aliases have fixed places whatever order they are written in: NEW ROW comes first
         // in the request, yet its N is in child 3 and the O of OLD TABLE in child 2.
         EXPECT_STREQ(text(il1Child(aliases, 2)), "O");
         EXPECT_STREQ(text(il1Child(aliases, 3)), "N");
         EXPECT_STREQ(text(il1Child(n, 8)), "ROW");
         EXPECT_NE(il1Child(n, 9), nullptr);
         EXPECT_EQ(items(il1Child(n, 10)).size(), 1u);
         EXPECT_EQ(il1Kind(il1Child(n, 11)), 4);
       }},
      {"CREATE TRIGGER TR INSTEAD OF DELETE ON T BEGIN COMMIT; END", 327, {},
       [](const IL1Atom* n) {
         EXPECT_STREQ(text(il1Child(n, 2)), "INSTEAD OF");
         // A trigger without FOR EACH gets STATEMENT, so the child is filled in even though the
         // request says nothing.
         EXPECT_STREQ(text(il1Child(n, 8)), "STATEMENT");
         // A BEGIN block is itself child 10, while the single DELETE of the case above sits there
         // in a list of one.
         EXPECT_EQ(il1Kind(il1Child(n, 10)), 254);
       }},
      {"CREATE TRIGGER TR BEFORE INSERT OR INSERT ON T COMMIT", 327, {SY(438, "xxx")}},
      {"CREATE TRIGGER TR ON T COMMIT", 327, {SY(438, "BEFORE|AFTER|INSTEAD OF"), SY(522, "trigger event")}},
      {"CREATE TRIGGER TR AFTER DELETE COMMIT", 327, {SY(438, "ON")}},
      {"CREATE TRIGGER TR AFTER DELETE ON T REFERENCING OLD ROW A OLD B COMMIT", 327, {SE(523, "OLD ROW")}},
      {"CREATE TRIGGER TR AFTER DELETE ON T REFERENCING COMMIT", 327, {SY(522, "referencing alias")}},
      {"CREATE TRIGGER TR AFTER DELETE ON T FOR ROW COMMIT", 327, {SY(438, "EACH")}},
      {"CREATE TRIGGER TR AFTER DELETE ON T FOR EACH COMMIT", 327, {SY(438, "ROW|STATEMENT")}},
      {"CREATE TRIGGER TR AFTER DELETE ON T COMMIT; ROLLBACK", 327, {SY(438, "<SQL statement>")}},
      {"CREATE TRIGGER TR AFTER DELETE ON T COMMIT;\n;", 327, {}},
      {"CREATE SCHEMA S CREATE PROCEDURE P () BEGIN COMMIT; END CREATE TRIGGER TR AFTER INSERT ON T BEGIN END "
       "CREATE TABLE T (A INT)",
       98, {},
       [](const IL1Atom* n) {
         std::vector<int> kinds;
         for (const IL1Atom* element : items(il1Child(n, 4))) kinds.push_back(il1Kind(element));
         // Schema elements follow each other without separators and keep their written order, so
         // the END of the procedure and of the trigger must close just that element for the next
         // CREATE to be read.
         EXPECT_EQ(kinds, (std::vector<int>{218, 327, 91}));
       }},
  };
  for (const Case& c : cases) run(c);
}

// Statements nest only as deep as the parser's one limit: deeper requests
// are refused with its error, on a session's stack, never by a crash; an
// ELSEIF chain is no nesting at all.
void statementNesting();

TEST(ControlFlow, NestingDepth) { qvtest::RunOnStack(512000, [] { statementNesting(); }); }

// Each inner IF is a statement in the list of the one around it and so needs its own ";". A depth
// of 2 gives "IF A THEN IF A THEN COMMIT; END IF; END IF;".
std::string nestedIfs(int depth) {
  std::string text;
  for (int i = 0; i < depth; i++) text += "IF A THEN ";
  text += "COMMIT;";
  for (int i = 0; i < depth; i++) text += " END IF;";
  return text;
}

void statementNesting() {
  {
    ParserContext context;
    qvtest::ParseResult result = context.parse(nestedIfs(200), nullptr, false);
    // 200 levels must still be accepted and read to the end, so the limit may not be lowered to
    // that depth or below.
    EXPECT_TRUE(result.errors.empty());
    EXPECT_TRUE(result.allRead);
  }
  std::string blocks;
  // These blocks are never closed, so the limit has to strike on the way in; a parser that got to
  // the end of the text would complain about a missing END instead.
  for (int i = 0; i < 100000; i++) blocks += "BEGIN ";
  for (const std::string& text : {nestedIfs(100000), blocks}) {
    ParserContext context;
    qvtest::ParseResult result = context.parse(text, nullptr, false);
    // Asserted because the next line reads the first error. Only that one is compared, which
    // leaves open what is reported after it.
    ASSERT_FALSE(result.errors.empty());
    EXPECT_EQ(result.errors[0], SY(487));
  }
  std::string chain = "IF A = 0 THEN COMMIT;";
  // Each ELSEIF lies one level deeper in the tree than the one before it, yet 99999 of them must
  // parse without error 487. The parser therefore may not count them against the limit, nor use up
  // this small stack by recursing for each one.
  for (int i = 1; i < 100000; i++) chain += " ELSEIF A = " + std::to_string(i) + " THEN COMMIT;";
  chain += " END IF";
  ParserContext context;
  qvtest::ParseResult result = context.parse(chain, nullptr, false);
  EXPECT_TRUE(result.errors.empty());
}

}  // namespace
