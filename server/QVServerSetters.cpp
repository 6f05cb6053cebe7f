// The server's settings that change more than one field while it runs:
// transaction logging and its limit (kept in the root row as well), the
// SQL log, keeping SQL texts, the database identity, and the running state
// the daemon is told.
//
// The root row is written in the calling connection's transaction, which
// is then ended; the connection layer is reached through
// QVServerConnectionServices. A setting handed to every live connection is
// handed out under the server mutex, the only lock taken here.
#include <cstdio>
#include <cstring>

#include "KSByteOrder.h"
#include "KSFile.h"
#include "KSZone.h"
#include "QVArray.h"
#include "QVCommonDefs.h"
#include "QVExecuteContext.h"
#include "QVPrint.h"
#include "QVServer.h"
#include "QVServerDaemonLink.h"
#include "QVServerSettings.h"
#include "QVSessionErrors.h"
#include "QVTDatabaseFiles.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"

namespace {

const QVServerConnectionServices* gConnections = nullptr;

QVServer* serverOf(QVExecuteContext* context) { return static_cast<QVServer*>(context->server); }

// Writes the 32-bit value into the root row in the connection's current
// transaction and ends that transaction; true when both worked.
bool writeRootColumn(QVExecuteContext* context, uint32_t column, int32_t value) {
  if (!gConnections || !gConnections->qvacCurrentTransaction || !gConnections->qvacFinishInternalTransaction)
    return false;
  QVTTransaction* transaction = gConnections->qvacCurrentTransaction(context->connection);
  if (!transaction) return false;
  bool written = false;
  if (QVTTableHandle* root = qvtOpenTable(transaction, 0, 1)) {
    QVTScan scan{};
    if (QVTRow* row = qvtFirstRow(&scan, root)) {
      uint8_t bytes[4];
      store_be32(bytes, uint32_t(value));
      if (qvtBeginRowUpdate(row)) {
        written = qvtSetColumnValue(row, column, bytes, sizeof bytes);
        written = qvtEndRowUpdate(row) && written;
      }
      qvtReleaseRow(row);
    }
  }
  const bool ended = gConnections->qvacFinishInternalTransaction(context->connection) != 0;
  // The transaction is gone: the statement that runs on must not reach it.
  if (context->transaction == transaction) context->transaction = nullptr;
  return written && ended;
}

// Starts or stops the database's log writer; false when it cannot start.
bool switchLogWriter(QVServer* server, int32_t on) {
  if (!server->database) return false;
  if (!on) {
    qvtStopTransactionLogging(server->database);
    return true;
  }
  char* directory = QVCommonTransactionLogDirectory(server->name);
  if (!directory) return false;
  // The database's own folder under TransactionLogs is made on first use.
  const bool started = (ksfIsDirectory(directory) || ksfMakeDirectory(directory)) &&
                       qvtStartTransactionLogging(server->database, server->hostName, directory, server->path,
                                                  QVSRV_VERSION_NUMBER);
  ksZoneFree(nullptr, directory);
  return started;
}

// Hands the setting to every live connection, under the server mutex.
void handOut(QVServer* server, void (*set)(void* connection, int32_t on), int32_t on) {
  if (!set || !server->mutex) return;
  qvsrvLock(server);
  for (int32_t i = 0, n = qvaCount(server->connectionList); i < n; i++)
    set(qvaObjectAtIndex(server->connectionList, i), on);
  qvsrvUnlock(server);
}

}  // namespace

void qvsrvSetConnectionServices(const QVServerConnectionServices* services) { gConnections = services; }

int qvsrvSetTransactionLogging(QVExecuteContext* context, int32_t on) {
  QVServer* server = serverOf(context);
  on = on ? 1 : 0;
  if (on == server->transactionLogging) return 1;
  const int32_t previous = server->transactionLogging;
  server->transactionLogging = on;
  if (switchLogWriter(server, on) && writeRootColumn(context, QVSRV_ROOT_TRANSACTION_LOGGING, on)) return 1;
  qvsesExceptionCondition(context, QVSRV_ERR_ROOT_ROW);
  // The writer follows the flag back, so that flag, writer and root row
  // agree again.
  server->transactionLogging = previous;
  if (!switchLogWriter(server, previous))
    qvsrvLogLine(server, "Could not restart the transaction log after a failed SET TRANSACTION LOG");
  return 0;
}

int qvsrvSetTransactionLogLimit(QVExecuteContext* context, int32_t megabytes) {
  QVServer* server = serverOf(context);
  // The limit is kept in bytes in a 32-bit signed column.
  if (megabytes < 1 || megabytes > 2047) {
    qvsesExceptionCondition(context, QVSRV_ERR_ROOT_ROW);
    return 0;
  }
  server->transactionLogLimit = megabytes * 1048576;
  if (server->database) qvtSetLogLimit(server->database, uint32_t(server->transactionLogLimit));
  if (writeRootColumn(context, QVSRV_ROOT_LOG_LIMIT, server->transactionLogLimit)) return 1;
  qvsesExceptionCondition(context, QVSRV_ERR_ROOT_ROW);
  return 0;
}

int qvsrvOpenSQLLog(QVServer* server) {
  if (server->sqlLog) return 1;
  char name[QVSRV_PATH_SIZE];
  if (!qvsrvLogFileName(server, ".sql", name, sizeof name)) {
    qvsrvLogLine(server, "The SQL log's file name is too long");
    return 0;
  }
  QVPrint* log = qvprAllocInitWithFilename(name, 0);
  // The standard output log comes back when the file cannot be opened;
  // statements are not to be logged there.
  if (log == qvprStandardLog()) return 0;
  server->sqlLog = log;
  return 1;
}

void qvsrvSetLogSQL(QVServer* server, int32_t on) {
  qvsrvSettings.logSQL = on ? 1 : 0;
  if (on) {
    qvsrvOpenSQLLog(server);
    return;
  }
  handOut(server, gConnections ? gConnections->qvacSetLogSQL : nullptr, 0);
}

void qvsrvSetSQLInUse(QVServer* server, int32_t on) {
  server->keepSQLTexts = on;
  handOut(server, gConnections ? gConnections->qvacSetSQLInUse : nullptr, on);
}

void qvsrvSetDatabaseIdentity(QVServer* server, const uint8_t identity[12]) {
  if (!server->database || qvtCurrentVersion(server->database) != 0) return;
  qvtSetDatabaseId(server->database, identity);
}

void qvsrvReportRunning(QVServer* server) {
  char message[16 + QVSRV_HOST_NAME_SIZE + QVSRV_PATH_SIZE];
  snprintf(message, sizeof message, "%d$%s$%s$%d", 100, server->hostName, server->path, QVSRV_STATE_RUNNING);
  qvsrvDaemonSend(message);
}
