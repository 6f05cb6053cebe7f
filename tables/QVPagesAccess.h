// The page access cache of table storage: a write-back cache of fixed-size
// pages over one file of the storage system, with 64-bit positions.
//
// The cache keeps no header of its own. Its durable state is the 40-byte
// record QVPagesAccessHeader, which the owner keeps inside its own file
// header: the owner hands the stored image to qvtpaOpen and stores the image
// that qvtpaCommit gives back (layout in
// docs/formats/table-page-cache-and-tree.md).
// Page 0 (bytes before the first page position) belongs to the owner's header.
//
// Pages. Callers get page pointers (the page's bytes) with a retain count;
// each get, new or retain is balanced by a release. A page is in exactly
// one state:
//   retained            retain count > 0; in the changed list when changed
//   idle, unchanged     retain count 0, in the zero list (oldest first)
//   idle, changed       retain count 0, in the changed list
// Every page record in memory is in the hash (bucket = low 32 bits of the
// position * 1023, mod a size from ksPrimeAtLeast). A page fetched at or
// past the file's end comes zero-filled and changed.
//
// Free pages are chained through their first 8 bytes (big-endian position
// of the next, all ones ending the list). The file never shrinks.
//
// Transactions. Changed pages stay in memory until qvtpaCommit writes them
// in ascending position order, or qvtpaRollback drops them (retained ones
// too: their pointers are dead afterwards). qvtpaAllowWriteBack lets the
// trim write idle changed pages early, until the next commit or rollback;
// the owner's storage transaction makes that safe, since a rollback of it
// discards those writes as well. The owner connects its file to a storage
// transaction before the first change (IOWrite refuses otherwise).
//
// Trim. The number of pages in memory is kept near
//   target = min(maximum, max(minimum, (page count * percent + 99) / 100))
// (pending settings; the maximum wins over the minimum), freeing idle
// unchanged pages oldest first and, while write-back is allowed, writing
// and freeing idle changed pages. A retained page is never freed: the trim
// passes over retained changed pages. Without write-back and with no idle
// unchanged page the cache grows beyond its target.
//
// Damage. Positions come from the owner's file (tree pages, the free
// list): a page asked for off the grid, one whose read fails, or a free-list
// link off the grid or past the page end marks the cache damaged; such a
// page comes zero-filled (a zero count, which the tree then refuses), so
// that a reader goes on. The owner's damage sink hears the first damage
// (else it is logged), and a damaged cache writes nothing at its commit.
//
// Fatal (ksBugCheck): a failed write, a release of a page that is not
// retained, broken list or hash links.
//
// Concurrency: none inside. The owner (a physical table) serialises every
// call on one cache under its table lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVIndexCache.h"

struct IOFile;

constexpr size_t kQVPagesAccessHeaderBytes = 40;
constexpr uint64_t kQVPagesNoPage = UINT64_MAX;  // end of the free list

struct QVPagesAccessHeader {
  uint64_t freeList;  // first free page, kQVPagesNoPage for none
  uint64_t pageEnd;   // where the next new page goes
  uint32_t pageSize;
  uint32_t cacheMinimum;
  uint32_t cachePercent;
  uint32_t cacheMaximum;
  uint32_t loadOnOpen;
  uint32_t reserved;  // kept as read
};

// The record as stored: big-endian, in field order.
void qvtpaStoreHeader(const QVPagesAccessHeader* header, uint8_t bytes[kQVPagesAccessHeaderBytes]);
// Null when the image is a record a cache could have written; otherwise
// what is wrong with it (a length other than 40, a page size below 64 or
// above 16 MB, a page end or free-list head off the page grid or inside
// page 0, a free-list head at or past the page end, a percent above 100).
const char* qvtpaLoadHeader(const uint8_t* bytes, size_t length, QVPagesAccessHeader* header);

// The file beneath a cache. qvtpaOpen uses the storage system's file
// calls; tests and benchmarks give a file of their own.
struct QVPagesFile {
  void* file;
  uint64_t (*size)(void* file);
  bool (*read)(void* file, uint64_t position, void* buffer, uint64_t length);
  bool (*write)(void* file, uint64_t position, const void* data, uint64_t length);
  bool (*setSize)(void* file, uint64_t size);
  bool (*hint)(void* file, uint64_t position, uint64_t length);
  int32_t (*number)(void* file);  // for log lines
};

