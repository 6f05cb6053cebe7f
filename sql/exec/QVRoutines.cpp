/*
 * Creates, calls and drops stored functions and procedures. Creation checks the header, then the
 * body, and writes the routine's catalogue rows, among them the body as a packed tree. A call
 * unpacks that tree, binds one record to each parameter, and checks and runs the statements one by
 * one in a pushed context, through which RETURN reaches the caller's result record. Dropping
 * removes the dependent rows and the routine's own row last. Both kinds of routine share this code
 * and are told apart by a kind word or a context kind.
 */
#include "QVRoutines.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVCheckRoutines.h"
#include "QVCheckStatement.h"
#include "QVCommitRollback.h"
#include "QVCompound.h"
#include "QVDefinitionRows.h"
#include "QVEvaluate.h"
#include "QVExecContext.h"
#include "QVExecDescriptors.h"
#include "QVExecValues.h"
#include "QVExecuteStatement.h"
#include "QVGenerateSQL.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"

namespace {

constexpr uint32_t kRoutineCatalog = 1, kRoutineSchema = 2, kRoutineSpecific = 3, kRoutineName = 4,
                   kRoutineParameters = 5, kRoutineText = 6, kRoutineTree = 7, kRoutineKind = 8, kRoutineResult = 9;
constexpr uint32_t kParameterRoutine = 1, kParameterMode = 2, kParameterName = 3, kParameterType = 4,
                   kParameterPosition = 5;
constexpr uint32_t kPrivilegeGrantor = 1, kPrivilegeGrantee = 2, kPrivilegeCatalog = 3, kPrivilegeSchema = 4,
                   kPrivilegeRoutine = 5, kPrivilegeGrantable = 6;
constexpr uint32_t kDescriptorKeyColumn = 0;
// Indexed by the parameter's mode, so the order must follow the mode numbers 0 to 2.
const char* const kModeTexts[] = {"IN", "OUT", "INOUT"};
constexpr int32_t kMaxRoutineDepth = 32;

bool counted(const QVExecuteContext* context) { return context->errorCount != 0 || context->exceptionCount != 0; }

// Ends a new catalogue row and lets it go; false when it cannot be stored.
bool store(QVTRow* row) {
  // The row is released whether or not it could be ended, so callers must take what they need from
  // it, such as its key, beforehand.
  const bool ended = qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  return ended;
}

// A routine's types are found by their descriptors' keys. Their object key
// stays none: row keys are counted per table, so a routine's key may be a
// table's, whose descriptors are read by object key.
int32_t descriptorKey(QVExecuteContext* context, const IL2Atom* type) {
  QVTRow* descriptor = qvexecWriteDataTypeDescriptor(context, IL2NoKey, IL2NoKey, type);
  if (!descriptor) return IL2NoKey;
  const int32_t key = qvcatIntColumn(descriptor, kDescriptorKeyColumn);
  qvtReleaseRow(descriptor);
  return key;
}

// Compares the whole column with the word, exactly and by bytes. A null word asks the opposite
// question: whether the column is null or empty, as it is in rows written without a kind.
bool hasWord(QVTRow* row, uint32_t column, const char* word) {
  uint32_t length = 0;
  const uint8_t* text = qvtGetColumnValue(row, column, &length);
  if (!word) return !text || length == 0;
  return text && length == std::strlen(word) && std::memcmp(text, word, length) == 0;
}

// The rows naming the routine as used (left by a DROP without RESTRICT).
bool deleteUsesOf(QVExecuteContext* context, int32_t key) {
  const int32_t uses = qvcatTableId(context, QVBT_TRIGGER_OBJECT_USAGE);
  // A catalogue without the table has no uses to delete, which counts as success.
  if (uses < 0) return true;
  if (!qvcatOpenTableForUpdate(context, uses)) return false;
  bool ok = true;
  // Rows are found by the object's key alone. Since keys are counted per table, key 12 may be a
  // table's as well as a routine's, so the kind word decides which rows are deleted.
  QVTRowSet* set = qvcatRowsByColumnValue(context, uses, QVRoutineUseObject, key);
  for (bool more = set && qvtrsFirst(set); more && ok; more = qvtrsNext(set))
    if (hasWord(qvtrsCurrent(set), QVRoutineUseKind, QVRoutineUseWord)) ok = qvtMarkRowDeleted(qvtrsCurrent(set));
  if (set) qvtrsRelease(set);
  return ok;
}

// The routine's row, its parameters' rows, its creator's EXECUTE privilege
// and its uses; false after a failure was reported.
bool insertRows(QVExecuteContext* context, IL2Atom* header, const char* kindWord, const uint8_t* body,
                const std::vector<int32_t>& used) {
  IL2Atom* name = il2Slot(header, IL2RoutineHeaderSlotName);
  IL2Atom* parameters = il2Slot(header, IL2RoutineHeaderSlotParameters);
  const char* text = il2SlotStringText(name, 4);
  QVTRow* routine = qvexecNewCatalogueRow(context, QVBT_PSM_ROUTINES);
  if (!routine) return false;
  // The key is read before the row is stored and released; the parameters, the privilege and the
  // uses all refer to it.
  const int32_t key = qvcatIntColumn(routine, 0);
  char specific[QVVariableNameSize + 16];
  // Without a given specific name one is built from name and key, so overloads stay distinct:
  // routine F with key 12 becomes _F_12. The buffer leaves 16 characters beyond the name's size
  // for the two underscores and the key.
  if (IL2Atom* given = il2Slot(header, IL2RoutineHeaderSlotSpecificName))
    snprintf(specific, sizeof specific, "%s", il2SlotStringText(given, 4));
  else
    snprintf(specific, sizeof specific, "_%s_%d", text, key);
  // The body's text as the catalogue shows it, regenerated from the tree.
  IL1Atom* tree = il1UnpackTree(context, body);
  // A body that cannot be turned back into text gets an empty text column and creation goes on,
  // because calls run from the packed tree and not from this text.
  const bool written = tree && qvgsqlStatements(context, tree) && context->sqlTextLength > 0;
  bool ok = qvexecSetIntColumn(routine, kRoutineCatalog, il2SlotInt(name, 1)) &&
            qvexecSetIntColumn(routine, kRoutineSchema, il2SlotInt(name, 2)) &&
            qvexecSetTextColumn(routine, kRoutineSpecific, specific) && qvexecSetTextColumn(routine, kRoutineName, text) &&
            qvexecSetIntColumn(routine, kRoutineParameters, il2ListCount(parameters)) &&
            qvexecSetTextColumn(routine, kRoutineText, written ? context->sqlText : "") &&
            qvtSetColumnValue(routine, kRoutineTree, body, uint32_t(il1PackedSize(body))) &&
            qvexecSetTextColumn(routine, kRoutineKind, kindWord);
  // Only a function has a result type; for a procedure the column is left unset.
  if (ok && std::strcmp(kindWord, QVRoutineFunction) == 0) {
    const int32_t result = descriptorKey(context, il2Slot(header, IL2RoutineHeaderSlotReturnType));
    ok = result != IL2NoKey && qvexecSetIntColumn(routine, kRoutineResult, result);
  }
  // store comes first in the test so that the row is released even when a column could not be set.
  // The loops below keep the same order for the same reason.
  if (!store(routine) || !ok) return false;
  for (int i = 0; i < il2ListCount(parameters); i++) {
    IL2Atom* parameter = il2ListItem(parameters, i);
    QVTRow* row = qvexecNewCatalogueRow(context, QVBT_PSM_PARAMETERS);
    if (!row) return false;
    // A mode outside 0 to 2 is written as IN, which keeps the index inside the table of words.
    const int32_t mode = il2SlotInt(parameter, IL2RoutineParameterSlotMode);
    const int32_t type = descriptorKey(context, il2Slot(parameter, IL2RoutineParameterSlotType));
    // Each parameter's row names its routine by key and carries its position counted from 1, so
    // the first parameter of the list gets 1.
    const bool stored = type != IL2NoKey && qvexecSetIntColumn(row, kParameterRoutine, key) &&
                        qvexecSetTextColumn(row, kParameterMode, kModeTexts[mode >= 0 && mode <= 2 ? mode : 0]) &&
                        qvexecSetTextColumn(row, kParameterName, il2SlotStringText(parameter, IL2RoutineParameterSlotName)) &&
                        qvexecSetIntColumn(row, kParameterType, type) && qvexecSetIntColumn(row, kParameterPosition, i + 1);
    if (!store(row) || !stored) return false;
  }
  QVTRow* privilege = qvexecNewCatalogueRow(context, QVBT_EXECUTE_PRIVILEGES);
  if (!privilege) return false;
  const QVCheckServices* services = qviswServices();
  // The system user is entered as the grantor and the session's user as the grantee; without a
  // server the grantor has no key.
  const int32_t system =
      context->server && services->qvsrvSystemUserKey ? services->qvsrvSystemUserKey(context->server) : IL2NoKey;
  const bool granted = qvexecSetIntColumn(privilege, kPrivilegeGrantor, system) &&
                       qvexecSetIntColumn(privilege, kPrivilegeGrantee, qviswSessionUserKey(context)) &&
                       qvexecSetIntColumn(privilege, kPrivilegeCatalog, il2SlotInt(name, 1)) &&
                       qvexecSetIntColumn(privilege, kPrivilegeSchema, il2SlotInt(name, 2)) &&
                       qvexecSetIntColumn(privilege, kPrivilegeRoutine, key) &&
                       qvexecSetTextColumn(privilege, kPrivilegeGrantable, "YES");
  // The uses come last, written with the new routine as the user.
  return store(privilege) && granted && qvexecInsertRoutineUses(context, key, QVRoutineUseWord, used);
}

int createRoutine(QVExecuteContext* context, IL2Atom* statement, const char* kindWord) {
  auto* definition = static_cast<IL1Atom*>(il2SlotPtr(statement, IL2CreateRoutineSlotBody));
  // The body is checked against the header made here, so an error in the header stops the work
  // before the body is looked at.
  IL2Atom* header = qviswCheckRoutineHeader(context, definition, kindWord);
  if (counted(context)) return 0;
  QVRoutineUses uses;
  const uint8_t* body = qviswCheckRoutineBody(context, definition, header);
  if (!body || counted(context)) return 0;
  if (!insertRows(context, header, kindWord, body, uses.keys())) {
    // This general condition is added only when nothing else was counted, so a more exact report
    // is not followed by a vaguer one.
    if (!counted(context)) qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "the routine's rows cannot be written");
    return 0;
  }
  return 1;
}

