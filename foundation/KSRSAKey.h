// A thin RSA layer over OpenSSL for the secure channel: key generation, the
// wire forms of public and full keys, PKCS #1 encryption and the key's
// fingerprint. Layouts: docs/formats/secure-channel.md.
//
// Wire forms are sequences of numbers, each a 4-byte big-endian byte count
// followed by the number's big-endian bytes (no leading zero bytes):
// - public key: modulus, public exponent (267 bytes for a 2048-bit key);
// - full key: modulus, public exponent, private exponent, first and second
//   prime, the two CRT exponents and the CRT coefficient.
//
// A key is shared by reference count (atomic: the accepting thread retains,
// each connection's thread releases); its OpenSSL key is freed with the last
// reference. Keys never change after they are made, so any thread may use
// one for encryption at any time. Buffers handed out live in the default
// zone; the caller frees them with ksZoneFree.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct KSRSAKey {
  std::atomic<int32_t> references;
  EVP_PKEY* key;
};

constexpr int kscRSAPKCS1Padding = 1;     // PKCS #1 v1.5, block type 2
constexpr size_t kscRSAFingerprintSize = 32;  // SHA-256

// Progress of key generation, as OpenSSL reports it (stage, count); return 0
// to stop the generation, non-zero to go on.
using KSRSAProgress = int (*)(int stage, int count, void* argument);

// A new key of that many bits, public exponent 65537; NULL on failure.
KSRSAKey* kscGenerateKeyRSA(int bits);
KSRSAKey* kscGenerateKeyRSAProgress(int bits, KSRSAProgress callback, void* argument);
KSRSAKey* kscRetainRSA(KSRSAKey* key);  // NULL accepted
void kscReleaseRSA(KSRSAKey* key);      // NULL accepted

// The public key's wire form in a new buffer; 1, or 0 when it cannot be read.
int kscRSAPublic(const KSRSAKey* key, uint8_t** out, size_t* length);
// Reads a public key at *cursor; on success advances *cursor and lowers
// *remaining by what it read. NULL (cursor unchanged) when the bytes run out
// before both numbers are complete or they make no key.
KSRSAKey* kscPublicRSA(const uint8_t** cursor, size_t* remaining);
// The full key's wire form in a new buffer; 0 for a key without private part.
int kscRSA2Bin(const KSRSAKey* key, uint8_t** out, size_t* length);
// Reads a full key with the cursor rules of kscPublicRSA; NULL for a NULL cursor.
KSRSAKey* kscBin2RSA(const uint8_t** cursor, size_t* remaining);

// Modulus length in bytes: the size of every encryption's output.
int kscRSASize(const KSRSAKey* key);
// Public-key encryption and private-key decryption of length bytes; `to`
// holds kscRSASize bytes. The number of bytes written, or -1.
int kscRSAEncrypt(const KSRSAKey* key, int length, const uint8_t* from, uint8_t* to, int padding);
int kscRSADecrypt(const KSRSAKey* key, int length, const uint8_t* from, uint8_t* to, int padding);

// SHA-256 of the public key's wire form: what a client pins; 1, or 0 when the
// key cannot be read.
int kscRSAFingerprint(const KSRSAKey* key, uint8_t out[kscRSAFingerprintSize]);
