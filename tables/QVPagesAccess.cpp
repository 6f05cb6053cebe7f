/*
 * Keeps fixed-size pages of a file in memory, found by file position through a hash table, and
 * hands them out as retained pointers to their bytes. A page that is neither retained nor changed
 * waits on the zero list until trimming drops it, while a changed page stays on the changed list
 * until a commit writes it, a rollback discards it, or trimming writes it back where that is
 * allowed. New pages come from a free list threaded through the pages themselves, or from the page
 * end. The working free list, page end and settings are kept apart from the committed header,
 * which a commit updates and a rollback restores from.
 */
#include "QVPagesAccess.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "IOFile.h"
#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSPrimes.h"
#include "KSVoidBTree.h"
#include "KSZone.h"
#include "QVDiskFull.h"

namespace {

constexpr size_t kRecordBytes = sizeof(QVPageRecord);
static_assert(kRecordBytes % 16 == 0, "page bytes must stay 16-byte aligned");

// Limits on the page size that a stored header may name; qvtpaLoadHeader refuses anything outside
// them.
constexpr uint32_t kSmallestPage = 64;
constexpr uint32_t kLargestPage = 16u << 20;
constexpr uint64_t kPreloadFirstHint = 262144;
constexpr uint64_t kPreloadStep = 131072;

// Works only for the pointer to a page's first byte, as the cache hands it out. A pointer into the
// middle of a page would yield a bogus record.
QVPageRecord* recordOf(const uint8_t* page) {
  return reinterpret_cast<QVPageRecord*>(const_cast<uint8_t*>(page) - kRecordBytes);
}
uint8_t* bytesOf(QVPageRecord* r) { return reinterpret_cast<uint8_t*>(r) + kRecordBytes; }

// ---- The storage system's file ------------------------------------------

IOFile* asFile(void* f) { return static_cast<IOFile*>(f); }
uint64_t storageSize(void* f) { return IOFileSize(asFile(f)); }
bool storageRead(void* f, uint64_t p, void* b, uint64_t n) { return IORead(asFile(f), p, b, n); }
bool storageWrite(void* f, uint64_t p, const void* b, uint64_t n) {
  return qvWrittenOrDiskFull(asFile(f), IOWrite(asFile(f), p, b, n));
}
bool storageSetSize(void* f, uint64_t n) { return qvWrittenOrDiskFull(asFile(f), IOSetFileSize(asFile(f), n)); }
bool storageHint(void* f, uint64_t p, uint64_t n) { return IOHintFile(asFile(f), p, n); }
int32_t storageNumber(void* f) { return IOFileNumber(asFile(f)); }

// ---- Hash ---------------------------------------------------------------

uint32_t bucketOf(const QVPagesAccess* c, uint64_t position) {
  // Only the low 32 bits of the position count, and the product may wrap, so distant pages can
  // share a bucket; lookUp compares the full position. With 7 buckets, position 4096 gives 4190208
  // % 7 = 1.
  return uint32_t(uint32_t(position) * 1023u) % c->hashSize;
}

QVPageRecord** newBuckets(uint32_t size) {
  auto** b = static_cast<QVPageRecord**>(ksZoneMalloc(nullptr, size_t(size) * sizeof(QVPageRecord*)));
  std::memset(b, 0, size_t(size) * sizeof(QVPageRecord*));
  return b;
}

// Does not look for a record with the same position. addPage comes here only after a failed
// lookup, which keeps positions unique.
void linkInBucket(QVPagesAccess* c, QVPageRecord* r) {
  QVPageRecord*& head = c->buckets[bucketOf(c, r->position)];
  r->hashPrevious = nullptr;
  r->hashNext = head;
  if (head) head->hashPrevious = r;
  head = r;
  c->pagesInHash++;
}

// The gap between the two limits keeps the table from being resized back and forth. With 101
// buckets, 203 pages ask for a prime of at least 406 and 33 pages for one of at least 33; from 34
// to 202 pages the size stays.
uint32_t wantedHashSize(const QVPagesAccess* c) {
  uint64_t n = c->pagesInHash;
  if (n > 2 * uint64_t(c->hashSize)) return ksPrimeAtLeast(uint32_t(n >= UINT32_MAX / 2 ? UINT32_MAX : 2 * n));
  if (3 * n < c->hashSize) return ksPrimeAtLeast(uint32_t(n));
  return c->hashSize;
}

void rehash(QVPagesAccess* c) {
  uint32_t size = wantedHashSize(c);
  if (size == c->hashSize) return;
  QVPageRecord** old = c->buckets;
  uint32_t oldSize = c->hashSize;
  c->buckets = newBuckets(size);
  c->hashSize = size;
  // linkInBucket counts each record again, so the count has to restart at zero. The records
  // themselves do not move, and page pointers stay valid.
  c->pagesInHash = 0;
  for (uint32_t b = 0; b < oldSize; ++b) {
    for (QVPageRecord* r = old[b]; r;) {
      // Read before relinking, which overwrites hashNext with the new bucket's chain.
      QVPageRecord* next = r->hashNext;
      linkInBucket(c, r);
      r = next;
    }
  }
  ksZoneFree(nullptr, old);
}

void insertInHash(QVPagesAccess* c, QVPageRecord* r) {
  linkInBucket(c, r);
  if (c->pagesInHash > 2 * uint64_t(c->hashSize)) rehash(c);
}

// The record must be in the table: one that is not the head of its bucket is taken to have a
// predecessor. The table may be rebuilt here, so a bucket reference taken earlier must not be used
// afterwards.
void removeFromHash(QVPagesAccess* c, QVPageRecord* r) {
  QVPageRecord*& head = c->buckets[bucketOf(c, r->position)];
  if (head == r) {
    if (r->hashPrevious) ksBugCheck("qvtpaRemoveFromHash: Non Null prev");
    head = r->hashNext;
  } else {
    r->hashPrevious->hashNext = r->hashNext;
  }
  if (r->hashNext) r->hashNext->hashPrevious = r->hashPrevious;
  r->hashPrevious = r->hashNext = nullptr;
  c->pagesInHash--;
  if (c->pagesInHash < 3 * uint64_t(c->hashSize)) rehash(c);
}

QVPageRecord* lookUp(const QVPagesAccess* c, uint64_t position) {
  for (QVPageRecord* r = c->buckets[bucketOf(c, position)]; r; r = r->hashNext)
    if (r->position == position) return r;
  return nullptr;
}

// ---- Lists --------------------------------------------------------------

void append(QVPageRecord*& first, QVPageRecord*& last, QVPageRecord* r, const char* fault) {
  if (last && last->next) ksBugCheck("%s", fault);
  r->previous = last;
  r->next = nullptr;
  if (last)
    last->next = r;
  else
    first = r;
  last = r;
}

// The record must be on the list whose ends are passed. Unlinking a record without neighbours sets
// both ends to null, which would lose every entry of the list if it were the wrong one.
void unlink(QVPageRecord*& first, QVPageRecord*& last, QVPageRecord* r) {
  if (r->previous)
    r->previous->next = r->next;
  else
    first = r->next;
  if (r->next)
    r->next->previous = r->previous;
  else
    last = r->previous;
  r->previous = r->next = nullptr;
}

// Pages join at the end and trim takes them from the front, so the page released longest ago goes
// first. Records here have a retain count of zero and are not changed.
void insertInZero(QVPagesAccess* c, QVPageRecord* r) {
  append(c->zeroFirst, c->zeroLast, r, "qvtpaInsertInZero: zeroLast->next not Null");
}
void insertInDirty(QVPagesAccess* c, QVPageRecord* r) {
  append(c->changedFirst, c->changedLast, r, "qvtpaInsertInDirty: zeroLast->next not Null");
}

// The caller has already taken the record off its zero or changed list; only the hash link is
// undone here.
void freeRecord(QVPagesAccess* c, QVPageRecord* r) {
  removeFromHash(c, r);
  ksZoneFree(nullptr, r);
}

// A trimmed page's record becomes the spare when there is none.
void trimRecord(QVPagesAccess* c, QVPageRecord* r) {
  if (c->spare) {
    freeRecord(c, r);
    return;
  }
  removeFromHash(c, r);
  c->spare = r;
}

QVPageRecord* newRecord(QVPagesAccess* c) {
  // The spare fits any later page, since the page size is fixed once the cache is open. It still
  // holds the old record and bytes, which addPage overwrites.
  if (QVPageRecord* r = c->spare) {
    c->spare = nullptr;
    return r;
  }
  return static_cast<QVPageRecord*>(ksZoneMalloc(nullptr, kRecordBytes + c->committed.pageSize));
}

// ---- Target and trim ----------------------------------------------------

uint64_t targetFor(uint64_t pageCount, uint32_t percent, uint32_t minimum, uint32_t maximum) {
  // Rounds up: 250 pages at 25 percent give (6250 + 99) / 100 = 63. The maximum is applied last
  // and so wins over a larger minimum.
  uint64_t target = (pageCount * percent + 99) / 100;  // wraps as stored counts may
  if (target < minimum) target = minimum;
  if (target > maximum) target = maximum;
  return target;
}

// One page of the file is left out: 40960 bytes in pages of 4096 count as 9. For a file shorter
// than one page the result wraps to the largest 64-bit value, which qvtpaOpenFile replaces with
// the cache maximum.
void countPages(QVPagesAccess* c) { c->pageCount = c->file.size(c->file.file) / c->committed.pageSize - 1; }

// The storage system writes at most at a file's end: a page past it (its
// neighbours below were written back or are written later in this pass)
// first extends the file.
void writePage(QVPagesAccess* c, QVPageRecord* r, const char* fault) {
  // With a file of 8192 bytes and a page at 16384, the file is first set to 16384 bytes, so that
  // the write then starts exactly at its end.
  if (r->position > c->file.size(c->file.file) && !c->file.setSize(c->file.file, r->position))
    ksBugCheck("%s", fault);
  if (!c->file.write(c->file.file, r->position, bytesOf(r), c->committed.pageSize)) ksBugCheck("%s", fault);
}

// Brings the number of cached pages down towards the target. Clean unretained pages go first
// because they cost no write; changed ones follow only while write-back is allowed. Retained pages
// are never dropped, since callers hold pointers into them, so the cache can stay above its
// target.
void trim(QVPagesAccess* c) {
  uint64_t target = targetFor(c->pageCount, c->pendingPercent, c->pendingMinimum, c->pendingMaximum);
  if (c->pagesInHash <= target) return;
  uint64_t excess = c->pagesInHash - target;
  // Retained changed pages are passed over, once per trim.
  QVPageRecord* changed = c->changedFirst;
  for (uint64_t round = 0; round < excess && c->pagesInHash > target; ++round) {
    if (QVPageRecord* r = c->zeroFirst) {
      unlink(c->zeroFirst, c->zeroLast, r);
      trimRecord(c, r);
      continue;
    }
    // Without write-back, changed pages must stay in memory until the commit, because a rollback
    // discards only their cached copies.
    if (!c->writeBack) return;
    while (changed && changed->retainCount > 0) changed = changed->next;
    if (!changed) return;
    QVPageRecord* r = changed;
    // Moves on before the record is unlinked and freed, as its next link is gone after that.
    changed = r->next;
    writePage(c, r, "Page write failed 1");
    unlink(c->changedFirst, c->changedLast, r);
    freeRecord(c, r);
  }
}

bool onGrid(const QVPagesAccess* c, uint64_t position) { return position % c->committed.pageSize == 0; }

// Inlined: a cache hit through qvtpaGetPage costs no call more than before
// the grid check.
[[gnu::always_inline]] inline uint8_t* fetchPage(QVPagesAccess* c, uint64_t position);
uint8_t* addPage(QVPagesAccess* c, uint64_t position);

}  // namespace

