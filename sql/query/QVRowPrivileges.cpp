/*
 * Answers row action tests through a replaceable record, allowing the action when its function
 * pointer is null.
 */
#include "QVRowPrivileges.h"

#include "QVParseSupport.h"

namespace {

const QVRowPrivilegeServices kNone{};
const QVRowPrivilegeServices* gServices = &kNone;

}  // namespace

// The record is kept by pointer, not copied, so it must outlive its use here.
void qvtinfSetRowPrivilegeServices(const QVRowPrivilegeServices* services) {
  gServices = services ? services : &kNone;
}

int qvtinfRowPrivilegesOn() { return qvsrvRowLevelPrivileges ? 1 : 0; }

int qvtinfRowActionIsOK(QVExecuteContext* context, int32_t action, QVTRow* row, int32_t userKey) {
  return !gServices->qvrprvActionIsOK || gServices->qvrprvActionIsOK(context, action, row, userKey) ? 1 : 0;
}
