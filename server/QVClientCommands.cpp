// The command letters of the client protocol: one request frame, its first
// byte the letter, the rest the argument (NUL-terminated by the reader).
// Runs on the connection's thread.
//
// Letters whose work comes with later parts of the server answer
// "00000$emsg=377" (after the session check for the commands that need a
// session), so that a client waiting for a reply never hangs: the file
// transfer Y; the control of other connections a, b; the cluster commands
// c; and f, whose client reads one reply. Any other letter gets no reply.
// The large objects (G, H, I, J, e) are in QVLargeObjects.h, the fetches
// (B, C, D, d) in QVSessionFetches.h.
//
// Privileges decided here: the stop (`1`), the replication server's session
// defaults (`X`) and setting the transaction version (`U` with a number)
// need a _SYSTEM session; anyone else gets 355.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KSDiagnostics.h"
#include "QVAgentConnection.h"
#include "QVDirectSQL.h"
#include "QVLargeObjects.h"
#include "QVSessionFetches.h"
#include "QVPrint.h"
#include "QVServer.h"
#include "QVServerSettings.h"
#include "QVSession.h"
#include "QVStoredPassword.h"
#include "QVTDatabaseFiles.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

constexpr uint32_t kDatabasePasswordColumn = 4;

void replyError(QVAgentConnection* connection, const char* status, int32_t error) {
  char reply[48];
  snprintf(reply, sizeof reply, "%s$emsg=%d", status, error);
  qvacReplyToAgent(connection, reply);
}

bool isSystemSession(QVSession* session) {
  return session && session->userName && strcmp(session->userName, QVSES_SYSTEM_USER) == 0;
}

// The commands that need a session: false (after the refusal) without one.
bool needsSession(QVAgentConnection* connection) {
  if (connection->currentSession) return true;
  replyError(connection, "00000", QVAC_ERR_NO_CURRENT_SESSION);
  return false;
}

void checkPassword(QVAgentConnection* connection, const char* text) {
  if (qvacCheckDatabasePassword(connection, text)) {
    connection->awaitingLogin = 0;
    const std::string reply = std::string("00000$") + connection->server->name;
    qvacReplyToAgent(connection, reply.c_str());
    return;
  }
  // Back to the first-frame state.
  connection->awaitingLogin = 1;
  qvacReplyToAgent(connection, "00001");
  qvsrvLogLine(connection->server, "Incorrect database password");
}

void stopCommand(QVAgentConnection* connection) {
  if (!connection->currentSession) {
    replyError(connection, "00001", QVAC_ERR_NO_CURRENT_SESSION);
    return;
  }
  __atomic_store_n(&connection->closing, 1, __ATOMIC_RELEASE);
  if (!isSystemSession(connection->currentSession)) {
    replyError(connection, "00001", QVAC_ERR_NOT_PERMITTED);
    return;
  }
  connection->stopServer = 1;
  qvacReplyToAgent(connection, "00000");
}

void versionCommand(QVAgentConnection* connection, const char* argument) {
  if (argument[0]) {
    if (!isSystemSession(connection->currentSession)) {
      replyError(connection, "00000", QVAC_ERR_NOT_PERMITTED);
      return;
    }
    // The version is set either way; a refused new log generation starts at
    // the next commit.
    if (!qvtSetVersion(connection->database, uint32_t(strtoul(argument, nullptr, 10))))
      qvsrvLogLine(connection->server, "SET VERSION: the transaction log's new generation was refused; the next commit starts it");
  }
  char reply[48];
  snprintf(reply, sizeof reply, "00000$tversion=%u", unsigned(qvtCurrentVersion(connection->database)));
  qvacReplyToAgent(connection, reply);
}

void replicatorDefaults(QVAgentConnection* connection, const char* argument) {
  if (!needsSession(connection)) return;
  if (!isSystemSession(connection->currentSession)) {
    replyError(connection, "00000", QVAC_ERR_NOT_PERMITTED);
    return;
  }
  qvsesSetSessionDefaultsFromReplicator(connection->currentSession, argument);
}

