/*
 * Checks cipher keys as text, as records and as key objects, and the ciphers made from them. Key
 * text meets two separate judges, a strict validity check and a lenient reader that fills a
 * record; keys then go back to text, and ciphers are made from text, raw bytes or the default key.
 * The expected results stand in tables, so a new rule is mostly a new row. The default key is
 * shared state, so the test that replaces it has to put the built-in bytes back. Keys and ciphers
 * are released by hand, once for each reference taken.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CipherTestHelpers.h"
#include "KSCipher.h"
#include "KSCipherKey.h"

using qvtest::Bytes;
using qvtest::FromHex;
using qvtest::ToHex;

namespace {

const std::string kXorKey = "00112233445566778899aabbccddeeff";
// These texts end without a line feed, because the strict check demands one and the lenient reader
// does not. Cases append it where they want a valid text.
const std::string kXorText = "XOR 00000a1b " + kXorKey;
const std::string kDesText =
    "DES 0badf00d 0123456789abcdef fedcba9876543210 1111111111111111 2222222222222222";
// The last two groups are letters, so a writer that failed to lower the case of any group would
// show up.
const std::string kDesUpper =
    "DES 0BADF00D 0123456789ABCDEF FEDCBA9876543210 AAAAAAAAAAAAAAAA BBBBBBBBBBBBBBBB";
const std::string kCcscText = "CCSC 12345678 0011223344556677 " + kXorKey;

// Turns a record into the key object that kscKeyText takes. The full array is copied whatever the
// kind, so the caller zeroes the record first if the key may be shorter. The reference count is
// left alone: such a key lives on the stack and is not released.
void keyFromRecord(const KSCipherKeyRecord& record, KSCipherKey* key) {
  key->kind = record.kind;
  key->keyId = kscKeyRecordId(&record);
  memcpy(key->bytes, record.key, sizeof key->bytes);
}

// Validity and reading are expected separately, because many texts fail the strict check and still
// give a key. The reader tolerates odd blanks between whole hex pairs and ignores what follows the
// key, but an odd digit count in a group, a short key or a bad kind word makes it return 0.
TEST(CipherKeyText, GrammarAndLenientReading) {
  struct Case {
    std::string what;
    std::string text;
    int valid;
    int kind;         // what kscKeyRecordFromText returns
    uint32_t id;      // read when kind != 0
    std::string key;  // hex of the L key bytes read, when kind != 0
  };
  const std::string desKey = "0123456789abcdeffedcba987654321011111111111111112222222222222222";
  const std::string ccscKey = "0011223344556677" + kXorKey;
  const Case cases[] = {
      {"XOR with line feed", kXorText + "\n", 1, 3, 0xa1b, kXorKey},
      {"XOR without line feed", kXorText, 0, 3, 0xa1b, kXorKey},
      {"XOR, more after the line feed", kXorText + "\nnext line", 1, 3, 0xa1b, kXorKey},
      {"DES", kDesText + "\n", 1, 1, 0x0badf00d, desKey},
      {"DES upper case", kDesUpper + "\n", 1, 1, 0x0badf00d,
       "0123456789abcdeffedcba9876543210aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbb"},
      {"CCSC", kCcscText + "\n", 1, 2, 0x12345678, ccscKey},
      {"two blanks between groups", "DES 0badf00d 0123456789abcdef  fedcba9876543210 "
                                    "1111111111111111 2222222222222222\n", 0, 1, 0x0badf00d, desKey},
      {"no blank after the id", "XOR 00000a1b" + kXorKey + "\n", 0, 3, 0xa1b, kXorKey},
      {"blanks inside a group between pairs", "XOR 00000a1b 0011 2233445566778899aabbccddeeff\n",
       0, 3, 0xa1b, kXorKey},
      {"digit after the last group", kXorText + "0\n", 0, 3, 0xa1b, kXorKey},
      {"carriage return before line feed", kXorText + "\r\n", 0, 3, 0xa1b, kXorKey},
      {"DES group one digit short", "DES 0badf00d 0123456789abcde fedcba9876543210 "
                                    "1111111111111111 2222222222222222\n", 0, 0, 0, ""},
      {"XOR key one pair short", "XOR 00000a1b 00112233445566778899aabbccddee\n", 0, 0, 0, ""},
      {"non-hex digit inside the key", "XOR 00000a1b 00112233445566778899aabbccgdeeff\n", 0, 0,
       0, ""},
      {"non-hex digit inside the id", "XOR 00000a1x " + kXorKey + "\n", 0, 0, 0, ""},
      {"seven id digits", "XOR 0000a1b " + kXorKey + "\n", 0, 0, 0, ""},
      {"CCSC as one group", "CCSC 12345678 " + ccscKey + "\n", 0, 2, 0x12345678, ccscKey},
      {"lower-case kind word", "xor 00000a1b " + kXorKey + "\n", 0, 0, 0, ""},
      {"kind word without its blank", "XOR00000a1b " + kXorKey + "\n", 0, 0, 0, ""},
      {"leading blank", " " + kXorText + "\n", 0, 0, 0, ""},
      {"unknown kind", "AES 00000a1b " + kXorKey + "\n", 0, 0, 0, ""},
      {"kind word only", "DES ", 0, 0, 0, ""},
      {"empty", "", 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kscIsValidKeyText(c.text.c_str()), c.valid);
    KSCipherKeyRecord record;
    // A recognisable fill instead of zeros, so that bytes the reader does not write can be told
    // from key bytes it read as zero.
    memset(&record, 0xEE, sizeof record);
    ASSERT_EQ(kscKeyRecordFromText(c.text.c_str(), &record), c.kind);
    if (c.kind == 0) continue;
    EXPECT_EQ(record.kind, c.kind);
    EXPECT_EQ(kscKeyRecordId(&record), c.id);
    // The length depends on the kind: 32 bytes for DES, 24 for CCSC and 16 for XOR. An XOR record
    // therefore keeps 16 filler bytes, which print as 32 times the letter e.
    size_t length = kscKeyLength(c.kind);
    EXPECT_EQ(ToHex(record.key, length), c.key);
    // The bytes past the key are left as they were.
    EXPECT_EQ(ToHex(record.key + length, 32 - length), std::string(2 * (32 - length), 'e'));
    // A cipher comes of every text that reads, except of the kind without one.
    KSCipher* cipher = kscCipherFromText(c.text.c_str());
    EXPECT_EQ(cipher != nullptr, c.kind != kscKindCCSC);
    // For CCSC the cipher is null here, so these lines also require the kind and id queries to
    // answer 0 for null and the release to accept it.
    EXPECT_EQ(kscCipherKind(cipher), c.kind == kscKindCCSC ? 0 : c.kind);
    EXPECT_EQ(kscCipherKeyId(cipher), c.kind == kscKindCCSC ? 0 : c.id);
    kscReleaseCipher(cipher);
  }
  EXPECT_EQ(kscIsValidKeyText(nullptr), 0);
  KSCipherKeyRecord record;
  EXPECT_EQ(kscKeyRecordFromText(nullptr, &record), 0);
  EXPECT_EQ(kscCipherFromText(nullptr), nullptr);
}

TEST(CipherKeyText, WrittenInLowerCaseAndReadBack) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {kDesUpper, "DES 0badf00d 0123456789abcdef fedcba9876543210 aaaaaaaaaaaaaaaa "
                  "bbbbbbbbbbbbbbbb"},
      {kDesText, kDesText},
      {kCcscText, kCcscText},
      {"XOR FFFFFFFF " + kXorKey, "XOR ffffffff " + kXorKey},
  };
  // The texts lack a line feed and would fail the strict check; reading them works all the same,
  // and the written form has no line feed either.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KSCipherKeyRecord record{};
    ASSERT_NE(kscKeyRecordFromText(c.text.c_str(), &record), 0);
    KSCipherKey key{};
    keyFromRecord(record, &key);
    char buffer[kscKeyTextSize];
    EXPECT_STREQ(kscKeyText(&key, buffer), c.written.c_str());
  }
  // A key of kind 0 has no text form. The buffer starts as "x" so that an untouched buffer is not
  // taken for the empty result.
  KSCipherKey none{};
  char buffer[kscKeyTextSize] = "x";
  EXPECT_STREQ(kscKeyText(&none, buffer), "");
}

TEST(CipherKeyText, KeyIdFromText) {
  struct Case {
    const char* text;
    uint32_t id;
  };
  // The id is the run of hex digits after an optional kind word with its blank, ending at the
  // first other character or after 8 digits. For 00000A1B that is 10 * 256 + 1 * 16 + 11 = 2587.
  const Case cases[] = {
      {"XOR 00000A1Bxyz", 2587},
      {"00000A1Bxyz", 2587},
      {"XOR 00000a1b 0011", 2587},
      {"DES 123 ", 0x123},
      {"CCSC ffffffff", 0xffffffff},
      {"XOR 123456789", 0x12345678},  // at most 8 digits
      {"deadbeef", 0xdeadbeef},
      {"DES", 0xde},  // no kind word: the hex digits D and E are read
      {"XOR", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "NULL");
    EXPECT_EQ(kscKeyIdFromText(c.text), c.id);
  }
}

TEST(CipherKeys, NewKeysOfEachKind) {
  struct Case {
    int kind;
    size_t textLength;
  };
  // The lengths follow from kind word, id and groups, each group with its blank: DES 4 + 8 + 4 *
  // 17 = 80, CCSC 5 + 8 + 17 + 33 = 63, XOR 4 + 8 + 33 = 45.
  const Case cases[] = {{kscKindDES, 80}, {kscKindCCSC, 63}, {kscKindXOR, 45}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    KSCipherKey* a = kscNewKey(c.kind);
    KSCipherKey* b = kscNewKey(c.kind);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind, c.kind);
    EXPECT_EQ(a->references.load(), 1);
    uint8_t bytes[32];
    // Unlike the text reader, kscKeyBytes clears the bytes past the key, which the next check
    // relies on.
    kscKeyBytes(a, bytes);
    size_t length = kscKeyLength(c.kind);
    EXPECT_EQ(ToHex(bytes + length, 32 - length), std::string(2 * (32 - length), '0'));
    // Two keys made in a row must differ in their bytes, or new keys would not be worth having.
    EXPECT_NE(ToHex(a->bytes, length), ToHex(b->bytes, length));
    char text[kscKeyTextSize];
    ASSERT_EQ(strlen(kscKeyText(a, text)), c.textLength);
    EXPECT_EQ(kscIsValidKeyText((std::string(text) + "\n").c_str()), 1);
    // Zeroed because the reader leaves the bytes past the key alone; without this the 32-byte
    // comparison below would fail for the shorter kinds.
    KSCipherKeyRecord record{};
    EXPECT_EQ(kscKeyRecordFromText(text, &record), c.kind);
    EXPECT_EQ(kscKeyRecordId(&record), a->keyId);
    EXPECT_EQ(ToHex(record.key, 32), ToHex(bytes, 32));
    EXPECT_EQ(kscKeyIdFromText(text), a->keyId);
    EXPECT_EQ(kscNoCipher(a, nullptr), nullptr);
    // Retaining hands back the same key with one more reference, hence the two releases of a
    // against one of b.
    EXPECT_EQ(kscRetainKey(a), a);
    kscReleaseKey(a);
    kscReleaseKey(a);
    kscReleaseKey(b);
  }
  EXPECT_EQ(kscNewKey(4), nullptr);
  EXPECT_EQ(kscNewKey(-1), nullptr);
  kscReleaseKey(nullptr);
}

TEST(CipherKeys, CipherFromBytesTakesTheExclusiveOrAsId) {
  struct Case {
    std::string what;
    int kind;
    Bytes key;
    bool made;
    uint32_t id;
  };
  Bytes ascending(32);
  // Each of the eight single-bit values occurs four times, so their exclusive or is 0. Swapping
  // the last 0x80 for 0x40 leaves three of the one and five of the other, which gives the id 0x80
  // ^ 0x40 = 0xC0.
  for (int i = 0; i < 32; i++) ascending[i] = static_cast<uint8_t>(1 << (i % 8));
  ascending[31] = 0x40;  // in place of 0x80: the bytes no longer cancel out
  // The second XOR row holds 17 bytes: fifteen zeros, 0x7f and 0xff. An id that took in the last
  // byte would be 0x80 instead of 0x7f.
  const Case cases[] = {
      {"XOR, all 0x5A cancel out", kscKindXOR, Bytes(32, 0x5A), true, 0},
      {"XOR reads only 16 bytes", kscKindXOR, FromHex(std::string(30, '0') + "7f" + "ff"), true,
       0x7f},
      {"DES", kscKindDES, ascending, true, 0x80 ^ 0x40},
      {"CCSC makes none", kscKindCCSC, Bytes(32, 1), false, 0},
      {"none makes none", kscKindNone, Bytes(32, 1), false, 0},
      {"unknown kind", 9, Bytes(32, 1), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KSCipher* cipher = kscCipherFromBytes(c.kind, c.key.data(), nullptr);
    ASSERT_EQ(cipher != nullptr, c.made);
    if (!cipher) continue;
    EXPECT_EQ(kscCipherKind(cipher), c.kind);
    EXPECT_EQ(kscCipherKeyId(cipher), c.id);
    kscReleaseCipher(cipher);
  }
}

// Two ciphers encipher alike when they turn the same bytes the same way.
bool sameCipher(KSCipher* a, KSCipher* b) {
  // Both calls get the same numbers and the same data, so a difference in the output can come only
  // from the ciphers. Ids are not compared, which lets a default cipher match one made from bytes.
  Bytes data = qvtest::Pattern(3, 1100), x(data.size()), y(data.size());
  kscEncipher(a, 12, 34, data.data(), x.data(), data.size());
  kscEncipher(b, 12, 34, data.data(), y.data(), data.size());
  return x == y;
}

TEST(CipherKeys, DefaultKeyIsASettingWithTheBuiltInValue) {
  uint8_t builtIn[32];
  // Taken with the DES kind because its key fills all 32 bytes; the copy serves later for
  // comparison and to restore the setting.
  kscDefaultKeyBytes(kscKindDES, builtIn);
  for (int kind : {kscKindDES, kscKindXOR}) {
    SCOPED_TRACE(kind);
    KSCipher* standard = kscDefaultCipher(kind);
    ASSERT_NE(standard, nullptr);
    // The default cipher carries the fixed id 1, not the exclusive or of its key bytes.
    EXPECT_EQ(kscCipherKeyId(standard), 1u);
    EXPECT_EQ(kscCipherKind(standard), kind);
    KSCipher* fromBytes = kscCipherFromBytes(kind, builtIn, nullptr);
    EXPECT_TRUE(sameCipher(standard, fromBytes));
    uint8_t head[32] = {};
    kscDefaultKeyBytes(kind, head);
    // The kinds share one default key: XOR uses the first 16 of the same 32 bytes.
    EXPECT_EQ(ToHex(head, kscKeyLength(kind)), ToHex(builtIn, kscKeyLength(kind)));

    const std::string replacement(64, '7');
    ASSERT_EQ(kscSetDefaultKeyText(replacement.c_str()), 1);
    KSCipher* replaced = kscDefaultCipher(kind);
    KSCipher* expected = kscCipherFromBytes(kind, FromHex(replacement).data(), nullptr);
    EXPECT_TRUE(sameCipher(replaced, expected));
    // The standard cipher was made before the change and must still use the old key, so a new
    // setting does not reach ciphers that exist already.
    EXPECT_FALSE(sameCipher(replaced, standard));
    // Restores the setting, since the next kind and the final comparison expect the built-in
    // bytes.
    kscSetDefaultKeyBytes(builtIn);
    KSCipher* again = kscDefaultCipher(kind);
    EXPECT_TRUE(sameCipher(again, standard));
    for (KSCipher* c : {standard, fromBytes, replaced, expected, again}) kscReleaseCipher(c);
  }
  EXPECT_EQ(kscDefaultCipher(kscKindCCSC), nullptr);
  // Exactly 64 hex digits are accepted. One fewer, one more, a wrong digit and an empty text are
  // refused, and the check at the end proves that a refusal leaves the setting unchanged.
  for (const std::string& bad : {std::string(63, '1'), std::string(65, '1'),
                                 std::string(63, '1') + "g", std::string()}) {
    EXPECT_EQ(kscSetDefaultKeyText(bad.c_str()), 0) << bad;
  }
  EXPECT_EQ(kscSetDefaultKeyText(nullptr), 0);
  uint8_t after[32];
  kscDefaultKeyBytes(kscKindDES, after);
  EXPECT_EQ(ToHex(after, 32), ToHex(builtIn, 32));
}

}  // namespace
