// Row steppers (see the header for the contract).
//
// A stepper hands out entries: an image in its batch buffer (a row read
// without a record), or a retained QVTRow (the transaction's own row, an
// in-core row, or a row read through qvtRowWithId). A scan walks row ids
// through the batch's slots and then, past the table file's slots, falls
// back on qvtNextRow for the rest (rows new to this transaction, rows made
// after the batch was read). An index walk keeps two queues, the stored
// side's batch and the in-core side taken at the start, and merges them.
#include "QVTRowStepper.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSLockManager.h"
#include "KSSparseArray.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTDatabase.h"
#include "QVTIncoreIndex.h"
#include "QVTIndexWalk.h"
#include "QVTRowLayout.h"
#include "QVTSelectViaIndex.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTableLocks.h"

namespace {

constexpr uint32_t kScanBytes = 64 * 1024;
constexpr uint32_t kIndexBatch = 256;
constexpr uint32_t kNoImage = UINT32_MAX;

enum class Kind { Scan, Index, Range };

// One row to hand out: an image (offset into the batch buffer) or a row.
struct Entry {
  uint32_t rowId;
  uint32_t image;  // kNoImage: none
  QVTRow* row;     // retained by the stepper, or null
  bool viaRow;     // read through qvtRowWithId when reached (its lock is held by another)
};

bool testBit(const uint8_t* bits, uint32_t k) { return (bits[k / 8] & (0x80u >> (k % 8))) != 0; }

bool cancelled(const QVTTransaction* t) { return t->cancel && *t->cancel; }

// Rows are read through qvtRowWithId alone: level 2 keeps every row it
// reads, and a pessimistic writer below level 3 locks each row it reads
// exclusively until it ends.
bool readsRowByRow(const QVTTableHandle* h) {
  if (!h->physical) return true;
  if (h->mode == QVTModeRowCheck && h->transaction->isolation == QVTIsolationRepeatableRead) return true;
  const QVTableLockRecord* r = h->lockRecord;
  return qvptRecordLocksRows(r) && r->exclusiveRows;
}

}  // namespace

struct QVTRowStepper {
  QVTTableHandle* handle = nullptr;
  QVTTransaction* transaction = nullptr;
  const QVTRowLayout* layout = nullptr;
  QVPhysicalTable* table = nullptr;
  Kind kind = Kind::Scan;
  bool rowByRow = false;
  bool ended = false;
  uint32_t rowLength = 0;
  // The batch's images; grown to what a batch needs, never cleared.
  std::unique_ptr<uint8_t[]> images;
  size_t imageRoom = 0;

  uint8_t* imagesFor(size_t rows) {
    const size_t bytes = rows * rowLength;
    if (bytes > imageRoom) {
      images.reset(new uint8_t[bytes]);
      imageRoom = bytes;
    }
    return images.get();
  }

  // The current row.
  uint32_t currentId = QVTNoRow;
  const uint8_t* currentImage = nullptr;
  QVTRow* currentRow = nullptr;  // retained, when the current entry is a row
  QVTRow* madeRow = nullptr;     // the current image's QVTRow once asked for (retained)

  // Scan: the batch covers slots [batchStart, batchEnd); next is the next id
  // to look at; past the file's slots the tail scan takes over.
  uint32_t batchStart = 0, batchEnd = 0, next = 0;
  std::vector<uint8_t> viaRow;  // per slot of the batch
  bool tail = false;
  bool started = false;
  QVTScan tailScan{};

  // Index walks.
  QVTIncoreIndex* index = nullptr;
  const uint32_t* keyColumns = nullptr;
  uint32_t keyCount = 0;
  // Key columns only: the stored side's images hold the key columns alone,
  // read from the index; isKey marks them by column number.
  bool keysOnly = false;
  std::vector<uint8_t> isKey;
  uint32_t code = 0, count = 0, lowerCode = 0;
  int32_t inclusive = 0;
  const QVTKeyItem* keys = nullptr;
  const QVTKeyItem* upper = nullptr;
  std::vector<QVIndexKeyItem> items;
  QVIndexKeyItem bound{};
  QVIndexCursor* stored = nullptr;  // null once the stored side has ended
  bool storedStarted = false;
  std::vector<Entry> batch;  // the stored side's, in key order
  size_t batchAt = 0;
  std::vector<QVTRow*> incore;  // retained, in key order
  size_t incoreAt = 0;
};

