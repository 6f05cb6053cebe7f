// The SQL scripts a database runs at start-up: the INFORMATION_SCHEMA
// script of a new database (Library/InformationSchema.sql) and the init
// file named by -init, each on an internal connection and session of its
// own, and the path of a new database from its bootstrap to its place.
//
// The scripts run through direct SQL, which belongs to the session layer:
// qvacInstallServices fills QVBootstrapSQLServices. Without them a script
// fails with a clear line in the log: a new database is never placed
// without its INFORMATION_SCHEMA objects. Tests install a recording fake.
// Error positions (SET POSITION OF ERRORS) only help reading a failure: a
// server whose checker cannot run that statement goes on without them.
//
// A new database (qvsrvMakeNewDatabase), in order:
//   qvsrvBootstrapDatabase -> qvsrvVerifyDatabase (commits) ->
//   qvsrvLoadInformationSchema (commits) -> qvsrvRunInitFile when an init
//   file is named (commits) -> qvsrvPlaceNewDatabase (rename, folder sync).
// Any failure removes "<path>.new": there is no database at the path, and
// the same command with a corrected init file then succeeds. A crash at any
// point leaves no database at the path or a whole one.
//
// Both scripts are outside input: a file larger than QVSRV_MAX_SCRIPT_SIZE
// is refused before it is read. Runs on the start-up thread.
#pragma once

#include <cstdint>

struct QVServer;
struct QVExecuteContext;
struct QVTTransaction;

constexpr int64_t QVSRV_MAX_SCRIPT_SIZE = 64 * 1048576;

// The session layer's functions the scripts use, under their own names.
// Connections and sessions are that layer's records, opaque here.
struct QVBootstrapSQLServices {
  // A connection without socket, its explicit transaction begun.
  void* (*qvacNewInternalConnection)(QVServer* server, int32_t writeSQLLog);
  // fields: session name, user, password, operating-system user.
  void* (*qvsesCreateSession)(QVServer* server, void* connection, char** fields, char** error);
  // The session's context, made on first use.
  QVExecuteContext* (*qvsesExecuteContext)(void* session);
  // 1 when every statement of the text succeeded.
  int (*qvsesDirectSQL)(void* session, const char* text, uint32_t length, int32_t fetchRequest);
  QVTTransaction* (*qvacCurrentTransaction)(void* connection);
  // Commits the connection's transaction: 1 when it committed.
  int (*qvacFinishInternalTransaction)(void* connection);
  // The session's error tuples to the standard output log.
  void (*qvsesPrintErrors)(void* session);
  void (*qvsesDestroySession)(void* session);
  // Rolls back what is still open and frees the connection.
  void (*qvacDestroyAgentConnection)(void* connection, int32_t keepRecord);
};

// Installs the services (null: none); the caller keeps them alive.
void qvsrvSetBootstrapSQLServices(const QVBootstrapSQLServices* services);

// Runs InformationSchema.sql as the user INFORMATION_SCHEMA in the session
// "BOOT_SESSION$INFORMATION_SCHEMA$$root", with replies off, and commits
// it. 1 on success; 0 after a line in the log.
int qvsrvLoadInformationSchema(QVServer* server);
// Runs the record's init file as _SYSTEM in "INIT_SESSION$_SYSTEM$$root"
// and commits it. Success writes "Initialized from file: <name>"; failure
// writes the session's error tuples. 1 on success.
int qvsrvRunInitFile(QVServer* server);
// The whole path of a new database (above): 1 with the database open at
// its path; 0 with nothing left at the path or beside it.
int qvsrvMakeNewDatabase(QVServer* server);
