/*
 * Feeds SQL text to the tokenizer and checks the token numbers, the texts they carry and the
 * errors reported, then exercises the functions that read the resulting stream. Each case gets a
 * context of its own, because dialect, errors, tokens and read position all live there; the
 * dialect has to be set before the text is tokenized. Reading moves a position through an array
 * that closes with two end tokens numbered 9999, and peeking, accepting, backing up and resetting
 * to a mark all work on that same position. The keyword tests at the end tie the keyword table to
 * the tokenizer by scanning every spelling.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QVExecuteContext.h"
#include "QVTokenParser.h"
#include "QVTokens.h"
#include "TokenTestSupport.h"

namespace {

using qvtest::Body;
using qvtest::kNull;
using qvtest::Token;
using qvtest::TokenContext;

// One input with its expected tokens. The name is printed on failure, and the text is a
// std::string so that it can hold a NUL byte.
struct TokenCase {
  const char* name;
  std::string text;
  std::vector<Token> tokens;  // end tokens left out
};

// For text that must scan without errors: the tokens have to match, and both the error count and
// the list of reported errors have to be empty, so neither can drift from the other unnoticed.
void ExpectTokens(const std::vector<TokenCase>& cases, int32_t dialect) {
  for (const TokenCase& c : cases) {
    TokenContext context;
    context->dialect = dialect;
    EXPECT_EQ(Body(context.tokenize(c.text)), c.tokens) << c.name;
    EXPECT_EQ(context->errorCount, 0) << c.name;
    EXPECT_TRUE(context.tuples().empty()) << c.name << ": " << (context.tuples().empty() ? "" : context.tuples()[0]);
  }
}

TEST(Tokenize, EmptyTextGivesTwoEndTokens) {
  // Blanks, comments and line ends leave no tokens of their own, so each of these gives the same
  // stream as empty text.
  for (const std::string text : {"", "   \n\t", "-- only a comment", "\r\n"}) {
    TokenContext context;
    auto tokens = context.tokenize(text);
    EXPECT_EQ(tokens, (std::vector<Token>{{9999, kNull}, {9999, kNull}})) << text;
    EXPECT_EQ(context.parser()->position, 0);
    // Three reads against two end tokens: reading past the last one keeps answering 9999 instead
    // of running off the array.
    EXPECT_EQ(qvtpNextToken(context.get()), 9999);
    EXPECT_EQ(qvtpNextToken(context.get()), 9999);
    EXPECT_EQ(qvtpNextToken(context.get()), 9999);
  }
}

TEST(Tokenize, TokensAndTexts) {
  // Reserved words and symbols carry no text, hence kNull, while non-reserved keywords keep their
  // spelling because they may serve as names. Digits alone are 341, and a point or an exponent
  // letter makes 342, even in "1E" where no digits follow. Literals separated only by blanks or
  // comments join into one, but an empty part ends the joining: "'ab' '' 'cd'" gives "ab" and
  // "cd". In "'ab' '''c'" the joined part opens with a quote and the next two are one quote
  // character, giving "ab'c".
  ExpectTokens(
      {
          {"comment to the end without newline", "SELECT 1 -- c", {{244, kNull}, {341, "1"}}},
          {"comment lines in a row", "a -- x\n-- y\r\n--z\nb", {{340, "a"}, {340, "b"}}},
          {"doubled quote", "'it''s'", {{311, "it's"}}},
          {"literal joined across blanks", "'ab' 'cd'", {{311, "abcd"}}},
          {"literal joined across a comment line", "'ab'\n-- note\n'cd'", {{311, "abcd"}}},
          {"empty joined part ends the literal", "'ab' '' 'cd'", {{311, "ab"}, {311, "cd"}}},
          {"joined part starting with a quote", "'ab' '''c'", {{311, "ab'c"}}},
          {"comment marks inside a literal", "'a--b'", {{311, "a--b"}}},
          {"CR in a literal is kept", "'a\rb'", {{311, "a\rb"}}},
          {"integer", "12", {{341, "12"}}},
          {"exponent small e", "1e5", {{342, "1e5"}}},
          {"exponent capital E", "1E5", {{342, "1E5"}}},
          {"decimal with signed exponent", "1.5E-3", {{342, "1.5E-3"}}},
          {"leading point", ".5", {{342, ".5"}}},
          {"leading point with exponent", ".5e+2", {{342, ".5e+2"}}},
          {"trailing point", "1.", {{342, "1."}}},
          {"exponent without digits", "1E", {{342, "1E"}}},
          {"exponent then a name", "1Ex", {{342, "1E"}, {340, "x"}}},
          {"digits then a name", "12ab", {{341, "12"}, {340, "ab"}}},
          {"reserved word in capitals", "SELECT", {{244, kNull}}},
          {"reserved word in small letters", "select", {{244, kNull}}},
          {"reserved word in mixed case", "SeLeCt", {{244, kNull}}},
          {"first and last keywords", "absolute ZONE", {{0, kNull}, {304, kNull}}},
          {"not keywords", "SLECT TERM IDS", {{340, "SLECT"}, {340, "TERM"}, {340, "IDS"}}},
          {"non-reserved keeps its text", "name Key", {{178, "name"}, {156, "Key"}}},
          {"underscore keyword spelling", "CHAR_LENGTH", {{35, kNull}}},
          {"END-EXEC", "end-exec END-EXEC", {{107, kNull}, {107, kNull}}},
          {"END and a minus that goes nowhere", "END-1", {{341, "1"}}},
          {"END- cut inside EXEC", "END-EXa", {{340, "a"}}},
          {"at sign between names", "a@b", {{340, "a"}, {340, "b"}}},
          {"underscore before digits", "_1", {{341, "1"}}},
          {"name with digits and underscores", "a_1^b", {{340, "a_1^b"}}},
          {"symbols, longest first", "*=* *= =* <> <= >= .. || |",
           {{317, kNull}, {315, kNull}, {316, kNull}, {333, kNull}, {335, kNull}, {334, kNull}, {336, kNull},
            {332, kNull}, {346, kNull}}},
          {"single symbols", "%&()*+,-./:;< = >?[]{}",
           {{309, kNull}, {310, kNull}, {312, kNull}, {313, kNull}, {314, kNull}, {318, kNull}, {319, kNull},
            {320, kNull}, {322, kNull}, {323, kNull}, {324, kNull}, {325, kNull}, {326, kNull}, {327, kNull},
            {328, kNull}, {329, kNull}, {330, kNull}, {331, kNull}, {337, kNull}, {338, kNull}}},
          {"bit, hex and national literals", "B'101' x'0aF' n'abc'", {{305, "101"}, {306, "0aF"}, {307, "abc"}}},
          {"a name ending in B before a quote", "AB'x'", {{340, "AB"}, {311, "x"}}},
          {"handle literal", "@'00000000000000000000000a'", {{345, "00000000000000000000000A"}}},
          {"quoted identifier", "\"a b\"", {{340, "a b"}}},
          {"quoted identifier keeps case", "\"Select\"", {{340, "Select"}}},
          {"doubled quote in a quoted identifier", "\"a\"\"b\"", {{340, "a\"b"}}},
          {"comment marks inside a quoted identifier", "\"a--b\" d", {{340, "a--b"}, {340, "d"}}},
          {"quoted identifier over 128 characters", "\"" + std::string(200, 'q') + "\"",
           {{340, std::string(200, 'q')}}},
          {"CR is a line end", "a\rb", {{340, "a"}, {340, "b"}}},
          {"two-byte character as the last bytes", "ab\xC3\xA9", {{340, "ab\xC3\xA9"}}},
          {"three-byte characters", "\xE2\x82\xAC" "a", {{340, "\xE2\x82\xAC" "a"}}},
          {"character above U+FFFF in a name", "a\xF0\x9D\x84\x9E", {{340, "a\xF0\x9D\x84\x9E"}}},
          {"character above U+FFFF in a literal", "'\xF0\x9D\x84\x9E'", {{311, "\xF0\x9D\x84\x9E"}}},
          {"NUL byte ends the text", std::string("a\0b", 3), {{340, "a"}}},
          {"NUL byte ends a comment and the text", std::string("a --\0\nb", 8), {{340, "a"}}},
          {"dotless i upper-cases into a keyword", "\xC4\xB1N", {{139, kNull}}},
      },
      QVDIALECT_OWN);
}

// A malformed UTF-8 sequence in a literal is one U+FFFD: an overlong quote
// does not end the literal, and a quote after a lone first byte does.
TEST(Tokenize, MalformedSequencesInLiteralsAreReplacementCharacters) {
  // The UTF-8 bytes of U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  // A broken sequence ends before the first byte that can't continue it, so in "'a\xC2' b" the
  // quote isn't swallowed and still closes the literal. An overlong form is replaced as a whole
  // and never decoded: C0 A7 would come out as a quote. The two encoded surrogates are two errors
  // and give two replacements, while the four bytes above U+10FFFF give one.
  ExpectTokens(
      {
          {"quote after a first byte ends the literal", "'a\xC2' b", {{311, "a" + r}, {340, "b"}}},
          {"quote after two bytes of three", "'\xE2\x82' b", {{311, r}, {340, "b"}}},
          {"first byte as the literal's last byte", "'a\xC3'", {{311, "a" + r}}},
          {"overlong quote stays in the literal", "'\xC0\xA7' b", {{311, r}, {340, "b"}}},
          {"overlong NUL", "'a\xC0\x80" "b'", {{311, "a" + r + "b"}}},
          {"surrogate", "'\xED\xA0\x80\xED\xB0\x80'", {{311, r + r}}},
          {"above U+10FFFF", "'\xF4\x90\x80\x80'", {{311, r}}},
      },
      QVDIALECT_OWN);
}

TEST(Tokenize, DialectRules) {
  struct DialectCase {
    const char* name;
    std::string text;
    int32_t dialect;
    std::vector<Token> tokens;
  };
  // A leading underscore makes token 344, without the underscore in the own dialect and with it in
  // Oracle, but stays part of an ordinary identifier in Sybase. Sybase drops CLUSTERED only when
  // it is unquoted and in capitals. A backslash before a quote keeps the literal open in Sybase;
  // in the own dialect it is a plain character and the quote closes the literal.
  const DialectCase cases[] = {
      {"underscore name, own", "_abc", QVDIALECT_OWN, {{344, "abc"}}},
      {"underscore name, Oracle", "_abc", QVDIALECT_ORACLE, {{344, "_abc"}}},
      {"underscore name, Sybase", "_abc", QVDIALECT_SYBASE, {{340, "_abc"}}},
      {"CLUSTERED dropped in Sybase", "a CLUSTERED clustered", QVDIALECT_SYBASE, {{340, "a"}, {340, "clustered"}}},
      {"CLUSTERED kept in own", "CLUSTERED", QVDIALECT_OWN, {{340, "CLUSTERED"}}},
      {"quoted CLUSTERED kept in Sybase", "\"CLUSTERED\"", QVDIALECT_SYBASE, {{340, "CLUSTERED"}}},
      {"backslash quote in Sybase", "'a\\'b'", QVDIALECT_SYBASE, {{311, "a'b"}}},
      {"backslash stays in own", "'a\\' b", QVDIALECT_OWN, {{311, "a\\"}, {340, "b"}}},
  };
  for (const DialectCase& c : cases) {
    TokenContext context;
    context->dialect = c.dialect;
    EXPECT_EQ(Body(context.tokenize(c.text)), c.tokens) << c.name;
    EXPECT_EQ(context->errorCount, 0) << c.name;
  }
}

TEST(Tokenize, ErrorsWithTheirNumbersAndClasses) {
  struct ErrorCase {
    const char* name;
    std::string text;
    std::vector<std::string> tuples;
    std::vector<Token> tokens;
  };
  // The longest name allowed and the shortest that is refused.
  const std::string name128(128, 'n'), name129(129, 'n');
  // An error doesn't stop the scan: the token is still produced with its text as written, and
  // later tokens follow. A run of stray characters becomes a single 9998 with one report, and
  // several bad digits in one literal are reported once. The last case is U+0141, whose low byte
  // 0x41 is the letter A: testing only that byte would accept it as a hexadecimal digit.
  const ErrorCase cases[] = {
      {"empty bit string", "B''", {"(6, SY, \"\")"}, {{305, ""}}},
      {"bad bit digits, reported once", "B'0121'", {"(3, SY, \"\")"}, {{305, "0121"}}},
      {"bad hex digit", "X'0G'", {"(4, SY, \"\")"}, {{306, "0G"}}},
      {"empty hex string", "X''", {"(7, SY, \"\")"}, {{306, ""}}},
      {"empty quoted identifier", "\"\"", {"(61, SY, \"\")"}, {{340, ""}}},
      {"name of 128 characters", name128, {}, {{340, name128}}},
      {"name of 129 characters", name129, {"(5, SY, \"\")"}, {{340, name129}}},
      {"underscore name of 129 characters in Oracle", "_" + name129.substr(1), {}, {{344, "_" + name129.substr(1)}}},
      {"dollar sign", "a $ b", {"(2, SY, \"SQL statement\")"}, {{340, "a"}, {9998, kNull}, {340, "b"}}},
      {"run of stray characters is one error", "a$#!`~b", {"(2, SY, \"SQL statement\")"},
       {{340, "a"}, {9998, kNull}, {340, "b"}}},
      {"text ends inside a string", "'abc", {"(1, SY, \"\")"}, {{311, "abc"}}},
      {"text ends inside a quoted identifier", "\"abc", {"(1, SY, \"\")"}, {{340, "abc"}}},
      {"DEL byte inside a string", "'a\x7F'", {"(2, SY, \"string literal\")"}, {{311, "a'"}}},
      {"DEL byte inside a quoted identifier", "\"a\x7F\"", {"(2, SY, \"quoted identifier\")"}, {{340, "a"}}},
      {"bad handle digit", "@'0g'", {"(4, SY, \"\")"}, {{345, "0g"}}},
      {"handle character whose low byte is a digit", "@'\xC5\x81'", {"(4, SY, \"\")"}, {{345, "\xC5\x81"}}},
  };
  for (const ErrorCase& c : cases) {
    TokenContext context;
    // The dialect is taken from the case's name, so a case runs under Oracle rules only if its
    // name contains "Oracle", and renaming it changes what is tested.
    context->dialect = std::string(c.name).find("Oracle") != std::string::npos ? QVDIALECT_ORACLE : QVDIALECT_OWN;
    EXPECT_EQ(Body(context.tokenize(c.text)), c.tokens) << c.name;
    EXPECT_EQ(context.tuples(), c.tuples) << c.name;
    EXPECT_EQ(context->errorCount, static_cast<int32_t>(c.tuples.size())) << c.name;
  }
}

TEST(Tokenize, SeveralErrorsInOneRequestAreAllReported) {
  TokenContext context;
  auto tokens = Body(context.tokenize("X'' $ B'2' \"\""));
  // Errors are listed in text order, and each of the four faulty pieces still yields a token.
  EXPECT_EQ(context.tuples(), (std::vector<std::string>{"(7, SY, \"\")", "(2, SY, \"SQL statement\")",
                                                         "(3, SY, \"\")", "(61, SY, \"\")"}));
  EXPECT_EQ(tokens.size(), 4u);
}

TEST(StreamOperations, ReadBackAndMark) {
  TokenContext context;
  // Positions used below: SELECT 0, "a" 1, the comma 2, 42 at 3, FROM 4, Data 5, then the two end
  // tokens.
  context.tokenize("SELECT a, 42 FROM Data");
  QVExecuteContext* c = context.get();
  EXPECT_EQ(qvtpTokenText(c), nullptr);  // nothing read yet
  EXPECT_EQ(qvtpPeekToken(c), 244);
  // A refused token isn't consumed. FROM (125) doesn't match, so SELECT is still there for the
  // next call.
  EXPECT_EQ(qvtpAcceptToken(c, 125), 0);
  EXPECT_EQ(qvtpAcceptToken(c, 244), 1);
  EXPECT_EQ(qvtpTokenText(c), nullptr);  // a reserved word has no text
  EXPECT_EQ(qvtpIsIdentifierAhead(c), 1);
  EXPECT_EQ(qvtpAcceptKeyword(c, "B"), 0);
  // The refused keyword left the position on "a", which the next call then accepts although the
  // case differs.
  EXPECT_EQ(c->tokenParser->position, 1);
  EXPECT_EQ(qvtpAcceptKeyword(c, "A"), 1);
  EXPECT_STREQ(qvtpTokenText(c), "a");
  EXPECT_EQ(qvtpTokenTextLength(c), 1);
  EXPECT_EQ(qvtpNextToken(c), 319);
  EXPECT_EQ(qvtpIsIdentifierAhead(c), 0);

  c->nextPlaceholder = 3;
  // A mark is the position itself, here 3. Marking also saves nextPlaceholder, so that
  // placeholders numbered during an abandoned attempt can be given back.
  int32_t mark = qvtpMark(c);
  EXPECT_EQ(c->savedPlaceholder, 3);
  EXPECT_EQ(qvtpNextToken(c), 341);
  EXPECT_EQ(qvtpTokenInteger(c), 42);
  c->nextPlaceholder = 5;
  EXPECT_EQ(qvtpMark(c), 4);
  EXPECT_EQ(c->savedPlaceholder, 3);  // the first mark's number stays
  // Goes back to position 3 and restores the placeholder number 3, undoing the 5 set in between.
  qvtpResetToMark(c, mark);
  EXPECT_EQ(c->nextPlaceholder, 3);
  EXPECT_EQ(c->tokenParser->position, 3);
  qvtpResetToMark(c, 1000);  // beyond the tokens: the position stays
  EXPECT_EQ(c->tokenParser->position, 3);

  // Steps from 3 back to the comma at 2, showing that a reset position can be backed up like any
  // other.
  qvtpBackUp(c);
  EXPECT_EQ(qvtpPeekToken(c), 319);
  EXPECT_EQ(qvtpNextToken(c), 319);
  EXPECT_EQ(qvtpNextToken(c), 341);
  EXPECT_EQ(qvtpNextToken(c), 125);
  EXPECT_EQ(qvtpIsIdentifierAhead(c), 1);  // DATA is a non-reserved keyword
  EXPECT_EQ(qvtpAcceptKeyword(c, "data"), 0);  // only identifiers match words
  EXPECT_EQ(qvtpNextToken(c), 81);
  EXPECT_STREQ(qvtpTokenText(c), "Data");
  EXPECT_EQ(qvtpNextToken(c), 9999);
  EXPECT_EQ(qvtpNextToken(c), 9999);
  EXPECT_EQ(qvtpNextToken(c), 9999);
  EXPECT_EQ(qvtpPeekToken(c), 9999);
  EXPECT_EQ(qvtpIsIdentifierAhead(c), 0);
  // Two steps back after three reads at the end give an end token again and not Data, as the
  // stream closes with two of them.
  qvtpBackUp(c);
  qvtpBackUp(c);
  EXPECT_EQ(qvtpNextToken(c), 9999);
}

TEST(StreamOperations, ContextWithoutTokensReadsAsAnEmptyRequest) {
  TokenContext context;
  QVExecuteContext* c = context.get();
  EXPECT_EQ(qvtpNextToken(c), 9999);
  EXPECT_EQ(qvtpPeekToken(c), 9999);
  // Peeking answers 9999 here, but accepting 9999 fails: the end is only reported, and there is no
  // token to consume.
  EXPECT_EQ(qvtpAcceptToken(c, 9999), 0);
  EXPECT_EQ(qvtpAcceptKeyword(c, "A"), 0);
  qvtpBackUp(c);
  EXPECT_EQ(qvtpMark(c), 0);
  qvtpResetToMark(c, 0);
  EXPECT_EQ(qvtpTokenText(c), nullptr);
  EXPECT_EQ(qvtpIsIdentifierAhead(c), 0);
}

TEST(StreamOperations, ResetToANegativeMarkKeepsThePosition) {
  TokenContext context;
  context.tokenize("a b");
  qvtpNextToken(context.get());
  // A negative mark is ignored just like one beyond the tokens, and the position stays after "a".
  qvtpResetToMark(context.get(), -1);
  EXPECT_EQ(context.parser()->position, 1);
}

TEST(StreamOperations, BackUpStopsAtTheStart) {
  TokenContext context;
  context.tokenize("a");
  qvtpBackUp(context.get());
  EXPECT_EQ(context.parser()->position, 0);
  EXPECT_EQ(qvtpNextToken(context.get()), 340);
}

TEST(StreamOperations, AcceptKeywordUsesTheIdentifierRule) {
  TokenContext context;
  context.tokenize("trigger TRIGGERS Trigger");
  EXPECT_EQ(qvtpAcceptKeyword(context.get(), "TRIGGER"), 1);
  // The comparison covers the whole text, so "TRIGGER" doesn't accept "TRIGGERS", and the refused
  // token is what the next read returns.
  EXPECT_EQ(qvtpAcceptKeyword(context.get(), "TRIGGER"), 0);  // longer text
  EXPECT_EQ(qvtpNextToken(context.get()), 340);
  EXPECT_EQ(qvtpAcceptKeyword(context.get(), "trigger"), 1);
}

TEST(StreamOperations, TokenIntegerRange) {
  struct IntegerCase {
    const char* text;
    int32_t value;
  };
  // Values above the int32_t range stop at 2147483647 instead of wrapping, even with far more
  // digits than the type can hold. Leading zeros don't change the value.
  const IntegerCase cases[] = {{"0", 0}, {"2147483647", 2147483647}, {"2147483648", 2147483647},
                               {"99999999999999999999", 2147483647}, {"007", 7}};
  for (const IntegerCase& c : cases) {
    TokenContext context;
    context.tokenize(c.text);
    qvtpNextToken(context.get());
    EXPECT_EQ(qvtpTokenInteger(context.get()), c.value) << c.text;
  }
}

TEST(StreamOperations, UnderscoreNameAsIdentifier) {
  struct AheadCase {
    const char* text;
    int answer;
  };
  // An underscore name counts as an identifier only when a plain identifier follows it, after up
  // to two dotted parts in these cases: "_a . b . x d" passes thanks to "d", and "_a . b . x" has
  // nothing left after its parts. In the last case "name" is a non-reserved keyword, which isn't
  // enough here although it would count as an identifier at the start.
  const AheadCase cases[] = {
      {"_a b", 1},   {"_a . b x", 1},     {"_a . b . x d", 1}, {"_a", 0},
      {"_a . b", 0}, {"_a . b . x", 0},   {"_a 1", 0},         {"_a . b . x name", 0},
  };
  for (const AheadCase& c : cases) {
    TokenContext context;
    context.tokenize(c.text);
    EXPECT_EQ(qvtpIsIdentifierAhead(context.get()), c.answer) << c.text;
  }
}

TEST(Keywords, NonReservedSet) {
  const uint16_t nonReserved[] = {1, 20, 25, 81, 82, 118, 156, 157, 158, 161, 178, 189, 210, 251, 256, 279, 290};
  int count = 0;
  // The range goes past the last keyword, 304, so symbol and literal numbers are checked too. A
  // total of 17 together with the 17 listed numbers proves that no other number is non-reserved; a
  // new non-reserved keyword has to change both.
  for (uint16_t t = 0; t < 400; t++) count += qvtpIsNonReservedKeyword(t);
  EXPECT_EQ(count, 17);
  for (uint16_t t : nonReserved) EXPECT_EQ(qvtpIsNonReservedKeyword(t), 1) << t;
}

TEST(Keywords, EverySpellingScansToItsNumber) {
  // Checks the table and the scanner against each other: each keyword's spelling must come back as
  // one token with the keyword's own number, so a misplaced or misspelt entry shows up here.
  for (uint16_t t = 0; t < QVTK_KEYWORD_COUNT; t++) {
    TokenContext context;
    auto tokens = Body(context.tokenize(qvtkKeywordText(t)));
    // Has to stop the test on failure, since the next line reads tokens[0].
    ASSERT_EQ(tokens.size(), 1u) << qvtkKeywordText(t);
    EXPECT_EQ(tokens[0].number, t) << qvtkKeywordText(t);
  }
}

}  // namespace
