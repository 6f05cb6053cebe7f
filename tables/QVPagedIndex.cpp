// The paged index set: file header and definitions, the page cache, and the
// operations on the set as a whole. Trees are QVPagedIndexTree.cpp.
#include "QVPagedIndex.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSIntBTree.h"
#include "QVDiskFull.h"
#include "QVPagedKeyCache.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTRowLayout.h"

namespace {

QVPhysicalRow* fetchFromTable(void*, QVPhysicalTable* table, uint32_t index, int reload) {
  return qvptFetchRow(table, index, reload, 0, nullptr);
}

const QVPagedIndexRowAccess tableRows = {fetchFromTable, qvptColumnValue, qvptReleasePhysicalRow};
// Shared by the whole process, but newSet copies it into each set, so a change reaches only sets
// made afterwards.
const QVPagedIndexRowAccess* rowAccess = &tableRows;

// Callers know sets and members by their general types. These casts change the type and not the
// address, so they hold only for sets and members made here.
QVPagedIndexSet* asSet(QVTableIndex* s) { return reinterpret_cast<QVPagedIndexSet*>(s); }
QVPagedIndexMember* asMember(QVIndexMember* m) { return reinterpret_cast<QVPagedIndexMember*>(m); }
QVIndexMember* asIndexMember(QVPagedIndexMember* m) { return reinterpret_cast<QVIndexMember*>(m); }

// The page number, which keys both the ordered page tree and the hash. The two must agree on it,
// as each page is entered in both.
int32_t pageKey(const void* element) {
  return int32_t(static_cast<const QVIndexPage*>(element)->position >> kQVIndexPageShift);
}

// Four fixed words (id, column count, depth, root), then a column number and a distinct count for
// each column: 10 words for 3 columns.
uint32_t definitionWords(uint32_t columnCount) { return 2 * columnCount + 4; }

// ---- Page list ------------------------------------------------------------

void unlinkPage(QVPagedIndexSet* s, QVIndexPage* p) {
  // The boundary is the first page that may be evicted. When that page leaves, its successor takes
  // over, or null if none is left.
  if (s->boundary == p) s->boundary = p->next;
  if (p->previous) p->previous->next = p->next;
  else s->head = p->next;
  if (p->next) p->next->previous = p->previous;
  else s->tail = p->previous;
  p->next = p->previous = nullptr;
}

// For held or changed pages, which belong ahead of the boundary; the boundary itself therefore
// does not move.
void pushHead(QVPagedIndexSet* s, QVIndexPage* p) {
  p->previous = nullptr;
  p->next = s->head;
  if (s->head) s->head->previous = p;
  else s->tail = p;
  s->head = p;
}

// Keeps the list in two runs: held or changed pages from the head, then clean, unheld ones from
// the boundary to the tail. A page entering the second run goes to its front, so the tail is the
// one that has waited longest and is evicted first. The page must not be in the list already.
void placePage(QVPagedIndexSet* s, QVIndexPage* p) {
  if (p->retainCount > 0 || p->changed) {
    pushHead(s, p);
  } else if (QVIndexPage* b = s->boundary) {
    p->next = b;
    p->previous = b->previous;
    if (b->previous) b->previous->next = p;
    else s->head = p;
    b->previous = p;
    s->boundary = p;
  } else {
    // No page can be evicted yet, so the whole list is the first run; this page goes behind it and
    // starts the second.
    p->next = nullptr;
    p->previous = s->tail;
    if (s->tail) s->tail->next = p;
    else s->head = p;
    s->tail = p;
    s->boundary = p;
  }
}

}  // namespace

// The text is cut at 160 bytes with its terminator, then passed on with the file number, so the
// mark lands on the table and not only on this set.
void qvciMarkDamaged(QVPagedIndexSet* s, const char* format, ...) {
  char what[160];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(what, sizeof what, format, arguments);
  va_end(arguments);
  qvptMarkDamaged(s->table, "index file %d: %s", int(IOFileNumber(s->file)), what);
}

