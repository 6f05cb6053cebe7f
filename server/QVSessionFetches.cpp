#include "QVSessionFetches.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSSecureSocket.h"
#include "KSSocket.h"
#include "QVAgentConnection.h"
#include "QVBatchRows.h"
#include "QVCommitRollback.h"
#include "QVDataChangeSupport.h"
#include "QVDirectSQL.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVLogText.h"
#include "QVOpenFetch.h"
#include "QVResultSetReply.h"
#include "QVServer.h"
#include "QVServerSettings.h"
#include "QVSQLLog.h"
#include "QVSession.h"
#include "QVSessionErrors.h"
#include "QVTableInterface.h"

namespace {

// The row count of D and d: ten characters, then the statement text.
constexpr uint32_t kRowCountWidth = 10;

int debugLevel() { return qvsrvSettings.debugLevel; }

QVExecuteContext* contextOf(QVSession* session, QVTableInterface* tableInterface) {
  return tableInterface && tableInterface->context ? tableInterface->context : session->context;
}

void setExecuting(QVSession* session, int32_t on) { __atomic_store_n(&session->executing, on, __ATOMIC_RELEASE); }

bool failedSince(const QVExecuteContext* context, int32_t errors, int32_t exceptions) {
  return context->errorCount != errors || context->exceptionCount != exceptions;
}

int32_t slotOf(QVSession* session, QVTableInterface* tableInterface) {
  if (!session->openFetches || !tableInterface) return -1;
  for (size_t i = 0; i < session->openFetches->size(); i++)
    if ((*session->openFetches)[i] == tableInterface) return int32_t(i);
  return -1;
}

void traceList(const char* what, QVSession* session, QVTableInterface* tableInterface, int32_t index) {
  if (debugLevel() >= 2)
    ksLogMessage("%s, self=%p, ti=%s, indx=%d, count=%d", what, static_cast<void*>(session),
                 qvtinfDebugName(tableInterface), index, session->openFetchCount);
}

// Decimal digits only (an empty text reads as 0); false otherwise or when
// the number passes 31 bits.
bool readHandle(const char* text, size_t length, int32_t* handle) {
  int64_t value = 0;
  for (size_t i = 0; i < length; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
    if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;  // no such handle
  }
  *handle = int32_t(value);
  return true;
}

// Leading digits, as the command arguments count them.
int32_t readCount(const char* text, size_t length) {
  int64_t value = 0;
  for (size_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; i++) {
    value = value * 10 + (text[i] - '0');
    if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
  }
  return int32_t(value);
}

std::string batchLine(const char* status, const QVBatchRows* batch, int32_t done) {
  char text[96];
  snprintf(text, sizeof text, "%s$rows=%u$bsize=%u$done=%d", status, qvbrRowCount(batch), qvbrByteCount(batch),
           done);
  return text;
}

// After a fetch (or a cancel, without an interface): a result set it
// finished leaves the list; then an auto-commit session without open
// fetches commits, and so does `d` (commitFinished) once its result set is
// finished. No reply of its own; the result of the commit, or 1 when none
// ran.
int finishFetch(QVSession* session, QVTableInterface* tableInterface, bool commitFinished) {
  QVExecuteContext* context = session->context;
  bool finished = !tableInterface;
  if (slotOf(session, tableInterface) >= 0 && qvtinfIsDone(tableInterface)) {
    qvsesRemoveFromFetchTableInterfaces(session, tableInterface);
    if (context->currentTableInterface == tableInterface) context->currentTableInterface = nullptr;
    finished = true;
  }
  if (!finished) return 1;
  if (!commitFinished && !(session->autoCommit && session->openFetchCount == 0)) return 1;
  if (!session->connection->explicitTransaction) return 1;
  if (debugLevel() >= 1) ksLogMessage("Doing auto COMMIT");
  return qvexecCommit(context) == 1 ? 1 : 0;
}

// A fetch or a cancel is new work for the client: its status and tuples
// are its own, not those of the statement list before it.
void startWork(QVSession* session) {
  QVExecuteContext* context = session->context;
  context->errorCount = context->exceptionCount = context->completionCount = 0;
  if (session->errorTuples) session->errorTuples->clear();
}

int32_t openFetchOf(void* session, QVTableInterface* tableInterface) {
  return qvsesInsertInFetchTableInterfaces(static_cast<QVSession*>(session), tableInterface);
}

void setLastRowIndex(void* session, int32_t index) { qvsesSetLastRowIndex(static_cast<QVSession*>(session), index); }

}  // namespace

