#include "QVTTableAttributes.h"

#include "KSDiagnostics.h"
#include "QVPhysicalTable.h"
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

}  // namespace

uint32_t qvtNextUniqueNumber(QVTTableHandle* h) {
  if (!h->physical) ksBugCheck("Unique number is not implemented for temporary tables");
  if (h->transaction->access != QVTAccessReadWrite) ksBugCheck("Unique number is not implemented for readonly tables");
  h->headerDirty = 1;
  markChanged(h);
  return qvptNextUniqueNumber(h->physical);
}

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
