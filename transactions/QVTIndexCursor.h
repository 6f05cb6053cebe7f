// A cursor that hands out, one at a time and in key order, the rows of a
// table handle whose key stands in a relation (codes 0 to 5) to a key: the
// rows qvtSelectViaIndex would select, merged from the in-core index and
// the stored index (which entries count: QVTIndexWalk.h).
//
// Merge. Each side keeps one candidate, the next row it would hand out.
// Next refills the side whose candidate went out last, then hands out the
// smaller candidate: compared on the first n key columns through the
// database's key-compare function, then by row id. A row held on both
// sides (a stored row the transaction re-entered in its in-core index
// after changing other columns) goes out once and both sides move on.
//
// Ownership. The cursor (one allocation) belongs to its caller until
// qvtIndexCursorClose and must be closed before the transaction ends; the
// caller's key items must stay valid while it lives. Rows handed out are
// not released by the caller: a stored row keeps the reference loading it
// took, an in-core row gets none. A stored candidate never handed out is
// released at close.
//
// The in-core side resumes after its last row by key and row id, so other
// uses of the in-core index between two calls (selections, rows entering
// or leaving) do not move it. Rows must not be released into the table's
// files (written through) while they are candidates.
//
// Locking: the stored cursor moves under the table mutex through the
// handle's nesting count; the mutex is given back before a row is
// examined and between calls.
//
// Cancellation: a raised cancel flag ends the walk; Next then records 477
// (the transaction is doomed) and answers null.
//
// Fatal: "qvtIndexCursor: Unknown index id", "Undefine relational
// operator", "Zero count in qvtCompareRow" (n of 0).
#pragma once

#include <cstdint>

#include "QVIndexAccess.h"
#include "QVTRow.h"

struct QVTIncoreIndex;
struct QVTTableHandle;

struct QVTIndexCursor {
  QVTTableHandle* handle;
  uint32_t code;
  QVTIncoreIndex* index;
  const uint32_t* keyColumns;  // the in-core index's
  uint32_t count;              // n key items
  const int32_t* cancel;       // the transaction's
  const QVTKeyItem* keys;      // the caller's
  uint32_t incoreReturned;     // the in-core candidate went out last
  uint32_t storedReturned;
  QVIndexCursor* stored;  // null: no stored side, or it has ended
  QVTRow* incoreCandidate;
  QVTRow* storedCandidate;
  QVIndexKeyItem* items;  // the key as the stored index takes it, trailing this record
};

QVTIndexCursor* qvtIndexCursor(QVTTableHandle* handle, uint32_t code, uint32_t indexId, uint32_t count,
                               const QVTKeyItem* keys);
QVTRow* qvtIndexCursorNext(QVTIndexCursor* cursor);
void qvtIndexCursorClose(QVTIndexCursor* cursor);
