// The transactions a connection's sessions share.
//
//   none --qvacCurrentTransaction--> idle (mode 3, 2, 2; for reading)
//   none/idle --qvacBeginTransaction--> explicit (the idle one committed
//        first; the session marked busy, its current schema saved)
//   explicit --qvacCommitTransaction / qvacRollbackTransaction /
//        qvacFinishInternalTransaction--> none (no session busy: each
//        session's work was in the one transaction)
//   idle --qvacRollbackIdleTransaction / qvacFinishInternalTransaction--> none
// A transaction is gone after its commit whatever the outcome, except a
// cluster member's that may commit: it stays prepared for the coordinator.
// A commit first clears the ON COMMIT DELETE ROWS instances of every
// session; a rollback (or a commit that rolled back) makes each session
// forget the instances it made (QVSessionTemporaryTables.h).
// The commit runs the deferred checks (QVDeferredChecks.h) before phase 1,
// or after it when a key check was deferred below SERIALIZABLE (early
// prepare: phase 1 then holds the table locks the key checks read under).
// A failure a session's context counted (with rollback after errors off)
// turns the commit into a rollback; its error is the transaction's failure
// code, else 363 when only other sessions counted one (the committing
// session's list reported nothing), else 0: its own tuples tell why.
//
// Runs on the connection's thread only; the explicit transaction, its start
// and the count, and the modes of the next transaction are stored with
// atomics, since EXTRACT USAGE on another connection's thread reads them.
#include "KSDiagnostics.h"
#include "KSTimeZone.h"
#include "KSUtilities.h"
#include "QVAgentConnection.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVDeferredChecks.h"
#include "QVDirectSQL.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVPrivilegeCache.h"
#include "QVServer.h"
#include "QVSession.h"
#include "QVSessionFetches.h"
#include "QVSessionTemporaryTables.h"
#include "QVTTransaction.h"

namespace {

QVTTransaction* beginIdle(QVAgentConnection* connection) {
  return qvtBeginTransaction(connection->database, uint32_t(connection->idleIsolation),
                             uint32_t(connection->idleAccess), uint32_t(connection->idleLocking), nullptr, connection);
}

// The idle transaction only read: a failed commit leaves nothing to undo.
void commitIdle(QVAgentConnection* connection) {
  if (!connection->idleTransaction) return;
  const uint32_t failure = qvtCommitTransaction(connection->idleTransaction);
  connection->idleTransaction = nullptr;
  if (failure != 0) ksLogMessage("Idle transaction ended with code %u", failure);
}

void resetConstraintModes(QVAgentConnection* connection) { qvacResetConstraintModes(connection); }

void clearCurrentBusy(QVAgentConnection* connection) {
  if (connection->currentSession) qvsesSetBusy(connection->currentSession, 0);
}

// The explicit transaction ended: a session that began it while another
// is current now has no work left either, and may be disconnected.
void clearBusy(QVAgentConnection* connection) {
  for (auto& entry : *connection->sessions) qvsesSetBusy(entry.second, 0);
}

// Each session forgets the notes of instances the rolled-back transaction
// made (QVSessionTemporaryTables.h).
void forgetRolledBackInstances(QVAgentConnection* connection) {
  for (auto& entry : *connection->sessions) qvsesRollbackCleanup(entry.second);
}

// A result set and an open cursor read in their transaction: every
// session's open fetches and cursors end with it, before it does (also
// when the connection ends with a cursor open). So do the interfaces and
// descriptors a context keeps from its statements: they hold the
// transaction's rows, and a rollback no statement asked for (a refused
// command) would leave them to the next statement.
void closeFetches(QVAgentConnection* connection) {
  for (auto& entry : *connection->sessions) {
    qvsesCloseAllFetches(entry.second);
    qvsesReleaseDescrCache(entry.second);
    if (QVExecuteContext* context = entry.second->context) qvecReleaseTransactionCaches(context);
  }
}

// The failures the sessions' contexts count belong to the transaction that
// just ended: they stop no later commit (qvacCommitTransaction step 5).
void endFailures(QVAgentConnection* connection) {
  for (auto& entry : *connection->sessions)
    if (const QVExecuteContext* context = entry.second->context)
      entry.second->conditionsRolledBack = context->errorCount + context->exceptionCount;
}

}  // namespace

