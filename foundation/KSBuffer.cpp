/*
 * Appends of a byte or a string go through ksbufAppendBytes, which lets reserve move the content
 * to a larger block when needed and then copies behind the current length.
 */
#include "KSBuffer.h"

#include <cstring>

#include "KSZone.h"

namespace {

// The same capacity that growing byte by byte would reach.
void reserve(KSBuffer* buffer, size_t needed) {
  if (needed <= buffer->capacity) return;
  // Starts at 1 because doubling 0 would never end; a capacity of 3 with 7 needed goes 3, 6, 12.
  size_t capacity = buffer->capacity ? buffer->capacity : 1;
  while (capacity < needed) capacity *= 2;
  auto* bytes = static_cast<unsigned char*>(ksZoneMalloc(nullptr, capacity));
  if (buffer->length) memcpy(bytes, buffer->bytes, buffer->length);
  ksZoneFree(nullptr, buffer->bytes);
  buffer->bytes = bytes;
  buffer->capacity = capacity;
}

}  // namespace

KSBuffer* ksbufCreate(size_t capacity) {
  auto* buffer = static_cast<KSBuffer*>(ksZoneCalloc(nullptr, 1, sizeof(KSBuffer)));
  if (capacity) {
    buffer->bytes = static_cast<unsigned char*>(ksZoneCalloc(nullptr, capacity, 1));
    buffer->capacity = capacity;
  }
  return buffer;
}

void ksbufRelease(KSBuffer* buffer) {
  // Goes first, while the record still holds the pointer.
  ksZoneFree(nullptr, buffer->bytes);
  ksZoneFree(nullptr, buffer);
}

void ksbufClear(KSBuffer* buffer) { buffer->length = 0; }
size_t ksbufLength(const KSBuffer* buffer) { return buffer->length; }
unsigned char* ksbufBytes(const KSBuffer* buffer) { return buffer->bytes; }

void ksbufAppendByte(KSBuffer* buffer, unsigned char byte) { ksbufAppendBytes(buffer, &byte, 1); }

void ksbufAppendBytes(KSBuffer* buffer, const void* bytes, size_t count) {
  if (count == 0) return;
  // May replace the block, so the destination is computed afterwards; the source must not lie in
  // this buffer, as growing frees the old block before the copy.
  reserve(buffer, buffer->length + count);
  memcpy(buffer->bytes + buffer->length, bytes, count);
  buffer->length += count;
}

void ksbufAppendString(KSBuffer* buffer, const char* text) { ksbufAppendBytes(buffer, text, strlen(text)); }
