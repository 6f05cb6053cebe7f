/*
 * Converts cipher keys between text, byte records and key objects, and builds ciphers from them.
 * Text is matched against one table of kind words and read digit pair by digit pair; the cipher
 * factories put their input into a KSCipherKeyRecord, pass it to kscCipherFromRecord and wipe the
 * local record afterwards. Key objects are separate, reference-counted holders filled from random
 * bytes. The default key setting is the one piece of shared changeable state.
 */
#include "KSCipherKey.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "KSByteOrder.h"
#include "KSCipher.h"
#include "KSKeySetting.h"
#include "KSZone.h"

namespace {

// The built-in default key. Databases whose file keys were stored under it
// can only be read by programs with the same value, so it never changes.
const uint8_t kBuiltInDefaultKey[kscMaxKeyLength] = {
    0x90, 0x37, 0x31, 0xa2, 0x03, 0x64, 0x79, 0x46, 0x70, 0xfb, 0x4b, 0x39, 0x69, 0x8e, 0x39, 0xb9,
    0x4e, 0xc6, 0x7d, 0x02, 0xd0, 0x21, 0x31, 0x17, 0x00, 0x34, 0x34, 0xcc, 0x53, 0xea, 0x73, 0x27};

KSKeySetting gDefaultKey("DefaultCipherKey", kBuiltInDefaultKey, kscMaxKeyLength);

// The groups of a kind must add up to kscKeyLength: 8 + 8 + 8 + 8 = 32, 8 + 16 = 24, and 16. The
// validator and the writer go by the groups, while kscKeyRecordFromText goes by the length.
struct KindWord {
  const char* word;  // with its trailing blank
  size_t length;
  uint8_t kind;
  uint8_t groups[4];  // bytes per blank-separated group of the key text; 0 ends
};

const KindWord kKindWords[] = {
    {"DES ", 4, kscKindDES, {8, 8, 8, 8}},
    {"CCSC ", 5, kscKindCCSC, {8, 16, 0, 0}},
    {"XOR ", 4, kscKindXOR, {16, 0, 0, 0}},
};

// The trailing blank is part of the match, so "DES" followed by anything else is unknown. strncmp
// stops at the terminator of a shorter text.
const KindWord* kindWordAt(const char* text) {
  for (const KindWord& word : kKindWords)
    if (strncmp(text, word.word, word.length) == 0) return &word;
  return nullptr;
}

const KindWord* kindWordOf(int kind) {
  for (const KindWord& word : kKindWords)
    if (word.kind == kind) return &word;
  return nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one digit pair at *cursor; -1 (cursor unchanged) when either is no hex digit.
int readPair(const char** cursor) {
  // The first digit is tested before the second is read. The terminator is no hex digit, so
  // parsing stops there and does not run past the end of the text. "a7" gives 10 << 4 | 7 = 167.
  int high = hexValue((*cursor)[0]);
  if (high < 0) return -1;
  int low = hexValue((*cursor)[1]);
  if (low < 0) return -1;
  *cursor += 2;
  return high << 4 | low;
}

// Exactly count digit pairs at *cursor.
bool skipPairs(const char** cursor, size_t count) {
  for (size_t i = 0; i < count; i++)
    if (readPair(cursor) < 0) return false;
  return true;
}

char* writeHex(char* out, const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < count; i++) {
    *out++ = kDigits[bytes[i] >> 4];
    *out++ = kDigits[bytes[i] & 15];
  }
  return out;
}

KSCipherKey* newKey(KSZone* zone, int kind) {
  auto* key = new (ksZoneMalloc(zone, sizeof(KSCipherKey))) KSCipherKey();
  key->zone = zone;
  key->references.store(1);
  key->kind = static_cast<uint8_t>(kind);
  return key;
}

}  // namespace

size_t kscKeyLength(int kind) {
  switch (kind) {
    case kscKindDES: return 32;
    case kscKindCCSC: return 24;
    case kscKindXOR: return 16;
    default: return 0;
  }
}

