#include "QVValueStore.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "IOFile.h"
#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSPrimes.h"
#include "KSVoidBTree.h"
#include "KSZone.h"
#include "QVDiskFull.h"
#include "QVPagedBTree.h"
#include "QVPagesAccess.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

constexpr size_t kItemBytes = sizeof(QVValueItem);
static_assert(kItemBytes % 16 == 0, "value bytes stay 16-byte aligned");
constexpr size_t kLooseBytes = 16;
constexpr uint64_t kReadAhead = 256;
constexpr uint64_t kBlock = 512;  // the storage system's block  // before a storeless value: its retain word last

// Header offsets.
constexpr size_t kExtentCount = 0, kSharedHandle = 8, kFreeHandle = 32, kPagesRecord = 56, kDataNumber = 96,
                 kReferences = 100, kMagic = 104, kPreload = 108, kMinimum = 112, kPercent = 116, kMaximum = 120;

uint8_t* bytesOf(QVValueItem* i) { return reinterpret_cast<uint8_t*>(i) + kItemBytes; }
QVValueItem* itemOf(const uint8_t* bytes) {
  return reinterpret_cast<QVValueItem*>(const_cast<uint8_t*>(bytes) - kItemBytes);
}
uint32_t retains(const QVValueItem* i) { return i->flags & kQVItemRetains; }
uint64_t extentFor(uint32_t length) { return (uint64_t{length} + 7) & ~uint64_t{3}; }
uint64_t roundUp4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// ---- Hash and zero list -------------------------------------------------

uint32_t bucketOf(const QVCompactDope* s, uint64_t position) {
  return uint32_t(uint32_t(position) * 1373u) % s->bucketCount;
}

void setBuckets(QVCompactDope* s, uint32_t count) {
  QVValueItem** old = s->buckets;
  uint32_t oldCount = s->bucketCount;
  s->buckets = static_cast<QVValueItem**>(ksZoneMalloc(nullptr, size_t(count) * sizeof(QVValueItem*)));
  std::memset(s->buckets, 0, size_t(count) * sizeof(QVValueItem*));
  s->bucketCount = count;
  for (uint32_t b = 0; old && b < oldCount; ++b) {
    for (QVValueItem* i = old[b]; i;) {
      QVValueItem* next = i->hashNext;
      QVValueItem*& head = s->buckets[bucketOf(s, i->position)];
      i->hashPrevious = nullptr;
      i->hashNext = head;
      if (head) head->hashPrevious = i;
      head = i;
      i = next;
    }
  }
  if (old) ksZoneFree(nullptr, old);
}

void hashInsert(QVCompactDope* s, QVValueItem* i) {
  QVValueItem*& head = s->buckets[bucketOf(s, i->position)];
  i->hashPrevious = nullptr;
  i->hashNext = head;
  if (head) head->hashPrevious = i;
  head = i;
  s->itemCount++;
  s->cacheBytes += uint64_t(i->length) + 32;
  i->flags &= ~kQVItemOutside;
  if (s->itemCount > 2 * uint64_t(s->bucketCount))
    setBuckets(s, ksPrimeAtLeast(uint32_t(std::min<uint64_t>(2 * s->itemCount, UINT32_MAX))));
}

void removeFromHash(QVCompactDope* s, QVValueItem* i) {
  QVValueItem*& head = s->buckets[bucketOf(s, i->position)];
  if (head == i) {
    if (i->hashPrevious) ksBugCheck("qvtdRemoveFromHash: Non Null prev");
    head = i->hashNext;
  } else {
    i->hashPrevious->hashNext = i->hashNext;
  }
  if (i->hashNext) i->hashNext->hashPrevious = i->hashPrevious;
  i->hashNext = i->hashPrevious = nullptr;
  s->itemCount--;
  s->cacheBytes -= uint64_t(i->length) + 32;
  i->flags |= kQVItemOutside;
  if (3 * s->itemCount < s->bucketCount) {
    uint32_t wanted = ksPrimeAtLeast(uint32_t(s->itemCount));
    if (wanted != s->bucketCount) setBuckets(s, wanted);
  }
}

QVValueItem* lookUp(const QVCompactDope* s, uint64_t position) {
  for (QVValueItem* i = s->buckets[bucketOf(s, position)]; i; i = i->hashNext)
    if (i->position == position) return i;
  return nullptr;
}

void zeroUnlink(QVCompactDope* s, QVValueItem* i) {
  if (i->zeroPrevious)
    i->zeroPrevious->zeroNext = i->zeroNext;
  else
    s->zeroHead = i->zeroNext;
  if (i->zeroNext)
    i->zeroNext->zeroPrevious = i->zeroPrevious;
  else
    s->zeroTail = i->zeroPrevious;
  i->zeroNext = i->zeroPrevious = nullptr;
}

