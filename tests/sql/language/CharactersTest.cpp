#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "QVCharacters.h"
#include "QVCollations.h"

namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  uint32_t value;
  size_t advance;
};

TEST(Utf8Decode, TableOfSequences) {
  const DecodeCase cases[] = {
      {"ascii", "A", 0x41, 1},
      {"e acute", "\xC3\xA9", 0xE9, 2},
      {"euro", "\xE2\x82\xAC", 0x20AC, 3},
      {"U+FFFF", "\xEF\xBF\xBF", 0xFFFF, 3},
      {"G clef", "\xF0\x9D\x84\x9E", 0xD834DD1Eu, 4},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 0xDBFFDFFFu, 4},
      {"lone continuation", "\xA9x", 0xA9, 1},
      {"above U+10FFFF", "\xF7\xBF\xBF\xBF", 0xFFFD, 4},
      {"five bytes", "\xF8\x88\x80\x80\x80", 0xFFFD, 5},
      {"smallest two-byte", "\xC2\x80", 0x80, 2},
      {"smallest three-byte", "\xE0\xA0\x80", 0x800, 3},
      {"below the surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"above the surrogates", "\xEE\x80\x80", 0xE000, 3},
      {"smallest four-byte", "\xF0\x90\x80\x80", 0xD800DC00u, 4},
  };
  for (const DecodeCase& c : cases) {
    const char* p = c.bytes.data();
    EXPECT_EQ(qvtxtUtf8Decode(&p, c.bytes.data() + c.bytes.size()), c.value) << c.name;
    EXPECT_EQ(size_t(p - c.bytes.data()), c.advance) << c.name;
  }
}

// Malformed sequences are one U+FFFD: none may pass for an ASCII character
// (an overlong backslash would escape in LIKE, an overlong quote end a
// literal) or for half of a surrogate pair. A byte that breaks a sequence is
// not taken with it.
TEST(Utf8Decode, MalformedSequencesGiveTheReplacementCharacter) {
  const DecodeCase cases[] = {
      {"overlong NUL", std::string("\xC0\x80", 2), 0xFFFD, 2},
      {"overlong backslash", "\xC1\x9C", 0xFFFD, 2},
      {"overlong quote", "\xC0\xA7", 0xFFFD, 2},
      {"overlong three-byte slash", "\xE0\x80\xAF", 0xFFFD, 3},
      {"overlong three-byte U+07FF", "\xE0\x9F\xBF", 0xFFFD, 3},
      {"overlong four-byte", "\xF0\x80\x80\x80", 0xFFFD, 4},
      {"overlong four-byte U+FFFF", "\xF0\x8F\xBF\xBF", 0xFFFD, 4},
      {"overlong five-byte A", "\xF8\x80\x80\x81\x81", 0xFFFD, 5},
      {"overlong six-byte A", "\xFC\x80\x80\x80\x81\x81", 0xFFFD, 6},
      {"high surrogate", "\xED\xA0\x80", 0xFFFD, 3},
      {"low surrogate", "\xED\xBF\xBF", 0xFFFD, 3},
      {"U+110000", "\xF4\x90\x80\x80", 0xFFFD, 4},
      {"quote after a first byte", "\xC2'", 0xFFFD, 1},
      {"ASCII inside a three-byte sequence", "\xE2\x82'", 0xFFFD, 2},
      {"NUL after a first byte", std::string("\xC3\0", 2), 0xFFFD, 1},
      {"first byte after a first byte", "\xC3\xC3\xA9", 0xFFFD, 1},
  };
  for (const DecodeCase& c : cases) {
    const char* p = c.bytes.data();
    EXPECT_EQ(qvtxtUtf8Decode(&p, c.bytes.data() + c.bytes.size()), c.value) << c.name;
    EXPECT_EQ(size_t(p - c.bytes.data()), c.advance) << c.name;
  }
}

// The last bytes of a page whose successor cannot be read: a decoder that
// trusts the first byte's count faults.
class GuardPage : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = sysconf(_SC_PAGESIZE);
    base_ = static_cast<char*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base_, MAP_FAILED);
    ASSERT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
  }
  void TearDown() override { munmap(base_, 2 * page_); }
  // bytes copied to end exactly at the guard page.
  const char* place(const std::string& bytes) {
    char* at = base_ + page_ - bytes.size();
    memcpy(at, bytes.data(), bytes.size());
    return at;
  }
  long page_ = 0;
  char* base_ = nullptr;
};

