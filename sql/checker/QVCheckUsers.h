// The checks of the statements that manage users and privileges: CREATE
// USER, DROP USER, ALTER USER SET DEFAULT SCHEMA and SET PASSWORD, SET
// SESSION AUTHORIZATION, GRANT and REVOKE. They look users, schemas and
// catalogs up and build the compiled nodes the executors carry out; they
// pass privilege codes (QVGrantPrivilege) and object kinds (QVOBJECT_*)
// through unchanged.
//
// Users are known by their key (column 0 of their USERS row). A grantee
// list is an IL2List of keys: PUBLIC's key for an empty item, INT_MAX for
// an unknown user (reported as 317). Only the password's text is copied
// into the ALTER USER node; the text is never reported in a condition.
//
// Checks report and go on (the statement then fails by its counts); where
// a check returns null it says so below. Catalogue rows read are released
// before returning. The privilege cache is not touched here: the executors
// flush it. One context, one thread; nothing here locks.
#pragma once

#include <cstdint>

#include "QVParseSupport.h"  // QVERR_UNKNOWN_USER

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_EMPTY_USER_NAME = 17,          // semantic
  QVERR_PASSWORD_NOT_TEXT = 248,       // semantic
  QVERR_USER_EXISTS = 295,             // semantic, the name
  QVERR_USER_OWNS_SCHEMAS = 318,       // semantic, the name
  QVERR_DROP_OTHER_USER = 319,         // semantic, the name
  QVERR_ALTER_OTHER_USER = 324,        // semantic, what is altered
  QVERR_RESERVED_NAME = 466,           // semantic, the name
  QVERR_GRANT_TO_SYSTEM = 505,         // semantic
};

// Null for an empty list (ALL PRIVILEGES); else one kind-184 node per
// privilege, with its column names as string nodes (not looked up).
IL2Atom* qviswCheckPrivilegeList(QVExecuteContext* context, IL1Atom* list);
IL2Atom* qviswCheckGranteeList(QVExecuteContext* context, IL1Atom* list);

// The key of the USERS row of that name (identifier rule), INT_MAX when
// there is none; nothing reported.
int32_t qviswUserKeyByName(QVExecuteContext* context, const char* name);
// Whether the session runs while the database is bootstrapped.
bool qviswIsBootstrapping(QVExecuteContext* context);

// The checks of the statement dispatch. CREATE USER by a user other than
// _SYSTEM is 355 (outside bootstrapping; the node is built). DROP USER
// returns null after 466 (a reserved name) and 317; GRANT and REVOKE on a
// routine return null until the routine-name check is built (123).
IL2Atom* qviswCheckGrant(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckRevoke(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckCreateUser(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckDropUser(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckAlterUserDefaultSchema(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckAlterUserPassword(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetSessionAuthorization(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
