// Index statistics as one table handle answers them: rows per key of an
// index and estimates of the rows a key relation or a key range selects.
// The planner uses them to choose an index; none reads a row.
//
// Every answer comes from the physical table's stored index (its distinct
// counts, or the position of an index cursor), so it counts the committed
// rows and ignores the transaction's own new and changed rows. An in-core
// temporary table has no stored index: its answer is the handle's live row
// count. So is the answer for an index id the physical table does not have.
//
// Estimates. E(n, m) is the cursor's estimate of the entries before its
// position after positioning by the first n key items with mode m (0: first
// entry not below, 1: last entry equal or first above, 2 and 3: the same as
// a prefix of the n-th value). An estimate is an upper position minus a
// lower one, 1 when the two meet or cross. Code 6 (begins with) positions
// with modes 2 and 3, which only the expanded index kind takes as a prefix;
// the paged kind reads them as modes 0 and 1, so there a prefix estimate is
// that of the rows equal to the prefix itself.
//
// The planner calls qvtEstimateRows qvtEstimateViaIndex.
//
// Locking. Each call takes the physical table's mutex through the handle's
// nesting count, so it may be called with or without the handle holding it,
// except qvtRowsPerKey, which must be called without (the table layer takes
// the mutex itself). Transaction thread only.
#pragma once

#include <cstdint>

#include "QVTRow.h"

struct QVTTableHandle;

// Rows of the table over the distinct values of the index's first n key
// columns (0: all of them), rounded up.
uint32_t qvtRowsPerKey(QVTTableHandle* handle, int32_t indexId, uint32_t n);

// Rows whose first n - 1 key columns equal the first n - 1 keys and whose
// n-th column lies above keys[n - 1] (lower code 4: at or above) and below
// upper (at or below when upperInclusive is set): the rows
// qvtSelectRangeViaIndex would select. The live row count when n is 0.
uint32_t qvtEstimateRangeRows(QVTTableHandle* handle, int32_t indexId, uint32_t lowerCode, int32_t upperInclusive,
                              uint32_t n, const QVTKeyItem* keys, const QVTKeyItem* upper);

// Rows whose first k key columns stand in the relation code (0 to 6) to the
// k keys. Any other code, and k of 0, give the live row count.
uint32_t qvtEstimateRows(QVTTableHandle* handle, int32_t indexId, uint32_t code, uint32_t k, const QVTKeyItem* keys);
