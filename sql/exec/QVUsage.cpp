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
enum : uint32_t {
  kGrantor = 1,
  kGrantee = 2,
  kObject = 5,
  kKind = 6,
  kGrantable = 7,
};
constexpr int kByObjectAndGrantee = 0;  // USAGE_PRIVILEGES index 0

struct Kind {
  int32_t slot;
  const char* text;
};

Kind kindOf(int32_t objectKind) {
  switch (objectKind) {
    case QVOBJECT_DOMAIN: return {QVBT_DOMAINS, "DOMAIN"};
    case QVOBJECT_COLLATION: return {QVBT_COLLATIONS, "COLLATION"};
    case QVOBJECT_TRANSLATION: return {QVBT_TRANSLATIONS, "TRANSLATION"};
    default: return {QVBT_CHARACTER_SETS, "CHARACTER SET"};
  }
}

bool isKind(QVTRow* row, const char* kind) {
  uint32_t length = 0;
  const char* text = qvcatTextColumn(row, kKind, &length);
  return text && length == strlen(kind) && memcmp(text, kind, length) == 0;
}

// The live USAGE rows of the object and kind; grantee and grantor INT_MAX
// stand for any. Each is retained.
std::vector<QVTRow*> usageRows(QVExecuteContext* context, int32_t object, const char* kind, int32_t grantee,
                               int32_t grantor) {
  const int32_t table = qvcatTableId(context, QVBT_USAGE_PRIVILEGES);
  QVTRowSet* set = grantee == kNone ? qvcatRowsByColumnValue(context, table, kObject, object)
                                    : qvcatRowsByTwoIntKeys(context, table, object, grantee, kByObjectAndGrantee);
  std::vector<QVTRow*> rows;
  for (bool more = set && qvtrsFirst(set); more; more = qvtrsNext(set)) {
    QVTRow* row = qvtrsCurrent(set);
    if (qvtRowIsDeleted(row) || !isKind(row, kind)) continue;
    if (grantor != kNone && qvcatIntColumn(row, kGrantor) != grantor) continue;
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

bool setGrantable(QVTRow* row, const char* text) {
  return qvtBeginRowUpdate(row) && qvexecSetTextColumn(row, kGrantable, text) && qvtEndRowUpdate(row);
}

bool canGrant(QVExecuteContext* context, int32_t grantor, int32_t object, const char* kind) {
  std::vector<QVTRow*> rows = usageRows(context, object, kind, grantor, kNone);
  bool grantable = false;
  for (QVTRow* row : rows) grantable = grantable || qviswRowLetter(row, kGrantable) == 'Y';
  release(&rows);
  return grantable;
}

int32_t keyAt(const IL2Atom* list, int i) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(il2ListItem(list, i)));
}

}  // namespace

int qvexecInsertUsagePrivilege(QVExecuteContext* context, int32_t grantor, int32_t grantee, QVTRow* object,
                               const char* kind, const char* grantable) {
  QVTRow* row = qvexecNewCatalogueRow(context, QVBT_USAGE_PRIVILEGES);
  const bool ok = row && qvexecSetIntColumn(row, kGrantor, grantor) && qvexecSetIntColumn(row, kGrantee, grantee) &&
                  qvexecSetIntColumn(row, 3, qvcatIntColumn(object, 1)) &&
                  qvexecSetIntColumn(row, 4, qvcatIntColumn(object, 2)) &&
                  qvexecSetIntColumn(row, kObject, qvcatIntColumn(object, 0)) && qvexecSetTextColumn(row, kKind, kind) &&
                  qvexecSetTextColumn(row, kGrantable, grantable) && qvtEndRowUpdate(row);
  if (row) qvtReleaseRow(row);
  return ok ? 1 : 0;
}

int qvexecDropUsagePrivilegesOfObject(QVExecuteContext* context, int32_t objectKey, const char* kind) {
  if (!qvcatOpenTableForUpdate(context, qvcatTableId(context, QVBT_USAGE_PRIVILEGES))) return 0;
  std::vector<QVTRow*> rows = usageRows(context, objectKey, kind, kNone, kNone);
  bool ok = true;
  for (QVTRow* row : rows) ok = ok && qvtMarkRowDeleted(row);
  release(&rows);
  return ok ? 1 : 0;
}

