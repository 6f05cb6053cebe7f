#include "QVCompound.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCheckQuery.h"
#include "QVCheckScope.h"
#include "QVCheckStatement.h"
#include "QVCheckVariables.h"
#include "QVCollations.h"
#include "QVEvaluate.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecValues.h"
#include "QVExecuteStatement.h"
#include "QVGenerateSQL.h"
#include "QVParseExpressions.h"
#include "QVParseCursors.h"
#include "QVParseStatements.h"
#include "QVPrint.h"
#include "QVPreparedStatements.h"
#include "QVSessionErrors.h"
#include "QVTTransaction.h"
#include "QVTokenParser.h"

namespace {

bool counted(const QVExecuteContext* context) { return context->errorCount != 0 || context->exceptionCount != 0; }

int32_t replyCount(const QVExecuteContext* context) { return qvaCount(context->stmtReplies); }

// The truth of a condition; UNKNOWN as well when its evaluation failed.
uint8_t truthOf(QVExecuteContext* context, IL2Atom* condition) {
  QVExpr value;
  qvexecEvaluateExpression(context, condition, &value);
  return value.convStatus != 0 ? uint8_t(QVTruthUnknown) : qvexecTruthOf(&value);
}

// Runs a statement list that may be absent (an empty branch).
int runList(QVExecuteContext* context, IL2Atom* list) { return list ? qvexecExecuteStatementList(context, list) : 1; }

// A block left unchecked: each statement is checked when the one before it
// has run.
int runUnchecked(QVExecuteContext* context, IL1Atom* block) {
  for (IL1Atom* cell = il1Child(block, 1); cell; cell = il1ListNext(cell)) {
    IL2Atom* compiled = qviswCheckStatement(context, il1ListItem(cell));
    if (!compiled || counted(context)) return 0;
    if (qvexecExecuteStatement(context, compiled) != 1) return 0;
    if (context->statementKind == IL2KindReturn) return 1;
  }
  return 1;
}

QVExpr* entryRecord(QVArray* variables, const char* name) {
  for (int32_t i = 0; name && i < qvaCount(variables); i++) {
    auto* entry = static_cast<char*>(qvaObjectAtIndex(variables, i));
    if (!entry || strnlen(entry, QVVariableNameSize) == QVVariableNameSize || qvcolmCompareNames(entry, name) != 0)
      continue;
    return reinterpret_cast<QVExpr*>(entry + QVVariableNameSize);
  }
  return nullptr;
}

// The room of a declared variable's entry, whose value record is record.
uint8_t* roomOf(QVExpr* record, uint64_t* size) {
  uint8_t* entry = reinterpret_cast<uint8_t*>(record) - QVVariableNameSize;
  std::memcpy(size, entry + QVVariableRoomSizeOffset, sizeof *size);
  return entry + QVVariableRoomOffset;
}

// A pointer into [from, from + length) moved to the same place in to.
template <typename T>
T* moved(T* pointer, const void* from, uint32_t length, uint8_t* to) {
  const auto* base = static_cast<const uint8_t*>(from);
  const auto* at = reinterpret_cast<const uint8_t*>(pointer);
  return at && at >= base && at <= base + length ? reinterpret_cast<T*>(to + (at - base)) : pointer;
}

// Where a value's bytes are: its stored form, else its text or bits.
const void* bytesOf(const QVExpr* record) {
  return record->stored ? record->stored
         : record->chars ? static_cast<const void*>(record->chars)
                         : static_cast<const void*>(record->bits);
}

// The record's bytes copied into room (as long as they), pointed at there.
void moveInto(QVExpr* record, const void* bytes, uint8_t* room) {
  std::memmove(room, bytes, record->length);
  record->chars = moved(record->chars, bytes, record->length, room);
  record->bits = moved(record->bits, bytes, record->length, room);
  if (record->stored) record->stored = room;
}

// Copies value into the record, keeping the record's own type words. A
// declared variable's text and bit values are copied into its entry's room
// (false with exception 230 when they do not fit); a routine parameter's
// record lives only while its call runs.
bool assign(QVExecuteContext* context, QVExpr* record, const QVExpr* value, bool ownsRoom) {
  uint64_t typeWords[7];
  std::memcpy(typeWords, record->typeWords, sizeof typeWords);
  if (value->isNull) {
    qvexecClearValue(record);
    record->isNull = 1;
  } else {
    qvexecCopyValue(record, value);
  }
  std::memcpy(record->typeWords, typeWords, sizeof typeWords);
  const void* bytes = bytesOf(record);
  if (!ownsRoom || !bytes || record->isNull || !(record->chars || record->bits)) return true;
  uint64_t size = 0;
  uint8_t* room = roomOf(record, &size);
  if (record->length > size) {
    qvexecClearValue(record);
    std::memcpy(record->typeWords, typeWords, sizeof typeWords);
    record->isNull = 1;
    qvsesExceptionCondition(context, QVERR_CONVERSION);
    return false;
  }
  moveInto(record, bytes, room);
  return true;
}

// value converted to type into converted: false with exception 230 when it
// does not fit.
bool convertTo(QVExecuteContext* context, QVExpr* value, const IL2Atom* type, QVExpr* converted) {
  if (value->isNull) {
    qvexecClearValue(converted);
    qvexecSetType(converted, type);
    converted->isNull = 1;
    return true;
  }
  if (qvexecConvertValue(context, value, type, converted, 1) == 0) return true;
  if (context->exceptionCount == 0) qvsesExceptionCondition(context, QVERR_CONVERSION);
  return false;
}

}  // namespace

