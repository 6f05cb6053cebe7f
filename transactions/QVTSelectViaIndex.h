// Row selection through indexes: the rows of a table handle whose key
// stands in a relation to a given key, found through one index id on two
// sides, the handle's in-core index (the transaction's new rows and rows
// with changed keys, QVTIncoreIndex.h) and, for a stored table, the stored
// index of the physical table (which entries count: QVTIndexWalk.h).
// The cursor that hands the same rows out one at a time is QVTIndexCursor.h.
//
// Keys: n key items in the index's key column order (n may be less than the
// index's key count); a null value is NULL. Relation codes 0 to 5 hold
// between the row's key (left) and the items: the first n - 1 columns
// equal, the code on the n-th.
//
// Ownership. A set returned without a given one is new (one reference):
// built by the walk (the in-core index's cache keeps a reference too) or
// copied from the cached one, so no two callers step one set; a given set
// is returned as it is. Rows returned singly (fetch, MIN, MAX) are not
// released by the caller: a stored row keeps the reference its loading
// took, an in-core row gets none; the transaction drops them at its end.
//
// Cancellation: the set-building walks test the transaction's cancel flag
// after every row; when it is raised they record 477 (the transaction is
// doomed), release the set they were filling, a given one too, and return
// null.
//
// NULLs: codes 0 and 1 leave out every row with a NULL among its compared
// key columns, on both sides, so an item NULL in a leading column selects
// nothing; code 3 keeps them. MIN and MAX pass over rows whose first key
// column is NULL.
//
// Threads: the transaction's thread. Stored cursors move under the table
// mutex through the handle's nesting count; walks yield it after every
// entry.
//
// Fatal: an index id with no in-core index on the handle ("Select via
// unknown index", "Range via unknown index", "Prefix via unknown index",
// "qvtSelectMINViaIndex via unknown index" for MIN and MAX); a code outside
// 0 to 5 ("Undefine relational operator"); n of 0, refused on entry
// whether or not a row would meet a test ("Zero count in qvtPrefixRow" for
// ranges, "Zero count in qvtCompareRow" for the others).
#pragma once

#include <cstdint>

#include "QVIndexSet.h"
#include "QVTRow.h"

struct QVTRowSet;
struct QVTTableHandle;

// The prefix matcher of a LIKE: matcher(collation, value start, value end,
// pattern start, pattern end, 0) answers 0 (accept), 1 (reject, go on) or
// anything else (stop).
typedef QVIndexTestFunction QVTPrefixMatcher;

QVTRowSet* qvtSelectViaIndex(QVTTableHandle* handle, uint32_t code, uint32_t indexId, uint32_t count,
                             const QVTKeyItem* keys, QVTRowSet* set);
// 1 when a live row with a key equal to the items exists, else 0.
int32_t qvtExistsViaIndex(QVTTableHandle* handle, uint32_t indexId, uint32_t count, const QVTKeyItem* keys);
// The first live row with an equal key (the in-core side first), or null.
QVTRow* qvtFetchViaIndex(QVTTableHandle* handle, uint32_t indexId, uint32_t count, const QVTKeyItem* keys);
// Rows whose first n - 1 key columns equal the items and whose n-th lies
// above item n (lower code 4: at or above; 5: strictly) and below the upper
// bound (at or below when upperInclusive is 1). Never cached.
QVTRowSet* qvtSelectRangeViaIndex(QVTTableHandle* handle, uint32_t indexId, uint32_t lowerCode,
                                  int32_t upperInclusive, uint32_t count, const QVTKeyItem* keys,
                                  const QVTKeyItem* upper, QVTRowSet* set);
// Always a new set: rows whose first n - 1 key columns equal the items and
// whose n-th the matcher accepts; item n, the pattern's fixed leading part,
// positions both sides.
QVTRowSet* qvtSelectPrefixViaIndex(QVTTableHandle* handle, uint32_t indexId, uint32_t count,
                                   const QVTKeyItem* keys, QVTPrefixMatcher matcher, void* patternStart,
                                   void* patternEnd);
// The row with the smallest (largest) key whose first key column is not
// NULL, or null.
QVTRow* qvtSelectMINViaIndex(QVTTableHandle* handle, uint32_t indexId);
QVTRow* qvtSelectMAXViaIndex(QVTTableHandle* handle, uint32_t indexId);

// Row tests of the walks over an in-core index (columns: the index's key
// columns). qvtPrefixRow: -1 stop, 1 take, 0 pass over, for a range;
// qvtMatchPrefixRow: 2 when a leading column differs, else the matcher's
// answer on the n-th column.
int32_t qvtPrefixRow(QVTRow* row, uint32_t lowerCode, int32_t upperInclusive, uint32_t count,
                     const uint32_t* columns, const QVTKeyItem* keys, const QVTKeyItem* upper);
int32_t qvtMatchPrefixRow(QVTRow* row, uint32_t count, const uint32_t* columns, const QVTKeyItem* keys,
                          QVTPrefixMatcher matcher, void* patternStart, void* patternEnd);
