/*
 * Grants and tests access to single rows through a packed word that each row carries. The group
 * and default statements write GROUPS, GROUP_MEMBERS, USERS and ROW_PRIVILEGE_DEFAULTS;
 * qvrprvBuildDefaultDescr packs the user's default group and table default into the word of a new
 * row, and qvrprvActionIsOK later unpacks that word and looks up membership again. The three
 * UPDATE forms share updateDescriptors, which replaces one field of the word in each selected row.
 * The fetch path reaches the test through the table that qvexecInstallRowPrivileges hands over, so
 * that call has to come before the fetches that rely on it.
 */
#include "QVRowLevelPrivileges.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckStatement.h"
#include "QVCommitRollback.h"
#include "QVDefinitionRows.h"
#include "QVDropStatements.h"
#include "QVEvalFunctions.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVGrants.h"
#include "QVPrint.h"
#include "QVPrivileges.h"
#include "QVRowPrivileges.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "QVTableInterface.h"

namespace {

constexpr int32_t kNone = QVCAT_NONE;
constexpr uint32_t kDescriptorWord = 0;
// Three sets of three action bits, nine in all; the group key's seven bits follow directly above
// them.
constexpr uint32_t kActionBits = 0x1FF;
constexpr uint32_t kGroupBits = 0x7F;
constexpr int kMembersByGroupAndUser = 0;  // GROUP_MEMBERS index 0
constexpr int kDefaultsByUserAndTable = 0;  // ROW_PRIVILEGE_DEFAULTS index 0
// Column positions in the catalogue tables, used for both reading and writing, so they must follow
// the layout of those tables.
enum : uint32_t {
  kUserDefaultGroup = 4,  // USERS
  kMemberGroup = 1,       // GROUP_MEMBERS
  kMemberUser = 2,
  kDefaultsUser = 0,      // ROW_PRIVILEGE_DEFAULTS
  kDefaultsTable = 1,
  kDefaultsActions = 2,
};
constexpr int kTraceActions = 0x100;  // debug-level bit of the action test
constexpr int kTraceDefaults = 2;     // debug level above which defaults trace

// Moves one holder's three bits down to bits 0-2, where they compare directly with an action. With
// the action bits 0x4F the owner gets 7 (all), the group 1 and everybody 1 (SELECT).
int32_t actionsOf(uint32_t word, QVRowPrivilegeShift shift) { return int32_t((word >> shift) & QVROW_ALL); }

bool isMember(QVExecuteContext* context, int32_t group, int32_t user) {
  // Only the row's existence counts. The reference is given back at once, and the pointer is
  // afterwards compared with null but not followed.
  QVTRow* row =
      qvcatRowByTwoIntKeys(context, qvcatTableId(context, QVBT_GROUP_MEMBERS), group, user, kMembersByGroupAndUser);
  if (row) qvtReleaseRow(row);
  return row != nullptr;
}

// Adapts the argument order of the fetch path's seam to qvrprvActionIsOK. Action and user key are
// both int32_t, so swapping them would compile without complaint.
int actionTest(QVExecuteContext* context, int32_t action, QVTRow* row, int32_t userKey) {
  return qvrprvActionIsOK(context, row, userKey, action);
}

// The descriptor with one field replaced.
uint32_t withField(uint32_t word, int kind, int32_t value) {
  // Clears the field, then puts in the new value, leaving the other two as they were. Setting
  // group 3 in 0x000501FF (owner 5, group 0, all actions) adds 3 << 9 = 0x600 and gives
  // 0x000507FF.
  switch (kind) {
    case IL2KindUpdateRowGroup:
      return (word & ~(kGroupBits << QVRowPrivilegeGroupShift)) |
             ((uint32_t(value) & kGroupBits) << QVRowPrivilegeGroupShift);
    case IL2KindUpdateRowUser:
      // The owner is the topmost field: the mask keeps the sixteen bits below it, and the shift
      // pushes out value bits that do not fit.
      return (word & ((1u << QVRowPrivilegeOwnerShift) - 1)) | (uint32_t(value) << QVRowPrivilegeOwnerShift);
    // SET PRIVILEGES lands here, as would any other statement kind routed to updateDescriptors.
    default: return (word & ~kActionBits) | (uint32_t(value) & kActionBits);
  }
}

int updateDescriptors(QVExecuteContext* context, IL2Atom* statement) {
  QVTableInterface* target = qvtinfAllocTableInterface(context, statement, 1, 0, 0);
  if (!target) return 0;
  qvtinfSetCacheable(target, 0);
  // A non-null interface is not enough: an exception already counted in the context also ends the
  // statement before the first fetch.
  if (context->exceptionCount || !qvtinfPrepareTableForFetch(target)) {
    qvtinfRelease(target, 1);
    return 0;
  }
  // The rows first, then their changes: a changed row must not be met again.
  std::vector<QVTRow*> rows;
  for (int more = qvtinfPrepareFirstRow(target); more; more = qvtinfPrepareNextRow(target)) {
    if (QVTRow* row = qvtinfCurrentRow(target)) {
      // The row is used after the cursor has moved on, so the list holds a reference of its own;
      // the loop after the changes gives it back.
      qvtRetainRow(row);
      rows.push_back(row);
    }
  }
  // Write access is asked for once for the whole statement. Without it the change loop stops at
  // its first row, but the collected rows are still released below.
  QVTTableHandle* handle = qvtinfOpenTable(target);
  const bool writable = handle && qvtGetWriteAccess(handle);
  if (!writable) qvexecTransactionFailure(context);
  const int32_t user = qviswSessionUserKey(context);
  const bool system = qviswIsSystemUser(context);
  const int kind = il2Kind(statement);
  const int32_t value = il2SlotInt(statement, IL2UpdateRowOwnerSlotValue);
  int32_t changed = 0;
  for (QVTRow* row : rows) {
    if (!writable) break;
    const uint32_t word = qvtRowExtra(row, kDescriptorWord);
    // Ownership is tested on the word as it stands just before the change, whatever actions the
    // word grants: being allowed to UPDATE a row does not allow changing its descriptor.
    if (!system && int32_t(word >> QVRowPrivilegeOwnerShift) != user) {
      qvsesExceptionCondition(context, QVERR_NOT_ROW_OWNER);
      break;
    }
    if (!qvtBeginRowUpdate(row) || !qvtSetRowExtra(row, kDescriptorWord, withField(word, kind, value)) ||
        !qvtEndRowUpdate(row)) {
      qvexecTransactionFailure(context);
      break;
    }
    // Reached only when begin, set and end have all succeeded, so the reply does not count a row
    // whose change failed.
    changed++;
  }
  // Runs over the whole list, including rows not reached after a break.
  for (QVTRow* row : rows) qvtReleaseRow(row);
  if (context->errorCount == 0 && context->returnMetaData == 1) {
    char reply[64];
    snprintf(reply, sizeof reply, "%s$rows=%" PRId32 "$stmt=UPDATE", qvsesStatusCode(context), changed);
    qvecAddStmtReply(context, reply);
  }
  qvtinfRelease(target, 1);
  return 1;
}

}  // namespace

