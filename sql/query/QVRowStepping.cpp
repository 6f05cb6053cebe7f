// Row stepping over fetch groups, the static restriction of a table by its
// own components, and the joins from one group into the next.
//
// A group is stepped like nested loops, its last member innermost. A member
// stands on its rows in one of four ways, tested in this order: a restricted
// row set (the set holds the rows; crow is borrowed from it), a VALUES list
// (an index, no row), a row array (the array holds the rows), or a scan of
// its whole table (QVTableScans.h: a row scan, whose row crow holds with
// one reference, given back when the scan moves on unless the keep-rows
// mark is set; or a stepper scan, whose values are read in place and whose
// row record is made only when asked for). Every row record of a current
// row is asked for through qvtinfMemberRow, every value read through
// qvtinfMemberValue, so both scans serve every step below.
//
// Restrictions only narrow: a member's restricted set is replaced by its
// intersection with new rows; an empty result sets the empty mark, which
// stops the member until the fetch driver resets its group.
//
// One context, one thread; nothing is locked here (the table layer locks
// inside itself).
#include <cstring>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "QVArray.h"
#include "QVBuildTable.h"
#include "QVDataTypes.h"
#include "QVEvaluate.h"
#include "QVExecuteContext.h"
#include "QVIndexLists.h"
#include "QVSessionErrors.h"
#include "QVTRowScans.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTableInterface.h"
#include "QVTableScans.h"

