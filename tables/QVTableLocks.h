// Table and row locks of physical tables: how transactions are kept apart
// on a table (its KSSharedLock) and on its rows (a KSSimpleLock made in a
// physical row on first use).
//
// A transaction's hold on a table is one QVTableLockRecord, made by
// qvptLockTable and freed by qvptUnlockTable. The lock taken follows the
// locking discipline and isolation level (raised to the table's minimums
// by the caller) and the write flag:
//   discipline 0                 partial, waiting          no flags
//   level 3, write, or
//     discipline 2 read-write    exclusive                 exclusive rows (discipline 1 or 2 read-write)
//   level 3 otherwise            shared                    may upgrade; access 1
//   levels below 3               partial, waiting          row locks; exclusive rows
//                                                          (discipline 1 or 2 read-write)
// Exclusive and shared requests do not wait when the transaction's own
// discipline is 1. Locks belong to threads (the lock manager's owners), so
// two transactions that must exclude each other run on two threads.
//
// Refusals are codes on the transaction (qvtSetError): 477 when its cancel
// flag ended the wait, else 380 (table or row lock) or 382 (upgrade).
//
// Wait descriptions: before a row-lock wait qvptAcquireRowLock records
// (table, row index, 2, 2 or 1 for write or read, 2) in the transaction's
// lock-wait fields under the database's lockWaitMutex, and clears them
// after; the table-lock wait is described by the caller
// (qvtLockPhysicalTable).
//
// Locking: the table lock is taken and upgraded under the table's
// lockMutex alone (qvptLockTable, qvptLockForWrite, qvptLockForDrop) and
// given back with the lock manager alone (qvptUnlockTable), so that none
// of them waits while a committer holds the table mutex. A waiting request lets
// lockMutex go; the caller holds no table mutex of this table (a committer
// that needs it would never let its own hold go). qvptTableLockHeld reads
// without either mutex. A transaction gives its table lock back only after
// it let the table mutex go (qvtLetTableGo), so a grant that waited for a
// holder comes after everything that holder did under the table mutex,
// its commit included.
// Row locks stay on the table mutex: qvptLockRow takes it;
// qvptAcquireRowLock and qvptFetchRowNoWait expect it held and let it go
// while a row lock is waited for (a write hold granted at once is taken
// with the mutex kept, and no wait is described).
// Lock order: the table mutex, then the database's lockWaitMutex, then the
// lock manager; lockMutex comes before the lock manager only: nothing else
// is taken while it is held.
//
// The foundation's row-lock calls are kssllLockRead, kssllLockWrite and
// kssllTryLockWrite; releasing all of a thread's holds always wakes
// waiters (no caller asks otherwise: with no row locks nothing is held).
#pragma once

#include <cstdint>

struct QVPhysicalRow;
struct QVPhysicalTable;
struct QVTTransaction;

// Kinds of table lock held (the lock manager's request kinds).
enum : int32_t {
  kQVTableLockShared = 0,
  kQVTableLockExclusive = 1,
  kQVTableLockPartial = 2,
};

// The row index a table-lock wait describes.
constexpr int32_t kQVWholeTableRow = 0x5FFFFFFF;

struct QVTableLockRecord {
  int32_t mayUpgrade;     // shared, may become exclusive through qvptLockForWrite
  int32_t rowLock;        // partial: rows are locked one by one
  int32_t exclusiveRows;  // rows are locked exclusively even for reading
  int32_t noRowLock;      // while set, row locking does nothing (0 when made)
  int32_t discipline;
  int32_t isolation;
  int32_t access;    // the transaction's, or 1 while only shared is held
  int32_t kindHeld;  // kQVTableLock*
  int32_t committing;  // set by the commit's first phase
  QVTTransaction* transaction;
};

// Null with the error set (granted 0) when refused.
QVTableLockRecord* qvptLockTable(QVTTransaction* transaction, QVPhysicalTable* table, uint32_t isolation,
                                 uint32_t discipline, int write, int* granted);
bool qvptLockForWrite(QVTableLockRecord* record, QVPhysicalTable* table);
// A drop needs the table to itself: the record's hold becomes exclusive,
// waiting (as the transaction's discipline waits) until every other
// transaction that holds the table has let it go, optimistic readers too,
// whose partial holds an exclusive request waits for. True when held so;
// false with 380 or 477 when refused, the record's hold then as before
// (or, when even that cannot be had back, none: the transaction is
// doomed with the code and its handle's record holds nothing).
bool qvptLockForDrop(QVTableLockRecord* record, QVPhysicalTable* table);
void qvptUnlockTable(QVTableLockRecord* record, QVPhysicalTable* table);
// includeShared 0: held exclusively; otherwise exclusively or shared.
bool qvptTableLockHeld(QVPhysicalTable* table, int includeShared);

bool qvptLockRow(QVTableLockRecord* record, QVPhysicalTable* table, QVPhysicalRow* row, int exclusive);
// False with 380 or 477 when refused. A row rewritten or deleted while the
// thread waited is still granted: the caller compares the row's version
// with the one it read and reads the row again (qvptFetchLockedRow) or
// fails with 379 where its level requires (a row it read and now writes).
bool qvptAcquireRowLock(QVTableLockRecord* record, QVPhysicalTable* table, QVPhysicalRow* row, int exclusive);
void qvptUnlockRow(QVTableLockRecord* record, QVPhysicalTable* table, QVPhysicalRow* row, int all, int takeMutex);
// Whether the record asks for row locks now.
bool qvptRecordLocksRows(const QVTableLockRecord* record);

// The row loaded (no reload) and, when the record locks rows, its lock
// taken for writing without waiting. Null when the row does not exist
// (refused 0) or its lock is refused (refused: the lock manager's code
// 1 to 3); the caller holds the table mutex.
QVPhysicalRow* qvptFetchRowNoWait(QVTableLockRecord* record, QVPhysicalTable* table, uint32_t index, int* refused);
// The row loaded (reload as asked) with its row lock as the record asks
// (shared, or exclusive for exclusive rows); null when it does not exist or
// the lock was refused (the error set). A row another transaction changed
// while this one waited for its lock is read again as committed (null when
// that transaction deleted it), never skipped.
QVPhysicalRow* qvptFetchLockedRow(QVTableLockRecord* record, QVPhysicalTable* table, uint32_t index, int reload,
                                  int takeMutex);
// Nobody holds the row's lock and its version stamp is the one given.
bool qvptRowUnchanged(QVPhysicalRow* row, uint32_t version);
