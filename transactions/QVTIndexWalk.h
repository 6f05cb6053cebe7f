// What the access paths through indexes (QVTSelectViaIndex.h,
// QVTIndexCursor.h) share: the key items as the index kinds take them, the
// stored index cursor of a handle, and the test of whether a stored entry
// counts for the transaction.
//
// Two sides. A transaction's own new rows and its rows with changed key
// columns are found through the handle's in-core index; the stored index
// still holds the committed keys. A stored entry therefore counts only when
// the transaction holds no row for it, or holds it neither deleted nor new
// and with none of the index's key columns modified: otherwise the row is
// gone or already found through the in-core index.
//
// Positioning answers differ between the index kinds (an entry equal to
// the key for the paged kind, any entry for the expanded one), so walks
// test the entry the cursor stands on instead of that answer.
//
// Locking. A stored cursor is opened and closed with the take-mutex flag
// set only when the handle does not hold the table mutex, and moved only
// while the handle holds it (QVTHandleMutex: qvtLockHandle's nesting
// count). A walk opens, moves and closes its cursor under one hold
// (QVTStoredWalk): every taking of a table mutex under load is a wait behind
// its committer, and a key probe needs only one. Walks yield the mutex
// every few entries so that other transactions' threads can use the table
// during a long one.
#pragma once

#include <cstdint>
#include <vector>

#include "QVIndexAccess.h"
#include "QVTRow.h"

struct QVTIncoreIndex;
struct QVTTableHandle;
struct QVTTransaction;

// The caller's key items (a 32-bit length) as the index kinds take them (a
// pointer-sized length). Short keys need no allocation.
class QVTIndexKey {
 public:
  QVTIndexKey(uint32_t count, const QVTKeyItem* keys);
  QVTIndexKey(const QVTIndexKey&) = delete;
  QVTIndexKey& operator=(const QVTIndexKey&) = delete;
  const QVIndexKeyItem* items() const { return items_; }

 private:
  static constexpr uint32_t kInline = 8;
  QVIndexKeyItem inline_[kInline];
  std::vector<QVIndexKeyItem> heap_;
  QVIndexKeyItem* items_;
};

// Fills count items (at most the caller's room) from the caller's key.
void qvtConvertKey(uint32_t count, const QVTKeyItem* keys, QVIndexKeyItem* items);

// The table mutex through the handle's nesting count, for a scope.
class QVTHandleMutex {
 public:
  explicit QVTHandleMutex(QVTTableHandle* handle);
  ~QVTHandleMutex();
  QVTHandleMutex(const QVTHandleMutex&) = delete;
  QVTHandleMutex& operator=(const QVTHandleMutex&) = delete;
  // Gives the mutex back and takes it again (a no-op when an outer scope holds it).
  void yield();
  // After each entry of a walk: yields every kStepsPerHold entries, so a
  // probe of one key holds the mutex once and a long walk lets others in.
  void step();
  static constexpr uint32_t kStepsPerHold = 16;

 private:
  QVTTableHandle* handle_;
  uint32_t steps_ = 0;
};

// A stored cursor opened, moved and closed under one hold of the table
// mutex (the hold is taken first and let go last); a null cursor for a
// handle without a physical table or a table without such an index.
class QVTStoredWalk {
 public:
  QVTStoredWalk(QVTTableHandle* handle, uint32_t indexId);
  ~QVTStoredWalk();
  QVTStoredWalk(const QVTStoredWalk&) = delete;
  QVTStoredWalk& operator=(const QVTStoredWalk&) = delete;
  QVIndexCursor* cursor() const { return cursor_; }
  QVTHandleMutex& mutex() { return mutex_; }

 private:
  QVTHandleMutex mutex_;
  QVTTableHandle* handle_;
  QVIndexCursor* cursor_;
};

// A cursor on the stored index of that id; null for a handle without a
// physical table or a table without such an index.
QVIndexCursor* qvtOpenStoredCursor(QVTTableHandle* handle, uint32_t indexId);
void qvtCloseStoredCursor(QVTTableHandle* handle, QVIndexCursor* cursor);

// Whether the stored entry of this row counts for the transaction (above).
bool qvtStoredEntryCounts(QVTTableHandle* handle, const QVTIncoreIndex* index, uint32_t rowId);

// The stored row of a counting entry, retained, or null when it cannot be
// loaded. The caller holds the table mutex.
QVTRow* qvtLoadStoredEntry(QVTTableHandle* handle, uint32_t rowId);

// Whether the transaction's cancel flag is raised (nothing recorded).
bool qvtCancelRequested(const QVTTransaction* transaction);

// The walks of a key relation (code 0 to 5 on n key items, as
// QVTIndexCursor.h hands rows out): the items a walk positions on (the
// leading n - 1 for codes 0, 1 and 3, else n); whether the code leaves out
// rows with a NULL among the compared columns (codes 0 and 1).
uint32_t qvtRelationLeadingCount(uint32_t code, uint32_t count);
bool qvtRelationSkipsNulls(uint32_t code);
// Verdicts on the row or entry a walk stands on: 1 take it, 0 pass over it
// (a NULL the code leaves out, the rows equal to the key before code 5's,
// the rest of the leading key for code 3), -1 the walk ends.
int32_t qvtIncoreRelationVerdict(QVTRow* row, uint32_t code, uint32_t count, const uint32_t* columns,
                                 const QVTKeyItem* keys);
// The stored entry's verdict; its row id is stored in rowId when taken.
// The caller holds the table mutex.
int32_t qvtStoredRelationVerdict(QVIndexCursor* cursor, uint32_t code, uint32_t count, const QVIndexKeyItem* items,
                                 uint32_t* rowId);

// Whether one of the first count items is NULL.
bool qvtKeyHasNull(uint32_t count, const QVTKeyItem* keys);
