// Tagged zone allocator: areas, size classes, boundary tags and coalescing.
//
// Layouts on this machine (64-bit pointers, 16-byte aligned caller addresses,
// 32-bit tags). A block or free piece starts at an address = 12 (mod 16) and
// its extent is a multiple of 16, so the next one starts the same way:
//
//   +0            head tag: extent | 1 while in use, extent while free
//   +4            the caller's bytes (16-aligned); in a free piece the next
//                 and previous links of its class list, native pointers
//   extent - 4    tail tag, equal to the head tag
//
// With pointer-sized links a free piece needs 4 + 8 + 8 + 4 bytes, so the
// smallest extent is 32; a request's extent is its block size (length + 8
// rounded up to 4) rounded up to 16. Class i still holds pieces of exactly
// 16 + 4i bytes, so only every fourth class is ever used.
//
// An extension area (page aligned) with pointer-sized links has 32 bytes of
// overhead where 32-bit links needed 16:
//
//   +0 next area, +8 previous area, +16 area size (64-bit),
//   +24 marker (area size | 3), +28 the first block, ..., size - 4 trailer
//
// A large block is an area of its own with the same 24-byte header (holding
// the block size), 4 spare bytes, the head tag kLargeTag at +28 and the
// caller's bytes at +32.
//
// The first area holds the zone record, the class table and the bitmap,
// then an opening fence word, the free space, and a closing fence word at the
// end (both fences: the enclosed size | 1). Markers, trailers and fences all
// carry bit 0, so pieces never merge across an area boundary; bit 1 marks an
// area header.
#include "KSZone.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>
#include <pthread.h>
#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "KSDiagnostics.h"
#include "KSThread.h"

#if defined(__SANITIZE_ADDRESS__)
#define KS_ZONE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KS_ZONE_ASAN 1
#endif
#endif

#ifdef KS_ZONE_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
// The allocator's own reads and writes of tags, links and headers: poisoned
// memory that only it may touch. They bypass the checks instead of
// unpoisoning around each access because the sanitizer tracks 8-byte granules
// by addressable prefix: the tail tag of one block and the head tag of the
// next share a granule and cannot be opened one at a time.
#define KS_UNCHECKED __attribute__((no_sanitize_address))
#else
#define KS_UNCHECKED
#endif

namespace {

constexpr uint32_t kInUse = 1;
constexpr uint32_t kAreaMark = 2;
constexpr uint32_t kFlagBits = kInUse | kAreaMark;
// The head tag of every large block; its size is in the area header.
constexpr uint32_t kLargeTag = 0xFFFFFFF0u | kInUse;
constexpr size_t kMinExtent = 32;
constexpr size_t kBodyOffset = 32;    // area start to its first caller address
constexpr size_t kAreaOverhead = 32;  // header and marker (28) plus trailer (4)
// Every extent and area size must fit a 32-bit tag.
constexpr size_t kMaxAreaBytes = size_t{1} << 30;

// A class list's head only: every zone's record clears its table when made
// (a zone per statement clears it once a statement), so it holds no
// counters nobody reads.
struct ClassEntry {
  char* head;  // body of the first piece of the circular list; NULL: empty
};

struct ZoneCache;

}  // namespace

// Kept at the start of the zone's first area. Everything below the mutex is
// guarded by it, except: next and prev by its zone list's mutex, caches by
// the cache-list mutex, and list, serial and largeBlockLimit, which never
// change.
struct KSZone {
  pthread_mutex_t mutex;
  KSZone* next;
  KSZone* prev;
  uint32_t list;  // which of the zone lists holds it
  // Tells a zone from an earlier one made at the same address, for the
  // thread caches that outlive it.
  uint64_t serial;
  ZoneCache* caches;  // the threads' caches of this zone
  char name[16];
  uint32_t refCount;
  uint32_t classCount;  // n: exact classes 0 .. n-1, class n holds the rest
  uint32_t releaseEmptyAreas;
  size_t firstAreaBytes;  // after page rounding
  size_t largeBlockLimit;
  size_t extensionBytes;  // after page rounding
  size_t firstAreaRequested;
  uint64_t smallBytesInUse;
  uint64_t smallFreeBytes;
  uint64_t smallAllocations;
  uint64_t smallFrees;
  uint64_t areasObtained;
  uint64_t areasReturned;
  uint64_t allocationsAboveLastClass;
  uint64_t freesAboveLastClass;
  uint64_t totalAreaBytes;
  uint64_t largeAllocations;
  uint64_t largeFrees;
  uint64_t largeBytes;
  uint64_t freeListSteps;
  uint64_t peakSmallBytes;
  uint64_t freePieces;
  uint64_t freeAreaCount;
  char* freeAreas;   // circular list of wholly free areas kept; the head is the oldest
  char* areasInUse;  // circular list of extension areas in use
  char* largeBlocks;
  uint32_t* bitmap;      // n / 32 + 1 words; bit set while the class list is not empty
  uint64_t bitmapWords;  // bit w set while bitmap word w (< 64) is not zero
  ClassEntry* classes;   // n + 1 entries
  // Small allocations left before the threads' caches serve the zone (read
  // without the mutex, counted down under it; 0 for the default zone). A
  // young zone's blocks come straight from it: a zone made per statement
  // takes few blocks of each size, which a cache would only pass through.
  std::atomic<uint32_t> youngAllocations;
  // The owner's path (see "The owner's path" below): the serial of the
  // thread that made the zone (kNoOwner for the default zone), never
  // changed; busy, written by the owner only, while it uses the zone
  // without the mutex; shared, set once under the mutex by the first other
  // thread and never cleared.
  uint64_t owner;
  std::atomic<uint32_t> ownerBusy;
  std::atomic<uint32_t> shared;
};

