#include "QVTTransaction.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "IOCommitSync.h"
#include "IOStorage.h"
#include "KSDiagnostics.h"
#include "KSLineRecord.h"
#include "KSThread.h"
#include "KSZone.h"
#include "KSSparseArray.h"
#include "QVPhysicalTable.h"
#include "QVRowWrite.h"
#include "QVTCluster.h"
#include "QVTDatabaseFiles.h"
#include "QVTIncoreIndex.h"
#include "QVTLogReader.h"
#include "QVTLogWriter.h"
#include "QVTRow.h"
#include "QVTStoredRows.h"
#include "QVTTableHandle.h"
#include "QVTableLocks.h"

namespace {

struct ModeChoice {
  bool supported;
  uint32_t mode, access, discipline;
};

// The mode table of QVTTransaction.h.
ModeChoice chooseMode(uint32_t isolation, uint32_t access, uint32_t discipline) {
  const bool shareable = discipline == QVTDisciplineOptimistic || discipline == QVTDisciplineLocking ||
                         discipline == QVTDisciplineNoRowLocks;
  switch (isolation) {
    case QVTIsolationReadOnly:
      return {true, QVTModeRowCheck, QVTAccessReadOnly, discipline};
    case QVTIsolationReadChanged:
      return {true, QVTModeRowCheck, access, discipline};
    case QVTIsolationRepeatableRead:
      return {shareable, QVTModeRowCheck, access, discipline};
    case 3:
      return {shareable, QVTModeTableCheck, access, discipline};
    case QVTIsolationSnapshot:
      return {true, QVTModeSnapshot, QVTAccessReadOnly, QVTDisciplineLocking};
    case QVTIsolationClusterMember:
      return {true, QVTModeTableCheck, QVTAccessReadWrite, QVTDisciplineExclusive};
    default:
      // A level above 5 would become a mode no table knows.
      return {false, 0, 0, 0};
  }
}

// Phase 2 runs in three steps so that no reader sees rows before they are
// committed: the tables are committed or rolled back with their mutexes
// held (endTables), the storage commits (IOPhasedCommit), and only then are
// the mutexes given back, then the table locks, and the handles freed
// (freeHandles, qvtLetTableGo).
// A changed catalogue table raises the database's catalogue counter here,
// mutexes still held, whether the end commits or not.
// Answers whether a table's write-back met damage that may have left what
// it wrote unwritten (a value, an index entry: qvptWritesDamaged), in a
// table that was sound before it: that commit must not stand.
bool endTables(QVTTransaction* transaction, int commit) {
  bool damaged = false;
  bool catalogue = false;
  for (QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next)
    catalogue = catalogue || (handle->changed && qvtdbIsCatalogueTable(transaction->database, handle->tableId));
  if (catalogue) qvtdbCatalogueChanged(transaction->database);
  for (QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next) {
    if (handle->letGo) continue;
    if (commit && handle->changed) {
      QVPhysicalTable* table = handle->physical;
      const bool before = table && qvptWritesDamaged(table);
      qvtCloseTableHandle(handle);
      if (table && !before && qvptWritesDamaged(table)) {
        // Its own mark, so that the refusal does not name a failed database.
        qvptMarkDamaged(table, "a commit met damage while writing it back and was rolled back");
        damaged = true;
      }
    } else {
      qvtRollbackTableHandle(handle);
    }
  }
  return damaged;
}

void freeHandles(QVTTransaction* transaction) {
  for (QVTTableHandle* handle = transaction->firstHandle, *next; handle; handle = next) {
    next = handle->next;
    qvtFreeTable(handle);
  }
}

void lockTables(QVTTransaction* transaction) {
  for (QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next) {
    if (!handle->physical || handle->letGo) continue;
    qvtLockHandleForCommit(handle);
    if (handle->lockRecord) handle->lockRecord->committing = 1;
  }
}

// After a storage rollback: a table whose rows this transaction wrote
// through, or whose structure it changed, reads its committed state again.
// One given back in phase 1 was neither, and its mutex is not held.
void reloadRolledBack(QVTTransaction* transaction) {
  for (QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next)
    if (handle->physical && !handle->newTable && !handle->letGo &&
        (handle->physical->rowsChanged || handle->physical->rereadPending))
      qvptReloadAfterRollback(handle->physical, true);
}

// The storage refused a commit whose tables were already written back, or
// their write-back met damage and the storage rolled back:
// each goes back to its last durable state, a new one is left to close.
// Refused after its file steps ran (a write that failed the database), the
// files themselves hold the refused bytes in memory until the database is
// opened again: each table it wrote is marked damaged too, so that readers
// in this process get 537 instead of rows the disk does not hold. Tables
// it did not write keep their durable bytes and stay readable.
void refuseTables(QVTTransaction* transaction, bool afterSteps) {
  for (QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next) {
    if (!handle->physical || !handle->changed) continue;
    if (handle->newTable) {
      handle->physical->keepOpen = 0;
      continue;
    }
    // A table a lost commit damaged is never used again: restoring its
    // words while other transactions still hold it would only race them.
    if (qvptDamaged(handle->physical) || IOFileRefused(transaction->system, handle->physical->fileNumber)) {
      qvptMarkDamaged(handle->physical, "a commit that wrote it failed the database; open the database again");
      qvptCommitDurable(handle->physical);
      continue;
    }
    if (afterSteps)
      qvptMarkDamaged(handle->physical, "a commit that wrote it failed the database; open the database again");
    qvptCommitRefused(handle->physical);
  }
}

void settleDurableTables(QVTTransaction* transaction) {
  for (QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next)
    if (handle->physical && handle->changed) qvptCommitDurable(handle->physical);
}

// Whether the storage may apply this commit before its log sync returns
// and let the tables go meanwhile: not for a new or dropped table (the map
// and the files' unlinking follow only a durable commit), a file restore,
// or a distributed commit.
bool mayCommitBeforeSync(const QVTTransaction* transaction) {
  if (transaction->restoredFiles || transaction->distributed || transaction->member) return false;
  for (const QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next)
    if (handle->physical && handle->changed && (handle->newTable || handle->dropped)) return false;
  return true;
}

// Applied before its log sync: every table it wrote is marked pending on
// the ticket (the table, or the rows it rewrote in place: qvptMarkPending),
// so that readers wait for the sync (qvptLock), and all its
// table mutexes, then its table locks, are given back; the handles keep
// their tables open until the transaction ends. Mutexes held (lockTables).
// Every mutex goes before any wake call and any table lock: each wake is a
// system call, and a table lock's release may wake its waiters, and the
// tables after it would stay held meanwhile. A waiter granted a table lock
// still finds the commit whole, its mutexes all gone.
void letTablesGoPending(QVTTransaction* transaction, uint64_t ticket) {
  for (QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next) {
    if (!handle->physical) continue;
    if (handle->changed) qvptMarkPending(handle->physical, ticket);
    handle->wakeOwed = qvtLetTableMutexGo(handle);
  }
  for (QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next) {
    if (handle->wakeOwed) qvptWakeWaiter(handle->physical);
    handle->wakeOwed = 0;
  }
  for (QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next) qvtLetTableGo(handle);
}

// The log sync that would have made the commit durable failed, and with it
// the database: nothing here can be reported, and a table it wrote holds in
// memory what no description will count.
void damageLostTables(QVTTransaction* transaction) {
  for (QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next)
    if (handle->physical && handle->changed)
      qvptMarkDamaged(handle->physical, "a commit that wrote it was lost with its log sync; open the database again");
}

void publishNewTables(QVTTransaction* transaction) {
  for (QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next)
    if (handle->physical && handle->changed && handle->newTable) qvtPublishNewTable(handle);
}

// What a commit the storage answered with 0 means: EIO and ENOSPC are its
// refusals (it rolled back); otherwise nothing needed writing.
uint32_t storageRefusal(uint64_t version, int error, bool afterSteps) {
  if (version != 0) return 0;
  if (error == ENOSPC) return QVTErrorDiskFull;
  if (error == EIO || afterSteps) return QVTErrorCommitRefused;
  return 0;
}

// The table's version as this transaction's connect found it, before the
// connect raised it. Nobody else connects while this one is connected.
int32_t connectedVersion(QVTTableHandle* handle) {
  qvtLockHandleForCommit(handle);
  const int32_t version = int32_t(handle->physical->savedChangeCounter);
  qvtUnlockHandle(handle);
  return version;
}

bool tableChanged(QVTTableHandle* handle) {
  qvtLockHandleForCommit(handle);
  const bool changed = int32_t(qvptVersion(handle->physical)) != handle->tableVersion;
  qvtUnlockHandle(handle);
  return changed;
}

// Whether every row the optimistic check covers is as the handle read it.
bool rowsUnchanged(QVTTableHandle* handle, bool changedOnly) {
  for (void* v = kssaFirst(handle->rows); v; v = kssaNext(handle->rows)) {
    auto* row = static_cast<QVTRow*>(v);
    if (!row->physical) continue;
    if (changedOnly && !(row->flags & (QVTRowDeleted | QVTRowExtraChanged | QVTRowValueChanged))) continue;
    if (!qvptRowUnchanged(row->physical, row->version)) return false;
  }
  return true;
}

// The optimistic check of the first phase for one table, its mutex held:
// nobody holds the table against this transaction and what it read (mode
// 3: the table; level 1: the rows it changed; mode 2: every row it holds)
// is unchanged.
bool tableCheckPasses(QVTTransaction* t, QVTTableHandle* handle) {
  const QVTableLockRecord* record = handle->lockRecord;
  if (!record || record->discipline != QVTDisciplineOptimistic) return true;
  // Another's lock, not the one a drop of this transaction holds itself.
  if (record->kindHeld != kQVTableLockExclusive && qvptTableLockHeld(handle->physical, t->access == QVTAccessReadWrite))
    return false;
  if (t->mode == QVTModeTableCheck) return int32_t(qvptVersion(handle->physical)) == handle->tableVersion;
  if (t->isolation == QVTIsolationReadChanged) return rowsUnchanged(handle, true);
  if (t->mode == QVTModeRowCheck) return rowsUnchanged(handle, false);
  ksBugCheck("This is not a healthy combination of isolation level and locking discipline");
  return false;
}

bool optimisticCheckPasses(QVTTransaction* t) {
  for (QVTTableHandle* handle = t->firstHandle; handle; handle = handle->next)
    if (!handle->letGo && !tableCheckPasses(t, handle)) return false;
  return true;
}

// Whether a commit must hold a table's mutex until its changes are applied:
// a table it changed, and a table whose optimistic check covers what it
// read (levels 2 and 3), which must stay as checked until then, or two
// commits could each pass a check the other's apply breaks (write skew).
// Level 1 checks only the rows it changed, and a pessimistic table's rows
// and table stay locked by its lock record until the rows go: neither
// needs the mutex after its check.
bool holdsThroughApply(const QVTTransaction* t, const QVTTableHandle* handle) {
  if (handle->changed) return true;
  const QVTableLockRecord* record = handle->lockRecord;
  return record && record->discipline == QVTDisciplineOptimistic && t->isolation != QVTIsolationReadChanged;
}

// The tables a commit only read and need not hold: each is taken alone for
// its check, its rows go, and it is given back, so that readers do not
// wait for the storage commit. No other table mutex is held meanwhile, so
// the order of lockTables cannot be crossed; the taking never waits for a
// pending commit's log sync, and the rows' release nests inside it. The
// table lock stays until the transaction ends.
void letReadTablesGo(QVTTransaction* t, int* ok) {
  for (QVTTableHandle* handle = t->firstHandle; handle; handle = handle->next) {
    if (!handle->physical || holdsThroughApply(t, handle)) continue;
    qvtLockHandleForCommit(handle);
    if (handle->lockRecord) handle->lockRecord->committing = 1;
    if (*ok && t->discipline == QVTDisciplineOptimistic && !tableCheckPasses(t, handle)) {
      qvtSetError(t, QVTErrorReadChanged);
      *ok = 0;
    }
    qvtLetReadTableGo(handle);
  }
}

// Phase 2's log hook in two steps, so that a batch of commits shares one
// log sync (docs/commit-durability.md): qvtLogCommitWrite writes the
// record without syncing; qvtLogCommitSync, the storage's before-write
// hook, syncs the log before the description that counts the batch; a
// sync that fails refuses the batch (the storage then fails the database,
// errno EIO). qvtLogCommitLost takes back the records of a batch whose
// description the storage did not write, so the log never claims them.
int logCommit(QVTTransaction* t, uint32_t version, uint8_t* phaseContext, uint32_t size, bool sync);
int qvtLogCommitWrite(void* context, uint32_t version, uint8_t* phaseContext, uint32_t size) {
  return logCommit(static_cast<QVTTransaction*>(context), version, phaseContext, size, false);
}
int qvtLogCommitSync(void* context) { return qvttlSyncLog(static_cast<QVTTransaction*>(context)->database->log); }
void qvtLogCommitLost(void* context) { qvttlTakeBackCommits(static_cast<QVTTransaction*>(context)->database->log); }
void* qvtLogSyncBegin(void* context, int* ok) {
  return qvttlBeginSync(static_cast<QVTTransaction*>(context)->database->log, ok);
}
int qvtLogSyncRun(void* sync) { return qvttlRunSync(static_cast<QVTLogSync*>(sync)); }
void qvtLogSyncEnd(void* sync, int synced, int alive) { qvttlEndSync(static_cast<QVTLogSync*>(sync), synced, alive); }
const IOCommitSyncHooks kLogSyncHooks = {qvtLogCommitSync, qvtLogCommitLost, qvtLogSyncBegin, qvtLogSyncRun,
                                         qvtLogSyncEnd};

// Threads that begin and end at once write no line in common through their
// records (KSLineRecord.h).
thread_local KSLineRecordSpare tSpareRecord;

QVTTransaction* newRecord() {
  return new (ksMakeLineRecord(&tSpareRecord, sizeof(QVTTransaction))) QVTTransaction{};
}

void freeRecord(QVTTransaction* transaction) {
  ksFreeLineRecord(&tSpareRecord, transaction, sizeof(QVTTransaction));
}

void freeTransaction(QVTTransaction* transaction, int committed) {
  // The version lock goes first: dropping the transaction's reference may
  // free the database that holds it.
  qvtReleaseCommitting(transaction, committed);
  // Tables opened after a file restore read the files as it left them,
  // which a rollback has just undone: nobody may find them open. Its
  // handles are gone and no other transaction could begin, so all close.
  if (transaction->restoredFiles) (void)qvtdbCloseAllTables(transaction->database);
  qvtdbRemoveTransaction(transaction->database, transaction);
  freeRecord(transaction);
}

}  // namespace

