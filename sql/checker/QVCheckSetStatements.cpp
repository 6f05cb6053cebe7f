/*
 * Builds the compiled node of a SET statement from its parse node: operands are checked as
 * expressions or resolved as names, and the parser's flags and numbers are copied across. The
 * checks share small helpers for the operand's type and the system user, which report an error and
 * return, so control goes on to the node. The order of the helper calls therefore fixes the order
 * of the reports. Table settings go through one resolver that also applies the ownership rules.
 * The services pointer is shared by all contexts.
 */
#include "QVCheckSetStatements.h"

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckCondition.h"
#include "QVCheckConstraints.h"
#include "QVCheckExpression.h"
#include "QVCheckIndexStatements.h"
#include "QVCheckLookups.h"
#include "QVCheckStatement.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVParseNames.h"
#include "QVParseSupport.h"
#include "QVPrivilegeCache.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"

namespace {

constexpr uint32_t kTableClassColumn = 4;
constexpr char kBaseTableClass = 'B';

// An all-null table stands in when no services are installed, so gServices is never null and only
// its members need testing.
const QVSettingCheckServices kNoServices{};
const QVSettingCheckServices* gServices = &kNoServices;

// Without a server, or without the callback, the answer is false, and the stricter system user
// rule applies.
bool bootstrapping(QVExecuteContext* context) {
  return context->server && gServices->qvsrvIsBootstrapping && gServices->qvsrvIsBootstrapping(context->server);
}

void requireSystemUser(QVExecuteContext* context) {
  if (!qviswIsSystemUser(context)) qvsesSemanticError(context, QVERR_NOT_SYSTEM_USER, nullptr);
}

// Slot 1 checked; a type the test refuses is reported with error (and
// text), the node kept either way.
IL2Atom* typedValue(QVExecuteContext* context, IL1Atom* statement, int (*test)(int code), int32_t error,
                    const char* text) {
  // The expression is checked first because its type is read from the checked node.
  IL2Atom* value = qviswCheckValueExpression(context, il1Child(statement, 1));
  if (!test(il2TypeCode(qviswExpressionType(context, value)))) qvsesSemanticError(context, error, text);
  return value;
}

IL2Atom* characterValue(QVExecuteContext* context, IL1Atom* statement) {
  return typedValue(context, statement, qvtypeIsCharacter, QVERR_SETTING_NOT_CHARACTER, nullptr);
}

IL2Atom* numericValue(QVExecuteContext* context, IL1Atom* statement) {
  return typedValue(context, statement, qvtypeIsNumeric, QVERR_VALUE_NOT_NUMERIC, nullptr);
}

}  // namespace

// Only the pointer is kept, so the caller's table must stay alive until another one, or null, is
// installed.
void qviswSetSettingCheckServices(const QVSettingCheckServices* services) {
  gServices = services ? services : &kNoServices;
}

IL2Atom* qviswCheckSetCatalog(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  return il2Make1(context, compiledKind, characterValue(context, statement));
}

IL2Atom* qviswCheckSetNames(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  return il2Make1(context, compiledKind, characterValue(context, statement));
}

// The operand is either a schema name, resolved to a key now, or a character value left for
// execution. One slot of the node is empty in each case: the value form carries QVCAT_NONE as its
// key, the name form a null value.
IL2Atom* qviswCheckSetSchema(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL1Atom* name = il1Child(statement, 1);
  if (il1Kind(name) != QVNODE_SCHEMA_NAME)
    return il2Make2(context, compiledKind, characterValue(context, statement), QVCAT_NONE);
  const int32_t catalog = qviswCatalogKey(context, il1Child(name, 1));
  // The schema is looked up within the catalog just found, so the catalog key has to come first.
  const int32_t schema = qviswSchemaKey(context, catalog, il1Child(name, 2));
  // An unknown catalog was reported by its look-up.
  if (schema == QVCAT_NONE && catalog != QVCAT_NONE) {
    // A name node may have no text; the report then carries an empty string.
    const char* text = il1NodeText(il1Child(name, 2));
    qvsesSemanticError(context, QVERR_UNKNOWN_SCHEMA, text ? text : "");
  }
  return il2Make2(context, compiledKind, nullptr, schema);
}

IL2Atom* qviswCheckSetTransaction(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL1Atom* size = il1Child(statement, 4);
  // The size is optional and only checked as an expression; its type is not tested here.
  IL2Atom* checked = size ? qviswCheckValueExpression(context, size) : nullptr;
  return il2Make4(context, compiledKind, il1SlotValue(statement, 1), il1SlotValue(statement, 2),
                  il1SlotValue(statement, 3), checked);
}

IL2Atom* qviswCheckSetFlag(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  return il2Make1(context, compiledKind, il1SlotValue(statement, 1));
}

IL2Atom* qviswCheckSetWriteSQL(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  return il2Make2(context, compiledKind, il1SlotValue(statement, 1), il1SlotValue(statement, 2));
}