namespace qvtinf {

namespace {

QVTableInterface* member(QVArray* group, int32_t i) { return static_cast<QVTableInterface*>(qvaObjectAtIndex(group, i)); }

bool interrupted(const QVTableInterface* t) { return t->context && t->context->interruptRequest == 1; }

bool isValues(const QVTableInterface* t) { return t->kind == IL2KindValues && !t->table; }

bool scansTable(const QVTableInterface* t) { return !t->restrictedRows && !t->rowArray && t->table; }

bool hasRow(const QVTableInterface* t) {
  return isValues(t) ? t->valuesPosition < t->valuesCount : standsOnRow(t);
}

// The member no longer stands on a row.
void leaveRow(QVTableInterface* t) {
  if (scansTable(t)) {
    leaveScan(t);
  } else {
    t->crow = nullptr;
  }
}

// Step 2 of _firstRow: the member on its first row, whatever it steps over.
void restart(QVTableInterface* t) {
  if (scansTable(t)) {
    scanFirst(t);
    return;
  }
  t->crow = nullptr;
  if (t->restrictedRows) {
    t->crow = qvtrsFirst(t->restrictedRows) ? qvtrsCurrent(t->restrictedRows) : nullptr;
  } else if (isValues(t)) {
    t->valuesPosition = 0;
    t->rowNumber = t->valuesCount;
  } else if (t->rowArray) {
    t->rowArrayPosition = t->rowArrayCount > 0 ? 1 : 0;
    t->crow = t->rowArrayCount > 0 ? t->rowArray[0] : nullptr;
  }
}

void advance(QVTableInterface* t) {
  if (t->restrictedRows) {
    t->crow = qvtrsNext(t->restrictedRows) ? qvtrsCurrent(t->restrictedRows) : nullptr;
  } else if (isValues(t)) {
    t->valuesPosition++;
  } else if (t->rowArray) {
    t->crow = t->rowArrayPosition < t->rowArrayCount ? t->rowArray[t->rowArrayPosition++] : nullptr;
  } else if (t->table) {
    scanNext(t);
  } else {
    t->crow = nullptr;
  }
}

void traceStep(const char* what, int32_t i, QVTableInterface* t, int res) {
  if (qvsrvDebugLevel & 8)
    ksLogMessage("%s[%d], %s, res=%d, crow=%p, tbl=%p, indx=%u", what, i, qvtinfDebugName(t), res,
                 static_cast<void*>(t->crow), static_cast<void*>(t->scan.handle), t->scan.nextRowId);
}

// The WHERE list of a table's own components, evaluated for its current row.
bool listIsTrue(QVTableInterface* t, QVArray* list) {
  QVExpr result;
  qvexecWhereClause(t->context, list, &result, t);
  return result.convStatus == 0 && !result.isNull && result.truth == QVTruthTrue;
}

QVTableInterface* ownerOf(IL2Atom* column) {
  return static_cast<QVTableInterface*>(il2SlotPtr(column, IL2ColumnSlotTableInterface));
}

bool inGroup(QVArray* group, const QVTableInterface* t) { return qvaIndexOfObjectIdenticalTo(group, t) != QVAAbsentIndex; }

QVArray* groupAt(QVFetchGroups* sinfo, int32_t g) { return static_cast<QVArray*>(qvaObjectAtIndex(sinfo->ag, g)); }

// The WHERE list of one member of its own (components it alone evaluates),
// kept row by row into a new restricted set.
void manualWhere(QVTableInterface* m) {
  const int32_t n = qvaCount(m->sinfo.where);
  for (int32_t i = 0; i < n; i++) {
    auto* component = static_cast<IL2Atom*>(qvaObjectAtIndex(m->sinfo.where, i));
    if (il2Kind(component) == IL2KindQuantifiedComparison) {
      QVExpr scratch;
      qvexecEvaluateExpression(m->context, component, &scratch);
    }
  }
  QVTRowSet* kept = qvtrsNew(m->table);
  QVArray* alone = qvaAllocInit(0);
  qvaAddObject(alone, m);
  for (int more = _firstRow(alone, 0); more; more = _nextRow(alone, 0))
    if (listIsTrue(m, m->sinfo.where))
      if (QVTRow* row = qvtinfMemberRow(m)) qvtrsAddRow(kept, row);
  // The scan may stand on a row it holds; the member is stepped anew later.
  if (scansTable(m)) leaveScan(m);
  qvaRelease(alone);
  const int32_t count = qvtrsCount(kept);
  if (qvsrvDebugLevel > 0) ksLogMessage("_evaluateStaticWhereComponents, Manual WHERE=%d", count);
  qvaRelease(m->sinfo.where);
  m->sinfo.where = nullptr;
  if (m->restrictedRows) qvtrsRelease(m->restrictedRows);
  m->restrictedRows = nullptr;
  m->crow = nullptr;
  if (count > 0) {
    m->restrictedRows = kept;
  } else {
    qvtrsRelease(kept);
    m->empty = 1;
  }
}

// How a join link is tested for the current rows of its two sides. An "="
// between two plain table columns of the same fixed-width integer type
// holds exactly when their stored bytes are equal (big-endian images of one
// width), so those are compared in place; every other link is evaluated.
struct JoinTest {
  IL2Atom* comparison;
  int32_t columnA;  // -1: evaluate the comparison
  int32_t columnB;
  // The other side's value when its row stays put while A is stepped.
  bool fixed = false;
  bool fixedNull = false;
  uint32_t fixedLength = 0;
  uint8_t fixedBytes[8] = {};
};

bool plainIntegerColumn(IL2Atom* column) {
  if (il2Kind(column) != IL2KindTableColumnDescr || il2Slot(column, IL2ColumnSlotStandsFor)) return false;
  const int code = il2TypeCode(il2Slot(column, IL2ColumnSlotType));
  return code == QVTypeInteger || code == QVTypeSmallint || code == QVTypeTinyint || code == QVTypeLongint;
}

JoinTest joinTest(const QVJoin* join) {
  JoinTest test{join->comparison, -1, -1};
  // (The fixed value is read by fixPartner once the partner stands on its row.)
  if (join->offset == 0 && plainIntegerColumn(join->cda) && plainIntegerColumn(join->cdb) &&
      il2TypeCode(il2Slot(join->cda, IL2ColumnSlotType)) == il2TypeCode(il2Slot(join->cdb, IL2ColumnSlotType)) &&
      ownerOf(join->cda) && ownerOf(join->cda)->table && ownerOf(join->cdb) && ownerOf(join->cdb)->table) {
    test.columnA = il2SlotInt(join->cda, IL2ColumnSlotPosition) - 1;
    test.columnB = il2SlotInt(join->cdb, IL2ColumnSlotPosition) - 1;
  }
  return test;
}

// The partner's value read once, for a join from an earlier group: every
// column read of a stored row takes its table's mutex.
void fixPartner(JoinTest& test, QVTableInterface* b) {
  if (test.columnA < 0 || !standsOnRow(b)) return;
  uint32_t length = 0;
  const uint8_t* value = qvtinfPeekMemberValue(b, static_cast<uint32_t>(test.columnB), &length);
  if (length > sizeof test.fixedBytes) return;
  test.fixed = true;
  test.fixedNull = value == nullptr;
  test.fixedLength = length;
  if (value) memcpy(test.fixedBytes, value, length);
}

bool joinHolds(QVExecuteContext* context, const JoinTest& test, QVTableInterface* a, QVTableInterface* b) {
  if (test.columnA >= 0) {
    if (!standsOnRow(a) || !standsOnRow(b)) return false;
    uint32_t la = 0, lb = test.fixedLength;
    const uint8_t* va = qvtinfPeekMemberValue(a, static_cast<uint32_t>(test.columnA), &la);
    const uint8_t* vb = test.fixed ? (test.fixedNull ? nullptr : test.fixedBytes)
                                   : qvtinfPeekMemberValue(b, static_cast<uint32_t>(test.columnB), &lb);
    return va && vb && la == lb && memcmp(va, vb, la) == 0;
  }
  QVExpr result;
  qvexecEvaluateExpression(context, test.comparison, &result);
  return result.convStatus == 0 && qvexecTruthOf(&result) == QVTruthTrue;
}

}  // namespace

}  // namespace qvtinf

