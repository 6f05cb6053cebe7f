// Random extended expressions over a small ASCII alphabet, matched by our
// engine and by the C library's on the same random subjects: both must agree
// on whether there is a match and on its overall span (leftmost-longest).
// The C library's side comes first: its flag names are macros that our
// header takes back.
#include <regex.h>

#include <string>

namespace glibc {

struct Outcome {
  bool compiled = false;
  bool matched = false;
  long so = -1, eo = -1;
};

Outcome match(const std::string& pattern, const std::string& subject) {
  Outcome o;
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED) != 0) return o;
  o.compiled = true;
  regmatch_t m[1];
  if (regexec(&re, subject.c_str(), 1, m, 0) == 0) {
    o.matched = true;
    o.so = m[0].rm_so;
    o.eo = m[0].rm_eo;
  }
  regfree(&re);
  return o;
}

}  // namespace glibc

#include <gtest/gtest.h>

#include "CollationFixture.h"
#include "QVRegex.h"

namespace {

class Random {
 public:
  explicit Random(uint32_t seed) : state_(seed) {}
  uint32_t below(uint32_t n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ % n;
  }

 private:
  uint32_t state_;
};

// An expression of bounded depth that both grammars read alike.
std::string randomAtom(Random& r, int depth);

std::string randomBranch(Random& r, int depth) {
  std::string s;
  for (int n = int(r.below(3)) + 1; n > 0; n--) {
    s += randomAtom(r, depth);
    switch (r.below(8)) {
      case 0:
        s += "*";
        break;
      case 1:
        s += "+";
        break;
      case 2:
        s += "?";
        break;
      case 3: {
        uint32_t m = r.below(3), extra = r.below(3);
        s += "{" + std::to_string(m) + (r.below(2) ? "," + std::to_string(m + extra) : "") + "}";
        break;
      }
      default:
        break;
    }
  }
  return s;
}

std::string randomAtom(Random& r, int depth) {
  static const char* const kAtoms[] = {"a", "b", "c", ".", "[ab]", "[^a]", "[a-c]", "[[:alpha:]]"};
  if (depth > 0 && r.below(4) == 0) {
    std::string s = "(" + randomBranch(r, depth - 1);
    while (r.below(3) == 0) s += "|" + randomBranch(r, depth - 1);
    return s + ")";
  }
  return kAtoms[r.below(std::size(kAtoms))];
}

class RegexDifferential : public qvtest::CollationTest {};

TEST_F(RegexDifferential, AgreesWithTheCLibraryOnOverallSpans) {
  ASSERT_TRUE(load({{0, "ORDINAL"}}));
  Random r(20261214);
  int compared = 0, matched = 0;
  for (int round = 0; round < 1000; round++) {
    // Anchors only where they bind a whole alternative: the C library
    // disagrees with itself about anchors inside repeated groups (it finds
    // "(^[a-c]?|$a*)+c" in "cccaba" at 0 to 3, where the anchors allow only
    // 0 to 2).
    auto branch = [&r] { return (r.below(4) ? "" : "^") + randomBranch(r, 2) + (r.below(4) ? "" : "$"); };
    std::string pattern = branch();
    while (r.below(4) == 0) pattern += "|" + branch();
    qvregex_t re{};
    if (qvregcomp(&re, pattern.c_str(), 0, REG_EXTENDED) != 0) continue;
    for (int k = 0; k < 6; k++) {
      std::string subject;
      for (int n = int(r.below(9)); n > 0; n--) subject += "abcd"[r.below(4)];
      glibc::Outcome expected = glibc::match(pattern, subject);
      if (!expected.compiled) break;
      qvregmatch_t m[1];
      int32_t code = qvregexec(&re, subject.c_str(), 1, m, 0);
      compared++;
      ASSERT_EQ(code == 0, expected.matched) << "\"" << pattern << "\" on \"" << subject << "\"";
      if (!expected.matched) continue;
      matched++;
      EXPECT_EQ(m[0].rm_so, expected.so) << "\"" << pattern << "\" on \"" << subject << "\"";
      EXPECT_EQ(m[0].rm_eo, expected.eo) << "\"" << pattern << "\" on \"" << subject << "\"";
    }
    qvregfree(&re);
  }
  EXPECT_GT(compared, 3000);
  EXPECT_GT(matched, 600);
}

}  // namespace