// One call: the arguments, the body run in a routine context, the OUT
// values back. result is the function's record (null for CALL).
int call(QVExecuteContext* context, int32_t contextKind, IL2Atom* routine, IL2Atom* parameters, IL2Atom* arguments,
         IL2Atom* resultType, QVExpr* result) {
  // Each nested call takes a share of the thread's stack: a routine that
  // calls itself without end is refused, not left to overflow it.
  if (context->routineDepth >= kMaxRoutineDepth) {
    qvsesExceptionCondition2(context, QVERR_NESTING_TOO_DEEP, "routine calls");
    return 0;
  }
  // The node is a procedure or a function, and each keeps its key in a slot of its own.
  const int32_t key = il2SlotInt(routine, contextKind == IL2KindCallProcedure ? IL2ProcedureSlotKey : IL2FunctionSlotKey);
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_PSM_ROUTINES), key);
  if (!row) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "the routine is gone");
    return 0;
  }
  uint32_t length = 0;
  const uint8_t* packed = qvtGetColumnValue(row, kRoutineTree, &length);
  // The tree is unpacked while the row is still held, because the packed bytes are read from the
  // row's column.
  IL1Atom* body = packed ? il1UnpackStoredTree(context, packed, length) : nullptr;
  const int32_t catalogKey = qvcatIntColumn(row, kRoutineCatalog), schemaKey = qvcatIntColumn(row, kRoutineSchema);
  qvtReleaseRow(row);
  const int count = il2ListCount(parameters);
  // Sized once and never grown: the parameters are given the addresses of these records below, and
  // a reallocation would leave them pointing at freed memory.
  std::vector<QVExpr> records(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    IL2Atom* parameter = il2ListItem(parameters, i);
    IL2Atom* type = il2Slot(parameter, IL2RoutineParameterSlotType);
    QVExpr& record = records[size_t(i)];
    qvexecClearValue(&record);
    // An OUT parameter starts as a null of its type and its argument is not evaluated; IN and
    // INOUT take the argument's value, converted to the parameter's type.
    if (il2SlotInt(parameter, IL2RoutineParameterSlotMode) == IL2ModeOut) {
      qvexecSetType(&record, type);
      record.isNull = 1;
    } else {
      QVExpr value;
      qvexecEvaluateExpression(context, il2ListItem(arguments, i), &value);
      if (value.isNull) {
        qvexecSetType(&record, type);
        record.isNull = 1;
      } else if (qvexecConvertValue(context, &value, type, &record, 1) != 0 && contextKind == IL2KindCallProcedure) {
        if (context->exceptionCount == 0) qvsesExceptionCondition(context, QVERR_CONVERSION);
      }
    }
    // The body finds a parameter's value through this slot, which points at the local record until
    // the end of the call.
    il2SetSlot(parameter, IL2ColumnSlotTableInterface, static_cast<void*>(&record));
  }
  int outcome = 0;
  // For a procedure any counted error or exception keeps the body from running. For a function
  // only errors do, so an exception counted earlier in the query does not stop it here.
  const bool blocked = contextKind == IL2KindCallProcedure ? counted(context) : context->errorCount != 0;
  if (body && !blocked) {
    QVExecuteContext* inner = qvecPushStatementContext(context, contextKind);
    // The routine's own catalogue and schema are set in the inner context, not those of the
    // caller.
    inner->catalogKey = catalogKey;
    inner->schemaKey = schemaKey;
    inner->routineVariables = parameters;
    inner->variableType = resultType;
    // This is where RETURN writes its value; both this and the type are null for a procedure.
    inner->variableValue = result;
    outcome = 1;
    bool rowsLogged = false;
    // Each statement is checked just before it runs, after the earlier ones have been executed,
    // and the first failure ends the body.
    for (IL1Atom* cell = body; cell && outcome == 1; cell = il1ListNext(cell)) {
      // The referenced objects stay: the caller's array is shared, and a
      // query calling the function still reads its own.
      IL2Atom* compiled = qviswCheckStatement(inner, il1ListItem(cell));
      if (!compiled || counted(inner) || qvexecExecuteStatement(inner, compiled) != 1 || counted(inner)) {
        outcome = 0;
        break;
      }
      // A statement whose kind is logged but that cleared its flag logged
      // its rows one by one.
      bool clears = true;
      if (qvexecStatementKindInfo(il2Kind(compiled), nullptr, &clears, nullptr) && !clears && !inner->logStatement)
        rowsLogged = true;
      // RETURN ends the body successfully; the statements after it are neither checked nor run.
      if (inner->statementKind == IL2KindReturn) break;
    }
    // Failures inside the loop only break out of it, so the pushed context is popped on every
    // path.
    context = qvecPopStatementContext(inner);
    // The outermost CALL's text is not logged beside the rows its body
    // logged: a replay would apply them twice.
    if (rowsLogged && contextKind == IL2KindCallProcedure && context->routineDepth == 0) context->logStatement = 0;
  } else if (!body) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "the routine's body cannot be read");
  }
  // OUT and INOUT values are written back only after the body succeeded; a failed call assigns
  // none of them. An argument that has no variable record is passed over.
  for (int i = 0; i < count && outcome == 1; i++) {
    IL2Atom* parameter = il2ListItem(parameters, i);
    if (il2SlotInt(parameter, IL2RoutineParameterSlotMode) == IL2ModeIn) continue;
    IL2Atom* target = il2ListItem(arguments, i);
    if (QVExpr* record = qvexecVariableRecord(context, target))
      if (qvexecAssignToVariable(context, target, record, &records[size_t(i)]) != 0) outcome = 0;
  }
  // The records end with this function, so the parameters must not keep their addresses. This runs
  // after failed calls too.
  for (int i = 0; i < count; i++)
    il2SetSlot(il2ListItem(parameters, i), IL2ColumnSlotTableInterface, static_cast<void*>(nullptr));
  return outcome;
}

