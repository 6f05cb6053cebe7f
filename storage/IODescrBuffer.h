// The byte buffer in which stored descriptions are written and read: the
// device description, the disk-zone description after it, and the backup's
// copy of both. Every number in it is big-endian.
//
// Writing: length is the number of bytes written, capacity the bytes held,
// growing in steps of 512 so that the buffer is always stored as whole blocks
// (iodBufferStoredLength). Reading: length is the read position and capacity
// the number of stored bytes; every byte past them reads as 0, so a reader
// that runs off the end sees an empty name and 0xFFFF-free zeros and stops.
//
// The bytes live in the buffer's zone. A buffer belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct KSZone;

struct IODescrBuffer {
  KSZone* zone;
  uint32_t length;
  uint32_t capacity;
  unsigned char* bytes;
};

inline constexpr uint32_t IODescrBufferStep = 512;

void iodBufferInit(IODescrBuffer* buffer, KSZone* zone);
// Makes room for byteCount stored bytes (zero-filled) and rewinds the reader;
// the caller then copies the stored bytes into buffer->bytes.
void iodBufferReserve(IODescrBuffer* buffer, uint32_t byteCount);
void iodBufferFree(IODescrBuffer* buffer);
// Bytes to store: the capacity, a multiple of 512 (the tail is zero).
inline uint32_t iodBufferStoredLength(const IODescrBuffer* buffer) { return buffer->capacity; }

void iodPutByte(IODescrBuffer* buffer, uint8_t value);
void iodPutU16(IODescrBuffer* buffer, uint16_t value);
void iodPutU32(IODescrBuffer* buffer, uint32_t value);
void iodPutU64(IODescrBuffer* buffer, uint64_t value);
void iodPutString(IODescrBuffer* buffer, const char* text);

uint8_t iodGetByte(IODescrBuffer* buffer);
uint16_t iodGetU16(IODescrBuffer* buffer);
uint32_t iodGetU32(IODescrBuffer* buffer);
uint64_t iodGetU64(IODescrBuffer* buffer);
// Reads up to and including the next 0 byte (or the end of the stored
// bytes). At most size - 1 characters are kept; the rest of a longer string
// is passed over. The result is always terminated; returns its length.
size_t iodGetString(IODescrBuffer* buffer, char* destination, size_t size);
