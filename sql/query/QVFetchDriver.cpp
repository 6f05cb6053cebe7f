// The fetch driver: finishes the preparation of an interface and steps it
// over its qualifying row combinations.
//
// A combination is one current row for every member of every fetch group;
// the groups are nested loops, G0 outermost. Before a later group is
// positioned for a new combination of the groups before it, it is reset to
// its starting rows and restricted by its joins and its own components
// (QVRowStepping.cpp). Each combination then passes the residual WHERE list,
// the row privileges, the skip count and the row limit, in that order.
//
// Decisions beyond the described steps, each with its test:
// - A row limit of 0 delivers no row: the done mark is set before the
//   first step (LIMIT 0, TOP 0).
// - Every pass starts from the window as written: a subquery kept between
//   the rows of its outer query gave only what its first pass left of it.
//   A derived table's window is cut when it is built (QVTableInterface.cpp).
// - Row privileges are tested for every combination delivered, not only
//   where a group is entered: a combination whose later group advanced in
//   place was otherwise never tested.
// - A later-group member that was empty when the groups were planned
//   keeps an empty starting set, so that resetting its group does not
//   bring its rows back.
//
// One context, one thread; nothing is locked here.
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "QVArray.h"
#include "QVBuildTable.h"
#include "QVCommonAlloc.h"
#include "QVDecimal.h"
#include "QVEvaluate.h"
#include "QVExecuteContext.h"
#include "QVRowPrivileges.h"
#include "QVSessionErrors.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVPlanText.h"
#include "QVTableInterface.h"
#include "QVTableScans.h"

