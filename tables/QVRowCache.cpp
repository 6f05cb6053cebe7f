// Rows of a physical table in memory: the row cache, loading and the data
// buffer helpers. Every function here runs under the table mutex.
#include "QVRowCache.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSLockManager.h"
#include "KSPrimes.h"
#include "QVPhysicalTable.h"
#include "QVTRowLayout.h"
#include "QVValueStore.h"

namespace {

// A data buffer starts with a 4-byte reference count and a 4-byte row index. The out-of-line
// pointer slots follow, then the row image as the table file stores it.
constexpr size_t kBufferHeader = 8;

// Locks the mutex just when the caller says it is not held yet, and unlocks on every return path.
// Code here that already holds the mutex passes 0.
struct MutexScope {
  QVPhysicalTable* table;
  bool take;
  MutexScope(QVPhysicalTable* t, int takeMutex) : table(t), take(takeMutex != 0) {
    if (take) table->mutex.lock();
  }
  ~MutexScope() {
    if (take) table->mutex.unlock();
  }
};

// Bits count from the top of each byte: k = 9 is byte 1, mask 0x40. In a row image bit 0 says the
// slot is in use and bit column + 1 that the column is null; in row->loaded bit 0 stands for the
// whole row and bit column + 1 for one column.
bool testBit(const uint8_t* bits, uint32_t k) { return (bits[k / 8] & (0x80u >> (k % 8))) != 0; }
void setBit(uint8_t* bits, uint32_t k) { bits[k / 8] |= uint8_t(0x80u >> (k % 8)); }
void clearBit(uint8_t* bits, uint32_t k) { bits[k / 8] &= uint8_t(~(0x80u >> (k % 8))); }

// Depends on the layout alone, so what addRow adds to cacheBytes is what an eviction under the
// same layout takes off again. Out-of-line values are not counted.
uint32_t rowShare(const QVTRowLayout* l) { return uint32_t(l->rowSize) + uint32_t(l->bitmapBytes) + 40; }

uint8_t** largeSlots(uint8_t* buffer) { return reinterpret_cast<uint8_t**>(buffer + kBufferHeader); }

// The product wraps at 32 bits, which is harmless for a hash. The size must not be 0.
uint32_t chainOf(uint32_t index, uint32_t size) { return (index * kQVRowCacheHashFactor) % size; }

// The loaded bitmap lies directly behind the struct, hence the extra bytes. Zeroed memory means no
// column loaded, no references and no links.
QVPhysicalRow* newRow(const QVTRowLayout* l) {
  auto* row = static_cast<QVPhysicalRow*>(calloc(1, sizeof(QVPhysicalRow) + size_t(l->bitmapBytes)));
  if (!row) ksBugCheck("qvptLoadRow: out of memory");
  return row;
}

// A slot that cannot be read (a cut table file, a storage read error) is
// damage: the table is marked and the slot reads as unused.
bool readSlot(QVPhysicalTable* t, uint32_t index, uint8_t* image) {
  // Widened before multiplying, so a high index in a large file does not overflow 32 bits.
  uint64_t position = uint64_t(t->rowStart) + uint64_t(index) * t->rowLength;
  if (IORead(t->file, position, image, t->rowLength)) return true;
  // Zeros clear bit 0 of the image, and that is what makes the slot read as unused.
  memset(image, 0, t->rowLength);
  qvptMarkDamaged(t, "row %u at position %" PRIu64 " cannot be read", unsigned(index), position);
  return false;
}

// Replaces the whole image, including columns that qvptFillColumn set one by one, and marks
// everything loaded. A failed read is marked loaded too, so the row then reads as unused and is
// not read again on the next access.
void readImage(QVPhysicalTable* t, QVPhysicalRow* row) {
  readSlot(t, qvptRowDataIndex(row->data), qvptRowImage(t->layout, row->data));
  memset(row->loaded, 0xFF, size_t(t->layout->bitmapBytes));
}

// Moves the rows to a new chain array without reallocating them, so pointers to rows stay valid.
// Chains are picked by row->index here but by the index in the data buffer in linkAtHead, so the
// two must agree.
void rehash(QVPhysicalTable* t, uint32_t size) {
  auto** chains = static_cast<QVPhysicalRow**>(calloc(size, sizeof(QVPhysicalRow*)));
  if (!chains) ksBugCheck("qvptRehash: out of memory");
  for (uint32_t c = 0; c < t->hashSize; ++c) {
    for (QVPhysicalRow* r = t->chains[c]; r;) {
      // Saved first, because hashNext is overwritten when the row joins its new chain.
      QVPhysicalRow* next = r->hashNext;
      uint32_t k = chainOf(r->index, size);
      r->hashPrevious = nullptr;
      r->hashNext = chains[k];
      if (chains[k]) chains[k]->hashPrevious = r;
      chains[k] = r;
      r = next;
    }
  }
  free(t->chains);
  t->chains = chains;
  t->hashSize = size;
}

// Reads the index from the data buffer, so row->data must be set and initialised before the row is
// linked.
void linkAtHead(QVPhysicalTable* t, QVPhysicalRow* row) {
  uint32_t k = chainOf(qvptRowDataIndex(row->data), t->hashSize);
  row->hashPrevious = nullptr;
  row->hashNext = t->chains[k];
  if (t->chains[k]) t->chains[k]->hashPrevious = row;
  t->chains[k] = row;
}

// Adds a new row to the hash and the counts (the load path: rehash first).
void addRow(QVPhysicalTable* t, QVPhysicalRow* row) {
  // Grows once chains average more than two rows. With 7 chains, 14 cached rows are still
  // accepted; at 15 the new size is ksPrimeAtLeast(30).
  if (t->cachedRows > 2 * t->hashSize) {
    uint32_t size = qvptHashSizeFor(t);
    if (size != t->hashSize) rehash(t, size);
  }
  linkAtHead(t, row);
  t->cachedRows++;
  t->loads++;
  t->cacheBytes += rowShare(t->layout);
}

// Counts the lookup but not the hit and does not retain the row; both are left to the caller.
QVPhysicalRow* findRow(QVPhysicalTable* t, uint32_t index) {
  t->lookups++;
  for (QVPhysicalRow* r = t->chains[chainOf(index, t->hashSize)]; r; r = r->hashNext)
    if (r->index == index) return r;
  return nullptr;
}

// The row must be on the zero list, that is, have a retain count of 0. A row with both links null
// is taken for the only entry, so calling this for a row not on the list would drop the whole
// list.
void unlinkZero(QVPhysicalTable* t, QVPhysicalRow* row) {
  if (row->zeroPrevious) row->zeroPrevious->zeroNext = row->zeroNext;
  else t->zeroHead = row->zeroNext;
  if (row->zeroNext) row->zeroNext->zeroPrevious = row->zeroPrevious;
  else t->zeroTail = row->zeroPrevious;
  row->zeroNext = row->zeroPrevious = nullptr;
}

// Released rows join at the tail and eviction takes from the head, so the row released longest ago
// goes first.
void appendZero(QVPhysicalTable* t, QVPhysicalRow* row) {
  if (t->zeroTail && t->zeroTail->zeroNext) ksBugCheck("qvptInsertInZero: zeroLast->next not Null");
  row->zeroNext = nullptr;
  row->zeroPrevious = t->zeroTail;
  if (t->zeroTail) t->zeroTail->zeroNext = row;
  else t->zeroHead = row;
  t->zeroTail = row;
}

// Gives up the row's own reference to the buffer. If a reader still holds the buffer, it outlives
// the row and is freed on the reader's release.
void freeRow(QVPhysicalTable* t, QVPhysicalRow* row) {
  qvptReleaseRowData(t, t->layout, row->data, t->valueStore, 0);
  if (row->rowLock) kssllFreeLock(row->rowLock);
  free(row);
}

// Takes a row out of the cache for good.
void evict(QVPhysicalTable* t, QVPhysicalRow* row) {
  unlinkZero(t, row);
  qvptRemoveFromHash(t, row);
  t->cachedRows--;
  t->evictions++;
  t->cacheBytes -= rowShare(t->layout);
  freeRow(t, row);
}

// The row the next trim would evict, taken out of the cache with its
// buffer emptied, for a load to reuse: a scan past the cache's target then
// allocates and frees nothing per row. Null when the cache is below its
// target, or the buffer is still held by a reader.
QVPhysicalRow* takeForReuse(QVPhysicalTable* t) {
  QVPhysicalRow* row = t->zeroHead;
  if (!row || t->cachedRows < qvptCacheTarget(t)) return nullptr;
  // The row itself holds one reference. A higher count means a reader still uses the bytes, and
  // overwriting them would change the row under it.
  uint32_t count;
  memcpy(&count, row->data, 4);
  if (count != 1) return nullptr;
  unlinkZero(t, row);
  qvptRemoveFromHash(t, row);
  t->cachedRows--;
  t->evictions++;
  t->cacheBytes -= rowShare(t->layout);
  // The values must be released here, because qvptInitRowData later clears the slots without
  // looking at them.
  uint8_t** slots = largeSlots(row->data);
  for (uint32_t i = 0; i < t->layout->outOfLineCount; ++i)
    if (slots[i]) qvtdReleaseValue(static_cast<QVCompactDope*>(t->valueStore), slots[i]);
  if (row->rowLock) kssllFreeLock(row->rowLock);
  uint8_t* data = row->data;
  // Brings the struct and its loaded bitmap back to the state newRow gives. Only the buffer
  // pointer is carried over, so it is saved before the wipe.
  memset(row, 0, sizeof(QVPhysicalRow) + size_t(t->layout->bitmapBytes));
  row->data = data;
  return row;
}

}  // namespace

