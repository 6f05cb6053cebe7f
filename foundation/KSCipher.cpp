/*
 * Enciphers and deciphers byte ranges with triple-DES or XOR and runs the life of the cipher
 * objects that do it. kscCipherFromRecord copies the key out of a record into a kind-specific
 * object and attaches that kind's operation table; the public calls then dispatch through the
 * table to thin adapters over desUnits or xorStream. Those two workers only read the shared object
 * and keep changing state in locals or copied contexts. The last release goes through the same
 * table to wipe the key and return the memory to its zone.
 */
#include "KSCipher.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "KSCipherKey.h"
#include "KSDiagnostics.h"
#include "KSTripleDes.h"
#include "KSZone.h"

namespace {

// --- DES kind ---

struct KSDesCipher : KSCipher {
  // Bytes 0 to 7 go into mixedVector and bytes 8 to 31 into the three schedules, which is why the
  // contexts are made from key + 8.
  uint8_t key[32];  // chaining value, then DES keys 1, 2 and 3
  // Schedules made once; every call works on copies of its own.
  EVP_CIPHER_CTX* chainEncipher;
  EVP_CIPHER_CTX* chainDecipher;
  EVP_CIPHER_CTX* blockEncipher;
};

// The key's chaining value with the bytes of a in V[0..3] and of b in V[4..7],
// least significant byte first.
void mixedVector(const KSDesCipher* des, uint32_t a, uint32_t b, uint8_t vector[8]) {
  // Starts from a copy because the shared key must stay unchanged. With a = 0x01020304, V[0] is
  // XORed with 04, V[1] with 03, V[2] with 02 and V[3] with 01; the shifts fix this order whatever
  // the machine's byte order.
  memcpy(vector, des->key, 8);
  for (int i = 0; i < 4; i++) {
    vector[i] ^= static_cast<uint8_t>(a >> (8 * i));
    vector[4 + i] ^= static_cast<uint8_t>(b >> (8 * i));
  }
}

// Runs the units of one call and returns the number of units.
uint32_t desUnits(KSCipher* cipher, uint32_t a, uint32_t b, const void* in, void* out, size_t count,
                  bool encipher) {
  auto* des = static_cast<KSDesCipher*>(cipher);
  const auto* source = static_cast<const uint8_t*>(in);
  auto* target = static_cast<uint8_t*>(out);
  // Nothing to do means no context is copied, and a counter caller sees its number unchanged.
  if (count == 0) return 0;
  EVP_CIPHER_CTX* chain = ksdesCopyContext(encipher ? des->chainEncipher : des->chainDecipher);
  EVP_CIPHER_CTX* block = nullptr;  // made for the first tail only
  uint32_t units = 0;
  // Each unit gets a fresh vector from the current b, so no unit depends on the one before it. For
  // 1030 bytes the units are 512, 512 and 6 bytes long, b rises by one for each, and 3 is
  // returned: a short last unit counts like a full one.
  for (size_t done = 0; done < count; done += kscUnitSize, b++, units++) {
    size_t length = count - done < kscUnitSize ? count - done : kscUnitSize;
    // Rounds down to whole 8-byte blocks: a last unit of 509 bytes has 504 chained bytes and a
    // tail of 5.
    size_t whole = length & ~static_cast<size_t>(7);
    uint8_t vector[8];
    mixedVector(des, a, b, vector);
    if (whole > 0) {
      // The last enciphered block chains into the tail, the same on both sides.
      uint8_t last[8];
      // When in and out are the same buffer, deciphering overwrites the enciphered block that the
      // tail needs, so it is saved before the chain runs.
      if (!encipher) memcpy(last, source + done + whole - 8, 8);
      ksdesChain(chain, vector, source + done, target + done, whole);
      memcpy(vector, encipher ? target + done + whole - 8 : last, 8);
    }
    // The tail is XORed with the first byte of the enciphered vector. Both directions use the
    // block encipherer, since the same XOR undoes itself. A unit shorter than 8 bytes has no
    // chained block, so the vector here is still the one from mixedVector.
    if (whole < length) {
      if (!block) block = ksdesCopyContext(des->blockEncipher);
      ksdesBlock(block, vector);
      for (size_t i = done + whole; i < done + length; i++)
        target[i] = static_cast<uint8_t>(source[i] ^ vector[0]);
    }
  }
  ksdesFreeContext(block);
  ksdesFreeContext(chain);
  return units;
}

void desGeneral(KSCipher* c, uint32_t a, uint32_t b, const void* in, void* out, size_t n, int enc) {
  desUnits(c, a, b, in, out, n, enc != 0);
}
void desEncipher(KSCipher* c, uint32_t a, uint32_t b, const void* in, void* out, size_t n) {
  desUnits(c, a, b, in, out, n, true);
}
void desDecipher(KSCipher* c, uint32_t a, uint32_t b, const void* in, void* out, size_t n) {
  desUnits(c, a, b, in, out, n, false);
}
// The signed first number keeps its bit pattern: -1 becomes 0xffffffff and so inverts V[0..3]. The
// output equals that of desEncipher for the same 32 bits.
void desSecondEncipher(KSCipher* c, int32_t a, uint32_t b, const void* in, void* out, size_t n) {
  desUnits(c, static_cast<uint32_t>(a), b, in, out, n, true);
}
void desSecondDecipher(KSCipher* c, int32_t a, uint32_t b, const void* in, void* out, size_t n) {
  desUnits(c, static_cast<uint32_t>(a), b, in, out, n, false);
}
// Starting at 5, a piece of 1024 bytes leaves 7. A piece of 700 bytes also leaves 7, as its
// partial second unit uses up a number too.
void desCounter(KSCipher* c, uint32_t a, uint32_t* b, const void* in, void* out, size_t n) {
  *b += desUnits(c, a, *b, in, out, n, true);
}

// The zone pointer is read out before the destructor ends the object's life, and the key is wiped
// while the memory still belongs to the cipher.
void desDestroy(KSCipher* cipher) {
  auto* des = static_cast<KSDesCipher*>(cipher);
  ksdesFreeContext(des->chainEncipher);
  ksdesFreeContext(des->chainDecipher);
  ksdesFreeContext(des->blockEncipher);
  OPENSSL_cleanse(des->key, sizeof des->key);
  KSZone* zone = des->zone;
  des->~KSDesCipher();
  ksZoneFree(zone, des);
}

// The entries are positional and must follow the member order of KSCipherOperations; several
// members share one signature, so a swap between them would still compile.
const KSCipherOperations kDesOperations = {desGeneral,        desEncipher,       desDecipher,
                                           desSecondEncipher, desSecondDecipher, desCounter,
                                           desDestroy};

// --- XOR kind ---

struct KSXorCipher : KSCipher {
  uint8_t key[16];
};

// Returns the running byte after the last byte. Byte j is XORed with key
// byte j mod 16 (mixed with a) and the running byte b + j; together they
// repeat every 256 bytes, so one 256-byte key stream is made and applied a
// word at a time.
uint8_t xorStream(KSCipher* cipher, uint32_t a, uint32_t b, const void* in, void* out,
                  size_t count) {
  auto* x = static_cast<KSXorCipher*>(cipher);
  // Folds the four bytes of a into one. For a = 0x01020304 this is 04 ^ 03 ^ 02 ^ 01 = 04, and the
  // multiplication below repeats it in all eight bytes of the mask.
  auto c = static_cast<uint8_t>(a ^ (a >> 8) ^ (a >> 16) ^ (a >> 24));
  constexpr size_t kPeriod = 256;
  const size_t period = std::min(count, kPeriod);
  // The running bytes b, b + 1, ... read from a ramp of 0..255 twice over.
  static constexpr auto kRamp = [] {
    // Twice the period is needed because reading starts at the low byte of b, up to 255, and runs
    // for up to 256 bytes, so index 510 is the highest one read. The cast makes the second half
    // start again at 0.
    std::array<uint8_t, 2 * kPeriod> ramp{};
    for (size_t i = 0; i < ramp.size(); i++) ramp[i] = static_cast<uint8_t>(i);
    return ramp;
  }();
  uint64_t keyWords[2], mask = 0x0101010101010101u * c;
  memcpy(keyWords, x->key, sizeof keyWords);
  keyWords[0] ^= mask;
  keyWords[1] ^= mask;
  // The stream is made in whole words, so a short period is rounded up: 13 bytes fill 16. The wipe
  // at the end uses the same rounding to cover them.
  alignas(8) uint8_t stream[kPeriod + 8];
  const uint8_t* running = kRamp.data() + static_cast<uint8_t>(b);
  for (size_t j = 0; j < period; j += 8) {
    uint64_t word;
    memcpy(&word, running + j, 8);
    // Alternates between the two halves of the key, which gives key byte j mod 16 at position j.
    word ^= keyWords[(j / 8) & 1];
    memcpy(stream + j, &word, 8);
  }
  const auto* source = static_cast<const uint8_t*>(in);
  auto* target = static_cast<uint8_t*>(out);
  // Below 256 bytes the period equals count and one pass is made. For 600 bytes the passes cover
  // 256, 256 and 88 bytes, each starting again at stream byte 0.
  for (size_t done = 0; done < count; done += period) {
    const size_t run = std::min(count - done, period);
    size_t k = 0;
    // Each word is loaded in full before its result is stored, so in and out may be the same
    // buffer; memcpy also allows them to be unaligned.
    for (; k + 8 <= run; k += 8) {
      uint64_t word, key;
      memcpy(&word, source + done + k, 8);
      memcpy(&key, stream + k, 8);
      word ^= key;
      memcpy(target + done + k, &word, 8);
    }
    for (; k < run; k++) target[done + k] = static_cast<uint8_t>(source[done + k] ^ stream[k]);
  }
  OPENSSL_cleanse(stream, (period + 7) & ~size_t{7});
  // Wraps at 256: b = 250 and 10 bytes give 4. xorCounter stores this, and only the low byte of b
  // matters to the next call.
  return static_cast<uint8_t>(b + count);
}

void xorGeneral(KSCipher* c, uint32_t a, uint32_t b, const void* in, void* out, size_t n, int) {
  xorStream(c, a, b, in, out, n);
}
// Serves as both encipher and decipher, because applying the same stream twice gives the original
// bytes back.
void xorBoth(KSCipher* c, uint32_t a, uint32_t b, const void* in, void* out, size_t n) {
  xorStream(c, a, b, in, out, n);
}
void xorSecond(KSCipher* c, int32_t a, uint32_t b, const void* in, void* out, size_t n) {
  xorStream(c, static_cast<uint32_t>(a), b, in, out, n);
}
void xorCounter(KSCipher* c, uint32_t a, uint32_t* b, const void* in, void* out, size_t n) {
  *b = xorStream(c, a, *b, in, out, n);
}

void xorDestroy(KSCipher* cipher) {
  auto* x = static_cast<KSXorCipher*>(cipher);
  OPENSSL_cleanse(x->key, sizeof x->key);
  KSZone* zone = x->zone;
  x->~KSXorCipher();
  ksZoneFree(zone, x);
}

const KSCipherOperations kXorOperations = {xorGeneral, xorBoth,    xorBoth,   xorSecond,
                                           xorSecond,  xorCounter, xorDestroy};

// Fills the common head only; kscCipherFromRecord must add the key, and for DES the contexts,
// before the cipher is handed out.
template <typename T> T* newCipher(KSZone* zone, const KSCipherKeyRecord* record,
                                   const KSCipherOperations* operations) {
  auto* cipher = new (ksZoneMalloc(zone, sizeof(T))) T();
  cipher->zone = zone;
  cipher->references.store(1);
  cipher->keyId = kscKeyRecordId(record);
  cipher->kind = record->kind;
  cipher->operations = operations;
  return cipher;
}

}  // namespace

