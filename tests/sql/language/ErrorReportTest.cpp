/*
 * Checks the diagnostic tuples that syntax errors, semantic errors and exception conditions leave
 * in an execute context. With position memory on, a syntax error is followed by two 485 tuples,
 * one with an excerpt of the request and one with a caret line. The position tests tokenize a
 * request, step through its tokens where needed and raise an error at the position reached. The
 * tuple tests raise errors directly and look at class letters, counters and escaping.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QVExecuteContext.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"
#include "TokenTestSupport.h"

namespace {

using qvtest::TokenContext;

// The line breaks come back as single blanks in the excerpt, and the "$" inside the quoted name
// comes back as "_".
const char kThreeLines[] =
    "SELECT \"a$b\", x\n"
    "FROM t\n"
    "WHERE c = B'12' AND d = 1";

// Has to run before tokenize, because positions are recorded while the tokens are read. The parser
// is allocated first since the switch is set on it.
void PositionsOn(TokenContext& context) {
  context->tokenParser = qvtpAllocTokenParser(context.get());
  qvtpSetTokenPositionMemory(context.parser(), 1);
}

TEST(ErrorPositions, ExcerptAndCaretWhileTokenizing) {
  TokenContext context;
  PositionsOn(context);
  context.tokenize(kThreeLines);
  // The bad bit literal is the tenth token; the excerpt runs from the first
  // token to just before the last one recorded so far (the "="), and the caret
  // stands under that token.
  EXPECT_EQ(context.tuples(), (std::vector<std::string>{
                                  "(3, SY, \"\")",
                                  "(485, SY, \"SELECT \\\"a_b\\\", x FROM t WHERE c \")",
                                  "(485, SY, \"" + std::string(31, ' ') + "^\")",
                              }));
  // The two position tuples count as errors as well, so one bad literal makes three.
  EXPECT_EQ(context->errorCount, 3);
}

TEST(ErrorPositions, ExcerptAndCaretAfterTokenizing) {
  TokenContext context;
  PositionsOn(context);
  context->dialect = QVDIALECT_OWN;
  context.tokenize("SELECT \"a~b\", x\nFROM t\nWHERE c = B'10' AND d = 1");
  ASSERT_EQ(context->errorCount, 0);
  // Tokens count from 0 here: SELECT is 0 and the comma is 2. Twelve steps lead to token 12, the
  // second "=", and the excerpt starts ten tokens before it, at the comma.
  for (int i = 0; i < 12; i++) qvtpNextToken(context.get());
  qvsesSyntaxError(context.get(), 108);
  // Tokens 2 to 12 (up to the last "1", the last token recorded), the caret
  // under the second "=".
  EXPECT_EQ(context.tuples(), (std::vector<std::string>{
                                  "(108, SY, \"\")",
                                  "(485, SY, \", x FROM t WHERE c = B'10' AND d = \")",
                                  "(485, SY, \"" + std::string(33, ' ') + "^\")",
                              }));
  EXPECT_EQ(context->errorCount, 3);
}

TEST(ErrorPositions, FirstTokensAndAfterTheEnd) {
  TokenContext context;
  PositionsOn(context);
  context.tokenize("a\nb c");
  qvsesSyntaxError(context.get(), 9);  // position 0: excerpt up to the last recorded token
  // Five steps overrun the three tokens. The caret then stays at column 4, where "c" stands in the
  // request, although the excerpt ends just before "c".
  for (int i = 0; i < 5; i++) qvtpNextToken(context.get());
  qvsesSyntaxError(context.get(), 9);  // past the end: the caret under the last token
  EXPECT_EQ(context.tuples(), (std::vector<std::string>{"(9, SY, \"\")", "(485, SY, \"a b \")", "(485, SY, \"^\")",
                                                         "(9, SY, \"\")", "(485, SY, \"a b \")",
                                                         "(485, SY, \"    ^\")"}));
}

// With the memory off, the error keeps its own tuple but gets no excerpt or caret, and both
// functions return null.
TEST(ErrorPositions, NoPositionTuplesWhenOff) {
  TokenContext context;
  context.tokenize("B'2'");
  EXPECT_EQ(context.tuples(), (std::vector<std::string>{"(3, SY, \"\")"}));
  EXPECT_EQ(qvtpErrorExcerpt(context.parser()), nullptr);
  EXPECT_EQ(qvtpErrorCaret(context.parser()), nullptr);
  // Switched on after tokenizing, nothing of this request was recorded.
  qvtpSetTokenPositionMemory(context.parser(), 1);
  EXPECT_EQ(qvtpErrorExcerpt(context.parser()), nullptr);
  qvtpSetTokenPositionMemory(context.parser(), 0);
  // Switching the memory off also leaves no position table on the parser.
  EXPECT_EQ(context.parser()->positions, nullptr);
}

TEST(ErrorPositions, CaretCountsCharactersNotBytes) {
  TokenContext context;
  PositionsOn(context);
  context.tokenize("\xC3\xA9t\xF0\x9D\x84\x9E x y z");
  for (int i = 0; i < 2; i++) qvtpNextToken(context.get());
  qvsesSyntaxError(context.get(), 9);
  ASSERT_EQ(context.tuples().size(), 3u);
  // Two bytes, one byte and a four-byte pair count one character each.
  EXPECT_EQ(context.tuples()[1], "(485, SY, \"\xC3\xA9t\xF0\x9D\x84\x9E x y \")");
  // The name fills columns 0 to 2, x is at 4 and y at 6, hence six blanks. Counted in bytes, y
  // would be at 10.
  EXPECT_EQ(context.tuples()[2], "(485, SY, \"      ^\")");
}

// The class letters follow the function called: SY for syntax, SE for semantic, EC for exception
// conditions. A null text gives an empty string, a quote gets a backslash, and "$" and "~" become
// "_".
TEST(ErrorTuples, ClassesCountsAndEscapes) {
  TokenContext context;
  QVExecuteContext* c = context.get();
  context->tokenParser = qvtpAllocTokenParser(c);
  qvsesSyntaxErrorWithText(c, 438, "SQL | TRANSACTION | DATABASE");
  qvsesSyntaxErrorWithText(c, 438, nullptr);
  qvsesSemanticError(c, 470, "Unknown \"x$y~z\" for METADATA");
  qvsesSemanticError(c, 217, nullptr);
  qvsesExceptionCondition(c, 407);
  qvsesExceptionCondition(c, 363);
  qvsesExceptionCondition2(c, 230, "v");
  EXPECT_EQ(context.tuples(), (std::vector<std::string>{
                                  "(438, SY, \"SQL | TRANSACTION | DATABASE\")",
                                  "(438, SY, \"\")",
                                  "(470, SE, \"Unknown \\\"x_y_z\\\" for METADATA\")",
                                  "(217, SE, \"\")",
                                  "(407, EC, \"\")",
                                  "(363, EC, \"\")",
                                  "(230, EC, \"v\")",
                              }));
  // Syntax and semantic errors share one counter, 2 + 2, while exception conditions are counted
  // apart.
  EXPECT_EQ(c->errorCount, 4);
  EXPECT_EQ(c->exceptionCount, 3);
}

TEST(ErrorTuples, SemanticErrorCarriesTheCurrentStatementText) {
  TokenContext context;
  // Starting from a copy of the current services keeps the other entries as they are; just the two
  // text callbacks are replaced.
  QVSessionServices services = *qvsesServices();
  services.qvecCurrentStatementText = [](QVExecuteContext*) -> const char* { return "SELECT \"a$\" FROM t;"; };
  services.qvecCurrentExpressionText = [](QVExecuteContext*) -> const char* { return "\"a$\""; };
  qvsesSetServices(&services);
  qvsesSemanticError(context.get(), 227, "A");
  EXPECT_EQ(context.tuples(), (std::vector<std::string>{"(227, SE, \"A\")",
                                                         "(485, SE, \"SELECT \\\"a_\\\" FROM t;\")",
                                                         "(485, SE, \"\\\"a_\\\"\")"}));
  // The statement text and the expression text each add a counted 485 tuple to the error itself.
  EXPECT_EQ(context->errorCount, 3);
}

// The size includes the closing NUL. The text ab" needs four characters once escaped plus the NUL,
// so a size of 4 drops the whole escape. Two three-byte characters need 7, so a size of 6 keeps
// one.
TEST(ErrorTuples, EscapeCutsAtACharacterBoundary) {
  struct EscapeCase {
    std::string text;
    size_t size;
    std::string out;
  };
  const EscapeCase cases[] = {
      {"a\"b", 16, "a\\\"b"},
      {"a$b~", 16, "a_b_"},
      {"ab\"", 4, "ab"},                  // no half escape
      {"a\xC3\xA9", 3, "a"},              // no half character
      {"\xE2\x82\xAC\xE2\x82\xAC", 6, "\xE2\x82\xAC"},
      {"", 1, ""},
  };
  for (const EscapeCase& c : cases) {
    char out[32];
    // The returned length leaves out the NUL, which is why out[n] can be checked for it below.
    size_t n = qvsesEscapeTupleText(c.text.data(), c.text.size(), out, c.size);
    EXPECT_EQ(std::string(out, n), c.out) << c.text;
    EXPECT_EQ(out[n], 0);
  }
}

}  // namespace
