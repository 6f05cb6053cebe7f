/*
 * Hands the statement's mode to the connection's service: once with kAllConstraints when there is
 * no list, else once for each listed constraint's row key, stopping at the first call that does
 * not answer 1.
 */
#include "QVSetConstraints.h"

#include "IL2Kinds.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVSessionErrors.h"

namespace {

constexpr intptr_t kAllConstraints = 0x7FFFFFFF;

}  // namespace

int qvexecSetConstraints(QVExecuteContext* context, IL2Atom* statement) {
  const QVExecServices* services = qvecServices();
  if (!context->connection || !services->qvconSetConstraintsMode) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "constraint modes of the connection");
    return 0;
  }
  // Compared at the end, so conditions already in the context do not fail this statement, while
  // one added during a call does even if that call answered 1.
  const int32_t before = context->errorCount + context->exceptionCount;
  const int32_t mode = il2SlotInt(statement, IL2SetConstraintsSlotMode);
  IL2Atom* list = il2Slot(statement, IL2SetConstraintsSlotConstraints);
  int result = 1;
  if (!list) result = services->qvconSetConstraintsMode(context->connection, kAllConstraints, mode);
  for (int i = 0; list && i < il2ListCount(list) && result == 1; i++)
    result = services->qvconSetConstraintsMode(context->connection,
                                               il2SlotInt(il2ListItem(list, i), IL2ConstraintRefSlotRowKey), mode);
  return result == 1 && context->errorCount + context->exceptionCount == before ? 1 : 0;
}
