#include "QVDirectSQL.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "KSTimeZone.h"
#include "KSUtilities.h"
#include "KSZone.h"
#include "QVAgentConnection.h"
#include "QVArray.h"
#include "QVCheckStatement.h"
#include "QVCommonAlloc.h"
#include "QVCommitRollback.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVExecuteStatement.h"
#include "QVGenerateSQL.h"
#include "QVInlineObjects.h"
#include "QVKeptFetch.h"
#include "QVLogText.h"
#include "QVParseStatements.h"
#include "QVServer.h"
#include "QVServerSettings.h"
#include "QVSQLLog.h"
#include "QVSession.h"
#include "QVSessionTemporaryTables.h"
#include "QVSessionFetches.h"
#include "QVSessionErrors.h"
#include "QVSessionVariables.h"
#include "QVTTransaction.h"
#include "QVTokenParser.h"
#include "QVTokens.h"

namespace {

constexpr const char kDropVariables[] = "DROP VARIABLES;";
constexpr const char kDeclarePK[] = "DECLARE PK INT; ";
constexpr const char kSetPKPrefix[] = "SET :\"PK\"=(SELECT";

int debugLevel() { return qvsrvSettings.debugLevel; }

// Step 1, once the text is parsed: the copy EXTRACT USAGE reads on other
// threads is the list's listing text, so passwords and keys appear masked
// (the writers' display mode); a text that did not parse is not kept, as
// it may hold a secret the writers never saw. The reader escapes it.
void keepCopy(QVSession* session, QVExecuteContext* context, IL1Atom* list) {
  if (!session->keepSQL || !session->sqlCopyMutex) return;
  char* copy = nullptr;
  if (list && qvgsqlStatements(context, list) && context->sqlText) {
    copy = static_cast<char*>(ksZoneMalloc(nullptr, size_t(context->sqlTextLength) + 1));
    if (copy) {
      memcpy(copy, context->sqlText, context->sqlTextLength);
      copy[context->sqlTextLength] = '\0';
    }
  }
  pthread_mutex_lock(session->sqlCopyMutex);
  std::swap(copy, session->sqlCopy);
  pthread_mutex_unlock(session->sqlCopyMutex);
  ksZoneFree(nullptr, copy);
}

// An EXTRACT's message runs to the end of its reply (its property list may
// hold any character, "$" too), so what the session adds to that reply
// goes in front of the message.
void addToLatestReply(QVExecuteContext* context, const std::string& fields) {
  static const char kExtract[] = "$stmt=EXTRACT$msg=";
  const std::string latest = qvecLatestStmtReply(context);
  const size_t extract = latest.find(kExtract);
  if (extract == std::string::npos) {
    qvecAddToLatestStmtReply(context, fields.c_str());
    return;
  }
  const size_t message = extract + strlen("$stmt=EXTRACT");
  const std::string joined = latest.substr(0, message) + fields + latest.substr(message);
  auto* text = static_cast<char*>(QVCommonMalloc(joined.size() + 1, "addToLatestReply"));
  if (!text) return;
  memcpy(text, joined.c_str(), joined.size() + 1);
  qvaReplaceObjectAtIndex(context->stmtReplies, qvaCount(context->stmtReplies) - 1, text);
}

// Step 6.4: the regenerated text of a logged statement, in the replay mode
// so that a password reaches the log as it was given.
void logStatement(QVExecuteContext* context, const IL1Atom* statement) {
  QVTTransaction* transaction = context->transaction;
  const int32_t savedSecrets = context->sqlTextSecrets;
  context->sqlTextSecrets = QVGSQL_SECRETS_REPLAY;
  const int written = qvgsqlStatements(context, statement);
  context->sqlTextSecrets = savedSecrets;
  if (!written || context->sqlTextLength == 0) {
    ksLogMessage("Statement text cannot be regenerated for the transaction log");
    return;
  }
  if (transaction && context->logStatement) qvtLogStatement(transaction, context->sqlText, context->sqlTextLength - 1);
}

void appendTime(std::string* reply, double start, int32_t completions) {
  double elapsed = ksWallTime() - start;
  if (elapsed < 0) elapsed = 0;
  const int64_t seconds = int64_t(elapsed);
  const int milliseconds = int((elapsed - double(seconds)) * 1000.0);
  char text[64];
  if (completions > 0)
    snprintf(text, sizeof text, "$errors=%d$time=%" PRId64 ".%03d", int(completions), seconds, milliseconds);
  else
    snprintf(text, sizeof text, "$time=%" PRId64 ".%03d", seconds, milliseconds);
  *reply += text;
}

// Step 8: "<result> <number of error tuples>".
void writeResultLine(QVSession* session, int result) {
  char text[32];
  snprintf(text, sizeof text, "%d %zu", result, session->errorTuples ? session->errorTuples->size() : size_t(0));
  qvsesWriteLogSQLHeader(session, "6", text);
}

bool failedContext(const QVExecuteContext* context) { return context->errorCount || context->exceptionCount; }

// An INSERT, UPDATE or DELETE of a session's temporary table: its rows
// belong to the session alone, and a replay of the log has no session to
// give them to, so the statement is not logged.
bool changesTemporaryTable(const IL2Atom* compiled) {
  const int32_t kind = il2Kind(compiled);
  const uint32_t slot = kind == IL2KindInsert   ? uint32_t(IL2InsertSlotBaseTable)
                        : kind == IL2KindDelete ? uint32_t(IL2DeleteSlotBaseTable)
                        : kind == IL2KindUpdate ? uint32_t(IL2UpdateSlotBaseTable)
                                                : 0u;
  const IL2Atom* table = slot ? il2Slot(compiled, slot) : nullptr;
  if (!table || il2Kind(table) != IL2KindTableDescr) return false;
  const int32_t tableClass = il2SlotInt(table, IL2TableSlotClass);
  return tableClass == IL2TableClassDerived || tableClass == IL2TableClassLocalTemporary ||
         tableClass == IL2TableClassOtherTemporary;
}

// Statements after which an auto-commit session keeps its open fetches.
bool leavesResultSet(int32_t kind) {
  return kind == IL2KindSelectRows || kind == IL2KindInsert || kind == IL2KindSelectUnique ||
         kind == IL2KindCallProcedure || kind == IL2KindCallFunction;
}

// A list read clean that is one FETCH is kept for the next request of the
// same text.
void rememberFetch(QVSession* session, QVExecuteContext* context, const char* text, uint32_t length, IL1Atom* list) {
  if (!session->keptFetch) session->keptFetch = new (std::nothrow) QVKeptFetch{};
  if (!session->keptFetch) return;
  const bool clean = !session->errorTuples || session->errorTuples->empty();
  qvkfRemember(session->keptFetch, context, text, length, list, clean);
}

// Runs each statement of the parsed list; the result of the last.
int runStatements(QVSession* session, QVExecuteContext* context, IL1Atom* list) {
  int result = 1;
  if (!context->il2Zone) context->il2Zone = il2AllocZone(0);
  for (IL1Atom* cell = list; cell; cell = il1ListNext(cell)) {
    qvecClearReferencedObjects(context);
    IL1Atom* statement = il1ListItem(cell);
    IL2Atom* compiled = qviswCheckStatement(context, statement);
    if (!compiled || failedContext(context)) {
      result = 0;
    } else {
      result = qvexecExecuteStatement(context, compiled) == 1 ? 1 : 0;
      if (result && context->transaction && context->logStatement && !changesTemporaryTable(compiled))
        logStatement(context, statement);
      if (result && debugLevel() >= 9 && qvgsqlStatements(context, statement))
        ksLogMessage("%s", qvsrvLogText(context->sqlText, false).c_str());
    }
    if (context->statementKind == IL2KindReturn) break;
    if (!result) {
      if (debugLevel() >= 1) ksLogMessage("Errors during execution");
      break;
    }
    if (debugLevel() >= 1) ksLogMessage("Executed OK");
  }
  (void)session;
  return result;
}

}  // namespace

