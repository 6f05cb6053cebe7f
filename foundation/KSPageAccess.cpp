#include "KSPageAccess.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSIntBTree.h"
#include "KSZone.h"

// The cached pages by position: open addressing with linear probing, each
// slot holding the position, the page and its entry, so that a lookup reads
// no page header; removal shifts later members back (no tombstones). At
// most half full.
//
// Beside it, one entry per cached page with the page's state (retain count,
// dirty flag and its links in the page list), in one dense array: a hit,
// its release and a move in the list touch entries only, never a page
// header; with thousands of pages at random addresses each header touched
// is a cache and TLB miss. Free entries are chained through next.
struct KSPageIndex {
  struct Slot {
    uint32_t position;
    uint32_t entry;
    KSPageAccessPage* page;  // NULL: empty
  };
  struct Entry {
    KSPageAccessPage* page;
    uint32_t next;      // kNoEntry ends the list
    uint32_t previous;
    int32_t retainCount;
    uint32_t dirty;
  };
  Slot* slots;
  uint32_t mask;
  uint32_t count;
  Entry* entries;
  uint32_t entryCapacity;
  uint32_t entriesUsed;  // entries ever handed out; those below it are in use or free
  uint32_t freeEntry;
  uint32_t first, zero, last;  // the list's ends as entries (KSPageAccess has them as pages)
  // The entries of pages lately handed out, direct-mapped by data address,
  // so that releasing a page just got need not read its header. A guess
  // holds when its entry still names that page.
  static constexpr uint32_t kRecent = 64;
  uint32_t recent[kRecent];
};

