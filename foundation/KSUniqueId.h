// Unique identifiers: 12 bytes that differ across processes and hosts,
// written as 24 lower-case hexadecimal digits.
//
// Fields, big-endian: seconds (32 bits), counter (16), mixing value (16),
// process id (low 16 bits), host address (low 16 bits of this host's IPv4
// address). One process makes up to 65536 identifiers per seconds value; its
// seconds field never repeats a value or runs backwards, running ahead of
// the clock when identifiers are made faster than that.
//
// The per-process state is guarded by its own mutex: any thread may make
// identifiers.
#pragma once

struct KSUniqueId {
  unsigned char bytes[12];
};

void ksMakeUniqueId(KSUniqueId* identifier);
// 1 when the two are equal byte for byte, or either is the null identifier
// (12 zero bytes); else 0.
int ksUniqueIdsMatch(const KSUniqueId* a, const KSUniqueId* b);
// Writes the 24 digits and a NUL into buffer (25 bytes); returns buffer.
char* ksUniqueIdToString(const KSUniqueId* identifier, char* buffer);
// Reads 24 hexadecimal digits (either case) at the start of text; 1 on
// success, else 0 with the identifier unchanged.
int ksUniqueIdFromString(const char* text, KSUniqueId* identifier);
