/*
 * Turns one parsed statement into its compiled node by looking its parse kind up in a constant
 * table and calling the check function found there. The table also says which transaction to take
 * from the connection and whether the idle one ends with the request, and both are settled before
 * the check runs. Small statements are checked here; the others go to checks elsewhere, some
 * through adapters that only fit the signature. Results travel through the context: the current
 * statement, its kind, the transaction and the reported errors. Blocks come back in through the
 * statement list, which runs the full entry for each item.
 */
#include "QVCheckStatement.h"

#include <cstring>

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckCompound.h"
#include "QVCheckConstraints.h"
#include "QVCheckCursors.h"
#include "QVCheckDataChange.h"
#include "QVCheckExtract.h"
#include "QVCheckSetConstraints.h"
#include "QVCheckExpression.h"
#include "QVCheckFunctions.h"
#include "QVCheckIndexStatements.h"
#include "QVCheckQuery.h"
#include "QVCheckRoutines.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVGenerateSQL.h"
#include "QVNameResolution.h"
#include "QVParseAlter.h"
#include "QVParseCreate.h"
#include "QVParseCursors.h"
#include "QVParseDrop.h"
#include "QVParseExpressions.h"
#include "QVParseGrant.h"
#include "QVParseRoutines.h"
#include "QVParseSet.h"
#include "QVParseStatements.h"
#include "QVParseStorageStatements.h"
#include "QVParseSupport.h"
#include "QVParseTableDefinitions.h"
#include "QVPrint.h"
#include "QVPrivilegeCache.h"
#include "QVResolveTable.h"
#include "QVSessionErrors.h"
#include "QVCheckTableDefinition.h"
#include "QVCheckUniqueValues.h"
#include "QVCheckKeys.h"
#include "QVCheckSetStatements.h"
#include "QVCheckViews.h"
#include "QVCheckWrite.h"
#include "QVCheckVariables.h"
#include "QVCheckSchemas.h"
#include "QVCheckUsers.h"
#include "QVTRow.h"

