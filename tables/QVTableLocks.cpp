// Table and row locks (see the header for the table of lock kinds).
#include "QVTableLocks.h"

#include <pthread.h>

#include "KSLockManager.h"
#include "KSZone.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTKinds.h"
#include "QVTTransaction.h"

namespace {

bool cancelled(const QVTTransaction* t) { return t->cancel && *t->cancel; }

void refuse(QVTTransaction* t, uint32_t code) { qvtSetError(t, cancelled(t) ? QVTErrorCancelled : code); }

void describeWait(QVTTransaction* t, void* table, int32_t row, uint32_t mode, uint32_t kind, uint32_t discipline) {
  pthread_mutex_t* mutex = t->database->lockWaitMutex;
  pthread_mutex_lock(mutex);
  t->lockWaitTable = table;
  t->lockWaitRow = row;
  t->lockWaitMode = mode;
  t->lockWaitKind = kind;
  t->lockWaitDiscipline = discipline;
  pthread_mutex_unlock(mutex);
}

void clearWait(QVTTransaction* t) { describeWait(t, nullptr, -1, 0, 0, 0); }

}  // namespace

QVTableLockRecord* qvptLockTable(QVTTransaction* transaction, QVPhysicalTable* table, uint32_t isolation,
                                 uint32_t discipline, int write, int* granted) {
  auto* r = static_cast<QVTableLockRecord*>(ksZoneCalloc(nullptr, 1, sizeof(QVTableLockRecord)));
  r->transaction = transaction;
  r->discipline = int32_t(discipline);
  r->isolation = int32_t(isolation);
  r->access = int32_t(transaction->access);
  const bool readOnly = transaction->access == QVTAccessReadOnly;
  // Both pessimistic disciplines lock the rows a writer reads exclusively:
  // a shared read lock would let two writers of one row both commit.
  const bool lockingWriter =
      (discipline == QVTDisciplineLocking || discipline == QVTDisciplineExclusive) && !readOnly;
  // Only a transaction of discipline 1 is refused at once instead of waiting.
  const int noWait = transaction->discipline == QVTDisciplineExclusive;
  int kind;
  if (discipline == QVTDisciplineOptimistic) {
    kind = kQVTableLockPartial;
  } else if (isolation == 3 && (write || lockingWriter)) {
    kind = kQVTableLockExclusive;
    r->exclusiveRows = lockingWriter;
  } else if (isolation == 3) {
    kind = kQVTableLockShared;
    r->mayUpgrade = 1;
    r->access = QVTAccessReadOnly;
  } else {
    kind = kQVTableLockPartial;
    r->rowLock = 1;
    r->exclusiveRows = lockingWriter;
  }
  r->kindHeld = kind;
  pthread_mutex_lock(&table->lockMutex);
  const int ok = ksslLock(&table->tableLock, &table->lockMutex, kind, kind == kQVTableLockPartial ? 0 : noWait,
                          transaction->cancel);
  pthread_mutex_unlock(&table->lockMutex);
  *granted = ok;
  if (!ok) {
    refuse(transaction, QVTErrorLockRefused);
    ksZoneFree(nullptr, r);
    return nullptr;
  }
  return r;
}

bool qvptLockForWrite(QVTableLockRecord* record, QVPhysicalTable* table) {
  if (!record || !record->mayUpgrade) return true;
  QVTTransaction* t = record->transaction;
  pthread_mutex_lock(&table->lockMutex);
  const int ok =
      ksslUpgrade(&table->tableLock, &table->lockMutex, t->discipline == QVTDisciplineExclusive, t->cancel);
  pthread_mutex_unlock(&table->lockMutex);
  if (ok) {
    record->kindHeld = kQVTableLockExclusive;
    record->mayUpgrade = 0;
    record->access = int32_t(t->access);
  }
  if (!ok) refuse(t, QVTErrorNoUpgrade);
  return ok != 0;
}

bool qvptLockForDrop(QVTableLockRecord* record, QVPhysicalTable* table) {
  if (!record) return false;
  if (record->kindHeld == kQVTableLockExclusive) return true;
  if (record->mayUpgrade) return qvptLockForWrite(record, table);
  // A partial hold cannot be upgraded: it is let go and the exclusive one
  // asked for under the lock's mutex, so no other request is granted in
  // between. No commit slips in either: a committer gives its hold back
  // only after its table mutex (qvtLetTableGo), so the exclusive hold,
  // which waits for every holder, is granted only once no other
  // transaction's commit into the table is still running.
  QVTTransaction* t = record->transaction;
  const int noWait = t->discipline == QVTDisciplineExclusive;
  describeWait(t, table, kQVWholeTableRow, uint32_t(record->isolation), 2, uint32_t(record->discipline));
  pthread_mutex_lock(&table->lockMutex);
  ksslUnlock(&table->tableLock, record->kindHeld);
  int ok = ksslLock(&table->tableLock, &table->lockMutex, kQVTableLockExclusive, noWait, t->cancel);
  if (ok) {
    record->kindHeld = kQVTableLockExclusive;
  } else if (!ksslLock(&table->tableLock, &table->lockMutex, record->kindHeld, 0, t->cancel)) {
    record->kindHeld = kKSSharedLockWaitFree;  // nothing held: its release does nothing
  }
  pthread_mutex_unlock(&table->lockMutex);
  clearWait(t);
  if (!ok) refuse(t, QVTErrorLockRefused);
  return ok != 0;
}