// This and the next two differ only in the statement's kind, which withField reads to choose the
// field.
int qvexecUpdateSetPrivileges(QVExecuteContext* context, IL2Atom* statement) {
  return updateDescriptors(context, statement);
}
int qvexecUpdateSetGroup(QVExecuteContext* context, IL2Atom* statement) { return updateDescriptors(context, statement); }
int qvexecUpdateSetUser(QVExecuteContext* context, IL2Atom* statement) { return updateDescriptors(context, statement); }

bool qvrprvKeyFits(QVExecuteContext* context, int32_t key, int32_t limit, const char* what) {
  // The limit itself still fits: with limit 127, key 127 passes and 128 is refused. With row
  // privileges off any key passes.
  if (!qvsrvRowLevelPrivileges || key <= limit) return true;
  char text[96];
  snprintf(text, sizeof text, "%s keys above %" PRId32 " under row-level privileges", what, limit);
  qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, text);
  return false;
}

// Tries owner, everybody, group and _SYSTEM in turn; a refusal by one only leads to the next, so
// an owner lacking the owner's bit may still pass as everybody. Pass a single action: the tests
// look for a common bit, so a mask of two would pass with either. For 0x00050209 (owner 5, group
// 1, owner and group SELECT), user 7 may SELECT if a member of group 1.
int qvrprvActionIsOK(QVExecuteContext* context, QVTRow* row, int32_t userKey, int32_t action) {
  const uint32_t word = qvtRowExtra(row, kDescriptorWord);
  const int32_t owner = int32_t(word >> QVRowPrivilegeOwnerShift);
  const bool trace = (qvsrvDebugLevel & kTraceActions) != 0;
  if (trace)
    qvprPrintf("qvrprvActionIsOK, priv=0x%x, userPK=%d, rowOwner=%d, w=0x%x", unsigned(action), userKey, owner,
               unsigned(word));
  if (owner == userKey && (actionsOf(word, QVROW_SHIFT_USER) & action)) return 1;
  const int world = (actionsOf(word, QVROW_SHIFT_OTHERS) & action) ? 1 : 0;
  if (trace) qvprPrintf("   checking WORLD, res=%d", world);
  if (world) return 1;
  if (trace) qvprPrintf("   checking GROUP");
  const int32_t group = int32_t((word >> QVRowPrivilegeGroupShift) & kGroupBits);
  // The bit is tested first, so GROUP_MEMBERS is read only when the group's bits would allow the
  // action.
  if ((actionsOf(word, QVROW_SHIFT_GROUP) & action) && isMember(context, group, userKey)) return 1;
  if (trace) qvprPrintf("   checking _SYSTEM");
  // Asks about the context's session user, not about userKey.
  return qviswIsSystemUser(context) ? 1 : 0;
}

