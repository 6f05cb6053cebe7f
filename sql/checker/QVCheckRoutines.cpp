/*
 * Checks the definition, call, RETURN and DROP of stored routines against the catalogue's tables
 * of routines, parameters, privileges and uses. Catalogue rows become procedure or function nodes
 * in one place, which calls and drops share. A definition is checked header first: the body check
 * then lends the header's parameters and return type to the context, where variable lookups and
 * RETURN read them. Calls choose among routines of one name by their argument types and note the
 * chosen key for the innermost live collector on the thread. Rows handed over as retained must be
 * released by whoever receives them.
 */
#include "QVCheckRoutines.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVCheckCompound.h"
#include "QVCheckExpression.h"
#include "QVCheckNames.h"
#include "QVCheckScope.h"
#include "QVCheckStatement.h"
#include "QVNameResolution.h"
#include "QVCollations.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVParseCursors.h"
#include "QVParseNames.h"
#include "QVParseRoutines.h"
#include "QVArray.h"
#include "QVPrivilegeCache.h"
#include "QVRoutineCache.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

const char QVRoutineFunction[] = "FUNCTION";
const char QVRoutineProcedure[] = "PROCEDURE";
const char QVRoutineUseWord[] = "ROUTINE";
const char QVRoutineUserConstraint[] = "CONSTRAINT";

namespace {
// A check runs on its session's thread from start to end, so the notes of
// one definition cannot mix with another session's.
thread_local QVRoutineUses* tRoutineUses = nullptr;
}  // namespace

// Collectors form a stack on each thread, linked through outer_. They must end in the reverse
// order of their making, because the destructor puts back its own outer collector without looking
// at which one is current.
QVRoutineUses::QVRoutineUses() : outer_(tRoutineUses) { tRoutineUses = this; }

QVRoutineUses::~QVRoutineUses() { tRoutineUses = outer_; }

// Only the innermost collector receives the key, once however often the routine is called. Without
// a live collector the call does nothing.
void QVRoutineUses::note(int32_t routineKey) {
  if (!tRoutineUses) return;
  std::vector<int32_t>& keys = tRoutineUses->keys_;
  if (std::find(keys.begin(), keys.end(), routineKey) == keys.end()) keys.push_back(routineKey);
}

namespace {

// Columns of the routines, parameters and EXECUTE privilege tables.
constexpr uint32_t kRoutineSchema = 2, kRoutineName = 4, kRoutineParameters = 5, kRoutineKind = 8,
                   kRoutineResult = 9;
constexpr uint32_t kParameterMode = 2, kParameterName = 3, kParameterType = 4, kParameterPosition = 5;
constexpr uint32_t kPrivilegeGrantee = 2, kPrivilegeRoutine = 5;

// Ends the text at the first zero byte or at the column's length, whichever comes first, so a
// value without a terminator is not read past its end. A missing row or value gives an empty
// string.
std::string columnText(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const uint8_t* bytes = row ? qvtGetColumnValue(row, column, &length) : nullptr;
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), length))
               : std::string();
}

// A negative table id means the catalogue has no such table. That is raised as an exception
// condition, not as a semantic error.
bool hasRoutinesTable(QVExecuteContext* context) {
  if (qvcatTableId(context, QVBT_PSM_ROUTINES) >= 0 && qvcatTableId(context, QVBT_PSM_PARAMETERS) >= 0) return true;
  qvsesExceptionCondition(context, QVERR_NO_ROUTINES_TABLE);
  return false;
}

// The schema a routine's name names, else the current one; IL2NoKey after
// semantic error 110 for an unknown one.
int32_t schemaOf(QVExecuteContext* context, const IL1Atom* name) {
  // A qualified name has its schema in child 2 and its last part in child 3.
  const IL1Atom* schema = il1Kind(name) == QVNODE_QUALIFIED_NAME ? il1Child(name, 2) : nullptr;
  if (!schema) return context->schemaKey;
  QVTRow* row = qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_SCHEMATA), context->catalogKey,
                                     il1NodeText(schema));
  if (!row) {
    qvsesSemanticError(context, QVERR_UNKNOWN_SCHEMA, il1NodeText(schema));
    return IL2NoKey;
  }
  // The key is read out before the release, as the row may be gone after it.
  const int32_t key = qvcatIntColumn(row, 0);
  qvtReleaseRow(row);
  return key;
}

