/*
 * Turns a password text into a salted hash string and checks a given text against such a string.
 * Making one draws a salt, hashes the text and prints count, salt and hash as one line. Checking
 * parses that line and hashes again with the salt and count found in it, so values made with
 * another iteration count still match. A text that fails costs up to two full hash runs, as given
 * and as its digest. Nothing is shared between calls.
 */
#include "QVStoredPassword.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KSCipher.h"
#include "QVPasswordDigest.h"

namespace {

constexpr char kPrefix[] = "$qv1$";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// Writes the high half of each byte first, so 0x3f becomes "3f"; out needs 2 * count + 1 bytes for
// the NUL.
void toHex(const unsigned char* bytes, size_t count, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < count; i++) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  out[2 * count] = '\0';
}

// Capital A to F give -1: toHex writes small letters, so each hash has one accepted spelling.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool fromHex(const char* text, size_t count, unsigned char* out) {
  for (size_t i = 0; i < count; i++) {
    const int high = hexValue(text[2 * i]);
    const int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

bool hash(const char* text, const unsigned char* salt, int32_t iterations, unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(text, static_cast<int>(strlen(text)), salt, kSaltBytes, iterations, EVP_sha256(),
                           kHashBytes, out) == 1;
}

// The parts of a stored value; false when it is not of the form.
struct Parsed {
  // Filled last by parse; after a false result the struct may be partly written and must not be
  // used.
  int32_t iterations;
  unsigned char salt[kSaltBytes];
  unsigned char hash[kHashBytes];
};

bool parse(const char* stored, size_t length, Parsed* parsed) {
  const size_t prefix = sizeof kPrefix - 1;
  if (length < prefix || memcmp(stored, kPrefix, prefix) != 0) return false;
  size_t at = prefix;
  int64_t iterations = 0;
  size_t digits = 0;
  // Nine digits at most keep the number small. A tenth digit would then stand where '$' is
  // required, so the value is refused.
  while (at < length && stored[at] >= '0' && stored[at] <= '9' && digits < 9) {
    iterations = iterations * 10 + (stored[at] - '0');
    at++;
    digits++;
  }
  if (digits == 0 || iterations < 1 || iterations > QVSRV_MAX_PASSWORD_ITERATIONS) return false;
  // The exact length is tested before the reads below, which keeps them inside stored. With count
  // 4096, at is 9 and the length must be 9 + 1 + 32 + 1 + 64 = 107.
  if (length != at + 1 + 2 * kSaltBytes + 1 + 2 * kHashBytes) return false;
  if (stored[at] != '$' || stored[at + 1 + 2 * kSaltBytes] != '$') return false;
  if (!fromHex(stored + at + 1, kSaltBytes, parsed->salt)) return false;
  if (!fromHex(stored + at + 2 + 2 * kSaltBytes, kHashBytes, parsed->hash)) return false;
  parsed->iterations = static_cast<int32_t>(iterations);
  return true;
}

bool hashMatches(const char* text, const Parsed& parsed) {
  unsigned char computed[kHashBytes];
  const bool made = hash(text, parsed.salt, parsed.iterations, computed);
  const bool equal = CRYPTO_memcmp(computed, parsed.hash, kHashBytes) == 0;
  OPENSSL_cleanse(computed, sizeof computed);
  return made && equal;
}

}  // namespace

bool qvsrvMakeStoredPassword(const char* text, int32_t iterations, char* out) {
  if (iterations < 1 || iterations > QVSRV_MAX_PASSWORD_ITERATIONS) iterations = QVSRV_PASSWORD_ITERATIONS;
  unsigned char salt[kSaltBytes];
  unsigned char computed[kHashBytes];
  kscRandomBytes(salt, sizeof salt);
  if (!hash(text ? text : "", salt, iterations, computed)) return false;
  char saltText[2 * kSaltBytes + 1];
  char hashText[2 * kHashBytes + 1];
  toHex(salt, kSaltBytes, saltText);
  toHex(computed, kHashBytes, hashText);
  // The limit on iterations above keeps the count to 8 digits, so the text fits; a cut one would
  // fail parse's length test.
  snprintf(out, QVSRV_STORED_PASSWORD_SIZE, "%s%d$%s$%s", kPrefix, static_cast<int>(iterations), saltText,
           hashText);
  OPENSSL_cleanse(computed, sizeof computed);
  OPENSSL_cleanse(hashText, sizeof hashText);
  return true;
}

bool qvsrvStoredPasswordMatches(const char* userName, const char* given, const char* stored,
                                size_t storedLength, bool trustedPeer) {
  if (!given) given = "";
  if (!stored) return given[0] == '\0' && trustedPeer;
  Parsed parsed;
  if (!parse(stored, storedLength, &parsed)) return false;
  // The text as given first: the reply tells whether it matched, so the
  // time saved by not hashing again tells nothing more.
  if (hashMatches(given, parsed)) return true;
  if (!given[0]) return false;
  char digest[kscPasswordDigestSize];
  qvDigestUserPassword(userName, given, digest);
  // An empty digest is not hashed: it would otherwise match a stored hash of the empty text,
  // whatever was given.
  const bool matched = digest[0] && hashMatches(digest, parsed);
  OPENSSL_cleanse(digest, sizeof digest);
  return matched;
}
