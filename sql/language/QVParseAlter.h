// The ALTER statements, entered after ALTER: domains, groups, indexes,
// tables (columns, constraints, defaults, caches, preservation,
// preparation, default row privileges, column matching, encryption,
// full-text indexes, renaming), users and columns.
//
// Nodes (slots):
//   142 SetDomainDefault       1 domain, 2 default
//   143 AddDomainConstraint    1 domain, 2 CONSTRAINT or null
//   144 DROP DOMAIN CONSTRAINT 1 domain, 2 constraint name
//   145 DropDomainDefault      1 domain
//   190, 191 ALTER GROUP ADD / DROP USER   1 group, 2 user
//   201 SET INDEX CACHE        1 index, 2-4 the cache numbers (-1 omitted)
//   202 SET PREPARE INDEX      1 index, 2 flag (0 FALSE, 1 TRUE, -1 after error 276)
//   152 RenameTableName        1 old name, 2 new name
//   146 AddColumn              1 table, 2 ColumnDefinition, 3 constraint list
//   150 AddTableConstraint     1 table, 2 CONSTRAINT
//   151 DropTableConstraint    1 table, 2 constraint name, 3 drop behaviour
//   312 DROP TABLE ENCRYPTION  1 table
//   147 DropColumn             1 table, 2 column, 3 drop behaviour
//   148 DropColumnDefault      1 table, 2 column
//   149 SetColumnDefault       1 table, 2 column, 3 default or null (96 for DEFAULT UNIQUE)
//   279, 173 SET DOPE / TABLE CACHE   1 table, 2-4 cache numbers
//   174, 175 SET PRESERVE / PREPARE TABLE   1 table, 2 flag as kind 202
//   193 SET DEFAULT PRIVILEGES 1 table, 2 user or null, 3 row-privilege mask
//   200 SET INDEX PRESERVE     1 table, 2 0 SPACE, 1 TIME
//   246 SET COLUMN MATCH       1 table, 2 1 with NO, 3 column list or null
//   313 SET TABLE ENCRYPTION   1 table, 2 cipher (1 DES, 2 CCSC, 3 XOR, -1 error), 3 key value,
//                              a kind 0 node without slots for DEFAULT KEY, or null
//   207 ALTER USER SET PASSWORD       1 user, 2 String node of the password
//   32  ALTER USER SET DEFAULT SCHEMA 1 schema (85), 2 user
//   192 ALTER USER SET DEFAULT GROUP  1 group, 2 user
//   153 RenameColumnName       1 table, 2 column, 3 new name
//   230 ALTER COLUMN           1 table, 2 column, 3 data type or null, 4 collation or null
//   260 ADD INDEX (full text)  1 table, 2 options, 3 index name, 4 column, 5 0 EXTERNAL else 1,
//                              6 type mode, 7 type column, 8 type value, 9 stop words,
//                              10 cache (201), 11 block size, 12 collation
//   261 DROP INDEX             1 table, 2 index name
//   262 UPDATE INDEX           1 table, 2 index name, 3 stop words, 4 cache (201), 5 block size
//   319 stop words of a column 1 table, 2 column
//   320 stop words as values   1 List of value expressions
//
// The storage forms (ALTER DEVICE, DISK ZONE, PARTITION, and SET DISK ZONE
// of a table or an index) are not read here: they answer error 180.
//
// TYPE IS in an ADD INDEX reads its value, then is refused with syntax
// error 22 in every case, so no statement holds type mode 127.
#pragma once

#include <cstdint>

#include "QVExecuteContext.h"

struct IL1Atom;

enum : int32_t {
  QVNODE_ALTER_USER_SET_DEFAULT_SCHEMA = 32,
  QVNODE_SET_DOMAIN_DEFAULT = 142,
  QVNODE_ADD_DOMAIN_CONSTRAINT = 143,
  QVNODE_DROP_DOMAIN_CONSTRAINT = 144,
  QVNODE_DROP_DOMAIN_DEFAULT = 145,
  QVNODE_ADD_COLUMN = 146,
  QVNODE_DROP_COLUMN = 147,
  QVNODE_DROP_COLUMN_DEFAULT = 148,
  QVNODE_SET_COLUMN_DEFAULT = 149,
  QVNODE_DROP_TABLE_CONSTRAINT = 151,
  QVNODE_RENAME_TABLE = 152,
  QVNODE_RENAME_COLUMN = 153,
  QVNODE_SET_PRESERVE_TABLE = 174,
  QVNODE_SET_PREPARE_TABLE = 175,
  QVNODE_ALTER_GROUP_ADD_USER = 190,
  QVNODE_ALTER_GROUP_DROP_USER = 191,
  QVNODE_ALTER_USER_SET_DEFAULT_GROUP = 192,
  QVNODE_SET_DEFAULT_PRIVILEGES = 193,
  QVNODE_SET_INDEX_PRESERVE = 200,
  QVNODE_SET_PREPARE_INDEX = 202,
  QVNODE_ALTER_USER_SET_PASSWORD = 207,
  QVNODE_ALTER_COLUMN = 230,
  QVNODE_SET_COLUMN_MATCH = 246,
  QVNODE_ADD_TEXT_INDEX = 260,
  QVNODE_DROP_TEXT_INDEX = 261,
  QVNODE_UPDATE_TEXT_INDEX = 262,
  QVNODE_DROP_TABLE_ENCRYPTION = 312,
  QVNODE_SET_TABLE_ENCRYPTION = 313,
  QVNODE_STOP_WORDS_COLUMN = 319,
  QVNODE_STOP_WORDS_VALUES = 320,
};

// Ciphers of kind 313.
enum : int32_t {
  QVCIPHER_NONE = -1,
  QVCIPHER_DES = 1,
  QVCIPHER_CCSC = 2,
  QVCIPHER_XOR = 3,
};

// Type modes of kind 260.
enum : int32_t {
  QVTEXT_TYPE_IN_COLUMN = 0,
  QVTEXT_TYPE_VALUE = 1,
  QVTEXT_TYPE_IS = 127,
};

// Content flag of kind 260 (slot 5).
enum : int32_t {
  QVTEXT_EXTERNAL = 0,
  QVTEXT_HELD = 1,
};

enum : int32_t {
  QVERR_ALTER_WHAT = 176,
  QVERR_DEFAULT_EXPECTED = 177,
  QVERR_DOMAIN_ALTERATION = 178,
  QVERR_TABLE_ALTERATION = 179,
  QVERR_MODULE_TABLE_ALTERED = 257,  // semantic
  QVERR_TRUTH_EXPECTED = 276,
  QVERR_COLUMN_WITHOUT_TABLE = 315,
  QVERR_NAME_WORD_EXPECTED = 316,
  QVERR_SET_WHAT = 366,
  QVERR_GROUP_ALTERATION = 395,
};

IL1Atom* qvparseAlter(QVExecuteContext* context);
// table.column or schema.table.column: the table (a qualified name) and the
// column. A name of one part is syntax error 315 and leaves the table null.
void qvparseColumnReference(QVExecuteContext* context, IL1Atom** table, IL1Atom** column);
// After ALTER TABLE name ADD INDEX, DROP INDEX and UPDATE INDEX.
IL1Atom* qvcmplAddTavrineIndex(QVExecuteContext* context, IL1Atom* table);
IL1Atom* qvcmplDropTavrineIndex(QVExecuteContext* context, IL1Atom* table);
IL1Atom* qvcmplUpdateTavrineIndex(QVExecuteContext* context, IL1Atom* table);
