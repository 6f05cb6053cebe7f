/*
 * Keeps a table handle's rows in ordered trees, one per index, each with an optional cache of row
 * selections. A search writes its key into the index record itself and passes that record to the
 * tree as the probe, so each search overwrites the previous probe, and the tree's cursor carries
 * the position to the calls that follow. Entering or removing rows drops the caches. The
 * operations on a physical table's stored indexes free the in-core ones first, make their change,
 * and then load the definitions again.
 */
#include "QVTIncoreIndex.h"

#include <algorithm>
#include <cstring>

#include "KSDiagnostics.h"
#include "KSVoidBTree.h"
#include "KSZone.h"
#include "QVIndexAccess.h"
#include "QVIndexCache.h"
#include "QVIndexSet.h"
#include "QVPhysicalTable.h"
#include "QVTIdSet.h"
#include "QVTRowLayout.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

// A selection cache entry, one allocation: this head, then per key item its
// length as a native word immediately followed by its bytes. Lengths after
// the first may be unaligned, so they are copied, never dereferenced.
struct CacheEntry {
  // The cache holds its own reference to the set, released in dropCache or on replacement; it is
  // null while an entry serves only as a search key.
  QVTRowSet* set;
  uint32_t code;
  uint32_t count;
};

// A NULL item must not meet the empty value of a cached selection: their
// selections differ (a NULL key sorts first), so NULL has a length of its own.
constexpr uint32_t kNullLength = 0xFFFFFFFF;

uint8_t* itemsOf(CacheEntry* entry) { return reinterpret_cast<uint8_t*>(entry + 1); }
const uint8_t* itemsOf(const CacheEntry* entry) { return reinterpret_cast<const uint8_t*>(entry + 1); }

// Serves both for stored entries and for the temporary key of a lookup; the caller owns the
// result. For the keys "ab" and NULL the items take 4 + 2 + 4 = 10 bytes, and the second length
// lies at offset 6, which is why it may be unaligned.
CacheEntry* makeEntry(uint32_t code, uint32_t count, const QVTKeyItem* keys) {
  size_t bytes = sizeof(CacheEntry);
  for (uint32_t i = 0; i < count; i++) bytes += 4 + (keys[i].value ? keys[i].length : 0);
  auto* entry = static_cast<CacheEntry*>(ksZoneMalloc(nullptr, bytes));
  entry->set = nullptr;
  entry->code = code;
  entry->count = count;
  uint8_t* at = itemsOf(entry);
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t length = keys[i].value ? keys[i].length : kNullLength;
    memcpy(at, &length, 4);
    at += 4;
    if (keys[i].value) {
      memcpy(at, keys[i].value, length);
      at += length;
    }
  }
  return entry;
}

