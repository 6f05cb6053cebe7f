// A cache of the fixed-size pages of one file.
//
// The file is reached only through five callbacks of the owner (read, write,
// read-ahead hint, size, set size), so the cache serves any storage beneath
// it. Pages are handed out by byte position with a retain count; the owner
// marks the ones it changed dirty. Dirty pages reach the file in ascending
// position order when the owner flushes, or are dropped when it discards.
// The cache also keeps a list of free pages inside the file (linked through
// the first big-endian 32-bit word of each free page, -1 ending the list) and
// the position where the next page is appended.
//
// Write-back mode: while it is closed (the usual state), dirty pages never
// leave the cache before the flush, so the file holds only flushed contents
// and a discard returns to them. kspaAllowWriteBack opens it until the next
// flush or discard; eviction may then write dirty pages early, and once it
// has, the cache refuses a discard until the next flush (the file no longer
// holds the flushed state).
//
// A flush is not atomic by itself: it writes the dirty pages in place, one
// by one, and the owner stores the settings record after it. A crash in
// between leaves pages of two states in the file. The owner's file must give
// the atomicity, for example a storage file committed copy-on-write, where
// the flush's writes become visible only with the owner's commit.
//
// Eviction keeps the number of cached pages near a target of
//   min(maximum, max(minimum, (page count * percent + 99) / 100))
// and takes the least recently released unretained pages first. Getting a
// page never evicts; releasing one may. A dirty page released while
// write-back is closed stays in the front part of the list; the flush that
// cleans it makes it reusable and trims the cache to its target.
//
// Ownership: the cache owns its page records (default zone); callers hold
// only page data pointers, each get or retain balanced by a release. A page
// pointer stays valid while it is retained.
//
// Concurrency: none inside. The owner serialises every call on one cache,
// kspaGetPage and the page operations included.
#pragma once

#include <cstddef>
#include <cstdint>

struct KSPageIndex;

constexpr uint32_t kKSPageAccessNoPage = 0xFFFFFFFFu;  // free-list end

// The settings record the owner passes at creation and gets back from every
// flush; it stores the record with its own durable state (see
// kspaStoreParameters for the byte image).
struct KSPageAccessParameters {
  uint32_t pageSize;       // bytes
  uint32_t loadOnOpen;     // non-zero: preload when made and when the setting changes
  uint32_t cacheMinimum;   // pages
  uint32_t cachePercent;   // of the file's page count, 0 to 100
  uint32_t cacheMaximum;   // pages
  uint32_t freeListHead;   // position of the first free page, kKSPageAccessNoPage for none
  uint32_t endPosition;    // where the next page is appended
};

constexpr size_t kKSPageAccessParametersBytes = 28;

// Callbacks; every one gets the owner's context first. Positions and lengths
// are 64-bit values whose high word is 0.
typedef int (*KSPageAccessReadFn)(void* context, uint64_t position, void* buffer, uint64_t length);
typedef int (*KSPageAccessWriteFn)(void* context, uint64_t position, const void* data, uint64_t length);
typedef void (*KSPageAccessHintFn)(void* context, uint64_t position, uint64_t length);
typedef uint64_t (*KSPageAccessSizeFn)(void* context);
typedef void (*KSPageAccessSetSizeFn)(void* context, uint64_t size);

// Header of one cached page; its data follows directly, at
// kKSPageAccessPageHeader bytes (16-byte aligned). The page's state (retain
// count, dirty flag, neighbours in the page list) is kept in its entry in
// the cache's index, not here: a hit, its release and a move in the list
// then touch a few dense entries and no page header (the release finds the
// entry of a page just got without reading the header), where with
// thousands of pages at random addresses each header is a cache and TLB
// miss of its own.
struct KSPageAccessPage {
  KSPageIndex* index;  // the cache's index, which holds the entry
  uint32_t position;
  uint32_t entry;
};

constexpr size_t kKSPageAccessPageHeader = 16;

