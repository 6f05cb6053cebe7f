/*
 * Sets or clears the encryption of a stored table through one shared sequence, changeEncryption,
 * which takes the actual change as a callable. The handle must gain write access, exclusive use
 * and a connection before its rows are given up and the table is changed under its mutex.
 */
#include "QVTTableEncryption.h"

#include "QVTIncoreIndex.h"
#include "QVTKinds.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTableSettings.h"

namespace {

template <typename Change>
bool changeEncryption(QVTTableHandle* h, Change change) {
  QVTTransaction* t = h->transaction;
  qvtClearErrorCode(t);
  if (!h->physical) {
    qvtSetError(t, QVTErrorEncryption);
    return false;
  }
  if (!qvtGetWriteAccess(h)) {
    if (t->access != QVTAccessReadWrite) qvtSetErrorCode(t, QVTErrorReadOnly);
    return false;
  }
  if (!qvtCheckExclusiveUse(h)) return false;
  if (!qvtConnectTable(h, 1)) {
    qvtSetError(t, QVTErrorNotConnected);
    return false;
  }
  // The in-core indexes hold rows; they are built again afterwards.
  qvtiFreeIndexes(h);
  // Rows are written back, not discarded, so the transaction's own changes are in the table before
  // it is converted.
  qvtReleaseRows(t->storageTransaction, h, 0, 1);
  if (!qvtCheckRowsReleased(h)) {
    // The indexes are already freed here, so this exit must rebuild them too.
    qvtiLoadIndexes(h);
    return false;
  }
  const volatile int* cancel = t->cancel;
  qvtLockHandle(h);
  const bool ok = change(h->physical, cancel);
  qvtUnlockHandle(h);
  qvtiLoadIndexes(h);
  h->changed = 1;
  t->changed = 1;
  if (!ok) {
    // A failure counts as cancelled only if a cancel flag exists and is set by now.
    qvtSetError(t, cancel && *cancel ? QVTErrorCancelled : QVTErrorEncryption);
    return false;
  }
  return true;
}

}  // namespace

bool qvtSetTableEncryption(QVTTableHandle* h, int kind, int random, const uint8_t* key) {
  return changeEncryption(h, [&](QVPhysicalTable* table, const volatile int* cancel) {
    return qvptSetEncryption(table, kind, random, key, cancel);
  });
}

bool qvtClearTableEncryption(QVTTableHandle* h) {
  return changeEncryption(h, [](QVPhysicalTable* table, const volatile int* cancel) {
    return qvptClearEncryption(table, cancel);
  });
}

bool qvtTableEncrypted(QVTTableHandle* h) { return h->physical && qvptEncrypted(h->physical); }
