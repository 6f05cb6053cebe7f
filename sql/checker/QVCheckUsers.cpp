/*
 * Checks the statements on users and privileges: GRANT, REVOKE, creating, dropping and altering
 * users, and changing the session's user. Names are turned into catalogue keys through small
 * shared look-ups that report an unknown name and return kNone, and the checks then go on, so one
 * statement can give several reports. Most functions still build their node after a report; a null
 * node is kept for cases where there is nothing to act on. GRANT and REVOKE share the same
 * handling of grantees, privileges and objects and differ in the slots they read and the nodes
 * they make.
 */
#include "QVCheckUsers.h"

#include <cstdio>

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckExpression.h"
#include "QVCheckFunctions.h"
#include "QVCheckRoutines.h"
#include "QVCheckLookups.h"
#include "QVCheckNames.h"
#include "QVCheckStatement.h"
#include "QVCollations.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVParseExpressions.h"
#include "QVParseGrant.h"
#include "QVParseStatements.h"
#include "QVParseLiterals.h"
#include "QVParseNames.h"
#include "QVParseSupport.h"
#include "QVPrivilegeCache.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

namespace {

constexpr int32_t kNone = QVCAT_NONE;
constexpr uint32_t kSchemaOwnerIndex = 1;  // SCHEMATA index 1: the owner

int32_t usersId(QVExecuteContext* context) { return qvcatTableId(context, QVBT_USERS); }
int32_t schemataId(QVExecuteContext* context) { return qvcatTableId(context, QVBT_SCHEMATA); }

int32_t publicKey(QVExecuteContext* context) {
  const QVPrivilegeServices& services = qvpchkServices();
  // Both the server and the service have to be present; otherwise the key is kNone, the same value
  // an unknown user gets.
  return context->server && services.qvsrvPublicUserKey ? services.qvsrvPublicUserKey(context->server) : kNone;
}

// Names are equal when qvcolmCompareNames gives 0. A null text equals no name, so callers need not
// test for it first.
bool isName(const char* text, const char* name) { return text && qvcolmCompareNames(text, name) == 0; }

// The text of a user given as a CharacterLiteral or an identifier.
const char* userText(const IL1Atom* node) { return node ? il1NodeText(node) : nullptr; }

// The key of the named user; 317 with the name when unknown.
int32_t knownUser(QVExecuteContext* context, const char* name) {
  const int32_t key = qviswUserKeyByName(context, name);
  if (key == kNone) qvsesSemanticError(context, QVERR_UNKNOWN_USER, name ? name : "");
  return key;
}

// A user other than _SYSTEM may alter only himself.
void requireSelfOrSystem(QVExecuteContext* context, int32_t user, const char* what) {
  // An unknown user passes, because knownUser has reported it and a second report would only
  // repeat the trouble. The last argument names the clause for the message, such as "PASSWORD".
  if (user == kNone || qviswIsSystemUser(context) || user == qviswSessionUserKey(context)) return;
  qvsesSemanticError(context, QVERR_ALTER_OTHER_USER, what);
}

// The schema a SchemaName node names, in the catalog it names; 110 when
// either is unknown (63 comes from the catalog look-up).
int32_t schemaOfName(QVExecuteContext* context, const IL1Atom* name) {
  // An unknown catalog does not end the look-up: the schema is still searched for under the key
  // returned, so both reports can appear for one name.
  const int32_t catalog = qviswCatalogKey(context, il1Child(name, 1));
  const int32_t schema = qviswSchemaKey(context, catalog, il1Child(name, 2));
  if (schema == kNone) {
    const char* text = il1SlotString(name, 2);
    qvsesSemanticError(context, QVERR_UNKNOWN_SCHEMA, text ? text : "");
  }
  return schema;
}

// The object node of GRANT and REVOKE by the object kind.
IL2Atom* checkObject(QVExecuteContext* context, int32_t objectKind, IL1Atom* name) {
  switch (objectKind) {
    case QVOBJECT_DOMAIN: return qviswCheckDomainName(context, name);
    case QVOBJECT_COLLATION: return qviswCheckCollateClause(context, name, nullptr);
    case QVOBJECT_TRANSLATION: return qviswCheckTranslationName(context, name);
    case QVOBJECT_TABLE: return qviswCheckGrantTableName(context, name);
    case QVOBJECT_ROUTINE:
      // Functions and procedures share one object kind, so the kind of the name node decides which
      // of the two is searched for.
      return qviswFindRoutine(context, name,
                              il1Kind(name) == QVNODE_PROCEDURE_REFERENCE ? QVRoutineProcedure : QVRoutineFunction);
    // Any object kind without a case of its own is checked as a character set.
    default: return qviswCheckCharacterSet(context, name);
  }
}

}  // namespace