namespace {

constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

KSPageIndex* indexCreate() {
  auto* index = static_cast<KSPageIndex*>(ksZoneCalloc(nullptr, 1, sizeof(KSPageIndex)));
  index->mask = 63;
  index->slots = static_cast<KSPageIndex::Slot*>(ksZoneCalloc(nullptr, 64, sizeof(KSPageIndex::Slot)));
  index->entryCapacity = 64;
  index->entries = static_cast<KSPageIndex::Entry*>(ksZoneMalloc(nullptr, 64 * sizeof(KSPageIndex::Entry)));
  index->freeEntry = index->first = index->zero = index->last = kNoEntry;
  return index;
}

void indexRelease(KSPageIndex* index) {
  ksZoneFree(nullptr, index->entries);
  ksZoneFree(nullptr, index->slots);
  ksZoneFree(nullptr, index);
}

// An entry for a new page (retained once, clean, outside the list).
uint32_t entryTake(KSPageIndex* index, KSPageAccessPage* page) {
  uint32_t entry = index->freeEntry;
  if (entry != kNoEntry) {
    index->freeEntry = index->entries[entry].next;
  } else {
    if (index->entriesUsed == index->entryCapacity) {
      if (index->entryCapacity > kNoEntry / 2) ksBugCheck("Could not insert into access page cache");
      index->entryCapacity *= 2;
      index->entries = static_cast<KSPageIndex::Entry*>(
          ksZoneRealloc(nullptr, index->entries, size_t(index->entryCapacity) * sizeof(KSPageIndex::Entry)));
    }
    entry = index->entriesUsed++;
  }
  index->entries[entry] = {page, kNoEntry, kNoEntry, 1, 0};
  return entry;
}

void entryGive(KSPageIndex* index, uint32_t entry) {
  index->entries[entry] = {nullptr, index->freeEntry, kNoEntry, 0, 0};
  index->freeEntry = entry;
}

uint32_t indexHome(const KSPageIndex* index, uint32_t position) {
  return uint32_t((uint64_t{position} * 0x9E3779B97F4A7C15ull) >> 32) & index->mask;
}

// The slot of a cached position, or NULL.
const KSPageIndex::Slot* indexFind(const KSPageIndex* index, uint32_t position) {
  for (uint32_t i = indexHome(index, position);; i = (i + 1) & index->mask) {
    const KSPageIndex::Slot& slot = index->slots[i];
    if (slot.position == position && slot.page) return &slot;
    if (!slot.page) return nullptr;
  }
}

void indexPut(KSPageIndex* index, KSPageAccessPage* page) {
  uint32_t i = indexHome(index, page->position);
  while (index->slots[i].page) i = (i + 1) & index->mask;
  index->slots[i] = {page->position, page->entry, page};
  index->count++;
}

void indexInsert(KSPageIndex* index, KSPageAccessPage* page) {
  if (2 * (uint64_t{index->count} + 1) > uint64_t{index->mask} + 1) {
    KSPageIndex::Slot* old = index->slots;
    uint32_t oldSize = index->mask + 1;
    index->slots = static_cast<KSPageIndex::Slot*>(ksZoneCalloc(nullptr, 2 * size_t(oldSize), sizeof(KSPageIndex::Slot)));
    index->mask = 2 * oldSize - 1;
    index->count = 0;
    for (uint32_t i = 0; i < oldSize; ++i)
      if (old[i].page) indexPut(index, old[i].page);
    ksZoneFree(nullptr, old);
  }
  indexPut(index, page);
}

bool indexRemove(KSPageIndex* index, uint32_t position) {
  uint32_t i = indexHome(index, position);
  for (; index->slots[i].position != position || !index->slots[i].page; i = (i + 1) & index->mask)
    if (!index->slots[i].page) return false;
  // Shift back every later member of the run whose home does not lie
  // between the hole and itself.
  for (uint32_t j = (i + 1) & index->mask; index->slots[j].page; j = (j + 1) & index->mask) {
    uint32_t home = indexHome(index, index->slots[j].position);
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    index->slots[i] = index->slots[j];
    i = j;
  }
  index->slots[i] = {0, 0, nullptr};
  index->count--;
  return true;
}

size_t indexMemorySize(const KSPageIndex* index) {
  return sizeof(KSPageIndex) + (size_t(index->mask) + 1) * sizeof(KSPageIndex::Slot) +
         size_t(index->entryCapacity) * sizeof(KSPageIndex::Entry);
}

// The page data follows its header at a 16-byte boundary.
constexpr size_t kPageHeader = (sizeof(KSPageAccessPage) + 15) & ~size_t(15);
static_assert(kPageHeader == kKSPageAccessPageHeader);

KSPageAccessPage* pageOf(const uint8_t* data) {
  return reinterpret_cast<KSPageAccessPage*>(const_cast<uint8_t*>(data) - kPageHeader);
}
uint8_t* dataOf(KSPageAccessPage* page) { return reinterpret_cast<uint8_t*>(page) + kPageHeader; }

// The flush order tree is keyed by the position biased so that signed key
// order is ascending position order.
int32_t flushOrderKey(const void* element) {
  return int32_t(static_cast<const KSPageAccessPage*>(element)->position ^ 0x80000000u);
}

uint32_t targetSize(uint32_t pageCount, uint32_t minimum, uint32_t percent, uint32_t maximum) {
  uint32_t wanted = (pageCount * percent + 99) / 100;
  if (wanted < minimum) wanted = minimum;
  return wanted < maximum ? wanted : maximum;
}

uint32_t loadPageCount(KSPageAccess* a) { return uint32_t(a->size(a->context) / a->committed.pageSize); }

// ---- The page list ---------------------------------------------------------

KSPageIndex::Entry& entryOf(const KSPageAccessPage* page) { return page->index->entries[page->entry]; }
KSPageAccessPage* pageAt(const KSPageAccess* a, uint32_t entry) {
  return entry == kNoEntry ? nullptr : a->pages->entries[entry].page;
}

uint32_t& recentSlot(KSPageIndex* index, const uint8_t* data) {
  return index->recent[(uintptr_t(data) * 0x9E3779B97F4A7C15ull) >> 58];
}
static_assert(KSPageIndex::kRecent == 64);

// The entry of a page by its data: remembered from the get, else read from
// the page's header.
[[gnu::always_inline]] inline uint32_t entryFor(KSPageIndex* index, const uint8_t* data) {
  uint32_t guess = recentSlot(index, data);
  if (guess < index->entriesUsed && index->entries[guess].page == pageOf(data)) return guess;
  return pageOf(data)->entry;
}

// The list is linked through the entries and its ends are kept as entries
// too: moving a page reads no page header at all.
[[gnu::always_inline]] inline void unlink(KSPageAccess* a, uint32_t n) {
  KSPageIndex* x = a->pages;
  KSPageIndex::Entry* entries = x->entries;
  KSPageIndex::Entry& e = entries[n];
  if (x->zero == n) {
    x->zero = e.next;
    a->zero = pageAt(a, e.next);
  }
  if (e.previous != kNoEntry) {
    entries[e.previous].next = e.next;
  } else {
    x->first = e.next;
    a->first = pageAt(a, e.next);
  }
  if (e.next != kNoEntry) {
    entries[e.next].previous = e.previous;
  } else {
    x->last = e.previous;
    a->last = pageAt(a, e.previous);
  }
  // e keeps stale links: every caller links it again or gives it up.
}

void pushFront(KSPageAccess* a, uint32_t n) {
  KSPageIndex* x = a->pages;
  KSPageIndex::Entry& e = x->entries[n];
  e.previous = kNoEntry;
  e.next = x->first;
  if (x->first != kNoEntry) {
    x->entries[x->first].previous = n;
  } else {
    x->last = n;
    a->last = e.page;
  }
  x->first = n;
  a->first = e.page;
}

[[gnu::always_inline]] inline void pushReusable(KSPageAccess* a, uint32_t n) {
  KSPageIndex* x = a->pages;
  KSPageIndex::Entry& e = x->entries[n];
  if (x->zero == kNoEntry) {
    e.next = kNoEntry;
    e.previous = x->last;
    if (x->last != kNoEntry) {
      x->entries[x->last].next = n;
    } else {
      x->first = n;
      a->first = e.page;
    }
    x->last = n;
    a->last = e.page;
  } else {
    KSPageIndex::Entry& after = x->entries[x->zero];
    e.next = x->zero;
    e.previous = after.previous;
    if (after.previous != kNoEntry) {
      x->entries[after.previous].next = n;
    } else {
      x->first = n;
      a->first = e.page;
    }
    after.previous = n;
  }
  x->zero = n;
  a->zero = e.page;
}

// unlink then pushReusable, with the usual case of a release (a page inside
// the list, before or after a reusable head that is not the page itself)
// as straight-line code: the hit path is short enough that its length shows.
[[gnu::always_inline]] inline void moveToReusableHead(KSPageAccess* a, uint32_t n) {
  KSPageIndex* x = a->pages;
  KSPageIndex::Entry* entries = x->entries;
  KSPageIndex::Entry& e = entries[n];
  uint32_t p = e.previous, q = e.next, z = x->zero;
  if (p == kNoEntry || q == kNoEntry || z == n || z == kNoEntry) [[unlikely]] {
    unlink(a, n);
    pushReusable(a, n);
    return;
  }
  entries[p].next = q;
  entries[q].previous = p;
  uint32_t beforeZero = entries[z].previous;  // read after the unlink: p when the page stood just before z
  e.next = z;
  e.previous = beforeZero;
  entries[z].previous = n;
  if (beforeZero != kNoEntry) {
    entries[beforeZero].next = n;
  } else {
    x->first = n;
    a->first = e.page;
  }
  x->zero = n;
  a->zero = e.page;
}

KSPageAccessPage* nextPage(const KSPageAccess* a, const KSPageAccessPage* page) {
  return pageAt(a, a->pages->entries[page->entry].next);
}
KSPageAccessPage* previousPage(const KSPageAccess* a, const KSPageAccessPage* page) {
  return pageAt(a, a->pages->entries[page->entry].previous);
}

void removePage(KSPageAccess* a, KSPageAccessPage* page) {
  unlink(a, page->entry);
  entryGive(a->pages, page->entry);
  if (!indexRemove(a->pages, page->position))
    ksBugCheck("kspaRemovePage: Cannot remove page %d", int(page->position));
  ksZoneFree(nullptr, page);
}

void trim(KSPageAccess* a) {
  if (!a->zero) return;
  uint32_t target = targetSize(a->pageCount, a->cacheMinimum, a->cachePercent, a->cacheMaximum);
  uint32_t cached = a->pages->count;
  for (uint32_t excess = cached > target ? cached - target : 0; excess > 0 && a->zero;) {
    KSPageAccessPage* page = a->last;
    if (entryOf(page).retainCount > 0) {
      // Got again while reusable: it belongs to the front part.
      unlink(a, page->entry);
      pushFront(a, page->entry);
      continue;
    }
    if (entryOf(page).dirty) {
      if (!a->writeBack) ksBugCheck("Removing a dirty page from the page cache");
      if (a->size(a->context) < page->position) a->setSize(a->context, page->position);
      if (!a->write(a->context, page->position, dataOf(page), a->committed.pageSize))
        ksBugCheck("Page write failed 1");
      a->pagesWritten++;
      a->wroteBack = 1;
    }
    removePage(a, page);
    a->pagesEvicted++;
    --excess;
  }
}

// Reads the first pages of the file, with read-ahead running 128 to 256 KB
// in front. Only pages wholly inside the file are read, so the preload never
// makes new pages.
void preload(KSPageAccess* a) {
  const KSPageAccessParameters& c = a->committed;
  uint32_t count = targetSize(a->pageCount, c.cacheMinimum, c.cachePercent, c.cacheMaximum);
  uint64_t nextHint = 262144, threshold = 131072;
  if (a->hint) a->hint(a->context, 0, 262144);
  uint64_t position = 0;
  for (uint32_t done = 0; done < count && done < a->pageCount; ++done, position += c.pageSize) {
    if (a->hint && position > threshold) {
      a->hint(a->context, nextHint, 131072);
      nextHint += 131072;
      threshold += 131072;
    }
    kspaReleasePage(a, kspaGetPage(a, uint32_t(position)));
  }
}

// A page not cached yet: read from the file, or zero-filled and dirty past
// its end. Kept out of kspaGetPage so that a hit runs through a short path.
[[gnu::noinline]] uint8_t* addPage(KSPageAccess* access, uint32_t position) {
  uint32_t pageSize = access->committed.pageSize;
  auto* page = static_cast<KSPageAccessPage*>(ksZoneMalloc(nullptr, kPageHeader + pageSize));
  page->index = access->pages;
  page->position = position;
  page->entry = entryTake(access->pages, page);
  recentSlot(access->pages, dataOf(page)) = page->entry;
  pushFront(access, page->entry);
  indexInsert(access->pages, page);
  access->pagesCreated++;
  if (position < access->size(access->context)) {
    if (!access->read(access->context, position, dataOf(page), pageSize))
      ksBugCheck("error reading access at position %d", int(position));
    access->pagesRead++;
  } else {
    std::memset(dataOf(page), 0, pageSize);
    entryOf(page).dirty = 1;
  }
  return dataOf(page);
}

bool commitValue(uint32_t& committed, uint32_t value) {
  if (committed == value) return false;
  committed = value;
  return true;
}

}  // namespace

