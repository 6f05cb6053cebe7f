/*
 * Creates, alters and drops users in the catalogue, switches the session to another user, and
 * removes the privilege rows that hang on a user. Dropping a user runs from the owned schemas to
 * the USERS row and then to the four privilege tables, where grants the user passed on are
 * followed as well. Password storage and the switch of user go through services installed with
 * qvexecSetUserServices; without them those statements fail with an exception. The other
 * statements work on catalogue rows in the context's transaction.
 */
#include "QVUsers.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSPasswordDigest.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckStatement.h"
#include "QVCommitRollback.h"
#include "QVDataTypeDescriptors.h"
#include "QVDefinitionRows.h"
#include "QVDropStatements.h"
#include "QVEvaluate.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecValues.h"
#include "QVGrants.h"
#include "QVParseAlter.h"
#include "QVPasswordDigest.h"
#include "QVPrivilegeCache.h"
#include "QVRowLevelPrivileges.h"
#include "QVSchemas.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTTransaction.h"

namespace {

constexpr int32_t kNone = QVCAT_NONE;
// The numbers are column positions and mean something only together with their table: 1 is the
// name in USERS, the owner in SCHEMATA and the grantor in a privilege table.
enum : uint32_t {
  kUserName = 1,  // USERS
  kUserPassword = 2,
  kUserDefaultSchema = 3,
  kSchemaOwner = 1,  // SCHEMATA
  kGrantor = 1,      // the four privilege tables
  kGrantee = 2,
};
constexpr int32_t kEmptyUserName = 17;  // semantic, as the checker reports it
constexpr int32_t kUserExists = 295;     // semantic, the name

const QVUserServices kNoServices{};
// This pointer is not null even before services are installed or after a null is passed, so
// callers test only the single function they need.
const QVUserServices* gServices = &kNoServices;

int32_t systemUserKey(QVExecuteContext* context) {
  const QVCheckServices* services = qviswServices();
  // Without a server or the service the result is kNone, which stands for no user.
  return context->server && services->qvsrvSystemUserKey ? services->qvsrvSystemUserKey(context->server) : kNone;
}

// The text of a character value, or false for NULL.
bool textOf(QVExecuteContext* context, IL2Atom* expression, std::string* text) {
  QVExpr value;
  qvexecEvaluateExpression(context, expression, &value);
  qvexecLoadValue(&value);
  // False means NULL or no character data. A value of blanks alone gives true with an empty text,
  // so a caller that needs a name must also test for empty.
  if (value.isNull || !value.chars) return false;
  text->assign(value.chars, value.length);
  // A CHARACTER value comes padded; the name is what precedes the padding.
  while (!text->empty() && (text->back() == ' ' || text->back() == '\0')) text->pop_back();
  return true;
}

// Wipes a secret held in a string before it goes.
void wipe(std::string* secret) {
  // Writing through a volatile pointer keeps the compiler from dropping the stores as useless
  // ahead of the clear.
  volatile char* bytes = secret->data();
  for (size_t i = 0; i < secret->size(); i++) bytes[i] = 0;
  secret->clear();
}

}  // namespace

void qvexecSetUserServices(const QVUserServices* services) { gServices = services ? services : &kNoServices; }

int qvexecCreateUser(QVExecuteContext* context, IL2Atom* statement) {
  if (!qvcatOpenTableForUpdate(context, qvcatTableId(context, QVBT_USERS))) return 0;
  IL2Atom* nameNode = il2Slot(statement, IL2CreateUserSlotName);
  std::string name;
  // A literal name is only measured here. A name from an expression has its value only now, so it
  // is also tested for being empty and for belonging to an existing user.
  if (il2Kind(nameNode) == IL2KindString) {
    name = il2StringText(nameNode) ? il2StringText(nameNode) : "";
    // The name column would cut a longer one, and two users could meet.
    if (name.size() > QVEXEC_MAX_USER_NAME) qvsesSemanticError(context, kEmptyUserName, nullptr);
  } else {
    if (!textOf(context, nameNode, &name) || name.empty() || name.size() > QVEXEC_MAX_USER_NAME) {
      qvsesSemanticError(context, kEmptyUserName, nullptr);
    } else if (QVTRow* existing = qvcatRowByName(context, qvcatTableId(context, QVBT_USERS), name.c_str(), 0)) {
      qvtReleaseRow(existing);
      qvsesSemanticError(context, kUserExists, name.c_str());
    }
  }
  // The tests above only record their errors; this is where they stop the statement, along with
  // any error raised while the name was evaluated. No row has been made yet.
  if (context->errorCount || context->exceptionCount) return 0;
  QVTRow* row = qvexecNewCatalogueRow(context, QVBT_USERS);
  if (!row) return 0;
  const int32_t schema = il2SlotInt(statement, IL2CreateUserSlotDefaultSchema);
  bool ok = qvexecSetTextColumn(row, kUserName, name.c_str());
  // The default schema column is set only when the statement names a schema.
  if (ok && schema != kNone) ok = qvexecSetIntColumn(row, kUserDefaultSchema, schema);
  // The new row's update is ended even after a failed column, and the earlier failure still
  // decides the result.
  ok = qvtEndRowUpdate(row) && ok;
  if (!ok) qvexecTransactionFailure(context);
  // A user's key is the row id, known only once the row exists, so its limit is tested last. A key
  // that does not fit returns 0 with the row already written in the transaction.
  ok = ok && qvrprvKeyFits(context, int32_t(qvtRowId(row)), QVROW_MAX_OWNER_KEY, "user");
  qvtReleaseRow(row);
  return ok ? 1 : 0;
}