QVExpr* qvexecVariableRecord(QVExecuteContext* context, IL2Atom* variable) {
  if (il2Kind(variable) == IL2KindRoutineParameter)
    return static_cast<QVExpr*>(il2SlotPtr(variable, IL2ColumnSlotTableInterface));
  const char* name = il2SlotStringText(variable, IL2SessionVariableSlotName);
  for (QVExecuteContext* c = context; c; c = c->parent)
    if (QVExpr* record = entryRecord(c->declaredVariables, name)) return record;
  return nullptr;
}

int qvexecPrepare(QVExecuteContext* context, IL2Atom* statement) {
  QVPreparedStatements* store = qvsesPreparedStatementsOf(context);
  if (!store) return 0;
  const uint8_t* packed = il1PackTree(context, static_cast<IL1Atom*>(il2SlotPtr(statement, IL2PrepareSlotStatements)));
  const int32_t handle = packed ? qvsesAddPreparedStatement(store, packed, il1PackedSize(packed)) : -1;
  if (handle < 0) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "the prepared statement cannot be kept");
    return 0;
  }
  const int32_t repliesBefore = replyCount(context);
  if (IL2Atom* query = il2Slot(statement, IL2PrepareSlotQuery)) {
    // Only the result's description is replied; no rows are read.
    QVExecuteContext* child = qvecPushStatementContext(context, IL2KindPrepare);
    child->prepareMode = QVPREPARE_INSIDE;
    const int ran = qvexecExecuteStatement(child, query);
    context = qvecPopStatementContext(child);
    if (ran != 1) return 0;
  }
  // The log names the handle, so a replay can tell which EXECUTE means which.
  if (const QVExecServices* services = qvecServices(); context->session && services->qvsesWriteLogSQLHeader)
    services->qvsesWriteLogSQLHeader(context->session, "C", std::to_string(handle).c_str());
  if (!context->returnMetaData) return 1;
  char text[64];
  if (replyCount(context) > repliesBefore) {
    snprintf(text, sizeof text, "$shandle=%d", handle);
    qvecAddToLatestStmtReply(context, text);
  } else if (!counted(context)) {
    snprintf(text, sizeof text, "%s$shandle=%d$stmt=PREPARE", qvsesStatusCode(context), handle);
    qvecAddStmtReply(context, text);
  }
  return 1;
}

int qvexecExecutePrepared(QVExecuteContext* context, IL2Atom* statement) {
  return runList(context, il2Slot(statement, IL2ExecuteSlotStatements));
}

