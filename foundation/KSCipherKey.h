// Cipher keys: the key kinds, the one-line key text, the 37-byte key record
// every cipher is built from, the key object, and the factories that turn
// text, raw bytes or the installation's default key into a KSCipher.
// Layouts: docs/formats/cipher-keys.md.
//
// | kind | key text word | key bytes L | cipher made               |
// |  0   | (none)        |  0          | none                      |
// |  1   | "DES "        | 32          | triple-DES page cipher    |
// |  2   | "CCSC "       | 24          | none (factories give NULL)|
// |  3   | "XOR "        | 16          | XOR page cipher           |
//
// The key id names a key without revealing it; the storage system keeps it
// beside what a key enciphers and compares it with the id of a key the user
// supplies.
//
// The default key is a setting of the installation: 32 bytes, given in the
// configuration file as "DefaultCipherKey" (64 hex digits), else the built-in
// value (see KSKeySetting.h). What is enciphered only under it is
// obfuscation, not protection. Every program that reads the same database
// files must use the same value. Any thread may read it.
//
// Malformed text never fails loudly: it gives 0 or NULL. Nothing here keeps
// state between calls except the default key.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct KSZone;
struct KSCipher;

enum KSCipherKind : uint8_t { kscKindNone = 0, kscKindDES = 1, kscKindCCSC = 2, kscKindXOR = 3 };

constexpr size_t kscMaxKeyLength = 32;
// Bytes of key text written by kscKeyText, terminator included (DES, the longest).
constexpr size_t kscKeyTextSize = 81;

// Key bytes of a kind; 0 for none and for kinds that do not exist.
size_t kscKeyLength(int kind);

// The binary key record: byte-exact, 37 bytes, nothing but bytes.
struct KSCipherKeyRecord {
  uint8_t kind;                   // 1, 2 or 3
  uint8_t keyId[4];               // most significant byte first
  uint8_t key[kscMaxKeyLength];   // the first L bytes of the kind; the rest 0
};
static_assert(sizeof(KSCipherKeyRecord) == 37);

// Builds a record from a kind, an id and the kind's L key bytes (the rest 0).
void kscMakeKeyRecord(KSCipherKeyRecord* record, int kind, uint32_t keyId, const uint8_t* key);
uint32_t kscKeyRecordId(const KSCipherKeyRecord* record);

// The key object. References are atomic; the key bytes never change.
struct KSCipherKey {
  KSZone* zone;  // NULL: the default zone
  std::atomic<int32_t> references;
  uint32_t keyId;
  uint8_t kind;
  uint8_t bytes[kscMaxKeyLength];  // the first L used, the rest 0
};

// --- key text ---
// 1 when text follows the grammar exactly, up to and including the line feed
// after the last digit; else 0.
int kscIsValidKeyText(const char* text);
// Fills the kind, the id and the L key bytes of record (its other bytes are
// left as they were); returns the kind, or 0 for NULL text, an unknown kind
// word or a non-hex character where a digit pair is due. Blanks before each
// digit pair are skipped; nothing after the last pair is looked at.
int kscKeyRecordFromText(const char* text, KSCipherKeyRecord* record);
// The id: the kind word skipped when present, then up to 8 hex digits. 0 for NULL.
uint32_t kscKeyIdFromText(const char* text);
// Writes the key's text in lower case, without line feed, zero-terminated,
// into buffer (kscKeyTextSize bytes at least) and returns buffer. A key of no
// kind writes the empty text.
char* kscKeyText(const KSCipherKey* key, char* buffer);

// --- key objects ---
// A new key of the kind with a random id and random key bytes, one reference;
// NULL for a kind that does not exist.
KSCipherKey* kscNewKeyInZone(int kind, KSZone* zone);
KSCipherKey* kscNewKey(int kind);
KSCipherKey* kscRetainKey(KSCipherKey* key);  // NULL accepted
void kscReleaseKey(KSCipherKey* key);         // NULL accepted; the last frees it
void kscKeyBytes(const KSCipherKey* key, uint8_t out[kscMaxKeyLength]);
// Copies the first L bytes of the default key.
void kscDefaultKeyBytes(int kind, uint8_t* out);
// Replaces the default key (32 bytes) for the rest of the process, over
// what the configuration file says.
void kscSetDefaultKeyBytes(const uint8_t bytes[kscMaxKeyLength]);
// Reads exactly 2 * count hex digits (either case, nothing else) into out;
// 0 when text is anything else (out may then hold part of the bytes).
int kscHexToBytes(const char* text, uint8_t* out, size_t count);
// Sets the default key from 64 hex digits; 0 (and nothing changed) when the
// text is not exactly that.
int kscSetDefaultKeyText(const char* text);

// --- cipher factories: a new cipher with one reference, or NULL ---
KSCipher* kscCipherFromText(const char* text);  // default zone
// The first L bytes of key; the id is the exclusive-or of those bytes.
KSCipher* kscCipherFromBytes(int kind, const uint8_t* key, KSZone* zone);
// Over the default key, with key id 1.
KSCipher* kscDefaultCipherInZone(int kind, KSZone* zone);
KSCipher* kscDefaultCipher(int kind);
// The factory for key objects: NULL for every key (its callers then report
// that the file cannot get a cipher of its own).
KSCipher* kscNoCipher(KSCipherKey* key, KSZone* zone);
