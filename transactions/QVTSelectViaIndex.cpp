// Row selection through indexes (see the header). Every operation visits
// the in-core side first and then, with a physical table, the stored side;
// a row found on both is held once by a set (sets hold each row once).
#include "QVTSelectViaIndex.h"

#include <algorithm>
#include <vector>

#include "KSDiagnostics.h"
#include "QVRowCache.h"
#include "QVTDatabase.h"
#include "QVTIncoreIndex.h"
#include "QVTIndexWalk.h"
#include "QVTRowLayout.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

QVTIncoreIndex* indexOrFatal(QVTTableHandle* handle, uint32_t indexId, const char* message) {
  QVTIncoreIndex* index = qvtiFindIndex(handle, indexId);
  if (!index) ksBugCheck("%s", message);
  return index;
}

void checkCode(uint32_t code) {
  if (code > QVTGreater) ksBugCheck("Undefine relational operator");
}

// Every row test needs a key item: a caller's count of 0 is caught before
// the walks, whether or not a row would have met the test.
void checkCount(uint32_t count, const char* message) {
  if (count == 0) ksBugCheck("%s", message);
}
constexpr const char* kZeroCompare = "Zero count in qvtCompareRow";

bool leadingOnly(uint32_t code) { return qvtRelationLeadingCount(code, 1) == 0; }
bool skipsNulls(uint32_t code) { return qvtRelationSkipsNulls(code); }

// The row's value of the column against a key item, row value first.
int32_t compareColumn(QVTRow* row, uint32_t column, const QVTKeyItem& item) {
  const QVTLayoutColumn& c = row->handle->layout->columns[column];
  uint32_t length = 0;
  const uint8_t* value = qvtPeekColumnValue(row, column, &length);
  return row->handle->transaction->database->compare(c.type, c.collation, value, length, item.value, item.length);
}

// Two rows' values of one column (a against b).
int32_t compareRows(QVTRow* a, QVTRow* b, uint32_t column) {
  const QVTLayoutColumn& c = a->handle->layout->columns[column];
  uint32_t la = 0, lb = 0;
  const uint8_t* va = qvtPeekColumnValue(a, column, &la);
  const uint8_t* vb = qvtPeekColumnValue(b, column, &lb);
  return a->handle->transaction->database->compare(c.type, c.collation, va, la, vb, lb);
}

// One selection in progress: the handle, the in-core index, the key and
// the set being filled.
struct Selection {
  QVTTableHandle* handle;
  QVTIncoreIndex* index;
  uint32_t count;
  const QVTKeyItem* keys;
  QVTRowSet* set;

  bool cancelled() const { return qvtCancelRequested(handle->transaction); }
  const uint32_t* columns() const { return qvtiKeyColumns(index, nullptr); }
  bool holds(QVTRow* row, uint32_t code, int* sawNull) const {
    return qvtCompareRow(row, code, count, columns(), keys, sawNull);
  }
  // Whether the row's first n - 1 key columns still equal the items.
  bool leadingEqual(QVTRow* row) const {
    return count < 2 || qvtCompareRow(row, QVTEqual, count - 1, columns(), keys, nullptr);
  }
  // A counting stored entry's row is loaded now and joins the set when the
  // walk ends (joinTaken), holding the loader's reference until then.
  void takeEntry(uint32_t rowId) const {
    // The cache's chain is fetched while the transaction's own rows are searched.
    qvptPrefetchRow(handle->physical, rowId);
    if (!qvtStoredEntryCounts(handle, index, rowId)) return;
    if (QVTRow* row = qvtLoadStoredEntry(handle, rowId)) taken.push_back({rowId, row});
  }
  // Entries come in key order; the set is ordered by row id and takes rows
  // in ascending order without searching (qvtrsAddRowWithId), so they are sorted
  // here on the id kept beside each row instead of inside the set's tree.
  void joinTaken() const {
    std::sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) { return a.rowId < b.rowId; });
    // Rows lie scattered in memory: the ones a few steps ahead are fetched
    // while this one is added.
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < taken.size(); i++) {
      if (i + kAhead < taken.size()) __builtin_prefetch(taken[i + kAhead].row, 1);
      qvtrsAddRowWithId(set, taken[i].row, taken[i].rowId);
      qvtReleaseRow(taken[i].row);
    }
    taken.clear();
  }

  struct Taken {
    uint32_t rowId;
    QVTRow* row;
  };
  mutable std::vector<Taken> taken{};
};

enum class Verdict { Take, Skip, Stop };

