// The physical table: the stored form of one table, shared by every
// transaction of the process. It owns the table file (112-byte header, the
// stored row layout at 112, then one fixed slot per row; described in
// docs/formats/table-file.md), the value store, the index set, the free-row
// handler and the row cache (QVRowCache.h).
//
// Life (the database object's table map is the only way to reach a record,
// so create, open and close run while no other thread sees it):
//   qvptCreate / qvptOpen / qvptRead      -> open, retain count 1
//   qvptRetainTable / qvptReleaseTable    count up and down; the last release
//                                          closes unless keep-open, or the
//                                          map's retention of an undamaged
//                                          table, holds it (a snapshot record
//                                          or a dropped table always closes)
//   qvptConnect(write)                    touched; the change counter rises
//   qvptCommit | qvptRollback             -> open again, untouched
//   qvptDrop                              files unlinked in the committing
//                                          transaction, the record closes at
//                                          its last release
//   qvptMarkDropped                       files unlinked at the close, in the
//                                          transaction still connected then
//
// Rollback is kept apart from "connected for writing": a table is shared,
// and phase 1 of a commit can fail after it connected the table, so a
// rollback restores only the header words this transaction changed (the
// changedWords mask below) and keeps the cache, the index set, the value
// store and the in-core free-row state. Only a structure change (which
// holds the table exclusively) rereads the header and layout and reopens
// the stores, once the storage has rolled back (qvptRereadAfterRollback);
// even then retained rows are not freed: the change counter
// rises so that readers reload. The unique-number counter and the change
// counter never move back.
//
// Locking: the table mutex guards every field below, the row cache and the
// free-row handler. qvptCommit and qvptRollback take no lock of their own
// (the committing transaction holds the mutex); qvptConnect takes it once
// the storage's connect of the table file is done: that connect may wait
// for another transaction's commit, which holds it. Lock order: the database's systems lock, then the
// table mutex, then the value store's and the storage system's mutexes. The
// table lock's mutex (lockMutex) is no part of that order's middle: no
// thread takes the table mutex while it holds it (QVTableLocks.h).
//
// Open: a header that cannot be read or lacks the magic, whose words do
// not describe a table file the layout fits, a damaged layout, value store,
// free-row file or index set is refused with a logged message naming the
// file ("Table file <n> refused: <what>") and the open answers null.
//
// Fatal (ksBugCheck): failed header or layout writes, a layout end other
// than the row start ("pap hoved\n"), retaining a closed table, releasing
// at count 0, closing with a retained row.
//
// Damage met after the open (a row slot, a value, a free-row run or an
// index page that the open could not check) marks the table damaged
// (qvptMarkDamaged): the first damage is logged as "Table file <n> is
// damaged: <what>", reads go on with what can still be read, and the table
// refuses every later connect (phase 1 then dooms the transaction with
// 381); the transaction layer dooms a transaction that touches the table
// with 537. The mark stays until the record is closed; a reopen checks the
// files again.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>

#include "KSDiagnostics.h"
#include "KSLockManager.h"
#include "KSThread.h"
#include "QVFreeHandler.h"
#include "QVTDatabase.h"  // QVTCompareFunction

struct IOFile;
struct IOSnapshot;
struct IOSystem;
struct IOTransaction;
struct QVCompactDope;
struct QVPhysicalRow;
struct QVTableIndex;
struct QVTRowLayout;


// Table file.
constexpr uint32_t kQVTableMagic = 0x1BBE1BBE;
constexpr int32_t kQVTableFileType = 1;
constexpr uint32_t kQVTableHeaderBytes = 112;
constexpr uint32_t kQVTableFileGrowth = 2048;
// Header word offsets.
enum : uint32_t {
  kQVHeaderMagic = 0,
  kQVHeaderRowStart = 4,
  kQVHeaderFileNumber = 8,
  kQVHeaderValueAccess = 12,
  kQVHeaderIndexFile = 16,
  kQVHeaderFullText = 20,
  kQVHeaderRowCount = 24,
  kQVHeaderCacheMinimum = 28,
  kQVHeaderCachePercent = 32,
  kQVHeaderCacheMaximum = 36,
  kQVHeaderPreload = 40,
  kQVHeaderKeepOpen = 44,
  kQVHeaderMinimumIsolation = 48,
  kQVHeaderMinimumLocking = 52,
  kQVHeaderReserved = 56,
  kQVHeaderLargeObjectBytes = 60,
  kQVHeaderUniqueHigh = 64,
  kQVHeaderUniqueLow = 68,
  kQVHeaderValueData = 72,
  kQVHeaderFreeRows = 76,  // six words
  kQVHeaderTableZone = 100,
  kQVHeaderValueZone = 102,
  kQVHeaderBlobZone = 104,
  kQVHeaderIndexZone = 106,
  kQVHeaderZero = 108,
};
constexpr uint32_t kQVNewTableCacheMinimum = 2000;
constexpr uint32_t kQVNewTableCachePercent = 20;
constexpr uint32_t kQVNewTableCacheMaximum = 20000;
constexpr uint32_t kQVNewTableUniqueLow = 999999;

