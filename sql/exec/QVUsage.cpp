/*
 * Grants and revokes privileges by writing rows of two catalogue tables, one for USAGE and one for
 * EXECUTE. A Privileges value describes the table in use, so that grantOn and revokeOn serve both.
 * The entry points open the table for update, find the key or row of the object, and hand over the
 * grantee list. Rows are found through privilegeRows, which retains what it returns, so its
 * callers must release them. The session user is the grantor or revoker throughout.
 */
#include "QVUsage.h"

#include <cstring>
#include <set>
#include <vector>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckConstraints.h"
#include "QVCheckStatement.h"
#include "QVDataTypeDescriptors.h"
#include "QVDefinitionRows.h"
#include "QVExecConditions.h"
#include "QVExecuteContext.h"
#include "QVGrants.h"
#include "QVNameResolution.h"
#include "QVParseGrant.h"
#include "QVPrivilegeCache.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTTransaction.h"

namespace {

constexpr int32_t kNone = QVCAT_NONE;
// Columns 3 and 4, set in insertRow, hold the object's catalog and schema keys. Column 6 is the
// kind text in USAGE rows but the grantable text in EXECUTE rows, so kKind may be used only when a
// kind is set.
enum : uint32_t {
  kGrantor = 1,  // USAGE_PRIVILEGES and EXECUTE_PRIVILEGES
  kGrantee = 2,
  kObject = 5,  // the object or the routine
  kKind = 6,    // USAGE_PRIVILEGES
};
// The index takes the object key first and the grantee second, the order in which privilegeRows
// passes them.
constexpr int kByObjectAndGrantee = 0;  // index 0 of both tables

// One of the two privilege tables: USAGE rows carry the object's kind
// text, EXECUTE rows none, and their grantable texts stand in other columns.
struct Privileges {
  int32_t slot;
  uint32_t grantable;
  const char* kind;  // null for EXECUTE
};
constexpr uint32_t kUsageGrantable = 7;
constexpr uint32_t kExecuteGrantable = 6;
// The kind pointer is kept, not copied, so the text must outlive the returned value; the literals
// from kindOf do.
Privileges usageOf(const char* kind) { return {QVBT_USAGE_PRIVILEGES, kUsageGrantable, kind}; }
constexpr Privileges kExecute{QVBT_EXECUTE_PRIVILEGES, kExecuteGrantable, nullptr};

struct Kind {
  int32_t slot;
  const char* text;
};

// Gives the catalogue table to look the object up in and the text that marks its USAGE rows. An
// object kind without a case of its own is taken as a character set.
Kind kindOf(int32_t objectKind) {
  switch (objectKind) {
    case QVOBJECT_DOMAIN: return {QVBT_DOMAINS, "DOMAIN"};
    case QVOBJECT_COLLATION: return {QVBT_COLLATIONS, "COLLATION"};
    case QVOBJECT_TRANSLATION: return {QVBT_TRANSLATIONS, "TRANSLATION"};
    default: return {QVBT_CHARACTER_SETS, "CHARACTER SET"};
  }
}

bool isKind(QVTRow* row, const char* kind) {
  if (!kind) return true;
  uint32_t length = 0;
  // The length is compared before the bytes, so a longer text that merely begins with the kind
  // does not match. A NULL column matches no kind, and a null kind, as for EXECUTE, matches every
  // row.
  const char* text = qvcatTextColumn(row, kKind, &length);
  return text && length == strlen(kind) && memcmp(text, kind, length) == 0;
}

// The live rows of the object (and kind); grantee and grantor INT_MAX stand
// for any. Each is retained.
std::vector<QVTRow*> privilegeRows(QVExecuteContext* context, const Privileges& table, int32_t object,
                                   int32_t grantee, int32_t grantor) {
  const int32_t id = qvcatTableId(context, table.slot);
  // With a grantee given, the two-key index narrows the search; otherwise the rows of the object
  // are fetched and the grantee is left open. Neither lookup knows the grantor or the kind, so the
  // loop filters on those. A null set gives an empty vector.
  QVTRowSet* set = grantee == kNone ? qvcatRowsByColumnValue(context, id, kObject, object)
                                    : qvcatRowsByTwoIntKeys(context, id, object, grantee, kByObjectAndGrantee);
  std::vector<QVTRow*> rows;
  for (bool more = set && qvtrsFirst(set); more; more = qvtrsNext(set)) {
    QVTRow* row = qvtrsCurrent(set);
    if (qvtRowIsDeleted(row) || !isKind(row, table.kind)) continue;
    if (grantor != kNone && qvcatIntColumn(row, kGrantor) != grantor) continue;
    // The row must outlive the set, which is released before the caller sees the vector.
    qvtRetainRow(row);
    rows.push_back(row);
  }
  if (set) qvtrsRelease(set);
  return rows;
}

void release(std::vector<QVTRow*>* rows) {
  for (QVTRow* row : *rows) qvtReleaseRow(row);
  rows->clear();
}

bool setGrantable(QVTRow* row, uint32_t column, const char* text) {
  return qvtBeginRowUpdate(row) && qvexecSetTextColumn(row, column, text) && qvtEndRowUpdate(row);
}

// The grantor's own rows (PUBLIC's do not count) hold it with the option.
bool canGrant(QVExecuteContext* context, const Privileges& table, int32_t grantor, int32_t object) {
  std::vector<QVTRow*> rows = privilegeRows(context, table, object, grantor, kNone);
  bool grantable = false;
  // The rows may come from different grantors; one with the option is enough.
  for (QVTRow* row : rows) grantable = grantable || qviswRowLetter(row, table.grantable) == 'Y';
  release(&rows);
  return grantable;
}

// The list carries the keys themselves in its item pointers, so an item must be converted, not
// followed as an atom.
int32_t keyAt(const IL2Atom* list, int i) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(il2ListItem(list, i)));
}