namespace {

// --- Raw access to tags, links and headers ----------------------------------

typedef uint32_t __attribute__((may_alias)) AliasWord;
typedef uint64_t __attribute__((may_alias)) AliasWide;
typedef char* __attribute__((may_alias)) AliasLink;

KS_UNCHECKED inline uint32_t loadWord(const char* at) { return *reinterpret_cast<const AliasWord*>(at); }
KS_UNCHECKED inline void storeWord(char* at, uint32_t value) { *reinterpret_cast<AliasWord*>(at) = value; }
KS_UNCHECKED inline uint64_t loadWide(const char* at) { return *reinterpret_cast<const AliasWide*>(at); }
KS_UNCHECKED inline void storeWide(char* at, uint64_t value) { *reinterpret_cast<AliasWide*>(at) = value; }
KS_UNCHECKED inline char* loadLink(const char* at) { return *reinterpret_cast<const AliasLink*>(at); }
KS_UNCHECKED inline void storeLink(char* at, char* value) { *reinterpret_cast<AliasLink*>(at) = value; }

#ifdef KS_ZONE_ASAN
void poison(const void* at, size_t size) { ASAN_POISON_MEMORY_REGION(at, size); }
void unpoison(const void* at, size_t size) { ASAN_UNPOISON_MEMORY_REGION(at, size); }
// Zone memory may hold the only pointers to C-library blocks.
void watchForLeaks(const void* at, size_t size) { __lsan_register_root_region(at, size); }
void unwatchForLeaks(const void* at, size_t size) { __lsan_unregister_root_region(at, size); }
#else
inline void poison(const void*, size_t) {}
inline void unpoison(const void*, size_t) {}
inline void watchForLeaks(const void*, size_t) {}
inline void unwatchForLeaks(const void*, size_t) {}
#endif

// Piece and area fields, by the piece's body (its 16-aligned caller address)
// or the area's start.
inline char* nextLink(char* body) { return body; }
inline char* prevLink(char* body) { return body + 8; }
inline char* headTag(char* body) { return body - 4; }
inline char* tailTag(char* body, size_t extent) { return body + extent - 8; }
inline char* areaSizeField(char* area) { return area + 16; }
inline char* areaMarker(char* area) { return area + 24; }

// --- Process-wide state -------------------------------------------------------

// Zones are listed in kZoneLists lists, each under its own mutex, a thread's
// zones always in the same one, so that threads making and releasing zones
// at once do not meet on one mutex. The statistics take every list's mutex
// (in ascending order) and give the zones in the order they were made.
constexpr uint32_t kZoneLists = 16;
struct alignas(64) ZoneList {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  KSZone* head = nullptr;  // in the order made
  KSZone* tail = nullptr;
  uint32_t made = 0;
  uint32_t released = 0;
};
ZoneList gZoneLists[kZoneLists];
// Never changed: read without a lock.
constexpr KSZoneDescription kDefaultDescription = {1048576, 32768, 2097152, 1024, 1};
KSZone* gDefaultZone;  // set once by ksInitialize, before other threads exist

// The counters that threads change each on a line of its own, away from
// what every allocation reads (gDefaultZone, gAsymmetricFence, the cookie).
std::atomic<uint64_t> gVMLimit{UINT64_MAX};
alignas(64) std::atomic<uint64_t> gVMBalance{0};

// Adds size to the balance; crossing the limit is fatal.
void chargeBalance(size_t size) {
  uint64_t limit = gVMLimit.load();
  uint64_t balance = gVMBalance.load();
  do {
    if (size > limit || balance > limit - size)
      ksBugCheck("ksvmAllocate: VM limit %" PRIu64 " exceeded. Balance %" PRIu64 ". Size %" PRIu64, limit,
                 balance, static_cast<uint64_t>(size));
  } while (!gVMBalance.compare_exchange_weak(balance, balance + size));
}

// Takes size off the balance; more than it holds is fatal.
void creditBalance(size_t size) {
  uint64_t balance = gVMBalance.load();
  do {
    if (size > balance)
      ksBugCheck("ksvmDeallocate: Illegal size %" PRIu64 " greater than balance %" PRIu64,
                 static_cast<uint64_t>(size), balance);
  } while (!gVMBalance.compare_exchange_weak(balance, balance - size));
}

inline size_t saturatingAdd(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

size_t roundToPages(size_t size) {
  size_t page = ksvmPageSize();
  return saturatingAdd(size, page - 1) & ~(page - 1);
}

// Length plus both tags, rounded up to 4, at least 16 (saturating, so that
// absurd lengths meet the VM limit instead of wrapping).
inline size_t blockSizeFor(size_t length) {
  if (length > SIZE_MAX - 11) return SIZE_MAX & ~size_t{3};
  size_t size = (length + 11) & ~size_t{3};
  return size < 16 ? 16 : size;
}

inline size_t smallExtent(size_t blockSize) {
  return blockSize <= kMinExtent ? kMinExtent : (blockSize + 15) & ~size_t{15};
}

inline uint32_t classOf(const KSZone* zone, size_t extent) {
  size_t c = (extent - 16) / 4;
  return c < zone->classCount ? static_cast<uint32_t>(c) : zone->classCount;
}

char* obtainArea(size_t size) {
  char* area = static_cast<char*>(ksvmAllocate(size, 0));
  poison(area, size);
  watchForLeaks(area, size);
  return area;
}

void returnArea(char* area, size_t size) {
  unwatchForLeaks(area, size);
  unpoison(area, size);
  ksvmDeallocate(area, size);
}

// --- The owner's path -----------------------------------------------------------
//
// A zone made by ksZoneCreate belongs to the thread that made it until
// another thread uses it: the owner allocates and frees without the zone's
// mutex (a statement's zone is made, used and released by one thread, and
// a mutex round trip per block is most of what such a zone costs). The
// first other thread to use the zone takes its mutex, marks it shared,
// waits until the owner is out of the zone, and from then on every thread,
// the owner too, takes the mutex as before. A zone never stops being shared.
//
// The hand-over is the store-buffering pattern: the owner stores busy and
// then loads shared; the other thread stores shared and then loads busy.
// One of the two must see the other's store, which needs a full fence on
// both sides. The owner's side runs per block, the other's once a zone, so
// where the kernel offers it the owner's fence is only a compiler fence
// and the other thread's is membarrier, which runs a full fence on every
// CPU running this process's threads: an owner that loaded shared before
// it had its busy store drained past that fence, so the other thread sees
// busy. Without membarrier both sides use a full fence.
//
// The owner's unlocked writes reach the next mutex holder through busy's
// release store and the waiting thread's acquire load; later writes of the
// owner go through the mutex. The owner never takes a lock while busy, so
// the waiting thread (which holds the zone's mutex and maybe the zone-list
// and cache-list mutexes) waits for one block's work at most.

constexpr uint64_t kNoOwner = UINT64_MAX;
alignas(64) std::atomic<uint64_t> gThreadSerials{0};
thread_local uint64_t tThreadSerial;  // 0 until the thread makes a zone

inline uint64_t threadSerial() {
  if (!tThreadSerial) tThreadSerial = gThreadSerials.fetch_add(1, std::memory_order_relaxed) + 1;
  return tThreadSerial;
}

pthread_once_t gFenceOnce = PTHREAD_ONCE_INIT;
bool gAsymmetricFence;  // set once, before any zone has an owner

void chooseFence() {
  gAsymmetricFence = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

inline void ownerFence() {
  if (gAsymmetricFence)
    std::atomic_signal_fence(std::memory_order_seq_cst);
  else
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void sharingFence() {
  if (!gAsymmetricFence) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return;
  }
  if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return;
  // Refused only when this process is not registered (a child of fork):
  // register again, or fall back to the slower fence that needs none.
  if (syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 &&
      syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0)
    return;
  if (syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0) != 0) ksBugCheck("membarrier failed");
}

// True when the calling thread owns zone and may use it without the mutex
// until leaveOwnerPath.
inline bool enterOwnerPath(KSZone* zone) {
  if (zone->owner != tThreadSerial || zone->shared.load(std::memory_order_relaxed)) return false;
  zone->ownerBusy.store(1, std::memory_order_relaxed);
  ownerFence();
  if (!zone->shared.load(std::memory_order_relaxed)) return true;
  zone->ownerBusy.store(0, std::memory_order_release);
  return false;
}

inline void leaveOwnerPath(KSZone* zone) { zone->ownerBusy.store(0, std::memory_order_release); }

// Called with the zone's mutex held by a thread that may not be its owner.
void shareZone(KSZone* zone) {
  // The owner itself is not in its path while it holds the mutex.
  if (zone->owner == tThreadSerial) return;
  zone->shared.store(1, std::memory_order_relaxed);
  sharingFence();
  while (zone->ownerBusy.load(std::memory_order_acquire)) sched_yield();
}

// The zone's mutex, taken by anyone but an owner in its path.
class ZoneLock {
 public:
  explicit ZoneLock(KSZone* zone) : zone_(zone) {
    pthread_mutex_lock(&zone->mutex);
    if (!zone->shared.load(std::memory_order_relaxed)) shareZone(zone);
  }
  ~ZoneLock() { pthread_mutex_unlock(&zone_->mutex); }
  ZoneLock(const ZoneLock&) = delete;
  ZoneLock& operator=(const ZoneLock&) = delete;

 private:
  KSZone* zone_;
};

// Runs work on the zone's own structures: unlocked in its owner's path,
// else under the mutex.
template <typename Work>
auto inZone(KSZone* zone, Work work) {
  if (enterOwnerPath(zone)) {
    struct Leave {
      KSZone* zone;
      ~Leave() { leaveOwnerPath(zone); }
    } leave{zone};
    return work();
  }
  ZoneLock lock(zone);
  return work();
}

// --- Circular lists -----------------------------------------------------------

// Inserts before the head, that is at the tail; the head stays.
void listAppend(char*& head, char* item) {
  if (!head) {
    storeLink(nextLink(item), item);
    storeLink(prevLink(item), item);
    head = item;
    return;
  }
  char* tail = loadLink(prevLink(head));
  storeLink(nextLink(item), head);
  storeLink(prevLink(item), tail);
  storeLink(nextLink(tail), item);
  storeLink(prevLink(head), item);
}

// Unlinks item; when it was the head the head moves to the next one.
// Returns true when the list became empty.
bool listRemove(char*& head, char* item) {
  char* next = loadLink(nextLink(item));
  if (next == item) {
    head = nullptr;
    return true;
  }
  char* prev = loadLink(prevLink(item));
  storeLink(nextLink(prev), next);
  storeLink(prevLink(next), prev);
  if (head == item) head = next;
  return false;
}

template <typename F>
void forEachInList(char* head, F visit) {
  if (!head) return;
  char* item = head;
  do {
    char* next = loadLink(nextLink(item));
    visit(item);
    item = next;
  } while (item != head);
}

// --- Size classes ---------------------------------------------------------------

inline void setClassBit(KSZone* zone, uint32_t c) {
  zone->bitmap[c >> 5] |= 1u << (c & 31);
  if ((c >> 5) < 64) zone->bitmapWords |= uint64_t{1} << (c >> 5);
}
inline void clearClassBit(KSZone* zone, uint32_t c) {
  uint32_t& word = zone->bitmap[c >> 5];
  word &= ~(1u << (c & 31));
  if (!word && (c >> 5) < 64) zone->bitmapWords &= ~(uint64_t{1} << (c >> 5));
}

// Class lists are NULL-terminated rather than circular: the same order (new
// pieces at the head, walks from the head), fewer neighbours touched.

// Files a free piece as the new head of its class list.
void filePiece(KSZone* zone, char* body, size_t extent) {
  uint32_t tag = static_cast<uint32_t>(extent);
  storeWord(headTag(body), tag);
  storeWord(tailTag(body, extent), tag);
  uint32_t c = classOf(zone, extent);
  ClassEntry& entry = zone->classes[c];
  char* head = entry.head;
  storeLink(nextLink(body), head);
  storeLink(prevLink(body), nullptr);
  if (head)
    storeLink(prevLink(head), body);
  else
    setClassBit(zone, c);
  entry.head = body;
}

void unfilePiece(KSZone* zone, char* body, uint32_t c) {
  ClassEntry& entry = zone->classes[c];
  char* next = loadLink(nextLink(body));
  char* prev = loadLink(prevLink(body));
  if (next) storeLink(prevLink(next), prev);
  if (prev) {
    storeLink(nextLink(prev), next);
  } else {
    entry.head = next;
    if (!next) clearClassBit(zone, c);
  }
}

// The class to borrow from when class c (< n) is empty: the highest non-empty
// class in c's bitmap word above c, else the highest of the next non-empty
// word; n + 1 when no exact class has pieces.
uint32_t borrowClass(const KSZone* zone, uint32_t c) {
  uint32_t lastWord = (zone->classCount - 1) >> 5;
  uint32_t word = c >> 5;
  uint32_t bits = zone->bitmap[word] & (~0u << (c & 31));
  if (!bits && lastWord < 63) {
    // The next non-zero word through the summary, in one step instead of a
    // walk over the empty words of a young zone.
    uint64_t rest = zone->bitmapWords & (~uint64_t{0} << (word + 1)) & ((uint64_t{2} << lastWord) - 1);
    if (!rest) return zone->classCount + 1;
    word = static_cast<uint32_t>(__builtin_ctzll(rest));
    bits = zone->bitmap[word];
  }
  for (;;) {
    if (bits) return word * 32 + 31 - static_cast<uint32_t>(__builtin_clz(bits));
    if (++word > lastWord) return zone->classCount + 1;
    bits = zone->bitmap[word];
  }
}

char* reuseArea(size_t size);

// Carves a block of extent at the start of a wholly free area: the kept one
// when there is one, else a new extension area.
char* carveFromArea(KSZone* zone, size_t extent) {
  size_t size = zone->extensionBytes;
  char* area = zone->freeAreas;
  if (area) {
    char* older = loadLink(prevLink(area));
    if (!listRemove(zone->freeAreas, area)) zone->freeAreas = older;
    zone->freeAreaCount--;
  } else {
    area = reuseArea(size);
    if (!area) area = obtainArea(size);
    uint32_t marker = static_cast<uint32_t>(size) | kFlagBits;
    storeWide(areaSizeField(area), size);
    storeWord(areaMarker(area), marker);
    storeWord(area + size - 4, marker);
    zone->areasObtained++;
    zone->totalAreaBytes += size;
    zone->smallFreeBytes += size - kAreaOverhead;
  }
  listAppend(zone->areasInUse, area);
  char* body = area + kBodyOffset;
  // The zone's sizes leave room for a free piece behind the largest small block.
  filePiece(zone, body + extent, size - kAreaOverhead - extent);
  zone->freePieces++;
  return body;
}

// The general path: borrow through the bitmap, walk the last class first
// fit, split, or take a fresh area. Returns the body; extent may grow by 16
// when the rest of a piece would be too small to stand alone.
char* takeSmallSlow(KSZone* zone, uint32_t c, size_t& extent) {
  uint32_t n = zone->classCount;
  if (c < n) {
    c = borrowClass(zone, c);
    if (c <= n && !zone->classes[c].head) ksBugCheck("Men dog");
    if (c > n) c = n;
  }
  char* body = zone->classes[c].head;
  size_t pieceExtent = 0;
  for (; body; body = loadLink(nextLink(body))) {
    zone->freeListSteps++;
    pieceExtent = loadWord(headTag(body));
    if (pieceExtent >= extent) break;
  }
  if (!body) return carveFromArea(zone, extent);
  if (c == n && pieceExtent - extent >= kMinExtent && classOf(zone, pieceExtent - extent) == n) {
    // From the end of a piece that stays in the last class: it keeps its
    // place in the list, only its tags move. A young zone's allocations
    // carve its one large piece this way, without unfiling and filing it.
    const size_t rest = pieceExtent - extent;
    storeWord(headTag(body), static_cast<uint32_t>(rest));
    storeWord(tailTag(body, rest), static_cast<uint32_t>(rest));
    return body + rest;
  }
  unfilePiece(zone, body, c);
  if (pieceExtent - extent >= kMinExtent) {
    filePiece(zone, body + extent, pieceExtent - extent);
  } else {
    extent = pieceExtent;
    zone->freePieces--;
  }
  return body;
}

// Takes a block of at least extent bytes; extent becomes the block's own,
// which may be 16 more when the rest of a piece could not stand alone.
char* takeSmall(KSZone* zone, size_t& extent) {
  zone->smallAllocations++;
  uint32_t c = classOf(zone, extent);
  if (c == zone->classCount) zone->allocationsAboveLastClass++;
  ClassEntry& entry = zone->classes[c];
  char* body = entry.head;
  if (body && c < zone->classCount) {
    // An exact class: its head fits as it is.
    zone->freeListSteps++;
    char* next = loadLink(nextLink(body));
    entry.head = next;
    if (next)
      storeLink(prevLink(next), nullptr);
    else
      clearClassBit(zone, c);
    zone->freePieces--;
  } else {
    body = takeSmallSlow(zone, c, extent);
  }
  uint32_t tag = static_cast<uint32_t>(extent) | kInUse;
  storeWord(headTag(body), tag);
  storeWord(tailTag(body, extent), tag);
  zone->smallBytesInUse += extent;
  if (zone->smallBytesInUse > zone->peakSmallBytes) zone->peakSmallBytes = zone->smallBytesInUse;
  zone->smallFreeBytes -= extent;
  if (reinterpret_cast<uintptr_t>(body) & 15) ksBugCheck("ksbtMalloc: Unexpected alignment");
  return body;
}

void* mallocLarge(KSZone* zone, size_t blockSize, size_t length) {
  size_t size = roundToPages(saturatingAdd(blockSize, kBodyOffset - 8));
  char* area = obtainArea(size);
  storeWide(areaSizeField(area), blockSize);
  storeWord(area + kBodyOffset - 4, kLargeTag);
  unpoison(area + kBodyOffset, length);
  return inZone(zone, [&] {
    listAppend(zone->largeBlocks, area);
    zone->largeAllocations++;
    zone->largeBytes += size;
    return area + kBodyOffset;
  });
}

size_t largeAreaSize(char* area) { return roundToPages(loadWide(areaSizeField(area)) + kBodyOffset - 8); }

// Frees a small block (tags already checked) and merges it with free
// neighbours. Returns an area to give back to the system, or NULL.
char* freeSmall(KSZone* zone, char* body, size_t extent) {
  // The block's own head tag says free even when it merges into the piece
  // before it (whose tags are the piece's): a second free of it is caught.
  storeWord(headTag(body), static_cast<uint32_t>(extent));
  zone->smallFrees++;
  if (extent >= 16 + 4 * size_t{zone->classCount}) zone->freesAboveLastClass++;
  zone->freePieces++;
  zone->smallBytesInUse -= extent;
  zone->smallFreeBytes += extent;
  uint32_t after = loadWord(tailTag(body, extent) + 4);
  if (!(after & kInUse)) {
    unfilePiece(zone, body + extent, classOf(zone, after));
    extent += after;
    zone->freePieces--;
  }
  uint32_t before = loadWord(headTag(body) - 4);
  if (!(before & kInUse)) {
    body -= before;
    unfilePiece(zone, body, classOf(zone, before));
    extent += before;
    zone->freePieces--;
  }
  if (zone->releaseEmptyAreas) {
    uint32_t marker = loadWord(headTag(body) - 4);
    if ((marker & kAreaMark) && (marker & ~kFlagBits) == extent + kAreaOverhead) {
      char* area = body - kBodyOffset;
      listRemove(zone->areasInUse, area);
      listAppend(zone->freeAreas, area);
      zone->freePieces--;
      zone->freeAreaCount++;
      if (zone->freeAreaCount == 1) return nullptr;
      // Keep only the area emptied last.
      char* oldest = zone->freeAreas;
      listRemove(zone->freeAreas, oldest);
      size_t size = loadWide(areaSizeField(oldest));
      zone->freeAreaCount--;
      zone->areasReturned++;
      zone->totalAreaBytes -= size;
      zone->smallFreeBytes -= size - kAreaOverhead;
      return oldest;
    }
  }
  filePiece(zone, body, extent);
  return nullptr;
}


// --- Per-thread caches in front of every zone -------------------------------------
//
// Zones are shared by threads, so each thread keeps small freed blocks of a
// zone in lists of its own, one per extent up to kCacheMaxExtent, and moves
// them to and from the zone in batches under one hold of the zone's mutex. A
// list's first refill takes one block and each further one twice as many, up
// to kCacheBatch / 2, so a thread that touches a zone briefly holds little of
// it. For the zone a cached block is still in use (its tags say so, and
// neighbours never merge with it); the statistics count it as free. A cached
// block carries its list link and a mark (the process's cookie XOR its
// address) in its first 16 bytes, which makes a second free fatal as in the
// zone, and is poisoned like a free piece.
//
// A thread keeps the caches of up to kCacheSlots zones; a further zone takes
// the slot of one whose zone was released, else pushes the blocks of another
// back into its zone. Each cache (ZoneCache) belongs to its thread: only the
// owner touches its lists, unlocked. The cache-list mutex guards what others
// see of it: its links in its zone's list of caches and its attached flag.
// Others read its totals (statistics) as relaxed atomics.
//
// Life cycle of a cache:
//   free slot --attach (cacheOfSlow)--> attached
//   attached --ksZoneRelease, another thread--> detached: the zone's memory
//       is gone with the blocks in it, so the lists are dropped untouched
//       when the owner next takes the slot
//   attached --thread end, eviction, ksZoneFlushThreadCache--> free slot,
//       the blocks freed into the zone first
// The owner finds its cache by zone address and serial: a slot of a released
// zone whose address a new zone took no longer matches, and is only touched
// again under the cache-list mutex, which sees it detached.
//
// Lock order: the zone lists' mutexes, the cache-list mutex, a zone's mutex.

constexpr size_t kCacheMaxExtent = 1024;
constexpr uint32_t kYoungAllocations = 256;  // see KSZone::youngAllocations
constexpr size_t kCacheLists = kCacheMaxExtent / 16 + 1;  // indexed by extent / 16
constexpr uint32_t kCacheLimit = 64;  // blocks kept per list
constexpr uint32_t kCacheBatch = 32;  // blocks moved per hold of the zone's mutex
constexpr size_t kCacheSlots = 8;

struct ZoneCache {
  KSZone* zone = nullptr;  // owner only; NULL: a free slot
  uint64_t serial = 0;     // the zone's, when attached
  char* heads[kCacheLists] = {};
  uint32_t counts[kCacheLists] = {};
  uint8_t batches[kCacheLists] = {};  // blocks the next refill takes; 0: one
  std::atomic<uint64_t> blocks{0};  // written by the owner only
  std::atomic<uint64_t> bytes{0};
  bool attached = false;      // under gCacheListMutex
  ZoneCache* next = nullptr;  // the zone's list of caches, under gCacheListMutex
  ZoneCache* prev = nullptr;
};

// Areas (first and extension areas) of zones this thread released, kept
// for its next zones' areas of the same size, so that a zone made and
// released per statement costs no system call. They are off the
// virtual-memory balance while kept (the balance counts what zones hold)
// and go back to the system when the thread ends.
constexpr size_t kKeptAreas = 4;
constexpr size_t kKeptBytesLimit = size_t{4} << 20;  // of all kept areas; beyond, areas go back at once

struct ThreadCaches {
  ZoneCache* last;  // the cache used last
  uint32_t victim = 0;
  ZoneCache slots[kCacheSlots];
  char* keptAreas[kKeptAreas] = {};
  size_t keptSizes[kKeptAreas] = {};
  size_t keptBytes = 0;
};

pthread_mutex_t gCacheListMutex = PTHREAD_MUTEX_INITIALIZER;
alignas(64) std::atomic<uint64_t> gZoneSerial;  // the last serial given
alignas(64) uint64_t gCacheCookie;  // set with the default zone
pthread_key_t gCacheKey;
pthread_once_t gCacheKeyOnce = PTHREAD_ONCE_INIT;
thread_local ThreadCaches* tCaches;
thread_local bool tCachesGone;  // the thread is ending: no caches any more

KS_UNCHECKED inline uint64_t cacheMark(const char* body) { return gCacheCookie ^ reinterpret_cast<uintptr_t>(body); }

inline void addToCacheTotals(ZoneCache* cache, int64_t blocks, int64_t bytes) {
  cache->blocks.store(cache->blocks.load(std::memory_order_relaxed) + static_cast<uint64_t>(blocks),
                      std::memory_order_relaxed);
  cache->bytes.store(cache->bytes.load(std::memory_order_relaxed) + static_cast<uint64_t>(bytes),
                     std::memory_order_relaxed);
}

// Frees up to count blocks of one list into the cache's zone.
void flushList(ZoneCache* cache, size_t list, uint32_t count) {
  char* toReturn[kCacheLimit + 1];
  size_t returnSizes[kCacheLimit + 1];
  size_t returning = 0;
  int64_t blocks = 0, bytes = 0;
  KSZone* zone = cache->zone;
  {
    ZoneLock guard(zone);
    while (count-- > 0 && cache->heads[list]) {
      char* body = cache->heads[list];
      cache->heads[list] = loadLink(nextLink(body));
      cache->counts[list]--;
      size_t extent = loadWord(headTag(body)) & ~kFlagBits;
      storeWide(body + 8, 0);
      blocks--;
      bytes -= static_cast<int64_t>(extent);
      if (char* area = freeSmall(zone, body, extent)) {
        toReturn[returning] = area;
        returnSizes[returning++] = loadWide(areaSizeField(area));
        if (returning > kCacheLimit) ksBugCheck("ksbtFree: Too many areas freed at once");
      }
    }
  }
  addToCacheTotals(cache, blocks, bytes);
  for (size_t i = 0; i < returning; i++) returnArea(toReturn[i], returnSizes[i]);
}

// Frees every cached block into the zone and frees the slot. The caller is
// the owner and holds gCacheListMutex; the zone is still attached.
void detachCache(ZoneCache* cache) {
  for (size_t list = 0; list < kCacheLists; list++)
    while (cache->heads[list]) flushList(cache, list, UINT32_MAX);
  KSZone* zone = cache->zone;
  if (cache->prev)
    cache->prev->next = cache->next;
  else
    zone->caches = cache->next;
  if (cache->next) cache->next->prev = cache->prev;
  cache->next = cache->prev = nullptr;
  cache->attached = false;
  cache->zone = nullptr;
}

void endThreadCaches(void* value) {
  auto* caches = static_cast<ThreadCaches*>(value);
  {
    KSMutexGuard guard(&gCacheListMutex);
    for (ZoneCache& cache : caches->slots)
      if (cache.attached) detachCache(&cache);
  }
  for (size_t i = 0; i < kKeptAreas; i++)
    if (char* area = caches->keptAreas[i]) {
      // Kept areas are off the balance: back on it for the return.
      gVMBalance.fetch_add(caches->keptSizes[i]);
      unpoison(area, caches->keptSizes[i]);
      ksvmDeallocate(area, caches->keptSizes[i]);
    }
  tCaches = nullptr;
  tCachesGone = true;
  delete caches;
}

void makeCacheKey() {
  if (pthread_key_create(&gCacheKey, endThreadCaches) != 0) ksBugCheck("Cannot create key");
}

// This thread's caches, made on first use; NULL while the thread ends.
ThreadCaches* threadCaches() {
  ThreadCaches* caches = tCaches;
  if (!caches) {
    if (tCachesGone) return nullptr;
    pthread_once(&gCacheKeyOnce, makeCacheKey);
    caches = new ThreadCaches;
    caches->last = &caches->slots[0];
    pthread_setspecific(gCacheKey, caches);
    tCaches = caches;
  }
  return caches;
}

// Keeps an area of a released zone for this thread's next zones; false
// when the thread keeps enough (or ends), and the area goes to the system.
bool keepArea(char* area, size_t size) {
  ThreadCaches* caches = threadCaches();
  if (!caches || caches->keptBytes + size > kKeptBytesLimit) return false;
  for (size_t i = 0; i < kKeptAreas; i++) {
    if (caches->keptAreas[i]) continue;
    unwatchForLeaks(area, size);
    poison(area, size);
    caches->keptAreas[i] = area;
    caches->keptSizes[i] = size;
    caches->keptBytes += size;
    creditBalance(size);
    return true;
  }
  return false;
}

void keepOrReturnArea(char* area, size_t size) {
  if (!keepArea(area, size)) returnArea(area, size);
}

// A kept area of exactly size bytes, back on the balance within the limit,
// poisoned, its contents as the last zone left them; NULL when none is kept.
char* reuseArea(size_t size) {
  ThreadCaches* caches = tCaches;
  if (!caches || !caches->keptBytes) return nullptr;
  for (size_t i = 0; i < kKeptAreas; i++) {
    if (caches->keptSizes[i] != size || !caches->keptAreas[i]) continue;
    chargeBalance(size);
    char* area = caches->keptAreas[i];
    caches->keptAreas[i] = nullptr;
    caches->keptSizes[i] = 0;
    caches->keptBytes -= size;
    watchForLeaks(area, size);
    return area;
  }
  return nullptr;
}

// Gives zone a slot of this thread's caches; NULL while the thread ends.
ZoneCache* cacheOfSlow(KSZone* zone) {
  ThreadCaches* caches = threadCaches();
  if (!caches) return nullptr;
  for (ZoneCache& cache : caches->slots) {
    if (cache.zone == zone && cache.serial == zone->serial) {
      caches->last = &cache;
      return &cache;
    }
  }
  KSMutexGuard guard(&gCacheListMutex);
  ZoneCache* chosen = nullptr;
  for (ZoneCache& cache : caches->slots) {
    if (!cache.attached) {
      chosen = &cache;
      break;
    }
  }
  if (!chosen) {
    // Every slot serves a live zone: push one back, sparing the default zone.
    do {
      chosen = &caches->slots[caches->victim++ % kCacheSlots];
    } while (chosen->zone == gDefaultZone);
    detachCache(chosen);
  }
  // A detached slot's blocks went with its zone: drop them untouched.
  memset(chosen->heads, 0, sizeof chosen->heads);
  memset(chosen->counts, 0, sizeof chosen->counts);
  memset(chosen->batches, 0, sizeof chosen->batches);
  chosen->blocks.store(0, std::memory_order_relaxed);
  chosen->bytes.store(0, std::memory_order_relaxed);
  chosen->zone = zone;
  chosen->serial = zone->serial;
  chosen->attached = true;
  chosen->prev = nullptr;
  chosen->next = zone->caches;
  if (zone->caches) zone->caches->prev = chosen;
  zone->caches = chosen;
  caches->last = chosen;
  return chosen;
}

// This thread's cache of zone, made on first use; NULL while the thread ends.
inline ZoneCache* cacheOf(KSZone* zone) {
  if (ThreadCaches* caches = tCaches) {
    ZoneCache* cache = caches->last;
    if (cache->zone == zone && cache->serial == zone->serial) return cache;
  }
  return cacheOfSlow(zone);
}

// Fills an empty list from the zone with one hold of its mutex; the block
// taken first is handed out first, as the zone would.
void refillList(ZoneCache* cache, size_t list, size_t extent) {
  KSZone* zone = cache->zone;
  uint32_t batch = cache->batches[list] ? cache->batches[list] : 1;
  cache->batches[list] = static_cast<uint8_t>(std::min(batch * 2, kCacheBatch / 2));
  int64_t bytes = 0;
  char* last = nullptr;
  {
    ZoneLock guard(zone);
    for (uint32_t i = 0; i < batch; i++) {
      // A piece too small to split may leave a larger extent: the block
      // serves this list all the same.
      size_t taken = extent;
      char* body = takeSmall(zone, taken);
      storeLink(nextLink(body), nullptr);
      storeWide(body + 8, cacheMark(body));
      if (last)
        storeLink(nextLink(last), body);
      else
        cache->heads[list] = body;
      last = body;
      bytes += static_cast<int64_t>(taken);
    }
  }
  cache->counts[list] += batch;
  addToCacheTotals(cache, batch, bytes);
}

// A block of extent from this thread's cache, or NULL when it has none.
inline char* takeCached(KSZone* zone, size_t extent) {
  ZoneCache* cache = cacheOf(zone);
  if (!cache) return nullptr;
  size_t list = extent / 16;
  if (!cache->heads[list]) refillList(cache, list, extent);
  char* body = cache->heads[list];
  cache->heads[list] = loadLink(nextLink(body));
  cache->counts[list]--;
  storeWide(body + 8, 0);
  addToCacheTotals(cache, -1, -static_cast<int64_t>(loadWord(headTag(body)) & ~kFlagBits));
  return body;
}

// Keeps a freed small block (tags checked) in this thread's cache; false
// when the thread has none.
inline bool putCached(KSZone* zone, char* body, size_t extent) {
  ZoneCache* cache = cacheOf(zone);
  if (!cache) return false;
  size_t list = extent / 16;
  storeLink(nextLink(body), cache->heads[list]);
  storeWide(body + 8, cacheMark(body));
  poison(body, extent - 8);
  cache->heads[list] = body;
  cache->counts[list]++;
  addToCacheTotals(cache, 1, static_cast<int64_t>(extent));
  if (cache->counts[list] > kCacheLimit) flushList(cache, list, kCacheBatch);
  return true;
}

// Blocks and bytes held in thread caches for zone.
void cachedTotals(KSZone* zone, uint64_t* blocks, uint64_t* bytes) {
  *blocks = *bytes = 0;
  KSMutexGuard guard(&gCacheListMutex);
  for (ZoneCache* cache = zone->caches; cache; cache = cache->next) {
    *blocks += cache->blocks.load(std::memory_order_relaxed);
    *bytes += cache->bytes.load(std::memory_order_relaxed);
  }
}

// --- Zones ----------------------------------------------------------------------

KSZone* makeZone(const char* name, const KSZoneDescription& description) {
  uint32_t n = std::max(description.sizeClasses, 1u);
  size_t classOffset = (sizeof(KSZone) + 15) & ~size_t{15};
  size_t bitmapOffset = classOffset + (size_t{n} + 1) * sizeof(ClassEntry);
  size_t recordEnd = bitmapOffset + (n / 32 + 1) * sizeof(uint32_t);
  // The opening fence sits right before a block, at 8 (mod 16).
  size_t fence = ((recordEnd + 7) & ~size_t{15}) + 8;
  size_t firstBytes = std::min(
      roundToPages(std::max<size_t>(description.firstAreaSize, fence + 8 + kMinExtent)), kMaxAreaBytes);
  size_t limit = std::min<size_t>(description.largeBlockLimit, kMaxAreaBytes - 2 * kMinExtent);
  size_t extensionBytes = roundToPages(std::min<size_t>(
      std::max<size_t>(description.extensionSize, smallExtent(limit) + kAreaOverhead + kMinExtent),
      kMaxAreaBytes));

  char* area = reuseArea(firstBytes);
  if (area) {
    // A kept area holds the last zone's record and blocks: the record, the
    // class table and the bitmap start from zero as on fresh pages; the
    // blocks become part of the one free piece below.
    unpoison(area, fence);
    memset(area, 0, fence);
  } else {
    area = obtainArea(firstBytes);
    unpoison(area, fence);
  }
  KSZone* zone = new (area) KSZone{};
  pthread_mutex_init(&zone->mutex, nullptr);
  if (name) strncpy(zone->name, name, sizeof zone->name - 1);
  zone->refCount = 1;
  zone->classCount = n;
  zone->releaseEmptyAreas = description.releaseEmptyAreas;
  zone->firstAreaBytes = firstBytes;
  zone->largeBlockLimit = limit;
  zone->extensionBytes = extensionBytes;
  zone->firstAreaRequested = description.firstAreaSize;
  zone->areasObtained = 1;
  zone->totalAreaBytes = firstBytes;
  zone->classes = reinterpret_cast<ClassEntry*>(area + classOffset);
  zone->bitmap = reinterpret_cast<uint32_t*>(area + bitmapOffset);
  // Fresh pages are zero: every class list is empty.
  size_t pieceExtent = firstBytes - fence - 8;
  uint32_t fenceWord = static_cast<uint32_t>(pieceExtent) | kInUse;
  storeWord(area + fence, fenceWord);
  storeWord(area + firstBytes - 4, fenceWord);
  filePiece(zone, area + fence + 8, pieceExtent);
  zone->freePieces = 1;
  zone->smallFreeBytes = pieceExtent;
  return zone;
}

KSZone* createAndLink(const char* name, uint32_t firstAreaSize, uint32_t extensionSize,
                      uint32_t largeBlockLimit, bool replace) {
  KSZoneDescription description = kDefaultDescription;
  if (replace) {
    description.firstAreaSize = firstAreaSize;
    description.extensionSize = extensionSize;
    description.largeBlockLimit = largeBlockLimit;
  }
  KSZone* zone = makeZone(name, description);
  // A made zone starts in its maker's path; the default zone is shared
  // from the start. Set before the zone is listed, where others may see it.
  if (replace) {
    zone->owner = threadSerial();
  } else {
    zone->owner = kNoOwner;
    zone->shared.store(1, std::memory_order_relaxed);
  }
  zone->list = static_cast<uint32_t>(threadSerial() % kZoneLists);
  ZoneList& list = gZoneLists[zone->list];
  KSMutexGuard guard(&list.mutex);
  // Taken under the list's mutex, so each list stays in serial order.
  zone->serial = gZoneSerial.fetch_add(1, std::memory_order_relaxed) + 1;
  zone->prev = list.tail;
  zone->next = nullptr;
  if (list.tail)
    list.tail->next = zone;
  else
    list.head = zone;
  list.tail = zone;
  list.made++;
  return zone;
}

KSZoneStatisticsEntry entryOf(KSZone* zone) {
  uint64_t cachedBlocks, cachedBytes;
  cachedTotals(zone, &cachedBlocks, &cachedBytes);
  ZoneLock guard(zone);
  KSZoneStatisticsEntry entry{};
  memcpy(entry.name, zone->name, sizeof entry.name);
  entry.totalAreaBytes = zone->totalAreaBytes;
  entry.largeBlockBytes = zone->largeBytes;
  entry.smallBytesInUse = zone->smallBytesInUse;
  entry.smallFreeBytes = zone->smallFreeBytes;
  entry.smallBlocksAllocated = zone->smallAllocations - zone->smallFrees;
  // Blocks in thread caches are free to the callers.
  entry.smallBytesInUse -= std::min(cachedBytes, entry.smallBytesInUse);
  entry.smallFreeBytes += cachedBytes;
  entry.smallBlocksAllocated -= std::min(cachedBlocks, entry.smallBlocksAllocated);
  entry.freePieces = zone->freePieces;
  return entry;
}

inline KSZone* orDefault(KSZone* zone) { return zone ? zone : gDefaultZone; }

}  // namespace

// --- Interface ----------------------------------------------------------------------

void ksInitialize() {
  if (!gDefaultZone) DefaultZone();
  ksInitializeLibraryCallLock();
}

KSZone* DefaultZone() {
  for (ZoneList& list : gZoneLists) {
    KSMutexGuard guard(&list.mutex);
    list.head = list.tail = nullptr;
    list.made = list.released = 0;
  }
  gDefaultZone = createAndLink("DefaultZone", 0, 0, 0, false);
  if (!gCacheCookie) {
    uint64_t cookie = 0;
    if (getrandom(&cookie, sizeof cookie, GRND_NONBLOCK) != sizeof cookie)
      cookie = static_cast<uint64_t>(time(nullptr)) * 0x9E3779B97F4A7C15u;
    gCacheCookie = cookie | 1;
  }
  return gDefaultZone;
}

KSZone* ksDefaultZone() { return gDefaultZone; }

KSZone* ksZoneCreate(const char* name, uint32_t firstAreaSize, uint32_t extensionSize,
                     uint32_t largeBlockLimit) {
  pthread_once(&gFenceOnce, chooseFence);
  KSZone* zone = createAndLink(name, firstAreaSize, extensionSize, largeBlockLimit, true);
  // No other thread has the zone yet.
  zone->youngAllocations.store(kYoungAllocations, std::memory_order_relaxed);
  return zone;
}

void ksZoneRelease(KSZone* zone) {
  if (!zone) return;
  if (inZone(zone, [zone] { return --zone->refCount; }) > 0) return;
  {
    ZoneList& list = gZoneLists[zone->list];
    KSMutexGuard guard(&list.mutex);
    if (zone->prev)
      zone->prev->next = zone->next;
    else
      list.head = zone->next;
    if (zone->next)
      zone->next->prev = zone->prev;
    else
      list.tail = zone->prev;
    list.released++;
  }
  // Other threads' cached blocks go with the zone's memory; their caches
  // drop them untouched. A zone still young never had a cache attached.
  if (zone->youngAllocations.load(std::memory_order_relaxed) == 0) {
    KSMutexGuard guard(&gCacheListMutex);
    for (ZoneCache* cache = zone->caches; cache; cache = cache->next) cache->attached = false;
    zone->caches = nullptr;
  }
  forEachInList(zone->areasInUse, [](char* area) { keepOrReturnArea(area, loadWide(areaSizeField(area))); });
  forEachInList(zone->freeAreas, [](char* area) { keepOrReturnArea(area, loadWide(areaSizeField(area))); });
  forEachInList(zone->largeBlocks, [](char* area) { returnArea(area, largeAreaSize(area)); });
  size_t firstBytes = zone->firstAreaBytes;
  pthread_mutex_destroy(&zone->mutex);
  keepOrReturnArea(reinterpret_cast<char*>(zone), firstBytes);
}

void ksZoneFlushThreadCache(KSZone* zone) {
  zone = orDefault(zone);
  ThreadCaches* caches = tCaches;
  if (!caches) return;
  for (ZoneCache& cache : caches->slots) {
    if (cache.zone == zone && cache.serial == zone->serial) {
      KSMutexGuard guard(&gCacheListMutex);
      detachCache(&cache);
    }
  }
}

const char* ksZoneName(const KSZone* zone) { return zone ? zone->name : gDefaultZone->name; }

void* ksbtMalloc(KSZone* zone, size_t length) {
  zone = orDefault(zone);
  size_t blockSize = blockSizeFor(length);
  if (blockSize > zone->largeBlockLimit) return mallocLarge(zone, blockSize, length);
  size_t extent = smallExtent(blockSize);
  char* body;
  if (enterOwnerPath(zone)) {
    body = takeSmall(zone, extent);
    leaveOwnerPath(zone);
  } else {
    const bool young = zone->youngAllocations.load(std::memory_order_relaxed) != 0;
    body = extent <= kCacheMaxExtent && !young ? takeCached(zone, extent) : nullptr;
    if (!body) {
      ZoneLock guard(zone);
      if (uint32_t left = zone->youngAllocations.load(std::memory_order_relaxed))
        zone->youngAllocations.store(left - 1, std::memory_order_relaxed);
      body = takeSmall(zone, extent);
    }
  }
  unpoison(body, length);
  return body;
}

void ksbtFree(KSZone* zone, void* block) {
  if (!block) return;
  zone = orDefault(zone);
  char* body = static_cast<char*>(block);
  char* toReturn = nullptr;
  size_t returnSize = 0;
  auto freeInZone = [&] {
    uint32_t tag = loadWord(headTag(body));
    if (!(tag & kInUse)) ksBugCheck("ksbtFree: Memory is already free");
    if (tag == kLargeTag) {
      toReturn = body - kBodyOffset;
      returnSize = largeAreaSize(toReturn);
      listRemove(zone->largeBlocks, toReturn);
      zone->largeFrees++;
      zone->largeBytes -= returnSize;
    } else {
      size_t extent = tag & ~kFlagBits;
      if (loadWord(tailTag(body, extent)) != tag) ksBugCheck("ksbtFree: Damaged upper tag");
      poison(body, extent - 8);
      toReturn = freeSmall(zone, body, extent);
      returnSize = toReturn ? loadWide(areaSizeField(toReturn)) : 0;
    }
  };
  if (enterOwnerPath(zone)) {
    freeInZone();
    leaveOwnerPath(zone);
  } else {
    uint32_t tag = loadWord(headTag(body));
    if (!(tag & kInUse)) ksBugCheck("ksbtFree: Memory is already free");
    size_t extent = tag & ~kFlagBits;
    if (extent <= kCacheMaxExtent && zone->youngAllocations.load(std::memory_order_relaxed) == 0) {
      if (loadWide(body + 8) == cacheMark(body)) ksBugCheck("ksbtFree: Memory is already free");
      if (loadWord(tailTag(body, extent)) != tag) ksBugCheck("ksbtFree: Damaged upper tag");
      if (putCached(zone, body, extent)) return;
    }
    ZoneLock guard(zone);
    freeInZone();
  }
  if (toReturn) returnArea(toReturn, returnSize);
}

void* ksZoneCalloc(KSZone* zone, size_t count, size_t size) {
  size_t length;
  if (__builtin_mul_overflow(count, size, &length)) length = SIZE_MAX;
  void* block = ksbtMalloc(zone, length);
  memset(block, 0, length);
  return block;
}

void* ksZoneRealloc(KSZone* zone, void* block, size_t length) {
  void* fresh = length > 0 ? ksbtMalloc(zone, length) : nullptr;
  if (block && fresh) {
    size_t copied = std::min(ksbtUsableSize(block), length);
    // The old block's slack behind the caller's bytes is poisoned.
    unpoison(block, copied);
    memcpy(fresh, block, copied);
  }
  ksbtFree(zone, block);
  return fresh;
}

char* ksZoneStrdup(KSZone* zone, const char* text) {
  if (!text) return nullptr;
  size_t size = strlen(text) + 1;
  char* copy = static_cast<char*>(ksbtMalloc(zone, size));
  memcpy(copy, text, size);
  return copy;
}

char* ksZoneStrndup(const char* text, size_t n) {
  if (!text) return nullptr;
  size_t length = strnlen(text, n);
  char* copy = static_cast<char*>(ksbtMalloc(nullptr, length + 1));
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

size_t ksbtBlockSize(size_t length) { return blockSizeFor(length); }

size_t ksbtUsableSize(const void* block) {
  char* body = const_cast<char*>(static_cast<const char*>(block));
  uint32_t tag = loadWord(headTag(body));
  if (tag == kLargeTag) return loadWide(areaSizeField(body - kBodyOffset)) - 8;
  return (tag & ~kFlagBits) - 8;
}

KSZoneStatistics* ksZoneStatistics() {
  for (ZoneList& list : gZoneLists) pthread_mutex_lock(&list.mutex);
  uint32_t made = 0, released = 0;
  std::vector<KSZone*> zones;
  for (ZoneList& list : gZoneLists) {
    made += list.made;
    released += list.released;
    for (KSZone* zone = list.head; zone; zone = zone->next) zones.push_back(zone);
  }
  std::sort(zones.begin(), zones.end(), [](const KSZone* a, const KSZone* b) { return a->serial < b->serial; });
  size_t room = size_t{made} - released + 1;
  auto* record = static_cast<KSZoneStatistics*>(ksZoneCalloc(
      nullptr, 1, offsetof(KSZoneStatistics, entries) + room * sizeof(KSZoneStatisticsEntry)));
  record->zonesMade = made;
  record->zonesReleased = released;
  for (KSZone* zone : zones) record->entries[record->entryCount++] = entryOf(zone);
  for (uint32_t i = kZoneLists; i-- > 0;) pthread_mutex_unlock(&gZoneLists[i].mutex);
  return record;
}

KSZoneStatisticsEntry ksZoneStatisticsOf(KSZone* zone) { return entryOf(orDefault(zone)); }

// --- Virtual memory -------------------------------------------------------------------

void* ksvmAllocate(size_t size, int) {
  chargeBalance(size);
  void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) ksBugCheck("ksvmAllocate: Allocate failed");
  return pages;
}

void ksvmDeallocate(void* address, size_t size) {
  creditBalance(size);
  if (munmap(address, size) != 0) ksBugCheck("ksvmDeallocate: Deallocate failed");
}

void ksvmSetLimit(uint64_t bytes) { gVMLimit.store(bytes); }

uint64_t ksvmBalance() { return gVMBalance.load(); }

size_t ksvmPageSize() {
  static const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return pageSize;
}
