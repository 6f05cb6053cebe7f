// Making a new database and verifying every database before it is served.
//
// A new database is made in the file "<path>.new": the three root tables
// (ROOT_ROOT first, table id 0), every table of Library/DefinitionSchema.sql
// with its ROOT_TABLES and ROOT_COLUMNS rows and the root row, in the
// bootstrap transaction (qvsrvBootstrapDatabase). qvsrvVerifyDatabase then
// writes the built-in rows (the catalog, the users INFORMATION_SCHEMA,
// _SYSTEM and _PUBLIC, the schemas DEFINITION_SCHEMA and INFORMATION_SCHEMA,
// the character set SQL_TEXT, the default collation and the USAGE
// privileges on both) in that same transaction and commits it. The file
// keeps its ".new" name while the INFORMATION_SCHEMA script and the init
// file run on it (QVBootstrapScripts.h); only when they have committed is it
// renamed to its path and the folder synced (qvsrvPlaceNewDatabase). So a
// crash at any point leaves either no database at the path or a whole one,
// and a leftover "<path>.new" is removed by the next bootstrap.
//
// An existing database goes through the same qvsrvVerifyDatabase: the key
// checked against the file, the file opened, the root row read and brought
// up to its 12 columns, the catalogue map built, the built-in tables of
// four columns given their fifth, the built-in rows found,
// the character tables and the privilege cache set up, and the upgrades
// committed.
//
// States of the record (each made by one function):
//   nothing --qvsrvBootstrapDatabase--> bootstrapping: file "<path>.new",
//            root tables and schema made, bootstrap transaction open
//   bootstrapping --qvsrvVerifyDatabase--> new and verified: rows written
//            and committed, still "<path>.new", flag still set
//   new and verified --qvsrvPlaceNewDatabase--> open: file at its path,
//            flag clear
//   nothing --qvsrvVerifyDatabase--> open (an existing database)
//   any --failure--> nothing: database released (qvsrvAbandonNewDatabase
//            also removes "<path>.new" and clears the flag)
//
// DefinitionSchema.sql is outside input: its reader refuses a table of more
// than 100 columns, a name of more than 259 bytes, a type it does not know,
// and an INDEX clause naming a column the table lacks (semantic error 226),
// each ending the bootstrap with a line in the log. The root row is outside
// input too: its texts are bounded before they are copied, and a row that
// cannot be brought up to 12 columns stops the start.
//
// Runs on the start-up thread before any session.
#pragma once

#include <cstdint>

struct QVServer;
struct QVExecuteContext;
struct QVTTableHandle;
struct QVTTransaction;

constexpr int QVSRV_MAX_SCHEMA_COLUMNS = 100;
constexpr uint32_t QVSRV_SCHEMA_NAME_SIZE = 260;  // 259 bytes and the NUL
constexpr int32_t QVSRV_ERR_NO_SUCH_COLUMN = 226;

// One column of a table being read.
struct QVSchemaColumn {
  char name[QVSRV_SCHEMA_NAME_SIZE];
  uint32_t width;
  uint32_t type;
};

// A context over transaction for the catalogue work of the start-up thread
// (the record's database, catalogue map and keys); the caller destroys it.
QVExecuteContext* qvsrvStartupContext(QVServer* server, QVTTransaction* transaction);
// 1 with the database made and the bootstrap transaction open in the record.
int qvsrvBootstrapDatabase(QVServer* server);
// 1 when every statement of the file was read and its table made.
int qvsrvLoadDefinitionSchema(QVServer* server, QVExecuteContext* context, QVTTableHandle* rootTables,
                              QVTTableHandle* rootColumns);
int qvsrvParseColumnType(QVExecuteContext* context, QVSchemaColumn* column);
int qvsrvParseIndex(QVExecuteContext* context, QVTTableHandle* table, int32_t index, const QVSchemaColumn* columns,
                    int count);
// Steps 1 to 11 of the verification for a new database (the bootstrap
// transaction open) or an existing one (nothing open): 1 with the database
// open, its keys in the record and its root row upgraded and committed; 0
// after logging why, the database released.
int qvsrvVerifyDatabase(QVServer* server);
// Renames "<path>.new" to the path, syncs the folder and reopens the
// database there; clears the bootstrapping flag. 0 (after a line in the
// log) abandons the new database.
int qvsrvPlaceNewDatabase(QVServer* server);
// Releases the database, removes "<path>.new" and clears the flag.
void qvsrvAbandonNewDatabase(QVServer* server);
// Finds _SYSTEM, _PUBLIC and INFORMATION_SCHEMA; logs "Problems with the
// USERS table" when one is missing. Always 1. (A USERS table of 4 columns
// has had its fifth added by then, as has TRIGGER_OBJECT_USAGE: the
// verification adds what older databases lack, with its ROOT_COLUMNS row.)
int qvsrvFindSystemUsers(QVServer* server, QVExecuteContext* context);

// The host-list tables of the host filter are noted through this hook
// (the filter's own module sets it); it gets the start-up context and
// answers the INFORMATION_SCHEMA schema key. Null: nothing is noted.
using QVHostListNoter = int32_t (*)(QVExecuteContext* context);
void qvsrvSetHostListNoter(QVHostListNoter noter);
void qvsrvNoteHostListTables(QVExecuteContext* context);

// Cleared by the verification of a database made by a server of version 1
// or older; the layers that keep old behaviour for such a database read it.
extern int32_t qvsrvCompatibility;
// The major number of a stored version text: the number after its last
// blank; -1 when there is none.
int32_t qvsrvVersionMajor(const char* text);

// The catalog name of a database file name: without its extension, in
// upper case. False when it does not fit size bytes.
bool qvsrvCatalogNameOf(const char* fileName, char* name, uint32_t size);
