// Tagged zone allocator.
//
// All dynamic memory of the system comes from named zones. A zone takes large
// areas from the operating system (ksvmAllocate, over mmap) and hands out
// small blocks from segregated free lists with boundary tags and immediate
// coalescing; blocks above the zone's large-block limit get pages of their
// own. Releasing the last reference of a zone returns all its memory at once.
//
// Ownership and locking:
// - each zone has its own mutex, held for every allocation, free and
//   reference-count change of that zone; a block must be freed into the zone
//   it came from, and a released zone must no longer be used by any thread;
// - the zone-list mutex guards the list of zones, the zone counters and the
//   default description;
// - the virtual-memory balance and limit are process-wide atomics.
//
// On this machine every block handed out is 16-byte aligned.
#pragma once

#include <cstddef>
#include <cstdint>

struct KSZone;

struct KSZoneDescription {
  uint32_t firstAreaSize;      // bytes of the first area (also holds the zone record)
  uint32_t largeBlockLimit;    // blocks whose size exceeds this are large blocks
  uint32_t extensionSize;      // bytes of each further area
  uint32_t sizeClasses;        // number of exact size classes
  uint32_t releaseEmptyAreas;  // 1: return wholly free areas beyond the one kept
};

// One zone's figures in a statistics record.
struct KSZoneStatisticsEntry {
  char name[16];
  uint64_t totalAreaBytes;
  uint64_t largeBlockBytes;
  uint64_t smallBytesInUse;
  uint64_t smallFreeBytes;
  uint64_t smallBlocksAllocated;  // allocations minus frees
  uint64_t freePieces;
};

// Made by ksZoneStatistics in the default zone; the caller frees it.
struct KSZoneStatistics {
  uint32_t entryCount;
  uint32_t zonesMade;
  uint32_t zonesReleased;
  KSZoneStatisticsEntry entries[1];  // entryCount entries
};

// Sets up the default zone and the library-call mutex; first call of every program.
void ksInitialize();
// Makes the default zone; called only through ksInitialize.
KSZone* DefaultZone();
// The process's default zone (NULL before ksInitialize).
KSZone* ksDefaultZone();

KSZone* ksZoneCreate(const char* name, uint32_t firstAreaSize, uint32_t extensionSize,
                     uint32_t largeBlockLimit);
void ksZoneRelease(KSZone* zone);
const char* ksZoneName(const KSZone* zone);

// A NULL zone means the default zone. Never returns NULL: exhaustion is fatal.
void* ksbtMalloc(KSZone* zone, size_t length);
void ksbtFree(KSZone* zone, void* block);
inline void* ksZoneMalloc(KSZone* zone, size_t length) { return ksbtMalloc(zone, length); }
inline void ksZoneFree(KSZone* zone, void* block) { ksbtFree(zone, block); }

void* ksZoneCalloc(KSZone* zone, size_t count, size_t size);
// New block of length bytes with the old contents (up to the smaller length),
// the old block freed; length 0 frees the block and gives NULL.
void* ksZoneRealloc(KSZone* zone, void* block, size_t length);
char* ksZoneStrdup(KSZone* zone, const char* text);
// At most n characters of text, NUL-terminated, in the default zone.
char* ksZoneStrndup(const char* text, size_t n);

// Size of the block that a request of length bytes asks for: length plus the
// two 4-byte tags, rounded up to a multiple of 4, at least 16.
size_t ksbtBlockSize(size_t length);
// Bytes the caller may use in a block handed out by ksbtMalloc.
size_t ksbtUsableSize(const void* block);

KSZoneStatistics* ksZoneStatistics();

// Pages of fresh virtual memory, counted into the process-wide balance.
void* ksvmAllocate(size_t size, int fill);
void ksvmDeallocate(void* address, size_t size);
void ksvmSetLimit(uint64_t bytes);
uint64_t ksvmBalance();
size_t ksvmPageSize();