// The stored side's common frame: open, position (false: nothing to walk),
// then test each entry until the verdict stops the walk, the index ends or
// the cancel flag rises, under one hold of the table mutex yielded every
// few entries; the rows taken join the set after it.
template <typename Position, typename Test>
void walkStored(const Selection& s, Position position, Test test) {
  {
    QVTStoredWalk walk(s.handle, s.index->indexId);
    QVIndexCursor* cursor = walk.cursor();
    if (!cursor || !position(cursor)) return;
    for (uint32_t at = qvptIndexCursorCurrent(cursor, 0); at != kQVIndexNoRow; at = qvptIndexCursorNext(cursor)) {
      uint32_t rowId = at;
      const Verdict verdict = test(cursor, &rowId);
      if (verdict == Verdict::Stop) break;
      if (verdict == Verdict::Take) s.takeEntry(rowId);
      if (s.cancelled()) break;
      walk.mutex().step();
    }
  }
  s.joinTaken();
}

void selectIncore(const Selection& s, uint32_t code) {
  const uint32_t n = s.count;
  qvtiSeekKey(s.index, leadingOnly(code) ? n - 1 : n, s.keys);
  QVTRow* row = qvtiCurrentRow(s.index);
  // Greater: the rows equal to the key come first and are passed over.
  if (code == QVTGreater)
    while (row && !s.cancelled() && s.holds(row, QVTEqual, nullptr)) row = qvtiNextRow(s.index);
  for (; row && !s.cancelled(); row = qvtiNextRow(s.index)) {
    int sawNull = 0;
    if (!s.holds(row, code, &sawNull)) {
      // Only not-equal goes on past a failing row, within the leading key.
      if (code == QVTNotEqual && s.leadingEqual(row)) continue;
      break;
    }
    if (skipsNulls(code) && sawNull) continue;
    qvtrsAddRow(s.set, row);
  }
}

void selectStored(const Selection& s, uint32_t code) {
  const uint32_t n = s.count;
  const QVTIndexKey key(n, s.keys);
  const QVIndexKeyItem* items = key.items();
  bool passingEqual = code == QVTGreater;
  walkStored(
      s,
      [&](QVIndexCursor* c) {
        if (!leadingOnly(code)) {
          qvptPositionIndexCursor(c, n, items, 0);
          return true;
        }
        // A NULL leading item: every entry it would meet holds a NULL in a
        // compared column, which codes 0 and 1 leave out, as the in-core side does.
        if (skipsNulls(code) && qvtKeyHasNull(n - 1, s.keys)) return false;
        qvptPositionIndexCursor(c, n - 1, items, 0);
        return true;
      },
      [&](QVIndexCursor* c, uint32_t* rowId) {
        if (passingEqual) {
          if (qvptIndexCursorCompare(c, QVTEqual, n, items, nullptr) != kQVIndexNoRow) return Verdict::Skip;
          passingEqual = false;
        }
        if (code == QVTNotEqual && n >= 2 && qvptIndexCursorCompare(c, QVTEqual, n - 1, items, nullptr) == kQVIndexNoRow)
          return Verdict::Stop;
        int32_t isNull = 0;
        *rowId = qvptIndexCursorCompare(c, int32_t(code), n, items, &isNull);
        if (*rowId == kQVIndexNoRow) return code == QVTNotEqual ? Verdict::Skip : Verdict::Stop;
        return skipsNulls(code) && isNull ? Verdict::Skip : Verdict::Take;
      });
}

// Step 5 of every set-building operation: a raised cancel flag dooms the
// transaction and gives the set back, a caller's set too.
QVTRowSet* finish(const Selection& s) {
  if (!s.cancelled()) return s.set;
  qvtSetError(s.handle->transaction, QVTErrorCancelled);
  qvtrsRelease(s.set);
  return nullptr;
}

// The transaction's own rows with an equal key come first, then a counting
// stored entry.
template <typename OnStored>
void visitEqualStored(QVTTableHandle* handle, QVTIncoreIndex* index, uint32_t count, const QVTKeyItem* keys,
                      OnStored onStored) {
  const QVTIndexKey key(count, keys);
  QVTStoredWalk walk(handle, index->indexId);
  QVIndexCursor* cursor = walk.cursor();
  if (!cursor) return;
  qvptPositionIndexCursor(cursor, count, key.items(), 0);
  for (uint32_t at = qvptIndexCursorCurrent(cursor, 0); at != kQVIndexNoRow; at = qvptIndexCursorNext(cursor)) {
    const uint32_t rowId = qvptIndexCursorCompare(cursor, QVTEqual, count, key.items(), nullptr);
    if (rowId == kQVIndexNoRow) break;
    if (qvtStoredEntryCounts(handle, index, rowId) && onStored(rowId)) break;
    if (qvtCancelRequested(handle->transaction)) break;
    walk.mutex().step();
  }
}

