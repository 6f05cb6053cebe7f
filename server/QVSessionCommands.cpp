// The session commands of a connection: establish (`2`, `Z`), switch (`3`),
// disconnect (`4`) and the replication server's defaults (`X`). Each runs on
// the connection's thread; the current session changes under the server
// mutex (qvacSetCurrentSessionRecord), a session is destroyed only after it
// stopped being current.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KSZone.h"
#include "QVAgentConnection.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVLogText.h"
#include "QVSQLLog.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVPrint.h"
#include "QVServer.h"
#include "QVServerSettings.h"
#include "QVSession.h"
#include "QVTRow.h"
#include "QVTTransaction.h"

namespace {

// The fields of text split at separator (an empty field counts; a
// trailing separator adds an empty field).
std::vector<std::string> split(const char* text, char separator) {
  std::vector<std::string> fields;
  const char* start = text;
  for (const char* at = text;; at++) {
    if (*at == separator || *at == '\0') {
      fields.emplace_back(start, size_t(at - start));
      if (*at == '\0') break;
      start = at + 1;
    }
  }
  return fields;
}

void replyError(QVAgentConnection* connection, const char* status, int32_t error) {
  char reply[48];
  snprintf(reply, sizeof reply, "%s$emsg=%d", status, error);
  qvacReplyToAgent(connection, reply);
}

int findSession(QVAgentConnection* connection, const std::string& name) {
  const auto& sessions = *connection->sessions;
  for (size_t i = 0; i < sessions.size(); i++)
    if (sessions[i].first == name) return int(i);
  return -1;
}

// Removes the session at index from the table and destroys it.
void destroyAt(QVAgentConnection* connection, size_t index) {
  QVSession* session = (*connection->sessions)[index].second;
  if (connection->currentSession == session) qvacSetCurrentSessionRecord(connection, nullptr);
  connection->sessions->erase(connection->sessions->begin() + long(index));
  qvsesDestroySession(session);
}

// The debug trace of an establish request. The password is never written:
// of the four fields it is the third, written "*". With any other count the
// separator inside a name or the password split a field, and the password
// may be any field after the second: all of those are written "*". The
// client's texts (the separator too) go through qvsrvLogText, so none
// starts a line.
void traceEstablish(const char* frame, uint32_t length) {
  std::string masked;
  if (length <= 2) {
    masked.assign(frame, length);
  } else {
    const char separator = frame[1];
    masked.assign(frame, 2);
    const std::vector<std::string> fields = split(frame + 2, separator);
    for (size_t i = 0; i < fields.size(); i++) {
      if (i) masked.push_back(separator);
      const bool secret = fields.size() == 4 ? i == 2 : i >= 2;
      masked.append(secret ? "*" : fields[i].c_str());
    }
  }
  const std::string line = "qvacEstablishNewSession, msg=" + qvsrvLogText(masked, true);
  if (QVPrint* standard = qvprStandardLog()) qvprWrite(standard, line.c_str());
}

void traceCommand(const char* name, const char* argument) {
  if (qvsrvSettings.debugLevel <= 0) return;
  const std::string line = std::string(name) + ", msg=" + qvsrvLogText(argument, true);
  if (QVPrint* standard = qvprStandardLog()) qvprWrite(standard, line.c_str());
}

}  // namespace

void qvacEstablishNewSession(QVAgentConnection* connection, const char* frame, uint32_t length) {
  if (qvsrvSettings.debugLevel > 0) traceEstablish(frame, length);
  if (length <= 5) {
    replyError(connection, "00000", QVAC_ERR_ESTABLISH);
    return;
  }
  std::vector<std::string> fields = split(frame + 2, frame[1]);
  if (fields.size() != 4) {
    replyError(connection, "00000", QVAC_ERR_ESTABLISH);
    return;
  }
  if (fields[0] == QVSES_CLUSTER_SESSION)
    __atomic_store_n(&connection->isolationLevel, QVAC_CLUSTER_MEMBER, __ATOMIC_RELAXED);
  if (findSession(connection, fields[0]) >= 0) {
    replyError(connection, "00000", QVAC_ERR_SESSION_IN_USE);
    return;
  }
  char* texts[4];
  for (int i = 0; i < 4; i++) texts[i] = fields[i].data();
  int32_t error = 0;
  QVSession* session = qvsesCreateSession(connection->server, connection, texts, &error);
  // The password is no longer needed.
  std::fill(fields[2].begin(), fields[2].end(), '\0');
  if (!session) {
    qvacSetCurrentSessionRecord(connection, nullptr);
    char reply[64];
    snprintf(reply, sizeof reply, "00001$emsg=%d$version=%s", error, QVSRV_VERSION_NUMBER);
    qvacReplyToAgent(connection, reply);
    return;
  }
  qvacAddSession(connection, session);
  qvsesWriteLogSQLSession(session, session->userName, session->name);
  const bool autoCommit = frame[0] == 'Z' || qvsrvSettings.autoCommit;
  session->autoCommit = autoCommit ? 1 : 0;
  if (autoCommit) session->returnCompletionConditions = 0;
  if (connection->log)
    qvprPrintfNoEcho(connection->log, autoCommit ? "Auto commit session established: %s" : "Session established: %s",
                     qvsrvLogText(fields[0], true).c_str());
  char reply[160];
  snprintf(reply, sizeof reply, "00000$msg=CONNECT OK, %s$ACID=%d,%d$version=%s",
           autoCommit ? "Auto commit session established" : "session established", connection->connectionId,
           connection->connectionKey, QVSRV_VERSION_NUMBER);
  qvacReplyToAgent(connection, reply);
}

