/*
 * Checks a keyed digest of a password and a user name against a table of known answers, then its
 * text form, its argument order and how it takes a new key. The key is shared by the whole
 * process, so a test that changes it holds a guard that puts the built-in one back on every exit,
 * failed ASSERT included.
 */
#include <gtest/gtest.h>

#include <string>

#include "CipherTestHelpers.h"
#include "KSPasswordDigest.h"

using qvtest::FromHex;

namespace {

struct DigestVector {
  const char* key;
  const char* password;
  const char* userName;
  const char* digest;
};

const DigestVector kDigestVectors[] = {
#include "vectors/DigestVectors.inc"
};

const std::string kBuiltInKey = "db2caeadca59671f6b2ebdb7cbc9c17f";

std::string digest(const char* password, const char* userName) {
  // The std::string copies the returned text before this buffer goes out of scope.
  char out[kscPasswordDigestSize];
  return kscPasswordDigest(password, userName, out);
}

// Puts the built-in key back whatever a test set.
struct DigestKeyGuard {
  ~DigestKeyGuard() { kscSetPasswordDigestKeyText(kBuiltInKey.c_str()); }
};

TEST(PasswordDigest, KnownAnswers) {
  DigestKeyGuard guard;
  for (const DigestVector& v : kDigestVectors) {
    SCOPED_TRACE(testing::Message() << v.key << " '" << v.password << "' '" << v.userName << "'");
    // The bytes from FromHex live only until the end of this statement, so the setter must not
    // keep the pointer.
    kscSetPasswordDigestKey(FromHex(v.key).data());
    EXPECT_EQ(digest(v.password, v.userName), v.digest);
  }
}

TEST(PasswordDigest, BuiltInKeyIsTheDefault) {
  // The table's first row: both strings empty under the built-in key.
  EXPECT_EQ(digest("", ""), "b6e2db7bbc9c1cf7");
}

TEST(PasswordDigest, TextFormAndArgumentOrder) {
  DigestKeyGuard guard;
  // Empty strings give the initial block itself, each byte low digit first.
  ASSERT_EQ(kscSetPasswordDigestKeyText("00bc99d1d3c4693c4e051d19a07e4fe0"), 1);
  // The last eight key bytes come out with their digits swapped: 1f as "f1", a0 as "0a".
  EXPECT_EQ(digest("", ""), "f1000a0b0c0d0eff");

  struct Case {
    const char* password1;
    const char* user1;
    const char* password2;
    const char* user2;
  };
  const Case differing[] = {
      {"alpha", "beta", "beta", "alpha"},  // swapped
      {"alpha", "", "", "alpha"},          // the same text folded into another byte
      {"pw", "ann", "pw", "bob"},          // two users, one password
      {"pw", "ann", "pW", "ann"},          // case matters
      {"pw", "", "pw\x01", ""},            // the last byte counts
  };
  for (const Case& c : differing) {
    SCOPED_TRACE(testing::Message() << c.password1 << "/" << c.user1 << " vs " << c.password2
                                    << "/" << c.user2);
    EXPECT_NE(digest(c.password1, c.user1), digest(c.password2, c.user2));
  }
  std::string text = digest("any", "one");
  EXPECT_EQ(text.size(), 16u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PasswordDigest, KeySetting) {
  DigestKeyGuard guard;
  const std::string before = digest("pw", "user");
  // No digits, 31, 33, and 32 with a final non-hex one; a refused key must leave the current one
  // in force.
  for (const char* bad : {"", "00112233445566771f00a0b0c0d0e0f", "00bc99d1d3c4693c4e051d19a07e4fe0f",
                          "00112233445566771f00a0b0c0d0e0fz"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(kscSetPasswordDigestKeyText(bad), 0);
    EXPECT_EQ(digest("pw", "user"), before);
  }
  EXPECT_EQ(kscSetPasswordDigestKeyText(nullptr), 0);
  // Upper-case digits are accepted too.
  ASSERT_EQ(kscSetPasswordDigestKeyText("00112233445566778899AABBCCDDEEFF"), 1);
  EXPECT_NE(digest("pw", "user"), before);
}

}  // namespace
