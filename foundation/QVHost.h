// The host table: host names given in options and filters, each resolved
// once, with their IPv4 addresses, and the entry of this machine.
//
// Entries live as long as the process: they are never removed or freed, so
// a pointer to one stays valid. Each holds a copy of its name. The table is
// a QVArray guarded by the host-table mutex, held only while the table is
// walked or appended to; names are resolved outside it. Every function may
// be called from any thread.
//
// The loopback name "localhost" always has the address 127.0.0.1, whatever
// the resolver says.
#pragma once

#include <cstddef>
#include <cstdint>

struct QVHost {
  char* name;
  uint32_t address;  // as in KSHostAddress.h: first dotted number most significant
};

// Makes the table (once) and returns this host's entry, as qvhostThisHost.
// Each program calls it at start.
QVHost* qvhostInitialize();
// This host's entry: that of this host's name or, when the name does not
// resolve, that of "localhost". Found once and kept.
QVHost* qvhostThisHost();
// The entry of exactly this name, added when the name resolves (or is
// "localhost"); NULL for NULL or a name that does not resolve, which adds
// nothing.
QVHost* qvhostNamed(const char* name);
uint32_t qvhostAddress(const QVHost* host);  // 0 for NULL
// Copies the name, cut to size (an empty text for NULL); returns buffer.
char* qvhostCopyName(const QVHost* host, char* buffer, size_t size);
// 1 when host and qvhostNamed(name) both exist and have the same address.
int qvhostSameAddress(const QVHost* host, const char* name);
