/*
 * Checks the regex compiler by calling qvregcomp and reading either its return code or the program
 * it leaves in re_g, its operators, sets and required sequence; some tests then run qvregexec on
 * the result. Records start zeroed and follow one cycle: qvregcomp fills them, and qvregfree
 * follows only a compile that returned 0, since a failed one leaves re_magic at 0 with nothing to
 * release. Error codes and size limits go through a small helper that discards the program, while
 * the shape tests keep it and read its operators directly. A loop of randomly altered patterns
 * stresses the same cycle, and the last test loads collations to see how weights change what a
 * bracket expression admits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CollationFixture.h"
#include "QVRegex.h"

using qvtest::CollationTest;

namespace {

// Passes the pattern's end through re_endp with REG_PATTERN_END, so a NUL inside the pattern is an
// ordinary character: std::string("a\0b", 3) compiles as three characters instead of stopping
// after "a". The program is freed here on success, so callers get only the code.
int32_t compileCode(const std::string& pattern, int32_t flags = REG_EXTENDED | REG_NOSUB) {
  qvregex_t re{};
  re.re_endp = pattern.data() + pattern.size();
  int32_t r = qvregcomp(&re, pattern.c_str(), 0, flags | REG_PATTERN_END);
  if (r == 0) qvregfree(&re);
  return r;
}

// Aggregate pair that lets expected programs be written as nested braces and compared as whole
// vectors.
struct Op {
  uint32_t opcode, operand;
  bool operator==(const Op& o) const { return opcode == o.opcode && operand == o.operand; }
};
// Lets a failed vector comparison print operators as numbers, for example {3,97}, instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Op& op) { return os << "{" << op.opcode << "," << op.operand << "}"; }

// The operators between the leading and trailing RX_END.
std::vector<Op> program(const qvregex_t& re) {
  std::vector<Op> ops;
  // firstState and lastState are the positions of the two RX_END operators themselves, so the walk
  // starts one after the first and stops before the last.
  for (uint32_t i = re.re_g->firstState + 1; i < re.re_g->lastState; i++)
    ops.push_back({re.re_g->ops[i].opcode, re.re_g->ops[i].operand});
  return ops;
}

TEST(RegexCompile, ErrorCodes) {
  struct Case {
    std::string pattern;
    int32_t code;
  };
  // Neighbouring cases mark where a rule begins. "a{255}" compiles and "a{256}" is REG_BADBR, so
  // 255 is the largest count. "a{x" and "a{,2}" compile because a brace with no digit after it is
  // a literal, whereas "a{2x}" has begun a count and is refused. "()" is allowed although "(a|)"
  // is REG_EMPTY, and a "]" directly after "[" or "[^" is a member, not the end.
  const Case cases[] = {
      {"a|", REG_EMPTY},          {"|a", REG_EMPTY},           {"", REG_EMPTY},
      {"a||b", REG_EMPTY},        {"(a|)", REG_EMPTY},         {"()", 0},
      {"(a)(b(c))", 0},           {"a**", REG_BADRPT},         {"a+?", REG_BADRPT},
      {"a{2}{3}", REG_BADRPT},    {"*a", REG_BADRPT},          {"(*a)", REG_BADRPT},
      {"^*", REG_BADRPT},         {"{1}", REG_BADRPT},         {"a{256}", REG_BADBR},
      {"a{2,1}", REG_BADBR},      {"a{2", REG_EBRACE},         {"a{2,", REG_EBRACE},
      {"a{2x}", REG_BADBR},       {"a{x", 0},                  {"a{,2}", 0},
      {"a{255}", 0},              {"a{0}", 0},                 {"[z-a]", REG_ERANGE},
      {"[a-c-e]", REG_ERANGE},    {"[[:foo:]]", REG_ECTYPE},   {"[[:alpha", REG_EBRACK},
      {"[[:]:]]", REG_ECTYPE},    {"[[:alpha:]]", 0},          {"[[.xy.]]", REG_ECOLLATE},
      {"[[.space.]]", 0},         {"[[=a=]]", 0},              {"[[==]]", REG_ECOLLATE},
      {"[[.a", REG_EBRACK},       {"[abc", REG_EBRACK},        {"[", REG_EBRACK},
      {"[]a]", 0},                {"[-a]", 0},                 {"[a-]", 0},
      {"[^]]", 0},                {"(", REG_EPAREN},           {"(a", REG_EPAREN},
      {")", REG_EPAREN},          {"a)", REG_EPAREN},          {"a\\", REG_EESCAPE},
      {"\\(", 0},                 {"[[:<:]]a[[:>:]]", 0},      {"a$b^", 0},
      {std::string("a\0b", 3), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(compileCode(c.pattern), c.code) << "\"" << c.pattern << "\"";
}

TEST(RegexCompile, FlagsOutsideTheGrammarAreRefused) {
  qvregex_t re{};
  EXPECT_EQ(qvregcomp(&re, "a", 0, REG_EXTENDED | REG_LITERAL), REG_INVARG);
  EXPECT_EQ(qvregcomp(&re, "a", 0, REG_EXTENDED | REG_ICASE), REG_INVARG);
  EXPECT_EQ(qvregcomp(&re, "a", 0, REG_NOSUB), REG_INVARG);  // basic syntax
  EXPECT_EQ(qvregcomp(&re, nullptr, 0, REG_EXTENDED), REG_INVARG);
  EXPECT_EQ(qvregcomp(nullptr, "a", 0, REG_EXTENDED), REG_INVARG);
  // The pattern starts at text + 1 while re_endp points at text, so the end lies before the start.
  // Such a length would be negative and must be refused before it is used.
  const char text[] = "xabc";
  re.re_endp = text;
  EXPECT_EQ(qvregcomp(&re, text + 1, 0, REG_EXTENDED | REG_PATTERN_END), REG_INVARG);
  EXPECT_EQ(re.re_magic, 0u);
  EXPECT_EQ(compileCode("", REG_LITERAL), REG_EMPTY);
  // 0x80 is ignored.
  EXPECT_EQ(compileCode("a", REG_EXTENDED | 0x80), 0);
}

// Patterns that a client can make grow without bound are refused before
// they are built.
TEST(RegexCompile, SizeIsBounded) {
  // The nested counts multiply: 255 * 255 * 255 is over 16 million copies of "a", and 255 * 17 is
  // 4335. The third case is one level deeper than the nesting limit, and the fourth fills the
  // state limit with characters alone.
  const std::string cases[] = {
      "((a{255}){255}){255}",
      "(a{255}){17}",
      std::string(QVREG_MAX_NESTING + 1, '(') + "a" + std::string(QVREG_MAX_NESTING + 1, ')'),
      std::string(QVREG_MAX_STATES, 'a'),
  };
  for (const std::string& p : cases) EXPECT_EQ(compileCode(p), REG_ESPACE) << p.substr(0, 40);
  // The largest sizes that still compile. A run of n characters needs n operators plus the leading
  // and trailing RX_END, so QVREG_MAX_STATES - 2 characters fill the limit exactly.
  EXPECT_EQ(compileCode(std::string(QVREG_MAX_NESTING, '(') + "a" + std::string(QVREG_MAX_NESTING, ')')), 0);
  EXPECT_EQ(compileCode(std::string(QVREG_MAX_STATES - 2, 'a')), 0);
  std::string sets;
  // Every round gives a different set, because i % 20 picks the second member and i / 20 the
  // third: i = 0 gives "[abA]", i = 19 "[auA]" and i = 20 "[abB]". Equal sets would be shared and
  // the count would never pass the limit. The loop runs to i == QVREG_MAX_SETS, one set too many.
  for (uint32_t i = 0; i <= QVREG_MAX_SETS; i++) sets += "[a" + std::string(1, char('b' + i % 20)) + std::string(1, char('A' + i / 20)) + "]";
  EXPECT_EQ(compileCode(sets), REG_ESPACE);
}

TEST(RegexCompile, ProgramShapes) {
  struct Case {
    std::string pattern;
    std::vector<Op> ops;
  };
  // Operands of the branching operators are distances to their partners. In "a|b|c", counted from
  // 0, RX_ALT_START at 0 jumps 3 ahead to the RX_ALT_NEXT at 3, which jumps 3 to the one at 6,
  // which jumps 2 to RX_ALT_END at 8. Backwards, RX_ALT_END points 3 back to the RX_ALT_BACK at 5,
  // that one 3 back to the one at 2, and that one 2 back to the start. In "a*" the optional pair
  // encloses the plus pair, each end holding the same distance as its start.
  const Case cases[] = {
      {"[a]", {{RX_CHAR, 'a'}}},
      {"[[.space.]]", {{RX_CHAR, 32}}},
      {"[[.hyphen.]]", {{RX_CHAR, '-'}}},
      {"\\.", {{RX_CHAR, '.'}}},
      {"a{x", {{RX_CHAR, 'a'}, {RX_CHAR, '{'}, {RX_CHAR, 'x'}}},
      {"a*", {{RX_OPT_START, 4}, {RX_PLUS_START, 2}, {RX_CHAR, 'a'}, {RX_PLUS_END, 2}, {RX_OPT_END, 4}}},
      {"a?", {{RX_ALT_START, 3}, {RX_CHAR, 'a'}, {RX_ALT_BACK, 2}, {RX_ALT_NEXT, 1}, {RX_ALT_END, 2}}},
      {"a|b|c",
       {{RX_ALT_START, 3}, {RX_CHAR, 'a'}, {RX_ALT_BACK, 2}, {RX_ALT_NEXT, 3}, {RX_CHAR, 'b'}, {RX_ALT_BACK, 3},
        {RX_ALT_NEXT, 2}, {RX_CHAR, 'c'}, {RX_ALT_END, 3}}},
      {"(a)", {{RX_GROUP_START, 1}, {RX_CHAR, 'a'}, {RX_GROUP_END, 1}}},
      {"a{2,3}",
       {{RX_CHAR, 'a'}, {RX_ALT_START, 3}, {RX_CHAR, 'a'}, {RX_ALT_BACK, 2}, {RX_ALT_NEXT, 1}, {RX_ALT_END, 2},
        {RX_CHAR, 'a'}}},
      {"a{1,}", {{RX_PLUS_START, 2}, {RX_CHAR, 'a'}, {RX_PLUS_END, 2}}},
      {"a{0}b", {{RX_CHAR, 'b'}}},
      {"^$", {{RX_BOL, 0}, {RX_EOL, 0}}},
      {"[[:<:]]", {{RX_WORD_START, 0}}},
  };
  for (const Case& c : cases) {
    qvregex_t re{};
    // ASSERT rather than EXPECT, because the next lines read through re_g, which only a successful
    // compile fills.
    ASSERT_EQ(qvregcomp(&re, c.pattern.c_str(), 0, REG_EXTENDED), 0) << c.pattern;
    EXPECT_EQ(program(re), c.ops) << c.pattern;
    EXPECT_EQ(re.re_g->ops[re.re_g->firstState].opcode, uint32_t(RX_END));
    EXPECT_EQ(re.re_g->ops[re.re_g->lastState].opcode, uint32_t(RX_END));
    qvregfree(&re);
  }
}

TEST(RegexCompile, IdenticalSetsAreShared) {
  qvregex_t re{};
  ASSERT_EQ(qvregcomp(&re, "[ab]x[ba]y[abc]", 0, REG_EXTENDED), 0);
  // "[ab]" and "[ba]" have the same members, so they share set 0 whatever the order they were
  // written in, and "[abc]" becomes set 1.
  EXPECT_EQ(re.re_g->setCount, 2u);
  std::vector<Op> ops = program(re);
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[0], (Op{RX_ANYOF, 0}));
  EXPECT_EQ(ops[2], (Op{RX_ANYOF, 0}));
  EXPECT_EQ(ops[4], (Op{RX_ANYOF, 1}));
  qvregfree(&re);
  // Nine sets take a second column.
  ASSERT_EQ(qvregcomp(&re, "[ab][ac][ad][ae][af][ag][ah][ai][aj][ab]", 0, REG_EXTENDED), 0);
  // Ten bracket expressions but nine sets: the tenth repeats "[ab]" and takes number 0 again, as
  // the operand below shows.
  EXPECT_EQ(re.re_g->setCount, 9u);
  EXPECT_EQ(re.re_g->ops[10].operand, 0u);
  // Eight sets share one column, so set 8, the ninth, is the first to start at columnLength past
  // setBits.
  EXPECT_EQ(re.re_g->sets[8].column, re.re_g->setBits + re.re_g->columnLength);
  qvregfree(&re);
  EXPECT_EQ(re.re_magic, 0u);
  qvregfree(&re);  // a freed record is left alone
}

TEST(RegexCompile, RequiredSequence) {
  struct Case {
    std::string pattern, required;
  };
  // The required sequence is the longest run of characters that every match must contain, and the
  // first one on a tie: "ab+cd" offers "ab" and "cd" and keeps "ab". Group marks don't break a
  // run, so "(ab)cd*e" gives "abc", but an optional part does, as does ".". With alternatives at
  // the top level, as in "a(bc)d|e", no run is common to all matches and the sequence is empty.
  const Case cases[] = {
      {"x?abc", "abc"}, {"ab+cd", "ab"}, {"a(bc)d|e", ""}, {"(ab)cd*e", "abc"}, {"a.bcd", "bcd"}, {"[ab]*", ""},
  };
  for (const Case& c : cases) {
    qvregex_t re{};
    ASSERT_EQ(qvregcomp(&re, c.pattern.c_str(), 0, REG_EXTENDED), 0) << c.pattern;
    std::string required;
    // The sequence is read by requiredLength and not up to a terminator. Narrowing each value to
    // char loses nothing here, as the patterns are ASCII.
    for (uint32_t i = 0; i < re.re_g->requiredLength; i++) required += char(re.re_g->required[i]);
    EXPECT_EQ(required, c.required) << c.pattern;
    qvregfree(&re);
  }
}

TEST(RegexCompile, ErrorTexts) {
  struct Case {
    int32_t code;
    size_t size;
    std::string text;
    size_t result;
  };
  // The result is the size the whole text needs with its NUL, however little was copied.
  // REG_EPAREN's text has 24 characters, so the result is 25 even when a buffer size of 5 leaves
  // room only for "pare" and the NUL. With REG_ITOA the text is the code's name, or its number in
  // hexadecimal when it has none: 99 becomes "REG_0x63".
  const Case cases[] = {
      {REG_BADPAT | REG_ITOA, 64, "REG_BADPAT", 11},
      {99 | REG_ITOA, 64, "REG_0x63", 9},
      {REG_EPAREN, 5, "pare", 25},
      {REG_EPAREN, 64, "parentheses not balanced", 25},
      {REG_EESCAPE, 64, "trailing backslash (\\)", 23},
      {REG_ASSERT, 64, "\"can't happen\" -- you found a bug", 34},
      {REG_NOMATCH, 64, "regexec() failed to match", 26},
      {REG_INVARG, 64, "invalid argument to regex routine", 34},
      {0, 64, "*** unknown regexp error code ***", 34},
      {17, 64, "*** unknown regexp error code ***", 34},
      {-3, 64, "*** unknown regexp error code ***", 34},
  };
  for (const Case& c : cases) {
    char buffer[64];
    memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(qvregerror(c.code, nullptr, buffer, c.size), c.result) << c.code;
    EXPECT_EQ(std::string(buffer), c.text) << c.code;
  }
  char untouched[4] = "abc";
  // A size of 0 only asks for the length: nothing is written, not even a NUL.
  EXPECT_EQ(qvregerror(REG_EPAREN, nullptr, untouched, 0), 25u);
  EXPECT_STREQ(untouched, "abc");
  // The number of the error whose name the record holds.
  qvregex_t re{};
  char buffer[16];
  re.re_endp = "REG_EBRACK";
  // Here re_endp is an input that holds a name, not the end of a pattern. The number comes back as
  // decimal text, "7" plus its NUL making 2, and an unknown name gives "0".
  EXPECT_EQ(qvregerror(REG_ATOI, &re, buffer, sizeof buffer), 2u);
  EXPECT_STREQ(buffer, "7");
  re.re_endp = "REG_NOPE";
  qvregerror(REG_ATOI, &re, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "0");
}

// Every compiled form is freed; mutated patterns must neither crash nor
// read outside the pattern (run under AddressSanitizer).
TEST(RegexCompile, MutatedPatternsAreHandled) {
  const std::string seeds[] = {"(a|b)*c{2,5}[[:alpha:]x-z]", "^[^a-c]+(x?y)*$", "[[.space.][=a=]]{3}\\.",
                               "((a{3}){4}|[[:<:]]w)", "é[é-ü]+(ñ|€){1,}"};
  const char alphabet[] = "()[]{}|*+?^$.\\-,:=0123456789abc\xc3\xa9\xe2\x82\xac\xee\x80\x81";
  // The fixed seed makes each run produce the same patterns, so a failure can be repeated.
  uint32_t seed = 12345;
  // A linear congruential generator whose unsigned overflow wraps by definition. The low bits of
  // such a generator repeat after very few steps, so they are shifted out before callers take a
  // remainder.
  auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return seed >> 8;
  };
  for (int round = 0; round < 1500; round++) {
    std::string p = seeds[next() % std::size(seeds)];
    for (int k = int(next() % 4) + 1; k > 0; k--) {
      // Earlier rounds can erase the whole pattern. Position 0 then avoids a remainder by zero and
      // is still valid for the insertion below, while the other two cases test for empty
      // themselves.
      size_t at = p.empty() ? 0 : next() % p.size();
      // The - 1 leaves out the array's closing NUL. The multi-byte characters at its end are drawn
      // one byte at a time, so patterns also contain broken UTF-8 sequences.
      char c = alphabet[next() % (sizeof alphabet - 1)];
      switch (next() % 3) {
        case 0:
          p.insert(p.begin() + ptrdiff_t(at), c);
          break;
        case 1:
          if (!p.empty()) p.erase(at, 1);
          break;
        default:
          if (!p.empty()) p[at] = c;
          break;
      }
    }
    // The exact bytes only: a copy whose end is the end of its allocation.
    std::vector<char> bytes(p.begin(), p.end());
    qvregex_t re{};
    re.re_endp = bytes.data() + bytes.size();
    int32_t r = qvregcomp(&re, bytes.data(), 0, REG_EXTENDED | REG_PATTERN_END);
    if (r != 0) {
      EXPECT_EQ(re.re_magic, 0u);
      continue;
    }
    qvregmatch_t m[4];
    // The outcomes are ignored on purpose: patterns are random, so only a crash or a bad memory
    // access counts as a failure here.
    for (const char* subject : {"", "abc", "aaab éü x", "((cc"}) qvregexec(&re, subject, 4, m, 0);
    qvregfree(&re);
  }
}

// Under a collation that gives two characters one weight, a bracket
// expression admits every character whose weight it holds.
TEST_F(CollationTest, RegexSetsHoldWeights) {
  qvtest::WeightFile w = qvtest::CaseFolding();
  // "~" now shares a weight with "B", and so with "b" under the folding. Under this collation
  // "[a-c]" admits "~", and "[^b]" refuses it.
  w.pairs.push_back({'~', 'B'});  // among the pairs in ascending order
  std::sort(w.pairs.begin(), w.pairs.end());
  writeWeights("fold", w);
  // Two collations are loaded so the same pattern can be compiled under either: number 1 uses the
  // weights just written, and number 0, used at the end of the test, compares by value.
  ASSERT_TRUE(load({{0, "ORDINAL"}, {1, "EXTERNAL", "PAD SPACE", "fold"}}));
  struct Case {
    std::string pattern, subject;
    bool matches;
  };
  const Case cases[] = {
      {"^[a-c]$", "B", true},  {"^[a-c]$", "~", true},  {"^[a-c]$", "d", false}, {"^[[:lower:]]$", "Q", true},
      {"^[[=b=]]$", "~", true}, {"^b$", "~", true},      {"^[^b]$", "~", false}, {"^[^b]$", "c", true},
      {"(x|b)c", "zzBC", true}, {"[ab]c", "zz~C", true},  // found past characters of other values
  };
  for (const Case& c : cases) {
    qvregex_t re{};
    ASSERT_EQ(qvregcomp(&re, c.pattern.c_str(), 1, REG_EXTENDED | REG_NOSUB), 0) << c.pattern;
    EXPECT_EQ(qvregexec(&re, c.subject.c_str(), 0, nullptr, 0) == 0, c.matches) << c.pattern << " on " << c.subject;
    qvregfree(&re);
  }
  // Under ordinal order the same patterns see different characters.
  qvregex_t re{};
  ASSERT_EQ(qvregcomp(&re, "^[a-c]$", 0, REG_EXTENDED | REG_NOSUB), 0);
  EXPECT_EQ(qvregexec(&re, "B", 0, nullptr, 0), REG_NOMATCH);
  qvregfree(&re);
}

}  // namespace