int qvexecDropStatement(QVExecuteContext* context, IL2Atom* statement) {
  if (QVPreparedStatements* store = qvsesPreparedStatementsOf(context))
    qvsesDropPreparedStatement(store, il2SlotInt(statement, IL2DropStatementSlotHandle));
  return 1;
}

int qvexecBlock(QVExecuteContext* context, IL2Atom* statement) {
  if (auto* parsed = static_cast<IL1Atom*>(il2SlotPtr(statement, IL2BlockSlotParse))) return runUnchecked(context, parsed);
  return runList(context, il2Slot(statement, IL2BlockSlotStatements));
}

int qvexecIf(QVExecuteContext* context, IL2Atom* statement) {
  const int32_t before = context->exceptionCount;
  const uint8_t truth = truthOf(context, il2Slot(statement, IL2IfSlotCondition));
  if (context->exceptionCount != before) return 0;
  return runList(context, il2Slot(statement, truth == QVTruthTrue ? IL2IfSlotThen : IL2IfSlotElse));
}

int qvexecWhile(QVExecuteContext* context, IL2Atom* statement) {
  IL2Atom* condition = il2Slot(statement, IL2WhileSlotCondition);
  IL2Atom* body = il2Slot(statement, IL2WhileSlotBody);
  for (;;) {
    const int32_t before = context->exceptionCount;
    const uint8_t truth = truthOf(context, condition);
    if (context->exceptionCount != before) return 0;
    if (truth != QVTruthTrue || context->interruptRequest) return 1;
    if (runList(context, body) != 1) return 0;
    if (context->statementKind == IL2KindReturn) return 1;
  }
}

int qvexecDeclareVariables(QVExecuteContext* context, IL2Atom* statement) {
  IL2Atom* type = il2Slot(statement, IL2DeclareVariablesSlotType);
  QVExpr initial;
  qvexecClearValue(&initial);
  initial.isNull = 1;
  if (IL2Atom* expression = il2Slot(statement, IL2DeclareVariablesSlotDefault)) {
    QVExpr value;
    qvexecEvaluateExpression(context, expression, &value);
    if (!convertTo(context, &value, type, &initial)) return 1;
  }
  IL2Atom* names = il2Slot(statement, IL2DeclareVariablesSlotNames);
  for (int i = 0; i < il2ListCount(names); i++) {
    // The check made the entry, typed; one declared before keeps its type.
    QVExpr* record = entryRecord(context->declaredVariables, il2StringText(il2ListItem(names, i)));
    if (!record) continue;
    if (!assign(context, record, &initial, true)) return 1;
  }
  return 1;
}

int qvexecAssignToVariable(QVExecuteContext* context, IL2Atom* variable, QVExpr* record, QVExpr* value) {
  const IL2Atom* type = il2Kind(variable) == IL2KindRoutineParameter ? il2Slot(variable, IL2RoutineParameterSlotType)
                                                                     : qviswRecordType(context, record);
  QVExpr converted;
  if (!convertTo(context, value, type, &converted) || !assign(context, record, &converted, il2Kind(variable) == IL2KindSessionVariable))
    return QVERR_CONVERSION;
  return 0;
}

int qvexecSetVariable(QVExecuteContext* context, IL2Atom* statement) {
  IL2Atom* variable = il2Slot(statement, IL2SetVariableSlotVariable);
  QVExpr* record = qvexecVariableRecord(context, variable);
  if (!record) return 1;
  QVExpr value;
  qvexecEvaluateExpression(context, il2Slot(statement, IL2SetVariableSlotValue), &value);
  if (value.convStatus == 0) qvexecAssignToVariable(context, variable, record, &value);
  return 1;
}