// GLOBAL changes every session's setting, which only _SYSTEM may.
IL2Atom* qviswCheckSetSQLInUsage(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  // Only the parser's value 1 means GLOBAL; any other value needs no system user and is stored as
  // 0.
  const bool global = il1SlotValue(statement, 2) == 1;
  if (global) requireSystemUser(context);
  return il2Make2(context, compiledKind, il1SlotValue(statement, 1), global ? 1 : 0);
}

IL2Atom* qviswCheckSetMaxFetchSize(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  return il2Make1(context, compiledKind, numericValue(context, statement));
}

IL2Atom* qviswCheckSetSystemNumber(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  // The value is checked ahead of the user, so a non-numeric operand given by an ordinary user
  // yields the type report first and the user report second.
  IL2Atom* value = numericValue(context, statement);
  requireSystemUser(context);
  return il2Make1(context, compiledKind, value);
}

IL2Atom* qviswCheckSetCopySQLLogToConsole(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  // Here the user test comes first, so its report precedes those of the condition.
  requireSystemUser(context);
  return il2Make1(context, compiledKind, qviswCheckSearchCondition(context, il1Child(statement, 1)));
}

IL2Atom* qviswCheckSetPasswd(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  // No type test follows: a password expression of any type gets its node.
  IL2Atom* password = qviswCheckValueExpression(context, il1Child(statement, 1));
  requireSystemUser(context);
  return il2Make1(context, compiledKind, password);
}

IL2Atom* qviswCheckSetDatabaseId(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  // The same test as characterValue, but reported under another error that names the expected
  // type.
  IL2Atom* value = typedValue(context, statement, qvtypeIsCharacter, QVERR_VALUE_NOT_TYPE, "CHARACTER");
  requireSystemUser(context);
  return il2Make1(context, compiledKind, value);
}

// Resolves the name, then applies one of two rules according to the schema. Catalogue tables
// depend on the user or on bootstrapping and skip the class and owner tests; other tables must be
// base tables in a schema the user owns.
IL2Atom* qviswCheckSettingTable(QVExecuteContext* context, IL1Atom* name) {
  QVResolvedName resolved{};
  if (!qviswResolveTableName(context, name, &resolved)) {
    // A row can be held even though the look-up failed, so this exit releases it too.
    if (resolved.row) qvtReleaseRow(resolved.row);
    return nullptr;
  }
  if (resolved.schemaKey == context->definitionSchemaKey) {
    // The catalogue's own tables: their caches are the server's business.
    if (!bootstrapping(context)) requireSystemUser(context);
  } else {
    // A missing row is treated as a non-base table. The owner test below runs regardless, so one
    // statement can collect both reports.
    if (!resolved.row || qviswRowLetter(resolved.row, kTableClassColumn) != kBaseTableClass)
      qvsesSemanticError(context, QVERR_INDEX_ON_NON_BASE, resolved.name ? resolved.name : "");
    qviswCheckSchemaOwner(context, resolved.schemaKey);
  }
  if (resolved.row) qvtReleaseRow(resolved.row);
  // Reached after reports as well; only an unresolved name gives null.
  return il2Make4(context, IL2KindObjectName, resolved.catalogKey, resolved.schemaKey, resolved.objectKey,
                  il2MakeStringFromText(context, resolved.name ? resolved.name : ""));
}

IL2Atom* qviswCheckTableSetting(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  // A null table does not end the check: the setting's node is built with that slot empty.
  IL2Atom* table = qviswCheckSettingTable(context, il1Child(statement, 1));
  // The two cache settings carry three parser values after the table, the remaining kinds one.
  if (compiledKind == IL2KindSetTableCache || compiledKind == IL2KindSetDopeCache)
    return il2Make4(context, compiledKind, table, il1SlotValue(statement, 2), il1SlotValue(statement, 3),
                    il1SlotValue(statement, 4));
  return il2Make2(context, compiledKind, table, il1SlotValue(statement, 2));
}

IL2Atom* qviswCheckTestAndSetLocking(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName resolved{};
  // This stays in the node when the name does not resolve, and the privilege test is then skipped.
  int32_t table = QVCAT_NONE;
  if (qviswResolveTableName(context, il1Child(statement, 1), &resolved)) {
    table = resolved.objectKey;
    qvpchkCheckTablePrivilege(context, table, QVPCHK_SELECT);
  }
  // Outside the branch, so that a row is released whether or not the name resolved.
  if (resolved.row) qvtReleaseRow(resolved.row);
  IL2Atom* value = nullptr;
  // The value may be omitted, leaving its slot null; one that is given must be numeric.
  if (IL1Atom* given = il1Child(statement, 2)) {
    value = qviswCheckValueExpression(context, given);
    if (!qvtypeIsNumeric(il2TypeCode(qviswExpressionType(context, value))))
      qvsesSemanticError(context, QVERR_VALUE_NOT_NUMERIC, nullptr);
  }
  return il2Make2(context, compiledKind, table, value);
}
