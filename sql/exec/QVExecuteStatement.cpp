/*
 * Runs one compiled statement, or a list of them, by looking up the node's kind in a constant
 * table and calling the executor found there or one installed over it. The table row also gives
 * the activity class for the server's counts and tells whether the statement stays out of the log.
 * The dispatcher puts the kind and the log flag into the context before the call, and the list
 * loop reads the kind back to notice a RETURN. Success is exactly 1; a list stops at any other
 * result. Executors are installed before sessions run, as dispatch reads them without a lock.
 */
#include "QVExecuteStatement.h"

#include <cstdio>

#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVBackupStatements.h"
#include "QVAlterTable.h"
#include "QVCommitRollback.h"
#include "QVCompound.h"
#include "QVCreateTable.h"
#include "QVCreateTranslation.h"
#include "QVCursors.h"
#include "QVDefinitionRows.h"
#include "QVDomains.h"
#include "QVDropStatements.h"
#include "QVExecContext.h"
#include "QVExecMissing.h"
#include "QVExtractObjects.h"
#include "QVExtractState.h"
#include "QVExtractTable.h"
#include "QVGrants.h"
#include "QVIndexStatements.h"
#include "QVInsert.h"
#include "QVRoutines.h"
#include "QVSearchedChange.h"
#include "QVSelectInto.h"
#include "QVSetConstraints.h"
#include "QVTemporaryTables.h"
#include "QVPrint.h"
#include "QVRowLevelPrivileges.h"
#include "QVSchemas.h"
#include "QVSelect.h"
#include "QVSessionErrors.h"
#include "QVTTransaction.h"
#include "QVTokenParser.h"
#include "QVUniqueValues.h"
#include "QVUsage.h"
#include "QVUsers.h"

namespace {

// Both bounds are inclusive and size the lookup arrays: 376 - 49 + 1 gives 328 slots, with kind 49
// in slot 0 and kind 376 in slot 327. A row for a kind outside them needs the bounds widened
// first.
constexpr int kFirstKind = 49;
constexpr int kLastKind = 376;

// Cleared forces the context's logStatement to 0 before the executor runs. Kept only leaves the
// flag as it was set on entry, so a Kept statement still goes unlogged while the server is
// bootstrapping.
enum class Log : uint8_t { Kept, Cleared };

// One row of the dispatch table, keyed by kind. Names may repeat (three rows are called GRANT),
// because the name serves only the message for a statement that has no executor.
struct StatementKind {
  int kind;
  const char* name;  // the statement as its parse kind names it
  QVExecutor executor;  // null: its executor is not built yet
  QVActivityClass activityClass;
  Log log;
};

// "The statement cannot run in the current transaction".
constexpr int32_t kEndsCallersTransaction = 246;

// COMMIT and ROLLBACK end the transaction of the statement list only: in a
// routine's body or the text of EXECUTE IMMEDIATE the calling statement
// still runs in that transaction (its rows, handles and log text), so the
// end is refused there.
bool endsCallersTransaction(QVExecuteContext* context) {
  // Either sign is enough to refuse: a parent context, or the EXECUTE IMMEDIATE marker on a
  // context without a parent. In the remaining case the answer is false and no condition is added.
  // On true the condition has been added here, so callers only return 0 and do not report it
  // again.
  if (!context->parent && context->marker != IL2KindExecuteImmediate) return false;
  qvsesExceptionCondition(context, kEndsCallersTransaction);
  return true;
}

// Puts the refusal before any commit work. A refused COMMIT gives 0, otherwise the result of
// qvexecCommit goes back unchanged; the statement node is not read.
int commitStatement(QVExecuteContext* context, IL2Atom*) {
  return endsCallersTransaction(context) ? 0 : qvexecCommit(context);
}
// The same guard as for COMMIT. The table marks ROLLBACK as Cleared and COMMIT as Kept, so
// logStatement is already 0 when the dispatcher calls this one.
int rollbackStatement(QVExecuteContext* context, IL2Atom*) {
  return endsCallersTransaction(context) ? 0 : qvexecRollback(context);
}

// DROP VARIABLES: the session's declared variables go.
int dropVariables(QVExecuteContext* context, IL2Atom*) {
  // The array is released while the context still holds its pointer; setting the pointer to null
  // afterwards keeps later statements on this context from reaching released memory.
  qvaRelease(context->declaredVariables);
  context->declaredVariables = nullptr;
  return 1;
}

}  // namespace

