// Row writing and deletion of physical tables (see the header).
#include "QVRowWrite.h"

#include <pthread.h>

#include <cinttypes>
#include <cstring>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSLockManager.h"
#include "QVDiskFull.h"
#include "QVIndexSet.h"
#include "QVPagedIndex.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTKinds.h"
#include "QVTRowLayout.h"
#include "QVTableLocks.h"
#include "QVValueStore.h"

namespace {

struct MutexScope {
  KSWakeMutex* mutex;
  MutexScope(QVPhysicalTable* t, int take) : mutex(take ? &t->mutex : nullptr) {
    if (mutex) mutex->lock();
  }
  ~MutexScope() {
    if (mutex) mutex->unlock();
  }
};

bool changedColumn(const uint32_t* changed, uint32_t c) {
  return !changed || (changed[c / 32] & (0x80000000u >> (c % 32)));
}

bool isLargeObject(const QVTLayoutColumn& c) { return c.type == QVTTypeClob || c.type == QVTTypeBlob; }

uint64_t slotPosition(const QVPhysicalTable* t, uint32_t index) {
  return uint64_t(t->rowStart) + uint64_t(index) * t->rowLength;
}

uint8_t** largeSlots(uint8_t* buffer) { return reinterpret_cast<uint8_t**>(buffer + 8); }

// Opens the large-object file a reference names, connected to the table's
// storage transaction; null when no such file exists (nothing to link).
IOFile* openLargeObject(QVPhysicalTable* t, const uint8_t* reference, const char* connectFailed) {
  const int32_t number = int32_t(load_be32(reference) & kQVLargeObjectNumberMask);
  IOFile* f = IOOpenFile(t->system, number);
  if (!f) {
    ksLogMessage("Table %d: large-object file %d does not exist", int(t->fileNumber), int(number));
    return nullptr;
  }
  // A stored reference comes from the file: one naming another kind of file
  // would have a row's delete unlink a table's own file.
  if (IOFileType(f) != kQVLargeObjectFileType) {
    ksLogMessage("Table %d: file %d named as a large object is not one", int(t->fileNumber), int(number));
    IOCloseFile(f);
    return nullptr;
  }
  IOTransaction* transaction = IOFileTransaction(t->file);
  if (!transaction || !IOConnect(transaction, f)) ksBugCheck("%s", connectFailed);
  return f;
}

}  // namespace

void qvptUnlinkLargeObject(QVPhysicalTable* t, const uint8_t* reference, const char* connectFailed) {
  IOFile* f = openLargeObject(t, reference, connectFailed);
  if (!f) return;
  if (IOFileLinkCount(f) == 1) {
    t->headerDirty = 1;
    t->largeObjectBytes -= load_be32(reference + 8);
    t->changedWords |= kQVChangedLargeBytes;
  }
  IOUnlinkFile(f);
  IOCloseFile(f);
}

void qvptLinkLargeObject(QVPhysicalTable* t, const uint8_t* reference) {
  IOFile* f = openLargeObject(t, reference, "Could not connect for LOB link");
  if (!f) return;
  IOLinkFile(f);
  if (IOFileLinkCount(f) == 1) {
    t->headerDirty = 1;
    t->largeObjectBytes += load_be32(reference + 8);
    t->changedWords |= kQVChangedLargeBytes;
  }
  IOCloseFile(f);
}

