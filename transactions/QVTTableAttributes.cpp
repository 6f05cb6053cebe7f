/*
 * Carries table settings between a handle and its physical table by three routes. The seven cached
 * attributes change only in the handle: a setter records the value and a pending bit, and
 * qvtWritePendingAttributes later passes the marked ones on through a table of function pointers.
 * Zones, unique numbers and value-store cache figures go straight to the physical table or its
 * store. Changes on all routes meet in markChanged, which flags both handle and transaction. A
 * handle without a physical table keeps its attributes but has no zones, store or unique numbers.
 */
#include "QVTTableAttributes.h"

#include <cstdlib>

#include "KSDiagnostics.h"
#include "QVPhysicalTable.h"
#include "QVTableSettings.h"
#include "QVTKinds.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVValueStore.h"

namespace {

void markChanged(QVTTableHandle* h) {
  h->changed = 1;
  h->transaction->changed = 1;
}

enum class StoreWord { minimum, maximum, percent };

// The store takes its parameters as one record, so the current ones are read first and a single
// field is replaced; the others go back as they were. The changed flags are set only when the
// store answers nonzero, and a table without a store still gives 1.
int setStoreWord(QVTTableHandle* h, StoreWord which, uint32_t value) {
  QVCompactDope* store = qvptValueStore(h->physical);
  if (!store) return 1;
  uint32_t w[9] = {};
  qvtdGetCacheParameters(store, w);
  QVValueCacheParameters p{w[0], w[1], w[2], w[3]};
  switch (which) {
    case StoreWord::minimum: p.minimum = value; break;
    case StoreWord::maximum: p.maximum = value; break;
    case StoreWord::percent: p.percent = value; break;
  }
  if (qvtdSetCacheParameters(store, &p)) markChanged(h);
  return 1;
}

uint32_t storeWord(QVTTableHandle* h, int word) {
  QVCompactDope* store = qvptValueStore(h->physical);
  if (!store) return 0;
  uint32_t w[9] = {};
  qvtdGetCacheParameters(store, w);
  return w[word];
}

// The attribute indexes both the array and the pending bit without a range check, so callers must
// pass one of the QVTAttribute constants. An equal value succeeds without marking anything, but
// write access is still required.
bool setAttribute(QVTTableHandle* h, uint32_t attribute, uint32_t value) {
  qvtClearErrorCode(h->transaction);
  if (!qvtGetWriteAccess(h)) return false;
  if (h->attributes[attribute] != value) {
    // A bit set earlier stays set: setting the same value again must not
    // drop the change it carries.
    h->pendingAttributes |= qvtAttributeBit(attribute);
    h->attributes[attribute] = value;
    markChanged(h);
  }
  return true;
}

using PhysicalSetter = void (*)(QVPhysicalTable*, uint32_t);
using PhysicalGetter = uint32_t (*)(const QVPhysicalTable*);
// One setter and getter pair per attribute. The position in the array is the attribute's number,
// so a new entry must keep the order of the enum, or values would reach the wrong setting.
struct AttributeCalls {
  PhysicalSetter set;
  PhysicalGetter get;
};
// In bit order, 31 down to 25.
const AttributeCalls kAttributeCalls[QVTAttributeCount] = {
    {qvptSetCacheMinimum, qvptCacheMinimum}, {qvptSetCacheMaximum, qvptCacheMaximum},
    {qvptSetCachePercent, qvptCachePercent}, {qvptSetPreload, qvptPreload},
    {qvptSetKeepOpen, qvptKeepOpen},         {qvptSetMinIsolation, qvptMinIsolation},
    {qvptSetMinLocking, qvptMinLocking},
};

// An in-core table has no zone to record: with write access the call succeeds and changes nothing.
// A physical table is flagged as changed even when the zone is the same as before.
bool setZone(QVTTableHandle* h, bool (*set)(QVPhysicalTable*, uint16_t), uint16_t zone) {
  if (!qvtGetWriteAccess(h)) return false;
  if (h->physical) {
    markChanged(h);
    set(h->physical, zone == 0xFFFF ? 0 : zone);
  }
  return true;
}

uint16_t zoneOf(QVTTableHandle* h, uint16_t (*get)(QVPhysicalTable*)) {
  return h->physical ? get(h->physical) : uint16_t(0xFFFF);
}

}  // namespace

bool qvtSetTableCacheMinimum(QVTTableHandle* h, uint32_t v) { return setAttribute(h, QVTAttributeCacheMinimum, v); }
bool qvtSetTableCacheMaximum(QVTTableHandle* h, uint32_t v) { return setAttribute(h, QVTAttributeCacheMaximum, v); }
bool qvtSetTableCachePercent(QVTTableHandle* h, uint32_t v) {
  return setAttribute(h, QVTAttributeCachePercent, v > 100 ? 100 : v);
}
bool qvtSetTablePreload(QVTTableHandle* h, uint32_t flag) { return setAttribute(h, QVTAttributePreload, flag); }
bool qvtSetTableKeepOpen(QVTTableHandle* h, uint32_t flag) { return setAttribute(h, QVTAttributeKeepOpen, flag); }
bool qvtSetTableIsolation(QVTTableHandle* h, uint32_t level) {
  // Tested before setAttribute, so a refused level neither clears the transaction's error code nor
  // asks for write access.
  if (level > 3) return false;
  return setAttribute(h, QVTAttributeIsolation, level);
}
bool qvtSetTableLocking(QVTTableHandle* h, uint32_t discipline) {
  return setAttribute(h, QVTAttributeLocking, discipline);
}
uint32_t qvtTableAttribute(const QVTTableHandle* h, uint32_t attribute) {
  return attribute < QVTAttributeCount ? h->attributes[attribute] : 0;
}
uint32_t qvtTableIsolation(const QVTTableHandle* h) { return h->attributes[QVTAttributeIsolation]; }
uint32_t qvtTableLocking(const QVTTableHandle* h) { return h->attributes[QVTAttributeLocking]; }