// Gives kNone for a null name as well as for an unknown one and reports nothing itself. CREATE
// USER relies on that silence, since there an unknown name is the good case; other callers go
// through knownUser to get the report.
int32_t qviswUserKeyByName(QVExecuteContext* context, const char* name) {
  if (!name) return kNone;
  QVTRow* row = qvcatRowByName(context, usersId(context), name, 0);
  if (!row) return kNone;
  const int32_t key = qvcatIntColumn(row, 0);
  qvtReleaseRow(row);
  return key;
}

bool qviswIsBootstrapping(QVExecuteContext* context) {
  // Without a server or without the service the answer is false, so the special rights of the
  // bootstrap have to be stated by the server and are not assumed.
  const QVCheckServices* services = qviswServices();
  return context->server && services->qvsrvIsBootstrapping && services->qvsrvIsBootstrapping(context->server);
}

IL2Atom* qviswCheckPrivilegeList(QVExecuteContext* context, IL1Atom* list) {
  const uint32_t count = il1ListLength(list);
  // No list gives a null result and not an empty list node, so the compiled statement shows that
  // no privileges were written out.
  if (!list || count == 0) return nullptr;
  IL2Atom* privileges = il2MakeList(context, count);
  int i = 0;
  for (IL1Atom* cell = list; cell; cell = il1ListNext(cell), i++) {
    IL1Atom* privilege = il1ListItem(cell);
    IL1Atom* names = il1Child(privilege, 2);
    // Stays null when the privilege has no column list, which keeps a privilege on the whole table
    // distinct from one on named columns. For example, SELECT gives null, while UPDATE (a, b)
    // gives a list of two names.
    IL2Atom* columns = nullptr;
    if (const uint32_t n = il1ListLength(names); names && n > 0) {
      columns = il2MakeList(context, n);
      int c = 0;
      for (IL1Atom* name = names; name; name = il1ListNext(name), c++) {
        const char* text = il1NodeText(il1ListItem(name));
        il2SetListItem(columns, c, il2MakeStringFromText(context, text ? text : ""));
      }
    }
    il2SetListItem(privileges, i, il2Make2(context, IL2KindPrivilege, il1SlotValue(privilege, 1), columns));
  }
  return privileges;
}

// The result has one entry for each grantee in the order written, holding user keys and not names.
// An unknown user is reported and still fills its place with kNone, so the list never has a gap.
IL2Atom* qviswCheckGranteeList(QVExecuteContext* context, IL1Atom* list) {
  IL2Atom* grantees = il2MakeList(context, il1ListLength(list));
  int i = 0;
  for (IL1Atom* cell = list; cell; cell = il1ListNext(cell), i++) {
    const char* name = userText(il1ListItem(cell));
    // A grantee without a text stands for PUBLIC and takes the server's key for it. It must be
    // handled before the name look-up, which would report a missing name as an unknown user.
    if (!name) {
      il2SetListItem(grantees, i, publicKey(context));
      continue;
    }
    const int32_t key = knownUser(context, name);
    // Privileges may be granted to or revoked from _SYSTEM only while the server bootstraps. The
    // key test keeps a missing _SYSTEM user from being reported twice.
    if (key != kNone && isName(name, "_SYSTEM") && !qviswIsBootstrapping(context))
      qvsesSemanticError(context, QVERR_GRANT_TO_SYSTEM, nullptr);
    il2SetListItem(grantees, i, key);
  }
  return grantees;
}

