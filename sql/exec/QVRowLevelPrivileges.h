// Row-level privileges: the descriptor every stored row carries in its
// system word 0, the test the fetch path and the data changes apply to it,
// the descriptor a new row receives, and the statements of groups and of
// per-table defaults.
//
// Descriptor: bits 0-2 the owner's actions, 3-5 the group's, 6-8
// everybody's (SELECT 1, UPDATE 2, DELETE 4 each, QVRowPrivilege), 9-15 the
// group key, 16-31 the owner's user key. The fields cannot hold larger
// keys, so while row privileges are on CREATE USER refuses a key above
// 65535 and CREATE GROUP one above 127 (exception 123 naming the limit):
// a truncated key would hand one user's rows to another.
//
// Catalogue rows are read and written in the context's transaction. The
// action test runs on the fetching session's thread and reads GROUP_MEMBERS
// in its transaction. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL2Atom;
struct QVTRow;

constexpr int32_t QVROW_MAX_OWNER_KEY = 0xFFFF;
constexpr int32_t QVROW_MAX_GROUP_KEY = 0x7F;
constexpr uint32_t QVROW_ALL_ACTIONS = 0x1FF;  // everything to everybody

// 1 when the user may take the action (QVROW_SELECT, _UPDATE, _DELETE) on
// the row: as its owner, as everybody, as a member of its group, or as
// _SYSTEM.
int qvrprvActionIsOK(QVExecuteContext* context, QVTRow* row, int32_t userKey, int32_t action);
// The descriptor of a row the session user inserts into the table.
uint32_t qvrprvBuildDefaultDescr(QVExecuteContext* context, int32_t tableKey);
// Whether a new user's or group's key fits its descriptor field while row
// privileges are on; else exception 123 naming the limit.
bool qvrprvKeyFits(QVExecuteContext* context, int32_t key, int32_t limit, const char* what);
// Fills the fetch path's seam (sql/query QVRowPrivileges.h).
void qvexecInstallRowPrivileges();

enum : int32_t {
  QVERR_NOT_ROW_OWNER = 400,  // exception: a row-privilege UPDATE meets a row of another owner
};

// UPDATE ... SET PRIVILEGES, SET GROUP and SET USER: the rows the condition
// selects, each owned by the session user unless that is _SYSTEM (else
// exception 400 at the first other row; the rows changed before it stay).
// The reply "<status>$rows=<n>$stmt=UPDATE" counts the rows changed.
int qvexecUpdateSetPrivileges(QVExecuteContext* context, IL2Atom* statement);
int qvexecUpdateSetGroup(QVExecuteContext* context, IL2Atom* statement);
int qvexecUpdateSetUser(QVExecuteContext* context, IL2Atom* statement);

int qvexecCreateGroup(QVExecuteContext* context, IL2Atom* statement);
int qvexecDropGroup(QVExecuteContext* context, IL2Atom* statement);
int qvexecAlterGroupAddUser(QVExecuteContext* context, IL2Atom* statement);
int qvexecAlterGroupDropUser(QVExecuteContext* context, IL2Atom* statement);
int qvexecAlterUserSetDefaultGroup(QVExecuteContext* context, IL2Atom* statement);
int qvexecAlterTableSetDefaultPrivileges(QVExecuteContext* context, IL2Atom* statement);