namespace {

// ---- Values of an entry ------------------------------------------------------

// A column of an image: null for NULL; an in-row value in place; an
// out-of-line one through the row (made when first asked for).
const uint8_t* imageValue(QVTRowStepper* s, const uint8_t* image, uint32_t column, uint32_t* length,
                          QVTRow* (*rowOf)(QVTRowStepper*)) {
  const QVTRowLayout* l = s->layout;
  if (testBit(image, column + 1)) return nullptr;
  const QVTLayoutColumn& c = l->columns[column];
  if (c.outOfLineSlot >= 0) {
    QVTRow* row = rowOf(s);
    return row ? qvtGetColumnValue(row, column, length) : nullptr;
  }
  const uint8_t* at = image + c.offset;
  if (!c.varying) {
    *length = c.size;
    return at;
  }
  uint32_t word = load_be32(at);
  if (word > c.size) [[unlikely]] {
    qvptMarkDamaged(s->table, "column %u of a row says %" PRIu32 " bytes, more than its declared %" PRIu32,
                    unsigned(column), word, c.size);
    word = c.size;
  }
  *length = word;
  return at + 4;
}

// Whether two images hold the same key columns (a key image holds no more).
bool sameKeys(const QVTRowStepper* s, const uint8_t* a, const uint8_t* b) {
  for (uint32_t i = 0; i < s->keyCount; ++i) {
    const uint32_t column = s->keyColumns[i];
    const bool nullA = testBit(a, column + 1);
    if (nullA != testBit(b, column + 1)) return false;
    if (nullA) continue;
    const QVTLayoutColumn& c = s->layout->columns[column];
    const uint8_t* x = a + c.offset;
    const uint8_t* y = b + c.offset;
    const uint32_t bytes = c.varying ? 4 + std::min(load_be32(x), c.size) : c.size;
    if (memcmp(x, y, bytes) != 0) return false;
  }
  return true;
}

// The QVTRow of the current image, read now; the transaction is doomed
// with 379 when its image is no longer the one the batch read.
QVTRow* makeCurrentRow(QVTRowStepper* s) {
  if (s->madeRow) return s->madeRow;
  QVTTableHandle* h = s->handle;
  QVTRow* row = qvtRowWithId(h, s->currentId, 1);
  if (!row) {
    if (qvtTransactionOk(s->transaction)) qvtSetError(s->transaction, QVTErrorReadChanged);
    return nullptr;
  }
  bool same;
  {
    // The row's buffer as read is shared with other readers: compared
    // under the table mutex, as every read of it is.
    QVTHandleMutex mutex(h);
    // The row as this transaction read it (its own changes left aside).
    const QVTRowData* asRead = row->old;
    const uint8_t* image =
        asRead ? reinterpret_cast<const uint8_t*>(asRead) + sizeof(QVTRowData) + sizeof(void*) * s->layout->outOfLineCount
               : nullptr;
    same = image && (s->keysOnly ? sameKeys(s, image, s->currentImage)
                                 : memcmp(image, s->currentImage, s->rowLength) == 0);
  }
  if (!same) {
    qvtReleaseRow(row);
    qvtSetError(s->transaction, QVTErrorReadChanged);
    return nullptr;
  }
  s->madeRow = row;
  return row;
}

const uint8_t* currentValue(QVTRowStepper* s, uint32_t column, uint32_t* length) {
  if (s->currentRow) return qvtGetColumnValue(s->currentRow, column, length);
  if (!s->currentImage) return nullptr;
  if (s->keysOnly && !s->isKey[column]) {
    // Outside the key: the row itself, checked to hold the key handed out.
    QVTRow* row = makeCurrentRow(s);
    return row ? qvtGetColumnValue(row, column, length) : nullptr;
  }
  return imageValue(s, s->currentImage, column, length, makeCurrentRow);
}

void releaseCurrent(QVTRowStepper* s) {
  if (s->currentRow) qvtReleaseRow(s->currentRow);
  if (s->madeRow) qvtReleaseRow(s->madeRow);
  s->currentRow = s->madeRow = nullptr;
  s->currentImage = nullptr;
  s->currentId = QVTNoRow;
}

void setRow(QVTRowStepper* s, QVTRow* row) {
  s->currentRow = row;
  s->currentId = qvtRowId(row);
}

void setImage(QVTRowStepper* s, uint32_t rowId, const uint8_t* image) {
  s->currentImage = image;
  s->currentId = rowId;
}

// The transaction's own row of that id, when its row map holds one: found
// is set, and row is the row retained (null when it is deleted).
QVTRow* ownRow(QVTRowStepper* s, uint32_t rowId, bool* found) {
  QVTTableHandle* h = s->handle;
  *found = kssaCount(h->rows) != 0 && kssaFind(h->rows, rowId) != nullptr;
  return *found ? qvtRowWithId(h, rowId, 1) : nullptr;
}

// Ends the walk with the cancel error when the caller asked.
bool stopForCancel(QVTRowStepper* s) {
  if (!cancelled(s->transaction)) return false;
  qvtSetError(s->transaction, QVTErrorCancelled);
  s->ended = true;
  return true;
}

// Whether a pessimistic reader must read this cached row through its lock.
bool lockedByOthers(QVPhysicalTable* t, const QVTableLockRecord* record, uint32_t rowId) {
  if (!qvptRecordLocksRows(record)) return false;
  QVPhysicalRow* p = qvptCachedRow(t, rowId);
  return p && p->rowLock && kssllIsLocked(p->rowLock);
}

// ---- Scans -------------------------------------------------------------------

// Reads the next run of slots; false when the file's slots are behind the
// scan (the tail takes over) or the walk ended.
bool fillScan(QVTRowStepper* s) {
  QVTTableHandle* h = s->handle;
  QVPhysicalTable* t = s->table;
  if (stopForCancel(s) || !qvtTableReadsValid(h)) {
    s->ended = true;
    return false;
  }
  QVTHandleMutex mutex(h);
  uint32_t fileEnd = qvtfhFirstUnused(&t->freeRows);
  fileEnd = std::min(fileEnd, qvptSlotCount(t));
  if (s->next >= fileEnd) {
    s->tail = true;
    s->tailScan = {h, s->next};
    return false;
  }
  const uint32_t perBatch = std::max<uint32_t>(1, kScanBytes / s->rowLength);
  const uint32_t n = std::min(perBatch, fileEnd - s->next);
  const uint64_t position = uint64_t(t->rowStart) + uint64_t(s->next) * t->rowLength;
  uint8_t* images = s->imagesFor(n);
  // Many rows at once, read from the file: the marks of any of them.
  qvptNoteAllRows(t);
  if (!IORead(t->file, position, images, uint64_t(n) * s->rowLength)) {
    // As a slot that cannot be read: damage, and the slots read as unused.
    memset(images, 0, size_t(n) * s->rowLength);
    qvptMarkDamaged(t, "rows %u to %u at position %" PRIu64 " cannot be read", unsigned(s->next),
                    unsigned(s->next + n - 1), position);
  }
  s->batchStart = s->next;
  s->batchEnd = s->next + n;
  std::fill(s->viaRow.begin(), s->viaRow.begin() + n, 0);
  if (qvptRecordLocksRows(h->lockRecord)) {
    for (uint32_t i = 0; i < n; ++i)
      if (images[size_t(i) * s->rowLength] & 0x80) s->viaRow[i] = lockedByOthers(t, h->lockRecord, s->next + i);
  }
  return true;
}

bool stepScan(QVTRowStepper* s) {
  QVTTableHandle* h = s->handle;
  if (!s->started) {
    s->started = true;
    // As qvtFirstRow: a table the transaction sees empty has no row to visit.
    if (h->liveRows == 0) return false;
  }
  if (s->rowByRow || s->tail) {
    QVTRow* row = qvtNextRow(&s->tailScan);
    if (!row) return false;
    setRow(s, row);
    return true;
  }
  for (;;) {
    if (s->next >= s->batchEnd && !fillScan(s)) {
      if (!s->tail) return false;
      return stepScan(s);
    }
    if (stopForCancel(s)) return false;
    const uint32_t id = s->next++;
    const uint32_t slot = id - s->batchStart;
    bool found;
    if (QVTRow* own = ownRow(s, id, &found)) {
      setRow(s, own);
      return true;
    }
    if (found) continue;
    const uint8_t* image = s->images.get() + size_t(slot) * s->rowLength;
    // A transaction connected for writing writes its new rows through at
    // their last release: a slot free when the batch was read may hold one.
    const bool inUse = image[0] & 0x80;
    if (!inUse && !h->connected) continue;
    if (!inUse || s->viaRow[slot]) {
      if (QVTRow* row = qvtRowWithId(h, id, 1)) {
        setRow(s, row);
        return true;
      }
      if (!qvtTransactionOk(s->transaction)) return false;
      continue;
    }
    setImage(s, id, image);
    return true;
  }
}

// ---- Index walks -------------------------------------------------------------

// The in-core side, taken whole: rows in key order that meet the walk's test.
void takeIncore(QVTRowStepper* s) {
  QVTIncoreIndex* index = s->index;
  if (s->kind == Kind::Index) {
    qvtiSeekKey(index, qvtRelationLeadingCount(s->code, s->count), s->keys);
  } else {
    qvtiSeekKey(index, s->count, s->keys);
  }
  for (QVTRow* row = qvtiCurrentRow(index); row; row = qvtiNextRow(index)) {
    const int32_t verdict =
        s->kind == Kind::Index
            ? qvtIncoreRelationVerdict(row, s->code, s->count, s->keyColumns, s->keys)
            : qvtPrefixRow(row, s->lowerCode, s->inclusive, s->count, s->keyColumns, s->keys, s->upper);
    if (verdict < 0) break;
    if (verdict == 0) continue;
    qvtRetainRow(row);
    s->incore.push_back(row);
  }
}

void closeStored(QVTRowStepper* s) {
  qvtCloseStoredCursor(s->handle, s->stored);
  s->stored = nullptr;
}

// Places the stored cursor on the walk's first entry; false when the walk
// selects nothing there.
bool positionStored(QVTRowStepper* s) {
  QVIndexCursor* c = s->stored;
  const QVIndexKeyItem* items = s->items.data();
  if (s->kind == Kind::Index) {
    const uint32_t leading = qvtRelationLeadingCount(s->code, s->count);
    // A NULL leading item meets only entries with a NULL among the compared
    // columns, which codes 0 and 1 leave out.
    if (qvtRelationSkipsNulls(s->code) && qvtKeyHasNull(leading, s->keys)) return false;
    qvptPositionIndexCursor(c, leading, items, 0);
    return true;
  }
  if (s->lowerCode == QVTGreaterOrEqual) {
    qvptPositionIndexCursor(c, s->count, items, 0);
  } else {
    // Past the entries equal to an exclusive lower bound.
    qvptPositionIndexCursor(c, s->count, items, 1);
    if (qvptIndexCursorCompare(c, QVTEqual, s->count, items, nullptr) != kQVIndexNoRow) qvptIndexCursorNext(c);
  }
  return true;
}

// The walk's verdict on the entry the stored cursor stands on.
int32_t storedVerdict(QVTRowStepper* s, uint32_t* rowId) {
  if (s->kind == Kind::Index) return qvtStoredRelationVerdict(s->stored, s->code, s->count, s->items.data(), rowId);
  *rowId = qvptIndexCursorBelow(s->stored, s->inclusive, s->count, s->items.data(), &s->bound);
  return *rowId == kQVIndexNoRow ? -1 : 1;
}

// Copies the image of a stored row into the batch buffer: from the row
// cache when it holds the row, else straight from its slot (a walk does not
// churn the cache with rows read once); false when the row is gone.
bool copyImage(QVTRowStepper* s, Entry& e, size_t slot) {
  QVPhysicalTable* t = s->table;
  uint8_t* image = s->images.get() + slot * s->rowLength;
  QVPhysicalRow* p = qvptCachedRow(t, e.rowId);
  if (!p) {
    // As qvptLoadRow: an index past the slots in use names no row.
    if (e.rowId >= qvtfhFirstUnused(&t->freeRows)) return false;
    qvptNoteRowRead(t, e.rowId);
    const uint64_t position = uint64_t(t->rowStart) + uint64_t(e.rowId) * t->rowLength;
    if (!IORead(t->file, position, image, s->rowLength)) {
      qvptMarkDamaged(t, "row %u at position %" PRIu64 " cannot be read", unsigned(e.rowId), position);
      return false;
    }
    if (!(image[0] & 0x80)) return false;
    e.image = uint32_t(slot * s->rowLength);
    return true;
  }
  p = qvptLoadRow(t, e.rowId, 1);
  if (!p) return false;
  const QVTableLockRecord* record = s->handle->lockRecord;
  if (qvptRecordLocksRows(record) && p->rowLock && kssllIsLocked(p->rowLock)) {
    e.viaRow = true;
  } else {
    memcpy(image, qvptRowImage(s->layout, p->data), s->rowLength);
    e.image = uint32_t(slot * s->rowLength);
  }
  qvptReleasePhysicalRow(t, p, 0);
  return true;
}

// The image of the entry the stored cursor stands on, its key columns read
// from the index. Only its null bits are cleared: the other columns are
// never read from it, and a key value is read no further than its length.
void keyImage(QVTRowStepper* s, uint8_t* image) {
  memset(image, 0, std::min<size_t>(size_t(s->layout->bitmapBytes), s->rowLength));
  image[0] = 0x80;
  for (uint32_t i = 0; i < s->keyCount; ++i) {
    const uint32_t column = s->keyColumns[i];
    const QVTLayoutColumn& c = s->layout->columns[column];
    uint32_t length = 0;
    const uint8_t* value = qvptIndexCursorKeyValue(s->stored, i, &length);
    if (!value) {
      image[(column + 1) / 8] |= uint8_t(0x80u >> ((column + 1) % 8));
      continue;
    }
    uint8_t* at = image + c.offset;
    length = std::min(length, c.size);
    if (c.varying) {
      store_be32(at, length);
      at += 4;
    }
    memcpy(at, value, length);
    if (!c.varying && length < c.size) memset(at + length, 0, c.size - length);
  }
}

// The stored side's next batch of up to 256 counting entries, in key order.
void fillStored(QVTRowStepper* s) {
  QVTTableHandle* h = s->handle;
  s->batch.clear();
  s->batchAt = 0;
  if (!s->stored) return;
  if (stopForCancel(s) || !qvtTableReadsValid(h)) {
    closeStored(s);
    s->ended = true;
    return;
  }
  {
    QVTHandleMutex mutex(h);
    uint32_t at;
    if (!s->storedStarted) {
      s->storedStarted = true;
      at = positionStored(s) ? qvptIndexCursorCurrent(s->stored, 0) : kQVIndexNoRow;
    } else {
      at = qvptIndexCursorNext(s->stored);
    }
    bool more = true;
    if (s->keysOnly) s->imagesFor(kIndexBatch);
    for (; at != kQVIndexNoRow; at = qvptIndexCursorNext(s->stored)) {
      uint32_t rowId = kQVIndexNoRow;
      const int32_t verdict = storedVerdict(s, &rowId);
      if (verdict < 0) {
        more = false;
        break;
      }
      if (verdict > 0 && qvtStoredEntryCounts(h, s->index, rowId)) {
        // The row cache's chain of the row lies anywhere in memory: fetched
        // now, it is at hand when the row is copied below.
        if (!s->keysOnly && !s->rowByRow) qvptPrefetchRow(s->table, rowId);
        Entry e{rowId, kNoImage, nullptr, false};
        if (s->keysOnly) {
          // A row another reader's lock holds is read through that lock.
          if (lockedByOthers(s->table, h->lockRecord, rowId)) {
            e.viaRow = true;
          } else {
            e.image = uint32_t(s->batch.size() * s->rowLength);
            keyImage(s, s->images.get() + e.image);
          }
        }
        s->batch.push_back(e);
      }
      if (s->batch.size() == kIndexBatch) break;
    }
    if (at == kQVIndexNoRow) more = false;
    if (s->keysOnly) {
      if (!more) closeStored(s);
      return;
    }
    // Rows are read in file order, and handed out in key order.
    std::vector<uint32_t> order(s->batch.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return s->batch[a].rowId < s->batch[b].rowId; });
    if (!s->rowByRow) s->imagesFor(s->batch.size());
    size_t slot = 0;
    for (uint32_t i : order) {
      Entry& e = s->batch[i];
      if (s->rowByRow) {
        e.row = qvtLoadStoredEntry(h, e.rowId);
      } else if (copyImage(s, e, slot)) {
        slot += e.image != kNoImage;
        continue;
      }
      if (!e.row) e.rowId = QVTNoRow;  // gone: passed over
    }
    if (!more) {
      qvtCloseStoredCursor(h, s->stored);
      s->stored = nullptr;
    }
  }
}