// ---- Stored record ------------------------------------------------------

void qvtpaStoreHeader(const QVPagesAccessHeader* h, uint8_t bytes[kQVPagesAccessHeaderBytes]) {
  // The record is 40 bytes, big-endian: two 64-bit positions, then six 32-bit values.
  // qvtpaLoadHeader reads the same offsets, so the two must change together.
  store_be64(bytes, h->freeList);
  store_be64(bytes + 8, h->pageEnd);
  store_be32(bytes + 16, h->pageSize);
  store_be32(bytes + 20, h->cacheMinimum);
  store_be32(bytes + 24, h->cachePercent);
  store_be32(bytes + 28, h->cacheMaximum);
  store_be32(bytes + 32, h->loadOnOpen);
  store_be32(bytes + 36, h->reserved);
}

// Returns null on success and a message otherwise. The result is built in a local and copied out
// at the end, so a refused record leaves the caller's header as it was.
const char* qvtpaLoadHeader(const uint8_t* bytes, size_t length, QVPagesAccessHeader* h) {
  if (length != kQVPagesAccessHeaderBytes) return "page cache record: bad length";
  QVPagesAccessHeader r;
  r.freeList = load_be64(bytes);
  r.pageEnd = load_be64(bytes + 8);
  r.pageSize = load_be32(bytes + 16);
  r.cacheMinimum = load_be32(bytes + 20);
  r.cachePercent = load_be32(bytes + 24);
  r.cacheMaximum = load_be32(bytes + 28);
  r.loadOnOpen = load_be32(bytes + 32);
  r.reserved = load_be32(bytes + 36);
  // Has to come before the checks below, which divide by the page size.
  if (r.pageSize < kSmallestPage || r.pageSize > kLargestPage) return "page cache record: bad page size";
  if (r.pageEnd % r.pageSize || r.pageEnd < r.pageSize) return "page cache record: bad page end";
  // A free page lies on the grid, past the first page and below the end. With pages of 4096 and an
  // end of 40960, that means 4096 up to 36864.
  if (r.freeList != kQVPagesNoPage &&
      (r.freeList % r.pageSize || r.freeList < r.pageSize || r.freeList >= r.pageEnd))
    return "page cache record: bad free list";
  if (r.cachePercent > 100) return "page cache record: bad cache percent";
  *h = r;
  return nullptr;
}

