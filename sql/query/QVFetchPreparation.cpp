// Fetch preparation: a set-up interface turned into one that can be
// stepped. The tables it reads are gathered into a fetch-group record,
// each is restricted by its own components, the driving table is chosen by
// row counts (three candidates and a factor of 10), the others are ordered
// into later groups along their joins, and the residual WHERE list is
// collected. An interface that cannot be stepped in place (lazy 0) is then
// built: its combinations are stepped into a temporary build table, outer
// joins padded, and it reads that table like a base table from then on.
//
// Work record: a lazy interface works in its caller's record; one that is
// built works in a record of its own on the stack and hands itself up as a
// member of group 0 of the caller's record.
//
// Failure: an evaluation error of the residual list, of a column or of a
// conversion returns 0 at once with the error in the context; a partly
// built table stays with the interface and goes with it. Grouping, set
// operations, DISTINCT and ordering go through the build-table hooks
// (QVBuildTable.h): a query that needs one left empty fails with 123.
//
// Decision beyond the described steps: the preserved side of an outer join
// that is stepped in a later group (the right side of a FULL JOIN) is
// padded from all its starting rows that found no partner; collecting its
// rows only where a combination failed loses those that never met one.
//
// One context, one thread; nothing is locked here.
#include <cstring>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "QVArray.h"
#include "QVBuildTable.h"
#include "QVCommonAlloc.h"
#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVEvaluate.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVIndexLists.h"
#include "QVPrivilegeCache.h"
#include "QVRowPrivileges.h"
#include "QVSessionErrors.h"
#include "QVStorageTable.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVPlanText.h"
#include "QVTableInterface.h"
#include "QVTableScans.h"
#include "QVTableInterfaceSupport.h"