void zeroAppend(QVCompactDope* s, QVValueItem* i) {
  i->zeroNext = nullptr;
  i->zeroPrevious = s->zeroTail;
  if (s->zeroTail)
    s->zeroTail->zeroNext = i;
  else
    s->zeroHead = i;
  s->zeroTail = i;
}

void trimCache(QVCompactDope* s) {
  uint64_t target = qvtdCacheTarget(s->extentCount, s->cache);
  while (s->zeroHead && s->itemCount > target) {
    QVValueItem* i = s->zeroHead;
    zeroUnlink(s, i);
    removeFromHash(s, i);
    ksZoneFree(nullptr, i);
    s->evictions++;
  }
}

void retainItem(QVCompactDope* s, QVValueItem* i) {
  if (retains(i) == 0 && !(i->flags & (kQVItemOutside | kQVItemDirty))) zeroUnlink(s, i);
  i->flags++;
}

void releaseItem(QVCompactDope* s, QVValueItem* i) {
  if (retains(i) == 0) ksBugCheck("qvtdReleaseItem: Zero retain count");
  i->flags--;
  if (retains(i)) return;
  if (i->flags & kQVItemOutside) {
    ksZoneFree(nullptr, i);
  } else if (!(i->flags & kQVItemDirty)) {
    zeroAppend(s, i);
    trimCache(s);
  }
}

QVValueItem* newItem(uint64_t position, uint32_t length, uint32_t flags) {
  auto* i = static_cast<QVValueItem*>(ksZoneMalloc(nullptr, kItemBytes + length));
  *i = QVValueItem{position, nullptr, nullptr, nullptr, nullptr, flags, length};
  return i;
}

// ---- Items --------------------------------------------------------------

// The first damage is logged; from then on the store reads what it can and
// writes nothing (qvtdCommit). Takes no lock: called under the store mutex
// and by the page cache's damage sink.
void markDamaged(QVCompactDope* s, const char* format, ...) KS_PRINTF(2, 3);
void markDamaged(QVCompactDope* s, const char* format, ...) {
  if (s->damaged.exchange(true)) return;
  char what[160];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(what, sizeof what, format, arguments);
  va_end(arguments);
  ksLogMessage("Value store file %d is damaged: %s", int(IOFileNumber(s->dataFile)), what);
}

void pagesDamaged(void* owner, const char* what) {
  markDamaged(static_cast<QVCompactDope*>(owner), "access file %d: %s",
              int(IOFileNumber(static_cast<QVCompactDope*>(owner)->accessFile)), what);
}

// A value index names a position in the data file: null (and damage) when
// the extent there is no value the store could have written.
QVValueItem* loadItem(QVCompactDope* s, uint64_t position) {
  s->lookups++;
  if (QVValueItem* i = lookUp(s, position)) {
    retainItem(s, i);
    s->hits++;
    return i;
  }
  if (position == kQVEmptyValue) {
    QVValueItem* i = newItem(kQVEmptyValue, 0, 1);
    hashInsert(s, i);
    return i;
  }
  // One read takes the length and, for a value that ends in the same block
  // of the file, the bytes too; a read never reaches into the next block,
  // which would cost a block read of its own.
  uint8_t head[kReadAhead];
  uint64_t size = IOFileSize(s->dataFile);
  if (position < 4 || position % 4 || position >= size) {
    markDamaged(s, "value index %" PRIu64 " is not in the data file of %" PRIu64 " bytes", position, size);
    return nullptr;
  }
  uint64_t ahead = std::min<uint64_t>(kReadAhead, kBlock - position % kBlock);
  ahead = std::min(ahead, size - position);
  if (ahead < 4 || !IORead(s->dataFile, position, head, ahead)) {
    markDamaged(s, "the length of value %" PRIu64 " cannot be read", position);
    return nullptr;
  }
  uint32_t length = load_be32(head);
  // A length that runs past the file is damage: refused before allocating.
  if (length == 0 || length > 0x7FFFFFFFu || position + 4 + length > size) {
    markDamaged(s, "value %" PRIu64 " says %" PRIu32 " bytes, the data file holds %" PRIu64, position, length, size);
    return nullptr;
  }
  QVValueItem* i = newItem(position, length, 1);
  uint64_t have = std::min<uint64_t>(ahead - 4, length);
  std::memcpy(bytesOf(i), head + 4, have);
  if (have < length && !IORead(s->dataFile, position + 4 + have, bytesOf(i) + have, length - have)) {
    ksZoneFree(nullptr, i);
    markDamaged(s, "value %" PRIu64 " cannot be read", position);
    return nullptr;
  }
  hashInsert(s, i);
  return i;
}

QVValueItem* makeItem(QVCompactDope* s, const void* bytes, uint32_t length) {
  if (length == 0) return loadItem(s, kQVEmptyValue);
  QVValueItem* i = newItem(0, length, kQVItemDirty | kQVItemOutside | 1);
  if (bytes) std::memcpy(bytesOf(i), bytes, length);
  return i;
}