// ---- Cache shape ----------------------------------------------------------

uint32_t qvptCacheTarget(const QVPhysicalTable* t) {
  // The percentage rounds up: 101 rows at 10 percent give (1010 + 99) / 100 = 11. The maximum is
  // applied last, so it wins if it is below the minimum.
  uint32_t target = (t->rowCount * t->cachePercent + 99) / 100;
  if (target < t->cacheMinimum) target = t->cacheMinimum;
  if (target > t->cacheMaximum) target = t->cacheMaximum;
  return target;
}

// The wide gap between growing and shrinking keeps the size from flipping back and forth. With 101
// chains, 34 to 202 rows keep the size, 203 rows grow it and 33 rows shrink it.
uint32_t qvptHashSizeFor(const QVPhysicalTable* t) {
  if (t->cachedRows > 2 * t->hashSize) return ksPrimeAtLeast(2 * t->cachedRows);
  if (t->cachedRows * 3 >= t->hashSize) return t->hashSize;
  return ksPrimeAtLeast(t->cachedRows);
}

void qvptInitCache(QVPhysicalTable* t) {
  // Sized for the most rows the cache is meant to hold, so that a full cache has about one row per
  // chain.
  uint32_t n = t->rowCount < t->cacheMaximum ? t->rowCount : t->cacheMaximum;
  t->hashSize = ksPrimeAtLeast(n);
  // chainOf divides by the size, so an empty table still needs one chain.
  if (t->hashSize == 0) t->hashSize = 1;
  t->chains = static_cast<QVPhysicalRow**>(calloc(t->hashSize, sizeof(QVPhysicalRow*)));
  if (!t->chains) ksBugCheck("qvptInitCache: out of memory");
  t->cachedRows = 0;
  t->zeroHead = t->zeroTail = nullptr;
  t->loads = t->lookups = t->hits = t->evictions = 0;
}

