#include "QVTTransaction.h"

#include "IOStorage.h"
#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"
#include "KSSparseArray.h"
#include "QVPhysicalTable.h"
#include "QVRowWrite.h"
#include "QVTCluster.h"
#include "QVTIncoreIndex.h"
#include "QVTLogReader.h"
#include "QVTLogWriter.h"
#include "QVTRow.h"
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
    case 2:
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
// the mutexes given back and the handles freed (freeHandles).
void endTables(QVTTransaction* transaction, int commit) {
  for (QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next) {
    if (commit && handle->changed)
      qvtCloseTableHandle(handle);
    else
      qvtRollbackTableHandle(handle);
  }
}

void freeHandles(QVTTransaction* transaction) {
  for (QVTTableHandle* handle = transaction->firstHandle, *next; handle; handle = next) {
    next = handle->next;
    qvtFreeTable(handle);
  }
}

void lockTables(QVTTransaction* transaction) {
  for (QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next) {
    if (!handle->physical) continue;
    qvtLockHandle(handle);
    if (handle->lockRecord) handle->lockRecord->committing = 1;
  }
}

// After a storage rollback: a table whose rows this transaction wrote
// through, or whose structure it changed, reads its committed state again.
void reloadRolledBack(QVTTransaction* transaction) {
  for (QVTTableHandle* handle = transaction->firstHandle; handle; handle = handle->next)
    if (handle->physical && !handle->newTable &&
        (handle->physical->rowsChanged || handle->physical->rereadPending))
      qvptReloadAfterRollback(handle->physical);
}

bool tableChanged(QVTTableHandle* handle) {
  qvtLockHandle(handle);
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

// The optimistic check of the first phase, with the table mutexes held:
// nobody holds the table against this transaction and what it read (mode
// 3: the table; level 1: the rows it changed; mode 2: every row it holds)
// is unchanged.
bool optimisticCheckPasses(QVTTransaction* t) {
  for (QVTTableHandle* handle = t->firstHandle; handle; handle = handle->next) {
    const QVTableLockRecord* record = handle->lockRecord;
    if (!record || record->discipline != QVTDisciplineOptimistic) continue;
    if (qvptTableLockHeld(handle->physical, t->access == QVTAccessReadWrite)) return false;
    bool unchanged;
    if (t->mode == QVTModeTableCheck)
      unchanged = int32_t(qvptVersion(handle->physical)) == handle->tableVersion;
    else if (t->isolation == QVTIsolationReadChanged)
      unchanged = rowsUnchanged(handle, true);
    else if (t->mode == QVTModeRowCheck)
      unchanged = rowsUnchanged(handle, false);
    else
      ksBugCheck("This is not a healthy combination of isolation level and locking discipline");
    if (!unchanged) return false;
  }
  return true;
}

void freeTransaction(QVTTransaction* transaction, int committed) {
  // The version lock goes first: dropping the transaction's reference may
  // free the database that holds it.
  qvtReleaseCommitting(transaction, committed);
  qvtdbRemoveTransaction(transaction->database, transaction);
  ksZoneFree(nullptr, transaction);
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
  auto* t = static_cast<QVTTransaction*>(ksZoneCalloc(nullptr, 1, sizeof(QVTTransaction)));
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
  qvtdbAddTransaction(database, t, choice.mode == QVTModeSnapshot);
  if (t->access != QVTAccessReadOnly) t->log = qvttlNewTransactionFile(database->log, uint32_t(t->number));
  return t;
}

void qvtSetError(QVTTransaction* transaction, uint32_t code) {
  transaction->failureCode = code;
  transaction->errorCode = int32_t(code);
  transaction->ok = 0;
}

IOTransaction* qvtStorageTransaction(QVTTransaction* transaction) {
  if (!transaction->storageTransaction) transaction->storageTransaction = IONewTransaction(transaction->system);
  return transaction->storageTransaction;
}

uint32_t qvtCommitPhase1(QVTTransaction* t) {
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
      if (!qvtConnectTable(handle, 1)) {
        qvtSetError(t, QVTErrorNotConnected);
        ok = 0;
        break;
      }
    }
  }
  // Held into phase 2, until after the storage commit.
  lockTables(t);
  if (ok && t->discipline == QVTDisciplineOptimistic && !optimisticCheckPasses(t)) {
    qvtSetError(t, QVTErrorReadChanged);
    ok = 0;
  }
  t->mayCommit = ok && t->changed;
  t->phase1 = 1;
  return t->failureCode;
}

uint32_t qvtEndTransaction(QVTTransaction* t, int commit) {
  const uint32_t result = t->failureCode;
  if (!t->phase1) ksBugCheck("Phase1 was not done");
  const int decision = commit && t->mayCommit;
  if (t->distributed) qvtEndMemberTransactions(t, decision);
  endTables(t, decision);
  if (t->storageTransaction) {
    // The storage system flushes every connected file, then calls the hook
    // under its mutex and writes the description: the commit is durable
    // when IOPhasedCommit returns. A rollback drops every connected change.
    IOPhasedCommit(t->storageTransaction, decision, t, qvtLogCommitHook, qvtLogCommitDone);
    t->storageTransaction = nullptr;
    if (!decision) reloadRolledBack(t);
  }
  freeHandles(t);
  qvtDiscardTransactionLog(t);
  freeTransaction(t, decision);
  return result;
}

uint32_t qvtCommitTransaction(QVTTransaction* t) {
  const uint32_t failure = qvtCommitPhase1(t);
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

// Runs under the storage system's mutex: it writes only the log's own files
// and the phase context it is given, never calling back into storage.
int qvtLogCommitHook(void* context, uint32_t version, uint8_t* phaseContext, uint32_t size) {
  auto* t = static_cast<QVTTransaction*>(context);
  QVTTransactionLog* log = t->database->log;
  if (log) {
    char time[QVTLogTimeTextSize];
    ksLocalTimestampText(time, sizeof time);
    log->phaseContext = phaseContext;
    log->phaseContextSize = size;
    const int logged = qvttlCommitLog(log, t->log, version, time);
    t->log = nullptr;
    return logged ? 2 : 0;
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

void qvtLogCommitDone(void*, uint32_t) {}