// The routines of the schema with that name and kind (retained).
std::vector<QVTRow*> routineRows(QVExecuteContext* context, int32_t schemaKey, const char* name, const char* kindWord) {
  std::vector<QVTRow*> rows;
  if (schemaKey == IL2NoKey || !name) return rows;
  QVTRowSet* set = qvcatRowsByColumnValue(context, qvcatTableId(context, QVBT_PSM_ROUTINES), kRoutineSchema,
                                          schemaKey);
  for (bool more = set && qvtrsFirst(set); more; more = qvtrsNext(set)) {
    QVTRow* row = qvtrsCurrent(set);
    if (qvcolmCompareNames(columnText(row, kRoutineName).c_str(), name) != 0 || columnText(row, kRoutineKind) != kindWord)
      continue;
    // Each row kept gets its own reference so that it outlives the set released below; callers
    // give them back through releaseRows.
    qvtRetainRow(row);
    rows.push_back(row);
  }
  if (set) qvtrsRelease(set);
  return rows;
}

void releaseRows(std::vector<QVTRow*>* rows) {
  for (QVTRow* row : *rows) qvtReleaseRow(row);
  rows->clear();
}

IL2Atom* typeOfDescriptor(QVExecuteContext* context, int32_t key) {
  QVTRow* descriptor = qvcatDataTypeDescriptorRow(context, key, 0);
  IL2Atom* type = descriptor ? qviswDataTypeFromDescriptor(context, descriptor) : nullptr;
  if (descriptor) qvtReleaseRow(descriptor);
  return type;
}

// Tells the modes apart by first letter and length: "OUT" starts with O, "IN" has two letters, and
// whatever is left, such as "INOUT", is both.
int32_t modeOf(const std::string& text) {
  if (!text.empty() && text[0] == 'O') return IL2ModeOut;
  return text.size() == 2 ? IL2ModeIn : IL2ModeInOut;
}

// Shared by stored and newly declared parameters, so both have the same slots. A declared one
// passes IL2NoKey for its own key and its routine's, as neither has a row yet.
IL2Atom* parameterNode(QVExecuteContext* context, IL2Atom* type, int32_t key, int32_t position, const char* name,
                       int32_t routine, int32_t mode) {
  return il2Make7(context, IL2KindRoutineParameter, type, key, position, il2MakeStringFromText(context, name), routine,
                  mode, nullptr);
}

// The parameters of a routine row, in position order.
IL2Atom* storedParameters(QVExecuteContext* context, QVTRow* routine) {
  const int32_t key = qvcatIntColumn(routine, 0);
  const int32_t count = qvcatIntColumn(routine, kRoutineParameters);
  IL2Atom* list = il2MakeList(context, uint32_t(count > 0 ? count : 0));
  QVTRowSet* set = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_PSM_PARAMETERS), key, 0);
  int32_t filled = 0;
  for (bool more = set && qvtrsFirst(set); more; more = qvtrsNext(set)) {
    QVTRow* row = qvtrsCurrent(set);
    const int32_t position = qvcatIntColumn(row, kParameterPosition);
    // Positions count from 1. A row outside the range or for a place already taken is dropped, so
    // filled counts distinct positions: two rows for position 1 of a two-parameter routine leave
    // filled at 1, and the routine is refused.
    if (position < 1 || position > count || il2ListItem(list, position - 1)) continue;
    filled++;
    il2SetListItem(list, position - 1,
                   parameterNode(context, typeOfDescriptor(context, qvcatIntColumn(row, kParameterType)),
                                 qvcatIntColumn(row, 0), position, columnText(row, kParameterName).c_str(), key,
                                 modeOf(columnText(row, kParameterMode))));
  }
  if (set) qvtrsRelease(set);
  // A routine whose parameter rows are not all there (dropped by a commit
  // between the two reads) is no routine to call.
  return filled == (count > 0 ? count : 0) ? list : nullptr;
}

// Demands the same number of types and an exact match at each position, unlike the wider fit that
// a call's arguments are allowed.
bool sameTypes(const IL2Atom* parameters, const std::vector<IL2Atom*>& types) {
  if (il2ListCount(parameters) != int(types.size())) return false;
  for (size_t i = 0; i < types.size(); i++)
    if (!qviswSameParameterType(il2Slot(il2ListItem(parameters, int(i)), IL2RoutineParameterSlotType), types[i]))
      return false;
  return true;
}

