// Table handles: a table as one transaction sees it, with the
// transaction's rows of it (QVTRow.h).
//
// In-core temporary tables take ids from QVTFirstTemporaryTableId
// downwards, so they sort after stored tables in the transaction's list,
// keep their layout and their rows only in the handle, and vanish with the
// transaction. A stored table's handle holds one reference to its physical
// table, found in (or opened into) the database's table map, or the
// snapshot's for a snapshot reader, under the systems lock; an unknown id,
// or a table a committed drop marked, fails with 378.
//
// A handle lives from its opening until its transaction ends; there is at
// most one per table id and transaction; callers never free it. It owns
// its in-core indexes (QVTIncoreIndex.h), freed before its rows at close
// and rollback, since their cached row sets hold rows. Handles and
// their rows belong to the transaction's thread; nothing here locks but the
// systems lock around the transaction's list, as for stored tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVFreeHandler.h"
#include "QVTKinds.h"

struct IOTransaction;
struct KSSparseArray;
struct QVPhysicalTable;
struct QVTableLockRecord;
struct QVTRowLayout;
struct QVTTransaction;

struct QVTTableHandle {
  QVTTransaction* transaction;
  uint32_t access;      // QVTHandleRead, QVTHandleWrite, QVTHandleSnapshot
  uint32_t mode;
  uint32_t discipline;
  QVTTableHandle* next;  // ascending table id
  uint32_t tableId;
  QVTRowLayout* layout;       // owned by the handle of an in-core table
  QVPhysicalTable* physical;  // null for an in-core table
  int32_t mutexCount;
  int32_t wakeOwed;  // the let-go of a commit: its mutex's waiter not yet woken
  QVTableLockRecord* lockRecord;  // null for snapshot and in-core tables
  int32_t liveRows;
  int32_t rowCountChange;
  KSSparseArray* rows;  // QVTRow by row id
  int32_t changed;
  int32_t dropped;
  int32_t newTable;
  int32_t connected;
  int32_t letGo;  // read only, its rows and mutex given back in phase 1
  int32_t headerDirty;
  int32_t tableVersion;
  uint32_t pendingRowId;  // QVTNoRow: none
  uint32_t highestRowId;  // QVTNoRow: none
  QVFreeIndexTransaction freeIndexes;  // row indexes taken and given back (stored tables)
  uint32_t nextIncoreRowId;
  uint32_t pendingAttributes;
  uint32_t attributes[7];
  struct QVTRowArena* rowArena;  // in-core rows, freed together with the handle's rows
  struct QVTIncoreIndexList* incoreIndexes;  // null when the table has no index
  // The record of the last stored row that left the map, kept for the next
  // row read so that a scan allocates no record per row; its bitmap has
  // spareRowWords words. Given back with the rows (qvtsReleaseRows).
  struct QVTRow* spareRow;
  uint32_t spareRowWords;
};

// Cache figures a new table starts with.
inline constexpr uint32_t QVTNewTableCacheMinimum = 2000;
inline constexpr uint32_t QVTNewTableCacheMaximum = 20000;
inline constexpr uint32_t QVTNewTableCachePercent = 20;

QVTTableHandle* qvtOpenTable(QVTTransaction* transaction, uint32_t tableId, int write);
// The stored-table paths of qvtOpenTable: null when no table file has the id.
QVTTableHandle* qvtOpenTableHandle(QVTTransaction* transaction, uint32_t tableId, int write);
QVTTableHandle* qvtOpenSnapshotTable(QVTTransaction* transaction, uint32_t tableId);
// The layout becomes the handle's (a temporary table's) with its offsets computed.
QVTTableHandle* qvtCreateTable(QVTTransaction* transaction, QVTRowLayout* layout, int temporary, uint16_t tableZone,
                               uint16_t valueZone, int32_t blobZone, int32_t indexZone);