namespace {

// Every function pointer in here is null. It stands in when no services are set, so callers test
// the one function they need and never the table pointer itself.
const QVCheckServices kNoServices{};
const QVCheckServices* gServices = &kNoServices;

// The largest int32_t, used as "no key" for more than schemas: the user keys in qviswIsSystemUser
// and the object key of an unknown table in qviswBaseTableRow are compared with it too.
constexpr int32_t kNoSchema = 0x7FFFFFFF;
constexpr char kTableBaseClass = 'B';
// Column numbers in catalogue rows: the table's class in TABLES and the owner's key in SCHEMATA.
// They have to follow the layout of those two tables, since nothing here looks a column up by
// name.
constexpr uint32_t kTablesClassColumn = 4;
constexpr uint32_t kSchemaOwnerColumn = 1;

using StatementCheck = IL2Atom* (*)(QVExecuteContext* context, IL1Atom* statement, int compiledKind);

// One row of the dispatch table.
struct StatementKind {
  // Serves as the array index in KindIndex, so it must lie between 0 and IL1KindCount - 1. Row
  // order in the table carries no meaning unless two rows share a kind, in which case the later
  // one wins.
  int parseKind;
  // Handed to the check as its last argument. That lets one function serve several statements, as
  // qviswCheckCreateTable does for plain, temporary and pseudo tables.
  int compiledKind;
  QVTransactionChoice choice;
  bool endsIdle;           // the session runner drops the idle transaction after the request
  StatementCheck check;    // null: checked by a part of the checker not built yet
};

// Reports and returns; it does not stop the caller, which goes on to build its node. The error
// counted in the context is what keeps that node from being executed, so a caller needs no result
// to test.
void requireSystemUser(QVExecuteContext* context) {
  if (!qviswIsSystemUser(context)) qvsesSemanticError(context, QVERR_NOT_SYSTEM_USER, nullptr);
}

// COMMIT, ROLLBACK, the log switches, DROP VARIABLES.
IL2Atom* checkNoSlots(QVExecuteContext* context, IL1Atom*, int compiledKind) {
  return il2Make0(context, compiledKind);
}

// The transaction-log statements and UPDATE BLACK AND WHITE CACHE: only
// _SYSTEM; the node is made either way, and the error stops it.
IL2Atom* checkSystemOnly(QVExecuteContext* context, IL1Atom*, int compiledKind) {
  requireSystemUser(context);
  return il2Make0(context, compiledKind);
}

// SET TRANSACTION LOG LIMIT and SET TRANSACTION MAX TO.
IL2Atom* checkSystemNumber(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  // The number is checked before the user, so an error inside the expression is reported ahead of
  // the one about _SYSTEM. Neither test returns early: a character value given by an ordinary user
  // yields both errors.
  IL2Atom* value = qviswCheckValueExpression(context, il1Child(statement, 1));
  requireSystemUser(context);
  if (!qvtypeIsNumeric(il2ExprTypeCode(value))) qvsesSemanticError(context, QVERR_VALUE_NOT_NUMERIC, nullptr);
  return il2Make1(context, compiledKind, value);
}

// SET TIME ZONE: LOCAL, a displacement HOUR TO MINUTE, or a zone name the
// executor looks up. LOCAL is typed by the checker itself, so it is not tested.
IL2Atom* checkSetTimeZone(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL2Atom* zone = qviswCheckValueExpression(context, il1Child(statement, 1));
  if (il2Kind(zone) != IL2KindLocalTimeZone) {
    const IL2Atom* type = qviswExpressionType(context, zone);
    const int code = il2TypeCode(type);
    if (code == QVTypeDayTimeInterval) {
      // All day-time intervals share one type code, so the code alone cannot tell a displacement
      // from, say, DAY TO SECOND. Both end fields must match: HOUR TO MINUTE passes, while HOUR TO
      // SECOND has the right start but the wrong end and is refused.
      if (il2SlotInt(type, IL2TypeSlotStartField) != QVFieldHour || il2SlotInt(type, IL2TypeSlotEndField) != QVFieldMinute)
        qvsesSemanticError(context, QVERR_ZONE_INTERVAL, nullptr);
    } else if (!qvtypeIsCharacter(code)) {
      qvsesSemanticError(context, QVERR_FUNCTION_ARGUMENT, nullptr);  // neither interval nor character
    }
  }
  return il2Make1(context, compiledKind, zone);
}

// Returns the checked value even after reporting a wrong type, so callers can put it straight into
// a node without a branch of their own.
IL2Atom* checkCharacter(QVExecuteContext* context, IL1Atom* expression) {
  IL2Atom* value = qviswCheckValueExpression(context, expression);
  if (!qvtypeIsCharacter(il2ExprTypeCode(value))) qvsesSemanticError(context, QVERR_VALUE_NOT_TYPE, "CHARACTER");
  return value;
}

// DROP BUSY ACTION and DROP CONNECTION: the connection's text.
IL2Atom* checkCharacterValue(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  return il2Make1(context, compiledKind, checkCharacter(context, il1Child(statement, 1)));
}

// WRITE BACKUP and RESTORE FROM BACKUP copy or replace the whole database,
// users included: _SYSTEM's alone.
IL2Atom* checkRestoreFromBackup(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  // Tested before the file expression is looked at, so for another user this error comes ahead of
  // any the expression raises. The expression is still checked afterwards.
  requireSystemUser(context);
  IL1Atom* file = il1Child(statement, 1);
  // The file is optional. Without one the node is still made, with a null in its only slot, and
  // the executor has to expect that.
  return il2Make1(context, compiledKind, file ? checkCharacter(context, file) : nullptr);
}

// The file expression sits in slot 2 here, not in slot 1 as for RESTORE FROM BACKUP, and may be
// absent as well.
IL2Atom* checkWriteBackup(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  requireSystemUser(context);
  IL1Atom* file = il1Child(statement, 2);
  // The first compiled slot is the constant 0. The last is a strict flag: a parse slot holding
  // exactly 1 gives 1, and any other value gives 0.
  return il2Make3(context, compiledKind, 0, file ? checkCharacter(context, file) : nullptr,
                  il1SlotValue(statement, 3) == 1 ? 1 : 0);
}

// The key of the base table slot 1 names, which the user must own.
int32_t ownedBaseTableKey(QVExecuteContext* context, IL1Atom* statement) {
  // Only the key is wanted, so the retained row is released at once. The structure's own row
  // pointer is the same reference and must not be released a second time. After a failed ownership
  // test the row is null but the key is still the one resolved, and the reported error stops the
  // node that carries it.
  QVResolvedName keys{};
  QVTRow* row = qviswBaseTableRow(context, il1Child(statement, 1), &keys, true);
  if (row) qvtReleaseRow(row);
  return keys.objectKey;
}

IL2Atom* checkDropTableEncryption(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  return il2Make1(context, compiledKind, ownedBaseTableKey(context, statement));
}

// Compiles to the table's key, the number from parse slot 2 taken over unchanged, and the checked
// key expression. The table is resolved first, so its errors precede those of the key.
IL2Atom* checkSetTableEncryption(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  const int32_t table = ownedBaseTableKey(context, statement);
  IL2Atom* key = nullptr;
  // The key expression is optional; when the statement has none, the third compiled slot stays
  // null. That differs from a key written as NULL, which is an error.
  if (IL1Atom* keyExpression = il1Child(statement, 3)) {
    key = qviswCheckValueExpression(context, keyExpression);
    const int code = il2ExprTypeCode(key);
    // NULL is tested ahead of the type so that it gets its own error and not the one about bits.
    // The two tests are exclusive, so a key raises at most one of them, and only BIT and BIT
    // VARYING values pass.
    if (il2Kind(key) == IL2KindNull)
      qvsesSemanticError(context, QVERR_KEY_IS_NULL, nullptr);
    else if (code != QVTypeBit && code != QVTypeVarbit)
      qvsesSemanticError(context, QVERR_KEY_NOT_BITS, nullptr);
  }
  return il2Make3(context, compiledKind, table, il1SlotValue(statement, 2), key);
}

// This and the following adapters exist to give the table one function type. The checks they call
// take no compiled kind, so the argument is dropped, and changing the compiled kind in such a
// table row does not change what is passed to the check.
IL2Atom* checkSelectRows(QVExecuteContext* context, IL1Atom* statement, int) {
  return qviswCheckSelectRows(context, statement);
}

IL2Atom* checkSelectInto(QVExecuteContext* context, IL1Atom* statement, int) {
  return qviswCheckSelectInto(context, statement, nullptr);
}

// Adapter for the table, as are the ones below for the searched UPDATE and DELETE. The positioned
// forms have rows and checks of their own.
IL2Atom* checkInsert(QVExecuteContext* context, IL1Atom* statement, int) { return qviswCheckInsert(context, statement); }
IL2Atom* checkSetConstraints(QVExecuteContext* context, IL1Atom* statement, int) {
  return qviswCheckSetConstraints(context, statement);
}
IL2Atom* checkUpdate(QVExecuteContext* context, IL1Atom* statement, int) {
  return qviswCheckSearchedUpdate(context, statement);
}
IL2Atom* checkDelete(QVExecuteContext* context, IL1Atom* statement, int) {
  return qviswCheckSearchedDelete(context, statement);
}
IL2Atom* checkInsertFromFile(QVExecuteContext* context, IL1Atom* statement, int) {
  return qviswCheckInsertFromFile(context, statement);
}
IL2Atom* checkInsertFromInput(QVExecuteContext* context, IL1Atom* statement, int) {
  return qviswCheckInsertFromInput(context, statement);
}

IL2Atom* checkSelectUnique(QVExecuteContext* context, IL1Atom* statement, int) {
  return qviswCheckSelectUnique(context, statement);
}

using C = QVTransactionChoice;
// Short names for the third column of the table. The choice matters even for statements that touch
// no table: COMMIT and ROLLBACK are U because an Explicit choice would begin a transaction, when
// there is none, merely to check the statement that ends it.
constexpr C X = C::Explicit;
constexpr C Cur = C::Current;
constexpr C U = C::Unchanged;

// Parse kind, compiled kind, transaction, end-idle flag, check. GRANT and
// REVOKE make one of three kinds by their object; the first is listed.
constexpr StatementKind kStatementKinds[] = {
    {QVNODE_SET_CATALOG, IL2KindSetCatalog, Cur, true, qviswCheckSetCatalog},
    {QVNODE_SET_CONSTRAINTS, IL2KindSetConstraints, Cur, true, checkSetConstraints},
    {QVNODE_ALTER_USER_SET_DEFAULT_SCHEMA, IL2KindAlterUserDefaultSchema, X, false, qviswCheckAlterUserDefaultSchema},
    {QVNODE_SET_NAMES, IL2KindSetNames, Cur, true, qviswCheckSetNames},
    {QVNODE_SET_SCHEMA, IL2KindSetSchema, Cur, true, qviswCheckSetSchema},
    {QVNODE_SET_SESSION_AUTHORIZATION, IL2KindSetSessionAuthorization, Cur, true, qviswCheckSetSessionAuthorization},
    {QVNODE_SET_TIME_ZONE, IL2KindSetTimeZone, Cur, true, checkSetTimeZone},
    {QVNODE_SET_TRANSACTION, IL2KindSetTransaction, U, true, qviswCheckSetTransaction},
    {QVNODE_SET_UNIQUE, IL2KindSetUnique, X, false, qviswCheckSetUnique},
    {QVNODE_CREATE_DOMAIN, IL2KindCreateDomain, X, false, qviswCheckCreateDomain},
    {QVNODE_CREATE_GLOBAL_TEMPORARY_TABLE, IL2KindCreateGlobalTemporaryTable, X, false, qviswCheckCreateTable},
    {QVNODE_CREATE_LOCAL_TEMPORARY_TABLE, IL2KindCreateLocalTemporaryTable, X, false, qviswCheckCreateTable},
    {QVNODE_CREATE_TABLE, IL2KindCreateTable, X, false, qviswCheckCreateTable},
    {QVNODE_DECLARE_LOCAL_TEMPORARY_TABLE, IL2KindDeclareLocalTemporaryTable, X, false, qviswCheckCreateTable},
    {QVNODE_CREATE_INDEX, IL2KindCreateIndex, X, false, qviswCheckCreateIndex},
    {QVNODE_SELECT_UNIQUE, IL2KindSelectUnique, X, false, checkSelectUnique},
    {QVNODE_CREATE_VIEW, IL2KindCreateView, X, false, qviswCheckCreateView},
    {QVNODE_CREATE_SCHEMA, IL2KindCreateSchema, X, false, qviswCheckCreateSchema},
    {QVNODE_CREATE_COLLATION, IL2KindCreateCollation, X, false, qviswCheckCreateCollation},
    {QVNODE_CREATE_TRANSLATION, IL2KindCreateTranslation, X, false, qviswCheckCreateTranslation},
    {QVNODE_CREATE_USER, IL2KindCreateUser, X, false, qviswCheckCreateUser},
    {QVNODE_GRANT, IL2KindGrant, X, false, qviswCheckGrant},
    {QVNODE_REVOKE, IL2KindRevoke, X, false, qviswCheckRevoke},
    {QVNODE_DROP_COLLATION, IL2KindDropCollation, X, false, qviswCheckDropCollation},
    {QVNODE_DROP_DOMAIN, IL2KindDropDomain, X, false, qviswCheckDropDomain},
    {QVNODE_DROP_INDEX, IL2KindDropIndex, X, false, qviswCheckDropIndex},
    {QVNODE_DROP_SCHEMA, IL2KindDropSchema, X, false, qviswCheckDropSchema},
    {QVNODE_DROP_TABLE, IL2KindDropTable, X, false, qviswCheckDropTable},
    {QVNODE_DROP_USER, IL2KindDropUser, X, false, qviswCheckDropUser},
    {QVNODE_DROP_VIEW, IL2KindDropView, X, false, qviswCheckDropView},
    {QVNODE_INSERT, IL2KindInsert, X, false, checkInsert},
    {QVNODE_UPDATE, IL2KindUpdate, X, false, checkUpdate},
    {QVNODE_UPDATE_POSITIONED, IL2KindPositionedUpdate, X, false, qviswCheckPositionedUpdate},
    {QVNODE_DELETE, IL2KindDelete, X, false, checkDelete},
    {QVNODE_DELETE_POSITIONED, IL2KindPositionedDelete, X, false, qviswCheckPositionedDelete},
    {QVNODE_SET_DOMAIN_DEFAULT, IL2KindSetDomainDefault, X, false, qviswCheckSetDomainDefault},
    {QVNODE_ADD_DOMAIN_CONSTRAINT, IL2KindAddDomainConstraint, X, false, qviswCheckAddDomainConstraint},
    {QVNODE_DROP_DOMAIN_CONSTRAINT, IL2KindDropDomainConstraint, X, false, qviswCheckDropDomainConstraint},
    {QVNODE_DROP_DOMAIN_DEFAULT, IL2KindDropDomainDefault, X, false, qviswCheckDropDomainDefault},
    {QVNODE_ADD_COLUMN, IL2KindAddColumn, X, false, qviswCheckAddColumn},
    {QVNODE_DROP_COLUMN, IL2KindDropColumn, X, false, qviswCheckDropColumn},
    {QVNODE_DROP_COLUMN_DEFAULT, IL2KindDropColumnDefault, X, false, qviswCheckDropColumnDefault},
    {QVNODE_SET_COLUMN_DEFAULT, IL2KindSetColumnDefault, X, false, qviswCheckSetColumnDefault},
    {QVNODE_ADD_TABLE_CONSTRAINT, IL2KindAddTableConstraint, X, false, qviswCheckAddTableConstraint},
    {QVNODE_DROP_TABLE_CONSTRAINT, IL2KindDropTableConstraint, X, false, qviswCheckDropTableConstraint},
    {QVNODE_RENAME_TABLE, IL2KindRenameTable, X, false, qviswCheckRenameTable},
    {QVNODE_RENAME_COLUMN, IL2KindRenameColumn, X, false, qviswCheckRenameColumn},
    {QVNODE_SELECT_MULTIPLE_ROWS, IL2KindSelectRows, X, false, checkSelectRows},
    {QVNODE_COMMIT, IL2KindCommit, U, false, checkNoSlots},
    {QVNODE_ROLLBACK, IL2KindRollback, U, false, checkNoSlots},
    {QVNODE_TABLE_CACHE, IL2KindSetTableCache, X, false, qviswCheckTableSetting},
    {QVNODE_SET_PRESERVE_TABLE, IL2KindSetPreserveTable, X, false, qviswCheckTableSetting},
    {QVNODE_SET_PREPARE_TABLE, IL2KindSetPrepareTable, X, false, qviswCheckTableSetting},
    {QVNODE_WRITE_BACKUP, IL2KindWriteBackup, U, true, checkWriteBackup},
    {QVNODE_INSERT_FROM_FILE, IL2KindInsertFromFile, X, false, checkInsertFromFile},
    {QVNODE_WRITE_TABLE, IL2KindWriteTable, X, false, qviswCheckWriteTable},
    {QVNODE_WRITE_USER, IL2KindWriteUser, X, false, qviswCheckWriteUser},
    {QVNODE_SELECT_PRIMARY_KEY, IL2KindSelectPrimaryKey, U, false, qviswCheckSelectPrimaryKey},
    {QVNODE_CREATE_GROUP, IL2KindCreateGroup, X, false, qviswCheckCreateGroup},
    {QVNODE_DROP_GROUP, IL2KindDropGroup, X, false, qviswCheckDropGroup},
    {QVNODE_ALTER_GROUP_ADD_USER, IL2KindAddGroupMember, X, false, qviswCheckGroupMember},
    {QVNODE_ALTER_GROUP_DROP_USER, IL2KindDropGroupMember, X, false, qviswCheckGroupMember},
    {QVNODE_ALTER_USER_SET_DEFAULT_GROUP, IL2KindSetDefaultGroup, X, false, qviswCheckSetDefaultGroup},
    {QVNODE_SET_DEFAULT_PRIVILEGES, IL2KindSetDefaultPrivileges, X, false, qviswCheckSetDefaultPrivileges},
    {QVNODE_UPDATE_SET_PRIVILEGES, IL2KindUpdateRowPrivileges, X, false, qviswCheckUpdateRowOwner},
    {QVNODE_UPDATE_SET_GROUP, IL2KindUpdateRowGroup, X, false, qviswCheckUpdateRowOwner},
    {QVNODE_UPDATE_SET_USER, IL2KindUpdateRowUser, X, false, qviswCheckUpdateRowOwner},
    {QVNODE_SET_INDEX_PRESERVE, IL2KindSetIndexPreserve, X, false, qviswCheckSetIndexPreserve},
    {QVNODE_INDEX_CACHE, IL2KindSetIndexCache, X, false, qviswCheckSetIndexCache},
    {QVNODE_SET_PREPARE_INDEX, IL2KindSetPrepareIndex, X, false, qviswCheckSetPrepareIndex},
    {QVNODE_EXTRACT_SCHEMA, IL2KindExtractSchema, X, false, qviswCheckExtract},
    {QVNODE_EXTRACT_TABLE, IL2KindExtractTable, X, false, qviswCheckExtract},
    {QVNODE_EXTRACT_VIEW, IL2KindExtractView, X, false, qviswCheckExtract},
    {QVNODE_EXTRACT_USAGE, IL2KindExtractUsage, U, false, qviswCheckExtract},
    {QVNODE_ALTER_USER_SET_PASSWORD, IL2KindAlterUserPassword, X, false, qviswCheckAlterUserPassword},
    {QVNODE_SET_PASSWD, IL2KindSetPasswd, X, false, qviswCheckSetPasswd},
    {QVNODE_WRITE_ALL, IL2KindWriteAll, X, false, qviswCheckWriteAll},
    {QVNODE_DECLARE_CURSOR, IL2KindDeclareCursor, Cur, false, qviswCheckDeclareCursor},
    {QVNODE_OPEN_CURSOR, IL2KindOpenCursor, X, false, qviswCheckOpenCursor},
    {QVNODE_FETCH, IL2KindFetch, X, false, qviswCheckFetch},
    {QVNODE_CLOSE_CURSOR, IL2KindCloseCursor, U, false, qviswCheckCursorName},
    {QVNODE_DROP_CURSOR, IL2KindDropCursor, U, false, qviswCheckCursorName},
    {QVNODE_CREATE_FUNCTION, IL2KindCreateFunction, X, false, qviswCheckCreateRoutine},
    {QVNODE_CREATE_PROCEDURE, IL2KindCreateProcedure, X, false, qviswCheckCreateRoutine},
    {QVNODE_CALL_PROCEDURE, IL2KindCallProcedure, X, false, qviswCheckCallProcedure},
    {QVNODE_DECLARE_VARIABLES, IL2KindDeclareVariables, X, false, qviswCheckDeclareVariables},
    {QVNODE_RETURN, IL2KindReturn, X, false, qviswCheckReturn},
    {QVNODE_SET_VARIABLE, IL2KindSetVariable, X, false, qviswCheckSetVariable},
    {QVNODE_DROP_FUNCTION, IL2KindDropFunction, X, false, qviswCheckDropRoutine},
    {QVNODE_DROP_PROCEDURE, IL2KindDropProcedure, X, false, qviswCheckDropRoutine},
    {QVNODE_ALTER_COLUMN, IL2KindAlterColumn, X, false, qviswCheckAlterColumn},
    {QVNODE_SELECT_INTO, IL2KindSelectInto, X, false, checkSelectInto},
    {QVNODE_IF, IL2KindIf, X, false, qviswCheckIf},
    {QVNODE_SET_COMMIT, IL2KindSetCommit, U, true, qviswCheckSetFlag},
    {QVNODE_SET_DESCRIBE_SELECT, IL2KindSetDescribeSelect, U, true, qviswCheckSetFlag},
    {QVNODE_EXTRACT_FUNCTION, IL2KindExtractFunction, X, false, qviswCheckExtract},
    {QVNODE_EXTRACT_PROCEDURE, IL2KindExtractProcedure, X, false, qviswCheckExtract},
    {QVNODE_EXECUTE, IL2KindExecute, X, false, qviswCheckExecute},
    {QVNODE_PREPARE, IL2KindPrepare, X, false, qviswCheckPrepare},
    {QVNODE_DROP_STATEMENT, IL2KindDropStatement, U, false, qviswCheckDropStatement},
    {QVNODE_SET_MAX_FETCH_SIZE, IL2KindSetMaxFetchSize, X, false, qviswCheckSetMaxFetchSize},
    {QVNODE_SET_COLUMN_MATCH, IL2KindSetColumnMatch, X, false, qviswCheckSetColumnMatch},
    {QVNODE_SET_SQL_IN_USAGE, IL2KindSetSQLInUsage, U, true, qviswCheckSetSQLInUsage},
    {QVNODE_EXTRACT_COLLATION, IL2KindExtractCollation, X, false, qviswCheckExtract},
    {QVNODE_EXTRACT_DOMAIN, IL2KindExtractDomain, X, false, qviswCheckExtract},
    {QVNODE_EXTRACT_TRANSLATION, IL2KindExtractTranslation, X, false, qviswCheckExtract},
    {QVNODE_WHILE, IL2KindWhile, X, false, qviswCheckWhile},
    {QVNODE_INSERT_FROM_INPUT, IL2KindInsertFromInput, X, false, checkInsertFromInput},
    {QVNODE_WRITE_ALL_OPTIONS, IL2KindWriteAllOptions, X, false, qviswCheckWriteAllOptions},
    {QVNODE_BEGIN_END, IL2KindBlock, X, false, qviswCheckBlock},
    {QVNODE_SET_DESCRIBE_TRANSACTION, IL2KindSetDescribeTransaction, U, false, qviswCheckSetFlag},
    {QVNODE_EXTRACT_TRANSACTION, IL2KindExtractTransaction, U, false, qviswCheckExtract},
    {QVNODE_EXTRACT_DATABASE, IL2KindExtractDatabase, U, false, qviswCheckExtract},
    {QVNODE_SET_CHECK_ON_ADD_CONSTRAINT, IL2KindSetCheckOnAddConstraint, U, true, qviswCheckSetFlag},
    {QVNODE_ADD_TEXT_INDEX, IL2KindAddTextIndex, X, false, nullptr},
    {QVNODE_DROP_TEXT_INDEX, IL2KindDropTextIndex, X, false, nullptr},
    {QVNODE_UPDATE_TEXT_INDEX, IL2KindUpdateTextIndex, X, false, nullptr},
    {QVNODE_SET_WRITE_SQL, IL2KindSetWriteSQL, U, false, qviswCheckSetWriteSQL},
    {QVNODE_SWITCH_SQL_LOG, IL2KindSwitchToNewSQLLog, U, false, checkNoSlots},
    {QVNODE_SWITCH_TRANSACTION_LOG, IL2KindSwitchToNewTransactionLog, U, false, checkSystemOnly},
    {QVNODE_CREATE_TRANSACTION_LOG, IL2KindCreateTransactionLog, U, false, checkSystemOnly},
    {QVNODE_DROP_TRANSACTION_LOG, IL2KindDropTransactionLog, U, false, checkSystemOnly},
    {QVNODE_SET_TRANSACTION_LOG_LIMIT, IL2KindSetTransactionLogLimit, U, false, checkSystemNumber},
    {QVNODE_EXTRACT_TRANSACTION_LOGS, IL2KindExtractTransactionLogs, U, false, qviswCheckExtract},
    {QVNODE_SET_DATABASE_ID, IL2KindSetDatabaseId, Cur, false, qviswCheckSetDatabaseId},
    {QVNODE_SET_DATABASE_TRANSACTION, IL2KindSetDatabaseTransaction, X, false, qviswCheckSetSystemNumber},
    {QVNODE_UPDATE_BLACK_AND_WHITE_CACHE, IL2KindUpdateBlackAndWhiteCache, Cur, true, checkSystemOnly},
    {QVNODE_DROP_BUSY_ACTION, IL2KindDropBusyAction, U, false, checkCharacterValue},
    {QVNODE_DROP_CONNECTION, IL2KindDropConnection, U, false, checkCharacterValue},
    {QVNODE_DOPE_CACHE, IL2KindSetDopeCache, X, false, qviswCheckTableSetting},
    {QVNODE_EXTRACT_LOCKING, IL2KindExtractLocking, X, false, qviswCheckExtract},
    {QVNODE_TEST_AND_SET_LOCKING, IL2KindTestAndSetLocking, X, false, qviswCheckTestAndSetLocking},
    {QVNODE_SET_POSITION_OF_ERRORS, IL2KindSetPositionOfErrors, U, true, qviswCheckSetFlag},
    {QVNODE_SET_CONNECTION_MAX, IL2KindSetConnectionMax, U, false, qviswCheckSetSystemNumber},
    {QVNODE_SET_TRANSACTION_MAX, IL2KindSetTransactionMax, U, false, checkSystemNumber},
    {QVNODE_SET_COPY_SQL_LOG, IL2KindSetCopySQLLogToConsole, U, false, qviswCheckSetCopySQLLogToConsole},
    {QVNODE_CREATE_PSEUDO_TABLE, IL2KindCreatePseudoTable, X, false, qviswCheckCreateTable},
    {QVNODE_ADD_DEVICE, IL2KindAddDevice, Cur, false, nullptr},
    {QVNODE_DROP_DEVICE, IL2KindDropDevice, U, false, nullptr},
    {QVNODE_CREATE_PARTITION, IL2KindCreatePartition, Cur, false, nullptr},
    {QVNODE_ALTER_PARTITION, IL2KindAlterPartition, U, false, nullptr},
    {QVNODE_DROP_PARTITION, IL2KindDropPartition, U, false, nullptr},
    {QVNODE_CREATE_DISK_ZONE, IL2KindCreateDiskZone, U, false, nullptr},
    {QVNODE_DISK_ZONE_ADD_PARTITION, IL2KindDiskZoneAddPartition, U, false, nullptr},
    {QVNODE_DISK_ZONE_DROP_PARTITION, IL2KindDiskZoneDropPartition, U, false, nullptr},
    {QVNODE_SET_TABLE_DISK_ZONE, IL2KindSetTableDiskZone, X, false, nullptr},
    {QVNODE_SET_INDEX_DISK_ZONE, IL2KindSetIndexDiskZone, X, false, nullptr},
    {QVNODE_ALTER_DEVICE, IL2KindAlterDevice, U, false, nullptr},
    {QVNODE_DROP_DISK_ZONE, IL2KindDropDiskZone, U, false, nullptr},
    {QVNODE_FLUSH_VERSION, IL2KindFlushVersion, U, false, nullptr},
    {QVNODE_OPTIMIZE_DATABASE, IL2KindOptimizeDatabase, U, false, nullptr},
    {QVNODE_SWITCH_DATABASE_LOG, IL2KindSwitchToNewDatabaseLog, U, false, checkNoSlots},
    {QVNODE_SET_UNIQUE_REPLICATION, IL2KindSetUniqueReplication, X, false, qviswCheckSetUnique},
    {QVNODE_DROP_TABLE_ENCRYPTION, IL2KindDropTableEncryption, X, false, checkDropTableEncryption},
    {QVNODE_SET_TABLE_ENCRYPTION, IL2KindSetTableEncryption, X, false, checkSetTableEncryption},
    {QVNODE_EXECUTE_IMMEDIATE, IL2KindExecuteImmediate, X, false, qviswCheckExecuteImmediate},
    {QVNODE_DROP_VARIABLES, IL2KindDropVariables, U, false, checkNoSlots},
    {QVNODE_SET_RETURN_COMPLETION_CONDITION, IL2KindSetReturnCompletionCondition, U, true, qviswCheckSetFlag},
    {QVNODE_RESTORE_FROM_BACKUP, IL2KindRestoreFromBackup, U, false, checkRestoreFromBackup},
    {QVNODE_CHECK_DISK_ZONES, IL2KindCheckDiskZones, U, false, nullptr},
    {QVNODE_SET_RETURN_META_DATA, IL2KindSetReturnMetaData, U, true, qviswCheckSetFlag},
    {QVNODE_CREATE_TRIGGER, IL2KindCreateTrigger, X, false, nullptr},
    {QVNODE_DROP_TRIGGER, IL2KindDropTrigger, X, false, nullptr},
    {QVNODE_EXTRACT_TRIGGER, IL2KindExtractTrigger, X, false, qviswCheckExtract},
};

// Kinds that may run while the current schema is unset: what a session
// needs to make its first schema, and what the bootstrap runs.
constexpr int kBootstrapKinds[] = {
    QVNODE_ALTER_USER_SET_DEFAULT_SCHEMA, QVNODE_SET_SCHEMA,   QVNODE_SET_SESSION_AUTHORIZATION,
    QVNODE_SET_TIME_ZONE,                 QVNODE_SET_UNIQUE,   QVNODE_CREATE_INDEX,
    QVNODE_CREATE_SCHEMA,                 QVNODE_CREATE_USER,  QVNODE_GRANT,
    QVNODE_ADD_TABLE_CONSTRAINT,          QVNODE_COMMIT,       QVNODE_SET_INDEX_PRESERVE,
    QVNODE_ALTER_USER_SET_PASSWORD,       QVNODE_INSERT_FROM_INPUT, QVNODE_DOPE_CACHE,
};

// Parse kinds run from 0 to IL1KindCount - 1; the index is built once.
struct KindIndex {
  // Kinds without a table row keep the null set here, which is how rowOf tells that a kind is
  // unknown.
  const StatementKind* rows[IL1KindCount] = {};
  constexpr KindIndex() {
    // Runs at compile time, because kIndex is constexpr. A row whose parse kind falls outside the
    // array therefore fails to compile and cannot write past the end at run time. A repeated parse
    // kind is not detected; the later row replaces the earlier one. The stored pointers stay valid
    // because the table has static storage.
    for (const StatementKind& row : kStatementKinds) rows[row.parseKind] = &row;
  }
};
constexpr KindIndex kIndex{};

const StatementKind* rowOf(int parseKind) {
  // The range test covers negative kinds as well as those past the end, so any integer may be
  // passed. A kind out of range and one without a row give the same null.
  return parseKind >= 0 && parseKind < IL1KindCount ? kIndex.rows[parseKind] : nullptr;
}

// A linear scan is enough, as qviswCheckStatement gets here only while the schema is unset. For
// example, CREATE SCHEMA and COMMIT are in the list and go on, whereas CREATE TABLE and ROLLBACK
// are not and are refused.
bool allowedWithoutSchema(int parseKind) {
  for (int kind : kBootstrapKinds)
    if (kind == parseKind) return true;
  return false;
}

// Replaces the context's transaction only when there is a connection and the matching service
// function is set; in the other cases, and for Unchanged, the old value stays. What the service
// returns is stored as it is, so a transaction that could not be begun leaves null in the context.
void chooseTransaction(QVExecuteContext* context, QVTransactionChoice choice) {
  void* connection = context->connection;
  if (!connection) return;
  // A Current choice whose function is missing falls through to the second test, which fails on
  // the choice. It therefore never begins an explicit transaction as a substitute.
  if (choice == QVTransactionChoice::Current && gServices->qvconCurrentTransaction)
    context->transaction = gServices->qvconCurrentTransaction(connection);
  else if (choice == QVTransactionChoice::Explicit && gServices->qvconBeginTransaction)
    context->transaction = gServices->qvconBeginTransaction(connection, context->session);
}

}  // namespace