namespace {

// ---- Page hash ------------------------------------------------------------

QVIndexPage*& bucketOf(QVPagedIndexSet* s, int32_t number) {
  // The bucket count is a power of two, so the mask keeps low bits. The multiplier is odd, so a
  // run of consecutive page numbers no longer than the bucket count falls into distinct buckets.
  // The result is a reference, which lets callers push onto the chain's head.
  return s->buckets[(uint32_t(number) * 2654435761u) & s->bucketMask];
}

QVIndexPage* hashFind(QVPagedIndexSet* s, int32_t number) {
  // There are no buckets before the first page is made, nor after hashFree.
  if (!s->buckets) return nullptr;
  for (QVIndexPage* p = bucketOf(s, number); p; p = p->hashNext)
    if (pageKey(p) == number) return p;
  return nullptr;
}

// At most a page a bucket: past that, twice as many buckets as pages.
void hashGrow(QVPagedIndexSet* s, uint32_t pages) {
  // The first page makes 64 buckets. The 65th page no longer fits one to a bucket, asks for at
  // least 130 and gets 256.
  if (s->buckets && (pages <= s->bucketMask + 1 || s->bucketMask + 1 >= (1u << 30))) return;
  uint32_t size = 64;
  while (size < pages * 2 && size < (1u << 30)) size *= 2;
  QVIndexPage** old = s->buckets;
  const uint32_t oldSize = old ? s->bucketMask + 1 : 0;
  s->buckets = static_cast<QVIndexPage**>(calloc(size, sizeof(QVIndexPage*)));
  if (!s->buckets) ksBugCheck("qvciGetPage: out of memory");
  // The new mask must stand before the loop calls bucketOf, while oldSize still remembers how far
  // the old array reaches.
  s->bucketMask = size - 1;
  for (uint32_t b = 0; b < oldSize; ++b)
    for (QVIndexPage* p = old[b]; p;) {
      // Read before the page is pushed onto its new chain, which overwrites the link.
      QVIndexPage* next = p->hashNext;
      QVIndexPage*& head = bucketOf(s, pageKey(p));
      p->hashNext = head;
      head = p;
      p = next;
    }
  free(old);
}

void hashRemove(QVPagedIndexSet* s, QVIndexPage* p) {
  // Follows the address of each link and not the page, so the head of a chain and its middle are
  // unlinked alike. It reads the page's position, so the page must not be freed before.
  for (QVIndexPage** at = &bucketOf(s, pageKey(p)); *at; at = &(*at)->hashNext)
    if (*at == p) {
      *at = p->hashNext;
      return;
    }
  // Pages enter the tree and the hash together, so a missing one means the two have parted, which
  // is fatal.
  ksBugCheck("Page is not in the page cache");
}

void hashFree(QVPagedIndexSet* s) {
  free(s->buckets);
  s->buckets = nullptr;
  s->bucketMask = 0;
}

// Makes a zeroed page, held once for the caller and entered in the tree and the hash but not in
// the list: the caller must still call placePage. Both callers look the number up first, because a
// second page of the same number is fatal.
QVIndexPage* makePage(QVPagedIndexSet* s, uint64_t position) {
  auto* p = static_cast<QVIndexPage*>(calloc(1, sizeof(QVIndexPage)));
  if (!p) ksBugCheck("qvciGetPage: out of memory");
  p->retainCount = 1;
  p->position = position;
  if (!ksibInsert(s->pages, p)) ksBugCheck("Could not insert into index page cache");
  // Growing replaces the bucket array, so it has to come before the reference into that array is
  // taken.
  hashGrow(s, uint32_t(ksibCount(s->pages)));
  QVIndexPage*& head = bucketOf(s, pageKey(p));
  p->hashNext = head;
  head = p;
  return p;
}

// Frees held and changed pages along with the rest and writes nothing, so no page pointer may be
// used afterwards. It works from the list, which is why a new page must be placed before this can
// run.
void freeCachedPages(QVPagedIndexSet* s) {
  if (!s->pages) return;
  for (QVIndexPage* p = s->head; p;) {
    QVIndexPage* next = p->next;
    free(p);
    p = next;
  }
  ksibRelease(s->pages);
  s->pages = nullptr;
  hashFree(s);
  s->head = s->boundary = s->tail = nullptr;
}

// ---- Members --------------------------------------------------------------

QVPagedIndexMember* newMember(QVPagedIndexSet* s, int32_t id, uint32_t n, const uint32_t* columns) {
  // One block holds the record, n key items and three arrays of n words: columns, distinct counts
  // and the new-prefix marks. For 2 columns that is 2 key items and 6 words. A single free
  // releases it all, so none of these pointers may be freed or resized alone.
  size_t bytes = sizeof(QVPagedIndexMember) + size_t(n) * (sizeof(QVIndexKeyItem) + 3 * sizeof(uint32_t));
  auto* m = static_cast<QVPagedIndexMember*>(calloc(1, bytes));
  if (!m) ksBugCheck("qvciAddIndex: out of memory");
  auto* after = reinterpret_cast<uint8_t*>(m + 1);
  m->searchKey = reinterpret_cast<QVIndexKeyItem*>(after);
  m->columns = reinterpret_cast<uint32_t*>(after + n * sizeof(QVIndexKeyItem));
  m->distinct = m->columns + n;
  m->newPrefix = reinterpret_cast<int32_t*>(m->distinct + n);
  m->operations = s->operations;
  m->set = s;
  // A set without a table gets no compare function, so its members cannot order keys by the
  // table's rules.
  m->compare = s->table ? qvptCompareFunction(s->table) : nullptr;
  m->id = id;
  m->columnCount = n;
  if (n) memcpy(m->columns, columns, n * sizeof(uint32_t));
  m->searchRow = kQVIndexNoRow;
  // New members join at the end, so encodeHeader writes definitions in the order they were read or
  // added.
  m->previous = s->last;
  if (s->last) s->last->next = m;
  else s->first = m;
  s->last = m;
  return m;
}

// Also frees the member and its key cache. The pages of its tree stay allocated in the file, so
// qvciDropIndex frees those beforehand.
void unlinkMember(QVPagedIndexSet* s, QVPagedIndexMember* m) {
  if (m->previous) m->previous->next = m->next;
  else s->first = m->next;
  if (m->next) m->next->previous = m->previous;
  else s->last = m->previous;
  qvkcFree(m->keys);
  free(m);
}

void freeMembers(QVPagedIndexSet* s) {
  while (s->first) unlinkMember(s, s->first);
}

// Words the definitions would take in the header now; qvciAddIndex measures a new one against what
// remains.
uint32_t usedDefinitionWords(const QVPagedIndexSet* s) {
  uint32_t words = 0;
  for (QVPagedIndexMember* m = s->first; m; m = m->next) words += definitionWords(m->columnCount);
  return words;
}

// ---- Header ---------------------------------------------------------------

void encodeHeader(const QVPagedIndexSet* s, uint8_t h[kQVIndexHeaderBytes]) {
  // The filler goes in first and the definitions over it. Words past the last definition then hold
  // the filler, not remains of the caller's uncleared buffer.
  for (uint32_t w = 9; w < kQVIndexHeaderBytes / 4; ++w) store_be32(h + 4 * w, kQVIndexNewPageWord);
  store_be32(h + kQVIndexHeaderMagic, kQVPagedIndexMagic);
  store_be32(h + kQVIndexHeaderTable, uint32_t(qvptFileNumber(s->table)));
  store_be32(h + kQVIndexHeaderPageCount, s->pageCount);
  store_be32(h + kQVIndexHeaderMaximum, s->cacheMaximum);
  // The preload mark shares the percentage's word and is added to it. decodeHeader takes the two
  // apart by comparison and remainder, so the percentage must stay below the flag.
  store_be32(h + kQVIndexHeaderLimit, s->cacheLimit + (s->preload ? kQVIndexPreloadFlag : 0));
  store_be32(h + kQVIndexHeaderMinimum, s->cacheMinimum);
  store_be64(h + kQVIndexHeaderFreePage, s->freePage);
  uint32_t k = 0;
  uint8_t* d = h + kQVIndexHeaderDefinitions;
  for (QVPagedIndexMember* m = s->first; m; m = m->next, ++k) {
    // This order of words is the one decodeHeader reads and definitionWords counts; the three have
    // to change together.
    store_be32(d, uint32_t(m->id));
    store_be32(d + 4, m->columnCount);
    store_be32(d + 8, m->depth);
    store_be32(d + 12, uint32_t(m->root));
    d += 16;
    for (uint32_t i = 0; i < m->columnCount; ++i, d += 4) store_be32(d, m->columns[i]);
    for (uint32_t i = 0; i < m->columnCount; ++i, d += 4) store_be32(d, m->distinct[i]);
  }
  store_be32(h + kQVIndexHeaderDefinitionCount, k);
}

bool aligned(uint64_t position) { return (position & (kQVIndexPageBytes - 1)) == 0; }

// The header is outside input: every count, position and column number is
// checked before a member is built from it.
const char* decodeHeader(QVPagedIndexSet* s, const uint8_t* h) {
  if (load_be32(h + kQVIndexHeaderMagic) != kQVPagedIndexMagic) return "wrong magic";
  uint64_t freePage = load_be64(h + kQVIndexHeaderFreePage);
  // Links between free pages are 32-bit words, so a chain cannot start at 4 GiB or beyond. 0
  // stands for an empty chain.
  if (freePage >> 32 || !aligned(freePage) || (freePage && freePage < kQVIndexHeaderBytes))
    return "bad free page position";
  uint32_t limit = load_be32(h + kQVIndexHeaderLimit);
  s->freePage = freePage;
  s->preload = limit >= kQVIndexPreloadFlag;
  s->cacheLimit = limit % kQVIndexPreloadFlag;
  s->cacheMinimum = load_be32(h + kQVIndexHeaderMinimum);
  s->cacheMaximum = load_be32(h + kQVIndexHeaderMaximum);
  s->pageCount = load_be32(h + kQVIndexHeaderPageCount);
  uint32_t k = load_be32(h + kQVIndexHeaderDefinitionCount);
  const QVTRowLayout* layout = s->table ? qvptRowLayout(s->table) : nullptr;
  uint32_t offset = kQVIndexHeaderDefinitions, words = 0;
  for (uint32_t i = 0; i < k; ++i) {
    // Checked before the column count is read, so that the four fixed words are known to lie in
    // the definition area.
    if (words + 4 > kQVIndexDefinitionWords) return "definitions too long";
    const uint8_t* d = h + offset;
    uint32_t n = load_be32(d + 4);
    // The column count is limited before definitionWords uses it: 2^31 columns would wrap 2n + 4
    // to just 4 words and pass the sum.
    if (n == 0 || n > (kQVIndexDefinitionWords - 4) / 2 || words + definitionWords(n) > kQVIndexDefinitionWords)
      return "definitions too long";
    uint32_t depth = load_be32(d + 8);
    uint64_t root = load_be32(d + 12);
    if (depth > kQVIndexMaxDepth) return "tree too deep";
    // An empty tree's root is not looked at. A root past the end of the file passes here and is
    // caught by qvciGetPage when the page is asked for.
    if (depth && (!aligned(root) || root < kQVIndexHeaderBytes)) return "bad root position";
    uint32_t columns[kQVIndexDefinitionWords];
    for (uint32_t c = 0; c < n; ++c) {
      columns[c] = load_be32(d + 16 + 4 * c);
      if (layout && columns[c] >= layout->columnCount) return "key column outside the table";
    }
    // The member joins the set at once. If a later definition is refused, the ones already built
    // stay linked until loadSet frees them.
    QVPagedIndexMember* m = newMember(s, int32_t(load_be32(d)), n, columns);
    m->depth = depth;
    m->root = root;
    for (uint32_t c = 0; c < n; ++c) m->distinct[c] = load_be32(d + 16 + 4 * n + 4 * c);
    words += definitionWords(n);
    offset += 4 * definitionWords(n);
  }
  return nullptr;
}

// Part of open, create and rollback. A file that is not a paged index file
// is refused; only open can meet one.
bool loadSet(QVPagedIndexSet* s) {
  uint8_t h[kQVIndexHeaderBytes];
  s->changed = 0;
  s->head = s->boundary = s->tail = nullptr;
  // Made before the header is checked, so that a set whose load fails still has a page tree for
  // qvciRelease or a later use to find.
  s->pages = ksibCreate(pageKey);
  // Has to precede the preload below, because qvciGetPage refuses positions at or past this size.
  s->fileSize = IOFileSize(s->file);
  const char* damage = IORead(s->file, 0, h, sizeof h) ? decodeHeader(s, h) : "the header cannot be read";
  if (damage) {
    ksLogMessage("Index file %d is damaged: %s", int(IOFileNumber(s->file)), damage);
    freeMembers(s);
    return false;
  }
  if (s->preload) qvciPreload(reinterpret_cast<QVTableIndex*>(s));
  return true;
}

QVPagedIndexSet* newSet(QVPhysicalTable* table, IOFile* file) {
  auto* s = static_cast<QVPagedIndexSet*>(calloc(1, sizeof(QVPagedIndexSet)));
  if (!s) ksBugCheck("qvciOpen: out of memory");
  s->operations = qvciOperations();
  s->table = table;
  s->file = file;
  // A rollback rereads the header from the file. qvciCreate clears this until the first commit has
  // written one.
  s->reload = 1;
  s->rows = rowAccess;
  return s;
}

// Takes over the file: after a failed load, releasing the set closes it. A null file, from an open
// that failed, just gives null.
QVTableIndex* openFile(IOFile* file, QVPhysicalTable* table) {
  if (!file) return nullptr;
  QVPagedIndexSet* s = newSet(table, file);
  if (!loadSet(s)) {
    qvciRelease(reinterpret_cast<QVTableIndex*>(s));
    return nullptr;
  }
  return reinterpret_cast<QVTableIndex*>(s);
}

// Whether a walk of every page goes on below a node: not once the table
// is marked damaged, where nodes may name any page, many times over.
bool walkOn(QVPagedIndexSet* s) { return !s->table || !qvptDamaged(s->table); }

// Depth-first, children before their parent. A node's count is checked
// (it comes from the file) before its words are read.
void freeTree(QVPagedIndexSet* s, uint64_t position, uint32_t levelsBelow) {
  // The page stays held while its subtrees are freed, so its child positions remain readable; at
  // most one page a level is held by this walk.
  QVIndexPage* p = qvciGetPage(s, position);
  if (levelsBelow) {
    uint32_t count = qvciNodeCount(s, p);
    // Children stand at the even words and the odd ones are skipped. A count of 5 gives children
    // at words 0, 2 and 4.
    for (uint32_t w = 0; w < count && walkOn(s); w += 2) freeTree(s, qvciEntry(p, w), levelsBelow - 1);
  }
  // Must come last: freeing overwrites every entry, the child positions among them.
  qvciFreePage(s, p);
}

// Reads pages root first until the budget is spent; see qvciPreload.
void preloadTree(QVPagedIndexSet* s, uint64_t position, uint32_t levelsBelow, uint32_t* budget) {
  QVIndexPage* p = qvciGetPage(s, position);
  if (levelsBelow && walkOn(s)) {
    uint32_t count = qvciNodeCount(s, p);
    for (uint32_t w = 0; w < count && *budget; w += 2) preloadTree(s, qvciEntry(p, w), levelsBelow - 1, budget);
  }
  // The budget is paid on the way back up, so the first path down is read whole. With a budget of
  // 1, a three-level tree reads three pages and then stops.
  qvciReleasePage(s, p);
  if (*budget) --*budget;
}

}  // namespace