IL2Atom* qviswCheckGrant(QVExecuteContext* context, IL1Atom* statement, int) {
  // The grantees and the object are checked before the kind is looked at, so their errors are
  // reported for every kind of object.
  IL2Atom* grantees = qviswCheckGranteeList(context, il1Child(statement, 4));
  const int32_t objectKind = il1SlotValue(statement, 2);
  IL2Atom* object = checkObject(context, objectKind, il1Child(statement, 3));
  const int32_t grantOption = il1SlotValue(statement, 5);
  switch (objectKind) {
    case QVOBJECT_TABLE:
      // Only the table form carries a privilege list, so slot 1 is checked here alone; for the
      // other kinds it is not looked at.
      return il2Make4(context, IL2KindGrantOnTable, qviswCheckPrivilegeList(context, il1Child(statement, 1)), object,
                      grantees, grantOption);
    case QVOBJECT_ROUTINE:
      // A routine that was not found leaves nothing to grant on, so no node is made. The other
      // kinds build their node even with an empty object.
      return object ? il2Make3(context, IL2KindGrantOnRoutine, object, grantees, grantOption) : nullptr;
    default: return il2Make4(context, IL2KindGrant, objectKind, object, grantees, grantOption);
  }
}

// Reads its parts one slot later than GRANT, because slot 1 holds the grant option flag and slot 6
// the cascade flag. Here the privilege list is checked for every object kind, although only the
// table form keeps it.
IL2Atom* qviswCheckRevoke(QVExecuteContext* context, IL1Atom* statement, int) {
  IL2Atom* privileges = qviswCheckPrivilegeList(context, il1Child(statement, 2));
  IL2Atom* grantees = qviswCheckGranteeList(context, il1Child(statement, 5));
  const int32_t objectKind = il1SlotValue(statement, 3);
  IL2Atom* object = checkObject(context, objectKind, il1Child(statement, 4));
  const int32_t grantOptionFor = il1SlotValue(statement, 1);
  const int32_t cascade = il1SlotValue(statement, 6);
  switch (objectKind) {
    case QVOBJECT_TABLE:
      return il2Make5(context, IL2KindRevokeOnTable, grantOptionFor, privileges, object, grantees, cascade);
    case QVOBJECT_ROUTINE:
      return object ? il2Make4(context, IL2KindRevokeOnRoutine, grantOptionFor, object, grantees, cascade) : nullptr;
    default: return il2Make5(context, IL2KindRevoke, grantOptionFor, objectKind, object, grantees, cascade);
  }
}

IL2Atom* qviswCheckCreateUser(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  // Users are _SYSTEM's to make; the node is built all the same.
  if (!qviswIsSystemUser(context) && !qviswIsBootstrapping(context))
    qvsesSemanticError(context, QVERR_NOT_SYSTEM_USER, nullptr);
  IL1Atom* user = il1Child(statement, 1);
  IL2Atom* name = nullptr;
  // An identifier, or no node at all, is settled now: the name must not be empty and must not be
  // taken. Any other node is an expression whose value is unknown until execution, so neither test
  // can be made here.
  if (il1Kind(user) == QVNODE_IDENTIFIER || !user) {
    const char* text = userText(user);
    if (!text || !*text) {
      qvsesSemanticError(context, QVERR_EMPTY_USER_NAME, nullptr);
    } else if (qviswUserKeyByName(context, text) != kNone) {
      qvsesSemanticError(context, QVERR_USER_EXISTS, text);
    }
    name = il2MakeStringFromText(context, text ? text : "");
  } else {
    // The name is computed at execution, upper-cased as an identifier is.
    name = qviswCheckUpper(context, il1Make2(context, QVNODE_UPPER, QVTypeCharacter, user));
  }
  // Without a default schema clause the slot holds kNone. An unknown schema gives the same value,
  // but only after a report.
  int32_t schema = kNone;
  if (IL1Atom* defaultSchema = il1Child(statement, 2)) schema = schemaOfName(context, defaultSchema);
  return il2Make2(context, compiledKind, name, schema);
}