// ---- Life ---------------------------------------------------------------

QVPagesFile qvtpaStorageFile(IOFile* file) {
  return QVPagesFile{file, storageSize, storageRead, storageWrite, storageSetSize, storageHint, storageNumber};
}

QVPagesAccess* qvtpaOpen(const uint8_t* header, size_t length, IOFile* file) {
  return qvtpaOpenFile(header, length, qvtpaStorageFile(file));
}

// Returns null when the header is refused or does not match the file. The caller gets the cache
// retained once and ends that with qvtpaRelease.
QVPagesAccess* qvtpaOpenFile(const uint8_t* header, size_t length, const QVPagesFile& file) {
  QVPagesAccessHeader h;
  if (qvtpaLoadHeader(header, length, &h)) return nullptr;
  // The commit that moved the end wrote every page below it: an end past
  // the file is damage, and the first page made there would grow the file
  // with zeros up to it.
  const uint64_t size = file.size(file.file);
  // The file size is rounded up to whole pages, so a partial last page still counts. A file of
  // 10000 bytes with pages of 4096 allows an end of 12288 but not 16384.
  if (h.pageEnd > (size + h.pageSize - 1) / h.pageSize * h.pageSize) return nullptr;
  auto* c = static_cast<QVPagesAccess*>(ksZoneMalloc(nullptr, sizeof(QVPagesAccess)));
  // The zeroes are the starting state of everything not set below: empty lists, no spare, no
  // write-back, no damage.
  std::memset(static_cast<void*>(c), 0, sizeof(QVPagesAccess));
  c->retainCount = 1;
  c->committed = h;
  c->pendingLoadOnOpen = h.loadOnOpen;
  c->pendingMinimum = h.cacheMinimum;
  c->pendingPercent = h.cachePercent;
  c->pendingMaximum = h.cacheMaximum;
  c->file = file;
  countPages(c);
  c->freeList = h.freeList;
  c->pageEnd = h.pageEnd;
  // Aims at about one bucket for each page expected in memory. The count is capped while still
  // 64-bit, so the narrowing below cannot cut it.
  uint64_t wanted = c->pageCount >> 32 ? h.cacheMaximum : c->pageCount;
  if (wanted > h.cacheMaximum) wanted = h.cacheMaximum;
  c->hashSize = ksPrimeAtLeast(uint32_t(wanted));
  c->buckets = newBuckets(c->hashSize);
  // Must follow the bucket setup and the settings, since preloading already inserts, releases and
  // trims pages.
  if (h.loadOnOpen) qvtpaPreload(c);
  return c;
}

