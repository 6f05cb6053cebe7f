/*
 * Copies, frees, upper-cases, unescapes and compares byte strings. What qvcharCopy hands out comes
 * from QVCommonMalloc and goes back through qvcharRelease, while the in-place edits never lengthen
 * a string and so need no new block.
 */
#include "QVChar.h"

#include <cctype>
#include <cstring>

#include "QVCommonAlloc.h"

QVChar* qvcharCopy(const char* text) {
  if (!text || !*text) return nullptr;
  size_t length = strlen(text);
  auto* copy = static_cast<QVChar*>(QVCommonMalloc(length + 1, "QVChar*2"));
  memcpy(copy, text, length + 1);
  return copy;
}

void qvcharRelease(QVChar* text) {
  if (text) QVCommonFree(text);
}

void qvcharIdentity() {}

QVChar* qvcharUppercase(QVChar* text) {
  if (!text) return nullptr;
  for (QVChar* p = text; *p; p++) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return text;
}

QVChar* qvcharUnescape(QVChar* text) {
  if (!text) return nullptr;
  const char* from = text;
  QVChar* to = text;
  while (*from) {
    if (*from != '\\') {
      *to++ = *from++;
      continue;
    }
    from++;
    switch (*from) {
      // Jumps to the loop test with from still on the terminator; the increment below the switch
      // would step past it.
      case '\0': continue;  // a lone backslash at the end
      case 'n': *to++ = '\n'; break;
      case 't': *to++ = '\t'; break;
      case 'r': *to++ = '\r'; break;
      default: *to++ = *from; break;
    }
    from++;
  }
  *to = 0;
  return to;
}

const char* qvcharFromCString(const char* text, const void*, int32_t* length) {
  if (length) *length = text ? static_cast<int32_t>(strlen(text)) : 0;
  return text;
}

int qvcharCompareBytes(const void* first, size_t firstLength, const void* second, size_t secondLength) {
  size_t common = firstLength < secondLength ? firstLength : secondLength;
  // With no common bytes memcmp is not called. "ab" against "abc" ties over two bytes, then gives
  // -1.
  int order = common ? memcmp(first, second, common) : 0;
  if (order != 0) return order < 0 ? -1 : 1;
  if (firstLength == secondLength) return 0;
  return firstLength < secondLength ? -1 : 1;
}
