#include "QVCollations.h"

#include <cstring>

#include "QVCharacters.h"

int32_t qvcolmCompareNamesN(const char* name1, size_t length1, const char* name2, size_t length2) {
  if (length1 != length2) return length1 < length2 ? -1 : 1;
  const char *p1 = name1, *e1 = name1 + length1;
  const char *p2 = name2, *e2 = name2 + length2;
  while (p1 < e1) {
    // Equal byte lengths may still hold different numbers of characters.
    if (p2 == e2) return 1;
    uint32_t c1 = qvtxtToUpper(qvtxtTakeChar(&p1, e1));
    uint32_t c2 = qvtxtToUpper(qvtxtTakeChar(&p2, e2));
    if (c1 != c2) return c1 < c2 ? -1 : 1;
  }
  return p2 == e2 ? 0 : -1;
}

int32_t qvcolmCompareNames(const char* name1, const char* name2) {
  if (!name1) name1 = "";
  if (!name2) name2 = "";
  return qvcolmCompareNamesN(name1, strlen(name1), name2, strlen(name2));
}