// ---- Trees --------------------------------------------------------------

// The shared-value tree orders by content; the key is an item.
int compareValue(void* argument, const void* key, const void* entry, uint32_t) {
  auto* s = static_cast<QVCompactDope*>(argument);
  auto* k = static_cast<const QVValueItem*>(key);
  QVValueItem* e = loadItem(s, load_be64(entry));
  if (!e) return 1;  // damage, marked: any order ends the search
  uint32_t n = std::min(k->length, e->length);
  int r = std::memcmp(reinterpret_cast<const uint8_t*>(k) + kItemBytes, bytesOf(e), n);
  if (r == 0) r = k->length < e->length ? -1 : k->length > e->length ? 1 : 0;
  releaseItem(s, e);
  return r;
}

// The free-space tree orders by position; the key is a native position.
int comparePosition(void*, const void* key, const void* entry, uint32_t) {
  uint64_t k, p = load_be64(entry);
  std::memcpy(&k, key, 8);
  return k < p ? -1 : k > p ? 1 : 0;
}

struct Extent {
  uint64_t position;
  uint32_t size;
};

Extent extentAt(const uint8_t* entry) { return Extent{load_be64(entry), load_be32(entry + 8)}; }
void storeExtent(uint8_t* entry, Extent e) {
  store_be64(entry, e.position);
  store_be32(entry + 8, e.size);
  store_be32(entry + 12, 0);
}

// A cursor of one call, in its frame.
class TreeCursor {
 public:
  explicit TreeCursor(QVPagedBTree* t) { qvtpbBeginCursor(&c_, t); }
  ~TreeCursor() { qvtpbEndCursor(&c_); }
  TreeCursor(const TreeCursor&) = delete;
  TreeCursor& operator=(const TreeCursor&) = delete;
  operator QVPagedBTreeCursor*() { return &c_; }

 private:
  QVPagedBTreeCursor c_;
};

void indexAdd(QVCompactDope* s, uint64_t position, uint32_t size) { s->freeBySize[size].insert(position); }

void indexRemove(QVCompactDope* s, uint64_t position, uint32_t size) {
  auto it = s->freeBySize.find(size);
  if (it == s->freeBySize.end() || !it->second.erase(position)) {
    markDamaged(s, "free extent %" PRIu64 " of %" PRIu32 " bytes is not in the free-space tree", position, size);
    return;
  }
  if (it->second.empty()) s->freeBySize.erase(it);
}

// The lowest free extent with room for need bytes (first fit), taken from
// its front; else the data end.
uint64_t allocate(QVCompactDope* s, uint32_t length) {
  uint64_t need = extentFor(length), result = UINT64_MAX;
  uint32_t size = 0;
  for (auto it = s->freeBySize.lower_bound(uint32_t(need)); it != s->freeBySize.end(); ++it) {
    if (*it->second.begin() < result) {
      result = *it->second.begin();
      size = it->first;
    }
  }
  if (result == UINT64_MAX) {
    result = s->dataEnd;
    s->dataEnd += need;
  } else {
    TreeCursor c(s->freeSpace);
    indexRemove(s, result, size);
    if (!qvtpbSeek(c, &result, 0)) {
      // The tree lost the extent (a damaged page read empty): the value
      // goes to the end, and the damaged store writes nothing.
      markDamaged(s, "free extent %" PRIu64 " is not in the free-space tree", result);
      result = s->dataEnd;
      s->dataEnd += need;
      s->extentCount++;
      return result;
    }
    if (size == need) {
      qvtpbDeleteAtCursor(c);
    } else {
      storeExtent(qvtpbCurrent(c), Extent{result + need, uint32_t(size - need)});
      qvtpbCurrentChanged(c);
      indexAdd(s, result + need, uint32_t(size - need));
    }
  }
  s->extentCount++;
  return result;
}

void freeExtent(QVCompactDope* s, uint64_t p, uint64_t size) {
  TreeCursor c(s->freeSpace);
  qvtpbSeek(c, &p, 0);
  if (uint8_t* e = qvtpbCurrent(c); e && extentAt(e).position == p + size) {
    indexRemove(s, p + size, extentAt(e).size);
    size += extentAt(e).size;
    qvtpbDeleteAtCursor(c);
  }
  qvtpbSeek(c, &p, 0);
  uint8_t* before = qvtpbPrevious(c);
  if (before && extentAt(before).position + extentAt(before).size == p) {
    Extent x = extentAt(before);
    indexRemove(s, x.position, x.size);
    storeExtent(before, Extent{x.position, uint32_t(x.size + size)});
    qvtpbCurrentChanged(c);
    indexAdd(s, x.position, uint32_t(x.size + size));
  } else {
    uint8_t entry[16];
    storeExtent(entry, Extent{p, uint32_t(size)});
    qvtpbInsert(s->freeSpace, &p, entry);
    indexAdd(s, p, uint32_t(size));
  }
}

