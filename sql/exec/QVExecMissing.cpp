#include "QVExecMissing.h"

#include "QVExecValues.h"
#include "QVSessionErrors.h"

namespace {

constexpr const char* kImportMissing = "import and export are not built yet";
constexpr const char* kFullTextMissing = "full-text indexing is not built yet";

int missing(QVExecuteContext* context, const char* what) {
  qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, what);
  return -1;
}

IL2Atom* missingCheck(QVExecuteContext* context) {
  qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, kFullTextMissing);
  return nullptr;
}

}  // namespace

int qvexecWriteTable(QVExecuteContext* context, IL2Atom*) { return missing(context, kImportMissing); }
int qvexecWriteAll(QVExecuteContext* context, IL2Atom*) { return missing(context, kImportMissing); }
int qvexecInsertFromInput(QVExecuteContext* context, IL2Atom*) { return missing(context, kImportMissing); }
int qvexecInsertFromFile(QVExecuteContext* context, IL2Atom*) { return missing(context, kImportMissing); }

int qvexecWriteUser(QVExecuteContext* context, IL2Atom*) {
  qvsesExceptionCondition(context, QVERR_WRITE_NOT_SUPPORTED);
  return -1;
}
int qvexecWriteAllFiles(QVExecuteContext* context, IL2Atom*) {
  qvsesExceptionCondition(context, QVERR_WRITE_NOT_SUPPORTED);
  return -1;
}

IL2Atom* qviswfAddTavrineIndex(QVExecuteContext* context, IL1Atom*) { return missingCheck(context); }
IL2Atom* qviswfDropTavrineIndex(QVExecuteContext* context, IL1Atom*) { return missingCheck(context); }
IL2Atom* qviswfUpdateTavrineIndex(QVExecuteContext* context, IL1Atom*) { return missingCheck(context); }