// Null brings back reading rows from the table itself. Sets that are already open keep the access
// they were made with.
void qvciSetRowAccess(const QVPagedIndexRowAccess* access) { rowAccess = access ? access : &tableRows; }

bool qvciReadsTableRows(const QVPagedIndexSet* s) { return s->rows == &tableRows; }

// ---- Page words ---------------------------------------------------------------

uint32_t qvciPageCount(const QVIndexPage* p) { return load_be32(p->image); }
// Word i follows the count word: word 3 is at byte 16. The index is not checked, so callers keep
// it below kQVIndexPageWords.
uint32_t qvciEntry(const QVIndexPage* p, uint32_t i) { return load_be32(p->image + 4 + 4 * i); }
void qvciSetEntry(QVIndexPage* p, uint32_t i, uint32_t value) { store_be32(p->image + 4 + 4 * i, value); }
void qvciSetPageCount(QVIndexPage* p, uint32_t count) { store_be32(p->image, count); }

// ---- Page cache ---------------------------------------------------------------

uint32_t qvciCacheTarget(const QVPagedIndexSet* s) {
  // The percentage is rounded up: at 10 percent, 250 pages give 25 and 251 give 26. The maximum is
  // applied last, so it wins when a header holds a minimum above it.
  uint32_t target = (s->pageCount * s->cacheLimit + 99) / 100;
  if (target < s->cacheMinimum) target = s->cacheMinimum;
  if (target > s->cacheMaximum) target = s->cacheMaximum;
  return target;
}

