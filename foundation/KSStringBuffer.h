// A growable text assembled piece by piece (protocol messages, replies).
// The text lives in the default zone; the buffer belongs to its creator and
// locks nothing. The first block holds 2047 characters and each growth
// doubles the block (adding 1024 characters a growth made long texts built
// from small pieces quadratic); the block always keeps one byte for the
// terminator.
#pragma once

#include <cstddef>

#include "KSDiagnostics.h"

struct KSStringBuffer {
  int referenceCount;
  size_t capacity;  // characters that fit before the terminator
  size_t length;
  char* text;       // NULL until the first append
};

KSStringBuffer* ksstrCreate();
void ksstrAppendFormat(KSStringBuffer* buffer, const char* format, ...) KS_PRINTF(2, 3);
void ksstrAppendChar(KSStringBuffer* buffer, char character);
void ksstrAppendString(KSStringBuffer* buffer, const char* text);
// Appends count bytes of text (which need not be terminated).
void ksstrAppendBytes(KSStringBuffer* buffer, const char* text, size_t count);
// The terminated text, still owned by the buffer; NULL when nothing was appended.
char* ksstrText(KSStringBuffer* buffer);
size_t ksstrLength(const KSStringBuffer* buffer);
// Hands the terminated text to the caller (freed with ksZoneFree(NULL, ...));
// the buffer is left empty without a block.
char* ksstrTakeText(KSStringBuffer* buffer);
// Forgets the text without freeing it (the caller took it over).
void ksstrDetach(KSStringBuffer* buffer);
void ksstrRetain(KSStringBuffer* buffer);
void ksstrRelease(KSStringBuffer* buffer);
