// The user password digest and the check of a given password against a kept
// one: plain or digest kept, empty and null texts, and a comparison time that
// does not depend on where two texts first differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "QVPasswordDigest.h"

namespace {

std::string digestOf(const char* name, const char* password) {
  char out[kscPasswordDigestSize];
  std::memset(out, 'x', sizeof out);
  return qvDigestUserPassword(name, password, out);
}

TEST(PasswordDigest, SameTextsGiveSameDigitsAndSwappingGivesOthers) {
  const std::string d = digestOf("ADMIN", "secret");
  ASSERT_EQ(d.size(), 16u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(digestOf("ADMIN", "secret"), d);
  EXPECT_NE(digestOf("secret", "ADMIN"), d);
  EXPECT_NE(digestOf("ADMIN", "secreT"), d);
  // The name takes part: a name of no bytes is allowed and gives other digits.
  EXPECT_EQ(digestOf("", "secret").size(), 16u);
  EXPECT_NE(digestOf("", "secret"), d);
}

TEST(PasswordDigest, NullOrEmptyGivesEmptyText) {
  EXPECT_EQ(digestOf("ADMIN", nullptr), "");
  EXPECT_EQ(digestOf("ADMIN", ""), "");
  EXPECT_EQ(digestOf(nullptr, "secret"), "");
}

TEST(PasswordMatches, Table) {
  const std::string digest = digestOf("ADMIN", "secret");
  struct Case {
    const char* name;
    const char* given;
    const char* stored;
    bool matches;
  } cases[] = {
      {"ADMIN", "secret", "secret", true},           // plain kept
      {"ADMIN", "secret", digest.c_str(), true},     // digest kept
      {"ADMIN", digest.c_str(), digest.c_str(), true},  // clients send the digest
      {"ADMIN", "secreT", "secret", false},
      {"ADMIN", "secreT", digest.c_str(), false},
      {"OTHER", "secret", digest.c_str(), false},    // digest of another user
      {"ADMIN", "secret", "secre", false},           // lengths differ
      {"ADMIN", "secre", "secret", false},
      {"ADMIN", "secret", "secretX", false},
      {"ADMIN", "", nullptr, true},                  // null kept, empty given
      {"ADMIN", nullptr, nullptr, true},
      {"ADMIN", nullptr, "", true},
      {"ADMIN", "", "", true},
      {"ADMIN", "secret", nullptr, false},           // a given text never matches an empty kept one
      {"ADMIN", "secret", "", false},
      {nullptr, "secret", "", false},                // no name: its digest is empty, still no match
      {nullptr, "secret", "secret", true},
      {nullptr, "secret", digest.c_str(), false},
      {"ADMIN", "", digest.c_str(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvPasswordMatches(c.name, c.given, c.stored), c.matches)
        << "name " << (c.name ? c.name : "(null)") << ", given " << (c.given ? c.given : "(null)")
        << ", kept " << (c.stored ? c.stored : "(null)");
  }
}

TEST(PasswordMatches, EqualInFixedTimeLengths) {
  EXPECT_TRUE(qvEqualInFixedTime("", 0, "", 0));
  EXPECT_TRUE(qvEqualInFixedTime("ab", 2, "ab", 2));
  // A shorter run is not equal to a longer one that starts with it, even
  // when the longer one ends in zero bytes.
  EXPECT_FALSE(qvEqualInFixedTime("ab", 2, "ab\0", 3));
  EXPECT_FALSE(qvEqualInFixedTime("ab\0", 3, "ab", 2));
  EXPECT_FALSE(qvEqualInFixedTime("ab", 2, "ac", 2));
}

// An early-ending comparison of texts this long takes about a thousand times
// longer when they differ at the end than at the start; a fixed-time one takes
// the same. The bound is loose so a busy machine does not fail it.
TEST(PasswordMatches, TimeDoesNotDependOnWhereTextsDiffer) {
  const size_t n = 1 << 16;
  const std::string kept(n, 'a');
  std::string first = kept, last = kept;
  first[0] = 'b';
  last[n - 1] = 'b';
  auto fastest = [&](const std::string& given) {
    double best = 1e9;
    for (int round = 0; round < 15; round++) {
      const auto start = std::chrono::steady_clock::now();
      bool any = false;
      for (int i = 0; i < 20; i++) any |= qvEqualInFixedTime(given.data(), n, kept.data(), n);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      EXPECT_FALSE(any);
      best = std::min(best, took.count());
    }
    return best;
  };
  double atFirst = 0, atLast = 0;
  for (int i = 0; i < 2; i++) {  // interleaved
    atFirst += fastest(first);
    atLast += fastest(last);
  }
  EXPECT_LT(atLast / atFirst, 4.0);
  EXPECT_LT(atFirst / atLast, 4.0);
}

}  // namespace
