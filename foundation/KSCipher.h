// Page ciphers and the process's source of random bytes.
//
// A KSCipher enciphers byte ranges keyed by its cipher key and by two 32-bit
// numbers that say where the bytes live (the page cache passes a file number
// and a page number), so equal bytes at two places encipher differently and
// every 512-byte unit can be deciphered on its own. What these ciphers write
// is what lies on disk: the algorithms fix the database file format and must
// never change. The layout is described in docs/formats/page-ciphers.md.
//
// Two kinds:
// - DES (kind 1): per 512-byte unit, triple-DES (EDE) in CBC mode over the
//   unit's whole 8-byte blocks, the initial vector being the key's chaining
//   value mixed with the two numbers; the unit's 1 to 7 tail bytes are
//   XORed with one key-stream byte. The second number rises by one per unit.
// - XOR (kind 3): the 16 key bytes mixed with the first number, XORed with a
//   running byte that starts at the second number's low byte.
//
// Ownership and threads: a cipher is made with one reference by a factory of
// KSCipherKey.h, shared with kscRetainCipher and destroyed by the last
// kscReleaseCipher, in the zone it was made in. Its key data never changes
// after construction and every call keeps its working state on the stack,
// so one cipher serves any number of threads at once. The reference count is
// atomic; the holders still serialise their own slots.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct KSZone;
struct KSCipher;
struct KSCipherKeyRecord;

// The bytes of one unit: the storage system's block size.
constexpr size_t kscUnitSize = 512;

// The per-kind table every call goes through, so callers never look at the kind.
// `in` and `out` may be the same buffer (but must not overlap otherwise).
struct KSCipherOperations {
  void (*general)(KSCipher* cipher, uint32_t first, uint32_t second, const void* in, void* out,
                  size_t count, int encipher);
  void (*encipher)(KSCipher* cipher, uint32_t first, uint32_t second, const void* in, void* out,
                   size_t count);
  void (*decipher)(KSCipher* cipher, uint32_t first, uint32_t second, const void* in, void* out,
                   size_t count);
  void (*secondEncipher)(KSCipher* cipher, int32_t first, uint32_t second, const void* in,
                         void* out, size_t count);
  void (*secondDecipher)(KSCipher* cipher, int32_t first, uint32_t second, const void* in,
                         void* out, size_t count);
  // Enciphers and leaves *second advanced: DES by the number of units, XOR to
  // the final running byte.
  void (*encipherCounter)(KSCipher* cipher, uint32_t first, uint32_t* second, const void* in,
                          void* out, size_t count);
  void (*destroy)(KSCipher* cipher);
};

// The common head of every cipher; the key data of the kind follows it in
// the kind's own record (see KSCipher.cpp).
struct KSCipher {
  KSZone* zone;  // NULL: the default zone
  std::atomic<int32_t> references;
  uint32_t keyId;
  uint8_t kind;  // 1 DES, 3 XOR
  const KSCipherOperations* operations;
};

// Fills buffer with count bytes from the system's random source (getrandom,
// repeated until every byte is there) and returns it. A system that cannot
// give random bytes ends the process through the fatal diagnostic: no key is
// ever made from unfilled bytes.
void* kscRandomBytes(void* buffer, size_t count);

// The cipher of a key record (kind 1 DES, kind 3 XOR) in the zone, with one
// reference; NULL for every other kind.
KSCipher* kscCipherFromRecord(const KSCipherKeyRecord* record, KSZone* zone);

KSCipher* kscRetainCipher(KSCipher* cipher);  // NULL accepted
void kscReleaseCipher(KSCipher* cipher);      // NULL accepted
uint32_t kscCipherKeyId(const KSCipher* cipher);  // 0 for NULL
int kscCipherKind(const KSCipher* cipher);        // 0 for NULL

void kscEncipher(KSCipher* cipher, uint32_t first, uint32_t second, const void* in, void* out,
                 size_t count);
void kscDecipher(KSCipher* cipher, uint32_t first, uint32_t second, const void* in, void* out,
                 size_t count);
void kscEncipherRecord(KSCipher* cipher, int32_t first, uint32_t second, const void* in, void* out,
                       size_t count);
void kscDecipherRecord(KSCipher* cipher, int32_t first, uint32_t second, const void* in, void* out,
                       size_t count);
// Enciphers one piece of a record written piece by piece and leaves *second
// where the next piece goes on, so that the pieces decipher with
// kscDecipherRecord as one record keyed by the starting numbers, as long as
// every piece but the last is whole units (DES kind) or a multiple of 16
// bytes (XOR kind, whose key restarts with each call). The transaction log's
// callers know it as kscEncipherRecordBlock.
void kscEncipherCounter(KSCipher* cipher, uint32_t first, uint32_t* second, const void* in,
                        void* out, size_t count);