namespace {

QVTableInterface* memberAt(QVArray* list, int32_t i) {
  return static_cast<QVTableInterface*>(qvaObjectAtIndex(list, i));
}

QVArray* groupAt(const QVFetchGroups* sinfo, int32_t g) { return static_cast<QVArray*>(qvaObjectAtIndex(sinfo->ag, g)); }

int32_t lastOf(QVArray* group) { return qvaCount(group) - 1; }

bool isValuesList(const QVTableInterface* t) { return t->kind == IL2KindValues && !t->table; }

bool interrupted(const QVTableInterface* t) { return t->context && t->context->interruptRequest == 1; }

// Known before any stepping to have no row: its starting set is empty, or
// it has neither a table nor rows of its own and carries the empty mark.
bool knownEmpty(const QVTableInterface* m) {
  if (m->startingRows) return qvtrsCount(m->startingRows) == 0;
  return m->empty && !m->table;
}

// A later group back at its starting rows.
void resetGroup(QVArray* group, int32_t u) {
  const int32_t n = qvaCount(group);
  for (int32_t j = 0; j < n; j++) {
    QVTableInterface* m = memberAt(group, j);
    if (qvsrvDebugLevel > 1)
      ksLogMessage("_resetting G%d, tinf=%s, orgrc=%p", u, qvtinfDebugName(m), static_cast<void*>(m->startingRows));
    if (!m->restrictedRows && !m->rowArray && m->table) qvtinf::leaveScan(m);
    m->crow = nullptr;
    if (m->restrictedRows) qvtrsRelease(m->restrictedRows);
    m->restrictedRows = m->startingRows ? qvtrsRetain(m->startingRows) : nullptr;
    m->empty = 0;
  }
}

// Group u restricted by its joins from group u-1 and within itself.
bool restrictGroup(QVExecuteContext* context, int32_t u, QVFetchGroups* sinfo) {
  return qvtinf::_runIndexedJoins(context, u, u - 1, sinfo) &&
         qvtinf::_evaluateUnindexedJoinComponents(context, u, u - 1, sinfo) &&
         qvtinf::_evaluateIndexedJoinComponents(context, u, u, sinfo) &&
         qvtinf::_evaluateUnindexedJoinComponents(context, u, u, sinfo);
}

// Reset, restrict and position group u; 1 when it stands on a row.
int enterGroup(QVTableInterface* t, int32_t u, QVFetchGroups* sinfo) {
  QVArray* group = groupAt(sinfo, u);
  resetGroup(group, u);
  int more = 0;
  if (restrictGroup(t->context, u, sinfo)) more = qvtinf::_firstRow(group, lastOf(group));
  if (qvsrvDebugLevel > 1) {
    const int32_t n = qvaCount(group);
    for (int32_t j = 0; j < n; j++) {
      int32_t reduced = 0;
      QVTableInterface* m = memberAt(group, j);
      ksLogMessage("_prepareFirstRow, G%d, moreRows=%d, ti=%s, rc=%d", u, more, qvtinfDebugName(m),
                   qvtinfMemberRowCount(m, &reduced));
    }
  }
  return more;
}

void saveFeederRow(QVTableInterface* t, const QVFetchGroups* sinfo) {
  if (!t->outerJoin) return;
  QVTableInterface* first = memberAt(groupAt(sinfo, 0), 0);
  if (first) qvtinfSaveRowForOuterJoin(first);
}

// The residual WHERE list for the current combination: 1 TRUE, 0 not
// TRUE, -1 an error (or a null result) that ends the fetch.
int residualHolds(QVTableInterface* t) {
  if (qvaCount(t->sinfo.where) == 0) return 1;
  QVExpr result;
  qvexecWhereClause(t->context, t->sinfo.where, &result, t);
  if (result.convStatus != 0 || result.isNull) return -1;
  return result.truth == QVTruthTrue ? 1 : 0;
}

bool privilegesGrant(QVTableInterface* t) {
  return !qvtinfRowPrivilegesOn() || qvtinf::_rowsHasSELECTPrivilege(t->context, &t->sinfo);
}

// Whether the combination the groups stand on qualifies: 1, 0, or -1 for
// an error that ends the fetch.
int qualifies(QVTableInterface* t) {
  const int holds = residualHolds(t);
  if (holds != 1) return holds;
  return privilegesGrant(t) ? 1 : 0;
}

QVTableInterface* firstMember(const QVTableInterface* t) { return t->ftblsc > 0 ? memberAt(t->members, 0) : nullptr; }

// The row a qualifying combination stands for in a view check: the
// interface's own, or that of its base member.
QVTRow* checkedRow(QVTableInterface* t) {
  QVTableInterface* base = qvtinfBaseTableMember(t);
  return base ? qvtinfMemberRow(base) : nullptr;
}

// The rows the check interface yields, collected; null when it yields none.
QVTRowSet* collectYielded(QVTableInterface* check, QVTTableHandle* handle) {
  if (!qvtinfPrepareFirstRow(check)) return nullptr;
  QVTRowSet* yielded = qvtrsNew(handle);
  do {
    QVTRow* row = checkedRow(check);
    if (row) qvtrsAddRow(yielded, row);
  } while (qvtinfPrepareNextRow(check));
  return yielded;
}

// 1 when every changed row is among the yielded ones, else 362.
int changedRowsYielded(QVTableInterface* check, QVTRowSet* changed) {
  QVTableInterface* base = qvtinfBaseTableMember(check);
  QVTRowSet* yielded = base ? collectYielded(check, base->table) : nullptr;
  if (!yielded) {
    qvsesExceptionCondition(check->context, QVERR_VIEW_CHECK);
    return 0;
  }
  // The changed rows stay as they are: a copy loses the yielded ones.
  QVTRowSet* all = qvtinfCopyRowSet(changed);
  QVTRowSet* rest = qvtrsSubtract(all, yielded);
  const int32_t count = qvtrsCount(rest);
  qvtrsRelease(rest);
  qvtrsRelease(all);
  qvtrsRelease(yielded);
  if (count > 0) {
    qvsesExceptionCondition(check->context, QVERR_VIEW_CHECK);
    return 0;
  }
  return 1;
}

}  // namespace

