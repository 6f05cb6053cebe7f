/*
 * Runs a chained single-DES encryption over the password and then the user name, mixing one
 * character into an eight-byte register after each step, and writes the register out as hex. The
 * key comes from a process-wide setting that the two setters replace; each digest copies it into
 * local buffers and wipes them before returning.
 */
#include "KSPasswordDigest.h"

#include <openssl/crypto.h>

#include <cstring>

#include "KSKeySetting.h"
#include "KSTripleDes.h"

namespace {

// The built-in digest key: a DES key, then the initial block. Stored digests
// (the daemon's password file) only match under the key they were made with.
const uint8_t kBuiltInDigestKey[16] = {0xdb, 0x2c, 0xae, 0xad, 0xca, 0x59, 0x67, 0x1f,
                                       0x6b, 0x2e, 0xbd, 0xb7, 0xcb, 0xc9, 0xc1, 0x7f};

KSKeySetting gDigestKey("PasswordDigestKey", kBuiltInDigestKey, sizeof kBuiltInDigestKey);

}  // namespace

char* kscPasswordDigest(const char* password, const char* userName, char* out) {
  uint8_t digestKey[16];
  gDigestKey.get(digestKey, sizeof digestKey);
  uint8_t keys[24];
  for (int i = 0; i < 3; i++) memcpy(keys + 8 * i, digestKey, 8);  // single DES
  uint8_t block[8];
  memcpy(block, digestKey + 8, 8);
  OPENSSL_cleanse(digestKey, sizeof digestKey);
  EVP_CIPHER_CTX* des = nullptr;
  struct Fold {
    const char* text;
    int position;
  };
  for (Fold fold : {Fold{password, 4}, Fold{userName, 6}}) {
    for (const char* c = fold.text; *c; c++) {
      // Created at the first character, so two empty strings make no context and the digest is the
      // initial block itself as text.
      if (!des) des = ksdesNewContext(keys, ksdesBlockMode, true);
      ksdesBlock(des, block);
      block[fold.position] ^= static_cast<uint8_t>(*c);
    }
  }
  ksdesFreeContext(des);
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 8; i++) {
    // The low digit comes first: a byte 0x3a is written as "a3".
    out[2 * i] = kDigits[block[i] & 15];
    out[2 * i + 1] = kDigits[block[i] >> 4];
  }
  out[16] = 0;
  OPENSSL_cleanse(keys, sizeof keys);
  OPENSSL_cleanse(block, sizeof block);
  return out;
}

void kscSetPasswordDigestKey(const uint8_t key[16]) { gDigestKey.set(key); }

int kscSetPasswordDigestKeyText(const char* text) { return gDigestKey.setText(text); }
