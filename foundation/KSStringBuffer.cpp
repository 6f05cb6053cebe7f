/*
 * Builds a text by appending to one block that grows on demand. Every append goes through reserve,
 * which may move the block, so a pointer from ksstrText holds only until the next append. The
 * buffer is reference counted, while its text can be detached and outlive it.
 */
#include "KSStringBuffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "KSZone.h"

namespace {

constexpr size_t kFirstCapacity = 2047;

// Makes room for `more` characters behind the current length.
void reserve(KSStringBuffer* buffer, size_t more) {
  size_t needed = buffer->length + more;
  if (buffer->text && needed <= buffer->capacity) return;
  // Capacity leaves out the terminator: a need of 5000 goes from 2047 over 4095 to 8191, and 8192
  // bytes are allocated.
  size_t capacity = buffer->text ? buffer->capacity : kFirstCapacity;
  // The block doubles, so a long text built from small pieces is copied a
  // logarithmic number of times (blocks stay powers of two).
  while (capacity < needed) capacity = capacity * 2 + 1;
  char* text = static_cast<char*>(ksZoneMalloc(nullptr, capacity + 1));
  if (buffer->text) {
    memcpy(text, buffer->text, buffer->length);
    ksZoneFree(nullptr, buffer->text);
  }
  buffer->text = text;
  buffer->capacity = capacity;
}

}  // namespace

KSStringBuffer* ksstrCreate() {
  auto* buffer = static_cast<KSStringBuffer*>(ksZoneCalloc(nullptr, 1, sizeof(KSStringBuffer)));
  buffer->referenceCount = 1;
  return buffer;
}

void ksstrAppendFormat(KSStringBuffer* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // An empty result or a formatting error (negative length) leaves the buffer as it was.
  if (length > 0) {
    reserve(buffer, static_cast<size_t>(length));
    vsnprintf(buffer->text + buffer->length, static_cast<size_t>(length) + 1, format, again);
    buffer->length += static_cast<size_t>(length);
  }
  va_end(again);
}

// The text must not lie in this buffer's own block, since reserve may free that block before the
// copy.
void ksstrAppendBytes(KSStringBuffer* buffer, const char* text, size_t count) {
  if (count == 0) return;
  reserve(buffer, count);
  memcpy(buffer->text + buffer->length, text, count);
  buffer->length += count;
}

void ksstrAppendChar(KSStringBuffer* buffer, char character) { ksstrAppendBytes(buffer, &character, 1); }

void ksstrAppendString(KSStringBuffer* buffer, const char* text) {
  ksstrAppendBytes(buffer, text, strlen(text));
}

char* ksstrText(KSStringBuffer* buffer) {
  if (!buffer->text) return nullptr;
  // Appended bytes carry no terminator, so it is written here, into the byte that reserve
  // allocates beyond capacity.
  buffer->text[buffer->length] = 0;
  return buffer->text;
}

size_t ksstrLength(const KSStringBuffer* buffer) { return buffer->length; }

char* ksstrTakeText(KSStringBuffer* buffer) {
  char* text = ksstrText(buffer);
  ksstrDetach(buffer);
  return text;
}

void ksstrDetach(KSStringBuffer* buffer) {
  // A null text makes the next append start a new first block.
  buffer->text = nullptr;
  buffer->capacity = 0;
  buffer->length = 0;
}

void ksstrRetain(KSStringBuffer* buffer) { buffer->referenceCount++; }

void ksstrRelease(KSStringBuffer* buffer) {
  // The count is a plain integer, so owners on different threads must serialise retain and
  // release.
  if (--buffer->referenceCount > 0) return;
  ksZoneFree(nullptr, buffer->text);
  ksZoneFree(nullptr, buffer);
}