bool qvtTransactionModeSupported(uint32_t isolation, uint32_t discipline) {
  return chooseMode(isolation, QVTAccessReadOnly, discipline).supported;
}

QVTTransaction* qvtBeginTransaction(QVTDatabase* database, uint32_t isolation, uint32_t access, uint32_t discipline,
                                    const int32_t* cancel, void* owner) {
  const ModeChoice choice = chooseMode(isolation, access, discipline);
  if (!choice.supported) return nullptr;
  if (choice.access < QVTAccessReadOnly || choice.access > database->maximumAccess) return nullptr;
  QVTTransaction* t = newRecord();
  t->database = database;
  t->nextTemporaryId = QVTFirstTemporaryTableId;
  t->mode = choice.mode;
  t->isolation = isolation;
  t->access = choice.access;
  t->discipline = choice.discipline;
  t->ok = 1;
  t->system = database->system;
  t->member = isolation == QVTIsolationClusterMember;
  t->cancel = cancel;
  // The lock-wait fields need no lockWaitMutex yet: observers find the
  // transaction only through its list, after that list's mutex published it.
  t->lockWaitRow = -1;
  t->owner = owner;
  t->lockWaitTable = nullptr;
  if (!qvtdbAddTransaction(database, t, choice.mode == QVTModeSnapshot)) {
    freeRecord(t);  // a file restore has the database to itself
    return nullptr;
  }
  if (t->access != QVTAccessReadOnly)
    t->log = qvttlNewTransactionFile(std::atomic_ref<QVTTransactionLog*>(database->log).load(std::memory_order_acquire),
                                     uint32_t(t->number));
  return t;
}