// Comparing instead of subtracting keeps unsigned values right: 1 against 0xFFFFFFFF gives -1,
// where the wrapped difference would be 2.
template <typename T>
int32_t order(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// The cache needs only exact matches, so any consistent order will do. Lengths are compared before
// bytes, which puts "b" before "aa" and lets memcmp run over one common length.
int32_t compareEntries(void*, const void* key, const void* element) {
  auto* a = static_cast<const CacheEntry*>(key);
  auto* b = static_cast<const CacheEntry*>(element);
  if (int32_t c = order(a->code, b->code)) return c;
  if (int32_t c = order(a->count, b->count)) return c;
  const uint8_t* p = itemsOf(a);
  const uint8_t* q = itemsOf(b);
  for (uint32_t i = 0; i < a->count; i++) {
    uint32_t lp, lq;
    memcpy(&lp, p, 4);
    memcpy(&lq, q, 4);
    if (int32_t c = order(lp, lq)) return c;
    p += 4;
    q += 4;
    // Both lengths are kNullLength here, so the items are equal and have no bytes to compare or
    // step over.
    if (lp == kNullLength) continue;
    if (int c = memcmp(p, q, lp)) return c < 0 ? -1 : 1;
    p += lp;
    q += lp;
  }
  return 0;
}

// Gives back the cache's reference to each set before freeing the entry. The null pointer left
// behind makes the next qvtiSelectCacheStore create a fresh tree.
void dropCache(QVTIncoreIndex* index) {
  if (!index->cache) return;
  for (ksvbFirst(index->cache); auto* entry = static_cast<CacheEntry*>(ksvbCurrent(index->cache));
       ksvbNext(index->cache)) {
    qvtrsRelease(entry->set);
    ksZoneFree(nullptr, entry);
  }
  ksvbRelease(index->cache);
  index->cache = nullptr;
}

// Only the first probeCount key columns are compared, so a short key matches by prefix: on an
// index over two columns, a probe with the single item 5 equals each row whose first key column is
// 5.
inline int32_t compareProbe(const QVTIncoreIndex* probe, const QVTRow* row) {
  auto* r = const_cast<QVTRow*>(row);
  const QVTLayoutColumn* columns = row->handle->layout->columns;
  for (uint32_t i = 0; i < probe->probeCount; i++) {
    const uint32_t column = probe->keyColumns[i];
    uint32_t length = 0;
    const uint8_t* value = qvtPeekColumnValue(r, column, &length);
    const QVTKeyItem& item = probe->probeItems[i];
    const int32_t result =
        probe->compare(columns[column].type, columns[column].collation, item.value, item.length, value, length);
    if (result) return result;
  }
  // Without a row id, rows with equal keys all match. With one, the id breaks the tie, so a probe
  // can single out one row among those with the same key.
  if (probe->probeRowId == QVTNoRow) return 0;
  return order(probe->probeRowId, qvtRowId(row));
}

int32_t compareInTree(void*, const void* probe, const void* row) {
  return compareProbe(static_cast<const QVTIncoreIndex*>(probe), static_cast<const QVTRow*>(row));
}

// The probe takes the row's key values, and its row id when asked.
void fillProbe(QVTIncoreIndex* index, QVTRow* row, bool withRowId) {
  // These items lie in the index's own allocation, where qvtiAddIndex reserved room for keyCount
  // of them. probeItems is set each time because probeKey may have left it pointing at a caller's
  // array.
  auto* items = reinterpret_cast<QVTKeyItem*>(index + 1);
  for (uint32_t i = 0; i < index->keyCount; i++)
    items[i].value = qvtGetColumnValue(row, index->keyColumns[i], &items[i].length);
  index->probeItems = items;
  index->probeCount = index->keyCount;
  index->probeRowId = withRowId ? qvtRowId(row) : QVTNoRow;
}

// Keeps the caller's pointer without copying the items, so they must stay valid until the search
// is done. count must not exceed the index's keyCount, since compareProbe reads one key column id
// for each item.
void probeKey(QVTIncoreIndex* index, uint32_t count, const QVTKeyItem* keys) {
  index->probeItems = keys;
  index->probeCount = count;
  index->probeRowId = QVTNoRow;
}

// Whether a change of these columns moves the row in the index.
bool touches(const QVTIncoreIndex* index, const QVTRowLayout* layout, uint32_t count, const uint32_t* columns) {
  // An empty column list stands for the whole row, so each index is affected.
  if (count == 0) return true;
  for (uint32_t i = 0; i < count; i++)
    if (columns[i] < layout->columnCount && index->keyColumnFlags[columns[i]]) return true;
  return false;
}

}  // namespace

int32_t qvtiCompareProbe(const QVTIncoreIndex* probe, const QVTRow* row) { return compareProbe(probe, row); }

// Makes only the empty list; the indexes themselves come from qvtiAddIndex. A handle that already
// has a list is a fatal error, so callers free the old one or test for it first.
void qvtiCreateIndex(QVTTableHandle* handle) {
  if (handle->incoreIndexes) ksBugCheck("qvtiCreateIndex");
  auto* list = static_cast<QVTIncoreIndexList*>(ksZoneCalloc(nullptr, 1, sizeof(QVTIncoreIndexList)));
  list->handle = handle;
  // Each index added later copies this flag, so selections are cached only for handles opened in
  // these two modes.
  list->cachingAllowed = handle->mode == QVTModeTableCheck || handle->mode == QVTModeSnapshot;
  handle->incoreIndexes = list;
}