namespace qvtinf {

int _rowsHasSELECTPrivilege(QVExecuteContext* context, QVFetchGroups* sinfo) {
  for (int32_t g = 0; g < sinfo->groupCount; g++) {
    QVArray* group = groupAt(sinfo, g);
    const int32_t n = qvaCount(group);
    for (int32_t j = 0; j < n; j++) {
      QVTableInterface* m = memberAt(group, j);
      if (qvsrvDebugLevel & 8) ksLogMessage("_rowsHasSELECTPrivilege, G%d, T%d=%s", g, j, qvtinfDebugName(m));
      if (m->metapk == m->pk || m->privilegeExempt) continue;
      QVTRow* row = qvtinfMemberRow(m);
      if (!row || !qvtinfRowActionIsOK(context, QVRowActionSelect, row, m->userKey)) return 0;
    }
  }
  return 1;
}

int _prepareFirstRow(QVTableInterface* t, QVFetchGroups* sinfo) {
  if (isValuesList(t)) {
    t->valuesPosition = 0;
    t->rowNumber = t->valuesCount;
    return t->valuesCount > 0 ? 1 : 0;
  }
  if (sinfo->groupCount < 1) return 0;
  QVArray* g0 = groupAt(sinfo, 0);
  if (qvsrvDebugLevel & 4) ksLogMessage("_prepareFirstRow entry");
  int more = _firstRow(g0, lastOf(g0));
  if (qvsrvDebugLevel & 4) {
    const int32_t n = qvaCount(g0);
    for (int32_t j = 0; j < n; j++) {
      int32_t reduced = 0;
      QVTableInterface* m = memberAt(g0, j);
      ksLogMessage("_prepareFirstRow, G0, ti=%s, rc=%d", qvtinfDebugName(m), qvtinfMemberRowCount(m, &reduced));
    }
  }
  if (!more) return 0;
  for (int32_t g = 1; g < sinfo->groupCount; g++) {
    QVArray* group = groupAt(sinfo, g);
    const int32_t n = qvaCount(group);
    for (int32_t j = 0; j < n; j++)
      if (knownEmpty(memberAt(group, j))) return 0;
  }
  for (;;) {
    bool positioned = true;
    for (int32_t u = 1; u < sinfo->groupCount;) {
      if (enterGroup(t, u, sinfo)) {
        u++;
        continue;
      }
      // Advance the nearest earlier later-group; the groups after it are
      // entered again.
      int32_t back = u - 1;
      while (back >= 1 && !_nextRow(groupAt(sinfo, back), lastOf(groupAt(sinfo, back)))) back--;
      if (back < 1) {
        positioned = false;
        break;
      }
      u = back + 1;
    }
    if (positioned) return 1;
    saveFeederRow(t, sinfo);
    if (!_nextRow(g0, lastOf(g0)) || interrupted(t)) return 0;
  }
}

int _prepareNextRow(QVTableInterface* t, int32_t g, QVFetchGroups* sinfo) {
  if (isValuesList(t)) {
    t->valuesPosition++;
    return t->valuesPosition < t->valuesCount ? 1 : 0;
  }
  if (g < 0 || g >= sinfo->groupCount) return 0;
  QVArray* group = groupAt(sinfo, g);
  if (_nextRow(group, lastOf(group))) return 1;
  if (g == 0 || interrupted(t)) return 0;
  while (_prepareNextRow(t, g - 1, sinfo)) {
    const int more = enterGroup(t, g, sinfo);
    if (qvsrvDebugLevel > 1)
      ksLogMessage("_prepareNextRow, G%d, moreRows=%d, ti=%s", g, more, qvtinfDebugName(memberAt(group, 0)));
    if (more) return 1;
    saveFeederRow(t, sinfo);
    if (interrupted(t)) return 0;
  }
  return 0;
}

void _collectWhereClauseComponents(QVTableInterface* t, QVFetchGroups* sinfo) {
  for (int32_t i = 0; i < t->ftblsc; i++) {
    QVTableInterface* m = memberAt(t->members, i);
    if (m) _collectWhereClauseComponents(m, sinfo);
  }
  if (!t->sinfo.where || t->sinfo.where == sinfo->where) return;
  if (!sinfo->where) sinfo->where = qvaAllocInit(0);
  if (qvsrvDebugLevel > 1)
    ksLogMessage("_collectWhereClauseComponents, %s, self->where=%p, count=%d, sinfo->where=%p", qvtinfDebugName(t),
                 static_cast<void*>(t->sinfo.where), qvaCount(t->sinfo.where), static_cast<void*>(sinfo->where));
  const int32_t n = qvaCount(t->sinfo.where);
  for (int32_t i = 0; i < n; i++) {
    void* component = qvaObjectAtIndex(t->sinfo.where, i);
    if (qvaIndexOfObjectIdenticalTo(sinfo->where, component) != QVAAbsentIndex) continue;
    if (qvsrvDebugLevel > 1)
      ksLogMessage("   adding %p to %p (self=%s)", component, static_cast<void*>(sinfo->where), qvtinfDebugName(t));
    qvaAddObject(sinfo->where, component);
  }
  qvaRelease(t->sinfo.where);
  t->sinfo.where = nullptr;
}

}  // namespace qvtinf