// The stored side's next entry that still counts, or null at its end.
Entry* nextStored(QVTRowStepper* s) {
  for (;;) {
    if (s->batchAt >= s->batch.size()) {
      if (!s->stored || s->ended) return nullptr;
      fillStored(s);
      if (s->batch.empty()) {
        if (!s->stored || s->ended) return nullptr;
        continue;
      }
    }
    Entry& e = s->batch[s->batchAt];
    if (e.rowId == QVTNoRow) {
      ++s->batchAt;
      continue;
    }
    // The transaction may have changed the row since the batch was read.
    if (!e.row && kssaCount(s->handle->rows) != 0 && !qvtStoredEntryCounts(s->handle, s->index, e.rowId)) {
      ++s->batchAt;
      continue;
    }
    return &e;
  }
}

// The entry's value of a key column, for the merge.
const uint8_t* entryKeyValue(QVTRowStepper* s, Entry& e, uint32_t column, uint32_t* length) {
  *length = 0;
  if (e.row) return qvtPeekColumnValue(e.row, column, length);
  bool found;
  if (QVTRow* own = ownRow(s, e.rowId, &found)) e.row = own;
  if (e.row) return qvtPeekColumnValue(e.row, column, length);
  if (e.viaRow || s->layout->columns[column].outOfLineSlot >= 0) {
    e.row = qvtRowWithId(s->handle, e.rowId, 1);
    return e.row ? qvtPeekColumnValue(e.row, column, length) : nullptr;
  }
  return imageValue(s, s->images.get() + e.image, column, length, nullptr);
}

