#include "QVLocalDeferredChecks.h"

#include <map>
#include <utility>
#include <vector>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVIntegrityChecks.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

namespace {

struct Check {
  QVTableInterface* tableInterface;
  void* indexList;
  QVTRow* row;
  IL2Atom* constraint;
  char kind;
  QVTableInterface* second;
};

struct Action {
  int32_t kind;
  void* table;
  intptr_t constraintKey;
  void* first;
  void* second;
  QVTRowSet* rowSet;
};

void retain(QVTableInterface* tableInterface) {
  if (tableInterface && qvecServices()->qvtiRetain) qvecServices()->qvtiRetain(tableInterface);
}
void release(QVTableInterface* tableInterface) {
  if (tableInterface && qvecServices()->qvtiRelease) qvecServices()->qvtiRelease(tableInterface);
}

}  // namespace

struct QVLocalDeferredChecks {
  std::map<std::pair<intptr_t, QVTRow*>, Check> checks;
  std::vector<Action> actions;
};

QVLocalDeferredChecks* qvlocalNewDeferredChecks() { return new QVLocalDeferredChecks(); }

void qvlocalFreeDeferredChecks(QVLocalDeferredChecks* store) {
  if (!store) return;
  qvlocalDiscardDeferredChecks(store);
  delete store;
}

void qvlocalAddDeferredCheck(QVLocalDeferredChecks* store, QVExecuteContext* context, QVTableInterface* tableInterface,
                             void* indexList, QVTRow* row, IL2Atom* constraint, char kind,
                             QVTableInterface* secondTableInterface) {
  const intptr_t key = il2SlotInt(constraint, IL2ConstraintSlotKey);
  auto [at, added] = store->checks.try_emplace({key, row});
  if (!added) return;
  at->second = {tableInterface, indexList, row, constraint, kind, secondTableInterface};
  retain(tableInterface);
  retain(secondTableInterface);
  if (row) qvtRetainRow(row);
  // The nodes and key copies the check reads must outlive the statement.
  qvecSetZoneMarks(context);
}

void qvlocalAddDeferredAction(QVLocalDeferredChecks* store, QVExecuteContext* context, int32_t kind, void* table,
                              intptr_t constraintKey, void* first, void* second, void* rowSet) {
  auto* rows = static_cast<QVTRowSet*>(rowSet);
  store->actions.push_back({kind, table, constraintKey, first, second, rows ? qvtrsRetain(rows) : nullptr});
  qvecSetZoneMarks(context);
}

int32_t qvlocalDeferredCheckCount(const QVLocalDeferredChecks* store) {
  return store ? int32_t(store->checks.size() + store->actions.size()) : 0;
}

int qvlocalRunDeferredChecks(QVLocalDeferredChecks* store, QVExecuteContext* context) {
  const int32_t before = context->errorCount + context->exceptionCount;
  for (auto& entry : store->checks) {
    Check& c = entry.second;
    qvexecRunDeferredCheck(context, c.kind, c.constraint, c.indexList, c.row, c.tableInterface, c.second);
  }
  for (Action& a : store->actions)
    qvexecRunDeferredAction(context, a.kind, a.table, a.constraintKey, a.first, a.second);
  qvlocalDiscardDeferredChecks(store);
  return context->errorCount + context->exceptionCount == before ? 1 : 0;
}

void qvlocalDiscardDeferredChecks(QVLocalDeferredChecks* store) {
  if (!store) return;
  for (auto& entry : store->checks) {
    release(entry.second.tableInterface);
    release(entry.second.second);
    if (entry.second.row) qvtReleaseRow(entry.second.row);
  }
  store->checks.clear();
  for (Action& a : store->actions)
    if (a.rowSet) qvtrsRelease(a.rowSet);
  store->actions.clear();
}
