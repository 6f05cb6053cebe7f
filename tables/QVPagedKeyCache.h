// The key cache of a paged index member: the key values of the rows its
// tree names, kept in memory by row index, so that a search compares
// against them instead of fetching a row per comparison. Nothing of it is
// stored; the index file stays row indexes only.
//
// Layout: one slot a row index below the slot limit, in chunks of 65,536
// slots made when a row index of theirs is first stored (so the cache
// grows without copying what it holds, and a table never filled past a
// chunk costs nothing for it). A chunk begins with bitmaps of one bit a
// slot (bit s % 8 of byte s / 8): the filled map, then one NULL map a
// fixed-size key column (at most seven). The slots follow, each per key
// column: a varying column's u8 length (0xFF for NULL) and its declared
// size in bytes; a fixed column's declared size in bytes. (A state byte
// a slot would cost an INT key a quarter more than its value.)
// Only members whose key columns are all held in the row image with a
// declared size below 255 bytes, and at most seven of them fixed, get a
// cache; the slot limit keeps a full cache within kQVPagedKeyCacheBytes,
// and rows past it are compared as before (by fetching the row).
//
// What it holds is what the tree was built with: a slot is filled when the
// row enters the tree or when a comparison had to fetch the row, and is
// emptied when the row leaves the tree. Every change of a row's key
// columns goes through a removal and an insert (QVRowWrite.h), and a
// rollback empties the slots of the rows entered since the last commit (or
// drops the cache, below), so a filled slot always agrees with the row's
// place in the tree. A layout edit of a key
// column in place (size, storage) changes what the bytes mean: the member
// checks qvkcFits at each search and drops the cache when it fails.
//
// A rollback reopens the set, and with it its members; a cache is kept
// across it (qvkcRolledBack), so that a table's next searches do not fetch
// a row per comparison again, only when it knows every row entered since
// the last commit: those slots may hold keys their rows no longer have, so
// they are emptied, and every other slot holds its row's committed key. A
// cache made while the set had uncommitted changes, or whose list of
// entered rows ran past kQVPagedKeyEnteredLimit, goes with the rollback.
//
// Owned by its member; used under the owning physical table's mutex only,
// like the rest of the set. Nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "QVIndexSet.h"  // QVIndexKeyItem

struct QVTRowLayout;

constexpr size_t kQVPagedKeyCacheBytes = size_t(8) << 20;

constexpr uint32_t kQVPagedKeyChunkShift = 16;
// Rows entered since the last commit that a cache lists (16 KiB).
constexpr size_t kQVPagedKeyEnteredLimit = 4096;

struct QVPagedKeyCache {
  struct Column {
    uint32_t column, size, varying;
    int32_t offset;  // in the row image, as the layout said
    uint32_t at;     // of the value (a varying column: of its length byte) in a slot
    uint32_t nullMap;  // a fixed column's NULL map in a chunk (1 to 7); 0 for a varying one
  };
  std::vector<Column> columns;
  uint32_t slotBytes = 0;
  uint32_t maps = 1;       // bitmaps a chunk begins with
  uint32_t slotLimit = 0;  // row indexes at or past it have no slot
  // calloc'd: a chunk's pages stay untouched (not resident) until a slot
  // on them is stored, as the unfilled end of a table's last chunk is.
  struct Free {
    void operator()(uint8_t* chunk) const { free(chunk); }
  };
  std::vector<std::unique_ptr<uint8_t[], Free>> chunks;  // null: none stored there yet
  std::vector<uint32_t> entered;  // rows entered since the last commit
  bool keepable = false;          // entered lists every one of them
};

constexpr size_t kQVPagedKeyMapBytes = (size_t(1) << kQVPagedKeyChunkShift) / 8;

// A filled slot as qvkcFind finds it; empty (false) for none.
struct QVPagedKeySlot {
  const uint8_t* chunk = nullptr;
  const uint8_t* values = nullptr;
  uint32_t within = 0;  // the slot's number in its chunk
  explicit operator bool() const { return chunk != nullptr; }
};

// Null when the key columns cannot be cached.
QVPagedKeyCache* qvkcCreate(const QVTRowLayout* layout, uint32_t count, const uint32_t* columns);
void qvkcFree(QVPagedKeyCache* cache);
// The layout still describes the key columns as when the cache was made.
bool qvkcFits(const QVPagedKeyCache* cache, const QVTRowLayout* layout, const uint32_t* columns);

// The filled slot of a row index, or an empty one.
inline QVPagedKeySlot qvkcFind(const QVPagedKeyCache* cache, uint32_t rowIndex) {
  const size_t chunk = rowIndex >> kQVPagedKeyChunkShift;
  if (chunk >= cache->chunks.size() || !cache->chunks[chunk]) return {};
  const uint8_t* base = cache->chunks[chunk].get();
  const uint32_t within = rowIndex & ((1u << kQVPagedKeyChunkShift) - 1);
  if (!(base[within >> 3] & (1u << (within & 7)))) return {};
  return {base, base + cache->maps * kQVPagedKeyMapBytes + size_t(within) * cache->slotBytes, within};
}
// A hint only: starts fetching the slot of a row index, so that a walk in
// key order (whose row indexes jump about the cache) overlaps the fetch with
// the entries before it. Changes nothing.
inline void qvkcPrefetch(const QVPagedKeyCache* cache, uint32_t rowIndex) {
  const size_t chunk = rowIndex >> kQVPagedKeyChunkShift;
  if (chunk >= cache->chunks.size() || !cache->chunks[chunk]) return;
  const uint32_t within = rowIndex & ((1u << kQVPagedKeyChunkShift) - 1);
  __builtin_prefetch(cache->chunks[chunk].get() + cache->maps * kQVPagedKeyMapBytes + size_t(within) * cache->slotBytes);
}
// The value of key column i in a filled slot (null for NULL).
inline const uint8_t* qvkcValue(const QVPagedKeyCache* cache, const QVPagedKeySlot& slot, uint32_t i,
                                uint32_t* length) {
  const QVPagedKeyCache::Column& k = cache->columns[i];
  const uint8_t* at = slot.values + k.at;
  if (k.varying) {
    if (at[0] == 0xFF) {
      *length = 0;
      return nullptr;
    }
    *length = at[0];
    return at + 1;
  }
  if (slot.chunk[k.nullMap * kQVPagedKeyMapBytes + (slot.within >> 3)] & (1u << (slot.within & 7))) {
    *length = 0;
    return nullptr;
  }
  *length = k.size;
  return at;
}
// Fills the slot of a row index from its key values (one a key column, in
// order); values past a column's declared size leave the slot empty.
void qvkcStore(QVPagedKeyCache* cache, uint32_t rowIndex, const QVIndexKeyItem* values);
void qvkcForget(QVPagedKeyCache* cache, uint32_t rowIndex);
// A row entered the tree (its slot was just stored).
void qvkcEntered(QVPagedKeyCache* cache, uint32_t rowIndex);
// The set committed: every slot now holds its row's committed key.
void qvkcCommitted(QVPagedKeyCache* cache);
// The set's changes were rolled back: empties the slots of the rows entered
// since the last commit. False when the cache cannot tell which they are
// (the caller frees it then).
bool qvkcRolledBack(QVPagedKeyCache* cache);