void interruptCommand(QVAgentConnection* connection) {
  if (qvacInstallInterruptHandler(connection))
    qvacReplyToAgent(connection, "00000");
  else
    replyError(connection, "00001", QVAC_ERR_REQUEST_FAILED);
}

}  // namespace

int qvacCheckDatabasePassword(QVAgentConnection* connection, const char* text) {
  // The time-based access code is not built: "*..." is a wrong password.
  if (text[0] == '*') return 0;
  QVTTransaction* transaction = qvacCurrentTransaction(connection);
  bool matched = false;
  if (QVTTableHandle* root = transaction ? qvtOpenTable(transaction, 0, 0) : nullptr) {
    QVTScan scan{};
    if (QVTRow* row = qvtFirstRow(&scan, root)) {
      uint32_t length = 0;
      const char* stored = reinterpret_cast<const char*>(qvtGetColumnValue(row, kDatabasePasswordColumn, &length));
      matched = qvsrvStoredPasswordMatches(QVSES_SYSTEM_USER, text, stored, length, qvacPeerIsLocal(connection));
      qvtReleaseRow(row);
    }
  }
  qvacFinishInternalTransaction(connection);
  return matched ? 1 : 0;
}

void qvacDispatchCommand(QVAgentConnection* connection, char* frame, uint32_t length) {
  const char* argument = length > 0 ? frame + 1 : frame;
  // What the last request read and lost was answered with 591 there.
  if (connection->readsLost) qvacAnswerLostReads(connection);
  switch (frame[0]) {
    case 'S':
      checkPassword(connection, argument);
      // The text was a password: it does not stay in the buffer.
      memset(frame, 0, length);
      return;
    case '0':
      __atomic_store_n(&connection->closing, 1, __ATOMIC_RELEASE);
      return;
    case '1':
      return stopCommand(connection);
    case '2':
    case 'Z':
      qvacEstablishNewSession(connection, frame, length);
      memset(frame, 0, length);
      return;
    case '3':
      return qvacSetCurrentSession(connection, argument);
    case '4':
      return qvacDisconnectSession(connection, argument);
    case '6':
      connection->rollbackAfterError = argument[0] == '0' ? 0 : 1;
      return;
    case 'U':
      return versionCommand(connection, argument);
    case 'W':
      return replyError(connection, "00000", QVAC_ERR_NOT_BUILT);
    case 'X':
      return replicatorDefaults(connection, argument);
    case 'z':
      return interruptCommand(connection);
    case 'A':
      if (needsSession(connection)) qvacDirectSQLCommand(connection, argument, length - 1);
      return;
    case 'T':
      if (needsSession(connection)) qvacSetPasswordCommand(connection, argument, length - 1);
      memset(frame, 0, length);
      return;
    case '5':
      if (needsSession(connection)) qvacAlterUserPasswordCommand(connection, argument, length - 1);
      memset(frame, 0, length);
      return;
    case '9':
      if (needsSession(connection)) qvacErrorMessagesCommand(connection);
      return;
    case 'G':
    case 'H':
    case 'I':
      return qvacReceiveBLOB(connection, frame[0], argument, length - 1);
    case 'J':
      if (needsSession(connection)) qvacReturnBLOB(connection, argument, length - 1);
      return;
    case 'e':
      if (needsSession(connection)) qvacReturnBLOBChunk(connection, argument, length - 1);
      return;
    case 'B':
      if (needsSession(connection)) qvsesFetchNextBatch(connection, argument, length - 1);
      return;
    case 'C':
      if (needsSession(connection)) qvsesCancelFetch(connection, argument, length - 1);
      return;
    case 'D':
    case 'd':
      if (needsSession(connection)) qvacDirectSQLWithFetch(connection, frame[0], argument, length - 1);
      return;
    // Not built yet, session needed first.
    case 'f':
      if (needsSession(connection)) replyError(connection, "00000", QVAC_ERR_NOT_BUILT);
      return;
    // Not built yet, no session needed.
    case 'Y':
    case 'a':
    case 'b':
    case 'c':
      return replyError(connection, "00000", QVAC_ERR_NOT_BUILT);
    default:
      return;
  }
}
