// The checks of CREATE SCHEMA (with its elements) and DROP SCHEMA, and of
// the statements of row-privilege mode: groups and their members, a user's
// default group, a table's default row privileges, and the UPDATE forms
// that set the privileges, group or user of chosen rows.
//
// CREATE SCHEMA first declares every named element (tables, views,
// domains, collations, translations) so that the elements may refer to one
// another in any order; the element checks then see definedSchemaName set
// and keep each element's parse statement for the executor, which checks
// it once the schema's rows exist. definedSchemaName is cleared when
// CREATE SCHEMA returns.
//
// Row-privilege statements are refused with exception 399 (and null) while
// the database does not keep row privileges (qvsrvRowLevelPrivileges);
// group statements are _SYSTEM's (semantic 355, the node is still built).
//
// Checks report and go on; a statement with errors is not executed. Rows
// read are released before returning. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_SCHEMA_EXISTS = 235,             // semantic, the schema name
  QVERR_UNKNOWN_AUTHORIZATION = 236,     // semantic, the user name
  QVERR_SCHEMA_HOLDS_TABLES = 282,       // semantic, the schema name; 283 to 287 follow
  QVERR_SCHEMA_HOLDS_DOMAINS = 283,
  QVERR_SCHEMA_HOLDS_ASSERTIONS = 284,
  QVERR_SCHEMA_HOLDS_CHARACTER_SETS = 285,
  QVERR_SCHEMA_HOLDS_COLLATIONS = 286,
  QVERR_SCHEMA_HOLDS_TRANSLATIONS = 287,
  QVERR_UNKNOWN_GROUP = 393,             // semantic, the group name
  QVERR_GROUP_HAS_MEMBERS = 394,         // semantic, the group name
  QVERR_ALREADY_MEMBER = 396,            // semantic, the user name
  QVERR_NOT_MEMBER = 397,                // semantic, the user name
  QVERR_NO_ROW_PRIVILEGES = 399,         // exception
  QVERR_GROUP_EXISTS = 439,              // semantic, the group name
};

IL2Atom* qviswCheckCreateSchema(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckDropSchema(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckCreateGroup(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckDropGroup(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
// ALTER GROUP ADD USER and DROP USER.
IL2Atom* qviswCheckGroupMember(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetDefaultGroup(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetDefaultPrivileges(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
// UPDATE ... SET PRIVILEGES, SET GROUP and SET USER.
IL2Atom* qviswCheckUpdateRowOwner(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
