// Row-level privileges as the fetch driver tests them. The switch is the
// server-wide qvsrvRowLevelPrivileges (QVParseSupport.h); whether a user may
// take an action on a row is answered by the privileges subsystem, which is
// not built yet: until it fills this record every row passes the test, as
// in a database without row-level privileges.
//
// The record is set once before sessions run (tests set fakes) and only
// read afterwards; the function runs on the session's thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct QVTRow;

enum : int32_t {
  QVRowActionSelect = 1,
  QVRowActionUpdate = 2,
  QVRowActionDelete = 4,
};

struct QVRowPrivilegeServices {
  // Non-zero when the user may take the action on the row.
  int (*qvrprvActionIsOK)(QVExecuteContext* context, int32_t action, QVTRow* row, int32_t userKey);
};
void qvtinfSetRowPrivilegeServices(const QVRowPrivilegeServices* services);  // null: none

// Whether row-level privileges are in force now.
int qvtinfRowPrivilegesOn();
// 1 when the action is allowed; without a test every action is.
int qvtinfRowActionIsOK(QVExecuteContext* context, int32_t action, QVTRow* row, int32_t userKey);