namespace {

// A column's 8-byte value index inside an image.
uint8_t* valueIndexAt(const QVTRowLayout* l, uint8_t* buffer, uint32_t column) {
  return qvptColumnAddress(l, buffer, column);
}

// Step 2 of a rewrite: what the old image held of the changed columns goes.
void releaseOldValues(QVPhysicalTable* t, uint8_t* old, const uint32_t* changed) {
  const QVTRowLayout* l = t->layout;
  if (l->outOfLineCount == 0 && l->largeObjectCount == 0) return;
  for (uint32_t c = 0; c < l->columnCount; ++c) {
    if (!changedColumn(changed, c)) continue;
    const QVTLayoutColumn& col = l->columns[c];
    if (isLargeObject(col)) {
      if (!qvptColumnIsNull(l, old, c))
        qvptUnlinkLargeObject(t, qvptRowImage(l, old) + col.offset, "Could not connect for LOB unlink");
    } else if (col.outOfLineSlot >= 0 && t->valueStore) {
      const QVValueIndex index = load_be64(valueIndexAt(l, old, c));
      if (index != kQVNoValue) qvtdReleaseIndex(t->valueStore, index);
    }
  }
}

// Step 3: the changed columns of the new image are stored and linked.
void storeNewValues(QVPhysicalTable* t, uint8_t* buffer, const uint32_t* changed) {
  const QVTRowLayout* l = t->layout;
  if (l->outOfLineCount == 0 && l->largeObjectCount == 0) return;
  for (uint32_t c = 0; c < l->columnCount; ++c) {
    if (!changedColumn(changed, c)) continue;
    const QVTLayoutColumn& col = l->columns[c];
    const bool null = qvptColumnIsNull(l, buffer, c);
    if (isLargeObject(col)) {
      if (!null) qvptLinkLargeObject(t, qvptRowImage(l, buffer) + col.offset);
    } else if (col.outOfLineSlot >= 0) {
      QVValueIndex index = kQVNoValue;
      if (!null) {
        uint8_t* value = largeSlots(buffer)[col.outOfLineSlot];
        if (!value || !t->valueStore) ksBugCheck("qvptWriteRow: changed value not in memory");
        index = qvtdIndex(t->valueStore, value, col.storage == QVTStorageNormalized);
      }
      store_be64(valueIndexAt(l, buffer, c), index);
    }
  }
}

// Whether a slot shows a row in use: its cached image when loaded, else
// the in-use flag of the slot in the file (none past the file's end).
bool slotInUse(QVPhysicalTable* t, uint32_t index) {
  if (const QVPhysicalRow* cached = qvptCachedRow(t, index); cached && qvptImageLoaded(cached))
    return (qvptRowImage(t->layout, cached->data)[0] & 0x80) != 0;
  const uint64_t position = slotPosition(t, index);
  uint8_t flag = 0;
  return position < IOFileSize(t->file) && IORead(t->file, position, &flag, 1) && (flag & 0x80);
}

void writeImage(QVPhysicalTable* t, uint32_t index, uint8_t* buffer, const char* message) {
  if (!IOWrite(t->file, slotPosition(t, index), qvptRowImage(t->layout, buffer), t->rowLength))
    qvWriteRefused(t->file, message);
}

}  // namespace

void qvptInitFreeIndexTransaction(QVPhysicalTable* table, QVFreeIndexTransaction* transaction) {
  *transaction = QVFreeIndexTransaction{0, &table->freeRows, {}, {}};
}

uint32_t qvptAllocRowIndex(QVPhysicalTable* table, QVFreeIndexTransaction* transaction) {
  MutexScope scope(table, 1);
  // Every index is recorded, also by a transaction that writes its rows
  // through: a rollback keeps the handler's in-core runs and hand-out limit
  // (other transactions may hold indexes below it), so an index it took
  // comes back only through its own list.
  const uint32_t index = qvtfhAllocIndex(&table->freeRows, transaction, false);
  // A free-row file that names a slot in use is damaged: a cached row
  // shows it (the write would find the slot taken). The table is marked
  // and the insert answered as for a damaged handler.
  const QVPhysicalRow* cached = index == kQVNoFreeIndex ? nullptr : qvptCachedRow(table, index);
  if (cached && qvptImageLoaded(cached) && (qvptRowImage(table->layout, cached->data)[0] & 0x80)) {
    qvptMarkDamaged(table, "the free-row file hands out row %" PRIu32 ", whose slot is in use", index);
    return kQVNoFreeIndex;
  }
  return index;
}

void qvptFreeRowIndex(QVPhysicalTable* table, QVFreeIndexTransaction* transaction, uint32_t index) {
  MutexScope scope(table, 1);
  qvtfhFreeIndexAtCommit(&table->freeRows, transaction, index);
}

uint32_t qvptNextUsedRowIndex(QVPhysicalTable* table, uint32_t index) {
  MutexScope scope(table, 1);
  return qvtfhNextUsedIndex(&table->freeRows, index);
}

bool qvptNewRowSlotFree(QVPhysicalTable* t, uint32_t index) {
  if (!slotInUse(t, index)) return true;
  qvptMarkDamaged(t, "row %" PRIu32 " was handed out for a new row, but its slot is in use", index);
  return false;
}