KSPageAccess* kspaCreate(const KSPageAccessParameters* settings, void* context, KSPageAccessReadFn read,
                         KSPageAccessWriteFn write, KSPageAccessHintFn hint, KSPageAccessSizeFn size,
                         KSPageAccessSetSizeFn setSize) {
  ksAssert(settings->pageSize >= 4, "kspaCreate: page size %u", settings->pageSize);
  auto* a = static_cast<KSPageAccess*>(ksZoneCalloc(nullptr, 1, sizeof(KSPageAccess)));
  a->retainCount = 1;
  a->newLoadOnOpen = settings->loadOnOpen;
  a->cacheMinimum = settings->cacheMinimum;
  a->cachePercent = settings->cachePercent;
  a->cacheMaximum = settings->cacheMaximum;
  a->committed = *settings;
  a->context = context;
  a->read = read;
  a->write = write;
  a->hint = hint;
  a->size = size;
  a->setSize = setSize;
  a->freeListHead = settings->freeListHead;
  a->endPosition = settings->endPosition;
  a->pages = indexCreate();
  a->pageCount = loadPageCount(a);
  if (settings->loadOnOpen) preload(a);
  return a;
}

KSPageAccess* kspaCreateWithDefaults(uint32_t pageSize, void* context, KSPageAccessReadFn read,
                                     KSPageAccessWriteFn write, KSPageAccessHintFn hint,
                                     KSPageAccessSizeFn size, KSPageAccessSetSizeFn setSize) {
  KSPageAccessParameters settings{pageSize, 0, 20000, 20, 20000, kKSPageAccessNoPage, 0};
  KSPageAccess* a = kspaCreate(&settings, context, read, write, hint, size, setSize);
  a->writeBack = 1;
  a->changed = 1;
  return a;
}