namespace {

// An OUT or INOUT argument of EXECUTE IMMEDIATE: the text's placeholder
// stands for a record of the run's own, which goes back into the caller's
// variable once the text has run. So a variable the text cannot name (one
// of an enclosing context) still gets its value.
struct Receiver {
  IL2Atom* variable;  // the caller's variable node
  QVExpr* target;     // its record
  QVExpr record;      // what the text reads and assigns
};

// The placeholder's node for one receiver: a parameter of no routine,
// typed as the variable, whose value is the receiver's record.
IL2Atom* receiverNode(QVExecuteContext* context, QVExecuteContext* inner, Receiver* receiver, int32_t mode,
                      int32_t position) {
  IL2Atom* variable = receiver->variable;
  const bool parameter = il2Kind(variable) == IL2KindRoutineParameter;
  IL2Atom* type = parameter ? il2Slot(variable, IL2RoutineParameterSlotType) : qviswRecordType(context, receiver->target);
  qvexecClearValue(&receiver->record);
  if (mode == IL2ModeInOut) {
    qvexecCopyValue(&receiver->record, receiver->target);
  } else {
    qvexecSetType(&receiver->record, type);
    receiver->record.isNull = 1;
  }
  const char* name = il2SlotStringText(variable, parameter ? IL2RoutineParameterSlotName : IL2SessionVariableSlotName);
  IL2Atom* node = il2Make7(inner, IL2KindRoutineParameter, type, IL2NoKey, position, il2MakeStringFromText(inner, name),
                           IL2NoKey, IL2ModeInOut, nullptr);
  il2SetSlot(node, IL2ColumnSlotTableInterface, static_cast<void*>(&receiver->record));
  return node;
}

// The receivers' values into the caller's variables, while the run's
// zones still hold their bytes. A parameter's record points at its value,
// which is moved into the caller's zone first.
void copyBack(QVExecuteContext* context, std::vector<Receiver>* receivers) {
  for (Receiver& receiver : *receivers) {
    if (qvexecAssignToVariable(context, receiver.variable, receiver.target, &receiver.record) != 0) return;
    QVExpr* target = receiver.target;
    if (il2Kind(receiver.variable) != IL2KindRoutineParameter || target->isNull || !(target->chars || target->bits))
      continue;
    moveInto(target, bytesOf(target), static_cast<uint8_t*>(il2AllocWords(context, target->length / 8 + 1)));
  }
}

// The context EXECUTE IMMEDIATE runs its text in.
QVExecuteContext* innerContext(QVExecuteContext* context, IL2Atom* arguments, std::vector<Receiver>* receivers) {
  QVExecuteContext* inner = qvecCreateContext(context->session, 0);
  if (!inner) return nullptr;
  inner->marker = IL2KindExecuteImmediate;
  inner->returnMetaData = context->returnMetaData;
  inner->interruptRequest = context->interruptRequest;
  inner->il1Zone = il1AllocZone(0);
  inner->il2Zone = il2AllocZone(0);
  if (arguments) {
    // The placeholders of the text take the USING values in order.
    QVArray* values = qvaAllocInit(0);
    QVArray* nodes = qvaAllocInit(0);
    // Stays put while the run holds pointers into it.
    receivers->reserve(size_t(il2ListCount(arguments)));
    for (int i = 0; i < il2ListCount(arguments); i++) {
      IL2Atom* argument = il2ListItem(arguments, i);
      IL2Atom* value = il2Slot(argument, IL2UsingArgumentSlotArgument);
      const int32_t mode = il2SlotInt(argument, IL2UsingArgumentSlotMode);
      if (mode != IL2ModeIn && value) {
        if (QVExpr* target = qvexecVariableRecord(context, value)) {
          receivers->push_back({value, target, {}});
          value = receiverNode(context, inner, &receivers->back(), mode, i + 1);
        }
      }
      qvaAddObject(values, value);
      qvaAddObject(nodes, il2SlotPtr(argument, IL2UsingArgumentSlotParse));
    }
    inner->parseArray = values;
    inner->executeArgumentValues = values;
    inner->executeArgumentNodes = nodes;
  }
  // Lent after the receivers were found among them.
  inner->declaredVariables = context->declaredVariables;
  context->declaredVariables = nullptr;
  return inner;
}

// The caller takes back its variables, the counts and the replies.
void endInner(QVExecuteContext* context, QVExecuteContext* inner) {
  context->declaredVariables = inner->declaredVariables;
  inner->declaredVariables = nullptr;
  context->errorCount += inner->errorCount;
  context->completionCount += inner->completionCount;
  context->exceptionCount += inner->exceptionCount;
  for (int32_t i = 0; i < qvaCount(inner->stmtReplies); i++)
    if (auto* reply = static_cast<const char*>(qvaObjectAtIndex(inner->stmtReplies, i))) qvecAddStmtReply(context, reply);
  qvaRelease(static_cast<QVArray*>(inner->executeArgumentNodes));
  inner->executeArgumentNodes = inner->executeArgumentValues = nullptr;
  qvecDestroyContext(inner);
  if (const QVExecServices* services = qvecServices(); context->session && services->qvsesSetCurrentContext)
    services->qvsesSetCurrentContext(context->session, context);
}

// A statement that changed data reaches the transaction log as its text.
void logInner(QVExecuteContext* inner, const IL1Atom* statement) {
  if (!inner->transaction || !inner->logStatement) return;
  const IL1Atom* shown = il1Kind(statement) == QVNODE_EXECUTE ? il1Child(statement, 3) : statement;
  if (qvgsqlStatements(inner, shown) && inner->sqlTextLength > 0)
    qvtLogStatement(inner->transaction, inner->sqlText, inner->sqlTextLength - 1);
}

void runText(QVExecuteContext* inner, const char* text, size_t length, IL1Atom* intoNames) {
  if (qvsrvDebugLevel > 0) qvprWriteStandard("Parsing SQL into tokens");
  if (!qvtpTokenize(inner, text, length)) return;
  if (qvsrvDebugLevel > 0) qvprWriteStandard("Parsed OK, now doing compile phase 1");
  IL1Atom* list = qvparseStatements(inner);
  if (intoNames && (il1ListLength(list) != 1 || il1Kind(il1ListItem(list)) != QVNODE_SELECT_MULTIPLE_ROWS))
    qvsesSemanticError(inner, QVERR_INTO_NEEDS_ONE_QUERY, nullptr);
  if (counted(inner)) return;
  for (IL1Atom* cell = list; cell; cell = il1ListNext(cell)) {
    qvecClearReferencedObjects(inner);
    IL1Atom* parsed = il1ListItem(cell);
    IL2Atom* compiled = intoNames ? qviswCheckSelectInto(inner, parsed, intoNames) : qviswCheckStatement(inner, parsed);
    if (!compiled || counted(inner)) return;
    if (qvexecExecuteStatement(inner, compiled) != 1 || counted(inner)) {
      if (qvsrvDebugLevel > 0) qvprWriteStandard("Errors during execution");
      return;
    }
    logInner(inner, parsed);
    if (qvsrvDebugLevel > 0) qvprWriteStandard("Executed OK");
  }
}

}  // namespace

int qvexecExecuteImmediate(QVExecuteContext* context, IL2Atom* statement) {
  QVExpr text;
  qvexecEvaluateExpression(context, il2Slot(statement, IL2ExecuteImmediateSlotText), &text);
  qvexecLoadValue(&text);
  if (text.isNull || !text.chars || text.length == 0) {
    qvsesExceptionCondition2(context, QVERR_EMPTY_STATEMENT_TEXT, "EXECUTE IMMEDIATE");
    return 0;
  }
  // The text outlives the caller's zones only as long as this call.
  std::string copy(text.chars, text.length);
  std::vector<Receiver> receivers;
  QVExecuteContext* inner = innerContext(context, il2Slot(statement, IL2ExecuteImmediateSlotArguments), &receivers);
  if (!inner) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "no memory for EXECUTE IMMEDIATE");
    return 0;
  }
  runText(inner, copy.data(), copy.size(), static_cast<IL1Atom*>(il2SlotPtr(statement, QVExecuteImmediateSlotIntoNames)));
  // A text that failed assigns nothing.
  if (!counted(inner)) copyBack(context, &receivers);
  endInner(context, inner);
  return 1;
}
