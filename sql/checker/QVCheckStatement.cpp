#include "QVCheckStatement.h"

#include "QVSessionErrors.h"

namespace {
// The exception condition of an operation this system has no handler for.
constexpr int32_t kNotAvailable = 123;
}  // namespace

IL2Atom* qviswCheckStatement(QVExecuteContext* context, IL1Atom*) {
  qvsesExceptionCondition2(context, kNotAvailable, "the statement checker is not built yet");
  return nullptr;
}
