// Rows of stored tables (see the header).
#include "QVTStoredRows.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "IOCommitSync.h"
#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSSparseArray.h"
#include "KSZone.h"
#include "QVIndexAccess.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVRowWrite.h"
#include "QVTBlobs.h"
#include "QVTDatabase.h"
#include "QVTIncoreIndex.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTableLocks.h"
#include "QVValueStore.h"

namespace {

constexpr uint32_t kRetainOne = 1u << QVTRowRetainShift;
constexpr uint32_t kChangedBits = QVTRowExtraChanged | QVTRowValueChanged;

uint32_t retainCount(const QVTRow* row) { return row->flags >> QVTRowRetainShift; }
uint8_t* bytesOf(QVTRowData* data) { return reinterpret_cast<uint8_t*>(data); }
QVTRowData* dataOf(uint8_t* bytes) { return reinterpret_cast<QVTRowData*>(bytes); }
uint8_t** largeSlots(QVTRowData* data) { return reinterpret_cast<uint8_t**>(bytesOf(data) + sizeof(QVTRowData)); }
uint32_t bitmapWords(const QVTRowLayout* l) { return (l->columnCount + 31) / 32; }

// Take the table mutex only when the handle does not hold it already.
struct HandleLock {
  QVTTableHandle* handle;
  explicit HandleLock(QVTTableHandle* h) : handle(h) { qvtLockHandle(h); }
  ~HandleLock() { qvtUnlockHandle(handle); }
};

size_t recordSize(uint32_t words) { return sizeof(QVTRow) + 4 * size_t(words); }

QVTRow* newStoredRow(QVTTableHandle* handle) {
  const uint32_t words = bitmapWords(handle->layout);
  QVTRow* row = handle->spareRow;
  if (row && handle->spareRowWords == words) {
    handle->spareRow = nullptr;
    memset(row, 0, recordSize(words));
  } else {
    row = static_cast<QVTRow*>(ksZoneCalloc(nullptr, 1, recordSize(words)));
  }
  row->handle = handle;
  row->modified = reinterpret_cast<uint32_t*>(row + 1);
  return row;
}

// Gives back everything a row holds; the caller holds the table mutex.
void freeStoredRow(QVTRow* row) {
  QVTTableHandle* h = row->handle;
  QVPhysicalTable* t = h->physical;
  if (row->physical) {
    // The lock goes before the row: an unretained row may be evicted, and
    // its lock freed with it.
    qvptUnlockRow(h->lockRecord, t, row->physical, 1, 0);
    qvptReleasePhysicalRow(t, row->physical, 0);
  }
  if (row->value) qvptReleaseRowData(t, t->layout, bytesOf(row->value), t->valueStore, 0);
  if (row->old) qvptReleaseRowData(t, t->layout, bytesOf(row->old), t->valueStore, 0);
  // A scan releases each row before it reads the one after next: one
  // spare record serves it.
  if (!h->spareRow) {
    h->spareRow = row;
    h->spareRowWords = bitmapWords(h->layout);
    return;
  }
  ksZoneFree(nullptr, row);
}

void removeFromMap(QVTRow* row, const char* message) {
  if (kssaRemove(row->handle->rows, qvtRowId(row)) != row) ksBugCheck("%s", message);
}

// A row of the physical table entered in the map, its buffer retained as
// value and as old buffer.
QVTRow* enterReadRow(QVTTableHandle* h, QVPhysicalRow* physical, uint32_t rowId, uint32_t flags) {
  QVPhysicalTable* t = h->physical;
  QVTRow* row = newStoredRow(h);
  row->flags = kRetainOne | flags;
  row->physical = physical;
  qvptRetainRowData(t, physical->data, 0);
  qvptRetainRowData(t, physical->data, 0);
  row->value = row->old = dataOf(physical->data);
  row->version = physical->version;
  if (qvptImageLoaded(physical)) row->flags |= QVTRowSteady;
  if (!kssaSet(h->rows, rowId, row)) ksBugCheck("qvtRowWithId: row already in map");
  return row;
}

}  // namespace

// ---- Handles -------------------------------------------------------------------

void qvtDeferPendingWaits(bool on) { qvptPendingNote().on = on; }

void qvtForgetDeferredReads() {
  QVPendingNote& note = qvptPendingNote();
  note = {note.on, nullptr, 0};
}

