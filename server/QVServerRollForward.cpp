#include "QVServerRollForward.h"

#include <cstring>
#include <string>

#include "KSByteOrder.h"
#include "QVAgentConnection.h"
#include "QVArray.h"
#include "QVCommitRollback.h"
#include "QVDirectSQL.h"
#include "QVExecuteContext.h"
#include "QVLogText.h"
#include "QVServer.h"
#include "QVSession.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTLogFormat.h"
#include "QVTLogReader.h"

namespace {

// The folder the reader is reading now: the log folder and its generation.
std::string readingFrom(const QVTTransactionLogReader* reader) {
  return std::string(qvttlReaderDirectory(reader)) + "/" + qvttlReaderCurrentDirectory(reader);
}

// The logged session state of the entry's transaction, or false for a text
// that is neither of the log's forms. An empty text (a transaction begun
// without a session) keeps the state as it is.
bool takeSessionState(QVSession* session, const QVTLogReaderEntry* entry) {
  if (entry->header.session[0] == 0) return true;
  QVTLogSession logged;
  if (!qvttlParseSessionText(entry->header.session, &logged)) return false;
  QVSessionDefaults defaults;
  defaults.catalog = logged.catalog;
  defaults.complete = 1;
  defaults.schema = logged.schema;
  defaults.user = logged.user;
  defaults.zone = logged.zone;
  return qvsesApplySessionDefaults(session, defaults, 1) == 1;
}

// The step's text is a client's statement: its line ends are written \n.
void logFailedStep(QVServer* server, uint32_t number, uint32_t step, const char* text, uint32_t length) {
  const bool cut = length > QVSRV_ROLL_FORWARD_TEXT_LIMIT;
  const size_t shownLength = strnlen(text, cut ? QVSRV_ROLL_FORWARD_TEXT_HEAD : length);
  const std::string shown = qvsrvLogText(std::string_view(text, shownLength), false);
  qvsrvLogLine(server, cut ? "Transaction %u (step %u) failed:\n  %s ..." : "Transaction %u (step %u) failed:\n  %s",
               number, step, shown.c_str());
}

struct Replay {
  QVServer* server;
  QVSession* session;
  QVTLogReaderEntry* entry;
  std::string folder;    // the reader's folder last logged
  uint32_t steps = 0;    // of the whole replay
  bool readOn = true;    // the latest read succeeded
};

// Runs the pieces of the entry's transaction and commits it. 1 committed,
// 0 failed, -1 the log ended inside it (nothing committed).
int replayTransaction(Replay* r) {
  QVTLogReaderEntry* entry = r->entry;
  const uint32_t number = entry->header.number;
  for (uint32_t step = 0;; step++) {
    const char* text = reinterpret_cast<const char*>(entry->record.data());
    const uint32_t length = entry->recordLength;
    const bool lastPiece = entry->consumed == entry->textSize;
    const int ran = qvsesDirectTransactLogSQL(r->session, entry, text, length);
    if (ran) {
      r->readOn = qvttlReadEntry(entry, 1) != 0;
    } else {
      logFailedStep(r->server, number, step, text, length);
    }
    const std::string now = readingFrom(qvttlEntryReader(entry));
    if (now != r->folder) {
      r->folder = now;
      qvsrvLogLine(r->server, "Reading from %s", r->folder.c_str());
    }
    if (++r->steps % QVSRV_ROLL_FORWARD_PROGRESS_STEPS == 0)
      qvsrvLogLine(r->server, "Executed transaction %u (step %u)", number, step + 1);
    if (!ran) return 0;
    if (!lastPiece) {
      if (r->readOn && entry->recordLength != 0) continue;
      return -1;
    }
    QVExecuteContext* context = qvsesExecuteContext(r->session);
    // What the statements declared ends with the transaction, as DROP
    // VARIABLES ends it.
    qvaRelease(context->declaredVariables);
    context->declaredVariables = nullptr;
    return qvexecCommit(context) == 1 ? 1 : 0;
  }
}

}  // namespace

int qvsrvRollForward(QVServer* server, QVTLogReaderEntry* entry, uint32_t databaseNumber, int* outOfSequence) {
  // 1.
  const char* sessionName = "BOOT_SESSION";
  QVAgentConnection* connection = qvacNewInternalConnection(server, 0);
  if (!connection) {
    qvsrvLogLine(server, "Could not make an internal connection");
    return 0;
  }
  int32_t error = 0;
  QVSession* session = qvsesCreateSystemSession(server, connection, sessionName, &error);
  if (!session) {
    qvsrvLogLine(server, "Could not make the session %s: error %d", sessionName, int(error));
    qvacDestroyAgentConnection(connection, 0);
    return 0;
  }
  qvacAddSession(connection, session);
  // Each logged transaction is committed here, after its last piece.
  qvsesSetAutoCommit(session, 0);
  // 2.
  QVTTransactionLogReader* reader = qvttlEntryReader(entry);
  Replay replay{server, session, entry, readingFrom(reader)};
  qvsrvLogLine(server, "Synchronizing Database with Transaction Log (from transaction %u)", databaseNumber);
  qvsrvLogLine(server, "Reading from %s", replay.folder.c_str());
  // 3.
  if (entry->header.number == 1) {
    uint8_t identity[12];
    for (int i = 0; i < 3; i++) store_be32(identity + 4 * i, reader->identifier[i]);
    qvsesSetDatabaseIdentity(session, identity);
  }
  // 4.
  QVTDatabase* database = server->database;
  const bool limited = server->rollForwardLimit != -1;
  QVTTransactionLog* writer = qvtDetachTransactionLog(database, reader, limited ? 0 : 1);
  // 5.
  uint32_t last = databaseNumber;
  int result = 1;
  while (result == 1 && replay.readOn && entry->recordLength != 0) {
    const uint32_t number = entry->header.number;
    if (limited && uint32_t(server->rollForwardLimit) < number) break;
    uint32_t switchAfter = 0, switchTo = 0;
    if (number != last + 1 && qvttlReaderVersionSwitch(reader, &switchAfter, &switchTo) && switchAfter == last &&
        switchTo + 1 == number) {
      // The number was set here, and the log links across the jump: the
      // database takes the same number and the replay goes on.
      qvsrvLogLine(server, "Transaction number set to %u (after transaction %u)", switchTo, last);
      if (!qvtSetVersion(database, switchTo))
        qvsrvLogLine(server, "The transaction log's new generation was refused; the next commit starts it");
      last = switchTo;
    }
    if (number != last + 1) {
      *outOfSequence = 1;
      qvsrvLogLine(server, "Transaction Log out of sequence (at transaction %u)", last);
      break;
    }
    if (!takeSessionState(session, entry)) {
      qvsrvLogLine(server, "Transaction %u: its session state cannot be taken (%s)", number,
                   qvsrvLogText(entry->header.session, false).c_str());
      result = 0;
      break;
    }
    qvacBeginTransaction(connection, session);
    const int replayed = replayTransaction(&replay);
    if (replayed < 0) break;
    result = replayed;
    if (result == 1) last = number;
  }
  // 6.
  if (result == 1) {
    qvsrvLogLine(server, "Synchronized Database with Transaction Log (at transaction %u)", last);
    if (qvttlReaderStopped(reader))
      qvsrvLogLine(server, "Transaction Log is discontinued - enabling new Log (after transaction %u)", last);
  }
  // 7. A transaction left open is rolled back with the connection.
  qvtAttachTransactionLog(database, writer);
  qvacDestroyAgentConnection(connection, 0);
  return result;
}