// Links first and then checks the size, and leaves cachedRows alone, unlike addRow. The caller
// keeps the count.
void qvptInsertInHash(QVPhysicalTable* t, QVPhysicalRow* row) {
  linkAtHead(t, row);
  if (t->cachedRows > 2 * t->hashSize) {
    uint32_t size = ksPrimeAtLeast(2 * t->cachedRows);
    if (size != t->hashSize) rehash(t, size);
  }
}

void qvptRemoveFromHash(QVPhysicalTable* t, QVPhysicalRow* row) {
  if (row->hashPrevious) {
    row->hashPrevious->hashNext = row->hashNext;
  } else {
    uint32_t k = chainOf(qvptRowDataIndex(row->data), t->hashSize);
    // A row without a predecessor must head its chain. Anything else means the row is not in the
    // hash or its index has changed since it was linked.
    if (t->chains[k] != row) ksBugCheck("qvptRemoveFromHash: Non Null prev");
    t->chains[k] = row->hashNext;
  }
  if (row->hashNext) row->hashNext->hashPrevious = row->hashPrevious;
  row->hashNext = row->hashPrevious = nullptr;
  // With 101 chains this shrinks at 33 rows, since 99 < 101, but not at 34. The row is already
  // unlinked, so a rehash does not carry it over.
  if (t->cachedRows * 3 < t->hashSize) {
    uint32_t size = ksPrimeAtLeast(t->cachedRows);
    if (size == 0) size = 1;
    if (size != t->hashSize) rehash(t, size);
  }
}

