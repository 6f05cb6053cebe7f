/*
 * Collects constraint checks during a transaction and runs them either at commit or when a
 * constraint is switched back to immediate. Recording stores what a check needs and retains the
 * counted objects; a run passes them to the routines behind gServices, and a release gives them
 * back. Results of the routines are not looked at here: a violation shows only in the context's
 * error counts, which qvacCommitTransaction compares afterwards to choose between commit and
 * rollback. Discarding empties the checks but keeps the store and its modes, which have their own
 * reset.
 */
#include "QVDeferredChecks.h"

#include <map>
#include <utility>
#include <vector>

#include "IL2Atom.h"
#include "QVAgentConnection.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVSession.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"

struct QVDeferredActionCheck {
  int32_t kind;  // 1: unique rows of a row set; other: through an index
  void* table;
  intptr_t constraintKey;
  void* first;
  void* second;
  void* rowSet;  // retained
};

// The map order puts all checks of one constraint side by side, which
// qvacRunDeferredChecksOfConstraint relies on to walk them as one range.
struct QVDeferredStore {
  std::map<std::pair<intptr_t, QVTRow*>, QVDeferredConstraintCheck> checks;
  std::vector<QVDeferredActionCheck> actions;
  std::vector<std::pair<intptr_t, int32_t>> modes;  // per constraint, by identity
};

namespace {

const QVDeferredCheckServices* gServices = nullptr;

// With make false the result may be null, which callers take as nothing deferred and no modes set,
// so merely asking allocates nothing.
QVDeferredStore* storeOf(QVAgentConnection* connection, bool make) {
  if (!connection->deferredStore && make) connection->deferredStore = new QVDeferredStore();
  return connection->deferredStore;
}

// The session current at the time of the run gets the violations, even if another session of the
// connection recorded the check. Null without a current session.
QVExecuteContext* currentContext(QVAgentConnection* connection) {
  return connection->currentSession ? connection->currentSession->context : nullptr;
}

void notBuilt(QVExecuteContext* context) {
  if (context) qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "deferred constraint checks");
}

void retainInterface(QVTableInterface* tableInterface) {
  if (tableInterface && qvecServices()->qvtiRetain) qvecServices()->qvtiRetain(tableInterface);
}
void releaseInterface(QVTableInterface* tableInterface) {
  if (tableInterface && qvecServices()->qvtiRelease) qvecServices()->qvtiRelease(tableInterface);
}

// The pointers are not cleared, so each record may pass through here once only; callers erase or
// clear the entry right after.
void releaseCheck(QVDeferredConstraintCheck& check) {
  releaseInterface(check.tableInterface);
  releaseInterface(check.secondTableInterface);
  if (check.indexList && gServices && gServices->releaseIndexList) gServices->releaseIndexList(check.indexList);
  if (check.row) qvtReleaseRow(check.row);
}

void releaseAction(QVDeferredActionCheck& action) {
  if (action.rowSet && gServices && gServices->releaseRowSet) gServices->releaseRowSet(action.rowSet);
}

// A row deleted since the check was recorded can no longer violate anything, so it is passed over
// before the services are even looked at. A primary key check is chosen by its recorded kind; the
// others go by the kind of the constraint node, with foreign keys as the default case.
void runCheck(QVExecuteContext* context, QVDeferredConstraintCheck& check) {
  if (check.row && qvtRowIsDeleted(check.row)) return;
  const QVDeferredCheckServices* s = gServices;
  if (!s) return notBuilt(context);
  if (s->setCurrentIndex) s->setCurrentIndex(check.indexList, check.currentIndex);
  if (check.kind == QVAC_CHECK_PRIMARY_KEY) {
    if (!s->qvexecCheckReferencedRowExists) return notBuilt(context);
    s->qvexecCheckReferencedRowExists(context, check.indexList, check.row, check.constraintKey);
    return;
  }
  switch (il2Kind(check.constraint)) {
    case QVAC_NODE_UNIQUE:
      if (!s->qvexecCheckRowIsUnique) return notBuilt(context);
      s->qvexecCheckRowIsUnique(context, check.indexList, check.row, check.constraintKey);
      return;
    case QVAC_NODE_CHECK:
      if (!s->qvexecCheckConstraintRow) return notBuilt(context);
      s->qvexecCheckConstraintRow(context, il2Slot(check.constraint, 4), check.row, check.tableInterface,
                                  check.constraintKey);
      return;
    default:
      if (!s->qvexecCheckForeignKeyRow) return notBuilt(context);
      s->qvexecCheckForeignKeyRow(context, check.constraint, check.secondTableInterface, check.row);
  }
}

