// GRANT and REVOKE of USAGE on domains, character sets, collations and
// translations (compiled kinds 185 and 188) and of EXECUTE on routines
// (299 and 300), the USAGE row writer, and the removal of one object's
// USAGE rows.
//
// The grantor is the session user and passes USAGE on only when his own
// rows hold it with the grant option (PUBLIC's do not count): otherwise
// completion condition 342 and nothing is written (EXECUTE too: a routine
// privilege is not passed on by who cannot pass it on). REVOKE stops at the
// first grantee the session user granted nothing (339); its walk down the
// passed-on grants follows each user once, so circular grants end it.
// Rows are told apart by object key and kind text together: a domain and a
// collation may share a key.
//
// Rows are read and written in the context's transaction; a failure leaves
// what was written to the statement's rollback. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL2Atom;
struct QVTRow;

enum : int32_t {
  QVERR_DUPLICATE_USAGE = 346,  // exception
};

int qvexecGrantUsage(QVExecuteContext* context, IL2Atom* statement);
int qvexecRevokeUsage(QVExecuteContext* context, IL2Atom* statement);
int qvexecGrantRoutinePrivilege(QVExecuteContext* context, IL2Atom* statement);
int qvexecRevokeRoutinePrivilege(QVExecuteContext* context, IL2Atom* statement);

// One USAGE_PRIVILEGES row for the object (its catalogue row: key, catalog
// and schema keys in columns 0 to 2).
int qvexecInsertUsagePrivilege(QVExecuteContext* context, int32_t grantor, int32_t grantee, QVTRow* object,
                               const char* kind, const char* grantable);
// Every USAGE row of the object of that kind; 0 when the table cannot be
// written.
int qvexecDropUsagePrivilegesOfObject(QVExecuteContext* context, int32_t objectKey, const char* kind);