// Keeps the pointer and copies nothing, so the structure must outlive every check that follows.
// Null selects the empty table, which keeps gServices usable without a null test. The pointer is
// shared by all contexts and is not locked, hence it has to be set before sessions run.
void qviswSetServices(const QVCheckServices* services) { gServices = services ? services : &kNoServices; }
const QVCheckServices* qviswServices() { return gServices; }

bool qviswIsSystemUser(QVExecuteContext* context) {
  const int32_t user = qviswSessionUserKey(context);
  // Both conditions guard the call: without a server, or without the function, the key becomes the
  // "no key" value.
  const int32_t system =
      context->server && gServices->qvsrvSystemUserKey ? gServices->qvsrvSystemUserKey(context->server) : kNoSchema;
  // The first test is needed because both sides can be the "no key" value. With neither a session
  // nor a server, 0x7FFFFFFF would equal 0x7FFFFFFF and the missing user would count as _SYSTEM.
  return user != kNoSchema && user == system;
}

// Asks the privilege cache's services, not gServices, so qviswSetServices alone does not give a
// user. Tests that need one must set both.
int32_t qviswSessionUserKey(QVExecuteContext* context) {
  const QVPrivilegeServices& services = qvpchkServices();
  return context->session && services.qvsesUserKey ? services.qvsesUserKey(context->session) : kNoSchema;
}

