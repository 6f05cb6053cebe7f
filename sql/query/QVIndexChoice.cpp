// Index choice: the keys of a header, its estimate, trimming and the best
// index (contract in QVIndexLists.h).
//
// Estimates come from the storage statistics (qvtEstimateRows,
// qvtEstimateRangeRows, qvtRowsPerKey), never from rows. Static operands are
// evaluated once, here, into the keys the selection uses; join operands are
// evaluated by each selection, for the partners' current rows, so a join
// header is estimated from its key statistics and the types of its
// operands alone.
//
// Mended where the trim would lose a condition or keep a useless candidate:
//   - a header dropped because another is a unique lookup is marked
//     skipped even when the loop had already passed it;
//   - components are classed used or unused once every header is settled,
//     so that a header dropped as redundant does not send back to row-by-row
//     evaluation a condition a kept header serves; the two comparisons of a
//     range count as served by it;
//   - an index the table handle does not hold, or holds over other columns,
//     is never a candidate (the table layer ends the process on an unknown
//     index id).
#include <cstring>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "QVArray.h"
#include "QVCheckJoins.h"
#include "QVEvalSupport.h"
#include "QVEvaluate.h"
#include "QVExecuteContext.h"
#include "QVIndexLists.h"
#include "QVTIndexStatistics.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTableInterface.h"