uint32_t qvrprvBuildDefaultDescr(QVExecuteContext* context, int32_t tableKey) {
  const int32_t user = qviswSessionUserKey(context);
  if (qvsrvDebugLevel > kTraceDefaults) qvprPrintf("qvrprvBuildDefaultDescr, tablePK=%d, userPK=%d", tableKey, user);
  // Stands when the user has no default for this table. A defaults row replaces it entirely, so a
  // stored 0 gives nobody any action.
  uint32_t actions = QVROW_ALL_ACTIONS;
  QVTRow* defaults = qvcatRowByTwoIntKeys(context, qvcatTableId(context, QVBT_ROW_PRIVILEGE_DEFAULTS), user, tableKey,
                                          kDefaultsByUserAndTable);
  if (defaults) actions = uint32_t(qvcatIntColumn(defaults, kDefaultsActions)) & kActionBits;
  uint32_t group = 0;
  if (QVTRow* account = qvcatRowByKey(context, qvcatTableId(context, QVBT_USERS), user)) {
    const int32_t key = qvcatIntColumn(account, kUserDefaultGroup);
    // Without this test the marker for no group would be masked down to seven bits and taken for a
    // group key; 0 stands in instead.
    if (key != kNone) group = uint32_t(key) & kGroupBits;
    qvtReleaseRow(account);
  }
  // User 7 with default group 2 and actions 0x4F gives 0x70000 | 0x400 | 0x4F = 0x0007044F.
  const uint32_t descriptor =
      (uint32_t(user) << QVRowPrivilegeOwnerShift) | (group << QVRowPrivilegeGroupShift) | actions;
  if (qvsrvDebugLevel > kTraceDefaults)
    qvprPrintf("   newDescr=0x%x, row=0x%" PRIxPTR, unsigned(descriptor), reinterpret_cast<uintptr_t>(defaults));
  // Held until here because the trace above prints the row's address.
  if (defaults) qvtReleaseRow(defaults);
  return descriptor;
}

void qvexecInstallRowPrivileges() {
  // Static, so the address handed over stays valid after this function returns.
  static const QVRowPrivilegeServices kServices = {actionTest};
  qvtinfSetRowPrivilegeServices(&kServices);
}

int qvexecCreateGroup(QVExecuteContext* context, IL2Atom* statement) {
  QVTRow* row = qvexecNewCatalogueRow(context, QVBT_GROUPS);
  if (!row) return 0;
  bool ok = qvexecSetTextColumn(row, 1, il2SlotStringText(statement, IL2CreateGroupSlotName));
  // The end call stands first in the && so that the row update is closed even when setting the
  // name failed; the other insertions here do the same.
  ok = qvtEndRowUpdate(row) && ok;
  if (!ok) qvexecTransactionFailure(context);
  // The group's key is its row id, known only once the row exists, so the limit can be checked no
  // earlier.
  ok = ok && qvrprvKeyFits(context, int32_t(qvtRowId(row)), QVROW_MAX_GROUP_KEY, "group");
  qvtReleaseRow(row);
  return ok ? 1 : 0;
}

