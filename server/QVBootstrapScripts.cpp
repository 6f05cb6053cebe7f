/*
 * Reads SQL scripts whole from disk and runs each on its own connection and session through a
 * table of function pointers installed by another layer. Both public runners take the same path:
 * read the file, check that the table is complete, then let runScript execute the text, commit and
 * tear down. qvsrvMakeNewDatabase puts them between the verification and the placing of a new
 * database, and abandons the database when one of these steps fails.
 */
#include "QVBootstrapScripts.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "QVBootstrap.h"
#include "QVCommonAlloc.h"
#include "QVCommonDefs.h"
#include "QVExecContext.h"
#include "QVPrint.h"
#include "QVServer.h"
#include "QVServerSettings.h"
#include "QVSessionErrors.h"

namespace {

const QVBootstrapSQLServices* gServices = nullptr;

const char* const kPositionOfErrors = "SET POSITION OF ERRORS TRUE;";

// Covers each pointer runScript calls, so that function calls them without null tests of its own.
bool servicesComplete() {
  const QVBootstrapSQLServices* s = gServices;
  return s && s->qvacNewInternalConnection && s->qvsesCreateSession && s->qvsesExecuteContext &&
         s->qvsesDirectSQL && s->qvacCurrentTransaction && s->qvacFinishInternalTransaction &&
         s->qvsesPrintErrors && s->qvsesDestroySession && s->qvacDestroyAgentConnection;
}

// The whole file, or empty with *read false after a line in the log.
std::string readScript(QVServer* server, const std::string& path, bool* read) {
  struct stat status {};
  *read = false;
  // stat follows symbolic links, so a link to a regular file passes, while a folder or pipe is
  // refused before it is opened.
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    qvsrvLogLine(server, "Cannot read file: %s", path.c_str());
    return {};
  }
  // A file of exactly 67108864 bytes still passes. The bound also keeps the length within the
  // uint32_t given to qvsesDirectSQL.
  if (status.st_size > QVSRV_MAX_SCRIPT_SIZE) {
    qvsrvLogLine(server, "File too large (more than %lld bytes): %s", static_cast<long long>(QVSRV_MAX_SCRIPT_SIZE),
                 path.c_str());
    return {};
  }
  char* text = QVCommonReadFile(path.c_str());
  if (!text) {
    qvsrvLogLine(server, "Cannot read file: %s", path.c_str());
    return {};
  }
  std::string copy = text;
  QVCommonFree(text);
  *read = true;
  return copy;
}

enum class Script { InformationSchema, InitFile };