void qvtiLoadIndexes(QVTTableHandle* handle) {
  // An in-core table's indexes are its only ones: they stay.
  if (!handle->physical) return;
  // The old list has to go first, because qvtiCreateIndex does not accept a handle that still has
  // one.
  qvtiFreeIndexes(handle);
  // Definitions, not rows: a writer's open does not wait for a pending
  // commit (newStoredHandle).
  if (handle->access == QVTHandleWrite) qvtLockHandleForCommit(handle);
  else qvtLockHandle(handle);
  // A table without an index set leaves the handle with no list at all, which the row functions
  // treat as nothing to do. The trees made here start empty.
  if (QVTableIndex* set = handle->physical->indexSet) {
    qvtiCreateIndex(handle);
    for (QVIndexMember* m = qvixFirstIndex(set); m; m = qvixNextIndex(m))
      qvtiAddIndex(handle, uint32_t(qvixIndexId(m)), qvixColumnCount(m), qvixColumns(m));
  }
  qvtUnlockHandle(handle);
}

QVTIncoreIndex* qvtiAddIndex(QVTTableHandle* handle, uint32_t indexId, uint32_t keyCount,
                             const uint32_t* keyColumns) {
  const uint32_t columns = handle->layout->columnCount;
  // The probe items hold pointers, so they come first, right after the
  // record; the key column ids and the key-column flags follow.
  static_assert(sizeof(QVTIncoreIndex) % alignof(QVTKeyItem) == 0);
  // One zeroed allocation holds everything, so a single free releases it. With 2 key columns in a
  // layout of 5, the ids take 8 bytes and the flags 20, one word for each layout column.
  const size_t idsAt = sizeof(QVTIncoreIndex) + sizeof(QVTKeyItem) * keyCount;
  const size_t flagsAt = idsAt + 4 * size_t(keyCount);
  auto* bytes = static_cast<uint8_t*>(ksZoneCalloc(nullptr, 1, flagsAt + 4 * size_t(columns)));
  auto* index = reinterpret_cast<QVTIncoreIndex*>(bytes);
  index->keyColumns = reinterpret_cast<uint32_t*>(bytes + idsAt);
  index->keyColumnFlags = reinterpret_cast<uint32_t*>(bytes + flagsAt);
  QVTIncoreIndexList* list = handle->incoreIndexes;
  index->list = list;
  index->compare = handle->transaction->database->compare;
  index->tree = ksvbCreate(nullptr, compareInTree);
  index->indexId = indexId;
  index->keyCount = keyCount;
  index->probeRowId = QVTNoRow;
  index->cachingAllowed = list->cachingAllowed;
  for (uint32_t i = 0; i < keyCount; i++) {
    // The number is used next as a subscript into keyColumnFlags, which has exactly one word per
    // layout column.
    ksAssert(keyColumns[i] < columns, "qvtiAddIndex: key column outside the row layout");
    index->keyColumns[i] = keyColumns[i];
    index->keyColumnFlags[keyColumns[i]] = 1;
  }
  // Appending keeps the indexes in the order they were added, which is also the order in which
  // qvtiFindOrEnterRow searches them.
  index->previous = list->last;
  if (list->last)
    list->last->next = index;
  else
    list->first = index;
  list->last = index;
  return index;
}

void qvtiFreeIndexes(QVTTableHandle* handle) {
  QVTIncoreIndexList* list = handle->incoreIndexes;
  if (!list) return;
  for (QVTIncoreIndex *index = list->first, *next; index; index = next) {
    // The link is read before the record that holds it is freed.
    next = index->next;
    dropCache(index);
    ksvbRelease(index->tree);
    ksZoneFree(nullptr, index);
  }
  ksZoneFree(nullptr, list);
  handle->incoreIndexes = nullptr;
}

QVTIncoreIndex* qvtiFindIndex(QVTTableHandle* handle, uint32_t indexId) {
  if (!handle->incoreIndexes) return nullptr;
  for (QVTIncoreIndex* index = handle->incoreIndexes->first; index; index = index->next)
    if (index->indexId == indexId) return index;
  return nullptr;
}

// Clearing the list's flag as well as each index's keeps caching off for indexes added afterwards.
void qvtiDisableCaching(QVTIncoreIndexList* list) {
  if (!list) return;
  list->cachingAllowed = 0;
  for (QVTIncoreIndex* index = list->first; index; index = index->next) {
    dropCache(index);
    index->cachingAllowed = 0;
  }
}

