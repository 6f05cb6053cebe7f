// A growable array of bytes with a length, grown by doubling: the capacity
// becomes 1 when it was 0 and then doubles until the bytes fit, so a buffer
// grows through the powers of two times its first capacity. The bytes are
// never terminated by the buffer.
//
// The record and its bytes live in the default zone and belong to the
// buffer's creator; nothing locks.
#pragma once

#include <cstddef>

struct KSBuffer {
  unsigned char* bytes;  // NULL while the capacity is 0
  size_t capacity;
  size_t length;
};

// A buffer of length 0; a capacity other than 0 is allocated zero-filled.
KSBuffer* ksbufCreate(size_t capacity);
void ksbufRelease(KSBuffer* buffer);
// Length 0, keeping the bytes and the capacity.
void ksbufClear(KSBuffer* buffer);
size_t ksbufLength(const KSBuffer* buffer);
// Valid until the next append.
unsigned char* ksbufBytes(const KSBuffer* buffer);
void ksbufAppendByte(KSBuffer* buffer, unsigned char byte);
void ksbufAppendBytes(KSBuffer* buffer, const void* bytes, size_t count);
// The characters of text without its terminator.
void ksbufAppendString(KSBuffer* buffer, const char* text);