// The users granted EXECUTE on the routine.
std::vector<int32_t> granteesOf(QVExecuteContext* context, int32_t routineKey) {
  std::vector<int32_t> grantees;
  QVTRowSet* set = qvcatRowsByColumnValue(context, qvcatTableId(context, QVBT_EXECUTE_PRIVILEGES), kPrivilegeRoutine,
                                          routineKey);
  for (bool more = set && qvtrsFirst(set); more; more = qvtrsNext(set))
    grantees.push_back(qvcatIntColumn(qvtrsCurrent(set), kPrivilegeGrantee));
  if (set) qvtrsRelease(set);
  return grantees;
}

// A grant to the public user counts for every session user. Without a server or that service the
// public key stays IL2NoKey and only the user's own grants are compared.
bool hasExecutePrivilege(QVExecuteContext* context, const std::vector<int32_t>& grantees) {
  if (context->skipPrivilegeChecks) return true;
  const int32_t user = qviswSessionUserKey(context);
  const QVPrivilegeServices& services = qvpchkServices();
  const int32_t publicKey =
      context->server && services.qvsrvPublicUserKey ? services.qvsrvPublicUserKey(context->server) : IL2NoKey;
  for (int32_t grantee : grantees)
    if (grantee == user || grantee == publicKey) return true;
  return false;
}

// The routines of the name and kind with their grantees, from the cache or
// read and kept.
std::vector<QVRoutineCandidate> candidatesOf(QVExecuteContext* context, int32_t schemaKey, const char* name,
                                             const char* kindWord) {
  std::vector<QVRoutineCandidate> candidates;
  if (schemaKey == IL2NoKey || !name) return candidates;
  // Stamped before the rows are read, so the entry is no newer than they.
  const QVCatalogueStamp stamp = qviswRoutineStamp(context);
  // A hit returns the grantees kept with the routines, so the privilege check of a call then reads
  // no privilege rows.
  if (qviswCachedRoutines(context, schemaKey, name, kindWord, stamp, &candidates)) return candidates;
  std::vector<QVTRow*> rows = routineRows(context, schemaKey, name, kindWord);
  // Cleared when a row gives no routine, for instance because its parameters are incomplete; the
  // routines that were built are still returned, but the short list is not cached.
  bool whole = true;
  for (QVTRow* row : rows) {
    IL2Atom* routine = qviswRoutineFromRow(context, row, kindWord);
    if (routine)
      candidates.push_back({routine, granteesOf(context, qvcatIntColumn(row, 0))});
    else
      whole = false;
  }
  releaseRows(&rows);
  // Errors already standing in the context also prevent caching, even those reported before this
  // lookup began.
  if (whole && context->errorCount == 0 && context->exceptionCount == 0)
    qviswCacheRoutines(context, schemaKey, name, kindWord, stamp, candidates);
  return candidates;
}

// The last part of a routine's (qualified) name.
const char* routineName(IL1Atom* name) {
  return il1NodeText(il1Kind(name) == QVNODE_QUALIFIED_NAME ? il1Child(name, 3) : name);
}

// Only these two kinds of node can take the value that an OUT or INOUT parameter hands back.
bool isVariable(const IL2Atom* argument) {
  return il2Kind(argument) == IL2KindRoutineParameter || il2Kind(argument) == IL2KindSessionVariable;
}

// The routine row of a specific name (retained) when it is of the kind;
// else null, after 426 with the name or the resolver's report.
QVTRow* specificRow(QVExecuteContext* context, IL1Atom* specific, const char* kindWord, int32_t* schemaKey) {
  // The row returned belongs to the caller. The resolver may leave a row behind even when it
  // fails, so each path that does not return the row releases it.
  QVResolvedName resolved{};
  if (!qvcatResolveQualifiedName(context, qvcatTableId(context, QVBT_PSM_ROUTINES), specific, &resolved)) {
    if (resolved.row) qvtReleaseRow(resolved.row);
    return nullptr;
  }
  // Set as soon as the name resolves, so the caller's key may be filled although the kind is wrong
  // and null is returned.
  if (schemaKey) *schemaKey = resolved.schemaKey;
  if (resolved.row && columnText(resolved.row, kRoutineKind) == kindWord) return resolved.row;
  if (resolved.row) qvtReleaseRow(resolved.row);
  qvsesSemanticError(context, QVERR_NO_SUCH_ROUTINE, routineName(specific));
  return nullptr;
}