IL2Atom* qviswCheckDropUser(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  const char* name = userText(il1Child(statement, 1));
  if (!name) name = "";
  // The reserved names are refused before the look-up, so they get this report whether or not such
  // a user exists. The comparison goes through isName, as for other names.
  for (const char* reserved : {"INFORMATION_SCHEMA", "_PUBLIC", "_SYSTEM"}) {
    if (isName(name, reserved)) {
      qvsesSemanticError(context, QVERR_RESERVED_NAME, name);
      return nullptr;
    }
  }
  const int32_t user = knownUser(context, name);
  if (user == kNone) return nullptr;
  // With 0 in slot 2 a user who still owns schemas is refused; any other value skips the test. One
  // row found through the owner index is enough, so it is released at once without being read.
  if (il1SlotValue(statement, 2) == 0) {
    if (QVTRow* owned = qvcatRowByIntKey(context, schemataId(context), user, kSchemaOwnerIndex)) {
      qvtReleaseRow(owned);
      qvsesSemanticError(context, QVERR_USER_OWNS_SCHEMAS, name);
    }
  }
  // _SYSTEM itself was refused above by its reserved name.
  if (user != qviswSessionUserKey(context) && !qviswIsSystemUser(context))
    qvsesSemanticError(context, QVERR_DROP_OTHER_USER, name);
  // The node is built even after the two reports above, since the user's key is known. Only a
  // reserved or unknown name gives null.
  return il2Make1(context, compiledKind, user);
}

IL2Atom* qviswCheckAlterUserDefaultSchema(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL1Atom* schemaNode = il1Child(statement, 1);
  int32_t schema = kNone;
  // A literal holds just a schema name and is looked up in the context's current catalog. A schema
  // name node can bring its own catalog and goes through schemaOfName instead.
  if (il1Kind(schemaNode) == QVNODE_CHARACTER_LITERAL) {
    const char* text = il1NodeText(schemaNode);
    if (QVTRow* row = text ? qvcatRowByKeyAndName(context, schemataId(context), context->catalogKey, text) : nullptr) {
      schema = qvcatIntColumn(row, 0);
      qvtReleaseRow(row);
    }
    if (schema == kNone) qvsesSemanticError(context, QVERR_UNKNOWN_SCHEMA, text ? text : "");
  } else if (il1Kind(schemaNode) == QVNODE_SCHEMA_NAME) {
    schema = schemaOfName(context, schemaNode);
  } else {
    // A text given as an expression ('s' || 't') names no schema.
    qvsesSemanticError(context, QVERR_UNKNOWN_SCHEMA, "");
  }
  // The user is checked even when the schema was not found, so a statement with both wrong reports
  // both.
  const int32_t user = knownUser(context, userText(il1Child(statement, 2)));
  requireSelfOrSystem(context, user, "DEFAULT SCHEMA");
  return il2Make2(context, compiledKind, schema, user);
}

IL2Atom* qviswCheckAlterUserPassword(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  const int32_t user = knownUser(context, userText(il1Child(statement, 1)));
  // Follows the look-up because it compares keys: the session's user may change his own password,
  // and _SYSTEM may change that of any user.
  requireSelfOrSystem(context, user, "PASSWORD");
  const char* password = il1NodeText(il1Child(statement, 2));
  return il2Make2(context, compiledKind, user, il2MakeStringFromText(context, password ? password : ""));
}

IL2Atom* qviswCheckSetSessionAuthorization(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL1Atom* passwordNode = il1Child(statement, 2);
  // The password is optional and is a full value expression, unlike the one in ALTER USER, which
  // is read as the text of its node. Without one the slot stays null.
  IL2Atom* password = passwordNode ? qviswCheckValueExpression(context, passwordNode) : nullptr;
  const char* name = userText(il1Child(statement, 1));
  // Called only for its report on an unknown user. The key is dropped because the node carries the
  // name.
  knownUser(context, name);
  if (password) {
    const int code = il2ExprTypeCode(password);
    // Only the two character types are accepted. A number, for instance, is reported here and not
    // converted to text.
    if (code != QVTypeCharacter && code != QVTypeVarchar) qvsesSemanticError(context, QVERR_PASSWORD_NOT_TEXT, nullptr);
  }
  return il2Make2(context, compiledKind, il2MakeStringFromText(context, name ? name : ""), password);
}