// One row of the table for the object (its catalogue row: key, catalog and
// schema keys in columns 0 to 2).
bool insertRow(QVExecuteContext* context, const Privileges& table, int32_t grantor, int32_t grantee, QVTRow* object,
               const char* grantable) {
  QVTRow* row = qvexecNewCatalogueRow(context, table.slot);
  bool ok = row && qvexecSetIntColumn(row, kGrantor, grantor) && qvexecSetIntColumn(row, kGrantee, grantee) &&
            qvexecSetIntColumn(row, 3, qvcatIntColumn(object, 1)) && qvexecSetIntColumn(row, 4, qvcatIntColumn(object, 2)) &&
            qvexecSetIntColumn(row, kObject, qvcatIntColumn(object, 0)) &&
            qvexecSetTextColumn(row, table.grantable, grantable);
  if (ok && table.kind) ok = qvexecSetTextColumn(row, kKind, table.kind);
  // The update is ended even when setting a column failed; with ok placed last, an earlier failure
  // cannot skip the call but still decides the result.
  ok = row && qvtEndRowUpdate(row) && ok;
  if (row) qvtReleaseRow(row);
  return ok;
}

// GRANT: nothing without the grant option (342); else each grantee's row
// made or its option set (346 when there are several).
int grantOn(QVExecuteContext* context, const Privileges& table, QVTRow* object, const IL2Atom* grantees,
            int grantOption) {
  const int32_t key = qvcatIntColumn(object, 0);
  const int32_t grantor = qviswSessionUserKey(context);
  if (!canGrant(context, table, grantor, key)) {
    qvsesCompletionCondition(context, QVERR_NOT_GRANTABLE);
    // Lacking the grant option is a completion condition, so the statement succeeds without having
    // written a row.
    return 1;
  }
  const char* grantable = grantOption ? "YES" : "NO";
  bool ok = true;
  for (int g = 0; g < il2ListCount(grantees) && ok; g++) {
    const int32_t grantee = keyAt(grantees, g);
    // Only rows from this grantor are looked at. If users 4 and 5 both grant to 9, user 9 ends up
    // with two rows, and neither grant touches the other's.
    std::vector<QVTRow*> rows = privilegeRows(context, table, key, grantee, grantor);
    if (rows.size() > 1)
      qvsesExceptionCondition(context, QVERR_DUPLICATE_USAGE);
    else if (rows.size() == 1)
      ok = setGrantable(rows[0], table.grantable, grantable);
    else
      ok = insertRow(context, table, grantor, grantee, object, grantable);
    release(&rows);
  }
  if (!ok) qvexecTransactionFailure(context);
  return ok ? 1 : 0;
}