int qvexecDropUser(QVExecuteContext* context, IL2Atom* statement) {
  const int32_t user = il2SlotInt(statement, IL2StatementSlotKey);
  // Pairs of every table may name the user as grantee or as grantor.
  qvpchkFlushCache();
  // The schema keys are collected and the row set released before a schema is dropped, because
  // dropping deletes rows of the very table the set walks.
  std::vector<int32_t> schemas;
  QVTRowSet* owned = qvcatRowsByColumnValue(context, qvcatTableId(context, QVBT_SCHEMATA), kSchemaOwner, user);
  for (bool more = owned && qvtrsFirst(owned); more; more = qvtrsNext(owned))
    if (!qvtRowIsDeleted(qvtrsCurrent(owned))) schemas.push_back(qvcatIntColumn(qvtrsCurrent(owned), 0));
  if (owned) qvtrsRelease(owned);
  for (int32_t schema : schemas)
    if (!qvexecDropSchemaByKey(context, schema)) return 0;
  // Column 0 of USERS is the key. The row goes only after each owned schema was dropped; a failed
  // schema returns earlier and leaves the user's row in place.
  if (!qvexecDeleteRowsWithValue(context->transaction, qvcatTableId(context, QVBT_USERS), 0, user)) {
    qvexecTransactionFailure(context);
    return 0;
  }
  return qvexecDropUserPrivileges(context, user);
}

int qvexecAlterUserSetDefaultSchema(QVExecuteContext* context, IL2Atom* statement) {
  QVTRow* row = qvexecCatalogueRowForUpdate(context, QVBT_USERS,
                                            il2SlotInt(statement, IL2AlterUserDefaultSchemaSlotUser));
  if (!row) return 0;
  const bool ok = qvtBeginRowUpdate(row) &&
                  qvexecSetIntColumn(row, kUserDefaultSchema, il2SlotInt(statement, IL2AlterUserDefaultSchemaSlotSchema)) &&
                  qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  if (!ok) qvexecTransactionFailure(context);
  return ok ? 1 : 0;
}

int qvexecAlterUserSetPassword(QVExecuteContext* context, IL2Atom* statement) {
  const int32_t user = il2SlotInt(statement, IL2AlterUserPasswordSlotUser);
  const char* text = il2SlotStringText(statement, IL2AlterUserPasswordSlotPassword);
  QVTRow* row = qvexecCatalogueRowForUpdate(context, QVBT_USERS, user);
  if (!row) return 0;
  uint32_t length = 0;
  const char* nameBytes = qvcatTextColumn(row, kUserName, &length);
  const std::string name = nameBytes ? std::string(nameBytes, length) : std::string();
  char stored[QVEXEC_STORED_PASSWORD_SIZE] = {};
  // The service receives the user's name along with the password and fills the buffer with the
  // form to store. If it is absent or fails, the row has not been touched.
  if (!gServices->qvsrvStoredPassword ||
      !gServices->qvsrvStoredPassword(context->server, name.c_str(), text ? text : "", stored)) {
    qvtReleaseRow(row);
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "passwords cannot be stored");
    return 0;
  }
  const bool ok = qvtBeginRowUpdate(row) && qvexecSetTextColumn(row, kUserPassword, stored) && qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  if (!ok) {
    qvexecTransactionFailure(context);
    return 0;
  }
  // The logs write the statement from its parse tree: they get the stored
  // form, which a replay stores as it stands, never the text given.
  IL1Atom* parsed = context->currentStatementNode;
  // The tree is changed only after the row was written, and only when the current statement is
  // this ALTER USER, whose child 2 is the password.
  if (il1Kind(parsed) == QVNODE_ALTER_USER_SET_PASSWORD)
    il1SetChild(parsed, 2, il1MakeString(context, nullptr, il2StringText(il2MakeStringFromText(context, stored))));
  // Only a change of the system user's own password adds this reply, and only when the context
  // asks for metadata.
  if (user == systemUserKey(context) && context->returnMetaData == 1) {
    char reply[64];
    snprintf(reply, sizeof reply, "%s$stmt=SYSTEMPASSWD$msg=", qvsesStatusCode(context));
    qvecAddStmtReply(context, reply);
  }
  return 1;
}

