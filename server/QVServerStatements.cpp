/*
 * Carries out the statements that move the server's logs to new files and that create, drop or
 * limit the transaction log. Each executor finds the server through the session of its context,
 * raises an exception condition where it refuses, and returns 0 then. The lasting changes are left
 * to the server's setters; the checks here come first, so a refused statement changes nothing.
 */
#include "QVServerStatements.h"

#include <string>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVAgentConnection.h"
#include "QVDataTypes.h"
#include "QVEvaluate.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVExecuteStatement.h"
#include "QVPrint.h"
#include "QVServer.h"
#include "QVServerSettings.h"
#include "QVSession.h"
#include "QVSessionErrors.h"
#include "QVTDatabaseFiles.h"

namespace {

constexpr int32_t kInTransaction = 246;
constexpr int32_t kReplicationMaster = 473;
constexpr int32_t kNotAnInteger = 230;
constexpr int32_t kDiskFull = 590;
constexpr size_t kMovedNameSize = 1024;

QVSession* sessionOf(QVExecuteContext* context) { return static_cast<QVSession*>(context->session); }
QVServer* serverOf(QVExecuteContext* context) { return sessionOf(context)->server; }

// The transaction-log statements run outside an explicit transaction.
bool outsideTransaction(QVExecuteContext* context) {
  // The setters write the root row in the connection's current transaction and then end it, which
  // inside an explicit transaction would also end the user's own work.
  if (!qvacInTransaction(sessionOf(context)->connection)) return true;
  qvsesExceptionCondition(context, kInTransaction);
  return false;
}

int switchLog(QVExecuteContext* context, QVPrint* log, const char* kind) {
  // A log that is not open counts as success, without a reply.
  if (!log) return 1;
  char moved[kMovedNameSize] = "";
  const int result = qvprStartNewFile(log, moved, sizeof moved);
  // The reply joins status code, statement kind and the name filled in by the switch, as in
  // "<code>$stmt=NEWSQLLOG$msg=<name>". It is added only when the switch worked and the caller
  // asked for metadata.
  if (result == 1 && context->returnMetaData == 1) {
    const std::string reply = std::string(qvsesStatusCode(context)) + "$stmt=" + kind + "$msg=" + moved;
    qvecAddStmtReply(context, reply.c_str());
  }
  return result;
}

int switchSQLLog(QVExecuteContext* context, IL2Atom*) {
  return switchLog(context, qvsrvSQLLog(serverOf(context)), "NEWSQLLOG");
}

int switchDatabaseLog(QVExecuteContext* context, IL2Atom*) {
  return switchLog(context, qvsrvLog(serverOf(context)), "NEWDBLOG");
}

// A new generation the disk refuses leaves the log going on in its current
// file; the statement says so rather than answering as if it had rotated.
int switchTransactionLog(QVExecuteContext* context, IL2Atom*) {
  // With transaction logging off the second test is not reached, and the statement succeeds
  // without doing anything.
  if (qvsrvLogsTransactions(serverOf(context)) && !qvtNewLogFile(serverOf(context)->database)) {
    qvsesExceptionCondition(context, kDiskFull);
    return 0;
  }
  return 1;
}

int createTransactionLog(QVExecuteContext* context, IL2Atom*) {
  return outsideTransaction(context) ? qvsrvSetTransactionLogging(context, 1) : 0;
}

int dropTransactionLog(QVExecuteContext* context, IL2Atom*) {
  if (!outsideTransaction(context)) return 0;
  const int32_t role = qvsrvSettings.replicationRole;
  // Refused before the setter runs, so flag, log writer and root row stay as they are.
  if (role == QVSRV_ROLE_MASTER || role == QVSRV_ROLE_CLUSTER) {
    qvsesExceptionCondition(context, kReplicationMaster);
    return 0;
  }
  return qvsrvSetTransactionLogging(context, 0);
}

int setTransactionLogLimit(QVExecuteContext* context, IL2Atom* statement) {
  if (!outsideTransaction(context)) return 0;
  QVExpr value{};
  qvexecEvaluateExpression(context, il2Slot(statement, 1), &value);
  // The evaluation has already recorded its error, so no second condition is added.
  if (context->errorCount || context->exceptionCount) return 0;
  qvexecLoadValue(&value);
  int32_t megabytes = 0;
  switch (int(value.typeWords[2])) {
    case QVTypeInteger:
    case QVTypeSmallint:
    case QVTypeTinyint:
      megabytes = int32_t(value.longValue);
      break;
    default:
      // The order matters: the decimal pointer is tested before the conversion uses it. NULL, a
      // value without a decimal and a failed conversion all end in the same condition.
      if (value.isNull || !value.decimal || qvdecToInt(value.decimal, &megabytes) != 1) {
        qvsesExceptionCondition(context, kNotAnInteger);
        return 0;
      }
  }
  // The setter checks the range 1 to 2047: 2047 MB is 2146435072 bytes, which still fits a signed
  // 32-bit column, while 2048 MB would not.
  return qvsrvSetTransactionLogLimit(context, megabytes);
}

// Apart from the transaction check nothing is done; no cache is touched here.
int updateBlackAndWhiteCache(QVExecuteContext* context, IL2Atom*) { return outsideTransaction(context) ? 1 : 0; }

int notAvailable(QVExecuteContext* context, IL2Atom*) {
  qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "the control of other connections is not built yet");
  return 0;
}

}  // namespace

void qvsrvInstallServerStatements() {
  qvexecInstallExecutor(IL2KindSwitchToNewSQLLog, switchSQLLog);
  qvexecInstallExecutor(IL2KindSwitchToNewDatabaseLog, switchDatabaseLog);
  qvexecInstallExecutor(IL2KindSwitchToNewTransactionLog, switchTransactionLog);
  qvexecInstallExecutor(IL2KindCreateTransactionLog, createTransactionLog);
  qvexecInstallExecutor(IL2KindDropTransactionLog, dropTransactionLog);
  qvexecInstallExecutor(IL2KindSetTransactionLogLimit, setTransactionLogLimit);
  qvexecInstallExecutor(IL2KindUpdateBlackAndWhiteCache, updateBlackAndWhiteCache);
  // These two kinds are registered so that they answer with a clear condition.
  qvexecInstallExecutor(IL2KindDropBusyAction, notAvailable);
  qvexecInstallExecutor(IL2KindDropConnection, notAvailable);
}