// Each output pointer may be null when the caller does not want that value. When the result is
// false none of them is written, so the caller's variables keep what they held.
bool qviswStatementKindInfo(int parseKind, int* compiledKind, QVTransactionChoice* choice, bool* endsIdle) {
  const StatementKind* row = rowOf(parseKind);
  if (!row) return false;
  if (compiledKind) *compiledKind = row->compiledKind;
  if (choice) *choice = row->choice;
  if (endsIdle) *endsIdle = row->endsIdle;
  return true;
}

// The order of the steps matters: record the statement, test the schema, reset the per-statement
// fields, choose the transaction, then check. When a check comes back here for nested statements,
// the context's current statement, kind and idle flag are overwritten, and this function does not
// put the outer values back.
IL2Atom* qviswCheckStatement(QVExecuteContext* context, IL1Atom* statement) {
  const int kind = il1Kind(statement);
  // Set ahead of the schema test so that qviswCurrentStatementText refers to this statement even
  // when it is refused.
  context->currentStatementNode = statement;
  if (qvsrvDebugLevel != 0) qvprPrintf("Checking: %s", il1KindName(kind));
  // A refusal leaves before the kind, the idle flag and the transaction are touched, so these
  // still hold the values of whatever was checked before. In particular, no transaction is begun
  // for a refused statement.
  if (context->schemaKey == kNoSchema && !allowedWithoutSchema(kind)) {
    qvsesExceptionCondition(context, QVERR_NO_SCHEMA_FOR_NAME);
    return nullptr;
  }
  context->statementKind = kind;
  // Cleared for each statement, since the code below only ever sets it. Without this, a SET NAMES
  // would leave the flag on for the SELECT checked after it in the same context.
  context->endIdleTransaction = 0;
  const StatementKind* row = rowOf(kind);
  if (!row) return nullptr;
  // Must come before the check, which reads the catalogue through this context. It also happens
  // for kinds whose check is null, so such a statement can begin a transaction and then be
  // answered with the exception.
  chooseTransaction(context, row->choice);
  if (row->endsIdle) context->endIdleTransaction = 1;
  if (!row->check) {
    // snprintf cuts a long kind name to fit and still ends the text with a null character, so the
    // buffer's size limits the message, not the names.
    char text[160];
    snprintf(text, sizeof text, "the check of %s is not built yet", il1KindName(kind));
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, text);
    return nullptr;
  }
  return row->check(context, statement, row->compiledKind);
}