// The row must already hold its new values, since the probe that places it is read from the row.
void qvtiEnterRow(QVTTableHandle* handle, QVTRow* row, uint32_t count, const uint32_t* changedColumns) {
  if (!handle->incoreIndexes) return;
  for (QVTIncoreIndex* index = handle->incoreIndexes->first; index; index = index->next) {
    // The cache is dropped even when the change leaves this index's key columns alone.
    dropCache(index);
    if (!touches(index, handle->layout, count, changedColumns)) continue;
    fillProbe(index, row, true);
    ksvbInsert(index->tree, index, row);
  }
}

// Must run while the row still holds the key values it was entered under; after a change the probe
// would look in the wrong place. An update therefore removes the row, changes it, and enters it
// again with the same column list.
void qvtiRemoveRow(QVTTableHandle* handle, QVTRow* row, uint32_t count, const uint32_t* changedColumns) {
  if (!handle->incoreIndexes) return;
  for (QVTIncoreIndex* index = handle->incoreIndexes->first; index; index = index->next) {
    dropCache(index);
    if (!touches(index, handle->layout, count, changedColumns)) continue;
    fillProbe(index, row, true);
    ksvbRemove(index->tree, index);
  }
}

// Returns the first row that equals this one on the full key of some index, with that tree's
// cursor on it. Null has several meanings: cancelled, no indexes, not found, or just entered.
QVTRow* qvtiFindOrEnterRow(QVTTableHandle* handle, QVTRow* row, int enter) {
  const int32_t* cancel = handle->transaction->cancel;
  if (cancel && *cancel) return nullptr;
  if (!handle->incoreIndexes) return nullptr;
  for (QVTIncoreIndex* index = handle->incoreIndexes->first; index; index = index->next) {
    // The row id is left out so that another row with the same key counts as a match.
    fillProbe(index, row, false);
    if (ksvbFind(index->tree, index)) return static_cast<QVTRow*>(ksvbCurrent(index->tree));
  }
  if (!enter) return nullptr;
  // Each tree's failed search left its cursor where the row sorts: no row
  // has an equal key, so the row id cannot move it.
  for (QVTIncoreIndex* index = handle->incoreIndexes->first; index; index = index->next) {
    // Insertion starts only after the search of every index has missed, so the row joins all the
    // trees or none. Dropping the selection cache leaves the cursor of the row tree alone.
    dropCache(index);
    ksvbInsertAtCursor(index->tree, row);
  }
  return nullptr;
}

bool qvtiSeekKey(QVTIncoreIndex* index, uint32_t count, const QVTKeyItem* keys) {
  // With no key items the seek goes to the first row in index order; the result then tells whether
  // the tree has any rows.
  if (count == 0) {
    ksvbFirst(index->tree);
    return ksvbCurrent(index->tree) != nullptr;
  }
  probeKey(index, count, keys);
  return ksvbFind(index->tree, index) != 0;
}

// Steps on only when the seek reports a match; otherwise the cursor stays where the seek left it.
// With a count of 0 each row compares equal to the probe.
void qvtiSeekPastKey(QVTIncoreIndex* index, uint32_t count, const QVTKeyItem* keys) {
  probeKey(index, count, keys);
  if (ksvbSeek(index->tree, index, 1)) ksvbNext(index->tree);
}

bool qvtiSeekLast(QVTIncoreIndex* index) {
  ksvbLast(index->tree);
  return ksvbCurrent(index->tree) != nullptr;
}

// Resumes a walk after a known row. The row id finds that very row among equal keys; if it has
// left the tree, the failed search leaves the cursor where it would sort, and no step is made.
void qvtiSeekAfterRow(QVTIncoreIndex* index, QVTRow* row) {
  fillProbe(index, row, true);
  if (ksvbFind(index->tree, index)) ksvbNext(index->tree);
}

QVTRow* qvtiCurrentRow(QVTIncoreIndex* index) { return static_cast<QVTRow*>(ksvbCurrent(index->tree)); }

QVTRow* qvtiNextRow(QVTIncoreIndex* index) {
  ksvbNext(index->tree);
  return qvtiCurrentRow(index);
}