int32_t qvtRowCount(QVTTableHandle* handle);
// Connects the handle's physical table to the transaction's storage
// transaction (with write, the handle takes the table's version); true for
// an in-core table, which has nothing to connect.
bool qvtConnectTable(QVTTableHandle* handle, int write);
// Write access as every writing operation needs it: a read handle of a
// read-write transaction upgrades its table lock.
bool qvtGetWriteAccess(QVTTableHandle* handle);
// Structure changes (columns, indexes, table ciphers) need the table to
// themselves: a level-3 transaction locking pessimistically (discipline 1
// or 2) holds it exclusively.
bool qvtHasExclusiveUse(const QVTTransaction* transaction);
// The same, recording 384 (doomed) when refused.
bool qvtCheckExclusiveUse(QVTTableHandle* handle);
// Whether no row of the table is left in the handle's row map (after the
// rows were written back); else 513 (doomed) and false.
bool qvtCheckRowsReleased(QVTTableHandle* handle);
// Takes the table lock of a handle's physical table as the transaction's
// mode and discipline, raised to the table's minimums, ask; null with ok
// set for a snapshot reader, null with ok clear (380, 477) when refused.
QVTableLockRecord* qvtLockPhysicalTable(QVTTransaction* transaction, QVPhysicalTable* table, int write, int* ok);
// The physical table's mutex through the handle's nesting count, taken
// for reading (qvtLockPhysicalForRead).
void qvtLockHandle(QVTTableHandle* handle);
// The mutex of a table the transaction reads: once no commit whose log
// sync has not returned is pending on it (qvptLock), or, on a thread that
// defers that wait and for a table the database does not name a catalogue
// table, at once, the pending commit's ticket noted for the thread.
void qvtLockPhysicalForRead(QVTTransaction* transaction, QVPhysicalTable* table, uint32_t tableId);
// Deferral of the pending-commit wait, for the calling thread only (off
// by default; docs/isolation.md, "Waiting before the reply"): a thread
// that turns it on must call qvtSettleDeferredReads before anything it read
// leaves the process. Other threads, and every read that takes the table
// mutex through qvptLock itself, keep the wait at the read.
void qvtDeferPendingWaits(bool on);
// Waits until a log sync covers every pending commit the calling thread
// read since its note was last cleared (running the sync when none runs;
// call with no table or storage lock held), then clears the note. 0 when
// they are durable, nothing noted included; else the errno of the sync
// that lost them, which failed the database: the note stays, so every
// later settle fails too until the thread clears it (qvtForgetDeferredReads).
int qvtSettleDeferredReads();
// Drops the note unsettled: for a caller that has already answered the
// loss and sends nothing of what was read.
void qvtForgetDeferredReads();
// The same without waiting for a commit pending on the table (qvptLockForCommit).
void qvtLockHandleForCommit(QVTTableHandle* handle);
void qvtUnlockHandle(QVTTableHandle* handle);
uint16_t qvtTableBlobZone(QVTTableHandle* handle);

// Room for one in-core row, 8-byte aligned, from the handle's arena: an
// in-core row is never freed alone (every one is new and stays in the map
// until the transaction ends), so rows are carved from large blocks.
void* qvtAllocIncoreRow(QVTTableHandle* handle, size_t bytes);

// End of transaction, called by commit and rollback. qvtWriteBackRow
// writes one row of the map to its stored table (the mutex held).
void qvtWriteBackRow(QVTTableHandle* handle, struct QVTRow* row);
void qvtReleaseRows(IOTransaction* storage, QVTTableHandle* handle, int dropAll, int lock);
void qvtCloseTableHandle(QVTTableHandle* handle);
void qvtRollbackTableHandle(QVTTableHandle* handle);
// Phase 1 of a table the transaction did not change, its mutex held through
// qvtLockHandleForCommit: its rows go as in a rollback and the mutex is
// given back; the table lock stays until the handle is freed.
void qvtLetReadTableGo(QVTTableHandle* handle);
// A table created by the handle's transaction enters the database's table
// map, after the storage commit made it durable (a refused commit leaves
// it out, and its release closes it).
void qvtPublishNewTable(QVTTableHandle* handle);
// Gives back the handle's holds of its table mutex, then its table lock:
// in that order, so that a transaction granted the lock after waiting for
// this one finds its commit or rollback whole. qvtFreeTable calls it; a
// commit applied before its log sync calls it earlier.
void qvtLetTableGo(QVTTableHandle* handle);
// Its holds of the table mutex alone; qvtLetTableGo then gives the lock.
// Answers whether the last hold's waiter is owed a wake (qvptWakeWaiter of
// the handle's table, before the handle is freed).
bool qvtLetTableMutexGo(QVTTableHandle* handle);
void qvtFreeTable(QVTTableHandle* handle);
// Drops an in-core temporary table of the transaction before it ends (a
// build table whose reader is done): its in-core indexes, rows and layout
// go, the handle leaves the transaction's list and is freed. Every row of
// it dies with it, retained or not, so its holders must be done with them.
// The handle is looked for in the transaction's list before it is read, so
// a handle its transaction's end freed already is only not found. False,
// with nothing done, for a stored table or a handle not in the list.
bool qvtDropTemporaryTable(QVTTransaction* transaction, QVTTableHandle* handle);
// Drops a table with the transaction: a stored table's files are unlinked
// in its storage commit (qvptDrop), together with whatever else the
// transaction wrote, so a crash leaves the table and its catalogue rows
// both or neither; a rollback keeps it. The handle stays usable until the
// transaction ends. The drop demands exclusive use (qvptLockForDrop): it
// waits, as the transaction's discipline waits for a table lock, until
// every other transaction that holds the table (at any level and
// discipline but snapshot readers, which read their own retained version)
// has ended, and from then on openers wait for the dropping transaction;
// once its commit has marked the table they are refused with 378. So no
// transaction reads the files after the commit freed their blocks. An
// in-core table goes at once (qvtDropTemporaryTable). False, with the
// operation's code 383 (read-only) without write access, or 380 (477 when
// cancelled; the transaction doomed) when the exclusive hold is refused:
// at once for discipline 1, or where waiting would close a cycle.
bool qvtDropTable(QVTTableHandle* handle);