int qvsesDirectSQL(QVSession* session, const char* text, uint32_t length, int32_t fetchRequest) {
  // 1.
  const double start = ksWallTime();
  // 2.
  __atomic_store_n(&session->executing, 1, __ATOMIC_RELEASE);
  __atomic_add_fetch(&session->statementCount, 1, __ATOMIC_RELAXED);  // EXTRACT USAGE reads it elsewhere
  QVExecuteContext* context = qvsesResetExecuteContext(session, nullptr);
  if (!session->replaySource) {
    qvaRelease(context->declaredVariables);
    context->declaredVariables = nullptr;
  }
  if (session->errorTuples) session->errorTuples->clear();
  QVAgentConnection* connection = session->connection;
  // 3.
  qvsesWriteLogSQLData(session, fetchRequest ? "D" : "4", text, length);

  int result = 0;
  int32_t lastKind = 0;
  // 4-5. A FETCH text read clean before (a row-by-row loop) is checked
  // from its kept copy (QVKeptFetch.h): it holds no inline object, and the
  // tokenizer, left as the latest request had it, is not read.
  IL1Atom* list = session->replaySource ? nullptr : qvkfReused(session->keptFetch, context, text, length);
  bool accepted = list != nullptr;
  if (accepted) {
    keepCopy(session, context, list);
  } else {
    if (debugLevel() >= 1) ksLogMessage("Parsing SQL into tokens");
    qvtpTokenize(context, text, length);
    if (context->tokenParser && context->tokenParser->endedAtNul) {
      // Nothing after the NUL was read: nothing runs.
      qvsesSyntaxErrorWithText(context, QVERR_LEXICAL, QVERR_TEXT_STATEMENT);
    } else {
      if (!context->il1Zone) context->il1Zone = il1AllocZone(0);
      if (debugLevel() >= 1) ksLogMessage("Parsed OK, now doing compile phase 1");
      list = qvparseStatements(context);
      const bool whole = qvtpPeekToken(context) == QVTK_END_OF_TOKENS;
      keepCopy(session, context, whole && !failedContext(context) ? list : nullptr);
      if (whole && !session->replaySource) rememberFetch(session, context, text, length, list);
      // 6. The request is accepted: its inline large objects go to the
      // transaction's log ahead of the statements that name them.
      accepted = whole && !failedContext(context);
      if (accepted) qvtpCommitInlineObjects(context);
    }
  }
  if (accepted) {
    result = runStatements(session, context, list);
    lastKind = context->statementKind;
    // A declared local temporary table lives for its statement list.
    if (result == 1) qvsesEndTemporaryTables(session);
  }
  // 7.
  if (context->declaredVariables && context->transaction)
    qvtLogStatement(context->transaction, kDropVariables, uint32_t(strlen(kDropVariables)));
  if (result == 1 && context->endIdleTransaction) {
    qvacRollbackIdleTransaction(connection);
    context->transaction = nullptr;
    context->endIdleTransaction = 0;
  }
  // 8.
  writeResultLine(session, result);
  // 10. A result set still open keeps the transaction: its last batch, or
  // its cancel, commits (QVSessionFetches.h).
  if (session->autoCommit && connection->explicitTransaction && result == 1 && !failedContext(context) &&
      !(qvsesOpenFetchCount(session) > 0 && leavesResultSet(lastKind))) {
    qvsesCloseAllFetches(session);
    if (debugLevel() >= 1) ksLogMessage("Doing auto COMMIT");
    result = qvexecCommit(context) == 1 ? 1 : 0;
    qvsesWriteLogSQLHeader(session, result ? "A" : "B", nullptr);
  }
  // What the list read of commits whose log sync is pending goes out only
  // once that sync returned; a sync that failed makes the reply its error.
  if (connection && !qvacSettleReads(connection)) {
    qvacAnswerLostReads(connection);
    qvsesExceptionCondition(context, QVTErrorCommitRefused);
    result = 0;
  }
  // 11.
  if (result == 0 || failedContext(context)) {
    qvsesReplyErrors(session, context, 0);
  } else {
    std::string reply;
    if (qvecLatestStmtReply(context)) {
      appendTime(&reply, start, context->completionCount);
      addToLatestReply(context, reply);
    } else {
      reply = qvsesStatusCode(context);
      appendTime(&reply, start, context->completionCount);
      reply += lastKind == IL2KindCommit ? "$stmt=COMMIT" : lastKind == IL2KindRollback ? "$stmt=ROLLBACK" : "$stmt=ANY";
      qvecAddStmtReply(context, reply.c_str());
    }
  }
  // 12.
  if (session->describeTransaction && qvecLatestStmtReply(context)) {
    const char* zone = session->timeZone ? kstzName(session->timeZone) : "";
    const std::string info = "$tinfo=" + qvacTransactionInfo(connection) + "$tz=" + zone;
    addToLatestReply(context, info);
  }
  // Variables left behind outlive this request's node zone.
  qvsesKeepVariableTypes(session);
  // 13.
  __atomic_store_n(&session->executing, 0, __ATOMIC_RELEASE);
  return result;
}