void kspaRetain(KSPageAccess* access) { access->retainCount++; }

void kspaRelease(KSPageAccess* access) {
  if (--access->retainCount > 0) return;
  for (KSPageAccessPage* page = access->first; page;) {
    KSPageAccessPage* next = nextPage(access, page);
    ksZoneFree(nullptr, page);
    page = next;
  }
  indexRelease(access->pages);
  ksZoneFree(nullptr, access);
}

uint8_t* kspaGetPage(KSPageAccess* access, uint32_t position) {
  uint32_t pageSize = access->committed.pageSize;
  // Page sizes are powers of two in practice: test with a mask, not a division.
  uint32_t offset = (pageSize & (pageSize - 1)) == 0 ? position & (pageSize - 1) : position % pageSize;
  if (offset != 0) ksBugCheck("Position %% pageSize != 0, %d %% %d", int(position), int(pageSize));
  access->accesses++;
  if (const KSPageIndex::Slot* slot = indexFind(access->pages, position)) [[likely]] {
    // A page got again stays where it is in the list until it is released
    // or reaches the tail (see trim): a hit touches no page at all.
    KSPageIndex* index = access->pages;
    index->entries[slot->entry].retainCount++;
    access->hits++;
    uint8_t* data = dataOf(slot->page);
    recentSlot(index, data) = slot->entry;
    return data;
  }
  return addPage(access, position);
}

