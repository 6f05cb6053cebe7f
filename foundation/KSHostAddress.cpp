/*
 * Converts between IPv4 addresses, dotted texts and host names, and lists the addresses of this
 * machine's interfaces. Addresses are kept in host byte order, so ntohl or htonl stands wherever
 * one crosses a socket structure. ksipGetHostAddress sends number-like text to the parser and
 * other text to the resolver, while ksipThisHostName and ksipThisHostAddress share one record
 * filled on first use. The two list builders walk a getifaddrs snapshot, copy what they need into
 * a zone block and free the snapshot.
 */
#include "KSHostAddress.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KSZone.h"

namespace {

// Equals the length of KSLocalAddressList::addresses; a larger value would let ksipLocalAddresses
// write past the array.
constexpr uint32_t kMaxLocalAddresses = 64;
constexpr size_t kHardwareAddressLength = 6;

bool isDottedText(const char* text) {
  int dots = 0;
  for (const char* p = text; *p; p++) {
    if (*p == '.')
      dots++;
    else if (*p < '0' || *p > '9')
      return false;
  }
  return dots == 3;
}

uint32_t resolve(const char* name) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  // With no socket type given, getaddrinfo may return the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return 0;
  uint32_t address = 0;
  for (struct addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
    struct sockaddr_in in;
    memcpy(&in, entry->ai_addr, sizeof in);
    address = ntohl(in.sin_addr.s_addr);
    break;
  }
  freeaddrinfo(found);
  return address;
}

struct ThisHost {
  char name[256];
  bool hasName;
  uint32_t address;
};

const ThisHost& thisHost() {
  static ThisHost host;
  static std::once_flag once;
  // Threads that arrive during the first look-up wait here for it. A failed look-up is kept too,
  // so the address then stays 0 for the life of the process.
  std::call_once(once, [] {
    host.hasName = gethostname(host.name, sizeof host.name) == 0;
    // gethostname may leave a truncated name without its terminator.
    host.name[sizeof host.name - 1] = 0;
    host.address = host.hasName ? ksipGetHostAddress(host.name) : 0;
  });
  return host;
}

// Entries are packed straight after the 4-byte count: index 2 starts at byte 4 + 2 * 6 = 16.
unsigned char* hardwareEntry(KSHardwareAddressList* list, uint32_t index) {
  return reinterpret_cast<unsigned char*>(list) + sizeof(KSHardwareAddressList) +
         index * kHardwareAddressLength;
}

bool isEthernetLink(const struct ifaddrs* entry) {
  if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) return false;
  struct sockaddr_ll link;
  memcpy(&link, entry->ifa_addr, sizeof link);
  return link.sll_hatype == ARPHRD_ETHER && link.sll_halen == kHardwareAddressLength;
}

}  // namespace

uint32_t ksipGetHostAddress(const char* name) {
  if (!name || !*name) return 0;
  if (isDottedText(name)) return ksipAddressFromString(name);
  return resolve(name);
}

char* ksipGetHostName(uint32_t address) {
  struct sockaddr_in in {};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(address);
  char name[NI_MAXHOST];
  // Without NI_NAMEREQD an unknown address would come back as its numeric text and pass for a
  // name.
  if (getnameinfo(reinterpret_cast<struct sockaddr*>(&in), sizeof in, name, sizeof name, nullptr, 0,
                  NI_NAMEREQD) != 0)
    return nullptr;
  return ksZoneStrdup(nullptr, name);
}

const char* ksipThisHostName() {
  const ThisHost& host = thisHost();
  return host.hasName ? host.name : nullptr;
}

uint32_t ksipThisHostAddress() { return thisHost().address; }

uint32_t ksipAddressFromString(const char* text) {
  if (!text) return 0;
  uint32_t address = 0;
  const char* p = text;
  for (int part = 0; part < 4; part++) {
    if (part > 0 && *p++ != '.') return 0;
    if (*p < '0' || *p > '9') return 0;
    unsigned value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
      // Tested at each digit, so value never exceeds 2559 and a long run of digits cannot overflow
      // it.
      if (value > 255) return 0;
    }
    address = address * 256 + value;
  }
  return *p ? 0 : address;
}

char* ksipAddressToString(char* buffer, uint32_t address) {
  snprintf(buffer, 16, "%u.%u.%u.%u", (address >> 24) & 0xff, (address >> 16) & 0xff,
           (address >> 8) & 0xff, address & 0xff);
  return buffer;
}

KSLocalAddressList* ksipLocalAddresses() {
  struct ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return nullptr;
  auto* list = static_cast<KSLocalAddressList*>(ksZoneCalloc(nullptr, 1, sizeof(KSLocalAddressList)));
  for (struct ifaddrs* entry = interfaces; entry && list->count < kMaxLocalAddresses;
       entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    struct sockaddr_in in;
    memcpy(&in, entry->ifa_addr, sizeof in);
    uint32_t address = ntohl(in.sin_addr.s_addr);
    bool known = false;
    for (uint32_t i = 0; i < list->count && !known; i++) known = list->addresses[i] == address;
    if (!known) list->addresses[list->count++] = address;
  }
  freeifaddrs(interfaces);
  return list;
}

uint32_t ksipLocalAddressCount(const KSLocalAddressList* list) { return list ? list->count : 0; }

const uint32_t* ksipLocalAddressAt(const KSLocalAddressList* list, uint32_t index) {
  return list && index < list->count ? &list->addresses[index] : nullptr;
}

int ksipIsLocalAddress(const char* name) {
  uint32_t address = ksipGetHostAddress(name);
  KSLocalAddressList* list = ksipLocalAddresses();
  int found = 0;
  for (uint32_t i = 0; i < ksipLocalAddressCount(list) && !found; i++)
    found = list->addresses[i] == address;
  if (list) ksZoneFree(nullptr, list);
  return found;
}

KSHardwareAddressList* ksipHardwareAddresses() {
  struct ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return nullptr;
  // The first pass counts so that the block can be sized; the second walks the same snapshot with
  // the same test, so it finds exactly as many entries as there is room for.
  uint32_t count = 0;
  for (struct ifaddrs* entry = interfaces; entry; entry = entry->ifa_next)
    if (isEthernetLink(entry)) count++;
  auto* list = static_cast<KSHardwareAddressList*>(
      ksZoneCalloc(nullptr, 1, sizeof(KSHardwareAddressList) + count * kHardwareAddressLength));
  for (struct ifaddrs* entry = interfaces; entry && list->count < count; entry = entry->ifa_next) {
    if (!isEthernetLink(entry)) continue;
    struct sockaddr_ll link;
    memcpy(&link, entry->ifa_addr, sizeof link);
    memcpy(hardwareEntry(list, list->count++), link.sll_addr, kHardwareAddressLength);
  }
  freeifaddrs(interfaces);
  return list;
}

uint32_t ksipHardwareAddressCount(const KSHardwareAddressList* list) { return list ? list->count : 0; }

const unsigned char* ksipHardwareAddressAt(const KSHardwareAddressList* list, uint32_t index) {
  if (!list || index >= list->count) return nullptr;
  return hardwareEntry(const_cast<KSHardwareAddressList*>(list), index);
}

void ksipReleaseHardwareAddresses(KSHardwareAddressList* list) {
  if (list) ksZoneFree(nullptr, list);
}
