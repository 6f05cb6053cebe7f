#include "QVOpenFetch.h"

#include "QVExecuteContext.h"
#include "QVSessionErrors.h"

namespace {

const QVOpenFetchServices kNone{};
const QVOpenFetchServices* gServices = &kNone;

}  // namespace

void qvexecSetOpenFetchServices(const QVOpenFetchServices* services) { gServices = services ? services : &kNone; }

const QVOpenFetchServices* qvexecOpenFetchServices() { return gServices; }

int32_t qvexecInsertFetch(QVExecuteContext* context, QVTableInterface* tableInterface) {
  if (!gServices->qvsesInsertInFetchTableInterfaces) {
    qvsesExceptionCondition2(context, QVERR_OPEN_FETCH_MISSING, "qvsesInsertInFetchTableInterfaces");
    return -1;
  }
  return gServices->qvsesInsertInFetchTableInterfaces(context->session, tableInterface);
}

char* qvexecResultSetReply(QVExecuteContext* context, QVTableInterface* tableInterface, const char* kind) {
  if (!gServices->qvsesResultSetReply) {
    qvsesExceptionCondition2(context, QVERR_OPEN_FETCH_MISSING, "qvsesResultSetReply");
    return nullptr;
  }
  return gServices->qvsesResultSetReply(context, tableInterface, kind);
}