int qvtSettleDeferredReads() {
  QVPendingNote& note = qvptPendingNote();
  if (note.ticket == 0) {
    note.system = nullptr;
    return 0;
  }
  if (!IOCommitTicketSettled(note.system, note.ticket)) qvptCountPendingWait();
  const int lost = IOWaitCommitTicket(note.system, note.ticket);
  if (lost == 0) qvtForgetDeferredReads();
  return lost;
}

void qvtLockPhysicalForRead(QVTTransaction* transaction, QVPhysicalTable* table, uint32_t tableId) {
  // The catalogue's rows feed caches that other threads serve without a
  // read of their own: they are never read deferred. One note covers one
  // storage system, claimed by the first table taken deferred: while it
  // stands, another database's tables wait, so that every table whose
  // marks the thread meets unwaited is of the note's system.
  QVPendingNote& note = qvptPendingNote();
  if (!note.on || qvtdbIsCatalogueTable(transaction->database, tableId) ||
      (note.system && note.system != table->system)) {
    qvptLock(table);
    return;
  }
  note.system = table->system;
  const uint64_t ticket = qvptLockDeferred(table);
  if (ticket > note.ticket) note.ticket = ticket;
}

void qvtLockHandle(QVTTableHandle* h) {
  if (h->physical && h->mutexCount++ == 0) qvtLockPhysicalForRead(h->transaction, h->physical, h->tableId);
}

void qvtLockHandleForCommit(QVTTableHandle* h) {
  if (h->physical && h->mutexCount++ == 0) qvptLockForCommit(h->physical);
}

// A transaction that touched a damaged table fails: what it read may be
// cut short, and what it changed is not committed (the table refuses to
// connect). The check is one load while the mutex is still held.
void qvtUnlockHandle(QVTTableHandle* h) {
  if (!h->physical || --h->mutexCount != 0) return;
  if (h->transaction->ok && qvptDamaged(h->physical)) qvtSetError(h->transaction, QVTErrorTableDamaged);
  qvptUnlock(h->physical);
}

// ---- Getting rows ------------------------------------------------------------

QVTRow* qvtsInsertRow(QVTTableHandle* h) {
  QVTTransaction* t = h->transaction;
  QVPhysicalTable* table = h->physical;
  if (t->mode == QVTModeTableCheck && t->discipline != QVTDisciplineOptimistic && !h->connected)
    h->connected = qvtConnectTable(h, 1) ? 1 : 0;
  uint32_t rowId = h->pendingRowId;
  if (rowId == QVTNoRow) rowId = qvptAllocRowIndex(table, &h->freeIndexes);
  if (rowId == kQVNoFreeIndex) {
    qvtSetError(t, QVTErrorTableDamaged);
    return nullptr;
  }
  const QVTRowLayout* l = h->layout;
  uint8_t* buffer = qvptAllocRowData(l);
  qvptInitRowData(l, buffer, rowId);
  QVTRow* row = newStoredRow(h);
  row->value = dataOf(buffer);
  if (!kssaSet(h->rows, rowId, row)) {
    qvptFreeRowBuffer(buffer);
    ksZoneFree(nullptr, row);
    qvtSetError(t, QVTErrorReadChanged);
    return nullptr;
  }
  memset(row->modified, 0xFF, 4 * size_t(bitmapWords(l)));
  if (h->highestRowId == QVTNoRow || rowId > h->highestRowId) h->highestRowId = rowId;
  row->flags = kRetainOne | QVTRowLoaded | QVTRowNew | kChangedBits;
  h->changed = 1;
  h->liveRows++;
  h->rowCountChange++;
  t->changed = 1;
  h->pendingRowId = QVTNoRow;
  return row;
}