// Header words a transaction changed, restored by its rollback.
enum : uint32_t {
  kQVChangedCache = 1u << 0,      // 28, 32, 36
  kQVChangedFlags = 1u << 1,      // 40, 44
  kQVChangedMinimums = 1u << 2,   // 48, 52
  kQVChangedZones = 1u << 3,      // the new zone values
  kQVChangedLargeBytes = 1u << 4, // 60
  kQVChangedStructure = 1u << 5,  // layout, index set, value store: full reread
};

struct QVZonePair {
  uint16_t current;
  uint16_t next;  // applied at commit
};

struct QVPhysicalTable {
  KSWakeMutex mutex;
  int32_t retainCount;
  uint32_t changeCounter;
  uint32_t savedChangeCounter;
  uint64_t cacheBytes;
  // The table lock (QVTableLocks.h) has a mutex of its own, so that a
  // transaction takes, upgrades or gives back its hold while a committer
  // holds the table mutex; it guards no field here.
  KSSharedLock tableLock;
  pthread_mutex_t lockMutex;
  int32_t touched;
  uint32_t changedWords;  // kQVChanged*, since the last commit
  uint32_t rowStart;
  uint32_t rowLength;
  IOSystem* system;
  IOSnapshot* snapshot;
  int32_t fileNumber;
  IOFile* file;
  int32_t valueAccessFile;
  int32_t valueDataFile;
  QVCompactDope* valueStore;
  int32_t indexFile;
  int32_t fullTextFile;  // always -1: no full-text store exists yet
  QVTCompareFunction compare;
  QVTableIndex* indexSet;
  uint32_t rowCount;
  QVTRowLayout* layout;
  int32_t headerDirty;
  int32_t layoutDirty;
  int32_t rowsChanged;
  // Rows written new since the last commit or rollback (QVRowCache.h,
  // bulkInserted).
  uint32_t rowsInserted;
  int32_t rereadPending;  // a rolled-back structure change, reread after the storage rollback
  uint32_t cacheMinimum, cachePercent, cacheMaximum;
  uint32_t preload, keepOpen;
  // Kept open by the database's table map after its last release, as one
  // of the tables used last (not stored; under the database's systems lock).
  uint32_t retained;
  uint32_t minimumIsolation, minimumLocking;
  QVZonePair tableZone, valueZone, indexZone, blobZone;
  uint32_t largeObjectBytes;
  uint32_t uniqueHigh, uniqueLow;
  int32_t dropped;
  int32_t filesUnlinked;  // by qvptDrop, in the committing transaction
  int32_t created;
  int32_t damaged;  // set once by qvptMarkDamaged (through std::atomic_ref), any thread
  // The newest commit into the table that was applied before its log sync
  // returned (IOWaitCommitTicket's ticket), 0 when none: its rows are not
  // read until that sync is settled (qvptLock). Table mutex.
  uint64_t pendingTicket;
  // The newest such commit that changed what a search, a count or a scan
  // finds, or anything but in-row values of existing rows; at most
  // pendingTicket, cleared with it. What a deferred reader notes for the
  // table; the other commits mark each row they wrote (rowMarks).
  uint64_t findTicket;
  struct QVRowMarks* rowMarks;  // never null while the record lives
  // The header as last read or committed: what a rollback restores from.
  uint8_t committed[kQVTableHeaderBytes];
  // The header before the last qvptCommit, with the words that commit
  // changed: in force until the storage commit has made it durable.
  uint8_t durable[kQVTableHeaderBytes];
  uint32_t durableChangedWords;
  // Row cache (QVRowCache.h).
  uint32_t hashSize;
  uint32_t cachedRows;
  QVPhysicalRow* zeroHead;
  QVPhysicalRow* zeroTail;
  QVPhysicalRow** chains;
  uint32_t loads, lookups, hits, evictions;
  QVFreeHandler freeRows;
};

QVPhysicalTable* qvptCreate(IOTransaction* transaction, QVTRowLayout* layout, QVTCompareFunction compare,
                            uint16_t tableZone, uint16_t valueZone, uint16_t blobZone, uint16_t indexZone);