// ---- Writing ------------------------------------------------------------

void writeValue(QVCompactDope* s, QVValueItem* i, const char* lengthFault, const char* bytesFault) {
  if (i->position > IOFileSize(s->dataFile)) IOSetFileSize(s->dataFile, i->position);
  // A short value goes with its length in one write: one storage call.
  uint8_t buffer[kReadAhead];
  store_be32(buffer, i->length);
  if (uint64_t{i->length} + 4 <= sizeof buffer) {
    std::memcpy(buffer + 4, bytesOf(i), i->length);
    if (!IOWrite(s->dataFile, i->position, buffer, uint64_t{i->length} + 4)) qvWriteRefused(s->dataFile, lengthFault);
  } else if (!IOWrite(s->dataFile, i->position, buffer, 4)) {
    qvWriteRefused(s->dataFile, lengthFault);
  } else if (!IOWrite(s->dataFile, i->position + 4, bytesOf(i), i->length)) {
    qvWriteRefused(s->dataFile, bytesFault);
  }
  i->flags &= ~kQVItemDirty;
}

int32_t comparePositions(void*, const void* key, const void* element) {
  uint64_t a = static_cast<const QVValueItem*>(key)->position, b = static_cast<const QVValueItem*>(element)->position;
  return a < b ? -1 : a > b ? 1 : 0;
}

void leaveDirtyTree(QVCompactDope* s, QVValueItem* i) {
  if (s->dirty && (i->flags & kQVItemDirty)) ksvbRemove(s->dirty, i);
  i->flags &= ~kQVItemDirty;
}

// A stored value's extent given back: the item leaves the cache.
void dropStored(QVCompactDope* s, QVValueItem* i) {
  freeExtent(s, i->position, extentFor(i->length));
  s->extentCount--;
  leaveDirtyTree(s, i);
  if (!(i->flags & kQVItemOutside)) removeFromHash(s, i);
  i->position = 0;
}

void readHeaderFields(QVCompactDope* s) {
  s->extentCount = load_be64(s->header + kExtentCount);
  if (s->extentCount == 0) s->extentCount = load_be64(s->header + kSharedHandle + 8);
  s->referenceCount = load_be32(s->header + kReferences);
  s->cache = QVValueCacheParameters{load_be32(s->header + kPreload), load_be32(s->header + kMaximum),
                                    load_be32(s->header + kPercent), load_be32(s->header + kMinimum)};
}

void freeStore(QVCompactDope* s) {
  if (s->unlink) {
    IOUnlinkFile(s->dataFile);
    IOUnlinkFile(s->accessFile);
  }
  IOCloseFile(s->dataFile);
  IOCloseFile(s->accessFile);
  // A value still retained belongs to rows of another session (a table
  // replaces its store after a refused commit under them): it leaves as a
  // value not stored yet, which any store releases or stores anew.
  for (uint32_t b = 0; b < s->bucketCount; ++b) {
    for (QVValueItem* i = s->buckets[b]; i;) {
      QVValueItem* next = i->hashNext;
      if (retains(i) == 0) {
        ksZoneFree(nullptr, i);
      } else {
        i->position = 0;
        i->zeroNext = i->zeroPrevious = i->hashNext = i->hashPrevious = nullptr;
        i->flags |= kQVItemOutside | kQVItemDirty;
      }
      i = next;
    }
  }
  if (s->dirty) ksvbRelease(s->dirty);
  ksZoneFree(nullptr, s->buckets);
  if (s->shared) qvtpbRelease(s->shared);
  if (s->freeSpace) qvtpbRelease(s->freeSpace);
  if (s->pages) qvtpaRelease(s->pages);
  s->~QVCompactDope();
  ksZoneFree(nullptr, s);
}

void preload(QVCompactDope* s) {
  if (qvtdCacheTarget(s->extentCount, s->cache) == 0) return;
  uint64_t size = IOFileSize(s->dataFile);
  TreeCursor c(s->freeSpace);
  uint8_t* next = qvtpbFirst(c);
  for (uint64_t p = 4; p < size;) {
    if (next && extentAt(next).position == p) {
      p += extentAt(next).size;
      next = qvtpbNext(c);
      continue;
    }
    QVValueItem* i = loadItem(s, p);
    if (!i) return;
    p += extentFor(i->length);
    releaseItem(s, i);
  }
}

}  // namespace

uint64_t qvtdCacheTarget(uint64_t extents, const QVValueCacheParameters& p) {
  uint64_t target = (extents * p.percent + 99) / 100;
  if (target < p.minimum) target = p.minimum;
  if (target > p.maximum) target = p.maximum;
  return target;
}

// ---- Life ---------------------------------------------------------------