uint32_t qvciCachedPages(const QVPagedIndexSet* s) { return s->pages ? uint32_t(ksibCount(s->pages)) : 0; }

// Evicts from the tail until the target is met or the second run is empty: with 12 pages cached
// and a target of 10, two go. Held and changed pages stay, so the cache can remain above its
// target.
void qvciTrimCache(QVPagedIndexSet* s) {
  if (!s->boundary) return;
  uint32_t cached = qvciCachedPages(s), target = qvciCacheTarget(s);
  for (uint32_t i = target; i < cached && s->boundary; ++i) {
    QVIndexPage* p = s->tail;
    // The tail belongs to the clean run while a boundary exists. A changed page here would lose
    // its contents, so this is fatal.
    if (p->changed) ksBugCheck("Removing a dirty page from the page cache");
    // A page sits in the list, the tree and the hash, and has to leave all three before it is
    // freed.
    unlinkPage(s, p);
    ksibRemove(s->pages, pageKey(p));
    hashRemove(s, p);
    free(p);
    s->evictions++;
  }
}

// The caller must hold the page. A held page is already ahead of the boundary, so the flag needs
// no move in the list; set on an unheld clean page it would leave a changed one where
// qvciTrimCache evicts. The set's flag is what makes qvciCommit write at all.
void qvciPageChanged(QVPagedIndexSet* s, QVIndexPage* p) {
  p->changed = 1;
  s->changed = 1;
}

