/*
 * Reads a list of name@host items one per call, moving the caller's cursor, and formats a pair
 * back into text. Callers repeat qvcdbnParseName while *more is 1.
 */
#include "QVClusterNames.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

bool isBreak(char c) { return c == '\n' || c == '\r'; }

// A delimiter that is a comma, or a line break other than the text's last
// character, announces a further item.
int moreAfter(const char* delimiter) {
  if (*delimiter == ',') return 1;
  return isBreak(*delimiter) && delimiter[1] != 0 ? 1 : 0;
}

// The NUL needs room too: 8 characters need a size of 9. Nothing is cut short.
bool copyPiece(const char* begin, const char* end, char* out, size_t size) {
  const size_t length = size_t(end - begin);
  if (length >= size) return false;
  memcpy(out, begin, length);
  out[length] = 0;
  return true;
}

}  // namespace

// For "a@h,b" the first call gives a, h and *more 1; the second gives b with the loopback host and
// *more 0. On 0 the cursor stays put.
int qvcdbnParseName(const char** cursor, char* name, size_t nameSize, char* host, size_t hostSize, int* more) {
  *more = 0;
  if (nameSize == 0 || hostSize == 0) return 0;
  name[0] = host[0] = 0;
  const char* p = cursor ? *cursor : nullptr;
  if (!p) return 1;
  while (*p && isspace(static_cast<unsigned char>(*p))) p++;
  if (!*p) {
    *cursor = p;
    // Blank text succeeds with an empty name, as after a final "\r\n", where the "\r" announced
    // another item.
    return 1;
  }
  const char* end = p;
  while (*end && *end != '@' && *end != ',' && !isBreak(*end)) end++;
  if (end == p || !copyPiece(p, end, name, nameSize)) return 0;
  if (!copyPiece(QVCDBN_LOOPBACK_HOST, QVCDBN_LOOPBACK_HOST + strlen(QVCDBN_LOOPBACK_HOST), host, hostSize))
    return 0;
  if (*end == '@') {
    const char* hostBegin = end + 1;
    end = hostBegin;
    while (*end && *end != ',' && !isBreak(*end)) end++;
    // "a@" keeps the loopback host.
    if (end > hostBegin && !copyPiece(hostBegin, end, host, hostSize)) return 0;
  }
  *more = moreAfter(end);
  *cursor = *more ? end + 1 : end;
  return 1;
}

char* qvcdbnUnparseName(char* buffer, size_t size, const char* name, const char* host) {
  if (size) snprintf(buffer, size, "%s@%s", name ? name : "", host ? host : "");
  return buffer;
}
