#include "QVTableSettings.h"

#include "QVIndexCache.h"
#include "QVIndexSet.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"

namespace {

// A paged index set keeps its pages in one shared file, so it follows the
// table's cache figures; the expanded kind has caches of its own.
void handToIndex(QVPhysicalTable* t) {
  QVIndexMember* first = qvixFirstIndex(t->indexSet);
  if (!first || qvixKind(first) != kQVPagedIndexMagic) return;
  QVIndexCacheParameters p{t->preload, t->cacheMaximum, t->cachePercent, t->cacheMinimum};
  qvixSetCacheParameters(first, &p);
}

void setCacheWord(QVPhysicalTable* t, uint32_t& word, uint32_t value) {
  word = value;
  t->changedWords |= kQVChangedCache;
  t->headerDirty = 1;
  handToIndex(t);
  qvptTrimCache(t);
}

void setWord(QVPhysicalTable* t, uint32_t& word, uint32_t value, uint32_t changed) {
  word = value;
  t->changedWords |= changed;
  t->headerDirty = 1;
}

uint16_t nextZone(QVPhysicalTable* t, const QVZonePair& pair) {
  qvptLock(t);
  uint16_t zone = pair.next;
  qvptUnlock(t);
  return zone;
}

}  // namespace

void qvptSetCacheMinimum(QVPhysicalTable* t, uint32_t n) { setCacheWord(t, t->cacheMinimum, n); }
void qvptSetCachePercent(QVPhysicalTable* t, uint32_t n) { setCacheWord(t, t->cachePercent, n > 100 ? 100 : n); }
void qvptSetCacheMaximum(QVPhysicalTable* t, uint32_t n) { setCacheWord(t, t->cacheMaximum, n); }
void qvptSetPreload(QVPhysicalTable* t, uint32_t flag) {
  setWord(t, t->preload, flag, kQVChangedFlags);
  handToIndex(t);
}
void qvptSetMinIsolation(QVPhysicalTable* t, uint32_t level) {
  setWord(t, t->minimumIsolation, level, kQVChangedMinimums);
}
void qvptSetMinLocking(QVPhysicalTable* t, uint32_t discipline) {
  setWord(t, t->minimumLocking, discipline, kQVChangedMinimums);
}

uint32_t qvptCacheMinimum(const QVPhysicalTable* t) { return t->cacheMinimum; }
uint32_t qvptCachePercent(const QVPhysicalTable* t) { return t->cachePercent; }
uint32_t qvptCacheMaximum(const QVPhysicalTable* t) { return t->cacheMaximum; }
uint32_t qvptPreload(const QVPhysicalTable* t) { return t->preload; }
uint32_t qvptKeepOpen(const QVPhysicalTable* t) { return t->keepOpen; }
uint32_t qvptMinIsolation(const QVPhysicalTable* t) { return t->minimumIsolation; }
uint32_t qvptMinLocking(const QVPhysicalTable* t) { return t->minimumLocking; }

uint16_t qvptTableZone(QVPhysicalTable* t) { return nextZone(t, t->tableZone); }
uint16_t qvptValueStoreZone(QVPhysicalTable* t) { return nextZone(t, t->valueZone); }
uint16_t qvptIndexZone(QVPhysicalTable* t) { return nextZone(t, t->indexZone); }
uint16_t qvptBlobZone(QVPhysicalTable* t) { return nextZone(t, t->blobZone); }
