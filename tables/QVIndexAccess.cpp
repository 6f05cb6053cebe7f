// The table side of index access: thin forwarding to the index set.
#include "QVIndexAccess.h"

#include "QVPhysicalTable.h"

namespace {

// Holds the table mutex for a scope when asked.
struct MaybeLocked {
  QVPhysicalTable* table;
  // Remembered from construction, so the destructor unlocks exactly when the constructor locked,
  // even if the caller's flag changes meanwhile.
  bool taken;
  MaybeLocked(QVPhysicalTable* t, bool take) : table(t), taken(take) {
    if (taken) qvptLock(table);
  }
  ~MaybeLocked() {
    if (taken) qvptUnlock(table);
  }
  // A copy would unlock the same mutex a second time when it went out of scope.
  MaybeLocked(const MaybeLocked&) = delete;
  MaybeLocked& operator=(const MaybeLocked&) = delete;
};

}  // namespace

QVIndexCursor* qvptOpenIndexCursor(void* lockRecord, QVPhysicalTable* table, int32_t id, int takeMutex) {
  QVIndexSetCursor* inner;
  {
    // The inner block ends the lock before the wrapper is allocated, so the mutex covers only the
    // set lookup and the set's own open. The early return inside the block unlocks too, through
    // the destructor.
    MaybeLocked lock(table, takeMutex != 0);
    if (!table->indexSet) return nullptr;
    inner = qvixOpenCursor(lockRecord, table->indexSet, id);
  }
  if (!inner) return nullptr;
  return new QVIndexCursor{table, inner};
}

void qvptCloseIndexCursor(QVIndexCursor* cursor, int takeMutex) {
  {
    // The cursor must not be null, since its table is read here to find the mutex. The set's
    // cursor is closed under that mutex; the wrapper is deleted after it is released.
    MaybeLocked lock(cursor->table, takeMutex != 0);
    qvixCloseCursor(cursor->cursor);
  }
  delete cursor;
}

bool qvptPositionIndexCursor(QVIndexCursor* c, uint32_t n, const QVIndexKeyItem* values, uint32_t mode) {
  return qvixPosition(c->cursor, n, values, mode);
}
uint32_t qvptIndexCursorNext(QVIndexCursor* c) { return qvixNextRow(c->cursor); }
uint32_t qvptIndexCursorCompare(QVIndexCursor* c, int32_t code, uint32_t n, const QVIndexKeyItem* values,
                                int32_t* nullFlag) {
  return qvixCompareCurrent(c->cursor, code, n, values, nullFlag);
}
uint32_t qvptIndexCursorBelow(QVIndexCursor* c, int32_t inclusive, uint32_t n, const QVIndexKeyItem* values,
                              const QVIndexKeyItem* bound) {
  return qvixCurrentIfBelow(c->cursor, inclusive, n, values, bound);
}
uint32_t qvptIndexCursorMatches(QVIndexCursor* c, QVIndexTestFunction test, void* word1, void* word2) {
  return qvixCurrentIfMatches(c->cursor, test, word1, word2);
}
uint32_t qvptIndexCursorPrefixMatches(QVIndexCursor* c, uint32_t n, const QVIndexKeyItem* values,
                                      QVIndexTestFunction test, void* word1, void* word2) {
  return qvixCurrentIfPrefixMatches(c->cursor, n, values, test, word1, word2);
}
uint32_t qvptIndexCursorLast(QVIndexCursor* c) { return qvixLast(c->cursor); }
uint32_t qvptIndexCursorCurrent(QVIndexCursor* c, uint32_t ignored) { return qvixCurrentRowIndex(c->cursor, ignored); }
uint32_t qvptIndexCursorEstimate(QVIndexCursor* c, uint32_t ignored) { return qvixEstimatePosition(c->cursor, ignored); }
QVPhysicalRow* qvptIndexCursorRow(QVIndexCursor* c) { return qvixFillRow(c->cursor); }
const uint8_t* qvptIndexCursorKeyValue(QVIndexCursor* c, uint32_t key, uint32_t* length) {
  return qvixCurrentKeyValue(c->cursor, key, length);
}

void qvptSetIndexCacheParameters(QVPhysicalTable* table, int32_t id, QVIndexCacheParameters* parameters) {
  MaybeLocked lock(table, true);
  if (!table->indexSet) return;
  if (QVIndexMember* m = qvixFindIndex(table->indexSet, id)) qvixSetCacheParameters(m, parameters);
}

uint32_t qvptRowsPerKey(QVPhysicalTable* table, int32_t id, uint32_t n) {
  MaybeLocked lock(table, true);
  // Read under the same lock as the distinct count below, so the two figures belong together.
  const uint32_t rows = table->rowCount;
  if (!table->indexSet) return rows;
  QVIndexMember* m = qvixFindIndex(table->indexSet, id);
  // Checked before the set is asked, so it never gets a prefix longer than the key; n of 0 passes.
  if (!m || n > qvixColumnCount(m)) return rows;
  const uint32_t distinct = qvixDistinctValues(m, n);
  // With 10 rows and 4 distinct values this gives (10 + 3) / 4 = 3. The sum is made in 64 bits
  // because rows + distinct - 1 can exceed 32 bits, and a distinct count of 0 gives the row count
  // instead of a division by zero.
  return distinct ? uint32_t((uint64_t(rows) + distinct - 1) / distinct) : rows;
}

QVIndexMember* qvptFirstIndex(QVPhysicalTable* table) { return qvixFirstIndex(table->indexSet); }

bool qvptCheckIndexes(QVPhysicalTable* table) {
  if (!table->indexSet) return true;
  // Held for the whole check, because qvptCreateIndex and qvptDropIndex change the set under this
  // mutex and the latter may release it.
  MaybeLocked lock(table, true);
  return qvixCheck(table->indexSet);
}