using namespace qvtinf;

int qvtinfPrepareTableForFetch(QVTableInterface* t) {
  if (qvsrvDebugLevel > 1) qvtinfTraceTree(t, 0);
  if (t->keepRows || (t->kind == IL2KindValues && t->lazy == 1)) return 1;
  qvaRelease(t->sinfo.g0);
  qvaRelease(t->sinfo.g1);
  t->sinfo.g0 = qvaAllocInit(0);
  t->sinfo.g1 = qvaAllocInit(0);
  if (!t->sinfo.where) t->sinfo.where = qvaAllocInit(0);
  if (qvsrvDebugLevel > 4) qvtinfDump(t, 0, 1);
  // A plan asked for is written while the query is prepared.
  QVPlanText* plan = t->plan && !t->sinfo.planText ? qvtinfPlanBegin(t->context) : nullptr;
  if (plan) t->sinfo.planText = plan;
  const int prepared = _prepareTableForFetch(t, 1, &t->sinfo);
  if (plan) {
    qvtinfPlanFinish(plan);
    t->sinfo.planText = nullptr;
  }
  if (!prepared) return 0;
  if (qvaCount(t->sinfo.where) > 0) {
    t->rcknown = 0;
  } else {
    qvaRelease(t->sinfo.where);
    t->sinfo.where = nullptr;
  }
  for (int32_t i = 0; i < t->sinfo.groupCount; i++) {
    QVArray* group = groupAt(&t->sinfo, i);
    const int32_t n = qvaCount(group);
    for (int32_t j = 0; j < n; j++) {
      QVTableInterface* m = memberAt(group, j);
      m->groupIndex = i;
      if (qvsrvDebugLevel > 1) {
        int32_t reduced = 0;
        const int32_t rc = qvtinfMemberRowCount(m, &reduced);
        ksLogMessage("qvtinfPrepareTableForFetch, G%d, T%d=%s, rc=%d, reduced=%d", i, j, qvtinfDebugName(m), rc,
                     reduced);
      }
    }
  }
  // A two-way join stays only on the member stepped later: the earlier one
  // is positioned before its partner's rows are known.
  for (int32_t i = 0; i < t->sinfo.groupCount; i++) {
    QVArray* group = groupAt(&t->sinfo, i);
    const int32_t n = qvaCount(group);
    for (int32_t j = 0; j < n; j++) {
      QVTableInterface* m = memberAt(group, j);
      for (int32_t k = qvaCount(m->joins) - 1; k >= 0; k--) {
        auto* join = static_cast<QVJoin*>(qvaObjectAtIndex(m->joins, k));
        auto* partner = static_cast<QVTableInterface*>(il2SlotPtr(join->cdb, IL2ColumnSlotTableInterface));
        const int32_t at = partner ? partner->groupIndex : QVNoGroup;
        if ((at == QVNoGroup || at > m->groupIndex) && join->shortcut == IL2NoKey) {
          if (qvsrvDebugLevel > 1)
            ksLogMessage("   removing part of two-way QVJoin, Tfrom=%s, Tto=%s, shortcut=%d", qvtinfDebugName(m),
                         qvtinfDebugName(partner), join->shortcut);
          if (join->partner) join->partner->partner = nullptr;
          if (void* kept = qvaRemoveObjectAtIndex(m->joins, k)) QVCommonFree(kept);
        }
      }
    }
  }
  for (int32_t i = 1; i < t->sinfo.groupCount; i++) {
    QVArray* group = groupAt(&t->sinfo, i);
    for (int32_t j = 0; j < qvaCount(group); j++) _cacheJoinColumns(memberAt(group, j));
  }
  if (qvsrvDebugLevel > 0) qvtinfDump(t, 0, 1);
  return 1;
}