// Unlike qviswCheckStatement, this does not test for an unset schema and leaves the statement kind
// and the idle flag as the enclosing statement set them. A kind with no table row is also reported
// here, through the same exception as a kind with a null check, where qviswCheckStatement returns
// null without a condition.
IL2Atom* qviswCheckElement(QVExecuteContext* context, IL1Atom* statement) {
  const StatementKind* row = rowOf(il1Kind(statement));
  context->currentStatementNode = statement;
  if (row && row->check) return row->check(context, statement, row->compiledKind);
  char text[160];
  snprintf(text, sizeof text, "the check of %s is not built yet", il1KindName(il1Kind(statement)));
  qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, text);
  return nullptr;
}

// Each item passes through the full statement entry, so each has its own schema test and
// transaction choice. A failing statement does not end the loop, and later ones are still checked
// and can report their own errors.
IL2Atom* qviswCheckStatementList(QVExecuteContext* context, IL1Atom* list) {
  const uint32_t count = il1ListLength(list);
  if (!list || count == 0) return nullptr;
  // Sized once from the length of the parse list and then filled by position. A null result keeps
  // its place: if the second of three statements is refused, the list holds node, null, node, and
  // item i still belongs to statement i.
  IL2Atom* items = il2MakeList(context, count);
  // Raised only around the loop. No return lies between this and the decrement, and one added
  // there would have to lower the depth itself.
  context->statementBlockDepth++;
  int i = 0;
  for (IL1Atom* cell = list; cell; cell = il1ListNext(cell), i++)
    il2SetListItem(items, i, qviswCheckStatement(context, il1ListItem(cell)));
  context->statementBlockDepth--;
  return items;
}

