// Row-level privileges as the fetch driver sees them: whether the server's
// switch is on and whether a user may take an action on a row. The
// privileges subsystem that answers both is not built yet; until it fills
// this record the switch reads as off, so every row is visible, as in a
// database without row-level privileges.
//
// The record is set once before sessions run (tests set fakes) and only
// read afterwards; the functions run on the session's thread.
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
  // Non-zero while row-level privileges are in force (-rlpriv or the
  // database's root row).
  int (*qvsrvRowLevelPrivileges)(void* server);
  // Non-zero when the user may take the action on the row.
  int (*qvrprvActionIsOK)(QVExecuteContext* context, int32_t action, QVTRow* row, int32_t userKey);
};
void qvtinfSetRowPrivilegeServices(const QVRowPrivilegeServices* services);  // null: none

// The switch for the context's server; 0 without services.
int qvtinfRowPrivilegesOn(const QVExecuteContext* context);
// 1 when the action is allowed; without a test every action is.
int qvtinfRowActionIsOK(QVExecuteContext* context, int32_t action, QVTRow* row, int32_t userKey);