QVCompactDope* qvtdOpen(IOFile* accessFile, IOFile* dataFile) {
  void* memory = ksZoneMalloc(nullptr, sizeof(QVCompactDope));
  std::memset(memory, 0, sizeof(QVCompactDope));
  auto* s = new (memory) QVCompactDope();
  s->retainCount = 1;
  s->accessFile = accessFile;
  s->dataFile = dataFile;
  const char* why = nullptr;
  uint8_t magic[4] = {};
  if (!IORead(accessFile, 0, s->header, kQVValueHeaderBytes)) {
    why = "Cannot read compact dope header";
  } else if (load_be32(s->header + kMagic) != kQVValueAccessMagic) {
    why = "Wrong magic number";
  } else if (IOFileSize(dataFile) < 4 || !IORead(dataFile, 0, magic, 4) || load_be32(magic) != kQVValueDataMagic) {
    why = "Wrong magic number in the data file";
  }
  if (!why) {
    readHeaderFields(s);
    uint64_t buckets = s->extentCount < s->cache.maximum ? s->extentCount : s->cache.maximum;
    setBuckets(s, ksPrimeAtLeast(uint32_t(std::min<uint64_t>(buckets, UINT32_MAX))));
    // The records inside the header are a file's bytes: a damaged one is refused.
    s->pages = qvtpaOpen(s->header + kPagesRecord, kQVPagesAccessHeaderBytes, accessFile);
    if (!s->pages) why = "qvtdOpen: damaged page cache record";
  }
  if (!why) {
    qvtpaSetDamageSink(s->pages, pagesDamaged, s);
    s->dataEnd = roundUp4(IOFileSize(dataFile));
    s->shared = qvtpbOpen(s->pages, s->header + kSharedHandle, kQVPagedBTreeHandleBytes, s, compareValue);
    s->freeSpace = qvtpbOpen(s->pages, s->header + kFreeHandle, kQVPagedBTreeHandleBytes, s, comparePosition);
    // Both trees hold 16-byte entries (position and count, or position
    // and size): a handle of another size would copy past the entries.
    if (!s->shared || !s->freeSpace || s->shared->committed.entrySize != 16 || s->freeSpace->committed.entrySize != 16)
      why = "qvtdOpen: damaged tree handle";
  }
  char extentWhy[160];
  if (!why) {
    // The free-space tree is read whole here: its damage refuses the open.
    // A committed extent ends inside the data file: every change of the
    // tree marks the store changed, and its commit sets the file's size to
    // the data end, which no extent passes, in the same storage commit as
    // the tree. One past it is damage, and would have the next value
    // written there grow the file to wherever its position points.
    TreeCursor c(s->freeSpace);
    for (uint8_t* e = qvtpbFirst(c); e; e = qvtpbNext(c)) {
      const Extent x = extentAt(e);
      if (x.position < 4 || x.size == 0 || x.position % 4 || x.size % 4 || x.position >> 48) {
        why = "qvtdOpen: a free extent is no extent of a data file";
        break;
      }
      if (x.position + x.size > s->dataEnd) {
        snprintf(extentWhy, sizeof extentWhy,
                 "qvtdOpen: free extent %" PRIu64 " of %" PRIu32 " bytes passes the data file's end %" PRIu64,
                 x.position, x.size, s->dataEnd);
        why = extentWhy;
        break;
      }
      indexAdd(s, x.position, x.size);
    }
    if (!why && s->damaged) why = "qvtdOpen: damaged free-space tree";
  }
  if (why) {
    ksLogMessage("Value store files %d and %d refused: %s", int(IOFileNumber(accessFile)), int(IOFileNumber(dataFile)),
                 why);
    // The store owned both files from the call on: they close with it.
    freeStore(s);
    return nullptr;
  }
  if (s->cache.preload) preload(s);
  return s;
}

QVCompactDope* qvtdCreate(IOTransaction* transaction, uint16_t zone) {
  IOFile* data = IOCreateFile(transaction, kQVValueDataFileType, zone);
  IOFile* access = IOCreateFile(transaction, kQVValueAccessFileType, zone);
  // A store whose files or first blocks the storage refused (a full disk,
  // a zone that cannot take them) is not made: null, and the files made go
  // with the transaction's rollback.
  auto refused = [&] {
    if (data) IOCloseFile(data);
    if (access) IOCloseFile(access);
    return nullptr;
  };
  if (!data || !access) return refused();
  uint8_t magic[4];
  store_be32(magic, kQVValueDataMagic);
  if (!IOWrite(data, 0, magic, 4)) return refused();
  uint8_t h[kQVValueHeaderBytes] = {};
  const uint8_t emptyTree[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0};
  std::memcpy(h + kSharedHandle, emptyTree, sizeof emptyTree);
  std::memcpy(h + kFreeHandle, emptyTree, sizeof emptyTree);
  QVPagesAccessHeader pages{kQVPagesNoPage, kQVValuePageSize, kQVValuePageSize, 2000, 80, 20000, 0, 0};
  qvtpaStoreHeader(&pages, h + kPagesRecord);
  store_be32(h + kDataNumber, uint32_t(IOFileNumber(data)));
  store_be32(h + kMagic, kQVValueAccessMagic);
  store_be32(h + kMinimum, 2000);
  store_be32(h + kPercent, 80);
  store_be32(h + kMaximum, 20000);
  if (!IOWrite(access, 0, h, sizeof h) || !IOSetFileSize(access, kQVValuePageSize)) return refused();
  QVCompactDope* s = qvtdOpen(access, data);
  if (!s) return nullptr;  // the store closed both files
  s->changed = true;
  return s;
}