// Indexes from the first unused one up to inCoreLimit can be served only from the cache;
// qvptLoadRow refuses to read them from the file.
uint32_t qvptRowIndexLimit(QVPhysicalTable* t) {
  uint32_t first = qvtfhFirstUnused(&t->freeRows);
  return t->freeRows.inCoreLimit > first ? t->freeRows.inCoreLimit : first;
}

uint32_t qvptRowVersion(const QVPhysicalRow* row) { return row->version; }

// ---- Loading -------------------------------------------------------------

void qvptPrefetchRow(const QVPhysicalTable* t, uint32_t index) {
  // Hints at the chain head only. It neither looks up the row nor changes any count.
  __builtin_prefetch(&t->chains[chainOf(index, t->hashSize)]);
}

// Returns the row retained, so each non-null result needs a qvptReleasePhysicalRow. Null means the
// index is out of range or the slot is unused. The caller must hold the mutex.
QVPhysicalRow* qvptLoadRow(QVPhysicalTable* t, uint32_t index, int reload) {
  if (index >= qvptRowIndexLimit(t)) return nullptr;
  QVPhysicalRow* row = findRow(t, index);
  if (row) {
    t->hits++;
    // A row with no references sits on the zero list and must leave it before it is retained, or a
    // trim could free it while in use.
    if (row->retainCount == 0) unlinkZero(t, row);
    row->retainCount++;
    // Without reload, a cached row may come back with only some of its columns loaded.
    if (reload && !testBit(row->loaded, 0)) readImage(t, row);
  } else {
    if (index >= qvtfhFirstUnused(&t->freeRows)) return nullptr;
    row = takeForReuse(t);
    uint8_t* data = row ? row->data : qvptAllocRowData(t->layout);
    qvptInitRowData(t->layout, data, index);
    // The result can be ignored: a failed read leaves a zeroed image, which the test of bit 0
    // below turns into null.
    readSlot(t, index, qvptRowImage(t->layout, data));
    if (!row) row = newRow(t->layout);
    row->retainCount = 1;
    row->index = index;
    row->data = data;  // the buffer's own reference becomes the row's
    row->version = t->changeCounter;
    memset(row->loaded, 0xFF, size_t(t->layout->bitmapBytes));
    addRow(t, row);
  }
  // A deferred reader rests on the row's pending commit; one found absent
  // rests on the table's finding mark, noted with the mutex.
  qvptNoteRowRead(t, index);
  // Rows not read from the file pass this test too, since qvptInitRowData sets the whole bitmap.
  if (!testBit(qvptRowImage(t->layout, row->data), 0)) {
    // The release undoes the retain above. The unused slot may stay cached on the zero list, which
    // spares a later lookup the file read.
    qvptReleasePhysicalRow(t, row, 0);
    return nullptr;
  }
  return row;
}

QVPhysicalRow* qvptFetchRow(QVPhysicalTable* t, uint32_t index, int reload, int takeMutex, int* loaded) {
  MutexScope scope(t, takeMutex);
  QVPhysicalRow* row = qvptLoadRow(t, index, reload);
  // Tells whether the whole row was read, not just some columns. On a null result *loaded is left
  // as it was.
  if (row && loaded) *loaded = testBit(row->loaded, 0) ? 1 : 0;
  return row;
}

