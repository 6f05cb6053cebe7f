// The statement-list parser: the top of the recursive-descent parser.
//
// qvparseStatements reads the context's token stream and returns the
// request's statements as a chain of List cells (kind 179), one per
// statement in text order, each holding the statement's tree; null when the
// request holds no statement. Each statement is dispatched on its first
// token; ";" separates statements (in the Sybase dialect GO does as well, and
// GO tokens before a statement are skipped), and the end of the text ends
// the last statement. A statement followed by anything else is syntax error
// 108 and ends the list; the session then runs nothing of the request.
//
// The same production reads the statement lists of BEGIN ... END, IF, WHILE,
// routine bodies and PREPARE; there it stops, without taking it, at the
// ELSE, ELSEIF or END that closes the enclosing construct. At the top of a
// request such a word closes nothing and is syntax error 180, so a request is
// never left half read without an error.
//
// Statements parsed here: COMMIT [WORK] (171), ROLLBACK [WORK] (172),
// SWITCH TO NEW SQL|TRANSACTION|DATABASE LOG (267, 269, 307; only the system
// user, else semantic error 355), TEST AND SET LOCKING ON name [(condition)]
// (282), FLUSH VERSION (305), OPTIMIZE DATABASE (306), RESTORE FROM BACKUP
// [FILE value] (323), ADD DEVICE (292), CHECK DISK ZONES (324), SET
// (QVParseSet.h; SET UNIQUE 38, 308 here), INSERT, UPDATE and DELETE, and the query statements: SELECT UNIQUE (96), SELECT PRIMARY
// KEY (187) and every statement that is a query (164, 231), found by the
// query look-ahead when it starts with another token. DROP, WRITE and
// EXTRACT (or DESCRIBE) go to QVParseDrop, which hands DROP [SPECIFIC]
// FUNCTION|PROCEDURE to QVParseRoutines; DECLARE, OPEN, FETCH, CLOSE, PREPARE
// and EXECUTE go to QVParseCursors; BEGIN, CALL, IF, RETURN and WHILE to
// QVParseRoutines; ALTER to QVParseAlter; GRANT and REVOKE to QVParseGrant.
// A first token no statement starts with is syntax error 180.
//
// Nothing is kept between calls; the productions move the token position,
// build nodes in the context's IL1 zone (made here, 2048 words, when the
// context has none) and report errors in the context.
#pragma once

#include "QVExecuteContext.h"

struct IL1Atom;

enum : int32_t {
  QVNODE_SET_UNIQUE = 38,
  QVNODE_PRIVILEGE = 107,
  QVNODE_GRANT = 108,
  QVNODE_REVOKE = 109,
  QVNODE_INSERT = 136,
  QVNODE_UPDATE = 137,
  QVNODE_UPDATE_POSITIONED = 138,
  QVNODE_TWO_SUBNODES = 139,
  QVNODE_DELETE = 140,
  QVNODE_DELETE_POSITIONED = 141,
  QVNODE_INSERT_FROM_FILE = 183,
  QVNODE_SELECT_PRIMARY_KEY = 187,
  QVNODE_UPDATE_SET_PRIVILEGES = 194,
  QVNODE_UPDATE_SET_GROUP = 195,
  QVNODE_UPDATE_SET_USER = 196,
  QVNODE_OPEN_CURSOR = 213,
  QVNODE_FETCH = 214,
  QVNODE_CLOSE_CURSOR = 215,
  QVNODE_DROP_CURSOR = 216,
  QVNODE_CALL_PROCEDURE = 220,
  QVNODE_PROCEDURE_REFERENCE = 222,
  QVNODE_FUNCTION_REFERENCE = 223,
  QVNODE_DECLARE_VARIABLES = 225,
  QVNODE_RETURN = 226,
  QVNODE_SET_VARIABLE = 227,
  QVNODE_IF = 232,
  QVNODE_EXECUTE = 242,
  QVNODE_PREPARE = 243,
  QVNODE_DROP_STATEMENT = 244,
  QVNODE_WHILE = 251,
  QVNODE_INSERT_FROM_INPUT = 252,
  QVNODE_BEGIN_END = 254,