void qvacSetCurrentSession(QVAgentConnection* connection, const char* argument) {
  traceCommand("qvacSetCurrentSession", argument);
  if (!argument[0]) {
    if (connection->sessions->empty())
      replyError(connection, "00000", QVAC_ERR_NO_SESSION_TO_SWITCH);
    else
      qvacSetCurrentSessionRecord(connection, connection->sessions->front().second);
    return;
  }
  if (!argument[1]) {
    replyError(connection, "00000", QVAC_ERR_SWITCH);
    return;
  }
  const std::vector<std::string> fields = split(argument + 1, argument[0]);
  if (fields.size() != 1) {
    replyError(connection, "00000", QVAC_ERR_SWITCH);
    return;
  }
  const int index = findSession(connection, fields[0]);
  if (index < 0) {
    replyError(connection, "00000", QVAC_ERR_NO_SUCH_SESSION);
    return;
  }
  qvacSetCurrentSessionRecord(connection, (*connection->sessions)[size_t(index)].second);
  qvacReplyToAgent(connection, "00000$msg=SET CONNECTION OK, switched session");
}

void qvacDisconnectSession(QVAgentConnection* connection, const char* argument) {
  traceCommand("qvacDisconnectSession", argument);
  auto refuse = [connection](int32_t error) {
    if (connection->explicitTransaction) qvacRollbackTransaction(connection);
    replyError(connection, "00000", error);
  };
  // Step 1.
  if (strlen(argument) < 2) return refuse(QVAC_ERR_DISCONNECT);
  const std::vector<std::string> fields = split(argument + 1, argument[0]);
  const std::string& mode = fields[0];
  if (fields.size() != (mode == "3" ? 2u : 1u)) return refuse(QVAC_ERR_DISCONNECT);
  // Step 2.
  auto& sessions = *connection->sessions;
  if (sessions.empty() && mode != "2") return refuse(QVAC_ERR_NO_SESSIONS);
  // Step 3.
  int target = -1;
  if (mode == "0") {
    if (connection->currentSession != sessions.front().second) return refuse(QVAC_ERR_DEFAULT_NOT_CURRENT);
    target = 0;
  } else if (mode == "1") {
    if (!connection->currentSession) return refuse(QVAC_ERR_NO_CURRENT_SESSION);
    for (size_t i = 0; i < sessions.size(); i++)
      if (sessions[i].second == connection->currentSession) target = int(i);
  } else if (mode != "2") {
    target = fields.size() > 1 ? findSession(connection, fields[1]) : -1;
    if (target < 0) return refuse(QVAC_ERR_NO_SUCH_SESSION);
  }
  // Step 4. The deferred checks belong to the explicit transaction and go
  // with it where it is rolled back below: a session that goes without
  // work of its own leaves the others' work, and so their checks, open.
  if (target >= 0) {
    // Step 5.
    if (qvsesIsBusy(sessions[size_t(target)].second)) return refuse(QVAC_ERR_SESSION_BUSY);
    destroyAt(connection, size_t(target));
  } else {
    // Step 6: while serving, no session may be dropped with work pending.
    if (!connection->closed)
      for (auto& entry : sessions)
        if (qvsesIsBusy(entry.second)) return refuse(QVAC_ERR_DISCONNECT_ALL);
    // The explicit transaction goes first: its rollback clean-up still
    // finds the sessions.
    if (connection->explicitTransaction) qvacRollbackTransaction(connection);
    while (!sessions.empty()) destroyAt(connection, sessions.size() - 1);
  }
  // Step 7. Work the sessions left have open stays theirs to end (it was
  // rolled back, and their COMMIT then answered success).
  qvacSetCurrentSessionRecord(connection, nullptr);
  const bool othersWork =
      std::any_of(sessions.begin(), sessions.end(), [](const auto& entry) { return qvsesIsBusy(entry.second) != 0; });
  if (connection->idleTransaction)
    qvacFinishInternalTransaction(connection);
  else if (connection->explicitTransaction && !othersWork)
    qvacRollbackTransaction(connection);
  // Step 8.
  if (!connection->closed) qvacReplyToAgent(connection, "00000$msg=DISCONNECT OK");
}

