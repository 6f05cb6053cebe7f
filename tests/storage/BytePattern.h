// Small helpers of the backup and maintenance tests: seeded byte patterns
// and taking a message string of the default zone.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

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

}  // namespace iotest
