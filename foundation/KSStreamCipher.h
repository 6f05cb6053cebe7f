// The byte cipher of the secure channel: one per direction of a connection.
//
// For each byte, the 8-byte running register R is enciphered in place with
// triple DES (encipher under key 1, decipher under key 2, encipher under
// key 3); R[0] is the key-stream byte; then the plain byte is folded into
// R[4] and the enciphered byte into R[7]. Both sides fold the same bytes, so
// their registers stay equal as long as every byte sent is received, in
// order; the register runs on across calls and frames for the life of the
// connection. One triple-DES block is spent per byte. Layout of the key
// material and of the wire: docs/formats/secure-channel.md.
//
// A cipher belongs to one thread at a time (the register changes without a
// lock). It lives in the default zone; kscReleaseStreamCipher frees it.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

constexpr size_t kscStreamKeySize = 32;  // initial register, keys 1, 2 and 3

struct KSStreamCipher {
  uint8_t initialRegister[8];
  uint8_t key1[8];
  uint8_t key2[8];
  uint8_t key3[8];
  EVP_CIPHER_CTX* schedules;  // the three key schedules, made once
  uint8_t runningRegister[8];
};

// A cipher over 32 bytes of key material, used as they come; the running
// register starts as the initial register.
KSStreamCipher* kscStreamCipherFromKey(const uint8_t material[kscStreamKeySize]);
// A cipher over random material, its three keys set to odd parity.
KSStreamCipher* kscRandomStreamCipher();
// Copies the key material (the initial register, not the running one); returns 32.
int kscStreamCipherKey(const KSStreamCipher* cipher, uint8_t out[kscStreamKeySize]);
// Process count bytes; in and out may be the same buffer.
void kscStreamEncipher(KSStreamCipher* cipher, size_t count, const void* in, void* out);
void kscStreamDecipher(KSStreamCipher* cipher, size_t count, const void* in, void* out);
void kscReleaseStreamCipher(KSStreamCipher* cipher);  // NULL accepted
