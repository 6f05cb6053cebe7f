// IPv4 host addresses: the name service, dotted texts and this machine's
// interface lists.
//
// An address is a 32-bit value whose most significant byte is the first
// number of the dotted text; 0 means unknown.
//
// Every function may be called from any thread. Look-ups go through
// getaddrinfo/getnameinfo, which are reentrant, so they do not take the
// library-call lock (a slow resolver would otherwise stall every log line).
// This host's name and address are found once per process and kept.
//
// Lists are new blocks of the default zone owned by the caller: free a local
// address list with ksZoneFree(NULL, list), a hardware list with
// ksipReleaseHardwareAddresses.
#pragma once

#include <cstddef>
#include <cstdint>

// Up to 64 distinct interface addresses.
struct KSLocalAddressList {
  uint32_t count;
  uint32_t addresses[64];
};

// A count followed by count 6-byte Ethernet addresses; read it through the
// accessors below.
struct KSHardwareAddressList {
  uint32_t count;
};

// The address of a name: 0 for NULL or ""; dotted text (digits and exactly
// three dots) is converted without asking the resolver, and an out-of-range
// dotted text gives 0; any other text gives the resolver's first IPv4 address
// or 0.
uint32_t ksipGetHostAddress(const char* name);

// The name the resolver gives for an address, as a new string in the default
// zone; NULL when it knows none.
char* ksipGetHostName(uint32_t address);

// This host's name (found once, kept; NULL when the system gives none) and
// the address of that name (resolved once, kept; 0 when unknown).
const char* ksipThisHostName();
uint32_t ksipThisHostAddress();

// Dotted text to address: exactly four decimal parts of 0 to 255 separated by
// dots, nothing else; 0 for NULL and for any other text.
uint32_t ksipAddressFromString(const char* text);

// Writes "a.b.c.d" into buffer (at least 16 bytes) and returns it.
char* ksipAddressToString(char* buffer, uint32_t address);

// This machine's interface addresses, each once, at most 64; NULL when the
// interface list cannot be read.
KSLocalAddressList* ksipLocalAddresses();
uint32_t ksipLocalAddressCount(const KSLocalAddressList* list);
// The entry at index, NULL when index is not below the count.
const uint32_t* ksipLocalAddressAt(const KSLocalAddressList* list, uint32_t index);

// 1 when the address of name is one of this machine's interface addresses.
int ksipIsLocalAddress(const char* name);

// The 6-byte hardware addresses of the Ethernet interfaces, in the order the
// system lists them; NULL when the interface list cannot be read.
KSHardwareAddressList* ksipHardwareAddresses();
uint32_t ksipHardwareAddressCount(const KSHardwareAddressList* list);
const unsigned char* ksipHardwareAddressAt(const KSHardwareAddressList* list, uint32_t index);
void ksipReleaseHardwareAddresses(KSHardwareAddressList* list);