void qvsesSetSessionDefaultsFromReplicator(QVSession* session, const char* argument) {
  // The fields: catalog key, schema name, user name, and the rest (the
  // zone may itself hold a comma).
  std::vector<std::string> fields;
  const char* at = argument;
  for (int i = 0; i < 3; i++) {
    const char* comma = strchr(at, ',');
    if (!comma) break;
    fields.emplace_back(at, size_t(comma - at));
    at = comma + 1;
  }
  fields.emplace_back(at);
  QVSessionDefaults defaults;
  defaults.catalog = int32_t(strtol(argument, nullptr, 10));
  if (fields.size() == 4) {
    defaults.complete = 1;
    defaults.schema = fields[1];
    defaults.user = fields[2];
    defaults.zone = fields[3];
  }
  // Changes open in the connection's transaction stay for their sessions to
  // end: a schema made meanwhile joins them (its commit committed them
  // unasked, its failure rolled them back).
  const QVTTransaction* open = session->connection->explicitTransaction;
  // A schema that could not be made is no success: what the peer sends next
  // would run in another schema.
  if (qvsesApplySessionDefaults(session, defaults, open && open->changed ? 1 : 0))
    qvacReplyToAgent(session->connection, "00000");
  else
    qvacReplyToAgent(session->connection, ("00001$emsg=" + std::to_string(QVAC_ERR_DEFINITION_TABLE)).c_str());
}

int qvsesApplySessionDefaults(QVSession* session, const QVSessionDefaults& defaults, int inTransaction) {
  QVAgentConnection* connection = session->connection;
  int result = 1;
  // Step 1.
  QVExecuteContext* context = qvsesResetExecuteContext(session, nullptr);
  qvsesSetCatalog(session, defaults.catalog);
  // Step 2.
  if (defaults.complete && defaults.schema != "(Null)") {
    context->transaction = qvacCurrentTransaction(connection);
    // Step 3.
    QVTRow* user = qvcatRowByName(context, qvcatTableId(context, QVBT_USERS), defaults.user.c_str(), 0);
    const int32_t userKey = user ? qvcatIntColumn(user, 0) : QVSES_NO_KEY;
    if (userKey != session->userKey) {
      session->userKey = userKey;
      ksZoneFree(nullptr, session->userName);
      session->userName = ksZoneStrdup(nullptr, defaults.user.c_str());
    }
    if (user) qvtReleaseRow(user);
    // Step 4.
    const int32_t schemata = qvcatTableId(context, QVBT_SCHEMATA);
    if (QVTRow* schema = qvcatRowByKeyAndName(context, schemata, session->catalogKey, defaults.schema.c_str())) {
      qvsesSetCurrentSchema(session, schema);
      qvtReleaseRow(schema);
    } else {
      // A replayed transaction makes the schema as part of itself: a commit
      // of its own would take a transaction number the log does not hold.
      if (!inTransaction) qvacRollbackIdleTransaction(connection);
      context->transaction = qvacBeginTransaction(connection, session);
      int32_t error = 0;
      QVTRow* made = context->transaction ? qvcatInsertSchemaRow(context, defaults.schema.c_str(), &error) : nullptr;
      if (made) {
        qvsesSetCurrentSchema(session, made);
        qvtReleaseRow(made);
        // Not committed, the schema made current is gone, and statements
        // sent for it must not run in another.
        if (!inTransaction && !qvacCommitTransaction(connection, &error)) {
          qvsesSetCurrentSchema(session, nullptr);
          result = 0;
        }
      } else {
        result = 0;
        if (!inTransaction) qvacRollbackTransaction(connection);
        // Statements sent for that schema must not run in another.
        qvsesSetCurrentSchema(session, nullptr);
      }
    }
    // Step 5.
    const std::string& zone = defaults.zone;
    const size_t comma = zone.find(',');
    if (comma != std::string::npos) {
      qvsesSetTimeZoneOffset(session, zone[0] != '0', int32_t(strtol(zone.c_str() + comma + 1, nullptr, 10)));
    } else {
      qvsesSetTimeZoneNamed(session, zone.data(), uint32_t(zone.size()));
    }
  }
  // Step 6.
  context->transaction = nullptr;
  if (!inTransaction) qvacRollbackIdleTransaction(connection);
  return result;
}