QVTRow* incoreEqual(QVTIncoreIndex* index, uint32_t count, const QVTKeyItem* keys) {
  qvtiSeekKey(index, count, keys);
  QVTRow* row = qvtiCurrentRow(index);
  const uint32_t* columns = qvtiKeyColumns(index, nullptr);
  return row && qvtCompareRow(row, QVTEqual, count, columns, keys, nullptr) ? row : nullptr;
}

const QVTKeyItem kNullItem{nullptr, 0};

// The first stored entry past those with a NULL first key column whose row
// counts and loads, retained; or the last such entry when last is set.
QVTRow* storedExtreme(QVTTableHandle* handle, QVTIncoreIndex* index, QVIndexCursor* cursor, QVTHandleMutex& mutex,
                      bool last) {
  const QVIndexKeyItem nullItem{nullptr, 0};
  qvptPositionIndexCursor(cursor, 1, &nullItem, 1);
  uint32_t at = qvptIndexCursorCompare(cursor, QVTEqual, 1, &nullItem, nullptr) != kQVIndexNoRow
                    ? qvptIndexCursorNext(cursor)
                    : qvptIndexCursorCurrent(cursor, 0);
  uint32_t found = kQVIndexNoRow;
  for (; at != kQVIndexNoRow; at = qvptIndexCursorNext(cursor)) {
    if (qvtStoredEntryCounts(handle, index, at)) {
      if (!last) {
        if (QVTRow* row = qvtLoadStoredEntry(handle, at)) return row;
      } else {
        found = at;
      }
    }
    if (qvtCancelRequested(handle->transaction)) return nullptr;
    mutex.step();
  }
  return found == kQVIndexNoRow ? nullptr : qvtLoadStoredEntry(handle, found);
}

bool firstKeyNull(QVTRow* row, const QVTIncoreIndex* index) {
  uint32_t length = 0;
  return !qvtPeekColumnValue(row, qvtiKeyColumns(index, nullptr)[0], &length);
}

// Of an in-core and a stored candidate, the in-core one when it wins the
// comparison of their first key columns; the loser's loading is given back.
QVTRow* chooseExtreme(QVTRow* incore, QVTRow* stored, const QVTIncoreIndex* index, int32_t incoreWins) {
  if (!stored) return incore;
  if (!incore || incore == stored) return stored;
  const int32_t c = compareRows(incore, stored, qvtiKeyColumns(index, nullptr)[0]);
  if (incoreWins < 0 ? c < 0 : c > 0) {
    qvtReleaseRow(stored);
    return incore;
  }
  return stored;
}

}  // namespace

QVTRowSet* qvtSelectViaIndex(QVTTableHandle* handle, uint32_t code, uint32_t indexId, uint32_t count,
                             const QVTKeyItem* keys, QVTRowSet* set) {
  qvtClearErrorCode(handle->transaction);
  QVTIncoreIndex* index = indexOrFatal(handle, indexId, "Select via unknown index");
  checkCode(code);
  checkCount(count, kZeroCompare);
  const bool fresh = !set;
  if (fresh) {
    // A set's cursor is its own: two holders stepping one set (a self-join
    // beside a subquery of the same key) would move each other's rows, so
    // a hit hands out a copy of the cached rows, not the cached set.
    if (QVTRowSet* cached = qvtiSelectCacheFind(index, code, count, keys)) {
      QVTRowSet* copy = qvtrsCopy(cached);
      qvtrsRelease(cached);
      return copy;
    }
    set = qvtrsNew(handle);
  }
  const Selection s{handle, index, count, keys, set};
  selectIncore(s, code);
  if (!s.cancelled()) selectStored(s, code);
  if (!finish(s)) return nullptr;
  if (fresh) qvtiSelectCacheStore(index, code, count, keys, set);
  return set;
}

