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
// [FILE value] (323), ADD DEVICE (292), CHECK DISK ZONES (324) and SET UNIQUE
// (38, 308), and the query statements: SELECT UNIQUE (96), SELECT PRIMARY
// KEY (187) and every statement that is a query (164, 231), found by the
// query look-ahead when it starts with another token. Statement families whose productions are not built yet answer
// syntax error 180.
//
// Nothing is kept between calls; the productions move the token position,
// build nodes in the context's IL1 zone (made here, 2048 words, when the
// context has none) and report errors in the context.
#pragma once

#include "QVExecuteContext.h"

struct IL1Atom;

enum : int32_t {
  QVNODE_SET_UNIQUE = 38,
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
};

IL1Atom* qvparseStatements(QVExecuteContext* context);
// qvparseStatements one statement block deeper (IF and WHILE bodies).
IL1Atom* qvparseNestedStatements(QVExecuteContext* context);
// After SET UNIQUE: [= value] FOR table [(column)] [FOR REPLICATION].
IL1Atom* qvparseSetUnique(QVExecuteContext* context);

// Storage administration, each after its first word.
IL1Atom* qvparseAddDevice(QVExecuteContext* context);
IL1Atom* qvparseCheckDiskZones(QVExecuteContext* context);
IL1Atom* qvparseFlushVersion(QVExecuteContext* context);
IL1Atom* qvparseOptimizeDatabase(QVExecuteContext* context);