// REVOKE: stops at the first grantee the revoker granted nothing (339);
// walks the grants passed on from each revoked row, each user once.
int revokeOn(QVExecuteContext* context, const Privileges& table, int32_t key, const IL2Atom* grantees, bool cascade,
             bool optionOnly) {
  const int32_t revoker = qviswSessionUserKey(context);
  const int32_t everybody = qvexecPublicUserKey(context);
  // Applies the revoke to one row: takes away its grant option or deletes it. When only the option
  // is revoked, a row without it counts as done and is not written.
  const auto revoke = [&](QVTRow* row) {
    if (optionOnly) return qviswRowLetter(row, table.grantable) != 'Y' || setGrantable(row, table.grantable, "NO");
    return qvtMarkRowDeleted(row);
  };
  for (int g = 0; g < il2ListCount(grantees); g++) {
    const int32_t grantee = keyAt(grantees, g);
    std::vector<QVTRow*> rows = privilegeRows(context, table, key, grantee, revoker);
    std::vector<int32_t> work;
    std::set<int32_t> seen;
    bool ok = true;
    if (rows.empty()) {
      qvsesCompletionCondition(context, QVERR_NOTHING_REVOKED);
      // Grantees earlier in the list stay revoked. With 7, 8 and 9 listed and no row for 8, the
      // row of 7 is already changed and 9 is not looked at.
      return 1;
    }
    if (rows.size() > 1) {
      qvsesExceptionCondition(context, QVERR_DUPLICATE_USAGE);
    } else {
      ok = revoke(rows[0]);
      // Decides whether grants made by this grantee are walked. PUBLIC is left out for both
      // tables; a revoker who names himself is left out for EXECUTE but followed for USAGE.
      const bool follow = grantee != everybody && (table.kind || grantee != revoker);
      if (follow && seen.insert(grantee).second) work.push_back(grantee);
    }
    release(&rows);
    // The loop goes by index because work grows while it runs, which could invalidate an iterator.
    // The seen set keeps a user from being queued twice, so if 7 granted to 8 and 8 back to 7, the
    // walk ends.
    for (size_t next = 0; next < work.size() && ok; next++) {
      std::vector<QVTRow*> passed = privilegeRows(context, table, key, kNone, work[next]);
      if (!passed.empty()) {
        QVTRow* row = passed[0];
        const int32_t to = qvcatIntColumn(row, kGrantee);
        // Without CASCADE, a dependent grant fails the statement. The grantee's own row has been
        // revoked by then, so the 0 returned here relies on the statement being rolled back.
        if (!cascade && !optionOnly) {
          release(&passed);
          qvsesExceptionCondition(context, QVERR_DEPENDENT_PRIVILEGES);
          return 0;
        }
        ok = revoke(row);
        if (seen.insert(to).second) work.push_back(to);
      }
      release(&passed);
    }
    if (!ok) {
      qvexecTransactionFailure(context);
      return 0;
    }
  }
  return 1;
}

// The routine a routine reference names: a procedure's key in slot 1, a
// function's in slot 2.
int32_t routineKey(const IL2Atom* reference) {
  // Any reference that is not a procedure is read as a function, so a new routine kind would need
  // its own case here.
  return il2SlotInt(reference, il2Kind(reference) == IL2KindProcedure ? IL2ProcedureSlotKey : IL2FunctionSlotKey);
}

}  // namespace

// Unlike the GRANT path, this neither tests the grant option nor looks for a row that is already
// there; both are up to the caller.
int qvexecInsertUsagePrivilege(QVExecuteContext* context, int32_t grantor, int32_t grantee, QVTRow* object,
                               const char* kind, const char* grantable) {
  return insertRow(context, usageOf(kind), grantor, grantee, object, grantable) ? 1 : 0;
}