// A plain peek: no counters, no retain and no test for an unused slot. The pointer holds only
// while the mutex is held, unless the row is retained.
QVPhysicalRow* qvptCachedRow(const QVPhysicalTable* t, uint32_t index) {
  for (QVPhysicalRow* r = t->chains[chainOf(index, t->hashSize)]; r; r = r->hashNext)
    if (r->index == index) return r;
  return nullptr;
}

// Hands out a retained row without touching the file. A new row has every column null and none
// marked loaded; qvptFillColumn or qvptMakeColumnLoaded supplies the contents. The index is not
// checked against the limit.
QVPhysicalRow* qvptGetRowUnloaded(QVPhysicalTable* t, uint32_t index) {
  qvptNoteRowRead(t, index);
  QVPhysicalRow* row = findRow(t, index);
  if (row) {
    t->hits++;
    if (row->retainCount == 0) unlinkZero(t, row);
    row->retainCount++;
    return row;
  }
  uint8_t* data = qvptAllocRowData(t->layout);
  qvptInitRowData(t->layout, data, index);
  row = newRow(t->layout);
  row->retainCount = 1;
  row->index = index;
  row->data = data;
  row->version = t->changeCounter;
  addRow(t, row);
  return row;
}

QVPhysicalRow* qvptRetainPhysicalRow(QVPhysicalTable* t, QVPhysicalRow* row) {
  if (!row) return nullptr;
  // An index cursor hands out its row again, perhaps rewritten since.
  qvptNoteRowRead(t, row->index);
  if (row->retainCount == 0) unlinkZero(t, row);
  row->retainCount++;
  return row;
}

// The row may be freed before this returns, either at once or by the trim, so the caller must not
// use the pointer afterwards.
void qvptReleasePhysicalRow(QVPhysicalTable* t, QVPhysicalRow* row, int takeMutex) {
  MutexScope scope(t, takeMutex);
  if (row->retainCount == 0) ksBugCheck("qvptReleasePhysicalRow");
  if (--row->retainCount == 0) {
    appendZero(t, row);
    // A bulk-inserted row does not wait for the trim: above the cache minimum it goes at its first
    // full release. It was put on the zero list just before because evict unlinks it from there.
    if (row->bulkInserted) {
      row->bulkInserted = 0;
      if (t->cachedRows > t->cacheMinimum) {
        evict(t, row);
        return;
      }
    }
    qvptTrimCache(t);
  }
}

// Retained rows are not on the zero list, so the cache can stay above its target until they are
// released.
void qvptTrimCache(QVPhysicalTable* t) {
  uint32_t target = qvptCacheTarget(t);
  while (t->zeroHead && t->cachedRows > target) evict(t, t->zeroHead);
}

// Drops every unretained row regardless of target and minimum.
void qvptEvictReleased(QVPhysicalTable* t) {
  while (t->zeroHead) evict(t, t->zeroHead);
}

// Requires that no row is retained. The chain array itself stays allocated and empty, so the cache
// can be filled again.
void qvptFreeCache(QVPhysicalTable* t, const char* retainedMessage) {
  for (uint32_t c = 0; c < t->hashSize; ++c) {
    for (QVPhysicalRow* r = t->chains[c]; r;) {
      QVPhysicalRow* next = r->hashNext;
      if (r->retainCount != 0) ksBugCheck("%s", retainedMessage);
      freeRow(t, r);
      t->evictions++;
      r = next;
    }
    t->chains[c] = nullptr;
  }
  // The rows were freed without leaving the zero list one by one, so both ends must be reset here.
  t->zeroHead = t->zeroTail = nullptr;
  t->cachedRows = 0;
  t->cacheBytes = 0;
}

void qvptEmptyCache(QVPhysicalTable* t) { qvptFreeCache(t, "qvptEmptyCache: Should be zero"); }

// A missing column causes a read of the whole row. The result is 0 when the column was there
// already but the row as a whole has not been read.
int qvptMakeColumnLoaded(QVPhysicalTable* t, QVPhysicalRow* row, uint32_t column, int takeMutex) {
  MutexScope scope(t, takeMutex);
  if (!testBit(row->loaded, column + 1)) readImage(t, row);
  return testBit(row->loaded, 0) ? 1 : 0;
}