void* kscRandomBytes(void* buffer, size_t count) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t filled = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from what is already filled. A count of 0 makes no system call.
  while (filled < count) {
    ssize_t got = getrandom(bytes + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      ksBugCheck("kscRandomBytes: No random bytes: %s", strerror(errno));
    }
    filled += static_cast<size_t>(got);
  }
  return buffer;
}

KSCipher* kscCipherFromRecord(const KSCipherKeyRecord* record, KSZone* zone) {
  switch (record->kind) {
    case kscKindDES: {
      auto* des = newCipher<KSDesCipher>(zone, record, &kDesOperations);
      memcpy(des->key, record->key, sizeof des->key);
      // The chaining modes need one schedule per direction; the block schedule is only ever used
      // to encipher, for tails.
      des->chainEncipher = ksdesNewContext(des->key + 8, ksdesChainMode, true);
      des->chainDecipher = ksdesNewContext(des->key + 8, ksdesChainMode, false);
      des->blockEncipher = ksdesNewContext(des->key + 8, ksdesBlockMode, true);
      return des;
    }
    case kscKindXOR: {
      auto* x = newCipher<KSXorCipher>(zone, record, &kXorOperations);
      memcpy(x->key, record->key, sizeof x->key);
      return x;
    }
    default:
      return nullptr;
  }
}

