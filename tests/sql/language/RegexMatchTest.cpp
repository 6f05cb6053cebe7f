/*
 * Runs compiled patterns against subjects and checks whether they match and which byte offsets the
 * match records hold. Most tests go through one helper that compiles, executes, copies the records
 * and frees the program, so a case is just a pattern, a subject, flags and expected spans. The
 * fixture loads an ordinal collation first, because literal comparison depends on the loaded
 * table; the one test outside the fixture shows what happens without it. Further tests compare
 * small and large programs with each other, and hand over records that hold no program.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CollationFixture.h"
#include "QVRegex.h"

namespace {

// Matching under an ordinal collation (0), loaded so that literals compare
// by value.
class RegexMatch : public qvtest::CollationTest {
 protected:
  // The base class sets up first, since load is its method and needs what it prepared. Patterns
  // here are compiled with collation number 0, the one loaded.
  void SetUp() override {
    CollationTest::SetUp();
    ASSERT_TRUE(load({{0, "ORDINAL"}}));
  }
};

using Span = std::pair<int64_t, int64_t>;
// The span of a group that took no part in the match. The tables and the helper also use it for
// "no match expected" and "no range given".
constexpr Span kNone{-1, -1};

struct Result {
  int32_t code = 0;
  std::vector<Span> spans;  // record 0 and the groups
};

// Compiles, runs and frees in one call. The code is that of the compile if it failed, else that of
// the execution, and spans is filled only on a match, so an empty vector with code 0 means that n
// was 0.
Result match(const std::string& pattern, const std::string& subject, size_t n, int32_t cflags = REG_EXTENDED,
             int32_t eflags = 0, Span range = kNone) {
  qvregex_t re{};
  Result r;
  r.code = qvregcomp(&re, pattern.c_str(), 0, cflags);
  EXPECT_EQ(r.code, 0) << pattern;
  if (r.code) return r;
  // At least one record is allocated even for n == 0, so the range below has a place. The filler
  // -7 is no offset a match can produce, so a record that was left unwritten can't pass for a real
  // span or for -1.
  std::vector<qvregmatch_t> m(n ? n : 1, qvregmatch_t{-7, -7});
  // With REG_SUBJECT_RANGE record 0 is an input that gives the start and end to search, and the
  // match then overwrites it.
  if (eflags & REG_SUBJECT_RANGE) m[0] = {range.first, range.second};
  r.code = qvregexec(&re, subject.c_str(), n, m.data(), eflags);
  if (r.code == 0)
    for (size_t i = 0; i < n; i++) r.spans.push_back({m[i].rm_so, m[i].rm_eo});
  qvregfree(&re);
  return r;
}

std::string describe(const std::string& pattern, const std::string& subject) {
  return "\"" + pattern + "\" on \"" + subject + "\"";
}

TEST_F(RegexMatch, Positions) {
  struct Case {
    std::string pattern, subject;
    std::vector<Span> spans;  // empty: no match
  };
  // Offsets count bytes, so "é" takes two: "(é)x" in "aéx" spans 1 to 4. The longest overall match
  // wins over the order of alternatives, and then earlier groups take as much as they can: with
  // "(d*)" added, "(a|ab)" takes "ab" because "c" and "d" still complete the match, but without it
  // only "a" followed by "bcd" reaches 4. A repeated group reports its last pass, so "x(a|b)*y" in
  // "zxabay" gives 4 to 5.
  const Case cases[] = {
      {"b(c)?", "abc", {{1, 3}, {2, 3}}},
      {"b(c)?", "ab", {{1, 2}, kNone}},
      {"(é)x", "aéx", {{1, 4}, {1, 3}}},
      {"a|ab|abc", "xabcd", {{1, 4}, kNone}},
      {"(a|ab)(c|bcd)", "abcd", {{0, 4}, {0, 1}, {1, 4}}},
      {"(a|ab)(c|bcd)(d*)", "abcd", {{0, 4}, {0, 2}, {2, 3}, {3, 4}}},
      {"(a*)(b*)", "aabbc", {{0, 4}, {0, 2}, {2, 4}}},
      {"(a*)+", "aaa", {{0, 3}, {0, 3}}},
      {"(ab|a)(bc|c)*", "abcbc", {{0, 5}, {0, 2}, {3, 5}}},
      {"x(a|b)*y", "zxabay", {{1, 6}, {4, 5}}},
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "abcdefghij", {{0, 10}, {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}}},
      {"a{2,3}", "aaaa", {{0, 3}}},
      {"(ab){2}", "abababx", {{0, 4}, {2, 4}}},
      {"[[:digit:]]+", "ab123c", {{2, 5}}},
      {"a", "b", {}},
      {"", "b", {}},  // never compiled: see below
  };
  for (const Case& c : cases) {
    if (c.pattern.empty()) continue;
    // The number of records asked for follows the expected spans, so groups beyond them go
    // unchecked.
    Result r = match(c.pattern, c.subject, c.spans.empty() ? 1 : c.spans.size());
    if (c.spans.empty()) {
      EXPECT_EQ(r.code, REG_NOMATCH) << describe(c.pattern, c.subject);
      continue;
    }
    EXPECT_EQ(r.code, 0) << describe(c.pattern, c.subject);
    EXPECT_EQ(r.spans, c.spans) << describe(c.pattern, c.subject);
  }
  // Records beyond the groups are -1.
  Result r = match("(a)", "a", 3);
  EXPECT_EQ(r.spans, (std::vector<Span>{{0, 1}, {0, 1}, kNone}));
  // Under REG_NOSUB no record is written.
  r = match("(a)", "a", 2, REG_EXTENDED | REG_NOSUB);
  EXPECT_EQ(r.code, 0);
}

TEST_F(RegexMatch, Boundaries) {
  struct Case {
    std::string pattern, subject;
    int32_t cflags, eflags;
    Span span;  // kNone: no match
  };
  const int32_t E = REG_EXTENDED, N = REG_EXTENDED | REG_NEWLINE;
  // Without REG_NEWLINE "^" and "$" hold only at the ends of the subject, which REG_NOTBOL and
  // REG_NOTEOL take away. With it a newline also makes a line start, which is why "^a" in "b\na"
  // still matches at 2 under REG_NOTBOL, and neither "." nor a negated set takes the newline. For
  // word boundaries "_" and "é" count as word characters: "cat[[:>:]]" fails on "cat_", and the
  // first "é" in "ré é" begins no word.
  const Case cases[] = {
      {"^a", "a", E, REG_NOTBOL, kNone},
      {"^a", "a", E, 0, {0, 1}},
      {"^a", "b\na", E, 0, kNone},
      {"^a", "b\na", N, 0, {2, 3}},
      {"^a", "b\na", N, REG_NOTBOL, {2, 3}},
      {"a$", "a", E, REG_NOTEOL, kNone},
      {"a$", "a\nb", N, 0, {0, 1}},
      {"a$", "a\nb", E, 0, kNone},
      {"^$", "", E, 0, {0, 0}},
      {"^^a$$", "a", E, 0, {0, 1}},
      {"a($){2,3}", "a", E, 0, {0, 1}},  // copies of one "$" pass together
      {"(^){2}a", "ba", E, 0, kNone},
      {"(^a|b)+", "ab", E, 0, {0, 2}},
      {"a.b", "a\nb", E, 0, {0, 3}},
      {"a.b", "a\nb", N, 0, kNone},
      {"a[^x]b", "a\nb", N, 0, kNone},
      {"[[:<:]]cat", "a cat", E, 0, {2, 5}},
      {"[[:<:]]cat", "cats", E, 0, {0, 3}},
      {"[[:<:]]cat", "concat", E, 0, kNone},
      {"cat[[:>:]]", "a cat", E, 0, {2, 5}},
      {"cat[[:>:]]", "concat", E, 0, {3, 6}},
      {"cat[[:>:]]", "cats", E, 0, kNone},
      {"cat[[:>:]]", "cat_", E, 0, kNone},
      {"[[:<:]]x1[[:>:]]", "(x1)", E, 0, {1, 3}},
      {"[[:<:]]é", "ré é", E, 0, {4, 6}},
  };
  for (const Case& c : cases) {
    Result r = match(c.pattern, c.subject, 1, c.cflags, c.eflags);
    if (c.span == kNone) {
      EXPECT_EQ(r.code, REG_NOMATCH) << describe(c.pattern, c.subject) << " eflags " << c.eflags;
    } else {
      EXPECT_EQ(r.code, 0) << describe(c.pattern, c.subject) << " eflags " << c.eflags;
      EXPECT_EQ(r.spans, std::vector<Span>{c.span}) << describe(c.pattern, c.subject);
    }
  }
}

// Private-use characters are never taken by "." or a set, and one in the
// subject or the pattern is never taken for a boundary.
TEST_F(RegexMatch, NonCharacters) {
  const std::string e001 = "\xEE\x80\x81";  // U+E001, the value of the line-start mark
  struct Case {
    std::string pattern, subject;
    bool matches;
  };
  // The comparison must use the whole character. U+1F600 and U+1F200 are different surrogate pairs
  // with the same second half, DE00, so comparing that half alone would match them. Sets need a
  // column long enough for their highest weight: a subject character beyond the column is outside
  // a plain set but inside a negated one, so "[^a]" takes U+4E00.
  const Case cases[] = {
      {"^.$", e001, false},      {"^[^x]$", e001, false},   {"^[^x]$", "y", true},
      {e001, "", false},         {e001, "a", false},        {"a" + e001, "a" + e001, true},
      {"^" + e001 + "$", e001, true}, {"[[:<:]]a", e001 + "a", true},
      {"^.$", "\xF0\x9F\x98\x80", true},                 // U+1F600 is a character
      {"^[^x]$", "\xF0\x9F\x98\x80", true},
      {"^[a-z]$", "\xF0\x9F\x98\x80", false},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x88\x80", false},  // same low surrogate, another character
      // Weights beyond the short columns of ASCII sets.
      {"^[^a]$", "\xE4\xB8\x80", true},                 // U+4E00
      {"^[^ab\xE4\xB8\x80]$", "\xE4\xB8\x80", false},
      {"^[b-\xE4\xB8\x80]$", "\xE4\xB8\x80", true},
      {"^[b-\xE4\xB8\x80]$", "\xE4\xB8\x81", false},
      {"^[b-\xE4\xB8\x80][ab]$", "\xE4\xB8\x80" "b", true},  // a second set after the columns grew
  };
  for (const Case& c : cases) {
    Result r = match(c.pattern, c.subject, 0);
    EXPECT_EQ(r.code == 0, c.matches) << describe(c.pattern, c.subject);
  }
}

TEST_F(RegexMatch, RequiredSequence) {
  struct Case {
    std::string pattern, subject;
    bool matches;
  };
  // A subject without the required sequence can't match, and "xab" lacks "abc". In "abxabcx" the
  // first "ab" is a false start, so the search has to go on past it to the complete run at 3.
  const Case cases[] = {
      {"x?abc", "xab", false}, {"x?abc", "zzabczz", true}, {"x?abc", "abxabcx", true},
      {"x?abc", "", false},    {"é+ü", "aééü", true},      {"é+ü", "aéu", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(match(c.pattern, c.subject, 0).code == 0, c.matches) << describe(c.pattern, c.subject);
}

// Programs of more than 32 operators keep their states in an array of
// words, and those of more than 64 step by scanning every operator; both must
// agree with the one-word ones. "|q{40}" and "|q{80}" make a program larger
// without changing what it matches in subjects without q.
TEST_F(RegexMatch, LargeProgramsAgreeWithSmallOnes) {
  const std::string patterns[] = {"a{3,5}", "(a|b)*c", "^(ab)+$", "x?a[bc]+", "[[:<:]]ab", "(a*)(b*)"};
  const std::string subjects[] = {"", "aa", "aaaaaa", "abcabc", "bbc", "xabcb", "ab ab", "abab"};
  for (const std::string& p : patterns) {
    // The tail adds an alternative and no parentheses, so the groups of p keep their numbers and
    // the records can be compared one by one.
    for (const char* tail : {"|q{40}", "|q{80}"}) {
      qvregex_t small{}, large{};
      ASSERT_EQ(qvregcomp(&small, p.c_str(), 0, REG_EXTENDED), 0);
      ASSERT_EQ(qvregcomp(&large, (p + tail).c_str(), 0, REG_EXTENDED), 0);
      ASSERT_LE(small.re_g->stateCount, QVREG_SMALL_STATES) << p;
      ASSERT_GT(large.re_g->stateCount, QVREG_SMALL_STATES) << p;
      // Closures are worked out in advance only up to QVREG_CLOSURE_STATES, so this tells which
      // stepping method the large program will use.
      EXPECT_EQ(large.re_g->closuresKnown, large.re_g->stateCount <= QVREG_CLOSURE_STATES) << p << tail;
      for (const std::string& s : subjects) {
        qvregmatch_t a[3] = {}, b[3] = {};
        int32_t ra = qvregexec(&small, s.c_str(), 3, a, 0), rb = qvregexec(&large, s.c_str(), 3, b, 0);
        EXPECT_EQ(ra, rb) << describe(p, s);
        // Records are meaningful only after a match, and a difference between the codes was
        // already reported above.
        if (ra || rb) continue;
        for (int i = 0; i < 3; i++) {
          EXPECT_EQ(a[i].rm_so, b[i].rm_so) << describe(p, s) << " record " << i;
          EXPECT_EQ(a[i].rm_eo, b[i].rm_eo) << describe(p, s) << " record " << i;
        }
      }
      qvregfree(&small);
      qvregfree(&large);
    }
  }
  // A counted repetition alone past the word size.
  Result r = match("a{40}", std::string(41, 'a'), 1);
  // One operator per copy makes "a{40}" larger than a word by itself. It takes exactly 40 of the
  // 41 characters, and 39 are too few.
  EXPECT_EQ(r.spans, std::vector<Span>{Span(0, 40)});
  EXPECT_EQ(match("a{40}", std::string(39, 'a'), 1).code, REG_NOMATCH);
  // Past the stack's room for sets.
  r = match("b(a{200}a{200}a{200})", "b" + std::string(600, 'a'), 2);
  EXPECT_EQ(r.spans, (std::vector<Span>{{0, 601}, {1, 601}}));
}

TEST_F(RegexMatch, SubjectRange) {
  // Offsets stay relative to the start of the string, not of the range: "abc" found in 3 to 6 is
  // reported as 3 to 6. "^" and "$" take the range's ends for the subject's. The range 1 to 5
  // holds only "bcab" and can't match, and one whose end precedes its start is REG_INVARG.
  Result r = match("abc", "abcabc", 1, REG_EXTENDED, REG_SUBJECT_RANGE, {3, 6});
  EXPECT_EQ(r.spans, std::vector<Span>{Span(3, 6)});
  r = match("^a", "abcabc", 1, REG_EXTENDED, REG_SUBJECT_RANGE, {3, 6});
  EXPECT_EQ(r.spans, std::vector<Span>{Span(3, 4)});
  r = match("c$", "abcabc", 1, REG_EXTENDED, REG_SUBJECT_RANGE, {0, 3});
  EXPECT_EQ(r.spans, std::vector<Span>{Span(2, 3)});
  EXPECT_EQ(match("abc", "abcabc", 1, REG_EXTENDED, REG_SUBJECT_RANGE, {1, 5}).code, REG_NOMATCH);
  EXPECT_EQ(match("abc", "abcabc", 1, REG_EXTENDED, REG_SUBJECT_RANGE, {4, 3}).code, REG_INVARG);
  // The range may hold NUL bytes.
  std::string withNul("a\0b", 3);
  qvregex_t re{};
  ASSERT_EQ(qvregcomp(&re, "b", 0, REG_EXTENDED), 0);
  // The length comes from this record and not from a terminator, so the search passes the NUL at
  // offset 1 and finds "b" at 2.
  qvregmatch_t m[1] = {{0, 3}};
  EXPECT_EQ(qvregexec(&re, withNul.data(), 1, m, REG_SUBJECT_RANGE), 0);
  EXPECT_EQ(m[0].rm_so, 2);
  qvregfree(&re);
}

TEST_F(RegexMatch, RecordsThatHoldNoProgram) {
  qvregex_t re{};
  // A zeroed record, a freed one and a null pointer are all answered with REG_BADPAT before the
  // subject is looked at, so executing at the wrong time fails with a code.
  EXPECT_EQ(qvregexec(&re, "a", 0, nullptr, 0), REG_BADPAT);
  ASSERT_EQ(qvregcomp(&re, "a", 0, REG_EXTENDED), 0);
  qvregfree(&re);
  EXPECT_EQ(qvregexec(&re, "a", 0, nullptr, 0), REG_BADPAT);
  EXPECT_EQ(qvregexec(nullptr, "a", 0, nullptr, 0), REG_BADPAT);
}

TEST_F(RegexMatch, LiteralMode) {
  // In literal mode "." and "(" stand for themselves, so "a.b" doesn't match "axb" and a lone "("
  // compiles where the extended grammar reports REG_EPAREN.
  EXPECT_EQ(match("a.b", "axb", 1, REG_LITERAL).code, REG_NOMATCH);
  EXPECT_EQ(match("a.b", "xa.b", 1, REG_LITERAL).spans, std::vector<Span>{Span(1, 4)});
  EXPECT_EQ(match("(", "((", 1, REG_LITERAL).spans, std::vector<Span>{Span(0, 1)});
}

// Before the collation table is loaded, and under the identifier rule,
// literals compare by upper case.
TEST(RegexUnloaded, LiteralsCompareUnderTheIdentifierRule) {
  qvregex_t re{};
  // The pattern is in small letters and the subject in capitals, so a match shows that both sides
  // are folded.
  ASSERT_EQ(qvregcomp(&re, "^abc$", QVCOLM_IDENTIFIER_RULE, REG_EXTENDED | REG_NOSUB), 0);
  EXPECT_EQ(qvregexec(&re, "ABC", 0, nullptr, 0), 0);
  EXPECT_EQ(qvregexec(&re, "ABD", 0, nullptr, 0), REG_NOMATCH);
  qvregfree(&re);
}

}  // namespace