// A position comes from a page or the header: one off the grid, inside the
// header or past the file marks the table damaged and reads another page
// instead (the first), so that no page is cached where a new one goes; a
// page that cannot be read reads as zeroes, an empty page.
QVIndexPage* qvciGetPage(QVPagedIndexSet* s, uint64_t position) {
  if (!aligned(position) || position < kQVIndexHeaderBytes || position >= s->fileSize) [[unlikely]] {
    qvciMarkDamaged(s, "page position %" PRIu64 " is off the grid, inside the header or past the file", position);
    position = kQVIndexHeaderBytes;
  }
  s->pageRequests++;
  QVIndexPage* p;
  if ((p = hashFind(s, int32_t(position >> kQVIndexPageShift)))) {
    // The first hold takes the page out of its place, and it is put back below. A page held
    // already stays where it is.
    if (p->retainCount++ == 0) unlinkPage(s, p);
    s->cacheHits++;
  } else {
    // Read clean: only a write into the page makes it changed.
    p = makePage(s, position);
    if (!IORead(s->file, position, p->image, kQVIndexPageBytes)) {
      // A failed read may have left part of the image filled, so all of it is cleared.
      memset(p->image, 0, kQVIndexPageBytes);
      qvciMarkDamaged(s, "the page at position %" PRIu64 " cannot be read", position);
    }
    s->pageReads++;
  }
  // One hold means a page just made or just taken out of the list, and in both cases it is in no
  // list now. The trim that follows cannot evict it, because it is held and so goes ahead of the
  // boundary.
  if (p->retainCount == 1) {
    placePage(s, p);
    if (s->boundary) qvciTrimCache(s);
  }
  return p;
}

void qvciReleasePage(QVPagedIndexSet* s, QVIndexPage* p) {
  if (!p) {
    ksLogMessage("Page is NUll - a kind of ok");
    return;
  }
  if (p->retainCount == 0) ksLogMessage("Zero retain count");
  // A changed page keeps its place in the first run until qvciCommit has written it. Only a clean
  // one moves behind the boundary, where the trim may evict it at once.
  if (--p->retainCount == 0 && !p->changed) {
    unlinkPage(s, p);
    placePage(s, p);
    if (s->boundary) qvciTrimCache(s);
  }
}

namespace {

// The free chain comes from the file: a link off the grid or past the file,
// or to a page that is held or not shaped as every freed page is (all words
// new), would hand out a page of a tree. That marks the table damaged and
// drops the chain, so the page comes from the file's end instead.
QVIndexPage* takeFreePage(QVPagedIndexSet* s) {
  const uint64_t position = s->freePage;
  // The chain is dropped first and restored only on success, so every failing exit leaves it
  // empty.
  s->freePage = 0;
  if (!aligned(position) || position < kQVIndexHeaderBytes || position >= s->fileSize) {
    qvciMarkDamaged(s, "free page position %" PRIu64 " is off the grid, inside the header or past the file", position);
    return nullptr;
  }
  QVIndexPage* p = qvciGetPage(s, position);
  // A single hold is the one just taken here; more would mean that someone is using the page.
  bool free = p->retainCount == 1;
  // The count word is not compared, since in a freed page it holds the link to the next one.
  for (uint32_t i = 0; free && i < kQVIndexPageWords; ++i) free = qvciEntry(p, i) == kQVIndexNewPageWord;
  if (!free) {
    qvciMarkDamaged(s, "free page at position %" PRIu64 " is in use", position);
    qvciReleasePage(s, p);
    return nullptr;
  }
  s->freePage = load_be32(p->image);
  return p;
}

}  // namespace

// Returns a page held once, empty and marked changed. A freed page is used before the file is made
// longer.
QVIndexPage* qvciNewPage(QVPagedIndexSet* s) {
  QVIndexPage* p = s->freePage ? takeFreePage(s) : nullptr;
  if (!p) {
    uint64_t position = s->fileSize;
    // Only the set's idea of the size grows here; the file itself is extended when the commit
    // writes the page.
    s->fileSize += kQVIndexPageBytes;
    // A cached page at this position would give two images of one page, so it is fatal.
    if (hashFind(s, int32_t(position >> kQVIndexPageShift))) ksBugCheck("Page is already in the cache");
    p = makePage(s, position);
    placePage(s, p);
    s->pageReads++;
    if (s->boundary) qvciTrimCache(s);
  }
  qvciPageChanged(s, p);
  // On a reused page this also wipes the free-chain link kept in the same word.
  qvciSetPageCount(p, 0);
  for (uint32_t i = 0; i < kQVIndexPageWords; ++i) qvciSetEntry(p, i, kQVIndexNewPageWord);
  s->pageCount++;
  return p;
}

// Uses up the caller's hold. The page goes on the front of the free chain: after freeing A and
// then B, the set names B, B's first word names A, and A's names whatever came before. The file
// does not shrink.
void qvciFreePage(QVPagedIndexSet* s, QVIndexPage* p) {
  store_be32(p->image, uint32_t(s->freePage));
  s->freePage = p->position;
  // takeFreePage accepts only a page whose entries all hold this word, so the pattern written here
  // and the one tested there must match.
  for (uint32_t i = 0; i < kQVIndexPageWords; ++i) qvciSetEntry(p, i, kQVIndexNewPageWord);
  qvciPageChanged(s, p);
  qvciReleasePage(s, p);
  s->pageCount--;
  // One page fewer can lower the cache target, so the trim runs again even if the release has just
  // done it.
  qvciTrimCache(s);
}

// ---- Set operations ---------------------------------------------------------------