namespace qvqopt {

namespace {

const QVTLayoutColumn& layoutOf(const QVIndexList* list, const IndexColumn& c) {
  return list->tableInterface->table->layout->columns[c.columnNumber];
}

int32_t worse(int32_t a, int32_t b) {
  if (a == QVKeyNoRow || b == QVKeyNoRow) return QVKeyNoRow;
  return a == QVKeyUnusable || b == QVKeyUnusable ? QVKeyUnusable : QVKeyExact;
}

// The key part of a join link's column: the partner's value plus the
// link's constant.
int32_t offsetKey(const QVTLayoutColumn& column, IndexColumn& c) {
  if (c.value.isNull) return QVKeyNoRow;
  int64_t n = 0;
  if (qvevalIntegerOf(&c.value, &n) != 0 || !qvevalIsInteger(qvexecTypeCode(&c.value))) return QVKeyUnusable;
  if (__builtin_add_overflow(n, c.offset, &n)) return QVKeyNoRow;
  return qvqoptIntegerKeyPart(column, n, &c.keyCode, &c.key);
}

// The type of the one column an IN list delivers.
int32_t inListType(QVExecuteContext* context, IL2Atom* query) {
  IL2Atom* columns = qviswFlattenColumns(context, il2Slot(query, 2));
  return il2ListCount(columns) == 1 ? il2ExprTypeCode(il2ListItem(columns, 0)) : IL2MissingTypeCode;
}

// Whether every hit operand can make key parts, from the types alone.
bool typesUsable(QVIndexList* list, const QVIndexHeader* h) {
  for (int32_t j = 0; j < h->hc; j++) {
    const IndexColumn& c = h->columns[j];
    const QVTLayoutColumn& column = layoutOf(list, c);
    if (h->inHeader && j == 0) {
      if (!qvqoptKeyTypeUsable(column, inListType(list->context, c.inList), c.collation)) return false;
    } else if (c.code == QVKeyLike) {
      QVIndexLikeProbe probe{};
      if (c.value.isNull || !qvqoptLikeProbe(column, c.collation, c.value.chars, c.value.length,
                                             uint32_t(c.likePrefix), &probe))
        return false;
    } else if (c.componentKind == IL2KindSatisfies) {
      return false;
    } else if (c.offset != 0) {
      if (!qvevalIsInteger(il2ExprTypeCode(c.operand))) return false;
    } else if (!c.nullTest && !qvqoptKeyTypeUsable(column, il2ExprTypeCode(c.operand), c.collation)) {
      return false;
    }
    if (c.componentKind == QVIndexRangeKind &&
        !qvqoptKeyTypeUsable(column, il2ExprTypeCode(h->upperOperand), h->upperCollation))
      return false;
  }
  return true;
}

}  // namespace

int32_t makeKeys(QVIndexList* list, QVIndexHeader* h) {
  int32_t verdict = QVKeyExact;
  if (h->hc < 1 || uint32_t(h->hc) > kMaxKeyColumns) verdict = QVKeyUnusable;
  for (int32_t j = 0; j < h->hc && verdict != QVKeyUnusable; j++) {
    IndexColumn& c = h->columns[j];
    const QVTLayoutColumn& column = layoutOf(list, c);
    if (c.componentKind == IL2KindSatisfies || (h->inHeader && j == 0)) {
      c.keyVerdict = QVKeyExact;  // keyed by the selection itself
      continue;
    }
    if (c.code == QVKeyLike) {
      const bool ok = !c.value.isNull && qvqoptLikeProbe(column, c.collation, c.value.chars, c.value.length,
                                                         uint32_t(c.likePrefix), &h->like);
      c.keyCode = QVKeyLike;
      c.key.value = c.value.chars;
      c.key.length = uint32_t(c.likePrefix);
      c.keyVerdict = ok ? QVKeyExact : QVKeyUnusable;
    } else {
      qvevalOperand(list->context, c.operand, &c.value);
      c.keyCode = c.code;
      c.keyVerdict = c.offset != 0 ? offsetKey(column, c)
                                   : qvqoptKeyPart(column, c.collation, &c.value, c.nullTest != 0, &c.keyCode, &c.key);
      if (c.componentKind == QVIndexRangeKind) {
        qvevalOperand(list->context, h->upperOperand, &h->upperValue);
        h->upperKeyCode = h->upperCode;
        h->upperVerdict =
            qvqoptKeyPart(column, h->upperCollation, &h->upperValue, false, &h->upperKeyCode, &h->upperKey);
        c.keyVerdict = worse(c.keyVerdict, h->upperVerdict);
      }
    }
    verdict = worse(verdict, c.keyVerdict);
  }
  h->keyVerdict = verdict;
  h->keysMade = 1;
  return verdict;
}

bool walkOf(const QVIndexHeader* h, Walk* w) {
  if (h->hc < 1 || uint32_t(h->hc) > kMaxKeyColumns) return false;
  w->count = uint32_t(h->hc);
  for (int32_t j = 0; j < h->hc; j++) w->keys[j] = {h->columns[j].key.value, h->columns[j].key.length};
  const IndexColumn& last = h->columns[h->hc - 1];
  w->code = uint32_t(last.keyCode);
  w->upperInclusive = 0;
  w->upper = {nullptr, 0};
  if (last.componentKind == IL2KindSatisfies) {
    w->kind = WalkSatisfies;
  } else if (h->inHeader) {
    w->kind = WalkIn;
  } else if (last.code == QVKeyLike) {
    w->kind = WalkLike;
  } else if (last.componentKind == QVIndexRangeKind && !(h->upperKeyCode == QVKeyGreater && !h->upperKey.value)) {
    // (An upper bound past the column's range bounds nothing.)
    w->kind = WalkRange;
    w->upper = {h->upperKey.value, h->upperKey.length};
    w->upperInclusive = h->upperKeyCode == QVKeyLessOrEqual ? 1 : 0;
  } else {
    w->kind = WalkEqualOrBound;
    // Below a bound the table layer leaves out every row with a NULL in a
    // compared column, a leading one too: with IS NULL in front, the bound
    // is walked as a range from "not NULL".
    bool leadingNull = false;
    for (uint32_t j = 0; j + 1 < w->count; j++) leadingNull |= w->keys[j].value == nullptr;
    if (leadingNull && (w->code == QVKeyLess || w->code == QVKeyLessOrEqual)) {
      w->kind = WalkRange;
      w->upper = w->keys[w->count - 1];
      w->upperInclusive = w->code == QVKeyLessOrEqual ? 1 : 0;
      w->keys[w->count - 1] = {nullptr, 0};
      w->code = QVKeyGreater;
    }
  }
  return true;
}

// A reduced count keeps an estimate up to it; otherwise the 0.55 rule: the
// quotient in single precision against 0.55 in double precision, so that
// 550 of 1,000 (0.55f lies above 0.55) drops the candidate.
bool keepsCandidate(uint32_t estimate, int32_t rowCount, bool reduced) {
  if (reduced) return estimate <= uint32_t(rowCount);
  if (rowCount == 0) return false;
  volatile float quotient = static_cast<float>(estimate) / static_cast<float>(rowCount);
  return static_cast<double>(quotient) <= 0.55;
}

}  // namespace qvqopt