void qvptMakeAllColumnsLoaded(QVPhysicalTable* t, QVPhysicalRow* row) {
  MutexScope scope(t, 1);
  for (uint32_t c = 0; c < t->layout->columnCount; ++c) {
    if (!testBit(row->loaded, c + 1)) {
      // One read brings in all columns, so the first missing one settles it.
      readImage(t, row);
      return;
    }
  }
}

// Sets one column of a row from qvptGetRowUnloaded without reading the file. A column already
// loaded is kept, and null bytes store a null.
void qvptFillColumn(QVPhysicalTable* t, QVPhysicalRow* row, uint32_t column, const void* bytes, uint32_t length) {
  if (testBit(row->loaded, column + 1)) return;
  const QVTLayoutColumn& c = t->layout->columns[column];
  uint8_t* image = qvptRowImage(t->layout, row->data);
  uint32_t stored = qvtLayoutColumnStoredSize(t->layout, column);
  if (bytes) {
    // Longer input is cut to the column's space in the row. Shorter input leaves the rest of that
    // space unchanged.
    uint32_t n = length < stored ? length : stored;
    memcpy(image + c.offset, bytes, n);
    clearBit(image, column + 1);
  } else {
    memset(image + c.offset, 0, stored);
    setBit(image, column + 1);
  }
  // Bit 0 stays clear, so a later load with reload set still reads the full row.
  setBit(row->loaded, column + 1);
}

void qvptPreloadRows(QVPhysicalTable* t) {
  // An empty table has nothing to load, and rowLength is a divisor below.
  if (t->rowCount == 0 || t->rowLength == 0) return;
  const uint32_t perMegabyte = kQVPreloadHintBytes / t->rowLength;
  // Read-ahead hints go out half a block at a time. With 100 rows per block the window is 51: row
  // 50 triggers the hint for rows 100 to 150, and row 101 the next. Rows longer than the block
  // give a window of 1.
  const uint32_t window = perMegabyte / 2 + 1;
  // Stopping at the target keeps the preload from evicting the rows it has just brought in.
  const uint32_t wanted = qvptCacheTarget(t);
  const uint64_t size = IOFileSize(t->file);
  if (size > t->rowStart) IOHintFile(t->file, t->rowStart, uint64_t(t->rowLength) * perMegabyte);
  uint64_t nextWindow = perMegabyte;
  uint32_t count = 0;
  for (uint32_t i = 0; i != kQVNoRowIndex && count < wanted; i = qvtfhNextUsedIndex(&t->freeRows, i)) {
    if (uint64_t(i) + window > nextWindow) {
      uint64_t position = t->rowStart + nextWindow * t->rowLength;
      if (position < size) IOHintFile(t->file, position, uint64_t(window) * t->rowLength);
      nextWindow += window;
    }
    // The mutex is taken per call and not for the whole loop, so other threads can work on the
    // table meanwhile. Unused slots return null and do not count.
    if (QVPhysicalRow* row = qvptFetchRow(t, i, 1, 1, nullptr)) {
      qvptReleasePhysicalRow(t, row, 1);
      ++count;
    }
  }
}

// ---- Data buffers --------------------------------------------------------

uint8_t* qvptAllocRowData(const QVTRowLayout* l) {
  auto* b = static_cast<uint8_t*>(malloc(kBufferHeader + size_t(l->rowSize)));
  if (!b) ksBugCheck("qvptAllocRowData: out of memory");
  return b;
}

// Starts the buffer with one reference, owned by the caller. Old pointer slots are overwritten,
// not released.
void qvptInitRowData(const QVTRowLayout* l, uint8_t* b, uint32_t index) {
  const uint32_t one = 1;
  memcpy(b, &one, 4);
  memcpy(b + 4, &index, 4);
  memset(b + kBufferHeader, 0, sizeof(void*) * l->outOfLineCount + l->physicalRowSize);
  // All ones mark the row as present and every column as null.
  memset(qvptRowImage(l, b), 0xFF, size_t(l->bitmapBytes));
}