// Whether the table of routine uses names the routine as used.
bool routineIsUsed(QVExecuteContext* context, int32_t key) {
  // Without the table of uses no routine counts as used.
  const int32_t uses = qvcatTableId(context, QVBT_TRIGGER_OBJECT_USAGE);
  if (uses < 0) return false;
  bool used = false;
  // Rows are chosen by key alone and may concern another kind of object with the same key, so the
  // kind word decides. The loop ends at the first use by a routine.
  QVTRowSet* set = qvcatRowsByColumnValue(context, uses, QVRoutineUseObject, key);
  for (bool more = set && qvtrsFirst(set); more && !used; more = qvtrsNext(set))
    used = columnText(qvtrsCurrent(set), QVRoutineUseKind) == QVRoutineUseWord;
  if (set) qvtrsRelease(set);
  return used;
}

}  // namespace

// Compares type codes and leaves out length, precision and scale, so VARCHAR(10) and VARCHAR(20)
// are the same parameter type. Intervals of one code must also agree in their first and last
// fields: DAY TO HOUR differs from DAY TO SECOND.
bool qviswSameParameterType(const IL2Atom* a, const IL2Atom* b) {
  const int code = il2TypeCode(a);
  if (code != il2TypeCode(b)) return false;
  if (code != QVTypeYearMonthInterval && code != QVTypeDayTimeInterval) return true;
  return il2SlotInt(a, IL2TypeSlotStartField) == il2SlotInt(b, IL2TypeSlotStartField) &&
         il2SlotInt(a, IL2TypeSlotEndField) == il2SlotInt(b, IL2TypeSlotEndField);
}

// Tells whether an argument of type a may be given to an input parameter of type p. A type missing
// on either side counts as fitting, and a parameter code above QVTypeAny accepts nothing.
bool qviswArgumentTypeFits(const IL2Atom* a, const IL2Atom* p) {
  if (!a || !p) return true;
  const int arg = il2TypeCode(a), parameter = il2TypeCode(p);
  if (parameter > QVTypeAny) return false;
  auto among = [arg](std::initializer_list<int> codes) {
    for (int code : codes)
      if (code == arg) return true;
    return false;
  };
  // Numeric types fit in the widening direction only. Exact parameters take exact arguments of
  // whatever size, REAL also takes REAL, FLOAT adds FLOAT, and DOUBLE adds DOUBLE. An INTEGER
  // argument therefore fits a DOUBLE parameter, but a DOUBLE argument does not fit an INTEGER one.
  // Character and bit types ignore the difference between fixed and varying.
  switch (parameter) {
    case QVTypeInteger: case QVTypeSmallint: case QVTypeNumeric: case QVTypeDecimal: case QVTypeTinyint:
    case QVTypeLongint:
      return among({QVTypeInteger, QVTypeSmallint, QVTypeNumeric, QVTypeDecimal, QVTypeTinyint, QVTypeLongint});
    case QVTypeFloat:
      return among({QVTypeInteger, QVTypeSmallint, QVTypeFloat, QVTypeReal, QVTypeNumeric, QVTypeDecimal,
                    QVTypeTinyint, QVTypeLongint});
    case QVTypeReal:
      return among({QVTypeInteger, QVTypeSmallint, QVTypeReal, QVTypeNumeric, QVTypeDecimal, QVTypeTinyint,
                    QVTypeLongint});
    case QVTypeDouble:
      return among({QVTypeInteger, QVTypeSmallint, QVTypeFloat, QVTypeReal, QVTypeDouble, QVTypeNumeric,
                    QVTypeDecimal, QVTypeTinyint, QVTypeLongint});
    case QVTypeCharacter: case QVTypeVarchar: return among({QVTypeCharacter, QVTypeVarchar});
    case QVTypeBit: case QVTypeVarbit: return among({QVTypeBit, QVTypeVarbit});
    default: return qviswSameParameterType(a, p);
  }
}

