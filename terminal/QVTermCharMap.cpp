/*
 * Builds a two-way table between byte values and 16-bit code points from text lines, and
 * translates single characters with it. Loading reads the file whole and passes its text to the
 * builder, which fills the forward table first and derives the sorted reverse table from it. The
 * forward lookup is a plain index, while the backward one is a binary search that relies on that
 * sort order. The UTF-8 helpers at the end work without a map.
 */
#include "QVTermCharMap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KSPaths.h"

void qvtermCharMapFromText(QVTermCharMap* map, const char* name, const char* text, size_t length) {
  snprintf(map->name, sizeof map->name, "%s", name);
  for (int b = 0; b < 256; ++b) map->toCodePoint[b] = uint16_t(b);
  size_t at = 0;
  while (at < length) {
    size_t end = at;
    while (end < length && text[end] != '\n') ++end;
    // Lines are read up to 1023 characters.
    char line[1024];
    size_t n = std::min<size_t>(end - at, sizeof line - 1);
    memcpy(line, text + at, n);
    line[n] = 0;
    unsigned byte = 0, codePoint = 0;
    // Both numbers are hexadecimal: "80 20AC" gives byte 0x80 the code point 0x20AC. A byte
    // without a line keeps its own value from the loop above, and of two lines for one byte the
    // later wins.
    if (sscanf(line, "%x %x", &byte, &codePoint) == 2 && byte <= 0xFF) map->toCodePoint[byte] = uint16_t(codePoint);
    at = end + 1;
  }
  // Insertion before the first pair whose code point is greater keeps equal
  // code points in ascending byte order.
  int count = 0;
  for (int b = 0; b < 256; ++b) {
    int at = 0;
    while (at < count && map->reverse[at].codePoint <= map->toCodePoint[b]) ++at;
    memmove(&map->reverse[at + 1], &map->reverse[at], size_t(count - at) * sizeof map->reverse[0]);
    map->reverse[at] = {uint8_t(b), map->toCodePoint[b]};
    ++count;
  }
}

QVTermCharMap* qvtermLoadCharMap(const char* programPath, const char* name) {
  FILE* file = fopen(name, "re");
  if (!file) {
    std::string suffix = "/../Library/" + std::string(name) + ".ucm";
    char path[4096];
    if (ksExecutableDirectory(programPath, suffix.c_str(), sizeof path, path)) file = fopen(path, "re");
  }
  if (!file) return nullptr;
  // A map has 256 lines; a file far larger than that is not one (and a
  // device or an endless file must not be read to its end).
  constexpr size_t kMaxMapFile = 1 << 20;
  std::string text;
  char chunk[4096];
  size_t n;
  while (text.size() <= kMaxMapFile && (n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  fclose(file);
  if (text.size() > kMaxMapFile) return nullptr;
  auto* map = new QVTermCharMap;
  qvtermCharMapFromText(map, name, text.data(), text.size());
  return map;
}

int qvtermCharMapToUnicode(const QVTermCharMap* map, int value) {
  if (!map || value < 0 || value > 255) return value;
  return map->toCodePoint[value];
}

int qvtermCharMapFromUnicode(const QVTermCharMap* map, int codePoint) {
  if (!map) return codePoint;
  int low = 0, high = 255;
  // Where the map leaves bytes unchanged, pair n holds code point n, so starting there hits at the
  // first probe. Other code points start in the middle.
  int probe = codePoint < 256 && codePoint >= 0 ? codePoint : 127;
  for (;;) {
    int found = map->reverse[probe].codePoint;
    if (found == codePoint || low >= high) return map->reverse[probe].byte;
    if (found < codePoint)
      low = probe + 1;
    else
      high = probe - 1;
    if (low > high) return map->reverse[probe].byte;
    probe = (low + high) / 2;
  }
}

int qvtermUTF8NextChar(const char** cursor, const char* end) {
  const auto* p = reinterpret_cast<const unsigned char*>(*cursor);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  int c = *p++;
  int more = 0;
  if (c >= 0x80 && c <= 0xDF) {
    // For the bytes C3 A9 the mask leaves 3, and the loop below gives 3 << 6 | 0x29 = 0xE9.
    c &= 0x1F;
    more = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    c &= 0x0F;
    more = 2;
  }
  while (more-- > 0 && p < e) c = (c << 6) | (*p++ & 0x3F);
  *cursor = reinterpret_cast<const char*>(p);
  return c;
}

int qvtermUTF8Encode(int c, char* out) {
  if (c < 0x80) {
    out[0] = char(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = char(0xC0 | c >> 6);
    out[1] = char(0x80 | (c & 0x3F));
    return 2;
  }
  if (c == 0xFFFF) return 0;
  out[0] = char(0xE0 | c >> 12);
  out[1] = char(0x80 | ((c >> 6) & 0x3F));
  out[2] = char(0x80 | (c & 0x3F));
  return 3;
}