void qvtSetError(QVTTransaction* transaction, uint32_t code) {
  transaction->failureCode = code;
  transaction->errorCode = int32_t(code);
  transaction->ok = 0;
}

const char* qvtErrorText(uint32_t code) {
  switch (code) {
    case 0: return "";
    case QVTErrorKeyNullOrRepeated: return "an index key is NULL or repeated";
    case QVTErrorKeyRepeated: return "an index key is repeated";
    case QVTErrorTableNotOpened: return "the table cannot be opened";
    case QVTErrorReadChanged: return "what the transaction read has changed";
    case QVTErrorLockRefused: return "a table or row lock was refused";
    case QVTErrorNotConnected: return "a changed table could not be connected to the storage transaction";
    case QVTErrorNoUpgrade: return "a table lock could not be upgraded for writing";
    case QVTErrorReadOnly: return "write access in a read-only transaction";
    case QVTErrorNotExclusive: return "the operation needs exclusive use of the table";
    case QVTErrorIndexNotAdded: return "the index cannot be added";
    case QVTErrorBadBlobRef: return "not a valid large-object reference";
    case QVTErrorStorageKind: return "the column's storage kind cannot be changed";
    case QVTErrorCancelled: return "cancelled";
    case QVTErrorRowsHeld: return "rows of the table are still held";
    case QVTErrorClusterFailed: return "the cluster distribution failed";
    case QVTErrorEncryption: return "the table's encryption could not be changed";
    case QVTErrorClusterMinority: return "this cluster member is read-only";
    case QVTErrorClusterVersion: return "a cluster member refused the next version";
    case QVTErrorTableDamaged: return "a table the transaction uses is damaged";
    case QVTErrorDiskFull: return "disk full";
    case QVTErrorCommitRefused: return "the storage refused the commit (input/output error)";
    default: return "unknown error";
  }
}

