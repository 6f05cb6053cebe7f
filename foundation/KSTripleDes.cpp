/*
 * Runs OpenSSL's triple DES without padding over whole 8-byte blocks, in ECB or CBC. Key, mode and
 * direction are fixed when a context is made; the block and chain calls then share one update
 * loop, the chain call loading its vector first. A failure reported by EVP ends in ksBugCheck, so
 * callers get no error result.
 */
#include "KSTripleDes.h"

#include <openssl/evp.h>

#include <climits>

#include "KSDiagnostics.h"

namespace {

void update(EVP_CIPHER_CTX* context, const uint8_t* in, uint8_t* out, size_t count) {
  // EVP counts in int: cut long runs into pieces (every piece a whole number of blocks).
  constexpr size_t kPiece = (INT_MAX / 8) * 8;
  while (count > 0) {
    size_t piece = count < kPiece ? count : kPiece;
    int written = 0;
    // With padding off EVP holds back an incomplete block, so a count that is not a multiple of 8
    // is caught here: 12 bytes in give 8 written.
    if (EVP_CipherUpdate(context, out, &written, in, static_cast<int>(piece)) != 1 ||
        static_cast<size_t>(written) != piece)
      ksBugCheck("ksdesUpdate: Cipher failed");
    in += piece;
    out += piece;
    count -= piece;
  }
}

}  // namespace

EVP_CIPHER_CTX* ksdesNewContext(const uint8_t keys[24], KSDesMode mode, bool encipher) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = mode == ksdesChainMode ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
  static const uint8_t kZeroVector[8] = {};
  if (!context ||
      EVP_CipherInit_ex(context, cipher, nullptr, keys, kZeroVector, encipher ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context, 0) != 1)
    ksBugCheck("ksdesNewContext: Cannot set up triple DES");
  return context;
}

EVP_CIPHER_CTX* ksdesCopyContext(const EVP_CIPHER_CTX* context) {
  EVP_CIPHER_CTX* copy = EVP_CIPHER_CTX_new();
  if (!copy || EVP_CIPHER_CTX_copy(copy, context) != 1)
    ksBugCheck("ksdesCopyContext: Cannot copy triple DES context");
  return copy;
}

void ksdesFreeContext(EVP_CIPHER_CTX* context) { EVP_CIPHER_CTX_free(context); }

void ksdesBlock(EVP_CIPHER_CTX* context, uint8_t block[8]) { update(context, block, block, 8); }

// Passing -1 keeps the direction chosen at creation; loading iv makes each call start a new chain
// instead of continuing the last.
void ksdesChain(EVP_CIPHER_CTX* context, const uint8_t iv[8], const uint8_t* in, uint8_t* out,
                size_t count) {
  // Only the vector changes; the schedules stay as they were made.
  if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, iv, -1) != 1)
    ksBugCheck("ksdesChain: Cannot set vector");
  update(context, in, out, count);
}

void ksdesSetOddParity(uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; i++) {
    uint8_t high = bytes[i] & 0xFE;
    // The low bit makes the number of ones odd: 0x03 has high part 0x02 with one bit set and
    // becomes 0x02, while 0x00 becomes 0x01.
    bytes[i] = static_cast<uint8_t>(high | ((__builtin_popcount(high) & 1) ? 0 : 1));
  }
}