// The copy's pointer slots stay null, because the loaded values belong to the original buffer. The
// copy fetches its own through qvptLoadLargeValue.
uint8_t* qvptCopyRowData(const QVTRowLayout* l, const uint8_t* b) {
  uint8_t* copy = qvptAllocRowData(l);
  qvptInitRowData(l, copy, qvptRowDataIndex(b));
  memcpy(qvptRowImage(l, copy), b + kBufferHeader + sizeof(void*) * l->outOfLineCount, l->physicalRowSize);
  return copy;
}

void qvptRetainRowData(QVPhysicalTable* t, uint8_t* b, int takeMutex) {
  MutexScope scope(t, takeMutex);
  uint32_t count;
  memcpy(&count, b, 4);
  ++count;
  memcpy(b, &count, 4);
}

// The last release also releases the loaded out-of-line values, so the layout must be the one the
// buffer was built with. A count of 0 or above the limit stops the program before anything is
// freed.
void qvptReleaseRowData(QVPhysicalTable* t, const QVTRowLayout* l, uint8_t* b, void* valueStore, int takeMutex) {
  MutexScope scope(t, takeMutex);
  uint32_t count;
  memcpy(&count, b, 4);
  if (count == 0) ksBugCheck("Release row count is zero");
  if (count > kQVRowRetainLimit) ksBugCheck("Retaincount corrupted");
  --count;
  memcpy(b, &count, 4);
  if (count) return;
  uint8_t** slots = largeSlots(b);
  for (uint32_t i = 0; i < l->outOfLineCount; ++i)
    if (slots[i]) qvtdReleaseValue(static_cast<QVCompactDope*>(valueStore), slots[i]);
  free(b);
}

// Ignores the reference count and releases no out-of-line values, unlike qvptReleaseRowData.
void qvptFreeRowBuffer(uint8_t* b) { free(b); }

bool qvptColumnIsNull(const QVTRowLayout* l, uint8_t* b, uint32_t column) {
  return testBit(qvptRowImage(l, b), column + 1);
}

uint8_t* qvptColumnAddress(const QVTRowLayout* l, uint8_t* b, uint32_t column) {
  const QVTLayoutColumn& c = l->columns[column];
  // A varying column starts with a 4-byte length word, so its data at offset 12 begins at 16.
  return qvptRowImage(l, b) + c.offset + (c.varying ? 4 : 0);
}

// The length word comes from the table file: an in-row value never runs
// past its declared size, which the layout keeps inside the row. An
// out-of-line value's word is checked against the value store's own length
// once the value is loaded (qvptOutOfLineLength).
uint32_t qvptColumnValueLength(const QVTRowLayout* l, uint8_t* b, uint32_t column) {
  const QVTLayoutColumn& c = l->columns[column];
  if (!c.varying) return c.size;
  const uint32_t word = load_be32(qvptRowImage(l, b) + c.offset);
  return c.outOfLineSlot < 0 && word > c.size ? c.size : word;
}

// Reports an oversized length word to the caller instead of cutting it or marking the table. On
// false *length is not written.
bool qvptSoundInRowLength(const QVTRowLayout* l, const uint8_t* b, uint32_t column, uint32_t* length) {
  const QVTLayoutColumn& c = l->columns[column];
  if (!c.varying) {
    *length = c.size;
    return true;
  }
  const uint32_t word = load_be32(b + 8 + sizeof(void*) * l->outOfLineCount + c.offset);
  if (word > c.size) return false;
  *length = word;
  return true;
}

// Cuts an oversized length to the declared size like qvptColumnValueLength, but also marks the
// table damaged.
uint32_t qvptInRowLength(QVPhysicalTable* t, const QVTRowLayout* l, uint8_t* b, uint32_t column) {
  const QVTLayoutColumn& c = l->columns[column];
  if (!c.varying) return c.size;
  const uint32_t word = load_be32(qvptRowImage(l, b) + c.offset);
  if (word <= c.size) [[likely]]
    return word;
  qvptMarkDamaged(t, "row %u: column %u says %" PRIu32 " bytes, more than its declared %" PRIu32,
                  unsigned(qvptRowDataIndex(b)), unsigned(column), word, c.size);
  return c.size;
}

