/*
 * Swaps a database's files for a backup stream's inside a caller's transaction. Checks on the
 * transaction come first, then exclusive hold of the database, then closing its tables, and only
 * then does the storage layer apply the stream. Failures after the hold is taken give it back;
 * success keeps it.
 */
#include "QVTRestoreFiles.h"

#include "IOStorage.h"
#include "KSZone.h"
#include "QVTDatabase.h"
#include "QVTKinds.h"
#include "QVTTransaction.h"

namespace {

// 384 dooms the transaction, 383 is the operation's code only.
bool refuse(QVTTransaction* transaction, uint32_t code, const char* why, char** message) {
  if (code == QVTErrorNotExclusive)
    qvtSetError(transaction, code);
  else
    qvtSetErrorCode(transaction, int32_t(code));
  if (message) *message = ksZoneStrdup(nullptr, why);
  return false;
}

}  // namespace

bool qvtRestoreFiles(QVTTransaction* t, void* userData, IORestoreReadProc read, char** message) {
  if (message) *message = nullptr;
  qvtClearErrorCode(t);
  const bool locking = t->discipline == QVTDisciplineExclusive || t->discipline == QVTDisciplineLocking;
  if (t->mode != QVTModeTableCheck || !locking)
    return refuse(t, QVTErrorNotExclusive, "A restore needs a serializable transaction that locks", message);
  if (t->access != QVTAccessReadWrite)
    return refuse(t, QVTErrorReadOnly, "A restore needs a read-write transaction", message);
  // A second restore in the same transaction is refused here too, since a successful one leaves
  // changed set to 1.
  if (t->firstHandle || t->storageTransaction || t->changed)
    return refuse(t, QVTErrorNotExclusive, "A restore must be the first work of its transaction", message);
  QVTDatabase* database = t->database;
  if (!qvtdbBeginExclusive(database, t))
    return refuse(t, QVTErrorNotExclusive, "Other transactions are open in the database", message);
  // Runs under the exclusive hold, so no new transaction can reopen a table before the files
  // change.
  if (!qvtdbCloseAllTables(database)) {
    qvtdbEndExclusive(database, t);
    return refuse(t, QVTErrorNotExclusive, "A table of the database is still in use", message);
  }
  IOTransaction* storage = qvtStorageTransaction(t);
  if (IORestoreFiles(t->system, storage, userData, read, message) != 1) {
    // Nothing else was in the storage transaction: dropping it undoes the
    // part of the restore that was applied, and the next use makes another.
    IOCommitTransaction(storage, 0);
    t->storageTransaction = nullptr;
    qvtdbEndExclusive(database, t);
    // Returning without refuse keeps the message from IORestoreFiles and leaves the fields tested
    // on entry unset, so another attempt can pass those checks.
    return false;
  }
  t->changed = 1;
  t->restoredFiles = 1;
  return true;
}