void qvtpaRetain(QVPagesAccess* c) { c->retainCount++; }

// The last release frees the records by walking the hash table, which holds all of them but the
// spare. Changed pages are not written, so commit first; page pointers still held become invalid.
void qvtpaRelease(QVPagesAccess* c) {
  if (--c->retainCount > 0) return;
  for (uint32_t b = 0; b < c->hashSize; ++b) {
    for (QVPageRecord* r = c->buckets[b]; r;) {
      QVPageRecord* next = r->hashNext;
      ksZoneFree(nullptr, r);
      r = next;
    }
  }
  ksZoneFree(nullptr, c->spare);
  ksZoneFree(nullptr, c->buckets);
  ksZoneFree(nullptr, c);
}

// ---- Pages --------------------------------------------------------------

void qvtpaSetDamageSink(QVPagesAccess* c, QVPagesDamageSink sink, void* owner) {
  c->damageSink = sink;
  c->damageOwner = owner;
}

// Only the first damage is reported. The mark survives a rollback, and while it stands qvtpaCommit
// refuses to write.
void qvtpaMarkDamaged(QVPagesAccess* c, const char* what) {
  if (c->damaged) return;
  c->damaged = true;
  if (c->damageSink)
    c->damageSink(c->damageOwner, what);
  else
    ksLogMessage("Page file %d is damaged: %s", int(c->file.number(c->file.file)), what);
}