int qvexecGrantUsage(QVExecuteContext* context, IL2Atom* statement) {
  if (!qvcatOpenTableForUpdate(context, qvcatTableId(context, QVBT_USAGE_PRIVILEGES))) return 0;
  const Kind kind = kindOf(il2SlotInt(statement, IL2GrantSlotObjectKind));
  QVTRow* object = qvcatRowOfNameNode(context, qvcatTableId(context, kind.slot), il2Slot(statement, IL2GrantSlotObject));
  if (!object) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "the object is gone");
    return 0;
  }
  const int32_t key = qvcatIntColumn(object, 0);
  const int32_t grantor = qviswSessionUserKey(context);
  if (!canGrant(context, grantor, key, kind.text)) {
    qvtReleaseRow(object);
    qvsesCompletionCondition(context, QVERR_NOT_GRANTABLE);
    return 1;
  }
  const char* grantable = il2SlotInt(statement, IL2GrantSlotGrantOption) ? "YES" : "NO";
  const IL2Atom* grantees = il2Slot(statement, IL2GrantSlotGrantees);
  bool ok = true;
  for (int g = 0; g < il2ListCount(grantees) && ok; g++) {
    const int32_t grantee = keyAt(grantees, g);
    std::vector<QVTRow*> rows = usageRows(context, key, kind.text, grantee, grantor);
    if (rows.size() > 1)
      qvsesExceptionCondition(context, QVERR_DUPLICATE_USAGE);
    else if (rows.size() == 1)
      ok = setGrantable(rows[0], grantable);
    else
      ok = qvexecInsertUsagePrivilege(context, grantor, grantee, object, kind.text, grantable);
    release(&rows);
  }
  qvtReleaseRow(object);
  if (!ok) qvexecTransactionFailure(context);
  return ok ? 1 : 0;
}

int qvexecRevokeUsage(QVExecuteContext* context, IL2Atom* statement) {
  if (!qvcatOpenTableForUpdate(context, qvcatTableId(context, QVBT_USAGE_PRIVILEGES))) return 0;
  const Kind kind = kindOf(il2SlotInt(statement, IL2RevokeSlotObjectKind));
  const int32_t key = qvcatKeyOfNameNode(context, il2Slot(statement, IL2RevokeSlotObject), qvcatTableId(context, kind.slot));
  const int32_t revoker = qviswSessionUserKey(context);
  const int32_t everybody = qvexecPublicUserKey(context);
  const bool cascade = il2SlotInt(statement, IL2RevokeSlotCascade) == 1;
  const bool optionOnly = il2SlotInt(statement, IL2RevokeSlotGrantOptionFor) == 1;
  const IL2Atom* grantees = il2Slot(statement, IL2RevokeSlotGrantees);
  // A passed-on or revoked row: deleted, or without its grant option.
  const auto revoke = [&](QVTRow* row) {
    if (optionOnly) return qviswRowLetter(row, kGrantable) != 'Y' || setGrantable(row, "NO");
    return qvtMarkRowDeleted(row);
  };
  for (int g = 0; g < il2ListCount(grantees); g++) {
    const int32_t grantee = keyAt(grantees, g);
    std::vector<QVTRow*> rows = usageRows(context, key, kind.text, grantee, revoker);
    std::vector<int32_t> work;
    std::set<int32_t> seen;
    bool ok = true;
    if (rows.empty()) {
      qvsesCompletionCondition(context, QVERR_NOTHING_REVOKED);
      return 1;
    }
    if (rows.size() > 1) {
      qvsesExceptionCondition(context, QVERR_DUPLICATE_USAGE);
    } else {
      ok = revoke(rows[0]);
      if (grantee != everybody && seen.insert(grantee).second) work.push_back(grantee);
    }
    release(&rows);
    for (size_t next = 0; next < work.size() && ok; next++) {
      std::vector<QVTRow*> passed = usageRows(context, key, kind.text, kNone, work[next]);
      if (!passed.empty()) {
        QVTRow* row = passed[0];
        const int32_t to = qvcatIntColumn(row, kGrantee);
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