QVTRow* qvtsReadRow(QVTTableHandle* h, uint32_t rowId, int takeMutex) {
  QVTTransaction* t = h->transaction;
  QVPhysicalTable* table = h->physical;
  if (takeMutex) qvtLockHandle(h);
  QVTRow* row = nullptr;
  if (QVPhysicalRow* p = qvptFetchLockedRow(h->lockRecord, table, rowId, 0, 0)) {
    const bool writer = t->access == QVTAccessReadWrite && t->discipline != QVTDisciplineNoRowLocks;
    row = enterReadRow(h, p, rowId, writer ? uint32_t(QVTRowLocked) : 0u);
    // At level 1 the row's values are read together, while the row is as
    // read. A row this transaction holds locked cannot change while its
    // record lives (the lock goes with the record), so its values are read
    // when asked for: an UPDATE of one column reads no value it leaves as
    // it was. The later read still checks the row's version.
    if (t->isolation == QVTIsolationReadChanged && !(writer && qvptRecordLocksRows(h->lockRecord))) {
      const QVTRowLayout* l = h->layout;
      for (uint32_t c = 0; c < l->columnCount; ++c)
        if (l->columns[c].outOfLineSlot >= 0 && !qvptColumnIsNull(l, p->data, c))
          qvptLargeColumnValue(table, p->data, c, 0);
    }
  }
  if (takeMutex) qvtUnlockHandle(h);
  return row;
}

QVTRow* qvtsNextRow(QVTScan* scan) {
  QVTTableHandle* h = scan->handle;
  QVPhysicalTable* table = h->physical;
  // One hold of the table mutex for the whole step: the fetch nests in it,
  // and the free-row handler is read under it.
  HandleLock lock(h);
  uint32_t limit = qvptRowIndexLimit(table);
  if (h->highestRowId != QVTNoRow && h->highestRowId >= limit) limit = h->highestRowId + 1;
  while (scan->nextRowId < limit) {
    const uint32_t id = scan->nextRowId;
    if (QVTRow* row = qvtRowWithId(h, id, 1)) {
      scan->nextRowId = id + 1;
      return row;
    }
    if (!qvtTransactionOk(h->transaction)) return nullptr;
    // The next candidate: the next slot in use, or the next id this
    // transaction may have inserted (its inserts lie at or below the highest).
    uint32_t next = qvtfhNextUsedIndex(&table->freeRows, id);
    if (h->highestRowId != QVTNoRow && id < h->highestRowId && id + 1 < next) next = id + 1;
    scan->nextRowId = next;
  }
  return nullptr;
}

uint32_t qvtsTestAndSetRow(QVTTableHandle* h, uint32_t rowId) {
  HandleLock lock(h);
  if (auto* row = static_cast<QVTRow*>(kssaFind(h->rows, rowId))) {
    if (row->flags & QVTRowDeleted) return QVTTestSetDeleted;
    if (row->physical) qvptNoteRowRead(h->physical, row->physical->index);
    if (row->physical && row->physical->version != row->version) return QVTErrorReadChanged;
    row->flags += kRetainOne;
    return 0;
  }
  int refused = 0;
  QVPhysicalRow* p = qvptFetchRowNoWait(h->lockRecord, h->physical, rowId, &refused);
  if (p) {
    enterReadRow(h, p, rowId, QVTRowLocked);
    return 0;
  }
  switch (refused) {
    case 0: return QVTTestSetNotLoaded;
    case kKSSimpleLockOtherUpgrader: return QVTTestSetRefused1;
    case kKSSimpleLockOtherReaders: return QVTTestSetRefused2;
    case kKSSimpleLockHeldByOthers: return QVTTestSetRefused3;
    default: return QVTErrorReadChanged;
  }
}

void qvtsReleaseRow(QVTRow* row) {
  QVTTableHandle* h = row->handle;
  QVPhysicalTable* t = h->physical;
  if (h->connected && (row->flags & QVTRowNew) && !(row->flags & QVTRowDeleted)) {
    // Written through now, so a long insert does not keep its rows in memory.
    HandleLock lock(h);
    const uint32_t id = qvtRowId(row);
    // A slot that shows a row in use is damage, the table marked: the row
    // stays new in the map, and the unlock dooms the transaction (537).
    if (!qvptCreateRow(t, id, 0)) return;
    row->physical = qvptWriteRow(h->lockRecord, t, bytesOf(row->value), row->modified, nullptr, 0);
    row->flags &= ~(QVTRowNew | QVTRowDeleted | kChangedBits);
    h->rowCountChange--;  // now counted in the physical table's own count
    if (kssaRemove(h->rows, id) != row) ksBugCheck("qvtReleaseRow: Cannot remove row from map");
    qvtiRemoveRow(h, row, 0, nullptr);
    freeStoredRow(row);
    return;
  }
  if (row->flags & (QVTRowNew | QVTRowDeleted | kChangedBits)) return;
  // REPEATABLE READ keeps every row it read until it ends, released or
  // not: with its row lock (pessimistic) or for the first phase's check
  // (optimistic). A row that left the map could change unseen.
  if (h->mode == QVTModeRowCheck && h->transaction->isolation == QVTIsolationRepeatableRead) return;
  HandleLock lock(h);
  removeFromMap(row, "qvtReleaseRow: Row not found in map");
  freeStoredRow(row);
}