// Returns null when the parameter rows are incomplete. A procedure node is key and parameters,
// while a function node puts its result type first, so the slots differ and callers must choose
// them by kind.
IL2Atom* qviswRoutineFromRow(QVExecuteContext* context, QVTRow* row, const char* kindWord) {
  const int32_t key = qvcatIntColumn(row, 0);
  IL2Atom* parameters = storedParameters(context, row);
  if (!parameters) return nullptr;
  if (std::strcmp(kindWord, QVRoutineProcedure) == 0) return il2Make2(context, IL2KindProcedure, key, parameters);
  return il2Make3(context, IL2KindFunction, typeOfDescriptor(context, qvcatIntColumn(row, kRoutineResult)), key,
                  parameters);
}

// Looks only for the catalogue tables and carries the parse tree along in slot 2; the header and
// the body have checks of their own below.
IL2Atom* qviswCheckCreateRoutine(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  if (!hasRoutinesTable(context)) return nullptr;
  return il2Make2(context, compiledKind, 0, statement);
}

// Builds the header node from the definition: specific name, routine name, parameters and result
// type. It is returned even after errors, so callers must look at the context's error count and
// not at the pointer.
IL2Atom* qviswCheckRoutineHeader(QVExecuteContext* context, IL1Atom* definition, const char* kindWord) {
  IL1Atom* parameters = il1Child(definition, 2);
  IL2Atom* list = il2MakeList(context, il1ListLength(parameters));
  std::vector<IL2Atom*> types;
  int position = 1;
  for (IL1Atom* cell = parameters; cell; cell = il1ListNext(cell), position++) {
    IL1Atom* parameter = il1ListItem(cell);
    IL2Atom* type = qviswDeclaredType(context, il1Child(parameter, 2));
    types.push_back(type);
    il2SetListItem(list, position - 1,
                   parameterNode(context, type, IL2NoKey, position, il1NodeText(il1Child(parameter, 1)), IL2NoKey,
                                 il1SlotValue(parameter, 3)));
  }
  const char* name = routineName(il1Child(definition, 1));
  const int32_t routines = qvcatTableId(context, QVBT_PSM_ROUTINES);
  // Only the keys of the name's catalog and schema are wanted here.
  QVResolvedName place{};
  const bool placed = qvcatResolveQualifiedName(context, routines, il1Child(definition, 1), &place) != 0;
  if (place.row) qvtReleaseRow(place.row);
  // If the name does not resolve, the key stays IL2NoKey, for which routineRows finds nothing.
  const int32_t schemaKey = placed ? place.schemaKey : IL2NoKey;
  const int32_t catalogKey = placed ? place.catalogKey : IL2NoKey;
  IL1Atom* specific = il1Child(definition, 3);
  IL2Atom* specificNode = nullptr;
  QVResolvedName given{};
  if (specific && qvcatResolveQualifiedName(context, routines, specific, &given)) {
    // A row here means that the specific name is already taken. Its keys are still put into the
    // node, and the row is released once they have been read.
    if (given.row) qvsesSemanticError(context, QVERR_SPECIFIC_NAME_EXISTS, routineName(specific));
    qviswCheckSchemaOwner(context, given.schemaKey);  // 194 when another user owns it
    specificNode = il2Make4(context, IL2KindObjectName, given.catalogKey, given.schemaKey, given.objectKey,
                            il2MakeStringFromText(context, routineName(specific)));
  }
  if (given.row) qvtReleaseRow(given.row);
  // The search for an equal routine is left out once anything has been reported, since the
  // declared types it compares may be missing.
  if (context->errorCount == 0) {
    // Routines may share a name if their parameter types differ. With f(INTEGER) stored,
    // f(VARCHAR(10)) is accepted; a later f(VARCHAR(20)) is then refused, because lengths do not
    // count.
    std::vector<QVTRow*> rows = routineRows(context, schemaKey, name, kindWord);
    for (QVTRow* row : rows)
      if (sameTypes(storedParameters(context, row), types)) {
        qvsesSemanticError(context, QVERR_ROUTINE_EXISTS, name);
        break;
      }
    releaseRows(&rows);
  }
  IL2Atom* nameNode = il2Make4(context, IL2KindObjectName, catalogKey, schemaKey, IL2NoKey,
                               il2MakeStringFromText(context, name));
  // A routine and its specific name live in one schema.
  if (specificNode && (il2SlotInt(specificNode, IL2ObjectNameSlotCatalog) != catalogKey ||
                       il2SlotInt(specificNode, IL2ObjectNameSlotSchema) != schemaKey))
    qvsesSemanticError(context, QVERR_SPECIFIC_NAME_ELSEWHERE, routineName(specific));
  // A procedure has no result type. The body check passes this on as the type a RETURN must match,
  // so a RETURN with a value inside a procedure is reported as not comparable.
  IL2Atom* result = std::strcmp(kindWord, QVRoutineFunction) == 0
                        ? qviswDeclaredType(context, il1Child(definition, 5))
                        : nullptr;
  return il2Make4(context, IL2KindRoutineHeader, specificNode, nameNode, list, result);
}

