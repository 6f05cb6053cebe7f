/*
 * Turns parse trees of schema, group and row-privilege statements into IL2 nodes that carry
 * catalogue keys instead of names. Each check looks names up through the qvcat and qvisw helpers,
 * reports to the session's error list and mostly goes on, so one statement can yield several
 * reports. A null result means that a key the node needs is lacking or that the statement was
 * refused outright; a node may still come with errors. CREATE SCHEMA is the one check that works
 * in two passes and in a pushed context, whose record must be popped and partly undone before it
 * returns.
 */
#include "QVCheckSchemas.h"

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckCondition.h"
#include "QVCheckConstraints.h"
#include "QVCheckJoins.h"
#include "QVCheckLookups.h"
#include "QVCheckNames.h"
#include "QVCheckScope.h"
#include "QVCheckStatement.h"
#include "QVCheckUsers.h"
#include "QVCollations.h"
#include "QVContextNesting.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVParseCreate.h"
#include "QVParseDrop.h"
#include "QVParseRoutines.h"
#include "QVParseStatements.h"
#include "QVParseSupport.h"
#include "QVResolveTable.h"
#include "QVSessionErrors.h"
#include "QVTableConstraints.h"
#include "QVTRow.h"

namespace {

constexpr int32_t kNone = QVCAT_NONE;
constexpr uint32_t kSchemaOwnerColumn = 1;
constexpr int kSchemaIndex = 0;   // index 0 of the object tables starts with the schema key
constexpr int kMembersIndex = 0;  // GROUP_MEMBERS index 0: (group key, user key)

// Never returns null: a missing node or a node without text gives "", so the results can go
// straight into look-ups, comparisons and reports.
const char* textOf(const IL1Atom* node) {
  const char* text = node ? il1NodeText(node) : nullptr;
  return text ? text : "";
}

// The key of the group of that name; 393 with the name when unknown.
int32_t knownGroup(QVExecuteContext* context, const char* name) {
  // Shared by the group checks and the row UPDATE. The key is copied out before the row is
  // released, and callers must test for kNone, since the error is already reported by then.
  QVTRow* row = qvcatRowByName(context, qvcatTableId(context, QVBT_GROUPS), name, 0);
  if (!row) {
    qvsesSemanticError(context, QVERR_UNKNOWN_GROUP, name);
    return kNone;
  }
  const int32_t key = qvcatIntColumn(row, 0);
  qvtReleaseRow(row);
  return key;
}

// Counterpart of knownGroup for users: an unknown name is reported here, so callers only test for
// kNone and must not report again.
int32_t knownUser(QVExecuteContext* context, const char* name) {
  const int32_t key = qviswUserKeyByName(context, name);
  if (key == kNone) qvsesSemanticError(context, QVERR_UNKNOWN_USER, name);
  return key;
}

// Membership is nothing but the existence of a row for the pair, so the row is fetched and
// released without reading a column.
bool isMember(QVExecuteContext* context, int32_t group, int32_t user) {
  QVTRow* row = qvcatRowByTwoIntKeys(context, qvcatTableId(context, QVBT_GROUP_MEMBERS), group, user, kMembersIndex);
  if (row) qvtReleaseRow(row);
  return row != nullptr;
}

// Every statement of the row-privilege family starts here.
bool rowPrivilegesOn(QVExecuteContext* context) {
  if (qvsrvRowLevelPrivileges) return true;
  qvsesExceptionCondition(context, QVERR_NO_ROW_PRIVILEGES);
  return false;
}

// Only reports. Callers carry on, so a user who is not _SYSTEM and also misspells a group gets
// both errors.
void requireSystemUser(QVExecuteContext* context) {
  if (!qviswIsSystemUser(context)) qvsesSemanticError(context, QVERR_NOT_SYSTEM_USER, nullptr);
}

// Parse kinds of the schema elements that carry a name in slot 1 and are
// declared before any element is checked.
bool isDeclaredElement(int kind) {
  switch (kind) {
    case QVNODE_CREATE_DOMAIN: case QVNODE_CREATE_GLOBAL_TEMPORARY_TABLE: case QVNODE_CREATE_LOCAL_TEMPORARY_TABLE:
    case QVNODE_CREATE_TABLE: case QVNODE_CREATE_VIEW: case QVNODE_CREATE_COLLATION: case QVNODE_CREATE_TRANSLATION:
      return true;
    default: return false;
  }
}

// Takes in all declared kinds and adds those that are checked without having been declared first.
// An element of a kind outside both sets is passed over by CREATE SCHEMA.
bool isCheckedElement(int kind) {
  switch (kind) {
    case QVNODE_CREATE_ASSERTION: case QVNODE_CREATE_CHARACTER: case QVNODE_GRANT: case QVNODE_CREATE_FUNCTION:
    case QVNODE_CREATE_PROCEDURE: case QVNODE_CREATE_TRIGGER:
      return true;
    default: return isDeclaredElement(kind);
  }
}

// The base table slot 1 names, resolved into its descriptor; null after
// 116 (257 is reported and the table used all the same).
IL2Atom* baseTable(QVExecuteContext* context, IL1Atom* name, int32_t* key) {
  QVResolvedName resolved{};
  QVTRow* row = qviswBaseTableRow(context, name, &resolved, false);
  // The key is handed out even when no row was found, so a caller must judge success by the
  // returned table, not by the key.
  if (key) *key = resolved.objectKey;
  IL2Atom* table = row ? qviswResolveTable(context, &resolved) : nullptr;
  if (row) qvtReleaseRow(row);
  return table;
}

}  // namespace

