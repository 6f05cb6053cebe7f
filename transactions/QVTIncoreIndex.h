// In-core indexes: for each index of a table, an in-memory tree of the
// transaction's own rows of that table, ordered by the key columns and then
// the row id, with a cache of recent selections.
//
// For an in-core temporary table these are the only indexes: DISTINCT and
// grouping find an equal row through qvtiFindOrEnterRow (qvtFindEqualRow).
// For a stored table they hold the rows the transaction created or whose
// keys it changed, under their current keys.
//
// Ownership. A table handle owns its QVTIncoreIndexList (none when the table
// has no index) and the list owns its indexes; they live as long as the
// handle. The trees do not retain their rows: a row leaves the trees before
// it changes or is deleted (qvtiRemoveRow) and re-enters after a change
// (qvtiEnterRow). A selection cache entry holds one reference to its set.
//
// Tree order (qvtiCompareProbe): the probe's first n key items against the
// row's first n key columns through the database's key-compare function;
// when all are equal and the probe carries a row id, the row ids decide.
// A probe of fewer than k items and no row id finds the first row of that
// leading key.
//
// Cache lifetime: any row entering or leaving a handle's in-core indexes
// drops the selection caches of all of them; qvtiDisableCaching drops all
// and stops caching on the handle for good. Only sets of 10 to 999 rows
// are cached, and a set whose changed flag went up is not served again.
//
// Threads: used on the transaction's thread only; nothing locks.
//
// Fatal: "qvtiCreateIndex" (a second list on one handle), "Cannot create an
// incore index for a table with rows".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "QVIndexBuild.h"  // QVTIndexReportCallback
#include "QVTDatabase.h"
#include "QVTRow.h"

struct KSVoidBTree;
struct QVTIdSet;
struct QVTIncoreIndex;
struct QVTRowSet;
struct QVTTableHandle;

struct QVTIncoreIndexList {
  QVTTableHandle* handle;
  QVTIncoreIndex* first;  // creation order
  QVTIncoreIndex* last;
  uint32_t cachingAllowed;  // handles of mode 3 or 4; cleared for good by qvtiDisableCaching
};

// One allocation: these fields, then the probe items (k; first, since they
// hold pointers), the key column ids (k) and the key-column flags (one per
// column of the row layout).
struct QVTIncoreIndex {
  QVTIncoreIndex* next;
  QVTIncoreIndex* previous;
  QVTCompareFunction compare;
  QVTIncoreIndexList* list;
  KSVoidBTree* tree;  // rows, compared through qvtiCompareProbe with this record as the probe
  uint32_t indexId;
  uint32_t keyCount;
  uint32_t* keyColumns;
  uint32_t* keyColumnFlags;  // 1 for a key column
  uint32_t probeRowId;       // QVTNoRow: none
  uint32_t probeCount;
  const QVTKeyItem* probeItems;  // own trailing array, or the caller's key
  uint32_t cachingAllowed;
  KSVoidBTree* cache;  // selection cache entries, or null
};

// Orders the probe (an index record) against a row.
int32_t qvtiCompareProbe(const QVTIncoreIndex* probe, const QVTRow* row);

void qvtiCreateIndex(QVTTableHandle* handle);
// Builds the list from the physical table's index set; a handle without
// one (every in-core table) gets none.
void qvtiLoadIndexes(QVTTableHandle* handle);
QVTIncoreIndex* qvtiAddIndex(QVTTableHandle* handle, uint32_t indexId, uint32_t keyCount, const uint32_t* keyColumns);
void qvtiFreeIndexes(QVTTableHandle* handle);
QVTIncoreIndex* qvtiFindIndex(QVTTableHandle* handle, uint32_t indexId);
void qvtiDisableCaching(QVTIncoreIndexList* list);

// count 0: every index; otherwise only indexes with a key column among the
// changed columns. Every index's cache is dropped either way.
void qvtiEnterRow(QVTTableHandle* handle, QVTRow* row, uint32_t count, const uint32_t* changedColumns);
void qvtiRemoveRow(QVTTableHandle* handle, QVTRow* row, uint32_t count, const uint32_t* changedColumns);
// A row with the same key in the first index that holds one; else, with
// enter, the row enters every index. Null when nothing equal was found and
// after cancellation (the row is then not entered).
QVTRow* qvtiFindOrEnterRow(QVTTableHandle* handle, QVTRow* row, int enter);

// Cursor over one index. qvtiSeekKey with count 0 positions at the first
// row; otherwise at the first row of the leading key, answering whether one
// is equal. qvtiSeekPastKey positions after the last row equal to the key.
bool qvtiSeekKey(QVTIncoreIndex* index, uint32_t count, const QVTKeyItem* keys);
void qvtiSeekPastKey(QVTIncoreIndex* index, uint32_t count, const QVTKeyItem* keys);
bool qvtiSeekLast(QVTIncoreIndex* index);
// Positions after the row (by its key and row id), also when it has left
// the index since: a walk resumes here after others used the tree's cursor.
void qvtiSeekAfterRow(QVTIncoreIndex* index, QVTRow* row);
QVTRow* qvtiCurrentRow(QVTIncoreIndex* index);
QVTRow* qvtiNextRow(QVTIncoreIndex* index);
const uint32_t* qvtiKeyColumns(const QVTIncoreIndex* index, uint32_t* count);
// Whether the row's modified-column bitmap marks a key column of the index.
bool qvtiKeyColumnsModified(const QVTIncoreIndex* index, const QVTRow* row);

// The cached set with one more reference, or null.
QVTRowSet* qvtiSelectCacheFind(QVTIncoreIndex* index, uint32_t code, uint32_t count, const QVTKeyItem* keys);
void qvtiSelectCacheStore(QVTIncoreIndex* index, uint32_t code, uint32_t count, const QVTKeyItem* keys,
                          QVTRowSet* set);

// Creates an index. An in-core temporary table must have no rows yet; it
// gains an in-core index and the answer is 1. A stored table needs write
// access and exclusive use (mode 3 with discipline 1 or 2, else 384); its
// rows held by the transaction are written back, the physical table builds
// the index (QVIndexBuild.h: key options, kind flag, check kind and the
// report's protocol) and the in-core indexes are loaded again. An id set
// without a report collects the clashing rows (qvtIdSetReport). 477 when
// the transaction's cancel flag is set at the end.
int32_t qvtCreateIndex(QVTTableHandle* handle, uint32_t indexId, uint32_t keyCount, const uint32_t* keyColumns,
                       uint32_t unused, uint32_t keyOptions, uint32_t kindFlag, uint32_t checkKind, QVTIdSet* ids,
                       QVTIndexReportCallback report, const uint32_t* cacheParameters);
// Whether the stored index was dropped; false for a temporary table, and
// with 384 outside exclusive use.
bool qvtDropIndex(QVTTableHandle* handle, uint32_t indexId);
// Whether every stored index went; false (nothing recorded) outside
// exclusive use.
bool qvtDropAllIndexes(QVTTableHandle* handle);
// Four words: preload, maximum, percentage, minimum. Nothing for a
// temporary table.
void qvtSetIndexCacheParameters(QVTTableHandle* handle, uint32_t indexId, const uint32_t* parameters);
// Zeroes the caller's bytes and, when the table has a stored index of that
// id, fills as much of its QVIndexCacheInfo (11 words) as they hold: a
// caller that keeps a shorter description gets its first words only.
// Whether there was such an index.
bool qvtIndexInfo(QVTTableHandle* handle, uint32_t indexId, void* record, size_t bytes);
