/*
 * Makes, serialises and applies RSA keys through OpenSSL's EVP interface, each held in a
 * reference-counted zone record. Generated keys and keys read from bytes end in the same wrapper,
 * which takes over the OpenSSL object until the last release. Writing and reading share one table
 * of number names, so the two directions cannot disagree on the order. When an OpenSSL step fails,
 * its error queue is emptied before the failure is returned.
 */
#include "KSRSAKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <new>

#include "KSByteOrder.h"
#include "KSZone.h"

namespace {

// Position in this table is position on the wire. The public numbers must stay first, because the
// public form is simply the first kPublicNumbers entries; moving them would also change every
// fingerprint.
const char* const kNumberNames[] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
};
constexpr int kPublicNumbers = 2;
constexpr int kAllNumbers = 8;

// Takes ownership of pkey and hands out the first reference. The record is constructed in zone
// memory, which is why the last release calls the destructor and the zone's free separately.
KSRSAKey* wrap(EVP_PKEY* pkey) {
  auto* key = new (ksZoneMalloc(nullptr, sizeof(KSRSAKey))) KSRSAKey();
  key->references.store(1);
  key->key = pkey;
  return key;
}

// OpenSSL's reasons for a refusal are of no use to our callers; leaving them
// queued would only confuse the next caller that looks.
template <typename T> T refuse(T result) {
  ERR_clear_error();
  return result;
}

// Fetches and measures all the numbers before allocating, so a key that lacks one, such as a
// public key asked for its private exponent, gives 0 with out and length untouched.
int writeNumbers(const KSRSAKey* key, int count, uint8_t** out, size_t* length) {
  if (!key) return 0;
  BIGNUM* numbers[kAllNumbers] = {};
  size_t total = 0;
  bool complete = true;
  for (int i = 0; i < count && complete; i++) {
    complete = EVP_PKEY_get_bn_param(key->key, kNumberNames[i], &numbers[i]) == 1;
    // For a 2048-bit modulus and exponent 65537 the public total is (4 + 256) + (4 + 3) = 267.
    if (complete) total += 4 + static_cast<size_t>(BN_num_bytes(numbers[i]));
  }
  if (complete) {
    auto* buffer = static_cast<uint8_t*>(ksZoneMalloc(nullptr, total));
    uint8_t* p = buffer;
    for (int i = 0; i < count; i++) {
      // The number is written behind the space for its count, since BN_bn2bin returns the length
      // that the count then records.
      int bytes = BN_bn2bin(numbers[i], p + 4);
      store_be32(p, static_cast<uint32_t>(bytes));
      p += 4 + bytes;
    }
    *out = buffer;
    *length = total;
  }
  // Entries that were not fetched are NULL, which BN_clear_free accepts; it wipes the others
  // because they may be private numbers.
  for (BIGNUM* number : numbers) BN_clear_free(number);
  return complete ? 1 : refuse(0);
}

// Works on copies of the cursor and the count and stores them back only after OpenSSL has accepted
// the key, so a failed read consumes nothing. Bytes after the last number are left for the caller.
KSRSAKey* readNumbers(const uint8_t** cursor, size_t* remaining, int count, int selection) {
  if (!cursor || !*cursor || !remaining) return nullptr;
  const uint8_t* p = *cursor;
  size_t left = *remaining;
  BIGNUM* numbers[kAllNumbers] = {};
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  bool complete = builder != nullptr;
  for (int i = 0; i < count && complete; i++) {
    complete = left >= 4;
    if (!complete) break;
    uint32_t bytes = load_be32(p);
    p += 4;
    left -= 4;
    // The count comes from the input, so it is held against the bytes left before they are read,
    // and against INT32_MAX because BN_bin2bn takes an int.
    complete = bytes <= left && bytes <= INT32_MAX;
    if (!complete) break;
    numbers[i] = BN_bin2bn(p, static_cast<int>(bytes), nullptr);
    complete = numbers[i] && OSSL_PARAM_BLD_push_BN(builder, kNumberNames[i], numbers[i]) == 1;
    p += bytes;
    left -= bytes;
  }
  EVP_PKEY* pkey = nullptr;
  if (complete) {
    // Until this conversion the builder only refers to the numbers, so they must stay allocated
    // past the loop and are freed at the end.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // A key without a positive size is refused as well, since callers size their buffers from it.
    if (!params || !context || EVP_PKEY_fromdata_init(context) != 1 ||
        EVP_PKEY_fromdata(context, &pkey, selection, params) != 1 || EVP_PKEY_get_size(pkey) <= 0) {
      EVP_PKEY_free(pkey);
      pkey = nullptr;
    }
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
  }
  OSSL_PARAM_BLD_free(builder);
  for (BIGNUM* number : numbers) BN_clear_free(number);
  if (!pkey) return refuse<KSRSAKey*>(nullptr);
  *cursor = p;
  *remaining = left;
  return wrap(pkey);
}