const uint32_t* qvtiKeyColumns(const QVTIncoreIndex* index, uint32_t* count) {
  if (count) *count = index->keyCount;
  return index->keyColumns;
}

// A row without a modified bitmap has no changed columns.
bool qvtiKeyColumnsModified(const QVTIncoreIndex* index, const QVTRow* row) {
  if (!row->modified) return false;
  for (uint32_t i = 0; i < index->keyCount; i++) {
    const uint32_t c = index->keyColumns[i];
    // Columns are numbered from the top bit of each word: column 0 is 0x80000000 of word 0, and
    // column 33 is 0x40000000 of word 1.
    if (row->modified[c / 32] & (0x80000000u >> (c % 32))) return true;
  }
  return false;
}

// The set found is returned with a reference of its own, which the caller must release.
QVTRowSet* qvtiSelectCacheFind(QVTIncoreIndex* index, uint32_t code, uint32_t count, const QVTKeyItem* keys) {
  if (!index->cache) return nullptr;
  CacheEntry* probe = makeEntry(code, count, keys);
  QVTRowSet* set = nullptr;
  if (ksvbFind(index->cache, probe)) {
    auto* entry = static_cast<CacheEntry*>(ksvbCurrent(index->cache));
    // A set marked as changed counts as a miss. Its entry stays until a store replaces the set or
    // the cache is dropped.
    if (!entry->set->changed) set = qvtrsRetain(entry->set);
  }
  ksZoneFree(nullptr, probe);
  return set;
}

void qvtiSelectCacheStore(QVTIncoreIndex* index, uint32_t code, uint32_t count, const QVTKeyItem* keys,
                          QVTRowSet* set) {
  // Small selections are cheap to redo and large ones hold too many rows.
  const int32_t rows = qvtrsCount(set);
  // Selections of 10 to 999 rows are kept; 9 or 1000 rows are not.
  if (!index->cachingAllowed || rows < 10 || rows > 999) return;
  if (!index->cache) index->cache = ksvbCreate(nullptr, compareEntries);
  CacheEntry* entry = makeEntry(code, count, keys);
  if (ksvbFind(index->cache, entry)) {
    ksZoneFree(nullptr, entry);
    entry = static_cast<CacheEntry*>(ksvbCurrent(index->cache));
    // Retaining before releasing matters when both are the same set: its count cannot reach zero
    // in between.
    qvtrsRetain(set);
    qvtrsRelease(entry->set);
  } else {
    qvtrsRetain(set);
    // The failed search above left the cursor at this entry's place, so nothing may move it before
    // the insertion.
    ksvbInsertAtCursor(index->cache, entry);
  }
  entry->set = set;
  // Clears the mark that would make qvtiSelectCacheFind pass over the entry.
  set->changed = 0;
}

namespace {

void markChanged(QVTTableHandle* handle) {
  handle->changed = 1;
  handle->transaction->changed = 1;
}

// The common start of the stored index operations: write access, exclusive
// use, the table connected for writing, the in-core indexes gone and the
// transaction's rows written back. 384 is recorded only when asked.
bool prepareStoredChange(QVTTableHandle* handle, bool record384) {
  QVTTransaction* t = handle->transaction;
  if (!qvtGetWriteAccess(handle)) return false;
  if (!qvtHasExclusiveUse(t)) {
    if (record384) qvtSetError(t, QVTErrorNotExclusive);
    return false;
  }
  if (!qvtConnectTable(handle, 1)) {
    qvtSetError(t, QVTErrorNotConnected);
    return false;
  }
  // From here on the handle has no in-core indexes, so after a true result the caller must run
  // qvtiLoadIndexes, even if its own change fails. The checks that can return false all come
  // earlier and leave the indexes in place.
  qvtiFreeIndexes(handle);
  qvtReleaseRows(qvtStorageTransaction(t), handle, 0, 1);
  // The physical table's index calls take its mutex themselves.
  ksAssert(handle->mutexCount == 0, "stored index change with the table mutex held");
  return true;
}

}  // namespace

