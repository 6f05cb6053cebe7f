// The catalogue and storage side of a session's temporary tables: the
// executor of DECLARE LOCAL TEMPORARY TABLE, and what the session's notes
// (server/QVSessionTemporaryTables.h) ask when an instance ends, is
// cleared at the end of a transaction, or is looked for after a rollback.
//
// An instance is a stored table of its own, made by the checker on the
// session's first use of the table (qvexecCreateTemporaryStorage) and
// recorded in a TEMPORARY_TABLES row: column 1 the session value
// (qviswSessionValue), 2 the table key, 3 the storage table id, 4 the
// class (1 declared, 2 created local, 3 global). No other session finds
// it, since each looks only at the rows of its own session value. Its rows
// outlive commits like any stored table's; dropping the instance drops the
// storage table (qvtDropTable) in the same transaction that deletes its
// row, so a crash leaves both or neither, and the start-up removes what
// sessions alive at a crash left.
//
// Everything runs in the context's transaction; a failure reports the
// transaction's code as an exception and leaves what was done to that
// transaction. One context, one thread.
#pragma once

#include <cstdint>
#include <vector>

struct IL2Atom;
struct QVExecuteContext;

// The executor of kind 222: the steps of CREATE TABLE one by one.
int qvexecDeclareLocalTemporaryTable(QVExecuteContext* context, IL2Atom* statement);

// Whether the session still has its TEMPORARY_TABLES row of the instance
// (the row naming that storage table for that table key).
bool qvexecTemporaryInstanceExists(QVExecuteContext* context, int32_t sessionValue, int32_t tableKey,
                                   int32_t storage);
// Drops the storage table and deletes every TEMPORARY_TABLES row of the
// session that names it; 1 on success, 0 after a report.
int qvexecDropTemporaryInstance(QVExecuteContext* context, int32_t sessionValue, int32_t storage);
// The table is dropped: the instance of every session goes, so that no
// table made later under the same key finds one (a key is a row id,
// which the catalogue hands out again). 1 on success, 0 after a report.
int qvexecDropInstancesOfTable(QVExecuteContext* context, int32_t tableKey);
// ON COMMIT DELETE ROWS: every row of the storage table deleted (none to
// delete when a DROP of its table took it); 1 on success, 0 after a
// report (the transaction's code).
int qvexecClearTemporaryRows(QVExecuteContext* context, int32_t storage);

// Every TEMPORARY_TABLES row, for the start-up's removal of instances no
// session owns any more.
struct QVTemporaryInstanceRow {
  int32_t sessionValue;
  int32_t tableKey;
  int32_t storage;
  int32_t tableClass;
};
std::vector<QVTemporaryInstanceRow> qvexecTemporaryInstances(QVExecuteContext* context);
// The keys of every TABLES row of a declared local temporary table: none
// outlives its statement list, so at start-up each is a leftover.
std::vector<int32_t> qvexecDeclaredTableKeys(QVExecuteContext* context);