  QVNODE_COMMIT = 171,
  QVNODE_ROLLBACK = 172,
  QVNODE_LIST = 179,
  QVNODE_SWITCH_SQL_LOG = 267,
  QVNODE_SWITCH_TRANSACTION_LOG = 269,
  QVNODE_TEST_AND_SET_LOCKING = 282,
  QVNODE_ADD_DEVICE = 292,
  QVNODE_FLUSH_VERSION = 305,
  QVNODE_OPTIMIZE_DATABASE = 306,
  QVNODE_SWITCH_DATABASE_LOG = 307,
  QVNODE_SET_UNIQUE_REPLICATION = 308,
  QVNODE_RESTORE_FROM_BACKUP = 323,
  QVNODE_CHECK_DISK_ZONES = 324,
  QVNODE_UPDATE_BLACK_AND_WHITE_CACHE = 276,
  QVNODE_EXECUTE_IMMEDIATE = 314,
  QVNODE_CREATE_TRANSACTION_LOG = 270,
  QVNODE_DROP_TRANSACTION_LOG = 271,
  QVNODE_DROP_VARIABLES = 315,
  QVNODE_EXTRACT_USAGE = 206,
  QVNODE_EXTRACT_TRANSACTION = 256,
  QVNODE_EXTRACT_DATABASE = 257,
  QVNODE_EXTRACT_LOCKING = 281,
};

// Format codes of INSERT ... FROM '<format>' INPUT.
enum : int32_t {
  QVFORMAT_QUERNVALE = 0,
  QVFORMAT_SYBASE = 1,
  QVFORMAT_INFORMIX = 3,
  QVFORMAT_OPENBASE = 4,
  QVFORMAT_ACCESS = 5,
  QVFORMAT_MSSQL = 6,
  QVFORMAT_BUTLER = 7,
};
// The format name of a code; null for a code no statement has.
const char* qvparseFormatName(int32_t code);

// Commit interval of an import without COMMIT or PROGRESS.
constexpr int32_t QVPARSE_NO_COMMIT_INTERVAL = -1;

IL1Atom* qvparseStatements(QVExecuteContext* context);
// qvparseStatements one statement block deeper (IF and WHILE bodies).
IL1Atom* qvparseNestedStatements(QVExecuteContext* context);
// After SET UNIQUE: [= value] FOR table [(column)] [FOR REPLICATION].
IL1Atom* qvparseSetUnique(QVExecuteContext* context);

// Data statements, each after its first word (INSERT, UPDATE, DELETE).
// INSERT gives 136 (a query, or DEFAULT VALUES with null columns and
// query), 183 (FROM '<format>' INPUT (files) [COMMIT n], also INTO SCHEMA)
// or 252 (FROM INPUT (options) [COMMIT|PROGRESS n]); UPDATE 137, 138
// (WHERE CURRENT OF), 195, 196 (SET GROUP|USER) or 276 (BLACK AND WHITE
// CACHE) or 194 (SET PRIVILEGES (mask) [WHERE ...]); DELETE 140 or 141.
IL1Atom* qvparseInsert(QVExecuteContext* context);
// After FROM, or before INPUT; input is 1 when INPUT comes next.
IL1Atom* qvparseInsertFromInput(QVExecuteContext* context, IL1Atom* target, IL1Atom* columns, int input);
// "(" name = value, ... ")"; the import options and the WRITE output options.
IL1Atom* qvparseOptionList(QVExecuteContext* context);
IL1Atom* qvparseUpdate(QVExecuteContext* context);
IL1Atom* qvparseDelete(QVExecuteContext* context);

// Storage administration, each after its first word.
IL1Atom* qvparseAddDevice(QVExecuteContext* context);
IL1Atom* qvparseCheckDiskZones(QVExecuteContext* context);
IL1Atom* qvparseFlushVersion(QVExecuteContext* context);
IL1Atom* qvparseOptimizeDatabase(QVExecuteContext* context);
