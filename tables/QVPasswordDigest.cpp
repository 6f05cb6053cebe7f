#include "QVPasswordDigest.h"

#include <cstring>

char* qvDigestUserPassword(const char* userName, const char* password, char* out) {
  out[0] = '\0';
  if (userName && password && password[0]) kscPasswordDigest(password, userName, out);
  return out;
}

bool qvEqualInFixedTime(const char* a, size_t aLength, const char* b, size_t bLength) {
  // Walk the longer run whole; a shorter run is read as if padded with zeros
  // so every byte costs the same, and the length difference is folded in.
  const size_t n = aLength > bLength ? aLength : bLength;
  unsigned char difference = aLength != bLength;
  for (size_t i = 0; i < n; i++) {
    const unsigned char x = i < aLength ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < bLength ? static_cast<unsigned char>(b[i]) : 0;
    difference |= x ^ y;
  }
  // Keep the compiler from ending the loop early on a known difference.
  volatile unsigned char result = difference;
  return result == 0;
}

bool qvPasswordMatches(const char* userName, const char* given, const char* stored) {
  if (!given) given = "";
  if (!stored) stored = "";
  const size_t storedLength = std::strlen(stored);
  const bool plain = qvEqualInFixedTime(given, std::strlen(given), stored, storedLength);
  char digest[kscPasswordDigestSize];
  qvDigestUserPassword(userName, given, digest);
  // An empty digest (empty given text, or no user name) must not match an
  // empty kept password: only the plain comparison may admit that.
  const bool digested = digest[0] && qvEqualInFixedTime(digest, std::strlen(digest), stored, storedLength);
  std::memset(digest, 0, sizeof digest);
  return plain || digested;
}