int qvexecDropUsagePrivilegesOfObject(QVExecuteContext* context, int32_t objectKey, const char* kind) {
  if (!qvcatOpenTableForUpdate(context, qvcatTableId(context, QVBT_USAGE_PRIVILEGES))) return 0;
  std::vector<QVTRow*> rows = privilegeRows(context, usageOf(kind), objectKey, kNone, kNone);
  bool ok = true;
  // After the first failure no more rows are marked, but the release below still covers the whole
  // vector.
  for (QVTRow* row : rows) ok = ok && qvtMarkRowDeleted(row);
  release(&rows);
  return ok ? 1 : 0;
}

int qvexecGrantUsage(QVExecuteContext* context, IL2Atom* statement) {
  if (!qvcatOpenTableForUpdate(context, qvcatTableId(context, QVBT_USAGE_PRIVILEGES))) return 0;
  const Kind kind = kindOf(il2SlotInt(statement, IL2GrantSlotObjectKind));
  // The whole row is needed, not just its key, because insertRow copies the catalog and schema
  // keys from it. It is held until grantOn has returned.
  QVTRow* object = qvcatRowOfNameNode(context, qvcatTableId(context, kind.slot), il2Slot(statement, IL2GrantSlotObject));
  if (!object) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "the object is gone");
    return 0;
  }
  const int result = grantOn(context, usageOf(kind.text), object, il2Slot(statement, IL2GrantSlotGrantees),
                             il2SlotInt(statement, IL2GrantSlotGrantOption));
  qvtReleaseRow(object);
  return result;
}

int qvexecRevokeUsage(QVExecuteContext* context, IL2Atom* statement) {
  if (!qvcatOpenTableForUpdate(context, qvcatTableId(context, QVBT_USAGE_PRIVILEGES))) return 0;
  const Kind kind = kindOf(il2SlotInt(statement, IL2RevokeSlotObjectKind));
  // A key is enough here, as a revoke writes no new row; the kind text keeps apart objects of
  // different kinds that share this key.
  const int32_t key = qvcatKeyOfNameNode(context, il2Slot(statement, IL2RevokeSlotObject), qvcatTableId(context, kind.slot));
  return revokeOn(context, usageOf(kind.text), key, il2Slot(statement, IL2RevokeSlotGrantees),
                  il2SlotInt(statement, IL2RevokeSlotCascade) == 1, il2SlotInt(statement, IL2RevokeSlotGrantOptionFor) == 1);
}

int qvexecGrantRoutinePrivilege(QVExecuteContext* context, IL2Atom* statement) {
  if (!qvcatOpenTableForUpdate(context, qvcatTableId(context, QVBT_EXECUTE_PRIVILEGES))) return 0;
  const int32_t key = routineKey(il2Slot(statement, IL2GrantOnRoutineSlotRoutine));
  // The routine's catalogue row supplies the key, catalog and schema columns that insertRow
  // copies, just as a domain's row does for USAGE.
  QVTRow* routine = qvcatRowByKey(context, qvcatTableId(context, QVBT_PSM_ROUTINES), key);
  if (!routine) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "the routine is gone");
    return 0;
  }
  const int result = grantOn(context, kExecute, routine, il2Slot(statement, IL2GrantOnRoutineSlotGrantees),
                             il2SlotInt(statement, IL2GrantOnRoutineSlotGrantOption));
  qvtReleaseRow(routine);
  return result;
}

int qvexecRevokeRoutinePrivilege(QVExecuteContext* context, IL2Atom* statement) {
  if (!qvcatOpenTableForUpdate(context, qvcatTableId(context, QVBT_EXECUTE_PRIVILEGES))) return 0;
  // The key comes straight from the statement and the routine's own row is not read, since
  // revoking matches privilege rows by key alone.
  return revokeOn(context, kExecute, routineKey(il2Slot(statement, IL2RevokeOnRoutineSlotRoutine)),
                  il2Slot(statement, IL2RevokeOnRoutineSlotGrantees),
                  il2SlotInt(statement, IL2RevokeOnRoutineSlotCascade) == 1,
                  il2SlotInt(statement, IL2RevokeOnRoutineSlotGrantOptionFor) == 1);
}