IOTransaction* qvtStorageTransaction(QVTTransaction* transaction) {
  if (!transaction->storageTransaction) transaction->storageTransaction = IONewTransaction(transaction->system);
  return transaction->storageTransaction;
}

namespace {

// ending: nothing is read between this phase 1 and phase 2 (the early
// checks of a prepared transaction read its tables under phase 1's holds).
uint32_t commitPhase1(QVTTransaction* t, bool ending) {
  ksAssert(!t->phase1, "qvtCommitPhase1: phase 1 already done");
  int ok = t->ok;
  if (ok && t->changed && t->database->cluster.joined && !t->member && t->logged) {
    t->distributed = uint32_t(qvtDistribute(t));
    if (!t->distributed) ok = 0;
  }
  // Cached selections hold rows and may not outlive the transaction's view.
  for (QVTTableHandle* handle = t->firstHandle; handle; handle = handle->next) qvtiDisableCaching(handle->incoreIndexes);
  if (ok && t->changed) {
    for (QVTTableHandle* handle = t->firstHandle; handle; handle = handle->next) {
      if (!handle->physical || !handle->changed) continue;
      // Connecting takes the table's version as the handle's: an optimistic
      // level-3 writer whose table changed meanwhile is stopped first.
      if (t->discipline == QVTDisciplineOptimistic && t->mode == QVTModeTableCheck && !handle->newTable &&
          tableChanged(handle)) {
        qvtSetError(t, QVTErrorReadChanged);
        ok = 0;
        break;
      }
      const int32_t seen = handle->tableVersion;
      const bool connectedBefore = handle->connected != 0;
      if (!qvtConnectTable(handle, 1)) {
        qvtSetError(t, QVTErrorNotConnected);
        ok = 0;
        break;
      }
      // The connect may have waited for another committer of the table and
      // then raised the version past that commit: the version it found is
      // the one to check against what the handle read.
      if (t->discipline == QVTDisciplineOptimistic && t->mode == QVTModeTableCheck && !handle->newTable &&
          !connectedBefore && connectedVersion(handle) != seen) {
        qvtSetError(t, QVTErrorReadChanged);
        ok = 0;
        break;
      }
    }
  }
  // A write that met a full disk (a row written through, a table change)
  // has marked the storage transaction: its commit would be refused.
  if (ok && t->changed && t->storageTransaction && IOTransactionDiskFull(t->storageTransaction)) {
    qvtSetError(t, QVTErrorDiskFull);
    ok = 0;
  }
  // The tables whose hold serves no check go back now, but not those of a
  // commit that creates or drops a table, restores files or is distributed;
  // the rest are held into phase 2, until after the storage commit.
  if (ending && ok && t->changed && mayCommitBeforeSync(t)) letReadTablesGo(t, &ok);
  lockTables(t);
  // A new row's slot that shows a row in use is damage (QVRowWrite.h):
  // found here, under the mutexes held until the rows are written back,
  // the commit fails with 537 instead of writing over that row.
  for (QVTTableHandle* handle = t->firstHandle; ok && t->changed && handle; handle = handle->next) {
    if (!handle->physical || !handle->changed || handle->letGo || handle->newTable) continue;
    if (!qvtsNewRowSlotsFree(handle)) {
      qvtSetError(t, QVTErrorTableDamaged);
      ok = 0;
    }
  }
  if (ok && t->discipline == QVTDisciplineOptimistic && !optimisticCheckPasses(t)) {
    qvtSetError(t, QVTErrorReadChanged);
    ok = 0;
  }
  t->mayCommit = ok && t->changed;
  t->phase1 = 1;
  return t->failureCode;
}

}  // namespace