int32_t qvtExistsViaIndex(QVTTableHandle* handle, uint32_t indexId, uint32_t count, const QVTKeyItem* keys) {
  qvtClearErrorCode(handle->transaction);
  QVTIncoreIndex* index = indexOrFatal(handle, indexId, "Select via unknown index");
  checkCount(count, kZeroCompare);
  if (incoreEqual(index, count, keys)) return 1;
  int32_t found = 0;
  visitEqualStored(handle, index, count, keys, [&](uint32_t) {
    found = 1;
    return true;
  });
  return found;
}

QVTRow* qvtFetchViaIndex(QVTTableHandle* handle, uint32_t indexId, uint32_t count, const QVTKeyItem* keys) {
  qvtClearErrorCode(handle->transaction);
  QVTIncoreIndex* index = indexOrFatal(handle, indexId, "Select via unknown index");
  checkCount(count, kZeroCompare);
  if (QVTRow* row = incoreEqual(index, count, keys)) return row;
  QVTRow* found = nullptr;
  visitEqualStored(handle, index, count, keys,
                   [&](uint32_t rowId) { return (found = qvtLoadStoredEntry(handle, rowId)) != nullptr; });
  return found;
}

int32_t qvtPrefixRow(QVTRow* row, uint32_t lowerCode, int32_t upperInclusive, uint32_t count,
                     const uint32_t* columns, const QVTKeyItem* keys, const QVTKeyItem* upper) {
  if (count == 0) ksBugCheck("Zero count in qvtPrefixRow");
  for (uint32_t i = 0; i + 1 < count; i++)
    if (compareColumn(row, columns[i], keys[i]) != 0) return -1;
  const uint32_t column = columns[count - 1];
  const int32_t low = compareColumn(row, column, keys[count - 1]);
  if (low < 0 || (low == 0 && lowerCode != QVTGreaterOrEqual)) return 0;
  // A row equal to an inclusive lower bound must lie below the upper one
  // too, as on the stored side: BETWEEN 5 AND 3 selects nothing.
  const int32_t high = compareColumn(row, column, *upper);
  if (high < 0) return 1;
  if (high == 0) return upperInclusive == 1 ? 1 : -1;
  return -1;  // past the upper bound: nothing further in key order qualifies
}

QVTRowSet* qvtSelectRangeViaIndex(QVTTableHandle* handle, uint32_t indexId, uint32_t lowerCode,
                                  int32_t upperInclusive, uint32_t count, const QVTKeyItem* keys,
                                  const QVTKeyItem* upper, QVTRowSet* set) {
  qvtClearErrorCode(handle->transaction);
  QVTIncoreIndex* index = indexOrFatal(handle, indexId, "Range via unknown index");
  checkCount(count, "Zero count in qvtPrefixRow");
  const int32_t inclusive = upperInclusive ? 1 : 0;
  if (!set) set = qvtrsNew(handle);
  const Selection s{handle, index, count, keys, set};

  qvtiSeekKey(index, count, keys);
  for (QVTRow* row = qvtiCurrentRow(index); row && !s.cancelled(); row = qvtiNextRow(index)) {
    const int32_t verdict = qvtPrefixRow(row, lowerCode, inclusive, count, s.columns(), keys, upper);
    if (verdict < 0) break;
    if (verdict > 0) qvtrsAddRow(set, row);
  }

  if (!s.cancelled()) {
    const QVTIndexKey key(count, keys);
    QVIndexKeyItem bound;
    qvtConvertKey(1, upper, &bound);
    walkStored(
        s,
        [&](QVIndexCursor* c) {
          // Past the entries equal to an exclusive lower bound.
          if (lowerCode == QVTGreaterOrEqual) {
            qvptPositionIndexCursor(c, count, key.items(), 0);
          } else {
            qvptPositionIndexCursor(c, count, key.items(), 1);
            if (qvptIndexCursorCompare(c, QVTEqual, count, key.items(), nullptr) != kQVIndexNoRow)
              qvptIndexCursorNext(c);
          }
          return true;
        },
        [&](QVIndexCursor* c, uint32_t* rowId) {
          *rowId = qvptIndexCursorBelow(c, inclusive, count, key.items(), &bound);
          return *rowId == kQVIndexNoRow ? Verdict::Stop : Verdict::Take;
        });
  }
  return finish(s);
}

int32_t qvtMatchPrefixRow(QVTRow* row, uint32_t count, const uint32_t* columns, const QVTKeyItem* keys,
                          QVTPrefixMatcher matcher, void* patternStart, void* patternEnd) {
  if (count == 0) ksBugCheck("Zero count in qvtCompareRow");
  for (uint32_t i = 0; i + 1 < count; i++)
    if (compareColumn(row, columns[i], keys[i]) != 0) return 2;
  const uint32_t column = columns[count - 1];
  uint32_t length = 0;
  const uint8_t* value = qvtPeekColumnValue(row, column, &length);
  return matcher(row->handle->layout->columns[column].collation, value, value ? value + length : nullptr,
                 patternStart, patternEnd, 0);
}