void kscMakeKeyRecord(KSCipherKeyRecord* record, int kind, uint32_t keyId, const uint8_t* key) {
  // Clearing first leaves zeros after the kind's key bytes, for example in the last 16 of an XOR
  // record.
  memset(record, 0, sizeof *record);
  record->kind = static_cast<uint8_t>(kind);
  store_be32(record->keyId, keyId);
  memcpy(record->key, key, kscKeyLength(kind));
}

uint32_t kscKeyRecordId(const KSCipherKeyRecord* record) { return load_be32(record->keyId); }

int kscIsValidKeyText(const char* text) {
  if (!text) return 0;
  const KindWord* word = kindWordAt(text);
  if (!word) return 0;
  const char* cursor = text + word->length;
  // Four pairs are the 8 digits of the id. Exactly one blank must follow, and one between groups,
  // which is stricter than kscKeyRecordFromText.
  if (!skipPairs(&cursor, 4) || *cursor++ != ' ') return 0;
  for (size_t g = 0; g < 4 && word->groups[g] != 0; g++) {
    if (g > 0 && *cursor++ != ' ') return 0;
    if (!skipPairs(&cursor, word->groups[g])) return 0;
  }
  // The line feed is required, so the output of kscKeyText passes only after the caller has
  // appended one.
  return *cursor == '\n' ? 1 : 0;
}

int kscKeyRecordFromText(const char* text, KSCipherKeyRecord* record) {
  if (!text) return 0;
  const KindWord* word = kindWordAt(text);
  if (!word) return 0;
  const char* cursor = text + word->length;
  uint8_t bytes[4 + kscMaxKeyLength];
  // Id and key are read as one run of pairs, 4 + 16 = 20 for XOR. Group boundaries are not
  // checked, but a blank between the two digits of a pair fails.
  size_t count = 4 + kscKeyLength(word->kind);
  for (size_t i = 0; i < count; i++) {
    while (*cursor == ' ') cursor++;
    int pair = readPair(&cursor);
    if (pair < 0) {
      OPENSSL_cleanse(bytes, sizeof bytes);
      return 0;
    }
    bytes[i] = static_cast<uint8_t>(pair);
  }
  // The record is written only after every pair has been read, so a failed parse leaves it
  // untouched.
  record->kind = word->kind;
  memcpy(record->keyId, bytes, 4);
  memcpy(record->key, bytes + 4, count - 4);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return word->kind;
}

uint32_t kscKeyIdFromText(const char* text) {
  if (!text) return 0;
  if (const KindWord* word = kindWordAt(text)) text += word->length;
  uint32_t id = 0;
  // Eight digits fill the 32 bits exactly, so the shift loses none. The first other character ends
  // the id: "XOR 2a " gives 42.
  for (int i = 0; i < 8; i++) {
    int digit = hexValue(text[i]);
    if (digit < 0) break;
    id = id << 4 | static_cast<uint32_t>(digit);
  }
  return id;
}

char* kscKeyText(const KSCipherKey* key, char* buffer) {
  const KindWord* word = kindWordOf(key->kind);
  if (!word) {
    buffer[0] = 0;
    return buffer;
  }
  char* out = buffer;
  // The longest text is DES: 4 characters of word, 8 of id and 4 times 17 for the groups with
  // their blanks make 80, and the terminator makes 81, which is kscKeyTextSize.
  memcpy(out, word->word, word->length);
  out += word->length;
  uint8_t id[4];
  store_be32(id, key->keyId);
  out = writeHex(out, id, 4);
  const uint8_t* bytes = key->bytes;
  for (size_t g = 0; g < 4 && word->groups[g] != 0; g++) {
    *out++ = ' ';
    out = writeHex(out, bytes, word->groups[g]);
    bytes += word->groups[g];
  }
  *out = 0;
  return buffer;
}