bool qvptCreateRow(QVPhysicalTable* t, uint32_t index, int takeMutex) {
  MutexScope scope(t, takeMutex);
  if (!qvptNewRowSlotFree(t, index)) return false;
  qvtfhUseIndex(&t->freeRows, index);
  qvptNoteWrittenWhole(t);
  t->rowCount++;
  t->headerDirty = 1;
  // The write of the slot then extends the file by exactly one slot.
  const uint64_t start = slotPosition(t, index);
  if (IOFileSize(t->file) < start && !IOSetFileSize(t->file, start))
    qvWriteRefused(t->file, "qvptCreateRow: Cannot extend file");
  return true;
}

QVPhysicalRow* qvptWriteRow(QVTableLockRecord* record, QVPhysicalTable* t, uint8_t* buffer,
                            const uint32_t* changed, QVPhysicalRow* row, int takeMutex) {
  MutexScope scope(t, takeMutex);
  const QVTRowLayout* l = t->layout;
  const uint32_t index = qvptRowDataIndex(buffer);
  const bool fresh = !row;
  if (fresh) {
    const uint32_t cached = t->cachedRows;
    row = qvptGetRowUnloaded(t, index);
    // A cached row whose slot is loaded and in use: qvptCreateRow, just
    // before under the same hold of the mutex, refused that slot.
    if (t->cachedRows == cached && (row->loaded[0] & 0x80) && (qvptRowImage(l, row->data)[0] & 0x80))
      ksBugCheck("Reinitialize of allocated row");
    qvptReleaseRowData(t, l, row->data, t->valueStore, 0);
    qvptRetainRowData(t, buffer, 0);
    row->data = buffer;
    // A row made here starts at the table's counter; a cached one moves on.
    row->version = t->cachedRows == cached ? row->version + 1 : t->changeCounter;
    memset(row->loaded, 0xFF, size_t(l->bitmapBytes));
    if (qvptRecordLocksRows(record)) {
      // A cached row of the slot's deleted row may still be locked by a
      // reader that holds it, or by a waiter that got it as the delete
      // ended: both find its version raised and give it up. Nobody else
      // reaches the new row while the writer holds the table mutex, so a
      // refusal here is no conflict and must not end the process.
      if (!row->rowLock) row->rowLock = kssllCreateLock();
      kssllTryLockWrite(row->rowLock);
    }
    storeNewValues(t, buffer, nullptr);
    if (++t->rowsInserted > t->cacheMinimum) row->bulkInserted = 1;
    qvptNoteWrittenWhole(t);
  } else {
    qvptNoteWrittenRow(t, index, changed);
    // The index reads keys from the row itself: the old keys go while the
    // old image is still the row's, before its values are released.
    if (t->indexSet) qvixRemoveRow(t->indexSet, row, changed);
    releaseOldValues(t, row->data, changed);
    if (row->data != buffer) {
      qvptReleaseRowData(t, l, row->data, t->valueStore, 0);
      qvptRetainRowData(t, buffer, 0);
      row->data = buffer;
    }
    memset(row->loaded, 0xFF, size_t(l->bitmapBytes));
    row->version++;
    storeNewValues(t, buffer, changed);
  }
  writeImage(t, index, buffer, "qvptWriteRow");
  if (t->indexSet) qvixInsertRow(t->indexSet, row, fresh ? nullptr : changed);
  t->rowsChanged = 1;
  return row;
}

