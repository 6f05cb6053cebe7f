/*
 * Holds constraint checks and actions that wait for a later moment, and the modes that say which
 * constraints wait. Checks are added with references to what they need, then either run through
 * runChecksOf or dropped by qvlocalDiscardDeferredChecks, and both ways give the references back
 * through discard. Setting a constraint to immediate inside a transaction runs its waiting entries
 * at once. Failures are not returned by the single checks but show in the counters of the context.
 */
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

// Holds one reference each on the row and the two table interfaces while it waits; the index list
// and the constraint are plain pointers.
struct Check {
  QVTableInterface* tableInterface;
  void* indexList;
  QVTRow* row;
  IL2Atom* constraint;
  char kind;
  QVTableInterface* second;
};

// Only the row set is held by a reference. The other pointers are kept as given and have to stay
// valid until the action runs or is dropped.
struct Action {
  int32_t kind;
  void* table;
  intptr_t constraintKey;
  void* first;
  void* second;
  QVTRowSet* rowSet;
};

// A service that is not supplied is skipped, and so is a null interface, so callers can pass an
// optional second table without a test.
void retain(QVTableInterface* tableInterface) {
  if (tableInterface && qvecServices()->qvtiRetain) qvecServices()->qvtiRetain(tableInterface);
}
void release(QVTableInterface* tableInterface) {
  if (tableInterface && qvecServices()->qvtiRelease) qvecServices()->qvtiRelease(tableInterface);
}

}  // namespace

struct QVLocalDeferredChecks {
  // The key is constraint and row, so a row waits at most once for a constraint. The reference on
  // the row keeps its address from being reused while it is part of a key.
  std::map<std::pair<intptr_t, QVTRow*>, Check> checks;
  std::vector<Action> actions;
  int32_t allMode = -1;  // -1 none, 0 all immediate, 1 all deferred
  std::map<intptr_t, int32_t> modes;
};

namespace {

// Stands for ALL wherever a constraint key is expected, so no single constraint can use this value
// as its key.
constexpr intptr_t kAllConstraints = 0x7FFFFFFF;

void runCheck(QVExecuteContext* context, Check& c) {
  qvexecRunDeferredCheck(context, c.kind, c.constraint, c.indexList, c.row, c.tableInterface, c.second);
}
void runAction(QVExecuteContext* context, Action& a) {
  qvexecRunDeferredAction(context, a.kind, a.table, a.constraintKey, a.first, a.second);
}
// Gives back exactly what qvlocalAddDeferredCheck took, and serves for checks that ran as well as
// for those dropped unrun.
void discard(Check& c) {
  release(c.tableInterface);
  release(c.second);
  if (c.row) qvtReleaseRow(c.row);
}
void discard(Action& a) {
  if (a.rowSet) qvtrsRelease(a.rowSet);
}

// The pending checks of one constraint (all of them for ALL), run and gone.
void runChecksOf(QVLocalDeferredChecks* store, QVExecuteContext* context, intptr_t key) {
  for (auto at = store->checks.begin(); at != store->checks.end();) {
    if (key != kAllConstraints && at->first.first != key) {
      ++at;
      continue;
    }
    // The check runs before its references are released, since it still reads the row and the
    // tables. erase returns the next entry, so the loop does not step forward itself.
    runCheck(context, at->second);
    discard(at->second);
    at = store->checks.erase(at);
  }
  // Actions run after the checks and in the order they were added. An index stays usable if the
  // vector moves, and after an erase the same index names the next action.
  for (size_t i = 0; i < store->actions.size();) {
    if (key != kAllConstraints && store->actions[i].constraintKey != key) {
      i++;
      continue;
    }
    runAction(context, store->actions[i]);
    discard(store->actions[i]);
    store->actions.erase(store->actions.begin() + std::ptrdiff_t(i));
  }
}

}  // namespace

QVLocalDeferredChecks* qvlocalNewDeferredChecks() { return new QVLocalDeferredChecks(); }

void qvlocalFreeDeferredChecks(QVLocalDeferredChecks* store) {
  if (!store) return;
  // The entries hold plain pointers that no destructor releases, so they have to be discarded
  // before the store is deleted.
  qvlocalDiscardDeferredChecks(store);
  delete store;
}

void qvlocalAddDeferredCheck(QVLocalDeferredChecks* store, QVExecuteContext* context, QVTableInterface* tableInterface,
                             void* indexList, QVTRow* row, IL2Atom* constraint, char kind,
                             QVTableInterface* secondTableInterface) {
  const intptr_t key = il2SlotInt(constraint, IL2ConstraintSlotKey);
  auto [at, added] = store->checks.try_emplace({key, row});
  // The same row changed twice under one constraint is checked once; leaving here also avoids
  // references that nobody would release.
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
  // The row set is retained for the waiting action and released by discard; null is allowed.
  store->actions.push_back({kind, table, constraintKey, first, second, rows ? qvtrsRetain(rows) : nullptr});
  qvecSetZoneMarks(context);
}

int32_t qvlocalDeferredCheckCount(const QVLocalDeferredChecks* store) {
  return store ? int32_t(store->checks.size() + store->actions.size()) : 0;
}

int qvlocalRunDeferredChecks(QVLocalDeferredChecks* store, QVExecuteContext* context) {
  // Success is measured by the counters: 1 when no error or exception was added. A failing check
  // does not stop the others, and the store is empty afterwards in either case.
  const int32_t before = context->errorCount + context->exceptionCount;
  runChecksOf(store, context, kAllConstraints);
  return context->errorCount + context->exceptionCount == before ? 1 : 0;
}

// Drops the entries without running them; the constraint modes stay as they are.
void qvlocalDiscardDeferredChecks(QVLocalDeferredChecks* store) {
  if (!store) return;
  for (auto& entry : store->checks) discard(entry.second);
  store->checks.clear();
  for (Action& a : store->actions) discard(a);
  store->actions.clear();
}

int qvlocalConstraintIsImmediate(const QVLocalDeferredChecks* store, intptr_t constraintKey, int initiallyDeferred,
                                 int deferrable) {
  if (!deferrable) return initiallyDeferred ? 0 : 1;
  if (store->allMode >= 0) return store->allMode == 0 ? 1 : 0;
  const auto found = store->modes.find(constraintKey);
  if (found != store->modes.end()) return found->second == 0 ? 1 : 0;
  return initiallyDeferred ? 0 : 1;
}

int qvlocalSetConstraintsMode(QVLocalDeferredChecks* store, QVExecuteContext* context, intptr_t constraintKey,
                              int32_t mode, bool inTransaction) {
  if (constraintKey == kAllConstraints) {
    store->allMode = mode;
    store->modes.clear();
  } else {
    store->modes[constraintKey] = mode;
  }
  // Deferring, or setting a mode outside a transaction, only records it. The result is 1 even when
  // a check fails here, so the caller has to look at the context's counters.
  if (mode == 0 && inTransaction) runChecksOf(store, context, constraintKey);
  return 1;
}

// Forgets the modes only; waiting checks and actions stay in the store.
void qvlocalResetConstraintModes(QVLocalDeferredChecks* store) {
  store->allMode = -1;
  store->modes.clear();
}
