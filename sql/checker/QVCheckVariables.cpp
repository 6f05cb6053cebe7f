/*
 * Checks the statements that declare a variable, assign to one or run a text as a statement, and
 * resolves variable names for expressions. A declaration turns its type node into a value record
 * inside a new entry of the context's array; lookups find that entry later, and qviswRecordType
 * rebuilds a type node from the record so that a value can be compared with it. Errors are
 * reported and the work goes on, so the three statement checks return a node even after one.
 */
#include "QVCheckVariables.h"

#include <cstring>

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCheckCompound.h"
#include "QVCheckExpression.h"
#include "QVCheckNames.h"
#include "QVCheckQuery.h"
#include "QVCheckRoutines.h"
#include "QVCheckStatement.h"
#include "QVCommonAlloc.h"
#include "QVDataTypes.h"
#include "QVExecValues.h"
#include "QVExecuteContext.h"
#include "QVParseCursors.h"
#include "QVSessionErrors.h"

namespace {

constexpr int32_t kVariablesGrowth = 3;

const char* nameText(const IL1Atom* name) {
  return il1Kind(name) == QVNODE_PARAMETER_REFERENCE ? il1NodeText(il1Child(name, 2)) : il1NodeText(name);
}

// The value record's type words are the first cells of the type node.
void typeRecord(QVExpr* value, const IL2Atom* type) {
  std::memset(value, 0, sizeof *value);
  // decimal points at storage inside the record itself, so the record must be filled where it will
  // stay: a byte copy would still point into the old one.
  value->decimal = &value->inlineDecimal;
  value->circa = value->inlineCirca;
  if (!type) return;
  const uint32_t words = il2WordCount(type);
  const uint64_t* cells = il2SlotAddress(type, 0);
  // Word 0 is the node's word count, word 1 the low half of its first cell, and slot n goes to
  // word n + 1, for five slots at most. With a count of 4, slots 1 and 2 land in words 2 and 3.
  // qviswRecordType reads this layout back, so the two must change together.
  value->typeWords[0] = words;
  value->typeWords[1] = static_cast<uint32_t>(cells[0]);
  for (uint32_t slot = 1; slot <= 5 && slot + 1 < words; slot++) value->typeWords[slot + 1] = cells[slot];
  value->isNull = 1;
}

// Bytes a value of the type may need: four per character of a text, one
// per eight bits; none for other types, whose values the record holds.
uint64_t roomFor(const IL2Atom* type) {
  // VARCHAR(10) gets 40 bytes and BIT(9) gets (9 + 7) / 8 = 2. A precision of zero or less gets
  // none.
  const int64_t size = il2SlotInt(type, IL2TypeSlotPrecision);
  if (size <= 0) return 0;
  uint64_t room = 0;
  switch (il2TypeCode(type)) {
    case QVTypeCharacter: case QVTypeVarchar: room = uint64_t(size) * 4; break;
    case QVTypeBit: case QVTypeVarbit: room = (uint64_t(size) + 7) / 8; break;
    default: break;
  }
  return room < QVVariableRoomMax ? room : QVVariableRoomMax;
}

// A new entry of the context's variables; false when the name does not fit
// or memory is short (both reported).
bool addVariable(QVExecuteContext* context, const char* name, const IL2Atom* type) {
  // The length must stay below the field size, because the field also holds the closing NUL. A
  // null or empty name is refused with the same report.
  const size_t length = name ? strlen(name) : 0;
  if (length == 0 || length >= QVVariableNameSize) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "a variable name longer than 255 bytes");
    return false;
  }
  const uint64_t room = roomFor(type);
  // One zeroed block holds the name at offset 0, the value record after QVVariableNameSize bytes
  // and the value's room at the end. The zeroing supplies the NUL that the name copy below leaves
  // out.
  auto* entry = static_cast<char*>(QVCommonCalloc(1, QVVariableRoomOffset + room, "qviswfDeclareVariables"));
  if (!entry) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "no memory for a variable");
    return false;
  }
  std::memcpy(entry, name, length);
  std::memcpy(entry + QVVariableRoomSizeOffset, &room, sizeof room);
  typeRecord(reinterpret_cast<QVExpr*>(entry + QVVariableNameSize), type);
  if (!context->declaredVariables) {
    context->declaredVariables = qvaAllocInit(0);
    qvaSetReleaseObjects(context->declaredVariables, 1);
    context->declaredVariables->growthStep = kVariablesGrowth;
  }
  qvaAddObject(context->declaredVariables, entry);
  return true;
}