namespace {

inline uint8_t* fetchPage(QVPagesAccess* c, uint64_t position) {
  c->lookups++;
  if (QVPageRecord* r = lookUp(c, position)) {
    c->hits++;
    // A clean unretained page is on the zero list and has to leave it, or trim could free it while
    // the caller uses it. A changed page stays on its own list.
    if (r->retainCount == 0 && !r->changed) unlink(c->zeroFirst, c->zeroLast, r);
    r->retainCount++;
    return bytesOf(r);
  }
  return addPage(c, position);
}

// A page not cached yet: read, zeroes past the end (changed), or zeroes
// for damage. Kept out of fetchPage so that a hit runs through a short path.
[[gnu::noinline]] uint8_t* addPage(QVPagesAccess* c, uint64_t position) {
  uint32_t size = c->committed.pageSize;
  QVPageRecord* r = newRecord(c);
  *r = QVPageRecord{position, nullptr, nullptr, nullptr, nullptr, 1, 0};
  insertInHash(c, r);
  if (position < c->file.size(c->file.file)) {
    if (!c->file.read(c->file.file, position, bytesOf(r), size)) {
      std::memset(bytesOf(r), 0, size);
      char what[64];
      snprintf(what, sizeof what, "the page at position %" PRIu64 " cannot be read", position);
      qvtpaMarkDamaged(c, what);
    }
  } else if (!onGrid(c, position)) {
    // Damage: zeroes, never written.
    std::memset(bytesOf(r), 0, size);
  } else {
    std::memset(bytesOf(r), 0, size);
    // Marked changed at once so that the commit writes the page, and the file grows to include it,
    // even if the owner never calls qvtpaMakeDirty.
    r->changed = 1;
    insertInDirty(c, r);
  }
  return bytesOf(r);
}

}  // namespace

// A page named by the owner's file: one off the grid is damage. A page past
// the end comes zero-filled, which no tree takes for one of its pages.
[[gnu::cold]] static void offTheGrid(QVPagesAccess* c, uint64_t position) {
  char what[96];
  snprintf(what, sizeof what, "page position %" PRIu64 " is off the grid of %" PRIu32, position,
           c->committed.pageSize);
  qvtpaMarkDamaged(c, what);
}