int qvtinfPrepareFirstRow(QVTableInterface* t) {
  if (t->kind == IL2KindValues && t->lazy == 1 && !t->table) {
    t->valuesPosition = 0;
    t->rowNumber = t->valuesCount;
    return t->valuesCount > 0 ? 1 : 0;
  }
  // Each pass starts from the window as written (a cached subquery is
  // stepped once per outer row): the last pass used it up, and its done
  // mark, set where the window ended, holds for that pass only.
  if (t->windowSkip > 0 || t->windowLimit > 0) {
    if (t->rowLimit == 0 && t->windowLimit > 0) t->done = 0;
    t->skipCount = t->windowSkip;
    t->rowLimit = t->windowLimit;
  }
  if (t->rowLimit == 0) {
    t->done = 1;
    return 0;
  }
  if (t->countOnly || t->kind == IL2KindSelectUnique) {
    if (t->skipCount < 1) {
      t->rowNumber = 1;
      return 1;
    }
    t->done = 1;
    t->skipCount--;
    return 0;
  }
  t->rowNumber = 1;
  if (qvsrvDebugLevel > 9)
    ksLogMessage("qvtinfPrepareFirstRow, %s, self->where=%p, count=%d", qvtinfDebugName(t),
                 static_cast<void*>(t->sinfo.where), qvaCount(t->sinfo.where));
  int r = _prepareFirstRow(t, &t->sinfo);
  while (r == 1) {
    const int ok = qualifies(t);
    if (ok < 0) {
      r = 0;
      break;
    }
    if (ok) break;
    r = _prepareNextRow(t, t->sinfo.groupCount - 1, &t->sinfo);
  }
  t->rowNumber = 0;
  if (r == 1) {
    if (t->skipCount > 0) {
      t->skipCount--;
      return qvtinfPrepareNextRow(t);
    }
    if (t->rowLimit > 0) t->rowLimit--;
  }
  return r;
}

int qvtinfPrepareNextRow(QVTableInterface* t) {
  if (t->kind == IL2KindValues && !t->table) {
    t->valuesPosition++;
    return t->valuesPosition < t->valuesCount ? 1 : 0;
  }
  if (t->countOnly || t->kind == IL2KindSelectUnique || t->done) return 0;
  t->rowNumber++;
  for (;;) {
    if (_prepareNextRow(t, t->sinfo.groupCount - 1, &t->sinfo) != 1) {
      t->rowNumber--;
      return 0;
    }
    const int ok = qualifies(t);
    if (ok < 0) {
      t->rowNumber--;
      return 0;
    }
    if (!ok) continue;
    if (t->skipCount > 0) {
      t->skipCount--;
      continue;
    }
    if (t->rowLimit < 0) return 1;
    if (t->rowLimit == 0) {
      t->done = 1;
      return 0;
    }
    t->rowLimit--;
    return 1;
  }
}