IL2Atom* qviswCheckCreateSchema(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL1Atom* schemaName = il1Child(statement, 1);
  const char* name = textOf(il1Child(schemaName, 2));
  context->definedSchemaName = name;
  // The names an earlier CREATE SCHEMA of this context declared are not
  // this one's.
  qvaRelease(context->schemaElements);
  context->schemaElements = nullptr;
  IL1Atom* elements = il1Child(statement, 4);
  // The count is compared rather than tested for zero, because the context may already hold
  // errors. With 2 beforehand, one failed declaration makes 3 and ends the check here, before a
  // context is pushed that would need popping.
  const int32_t errorsBefore = context->errorCount;
  for (IL1Atom* cell = elements; cell; cell = il1ListNext(cell)) {
    IL1Atom* element = il1ListItem(cell);
    const int kind = il1Kind(element);
    if (isDeclaredElement(kind)) qviswDeclarePendingName(context, il1Child(element, 1), il2KindOfIl1Kind(kind));
  }
  if (context->errorCount != errorsBefore) {
    context->definedSchemaName = nullptr;
    return nullptr;
  }

  // From here on reports go through the nested context and nothing returns early, so the pop below
  // is always reached.
  QVExecuteContext* nested = qvecPushContext(context, compiledKind);
  const int32_t catalog = qviswCatalogKey(nested, il1Child(schemaName, 1));
  if (catalog != kNone) {
    // The name has to be unique within its catalog only; the same schema name in another catalog
    // is no clash. With an unknown catalog there is no key to search by, so the test is skipped.
    if (QVTRow* existing = qvcatRowByKeyAndName(nested, qvcatTableId(nested, QVBT_SCHEMATA), catalog, name)) {
      qvtReleaseRow(existing);
      qvsesSemanticError(nested, QVERR_SCHEMA_EXISTS, name);
    }
  }
  IL2Atom* characterSet = nullptr;
  // Must come before the elements are checked: the key set in the nested context is the one in
  // force while they are.
  if (IL1Atom* setName = il1Child(statement, 3)) {
    characterSet = qviswCheckCharacterSet(nested, setName);
    if (il2Kind(characterSet) == IL2KindCharacterSet)
      nested->characterSetKey = il2SlotInt(characterSet, IL2CharacterSetSlotKey);
  }
  // The session user owns the schema unless an authorization names another. An unknown name leaves
  // kNone as the owner along with error 236.
  int32_t owner = qviswSessionUserKey(nested);
  if (IL1Atom* authorization = il1Child(statement, 2)) {
    owner = qviswUserKeyByName(nested, textOf(authorization));
    if (owner == kNone) qvsesSemanticError(nested, QVERR_UNKNOWN_AUTHORIZATION, textOf(authorization));
  }
  IL2Atom* checked = il2MakeList(nested, il1ListLength(elements));
  int i = 0;
  // The index advances for skipped elements too, so entry i of the checked list belongs to element
  // i of the statement. If the second of three elements is of an unchecked kind, entries 0 and 2
  // are filled and 1 is left as it was made.
  for (IL1Atom* cell = elements; cell; cell = il1ListNext(cell), i++) {
    IL1Atom* element = il1ListItem(cell);
    if (!isCheckedElement(il1Kind(element))) continue;
    il2SetListItem(checked, i, qviswCheckElement(nested, element));
  }
  // The pop brings the nested record's values back into the parent. The schema's character set
  // would then stay in force for later statements, so the parent's key is read before the pop and
  // put back after it; the statement node and the schema name are likewise reset.
  const int32_t savedCharacterSet = context->characterSetKey;
  context = qvecPopContext(nested);
  context->characterSetKey = savedCharacterSet;
  context->currentStatementNode = statement;
  context->definedSchemaName = nullptr;
  return il2Make5(context, compiledKind, catalog, il2MakeStringFromText(context, name), owner, characterSet,
                  elements ? checked : nullptr);
}

