// Table creation: the TABLES row of a new table, its COLUMNS rows and data
// type descriptors, its storage table (base tables), its constraints (CHECK,
// PRIMARY KEY and UNIQUE first, FOREIGN KEY last, so that a key of the new
// table itself can be referenced), and every privilege on it for its
// creator, granted by _SYSTEM with the grant option. Also the writers of
// those owner privileges, and a session's storage of a temporary table.
//
// Stages (each one function, called in this order; CREATE SCHEMA calls
// them one by one): qvexecInsertTableRow -> qvexecCreateTableStage2 ->
// qvexecCreateForeignKeys -> qvexecTableCreatedHook. A stage that fails
// returns 0 with its condition recorded; what it wrote stays in the
// transaction and goes with the statement's rollback.
//
// One context, one thread; nothing here locks. The privilege cache entry
// of the creator for the new table is flushed at the end (its own mutex).
#pragma once

#include <cstdint>

struct IL2Atom;
struct QVExecuteContext;
struct QVTRow;
struct QVTTableHandle;

enum : int32_t {
  QVERR_PSEUDO_TABLE_CONSTRAINTS = 489,  // semantic
};

// The executors of kinds 99 and 100, and 97 and 98.
int qvexecCreateTable(QVExecuteContext* context, IL2Atom* statement);
int qvexecCreateTemporaryTable(QVExecuteContext* context, IL2Atom* statement);

QVTRow* qvexecInsertTableRow(QVExecuteContext* context, IL2Atom* statement);
int qvexecCreateTableStage2(QVExecuteContext* context, IL2Atom** statement, QVTRow* table);
int qvexecCreateForeignKeys(QVExecuteContext* context, IL2Atom* statement, QVTRow* table);
int qvexecTableCreatedHook(QVExecuteContext* context, IL2Atom* statement, QVTRow* table);
IL2Atom* qvexecMakeColumnDescriptor(QVExecuteContext* context, int32_t tableKey, IL2Atom* definition,
                                    QVTRow** domainRow);
int qvexecInsertColumnRow(QVExecuteContext* context, int32_t tableKey, IL2Atom* descriptor, QVTRow* domainRow,
                          int32_t position, const uint8_t* packedDefault);
// A session's own storage of a temporary table, with the indexes of its
// keys: the storage table id, INT_MAX on failure.
int32_t qvexecCreateTemporaryStorage(QVExecuteContext* context, int32_t catalogKey, int32_t sessionKey,
                                     int32_t tableKey, IL2Atom* columns);

// Owner privileges: one row per type text, no lookup first.
int qvexecInsertTablePrivileges(QVExecuteContext* context, int32_t grantor, int32_t grantee, QVTRow* table,
                                const char* grantable, int count, const char* const* types);
int qvexecInsertColumnPrivileges(QVExecuteContext* context, int32_t grantor, int32_t grantee, QVTRow* table,
                                 int32_t columnKey, const char* grantable, int count, const char* const* types);