KSCipherKey* kscNewKeyInZone(int kind, KSZone* zone) {
  // Kind 0 is accepted and gives a key with a random id and no key bytes, since its length is 0.
  if (kind < kscKindNone || kind > kscKindXOR) return nullptr;
  KSCipherKey* key = newKey(zone, kind);
  uint8_t id[4];
  kscRandomBytes(id, sizeof id);
  key->keyId = load_be32(id);
  kscRandomBytes(key->bytes, kscKeyLength(kind));
  return key;
}

KSCipherKey* kscNewKey(int kind) { return kscNewKeyInZone(kind, nullptr); }

KSCipherKey* kscRetainKey(KSCipherKey* key) {
  if (key) key->references.fetch_add(1);
  return key;
}

void kscReleaseKey(KSCipherKey* key) {
  if (!key || key->references.fetch_sub(1) != 1) return;
  // The last holder wipes the bytes before the memory goes back, and reads the zone before the
  // destructor runs.
  OPENSSL_cleanse(key->bytes, sizeof key->bytes);
  KSZone* zone = key->zone;
  key->~KSCipherKey();
  ksZoneFree(zone, key);
}

void kscKeyBytes(const KSCipherKey* key, uint8_t out[kscMaxKeyLength]) {
  // Copies 32 bytes whatever the kind, so out needs full size even for XOR; the bytes after the
  // kind's length are the zeros newKey left.
  memcpy(out, key->bytes, kscMaxKeyLength);
}

void kscDefaultKeyBytes(int kind, uint8_t* out) { gDefaultKey.get(out, kscKeyLength(kind)); }

void kscSetDefaultKeyBytes(const uint8_t bytes[kscMaxKeyLength]) { gDefaultKey.set(bytes); }

int kscHexToBytes(const char* text, uint8_t* out, size_t count) {
  // The length is checked first, so the loop ends exactly at the terminator: count 16 needs 32
  // characters.
  if (!text || strlen(text) != 2 * count) return 0;
  for (size_t i = 0; i < count; i++) {
    int pair = readPair(&text);
    if (pair < 0) return 0;
    out[i] = static_cast<uint8_t>(pair);
  }
  return 1;
}

int kscSetDefaultKeyText(const char* text) { return gDefaultKey.setText(text); }

KSCipher* kscCipherFromText(const char* text) {
  // Starts as zeros because the parser fills only the key bytes the kind has. A CCSC text parses,
  // yet kscCipherFromRecord gives NULL for it.
  KSCipherKeyRecord record = {};
  KSCipher* cipher = kscKeyRecordFromText(text, &record) ? kscCipherFromRecord(&record, nullptr)
                                                         : nullptr;
  OPENSSL_cleanse(&record, sizeof record);
  return cipher;
}

KSCipher* kscCipherFromBytes(int kind, const uint8_t* key, KSZone* zone) {
  size_t length = kscKeyLength(kind);
  // The id fits in one byte, 0 to 255, and equal bytes cancel out: 0x12 and 0x34 with zeros
  // elsewhere give 0x26. Different keys can therefore share an id.
  uint8_t id = 0;
  for (size_t i = 0; i < length; i++) id ^= key[i];
  KSCipherKeyRecord record;
  kscMakeKeyRecord(&record, kind, id, key);
  KSCipher* cipher = kscCipherFromRecord(&record, zone);
  OPENSSL_cleanse(&record, sizeof record);
  return cipher;
}

KSCipher* kscDefaultCipherInZone(int kind, KSZone* zone) {
  uint8_t bytes[kscMaxKeyLength] = {};
  kscDefaultKeyBytes(kind, bytes);
  KSCipherKeyRecord record;
  kscMakeKeyRecord(&record, kind, 1, bytes);
  KSCipher* cipher = kscCipherFromRecord(&record, zone);
  // The key now exists twice on the stack, in the record and in bytes, so both are wiped even when
  // no cipher was made.
  OPENSSL_cleanse(&record, sizeof record);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return cipher;
}

KSCipher* kscDefaultCipher(int kind) { return kscDefaultCipherInZone(kind, nullptr); }

KSCipher* kscNoCipher(KSCipherKey*, KSZone*) { return nullptr; }