// Checks the statements of the body only for the errors they report and drops their nodes; the
// result is the body's parse tree in packed form. The header must have been built first, as its
// parameters and return type are read here.
const uint8_t* qviswCheckRoutineBody(QVExecuteContext* context, IL1Atom* definition, IL2Atom* header) {
  IL1Atom* body = il1Child(definition, 4);
  // When this test succeeds the statements are not checked here, and the body goes straight to
  // packing.
  if (!qviswSchemaStatementsIn(body)) {
    QVCheckScope scope(context, il1Kind(definition) == QVNODE_CREATE_FUNCTION ? IL2KindCreateFunction
                                                                              : IL2KindCreateProcedure,
                       nullptr, nullptr);
    QVExecuteContext* nested = scope.context;
    // The scope's end copies the record back whole: what the body's check
    // sets is put back first.
    void* const type = nested->variableType;
    const int32_t flag = nested->routineBodyFlag;
    void* const variables = nested->routineVariables;
    QVArray* const declared = nested->declaredVariables;
    nested->routineDepth++;
    nested->variableType = il2Slot(header, IL2RoutineHeaderSlotReturnType);
    nested->routineBodyFlag = 1;
    nested->routineVariables = il2Slot(header, IL2RoutineHeaderSlotParameters);
    // The body starts without declared variables, so it cannot see those of the session. Whatever
    // array it builds is released below before the outer pointer is put back over it.
    nested->declaredVariables = nullptr;
    for (IL1Atom* cell = body; cell; cell = il1ListNext(cell)) (void)qviswCheckStatement(nested, il1ListItem(cell));
    qvaRelease(nested->declaredVariables);
    nested->declaredVariables = declared;
    nested->routineVariables = variables;
    nested->routineBodyFlag = flag;
    nested->variableType = type;
    nested->routineDepth--;
  }
  // Makes the definition the current statement again, whatever the body's statements have set.
  context->currentStatementNode = definition;
  // The counts belong to the whole context, so an error already found in the header also stops the
  // body from being packed.
  if (context->errorCount || context->exceptionCount) return nullptr;
  return il1PackTree(context, body);
}

