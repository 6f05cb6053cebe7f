// The key cache of a paged index member (see the header).
#include "QVPagedKeyCache.h"

#include <cstring>

#include "QVTRowLayout.h"

QVPagedKeyCache* qvkcCreate(const QVTRowLayout* layout, uint32_t count, const uint32_t* columns) {
  if (!layout || count == 0) return nullptr;
  auto* cache = new QVPagedKeyCache;
  uint32_t bytes = 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (columns[i] >= layout->columnCount) break;
    const QVTLayoutColumn& c = layout->columns[columns[i]];
    // 0xFF is the NULL mark of the length byte.
    if (c.outOfLineSlot >= 0 || c.size >= 0xFF) break;
    cache->columns.push_back({columns[i], c.size, c.varying, c.offset, bytes});
    bytes += 1 + c.size;
  }
  if (cache->columns.size() != count) {
    delete cache;
    return nullptr;
  }
  cache->slotBytes = bytes;
  cache->slotLimit = uint32_t(kQVPagedKeyCacheBytes / bytes);
  return cache;
}

void qvkcFree(QVPagedKeyCache* cache) { delete cache; }

bool qvkcFits(const QVPagedKeyCache* cache, const QVTRowLayout* layout, const uint32_t* columns) {
  for (size_t i = 0; i < cache->columns.size(); ++i) {
    const QVPagedKeyCache::Column& k = cache->columns[i];
    if (columns[i] != k.column || k.column >= layout->columnCount) return false;
    const QVTLayoutColumn& c = layout->columns[k.column];
    if (c.outOfLineSlot >= 0 || c.size != k.size || c.varying != k.varying || c.offset != k.offset) return false;
  }
  return true;
}

void qvkcStore(QVPagedKeyCache* cache, uint32_t rowIndex, const QVIndexKeyItem* values) {
  if (rowIndex >= cache->slotLimit) return;
  const size_t start = size_t(rowIndex) * cache->slotBytes;
  if (start + cache->slotBytes > cache->slots.size()) {
    // A quarter more each time: amortized, and little room held unused
    // (row indexes come densely).
    size_t grown = cache->slots.size() + cache->slots.size() / 4;
    if (grown < start + cache->slotBytes) grown = start + cache->slotBytes;
    const size_t most = size_t(cache->slotLimit) * cache->slotBytes;
    cache->slots.resize(grown < most ? grown : most, 0);
  }
  uint8_t* slot = cache->slots.data() + start;
  for (size_t i = 0; i < cache->columns.size(); ++i) {
    const QVPagedKeyCache::Column& k = cache->columns[i];
    uint8_t* at = slot + k.at;
    if (!values[i].value) {
      at[0] = 0xFF;
      continue;
    }
    if (values[i].length > k.size) {
      slot[0] = 0;
      return;
    }
    at[0] = uint8_t(values[i].length);
    if (values[i].length) memcpy(at + 1, values[i].value, values[i].length);
  }
  slot[0] = 1;
}

void qvkcForget(QVPagedKeyCache* cache, uint32_t rowIndex) {
  const size_t start = size_t(rowIndex) * cache->slotBytes;
  if (start < cache->slots.size()) cache->slots[start] = 0;
}