uint32_t qvptOutOfLineLength(QVPhysicalTable* t, const QVTRowLayout* l, uint8_t* b, uint32_t column,
                             const uint8_t* value) {
  const QVTLayoutColumn& c = l->columns[column];
  const uint32_t word = c.varying ? load_be32(qvptRowImage(l, b) + c.offset) : c.size;
  // Without a value store there is no stored length to compare with, so the row's word stands.
  if (!t->valueStore) return word;
  const uint32_t stored = qvtdValueLength(value);
  if (word == stored) return word;
  // A fixed column's declared size may have changed since the value was
  // stored; only a varying column's word must name the value exactly.
  if (c.varying)
    qvptMarkDamaged(t, "row %u: column %u says %" PRIu32 " bytes, its stored value holds %" PRIu32,
                  unsigned(qvptRowDataIndex(b)), unsigned(column), word, stored);
  // The smaller length keeps readers inside the stored value: a word of 100 with 80 bytes stored
  // gives 80.
  return word < stored ? word : stored;
}

void qvptSetColumnPointer(const QVTRowLayout* l, uint8_t* b, uint32_t column, void* pointer) {
  // The length-word position of a varying out-of-line column is the only
  // place a row holds a pointer; its native slot is the column's own.
  const QVTLayoutColumn& c = l->columns[column];
  if (!c.varying || c.outOfLineSlot < 0) return;
  // The buffer's last release hands this pointer to qvtdReleaseValue. A pointer already in the
  // slot is replaced without being released.
  largeSlots(b)[c.outOfLineSlot] = static_cast<uint8_t*>(pointer);
}

uint32_t qvptKeyColumnSize(const QVTRowLayout* l, uint32_t column) {
  // For an out-of-line column the row holds an 8-byte value index, not the value.
  return l->columns[column].outOfLineSlot >= 0 ? 8 : l->columns[column].size;
}

// Fetches the value on first use and keeps it in the buffer's slot, so later calls return the same
// pointer. The buffer owns it until its last release. The slot is written here, so the caller must
// hold the mutex.
uint8_t* qvptLoadLargeValue(QVPhysicalTable* t, uint8_t* b, uint32_t column) {
  const QVTLayoutColumn& c = t->layout->columns[column];
  if (qvptColumnIsNull(t->layout, b, column) || c.outOfLineSlot < 0) return nullptr;
  uint8_t*& slot = largeSlots(b)[c.outOfLineSlot];
  if (!slot) {
    if (!t->valueStore) return nullptr;
    uint8_t* image = qvptRowImage(t->layout, b);
    // The value index follows the length word if the column is varying; otherwise it stands at the
    // column's offset.
    QVValueIndex index = load_be64(image + c.offset + (c.varying ? 4 : 0));
    if (index == kQVNoValue) return nullptr;
    slot = qvtdGetValue(t->valueStore, index);
  }
  return slot;
}

uint8_t* qvptLargeColumnValue(QVPhysicalTable* t, uint8_t* b, uint32_t column, int takeMutex) {
  MutexScope scope(t, takeMutex);
  return qvptLoadLargeValue(t, b, column);
}

// The result points into the row's buffer or at a value the buffer owns, so it is good only while
// that buffer is held. An out-of-line value that cannot be obtained looks just like a null column:
// null with length 0. An empty in-row value has length 0 but a non-null pointer.
const uint8_t* qvptColumnValue(QVPhysicalTable* t, QVPhysicalRow* row, uint32_t column, uint32_t* length) {
  const QVTRowLayout* l = t->layout;
  if (qvptColumnIsNull(l, row->data, column)) {
    *length = 0;
    return nullptr;
  }
  if (l->columns[column].outOfLineSlot >= 0) {
    const uint8_t* value = qvptLoadLargeValue(t, row->data, column);
    *length = value ? qvptOutOfLineLength(t, l, row->data, column, value) : 0;
    return value;
  }
  *length = qvptInRowLength(t, l, row->data, column);
  return qvptColumnAddress(l, row->data, column);
}