QVTableIndex* qvciCreate(IOTransaction* transaction, uint16_t zone, QVPhysicalTable* table) {
  // This handle serves to write the first header and to unlink the file on failure. The set gets a
  // second handle, opened by number and connected to the transaction.
  IOFile* created = IOCreateFile(transaction, kQVIndexFileType, zone);
  if (!created) {
    ksLogMessage("qvciCreate: no index file can be created in zone %u", unsigned(zone));
    return nullptr;
  }
  int32_t number = IOFileNumber(created);
  // A new file: zeros after the fixed words, until the first commit.
  uint8_t h[kQVIndexHeaderBytes] = {};
  store_be32(h + kQVIndexHeaderMagic, kQVPagedIndexMagic);
  store_be32(h + kQVIndexHeaderTable, uint32_t(qvptFileNumber(table)));
  store_be32(h + kQVIndexHeaderMaximum, kQVIndexNewMaximum);
  store_be32(h + kQVIndexHeaderLimit, kQVIndexNewLimit);
  store_be32(h + kQVIndexHeaderMinimum, kQVIndexNewMinimum);
  if (!IOWrite(created, 0, h, sizeof h)) {
    // A full disk is the transaction's failure (QVDiskFull.h).
    qvWriteRefused(created, "Index page write failed");
    IOUnlinkFile(created);
    IOCloseFile(created);
    return nullptr;
  }
  IOFile* file = IOOpenFile(IOTransactionSystem(transaction), number);
  if (!file || !IOConnect(transaction, file)) {
    if (file) IOCloseFile(file);
    IOCloseFile(created);
    return nullptr;
  }
  // The header just written is read back as an open reads it: a read
  // that fails (a damaged database) fails the creation, not the process.
  QVPagedIndexSet* s = newSet(table, file);
  if (!loadSet(s)) {
    qvptMarkDamaged(table, "index file %d: its new header cannot be read back", int(number));
    // Closes the set's own handle, so only the creating one is left to unlink and close.
    qvciRelease(reinterpret_cast<QVTableIndex*>(s));
    IOUnlinkFile(created);
    IOCloseFile(created);
    return nullptr;
  }
  // No commit has written this set's state yet, so a rollback must empty it and not read the
  // header back.
  s->reload = 0;
  IOCloseFile(created);
  return reinterpret_cast<QVTableIndex*>(s);
}

QVTableIndex* qvciOpen(IOSystem* system, QVPhysicalTable* table, int32_t number) {
  return openFile(IOOpenFile(system, number), table);
}

QVTableIndex* qvciOpenInSnapshot(IOSnapshot* snapshot, QVPhysicalTable* table, int32_t number) {
  return openFile(IOOpenFileInSnapshot(snapshot, number), table);
}

void qvciPreload(QVTableIndex* set) {
  QVPagedIndexSet* s = asSet(set);
  // One budget for all members in their order: a large first tree can use it up and leave the
  // later ones unread.
  uint32_t budget = qvciCacheTarget(s);
  for (QVPagedIndexMember* m = s->first; m && budget; m = m->next)
    if (m->depth) preloadTree(s, m->root, m->depth - 1, &budget);
}

bool qvciCommit(QVTableIndex* set) {
  QVPagedIndexSet* s = asSet(set);
  // The key caches are told of each commit, even when the set itself has nothing to write.
  for (QVPagedIndexMember* m = s->first; m; m = m->next)
    if (m->keys) qvkcCommitted(m->keys);
  if (!s->changed) return true;
  uint8_t h[kQVIndexHeaderBytes];
  encodeHeader(s, h);
  // A write the storage refuses, or a page off the page grid, comes of a
  // damaged file (a free-page chain, a size its map does not cover): the
  // table is marked, which refuses the commit (537) and rolls the storage
  // back; a full disk refuses it by itself.
  bool sound = true;
  auto refused = [&](const char* what, uint64_t position) {
    if (!qvDiskFull(s->file)) qvciMarkDamaged(s, "%s at %" PRIu64 " during a commit", what, position);
    // A refusal does not end the commit: the remaining pages are still tried, and the caller
    // learns of it from the result.
    sound = false;
  };
  if (!IOWrite(s->file, 0, h, sizeof h)) refused("its header cannot be written", 0);
  // Ascending positions: new pages extend the file one after the other.
  for (int more = ksibFirst(s->pages); more; more = ksibNext(s->pages)) {
    auto* p = static_cast<QVIndexPage*>(ksibCurrent(s->pages));
    if (!p->changed) continue;
    if (!aligned(p->position))
      refused("a page off the page grid", p->position);
    else if (!IOWrite(s->file, p->position, p->image, kQVIndexPageBytes))
      refused("a page cannot be written", p->position);
    s->pagesWritten++;
    // Cleared before the page is placed again, because placePage chooses the run by this flag. An
    // unheld page can then be evicted, while a held one goes back to the head.
    p->changed = 0;
    unlinkPage(s, p);
    placePage(s, p);
  }
  // Trims only after the walk: evicting takes pages out of the tree that ksibNext is stepping
  // through.
  if (s->boundary) qvciTrimCache(s);
  s->reload = 1;
  s->changed = 0;
  return sound;
}

// Frees all members and cached pages before reading anything, so member and page pointers taken
// earlier are dead afterwards, even when it succeeds.
bool qvciRollback(QVTableIndex* set) {
  QVPagedIndexSet* s = asSet(set);
  freeMembers(s);
  freeCachedPages(s);
  // A set that has not been committed goes back to no members, no pages and no free chain. Its
  // cache limits keep their present values.
  if (!s->reload) {
    s->changed = 0;
    s->pageCount = 0;
    s->freePage = 0;
    s->fileSize = IOFileSize(s->file);
    s->pages = ksibCreate(pageKey);
    return true;
  }
  // The header is read again from the file: one that no longer reads
  // leaves the set without members and the table damaged.
  if (!loadSet(s)) {
    qvciMarkDamaged(s, "its header cannot be read again after a rollback");
    return false;
  }
  return true;
}

// Carries key caches across a rollback, which frees the members owning them and makes new ones.
// The id and the column list identify the member a cache belongs to.
struct QVPagedKeptKeys {
  struct Kept {
    int32_t id;
    std::vector<uint32_t> columns;
    QVPagedKeyCache* keys;
    uint32_t misses;
    int32_t filled;
  };
  std::vector<Kept> members;
};

QVPagedKeptKeys* qvciKeepKeyCaches(QVTableIndex* set) {
  if (!set || qvixKind(set) != kQVPagedIndexMagic) return nullptr;
  auto* kept = new QVPagedKeptKeys;
  for (QVPagedIndexMember* m = asSet(set)->first; m; m = m->next) {
    if (!m->keys) continue;
    // Only a cache that reports it survived the rollback is kept; the others are freed at once.
    if (qvkcRolledBack(m->keys))
      kept->members.push_back({m->id, std::vector<uint32_t>(m->columns, m->columns + m->columnCount), m->keys,
                               m->keyMisses, m->keysFilled});
    else
      qvkcFree(m->keys);
    // The cache now belongs to the kept list. Clearing the pointer stops unlinkMember from freeing
    // it with the member.
    m->keys = nullptr;
    m->keysChecked = 0;
  }
  return kept;
}

