/*
 * Refuses statements: each executor adds an exception condition to the context and returns 0,
 * without looking at its node. The import and export ones share one helper and message, the others
 * add a condition without text.
 */
#include "QVExecMissing.h"

#include "QVExecValues.h"
#include "QVSessionErrors.h"

namespace {

constexpr const char* kImportMissing = "import and export are not built yet";

// Returns 0 so that an executor can pass the result straight on.
int missing(QVExecuteContext* context, const char* what) {
  qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, what);
  return 0;
}

}  // namespace

int qvexecWriteQuery(QVExecuteContext* context, IL2Atom*) { return missing(context, kImportMissing); }
int qvexecWriteAll(QVExecuteContext* context, IL2Atom*) { return missing(context, kImportMissing); }
int qvexecInsertFromInput(QVExecuteContext* context, IL2Atom*) { return missing(context, kImportMissing); }
int qvexecInsertFromFile(QVExecuteContext* context, IL2Atom*) { return missing(context, kImportMissing); }

int qvexecWriteUser(QVExecuteContext* context, IL2Atom*) {
  qvsesExceptionCondition(context, QVERR_WRITE_NOT_SUPPORTED);
  return 0;
}
int qvexecWriteAllRefused(QVExecuteContext* context, IL2Atom*) {
  qvsesExceptionCondition(context, QVERR_WRITE_NOT_SUPPORTED);
  return 0;
}