uint32_t qvtCommitPhase1(QVTTransaction* t) { return commitPhase1(t, false); }

uint32_t qvtCommitPhase1BeforeEnd(QVTTransaction* t) { return commitPhase1(t, true); }

uint32_t qvtEndTransaction(QVTTransaction* t, int commit) {
  uint32_t result = t->failureCode;
  if (!t->phase1) ksBugCheck("Phase1 was not done");
  const int decision = commit && t->mayCommit;
  int committed = decision;
  uint64_t ticket = 0;
  // The tables' writes back (headers, the clusters they push out of the
  // files' buffers) go to the device with the storage commit's own.
  if (decision) IOGatherAhead(t->storageTransaction);
  // Damage met while the tables wrote back refuses the commit as the
  // storage's refusal does: the storage rolls back and every table it wrote
  // reads its durable state again (refuseTables); the damaged one stays
  // marked. The members of a distributed commit end with that decision.
  const bool damagedInWriteBack = endTables(t, decision);
  const int storageDecision = decision && !damagedInWriteBack;
  if (t->distributed) qvtEndMemberTransactions(t, storageDecision);
  const bool wroteVersion = t->storageTransaction != nullptr;
  if (t->storageTransaction) {
    // The storage system flushes every connected file, then calls the hook
    // under its mutex and writes the description: the commit is durable
    // when IOPhasedCommit returns. A rollback drops every connected change.
    // The log's records are written by the hook and synced once per batch
    // of commits before their description (docs/commit-durability.md);
    // with sync-commit off a batch the log holds whole is durable in the
    // log alone, its description written by a later batch.
    // A commit it refuses (a full disk met while writing or committing, a
    // database marked damaged) is rolled back there and fails here; the
    // tables, written back already, read their durable state again while
    // their mutexes still keep every reader out.
    // A commit applied before its log sync (ticket set) gives its tables
    // back at once and is reported after the sync (below).
    errno = 0;
    int afterSteps = 0;
    const uint64_t version =
        IOPhasedCommitWithSync(t->storageTransaction, storageDecision, t, qvtLogCommitWrite, qvtLogCommitDone,
                               &kLogSyncHooks, &afterSteps,
                               storageDecision && mayCommitBeforeSync(t) ? &ticket : nullptr);
    const uint32_t refusal = damagedInWriteBack ? uint32_t(QVTErrorTableDamaged)
                             : decision         ? storageRefusal(version, errno, afterSteps != 0)
                                                : 0;
    t->storageTransaction = nullptr;
    if (refusal) {
      committed = 0;
      qvtSetError(t, refusal);
      result = refusal;
      refuseTables(t, afterSteps != 0);
    }
    if (!decision) reloadRolledBack(t);
  }
  if (committed) {
    settleDurableTables(t);
    publishNewTables(t);
  }
  if (ticket) {
    letTablesGoPending(t, ticket);
    if (const int lost = IOWaitCommitTicket(t->system, ticket)) {
      committed = 0;
      const uint32_t refusal = storageRefusal(0, lost, true);
      qvtSetError(t, refusal);
      result = refusal;
      damageLostTables(t);
    }
  }
  freeHandles(t);
  // The version snapshot readers pinned before this commit is kept no
  // longer for the pins alone (taken with no table mutex held).
  if (committed && wroteVersion) qvtdbDropOldPins(t->database);
  qvtDiscardTransactionLog(t);
  // Transactions logged before a restore do not lead to the restored
  // state: a roll-forward must stop here, never carry them over. Nobody
  // else commits until this transaction is freed (its tables are let go
  // already). A crash before the break is written leaves the database at a
  // number the log lacks, which start-up records as the same break.
  if (committed && t->restoredFiles) qvtBreakLogAtRestore(t->database);
  freeTransaction(t, committed);
  return result;
}

