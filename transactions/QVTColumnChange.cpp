// Column changes through a table handle (see the header).
#include "QVTColumnChange.h"

#include <cstring>

#include "IOStorage.h"
#include "KSCipherKey.h"
#include "QVColumnChange.h"
#include "QVPhysicalTable.h"
#include "QVTBlobs.h"
#include "QVTIncoreIndex.h"
#include "QVTKinds.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTableSettings.h"

namespace {

bool isLargeObject(uint32_t type) { return type == QVTTypeClob || type == QVTTypeBlob; }

void markChanged(QVTTableHandle* h) {
  h->changed = 1;
  h->transaction->changed = 1;
}

// The common entry of every change: a stored table, write access, exclusive use.
bool mayChange(QVTTableHandle* h) {
  // The tests stop at the first that fails, so write access is asked for only on a handle with a
  // physical table. The old error code is cleared even when the change is then refused.
  qvtClearErrorCode(h->transaction);
  return h->physical && qvtGetWriteAccess(h) && qvtCheckExclusiveUse(h);
}

// Records an error on failure, which a direct call of qvtConnectTable, as in editColumn, leaves to
// that function.
bool connect(QVTTableHandle* h) {
  if (qvtConnectTable(h, 1)) return true;
  qvtSetError(h->transaction, QVTErrorNotConnected);
  return false;
}

// Connected, the transaction's rows written back and none still held. The
// in-core indexes go first, as at a commit: their cached selections hold
// rows that no statement holds any more. They are loaded again after the
// change, or at once on a refusal.
bool rowsWrittenBack(QVTTableHandle* h) {
  if (!connect(h)) return false;
  qvtiFreeIndexes(h);
  qvtReleaseRows(h->transaction->storageTransaction, h, 0, 1);
  // On success the in-core indexes stay unloaded, so each caller must run qvtiLoadIndexes after
  // its work, whether that succeeded or not.
  if (qvtCheckRowsReleased(h)) return true;
  qvtiLoadIndexes(h);
  return false;
}

// A rewrite stopped half-way, by a cancel or a full disk: the transaction
// can only roll back, which reads the table's structure again, so the
// same change can be tried again later.
bool cancelledAtEnd(QVTTransaction* t) {
  // Tested before the cancel flag, so a full disk is the error reported when both apply.
  if (t->storageTransaction && IOTransactionDiskFull(t->storageTransaction)) {
    qvtSetError(t, QVTErrorDiskFull);
    return true;
  }
  // The flag is read after the rewrite has returned, so a cancel that arrives just as the work
  // ends still makes the change count as cancelled.
  if (!t->cancel || !*t->cancel) return false;
  qvtSetError(t, QVTErrorCancelled);
  return true;
}

// An in-place edit of one column's description.
template <typename Edit>
bool editColumn(QVTTableHandle* h, uint32_t column, Edit edit) {
  // Unlike the rewrites, this neither writes rows back nor reloads the in-core indexes. The edit
  // runs under the handle lock and returns nonzero when it took effect; only then is the table
  // marked changed.
  if (!mayChange(h) || !qvtConnectTable(h, 1)) return false;
  if (column >= h->layout->columnCount) return false;
  qvtLockHandle(h);
  const int done = edit(h->physical);
  qvtUnlockHandle(h);
  if (done) markChanged(h);
  return done != 0;
}

}  // namespace

// Besides checking the reference, this brings the object's file into line with the table: its disk
// zone, and its cipher when the table has one and the object has none. False sets no error here;
// qvtAddColumn turns it into QVTErrorBadBlobRef. For a handle without a physical table only the
// reference is checked.
bool qvtCheckBlobDefault(QVTTableHandle* h, uint32_t type, uint16_t zone, const void* value, uint32_t length) {
  if (!value || !isLargeObject(type)) return true;
  if (length != QVTBlobRefSize) return false;
  QVTBlobRef reference;
  memcpy(reference.bytes, value, sizeof reference.bytes);
  QVTTransaction* t = h->transaction;
  IOFile* f = IOOpenFile(t->system, qvtBlobRefFile(&reference));
  if (!f) return false;
  // The type test keeps a guessed stamp and size from naming a table's own
  // files, which the rows would then link and unlink.
  bool ok = qvtBlobFileAccepted(f, &reference, t->storageTransaction);
  if (ok && h->physical) {
    IOFile* tableFile = h->physical->file;
    const int kind = IOFileCipherKind(tableFile);
    const bool move = IOFileDiskZone(f) != zone;
    const bool encipher = kind != 0 && IOFileCipherKind(f) == 0;
    if (move || encipher) {
      IOTransaction* io = qvtStorageTransaction(t);
      // An object made in this transaction already belongs to it; another one must be connected
      // before its zone or cipher is changed.
      ok = io && (IOFileTransaction(f) == io || IOConnect(io, f));
      if (ok && move) ok = IOSetFileDiskZone(f, zone);
      if (ok && encipher) {
        uint8_t key[kscMaxKeyLength];
        IODecipherFileKey(tableFile, key);
        ok = IOSetFileCipher(f, kind, 0, key, t->cancel) != 0;
        memset(key, 0, sizeof key);
      }
    }
  }
  IOCloseFile(f);
  return ok;
}