// The page comes back retained, and the caller owes one qvtpaReleasePage. A failed read shows as a
// zeroed page and the damage mark, not as a null pointer.
uint8_t* qvtpaGetPage(QVPagesAccess* c, uint64_t position) {
  if (!onGrid(c, position)) [[unlikely]]
    offTheGrid(c, position);
  return fetchPage(c, position);
}

// Adds a retain to a page that must still be in memory, normally because someone else holds it; no
// lookup is made. Null passes through.
uint8_t* qvtpaRetainPage(QVPagesAccess* c, uint8_t* page) {
  if (!page) return nullptr;
  QVPageRecord* r = recordOf(page);
  if (r->retainCount == 0 && !r->changed) unlink(c->zeroFirst, c->zeroLast, r);
  r->retainCount++;
  return page;
}

void qvtpaReleasePage(QVPagesAccess* c, uint8_t* page) {
  if (!page) return;
  QVPageRecord* r = recordOf(page);
  if (r->retainCount == 0) ksBugCheck("Zero retain count");
  // The last release of a clean page can free it in the trim right here, so the pointer must not
  // be used afterwards. A changed page just stays on the changed list.
  if (--r->retainCount == 0 && !r->changed) {
    insertInZero(c, r);
    trim(c);
  }
}

// Returns whether the page was already changed. Call it while the page is retained; otherwise a
// trim may already have freed the record.
bool qvtpaMakeDirty(QVPagesAccess* c, uint8_t* page) {
  QVPageRecord* r = recordOf(page);
  if (r->retainCount == 0) ksLogMessage("Non retained page made dirty");
  bool was = r->changed != 0;
  if (!was) {
    // Both lists use the same two links, so the record must leave the zero list before it joins
    // the changed one.
    if (r->retainCount == 0) unlink(c->zeroFirst, c->zeroLast, r);
    insertInDirty(c, r);
  }
  r->changed = 1;
  return was;
}

// Returns a retained page whose contents the caller must set and mark dirty. A reused page still
// has its old bytes, beginning with the free-list link, and may be unchanged; a page at the end is
// read from the file if the file already reaches that far.
uint8_t* qvtpaNewPage(QVPagesAccess* c) {
  uint32_t size = c->committed.pageSize;
  if (c->freeList == kQVPagesNoPage) {
    uint8_t* page = fetchPage(c, c->pageEnd);
    // Moves only the working end; the committed one follows at commit. With pages of 4096, an end
    // of 40960 hands out position 40960 and becomes 45056.
    c->pageEnd += size;
    c->pageCount = c->pageEnd / size;
    return page;
  }
  uint64_t head = c->freeList;
  uint8_t* page = qvtpaGetPage(c, head);
  // The first eight bytes of a free page hold the position of the next free one, as qvtpaFreePage
  // wrote them.
  uint64_t next = load_be64(page);
  // A free list read from the file is outside input: a link off the grid
  // or past the page end would hand out the owner's header or a stray page.
  // A damaged list ends here; the cache is damaged and writes nothing.
  if (next != kQVPagesNoPage && (!onGrid(c, next) || next < size || next >= c->pageEnd)) {
    char what[96];
    snprintf(what, sizeof what, "the free page list at %" PRIu64 " names %" PRIu64, head, next);
    qvtpaMarkDamaged(c, what);
    next = kQVPagesNoPage;
  }
  c->freeList = next;
  return page;
}

// Puts the page at the head of the free list by overwriting its first eight bytes. The caller's
// retain is not given up here, so the page still has to be released afterwards.
void qvtpaFreePage(QVPagesAccess* c, uint8_t* page) {
  store_be64(page, c->freeList);
  qvtpaMakeDirty(c, page);
  c->freeList = recordOf(page)->position;
}

uint64_t qvtpaPagePosition(const uint8_t* page) { return recordOf(page)->position; }
int32_t qvtpaPageRetainCount(const uint8_t* page) { return recordOf(page)->retainCount; }
uint32_t qvtpaPageSize(const QVPagesAccess* c) { return c->committed.pageSize; }

