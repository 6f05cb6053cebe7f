/*
 * Checks how the default cipher key and the password digest key follow the configuration file of
 * an install root. One test switches a process through configured, malformed and unset roots with
 * QVCommonDefs and reads the keys in effect after each. Because that state is process-wide, the
 * test is disabled in normal runs, and a second test starts it in a child process and inspects its
 * error output.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

#include "CipherTestHelpers.h"
#include "KSCipher.h"
#include "KSCipherKey.h"
#include "KSPasswordDigest.h"
#include "QVCommonDefs.h"
#include "QVTestSupport.h"

using qvtest::ToHex;

namespace {

// An install root (Library and bin) with the given configuration text.
struct Root {
  qvtest::TempDir dir;
  explicit Root(const char* config) {
    mkdir(dir.file("Library").c_str(), 0755);
    mkdir(dir.file("bin").c_str(), 0755);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything reads it.
    if (config) std::ofstream(dir.file("Library/Quernvale.config")) << config;
  }
};

std::string defaultKey() {
  uint8_t key[32];
  kscDefaultKeyBytes(kscKindDES, key);
  return ToHex(key, sizeof key);
}

// The inputs are fixed, so a changed result reveals a changed digest key.
std::string emptyDigest() {
  char out[kscPasswordDigestSize];
  return kscPasswordDigest("", "", out);
}

const std::string kConfiguredKey(64, 'c');

// Runs in a process of its own: the settings are process-wide.
TEST(KeySettings, DISABLED_FollowTheInstallRoot) {
  // Must be read before the first QVCommonDefs call, while no configuration has been applied.
  const std::string builtIn = defaultKey();
  EXPECT_EQ(emptyDigest(), "b6e2db7bbc9c1cf7");
  Root configured(("Databases = /x\nDefaultCipherKey = " + kConfiguredKey +
                   "\nPasswordDigestKey\t=  00112233445566771f00a0b0c0d0e0ff  \n").c_str());
  // The first value has 4 digits instead of 64; the second has 32 digits but a space between them.
  // Both must be rejected, bringing back the built-in keys rather than keeping those of the
  // previous root.
  Root malformed("DefaultCipherKey = 1234\nPasswordDigestKey = 0011223344556677 8899aabbccddeeff\n");
  Root unset("Databases = /x\n");

  ASSERT_EQ(QVCommonDefs(configured.dir.path().c_str()), 1);
  EXPECT_EQ(defaultKey(), kConfiguredKey);
  KSCipher* standard = kscDefaultCipher(kscKindXOR);
  KSCipher* expected = kscCipherFromBytes(kscKindXOR, qvtest::FromHex(kConfiguredKey).data(), nullptr);
  uint8_t a[16] = {}, b[16] = {};
  // Equal output from equal zeroed input shows that the default cipher uses the configured key.
  kscEncipher(standard, 1, 2, a, a, sizeof a);
  kscEncipher(expected, 1, 2, b, b, sizeof b);
  EXPECT_EQ(ToHex(a, 16), ToHex(b, 16));
  kscReleaseCipher(standard);
  kscReleaseCipher(expected);
  EXPECT_EQ(emptyDigest(), "f1000a0b0c0d0eff");

  ASSERT_EQ(QVCommonDefs(malformed.dir.path().c_str()), 1);
  EXPECT_EQ(defaultKey(), builtIn);
  EXPECT_EQ(emptyDigest(), "b6e2db7bbc9c1cf7");

  ASSERT_EQ(QVCommonDefs(unset.dir.path().c_str()), 1);
  EXPECT_EQ(defaultKey(), builtIn);

  // A value a program sets holds over every configuration.
  uint8_t chosen[32] = {1, 2, 3};
  // Has to come last, since no later configuration can replace a key set this way.
  kscSetDefaultKeyBytes(chosen);
  ASSERT_EQ(QVCommonDefs(configured.dir.path().c_str()), 1);
  EXPECT_EQ(defaultKey(), ToHex(chosen, 32));
}

TEST(KeySettings, ReadFromTheConfigurationFile) {
  // Naming the disabled test runs it alone in the child; exit code 0 means that its own
  // expectations held.
  qvtest::ChildResult result = qvtest::RunSelf("KeySettings.DISABLED_FollowTheInstallRoot", {});
  EXPECT_TRUE(result.exitedWith(0)) << result.out << result.err;
  // Malformed settings are reported without their values.
  std::string err = result.err;
  EXPECT_NE(err.find("The DefaultCipherKey setting is not 64 hex digits"), std::string::npos) << err;
  EXPECT_NE(err.find("The PasswordDigestKey setting is not 32 hex digits"), std::string::npos) << err;
  EXPECT_EQ(err.find("1234"), std::string::npos);
  EXPECT_EQ(err.find("8899aabb"), std::string::npos);
}

}  // namespace
