// Tagged zone allocator.
//
// All dynamic memory of the system comes from named zones. A zone takes large
// areas from the operating system (ksvmAllocate, over mmap) and hands out
// small blocks from segregated free lists, one per 4-byte size class, with an
// occupancy bitmap over the lists, boundary tags at both ends of every block
// and immediate coalescing on free. Blocks above the zone's large-block limit
// get pages of their own. Releasing the last reference of a zone returns all
// its memory at once; the default zone "DefaultZone" is never released.
//
// Ownership and locking:
// - each zone has its own mutex, held for every allocation, free and
//   reference-count change of that zone; threads may share a zone freely, a
//   block must be freed into the zone it came from, and a released zone must
//   no longer be used by any thread;
// - a zone made by ksZoneCreate is used by the thread that made it without
//   its mutex (and without the caches below) until another thread uses it:
//   the first other thread to allocate, free, release or read statistics
//   takes the mutex, waits until the maker is out of the zone and marks the
//   zone shared, once (a membarrier call where the kernel has one); from
//   then on every thread takes the mutex. A zone made, used and released by
//   one thread, as a statement's is, never takes its mutex for a block;
// - in front of every shared zone each thread keeps its own cache of freed
//   blocks of up to 1016 bytes, moved to and from the zone in batches, so
//   threads sharing a zone rarely take its mutex; a cached block counts as
//   free in the statistics, is poisoned like a free piece, and a second free
//   of it is fatal as in the zone; a thread's caches go back to their zones
//   when the thread ends (a block may be freed by any thread), and releasing
//   a zone takes the blocks other threads hold cached with it; a zone made
//   by ksZoneCreate serves its first 256 small allocations under its mutex
//   (and the frees meanwhile) without the caches, so that a zone made and
//   released per statement attaches none;
// - the zones are listed in 16 lists, a thread's zones always in the same
//   one, each list's mutex guarding its links and counters; the default
//   description never changes; the cache-list mutex guards which thread
//   caches serve which zone; the order is the zone lists' mutexes in
//   ascending order, the cache-list mutex, then a zone's mutex;
// - the virtual-memory balance and limit are process-wide atomics, so zones
//   update the balance while each holds only its own mutex.
//
// Every function here may be called from any thread once ksInitialize has
// run. Exhaustion and damage never yield NULL: they end the process through
// ksBugCheck, so callers do not test results for NULL.
//
// Blocks on this machine: every block handed out is 16-byte aligned and
// carries 32-bit tags holding its extent (the head tag is the 4 bytes before
// the caller's address). A small block's extent is ksbtBlockSize rounded up
// to 16, at least 32, so it may be larger than asked. Under AddressSanitizer
// only the bytes the caller asked for are addressable; tags, free pieces and
// area bookkeeping are poisoned, so overflows and use after free inside zone
// blocks are reported.
#pragma once

#include <cstddef>
#include <cstdint>

struct KSZone;

// Values each zone is made from; ksZoneCreate takes a copy of the default
// description and replaces the first three fields.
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
  uint64_t totalAreaBytes;        // first area and extension areas held
  uint64_t largeBlockBytes;       // pages held by large blocks
  uint64_t smallBytesInUse;       // extents of the small blocks handed out, tags included
  uint64_t smallFreeBytes;        // bytes of free small pieces (and wholly free areas kept)
  uint64_t smallBlocksAllocated;  // allocations minus frees
  uint64_t freePieces;
};

// Made by ksZoneStatistics in the default zone; the caller frees it.
struct KSZoneStatistics {
  uint32_t entryCount;
  uint32_t zonesMade;
  uint32_t zonesReleased;
  KSZoneStatisticsEntry entries[1];  // entryCount entries, in zone-list order
};

// Sets up the default zone and the library-call mutex; first call of every program.
void ksInitialize();
// Makes the default zone; called only through ksInitialize.
KSZone* DefaultZone();
// The process's default zone (NULL before ksInitialize).
KSZone* ksDefaultZone();

// A new zone with reference count 1. Sizes are rounded up to whole pages; a
// first area too small for the zone record is enlarged, and an extension area
// too small for the largest small block is enlarged to hold it.
KSZone* ksZoneCreate(const char* name, uint32_t firstAreaSize, uint32_t extensionSize,
                     uint32_t largeBlockLimit);
// Drops a reference; the last one returns all memory of the zone. NULL is
// ignored. The releasing thread keeps the zone's areas (up to four, 4 MiB
// in all, off the virtual-memory balance) for the next areas of those sizes
// its zones take, so a zone per statement costs no system call once warm;
// kept areas go back to the system when the thread ends.
void ksZoneRelease(KSZone* zone);
const char* ksZoneName(const KSZone* zone);
// Frees the calling thread's cached blocks of zone (NULL: the default zone)
// into it, so that its free lists hold every block no thread has in use.
void ksZoneFlushThreadCache(KSZone* zone);

// A NULL zone means the default zone. Never returns NULL: exhaustion is fatal.
void* ksbtMalloc(KSZone* zone, size_t length);
// A NULL block is ignored. Freeing a free block or one whose tail tag was
// overwritten is fatal.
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
// two 4-byte tags, rounded up to a multiple of 4, at least 16. A zone gives a
// large block exactly when this exceeds its large-block limit.
size_t ksbtBlockSize(size_t length);
// Bytes the block's extent leaves for the caller (at least the length asked
// for). Under AddressSanitizer only the bytes asked for may be touched.
size_t ksbtUsableSize(const void* block);

// All zones' figures, in a new record of the default zone.
KSZoneStatistics* ksZoneStatistics();
// One zone's figures (NULL: the default zone), read under its mutex.
KSZoneStatisticsEntry ksZoneStatisticsOf(KSZone* zone);

// Pages of fresh virtual memory, counted into the process-wide balance;
// crossing the limit or a refusal by the system is fatal.
void* ksvmAllocate(size_t size, int fill);
void ksvmDeallocate(void* address, size_t size);
// The initial limit, UINT64_MAX, means no limit.
void ksvmSetLimit(uint64_t bytes);
uint64_t ksvmBalance();
size_t ksvmPageSize();
