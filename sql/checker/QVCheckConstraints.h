// Checks of constraints, domains, collations, DROP VIEW and data types
// written in SQL, and the names that the elements of one CREATE SCHEMA
// declare for each other.
//
// A table constraint becomes an IL2ConstraintDef (111) whose body is a
// CHECK (107: the condition kept packed and as its parse tree, the checked
// condition dropped), a PRIMARY KEY or UNIQUE (121, 122: the key's column
// descriptors) or a REFERENCES (123). The CHECK condition goes through the
// ordinary search-condition check, so column references and subqueries
// take the query checks (QVQueryChecks); the tables those record as
// referenced objects must suit the defining statement (tableDefValue,
// QVCheckTableDefinition.h).
//
// Data types of definitions: NUMERIC and DECIMAL hold at most 19 digits in
// a column (their values are stored in four magnitude words), so a wider
// precision is refused with 536 and the type's text. Expressions keep
// their wider intermediate types.
//
// Checks report and go on; nodes live in the context's IL2 zone; rows read
// are released. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_DOMAIN_EXISTS = 65,            // semantic, the name
  QVERR_CONSTRAINT_EXISTS = 79,        // semantic, the name
  QVERR_NO_REFERENCED_KEY = 118,       // semantic, the table name
  QVERR_KEY_COLUMN_COUNT = 119,        // semantic
  QVERR_OTHER_SCHEMA = 192,            // semantic, the schema name
  QVERR_NO_SUCH_COLUMN = 226,          // semantic, the column name
  QVERR_OTHER_CATALOG = 233,           // semantic, the catalog name
  QVERR_DECLARED_TWICE = 234,          // semantic, the name
  QVERR_CHECK_NAMES_NON_GLOBAL = 259,  // semantic, the table name
  QVERR_CHECK_NAMES_NON_LOCAL = 260,
  QVERR_CHECK_NAMES_NON_TEMPORARY = 261,
  QVERR_REFERENCED_KEY_DEFERRABLE = 263,  // semantic
  QVERR_KEY_TYPES_DIFFER = 264,        // semantic, the referenced column name
  QVERR_NO_COLUMN_REFERENCES = 265,    // semantic, the column name
  QVERR_TEMPORARY_VALUE_DIFFERS = 269, // semantic, the table name
  QVERR_NO_TABLE_REFERENCES = 272,     // semantic
  QVERR_VIEW_IS_USED = 275,            // semantic, the view name
  QVERR_NOT_DOMAIN_CONSTRAINT = 277,   // semantic, the constraint name
  QVERR_DOMAIN_IN_VIEW = 280,          // semantic, the column name
  QVERR_DOMAIN_IN_CHECK = 281,         // semantic, the column name
  QVERR_COLLATION_EXISTS = 297,        // semantic, the name
  QVERR_NUMERIC_TOO_WIDE = 536,        // semantic, the type's text
};

// The widest NUMERIC or DECIMAL a column, domain or parameter can hold.
constexpr int32_t QVCHECK_MAX_STORED_PRECISION = 19;

IL2Atom* qviswCheckTableConstraint(QVExecuteContext* context, IL1Atom* constraint, IL2Atom* columns);
IL2Atom* qviswCheckCheckConstraint(QVExecuteContext* context, IL1Atom* check, IL2Atom* columns);
IL2Atom* qviswCheckKeyColumns(QVExecuteContext* context, IL1Atom* key, IL2Atom* columns);
IL2Atom* qviswCheckReferences(QVExecuteContext* context, IL1Atom* references, IL2Atom* columns);
void qviswCheckReferencesPrivileges(QVExecuteContext* context, int32_t from);
// The first descriptor named name; else 226 and the first column.
IL2Atom* qviswFindColumnByName(QVExecuteContext* context, const char* name, IL2Atom* columns);
IL2Atom* qviswCheckDomainConstraint(QVExecuteContext* context, IL1Atom* constraint);
IL2Atom* qviswCheckDomainBody(QVExecuteContext* context, IL1Atom* statement, IL2Atom* name);
// Names of objects to be created (kind 90, object key INT_MAX).
IL2Atom* qviswNewDomainName(QVExecuteContext* context, IL1Atom* name);
IL2Atom* qviswNewCollationName(QVExecuteContext* context, IL1Atom* name);
IL2Atom* qviswNewConstraintName(QVExecuteContext* context, IL1Atom* name);
IL2Atom* qviswCollationSource(QVExecuteContext* context, IL1Atom* statement, IL2Atom* name);
// qviswDataTypeFromSQL with the refusal of a stored NUMERIC wider than 19.
IL2Atom* qviswDefinitionDataType(QVExecuteContext* context, IL1Atom* type);
IL2Atom* qviswDeclarePendingName(QVExecuteContext* context, IL1Atom* name, int kind);
IL2Atom* qviswFindPendingName(QVExecuteContext* context, IL1Atom* name, int kind);

// The checks of the statement dispatch.
IL2Atom* qviswCheckCreateDomain(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckAddDomainConstraint(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckDropDomainConstraint(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetDomainDefault(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckDropDomainDefault(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckDropDomain(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckDropView(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckCreateCollation(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckDropCollation(QVExecuteContext* context, IL1Atom* statement, int compiledKind);

// Shared by the definition checks: text of a catalogue row column.
struct QVTRow;
struct QVTRowSet;
char qviswRowLetter(QVTRow* row, uint32_t column);  // first letter, 0 for none
bool qviswAnyRow(QVExecuteContext* context, int32_t slot, int32_t key, int index);