void qvtpaHintPages(QVPagesAccess* c, uint64_t position, uint32_t length) {
  uint32_t size = c->committed.pageSize;
  // Child positions come from pages: one off the grid is no hint (the
  // fetch of that page reports the damage).
  if (!onGrid(c, position)) return;
  if (length % size)
    ksBugCheck("qvtpaHintPages: Length %% pageSize != 0, %" PRIu32 " %% %" PRIu32, length, size);
  if (length == 0) return;
  uint64_t pages = length / size, held = 0;
  // Checks the hash directly rather than fetching, so that nothing is read, retained or counted as
  // a lookup.
  for (uint64_t i = 0; i < pages; ++i)
    if (lookUp(c, position + i * size)) held++;
  // Hints only when less than two thirds of the range is in memory. Of 6 pages, 3 held give 9 < 12
  // and a hint; 4 held give 12 < 12 and none.
  if (3 * held < 2 * pages) c->file.hint(c->file.file, position, length);
}

// ---- Settings -----------------------------------------------------------

void qvtpaSetCacheParameters(QVPagesAccess* c, QVIndexCacheParameters* v) {
  // Changes go to the pending values: trim follows those at once, while the header takes them at
  // the next commit and a rollback discards them. Zero for the minimum, percent or maximum means
  // no change.
  const QVPagesAccessHeader& h = c->committed;
  if (v->loadOnOpen != h.loadOnOpen) {
    c->loadChanged = true;
    c->pendingLoadOnOpen = v->loadOnOpen;
  }
  if (v->cacheMinimum && v->cacheMinimum != h.cacheMinimum) c->pendingMinimum = v->cacheMinimum;
  // Clamps in the caller's own struct, so a percent of 150 reads as 100 there afterwards.
  if (v->cachePercent > 100) v->cachePercent = 100;
  if (v->cachePercent && v->cachePercent != h.cachePercent) {
    c->pendingPercent = v->cachePercent;
    c->shrink = v->cachePercent < h.cachePercent;
  }
  if (v->cacheMaximum && v->cacheMaximum != h.cacheMaximum) {
    c->pendingMaximum = v->cacheMaximum;
    c->shrink = v->cacheMaximum < h.cacheMaximum;
  }
}

// Reports the committed settings, not pending ones. The counters are kept in 64 bits and only
// their low 32 bits are reported.
void qvtpaGetCacheInfo(const QVPagesAccess* c, QVIndexCacheInfo* info) {
  const QVPagesAccessHeader& h = c->committed;
  info->loadOnOpen = h.loadOnOpen;
  info->cacheMaximum = h.cacheMaximum;
  info->cachePercent = h.cachePercent;
  info->cacheMinimum = h.cacheMinimum;
  info->pageSize = h.pageSize;
  info->pageCount = uint32_t(c->pageCount);
  info->pageEnd = uint32_t(c->pageEnd);
  info->pagesInMemory = uint32_t(c->pagesInHash);
  // A computed figure, not a measured one: 100 pages of 4096 bytes with 101 buckets give 100 *
  // 4128 + 404 = 413204.
  info->bytesHeld = uint32_t(c->pagesInHash * (uint64_t(h.pageSize) + 32) + 4 * uint64_t(c->hashSize));
  info->lookups = uint32_t(c->lookups);
  info->hits = uint32_t(c->hits);
}

// Lasts until the next commit or rollback, both of which clear it.
void qvtpaAllowWriteBack(QVPagesAccess* c) { c->writeBack = true; }

void qvtpaPreload(QVPagesAccess* c) {
  const QVPagesAccessHeader& h = c->committed;
  uint64_t target = targetFor(c->pageCount, h.cachePercent, h.cacheMinimum, h.cacheMaximum);
  uint64_t fileSize = c->file.size(c->file.file);
  c->file.hint(c->file.file, 0, kPreloadFirstHint);
  uint64_t hinted = kPreloadFirstHint, threshold = kPreloadStep, read = 0;
  for (uint64_t position = 0; read < target && position < fileSize; position += h.pageSize, ++read) {
    // Keeps the hints ahead of the reads: once the position passes 131072, the range from 262144
    // to 393216 is hinted, and each further step hints the next one.
    if (position > threshold) {
      c->file.hint(c->file.file, hinted, kPreloadStep);
      hinted += kPreloadStep;
      threshold += kPreloadStep;
    }
    // Fetching and releasing at once leaves a clean page on the zero list, in memory but free to
    // be trimmed.
    qvtpaReleasePage(c, fetchPage(c, position));
  }
}