IL2Atom* qviswCheckDropSchema(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL1Atom* schemaName = il1Child(statement, 1);
  const char* name = textOf(il1Child(schemaName, 2));
  const int32_t catalog = qviswCatalogKey(context, il1Child(schemaName, 1));
  if (catalog == kNone) return nullptr;
  QVTRow* row = qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_SCHEMATA), catalog, name);
  if (!row) {
    qvsesSemanticError(context, QVERR_UNKNOWN_SCHEMA, name);
    return nullptr;
  }
  // Key and owner are copied out so that the row can be released ahead of the several returns
  // below.
  const int32_t schema = qvcatIntColumn(row, 0);
  const int32_t owner = qvcatIntColumn(row, kSchemaOwnerColumn);
  qvtReleaseRow(row);
  // The session keeps no INFORMATION_SCHEMA key of its own; the bootstrap
  // makes that schema under its name in every catalog.
  if (qvcolmCompareNames(name, "INFORMATION_SCHEMA") == 0 || qvcolmCompareNames(name, "DEFINITION_SCHEMA") == 0 ||
      schema == context->definitionSchemaKey) {
    qvsesSemanticError(context, QVERR_RESERVED_NAME, name);
    return nullptr;
  }
  // Tested after the reserved names, so even the owner of such a schema gets the reserved-name
  // error.
  if (owner != qviswSessionUserKey(context)) {
    qvsesSemanticError(context, QVERR_NOT_SCHEMA_OWNER, nullptr);
    return nullptr;
  }
  // A 1 in slot 2 lets the schema go with its contents, so they are not looked at. Otherwise each
  // object table is probed for one row with this schema's key; a schema holding two tables and a
  // domain gets 282 once and 283 once.
  if (il1SlotValue(statement, 2) != 1) {
    static constexpr struct {
      int32_t table;
      int32_t error;
    } kContents[] = {
        {QVBT_TABLES, QVERR_SCHEMA_HOLDS_TABLES},
        {QVBT_DOMAINS, QVERR_SCHEMA_HOLDS_DOMAINS},
        {QVBT_ASSERTIONS, QVERR_SCHEMA_HOLDS_ASSERTIONS},
        {QVBT_CHARACTER_SETS, QVERR_SCHEMA_HOLDS_CHARACTER_SETS},
        {QVBT_COLLATIONS, QVERR_SCHEMA_HOLDS_COLLATIONS},
        {QVBT_TRANSLATIONS, QVERR_SCHEMA_HOLDS_TRANSLATIONS},
    };
    for (const auto& content : kContents) {
      QVTRow* held = qvcatRowByIntKey(context, qvcatTableId(context, content.table), schema, kSchemaIndex);
      if (!held) continue;
      qvtReleaseRow(held);
      qvsesSemanticError(context, content.error, name);
    }
  }
  return il2Make1(context, compiledKind, schema);
}

// The node carries the name, not a key, since the group has no row yet. An existing name is
// reported as 439 and the node is built all the same.
IL2Atom* qviswCheckCreateGroup(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  if (!rowPrivilegesOn(context)) return nullptr;
  requireSystemUser(context);
  const char* name = textOf(il1Child(statement, 1));
  if (QVTRow* existing = qvcatRowByName(context, qvcatTableId(context, QVBT_GROUPS), name, 0)) {
    qvtReleaseRow(existing);
    qvsesSemanticError(context, QVERR_GROUP_EXISTS, name);
  }
  return il2Make1(context, compiledKind, il2MakeStringFromText(context, name));
}

IL2Atom* qviswCheckDropGroup(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  if (!rowPrivilegesOn(context)) return nullptr;
  requireSystemUser(context);
  const char* name = textOf(il1Child(statement, 1));
  const int32_t group = knownGroup(context, name);
  if (group == kNone) return nullptr;
  // One row found under the group's key is enough to refuse; a 1 in slot 2 skips the probe.
  if (il1SlotValue(statement, 2) != 1) {
    if (QVTRow* member = qvcatRowByIntKey(context, qvcatTableId(context, QVBT_GROUP_MEMBERS), group, kMembersIndex)) {
      qvtReleaseRow(member);
      qvsesSemanticError(context, QVERR_GROUP_HAS_MEMBERS, name);
    }
  }
  return il2Make1(context, compiledKind, group);
}

