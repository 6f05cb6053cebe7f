#include "QVDataChangeHooks.h"

#include "QVLiteralStatements.h"

namespace {

const QVDataChangeHooks kNoHooks{};
const QVDataChangeHooks* gHooks = &kNoHooks;

QVDataChangeHooks gInstalled{};

}  // namespace

void qvexecSetDataChangeHooks(const QVDataChangeHooks* hooks) { gHooks = hooks ? hooks : &kNoHooks; }

void qvexecInstallLiteralLogging(void (*setLastRowIndex)(void* session, int32_t index)) {
  gInstalled = *gHooks;
  gInstalled.qvexecLogInsertRow = qvexecLogInsertRow;
  gInstalled.qvexecKeyCondition = qvexecKeyCondition;
  gInstalled.qvexecLogUpdateRow = qvexecLogUpdateRow;
  gInstalled.qvexecLogDeleteRow = qvexecLogDeleteRow;
  gInstalled.qvexecLogUniqueCounter = qvexecLogUniqueCounter;
  if (setLastRowIndex) gInstalled.qvsesSetLastRowIndex = setLastRowIndex;
  gHooks = &gInstalled;
}
const QVDataChangeHooks* qvexecDataChangeHooks() { return gHooks; }

int qvexecFireTableTriggers(QVExecuteContext* context, int32_t tableKey, int32_t event, int32_t timing, QVTRow* row,
                            int32_t changedCount, const int32_t* changedColumns) {
  if (!gHooks->qvexecFireTriggers) return 1;
  return gHooks->qvexecFireTriggers(context, tableKey, event, timing, row, changedCount, changedColumns);
}

bool qvexecTableHasTextIndex(QVExecuteContext* context, int32_t tableKey) {
  return gHooks->qvtvTableHasIndex && gHooks->qvtvTableHasIndex(context, tableKey) != 0;
}