// Stands outside the unnamed namespaces to have external linkage, yet ahead of the table, which
// takes its address. It returns 1 whether or not there is a token parser.
int qvexecSetPositionOfErrors(QVExecuteContext* context, IL2Atom* statement) {
  // Only a slot value of exactly 1 means on; 0, 2 or -1 all mean off. The value is reduced to 0 or
  // 1 once, so that the parser and the context receive the same setting.
  const int32_t on = il2SlotInt(statement, 1) == 1 ? 1 : 0;
  // The parser keeps a switch of its own and may be absent, in which case the context's flag alone
  // carries the setting.
  if (context->tokenParser) qvtpSetTokenPositionMemory(context->tokenParser, on);
  context->detailedErrors = on;
  return 1;
}

namespace {

constexpr QVActivityClass S = QVActivitySelect;
constexpr QVActivityClass Up = QVActivityUpdate;
constexpr QVActivityClass D = QVActivityDelete;
constexpr QVActivityClass I = QVActivityInsert;
constexpr QVActivityClass O = QVActivityOther;
constexpr Log Kept = Log::Kept;
constexpr Log Cleared = Log::Cleared;

// Kind, statement, executor, activity class, log flag; the executor's name
// where it is still to come. The inline kinds of the server (the log
// switches, transaction-log settings, the black-and-white cache, other
// connections, table encryption) come with the server's connection.
constexpr StatementKind kStatementKinds[] = {
    {IL2KindSelectRows, "SelectMultipleRows", qvexecSelect, S, Cleared},  // qvexecSelect
    {IL2KindInsert, "INSERT", qvexecInsert, I, Kept},  // qvexecInsert
    {IL2KindCreateDomain, "CREATE DOMAIN", qvexecCreateDomain, O, Kept},  // qvexecCreateDomain
    {IL2KindCreateIndex, "CREATE INDEX", qvexecCreateIndex, O, Kept},  // qvexecCreateIndex
    {IL2KindCreateLocalTemporaryTable, "CREATE LOCAL TEMPORARY TABLE", qvexecCreateTemporaryTable, O, Kept},  // qvexecCreateTemporaryTable
    {IL2KindCreateGlobalTemporaryTable, "CREATE GLOBAL TEMPORARY TABLE", qvexecCreateTemporaryTable, O, Kept},  // qvexecCreateTemporaryTable
    {IL2KindCreateTable, "CREATE TABLE", qvexecCreateTable, O, Kept},  // qvexecCreateTable
    {IL2KindCreatePseudoTable, "CREATE PSEUDO TABLE", qvexecCreateTable, O, Kept},  // qvexecCreateTable
    {IL2KindCreateSchema, "CREATE SCHEMA", nullptr, O, Kept},  // qvexecCreateSchema
    {IL2KindSelectUnique, "SELECT UNIQUE", qvexecSelectUnique, O, Kept},  // qvexecSelectUnique
    {IL2KindCreateView, "CREATE VIEW", nullptr, O, Kept},  // qvexecCreateView
    {IL2KindCommit, "COMMIT", commitStatement, O, Kept},  // qvexecCommit
    {IL2KindRollback, "ROLLBACK", rollbackStatement, O, Cleared},  // qvexecRollback
    {IL2KindSetUnique, "SET UNIQUE", qvexecSetUnique, O, Kept},  // qvexecSetUnique
    {IL2KindSetUniqueReplication, "SET UNIQUE REPLICATION", qvexecSetUniqueReplication, O, Kept},  // qvexecSetUniqueReplication
    {IL2KindDropIndex, "DROP INDEX", qvexecDropIndex, O, Kept},  // qvexecDropIndex
    {IL2KindDropUser, "DROP USER", qvexecDropUser, O, Kept},
    {IL2KindRenameColumn, "RenameColumnName", qvexecRenameColumn, O, Kept},  // qvexecRenameColumn
    {IL2KindRenameTable, "RenameTableName", qvexecRenameTable, O, Kept},  // qvexecRenameTable
    {IL2KindDelete, "DELETE", qvexecSearchedDelete, D, Kept},  // qvexecSearchedDelete
    {IL2KindUpdate, "UPDATE", qvexecSearchedUpdate, Up, Kept},  // qvexecSearchedUpdate
    {IL2KindSetCatalog, "SET CATALOG", nullptr, O, Kept},  // qvexecSetCatalog
    {IL2KindSetConstraints, "SET CONSTRAINTS", qvexecSetConstraints, O, Kept},  // qvexecSetConstraints
    {IL2KindSetPrepareTable, "SET PREPARE TABLE", nullptr, O, Kept},  // qvexecSetPrepareTable
    {IL2KindSetPreserveTable, "SET PRESERVE TABLE", nullptr, O, Kept},  // qvexecSetPreserveTable
    {IL2KindSetSchema, "SET SCHEMA", nullptr, O, Cleared},  // qvexecSetSchema
    {IL2KindSetTableCache, "SET TABLE CACHE", nullptr, O, Kept},  // qvexecSetTableCache
    {IL2KindSetDopeCache, "SET DOPE CACHE", nullptr, O, Kept},  // qvexecSetDopeCache
    {IL2KindSetTransaction, "SET TRANSACTION", nullptr, O, Cleared},  // qvexecSetTransaction
    {IL2KindSetWriteSQL, "SET WRITE SQL", nullptr, O, Cleared},  // qvexecSetWriteSQL
    {IL2KindSwitchToNewSQLLog, "SWITCH TO NEW SQL LOG", nullptr, O, Cleared},  // dispatcher
    {IL2KindAddColumn, "AddColumn", qvexecAddColumn, O, Kept},  // qvexecAddColumn
    {IL2KindAddDomainConstraint, "AddDomainConstraint", qvexecAddDomainConstraint, O, Kept},  // qvexecAddDomainConstraint
    {IL2KindAddTableConstraint, "AddTableConstraint", qvexecAddTableConstraint, O, Kept},  // qvexecAddTableConstraint
    {IL2KindCreateUser, "CREATE USER", qvexecCreateUser, O, Kept},
    {IL2KindDropColumn, "DropColumn", qvexecDropColumn, O, Kept},  // qvexecDropColumn
    {IL2KindDropColumnDefault, "DropColumnDefault", qvexecDropColumnDefault, O, Kept},  // qvexecDropColumnDefault
    {IL2KindDropDomain, "DROP DOMAIN", qvexecDropDomain, O, Kept},  // qvexecDropDomain
    {IL2KindDropDomainConstraint, "DROP DOMAIN CONSTRAINT", qvexecDropDomainConstraint, O, Kept},  // qvexecDropDomainConstraint
    {IL2KindDropDomainDefault, "DropDomainDefault", qvexecDropDomainDefault, O, Kept},  // qvexecDropDomainDefault
    {IL2KindDropSchema, "DROP SCHEMA", qvexecDropSchema, O, Kept},
    {IL2KindDropTableConstraint, "DropTableConstraint", qvexecDropTableConstraint, O, Kept},  // qvexecDropTableConstraint
    {IL2KindDropTable, "DROP TABLE", qvexecDropTable, O, Kept},  // qvexecDropTable
    {IL2KindDropView, "DROP VIEW", nullptr, O, Kept},  // qvexecDropView
    {IL2KindSetColumnDefault, "SetColumnDefault", qvexecSetColumnDefault, O, Kept},  // qvexecSetColumnDefault
    {IL2KindSetColumnMatch, "SET COLUMN MATCH", nullptr, O, Kept},  // qvexecSetColumnMatch
    {IL2KindAlterUserDefaultSchema, "ALTER USER SET DEFAULT SCHEMA", qvexecAlterUserSetDefaultSchema, O, Kept},
    {IL2KindSetDomainDefault, "SetDomainDefault", qvexecSetDomainDefault, O, Kept},  // qvexecSetDomainDefault
    {IL2KindCreateCollation, "CREATE COLLATION", qvexecCreateCollation, O, Kept},  // qvexecCreateCollation
    {IL2KindCreateTranslation, "CREATE TRANSLATION", qvexecCreateTranslation, O, Kept},  // qvexecCreateTranslation
    {IL2KindGrant, "GRANT", qvexecGrantUsage, O, Kept},
    {IL2KindGrantOnTable, "GRANT", qvexecGrantTablePrivileges, O, Kept},
    {IL2KindRevokeOnTable, "REVOKE", qvexecRevokeTablePrivileges, O, Kept},
    {IL2KindRevoke, "REVOKE", qvexecRevokeUsage, O, Kept},
    {IL2KindSetNames, "SET NAMES", nullptr, O, Kept},  // qvexecSetNames
    {IL2KindSetSessionAuthorization, "SET SESSION AUTHORIZATION", qvexecSetSessionAuthorization, O, Cleared},
    {IL2KindSetTimeZone, "SET TIME ZONE", nullptr, O, Kept},  // qvexecSetTimeZone
    {IL2KindDeclareLocalTemporaryTable, "DECLARE LOCAL TEMPORARY TABLE", qvexecDeclareLocalTemporaryTable, O, Kept},  // qvexecDeclareLocalTemporaryTable
    {IL2KindDropCollation, "DROP COLLATION", qvexecDropCollation, O, Kept},  // qvexecDropCollation
    {IL2KindPositionedUpdate, "UPDATE", qvexecPositionedUpdate, Up, Kept},  // qvexecPositionedUpdate
    {IL2KindPositionedDelete, "DELETE", qvexecPositionedDelete, D, Kept},  // qvexecPositionedDelete
    {IL2KindWriteBackup, "WRITE BACKUP", qvexecWriteBackup, O, Cleared},  // qvexecWriteBackup
    {IL2KindInsertFromFile, "INSERT FROM FILE", qvexecInsertFromFile, O, Kept},  // qvexecInsertFromFile
    {IL2KindInsertFromInput, "INSERT FROM <table> FROM INPUT('<arg string>')", qvexecInsertFromInput, O, Kept},  // qvexecInsertFromInput
    {IL2KindWriteTable, "WRITE TABLE", qvexecWriteQuery, O, Cleared},  // qvexecWriteQuery
    {IL2KindWriteUser, "WRITE USER", qvexecWriteUser, O, Cleared},  // qvexecWriteUser
    {IL2KindSelectPrimaryKey, "SELECT PRIMARY KEY", nullptr, O, Cleared},  // qvexecSelectPrimaryKey
    {IL2KindCreateGroup, "CREATE GROUP", qvexecCreateGroup, O, Kept},
    {IL2KindDropGroup, "DROP GROUP", qvexecDropGroup, O, Kept},
    {IL2KindAddGroupMember, "ALTER GROUP ADD USER", qvexecAlterGroupAddUser, O, Kept},
    {IL2KindDropGroupMember, "ALTER GROUP DROP USER", qvexecAlterGroupDropUser, O, Kept},
    {IL2KindSetDefaultGroup, "ALTER USER SET DEFAULT GROUP", qvexecAlterUserSetDefaultGroup, O, Kept},
    {IL2KindSetDefaultPrivileges, "ALTER TABLE SET DEFAULT PRIVILEGES", qvexecAlterTableSetDefaultPrivileges, O, Kept},
    {IL2KindUpdateRowPrivileges, "UPDATE SET PRIVILEGES", qvexecUpdateSetPrivileges, O, Kept},
    {IL2KindUpdateRowGroup, "UPDATE SET GROUP", qvexecUpdateSetGroup, O, Kept},
    {IL2KindUpdateRowUser, "UPDATE SET USER", qvexecUpdateSetUser, O, Kept},
    {IL2KindSetIndexPreserve, "SET INDEX PRESERVE", qvexecSetIndexPreserve, O, Kept},  // qvexecSetIndexPreserve
    {IL2KindSetPrepareIndex, "SET PREPARE INDEX", qvexecSetPrepareIndex, O, Kept},  // qvexecSetPrepareIndex
    {IL2KindSetIndexCache, "SET INDEX CACHE", qvexecSetIndexCache, O, Kept},  // qvexecSetIndexCache
    {IL2KindExtractCollation, "EXTRACT COLLATION", qvexecExtractCollation, O, Cleared},  // qvexecExtractCollation
    {IL2KindExtractDomain, "EXTRACT DOMAIN", qvexecExtractDomainInfo, O, Cleared},  // qvexecExtractDomainInfo
    {IL2KindExtractSchema, "EXTRACT SCHEMA", qvexecExtractSchema, O, Cleared},  // qvexecExtractSchema
    {IL2KindExtractTable, "EXTRACT TABLE", qvexecExtractTableInfo, O, Cleared},  // qvexecExtractTableInfo
    {IL2KindExtractDatabase, "EXTRACT DATABASE", qvexecExtractDatabase, O, Cleared},  // qvexecExtractDatabase
    {IL2KindExtractLocking, "EXTRACT LOCKING", qvexecExtractLocking, O, Cleared},  // qvexecExtractLocking
    {IL2KindExtractTransaction, "EXTRACT TRANSACTION", qvexecExtractTransaction, O, Cleared},  // qvexecExtractTransaction
    {IL2KindExtractTransactionLogs, "EXTRACT TRANSACTION LOGS", qvexecExtractTransactionLogs, O, Cleared},  // qvexecExtractTransactionLogs
    {IL2KindExtractTranslation, "EXTRACT TRANSLATION", qvexecExtractTranslation, O, Cleared},  // qvexecExtractTranslation
    {IL2KindExtractView, "EXTRACT VIEW", qvexecExtractViewInfo, O, Cleared},  // qvexecExtractViewInfo
    {IL2KindExtractUsage, "EXTRACT USAGE", qvexecExtractUsage, O, Cleared},  // qvexecExtractUsage
    {IL2KindAlterUserPassword, "ALTER USER SET PASSWORD", qvexecAlterUserSetPassword, O, Kept},
    {IL2KindSetPasswd, "SET PASSWD", nullptr, O, Kept},  // qvexecSetPasswd
    {IL2KindSetDatabaseId, "SET DATABASE ID", nullptr, O, Kept},  // qvexecSetDatabaseId
    {IL2KindSetDatabaseTransaction, "SET DATABASE TRANSACTION", nullptr, O, Kept},  // qvexecSetDatabaseTransaction
    {IL2KindSetDescribeTransaction, "SET DESCRIBE TRANSACTION", nullptr, O, Kept},  // qvexecSetDescribeTransaction
    {IL2KindWriteAll, "WRITE ALL", qvexecWriteAllRefused, O, Cleared},  // qvexecWriteAllRefused
    {IL2KindWriteAllOptions, "WRITE ALL", qvexecWriteAll, O, Cleared},  // qvexecWriteAll
    {IL2KindDeclareCursor, "DECLARE CURSOR", qvexecDeclareCursor, O, Kept},  // qvexecDeclareCursor
    {IL2KindOpenCursor, "OPEN CURSOR", qvexecOpenCursor, O, Kept},  // qvexecOpenCursor
    {IL2KindCloseCursor, "CLOSE CURSOR", qvexecCloseCursor, O, Kept},  // qvexecCloseCursor
    {IL2KindDropCursor, "DROP CURSOR", qvexecDropCursor, O, Kept},  // qvexecDropCursor
    {IL2KindFetch, "FETCH FROM CURSOR", qvexecFetchFromCursor, O, Kept},  // qvexecFetchFromCursor
    {IL2KindCreateFunction, "CREATE FUNCTION", qvexecCreateFunction, O, Kept},  // qvexecCreateFunction
    {IL2KindCreateProcedure, "CREATE PROCEDURE", qvexecCreateProcedure, O, Kept},  // qvexecCreateProcedure
    {IL2KindCallProcedure, "CALL PROCEDURE", qvexecCallStoredProcedure, O, Kept},  // qvexecCallStoredProcedure
    {IL2KindDropFunction, "DROP FUNCTION", qvexecDropFunction, O, Kept},  // qvexecDropFunction
    {IL2KindDropProcedure, "DROP PROCEDURE", qvexecDropProcedure, O, Kept},  // qvexecDropProcedure
    {IL2KindExtractProcedure, "EXTRACT PROCEDURE", qvexecExtractProcedure, O, Cleared},  // qvexecExtractProcedure
    {IL2KindExtractFunction, "EXTRACT FUNCTION", qvexecExtractFunction, O, Cleared},  // qvexecExtractFunction
    {IL2KindGrantOnRoutine, "GRANT", qvexecGrantRoutinePrivilege, O, Kept},
    {IL2KindRevokeOnRoutine, "REVOKE", qvexecRevokeRoutinePrivilege, O, Kept},
    {IL2KindDeclareVariables, "DECLARE VARIABLES", qvexecDeclareVariables, O, Kept},  // qvexecDeclareVariables
    {IL2KindReturn, "RETURN", qvexecReturn, O, Kept},  // qvexecReturn
    {IL2KindSetVariable, "SET", qvexecSetVariable, O, Kept},  // qvexecSetVariable
    {IL2KindAlterColumn, "ALTER COLUMN", qvexecAlterColumn, O, Kept},  // qvexecAlterColumn
    {IL2KindSelectInto, "SELECT", qvexecSelectInto, S, Kept},  // qvexecSelectInto
    {IL2KindIf, "IF", qvexecIf, O, Kept},  // qvexecIf
    {IL2KindWhile, "WHILE", qvexecWhile, O, Kept},  // qvexecWhile
    {IL2KindBlock, "BEGIN ... END", qvexecBlock, O, Kept},  // qvexecBlock
    {IL2KindSetCommit, "SET COMMIT", nullptr, O, Kept},  // qvexecSetCommit
    {IL2KindSetCheckOnAddConstraint, "SET CHECK ON ADD CONSTRAINT", nullptr, O, Kept},  // qvexecSetCheckOnAddConstraint
    {IL2KindSetDescribeSelect, "SET DESCRIBE SELECT", nullptr, O, Kept},  // qvexecSetDescribeSelect
    {IL2KindExecuteImmediate, "EXECUTE IMMEDIATE", qvexecExecuteImmediate, O, Cleared},  // qvexecExecuteImmediate
    {IL2KindExecute, "EXECUTE", qvexecExecutePrepared, O, Kept},  // qvexecExecute
    {IL2KindPrepare, "PREPARE", qvexecPrepare, O, Cleared},  // qvexecPrepare
    {IL2KindDropStatement, "DROP STATEMENT", qvexecDropStatement, O, Cleared},  // qvexecDropStatement
    {IL2KindSetMaxFetchSize, "SET MAX FETCH SIZE", nullptr, O, Kept},  // qvexecSetMaxFetchSize
    {IL2KindSetSQLInUsage, "SET SQL IN USAGE", nullptr, O, Kept},  // qvexecSetSQLInUsage
    {IL2KindAddTextIndex, "ADD INDEX", nullptr, O, Kept},  // qvexecAddTavrineIndex
    {IL2KindDropTextIndex, "DROP INDEX", nullptr, O, Kept},  // qvexecDropTavrineIndex
    {IL2KindUpdateTextIndex, "UPDATE INDEX", nullptr, O, Kept},  // qvexecUpdateTavrineIndex
    {IL2KindCreateTransactionLog, "CREATE TRANSACTION LOG", nullptr, O, Cleared},  // dispatcher
    {IL2KindDropTransactionLog, "DROP TRANSACTION LOG", nullptr, O, Kept},  // dispatcher
    {IL2KindSwitchToNewTransactionLog, "SWITCH TO NEW TRANSACTION LOG", nullptr, O, Cleared},  // dispatcher
    {IL2KindSwitchToNewDatabaseLog, "SWITCH TO NEW DATABASE LOG", nullptr, O, Cleared},  // dispatcher
    {IL2KindSetTransactionLogLimit, "SET TRANSACTION LOG LIMIT", nullptr, O, Kept},  // dispatcher
    {IL2KindSetTransactionMax, "SET TRANSACTION MAX TO", nullptr, O, Kept},  // qvexecSetTransactionMax
    {IL2KindUpdateBlackAndWhiteCache, "UPDATE BLACK AND WHITE CACHE", nullptr, O, Kept},  // dispatcher
    {IL2KindDropBusyAction, "DROP BUSY ACTION", nullptr, O, Kept},  // dispatcher
    {IL2KindDropConnection, "DROP CONNECTION", nullptr, O, Cleared},  // dispatcher
    {IL2KindTestAndSetLocking, "TEST AND SET LOCKING ON", nullptr, O, Cleared},  // qvexecTestAndSetLocking
    {IL2KindSetPositionOfErrors, "SET POSITION OF ERRORS", qvexecSetPositionOfErrors, O, Kept},  // qvexecSetPositionOfErrors
    {IL2KindSetConnectionMax, "SET CONNECTION MAX TO", nullptr, O, Kept},  // qvexecSetConnectionMax
    {IL2KindSetCopySQLLogToConsole, "SET COPY SQL LOG TO CONSOLE", nullptr, O, Kept},  // qvexecSetCopySQLLogToConsole
    {IL2KindAddDevice, "ADD DEVICE", nullptr, O, Kept},  // qvexecAddDevice
    {IL2KindAlterDevice, "ALTER DEVICE", nullptr, O, Kept},  // qvexecAlterDevice
    {IL2KindDropDevice, "DROP DEVICE", nullptr, O, Kept},  // qvexecDropDevice
    {IL2KindCreatePartition, "CREATE PARTITION", nullptr, O, Kept},  // qvexecCreatePartition
    {IL2KindAlterPartition, "ALTER PARTITION", nullptr, O, Kept},  // qvexecAlterPartition
    {IL2KindDropPartition, "DROP PARTITION", nullptr, O, Kept},  // qvexecDropPartition
    {IL2KindCreateDiskZone, "CREATE DISK ZONE", nullptr, O, Kept},  // qvexecCreateDiskZone
    {IL2KindDropDiskZone, "DROP DISK ZONE", nullptr, O, Kept},  // qvexecDropDiskZone
    {IL2KindDiskZoneAddPartition, "ALTER DISK ZONE ADD PARTITION", nullptr, O, Kept},  // qvexecDiskZoneAddPartition
    {IL2KindDiskZoneDropPartition, "ALTER DISK ZONE DROP PARTITION", nullptr, O, Kept},  // qvexecDiskZoneDropPartition
    {IL2KindSetTableDiskZone, "ALTER TABLE SET DISK ZONE", nullptr, O, Kept},  // qvexecSetDiskZone
    {IL2KindSetIndexDiskZone, "ALTER INDEX SET DISK ZONE", nullptr, O, Kept},  // qvexecSetDiskZone
    {IL2KindFlushVersion, "FLUSH VERSION", nullptr, O, Kept},  // qvexecFlushVersion
    {IL2KindOptimizeDatabase, "OPTIMIZE DATABASE", nullptr, O, Kept},  // qvexecOptimizeDatabase
    {IL2KindDropTableEncryption, "DROP TABLE ENCRYPTION", nullptr, O, Kept},  // dispatcher
    {IL2KindSetTableEncryption, "SET TABLE ENCRYPTION", nullptr, O, Kept},  // qvexecSetTableEncryption
    {IL2KindDropVariables, "DROP VARIABLES", dropVariables, O, Kept},  // dispatcher
    {IL2KindSetReturnCompletionCondition, "SET RETURN COMPLETION CONDITION", nullptr, O, Kept},  // qvexecSetReturnCompletionCondition
    {IL2KindSetReturnMetaData, "SET RETURN META_DATA", nullptr, O, Kept},  // qvexecSetReturnMetaData
    {IL2KindRestoreFromBackup, "RESTORE FROM BACKUP", qvexecRestoreFiles, O, Kept},  // qvexecRestoreFiles
    {IL2KindCheckDiskZones, "CHECK DISK ZONES", nullptr, O, Kept},  // qvexecCheckDiskZones
    {IL2KindCreateTrigger, "CREATE TRIGGER", nullptr, O, Kept},  // qvexecCreateTrigger
    {IL2KindDropTrigger, "DROP TRIGGER", nullptr, O, Kept},  // qvexecDropTrigger
    {IL2KindExtractTrigger, "EXTRACT TRIGGER", qvexecExtractTriggerInfo, O, Cleared},  // qvexecExtractTriggerInfo
};

// Turns the table into an array indexed by kind, so dispatch needs no search and the order of the
// rows does not matter. Slots without a row stay null, and rowOf passes that null on as an unknown
// kind.
struct KindIndex {
  const StatementKind* rows[kLastKind - kFirstKind + 1] = {};
  constexpr KindIndex() {
    // Two rows of one kind would compile and the later one would win, so a kind must stand in the
    // table only once. A row with a kind outside the bounds would write outside the array, which
    // constant evaluation rejects at compile time. The stored pointers refer to the static table
    // and stay valid as long as the program runs.
    for (const StatementKind& row : kStatementKinds) rows[row.kind - kFirstKind] = &row;
  }
};
// Being constexpr, the index is complete before any start-up code runs, so an executor can be
// installed at any point of start-up.
constexpr KindIndex kIndex{};

// Executors put in place of the table's at start-up, before sessions run
// (tests install small ones); read-only afterwards.
QVExecutor gInstalled[kLastKind - kFirstKind + 1] = {};

// The row of a kind, or null both for a kind outside the bounds and for a gap between them;
// callers treat the two alike.
const StatementKind* rowOf(int kind) {
  // The bounds are tested before the subtraction is used as an index: kind 48 would give slot -1
  // and kind 377 slot 328, one past the end.
  return kind >= kFirstKind && kind <= kLastKind ? kIndex.rows[kind - kFirstKind] : nullptr;
}

// Adds one statement to the server's count for its class. Without a server or a counting service
// nothing is counted and execution goes on. For a context with a server qvecServices must return a
// table, since only the table's entries are tested for null.
void count(QVExecuteContext* context, QVActivityClass activityClass) {
  const QVExecServices* services = qvecServices();
  if (context->server && services->qvsrvCountStatement) services->qvsrvCountStatement(context->server, activityClass);
}

// False when there is no server or no service to ask, so a context without a server starts each
// statement with logging on.
bool bootstrapping(QVExecuteContext* context) {
  const QVExecServices* services = qvecServices();
  return context->server && services->qvsrvBootstrapping && services->qvsrvBootstrapping(context->server);
}

// Reports a statement whose row has no executor and for which none was installed. Returning 0
// makes it look like an executor that failed, so a statement list stops there.
int notBuilt(QVExecuteContext* context, const StatementKind& row) {
  // The fixed words take 34 characters and the longest name in the table, that of INSERT FROM
  // INPUT, takes 46, so 81 bytes with the terminator are enough today. A much longer name would be
  // cut off by snprintf, not written past the end.
  char text[160];
  snprintf(text, sizeof text, "the execution of %s is not built yet", row.name);
  qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, text);
  return 0;
}

}  // namespace