QVCompactDope* qvtdOpenByNumber(IOSystem* system, int32_t accessFile, int32_t dataFile) {
  IOFile* access = IOOpenFile(system, accessFile);
  IOFile* data = IOOpenFile(system, dataFile);
  // After a failed device write a file's descriptor may not be read back:
  // the caller marks the table damaged.
  if (!access || !data) {
    if (access) IOCloseFile(access);
    if (data) IOCloseFile(data);
    return nullptr;
  }
  return qvtdOpen(access, data);
}

QVCompactDope* qvtdOpenInSnapshot(IOSnapshot* snapshot, int32_t accessFile, int32_t dataFile) {
  IOFile* access = IOOpenFileInSnapshot(snapshot, accessFile);
  IOFile* data = IOOpenFileInSnapshot(snapshot, dataFile);
  if (!access || !data) ksBugCheck("qvtdOpenInSnapshot: cannot open files");
  return qvtdOpen(access, data);
}

void qvtdRelease(QVCompactDope* s) {
  {
    Lock lock(s->mutex);
    if (--s->retainCount > 0) return;
  }
  freeStore(s);
}

void qvtdUnlink(QVCompactDope* s) {
  Lock lock(s->mutex);
  s->unlink = true;
  s->changed = true;
}

bool qvtdConnect(QVCompactDope* s, IOTransaction* transaction) {
  Lock lock(s->mutex);
  s->connected = IOConnect(transaction, s->accessFile) && IOConnect(transaction, s->dataFile);
  return s->connected;
}

void qvtdSetDiskZone(QVCompactDope* s, uint16_t zone) {
  IOSetFileDiskZone(s->dataFile, zone);
  IOSetFileDiskZone(s->accessFile, zone);
}

bool qvtdSetCipher(QVCompactDope* s, int kind, int random, const uint8_t* key, const volatile int* cancel) {
  if (!s) return true;
  if (!IOSetFileCipher(s->dataFile, kind, random, key, cancel)) return false;
  return IOSetFileCipher(s->accessFile, kind, random, key, cancel) != 0;
}

bool qvtdClearCipher(QVCompactDope* s, const volatile int* cancel) {
  if (!s) return true;
  if (!IOClearFileCipher(s->dataFile, cancel)) return false;
  return IOClearFileCipher(s->accessFile, cancel) != 0;
}

bool qvtdDamaged(const QVCompactDope* s) { return s->damaged.load(std::memory_order_relaxed); }

int32_t qvtdDataFileNumber(QVCompactDope* s) { return IOFileNumber(s->dataFile); }
int32_t qvtdAccessFileNumber(QVCompactDope* s) { return IOFileNumber(s->accessFile); }

// ---- Settings -----------------------------------------------------------

bool qvtdSetCacheParameters(QVCompactDope* s, QVValueCacheParameters* v) {
  Lock lock(s->mutex);
  bool changed = false;
  if (v->maximum < v->minimum) {
    std::swap(v->maximum, v->minimum);
    changed = true;
  }
  if (v->preload != s->cache.preload) {
    if (s->cache.preload == 0)
      s->preloadRequested = true;
    else
      s->trimAllowed = true;
    s->cache.preload = v->preload;
    s->headerChanged = changed = true;
  }
  for (auto [mine, given] : {std::pair{&s->cache.minimum, v->minimum}, std::pair{&s->cache.percent, v->percent},
                             std::pair{&s->cache.maximum, v->maximum}}) {
    if (*mine != given) {
      *mine = given;
      s->headerChanged = changed = true;
    }
  }
  return changed;
}

void qvtdGetCacheParameters(QVCompactDope* s, uint32_t w[9]) {
  Lock lock(s->mutex);
  w[0] = s->cache.preload;
  w[1] = s->cache.maximum;
  w[2] = s->cache.percent;
  w[3] = s->cache.minimum;
  w[5] = uint32_t(s->extentCount);
  w[6] = uint32_t(IOFileSize(s->dataFile) + 32 * uint64_t(s->referenceCount));
  w[7] = uint32_t(s->itemCount);
  w[8] = uint32_t(s->cacheBytes);
}