QVPhysicalTable* qvptOpen(IOSystem* system, int32_t fileNumber, QVTCompareFunction compare);
QVPhysicalTable* qvptRead(IOSnapshot* snapshot, int32_t fileNumber, QVTCompareFunction compare);
// version: the change counter the connect leaves, read under its own hold;
// untouched when the table was connected already.
bool qvptConnect(QVPhysicalTable* table, IOTransaction* transaction, int write, int64_t* version = nullptr);
void qvptCommit(QVPhysicalTable* table, QVFreeIndexTransaction* transaction);
void qvptWriteHeader(QVPhysicalTable* table);
bool qvptRollback(QVPhysicalTable* table, QVFreeIndexTransaction* transaction);
// After qvptCommit, when the storage refused the commit (full disk,
// damaged database) and rolled its files back: the table reads its last
// durable state again (header words, rows, row count, free rows, value
// store, index set, structure). The unique-number counter and the change
// counter do not move back (numbers drawn stay drawn). Caller holds the
// table mutex.
void qvptCommitRefused(QVPhysicalTable* table);
// After qvptCommit, when the storage made the commit durable: what a
// refusal would have needed goes. Caller holds the table mutex.
void qvptCommitDurable(QVPhysicalTable* table);
// After the storage rollback of a transaction whose qvptRollback found a
// structure change: header, layout, value store, index set and free rows
// are read again as last committed. False when nothing was pending.
bool qvptRereadAfterRollback(QVPhysicalTable* table);
void qvptClose(QVPhysicalTable* table);
QVPhysicalTable* qvptRetainTable(QVPhysicalTable* table);
bool qvptReleaseTable(QVPhysicalTable* table);
void qvptMarkDropped(QVPhysicalTable* table);
// Read under the database's systems lock by openers, set under the table
// mutex by the committer: atomic.
bool qvptIsDropped(QVPhysicalTable* table);
// Unlinks the table file, free-row file, index set, value store (at its
// commit) and the large objects its rows name, in the storage transaction
// the table is connected to, and marks the record dropped (it closes at
// its last release and is never retained by the map again). False when
// the table is not connected or a file could not be unlinked; the storage
// rollback then puts every link back. Caller holds the table mutex and
// commits next (qvptCommit).
bool qvptDrop(QVPhysicalTable* table);
void qvptMarkHeaderDirty(QVPhysicalTable* table);
// The table mutex for whoever reads the table: taken once no commit whose
// log sync has not returned is pending on it (the wait runs with the mutex
// let go, and may run the sync); a commit the sync lost marks it damaged.
void qvptLock(QVPhysicalTable* table);
// The table mutex without waiting for a pending commit whose log sync has
// not ended: answers that commit's ticket (0 when none is pending), which
// the caller must see covered (IOWaitCommitTicket) before anything it
// reads leaves the process. A mark whose sync has ended is cleared as
// qvptLock clears it (a lost commit marks the table damaged).
uint64_t qvptLockDeferred(QVPhysicalTable* table);
// The calling thread's note of the pending commits its deferred reads rest
// on (docs/isolation.md, "Marks per row"): on while the thread defers, the
// storage system of every table it took deferred since the note was last
// cleared, and the newest ticket met.
struct QVPendingNote {
  bool on;
  IOSystem* system;
  uint64_t ticket;
};
QVPendingNote& qvptPendingNote();
// What a deferred reader notes, the table mutex held: the mark of the row of
// that index, the table's any-change mark (for a read of many slots at
// once), the finding mark (after the mutex was given up and taken back).
// Nothing unless the thread's note is on; a table of a storage system other
// than the note's is not noted (only the commit path meets one).
void qvptNoteRowRead(QVPhysicalTable* table, uint32_t index);
void qvptNoteAllRows(QVPhysicalTable* table);
void qvptNoteFinding(QVPhysicalTable* table);
// What the writer connected to the table changed, gathered between its
// connect and its qvptCommit: a row rewritten in place whose changed columns
// are all in-row and in no index, or anything else (qvptNoteWrittenWhole).
void qvptNoteWrittenRow(QVPhysicalTable* table, uint32_t index, const uint32_t* changed);
void qvptNoteWrittenWhole(QVPhysicalTable* table);
// The last qvptCommit was applied before its log sync, with that ticket:
// raises the any-change mark, and the finding mark or the marks of the rows
// it wrote. Caller holds the table mutex.
void qvptMarkPending(QVPhysicalTable* table, uint64_t ticket);
// The pending mark of the row of that index (at most pendingTicket; 0 when
// none), for tests and observers. Caller holds the table mutex.
uint64_t qvptRowMark(QVPhysicalTable* table, uint32_t index);
// The waits for a pending commit's log sync made for readers since the
// process began (qvptLock's, and the deferred readers' settles counted
// through qvptCountPendingWait), each counted when its ticket was not yet
// settled as it began: for observers and benchmarks.
uint64_t qvptPendingWaits();
void qvptCountPendingWait();
// The table mutex without that wait, for the commit path alone: phase 1's
// lock and version checks read nothing a pending commit wrote, and its own
// log record follows the pending one's, so it is durable only with it.
void qvptLockForCommit(QVPhysicalTable* table);
void qvptUnlock(QVPhysicalTable* table);
// The mutex given back with the wake of its waiter owed: true when
// qvptWakeWaiter must follow (the table still open), so that a committer
// lets all its tables go before it makes any wake call.
bool qvptUnlockOwingWake(QVPhysicalTable* table);
void qvptWakeWaiter(QVPhysicalTable* table);