using namespace qvqopt;

namespace {

const char* nameOf(const QVIndexList* list) { return qvtinfDebugName(list->tableInterface); }

uint32_t estimateSatisfies(QVIndexList* list, QVIndexHeader* h) {
  const QVFullTextServices* text = fullText();
  IndexColumn& c = h->columns[0];
  if (!text->qvtvFindHits || !text->qvtvEstimateSatisfies) return QVIndexEstimateUnusable;
  qvevalOperand(list->context, il2Slot(c.component, IL2SatisfiesSlotQueryText), &c.value);
  IL2Atom* second = il2Slot(c.component, IL2SatisfiesSlotLabel);
  qvexecClearValue(&h->upperValue);
  if (second) qvevalOperand(list->context, second, &h->upperValue);
  if (h->hits && text->qvtvFreeHits) text->qvtvFreeHits(h->hits);
  h->hits = text->qvtvFindHits(list->context, list->tableInterface, c.component, &c.value,
                               second ? &h->upperValue : nullptr);
  const uint32_t estimate = h->hits ? text->qvtvEstimateSatisfies(h->hits) : QVIndexEstimateUnusable;
  if (qvsrvDebugLevel > 0) ksLogMessage("_estimateRowsReturned.SATISFIES, tbl=%s, estimate=%d", nameOf(list), int(estimate));
  return estimate;
}

uint32_t _estimateRowsReturned(QVIndexList* list, QVIndexHeader* h, bool unique, int32_t tableRows) {
  h->keysMade = 0;
  if (!indexUsable(list, h)) return QVIndexEstimateUnusable;
  QVTTableHandle* table = list->tableInterface->table;
  // An empty table is answered without evaluating anything, as a scan of
  // it would evaluate nothing.
  if ((tableRows >= 0 ? tableRows : qvtRowCount(table)) == 0) return 0;
  const IndexColumn& last = h->columns[h->hc - 1];
  if (last.componentKind == IL2KindSatisfies) return estimateSatisfies(list, h);
  const int32_t id = h->indexId;
  if (h->inHeader || h->joinList || h->claj) {
    if (!typesUsable(list, h)) return QVIndexEstimateUnusable;
    uint32_t estimate = 0;
    if (h->inHeader) {
      estimate = qvtRowsPerKey(table, id, 1);
      if (qvsrvDebugLevel > 0) ksLogMessage("_estimateRowsReturned.IN, tbl=%s, estimate=%d", nameOf(list), int(estimate));
    } else {
      estimate = unique ? 1 : qvtRowsPerKey(table, id, uint32_t(h->hc));
      if (qvsrvDebugLevel > 0)
        ksLogMessage("_estimateRowsReturned.OTHER, tbl=%s, indexID=%3d, estimate=%d, opki=%s", nameOf(list), id,
                     int(estimate), unique ? "YES" : "NO");
    }
    return estimate;
  }
  const int32_t verdict = makeKeys(list, h);
  if (verdict == QVKeyNoRow) return 0;
  Walk w;
  if (verdict != QVKeyExact || !walkOf(h, &w)) return QVIndexEstimateUnusable;
  uint32_t estimate = 0;
  switch (w.kind) {
    case WalkRange:
      estimate = qvtEstimateRangeRows(table, id, w.code, w.upperInclusive, w.count, w.keys, &w.upper);
      if (qvsrvDebugLevel > 0)
        ksLogMessage("_estimateRowsReturned.RANGE, tbl=%s, index=%d, estimate=%d", nameOf(list), id, int(estimate));
      break;
    case WalkLike:
      estimate = qvtEstimateRows(table, id, QVKeyLike, w.count, w.keys);
      if (qvsrvDebugLevel > 0)
        ksLogMessage("_estimateRowsReturned.LIKE, tbl=%s, index=%d, estimate=%d", nameOf(list), id, int(estimate));
      break;
    default:
      estimate = unique ? 1 : qvtEstimateRows(table, id, w.code, w.count, w.keys);
      if (qvsrvDebugLevel > 0)
        ksLogMessage("_estimateRowsReturned.OTHER, tbl=%s, indexID=%3d, estimate=%d, opki=%s", nameOf(list), id,
                     int(estimate), unique ? "YES" : "NO");
      break;
  }
  return estimate;
}

void traceHeaders(const QVIndexList* list, const char* when) {
  ksLogMessage("qvqoptTrimIndexes (%s): Considering %d indexes on %s", when, list->headerCount, nameOf(list));
  for (int32_t i = 0; i < qvaCount(list->headers); i++) {
    const QVIndexHeader* h = headerAt(list, i);
    if (!h) continue;
    char operands[kMaxKeyColumns + 1];
    int32_t n = 0;
    for (; n < h->cc && uint32_t(n) < kMaxKeyColumns; n++) {
      const IndexColumn& c = h->columns[n];
      operands[n] = c.componentKind == IL2KindSatisfies ? 'S' : c.joinColumn ? 'J' : (c.operand || c.component) ? 'X' : '-';
    }
    operands[n] = 0;
    ksLogMessage("[%02d] ixhdr=%p, indexID=%3d, claj=%d, cc=%d, hc=%d, operands=%s", i, static_cast<const void*>(h),
                 h->indexId, h->claj, h->cc, h->hc, operands);
  }
}

// Step a: the usable prefix.
void usablePrefix(QVIndexHeader* h) {
  int32_t prefix = 0;
  bool onlyJoins = true;
  for (int32_t j = 0; j < h->cc; j++) {
    const IndexColumn& c = h->columns[j];
    if (!c.component) break;
    prefix = j + 1;
    onlyJoins = onlyJoins && c.joinColumn;
    if (c.code != QVKeyEqual) break;
  }
  if (prefix == 0 || onlyJoins) {
    h->hc = 0;
    return;
  }
  int32_t beyond = 0;
  for (int32_t j = prefix; j < h->cc; j++) beyond += (h->columns[j].operand || h->columns[j].component) ? 1 : 0;
  h->hc -= beyond;
  if (h->hc > prefix) h->hc = prefix;
  if (h->hc < 0) h->hc = 0;
}

bool uniqueLookup(const QVIndexHeader* h) {
  if ((h->keyKind != IL2IndexKindPrimaryKey && h->keyKind != IL2IndexKindUnique) || h->hc != h->cc || h->cc < 1)
    return false;
  const IndexColumn& last = h->columns[h->cc - 1];
  // (A unique index holds any number of NULL keys.)
  return last.code == QVKeyEqual && !last.nullTest && !h->inHeader && !h->claj;
}

void drop(QVIndexHeader* h) {
  h->ohc = 0;
  h->hc = 0;
  h->skip = 1;
}

// Step 2: unskipped headers first by ascending estimate, more columns first
// among equal estimates, equal ones in the reverse of their order; skipped
// ones behind in theirs.
void sortHeaders(QVIndexList* list) {
  QVArray* a = list->headers;
  auto before = [](const QVIndexHeader* x, const QVIndexHeader* y) {
    const bool xs = !x || x->skip, ys = !y || y->skip;
    if (xs || ys) return !xs && ys;
    if (x->estimate != y->estimate) return x->estimate < y->estimate;
    return x->cc >= y->cc;
  };
  for (int32_t i = 1; i < qvaCount(a); i++) {
    auto* moving = static_cast<QVIndexHeader*>(qvaObjectAtIndex(a, i));
    int32_t j = i;
    while (j > 0 && before(moving, static_cast<QVIndexHeader*>(qvaObjectAtIndex(a, j - 1)))) {
      qvaReplaceObjectAtIndex(a, j, qvaObjectAtIndex(a, j - 1));
      j--;
    }
    qvaReplaceObjectAtIndex(a, j, moving);
  }
}

bool samePrefix(const QVIndexHeader* f, const QVIndexHeader* q) {
  if (q->hc > f->hc || q->upperOperand != f->upperOperand) return false;
  for (int32_t j = 0; j < q->hc; j++)
    if (q->columns[j].columnNumber != f->columns[j].columnNumber) return false;
  return true;
}

bool contains(QVArray* set, const void* x) { return qvaIndexOfObjectIdenticalTo(set, x) != QVAAbsentIndex; }

// Step 3. A header dropped here in a list whose components are classed
// afterwards (split) is left to that classing.
int32_t dropRedundant(QVIndexList* list, bool split) {
  int32_t examined = 0;
  for (int32_t l = 0; l + 1 < list->indexCount; l++) {
    QVIndexHeader* f = headerAt(list, l);
    if (!f || f->skip || f->hc == 0) continue;
    examined++;
    for (int32_t m = l + 1; m < list->indexCount; m++) {
      QVIndexHeader* q = headerAt(list, m);
      if (!q || q->skip || q->claj != f->claj || f->skip || !samePrefix(f, q)) continue;
      QVIndexHeader* dropped = (f->inHeader || (f->hc == q->hc && f->cc < q->cc)) ? f : q;
      if (!dropped->claj && !split)
        for (int32_t j = 0; j < dropped->hc; j++) giveBack(list, dropped->columns[j]);
      if (qvsrvDebugLevel > 0)
        ksLogMessage("qvqoptTrimIndexes, Skipping index (same prefix), indexID=%3d, i=%d, j=%d", dropped->indexId, l, m);
      drop(dropped);
    }
    if (f->skip || !f->joinList || f->hc < 2) continue;
    QVArray* served = qvaAllocInit(0);
    hitComponents(f, served);
    for (int32_t m = l + 1; m < list->indexCount; m++) {
      QVIndexHeader* q = headerAt(list, m);
      if (!q || q->skip || q->hc == 0) continue;
      bool redundant = true;
      for (int32_t j = 0; j < q->hc && redundant; j++) redundant = contains(served, q->columns[j].component);
      if (!redundant) continue;
      if (qvsrvDebugLevel > 0)
        ksLogMessage("qvqoptTrimIndexes, Skipping index (redundant join component), indexID=%3d, i=%d, j=%d",
                     q->indexId, l, m);
      drop(q);
    }
    qvaRelease(served);
  }
  return examined;
}

// Step 4: components of kept headers are used; the others go back to the
// where list unless a kept header serves them.
void splitWhere(QVIndexList* list) {
  QVArray* used = qvaAllocInit(0);
  for (int32_t i = 0; i < qvaCount(list->headers); i++) {
    const QVIndexHeader* h = headerAt(list, i);
    if (h && !h->claj && !h->skip) hitComponents(h, used);
  }
  for (int32_t i = 0; i < qvaCount(list->headers); i++) {
    const QVIndexHeader* h = headerAt(list, i);
    if (!h || h->claj) continue;
    for (int32_t j = h->skip ? 0 : h->hc; j < h->cc; j++) {
      const IndexColumn& c = h->columns[j];
      if (!c.component || contains(used, c.component)) continue;
      if (c.componentKind == QVIndexRangeKind && contains(used, il2Slot(c.component, 2)) &&
          contains(used, il2Slot(c.component, 3)))
        continue;
      if (qvsrvDebugLevel > 0)
        ksLogMessage("qvqoptTrimIndexes, add to unusedWhere, indexID=%3d, j=%d, wc=%p", h->indexId, j,
                     static_cast<void*>(c.component));
      giveBack(list, c);
    }
  }
  qvaRelease(used);
}

}  // namespace

