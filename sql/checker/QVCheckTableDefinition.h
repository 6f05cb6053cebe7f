// Checks of the statements that create, alter and drop tables: CREATE TABLE
// in its five forms, ADD COLUMN, ADD constraint, ALTER COLUMN, DROP COLUMN,
// SET and DROP DEFAULT, DROP constraint, RENAME and DROP TABLE.
//
// Each check resolves the table (qviswBaseTableRow, QVCheckStatement.h),
// tests ownership and dependencies against the catalogue and builds the
// compiled node the definition executors run. CREATE TABLE inside CREATE
// SCHEMA (definedSchemaName set) only wraps its parse tree; the schema's
// executor checks it later through qviswfCreateTablePostCreateSchema.
//
// Context fields used while a definition is checked: checkList and
// tableDefList hold the one-table scope of the table being defined (column
// references resolve against checkList; the privilege cache lets the
// columns of a tableDefList table pass), tableDefValue the compiled kind of
// the defining statement (the CHECK rules of QVCheckConstraints.h read it),
// checkWord the table option (ON COMMIT) of CREATE TABLE, dataTypeNode the
// target type of a default. Scope and target type are cleared after the
// check; the definition kind and option of CREATE TABLE stay.
//
// Checks report and go on; a node returned while errors were counted is
// not executed. Nodes live in the context's IL2 zone; rows read are
// released before returning. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_TABLE_EXISTS = 85,            // semantic, the name
  QVERR_COLUMN_EXISTS = 89,           // semantic, the new name (RENAME column)
  QVERR_UNKNOWN_COLUMN = 115,         // semantic, the column name
  QVERR_NO_DEFAULT_TO_DROP = 122,     // semantic, the column name
  QVERR_UNKNOWN_CONSTRAINT = 254,     // semantic, the constraint name
  QVERR_SAME_KEY_TWICE = 256,         // semantic
  QVERR_TABLE_IS_USED = 258,          // semantic, the table name
  QVERR_COLUMN_IS_USED = 278,         // semantic, the column name
  QVERR_KEY_IS_REFERENCED = 279,      // semantic
  QVERR_UNKNOWN_TEXT_INDEX = 458,     // semantic, the index name
};

// Services of the session the definition checks need: its cached table
// descriptors dropped before a table changes, and a completion condition
// (249) added. Set once before sessions run (statement execution installs
// them, QVDefinitionExecutors.h); without them nothing is released and
// completion conditions are not reported.
struct QVDefinitionServices {
  void (*qvsesReleaseDescrCache)(void* session);
  void (*qvsesCompletionCondition)(QVExecuteContext* context, int32_t number);
};
void qviswSetDefinitionServices(const QVDefinitionServices* services);  // null: none
const QVDefinitionServices* qviswDefinitionServices();                   // never null

IL2Atom* qviswCheckColumnDefinition(QVExecuteContext* context, IL1Atom* definition);
IL2Atom* qviswNewTableName(QVExecuteContext* context, IL1Atom* name);
IL2Atom* qviswfCreateTablePostCreateSchema(QVExecuteContext* context, IL1Atom* statement, IL2Atom* name,
                                           int32_t storageId);
int qviswColumnIsReferenced(QVExecuteContext* context, int32_t columnKey, const char* columnName);

// The checks of the statement dispatch (compiledKind: the kind to build).
IL2Atom* qviswCheckCreateTable(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckAddColumn(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckAddTableConstraint(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckAlterColumn(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckDropColumn(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckDropColumnDefault(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetColumnDefault(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckDropTableConstraint(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckRenameTable(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckRenameColumn(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckDropTable(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