int dropRoutine(QVExecuteContext* context, int32_t key) {
  const int32_t routines = qvcatTableId(context, QVBT_PSM_ROUTINES);
  QVTRow* row = qvcatRowByKey(context, routines, key);
  if (!row) return 0;
  // The result type's key is read now because its descriptor is deleted further down, from this
  // key alone.
  const int32_t result = qvcatIntColumn(row, kRoutineResult);
  qvtReleaseRow(row);
  // The uses are cleared in both directions: those where this routine is the user, and those where
  // others name it as used. The chain stops at the first failure.
  bool ok = qvexecDeleteCatalogueRows(context, QVBT_PSM_PARAMETERS, key, 0) &&
            qvexecDeleteRoutineUses(context, key, QVRoutineUseWord) && deleteUsesOf(context, key);
  if (ok && result != IL2NoKey) {
    QVTRow* descriptor = qvcatDataTypeDescriptorRow(context, result, 1);
    if (descriptor) {
      ok = qvtMarkRowDeleted(descriptor);
      qvtReleaseRow(descriptor);
    }
  }
  QVTTableHandle* privileges = qvcatOpenTableForUpdate(context, qvcatTableId(context, QVBT_EXECUTE_PRIVILEGES));
  QVTRowSet* granted = qvcatRowsByColumnValue(context, qvcatTableId(context, QVBT_EXECUTE_PRIVILEGES),
                                              kPrivilegeRoutine, key);
  for (bool more = ok && privileges && granted && qvtrsFirst(granted); more; more = qvtrsNext(granted))
    ok = qvtMarkRowDeleted(qvtrsCurrent(granted));
  if (granted) qvtrsRelease(granted);
  if (!qvcatOpenTableForUpdate(context, routines)) return 0;
  // The row was released above, so it is fetched again once the table is open for update. Being
  // deleted last, it is still there while its dependents are removed.
  row = qvcatRowByKey(context, routines, key);
  if (!row) return 0;
  ok = ok && qvtMarkRowDeleted(row);
  qvtReleaseRow(row);
  return ok ? 1 : 0;
}

}  // namespace