void qvptUnlockTable(QVTableLockRecord* record, QVPhysicalTable* table) {
  if (!record) return;
  ksslUnlock(&table->tableLock, record->kindHeld);
  ksZoneFree(nullptr, record);
}

bool qvptTableLockHeld(QVPhysicalTable* table, int includeShared) {
  return table && ksslIsLocked(&table->tableLock, includeShared) != 0;
}

bool qvptRecordLocksRows(const QVTableLockRecord* r) { return r && r->rowLock && !r->noRowLock; }

bool qvptLockRow(QVTableLockRecord* record, QVPhysicalTable* table, QVPhysicalRow* row, int exclusive) {
  table->mutex.lock();
  const bool ok = qvptAcquireRowLock(record, table, row, exclusive);
  table->mutex.unlock();
  return ok;
}

bool qvptAcquireRowLock(QVTableLockRecord* record, QVPhysicalTable* table, QVPhysicalRow* row, int exclusive) {
  if (!qvptRecordLocksRows(record) || !row) return true;
  if (!row->rowLock) row->rowLock = kssllCreateLock();
  KSSimpleLock* lock = row->rowLock;
  QVTTransaction* t = record->transaction;
  const bool write = exclusive || record->exclusiveRows;
  // A write hold nobody else has is taken at once, the table mutex kept (the
  // lock order allows it): there is no wait to describe, and the mutex the
  // table's other writers want is not given up and taken again.
  if (write && kssllTryLockWrite(lock) == kKSSimpleLockGranted) return true;
  const int32_t index = int32_t(qvptRowDataIndex(row->data));
  // The row is retained by the caller, so it stays cached while the table
  // mutex is given up for the wait.
  table->mutex.unlock();
  describeWait(t, table, index, 2, write ? 2 : 1, 2);
  const int ok = write ? kssllLockWrite(lock, t->cancel) : kssllLockRead(lock, t->cancel);
  if (!ok) refuse(t, QVTErrorLockRefused);
  clearWait(t);
  // The commit waited for is likely pending, and a row it deleted now reads
  // as absent: a thread that defers notes it, any other waits for its sync
  // as at any read.
  if (qvptPendingNote().on) {
    table->mutex.lock();
    qvptNoteFinding(table);
  } else {
    qvptLock(table);
  }
  return ok != 0;
}

void qvptUnlockRow(QVTableLockRecord* record, QVPhysicalTable* table, QVPhysicalRow* row, int all, int takeMutex) {
  if (!qvptRecordLocksRows(record) || !row || !row->rowLock) return;
  if (takeMutex) table->mutex.lock();
  // A thread that holds nothing of the row (its lock was refused or dropped)
  // has nothing to give back; unlocking all tolerates that.
  if (all) kssllUnlockAll(row->rowLock, 0);
  else kssllUnlockOwner(row->rowLock);
  if (takeMutex) table->mutex.unlock();
}

QVPhysicalRow* qvptFetchRowNoWait(QVTableLockRecord* record, QVPhysicalTable* table, uint32_t index, int* refused) {
  *refused = 0;
  QVPhysicalRow* row = qvptLoadRow(table, index, 0);
  if (!row || !qvptRecordLocksRows(record)) return row;
  if (!row->rowLock) row->rowLock = kssllCreateLock();
  const int code = kssllTryLockWrite(row->rowLock);
  if (code != kKSSimpleLockGranted) {
    *refused = code;
    qvptReleasePhysicalRow(table, row, 0);
    return nullptr;
  }
  return row;
}

QVPhysicalRow* qvptFetchLockedRow(QVTableLockRecord* record, QVPhysicalTable* table, uint32_t index, int reload,
                                  int takeMutex) {
  if (takeMutex) table->mutex.lock();
  QVPhysicalRow* row = qvptLoadRow(table, index, reload);
  const uint32_t version = row ? row->version : 0;
  if (row && !qvptAcquireRowLock(record, table, row, 0)) {
    qvptReleasePhysicalRow(table, row, 0);
    row = nullptr;
  } else if (row && row->version != version) {
    // The holder ended while this thread waited: the row is read again, as
    // committed now, under the lock. One the holder deleted is absent.
    QVPhysicalRow* again = qvptLoadRow(table, index, 1);
    if (!again) qvptUnlockRow(record, table, row, 1, 0);
    qvptReleasePhysicalRow(table, row, 0);
    row = again;
  }
  if (takeMutex) table->mutex.unlock();
  return row;
}

bool qvptRowUnchanged(QVPhysicalRow* row, uint32_t version) {
  if (!row) return true;
  if (row->rowLock && kssllIsLocked(row->rowLock)) return false;
  return row->version == version;
}