int32_t qvsesInsertInFetchTableInterfaces(QVSession* session, QVTableInterface* tableInterface) {
  if (!session->openFetches) session->openFetches = new std::vector<QVTableInterface*>();
  // The statement's compiled nodes must outlive the next statement lists.
  qvecSetZoneMarks(contextOf(session, tableInterface));
  qvtinfRetain(tableInterface);
  std::vector<QVTableInterface*>& list = *session->openFetches;
  size_t index = 0;
  while (index < list.size() && list[index]) index++;
  if (index == list.size())
    list.push_back(tableInterface);
  else
    list[index] = tableInterface;
  session->openFetchCount++;
  traceList("qvsesInsertInFetchTableInterfaces", session, tableInterface, int32_t(index));
  return int32_t(index);
}

void qvsesRemoveFromFetchTableInterfaces(QVSession* session, QVTableInterface* tableInterface) {
  const int32_t index = slotOf(session, tableInterface);
  if (index < 0) return;
  (*session->openFetches)[size_t(index)] = nullptr;
  session->openFetchCount--;
  traceList("qvsesRemoveFromFetchTableInterfaces", session, tableInterface, index);
  qvecRemoveFromTableInterfaceCache(session->context, tableInterface);
  qvtinfRelease(tableInterface, 1);
}

void qvsesCloseAllFetches(QVSession* session) {
  if (!session->openFetches) return;
  for (QVTableInterface* tableInterface : *session->openFetches)
    if (tableInterface) qvsesRemoveFromFetchTableInterfaces(session, tableInterface);
  session->openFetches->clear();
  session->openFetchCount = 0;
}

int32_t qvsesOpenFetchCount(QVSession* session) { return session ? session->openFetchCount : 0; }

QVTableInterface* qvsesOpenFetch(QVSession* session, int32_t handle) {
  if (!session->openFetches || handle < 0 || size_t(handle) >= session->openFetches->size()) return nullptr;
  return (*session->openFetches)[size_t(handle)];
}

namespace {

// A batch that fits one chunk goes out with the replies before it.
bool oneChunk(const QVBatchRows* batch) { return qvbrRowCount(batch) == 0 || batch->firstChunk == batch->lastChunk; }

// Sends the frames held (heldReplies) and the one-chunk batch after them
// in one call, the same bytes as frame by frame: each send of its own cost
// a system call, and a segment of its own a wake-up of the client.
void sendHeldWithBatch(QVAgentConnection* connection, std::string* held, QVBatchRows* batch) {
  connection->heldReplies = nullptr;
  // The replies before settled the rows' reads; when that failed they were
  // replaced by the error, and the client reads no batch.
  if (qvbrRowCount(batch) > 0 && qvacSettleReads(connection)) {
    char word[4];
    store_be32(word, qvbrByteCount(batch));
    held->append(word, 4).append(reinterpret_cast<const char*>(batch->firstChunk->bytes), batch->lastChunkUsed);
  }
  qvbrFree(batch);
  KSSecureSocket* socket = connection->socket;
  if (socket && !held->empty() && !ksssSend(socket, held->data(), held->size())) {
    qvsrvLogLine(connection->server, "Failed to send batch to agent");
    __atomic_store_n(&connection->closing, 1, __ATOMIC_RELEASE);
  }
}

}  // namespace

int qvacSendBatch(QVAgentConnection* connection, QVBatchRows* batch) {
  // The batch line before it settled the rows' reads; when that failed the
  // line was replaced by the error, and the client reads no batch.
  if (!qvacSettleReads(connection)) {
    qvbrFree(batch);
    return 0;
  }
  KSSecureSocket* socket = connection->socket;
  const bool counted = socket && ksssSendInt(socket, qvbrByteCount(batch));
  // The chunks are freed whatever happens.
  const bool sent = qvbrSend(batch, counted ? socket : nullptr) == 1 && counted;
  if (!sent) {
    qvsrvLogLine(connection->server, "Failed to send batch to agent");
    __atomic_store_n(&connection->closing, 1, __ATOMIC_RELEASE);
  }
  return sent ? 1 : 0;
}