int qvsesDirectTransactLogSQL(QVSession* session, void* record, const char* text, uint32_t length) {
  session->transactionLogRecord = record;
  int result;
  const size_t prefix = strlen(kSetPKPrefix);
  if ((qvsrvSettings.upgrade & 1) && length >= prefix && memcmp(text, kSetPKPrefix, prefix) == 0) {
    const std::string whole = std::string(kDeclarePK) + std::string(text, length);
    result = qvsesDirectSQL(session, whole.data(), uint32_t(whole.size()), 0);
  } else {
    result = qvsesDirectSQL(session, text, length, 0);
  }
  session->transactionLogRecord = nullptr;
  if (!result) qvsesPrintErrors(session);
  return result;
}

int qvsesReplyErrors(QVSession* session, QVExecuteContext* context, int sendNow) {
  // 1.
  if (!session->errorTuples || session->errorTuples->empty()) qvsesExceptionCondition(context, QVSES_ERR_NO_TUPLE);
  // 2.
  const bool bootstrapping = session->server && qvsrvIsBootstrapping(session->server);
  if (debugLevel() >= 1 || bootstrapping) {
    qvsesPrintErrors(session);
    if (bootstrapping && debugLevel() == 0 && session->errorTuples)
      for (const std::string& tuple : *session->errorTuples)
        qvsrvLogLine(session->server, "%s", qvsrvLogText(tuple, false).c_str());
  }
  // 3. The full-text query context comes with full-text search.
  // 4.
  QVAgentConnection* connection = session->connection;
  std::string reply;
  if (failedContext(context) && connection && connection->rollbackAfterError) {
    // A commit stopped by another session's failure reported 363 already.
    const std::string rolledBack = "(" + std::to_string(QVSES_ERR_ROLLED_BACK) + ", EC, \"\")";
    if (!session->errorTuples || session->errorTuples->empty() || session->errorTuples->back() != rolledBack)
      qvsesExceptionCondition(context, QVSES_ERR_ROLLED_BACK);
    reply = qvsesErrorsReply(session) + "$rollback";
    qvsesReleaseDescrCache(session);
    qvecReleaseTransactionCaches(context);
    qvacRollbackTransaction(connection);
    // The transaction is gone: the context must not reach it again.
    context->transaction = nullptr;
  } else {
    reply = qvsesErrorsReply(session);
  }
  // 5.
  if (sendNow)
    qvacReplyWithTransactionInfo(connection, reply.c_str());
  else
    qvecAddStmtReply(context, reply.c_str());
  return 1;
}

