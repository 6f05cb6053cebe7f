// An in-process session: one user's SQL session on an open database, with
// the connection's two transactions, standing in for the server's session,
// connection and server records until those are built (they replace it and
// call the same checker and dispatcher). qvsql-run and the statement tests
// run SQL through it.
//
// Result sets: the session fills the open-fetch seam (QVOpenFetch.h). A
// query's interface is kept (retained) when the SELECT registers it and
// read out right after its statement ran, in the statement's transaction:
// every row in canonical text (QVRowText.h) goes to the report, and the
// interface is released.
//
// Transactions (each transition made by one function):
//   none --current()--> idle        reads outside an explicit transaction;
//                                   begun on first use
//   idle/none --begin()--> explicit the idle one is committed first; the
//                                   current schema is saved
//   explicit --commit()/rollback()--> none; a rollback restores the saved
//                                   current schema
//   idle --end of a list that set the end-idle flag--> none (rolled back)
// A statement list that fails rolls the explicit transaction back, as a
// default session does; with autocommit a list that succeeds is committed.
// Closing rolls an explicit transaction back and commits the idle one.
//
// A FETCH sent again and again as the same text (a row-by-row loop) is
// read once: the session keeps a copy of its parse tree in zones of its own
// and checks and runs the copy each time, so what changed since (the
// cursor, its columns, the tables) is seen as with a new reading.
//
// The session installs itself as the session, connection and server of the
// layers' seams (QVSessionServices, QVExecServices, QVCheckServices,
// QVPrivilegeServices) when it opens; those records are process-wide, so
// one local session is open at a time, on one thread. The session owns its
// execution context, its transactions and its condition tuples; the
// database and base-table handler are the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QVBatchRows.h"
#include "QVKeptFetch.h"

struct QVExecuteContext;
struct QVTDatabase;
struct QVTTransaction;
struct QVBaseTableHandler;
struct QVLocalDeferredChecks;
struct QVTableInterface;
struct QVPreparedStatements;

// What the server's record knows of the open database.
struct QVLocalDatabase {
  QVTDatabase* database;
  QVBaseTableHandler* baseTableHandler;
  int32_t catalogKey;
  int32_t characterSetKey;
  int32_t definitionSchemaKey;
  int32_t systemUserKey;
  int32_t publicUserKey;
  int bootstrapping;
  // The server record the catalogue services (QVStorageTable.h) were set
  // for; the session hands it to them in place of itself. Null: none.
  const void* server;
};

struct QVLocalSession {
  QVLocalDatabase db;
  int32_t userKey;
  int32_t schemaKey;        // the current schema; INT_MAX for none
  int32_t savedSchemaKey;   // the current schema when the explicit transaction began
  int32_t characterSetKey;  // the current schema's default character set
  QVTTransaction* idle;
  QVTTransaction* explicitTransaction;
  int autocommit;
  int64_t activity[5];  // statements counted per QVActivityClass
  std::vector<std::string> tuples;  // condition tuples of the latest list
  QVExecuteContext* context;
  // Constraint checks deferred to the commit of the explicit transaction
  // (QVLocalDeferredChecks.h): run by the commit before the transaction
  // commits, whose violations roll it back; discarded by the rollback.
  QVLocalDeferredChecks* deferred;
  std::vector<QVTableInterface*> fetches;         // registered, not yet read; one retain each
  // Rows of each result set of the latest list; moved to the report when
  // the run is given one.
  std::vector<std::vector<std::string>> results;
  QVPreparedStatements* prepared;  // owned; made on the first PREPARE
  // The latest FETCH read clean, checked again from its copy when the same
  // text comes again, as a row-by-row FETCH loop sends it (QVKeptFetch.h).
  QVKeptFetch keptFetch;
  // The batch result sets are read through, its first chunk kept from one
  // read to the next (owned).
  QVBatchRows rowBatch;
};

// What one statement list left: the reply status, the statement replies
// (empty for none) and the condition tuples in order.
struct QVLocalReport {
  std::string status;
  std::string replies;
  std::vector<std::string> tuples;
  // The rows of each result set in statement order, in canonical text.
  std::vector<std::vector<std::string>> results;
  int ranStatements;
  bool rolledBack;
};

// Opens a session of the named user: its default schema, else the schema
// named like the user, which is made (and committed) when missing. Null
// with the reason in why when the user does not exist or the schema cannot
// be made.
QVLocalSession* qvlocalOpen(const QVLocalDatabase* db, const char* userName, std::string* why);
void qvlocalClose(QVLocalSession* session);  // null is ignored
// Runs one statement list as the session runner does; 1 when every
// statement succeeded.
int qvlocalRun(QVLocalSession* session, const char* text, size_t length, QVLocalReport* report);

// The connection's transactions (also reached through the seams).
QVTTransaction* qvlocalCurrentTransaction(QVLocalSession* session);
QVTTransaction* qvlocalBeginTransaction(QVLocalSession* session);
