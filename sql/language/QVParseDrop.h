// The DROP statements, the WRITE statements that export a table, the users
// or the whole database, and EXTRACT (or DESCRIBE), which describes a
// catalogue object; with WRITE BACKUP and WRITE DATA.
//
// Nodes (slots from 1):
//   110 DROP ASSERTION, 113 DROP COLLATION, 115 DROP INDEX, 118 DROP TRANSLATION, 329 DROP TRIGGER
//                                1 qualified name
//   112 DROP CHARACTER SET       1 character-set name
//   114, 117, 120 DROP DOMAIN, TABLE, VIEW   1 qualified name, 2 behaviour
//   116 DROP SCHEMA              1 schema name (85), 2 behaviour
//   119, 189 DROP USER, GROUP    1 identifier, 2 behaviour
//   216 DROP CURSOR              1 identifier;  244 DROP STATEMENT  1 statement number
//   277 DROP BUSY ACTION, 278 DROP CONNECTION   1 condition
//   271 DROP TRANSACTION LOG, 315 DROP VARIABLES   none
//   184 WRITE TABLE              1 query, 2 column names or null, 3 format, 4 output list
//   185 WRITE USER               1 user identifiers or null for all, 2 format, 3 output list
//   211 WRITE ALL                1 output list (String nodes)
//   253 WRITE ALL                1 export options (the OUTPUT form with options)
//   182 WRITE BACKUP             1 the value 0, 2 target or null, 3 COMPRESSED (1) or 0
//   203 EXTRACT SCHEMA           1 schema name (85) or null for the current schema
//   204 EXTRACT TABLE            1 name, 2 WITH SIZE (1) or 0
//   205, 249, 331 EXTRACT VIEW, DOMAIN, TRIGGER   1 name
//   248, 250 EXTRACT COLLATION, TRANSLATION       1 name, or null for ALL
//   238, 239 EXTRACT FUNCTION, PROCEDURE   1 name or null, 2 data types or null, 3 specific name or null
//   273 EXTRACT TRANSACTION LOGS 1 value
// Behaviour: RESTRICT 0, CASCADE 1, not written -1. Where the statement
// needs it (DOMAIN, TABLE, VIEW, SCHEMA, USER, GROUP) its absence is syntax
// error 157; the storage objects take it optionally.
//
// The words DROP tests before a name (BUSY, VARIABLES, DEVICE, DISK,
// PARTITION, TRIGGER) are no keywords: they are recognised only when written
// without double quotes, so DROP "VARIABLES" drops the cursor VARIABLES and
// the written text of every statement reads back as that statement.
#pragma once

#include <cstdint>

#include "QVExecuteContext.h"

struct IL1Atom;

enum : int32_t {
  QVNODE_DROP_ASSERTION = 110,
  QVNODE_DROP_CHARACTER_SET = 112,
  QVNODE_DROP_COLLATION = 113,
  QVNODE_DROP_DOMAIN = 114,
  QVNODE_DROP_INDEX = 115,
  QVNODE_DROP_SCHEMA = 116,
  QVNODE_DROP_TABLE = 117,
  QVNODE_DROP_TRANSLATION = 118,
  QVNODE_DROP_USER = 119,
  QVNODE_DROP_VIEW = 120,
  QVNODE_DROP_GROUP = 189,
  QVNODE_DROP_BUSY_ACTION = 277,
  QVNODE_DROP_CONNECTION = 278,
  QVNODE_DROP_TRIGGER = 329,
  QVNODE_CREATE_CHARACTER = 99,
  QVNODE_WRITE_BACKUP = 182,
  QVNODE_WRITE_TABLE = 184,
  QVNODE_WRITE_USER = 185,
  QVNODE_WRITE_ALL = 211,
  QVNODE_WRITE_ALL_OPTIONS = 253,
  QVNODE_EXTRACT_SCHEMA = 203,
  QVNODE_EXTRACT_TABLE = 204,
  QVNODE_EXTRACT_VIEW = 205,
  QVNODE_EXTRACT_FUNCTION = 238,
  QVNODE_EXTRACT_PROCEDURE = 239,
  QVNODE_EXTRACT_COLLATION = 248,
  QVNODE_EXTRACT_DOMAIN = 249,
  QVNODE_EXTRACT_TRANSLATION = 250,
  QVNODE_EXTRACT_TRANSACTION_LOGS = 273,
  QVNODE_EXTRACT_TRIGGER = 331,
};

// Drop behaviour.
enum : int32_t {
  QVDROP_RESTRICT = 0,
  QVDROP_CASCADE = 1,
  QVDROP_NONE = -1,
};

// Format codes of WRITE TABLE and WRITE USER (the text after TO).
enum : int32_t {
  QVWRITE_QUERNVALE = 0,
  QVWRITE_SYBASE = 1,
  QVWRITE_ORACLE = 2,
};
// The text of a WRITE format code; null for a code no statement has.
const char* qvparseWriteFormatName(int32_t code);

// Further errors: 84 QVERR_TABLE_EXPECTED, 143 QVERR_SET_EXPECTED, 296
// QVERR_SCHEMA_EXPECTED (also "no such EXTRACT object").
enum : int32_t {
  QVERR_BEHAVIOR_EXPECTED = 157,
  QVERR_DROP_WHAT = 158,
  QVERR_OUTPUT_EXPECTED = 388,
  QVERR_ROUTINE_EXPECTED = 428,
};

// After DROP.
IL1Atom* qvparseDrop(QVExecuteContext* context);
// RESTRICT 0, CASCADE 1; anything else is syntax error 157 and -1.
int32_t qvparseDropBehavior(QVExecuteContext* context);
// RESTRICT 0, CASCADE 1, or -1 without an error.
int32_t qvparseOptionalDropBehavior(QVExecuteContext* context);
IL1Atom* qvparseDropTransactionLog(QVExecuteContext* context);  // after DROP TRANSACTION
IL1Atom* qvparseDropIndex(QVExecuteContext* context);           // after DROP INDEX
IL1Atom* qvparseDropGroup(QVExecuteContext* context);           // after DROP GROUP

// After WRITE: the TABLE, USER and ALL forms, else WRITE BACKUP or DATA.
IL1Atom* qvparseWrite(QVExecuteContext* context);
IL1Atom* qvparseWriteTable(QVExecuteContext* context);  // TABLE not yet taken
IL1Atom* qvparseWriteUser(QVExecuteContext* context);   // USER not yet taken
IL1Atom* qvparseWriteAll(QVExecuteContext* context);    // ALL taken
IL1Atom* qvparseWriteBackup(QVExecuteContext* context);
// OUTPUT ('file', ...): a List of String nodes, or null after error 388 or 80.
IL1Atom* qvparseOutputSpecification(QVExecuteContext* context);

// After EXTRACT or DESCRIBE.
IL1Atom* qvparseExtractStatement(QVExecuteContext* context);