int qvsesFetchRows(QVSession* session, QVTableInterface* tableInterface, int32_t rows, QVBatchRows* given) {
  QVExecuteContext* context = session->context;
  QVBatchRows local;
  QVBatchRows* batch = given;
  if (!batch) {
    qvbrInit(&local, rows, QVBR_MINIMUM_ROWS, session->fetchSize);
    batch = &local;
  }
  setExecuting(session, 1);
  context->currentTableInterface = tableInterface;
  const int32_t errors = context->errorCount, exceptions = context->exceptionCount;
  qvsesWriteLogSQLHeader(session, "7", nullptr);
  // A batch the transaction cut short (a refused row lock) is no last batch.
  const QVRowWalk walk = qvexecBeginRowWalk(context);
  qvtinfNextBatch(tableInterface, context, rows, batch);
  int result = 1;
  bool failed = qvexecRowWalkFailed(context, walk) || failedSince(context, errors, exceptions);
  // The rows wait for the log sync of any pending commit they were read
  // from; a sync that failed answers its error instead (docs/isolation.md).
  if (!failed && !qvacSettleReads(session->connection)) {
    qvacAnswerLostReads(session->connection);
    qvsesExceptionCondition(context, QVTErrorCommitRefused);
    failed = true;
  }
  if (!failed) qvsesWriteLogSQLHeader(session, "8", std::to_string(qvbrRowCount(batch)).c_str());
  if (failed) {
    if (!given) qvbrFree(batch);
    qvsesReplyErrors(session, context, 1);
    result = 0;
  } else if (!given) {
    const int32_t done = qvtinfCursor(tableInterface) ? 1 : qvtinfIsDone(tableInterface);
    QVAgentConnection* connection = session->connection;
    std::string held;
    const bool holding = connection && oneChunk(batch);
    if (holding) connection->heldReplies = &held;
    qvacReplyToAgent(connection, batchLine(qvsesStatusCode(context), batch, done).c_str());
    if (holding)
      sendHeldWithBatch(connection, &held, batch);
    else if (qvbrRowCount(batch) > 0)
      qvacSendBatch(connection, batch);
    else
      qvbrFree(batch);
  }
  setExecuting(session, 0);
  return result;
}

void qvsesFetchNextBatch(QVAgentConnection* connection, const char* argument, uint32_t length) {
  QVSession* session = connection->currentSession;
  startWork(session);
  if (debugLevel() >= 1) ksLogMessage("Fetching next batch, cmd=%s", qvsrvLogText(argument, true).c_str());
  const char* separator = static_cast<const char*>(memchr(argument, '$', length));
  if (!separator || memchr(separator + 1, '$', size_t(argument + length - separator - 1))) {
    qvacReplyToAgent(connection, "00005$msg=Illegal FETCH_ROWS");
    return;
  }
  int32_t handle = 0;
  if (!readHandle(argument, size_t(separator - argument), &handle)) {
    qvacReplyToAgent(connection, "00005$msg=Illegal FETCH_HANDLE");
    return;
  }
  QVTableInterface* tableInterface = qvsesOpenFetch(session, handle);
  if (!tableInterface) {
    qvacReplyToAgent(connection, "00005$msg=No such FETCH_HANDLE");
    return;
  }
  const int32_t rows = readCount(separator + 1, size_t(argument + length - separator - 1));
  // A failed fetch may close every fetch (the rollback after errors); only
  // one still under its handle is finished. (No extra retain may hold an
  // interface past its transaction: its rows go with it.)
  qvsesFetchRows(session, tableInterface, rows, nullptr);
  if (qvsesOpenFetch(session, handle) == tableInterface) finishFetch(session, tableInterface, false);
  if (debugLevel() >= 1) ksLogMessage("Done.");
}