QVTTransaction* qvacCurrentTransaction(QVAgentConnection* connection) {
  if (connection->explicitTransaction) return connection->explicitTransaction;
  if (!connection->idleTransaction) connection->idleTransaction = beginIdle(connection);
  return connection->idleTransaction;
}

int qvacInTransaction(QVAgentConnection* connection) { return connection->explicitTransaction ? 1 : 0; }

QVTTransaction* qvacBeginTransaction(QVAgentConnection* connection, QVSession* session) {
  commitIdle(connection);
  if (session) qvsesSetBusy(session, 1);
  if (!connection->explicitTransaction) {
    // EXTRACT USAGE on other threads reads these three (QVServerStatementServices.h).
    double now = ksWallTime();
    __atomic_store(&connection->transactionStart, &now, __ATOMIC_RELAXED);
    __atomic_store_n(&connection->transactionCount, connection->transactionCount + 1, __ATOMIC_RELAXED);
    __atomic_store_n(&connection->explicitTransaction,
                     qvtBeginTransaction(connection->database, uint32_t(connection->isolationLevel),
                                         uint32_t(connection->accessMode), uint32_t(connection->lockingDiscipline),
                                         &connection->stopRequest, connection),
                     __ATOMIC_RELAXED);
    // Roll-forward replays the logged statements in the session state the
    // transaction began with.
    if (session && connection->explicitTransaction && !qvsrvIsBootstrapping(connection->server)) {
      const char* zone = session->timeZone ? kstzName(session->timeZone) : "";
      qvtSetLogSessionInfo(connection->explicitTransaction, session->catalogKey, session->currentSchemaName,
                           session->userName, zone);
    }
    if (session) qvsesSaveCurrentSchema(session, 0);
  }
  return connection->explicitTransaction;
}

int qvacCommitTransaction(QVAgentConnection* connection, int32_t* error) {
  *error = 0;
  QVTTransaction* transaction = connection->explicitTransaction;
  QVExecuteContext* current = connection->currentSession ? connection->currentSession->context : nullptr;
  // The sessions' end-of-transaction work, first of all: whatever path the
  // commit takes, the transaction is gone after it.
  if (transaction) closeFetches(connection);
  // Rows of ON COMMIT DELETE ROWS instances go before anything of the
  // commit runs (early prepare would end the writing); a failure counts in
  // the session's context and turns the commit into a rollback at step 5.
  if (transaction)
    for (auto& entry : *connection->sessions) (void)qvsesEndOfTransaction(entry.second);
  // 1.
  const bool member = transaction && qvtIsMemberTransaction(transaction);
  // 2.
  const bool early = transaction && connection->earlyPrepare;
  if (early) {
    if (current) {
      QVTTransaction* saved = current->transaction;
      current->transaction = transaction;
      (void)qvcatOpenTableForRead(current, qvcatTableId(current, QVBT_CONSTRAINTS));
      current->transaction = saved;
    }
    if (const uint32_t failure = qvtCommitPhase1(transaction)) {
      qvacDiscardDeferredChecks(connection);
      (void)qvtEndTransaction(transaction, 0);
      __atomic_store_n(&connection->explicitTransaction, nullptr, __ATOMIC_RELAXED);
      resetConstraintModes(connection);
      forgetRolledBackInstances(connection);
      endFailures(connection);
      clearBusy(connection);
      *error = int32_t(failure);
      return 0;
    }
  }
  // 3-4.
  if (!member) qvacRunAllDeferredChecks(connection);
  qvacDiscardDeferredChecks(connection);
  // 5. No session may commit work its context counted as failed. The
  // failures counted before an earlier commit or rollback belong to no work
  // of this transaction (endFailures).
  bool canCommit = true;
  bool failedHere = false;
  for (auto& entry : *connection->sessions) {
    QVExecuteContext* context = entry.second->context;
    if (context && context->errorCount + context->exceptionCount > entry.second->conditionsRolledBack) {
      canCommit = false;
      failedHere = failedHere || context == current;
    }
  }
  int committed = 1;
  if (transaction) {
    __atomic_store_n(&connection->explicitTransaction, nullptr, __ATOMIC_RELAXED);
    // 6.
    uint32_t failure = early ? 0 : qvtCommitPhase1BeforeEnd(transaction);
    if (failure) {
      (void)qvtEndTransaction(transaction, 0);
      committed = 0;
    } else if (member && canCommit) {
      // 7. The coordinator decides later.
      connection->preparedClusterTransaction = transaction;
    } else {
      failure = qvtEndTransaction(transaction, canCommit ? 1 : 0);
      committed = canCommit && failure == 0 ? 1 : 0;
    }
    *error = int32_t(failure);
    // Refused for work another session counted as failed: the committing
    // session's own list reported nothing, so the rollback is its error.
    if (!committed && failure == 0 && !canCommit && !failedHere) *error = QVSES_ERR_ROLLED_BACK;
    resetConstraintModes(connection);
  }
  if (transaction && !committed && !member) forgetRolledBackInstances(connection);
  if (transaction) endFailures(connection);
  // 8.
  if (transaction) clearBusy(connection);
  else clearCurrentBusy(connection);
  qvacForgetPrivilegeCacheEntries(connection);
  if (committed && connection->currentSession) qvsesSaveCurrentSchema(connection->currentSession, 1);
  return committed;
}