// In-core row against stored entry: key columns, then row id.
int32_t mergeOrder(QVTRowStepper* s, QVTRow* incore, Entry& stored) {
  QVTCompareFunction compare = s->transaction->database->compare;
  for (uint32_t i = 0; i < s->count; i++) {
    const uint32_t column = s->keyColumns[i];
    const QVTLayoutColumn& col = s->layout->columns[column];
    uint32_t la = 0, lb = 0;
    const uint8_t* a = qvtPeekColumnValue(incore, column, &la);
    const uint8_t* b = entryKeyValue(s, stored, column, &lb);
    if (int32_t r = compare(col.type, col.collation, a, la, b, lb)) return r;
  }
  const uint32_t a = qvtRowId(incore), b = stored.rowId;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Hands out a stored entry (its row moves to the stepper's current row).
bool takeStored(QVTRowStepper* s, Entry& e) {
  ++s->batchAt;
  if (!e.row) {
    bool found;
    e.row = ownRow(s, e.rowId, &found);
    if (!e.row && e.viaRow) e.row = qvtRowWithId(s->handle, e.rowId, 1);
    if (!e.row && (found || e.viaRow)) return false;
  }
  if (e.row) {
    setRow(s, e.row);
    e.row = nullptr;
  } else {
    setImage(s, e.rowId, s->images.get() + e.image);
  }
  return true;
}

bool stepIndex(QVTRowStepper* s) {
  for (;;) {
    if (s->ended || stopForCancel(s)) return false;
    Entry* stored = nextStored(s);
    QVTRow* incore = s->incoreAt < s->incore.size() ? s->incore[s->incoreAt] : nullptr;
    if (!incore && !stored) return false;
    const int32_t first = !stored ? -1 : !incore ? 1 : mergeOrder(s, incore, *stored);
    if (first == 0) {
      // One row on both sides goes out once.
      if (stored->row) qvtReleaseRow(stored->row);
      stored->row = nullptr;
      ++s->batchAt;
    }
    if (first <= 0) {
      s->incore[s->incoreAt++] = nullptr;
      setRow(s, incore);
      return true;
    }
    if (takeStored(s, *stored)) return true;
    if (!qvtTransactionOk(s->transaction)) return false;
  }
}

QVTRowStepper* newStepper(QVTTableHandle* h, Kind kind) {
  qvtClearErrorCode(h->transaction);
  auto* s = new QVTRowStepper;
  s->handle = h;
  s->transaction = h->transaction;
  s->layout = h->layout;
  s->table = h->physical;
  s->kind = kind;
  s->rowByRow = readsRowByRow(h);
  if (s->table) s->rowLength = s->table->rowLength ? s->table->rowLength : 1;
  return s;
}

QVTRowStepper* beginWalk(QVTRowStepper* s, uint32_t indexId, const char* unknown) {
  s->index = qvtiFindIndex(s->handle, indexId);
  if (!s->index) ksBugCheck("%s", unknown);
  s->keyColumns = qvtiKeyColumns(s->index, &s->keyCount);
  s->items.resize(s->count);
  qvtConvertKey(s->count, s->keys, s->items.data());
  takeIncore(s);
  s->stored = qvtOpenStoredCursor(s->handle, indexId);
  return s;
}

}  // namespace

QVTRowStepper* qvtBeginRowStepper(QVTTableHandle* handle) {
  QVTRowStepper* s = newStepper(handle, Kind::Scan);
  if (!s->rowByRow) s->viaRow.resize(std::max<uint32_t>(1, kScanBytes / s->rowLength));
  s->tailScan = {handle, 0};
  return s;
}

QVTRowStepper* qvtBeginIndexStepper(QVTTableHandle* handle, uint32_t indexId, uint32_t code, uint32_t count,
                                    const QVTKeyItem* keys) {
  if (code > QVTGreater) ksBugCheck("Undefine relational operator");
  if (count == 0) ksBugCheck("Zero count in qvtCompareRow");
  QVTRowStepper* s = newStepper(handle, Kind::Index);
  s->code = code;
  s->count = count;
  s->keys = keys;
  return beginWalk(s, indexId, "Select via unknown index");
}

QVTRowStepper* qvtBeginRangeStepper(QVTTableHandle* handle, uint32_t indexId, uint32_t lowerCode,
                                    int32_t upperInclusive, uint32_t count, const QVTKeyItem* keys,
                                    const QVTKeyItem* upper) {
  if (count == 0) ksBugCheck("Zero count in qvtPrefixRow");
  QVTRowStepper* s = newStepper(handle, Kind::Range);
  s->lowerCode = lowerCode;
  s->inclusive = upperInclusive ? 1 : 0;
  s->count = count;
  s->keys = keys;
  s->upper = upper;
  qvtConvertKey(1, upper, &s->bound);
  return beginWalk(s, indexId, "Range via unknown index");
}

bool qvtStepRow(QVTRowStepper* s) {
  releaseCurrent(s);
  if (s->ended) return false;
  const bool found = s->kind == Kind::Scan ? stepScan(s) : stepIndex(s);
  if (!found) s->ended = true;
  return found;
}

void qvtStepperKeysOnly(QVTRowStepper* s) {
  if (s->kind == Kind::Scan || s->rowByRow || !s->stored || s->storedStarted) return;
  for (uint32_t i = 0; i < s->keyCount; ++i)
    if (s->layout->columns[s->keyColumns[i]].outOfLineSlot >= 0) return;
  s->isKey.assign(s->layout->columnCount, 0);
  for (uint32_t i = 0; i < s->keyCount; ++i) s->isKey[s->keyColumns[i]] = 1;
  s->keysOnly = true;
}

uint32_t qvtStepperRowId(const QVTRowStepper* s) { return s->currentId; }

const uint8_t* qvtStepperValue(QVTRowStepper* s, uint32_t column, uint32_t* length) {
  uint32_t ignored;
  if (!length) length = &ignored;
  *length = 0;
  if (column >= s->layout->columnCount) return nullptr;
  return currentValue(s, column, length);
}

QVTRow* qvtStepperRow(QVTRowStepper* s) {
  QVTRow* row = s->currentRow;
  if (!row && s->currentImage) row = makeCurrentRow(s);
  if (row) qvtRetainRow(row);
  return row;
}

void qvtEndRowStepper(QVTRowStepper* s) {
  if (!s) return;
  releaseCurrent(s);
  for (size_t i = s->incoreAt; i < s->incore.size(); ++i)
    if (s->incore[i]) qvtReleaseRow(s->incore[i]);
  for (size_t i = s->batchAt; i < s->batch.size(); ++i)
    if (s->batch[i].row) qvtReleaseRow(s->batch[i].row);
  closeStored(s);
  delete s;
}
