// The CREATE statements, entered after CREATE, and DECLARE LOCAL TEMPORARY
// TABLE, entered after DECLARE LOCAL.
//
// Nodes:
//   89, 90, 91 CREATE GLOBAL / LOCAL TEMPORARY TABLE, CREATE TABLE; 288 CREATE PSEUDO TABLE
//       1 name, 2 columns, 3 constraints, 4 on-commit (-1 none, 0 DELETE ROWS, 1 PRESERVE ROWS),
//       5 (288) the PSEUDO node or null
//   309 PSEUDO                 1 base table, 2 pseudo kind
//   92  DECLARE LOCAL TEMPORARY TABLE  1 module name, 2 columns, 3 constraints, 4 on-commit, 5 the value 1
//   95  CREATE INDEX           1 name or null, 2 table, 3 columns, 4-6 cache numbers (-1 omitted)
//   150 AddTableConstraint     (CREATE UNIQUE INDEX) 1 table, 2 CONSTRAINT of a UNIQUE body
//   97  CREATE VIEW            1 name, 2 columns or null, 3 query, 4 check option
//   86  CREATE ASSERTION       1 name, 2 condition
//   88  CREATE DOMAIN          1 name, 2 type, 3 default, 4 CHECK constraints, 5 collation
//   100 CREATE COLLATION       1 name, 2 character set, 3 source (103, 104, 105, a name, or null
//                              for DEFAULT), 4 pad
//   101 CREATE TRANSLATION     1 name, 2 source set, 3 target set, 4 source (106, a name, or null
//                              for IDENTITY)
//   98  CREATE SCHEMA          1 name (85), 2 authorization, 3 default character set, 4 elements
//   102 CREATE USER            1 user (Identifier or a value), 2 default schema; 188 CREATE GROUP 1 group
//   99  CREATE CHARACTER       no slots; CHARACTER is left unread, so the statement
//                              list reports the missing separator
// CREATE PARTITION and CREATE DISK ZONE are read by QVParseStorageStatements.
// A plain table's ON COMMIT is an error (102) whose value is kept; a
// temporary table without one deletes its rows at commit.
#pragma once

#include <cstdint>

#include "QVExecuteContext.h"

struct IL1Atom;

enum : int32_t {
  QVNODE_CREATE_GLOBAL_TEMPORARY_TABLE = 89,
  QVNODE_CREATE_LOCAL_TEMPORARY_TABLE = 90,
  QVNODE_CREATE_TABLE = 91,
  QVNODE_DECLARE_LOCAL_TEMPORARY_TABLE = 92,
  QVNODE_CREATE_INDEX = 95,
  QVNODE_CREATE_VIEW = 97,
  QVNODE_ADD_TABLE_CONSTRAINT = 150,
  QVNODE_CREATE_PSEUDO_TABLE = 288,
  QVNODE_PSEUDO = 309,
  QVNODE_CREATE_ASSERTION = 86,
  QVNODE_CREATE_DOMAIN = 88,
  QVNODE_CREATE_COLLATION = 100,
  QVNODE_CREATE_TRANSLATION = 101,
  QVNODE_CREATE_USER = 102,
  QVNODE_TRANSLATION_COLLATION = 103,
  QVNODE_EXTERNAL_COLLATION = 104,
  QVNODE_DESC_COLLATION = 105,
  QVNODE_EXTERNAL_TRANSLATION = 106,
  QVNODE_CREATE_GROUP = 188,
  QVNODE_CREATE_SCHEMA = 98,
};

// Pad attribute of CREATE COLLATION (slot 4).
enum : int32_t {
  QVPAD_NONE = -1,
  QVPAD_NO_PAD = 0,
  QVPAD_SPACE = 1,
};

enum : int32_t {
  QVERR_SCHEMA_UNNAMED = 148,  // semantic
  QVERR_SCHEMA_ELEMENT = 149,
  QVERR_TO_EXPECTED = 153,
  QVERR_COLLATE_ON_NON_CHARACTER = 193,  // semantic
  QVERR_EXTERNAL_STRING = 196,
  QVERR_PAD_EXPECTED = 197,
  QVERR_SCHEMA_EXPECTED = 296,
  QVERR_SPACE_EXPECTED = 349,
};

enum : int32_t {
  QVON_COMMIT_NONE = -1,
  QVON_COMMIT_DELETE_ROWS = 0,
  QVON_COMMIT_PRESERVE_ROWS = 1,
};

enum : int32_t {
  QVPSEUDO_UNKNOWN = -1,
  QVPSEUDO_SPELLING = 1,
  QVPSEUDO_INDEXWORDS = 2,
  QVPSEUDO_STOPWORDS = 3,
};

enum : int32_t {
  QVVIEW_NO_CHECK = -1,
  QVVIEW_CASCADED_CHECK = 1,
  QVVIEW_LOCAL_CHECK = 2,
};

// Null, after the error, for a CREATE of no statement built here.
IL1Atom* qvparseCreate(QVExecuteContext* context);
IL1Atom* qvparseDeclareTemporaryTable(QVExecuteContext* context);