struct KSPageAccess {
  int32_t retainCount;
  uint32_t changed;        // settings changed since the last flush or discard
  uint32_t preloadRequest;
  uint32_t trimRequest;
  uint32_t newLoadOnOpen;  // committed at the next flush
  uint32_t writeBack;
  uint32_t cacheMinimum;   // active values, committed at the next flush
  uint32_t cachePercent;
  uint32_t cacheMaximum;
  KSPageAccessParameters committed;
  void* context;
  KSPageAccessReadFn read;
  KSPageAccessWriteFn write;
  KSPageAccessHintFn hint;  // NULL: no read-ahead hints
  KSPageAccessSizeFn size;
  KSPageAccessSetSizeFn setSize;
  uint32_t pageCount;      // file size / page size
  uint32_t freeListHead;   // working values, committed at the next flush
  uint32_t endPosition;
  // The page list: the front part from first up to zero holds retained pages
  // (and, while write-back is closed, dirty ones); from zero to last lie the
  // reusable pages, the most recently released first. Eviction takes last.
  // A reusable page got again stays in place (a hit moves nothing) and goes
  // to the front part when eviction meets it at the tail still retained.
  KSPageAccessPage* first;
  KSPageAccessPage* zero;
  KSPageAccessPage* last;
  KSPageIndex* pages;      // cached pages by position (a hash table) and their entries
  uint32_t pagesCreated;
  uint32_t pagesEvicted;
  uint32_t accesses;
  uint32_t hits;
  uint32_t pagesWritten;
  uint32_t pagesRead;
  uint32_t wroteBack;  // eviction wrote a dirty page since the last flush
};

KSPageAccess* kspaCreate(const KSPageAccessParameters* settings, void* context, KSPageAccessReadFn read,
                         KSPageAccessWriteFn write, KSPageAccessHintFn hint, KSPageAccessSizeFn size,
                         KSPageAccessSetSizeFn setSize);
// Settings {pageSize, 0, 20000, 20, 20000, none, 0}, write-back open and the
// changed mark set.
KSPageAccess* kspaCreateWithDefaults(uint32_t pageSize, void* context, KSPageAccessReadFn read,
                                     KSPageAccessWriteFn write, KSPageAccessHintFn hint,
                                     KSPageAccessSizeFn size, KSPageAccessSetSizeFn setSize);
void kspaRetain(KSPageAccess* access);
// The last release frees every cached page without writing it.
void kspaRelease(KSPageAccess* access);

// The page at a multiple of the page size, retained once more. A page at or
// past the file's end comes zero-filled and dirty, without a read.
uint8_t* kspaGetPage(KSPageAccess* access, uint32_t position);
void kspaReleasePage(KSPageAccess* access, uint8_t* data);  // NULL is ignored
uint8_t* kspaRetainPage(KSPageAccess* access, uint8_t* data);
// Called after changing a page's bytes, before releasing it.
void kspaPageDirty(KSPageAccess* access, uint8_t* data);
uint32_t kspaPagePosition(const uint8_t* data);
// The page after one in the page list (from first to last), NULL after last.
KSPageAccessPage* kspaNextPage(const KSPageAccess* access, const KSPageAccessPage* page);
int32_t kspaPageRetainCount(const uint8_t* data);

// A retained page for new use: the head of the free list (old contents; the
// caller overwrites it and marks it dirty), else the page at the end position.
uint8_t* kspaNewPage(KSPageAccess* access);
// Chains a retained page into the free list and marks it dirty; the caller
// still releases it.
void kspaFreePage(KSPageAccess* access, uint8_t* data);
void kspaHintPages(KSPageAccess* access, uint32_t position, uint32_t length);

// Writes every dirty page in position order and commits the free list, end
// position and settings; fills settings when given. 1 when a page was
// written or a committed value changed.
int kspaFlush(KSPageAccess* access, KSPageAccessParameters* settings);
// Drops every dirty page unwritten and returns to the state of the last
// flush; 1 when done. No dirty page may be retained. 0, changing nothing,
// when write-back wrote dirty pages into the file since the last flush: that
// state is gone, and the owner can only flush forward or give the file up.
[[nodiscard]] int kspaDiscard(KSPageAccess* access);
void kspaAllowWriteBack(KSPageAccess* access);
// values: load on open, maximum, percent, minimum; 0 leaves a value as it is.
// A maximum below the minimum is exchanged with it and a percent above 100
// cut, in values too.
void kspaSetParameters(KSPageAccess* access, uint32_t values[4]);
uint32_t kspaPageSize(const KSPageAccess* access);
uint32_t kspaPageCount(const KSPageAccess* access);
// info: load on open, maximum, percent, minimum (committed), page size, page
// count, end position, cached pages, bytes in use, accesses, hits.
void kspaGetInfo(const KSPageAccess* access, uint32_t info[11]);
void kspaDump(const KSPageAccess* access);  // standard output

// The settings record as stored: seven big-endian 32-bit words in field
// order. Loading refuses a record of another length or one whose values no
// cache could have written (page size below 4, percent above 100, positions
// off the page grid, a free-list head at or past the end position).
void kspaStoreParameters(const KSPageAccessParameters* settings, uint8_t bytes[kKSPageAccessParametersBytes]);
int kspaLoadParameters(const uint8_t* bytes, size_t length, KSPageAccessParameters* settings);