int qvexecSetSessionAuthorization(QVExecuteContext* context, IL2Atom* statement) {
  const QVExecServices* exec = qvecServices();
  // The user may not change in the middle of a transaction, so this test comes before the password
  // is even evaluated.
  if (context->connection && exec->qvconInTransaction && exec->qvconInTransaction(context->connection)) {
    qvsesExceptionCondition(context, QVERR_IN_TRANSACTION);
    return 0;
  }
  const char* name = il2SlotStringText(statement, IL2SetSessionAuthorizationSlotUser);
  char digest[kscPasswordDigestSize] = {};
  bool refused = false;
  if (IL2Atom* expression = il2Slot(statement, IL2SetSessionAuthorizationSlotPassword)) {
    std::string password;
    if (textOf(context, expression, &password) && !password.empty()) {
      // Longer than any password the terminal sends: refused like a wrong one.
      if (password.size() > QVEXEC_MAX_USER_NAME) refused = true;
      else qvDigestUserPassword(name, password.c_str(), digest);
    }
    // The plain text is wiped as soon as the digest exists, whether or not the password was
    // accepted.
    wipe(&password);
  }
  // An overlong password does not reach the service, and it gives the same exception as a refusal
  // by the service. The digest is cleared on both ways out.
  if (refused || !gServices->qvsesSetUser || !gServices->qvsesSetUser(context, name ? name : "", digest)) {
    memset(digest, 0, sizeof digest);
    qvsesExceptionCondition(context, QVERR_SESSION_USER_REFUSED);
    return 0;
  }
  memset(digest, 0, sizeof digest);
  // Runs only after the switch succeeded, so a refused attempt does not save a current schema.
  if (gServices->qvsesSaveCurrentSchema) gServices->qvsesSaveCurrentSchema(context->session);
  return 1;
}

int qvexecDropUserPrivileges(QVExecuteContext* context, int32_t userKey) {
  // The tables are handled one by one, and the first failure ends the loop with the earlier tables
  // already changed in the transaction.
  for (int32_t slot : {QVBT_TABLE_PRIVILEGES, QVBT_COLUMN_PRIVILEGES, QVBT_USAGE_PRIVILEGES, QVBT_EXECUTE_PRIVILEGES})
    if (!qvexecDropGranteePrivileges(context, userKey, slot)) return 0;
  return 1;
}

int qvexecDropGranteePrivileges(QVExecuteContext* context, int32_t userKey, int32_t slot) {
  const int32_t table = qvcatTableId(context, slot);
  // What the user received goes first, in one deletion by grantee; the walk below then takes what
  // the user granted.
  if (!qvcatOpenTableForUpdate(context, table) ||
      !qvexecDeleteRowsWithValue(context->transaction, table, kGrantee, userKey)) {
    qvexecTransactionFailure(context);
    return 0;
  }
  // Rows go as they are met, so a cycle of grants ends the walk.
  std::vector<int32_t> grantors{userKey};
  // Each deleted row adds its grantee as a further grantor. If 5 granted to 8 and 8 to 9, the list
  // grows from 5 to 5, 8, 9 and ends there when 9 granted nothing. A user listed twice finds the
  // rows already deleted the second time.
  for (size_t next = 0; next < grantors.size(); next++) {
    QVTRowSet* granted = qvcatRowsByColumnValue(context, table, kGrantor, grantors[next]);
    bool ok = true;
    for (bool more = granted && qvtrsFirst(granted); more && ok; more = qvtrsNext(granted)) {
      QVTRow* row = qvtrsCurrent(granted);
      if (qvtRowIsDeleted(row)) continue;
      grantors.push_back(qvcatIntColumn(row, kGrantee));
      ok = qvtMarkRowDeleted(row);
    }
    if (granted) qvtrsRelease(granted);
    if (!ok) {
      qvexecTransactionFailure(context);
      return 0;
    }
  }
  return 1;
}