int qvexecCreateFunction(QVExecuteContext* context, IL2Atom* statement) {
  return createRoutine(context, statement, QVRoutineFunction);
}

int qvexecCreateProcedure(QVExecuteContext* context, IL2Atom* statement) {
  return createRoutine(context, statement, QVRoutineProcedure);
}

// Passes neither a result type nor a result record, which lets RETURN inside a procedure end the
// body without a value.
int qvexecCallStoredProcedure(QVExecuteContext* context, IL2Atom* statement) {
  IL2Atom* procedure = il2Slot(statement, IL2CallProcedureSlotProcedure);
  return call(context, IL2KindCallProcedure, procedure, il2Slot(procedure, IL2ProcedureSlotParameters),
              il2Slot(statement, IL2CallProcedureSlotArguments), nullptr, nullptr);
}

void qvexecCallStoredFunction(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  IL2Atom* function = il2Slot(node, IL2CallFunctionSlotFunction);
  IL2Atom* type = il2Slot(node, 1);
  // The result is made a null of the function's type first, so a call that fails before RETURN, or
  // a body that never reaches one, yields null. The outcome of the call is not returned; failures
  // show in the context's counts.
  qvexecClearValue(result);
  qvexecSetType(result, type);
  result->isNull = 1;
  call(context, IL2KindCallFunction, function, il2Slot(function, IL2FunctionSlotParameters),
       il2Slot(node, IL2CallFunctionSlotArguments), type, result);
  // Set after the call, when RETURN has had its chance to replace the null.
  result->isLoaded = result->isNull ? 0 : 1;
}