// Runs text in a session of its own; the connection's transaction is
// committed when every statement succeeded, else rolled back with the
// connection.
int runScript(QVServer* server, Script which, const std::string& text) {
  const QVBootstrapSQLServices& s = *gServices;
  const bool schema = which == Script::InformationSchema;
  // Writable arrays, because qvsesCreateSession takes char** and a string literal does not convert
  // to char*.
  char sessionName[] = "BOOT_SESSION";
  char initName[] = "INIT_SESSION";
  char schemaUser[] = "INFORMATION_SCHEMA";
  char systemUser[] = "_SYSTEM";
  char password[] = "";
  char osUser[] = "root";
  char* fields[4] = {schema ? sessionName : initName, schema ? schemaUser : systemUser, password, osUser};
  void* connection = s.qvacNewInternalConnection(server, 0);
  if (!connection) {
    qvsrvLogLine(server, "Could not make an internal connection");
    return 0;
  }
  char* error = nullptr;
  void* session = s.qvsesCreateSession(server, connection, fields, &error);
  if (!session) {
    qvsrvLogLine(server, "Could not make the session %s: %s", fields[0], error ? error : "");
    // The error text belongs to this function once the call has failed; the connection has no
    // session yet, so it is destroyed alone.
    QVCommonFree(error);
    s.qvacDestroyAgentConnection(connection, 0);
    return 0;
  }
  QVExecuteContext* context = s.qvsesExecuteContext(session);
  // A null context skips the script and the commit but still reaches the common teardown below.
  int result = context ? 1 : 0;
  // The INFORMATION_SCHEMA script answers nobody.
  if (context && schema) context->returnMetaData = 0;
  // Error positions only make the tuples of a failing script more telling:
  // a server whose checker cannot run the statement yet goes on without them.
  if (result && (schema || qvsrvDebugLevel > 0 || server->bootstrapping) &&
      !s.qvsesDirectSQL(session, kPositionOfErrors, uint32_t(strlen(kPositionOfErrors)), 0)) {
    qvsrvLogLine(server, "Running %s without error positions", fields[0]);
  }
  if (result) result = s.qvsesDirectSQL(session, text.data(), uint32_t(text.size()), 0);
  if (result && schema) {
    // The noter works in the script's own transaction, so it runs before the commit, and a context
    // without a transaction is given the connection's.
    if (!context->transaction) context->transaction = s.qvacCurrentTransaction(connection);
    qvsrvNoteHostListTables(context);
  }
  if (result) {
    result = s.qvacFinishInternalTransaction(connection);
    if (!result) qvsrvLogLine(server, "Could not commit the work of %s", fields[0]);
  }
  if (!schema && result) qvprPrintf("Initialized from file: %s", server->initFileName);
  // The error tuples live in the session, so they are printed before it is destroyed; the
  // connection goes last and rolls back whatever was not committed.
  if (!result) s.qvsesPrintErrors(session);
  s.qvsesDestroySession(session);
  s.qvacDestroyAgentConnection(connection, 0);
  return result;
}

bool canRunScripts(QVServer* server, const char* what) {
  if (servicesComplete()) return true;
  qvsrvLogLine(server, "Cannot run %s: direct SQL execution is not available in this server", what);
  return false;
}

}  // namespace

void qvsrvSetBootstrapSQLServices(const QVBootstrapSQLServices* services) { gServices = services; }

int qvsrvLoadInformationSchema(QVServer* server) {
  const char* library = QVCommonPath(QVPathLibrary);
  if (!library) {
    qvsrvLogLine(server, "No Library folder: cannot read InformationSchema.sql");
    return 0;
  }
  bool read = false;
  const std::string text = readScript(server, std::string(library) + "/InformationSchema.sql", &read);
  // The file is read first, so an unreadable script is logged as such even when no services are
  // installed.
  if (!read || !canRunScripts(server, "InformationSchema.sql")) return 0;
  const int result = runScript(server, Script::InformationSchema, text);
  if (!result) qvsrvLogLine(server, "Errors in InformationSchema.sql");
  return result;
}

int qvsrvRunInitFile(QVServer* server) {
  // A null name becomes an empty path, which stat refuses, so the call ends with 0 and a log line.
  const char* name = server->initFileName ? server->initFileName : "";
  bool read = false;
  const std::string text = readScript(server, name, &read);
  if (!read || !canRunScripts(server, name)) return 0;
  return runScript(server, Script::InitFile, text);
}

int qvsrvMakeNewDatabase(QVServer* server) {
  if (!qvsrvBootstrapDatabase(server)) return 0;
  if (!qvsrvVerifyDatabase(server) || !qvsrvLoadInformationSchema(server)) {
    qvsrvAbandonNewDatabase(server);
    return 0;
  }
  qvsrvLogLine(server, "Bootstrapping INFORMATION_SCHEMA done");
  // A null or empty name skips this step. A failing init file discards the whole database,
  // although the INFORMATION_SCHEMA work is already committed.
  if (server->initFileName && server->initFileName[0] && !qvsrvRunInitFile(server)) {
    qvsrvAbandonNewDatabase(server);
    return 0;
  }
  // No abandon here: qvsrvPlaceNewDatabase does that itself when it fails.
  return qvsrvPlaceNewDatabase(server);
}