void qvtinfCountRows(QVTableInterface* t, QVDecimal* count) {
  qvdecFromInt(count, 0);
  if (t->rcknown) {
    const int32_t countOnly = t->countOnly;
    t->countOnly = 0;
    qvtinfRowCount(t, count);
    t->countOnly = countOnly;
    return;
  }
  int64_t n = 0;
  for (int r = _prepareFirstRow(t, &t->sinfo); r; r = _prepareNextRow(t, t->sinfo.groupCount - 1, &t->sinfo)) {
    const int ok = residualHolds(t);
    if (ok < 0) break;
    if (!ok) continue;
    qvtinfRetainCurrentRows(t);
    n++;
  }
  qvdecFromLongLong(count, static_cast<int32_t>(n >> 32), static_cast<uint32_t>(n & 0xFFFFFFFFu));
}

void qvtinfRetainCurrentRows(QVTableInterface* t) {
  const QVTTransaction* transaction = t->context ? t->context->transaction : nullptr;
  if (transaction && transaction->mode == 3 && transaction->discipline == 2) return;
  for (int32_t i = 0; i < t->ftblsc; i++) {
    QVTableInterface* m = memberAt(t->members, i);
    if (m) qvtinfRetainCurrentRows(m);
  }
  if (t->restrictedRows) return;
  if (QVTRow* row = qvtinfReadMemberRow(t)) qvtRetainRow(row);
}

int qvtinfCheckViewRows(QVTableInterface* t, QVTRowSet* rows) {
  QVTableInterface* first = firstMember(t);
  if (!t->table && first && !first->table && !qvtinfCheckViewRows(first, rows)) return 0;
  QVTableInterface* base = qvtinfBaseTableMember(t);
  if (base) {
    if (base->restrictedRows) qvtrsRelease(base->restrictedRows);
    base->restrictedRows = qvtrsRetain(rows);
    base->empty = 0;
  }
  if (t->evco == QVViewCheckNone) return 1;
  return changedRowsYielded(t, rows);
}

int qvtinfCheckViewRowSet(QVTableInterface* view, QVTableInterface* check) {
  QVTableInterface* viewFirst = firstMember(view);
  QVTableInterface* checkFirst = firstMember(check);
  if (viewFirst && checkFirst && !viewFirst->table && !qvtinfCheckViewRowSet(viewFirst, checkFirst)) return 0;
  if (view->evco == QVViewCheckNone) return 1;
  check->evco = QVViewCheckNone;
  int ok = 1;
  if (view->vcrc) {
    ok = changedRowsYielded(check, view->vcrc);
    qvtrsRelease(view->vcrc);
    view->vcrc = nullptr;
  }
  return ok;
}

void qvtinfSetKeepRows(QVTableInterface* t, int32_t value) {
  t->keepRows = value;
  for (int32_t i = 0; i < t->ftblsc; i++) {
    QVTableInterface* m = memberAt(t->members, i);
    if (m) qvtinfSetKeepRows(m, value);
  }
}

QVTableInterface* qvtinfBaseTableMember(QVTableInterface* t) {
  while (t && !t->table) t = firstMember(t);
  return t;
}

void qvtinfTraceTree(QVTableInterface* t, int32_t indent) {
  ksLogMessage("%*s%s, ftc=%d, rc=%d, where=%p, count=%d", indent, "", qvtinfDebugName(t), t->ftblsc, t->retainCount,
               static_cast<void*>(t->sinfo.where), qvaCount(t->sinfo.where));
  for (int32_t i = 0; i < t->ftblsc; i++) {
    QVTableInterface* m = memberAt(t->members, i);
    if (m) qvtinfTraceTree(m, indent + 3);
  }
}
