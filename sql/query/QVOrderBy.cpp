// ORDER BY (contract in QVBuildTableAlgorithms.h): the row array of a built
// interface sorted by its sort keys, and the single-table sort, which
// collects the qualifying rows of an interface's one table member into the
// member's row array and sorts them there, without a build table.
//
// A sort key names its column by its 1-based ordinal among the result
// columns; a key on an expression names a hidden column that the SELECT
// initialiser appended to the extra pick list, found by its descriptor. The
// compiled keys are read, never rewritten, so a query can run again.
// Ascending order puts NULLs first; descending reverses it.
#include <vector>

#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "QVArray.h"
#include "QVBuildTableAlgorithms.h"
#include "QVBuildTableSupport.h"
#include "QVCommonAlloc.h"
#include "QVEvaluate.h"
#include "QVExecuteContext.h"
#include "QVTRowSet.h"
#include "QVTableInterfaceSupport.h"

namespace {

constexpr int32_t kAscending = -1;  // the direction word of an ascending key

IL2Atom* chainEnd(IL2Atom* cd) {
  while (il2Slot(cd, IL2ColumnSlotStandsFor)) cd = il2Slot(cd, IL2ColumnSlotStandsFor);
  return cd;
}

// The build column of a sort key: an expression key's hidden column by its
// descriptor, else the ordinal.
int32_t keyColumn(const QVTableInterface* t, IL2Atom* key) {
  IL2Atom* column = il2Slot(key, IL2SortKeySlotColumn);
  for (int32_t k = 0; k < t->eplc; k++)
    if (il2ListItem(t->extraPickList, k) == column) return t->plc + k;
  return il2SlotInt(key, IL2SortKeySlotPosition) - 1;
}

qvbuild::SortKey sortKey(QVTableInterface* t, IL2Atom* key, int32_t column) {
  return {column, qvbuild::collationOf(t->context, il2Slot(key, IL2SortKeySlotCollation)),
          il2SlotInt(key, IL2SortKeySlotDirection) == kAscending ? 1 : -1,
          il2Slot(il2Slot(key, IL2SortKeySlotColumn), IL2ColumnSlotType)};
}

int sortBy(QVTableInterface* t, const std::vector<qvbuild::SortKey>& keys, int32_t depth, QVTRow** rows,
           int32_t count) {
  auto none = [](QVTRow**, int32_t) { return 1; };
  return qvbuild::sortByKeys(t->context, keys, size_t(depth), rows, count, none);
}

}  // namespace

namespace qvtinf {

int _sortRows(QVTableInterface* t, int32_t depth, QVTRow** rows, int32_t count) {
  std::vector<qvbuild::SortKey> keys;
  for (int k = 0; k < il2ListCount(t->orderByNode); k++) {
    IL2Atom* key = il2ListItem(t->orderByNode, k);
    keys.push_back(sortKey(t, key, keyColumn(t, key)));
  }
  return sortBy(t, keys, depth, rows, count);
}

int _sortSingleTable(QVTableInterface* t) {
  QVTableInterface* member = memberAt(t, 0);
  if (t->ftblsc != 1 || !member || !member->table) return 1;
  QVExecuteContext* context = t->context;
  QVFetchGroups* s = &t->sinfo;
  std::vector<QVTRow*> rows;
  int ok = 1;
  for (int more = _prepareFirstRow(t, s); more; more = _prepareNextRow(t, s->groupCount - 1, s)) {
    if (qvaCount(s->where) > 0) {
      QVExpr truth;
      qvexecWhereClause(context, s->where, &truth, t);
      if (truth.isNull || truth.convStatus != 0 || truth.truth != QVTruthTrue) continue;
    }
    if (!member->crow) continue;
    qvtRetainRow(member->crow);
    rows.push_back(member->crow);
  }
  qvaRelease(s->where);
  s->where = nullptr;
  qvaRelease(member->sinfo.where);
  member->sinfo.where = nullptr;
  if (member->restrictedRows) qvtrsRelease(member->restrictedRows);
  member->restrictedRows = nullptr;
  if (qvsrvDebugLevel > 0)
    ksLogMessage("   _sortSingleTable, %s, %s, rows=%zu", qvtinfDebugName(t), qvtinfDebugName(member), rows.size());
  if (rows.empty()) {
    member->empty = 1;
    t->empty = 1;
    return ok;
  }
  member->rowArray = static_cast<QVTRow**>(QVCommonMalloc(sizeof(QVTRow*) * rows.size(), "QVTRow*5"));
  for (size_t i = 0; i < rows.size(); i++) member->rowArray[i] = rows[i];
  member->rowArrayCount = int32_t(rows.size());
  member->rowArrayPosition = 0;
  member->crow = nullptr;
  // The keys name the member's own columns: each result column is a column
  // of its table (through an alias's copy at most).
  std::vector<qvbuild::SortKey> keys;
  for (int k = 0; k < il2ListCount(t->orderByNode); k++) {
    IL2Atom* key = il2ListItem(t->orderByNode, k);
    IL2Atom* column = chainEnd(il2ListItem(t->pickList, il2SlotInt(key, IL2SortKeySlotPosition) - 1));
    keys.push_back(sortKey(t, key, il2SlotInt(column, IL2ColumnSlotPosition) - 1));
  }
  return sortBy(t, keys, 0, member->rowArray, member->rowArrayCount);
}

}  // namespace qvtinf
