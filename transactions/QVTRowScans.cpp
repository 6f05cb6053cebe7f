#include "QVTRowScans.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <vector>

#include "KSByteOrder.h"
#include "KSUtilities.h"
#include "QVRowCache.h"
#include "QVTRowLayout.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

bool cancelled(QVTTransaction* transaction) {
  if (!transaction->cancel || !*transaction->cancel) return false;
  qvtSetError(transaction, QVTErrorCancelled);
  return true;
}

// Row ids below which the table's rows lie: the physical table's row index
// limit, or the next in-core row id.
uint32_t rowIndexLimit(QVTTableHandle* handle) {
  if (!handle->physical) return handle->nextIncoreRowId;
  qvtLockHandle(handle);
  const uint32_t limit = qvptRowIndexLimit(handle->physical);
  qvtUnlockHandle(handle);
  return limit;
}

// The forward scan's bound: the limit, raised past the rows this
// transaction inserted (new rows not yet written lie above it).
uint32_t scanBound(QVTTableHandle* handle) {
  const uint32_t limit = rowIndexLimit(handle);
  if (handle->highestRowId != QVTNoRow && handle->highestRowId >= limit) return handle->highestRowId + 1;
  return limit;
}

std::atomic<uint64_t> lastSeed{0};

}  // namespace

QVTRow* qvtLastRow(QVTScan* scan, QVTTableHandle* handle) {
  qvtClearErrorCode(handle->transaction);
  scan->handle = handle;
  scan->nextRowId = 0;
  if (handle->liveRows == 0) return nullptr;
  scan->nextRowId = scanBound(handle);
  return qvtPreviousRow(scan);
}

QVTRow* qvtPreviousRow(QVTScan* scan) {
  QVTTableHandle* handle = scan->handle;
  while (scan->nextRowId > 0) {
    const uint32_t id = --scan->nextRowId;
    if (QVTRow* row = qvtRowWithId(handle, id, 1)) return row;
    if (!qvtTransactionOk(handle->transaction)) return nullptr;
  }
  return nullptr;
}

uint64_t qvtSampleSeed() {
  // Clock ticks alone repeat within a tick and across processes started
  // together; the atomic keeps every seed of this process distinct.
  const uint64_t drawn = uint64_t(clock()) + uint64_t(ksWallTime());
  uint64_t last = lastSeed.load(std::memory_order_relaxed);
  uint64_t seed;
  do {
    seed = drawn > last ? drawn : last + 1;
  } while (!lastSeed.compare_exchange_weak(last, seed, std::memory_order_relaxed));
  return seed;
}

QVTRowSet* qvtSampleRows(QVTTableHandle* handle, uint32_t rowsPerBlock, double percentage) {
  QVTTransaction* transaction = handle->transaction;
  QVTRowSet* set = qvtrsNew(handle);
  const int32_t live = qvtRowCount(handle);
  const double share = std::ceil(double(live > 0 ? live : 0) * percentage / 100.0);
  // Also refuses NaN; no more rows can be found than the table holds.
  if (!(share >= 1)) return set;
  uint64_t wanted = share < double(UINT32_MAX) ? uint64_t(share) : UINT32_MAX;

  uint64_t perBlock = rowsPerBlock;
  uint64_t blocks;
  if (perBlock == 0) {
    const uint64_t size = handle->layout->physicalRowSize ? handle->layout->physicalRowSize : 1;
    perBlock = size <= 512 ? (size + 511) / size : 1;
  }
  blocks = (wanted + perBlock - 1) / perBlock;

  const uint64_t limit = rowIndexLimit(handle);
  const uint64_t blockLimit = (limit + perBlock - 1) / perBlock;
  if (blockLimit == 0) return set;
  if (blocks > blockLimit) blocks = blockLimit;
  uint64_t modulus = 2;
  while (modulus < blockLimit) modulus *= 2;

  // x -> 13x + 13 mod 2^k has full period (13 is 1 mod 4 and odd), so the
  // picking reaches every block number below the limit and ends.
  std::vector<bool> picked(blockLimit);
  uint64_t seed = qvtSampleSeed() % modulus;
  for (uint64_t count = 0; count < blocks; seed = (seed * 13 + 13) % modulus) {
    const uint64_t block = seed % blockLimit;
    if (!picked[block]) {
      picked[block] = true;
      ++count;
    }
  }

  const uint64_t bound = scanBound(handle);
  for (uint64_t block = 0; block < blockLimit && wanted > 0; ++block) {
    if (!picked[block]) continue;
    const uint64_t end = std::min(block * perBlock + perBlock, bound);
    for (uint64_t id = block * perBlock; id < end && wanted > 0; ++id) {
      if (QVTRow* row = qvtRowWithId(handle, uint32_t(id), 1)) {
        qvtrsAddRow(set, row);
        qvtReleaseRow(row);
        --wanted;
      }
      if (cancelled(transaction)) {
        qvtrsRelease(set);
        return nullptr;
      }
      // A doomed transaction loads no more rows.
      if (!qvtTransactionOk(transaction)) return set;
    }
  }
  return set;
}

int32_t qvtDeleteRowsWithValue(QVTTableHandle* handle, uint32_t column, int32_t value) {
  QVTTransaction* transaction = handle->transaction;
  QVTScan scan;
  for (QVTRow* row = qvtFirstRow(&scan, handle); row; row = qvtNextRow(&scan)) {
    uint32_t length = 0;
    const uint8_t* bytes = qvtGetColumnValue(row, column, &length);
    // The row image is big-endian on every host.
    const bool match = bytes && length >= 4 && load_be32(bytes) == uint32_t(value);
    const bool deleted = !match || qvtMarkRowDeleted(row);
    qvtReleaseRow(row);
    if (!deleted) return 0;
    if (cancelled(transaction)) return 0;
  }
  // The scan also ends when a row could not be read (the transaction doomed):
  // then not every matching row was deleted.
  return qvtTransactionOk(transaction) ? 1 : 0;
}
