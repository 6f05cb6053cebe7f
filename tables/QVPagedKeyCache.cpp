// The key cache of a paged index member (see the header).
#include "QVPagedKeyCache.h"

#include <algorithm>
#include <cstring>

#include "KSDiagnostics.h"
#include "QVTRowLayout.h"

// Columns are taken in key order, and the first one that cannot be cached ends the loop. The
// column list then stays shorter than count, which is the single failure test after the loop.
QVPagedKeyCache* qvkcCreate(const QVTRowLayout* layout, uint32_t count, const uint32_t* columns) {
  if (!layout || count == 0) return nullptr;
  auto* cache = new QVPagedKeyCache;
  uint32_t bytes = 0;
  uint32_t fixed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (columns[i] >= layout->columnCount) break;
    const QVTLayoutColumn& c = layout->columns[columns[i]];
    // 0xFF is the NULL mark of a length byte; a chunk has seven NULL maps.
    if (c.outOfLineSlot >= 0 || c.size >= 0xFF || (!c.varying && fixed == 7)) break;
    const uint32_t nullMap = c.varying ? 0 : ++fixed;
    // The running byte total is this column's offset in a slot. A fixed 4-byte column followed by
    // a varying one of 20 gives offsets 0 and 4 and a slot of 25 bytes.
    cache->columns.push_back({columns[i], c.size, c.varying, c.offset, bytes, nullMap});
    bytes += (c.varying ? 1 : 0) + c.size;
  }
  if (cache->columns.size() != count) {
    delete cache;
    return nullptr;
  }
  cache->slotBytes = bytes;
  // Map 0 is the filled map, so NULL maps number from 1. One fixed 4-byte column gives 2 maps and
  // a limit of 67108864 / 34 = 1973790 slots.
  cache->maps = 1 + fixed;
  // A slot costs its bytes and a bit a map.
  cache->slotLimit = uint32_t(kQVPagedKeyCacheBytes * 8 / (size_t(bytes) * 8 + cache->maps));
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

namespace {

// Slot 13 is bit 5 of byte 1.
void setBit(uint8_t* map, uint32_t within, bool on) {
  const uint8_t bit = uint8_t(1u << (within & 7));
  if (on) map[within >> 3] |= bit;
  else map[within >> 3] &= uint8_t(~bit);
}

}  // namespace

void qvkcStore(QVPagedKeyCache* cache, uint32_t rowIndex, const QVIndexKeyItem* values) {
  if (rowIndex >= cache->slotLimit) return;
  const size_t chunk = rowIndex >> kQVPagedKeyChunkShift;
  if (chunk >= cache->chunks.size()) cache->chunks.resize(chunk + 1);
  if (!cache->chunks[chunk]) {
    // Zeroed: every slot empty. The last chunk holds only the slots below
    // the limit (its maps are whole).
    const size_t first = chunk << kQVPagedKeyChunkShift;
    // The row index is below the limit, so the subtraction cannot wrap. With a limit of 1973790,
    // chunk 30 begins at 1966080 and gets 7710 slots.
    const size_t slots = std::min<size_t>(size_t(1) << kQVPagedKeyChunkShift, cache->slotLimit - first);
    auto* bytes = static_cast<uint8_t*>(calloc(1, cache->maps * kQVPagedKeyMapBytes + slots * cache->slotBytes));
    if (!bytes) ksBugCheck("qvkcStore: out of memory");
    cache->chunks[chunk].reset(bytes);
  }
  uint8_t* base = cache->chunks[chunk].get();
  const uint32_t within = rowIndex & ((1u << kQVPagedKeyChunkShift) - 1);
  uint8_t* slot = base + cache->maps * kQVPagedKeyMapBytes + size_t(within) * cache->slotBytes;
  // Emptied before any value is written, so the early return for an unsuitable length leaves no
  // half-written slot that a search would take as filled.
  setBit(base, within, false);
  for (size_t i = 0; i < cache->columns.size(); ++i) {
    const QVPagedKeyCache::Column& k = cache->columns[i];
    uint8_t* at = slot + k.at;
    const bool null = !values[i].value;
    // Written for both outcomes, because a reused slot may still carry the NULL bit of an earlier
    // key.
    if (!k.varying) setBit(base + k.nullMap * kQVPagedKeyMapBytes, within, null);
    if (null) {
      if (k.varying) at[0] = 0xFF;
      continue;
    }
    if (values[i].length > k.size || (!k.varying && values[i].length != k.size)) return;
    if (k.varying) *at++ = uint8_t(values[i].length);
    if (values[i].length) memcpy(at, values[i].value, values[i].length);
  }
  setBit(base, within, true);
}

// A row index past the slot limit can still fall in the last chunk; its maps are whole, so
// clearing the bit stays in bounds.
void qvkcForget(QVPagedKeyCache* cache, uint32_t rowIndex) {
  const size_t chunk = rowIndex >> kQVPagedKeyChunkShift;
  if (chunk >= cache->chunks.size() || !cache->chunks[chunk]) return;
  setBit(cache->chunks[chunk].get(), rowIndex & ((1u << kQVPagedKeyChunkShift) - 1), false);
}

void qvkcEntered(QVPagedKeyCache* cache, uint32_t rowIndex) {
  if (!cache->keepable) return;
  if (cache->entered.size() < kQVPagedKeyEnteredLimit) {
    cache->entered.push_back(rowIndex);
    return;
  }
  // An incomplete list is useless to a rollback, so it is dropped and its memory freed by the
  // swap. Later rows go unlisted until the next commit.
  cache->keepable = false;
  std::vector<uint32_t>().swap(cache->entered);
}

// A new cache starts out not keepable, so this call is what first lets it survive a rollback.
void qvkcCommitted(QVPagedKeyCache* cache) {
  cache->entered.clear();
  cache->keepable = true;
}

// On false no slot has been touched. A row listed twice does no harm, since emptying a slot again
// changes nothing.
bool qvkcRolledBack(QVPagedKeyCache* cache) {
  if (!cache->keepable) return false;
  for (uint32_t rowIndex : cache->entered) qvkcForget(cache, rowIndex);
  cache->entered.clear();
  return true;
}
