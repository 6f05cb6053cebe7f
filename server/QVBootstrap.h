// Making a new database and finding the built-in catalogue rows of an
// existing one.
//
// A new database is made in the file "<path>.new": the three root tables
// (ROOT_ROOT first, table id 0), every table of Library/DefinitionSchema.sql
// with its ROOT_TABLES and ROOT_COLUMNS rows, the root row, and the built-in
// rows (the catalog, the users INFORMATION_SCHEMA, _SYSTEM and _PUBLIC, the
// schemas DEFINITION_SCHEMA and INFORMATION_SCHEMA, the character set
// SQL_TEXT, the default collation and the USAGE privileges on both), all
// in one transaction. Only after that transaction is durable is the file
// renamed to its path and the folder synced; so a crash at any point of
// the bootstrap leaves either no database at the path or a whole one, and
// a leftover "<path>.new" is removed by the next bootstrap.
//
// States of a new database's record (each made by one function):
//   nothing --qvsrvBootstrapDatabase--> bootstrapping: file "<path>.new",
//            root tables and schema made, bootstrap transaction open
//   bootstrapping --qvsrvFinishBootstrap--> open: rows written, committed,
//            file in place, database reopened, keys in the record
//   either --failure--> nothing: database released, "<path>.new" removed
// An existing database: nothing --(open, outside)--> qvsrvFindBuiltInRows.
//
// DefinitionSchema.sql is outside input: its reader refuses a table of more
// than 100 columns, a name of more than 259 bytes, a type it does not know,
// and an INDEX clause naming a column the table lacks (semantic error 226),
// each ending the bootstrap with a line in the log.
//
// Runs on the start-up thread before any session.
#pragma once

#include <cstdint>

struct QVServer;
struct QVExecuteContext;
struct QVTTableHandle;

constexpr int QVSRV_MAX_SCHEMA_COLUMNS = 100;
constexpr uint32_t QVSRV_SCHEMA_NAME_SIZE = 260;  // 259 bytes and the NUL
constexpr int32_t QVSRV_ERR_NO_SUCH_COLUMN = 226;

// One column of a table being read.
struct QVSchemaColumn {
  char name[QVSRV_SCHEMA_NAME_SIZE];
  uint32_t width;
  uint32_t type;
};

// 1 with the database made and the bootstrap transaction open in the record.
int qvsrvBootstrapDatabase(QVServer* server);
// 1 when every statement of the file was read and its table made.
int qvsrvLoadDefinitionSchema(QVServer* server, QVExecuteContext* context, QVTTableHandle* rootTables,
                              QVTTableHandle* rootColumns);
int qvsrvParseColumnType(QVExecuteContext* context, QVSchemaColumn* column);
int qvsrvParseIndex(QVExecuteContext* context, QVTTableHandle* table, int32_t index, const QVSchemaColumn* columns,
                    int count);
// Writes the built-in rows, commits, puts the file in place and reopens it.
// The record stays bootstrapping (its flag set) for the INFORMATION_SCHEMA
// views that follow; a failure clears the flag.
int qvsrvFinishBootstrap(QVServer* server);
// An open existing database: builds the catalogue map and finds the
// built-in rows, filling the record's keys. 0 after logging what is missing.
int qvsrvFindBuiltInRows(QVServer* server);
// Finds _SYSTEM, _PUBLIC and INFORMATION_SCHEMA; logs "Problems with the
// USERS table" when one is missing. Always 1.
int qvsrvFindSystemUsers(QVServer* server, QVExecuteContext* context);

// The catalog name of a database file name: without its extension, in
// upper case. False when it does not fit size bytes.
bool qvsrvCatalogNameOf(const char* fileName, char* name, uint32_t size);