std::string qvsesErrorsReply(QVSession* session) {
  const size_t count = session->errorTuples ? session->errorTuples->size() : 0;
  return std::string(qvsesStatusCode(session->context)) + "$errors=" + std::to_string(count);
}

std::string qvsesGetErrorMessages(QVSession* session) {
  if (!session->errorTuples || session->errorTuples->empty()) return "00004$msg=No error messages";
  std::string reply = "00000$msg=(";
  bool first = true;
  for (const std::string& tuple : *session->errorTuples) {
    if (!first) reply += ',';
    reply += tuple;
    first = false;
  }
  return reply + ")";
}

void qvsesPrintErrors(QVSession* session) {
  if (!session->errorTuples) return;
  for (const std::string& tuple : *session->errorTuples) ksLogMessage("%s", qvsrvLogText(tuple, false).c_str());
}

// ---- Commands ----

namespace {

// Embedded quotes doubled, so that a name or password stays one token.
std::string doubled(const char* text, size_t length, char quote) {
  std::string out;
  out.reserve(length + 2);
  for (size_t i = 0; i < length; i++) {
    if (text[i] == quote) out += quote;
    out += text[i];
  }
  return out;
}

void sendReplies(QVAgentConnection* connection, QVSession* session) {
  const char* replies = qvecAllStmtReplies(session->context);
  qvacReplyWithTransactionInfo(connection, replies ? replies : "00000");
}

// The statement text a command builds holds a password: it is wiped before
// its memory goes back.
void runBuilt(QVAgentConnection* connection, std::string* text) {
  QVSession* session = connection->currentSession;
  qvacBeginTransaction(connection, session);
  qvsesDirectSQL(session, text->data(), uint32_t(text->size()), 0);
  memset(text->data(), 0, text->size());
  sendReplies(connection, session);
}

}  // namespace

void qvacDirectSQLCommand(QVAgentConnection* connection, const char* argument, uint32_t length) {
  QVSession* session = connection->currentSession;
  qvsesDirectSQL(session, argument, length, 0);
  sendReplies(connection, session);
}

void qvacSetPasswordCommand(QVAgentConnection* connection, const char* argument, uint32_t length) {
  std::string text = "SET PASSWD '" + doubled(argument, length, '\'') + "';";
  runBuilt(connection, &text);
}

void qvacAlterUserPasswordCommand(QVAgentConnection* connection, const char* argument, uint32_t length) {
  // The first byte is the separator of the three fields.
  std::vector<std::pair<const char*, size_t>> fields;
  if (length >= 1) {
    const char separator = argument[0];
    const char* field = argument + 1;
    const char* end = argument + length;
    for (const char* p = field;; p++) {
      if (p == end || *p == separator) {
        fields.emplace_back(field, size_t(p - field));
        if (p == end) break;
        field = p + 1;
      }
    }
  }
  if (fields.size() != 3) {
    qvacReplyToAgent(connection, "0900F$emsg=375");
    return;
  }
  std::string text = "ALTER USER \"" + doubled(fields[0].first, fields[0].second, '"') + "\" SET PASSWD '" +
                     doubled(fields[1].first, fields[1].second, '\'') + "';";
  runBuilt(connection, &text);
}

void qvacErrorMessagesCommand(QVAgentConnection* connection) {
  qvacReplyToAgent(connection, qvsesGetErrorMessages(connection->currentSession).c_str());
}