// ---- Commit and rollback ------------------------------------------------

namespace {

int32_t comparePositions(void*, const void* a, const void* b) {
  // Compared rather than subtracted, because a 64-bit difference would not fit the 32-bit result.
  uint64_t x = static_cast<const QVPageRecord*>(a)->position, y = static_cast<const QVPageRecord*>(b)->position;
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

// Returns true when changed pages were written or a setting changed. Unless the cache is damaged,
// a given header buffer is filled in either case.
bool qvtpaCommit(QVPagesAccess* c, uint8_t* header) {
  // Pages read from a damaged file are not written back (the owner refuses
  // the commit before this; kept as a second guard).
  if (c->damaged) return false;
  bool result = false;
  QVPagesAccessHeader& h = c->committed;
  if (c->changedFirst) {
    // The sorted tree is separate from the changed list, so each record can be unlinked from that
    // list during the walk.
    KSVoidBTree* order = ksvbCreate(nullptr, comparePositions);
    for (QVPageRecord* r = c->changedFirst; r; r = r->next) ksvbInsert(order, r, r);
    // Ascending order lets the storage system lay the pages out in one
    // pass; the commit is made durable by the owner's storage transaction.
    for (int more = ksvbFirst(order); more; more = ksvbNext(order)) {
      auto* r = static_cast<QVPageRecord*>(ksvbCurrent(order));
      writePage(c, r, "qvtpaCommit: Page write failed");
      unlink(c->changedFirst, c->changedLast, r);
      r->changed = 0;
      // A page still retained becomes clean but joins no list; its last release puts it on the
      // zero list.
      if (r->retainCount > 0) {
        ksLogMessage("qvtpaCommit: Retaincount not zero, but %d. %d %" PRIu64 " 0x%016" PRIxPTR, r->retainCount,
                     c->file.number(c->file.file), r->position, uintptr_t(r));
      } else {
        insertInZero(c, r);
      }
    }
    ksvbRelease(order);
    // The pages just written are clean now, so those nobody retains can be dropped without another
    // write.
    trim(c);
    // From here on a rollback returns to this free list and page end.
    h.freeList = c->freeList;
    h.pageEnd = c->pageEnd;
    countPages(c);
    if (c->loadChanged) qvtpaPreload(c);
    if (c->shrink) trim(c);
    c->loadChanged = c->shrink = false;
    result = true;
  }
  // Takes over a pending setting and notes the difference, so that a commit with no changed pages
  // still returns true when a setting changed.
  auto settle = [&result](uint32_t& stored, uint32_t pending) {
    if (stored != pending) {
      stored = pending;
      result = true;
    }
  };
  settle(h.loadOnOpen, c->pendingLoadOnOpen);
  settle(h.cacheMinimum, c->pendingMinimum);
  settle(h.cachePercent, c->pendingPercent);
  settle(h.cacheMaximum, c->pendingMaximum);
  c->writeBack = false;
  if (header) qvtpaStoreHeader(&h, header);
  return result;
}

// Discards changed pages even if they are still retained, so no pointer to one may be used or
// released afterwards. Clean pages stay cached.
void qvtpaRollback(QVPagesAccess* c) {
  while (QVPageRecord* r = c->changedFirst) {
    unlink(c->changedFirst, c->changedLast, r);
    freeRecord(c, r);
  }
  const QVPagesAccessHeader& h = c->committed;
  c->pendingMinimum = h.cacheMinimum;
  c->pendingPercent = h.cachePercent;
  c->pendingMaximum = h.cacheMaximum;
  c->pendingLoadOnOpen = h.loadOnOpen;
  c->shrink = c->loadChanged = c->writeBack = false;
  // qvtpaNewPage may have raised the count for pages that are gone now, so it is taken from the
  // file again.
  countPages(c);
  c->freeList = h.freeList;
  c->pageEnd = h.pageEnd;
}
