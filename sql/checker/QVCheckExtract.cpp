/*
 * Turns the object named in an EXTRACT statement into catalogue keys and wraps them in a compiled
 * node of the requested kind. The entry at the end dispatches on that kind; the helpers above it
 * read the parse node's slots, look names up and release the rows and row sets they obtained. A
 * refused name adds a semantic error but does not stop the node from being built. The key slot may
 * then hold the same INT_MAX that stands for ALL, so the node alone cannot tell the two apart: the
 * statement's error count must decide.
 */
#include "QVCheckExtract.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVCheckExpression.h"
#include "QVCheckLookups.h"
#include "QVCheckNames.h"
#include "QVCheckStatement.h"
#include "QVCollations.h"
#include "QVDataTypeDescriptors.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

namespace {

constexpr int32_t kNone = QVCAT_NONE;
// Column positions within catalogue rows. They must agree with the layout of the catalogue tables,
// since the rows are read by number alone.
constexpr uint32_t kTableClassColumn = 4;
constexpr uint32_t kRoutineSchemaColumn = 2;
constexpr uint32_t kRoutineNameColumn = 4;
constexpr uint32_t kRoutineKindColumn = 8;
constexpr uint32_t kParameterRoutineColumn = 1;
constexpr uint32_t kParameterDescriptorColumn = 4;
constexpr uint32_t kParameterPositionColumn = 5;

// Null or empty text gives '\0', which equals none of the letters the callers compare with, so a
// row without a class or kind is refused.
char firstLetter(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const char* text = qvcatTextColumn(row, column, &length);
  return text && length > 0 ? text[0] : '\0';
}

// Without a name the context's current schema is taken, and having none is an exception condition,
// not a semantic error. With a name, the catalogue part is resolved first because the schema
// lookup needs its key.
int32_t checkSchema(QVExecuteContext* context, const IL1Atom* name) {
  if (!name) {
    if (context->schemaKey == kNone) qvsesExceptionCondition(context, QVERR_NO_SCHEMA_FOR_NAME);
    return context->schemaKey;
  }
  const int32_t catalog = qviswCatalogKey(context, il1Child(name, 1));
  if (catalog == kNone) return kNone;  // 63 reported
  const int32_t schema = qviswSchemaKey(context, catalog, il1Child(name, 2));
  if (schema == kNone) qvsesSemanticError(context, QVERR_UNKNOWN_SCHEMA, il1NodeText(il1Child(name, 2)));
  return schema;
}

// The tables row must be a base table; a DEFINITION_SCHEMA table (no row,
// its key the storage id) passes, a local temporary table does not.
IL2Atom* checkTable(QVExecuteContext* context, IL1Atom* statement, int kind) {
  QVResolvedName resolved{};
  const int found = qviswResolveTableName(context, il1Child(statement, 1), &resolved);
  // The class is tested only once the lookup has given a key, so a name that was not found is not
  // also reported as not being a base table.
  if (found && resolved.objectKey != kNone) {
    const bool definition = !resolved.row && resolved.schemaKey == context->definitionSchemaKey;
    // The row must be tested for null before its class letter is read. The pseudo schema is
    // refused separately, whatever class letter its row carries.
    if (!definition && (!resolved.row || firstLetter(resolved.row, kTableClassColumn) != 'B' ||
                        resolved.schemaKey == qvcatPseudoSchemaKey(context)))
      qvsesSemanticError(context, QVERR_NOT_A_BASE_TABLE, resolved.name);
  }
  if (resolved.row) qvtReleaseRow(resolved.row);
  return il2Make3(context, kind, resolved.schemaKey, resolved.objectKey, il1SlotValue(statement, 2));
}

// Only the view's own key goes into the node, unlike a table, whose node also carries the schema
// key.
IL2Atom* checkView(QVExecuteContext* context, IL1Atom* statement, int kind) {
  QVResolvedName resolved{};
  const int found = qviswResolveViewName(context, il1Child(statement, 1), &resolved);
  if (resolved.row) qvtReleaseRow(resolved.row);
  return il2Make1(context, kind, found ? resolved.objectKey : kNone);
}

// Domains, collations, translations, triggers: a qualified name in the
// object's catalogue table.
int32_t namedObject(QVExecuteContext* context, const IL1Atom* name, int32_t slot, int32_t missing) {
  // Zero-initialised so that the row pointer is null, and the release below is skipped, if the
  // resolver leaves it unset.
  QVResolvedName resolved{};
  const int found = qvcatResolveQualifiedName(context, qvcatTableId(context, slot), name, &resolved);
  if (resolved.row) qvtReleaseRow(resolved.row);
  if (found && resolved.objectKey == kNone) qvsesSemanticError(context, missing, resolved.name);
  return resolved.objectKey;
}

// The parameter types written match the routine's: same number, and each
// descriptor of the same code and size.
bool parametersMatch(QVExecuteContext* context, int32_t routineKey, IL1Atom* types) {
  QVTRowSet* set = qvcatRowsByColumnValue(context, qvcatTableId(context, QVBT_PSM_PARAMETERS),
                                          kParameterRoutineColumn, routineKey);
  std::vector<std::pair<int32_t, int32_t>> parameters;  // position, descriptor key
  for (bool more = set && qvtrsFirst(set); more; more = qvtrsNext(set)) {
    QVTRow* row = qvtrsCurrent(set);
    parameters.emplace_back(qvcatIntColumn(row, kParameterPositionColumn),
                            qvcatIntColumn(row, kParameterDescriptorColumn));
  }
  // Positions and descriptor keys have been copied out, so the set can go before the descriptor
  // lookups start.
  if (set) qvtrsRelease(set);
  if (parameters.size() != il1ListLength(types)) return false;
  // Pairs order by position first, which lines the parameters up with the written list whatever
  // order the rows came in.
  std::sort(parameters.begin(), parameters.end());
  size_t i = 0;
  for (IL1Atom* cell = types; cell; cell = il1ListNext(cell), i++) {
    IL2Atom* written = qviswDataTypeFromSQL(context, il1ListItem(cell));
    QVDescriptorValues want{};
    // A written type that cannot be compiled or described counts as a mismatch, so the candidate
    // is passed over.
    if (!written || !qvcatDescriptorValuesOfType(written, kNone, kNone, &want)) return false;
    QVTRow* descriptor = qvcatDataTypeDescriptorRow(context, parameters[i].second, 0);
    const QVDescriptorValues have = qvcatDescriptorValuesOfRow(descriptor);
    if (descriptor) qvtReleaseRow(descriptor);
    if (have.code != want.code) return false;
    for (QVDescriptorColumn column : {QVDESC_LENGTH, QVDESC_PRECISION, QVDESC_SCALE, QVDESC_FRACTION,
                                      QVDESC_START_FIELD, QVDESC_END_FIELD}) {
      // An attribute counts only when both sides have it. Written DECIMAL(10,2) against a stored
      // DECIMAL(10,3): the codes agree, precision 10 equals 10, scale 2 differs from 3, so there
      // is no match.
      if (want.has(column) && have.has(column) && want.get(column) != have.get(column)) return false;
    }
  }
  return true;
}

// [SPECIFIC] FUNCTION|PROCEDURE name [(types)]: the PSM_ROUTINES key, or
// INT_MAX after 426 (or the resolver's report).
int32_t checkRoutine(QVExecuteContext* context, IL1Atom* statement, char kind) {
  IL1Atom* specific = il1Child(statement, 3);
  IL1Atom* name = specific ? specific : il1Child(statement, 1);
  const int32_t table = qvcatTableId(context, QVBT_PSM_ROUTINES);
  QVResolvedName resolved{};
  if (!name || !qvcatResolveQualifiedName(context, table, name, &resolved)) {
    if (!name) qvsesSemanticError(context, QVERR_ROUTINE_NOT_FOUND, nullptr);
    if (resolved.row) qvtReleaseRow(resolved.row);
    return kNone;
  }
  int32_t key = kNone;
  // A specific name leads straight to one routine, so only its kind is left to check: a
  // procedure's specific name given for FUNCTION ends in the not-found error.
  if (specific) {
    if (resolved.row && firstLetter(resolved.row, kRoutineKindColumn) == kind) key = resolved.objectKey;
  } else {
    IL1Atom* types = il1Child(statement, 2);
    // Several routines may share a plain name, so the resolver's object key is not used here; only
    // its schema and name are, to scan that schema's routines.
    QVTRowSet* set = qvcatRowsByColumnValue(context, table, kRoutineSchemaColumn, resolved.schemaKey);
    for (bool more = set && qvtrsFirst(set); more && key == kNone; more = qvtrsNext(set)) {
      QVTRow* row = qvtrsCurrent(set);
      uint32_t length = 0;
      const char* text = qvcatTextColumn(row, kRoutineNameColumn, &length);
      if (!text || !resolved.name || qvcolmCompareNamesN(text, length, resolved.name, strlen(resolved.name)) != 0 ||
          firstLetter(row, kRoutineKindColumn) != kind)
        continue;
      const int32_t candidate = qvcatIntColumn(row, 0);
      // Without a type list the first routine of that name and kind is taken; with one, the scan
      // goes on until the parameters match.
      if (!types || parametersMatch(context, candidate, types)) key = candidate;
    }
    if (set) qvtrsRelease(set);
  }
  if (resolved.row) qvtReleaseRow(resolved.row);
  if (key == kNone) qvsesSemanticError(context, QVERR_ROUTINE_NOT_FOUND, resolved.name);
  return key;
}

// The user and the type of the count are tested independently, so one statement can report both
// errors.
IL2Atom* checkTransactionLogs(QVExecuteContext* context, IL1Atom* statement, int kind) {
  IL2Atom* count = qviswCheckValueExpression(context, il1Child(statement, 1));
  if (!qviswIsSystemUser(context)) qvsesSemanticError(context, QVERR_NOT_SYSTEM_USER, nullptr);
  if (!qvtypeIsNumeric(il2ExprTypeCode(count))) qvsesSemanticError(context, QVERR_VALUE_NOT_NUMERIC, nullptr);
  return il2Make1(context, kind, count);
}

// ALL (no name) takes INT_MAX without a lookup.
int32_t keyOrAll(QVExecuteContext* context, const IL1Atom* name, int32_t slot, int32_t missing) {
  return name ? namedObject(context, name, slot, missing) : kNone;
}

}  // namespace