int qvexecDropGroup(QVExecuteContext* context, IL2Atom* statement) {
  const int32_t group = il2SlotInt(statement, IL2StatementSlotKey);
  // The memberships must go with the group: isMember reads GROUP_MEMBERS alone, so rows left there
  // would keep opening rows whose descriptor names this key.
  const bool ok =
      qvexecDeleteRowsWithValue(context->transaction, qvcatTableId(context, QVBT_GROUPS), 0, group) &&
      qvexecDeleteRowsWithValue(context->transaction, qvcatTableId(context, QVBT_GROUP_MEMBERS), kMemberGroup, group);
  if (!ok) qvexecTransactionFailure(context);
  return ok ? 1 : 0;
}

int qvexecAlterGroupAddUser(QVExecuteContext* context, IL2Atom* statement) {
  QVTRow* row = qvexecNewCatalogueRow(context, QVBT_GROUP_MEMBERS);
  if (!row) return 0;
  bool ok = qvexecSetIntColumn(row, kMemberGroup, il2SlotInt(statement, IL2GroupMemberSlotGroup)) &&
            qvexecSetIntColumn(row, kMemberUser, il2SlotInt(statement, IL2GroupMemberSlotUser));
  ok = qvtEndRowUpdate(row) && ok;
  qvtReleaseRow(row);
  if (!ok) qvexecTransactionFailure(context);
  return ok ? 1 : 0;
}

int qvexecAlterGroupDropUser(QVExecuteContext* context, IL2Atom* statement) {
  const int32_t members = qvcatTableId(context, QVBT_GROUP_MEMBERS);
  if (!qvcatOpenTableForUpdate(context, members)) return 0;
  QVTRow* row = qvcatRowByTwoIntKeys(context, members, il2SlotInt(statement, IL2GroupMemberSlotGroup),
                                     il2SlotInt(statement, IL2GroupMemberSlotUser), kMembersByGroupAndUser);
  if (!row) return 0;  // not a member: no condition of its own
  const bool ok = qvtMarkRowDeleted(row);
  qvtReleaseRow(row);
  if (!ok) qvexecTransactionFailure(context);
  return ok ? 1 : 0;
}

int qvexecAlterUserSetDefaultGroup(QVExecuteContext* context, IL2Atom* statement) {
  QVTRow* row = qvexecCatalogueRowForUpdate(context, QVBT_USERS, il2SlotInt(statement, IL2GroupMemberSlotUser));
  if (!row) return 0;
  const bool ok = qvtBeginRowUpdate(row) &&
                  qvexecSetIntColumn(row, kUserDefaultGroup, il2SlotInt(statement, IL2GroupMemberSlotGroup)) &&
                  qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  if (!ok) qvexecTransactionFailure(context);
  return ok ? 1 : 0;
}

int qvexecAlterTableSetDefaultPrivileges(QVExecuteContext* context, IL2Atom* statement) {
  const int32_t defaults = qvcatTableId(context, QVBT_ROW_PRIVILEGE_DEFAULTS);
  if (!qvcatOpenTableForUpdate(context, defaults)) return 0;
  const int32_t table = il2SlotInt(statement, IL2SetDefaultPrivilegesSlotTable);
  const int32_t user = il2SlotInt(statement, IL2SetDefaultPrivilegesSlotUser);
  const int32_t actions = il2SlotInt(statement, IL2SetDefaultPrivilegesSlotPrivileges);
  // Starts false so that an insertion that gets no handle or no row also ends as a transaction
  // failure.
  bool ok = false;
  // Changes the existing row for this user and table if there is one, and inserts otherwise, so
  // repeating the statement does not add a second row for the lookup to choose from.
  if (QVTRow* row = qvcatRowByTwoIntKeys(context, defaults, user, table, kDefaultsByUserAndTable)) {
    ok = qvtBeginRowUpdate(row) && qvexecSetIntColumn(row, kDefaultsActions, actions) && qvtEndRowUpdate(row);
    qvtReleaseRow(row);
  } else if (QVTTableHandle* handle = qvcatOpenTableForUpdate(context, defaults)) {
    // The table's column 0 is the user, not a row id of its own.
    if (QVTRow* fresh = qvtInsertRow(handle)) {
      ok = qvexecSetIntColumn(fresh, kDefaultsUser, user) && qvexecSetIntColumn(fresh, kDefaultsTable, table) &&
           qvexecSetIntColumn(fresh, kDefaultsActions, actions);
      ok = qvtEndRowUpdate(fresh) && ok;
      qvtReleaseRow(fresh);
    }
  }
  if (!ok) qvexecTransactionFailure(context);
  return ok ? 1 : 0;
}
