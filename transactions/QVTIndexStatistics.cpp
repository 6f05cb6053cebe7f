#include "QVTIndexStatistics.h"

#include <vector>

#include "QVIndexAccess.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

uint32_t liveRows(QVTTableHandle* handle) {
  const int32_t rows = qvtRowCount(handle);
  return rows > 0 ? uint32_t(rows) : 0;
}

// A stored cursor on one index, opened and closed under the table mutex,
// which it holds through the handle's nesting count for its whole life.
class EstimateCursor {
 public:
  EstimateCursor(QVTTableHandle* handle, int32_t indexId, uint32_t n, const QVTKeyItem* keys)
      : handle_(handle), items_(n) {
    for (uint32_t i = 0; i < n; ++i) items_[i] = {static_cast<const uint8_t*>(keys[i].value), keys[i].length};
    qvtLockHandle(handle_);
    // Nothing changes the index while the mutex is held: no lock record needed.
    cursor_ = qvptOpenIndexCursor(nullptr, handle_->physical, indexId, 0);
  }
  ~EstimateCursor() {
    if (cursor_) qvptCloseIndexCursor(cursor_, 0);
    qvtUnlockHandle(handle_);
  }
  EstimateCursor(const EstimateCursor&) = delete;
  EstimateCursor& operator=(const EstimateCursor&) = delete;

  bool open() const { return cursor_ != nullptr; }
  // E(n, mode): entries before the position the first n items give.
  uint32_t at(uint32_t n, uint32_t mode) {
    qvptPositionIndexCursor(cursor_, n, items_.data(), mode);
    return qvptIndexCursorEstimate(cursor_, 0);
  }
  void setItem(uint32_t i, const QVTKeyItem& key) {
    items_[i] = {static_cast<const uint8_t*>(key.value), key.length};
  }

 private:
  QVTTableHandle* handle_;
  std::vector<QVIndexKeyItem> items_;
  QVIndexCursor* cursor_ = nullptr;
};

uint32_t span(uint32_t lower, uint32_t upper) { return upper > lower ? upper - lower : 1; }

}  // namespace

uint32_t qvtRowsPerKey(QVTTableHandle* handle, int32_t indexId, uint32_t n) {
  if (!handle->physical) return liveRows(handle);
  return qvptRowsPerKey(handle->physical, indexId, n);
}

uint32_t qvtEstimateRangeRows(QVTTableHandle* handle, int32_t indexId, uint32_t lowerCode, int32_t upperInclusive,
                              uint32_t n, const QVTKeyItem* keys, const QVTKeyItem* upper) {
  if (!handle->physical || n == 0) return liveRows(handle);
  const uint32_t all = liveRows(handle);
  EstimateCursor cursor(handle, indexId, n, keys);
  if (!cursor.open()) return all;
  const uint32_t lower = cursor.at(n, lowerCode == QVTGreaterOrEqual ? 0 : 1);
  cursor.setItem(n - 1, *upper);
  return span(lower, cursor.at(n, upperInclusive ? 1 : 0));
}

uint32_t qvtEstimateRows(QVTTableHandle* handle, int32_t indexId, uint32_t code, uint32_t k, const QVTKeyItem* keys) {
  const uint32_t all = liveRows(handle);
  if (!handle->physical || k == 0 || code > QVTBeginsWith) return all;
  EstimateCursor cursor(handle, indexId, k, keys);
  if (!cursor.open()) return all;
  switch (code) {
    case QVTLess:
    case QVTLessOrEqual: {
      const uint32_t lower = k == 1 ? 0 : cursor.at(k - 1, 0);
      return span(lower, cursor.at(k, code == QVTLess ? 0 : 1));
    }
    case QVTEqual: {
      const uint32_t lower = cursor.at(k, 0);
      return span(lower, cursor.at(k, 1));
    }
    case QVTGreaterOrEqual:
    case QVTGreater: {
      const uint32_t lower = cursor.at(k, code == QVTGreater ? 1 : 0);
      return span(lower, k == 1 ? all : cursor.at(k - 1, 1));
    }
    case QVTBeginsWith: {
      const uint32_t lower = cursor.at(k, 2);
      return span(lower, cursor.at(k, 3));
    }
    default: break;
  }
  // Not equal: the rows of the leading key less those equal to the whole key.
  int64_t base = all;
  if (k > 1) {
    const int64_t first = cursor.at(k - 1, 0);
    base = int64_t(cursor.at(k - 1, 1)) - first;
    if (base <= 0) base = 1;
  }
  const int64_t first = cursor.at(k, 0), past = cursor.at(k, 1);
  const int64_t rows = first < past ? base - (past - first) : base - 1;
  // The count of the leading key and that of the stored index may disagree
  // (the transaction deleted rows, or an estimate is coarse): never below 0.
  return rows > 0 ? uint32_t(rows) : 0;
}