void qvtDeleteRow(QVTableLockRecord*, QVPhysicalTable* t, uint32_t index, QVPhysicalRow* row, int removeFromIndexes,
                  int takeMutex) {
  MutexScope scope(t, takeMutex);
  qvptNoteWrittenWhole(t);
  QVPhysicalRow* loadedHere = nullptr;
  if (removeFromIndexes && t->indexSet) {
    // Keys are read from the row, so they leave before its image is
    // cleared. Without a physical row the slot is read for them (an entry
    // left behind would name a cleared slot), and that row is then cleared
    // like a given one, so the cache keeps no image of the deleted row.
    if (!row) row = loadedHere = qvptLoadRow(t, index, 1);
    if (row) qvixRemoveRow(t->indexSet, row, nullptr);
  }
  const QVTRowLayout* l = t->layout;
  if (row) {
    uint8_t* data = row->data;
    for (uint32_t c = 0; c < l->columnCount; ++c) {
      const QVTLayoutColumn& col = l->columns[c];
      if (isLargeObject(col)) {
        if (!qvptColumnIsNull(l, data, c))
          qvptUnlinkLargeObject(t, qvptRowImage(l, data) + col.offset,
                                "Could not connect for LOB unlink in delete row");
      } else if (col.outOfLineSlot >= 0) {
        const QVValueIndex stored = load_be64(valueIndexAt(l, data, c));
        if (stored != kQVNoValue && t->valueStore) qvtdReleaseIndex(t->valueStore, stored);
      }
    }
    // Readers of other transactions may hold the buffer as they read it:
    // the row gets a zeroed buffer of its own instead of zeroing theirs,
    // and their loaded values go with their last reference.
    uint8_t* cleared = qvptAllocRowData(l);
    qvptInitRowData(l, cleared, index);
    memset(qvptRowImage(l, cleared), 0, t->rowLength);
    qvptReleaseRowData(t, l, data, t->valueStore, 0);
    row->data = cleared;
    memset(row->loaded, 0xFF, size_t(l->bitmapBytes));
    row->version++;
    writeImage(t, index, cleared, "qvtDeleteRow:Write row failed");
  } else {
    static const uint8_t zeros[4096] = {};
    for (uint64_t done = 0; done < t->rowLength;) {
      const uint64_t n = t->rowLength - done < sizeof zeros ? t->rowLength - done : sizeof zeros;
      if (!IOWrite(t->file, slotPosition(t, index) + done, zeros, n)) {
        qvWriteRefused(t->file, "qvtDeleteRow:Write row failed");
        break;
      }
      done += n;
    }
  }
  if (loadedHere) qvptReleasePhysicalRow(t, loadedHere, 0);
  t->rowCount--;
  t->headerDirty = 1;
  qvtfhFreeIndex(&t->freeRows, index);
  t->rowsChanged = 1;
  const uint64_t end = slotPosition(t, qvtfhFirstUnused(&t->freeRows));
  if (IOFileSize(t->file) > end && !IOSetFileSize(t->file, end)) qvWriteRefused(t->file, "qvtDeleteRow: Cannot cut file");
}

void qvptReloadAfterRollback(QVPhysicalTable* t, bool keepKeys) {
  // A structure change rereads everything below.
  if (qvptRereadAfterRollback(t)) return;
  // Rows nobody holds go; a held row is read again from its slot, into a
  // buffer of its own: readers of other transactions may hold its buffer
  // and read its loaded image without the table mutex (QVTStoredRows.h),
  // so a loaded image is never written again.
  qvptEvictReleased(t);
  const QVTRowLayout* l = t->layout;
  for (uint32_t c = 0; c < t->hashSize; ++c) {
    for (QVPhysicalRow* r = t->chains[c]; r; r = r->hashNext) {
      // Loaded values belong to the value store opened again below.
      uint8_t** slots = largeSlots(r->data);
      for (uint32_t i = 0; i < l->outOfLineCount; ++i) {
        if (slots[i]) qvtdReleaseValue(t->valueStore, slots[i]);
        slots[i] = nullptr;
      }
      uint8_t* fresh = qvptAllocRowData(l);
      qvptInitRowData(l, fresh, r->index);
      qvptReleaseRowData(t, l, r->data, t->valueStore, 0);
      r->data = fresh;
      memset(r->loaded, 0, size_t(l->bitmapBytes));
      r->version++;
    }
  }
  const uint8_t* h = t->committed;
  t->rowCount = load_be32(h + kQVHeaderRowCount);
  t->largeObjectBytes = load_be32(h + kQVHeaderLargeObjectBytes);
  if (t->valueStore) {
    qvtdRelease(t->valueStore);
    t->valueStore = qvtdOpenByNumber(t->system, t->valueAccessFile, t->valueDataFile);
    if (!t->valueStore) qvptMarkDamaged(t, "its value store cannot be opened again after a rollback");
  }
  // The index pages the written rows changed go with the set; its file is
  // as last committed again.
  if (t->indexSet) {
    QVPagedKeptKeys* kept = keepKeys ? qvciKeepKeyCaches(t->indexSet) : nullptr;
    qvixRelease(t->indexSet);
    t->indexSet = qvixOpen(t->system, t, t->indexFile);
    if (!t->indexSet) qvptMarkDamaged(t, "its index set cannot be opened again after a rollback");
    qvciRestoreKeyCaches(t->indexSet, kept);
  }
  uint32_t saved[kQVFreeSavedWords];
  for (int i = 0; i < kQVFreeSavedWords; ++i) saved[i] = load_be32(h + kQVHeaderFreeRows + 4 * i);
  if (!qvtfhReopen(&t->freeRows, saved, qvptSlotCount(t))) qvptMarkDamaged(t, "its free rows cannot be read again");
  t->rowsChanged = 0;
  t->headerDirty = 0;
}
