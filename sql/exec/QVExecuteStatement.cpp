#include "QVExecuteStatement.h"

#include "QVExecValues.h"
#include "QVSessionErrors.h"

int qvexecExecuteStatement(QVExecuteContext* context, IL2Atom*) {
  qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "statement execution is not built yet");
  return -1;
}