// ---- Values -----------------------------------------------------------------

const uint8_t* qvtsColumnValue(QVTRow* row, QVTRowData* buffer, uint32_t column, uint32_t* length) {
  if (length) *length = 0;
  QVTTableHandle* h = row->handle;
  QVPhysicalTable* t = h->physical;
  const QVTRowLayout* l = h->layout;
  uint8_t* b = bytesOf(buffer);
  const QVTLayoutColumn& c = l->columns[column];
  // A steady buffer's in-row bytes were loaded before the mutex was last
  // let go and are never written again: no lock. A value past its room
  // goes the long way, to mark the damage.
  if (buffer == row->value && (row->flags & QVTRowSteady) && c.outOfLineSlot < 0) {
    if (qvptColumnIsNull(l, b, column)) return nullptr;
    uint32_t n = 0;
    if (qvptSoundInRowLength(l, b, column, &n)) {
      if (length) *length = n;
      return qvptColumnAddress(l, b, column);
    }
  }
  // A buffer as read is shared with other readers, who load its columns
  // and values too, and the physical row's buffer changes under writers:
  // both are looked at under the table mutex.
  HandleLock lock(h);
  if (row->physical && b == row->physical->data) {
    qvptMakeColumnLoaded(t, row->physical, column, 0);
    if (buffer == row->value && qvptImageLoaded(row->physical)) row->flags |= QVTRowSteady;
  }
  if (qvptColumnIsNull(l, b, column)) return nullptr;
  if (c.outOfLineSlot < 0) {
    if (length) *length = qvptInRowLength(t, l, b, column);
    return qvptColumnAddress(l, b, column);
  }
  uint8_t* value = largeSlots(buffer)[c.outOfLineSlot];
  if (!value) {
    // A value read later than its row must be the row's value as read.
    if (row->physical) qvptNoteRowRead(t, row->physical->index);
    if (row->physical && row->physical->version != row->version) {
      qvtSetError(h->transaction, QVTErrorReadChanged);
      return nullptr;
    }
    value = qvptLargeColumnValue(t, b, column, 0);
    if (!value) return nullptr;
  }
  if (length) *length = qvptOutOfLineLength(t, l, b, column, value);
  return value;
}

void qvtsBeginChange(QVTRow* row) {
  if (row->flags & kChangedBits) return;
  QVTTableHandle* h = row->handle;
  QVPhysicalTable* t = h->physical;
  const QVTRowLayout* l = h->layout;
  HandleLock lock(h);
  // Under the same hold as the copy (the first column not loaded reads
  // the whole image).
  if (row->physical)
    for (uint32_t c = 0; c < l->columnCount; ++c) qvptMakeColumnLoaded(t, row->physical, c, 0);
  uint8_t* copy = qvptCopyRowData(l, bytesOf(row->value));
  uint8_t** from = largeSlots(row->value);
  uint8_t** to = largeSlots(dataOf(copy));
  for (uint32_t i = 0; i < l->outOfLineCount; ++i)
    if (from[i]) to[i] = qvtdRetainValue(t->valueStore, from[i]);
  // The old buffer keeps its own reference to the row as read.
  qvptReleaseRowData(t, l, bytesOf(row->value), t->valueStore, 0);
  row->value = dataOf(copy);
  row->flags = (row->flags | QVTRowLoaded) & ~uint32_t(QVTRowSteady);
}

