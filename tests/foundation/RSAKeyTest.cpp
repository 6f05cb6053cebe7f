/*
 * Checks RSA keys through their two byte forms, public and full, and through PKCS#1 encryption. A
 * test writes a key out, parses the bytes with a cursor and a remaining count, and compares the
 * copy by its bytes, its fingerprint or what it can decrypt. The tests other than the generation
 * one borrow a single shared 2048-bit key and do not release it; keys parsed or generated here are
 * released by the test that made them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CipherTestHelpers.h"
#include "KSByteOrder.h"
#include "KSRSAKey.h"
#include "KSZone.h"

using qvtest::Bytes;
using qvtest::SharedRSAKey;
using qvtest::ToHex;

namespace {

// Copies the zone-allocated buffer into a vector and frees it here. A key that cannot be written
// gives empty Bytes, so a refusal can be compared like any other result.
Bytes fullWire(const KSRSAKey* key) {
  uint8_t* wire = nullptr;
  size_t length = 0;
  if (!kscRSA2Bin(key, &wire, &length)) return {};
  Bytes bytes(wire, wire + length);
  ksZoneFree(nullptr, wire);
  return bytes;
}

TEST(RSAKey, PublicWireForm) {
  KSRSAKey* key = SharedRSAKey();
  EXPECT_EQ(kscRSASize(key), 256);
  Bytes wire = qvtest::PublicKeyWire(key);
  // 4 count bytes + 256 modulus bytes + 4 count bytes + 3 exponent bytes = 267.
  ASSERT_EQ(wire.size(), 267u);
  EXPECT_EQ(ToHex(wire.data(), 4), "00000100");
  EXPECT_GE(wire[4], 0x80);  // a 2048-bit modulus, no leading zero byte
  // Offset 260 is 4 + 256, where the exponent's count starts: 3 bytes follow, 01 00 01, which is
  // 65537.
  EXPECT_EQ(ToHex(wire.data() + 260, 7), "00000003010001");
}

TEST(RSAKey, ReadingAPublicKeyMovesTheCursor) {
  Bytes wire = qvtest::PublicKeyWire(SharedRSAKey());
  wire.push_back(0xAB);  // whatever follows is left for the caller
  const uint8_t* cursor = wire.data();
  size_t remaining = wire.size();
  KSRSAKey* copy = kscPublicRSA(&cursor, &remaining);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(cursor, wire.data() + 267);
  EXPECT_EQ(remaining, 1u);
  EXPECT_EQ(qvtest::PublicKeyWire(copy), Bytes(wire.begin(), wire.end() - 1));
  EXPECT_EQ(fullWire(copy), Bytes());  // no private part to write
  uint8_t a[kscRSAFingerprintSize], b[kscRSAFingerprintSize];
  ASSERT_EQ(kscRSAFingerprint(copy, a), 1);
  ASSERT_EQ(kscRSAFingerprint(SharedRSAKey(), b), 1);
  // The copy has no private numbers, so equal fingerprints show that the private part does not
  // enter into them.
  EXPECT_EQ(ToHex(a, sizeof a), ToHex(b, sizeof b));
  kscReleaseRSA(copy);
}

TEST(RSAKey, TruncatedOrBadPublicKeys) {
  const Bytes wire = qvtest::PublicKeyWire(SharedRSAKey());
  struct Case {
    std::string what;
    Bytes bytes;
  };
  Bytes longModulus = wire;
  // With 257 the modulus swallows the first byte of the exponent's count. The next count is then
  // read as 00 00 03 01, or 769, with only 2 bytes left.
  store_be32(longModulus.data(), 257);  // announces one byte more than there is before e
  Bytes hugeExponent = wire;
  // Adding 4 to this count in 32 bits would wrap to 3, so a bounds check must compare without such
  // a sum.
  store_be32(hugeExponent.data() + 260, 0xFFFFFFFF);
  const Case cases[] = {
      {"empty", {}},
      {"three bytes", Bytes(wire.begin(), wire.begin() + 3)},
      {"count only", Bytes(wire.begin(), wire.begin() + 4)},
      {"modulus cut short", Bytes(wire.begin(), wire.begin() + 200)},
      {"no exponent count", Bytes(wire.begin(), wire.begin() + 260)},
      {"exponent cut short", Bytes(wire.begin(), wire.end() - 1)},
      {"modulus count too large", longModulus},
      {"exponent count beyond everything", hugeExponent},
      {"both numbers empty", Bytes(8, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t* cursor = c.bytes.data();
    size_t remaining = c.bytes.size();
    EXPECT_EQ(kscPublicRSA(&cursor, &remaining), nullptr);
    // A refused key must leave cursor and count as they were, so the caller still knows where the
    // bad bytes begin.
    EXPECT_EQ(cursor, c.bytes.data());
    EXPECT_EQ(remaining, c.bytes.size());
  }
  size_t remaining = 10;
  EXPECT_EQ(kscPublicRSA(nullptr, &remaining), nullptr);
  EXPECT_EQ(kscBin2RSA(nullptr, &remaining), nullptr);
}

TEST(RSAKey, FullKeyRoundTripAndPKCS1) {
  KSRSAKey* key = SharedRSAKey();
  Bytes full = fullWire(key);
  ASSERT_FALSE(full.empty());
  // Eight counted numbers: the length is 32 plus the byte counts.
  size_t at = 0, numbers = 0, counted = 0;
  // A wrong count would overshoot or misalign this walk, and then the two checks after it could
  // not both hold.
  while (at + 4 <= full.size()) {
    uint32_t count = load_be32(full.data() + at);
    at += 4 + count;
    counted += count;
    numbers++;
  }
  EXPECT_EQ(numbers, 8u);
  EXPECT_EQ(full.size(), 32 + counted);

  const uint8_t* cursor = full.data();
  size_t remaining = full.size();
  KSRSAKey* copy = kscBin2RSA(&cursor, &remaining);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(fullWire(copy), full);

  // Encrypt with the public half, decrypt with the copy of the private key.
  Bytes block = qvtest::Pattern(1, 64);
  uint8_t enciphered[256], deciphered[256];
  ASSERT_EQ(kscRSAEncrypt(key, 64, block.data(), enciphered, kscRSAPKCS1Padding), 256);
  ASSERT_EQ(kscRSADecrypt(copy, 256, enciphered, deciphered, kscRSAPKCS1Padding), 64);
  EXPECT_EQ(Bytes(deciphered, deciphered + 64), block);
  // Random padding: the same block never enciphers twice alike.
  uint8_t again[256];
  ASSERT_EQ(kscRSAEncrypt(key, 64, block.data(), again, kscRSAPKCS1Padding), 256);
  EXPECT_NE(0, memcmp(enciphered, again, 256));

  // Refusals.
  enciphered[100] ^= 1;
  int garbled = kscRSADecrypt(key, 256, enciphered, deciphered, kscRSAPKCS1Padding);
  // The return value is tested first because a failed call may leave the earlier plaintext in
  // deciphered. Some libraries answer bad padding with made-up text instead of an error, so both
  // outcomes pass.
  EXPECT_TRUE(garbled == -1 || Bytes(deciphered, deciphered + 64) != block);
  EXPECT_EQ(kscRSADecrypt(key, 255, again, deciphered, kscRSAPKCS1Padding), -1);
  // PKCS#1 padding takes at least 11 bytes, so 245 is the longest input for a 256-byte modulus and
  // 246 is one too many.
  Bytes tooLong(256 - 10, 1);
  EXPECT_EQ(kscRSAEncrypt(key, static_cast<int>(tooLong.size()), tooLong.data(), enciphered,
                          kscRSAPKCS1Padding),
            -1);
  Bytes wire = qvtest::PublicKeyWire(key);
  const uint8_t* publicCursor = wire.data();
  remaining = wire.size();
  KSRSAKey* publicOnly = kscPublicRSA(&publicCursor, &remaining);
  EXPECT_EQ(kscRSADecrypt(publicOnly, 256, again, deciphered, kscRSAPKCS1Padding), -1);
  cursor = full.data();
  remaining = full.size() - 1;
  EXPECT_EQ(kscBin2RSA(&cursor, &remaining), nullptr);
  kscReleaseRSA(publicOnly);
  kscReleaseRSA(copy);
}

// A nonzero return lets the generation go on.
int countProgress(int, int, void* argument) {
  ++*static_cast<int*>(argument);
  return 1;
}

int stopAtOnce(int, int, void*) { return 0; }

TEST(RSAKey, GenerationReportsProgressAndCanBeStopped) {
  int calls = 0;
  KSRSAKey* key = kscGenerateKeyRSAProgress(512, countProgress, &calls);
  ASSERT_NE(key, nullptr);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(kscRSASize(key), 64);
  EXPECT_EQ(kscRetainRSA(key), key);
  // Retaining hands back the same object with a second reference, so it takes two releases to let
  // go of it.
  EXPECT_EQ(key->references.load(), 2);
  kscReleaseRSA(key);
  kscReleaseRSA(key);
  EXPECT_EQ(kscGenerateKeyRSAProgress(512, stopAtOnce, nullptr), nullptr);
  EXPECT_EQ(kscGenerateKeyRSA(0), nullptr);
  EXPECT_EQ(kscRetainRSA(nullptr), nullptr);
  kscReleaseRSA(nullptr);
}

}  // namespace
