// The SET statements, entered after SET: session and transaction settings,
// server settings, assignments to variables, and the debugging switch of
// the foundation runtime.
//
// Nodes (slot 1 first):
//   30 SET CATALOG, 33 SET NAMES        a character value
//   31 SET CONSTRAINTS                  names (null for ALL), mode QVCONSTRAINTS_*
//   32 ALTER USER SET DEFAULT SCHEMA    schema (SchemaName or a string), user (Identifier or a string)
//   34 SET SCHEMA                       SchemaName or a string
//   35 SET SESSION AUTHORIZATION        user (Identifier or a character value), password or null
//   36 SET TIME ZONE                    a value, or a LocalTimeZone node (79)
//   37 SET TRANSACTION                  isolation, access and locking bits, diagnostics size or null
//   210 SET PASSWD                      password or null
//   227 SET :variable                   Identifier, value or null
//   236, 237, 255, 259, 283, 317, 325   a flag: 1 TRUE, 0 FALSE
//   247 SET SQL IN USAGE, 266 SET WRITE SQL   flag, 1 with GLOBAL
//   245, 272, 274, 275, 284, 285, 286   a value (245 keeps null after an error)
// SET UNIQUE is read by qvparseSetUnique (QVParseStatements.h).
//
// Transaction modes. Each mode sets one bit of its slot; a bit given twice
// is semantic error 169. Then the defaults: a diagnostics size alone leaves
// every slot 0; otherwise no isolation level means SERIALIZABLE, VERSIONED
// forces READ ONLY (READ WRITE is semantic error 11), READ WRITE with READ
// UNCOMMITTED is semantic error 171, the access defaults to READ ONLY under
// READ UNCOMMITTED and READ WRITE otherwise, and the locking to PESSIMISTIC
// under SERIALIZABLE and OPTIMISTIC otherwise.
//
// Debugging switch: SET followed by an unsigned integer (the new ksb_level),
// by ";" (level 0) or by a string [FALSE] (set or clear that debug flag). It
// is active only while ksb_level is above 0 and the debug flag "ksbset" is
// set (else syntax error 162), it changes the whole process, so only the
// system user may use it (else semantic error 355 and nothing changes), and
// it builds no statement.
#pragma once

#include <cstdint>

#include "QVExecuteContext.h"

struct IL1Atom;

enum : int32_t {
  QVNODE_SET_CATALOG = 30,
  QVNODE_SET_CONSTRAINTS = 31,
  QVNODE_SET_NAMES = 33,
  QVNODE_SET_SCHEMA = 34,
  QVNODE_SET_SESSION_AUTHORIZATION = 35,
  QVNODE_SET_TIME_ZONE = 36,
  QVNODE_SET_TRANSACTION = 37,
  QVNODE_LOCAL_TIME_ZONE = 79,
  QVNODE_SET_PASSWD = 210,
  QVNODE_SET_COMMIT = 236,
  QVNODE_SET_DESCRIBE_SELECT = 237,
  QVNODE_SET_MAX_FETCH_SIZE = 245,
  QVNODE_SET_SQL_IN_USAGE = 247,
  QVNODE_SET_DESCRIBE_TRANSACTION = 255,
  QVNODE_SET_CHECK_ON_ADD_CONSTRAINT = 259,
  QVNODE_SET_WRITE_SQL = 266,
  QVNODE_SET_TRANSACTION_LOG_LIMIT = 272,
  QVNODE_SET_DATABASE_ID = 274,
  QVNODE_SET_DATABASE_TRANSACTION = 275,
  QVNODE_SET_POSITION_OF_ERRORS = 283,
  QVNODE_SET_CONNECTION_MAX = 284,
  QVNODE_SET_TRANSACTION_MAX = 285,
  QVNODE_SET_COPY_SQL_LOG = 286,
  QVNODE_SET_RETURN_COMPLETION_CONDITION = 317,
  QVNODE_SET_RETURN_META_DATA = 325,
};

// Bits of the three mode slots of SET TRANSACTION.
enum : int32_t {
  QVISOLATION_READ_UNCOMMITTED = 1,
  QVISOLATION_READ_COMMITTED = 2,
  QVISOLATION_REPEATABLE_READ = 4,
  QVISOLATION_SERIALIZABLE = 8,
  QVISOLATION_VERSIONED = 16,
  QVACCESS_READ_ONLY = 1,
  QVACCESS_READ_WRITE = 2,
  QVLOCKING_DEFERRED = 1,
  QVLOCKING_OPTIMISTIC = 2,
  QVLOCKING_REALISTIC = 4,
  QVLOCKING_PESSIMISTIC = 8,
};

// Slot 2 of SET CONSTRAINTS.
enum : int32_t {
  QVCONSTRAINTS_ERROR = -1,
  QVCONSTRAINTS_IMMEDIATE = 0,
  QVCONSTRAINTS_DEFERRED = 1,
};

enum : int32_t {
  QVERR_VERSIONED_READ_WRITE = 11,  // semantic
  QVERR_CONSTRAINT_MODE = 74,
  QVERR_AUTHORIZATION_EXPECTED = 161,
  QVERR_DEBUG_SWITCH = 162,
  QVERR_NOT_CHARACTER = 163,
  QVERR_ACCESS_MODE = 165,
  QVERR_LEVEL_EXPECTED = 166,
  QVERR_ISOLATION_LEVEL = 167,
  QVERR_MODE_WORD_EXPECTED = 168,
  QVERR_MODE_TWICE = 169,  // semantic
  QVERR_TRANSACTION_MODE = 170,
  QVERR_UNCOMMITTED_READ_WRITE = 171,  // semantic
  QVERR_DIAGNOSTICS_SIZE = 173,
  QVERR_LOCKING_MODE = 247,
  QVERR_TRUE_OR_FALSE = 276,
};

// After SET; null for the debugging switch and after some errors.
IL1Atom* qvparseSet(QVExecuteContext* context);