void kspaReleasePage(KSPageAccess* access, uint8_t* data) {
  if (!data) return;
  uint32_t n = entryFor(access->pages, data);
  KSPageIndex::Entry& e = access->pages->entries[n];
  if (e.retainCount == 0) ksBugCheck("Zero retain count");
  if (--e.retainCount > 0) return;
  if (e.dirty && !access->writeBack) {
    unlink(access, n);
    pushFront(access, n);  // never evicted before the flush
    return;
  }
  moveToReusableHead(access, n);
  // No target lies below the smaller of minimum and maximum: a cache that
  // small has nothing to trim.
  if (access->pages->count > std::min(access->cacheMinimum, access->cacheMaximum)) trim(access);
}

uint8_t* kspaRetainPage(KSPageAccess* access, uint8_t* data) {
  access->pages->entries[entryFor(access->pages, data)].retainCount++;
  return data;
}

void kspaPageDirty(KSPageAccess* access, uint8_t* data) {
  access->pages->entries[entryFor(access->pages, data)].dirty = 1;
}
uint32_t kspaPagePosition(const uint8_t* data) { return pageOf(data)->position; }
KSPageAccessPage* kspaNextPage(const KSPageAccess* access, const KSPageAccessPage* page) {
  return nextPage(access, page);
}
int32_t kspaPageRetainCount(const uint8_t* data) { return entryOf(pageOf(data)).retainCount; }

uint8_t* kspaNewPage(KSPageAccess* access) {
  if (access->freeListHead != kKSPageAccessNoPage) {
    uint8_t* data = kspaGetPage(access, access->freeListHead);
    access->freeListHead = load_be32(data);
    return data;
  }
  // Positions are 32-bit: a file that reached the last page must not wrap
  // around and hand out page 0 again.
  if (uint64_t{access->endPosition} + access->committed.pageSize >= kKSPageAccessNoPage)
    ksBugCheck("kspaNewPage: No position left after %" PRIu32, access->endPosition);
  uint8_t* data = kspaGetPage(access, access->endPosition);
  access->endPosition += access->committed.pageSize;
  access->pageCount = access->endPosition / access->committed.pageSize;
  return data;
}

void kspaFreePage(KSPageAccess* access, uint8_t* data) {
  store_be32(data, access->freeListHead);
  access->freeListHead = kspaPagePosition(data);
  kspaPageDirty(access, data);
}

void kspaHintPages(KSPageAccess* access, uint32_t position, uint32_t length) {
  if (!access->hint) return;
  uint32_t pageSize = access->committed.pageSize;
  if (position % pageSize != 0)
    ksBugCheck("kspaHintPages: Position %% pageSize != 0, %d %% %d", int(position), int(pageSize));
  if (length % pageSize != 0)
    ksBugCheck("kspaHintPages: Length %% pageSize != 0, %d %% %d", int(length), int(pageSize));
  uint32_t pages = length / pageSize, cached = 0;
  for (uint32_t i = 0; i < pages; ++i) cached += indexFind(access->pages, position + i * pageSize) != nullptr;
  if (3 * uint64_t(cached) < 2 * uint64_t(pages)) access->hint(access->context, position, length);
}