// Needs a physical table. Clearing the pending bits drops changes not yet handed over, since the
// values now match the table.
void qvtReadTableAttributes(QVTTableHandle* h) {
  for (uint32_t a = 0; a < QVTAttributeCount; ++a) h->attributes[a] = kAttributeCalls[a].get(h->physical);
  h->pendingAttributes = 0;
}

void qvtWritePendingAttributes(QVTTableHandle* h) {
  if (!h->physical) return;
  for (uint32_t a = 0; a < QVTAttributeCount; ++a)
    if (h->pendingAttributes & qvtAttributeBit(a)) kAttributeCalls[a].set(h->physical, h->attributes[a]);
  // Example: cache minimum and preload pending is 0x90000000; both are handed over, then the mask
  // 0x18000000 leaves 0x10000000, so preload is handed over again at the next write-back.
  h->pendingAttributes &= qvtAttributeBit(QVTAttributePreload) | qvtAttributeBit(QVTAttributeKeepOpen);
}

bool qvtSetTableZone(QVTTableHandle* h, uint16_t zone) { return setZone(h, qvptSetTableZone, zone); }
bool qvtSetValueStoreZone(QVTTableHandle* h, uint16_t zone) { return setZone(h, qvptSetValueStoreZone, zone); }
bool qvtSetIndexZone(QVTTableHandle* h, uint16_t zone) { return setZone(h, qvptSetIndexZone, zone); }
bool qvtSetBlobZone(QVTTableHandle* h, uint16_t zone) { return setZone(h, qvptSetBlobZone, zone); }
uint16_t qvtTableZone(QVTTableHandle* h) { return zoneOf(h, qvptTableZone); }
uint16_t qvtValueStoreZone(QVTTableHandle* h) { return zoneOf(h, qvptValueStoreZone); }
uint16_t qvtIndexZone(QVTTableHandle* h) { return zoneOf(h, qvptIndexZone); }

QVPhysicalTableStatistics* qvtTableStatistics(QVTTableHandle* h) {
  // Zeroed memory, so that for an in-core table every word but the row count reads 0.
  auto* s = static_cast<QVPhysicalTableStatistics*>(calloc(1, sizeof(QVPhysicalTableStatistics)));
  if (!s) ksBugCheck("qvtTableStatistics: out of memory");
  if (!h->physical) {
    s->words[kQVStatRowCount] = uint32_t(h->liveRows);
    return s;
  }
  // The figures are read under the table mutex because other transactions share the physical
  // table.
  qvtLockHandle(h);
  qvptGetStatistics(h->physical, s);
  qvtUnlockHandle(h);
  return s;
}

// Both conditions are fatal, so callers must rule out in-core tables and read-only transactions
// first. The header is marked dirty with each number drawn, since the counter has to reach the
// file.
uint32_t qvtNextUniqueNumber(QVTTableHandle* h) {
  if (!h->physical) ksBugCheck("Unique number is not implemented for temporary tables");
  if (h->transaction->access != QVTAccessReadWrite) ksBugCheck("Unique number is not implemented for readonly tables");
  h->headerDirty = 1;
  markChanged(h);
  return qvptNextUniqueNumber(h->physical);
}

// Reads the counter without drawing from it, so no flag is set and a read-only transaction may
// ask.
uint32_t qvtUniqueNumber(QVTTableHandle* h) {
  if (!h->physical) ksBugCheck("Unique number is not implemented for temporary tables");
  return qvptUniqueNumber(h->physical);
}

void qvtSetUniqueNumber(QVTTableHandle* h, uint32_t value) {
  if (!h->physical) ksBugCheck("Set unique is not implemented for temporary tables");
  h->headerDirty = 1;
  markChanged(h);
  qvptSetUniqueNumber(h->physical, value);
}

int qvtSetValueStoreCacheMinimum(QVTTableHandle* h, uint32_t v) { return setStoreWord(h, StoreWord::minimum, v); }
int qvtSetValueStoreCacheMaximum(QVTTableHandle* h, uint32_t v) { return setStoreWord(h, StoreWord::maximum, v); }
int qvtSetValueStoreCachePercent(QVTTableHandle* h, uint32_t v) { return setStoreWord(h, StoreWord::percent, v); }
uint32_t qvtValueStoreCacheMinimum(QVTTableHandle* h) { return storeWord(h, 3); }
uint32_t qvtValueStoreCacheMaximum(QVTTableHandle* h) { return storeWord(h, 1); }
uint32_t qvtValueStoreCachePercent(QVTTableHandle* h) { return storeWord(h, 2); }