TEST_F(GuardPage, TextEndingInsideASequenceIsNotReadPastItsEnd) {
  for (const std::string& cut : {std::string("\xE2\x82"), std::string("\xF0"), std::string("\xFC\x80\x80")}) {
    const char* p = place(cut);
    const char* end = p + cut.size();
    EXPECT_EQ(qvtxtUtf8Decode(&p, end), QVTXT_REPLACEMENT);
    EXPECT_EQ(p, end);
    const char* q = place(cut);
    EXPECT_EQ(qvtxtSkipChars(q, end, 5), end);
  }
  const char* end = place("");
  const char* at = end;
  EXPECT_EQ(qvtxtUtf8Decode(&at, end), QVTXT_REPLACEMENT);
  EXPECT_EQ(at, end);
}

TEST(Utf8Encode, RoundTripsAndLengths) {
  struct Case {
    uint32_t value;
    std::string bytes;
  } cases[] = {
      {0x41, "A"},
      {0xE9, "\xC3\xA9"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      // The two-unit form is written as its code point, not as U+FFFD.
      {0xD834DD1Eu, "\xF0\x9D\x84\x9E"},
      {0x1D11E, "\xF0\x9D\x84\x9E"},
      {0x200000, "\xF8\x88\x80\x80\x80"},
      {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
      // Top bit set but not a pair of surrogates.
      {0x80000000u, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    char out[QVTXT_UTF8_MAX];
    char* p = out;
    int n = qvtxtUtf8Encode(c.value, &p);
    EXPECT_EQ(std::string(out, n), c.bytes) << std::hex << c.value;
    EXPECT_EQ(p, out + n);
  }
  // Every BMP character and a sample above it survive decode then encode; a
  // lone surrogate is no character and reads back as U+FFFD.
  for (uint32_t v = 0; v < 0x110000; v += (v < 0x10000 ? 1 : 0x3FF)) {
    char out[QVTXT_UTF8_MAX];
    char* p = out;
    qvtxtUtf8Encode(v, &p);
    const char* q = out;
    uint32_t back = qvtxtUtf8Decode(&q, p);
    ASSERT_EQ(qvtxtCodePoint(back), v - 0xD800 < 0x800 ? QVTXT_REPLACEMENT : v);
    ASSERT_EQ(q, p);
  }
}

TEST(CharacterClasses, UpperCase) {
  const uint32_t cases[][2] = {
      {'a', 'A'},    {'Z', 'Z'},       {0xE9, 0xC9},     {0xF7, 0xF7},     {0xFF, 0x178},
      {0xDF, 0xDF},  {0xB5, 0xB5},     {0x131, 'I'},     {0x17F, 'S'},     {0x1C5, 0x1C4},
      {0x1C6, 0x1C4}, {0x1C8, 0x1C7},  {0x258, 0x18E},   {0x3D0, 0x392},   {0x3F0, 0x39A},
      {0x1FB3, 0x1FBC}, {0x1E01, 0x1E00}, {0x3C2, 0x3C2}, {0x345, 0x345},   {0x1E9B, 0x1E9B},
      {0x3B1, 0x391}, {0x430, 0x410},  {0x561, 0x531},   {0x2170, 0x2160}, {0x24D0, 0x24B6},
      {0xFF41, 0xFF21}, {0xFF5A, 0xFF3A}, {0x4E00, 0x4E00}, {0xD834DD1Eu, 0xD834DD1Eu},
  };
  for (const auto& c : cases) EXPECT_EQ(qvtxtToUpper(c[0]), c[1]) << std::hex << c[0];
}

TEST(CharacterClasses, PairTableIsAscendingAndEnded) {
  EXPECT_EQ(qvtxtUpperPairCount, 616u);
  for (size_t i = 1; i < qvtxtUpperPairCount; i++)
    ASSERT_LT(qvtxtUpperPairs[i - 1] >> 16, qvtxtUpperPairs[i] >> 16) << i;
  EXPECT_GT(qvtxtUpperPairs[0] >> 16, 255u);
  EXPECT_EQ(qvtxtUpperPairs[qvtxtUpperPairCount] >> 16, 0u);
  // Every entry is what qvtxtToUpper answers for its character.
  for (size_t i = 0; i < qvtxtUpperPairCount; i++)
    ASSERT_EQ(qvtxtToUpper(qvtxtUpperPairs[i] >> 16), qvtxtUpperPairs[i] & 0xFFFF);
}

TEST(CharacterClasses, LettersAndDigits) {
  struct Case {
    uint32_t c;
    bool alpha, digit;
  } cases[] = {
      {'a', true, false},     {'5', false, true},     {'_', false, false},    {0xAA, true, false},
      {0xD7, false, false},   {0xF7, false, false},   {0x301, true, false},   {0xB2, false, true},
      {0xB9, false, true},    {0xBC, false, false},   {0x660, false, true},   {0x669, false, true},
      {0x66A, false, false},  {0x4E00, true, false},  {0xAC00, true, false},  {0xD7A4, false, false},
      {0xFF10, false, true},  {0xFF21, true, false},  {0x10000, false, false}, {0x1D7CE, false, true},
      {0x1D7FF, false, true}, {0x1D800, false, false}, {0xE0039, false, true}, {0xFFFF, false, false},
      // The two-unit form of U+1D7CE (mathematical bold digit zero).
      {qvtxtTwoUnitForm(0x1D7CE), false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvtxtIsAlpha(c.c), c.alpha) << std::hex << c.c;
    EXPECT_EQ(qvtxtIsDigit(c.c), c.digit) << std::hex << c.c;
  }
}

TEST(CharacterStepping, StartAndSkip) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9Ez";
  const char* s = text.data();
  const char* e = s + text.size();
  EXPECT_EQ(qvtxtSkipChars(s, e, 0), s);
  EXPECT_EQ(qvtxtSkipChars(s, e, 2), s + 3);
  EXPECT_EQ(qvtxtSkipChars(s, e, 4), s + 10);
  EXPECT_EQ(qvtxtSkipChars(s, e, 99), e);
  EXPECT_EQ(qvtxtUtf8Start(s + 2, s), s + 1);
  EXPECT_EQ(qvtxtUtf8Start(s + 9, s), s + 6);
  EXPECT_EQ(qvtxtUtf8Start(s + 10, s), s + 10);
  // Continuation bytes at the very start: stop at the start.
  const std::string stray = "\x80\x80";
  EXPECT_EQ(qvtxtUtf8Start(stray.data() + 1, stray.data()), stray.data());
}

TEST(IdentifierRule, LengthFirstThenUpperCase) {
  struct Case {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"B", "AA", -1},        {"AA", "B", 1},          {"abc", "ABC", 0},     {"abd", "ABC", 1},
      {"", "", 0},            {nullptr, "", 0},        {nullptr, nullptr, 0}, {"a", nullptr, 1},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 0},  // été = ÉTÉ
      {"\xC3\xBF", "\xC5\xB8", 0},                    // ÿ = Ÿ
      // Eight bytes at a time: the neighbours of the letters are no letters.
      {"abcdefghijklmnopqrstuvwxyz_09", "ABCDEFGHIJKLMNOPQRSTUVWXYZ_09", 0},
      {"@@@@@@@@", "````````", -1},
      {"[[[[[[[[[", "{{{{{{{{{", -1},
      {"zzzzzzzzZ", "ZZZZZZZZz", 0},
      {"aaaaaaaa\xC3\xA9", "AAAAAAAA\xC3\x89", 0},
      {"aaaaaaab", "AAAAAAAC", -1},
      // Same byte length, but the second runs out first (dotless i is "I").
      {"Ia", "\xC4\xB1", 1},
      {"\xC4\xB1", "Ia", -1},
  };
  for (const Case& c : cases) {
    int r = qvcolmCompareNames(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
  }
  EXPECT_EQ(qvcolmCompareNamesN("abcX", 3, "ABCY", 3), 0);
}

}  // namespace