uint32_t qvtCommitTransaction(QVTTransaction* t) {
  const uint32_t failure = commitPhase1(t, true);
  // A member waits prepared for its coordinator's decision.
  if (t->member && t->mayCommit) return failure;
  return qvtEndTransaction(t, int(t->mayCommit));
}

void qvtRollbackTransaction(QVTTransaction* t) {
  if (t->phase1) {
    qvtEndTransaction(t, 0);
    return;
  }
  lockTables(t);
  endTables(t, 0);
  if (t->storageTransaction) {
    IOCommitTransaction(t->storageTransaction, 0);
    t->storageTransaction = nullptr;
    reloadRolledBack(t);
  }
  qvtDiscardTransactionLog(t);
  freeHandles(t);
  freeTransaction(t, 0);
}

// --- The log record ---------------------------------------------------------------

void qvtSetLogSessionInfo(QVTTransaction* t, int32_t number, const char* first, const char* second,
                          const char* third) {
  qvttlSetTransactionInfo(t->log, number, first, second, third);
}

void qvtLogStatement(QVTTransaction* t, const char* text, uint32_t length) {
  if (!t->log) return;
  qvttlWriteLog(t->log, text, length);
  if (length) t->logged = 1;
}

void qvtLogValue(QVTTransaction* t, const void* bytes, uint32_t length, const char* text, uint32_t textLength) {
  if (!t->log) return;
  // The value's "#<...>" header comes first, its raw bytes directly after.
  qvttlWriteLogParts(t->log, text, textLength, bytes, length);
  if (length + textLength) t->logged = 1;
}