int qvqoptTrimIndexes(QVIndexList* list, int32_t split) {
  if (!list) return 0;
  if (qvsrvDebugLevel > 0) traceHeaders(list, "before trim and sort");
  int32_t reduced = 0;
  bool ofTable = false;
  const int32_t rowCount = qvtinfMemberRowCount(list->tableInterface, &reduced, &ofTable);
  // The table's own count is read once: each reading takes the table's
  // mutex, which a commit into the table holds through its storage commit.
  const int32_t tableRows = ofTable ? rowCount : -1;
  bool any = false;
  const int32_t n = qvaCount(list->headers);
  for (int32_t i = 0; i < n; i++) {
    QVIndexHeader* h = headerAt(list, i);
    if (!h || h->skip) continue;
    usablePrefix(h);
    const bool unique = uniqueLookup(h);
    bool stays = false;
    if (h->hc > 0) {
      h->estimate = _estimateRowsReturned(list, h, unique, tableRows);
      stays = keepsCandidate(h->estimate, rowCount, reduced != 0);
      if (qvsrvDebugLevel > 0)
        ksLogMessage("qvqoptTrimIndexes, ixhdr=%p, indexID=%3d, estimate=%d, reduced=%d, rowCount=%d, rel=%f",
                     static_cast<void*>(h), h->indexId, int(h->estimate), reduced, rowCount,
                     rowCount ? double(h->estimate) / double(rowCount) : 0.0);
      if (!stays) h->hc = 0;
    }
    if (stays && unique) {
      for (int32_t k = 0; k < n; k++) {
        QVIndexHeader* other = headerAt(list, k);
        if (!other || other == h || other->skip) continue;
        if (qvsrvDebugLevel > 0)
          ksLogMessage("qvqoptTrimIndexes, skipping index (previous is PK), indexID=%3d", other->indexId);
        drop(other);
      }
    }
    if (h->hc == 0) {
      if (qvsrvDebugLevel > 0) ksLogMessage("qvqoptTrimIndexes, skipping index (hitCount == 0), indexID=%3d", h->indexId);
      h->skip = 1;
    } else if (h->joinList) {
      for (int32_t j = 0; j < h->hc; j++) {
        const IndexColumn& c = h->columns[j];
        if (!joinOperand(list, c)) continue;
        qvtinfSetJoinUsedViaIndex(list->tableInterface, c.component, 1);
        if (auto* partner = static_cast<QVTableInterface*>(il2SlotPtr(c.operand, IL2ColumnSlotTableInterface)))
          qvtinfSetJoinUsedViaIndex(partner, c.component, 1);
      }
    }
    h->ohc = h->hc;
  }
  for (int32_t i = 0; i < n; i++) {
    const QVIndexHeader* h = headerAt(list, i);
    any = any || (h && !h->skip);
  }
  if (any) sortHeaders(list);
  const int32_t examined = list->indexCount > 1 ? dropRedundant(list, split != 0) : 0;
  if (split) splitWhere(list);
  if ((list->skipCount != QVUnsetWindow || list->rowLimit != QVUnsetWindow) && examined >= 2)
    qvqoptSetRowWindow(list, QVUnsetWindow, QVUnsetWindow, nullptr);
  if (qvsrvDebugLevel > 0) traceHeaders(list, "after trim and sort");
  any = false;
  for (int32_t i = 0; i < n; i++) {
    const QVIndexHeader* h = headerAt(list, i);
    any = any || (h && !h->skip);
  }
  return any ? 1 : 0;
}

int qvqoptBestIndex(QVIndexList* list, int32_t anyKind) {
  if (!list) return 0;
  list->current = nullptr;
  const int32_t n = qvaCount(list->headers);
  for (int32_t i = 0; i < n; i++) {
    QVIndexHeader* h = headerAt(list, i);
    if (!h || h->skip || (!anyKind && h->claj)) continue;
    int32_t count = 0;
    const bool known = qvtinfKnownRowCount(list->tableInterface, &count) != 0;
    if (anyKind || !known || h->estimate < uint32_t(count)) {
      list->current = h;
      if (qvsrvDebugLevel > 1)
        ksLogMessage("Found BestIndex: indexID=%3d, cc=%d, hc=%d, ti=%s", h->indexId, h->cc, h->hc, nameOf(list));
      return 1;
    }
    // Reading through this index or a later one would not narrow the rows:
    // their conditions are evaluated row by row.
    for (int32_t k = i; k < n; k++) {
      const QVIndexHeader* g = headerAt(list, k);
      if (!g || g->skip) continue;
      for (int32_t j = 0; j < g->hc; j++) giveBack(list, g->columns[j]);
    }
    return 0;
  }
  return 0;
}