// Regenerates the text on each call, writing it into the context's buffer. The pointer returned is
// therefore good only until the next text is generated in the same context; a caller that needs it
// longer has to copy it.
const char* qviswCurrentStatementText(QVExecuteContext* context) {
  const IL1Atom* statement = context->currentStatementNode;
  // The operands are in a fixed order: the statement must exist before it is written out, and the
  // length says something about this statement only after the generator has run.
  if (!statement || !qvgsqlStatements(context, statement) || context->sqlTextLength == 0) return nullptr;
  return context->sqlText;
}

// A false result alone does not mean that an error was reported, as a missing schema row gives
// false in silence. Callers that need a condition for that case must raise it themselves.
bool qviswCheckSchemaOwner(QVExecuteContext* context, int32_t schemaKey) {
  QVTRow* schema = qvcatRowByKey(context, qvcatTableId(context, QVBT_SCHEMATA), schemaKey);
  if (!schema) return false;
  // The owner is copied out as an integer, so the row can be released before the comparison and no
  // later path has to do it.
  const int32_t owner = qvcatIntColumn(schema, kSchemaOwnerColumn);
  qvtReleaseRow(schema);
  if (owner == qviswSessionUserKey(context)) return true;
  qvsesSemanticError(context, QVERR_NOT_SCHEMA_OWNER, nullptr);
  return false;
}