int qvacRollbackTransaction(QVAgentConnection* connection) {
  qvacDiscardDeferredChecks(connection);
  if (QVTTransaction* transaction = connection->explicitTransaction) {
    closeFetches(connection);
    __atomic_store_n(&connection->explicitTransaction, nullptr, __ATOMIC_RELAXED);
    qvtRollbackTransaction(transaction);
    resetConstraintModes(connection);
    forgetRolledBackInstances(connection);
    clearBusy(connection);
  }
  endFailures(connection);
  clearCurrentBusy(connection);
  qvacFlushPrivilegeCacheEntries(connection);
  if (connection->currentSession) qvsesRevertCurrentSchema(connection->currentSession);
  return 1;
}

int qvacFinishInternalTransaction(QVAgentConnection* connection) {
  if (QVTTransaction* transaction = connection->explicitTransaction) {
    closeFetches(connection);
    __atomic_store_n(&connection->explicitTransaction, nullptr, __ATOMIC_RELAXED);
    clearBusy(connection);
    const uint32_t failure = qvtCommitTransaction(transaction);
    qvacForgetPrivilegeCacheEntries(connection);
    return failure == 0 ? 1 : 0;
  }
  commitIdle(connection);
  return 1;
}

int qvacRollbackIdleTransaction(QVAgentConnection* connection) {
  clearCurrentBusy(connection);
  if (connection->idleTransaction) qvtRollbackTransaction(connection->idleTransaction);
  connection->idleTransaction = nullptr;
  return 1;
}

int qvacSetTransactionMode(QVAgentConnection* connection, int32_t isolation, int32_t access, int32_t locking) {
  if (connection->forcedReadOnly && access != QVAC_READ_ONLY) return 0;
  __atomic_store_n(&connection->isolationLevel, isolation, __ATOMIC_RELAXED);
  __atomic_store_n(&connection->accessMode, access, __ATOMIC_RELAXED);
  __atomic_store_n(&connection->lockingDiscipline, locking, __ATOMIC_RELAXED);
  return 1;
}

void qvacSetAccessMode(QVAgentConnection* connection, int32_t access) {
  __atomic_store_n(&connection->accessMode, access, __ATOMIC_RELAXED);
  connection->forcedReadOnly = access == QVAC_READ_ONLY ? 1 : 0;
}

QVTTransaction* qvacPreparedClusterTransaction(QVAgentConnection* connection, int take) {
  QVTTransaction* transaction = connection->preparedClusterTransaction;
  if (take) connection->preparedClusterTransaction = nullptr;
  return transaction;
}

int qvacEndPreparedClusterTransaction(QVAgentConnection* connection, int commit) {
  QVTTransaction* transaction = connection->preparedClusterTransaction;
  if (!transaction) return 1;
  connection->preparedClusterTransaction = nullptr;
  return int(qvtEndTransaction(transaction, commit));
}

void qvacNotePrivilegeCacheEntry(QVAgentConnection* connection, int32_t grantee, int32_t table) {
  connection->privilegeNotes->emplace_back(grantee, table);
}

void qvacForgetPrivilegeCacheEntries(QVAgentConnection* connection) { connection->privilegeNotes->clear(); }

void qvacFlushPrivilegeCacheEntries(QVAgentConnection* connection) {
  if (connection->privilegeNotes->empty()) return;
  QVExecuteContext* context = connection->currentSession ? connection->currentSession->context : nullptr;
  for (const auto& [grantee, table] : *connection->privilegeNotes)
    qvpchkFlushCacheForUserAndTable(context, grantee, table);
  connection->privilegeNotes->clear();
}

