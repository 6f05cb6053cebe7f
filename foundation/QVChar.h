// QVChar strings: plain NUL-terminated byte strings from the common
// allocator. NULL and the empty string are often treated alike. The caller
// owns every string handed out and frees it with qvcharRelease. Nothing here
// keeps state, so every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

typedef char QVChar;

// A new copy; NULL for NULL or an empty text.
QVChar* qvcharCopy(const char* text);
void qvcharRelease(QVChar* text);
// Start-up entry of the strings module; keeps nothing to set up.
void qvcharIdentity();
// Upper-cases every byte in place (current locale); returns text.
QVChar* qvcharUppercase(QVChar* text);
// In place: \n, \t and \r become line feed, tab and carriage return, a
// backslash before any other character gives that character, a lone
// backslash at the end is dropped. Returns the end (the terminator) of the
// result; NULL for NULL.
QVChar* qvcharUnescape(QVChar* text);
// Returns text and stores its length (0 for NULL). The second argument is
// not read.
const char* qvcharFromCString(const char* text, const void* unused, int32_t* length);
// Bytewise (unsigned) over the common length, then the longer is greater:
// -1, 0 or 1.
int qvcharCompareBytes(const void* first, size_t firstLength, const void* second, size_t secondLength);