int32_t qvtCreateIndex(QVTTableHandle* handle, uint32_t indexId, uint32_t keyCount, const uint32_t* keyColumns,
                       uint32_t, uint32_t keyOptions, uint32_t kindFlag, uint32_t checkKind, QVTIdSet* ids,
                       QVTIndexReportCallback report, const uint32_t* cacheParameters) {
  QVTTransaction* transaction = handle->transaction;
  qvtClearErrorCode(transaction);
  if (handle->physical) {
    if (!prepareStoredChange(handle, true)) return 0;
    // With an id set but no callback, the rows the build reports are collected in the set.
    if (ids && !report) report = qvtIdSetReport;
    const bool built = qvptCreateIndex(transaction, handle->physical, int32_t(indexId), keyCount, keyColumns,
                                       int32_t(keyOptions), int32_t(kindFlag), checkKind, ids, report,
                                       cacheParameters, transaction->cancel);
    // Runs after a failed build too, because prepareStoredChange has already freed the in-core
    // indexes.
    qvtiLoadIndexes(handle);
    markChanged(handle);
    // Cancellation is recorded as an error, but the return value depends only on whether the index
    // was built.
    if (transaction->cancel && *transaction->cancel) qvtSetError(transaction, QVTErrorCancelled);
    return built ? 1 : 0;
  }
  // qvtiAddIndex starts with an empty tree and does not enter existing rows, so the index must be
  // made before the first row.
  if (handle->liveRows != 0) ksBugCheck("Cannot create an incore index for a table with rows");
  if (!handle->incoreIndexes) qvtiCreateIndex(handle);
  qvtiAddIndex(handle, indexId, keyCount, keyColumns);
  return 1;
}

// Applies to stored indexes only; a table without a physical part gets false.
bool qvtDropIndex(QVTTableHandle* handle, uint32_t indexId) {
  qvtClearErrorCode(handle->transaction);
  if (!handle->physical || !prepareStoredChange(handle, true)) return false;
  const bool dropped = qvptDropIndex(handle->physical, int32_t(indexId));
  qvtiLoadIndexes(handle);
  markChanged(handle);
  return dropped;
}

bool qvtDropAllIndexes(QVTTableHandle* handle) {
  qvtClearErrorCode(handle->transaction);
  if (!handle->physical || !prepareStoredChange(handle, false)) return false;
  bool all = true;
  // Each round takes whichever index is now first. Its id is copied under the table mutex, which
  // is released before the drop because qvptDropIndex takes it itself.
  for (;;) {
    qvtLockHandle(handle);
    QVIndexMember* first = qvptFirstIndex(handle->physical);
    const int32_t id = first ? qvixIndexId(first) : 0;
    qvtUnlockHandle(handle);
    if (!first) break;
    // Stopping here matters: the index that failed to drop could come up first again, and the loop
    // would not end. The reload below then picks up the indexes that remain.
    if (!qvptDropIndex(handle->physical, id)) {
      all = false;
      break;
    }
  }
  qvtiLoadIndexes(handle);
  markChanged(handle);
  return all;
}

// parameters must point to at least four words; a null pointer or a table without a physical part
// changes nothing.
void qvtSetIndexCacheParameters(QVTTableHandle* handle, uint32_t indexId, const uint32_t* parameters) {
  if (!handle->physical || !parameters) return;
  QVIndexCacheParameters p{parameters[0], parameters[1], parameters[2], parameters[3]};
  qvptSetIndexCacheParameters(handle->physical, int32_t(indexId), &p);
  markChanged(handle);
}

bool qvtIndexInfo(QVTTableHandle* handle, uint32_t indexId, void* record, size_t bytes) {
  // Cleared before any check, so the caller gets zeros when the index is not found.
  if (record && bytes) memset(record, 0, bytes);
  if (!handle->physical) return false;
  QVIndexCacheInfo info{};
  qvtLockHandle(handle);
  QVIndexMember* member = handle->physical->indexSet ? qvixFindIndex(handle->physical->indexSet, int32_t(indexId))
                                                     : nullptr;
  if (member) qvixGetCacheParameters(member, &info);
  qvtUnlockHandle(handle);
  // A shorter record receives only the leading part of the information; a longer one keeps zeros
  // after it. The copy is made from a local variable, so it needs no lock.
  if (member && record) memcpy(record, &info, std::min(bytes, sizeof info));
  return member != nullptr;
}
