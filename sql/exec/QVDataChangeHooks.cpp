/*
 * Keeps one process-wide pointer to a record of hooks and tests each hook for null before calling
 * it. With none set, triggers let the change go on and no text index is found.
 */
#include "QVDataChangeHooks.h"

namespace {

const QVDataChangeHooks kNoHooks{};
// Points at the caller's record without copying it, so that record must stay alive.
const QVDataChangeHooks* gHooks = &kNoHooks;

}  // namespace

void qvexecSetDataChangeHooks(const QVDataChangeHooks* hooks) { gHooks = hooks ? hooks : &kNoHooks; }
const QVDataChangeHooks* qvexecDataChangeHooks() { return gHooks; }

int qvexecFireTableTriggers(QVExecuteContext* context, int32_t tableKey, int32_t event, int32_t timing, QVTRow* row,
                            int32_t changedCount, const int32_t* changedColumns) {
  if (!gHooks->qvexecFireTriggers) return 1;
  return gHooks->qvexecFireTriggers(context, tableKey, event, timing, row, changedCount, changedColumns);
}

bool qvexecTableHasTextIndex(QVExecuteContext* context, int32_t tableKey) {
  return gHooks->qvtvTableHasIndex && gHooks->qvtvTableHasIndex(context, tableKey) != 0;
}