void qvtdGetStatistics(QVCompactDope* s, uint32_t w[kQVValueStatisticsWords]) {
  Lock lock(s->mutex);
  // Every shared content holds one extent; the rest each serve one place.
  const uint64_t shared = s->shared->count;
  const uint64_t single = s->extentCount > shared ? s->extentCount - shared : 0;
  const uint64_t figures[kQVValueStatisticsWords] = {
      IOFileSize(s->dataFile), IOFileSize(s->accessFile), single,        shared, s->cache.minimum, s->cache.maximum,
      s->cache.percent,        s->itemCount,               s->lookups,    s->hits, s->cacheBytes};
  for (int i = 0; i < kQVValueStatisticsWords; ++i) w[i] = uint32_t(figures[i]);
}

// ---- Values -------------------------------------------------------------

uint8_t* qvtdNewValue(QVCompactDope* s, const void* bytes, uint32_t length) {
  if (s) {
    Lock lock(s->mutex);
    return bytesOf(makeItem(s, bytes, length));
  }
  auto* b = static_cast<uint8_t*>(ksZoneMalloc(nullptr, kLooseBytes + length));
  store_be32(b + kLooseBytes - 4, 0);
  uint32_t one = 1;
  std::memcpy(b + kLooseBytes - 4, &one, 4);
  if (bytes) std::memcpy(b + kLooseBytes, bytes, length);
  return b + kLooseBytes;
}

uint8_t* qvtdGetValue(QVCompactDope* s, QVValueIndex index) {
  Lock lock(s->mutex);
  if (index != kQVEmptyValue) index &= ~QVValueIndex{1};
  QVValueItem* item = loadItem(s, index);
  return item ? bytesOf(item) : nullptr;
}

uint8_t* qvtdRetainValue(QVCompactDope* s, uint8_t* value) {
  if (s) {
    Lock lock(s->mutex);
    retainItem(s, itemOf(value));
    return value;
  }
  uint32_t n;
  std::memcpy(&n, value - 4, 4);
  ++n;
  std::memcpy(value - 4, &n, 4);
  return value;
}

void qvtdReleaseValue(QVCompactDope* s, uint8_t* value) {
  if (!value) return;
  if (s) {
    Lock lock(s->mutex);
    releaseItem(s, itemOf(value));
    return;
  }
  uint32_t n;
  std::memcpy(&n, value - 4, 4);
  if (--n == 0) {
    ksZoneFree(nullptr, value - kLooseBytes);
    return;
  }
  std::memcpy(value - 4, &n, 4);
}

uint32_t qvtdValueLength(const uint8_t* value) { return itemOf(value)->length; }

QVValueIndex qvtdIndex(QVCompactDope* s, uint8_t* value, bool shared) {
  Lock lock(s->mutex);
  QVValueItem* item = itemOf(value);
  uint32_t length = item->length;
  if (length == 0) return kQVEmptyValue;
  s->referenceCount++;
  uint64_t position;
  QVValueIndex index;
  if (shared) {
    TreeCursor c(s->shared);
    if (qvtpbSeek(c, item, 0)) {
      uint8_t* e = qvtpbCurrent(c);
      position = load_be64(e);
      store_be64(e + 8, load_be64(e + 8) + 1);
      qvtpbCurrentChanged(c);
    } else {
      position = allocate(s, length);
      uint8_t entry[16];
      store_be64(entry, position);
      store_be64(entry + 8, 1);
      qvtpbResetCursor(c);
      // The seek and the insert disagree only when a comparison met damage
      // (an unreadable value compares as any order): marked, the store
      // writes nothing and its table refuses the commit.
      if (!qvtpbInsert(s->shared, item, entry))
        markDamaged(s, "shared value %" PRIu64 " cannot be entered in the shared-value tree", position);
    }
    index = position;
  } else {
    position = allocate(s, length);
    index = position | 1;
  }
  s->changed = true;
  if (item->position == 0) {
    if (!(item->flags & kQVItemOutside)) ksBugCheck("qvtdIndex: In cache");
    if (!(item->flags & kQVItemDirty)) ksBugCheck("qvtdIndex: Not dirty");
    if (retains(item) == 0) ksBugCheck("qvtdIndex: Zero retain count");
    item->position = position;
    QVValueItem* cached = lookUp(s, position);
    if (s->connected && (!cached || (cached->flags & kQVItemDirty))) {
      writeValue(s, item, "qvtdIndex: Cannot write length", "qvtdIndex: Cannot write");
      if (cached) leaveDirtyTree(s, cached);
    }
    if (!cached) {
      hashInsert(s, item);
      if (item->flags & kQVItemDirty) {
        if (!s->dirty) s->dirty = ksvbCreate(nullptr, comparePositions);
        if (!ksvbInsert(s->dirty, item, item)) ksBugCheck("qvtdIndex: Not inserted");
      }
    }
  }
  return index;
}