// One integer column of a member's starting rows, in the set's order: the
// rows and a copy of their stored bytes (at most 8; kNullValue for NULL).
struct QVJoinColumnCache {
  QVJoinColumnCache* next;
  QVTRowSet* rows;  // the starting set it was read from
  int32_t column;
  int32_t count;
  QVTRow** row;
  uint64_t* bytes;
  uint32_t* length;
};

namespace qvtinf {

namespace {

constexpr uint32_t kNullValue = 0xFFFFFFFFu;

QVJoinColumnCache* cachedColumn(QVTableInterface* a, int32_t column) {
  for (QVJoinColumnCache* c = a->joinColumns; c; c = c->next)
    if (c->column == column && c->rows == a->startingRows) return c;
  return nullptr;
}

// Rows of A whose cached value equals the partner's fixed one, while A
// stands on its starting rows still; null when the cache cannot serve.
QVTRowSet* matchFromCache(QVTableInterface* a, const JoinTest& test) {
  if (test.columnA < 0 || !test.fixed || !a->startingRows || a->restrictedRows != a->startingRows) return nullptr;
  const QVJoinColumnCache* cache = cachedColumn(a, test.columnA);
  if (!cache) return nullptr;
  QVTRowSet* matching = qvtrsNew(a->table);
  if (test.fixedNull) return matching;
  for (int32_t i = 0; i < cache->count; i++)
    if (cache->length[i] == test.fixedLength && memcmp(&cache->bytes[i], test.fixedBytes, test.fixedLength) == 0)
      qvtrsAddRowWithId(matching, cache->row[i], qvtRowId(cache->row[i]));
  return matching;
}

}  // namespace

void _cacheJoinColumns(QVTableInterface* m) {
  QVExecuteContext* context = m->context;
  if (!m->startingRows || !m->table || !context || !context->il2Zone) return;
  const int32_t count = qvtrsCount(m->startingRows);
  for (int32_t j = 0; j < qvaCount(m->joins); j++) {
    auto* join = static_cast<QVJoin*>(qvaObjectAtIndex(m->joins, j));
    const JoinTest test = joinTest(join);
    if (test.columnA < 0 || ownerOf(join->cda) != m || cachedColumn(m, test.columnA)) continue;
    // The record, then the rows, the values and the lengths.
    const size_t header = (sizeof(QVJoinColumnCache) + 7) / 8;
    const size_t words = header + 2 * size_t(count) + (size_t(count) + 1) / 2;
    auto* cells = static_cast<uint64_t*>(il2AllocWords(context, static_cast<uint32_t>(words)));
    auto* cache = reinterpret_cast<QVJoinColumnCache*>(cells);
    cache->row = reinterpret_cast<QVTRow**>(cells + header);
    cache->bytes = cells + header + count;
    cache->length = reinterpret_cast<uint32_t*>(cells + header + 2 * size_t(count));
    cache->rows = m->startingRows;
    cache->column = test.columnA;
    cache->count = 0;
    for (bool more = qvtrsFirst(m->startingRows); more && cache->count < count; more = qvtrsNext(m->startingRows)) {
      QVTRow* row = qvtrsCurrent(m->startingRows);
      uint32_t length = 0;
      const uint8_t* value = qvtPeekColumnValue(row, static_cast<uint32_t>(test.columnA), &length);
      cache->row[cache->count] = row;
      cache->bytes[cache->count] = 0;
      if (value && length <= sizeof(uint64_t)) memcpy(&cache->bytes[cache->count], value, length);
      cache->length[cache->count] = value && length <= sizeof(uint64_t) ? length : kNullValue;
      cache->count++;
    }
    cache->next = m->joinColumns;
    m->joinColumns = cache;
  }
}

int _firstRow(QVArray* group, int32_t i) {
  QVTableInterface* m = member(group, i);
  int res = 0;
  if (m->empty || interrupted(m)) {
    leaveRow(m);
  } else {
    restart(m);
    res = hasRow(m) ? 1 : 0;
    if (res && i > 0) res = _firstRow(group, i - 1);
  }
  traceStep("_firstRow", i, m, res);
  return res;
}

int _nextRow(QVArray* group, int32_t i) {
  QVTableInterface* m = member(group, i);
  if (interrupted(m) || m->empty) {
    leaveRow(m);
    return 0;
  }
  advance(m);
  if (!hasRow(m)) {
    if (i == 0 || !_nextRow(group, i - 1)) {
      traceStep("_nextRow", i, m, 0);
      return 0;
    }
    restart(m);
  }
  const int res = hasRow(m) ? 1 : 0;
  traceStep("_nextRow", i, m, res);
  return res;
}

int _firstRowDirect(QVTableInterface* t) {
  restart(t);
  const int res = !isValues(t) && standsOnRow(t) ? 1 : 0;
  if (qvsrvDebugLevel > 2)
    ksLogMessage("_firstRowDirect, %s, res=%d, crow=%p", qvtinfDebugName(t), res, static_cast<void*>(t->crow));
  return res;
}

int32_t _restrictRows(QVTableInterface* t, QVTRowSet* rows) {
  if (t->empty) {
    if (rows) qvtrsRelease(rows);
    return 0;
  }
  if (scansTable(t)) leaveScan(t);
  QVTRowSet* s = t->restrictedRows;
  if (s && rows != s) {
    if (rows && qvtrsCount(rows) > 0) {
      t->restrictedRows = qvtrsIntersect(s, rows);
      qvtrsRelease(rows);
    } else {
      if (rows) qvtrsRelease(rows);
      t->restrictedRows = nullptr;
    }
    qvtrsRelease(s);
  } else if (s) {
    qvtrsRelease(rows);  // the same set: the caller's reference goes
  } else {
    t->restrictedRows = rows;
  }
  const int32_t count = t->restrictedRows ? qvtrsCount(t->restrictedRows) : 0;
  if (count > 0) {
    t->empty = 0;
    return count;
  }
  if (t->restrictedRows) qvtrsRelease(t->restrictedRows);
  t->restrictedRows = nullptr;
  t->crow = nullptr;
  t->empty = 1;
  return 0;
}

void _evaluateStaticWhereComponents(QVTableInterface* m, QVFetchGroups* sinfo) {
  if (!m->table) return;
  if (qvsrvDebugLevel > 1)
    ksLogMessage("_evaluateStaticWhereComponents, %s, metaPK=%d, tablePK=%d", qvtinfDebugName(m), m->metapk, m->pk);
  if (m->sampleKind != QVNoSample) {
    QVTRowSet* sampled = qvtSampleRows(m->table, static_cast<uint32_t>(m->sampleKind), m->samplePercentage);
    if (!sampled) {
      // A cancelled transaction: nothing qualifies, and the reason is there.
      m->empty = 1;
      return;
    }
    _restrictRows(m, sampled);
  }
  while (!m->empty && qvqoptBestIndex(m->indexList, 0)) {
    _restrictRows(m, qvtSelectViaBestIndex(m->indexList, m->context, sinfo->planText));
    qvqoptSetSkipBestIndex(m->indexList, 1);
  }
  if (!m->empty && qvaCount(m->sinfo.where) > 0 && m->localRestriction == 1) {
    int32_t reduced = 0;
    if (qvtinfMemberRowCount(m, &reduced) <= kManualWhereLimit) manualWhere(m);
  }
  if (!m->empty && qvaCount(m->satisfies) > 0) {
    const int32_t n = qvaCount(m->satisfies);
    for (int32_t i = 0; i < n; i++) {
      qvtinfRestrictBySatisfies(m, static_cast<IL2Atom*>(qvaObjectAtIndex(m->satisfies, i)));
      if (m->empty || !m->restrictedRows || qvtrsCount(m->restrictedRows) == 0) {
        if (m->restrictedRows) qvtrsRelease(m->restrictedRows);
        m->restrictedRows = nullptr;
        m->empty = 1;
        break;
      }
    }
    qvaRelease(m->satisfies);
    m->satisfies = nullptr;
    if (qvsrvDebugLevel > 1)
      ksLogMessage("_evaluateStaticWhereComponents, Manual (after SATISFIES) WHERE=%d",
                   m->restrictedRows ? qvtrsCount(m->restrictedRows) : 0);
  }
}

int _buildIndexInfo(QVExecuteContext* context, int32_t g, int32_t f, QVFetchGroups* sinfo) {
  if (qvsrvDebugLevel > 1) ksLogMessage("_buildIndexInfo, G%dG%d", g, f);
  QVArray* group = groupAt(sinfo, g);
  if (g == f && qvaCount(group) == 1) return 0;
  QVArray* partners = groupAt(sinfo, f);
  int kept = 0;
  const int32_t n = qvaCount(group);
  for (int32_t i = 0; i < n; i++) {
    QVTableInterface* m = member(group, i);
    m->groupIndex = g;
    if (!m->keyDescriptions || qvaCount(m->joins) == 0) continue;
    QVIndexList* list = qvqoptAllocIndexList(context, m, m->keyDescriptions);
    if (!list) continue;
    if (qvqoptReceiveJoinComponents(list, m->joins, partners, m->indexList) && qvqoptTrimIndexes(list, 0)) {
      QVIndexList*& slot = g == f ? m->withinGroupIndexList : m->betweenGroupIndexList;
      qvqoptReleaseIndexList(slot);
      slot = list;
      if (qvsrvDebugLevel > 1)
        ksLogMessage("   _buildG%dG%dIndexInfo, Tfrom=%s, indexList=%p", g, f, qvtinfDebugName(m), static_cast<void*>(list));
      kept = 1;
    } else {
      qvqoptReleaseIndexList(list);
    }
  }
  return kept;
}

void _pushCurrentState(QVTableInterface* t) {
  if (t->savedRow) qvtReleaseRow(t->savedRow);
  t->savedRow = qvtinfMemberRow(t);
  if (t->savedRow) qvtRetainRow(t->savedRow);
  if (qvsrvDebugLevel > 1)
    ksLogMessage("_pushCurrentState, %s, crow=%p", qvtinfDebugName(t), static_cast<void*>(t->crow));
}

// The saved row becomes current again; a row-set cursor is moved onto it,
// a scan goes on after it (by row: a stepper cannot be placed). The saved
// reference stays with savedRow (given back by the next push).
void _popCurrentState(QVTableInterface* t) {
  if (t->empty) return;
  if (scansTable(t)) {
    if (t->crow != t->savedRow) {
      leaveScan(t);
      if (t->savedRow) qvtRetainRow(t->savedRow);  // the scan's own reference
      resumeScanAfter(t, t->savedRow);
    }
  } else {
    t->crow = t->savedRow;
  }
  if (t->restrictedRows && t->crow) qvtrsContains(t->restrictedRows, t->crow);
  if (qvsrvDebugLevel > 1)
    ksLogMessage("_popCurrentState, %s, crow=%p", qvtinfDebugName(t), static_cast<void*>(t->crow));
}

void _joinThroughBestIndex(QVTableInterface* m, QVIndexList* list, QVArray* partners) {
  const int32_t last = qvaCount(partners) - 1;
  if (last < 0 || !_firstRow(partners, last)) return;
  QVTRowSet* found = nullptr;
  do {
    QVTRowSet* rows = qvtSelectViaJoinIndex(list, m->context, nullptr);
    if (!rows) continue;
    if (found) {
      QVTRowSet* joined = qvtrsUnion(found, rows);
      qvtrsRelease(found);
      qvtrsRelease(rows);
      found = joined;
    } else {
      found = rows;
    }
  } while (_nextRow(partners, last));
  if (found && _restrictRows(m, found) > 0) return;
  m->empty = 1;
}

int _evaluateIndexedJoinComponents(QVExecuteContext*, int32_t g, int32_t f, QVFetchGroups* sinfo) {
  QVArray* group = groupAt(sinfo, g);
  const int32_t n = qvaCount(group);
  for (int32_t i = 0; i < n; i++) {
    QVTableInterface* m = member(group, i);
    QVIndexList* list = g == f ? m->withinGroupIndexList : m->betweenGroupIndexList;
    if (qvsrvDebugLevel > 1) ksLogMessage("_evaluateIndexedG%dG%dJoinComponents0: %s", g, f, qvtinfDebugName(m));
    if (!list) continue;
    qvqoptResetHits(list);
    qvqoptCutJoinPrefix(list);
    while (qvqoptBestIndex(list, 1)) {
      QVArray* partners = qvqoptJoinPartners(list);
      const int32_t pc = qvaCount(partners);
      if (g != f)
        for (int32_t p = 0; p < pc; p++) _pushCurrentState(member(partners, p));
      _joinThroughBestIndex(m, list, partners);
      if (g != f)
        for (int32_t p = 0; p < pc; p++) {
          QVTableInterface* partner = member(partners, p);
          if (partner->empty) break;
          _popCurrentState(partner);
        }
      if (qvsrvDebugLevel > 1) {
        int32_t reduced = 0;
        ksLogMessage("_evaluateIndexedG%dG%dJoinComponents1: %s, rowCount=%d", g, f, qvtinfDebugName(m),
                     qvtinfMemberRowCount(m, &reduced));
      }
      qvqoptSetSkipBestIndex(list, 1);
      qvaRelease(partners);
      if (m->empty) return 0;
    }
  }
  return 1;
}

int _evaluateUnindexedJoinComponents(QVExecuteContext* context, int32_t g, int32_t f, QVFetchGroups* sinfo) {
  QVArray* group = groupAt(sinfo, g);
  QVArray* partnerGroup = groupAt(sinfo, f);
  QVArray* handled = nullptr;
  int result = 1;
  const int32_t n = qvaCount(group);
  for (int32_t i = 0; i < n && result; i++) {
    QVTableInterface* a = member(group, i);
    const int32_t jc = qvaCount(a->joins);
    for (int32_t j = 0; j < jc; j++) {
      auto* join = static_cast<QVJoin*>(qvaObjectAtIndex(a->joins, j));
      QVTableInterface* b = ownerOf(join->cdb);
      if (qvsrvDebugLevel > 1)
        ksLogMessage("_evaluateUnindexedG%dG%dJoinComponents0:, ltinf[%d]=%s, join[%d].usedViaIndex=%d, rtinf=%s", g, f, i,
                     qvtinfDebugName(a), j, join->usedViaIndex, qvtinfDebugName(b));
      if (join->usedViaIndex || !b || !inGroup(partnerGroup, b) ||
          qvaIndexOfObjectIdenticalTo(handled, join->comparison) != QVAAbsentIndex)
        continue;
      if (!a->table) continue;  // only a table's rows can be collected
      JoinTest test = joinTest(join);
      if (g != f) fixPartner(test, b);
      QVTRowSet* matching = matchFromCache(a, test);
      if (!matching) {
        matching = qvtrsNew(a->table);
        QVArray* stepping = qvaAllocInit(0);
        qvaAddObject(stepping, a);
        if (g == f) qvaAddObject(stepping, b);
        const int32_t last = qvaCount(stepping) - 1;
        for (int32_t k = 0; k <= last; k++) _pushCurrentState(member(stepping, k));
        for (int more = _firstRow(stepping, last); more; more = _nextRow(stepping, last))
          if (joinHolds(context, test, a, b))
            if (QVTRow* row = qvtinfMemberRow(a)) qvtrsAddRow(matching, row);
        if (scansTable(a)) leaveScan(a);
        for (int32_t k = 0; k <= last; k++) _popCurrentState(member(stepping, k));
        qvaRelease(stepping);
      }
      if (!handled) handled = qvaAllocInit(0);
      qvaAddObject(handled, join->comparison);
      if (qvtrsCount(matching) == 0 && b->isOuterJoinFeederTable) qvtinfSaveRowForOuterJoin(b);
      const int32_t left = _restrictRows(a, matching);
      if (qvsrvDebugLevel > 1) {
        int32_t reduced = 0;
        ksLogMessage("_evaluateUnindexedG%dG%dJoinComponents, ltinf=%s, rtinf=%s", g, f, qvtinfDebugName(a),
                     qvtinfDebugName(b));
        ksLogMessage("   lrc=%d, rrc=%d", left, qvtinfMemberRowCount(b, &reduced));
      }
      if (a->empty) {
        result = 0;
        break;
      }
    }
  }
  qvaRelease(handled);
  return result;
}

int _runIndexedJoins(QVExecuteContext* context, int32_t g, int32_t f, QVFetchGroups* sinfo) {
  // Shortcuts through one-column foreign keys: the table layer answers no
  // row for every lookup, so none restricts and none is counted.
  QVArray* group = groupAt(sinfo, g);
  const int32_t n = qvaCount(group);
  for (int32_t i = 0; i < n; i++) {
    QVTableInterface* t = member(group, i);
    if (qvsrvDebugLevel > 1)
      ksLogMessage("_runG%dG%dIndexedJoins, tinf=%s, ilst=%p", g, f, qvtinfDebugName(t),
                   static_cast<void*>(t->betweenGroupIndexList));
    QVIndexList* list = t->betweenGroupIndexList;
    if (!list) continue;
    qvqoptResetHits(list);
    while (qvqoptBestIndex(list, 1)) {
      QVTRowSet* rows = qvtSelectViaBestIndex(list, context, sinfo->planText);
      qvqoptSetSkipBestIndex(list, 1);
      if (_restrictRows(t, rows) == 0) return 0;
    }
  }
  return 1;
}

}  // namespace qvtinf

void qvtinfSaveRowForOuterJoin(QVTableInterface* t) {
  if (!t->table || !qvtinfMemberRow(t)) return;
  if (!t->outerJoinRows) t->outerJoinRows = qvtrsNew(t->table);
  if (qvsrvDebugLevel > 1)
    ksLogMessage("qvtinfSaveRowForOuterJoin, self=%s, rc=%d, row=%p", qvtinfDebugName(t), t->retainCount,
                 static_cast<void*>(t->crow));
  if (!qvtrsContains(t->outerJoinRows, t->crow)) qvtrsAddRow(t->outerJoinRows, t->crow);
}