void qvtLogStreaming(QVTTransaction* t, const void* bytes, uint32_t length, uint32_t remaining, uint32_t blockSize) {
  if (!t->log) return;
  qvttlWriteLogStreaming(t->log, bytes, length, remaining, blockSize);
  if (length + remaining) t->logged = 1;
}

void qvtLogRaw(QVTTransaction* t, const char* text, uint32_t length) {
  if (t->log) qvttlWriteLogBlock(t->log, text, length);
}

void qvtDiscardTransactionLog(QVTTransaction* t) {
  qvttlDiscardLog(t->log);
  t->log = nullptr;
}

namespace {

// The local time a commit is logged with, to the second. Converted once a
// second a thread: the conversion takes a lock of the whole process.
void commitTime(char (&text)[QVTLogTimeTextSize]) {
  thread_local time_t second = -1;
  thread_local char converted[QVTLogTimeTextSize];
  const time_t now = time(nullptr);
  if (now != second) {
    ksLocalTimestampText(converted, sizeof converted);
    second = now;
  }
  memcpy(text, converted, sizeof text);
}

// Runs under the storage system's mutex: it writes only the log's own files
// and the phase context it is given, never calling back into storage.
int logCommit(QVTTransaction* t, uint32_t version, uint8_t* phaseContext, uint32_t size, bool sync) {
  QVTTransactionLog* log = t->database->log;
  // A log that failed takes no commit until it is opened again: refused
  // alone, before any file step, so the database goes on.
  if (log && log->failed) {
    qvtDiscardTransactionLog(t);
    return -1;
  }
  // A file restore cannot be replayed from text: the log takes no record
  // of it, so its description is written with the commit, and the chain
  // breaks after it (qvtEndTransaction).
  if (log && t->restoredFiles) {
    qvtDiscardTransactionLog(t);
    return 0;
  }
  if (log) {
    char time[QVTLogTimeTextSize];
    commitTime(time);
    log->phaseContext = phaseContext;
    log->phaseContextSize = size;
    const int logged = sync ? qvttlCommitLog(log, t->log, version, time) : qvttlWriteCommit(log, t->log, version, time);
    t->log = nullptr;
    // Below zero the log could not take this record: this commit alone is
    // refused (591), the log cut back to its last whole record.
    return logged > 0 ? 2 : logged < 0 ? -1 : 0;
  }
  // Rolling forward: the saved phase context names the reader's position,
  // so the next start-up finds where the replay stopped.
  if (QVTTransactionLogReader* reader = t->database->rollForward) {
    qvttlReaderPhaseContext(reader, phaseContext, size);
    qvtDiscardTransactionLog(t);
    return 2;
  }
  return 0;
}

}  // namespace

int qvtLogCommitHook(void* context, uint32_t version, uint8_t* phaseContext, uint32_t size) {
  return logCommit(static_cast<QVTTransaction*>(context), version, phaseContext, size, true);
}

void qvtLogCommitDone(void*, uint32_t) {}