namespace {

const QVBuildTableHooks kNoHooks{};
const QVBuildTableHooks* gHooks = &kNoHooks;

constexpr int32_t kLastOuterComparison = QVCompareOuterBoth;

QVTableInterface* at(QVArray* list, int32_t i) { return static_cast<QVTableInterface*>(qvaObjectAtIndex(list, i)); }
QVArray* groupAt(const QVFetchGroups* s, int32_t g) { return static_cast<QVArray*>(qvaObjectAtIndex(s->ag, g)); }

bool isSetOperation(int32_t kind) { return kind == IL2KindUnion || kind == IL2KindExcept || kind == IL2KindIntersect; }

QVTableInterface* ownerOf(IL2Atom* column) {
  return static_cast<QVTableInterface*>(il2SlotPtr(column, IL2ColumnSlotTableInterface));
}

int32_t rowCountOf(QVTableInterface* t, int32_t* reduced) {
  int32_t r = 0;
  const int32_t rc = qvtinfMemberRowCount(t, &r);
  if (reduced) *reduced = r;
  return rc;
}

int32_t joinCount(const QVTableInterface* t) { return qvaCount(t->joins); }
QVJoin* joinAt(const QVTableInterface* t, int32_t i) { return static_cast<QVJoin*>(qvaObjectAtIndex(t->joins, i)); }

bool joinsIntoPrimaryKey(const QVJoin* join) { return join->partner && join->partner->primaryKey == QVNoKeyPK; }

bool missingHook(QVExecuteContext* context, const void* hook, const char* what) {
  if (hook) return false;
  qvsesExceptionCondition2(context, QVERR_NOT_EVALUABLE, what);
  return true;
}

QVArray* newGroups() {
  QVArray* groups = qvaAllocInit(QVAArrayOfArrays);
  qvaSetReleaseObjects(groups, 1);
  return groups;
}

// The record's group 0, made (with a group count of 1) when there is none.
QVArray* groupZero(QVFetchGroups* s) {
  if (!s->ag) s->ag = newGroups();
  if (qvaCount(s->ag) == 0) qvaAddObject(s->ag, qvaAllocInit(0));
  if (s->groupCount < 1) s->groupCount = 1;
  return groupAt(s, 0);
}

void freeGroups(QVFetchGroups* s) {
  qvaRelease(s->ag);
  s->ag = nullptr;
  s->groupCount = 0;
}

void offerToCache(QVTableInterface* t) {
  if (qvtinfHasOuterColumn(t) || !t->cacheable) return;
  qvecInsertInTableInterfaceCache(t->context, t, t->node);
  qvtinfSetKeepRows(t, 1);
}

// The member of a side of a join whose rows stand for the side: the side
// itself, or the first member down its chain that reads a table.
QVTableInterface* sideTable(QVTableInterface* side) {
  QVTableInterface* t = side;
  while (t && !t->table && t->ftblsc > 0) t = at(t->members, 0);
  return t && t->table ? t : side;
}

// ---------------------------------------------------------------------------
// Planning the groups.

struct Candidate {
  QVTableInterface* t = nullptr;
  int32_t rc = 0;
  int32_t reduced = 0;
};

void traceCandidate(const char* which, const Candidate& c) {
  if (qvsrvDebugLevel > 0 && c.t)
    ksLogMessage("   %s: name=%s, rc=%d, jc=%d, reduced=%d, iojft=%d", which, qvtinfDebugName(c.t), c.rc,
                 joinCount(c.t), c.reduced, c.t->isOuterJoinFeederTable);
}

QVTableInterface* chooseDrivingTable(QVArray* g0) {
  Candidate best1, best2, best3;
  for (int32_t i = qvaCount(g0) - 1; i >= 0; i--) {
    QVTableInterface* m = at(g0, i);
    int32_t reduced = 0;
    const int32_t rc = rowCountOf(m, &reduced);
    if (m->isOuterJoinFeederTable) {
      best1 = {m, rc, reduced};
      break;
    }
    if (!best1.t || rc < best1.rc) best1 = {m, rc, reduced};
    if (joinCount(m) != 1) continue;
    if (!best2.t || rc < best2.rc) best2 = {m, rc, reduced};
    QVJoin* join = joinAt(m, 0);
    if (!joinsIntoPrimaryKey(join)) continue;
    Candidate c{m, rc, reduced};
    QVTableInterface* partner = ownerOf(join->cdb);
    if (partner) {
      int32_t partnerReduced = 0;
      const int32_t partnerRc = rowCountOf(partner, &partnerReduced);
      if (partnerReduced && partnerRc < rc) c = {partner, partnerRc, 1};
    }
    if (!best3.t || c.rc < best3.rc) best3 = c;
  }
  traceCandidate("bestChoice1", best1);
  traceCandidate("bestChoice2", best2);
  traceCandidate("bestChoice3", best3);
  if (!best1.t || best1.t->isOuterJoinFeederTable) return best1.t;
  Candidate chosen = best1;
  if (best2.t && joinCount(best1.t) > 1) {
    int32_t intoKeys = 0;
    for (int32_t j = 0; j < joinCount(best1.t); j++) intoKeys += joinsIntoPrimaryKey(joinAt(best1.t, j)) ? 1 : 0;
    bool takeSecond;
    if (intoKeys == joinCount(best1.t))
      takeSecond = joinsIntoPrimaryKey(joinAt(best2.t, 0)) && best2.rc <= best1.rc;
    else
      takeSecond = !(best1.reduced && !best2.reduced && best1.rc < best2.rc);
    if (takeSecond) {
      chosen = best2;
      if (qvsrvDebugLevel > 0) ksLogMessage("   made bestChoice2 new bestChoice");
    }
  }
  if (best3.t && best3.t != chosen.t && chosen.rc > best3.rc / 10) {
    chosen = best3;
    if (qvsrvDebugLevel > 0) ksLogMessage("   made bestChoice3 new bestChoice");
  }
  return chosen.t;
}

// A member moved out of G0 starts each later group from the rows it has
// now. One already known to be empty keeps an empty starting set, so that
// a reset of its group does not bring its rows back. A later group is
// walked once per combination of the groups before it: a table small
// enough to be filtered at preparation is walked through a set of its rows,
// a cursor step per row, instead of a scan that loads each row again under
// the table's mutex.
void moveToLaterGroups(QVTableInterface* self, QVTableInterface* m, QVFetchGroups* s) {
  if (qvsrvDebugLevel > 1) ksLogMessage("   _prepareTableForFetch, %s, %s: G0 => G1", qvtinfDebugName(self), qvtinfDebugName(m));
  if (m->startingRows) qvtrsRelease(m->startingRows);
  m->startingRows = m->restrictedRows ? qvtrsRetain(m->restrictedRows) : nullptr;
  if (m->empty && m->table && !m->startingRows) m->startingRows = qvtrsNew(m->table);
  if (!m->startingRows && m->table && !m->rowArray && rowCountOf(m, nullptr) <= qvtinf::kManualWhereLimit)
    m->startingRows = qvtinf::allRows(m);
  qvaInsertObjectAtIndex(s->g1, 0, m);
}

void formLaterGroups(QVTableInterface* self, QVFetchGroups* s) {
  while (qvaCount(s->g1) > 1) {
    QVArray* next = qvaAllocInit(0);
    for (int32_t i = qvaCount(s->g1) - 1; i >= 0; i--) {
      QVTableInterface* m = at(s->g1, i);
      bool add = false;
      for (int32_t j = 0; j < joinCount(m); j++) {
        QVJoin* join = joinAt(m, j);
        QVTableInterface* to = ownerOf(join->cdb);
        const bool outside = qvaIndexOfObjectIdenticalTo(s->g1, to) == QVAAbsentIndex;
        if (outside) {
          if (qvsrvDebugLevel > 1 && join->shortcut != IL2NoKey)
            ksLogMessage("_prepareTableForFetch, shortcut removed, Tfrom=%s, Tto=%s, shortcut=%d", qvtinfDebugName(m),
                         qvtinfDebugName(to), join->shortcut);
          join->shortcut = IL2NoKey;
          add = true;
        }
        if (qvsrvDebugLevel > 1)
          ksLogMessage("   %s, G1: from=%s, to=%s, add2ng=%d", qvtinfDebugName(self), qvtinfDebugName(m),
                       qvtinfDebugName(to), outside ? 1 : 0);
      }
      if (add) {
        if (qvsrvDebugLevel > 1)
          ksLogMessage("   %s, G1: from=%s added to new group", qvtinfDebugName(self), qvtinfDebugName(m));
        qvaInsertObjectAtIndex(next, 0, m);
      }
    }
    if (qvaCount(next) == 0) {
      qvaRelease(next);
      break;
    }
    for (int32_t i = 0; i < qvaCount(next); i++) qvaRemoveObjectIdenticalTo(s->g1, at(next, i));
    qvaAddObject(s->ag, next);
  }
  if (qvaCount(s->g1) > 0) {
    qvaAddObject(s->ag, s->g1);
    s->g1 = qvaAllocInit(0);
  }
  s->groupCount = qvaCount(s->ag);
  if (qvsrvDebugLevel > 1)
    for (int32_t g = 0; g < s->groupCount; g++)
      for (int32_t j = 0; j < qvaCount(groupAt(s, g)); j++)
        ksLogMessage("   %s, G%d, T%d %s", qvtinfDebugName(self), g, j, qvtinfDebugName(at(groupAt(s, g), j)));
}

void planGroups(QVTableInterface* t, QVFetchGroups* s) {
  for (int32_t i = 0; i < qvaCount(s->g0); i++) qvtinf::_evaluateStaticWhereComponents(at(s->g0, i), s);
  QVTableInterface* driver = chooseDrivingTable(s->g0);
  for (int32_t i = qvaCount(s->g0) - 1; i >= 0; i--) {
    QVTableInterface* m = at(s->g0, i);
    if (m == driver) continue;
    qvaRemoveObjectAtIndex(s->g0, i);
    moveToLaterGroups(t, m, s);
  }
  if (qvaCount(s->g0) == 0 && qvaCount(s->g1) > 0) {
    int32_t best = 0, bestRc = 0;
    for (int32_t i = 0; i < qvaCount(s->g1); i++) {
      const int32_t rc = rowCountOf(at(s->g1, i), nullptr);
      if (i == 0 || rc < bestRc) best = i, bestRc = rc;
    }
    QVTableInterface* m = at(s->g1, best);
    if (qvsrvDebugLevel > 1) ksLogMessage("   _prepareTableForFetch, %s, %s: G1 => G0", qvtinfDebugName(t), qvtinfDebugName(m));
    qvaRemoveObjectAtIndex(s->g1, best);
    qvaAddObject(s->g0, m);
  }
  if (!s->ag) {
    s->ag = newGroups();
    qvaAddObject(s->ag, s->g0);
  } else {
    QVArray* zero = groupZero(s);
    for (int32_t i = 0; i < qvaCount(s->g0); i++) qvaAddObject(zero, at(s->g0, i));
    qvaRelease(s->g0);
  }
  s->g0 = qvaAllocInit(0);
  formLaterGroups(t, s);
  // Join index lists take headers whose partners stand in earlier groups:
  // every group's members know their group before the lists are made.
  for (int32_t g = 0; g < s->groupCount; g++)
    for (int32_t j = 0; j < qvaCount(groupAt(s, g)); j++) at(groupAt(s, g), j)->groupIndex = g;
  for (int32_t k = 1; k < s->groupCount; k++) {
    qvtinf::_buildIndexInfo(t->context, k, k - 1, s);
    qvtinf::_buildIndexInfo(t->context, k, k, s);
  }
  qvtinfPlanGroupsAndJoins(static_cast<QVPlanText*>(s->planText), s);
  if (isSetOperation(t->kind)) return;
  for (int32_t i = 0; i < t->ftblsc; i++)
    if (QVTableInterface* m = at(t->members, i)) qvtinf::_collectWhereClauseComponents(m, s);
  if (t->sinfo.where && t->sinfo.where != s->where) {
    if (!s->where) s->where = qvaAllocInit(0);
    for (int32_t i = 0; i < qvaCount(t->sinfo.where); i++) {
      void* component = qvaObjectAtIndex(t->sinfo.where, i);
      if (qvaIndexOfObjectIdenticalTo(s->where, component) == QVAAbsentIndex) qvaAddObject(s->where, component);
    }
    qvaRelease(t->sinfo.where);
    t->sinfo.where = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Building.

int32_t roleOf(IL2Atom* cd) { return il2Kind(cd) == IL2KindExpressionColumnDescr ? il2SlotInt(cd, IL2ColumnSlotTable) : 0; }

IL2Atom* columnAt(const QVTableInterface* t, int32_t i) {
  return i < t->plc ? il2ListItem(t->pickList, i) : il2ListItem(t->extraPickList, i - t->plc);
}

IL2Atom* chainEnd(IL2Atom* cd) {
  while (il2Slot(cd, IL2ColumnSlotStandsFor)) cd = il2Slot(cd, IL2ColumnSlotStandsFor);
  return cd;
}

// Whether the value has the type node's code and parameters (the words the
// node has of the seven a value keeps).
bool sameType(const QVExpr* value, const IL2Atom* type) {
  const uint32_t words = il2WordCount(type) < 7 ? il2WordCount(type) : 7;
  if (words < 3) return false;
  for (uint32_t i = 2; i < words; i++)
    if (value->typeWords[i] != *il2SlotAddress(type, int(i) - 1)) return false;
  return true;
}

// The value of one column for the current combination into the build row.
// 1 stored, 0 after an error; isNull tells whether it was NULL.
int storeColumn(QVTableInterface* t, QVTRow* row, int32_t i, IL2Atom* cd, bool* isNull) {
  QVExpr value;
  qvexecClearValue(&value);
  qvtinfGetValueFromColumnDescr(t, cd, &value);
  if (value.convStatus != 0) return 0;
  IL2Atom* type = il2Slot(cd, IL2ColumnSlotType);
  if (value.isNull) {
    *isNull = true;
    return qvtSetColumnValue(row, static_cast<uint32_t>(i), nullptr, 0) ? 1 : 0;
  }
  // A column read straight from a row keeps its stored bytes.
  if (!value.isLoaded && value.stored && sameType(&value, type))
    return qvtSetColumnValue(row, static_cast<uint32_t>(i), value.stored, value.length) ? 1 : 0;
  qvexecLoadValue(&value);
  QVExpr converted;
  if (qvexecConvertValue(t->context, &value, type, &converted, 1) != 0) return 0;
  if (converted.isNull) *isNull = true;
  return qvtinfPutBuildValue(row, static_cast<uint32_t>(i), &converted);
}

struct BuildState {
  QVTableInterface* t;
  QVTTableHandle* build;
  QVFetchGroups* s;
  QVTableInterface* left;   // M: the left side's rows
  QVTableInterface* right;  // N
  bool outerJoin;
  bool distinct;
  bool grouped;
  bool distinctSetFunctions;
  // The row of a duplicate, not entered anywhere: the next row fills it
  // again instead of taking a new one (retained; deleted when left over).
  QVTRow* slot = nullptr;
};

bool preservesLeft(const QVTableInterface* t) { return t->joinType != QVJoinRight; }
bool preservesRight(const QVTableInterface* t) { return t->joinType != QVJoinLeft; }

void keepInnerJoinRow(QVTableInterface* side) {
  if (!side) return;
  if (side->table) {
    if (!side->crow) return;
    if (!side->innerJoinRows) side->innerJoinRows = qvtrsNew(side->table);
    qvtrsAddRow(side->innerJoinRows, side->crow);
  } else if (side->ftblsc > 0) {
    qvtinfSaveRowForInnerJoin(at(side->members, 0));
  }
}

void keepOuterJoinRows(const BuildState& b) {
  if (preservesLeft(b.t) && b.left) qvtinfSaveRowForOuterJoin(b.left);
  if (preservesRight(b.t) && b.right) qvtinfSaveRowForOuterJoin(b.right);
}

// Every row a side steps over, kept as an outer-join row.
void keepAllRows(QVTableInterface* side) {
  QVArray* alone = qvaAllocInit(0);
  qvaAddObject(alone, side);
  for (int more = qvtinf::_firstRow(alone, 0); more; more = qvtinf::_nextRow(alone, 0)) qvtinfSaveRowForOuterJoin(side);
  qvaRelease(alone);
}

// One build row for the combination; 1, 0 after an error, -1 when the
// build ends here (a duplicate under stop-at-duplicate).
int buildRow(BuildState& b) {
  QVTableInterface* t = b.t;
  // Every column but the group expressions is written below, and those a
  // duplicate's row never held.
  QVTRow* row = b.slot ? b.slot : qvtInsertRow(b.build);
  b.slot = nullptr;
  if (!row) {
    qvsesExceptionCondition(t->context, qvtErrorCode(t->context->transaction));
    return 0;
  }
  bool hasNull = false;
  for (int32_t i = 0; i < t->columnTotal; i++) {
    IL2Atom* cd = columnAt(t, i);
    const int32_t role = roleOf(cd);
    if (role == QVRoleOverGroups || (role == QVRoleSetFunction && b.distinctSetFunctions)) continue;
    if (!storeColumn(t, row, i, cd, &hasNull)) {
      qvtReleaseRow(row);
      return 0;
    }
  }
  if (b.distinctSetFunctions)
    for (int32_t i = 0; i < t->columnTotal; i++) {
      IL2Atom* cd = columnAt(t, i);
      if (roleOf(cd) == QVRoleSetFunction && !storeColumn(t, row, i, cd, &hasNull)) {
        qvtReleaseRow(row);
        return 0;
      }
    }
  if (b.outerJoin) {
    if (preservesLeft(t)) keepInnerJoinRow(b.left);
    if (preservesRight(t)) keepInnerJoinRow(b.right);
  }
  int result = 1;
  if (b.grouped && t->incrementalGrouping) {
    int32_t reuse = 0;
    if (!gHooks->_accumulateGroup(t, row, &reuse)) result = 0;
    if (reuse) b.slot = row;
  } else if (b.distinct) {
    QVTRow* equal = qvtFindEqualRow(row, 1);
    if (equal && equal != row) {
      qvtReleaseRow(equal);
      if (!(t->nullsDistinct && hasNull)) {
        b.slot = row;
        t->duplicateSeen = 1;
        if (t->stopAtDuplicate) result = -1;
      }
    } else if (equal) {
      qvtReleaseRow(equal);
    }
  } else {
    qvtEndRowUpdate(row);
  }
  if (b.slot != row) qvtReleaseRow(row);
  return result;
}

// A slot left over after the last row goes.
void dropSlot(BuildState& b) {
  if (!b.slot) return;
  qvtMarkRowDeleted(b.slot);
  qvtReleaseRow(b.slot);
  b.slot = nullptr;
}

// Rows of a preserved side that never found a partner: its outer-join rows
// minus its inner-join rows; for a side stepped in a later group, all its
// starting rows minus its inner-join rows.
QVTRowSet* rowsToPad(QVTableInterface* side, bool laterGroup) {
  QVTRowSet* pad = nullptr;
  if (laterGroup) {
    if (side->startingRows) {
      pad = qvtinfCopyRowSet(side->startingRows);
    } else {
      // No starting set: every row of the table (one found empty before the
      // groups were planned has an empty starting set instead).
      pad = qvtinf::allRows(side);
    }
    if (pad && side->outerJoinRows) {
      QVTRowSet* both = qvtrsUnion(pad, side->outerJoinRows);
      qvtrsRelease(pad);
      pad = both;
    }
    if (side->outerJoinRows) qvtrsRelease(side->outerJoinRows);
  } else {
    pad = side->outerJoinRows;
  }
  side->outerJoinRows = nullptr;
  if (pad && side->innerJoinRows) {
    QVTRowSet* rest = qvtrsSubtract(pad, side->innerJoinRows);
    qvtrsRelease(pad);
    pad = rest;
  }
  if (side->innerJoinRows) qvtrsRelease(side->innerJoinRows);
  side->innerJoinRows = nullptr;
  return pad;
}

int padSide(BuildState& b, QVTableInterface* side) {
  if (!side || !side->table) return 1;
  const bool later = qvaIndexOfObjectIdenticalTo(groupAt(b.s, 0), side) == QVAAbsentIndex;
  QVTRowSet* pad = rowsToPad(side, later);
  if (!pad) return 1;
  QVTRow* const current = side->crow;
  int ok = 1;
  for (bool more = qvtrsFirst(pad); more && ok; more = qvtrsNext(pad)) {
    side->crow = qvtrsCurrent(pad);
    ok = gHooks->_insertPaddedRow ? gHooks->_insertPaddedRow(b.t, b.build, side)
                                  : qvtinfInsertPaddedRow(b.t, b.build, side);
  }
  side->crow = current;
  qvtrsRelease(pad);
  return ok;
}

int padOuterJoins(BuildState& b) {
  QVTableInterface* t = b.t;
  if (b.outerJoin) {
    if (preservesLeft(t) && !padSide(b, b.left)) return 0;
    if (preservesRight(t) && !padSide(b, b.right)) return 0;
    return 1;
  }
  if (t->outerJoinOperator < QVCompareOuterLeft || t->outerJoinOperator > kLastOuterComparison) return 1;
  for (int32_t g = 0; g < b.s->groupCount; g++)
    for (int32_t j = 0; j < qvaCount(groupAt(b.s, g)); j++) {
      QVTableInterface* m = at(groupAt(b.s, g), j);
      if (m->outerJoinRows && !padSide(b, m)) return 0;
    }
  return 1;
}

// The row of an aggregate over no rows: COUNT 0, other set functions NULL,
// expressions over them evaluated.
int insertEmptyAggregateRow(QVTableInterface* t, QVTTableHandle* build) {
  QVTRow* row = qvtInsertRow(build);
  if (!row) return 0;
  int ok = 1;
  for (int32_t i = 0; i < t->columnTotal && ok; i++) {
    IL2Atom* cd = columnAt(t, i);
    const int32_t role = roleOf(cd);
    IL2Atom* function = il2Slot(cd, IL2ColumnSlotExpression);
    const bool isSetFunction = il2Kind(function) == IL2KindSetFunction;
    if (role == QVRoleSetFunction || isSetFunction) {
      const int32_t code = il2SlotInt(function, 2);
      if (code == QVSetFunctionCount || code == QVSetFunctionCountRows) {
        QVExpr zero;
        qvexecClearValue(&zero);
        qvexecSetType(&zero, il2Slot(cd, IL2ColumnSlotType));
        zero.isLoaded = 1;
        qvdecFromInt(&zero.inlineDecimal, 0);
        zero.decimal = &zero.inlineDecimal;
        ok = qvtinfPutBuildValue(row, static_cast<uint32_t>(i), &zero);
      }
    } else if (role == QVRoleOverGroups) {
      bool isNull = false;
      t->crow = row;
      ok = storeColumn(t, row, i, cd, &isNull);
      t->crow = nullptr;
    }
  }
  qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  return ok;
}

// Every pick-list descriptor now names a column of the build table.
void rewritePickList(QVTableInterface* t) {
  for (int32_t i = 0; i < t->plc; i++) {
    IL2Atom* cd = il2ListItem(t->pickList, i);
    il2SetKind(cd, IL2KindTableColumnDescr);
    il2SetSlot(cd, IL2ColumnSlotKey, IL2NoKey);
    il2SetSlot(cd, IL2ColumnSlotPosition, i + 1);
    il2SetSlot(cd, IL2ColumnSlotTable, t->pk);
    il2SetSlot(cd, IL2ColumnSlotExpression, nullptr);
    il2SetSlot(cd, IL2ColumnSlotTableInterface, static_cast<void*>(t));
    il2SetSlot(cd, IL2ColumnSlotStandsFor, nullptr);
    il2SetSlot(cd, IL2ColumnSlotSpare, nullptr);
  }
}

// The members go; the interface reads its build table through its pick
// list from now on, its row count known.
void readBuildTable(QVTableInterface* t, QVTTableHandle* build) {
  for (int32_t i = 0; i < t->ftblsc; i++) qvtinfRelease(at(t->members, i), 1);
  qvaSetReleaseObjects(t->members, 0);
  qvaRelease(t->members);
  t->members = nullptr;
  t->ftblsc = 0;
  rewritePickList(t);
  t->table = build;
  t->crow = nullptr;
  t->scan = QVTScan{};
  t->rcknown = 1;
}

int collectRowArray(QVTableInterface* t, QVTTableHandle* build) {
  const int32_t n = qvtRowCount(build);
  t->rowArray = static_cast<QVTRow**>(QVCommonMalloc(sizeof(QVTRow*) * static_cast<size_t>(n > 0 ? n : 1), "QVTRow*6"));
  t->rowArrayCount = 0;
  QVTScan scan{};
  for (QVTRow* row = qvtFirstRow(&scan, build); row; row = qvtNextRow(&scan)) {
    if (t->rowArrayCount < n)
      t->rowArray[t->rowArrayCount++] = row;
    else
      qvtReleaseRow(row);
  }
  t->rowArrayPosition = 0;
  return 1;
}

// The count of a lone COUNT(*) query as a value of its column's type.
bool countValue(IL2Atom* cd, const QVDecimal* count, QVExpr* v) {
  qvexecClearValue(v);
  qvexecSetType(v, il2Slot(cd, IL2ColumnSlotType));
  v->isLoaded = 1;
  v->inlineDecimal = *count;
  v->decimal = &v->inlineDecimal;
  switch (qvexecTypeCode(v)) {
    case QVTypeInteger: return qvdecToInt(count, &v->ival) == 0;
    case QVTypeSmallint: return qvdecToShort(count, &v->sival) == 0;
    case QVTypeLongint: return qvdecToLongLong(count, &v->longValue) == 0;
    default: return true;
  }
}

// A materialised lone COUNT(*) (no GROUP BY, no HAVING): its one row is
// the number of qualifying combinations, which needs no grouping.
bool isLoneCount(const QVTableInterface* t) {
  if (!t->aggregate || t->groupByNode || t->havingNode || t->columnTotal != 1) return false;
  IL2Atom* cd = il2ListItem(t->pickList, 0);
  IL2Atom* function = il2Slot(cd, IL2ColumnSlotExpression);
  return roleOf(cd) == QVRoleSetFunction && il2Kind(function) == IL2KindSetFunction &&
         il2SlotInt(function, 2) == QVSetFunctionCountRows;
}

int insertCountRow(QVTableInterface* t, QVTTableHandle* build, int64_t counted) {
  QVDecimal count;
  qvdecFromLongLong(&count, static_cast<int32_t>(counted >> 32), static_cast<uint32_t>(counted & 0xFFFFFFFFu));
  QVTRow* row = qvtInsertRow(build);
  QVExpr value;
  const bool ok = row && countValue(il2ListItem(t->pickList, 0), &count, &value) &&
                  qvtinfPutBuildValue(row, 0, &value) && qvtEndRowUpdate(row);
  if (row) qvtReleaseRow(row);
  if (!ok) qvsesExceptionCondition(t->context, qvtErrorCode(t->context->transaction));
  return ok ? 1 : 0;
}

// MIN or MAX of one column of the query's only table, with nothing else to
// compute or filter: the table reads the one row its index puts first or
// last (NULLs, which MIN and MAX pass over, sort first and are passed over
// by the index too).
void extremeThroughIndex(QVTableInterface* t, QVFetchGroups* s) {
  if (!t->incrementalGrouping || t->groupByNode || t->columnTotal != 1 || qvaCount(s->where) > 0 ||
      qvtinfRowPrivilegesOn() || s->groupCount != 1 || qvaCount(groupAt(s, 0)) != 1)
    return;
  IL2Atom* cd = columnAt(t, 0);
  IL2Atom* function = il2Slot(cd, IL2ColumnSlotExpression);
  if (roleOf(cd) != QVRoleSetFunction || il2Kind(function) != IL2KindSetFunction) return;
  const int32_t code = il2SlotInt(function, IL2SetFunctionSlotCode);
  if (code != QVSetFunctionMin && code != QVSetFunctionMax) return;
  int32_t isExpression = 1;
  IL2Atom* column = qvtinf::_calculateTargetColumn(t, il2Slot(function, IL2SetFunctionSlotArgument), &isExpression,
                                                   nullptr);
  QVTableInterface* owner = column ? ownerOf(column) : nullptr;
  if (!owner || owner != at(groupAt(s, 0), 0) || owner->restrictedRows || owner->empty) return;
  owner->restrictedRows = code == QVSetFunctionMin ? qvqoptMinRowViaIndex(owner->indexList, column)
                                                   : qvqoptMaxRowViaIndex(owner->indexList, column);
}

// What the query needs of the hooks, checked before anything is built.
bool hooksPresent(QVTableInterface* t) {
  QVExecuteContext* c = t->context;
  if (isSetOperation(t->kind))
    return !missingHook(c, reinterpret_cast<const void*>(gHooks->_fillSetOperation),
                        t->kind == IL2KindUnion ? "UNION" : t->kind == IL2KindExcept ? "EXCEPT" : "INTERSECT");
  const bool grouped =
      ((t->queryFlags & QVQueryGrouping) || t->groupByNode || t->havingNode || t->aggregate) && !isLoneCount(t);
  if (grouped && (missingHook(c, reinterpret_cast<const void*>(gHooks->prepareGrouping), "GROUP BY") ||
                  missingHook(c, reinterpret_cast<const void*>(gHooks->_accumulateGroup), "GROUP BY") ||
                  missingHook(c, reinterpret_cast<const void*>(gHooks->finishGrouping), "GROUP BY")))
    return false;
  if (t->distinct && missingHook(c, reinterpret_cast<const void*>(gHooks->_indexAllColumns), "DISTINCT")) return false;
  if (t->orderByNode && missingHook(c, reinterpret_cast<const void*>(gHooks->_sortRows), "ORDER BY")) return false;
  return true;
}

int build(QVTableInterface* t, QVFetchGroups* s, QVFetchGroups* given) {
  if (qvsrvDebugLevel > 0) {
    ksLogMessage("   building table, %s, cols=%d, where=%p", qvtinfDebugName(t), t->columnTotal,
                 static_cast<void*>(s->where));
    for (int32_t g = 0; g < s->groupCount; g++)
      for (int32_t j = 0; j < qvaCount(groupAt(s, g)); j++) {
        int32_t reduced = 0;
        QVTableInterface* m = at(groupAt(s, g), j);
        const int32_t rc = rowCountOf(m, &reduced);
        ksLogMessage("   %s, G%d, T%d rc=%d, reduced=%d, %s", qvtinfDebugName(t), g, j, rc, reduced, qvtinfDebugName(m));
      }
  }
  if (!hooksPresent(t)) return 0;
  QVExecuteContext* context = t->context;
  QVTTableHandle* table = qvcatCreateStorageTable(context, t->pickList, t->extraPickList, 1);
  if (!table) return 0;
  s->planText = nullptr;
  t->incrementalGrouping = 0;
  t->metapk = IL2NoKey;
  t->groupRowId = QVSingleGroupRow;
  t->privilegeExempt = 1;
  BuildState b{t, table, s, nullptr, nullptr, false, t->distinct != 0, false, false};
  const bool loneCount = isLoneCount(t);
  b.grouped = (t->queryFlags & QVQueryGrouping) != 0 && !loneCount;
  // DISTINCT of a grouped query applies to its groups (finishGrouping).
  if (b.grouped) b.distinct = false;
  int64_t counted = 0;
  if (b.grouped && !gHooks->prepareGrouping(t, table)) return 0;
  if (b.grouped) extremeThroughIndex(t, s);
  if (b.distinct) {
    if (!gHooks->_indexAllColumns(t, table)) return 0;
  } else if (b.grouped && !t->incrementalGrouping && gHooks->_createIndexForDistinctSetFunctions) {
    b.distinctSetFunctions = gHooks->_createIndexForDistinctSetFunctions(t, table) != 0;
  }
  t->pk = static_cast<int32_t>(table->tableId);
  int ok = 1;
  if (isSetOperation(t->kind)) {
    ok = gHooks->_fillSetOperation(t, table);
  } else {
    b.outerJoin = t->outerJoin && t->joinType != QVJoinInner;
    if (b.outerJoin) {
      for (int32_t i = 0; i < t->plc; i++) {
        IL2Atom* cd = il2ListItem(t->pickList, i);
        if (il2Slot(cd, IL2ColumnSlotSpare)) il2SetSlot(cd, IL2ColumnSlotSpare, chainEnd(il2Slot(cd, IL2ColumnSlotSpare)));
      }
      b.left = t->ftblsc > 0 ? sideTable(at(t->members, 0)) : nullptr;
      b.right = t->ftblsc > 1 ? sideTable(at(t->members, 1)) : nullptr;
    }
    for (int32_t g = 1; g < s->groupCount; g++)
      for (int32_t j = 0; j < qvaCount(groupAt(s, g)); j++) qvtinf::_cacheJoinColumns(at(groupAt(s, g), j));
    // Each combination's values are copied into its build row before the
    // next step: the input may be read in place.
    if (!b.outerJoin) qvtinfStepGroupsInPlace(s, 1);
    const bool leftEmptyBefore = b.left && b.left->empty;
    const bool rightEmptyBefore = b.right && b.right->empty;
    int more = qvtinf::_prepareFirstRow(t, s);
    if (!more) {
      if (b.outerJoin) {
        for (QVTableInterface* side : {preservesLeft(t) ? b.left : nullptr, preservesRight(t) ? b.right : nullptr}) {
          if (!side || (side == b.left ? leftEmptyBefore : rightEmptyBefore)) continue;
          side->empty = 0;
          if (side->startingRows && !side->restrictedRows) side->restrictedRows = qvtrsRetain(side->startingRows);
          if (qvtinf::_firstRowDirect(side)) keepAllRows(side);
        }
      } else if (t->outerJoinOperator >= QVCompareOuterLeft && t->outerJoinOperator <= kLastOuterComparison) {
        if (t->outerJoinOperator != QVCompareOuterRight && t->outerJoinLeftTarget) keepAllRows(t->outerJoinLeftTarget);
        if (t->outerJoinOperator != QVCompareOuterLeft && t->outerJoinRightTarget) keepAllRows(t->outerJoinRightTarget);
      }
    }
    for (; more && ok; more = qvtinf::_prepareNextRow(t, s->groupCount - 1, s)) {
      bool holds = true;
      if (qvaCount(s->where) > 0) {
        QVExpr truth;
        qvexecWhereClause(context, s->where, &truth, t);
        if (truth.isNull || truth.convStatus != 0) {
          ok = 0;
          break;
        }
        holds = truth.truth == QVTruthTrue;
      }
      if (holds && loneCount) {
        counted++;
      } else if (holds && t->joinType != QVJoinUnion) {
        const int r = buildRow(b);
        if (r == 0) ok = 0;
        if (r < 0) break;
      } else if (b.outerJoin) {
        keepOuterJoinRows(b);
      }
    }
    dropSlot(b);
    qvtinfStepGroupsInPlace(s, 0);
    if (ok) ok = padOuterJoins(b);
    if (ok && loneCount) ok = insertCountRow(t, table, counted);
  }
  if (qvsrvDebugLevel > 0) ksLogMessage("   new table (%s) has %d rows", qvtinfDebugName(t), qvtRowCount(table));
  QVCommonFree(t->distinctSetFunctionColumns);
  t->distinctSetFunctionColumns = nullptr;
  t->distinctSetFunctionCount = 0;
  QVCommonFree(t->groupingBuffer);
  t->groupingBuffer = nullptr;
  if (!ok) {
    t->table = table;
    return 0;
  }
  if (qvtRowCount(table) == 0 && t->aggregate && !t->groupByNode) {
    t->aggregate = 0;
    if (!insertEmptyAggregateRow(t, table)) return 0;
  }
  qvtinfSaveDescriptors(t);
  if (b.grouped && !gHooks->finishGrouping(t, table)) return 0;
  readBuildTable(t, table);
  t->aggregate = 0;
  t->outerJoin = 0;
  if (t->kind == IL2KindJoin || t->kind == IL2KindUnion || t->kind == IL2KindValues) t->kind = IL2KindSelect;
  if (!t->empty && t->orderByNode) {
    if (!t->rowArray) collectRowArray(t, table);
    if (!gHooks->_sortRows(t, 0, t->rowArray, t->rowArrayCount)) return 0;
  }
  offerToCache(t);
  qvaAddObject(groupZero(given), t);
  return 1;
}

}  // namespace

QVTRowSet* qvtinfCopyRowSet(QVTRowSet* set) {
  QVTRowSet* copy = qvtrsNew(set->handle);
  for (bool more = qvtrsFirst(set); more; more = qvtrsNext(set)) {
    QVTRow* row = qvtrsCurrent(set);
    qvtrsAddRowWithId(copy, row, qvtRowId(row));
  }
  return copy;
}

void qvtinfSetBuildTableHooks(const QVBuildTableHooks* hooks) { gHooks = hooks ? hooks : &kNoHooks; }
const QVBuildTableHooks* qvtinfBuildTableHooks() { return gHooks; }

int qvtinfInsertPaddedRow(QVTableInterface* t, QVTTableHandle* build, QVTableInterface* preserved) {
  QVTRow* row = qvtInsertRow(build);
  if (!row) return 0;
  int ok = 1;
  for (int32_t i = 0; i < t->plc && ok; i++) {
    IL2Atom* cd = il2ListItem(t->pickList, i);
    IL2Atom* end = chainEnd(cd);
    IL2Atom* partner = il2Slot(cd, IL2ColumnSlotSpare);
    IL2Atom* source = cd;
    if (partner && ownerOf(end) != preserved) {
      source = partner;
    } else if (!partner && il2Kind(end) != IL2KindExpressionColumnDescr && ownerOf(end) != preserved) {
      continue;  // the other side's column stays NULL
    }
    bool isNull = false;
    ok = storeColumn(t, row, i, source, &isNull);
  }
  if (ok) qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  return ok;
}

int qvtinfPutBuildValue(QVTRow* row, uint32_t column, const QVExpr* v) {
  if (v->isNull) return qvtSetColumnValue(row, column, nullptr, 0) ? 1 : 0;
  if (!v->isLoaded) return qvtSetColumnValue(row, column, v->stored, v->length) ? 1 : 0;
  uint8_t bytes[2 * QVDecImageSize];
  const void* data = bytes;
  uint32_t length = 0;
  auto be = [&](uint64_t n, uint32_t width) {
    for (uint32_t k = 0; k < width; k++) bytes[k] = static_cast<uint8_t>(n >> (8 * (width - 1 - k)));
    length = width;
  };
  switch (qvexecTypeCode(v)) {
    case QVTypePrimaryKey: be(static_cast<uint32_t>(v->pkValue), 4); break;
    case QVTypeBoolean: be(v->truth, 1); break;
    case QVTypeInteger:
    case QVTypeYearMonthInterval: be(static_cast<uint32_t>(v->ival), 4); break;
    case QVTypeSmallint: be(static_cast<uint16_t>(v->sival), 2); break;
    case QVTypeTinyint: be(v->tival, 1); break;
    case QVTypeLongint: be(static_cast<uint64_t>(v->longValue), 8); break;
    case QVTypeDouble:
    case QVTypeDecimal:
      qvdecToBytes(v->decimal, bytes);
      length = QVDecImageSize;
      break;
    case QVTypeFloat:
    case QVTypeReal:
    case QVTypeNumeric:
    case QVTypeDate:
    case QVTypeTime:
    case QVTypeTimeTZ:
    case QVTypeTimestamp:
    case QVTypeTimestampTZ:
    case QVTypeDayTimeInterval:
      qvdecToBytes(v->decimal, bytes);
      length = QVShortDecimalSize;
      break;
    case QVTypeCharacter:
    case QVTypeVarchar:
      data = v->chars;
      length = v->length;
      break;
    case QVTypeBit:
    case QVTypeVarbit:
      data = v->bits;
      length = v->length;
      break;
    case QVTypeClob:
    case QVTypeBlob:
      data = v->stored;
      length = v->length;
      break;
    case QVTypeCircaDate: {
      uint8_t second[QVDecImageSize];
      qvdecToBytes(&v->circa[0], bytes);
      qvdecToBytes(&v->circa[1], second);
      memcpy(bytes + QVShortDecimalSize, second, QVShortDecimalSize);
      length = 2 * QVShortDecimalSize;
      break;
    }
    default:
      return 0;
  }
  return qvtSetColumnValue(row, column, data, length) ? 1 : 0;
}

void qvtinfSaveDescriptors(QVTableInterface* t) {
  if (t->savedDescriptors || t->plc <= 0) return;
  t->savedDescriptors =
      static_cast<IL2Atom**>(QVCommonCalloc(static_cast<size_t>(t->plc), sizeof(IL2Atom*), "IL2ColumnDescr*1"));
  for (int32_t i = 0; i < t->plc; i++) {
    IL2Atom* cd = il2ListItem(t->pickList, i);
    const size_t bytes = il2WordCount(cd) * sizeof(uint64_t);
    auto* copy = static_cast<IL2Atom*>(QVCommonMalloc(bytes, "IL2ColumnDescr*1"));
    memcpy(copy, cd, bytes);
    t->savedDescriptors[i] = copy;
  }
}

void qvtinfRestoreDescriptors(QVTableInterface* t) {
  if (!t->savedDescriptors) return;
  for (int32_t i = 0; i < t->plc; i++) {
    IL2Atom* copy = t->savedDescriptors[i];
    IL2Atom* cd = il2ListItem(t->pickList, i);
    if (copy && cd) memcpy(cd, copy, il2WordCount(copy) * sizeof(uint64_t));
    QVCommonFree(copy);
  }
  QVCommonFree(t->savedDescriptors);
  t->savedDescriptors = nullptr;
}

namespace qvtinf {

QVTRowSet* allRows(QVTableInterface* m) {
  QVTRowSet* rows = qvtrsNew(m->table);
  QVTScan scan{};
  for (QVTRow* row = qvtFirstRow(&scan, m->table); row; row = qvtNextRow(&scan)) {
    qvtrsAddRowWithId(rows, row, qvtRowId(row));
    qvtReleaseRow(row);
  }
  return rows;
}

int _prepareTableForFetch(QVTableInterface* t, int32_t outer, QVFetchGroups* sinfo) {
  const QVPrivilegeServices& privileges = qvpchkServices();
  t->userKey = privileges.qvsesUserKey && t->context ? privileges.qvsesUserKey(t->context->session) : IL2NoKey;
  const bool buildTable = t->lazy != 1;
  QVFetchGroups local{};
  QVFetchGroups* s = sinfo;
  if (buildTable) {
    local.planText = sinfo->planText;
    local.g0 = qvaAllocInit(0);
    local.g1 = qvaAllocInit(0);
    s = &local;
  }
  if (qvsrvDebugLevel > 1)
    ksLogMessage("_prepareTableForFetch, %s, outer=%d, buildTable=%d, evalSelect=%d, lsinfo=%p", qvtinfDebugName(t),
                 outer, buildTable ? 1 : 0, t->evalSelect, static_cast<void*>(sinfo));
  void* const givenPlan = sinfo->planText;
  if (t->plan == 0) s->planText = nullptr;
  if (!s->g0) s->g0 = qvaAllocInit(0);
  if (!s->g1) s->g1 = qvaAllocInit(0);
  int ok = 1;
  if (isSetOperation(t->kind)) {
    for (int32_t i = 0; i < t->ftblsc; i++)
      if (QVTableInterface* m = at(t->members, i)) (void)qvtinfPrepareTableForFetch(m);
  } else {
    for (int32_t i = 0; i < t->ftblsc && ok; i++) {
      QVTableInterface* m = at(t->members, i);
      if (!m) continue;
      if (m->lazy == 1 && m->countOnly && !t->countOnly) {
        // A lone COUNT(*) whose parent reads its value: stepped in the
        // parent's groups it would stand for the rows it counts.
        materialise(m);
        ok = qvtinfPrepareTableForFetch(m);
        if (ok) qvaAddObject(s->g0, m);
      } else if (m->lazy == 1) {
        ok = _prepareTableForFetch(m, 0, s);
      } else {
        if (qvsrvDebugLevel > 0)
          ksLogMessage("   _prepareTableForFetch, %s, nested group table (%s) => %p.G0", qvtinfDebugName(t),
                       qvtinfDebugName(m), static_cast<void*>(s));
        qvaAddObject(s->g0, m);
      }
      if (ok && s->ag && s->g0) {
        for (int32_t g = 0; g < qvaCount(s->ag); g++)
          for (int32_t j = 0; j < qvaCount(groupAt(s, g)); j++) qvaAddObject(s->g0, at(groupAt(s, g), j));
        freeGroups(s);
      }
    }
  }
  qvqoptTrimIndexes(t->indexList, 1);
  sinfo->planText = givenPlan;
  if (ok && (t->table || (t->kind == IL2KindValues && t->lazy == 0))) {
    if (qvsrvDebugLevel > 1) ksLogMessage("   _prepareTableForFetch, %s, => G0(%p)", qvtinfDebugName(t), static_cast<void*>(s->g0));
    qvaAddObject(s->g0, t);
  }
  const bool planned = ok && t->evalSelect && (buildTable || outer == 1);
  if (planned) planGroups(t, s);
  if (ok && planned && buildTable) {
    ok = build(t, s, sinfo);
  } else if (ok && planned) {
    if (qvaCount(s->where) == 0 && !qvtinfRowPrivilegesOn()) {
      t->rcknown = 1;
      if (!qvtinf::rowCountKnown(t)) t->rcknown = 0;
    }
    if (t->orderByNode) {
      if (missingHook(t->context, reinterpret_cast<const void*>(gHooks->_sortSingleTable), "ORDER BY")) return 0;
      return gHooks->_sortSingleTable(t);
    }
    offerToCache(t);
  } else if (ok && buildTable) {
    QVArray* zero = groupZero(sinfo);
    for (int32_t g = 0; g < qvaCount(s->ag); g++)
      for (int32_t j = 0; j < qvaCount(groupAt(s, g)); j++) qvaAddObject(zero, at(groupAt(s, g), j));
    for (int32_t j = 0; j < qvaCount(s->g0); j++) qvaAddObject(zero, at(s->g0, j));
  }
  if (buildTable) {
    qvaRelease(local.g0);
    qvaRelease(local.g1);
    qvaRelease(local.where);
    freeGroups(&local);
    sinfo->planText = givenPlan;
  }
  return ok;
}

}  // namespace qvtinf