int kspaFlush(KSPageAccess* access, KSPageAccessParameters* settings) {
  KSPageAccessParameters& c = access->committed;
  bool wrote = false, changed = false;
  if (access->first) {
    KSIntBTree* order = ksibCreate(flushOrderKey);
    for (KSPageAccessPage* page = access->first; page; page = nextPage(access, page))
      if (entryOf(page).dirty) ksibInsert(order, page);
    for (int more = ksibFirst(order); more; more = ksibNext(order)) {
      auto* page = static_cast<KSPageAccessPage*>(ksibCurrent(order));
      if (!access->write(access->context, page->position, dataOf(page), c.pageSize))
        ksBugCheck("Page write failed");
      entryOf(page).dirty = 0;
      access->pagesWritten++;
      wrote = true;
    }
    ksibRelease(order);
    // Pages kept in the front part only because they were dirty are clean
    // now: those no one holds become reusable, frontmost first, so that the
    // target bounds the cache again.
    KSPageAccessPage* page = access->zero ? previousPage(access, access->zero) : access->last;
    while (page) {
      KSPageAccessPage* before = previousPage(access, page);
      if (entryOf(page).retainCount == 0) {
        unlink(access, page->entry);
        pushReusable(access, page->entry);
      }
      page = before;
    }
  }
  // The free list and end position are committed even when no page is
  // cached any more (write-back may have evicted them all): the owner stores
  // what this flush returns, and losing an allocation would hand its page
  // out twice after a reopen.
  changed |= commitValue(c.freeListHead, access->freeListHead);
  changed |= commitValue(c.endPosition, access->endPosition);
  access->changed = 0;
  access->pageCount = loadPageCount(access);
  if (access->preloadRequest) preload(access);
  if (access->trimRequest) trim(access);
  access->preloadRequest = 0;
  access->trimRequest = 0;
  trim(access);
  access->wroteBack = 0;
  changed |= commitValue(c.loadOnOpen, access->newLoadOnOpen);
  changed |= commitValue(c.cacheMinimum, access->cacheMinimum);
  changed |= commitValue(c.cachePercent, access->cachePercent);
  changed |= commitValue(c.cacheMaximum, access->cacheMaximum);
  access->writeBack = 0;
  if (settings) *settings = c;
  return wrote || changed;
}

int kspaDiscard(KSPageAccess* access) {
  // Pages written back since the last flush are in the file already; the
  // flushed state cannot come back, and dropping the other dirty pages
  // would leave the file half of one state and half of another.
  if (access->wroteBack) return 0;
  for (KSPageAccessPage* page = access->first; page;) {
    KSPageAccessPage* next = nextPage(access, page);
    if (entryOf(page).dirty) {
      ksAssert(entryOf(page).retainCount == 0, "kspaDiscard: Retained dirty page %d", int(page->position));
      removePage(access, page);
    }
    page = next;
  }
  const KSPageAccessParameters& c = access->committed;
  access->cacheMinimum = c.cacheMinimum;
  access->cachePercent = c.cachePercent;
  access->cacheMaximum = c.cacheMaximum;
  access->newLoadOnOpen = c.loadOnOpen;
  access->changed = 0;
  access->preloadRequest = 0;
  access->trimRequest = 0;
  access->pageCount = loadPageCount(access);
  access->writeBack = 0;
  access->freeListHead = c.freeListHead;
  access->endPosition = c.endPosition;
  return 1;
}

void kspaAllowWriteBack(KSPageAccess* access) { access->writeBack = 1; }

void kspaSetParameters(KSPageAccess* access, uint32_t values[4]) {
  uint32_t& loadOnOpen = values[0];
  uint32_t& maximum = values[1];
  uint32_t& percent = values[2];
  uint32_t& minimum = values[3];
  const KSPageAccessParameters& c = access->committed;
  if (maximum < minimum) std::swap(maximum, minimum);
  if (loadOnOpen != c.loadOnOpen) {
    access->preloadRequest = 1;
    access->newLoadOnOpen = loadOnOpen;
  }
  if (minimum != 0 && minimum != c.cacheMinimum) access->cacheMinimum = minimum;
  if (percent > 100) percent = 100;
  if (percent != 0 && percent != c.cachePercent) {
    access->trimRequest = percent < c.cachePercent;
    access->cachePercent = percent;
  }
  if (maximum != 0 && maximum != c.cacheMaximum) {
    access->trimRequest = maximum < c.cacheMaximum;
    access->cacheMaximum = maximum;
  }
  access->changed = 1;
}