// Both routines share one signature, so a missing service table and a missing routine end in the
// same null test.
void runAction(QVExecuteContext* context, QVDeferredActionCheck& action) {
  const QVDeferredCheckServices* s = gServices;
  auto check = s ? (action.kind == 1 ? s->qvexecCheckUniqueRows : s->qvexecCheckUniqueRowsViaIndex) : nullptr;
  if (!check) return notBuilt(context);
  check(context, action.table, action.constraintKey, action.first, action.second, action.rowSet);
}

}  // namespace

void qvacSetDeferredCheckServices(const QVDeferredCheckServices* services) { gServices = services; }

void qvacAddDeferredConstraintCheck(QVAgentConnection* connection, QVExecuteContext* context,
                                    QVTableInterface* tableInterface, void* indexList, QVTRow* row,
                                    IL2Atom* constraint, char kind, QVTableInterface* secondTableInterface) {
  // Set even when the check turns out to be a duplicate. The commit reads this flag to run phase 1
  // ahead of the checks.
  if ((kind == QVAC_CHECK_PRIMARY_KEY || kind == QVAC_CHECK_UNIQUE) && connection->isolationLevel < QVAC_SERIALIZABLE)
    connection->earlyPrepare = 1;
  QVDeferredStore* store = storeOf(connection, true);
  const intptr_t key = intptr_t(il2SlotPtr(constraint, 1));
  // The same constraint and row again keeps the first record and returns before anything is
  // retained, so retains and releases stay paired.
  auto [at, added] = store->checks.try_emplace({key, row});
  if (!added) return;
  QVDeferredConstraintCheck& check = at->second;
  check.tableInterface = tableInterface;
  check.indexList = indexList;
  // The list's current index may change before the commit, so the one in use now is noted and
  // runCheck sets it again.
  check.currentIndex = indexList && gServices && gServices->currentIndex ? gServices->currentIndex(indexList) : nullptr;
  check.row = row;
  check.constraint = constraint;
  check.constraintKey = key;
  check.kind = kind;
  check.secondTableInterface = secondTableInterface;
  retainInterface(tableInterface);
  retainInterface(secondTableInterface);
  if (indexList && gServices && gServices->retainIndexList) gServices->retainIndexList(indexList);
  if (row) qvtRetainRow(row);
  // The compiled nodes must outlive the statement: they run at commit.
  if (context) qvecSetZoneMarks(context);
}

void qvacAddDeferredForeignKeyOnActionCheck(QVAgentConnection* connection, QVExecuteContext* context, int32_t kind,
                                            void* table, intptr_t constraintKey, void* first, void* second,
                                            void* rowSet) {
  // Unlike row checks, these are not tested for duplicates. Only the row set is retained; table,
  // first and second are kept as plain pointers and must stay valid until the check has run or is
  // discarded.
  storeOf(connection, true)->actions.push_back({kind, table, constraintKey, first, second, rowSet});
  if (rowSet && gServices && gServices->retainRowSet) gServices->retainRowSet(rowSet);
  if (context) qvecSetZoneMarks(context);
}

int qvacConstraintCheckIsImmediate(QVAgentConnection* connection, intptr_t constraintKey, int initiallyDeferred,
                                   int deferrable) {
  // Modes apply to deferrable constraints only; for others the declaration alone decides.
  if (!deferrable) return initiallyDeferred ? 0 : 1;
  // -1 means that no mode was set for ALL, so 0 and 1 are the values that decide here.
  if (connection->allConstraintsMode >= 0) return connection->allConstraintsMode == 0 ? 1 : 0;
  if (QVDeferredStore* store = storeOf(connection, false))
    for (const auto& [key, mode] : store->modes)
      if (key == constraintKey) return mode == 0 ? 1 : 0;
  return initiallyDeferred ? 0 : 1;
}