// Evaluates the value and converts it to the function's type straight into the caller's record. It
// returns 1 even when a condition was reported; the loop in call() notices that from the counts
// and ends the body as failed.
int qvexecReturn(QVExecuteContext* context, IL2Atom* statement) {
  QVExpr* result = context->variableValue;
  auto* type = static_cast<IL2Atom*>(context->variableType);
  // Without a record and a type there is nowhere to put a value, as in a procedure, so the
  // expression is not even evaluated.
  if (!result || !type) return 1;
  QVExpr value;
  qvexecEvaluateExpression(context, il2Slot(statement, IL2ReturnSlotValue), &value);
  if (value.isNull) {
    qvexecClearValue(result);
    qvexecSetType(result, type);
    result->isNull = 1;
  } else if (qvexecConvertValue(context, &value, type, result, 1) != 0 && context->exceptionCount == 0) {
    qvsesExceptionCondition(context, QVERR_CONVERSION);
  }
  return 1;
}

int qvexecDropFunction(QVExecuteContext* context, IL2Atom* statement) {
  return dropRoutine(context, il2SlotInt(il2Slot(statement, IL2RoutineStatementSlotRoutine), IL2FunctionSlotKey));
}

int qvexecDropProcedure(QVExecuteContext* context, IL2Atom* statement) {
  return dropRoutine(context, il2SlotInt(il2Slot(statement, IL2RoutineStatementSlotRoutine), IL2ProcedureSlotKey));
}

