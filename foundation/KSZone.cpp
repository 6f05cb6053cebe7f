// Interim zone allocator over the C library, to be replaced by the real one.
#include "KSZone.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "KSDiagnostics.h"
#include "KSThread.h"

struct KSZone {
  char name[16];
};

namespace {
KSZone* gDefault;
std::atomic<uint64_t> gBalance{0};
std::atomic<uint64_t> gLimit{UINT64_MAX};
struct Head {
  size_t size;
  size_t pad;
};
}  // namespace

void ksInitialize() {
  if (!gDefault) DefaultZone();
  ksInitializeLibraryCallLock();
}
KSZone* DefaultZone() {
  gDefault = new KSZone{"DefaultZone"};
  return gDefault;
}
KSZone* ksDefaultZone() { return gDefault; }
KSZone* ksZoneCreate(const char* name, uint32_t, uint32_t, uint32_t) {
  KSZone* zone = new KSZone{};
  strncpy(zone->name, name, 15);
  return zone;
}
void ksZoneRelease(KSZone* zone) { delete zone; }
const char* ksZoneName(const KSZone* zone) { return zone ? zone->name : gDefault->name; }
void* ksbtMalloc(KSZone*, size_t length) {
  void* p = nullptr;
  if (posix_memalign(&p, 16, length + sizeof(Head)) != 0) ksBugCheck("ksvmAllocate: Allocate failed");
  static_cast<Head*>(p)->size = length;
  return static_cast<char*>(p) + sizeof(Head);
}
void ksbtFree(KSZone*, void* block) {
  if (block) free(static_cast<char*>(block) - sizeof(Head));
}
void* ksZoneCalloc(KSZone* zone, size_t count, size_t size) {
  void* p = ksbtMalloc(zone, count * size);
  memset(p, 0, count * size);
  return p;
}
void* ksZoneRealloc(KSZone* zone, void* block, size_t length) {
  void* p = length ? ksbtMalloc(zone, length) : nullptr;
  if (block && p) {
    size_t old = reinterpret_cast<Head*>(static_cast<char*>(block) - sizeof(Head))->size;
    memcpy(p, block, old < length ? old : length);
  }
  ksbtFree(zone, block);
  return p;
}
char* ksZoneStrdup(KSZone* zone, const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char* p = static_cast<char*>(ksbtMalloc(zone, n));
  memcpy(p, text, n);
  return p;
}
char* ksZoneStrndup(const char* text, size_t n) {
  if (!text) return nullptr;
  size_t len = strnlen(text, n);
  char* p = static_cast<char*>(ksbtMalloc(nullptr, len + 1));
  memcpy(p, text, len);
  p[len] = 0;
  return p;
}
size_t ksbtBlockSize(size_t length) {
  size_t s = (length + 11) & ~size_t{3};
  return s < 16 ? 16 : s;
}
size_t ksbtUsableSize(const void* block) {
  return reinterpret_cast<const Head*>(static_cast<const char*>(block) - sizeof(Head))->size;
}
KSZoneStatistics* ksZoneStatistics() {
  auto* s = static_cast<KSZoneStatistics*>(ksZoneCalloc(nullptr, 1, sizeof(KSZoneStatistics)));
  return s;
}
void* ksvmAllocate(size_t size, int) {
  gBalance += size;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) ksBugCheck("ksvmAllocate: Allocate failed");
  return p;
}
void ksvmDeallocate(void* address, size_t size) {
  gBalance -= size;
  munmap(address, size);
}
void ksvmSetLimit(uint64_t bytes) { gLimit = bytes; }
uint64_t ksvmBalance() { return gBalance; }
size_t ksvmPageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