int qvacSetConstraintsMode(QVAgentConnection* connection, intptr_t constraintKey, int32_t mode) {
  if (constraintKey == QVAC_ALL_CONSTRAINTS) {
    connection->allConstraintsMode = mode;
    // A mode for ALL replaces those set earlier for single constraints.
    if (QVDeferredStore* store = storeOf(connection, false)) store->modes.clear();
    // Going immediate also settles what is already waiting: the pending checks run now instead of
    // at commit.
    if (mode == 0 && connection->explicitTransaction) qvacRunAllDeferredChecks(connection);
    return 1;
  }
  QVDeferredStore* store = storeOf(connection, true);
  bool found = false;
  for (auto& entry : store->modes)
    if (entry.first == constraintKey) {
      entry.second = mode;
      found = true;
    }
  if (!found) store->modes.emplace_back(constraintKey, mode);
  if (mode == 0 && connection->explicitTransaction) qvacRunDeferredChecksOfConstraint(connection, constraintKey);
  return 1;
}

// A store that holds only modes counts as having no checks.
int qvacHasDeferredChecks(QVAgentConnection* connection) {
  QVDeferredStore* store = storeOf(connection, false);
  return store && (!store->checks.empty() || !store->actions.empty()) ? 1 : 0;
}

int32_t qvacDeferredCheckCount(QVAgentConnection* connection) {
  QVDeferredStore* store = storeOf(connection, false);
  return store ? int32_t(store->checks.size() + store->actions.size()) : 0;
}

void qvacRunDeferredChecksOfConstraint(QVAgentConnection* connection, intptr_t constraintKey) {
  QVDeferredStore* store = storeOf(connection, false);
  if (!store) return;
  QVExecuteContext* context = currentContext(connection);
  // The null row serves as the low end of the constraint's range, so the walk starts at its first
  // check.
  auto at = store->checks.lower_bound({constraintKey, nullptr});
  while (at != store->checks.end() && at->first.first == constraintKey) {
    runCheck(context, at->second);
    releaseCheck(at->second);
    at = store->checks.erase(at);
  }
  // Going from the end keeps the indexes still to be visited valid after an erase: with matches at
  // 0 and 2 of three, erasing 2 leaves 0 and 1 in place. Matching actions therefore run latest
  // first, while qvacRunAllDeferredChecks runs them in recording order.
  for (size_t i = store->actions.size(); i-- > 0;) {
    if (store->actions[i].constraintKey != constraintKey) continue;
    runAction(context, store->actions[i]);
    releaseAction(store->actions[i]);
    store->actions.erase(store->actions.begin() + std::ptrdiff_t(i));
  }
}

// A failed check does not stop the rest, so one run can report several violations. Everything is
// released only after the last check.
void qvacRunAllDeferredChecks(QVAgentConnection* connection) {
  QVDeferredStore* store = storeOf(connection, false);
  if (!store) return;
  QVExecuteContext* context = currentContext(connection);
  for (auto& entry : store->checks) runCheck(context, entry.second);
  for (auto& action : store->actions) runAction(context, action);
  qvacDiscardDeferredChecks(connection);
}

void qvacDiscardDeferredChecks(QVAgentConnection* connection) {
  // Cleared before the store is looked at, so it is reset on a connection without one too. A
  // commit must read the flag before it runs or discards the checks.
  connection->earlyPrepare = 0;
  QVDeferredStore* store = storeOf(connection, false);
  if (!store) return;
  for (auto& entry : store->checks) releaseCheck(entry.second);
  store->checks.clear();
  for (auto& action : store->actions) releaseAction(action);
  store->actions.clear();
}

void qvacResetConstraintModes(QVAgentConnection* connection) {
  connection->allConstraintsMode = -1;
  if (QVDeferredStore* store = storeOf(connection, false)) store->modes.clear();
}

void qvacFreeDeferredStore(QVAgentConnection* connection) {
  // Deleting the store alone would not give back the retained rows, interfaces and lists, since
  // the records have no destructor that does so.
  qvacDiscardDeferredChecks(connection);
  delete connection->deferredStore;
  connection->deferredStore = nullptr;
}