uint32_t kspaPageSize(const KSPageAccess* access) { return access->committed.pageSize; }
uint32_t kspaPageCount(const KSPageAccess* access) { return access->pageCount; }

void kspaGetInfo(const KSPageAccess* access, uint32_t info[11]) {
  const KSPageAccessParameters& c = access->committed;
  uint32_t cached = access->pages->count;
  info[0] = c.loadOnOpen;
  info[1] = c.cacheMaximum;
  info[2] = c.cachePercent;
  info[3] = c.cacheMinimum;
  info[4] = c.pageSize;
  info[5] = access->pageCount;
  info[6] = access->endPosition;
  info[7] = cached;
  info[8] = uint32_t(cached * (c.pageSize + kPageHeader) + indexMemorySize(access->pages));
  info[9] = access->accesses;
  info[10] = access->hits;
}

void kspaDump(const KSPageAccess* access) {
  const KSPageAccessParameters& c = access->committed;
  std::printf("Pages access\n");
  std::printf("   RetainCount   %d\n", access->retainCount);
  std::printf("   Handle dirty  %s\n", access->changed ? "YES" : "NO");
  std::printf("   Page size     %d\n", int(c.pageSize));
  std::printf("   Load on open  %s\n", c.loadOnOpen ? "YES" : "NO");
  std::printf("   Cache minimum %d\n", int(c.cacheMinimum));
  std::printf("   Cache maximum %d\n", int(c.cacheMaximum));
  std::printf("   Cache percent %d\n", int(c.cachePercent));
  std::printf("   Free list     %d\n", int(c.freeListHead));
  std::printf("   Page count    %d\n", int(access->pageCount));
  std::printf("\n");
  std::printf("   First         %016" PRIxPTR "\n", uintptr_t(access->first));
  std::printf("   Zero          %016" PRIxPTR "\n", uintptr_t(access->zero));
  std::printf("   Last          %016" PRIxPTR "\n", uintptr_t(access->last));
  std::printf("\n");
  std::printf("The list of pages:\n");
  std::printf("  Columens: (the page marked with '*' is the first zero page \n");
  std::printf("     1: Retain count\n");
  std::printf("     2: Page address\n");
  std::printf("     3: Page next\n");
  std::printf("     4: Page prev\n");
  std::printf("     5: Page position\n");
  std::printf("     6: Dirty flag\n");
  for (const KSPageAccessPage* page = access->first; page; page = nextPage(access, page))
    std::printf("  %c %4d %016" PRIxPTR " %016" PRIxPTR " %016" PRIxPTR " %10d %-3s\n",
                page == access->zero ? '*' : ' ', entryOf(page).retainCount, uintptr_t(page),
                uintptr_t(nextPage(access, page)), uintptr_t(previousPage(access, page)), int(page->position),
                entryOf(page).dirty ? "YES" : "NO");
}

void kspaStoreParameters(const KSPageAccessParameters* s, uint8_t bytes[kKSPageAccessParametersBytes]) {
  const uint32_t words[7] = {s->pageSize,     s->loadOnOpen,   s->cacheMinimum, s->cachePercent,
                             s->cacheMaximum, s->freeListHead, s->endPosition};
  for (int i = 0; i < 7; ++i) store_be32(bytes + 4 * i, words[i]);
}

int kspaLoadParameters(const uint8_t* bytes, size_t length, KSPageAccessParameters* settings) {
  if (length != kKSPageAccessParametersBytes) return 0;
  KSPageAccessParameters s{load_be32(bytes),      load_be32(bytes + 4),  load_be32(bytes + 8),
                           load_be32(bytes + 12), load_be32(bytes + 16), load_be32(bytes + 20),
                           load_be32(bytes + 24)};
  if (s.pageSize < 4 || s.cachePercent > 100 || s.endPosition % s.pageSize != 0) return 0;
  if (s.freeListHead != kKSPageAccessNoPage &&
      (s.freeListHead % s.pageSize != 0 || s.freeListHead >= s.endPosition))
    return 0;
  *settings = s;
  return 1;
}