// Resolves a call in four steps: check the arguments, gather the routines of the name, keep those
// that fit, and test the privilege on the one left. Null means that no call node could be made.
IL2Atom* qviswCheckRoutineCall(QVExecuteContext* context, IL1Atom* call, const char* kindWord) {
  if (!hasRoutinesTable(context)) return nullptr;
  std::vector<IL2Atom*> arguments;
  // The arguments are checked once, before a routine is chosen, so their types do not depend on
  // the candidates.
  for (IL1Atom* cell = il1Child(call, 3); cell; cell = il1ListNext(cell))
    arguments.push_back(qviswCheckValueExpression(context, il1ListItem(cell)));
  IL2Atom* argumentList = il2MakeList(context, uint32_t(arguments.size()));
  for (size_t i = 0; i < arguments.size(); i++) il2SetListItem(argumentList, int(i), arguments[i]);
  IL1Atom* specific = il1Child(call, 2);
  IL1Atom* nameNode = specific ? specific : il1Child(call, 1);
  const char* name = routineName(nameNode);
  // A specific name chooses one routine, which must still fit the arguments.
  std::vector<QVRoutineCandidate> candidatesOfName;
  if (!specific) {
    candidatesOfName = candidatesOf(context, schemaOf(context, nameNode), name, kindWord);
  } else if (QVTRow* row = specificRow(context, specific, kindWord, nullptr)) {
    if (IL2Atom* routine = qviswRoutineFromRow(context, row, kindWord))
      candidatesOfName.push_back({routine, granteesOf(context, qvcatIntColumn(row, 0))});
    qvtReleaseRow(row);
  } else {
    return nullptr;
  }
  // Points into candidatesOfName, which must not be changed from here on.
  const QVRoutineCandidate* chosen = nullptr;
  int candidates = 0;
  for (const QVRoutineCandidate& candidate : candidatesOfName) {
    IL2Atom* routine = candidate.routine;
    IL2Atom* parameters = il2Slot(routine, std::strcmp(kindWord, QVRoutineProcedure) == 0
                                               ? IL2ProcedureSlotParameters
                                               : IL2FunctionSlotParameters);
    // A routine with another number of parameters is passed over without a report.
    if (il2ListCount(parameters) != int(arguments.size())) continue;
    bool fits = true;
    for (size_t i = 0; i < arguments.size() && fits; i++) {
      IL2Atom* parameter = il2ListItem(parameters, int(i));
      IL2Atom* type = il2Slot(parameter, IL2RoutineParameterSlotType);
      const IL2Atom* argumentType = qviswExpressionType(context, arguments[i]);
      if (il2SlotInt(parameter, IL2RoutineParameterSlotMode) == IL2ModeIn) {
        // A NULL argument has no type of its own to compare and fits an input parameter of
        // whatever type.
        fits = il2Kind(arguments[i]) == IL2KindNull || qviswArgumentTypeFits(argumentType, type);
      } else if (!isVariable(arguments[i])) {
        qvsesSemanticError(context, QVERR_ARGUMENT_NOT_VARIABLE,
                           il2SlotStringText(parameter, IL2RoutineParameterSlotName));
        fits = false;
      } else {
        // A value handed back gets no widening: an INTEGER variable fits a DOUBLE parameter that
        // is IN, but not one that is OUT or INOUT.
        fits = qviswSameParameterType(argumentType, type);
      }
    }
    if (!fits) continue;
    candidates++;
    chosen = &candidate;
  }
  // Exactly one routine must fit, as there is no ranking of better and worse matches. With
  // f(INTEGER) and f(DOUBLE) stored, an INTEGER argument fits both, candidates is 2 and the call
  // is refused just as if none had fitted. An error reported earlier is not followed by a second
  // one.
  if (candidates != 1) {
    if (context->errorCount == 0) qvsesSemanticError(context, QVERR_NO_SUCH_ROUTINE, name);
    return nullptr;
  }
  const bool function = std::strcmp(kindWord, QVRoutineFunction) == 0;
  // The routine chosen must itself be granted, not merely one of its name.
  if (!hasExecutePrivilege(context, chosen->grantees)) {
    qvsesSemanticError(context, QVERR_NO_EXECUTE_PRIVILEGE, name);
    return nullptr;
  }
  // Noted only after the privilege test, so a refused call leaves no use behind.
  QVRoutineUses::note(il2SlotInt(chosen->routine, function ? IL2FunctionSlotKey : IL2ProcedureSlotKey));
  // Not entered in the referenced objects: a query builds its members from
  // them, and a routine is none.
  if (!function) return il2Make2(context, IL2KindCallProcedure, chosen->routine, argumentList);
  return il2Make3(context, IL2KindCallFunction, il2Slot(chosen->routine, IL2FunctionSlotReturnType), chosen->routine,
                  argumentList);
}

// The compiled kind is ignored, because the node of a procedure call has a fixed kind.
IL2Atom* qviswCheckCallProcedure(QVExecuteContext* context, IL1Atom* statement, int) {
  return qviswCheckRoutineCall(context, statement, QVRoutineProcedure);
}

IL2Atom* qviswCheckReturn(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  IL2Atom* value = qviswCheckValueExpression(context, il1Child(statement, 2));
  if (!hasRoutinesTable(context)) return nullptr;
  // The return type that qviswCheckRoutineBody placed in the context for the body being checked.
  auto* type = static_cast<IL2Atom*>(context->variableType);
  const IL2Atom* valueType = qviswExpressionType(context, value);
  // NULL can be returned for whatever type is declared; another value needs a known type
  // comparable with it. Without a return type nothing fits.
  const bool fits = type && (il2Kind(value) == IL2KindNull || (valueType && qviswTypesComparable(context, type, valueType)));
  if (!fits) qvsesSemanticError(context, QVERR_NOT_COMPARABLE, nullptr);
  return il2Make2(context, compiledKind, type, value);
}