// Consumes the kept list whatever the outcome. With no set, or one of another kind, every cache in
// it is freed.
void qvciRestoreKeyCaches(QVTableIndex* set, QVPagedKeptKeys* kept) {
  if (!kept) return;
  if (set && qvixKind(set) == kQVPagedIndexMagic) {
    for (QVPagedIndexMember* m = asSet(set)->first; m; m = m->next) {
      for (auto& k : kept->members) {
        // The id alone is not enough: an index made anew under the same id with other columns must
        // not get keys built for the old ones.
        if (!k.keys || k.id != m->id || k.columns != std::vector<uint32_t>(m->columns, m->columns + m->columnCount))
          continue;
        qvkcFree(m->keys);
        m->keys = k.keys;
        m->keysChecked = 1;
        m->keyMisses = k.misses;
        m->keysFilled = k.filled;
        // Marks the cache as handed over, so the clean-up below does not free what the member now
        // owns.
        k.keys = nullptr;
      }
    }
  }
  for (auto& k : kept->members) qvkcFree(k.keys);
  delete kept;
}

// Changes not committed are dropped, as nothing is written before the file is closed.
void qvciRelease(QVTableIndex* set) {
  QVPagedIndexSet* s = asSet(set);
  freeMembers(s);
  if (s->file) IOCloseFile(s->file);
  freeCachedPages(s);
  free(s);
}

void qvciSetCacheParameters(QVIndexMember* member, QVIndexCacheParameters* v) {
  QVPagedIndexSet* s = asMember(member)->set;
  // The caller's structure is corrected in place: limits given the wrong way round are swapped,
  // and a percentage above 100 comes back as 100.
  if (v->cacheMaximum < v->cacheMinimum) {
    uint32_t t = v->cacheMaximum;
    v->cacheMaximum = v->cacheMinimum;
    v->cacheMinimum = t;
  }
  if (int32_t(v->loadOnOpen != 0) != s->preload) {
    s->preload = v->loadOnOpen != 0;
    s->changed = 1;
    qvciPreload(reinterpret_cast<QVTableIndex*>(s));
  }
  bool any = false;
  if (v->cacheMinimum != s->cacheMinimum) {
    s->cacheMinimum = v->cacheMinimum;
    any = true;
  }
  if (v->cachePercent != s->cacheLimit) {
    if (v->cachePercent > 100) v->cachePercent = 100;
    s->cacheLimit = v->cachePercent;
    any = true;
  }
  if (v->cacheMaximum != s->cacheMaximum) {
    s->cacheMaximum = v->cacheMaximum;
    any = true;
  }
  if (any) {
    // The limits are kept in the header, so the set must count as changed for the next commit to
    // store them. Lower limits take effect at once through the trim.
    s->changed = 1;
    if (s->boundary) qvciTrimCache(s);
  }
}

void qvciGetCacheParameters(QVIndexMember* member, QVIndexCacheInfo* info) {
  QVPagedIndexSet* s = asMember(member)->set;
  info->loadOnOpen = uint32_t(s->preload);
  info->cacheMaximum = s->cacheMaximum;
  info->cachePercent = s->cacheLimit;
  info->cacheMinimum = s->cacheMinimum;
  info->pageSize = kQVIndexPageBytes;
  info->pageCount = s->pageCount;
  info->pageEnd = uint32_t(s->fileSize);
  info->pagesInMemory = qvciCachedPages(s);
  // In-memory sizes: a cached page record and the page tree's nodes.
  info->bytesHeld = uint32_t(info->pagesInMemory * sizeof(QVIndexPage) + ksibMemorySize(s->pages));
  info->lookups = s->pageRequests;
  info->hits = s->cacheHits;
}

// The new member has depth 0, an empty tree, so no page is taken until entries arrive. Null means
// that the id is in use or the definition does not fit the header.
QVIndexMember* qvciAddIndex(IOTransaction*, uint16_t, QVTableIndex* set, int32_t id, uint32_t n,
                            const uint32_t* columns, int32_t) {
  QVPagedIndexSet* s = asSet(set);
  for (QVPagedIndexMember* m = s->first; m; m = m->next)
    if (m->id == id) return nullptr;
  // As in decodeHeader, the column count is limited before it is multiplied, so the sum cannot
  // wrap.
  if (n == 0 || n > kQVIndexDefinitionWords || usedDefinitionWords(s) + definitionWords(n) > kQVIndexDefinitionWords)
    return nullptr;
  QVPagedIndexMember* m = newMember(s, id, n, columns);
  s->changed = 1;
  return asIndexMember(m);
}

bool qvciDropIndex(QVTableIndex* set, int32_t id) {
  QVPagedIndexSet* s = asSet(set);
  QVPagedIndexMember* m = s->first;
  while (m && m->id != id) m = m->next;
  if (!m) return false;
  // Puts the tree's pages on the free chain while the root is still known. An empty tree has none.
  if (m->depth) freeTree(s, m->root, m->depth - 1);
  unlinkMember(s, m);
  s->changed = 1;
  return true;
}

uint32_t qvciDistinctValues(QVIndexMember* member, uint32_t prefix) {
  QVPagedIndexMember* m = asMember(member);
  // 0 asks for the whole key. Otherwise a prefix of p columns is answered by entry p - 1, so the
  // largest valid prefix is the column count.
  if (prefix == 0) prefix = m->columnCount;
  if (prefix > m->columnCount) ksBugCheck("Illegal index %d", int(prefix));
  return m->distinct[prefix - 1];
}

// ---- The table of operations ------------------------------------------------------