int32_t qvtAddColumn(QVTTableHandle* h, uint32_t size, uint32_t varying, uint32_t storage, uint32_t type,
                     const void* defaultValue, uint32_t defaultLength) {
  if (!mayChange(h)) return -1;
  QVTTransaction* t = h->transaction;
  // Checked before rowsWrittenBack, so a refused default leaves held rows and in-core indexes as
  // they were.
  if (!qvtCheckBlobDefault(h, type, qvptBlobZone(h->physical), defaultValue, defaultLength)) {
    qvtSetError(t, QVTErrorBadBlobRef);
    return -1;
  }
  if (!rowsWrittenBack(h)) return -1;
  qvtLockHandle(h);
  const int32_t column = qvptAddColumn(t->storageTransaction, h->physical, size, varying, storage, type,
                                       defaultValue, defaultLength, t->cancel);
  // Fetched again while the handle is still locked, so that whoever locks it next finds the table
  // and its layout in step.
  h->layout = qvptRowLayout(h->physical);
  qvtUnlockHandle(h);
  qvtiLoadIndexes(h);
  // Marked before the cancel test, so a rewrite stopped half-way counts as a change too.
  markChanged(h);
  if (cancelledAtEnd(t)) return -1;
  return column;
}

bool qvtDropColumn(QVTTableHandle* h, uint32_t column) {
  if (!mayChange(h)) return false;
  // Columns count from 0: with four columns, 3 is the last one accepted and 4 is refused, with no
  // error code set here.
  if (column >= h->layout->columnCount) return false;
  if (!rowsWrittenBack(h)) return false;
  QVTTransaction* t = h->transaction;
  qvtLockHandle(h);
  qvptDropColumn(t->storageTransaction, h->physical, column, t->cancel);
  h->layout = qvptRowLayout(h->physical);
  qvtUnlockHandle(h);
  qvtiLoadIndexes(h);
  markChanged(h);
  // The outcome is judged only by the disk-full and cancel state, once the layout and indexes are
  // loaded again.
  return !cancelledAtEnd(t);
}

// Only asks: it needs no write access, changes nothing and leaves the transaction's error code
// alone.
bool qvtCanReplaceColumn(QVTTableHandle* h, uint32_t column, uint32_t size, uint32_t varying, uint32_t storage,
                         uint32_t type) {
  if (!h->physical || column >= h->layout->columnCount) return false;
  qvtLockHandle(h);
  const bool can = qvptCanReplaceColumn(h->physical, column, size, varying, storage, type);
  qvtUnlockHandle(h);
  return can;
}

// Returns -1 when the check could not be made, otherwise the answer of qvptCheckColumnValues.
// Pending rows are written back first because the check works on the physical table. Nothing is
// marked changed.
int qvtCheckColumnValues(QVTTableHandle* h, uint32_t column, const QVColumnConverter& converter) {
  if (!mayChange(h)) return -1;
  if (column >= h->layout->columnCount) return -1;
  if (!rowsWrittenBack(h)) return -1;
  qvtLockHandle(h);
  const int all = qvptCheckColumnValues(h->physical, column, converter);
  qvtUnlockHandle(h);
  qvtiLoadIndexes(h);
  return all;
}

int32_t qvtReplaceColumn(QVTTableHandle* h, uint32_t column, uint32_t size, uint32_t varying, uint32_t storage,
                         uint32_t type, const QVColumnConverter& converter) {
  if (!mayChange(h)) return -1;
  // Asked before any rows are written back, so a refusal costs nothing; the call takes and
  // releases the handle lock itself.
  if (column >= h->layout->columnCount || !qvtCanReplaceColumn(h, column, size, varying, storage, type)) return -1;
  if (!rowsWrittenBack(h)) return -1;
  QVTTransaction* t = h->transaction;
  qvtLockHandle(h);
  const int32_t added =
      qvptReplaceColumn(t->storageTransaction, h->physical, column, size, varying, type, converter, t->cancel);
  h->layout = qvptRowLayout(h->physical);
  qvtUnlockHandle(h);
  qvtiLoadIndexes(h);
  markChanged(h);
  if (cancelledAtEnd(t)) return -1;
  // Reached only with neither a full disk nor a cancel seen, so that a negative result still
  // leaves an error code.
  if (added < 0) qvtSetError(t, QVTErrorCancelled);
  return added;
}

// Does not go through editColumn, because a failed connection and a refused storage kind each get
// an error code of their own here.
bool qvtSetColumnNormalize(QVTTableHandle* h, uint32_t column, int normalize) {
  if (!mayChange(h) || !connect(h)) return false;
  if (column >= h->layout->columnCount) return false;
  qvtLockHandle(h);
  const int done = qvptSetColumnStorage(h->physical, column, normalize);
  qvtUnlockHandle(h);
  if (!done) {
    qvtSetError(h->transaction, QVTErrorStorageKind);
    return false;
  }
  markChanged(h);
  return true;
}

// False covers a refused entry, a column out of range and an edit that was declined; the last two
// set no error code in this layer.
bool qvtSetColumnCollation(QVTTableHandle* h, uint32_t column, int32_t collation) {
  return editColumn(h, column, [&](QVPhysicalTable* p) { return qvptSetColumnCollation(p, column, collation); });
}

bool qvtSetColumnType(QVTTableHandle* h, uint32_t column, uint32_t type) {
  return editColumn(h, column, [&](QVPhysicalTable* p) { return qvptSetColumnType(p, column, type); });
}

// Edits the column's description through editColumn; a change that has to convert stored values
// goes through qvtReplaceColumn.
bool qvtSetColumnSize(QVTTableHandle* h, uint32_t column, uint32_t size) {
  return editColumn(h, column, [&](QVPhysicalTable* p) { return qvptSetColumnSize(p, column, size); });
}
