// The library frame: initialisation, the password digest, and the decimal
// conversion the library exports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "KSPasswordDigest.h"
#include "QVCLibrary.h"
#include "QVCommonAlloc.h"
#include "QVDecimal.h"

// Checks that repeated initialisation is harmless, that a digest needs both a user and a password,
// and that a double converts to its shortest decimal text. The conversion is declared here by hand
// with C linkage, so this signature must match the library's.
extern "C" QVDecimal* qvdecConvertFromDouble(QVDecimal* value, double number);

namespace {

TEST(LibraryFrame, InitialisingTwiceChangesNothing) {
  qvcInitialize();
  qvcInitialize();
  qvcEnablePeerPing();
  qvcEnablePeerPing();
}

TEST(LibraryFrame, DigestOnlyOfAPassword) {
  // Filled beforehand, so an empty result proves that the buffer was overwritten.
  char buffer[kscPasswordDigestSize] = "x";
  EXPECT_STREQ(qvcDigestPassword("USER", "", buffer), "");
  strcpy(buffer, "x");
  EXPECT_STREQ(qvcDigestPassword(nullptr, "secret", buffer), "");
  char expected[kscPasswordDigestSize];
  // The password comes first here, but the user comes first in qvcDigestPassword.
  kscPasswordDigest("secret", "USER", expected);
  EXPECT_STREQ(qvcDigestPassword("USER", "secret", buffer), expected);
  EXPECT_EQ(strlen(buffer), 16u);
}

TEST(LibraryFrame, DecimalFromDoubleIsTheShortestThatReadsBack) {
  struct Case {
    double number;
    const char* text;
  };
  // Small numbers are written out without an exponent: 1e-7 becomes 0.0000001.
  const Case cases[] = {{0.1, "0.1"}, {2.5, "2.5"}, {-1234.5, "-1234.5"}, {1e-7, "0.0000001"}, {0, "0"}};
  for (const Case& c : cases) {
    QVDecimal value{};
    EXPECT_EQ(qvdecConvertFromDouble(&value, c.number), &value);
    char* text = qvdecConvertToString(&value);
    EXPECT_STREQ(text, c.text) << c.number;
    QVCommonFree(text);
  }
  EXPECT_EQ(qvdecConvertFromDouble(nullptr, 1.0), nullptr);
}

}  // namespace