namespace {

QVIndexMember* findIndex(QVTableIndex* set, int32_t id) {
  for (QVPagedIndexMember* m = asSet(set)->first; m; m = m->next)
    if (m->id == id) return asIndexMember(m);
  return nullptr;
}
QVIndexMember* firstIndex(QVTableIndex* set) { return asIndexMember(asSet(set)->first); }
QVIndexMember* nextIndex(QVIndexMember* m) { return asIndexMember(asMember(m)->next); }
int32_t indexId(QVIndexMember* m) { return asMember(m)->id; }
uint32_t columnCount(QVIndexMember* m) { return asMember(m)->columnCount; }
const uint32_t* columnsOf(QVIndexMember* m) { return asMember(m)->columns; }

// Renumbers the key columns that stood after the dropped one: dropping column 2 turns a key on
// columns 1 and 4 into one on 1 and 3. A key column equal to the dropped one keeps its number.
void columnDropped(QVTableIndex* set, uint32_t column) {
  QVPagedIndexSet* s = asSet(set);
  for (QVPagedIndexMember* m = s->first; m; m = m->next) {
    // Made again at the next search, for the new column numbers.
    qvkcFree(m->keys);
    m->keys = nullptr;
    m->keysChecked = 0;
    for (uint32_t i = 0; i < m->columnCount; ++i)
      if (m->columns[i] > column) {
        m->columns[i]--;
        s->changed = 1;
      }
  }
}

int32_t fileNumber(QVTableIndex* set) { return IOFileNumber(asSet(set)->file); }
bool unlinkFile(QVTableIndex* set) { return IOUnlinkFile(asSet(set)->file); }
bool connect(QVTableIndex* set, IOTransaction* t) { return IOConnect(t, asSet(set)->file) != 0; }

void cacheStatistics(QVTableIndex* set, uint32_t* pageCount, uint32_t* cached, uint32_t* reads, uint32_t* requests,
                     uint32_t* evictions, uint32_t* written) {
  QVPagedIndexSet* s = asSet(set);
  *pageCount = s->pageCount;
  *cached = qvciCachedPages(s);
  *reads = s->pageReads;
  *requests = s->pageRequests;
  *evictions = s->evictions;
  *written = s->pagesWritten;
}

uint32_t defaultMaximum(QVIndexMember* m) { return asMember(m)->set->cacheMaximum; }
uint32_t defaultMinimum(QVIndexMember* m) { return asMember(m)->set->cacheMinimum; }
// Nothing to do for one member: the header and pages are shared, and qvciCommit writes them for
// the whole set.
bool commitIndex(QVIndexMember*) { return true; }
bool deleteAllRows(QVTableIndex*) { ksBugCheck("qveiDeleteAllRows: Future optimization"); }

bool setDiskZone(QVTableIndex* set, uint16_t zone, uint16_t oldZone) {
  IOFile* f = asSet(set)->file;
  // A file that is not in the old zone counts as done and is left alone, so only files of that
  // zone are moved.
  return IOFileDiskZone(f) != oldZone || IOSetFileDiskZone(f, zone);
}
int setCipher(QVTableIndex* set, int kind, int random, const uint8_t* key, const volatile int* cancel) {
  return IOSetFileCipher(asSet(set)->file, kind, random, key, cancel);
}
int clearCipher(QVTableIndex* set, const volatile int* cancel) { return IOClearFileCipher(asSet(set)->file, cancel); }

// How general index code reaches this kind: newSet and newMember store a pointer to this table in
// what they make, and qvciRegisterKind enters it under the magic word that encodeHeader writes.
const QVIndexOperations pagedOperations = {
    .magic = kQVPagedIndexMagic,
    .create = qvciCreate,
    .open = qvciOpen,
    .openInSnapshot = qvciOpenInSnapshot,
    .setCacheParameters = qvciSetCacheParameters,
    .getCacheParameters = qvciGetCacheParameters,
    .findIndex = findIndex,
    .firstIndex = firstIndex,
    .nextIndex = nextIndex,
    .indexId = indexId,
    .columnCount = columnCount,
    .columns = columnsOf,
    .distinctValues = qvciDistinctValues,
    .columnDropped = columnDropped,
    .addIndex = qvciAddIndex,
    .dropIndex = qvciDropIndex,
    .fileNumber = fileNumber,
    .unlink = unlinkFile,
    .release = qvciRelease,
    .connect = connect,
    .commit = qvciCommit,
    .rollback = qvciRollback,
    .loadSorted = qvciLoadSorted,
    .insertRow = qvciInsertRow,
    .removeRow = qvciRemoveRow,
    .openCursor = qvciOpenCursor,
    .position = qvciPosition,
    .nextRow = qvciNextRow,
    .compareCurrent = qvciCompareCurrent,
    .closeCursor = qvciCloseCursor,
    .check = qvciCheck,
    .cacheStatistics = cacheStatistics,
    .defaultCacheMaximum = defaultMaximum,
    .defaultCacheMinimum = defaultMinimum,
    .removeRowIndex = qvciRemoveRowIndex,
    .commitIndex = commitIndex,
    .deleteAllRows = deleteAllRows,
    .currentIfBelow = qvciCurrentIfBelow,
    .currentIfMatches = qvciCurrentIfMatches,
    .currentIfPrefixMatches = qvciCurrentIfPrefixMatches,
    .setDiskZone = setDiskZone,
    .estimatePosition = qvciEstimatePosition,
    .setCipher = setCipher,
    .clearCipher = clearCipher,
    .preload = qvciPreload,
    .currentRowIndex = qvciCurrentRowIndex,
    .last = qvciLast,
    .fillRow = qvciFillRow,
    .currentKeyValue = qvciCurrentKeyValue,
};

}  // namespace

const QVIndexOperations* qvciOperations() { return &pagedOperations; }
void qvciRegisterKind() { qvixRegisterKind(kQVPagedIndexMagic, &pagedOperations); }
