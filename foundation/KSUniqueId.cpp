/*
 * Makes 12-byte identifiers from one process-wide state, and compares, prints and parses them.
 * Each new identifier advances a 16-bit counter under the mutex; when the counter wraps, the
 * seconds field moves on, which keeps the pair of both from repeating within the process.
 * Comparison and text conversion do not touch that state.
 */
#include "KSUniqueId.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "KSByteOrder.h"
#include "KSHostAddress.h"

namespace {

struct IdentifierState {
  std::mutex mutex;
  bool initialised = false;
  uint32_t seconds = 0;
  uint16_t counter = 65535;  // the first identifier wraps it to 0
  uint16_t mixing = 0;
  uint16_t process = 0;
  uint16_t host = 0;
};

IdentifierState gState;

uint16_t halves(uint32_t value) { return static_cast<uint16_t>((value >> 16) ^ (value & 0xffff)); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void ksMakeUniqueId(KSUniqueId* identifier) {
  std::lock_guard<std::mutex> guard(gState.mutex);
  IdentifierState& s = gState;
  if (!s.initialised) {
    s.initialised = true;
    s.seconds = static_cast<uint32_t>(time(nullptr));
    s.mixing = halves(s.seconds);
    s.process = static_cast<uint16_t>(getpid());
    s.host = static_cast<uint16_t>(ksipThisHostAddress());
  }
  if (++s.counter == 0) {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    // Moves forward even when the clock stands still or was set back: with 1000 stored and a clock
    // of 1000 the new value is 1001. The first call passes here too, since the counter starts at
    // 65535.
    s.seconds = now > s.seconds ? now : s.seconds + 1;
    s.mixing = halves(s.seconds) ^ s.process ^ s.host;
  }
  s.mixing = static_cast<uint16_t>(5 * s.mixing + 13);
  store_be32(identifier->bytes, s.seconds);
  store_be16(identifier->bytes + 4, s.counter);
  store_be16(identifier->bytes + 6, s.mixing);
  store_be16(identifier->bytes + 8, s.process);
  store_be16(identifier->bytes + 10, s.host);
}

int ksUniqueIdsMatch(const KSUniqueId* a, const KSUniqueId* b) {
  static const KSUniqueId null = {};
  if (memcmp(a, b, sizeof *a) == 0) return 1;
  // The null identifier matches every other, so this relation is not transitive: two different
  // identifiers can both match null.
  return memcmp(a, &null, sizeof null) == 0 || memcmp(b, &null, sizeof null) == 0 ? 1 : 0;
}

char* ksUniqueIdToString(const KSUniqueId* identifier, char* buffer) {
  const unsigned char* b = identifier->bytes;
  snprintf(buffer, 25, "%08x%04x%04x%04x%04x", load_be32(b), load_be16(b + 4), load_be16(b + 6),
           load_be16(b + 8), load_be16(b + 10));
  return buffer;
}

int ksUniqueIdFromString(const char* text, KSUniqueId* identifier) {
  if (!text) return 0;
  KSUniqueId read;
  for (int i = 0; i < 12; i++) {
    int high = hexDigit(text[2 * i]);
    // The second digit is read only after a valid first one, so a text that ends early is not read
    // past its NUL.
    int low = high < 0 ? -1 : hexDigit(text[2 * i + 1]);
    if (low < 0) return 0;
    read.bytes[i] = static_cast<unsigned char>(high * 16 + low);
  }
  *identifier = read;
  return 1;
}
