// Privilege rows of tables and columns that ALTER TABLE and DROP keep in
// step with the columns: the table's TABLE_PRIVILEGES rows, one
// COLUMN_PRIVILEGES row written, and the rows of a dropped table or column
// removed. (The encodings stay apart: these are the catalogue's row texts,
// "SELECT" ... read by their first letter, not the cache bits or the GRANT
// codes of QVPrivileges.h.)
//
// Every row is read and written in the context's transaction; a failed
// write returns 0 and leaves what it wrote to the statement's rollback.
// One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct QVTRow;
struct QVTRowSet;

// The TABLE_PRIVILEGES rows of the table held by the grantee, then PUBLIC's;
// grantee INT_MAX: every holder's. Null when there are none (or the table
// cannot be read); the caller releases the set.
QVTRowSet* qvexecTablePrivilegeRows(QVExecuteContext* context, int32_t tableKey, int32_t grantee);
// One COLUMN_PRIVILEGES row of the table (its TABLES row) for the column.
int qvexecInsertColumnPrivilege(QVExecuteContext* context, int32_t grantor, int32_t grantee, QVTRow* table,
                                int32_t columnKey, const char* grantable, const char* type);
// Every COLUMN_PRIVILEGES row of the column.
int qvexecDropColumnPrivilegesOfColumn(QVExecuteContext* context, int32_t columnKey);
// Every TABLE_PRIVILEGES row of the table and then, when that worked, every
// COLUMN_PRIVILEGES row of it.
int qvexecDropPrivilegesOfTable(QVExecuteContext* context, int32_t tableKey);
