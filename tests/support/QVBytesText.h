// Bytes as upper-case hexadecimal pairs separated by blanks ("00 01 2C"),
// for tests that compare wire or file bytes with the layout's tables.
#pragma once

#include <string>

namespace qvtest {

inline std::string HexBytes(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace qvtest