// The type of a variable node: a routine parameter's slot 1; a session
// variable's from its value record.
IL2Atom* variableType(QVExecuteContext* context, IL2Atom* variable) {
  if (!variable) return nullptr;
  if (il2Kind(variable) == IL2KindRoutineParameter) return il2Slot(variable, IL2RoutineParameterSlotType);
  return qviswRecordType(context, static_cast<const QVExpr*>(il2SlotPtr(variable, IL2SessionVariableSlotValue)));
}

// Whether the value fits the variable's type: both typed and comparable, or
// a NULL.
bool valueFits(QVExecuteContext* context, IL2Atom* type, IL2Atom* value) {
  // A NULL fits whatever the type is, but a missing type refuses even that.
  if (il2Kind(value) == IL2KindNull) return type != nullptr;
  const IL2Atom* valueType = qviswExpressionType(context, value);
  return type && valueType && qviswTypesComparable(context, type, valueType);
}

}  // namespace

// The reverse of typeRecord, making a new node at each call. A count below 2 means that no type
// was recorded; a count of 4 gives a node of two slots, since two words are the count and the
// header.
IL2Atom* qviswRecordType(QVExecuteContext* context, const QVExpr* record) {
  if (!record || record->typeWords[0] < 2) return nullptr;
  const uint32_t words = uint32_t(record->typeWords[0]);
  IL2Atom* type = il2MakeN(context, int(record->typeWords[1]), words - 2);
  for (uint32_t slot = 1; slot + 1 < words && slot <= 5; slot++) *il2SlotAddress(type, int(slot)) = record->typeWords[slot + 1];
  return type;
}

// The third argument stays the asking context while the walk goes outward through parent. The
// first hit ends it, so an inner declaration hides an outer one of the same name.
IL2Atom* qviswFindVariable(QVExecuteContext* context, IL1Atom* name) {
  if (IL2Atom* routine = qviswFindRoutineVariable(context, name)) return routine;
  for (QVExecuteContext* c = context; c; c = c->parent)
    if (IL2Atom* variable = qviswFindSessionVariable(c, name, context)) return variable;
  return nullptr;
}

IL2Atom* qviswVariableReference(QVExecuteContext* context, IL1Atom* name, int writing) {
  IL2Atom* variable = qviswFindVariable(context, name);
  // The mode slot belongs to a routine parameter node, so the kind is tested before the slot is
  // read.
  if (!variable) {
    qvsesSemanticError(context, QVERR_UNKNOWN_VARIABLE, nameText(name));
  } else if (!writing && il2Kind(variable) == IL2KindRoutineParameter &&
             il2SlotInt(variable, IL2RoutineParameterSlotMode) == 1) {
    qvsesSemanticError(context, QVERR_OUT_PARAMETER_READ, nameText(name));
  }
  qviswAddReferencedObject(context, variable);
  return variable;
}

