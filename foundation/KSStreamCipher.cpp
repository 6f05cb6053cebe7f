/*
 * Enciphers and deciphers a byte stream with a triple-DES register that feeds on the bytes it has
 * processed. A cipher is built from given or random key material, and both directions then run
 * through streamBytes, which advances the running register. The initial register is kept apart so
 * that the material can still be exported after bytes have passed.
 */
#include "KSStreamCipher.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "KSCipher.h"
#include "KSTripleDes.h"
#include "KSZone.h"

KSStreamCipher* kscStreamCipherFromKey(const uint8_t material[kscStreamKeySize]) {
  auto* cipher = new (ksZoneMalloc(nullptr, sizeof(KSStreamCipher))) KSStreamCipher();
  memcpy(cipher->initialRegister, material, 8);
  memcpy(cipher->key1, material + 8, 8);
  memcpy(cipher->key2, material + 16, 8);
  memcpy(cipher->key3, material + 24, 8);
  cipher->schedules = ksdesNewContext(material + 8, ksdesBlockMode, true);
  memcpy(cipher->runningRegister, material, 8);
  return cipher;
}

KSStreamCipher* kscRandomStreamCipher() {
  uint8_t material[kscStreamKeySize];
  kscRandomBytes(material, sizeof material);
  // Parity applies to the three keys only; the first 8 bytes are the initial register and stay as
  // drawn.
  ksdesSetOddParity(material + 8, 24);
  KSStreamCipher* cipher = kscStreamCipherFromKey(material);
  OPENSSL_cleanse(material, sizeof material);
  return cipher;
}

int kscStreamCipherKey(const KSStreamCipher* cipher, uint8_t out[kscStreamKeySize]) {
  memcpy(out, cipher->initialRegister, 8);
  memcpy(out + 8, cipher->key1, 8);
  memcpy(out + 16, cipher->key2, 8);
  memcpy(out + 24, cipher->key3, 8);
  return kscStreamKeySize;
}

namespace {

void streamBytes(KSStreamCipher* cipher, size_t count, const void* in, void* out, bool encipher) {
  const auto* source = static_cast<const uint8_t*>(in);
  auto* target = static_cast<uint8_t*>(out);
  uint8_t* r = cipher->runningRegister;
  for (size_t i = 0; i < count; i++) {
    ksdesBlock(cipher->schedules, r);
    // The input byte is read before target is written, which lets both be the same buffer.
    uint8_t given = source[i];
    // With r[0] at 0x5a, plain 0x41 becomes 0x1b, and the same XOR turns 0x1b back into 0x41.
    auto result = static_cast<uint8_t>(given ^ r[0]);
    // Both sides fold the plain byte into R[4] and the enciphered one into R[7].
    r[4] ^= encipher ? given : result;
    r[7] ^= encipher ? result : given;
    target[i] = result;
  }
}

}  // namespace

void kscStreamEncipher(KSStreamCipher* cipher, size_t count, const void* in, void* out) {
  streamBytes(cipher, count, in, out, true);
}

void kscStreamDecipher(KSStreamCipher* cipher, size_t count, const void* in, void* out) {
  streamBytes(cipher, count, in, out, false);
}

void kscReleaseStreamCipher(KSStreamCipher* cipher) {
  if (!cipher) return;
  // The context goes first, because the wipe below also clears the pointer to it.
  ksdesFreeContext(cipher->schedules);
  OPENSSL_cleanse(cipher, sizeof *cipher);
  cipher->~KSStreamCipher();
  ksZoneFree(nullptr, cipher);
}
