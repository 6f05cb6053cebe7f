/*
 * Tests a stream cipher whose running register changes with the text it processes, so both ends
 * must see the same bytes in the same order. Ciphers are built from exported key material, one to
 * encipher and one to decipher, and their texts and registers are compared. Stored vectors fix the
 * exact output, while random keys and damaged text check agreement and its loss.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "CipherTestHelpers.h"
#include "KSStreamCipher.h"

using qvtest::Bytes;
using qvtest::FromHex;
using qvtest::Pattern;
using qvtest::ToHex;

namespace {

// One known answer. The material, enciphered text and final register are hex strings; the plain
// text is not stored but rebuilt by Pattern from seed and length.
struct StreamVector {
  const char* material;
  int seed;
  size_t length;
  const char* enciphered;
  const char* registerAfter;
};

const StreamVector kStreamVectors[] = {
#include "vectors/StreamVectors.inc"
};

TEST(StreamCipher, KnownAnswers) {
  for (const StreamVector& v : kStreamVectors) {
    SCOPED_TRACE(v.length);
    Bytes material = FromHex(v.material);
    KSStreamCipher* sender = kscStreamCipherFromKey(material.data());
    KSStreamCipher* receiver = kscStreamCipherFromKey(material.data());
    Bytes plain = Pattern(v.seed, v.length);
    // Cut into uneven pieces: the register runs on across calls.
    Bytes out(plain.size());
    // Pieces grow as 1, 3, 7, 15, with the last one cut to what is left: 20 bytes go as 1, 3, 7
    // and 9. The offset must advance before the piece size changes.
    for (size_t at = 0, piece = 1; at < plain.size(); at += piece, piece = piece * 2 + 1) {
      size_t n = std::min(piece, plain.size() - at);
      kscStreamEncipher(sender, n, plain.data() + at, out.data() + at);
    }
    EXPECT_EQ(ToHex(out), v.enciphered);
    EXPECT_EQ(ToHex(sender->runningRegister, 8), v.registerAfter);
    // Deciphers in one call and in place, so neither the sender's cuts nor a shared buffer may
    // affect the result.
    kscStreamDecipher(receiver, out.size(), out.data(), out.data());
    EXPECT_EQ(out, plain);
    EXPECT_EQ(ToHex(receiver->runningRegister, 8), v.registerAfter);
    uint8_t copy[kscStreamKeySize];
    EXPECT_EQ(kscStreamCipherKey(sender, copy), 32);
    EXPECT_EQ(ToHex(copy, sizeof copy), v.material);  // the initial register, not the running one
    kscReleaseStreamCipher(sender);
    kscReleaseStreamCipher(receiver);
  }
}

TEST(StreamCipher, TwoCiphersFromTheSameKeyAgreeOnAnyText) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; round++) {
    // This cipher only supplies a key; sender and receiver are both built from its exported
    // material and so start from the same state.
    KSStreamCipher* source = kscRandomStreamCipher();
    uint8_t material[kscStreamKeySize];
    kscStreamCipherKey(source, material);
    KSStreamCipher* sender = kscStreamCipherFromKey(material);
    KSStreamCipher* receiver = kscStreamCipherFromKey(material);
    Bytes text(random() % 300);
    for (auto& byte : text) byte = static_cast<uint8_t>(random());
    Bytes wire(text.size()), back(text.size());
    kscStreamEncipher(sender, text.size(), text.data(), wire.data());
    kscStreamDecipher(receiver, wire.size(), wire.data(), back.data());
    ASSERT_EQ(back, text);
    ASSERT_EQ(0, memcmp(sender->runningRegister, receiver->runningRegister, 8));
    // An empty text gives the register nothing to change on, so the difference is asked only of
    // the others.
    if (!text.empty()) {
      EXPECT_NE(0, memcmp(sender->runningRegister, sender->initialRegister, 8));
    }
    for (KSStreamCipher* c : {source, sender, receiver}) kscReleaseStreamCipher(c);
  }
}

TEST(StreamCipher, AByteLostOrChangedBreaksTheRest) {
  KSStreamCipher* key = kscRandomStreamCipher();
  uint8_t material[kscStreamKeySize];
  kscStreamCipherKey(key, material);
  const Bytes text = Pattern(5, 64);
  struct Case {
    const char* what;
    size_t dropAt;  // the receiver misses this byte (SIZE_MAX: none)
    size_t flipAt;  // this byte is changed on the way
  };
  for (Case c : {Case{"dropped", 10, SIZE_MAX}, Case{"changed", SIZE_MAX, 10}}) {
    SCOPED_TRACE(c.what);
    KSStreamCipher* sender = kscStreamCipherFromKey(material);
    KSStreamCipher* receiver = kscStreamCipherFromKey(material);
    Bytes wire(text.size());
    kscStreamEncipher(sender, text.size(), text.data(), wire.data());
    if (c.flipAt != SIZE_MAX) wire[c.flipAt] ^= 1;
    if (c.dropAt != SIZE_MAX) wire.erase(wire.begin() + static_cast<long>(c.dropAt));
    Bytes back(wire.size());
    kscStreamDecipher(receiver, wire.size(), wire.data(), back.data());
    // Bytes 0 to 9 come before the damage at index 10 and must still decipher correctly.
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 10, text.begin()));
    // Garbled from there on: far more than a byte or two differ.
    int differing = 0;
    // Counting starts just past the damaged index. That leaves 53 bytes in the changed case and 52
    // in the dropped one, whose wire is a byte shorter; a few may match by chance, hence a
    // threshold instead of equality.
    for (size_t i = 11; i < back.size(); i++) differing += back[i] != text[i];
    EXPECT_GT(differing, 40);
    kscReleaseStreamCipher(sender);
    kscReleaseStreamCipher(receiver);
  }
  kscReleaseStreamCipher(key);
}

TEST(StreamCipher, RandomKeysHaveOddParity) {
  KSStreamCipher* a = kscRandomStreamCipher();
  KSStreamCipher* b = kscRandomStreamCipher();
  uint8_t ka[kscStreamKeySize], kb[kscStreamKeySize];
  kscStreamCipherKey(a, ka);
  kscStreamCipherKey(b, kb);
  EXPECT_NE(ToHex(ka, 32), ToHex(kb, 32));
  EXPECT_EQ(0, memcmp(a->runningRegister, a->initialRegister, 8));
  // The parity rule is checked from byte 8 on; the first 8 bytes of the material are left out.
  for (int i = 8; i < 32; i++) EXPECT_EQ(__builtin_popcount(ka[i]) % 2, 1) << i;
  kscReleaseStreamCipher(a);
  kscReleaseStreamCipher(b);
  kscReleaseStreamCipher(nullptr);
}

}  // namespace
