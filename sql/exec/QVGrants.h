// GRANT and REVOKE of table and column privileges (compiled kinds 186 and
// 187), and the column-privilege writer GRANT shares.
//
// The grantor, and the revoker, is the session user. A privilege is passed
// on only when the grantor holds it with the grant option (the table's rows
// of the grantor or PUBLIC for table privileges, the grantor's own rows for
// column privileges); otherwise completion condition 342, and nothing is
// written when a listed table privilege is missing. Bits are the GRANT
// encoding (QVGrantPrivilege); rows hold type texts read by their first
// letter (QVPrivileges.h converts).
//
// REVOKE walks the grants passed on from each revoked one: CASCADE removes
// them, RESTRICT refuses (exception 343; at table level the statement
// fails, at column level the walk of that column stops), GRANT OPTION FOR
// takes only the grant options away. Each walk follows every (user,
// privilege) pair once, so circular grants end it; PUBLIC is never
// followed.
//
// The privilege cache is flushed for each pair (grantee, table) before its
// rows change (REVOKE flushes the whole table). Rows are read and written in
// the context's transaction; what a failure leaves is the statement's
// rollback. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL2Atom;
struct QVTRow;

enum : int32_t {
  QVERR_NOTHING_REVOKED = 339,     // completion
  QVERR_GRANT_DECLARED_TABLE = 341,  // semantic
  QVERR_NOT_GRANTABLE = 342,       // completion
  QVERR_DEPENDENT_PRIVILEGES = 343,  // exception
  QVERR_TEMPORARY_TABLE_LIST = 344,  // semantic
  QVERR_DUPLICATE_PRIVILEGE = 345,   // exception
};

// Shared by the privilege and user executors: the exception of the
// transaction's failure code (123 without one), and PUBLIC's key (INT_MAX
// without a server).
void qvexecTransactionFailure(QVExecuteContext* context);
int32_t qvexecPublicUserKey(QVExecuteContext* context);

int qvexecGrantTablePrivileges(QVExecuteContext* context, IL2Atom* statement);
int qvexecRevokeTablePrivileges(QVExecuteContext* context, IL2Atom* statement);

// Grants the bits on one column of the table (its TABLES row) to each key of
// the grantee list (an IL2List); updates the grant option of a row that
// exists. 0 when a row could not be written (the caller goes on).
int qvexecGrantColumnPrivileges(QVExecuteContext* context, QVTRow* table, int32_t columnKey, int32_t bits,
                                int32_t grantor, const IL2Atom* grantees, int grantOption);
