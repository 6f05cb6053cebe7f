// Character services: UTF-8 decoding and encoding, upper case, the letter and
// digit classes and character stepping. Every comparison, the lexer, LIKE, the
// regular expressions and the full-text readers run on these.
//
// Character values are unsigned 32-bit numbers. A character of the Basic
// Multilingual Plane is its own value; a character from U+10000 to U+10FFFF
// is held in the two-unit form: the UTF-16 high surrogate in the upper 16
// bits and the low surrogate in the lower 16 bits (so its top bit is set and
// its low 16 bits are the low surrogate, which is what 16-bit consumers see).
//
// Texts are given as a byte range [start, end): nothing here reads past end,
// whatever the bytes announce. Nothing allocates, fails or keeps state, so
// every function may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Longest UTF-8 form qvtxtUtf8Encode writes.
constexpr int QVTXT_UTF8_MAX = 6;
constexpr uint32_t QVTXT_REPLACEMENT = 0xFFFD;

// The two-unit form of a code point from U+10000 to U+10FFFF.
constexpr uint32_t qvtxtTwoUnitForm(uint32_t codePoint) {
  uint32_t v = codePoint - 0x10000;
  return (0xD800 + (v >> 10)) << 16 | (0xDC00 + (v & 0x3FF));
}
// Whether a value is a well-formed two-unit form (high and low surrogate).
constexpr bool qvtxtIsTwoUnitForm(uint32_t c) {
  return (c >> 16) - 0xD800 < 0x400 && (c & 0xFFFF) - 0xDC00 < 0x400;
}
// The code point of a character value: a two-unit form gives the code point it
// stands for, any other value itself.
constexpr uint32_t qvtxtCodePoint(uint32_t c) {
  return qvtxtIsTwoUnitForm(c) ? 0x10000 + (((c >> 16) - 0xD800) << 10) + ((c & 0xFFFF) - 0xDC00) : c;
}

// Decodes the character at *cursor (which must be below end) and advances
// *cursor past it. A stray continuation byte is the character of its own value
// and takes one byte. A malformed sequence gives U+FFFD: an overlong form
// (C0 80, C1 9C), a surrogate (ED A0 80 ...) or a value above U+10FFFF takes
// its whole sequence; a first byte followed by a byte that is no continuation
// byte takes the bytes before that one, which is read next as a character of
// its own. U+10000 to U+10FFFF come back in the two-unit form. A sequence cut
// short by end gives U+FFFD and leaves *cursor at end; so does a cursor
// already at end.
uint32_t qvtxtUtf8Decode(const char** cursor, const char* end);

// One character at *cursor (below end), bytes below 0x80 taken without the
// decoder.
inline uint32_t qvtxtTakeChar(const char** cursor, const char* end) {
  auto b = static_cast<unsigned char>(**cursor);
  if (b < 0x80) {
    ++*cursor;
    return b;
  }
  return qvtxtUtf8Decode(cursor, end);
}

// The number of leading bytes, at most n, that are equal in a and b and below
// 0x80: whole characters, the same in both texts whatever follows them.
inline size_t qvtxtEqualAsciiPrefix(const char* a, const char* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y || (x & 0x8080808080808080ull)) break;
  }
  while (i < n && a[i] == b[i] && static_cast<unsigned char>(a[i]) < 0x80) i++;
  return i;
}

// Writes the UTF-8 form of value at *cursor (room for QVTXT_UTF8_MAX bytes),
// advances *cursor and returns the number of bytes written (1 to 6). A
// two-unit form is written as the 4-byte form of its code point; any other
// value with the top bit set as U+FFFD.
int qvtxtUtf8Encode(uint32_t value, char** cursor);

// Upper case of a character (simple mappings); a character without an entry,
// and every value above 0xFFFF, maps to itself.
extern const std::array<uint16_t, 256> qvtxtUpperLatin1;
uint32_t qvtxtToUpperAbove255(uint32_t c);
inline uint32_t qvtxtToUpper(uint32_t c) { return c < 256 ? qvtxtUpperLatin1[c] : qvtxtToUpperAbove255(c); }
// Whether c is at most 0xFFFF and a letter (or one of the combining marks
// counted with the letters).
bool qvtxtIsAlpha(uint32_t c);
// The ASCII digits and the digit ranges above 127; a two-unit form is tested
// by its code point.
bool qvtxtIsDigit(uint32_t c);

// The first byte of the character that the byte at p belongs to, never before
// start.
const char* qvtxtUtf8Start(const char* p, const char* start);
// The position n characters after p, never past end.
const char* qvtxtSkipChars(const char* p, const char* end, int64_t n);

// The upper-case pairs above 255, each character << 16 | its upper case, in
// ascending order of character, ended by an entry whose upper half is 0;
// qvtxtUpperPairCount does not count that end entry.
extern const uint32_t qvtxtUpperPairs[];
extern const size_t qvtxtUpperPairCount;