// Finds the one routine a designator means, either by its specific name in child 3 or by name with
// an optional list of types. Otherwise it reports an error and returns null.
IL2Atom* qviswFindRoutine(QVExecuteContext* context, IL1Atom* designator, const char* kindWord) {
  if (!hasRoutinesTable(context)) return nullptr;
  const bool function = std::strcmp(kindWord, QVRoutineFunction) == 0;
  if (IL1Atom* specific = il1Child(designator, 3)) {
    int32_t schemaKey = IL2NoKey;
    QVTRow* row = specificRow(context, specific, kindWord, &schemaKey);
    if (!row) return nullptr;
    // Only the specific-name path asks for ownership of the schema here; the search by name below
    // does not.
    IL2Atom* routine = qviswCheckSchemaOwner(context, schemaKey) ? qviswRoutineFromRow(context, row, kindWord) : nullptr;
    qvtReleaseRow(row);
    if (!routine) {
      // The owner check reports its own error, so this one is added only when nothing has been
      // reported.
      if (context->errorCount == 0) qvsesSemanticError(context, QVERR_NO_SUCH_ROUTINE, routineName(specific));
      return nullptr;
    }
    qviswAddReferencedObject(context, routine);
    return routine;
  }
  IL1Atom* nameNode = il1Child(designator, 1);
  const char* name = routineName(nameNode);
  IL1Atom* typeList = il1Child(designator, 2);
  std::vector<IL2Atom*> types;
  // A cell without a type adds nothing. A list that is written but holds no types thus asks for
  // the routine without parameters, which is not the same as writing no list.
  for (IL1Atom* cell = typeList; cell; cell = il1ListNext(cell))
    if (IL1Atom* type = il1ListItem(cell)) types.push_back(qviswDeclaredType(context, type));
  std::vector<QVTRow*> rows = routineRows(context, schemaOf(context, nameNode), name, kindWord);
  IL2Atom* found = nullptr;
  int matches = 0;
  for (QVTRow* row : rows) {
    IL2Atom* routine = qviswRoutineFromRow(context, row, kindWord);
    if (!routine) continue;
    // Without a list the only routine of the name; with one, only a routine
    // of exactly those types.
    const int slot = function ? IL2FunctionSlotParameters : IL2ProcedureSlotParameters;
    // Counts the rows, not the routines built from them. With f(INTEGER) and f(VARCHAR) stored,
    // plain f matches neither and is refused, while f(INTEGER) finds the first; types must agree
    // exactly, with no widening.
    const bool match = typeList ? sameTypes(il2Slot(routine, slot), types) : rows.size() == 1;
    if (match) {
      matches++;
      found = routine;
    }
  }
  releaseRows(&rows);
  if (matches != 1) {
    qvsesSemanticError(context, QVERR_NO_SUCH_ROUTINE, name);
    return nullptr;
  }
  // A routine named by a designator is entered in the referenced objects, unlike one that is
  // called.
  qviswAddReferencedObject(context, found);
  return found;
}


// Takes the kind from the statement's node and leaves the search to qviswFindRoutine, which has
// already reported the reason when it returns null.
IL2Atom* qviswCheckDropRoutine(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  const char* kindWord = il1Kind(statement) == QVNODE_DROP_FUNCTION ? QVRoutineFunction : QVRoutineProcedure;
  IL2Atom* found = qviswFindRoutine(context, statement, kindWord);
  if (!found) return nullptr;
  // Only a zero in slot 4 asks whether the routine is still used; another value skips the test.
  if (il1SlotValue(statement, 4) == 0) {
    const bool function = il1Kind(statement) == QVNODE_DROP_FUNCTION;
    const int32_t key = il2SlotInt(found, function ? IL2FunctionSlotKey : IL2ProcedureSlotKey);
    if (routineIsUsed(context, key)) {
      // The error gives the name the statement used, taking the specific name first as the search
      // does. The node is still made afterwards, so the error count tells whether the drop may go
      // ahead.
      IL1Atom* written = il1Child(statement, 3) ? il1Child(statement, 3) : il1Child(statement, 1);
      qvsesSemanticError(context, QVERR_ROUTINE_IS_USED, routineName(written));
    }
  }
  return il2Make1(context, compiledKind, found);
}
