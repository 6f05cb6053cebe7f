// The key and translation statements checked: SELECT PRIMARY KEY (the
// primary-key columns of a table), SET COLUMN MATCH (the character columns
// a table matches on) and CREATE TRANSLATION. (SELECT UNIQUE and SET
// UNIQUE are in QVCheckUniqueValues.h.)
//
// Nodes (slots from 1):
//   248 SELECT PRIMARY KEY   table key; list of the table's column
//                            descriptors, item i the column at key position
//                            i + 1; none after a report
//   166 SET COLUMN MATCH     table key; the parser's NO flag; list of the
//                            named columns' 0-based ordinals in the order
//                            given (an unknown column leaves its item unset)
//   175 CREATE TRANSLATION   object name (kind 90, object key INT_MAX); the
//                            source and target character sets (53); the
//                            source: 176 (its text) for an external
//                            translation, the translation (56) it copies,
//                            or none for IDENTITY
//
// Reports: 9 a table without primary key, 10 a DEFINITION_SCHEMA table,
// 244 a view (SELECT PRIMARY KEY), 116/194/257 the base table of SET COLUMN
// MATCH (QVCheckStatement.h), 115 an unknown column, 307 a match column
// that is not CHARACTER or VARCHAR (its ordinal is recorded all the same),
// exception 370 a column without data-type descriptor, 306 a translation
// that exists. Reports go on as in QVCheckExpression.h; nodes live in the
// context's IL2 zone; rows read are released. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_NO_PRIMARY_KEY = 9,         // semantic, the table name
  QVERR_TRANSLATION_EXISTS = 306,   // semantic, the name
  QVERR_MATCH_NOT_CHARACTER = 307,  // semantic, the column name
};

IL2Atom* qviswCheckSelectPrimaryKey(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
// Null when the table has no row.
IL2Atom* qviswCheckSetColumnMatch(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckCreateTranslation(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