void qvtdReleaseIndex(QVCompactDope* s, QVValueIndex index) {
  if (index == kQVEmptyValue || index == kQVNoValue) return;
  Lock lock(s->mutex);
  uint64_t position = index & ~QVValueIndex{1};
  QVValueItem* item = loadItem(s, position);
  if (!item) return;  // damage, marked: the extent stays taken
  if (index & 1) {
    dropStored(s, item);
  } else {
    TreeCursor c(s->shared);
    if (!qvtpbSeek(c, item, 0)) {
      markDamaged(s, "shared value %" PRIu64 " is not in the shared-value tree", position);
      releaseItem(s, item);
      return;
    }
    uint8_t* e = qvtpbCurrent(c);
    uint64_t references = load_be64(e + 8) - 1;
    if (references) {
      store_be64(e + 8, references);
      qvtpbCurrentChanged(c);
    } else {
      qvtpbDeleteAtCursor(c);
      dropStored(s, item);
    }
  }
  releaseItem(s, item);
  s->referenceCount--;
  s->changed = true;
}

// ---- Commit -------------------------------------------------------------

void qvtdCommit(QVCompactDope* s) {
  Lock lock(s->mutex);
  // A damaged store writes nothing: its table refuses every commit first
  // (QVPhysicalTable.h); this keeps a racing one from writing damage back.
  if (s->damaged) {
    s->changed = s->headerChanged = s->trimAllowed = s->preloadRequested = false;
    s->connected = false;
    return;
  }
  if (s->changed) {
    if (s->dirty) {
      for (int more = ksvbFirst(s->dirty); more; more = ksvbNext(s->dirty)) {
        auto* i = static_cast<QVValueItem*>(ksvbCurrent(s->dirty));
        writeValue(s, i, "qvtdCommitCache: Cannot write length", "qvtdCommitCache: Cannot write");
        if (retains(i) == 0) zeroAppend(s, i);
      }
      ksvbRelease(s->dirty);
      s->dirty = nullptr;
      trimCache(s);
    }
    // The file reaches the data end, so that an extent freed at the end
    // stays inside it and reopening finds the same data end.
    if (IOFileSize(s->dataFile) < s->dataEnd && !IOSetFileSize(s->dataFile, s->dataEnd))
      qvWriteRefused(s->dataFile, "qvtdCommitCache: Set size");
    qvtpbCommitHandle(s->shared, s->header + kSharedHandle);
    qvtpbCommitHandle(s->freeSpace, s->header + kFreeHandle);
    qvtpaCommit(s->pages, s->header + kPagesRecord);
    s->headerChanged = true;
  }
  if (s->headerChanged) {
    store_be64(s->header + kExtentCount, s->extentCount);
    store_be32(s->header + kDataNumber, uint32_t(IOFileNumber(s->dataFile)));
    store_be32(s->header + kReferences, s->referenceCount);
    store_be32(s->header + kPreload, s->cache.preload);
    store_be32(s->header + kMinimum, s->cache.minimum);
    store_be32(s->header + kPercent, s->cache.percent);
    store_be32(s->header + kMaximum, s->cache.maximum);
    if (!IOWrite(s->accessFile, 0, s->header, kQVValueHeaderBytes)) qvWriteRefused(s->accessFile, "qvtdCommit Write failed");
    s->trimAllowed = true;
  }
  if (s->unlink) {
    IOUnlinkFile(s->accessFile);
    IOUnlinkFile(s->dataFile);
    s->unlink = false;
  }
  if (s->trimAllowed && s->zeroHead) trimCache(s);
  if (s->preloadRequested) preload(s);
  // The data end only grows: values allocated at the end and released
  // before the commit leave free extents past the file's end.
  uint64_t fileEnd = roundUp4(IOFileSize(s->dataFile));
  if (fileEnd > s->dataEnd) s->dataEnd = fileEnd;
  s->changed = s->headerChanged = s->trimAllowed = s->preloadRequested = false;
  // The storage commit that follows lets go of both files: until the next
  // connection, new values wait in the cache instead of failing to write.
  s->connected = false;
}

void qvtdPreload(QVCompactDope* s) {
  Lock lock(s->mutex);
  preload(s);
}

void qvtdForEachSharedValue(QVCompactDope* s, void* context, QVSharedValueCallback callback) {
  Lock lock(s->mutex);
  TreeCursor c(s->shared);
  for (uint8_t* e = qvtpbFirst(c); e; e = qvtpbNext(c)) {
    QVValueItem* i = loadItem(s, load_be64(e));
    if (!i) continue;
    callback(context, i->length, bytesOf(i), uint32_t(load_be64(e + 8)));
    releaseItem(s, i);
  }
}