// Only collations and translations accept a missing name as ALL; domains and triggers hand theirs
// directly to the lookup. Locking has no name: its slot 1 is a number, and a value other than 1 is
// stored as 0.
IL2Atom* qviswCheckExtract(QVExecuteContext* context, IL1Atom* statement, int kind) {
  IL1Atom* name = il1Child(statement, 1);
  switch (kind) {
    case IL2KindExtractSchema: return il2Make1(context, kind, checkSchema(context, name));
    case IL2KindExtractTable: return checkTable(context, statement, kind);
    case IL2KindExtractView: return checkView(context, statement, kind);
    case IL2KindExtractDomain:
      return il2Make1(context, kind, namedObject(context, name, QVBT_DOMAINS, QVERR_UNKNOWN_DOMAIN));
    case IL2KindExtractCollation:
      return il2Make1(context, kind, keyOrAll(context, name, QVBT_COLLATIONS, QVERR_UNKNOWN_COLLATION));
    case IL2KindExtractTranslation:
      return il2Make1(context, kind, keyOrAll(context, name, QVBT_TRANSLATIONS, QVERR_UNKNOWN_TRANSLATION));
    case IL2KindExtractTrigger:
      return il2Make1(context, kind, namedObject(context, name, QVBT_TRIGGERS, QVERR_UNKNOWN_TRIGGER));
    case IL2KindExtractTransactionLogs: return checkTransactionLogs(context, statement, kind);
    case IL2KindExtractLocking: return il2Make1(context, kind, il1SlotValue(statement, 1) == 1 ? 1 : 0);
    case IL2KindExtractFunction: return il2Make1(context, kind, checkRoutine(context, statement, 'F'));
    case IL2KindExtractProcedure: return il2Make1(context, kind, checkRoutine(context, statement, 'P'));
    default: return il2Make0(context, kind);  // DATABASE, USAGE, TRANSACTION
  }
}