// Lays an executor over the table's for one kind. Passing null takes it away again, and the
// table's own executor applies as before. A kind without a row is refused, because the dispatcher
// looks at gInstalled only after it has found a row.
bool qvexecInstallExecutor(int kind, QVExecutor executor) {
  // A row also proves that the kind lies within the bounds, so this test has to come before the
  // store below.
  if (!rowOf(kind)) return false;
  gInstalled[kind - kFirstKind] = executor;
  return true;
}

// Gives the facts of a row without running anything. Each output pointer may be null when its
// answer is not wanted, and when the result is false none of them has been written.
bool qvexecStatementKindInfo(int kind, QVActivityClass* activityClass, bool* clearsLog, bool* hasExecutor) {
  const StatementKind* row = rowOf(kind);
  if (!row) return false;
  if (activityClass) *activityClass = row->activityClass;
  if (clearsLog) *clearsLog = row->log == Log::Cleared;
  // Tells of the table's own executor only: installing one for a kind whose entry is null does not
  // turn this answer to true.
  if (hasExecutor) *hasExecutor = row->executor != nullptr;
  return true;
}

// Runs one statement and returns 1 on success. Outside bootstrapping a DELETE, for example, starts
// with logStatement 1, is counted as a delete, keeps the flag because its row says Kept, and then
// runs. The executor's 1 is returned unless the transaction has meanwhile taken on a failure.
int qvexecExecuteStatement(QVExecuteContext* context, IL2Atom* statement) {
  const int kind = il2Kind(statement);
  if (qvsrvDebugLevel > 0) qvprWriteStandard("Checked OK, executing");
  // Left in place after the executor returns, because the list loop reads it. A nested dispatch on
  // the same context overwrites it, so after a compound statement it may name the last inner
  // statement instead of the compound.
  context->statementKind = kind;
  // Set afresh for each statement, so that the 0 left by an earlier Cleared statement does not
  // carry over to the next one.
  context->logStatement = bootstrapping(context) ? 0 : 1;
  const StatementKind* row = rowOf(kind);
  // A kind without a row keeps this 0: it is counted as other and fails, with no condition added
  // in this function.
  int result = 0;
  bool counted = false;
  if (row) {
    // These classes are counted before the call, so a statement that fails is counted as well, and
    // it comes ahead of any inner statements its executor dispatches.
    if (row->activityClass != QVActivityOther) {
      count(context, row->activityClass);
      counted = true;
    }
    // Has to follow the bootstrapping test, which would set the flag again, and to precede the
    // executor, so that the executor already finds it final. WRITE BACKUP goes from 1 to 0 here.
    if (row->log == Log::Cleared) context->logStatement = 0;
    // An installed executor goes before the table's and can also serve a kind whose entry is null,
    // such as CREATE SCHEMA. Only when both are null does notBuilt answer.
    const QVExecutor executor = gInstalled[kind - kFirstKind] ? gInstalled[kind - kFirstKind] : row->executor;
    result = executor ? executor(context, statement) : notBuilt(context, *row);
  }
  // Reached with counted still false for O rows and for kinds without a row, whether or not the
  // statement succeeded. Each dispatch is thus counted once. Inner statements that a block
  // dispatches through this function are counted before the block itself.
  if (!counted) count(context, QVActivityOther);
  // A failure another thread set on the transaction (a cancellation, a
  // lost lock) undoes the statement's success; COMMIT and ROLLBACK report
  // it themselves.
  if (result == 1 && kind != IL2KindCommit && kind != IL2KindRollback && context->transaction) {
    // Asked only after the executor has returned, so a failure that arrived while it ran is seen.
    // A statement that already failed skips this and keeps its own error.
    const uint32_t failure = qvtTransactionFailure(context->transaction);
    if (failure != 0) {
      // The failure value serves directly as the condition's number. Only the statement's result
      // changes to 0; no rollback happens at this point.
      qvsesExceptionCondition(context, static_cast<int32_t>(failure));
      return 0;
    }
  }
  return result;
}

// Runs the statements in order on one context. An empty list gives 1, and the first failure gives
// 0 without undoing here what earlier statements did. For INSERT, RETURN, DELETE the DELETE is not
// run and the result is 1. A caller that must tell a RETURN from a normal end has to look at
// context->statementKind, since both give 1.
int qvexecExecuteStatementList(QVExecuteContext* context, IL2Atom* list) {
  for (int i = 0; i < il2ListCount(list); i++) {
    // Compared with 1 and not with 0, so that any other value an executor returns, a negative one
    // included, also stops the list and is passed on as 0.
    if (qvexecExecuteStatement(context, il2ListItem(list, i)) != 1) return 0;
    // Reads the context and not the list item, so a RETURN dispatched last inside a nested
    // statement on this context ends the outer list too. It must directly follow the dispatch,
    // before another one can overwrite the kind. A RETURN that failed has already left above with
    // 0.
    if (context->statementKind == IL2KindReturn) return 1;
  }
  return 1;
}