struct Progress {
  KSRSAProgress callback;
  void* argument;
};

// OpenSSL's callback receives only the context, so the caller's function and argument travel in
// its application data. The callback's result is passed back unchanged, which lets a 0 stop the
// generation.
int reportProgress(EVP_PKEY_CTX* context) {
  auto* progress = static_cast<Progress*>(EVP_PKEY_CTX_get_app_data(context));
  return progress->callback(EVP_PKEY_CTX_get_keygen_info(context, 0),
                            EVP_PKEY_CTX_get_keygen_info(context, 1), progress->argument);
}

int crypt(const KSRSAKey* key, int length, const uint8_t* from, uint8_t* to, int padding,
          bool encrypt) {
  if (!key || length < 0) return -1;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key->key, nullptr);
  // Goes in as the room in `to` and comes back as the bytes produced. Decryption therefore needs a
  // buffer of the full key size too, 256 bytes for a 2048-bit key, though the plain text is
  // shorter.
  size_t written = static_cast<size_t>(kscRSASize(key));
  bool done = context &&
              (encrypt ? EVP_PKEY_encrypt_init(context) : EVP_PKEY_decrypt_init(context)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(context, padding) > 0 &&
              (encrypt ? EVP_PKEY_encrypt(context, to, &written, from, static_cast<size_t>(length))
                       : EVP_PKEY_decrypt(context, to, &written, from,
                                          static_cast<size_t>(length))) == 1;
  EVP_PKEY_CTX_free(context);
  return done ? static_cast<int>(written) : refuse(-1);
}

}  // namespace

KSRSAKey* kscGenerateKeyRSAProgress(int bits, KSRSAProgress callback, void* argument) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // Lives on this stack frame; the context that points to it is freed before the function returns.
  Progress progress = {callback, argument};
  EVP_PKEY* pkey = nullptr;
  bool made = context && EVP_PKEY_keygen_init(context) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(context, bits) == 1;
  if (made && callback) {
    EVP_PKEY_CTX_set_app_data(context, &progress);
    EVP_PKEY_CTX_set_cb(context, reportProgress);
  }
  made = made && EVP_PKEY_generate(context, &pkey) == 1;
  EVP_PKEY_CTX_free(context);
  if (!made) {
    EVP_PKEY_free(pkey);
    return refuse<KSRSAKey*>(nullptr);
  }
  return wrap(pkey);
}

KSRSAKey* kscGenerateKeyRSA(int bits) { return kscGenerateKeyRSAProgress(bits, nullptr, nullptr); }

KSRSAKey* kscRetainRSA(KSRSAKey* key) {
  if (key) key->references.fetch_add(1);
  return key;
}

void kscReleaseRSA(KSRSAKey* key) {
  // fetch_sub returns the count before the subtraction, so exactly one caller sees 1 and frees the
  // key, whichever thread releases last.
  if (!key || key->references.fetch_sub(1) != 1) return;
  EVP_PKEY_free(key->key);
  key->~KSRSAKey();
  ksZoneFree(nullptr, key);
}

int kscRSAPublic(const KSRSAKey* key, uint8_t** out, size_t* length) {
  return writeNumbers(key, kPublicNumbers, out, length);
}

KSRSAKey* kscPublicRSA(const uint8_t** cursor, size_t* remaining) {
  return readNumbers(cursor, remaining, kPublicNumbers, EVP_PKEY_PUBLIC_KEY);
}

int kscRSA2Bin(const KSRSAKey* key, uint8_t** out, size_t* length) {
  return writeNumbers(key, kAllNumbers, out, length);
}

KSRSAKey* kscBin2RSA(const uint8_t** cursor, size_t* remaining) {
  return readNumbers(cursor, remaining, kAllNumbers, EVP_PKEY_KEYPAIR);
}

int kscRSASize(const KSRSAKey* key) { return key ? EVP_PKEY_get_size(key->key) : 0; }

int kscRSAEncrypt(const KSRSAKey* key, int length, const uint8_t* from, uint8_t* to, int padding) {
  return crypt(key, length, from, to, padding, true);
}

int kscRSADecrypt(const KSRSAKey* key, int length, const uint8_t* from, uint8_t* to, int padding) {
  return crypt(key, length, from, to, padding, false);
}

// Hashes a freshly written public form, so a key pair and its public half read by a peer give the
// same fingerprint.
int kscRSAFingerprint(const KSRSAKey* key, uint8_t out[kscRSAFingerprintSize]) {
  uint8_t* wire = nullptr;
  size_t length = 0;
  if (!kscRSAPublic(key, &wire, &length)) return 0;
  unsigned int digestLength = 0;
  int done = EVP_Digest(wire, length, out, &digestLength, EVP_sha256(), nullptr);
  ksZoneFree(nullptr, wire);
  return done == 1 && digestLength == kscRSAFingerprintSize ? 1 : refuse(0);
}