bool qvexecInsertRoutineUses(QVExecuteContext* context, int32_t userKey, const char* userKind,
                             const std::vector<int32_t>& routines) {
  const int32_t table = qvcatTableId(context, QVBT_TRIGGER_OBJECT_USAGE);
  // A user without routine uses returns before the table is opened, so the column test below
  // cannot refuse it.
  if (routines.empty() || table < 0) return true;
  // A catalogue made before uses named their user's kind has no column for
  // it (the server adds it when it opens the database; other programs do
  // not): a row without the kind would be taken for a trigger's, and none
  // would let DROP ... RESTRICT drop a routine in use, so the user is refused.
  QVTTableHandle* uses = qvcatOpenTableForUpdate(context, table);
  if (!uses) return false;
  // Columns count from 0, so the kind's index must be below the number of columns: with four
  // columns, index 4 does not exist.
  if (!uses->layout || qvtLayoutColumnCount(uses->layout) <= QVRoutineUseUserKind) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE,
                             "routine uses in a TRIGGER_OBJECT_USAGE of four columns; start the server on the "
                             "database once to add its fifth");
    return false;
  }
  // One row per used routine. The first that fails ends the loop, and the rows already written
  // stay in the transaction.
  for (int32_t routine : routines) {
    QVTRow* row = qvexecNewCatalogueRow(context, QVBT_TRIGGER_OBJECT_USAGE);
    if (!row) return false;
    const bool set = qvexecSetIntColumn(row, QVRoutineUseUser, userKey) &&
                     qvexecSetTextColumn(row, QVRoutineUseKind, QVRoutineUseWord) &&
                     qvexecSetIntColumn(row, QVRoutineUseObject, routine) &&
                     qvexecSetTextColumn(row, QVRoutineUseUserKind, userKind);
    if (!store(row) || !set) return false;
  }
  return true;
}

// Deletes the rows in which this object is the user, where deleteUsesOf deletes those in which it
// is the one used. The kind is compared because users of different kinds may have the same key; a
// null kind selects the rows that carry none.
bool qvexecDeleteRoutineUses(QVExecuteContext* context, int32_t userKey, const char* userKind) {
  const int32_t uses = qvcatTableId(context, QVBT_TRIGGER_OBJECT_USAGE);
  if (uses < 0) return true;
  if (!qvcatOpenTableForUpdate(context, uses)) return false;
  bool ok = true;
  QVTRowSet* set = qvcatRowsByIntKey(context, uses, userKey, 0);
  for (bool more = set && qvtrsFirst(set); more && ok; more = qvtrsNext(set))
    if (hasWord(qvtrsCurrent(set), QVRoutineUseUserKind, userKind)) ok = qvtMarkRowDeleted(qvtrsCurrent(set));
  if (set) qvtrsRelease(set);
  return ok;
}
