// Small utilities: reading a short text stream, the wall-clock time and
// counted byte strings. Nothing here keeps state; all may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Seconds from the C library's epoch to the system's (2001-01-01 00:00:00 UTC).
constexpr int64_t KS_EPOCH_2001 = 978307200;

// Up to 9999 characters of the stream (to its end) in a new 10000-byte block
// of the default zone, terminated.
char* ksReadTextFile(FILE* stream);
// Seconds since 1970 with microseconds.
double ksWallTime();
// Seconds since 2001-01-01 00:00:00 UTC (also into *seconds when not NULL)
// and the microseconds into *microseconds when not NULL.
int64_t ksSecondsSince2001(int64_t* seconds, int32_t* microseconds);

// A counted byte string: a terminated copy of the bytes and their length, in
// one block of the default zone that the caller frees with ksZoneFree.
struct KSBytes {
  size_t length;
  unsigned char* bytes;  // points into the same block, just behind the record
};
KSBytes* ksBytesCreate(const void* bytes, size_t n);
unsigned char* ksBytesData(const KSBytes* record);
