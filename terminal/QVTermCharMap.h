// Character maps of the terminal: a one-byte character set of the user's,
// read from a "<name>.ucm" file, turned into UTF-8 on input and back into
// bytes on output. Without a map (a null pointer) bytes pass unchanged both
// ways.
//
// A map is a plain value owned by the QVTerminal that loaded it; nothing is
// shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>

struct QVTermCharMap {
  char name[16];              // at most 15 characters
  uint16_t toCodePoint[256];  // the code point of each byte value
  // (byte, code point) pairs ascending by code point; equal code points keep
  // ascending byte order.
  struct Pair {
    uint8_t byte;
    uint16_t codePoint;
  } reverse[256];
};

// Opens name as a path, then "<program folder>/../Library/<name>.ucm".
// Returns a new map (freed with delete), or null when neither file opens.
QVTermCharMap* qvtermLoadCharMap(const char* programPath, const char* name);

// Builds the map from the text of a map file ("%x %x" lines; others ignored).
void qvtermCharMapFromText(QVTermCharMap* map, const char* name, const char* text, size_t length);

// The code point of a byte value 0..255; other values, or no map, unchanged.
int qvtermCharMapToUnicode(const QVTermCharMap* map, int value);

// The byte of a code point. A code point the map does not hold gives the
// byte of the pair at which the search range closes.
int qvtermCharMapFromUnicode(const QVTermCharMap* map, int codePoint);

// Decodes the character at *cursor (before end) and advances the cursor. A
// sequence cut short by the end stops at the end.
int qvtermUTF8NextChar(const char** cursor, const char* end);

// Writes c as UTF-8 into out (at least 3 bytes); returns the byte count. The
// code point 0xFFFF is dropped (0 bytes).
int qvtermUTF8Encode(int c, char* out);
