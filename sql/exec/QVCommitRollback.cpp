/*
 * Ends the connection's explicit transaction by commit or rollback, and deletes the rows of a
 * table whose column holds a given value. Both endings first drop what the context and session
 * hold for the transaction, then call the connection, then set the context's transaction to match:
 * null after a commit, the connection's current one after a rollback.
 */
#include "QVCommitRollback.h"

#include "QVCheckStatement.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVGenerateSQL.h"
#include "QVSessionErrors.h"
#include "QVTRowScans.h"
#include "QVTTableHandle.h"

namespace {

constexpr int32_t kNoSchema = 0x7FFFFFFF;

bool inTransaction(QVExecuteContext* context) {
  const QVExecServices* services = qvecServices();
  return context->connection && services->qvconInTransaction && services->qvconInTransaction(context->connection);
}

// What the context and session keep for the transaction that ends.
void releaseTransactionState(QVExecuteContext* context) {
  const QVExecServices* services = qvecServices();
  if (context->session && services->qvsesReleaseDescrCache) services->qvsesReleaseDescrCache(context->session);
  qvecReleaseTransactionCaches(context);
  qvgsqlRelease(context);
}

}  // namespace

int qvexecCommit(QVExecuteContext* context) {
  if (!inTransaction(context)) return 1;
  releaseTransactionState(context);
  const QVExecServices* services = qvecServices();
  int32_t error = 0;
  const int result =
      services->qvconCommitTransaction ? services->qvconCommitTransaction(context->connection, &error) : 0;
  if (!result && error != 0) qvsesExceptionCondition(context, error);
  // A transaction that dropped the current schema leaves the session
  // without one.
  if (result && context->schemaKey == kNoSchema && context->session && services->qvsesUnsetCurrentSchema)
    services->qvsesUnsetCurrentSchema(context->session);
  // Cleared after a failed commit too, so the context keeps no pointer to a transaction that is
  // gone.
  context->transaction = nullptr;
  return result;
}

int qvexecRollback(QVExecuteContext* context) {
  if (!inTransaction(context)) return 1;
  releaseTransactionState(context);
  const QVExecServices* services = qvecServices();
  const int result = services->qvconRollbackTransaction ? services->qvconRollbackTransaction(context->connection) : 0;
  const QVCheckServices* check = qviswServices();
  // Asked of the connection again because the old pointer belongs to the ended transaction; null
  // when the service is absent.
  context->transaction = check->qvconCurrentTransaction ? check->qvconCurrentTransaction(context->connection) : nullptr;
  return result;
}

int qvexecDeleteRowsWithValue(QVTTransaction* transaction, int32_t tableId, uint32_t column, int32_t value) {
  // The id is tested before the cast below, which would turn -1 into 4294967295.
  if (!transaction || tableId < 0) return 0;
  QVTTableHandle* handle = qvtOpenTable(transaction, static_cast<uint32_t>(tableId), 1);
  if (!handle) return 0;
  return qvtDeleteRowsWithValue(handle, column, value) == 1 ? 1 : 0;
}
