// A session's notes on the temporary tables it uses, and the moments their
// instances end (the catalogue and storage work is sql/exec's
// QVTemporaryTables.h):
//
//   noted      by CREATE LOCAL TEMPORARY TABLE and DECLARE LOCAL TEMPORARY
//              TABLE (no storage yet) and by the checker when it makes the
//              session's instance on first use (qvsesSetTempTableInfo)
//   cleared    every commit of the connection deletes the rows of each
//              instance noted ON COMMIT DELETE ROWS (qvsesEndOfTransaction)
//   forgotten  after a rollback, each note whose instance row the rolled
//              back transaction made (qvsesRollbackCleanup)
//   ended      a declared table after the statement list that declared it
//              (qvsesEndTemporaryTables), every instance at the session's
//              end (qvsesEndSessionTemporaryTables), and at start-up every
//              instance left by sessions alive at a crash
//              (qvsesDropLeftoverTemporaryTables)
//
// A created local temporary table keeps its instance until the session
// ends, like a global one: the rows of ON COMMIT PRESERVE ROWS outlive
// every statement list of the session.
//
// The notes belong to the session and are used on its connection's thread
// only; nothing here locks. Work runs in the connection's explicit
// transaction (or, after a rollback, its idle one) through the session's
// execution context, whose transaction is put back afterwards.
#pragma once

#include <cstdint>

struct QVServer;
struct QVSession;
struct QVAgentConnection;

// One note, fields as the kinds of the catalogue's TEMPORARY_TABLES rows.
struct QVTempTableInfo {
  int32_t kind;      // 1 declared local, 2 created local, 3 global temporary table
  int32_t tableKey;  // the TABLES row
  int32_t storage;   // the session's storage table; 0x7FFFFFFF until first used
  int32_t onCommit;  // 0 ON COMMIT DELETE ROWS, 1 ON COMMIT PRESERVE ROWS
};

// A note for the table replaces the one there (storage and option), else
// one is added.
void qvsesSetTempTableInfo(QVSession* session, int32_t kind, int32_t tableKey, int32_t storage, int32_t onCommit);
// Declared tables end, last noted first; the others stay.
void qvsesEndTemporaryTables(QVSession* session);
// Drops the note's instance (nothing without storage); 1 on success.
int qvsesDropTemporaryInstance(QVSession* session, const QVTempTableInfo& note);
// The instance, then the table's catalogue rows.
int qvsesDropDeclaredTemporaryTable(QVSession* session, const QVTempTableInfo& note);
// After the connection's transaction rolled back: keeps each note whose
// instance row is still there (notes without an instance stay too, except
// a declared table's, whose definition went with the rollback when it was
// made there).
void qvsesRollbackCleanup(QVSession* session);
// Before the connection commits: the rows of every instance noted ON
// COMMIT DELETE ROWS deleted in the transaction. 0 when a deletion failed
// (its exception is in the session's context, which stops the commit).
int qvsesEndOfTransaction(QVSession* session);
// The session is ending: every instance dropped and every declared table
// removed, in the connection's explicit transaction (begun and committed
// here when there was none). The notes are freed.
void qvsesEndSessionTemporaryTables(QVSession* session);
// At start, before the accept loop: every TEMPORARY_TABLES row is an
// instance of a session that no longer exists; each is ended as at a
// session's end. 1 when that went through (or there was nothing), 0
// after a logged failure (the rows stay for the next start).
int qvsesDropLeftoverTemporaryTables(QVServer* server);
// Fills the checker's and the definition executors' seams with the note
// writer above, and numbers the sessions' instance rows by the sessions'
// process-wide numbers.
void qvsesInstallTemporaryTableServices();