KSCipher* kscRetainCipher(KSCipher* cipher) {
  if (cipher) cipher->references.fetch_add(1);
  return cipher;
}

void kscReleaseCipher(KSCipher* cipher) {
  // fetch_sub gives the count from before the subtraction, so 1 marks the last holder, and exactly
  // one thread can see it.
  if (cipher && cipher->references.fetch_sub(1) == 1) cipher->operations->destroy(cipher);
}

uint32_t kscCipherKeyId(const KSCipher* cipher) { return cipher ? cipher->keyId : 0; }
int kscCipherKind(const KSCipher* cipher) { return cipher ? cipher->kind : 0; }

// Unlike retain and release, the enciphering calls read the cipher without a NULL test, so a
// caller must check a factory's result first.
void kscEncipher(KSCipher* cipher, uint32_t first, uint32_t second, const void* in, void* out,
                 size_t count) {
  cipher->operations->encipher(cipher, first, second, in, out, count);
}

void kscDecipher(KSCipher* cipher, uint32_t first, uint32_t second, const void* in, void* out,
                 size_t count) {
  cipher->operations->decipher(cipher, first, second, in, out, count);
}

void kscEncipherRecord(KSCipher* cipher, int32_t first, uint32_t second, const void* in, void* out,
                       size_t count) {
  cipher->operations->secondEncipher(cipher, first, second, in, out, count);
}

void kscDecipherRecord(KSCipher* cipher, int32_t first, uint32_t second, const void* in, void* out,
                       size_t count) {
  cipher->operations->secondDecipher(cipher, first, second, in, out, count);
}

void kscEncipherCounter(KSCipher* cipher, uint32_t first, uint32_t* second, const void* in,
                        void* out, size_t count) {
  cipher->operations->encipherCounter(cipher, first, second, in, out, count);
}
