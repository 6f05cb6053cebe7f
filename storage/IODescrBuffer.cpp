/*
 * Appends numbers and strings to zone memory that grows as needed, and reads them back in the
 * order they were put. Puts claim their bytes through room; gets of more than one byte go through
 * take, which asks iodGetByte for each. The one length field is both the write end and the read
 * position, so a buffer is either being written or being read until iodBufferReserve or
 * iodBufferInit resets it.
 */
#include "IODescrBuffer.h"

#include <cstring>

#include "KSDiagnostics.h"
#include "KSZone.h"

void iodBufferInit(IODescrBuffer* buffer, KSZone* zone) {
  buffer->zone = zone;
  buffer->length = 0;
  buffer->capacity = 0;
  buffer->bytes = nullptr;
}

// Bytes held before are freed, not carried over. With byteCount 0 there is no memory at all and
// each get answers 0.
void iodBufferReserve(IODescrBuffer* buffer, uint32_t byteCount) {
  ksZoneFree(buffer->zone, buffer->bytes);
  buffer->bytes = byteCount ? static_cast<unsigned char*>(ksZoneCalloc(buffer->zone, 1, byteCount)) : nullptr;
  buffer->capacity = byteCount;
  buffer->length = 0;
}

void iodBufferFree(IODescrBuffer* buffer) {
  ksZoneFree(buffer->zone, buffer->bytes);
  buffer->bytes = nullptr;
  buffer->length = 0;
  buffer->capacity = 0;
}

namespace {

unsigned char* room(IODescrBuffer* buffer, uint32_t count) {
  // Leaves a whole step of headroom below 4 GB, so that neither the sum nor the rounding up below
  // can wrap in 32 bits.
  if (buffer->length > UINT32_MAX - count - IODescrBufferStep)
    ksBugCheck("iodPut: Description larger than 4 GB");
  if (buffer->length + count > buffer->capacity) {
    // With length 510 and capacity 512, a 4-byte put needs 514 and grows to 1024; calloc keeps the
    // tail zero.
    uint32_t capacity = buffer->capacity;
    while (buffer->length + count > capacity) capacity += IODescrBufferStep;
    auto* bytes = static_cast<unsigned char*>(ksZoneCalloc(buffer->zone, 1, capacity));
    if (buffer->length) std::memcpy(bytes, buffer->bytes, buffer->length);
    ksZoneFree(buffer->zone, buffer->bytes);
    buffer->bytes = bytes;
    buffer->capacity = capacity;
  }
  unsigned char* at = buffer->bytes + buffer->length;
  buffer->length += count;
  return at;
}

// Big-endian value of count bytes, zeros past the stored bytes.
uint64_t take(IODescrBuffer* buffer, uint32_t count) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < count; ++i) value = (value << 8) | iodGetByte(buffer);
  return value;
}

void put(IODescrBuffer* buffer, uint64_t value, uint32_t count) {
  unsigned char* at = room(buffer, count);
  // High byte first: for two bytes the shifts are 8, then 0.
  for (uint32_t i = 0; i < count; ++i) at[i] = static_cast<unsigned char>(value >> (8 * (count - 1 - i)));
}

}  // namespace

void iodPutByte(IODescrBuffer* buffer, uint8_t value) { put(buffer, value, 1); }
void iodPutU16(IODescrBuffer* buffer, uint16_t value) { put(buffer, value, 2); }
void iodPutU32(IODescrBuffer* buffer, uint32_t value) { put(buffer, value, 4); }
void iodPutU64(IODescrBuffer* buffer, uint64_t value) { put(buffer, value, 8); }

void iodPutString(IODescrBuffer* buffer, const char* text) {
  size_t length = std::strlen(text);
  if (length >= UINT32_MAX / 2) ksBugCheck("iodPutString: String too long");
  // The terminator is stored too, since iodGetString stops at it.
  std::memcpy(room(buffer, static_cast<uint32_t>(length + 1)), text, length + 1);
}

uint8_t iodGetByte(IODescrBuffer* buffer) {
  if (buffer->length >= buffer->capacity) return 0;
  return buffer->bytes[buffer->length++];
}
uint16_t iodGetU16(IODescrBuffer* buffer) { return static_cast<uint16_t>(take(buffer, 2)); }
uint32_t iodGetU32(IODescrBuffer* buffer) { return static_cast<uint32_t>(take(buffer, 4)); }
uint64_t iodGetU64(IODescrBuffer* buffer) { return take(buffer, 8); }

size_t iodGetString(IODescrBuffer* buffer, char* destination, size_t size) {
  size_t kept = 0;
  for (;;) {
    uint8_t byte = iodGetByte(buffer);
    if (byte == 0) break;
    // One place is kept for the terminator: size 4 keeps "SYS" of "SYSTEM". The loop still reads
    // on to the 0 byte, so the next get starts at the next field.
    if (kept + 1 < size) destination[kept++] = static_cast<char>(byte);
  }
  if (size) destination[kept] = 0;
  return kept;
}
