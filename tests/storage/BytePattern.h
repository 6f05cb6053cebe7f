// Small helpers of the backup and maintenance tests: seeded byte patterns,
// taking a message string of the default zone, and a new key's text.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "KSCipherKey.h"
#include "KSZone.h"

namespace iotest {

inline std::vector<uint8_t> pattern(size_t length, uint32_t seed) {
  std::vector<uint8_t> bytes(length);
  std::mt19937 random(seed);
  for (uint8_t& b : bytes) b = uint8_t(random());
  return bytes;
}

inline std::string takeText(char* message) {
  std::string text = message ? message : "";
  ksZoneFree(nullptr, message);
  return text;
}

inline std::string keyText(int kind) {
  KSCipherKey* key = kscNewKey(kind);
  char text[kscKeyTextSize];
  std::string result = kscKeyText(key, text);
  kscReleaseKey(key);
  return result;
}

}  // namespace iotest