void qvsesCancelFetch(QVAgentConnection* connection, const char* argument, uint32_t length) {
  QVSession* session = connection->currentSession;
  startWork(session);
  int32_t handle = 0;
  if (!readHandle(argument, length, &handle)) {
    qvacReplyToAgent(connection, "00005$msg=Illegal FETCH_HANDLE");
    return;
  }
  if (debugLevel() >= 1) ksLogMessage("qvsesCancelFetch, handleID=%d", handle);
  QVTableInterface* tableInterface = qvsesOpenFetch(session, handle);
  if (!tableInterface) {
    qvacReplyToAgent(connection, "00005$msg=No such FETCH_HANDLE");
    return;
  }
  QVExecuteContext* context = session->context;
  if (qvtinfCursor(tableInterface)) {
    const std::string reply =
        std::string(qvsesStatusCode(context)) + "$msg=Illegal to do CANCEL_FETCH on a FETCH from a cursor";
    qvacReplyWithTransactionInfo(connection, reply.c_str());
    return;
  }
  if (context->currentTableInterface == tableInterface) context->currentTableInterface = nullptr;
  qvsesRemoveFromFetchTableInterfaces(session, tableInterface);
  finishFetch(session, nullptr, false);
  if (debugLevel() >= 1) ksLogMessage("Cancel batch");
  const std::string reply = std::string(qvsesStatusCode(context)) + "$msg=CANCEL_FETCH OK";
  qvacReplyWithTransactionInfo(connection, reply.c_str());
}

void qvacDirectSQLWithFetch(QVAgentConnection* connection, char letter, const char* argument, uint32_t length) {
  QVSession* session = connection->currentSession;
  const uint32_t countLength = length < kRowCountWidth ? length : kRowCountWidth;
  const int32_t rows = readCount(argument, countLength);
  // The text starts after the row count (the frame's 12th byte).
  const char* text = argument + countLength;
  const uint32_t textLength = length - countLength;
  QVBatchRows batch;
  qvbrInit(&batch, rows, QVBR_MINIMUM_ROWS, session->fetchSize);
  const bool listRan = qvsesDirectSQL(session, text, textLength, 1) == 1;
  QVExecuteContext* context = session->context;
  // The list's result set: the SELECT made it the context's current query
  // interface; only one still open is taken (a later statement of the list
  // may have closed it).
  auto* resultSet = static_cast<QVTableInterface*>(context->currentTableInterface);
  if (slotOf(session, resultSet) < 0) resultSet = nullptr;
  int result = listRan ? 1 : 0;
  if (listRan && !context->errorCount && !context->exceptionCount && resultSet) {
    const int32_t handle = qvtinfFetchHandle(resultSet);
    if (!qvsesFetchRows(session, resultSet, rows, &batch)) {
      qvbrFree(&batch);
      return;
    }
    result = finishFetch(session, resultSet, letter == 'd');
    if (qvsesOpenFetch(session, handle) != resultSet) resultSet = nullptr;
  }
  if (!result) {
    // A failed list's own final reply says whether the transaction was
    // rolled back; a failed commit has only its tuples.
    const char* latest = qvecLatestStmtReply(context);
    const std::string reply = !listRan && latest ? std::string(latest) : qvsesErrorsReply(session);
    qvacReplyWithTransactionInfo(connection, reply.c_str());
    qvbrFree(&batch);
    return;
  }
  // The header, the batch line and the batch go out together: separate
  // segments cost a send and a wake-up of the client each. A batch of one
  // chunk is sent with the two lines in one call; a longer one in its
  // gathered sends behind a cork.
  const char* latest = qvecLatestStmtReply(context);
  if (oneChunk(&batch)) {
    std::string held;
    connection->heldReplies = &held;
    qvacReplyWithTransactionInfo(connection, latest ? latest : qvsesStatusCode(context));
    qvacReplyToAgent(connection, batchLine(qvsesStatusCode(context), &batch, resultSet ? 0 : 1).c_str());
    sendHeldWithBatch(connection, &held, &batch);
    return;
  }
  const int descriptor = connection->socket ? connection->socket->descriptor : -1;
  const bool corked = descriptor >= 0 && kssSetCork(descriptor, 1);
  qvacReplyWithTransactionInfo(connection, latest ? latest : qvsesStatusCode(context));
  qvacReplyToAgent(connection, batchLine(qvsesStatusCode(context), &batch, resultSet ? 0 : 1).c_str());
  qvacSendBatch(connection, &batch);
  if (corked && !kssSetCork(descriptor, 0)) ksLogMessage("A reply could not be released from the socket's hold");
}

void qvsesInstallFetchServices() {
  static const QVOpenFetchServices kFetches = {openFetchOf, qvsesResultSetReply};
  qvexecSetOpenFetchServices(&kFetches);
  static const QVTableInterfaceServices kTableInterfaces = {setLastRowIndex, nullptr};
  qvtinfSetServices(&kTableInterfaces);
}
