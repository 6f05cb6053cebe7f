#include <gtest/gtest.h>

#include <string>

#include "CollationFixture.h"
#include "QVLike.h"

using qvtest::CollationTest;

namespace {

struct LikeCase {
  std::string text, pattern;
  uint32_t escape;
  int32_t result;  // 0 match, 1 no match, 127 bad escape
};

int32_t like(int32_t id, const LikeCase& c) {
  int32_t r = qvtxtLike(id, c.text.data(), c.text.data() + c.text.size(), c.pattern.data(),
                        c.pattern.data() + c.pattern.size(), c.escape);
  return r == 2 ? 1 : r;
}

void expectLike(int32_t id, const std::vector<LikeCase>& cases) {
  for (const LikeCase& c : cases)
    EXPECT_EQ(like(id, c), c.result) << "collation " << id << ": \"" << c.text << "\" LIKE \"" << c.pattern << "\"";
}

TEST_F(CollationTest, LikeUnderOrdinalOrder) {
  ASSERT_TRUE(load({{0, "ORDINAL"}}));
  expectLike(0, {
      {"", "%", 0, 0},
      {"anything", "%", 0, 0},
      {"", "", 0, 0},
      {"a", "", 0, 1},
      {"", "_", 0, 1},
      {"abc", "a_c", 0, 0},
      {"ac", "a_c", 0, 1},
      {"a", "a%_", 0, 1},
      {"ab", "a%_", 0, 0},
      {"abc", "%_%_%_", 0, 0},
      {"ab", "%__%", 0, 0},
      {"a", "%__%", 0, 1},
      {"abcabd", "%abd", 0, 0},  // the first "ab" is a false start
      {"abcab", "%ab%d", 0, 1},
      {"xaxbxc", "%a%b%c", 0, 0},
      {"xaxcxb", "%a%b%c", 0, 1},
      {"abc", "ABC", 0, 1},
      {"\xC3\xA9t\xC3\xA9", "_t_", 0, 0},  // one "_" per character, not per byte
      {"\xF0\x9D\x84\x9E", "_", 0, 0},
      // Above U+FFFF a character equals only itself, not one sharing its
      // low 16 bits: U+1F400 is neither U+10000 nor U+F400.
      {"\xF0\x9F\x90\x80" "a", "\xF0\x90\x80\x80%", 0, 1},
      {"\xF0\x9F\x90\x80", "\xEF\x90\x80", 0, 1},
      {"\xEF\x90\x80", "\xF0\x9F\x90\x80", 0, 1},
      {"\xF0\x9F\x90\x80" "a", "\xF0\x9F\x90\x80%", 0, 0},
      {"x\xF0\x9F\x90\x80", "%\xF0\x9F\x90\x80", 0, 0},
      {"abc", "abc ", 0, 1},  // trailing blanks count on both sides
      {"abc ", "abc", 0, 1},
      {"abc ", "abc%", 0, 0},
      // Escapes: a literal compares by value and takes one character.
      {"a%c", "a!%c", '!', 0},
      {"abc", "a!%c", '!', 1},
      {"a_c", "a!_c", '!', 0},
      {"abc", "a!_c", '!', 1},
      {"a!c", "a!!c", '!', 0},
      {"x%", "%!%", '!', 0},
      {"x", "%!%", '!', 1},
      {"a%b", "%!%b", '!', 0},
      {"a%", "a%", '%', 127},  // an escape that ends the pattern
      {"a%", "a%%", '%', 0},
      // A bad escape is reported only when the match reaches it.
      {"ax", "a!x", '!', 127},
      {"bx", "a!x", '!', 1},
      {"a", "a!", '!', 127},
      {"abc", "%!x", '!', 127},
      {"", "%!x", '!', 1},
  });
}

// A malformed sequence in a pattern is one character that matches no ASCII
// one: an overlong backslash is no escape, an overlong NUL no NUL.
TEST_F(CollationTest, LikeTakesNoMalformedSequenceForAnAsciiCharacter) {
  ASSERT_TRUE(load({{0, "ORDINAL"}}));
  expectLike(0, {
      {"a%", "a\xC1\x9C%", '\\', 1},
      {"a\xC1\x9C", "a\\\\", '\\', 1},
      {std::string("a\0", 2), "a\xC0\x80", 0, 1},
      {"a\xC0\x80", "a_", 0, 0},
      {"\xED\xA0\x80", "_", 0, 0},
      {"x'", "x\xC2'", 0, 1},
      {"x\xC2'", "x__", 0, 0},
  });
}

TEST_F(CollationTest, LikeUnderACaseFoldingCollation) {
  // Case folding, and "#" weighs as "_".
  qvtest::WeightFile fold = qvtest::CaseFolding();
  fold.pairs.push_back({'#', '_'});
  writeWeights("fold", fold);
  ASSERT_TRUE(load({{0, "ORDINAL"}, {1, "EXTERNAL", "PAD SPACE", "fold"}}));
  expectLike(1, {
      {"ab", "A_", 0, 0},
      {"AB", "a%", 0, 0},
      {"xAbC", "%abc", 0, 0},
      {"abc", "ABC ", 0, 1},
      {"a#", "a#", 0, 0},
      {"a_", "a#", 0, 0},
      // An escaped literal still compares by value.
      {"A_", "a!_", '!', 0},
      {"A#", "a!_", '!', 1},
      // Beyond U+FFFF the collation has no weights: a character equals only
      // itself.
      {"\xF0\x9F\x90\x80" "a", "\xF0\x90\x80\x80%", 0, 1},
      {"\xF0\x9F\x90\x80", "\xEF\x90\x80", 0, 1},
      {"\xF0\x9F\x90\x80" "a", "\xF0\x9F\x90\x80%", 0, 0},
  });
  expectLike(0, {{"ab", "A_", 0, 1}});
  // The identifier rule compares upper cases.
  expectLike(QVCOLM_IDENTIFIER_RULE, {{"Name", "NA%", 0, 0}});
}

// Trying every position for every "%" took time exponential in their count.
TEST(Like, ManyPercentsOverALongTextEndQuickly) {
  const std::string text(10000, 'a');
  const std::string pattern = "%a%a%a%a%a%a%b";
  EXPECT_EQ(qvtxtLike(0, text.data(), text.data() + text.size(), pattern.data(), pattern.data() + pattern.size(), 0),
            QVTXT_LIKE_NO_MATCH);
  const std::string matching = "%a%a%a%a%a%a%a";
  EXPECT_EQ(qvtxtLike(0, text.data(), text.data() + text.size(), matching.data(), matching.data() + matching.size(), 0),
            QVTXT_LIKE_MATCH);
}

}  // namespace