// On success the returned row and the one in keys are the same retained reference, so the caller
// releases it once. Errors for an unknown table and for a table of another class are reported
// without an early return; only failed ownership takes the row away.
QVTRow* qviswBaseTableRow(QVExecuteContext* context, const IL1Atom* name, QVResolvedName* keys, bool mustOwn) {
  QVResolvedName resolved{};
  const int found = qvcatResolveQualifiedName(context, qvcatTableId(context, QVBT_TABLES), name, &resolved);
  // Copied before any test, so the caller gets the resolved keys even when the function goes on to
  // fail.
  if (keys) *keys = resolved;
  if (!found) return resolved.row;
  // The name resolved but no table bears it. Execution goes on, so with mustOwn the schema is
  // tested too, and a wrong name in someone else's schema reports both errors.
  if (resolved.objectKey == kNoSchema) qvsesSemanticError(context, QVERR_UNKNOWN_TABLE, resolved.name);
  if (mustOwn && !qviswCheckSchemaOwner(context, resolved.schemaKey)) {
    // The row was retained by the resolution and is not handed on, so it is released here. The
    // copy in keys was taken earlier and would still point to it, which is why that pointer is
    // cleared; the keys themselves stay filled in.
    if (resolved.row) qvtReleaseRow(resolved.row);
    if (keys) keys->row = nullptr;
    return nullptr;
  }
  QVTRow* row = resolved.row;
  // Without a row there is no class to read, so an unknown table ends here with only the errors
  // already reported.
  if (!row) return nullptr;
  uint32_t length = 0;
  // Only the first byte of the class is compared, and a null or empty value counts as not a base
  // table. The row of a view, for instance, raises the error but is still returned, so the caller
  // must release it in that case too.
  const uint8_t* kind = qvtGetColumnValue(row, kTablesClassColumn, &length);
  if (!kind || length == 0 || kind[0] != kTableBaseClass) qvsesSemanticError(context, QVERR_NOT_A_BASE_TABLE, resolved.name);
  return row;
}
