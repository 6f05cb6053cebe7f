// Byte helpers shared by the cipher tests and their generated vector tables.
#pragma once

#include <cstdint>

#include "KSRSAKey.h"
#include "KSZone.h"
#include <string>
#include <vector>

namespace qvtest {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline std::string ToHex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < count; i++) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

inline std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

// The plaintext of the vector tables (make_cipher_vectors.py derives the same).
inline Bytes Pattern(int seed, size_t length) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; i++)
    bytes[i] = static_cast<uint8_t>(seed * 131 + i * 29 + (i >> 8));
  return bytes;
}

// The public key's wire form.
inline Bytes PublicKeyWire(const KSRSAKey* key) {
  uint8_t* wire = nullptr;
  size_t length = 0;
  if (!kscRSAPublic(key, &wire, &length)) return {};
  Bytes bytes(wire, wire + length);
  ksZoneFree(nullptr, wire);
  return bytes;
}

// One 2048-bit key for the whole test run: making one is slow under the sanitizers.
inline KSRSAKey* SharedRSAKey() {
  static KSRSAKey* key = kscGenerateKeyRSA(2048);
  return key;
}

}  // namespace qvtest