bool qvtsSetOutOfLineValue(QVTRow* row, uint32_t column, const void* value, uint32_t length) {
  QVTTableHandle* h = row->handle;
  // Another session's rollback opens the table's store again under the
  // mutex (the old one freed once its last value goes). A value written
  // reads nothing committed: no wait for a pending commit's sync.
  qvtLockHandleForCommit(h);
  struct Unlock {
    QVTTableHandle* h;
    ~Unlock() { qvtUnlockHandle(h); }
  } unlock{h};
  QVCompactDope* store = h->physical->valueStore;
  const QVTRowLayout* l = h->layout;
  const QVTLayoutColumn& c = l->columns[column];
  if (!store) return false;
  uint8_t* image = qvptRowImage(l, bytesOf(row->value));
  uint8_t*& slot = largeSlots(row->value)[c.outOfLineSlot];
  uint8_t* stored = nullptr;
  if (value) {
    if (c.varying || length == c.size) {
      stored = qvtdNewValue(store, value, c.varying ? length : c.size);
    } else {
      // A fixed column keeps its declared size, padded with zero bytes.
      std::vector<uint8_t> padded(c.size, 0);
      memcpy(padded.data(), value, length);
      stored = qvtdNewValue(store, padded.data(), c.size);
    }
  }
  if (slot) qvtdReleaseValue(store, slot);
  slot = stored;
  const uint32_t bit = column + 1;
  if (value) image[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
  else image[bit / 8] |= uint8_t(0x80u >> (bit % 8));
  if (c.varying) store_be32(image + c.offset, value ? length : 0);
  return true;
}

bool qvtsLargeObjectValid(QVTTableHandle* h, const void* value, uint32_t length) {
  if (!value) return true;
  if (length != QVTBlobRefSize) return false;
  QVTBlobRef ref;
  memcpy(ref.bytes, value, sizeof ref.bytes);
  IOFile* f = IOOpenFile(h->transaction->system, qvtBlobRefFile(&ref));
  if (!f) return false;
  // Stamps are small numbers and sizes can be guessed: the type keeps a
  // forged reference from naming a table's own files, and the link or the
  // creating transaction from naming another transaction's new object.
  const bool ok = qvtBlobFileAccepted(f, &ref, h->transaction->storageTransaction);
  IOCloseFile(f);
  return ok;
}

bool qvtsLockRowForWrite(QVTRow* row) {
  if ((row->flags & QVTRowLocked) || !row->physical) return true;
  QVTTableHandle* h = row->handle;
  HandleLock lock(h);
  // The mutex is held here already, so the row lock is taken directly.
  if (!qvptAcquireRowLock(h->lockRecord, h->physical, row->physical, 1)) return false;
  row->flags |= QVTRowLocked;
  // Another transaction changed the row after this one read it: a write
  // of what was read would lose that change (the refusal rests on it).
  qvptNoteRowRead(h->physical, row->physical->index);
  if (row->physical->version != row->version) {
    qvtSetError(h->transaction, QVTErrorReadChanged);
    return false;
  }
  return true;
}

void qvtsMarkDeleted(QVTRow* row) {
  QVTTableHandle* h = row->handle;
  qvptFreeRowIndex(h->physical, &h->freeIndexes, qvtRowId(row));
}

// ---- End of transaction -----------------------------------------------------------

namespace {

// A commit that deletes many stored rows takes their index entries out
// first, in the order of the first key column of the table's first index,
// so that the index is read page after page where row-id order would read
// a page for almost every row; the rows are then written back in row-id
// order as before. Any order gives the same files. Only rows whose stored
// image the transaction holds (their physical row) go first: the entries
// are taken from that image, as a delete takes them.
constexpr size_t kDeletesWorthSorting = 64;

// The rows whose entries left; empty when the deletes go one by one.
std::vector<QVTRow*> removeDeletedEntries(QVTTableHandle* h, const std::vector<QVTRow*>& rows, int dropAll) {
  std::vector<QVTRow*> done;
  QVPhysicalTable* t = h->physical;
  QVIndexMember* first = t && t->indexSet ? qvptFirstIndex(t) : nullptr;
  if (!first || qvixColumnCount(first) == 0) return done;
  const uint32_t column = qvixColumns(first)[0];
  if (column >= h->layout->columnCount || h->layout->columns[column].outOfLineSlot >= 0) return done;
  struct Keyed {
    const uint8_t* value;
    uint32_t length;
    QVTRow* row;
  };
  std::vector<Keyed> deleted;
  for (QVTRow* row : rows) {
    // As the release below: a retained row is kept unless all go.
    const bool released = dropAll || retainCount(row) == 0;
    if (!released || !row->physical || (row->flags & (QVTRowDeleted | QVTRowNew)) != QVTRowDeleted) continue;
    uint32_t length = 0;
    const uint8_t* value = qvptColumnValue(t, row->physical, column, &length);
    deleted.push_back({value, length, row});
  }
  if (deleted.size() < kDeletesWorthSorting) return done;
  const QVTLayoutColumn& c = h->layout->columns[column];
  const QVTCompareFunction compare = h->transaction->database->compare;
  std::stable_sort(deleted.begin(), deleted.end(), [&](const Keyed& a, const Keyed& b) {
    return compare(c.type, c.collation, a.value, a.length, b.value, b.length) < 0;
  });
  for (const Keyed& k : deleted) {
    qvixRemoveRow(t->indexSet, k.row->physical, nullptr);
    done.push_back(k.row);
  }
  std::sort(done.begin(), done.end());
  return done;
}

void writeBackRow(QVTTableHandle* h, QVTRow* row, bool entriesRemoved) {
  QVPhysicalTable* t = h->physical;
  const uint32_t id = qvtRowId(row);
  const uint32_t flags = row->flags;
  if ((flags & QVTRowNew) && (flags & QVTRowDeleted)) {
    // Never stored: its index is given back by the commit of the free-row
    // record, and there is no slot to clear.
  } else if (flags & QVTRowDeleted) {
    qvtDeleteRow(h->lockRecord, t, id, row->physical, entriesRemoved ? 0 : 1, 0);
  } else if (flags & QVTRowNew) {
    // Refused only for damage (the table marked, the transaction doomed at
    // the unlock): a commit checked its new rows' slots already
    // (qvtsNewRowSlotsFree) under the mutex it still holds.
    if (!qvptCreateRow(t, id, 0)) return;
    row->physical = qvptWriteRow(h->lockRecord, t, bytesOf(row->value), row->modified, nullptr, 0);
    row->version = row->physical->version;
  } else if (flags & kChangedBits) {
    if (!row->physical) {
      row->physical = qvptLoadRow(t, id, 1);
      if (!row->physical) ksBugCheck("qvtWriteBackRow: changed row not in its table");
    }
    qvptWriteRow(h->lockRecord, t, bytesOf(row->value), row->modified, row->physical, 0);
    row->version = row->physical->version;
  }
  // The columns written are stored now: a later change starts afresh.
  memset(row->modified, 0, 4 * size_t(bitmapWords(h->layout)));
  row->flags &= ~(QVTRowNew | QVTRowDeleted | kChangedBits);
}

}  // namespace

void qvtWriteBackRow(QVTTableHandle* h, QVTRow* row) { writeBackRow(h, row, false); }

bool qvtsNewRowSlotsFree(QVTTableHandle* h) {
  QVPhysicalTable* t = h->physical;
  bool free = true;
  for (void* v = kssaFirst(h->rows); v && free; v = kssaNext(h->rows)) {
    auto* row = static_cast<QVTRow*>(v);
    if ((row->flags & (QVTRowNew | QVTRowDeleted)) == QVTRowNew) free = qvptNewRowSlotFree(t, qvtRowId(row));
  }
  return free;
}

void qvtsReleaseRows(QVTTableHandle* h, int dropAll, int writeBack) {
  std::vector<QVTRow*> rows;
  rows.reserve(kssaCount(h->rows));
  for (void* v = kssaFirst(h->rows); v; v = kssaNext(h->rows)) rows.push_back(static_cast<QVTRow*>(v));
  const std::vector<QVTRow*> removed = writeBack ? removeDeletedEntries(h, rows, dropAll) : std::vector<QVTRow*>();
  for (QVTRow* row : rows) {
    if (writeBack && !dropAll && retainCount(row) > 0) {
      if (!(row->flags & QVTRowDeleted)) qvtWriteBackRow(h, row);
      continue;
    }
    if (writeBack) writeBackRow(h, row, std::binary_search(removed.begin(), removed.end(), row));
    removeFromMap(row, "qvtReleaseRows: Index not in map");
    freeStoredRow(row);
  }
  ksZoneFree(nullptr, h->spareRow);
  h->spareRow = nullptr;
}
