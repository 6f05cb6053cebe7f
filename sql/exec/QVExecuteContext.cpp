/*
 * Answers which time zone and user keys a context works with by asking the installed session
 * services. Each getter tests the pointers it needs first, so a missing session or service gives
 * null (UTC) or QVNoUserKey.
 */
#include "QVExecuteContext.h"

namespace {
QVExecSessionServices gServices{};
}  // namespace

void qvecSetSessionServices(const QVExecSessionServices* services) { gServices = services ? *services : QVExecSessionServices{}; }

const KSTimeZone* qvecSessionTimeZone(const QVExecuteContext* context) {
  if (!context || !context->session || !gServices.qvsesTimeZone) return nullptr;
  return gServices.qvsesTimeZone(context->session);
}

int32_t qvecSessionUserKey(const QVExecuteContext* context) {
  if (!context || !context->session || !gServices.qvsesUserKey) return QVNoUserKey;
  return gServices.qvsesUserKey(context->session);
}

int32_t qvecSystemUserKey() { return gServices.qvsrvSystemUserKey ? gServices.qvsrvSystemUserKey() : QVNoUserKey; }
