// The physical table: its record, the table file header, and the life of
// the record (see the header for the states and the rollback rule).
#include "QVPhysicalTable.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "IOCommitSync.h"
#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "QVDiskFull.h"
#include "QVIndexSet.h"
#include "QVRowCache.h"
#include "QVRowWrite.h"
#include "QVTBlobs.h"
#include "QVTKinds.h"
#include "QVTRowLayout.h"
#include "QVValueStore.h"

// The pending marks of single rows, and what the connected writer wrote.
struct QVRowMarks {
  std::unordered_map<uint32_t, uint64_t> marks;
  // The marks in the order they were set, which is ticket order: commits
  // into one table are applied one after the other under its mutex.
  std::vector<std::pair<uint32_t, uint64_t>> order;
  size_t orderStart = 0;
  // Since the writer's connect, and as its qvptCommit left them.
  std::vector<uint32_t> written, committed;
  bool writtenWhole = false, committedWhole = false;
};

namespace {

// Past this many row marks pending at once (the syncs fell behind), they
// become the table's finding mark; settled ones are dropped once this many
// are kept.
constexpr size_t kMostRowMarks = 4096;
constexpr size_t kRowMarksWorthPruning = 256;

QVPhysicalTable* newRecord() {
  auto* t = new QVPhysicalTable{};
  t->rowMarks = new QVRowMarks;
  pthread_mutex_init(&t->lockMutex, nullptr);
  ksslInit(&t->tableLock);
  t->retainCount = 1;
  t->valueAccessFile = t->valueDataFile = t->indexFile = t->fullTextFile = -1;
  return t;
}

void freeRecord(QVPhysicalTable* t) {
  ksslDestroy(&t->tableLock);
  pthread_mutex_destroy(&t->lockMutex);
  delete t->rowMarks;
  delete t;
}

// The words of a header that restore the record's fields; the caller has
// checked the magic.
void decodeHeader(QVPhysicalTable* t, const uint8_t* h) {
  t->rowStart = load_be32(h + kQVHeaderRowStart);
  t->fileNumber = int32_t(load_be32(h + kQVHeaderFileNumber));
  t->valueAccessFile = int32_t(load_be32(h + kQVHeaderValueAccess));
  t->indexFile = int32_t(load_be32(h + kQVHeaderIndexFile));
  t->fullTextFile = int32_t(load_be32(h + kQVHeaderFullText));
  t->rowCount = load_be32(h + kQVHeaderRowCount);
  t->cacheMinimum = load_be32(h + kQVHeaderCacheMinimum);
  t->cachePercent = load_be32(h + kQVHeaderCachePercent);
  t->cacheMaximum = load_be32(h + kQVHeaderCacheMaximum);
  t->preload = load_be32(h + kQVHeaderPreload);
  t->keepOpen = load_be32(h + kQVHeaderKeepOpen);
  // Openers read the two minimums without the table mutex (a rollback's
  // reread writes them while another transaction opens the table).
  std::atomic_ref<uint32_t>(t->minimumIsolation).store(load_be32(h + kQVHeaderMinimumIsolation), std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(t->minimumLocking).store(load_be32(h + kQVHeaderMinimumLocking), std::memory_order_relaxed);
  t->largeObjectBytes = load_be32(h + kQVHeaderLargeObjectBytes);
  t->uniqueHigh = load_be32(h + kQVHeaderUniqueHigh);
  t->uniqueLow = load_be32(h + kQVHeaderUniqueLow);
  t->valueDataFile = int32_t(load_be32(h + kQVHeaderValueData));
  t->tableZone.current = t->tableZone.next = load_be16(h + kQVHeaderTableZone);
  t->valueZone.current = t->valueZone.next = load_be16(h + kQVHeaderValueZone);
  t->blobZone.current = t->blobZone.next = load_be16(h + kQVHeaderBlobZone);
  t->indexZone.current = t->indexZone.next = load_be16(h + kQVHeaderIndexZone);
}

void savedFreeWords(const uint8_t* h, uint32_t saved[kQVFreeSavedWords]) {
  for (int i = 0; i < kQVFreeSavedWords; ++i) saved[i] = load_be32(h + kQVHeaderFreeRows + 4 * i);
}

struct OpenSource {
  IOSystem* system;
  IOSnapshot* snapshot;  // null: the current version
  const char* readFailed;
  const char* magicMismatch;
};

IOFile* openFile(const OpenSource& src, int32_t number) {
  return src.snapshot ? IOOpenFileInSnapshot(src.snapshot, number) : IOOpenFile(src.system, number);
}

// Open and open-in-snapshot: one path, the source differs. A header or
// layout that cannot describe a table file is refused with a message.
QVPhysicalTable* openTable(const OpenSource& src, int32_t number, QVTCompareFunction compare) {
  IOFile* file = openFile(src, number);
  if (!file) return nullptr;
  if (IOFileSize(file) < kQVTableHeaderBytes) {
    ksLogMessage("Table file %d refused: shorter than its header", int(number));
    IOCloseFile(file);
    return nullptr;
  }
  uint8_t h[kQVTableHeaderBytes];
  const char* refusal = !IORead(file, 0, h, sizeof h) ? src.readFailed
                        : load_be32(h) != kQVTableMagic ? src.magicMismatch
                                                        : nullptr;
  if (refusal) {
    ksLogMessage("Table file %d refused: %s", int(number), refusal);
    IOCloseFile(file);
    return nullptr;
  }
  QVPhysicalTable* t = newRecord();
  t->system = src.system;
  t->snapshot = src.snapshot;
  t->file = file;
  t->compare = compare;
  decodeHeader(t, h);
  memcpy(t->committed, h, sizeof h);
  const uint64_t size = IOFileSize(file);
  const char* damage = nullptr;
  uint64_t position = kQVTableHeaderBytes;
  if (t->rowStart <= kQVTableHeaderBytes || t->rowStart > size) {
    damage = "row start outside the file";
  } else if (!(t->layout = qvtReadRowLayout(file, &position))) {
    damage = "damaged row layout";
  } else if (position != t->rowStart) {
    damage = "row layout does not end at the row start";
  } else if (t->fullTextFile != -1) {
    damage = "names a full-text store, which this server cannot open";
  }
  uint32_t slots = 0;
  if (!damage) {
    t->rowLength = t->layout->physicalRowSize;
    uint64_t n = (size - t->rowStart) / t->rowLength;
    if (n >= kQVNoRowIndex) damage = "more row slots than row indexes";
    slots = uint32_t(n);
    if (!damage && t->rowCount > slots) damage = "row count above the slot count";
  }
  uint32_t saved[kQVFreeSavedWords];
  savedFreeWords(h, saved);
  if (!damage && !qvtfhOpen(&t->freeRows, src.system, src.snapshot, saved, slots)) damage = "damaged free-row words";
  bool freeRowsOpen = !damage;
  if (!damage) damage = qvtfhCheck(&t->freeRows);
  if (!damage && t->valueAccessFile != -1) {
    // Opened here so that missing files refuse the table instead of
    // ending the process.
    IOFile* access = openFile(src, t->valueAccessFile);
    IOFile* data = openFile(src, t->valueDataFile);
    if (access && data) {
      t->valueStore = qvtdOpen(access, data);
      if (!t->valueStore) damage = "its value store is damaged";
    } else {
      if (access) IOCloseFile(access);
      if (data) IOCloseFile(data);
      damage = "its value store files do not exist";
    }
  }
  if (!damage && t->indexFile != -1) {
    t->indexSet = src.snapshot ? qvixOpenInSnapshot(src.snapshot, t, t->indexFile)
                               : qvixOpen(src.system, t, t->indexFile);
    if (!t->indexSet) damage = "its index set cannot be opened";
  }
  if (!damage && qvptDamaged(t)) damage = "its index files are damaged";
  if (damage) {
    ksLogMessage("Table file %d refused: %s", int(number), damage);
    if (t->valueStore) qvtdRelease(t->valueStore);
    if (freeRowsOpen) qvtfhClose(&t->freeRows);
    if (t->layout) qvtFreeRowLayout(t->layout);
    IOCloseFile(file);
    freeRecord(t);
    return nullptr;
  }
  if (src.snapshot) {
    t->uniqueHigh = 0;
    t->uniqueLow = kQVNewTableUniqueLow;
  }
  qvptInitCache(t);
  // After a commit's write failed the database, a table read afresh whose
  // files that commit wrote holds its refused bytes: readers get it as
  // damaged. Tables it did not write are as the disk holds them.
  if (!src.snapshot && IOWriteFailure(src.system) &&
      (IOFileRefused(src.system, number) || IOFileRefused(src.system, t->valueAccessFile) ||
       IOFileRefused(src.system, t->valueDataFile) || IOFileRefused(src.system, t->indexFile)))
    qvptMarkDamaged(t, "read after a commit that wrote it failed the database; open the database again");
  if (t->preload && !src.snapshot) {
    qvptPreloadRows(t);
    if (t->valueStore) qvtdPreload(t->valueStore);
    if (t->indexSet) qvixPreload(t->indexSet);
  }
  return t;
}

void writeHeaderAt0(QVPhysicalTable* t, const char* message) {
  uint8_t h[kQVTableHeaderBytes];
  qvptEncodeHeader(t, h);
  if (!IOWrite(t->file, 0, h, sizeof h)) qvWriteRefused(t->file, message);
  memcpy(t->committed, h, sizeof h);
}

void writeLayout(QVPhysicalTable* t, const char* message) {
  uint64_t position = kQVTableHeaderBytes;
  if (!qvtWriteRowLayout(t->file, &position, t->layout)) {
    qvWriteRefused(t->file, message);
    return;
  }
  if (position != t->rowStart) ksBugCheck("pap hoved\n");
}

// Applies a new zone at commit; true when it moved. A move the storage
// refuses (no such zone, no room) keeps the files and the header where
// they are, so the header never names a zone the files are not in.
bool applyZone(QVPhysicalTable* t, QVZonePair& zone, const char* what, bool (*move)(QVPhysicalTable*, uint16_t)) {
  if (zone.next == zone.current) return false;
  if (!move(t, zone.next)) {
    ksLogMessage("Table %d: the %s stays in disk zone %u, it cannot move to zone %u", int(t->fileNumber), what,
                 unsigned(zone.current), unsigned(zone.next));
    zone.next = zone.current;
    return false;
  }
  zone.current = zone.next;
  return true;
}

bool moveTableFile(QVPhysicalTable* t, uint16_t zone) {
  return IOSetFileDiskZone(t->file, zone) && qvtfhSetDiskZone(&t->freeRows, zone);
}
bool moveValueStore(QVPhysicalTable* t, uint16_t zone) {
  if (t->valueStore) qvtdSetDiskZone(t->valueStore, zone);
  return true;
}
bool moveIndexSet(QVPhysicalTable* t, uint16_t zone) {
  return !t->indexSet || qvixSetDiskZone(t->indexSet, zone, t->indexZone.current);
}
bool noMove(QVPhysicalTable*, uint16_t) { return true; }

// The large-object files the rows of a dropped table refer to lose a link:
// only a file a reference names exactly (a large-object file of its stamp
// and length), so that a damaged row never takes another file's link.
void unlinkLargeObjects(QVPhysicalTable* t) {
  IOTransaction* transaction = IOFileTransaction(t->file);
  qvptForEachLargeObject(t, [&](int32_t number, const uint8_t* bytes) {
    IOFile* f = qvptOpenLargeObject(t, number, bytes, transaction, "the drop leaves it");
    if (!f) return true;
    if (!transaction || !IOConnect(transaction, f)) ksBugCheck("Could not connect for LOB unlink in drop table");
    IOUnlinkFile(f);
    IOCloseFile(f);
    return true;
  });
}

// A structure change is undone by rereading what the storage rollback
// restored. The table is held exclusively then, so only rows nobody holds
// are cached; a row still held would keep the old layout's shape.
// A header or layout that cannot be read back marks the table damaged
// (it is refused from then on) and leaves the rest as it was.
void rereadStructure(QVPhysicalTable* t) {
  uint8_t h[kQVTableHeaderBytes];
  if (!IORead(t->file, 0, h, sizeof h)) return qvptMarkDamaged(t, "its header cannot be read again");
  if (load_be32(h) != kQVTableMagic) return qvptMarkDamaged(t, "its header read again has another magic number");
  qvptEvictReleased(t);
  if (t->cachedRows != 0) ksBugCheck("qvptRollback: a row is held across a structure change");
  const uint32_t high = t->uniqueHigh, low = t->uniqueLow;
  decodeHeader(t, h);
  // Numbers drawn stay drawn: the counter never moves back.
  if ((uint64_t(high) << 32 | low) > (uint64_t(t->uniqueHigh) << 32 | t->uniqueLow)) {
    t->uniqueHigh = high;
    t->uniqueLow = low;
  }
  memcpy(t->committed, h, sizeof h);
  uint64_t position = kQVTableHeaderBytes;
  QVTRowLayout* layout = qvtReadRowLayout(t->file, &position);
  if (!layout || position != t->rowStart) {
    qvtFreeRowLayout(layout);
    return qvptMarkDamaged(t, "its row layout cannot be read again");
  }
  qvtFreeRowLayout(t->layout);
  t->layout = layout;
  t->rowLength = layout->physicalRowSize;
  if (t->valueStore) qvtdRelease(t->valueStore);
  t->valueStore = t->valueAccessFile == -1 ? nullptr
                                           : qvtdOpenByNumber(t->system, t->valueAccessFile, t->valueDataFile);
  if (t->valueAccessFile != -1 && !t->valueStore) qvptMarkDamaged(t, "its value store cannot be opened again");
  if (t->indexSet) qvixRelease(t->indexSet);
  t->indexSet = t->indexFile == -1 ? nullptr : qvixOpen(t->system, t, t->indexFile);
  if (t->indexFile != -1 && !t->indexSet) qvptMarkDamaged(t, "its index set cannot be opened again");
  uint32_t saved[kQVFreeSavedWords];
  savedFreeWords(h, saved);
  qvtfhClose(&t->freeRows);
  if (!qvtfhOpen(&t->freeRows, t->system, nullptr, saved, qvptSlotCount(t)))
    qvptMarkDamaged(t, "its free rows cannot be read again");
}

// Puts back the header words the transaction changed, from the header as
// last committed.
void restoreWords(QVPhysicalTable* t) {
  const uint8_t* h = t->committed;
  if (t->changedWords & kQVChangedCache) {
    t->cacheMinimum = load_be32(h + kQVHeaderCacheMinimum);
    t->cachePercent = load_be32(h + kQVHeaderCachePercent);
    t->cacheMaximum = load_be32(h + kQVHeaderCacheMaximum);
    qvptTrimCache(t);
  }
  if (t->changedWords & kQVChangedFlags) {
    t->preload = load_be32(h + kQVHeaderPreload);
    t->keepOpen = load_be32(h + kQVHeaderKeepOpen);
  }
  if (t->changedWords & kQVChangedMinimums) {
    // Read without the mutex by sessions that open the table (a refused
    // commit restores them while they do).
    std::atomic_ref<uint32_t>(t->minimumIsolation).store(load_be32(h + kQVHeaderMinimumIsolation), std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(t->minimumLocking).store(load_be32(h + kQVHeaderMinimumLocking), std::memory_order_relaxed);
  }
  if (t->changedWords & kQVChangedZones) {
    t->tableZone.next = t->tableZone.current;
    t->valueZone.next = t->valueZone.current;
    t->blobZone.next = t->blobZone.current;
    t->indexZone.next = t->indexZone.current;
  }
  if (t->changedWords & kQVChangedLargeBytes) t->largeObjectBytes = load_be32(h + kQVHeaderLargeObjectBytes);
}

}  // namespace

void qvptEncodeHeader(const QVPhysicalTable* t, uint8_t* h) {
  memset(h, 0, kQVTableHeaderBytes);
  store_be32(h + kQVHeaderMagic, kQVTableMagic);
  store_be32(h + kQVHeaderRowStart, t->rowStart);
  store_be32(h + kQVHeaderFileNumber, uint32_t(t->fileNumber));
  store_be32(h + kQVHeaderValueAccess, uint32_t(t->valueAccessFile));
  store_be32(h + kQVHeaderIndexFile, uint32_t(t->indexFile));
  store_be32(h + kQVHeaderFullText, uint32_t(t->fullTextFile));
  store_be32(h + kQVHeaderRowCount, t->rowCount);
  store_be32(h + kQVHeaderCacheMinimum, t->cacheMinimum);
  store_be32(h + kQVHeaderCachePercent, t->cachePercent);
  store_be32(h + kQVHeaderCacheMaximum, t->cacheMaximum);
  store_be32(h + kQVHeaderPreload, t->preload);
  store_be32(h + kQVHeaderKeepOpen, t->keepOpen);
  store_be32(h + kQVHeaderMinimumIsolation, t->minimumIsolation);
  store_be32(h + kQVHeaderMinimumLocking, t->minimumLocking);
  store_be32(h + kQVHeaderLargeObjectBytes, t->largeObjectBytes);
  store_be32(h + kQVHeaderUniqueHigh, t->uniqueHigh);
  store_be32(h + kQVHeaderUniqueLow, t->uniqueLow);
  store_be32(h + kQVHeaderValueData, uint32_t(t->valueDataFile));
  uint32_t saved[kQVFreeSavedWords];
  qvtfhSaveState(&t->freeRows, saved);
  for (int i = 0; i < kQVFreeSavedWords; ++i) store_be32(h + kQVHeaderFreeRows + 4 * i, saved[i]);
  store_be16(h + kQVHeaderTableZone, t->tableZone.current);
  store_be16(h + kQVHeaderValueZone, t->valueZone.current);
  store_be16(h + kQVHeaderBlobZone, t->blobZone.current);
  store_be16(h + kQVHeaderIndexZone, t->indexZone.current);
}

QVPhysicalTable* qvptCreate(IOTransaction* transaction, QVTRowLayout* layout, QVTCompareFunction compare,
                            uint16_t tableZone, uint16_t valueZone, uint16_t blobZone, uint16_t indexZone) {
  if (!qvtComputeLayoutOffsets(layout)) {
    qvtFreeRowLayout(layout);
    return nullptr;
  }
  IOFile* file = IOCreateFile(transaction, kQVTableFileType, tableZone);
  if (!file) {
    qvtFreeRowLayout(layout);
    return nullptr;
  }
  IOSetFileClusterSize(file, kQVTableFileGrowth);
  QVPhysicalTable* t = newRecord();
  t->system = IOTransactionSystem(transaction);
  t->file = file;
  t->compare = compare;
  t->layout = layout;
  t->rowStart = kQVTableHeaderBytes + qvtLayoutStoredSize(layout);
  t->rowLength = layout->physicalRowSize;
  t->cacheMinimum = kQVNewTableCacheMinimum;
  t->cachePercent = kQVNewTableCachePercent;
  t->cacheMaximum = kQVNewTableCacheMaximum;
  t->uniqueLow = kQVNewTableUniqueLow;
  t->tableZone = {tableZone, tableZone};
  t->valueZone = {valueZone, valueZone};
  t->blobZone = {blobZone, blobZone};
  t->indexZone = {indexZone, indexZone};
  t->created = 1;
  if (layout->outOfLineCount > 0) {
    t->valueStore = qvtdCreate(transaction, valueZone);
    if (!t->valueStore) {
      qvtFreeRowLayout(layout);
      IOCloseFile(file);
      freeRecord(t);
      return nullptr;
    }
    t->valueAccessFile = qvtdAccessFileNumber(t->valueStore);
    t->valueDataFile = qvtdDataFileNumber(t->valueStore);
  }
  t->fileNumber = IOFileNumber(file);
  qvtfhCreateOutCore(&t->freeRows, transaction, tableZone);
  qvptInitCache(t);
  writeHeaderAt0(t, "qvptCreate write failed");
  writeLayout(t, "qvptCreate write failed");
  // A table the disk could not take whole is not made (the transaction,
  // marked, rolls its files back).
  if (IOTransactionDiskFull(transaction)) {
    qvptClose(t);
    return nullptr;
  }
  return t;
}

QVPhysicalTable* qvptOpen(IOSystem* system, int32_t number, QVTCompareFunction compare) {
  return openTable({system, nullptr, "qvtOpen read failed", "qvptOpen: magic number mismatch"}, number, compare);
}

QVPhysicalTable* qvptRead(IOSnapshot* snapshot, int32_t number, QVTCompareFunction compare) {
  return openTable({IOSnapshotSystem(snapshot), snapshot, "qvptRead read failed", "qvptRead: magic number mismatch"},
                   number, compare);
}

bool qvptConnect(QVPhysicalTable* t, IOTransaction* transaction, int write, int64_t* version) {
  // A damaged table writes nothing more: phase 1 asks again for every
  // changed table, so a damage met after the first connect still stops
  // the commit. The flags are read without the mutex, which a caller on an
  // already connected table may hold.
  if (IOFileTransaction(t->file) == transaction) return !qvptDamaged(t);
  if (std::atomic_ref<int32_t>(t->damaged).load(std::memory_order_relaxed)) return false;
  // The connect may wait for another transaction's commit, which holds the
  // table mutex: it runs without it.
  if (!IOConnect(transaction, t->file)) return false;
  // The committer the connect waited for may still hold the mutex, opening
  // the stores again after a refused commit or a rollback: they are read
  // under it. Their files follow the table file's owner, so their connects
  // wait for nobody.
  t->mutex.lock();
  bool ok = !qvptDamaged(t);
  // A store's file that cannot join once the table file has (one the
  // storage's records call unlinked or never committed) is damage. Marked,
  // so that no later connect finds the table file joined and answers yes,
  // leaving the store to write back into a file it never joined.
  if (ok && t->valueStore && !qvtdConnect(t->valueStore, transaction)) {
    qvptMarkDamaged(t, "its value store cannot join a transaction");
    ok = false;
  }
  if (ok && t->indexSet && !qvixConnect(t->indexSet, transaction)) {
    qvptMarkDamaged(t, "its index set cannot join a transaction");
    ok = false;
  }
  if (!qvtfhConnect(&t->freeRows, transaction)) ok = false;
  t->touched = write;
  // A new writer: what the table gathered before belongs to nobody now.
  t->rowMarks->written.clear();
  t->rowMarks->writtenWhole = false;
  if (write) {
    t->savedChangeCounter = t->changeCounter;
    t->changeCounter++;
  }
  if (version) *version = t->changeCounter;
  t->mutex.unlock();
  return ok;
}

void qvptCommit(QVPhysicalTable* t, QVFreeIndexTransaction* transaction) {
  // What the files hold until the storage commit: a refused one restores it.
  memcpy(t->durable, t->committed, sizeof t->durable);
  t->durableChangedWords = t->changedWords;
  if (applyZone(t, t->tableZone, "table file", moveTableFile)) t->headerDirty = 1;
  if (applyZone(t, t->valueZone, "value store", moveValueStore)) t->headerDirty = 1;
  if (applyZone(t, t->indexZone, "index set", moveIndexSet)) t->headerDirty = 1;
  if (applyZone(t, t->blobZone, "large-object zone", noMove)) t->headerDirty = 1;
  if (qvtfhCommit(&t->freeRows, transaction)) t->headerDirty = 1;
  const bool changed = t->rowsChanged || t->headerDirty;
  // Any header word, layout or structure change is the whole table's.
  QVRowMarks* m = t->rowMarks;
  m->committedWhole = m->writtenWhole || t->headerDirty || t->layoutDirty || t->changedWords != 0;
  m->committed.swap(m->written);
  m->written.clear();
  m->writtenWhole = false;
  qvptWriteHeader(t);
  t->rowsInserted = 0;
  t->touched = 0;
  t->created = 0;
  t->changedWords = 0;
  if (changed) {
    t->rowsChanged = 0;
    t->changeCounter++;
  }
}

void qvptWriteHeader(QVPhysicalTable* t) {
  if (t->headerDirty) {
    writeHeaderAt0(t, "qvptWriteHeader write failed");
    t->headerDirty = 0;
  }
  if (t->layoutDirty) {
    writeLayout(t, "qvptWriteHeader write failed");
    t->layoutDirty = 0;
  }
  if (t->valueStore) qvtdCommit(t->valueStore);
  if (t->indexSet) qvixCommit(t->indexSet);
}

bool qvptRollback(QVPhysicalTable* t, QVFreeIndexTransaction* transaction) {
  qvtfhRollback(&t->freeRows, transaction);
  t->rowsInserted = 0;
  if (t->created) {
    t->keepOpen = 0;
    t->touched = 0;
    t->created = 0;
    t->changedWords = 0;
    return false;
  }
  if (!t->touched && !t->changedWords) return false;
  bool reread = (t->changedWords & kQVChangedStructure) != 0;
  if (reread) {
    // The files still hold this transaction's header and layout until the
    // storage rolls back: the reread waits for qvptRereadAfterRollback.
    t->rereadPending = 1;
    __atomic_store_n(&t->dropped, 0, __ATOMIC_RELEASE);
    t->headerDirty = 0;
    t->layoutDirty = 0;
  } else {
    restoreWords(t);
  }
  t->touched = 0;
  t->changedWords = 0;
  return reread;
}

void qvptCommitDurable(QVPhysicalTable* t) { qvtfhCommitDurable(&t->freeRows); }

void qvptCommitRefused(QVPhysicalTable* t) {
  qvtfhCommitRefused(&t->freeRows);
  memcpy(t->committed, t->durable, sizeof t->committed);
  const uint8_t* h = t->committed;
  t->changedWords = t->durableChangedWords | kQVChangedCache | kQVChangedFlags | kQVChangedMinimums |
                    kQVChangedLargeBytes;
  if (t->changedWords & kQVChangedStructure) {
    t->rereadPending = 1;
  } else {
    restoreWords(t);
    // Zones moved at the commit; the storage put their files back.
    t->tableZone.current = t->tableZone.next = load_be16(h + kQVHeaderTableZone);
    t->valueZone.current = t->valueZone.next = load_be16(h + kQVHeaderValueZone);
    t->blobZone.current = t->blobZone.next = load_be16(h + kQVHeaderBlobZone);
    t->indexZone.current = t->indexZone.next = load_be16(h + kQVHeaderIndexZone);
  }
  // A drop the storage refused is undone with the rest.
  __atomic_store_n(&t->dropped, 0, __ATOMIC_RELEASE);
  t->filesUnlinked = 0;
  t->touched = 0;
  t->changedWords = 0;
  qvptReloadAfterRollback(t, false);
  t->layoutDirty = 0;
}

bool qvptRereadAfterRollback(QVPhysicalTable* t) {
  if (!t->rereadPending) return false;
  rereadStructure(t);
  t->rereadPending = 0;
  t->rowsChanged = 0;
  t->headerDirty = 0;
  t->layoutDirty = 0;
  // Rows read under the old structure must be reloaded.
  t->changeCounter++;
  return true;
}

void qvptClose(QVPhysicalTable* t) {
  qvptFreeCache(t, "qvptClose: retain count not 0");
  free(t->chains);
  t->chains = nullptr;
  // A table qvptDrop dropped lost its files' links in the commit already;
  // one only marked dropped loses them here, in the transaction its file
  // is connected to.
  const bool unlink = qvptIsDropped(t) && !t->filesUnlinked;
  if (unlink && t->layout->largeObjectCount > 0) unlinkLargeObjects(t);
  if (t->valueStore) {
    if (unlink) qvtdUnlink(t->valueStore);
    qvtdRelease(t->valueStore);
  }
  if (t->indexSet) {
    if (unlink) qvixUnlink(t->indexSet);
    qvixRelease(t->indexSet);
  }
  qvtFreeRowLayout(t->layout);
  if (unlink) IOUnlinkFile(t->file);
  IOCloseFile(t->file);
  if (unlink) qvtfhSetUnlinkOnClose(&t->freeRows);
  qvtfhClose(&t->freeRows);
  freeRecord(t);
}

QVPhysicalTable* qvptRetainTable(QVPhysicalTable* t) {
  if (!t) return nullptr;
  if (t->retainCount <= 0 && !t->keepOpen && !t->retained) ksBugCheck("Cannot retain physical table");
  t->retainCount++;
  return t;
}

bool qvptReleaseTable(QVPhysicalTable* t) {
  if (t->retainCount == 0) ksBugCheck("Connot release physical table");
  if (t->retainCount-- != 1) return false;
  // The last: nobody else uses the record now. A damaged table is not
  // retained, so that the next open checks its files again.
  const bool held = t->keepOpen || (t->retained && !qvptDamaged(t));
  if (qvptIsDropped(t) || !held || t->snapshot) {
    qvptClose(t);
    return true;
  }
  return false;
}

void qvptMarkDropped(QVPhysicalTable* t) { __atomic_store_n(&t->dropped, 1, __ATOMIC_RELEASE); }

bool qvptIsDropped(QVPhysicalTable* t) { return __atomic_load_n(&t->dropped, __ATOMIC_ACQUIRE) != 0; }

bool qvptDrop(QVPhysicalTable* t) {
  // Every file goes in the storage transaction the table is connected to,
  // the one that also deletes the catalogue rows naming it: a crash before
  // its commit keeps the table whole, after it neither the rows nor the
  // files are left. The value store unlinks its files at its own commit.
  if (!IOFileTransaction(t->file)) return false;
  if (t->layout->largeObjectCount > 0) unlinkLargeObjects(t);
  bool ok = true;
  if (t->valueStore) qvtdUnlink(t->valueStore);
  if (t->indexSet) ok = qvixUnlink(t->indexSet) && ok;
  ok = qvtfhUnlink(&t->freeRows) && ok;
  ok = IOUnlinkFile(t->file) && ok;
  t->filesUnlinked = 1;
  qvptMarkDropped(t);
  return ok;
}
void qvptMarkHeaderDirty(QVPhysicalTable* t) { t->headerDirty = 1; }
void qvptMarkStructureChanged(QVPhysicalTable* t) {
  t->changedWords |= kQVChangedStructure;
  t->headerDirty = 1;
}

static const char kLostWithSync[] = "a commit that wrote it was lost with its log sync; open the database again";
static std::atomic<uint64_t> gPendingWaits{0};

uint64_t qvptPendingWaits() { return gPendingWaits.load(std::memory_order_relaxed); }
void qvptCountPendingWait() { gPendingWaits.fetch_add(1, std::memory_order_relaxed); }

namespace {

// Every mark is at most the any-change mark: settled, they all are.
void clearMarks(QVPhysicalTable* t) {
  t->pendingTicket = 0;
  t->findTicket = 0;
  QVRowMarks* m = t->rowMarks;
  if (m->order.empty()) return;
  m->marks.clear();
  m->order.clear();
  m->orderStart = 0;
}

// Drops the row marks whose sync has ended, unless it lost them (their
// readers still note them, and their settles fail). The marks are in ticket
// order and a sync covers every batch applied before it began, so the
// settled ones are a prefix, found by halving.
void pruneRowMarks(QVPhysicalTable* t) {
  QVRowMarks* m = t->rowMarks;
  size_t settled = m->orderStart, unsettled = m->order.size();
  while (settled < unsettled) {
    const size_t middle = settled + (unsettled - settled) / 2;
    if (IOCommitTicketSettled(t->system, m->order[middle].second)) settled = middle + 1;
    else unsettled = middle;
  }
  if (settled == m->orderStart || IOWaitCommitTicket(t->system, m->order[settled - 1].second) != 0) return;
  for (size_t k = m->orderStart; k < settled; ++k) {
    const auto [index, ticket] = m->order[k];
    auto at = m->marks.find(index);
    if (at != m->marks.end() && at->second == ticket) m->marks.erase(at);
  }
  m->orderStart = settled;
  if (m->orderStart == m->order.size()) {
    m->order.clear();
    m->orderStart = 0;
  } else if (m->orderStart > m->order.size() / 2) {
    m->order.erase(m->order.begin(), m->order.begin() + ptrdiff_t(m->orderStart));
    m->orderStart = 0;
  }
}

void noteTicket(QVPendingNote& note, IOSystem* system, uint64_t ticket) {
  if (ticket == 0 || (note.system && note.system != system)) return;
  note.system = system;
  if (ticket > note.ticket) note.ticket = ticket;
}

thread_local QVPendingNote tNote;

}  // namespace

QVPendingNote& qvptPendingNote() { return tNote; }

void qvptNoteRowRead(QVPhysicalTable* t, uint32_t index) {
  if (!tNote.on || t->pendingTicket == 0) return;
  noteTicket(tNote, t->system, qvptRowMark(t, index));
}

void qvptNoteAllRows(QVPhysicalTable* t) {
  if (tNote.on) noteTicket(tNote, t->system, t->pendingTicket);
}

void qvptNoteFinding(QVPhysicalTable* t) {
  if (tNote.on) noteTicket(tNote, t->system, t->findTicket);
}

uint64_t qvptRowMark(QVPhysicalTable* t, uint32_t index) {
  const QVRowMarks* m = t->rowMarks;
  if (m->marks.empty()) return 0;
  auto at = m->marks.find(index);
  return at == m->marks.end() ? 0 : at->second;
}

void qvptNoteWrittenRow(QVPhysicalTable* t, uint32_t index, const uint32_t* changed) {
  QVRowMarks* m = t->rowMarks;
  if (m->writtenWhole) return;
  const QVTRowLayout* l = t->layout;
  auto isChanged = [changed](uint32_t c) { return (changed[c / 32] & (0x80000000u >> (c % 32))) != 0; };
  bool inRowOnly = changed != nullptr;
  for (uint32_t c = 0; inRowOnly && c < l->columnCount; ++c) {
    const QVTLayoutColumn& col = l->columns[c];
    if (isChanged(c) && (col.outOfLineSlot >= 0 || col.type == QVTTypeClob || col.type == QVTTypeBlob))
      inRowOnly = false;
  }
  for (QVIndexMember* x = t->indexSet ? qvixFirstIndex(t->indexSet) : nullptr; inRowOnly && x; x = qvixNextIndex(x)) {
    const uint32_t* columns = qvixColumns(x);
    for (uint32_t k = 0, n = qvixColumnCount(x); k < n; ++k)
      if (columns[k] >= l->columnCount || isChanged(columns[k])) inRowOnly = false;
  }
  if (!inRowOnly) {
    qvptNoteWrittenWhole(t);
    return;
  }
  m->written.push_back(index);
}

void qvptNoteWrittenWhole(QVPhysicalTable* t) {
  t->rowMarks->writtenWhole = true;
  t->rowMarks->written.clear();
}

void qvptMarkPending(QVPhysicalTable* t, uint64_t ticket) {
  QVRowMarks* m = t->rowMarks;
  if (ticket > t->pendingTicket) t->pendingTicket = ticket;
  if (m->committedWhole) {
    if (ticket > t->findTicket) t->findTicket = ticket;
  } else {
    if (m->order.size() - m->orderStart >= kRowMarksWorthPruning) pruneRowMarks(t);
    for (const uint32_t index : m->committed) {
      m->marks[index] = ticket;
      m->order.emplace_back(index, ticket);
    }
    if (m->marks.size() > kMostRowMarks) {
      t->findTicket = t->pendingTicket;
      m->marks.clear();
      m->order.clear();
      m->orderStart = 0;
    }
  }
  m->committed.clear();
  m->committedWhole = false;
}

void qvptLock(QVPhysicalTable* t) {
  if (!t) return;
  t->mutex.lock();
  while (const uint64_t ticket = t->pendingTicket) {
    t->mutex.unlock();
    if (!IOCommitTicketSettled(t->system, ticket)) qvptCountPendingWait();
    const int lost = IOWaitCommitTicket(t->system, ticket);
    t->mutex.lock();
    if (lost) qvptMarkDamaged(t, kLostWithSync);
    if (t->pendingTicket == ticket) clearMarks(t);
  }
}
uint64_t qvptLockDeferred(QVPhysicalTable* t) {
  if (!t) return 0;
  t->mutex.lock();
  const uint64_t ticket = t->pendingTicket;
  if (ticket == 0 || !IOCommitTicketSettled(t->system, ticket)) return t->findTicket;
  // Its sync has ended: the wait answers at once (table mutex, then the
  // storage's, as the lock order has it), and a lost commit damages the
  // table before anything is read.
  if (IOWaitCommitTicket(t->system, ticket)) qvptMarkDamaged(t, kLostWithSync);
  clearMarks(t);
  return 0;
}
void qvptLockForCommit(QVPhysicalTable* t) {
  if (t) t->mutex.lock();
}
void qvptUnlock(QVPhysicalTable* t) {
  if (t) t->mutex.unlock();
}
bool qvptUnlockOwingWake(QVPhysicalTable* t) { return t && t->mutex.giveBack(); }
void qvptWakeWaiter(QVPhysicalTable* t) { t->mutex.wake(); }

static bool setZone(QVPhysicalTable* t, QVZonePair& pair, uint16_t zone) {
  qvptLock(t);
  pair.next = zone;
  t->changedWords |= kQVChangedZones;
  qvptUnlock(t);
  return true;
}
bool qvptSetTableZone(QVPhysicalTable* t, uint16_t zone) { return setZone(t, t->tableZone, zone); }
bool qvptSetValueStoreZone(QVPhysicalTable* t, uint16_t zone) { return setZone(t, t->valueZone, zone); }
bool qvptSetIndexZone(QVPhysicalTable* t, uint16_t zone) { return setZone(t, t->indexZone, zone); }
bool qvptSetBlobZone(QVPhysicalTable* t, uint16_t zone) { return setZone(t, t->blobZone, zone); }
void qvptSetKeepOpen(QVPhysicalTable* t, uint32_t keepOpen) {
  t->keepOpen = keepOpen;
  t->changedWords |= kQVChangedFlags;
  t->headerDirty = 1;
}

bool qvptForEachLargeObject(QVPhysicalTable* t, const std::function<bool(int32_t, const uint8_t*)>& visit) {
  const QVTRowLayout* l = t->layout;
  if (l->largeObjectCount == 0) return true;
  const uint32_t slots = qvptSlotCount(t);
  uint8_t* image = qvptAllocRowData(l);
  qvptInitRowData(l, image, 0);
  uint8_t* row = qvptRowImage(l, image);
  bool going = true;
  for (uint32_t i = 0; i < slots && going; ++i) {
    if (!IORead(t->file, t->rowStart + uint64_t(i) * t->rowLength, row, t->rowLength)) {
      qvptMarkDamaged(t, "row %u cannot be read", i);
      going = false;
      break;
    }
    if (!(row[0] & 0x80)) continue;
    for (uint32_t c = 0; c < l->columnCount && going; ++c) {
      const uint32_t type = l->columns[c].type;
      if (type != QVTTypeClob && type != QVTTypeBlob) continue;
      if (qvptColumnIsNull(l, image, c)) continue;
      const uint8_t* reference = row + l->columns[c].offset;
      going = visit(int32_t(load_be32(reference) & kQVLargeObjectNumberMask), reference);
    }
  }
  qvptFreeRowBuffer(image);
  return going;
}

IOFile* qvptOpenLargeObject(QVPhysicalTable* t, int32_t number, const uint8_t* bytes, IOTransaction* own,
                            const char* kept) {
  IOFile* f = IOOpenFile(t->system, number);
  if (!f) return nullptr;
  QVTBlobRef reference;
  memcpy(reference.bytes, bytes, sizeof reference.bytes);
  if (qvtBlobFileAccepted(f, &reference, own)) return f;
  ksLogMessage("Table %d: a row names file %d, which is not its large object; %s", int(IOFileNumber(t->file)),
               int(number), kept);
  IOCloseFile(f);
  return nullptr;
}

void qvptMarkDamaged(QVPhysicalTable* t, const char* format, ...) {
  if (std::atomic_ref<int32_t>(t->damaged).exchange(1)) return;
  char what[256];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(what, sizeof what, format, arguments);
  va_end(arguments);
  ksLogMessage("Table file %d is damaged: %s", int(t->fileNumber), what);
}

bool qvptDamaged(QVPhysicalTable* t) {
  return qvptWritesDamaged(t) || std::atomic_ref<bool>(t->freeRows.damaged).load(std::memory_order_relaxed);
}

bool qvptWritesDamaged(QVPhysicalTable* t) {
  return std::atomic_ref<int32_t>(t->damaged).load(std::memory_order_relaxed) ||
         (t->valueStore && qvtdDamaged(t->valueStore));
}

int32_t qvptFileNumber(QVPhysicalTable* t) { return IOFileNumber(t->file); }
QVTRowLayout* qvptRowLayout(QVPhysicalTable* t) { return t->layout; }
uint32_t qvptRowCount(QVPhysicalTable* t) { return t->rowCount; }
uint32_t qvptVersion(QVPhysicalTable* t) { return t->changeCounter; }
QVCompactDope* qvptValueStore(QVPhysicalTable* t) { return t ? t->valueStore : nullptr; }
QVTCompareFunction qvptCompareFunction(QVPhysicalTable* t) { return t->compare; }

uint32_t qvptSlotCount(QVPhysicalTable* t) {
  uint64_t size = IOFileSize(t->file);
  if (size <= t->rowStart || t->rowLength == 0) return 0;
  return uint32_t((size - t->rowStart) / t->rowLength);
}

uint32_t qvptNextUniqueNumber(QVPhysicalTable* t, uint32_t* high, uint32_t* low) {
  if (t->snapshot) return 0;
  qvptLock(t);
  if (++t->uniqueLow == 0) ++t->uniqueHigh;
  t->headerDirty = 1;
  const uint32_t h = t->uniqueHigh, l = t->uniqueLow;
  qvptUnlock(t);
  if (high) *high = h;
  if (low) *low = l;
  return l;
}

uint32_t qvptUniqueNumber(QVPhysicalTable* t, uint32_t* high) {
  qvptLock(t);
  const uint32_t h = t->uniqueHigh, l = t->uniqueLow;
  qvptUnlock(t);
  if (high) *high = h;
  return l;
}

void qvptSetUniqueNumber(QVPhysicalTable* t, uint32_t value) {
  qvptLock(t);
  t->uniqueHigh = 0;
  t->uniqueLow = value;
  t->headerDirty = 1;
  qvptUnlock(t);
}