QVTRowSet* qvtSelectPrefixViaIndex(QVTTableHandle* handle, uint32_t indexId, uint32_t count,
                                   const QVTKeyItem* keys, QVTPrefixMatcher matcher, void* patternStart,
                                   void* patternEnd) {
  qvtClearErrorCode(handle->transaction);
  QVTIncoreIndex* index = indexOrFatal(handle, indexId, "Prefix via unknown index");
  checkCount(count, kZeroCompare);
  const Selection s{handle, index, count, keys, qvtrsNew(handle)};

  qvtiSeekKey(index, count, keys);
  for (QVTRow* row = qvtiCurrentRow(index); row && !s.cancelled(); row = qvtiNextRow(index)) {
    const int32_t verdict = qvtMatchPrefixRow(row, count, s.columns(), keys, matcher, patternStart, patternEnd);
    if (verdict == 0) qvtrsAddRow(s.set, row);
    else if (verdict != 1) break;
  }

  if (!s.cancelled()) {
    const QVTIndexKey key(count, keys);
    walkStored(
        s,
        [&](QVIndexCursor* c) {
          qvptPositionIndexCursor(c, count, key.items(), 0);
          return true;
        },
        [&](QVIndexCursor* c, uint32_t* rowId) {
          *rowId = qvptIndexCursorPrefixMatches(c, count, key.items(), matcher, patternStart, patternEnd);
          if (*rowId == kQVIndexNoRow) return Verdict::Stop;
          return *rowId == kQVIndexSkipRow ? Verdict::Skip : Verdict::Take;
        });
  }
  return finish(s);
}

QVTRow* qvtSelectMINViaIndex(QVTTableHandle* handle, uint32_t indexId) {
  qvtClearErrorCode(handle->transaction);
  QVTIncoreIndex* index = indexOrFatal(handle, indexId, "qvtSelectMINViaIndex via unknown index");
  qvtiSeekPastKey(index, 1, &kNullItem);
  QVTRow* incore = qvtiCurrentRow(index);

  // The smallest stored entry may name a row the transaction deleted or
  // moved: the walk goes on to the first entry that counts.
  QVTRow* stored = nullptr;
  {
    QVTStoredWalk walk(handle, indexId);
    if (walk.cursor()) stored = storedExtreme(handle, index, walk.cursor(), walk.mutex(), false);
  }
  if (qvtCancelRequested(handle->transaction)) {
    if (stored) qvtReleaseRow(stored);
    qvtSetError(handle->transaction, QVTErrorCancelled);
    return nullptr;
  }
  return chooseExtreme(incore, stored, index, -1);
}

QVTRow* qvtSelectMAXViaIndex(QVTTableHandle* handle, uint32_t indexId) {
  qvtClearErrorCode(handle->transaction);
  QVTIncoreIndex* index = indexOrFatal(handle, indexId, "qvtSelectMINViaIndex via unknown index");
  QVTRow* incore = qvtiSeekLast(index) ? qvtiCurrentRow(index) : nullptr;
  if (incore && firstKeyNull(incore, index)) incore = nullptr;

  QVTRow* stored = nullptr;
  {
    QVTStoredWalk walk(handle, indexId);
    if (QVIndexCursor* cursor = walk.cursor()) {
      const uint32_t last = qvptIndexCursorLast(cursor);
      if (last != kQVIndexNoRow && qvtStoredEntryCounts(handle, index, last))
        stored = qvtLoadStoredEntry(handle, last);
      if (stored && firstKeyNull(stored, index)) {
        // NULLs sort first: every entry's first key column is NULL.
        qvtReleaseRow(stored);
        stored = nullptr;
      } else if (!stored && last != kQVIndexNoRow) {
        // The largest entry names a row the transaction deleted or moved,
        // and the cursor cannot step back: the last entry that counts.
        stored = storedExtreme(handle, index, cursor, walk.mutex(), true);
      }
    }
  }
  if (qvtCancelRequested(handle->transaction)) {
    if (stored) qvtReleaseRow(stored);
    qvtSetError(handle->transaction, QVTErrorCancelled);
    return nullptr;
  }
  return chooseExtreme(incore, stored, index, 1);
}