// One page in memory; the page's bytes follow it (16-byte aligned).
struct QVPageRecord {
  uint64_t position;
  QVPageRecord* previous;  // in the zero list or the changed list
  QVPageRecord* next;
  QVPageRecord* hashPrevious;
  QVPageRecord* hashNext;
  int32_t retainCount;
  uint32_t changed;
};

// Told once, with what is wrong, when a cache meets damage.
typedef void (*QVPagesDamageSink)(void* owner, const char* what);

struct QVPagesAccess {
  int32_t retainCount;
  bool shrink;       // a smaller percent or maximum waits for the commit
  bool loadChanged;  // load on open changed: the commit preloads
  bool writeBack;
  uint32_t pendingLoadOnOpen;
  uint32_t pendingMinimum;
  uint32_t pendingPercent;
  uint32_t pendingMaximum;
  QVPagesAccessHeader committed;
  QVPagesFile file;
  uint64_t pageCount;
  QVPageRecord* zeroFirst;
  QVPageRecord* zeroLast;
  QVPageRecord* changedFirst;
  QVPageRecord* changedLast;
  uint64_t freeList;  // current, with uncommitted allocations
  uint64_t pageEnd;
  QVPageRecord** buckets;
  uint32_t hashSize;
  uint64_t pagesInHash;
  uint64_t lookups;
  uint64_t hits;
  bool damaged;
  QVPagesDamageSink damageSink;  // null: the damage is logged
  void* damageOwner;
  // The record of the last page trimmed, kept for the next page read: a
  // cache at its target trims one page for every page it reads.
  QVPageRecord* spare;
};

// The storage system's file calls over an open file.
QVPagesFile qvtpaStorageFile(IOFile* file);
// Null when the stored record is refused (qvtpaLoadHeader tells why).
QVPagesAccess* qvtpaOpen(const uint8_t* header, size_t length, IOFile* file);
QVPagesAccess* qvtpaOpenFile(const uint8_t* header, size_t length, const QVPagesFile& file);
void qvtpaRetain(QVPagesAccess* cache);
// The last release frees every page without writing any.
void qvtpaRelease(QVPagesAccess* cache);

void qvtpaSetDamageSink(QVPagesAccess* cache, QVPagesDamageSink sink, void* owner);
// Marks the cache damaged; the first damage goes to the sink.
void qvtpaMarkDamaged(QVPagesAccess* cache, const char* what);
// The page at a multiple of the page size, retained once more (a damaged
// position gives a zero-filled page, see above).
uint8_t* qvtpaGetPage(QVPagesAccess* cache, uint64_t position);
uint8_t* qvtpaRetainPage(QVPagesAccess* cache, uint8_t* page);  // null passes
void qvtpaReleasePage(QVPagesAccess* cache, uint8_t* page);      // null passes
// The previous changed flag.
bool qvtpaMakeDirty(QVPagesAccess* cache, uint8_t* page);
// A retained page for new use: the free list's head (old bytes, not marked
// changed), else the page at the page end.
uint8_t* qvtpaNewPage(QVPagesAccess* cache);
// Heads the free list with a retained page; the caller still releases it.
void qvtpaFreePage(QVPagesAccess* cache, uint8_t* page);
uint64_t qvtpaPagePosition(const uint8_t* page);
int32_t qvtpaPageRetainCount(const uint8_t* page);
uint32_t qvtpaPageSize(const QVPagesAccess* cache);
// Read-ahead for a range on the page grid, asked of the file only when
// fewer than two thirds of its pages are in memory.
void qvtpaHintPages(QVPagesAccess* cache, uint64_t position, uint32_t length);

// Pending until the commit; a percent above 100 is cut to 100 in values too.
void qvtpaSetCacheParameters(QVPagesAccess* cache, QVIndexCacheParameters* values);
void qvtpaGetCacheInfo(const QVPagesAccess* cache, QVIndexCacheInfo* info);
void qvtpaAllowWriteBack(QVPagesAccess* cache);
// Reads the file's first pages, up to the committed target, with 128 KB hints.
void qvtpaPreload(QVPagesAccess* cache);

// Writes every changed page in ascending position order; true when a page
// was written or a setting changed. header (may be null) receives the
// committed record's stored image.
bool qvtpaCommit(QVPagesAccess* cache, uint8_t* header);
void qvtpaRollback(QVPagesAccess* cache);
