/*
 * Checks the DES and XOR page ciphers, first against recorded vectors and then by properties that
 * hold for arbitrary data. A cipher is built from a hex key, kept in a holder for the test, and
 * applied to generated bytes together with two numbers that select the key stream. Data is
 * processed in 512-byte units, with the second number advancing from unit to unit for DES. The
 * same cipher object is used for both directions and, in one test, by several threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CipherTestHelpers.h"
#include "KSCipher.h"
#include "KSCipherKey.h"

using qvtest::Bytes;
using qvtest::FromHex;
using qvtest::Pattern;
using qvtest::ToHex;

namespace {

// The plain bytes are not stored: Pattern rebuilds them from seed and length, and enciphered holds
// the expected result as hex.
struct PageVector {
  int kind;
  const char* key;
  uint32_t a;
  uint32_t b;
  int seed;
  size_t length;
  const char* enciphered;
};

const PageVector kPageVectors[] = {
#include "vectors/PageVectors.inc"
};

// A cipher for the lifetime of a test.
struct CipherHolder {
  // The holder takes over the reference its creator returned, and its destructor gives it up even
  // when a failed ASSERT leaves the test early. A copy would release the same reference twice, so
  // build it in place.
  KSCipher* cipher;
  explicit CipherHolder(KSCipher* c) : cipher(c) {}
  ~CipherHolder() { kscReleaseCipher(cipher); }
  operator KSCipher*() const { return cipher; }
};

KSCipher* cipherOf(int kind, const std::string& hexKey) {
  Bytes key = FromHex(hexKey);
  // Pads a short key with zeros or cuts a long one, so kscCipherFromBytes is given 32 bytes for
  // either kind.
  key.resize(32);
  return kscCipherFromBytes(kind, key.data(), nullptr);
}

const std::string kDesKey = "1f2e3d4c5b6a79880123456789abcdeffedcba98765432100f1e2d3c4b5a6978";

Bytes encipher(KSCipher* cipher, uint32_t a, uint32_t b, const Bytes& data) {
  Bytes out(data.size());
  kscEncipher(cipher, a, b, data.data(), out.data(), data.size());
  return out;
}

// Units expected after a counter call: DES counts units, XOR keeps the running byte.
uint32_t counterAfter(int kind, uint32_t b, size_t length) {
  // The running byte wraps at 256: starting at 0, 300 bytes leave 44.
  if (kind == kscKindXOR) return (b + length) & 0xFF;
  // A partial unit counts as a whole one, so 513 bytes advance by 2 and 0 bytes by none. The
  // 32-bit sum wraps from 0xFFFFFFFF to 0.
  return b + static_cast<uint32_t>((length + kscUnitSize - 1) / kscUnitSize);
}

// Every entry point must give the recorded bytes, so the one-shot, record, general and counter
// calls stay interchangeable on stored data.
TEST(PageCipher, KnownAnswersThroughEveryOperation) {
  for (const PageVector& v : kPageVectors) {
    SCOPED_TRACE(testing::Message() << "kind " << v.kind << " a " << v.a << " b " << v.b
                                    << " length " << v.length);
    CipherHolder cipher(cipherOf(v.kind, v.key));
    ASSERT_NE(cipher.cipher, nullptr);
    const Bytes plain = Pattern(v.seed, v.length);
    const std::string expected = v.enciphered;
    EXPECT_EQ(ToHex(encipher(cipher, v.a, v.b, plain)), expected);

    Bytes buffer = plain;  // in place, through the record pair
    kscEncipherRecord(cipher, static_cast<int32_t>(v.a), v.b, buffer.data(), buffer.data(),
                      buffer.size());
    EXPECT_EQ(ToHex(buffer), expected);
    kscDecipherRecord(cipher, static_cast<int32_t>(v.a), v.b, buffer.data(), buffer.data(),
                      buffer.size());
    EXPECT_EQ(buffer, plain);

    Bytes general(plain.size());
    // The last argument picks the direction: 1 enciphers, 0 deciphers.
    cipher.cipher->operations->general(cipher, v.a, v.b, plain.data(), general.data(),
                                       plain.size(), 1);
    EXPECT_EQ(ToHex(general), expected);
    cipher.cipher->operations->general(cipher, v.a, v.b, general.data(), general.data(),
                                       general.size(), 0);
    EXPECT_EQ(general, plain);

    Bytes deciphered(plain.size());
    // Starts from the recorded bytes instead of this test's own output, so matching mistakes in
    // both directions can't cancel out.
    Bytes enciphered = FromHex(expected);
    kscDecipher(cipher, v.a, v.b, enciphered.data(), deciphered.data(), enciphered.size());
    EXPECT_EQ(deciphered, plain);

    uint32_t counter = v.b;
    Bytes counted(plain.size());
    kscEncipherCounter(cipher, v.a, &counter, plain.data(), counted.data(), plain.size());
    EXPECT_EQ(ToHex(counted), expected);
    EXPECT_EQ(counter, counterAfter(v.kind, v.b, v.length));
  }
}

TEST(PageCipher, UnitsAreKeyedByTheirOwnSecondNumber) {
  CipherHolder cipher(cipherOf(kscKindDES, kDesKey));
  const Bytes data = Pattern(9, 1024 + 100);
  // The last value checks the wrap: its second unit uses number 0 and its third number 1.
  for (uint32_t b : {0u, 41u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(b);
    // 1124 bytes are two whole units and one of 100 bytes. Enciphering them one by one with b, b +
    // 1 and b + 2 has to give the same bytes, which is what lets a single unit be handled without
    // its neighbours.
    Bytes whole = encipher(cipher, 77, b, data);
    Bytes first = encipher(cipher, 77, b, Bytes(data.begin(), data.begin() + 512));
    Bytes second = encipher(cipher, 77, b + 1, Bytes(data.begin() + 512, data.begin() + 1024));
    Bytes third = encipher(cipher, 77, b + 2, Bytes(data.begin() + 1024, data.end()));
    Bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    joined.insert(joined.end(), third.begin(), third.end());
    EXPECT_EQ(whole, joined);
    // The two numbers both key the bytes.
    EXPECT_NE(whole, encipher(cipher, 78, b, data));
    EXPECT_NE(whole, encipher(cipher, 77, b + 1, data));
  }
}

TEST(PageCipher, TailBytesShareOneKeyStreamByte) {
  CipherHolder cipher(cipherOf(kscKindDES, kDesKey));
  struct Case {
    size_t length;
    size_t whole;  // bytes in whole blocks
  };
  // DES blocks are 8 bytes, so 13 bytes are one block and a tail of 5, 5 bytes are tail only, and
  // 519 bytes leave a tail of 7.
  for (Case c : {Case{13, 8}, Case{5, 0}, Case{512 + 7, 512}}) {
    SCOPED_TRACE(c.length);
    // The tail is combined by XOR, so zero bytes show the key stream itself: equal output bytes
    // mean one shared stream byte.
    Bytes zeros(c.length, 0);
    Bytes out = encipher(cipher, 5, 6, zeros);
    for (size_t i = c.whole; i < c.length; i++) EXPECT_EQ(out[i], out[c.whole]);
    // Flipping one tail bit flips exactly that bit.
    Bytes flipped = zeros;
    flipped[c.length - 1] ^= 0x10;
    Bytes outFlipped = encipher(cipher, 5, 6, flipped);
    EXPECT_EQ(outFlipped[c.length - 1], out[c.length - 1] ^ 0x10);
  }
}

TEST(PageCipher, DecipheringRestoresEveryLength) {
  for (int kind : {kscKindDES, kscKindXOR}) {
    SCOPED_TRACE(kind);
    CipherHolder cipher(cipherOf(kind, kDesKey));
    const Bytes data = Pattern(kind, 2048);
    // Running through 2048 covers lengths with and without tails on both sides of several unit
    // boundaries, including the empty buffer.
    for (size_t length = 0; length <= 2048; length++) {
      Bytes buffer(data.begin(), data.begin() + static_cast<long>(length));
      kscEncipher(cipher, 0x12345678, static_cast<uint32_t>(length), buffer.data(), buffer.data(),
                  length);
      // Shorter results could equal the plain bytes by chance, so a difference is required only
      // from 8 bytes on.
      if (length >= 8) {
        ASSERT_FALSE(std::equal(buffer.begin(), buffer.end(), data.begin())) << length;
      }
      kscDecipher(cipher, 0x12345678, static_cast<uint32_t>(length), buffer.data(), buffer.data(),
                  length);
      ASSERT_TRUE(std::equal(buffer.begin(), buffer.end(), data.begin())) << length;
    }
  }
}

TEST(PageCipher, CounterAdvances) {
  struct Case {
    int kind;
    uint32_t start;
    size_t length;
    uint32_t after;
  };
  // 1500 bytes take three units, so 10 becomes 13. For XOR only the low byte is kept: 0x1234 plus
  // 16 gives 0x44.
  const Case cases[] = {
      {kscKindDES, 10, 1500, 13},  {kscKindDES, 10, 0, 10},
      {kscKindDES, 10, 512, 11},   {kscKindDES, 10, 513, 12},
      {kscKindDES, 0xFFFFFFFF, 1, 0},
      {kscKindXOR, 0, 300, 44},    {kscKindXOR, 0, 0, 0},
      {kscKindXOR, 0x1FF, 1, 0},   {kscKindXOR, 0x1234, 16, 0x44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.start << " " << c.length);
    CipherHolder cipher(cipherOf(c.kind, kDesKey));
    Bytes data = Pattern(1, c.length);
    uint32_t counter = c.start;
    kscEncipherCounter(cipher, 3, &counter, data.data(), data.data(), data.size());
    EXPECT_EQ(counter, c.after);
  }
}

TEST(PageCipher, PiecesWithTheCounterMakeOneRecord) {
  struct Case {
    int kind;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {kscKindDES, {512, 1024, 276}},
      {kscKindDES, {5}},
      {kscKindXOR, {96, 208, 16, 7}},  // the key restarts at each piece: multiples of 16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    CipherHolder cipher(cipherOf(c.kind, kDesKey));
    size_t total = 0;
    for (size_t piece : c.pieces) total += piece;
    const Bytes record = Pattern(6, total);
    Bytes pieces(total);
    // For DES the counter goes 250, 251, 253, 254. For XOR the first 96 bytes already carry it
    // past 255, to 90.
    uint32_t counter = 250;
    // The loop step adds the size of the piece just done and only then moves to the next index. A
    // DES piece other than the last has to be a multiple of 512, as a partial unit would use up a
    // whole number.
    for (size_t at = 0, i = 0; i < c.pieces.size(); at += c.pieces[i++])
      kscEncipherCounter(cipher, 9, &counter, record.data() + at, pieces.data() + at, c.pieces[i]);
    Bytes whole(total);
    kscEncipherRecord(cipher, 9, 250, record.data(), whole.data(), total);
    EXPECT_EQ(pieces, whole);
    kscDecipherRecord(cipher, 9, 250, pieces.data(), pieces.data(), total);
    EXPECT_EQ(pieces, record);
  }
}

TEST(PageCipher, XorIsItsOwnInverse) {
  CipherHolder cipher(cipherOf(kscKindXOR, kDesKey));
  const Bytes data = Pattern(4, 700);
  // The inverse holds only with the same two numbers in both calls.
  Bytes twice = encipher(cipher, 0xA5A5A5A5, 9, encipher(cipher, 0xA5A5A5A5, 9, data));
  EXPECT_EQ(twice, data);
  // Numbers whose bytes cancel out leave the key unmixed, as 0 does.
  EXPECT_EQ(encipher(cipher, 0x01010000, 9, data), encipher(cipher, 0, 9, data));
}

TEST(PageCipher, OneCipherServesManyThreads) {
  CipherHolder cipher(cipherOf(kscKindDES, kDesKey));
  const Bytes data = Pattern(2, 8192);
  std::vector<Bytes> expected;
  // Results are computed on one thread first, as the reference. A page of 8192 bytes uses 16
  // units, so steps of 16 keep the numbers of different pages apart.
  for (uint32_t page = 0; page < 8; page++) expected.push_back(encipher(cipher, 1, page * 16, data));
  // One slot per thread, written by that thread alone and read after the joins, so no lock is
  // needed.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; round++) {
        for (uint32_t page = 0; page < 8; page++) {
          Bytes out = encipher(cipher, 1, page * 16, data);
          if (out != expected[page]) wrong[t]++;
          kscDecipher(cipher, 1, page * 16, out.data(), out.data(), out.size());
          if (out != data) wrong[t]++;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(PageCipher, ReferencesAndNullCipher) {
  KSCipher* cipher = cipherOf(kscKindXOR, kDesKey);
  // Retaining returns the same object and adds to the one reference the creator holds.
  EXPECT_EQ(kscRetainCipher(cipher), cipher);
  EXPECT_EQ(cipher->references.load(), 2);
  kscReleaseCipher(cipher);
  EXPECT_EQ(cipher->references.load(), 1);
  kscReleaseCipher(cipher);  // the last: freed (the sanitizer sees a leak or a double free)
  // Null is accepted by these calls: retain gives null, release does nothing, and key id and kind
  // read as 0.
  EXPECT_EQ(kscRetainCipher(nullptr), nullptr);
  kscReleaseCipher(nullptr);
  EXPECT_EQ(kscCipherKeyId(nullptr), 0u);
  EXPECT_EQ(kscCipherKind(nullptr), 0);
}

TEST(RandomBytes, FillsEveryByte) {
  for (size_t count : {size_t{0}, size_t{1}, size_t{32}, size_t{1} << 20}) {
    SCOPED_TRACE(count);
    // Two fills of the same buffer agree on no 16-byte stretch (odds 2^-128 each).
    Bytes first(count, 0), second(count, 0);
    EXPECT_EQ(kscRandomBytes(first.data(), count), first.data());
    kscRandomBytes(second.data(), count);
    // Only whole 16-byte stretches are compared; a single random byte would repeat too often for a
    // count of 1 to be tested this way.
    for (size_t i = 0; i + 16 <= count; i += 16)
      ASSERT_NE(0, memcmp(first.data() + i, second.data() + i, 16)) << i;
    if (count >= 32) {
      EXPECT_NE(first, Bytes(count, 0));
    }
  }
}

}  // namespace
