// The stored form of passwords and the check of a given text against it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QVPasswordDigest.h"
#include "QVStoredPassword.h"

namespace {

// Uses 16 iterations unless the caller passes a count; 0 selects the default, which the form test
// shows to be 4096.
std::string stored(const char* text, int32_t iterations = 16) {
  char out[QVSRV_STORED_PASSWORD_SIZE];
  EXPECT_TRUE(qvsrvMakeStoredPassword(text, iterations, out));
  return out;
}

bool matches(const char* user, const char* given, const std::string& value, bool trusted = false) {
  return qvsrvStoredPasswordMatches(user, given, value.data(), value.size(), trusted);
}

TEST(StoredPassword, FormIsVersionIterationsSaltAndHash) {
  const std::string value = stored("secret", 0);  // 0: the default count
  // The parts are "$qv1$" (5), "4096" (4), "$" (1), the salt (32), "$" (1) and the hash (64), 107
  // characters in all.
  ASSERT_EQ(value.size(), 5 + 4 + 1 + 32 + 1 + 64u);
  EXPECT_EQ(value.substr(0, 10), "$qv1$4096$");
  // The salt starts at 10, so the first character that is not a lower-case hex digit must be the
  // separator at 10 + 32 = 42.
  EXPECT_EQ(value.find_first_not_of("0123456789abcdef", 10), 42u);
  EXPECT_NE(stored("secret"), stored("secret")) << "each value has its own salt";
  EXPECT_EQ(value.find("secret"), std::string::npos);
}

TEST(StoredPassword, GivenTexts) {
  char digest[kscPasswordDigestSize];
  const std::string plain = stored("secret");
  const std::string ofDigest = stored(qvDigestUserPassword("ALICE", "secret", digest));
  struct Case {
    const char* name;
    const std::string& value;
    // A copy, because the digest buffer is written again by later calls while the cases are being
    // built.
    std::string given;
    bool trusted;
    bool expected;
  };
  // A given text matches if it is what was stored, or if its digest for this user is. So "secret"
  // matches both values, while the digest matches only the value made from it.
  const Case cases[] = {
      {"the text", plain, "secret", false, true},
      {"its digest (the wire form)", plain, qvDigestUserPassword("ALICE", "secret", digest), false, false},
      {"the text of a stored digest", ofDigest, "secret", false, true},
      {"the stored digest itself", ofDigest, qvDigestUserPassword("ALICE", "secret", digest), false, true},
      {"another user's digest", ofDigest, "secret-of-bob", false, false},
      {"a wrong text", plain, "Secret", false, false},
      {"empty", plain, "", true, false},
      {"the stored value itself", plain, plain, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matches("ALICE", c.given.c_str(), c.value, c.trusted), c.expected) << c.name;
}

// With no stored value, an empty or null text passes, and only when the last argument is true.
TEST(StoredPassword, NullAdmitsOnlyTheEmptyTextFromThisHost) {
  EXPECT_TRUE(qvsrvStoredPasswordMatches("U", "", nullptr, 0, true));
  EXPECT_TRUE(qvsrvStoredPasswordMatches("U", nullptr, nullptr, 0, true));
  EXPECT_FALSE(qvsrvStoredPasswordMatches("U", "", nullptr, 0, false));
  EXPECT_FALSE(qvsrvStoredPasswordMatches("U", "x", nullptr, 0, true));
}

TEST(StoredPassword, DamagedOrOldValuesMatchNothing) {
  const std::string good = stored("secret");
  std::string upper = good;
  // Index 12 lies inside the salt, whose digits must be lower case.
  upper[12] = 'A';
  std::string badSeparator = good;
  // Searching from 5 skips the "$" that ends the prefix and finds the one after the iteration
  // count.
  badSeparator[good.find('$', 5)] = '#';
  // The rows that change the count or version keep the salt and hash of the good value, so only
  // the changed part can cause the refusal. 99999999999 does not fit in 32 bits.
  const std::string cases[] = {
      "",
      "secret",                                   // a plain password of old
      "$qv1$",
      "$qv1$0$" + good.substr(good.find('$', 5) + 1),  // no iterations
      "$qv1$99999999999$" + good.substr(good.find('$', 5) + 1),
      "$qv2$" + good.substr(5),
      good.substr(0, good.size() - 1),            // one short
      good + "0",                                 // one long
      upper,                                      // not a hex digit
      badSeparator,
  };
  for (const std::string& value : cases) EXPECT_FALSE(matches("U", "secret", value, true)) << value;
  // The undamaged value still matches, which shows that the refusals above come from the damage
  // and not from the user or the text.
  EXPECT_TRUE(matches("U", "secret", good));
}

}  // namespace