IL2Atom* qviswCheckGroupMember(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  if (!rowPrivilegesOn(context)) return nullptr;
  requireSystemUser(context);
  const int32_t group = knownGroup(context, textOf(il1Child(statement, 1)));
  const char* userName = textOf(il1Child(statement, 2));
  const int32_t user = knownUser(context, userName);
  // Both names are looked up before this return, so a statement with an unknown group and an
  // unknown user reports both at once.
  if (group == kNone || user == kNone) return nullptr;
  const bool member = isMember(context, group, user);
  // One check serves both statements and compiledKind decides which state is wrong: adding a
  // present member gives 396, dropping an absent one 397.
  if (compiledKind == IL2KindAddGroupMember && member) qvsesSemanticError(context, QVERR_ALREADY_MEMBER, userName);
  if (compiledKind == IL2KindDropGroupMember && !member) qvsesSemanticError(context, QVERR_NOT_MEMBER, userName);
  return il2Make2(context, compiledKind, group, user);
}

IL2Atom* qviswCheckSetDefaultGroup(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  if (!rowPrivilegesOn(context)) return nullptr;
  const int32_t group = knownGroup(context, textOf(il1Child(statement, 1)));
  const int32_t user = knownUser(context, textOf(il1Child(statement, 2)));
  if (group == kNone || user == kNone) return nullptr;
  // _SYSTEM may set anyone's default group, other users only their own, which is why this check
  // has no call of requireSystemUser.
  if (!qviswIsSystemUser(context) && user != qviswSessionUserKey(context))
    qvsesSemanticError(context, QVERR_ALTER_OTHER_USER, "DEFAULT GROUP");
  return il2Make2(context, compiledKind, group, user);
}

IL2Atom* qviswCheckSetDefaultPrivileges(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  if (!rowPrivilegesOn(context)) return nullptr;
  QVResolvedName resolved{};
  if (QVTRow* row = qviswBaseTableRow(context, il1Child(statement, 1), &resolved, false)) qvtReleaseRow(row);
  // Without a user name the defaults are the session user's own. An unknown name gives kNone,
  // which the next test leaves out so that it is not reported a second time as another user.
  int32_t user = qviswSessionUserKey(context);
  if (IL1Atom* userName = il1Child(statement, 2)) user = knownUser(context, textOf(userName));
  if (user != kNone && !qviswIsSystemUser(context) && user != qviswSessionUserKey(context))
    qvsesSemanticError(context, QVERR_ALTER_OTHER_USER, "DEFAULT PRIVILEGES");
  return il2Make3(context, compiledKind, resolved.objectKey, user, il1SlotValue(statement, 3));
}

IL2Atom* qviswCheckUpdateRowOwner(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  if (!rowPrivilegesOn(context)) return nullptr;
  IL2Atom* table = baseTable(context, il1Child(statement, 1), nullptr);
  if (!table) return nullptr;
  IL2Atom* where = nullptr;
  if (IL1Atom* condition = il1Child(statement, 2)) {
    // The scope holds the updated table alone, so the condition's column names are looked up in
    // that table. The nested context lives only to the end of this block; the look-ups of the
    // switch below run in the caller's context again.
    IL2Atom* scope = il2MakeList(context, 1);
    il2SetListItem(scope, 0, table);
    QVCheckScope nested(context, IL2KindUpdate, scope, nullptr);
    where = qviswConjuncts(nested.context, qviswCheckSearchCondition(nested.context, condition));
  }
  int32_t value = 0;
  // Slot 3 depends on the form: a group or user name, which becomes a key, or for the privileges
  // form a plain number taken as it stands. An unknown name leaves kNone in the node, with the
  // error reported.
  switch (compiledKind) {
    case IL2KindUpdateRowGroup: value = knownGroup(context, textOf(il1Child(statement, 3))); break;
    case IL2KindUpdateRowUser: value = knownUser(context, textOf(il1Child(statement, 3))); break;
    default: value = il1SlotValue(statement, 3); break;
  }
  return il2Make4(context, compiledKind, table, where, value, qviswTableConstraints(context, table));
}
