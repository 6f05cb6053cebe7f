// The lock listing: the locks every open transaction holds or waits for, as
// one snapshot that the caller formats and frees.
//
// The listing is one allocation (qvtFreeListing frees it); every pointer in
// it points into the same block:
//   count, then transactions[count], in the order of the database's list;
//   each transaction: count of lock entries, the owner given at begin (an
//   identity only: nothing in it is read), locks[count];
//   each lock entry: table id, row (-1 a table lock), mode, discipline,
//   access (1 read, 2 write, 3 snapshot read).
// A transaction lists one table lock per handle with a physical table, in
// the order of its handle list (ascending table id), and when it waits for a
// lock one more entry, the last: the awaited table's id, the row it waits
// for (QVTLockWaitWholeTable for the table), mode, discipline and 2 for a
// write lock or 1 for a read lock.
//
// Locking: built under the database's systems lock (transaction and handle
// lists) and then its lockWaitMutex (lock-wait fields and the access of a
// handle, which an upgrade writes under it), in that order, so it
// shows one moment; values are copied, so the listing outlives the
// transactions. May be called from any thread with a KSThread record.
#pragma once

#include <cstdint>

struct IOStorageStatistics;
struct QVTDatabase;

inline constexpr int32_t QVTLockWaitWholeTable = 0x5FFFFFFF;

struct QVTLockEntry {
  int32_t tableId;
  int32_t row;
  uint32_t mode;
  uint32_t discipline;
  uint32_t access;
};

struct QVTTransactionLocks {
  uint32_t count;
  void* owner;
  QVTLockEntry** locks;
};

struct QVTLockListing {
  uint32_t count;
  QVTTransactionLocks** transactions;
};

QVTLockListing* qvtLockListing(QVTDatabase* database);
// Frees a listing or a driver statistics record; null is ignored.
void qvtFreeListing(void* record);

// --- Database information ----------------------------------------------------------
// A new record of the storage system's figures, freed with qvtFreeListing.
IOStorageStatistics* qvtDriverStatistics(QVTDatabase* database);
// File numbers the storage system has handed out.
uint32_t qvtDatabaseFileCount(QVTDatabase* database);
// One more reference, taken under the systems lock; qvtReleaseDatabase drops it.
QVTDatabase* qvtRetainDatabase(QVTDatabase* database);