IL2Atom* qviswCheckDeclareVariables(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  if (context->statementBlockDepth > 0) qvsesSemanticError(context, QVERR_DECLARE_IN_LIST, nullptr);
  IL1Atom* names = il1Child(statement, 1);
  IL2Atom* type = qviswDeclaredType(context, il1Child(statement, 2));
  IL2Atom* list = il2MakeList(context, il1ListLength(names));
  int i = 0;
  // Without a type no variable is made: its value record could not be sized.
  for (IL1Atom* cell = names; cell && type; cell = il1ListNext(cell), i++) {
    IL1Atom* name = il1ListItem(cell);
    // The parents are not searched, so an inner context may reuse an outer name. Each entry is
    // added at once, so the second X of a list X, X is found as a duplicate. A name that could not
    // be added leaves its list position empty, since i still advances.
    if (qviswFindSessionVariable(context, name, context) || qviswFindRoutineVariable(context, name))
      qvsesSemanticError(context, QVERR_DUPLICATE_VARIABLE, nameText(name));
    else if (!addVariable(context, nameText(name), type))
      continue;
    il2SetListItem(list, i, il2MakeStringFromText(context, nameText(name)));
  }
  IL2Atom* value = nullptr;
  // One initial value serves the whole list of names. It is checked after they were entered, so a
  // lookup made for it already finds them.
  if (IL1Atom* initial = il1Child(statement, 3)) {
    value = qviswCheckValueExpression(context, initial);
    if (value && !valueFits(context, type, value)) qvsesSemanticError(context, QVERR_NOT_COMPARABLE, nullptr);
  }
  return il2Make3(context, compiledKind, list, type, value);
}

// Does not go through qviswVariableReference, so naming an OUT parameter as the target is not
// reported as a read.
IL2Atom* qviswCheckSetVariable(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL1Atom* name = il1Child(statement, 1);
  IL2Atom* variable = qviswFindVariable(context, name);
  if (!variable) qvsesSemanticError(context, QVERR_UNKNOWN_VARIABLE, nameText(name));
  qviswAddReferencedObject(context, variable);
  IL2Atom* value = qviswCheckValueExpression(context, il1Child(statement, 2));
  if (!valueFits(context, variableType(context, variable), value))
    qvsesSemanticError(context, QVERR_NOT_COMPARABLE, nullptr);
  return il2Make2(context, compiledKind, variable, value);
}

IL2Atom* qviswCheckExecuteImmediate(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL2Atom* text = qviswCheckValueExpression(context, il1Child(statement, 1));
  IL2Atom* targets = qviswCheckIntoTargets(context, il1Child(statement, 2));
  IL1Atom* usingList = il1Child(statement, 3);
  IL2Atom* arguments = usingList ? il2MakeList(context, il1ListLength(usingList)) : nullptr;
  int i = 0;
  for (IL1Atom* cell = usingList; cell; cell = il1ListNext(cell), i++) {
    IL1Atom* item = il1ListItem(cell);
    IL1Atom* argument = il1Child(item, 2);
    const int32_t mode = il1SlotValue(item, 1);
    IL2Atom* value = nullptr;
    if (mode == IL2ModeIn) {
      value = qviswCheckValueExpression(context, argument);
    } else if (il1Kind(argument) == QVNODE_PARAMETER_REFERENCE) {
      // The text's statement writes it back: an OUT variable is not read.
      value = qviswVariableReference(context, argument, mode == IL2ModeOut);
    } else {
      // An argument not written as a parameter reference may still turn out to be a variable, so
      // its checked kind decides.
      value = qviswCheckValueExpression(context, argument);
      if (value && il2Kind(value) != IL2KindRoutineParameter && il2Kind(value) != IL2KindSessionVariable)
        qvsesSemanticError(context, QVERR_ARGUMENT_NOT_VARIABLE, nullptr);
    }
    il2SetListItem(arguments, i, il2Make3(context, IL2KindUsingArgument, mode, value, argument));
  }
  if (qviswInsideExecuteImmediate(context)) qvsesSemanticError(context, QVERR_DYNAMIC_INSIDE_DYNAMIC, nullptr);
  // A row stands for its first value, but only a row of one value is text.
  IL2Atom* first = text;
  // A list of two values clears single and is reported below, although its first value still goes
  // into the node. A text that is not a list is judged by its own degree and type.
  bool single = true;
  if (il2Kind(text) == IL2KindList) {
    single = il2ListCount(text) == 1;
    first = il2ListItem(text, 0);
  }
  if (!single || qviswDegree(first) != 1 || !qvtypeIsCharacter(il2ExprTypeCode(first)))
    qvsesSemanticError(context, QVERR_TEXT_NOT_CHARACTER, nullptr);
  return il2Make4(context, compiledKind, first, targets, arguments, il1Child(statement, 2));
}
