/*
 * Executes CREATE TRANSLATION in three steps around one catalogue row: insert it, fill in its
 * character sets and kind, then install it and grant USAGE. The row's update stays open from the
 * first step through the second and must be ended before the third, which reads the row.
 * qvexecCreateTranslation keeps that order and releases the row on every path after it was made.
 */
#include "QVCreateTranslation.h"

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckStatement.h"
#include "QVDefinitionRows.h"
#include "QVDomains.h"
#include "QVExecDescriptors.h"
#include "QVExecuteContext.h"
#include "QVPrivilegeCache.h"
#include "QVTRow.h"
#include "QVTranslations.h"

namespace {

constexpr int32_t kNone = QVCAT_NONE;

enum : uint32_t {
  kCatalog = 1,
  kSchema = 2,
  kSourceSet = 4,
  kTargetSet = 5,
  kKind = 6,
  kExternalName = 7,
  kBase = 8,
};

int32_t systemUser(QVExecuteContext* context) {
  return context->server && qviswServices()->qvsrvSystemUserKey ? qviswServices()->qvsrvSystemUserKey(context->server)
                                                                 : kNone;
}

// The user that owns INFORMATION_SCHEMA makes the translations everyone
// may use.
int32_t grantee(QVExecuteContext* context) {
  // Normally the session's user. If that user is the one named INFORMATION_SCHEMA, the public
  // user's key is returned instead, or kNone when no server or service can supply it.
  const int32_t user = qviswSessionUserKey(context);
  QVTRow* owner = qvcatRowByName(context, qvcatTableId(context, QVBT_USERS), "INFORMATION_SCHEMA", 0);
  const int32_t ownerKey = qvcatIntColumn(owner, 0);
  if (owner) qvtReleaseRow(owner);
  // kNone is tested first, so that a missing user cannot match an owner key that is missing as
  // well.
  if (user == kNone || user != ownerKey) return user;
  const QVPrivilegeServices& services = qvpchkServices();
  return context->server && services.qvsrvPublicUserKey ? services.qvsrvPublicUserKey(context->server) : kNone;
}

}  // namespace

QVTRow* qvexecInsertTranslationRow(QVExecuteContext* context, IL2Atom* statement) {
  return qvexecNewNamedRow(context, QVBT_TRANSLATIONS, il2Slot(statement, 1));
}

// Fills the open row but does not end its update; that is left to the caller.
int qvexecSetTranslationSource(QVExecuteContext* context, IL2Atom* statement, QVTRow* row) {
  const int32_t sets = qvcatTableId(context, QVBT_CHARACTER_SETS);
  const int32_t source = qvexecObjectKeyForName(context, il2Slot(statement, IL2CreateTranslationSlotSourceSet), sets);
  const int32_t target = qvexecObjectKeyForName(context, il2Slot(statement, IL2CreateTranslationSlotTargetSet), sets);
  // Both sets are looked up before anything is written, so an unknown one leaves the row untouched
  // by this step.
  if (source == kNone || target == kNone) return 0;
  IL2Atom* from = il2Slot(statement, IL2CreateTranslationSlotSource);
  bool ok = qvexecSetIntColumn(row, kSourceSet, source) && qvexecSetIntColumn(row, kTargetSet, target);
  // The source node decides the kind: none means IDENTITY, an external node gives EXTERNAL with
  // its text, and another node is taken as the name of an existing translation, whose key is
  // stored as the base.
  const char* kind = "IDENTITY";
  if (il2Kind(from) == IL2KindExternalTranslation) {
    kind = "EXTERNAL";
    ok = ok && qvexecSetTextColumn(row, kExternalName, il2SlotStringText(from, IL2ExternalTranslationSlotText));
  } else if (from) {
    kind = "INHERITED";
    ok = ok && qvexecSetIntColumn(row, kBase, qvexecObjectKeyForName(context, from, qvcatTableId(context, QVBT_TRANSLATIONS)));
  }
  return ok && qvexecSetTextColumn(row, kKind, kind) ? 1 : 0;
}

int qvexecTranslationUsage(QVExecuteContext* context, IL2Atom*, QVTRow* row) {
  qvtrnmInstall(context, row);
  return qvexecInsertUsagePrivilege(context, systemUser(context), grantee(context), qvcatIntColumn(row, kCatalog),
                                    qvcatIntColumn(row, kSchema), qvcatIntColumn(row, 0), "TRANSLATION", "YES");
}

int qvexecCreateTranslation(QVExecuteContext* context, IL2Atom* statement) {
  QVTRow* row = qvexecInsertTranslationRow(context, statement);
  if (!row) return 0;
  // The chain stops at the first failure, so a translation whose row could not be completed is
  // never installed.
  const bool ok = qvexecSetTranslationSource(context, statement, row) && qvtEndRowUpdate(row) &&
                  qvexecTranslationUsage(context, statement, row);
  qvtReleaseRow(row);
  return ok ? 1 : 0;
}
