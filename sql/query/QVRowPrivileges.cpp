#include "QVRowPrivileges.h"

#include "QVExecuteContext.h"

namespace {

const QVRowPrivilegeServices kNone{};
const QVRowPrivilegeServices* gServices = &kNone;

}  // namespace

void qvtinfSetRowPrivilegeServices(const QVRowPrivilegeServices* services) {
  gServices = services ? services : &kNone;
}

int qvtinfRowPrivilegesOn(const QVExecuteContext* context) {
  return gServices->qvsrvRowLevelPrivileges && context && gServices->qvsrvRowLevelPrivileges(context->server) ? 1 : 0;
}

int qvtinfRowActionIsOK(QVExecuteContext* context, int32_t action, QVTRow* row, int32_t userKey) {
  return !gServices->qvrprvActionIsOK || gServices->qvrprvActionIsOK(context, action, row, userKey) ? 1 : 0;
}