// Zones apply at commit; a rollback restores what the transaction set.
// The zone setters take the mutex and answer true; keep-open and the other
// settings (QVTableSettings.h) expect the caller to hold it.
bool qvptSetTableZone(QVPhysicalTable* table, uint16_t zone);
bool qvptSetValueStoreZone(QVPhysicalTable* table, uint16_t zone);
bool qvptSetIndexZone(QVPhysicalTable* table, uint16_t zone);
bool qvptSetBlobZone(QVPhysicalTable* table, uint16_t zone);
void qvptSetKeepOpen(QVPhysicalTable* table, uint32_t keepOpen);
// Marks a layout, index or value-store change: the rollback rereads.
void qvptMarkStructureChanged(QVPhysicalTable* table);

// Calls visit(file number, the 12 reference bytes) for every large object
// a used row slot of the file names, in slot order, until visit answers
// false (then the answer is false). Reads nothing when the layout has no
// large-object column; a slot that cannot be read marks the table damaged
// and answers false.
bool qvptForEachLargeObject(QVPhysicalTable* table, const std::function<bool(int32_t, const uint8_t*)>& visit);
// The large-object file of number, opened, when the 12 reference bytes of
// a row name it exactly (its stamp and length; linked, or made by own);
// otherwise null, and a file of another kind is logged with kept (what
// the caller leaves it).
IOFile* qvptOpenLargeObject(QVPhysicalTable* table, int32_t number, const uint8_t* reference, IOTransaction* own,
                            const char* kept);
// Marks the table damaged (the first damage is logged with what is wrong);
// may be called from any thread, with or without the table mutex.
void qvptMarkDamaged(QVPhysicalTable* table, const char* format, ...) KS_PRINTF(2, 3);
// True once the table, its value store or its free-row file met damage.
// Takes no lock; the value store pointer is read, so a caller that may race
// with a structure reread holds the table mutex.
bool qvptDamaged(QVPhysicalTable* table);
// True once the table or its value store met damage: what a write there
// may have left unwritten (a slot, a value, an index entry). Damage of the
// free-row file alone is not: every row is still written, and a commit
// saves an empty free set (QVFreeHandler.h). Caller holds the table mutex.
bool qvptWritesDamaged(QVPhysicalTable* table);
int32_t qvptFileNumber(QVPhysicalTable* table);
QVTRowLayout* qvptRowLayout(QVPhysicalTable* table);
uint32_t qvptRowCount(QVPhysicalTable* table);
uint32_t qvptVersion(QVPhysicalTable* table);
QVCompactDope* qvptValueStore(QVPhysicalTable* table);
QVTCompareFunction qvptCompareFunction(QVPhysicalTable* table);
// Row slots in the file: (file size - row start) / row length.
uint32_t qvptSlotCount(QVPhysicalTable* table);
// Unique numbers, under the table mutex (all transactions share the
// counter, which moves at once and never back). The next number raises the
// low word, and the high word on the carry out of it; it reports both new
// words and answers the low one (the first of a new table is 1000000). A
// snapshot table draws nothing (0).
uint32_t qvptNextUniqueNumber(QVPhysicalTable* table, uint32_t* high = nullptr, uint32_t* low = nullptr);
uint32_t qvptUniqueNumber(QVPhysicalTable* table, uint32_t* high = nullptr);
// The counter becomes high word 0, low word value.
void qvptSetUniqueNumber(QVPhysicalTable* table, uint32_t value);
// The header image of the record's fields.
void qvptEncodeHeader(const QVPhysicalTable* table, uint8_t header[kQVTableHeaderBytes]);
